// Waveform peaks of a 10-minute 44.1 kHz stereo MP3 beside ffmpeg decoding the same file to
// nothing (`ffmpeg -i same -f null -`) in the same run: the peak pass (downmix, resample to
// 4 kHz, pipe, peaks) should cost little on top of the decode itself. Prints both times
// and their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <iostream>
#include <map>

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

void WaveformPeaks(benchmark::State& state) {
  for (auto _ : state) {
    auto levels = calderix::media::generate_waveform_data(media(), 300);
    benchmark::DoNotOptimize(levels);
  }
}

void BareDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto r = calderix::process::run("ffmpeg", {"-v", "error", "-i", media().string(), "-f", "null", "-"});
    benchmark::DoNotOptimize(r.exit_code);
  }
}

BENCHMARK(WaveformPeaks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BareDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  media();  // made outside the timed runs
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto peaks = reporter.ms.find("WaveformPeaks");
  const auto decode = reporter.ms.find("BareDecode");
  if (peaks != reporter.ms.end() && decode != reporter.ms.end() && decode->second > 0)
    std::cout << fmt::format("waveform: 600 s 44.1 kHz stereo: peaks {:.0f} ms, bare decode {:.0f} ms, ratio {:.2f}\n",
                             peaks->second, decode->second, peaks->second / decode->second);
  return 0;
}
