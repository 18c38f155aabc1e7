// What the bot store's read-merge-write costs per save (My Bots' edit, a run's start, the
// scheduler's claim of a due time), what a scheduler cycle costs when nothing changed, and
// what a whole write costs in a folder full of files (write_text in a loop).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "core/util/secrets.h"
#include "core/util/whole_file.h"
#include "fakes/test_support.h"
#include "studio/bots/bot_manager.h"

namespace {
using calderix::bots::BotManager;
using calderix::bots::BotManagerOptions;
using calderix::bots::BotValues;
using calderix::bots::Json;

// Bots get the ids bot-0 to bot-(bots - 1) and share one eight-node document, so stores differ
// only in bot count. BotSave edits bot-0, so it needs at least one bot.
std::unique_ptr<BotManager> store_with(const std::filesystem::path& dir, int bots) {
  BotManagerOptions o;
  o.dir = dir;
  o.secrets = std::make_shared<calderix::MemorySecretStore>();
  o.secret_fields = [](std::string_view) { return std::vector<std::string>{}; };
  auto store = std::make_unique<BotManager>(o);
  Json nodes = Json::array();
  for (int n = 0; n < 8; ++n)
    nodes.push_back({{"id", fmt::format("node_{:08x}", n)}, {"type", "text_input"}, {"config", {{"text", "a line of text"}}}});
  const Json doc = {{"nodes", nodes}, {"connections", Json::array()}};
  for (int i = 0; i < bots; ++i) {
    // Only the id is filled in; SchedulerCycleNothingDue builds on these bots having no schedule
    // set here.
    BotValues v;
    v.id = fmt::format("bot-{}", i);
    store->create_bot(fmt::format("Bot {}", i), doc, v);
  }
  return store;
}

void BotSave(benchmark::State& state) {
  // Declared before the store, so the store is destroyed first and its folder outlives it.
  calderix::testing::TempDir dir;
  auto store = store_with(dir.path(), static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    BotValues v;
    // The counter gives each save a new description, so no update repeats the stored text.
    v.description = fmt::format("edit {}", ++n);
    benchmark::DoNotOptimize(store->update_bot("bot-0", v));
  }
}
BENCHMARK(BotSave)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void SchedulerCycleNothingDue(benchmark::State& state) {
  calderix::testing::TempDir dir;
  auto store = store_with(dir.path(), static_cast<int>(state.range(0)));
  // Read once, so the clock call stays out of the timing and each cycle sees the same instant.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(store->run_scheduler_cycle(now));
}
BENCHMARK(SchedulerCycleNothingDue)->Arg(100)->Unit(benchmark::kMicrosecond);

void WholeWriteInAFullFolder(benchmark::State& state) {
  calderix::testing::TempDir dir;
  // Filled before timing starts; with Arg(0) the folder starts empty, the baseline for 5000.
  for (int i = 0; i < state.range(0); ++i) calderix::testing::write_file(dir / fmt::format("file_{}.txt", i), "x");
  const std::string text(4096, 't');
  int n = 0;
  // Names cycle through 16 files: n = 1 writes out_1, n = 16 out_0, n = 17 out_1 again, so the
  // folder's size stays near its argument however many iterations run.
  for (auto _ : state) benchmark::DoNotOptimize(calderix::whole_file::write(dir / fmt::format("out_{}.txt", ++n % 16), text));
}
BENCHMARK(WholeWriteInAFullFolder)->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
