#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bot_store_fixture.h"
#include "core/util/log.h"

namespace calderix::bots {
namespace {
using testing::BotStoreTest;

using testing::kEmptyWorkflow;

BotValues interval(long long minutes) {
  BotValues v;
  v.schedule_enabled = true;
  v.schedule_type = "interval";
  v.schedule_interval_minutes = minutes;
  return v;
}

BotValues with_next_run(BotValues v, std::optional<std::string> next) {
  v.next_run = std::move(next);
  return v;
}

TEST_F(BotStoreTest, CycleTriggersDueBotsAndStampsThem) {
  auto store = open();
  // Created at 12:00: the 30-minute bot is due at 12:30, the daily one tomorrow at 08:00.
  auto due = store->create_bot("due", kEmptyWorkflow, interval(30));
  auto later = store->create_bot("later", kEmptyWorkflow, interval(120));
  BotValues daily;
  daily.schedule_enabled = true;
  store->create_bot("daily", kEmptyWorkflow, daily);
  store->create_bot("off", kEmptyWorkflow, with_next_run(BotValues{}, "2026-01-10T12:00:00"));
  auto broken = store->create_bot("broken", kEmptyWorkflow, interval(30));
  BotValues garbage;
  garbage.next_run = std::optional<std::string>("soon");
  store->update_bot(broken.id, garbage);  // an unreadable next_run is skipped

  std::vector<std::string> ran;
  store->set_runner_callback([&](const std::string& id) { ran.push_back(id); });
  auto at = *parse_iso("2026-01-10T12:30:00");
  log::Capture capture;
  EXPECT_EQ(store->run_scheduler_cycle(at), (std::vector<std::string>{due.id}));
  EXPECT_EQ(ran, (std::vector<std::string>{due.id}));
  EXPECT_TRUE(capture.contains("[Scheduler] Triggering bot: due"));
  EXPECT_FALSE(capture.contains("Triggering bot: later"));

  auto stamped = store->get_bot(due.id);
  EXPECT_EQ(stamped->last_run, "2026-01-10T12:30:00");
  EXPECT_EQ(stamped->next_run, "2026-01-10T13:00:00");
  EXPECT_EQ(read_json(bots_path())[0]["next_run"], "2026-01-10T13:00:00");
  EXPECT_EQ(store->get_bot(later.id)->next_run, "2026-01-10T14:00:00");

  // The same moment again: nothing is due any more.
  ran.clear();
  EXPECT_TRUE(store->run_scheduler_cycle(at).empty());
  EXPECT_TRUE(ran.empty());
}

TEST_F(BotStoreTest, RunnerErrorsAreReportedAndTheCycleGoesOn) {
  auto store = open();
  auto past = std::optional<std::string>("2026-01-10T11:00:00");
  auto first = store->create_bot("first", kEmptyWorkflow, interval(60));
  auto second = store->create_bot("second", kEmptyWorkflow, interval(60));
  for (const auto& id : {first.id, second.id}) store->update_bot(id, with_next_run(BotValues{}, past));

  std::vector<std::string> ran;
  store->set_runner_callback([&](const std::string& id) {
    ran.push_back(id);
    if (id == first.id) throw std::runtime_error("UI loop gone");
  });
  log::Capture capture;
  auto now = *parse_iso("2026-01-10T12:00:00");
  EXPECT_EQ(store->run_scheduler_cycle(now).size(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{first.id, second.id}));
  EXPECT_TRUE(capture.contains("[Scheduler] Error triggering bot first: UI loop gone"));
  // Both are stamped, the failed one too, so it is not retried every cycle.
  EXPECT_EQ(store->get_bot(first.id)->next_run, "2026-01-10T13:00:00");
  EXPECT_EQ(store->get_bot(second.id)->last_run, "2026-01-10T12:00:00");
}

TEST_F(BotStoreTest, WithoutARunnerNothingRunsButTheBotIsStamped) {
  auto store = open();
  auto bot = store->create_bot("b", kEmptyWorkflow, interval(60));
  store->update_bot(bot.id, with_next_run(BotValues{}, "2026-01-10T11:00:00"));
  EXPECT_EQ(store->run_scheduler_cycle(*parse_iso("2026-01-10T12:00:00")).size(), 1u);
  EXPECT_TRUE(store->get_history().empty());
  EXPECT_EQ(store->get_bot(bot.id)->next_run, "2026-01-10T13:00:00");
}

TEST_F(BotStoreTest, RunnerMayRecordItsRunWhileTheCycleRuns) {
  auto store = open();
  auto bot = store->create_bot("b", kEmptyWorkflow, interval(60));
  store->update_bot(bot.id, with_next_run(BotValues{}, "2026-01-10T11:00:00"));
  auto other = store->create_bot("deleted by its own run", kEmptyWorkflow, interval(60));
  store->update_bot(other.id, with_next_run(BotValues{}, "2026-01-10T11:00:00"));
  // The run path records from another thread and waits for it: the store lock must be free.
  store->set_runner_callback([&](const std::string& id) {
    std::thread ui([&] {
      auto run = store->record_execution_start(id);
      store->record_execution_finish(run.id, ExecutionStatus::Completed, {"ok"}, "done");
      if (id == other.id) store->delete_bot(id);
    });
    ui.join();
  });
  EXPECT_EQ(store->run_scheduler_cycle(*parse_iso("2026-01-10T12:00:00")).size(), 2u);
  EXPECT_EQ(store->get_overall_stats()["success_count"], 2);
  EXPECT_EQ(store->get_all_bots().size(), 1u);  // the deleted one is not brought back
}

TEST_F(BotStoreTest, SchedulerThreadRunsCyclesUntilStopped) {
  FakeSleeper sleeper(&clock);
  auto o = options();
  o.sleeper = &sleeper;
  BotManager store(o);
  auto bot = store.create_bot("every minute", kEmptyWorkflow, interval(1));

  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  store.set_runner_callback([&](const std::string& id) {
    EXPECT_EQ(id, bot.id);
    std::lock_guard lock(m);
    ++runs;
    cv.notify_all();
  });
  log::Capture capture;
  store.start_scheduler(60);
  store.start_scheduler(60);  // already running: nothing happens
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return runs >= 3; });
  }
  store.stop_scheduler();
  EXPECT_FALSE(store.scheduler_running());
  auto text = capture.text();
  std::size_t started = 0;
  for (auto p = text.find("[BotManager] Scheduler started"); p != std::string::npos;
       p = text.find("[BotManager] Scheduler started", p + 1))
    ++started;
  EXPECT_EQ(started, 1u);
  for (auto d : sleeper.sleeps()) EXPECT_EQ(d, std::chrono::seconds(60));
  // Each cycle ran at the clock's time then: the bot's last run is a whole minute past 12:00.
  auto last = parse_iso(store.get_bot(bot.id)->last_run.value_or(""));
  ASSERT_TRUE(last);
  EXPECT_GT(*last, *parse_iso("2026-01-10T12:00:00"));

  // It can be started again after a stop.
  int before_restart = runs;
  store.start_scheduler(60);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return runs > before_restart; });
  }
  store.stop_scheduler();
  EXPECT_FALSE(store.scheduler_running());
}

