#pragma once
// The route families over the studio's content: script settings, characters and generation;
// the prompt sanitizer; the Google sheet records and cells; the local workbooks. Each family
// registers its handlers with the router once, when the API application is set up, and
// shares the process-wide stores with the screens (settings file, character library,
// Firebase configuration, workbook registry).
#include "core/ai/prompt_sanitizer.h"
#include "core/ai/script_generator.h"
#include "core/auth/auth_service.h"
#include "core/api/router.h"
#include "core/models/character_library.h"

#include <functional>

namespace calderix::api {

void register_script_routes(Router& router);
void register_sanitizer_routes(Router& router);
void register_sheet_routes(Router& router);
void register_workbook_routes(Router& router);

// The character library ".cache/character_library.json" in the working folder.
using models::character_library_file;

// What the families reach outside the process, replaceable in tests; read at each request.
struct ContentRouteServices {
  std::function<auth::UserPtr()> signed_in_user;  // null: AuthService::instance().user()
  ai::SanitizerServices sanitizer;
  ai::ScriptServices script;
};
void set_content_route_services_for_testing(ContentRouteServices services);
void reset_content_route_services_for_testing();
ContentRouteServices content_route_services();

}  // namespace calderix::api
