#pragma once
// The Firebase connection settings of this run: the database address and the API key. They are
// not in settings.json: the screens keep the saved copy in their client storage
// ("firebase_settings") and hand it over at start and after sign-in; the sheet routes of the
// local API read it on their own thread, so every access is locked. Within a run a value is
// never cleared: an empty one leaves the current value as it was.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace calderix::settings {

// The screens' saved copy: a JSON object text {"database_url": "..."}. Older installations
// also kept "api_key" there; it belongs in the credential store.
struct StoredFirebase {
  std::string database_url;                 // trimmed; empty when missing or not a text
  std::optional<std::string> legacy_api_key;  // present when the text has the member (trimmed; empty when not a text)
};

// Member by member: text that is not a JSON object, or a member of another kind, reads as
// empty, and the other member is still read.
StoredFirebase parse_stored_firebase(std::string_view text);
// The saved copy as the screens write it (no key).
std::string stored_firebase_text(std::string_view database_url);

struct FirebaseSettings {
  std::string api_key;
  std::string database_url;
};

namespace detail {
struct FirebaseState {
  std::mutex mutex;
  FirebaseSettings value;
};
inline FirebaseState& firebase_state() {
  static FirebaseState s;
  return s;
}
}  // namespace detail

inline void set_firebase(const std::optional<std::string>& api_key,
                         const std::optional<std::string>& database_url) {
  auto& s = detail::firebase_state();
  std::lock_guard lock(s.mutex);
  if (api_key && !api_key->empty()) s.value.api_key = *api_key;
  if (database_url && !database_url->empty()) s.value.database_url = *database_url;
}

inline FirebaseSettings firebase() {
  auto& s = detail::firebase_state();
  std::lock_guard lock(s.mutex);
  return s.value;
}

inline void reset_firebase_for_testing() {
  auto& s = detail::firebase_state();
  std::lock_guard lock(s.mutex);
  s.value = {};
}

}  // namespace calderix::settings
