/*
 * Unicode text helpers over UTF-8 strings, with positions and lengths counted in code points and
 * results modelled on Python's string methods. Most decoding goes through one forward step that
 * turns a malformed sequence into U+FFFD, so counting, slicing, stripping and splitting agree on
 * where a character ends. Case mapping and normalisation have a quick path for pure ASCII or
 * single ASCII characters and otherwise go through ICU. Slicing and stripping copy the original
 * bytes, malformed ones included, whereas the ICU conversions and the rebuilding from code points
 * give valid UTF-8. The functions share no mutable state.
 */
#include "core/util/text.h"
#include "core/util/error.h"

#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace calderix::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at byte i and moves i past it. Invalid sequences are grouped
// by ICU's maximal-subpart rule (one U+FFFD each), as Python's "replace" decoder does.
char32_t next_cp(std::string_view s, std::size_t& i, bool* valid = nullptr) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t n = s.size();
  UChar32 c;
  // Needs i < n on entry and moves i by at least one byte even on malformed input, which is what
  // ends the loops built on it. A negative c marks a malformed sequence.
  U8_NEXT(p, i, n, c);
  // Lets a caller tell a malformed sequence from a real U+FFFD in the text, as both return the
  // same code point.
  if (valid) *valid = c >= 0;
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Byte offset after skipping `count` code points from byte `from`.
std::size_t advance(std::string_view s, std::size_t from, std::size_t count) {
  std::size_t i = from;
  // Running out of text is no error: the result is then s.size(), so callers can pass it straight
  // to substr.
  while (count > 0 && i < s.size()) {
    next_cp(s, i);
    --count;
  }
  return i;
}

icu::UnicodeString to_icu(std::string_view s) {
  // ICU puts U+FFFD in place of malformed UTF-8 here, so text that makes the round trip through
  // from_icu comes out valid.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool is_case_ignorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// Full mapping of a single code point through ICU (no context: Greek sigma is done by
// the caller). kind: 0 lower, 1 title.
void map_cp(char32_t c, int kind, std::string& out) {
  char16_t src[2];
  int32_t len = 0;
  // Writes one UTF-16 unit, or two for a code point above U+FFFF. It checks nothing; the code
  // points come from next_cp, which never yields a surrogate or a value out of range.
  U16_APPEND_UNSAFE(src, len, static_cast<UChar32>(c));
  char16_t dest[8];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n;
  if (kind == 0) {
    n = icu::CaseMap::toLower("", 0, src, len, dest, 8, nullptr, err);
  } else {
    // The flags treat the single character as the whole string to be titled, without looking for a
    // word start and without lowercasing what follows.
    n = icu::CaseMap::toTitle(
        "", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT | U_TITLECASE_NO_LOWERCASE,
        nullptr, src, len, dest, 8, nullptr, err);
  }
  // If ICU fails or the mapping does not fit, the character is kept as it was.
  if (U_FAILURE(err) || n > 8) {
    append_utf8(out, c);
    return;
  }
  // One character may map to several: title case of U+00DF is "Ss".
  for (int32_t i = 0; i < n;) {
    UChar32 m;
    U16_NEXT(dest, i, n, m);
    append_utf8(out, static_cast<char32_t>(m));
  }
}

void title_cp(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    return;
  }
  map_cp(c, 1, out);
}

// Python's lower_ucs4: the lower mapping of cps[i], with capital sigma becoming final
// sigma when a cased letter precedes it and none follows (case-ignorables skipped).
void lower_at(const std::vector<char32_t>& cps, std::size_t i, std::string& out) {
  char32_t c = cps[i];
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (c != 0x3A3) {
    map_cp(c, 0, out);
    return;
  }
  // Looks back for the nearest character that is not case-ignorable; with none, as at the start of
  // a word standing first in the text, the sigma is not final.
  std::size_t j = i;
  char32_t prev = 0;
  bool found = false;
  while (j > 0) {
    prev = cps[--j];
    if (!is_case_ignorable(prev)) {
      found = true;
      break;
    }
  }
  // Stays true when the text ends or holds only case-ignorables after the sigma, so the last
  // letter of "ΟΔΟΣ" becomes U+03C2, while the first of "ΣΑ" becomes U+03C3.
  bool final_sigma = found && is_cased(prev);
  if (final_sigma) {
    for (std::size_t k = i + 1; k < cps.size(); ++k) {
      if (!is_case_ignorable(cps[k])) {
        final_sigma = !is_cased(cps[k]);
        break;
      }
    }
  }
  append_utf8(out, final_sigma ? 0x3C2 : 0x3C3);
}

