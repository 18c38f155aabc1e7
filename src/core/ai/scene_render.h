#pragma once
// The two texts a user pastes into a video tool for one scene of a video-script document:
// the Prompt Line (labelled parts in one line) and TOON (a header line of field names, then
// one line of values per record). Both read the scene and change nothing.
//
// Values are written the way Python's str() writes them (20, 20.0, True, ['a']) and a value
// counts as given by Python truthiness, so 0, false, "" and empty containers are left out.
// A missing key or null is empty; a prompt_video, scene, details, hair, eyes or clothing that
// is not an object is absent, and so is a characters member that is not a list.
#include <nlohmann/json.hpp>

#include <string>

namespace calderix::ai {

using json = nlohmann::ordered_json;

std::string scene_prompt_line(const json& scene);
std::string scene_toon(const json& scene, bool include_voiceover);

// Every scene of `document`: "Scene N: <prompt line>" joined by an empty line.
std::string all_prompt_lines(const json& document);
// Every scene of `document`: "# Scene N", its TOON text and "---", one block after another.
std::string all_toon(const json& document, bool include_voiceover);

}  // namespace calderix::ai
