#include "core/util/markup.h"

#include <cstdlib>

#include "core/util/text.h"

namespace calderix::markup {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
    if (close == std::string_view::npos || s[close] != '>') return 0;
    attrs = s.substr(p, close - p);
    p = close;
  } else {
    return 0;
  }
  tag.kind = Piece::Kind::Tag;
  tag.name = name;
  tag.closing = closing;
  tag.attributes = text::strip(attrs);
  if (tag.attributes.ends_with('/')) tag.attributes.pop_back();
  return p + 1 - i;
}

void append_code_point(std::string& out, unsigned long cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  text::append_utf8(out, static_cast<char32_t>(cp));
}

}  // namespace

std::vector<Piece> split(std::string_view s) {
  std::vector<Piece> out;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    out.push_back(Piece{Piece::Kind::Text, std::move(run), {}, false, {}});
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      Piece tag;
      if (const std::size_t n = tag_at(s, i, tag)) {
        flush();
        out.push_back(std::move(tag));
        i += n;
        continue;
      }
    } else if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '\\') {
      const std::size_t close = s.find('}', i + 2);
      if (close != std::string_view::npos) {
        flush();
        out.push_back(Piece{Piece::Kind::Override, std::string(s.substr(i + 1, close - i - 1)), {}, false, {}});
        i = close + 1;
        continue;
      }
    }
    run.push_back(s[i++]);
  }
  flush();
  return out;
}

std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const Piece& p : split(s))
    if (p.kind == Piece::Kind::Text) out += p.text;
  return out;
}

std::string html_unescape(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const std::size_t semi = s.find(';', i + 1);
    if (semi != std::string_view::npos && semi - i <= 10) {
      const std::string_view ref = s.substr(i + 1, semi - i - 1);
      if (ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x' || ref[1] == 'X';
        const std::string digits(ref.substr(hex ? 2 : 1));
        char* end = nullptr;
        const unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        if (!digits.empty() && end && *end == '\0' && digits.find_first_of("+- ") == std::string::npos) {
          append_code_point(out, cp);
          i = semi + 1;
          continue;
        }
      }
      bool done = false;
      for (const auto& [name, value] : named)
        if (ref == name) {
          out += value;
          i = semi + 1;
          done = true;
          break;
        }
      if (done) continue;
    }
    out += s[i++];
  }
  return out;
}

std::string attribute(std::string_view attrs, std::string_view name) {
  std::size_t p = 0;
  while (p < attrs.size()) {
    while (p < attrs.size() && is_blank(attrs[p])) ++p;
    const std::size_t key_begin = p;
    while (p < attrs.size() && attrs[p] != '=' && !is_blank(attrs[p])) ++p;
    const std::string key = text::ascii_lower(attrs.substr(key_begin, p - key_begin));
    while (p < attrs.size() && is_blank(attrs[p])) ++p;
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

}  // namespace calderix::markup