std::vector<char32_t> cp_set(std::string_view chars) { return to_code_points(chars); }

// A linear search, as strip sets tend to be a few characters long.
bool in_set(const std::vector<char32_t>& set, char32_t c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

template <typename Pred>
std::size_t lstrip_end(std::string_view s, Pred strip_it) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    // next_cp has already moved i past the character that stays, hence the saved offset.
    if (!strip_it(next_cp(s, i))) return at;
  }
  return s.size();
}

// From the end backwards, so a long text with nothing to strip costs a step or two. A
// malformed sequence is read forwards from its lead byte as next_cp reads it.
template <typename Pred>
std::size_t rstrip_begin(std::string_view s, std::size_t from, Pred strip_it) {
  std::size_t end = s.size();
  while (end > from) {
    // Steps back over continuation bytes to a possible lead byte, at most four bytes in all, the
    // longest UTF-8 sequence. For "a" followed by U+3000 (E3 80 80), start goes from the last 80
    // to E3, and i then equals end.
    std::size_t start = end - 1;
    while (start > from && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    const char32_t c = next_cp(s, i);
    if (i != end) return end;  // not one whole sequence: keep it, as a forward read would
    if (!strip_it(c)) return end;
    end = start;
  }
  return from;
}

// Not the same set as is_space: U+001F is white space but breaks no line, so splitlines keeps it
// inside a line.
bool is_line_break(char32_t c) {
  switch (c) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- code points -------------------------------------------------------------------

std::vector<char32_t> to_code_points(std::string_view s) {
  std::vector<char32_t> out;
  // An upper bound, as a code point takes at least one byte.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next_cp(s, i));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so the output stays valid whatever is
  // passed in.
  if (c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC shows the split: 0x20AC >> 12 = 2 gives E2, the middle six bits give 82 and the low
    // six give AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string from_code_points(std::span<const char32_t> cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

// Malformed groups count as one each, so the result equals the size of to_code_points(s) without
// building the vector.
std::size_t length(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      next_cp(s, i);
    }
    ++n;
  }
  return n;
}

// Python's s[start:end]. For "héllo" with -3 and -1, the length 5 turns them into 2 and 4;
// skipping two code points gives byte 3, two more give byte 5, and the result is "ll".
std::string slice(std::string_view s, long long start, std::optional<long long> end) {
  long long n = -1;
  // Counting walks the whole text, so it is done on the first negative index and then remembered.
  auto len = [&] {
    if (n < 0) n = static_cast<long long>(length(s));
    return n;
  };
  auto norm = [&](long long idx) {
    if (idx < 0) {
      idx += len();
      // An index before the start is clamped to 0; one past the end needs no clamp because advance
      // stops there.
      if (idx < 0) idx = 0;
    }
    return idx;
  };
  long long b = norm(start);
  long long e = end ? norm(*end) : -1;  // -1: to the end
  // An empty or reversed range ends here, which also keeps e - b positive for the unsigned cast
  // below.
  if (end && e <= b) return {};
  std::size_t from = advance(s, 0, static_cast<std::size_t>(b));
  if (!end) return std::string(s.substr(from));
  std::size_t to = advance(s, from, static_cast<std::size_t>(e - b));
  return std::string(s.substr(from, to - from));
}

std::string left(std::string_view s, long long n) { return slice(s, 0, n); }

// The suffix comes on top of max_len: "hello" cut at 3 with "..." gives "hel...", six characters.
// Text that fits is returned without it.
std::string truncate(std::string_view s, std::size_t max_len, std::string_view suffix) {
  std::size_t cut = advance(s, 0, max_len);
  if (cut >= s.size()) return std::string(s);
  std::string out(s.substr(0, cut));
  out.append(suffix);
  return out;
}

// ---- character classes ----------------------------------------------------------------

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto u = static_cast<UChar32>(c);
  // Any numeric type counts, so superscript digits and fractions such as U+00BD are alphanumeric
  // too.
  return u_isalpha(u) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_islower(static_cast<UChar32>(c));
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  // Title-case letters such as U+01C5 count as upper case here.
  return u_isupper(static_cast<UChar32>(c)) || u_istitle(static_cast<UChar32>(c));
}

bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
    // The ASCII space has already passed as printable above; other spaces, such as U+00A0, are
    // not.
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// ---- strip / split / join ----------------------------------------------------------

std::string strip(std::string_view s) {
  std::size_t b = lstrip_end(s, is_space);
  // The backward scan stops at b, so text of nothing but white space gives length 0 and not a
  // negative one.
  return std::string(s.substr(b, rstrip_begin(s, b, is_space) - b));
}
std::string lstrip(std::string_view s) { return std::string(s.substr(lstrip_end(s, is_space))); }
std::string rstrip(std::string_view s) { return std::string(s.substr(0, rstrip_begin(s, 0, is_space))); }

// `chars` is a set of code points, not a prefix or suffix: "xyabyx" stripped of "xy" gives "ab".
// An empty set strips nothing.
std::string strip(std::string_view s, std::string_view chars) {
  auto set = cp_set(chars);
  auto pred = [&](char32_t c) { return in_set(set, c); };
  std::size_t b = lstrip_end(s, pred);
  return std::string(s.substr(b, rstrip_begin(s, b, pred) - b));
}
std::string lstrip(std::string_view s, std::string_view chars) {
  auto set = cp_set(chars);
  return std::string(s.substr(lstrip_end(s, [&](char32_t c) { return in_set(set, c); })));
}
std::string rstrip(std::string_view s, std::string_view chars) {
  auto set = cp_set(chars);
  return std::string(s.substr(0, rstrip_begin(s, 0, [&](char32_t c) { return in_set(set, c); })));
}

std::vector<std::string> split(std::string_view s) { return split_whitespace(s, -1); }

std::vector<std::string> split_whitespace(std::string_view s, int maxsplit) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // -1 stands for no limit: it is never counted down, so the loop below then ends through its
  // return.
  long long remaining = maxsplit < 0 ? -1 : maxsplit;
  auto skip_space = [&] {
    while (i < s.size()) {
      std::size_t at = i;
      if (!is_space(next_cp(s, i))) {
        i = at;
        return;
      }
    }
  };
  while (remaining != 0) {
    skip_space();
    if (i >= s.size()) return out;
    std::size_t start = i;
    while (i < s.size()) {
      std::size_t at = i;
      if (is_space(next_cp(s, i))) {
        i = at;
        break;
      }
    }
    out.emplace_back(s.substr(start, i - start));
    if (remaining > 0) --remaining;
  }
  // Reached when the limit is used up. The rest stays one piece with its inner and trailing white
  // space: "a b  c " with maxsplit 1 gives "a" and "b  c ".
  skip_space();
  if (i < s.size()) out.emplace_back(s.substr(i));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  // An empty separator would be found at each position without moving pos on.
  if (sep.empty()) throw Error::invalid_input("empty separator");
  std::vector<std::string> out;
  std::size_t pos = 0;
  long long remaining = maxsplit < 0 ? -1 : maxsplit;
  while (remaining != 0) {
    std::size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
    if (remaining > 0) --remaining;
  }
  // Added even when empty, so the result has at least one piece: "a,,b" gives "a", "", "b", and an
  // empty text gives one empty string.
  out.emplace_back(s.substr(pos));
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_cp(s, i);
    if (!is_line_break(c)) continue;
    // CR LF is one break; without this step the LF would add an empty line.
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    out.emplace_back(s.substr(start, (keepends ? i : at) - start));
    start = i;
  }
  // Text that ends in a line break gets no empty last line: "a\r\nb\n" gives "a" and "b".
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.append(sep);
    out.append(parts[k]);
  }
  return out;
}

