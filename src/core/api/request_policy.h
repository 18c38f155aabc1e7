#pragma once
// Who may call the local API, and what its access log may show.
// - Host must be 127.0.0.1, localhost or [::1] (any port): a web page that rebinds its own
//   name to 127.0.0.1 carries its own name in Host and is refused (DNS rebinding).
// - Callers without Origin (nodes, curl, local tools) are served. With an Origin, only
//   browser extensions and the server's own loopback pages are served (and get CORS
//   headers); any other web origin is refused, so no web page can drive the API. A request
//   the browser marks as coming from another site (Sec-Fetch-Site: cross-site or same-site)
//   is refused too unless its Origin is an extension's, so a page cannot slip past the
//   Origin check with a request that carries none.
// - Access lines never show the extension token, keys or proxy credentials.
#include <string>
#include <string_view>
#include <vector>

namespace calderix::api {

bool host_allowed(std::string_view host_header);

// chrome-extension://, moz-extension://, safari-web-extension:// or extension:// with an id.
bool is_extension_origin(std::string_view origin);

// `own_port` is the port the server is bound to.
bool origin_allowed(std::string_view origin, int own_port);

// The Sec-Fetch-Site rule above; `origin` is "" when the request has none.
bool fetch_site_allowed(std::string_view sec_fetch_site, std::string_view origin);

// Percent-decoding of a path (plus_as_space false) or of a query name or value (true).
// Malformed escapes are kept as they are.
std::string url_decode(std::string_view text, bool plus_as_space);

// The path and query of an access line with secrets replaced by "***":
// /setup?token=..., /api/v1/browser/extensions/<token>, /api/v1/browser/commands/<token>,
// and the values of token, proxy, api_key, key and password query parameters.
std::string redact_target(std::string_view target);

// Drops access lines of the extension's frequent polls.
class EndpointFilter {
 public:
  explicit EndpointFilter(std::string needle = "/api/v1/browser/commands/")
      : needle_(std::move(needle)) {}
  bool filter(std::string_view message) const { return message.find(needle_) == std::string_view::npos; }

 private:
  std::string needle_;
};

}  // namespace calderix::api
