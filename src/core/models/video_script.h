#pragma once
// The video-script document travels as an open JSON map (title, summary, hashtags, narrator,
// characters, content). Readers here never throw on a missing key or a wrong type: they give
// the fallback. The typed records below mirror the document for code that wants fields.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_fields.h"

namespace calderix::models {

using json = nlohmann::ordered_json;

// ---- lenient readers -------------------------------------------------------------------
// The shared ones (core/util/json_fields) under the names the model's readers use.
// A member as text is jf::scalar_text: a string as is, a number or flag as its JSON text,
// anything else (missing, null, object, array, `obj` not an object) gives the fallback.
using jf::scalar_text;
// The member as an object / array; an empty one when missing or of another type.
inline const json& object_of(const json& obj, std::string_view key) { return jf::object_or_empty(obj, key); }
inline const json& array_of(const json& obj, std::string_view key) { return jf::array_or_empty(obj, key); }
// Nested object path, e.g. object_at(scene, {"prompt_video", "scene"}).
using jf::object_at;

// The scenes (`content`) of a document; empty when absent.
const json& scenes_of(const json& document);
// Scene-level `voiceover.text` (the only place readers of the voice-over look).
std::string scene_voiceover_text(const json& scene);
// What a scene card previews: voiceover.text, else subtitle.text, else content.
std::string scene_preview_text(const json& scene);

// ---- typed view --------------------------------------------------------------------------
struct HairDetails {
  std::string style, length, color;
};
struct EyeDetails {
  std::string color, shape;
};
struct SkinDetails {
  std::string tone, color, details;
};
struct FaceDetails {
  std::string features;
};
struct CharacterDetails {
  std::optional<HairDetails> hair;
  std::optional<EyeDetails> eyes;
  std::optional<SkinDetails> skin;
  std::optional<FaceDetails> face;
};
struct Clothing {
  std::string headwear = "None";
  std::string top, bottom, footwear;
};
struct Voice {
  std::string language = "English";
  std::string tone = "Neutral";
};

struct Character {
  std::string id;
  std::string name;
  std::string type = "Realistic";
  std::string description, age, gender, personality, skin_race, skin_color, height, weight,
      occupation, avatar;
  std::optional<Clothing> clothing;
  std::optional<CharacterDetails> details;
  std::optional<Voice> voice;

  // Every key; absent parts as null.
  json to_json() const;
  // Fills only the flat text fields.
  static Character from_json(const json& j);
};

struct Subtitle {
  std::string language = "English";
  std::string text;
};
struct Voiceover {
  std::string text;
  std::string gender = "Auto-detect";
};
struct Narrator {
  std::string voice = "Auto-detect";
  std::string gender = "Auto-detect";
};

struct SceneInfo {
  std::string description, action, background;
  std::string visual_style = "Cinematic";
  std::string time_of_day = "Day";
  std::string space_type = "Indoor";
  std::vector<std::string> characters;
  json dialogue = json::array();

  json to_json() const;
};

struct ScenePrompt {
  SceneInfo scene;
  std::vector<Character> characters;

  json to_json() const;
};

struct Scene {
  std::string segment_id;
  std::string content;
  std::string aspect_ratio = "9:16";
  std::optional<Subtitle> subtitle;
  std::optional<Voiceover> voiceover;
  std::optional<ScenePrompt> prompt_video;

  json to_json() const;
};

struct VideoScript {
  std::string title;
  std::string summary, hashtags;
  std::vector<Character> characters;
  std::optional<Narrator> narrator;
  std::vector<Scene> content;
  std::optional<json> usage;

  json to_json() const;
  // Reads back title ("Untitled" when absent), summary, hashtags, cast and usage; not the
  // scenes or the narrator.
  static VideoScript from_json(const json& j);
};

}  // namespace calderix::models
