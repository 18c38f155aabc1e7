#include "core/models/video_script.h"

namespace calderix::models {

namespace {
json opt_null(const auto& o) { return o ? json(*o) : json(nullptr); }
}  // namespace

const json& scenes_of(const json& document) { return array_of(document, "content"); }

std::string scene_voiceover_text(const json& scene) {
  return scalar_text(object_of(scene, "voiceover"), "text");
}

std::string scene_preview_text(const json& scene) {
  if (auto v = scene_voiceover_text(scene); !v.empty()) return v;
  if (auto s = scalar_text(object_of(scene, "subtitle"), "text"); !s.empty()) return s;
  return scalar_text(scene, "content");
}

// ---- typed view ----------------------------------------------------------------------------

void to_json(json& j, const HairDetails& v) {
  j = json{{"style", v.style}, {"length", v.length}, {"color", v.color}};
}
void to_json(json& j, const EyeDetails& v) { j = json{{"color", v.color}, {"shape", v.shape}}; }
void to_json(json& j, const SkinDetails& v) {
  j = json{{"tone", v.tone}, {"color", v.color}, {"details", v.details}};
}
void to_json(json& j, const FaceDetails& v) { j = json{{"features", v.features}}; }
void to_json(json& j, const CharacterDetails& v) {
  j = json{{"hair", opt_null(v.hair)}, {"eyes", opt_null(v.eyes)}, {"skin", opt_null(v.skin)},
           {"face", opt_null(v.face)}};
}
void to_json(json& j, const Clothing& v) {
  j = json{{"headwear", v.headwear}, {"top", v.top}, {"bottom", v.bottom}, {"footwear", v.footwear}};
}
void to_json(json& j, const Voice& v) { j = json{{"language", v.language}, {"tone", v.tone}}; }
void to_json(json& j, const Subtitle& v) { j = json{{"language", v.language}, {"text", v.text}}; }
void to_json(json& j, const Voiceover& v) { j = json{{"text", v.text}, {"gender", v.gender}}; }
void to_json(json& j, const Narrator& v) { j = json{{"voice", v.voice}, {"gender", v.gender}}; }
void to_json(json& j, const Character& v) { j = v.to_json(); }
void to_json(json& j, const Scene& v) { j = v.to_json(); }
void to_json(json& j, const ScenePrompt& v) { j = v.to_json(); }

json Character::to_json() const {
  json j = json::object();
  j["id"] = id;
  j["name"] = name;
  j["type"] = type;
  j["description"] = description;
  j["age"] = age;
  j["gender"] = gender;
  j["personality"] = personality;
  j["skin.race"] = skin_race;
  j["skin.color"] = skin_color;
  j["height"] = height;
  j["weight"] = weight;
  j["occupation"] = occupation;
  j["avatar"] = avatar;
  j["clothing"] = opt_null(clothing);
  j["details"] = opt_null(details);
  j["voice"] = opt_null(voice);
  return j;
}

Character Character::from_json(const json& j) {
  Character c;
  c.id = scalar_text(j, "id");
  c.name = scalar_text(j, "name");
  c.type = scalar_text(j, "type", "Realistic");
  c.description = scalar_text(j, "description");
  c.age = scalar_text(j, "age");
  c.gender = scalar_text(j, "gender");
  c.personality = scalar_text(j, "personality");
  c.skin_race = scalar_text(j, "skin.race");
  c.skin_color = scalar_text(j, "skin.color");
  c.height = scalar_text(j, "height");
  c.weight = scalar_text(j, "weight");
  c.occupation = scalar_text(j, "occupation");
  c.avatar = scalar_text(j, "avatar");
  return c;
}

json SceneInfo::to_json() const {
  return json{{"description", description}, {"action", action},        {"background", background},
              {"visualStyle", visual_style}, {"timeOfDay", time_of_day}, {"spaceType", space_type},
              {"characters", characters},    {"dialogue", dialogue}};
}

json ScenePrompt::to_json() const {
  return json{{"scene", scene.to_json()}, {"characters", characters}};
}

json Scene::to_json() const {
  return json{{"segmentId", segment_id},         {"content", content},
              {"aspectRatio", aspect_ratio},     {"subtitle", opt_null(subtitle)},
              {"voiceover", opt_null(voiceover)}, {"prompt_video", opt_null(prompt_video)}};
}

json VideoScript::to_json() const {
  return json{{"title", title},         {"summary", summary}, {"hashtags", hashtags},
              {"characters", characters}, {"narrator", opt_null(narrator)},
              {"content", content},     {"usage", usage ? *usage : json(nullptr)}};
}

VideoScript VideoScript::from_json(const json& j) {
  VideoScript s;
  s.title = scalar_text(j, "title", "Untitled");
  s.summary = scalar_text(j, "summary");
  s.hashtags = scalar_text(j, "hashtags");
  for (const auto& c : array_of(j, "characters"))
    if (c.is_object()) s.characters.push_back(Character::from_json(c));
  if (const json& u = object_of(j, "usage"); !u.empty()) s.usage = u;
  return s;
}

}  // namespace calderix::models
