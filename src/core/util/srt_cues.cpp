#include "core/util/srt_cues.h"

#include <cmath>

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

// A time at s[pos..]; advances pos past it.
bool time_at(std::string_view s, std::size_t& pos, double& ms) {
  std::size_t p = pos;
  double h = 0, m = 0, sec = 0;
  if (!digits_at(s, p, h) || p >= s.size() || s[p++] != ':') return false;
  if (!digits_at(s, p, m) || p >= s.size() || s[p++] != ':') return false;
  if (!digits_at(s, p, sec)) return false;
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

// A line that is nothing but a cue number.
bool is_number_line(std::string_view line) {
  std::size_t b = 0, e = line.size();
  while (b < e && is_ascii_blank(line[b])) ++b;
  while (e > b && is_ascii_blank(line[e - 1])) --e;
  if (b == e) return false;
  for (std::size_t i = b; i < e; ++i)
    if (!is_digit(line[i])) return false;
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

// Where the next line break written inside a line begins (text.size() when none): "<br>",
// "<br/>" or "<br />" in any letter case, or the ASS break "\N". `width` is its length.
std::size_t find_break(std::string_view text, std::size_t from, std::size_t& width) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'N') {
      width = 2;
      return i;
    }
    if (c != '<' || i + 3 >= text.size() || (text[i + 1] | 0x20) != 'b' || (text[i + 2] | 0x20) != 'r') continue;
    std::size_t j = i + 3;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j < text.size() && text[j] == '/') ++j;
    if (j < text.size() && text[j] == '>') {
      width = j + 1 - i;
      return i;
    }
  }
  width = 0;
  return text.size();
}

}  // namespace

bool read_time(std::string_view text, double& ms) {
  std::size_t pos = 0;
  return time_at(text, pos, ms);
}

bool read_time_line(std::string_view line, double& start_ms, double& end_ms) {
  std::size_t p = 0;
  for (;;) {
    if (p < line.size() && is_ascii_blank(line[p])) ++p;
    else if (line.substr(p).starts_with("\xEF\xBB\xBF")) p += 3;
    else break;
  }
  double a = 0, b = 0;
  if (!time_at(line, p, a)) return false;
  while (p < line.size() && is_ascii_blank(line[p])) ++p;
  if (line.substr(p, 3) != "-->") return false;
  p += 3;
  while (p < line.size() && is_ascii_blank(line[p])) ++p;
  if (!time_at(line, p, b)) return false;
  start_ms = a;
  end_ms = b;
  return true;
}

double ms_to_seconds(double ms) {
  const double whole = std::floor(ms / 1000);
  return whole + (ms - whole * 1000) / 1000.0;
}

void CueReader::emit() {
  cue_.position = position_++;
  // The sink sees exactly the cue's lines; their strings are then reused for the next cue.
  cue_.lines.resize(text_lines_);
  if (text_lines_ > 0) sink_(cue_);
  text_lines_ = 0;
  in_cue_ = false;
  block_had_cue_ = true;
}

void CueReader::end_block() {
  if (in_cue_) {
    if (pending_number_) {
      if (text_lines_ == cue_.lines.size()) cue_.lines.emplace_back();
      cue_.lines[text_lines_++] = number_;
    }
    emit();
  }
  pending_number_ = false;
  if (in_block_ && !block_had_cue_) ++position_;
  in_block_ = false;
  block_had_cue_ = false;
}

void CueReader::line(std::string_view line) {
  if (is_blank_line(line)) {
    end_block();
    return;
  }
  in_block_ = true;
  double start = 0, end = 0;
  if (read_time_line(line, start, end)) {
    // A cue number right before it was the next cue's, not this one's text.
    if (in_cue_) emit();
    pending_number_ = false;
    in_cue_ = true;
    cue_.start_ms = start;
    cue_.end_ms = end;
    return;
  }
  if (!in_cue_) return;  // the number line, or anything before the time line
  auto add = [this](std::string_view text) {
    if (!keep_text_) {
      if (text_lines_ == cue_.lines.size()) cue_.lines.emplace_back();
      ++text_lines_;
      return;
    }
    // "<br>" and the ASS break "\N" inside a line are line breaks too.
    for (std::size_t from = 0;;) {
      std::size_t width = 0;
      const std::size_t at = find_break(text, from, width);
      if (text_lines_ == cue_.lines.size()) cue_.lines.emplace_back();
      cue_.lines[text_lines_++].assign(text.substr(from, at - from));
      if (at == text.size()) break;
      from = at + width;
    }
  };
  if (pending_number_) {
    add(number_);
    pending_number_ = false;
  }
  if (is_number_line(line)) {
    number_.assign(line);
    pending_number_ = true;
    return;
  }
  add(line);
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
