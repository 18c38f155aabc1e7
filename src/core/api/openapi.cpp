/*
 * Builds the OpenAPI document from the router's declarations. For each documented route,
 * build_openapi turns path, query and body specs into parameters and schemas, takes the 200 body
 * from the response model or answer_schema, and lets add_error_answers fill in the failures. Field
 * specs pass through field_schema, which parameters and body models share, so both describe nulls
 * and defaults alike. Routes refer to models by name through ref(), and those references resolve
 * against the components written at the end from router.models() and the fixed error models.
 */
#include "core/api/openapi.h"

#include "core/util/text.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace calderix::api {

namespace {

// Any gives null, on which callers leave out the "type" keyword: a schema without it accepts every
// JSON type.
const char* schema_type(FieldType t) {
  switch (t) {
    case FieldType::String: return "string";
    case FieldType::Integer: return "integer";
    case FieldType::Number: return "number";
    case FieldType::Boolean: return "boolean";
    case FieldType::Object: return "object";
    case FieldType::Array: return "array";
    case FieldType::Any: return nullptr;
  }
  return nullptr;
}

std::string ref(const std::string& model) { return "#/components/schemas/" + model; }

// The type is passed apart from the field so that each any_of alternative can be built from the
// same spec. An object with a named model becomes a bare reference and skips the other keywords.
json type_schema(FieldType t, const FieldSpec& f) {
  json s = json::object();
  if (t == FieldType::Object && !f.model.empty()) {
    s["$ref"] = ref(f.model);
    return s;
  }
  if (auto name = schema_type(t)) s["type"] = name;
  if (t == FieldType::String) {
    // Zero means no limit is declared, so no maxLength is written.
    if (f.max_length) s["maxLength"] = f.max_length;
    if (!f.pattern.empty()) s["pattern"] = f.pattern;
  }
  if (t == FieldType::Array) {
    // A named item model wins over the plain item type; items of type Any end as {}, which accepts
    // anything.
    if (!f.items_model.empty())
      s["items"] = json{{"$ref", ref(f.items_model)}};
    else if (auto item = schema_type(f.items))
      s["items"] = json{{"type", item}};
    else
      s["items"] = json::object();
  }
  return s;
}

// The same rule as validation: null fits a nullable field and an optional one without a
// default of its own.
bool takes_null(const FieldSpec& f) {
  // An optional field with default 5 refuses null unless marked nullable; with no default, or a
  // null one, it takes null.
  return f.nullable || (!f.required && (!f.default_value || f.default_value->is_null()));
}

json field_schema(const FieldSpec& f) {
  json s;
  const bool nullable = takes_null(f);
  // The alternatives replace f.type here. Since type_schema adds keywords by type, a
  // string-or-integer field with a max_length carries maxLength on its string branch only.
  if (!f.any_of.empty()) {
    s = json::object();
    json alts = json::array();
    for (auto t : f.any_of) alts.push_back(type_schema(t, f));
    if (nullable) alts.push_back(json{{"type", "null"}});
    s["anyOf"] = std::move(alts);
  } else if (nullable && f.type != FieldType::Any) {
    // Any is left out of this wrapping because its empty schema accepts null already.
    s = json{{"anyOf", json::array({type_schema(f.type, f), json{{"type", "null"}}})}};
  } else {
    s = type_schema(f.type, f);
  }
  // Title, description and default may land beside a $ref, which OpenAPI 3.1 permits.
  s["title"] = summary_from_handler(f.name);
  if (!f.description.empty()) s["description"] = f.description;
  if (!f.required && f.default_value && !f.default_value->is_null()) s["default"] = *f.default_value;
  return s;
}

json model_schema(const BodyModel& m) {
  json props = json::object();
  json req = json::array();
  for (const auto& f : m.fields) {
    props[f.name] = field_schema(f);
    if (f.required) req.push_back(f.name);
  }
  json s{{"type", "object"}, {"title", m.name}, {"properties", std::move(props)}};
  // The list is written only when some field is required.
  if (!req.empty()) s["required"] = std::move(req);
  return s;
}

// FastAPI-style operation ids: handler, path and method joined by underscores.
std::string operation_id(const RouteSpec& spec) {
  // Handler get_transcript with GET on "/api/v1/transcript/{idYtb:path}" gives
  // "get_transcript_api_v1_transcript__idYtb__get": the slash and brace before idYtb each become
  // an underscore, as does the closing brace. The type suffix is dropped first by openapi_path.
  std::string id = spec.handler;
  std::string path = openapi_path(spec.path);
  std::string munged;
  // std::isalnum is undefined for negative values, hence the cast for bytes above 127.
  for (char c : path) munged += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id + munged + "_" + text::ascii_lower(spec.method);
}

// Returns the names in path order, without their type suffix: "{idYtb:path}" gives "idYtb". With
// no colon, find returns npos and substr keeps the whole inner text. An unclosed brace ends the
// scan, keeping the names found so far.
std::vector<std::string> path_param_names(const std::string& pattern) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = pattern.find('{', pos)) != std::string::npos) {
    auto end = pattern.find('}', pos);
    if (end == std::string::npos) break;
    auto inner = pattern.substr(pos + 1, end - pos - 1);
    out.push_back(inner.substr(0, inner.find(':')));
    pos = end + 1;
  }
  return out;
}

