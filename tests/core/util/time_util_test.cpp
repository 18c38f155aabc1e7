/*
 * Checks conversion between wall-clock times and ISO text in the process's local zone, and the
 * clocks, sleepers and cancel tokens that waiting code is built on. The ISO tests set TZ through
 * the ZoneTest fixture, which puts the old value back; as TZ belongs to the whole process, they
 * must not run side by side in one process. The fake clock and sleeper take a retry loop through
 * its waits without real delay, while the real ones are tested with short sleeps and a cancel from
 * another thread.
 */
#include "core/util/time_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

namespace calderix {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Central European rules written out, so the tests need no zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// A POSIX zone text counts hours west of UTC, so CET-1 above is one hour ahead and UTC0 has no
// offset.
constexpr const char* kUtc = "UTC0";

// Sets the process's zone for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again; localtime_r is not required to do so itself.
  void use_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Read while the fixture is built, before a test body can change TZ. The text is copied because
  // setenv may invalidate what getenv returned, and an unset TZ is kept apart from an empty one so
  // that TearDown can unset it again.
  std::optional<std::string> saved_ = [] {
    const char* tz = std::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
};

// 2026-01-10T12:00:00Z and 2026-07-01T12:00:00Z.
const SystemTime kWinterNoonUtc{seconds(1768046400)};
const SystemTime kSummerNoonUtc{seconds(1782907200)};

using IsoTest = ZoneTest;

// Digits below the microsecond are cut, not rounded: 999999999 ns gives .999999 and 500 ns gives
// no fraction. One microsecond before the epoch has to borrow from the seconds and print as
// 23:59:59.999999.
TEST_F(IsoTest, FormatsLocalTimeWithMicrosecondsOnlyWhenThereAreAny) {
  struct Case {
    const char* zone;
    SystemTime time;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kUtc, kWinterNoonUtc, "2026-01-10T12:00:00"},
      {kUtc, kWinterNoonUtc + 519204us, "2026-01-10T12:00:00.519204"},
      {kUtc, kWinterNoonUtc + 1us, "2026-01-10T12:00:00.000001"},
      {kUtc, kWinterNoonUtc + 999999999ns, "2026-01-10T12:00:00.999999"},
      {kUtc, kWinterNoonUtc + 500ns, "2026-01-10T12:00:00"},
      {kUtc, SystemTime{} - 1us, "1969-12-31T23:59:59.999999"},
      {kBerlin, kWinterNoonUtc, "2026-01-10T13:00:00"},
      {kBerlin, kSummerNoonUtc + 250ms, "2026-07-01T14:00:00.250000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    use_zone(c.zone);
    EXPECT_EQ(iso_format(c.time), c.text);
  }
}

// A text without an offset is Berlin time: the bare date is midnight there, 23:00 UTC of the day
// before, so 13 hours before noon. A given offset is subtracted instead, 14:30+02:30 giving 12:00
// UTC. Fractions of up to nine digits are cut to microseconds; ten digits are refused. Bad texts
// give nullopt, not an exception.
TEST_F(IsoTest, ParsesLocalTextsAndAppliesOffsets) {
  use_zone(kBerlin);
  struct Case {
    std::string text;
    std::optional<SystemTime> time;
  };
  const std::vector<Case> cases = {
      {"2026-01-10T13:00:00", kWinterNoonUtc},
      {"2026-01-10 13:00:00", kWinterNoonUtc},
      {"2026-01-10T13:00", kWinterNoonUtc},
      {"2026-01-10T13:00:00.519204", kWinterNoonUtc + 519204us},
      {"2026-01-10T13:00:00.5", kWinterNoonUtc + 500ms},
      {"2026-01-10T13:00:00.123456789", kWinterNoonUtc + 123456us},
      {"2026-07-01T14:00:00", kSummerNoonUtc},
      {"2026-01-10", kWinterNoonUtc - 13h},
      {"2026-01-10T12:00:00Z", kWinterNoonUtc},
      {"2026-01-10T14:30:00+02:30", kWinterNoonUtc},
      {"2026-01-10T07:00:00.25-0500", kWinterNoonUtc + 250ms},
      {"2026-01-10T14:00+02", kWinterNoonUtc},
      {"2024-02-29T00:00:00Z", SystemTime{seconds(1709164800)}},
      {"", std::nullopt},
      {"2026-1-10", std::nullopt},
      {"2025-02-29", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-01-10T24:00:00", std::nullopt},
      {"2026-01-10T12:60:00", std::nullopt},
      {"2026-01-10T12:00:60", std::nullopt},
      {"2026-01-10T12", std::nullopt},
      {"2026-01-10T12:00:00.", std::nullopt},
      {"2026-01-10T12:00:00.1234567890", std::nullopt},
      {"2026-01-10X12:00:00", std::nullopt},
      {"2026-01-10T12:00:00 ", std::nullopt},
      {"2026-01-10T12:00:00+25:00", std::nullopt},
      {"2026-01-10T12:00:00+1", std::nullopt},
      {"2026-01-10T12:00:00Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_iso(c.text), c.time);
  }
}

TEST_F(IsoTest, RoundTripsToTheMicrosecond) {
  use_zone(kBerlin);
  std::mt19937_64 rng(7);
  std::vector<SystemTime> times = {kWinterNoonUtc, kSummerNoonUtc + 1us,
                                   SystemTime{seconds(946684800)}};
  for (int i = 0; i < 200; ++i) {
    // 2020..2030, nanosecond detail; the repeated hour when summer time ends is skipped
    // since its local text names two instants.
    auto ns = std::uniform_int_distribution<int64_t>(1577836800'000000000, 1893456000'000000000)(rng);
    times.push_back(SystemTime{duration_cast<system_clock::duration>(nanoseconds(ns))});
  }
  for (auto t : times) {
    std::string text = iso_format(t);
    std::tm tm{};
    std::time_t secs = system_clock::to_time_t(t);
    localtime_r(&secs, &tm);
    // tm_mon counts from 0, so 9 is October, and its last Sunday falls on the 25th or later.
    // Skipping hour 2 on those days drops some unambiguous times too, but is sure to drop the
    // repeated hour.
    if (tm.tm_mon == 9 && tm.tm_mday >= 25 && tm.tm_hour == 2) continue;
    SCOPED_TRACE(text);
    auto back = parse_iso(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, floor<microseconds>(t));
    EXPECT_EQ(iso_format(*back), text);
  }
  use_zone(kUtc);
  auto now = real_clock().now();
  auto text = now_iso();
  EXPECT_GE(*parse_iso(text), floor<microseconds>(now));
}

TEST_F(IsoTest, EpochHelpersAndStrftime) {
  use_zone(kUtc);
  EXPECT_DOUBLE_EQ(unix_seconds(SystemTime{1500ms}), 1.5);
  EXPECT_EQ(unix_millis(kWinterNoonUtc + 519204us), 1768046400519);
  EXPECT_EQ(unix_millis(SystemTime{} - 1us), -1) << "rounds down before 1970 too";
  // A double near 1.77e9 has steps of about 0.24 microseconds, fine enough to keep the
  // microseconds but not the nanoseconds.
  EXPECT_EQ(iso_format(from_unix_seconds(1768046400.519204)), "2026-01-10T12:00:00.519204");
  EXPECT_EQ(from_unix_seconds(unix_seconds(kSummerNoonUtc)), kSummerNoonUtc);

  EXPECT_EQ(format_local(kWinterNoonUtc + 900ms, "%Y%m%d_%H%M%S"), "20260110_120000");
  // strftime returns 0 both for an empty result and for a buffer that is too small, so an empty
  // pattern must not be taken for a lack of room. The long pattern below gives 100 times five
  // characters.
  EXPECT_EQ(format_local(kWinterNoonUtc, ""), "");
  std::string long_pattern;
  for (int i = 0; i < 100; ++i) long_pattern += "%Y-";
  EXPECT_EQ(format_local(kWinterNoonUtc, long_pattern).size(), 500u);
  use_zone(kBerlin);
  EXPECT_EQ(format_local(kSummerNoonUtc, "%H:%M %Z"), "14:00 CEST");
}

// A retry loop written against the injectable clock and sleeper, as services use them.
int retry_with_backoff(Clock& clock, Sleeper& sleeper, CancelToken* cancel,
                       std::vector<SystemTime>& attempts) {
  // Four tries with waits of 1, 2 and 4 seconds between them. The sleep comes before the try, so a
  // cancelled wait at index 2 returns 2, the number of tries already made.
  auto wait = 1s;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      if (!sleeper.sleep_for(wait, cancel)) return attempt;
      wait *= 2;
    }
    attempts.push_back(clock.now());
  }
  return 4;
}

TEST(FakeTime, SleeperRecordsSleepsAndMovesTheClock) {
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  auto start = clock.now();
  auto steady_start = clock.steady_now();
  std::vector<SystemTime> attempts;
  EXPECT_EQ(retry_with_backoff(clock, sleeper, nullptr, attempts), 4);
  EXPECT_EQ(sleeper.sleeps(), (std::vector<nanoseconds>{1s, 2s, 4s}));
  EXPECT_EQ(sleeper.total(), 7s);
  EXPECT_EQ(attempts, (std::vector<SystemTime>{start, start + 1s, start + 3s, start + 7s}));
  EXPECT_EQ(clock.steady_now() - steady_start, 7s);

  // A wall-clock change leaves measured intervals alone.
  clock.set(start - 24h);
  EXPECT_EQ(clock.now(), start - 24h);
  EXPECT_EQ(clock.steady_now() - steady_start, 7s);
}

TEST(FakeTime, CancelDuringASleepStopsTheFlow) {
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  CancelToken cancel;
  // The hook cancels during the second wait, so that sleep is recorded but reports false; the
  // sleep asked for after the cancel is not recorded.
  sleeper.on_sleep([&](nanoseconds d) {
    if (d == 2s) cancel.cancel();
  });
  std::vector<SystemTime> attempts;
  EXPECT_EQ(retry_with_backoff(clock, sleeper, &cancel, attempts), 2);
  EXPECT_EQ(attempts.size(), 2u);
  EXPECT_EQ(sleeper.sleeps(), (std::vector<nanoseconds>{1s, 2s}));
  EXPECT_FALSE(sleeper.sleep_for(5s, &cancel)) << "already cancelled";
  EXPECT_EQ(sleeper.sleeps().size(), 2u);
}

TEST(RealTime, SleeperWakesWhenCancelled) {
  RealSleeper sleeper;
  EXPECT_TRUE(sleeper.sleep_for(1ms));
  CancelToken idle;
  EXPECT_TRUE(sleeper.sleep_for(1ms, &idle));

  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  EXPECT_FALSE(sleeper.sleep_for(60s, &cancel));  // a broken wake-up would hang here
  canceller.join();
  EXPECT_FALSE(real_sleeper().sleep_for(60s, &cancel));
}

TEST(RealTime, CancelCallbacksRunOnceAndCanBeRemoved) {
  CancelToken token;
  int fired = 0, removed_fired = 0;
  token.on_cancel([&] { ++fired; });
  int id = token.on_cancel([&] { ++removed_fired; });
  token.remove_callback(id);
  {
    // The guard removes its callback at the end of the block, before the cancel below.
    CancelCallback scoped(&token, [&] { ++removed_fired; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed_fired, 0);
  int late = 0;
  token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registered after the cancel: runs at once";
  EXPECT_TRUE(token.cancelled());
  // True at once, since the token is already cancelled; the hour is not waited out.
  EXPECT_TRUE(token.wait_for(1h));
}

// The cheap reading is the same wall clock, a few milliseconds coarse at most; a fake clock's
// is its own time.
TEST(RealTime, CoarseReadingIsTheSameWallClock) {
  const SystemTime before = real_clock().now();
  // Taken between two precise readings, the coarse one may lag the first by up to 50 ms but must
  // not run ahead of the second.
  const SystemTime coarse = real_clock().now_coarse();
  const SystemTime after = real_clock().now();
  EXPECT_LE(coarse, after);
  EXPECT_GE(coarse, before - std::chrono::milliseconds(50));
  FakeClock fake;
  fake.advance(std::chrono::hours(5));
  EXPECT_EQ(fake.now_coarse(), fake.now());
}

}  // namespace
}  // namespace calderix
