/*
 * Decides whether a request's Host, Origin and Sec-Fetch-Site headers are acceptable, and masks
 * secrets in a request target for the access log. The header checks lowercase their input and
 * compare it with fixed loopback names or extension schemes; the fetch-site rule falls back on the
 * same extension test as the origin rule. Masking decodes percent escapes for comparison only and
 * copies harmless parts as they were sent.
 */
#include "core/api/request_policy.h"

#include "core/util/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace calderix::api {

namespace {

using text::ascii_lower;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_port_suffix(std::string_view rest) {
  // "" or ":<digits>"
  if (rest.empty()) return true;
  // The size counts the colon: 2 to 6 characters leave one to five digits, so ":5295" goes on and
  // ":" alone fails.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string url_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // The loop's own ++i steps past the third character. Decoding is a single pass: "%252F"
        // gives "%2F", not "/".
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

bool host_allowed(std::string_view host_header) {
  auto host = ascii_lower(host_header);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // The whole rest must be a port, so "localhost.example" fails on ".example".
    if (starts_with(host, name) && valid_port_suffix(std::string_view(host).substr(name.size())))
      return true;
  }
  return false;
}

bool is_extension_origin(std::string_view origin) {
  auto o = ascii_lower(origin);
  for (std::string_view scheme :
       {"chrome-extension://", "moz-extension://", "safari-web-extension://", "extension://"}) {
    if (starts_with(o, scheme) && o.size() > scheme.size()) return true;
  }
  return false;
}

bool fetch_site_allowed(std::string_view sec_fetch_site, std::string_view origin) {
  auto site = ascii_lower(sec_fetch_site);
  // An absent header, "none" and "same-origin" pass here.
  if (site != "cross-site" && site != "same-site") return true;
  return is_extension_origin(origin);
}

bool origin_allowed(std::string_view origin, int own_port) {
  if (is_extension_origin(origin)) return true;
  auto o = ascii_lower(origin);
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
  const std::string decoded_path = url_decode(path, false);
  std::string out;
  bool path_secret = false;
  for (std::string_view prefix : {"/api/v1/browser/extensions/", "/api/v1/browser/commands/"}) {
    if (starts_with(decoded_path, prefix) && decoded_path.size() > prefix.size()) {
      // Everything after the prefix is dropped, further path segments included.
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
  // The <= gives a trailing "&" its empty last pair, so "a=1&" comes out unchanged.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = pair.find('=');
    // Without "=" eq is npos and the whole pair is the name; it has no value to mask.
    auto name = ascii_lower(url_decode(pair.substr(0, eq), true));
    if (!first) out += '&';
    first = false;
    bool secret = eq != std::string_view::npos &&
                  std::find(std::begin(secret_names), std::end(secret_names), name) != std::end(secret_names);
    // The name stays as sent: "%74oken=abc" becomes "%74oken=***".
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
