/*
 * Joins neighbouring subtitles into longer ones in a single pass. merge_subtitles holds one open
 * Group and, for each next segment, either joins it or emits the group and starts a new one.
 * Common limits on gender, style, gap and length apply first, then the strategy may still refuse
 * the join. The result depends on the order of the input, which is not sorted here. The remaining
 * functions name the strategies and compute figures about a list.
 */
#include "core/tts/segment_merge.h"

#include <array>

#include "core/util/pyfmt.h"
#include "core/util/punctuation.h"
#include "core/util/text.h"

namespace calderix::tts {
namespace {

// Precomposed forms; compared code point by code point without normalisation.
constexpr std::array<std::string_view, 26> kConjunctions = {
    "and", "but", "or", "so", "because", "if", "when", "while", "although",
    "however", "therefore", "thus", "hence", "meanwhile",
    "v\u00e0", "nh\u01b0ng", "ho\u1eb7c", "n\u00ean", "v\u00ec", "n\u1ebfu", "khi", "m\u00e0",
    "\u0111\u1ec3", "r\u1ed3i", "tuy", "d\u00f9"};

// Three plain dots need no entry of their own, as the last one matches the full stop.
constexpr std::array<char32_t, 5> kSentenceEnders = {U'.', U'!', U'?', U'\u3002', U'\u2026'};

// The growing group of one merge walk.
struct Group {
  std::vector<int> ids;
  std::string text;
  std::size_t text_length = 0;  // code points, kept to avoid recounting on every step
  double start = 0.0;
  double end = 0.0;
  std::optional<std::string> gender;
  std::string style;
  std::optional<std::string> voice;

  explicit Group(const Subtitle& first)
      : ids{first.id},
        text(first.text),
        text_length(text::length(first.text)),
        start(first.start_time),
        end(first.end_time),
        gender(first.gender),
        style(first.style),
        voice(first.voice) {}

  // Gender, style and voice stay those of the first segment; only the text, the ids and the end
  // time grow.
  void join(const Subtitle& next, std::size_t next_length) {
    ids.push_back(next.id);
    text += ' ';
    text += next.text;
    // The 1 is the joining space: 10 and 5 code points make 16.
    text_length += 1 + next_length;
    end = next.end_time;
  }

