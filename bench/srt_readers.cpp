// Memory of the two SRT readers on a 50 MB file of 679,230 cues (a feature film's worth of
// word-level cues, as subtitle tools export them): each reader runs in a fresh process of its
// own, and its peak resident memory is set against the file's size (goal: at most 4x). Then
// the time each takes for a 50 MB file of one cue whose text is one line (a file whose line
// ends were lost): reading it may not cost more than reading as many bytes in short lines.
// Last, a JSON caption file of 100,000 word cues in milliseconds, as transcription services
// write them: read whole, its time unit decided from the whole file (goal: within 0.5 s).
// Each row also states its ratio to a bare reference of the same run, each in a fresh
// process of its own: a byte scan of the same file (read in 1 MiB blocks, line ends counted)
// for the SRT rows, Python's json.loads of it for the JSON row; so a loaded machine still
// shows whether a reader keeps its pace.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "core/media/subtitle_timing.h"
#include "core/tts/segments.h"
#include "core/util/srt_time.h"
#include "goal_report.h"

namespace fs = std::filesystem;

namespace {

constexpr long long kCues = 679'230;

// VmHWM of this process in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void write_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  static const char* words[] = {"the",   "quick", "brown", "fox",   "jumps", "over", "a",    "lazy",
                                "dog's", "back",  "while", "Tom",   "&amp;", "Jerry", "run", "<i>away</i>"};
  std::string text;
  for (long long i = 0; i < kCues; ++i) {
    const long long start = i * 1'600;
    text.clear();
    for (long long w = 0; text.size() < 32; ++w) text += std::string(words[(i * 7 + w * 3) % 16]) + " ";
    text.pop_back();
    out << (i + 1) << '\n'
        << calderix::format_srt_time(start) << " --> " << calderix::format_srt_time(start + 1'400) << '\n'
        << text << "\n\n";
  }
}

// One cue of about 50 MB of text in a single line.
void write_one_line_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "1\n00:00:01,000 --> 00:00:05,000\n";
  const std::string words = "the quick brown fox jumps over a lazy dog's back while Tom &amp; Jerry run <i>away</i> ";
  for (std::size_t written = 0; written < 50'000'000; written += words.size()) out << words;
  out << "\n";
}

constexpr long long kJsonCues = 100'000;

// Word cues of 120-450 ms in whole milliseconds, one object a line.
void write_json_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  static const char* words[] = {"so", "today", "we", "are", "going", "to", "look", "at", "the", "light", "and", "how",
                                "a", "camera", "sees", "it"};
  out << "[\n";
  long long t = 320;
  for (long long i = 0; i < kJsonCues; ++i) {
    const long long length = 120 + i * 37 % 330;
    out << fmt::format("  {{\"text\": \"{}\", \"start\": {}, \"end\": {}}}{}\n", words[i % 16], t, t + length,
                       i + 1 < kJsonCues ? "," : "");
    t += length + (i % 4 == 0 ? 90 : 0);
  }
  out << "]\n";
}

// The bare reference of an SRT reader: the file's bytes read and its line ends counted.
std::size_t scan_lines(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::string block(1 << 20, '\0');
  std::size_t lines = 0;
  for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), f)) > 0;)
    lines += static_cast<std::size_t>(std::count(block.data(), block.data() + n, '\n'));
  std::fclose(f);
  return lines;
}

// Runs one reader in this process and prints "<peak KiB> <cues> <seconds>".
int read_with(const std::string& reader, const fs::path& path) {
  std::size_t cues = 0;
  const auto t0 = std::chrono::steady_clock::now();
  if (reader == "speech") cues = calderix::tts::parse_subtitle_file(path).size();
  else if (reader == "scan") cues = scan_lines(path);
  else cues = calderix::media::read_srt_file(path).size();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << peak_kib() << " " << cues << " " << seconds << std::endl;
  return 0;
}

struct Measure {
  bool ran = false;  // the reader's process ended well and gave its three figures
  long peak_kib = -1;
  long cues = 0;
  double seconds = 0;
};

// What a program (argument list, no shell) writes to its standard output, and whether it
// ended well.
bool run_child(const std::vector<const char*>& argv, std::string& out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peak of one reader in a fresh process (KiB), the cues it read and its time.
Measure measure(const std::string& self, const std::string& reader, const fs::path& path) {
  std::string out;
  const bool ok = run_child({self.c_str(), "--read", reader.c_str(), path.c_str()}, out);
  Measure m;
  m.ran = ok && std::sscanf(out.c_str(), "%ld %ld %lf", &m.peak_kib, &m.cues, &m.seconds) == 3;
  return m;
}

// Python's json.loads of the file (read included, as the reader's time includes it), in
// seconds; negative when Python cannot be run.
double python_json_loads(const fs::path& path) {
  const char* code =
      "import json, sys, time\n"
      "t = time.perf_counter()\n"
      "with open(sys.argv[1], 'rb') as f: json.loads(f.read())\n"
      "print(time.perf_counter() - t)\n";
  std::string out;
  double seconds = -1;
  if (!run_child({"/usr/bin/python3", "-c", code, path.c_str()}, out) || std::sscanf(out.c_str(), "%lf", &seconds) != 1)
    return -1;
  return seconds;
}

// "= 12.3x a byte scan (0.041 s)".
std::string ratio_note(double seconds, double reference, const char* what) {
  if (!(reference > 0)) return fmt::format("no {} ran", what);
  return fmt::format("= {:.1f}x {} ({:.3f} s)", seconds / reference, what, reference);
}

// A figure of a reader's run, absent when that run gave none.
calderix::bench::Figure of(const Measure& m, double value) { return m.ran ? calderix::bench::Figure(value) : calderix::bench::Figure();
}

}  // namespace

