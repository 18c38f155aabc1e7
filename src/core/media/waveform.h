#pragma once
// Peak levels of a media file's audio for the studio's timeline: ffmpeg decodes to raw
// s16le mono at 4,000 samples per second and we keep the largest magnitude per point.
// Blocking: callers run it on a worker, never on the UI thread.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace calderix::media {

inline constexpr int kWaveformRate = 4000;

// The media's length, or 60.0 when the probe fails.
double get_video_duration(const std::filesystem::path& media);

// Exactly `points` levels in 0..1. A missing file or a length of 0 or less gives 0.0s;
// no audio or a failed decode gives 0.1s (a thin flat band).
std::vector<float> generate_waveform_data(const std::filesystem::path& media, int points = 200);

// Levels of raw s16le samples: chunks of max(1, samples / points), each min(1, peak / 32768),
// padded with 0.0 or cut to `points`.
std::vector<float> waveform_levels(std::string_view s16le, int points);

}  // namespace calderix::media