  Subtitle emit() const {
    Subtitle s;
    // The merged subtitle goes by the id of its first segment; merged_ids keeps them all.
    s.id = ids.front();
    s.text = text::strip(text);
    s.start_time = start;
    s.end_time = end;
    s.gender = gender;
    s.style = style;
    s.voice = voice;
    s.is_merged = ids.size() > 1;
    s.original_count = static_cast<int>(ids.size());
    s.merged_ids = ids;
    return s;  // idle, no audio, no error, retry count 0 by default
  }
};

}  // namespace

std::string_view to_string(MergeStrategy strategy) {
  switch (strategy) {
    case MergeStrategy::NONE: return "none";
    case MergeStrategy::SIMPLE: return "simple";
    case MergeStrategy::SENTENCE: return "sentence";
    case MergeStrategy::SMART: return "smart";
  }
  // Reached only for a value outside the enumerators.
  return "smart";
}

std::optional<MergeStrategy> merge_strategy_from_string(std::string_view s) {
  for (auto v : {MergeStrategy::NONE, MergeStrategy::SIMPLE, MergeStrategy::SENTENCE,
                 MergeStrategy::SMART}) {
    // Compares with to_string, so the names are spelled in one place. The match is exact, case
    // included.
    if (to_string(v) == s) return v;
  }
  return std::nullopt;
}

bool ends_with_punctuation(std::string_view s) {
  auto cps = text::to_code_points(text::strip(s));
  // A closing quote or bracket after the end mark closes that sentence: `He said "stop."`.
  while (!cps.empty() && text::is_closing_punctuation(cps.back())) cps.pop_back();
  // Blank text and text made only of closing marks end no sentence.
  if (cps.empty()) return false;
  for (char32_t c : kSentenceEnders) {
    if (cps.back() == c) return true;
  }
  return false;
}

bool starts_with_conjunction(std::string_view s) {
  const auto words = text::split(text::strip(s));
  if (words.empty()) return false;
  const std::string first = text::lower(words.front());
  for (auto c : kConjunctions) {
    // The whole first word has to match, so "order" is not taken for "or".
    if (first == c) return true;
  }
  return false;
}

std::vector<Subtitle> merge_subtitles(const std::vector<Subtitle>& segments,
                                      MergeStrategy strategy,
                                      const std::optional<MergeConfig>& config) {
  // NONE hands the segments back unchanged, without a pass through Group. The empty check also
  // protects the front() below.
  if (strategy == MergeStrategy::NONE || segments.empty()) return segments;
  const MergeConfig cfg = config.value_or(MergeConfig{});
  const double max_gap_ms = cfg.max_gap_seconds * 1000.0;

  std::vector<Subtitle> out;
  Group group(segments.front());
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const Subtitle& next = segments[i];
    const std::size_t next_length = text::length(next.text);
    // Milliseconds, measured from the end of the last joined segment. Overlapping segments give a
    // negative gap, which passes the limit.
    const double gap = next.start_time - group.end;
    // Two unset genders are equal; an unset one differs from any set one.
    const bool gender_ok = !cfg.respect_gender || group.gender == next.gender;
    const bool style_ok = group.style == next.style;
    // The limit only prevents joins: a single segment longer than it passes through unsplit.
    const bool fits = static_cast<long long>(group.text_length + next_length) <=
                      static_cast<long long>(cfg.max_text_length);

    // Needed under every strategy. The switch below can turn a yes into a no, but not the reverse.
    bool join = gender_ok && style_ok && gap <= max_gap_ms && fits;
    if (join) {
      switch (strategy) {
        case MergeStrategy::SIMPLE:
          // Grows a group until it reaches the minimum: with 20, a group of 18 code points takes
          // the next segment and one of 20 does not.
          join = static_cast<long long>(group.text_length) < cfg.min_text_length;
          break;
        case MergeStrategy::SENTENCE:
          join = !ends_with_punctuation(group.text);
          break;
        case MergeStrategy::SMART:
          // A finished sentence is still continued when the next segment opens with a conjunction
          // or has fewer than 15 code points. "Stop." takes in "But he ran on through the night."
          // through its first word.
          join = !ends_with_punctuation(group.text) || starts_with_conjunction(next.text) ||
                 next_length < 15;
          break;
        case MergeStrategy::NONE:
          join = false;
          break;
      }
    }

    if (join) {
      group.join(next, next_length);
    } else {
      out.push_back(group.emit());
      group = Group(next);
    }
  }
  // The last group is still open when the loop ends.
  out.push_back(group.emit());
  return out;
}

SubtitleAnalysis analyze_subtitles(const std::vector<Subtitle>& segments) {
  SubtitleAnalysis a;
  // Returns the default values and avoids dividing by zero below.
  if (segments.empty()) return a;
  double chars = 0.0;
  double duration = 0.0;
  for (const auto& s : segments) {
    chars += static_cast<double>(text::length(s.text));
    duration += s.duration_seconds();
  }
  a.count = static_cast<long long>(segments.size());
  a.avg_length = py::py_round(chars / static_cast<double>(segments.size()), 1);
  a.total_duration = py::py_round(duration, 1);
  return a;
}

// Percentage of segments saved: 200 merged into 150 gives 25. The result is negative if the second
// count is the larger.
long long calculate_merge_reduction(long long original_count, long long merged_count) {
  if (original_count == 0) return 0;
  const double ratio = static_cast<double>(merged_count) / static_cast<double>(original_count);
  return static_cast<long long>(py::py_round((1.0 - ratio) * 100.0));
}

}  // namespace calderix::tts
