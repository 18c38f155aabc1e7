/*
 * Turns one scene of a script document, or every scene in turn, into text to paste into a video
 * tool. Both forms read the `prompt_video` object with its `scene` and `characters`; the prompt
 * line falls back to the scene's plain `content` when that holds nothing usable, while TOON gives
 * an empty text without a `prompt_video`. The prompt line leaves out what is missing, whereas TOON
 * writes "-" so that its columns stay in step with the header. No state is kept between calls.
 */
#include "core/ai/scene_render.h"

#include <string_view>
#include <vector>

#include "core/util/json_fields.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "core/models/video_script.h"

namespace calderix::ai {

namespace {

// The member when present and not null; nullptr otherwise.
const json* given_member(const json& obj, std::string_view key) {
  const json* v = jf::member(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// str() of the member, or "" when it is missing or null.
std::string text_or_empty(const json& obj, std::string_view key) {
  const json* v = given_member(obj, key);
  return v ? py::py_str(*v) : std::string();
}

// str() of the member when it is truthy; nothing otherwise.
bool truthy_text(const json& obj, std::string_view key, std::string& out) {
  // `out` is written only on success, so callers can reuse one string for many keys and must read
  // it only after a true result.
  const json* v = jf::member(obj, key);
  if (!v || !py::py_truthy(*v)) return false;
  out = py::py_str(*v);
  return true;
}

// The dash holds the column's place; leaving a value out would shift the later ones under the
// wrong header name.
std::string dash_or(const json& obj, std::string_view key) {
  std::string s;
  return truthy_text(obj, key, s) ? s : std::string("-");
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) { return text::join(parts, sep); }

// Joins the truthy facts in a fixed order: name "Ana", age 30 and hair color "red" give "Ana, 30,
// red hair".
std::string character_description(const json& c) {
  std::vector<std::string> details;
  std::string s;
  for (const char* key : {"name", "age", "gender"})
    if (truthy_text(c, key, s)) details.push_back(s);
  const json& d = jf::object_or_empty(c, "details");
  if (truthy_text(jf::object_or_empty(d, "hair"), "color", s)) details.push_back(s + " hair");
  if (truthy_text(jf::object_or_empty(d, "eyes"), "color", s)) details.push_back(s + " eyes");
  if (!details.empty()) return join(details, ", ");
  // Reached when no detail was truthy, so a name found here is null or falsy: a missing name gives
  // "Unknown", null gives "", and 0 is still written as "0".
  const json* name = jf::member(c, "name");
  if (!name) return "Unknown";
  return name->is_null() ? std::string() : py::py_str(*name);
}

std::string clothing_text(const json& c) {
  const json* clothing = jf::member(c, "clothing");
  if (!clothing || !clothing->is_object()) return "-";
  std::vector<std::string> items;
  for (const auto& [key, value] : clothing->items()) {
    if (!py::py_truthy(value)) continue;
    // The text "None" is truthy, so it needs its own test to be treated as no garment.
    if (value.is_string() && value.get<std::string>() == "None") continue;
    items.push_back(py::py_str(value));
  }
  return items.empty() ? std::string("-") : join(items, ", ");
}

std::string toon_character_line(const json& c) {
  const json& d = jf::object_or_empty(c, "details");
  const json& hair = jf::object_or_empty(d, "hair");
  // A missing style or color leaves a stray space at one end, which strip removes: only the color
  // "red" gives "red", and neither gives "", shown as "-".
  std::string hair_text = text::strip(text_or_empty(hair, "style") + " " + text_or_empty(hair, "color"));
  return join({dash_or(c, "name"), dash_or(c, "gender"), dash_or(c, "age"), hair_text.empty() ? "-" : hair_text,
               dash_or(jf::object_or_empty(d, "eyes"), "color"), clothing_text(c)},
              ", ");
}

}  // namespace

std::string scene_prompt_line(const json& scene) {
  const json& pv = jf::object_or_empty(scene, "prompt_video");
  const json& s = jf::object_or_empty(pv, "scene");
  // Without scene fields the scene's `content` is used as it stands, even when it is an empty
  // text; only a missing or null one gives "No description".
  if (s.empty()) {
    const json* content = given_member(scene, "content");
    return content ? py::py_str(*content) : std::string("No description");
  }
  std::vector<std::string> parts;
  std::string v;
  if (truthy_text(s, "visualStyle", v)) parts.push_back("Style: " + v);
  if (truthy_text(s, "timeOfDay", v)) parts.push_back("Time: " + v);
  if (truthy_text(s, "spaceType", v)) parts.push_back("Space: " + v);
  if (truthy_text(s, "description", v)) parts.push_back("Scene: " + v);
  std::vector<std::string> cast;
  // The cast sits beside `scene` inside `prompt_video`, not within it. Entries that are neither
  // text nor object are skipped.
  for (const auto& c : jf::array_or_empty(pv, "characters")) {
    if (c.is_string())
      cast.push_back(c.get<std::string>());
    else if (c.is_object())
      cast.push_back(character_description(c));
  }
  if (!cast.empty()) parts.push_back("Characters: " + join(cast, " | "));
  if (truthy_text(s, "action", v)) parts.push_back("Action: " + v);
  // Here `scene` has keys but none gave a part and no character was listed, so the fallback is
  // `content` or an empty text.
  if (parts.empty()) return text_or_empty(scene, "content");
  // Style "anime" and action "runs" give "Style: anime. Action: runs."
  return join(parts, ". ") + ".";
}

std::string scene_toon(const json& scene, bool include_voiceover) {
  const json& pv = jf::object_or_empty(scene, "prompt_video");
  if (pv.empty()) return {};
  const json& s = jf::object_or_empty(pv, "scene");
  std::string out = "scene{aspectRatio, visualStyle, timeOfDay, spaceType, description, action}:\n";
  out += join({dash_or(scene, "aspectRatio"), dash_or(s, "visualStyle"), dash_or(s, "timeOfDay"),
               dash_or(s, "spaceType"), dash_or(s, "description"), dash_or(s, "action")},
              ", ");
  out += "\n";
  const json& cast = jf::array_or_empty(pv, "characters");
  if (!cast.empty()) {
    out += "characters[" + std::to_string(cast.size()) + "]{name, gender, age, hair, eyes, clothing}:\n";
    for (const auto& c : cast) {
      // A character given as bare text fills the name column, and five dashes fill the other five.
      if (c.is_string())
        out += c.get<std::string>() + ", -, -, -, -, -\n";
      else if (c.is_object())
        out += toon_character_line(c) + "\n";
    }
  }
  std::string voiceover;
  if (include_voiceover && truthy_text(jf::object_or_empty(scene, "voiceover"), "text", voiceover))
    out += "\nvoiceover:\n" + voiceover + "\n";
  std::string ratio;
  // "Auto" still appears in the scene row, but it is not a ratio to ask for, so no flag is
  // written.
  if (truthy_text(scene, "aspectRatio", ratio) && ratio != "Auto") out += "\n--ar " + ratio;
  return out;
}

std::string all_prompt_lines(const json& document) {
  std::vector<std::string> items;
  int n = 0;
  // Numbers follow the position in the list, starting at 1, and ignore any id the scene carries.
  for (const auto& scene : models::scenes_of(document))
    items.push_back("Scene " + std::to_string(++n) + ": " + scene_prompt_line(scene));
  return join(items, "\n\n");
}

std::string all_toon(const json& document, bool include_voiceover) {
  std::string out;
  int n = 0;
  // A scene without a `prompt_video` still gets its heading and separator, so the numbering
  // matches the document.
  for (const auto& scene : models::scenes_of(document))
    out += "# Scene " + std::to_string(++n) + "\n" + scene_toon(scene, include_voiceover) + "\n---\n";
  return out;
}

}  // namespace calderix::ai