// ---- case ----------------------------------------------------------------------------

std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
  }
  // ICU applies the same language-independent final-sigma rule as Python.
  auto u = to_icu(s);
  // The root locale keeps the result independent of the system's language, as Turkish would map
  // "I" differently.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return out;
  }
  auto u = to_icu(s);
  // The text may grow: U+00DF becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string casefold(std::string_view s) {
  if (is_ascii(s)) return lower(s);
  auto u = to_icu(s);
  // Folding is for comparing, not for display: U+00DF becomes "ss", so it matches a folded "SS",
  // which lower would not achieve.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(u);
}

// A letter is titled when the character before it is not cased, and lowered otherwise. An
// apostrophe is not cased, so "it's" becomes "It'S", as in Python.
std::string title(std::string_view s) {
  auto cps = to_code_points(s);
  std::string out;
  out.reserve(s.size());
  bool prev_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (prev_cased) {
      lower_at(cps, i, out);
    } else {
      title_cp(cps[i], out);
    }
    // Judged on the source character, not on what was written for it, which may be several
    // characters.
    char32_t c = cps[i];
    prev_cased = c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) : is_cased(c);
  }
  return out;
}

std::string capitalize(std::string_view s) {
  auto cps = to_code_points(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (i == 0) {
      // Title case, not upper case: U+01C6 becomes U+01C5, and U+00DF becomes "Ss".
      title_cp(cps[i], out);
    } else {
      lower_at(cps, i, out);
    }
  }
  return out;
}

