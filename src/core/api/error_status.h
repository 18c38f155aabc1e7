#pragma once
// The one table from calderix::ErrorKind to the local API's HTTP statuses. The router
// answers a handler that throws calderix::Error with the status of its kind and the
// message as `detail`.
#include "core/util/error.h"

namespace calderix::api {

struct ErrorStatusOptions {
  int invalid_input = 400;  // routes whose Part answers bad input with 422 set 422
  int upstream = 0;         // 0: 502, or the upstream's own status when it is 4xx/5xx and pass_upstream
  bool pass_upstream = false;
  bool stopping = false;    // the server is shutting down
};

// The error's own http_status() when the thrower fixed one; else InvalidInput 400/422,
// NotFound 404, Unauthorized 401, Timeout 504, Cancelled 503 (the caller gone, the server stopping),
// Upstream 502 or the route's status, Internal 500.
int http_status_for(const Error& error, const ErrorStatusOptions& options = {});

}  // namespace calderix::api
