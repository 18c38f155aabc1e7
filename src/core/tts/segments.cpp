#include "core/tts/segments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/json_store.h"
#include "core/util/srt_time.h"
#include "core/util/markup.h"
#include "core/util/text.h"
#include "core/util/text_file.h"

namespace calderix::tts {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view drop_bom(std::string_view s) {
  if (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  return s;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// A run of ASCII digits at cps[pos..], between min_n and max_n long (max_n 0: any length);
// advances pos. The value is a double, so hours of any length never overflow.
bool read_digits(const std::vector<char32_t>& cps, std::size_t& pos, std::size_t min_n, std::size_t max_n,
                 double& value, std::size_t* count = nullptr) {
  double v = 0;
  std::size_t k = 0;
  while ((max_n == 0 || k < max_n) && pos + k < cps.size() && is_digit(cps[pos + k])) {
    v = v * 10 + static_cast<double>(cps[pos + k] - U'0');
    ++k;
  }
  if (k < min_n) return false;
  value = v;
  pos += k;
  if (count) *count = k;
  return true;
}

// One "H:MM:SS,mmm" (comma or full stop) at cps[pos..]. Hours take any number of digits
// and the fraction one or more, right-filled to milliseconds ("03,5" is 3,500 ms): the
// studio's reader reads these too, and a file must not lose cues on one side only.
bool read_time(const std::vector<char32_t>& cps, std::size_t& pos, double& ms) {
  std::size_t p = pos;
  double h = 0, m = 0, s = 0, f = 0;
  std::size_t fraction_digits = 0;
  if (!read_digits(cps, p, 1, 0, h)) return false;
  if (p >= cps.size() || cps[p] != U':') return false;
  ++p;
  if (!read_digits(cps, p, 2, 2, m)) return false;
  if (p >= cps.size() || cps[p] != U':') return false;
  ++p;
  if (!read_digits(cps, p, 2, 2, s)) return false;
  if (p >= cps.size() || (cps[p] != U',' && cps[p] != U'.')) return false;
  ++p;
  if (!read_digits(cps, p, 1, 0, f, &fraction_digits)) return false;
  for (; fraction_digits < 3; ++fraction_digits) f *= 10;
  ms = h * 3'600'000 + m * 60'000 + s * 1'000 + f;
  pos = p;
  return true;
}

void skip_spaces(const std::vector<char32_t>& cps, std::size_t& pos) {
  while (pos < cps.size() && text::is_space(cps[pos])) ++pos;
}

// Searches the line for "time --> time" anywhere in it (white space optional around the
// arrow), as a cue's time line may carry position hints after the times.
bool find_time_pair(std::string_view line, double& start, double& end) {
  const auto cps = text::to_code_points(line);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // A time starts at the first digit of its hours.
    if (i > 0 && is_digit(cps[i - 1])) continue;
    std::size_t p = i;
    double a = 0, b = 0;
    if (!read_time(cps, p, a)) continue;
    skip_spaces(cps, p);
    if (p + 3 > cps.size() || cps[p] != U'-' || cps[p + 1] != U'-' || cps[p + 2] != U'>') continue;
    p += 3;
    skip_spaces(cps, p);
    if (!read_time(cps, p, b)) continue;
    start = a;
    end = b;
    return true;
  }
  return false;
}

// The words as they are spoken: formatting tags and ASS override blocks ({\an8}) out,
// then character references decoded, so "&lt;i&gt;" stays the text "<i>" and
// "5 < 6 and 7 > 3" is left whole.
std::string spoken_text(std::string_view s) { return markup::html_unescape(markup::strip_tags(s)); }

// Blocks separated by one or more lines that are empty or hold only white space (editors
// leave blanks or a tab there; joining the cues would speak the next number and time line).
std::vector<std::vector<std::string>> split_blocks(std::string_view s) {
  std::vector<std::vector<std::string>> blocks(1);
  for (std::string& line : text::split(s, "\n")) {
    if (text::strip(line).empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    blocks.back().push_back(std::move(line));
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

double number_member(const json& obj, const char* name, std::size_t index) {
  const json* v = jf::member(obj, name);
  if (!v) return 0.0;
  if (!v->is_number()) {
    throw SegmentFileError(
        fmt::format("Subtitle {}: \"{}\" must be a number, not {}", index + 1, name, v->type_name()));
  }
  return v->get<double>();
}

// The longest media a file's times can plausibly span, in seconds (the video site takes
// uploads of up to 12 hours). Times past it in a file of whole numbers are not seconds.
constexpr double kLongestMediaSeconds = 12 * 3600.0;
// No spoken cue lasts ten minutes: a file of whole numbers whose typical cue would, read as
// seconds, is in milliseconds however short the media.
constexpr double kLongestCueSeconds = 600;
// A typical cue of 100,000 or more is 0.1 s and more in microseconds but 100 s and more in
// milliseconds.
constexpr double kTypicalMicrosecondsCue = 100'000;

// The factor from a JSON file's time unit to milliseconds, decided once for the whole file:
// any time with a fraction means seconds (milli- and microseconds are written whole);
// whole numbers are seconds unless the times run past the longest plausible media or the
// typical cue would last longer than any spoken one. Those files are in milliseconds, or in
// microseconds when their typical cue (or their last time, in milliseconds) is as long
// as only microseconds make it. The typical cue is the median length, or without ends the
// median step between starts.
double json_time_scale(const std::vector<Subtitle>& segs, double largest, bool fractions) {
  if (fractions || segs.empty()) return 1000.0;
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>((v.size() - 1) / 2), v.end());
    return v[(v.size() - 1) / 2];
  };
  std::vector<double> spans;
  for (const Subtitle& s : segs)
    if (s.end_time > s.start_time && std::isfinite(s.end_time - s.start_time)) spans.push_back(s.end_time - s.start_time);
  if (spans.empty()) {
    std::vector<double> starts;
    for (const Subtitle& s : segs) starts.push_back(s.start_time);
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i)
      if (starts[i] > starts[i - 1] && std::isfinite(starts[i] - starts[i - 1])) spans.push_back(starts[i] - starts[i - 1]);
  }
  const double typical = spans.empty() ? 0.0 : median(spans);
  if (largest <= kLongestMediaSeconds && typical <= kLongestCueSeconds) return 1000.0;
  if (largest > kLongestMediaSeconds * 1000 || typical >= kTypicalMicrosecondsCue) return 0.001;
  return 1.0;
}

}  // namespace

std::string_view status_text(SegmentStatus status) {
  switch (status) {
    case SegmentStatus::Idle: return "idle";
    case SegmentStatus::Queued: return "queued";
    case SegmentStatus::Processing: return "processing";
    case SegmentStatus::Done: return "done";
    case SegmentStatus::Error: return "error";
  }
  return "idle";
}

long long parse_srt_time(std::string_view s) {
  const auto cps = text::to_code_points(s);
  std::size_t pos = 0;
  double ms = 0;
  if (!read_time(cps, pos, ms)) return 0;
  return ms >= 9.2e18 ? 9'200'000'000'000'000'000LL : static_cast<long long>(ms);
}

std::string format_time_srt(double ms) {
  // Fractions of a millisecond are cut off; negative, NaN or infinite counts as 0 (as the
  // seconds form does), and a value too large for a whole number is held at the largest.
  if (!(ms > 0) || std::isinf(ms)) return calderix::format_srt_time(0);
  if (ms >= 9.2e18) return calderix::format_srt_time(9'200'000'000'000'000'000LL);
  return calderix::format_srt_time(static_cast<long long>(ms));
}

std::vector<Subtitle> parse_srt(std::string_view content) {
  // CR LF and a lone CR (old Mac editors) both end a line.
  const std::string body = text::strip(text::unify_line_ends(drop_bom(content)));
  std::vector<Subtitle> out;
  const auto blocks = split_blocks(body);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& lines = blocks[i];
    double start = 0, end = 0;
    std::size_t first_text = 2;
    if (lines.size() >= 3 && find_time_pair(lines[1], start, end)) {
      // number line, time line, text
    } else if (lines.size() >= 2 && find_time_pair(lines[0], start, end)) {
      // A cue whose number line is missing: dropping it would lose spoken text.
      first_text = 1;
    } else {
      continue;
    }
    std::vector<std::string> text_lines(lines.begin() + static_cast<std::ptrdiff_t>(first_text), lines.end());
    Subtitle seg;
    seg.id = static_cast<int>(i) + 1;
    seg.start_time = start;
    seg.end_time = end;
    seg.text = spoken_text(text::strip(text::join(text_lines, " ")));
    out.push_back(std::move(seg));
  }
  return out;
}

