/*
 * Converts between plain subtitle entries and the shared records that get edited, writes record
 * lists out as SRT or JSON, and does the splitting, time reading and lookup around those edits.
 * Entries come in through from_imported or from_generated and leave through entry(), which
 * to_entries and list_srt build on, while the JSON path reads the records directly. Nothing here
 * keeps state of its own. Lists hold pointers that are followed unchecked, so a list must not
 * contain a null one.
 */
#include "core/media/subtitle_record.h"

#include <algorithm>
#include <cmath>

#include "core/media/subtitle_timing.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace calderix::media {

using json = nlohmann::ordered_json;

// An absent gender leaves as the text "Unknown" and the style is not copied, so a trip through
// entries does not give back the same record.
SubtitleEntry SubtitleRecord::entry() const {
  SubtitleEntry e;
  e.start = start;
  e.end = end;
  e.text = text;
  e.gender_voice = gender();
  e.style_voice = style_voice;
  return e;
}

// has_style_voice stays false and the entry's style voice is not taken over, which keeps the
// style_voice key out of the JSON.
SubtitleRecord SubtitleRecord::from_imported(const SubtitleEntry& e) {
  SubtitleRecord r;
  r.start = e.start;
  r.end = e.end;
  r.text = e.text;
  r.gender_voice = e.gender_voice;
  return r;
}

// The flag is set even when the entry has no style voice; records_json then writes the key as
// null.
SubtitleRecord SubtitleRecord::from_generated(const SubtitleEntry& e) {
  SubtitleRecord r = from_imported(e);
  r.has_style_voice = true;
  r.style_voice = e.style_voice;
  return r;
}

// Only the pointers change places, so other holders of a record still see the same object.
void sort_by_start(SubtitleList& list) {
  std::stable_sort(list.begin(), list.end(), [](const RecordPtr& a, const RecordPtr& b) { return a->start < b->start; });
}

std::vector<SubtitleEntry> to_entries(const SubtitleList& list) {
  std::vector<SubtitleEntry> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(r->entry());
  return out;
}

std::string list_srt(const SubtitleList& list) { return generate_srt(to_entries(list)); }

json style_json(const SubtitleStyle& s) {
  return json{{"font_size", s.font_size}, {"font_family", s.font_family}, {"color", s.color}, {"bold", s.bold},
              {"italic", s.italic},       {"position_x", s.position_x},   {"position_y", s.position_y}};
}

namespace {
// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// export.
json records_json(const SubtitleList& list, bool keep_default_style) {
  json arr = json::array();
  for (const auto& r : list) {
    json o = json{{"start", r->start}, {"end", r->end}, {"text", r->text}};
    if (r->gender_voice) o["gender_voice"] = *r->gender_voice;
    if (r->has_style_voice) o["style_voice"] = r->style_voice ? json(*r->style_voice) : json(nullptr);
    if (r->style && (keep_default_style || *r->style != SubtitleStyle{})) o["style"] = style_json(*r->style);
    arr.push_back(std::move(o));
  }
  return arr;
}
}  // namespace

json list_json(const SubtitleList& list) { return records_json(list, true); }

json losable_json(const SubtitleList& list) { return records_json(list, false); }

std::pair<SubtitleRecord, SubtitleRecord> split_in_half(const SubtitleRecord& r) {
  const auto words = text::split(r.text);
  // Rounds down, so the second half gets the odd word: 5 words become 2 and 3.
  const std::size_t half = words.size() / 2;
  const double mid = r.start + (r.end - r.start) / 2;
  SubtitleRecord first = r, second = r;
  first.text = text::join(std::vector<std::string>(words.begin(), words.begin() + static_cast<long>(half)), " ");
  second.text = text::join(std::vector<std::string>(words.begin() + static_cast<long>(half), words.end()), " ");
  first.end = mid;
  second.start = mid;
  return {first, second};
}

std::optional<std::pair<SubtitleRecord, SubtitleRecord>> split_at(const SubtitleRecord& r, double playhead) {
  // Written as a negated test so that a NaN playhead also gives nothing.
  if (!(r.start < playhead && playhead < r.end)) return std::nullopt;
  // For a record from 2.0 to 5.0, a playhead at 2.05 is refused, so neither part ends up a sliver.
  if (playhead <= r.start + 0.1 || playhead >= r.end - 0.1) return std::nullopt;
  const auto words = text::split(r.text);
  const std::size_t m = words.size() / 2;
  SubtitleRecord first = r, second = r;
  // m is 0 for fewer than two words; the text is then cut by characters, 5 of them into 2 and 3.
  if (m >= 1) {
    first.text = text::join(std::vector<std::string>(words.begin(), words.begin() + static_cast<long>(m)), " ");
    second.text = text::join(std::vector<std::string>(words.begin() + static_cast<long>(m), words.end()), " ");
  } else {
    const auto n = static_cast<long long>(text::length(r.text));
    first.text = text::slice(r.text, 0, n / 2);
    second.text = text::slice(r.text, n / 2);
  }
  first.end = playhead;
  second.start = playhead;
  return std::make_pair(first, second);
}

double parse_time_field(const std::string& input) {
  // Commas go first so that either decimal mark reaches the number reader: "1:02:03,5" gives 3600
  // + 120 + 3.5 = 3723.5. One unreadable part makes the whole result 0, and minutes or seconds
  // above 59 are simply added up.
  const std::string s = text::replace_all(input, ",", ".");
  const auto parts = text::split(s, ":");
  auto whole = [](const std::string& p) { return py::py_int(p); };
  auto number = [](const std::string& p) { return py::py_float(p); };
  if (parts.size() == 3) {
    const auto h = whole(parts[0]), m = whole(parts[1]);
    const auto sec = number(parts[2]);
    if (!h || !m || !sec) return 0.0;
    return static_cast<double>(*h) * 3600 + static_cast<double>(*m) * 60 + *sec;
  }
  if (parts.size() == 2) {
    const auto m = whole(parts[0]);
    const auto sec = number(parts[1]);
    if (!m || !sec) return 0.0;
    return static_cast<double>(*m) * 60 + *sec;
  }
  // Plain seconds without a colon, such as "42", end here too.
  return 0.0;
}

std::string next_gender(const std::string& gender) {
  if (gender == "Unknown") return "Male";
  if (gender == "Male") return "Female";
  return "Unknown";
}

// The end is exclusive, so where one record ends at 4.0 and the next starts there, t = 4.0 picks
// the next. The scan does not need a sorted list.
int active_index(const SubtitleList& list, double t) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->start <= t && t < list[i]->end) return static_cast<int>(i);
  return -1;
}

}  // namespace calderix::media
