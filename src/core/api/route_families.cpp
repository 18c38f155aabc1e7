// Each route family registers its handlers here, once, when the API application is set up.
// A family that has not landed yet leaves its routes answering 501 "Not implemented yet".
#include "core/api/api_server.h"
#include "core/api/browser_bridge.h"

namespace calderix::api {

void register_route_families(ApiApp& app) {
  register_bridge_routes(app.router(), app.bridge());
}

}  // namespace calderix::api
