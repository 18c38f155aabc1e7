#include "core/tts/segments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "core/media/subtitle_timing.h"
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

// The words as they are spoken: formatting tags and ASS override blocks ({\an8}) out, a
// <br> and, in ASS text, "\N" as a blank, then character references decoded, so "&lt;i&gt;"
// stays the text "<i>" and "5 < 6 and 7 > 3" is left whole. A backslash of plain SRT text
// is spoken as written ("C:\Users\Nguyen").
std::string spoken_text(std::string_view s) { return markup::html_unescape(markup::plain_words(s)); }

// A cue's text lines as one line, joined by one blank each, as an SRT cue's lines are: a
// cue the studio exports with a line break inside is voiced as its SRT form.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i] == '\r' || s[i] == '\n' ? ' ' : s[i];
  }
  return out;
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
// uploads of up to 12 hours).
constexpr double kLongestMediaSeconds = 12 * 3600.0;
// Characters a second that a cue's words can plausibly take, spoken or read: from a line
// held on screen (one character for 25 s) to the fastest speech (40 a second, a short word
// timed tightly). The range spans less than a factor of 1,000, so a cue reads as speech in
// at most one of two neighbouring units.
constexpr double kSlowestRate = 0.04;
constexpr double kFastestRate = 40;
// Without a length of its own (no end, or an end equal to its start) a cue's time runs to
// the next start. Words follow each other as speech does, so the step is judged as a length
// is; only a title ("Introduction", "The Method") stays until the next one however long:
// for it only the fastest rate says much.
constexpr double kSlowestTitleStepRate = 0.004;
// How long a label (below) can plausibly stay on screen, in seconds: long enough to be
// seen, and at most as long as a sound or a piece of music goes on (a quarter of an hour), or
// a chapter (an hour).
constexpr double kShortestShown = 0.3;
constexpr double kLongestSound = 900;
constexpr double kLongestChapter = 3600;
// A numbered title is short.
constexpr std::size_t kLongestTitle = 40;

struct TimeUnit {
  double to_ms;
  double log10_seconds;  // log10 of a unit in seconds
};
// s, ms, us, and the 100 ns ticks some speech tools write.
constexpr TimeUnit kUnits[] = {{1000.0, 0.0}, {1.0, -3.0}, {0.001, -6.0}, {0.0001, -7.0}};

// What a cue's text says about how long it may last. Words last as long as they take to say,
// sing or read. A label stays on screen as long as what it names goes on, whatever its
// length: a cue of symbols alone ("♪") or a bracketed sound ("[Music]", "(applause)") while
// the sound lasts, a numbered title of words ("Part 3", "Chapter 2: The Road"; a single token
// such as "w12" or "4K" is a word) while its chapter does. Sung words between notes
// ("♪ Never gonna give you up ♪") are words.
struct CueText {
  double log_chars = 0;  // log10 of its code points
  bool spoken = false;   // it holds a letter or a digit
  bool title = false;    // short, in title case, no sentence: it may name a chapter
  bool heading = false;  // short, begins with a capital or a digit, no sentence: it may head one
  double log_longest_shown = 0;  // log10 of the longest it may stay as a label; 0: no label
};

bool is_digit_cp(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'\uFF10' && c <= U'\uFF19'); }

bool opens_sound(char32_t c) { return c == U'[' || c == U'(' || c == U'\uFF08' || c == U'\u3010' || c == U'\uFF3B'; }
bool closes_sound(char32_t c) { return c == U']' || c == U')' || c == U'\uFF09' || c == U'\u3011' || c == U'\uFF3D'; }

bool ends_sentence(char32_t last) {
  return last == U'.' || last == U'!' || last == U'?' || last == U'\u3002' || last == U'\u2026';
}

// A word of three letters or fewer: short enough to join the words of a title ("of", "and").
constexpr std::size_t kLongestJoiningWord = 3;

// Title case: every word begins with a capital or a digit, short joining words aside ("The
// Method", "Tips and Tricks"), and something is lower case (a line in capitals is shouted
// speech as often as a title). A joining word alone ("Is", "You", "In") names nothing: word
// captions in title case are words said, and judged as speech ("Is" held 350 s is no
// chapter), so a few dozen of them never read as hours where they read as speech.
bool is_title(const std::vector<char32_t>& cps) {
  if (cps.empty() || cps.size() > kLongestTitle || ends_sentence(cps.back())) return false;
  if (cps.size() <= kLongestJoiningWord) return false;
  bool lower = false;
  std::size_t word_start = 0;
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    if (i < cps.size() && !text::is_space(cps[i])) {
      lower = lower || text::is_lower(cps[i]);
      continue;
    }
    if (i > word_start) {
      const char32_t first = cps[word_start];
      const bool capital = text::is_upper(first) || is_digit_cp(first);
      if (!capital && (word_start == 0 || i - word_start > kLongestJoiningWord)) return false;
    }
    word_start = i + 1;
  }
  return lower;
}

