#pragma once
// The local API's route table: every request model and the 45 routes, in the order they are
// tried. Handlers are plugged in separately (Router::register_handler); a declared route
// without a handler answers 501 so the documentation lists every route from the start.
#include "core/api/router.h"

namespace calderix::api {

inline constexpr const char* API_TITLE = "Calderix Local API";
inline constexpr const char* API_DESCRIPTION = "REST API for sheet operations";
inline constexpr const char* API_VERSION = "1.0.0";

// Declares the request models and then the routes, in table order.
void declare_api_routes(Router& router);

}  // namespace calderix::api
