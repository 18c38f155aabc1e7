// api_request: one HTTP request to any address the workflow gives, answered in the three
// outputs (response as JSON text, status code, success) and never raised.
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "core/util/http_client.h"
#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "workflow/nodes/node_family.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

using P = PortType;

// Builds the three outputs, all of them texts: status 201 with success true gives "201" and
// "true", beside the response's JSON text.
Json answer(Json response, int status, bool success) {
  return {{"response", json_text(response)}, {"status_code", std::to_string(status)}, {"success", success ? "true" : "false"}};
}
// Status 0 marks a request that ended without a usable HTTP answer, with the reason under "error".
// A server's own 404 or 500 does not come this way: it keeps its status and body.
Json failure(std::string error) { return answer(Json{{"error", std::move(error)}}, 0, false); }

// The explicit length 3 is needed: without it the view would end at the NUL and that character
// would go unnoticed.
bool has_control_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Query parameter names whose values are secrets as often as not.
bool key_like(std::string_view name) {
  // Matches anywhere in the lower-cased name, so "access_token" and "APIKey" count. So do ordinary
  // names such as "zipcode", at the cost of a masked value in the console line.
  std::string n = text::ascii_lower(name);
  for (const char* k : {"key", "token", "secret", "password", "passwd", "pwd", "auth", "signature", "sig", "session",
                        "credential", "code"})
    if (n.find(k) != std::string::npos) return true;
  return false;
}

// The address as console lines show it: no user name or password, key-like query values
// replaced by "***".
std::string shown_url(const std::string& url) {
  // Works on a copy; the request itself keeps the full address. A query of "api_key=5&page=2" is
  // shown as "api_key=***&page=2".
  std::string u = url;
  auto scheme = u.find("://");
  std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t host_end = u.find_first_of("/?#", host_start);
  if (host_end == std::string::npos) host_end = u.size();
  // The search runs backwards from the end of the host part: an "@" in the path or query is not
  // mistaken for the end of the user name, and a password that itself holds an "@" is removed
  // whole.
  auto at = u.rfind('@', host_end);
  if (at != std::string::npos && at >= host_start) u.erase(host_start, at + 1 - host_start);
  auto q = u.find('?');
  if (q == std::string::npos) return u;
  // The fragment is split off before the masking and put back after it; otherwise masking the last
  // parameter would swallow it.
  auto hash = u.find('#', q);
  std::string query = u.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::vector<std::string> parts = text::split(query, "&");
  for (auto& p : parts) {
    auto eq = p.find('=');
    if (eq != std::string::npos && key_like(p.substr(0, eq))) p = p.substr(0, eq) + "=***";
  }
  return u.substr(0, q + 1) + text::join(parts, "&") + (hash == std::string::npos ? "" : u.substr(hash));
}

// Whatever follows ";" is cut and case is ignored, so "Application/JSON; charset=utf-8" counts, as
// does "application/problem+json".
bool is_json_type(const std::string& content_type) {
  std::string t = text::ascii_lower(text::strip(content_type.substr(0, content_type.find(';'))));
  return t == "application/json" || t.ends_with("+json");
}

