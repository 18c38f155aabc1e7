#pragma once
// Lenient readers for members of JSON from files, peers and models: a missing member, a
// wrong type or a top level that is not an object never throws, it gives the fallback.
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace calderix::jf {

using json = nlohmann::ordered_json;

// The member, or nullptr when `obj` is not an object or has no such key.
const json* member(const json& obj, std::string_view key);

// A string member as it is; anything else (missing, null, number, ...) is `fallback`.
std::string string_or(const json& obj, std::string_view key, std::string_view fallback = "");
// A string member as it is; nothing for anything else (missing, null, number, ...).
std::optional<std::string> string_if(const json& obj, std::string_view key);

// A string member as it is, a number or boolean as its JSON text ("3", "2.5", "true");
// anything else is `fallback`.
std::string scalar_text(const json& obj, std::string_view key, std::string_view fallback = "");

// A number member (an integer-valued float counts) or `fallback`; booleans are not numbers.
long long int_or(const json& obj, std::string_view key, long long fallback);
double number_or(const json& obj, std::string_view key, double fallback);
// A boolean member or `fallback`.
bool bool_or(const json& obj, std::string_view key, bool fallback);

// The member as an object / array; a shared empty one when missing or of another type.
const json& object_or_empty(const json& obj, std::string_view key);
const json& array_or_empty(const json& obj, std::string_view key);
// A nested object path, e.g. object_at(scene, {"prompt_video", "scene"}).
const json& object_at(const json& obj, std::initializer_list<std::string_view> path);

// A member or `fallback` when missing (any type kept).
json value_or(const json& obj, std::string_view key, json fallback);

// An optional text as JSON: the text, or null.
json nullable(const std::optional<std::string>& v);

// Appends `s` as JSON writes a text (compact, non-ASCII kept, invalid UTF-8 replaced), quotes
// included, without making a value of it first.
void append_json_text(std::string& out, std::string_view s);

}  // namespace calderix::jf
