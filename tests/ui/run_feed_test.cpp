// The feed that carries a run's events from its threads to the screen showing it: one queued
// flush per burst, the batch handed to the screen, events kept while no screen shows them.
#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/components/run_feed.h"

namespace calderix::ui {
namespace {

using Lines = std::vector<int>;
using Feed = RunFeed<Lines>;

auto push(int v) {
  return [v](Lines& pending) {
    pending.push_back(v);
    return true;
  };
}

// What a screen saw: every batch, in order.
struct Shown {
  std::vector<Lines> batches;
  Lines all() const {
    Lines out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A screen that does nothing with a batch still gets the next one: the flush took it.
TEST(RunFeed, KeepsFlowingWhateverTheCallbackDoes) {
  auto feed = Feed::create();
  QObject screen;
  int flushes = 0;
  feed->attach(&screen, [&flushes](Lines&&) { ++flushes; });
  for (int round = 1; round <= 3; ++round) {
    feed->post(push(round));
    settle();
    EXPECT_EQ(flushes, round);
  }
  EXPECT_TRUE(feed->with_pending([](Lines& p) { return p.empty(); }));
}

TEST(RunFeed, OneFlushForABurstAndNoneForNothingNew) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
  };
  for (const Case& c : {Case{"at once", std::chrono::milliseconds(0)}, Case{"after a delay", std::chrono::milliseconds(30)}}) {
    SCOPED_TRACE(c.name);
    auto feed = Feed::create(c.delay);
    QObject screen;
    Shown shown;
    feed->attach(&screen, [&shown](Lines&& b) { shown.batches.push_back(std::move(b)); });
    for (int i = 0; i < 100; ++i) feed->post(push(i));
    feed->post([](Lines&) { return false; });  // nothing new
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.batches.empty(); }, 5000));
    QTest::qWait(static_cast<int>(c.delay.count()) + 20);
    ASSERT_EQ(shown.batches.size(), 1u);
    EXPECT_EQ(shown.batches[0].size(), 100u);
    feed->post([](Lines&) { return false; });
    QTest::qWait(static_cast<int>(c.delay.count()) + 20);
    EXPECT_EQ(shown.batches.size(), 1u) << "a change with nothing new posts no flush";
  }
}

// Events wait while no screen shows the feed (none yet, detached, or the screen gone) and
// reach the next one attached, at once.
TEST(RunFeed, EventsWaitForTheNextScreen) {
  enum class Gap { NeverAttached, Detached, ScreenGone };
  for (Gap gap : {Gap::NeverAttached, Gap::Detached, Gap::ScreenGone}) {
    SCOPED_TRACE(static_cast<int>(gap));
    auto feed = Feed::create();
    Shown first;
    auto screen = std::make_unique<QObject>();
    if (gap != Gap::NeverAttached) {
      feed->attach(screen.get(), [&first](Lines&& b) { first.batches.push_back(std::move(b)); });
      feed->post(push(1));
      settle();
      if (gap == Gap::Detached) feed->detach();
      if (gap == Gap::ScreenGone) screen.reset();
    }
    feed->post(push(2));
    feed->post(push(3));
    settle();
    EXPECT_EQ(first.all(), (gap == Gap::NeverAttached ? Lines{} : Lines{1}));

    QObject next;
    Shown shown;
    feed->attach(&next, [&shown](Lines&& b) { shown.batches.push_back(std::move(b)); });
    ASSERT_EQ(shown.batches.size(), 1u) << "what waited is shown on attach, not on the next event";
    EXPECT_EQ(shown.batches[0], (Lines{2, 3}));
    feed->post(push(4));
    settle();
    EXPECT_EQ(shown.all(), (Lines{2, 3, 4}));
  }
}

// A pending state that keeps more than the batch (the run it is for) keeps it across flushes.
TEST(RunFeed, ASplitTakesOnlyTheBatch) {
  struct ForRun {
    std::string run_id;
    Lines lines;
  };
  auto feed = RunFeed<ForRun>::create(std::chrono::milliseconds(0), [](ForRun& pending) {
    ForRun batch;
    batch.lines.swap(pending.lines);
    return batch;
  });
  feed->with_pending([](ForRun& p) { p.run_id = "run-1"; });
  QObject screen;
  Lines shown;
  feed->attach(&screen, [&shown](ForRun&& b) { shown.insert(shown.end(), b.lines.begin(), b.lines.end()); });
  auto for_run = [](std::string id, int v) {
    return [id, v](ForRun& p) {
      if (p.run_id != id) return false;
      p.lines.push_back(v);
      return true;
    };
  };
  feed->post(for_run("run-1", 1));
  feed->post(for_run("run-0", 99));  // another run's event
  settle();
  feed->post(for_run("run-1", 2));
  settle();
  EXPECT_EQ(shown, (Lines{1, 2}));
  EXPECT_EQ(feed->with_pending([](ForRun& p) { return p.run_id; }), "run-1");
}

// Events from several run threads at once: every one shown once, in far fewer flushes.
TEST(RunFeed, PostsFromManyThreadsAreEachShownOnce) {
  auto feed = Feed::create();
  QObject screen;
  Shown shown;
  feed->attach(&screen, [&shown](Lines&& b) { shown.batches.push_back(std::move(b)); });
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([feed, t] {
      for (int i = 0; i < kEach; ++i) feed->post(push(t * kEach + i));
    });
  // The UI thread flushes while the threads post.
  QTest::qWait(5);
  for (auto& th : threads) th.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.all().size() >= static_cast<std::size_t>(kThreads * kEach); }, 10000));
  settle();
  Lines all = shown.all();
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(all[i], i);
  EXPECT_LT(shown.batches.size(), all.size());
}

}  // namespace
}  // namespace calderix::ui
