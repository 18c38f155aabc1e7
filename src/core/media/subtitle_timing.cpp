#include "core/media/subtitle_timing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/media/burn_in.h"
#include "core/util/pyfmt.h"
#include "core/util/srt_cues.h"
#include "core/util/srt_time.h"
#include "core/util/text.h"
#include "core/util/text_file.h"

namespace calderix::media {
namespace {

double round3(double x) { return py::py_round(x, 3); }

double clamp_duration(double d, double lo, double hi) { return std::max(lo, std::min(hi, d)); }

SubtitleEntry retimed(const SubtitleEntry& e, double start, double end) {
  SubtitleEntry out = e;
  out.start = start;
  out.end = end;
  return out;
}

}  // namespace

std::string format_srt_time(double seconds) {
  return calderix::format_srt_time_seconds(seconds, SrtRounding::Truncate);
}

std::vector<SubtitleEntry> parse_srt(std::string_view srt_text) {
  // Counted first, so the list is made once at its size (see the speech reader).
  std::size_t count = 0;
  srt::for_each_cue(srt_text, [&](const srt::Cue&) { ++count; }, false);
  std::vector<SubtitleEntry> out;
  out.reserve(count);
  srt::for_each_cue(srt_text, [&](const srt::Cue& cue) {
    SubtitleEntry e;
    e.start = srt::ms_to_seconds(cue.start_ms);
    e.end = srt::ms_to_seconds(cue.end_ms);
    // The lines as written, markup and character references included (drawing them is
    // burn-in's and the preview's to do), so Save SRT writes back what was read.
    e.text = text::join(cue.lines, "\n");
    out.push_back(std::move(e));
  });
  return out;
}

std::vector<SubtitleEntry> read_srt_file(const std::filesystem::path& path) {
  return parse_srt(text::read_text_file(path));
}

std::string generate_srt(const std::vector<SubtitleEntry>& subtitles) {
  std::string out;
  for (std::size_t i = 0; i < subtitles.size(); ++i) {
    if (i > 0) out += '\n';
    const auto& e = subtitles[i];
    out += fmt::format("{}\n{} --> {}\n{}\n", i + 1, format_srt_time(e.start), format_srt_time(e.end), e.text);
  }
  return out;
}

std::vector<SubtitleEntry> redistribute_timestamps(const std::vector<SubtitleEntry>& subtitles,
                                                   double total_duration, double gap,
                                                   double min_duration, double max_duration) {
  if (subtitles.empty() || !(total_duration > 0)) return subtitles;
  std::vector<double> lengths;
  lengths.reserve(subtitles.size());
  double total_chars = 0.0;
  for (const auto& e : subtitles) {
    // The characters the cue shows: its text keeps its markup as imported.
    lengths.push_back(static_cast<double>(text::length(shown_text(e.text))));
    total_chars += lengths.back();
  }
  if (total_chars == 0) return subtitles;

  const std::size_t n = subtitles.size();
  const double gaps = gap * static_cast<double>(n - 1);
  const double available = total_duration - gaps;
  std::vector<double> durations;
  durations.reserve(n);
  double sum = 0.0;
  for (double len : lengths) {
    durations.push_back(clamp_duration(available * len / total_chars, min_duration, max_duration));
    sum += durations.back();
  }

  // Where the last entry would start at or past the end, walking on would leave entries
  // out. Every entry is kept instead: lengths and gaps shrink by one factor so that the
  // list ends exactly at total_duration.
  double step_gap = gap;
  const double last_start = sum - durations.back() + gaps;
  const double needed = sum + gaps;
  if (n > 1 && last_start >= total_duration && needed > 0) {
    const double factor = total_duration / needed;
    for (double& d : durations) d *= factor;
    step_gap *= factor;
  }

  std::vector<SubtitleEntry> out;
  out.reserve(n);
  double running = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double start = running;
    const double end = std::min(start + durations[i], total_duration);
    out.push_back(retimed(subtitles[i], round3(start), round3(end)));
    running = end + step_gap;
  }
  return out;
}

double estimate_subtitle_duration(std::string_view text, double words_per_minute) {
  const auto words = text::split(text).size();
  if (words == 0) return 1.5;
  return clamp_duration(static_cast<double>(words) / words_per_minute * 60.0, 1.5, 7.0);
}

std::vector<SubtitleEntry> auto_time_subtitles(const std::vector<SubtitleEntry>& subtitles,
                                               double start_time, double gap) {
  std::vector<SubtitleEntry> out;
  out.reserve(subtitles.size());
  double running = start_time;
  for (const auto& e : subtitles) {
    const double d = estimate_subtitle_duration(e.text);
    out.push_back(retimed(e, round3(running), round3(running + d)));
    running += d + gap;
  }
  return out;
}

}  // namespace calderix::media
