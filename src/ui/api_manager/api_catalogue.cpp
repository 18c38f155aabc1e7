/*
 * Builds the list of API calls the manager shows from the router's documented routes, and turns an
 * entry plus typed values into addresses, curl commands and log text. build_catalogue reduces each
 * path field to a plain {name} and records that name in params; fill_path and logged_path later
 * replace exactly those marks, so the two must stay in step. Sample bodies come from the router's
 * models through two functions that call each other. Apart from the constant group table nothing
 * is stored, so results depend only on the arguments.
 */
#include "ui/api_manager/api_catalogue.h"

#include "core/api/router.h"
#include "core/util/http_client.h"
#include "core/util/json_limits.h"
#include "core/util/mask.h"
#include "core/util/text.h"

#include <algorithm>

namespace calderix::ui::api_manager {

namespace {

using api::FieldSpec;
using api::FieldType;

FieldDoc doc_of(const FieldSpec& f) { return {f.name, f.required, f.description}; }

// Declared ahead because models contain fields and fields may contain models.
json sample_of_model(const api::Router& router, const std::string& model, int depth);

// The first source that applies wins: a non-null default, a nested model, then the first
// alternative of any_of or else the plain type. An integer field without a default thus shows 0.
json sample_of_field(const api::Router& router, const FieldSpec& f, int depth) {
  if (f.default_value && !f.default_value->is_null()) return *f.default_value;
  if (!f.model.empty()) return sample_of_model(router, f.model, depth + 1);
  FieldType t = f.any_of.empty() ? f.type : f.any_of.front();
  switch (t) {
    case FieldType::String: return "";
    case FieldType::Integer: return 0;
    case FieldType::Number: return 0.0;
    case FieldType::Boolean: return false;
    case FieldType::Object: return json::object();
    case FieldType::Array:
      // One sample element is placed in the list so that its shape can be seen; a list without an
      // item model stays empty.
      if (!f.items_model.empty()) return json::array({sample_of_model(router, f.items_model, depth + 1)});
      return json::array();
    case FieldType::Any: return nullptr;
  }
  return nullptr;
}

json sample_of_model(const api::Router& router, const std::string& model, int depth) {
  const api::BodyModel* m = router.model(model);
  // The depth limit ends models that contain themselves. The body starts at depth 0, so levels 0
  // to 4 are filled in and the next one becomes an empty object, as does an unknown model.
  if (!m || depth > 4) return json::object();
  json out = json::object();
  for (const auto& f : m->fields) out[f.name] = sample_of_field(router, f, depth);
  return out;
}

// "{idYtb:path}" -> "idYtb"
std::string field_name(std::string_view segment) {
  // Call only after is_field accepted the segment: under two characters the length would wrap
  // around. Without a colon, find returns npos and the whole inner text is the name.
  std::string_view inner = segment.substr(1, segment.size() - 2);
  return std::string(inner.substr(0, inner.find(':')));
}

// The braces must enclose the whole segment; "v{id}" counts as literal text.
bool is_field(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Empty segments are kept: "/a/" gives "", "a" and "". The loop condition includes the end
// position so that a trailing slash yields its last empty segment. The views point into `path`,
// which must outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "list_sheet_rows" becomes "listSheetRows". Underscores are dropped, and several in a row act as
// one.
std::string camel(const std::string& handler) {
  std::string out;
  bool up = false;
  for (char c : handler) {
    if (c == '_') {
      up = true;
    } else {
      // toupper is undefined for negative values, hence the cast to unsigned char.
      out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      up = false;
    }
  }
  return out;
}

// Null means there is no entry for the name; an entry with empty text still gives a pointer, so
// callers test both.
const std::string* value_of(const Values& values, const std::string& name) {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<std::string> CatalogueEntry::query_names() const {
  std::vector<std::string> out;
  for (const auto& q : query) out.push_back(q.name);
  return out;
}

std::vector<CatalogueEntry> build_catalogue(const api::Router& router) {
  std::vector<CatalogueEntry> out;
  for (const auto& route : router.routes()) {
    if (!route.documented) continue;
    const api::RouteSpec& s = route.spec;
    CatalogueEntry e;
    e.group = s.tag;
    e.method = s.method;
    std::string path;
    for (auto seg : segments_of(s.path)) {
      // Skips the slash for the empty segment before a leading slash. "/api/{id:path}" grows as
      // "", "/api", "/api/{id}".
      if (!path.empty() || !seg.empty()) path += '/';
      if (is_field(seg)) {
        std::string name = field_name(seg);
        e.params.push_back(name);
        path += "{" + name + "}";
      } else {
        path += std::string(seg);
      }
    }
    // The root path "/" has only empty segments and comes out of the loop empty; this restores it.
    if (!s.path.empty() && s.path.front() == '/' && (path.empty() || path.front() != '/')) path = "/" + path;
    e.path = path;
    e.description = s.summary.empty() ? api::summary_from_handler(s.handler) : s.summary;
    for (const auto& q : s.query) e.query.push_back(doc_of(q));
    if (s.body) {
      e.body_model = s.body->model;
      e.body_is_list = s.body->is_list;
      if (const api::BodyModel* m = router.model(s.body->model))
        for (const auto& f : m->fields) e.body_fields.push_back(doc_of(f));
      json sample = sample_of_model(router, s.body->model, 0);
      // A list body is shown as an array holding one sample.
      e.body = s.body->is_list ? json::array({sample}) : sample;
    }
    // The key follows the handler's name: list_sheets gives "apiNotes.listSheets". Renaming a
    // handler therefore changes the key its note is looked up by.
    e.note_key = "apiNotes." + camel(s.handler);
    e.note_default = s.description;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// How the known groups are shown, in display order; a tag not listed follows them.
const std::vector<std::pair<std::string, std::string>>& group_symbols() {
  static const std::vector<std::pair<std::string, std::string>> symbols = {
      {"Health", "🏥"}, {"Sheets", "📊"},  {"Excel", "📗"},  {"Script", "📝"},   {"Transcript", "📺"},
      {"Media", "🔀"},  {"Browser", "🌐"}, {"Prompt", "🧹"}, {"Providers", "🔌"}};
  return symbols;
}

// Unlisted groups all get the table's size as their rank, one past the last listed group;
// group_label uses that value to recognise them.
size_t group_rank(const std::string& group) {
  const auto& symbols = group_symbols();
  for (size_t i = 0; i < symbols.size(); ++i)
    if (symbols[i].first == group) return i;
  return symbols.size();
}

}  // namespace

std::vector<std::string> catalogue_groups(const std::vector<CatalogueEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (std::find(out.begin(), out.end(), e.group) == out.end()) out.push_back(e.group);
  // The sort must be stable: unlisted groups share one rank and keep the order in which they first
  // appeared.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return group_rank(a) < group_rank(b); });
  return out;
}

std::string group_label(const std::string& group) {
  size_t rank = group_rank(group);
  return rank == group_symbols().size() ? group : group_symbols()[rank].second + " " + group;
}

// An empty value counts as missing. It leaves "<name>" when placeholders are wanted and nothing
// otherwise; the placeholder itself is not encoded, so it stays readable.
std::string fill_path(const CatalogueEntry& e, const Values& path_values, bool placeholders) {
  std::string out = e.path;
  for (const auto& name : e.params) {
    const std::string* v = value_of(path_values, name);
    std::string filled = v && !v->empty() ? http::url_encode(*v) : (placeholders ? "<" + name + ">" : "");
    out = text::replace_all(out, "{" + name + "}", filled);
  }
  return out;
}

// With a = 1 and b empty the result is "?a=1", or "?a=1&b=<b>" with placeholders. Whether a
// parameter is required plays no part here, so an empty required one is left out as well.
std::string query_text(const CatalogueEntry& e, const Values& query_values, bool placeholders) {
  std::string out;
  for (const auto& q : e.query) {
    const std::string* v = value_of(query_values, q.name);
    std::string value;
    if (v && !v->empty())
      value = http::url_encode(*v);
    else if (placeholders)
      value = "<" + q.name + ">";
    else
      continue;
    out += (out.empty() ? "?" : "&") + http::url_encode(q.name) + "=" + value;
  }
  return out;
}

// Nothing can be escaped inside single quotes in a POSIX shell, so each quote closes the text,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  return "'" + text::replace_all(text, "'", "'\\''") + "'";
}

std::string curl_text(const CatalogueEntry& e, const std::string& base_url, const Values& path_values,
                      const Values& query_values, const std::string& body_text) {
  // Missing values appear as <name>. The address must be quoted, since the shell would otherwise
  // act on &, < and >.
  const std::string address = base_url + fill_path(e, path_values, true) + query_text(e, query_values, true);
  if (e.method == "GET") return "curl " + shell_quote(address);
  if (e.method == "POST" || e.method == "PUT" || e.method == "PATCH") {
    // A route without a body still sends an empty JSON object, to match the content type header.
    return "curl -X " + e.method + " " + shell_quote(address) + " -H " + shell_quote("Content-Type: application/json") +
           " -d " + shell_quote(e.body ? body_text : std::string("{}"));
  }
  return "curl -X " + e.method + " " + shell_quote(address);
}

// Matches parts of names regardless of case, so "apiKey" and "access_token" count, and so does
// "keyword".
bool is_secret_field(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  for (std::string_view part : {"token", "key", "password", "secret"})
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// Masks a copy, leaving the caller's values untouched. Values are inserted without URL encoding,
// and missing ones become empty.
std::string logged_path(const CatalogueEntry& e, const Values& path_values) {
  Values shown = path_values;
  for (auto& [name, value] : shown)
    if (is_secret_field(name) && !value.empty()) value = mask_prefix(value, 4);
  std::string out = e.path;
  for (const auto& name : e.params) {
    const std::string* v = value_of(shown, name);
    out = text::replace_all(out, "{" + name + "}", v ? *v : std::string());
  }
  return out;
}

std::optional<json> parse_body(const std::string& text, bool allow_backslash_retry) {
  if (auto parsed = json_limits::parse(text); parsed.value) return parsed.value;
  if (!allow_backslash_retry) return std::nullopt;
  // Handles Windows paths typed with single backslashes: "C:\data" holds the invalid escape \d,
  // and doubling the backslashes makes it parse. The text is tried unchanged first, because
  // doubling would alter escapes that were already valid.
  return json_limits::parse(text::replace_all(text, "\\", "\\\\")).value;
}

}  // namespace calderix::ui::api_manager
