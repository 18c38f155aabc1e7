// Local workbook cost against python3-openpyxl in the same run, on workbooks openpyxl
// writes (as a user's tool would):
//   - read a 100,000-row x 12-column sheet, and a 12.5 MB workbook, into memory (ours:
//     read_active_sheet; openpyxl: load_workbook(read_only=True, data_only=True), every row's
//     values kept): median ms and peak memory of a process doing only that;
//   - one cell write into the 12.5 MB workbook (openpyxl: load_workbook, one cell, save);
//   - append 1,000 rows to it (openpyxl: load_workbook, ws.append x 1000, save);
//   - read a small workbook whose sheet declares 1,048,576 styled empty rows;
//   - GET /api/v1/excel/{id} of the 100k x 12 and 12.5 MB workbooks, served by the studio's
//     API server in a fresh process that also asks (the body is counted, not kept): the
//     process's peak memory is the route's;
//   - wide sheets (1,000 columns x 2,000 rows and 300 x 10,000, written by openpyxl) through
//     the route and the excel_reader node, against openpyxl's read of the same file;
//   - sparse wide sheets (A1 and XFD1048576; 2,000 cells in column XFD) through the route
//     and the node.
// Goals: reads >= 5x with peak memory <= openpyxl's; one cell >= 10x; append >= 5x;
// the empty-rows workbook < 1 s and < 200 MB; the route's peak <= 2x openpyxl's; wide
// sheets >= 5x through the route and the node; sparse wide sheets < 1 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "core/api/api_server.h"
#include "core/config.h"
#include "core/sheets/excel_manager.h"
#include "core/sheets/xlsx.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "fakes/test_support.h"
#include "workflow/node_registry.h"

namespace {

namespace fs = std::filesystem;
namespace xlsx = calderix::sheets::xlsx;

constexpr int COLUMNS = 12;  // of the long sheets
constexpr int ROWS = 100'000;
constexpr int BIG_ROWS = 200'000;  // about 12.5 MB

fs::path g_file;

// Header row, then texts, whole numbers, fractions and a date per row, written in
// openpyxl's write-only mode.
bool make_workbook(const fs::path& path, int rows, int columns = COLUMNS) {
  const char* script = R"PY(
import datetime, sys, openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Data")
cols = int(sys.argv[3])
ws.append([f"col{c}" for c in range(cols)])
base = datetime.datetime(2024, 1, 1)
for r in range(int(sys.argv[2])):
    ws.append([f"text {r}-{c}" if c % 4 == 0 else r * c if c % 4 == 1 else r / 7 + c if c % 4 == 2
               else base + datetime.timedelta(hours=r) for c in range(cols)])
wb.save(sys.argv[1])
)PY";
  auto r = calderix::process::run("/usr/bin/python3",
                                  {"-c", script, path.string(), std::to_string(rows), std::to_string(columns)});
  if (!r.ok()) fmt::print(stderr, "openpyxl could not write the workbook: {}\n", r.err);
  return r.ok();
}

