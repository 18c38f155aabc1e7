#pragma once
// Speech segments: the record the TTS Generator voices one request at a time, and the
// readers and writer of the segment files it loads (SRT and a JSON array).
//
// These readers work in milliseconds and belong to the speech side. The subtitle studio
// has its own, looser SRT reader in seconds (core/media/subtitle_timing.h); the two are
// kept apart on purpose since they disagree on what a valid cue is, but read the same
// times. Files reach both through text::read_text_file (byte-order marks, line ends).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace calderix::tts {

// Where a segment is in a voicing run. Segment files carry no state; the text form is for
// logs and test output.
enum class SegmentStatus { Idle, Queued, Processing, Done, Error };
// "idle", "queued", "processing", "done", "error".
std::string_view status_text(SegmentStatus status);

struct Subtitle {
  int id = 0;  // position in its source, from 1; a merged segment keeps its first part's id
  std::string text;
  double start_time = 0.0;  // milliseconds
  double end_time = 0.0;    // milliseconds
  // Lower case; "female" picks the female voice. A JSON file may give a non-text gender,
  // which leaves none (and counts as not female).
  std::optional<std::string> gender = std::string("male");
  std::string style;
  std::optional<std::string> voice;
  SegmentStatus status = SegmentStatus::Idle;
  std::optional<std::string> audio_path;
  std::string audio_bytes;  // the complete WAV file once voiced (raw bytes)
  int retry_count = 0;
  std::optional<std::string> error;
  bool is_merged = false;
  int original_count = 1;
  std::vector<int> merged_ids;

  double duration_seconds() const { return (end_time - start_time) / 1000.0; }
  bool is_female() const { return gender && *gender == "female"; }
};

// A segment file that cannot be read as segments ("Invalid JSON: ...").
class SegmentFileError : public Error {
 public:
  explicit SegmentFileError(const std::string& message) : Error(ErrorKind::InvalidInput, message) {}
};

// Never fails on content: whatever does not form a cue is skipped. Blocks are separated by
// lines that are empty or hold only white space; ids follow the blocks' positions, so a
// skipped block leaves a gap. A cue whose number line is missing (time line first) is still
// read. CR LF and lone CR end lines. Times take hours of any length and one to three (or
// more) fraction digits, right-filled ("00:00:03,5" is 3,500 ms). Formatting tags and ASS
// override blocks ({\an8}) are taken out of the text and character references decoded;
// a "<" that starts no tag stays ("5 < 6 and 7 > 3").
std::vector<Subtitle> parse_srt(std::string_view content);

// Throws SegmentFileError with "Invalid JSON: <cause>", "JSON must be an array of subtitle
// objects", or a text naming the element whose text/start/end has the wrong kind. The
// unit of the times is decided once for the whole file: any time with a fraction means
// seconds; whole numbers are seconds unless they run past 12 hours of media or the typical
// cue would last over ten minutes, and then milliseconds (microseconds when the typical cue
// is 100,000 or more, or the times run past 12 hours in milliseconds).
std::vector<Subtitle> parse_json_subtitles(std::string_view content);

// Milliseconds of a leading "H:MM:SS,mmm" (or with a full stop), hours of any length, the
// fraction right-filled to milliseconds; 0 when the text does not begin with one.
long long parse_srt_time(std::string_view text);

// "HH:MM:SS,mmm" of a number of milliseconds (fractions cut off; negative counts as 0).
std::string format_time_srt(double ms);

// The one reader of subtitle files for every screen and node: the file is decoded by its
// byte-order mark (UTF-8, UTF-16 or UTF-32 in either order; unmarked text must be UTF-8,
// else "File is not valid UTF-8 text: ..." names the first bad byte), then ".srt" ->
// parse_srt, ".json" -> parse_json_subtitles (any letter case); any other name is read as
// SRT and as JSON only when that fails. File errors throw calderix::Error.
std::vector<Subtitle> parse_subtitle_file(const std::filesystem::path& path);

// The SRT text export_srt writes (cues numbered from 1, each followed by an empty line).
std::string format_srt(const std::vector<Subtitle>& segments);

// Writes format_srt's text as UTF-8 with the platform's line ends, through a temporary
// file renamed over the target. Throws calderix::Error (Internal) on failure.
void export_srt(const std::vector<Subtitle>& segments, const std::filesystem::path& path);

}  // namespace calderix::tts
