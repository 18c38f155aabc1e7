#include "core/sheets/firebase_config.h"

#include <mutex>

#include "core/util/log.h"

namespace calderix::sheets {
namespace {
std::mutex config_mutex;
FirebaseConfig config;
}  // namespace

void set_firebase_config(const std::optional<std::string>& api_key,
                         const std::optional<std::string>& database_url) {
  {
    std::lock_guard lock(config_mutex);
    if (api_key && !api_key->empty()) config.api_key = *api_key;
    if (database_url && !database_url->empty()) config.database_url = *database_url;
  }
  log::console("[Firebase] Config updated");
}

FirebaseConfig get_firebase_config() {
  std::lock_guard lock(config_mutex);
  return config;
}

bool is_firebase_configured() {
  std::lock_guard lock(config_mutex);
  return !config.api_key.empty() && !config.database_url.empty();
}

void reset_firebase_config_for_testing() {
  std::lock_guard lock(config_mutex);
  config = {};
}

}  // namespace calderix::sheets
