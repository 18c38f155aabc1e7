/*
 * Supplies the real and the settable clock, the real and the recording sleeper, and the
 * conversions between time points, ISO text, Unix numbers and strftime output. A fake sleeper
 * given a fake clock moves it by each recorded sleep, so code that waits sees time pass without
 * waiting. Each fake guards its own state with its own mutex. Formatting goes through split_micros
 * and local_tm; parse_iso goes the other way, eating the text from the front with digits and take
 * until nothing may be left over.
 */
#include "core/util/time_util.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <thread>

namespace calderix {

using namespace std::chrono;

SystemTime SystemClock::now_coarse() const {
  timespec ts{};
  // Where the coarse clock cannot be read, the ordinary one answers, so callers need no error
  // path.
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return now();
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
}

Clock& real_clock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(SystemTime start) : wall_(start) {}

SystemTime FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void FakeClock::set(SystemTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

void FakeClock::advance(nanoseconds d) {
  // Ignoring negative amounts keeps steady_ from ever running backwards, as a monotonic clock
  // must.
  if (d <= nanoseconds::zero()) return;
  std::lock_guard lock(mutex_);
  wall_ += duration_cast<system_clock::duration>(d);
  steady_ += duration_cast<steady_clock::duration>(d);
}

bool RealSleeper::sleep_for(nanoseconds d, CancelToken* cancel) {
  // With a token, even a zero or negative wait goes through wait_for, so a cancellation is still
  // reported when there is no time to pass.
  if (cancel) return !cancel->wait_for(std::max(d, nanoseconds::zero()));
  if (d > nanoseconds::zero()) std::this_thread::sleep_for(d);
  return true;
}

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

bool FakeSleeper::sleep_for(nanoseconds d, CancelToken* cancel) {
  if (cancel && cancel->cancelled()) return false;
  d = std::max(d, nanoseconds::zero());
  std::function<void(nanoseconds)> hook;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    // The hook is copied here and run after the lock is released: the mutex is not recursive, so a
    // hook calling sleeps(), total() or on_sleep() would otherwise deadlock.
    hook = hook_;
  }
  if (clock_) clock_->advance(d);
  if (hook) hook(d);
  return !(cancel && cancel->cancelled());
}

std::vector<nanoseconds> FakeSleeper::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

nanoseconds FakeSleeper::total() const {
  std::lock_guard lock(mutex_);
  nanoseconds sum{0};
  for (auto d : sleeps_) sum += d;
  return sum;
}

void FakeSleeper::on_sleep(std::function<void(nanoseconds)> fn) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(fn);
}

namespace {

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Splits a time into whole seconds (rounded down, also before 1970) and microseconds.
std::pair<std::time_t, long> split_micros(SystemTime t) {
  // floor, not a cast, because a cast rounds towards zero and would move times before 1970
  // forward.
  auto us = floor<microseconds>(t).time_since_epoch().count();
  auto secs = us / 1'000'000;
  auto frac = us % 1'000'000;
  // Division truncates towards zero, so one microsecond before the epoch gives secs 0 and frac -1;
  // this turns it into secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  return {static_cast<std::time_t>(secs), static_cast<long>(frac)};
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table; parse_iso tests the month before calling.
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads exactly n digits.
bool digits(std::string_view& s, size_t n, int& out) {
  // On failure both s and out are left as they were.
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// Consumes the character only on a match, so calls can be chained to try alternatives.
bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::string iso_format(SystemTime t) {
  auto [secs, micros] = split_micros(t);
  std::tm tm = local_tm(secs);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  return text;
}

std::string now_iso(const Clock& clock) { return iso_format(clock.now()); }

std::optional<SystemTime> parse_iso(std::string_view s) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  long micros = 0;
  if (!digits(s, 4, year) || !take(s, '-') || !digits(s, 2, month) || !take(s, '-') ||
      !digits(s, 2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (!s.empty() && (s.front() == 'T' || s.front() == ' ')) {
    s.remove_prefix(1);
    if (!digits(s, 2, hour) || !take(s, ':') || !digits(s, 2, minute)) return std::nullopt;
    if (take(s, ':')) {
      if (!digits(s, 2, second)) return std::nullopt;
      if (take(s, '.') || take(s, ',')) {
        size_t n = 0;
        // The weight of the next digit in microseconds: ".25" gives 2 * 100000 + 5 * 10000 =
        // 250000. Digits seven to nine are counted but dropped, not rounded.
        long scale = 100'000;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
          if (n < 6) {
            micros += (s[n] - '0') * scale;
            scale /= 10;
          }
          ++n;
        }
        // A separator with no digit after it is refused too.
        if (n == 0 || n > 9) return std::nullopt;
        s.remove_prefix(n);
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }

  // Empty means local time, which differs from an offset of 0, meaning UTC. An offset may also
  // follow a bare date, whose time is then midnight.
  std::optional<int> offset_minutes;
  if (take(s, 'Z') || take(s, 'z')) {
    offset_minutes = 0;
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0;
    if (!digits(s, 2, oh)) return std::nullopt;
    if (take(s, ':')) {
      if (!digits(s, 2, om)) return std::nullopt;
    } else if (!s.empty()) {
      if (!digits(s, 2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  }
  if (!s.empty()) return std::nullopt;

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t secs;
  if (offset_minutes) {
    // The offset is subtracted to reach UTC: 12:00+05:30 has 330 minutes, so 19800 seconds come
    // off and the result is 06:30 UTC.
    secs = timegm(&tm) - static_cast<std::time_t>(*offset_minutes) * 60;
  } else {
    tm.tm_isdst = -1;  // let the zone rules decide whether summer time applies
    secs = std::mktime(&tm);
  }
  return SystemTime(duration_cast<system_clock::duration>(seconds(secs) + microseconds(micros)));
}

double unix_seconds(SystemTime t) {
  return duration_cast<duration<double>>(t.time_since_epoch()).count();
}

std::int64_t unix_millis(SystemTime t) {
  // Rounding down puts one microsecond before the epoch at -1, where a cast would give 0.
  return floor<milliseconds>(t).time_since_epoch().count();
}

SystemTime from_unix_seconds(double s) {
  // To the microsecond, as Python keeps it; finer digits of a double are noise anyway.
  return SystemTime(round<microseconds>(duration<double>(s)));
}

std::string format_local(SystemTime t, std::string_view pattern) {
  if (pattern.empty()) return {};
  std::tm tm = local_tm(split_micros(t).first);
  // strftime needs a terminated string, which a string_view does not promise.
  std::string fmt_text(pattern);
  std::string out(128, '\0');
  while (true) {
    size_t n = std::strftime(out.data(), out.size(), fmt_text.c_str(), &tm);
    // strftime returns 0 both for a buffer that is too small and for an empty result, so the
    // growth needs a limit: 128, 512, 2048 and so on up to 131072, after which the answer is an
    // empty string.
    if (n > 0 || out.size() >= 65536) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);
  }
}

}  // namespace calderix
