#pragma once
// The script generator's options as settings.json keeps them, written by its screen and by the
// local API. Their defaults are ScriptOptions' own; the screen differs only where it offers
// "Default" as a choice of its own.
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/script_options.h"
#include "core/settings_json.h"

namespace calderix::ai {

namespace script_key {
inline constexpr std::string_view model = "model";
inline constexpr std::string_view visual_style = "visual_style";
inline constexpr std::string_view character_style = "character_style";
inline constexpr std::string_view shot_type = "shot_type";
inline constexpr std::string_view dimension = "dimension";
inline constexpr std::string_view aspect_ratio = "aspect_ratio";
inline constexpr std::string_view scene_count_mode = "scene_count_mode";
inline constexpr std::string_view min_scenes = "min_scenes";
inline constexpr std::string_view max_scenes_per_chunk = "max_scenes_per_chunk";
inline constexpr std::string_view audio_mode = "audio_mode";
inline constexpr std::string_view subtitle_language = "subtitle_language";
inline constexpr std::string_view voiceover_gender = "voiceover_gender";
inline constexpr std::string_view no_text_in_video = "no_text_in_video";
inline constexpr std::string_view overall_context = "overall_context";
}  // namespace script_key

// The script options' defaults depend on the reader: the screen offers "Default" for the visual
// style, shot type and dimension, where the local API's script routes give ScriptOptions' own.
enum class ScriptDefaults { Screen, Api };

struct ScriptOptionKey {
  std::string_view name;
  json screen_default;
  json api_default;
};

// The 14 script option keys, in the order the local API answers them.
inline const std::vector<ScriptOptionKey>& script_option_keys() {
  static const std::vector<ScriptOptionKey> keys = [] {
    const ScriptOptions d;
    const json screen_choice = "Default";
    namespace k = script_key;
    return std::vector<ScriptOptionKey>{
        {k::model, d.model, d.model},
        {k::visual_style, screen_choice, d.visual_style.value_or("")},
        {k::character_style, d.character_style.value_or(""), d.character_style.value_or("")},
        {k::shot_type, screen_choice, d.shot_type},
        {k::dimension, screen_choice, d.dimension},
        {k::aspect_ratio, d.aspect_ratio, d.aspect_ratio},
        {k::scene_count_mode, d.scene_count_mode, d.scene_count_mode},
        {k::min_scenes, d.min_scenes, d.min_scenes},
        {k::max_scenes_per_chunk, d.max_scenes_per_chunk, d.max_scenes_per_chunk},
        {k::audio_mode, d.audio_mode, d.audio_mode},
        // A run leaves these unset unless asked; the settings file names what the screen shows.
        {k::subtitle_language, d.subtitle_language.value_or("English"), d.subtitle_language.value_or("English")},
        {k::voiceover_gender, d.voiceover_gender.value_or("Auto-detect"), d.voiceover_gender.value_or("Auto-detect")},
        {k::no_text_in_video, d.no_text_in_video, d.no_text_in_video},
        {k::overall_context, d.overall_context, d.overall_context},
    };
  }();
  return keys;
}

// The script options of a settings object, in key order. The local API answers a key that
// the object has whatever its value is; the screen takes it only when it is of the kind of
// its default, so one wrong-typed member leaves only itself at its default. A missing key
// gives the reader's default; an empty object gives all of them.
inline json script_options(const json& settings, ScriptDefaults defaults) {
  json out = json::object();
  for (const auto& k : script_option_keys()) {
    const std::string name(k.name);
    const json& def = defaults == ScriptDefaults::Screen ? k.screen_default : k.api_default;
    const json* stored = jf::member(settings, name);
    if (stored && defaults == ScriptDefaults::Api) out[name] = *stored;
    else out[name] = settings::typed_member(settings, name, def).value_or(def);
  }
  return out;
}

}  // namespace calderix::ai
