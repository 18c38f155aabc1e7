#pragma once
// The machine-readable description of the local API (OpenAPI 3.1), generated from the route
// declarations, so the docs pages always list exactly the routes the router serves.
#include "core/api/router.h"

namespace calderix::api {

struct ApiInfo {
  std::string title;
  std::string description;
  std::string version;
};

json build_openapi(const Router& router, const ApiInfo& info);

// "/api/v1/transcript/{idYtb:path}" -> "/api/v1/transcript/{idYtb}"
std::string openapi_path(const std::string& pattern);

}  // namespace calderix::api
