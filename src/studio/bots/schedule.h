#pragma once
// When a bot runs next, and whether it is due: pure functions of the schedule, the last run
// and "now", so every case can be checked without waiting for a clock.
#include <optional>
#include <string>
#include <string_view>

#include "core/util/time_util.h"

namespace calderix::bots {

struct Schedule {
  bool enabled = false;
  std::string type = "daily";    // "daily" or "interval"; anything else never runs
  std::string value = "08:00";   // "HH:MM" for daily schedules
  long long interval_minutes = 60;
};

struct DailyTime {
  int hour = 0;
  int minute = 0;
};

// "H:M" as two whole numbers (read as int() reads them) making a valid hour and minute;
// "8:5" is 08:05, "25:00", "8" and "8:00:00" are not times.
std::optional<DailyTime> parse_daily_time(std::string_view value);

struct NextRun {
  std::optional<SystemTime> time;  // none: not scheduled
  bool invalid_daily = false;      // a daily schedule whose value is not a time
};

// Daily: today at the time (zero seconds), or tomorrow when that is not later than now.
// Interval: last run (now when none) plus the interval; a time already past becomes
// now + 1 minute. Schedule off or an unknown type: none.
NextRun next_run_time(const Schedule& schedule, std::optional<SystemTime> last_run, SystemTime now);

// The wall clock was set back by `back` (> 0) while `next_run` was waiting: the next run as
// the time still to wait sees it. Interval: moved back by as much; daily: the first time of
// day at or after the moved moment. None: nothing to move.
std::optional<SystemTime> next_run_after_set_back(const Schedule& schedule, SystemTime next_run,
                                                 std::chrono::nanoseconds back);

// The wall clock was set back while no studio ran: a next run further ahead of `now` than the
// schedule ever sets one (more than its interval, more than a day for a daily one) as it waits
// from now instead, a day's run done (a last run less than a day ahead) staying done. None: it
// stays as it is.
std::optional<SystemTime> next_run_after_clock_behind(const Schedule& schedule, std::optional<SystemTime> last_run,
                                                      SystemTime next_run, SystemTime now);

// Due: the schedule is on and next_run reads as a time not later than now. An unreadable
// next_run is never due.
bool is_due(bool schedule_enabled, const std::optional<std::string>& next_run, SystemTime now);

}  // namespace calderix::bots
