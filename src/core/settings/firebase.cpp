/*
 * Turns the saved JSON text into fields and back; an old key is read but not written, so rewriting
 * a parsed copy drops it.
 */
#include "core/settings/firebase.h"

#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/text.h"

namespace calderix::settings {

StoredFirebase parse_stored_firebase(std::string_view text) {
  StoredFirebase out;
  auto parsed = json_limits::parse(text);
  if (!parsed.value) return out;
  const auto& obj = *parsed.value;
  out.database_url = text::strip(jf::string_or(obj, "database_url"));
  if (jf::member(obj, "api_key")) out.legacy_api_key = text::strip(jf::string_or(obj, "api_key"));
  return out;
}

// Invalid UTF-8 in the address becomes U+FFFD here, where dump's default error handler would
// throw.
std::string stored_firebase_text(std::string_view database_url) {
  return jf::json{{"database_url", std::string(database_url)}}.dump(-1, ' ', false, jf::json::error_handler_t::replace);
}

}  // namespace calderix::settings
