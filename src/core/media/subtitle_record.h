#pragma once
// A subtitle as the studio edits it: times, text, the voice fields the generator gave and,
// once the styling dialog has seen it, its style. Which optional fields a record holds
// tells what made it (generation, Add, an SRT import), and the JSON export writes exactly
// those, in this order: start, end, text, gender_voice, style_voice, style.
//
// The screen and the dialog share records through pointers: an edit of a record's fields
// in the dialog reaches the screen at once, while the dialog's own list (adds, deletes,
// splits, order) reaches it only on save.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/subtitle_entry.h"

namespace calderix::media {

struct SubtitleStyle {
  int font_size = 24;  // px of the 380 px high preview
  std::string font_family = "Arial";
  std::string color = "#FFFFFF";
  bool bold = false;
  bool italic = false;
  double position_x = 50;  // percent of the width: the text's horizontal centre
  double position_y = 85;  // percent of the height: the overlay's top in the preview

  bool operator==(const SubtitleStyle&) const = default;
};

struct SubtitleRecord {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::string> gender_voice;  // absent reads as "Unknown"
  bool has_style_voice = false;             // generation and Auto Time write the key, even as null
  std::optional<std::string> style_voice;
  std::optional<SubtitleStyle> style;

  std::string gender() const { return gender_voice.value_or("Unknown"); }
  SubtitleEntry entry() const;
  static SubtitleRecord from_generated(const SubtitleEntry& e);  // all voice keys
  static SubtitleRecord from_imported(const SubtitleEntry& e);   // start, end, text, gender

  bool operator==(const SubtitleRecord&) const = default;
};

using RecordPtr = std::shared_ptr<SubtitleRecord>;
using SubtitleList = std::vector<RecordPtr>;

// Stable sort by start.
void sort_by_start(SubtitleList& list);
std::vector<SubtitleEntry> to_entries(const SubtitleList& list);

// The SRT text of the list (numbered from 1, as generate_srt writes it).
std::string list_srt(const SubtitleList& list);
// The export's JSON array: each object holds exactly its record's keys.
nlohmann::ordered_json list_json(const SubtitleList& list);
// What a user could lose of the list: the export's JSON with a style equal to the default left
// out (opening the studio gives every record one; dropping it loses nothing).
nlohmann::ordered_json losable_json(const SubtitleList& list);
nlohmann::ordered_json style_json(const SubtitleStyle& style);

// ---- edits shared by the screen and the dialog ----

// The screen's split: floor(words / 2) words first, the middle time between; one word
// leaves the first half empty. Both halves keep every other field (own style copies).
std::pair<SubtitleRecord, SubtitleRecord> split_in_half(const SubtitleRecord& r);

// The dialog's split at the playhead: halves by words, or by characters for one word.
// Nothing when the playhead is not inside the record by more than 0.1 s.
std::optional<std::pair<SubtitleRecord, SubtitleRecord>> split_at(const SubtitleRecord& r, double playhead);

// "H:M:S", "M:S" (commas as points); anything else reads as 0.
double parse_time_field(const std::string& text);

// "Unknown" -> "Male" -> "Female" -> "Unknown"; any other text starts the cycle over.
std::string next_gender(const std::string& gender);

// The first record in list order with start <= t < end; -1 for none.
int active_index(const SubtitleList& list, double t);

}  // namespace calderix::media
