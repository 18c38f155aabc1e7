#pragma once
// Unicode text helpers with Python's str semantics (ICU underneath).
//
// Strings are UTF-8 std::string. Lengths, indices and "first N characters" count code
// points, as Python does. Input that is not valid UTF-8 never throws: each invalid
// sequence (maximal subpart, the same grouping as Python's errors="replace") counts as
// one code point U+FFFD. Functions that only cut text (slice, strip, split, ...) keep the
// original bytes; functions that rewrite text (case mapping, NFC) emit U+FFFD instead.
//
// Namespace calderix::text; the Python-style value helpers live in pyfmt.h (calderix::py).
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calderix::text {

// ---- code points -------------------------------------------------------------------

// Decodes UTF-8; every invalid sequence becomes U+FFFD.
std::vector<char32_t> to_code_points(std::string_view s);
// Encodes code points; surrogates and values above U+10FFFF become U+FFFD.
std::string from_code_points(std::span<const char32_t> cps);
void append_utf8(std::string& out, char32_t c);

// len(s): number of code points.
std::size_t length(std::string_view s);

// s[start:end] by code points, negative indices counted from the end and out-of-range
// indices clamped, exactly like Python.
std::string slice(std::string_view s, long long start, std::optional<long long> end = std::nullopt);
// s[:n]: the first n code points (negative n drops code points from the end, as in Python).
std::string left(std::string_view s, long long n);
// s when it has at most max_len code points, else its first max_len code points + suffix.
std::string truncate(std::string_view s, std::size_t max_len, std::string_view suffix = "...");

// ---- character classes (Python's str.isspace / str.isalnum for one character) -------

// Python's whitespace: general category Zs or bidirectional class WS, B or S
// (includes U+001C..U+001F, U+0085, U+00A0, U+2028, U+3000; not U+200B).
bool is_space(char32_t c);
// Letter (category L*) or any numeric character (Numeric_Type decimal, digit or numeric).
bool is_alnum(char32_t c);
// A lower-case / an upper-case or title-case letter.
bool is_lower(char32_t c);
bool is_upper(char32_t c);
// Python's str.isprintable for one character (used by repr).
bool is_printable(char32_t c);

// ---- strip / split / join ----------------------------------------------------------

// str.strip() / lstrip() / rstrip() with Python's Unicode whitespace.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// str.strip(chars): chars is a set of code points.
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// str.split(): runs of whitespace separate, leading/trailing whitespace gives no empty parts.
std::vector<std::string> split(std::string_view s);
// str.split(None, maxsplit): after maxsplit parts the rest (left-stripped) is the last part.
std::vector<std::string> split_whitespace(std::string_view s, int maxsplit = -1);
// str.split(sep, maxsplit): exact separator; "" splits into {""}. An empty sep throws
// calderix::Error::invalid_input("empty separator"), as Python raises ValueError.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// str.splitlines(keepends): boundaries \n, \r\n, \r, \v, \f, \x1c, \x1d, \x1e, U+0085,
// U+2028, U+2029; no trailing empty part.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// sep.join(parts)
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ---- case ----------------------------------------------------------------------------

// Full Unicode case mapping, language-neutral (never Turkish/Lithuanian rules), with the
// final-sigma rule of str.lower(): "ĐỨC" -> "đức", "ΟΔΟΣ" -> "οδος", "ß" upper -> "SS".
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
// str.title(): a character following a cased character is lowered, any other is
// title-cased, so "they're" -> "They'Re" and "hello wORLD" -> "Hello World".
std::string title(std::string_view s);
// str.capitalize(): first character title-cased, the rest lowered.
std::string capitalize(std::string_view s);

// ---- normalisation and validity ------------------------------------------------------

// unicodedata.normalize("NFC", s)
std::string nfc(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Replaces each invalid sequence with U+FFFD (bytes.decode("utf-8", "replace")).
std::string repair_utf8(std::string_view s);

// ---- search and replace ----------------------------------------------------------------

// str.replace(old, new, count): count < 0 replaces all; an empty old inserts new before
// every code point and at the end, as Python does.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to,
                        long long count = -1);
// Named holes ("{name}") filled in one pass: a value that itself holds a hole is kept as written.
std::string fill_holes(std::string_view text,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values);
inline bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
// needle.lower() in haystack.lower()
bool contains_ci(std::string_view haystack, std::string_view needle);

// The UTF-8 sequence starting at byte i of s (strict: no overlong forms, no surrogates,
// nothing past U+10FFFF). None: `length` is the valid sequence's length; otherwise
// `length` is how many bytes form the bad sequence (1 for a bad start byte).
enum class Utf8Fault { None, InvalidStart, UnexpectedEnd, InvalidContinuation };
Utf8Fault utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& length);

// ASCII-only case folding for protocol text (header names, schemes, file extensions,
// hex digits): bytes outside A-Z are left as they are.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace calderix::text