// The program measures outside Google Benchmark, as one row of that name: a listing prints
// the name and measures nothing, and so does a --benchmark_filter that leaves the row out
// (a regex searched in the name; a leading '-' leaves out what it matches), as in the other
// bench programs, whose goals then say "not measured".
constexpr const char* kRowName = "BM_SrtReaders";
bool selected(int argc, char** argv) {
  bool chosen = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--benchmark_list_tests" || arg == "--benchmark_list_tests=true" || arg == "--benchmark_list_tests=1") {
      std::cout << kRowName << "\n";
      return false;
    }
    if (arg.rfind("--benchmark_filter=", 0) == 0) {
      const std::string value = arg.substr(std::strlen("--benchmark_filter="));
      const bool negative = !value.empty() && value[0] == '-';
      const std::string filter = value.substr(negative ? 1 : 0);
      const bool all = filter.empty() || filter == "all";
      chosen = (all || std::regex_search(kRowName, std::regex(filter, std::regex::extended))) != negative;
    }
  }
  return chosen;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--read") return read_with(argv[2], argv[3]);
  const bool run = selected(argc, argv);
  const fs::path folder = fs::temp_directory_path() / fmt::format("calderix-bench-srt-{}", ::getpid());
  fs::create_directories(folder);
  const fs::path file = folder / "film.srt";
  if (run) write_file(file);
  const double file_mb = run ? static_cast<double>(fs::file_size(file)) / 1e6 : 0;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto measured = [&](const std::string& reader, const fs::path& path) {
    return run ? measure(self, reader, path) : Measure{};
  };
  const auto scan = measured("scan", file);
  const auto speech = measured("speech", file);
  const auto studio = measured("studio", file);
  const fs::path one_line = folder / "one_line.srt";
  if (run) write_one_line_file(one_line);
  const double one_line_mb = run ? static_cast<double>(fs::file_size(one_line)) / 1e6 : 0;
  const auto scan_line = measured("scan", one_line);
  const auto speech_line = measured("speech", one_line);
  const auto studio_line = measured("studio", one_line);
  const fs::path json_file = folder / "words.json";
  if (run) write_json_file(json_file);
  const double json_mb = run ? static_cast<double>(fs::file_size(json_file)) / 1e6 : 0;
  const double loads = run ? python_json_loads(json_file) : 0;
  const auto json = measured("speech", json_file);
  fs::remove_all(folder);
  if (run)
    std::cout << fmt::format("SRT of {:.1f} MB, {} cues; SRT of {:.1f} MB, one cue of one line; JSON of {:.1f} MB, {} cues\n",
                             file_mb, kCues, one_line_mb, json_mb, kJsonCues);
  const double speech_mb = static_cast<double>(speech.peak_kib) * 1024 / 1e6;
  const double studio_mb = static_cast<double>(studio.peak_kib) * 1024 / 1e6;
  const double scan_mb = static_cast<double>(scan.peak_kib) * 1024 / 1e6;
  calderix::bench::goal("speech reader: peak memory / file size", of(speech, speech_mb / file_mb), 4, "x",
                        fmt::format("{:.0f} MB, {} cues, {:.2f} s {}; studio reader {:.0f} MB; the scan {:.0f} MB",
                                    speech_mb, speech.cues, speech.seconds,
                                    ratio_note(speech.seconds, scan.seconds, "a byte scan"), studio_mb, scan_mb));
  calderix::bench::goal("studio reader: peak memory / file size", of(studio, studio_mb / file_mb), 4, "x",
                        fmt::format("{:.0f} MB, {} cues, {:.2f} s {}; speech reader {:.0f} MB", studio_mb, studio.cues,
                                    studio.seconds, ratio_note(studio.seconds, scan.seconds, "a byte scan"), speech_mb));
  // A line of 50 MB reads in no more time than the film's 50 MB of short lines, and within 1.5 s.
  calderix::bench::goal("speech reader: one 50 MB cue line", of(speech_line, speech_line.seconds), 1.5, "s",
                        fmt::format("{} cue(s) {}; the film's lines {:.2f} s", speech_line.cues,
                                    ratio_note(speech_line.seconds, scan_line.seconds, "a byte scan"), speech.seconds));
  calderix::bench::goal("studio reader: one 50 MB cue line", of(studio_line, studio_line.seconds), 1.5, "s",
                        fmt::format("{} cue(s) {}; the film's lines {:.2f} s", studio_line.cues,
                                    ratio_note(studio_line.seconds, scan_line.seconds, "a byte scan"), studio.seconds));
  const double json_peak_mb = static_cast<double>(json.peak_kib) * 1024 / 1e6;
  calderix::bench::goal("speech reader: JSON of 100,000 word cues", of(json, json.seconds), 0.5, "s",
                        fmt::format("{} cues {}, peak {:.0f} MB ({:.1f}x the file)", json.cues,
                                    ratio_note(json.seconds, loads, "Python's json.loads"), json_peak_mb,
                                    json_peak_mb / json_mb));
  if (!run) return 0;
  return speech.cues == kCues && studio.cues == kCues && speech_line.cues == 1 && studio_line.cues == 1 &&
                 json.cues == kJsonCues
             ? 0
             : 1;
}
