// Voicing throughput of the run: 400 segments through the real run code and the real
// Gemini engine against a fake speech server that answers each request after 50 ms, with
// 1, 2, 4 and 8 keys. The pause after a success is set to zero here, so the ideal is
// keys x 20 segments per second; printed is the rate reached and its share of the ideal.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <iostream>
#include <map>

#include "core/tts/tts_run.h"
#include "core/util/codec.h"
#include "fakes/fake_server.h"

namespace {

using namespace calderix;
using namespace calderix::tts;
using calderix::testing::Answer;
using calderix::testing::FakeServer;
using json = nlohmann::ordered_json;

constexpr int kSegments = 400;
constexpr auto kDelay = std::chrono::milliseconds(50);
constexpr const char* kPath = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";

std::map<int, double>& rates() {
  static std::map<int, double> r;
  return r;
}

FakeServer& server() {
  static FakeServer* s = [] {
    auto* srv = new FakeServer();
    json answer = {{"candidates",
                    json::array({{{"content",
                                   {{"parts", json::array({{{"inlineData",
                                                             {{"mimeType", "audio/L16;codec=pcm;rate=24000"},
                                                              {"data", base64_encode(std::string(4800, 'x'))}}}}})}}}}})}};
    srv->on("POST", kPath, Answer::json(answer).after(kDelay));
    return srv;
  }();
  return *s;
}

void TtsRunKeys(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  GeminiTTSEngine engine(server().base_url());
  GeminiSpeechEngine speech(engine);
  KeyErrorTracker tracker;  // in memory
  TtsRunOptions options;
  options.success_pause = std::chrono::milliseconds(0);
  std::vector<std::string> key_list;
  for (int k = 0; k < keys; ++k) key_list.push_back(fmt::format("AIzaBenchKey-{:012d}", k));
  double total_seconds = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Subtitle> segs(kSegments);
    for (int i = 0; i < kSegments; ++i) {
      segs[i].id = i + 1;
      segs[i].text = fmt::format("segment {}", i + 1);
    }
    TtsRun run(speech, tracker, real_clock(), real_sleeper(), options);
    run.set_segments(std::move(segs));
    run.set_keys(key_list);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto report = run.run();
    total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    if (!report || report->done != kSegments) state.SkipWithError("not every segment was voiced");
  }
  double rate = kSegments * runs / total_seconds;
  rates()[keys] = rate;
  state.counters["segments_per_s"] = rate;
  state.counters["share_of_ideal"] = rate / (keys * 20.0);
}

BENCHMARK(TtsRunKeys)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The block list's check a run makes for each key at every segment, with three keys blocked:
// /0 by the key (hashed at each check, as before), /1 by the digest its ApiKeyStatus made once.
void KeyBlockCheck(benchmark::State& state) {
  KeyErrorTracker tracker;  // in memory
  for (int k = 0; k < 3; ++k) tracker.add_error(fmt::format("AIzaBlockedKey-{:012d}", k), "QUOTA", "Daily quota exceeded");
  const ApiKeyStatus key("AIzaSyD-a-typical-39-character-key-00001");
  const bool by_digest = state.range(0) == 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(by_digest ? tracker.is_blocked_digest(key.digest) : tracker.is_blocked(key.value));
}
BENCHMARK(KeyBlockCheck)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [keys, rate] : rates()) {
    std::cout << fmt::format("{} key(s): {:.1f} segments/s, {:.2f} of ideal ({} /s)\n", keys, rate,
                             rate / (keys * 20.0), keys * 20);
  }
  return 0;
}
