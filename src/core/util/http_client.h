#pragma once
// The one HTTP client of the project (libcurl underneath).
//
// Calls are blocking and thread-safe: any number of threads may send at once; each call
// uses its own transfer handle (handles are pooled per thread so connections get reused).
//
// Failures are reported by throwing `http::Error`, a calderix::Error (never a return
// code). An answer with a failing status is NOT a failure unless the request asks for
// `raise_for_status`; `download` is the exception, since it has nothing to save from an
// error page.
//
// Safety that no caller can switch off:
// - certificates (server and proxy) are always verified;
// - plain http:// is only sent to loopback hosts (127.0.0.0/8, localhost, [::1]), redirects
//   included; anything else fails with ErrorKind::InvalidUrl before connecting;
// - error texts never carry a URL's query string or userinfo, nor the values of
//   Authorization-like headers (see `redact_url` and `Request::redact`);
// - credentials-bearing headers are dropped when a redirect leaves the original origin.
#include <nlohmann/json.hpp>

#include "core/util/error.h"
#include "core/util/json_limits.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calderix {
class CancelToken;
}

namespace calderix::http {

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method m);

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;                               // in sending/arrival order
using Params = std::vector<std::pair<std::string, std::string>>;  // query or form fields, in order

// Percent-encodes everything except the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string url_encode(std::string_view text);
// application/x-www-form-urlencoded: like url_encode, but a space becomes '+'.
std::string form_encode(const Params& fields);
// Appends the fields to the URL's query (url_encode'd, "&"-joined), before any fragment.
std::string with_query(std::string_view url, const Params& params);

// The URL without userinfo, query and fragment: "https://u:p@h/a?key=1#x" -> "https://h/a".
// Every error text of this client names URLs only through this.
std::string redact_url(std::string_view url);

// Base address of an outside service: the environment variable CALDERIX_<SERVICE>_URL
// (service upper-cased, every other character than A-Z/0-9 turned into '_') when set and
// not empty, else `default_url`.
std::string service_url(std::string_view service, std::string_view default_url);

