/*
 * Turns the raw bytes of a text file into UTF-8 with uniform line ends, either whole or line by
 * line. The leading mark picks the decoder, and bytes that do not decode end in a TextDecodeError
 * instead of replacement characters. Reading a whole file decodes first and unifies line ends
 * afterwards. Reading by lines streams UTF-8 in chunks, carrying the unfinished line and a flag
 * for a trailing CR from one chunk to the next, and falls back to the whole-file path for UTF-16
 * and UTF-32. File-level callers add the path to decoding errors.
 */
#include "core/util/text_file.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "core/util/text.h"

namespace calderix::text {
namespace {

// Which bytes start a unit of `width` bytes in the given order.
std::uint32_t unit_at(const unsigned char* s, std::size_t width, bool big) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < width; ++k) {
    // The most significant byte is taken first: for little-endian width 2, bytes 41 00 are read as
    // 00 then 41, giving 0x0041. The caller must ensure that `width` bytes are there.
    const std::size_t at = big ? k : width - 1 - k;
    v = (v << 8) | s[at];
  }
  return v;
}

std::string decode_utf16(std::string_view b, bool big, const char* name) {
  const auto* s = reinterpret_cast<const unsigned char*>(b.data());
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  auto bad = [&](std::size_t at, const char* why) {
    return TextDecodeError(fmt::format("not valid {} text: {} at byte {}", name, why, at));
  };
  while (i < b.size()) {
    if (i + 2 > b.size()) throw bad(i, "an odd byte at the end");
    const std::uint32_t u = unit_at(s + i, 2, big);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 4 > b.size()) throw bad(i, "a surrogate pair cut off");
      const std::uint32_t u2 = unit_at(s + i + 2, 2, big);
      if (u2 < 0xDC00 || u2 > 0xDFFF) throw bad(i, "an unpaired surrogate");
      // Each surrogate carries 10 bits above the 0x10000 base: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = U+1F600.
      append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00)));
      i += 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw bad(i, "an unpaired surrogate");
    } else {
      append_utf8(out, static_cast<char32_t>(u));
      i += 2;
    }
  }
  return out;
}

std::string decode_utf32(std::string_view b, bool big, const char* name) {
  const auto* s = reinterpret_cast<const unsigned char*>(b.data());
  // Checked before the loop, so each 4-byte read below stays inside the data.
  if (b.size() % 4 != 0)
    throw TextDecodeError(fmt::format("not valid {} text: {} byte(s) left over at the end", name, b.size() % 4));
  std::string out;
  out.reserve(b.size() / 2);
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::uint32_t u = unit_at(s + i, 4, big);
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
      throw TextDecodeError(fmt::format("not valid {} text: code point U+{:X} at byte {}", name, u, i));
    append_utf8(out, static_cast<char32_t>(u));
  }
  return out;
}

// Where the first invalid UTF-8 sequence starts, if any.
std::optional<std::size_t> first_bad_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (utf8_sequence_at(s, i, len) != Utf8Fault::None) return i;
    // On success `len` is the length of the valid sequence, so the next step lands on the start of
    // a sequence.
    i += len;
  }
  return std::nullopt;
}

}  // namespace

DecodedText decode_marked_text(std::string_view b) {
  auto starts = [&](std::string_view mark) { return b.starts_with(mark); };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes in the marks. As plain C strings, this one would shrink to
  // FF FE and the next to an empty prefix that matches any input.
  if (starts("\xFF\xFE\x00\x00"sv)) return {decode_utf32(b.substr(4), false, "UTF-32 LE"), TextEncoding::Utf32Le};
  if (starts("\x00\x00\xFE\xFF"sv)) return {decode_utf32(b.substr(4), true, "UTF-32 BE"), TextEncoding::Utf32Be};
  if (starts("\xFF\xFE"sv)) return {decode_utf16(b.substr(2), false, "UTF-16 LE"), TextEncoding::Utf16Le};
  if (starts("\xFE\xFF"sv)) return {decode_utf16(b.substr(2), true, "UTF-16 BE"), TextEncoding::Utf16Be};
  TextEncoding enc = TextEncoding::Utf8;
  if (starts("\xEF\xBB\xBF"sv)) {
    b.remove_prefix(3);
    enc = TextEncoding::Utf8Bom;
  }
  // Positions count from 0 in the whole input: a bad byte right after the 3-byte mark is reported
  // at 3, not 0.
  if (const auto at = first_bad_utf8(b)) {
    throw TextDecodeError(fmt::format(
        "byte 0x{:02X} at position {} is not UTF-8; save the file as UTF-8 (or UTF-16 with a byte-order mark)",
        static_cast<unsigned char>(b[*at]), *at + (enc == TextEncoding::Utf8Bom ? 3 : 0)));
  }
  return {std::string(b), enc};
}

std::string unify_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      // The LF of a CR LF pair is skipped, so "a\r\r\nb" becomes "a\n\nb": one LF for the lone CR,
      // one for the pair.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

