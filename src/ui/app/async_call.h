#pragma once
// Runs a blocking call (account server, session check) on a worker thread and hands its
// result back to the UI thread. The result is delivered through a queued call and dropped
// when `context` was destroyed meanwhile, so a late answer never touches a gone screen.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace calderix::ui {

// `work` runs on the global pool and must not touch widgets; `done(result)` runs on the
// UI thread while `context` lives. `failed(what)` gets the text of an exception that
// escaped `work` (also on the UI thread, also guarded).
template <typename Work, typename Done, typename Failed>
void run_in_background(QObject* context, Work work, Done done, Failed failed) {
  using Result = std::invoke_result_t<Work&>;
  QPointer<QObject> guard(context);
  (void)QtConcurrent::run([guard, work = std::move(work), done = std::move(done),
                           failed = std::move(failed)]() mutable {
    std::shared_ptr<Result> result;
    std::string error;
    try {
      result = std::make_shared<Result>(work());
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    // Posted to the application object (it outlives every screen) and checked on the UI
    // thread only: the context may be destroyed at any time before delivery.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, result, error, done = std::move(done), failed = std::move(failed)]() mutable {
          if (!guard) return;
          if (result)
            done(*result);
          else
            failed(error);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace calderix::ui
