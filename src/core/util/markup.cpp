/*
 * Reads subtitle text that mixes HTML-like or WebVTT tags, ASS override blocks and HTML character
 * references, and also does the reverse job of escaping plain text. Two scans walk the text from
 * left to right, one building pieces and one only dropping markup, and both ask tag_at and
 * override_at what starts at a "<" or "{". A length of 0 means no markup starts there, so the mark
 * stays as ordinary text and nothing unrecognised is lost. References are decoded in a separate
 * pass that neither scan runs. No state is kept between calls.
 */
#include "core/util/markup.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/util/text.h"

namespace calderix::markup {
namespace {

// Plain ASCII ranges do not depend on the locale and take bytes of UTF-8 text, which may be
// negative as char, without trouble.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects the name in lower case, as tag_at passes it. A name outside this list makes the whole
// tag text, so "<server>" stays visible.
bool formatting_name(std::string_view name) {
  for (std::string_view n : {"i", "b", "u", "s", "em", "strong", "font", "br", "span", "c", "v", "ruby", "rt", "lang",
                             "sub", "sup", "small", "big"})
    if (name == n) return true;
  return false;
}

// A tag at s[i] ('<'); its length, or 0 when it is no tag.
std::size_t tag_at(std::string_view s, std::size_t i, Piece& tag) {
  std::size_t p = i + 1;
  bool closing = false;
  if (p < s.size() && s[p] == '/') {
    closing = true;
    ++p;
  }
  const std::size_t name_begin = p;
  while (p < s.size() && is_name_char(s[p])) ++p;
  // The first character must be a letter, which keeps "<3" and "a < b" as text.
  if (p == name_begin || !is_alpha(s[name_begin])) return 0;
  const std::string name = text::ascii_lower(s.substr(name_begin, p - name_begin));
  if (!formatting_name(name)) return 0;
  if (p >= s.size()) return 0;
  std::string_view attrs;
  if (s[p] == '>') {
    // "<i>"
  } else if (s[p] == '/' && p + 1 < s.size() && s[p + 1] == '>') {
    ++p;  // "<br/>"
  } else if (is_blank(s[p]) || s[p] == '.') {
    // "<font color=...>", WebVTT's "<v Name>" and class forms "<c.yellow>"
    const std::size_t close = s.find_first_of("<>", p);
    // Stopping at either bracket keeps an unclosed mark from swallowing the next tag: in "<i <b>"
    // the first "<" is refused, and "<b>" is still found when the scan gets there.
    if (close == std::string_view::npos || s[close] != '>') return 0;
    // The slice starts at the blank or dot itself, so "<c.yellow>" gives ".yellow" with its dot.
    attrs = s.substr(p, close - p);
    p = close;
  } else {
    return 0;
  }
  // The piece is written only once every check has passed, and name, closing and attributes are
  // all set, so a caller may reuse one Piece for many calls.
  tag.kind = Piece::Kind::Tag;
  tag.name = name;
  tag.closing = closing;
  tag.attributes = text::strip(attrs);
  // "<br />" comes through the blank branch with "/" as its attributes; that slash belongs to the
  // tag's end, not to an attribute.
  if (tag.attributes.ends_with('/')) tag.attributes.pop_back();
  // p stands on the ">", so the length counts both brackets: "<i>" at 0 has p at 2 and gives 3.
  return p + 1 - i;
}

void append_code_point(std::string& out, unsigned long cp) {
  // Zero, surrogates and values past the Unicode range become U+FFFD, since none of them may go
  // out as a character: "&#0;" must not put a NUL into the text.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  text::append_utf8(out, static_cast<char32_t>(cp));
}

// How far a tag's argument reaches. It is only measured, never converted to a value.
enum class ArgumentForm { Number, Colour, Name, Brackets };

struct OverrideTag {
  std::string_view name;
  ArgumentForm form;
};

// The override tags of ASS, longest names first where one begins another ("an" before "a").
constexpr OverrideTag kOverrideTags[] = {
    {"xbord", ArgumentForm::Number},   {"ybord", ArgumentForm::Number},   {"xshad", ArgumentForm::Number},
    {"yshad", ArgumentForm::Number},   {"alpha", ArgumentForm::Colour},   {"iclip", ArgumentForm::Brackets},
    {"fscx", ArgumentForm::Number},    {"fscy", ArgumentForm::Number},    {"bord", ArgumentForm::Number},
    {"shad", ArgumentForm::Number},    {"blur", ArgumentForm::Number},    {"move", ArgumentForm::Brackets},
    {"fade", ArgumentForm::Brackets},  {"clip", ArgumentForm::Brackets},  {"pos", ArgumentForm::Brackets},
    {"org", ArgumentForm::Brackets},   {"fad", ArgumentForm::Brackets},   {"fsp", ArgumentForm::Number},
    {"frx", ArgumentForm::Number},     {"fry", ArgumentForm::Number},     {"frz", ArgumentForm::Number},
    {"fax", ArgumentForm::Number},     {"fay", ArgumentForm::Number},     {"pbo", ArgumentForm::Number},
    {"an", ArgumentForm::Number},      {"be", ArgumentForm::Number},      {"fs", ArgumentForm::Number},
    {"fr", ArgumentForm::Number},      {"fe", ArgumentForm::Number},      {"fn", ArgumentForm::Name},
    {"kf", ArgumentForm::Number},      {"ko", ArgumentForm::Number},      {"1c", ArgumentForm::Colour},
    {"2c", ArgumentForm::Colour},      {"3c", ArgumentForm::Colour},      {"4c", ArgumentForm::Colour},
    {"1a", ArgumentForm::Colour},      {"2a", ArgumentForm::Colour},      {"3a", ArgumentForm::Colour},
    {"4a", ArgumentForm::Colour},      {"a", ArgumentForm::Number},       {"b", ArgumentForm::Number},
    {"i", ArgumentForm::Number},       {"u", ArgumentForm::Number},       {"s", ArgumentForm::Number},
    {"q", ArgumentForm::Number},       {"k", ArgumentForm::Number},       {"K", ArgumentForm::Number},
    {"p", ArgumentForm::Number},       {"c", ArgumentForm::Colour},       {"r", ArgumentForm::Name},
    {"t", ArgumentForm::Brackets},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The end of one tag's argument of `form` in `block` from p, or npos when it has another form.
std::size_t argument_end(std::string_view block, std::size_t p, ArgumentForm form) {
  switch (form) {
    case ArgumentForm::Number:
      // Sign and digits are all optional, so an empty argument passes and "\i" alone is a valid
      // tag.
      if (p < block.size() && (block[p] == '-' || block[p] == '+')) ++p;
      while (p < block.size() && (is_digit(block[p]) || block[p] == '.')) ++p;
      return p;
    case ArgumentForm::Colour:
      if (p < block.size() && block[p] == '&') ++p;
      if (p < block.size() && (block[p] == 'H' || block[p] == 'h')) ++p;
      while (p < block.size() && is_hex(block[p])) ++p;
      if (p < block.size() && block[p] == '&') ++p;
      return p;
    case ArgumentForm::Name:
      // A name may hold blanks, as in "\fnArial Black\b1", so only the next backslash or the
      // block's end stops it.
      return std::min(block.find('\\', p), block.size());
    case ArgumentForm::Brackets: {
      if (p >= block.size() || block[p] != '(') return std::string_view::npos;
      // Nested brackets are counted, so "\t(0,500,\clip(0,0,10,10))" ends at the outer ")". Tags
      // inside the brackets are skipped over, not checked against the table.
      int depth = 0;
      for (; p < block.size(); ++p) {
        if (block[p] == '(') ++depth;
        else if (block[p] == ')' && --depth == 0) return p + 1;
      }
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Whether what lies between "{" and "}" is a block of ASS override tags ("\an8",
// "\pos(10,20)\c&H00FF00&"): each "\" starts a tag ASS knows, with an argument of its form.
// Braces around other backslashes ("{\n return; }", "{\bf x}", "{\\server}") are text.
bool is_override_block(std::string_view block) {
  std::size_t p = 0;
  // The loop below would accept an empty block, so "{}" has to be refused here.
  if (block.empty() || block[0] != '\\') return false;
  while (p < block.size()) {
    if (block[p] != '\\') return false;
    ++p;
    bool matched = false;
    for (const OverrideTag& tag : kOverrideTags) {
      // After a trailing backslash p equals the block's size; substr then gives an empty view, no
      // name matches and the block is refused.
      if (block.substr(p, tag.name.size()) != tag.name) continue;
      std::size_t end = argument_end(block, p + tag.name.size(), tag.form);
      if (end == std::string_view::npos) continue;
      while (end < block.size() && block[end] == ' ') ++end;
      // An argument must run up to the next backslash or the end, otherwise the next table entry
      // is tried. In "\bf x" the tag "b" fits with an empty number, but "f" follows, no other
      // entry fits, and the block is text.
      if (end < block.size() && block[end] != '\\') continue;
      p = end;
      matched = true;
      break;
    }
    if (!matched) return false;
  }
  return true;
}

// An override block at s[i] ('{'): its length, or 0 when none starts there.
std::size_t override_at(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i + 1] != '\\') return 0;
  const std::size_t close = s.find('}', i + 2);
  if (close == std::string_view::npos || !is_override_block(s.substr(i + 1, close - i - 1))) return 0;
  // Counts both braces: "{\b1}" has its "}" at 4 and gives 5.
  return close + 1 - i;
}

}  // namespace

// Pieces come in the order of the text, and neighbouring plain characters share one Text piece, so
// two Text pieces never follow each other. Empty input gives no pieces.
std::vector<Piece> split(std::string_view s) {
  std::vector<Piece> out;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    out.push_back(Piece{Piece::Kind::Text, std::move(run), {}, false, {}});
    // A moved-from string has unspecified contents, so it is cleared before the next run is
    // collected.
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      Piece tag;
      if (const std::size_t n = tag_at(s, i, tag)) {
        // The plain text before a mark has to go out first, or the pieces would change order.
        flush();
        out.push_back(std::move(tag));
        i += n;
        continue;
      }
    } else if (s[i] == '{') {
      if (const std::size_t n = override_at(s, i)) {
        flush();
        // n includes both braces, so n - 2 characters from i + 1 are the inside, leading backslash
        // included.
        out.push_back(Piece{Piece::Kind::Override, std::string(s.substr(i + 1, n - 2)), {}, false, {}});
        i += n;
        continue;
      }
    }
    run.push_back(s[i++]);
  }
  flush();
  return out;
}

bool is_ass_text(std::string_view s) {
  // The search resumes just after a refused brace, so in "{a{\b1}" the inner block is still found.
  for (std::size_t i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1))
    if (override_at(s, i)) return true;
  return false;
}

namespace {

// What split keeps as text, without building its pieces (a long cue text holds a tag every
// few words, and a piece for each of them held many times the text's size): plain runs as
// written, tags and override blocks out. For the words (`as_words`) a <br> and, in ASS
// text, "\N", "\n" and "\h" are blanks.
std::string without_markup(std::string_view s, bool as_words) {
  // Backslash breaks count only when an override block shows the text to be ASS; without one,
  // "C:\new" keeps its backslash and its "n".
  const bool ass = as_words && is_ass_text(s);
  std::string out;
  out.reserve(s.size());
  Piece tag;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      if (const std::size_t n = tag_at(s, i, tag)) {
        // Other tags leave no blank behind, so "Hel<i>lo</i>" stays one word.
        if (as_words && tag.name == "br") out += ' ';
        i += n;
        continue;
      }
    } else if (s[i] == '{') {
      if (const std::size_t n = override_at(s, i)) {
        i += n;
        continue;
      }
    } else if (ass && s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'N' || s[i + 1] == 'n' || s[i + 1] == 'h')) {
      out += ' ';
      i += 2;
      continue;
    }
    // The plain run up to the next mark that may start a tag, a block or a break, at once.
    std::size_t end = i + 1;
    while (end < s.size() && s[end] != '<' && s[end] != '{' && !(ass && s[end] == '\\')) ++end;
    // The run takes at least the character at i, even a refused "<" or "{", and so the loop always
    // moves on: "a<3 b" is copied as "a" and then "<3 b".
    out.append(s.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

std::string strip_tags(std::string_view s) { return without_markup(s, false); }

// Each break gives its own blank; runs of blanks are neither merged nor trimmed.
std::string plain_words(std::string_view s) { return without_markup(s, true); }

namespace {

// The name is held without its "&" and ";", the way reference_at cuts it out.
struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// Must stay sorted by name in byte order, capitals before small letters, because reference_at
// searches it by halves and would miss a misplaced entry.
constexpr NamedReference kNamedReferences[] = {
#include "core/util/html_entities.inc"
};

// The longest reference name, and so how far a ";" may lie from its "&".
constexpr std::size_t kLongestName = 31;

// The reference at s[i] ('&'): its text and length, or nothing.
std::optional<std::pair<std::string, std::size_t>> reference_at(std::string_view s, std::size_t i) {
  // Looked for only as far as the longest name reaches: text full of "&" stays linear.
  const std::size_t found = s.substr(i + 1, kLongestName + 1).find(';');
  if (found == std::string_view::npos || found == 0) return std::nullopt;
  const std::size_t semi = i + 1 + found;
  const std::string_view ref = s.substr(i + 1, semi - i - 1);
  if (ref[0] == '#') {
    const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    // Eight digits at most keep the value within 32 bits, so cp cannot overflow. Leading zeros
    // count too: "&#000000065;" has nine digits and stays text.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    unsigned long cp = 0;
    for (char c : digits) {
      const int d = c >= '0' && c <= '9' ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
      if (d < 0) return std::nullopt;
      // "&#x41;" goes from 4 to 4 * 16 + 1 = 65, which is "A", with a length of 6.
      cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    }
    std::string out;
    append_code_point(out, cp);
    return std::make_pair(std::move(out), semi + 1 - i);
  }
  const auto* end = std::end(kNamedReferences);
  const auto* it = std::lower_bound(std::begin(kNamedReferences), end, ref,
                                    [](const NamedReference& r, std::string_view n) { return r.name < n; });
  // lower_bound gives the first name not below ref, which may be a different one, so equality is
  // checked. Case counts.
  if (it == end || it->name != ref) return std::nullopt;
  return std::make_pair(std::string(it->text), semi + 1 - i);
}

}  // namespace

// One pass whose output is not read again: "&amp;lt;" becomes "&lt;", not "<". An "&" that starts
// no known reference is copied as it is.
std::string html_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (auto ref = reference_at(s, i)) {
        out += ref->first;
        i += ref->second;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Keys are lowered before comparing but `name` is not, so it must be given in lower case. The
// first match wins, a missing attribute and an empty value both give an empty string, and
// references in the value are not decoded.
std::string attribute(std::string_view attrs, std::string_view name) {
  std::size_t p = 0;
  while (p < attrs.size()) {
    while (p < attrs.size() && is_blank(attrs[p])) ++p;
    const std::size_t key_begin = p;
    while (p < attrs.size() && attrs[p] != '=' && !is_blank(attrs[p])) ++p;
    const std::string key = text::ascii_lower(attrs.substr(key_begin, p - key_begin));
    while (p < attrs.size() && is_blank(attrs[p])) ++p;
    // A word without "=" has no value and is passed over; in "bold color=red" p already stands on
    // "color" for the next round.
    if (p >= attrs.size() || attrs[p] != '=') {
      if (p == key_begin) ++p;
      continue;
    }
    ++p;
    while (p < attrs.size() && is_blank(attrs[p])) ++p;
    std::string value;
    if (p < attrs.size() && (attrs[p] == '"' || attrs[p] == '\'')) {
      const char q = attrs[p++];
      const std::size_t end = attrs.find(q, p);
      // Without a closing quote the value takes all that is left.
      value = std::string(attrs.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
      p = end == std::string_view::npos ? attrs.size() : end + 1;
    } else {
      const std::size_t begin = p;
      while (p < attrs.size() && !is_blank(attrs[p])) ++p;
      value = std::string(attrs.substr(begin, p - begin));
    }
    if (key == name) return value;
  }
  return {};
}

// Each input character is replaced once, so the "&" of an added reference is not escaped again.
// Text that is already escaped is, though: "&lt;" becomes "&amp;lt;".
std::string escape(std::string_view s, Escapes what) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': if (what.quote) out += "&quot;"; else out += c; break;
      case '\'': if (what.apostrophe) out += "&#x27;"; else out += c; break;
      // An XML reader turns a raw carriage return into a newline; written as a reference it
      // survives.
      case '\r': if (what.carriage_return) out += "&#13;"; else out += c; break;
      // In an XML attribute value, raw tabs and newlines are read back as spaces, while references
      // keep them.
      case '\t': if (what.tab_and_newline) out += "&#9;"; else out += c; break;
      case '\n': if (what.tab_and_newline) out += "&#10;"; else out += c; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace calderix::markup
