#pragma once
// What a run passes on from its own threads to the screen that shows it: gathered under a
// lock and shown by one queued flush on the UI thread, however many events come before it
// runs. The screen may change while the run goes on (an editor rebuilt after a language
// switch) or be gone for a while: what comes meanwhile waits for the next one attached.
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
  // `delay`: a flush waits this long after the first event, so a burst is drawn at once.
  static std::shared_ptr<RunFeed> create(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return std::shared_ptr<RunFeed>(new RunFeed(delay));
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

  // UI thread: `receiver` shows the feed from now on, `on_flush` called while it lives.
  // What waited for a screen is flushed at once.
  void attach(QObject* receiver, std::function<void()> on_flush) {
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

  // Under the lock, from any thread: `read(pending)`. In a flush, what it takes is gone.
  template <typename Read>
  auto with_pending(Read&& read) {
    std::lock_guard lock(mutex_);
    return read(pending_);
  }

  // UI thread: takes what came (`take(pending)` under the lock) and lets the next event post.
  template <typename Take>
  auto take(Take&& take) {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    return take(pending_);
  }

  // UI thread: shows what came now, without waiting for the posted flush.
  void flush() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_) return;
      fn = on_flush_;
    }
    if (fn) fn();
  }

 private:
  explicit RunFeed(std::chrono::milliseconds delay) : delay_(delay) {}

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
  std::mutex mutex_;
  Pending pending_{};
  bool scheduled_ = false;
  QPointer<QObject> receiver_;  // set and read on the UI thread, copied under the lock
  std::function<void()> on_flush_;
};

}  // namespace calderix::ui
