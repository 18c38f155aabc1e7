#pragma once
// Joins voiced speech segments into one audio file, in order, with a short silence between
// neighbours, and writes it as WAV or MP3 (libsndfile; no ffmpeg needed).
//
// The joined audio takes the highest sample rate, channel count and sample width among
// its parts (Gemini speech is 24 kHz mono 16-bit throughout, so nothing is converted
// there); silence is made at that rate. Output goes to a temporary file beside the target
// that is renamed over it, so a failed merge never leaves half a file.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/tts/segments.h"

namespace calderix::tts {

// Parts that cannot be joined (InvalidInput) or a result that cannot be written.
class AudioMergeError : public Error {
 public:
  explicit AudioMergeError(const std::string& message, ErrorKind kind = ErrorKind::InvalidInput)
      : Error(kind, message) {}
};

// One item to join: the bytes of a WAV file, or the path of an audio file in any format
// libsndfile reads.
struct AudioBytes {
  std::string data;
};
using AudioItem = std::variant<AudioBytes, std::filesystem::path>;

struct SubtitleMergeResult {
  std::filesystem::path path;
  int merged = 0;   // segments whose audio went into the file
  int skipped = 0;  // kept segments whose audio could not be decoded
  // Merged segments whose file held less audio than its header declares (cut off in
  // transfer or on disk): what decoded went in, and a warning named the segment.
  int short_audio = 0;
};

class AudioMerger {
 public:
  using ProgressCallback = std::function<void(int done, int total)>;

  explicit AudioMerger(int gap_ms = 100) : gap_ms_(gap_ms) {}

  int gap_ms() const { return gap_ms_; }
  void set_progress_callback(ProgressCallback callback) { progress_ = std::move(callback); }

  // Joins the "done" segments that carry audio, sorted by id. Nothing to join: nullopt and
  // no file is touched. A segment whose bytes do not decode is skipped (console line
  // "Error merging segment <id>: <cause>", no gap for it) and counted in `skipped`; when
  // none decodes, AudioMergeError is thrown and no file is written. ".mp3" in any letter
  // case gives MP3, any other extension WAV. Write errors throw AudioMergeError.
  std::optional<SubtitleMergeResult> merge_from_subtitles(const std::vector<Subtitle>& segments,
                                                          const std::filesystem::path& output_path);

  // Joins the items with gap_ms between neighbours and writes `format` ("wav" or "mp3").
  // Throws "No audio files to merge" for an empty list and AudioMergeError naming the item
  // that cannot be read.
  static std::filesystem::path merge_audio_files(const std::vector<AudioItem>& items,
                                                 const std::filesystem::path& output_path,
                                                 int gap_ms = 100, const std::string& format = "wav");

  // The same for WAV file contents, giving the bytes of one WAV file. Empty items are
  // skipped without a gap; an empty list throws "No audio bytes to merge".
  static std::string merge_audio_bytes(const std::vector<std::string>& items, int gap_ms = 100);

  // Length in seconds (whole milliseconds / 1000); 0.0 when the file cannot be read.
  static double get_audio_duration(const std::filesystem::path& path);

 private:
  int gap_ms_;
  ProgressCallback progress_;
};

}  // namespace calderix::tts
