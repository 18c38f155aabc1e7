#include "core/tts/segments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/json_store.h"
#include "core/util/srt_cues.h"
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

// The words as they are spoken: formatting tags and ASS override blocks ({\an8}) out,
// then character references decoded, so "&lt;i&gt;" stays the text "<i>" and
// "5 < 6 and 7 > 3" is left whole.
std::string spoken_text(std::string_view s) { return markup::html_unescape(markup::strip_tags(s)); }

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
// uploads of up to 12 hours).
constexpr double kLongestMediaSeconds = 12 * 3600.0;
// How long a spoken cue plausibly lasts, in seconds: a word of 0.1 s up to a line of 10 s.
constexpr double kShortestCueSeconds = 0.1;
constexpr double kLongestCueSeconds = 10;

// How far a typical cue of `seconds` lies outside the plausible lengths, as a ratio on a
// log scale (0 inside them).
double implausibility(double seconds) {
  if (seconds < kShortestCueSeconds) return std::log10(kShortestCueSeconds / seconds);
  if (seconds > kLongestCueSeconds) return std::log10(seconds / kLongestCueSeconds);
  return 0.0;
}

// The factor from a JSON file's time unit to milliseconds, decided once for the whole file:
// any time with a fraction means seconds (milli- and microseconds are written whole). For
// whole numbers the unit is the one in which the typical cue lasts most plausibly long
// (seconds first when two are equally so): 300 is a 0.3 s word in milliseconds, not a
// five-minute one in seconds; 3 is a 3 s line in seconds. The typical cue is the median
// length, or without ends the median step between starts. A unit in which the times would
// run past the longest media gives way to the next smaller one; a file without lengths is
// judged by its largest time alone.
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
  constexpr double kScales[] = {1000.0, 1.0, 0.001};  // seconds, milliseconds, microseconds
  std::size_t unit = 0;
  if (!spans.empty()) {
    const double typical = median(spans);
    double best = implausibility(typical);
    for (std::size_t u = 1; u < std::size(kScales); ++u) {
      const double score = implausibility(typical * kScales[u] / 1000.0);
      if (score < best) {
        best = score;
        unit = u;
      }
    }
  }
  while (unit + 1 < std::size(kScales) && largest * kScales[unit] / 1000.0 > kLongestMediaSeconds) ++unit;
  return kScales[unit];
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
  double ms = 0;
  if (!srt::read_time(s, ms)) return 0;
  return ms >= 9.2e18 ? 9'200'000'000'000'000'000LL : static_cast<long long>(ms);
}

std::string format_time_srt(double ms) {
  // Fractions of a millisecond are cut off; negative, NaN or infinite counts as 0 (as the
  // seconds form does), and a value too large for a whole number is held at the largest.
  if (!(ms > 0) || std::isinf(ms)) return calderix::format_srt_time(0);
  if (ms >= 9.2e18) return calderix::format_srt_time(9'200'000'000'000'000'000LL);
  return calderix::format_srt_time(static_cast<long long>(ms));
}

namespace {

// Segments from the cues that `read` hands to its sink, read twice: counted first, so the
// list is made once at its size (a film's worth of word cues is hundreds of thousands of
// records, and growing the list would hold two copies at once).
std::vector<Subtitle> segments_of(const std::function<void(const srt::CueReader::Sink&, bool keep_text)>& read) {
  std::size_t voiced = 0;
  read([&](const srt::Cue&) { ++voiced; }, false);
  std::vector<Subtitle> out;
  out.reserve(voiced);
  const srt::CueReader::Sink add = [&](const srt::Cue& cue) {
    Subtitle seg;
    seg.id = static_cast<int>(cue.position) + 1;
    seg.start_time = cue.start_ms;
    seg.end_time = cue.end_ms;
    seg.text = spoken_text(text::strip(text::join(cue.lines, " ")));
    out.push_back(std::move(seg));
  };
  read(add, true);
  return out;
}

// An SRT file read line by line, never held whole.
std::vector<Subtitle> read_srt_file(const std::filesystem::path& path) {
  return segments_of([&](const srt::CueReader::Sink& sink, bool keep_text) {
    srt::CueReader reader(sink, keep_text);
    text::for_each_line(path, [&](std::string_view line) { reader.line(line); });
    reader.finish();
  });
}

}  // namespace

std::vector<Subtitle> parse_srt(std::string_view content) {
  return segments_of(
      [&](const srt::CueReader::Sink& sink, bool keep_text) { srt::for_each_cue(content, sink, keep_text); });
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
  const std::string name = text::ascii_lower(path.filename().string());
  if (name.ends_with(".srt")) return read_srt_file(path);
  const std::string content = text::read_text_file(path);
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
