// Joining a long voice-over: 300 speech segments of 4 s (24 kHz mono 16-bit, as the speech
// engine returns them) merged into one WAV file, beside writing the same bytes out plainly
// and flushing them to the disk (what `cat` of the parts and `dd conv=fsync` would do: the
// physical limit of the disk, since the merge flushes its file too).
// Prints the merger's throughput as a share of that limit, and its time as a share of
// ffmpeg's concat of the same parts (the program a user would reach for otherwise).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <iostream>
#include <map>

#include "core/tts/audio_merger.h"
#include "core/util/process.h"
#include "fakes/test_support.h"

namespace {

using calderix::tts::AudioMerger;
using calderix::tts::SegmentStatus;
using calderix::tts::Subtitle;

constexpr int kSegments = 300;
constexpr int kRate = 24000;
constexpr int kSeconds = 4;

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 44-byte PCM header and a quiet saw tone, so the bytes are not all alike.
std::string make_wav(int frames, int seed) {
  std::string data;
  data.reserve(static_cast<std::size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) put_le(data, static_cast<std::uint16_t>((i * 7 + seed) % 4000 - 2000), 2);
  std::string wav = "RIFF";
  put_le(wav, static_cast<std::uint32_t>(36 + data.size()), 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);
  put_le(wav, 1, 2);
  put_le(wav, kRate, 4);
  put_le(wav, kRate * 2, 4);
  put_le(wav, 2, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, static_cast<std::uint32_t>(data.size()), 4);
  return wav + data;
}

const std::vector<Subtitle>& segments() {
  static const std::vector<Subtitle> segs = [] {
    std::vector<Subtitle> out;
    for (int i = 0; i < kSegments; ++i) {
      Subtitle s;
      s.id = i + 1;
      s.status = SegmentStatus::Done;
      s.audio_bytes = make_wav(kRate * kSeconds, i);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return segs;
}

int64_t input_bytes() {
  int64_t n = 0;
  for (const auto& s : segments()) n += static_cast<int64_t>(s.audio_bytes.size());
  return n;
}

void AudioMergeWav(benchmark::State& state) {
  calderix::testing::TempDir dir;
  const auto out = dir / "voice.wav";
  AudioMerger merger(100);
  for (auto _ : state) {
    auto result = merger.merge_from_subtitles(segments(), out);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * input_bytes());
  state.counters["audio_s"] = AudioMerger::get_audio_duration(out);
}

// The same bytes written plainly and then flushed to the disk, as `cat parts > out` followed
// by `dd conv=fsync` (or `sync -f out`) leaves them: the merge flushes its file before it
// renames it, so a plain write that stops at the page cache is no fair limit.
bool cat_then_fsync(const std::filesystem::path& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = fd >= 0;
  for (const auto& s : segments()) {
    for (std::size_t done = 0; ok && done < s.audio_bytes.size();) {
      const ssize_t n = ::write(fd, s.audio_bytes.data() + done, s.audio_bytes.size() - done);
      ok = n > 0;
      done += ok ? static_cast<std::size_t>(n) : 0;
    }
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  return ok;
}

void CatSameBytesThenFsync(benchmark::State& state) {
  calderix::testing::TempDir dir;
  const auto out = dir / "cat.bin";
  for (auto _ : state) {
    const bool ok = cat_then_fsync(out);
    if (!ok) state.SkipWithError("cannot write the plain copy");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * input_bytes());
}

// The merge and the plain copy in turns, the order swapped every pair, each pair's ratio
// taken on its own: on a shared machine the load drifts within seconds, and runs of one
// kind after the other's measure the drift as much as the writers.
struct PairedRatio {
  double median = 0, min = 0, max = 0;
  int pairs = 0;
};

PairedRatio paired_ratio(int pairs) {
  calderix::testing::TempDir dir;
  AudioMerger merger(100);
  using Clock = std::chrono::steady_clock;
  auto seconds_of = [](auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    double merge_s = 0, cat_s = 0;
    auto merge = [&] { merge_s = seconds_of([&] { merger.merge_from_subtitles(segments(), dir / "voice.wav"); }); };
    auto cat = [&] { cat_s = seconds_of([&] { cat_then_fsync(dir / "cat.bin"); }); };
    if (i % 2 == 0) {
      merge();
      cat();
    } else {
      cat();
      merge();
    }
    if (merge_s > 0) ratios.push_back(cat_s / merge_s);  // merge throughput / cat throughput
  }
  PairedRatio r;
  if (ratios.empty()) return r;
  std::sort(ratios.begin(), ratios.end());
  r.pairs = static_cast<int>(ratios.size());
  r.median = ratios[ratios.size() / 2];
  r.min = ratios.front();
  r.max = ratios.back();
  return r;
}

// The 1-minute load average and the processors, for the figures' context.
std::string machine_load() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return fmt::format("load average {:.1f} on {} processors", one, std::thread::hardware_concurrency());
}

// ffmpeg's concat demuxer over the same parts as files, copying the samples (no gaps: the
// cheapest join ffmpeg offers).
void FfmpegConcatSameParts(benchmark::State& state) {
  calderix::testing::TempDir dir;
  std::string list;
  for (const auto& s : segments()) {
    const auto part = dir / fmt::format("part_{}.wav", s.id);
    std::ofstream(part, std::ios::binary).write(s.audio_bytes.data(), static_cast<std::streamsize>(s.audio_bytes.size()));
    list += "file '" + part.string() + "'\n";
  }
  std::ofstream(dir / "list.txt", std::ios::binary) << list;
  if (!calderix::process::find_program("ffmpeg")) {
    state.SkipWithError("ffmpeg not installed");
    return;
  }
  for (auto _ : state) {
    auto r = calderix::process::run("ffmpeg", {"-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                                               (dir / "list.txt").string(), "-c", "copy", (dir / "out.wav").string()});
    if (!r.ok()) state.SkipWithError(r.err.c_str());
  }
  state.SetBytesProcessed(state.iterations() * input_bytes());
}

BENCHMARK(AudioMergeWav)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(CatSameBytesThenFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(FfmpegConcatSameParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

// Keeps each run's throughput so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // The median of the repetitions: the disk's flush times vary from run to run on a
      // shared machine, and one slow flush must not decide the ratio.
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        rates[r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  segments();  // build the input outside the timed runs
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto merge = reporter.rates.find("AudioMergeWav");
  const auto cat = reporter.rates.find("CatSameBytesThenFsync");
  if (merge != reporter.rates.end() && cat != reporter.rates.end() && cat->second > 0) {
    const double ratio = merge->second / cat->second;
    std::cout << fmt::format(
        "audio_merge: {} segments x {} s at {} Hz ({:.1f} MB): merge {:.1f} MB/s, cat then fsync {:.1f} MB/s, "
        "ratio {:.2f} (goal >= 0.9)  {}\n",
        kSegments, kSeconds, kRate, input_bytes() / 1e6, merge->second / 1e6, cat->second / 1e6, ratio,
        ratio >= 0.9 ? "goal met" : "GOAL MISSED");
  }
  const std::string load_before = machine_load();
  const PairedRatio paired = paired_ratio(11);
  std::cout << fmt::format(
      "audio_merge: paired in turns, merge / cat then fsync: median {:.2f} (min {:.2f}, max {:.2f}) over {} pairs "
      "(goal >= 0.9)  {}; {} before, {} after\n",
      paired.median, paired.min, paired.max, paired.pairs, paired.median >= 0.9 ? "goal met" : "GOAL MISSED",
      load_before, machine_load());
  const auto ffmpeg = reporter.rates.find("FfmpegConcatSameParts");
  if (merge != reporter.rates.end() && ffmpeg != reporter.rates.end() && merge->second > 0) {
    std::cout << fmt::format("audio_merge: merge time {:.2f}x ffmpeg's concat of the same parts ({:.1f} MB/s)\n",
                             ffmpeg->second / merge->second, ffmpeg->second / 1e6);
  }
  return 0;
}
