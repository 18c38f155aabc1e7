// What a settings save and a credential-store call cost the screens now: the TTS settings file
// is read, merged and written on each change (a slider drag saves at each step), keeping an
// old key list it may hold, where it was written whole before; every call of an account's
// key store waits its turn in the one lane of the keyring.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/settings/ai_apis.h"
#include "core/tts/tts_generator_settings.h"
#include "core/util/file_stamp.h"
#include "core/util/json_store.h"
#include "core/util/secrets.h"
#include "fakes/test_support.h"
#include "goal_report.h"

namespace {

using calderix::bench::Clock;
using calderix::bench::figures;
using calderix::bench::ms_since;
namespace settings = calderix::settings;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// arg 0: the file holds no old key list; 1: it holds one of three keys.
void TtsSettingsSave(benchmark::State& state) {
  calderix::testing::TempDir dir;
  const auto path = dir / "tts_generator_settings.json";
  if (state.range(0))
    calderix::testing::write_file(path, R"({"api_keys": ["AIzaOld-01", "AIzaOld-02", "AIzaOld-03"]})");
  settings::TtsGeneratorSettings s;
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    // What the screen's save does: the one member changed since its last save goes over the
    // file as it holds it now.
    const settings::TtsGeneratorSettings read = s;
    s.merge_config.max_text_length = 100 + (++n % 50);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(settings::save_tts_generator(path, s, read));
    ms.push_back(ms_since(t0));
  }
  figures()[state.range(0) ? "save_legacy_ms" : "save_ms"] = median(ms);
}
BENCHMARK(TtsSettingsSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same object written whole over the file, as each save did before.
void TtsSettingsWholeWrite(benchmark::State& state) {
  calderix::testing::TempDir dir;
  const auto path = dir / "tts_generator_settings.json";
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    calderix::json_store::json j = {{"merge_strategy", "smart"},
                                    {"merge_config",
                                     {{"min_text_length", 20},
                                      {"max_text_length", 100 + (++n % 50)},
                                      {"max_gap_seconds", 1.5},
                                      {"respect_gender", true}}},
                                    {"default_male_voice", "Charon"},
                                    {"default_female_voice", "Kore"}};
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(calderix::json_store::write(path, j));
    ms.push_back(ms_since(t0));
  }
  figures()["whole_write_ms"] = median(ms);
}
BENCHMARK(TtsSettingsWholeWrite)->Unit(benchmark::kMicrosecond);

// The settings dialog's Save of its custom API list (arg: entries in it) with one endpoint
// changed: the list put over the file entry by entry under its lock...
std::vector<settings::CustomAiApiEntry> custom_list(int n) {
  std::vector<settings::CustomAiApiEntry> list;
  for (int i = 0; i < n; ++i)
    list.push_back({"API " + std::to_string(i), "id-" + std::to_string(i), "https://api" + std::to_string(i) + ".example/v1", "", ""});
  return list;
}

void CustomApiListSave(benchmark::State& state) {
  calderix::testing::TempDir dir;
  const auto path = dir / "custom_ai_apis.json";
  auto read = custom_list(static_cast<int>(state.range(0)));
  settings::write_custom_ai_apis(path, read);
  int n = 0;
  for (auto _ : state) {
    auto shown = read;
    shown.front().endpoint = "https://changed" + std::to_string(++n) + ".example/v1";
    benchmark::DoNotOptimize(settings::save_custom_ai_apis(path, shown, read));
    read = std::move(shown);
  }
}
BENCHMARK(CustomApiListSave)->Arg(5)->Arg(100)->Unit(benchmark::kMicrosecond);

// ...and the whole list written over the file, as each Save did before.
void CustomApiListWholeWrite(benchmark::State& state) {
  calderix::testing::TempDir dir;
  const auto path = dir / "custom_ai_apis.json";
  auto list = custom_list(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    list.front().endpoint = "https://changed" + std::to_string(++n) + ".example/v1";
    benchmark::DoNotOptimize(settings::write_custom_ai_apis(path, list));
  }
}
BENCHMARK(CustomApiListWholeWrite)->Arg(5)->Arg(100)->Unit(benchmark::kMicrosecond);

// What a screen's look at its settings file costs each time it is shown: the file's stamp.
void SettingsStampCheck(benchmark::State& state) {
  calderix::testing::TempDir dir;
  const auto path = dir / "tts_generator_settings.json";
  calderix::testing::write_file(path, R"({"merge_strategy": "smart"})");
  // A stamp of a file changed just now is not kept (a look would read it again at once): the
  // file is let age past the time step first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto seen = calderix::file_stamp(path);
  if (!seen) state.SkipWithError("no stamp of a file changed 0.2 s ago");
  for (auto _ : state) benchmark::DoNotOptimize(calderix::changed_since(seen, path));
}
BENCHMARK(SettingsStampCheck);

// One read of an account's key over an in-memory store: the lane's turn plus the lookups.
void AccountKeyRead(benchmark::State& state) {
  auto base = std::make_shared<calderix::MemorySecretStore>();
  (void)base->set(calderix::AccountSecretStore::filed_name("ana", "tts_generator_api_keys"), "AIzaKey-01");
  calderix::AccountSecretStore store(base, "ana", false);
  for (auto _ : state) benchmark::DoNotOptimize(store.read("tts_generator_api_keys"));
}
BENCHMARK(AccountKeyRead);

void SecretTurnAlone(benchmark::State& state) {
  for (auto _ : state) {
    calderix::SecretTurn turn;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(SecretTurnAlone);

}  // namespace

int main(int argc, char** argv) {
  return calderix::bench::run_and_report(argc, argv, [](const calderix::bench::Figures& f) {
    using calderix::bench::goal;
    goal("TTS settings save, read-merge-write keeping an old key list (median)", f["save_ms"], 2, "ms",
         fmt::format("whole write as before {:.3f} ms; with an old list {:.3f} ms", f["whole_write_ms"], f["save_legacy_ms"]));
  });
}
