// The goal lines of the bench programs: a figure that was not measured, or one made of a
// division by a figure of zero, says "not measured", never "goal met" or "GOAL MISSED".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "../../bench/goal_report.h"

namespace calderix::bench {
namespace {

std::string goal_line(Figure value, Figure limit) {
  std::ostringstream captured;
  auto* old = std::cout.rdbuf(captured.rdbuf());
  goal("a row", value, limit, "x");
  std::cout.rdbuf(old);
  return captured.str();
}

struct Case {
  const char* name;
  std::map<std::string, double> stored;
  const char* numerator;
  const char* denominator;  // nullptr: the numerator alone is the figure
  double limit;
  const char* want;  // "not measured", "goal met" or "GOAL MISSED"
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GoalReportTest : public ::testing::TestWithParam<Case> {};

TEST_P(GoalReportTest, SaysWhatWasMeasured) {
  const Case& c = GetParam();
  const Figures f(c.stored);
  const Figure value = c.denominator ? f[c.numerator] / f[c.denominator] : f[c.numerator];
  const std::string line = goal_line(value, c.limit);
  EXPECT_NE(line.find(c.want), std::string::npos) << line;
  for (const char* other : {"not measured", "goal met", "GOAL MISSED"}) {
    if (std::string(other) != c.want) {
      EXPECT_EQ(line.find(other), std::string::npos) << line;
    }
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Figures, GoalReportTest,
    ::testing::Values(Case{"measured_met", {{"a", 1}}, "a", nullptr, 2, "goal met"},
                      Case{"measured_missed", {{"a", 3}}, "a", nullptr, 2, "GOAL MISSED"},
                      Case{"absent", {}, "a", nullptr, 2, "not measured"},
                      Case{"ratio_absent_denominator", {{"a", 1}}, "a", "b", 2, "not measured"},
                      Case{"ratio_absent_numerator", {{"b", 1}}, "a", "b", 2, "not measured"},
                      Case{"ratio_met", {{"a", 1}, {"b", 2}}, "a", "b", 1, "goal met"},
                      Case{"ratio_zero_denominator", {{"a", 1}, {"b", 0}}, "a", "b", 2, "not measured"},
                      Case{"ratio_zero_over_zero", {{"a", 0}, {"b", 0}}, "a", "b", 2, "not measured"},
                      Case{"ratio_zero_numerator", {{"a", 0}, {"b", 5}}, "a", "b", 2, "goal met"},
                      Case{"stored_infinite", {{"a", kInf}}, "a", nullptr, 2, "not measured"},
                      Case{"stored_nan", {{"a", kNaN}}, "a", nullptr, 2, "not measured"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calderix::bench
