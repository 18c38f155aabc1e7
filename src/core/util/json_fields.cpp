#include "core/util/json_fields.h"

#include <fmt/format.h>

#include <cmath>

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
  for (auto key : path) {
    cur = &object_or_empty(*cur, key);
  }
  return cur->is_object() ? *cur : empty_object();
}

json value_or(const json& obj, std::string_view key, json fallback) {
  const json* v = member(obj, key);
  return v ? *v : std::move(fallback);
}

json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

void append_json_text(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  if (!text::is_valid_utf8(s)) {
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

}  // namespace calderix::jf
