#include "core/util/srt_cues.h"

#include <cmath>
#include <optional>

#include "core/util/text.h"

namespace calderix::srt {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n'; }

// A run of digits at s[pos..] as a number (any length); advances pos.
bool digits_at(std::string_view s, std::size_t& pos, double& value, std::size_t* count = nullptr) {
  const std::size_t begin = pos;
  double v = 0;
  while (pos < s.size() && is_digit(s[pos])) v = v * 10 + (s[pos++] - '0');
  if (pos == begin) return false;
  value = v;
  if (count) *count = pos - begin;
  return true;
}

// A time at s[pos..]; advances pos past it. Hours may be left out as WebVTT leaves them
// ("00:01.000"); the fraction then says it is a time.
bool time_at(std::string_view s, std::size_t& pos, double& ms) {
  std::size_t p = pos;
  double h = 0, m = 0, sec = 0;
  if (!digits_at(s, p, h) || p >= s.size() || s[p++] != ':') return false;
  if (!digits_at(s, p, m)) return false;
  const bool has_fraction_here = p + 1 < s.size() && (s[p] == ',' || s[p] == '.') && is_digit(s[p + 1]);
  if (has_fraction_here) {
    sec = m;
    m = h;
    h = 0;
  } else if (p >= s.size() || s[p++] != ':' || !digits_at(s, p, sec)) {
    return false;
  }
  double fraction_ms = 0;
  if (p + 1 < s.size() && (s[p] == ',' || s[p] == '.') && is_digit(s[p + 1])) {
    ++p;
    // A decimal fraction: "5" is 500 ms, "05" 50 ms, digits past the third are cut off.
    double scale = 100;
    for (; p < s.size() && is_digit(s[p]); ++p) {
      fraction_ms += (s[p] - '0') * scale;
      scale /= 10;
    }
    fraction_ms = std::floor(fraction_ms);
  }
  ms = h * 3'600'000 + m * 60'000 + sec * 1'000 + fraction_ms;
  pos = p;
  return true;
}

bool is_blank_line(std::string_view line) {
  bool ascii = true;
  for (char c : line) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    else if (!is_ascii_blank(c)) return false;
  }
  return ascii || text::strip(line).empty();
}

// The code point of the UTF-8 sequence at s[pos] and its length in bytes (0 for none).
char32_t code_point_at(std::string_view s, std::size_t pos, std::size_t& width) {
  const auto b = static_cast<unsigned char>(s[pos]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  width = 0;
  if (n == 0 || pos + n > s.size()) return 0;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  width = n;
  return cp;
}

// Marks that show nothing before a time: direction marks and embeddings, zero-width space,
// word joiner and the byte-order mark (a no-break zero-width space).
bool is_invisible_mark(char32_t c) {
  return c == 0x200B || c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2060 || c == 0xFEFF;
}

// Past white space of any kind and invisible marks from s[pos].
std::size_t skip_blanks(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    if (is_ascii_blank(s[pos])) {
      ++pos;
      continue;
    }
    if (static_cast<unsigned char>(s[pos]) < 0x80) break;
    std::size_t width = 0;
    const char32_t c = code_point_at(s, pos, width);
    if (width == 0 || !(text::is_space(c) || is_invisible_mark(c))) break;
    pos += width;
  }
  return pos;
}

// The cue number of a line that is nothing but one (white space and invisible marks around
// it).
std::optional<double> number_line(std::string_view line) {
  std::size_t p = skip_blanks(line, 0);
  double value = 0;
  if (!digits_at(line, p, value) || skip_blanks(line, p) != line.size()) return std::nullopt;
  return value;
}

}  // namespace

bool read_time(std::string_view text, double& ms) {
  std::size_t pos = 0;
  return time_at(text, pos, ms);
}

bool read_time_line(std::string_view line, double& start_ms, double& end_ms, std::optional<double>* number) {
  std::size_t p = skip_blanks(line, 0);
  double a = 0, b = 0;
  if (number) number->reset();
  if (!time_at(line, p, a)) {
    // The cue number on the time line's own line ("1 00:00:01,000 --> ...").
    if (!number) return false;
    std::size_t q = p;
    double n = 0;
    if (!digits_at(line, q, n)) return false;
    const std::size_t after = skip_blanks(line, q);
    if (after == q) return false;
    p = after;
    if (!time_at(line, p, a)) return false;
    *number = n;
  }
  p = skip_blanks(line, p);
  if (line.substr(p, 3) != "-->") return false;
  p = skip_blanks(line, p + 3);
  if (!time_at(line, p, b)) return false;
  start_ms = a;
  end_ms = b;
  return true;
}

