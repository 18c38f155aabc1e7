#pragma once
// The one reader of SRT cues, as a viewer reads them; the speech segments and the subtitle
// studio make their records from what it finds.
//
// Cues are separated by lines that are empty or hold only white space. A cue's time line is
// the first line of its block that begins with a time pair, "T --> T" (after white space of
// any kind, direction marks or a byte-order mark, and after the cue number on the same line;
// white space or none around the arrow, position hints after it); lines
// before it (the cue number, or anything else) are not text, and a line holding a time pair
// only inside its words is text. A later time line, with the cue-number line before it,
// starts the next cue even without an empty line between them, and so does a later line of
// a later cue's number and its time pair ("2 00:00:03,000 --> ...", or "5 ..." after cue 2:
// numbering may skip). A line that is a number is the cue's text unless the time line it
// numbers follows it and, under a cue without a number, it is the next cue's number (counted
// on from the file's last number, else from 1): a countdown "9", "8" glued before numbered
// time lines, or under cues without numbers, stays text, while files joined end to end may
// start again at 1. A cue may have no text line (a time line alone, or one with only blank
// lines under it): it is still a cue, with no text to voice or show. A time is hours,
// minutes and seconds of
// any number of digits joined by ":", then optionally "," or "." and a decimal fraction:
// "00:00:05,000", "0:0:5,000", "00:00:05.5" and "00:00:05" all read; as in WebVTT the hours
// may be left out before a fraction ("00:05.000").
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::srt {

struct Cue {
  // Counted from 0 over the blocks of the file (a block without a cue takes a place too)
  // and the cues found inside one block.
  std::size_t position = 0;
  double start_ms = 0;  // whole milliseconds (a fraction beyond them is cut off)
  double end_ms = 0;
  // The text lines as written (no line ends), none for a cue without text: a backslash or a
  // tag inside a line is the text's own.
  std::vector<std::string> lines;
};

// Line by line, so a file can be read without holding it whole.
class CueReader {
 public:
  using Sink = std::function<void(const Cue&)>;
  // Without `keep_text` the cues come without the words of their lines (each line an empty
  // string): enough to count them, without copying what may be a very long line.
  explicit CueReader(Sink sink, bool keep_text = true) : sink_(std::move(sink)), keep_text_(keep_text) {}
  // One line, without its line end.
  void line(std::string_view line);
  // The end of the text: the last cue is handed over.
  void finish();

 private:
  void end_block();
  void emit();
  void add_line(std::string_view text);
  double next_number() const;
  bool numbers_next_cue(double number) const;
  bool number_line_numbers_next_cue(double number) const;
  Sink sink_;
  bool keep_text_ = true;
  Cue cue_;
  std::size_t text_lines_ = 0;  // lines of cue_ in use (the strings are kept for reuse)
  bool in_cue_ = false;
  bool in_block_ = false;
  bool block_had_cue_ = false;
  bool seen_block_ = false;    // a block was begun (the file's first tells a WebVTT header)
  bool header_block_ = false;  // the block being read is a WebVTT file's header
  bool pending_number_ = false;  // a cue-number line that may start the next cue
  std::string number_;
  std::optional<double> number_before_;  // the value of the line before, when a cue number
  std::optional<double> cue_number_;     // the number of the cue being read, where it has one
  std::optional<double> last_number_;    // the file's last cue number so far
  std::size_t last_numbered_position_ = 0;  // the place of the cue that had it
  std::size_t position_ = 0;
};

// Every cue of an SRT text, whose lines end in LF, CR LF or CR (a byte-order mark first is
// skipped).
void for_each_cue(std::string_view text, const CueReader::Sink& sink, bool keep_text = true);

// A time line: the line begins (after white space, direction marks, a byte-order mark or
// the cue number) with a time pair, whatever follows it (position hints) aside. A time pair
// later in a line is text.
// With `number`, the cue number may lead the line ("1 00:00:01,000 --> ..."), and is set
// there (none when the line has none); without it such a line is no time line.
bool read_time_line(std::string_view line, double& start_ms, double& end_ms, std::optional<double>* number = nullptr);

// A time at the start of the text (see above), in milliseconds; false when there is none.
bool read_time(std::string_view text, double& ms);

// Seconds of a whole number of milliseconds, as seconds and thousandths (3723456 ms is
// 3723 + 0.456), so a time reads the same as when written in seconds.
double ms_to_seconds(double ms);

}  // namespace calderix::srt
