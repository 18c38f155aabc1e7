#pragma once
// The one error type of the studio. Callers decide by kind or by the upstream HTTP status,
// never by searching the message text. The local API maps kinds to its statuses in one
// table (core/api/error_status). Errors of one module that need a name of their own derive
// from it with a kind.
#include <stdexcept>
#include <string>

namespace calderix {

enum class ErrorKind {
  InvalidInput,  // the caller's input is wrong: fix it and try again
  NotFound,      // a named thing (file, record, key, route) does not exist
  Unauthorized,  // missing or refused credentials
  Timeout,       // a peer or a program did not answer in time
  Cancelled,     // the user or the caller stopped it
  Upstream,      // an outside service failed: answered an error status (upstream_status), or not at all (0)
  Internal,      // our own fault or an unexpected state
};

const char* error_kind_name(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int upstream_status = 0)
      : std::runtime_error(message), kind_(kind), upstream_status_(upstream_status) {}

  ErrorKind kind() const { return kind_; }
  // The status an outside service answered with (Upstream; Unauthorized when it refused), or 0.
  int upstream_status() const { return upstream_status_; }
  // The local API's status when the thrower fixes it, or 0: the table picks it by kind.
  int http_status() const { return http_status_; }
  Error& with_http_status(int status) {
    http_status_ = status;
    return *this;
  }

  static Error invalid_input(const std::string& m) { return {ErrorKind::InvalidInput, m}; }
  static Error not_found(const std::string& m) { return {ErrorKind::NotFound, m}; }
  static Error unauthorized(const std::string& m) { return {ErrorKind::Unauthorized, m}; }
  static Error timeout(const std::string& m) { return {ErrorKind::Timeout, m}; }
  static Error cancelled(const std::string& m) { return {ErrorKind::Cancelled, m}; }
  static Error upstream(int status, const std::string& m) { return {ErrorKind::Upstream, m, status}; }
  static Error internal(const std::string& m) { return {ErrorKind::Internal, m}; }

 private:
  ErrorKind kind_;
  int upstream_status_;
  int http_status_ = 0;
};

}  // namespace calderix