double ms_to_seconds(double ms) {
  const double whole = std::floor(ms / 1000);
  return whole + (ms - whole * 1000) / 1000.0;
}

// The number the next cue carries where the numbering goes on one by one: from the file's
// last cue number (a cue whose number was lost since takes its place), else its place
// counted from 1.
double CueReader::next_number() const {
  if (!last_number_) return static_cast<double>(position_ + 2);
  return *last_number_ + static_cast<double>(position_ - last_numbered_position_ + 1);
}

// A glued "N 00:00:01,000 --> ..." line inside a numbered cue starts the next cue when N goes
// on from the cue's number (a gap is a cut); inside a cue without one, only when N is the next
// cue's number (a countdown's "9" under an unnumbered cue is its text).
bool CueReader::numbers_next_cue(double number) const {
  if (cue_number_) return number > *cue_number_;
  return number == next_number();
}

// A number line right before a time line numbers that cue where the cue being read has a
// number (files joined end to end start again at 1); under a cue without one, only when it is
// the next cue's number.
bool CueReader::number_line_numbers_next_cue(double number) const {
  return cue_number_.has_value() || number == next_number();
}

void CueReader::emit() {
  cue_.position = position_++;
  // The sink sees exactly the cue's lines (none for a time line alone); their strings are
  // then reused for the next cue.
  cue_.lines.resize(text_lines_);
  sink_(cue_);
  text_lines_ = 0;
  in_cue_ = false;
  block_had_cue_ = true;
}

void CueReader::end_block() {
  if (in_cue_) {
    if (pending_number_) add_line(number_);
    emit();
  }
  pending_number_ = false;
  number_before_.reset();
  // A WebVTT file's header block (its first, from "WEBVTT") is no cue's place.
  if (in_block_ && !block_had_cue_ && !header_block_) ++position_;
  header_block_ = false;
  in_block_ = false;
  block_had_cue_ = false;
}

void CueReader::line(std::string_view line) {
  if (is_blank_line(line)) {
    end_block();
    return;
  }
  const bool first_of_block = !in_block_;
  if (first_of_block && !seen_block_) {
    seen_block_ = true;
    header_block_ = line.starts_with("WEBVTT");
  }
  in_block_ = true;
  double start = 0, end = 0;
  std::optional<double> number;
  // Inside a cue a line that leads with a number before its time pair starts the next cue
  // only when that is the next cue's number (cues glued without a blank line); otherwise
  // it is text ("1 00:00:01,000 --> ... is the format").
  if (read_time_line(line, start, end, &number) &&
      (!number || first_of_block || !in_cue_ || numbers_next_cue(*number))) {
    // A number line right before it was the next cue's number only when this time line
    // carries none of its own and the number may number it (see
    // number_line_numbers_next_cue); otherwise the number was this cue's text ("Ten / 9 / 8").
    bool numbered_here = false;
    if (in_cue_) {
      numbered_here = pending_number_ && !number && number_before_ && number_line_numbers_next_cue(*number_before_);
      if (pending_number_ && !numbered_here) add_line(number_);
      emit();
    } else {
      numbered_here = number_before_.has_value();
    }
    cue_number_ = number ? number : numbered_here ? number_before_ : std::nullopt;
    if (cue_number_) {
      last_number_ = cue_number_;
      last_numbered_position_ = position_;
    }
    pending_number_ = false;
    number_before_.reset();
    in_cue_ = true;
    cue_.start_ms = start;
    cue_.end_ms = end;
    return;
  }
  const std::optional<double> line_number = number_line(line);
  if (!in_cue_) {  // the number line, or anything before the time line
    number_before_ = line_number;
    return;
  }
  if (pending_number_) {
    add_line(number_);
    pending_number_ = false;
  }
  number_before_ = line_number;
  if (line_number) {
    number_.assign(line);
    pending_number_ = true;
    return;
  }
  add_line(line);
}

// Each line as written: what a backslash or a tag inside it means is for whoever draws or
// voices the text to say.
void CueReader::add_line(std::string_view text) {
  if (text_lines_ == cue_.lines.size()) cue_.lines.emplace_back();
  if (keep_text_) cue_.lines[text_lines_].assign(text);
  ++text_lines_;
}

void CueReader::finish() { end_block(); }

void for_each_cue(std::string_view text, const CueReader::Sink& sink, bool keep_text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  CueReader reader(sink, keep_text);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    reader.line(text.substr(begin, i - begin));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    begin = i + 1;
  }
  if (begin < text.size()) reader.line(text.substr(begin));
  reader.finish();
}

}  // namespace calderix::srt
