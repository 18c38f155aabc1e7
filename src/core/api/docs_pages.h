#pragma once
// The interactive (Swagger UI) and reference (ReDoc) documentation pages. Their scripts come
// from the npm packages swagger-ui-dist and redoc installed into the build folder by
// scripts/bootstrap and are served by the API itself; nothing is loaded from the internet.
#include "core/api/router.h"

#include <filesystem>
#include <optional>
#include <string>

namespace calderix::api {

inline constexpr const char* OPENAPI_PATH = "/api/v1/openapi.json";
inline constexpr const char* DOCS_PATH = "/api/v1/docs";
inline constexpr const char* REDOC_PATH = "/api/v1/redoc";
inline constexpr const char* DOCS_ASSETS_PREFIX = "/api/v1/docs/assets/";

// The node_modules folder holding swagger-ui-dist and redoc: set_docs_assets_dir, else the
// environment variable CALDERIX_DOCS_ASSETS_DIR, else the build-time default.
std::filesystem::path docs_assets_dir();
void set_docs_assets_dir(std::optional<std::filesystem::path> dir);

std::string swagger_page(const std::string& title);
std::string redoc_page(const std::string& title);

// Declares the docs routes (ahead of the route table) and their handlers. `openapi_text` is
// the generated document, already serialised.
void add_docs_routes(Router& router, std::function<std::string()> openapi_text, std::string title);

}  // namespace calderix::api
