#pragma once
// Speech segments: the record the TTS Generator voices one request at a time, and the
// readers and writer of the segment files it loads (SRT and a JSON array).
//
// These readers work in milliseconds and belong to the speech side. The subtitle studio
// reads SRT in seconds (core/media/subtitle_timing.h); both take their cues from the one
// cue reader (core/util/srt_cues.h), so they find the same cues at the same times. Files
// reach both decoded as text::read_text_file decodes them (byte-order marks, line ends).
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace calderix::tts {

// Where a segment is in a voicing run. Segment files carry no state; the text form is for
// logs and test output.
enum class SegmentStatus : std::uint8_t { Idle, Queued, Processing, Done, Error };
// "idle", "queued", "processing", "done", "error".
std::string_view status_text(SegmentStatus status);

// An optional text behind one pointer (a fifth of std::optional<std::string>'s size): most
// segments carry none, and a film's worth of word cues is hundreds of thousands of records.
// Reads and assigns like the std::optional it stands for.
class OptionalText {
 public:
  OptionalText() = default;
  OptionalText(std::nullopt_t) {}  // NOLINT: as std::optional
  OptionalText(std::string s) : v_(std::make_unique<std::string>(std::move(s))) {}  // NOLINT
  OptionalText(const std::optional<std::string>& o) : v_(o ? std::make_unique<std::string>(*o) : nullptr) {}  // NOLINT
  OptionalText(const OptionalText& o) : v_(o.v_ ? std::make_unique<std::string>(*o.v_) : nullptr) {}
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(const OptionalText& o) {
    if (this != &o) v_ = o.v_ ? std::make_unique<std::string>(*o.v_) : nullptr;
    return *this;
  }
  OptionalText& operator=(OptionalText&&) noexcept = default;
  OptionalText& operator=(std::nullopt_t) {
    v_.reset();
    return *this;
  }
  OptionalText& operator=(std::string s) {
    v_ = std::make_unique<std::string>(std::move(s));
    return *this;
  }
  OptionalText& operator=(const char* s) { return *this = std::string(s); }

  bool has_value() const noexcept { return v_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& operator*() const { return *v_; }
  std::string& operator*() { return *v_; }
  const std::string* operator->() const { return v_.get(); }
  std::string* operator->() { return v_.get(); }
  const std::string& value() const {
    if (!v_) throw std::bad_optional_access();
    return *v_;
  }
  std::string value_or(std::string fallback) const { return v_ ? *v_ : fallback; }
  void reset() noexcept { v_.reset(); }
  operator std::optional<std::string>() const {  // NOLINT: as std::optional
    return v_ ? std::optional<std::string>(*v_) : std::nullopt;
  }

  // Only between two of these (no conversions), beside the comparisons with text and none.
  template <typename T>
    requires std::same_as<T, OptionalText>
  friend bool operator==(const OptionalText& a, const T& b) {
    return a.v_ ? (b.v_ && *a.v_ == *b.v_) : !b.v_;
  }
  friend bool operator==(const OptionalText& a, std::string_view b) { return a.v_ && *a.v_ == b; }
  friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.v_; }
  friend void PrintTo(const OptionalText& t, std::ostream* os) {
    if (t) *os << '"' << *t << '"';
    else *os << "(nullopt)";
  }

 private:
  std::unique_ptr<std::string> v_;
};

// Fields are laid out small first: a segment record is held once per cue.
struct Subtitle {
  int id = 0;  // position in its source, from 1; a merged segment keeps its first part's id
  SegmentStatus status = SegmentStatus::Idle;
  bool is_merged = false;
  int retry_count = 0;
  int original_count = 1;
  std::string text;
  double start_time = 0.0;  // milliseconds
  double end_time = 0.0;    // milliseconds
  // Lower case; "female" picks the female voice. A JSON file may give a non-text gender,
  // which leaves none (and counts as not female).
  std::optional<std::string> gender = std::string("male");
  std::string style;
  OptionalText voice;
  OptionalText audio_path;
  std::string audio_bytes;  // the complete WAV file once voiced (raw bytes)
  OptionalText error;
  std::vector<int> merged_ids;

  double duration_seconds() const { return (end_time - start_time) / 1000.0; }
  bool is_female() const { return gender && *gender == "female"; }
};

// A segment file that cannot be read as segments ("Invalid JSON: ...").
class SegmentFileError : public Error {
 public:
  explicit SegmentFileError(const std::string& message) : Error(ErrorKind::InvalidInput, message) {}
};

// Never fails on content: whatever does not form a cue is skipped. Cues as
// srt::for_each_cue finds them; ids follow the cues' positions (a block without a cue, or a
// cue without a text line or with tags alone, leaves a gap). The text lines are joined by
// one blank ("<br>", and "\N" in ASS text, are blanks too; any other backslash is text);
// formatting tags and ASS override blocks ({\an8}) are taken out and character references
// decoded; a "<" that starts no tag stays ("5 < 6 and 7 > 3").
std::vector<Subtitle> parse_srt(std::string_view content);

// How a JSON file's times were read: the factor from its unit to milliseconds, and whether
// the file reads as speech in another unit just as well (the unit is then open, and the
// screen says which one it took). An SRT file's times are never open.
struct TimeReading {
  double to_ms = 1.0;
  bool open = false;
};

// The units a JSON file's times may be in, as factors to milliseconds: seconds,
// milliseconds, microseconds, 100 ns ticks.
inline constexpr double kTimeUnits[] = {1000.0, 1.0, 0.001, 0.0001};

// Throws SegmentFileError with "Invalid JSON: <cause>", "JSON must be an array of subtitle
// objects", or a text naming the element whose text/start/end has the wrong kind. The
// unit of the times (seconds, milliseconds, microseconds or 100 ns ticks, fractions or not) is decided
// once for the whole file, as the one under which the file reads as speech: the characters
// a second of the typical cue (the median, so one outlier has no say) within what people
// speak or show, a label (a note alone, a bracketed sound, a numbered title) held no longer
// than what it names goes on, and the file not running past 12 hours of media. A cue
// without a length (no end, or an end equal to its start) is judged by the step to the next
// start, as speech; only a title may stay until the next however long. A cue without an end
// ends where the next starts, the last (or one the next does not follow) as long as its
// words take (estimate_subtitle_duration). A text is
// what it shows, as parse_srt reads it: tags and override blocks out, references decoded.
// With `to_ms` the times are read in that unit (the user's choice where the reading is open);
// the reading still says whether the file's own reading was open.
std::vector<Subtitle> parse_json_subtitles(std::string_view content, TimeReading* reading = nullptr,
                                           std::optional<double> to_ms = std::nullopt);

// Milliseconds of a leading "H:MM:SS,mmm" (or with a full stop), hours of any length, the
// fraction right-filled to milliseconds; 0 when the text does not begin with one.
long long parse_srt_time(std::string_view text);

// "HH:MM:SS,mmm" of a number of milliseconds (fractions cut off; negative counts as 0).
std::string format_time_srt(double ms);

// The one reader of subtitle files for every screen and node: the file is decoded by its
// byte-order mark (UTF-8, UTF-16 or UTF-32 in either order; unmarked text must be UTF-8,
// else "File is not valid UTF-8 text: ..." names the first bad byte), then ".srt" ->
// parse_srt, ".json" -> parse_json_subtitles (any letter case); any other name is read as
// SRT and as JSON only when that fails. An ".srt" file is read line by line, never held
// whole. File errors throw calderix::Error.
std::vector<Subtitle> parse_subtitle_file(const std::filesystem::path& path, TimeReading* reading = nullptr,
                                          std::optional<double> to_ms = std::nullopt);

// The SRT text export_srt writes (cues numbered from 1, each followed by an empty line).
std::string format_srt(const std::vector<Subtitle>& segments);

// Writes format_srt's text as UTF-8 with the platform's line ends, through a temporary
// file renamed over the target. Throws calderix::Error (Internal) on failure.
void export_srt(const std::vector<Subtitle>& segments, const std::filesystem::path& path);

}  // namespace calderix::tts
