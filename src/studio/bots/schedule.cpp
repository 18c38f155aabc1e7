#include "studio/bots/schedule.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "core/util/pyfmt.h"

namespace calderix::bots {
namespace {

using namespace std::chrono;

SystemTime from_time_t(std::time_t t) { return SystemTime(duration_cast<system_clock::duration>(seconds(t))); }

std::time_t to_time_t_floor(SystemTime t) {
  return static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
}

// Local wall time at hour:minute:00 on the day of `day`, `add_days` days later.
SystemTime local_at(std::tm day, int hour, int minute, int add_days) {
  day.tm_hour = hour;
  day.tm_min = minute;
  day.tm_sec = 0;
  day.tm_mday += add_days;
  day.tm_isdst = -1;
  return from_time_t(std::mktime(&day));
}

// Far enough to stay clear of any time_point overflow, well past what a person schedules
// (the year 9999 limit of the stored text form is beyond it too).
constexpr long long kMaxIntervalMinutes = 1'000'000'000LL;  // about 1900 years

}  // namespace

std::optional<DailyTime> parse_daily_time(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos || value.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto hour = py::py_int(value.substr(0, colon));
  auto minute = py::py_int(value.substr(colon + 1));
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
  return DailyTime{static_cast<int>(*hour), static_cast<int>(*minute)};
}

NextRun next_run_time(const Schedule& schedule, std::optional<SystemTime> last_run, SystemTime now) {
  NextRun out;
  if (!schedule.enabled) return out;
  if (schedule.type == "interval") {
    if (schedule.interval_minutes > kMaxIntervalMinutes || schedule.interval_minutes < -kMaxIntervalMinutes) {
      return out;  // no representable time: not scheduled rather than a wrapped-around one
    }
    // A last run later than now: the clock was set back since; counting from it would hold
    // the bot for as long as the clock went back.
    SystemTime base = last_run && *last_run <= now ? *last_run : now;
    SystemTime next = base + minutes(schedule.interval_minutes);
    if (next < now) next = now + minutes(1);
    out.time = next;
    return out;
  }
  if (schedule.type == "daily") {
    auto at = parse_daily_time(schedule.value);
    if (!at) {
      out.invalid_daily = true;
      return out;
    }
    std::time_t secs = to_time_t_floor(now);
    std::tm today{};
    localtime_r(&secs, &today);
    SystemTime target = local_at(today, at->hour, at->minute, 0);
    if (target <= now) target = local_at(today, at->hour, at->minute, 1);
    out.time = target;
    return out;
  }
  return out;
}

std::optional<SystemTime> next_run_after_set_back(const Schedule& schedule, SystemTime next_run,
                                                 std::chrono::nanoseconds back) {
  if (!schedule.enabled) return std::nullopt;
  const SystemTime moved = next_run - duration_cast<system_clock::duration>(back);
  if (schedule.type == "interval") return moved;
  if (schedule.type == "daily") {
    // The first time of day at or after the moved moment: a day's run done stays done.
    return next_run_time(schedule, std::nullopt, moved - microseconds(1)).time;
  }
  return std::nullopt;
}

std::optional<SystemTime> next_run_after_clock_behind(const Schedule& schedule, std::optional<SystemTime> last_run,
                                                      SystemTime next_run, SystemTime now) {
  if (!schedule.enabled) return std::nullopt;
  std::optional<SystemTime> moved;
  if (schedule.type == "interval") {
    const auto period = minutes(std::max(schedule.interval_minutes, 1LL));
    if (schedule.interval_minutes > kMaxIntervalMinutes || next_run - now <= period) return std::nullopt;
    moved = next_run_time(schedule, last_run, now).time;
  } else if (schedule.type == "daily") {
    if (!parse_daily_time(schedule.value) || next_run - now <= hours(24)) return std::nullopt;
    const bool done_today = last_run && *last_run > now && *last_run - now < hours(24);
    moved = next_run_time(schedule, std::nullopt, done_today ? *last_run : now).time;
  }
  if (!moved || *moved == next_run) return std::nullopt;
  return moved;
}

bool is_due(bool schedule_enabled, const std::optional<std::string>& next_run, SystemTime now) {
  if (!schedule_enabled || !next_run) return false;
  auto t = parse_iso(*next_run);
  return t && *t <= now;
}

}  // namespace calderix::bots
