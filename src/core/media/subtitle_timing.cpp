#include "core/media/subtitle_timing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/util/pyfmt.h"
#include "core/util/srt_time.h"
#include "core/util/text.h"
#include "core/util/text_file.h"

namespace calderix::media {
namespace {

double round3(double x) { return py::py_round(x, 3); }

double clamp_duration(double d, double lo, double hi) { return std::max(lo, std::min(hi, d)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of one or more ASCII digits at s[pos..] as a number (any length).
bool read_run(std::string_view s, std::size_t& pos, std::string_view& run) {
  const std::size_t begin = pos;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  if (pos == begin) return false;
  run = s.substr(begin, pos - begin);
  return true;
}

double run_value(std::string_view run) {
  double v = 0.0;
  for (char c : run) v = v * 10.0 + (c - '0');
  return v;
}

// "H:M:S.F" from the beginning of the side, each part a digit run of any length; the
// fraction is read as thousandths after right-filling to three digits. Anything else: 0.
double parse_side(std::string_view s) {
  std::size_t pos = 0;
  std::string_view h, m, sec, frac;
  if (!read_run(s, pos, h) || pos >= s.size() || s[pos++] != ':') return 0.0;
  if (!read_run(s, pos, m) || pos >= s.size() || s[pos++] != ':') return 0.0;
  if (!read_run(s, pos, sec) || pos >= s.size() || s[pos++] != '.') return 0.0;
  if (!read_run(s, pos, frac)) return 0.0;
  std::string filled(frac);
  while (filled.size() < 3) filled.push_back('0');
  return run_value(h) * 3600.0 + run_value(m) * 60.0 + run_value(sec) + run_value(filled) / 1000.0;
}

// Cuts at every line break followed, after white space (line breaks included), by another
// line break: the separator runs up to the last line break of that white space.
std::vector<std::string> split_blocks(std::string_view s) {
  const auto cps = text::to_code_points(s);
  std::vector<std::string> blocks;
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < cps.size()) {
    if (cps[i] == U'\n') {
      std::size_t j = i + 1;
      std::size_t last_break = 0;
      bool found = false;
      while (j < cps.size() && text::is_space(cps[j])) {
        if (cps[j] == U'\n') {
          last_break = j;
          found = true;
        }
        ++j;
      }
      if (found) {
        blocks.push_back(text::from_code_points(std::span(cps).subspan(begin, i - begin)));
        begin = last_break + 1;
        i = begin;
        continue;
      }
    }
    ++i;
  }
  blocks.push_back(text::from_code_points(std::span(cps).subspan(begin)));
  return blocks;
}

std::size_t count_arrows(std::string_view line) {
  std::size_t n = 0;
  for (std::size_t p = line.find("-->"); p != std::string_view::npos; p = line.find("-->", p + 3)) ++n;
  return n;
}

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
  std::vector<SubtitleEntry> out;
  // A byte-order mark would hide the first time of a file whose first cue has no number.
  if (srt_text.starts_with("\xEF\xBB\xBF")) srt_text.remove_prefix(3);
  for (const std::string& block : split_blocks(text::strip(srt_text))) {
    const auto lines = text::split(text::strip(block), "\n");
    if (lines.size() < 2) continue;
    std::size_t t = 0;
    while (t < lines.size() && lines[t].find("-->") == std::string::npos) ++t;
    if (t == lines.size() || count_arrows(lines[t]) != 1) continue;

    const std::size_t arrow = lines[t].find("-->");
    const std::string left = text::replace_all(text::strip(lines[t].substr(0, arrow)), ",", ".");
    const std::string right = text::replace_all(text::strip(lines[t].substr(arrow + 3)), ",", ".");

    SubtitleEntry e;
    e.start = parse_side(left);
    e.end = parse_side(right);
    std::vector<std::string> text_lines(lines.begin() + static_cast<std::ptrdiff_t>(t) + 1, lines.end());
    e.text = text::strip(text::join(text_lines, "\n"));
    out.push_back(std::move(e));
  }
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
    lengths.push_back(static_cast<double>(text::length(e.text)));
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
