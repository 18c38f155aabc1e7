#pragma once
// Tiny media made with ffmpeg's lavfi sources for the subtitle tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/util/process.h"

namespace calderix::media::testing {

inline bool make_media(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-hide_banner", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  return process::run("ffmpeg", full).ok();
}

// A mono tone at a low rate: six minutes cost about 3 MB and a moment to cut.
inline std::filesystem::path make_tone(const std::filesystem::path& out, double seconds) {
  EXPECT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=" + std::to_string(seconds),
                          "-ac", "1", "-c:a", "pcm_s16le", out.string()}));
  return out;
}

// Raw s16le mono samples at `rate` of the media's audio.
inline std::string decode_s16le(const std::filesystem::path& media, int rate) {
  return process::run("ffmpeg", {"-v", "error", "-i", media.string(), "-ac", "1", "-ar", std::to_string(rate), "-f",
                                 "s16le", "-"})
      .out;
}

}  // namespace calderix::media::testing
