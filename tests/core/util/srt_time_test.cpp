/*
 * Checks the conversion between millisecond or second counts and SRT time text in both directions.
 * Formatting accepts every input and turns negative and non-finite ones into zero, while parsing
 * is strict and returns no value for text it does not accept. A last test joins the two and
 * expects the same milliseconds back.
 */
#include "core/util/srt_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace calderix {
namespace {

// 3723456 splits into 1 h (3600000), 2 min (120000), 3 s (3000) and 456 ms. Hours grow past two
// digits instead of wrapping, and a negative time becomes zero.
TEST(SrtTime, FormatsMilliseconds) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "00:00:00,000"},          {1, "00:00:00,001"},           {999, "00:00:00,999"},
      {59999, "00:00:59,999"},      {60000, "00:01:00,000"},       {3723456, "01:02:03,456"},
      {359999999, "99:59:59,999"},  {360000000, "100:00:00,000"},  {3600000000LL, "1000:00:00,000"},
      {-5, "00:00:00,000"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_srt_time(ms), text) << ms;
}

// 62.9996 s is 62999.6 ms: truncation gives 62999, while rounding gives 63000 and carries into the
// minute. Truncation must still allow for binary error, or 0.29 would come out as 289 ms.
TEST(SrtTime, FormatsSeconds) {
  struct Case {
    double seconds;
    SrtRounding rounding;
    std::string text;
  };
  const auto T = SrtRounding::Truncate, N = SrtRounding::Nearest;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {3725.5, T, "01:02:05,500"},
      {3661.5, T, "01:01:01,500"},
      {1.5, T, "00:00:01,500"},
      {3.75, T, "00:00:03,750"},
      {62.9996, T, "00:01:02,999"},  // the fraction of a millisecond is dropped
      {62.9996, N, "00:01:03,000"},
      {62.9994, N, "00:01:02,999"},
      {0.29, T, "00:00:00,290"},     // 0.29 * 1000 is 289.99999999999994 in binary
      {3661.29, T, "01:01:01,290"},
      {360000, T, "100:00:00,000"},
      {-2, T, "00:00:00,000"},
      {-0.0004, N, "00:00:00,000"},
      {nan, T, "00:00:00,000"},
      {inf, N, "00:00:00,000"},
      {-inf, T, "00:00:00,000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_srt_time_seconds(c.seconds, c.rounding), c.text)
        << c.seconds << (c.rounding == T ? " truncated" : " nearest");
}

// The fraction is read as decimal places, not as a count of milliseconds: ",5" is 500 and ",05" is
// 50. A dot works like a comma, and white space around the whole time is skipped.
TEST(SrtTime, ParsesValidTimes) {
  const std::vector<std::pair<std::string, long long>> cases = {
      {"00:00:01,500", 1500},
      {"00:00:01.500", 1500},
      {"00:00:01,5", 1500},
      {"00:00:01,05", 1050},
      {"00:00:00,000", 0},
      {"01:02:03,456", 3723456},
      {"00:59:59,999", 3599999},
      {"100:00:00,000", 360000000},
      {"1:2:3.4", 3723400},
      {"  00:00:01,000\r\n", 1000},
      {"\t00:00:02,250 ", 2250},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_srt_time(text), ms) << text;
}

// The fraction needs one to three digits, minutes and seconds at most two digits and a value below
// 60. Signs, inner spaces and trailing text are refused, and too many hours must be rejected
// rather than overflow.
TEST(SrtTime, RejectsGarbage) {
  const std::vector<std::string> cases = {
      "",
      "   ",
      "00:00:01",
      "00:00:01,",
      "00:00:01,1234",
      "00:60:00,000",
      "00:00:60,000",
      "00:000:01,000",
      "00:00:001,000",
      ":00:01,000",
      "00::01,000",
      "aa:bb:cc,ddd",
      "00:00:01,500 extra",
      "00:00:01,500-->00:00:02,000",
      "-00:00:01,000",
      "+0:00:01,000",
      "00:00:01;500",
      "00-00-01,500",
      "00:00:01,5x",
      "00:00:1 ,500",
      "00:00:01,-5",
      "\xef\xbc\x91:00:00,000",  // a full-width digit
      "9999999999999:00:00,000",  // more hours than fit
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_srt_time(text).has_value()) << '"' << text << '"';
}

TEST(SrtTime, FormatThenParseGivesTheSameMilliseconds) {
  for (long long ms : {0LL, 1LL, 999LL, 1000LL, 59999LL, 3599999LL, 3600000LL, 123456789LL, 360000000LL,
                       9999999999LL}) {
    auto back = parse_srt_time(format_srt_time(ms));
    // This has to stop the test, since reading an empty optional on the next line would be
    // undefined.
    ASSERT_TRUE(back.has_value()) << ms;
    EXPECT_EQ(*back, ms);
  }
}

}  // namespace
}  // namespace calderix
