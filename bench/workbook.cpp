// Local workbook cost: read a 10,000-row x 10-column workbook (stored results, every cell as
// text) and write one cell into it in place, against python3-openpyxl doing the same on the
// same file in the same run (load_workbook(data_only=True) + iter_rows; load_workbook +
// one cell + save). Prints ms per operation and the ratio openpyxl / ours.
// Goal: >= 5x faster than openpyxl for both.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/sheets/xlsx.h"
#include "core/util/process.h"
#include "fakes/test_support.h"

namespace {

namespace fs = std::filesystem;
using calderix::sheets::xlsx::read_active_sheet;
using calderix::sheets::xlsx::write_cell;

constexpr int ROWS = 10'000;
constexpr int COLUMNS = 10;

fs::path g_file;

// The workbook is written by openpyxl, as a user's tool would: header row, then texts,
// whole numbers, fractions and a date per row.
bool make_workbook(const fs::path& path) {
  const char* script = R"PY(
import datetime, sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append([f"col{c}" for c in range(int(sys.argv[3]))])
for r in range(int(sys.argv[2])):
    row = []
    for c in range(int(sys.argv[3])):
        k = c % 4
        row.append(f"text {r}-{c}" if k == 0 else r * c if k == 1 else r / 7 + c if k == 2
                   else datetime.datetime(2024, 1, 1) + datetime.timedelta(hours=r))
    ws.append(row)
wb.save(sys.argv[1])
)PY";
  auto r = calderix::process::run("/usr/bin/python3",
                                  {"-c", script, path.string(), std::to_string(ROWS), std::to_string(COLUMNS)});
  if (!r.ok()) fmt::print(stderr, "openpyxl could not write the workbook: {}\n", r.err);
  return r.ok();
}

void ReadWorkbook(benchmark::State& state) {
  for (auto _ : state) {
    auto table = read_active_sheet(g_file);
    benchmark::DoNotOptimize(table.rows.data());
  }
}
BENCHMARK(ReadWorkbook)->Unit(benchmark::kMillisecond);

void WriteOneCell(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    write_cell(g_file, 5000, [](const std::vector<std::string>&) { return 3u; }, fmt::format("v{}", ++n));
  }
}
BENCHMARK(WriteOneCell)->Unit(benchmark::kMillisecond);

template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// openpyxl's median ms for both operations, timed inside one Python process.
bool openpyxl_ms(const fs::path& path, int runs, double& read_ms, double& write_ms) {
  const char* script = R"PY(
import statistics, sys, time, warnings, openpyxl
warnings.simplefilter("ignore")
path, runs = sys.argv[1], int(sys.argv[2])
def read():
    wb = openpyxl.load_workbook(path, data_only=True)
    for row in wb.active.iter_rows(values_only=True):
        [str(v) for v in row]
def write(i):
    wb = openpyxl.load_workbook(path)
    wb.active.cell(row=5000, column=4).value = f"p{i}"
    wb.save(path)
r, w = [], []
for i in range(runs):
    t = time.perf_counter(); read(); r.append((time.perf_counter() - t) * 1000)
    t = time.perf_counter(); write(i); w.append((time.perf_counter() - t) * 1000)
print(statistics.median(r), statistics.median(w))
)PY";
  auto r = calderix::process::run("/usr/bin/python3", {"-c", script, path.string(), std::to_string(runs)});
  if (!r.ok() || std::sscanf(r.out.c_str(), "%lf %lf", &read_ms, &write_ms) != 2) {
    fmt::print(stderr, "openpyxl run failed: {}\n", r.err);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  calderix::testing::TempDir dir;
  g_file = dir / "bench.xlsx";
  if (!make_workbook(g_file)) return 1;
  fmt::print("workbook: {} rows x {} columns, {} bytes\n", ROWS, COLUMNS, fs::file_size(g_file));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const int runs = 5;
  double ours_read = median_ms(runs * 2, [] { benchmark::DoNotOptimize(read_active_sheet(g_file).rows.size()); });
  int n = 0;
  double ours_write = median_ms(runs * 2, [&] {
    write_cell(g_file, 5000, [](const std::vector<std::string>&) { return 3u; }, fmt::format("c{}", ++n));
  });
  double py_read = 0, py_write = 0;
  if (!openpyxl_ms(g_file, runs, py_read, py_write)) return 1;
  fmt::print("\n{:<16}{:>12}{:>12}{:>10}\n", "median ms", "ours", "openpyxl", "ratio");
  fmt::print("{:<16}{:>12.1f}{:>12.1f}{:>9.1f}x\n", "read", ours_read, py_read, py_read / ours_read);
  fmt::print("{:<16}{:>12.1f}{:>12.1f}{:>9.1f}x\n", "write one cell", ours_write, py_write, py_write / ours_write);
  fmt::print("goal: ratio >= 5x for both\n");
  return 0;
}
