/*
 * Keeps one process-wide set of replaceable services behind a mutex and hands each reader its own
 * copy, so a later replacement leaves copies already taken unchanged.
 */
#include "core/api/content_routes.h"

#include <mutex>

namespace calderix::api {

namespace {
std::mutex services_mutex;
ContentRouteServices& services_slot() {
  static ContentRouteServices services;
  return services;
}
}  // namespace

void set_content_route_services_for_testing(ContentRouteServices services) {
  std::lock_guard lock(services_mutex);
  services_slot() = std::move(services);
}

void reset_content_route_services_for_testing() { set_content_route_services_for_testing({}); }

ContentRouteServices content_route_services() {
  std::lock_guard lock(services_mutex);
  ContentRouteServices s = services_slot();
  // The default goes into the copy only, so the stored slot stays null.
  if (!s.signed_in_user) s.signed_in_user = [] { return auth::AuthService::instance().user(); };
  return s;
}

}  // namespace calderix::api
