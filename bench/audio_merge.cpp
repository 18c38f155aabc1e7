// Joining a long voice-over: 300 speech segments of 4 s (24 kHz mono 16-bit, as the speech
// engine returns them) merged into one WAV file, beside writing the same bytes out plainly
// and flushing them to the disk (what `cat` of the parts and `dd conv=fsync` would do: the
// physical limit of the disk, since the merge flushes its file too).
// Its goal line is the merger's throughput as a share of that limit, measured in pairs taken in
// turns; a note line gives its time as a share of ffmpeg's concat of the same parts (the
// program a user would reach for otherwise).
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

#include "core/tts/audio_merger.h"
#include "core/util/process.h"
#include "fakes/test_support.h"
#include "goal_report.h"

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
  segments();  // made outside the timed runs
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
  segments();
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
  double merge_s = 0;  // the median merge's time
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
  std::vector<double> ratios, merges;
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
    merges.push_back(merge_s);
  }
  PairedRatio r;
  if (ratios.empty()) return r;
  std::sort(ratios.begin(), ratios.end());
  std::sort(merges.begin(), merges.end());
  r.merge_s = merges[merges.size() / 2];
  r.pairs = static_cast<int>(ratios.size());
  r.median = ratios[ratios.size() / 2];
  r.min = ratios.front();
  r.max = ratios.back();
  return r;
}

// The 1-minute load average, for the figures' context.
double machine_load() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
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
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto t0 = calderix::bench::Clock::now();
    auto r = calderix::process::run("ffmpeg", {"-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                                               (dir / "list.txt").string(), "-c", "copy", (dir / "out.wav").string()});
    seconds.push_back(calderix::bench::ms_since(t0) / 1000);
    if (!r.ok()) {
      state.SkipWithError(r.err.c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * input_bytes());
  std::sort(seconds.begin(), seconds.end());
  if (!seconds.empty()) calderix::bench::figures()["ffmpeg_s"] = seconds[seconds.size() / 2];
}

// The ratio the goal is about: pairs of a merge and a plain copy in turns (see paired_ratio),
// with the load of the machine before and after them.
void MergeOverCatInPairs(benchmark::State& state) {
  segments();
  auto& f = calderix::bench::figures();
  f["load_before"] = machine_load();
  PairedRatio r;
  for (auto _ : state) r = paired_ratio(static_cast<int>(state.range(0)));
  f["load_after"] = machine_load();
  if (r.pairs == 0) {
    state.SkipWithError("no pair was measured");
    return;
  }
  f["paired_median"] = r.median;
  f["paired_min"] = r.min;
  f["paired_max"] = r.max;
  f["paired_merge_s"] = r.merge_s;
  f["pairs"] = r.pairs;
}

BENCHMARK(AudioMergeWav)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(CatSameBytesThenFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(FfmpegConcatSameParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(MergeOverCatInPairs)->Arg(21)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_goals(const calderix::bench::Figures& f) {
  const calderix::bench::Figure cpus = static_cast<double>(std::thread::hardware_concurrency());
  calderix::bench::goal_at_least(
      fmt::format("audio merge, {} x {} s at {} Hz: merge / cat then fsync, median of pairs", kSegments, kSeconds, kRate),
      f["paired_median"], 0.9, "x",
      fmt::format("{:.0f} pairs from {:.2f} to {:.2f}; load {:.1f} before, {:.1f} after, {} processors", f["pairs"],
                  f["paired_min"], f["paired_max"], f["load_before"], f["load_after"], cpus));
  const calderix::bench::Figure vs_ffmpeg = f["paired_merge_s"] / f["ffmpeg_s"];
  if (vs_ffmpeg.measured())
    fmt::print("audio merge: merge time {:.2f}x ffmpeg's concat of the same parts\n", vs_ffmpeg.value());
}

}  // namespace

int main(int argc, char** argv) { return calderix::bench::run_and_report(argc, argv, print_goals); }