std::vector<Subtitle> parse_json_subtitles(std::string_view content) {
  auto parsed = json_limits::parse(drop_bom(content));
  if (!parsed.value) throw SegmentFileError("Invalid JSON: " + parsed.message);
  const json doc = std::move(*parsed.value);
  if (!doc.is_array()) throw SegmentFileError("JSON must be an array of subtitle objects");

  std::vector<Subtitle> out;
  double largest = 0.0;
  bool fractions = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const json& item = doc[i];
    if (!item.is_object()) continue;
    std::string txt;
    if (const json* t = jf::member(item, "text")) {
      if (!t->is_string()) {
        throw SegmentFileError(
            fmt::format("Subtitle {}: \"text\" must be text, not {}", i + 1, t->type_name()));
      }
      txt = text::strip(t->get<std::string>());
    }
    if (txt.empty()) continue;

    const double start = number_member(item, "start", i);
    const double end = number_member(item, "end", i);
    largest = std::max({largest, start, end});
    fractions = fractions || std::floor(start) != start || std::floor(end) != end;
    Subtitle seg;
    seg.id = static_cast<int>(i) + 1;
    seg.text = std::move(txt);
    seg.start_time = start;  // in the file's unit until the unit is known
    seg.end_time = end;

    const json* g = jf::member(item, "genderVoice");
    if (!g) g = jf::member(item, "gender");
    if (!g) {
      seg.gender = "male";
    } else if (g->is_string()) {
      seg.gender = text::lower(g->get<std::string>());
    } else {
      seg.gender.reset();
    }

    const json* st = jf::member(item, "styleVoice");
    if (!st) st = jf::member(item, "style");
    seg.style = (st && st->is_string()) ? st->get<std::string>() : std::string();

    out.push_back(std::move(seg));
  }

  const double to_ms = json_time_scale(out, largest, fractions);
  for (Subtitle& seg : out) {
    seg.start_time *= to_ms;
    seg.end_time *= to_ms;
  }
  return out;
}

std::vector<Subtitle> parse_subtitle_file(const std::filesystem::path& path) {
  const std::string content = text::read_text_file(path);
  const std::string name = text::ascii_lower(path.filename().string());
  if (name.ends_with(".srt")) return parse_srt(content);
  if (name.ends_with(".json")) return parse_json_subtitles(content);
  try {
    return parse_srt(content);
  } catch (const std::exception&) {
    return parse_json_subtitles(content);
  }
}

std::string format_srt(const std::vector<Subtitle>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Subtitle& s = segments[i];
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, format_time_srt(s.start_time),
                       format_time_srt(s.end_time), s.text);
  }
  return out;
}

void export_srt(const std::vector<Subtitle>& segments, const std::filesystem::path& path) {
  std::string content = format_srt(segments);
#ifdef _WIN32
  content = text::replace_all(content, "\n", "\r\n");
#endif
  std::string error;
  if (!json_store::write_text(path, content, &error)) {
    throw Error::internal("Cannot write " + path.string() + ": " + error);
  }
}

}  // namespace calderix::tts
