#pragma once
// A fixed set of worker threads for blocking work (process runs, HTTP calls, file I/O), fed
// from a bounded queue so a burst of work cannot pile up without limit.
//
// Queue full: submit() blocks until there is room; try_submit() gives nullopt at once.
// Shutdown (shutdown() or the destructor): no new work is taken; with Drain (the
// destructor's choice) every task already queued still runs; with Discard queued tasks are
// dropped and their futures report std::future_error (broken_promise). Tasks already
// running are always waited for. A task must not block on submit() to its own pool: with
// every worker doing that, nothing would free a slot.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace calderix {

class ThreadPool {
 public:
  enum class Shutdown { Drain, Discard };

  ThreadPool(std::size_t workers, std::size_t queue_capacity);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues fn, waiting while the queue is full. Throws calderix::Error once the pool is
  // shut down. An exception thrown by fn comes out of the future's get().
  template <typename F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    auto [task, future] = package(std::forward<F>(fn));
    enqueue(std::move(task), /*wait=*/true);
    return std::move(future);
  }

  // Queues fn only when there is room now; nullopt when the queue is full or shut down.
  template <typename F>
  auto try_submit(F&& fn) -> std::optional<std::future<std::invoke_result_t<std::decay_t<F>>>> {
    auto [task, future] = package(std::forward<F>(fn));
    if (!enqueue(std::move(task), /*wait=*/false)) return std::nullopt;
    return std::move(future);
  }

  // Stops taking work and joins the workers; later calls wait for that and do nothing
  // more. Not from one of the pool's own tasks (a worker cannot join itself).
  void shutdown(Shutdown mode = Shutdown::Drain);

  std::size_t workers() const { return workers_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Tasks waiting for a worker (not those running).
  std::size_t queued() const;

 private:
  template <typename F>
  static auto package(F&& fn) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> future = task->get_future();
    return std::pair{std::function<void()>([task] { (*task)(); }), std::move(future)};
  }

  bool enqueue(std::function<void()> task, bool wait);
  void work();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::once_flag shutdown_once_;
  std::vector<std::thread> workers_;
};

// The process-wide pool for blocking core work: max(4, cores) workers, 1024 queued tasks.
// Made on first use; at exit queued tasks are dropped and running ones waited for.
ThreadPool& default_pool();

}  // namespace calderix
