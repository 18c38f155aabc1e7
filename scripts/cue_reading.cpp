// What a cue reader of a build gives for each file, one JSON line a file, for
// scripts/compare-builds, which compiles this against each build's own sources and libraries:
//   cue_reading speech|studio FILE...
// speech: the speech segment reader of the TTS screen; studio: the Subtitle Studio's SRT import.
#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/media/subtitle_timing.h"
#include "core/tts/segments.h"

namespace {

using Json = nlohmann::ordered_json;

Json speech(const std::filesystem::path& file) {
  Json out = Json::array();
  for (const auto& s : calderix::tts::parse_subtitle_file(file))
    out.push_back({{"id", s.id},
                   {"text", s.text},
                   {"start_ms", s.start_time},
                   {"end_ms", s.end_time},
                   {"gender", s.gender ? Json(*s.gender) : Json()},
                   {"style", s.style}});
  return out;
}

Json studio(const std::filesystem::path& file) {
  Json out = Json::array();
  for (const auto& e : calderix::media::read_srt_file(file))
    out.push_back({{"start", e.start}, {"end", e.end}, {"text", e.text}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::string(argv[1]) != "speech" && std::string(argv[1]) != "studio")) {
    std::cerr << "usage: cue_reading speech|studio FILE...\n";
    return 2;
  }
  const bool is_speech = std::string(argv[1]) == "speech";
  for (int i = 2; i < argc; ++i) {
    Json line{{"file", argv[i]}};
    try {
      line["reading"] = is_speech ? speech(argv[i]) : studio(argv[i]);
    } catch (const std::exception& e) {
      line["error"] = e.what();
    }
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  }
  return 0;
}
