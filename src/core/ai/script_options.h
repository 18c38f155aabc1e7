#pragma once
// Every setting of one script-generation run, shared by the script screen, the local API's
// script route and the script generator workflow node.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace calderix::ai {

using json = nlohmann::ordered_json;

// {"stage": text, "percentage": 0..100} plus "current_chunk"/"total_chunks" when chunked.
using ProgressCallback = std::function<void(const json& progress)>;

struct ScriptOptions {
  std::string model = "gemini-2.5-flash";  // the caller's record; the generator uses its own
  std::optional<std::string> visual_style = std::string("Cinematic");
  std::optional<std::string> character_style = std::string("Default");
  std::string shot_type = "Dynamic";
  std::string dimension = "3D";
  std::string aspect_ratio = "9:16";
  std::string scene_count_mode = "auto";  // "auto", "calculated" or "min"
  int min_scenes = 5;
  int max_scenes_per_chunk = 10;
  bool no_text_in_video = false;
  std::optional<std::string> subtitle_language;
  std::optional<std::string> voiceover_gender;
  json character_list = json::array();
  std::string overall_context;
  std::string audio_mode = "narrator";  // "narrator" or "dialogue"
  ProgressCallback on_progress;
};

// An optional text counts as given when present and not empty.
inline bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace calderix::ai
