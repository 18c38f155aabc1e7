#pragma once
// The screen benchmarks' common frame: each benchmark stores its figures by name, main runs
// them all, then prints one line per goal with the figure, the goal, a note (the peer figure of
// the same run) and whether the goal was met. A goal whose benchmark did not run (filtered out,
// listed only, failed) says "not measured": a figure that is absent is never read as 0.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>

namespace calderix::bench {

using Clock = std::chrono::steady_clock;
inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// What the benchmarks store: name -> figure.
inline std::map<std::string, double>& figures() {
  static std::map<std::string, double> f;
  return f;
}

// A figure, or none when what measures it did not run; what is computed from an absent
// figure is absent too, and so is a ratio over a figure of zero and any figure that is not a
// finite number (what a division by zero left behind).
class Figure {
 public:
  Figure() = default;
  Figure(double value) {  // NOLINT: a measured figure
    if (std::isfinite(value)) value_ = value;
  }
  bool measured() const { return value_.has_value(); }
  double value() const { return *value_; }

  friend Figure operator/(Figure a, Figure b) {
    return both(a, b) && b.value() != 0 ? Figure(a.value() / b.value()) : Figure();
  }
  friend Figure operator*(Figure a, Figure b) { return both(a, b) ? Figure(a.value() * b.value()) : Figure(); }
  friend Figure max(Figure a, Figure b) { return both(a, b) ? Figure(std::max(a.value(), b.value())) : Figure(); }

 private:
  static bool both(const Figure& a, const Figure& b) { return a.measured() && b.measured(); }
  std::optional<double> value_;
};

// The figures as print_goals reads them: a name no benchmark stored gives an absent figure.
class Figures {
 public:
  explicit Figures(const std::map<std::string, double>& stored) : stored_(stored) {}
  Figure operator[](const std::string& name) const {
    const auto it = stored_.find(name);
    return it == stored_.end() ? Figure() : Figure(it->second);
  }
  // The worst (highest) figure of the names that begin with `prefix`, absent when none ran.
  Figure highest(const std::string& prefix) const {
    Figure worst;
    for (auto it = stored_.lower_bound(prefix); it != stored_.end() && it->first.rfind(prefix, 0) == 0; ++it)
      worst = worst.measured() ? max(worst, Figure(it->second)) : Figure(it->second);
    return worst;
  }

 private:
  const std::map<std::string, double>& stored_;
};

inline constexpr const char* kNotMeasured = "not measured";

// "<what>  <value> <unit> (goal <= <limit> <unit>)  <note>  goal met|GOAL MISSED", or
// "<what>  - <unit> (goal <= <limit> <unit>)  not measured" when the figure (or a figure the
// limit is made of) is absent. `at_least` turns the goal into ">=".
inline void goal(const std::string& what, Figure value, Figure limit, const std::string& unit,
                 const std::string& note = {}, bool at_least = false) {
  const std::string limit_text = limit.measured() ? fmt::format("{}", limit.value()) : std::string("-");
  const char* sign = at_least ? ">=" : "<=";
  if (!value.measured() || !limit.measured()) {
    std::cout << fmt::format("{:<64} {:>9} {:<3} (goal {} {} {})  {}\n", what, "-", unit, sign, limit_text, unit,
                             kNotMeasured);
    return;
  }
  const bool met = at_least ? value.value() >= limit.value() : value.value() <= limit.value();
  std::cout << fmt::format("{:<64} {:>9.2f} {:<3} (goal {} {} {}){}  {}\n", what, value.value(), unit, sign, limit_text,
                           unit, note.empty() ? "" : "  " + note, met ? "goal met" : "GOAL MISSED");
}
inline void goal_at_least(const std::string& what, Figure value, Figure limit, const std::string& unit,
                          const std::string& note = {}) {
  goal(what, value, limit, unit, note, true);
}

// Runs the benchmarks the command line selects, then `print_goals` over their figures.
inline int run_and_report(int argc, char** argv, const std::function<void(const Figures&)>& print_goals) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout << "\n";
  print_goals(Figures(figures()));
  // Out now: when stdout is a file or a pipe the lines would wait in the buffer for the exit.
  std::cout << std::flush;
  return 0;
}

}  // namespace calderix::bench

// A figure in a note: as a double with the same format, "not measured" when absent.
template <>
struct fmt::formatter<calderix::bench::Figure> : fmt::formatter<double> {
  template <typename Context>
  auto format(const calderix::bench::Figure& f, Context& ctx) const {
    if (!f.measured()) return fmt::format_to(ctx.out(), "{}", calderix::bench::kNotMeasured);
    return fmt::formatter<double>::format(f.value(), ctx);
  }
};
