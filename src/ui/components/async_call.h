#pragma once
// Runs a blocking call (account server, update server, session check) on the studio's own
// I/O pool and hands its result back to the UI thread. Results, progress and failures are
// delivered through queued calls and dropped when `context` was destroyed meanwhile, so a
// late answer never touches a gone screen.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/util/cancel.h"
#include "ui/components/io_pool.h"

namespace calderix::ui {

// What a running call may use: report progress (0 to 1, delivered on the UI thread) and
// see whether the screen asked it to stop.
class CallControl {
 public:
  CallControl(std::shared_ptr<CancelToken> cancel, std::function<void(double)> progress)
      : cancel_(std::move(cancel)), progress_(std::move(progress)) {}
  void progress(double fraction) const {
    if (progress_) progress_(fraction);
  }
  bool cancelled() const { return cancel_->cancelled(); }
  const std::shared_ptr<CancelToken>& token() const { return cancel_; }

 private:
  std::shared_ptr<CancelToken> cancel_;
  std::function<void(double)> progress_;
};

// The caller's handle on a running call: cancel() asks the work to stop (the work decides
// how soon) and drops the answer, so `on_done` and `on_failed` are not called afterwards.
class AsyncCall {
 public:
  AsyncCall() = default;
  explicit AsyncCall(std::shared_ptr<CancelToken> token) : token_(std::move(token)) {}
  void cancel() const {
    if (token_) token_->cancel();
  }
  bool cancelled() const { return token_ && token_->cancelled(); }

 private:
  std::shared_ptr<CancelToken> token_;
};

namespace detail {

// How many answers were dropped because their screen had gone or the call was cancelled;
// what a lifetime test watches to see that the guard held.
inline std::atomic<long>& dropped_answers() {
  static std::atomic<long> count{0};
  return count;
}

// Calls `fn` on the UI thread while `guard` lives and the call was not cancelled. Posted to
// the application object, which outlives every screen.
template <typename Fn>
void post_to_ui(const QPointer<QObject>& guard, const std::shared_ptr<CancelToken>& token, Fn fn) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [guard, token, fn = std::move(fn)]() mutable {
        if (!guard || token->cancelled()) {
          dropped_answers().fetch_add(1, std::memory_order_relaxed);
          return;
        }
        fn();
      },
      Qt::QueuedConnection);
}

}  // namespace detail

// `work(control)` runs on the I/O pool and must not touch widgets. On the UI thread, while
// `context` lives: `on_progress(fraction)` for each report, then `on_done(result)`, or
// `on_failed(what)` with the text of an exception that escaped `work`.
template <typename Work, typename Progress, typename Done, typename Failed>
AsyncCall run_with_progress(QObject* context, Work work, Progress on_progress, Done on_done, Failed on_failed) {
  using Result = std::invoke_result_t<Work&, const CallControl&>;
  QPointer<QObject> guard(context);
  auto token = std::make_shared<CancelToken>();
  auto report = [guard, token, on_progress = std::move(on_progress)](double fraction) {
    detail::post_to_ui(guard, token, [on_progress, fraction] { on_progress(fraction); });
  };
  io_pool().start([guard, token, work = std::move(work), report = std::move(report), on_done = std::move(on_done),
                   on_failed = std::move(on_failed)]() mutable {
    std::shared_ptr<Result> result;
    std::string error;
    try {
      const CallControl control(token, report);
      result = std::make_shared<Result>(work(control));
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    detail::post_to_ui(guard, token,
                       [result, error, on_done = std::move(on_done), on_failed = std::move(on_failed)]() mutable {
      if (result)
        on_done(*result);
      else
        on_failed(error);
    });
  });
  return AsyncCall(token);
}

// The same for a call without progress: `work()` takes no arguments.
template <typename Work, typename Done, typename Failed>
AsyncCall run_in_background(QObject* context, Work work, Done on_done, Failed on_failed) {
  return run_with_progress(
      context, [work = std::move(work)](const CallControl&) mutable { return work(); }, [](double) {},
      std::move(on_done), std::move(on_failed));
}

}  // namespace calderix::ui