// What read_text_file says of a decoding failure.
[[noreturn]] void throw_for_file(const TextDecodeError& e, const std::filesystem::path& path) {
  const std::string_view why = e.what();
  // The wording links this to the UTF-16 and UTF-32 decoders, whose messages begin with "not valid
  // "; the UTF-8 message begins with "byte 0x". Change the prefix in both places together.
  if (why.starts_with("not valid ")) throw TextDecodeError(fmt::format("File is {}: {}", why, path.string()));
  throw TextDecodeError(fmt::format("File is not valid UTF-8 text: {} ({})", path.string(), why));
}

// Hands over the complete lines of `text` (CR LF, CR or LF ends), returns where the
// unfinished rest begins. `after_cr`: the last line ended in a CR, so an LF first is its end.
std::size_t emit_lines(std::string_view text, bool& after_cr, const std::function<void(std::string_view)>& on_line) {
  std::size_t begin = 0;
  if (after_cr && !text.empty() && text[0] == '\n') begin = 1;
  after_cr = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    on_line(text.substr(begin, i - begin));
    if (text[i] == '\r') {
      // With the CR as the last byte, the next byte is unknown, so the flag lets the next call
      // drop an LF that belongs to this line end.
      if (i + 1 == text.size()) after_cr = true;
      else if (text[i + 1] == '\n') ++i;
    }
    begin = i + 1;
  }
  return begin;
}

}  // namespace

void for_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_line) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error::not_found("Cannot open file: " + path.string());
  char head[4] = {};
  in.read(head, 4);
  const std::string_view mark(head, static_cast<std::size_t>(in.gcount()));
  using namespace std::string_view_literals;
  // FF FE also matches the UTF-32 LE mark. The file is opened again from its start, since the mark
  // is needed there to choose the decoder.
  if (mark.starts_with("\xFF\xFE"sv) || mark.starts_with("\xFE\xFF"sv) || mark.starts_with("\x00\x00\xFE\xFF"sv)) {
    const std::string text = read_text_file(path);
    bool after_cr = false;
    const std::size_t rest = emit_lines(text, after_cr, on_line);
    if (rest < text.size()) on_line(std::string_view(text).substr(rest));
    return;
  }
  const std::size_t skipped = mark.starts_with("\xEF\xBB\xBF"sv) ? 3 : 0;
  // The stream is already past these bytes, so those after the mark must go into the buffer or the
  // first line would lose its beginning.
  std::string buffer(mark.substr(skipped));
  std::size_t consumed = skipped;  // bytes of the file before the buffer
  bool after_cr = false;
  // Only whole lines are checked and handed over: a line end is never inside a UTF-8
  // sequence, so a sequence cut by the chunk's end waits for the next chunk.
  auto take = [&](std::size_t upto) {
    // The whole span is checked before its first line goes out, so a bad byte also holds back the
    // good lines before it in the same span.
    if (const auto at = first_bad_utf8(std::string_view(buffer).substr(0, upto))) {
      throw_for_file(TextDecodeError(fmt::format(
                         "byte 0x{:02X} at position {} is not UTF-8; save the file as UTF-8 (or UTF-16 with a "
                         "byte-order mark)",
                         static_cast<unsigned char>(buffer[*at]), consumed + *at)),
                     path);
    }
    const std::size_t rest = emit_lines(std::string_view(buffer).substr(0, upto), after_cr, on_line);
    // Erasing shifts the buffer's bytes, so a view given to `on_line` holds only during that call;
    // a callback that keeps a line must copy it.
    buffer.erase(0, rest);
    consumed += rest;
  };
  std::vector<char> chunk(1 << 20);
  // A short last read fails the stream, but its bytes are still appended in that pass. A file
  // under 4 bytes has already failed at the head read and skips the loop.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::size_t read = static_cast<std::size_t>(in.gcount());
    buffer.append(chunk.data(), read);
    // Only the new bytes can hold a line end (the rest is an unfinished line): searching the
    // whole buffer made a line of many chunks cost their square.
    std::size_t last_end = read;
    while (last_end > 0 && chunk[last_end - 1] != '\n' && chunk[last_end - 1] != '\r') --last_end;
    // Turns a chunk offset into a buffer offset: with 10 bytes carried over, 100 read and
    // `last_end` 60, the span is 110 - 100 + 60 = 70 bytes.
    if (last_end > 0) take(buffer.size() - read + last_end);
  }
  // Reaching the end also sets the fail bit, so only the bad bit tells a read error apart.
  if (in.bad()) throw Error::internal("Cannot read file: " + path.string());
  // Checks the unfinished last line, where a sequence cut off by the end of the file now throws,
  // and emits line ends from the head bytes that no chunk has pushed through.
  take(buffer.size());
  // Only a last line without a line end is left here; an empty file, or one ending in a line end,
  // adds no empty line.
  if (!buffer.empty()) on_line(buffer);
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error::not_found("Cannot open file: " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw Error::internal("Cannot read file: " + path.string());
  const std::string bytes = std::move(buf).str();
  try {
    return unify_line_ends(decode_marked_text(bytes).text);
  } catch (const TextDecodeError& e) {
    throw_for_file(e, path);
  }
}

}  // namespace calderix::text
