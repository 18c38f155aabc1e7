#pragma once
// The local API's own router: routes are tried in declaration order, the first route whose
// path pattern and method both match handles the request. "{name}" matches one non-empty
// path segment, "{name:path}" the whole rest of the path (slashes included, may be empty).
// Unknown paths answer 404, known paths with another method 405 with an Allow header,
// requests that do not fit the declared model 422, declared routes without a handler 501.
// Bodies are parsed with a nesting limit (json_limits::API_MAX_DEPTH, 422 beyond) before
// anything copies or validates them; a handler that throws calderix::Error answers the
// status of its kind (error_status.h), any other exception 500, and both are logged.
//
// Later features plug their handlers in by handler id:
//   router.register_handler("list_sheets", [](const api::Request& r) { ... });
#include "core/api/route_model.h"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::api {

struct RequestInput {
  std::string method;
  std::string path;  // decoded path, no query
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs in order
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<bool()> stopping;
  // Set when the caller has gone (it closed its connection) or the server closes it.
  std::shared_ptr<CancelToken> cancel;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Declares a body model (schema) used by routes and by other models.
  void add_model(BodyModel model);
  const BodyModel* model(const std::string& name) const;
  const std::vector<BodyModel>& models() const { return models_; }

  // Declares a route at the end of the table. `documented` false keeps it out of the
  // OpenAPI document (docs pages and their assets).
  void add_route(RouteSpec spec, bool documented = true);
  // Sets the handler of every route with this handler id; false (and an error in the log)
  // when no route has it.
  bool register_handler(const std::string& handler_id, Handler handler);
  // The same for the server's own families: an id no route declares throws std::logic_error.
  void require_handler(const std::string& handler_id, Handler handler);
  bool has_handler(const std::string& handler_id) const;

  struct RouteEntry {
    RouteSpec spec;
    bool documented = true;
    std::vector<std::string> segments;  // pattern split at "/"
    bool rest_param = false;            // last segment is "{name:path}"
  };
  const std::vector<RouteEntry>& routes() const { return routes_; }

  // The outcome of matching a method and decoded path: the route (null: 404, or 405 when
  // other methods match), its path parameters and the methods that would match.
  struct Match {
    const RouteEntry* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> allowed;
  };
  Match match(std::string_view method, std::string_view path) const;

  Response dispatch(RequestInput input) const;
  // The same with the match already made (the server matches first to pick a thread).
  Response dispatch(RequestInput input, Match found) const;
  // The same, except that work a checks_first handler left in Response::then is not run but
  // given back (wrapped so that its errors answer as the handler's would).
  Response dispatch_first(RequestInput input, Match found) const;
  // Matching and validation only: a refusal (404, 405, 422...) is the answer; a valid request
  // gives back the rest (a checks_first handler's own checks run here too) in Response::then,
  // for the server to run once the route's lane has a slot for it.
  Response prepare(RequestInput input, Match found) const;
  // The route that would handle this method and decoded path, or nullptr (404 or 405).
  const RouteEntry* find(std::string_view method, std::string_view path) const;

 private:
  Response dispatch_first(RequestInput input, Match found, bool defer_handler) const;
  std::vector<BodyModel> models_;
  std::map<std::string, size_t> model_index_;
  std::vector<RouteEntry> routes_;
  mutable std::shared_mutex handlers_mutex_;
  std::map<std::string, Handler> handlers_;
};

// Validation of values against declared fields; exposed for tests and for handlers that
// read a raw body. Problems are appended as {"type", "loc", "msg"} entries.
void validate_field(const Router& router, const FieldSpec& field, const json* value,
                    json loc, json& out_value, json& problems);
json validate_model(const Router& router, const BodyModel& model, const json& value, json loc,
                    json& problems);

// "health_check" -> "Health Check"
std::string summary_from_handler(const std::string& handler_id);

}  // namespace calderix::api