// ---- normalisation and validity ------------------------------------------------------

std::string nfc(std::string_view s) {
  // ASCII text is already in NFC. On the other paths malformed input is repaired, also when ICU
  // fails, so the result is valid UTF-8.
  if (is_ascii(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return repair_utf8(s);
  auto u = to_icu(s);
  icu::UnicodeString result = norm->normalize(u, err);
  if (U_FAILURE(err)) return repair_utf8(s);
  return from_icu(result);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  bool valid = true;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // Runs of ASCII eight bytes at a time: request bodies are mostly that.
      for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
        // memcpy because the offset may not be aligned for a 64-bit read. A byte outside ASCII has
        // its top bit set, so a non-zero mask result means one is among these eight; the byte loop
        // then goes up to it.
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
      }
      while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
      continue;
    }
    next_cp(s, i, &valid);
    if (!valid) return false;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    bool valid = true;
    next_cp(s, i, &valid);
    if (valid) {
      // Valid sequences are copied byte for byte, including a U+FFFD already in the text.
      out.append(s.substr(at, i - at));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

// ---- search and replace ----------------------------------------------------------------

std::string fill_holes(std::string_view text,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // One pass from left to right, and filled-in values are not searched again: with "{a}" as "{b}"
  // and "{b}" as "x", "{a} {b}" becomes "{b} x". A hole has to begin with "{" to be found, and
  // where two match at one place the earlier in the list wins. Unknown holes stay as written.
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    bool filled = false;
    if (text[at] == '{')
      for (const auto& [hole, value] : values)
        if (text.compare(at, hole.size(), hole) == 0) {
          out += value;
          at += hole.size();
          filled = true;
          break;
        }
    if (!filled) out.push_back(text[at++]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to,
                        long long count) {
  std::string out;
  // An empty `from` matches before each character and at the end, so "ab" with "-" gives "-a-b-",
  // or "-a-b" with a count of 2. Stepping by code point keeps multi-byte characters whole.
  if (from.empty()) {
    std::size_t i = 0;
    while (count != 0) {
      out.append(to);
      if (count > 0) --count;
      if (i >= s.size()) return out;
      std::size_t at = i;
      next_cp(s, i);
      out.append(s.substr(at, i - at));
    }
    out.append(s.substr(i));
    return out;
  }
  std::size_t pos = 0;
  // A negative count never reaches 0 and so replaces all matches.
  while (count != 0) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Goes on after the match in the source, so matches do not overlap and `to` is not searched.
    pos = hit + from.size();
    if (count > 0) --count;
  }
  out.append(s.substr(pos));
  return out;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  // Compares lower-case forms, not folded ones, so U+00DF does not match "SS". An empty needle is
  // found in any text.
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// Names the kind of fault, which next_cp does not tell. The caller has to pass i < str.size().
Utf8Fault utf8_sequence_at(std::string_view str, std::size_t i, std::size_t& length) {
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const std::size_t n = str.size();
  unsigned char c = s[i];
  length = 1;
  if (c < 0x80) return Utf8Fault::None;
  std::size_t len = 0;
  // The range of the second byte, narrowed below for four lead bytes: E0 and F0 rule out overlong
  // forms, ED the surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only begin overlong forms) and F5 upwards.
    return Utf8Fault::InvalidStart;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // On a fault, length is the number of bytes that were good so far: E2 82 41 fails at k = 2
    // with length 2, so the 41 can be read afresh.
    length = k;
    if (i + k >= n) return Utf8Fault::UnexpectedEnd;
    unsigned char cc = s[i + k];
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return Utf8Fault::InvalidContinuation;
  }
  length = len;
  return Utf8Fault::None;
}

// Bytes outside A to Z stay as they are, UTF-8 sequences included, so the length does not change.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so different sizes cannot be equal. Non-ASCII letters have to
  // match byte for byte: "É" and "é" differ here.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace calderix::text
