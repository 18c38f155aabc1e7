#pragma once
// Declarations of the local API's routes: one RouteSpec per route, holding its path, method
// and request model (path, query and body fields). The same declarations drive request
// validation (422 answers) and the generated OpenAPI document, so they cannot drift apart.
#include "core/api/error_status.h"
#include "core/util/cancel.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calderix::api {

using json = nlohmann::ordered_json;

enum class FieldType { String, Integer, Number, Boolean, Object, Array, Any };

struct FieldSpec {
  std::string name;
  FieldType type = FieldType::String;
  bool required = false;
  bool nullable = false;              // null is accepted even where the default is not null
  std::optional<json> default_value;  // used when the field is absent
  std::string description;
  // Arrays: the item type, or a model name whose fields validate each item.
  FieldType items = FieldType::Any;
  std::string items_model;
  // Objects: a model name whose fields validate the value (nested model).
  std::string model;
  // Union: the value may be any of these types (overrides `type` when not empty).
  std::vector<FieldType> any_of;
  // Texts: the most bytes accepted (0: no cap beyond the body limit); longer answers 422.
  size_t max_length = 0;
  // Texts: the pattern the handler enforces, for the documentation.
  std::string pattern;
};

// Shorthands for declaring fields.
FieldSpec required(std::string name, FieldType type, std::string description = {});
FieldSpec optional(std::string name, FieldType type, json default_value = nullptr,
                   std::string description = {});

struct BodyModel {
  std::string name;  // schema name, e.g. "BrowserCommandRequest"
  std::vector<FieldSpec> fields;
};

struct BodySpec {
  std::string model;       // name of a registered BodyModel
  bool is_list = false;    // the body is a JSON list of that model
  bool required = true;    // false: the body may be absent or empty
  bool validate = true;    // false: the handler reads the raw body itself
  // A list of objects in the body that the handler reads from the raw body itself (it may
  // be most of a large body): each of its objects is checked as an object but kept empty.
  std::string streamed_rows;
};

struct RouteSpec {
  std::string method;    // "GET", "POST", "PUT", "DELETE"
  std::string path;      // "/api/v1/sheets/{sheet_id}", "/api/v1/transcript/{idYtb:path}"
  std::string handler;   // handler id, e.g. "health_check" (two routes may share one)
  std::string tag;       // documentation group
  std::string summary;   // empty: derived from the handler id
  std::vector<FieldSpec> path_params;  // types of path parameters; undeclared ones are text
  std::vector<FieldSpec> query;
  std::optional<BodySpec> body;
  std::string response_model;  // optional schema name for the 200 reply
  bool html = false;           // answers an HTML page
  std::string description;     // longer text for the documentation (limits, rules)
  ErrorStatusOptions errors;   // statuses for a handler that throws calderix::Error
  // The handler never blocks (a map lookup, a page from memory): the server answers it on
  // the I/O thread instead of handing it to the worker pool.
  bool quick = false;
  // The handler decides its refusals without I/O and leaves the work that needs a worker (a
  // call to a model) in Response::then: the server runs the handler itself on the I/O thread
  // when the body is small, and hands only `then` to the worker pool.
  bool checks_first = false;
  // The long-running family the route's jobs count against ("download", "speech", ...;
  // empty for none): each family runs a bounded number of jobs at a time.
  std::string job_family;
};

// A request after matching and validation.
struct Request {
  std::string method;
  std::string path;
  json path_params = json::object();  // validated and converted
  json query = json::object();        // declared query fields, defaults applied
  json body;                          // validated body (object or list), null when none
  std::string raw_body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> raw_query;  // every query pair as sent
  std::function<bool()> stopping;  // true once the server is shutting down
  // Set once the caller has gone (or the server closes its connection): a long job ends its
  // child program and leaves no partial output. Null outside the server (never set).
  std::shared_ptr<CancelToken> cancel;

  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
  bool is_stopping() const { return stopping && stopping(); }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Work still to do for the answer (see RouteSpec::checks_first); empty for a final answer.
  std::function<Response()> then;
  // An answer written as it is made, in place of `body`: `pieces` appends the next piece to
  // the text it is given (false once it appended the last) and they make `length` bytes in all.
  struct Pieces {
    std::function<bool(std::string&)> next;
    std::uint64_t length = 0;
  };
  std::optional<Pieces> pieces;

  // An answer that is the result of `work`, run later (on a worker when served).
  static Response later(std::function<Response()> work);
  static Response json_body(const json& value, int status = 200);
  static Response error(int status, const std::string& detail);
  static Response error_value(int status, const json& detail);
  static Response html(std::string page, int status = 200);
};

// The request is the handler's own (dropped once it returns): it may move out what it keeps,
// as the bridge keeps a browser result's parsed body.
using Handler = std::function<Response(Request&)>;

}  // namespace calderix::api
