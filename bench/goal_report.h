#pragma once
// The screen benchmarks' common frame: each benchmark stores its figures by name, main runs
// them all, then prints one line per goal with the figure, the goal, a note (the peer figure of
// the same run) and whether the goal was met.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace calderix::bench {

using Clock = std::chrono::steady_clock;
inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline std::map<std::string, double>& figures() {
  static std::map<std::string, double> f;
  return f;
}

// "<what>  <value> <unit> (goal <= <limit> <unit>)  <note>  goal met|GOAL MISSED"
inline void goal(const std::string& what, double value, double limit, const std::string& unit,
                 const std::string& note = {}) {
  std::cout << fmt::format("{:<64} {:>9.2f} {:<3} (goal <= {} {}){}  {}\n", what, value, unit, limit, unit,
                           note.empty() ? "" : "  " + note, value <= limit ? "goal met" : "GOAL MISSED");
}

// Runs the benchmarks the command line selects, then `print_goals` over their figures.
inline int run_and_report(int argc, char** argv, const std::function<void(std::map<std::string, double>&)>& print_goals) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout << "\n";
  print_goals(figures());
  return 0;
}

}  // namespace calderix::bench
