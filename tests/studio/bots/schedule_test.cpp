/*
 * The time rules behind bot schedules are checked here: reading a daily time, working out the next
 * run from a schedule, a last run and a given now, and deciding whether a stored next run is due.
 * Most tests walk a table of cases and pass now in as a fixed time, so the machine's clock does
 * not affect the results. Times enter through at and leave through text, which lets the tables
 * hold plain ISO strings. One test goes through Bot, which holds the last run as text and logs a
 * bad daily value.
 */
#include "studio/bots/schedule.h"

#include <gtest/gtest.h>

#include "studio/bots/bot.h"
#include "core/util/log.h"

namespace calderix::bots {
namespace {

// EXPECT is used because ASSERT cannot stand in a function that returns a value. An unreadable
// text therefore marks the test as failed and carries on with the epoch, rather than dereferencing
// an empty optional.
SystemTime at(const char* local) {
  auto t = parse_iso(local);
  EXPECT_TRUE(t) << local;
  return t.value_or(SystemTime{});
}

// Gives "none" for an empty time, the same word the tables use, so one string comparison covers
// both outcomes.
std::string text(const NextRun& r) { return r.time ? iso_format(*r.time) : std::string("none"); }

TEST(DailyTime, ParsesLikeIntOfEachHalf) {
  struct Case {
    const char* value;
    int hour, minute;  // -1: not a time
  };
  // Each half is read as a number by itself, so spaces around it and single digits pass: "8:5" is
  // 08:05. The range ends at 23:59, with 24:00 and 8:60 just outside it. A missing half, a third
  // part, a decimal or a minus sign makes the whole value invalid.
  const Case cases[] = {
      {"08:00", 8, 0}, {"8:5", 8, 5},     {"00:00", 0, 0},   {"23:59", 23, 59}, {" 7 : 30 ", 7, 30},
      {"25:00", -1, 0}, {"24:00", -1, 0}, {"8:60", -1, 0},   {"8", -1, 0},      {"", -1, 0},
      {"8:00:00", -1, 0}, {"ab:cd", -1, 0}, {"8.5:00", -1, 0}, {":30", -1, 0},  {"-1:00", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto t = parse_daily_time(c.value);
    if (c.hour < 0) {
      EXPECT_FALSE(t);
    } else {
      // This must stop the test, since the next lines dereference t.
      ASSERT_TRUE(t);
      EXPECT_EQ(t->hour, c.hour);
      EXPECT_EQ(t->minute, c.minute);
    }
  }
}

TEST(NextRun, DailySchedules) {
  struct Case {
    const char* name;
    const char* value;
    const char* now;
    const char* expected;  // "none" for no next run
  };
  // The next run is strictly later than now: at 07:59 it is 08:00 the same day, but at 08:00
  // exactly it is already tomorrow's. Moving on a day must follow the calendar, so 28 February
  // leads to 1 March in 2026 and to the 29th in 2028.
  const Case cases[] = {
      {"later today", "08:00", "2026-01-10T07:59:00", "2026-01-10T08:00:00"},
      {"exactly now goes to tomorrow", "08:00", "2026-01-10T08:00:00", "2026-01-11T08:00:00"},
      {"a fraction past", "08:00", "2026-01-10T08:00:00.000001", "2026-01-11T08:00:00"},
      {"already past today", "08:00", "2026-01-10T15:45:12.5", "2026-01-11T08:00:00"},
      {"single digits", "8:5", "2026-01-10T07:00:00", "2026-01-10T08:05:00"},
      {"midnight from the evening", "00:00", "2026-03-09T23:59:59.5", "2026-03-10T00:00:00"},
      {"midnight at midnight", "00:00", "2026-03-10T00:00:00", "2026-03-11T00:00:00"},
      {"month end", "08:00", "2026-01-31T23:30:00", "2026-02-01T08:00:00"},
      {"february end", "06:30", "2026-02-28T07:00:00", "2026-03-01T06:30:00"},
      {"leap day", "09:00", "2028-02-28T10:00:00", "2028-02-29T09:00:00"},
      {"year end", "08:00", "2026-12-31T09:00:00", "2027-01-01T08:00:00"},
      {"invalid hour", "25:00", "2026-01-10T07:00:00", "none"},
      {"no minute", "8", "2026-01-10T07:00:00", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s{true, "daily", c.value, 60};
    auto r = next_run_time(s, std::nullopt, at(c.now));
    EXPECT_EQ(text(r), c.expected);
    // The flag must be set exactly when no time comes back, so a caller can tell a bad value from
    // a schedule that is off.
    EXPECT_EQ(r.invalid_daily, std::string(c.expected) == "none");
  }
}

TEST(NextRun, IntervalSchedules) {
  struct Case {
    const char* name;
    long long minutes;
    const char* last_run;  // nullptr: never ran
    const char* now;
    const char* expected;
  };
  // The base is the last run, or now if there is none or it lies ahead. A result already past
  // becomes a minute from now: 12:00 the day before plus 60 minutes is 13:00 that day, so 12:01
  // today. A result equal to now is kept, which is why zero minutes gives now itself. The last
  // case is about 1.9 million years ahead and must give no time instead of an overflowed one.
  const Case cases[] = {
      {"never ran: from now", 60, nullptr, "2026-01-10T12:00:00.25", "2026-01-10T13:00:00.250000"},
      {"recent run: from the run", 60, "2026-01-10T11:30:00", "2026-01-10T12:00:00", "2026-01-10T12:30:00"},
      {"base long past: a minute from now", 60, "2026-01-09T12:00:00", "2026-01-10T12:00:00",
       "2026-01-10T12:01:00"},
      // The clock was set back after that run: counting from it would hold the bot for as
      // long as the clock went back.
      {"last run later than now: from now", 60, "2026-01-10T13:30:00", "2026-01-10T12:00:00",
       "2026-01-10T13:00:00"},
      {"next exactly now stays", 30, "2026-01-10T11:30:00", "2026-01-10T12:00:00", "2026-01-10T12:00:00"},
      {"across the year end", 90, "2026-12-31T23:00:00", "2026-12-31T23:10:00", "2027-01-01T00:30:00"},
      {"zero minutes", 0, nullptr, "2026-01-10T12:00:00", "2026-01-10T12:00:00"},
      {"beyond any calendar", 1'000'000'000'000LL, nullptr, "2026-01-10T12:00:00", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s{true, "interval", "08:00", c.minutes};
    std::optional<SystemTime> last;
    if (c.last_run) last = at(c.last_run);
    auto r = next_run_time(s, last, at(c.now));
    EXPECT_EQ(text(r), c.expected);
    // This holds for the case without a time as well: an interval too long to add is not reported
    // as a bad daily value.
    EXPECT_FALSE(r.invalid_daily);
  }
}

TEST(NextRun, OffOrUnknownTypeIsNeverScheduled) {
  auto now = at("2026-01-10T12:00:00");
  EXPECT_FALSE(next_run_time({false, "daily", "08:00", 60}, std::nullopt, now).time);
  EXPECT_FALSE(next_run_time({false, "interval", "08:00", 60}, std::nullopt, now).time);
  // An invalid value of a schedule that is off is not reported.
  EXPECT_FALSE(next_run_time({false, "daily", "25:00", 60}, std::nullopt, now).invalid_daily);
  // An unknown type gives no time even when enabled, and it is not flagged, because the flag
  // concerns the daily value alone.
  auto weekly = next_run_time({true, "weekly", "08:00", 60}, std::nullopt, now);
  EXPECT_FALSE(weekly.time);
  EXPECT_FALSE(weekly.invalid_daily);
}

TEST(NextRun, BotReportsInvalidDailyValueOnTheConsole) {
  for (const char* value : {"25:00", "8"}) {
    SCOPED_TRACE(value);
    // The type stays at its default, daily, so the value is the one thing wrong with this bot.
    BotValues v;
    v.schedule_enabled = true;
    v.schedule_value = value;
    Bot bot("b", Json::object(), v);
    log::Capture capture;
    EXPECT_FALSE(bot.calculate_next_run(at("2026-01-10T07:00:00")));
    EXPECT_TRUE(capture.contains(std::string("[Bot] Invalid daily schedule format: ") + value));
  }
  // An interval bot whose last run text cannot be read counts from now.
  BotValues v;
  v.schedule_enabled = true;
  v.schedule_type = "interval";
  v.last_run = std::optional<std::string>("yesterday");
  Bot interval("i", Json::object(), v);
  // The interval was left at its default of 60 minutes, so 12:00 gives 13:00.
  EXPECT_EQ(interval.calculate_next_run(at("2026-01-10T12:00:00")), "2026-01-10T13:00:00");
}

TEST(IsDue, ReadsNextRunAgainstNow) {
  struct Case {
    const char* name;
    bool enabled;
    // Held as text, as the record stores it. No value, an empty text and an unreadable one are
    // three different inputs, and none of them makes a bot due.
    std::optional<std::string> next_run;
    bool due;
  };
  // A next run equal to now is due, and one a microsecond later is not. A schedule that is off is
  // not due even when its time has passed.
  const Case cases[] = {
      {"past", true, "2026-01-10T11:59:00", true},
      {"exactly now", true, "2026-01-10T12:00:00", true},
      {"future", true, "2026-01-10T12:00:00.000001", false},
      {"schedule off", false, "2026-01-10T11:00:00", false},
      {"no next run", true, std::nullopt, false},
      {"unreadable", true, "soon", false},
      {"empty", true, "", false},
  };
  auto now = at("2026-01-10T12:00:00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_due(c.enabled, c.next_run, now), c.due);
  }
}

}  // namespace
}  // namespace calderix::bots