CueText classify(std::string_view txt) {
  CueText out;
  const std::vector<char32_t> cps = text::to_code_points(txt);
  bool letter = false, digit = false, words = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (is_digit_cp(c)) digit = true;
    else if (text::is_space(c)) words = words || i > 0;
    else if (!letter && (c < 0x80 ? (c | 0x20) >= U'a' && (c | 0x20) <= U'z' : text::is_alnum(c))) letter = true;
  }
  out.log_chars = std::log10(static_cast<double>(std::max<std::size_t>(cps.size(), 1)));
  out.spoken = letter || digit;
  out.title = is_title(cps);
  const char32_t last = cps.empty() ? U' ' : cps.back();
  const bool sentence = ends_sentence(last);
  out.heading = out.title || (!cps.empty() && cps.size() <= kLongestTitle && !sentence &&
                              (text::is_upper(cps.front()) || is_digit_cp(cps.front())));
  static const double log_sound = std::log10(kLongestSound), log_chapter = std::log10(kLongestChapter);
  if (!out.spoken || (cps.size() >= 2 && opens_sound(cps.front()) && closes_sound(last)))
    out.log_longest_shown = log_sound;
  else if (letter && digit && words && cps.size() <= kLongestTitle && !sentence)
    out.log_longest_shown = log_chapter;
  return out;
}

// How far `value` (a log10) lies outside [lo, hi] (0 inside).
double outside(double value, double lo, double hi) { return value < lo ? lo - value : value > hi ? value - hi : 0.0; }

// How implausible a cue of `text` lasting 10^log_seconds is, on a log scale (0 when it
// reads well). Words faster than anyone speaks count double: text held on screen for long is
// odd, text no one can say in its time is impossible.
double implausibility(const CueText& text, double log_seconds, double log_slowest) {
  static const double log_fastest = std::log10(kFastestRate);
  static const double log_shortest = std::log10(kShortestShown);
  double best = std::numeric_limits<double>::infinity();
  if (text.spoken) {
    const double log_rate = text.log_chars - log_seconds;
    best = log_rate > log_fastest ? 2 * (log_rate - log_fastest) : outside(log_rate, log_slowest, log_fastest);
  }
  if (text.log_longest_shown > 0) best = std::min(best, outside(log_seconds, log_shortest, text.log_longest_shown));
  return best;
}

// Whether a cue of `text` lasting 10^log_seconds reads as words said or read at a plain rate
// (no label's hold, no silence between starts).
bool reads_as_words(const CueText& text, double log_seconds) {
  static const double log_slowest = std::log10(kSlowestRate), log_fastest = std::log10(kFastestRate);
  return text.spoken && outside(text.log_chars - log_seconds, log_slowest, log_fastest) == 0;
}

// A reading that holds only by a label's hold or the silences between starts loses a tie to
// the next smaller unit when the cue reads there as words shown long enough to read: "Top 5
// Tips" for 3000 is a 3 s title card, not a 50-minute chapter, while "Part 3" for 600 stays a
// chapter (0.6 s is too short to read it).
constexpr double kLongEnoughToRead = 1.5;
constexpr double kLeniencyCost = 1e-3;

double reading_cost(const CueText& text, double log_seconds, double log_slowest) {
  static const double log_readable = std::log10(kLongEnoughToRead);
  const double cost = implausibility(text, log_seconds, log_slowest);
  if (cost > 0 || reads_as_words(text, log_seconds)) return cost;
  const double smaller = log_seconds - 3;
  return smaller >= log_readable && reads_as_words(text, smaller) ? kLeniencyCost : cost;
}

