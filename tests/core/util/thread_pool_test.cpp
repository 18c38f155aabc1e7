/*
 * Checks a pool with a fixed number of workers and a bounded queue: results and exceptions through
 * futures, parallel running, refusal or waiting when the queue is full, and the ways of ending. A
 * Gate parks the worker of a one-worker pool, so the tests can fill the queue and know what is in
 * it. They wait on futures or joins before reading what the tasks wrote.
 */
#include "core/util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace calderix {
namespace {

using namespace std::chrono_literals;

// Holds a worker busy until opened, and tells when it has started.
struct Gate {
  std::promise<void> started;
  std::promise<void> open;
  // Set up from open, so it must stay declared after it; members are initialized in the order of
  // declaration.
  std::shared_future<void> opened = open.get_future().share();
  // The task captures this, so the gate must outlive its run. It can run once: a second set_value
  // on started would throw.
  std::function<int()> task() {
    return [this] {
      started.set_value();
      opened.wait();
      return 0;
    };
  }
};

TEST(ThreadPool, ResultsAndExceptionsComeThroughFutures) {
  ThreadPool pool(3, 16);
  auto number = pool.submit([] { return 6 * 7; });
  auto text = pool.submit([] { return std::string("done"); });
  std::atomic<bool> ran{false};
  auto nothing = pool.submit([&] { ran = true; });
  auto failing = pool.submit([]() -> int { throw std::invalid_argument("bad input"); });
  EXPECT_EQ(number.get(), 42);
  EXPECT_EQ(text.get(), "done");
  nothing.get();
  EXPECT_TRUE(ran);
  try {
    failing.get();
    FAIL() << "expected the task's exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
  // A task that threw leaves its worker usable.
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(ThreadPool, EveryWorkerRunsAtOnce) {
  constexpr int kWorkers = 4;
  ThreadPool pool(kWorkers, 16);
  EXPECT_EQ(pool.workers(), 4u);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<std::future<bool>> all;
  for (int i = 0; i < kWorkers; ++i) {
    all.push_back(pool.submit([&] {
      // wait_for gives up the mutex while it waits, which lets the other tasks in to count
      // themselves. With fewer than four tasks running at once, arrived stays short and the result
      // is false.
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // Only returns true when all tasks are in at the same time; the limit only keeps a
      // broken pool from hanging the test.
      return cv.wait_for(lock, 10s, [&] { return arrived == kWorkers; });
    }));
  }
  for (auto& f : all) EXPECT_TRUE(f.get());
}

TEST(ThreadPool, BoundedQueueRefusesOrWaitsWhenFull) {
  ThreadPool pool(1, 2);
  Gate gate;
  std::vector<int> order;
  std::mutex order_mutex;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(order_mutex);
      order.push_back(n);
      return n;
    };
  };
  auto blocker = pool.submit(gate.task());
  // Without this wait the blocker could still fill one of the two places, and the second
  // try_submit below would be refused.
  gate.started.get_future().wait();  // the worker holds it; the queue is empty again

  auto a = pool.try_submit(record(1));
  auto b = pool.try_submit(record(2));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_FALSE(pool.try_submit(record(99))) << "queue is full";

  std::atomic<bool> submitted{false};
  std::future<int> c;
  std::thread waiter([&] {
    c = pool.submit(record(3));
    submitted = true;
  });
  // A slow start of the waiter can hide a submit that does not wait, but cannot make a correct
  // pool fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(submitted) << "submit waits for room";
  gate.open.set_value();
  waiter.join();
  EXPECT_TRUE(submitted);
  EXPECT_EQ(a->get() + b->get() + c.get(), 6);
  EXPECT_EQ(blocker.get(), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3})) << "first in, first out";
}

TEST(ThreadPool, DestructorRunsEverythingQueued) {
  std::atomic<int> done{0};
  std::vector<std::future<void>> futures;
  {
    // The inner scope ends the pool before done is read, with no wait on a future, so the
    // destructor itself must finish the tasks. The 40 tasks fit in the queue of 64.
    ThreadPool pool(1, 64);
    for (int i = 0; i < 40; ++i) {
      futures.push_back(pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      }));
    }
  }
  EXPECT_EQ(done.load(), 40);
  for (auto& f : futures) EXPECT_NO_THROW(f.get());
}

TEST(ThreadPool, DiscardDropsQueuedTasksAndRefusesNewOnes) {
  ThreadPool pool(1, 2);
  Gate gate;
  std::atomic<int> ran{0};
  auto blocker = pool.submit(gate.task());
  gate.started.get_future().wait();
  auto q1 = pool.submit([&] { ++ran; });
  auto q2 = pool.submit([&] { ++ran; });

  // A submit waiting for room is woken by the shutdown and told.
  std::promise<std::string> waiting_outcome;
  // The queue is full until the discard, so this submit cannot get in; whether it starts before or
  // after the shutdown, the same message is expected.
  std::thread waiter([&] {
    try {
      pool.submit([&] { ++ran; });
      waiting_outcome.set_value("queued");
    } catch (const std::runtime_error& e) {
      waiting_outcome.set_value(e.what());
    }
  });
  // Runs on its own thread because the blocker ends only when the gate opens further down; a
  // shutdown that waits for it would hang this one.
  std::thread stopper([&] { pool.shutdown(ThreadPool::Shutdown::Discard); });

  EXPECT_EQ(waiting_outcome.get_future().get(), "thread pool is shut down");
  for (auto* f : {&q1, &q2}) {
    try {
      f->get();  // broken before the running task ends
      ADD_FAILURE() << "a dropped task's future should report it";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
  gate.open.set_value();
  stopper.join();
  waiter.join();
  EXPECT_EQ(blocker.get(), 0) << "the running task finishes";
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(pool.try_submit([] { return 1; }));
  EXPECT_THROW(pool.submit([] { return 1; }), std::runtime_error);
}

TEST(ThreadPool, DefaultPoolIsSharedAndWorks) {
  ThreadPool& pool = default_pool();
  EXPECT_EQ(&pool, &default_pool());
  EXPECT_GE(pool.workers(), 4u);
  EXPECT_EQ(pool.submit([] { return 5; }).get(), 5);
}

}  // namespace
}  // namespace calderix