// Case-insensitive (ASCII) header lookup: the first value, or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body is streamed from this file (never loaded whole) instead of `body`.
  std::filesystem::path body_file;

  // Zero means no limit of our own (curl's own connect limit of 300 s still applies).
  std::chrono::milliseconds connect_timeout{30'000};  // reaching the server (TCP + TLS)
  std::chrono::milliseconds timeout{300'000};         // the whole exchange, redirects included

  // "http://host:port", "https://...", "socks5h://..."; empty: the usual proxy environment
  // variables apply, except for loopback targets, which never go through a proxy unless
  // one is given here.
  std::string proxy;
  bool follow_redirects = true;  // up to 10; 301/302 turn a POST into a GET, 303 any method
  bool raise_for_status = false;  // a non-2xx final answer throws ErrorKind::Status

  // Extra secret texts (for example a token inside the path) masked in every error text.
  std::vector<std::string> redact;

  // When set, a cancel stops the transfer within about a second, even while the server is
  // silent (ErrorKind::Cancelled); the caller keeps the token alive until the call returns.
  const CancelToken* cancel = nullptr;

  Request() = default;
  Request(Method m, std::string u) : method(m), url(std::move(u)) {}
  static Request get(std::string u) { return {Method::Get, std::move(u)}; }
  static Request post(std::string u) { return {Method::Post, std::move(u)}; }
  static Request put(std::string u) { return {Method::Put, std::move(u)}; }
  static Request patch(std::string u) { return {Method::Patch, std::move(u)}; }
  static Request del(std::string u) { return {Method::Delete, std::move(u)}; }

  // Replaces every header of that name (case-insensitive) by this one.
  Request& set_header(std::string name, std::string value);
  // Adds a header even when one of that name exists.
  Request& add_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // Body as compact UTF-8 JSON (invalid UTF-8 replaced), Content-Type application/json.
  Request& json_body(const nlohmann::ordered_json& value);
  // Body as url-encoded form, Content-Type application/x-www-form-urlencoded.
  Request& form_body(const Params& fields);
  Request& bytes_body(std::string data, std::string content_type);
  Request& file_body(std::filesystem::path file, std::string content_type);
  Request& query(const Params& params);
  Request& timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
};

// `text` with every secret `request` carries masked, plain or URL-encoded: its credential
// headers, its URL's keys and `redact` (values of 4 characters or more). For an outside
// service's answer quoted in an error text or a log line: an error page may echo the
// request (a proxy's block page does).
std::string scrub(std::string text, const Request& request);

struct Response {
  int status = 0;
  std::string reason;  // from the status line; empty on HTTP/2
  Headers headers;     // of the final answer, in arrival order
  std::string body;    // empty for download and for a 2xx stream (the data went elsewhere)

  bool ok() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // Lenient parse: surrounding white space, a UTF-8 BOM and comments are accepted; a body
  // that is not JSON, or is nested deeper than json_limits::MAX_DEPTH, gives nullopt
  // (try_json) or null (json). Never throws.
  std::optional<nlohmann::ordered_json> try_json() const;
  nlohmann::ordered_json json() const;
  // The same parse with its outcome: `error` tells a too-deep answer from one that is not
  // JSON.
  json_limits::ParseResult parse_json() const;
  // json(), except that an answer nested too deeply raises an upstream error naming `who`:
  // "<who> sent an answer nested too deeply (more than 1000 levels)".
  nlohmann::ordered_json bounded_json(std::string_view who) const;
};

enum class ErrorKind {
  InvalidUrl,      // not http(s), malformed, or plain http to a non-loopback host
  ConnectTimeout,  // no connection (TCP + TLS) within the limit
  Timeout,         // connected, but the whole exchange did not finish within the limit
  Connection,      // refused, unresolvable, reset, dropped without an answer
  Tls,             // handshake or certificate verification failed
  Status,          // non-2xx answer where one was asked to fail (see response())
  Incomplete,      // the body ended before its Content-Length
  Cancelled,       // a progress or chunk callback returned false
  File,            // the upload file or the download target could not be read/written
  Protocol,        // anything else (malformed answer, too many redirects, ...)
};
std::string_view kind_name(ErrorKind kind);

// The root kind a transport failure counts as: a timeout or a cancel as such, a refused URL
// as the caller's input, a failing answer (upstream_status its status) or none at all as
// the outside service's; a file that cannot be read or written is ours (Internal).
calderix::ErrorKind root_kind(ErrorKind kind);

// what(): "<METHOD> <redacted url>: <cause>", for example
// "GET https://api.example.com/v1/items: connect timeout after 200 ms".
// A calderix::Error whose kind() is root_kind(transport_kind()).
class Error : public calderix::Error {
 public:
  Error(ErrorKind kind, const std::string& message, std::shared_ptr<const Response> response = {})
      : calderix::Error(root_kind(kind), message, kind == ErrorKind::Status && response ? response->status : 0),
        transport_kind_(kind),
        response_(std::move(response)) {}
  ErrorKind transport_kind() const { return transport_kind_; }
  bool is_timeout() const {
    return transport_kind_ == ErrorKind::Timeout || transport_kind_ == ErrorKind::ConnectTimeout;
  }
  // The failing answer for ErrorKind::Status (else null); its status is also status().
  const Response* response() const { return response_.get(); }
  int status() const { return response_ ? response_->status : 0; }

 private:
  ErrorKind transport_kind_;
  std::shared_ptr<const Response> response_;
};

// Sends the request and collects the whole answer.
Response send(const Request& request);

// Hands the body of a 2xx answer to `on_chunk` piece by piece as it arrives (returning
// false cancels: ErrorKind::Cancelled). Any other answer's body is collected into the
// returned Response instead, so its error text can be read.
using ChunkCallback = std::function<bool(std::string_view chunk)>;
Response stream(const Request& request, const ChunkCallback& on_chunk);

// Saves the body of a 2xx answer to `target` through a temporary file beside it, renamed
// over the target only when the whole body arrived (a body shorter than its Content-Length
// fails with ErrorKind::Incomplete); on any failure the temporary file is removed and an
// existing target is left as it was. `progress` is called after every piece written with
// the bytes so far and the expected total (nullopt when the answer gives no length);
// returning false cancels. A non-2xx answer fails with ErrorKind::Status.
using ProgressCallback = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;
Response download(const Request& request, const std::filesystem::path& target,
                  const ProgressCallback& progress = {});

}  // namespace calderix::http
