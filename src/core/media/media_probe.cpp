#include "core/media/media_probe.h"

#include <cmath>
#include <random>

#ifndef _WIN32
#include <cstdlib>
#endif

#include "core/config.h"
#include "core/util/error.h"
#include "core/util/process.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace fs = std::filesystem;

namespace calderix::media {

namespace {
constexpr auto kProbeTimeout = std::chrono::seconds(60);
}

std::optional<double> probe_duration(const fs::path& media) {
  process::Options opts;
  opts.timeout = kProbeTimeout;
  const auto r = process::run(config::program_path("ffprobe"),
                              {"-v", "error", "-show_entries", "format=duration", "-of",
                               "default=noprint_wrappers=1:nokey=1", media.string()},
                              opts);
  if (!r.ok()) return std::nullopt;
  const auto v = py::py_float(text::strip(r.out));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

std::optional<VideoSize> probe_video_size(const fs::path& media) {
  process::Options opts;
  opts.timeout = kProbeTimeout;
  const auto r = process::run(config::program_path("ffprobe"),
                              {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                               "csv=p=0", media.string()},
                              opts);
  if (!r.ok()) return std::nullopt;
  const auto fields = text::split(text::strip(r.out), ",");
  if (fields.size() < 2) return std::nullopt;
  const auto w = py::py_int(fields[0]);
  const auto h = py::py_int(fields[1]);
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return VideoSize{static_cast<int>(*w), static_cast<int>(*h)};
}

PrivateTempFolder::PrivateTempFolder(const std::string& prefix) {
#ifndef _WIN32
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw Error::internal("Cannot create a temporary folder");
  path_ = pattern;
#else
  std::random_device rd;
  for (int attempt = 0; attempt < 20 && path_.empty(); ++attempt) {
    fs::path p = fs::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) path_ = p;
  }
  if (path_.empty()) throw Error::internal("Cannot create a temporary folder");
#endif
}

PrivateTempFolder::~PrivateTempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace calderix::media
