/*
 * Converts a profile to the session file's JSON object and back. Reading is strict about structure
 * but lenient about scalars: an unexpected member fails the whole read, while numbers and booleans
 * become text through as_text. Each failure goes through one local lambda that fills `error` when
 * given and returns nullopt, so a half-filled profile does not reach the caller.
 */
#include "core/auth/user_profile.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace calderix::auth {

namespace {

constexpr std::array<std::string_view, 8> kMembers = {
    "id", "name", "username", "email", "image", "token", "roles", "last_validated"};

// Text fields accept strings and, since servers send ids as numbers, numbers and booleans
// written as text. Containers are not text.
std::optional<std::string> as_text(const UserProfile::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return v.dump();
  // Capitalised, so a JSON true in a text field reads as "True", not "true".
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return std::nullopt;
}

}  // namespace

UserProfile::json UserProfile::to_session_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // file.
  json out = json::object();
  out["id"] = id;
  out["name"] = name;
  out["username"] = username;
  out["email"] = email;
  out["image"] = image ? json(*image) : json(nullptr);
  out["token"] = nullptr;
  out["roles"] = roles;
  out["last_validated"] = last_validated ? json(*last_validated) : json(nullptr);
  return out;
}

std::optional<UserProfile> UserProfile::from_session_json(const json& value, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<UserProfile> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (!value.is_object()) return fail("the session is not a JSON object");
  // A member that to_session_json writes must also be in kMembers, or its own output would be
  // refused here.
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (auto m : kMembers) known = known || key == m;
    if (!known) return fail(fmt::format("unexpected member '{}'", key));
  }
  UserProfile p;
  struct Required {
    const char* key;
    std::string* field;
  };
  for (auto [key, field] : {Required{"id", &p.id}, Required{"name", &p.name},
                            Required{"username", &p.username}, Required{"email", &p.email}}) {
    auto it = value.find(key);
    if (it == value.end()) return fail(fmt::format("missing member '{}'", key));
    auto text = as_text(*it);
    if (!text) return fail(fmt::format("member '{}' is not a text", key));
    *field = std::move(*text);
  }
  // A missing image or token and a null one both leave the field empty.
  for (auto [key, field] : {std::pair{"image", &p.image}, std::pair{"token", &p.token}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    auto text = as_text(*it);
    if (!text) return fail(fmt::format("member '{}' is not a text", key));
    *field = std::move(*text);
  }
  // Taken whole whatever its kind; a missing member leaves the null default.
  if (auto it = value.find("roles"); it != value.end()) p.roles = *it;
  if (auto it = value.find("last_validated"); it != value.end() && !it->is_null()) {
    if (!it->is_number() ) return fail("member 'last_validated' is not a number");
    p.last_validated = it->get<double>();
  }
  return p;
}

}  // namespace calderix::auth