TEST_F(BotStoreTest, StopWakesASleepingScheduler) {
  auto store = open();  // the real sleeper: an hour between cycles
  store->start_scheduler(3600);
  store->stop_scheduler();  // returns without waiting the hour
  EXPECT_FALSE(store->scheduler_running());
}

// Ana's every-minute bot while Bob or nobody is signed in: it ran every minute without her
// keys and failed each time. Its schedule holds until she is back, then runs once.
TEST_F(BotStoreTest, ABotsScheduleHoldsWhileItsOwnerIsNotSignedIn) {
  std::string account = "ana";
  BotManagerOptions o = options();
  o.account = [&] { return account; };
  BotManager store(o);
  auto ana = store.create_bot("Ana's voice", kEmptyWorkflow, interval(1));
  account = "";
  auto unowned = store.create_bot("Nobody's", kEmptyWorkflow, interval(1));  // saved signed out
  std::vector<std::string> ran;
  store.set_runner_callback([&](const std::string& id) { ran.push_back(id); });
  struct Step {
    const char* signed_in;
    const char* at;
    bool ana_runs;
    bool unowned_runs;  // a bot nobody owns runs whoever is signed in
  } steps[] = {
      {"bob", "2026-01-10T12:01:00", false, true},
      {"", "2026-01-10T12:02:00", false, true},
      {"bob", "2026-01-10T12:03:00", false, true},
      {"ana", "2026-01-10T12:04:00", true, true},
      {"ana", "2026-01-10T12:04:30", false, false},
      {"ana", "2026-01-10T12:05:00", true, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.signed_in) + " at " + s.at);
    account = s.signed_in;
    ran.clear();
    const auto triggered = store.run_scheduler_cycle(*parse_iso(s.at));
    EXPECT_EQ(std::count(ran.begin(), ran.end(), ana.id), s.ana_runs ? 1 : 0);
    EXPECT_EQ(triggered, ran);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), unowned.id), s.unowned_runs ? 1 : 0);
  }
  EXPECT_EQ(store.get_bot(ana.id)->next_run, "2026-01-10T12:06:00");
}

