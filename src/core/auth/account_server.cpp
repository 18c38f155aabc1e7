/*
 * Reads the account server's address and session-check route from settings, in forms that join by
 * plain concatenation.
 */
#include "core/auth/account_server.h"

#include "core/util/http_client.h"

#include <cstdlib>

namespace calderix::auth {

std::string account_base_url() {
  std::string url = http::service_url("account", DEFAULT_ACCOUNT_URL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string session_check_path() {
  const char* env = std::getenv("CALDERIX_ACCOUNT_SESSION_PATH");
  // An empty variable counts as unset, so front() below has a character.
  std::string path = env && *env ? env : std::string(DEFAULT_SESSION_CHECK_PATH);
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace calderix::auth
