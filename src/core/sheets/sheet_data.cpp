/*
 * Serialises sheet tables and reads media cells. parse_media_value first tries the cell as a JSON
 * list of media items, then as a single address that names a media file. A cell that fits neither
 * yields an empty MediaValue instead of an error.
 */
#include "core/sheets/sheet_data.h"
#include "core/util/json_limits.h"

#include "core/util/json_fields.h"
#include "core/util/text.h"

namespace calderix::sheets {

json SheetData::to_json() const {
  return json{{"sheet_name", sheet_name}, {"headers", headers}, {"rows", rows}, {"row_count", row_count}};
}

json MediaValue::to_json() const {
  return json{{"active_url", jf::nullable(active_url)},
              {"thumbnail_url", jf::nullable(thumbnail_url)},
              {"is_json_format", is_json_format},
              {"media_list", media_list ? *media_list : json(nullptr)}};
}

namespace {

std::optional<MediaValue> from_media_list(const std::string& trimmed) {
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  // A cell is outside data: one nested too deeply is no media list.
  auto parsed = json_limits::parse(trimmed);
  if (!parsed.value) return std::nullopt;
  json list = std::move(*parsed.value);
  if (!list.is_array() || list.empty() || !list[0].is_object()) return std::nullopt;
  // The first item alone decides whether this is a media list; a selected item further on may
  // still lack an address, which leaves active_url empty.
  if (jf::string_or(list[0], "media_url").empty()) return std::nullopt;
  const json* active = &list[0];
  // The first item whose "selected" is a boolean true wins; "true" as text does not count, and
  // with none the first item stays active.
  for (const auto& item : list) {
    const json* sel = jf::member(item, "selected");
    if (sel && sel->is_boolean() && sel->get<bool>()) {
      active = &item;
      break;
    }
  }
  MediaValue m;
  if (const json* url = jf::member(*active, "media_url"); url && url->is_string()) m.active_url = url->get<std::string>();
  if (const json* th = jf::member(*active, "thumbnail_url"); th && th->is_string()) m.thumbnail_url = th->get<std::string>();
  m.is_json_format = true;
  m.media_list = std::move(list);
  return m;
}

constexpr const char* MEDIA_EXTENSIONS[] = {"mp4", "jpg", "jpeg", "png", "gif", "mp3", "wav"};
constexpr const char* PICTURE_ENDINGS[] = {".jpg", ".jpeg", ".png", ".gif"};

// A "." and a media extension that is followed by "?" or ends the text, in any letter case.
bool names_media_file(const std::string& lower) {
  // Each dot is tried in turn: in "a.b/clip.mp4?x=1" the first is followed by "b/", the second by
  // "mp4" and "?", so the text matches. "clip.mp4x" does not.
  for (size_t dot = lower.find('.'); dot != std::string::npos; dot = lower.find('.', dot + 1)) {
    for (const char* ext : MEDIA_EXTENSIONS) {
      std::string_view e(ext);
      if (lower.compare(dot + 1, e.size(), e) != 0) continue;
      size_t after = dot + 1 + e.size();
      if (after == lower.size() || lower[after] == '?') return true;
    }
  }
  return false;
}

}  // namespace

MediaValue parse_media_value(const json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return {};
  std::string trimmed = text::strip(value.get_ref<const std::string&>());
  if (auto m = from_media_list(trimmed)) return *m;
  std::string lower = text::ascii_lower(trimmed);
  if (!names_media_file(lower)) return {};
  MediaValue m;
  m.active_url = trimmed;
  // "a.PNG" fills both addresses, "clip.mp4" only active_url. The lowered copy serves the tests;
  // the stored text keeps its case.
  for (const char* end : PICTURE_ENDINGS)
    if (lower.ends_with(end)) m.thumbnail_url = trimmed;
  return m;
}

}  // namespace calderix::sheets