// Ana signs out (Bob in) after a cycle found her bot due but before it claimed the run: the
// due time is not taken from her (her run under Bob would lack her keys and fail), and it runs
// once when she is back.
TEST_F(BotStoreTest, AnOwnerSigningOutAsHerBotIsDueKeepsItsDueTimeForHer) {
  std::string account = "ana";
  int reads_left = -1;  // how many more reads of the account say "ana"; -1: no change
  BotManagerOptions o = options();
  o.account = [&]() -> std::string {
    if (reads_left == 0) return "bob";
    if (reads_left > 0) --reads_left;
    return account;
  };
  BotManager store(o);
  auto ana = store.create_bot("Ana's voice", kEmptyWorkflow, interval(1));
  const auto due = store.get_bot(ana.id)->next_run;
  std::vector<std::string> ran;
  store.set_runner_callback([&](const std::string& id) { ran.push_back(id); });
  reads_left = 1;  // the cycle's pick reads "ana"; every read after it, "bob"
  EXPECT_TRUE(store.run_scheduler_cycle(*parse_iso("2026-01-10T12:01:00")).empty());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(store.get_bot(ana.id)->next_run, due);
  EXPECT_EQ(read_json(bots_path())[0]["next_run"], *due);

  reads_left = -1;  // she is back
  EXPECT_EQ(store.run_scheduler_cycle(*parse_iso("2026-01-10T12:01:20")), std::vector<std::string>{ana.id});
  EXPECT_EQ(ran, std::vector<std::string>{ana.id});
}

// A wall clock set back an hour silenced an every-minute bot for that hour; set forward (or a
// machine asleep for days) it catches up once and says so once. Each cycle is a minute of the
// fake sleeper (both clocks move); after sleep `change_after` the wall clock alone moves.
TEST_F(BotStoreTest, SchedulesFollowElapsedTimeAcrossAClockChange) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  auto daily = [](const char* at) {
    BotValues v;
    v.schedule_enabled = true;
    v.schedule_value = at;
    return v;
  };
  struct Case {
    const char* name;
    BotValues bot;  // made at 2026-01-10 12:00
    int change_after;
    nanoseconds change;
    int cycles;
    int runs;
    std::size_t catch_up_lines;
    const char* next_run;  // after the last cycle
  };
  const Case cases[] = {
      {"every minute, set back an hour", interval(1), 5, -hours(1), 70, 69, 0, "2026-01-10T12:10:00"},
      {"every minute, set back a few seconds", interval(1), 5, -std::chrono::seconds(3), 10, 9, 0,
       "2026-01-10T12:09:57"},
      {"daily, set forward three days", daily("08:00"), 3, hours(72), 30, 1, 1, "2026-01-14T08:00:00"},
      {"every 30 minutes, set forward three days", interval(30), 3, hours(72), 70, 3, 1,
       "2026-01-13T13:33:00"},
      // Its day's run is done: an hour back does not run it a second time that day.
      {"daily, set back an hour after its run", daily("12:30"), 40, -hours(1), 100, 1, 0,
       "2026-01-11T12:30:00"},
      // Three days back: a day from its last run, not four.
      {"daily, set back three days after its run", daily("12:30"), 40, -hours(72), 100, 1, 0,
       "2026-01-08T12:30:00"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set(*parse_iso("2026-01-10T12:00:00"));
    FakeSleeper sleeper(&clock);
    auto o = options();
    o.dir = tmp.path() / ("case" + std::to_string(index++)) / ".cache";
    o.sleeper = &sleeper;
    BotManager store(o);
    auto bot = store.create_bot("b", kEmptyWorkflow, c.bot);

    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
    int sleeps = 0;
    bool done = false;
    store.set_runner_callback([&](const std::string&) {
      std::lock_guard lock(m);
      ++runs;
    });
    sleeper.on_sleep([&](nanoseconds) {
      std::lock_guard lock(m);
      ++sleeps;
      if (sleeps == c.change_after) clock.set(clock.now() + c.change);
      if (sleeps == c.cycles) {
        store.stop_scheduler();  // from the scheduler's own thread: it ends after this sleep
        done = true;
        cv.notify_all();
      }
    });
    log::Capture capture;
    store.start_scheduler(60);
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done; });
    }
    store.stop_scheduler();
    EXPECT_EQ(runs, c.runs);
    auto text = capture.text();
    std::size_t lines = 0;
    for (auto p = text.find("[Scheduler] Catching up bot: b"); p != std::string::npos;
         p = text.find("[Scheduler] Catching up bot: b", p + 1))
      ++lines;
    EXPECT_EQ(lines, c.catch_up_lines);
    EXPECT_EQ(store.get_bot(bot.id)->next_run.value_or("none"), c.next_run);
  }
}

