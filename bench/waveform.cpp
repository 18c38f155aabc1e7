// Waveform peaks of a 10-minute 44.1 kHz stereo MP3 beside ffmpeg decoding the same file to
// nothing (`ffmpeg -i same -f null -`) in the same run: the peak pass (downmix, resample to
// 4 kHz, pipe, peaks) should cost little on top of the decode itself. Prints both times
// and their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <vector>

#include "core/media/waveform.h"
#include "core/util/process.h"
#include "fakes/test_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path& media() {
  static calderix::testing::TempDir dir;
  static const fs::path file = [] {
    const fs::path p = dir / "ten_minutes.mp3";
    const auto r = calderix::process::run(
        "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=600", "-f",
                   "lavfi", "-i", "anoisesrc=color=pink:sample_rate=44100:duration=600:amplitude=0.2", "-filter_complex",
                   "[0:a][1:a]amerge=inputs=2[a]", "-map", "[a]", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k",
                   p.string()});
    if (!r.ok()) std::cerr << "cannot make the input: " << r.err << "\n";
    return p;
  }();
  return file;
}

using Clock = std::chrono::steady_clock;

double ms_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Both passes take turns within each iteration, so a machine that speeds up or slows down
// during the run (other work, frequency changes) shifts both alike; the medians of the
// pairs' ratios then compare like with like.
void PeaksAgainstBareDecode(benchmark::State& state) {
  std::vector<double> peaks, decode, ratio;
  for (auto _ : state) {
    const double p = ms_of([] {
      auto levels = calderix::media::generate_waveform_data(media(), 300);
      benchmark::DoNotOptimize(levels);
    });
    const double d = ms_of([] {
      auto r = calderix::process::run("ffmpeg", {"-v", "error", "-i", media().string(), "-f", "null", "-"});
      benchmark::DoNotOptimize(r.exit_code);
    });
    state.SetIterationTime(p / 1000.0);
    peaks.push_back(p);
    decode.push_back(d);
    ratio.push_back(d > 0 ? p / d : 0);
  }
  state.counters["peaks_ms"] = median(peaks);
  state.counters["decode_ms"] = median(decode);
  state.counters["ratio"] = median(ratio);
  std::cout << fmt::format("waveform: 600 s 44.1 kHz stereo: peaks {:.0f} ms, bare decode {:.0f} ms, ratio {:.2f}"
                           " (medians of {} paired runs)\n",
                           median(peaks), median(decode), median(ratio), ratio.size());
}

BENCHMARK(PeaksAgainstBareDecode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  media();  // made outside the timed runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
