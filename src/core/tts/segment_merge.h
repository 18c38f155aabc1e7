#pragma once
// Joins neighbouring short speech segments into longer ones before they are voiced, so
// fewer, more natural requests go to the speech engine.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tts/segments.h"

namespace calderix::tts {

enum class MergeStrategy { NONE, SIMPLE, SENTENCE, SMART };

// "none", "simple", "sentence", "smart" (the settings file's spelling).
std::string_view to_string(MergeStrategy strategy);
std::optional<MergeStrategy> merge_strategy_from_string(std::string_view text);

struct MergeConfig {
  int min_text_length = 20;     // SIMPLE only
  int max_text_length = 200;    // joining blanks not counted
  double max_gap_seconds = 2.0;
  bool respect_gender = true;
};

// Lengths are in code points. Only neighbours are joined; the input is left unchanged.
// With NONE (or an empty list) the result is the input records as they are; otherwise
// every result is a fresh "idle" record without audio or error.
std::vector<Subtitle> merge_subtitles(const std::vector<Subtitle>& segments,
                                      MergeStrategy strategy = MergeStrategy::SMART,
                                      const std::optional<MergeConfig>& config = std::nullopt);

// The stripped text ends with ".", "!", "?", "。" or "…".
bool ends_with_punctuation(std::string_view text);
// The first word, lower-cased (punctuation kept), is one of the English or Vietnamese
// conjunctions.
bool starts_with_conjunction(std::string_view text);

struct SubtitleAnalysis {
  long long count = 0;
  double avg_length = 0.0;      // code points, rounded to one decimal
  double total_duration = 0.0;  // seconds, rounded to one decimal
};

SubtitleAnalysis analyze_subtitles(const std::vector<Subtitle>& segments);

// (1 - merged / original) * 100 rounded half to even; 0 when original_count is 0.
long long calculate_merge_reduction(long long original_count, long long merged_count);

}  // namespace calderix::tts
