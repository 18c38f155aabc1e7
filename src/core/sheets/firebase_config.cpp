/*
 * Passes the Firebase key and database address to and from the settings module and holds no copy
 * of its own.
 */
#include "core/sheets/firebase_config.h"

#include "core/util/log.h"

namespace calderix::sheets {

void set_firebase_config(const std::optional<std::string>& api_key,
                         const std::optional<std::string>& database_url) {
  settings::set_firebase(api_key, database_url);
  log::console("[Firebase] Config updated");
}

FirebaseConfig get_firebase_config() { return settings::firebase(); }

bool is_firebase_configured() {
  // One snapshot serves both tests, so they judge the same pair of values.
  auto c = settings::firebase();
  return !c.api_key.empty() && !c.database_url.empty();
}

void reset_firebase_config_for_testing() { settings::reset_firebase_for_testing(); }

}  // namespace calderix::sheets
