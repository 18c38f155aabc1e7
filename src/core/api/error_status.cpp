#include "core/api/error_status.h"

namespace calderix::api {

int http_status_for(const Error& error, const ErrorStatusOptions& o) {
  if (error.http_status() != 0) return error.http_status();
  switch (error.kind()) {
    case ErrorKind::InvalidInput: return o.invalid_input;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Unauthorized: return 401;
    case ErrorKind::Timeout: return 504;
    // The caller has gone or the server stops: no client reads it, but the log does.
    case ErrorKind::Cancelled: return 503;
    case ErrorKind::Upstream: {
      const int s = error.upstream_status();
      if (o.pass_upstream && s >= 400 && s <= 599) return s;
      return o.upstream != 0 ? o.upstream : 502;
    }
    case ErrorKind::Internal: return 500;
  }
  return 500;
}

}  // namespace calderix::api
