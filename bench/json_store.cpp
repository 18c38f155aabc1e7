// Read-merge-write cost of the JSON store: a 1 MB document and a settings.json-sized one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/settings_json.h"
#include "core/util/json_store.h"
#include "fakes/test_support.h"

namespace {
using calderix::json_store::json;

json make_document(size_t target_bytes) {
  json doc = json::object();
  json items = json::array();
  size_t size = 0;
  for (int i = 0; size < target_bytes; ++i) {
    json item = {{"id", fmt::format("bot_{}", i)},
                 {"name", fmt::format("Kênh số {} — video ngắn", i)},
                 {"enabled", i % 2 == 0},
                 {"runs", i * 3}};
    size += item.dump().size() + 4;
    items.push_back(std::move(item));
  }
  doc["items"] = std::move(items);
  return doc;
}

void ReadMergeWrite(benchmark::State& state) {
  calderix::testing::TempDir dir;
  auto path = dir / "store.json";
  calderix::json_store::write(path, make_document(static_cast<size_t>(state.range(0))));
  int n = 0;
  for (auto _ : state) {
    bool ok = calderix::json_store::update_object(path, [&](json& o) {
      o["language"] = (++n % 2) ? "vi" : "en";
      return true;
    });
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(ReadMergeWrite)->Arg(2 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

// A settings save (a language pick, a script option): the whole settings.json path,
// including its check that the file parses before it is written.
void SettingsSet(benchmark::State& state) {
  calderix::testing::TempDir dir;
  auto path = dir / "settings.json";
  calderix::json_store::write(path, make_document(static_cast<size_t>(state.range(0))));
  int n = 0;
  for (auto _ : state) {
    bool ok = calderix::settings::set("language", (++n % 2) ? "vi" : "en", nullptr, path);
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(SettingsSet)->Arg(2 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