// Builds a request from the inputs and settings, sends it through the run's http service and maps
// the answer to texts. send returns the failures it foresees; execute turns any other standard
// exception into the same kind of result.
class ApiRequestNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    try {
      return send(inputs, ctx);
    } catch (const std::exception& e) {
      return failure(json_limits::clean_message(e));
    }
  }

 private:
  Json send(const Json& inputs, NodeContext& ctx) {
    auto in = [&](const char* name) {
      auto it = inputs.find(name);
      return it == inputs.end() ? Json() : *it;
    };
    std::string url = text::strip(text_of(in("url")));
    if (url.empty()) return failure("No URL provided");
    // Lower-cased for the comparison only; the error text below quotes the setting as it was
    // entered.
    std::string method = text::ascii_lower(text_of(setting("method", "GET")));
    http::Request req;
    if (method == "get")
      req.method = http::Method::Get;
    else if (method == "post")
      req.method = http::Method::Post;
    else if (method == "put")
      req.method = http::Method::Put;
    else if (method == "patch")
      req.method = http::Method::Patch;
    else if (method == "delete")
      req.method = http::Method::Delete;
    else
      return failure("Unsupported method: " + text_of(setting("method", "GET")));
    req.url = url;

    std::string content_type = text_of(setting("content_type", "application/json"));
    std::string auth = text_of(setting("auth_header", ""));
    // The node's own headers and the custom ones share this list, so that all of them pass the
    // same checks before they are set.
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", content_type}};
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    Json extra = in("headers");
    // Headers may arrive as a JSON text. One that does not parse becomes null and adds nothing,
    // without an error.
    if (extra.is_string()) {
      auto parsed = json_limits::parse(extra.get<std::string>(), json_limits::MAX_DEPTH);
      extra = parsed.value ? *parsed.value : Json();
    }
    if (extra.is_object())
      for (const auto& [k, v] : extra.items()) headers.emplace_back(k, text_of(v));
    for (const auto& [name, value] : headers) {
      // A line break would let a value start headers of its own (or a second request).
      if (name.empty() || has_control_break(name)) return failure("Invalid header name");
      if (has_control_break(value)) return failure("Invalid header value for " + name);
      req.set_header(name, value);
    }

    // GET and DELETE go out without a body even when the input holds one.
    bool with_body = req.method == http::Method::Post || req.method == http::Method::Put ||
                     req.method == http::Method::Patch;
    Json body = in("body");
    if (with_body && py::py_truthy(body)) {
      if (body.is_string()) {
        // A text that parses is treated as the value it describes, so a JSON object typed as text
        // can still become form fields. One that does not parse stays a text.
        auto parsed = json_limits::parse(body.get<std::string>(), json_limits::MAX_DEPTH);
        if (parsed.value) body = *parsed.value;
      }
      // Tested again because parsing can turn a non-empty text into an empty value: "{}" and
      // "null" lead to no body.
      if (py::py_truthy(body)) {
        if (text::ascii_lower(content_type) == "application/json") {
          req.body = json_text(body);
        } else if (body.is_object() && text::iequals_ascii(req.header("Content-Type").value_or(""), "multipart/form-data")) {
          // A real multipart body, so servers that parse one can read it.
          std::string boundary = "----calderix" + new_node_id().substr(5) + new_port_id().substr(5);
          std::string data;
          // A quote inside a field name would end the name too soon, hence the "%22".
          for (const auto& [k, v] : body.items())
            data += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + text::replace_all(k, "\"", "%22") +
                    "\"\r\n\r\n" + text_of(v) + "\r\n";
          data += "--" + boundary + "--\r\n";
          req.body = std::move(data);
          // Content-Type is set again because a receiver cannot split the parts without knowing
          // the boundary.
          req.set_header("Content-Type", "multipart/form-data; boundary=" + boundary);
        } else if (body.is_object()) {
          http::Params fields;
          for (const auto& [k, v] : body.items()) fields.emplace_back(k, text_of(v));
          req.body = http::form_encode(fields);
        } else {
          req.body = text_of(body);
        }
      }
    }

    double seconds = number_of(setting("timeout", 30)).value_or(30);
    // Below one second, 0.4 is raised to 1, while 0 or a negative number falls back to 30. The
    // next line cuts fractions, so 12.7 gives 12, and caps the time at 86400 seconds before the
    // cast.
    if (!std::isfinite(seconds) || seconds < 1) seconds = seconds > 0 ? 1 : 30;
    auto total = std::chrono::milliseconds(static_cast<long long>(std::trunc(std::min(seconds, 86400.0))) * 1000);
    // The first limit is at most 30 s, the second the full time: a setting of 120 gives 30 s and
    // 120 s, a setting of 10 gives 10 s for both.
    req.timeouts(std::min(total, std::chrono::milliseconds(30'000)), total);
    req.follow_redirects = true;
    req.cancel = ctx.cancel;  // Stop ends the wait for a slow server
    if (!auth.empty()) req.redact.push_back(auth);

    ctx.log("[ApiRequest] " + std::string(http::method_name(req.method)) + " " + shown_url(url));
    const auto& services = ctx.node_services();
    http::Response r;
    try {
      r = services.http(req);
    } catch (const http::Error& e) {
      // Told apart first, so that Stop is not reported as a network fault.
      if (e.transport_kind() == http::ErrorKind::Cancelled) return failure("Execution stopped by user");
      switch (e.transport_kind()) {
        case http::ErrorKind::Connection:
        case http::ErrorKind::ConnectTimeout:
        case http::ErrorKind::InvalidUrl:
        case http::ErrorKind::Tls:
          return failure(std::string("Network error: ") + e.what());
        default:
          return failure(e.what());
      }
    }
    // Any status that arrives counts as an answer. Only 200 to 299 set success, but the body of a
    // 404 is passed on just the same.
    bool ok = r.status >= 200 && r.status < 300;
    std::string body_text = text::repair_utf8(r.body);
    if (is_json_type(r.header("Content-Type").value_or(""))) {
      // An empty body is no valid JSON; "null" keeps the output parseable.
      if (text::strip(body_text).empty())
        return {{"response", "null"}, {"status_code", std::to_string(r.status)}, {"success", ok ? "true" : "false"}};
      auto parsed = json_limits::parse(body_text, json_limits::MAX_DEPTH);
      if (parsed.value) return answer(*parsed.value, r.status, ok);
    }
    // Reached for other content types and also for a body that claims to be JSON but does not
    // parse. Wrapping it under "text" means the output is JSON either way.
    return {{"response", ascii_escaped(json_text(Json{{"text", body_text}}))},
            {"status_code", std::to_string(r.status)},
            {"success", ok ? "true" : "false"}};
  }
};

}  // namespace

// Port and field names are the strings send looks up. A method added to the dropdown also needs a
// branch there, or it ends as "Unsupported method".
NodeTypeList api_request_node_types() {
  auto i = type_info("api_request", "ApiRequestNode", "API Request", "Make HTTP requests to APIs", "🌐", "Processing",
                     "apiRequest");
  i.inputs = {in_port("url", P::Text, "API endpoint URL"), in_port("body", P::Json, "Request body (optional)", false),
              in_port("headers", P::Json, "Custom headers (optional)", false)};
  i.outputs = {out_port("response", P::Json, "API response"), out_port("status_code", P::Text, "HTTP status code"),
               out_port("success", P::Text, "Success (true/false)")};
  i.fields = {
      dropdown_field("method", "HTTP Method", "GET", {"GET", "POST", "PUT", "DELETE", "PATCH"}),
      dropdown_field("content_type", "Content-Type", "application/json",
                     {"application/json", "application/x-www-form-urlencoded", "multipart/form-data", "text/plain"}),
      number_field("timeout", "Timeout (seconds)", 30),
      with_hint(password_field("auth_header", "Authorization Header"), "Bearer token or API key"),
  };
  return {describe<ApiRequestNode>(std::move(i))};
}

}  // namespace calderix::workflow
