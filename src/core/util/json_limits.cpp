#include "core/util/json_limits.h"

#include "core/util/text.h"

#include <fmt/format.h>

#include <vector>

namespace calderix::json_limits {

int text_depth(std::string_view text, int stop_at) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_at) return stop_at + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

int value_depth(const json& value, int stop_at) {
  if (!value.is_structured()) return 0;
  struct Frame { const json* v; int depth; };
  std::vector<Frame> stack{{&value, 1}};
  int deepest = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.depth > deepest) {
      deepest = f.depth;
      if (deepest > stop_at) return stop_at + 1;
    }
    for (const auto& child : *f.v) {
      if (child.is_structured()) stack.push_back({&child, f.depth + 1});
    }
  }
  return deepest;
}

std::string clean_message(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

namespace {

// The DOM builder, except that a whole number too long for 64 bits keeps its digits.
class KeepDigits : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using nlohmann::detail::json_sax_dom_parser<json>::json_sax_dom_parser;
  bool number_float(json::number_float_t value, const json::string_t& literal) {
    if (literal.find_first_of(".eE") == json::string_t::npos) {
      json::string_t digits = literal;
      return string(digits);
    }
    return json_sax_dom_parser::number_float(value, literal);
  }
};

json parse_text(std::string_view text, BigIntegers big, Comments comments) {
  const bool skip = comments == Comments::Ignore;
  if (big == BigIntegers::AsFloat) return json::parse(text.begin(), text.end(), nullptr, true, skip);
  json out;
  KeepDigits sax(out, true);
  json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, skip);
  return out;
}

}  // namespace

ParseResult parse(std::string_view text, int max_depth, BigIntegers big, Comments comments) {
  ParseResult r;
  // A UTF-8 byte order mark is accepted, as editors on Windows write one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  if (text_depth(text, max_depth) > max_depth) {
    r.error = ParseError::TooDeep;
    r.message = fmt::format("JSON nested too deeply (more than {} levels)", max_depth);
    return r;
  }
  try {
    // Bad bytes (an editor's or a model's) become U+FFFD instead of failing the whole text.
    if (!text::is_valid_utf8(text)) {
      auto repaired = text::repair_utf8(text);
      r.value = parse_text(repaired, big, comments);
    } else {
      r.value = parse_text(text, big, comments);
    }
  } catch (const json::exception& e) {
    r.error = ParseError::Syntax;
    r.message = clean_message(e);
  }
  return r;
}

}  // namespace calderix::json_limits
