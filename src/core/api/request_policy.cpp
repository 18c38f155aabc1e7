#include "core/api/request_policy.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace calderix::api {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_port_suffix(std::string_view rest) {
  // "" or ":<digits>"
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool host_allowed(std::string_view host_header) {
  auto host = lower(host_header);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (starts_with(host, name) && valid_port_suffix(std::string_view(host).substr(name.size())))
      return true;
  }
  return false;
}

bool origin_allowed(std::string_view origin, int own_port) {
  auto o = lower(origin);
  for (std::string_view scheme : {"chrome-extension://", "moz-extension://", "extension://"}) {
    if (starts_with(o, scheme) && o.size() > scheme.size()) return true;
  }
  auto port = std::to_string(own_port);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    std::string own = "http://" + std::string(host) + ":" + port;
    if (o == own) return true;
  }
  return false;
}

std::string redact_target(std::string_view target) {
  std::string_view path = target, query;
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  // Compared in decoded form, as the router matches them: an encoded spelling of the path
  // or of a parameter name must not slip a secret past the filter.
  const std::string decoded_path = httplib::detail::decode_url(std::string(path), false);
  std::string out;
  bool path_secret = false;
  for (std::string_view prefix : {"/api/v1/browser/extensions/", "/api/v1/browser/commands/"}) {
    if (starts_with(decoded_path, prefix) && decoded_path.size() > prefix.size()) {
      out = std::string(prefix) + "***";
      path_secret = true;
      break;
    }
  }
  if (!path_secret) out = std::string(path);
  if (q == std::string_view::npos) return out;
  out += '?';
  static const std::string_view secret_names[] = {"token", "proxy", "api_key", "apikey", "key",
                                                  "password", "api_keys"};
  size_t start = 0;
  bool first = true;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = pair.find('=');
    auto name = lower(httplib::detail::decode_url(std::string(pair.substr(0, eq)), true));
    if (!first) out += '&';
    first = false;
    bool secret = eq != std::string_view::npos &&
                  std::find(std::begin(secret_names), std::end(secret_names), name) != std::end(secret_names);
    if (secret)
      out += std::string(pair.substr(0, eq)) + "=***";
    else
      out += std::string(pair);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace calderix::api
