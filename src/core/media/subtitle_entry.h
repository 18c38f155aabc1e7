#pragma once
// One timed subtitle of the subtitle generator and the subtitle studio, in seconds.
#include <optional>
#include <string>

namespace calderix::media {

struct SubtitleEntry {
  double start = 0.0;  // seconds from the start of the media
  double end = 0.0;
  std::string text;
  std::string gender_voice = "Unknown";  // as the model named it: "Male", "Female", "Unknown"
  std::optional<std::string> style_voice;

  bool operator==(const SubtitleEntry&) const = default;
};

}  // namespace calderix::media
