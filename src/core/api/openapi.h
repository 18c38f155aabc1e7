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

// The schema of a handler's 200 body (openapi_answers.cpp); {} for one it does not know.
json answer_schema(std::string_view handler);
// Adds the error answers a route can give (400, 403, 404, 500, 503 with Retry-After; 413 and
// 415 with a body; 401, 429, 502 and 504 where they occur), each with the error body.
void add_error_answers(const RouteSpec& spec, json& responses);

// "/api/v1/transcript/{idYtb:path}" -> "/api/v1/transcript/{idYtb}"
std::string openapi_path(const std::string& pattern);

}  // namespace calderix::api
