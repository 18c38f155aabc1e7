/*
 * Runs blocking calls on up to max_ threads, which are started on demand and kept until the pool
 * ends. start() queues a call and either adds a thread or wakes one; run() is each thread's loop,
 * taking calls in queue order and running them unlocked. One mutex guards the queue and the
 * counters, and done_ is signalled once nothing is queued or running.
 */
#include "ui/components/io_pool.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>

namespace calderix::ui {

IoPool::IoPool(int max_threads) : max_(std::max(1, max_threads)) {}

IoPool::~IoPool() {
  waitForDone();
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void IoPool::start(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // A woken thread counts as idle until it takes its call, so the queue length is compared with
    // idle_: with one idle thread, a second start() before it wakes sees 2 > 1 and adds a thread.
    queue_.push_back(std::move(work));
    // Each idle thread takes one call; a call beyond them gets a thread of its own.
    if (static_cast<int>(queue_.size()) > idle_ && static_cast<int>(threads_.size()) < max_) {
      threads_.emplace_back([this] { run(); });
      return;
    }
  }
  work_ready_.notify_one();
}

void IoPool::clear() {
  // Destroyed after the lock is released, since what the dropped calls captured may run code that
  // uses the pool again.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    if (running_ == 0) done_.notify_all();
  }
}

// Without a limit this must not be called from inside a pool call: that call counts in running_,
// which would never reach 0.
bool IoPool::waitForDone(int msecs) {
  std::unique_lock lock(mutex_);
  const auto idle = [this] { return queue_.empty() && running_ == 0; };
  if (msecs < 0) {
    done_.wait(lock, idle);
    return true;
  }
  return done_.wait_for(lock, std::chrono::milliseconds(msecs), idle);
}

bool IoPool::contains(const QThread* thread) const {
  std::lock_guard lock(mutex_);
  return std::find(qt_threads_.begin(), qt_threads_.end(), thread) != qt_threads_.end();
}

void IoPool::run() {
  const QThread* self = QThread::currentThread();
  std::unique_lock lock(mutex_);
  qt_threads_.push_back(self);
  while (true) {
    ++idle_;
    work_ready_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // ending
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    work();
    work = nullptr;  // what the call held goes before it counts as done
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) done_.notify_all();
  }
}

namespace {

std::mutex made_mutex;
IoPool* made = nullptr;

void end_io_pool() {
  IoPool* pool;
  {
    std::lock_guard lock(made_mutex);
    pool = made;
    made = nullptr;
  }
  // Outside made_mutex, because the destructor waits for running calls and one of them may be
  // asking for io_pool().
  delete pool;
}

}  // namespace

IoPool& io_pool() {
  std::lock_guard lock(made_mutex);
  if (!made) {
    made = new IoPool(kIoPoolThreads);
    // Called as the application object goes, which so waits for the running calls.
    qAddPostRoutine(end_io_pool);
  }
  return *made;
}

}  // namespace calderix::ui
