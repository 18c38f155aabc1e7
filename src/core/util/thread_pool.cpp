#include "core/util/thread_pool.h"

#include <algorithm>
#include <stdexcept>

#include "core/util/error.h"

namespace calderix {

ThreadPool::ThreadPool(std::size_t workers, std::size_t queue_capacity)
    : capacity_(std::max<std::size_t>(queue_capacity, 1)) {
  workers = std::max<std::size_t>(workers, 1);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() { shutdown(Shutdown::Drain); }

bool ThreadPool::enqueue(std::function<void()> task, bool wait) {
  {
    std::unique_lock lock(mutex_);
    if (wait) {
      not_full_.wait(lock, [this] { return stopping_ || queue_.size() < capacity_; });
      if (stopping_) throw Error::internal("thread pool is shut down");
    } else if (stopping_ || queue_.size() >= capacity_) {
      return false;
    }
    queue_.push_back(std::move(task));
  }
  not_empty_.notify_one();
  return true;
}

void ThreadPool::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    not_full_.notify_one();
    task();  // packaged_task keeps the task's exception for its future
  }
}

void ThreadPool::shutdown(Shutdown mode) {
  // A second caller (the destructor, say) waits here until the first has joined.
  std::call_once(shutdown_once_, [&] {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (mode == Shutdown::Discard) dropped.swap(queue_);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    // Dropping the packaged tasks breaks their promises, which their futures report at
    // once, not only after the running tasks end.
    dropped.clear();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  });
}

std::size_t ThreadPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

namespace {

struct DefaultPool {
  ThreadPool pool{std::max(4u, std::thread::hardware_concurrency()), 1024};
  ~DefaultPool() { pool.shutdown(ThreadPool::Shutdown::Discard); }
};

}  // namespace

ThreadPool& default_pool() {
  static DefaultPool instance;
  return instance.pool;
}

}  // namespace calderix