// A workbook of tests/fixtures/xlsx/large_sheets.py: "empty_rows" (one value, then
// 1,048,575 rows that carry a style and no cell, as some tools write them), "corners",
// "xfd".
bool make_large(const fs::path& path, const char* kind) {
  auto r = calderix::process::run(
      "/usr/bin/python3",
      {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(), kind, path.string()});
  if (!r.ok()) fmt::print(stderr, "could not write the {} workbook: {}\n", kind, r.err);
  return r.ok();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(ms_since(t0));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

struct Figure {
  double ms = 0;
  double mb = 0;  // peak resident memory of the process
};

// This process's peak resident memory since it started (getrusage would count the parent's
// too: the peak is kept across fork and exec).
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// GET /api/v1/excel/{id} of `file`, tracked in a registry of a temporary working folder and
// served by the studio's server in this process; gives the bytes of the answer, counted as
// they arrive and not kept. `t0` is set once the server is up.
std::size_t route_read(const fs::path& file, std::chrono::steady_clock::time_point& t0) {
  calderix::testing::TempDir work;
  calderix::config::set_work_dir_for_testing(work.path());
  auto record = calderix::sheets::ExcelManager().add_file(file.string());
  auto& server = calderix::api::api_server_manager();
  if (!record || !server.start("127.0.0.1", 0)) return 0;
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_read_timeout(600, 0);
  std::size_t bytes = 0;
  t0 = std::chrono::steady_clock::now();
  auto res = cli.Get("/api/v1/excel/" + record->id, [&](const char*, std::size_t n) {
    bytes += n;
    return true;
  });
  const bool ok = res && res->status == 200;
  server.shutdown();
  return ok ? bytes : 0;
}

// The excel_reader node's rows of `file`.
std::size_t node_read(const fs::path& file) {
  auto node = calderix::workflow::node_types()->create("excel_reader");
  node->config.set("file_path", file.string());
  calderix::workflow::NodeContext ctx;
  auto out = node->execute(calderix::workflow::Json::object(), ctx);
  return out.contains("error") ? 0 : out.at("data").size();
}

// `--measure read|cell|append|route|node FILE`: one operation in a fresh process, printing
// its time and this process's peak memory.
int measure(const std::string& what, const fs::path& file) {
  calderix::log::set_default_output(false);  // stdout carries the figures alone
  auto t0 = std::chrono::steady_clock::now();
  std::size_t n = 0;
  if (what == "route") {
    n = route_read(file, t0);
  } else if (what == "node") {
    n = node_read(file);
  } else if (what == "read") {
    n = xlsx::read_active_sheet(file).rows.size();
  } else if (what == "cell") {
    xlsx::write_cell(file, 5000, [](const std::vector<std::string>&) { return 3u; }, "changed");
  } else if (what == "append") {
    std::vector<std::vector<xlsx::CellValue>> rows(1000);
    for (int r = 0; r < 1000; ++r)
      for (int c = 0; c < COLUMNS; ++c)
        rows[r].push_back(c % 2 ? xlsx::CellValue(static_cast<long long>(r * c)) : xlsx::CellValue(fmt::format("new {}", r)));
    xlsx::write_sheet_rows(file, "Data", rows, false);
  }
  double ms = ms_since(t0);
  fmt::print("{} {} {}\n", ms, peak_kb(), n);
  return 0;
}

Figure ours(const std::string& what, const fs::path& file) {
  auto r = calderix::process::run(fs::read_symlink("/proc/self/exe").string(), {"--measure", what, file.string()});
  Figure f;
  long kb = 0;
  std::size_t n = 0;
  if (!r.ok() || std::sscanf(r.out.c_str(), "%lf %ld %zu", &f.ms, &kb, &n) != 3 || ((what == "route" || what == "node") && n == 0))
    fmt::print(stderr, "measure {} failed: {} {}\n", what, r.out, r.err);
  f.mb = kb / 1024.0;
  return f;
}

Figure openpyxl(const std::string& what, const fs::path& file) {
  const char* script = R"PY(
import sys, time, warnings, openpyxl
warnings.simplefilter("ignore")
what, path = sys.argv[1], sys.argv[2]
t = time.perf_counter()
if what == "read":
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    rows = [list(r) for r in wb.active.iter_rows(values_only=True)]
    wb.close()
elif what == "cell":
    wb = openpyxl.load_workbook(path)
    wb.active.cell(row=5000, column=4).value = "changed"
    wb.save(path)
elif what == "append":
    wb = openpyxl.load_workbook(path)
    ws = wb["Data"]
    for r in range(1000):
        ws.append([r * c if c % 2 else f"new {r}" for c in range(12)])
    wb.save(path)
ms = (time.perf_counter() - t) * 1000
print(ms, next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")))
)PY";
  auto r = calderix::process::run("/usr/bin/python3", {"-c", script, what, file.string()});
  Figure f;
  long kb = 0;
  if (!r.ok() || std::sscanf(r.out.c_str(), "%lf %ld", &f.ms, &kb) != 2) fmt::print(stderr, "openpyxl failed: {}\n", r.err);
  f.mb = kb / 1024.0;
  return f;
}

void ReadWorkbook(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(xlsx::read_active_sheet(g_file).rows.size());
}
BENCHMARK(ReadWorkbook)->Unit(benchmark::kMillisecond);

void WriteOneCell(benchmark::State& state) {
  int n = 0;
  for (auto _ : state)
    xlsx::write_cell(g_file, 5000, [](const std::vector<std::string>&) { return 3u; }, fmt::format("v{}", ++n));
}
BENCHMARK(WriteOneCell)->Unit(benchmark::kMillisecond);

// Time: the median of `runs` fresh processes; memory: their largest peak.
Figure median_of(int runs, Figure (*run)(const std::string&, const fs::path&), const std::string& what,
                 const fs::path& file) {
  std::vector<Figure> all;
  for (int i = 0; i < runs; ++i) all.push_back(run(what, file));
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  Figure f = all[all.size() / 2];
  for (auto& x : all) f.mb = std::max(f.mb, x.mb);
  return f;
}

void row(const char* name, const Figure& a, const Figure& b, const char* goal) {
  fmt::print("{:<30}{:>10.0f}{:>9.0f}{:>12.0f}{:>9.0f}{:>9.1f}x {:>6.2f}   {}\n", name, a.ms, a.mb, b.ms, b.mb, b.ms / a.ms,
             a.mb / b.mb, goal);
}
void alone(const char* name, const Figure& a, const char* goal) {
  fmt::print("{:<30}{:>10.0f}{:>9.0f}{:>47}\n", name, a.ms, a.mb, goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], argv[3]);
  calderix::testing::TempDir dir;
  g_file = dir / "rows100k.xlsx";
  const fs::path big = dir / "big.xlsx", empty_rows = dir / "empty_rows.xlsx";
  const fs::path wide = dir / "wide1000.xlsx", deep = dir / "wide300.xlsx";
  const fs::path corners = dir / "corners.xlsx", xfd = dir / "xfd.xlsx";
  if (!make_workbook(g_file, ROWS) || !make_workbook(big, BIG_ROWS) || !make_large(empty_rows, "empty_rows") ||
      !make_workbook(wide, 2'000, 1'000) || !make_workbook(deep, 10'000, 300) || !make_large(corners, "corners") ||
      !make_large(xfd, "xfd"))
    return 1;
  fmt::print("workbooks: {} rows x {} columns {} bytes; {} rows x {} columns {} bytes; empty rows {} bytes\n", ROWS,
             COLUMNS, fs::file_size(g_file), BIG_ROWS, COLUMNS, fs::file_size(big), fs::file_size(empty_rows));
  fmt::print("wide: 2,000 x 1,000 {} bytes; 10,000 x 300 {} bytes; A1 + XFD1048576 {} bytes; 2,000 in XFD {} bytes\n",
             fs::file_size(wide), fs::file_size(deep), fs::file_size(corners), fs::file_size(xfd));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Figure read_ours = median_of(5, ours, "read", g_file), read_py = median_of(3, openpyxl, "read", g_file);
  Figure big_ours = median_of(3, ours, "read", big), big_py = median_of(1, openpyxl, "read", big);
  // Writes change the file: each side gets its own copy.
  const fs::path mine = dir / "mine.xlsx", theirs = dir / "theirs.xlsx";
  fs::copy_file(big, mine);
  fs::copy_file(big, theirs);
  Figure cell_ours = median_of(3, ours, "cell", mine), cell_py = median_of(1, openpyxl, "cell", theirs);
  Figure append_ours = median_of(3, ours, "append", mine), append_py = median_of(1, openpyxl, "append", theirs);
  Figure empty_ours = median_of(3, ours, "read", empty_rows);
  Figure route_ours = median_of(3, ours, "route", g_file), route_big = median_of(3, ours, "route", big);
  Figure wide_py = median_of(1, openpyxl, "read", wide), deep_py = median_of(1, openpyxl, "read", deep);
  Figure wide_route = median_of(3, ours, "route", wide), wide_node = median_of(3, ours, "node", wide);
  Figure deep_route = median_of(3, ours, "route", deep), deep_node = median_of(3, ours, "node", deep);
  Figure corners_route = median_of(3, ours, "route", corners), corners_node = median_of(3, ours, "node", corners);
  Figure xfd_route = median_of(3, ours, "route", xfd), xfd_node = median_of(3, ours, "node", xfd);

  fmt::print("\n{:<30}{:>10}{:>9}{:>12}{:>9}{:>10}{:>7}\n", "", "ours ms", "MB", "openpyxl ms", "MB", "ratio", "MB/MB");
  row("read 100k x 12", read_ours, read_py, ">= 5x, MB <= openpyxl");
  row("read 12.5 MB", big_ours, big_py, ">= 5x, MB <= openpyxl");
  row("one cell, 12.5 MB", cell_ours, cell_py, ">= 10x");
  row("append 1,000 rows", append_ours, append_py, ">= 5x");
  alone("1,048,576 empty rows", empty_ours, "< 1000 ms, < 200 MB");
  row("route 100k x 12", route_ours, read_py, "MB <= 2x openpyxl");
  row("route 12.5 MB", route_big, big_py, "MB <= 2x openpyxl");
  row("route 1,000 cols x 2,000", wide_route, wide_py, ">= 5x");
  row("node 1,000 cols x 2,000", wide_node, wide_py, ">= 5x");
  row("route 300 cols x 10,000", deep_route, deep_py, ">= 5x");
  row("node 300 cols x 10,000", deep_node, deep_py, ">= 5x");
  alone("route A1 + XFD1048576", corners_route, "< 1000 ms");
  alone("node A1 + XFD1048576", corners_node, "< 1000 ms");
  alone("route 2,000 cells in XFD", xfd_route, "< 1000 ms");
  alone("node 2,000 cells in XFD", xfd_node, "< 1000 ms");
  return 0;
}
