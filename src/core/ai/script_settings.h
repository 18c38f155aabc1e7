#pragma once
// The script generator's options as settings.json keeps them, written by its screen and by the
// local API. Their defaults are ScriptOptions' own; the screen differs only where it offers
// "Default" as a choice of its own.
#include <optional>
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

// The screen's own choice of "no choice": no style for the two styles, ScriptOptions' own shot
// and dimension. "None" is no subtitle language.
inline constexpr std::string_view kScreenChoice = "Default";
inline constexpr std::string_view kNoLanguage = "None";

namespace detail {
// A string, number or boolean member as text; nothing for any other kind or a missing one.
inline std::optional<std::string> choice(const json& settings, std::string_view key) {
  const json* m = jf::member(settings, key);
  if (!m || !(m->is_string() || m->is_number() || m->is_boolean())) return std::nullopt;
  return jf::scalar_text(settings, key);
}
inline std::optional<std::string> unless(std::string value, std::string_view none) {
  if (value == none) return std::nullopt;
  return value;
}
}  // namespace detail

struct ScriptOptionKey {
  std::string_view name;
  json screen_default;
  json api_default;
  // Puts the settings object's member of this key on a run's options; a missing member or one
  // of another kind leaves them as they are.
  void (*take_choice)(ScriptOptions& o, const json& settings);
};

// The 14 script option keys, in the order the local API answers them.
inline const std::vector<ScriptOptionKey>& script_option_keys() {
  static const std::vector<ScriptOptionKey> keys = [] {
    const ScriptOptions d;
    const json screen_choice = std::string(kScreenChoice);
    namespace k = script_key;
    using detail::choice;
    using detail::unless;
    using O = ScriptOptions;
    return std::vector<ScriptOptionKey>{
        {k::model, d.model, d.model,
         [](O& o, const json& s) { if (auto v = choice(s, k::model)) o.model = *v; }},
        {k::visual_style, screen_choice, d.visual_style.value_or(""),
         [](O& o, const json& s) { if (auto v = choice(s, k::visual_style)) o.visual_style = unless(*v, kScreenChoice); }},
        {k::character_style, d.character_style.value_or(""), d.character_style.value_or(""),
         [](O& o, const json& s) {
           if (auto v = choice(s, k::character_style)) o.character_style = unless(*v, kScreenChoice);
         }},
        {k::shot_type, screen_choice, d.shot_type,
         [](O& o, const json& s) { if (auto v = choice(s, k::shot_type); v && *v != kScreenChoice) o.shot_type = *v; }},
        {k::dimension, screen_choice, d.dimension,
         [](O& o, const json& s) { if (auto v = choice(s, k::dimension); v && *v != kScreenChoice) o.dimension = *v; }},
        {k::aspect_ratio, d.aspect_ratio, d.aspect_ratio,
         [](O& o, const json& s) { if (auto v = choice(s, k::aspect_ratio)) o.aspect_ratio = *v; }},
        {k::scene_count_mode, d.scene_count_mode, d.scene_count_mode,
         [](O& o, const json& s) { if (auto v = choice(s, k::scene_count_mode)) o.scene_count_mode = *v; }},
        {k::min_scenes, d.min_scenes, d.min_scenes,
         [](O& o, const json& s) { o.min_scenes = static_cast<int>(jf::int_or(s, k::min_scenes, o.min_scenes)); }},
        {k::max_scenes_per_chunk, d.max_scenes_per_chunk, d.max_scenes_per_chunk,
         [](O& o, const json& s) {
           o.max_scenes_per_chunk = static_cast<int>(jf::int_or(s, k::max_scenes_per_chunk, o.max_scenes_per_chunk));
         }},
        {k::audio_mode, d.audio_mode, d.audio_mode,
         [](O& o, const json& s) { if (auto v = choice(s, k::audio_mode)) o.audio_mode = *v; }},
        // A run leaves these unset unless asked; the settings file names what the screen shows.
        {k::subtitle_language, d.subtitle_language.value_or("English"), d.subtitle_language.value_or("English"),
         [](O& o, const json& s) {
           if (auto v = choice(s, k::subtitle_language)) o.subtitle_language = unless(*v, kNoLanguage);
         }},
        {k::voiceover_gender, d.voiceover_gender.value_or("Auto-detect"), d.voiceover_gender.value_or("Auto-detect"),
         [](O& o, const json& s) { if (auto v = choice(s, k::voiceover_gender)) o.voiceover_gender = *v; }},
        {k::no_text_in_video, d.no_text_in_video, d.no_text_in_video,
         [](O& o, const json& s) { o.no_text_in_video = jf::bool_or(s, k::no_text_in_video, o.no_text_in_video); }},
        {k::overall_context, d.overall_context, d.overall_context,
         [](O& o, const json& s) { if (auto v = choice(s, k::overall_context)) o.overall_context = *v; }},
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

// The screen's default of one key (null for a name that is none).
inline const json& screen_default(std::string_view name) {
  static const json none;
  for (const auto& k : script_option_keys())
    if (k.name == name) return k.screen_default;
  return none;
}

// A run's options from a settings object (the screen's choices, a node's fields): ScriptOptions'
// own defaults, with what the object sets put over them. A dialogue has no narrator's voice.
inline ScriptOptions script_run_options(const json& settings) {
  ScriptOptions o;
  for (const auto& k : script_option_keys()) k.take_choice(o, settings);
  if (o.audio_mode == "dialogue") o.voiceover_gender.reset();
  return o;
}

}  // namespace calderix::ai
