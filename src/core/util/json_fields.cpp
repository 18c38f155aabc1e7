/*
 * Reads members of JSON values through one lookup that yields a pointer or null, which the typed
 * readers check before converting. The container readers return references, into the document or
 * to a shared static empty value, so lookups chain without copies or null checks. The text writer
 * copies plain ASCII whole, hands invalid UTF-8 to nlohmann, and otherwise copies runs between
 * escapes.
 */
#include "core/util/json_fields.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/util/text.h"

namespace calderix::jf {

namespace {
const json& empty_object() {
  static const json v = json::object();
  return v;
}
const json& empty_array() {
  static const json v = json::array();
  return v;
}
}  // namespace

const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into `obj` itself, so it holds only while `obj` lives and the member stays
  // in place.
  return it == obj.end() ? nullptr : &*it;
}

std::string string_or(const json& obj, std::string_view key, std::string_view fallback) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<std::string> string_if(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string scalar_text(const json& obj, std::string_view key, std::string_view fallback) {
  const json* v = member(obj, key);
  if (!v) return std::string(fallback);
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number() || v->is_boolean()) return v->dump();
  return std::string(fallback);
}

long long int_or(const json& obj, std::string_view key, long long fallback) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The bound lies just below 2^63 (about 9.223e18), so the cast cannot overflow: 3.0 gives 3,
    // while 2.5 and 1e19 give the fallback.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
  }
  return fallback;
}

double number_or(const json& obj, std::string_view key, double fallback) {
  const json* v = member(obj, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

bool bool_or(const json& obj, std::string_view key, bool fallback) {
  const json* v = member(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

const json& object_or_empty(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v && v->is_object() ? *v : empty_object();
}

const json& array_or_empty(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v && v->is_array() ? *v : empty_array();
}

const json& object_at(const json& obj, std::initializer_list<std::string_view> path) {
  const json* cur = &obj;
  // A missing step leaves `cur` at the shared empty object, where each later key also finds
  // nothing. An empty path gives `obj` itself, if it is an object.
  for (auto key : path) {
    cur = &object_or_empty(*cur, key);
  }
  return cur->is_object() ? *cur : empty_object();
}

json value_or(const json& obj, std::string_view key, json fallback) {
  const json* v = member(obj, key);
  // Only absence counts: a member that is null is returned as null.
  return v ? *v : std::move(fallback);
}

json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

namespace {
// The bytes of `w` below 0x20, '"' or '\\' as their high bits. A byte above one of them may be
// marked wrongly (the subtraction borrows), never one below: the lowest mark is a true one.
std::uint64_t escapes_in(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  // The XOR turns a sought character into a zero byte, and subtracting one from zero sets its high
  // bit. Masking with the complement drops bytes that had that bit already, so non-ASCII bytes are
  // not marked. For a newline, 0x0a - 0x20 gives 0xea, whose high bit stays.
  return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}
}  // namespace

void append_json_text(std::string& out, std::string_view s) {
  // ASCII with nothing to escape goes as it is (looked at eight bytes at a time).
  std::size_t at = 0;
  for (std::uint64_t w; at + 8 <= s.size(); at += 8) {
    std::memcpy(&w, s.data() + at, 8);
    // Stopping here decides nothing yet: the byte loop below goes on from `at` and settles it, as
    // it does for a tail shorter than eight bytes.
    if (escapes_in(w) | (w & 0x8080808080808080ull)) break;
  }
  bool plain = true;
  for (; at < s.size() && plain; ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    plain = c >= 0x20 && c != '"' && c != '\\' && c < 0x80;
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Checked before the run copying below, which passes bytes from 0x80 up through unexamined.
  if (!text::is_valid_utf8(s)) {
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  // The characters between escapes go in runs: a transcript has one every few words.
  out.reserve(out.size() + s.size() + s.size() / 8 + 2);
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time to the next one that needs escaping.
    std::uint64_t w, hits = 0;
    while (i + 8 <= s.size()) {
      std::memcpy(&w, s.data() + i, 8);
      if ((hits = escapes_in(w)) != 0) break;
      i += 8;
    }
    // The lowest mark is the first byte in memory on a little-endian machine: a mark at bit 23
    // gives 23 / 8 = 2, the third byte.
    if (hits) i += static_cast<std::size_t>(std::countr_zero(hits)) / 8;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the bytes before the escape, then starts the next run after it: for a"b this writes
    // a, then the escaped quote, and leaves b to the final append.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace calderix::jf
