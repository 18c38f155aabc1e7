#pragma once
// The signed-in user, as the account server describes it and as user_session.json keeps it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace calderix::auth {

struct UserProfile {
  using json = nlohmann::ordered_json;

  std::string id;
  std::string name;
  std::string username;
  std::string email;
  std::optional<std::string> image;
  std::optional<std::string> token;
  json roles = nullptr;                   // as the server sent it; null when none
  std::optional<double> last_validated;   // seconds since the epoch, with fractions

  // The eight members in file order. `token` is always null here: the token lives only in
  // the credential store, so nothing that serialises a profile can leak it.
  json to_session_json() const;

  // Builds a profile from the session file's object. nullopt (with `error`) when it is not
  // an object, a required member (id, name, username, email) is missing, a member is not
  // one of the eight, or a member has a type the field cannot hold. The file's token, when
  // it has one, is returned in the profile so the caller can move it into the store.
  static std::optional<UserProfile> from_session_json(const json& value, std::string* error = nullptr);

  bool operator==(const UserProfile&) const = default;
};

}  // namespace calderix::auth