json parameter(const FieldSpec& f, const char* in) {
  json p{{"name", f.name}, {"in", in}, {"required", f.required}};
  json s = field_schema(f);
  if (!f.description.empty()) {
    p["description"] = f.description;
  }
  p["schema"] = std::move(s);
  return p;
}

}  // namespace

std::string openapi_path(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_param = false, skipping = false;
  for (char c : pattern) {
    if (c == '{') in_param = true;
    if (in_param && c == ':') skipping = true;
    // Both flags are cleared before the append below, so the closing brace itself is kept. A colon
    // outside braces is kept too, since skipping starts only within a parameter.
    if (c == '}') {
      in_param = false;
      skipping = false;
    }
    if (!skipping) out += c;
  }
  return out;
}

json build_openapi(const Router& router, const ApiInfo& info) {
  json doc = json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = json{{"title", info.title}, {"description", info.description}, {"version", info.version}};
  json paths = json::object();
  for (const auto& e : router.routes()) {
    if (!e.documented) continue;
    const RouteSpec& spec = e.spec;
    json op = json::object();
    if (!spec.tag.empty()) op["tags"] = json::array({spec.tag});
    op["summary"] = spec.summary.empty() ? summary_from_handler(spec.handler) : spec.summary;
    if (!spec.description.empty()) op["description"] = spec.description;
    op["operationId"] = operation_id(spec);

    json params = json::array();
    for (const auto& name : path_param_names(spec.path)) {
      auto it = std::find_if(spec.path_params.begin(), spec.path_params.end(),
                             [&](const FieldSpec& f) { return f.name == name; });
      // A parameter in the path without a declaration is described as a plain string. The spec is
      // copied, so forcing required below leaves the router's own entry alone.
      FieldSpec f = it != spec.path_params.end() ? *it : required(name, FieldType::String);
      // This has to precede parameter(): field_schema reads it too, and a required field gets no
      // default and accepts null only if marked nullable.
      f.required = true;  // path parameters always are
      params.push_back(parameter(f, "path"));
    }
    for (const auto& q : spec.query) params.push_back(parameter(q, "query"));
    if (!params.empty()) op["parameters"] = std::move(params);

    bool validated = false;
    if (spec.body) {
      json schema = spec.body->is_list
                        ? json{{"type", "array"}, {"items", {{"$ref", ref(spec.body->model)}}}}
                        : json{{"$ref", ref(spec.body->model)}};
      op["requestBody"] = json{{"required", spec.body->required},
                               {"content", {{"application/json", {{"schema", schema}}}}}};
      validated = spec.body->validate;
    }
    // Declared query or path parameters can fail validation without a body, so they earn the 422
    // as well.
    validated = validated || !spec.query.empty() || !spec.path_params.empty();

    // A declared response model takes precedence; answer_schema is asked only when there is none.
    json ok_schema = spec.response_model.empty() ? answer_schema(spec.handler) : json{{"$ref", ref(spec.response_model)}};
    json responses = json::object();
    if (spec.html)
      responses["200"] = json{{"description", "Successful Response"},
                              {"content", {{"text/html", {{"schema", {{"type", "string"}}}}}}}};
    else
      responses["200"] = json{{"description", "Successful Response"},
                              {"content", {{"application/json", {{"schema", ok_schema}}}}}};
    // A body nested too deeply is refused with a text before any field is looked at.
    if (validated || spec.body)
      responses["422"] = json{
          {"description", "Validation Error"},
          {"content",
           {{"application/json",
             {{"schema", {{"anyOf", json::array({json{{"$ref", ref("HTTPValidationError")}},
                                                 json{{"$ref", ref("HTTPError")}}})}}}}}}}};
    add_error_answers(spec, responses);
    // Error answers are added out of numeric order, so the statuses are sorted before writing. All
    // have three digits, which makes text order the same as numeric order.
    std::vector<std::string> statuses;
    for (auto& [status, answer] : responses.items()) statuses.push_back(status);
    std::sort(statuses.begin(), statuses.end());
    json sorted = json::object();
    for (const auto& status : statuses) sorted[status] = std::move(responses[status]);
    op["responses"] = std::move(sorted);

    auto path = openapi_path(spec.path);
    // Methods on one path share an object: GET and POST become two keys under it. Patterns that
    // differ only in a parameter's type suffix meet here as well.
    if (!paths.contains(path)) paths[path] = json::object();
    paths[path][text::ascii_lower(spec.method)] = std::move(op);
  }
  doc["paths"] = std::move(paths);

  json schemas = json::object();
  for (const auto& m : router.models()) schemas[m.name] = model_schema(m);
  // A location can mix field names with list indexes, so its items are strings or integers.
  json loc_items = json::object();
  loc_items["anyOf"] = json::array({json{{"type", "string"}}, json{{"type", "integer"}}});
  json ve_props = json::object();
  ve_props["loc"] = json{{"type", "array"}, {"title", "Location"}, {"items", loc_items}};
  ve_props["msg"] = json{{"type", "string"}, {"title", "Message"}};
  ve_props["type"] = json{{"type", "string"}, {"title", "Error Type"}};
  json ve = json::object();
  ve["type"] = "object";
  ve["title"] = "ValidationError";
  ve["properties"] = std::move(ve_props);
  ve["required"] = json::array({"loc", "msg", "type"});
  // The fixed error models go in after the router's, so they replace any model of the same name.
  // Their keys must match the names used in the references of the 422 and the other error answers.
  schemas["ValidationError"] = std::move(ve);
  json hve_props = json::object();
  hve_props["detail"] = json{{"type", "array"}, {"title", "Detail"},
                             {"items", json{{"$ref", ref("ValidationError")}}}};
  json hve = json::object();
  hve["type"] = "object";
  hve["title"] = "HTTPValidationError";
  hve["properties"] = std::move(hve_props);
  hve["required"] = json::array({"detail"});
  schemas["HTTPValidationError"] = std::move(hve);
  // Every other error: what went wrong in `detail`, a text (an object for a few routes that
  // say more, such as a transcript's languages).
  json he_props = json::object();
  he_props["detail"] = json{{"title", "Detail"},
                            {"anyOf", json::array({json{{"type", "string"}}, json{{"type", "object"}}})}};
  json he = json::object();
  he["type"] = "object";
  he["title"] = "HTTPError";
  he["properties"] = std::move(he_props);
  he["required"] = json::array({"detail"});
  schemas["HTTPError"] = std::move(he);
  doc["components"] = json{{"schemas", std::move(schemas)}};
  return doc;
}

}  // namespace calderix::api
