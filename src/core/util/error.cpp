/*
 * Gives each error kind a fixed lowercase name.
 */
#include "core/util/error.h"

namespace calderix {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Unauthorized: return "unauthorized";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Upstream: return "upstream";
    case ErrorKind::Internal: return "internal";
  }
  // Reached only with a value that matches no enumerator, such as one cast from an integer.
  return "internal";
}

}  // namespace calderix