// Two studios on one bots.json both see the wall clock set back: the waiting time is moved once,
// not once by each (a 6-hour bot set back an hour ran two hours early). Each studio's cycles go
// one at a time here: the second sees the clock set back after the first moved the time.
TEST_F(BotStoreTest, TwoStudiosMoveAWaitingRunOnceWhenTheClockIsSetBack) {
  std::mutex m;
  std::condition_variable cv;
  int slept[2] = {0, 0};
  int released[2] = {0, 0};
  FakeSleeper sleepers[2];  // the test moves the clock
  std::unique_ptr<BotManager> stores[2];
  for (int s = 0; s < 2; ++s) {
    auto o = options();
    o.sleeper = &sleepers[s];
    stores[s] = std::make_unique<BotManager>(o);
  }
  auto bot = stores[0]->create_bot("b", kEmptyWorkflow, interval(360));  // next run 18:00
  for (int s = 0; s < 2; ++s) {
    sleepers[s].on_sleep([&, s](std::chrono::nanoseconds) {
      std::unique_lock lock(m);
      ++slept[s];
      cv.notify_all();
      if (slept[s] == 2) {
        stores[s]->stop_scheduler();  // ends after this sleep
        return;
      }
      cv.wait(lock, [&] { return released[s] >= slept[s]; });
    });
  }
  auto wait_for = [&](int s, int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return slept[s] >= n; });
  };
  auto release = [&](int s) {
    std::lock_guard lock(m);
    ++released[s];
    cv.notify_all();
  };
  for (auto& store : stores) store->start_scheduler(60);
  wait_for(0, 1);
  wait_for(1, 1);
  // A minute on, the clock is set back an hour: 5 h 59 min still to wait, from 11:01.
  clock.advance(std::chrono::minutes(1));
  clock.set(clock.now() - std::chrono::hours(1));
  release(0);
  wait_for(0, 2);
  release(1);
  wait_for(1, 2);
  for (auto& store : stores) store->stop_scheduler();
  for (auto& store : stores) EXPECT_EQ(store->get_bot(bot.id)->next_run.value_or("none"), "2026-01-10T17:00:00");
  EXPECT_EQ(read_json(bots_path())[0]["next_run"], "2026-01-10T17:00:00");
}

// A next run set by hand (bots.json edited) after the wall clock went back is a time of the clock
// as it is now: the studio that then sees the clock set back leaves it (it moved it back an hour
// too, and the bot ran half an hour early).
TEST_F(BotStoreTest, ANextRunSetByHandAfterTheClockWentBackStays) {
  FakeSleeper sleeper;  // the test moves the clock
  auto o = options();
  o.sleeper = &sleeper;
  BotManager store(o);
  auto bot = store.create_bot("b", kEmptyWorkflow, interval(360));  // next run 18:00
  std::mutex m;
  std::condition_variable cv;
  int slept = 0, runs = 0;
  store.set_runner_callback([&](const std::string&) {
    std::lock_guard lock(m);
    ++runs;
  });
  sleeper.on_sleep([&](std::chrono::nanoseconds) {
    std::lock_guard lock(m);
    if (++slept == 1) {
      clock.advance(std::chrono::minutes(1));
      clock.set(clock.now() - std::chrono::hours(1));  // 11:01
      Json doc = read_json(bots_path());
      doc[0]["next_run"] = "2026-01-10T11:30:00";
      write_json(bots_path(), doc);
    } else {
      store.stop_scheduler();  // ends after this sleep
    }
    cv.notify_all();
  });
  store.start_scheduler(60);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return slept >= 2; });
  }
  store.stop_scheduler();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(store.get_bot(bot.id)->next_run.value_or("none"), "2026-01-10T11:30:00");
}

