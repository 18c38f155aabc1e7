#pragma once
// The studio's own threads for blocking I/O started from the screens (account server,
// update server, Gemini, Firebase). Qt paints and loads images on
// QThreadPool::globalInstance(), which has one thread per core: a slow server holding
// those threads froze the window on a one- or two-core machine. Blocking calls from the UI
// go here instead, never to the global instance.
//
// Plain threads, joined when the pool ends: a Qt thread runs its thread-exit handlers (curl's
// handles, OpenSSL's per-thread state) after QThread::wait() has returned, so a QThreadPool
// that ended with the application left them running beside the process's exit handlers, and
// OpenSSL's, freeing the same per-thread lists, made a double free now and then.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class QThread;

namespace calderix::ui {

// Enough threads that a few slow servers never queue a quick call behind them.
inline constexpr int kIoPoolThreads = 16;

class IoPool {
 public:
  explicit IoPool(int max_threads);
  // Waits for the queued and running calls, then for every thread to have ended.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Runs `work` on an idle thread, on a new one while fewer than the maximum run, else
  // after the calls queued before it.
  void start(std::function<void()> work);
  // Drops the calls not started yet.
  void clear();
  // Until nothing is queued or running (the threads stay); false when `msecs` (>= 0) passed first.
  bool waitForDone(int msecs = -1);
  // Whether `thread` (QThread::currentThread() there) is one of the pool's.
  bool contains(const QThread* thread) const;
  int maxThreadCount() const { return max_; }

 private:
  void run();

  const int max_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<const QThread*> qt_threads_;
  int idle_ = 0;
  int running_ = 0;
  bool ending_ = false;
};

// The process-wide pool, made on first use; the application object ends it when it goes
// (for any kind of application), made again should anything ask after that.
IoPool& io_pool();

}  // namespace calderix::ui
