/*
 * Turns JSON values into text, numbers and sizes by Python's rules, and holds a few text and
 * file-name helpers beside them. text_of, item_text and json_text are the three text forms, the
 * last written by the recursive write_json; record_text picks a member and hands it to text_of.
 * number_of reports failure as an empty result, and require_number turns that into an error worded
 * by number_error and shown_value. The functions share no state, and drop_value is the only one
 * that changes its argument.
 */
#include "workflow/values.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "core/util/error.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace calderix::workflow {

// Null is taken out first, since Python's str(None) would give the word "None".
std::string text_of(const Json& v) { return v.is_null() ? std::string() : py::py_str(v); }

namespace {

// Written by hand because the library's compact dump puts no space after "," and ":" and writes
// NaN and infinities as null. A map with "a" holding 1 and 2.0 comes out as {"a": [1, 2.0]}.
void write_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // The key goes through dump() for its quotes and escapes; invalid UTF-8 in it is replaced
        // instead of raising an exception.
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ": ";
        write_json(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        write_json(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += py::py_repr_float(d);
      break;
    }
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string json_text(const Json& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// Null goes to py_str here, where text_of gives the empty text.
std::string item_text(const Json& v) { return v.is_object() || v.is_array() ? json_text(v) : py::py_str(v); }

std::optional<double> number_of(const Json& v) {
  // Needs its own test, because the JSON library does not count booleans as numbers. Integers
  // beyond 2^53 lose precision as a double: 9007199254740993 reads as 9007199254740992.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return py::py_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// "a\r\nb\n\nc" gives "a", "b", "" and "c": an empty line in the middle is kept, and only the part
// after a final break is left out.
std::vector<std::string> split_line_breaks(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    out.emplace_back(s.substr(start, i - start));
    // Steps over the LF of a CR LF pair, which would otherwise count as a second break and add an
    // empty line.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

namespace {
void drop_value(Json& v, int depth) {
  if (v.is_array()) {
    auto& items = v.get_ref<Json::array_t&>();
    // Limits the recursion to nine nested calls, depths 0 to 8. Anything nested deeper is left for
    // the library to release when the container at depth 8 is cleared.
    if (depth < 8)
      for (auto& item : items)
        if (item.is_structured()) drop_value(item, depth + 1);
    items.clear();
  } else if (v.is_object()) {
    auto& members = v.get_ref<Json::object_t&>();
    if (depth < 8)
      for (auto& member : members)
        if (member.second.is_structured()) drop_value(member.second, depth + 1);
    members.clear();
  }
}
}  // namespace

void drop_value(Json& v) { drop_value(v, 0); }

// Counts 8 bytes for each value that is not a text, plus the length of texts and map keys: {"ab":
// "xyz"} is 8 + 2 + 3 = 13 bytes at depth 1. A single text or number has depth 0.
ValueSize measure_value(const Json& v, std::size_t max_bytes, int max_depth) {
  constexpr std::size_t kItem = 8;
  ValueSize out;
  // A text or a number, most outputs: nothing to walk.
  if (!v.is_structured()) {
    out.bytes = v.is_string() ? v.get_ref<const std::string&>().size() : kItem;
    return out;
  }
  struct Frame {
    const Json* v;
    int depth;
  };
  std::vector<Frame> stack{{&v, 0}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    // A text counts its bytes, so a cap on a text output means exactly that many bytes.
    out.bytes += f.v->is_string() ? f.v->get_ref<const std::string&>().size() : kItem;
    if (f.v->is_structured()) {
      // A container counts as one level more than its place, so a flat list has depth 1 and [[1]]
      // has depth 2, even if the inner list is empty.
      if (f.depth + 1 > out.depth) out.depth = f.depth + 1;
      if (f.v->is_object())
        for (auto it = f.v->begin(); it != f.v->end(); ++it) out.bytes += it.key().size();
      for (const auto& child : *f.v) stack.push_back({&child, f.depth + 1});
    }
    // Both tests are strict, so a value exactly at its bound is still measured in full. After an
    // early stop the result is only a partial count: enough to tell that a bound was passed, but
    // not the true size.
    if (out.bytes > max_bytes || out.depth > max_depth) break;
  }
  return out;
}

std::string py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::null: return "NoneType";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

// The limit of 60 keeps an error message short when the value is long.
std::string shown_value(const Json& v) {
  if (v.is_string()) return "\"" + text::left(v.get<std::string>(), 60) + "\"";
  if (v.is_null()) return "nothing";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "a map";
  return py::py_str_head(v, 60);
}

std::string number_error(const Json& v) { return "Expected a number, got " + shown_value(v); }

double require_number(const Json& v) {
  auto n = number_of(v);
  if (!n) throw Error::invalid_input(number_error(v));
  return *n;
}

std::string utf8_dropping_invalid(std::string_view s) {
  if (text::is_valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence: 0xE2 shifted right by 4 is 0xE, so 3 bytes.
    // Continuation bytes and other impossible lead bytes give 0 and are dropped.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length alone is not enough: a sequence can be cut off or have wrong bytes after its
    // lead, so the whole piece is checked.
    if (n && i + n <= s.size() && text::is_valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Drops one byte, not the expected length, so good text after a broken lead byte survives:
      // the bytes E2 41 give "A".
      ++i;
    }
  }
  return out;
}

bool windows_device_name(std::string_view file_name) {
  // Only the part before the first dot counts, without trailing spaces and in lower case, so "NUL
  // .tar.txt" is compared as "nul".
  std::string stem = text::ascii_lower(text::rstrip(std::string(file_name.substr(0, file_name.find('.'))), " "));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  // Exactly one digit from 1 to 9 must follow, so "com1" matches, but "com0" and "com10" do not.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

void refuse_device_name(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (windows_device_name(name)) throw Error::invalid_input("'" + name + "' cannot be used as a file name");
}

std::string record_text(const Json& item) {
  if (item.is_object()) {
    // An empty text, null, 0 or an empty list under "transcript" is false in Python's sense, so
    // "text" is tried next. When neither serves, the whole map is turned into text.
    for (const char* key : {"transcript", "text"})
      if (auto it = item.find(key); it != item.end() && py::py_truthy(*it)) return text_of(*it);
  }
  return text_of(item);
}

}  // namespace calderix::workflow
