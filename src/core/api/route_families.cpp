// Each route family registers its handlers here, once, when the API application is set up.
// A family that has not landed yet leaves its routes answering 501 "Not implemented yet";
// a family listed in built_route_families() must have a handler for every route it tags.
#include "core/api/api_server.h"
#include "core/api/browser_bridge.h"
#include "core/api/content_routes.h"
#include "core/api/media_routes.h"

namespace calderix::api {

const std::vector<std::string>& built_route_families() {
  // Route tags (route_table.cpp) whose handlers are all registered; extend as families land.
  static const std::vector<std::string> families = {"Health", "Browser", "Script", "Prompt", "Sheets", "Excel",
                                                     "Transcript", "Providers", "Media"};
  return families;
}

void register_route_families(ApiApp& app) {
  register_bridge_routes(app.router(), app.bridge());
  register_script_routes(app.router());
  register_sanitizer_routes(app.router());
  register_sheet_routes(app.router());
  register_workbook_routes(app.router());
  register_transcript_routes(app);
  register_provider_routes(app);
  register_media_routes(app);
}

}  // namespace calderix::api
