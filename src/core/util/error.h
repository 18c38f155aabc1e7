#pragma once
// The one error type of the services. Callers decide by kind or by the upstream HTTP
// status, never by searching the message text. The local API maps kinds to its statuses
// in one table (core/api/error_status).
#include <stdexcept>
#include <string>

namespace calderix {

enum class ErrorKind {
  InvalidInput,  // the caller's input is wrong: fix it and try again
  NotFound,      // a named thing (file, record, key, route) does not exist
  Unauthorized,  // missing or refused credentials
  Timeout,       // a peer or a program did not answer in time
  Cancelled,     // the user or the caller stopped it
  Upstream,      // an outside service answered with an error status (http_status)
  Internal,      // our own fault or an unexpected state
};

const char* error_kind_name(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int http_status = 0)
      : std::runtime_error(message), kind_(kind), http_status_(http_status) {}

  ErrorKind kind() const { return kind_; }
  // The status an outside service answered with (Upstream), or 0.
  int http_status() const { return http_status_; }

  static Error invalid_input(const std::string& m) { return {ErrorKind::InvalidInput, m}; }
  static Error not_found(const std::string& m) { return {ErrorKind::NotFound, m}; }
  static Error unauthorized(const std::string& m) { return {ErrorKind::Unauthorized, m}; }
  static Error timeout(const std::string& m) { return {ErrorKind::Timeout, m}; }
  static Error cancelled(const std::string& m) { return {ErrorKind::Cancelled, m}; }
  static Error upstream(int status, const std::string& m) { return {ErrorKind::Upstream, m, status}; }
  static Error internal(const std::string& m) { return {ErrorKind::Internal, m}; }

 private:
  ErrorKind kind_;
  int http_status_;
};

}  // namespace calderix
