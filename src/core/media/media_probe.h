#pragma once
// What the subtitle tools ask ffprobe about a media file. Each caller picks its own
// fallback (0, 60 s, the last subtitle's end), so a failed probe is an empty answer here.
#include <filesystem>
#include <optional>
#include <string>

namespace calderix::media {

// format=duration in seconds; nothing when ffprobe is missing, fails or prints no number.
std::optional<double> probe_duration(const std::filesystem::path& media);

struct VideoSize {
  int width = 0;
  int height = 0;
};
// Width and height of the first video stream; nothing without one.
std::optional<VideoSize> probe_video_size(const std::filesystem::path& media);

// The streams of a media file as a merge needs them.
struct MediaStreams {
  bool has_video = false;
  bool has_audio = false;
  int width = 0;
  int height = 0;
  std::string frame_rate;           // the first video stream's "num/den", empty when unknown
  std::optional<double> duration;   // seconds: the container's, else the first stream's
};
// Nothing when ffprobe cannot read the file; `error` then holds its last error lines.
std::optional<MediaStreams> probe_streams(const std::filesystem::path& media, std::string* error = nullptr);

// The last lines of an ffmpeg/ffprobe error output (blank lines dropped), at most
// `max_lines`; "Unknown error" when there are none. Run with "-hide_banner -loglevel
// error", that is the cause, without the version banner in front of it.
std::string last_error_lines(const std::string& err, std::size_t max_lines = 6);

// A folder of our own under the system's temporary folder (mode 0700, "<prefix><pid>-" and
// an unpredictable rest), removed with everything in it when this goes away, on every path.
// A process that was killed cannot remove its folder: the next one of the same prefix
// removes the folders of processes that are gone.
class PrivateTempFolder {
 public:
  explicit PrivateTempFolder(const std::string& prefix);
  // Removes the folders of that prefix that a studio made ("<prefix><pid>-" and six letters
  // or digits, owned by this user) and whose lock (the ".lock" file the studio keeps in it
  // while it lives) nobody holds. A folder without that lock is not one of ours and stays,
  // whatever its name.
  static void remove_stale(const std::string& prefix);
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;  // held for the folder's life
};

// What killed burn-ins and subtitle generations left in the temporary folder; the studio
// calls it at its start.
void remove_stale_work_folders();

}  // namespace calderix::media
