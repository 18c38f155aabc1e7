// Waveform peaks: the level arithmetic as a table, and ffmpeg's decode of real files.
#include "core/media/waveform.h"

#include <gtest/gtest.h>

#include "fakes/test_support.h"
#include "media_fixtures.h"

namespace calderix::media {
namespace {

namespace fs = std::filesystem;
using calderix::testing::TempDir;

std::string samples(const std::vector<int>& values) {
  std::string out;
  for (int v : values) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(WaveformLevels, ChunksPadsAndCuts) {
  // One second at 4,000 samples: chunk size 13 gives 308 levels, cut to 300.
  const auto second = waveform_levels(samples(std::vector<int>(4000, 16384)), 300);
  ASSERT_EQ(second.size(), 300u);
  EXPECT_FLOAT_EQ(second.back(), 0.5f);
  // 100 samples: 100 levels, then 200 zeros.
  const auto few = waveform_levels(samples(std::vector<int>(100, -32768)), 300);
  ASSERT_EQ(few.size(), 300u);
  EXPECT_FLOAT_EQ(few[99], 1.0f);
  EXPECT_FLOAT_EQ(few[100], 0.0f);
  // The peak of each chunk, by magnitude.
  const auto peaks = waveform_levels(samples({0, -8192, 100, 32767, 0, 0}), 3);
  ASSERT_EQ(peaks.size(), 3u);
  EXPECT_FLOAT_EQ(peaks[0], 0.25f);
  EXPECT_NEAR(peaks[1], 32767.0f / 32768.0f, 1e-6);
  EXPECT_FLOAT_EQ(peaks[2], 0.0f);
}

TEST(WaveformData, FromRealFiles) {
  TempDir dir;
  const auto tone = testing::make_tone(dir / "tone.wav", 2);
  const auto levels = generate_waveform_data(tone, 300);
  ASSERT_EQ(levels.size(), 300u);
  // lavfi's sine has an amplitude of 1/8.
  for (float v : levels) EXPECT_NEAR(v, 0.125f, 0.01f);
  EXPECT_NEAR(get_video_duration(tone), 2.0, 0.05);

  const fs::path silent_video = dir / "video_only.mp4";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "color=c=black:s=32x32:r=5:d=1", silent_video.string()}));
  EXPECT_EQ(generate_waveform_data(silent_video, 300), std::vector<float>(300, 0.1f));
  EXPECT_EQ(generate_waveform_data(dir / "missing.mp4", 300), std::vector<float>(300, 0.0f));
  EXPECT_DOUBLE_EQ(get_video_duration(dir / "missing.mp4"), 60.0);
}

}  // namespace
}  // namespace calderix::media
