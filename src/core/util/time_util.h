#pragma once
// Time in one place: a clock and a sleeper that tests can replace, and the text forms of
// times that files and replies carry (local ISO 8601 with microseconds, as Python's
// datetime.now().isoformat() writes them).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/cancel.h"

namespace calderix {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for what is shown and stored.
  virtual SystemTime now() const = 0;
  // Monotonic time, for measuring intervals and deadlines.
  virtual SteadyTime steady_now() const = 0;
  // Wall-clock time good to a few milliseconds, cheaper to read: for stamps that show the
  // second (a run writes two log records per node).
  virtual SystemTime now_coarse() const { return now(); }
};

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime now_coarse() const override;
};

// The real clock, shared.
Clock& real_clock();

// A clock that moves only when told. Thread-safe.
class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-10 12:00:00 UTC unless told otherwise.
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1768046400)));
  SystemTime now() const override;
  SteadyTime steady_now() const override;
  // Moves the wall clock only, as a clock change would; intervals are unaffected.
  void set(SystemTime t);
  // Moves both clocks forward (negative amounts are ignored).
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  SystemTime wall_;
  SteadyTime steady_{};
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d`, waking early when `cancel` is set meanwhile (at once when it already is).
  // True when the whole time passed, false when cancelled.
  virtual bool sleep_for(std::chrono::nanoseconds d, CancelToken* cancel = nullptr) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, CancelToken* cancel = nullptr) override;
};

// The real sleeper, shared.
Sleeper& real_sleeper();

// Returns at once, recording each requested sleep and moving `clock` (when given) forward
// by it. A sleep asked for on an already cancelled token is not recorded and returns
// false; a token cancelled from the on_sleep hook makes that sleep return false. Thread-safe.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
  bool sleep_for(std::chrono::nanoseconds d, CancelToken* cancel = nullptr) override;

  std::vector<std::chrono::nanoseconds> sleeps() const;
  std::chrono::nanoseconds total() const;
  // Runs after each recorded sleep, with the clock already moved.
  void on_sleep(std::function<void(std::chrono::nanoseconds)> fn);

 private:
  FakeClock* clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> hook_;
};

// Local time without offset, "YYYY-MM-DDTHH:MM:SS.ffffff"; the fraction is left out when
// the microseconds are zero. Finer parts than microseconds are dropped.
std::string iso_format(SystemTime t);
// iso_format of the clock's now.
std::string now_iso(const Clock& clock = real_clock());

// Reads "YYYY-MM-DD", optionally followed by "T" or " " and "HH:MM", ":SS" and a fraction
// of 1 to 9 digits (kept to the microsecond). Without an offset the text is local time.
// A trailing "Z" or "+HH:MM" / "-HH:MM" / "+HHMM" / "+HH" is applied, so the result is the
// instant the text names. Anything else, or a field out of range, gives nullopt.
std::optional<SystemTime> parse_iso(std::string_view text);

// Seconds since the Unix epoch with the fraction (as Python's time.time()).
double unix_seconds(SystemTime t);
// Whole milliseconds since the Unix epoch (rounded down).
std::int64_t unix_millis(SystemTime t);
// Rounded to the microsecond.
SystemTime from_unix_seconds(double seconds);

// strftime of the local time.
std::string format_local(SystemTime t, std::string_view pattern);

}  // namespace calderix
