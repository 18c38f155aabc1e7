#pragma once
// What a run passes on from its own threads to the screen that shows it: gathered under a
// lock and shown by one queued flush on the UI thread, however many events come before it
// runs. The screen may change while the run goes on (an editor rebuilt after a language
// switch) or be gone for a while: what comes meanwhile waits for the next one attached.
// A flush takes the batch itself and hands it to the screen's callback, so no callback can
// leave the feed stopped by forgetting to take it.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace calderix::ui {

template <typename Pending>
class RunFeed : public std::enable_shared_from_this<RunFeed<Pending>> {
 public:
  using OnFlush = std::function<void(Pending&& batch)>;
  // How a flush takes the batch out of what is pending; by default all of it, leaving a
  // default-made Pending. A feed whose pending state keeps more than the batch (the run it is
  // for) takes only the batch.
  using Split = std::function<Pending(Pending& pending)>;

  // `delay`: a flush waits this long after the first event, so a burst is drawn at once.
  static std::shared_ptr<RunFeed> create(std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                                         Split split = {}) {
    return std::shared_ptr<RunFeed>(new RunFeed(delay, std::move(split)));
  }

  // Any thread. `change(pending)` runs under the lock and returns whether there is something
  // new to show; the first such change since the last flush posts one.
  template <typename Change>
  void post(Change&& change) {
    {
      std::lock_guard lock(mutex_);
      if (!change(pending_) || scheduled_) return;
      scheduled_ = true;
    }
    std::weak_ptr<RunFeed> weak = this->weak_from_this();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak] {
          if (auto feed = weak.lock()) feed->deliver();
        },
        Qt::QueuedConnection);
  }

  // UI thread: `receiver` shows the feed from now on, `on_flush(batch)` called while it lives.
  // What waited for a screen is flushed at once.
  void attach(QObject* receiver, OnFlush on_flush) {
    bool waiting;
    {
      std::lock_guard lock(mutex_);
      receiver_ = receiver;
      on_flush_ = std::move(on_flush);
      waiting = scheduled_;
    }
    if (waiting) flush();
  }
  // UI thread: nobody shows the feed; events wait.
  void detach() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
    on_flush_ = {};
  }

  // Under the lock, from any thread: `read(pending)`.
  template <typename Read>
  auto with_pending(Read&& read) {
    std::lock_guard lock(mutex_);
    return read(pending_);
  }

  // UI thread: shows what came now, without waiting for the posted flush. The batch is taken
  // (and the next event may post) before the callback runs, whatever the callback does.
  void flush() {
    OnFlush fn;
    Pending batch{};
    {
      std::lock_guard lock(mutex_);
      if (!receiver_ || !on_flush_) return;
      fn = on_flush_;
      scheduled_ = false;
      batch = split_ ? split_(pending_) : std::exchange(pending_, Pending{});
    }
    fn(std::move(batch));
  }

 private:
  RunFeed(std::chrono::milliseconds delay, Split split) : delay_(delay), split_(std::move(split)) {}

  void deliver() {
    QPointer<QObject> receiver;
    {
      std::lock_guard lock(mutex_);
      receiver = receiver_;
    }
    // None: the flag stays set, so the events wait for the next screen (attach flushes them).
    if (!receiver) return;
    if (delay_.count() == 0) {
      flush();
      return;
    }
    std::weak_ptr<RunFeed> weak = this->weak_from_this();
    QTimer::singleShot(delay_, receiver, [weak] {
      if (auto feed = weak.lock()) feed->flush();
    });
  }

  const std::chrono::milliseconds delay_;
  const Split split_;
  std::mutex mutex_;
  Pending pending_{};
  bool scheduled_ = false;
  QPointer<QObject> receiver_;  // set and read on the UI thread, copied under the lock
  OnFlush on_flush_;
};

}  // namespace calderix::ui
