#include "core/media/waveform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>

#include "core/config.h"
#include "core/media/media_probe.h"
#include "core/util/log.h"
#include "core/util/process.h"

namespace fs = std::filesystem;

namespace calderix::media {

namespace {
// Only peaks are kept, so the resampler needs no long anti-alias filter: the short one
// makes the pass cost about what the decode alone costs.
constexpr const char* kResample = "aresample=4000:filter_size=2:phase_shift=0";
// "-flush_packets 0" lets ffmpeg fill its output buffer before writing: otherwise every
// decoded frame (~200 bytes here) is its own pipe write, and the two processes wake each
// other ~40 times per second of media.
}  // namespace

double get_video_duration(const fs::path& media) { return probe_duration(media).value_or(60.0); }

std::vector<float> waveform_levels(std::string_view bytes, int points) {
  const std::size_t n = bytes.size() / 2;
  const std::size_t want = static_cast<std::size_t>(std::max(0, points));
  std::vector<float> levels;
  if (want == 0) return levels;
  const std::size_t chunk = std::max<std::size_t>(1, n / want);
  levels.reserve(std::min(want, n / chunk + 1));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t b = 0; b < n && levels.size() < want; b += chunk) {
    const std::size_t e = std::min(n, b + chunk);
    int peak = 0;
    for (std::size_t i = b; i < e; ++i) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
      peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    levels.push_back(std::min(1.0f, static_cast<float>(peak) / 32768.0f));
  }
  levels.resize(want, 0.0f);
  return levels;
}

std::vector<float> generate_waveform_data(const fs::path& media, int points) {
  const std::size_t want = static_cast<std::size_t>(std::max(0, points));
  std::error_code ec;
  if (!fs::exists(media, ec)) return std::vector<float>(want, 0.0f);
  // The length only decides whether there is anything to draw: probed beside the decode,
  // so it adds no time to it.
  auto length = std::async(std::launch::async, [&media] { return get_video_duration(media); });
  const auto r = process::run(config::program_path("ffmpeg"),
                              {"-v", "error", "-i", media.string(), "-ac", "1", "-filter:a", kResample, "-map",
                               "0:a", "-c:a", "pcm_s16le", "-flush_packets", "0", "-f", "data", "-"},
                              {});
  if (length.get() <= 0) return std::vector<float>(want, 0.0f);
  if (!r.started) {
    log::console("Error generating waveform: " + r.error);
    return std::vector<float>(want, 0.1f);
  }
  if (r.out.size() < 2) return std::vector<float>(want, 0.1f);
  return waveform_levels(r.out, points);
}

}  // namespace calderix::media