double median_of(std::vector<double>& v) {
  const std::size_t n = v.size();
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (n % 2 == 1) return *mid;
  return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

// One cue's length in the file's unit (log10), what its text is, and the slowest rate
// (log10) its length can plausibly take.
struct CueLength {
  double log_span;
  const CueText* text;
  double log_slowest;
  bool step = false;  // no length of its own: the step to the next start
};

struct TimeScale {
  double to_ms;
  bool open;  // another unit reads as well
};

// The factor from a JSON file's time unit (seconds, milliseconds, microseconds or ticks) to
// milliseconds, decided once for the whole file by how it reads as speech: each cue's
// length (or, without one, the step to the next start) is judged for its text in each unit,
// and the unit whose typical (median) cue reads best wins, so no single cue (a sentinel end
// of 99999, a one-letter cue held long) decides. A unit in which the file (its latest
// starts, again not one outlier) would run past the longest media is out. Ties go to the
// larger unit (a chapter title that could be said in 0.6 s or held 10 minutes is a
// chapter); a file without lengths is judged by its length alone, in seconds when they fit.
TimeScale json_time_scale(const std::vector<Subtitle>& segs, const std::vector<CueText>& texts) {
  if (segs.empty()) return {1000.0, false};
  static const double log_slowest = std::log10(kSlowestRate), log_slowest_title = std::log10(kSlowestTitleStepRate);
  std::vector<CueLength> lengths;
  lengths.reserve(segs.size());
  std::vector<std::pair<double, std::size_t>> unspanned;  // start, cue: those without a length
  std::vector<double> starts;
  starts.reserve(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const double start = segs[i].start_time;
    const double span = segs[i].end_time - start;
    if (span > 0 && std::isfinite(span)) lengths.push_back({std::log10(span), &texts[i], log_slowest});
    else if (std::isfinite(start)) unspanned.emplace_back(start, i);
    if (std::isfinite(start)) starts.push_back(start);
  }
  if (!unspanned.empty()) {
    std::sort(starts.begin(), starts.end());
    for (const auto& [start, i] : unspanned) {
      const auto next = std::upper_bound(starts.begin(), starts.end(), start);
      if (next == starts.end()) continue;
      lengths.push_back({std::log10(*next - start), &texts[i], texts[i].title ? log_slowest_title : log_slowest, true});
    }
  }

  // The file's length: the latest start but for the last twentieth of them (at least one).
  starts.clear();
  for (const Subtitle& s : segs) starts.push_back(std::isfinite(s.start_time) ? s.start_time : 0.0);
  const std::size_t skip = std::min(starts.size() - 1, std::max<std::size_t>(starts.size() >= 3 ? 1 : 0, starts.size() / 20));
  const auto kth = starts.end() - 1 - static_cast<std::ptrdiff_t>(skip);
  std::nth_element(starts.begin(), kth, starts.end());
  const double length = *kth;

  // The typical cue decides; between units it reads equally well in, the whole file does
  // (a caption file whose lines mostly name their step also reads as chapters of 40 minutes,
  // but its other lines do not).
  constexpr std::size_t kNone = std::size(kUnits);
  std::size_t best = kNone;
  double best_median = 0, best_mean = 0;
  // Per unit, the typical cost were every title a chapter held however long it runs, and so
  // every heading that runs to the next start: too loose to decide by ("Hello" for 260 would
  // be a chapter, and a short's word groups "So today" 1.2 s apart hours of chapters), it
  // says where the unit is open ("Introduction" for 600, or a podcast's chapters "Meet the
  // guest" to "Wrap up" starting 95 to 2300 apart, which read as fast speech in milliseconds:
  // speech wins, and the screen says the unit it read).
  double title_medians[std::size(kUnits)];
  bool admissible[std::size(kUnits)] = {};
  std::vector<double> scores, title_scores;
  scores.reserve(lengths.size());
  title_scores.reserve(lengths.size());
  static const double log_shortest = std::log10(kShortestShown), log_chapter = std::log10(kLongestChapter);
  for (std::size_t u = 0; u < std::size(kUnits); ++u) {
    if (length * kUnits[u].to_ms / 1000.0 > kLongestMediaSeconds) continue;
    admissible[u] = true;
    double median = 0, mean = 0;
    title_medians[u] = 0;
    if (!lengths.empty()) {
      scores.clear();
      title_scores.clear();
      for (const CueLength& c : lengths) {
        const double log_seconds = c.log_span + kUnits[u].log10_seconds;
        scores.push_back(reading_cost(*c.text, log_seconds, c.log_slowest));
        mean += scores.back();
        const bool chapter = c.text->title || (c.step && c.text->heading);
        title_scores.push_back(chapter ? std::min(scores.back(), outside(log_seconds, log_shortest, log_chapter))
                                       : scores.back());
      }
      mean /= static_cast<double>(scores.size());
      median = median_of(scores);
      title_medians[u] = median_of(title_scores);
    }
    if (best == kNone || median < best_median || (median == best_median && mean < best_mean)) {
      best = u;
      best_median = median;
      best_mean = mean;
    }
  }
  // Past the longest media in every unit: microseconds, the shortest of the common units.
  if (best == kNone) return {kUnits[2].to_ms, false};
  bool open = false;
  for (std::size_t u = 0; u < std::size(kUnits); ++u)
    open = open || (u != best && admissible[u] && title_medians[u] <= best_median);
  return {kUnits[best].to_ms, open};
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

constexpr const char* kAsciiBlanks = " \t\r\n\f\v";

bool is_blank(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kAsciiBlanks);
  if (first == std::string_view::npos) return true;
  return static_cast<unsigned char>(s[first]) >= 0x80 && text::strip(s.substr(first)).empty();
}

// Segments from the cues that `read` hands to its sink, read twice: counted first, so the
// list is made once at its size (a film's worth of word cues is hundreds of thousands of
// records, and growing the list would hold two copies at once).
std::vector<Subtitle> segments_of(const std::function<void(const srt::CueReader::Sink&, bool keep_text)>& read) {
  std::size_t voiced = 0;
  read([&](const srt::Cue& cue) { voiced += cue.lines.empty() ? 0 : 1; }, false);
  std::vector<Subtitle> out;
  out.reserve(voiced);
  const srt::CueReader::Sink add = [&](const srt::Cue& cue) {
    if (cue.lines.empty()) return;  // nothing to voice; its place stays a gap in the ids
    Subtitle seg;
    seg.id = static_cast<int>(cue.position) + 1;
    seg.start_time = cue.start_ms;
    seg.end_time = cue.end_ms;
    seg.text = spoken_text(text::strip(text::join(cue.lines, " ")));
    // A "<br>" or a tag at either end leaves a blank there; a cue of tags alone has nothing
    // to voice.
    const std::size_t last = seg.text.find_last_not_of(kAsciiBlanks);
    seg.text.erase(last == std::string::npos ? 0 : last + 1);
    seg.text.erase(0, seg.text.find_first_not_of(kAsciiBlanks));
    if (is_blank(seg.text)) return;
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

std::vector<Subtitle> parse_json_subtitles(std::string_view content, TimeReading* reading, std::optional<double> to_ms) {
  auto parsed = json_limits::parse(drop_bom(content));
  if (!parsed.value) throw SegmentFileError("Invalid JSON: " + parsed.message);
  const json doc = std::move(*parsed.value);
  if (!doc.is_array()) throw SegmentFileError("JSON must be an array of subtitle objects");

  std::vector<Subtitle> out;
  std::vector<CueText> texts;  // what each segment's text says about its length
  // Made once at its size: only objects can become segments.
  const auto objects = static_cast<std::size_t>(
      std::count_if(doc.begin(), doc.end(), [](const json& item) { return item.is_object(); }));
  out.reserve(objects);
  texts.reserve(objects);
  std::vector<bool> without_end;  // the cues that give no end
  without_end.reserve(objects);
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const json& item = doc[i];
    if (!item.is_object()) continue;
    std::string txt;
    if (const json* t = jf::member(item, "text")) {
      if (!t->is_string()) {
        throw SegmentFileError(
            fmt::format("Subtitle {}: \"text\" must be text, not {}", i + 1, t->type_name()));
      }
      // Voiced as the cue shows: the editor exports a cue's text as written (tags, override
      // blocks, character references), as the SRT reader reads it.
      txt = text::strip(spoken_text(one_line(t->get<std::string>())));
    }
    if (txt.empty()) continue;

    const double start = number_member(item, "start", i);
    const double end = number_member(item, "end", i);
    without_end.push_back(jf::member(item, "end") == nullptr);
    texts.push_back(classify(txt));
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

  TimeScale scale = json_time_scale(out, texts);
  if (to_ms) scale.to_ms = *to_ms;  // the user's choice where the reading is open
  for (Subtitle& seg : out) {
    seg.start_time *= scale.to_ms;
    seg.end_time *= scale.to_ms;
  }
  // A cue without an end lasts until the next one starts (the first later start, whatever
  // the order the file lists them in, so lines shown together end together), and the last
  // for as long as its words take, as the studio times an untimed line.
  if (std::find(without_end.begin(), without_end.end(), true) != without_end.end()) {
    std::vector<double> starts;
    starts.reserve(out.size());
    for (const Subtitle& seg : out) starts.push_back(seg.start_time);
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!without_end[i]) continue;
      Subtitle& seg = out[i];
      const auto next = std::upper_bound(starts.begin(), starts.end(), seg.start_time);
      seg.end_time = next != starts.end()
                         ? *next
                         : seg.start_time + media::estimate_subtitle_duration(seg.text) * 1000.0;
    }
  }
  if (reading) *reading = {scale.to_ms, scale.open};
  return out;
}

std::vector<Subtitle> parse_subtitle_file(const std::filesystem::path& path, TimeReading* reading,
                                          std::optional<double> to_ms) {
  if (reading) *reading = {};
  const std::string name = text::ascii_lower(path.filename().string());
  if (name.ends_with(".srt")) return read_srt_file(path);
  const std::string content = text::read_text_file(path);
  if (name.ends_with(".json")) return parse_json_subtitles(content, reading, to_ms);
  try {
    return parse_srt(content);
  } catch (const std::exception&) {
    return parse_json_subtitles(content, reading, to_ms);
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
