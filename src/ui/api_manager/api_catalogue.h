#pragma once
// The API Manager's view of the local API: one entry per documented route of the router's
// table (the declarations that also drive validation and the OpenAPI document), with its
// fields and a sample body made from the body model, plus the texts the testers build from
// typed values: the request path, the cURL command line and the masked path for the log.
// No Qt here.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::api {
class Router;
}

namespace calderix::ui::api_manager {

using json = nlohmann::ordered_json;

struct FieldDoc {
  std::string name;
  bool required = false;
  std::string description;
};

struct CatalogueEntry {
  std::string group;  // the route's tag
  std::string method;
  std::string path;  // "{name}" for every path field (a ":path" suffix dropped)
  std::string description;
  std::vector<std::string> params;        // path fields, in path order
  std::vector<FieldDoc> query;            // query fields, in declaration order
  std::string body_model;                 // empty without a body
  bool body_is_list = false;
  std::vector<FieldDoc> body_fields;
  std::optional<json> body;  // sample body for the tester
  std::string note_key;      // "apiNotes.<handlerInCamelCase>"
  std::string note_default;  // the route's documentation text; empty: no note

  std::vector<std::string> query_names() const;
};

// Every documented route of `router`, in table order.
std::vector<CatalogueEntry> build_catalogue(const api::Router& router);
// Groups in display order (the known ones first, then others as they appear).
std::vector<std::string> catalogue_groups(const std::vector<CatalogueEntry>& entries);
// The group as shown: its symbol and name ("🏥 Health").
std::string group_label(const std::string& group);

// The path with each "{name}" replaced by its value percent-encoded, or by "<name>" when
// `placeholders` is set and the value is empty.
using Values = std::map<std::string, std::string>;
std::string fill_path(const CatalogueEntry& e, const Values& path_values, bool placeholders);
// "?a=1&b=2" from the query fields with a value (with `placeholders`, empty ones as
// "<name>"); values percent-encoded; empty when nothing is left.
std::string query_text(const CatalogueEntry& e, const Values& query_values, bool placeholders);

// POSIX shell single quotes: 'it'\''s'.
std::string shell_quote(std::string_view text);
// The command line that sends what the tester would send; every argument shell-quoted.
std::string curl_text(const CatalogueEntry& e, const std::string& base_url, const Values& path_values,
                      const Values& query_values, const std::string& body_text);

// Names of fields that carry secrets (tokens, keys, passwords).
bool is_secret_field(std::string_view name);
// The filled path with secret path fields masked, for the request log.
std::string logged_path(const CatalogueEntry& e, const Values& path_values);

// The tester's body parse: the text as JSON, else with every backslash doubled (Windows
// paths typed with single backslashes), else nothing.
std::optional<json> parse_body(const std::string& text, bool allow_backslash_retry);

}  // namespace calderix::ui::api_manager