// The wall clock set back while no studio ran: a next run stored further ahead than its
// schedule ever sets one (more than its interval, more than a day for a daily bot) would hold
// the bot for as long as the clock went back. It waits from now instead; a next run within one
// period, or due, stays as it is.
struct FarWaitCase {
  const char* name;
  BotValues bot;
  std::optional<std::string> last_run, next_run;  // as stored; the studio reads them at 2026-01-10 12:00
  std::optional<std::string> expected;
};

std::vector<FarWaitCase> far_wait_cases() {
  BotValues daily;
  daily.schedule_enabled = true;  // at 08:00
  BotValues noon = daily;
  noon.schedule_value = "12:03";
  BotValues off = interval(30);
  off.schedule_enabled = false;
  return {
      {"every 30 minutes, run three days ahead", interval(30), "2026-01-13T11:40:00", "2026-01-13T12:10:00",
       "2026-01-10T12:30:00"},
      {"every 30 minutes, three days ahead, its last run before now", interval(30), "2026-01-10T11:50:00",
       "2026-01-13T12:10:00", "2026-01-10T12:20:00"},
      {"every 30 minutes, a second more than its interval ahead", interval(30), std::nullopt, "2026-01-10T12:30:01",
       "2026-01-10T12:30:00"},
      {"daily, three days ahead", daily, "2026-01-12T08:00:00", "2026-01-13T08:00:00", "2026-01-11T08:00:00"},
      // Its day's run is done (a last run less than a day ahead): it stays done.
      {"daily at 12:03, run minutes ahead", noon, "2026-01-10T12:03:00", "2026-01-11T12:03:00", "2026-01-11T12:03:00"},
      // Within one period, or due: nothing changes.
      {"every 30 minutes, its interval ahead", interval(30), std::nullopt, "2026-01-10T12:30:00",
       "2026-01-10T12:30:00"},
      {"every 30 minutes, set by hand within its interval", interval(30), std::nullopt, "2026-01-10T12:07:00",
       "2026-01-10T12:07:00"},
      {"every 30 minutes, due", interval(30), "2026-01-09T10:00:00", "2026-01-09T10:30:00", "2026-01-09T10:30:00"},
      {"daily, tomorrow", daily, std::nullopt, "2026-01-11T08:00:00", "2026-01-11T08:00:00"},
      {"schedule off", off, std::nullopt, "2026-01-20T12:00:00", "2026-01-20T12:00:00"},
      {"unreadable", interval(30), std::nullopt, "soon", "soon"},
  };
}

// The bot of `c` as `store` writes it (its next run as given); its id.
std::string store_case(BotManager& store, const FarWaitCase& c) {
  BotValues stored = c.bot;
  stored.last_run = c.last_run;
  stored.next_run = c.next_run;
  const std::string id = store.create_bot("b", kEmptyWorkflow, stored).id;
  store.update_bot(id, BotValues{.last_run = c.last_run, .next_run = c.next_run});
  return id;
}

TEST_F(BotStoreTest, ANextRunFurtherAheadThanItsScheduleSetsOneWaitsFromNowAtStartUp) {
  for (const auto& c : far_wait_cases()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache());
    clock.set(*parse_iso("2026-01-10T12:00:00"));
    std::string id;
    {
      auto store = open();
      id = store_case(*store, c);
      ASSERT_EQ(read_json(bots_path())[0]["next_run"], c.next_run.value());
    }
    auto store = open();
    EXPECT_EQ(store->get_bot(id)->next_run, c.expected);
    EXPECT_EQ(read_json(bots_path())[0]["next_run"], c.expected.value());
    EXPECT_EQ(store->get_bot(id)->last_run, c.last_run);
  }
}

// A studio that started while another ran the scheduler takes it over from the files as they
// are then: the next runs the studio before it left are checked as a start-up checks them.
TEST_F(BotStoreTest, ANextRunFurtherAheadThanItsScheduleSetsOneWaitsFromNowAtTakeOver) {
  for (const auto& c : far_wait_cases()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache());
    clock.set(*parse_iso("2026-01-10T12:00:00"));
    auto waiting = open();  // started before the bot was stored
    std::string id;
    {
      auto studio = open();  // the studio that ran the scheduler, gone since
      id = store_case(*studio, c);
      ASSERT_EQ(read_json(bots_path())[0]["next_run"], c.next_run.value());
    }
    waiting->reload_from_disk();
    EXPECT_EQ(waiting->get_bot(id)->next_run, c.expected);
    EXPECT_EQ(read_json(bots_path())[0]["next_run"], c.expected.value());
    EXPECT_EQ(waiting->get_bot(id)->last_run, c.last_run);
  }
}

}  // namespace
}  // namespace calderix::bots
