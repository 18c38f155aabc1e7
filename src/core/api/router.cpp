/*
 * Turns a raw request into an answer: it finds the route, checks and converts the path, query and
 * body values, then runs the registered handler with the results. Matching walks the routes in the
 * order they were added, and validation recurses through fields, lists and nested models while
 * collecting its problems in one shared JSON array. Handlers sit behind a shared mutex and may be
 * replaced while requests run. Routes and models have no lock, and matches and deferred work point
 * into the route table, so declare them before serving. An answer may carry a continuation in
 * `then`, which must be run to get the final one.
 */
#include "core/api/router.h"

#include "core/util/http_client.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace calderix::api {

namespace {

// Drops one leading slash and keeps empty segments: "/a//b/" gives "a", "", "b", "", while "/" and
// "" both give a single empty segment. The results are views into `path`, so its text must outlive
// them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    auto pos = path.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

bool is_param(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Cuts the braces and any suffix after a colon: "{name:path}" gives "name", "{id}" gives "id".
// Call it only on a segment that passes is_param, because one character is taken off each end
// unchecked.
std::string param_name(std::string_view seg) {
  auto inner = seg.substr(1, seg.size() - 2);
  auto colon = inner.find(':');
  return std::string(colon == std::string_view::npos ? inner : inner.substr(0, colon));
}

using text::iequals_ascii;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first push turns a null `problems` into an array, so callers can start from a default json
// value.
void problem(json& problems, const char* type, const json& loc, const std::string& msg) {
  problems.push_back(json{{"type", type}, {"loc", loc}, {"msg", msg}});
}

// Takes `loc` by value so that each field or element extends its own copy: ["body"] with "name"
// gives ["body", "name"], and the caller's path stays as it was for the next sibling.
json with(json loc, const json& item) {
  loc.push_back(item);
  return loc;
}

// from_chars accepts no leading plus, so the sign is taken off first and applied at the end: " -42
// " gives -42. The number must use up the whole text, so "12a" gives nullopt, as do digits too
// large for long long.
std::optional<long long> parse_int_text(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  bool neg = false;
  if (text.front() == '+' || text.front() == '-') {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return neg ? -v : v;
}

// strtod needs a terminated string, hence the copy. Comparing `end` with the string's end rejects
// trailing text such as "1.5x", and the finite test rejects "inf", "nan" and overflow such as
// "1e999".
std::optional<double> parse_number_text(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Gives nullopt for a word in neither list, which lets check_type tell an unreadable text from a
// plain false.
std::optional<bool> parse_bool_text(std::string_view text) {
  static const char* truthy[] = {"true", "1", "yes", "on", "t", "y"};
  static const char* falsy[] = {"false", "0", "no", "off", "f", "n"};
  text = trim(text);
  for (auto* t : truthy)
    if (iequals_ascii(text, t)) return true;
  for (auto* f : falsy)
    if (iequals_ascii(text, f)) return false;
  return std::nullopt;
}

// Words for the union message in validate_field_of. They follow the wording of the single-type
// messages, hence "dictionary" for Object and "list" for Array.
const char* type_word(FieldType t) {
  switch (t) {
    case FieldType::String: return "string";
    case FieldType::Integer: return "integer";
    case FieldType::Number: return "number";
    case FieldType::Boolean: return "boolean";
    case FieldType::Object: return "dictionary";
    case FieldType::Array: return "list";
    case FieldType::Any: return "value";
  }
  return "value";
}

// Declared ahead because the recursion is mutual: check_type calls it for a nested model, and it
// comes back to check_type through validate_field_of for each member present.
json validate_model_of(const Router& router, const BodyModel& model, const json& value, json* own, json loc,
                       json& problems);

// What a check passes on: `value` itself, moved when the caller gave it up (`own` is it, or
// null): a browser result of 100,000 members was copied whole here.
json passed(const json& value, json* own) { return own ? std::move(*own) : value; }

// Checks one value against one type; converts lax forms (digit texts, whole floats). `own`
// is null or `value` itself, which the check may then move from once it has passed.
bool check_type(const Router& router, const FieldSpec& field, FieldType type, const json& value, json* own,
                const json& loc, json& out, json& problems) {
  // Inside the switch, a false return means at least one problem was added. `out` may then be null
  // or only partly filled, so use it only when the check passed.
  switch (type) {
    case FieldType::Any:
      out = passed(value, own);
      return true;
    case FieldType::String:
      if (!value.is_string()) {
        problem(problems, "string_type", loc, "Input should be a valid string");
        return false;
      }
      // The limit counts bytes, so a two-byte UTF-8 character uses up two of them. A max_length of
      // 0 means no limit.
      if (field.max_length && value.get_ref<const std::string&>().size() > field.max_length) {
        problem(problems, "string_too_long", loc,
                fmt::format("String should have at most {} bytes", field.max_length));
        return false;
      }
      out = passed(value, own);
      return true;
    case FieldType::Integer:
      // The JSON library does not count true and false as integers, so they fall through to
      // int_type below.
      if (value.is_number_integer()) {
        out = value;
        return true;
      }
      if (value.is_number_float()) {
        double d = value.get<double>();
        // The 9.2e18 bound keeps the cast inside long long, whose maximum is about 9.223e18;
        // casting a larger double would be undefined behaviour. 3.0 becomes 3, while 3.5 is
        // reported as int_from_float.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
          out = static_cast<long long>(d);
          return true;
        }
        problem(problems, "int_from_float", loc,
                "Input should be a valid integer, got a number with a fractional part");
        return false;
      }
      if (value.is_string()) {
        if (auto v = parse_int_text(value.get_ref<const std::string&>())) {
          out = *v;
          return true;
        }
        problem(problems, "int_parsing", loc,
                "Input should be a valid integer, unable to parse string as an integer");
        return false;
      }
      problem(problems, "int_type", loc, "Input should be a valid integer");
      return false;
    case FieldType::Number:
      // An integer stays an integer here: 5 is passed on as 5, while the text "5" becomes the
      // double 5.0. Handlers should read the value as a double and not test its JSON type.
      if (value.is_number() && !value.is_boolean()) {
        out = value;
        return true;
      }
      if (value.is_string()) {
        if (auto v = parse_number_text(value.get_ref<const std::string&>())) {
          out = *v;
          return true;
        }
        problem(problems, "float_parsing", loc,
                "Input should be a valid number, unable to parse string as a number");
        return false;
      }
      problem(problems, "float_type", loc, "Input should be a valid number");
      return false;
    case FieldType::Boolean:
      if (value.is_boolean()) {
        out = value;
        return true;
      }
      // Of the numbers only the integers 0 and 1 are taken; 2 and the float 1.0 end in bool_type.
      if (value.is_number_integer() && (value.get<long long>() == 0 || value.get<long long>() == 1)) {
        out = value.get<long long>() == 1;
        return true;
      }
      if (value.is_string()) {
        if (auto v = parse_bool_text(value.get_ref<const std::string&>())) {
          out = *v;
          return true;
        }
        problem(problems, "bool_parsing", loc,
                "Input should be a valid boolean, unable to interpret input");
        return false;
      }
      problem(problems, "bool_type", loc, "Input should be a valid boolean");
      return false;
    case FieldType::Object:
      if (!field.model.empty()) {
        const BodyModel* m = router.model(field.model);
        // add_route checks only the model named by the body itself. A model named by a field is
        // first looked up here, so declare nested models too.
        if (!m) throw std::logic_error("undeclared model " + field.model);
        // `problems` is shared by the whole request, so success is judged by whether it grew. With
        // two problems before and two after, this value passed even though others failed. A null
        // `problems` has size 0, so the count also works before the first one.
        size_t before = problems.size();
        out = validate_model_of(router, *m, value, own, loc, problems);
        return problems.size() == before;
      }
      if (!value.is_object()) {
        problem(problems, "dict_type", loc, "Input should be a valid dictionary");
        return false;
      }
      out = passed(value, own);
      return true;
    case FieldType::Array: {
      if (!value.is_array()) {
        problem(problems, "list_type", loc, "Input should be a valid list");
        return false;
      }
      // Untyped lists pass in one piece, without a visit to each element.
      if (field.items == FieldType::Any && field.items_model.empty()) {
        out = passed(value, own);
        return true;
      }
      FieldSpec item;
      // Elements get a spec of their own that takes over only the item type and item model. Other
      // settings of the list field, such as max_length, do not reach its elements.
      item.type = field.items_model.empty() ? field.items : FieldType::Object;
      item.model = field.items_model;
      // Bad elements do not stop the loop, so all of them are reported and positions stay aligned.
      // For integers, [1, "x", 3] gives one problem whose loc ends in 1, and `out` is [1, null,
      // 3].
      out = json::array();
      size_t before = problems.size();
      for (size_t i = 0; i < value.size(); ++i) {
        json converted;
        check_type(router, item, item.type, value[i], own ? &(*own)[i] : nullptr,
                   with(loc, static_cast<long long>(i)), converted, problems);
        out.push_back(std::move(converted));
      }
      return problems.size() == before;
    }
  }
  return false;
}

}  // namespace

// The first matching header wins. An absent header and one with an empty value both give an empty
// string.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return {};
}

Response Response::json_body(const json& value, int status) {
  Response r;
  r.status = status;
  // The replace handler substitutes invalid UTF-8 bytes; with the library's default handler, dump
  // would throw on them, even while an error answer is being built.
  r.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

Response Response::error(int status, const std::string& detail) {
  return json_body(json{{"detail", detail}}, status);
}

// Keeps `detail` as structured JSON. dispatch_first uses it to send the problem list as an array,
// where error() would send one text.
Response Response::error_value(int status, const json& detail) {
  return json_body(json{{"detail", detail}}, status);
}

// The answer is not final: whoever receives it must call `then`, and go on while the result has a
// `then` of its own, as dispatch does.
Response Response::later(std::function<Response()> work) {
  Response r;
  r.then = std::move(work);
  return r;
}

Response Response::html(std::string page, int status) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(page);
  return r;
}

FieldSpec required(std::string name, FieldType type, std::string description) {
  FieldSpec f;
  f.name = std::move(name);
  f.type = type;
  f.required = true;
  f.description = std::move(description);
  return f;
}

// A null `default_value` also makes the field accept an explicit null; with any other default,
// null is accepted only through `nullable` or a plain Any type.
FieldSpec optional(std::string name, FieldType type, json default_value, std::string description) {
  FieldSpec f;
  f.name = std::move(name);
  f.type = type;
  f.required = false;
  f.default_value = std::move(default_value);
  f.description = std::move(description);
  return f;
}

namespace {

// Settles an absent value first, then null, then a union, then the single type. `out_value` is
// assigned on each of these paths, and `own` must be null or the same object as `value`.
void validate_field_of(const Router& router, const FieldSpec& field, const json* value, json* own, json loc,
                       json& out_value, json& problems) {
  if (!value) {
    if (field.required) {
      problem(problems, "missing", loc, "Field required");
      out_value = nullptr;
    } else {
      // The default is used as declared, without a type check, so it must already have the form
      // the handler expects.
      out_value = field.default_value.value_or(json(nullptr));
    }
    return;
  }
  if (value->is_null()) {
    // Null fits a field declared nullable, a plain "any" field, and an optional field whose
    // default is null; a text with a default such as "css" does not take null.
    const bool null_default = !field.default_value || field.default_value->is_null();
    // A field built by required() has no default, which makes null_default true for it as well.
    // The test on `required` keeps such a field from accepting null.
    if (field.nullable || (field.type == FieldType::Any && field.any_of.empty()) ||
        (!field.required && null_default)) {
      out_value = nullptr;
      return;
    }
  }
  if (!field.any_of.empty()) {
    // The first type that accepts the value wins, and conversions count as accepting. With Integer
    // before String the text "5" becomes the number 5; with String first it stays a text. Each try
    // writes to its own `scratch`, so a rejected type leaves nothing in `problems`.
    for (auto t : field.any_of) {
      json scratch = json::array();
      json converted;
      // Copied: a type that fails part way must leave the value whole for the next.
      if (check_type(router, field, t, *value, nullptr, loc, converted, scratch)) {
        out_value = std::move(converted);
        return;
      }
    }
    std::string words;
    // Joins with commas and a final "or": three types read "string, integer or list".
    for (size_t i = 0; i < field.any_of.size(); ++i) {
      if (i) words += i + 1 == field.any_of.size() ? " or " : ", ";
      words += type_word(field.any_of[i]);
    }
    problem(problems, "union_type", loc, "Input should be a valid " + words);
    out_value = nullptr;
    return;
  }
  json converted;
  // The result can be ignored because a failure is already in `problems`, and dispatch_first
  // refuses the request if there are any.
  check_type(router, field, field.type, *value, own, loc, converted, problems);
  out_value = std::move(converted);
}

// The result is built from the declared fields alone: unknown members are dropped and absent
// optional ones get their default. With one integer field "a", {"a": "5", "x": 1} becomes {"a":
// 5}. When `own` is given, members may be moved out of it, so the caller must not read `value`
// afterwards.
json validate_model_of(const Router& router, const BodyModel& model, const json& value, json* own, json loc,
                       json& problems) {
  if (!value.is_object()) {
    problem(problems, "model_attributes_type", loc,
            "Input should be a valid dictionary or object to extract fields from");
    return nullptr;
  }
  json out = json::object();
  for (const auto& f : model.fields) {
    // Looked up once, in the value that may be moved from when there is one.
    const json* member = nullptr;
    json* mine = nullptr;
    if (own) {
      if (auto it = own->find(f.name); it != own->end()) member = mine = &*it;
    } else if (auto it = value.find(f.name); it != value.end()) {
      member = &*it;
    }
    json v;
    validate_field_of(router, f, member, mine, with(loc, f.name), v, problems);
    out[f.name] = std::move(v);
  }
  return out;
}

}  // namespace

// Passes no `own`, so the caller's value is copied and stays whole.
void validate_field(const Router& router, const FieldSpec& field, const json* value, json loc,
                    json& out_value, json& problems) {
  validate_field_of(router, field, value, nullptr, std::move(loc), out_value, problems);
}

// Like validate_field, leaves the caller's value intact; dispatch_first calls validate_model_of
// directly so that it can give its parsed body away.
json validate_model(const Router& router, const BodyModel& model, const json& value, json loc,
                    json& problems) {
  return validate_model_of(router, model, value, nullptr, std::move(loc), problems);
}

// Turns underscores into spaces and capitalises the letter after each: "list_open_sheets" becomes
// "List Open Sheets". Other letters keep their case.
std::string summary_from_handler(const std::string& handler_id) {
  std::string out;
  bool start = true;
  for (char c : handler_id) {
    if (c == '_') {
      out += ' ';
      start = true;
    } else {
      out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      start = false;
    }
  }
  return out;
}

Router::Router() = default;
Router::~Router() = default;

// Declaring a name again overwrites the model in its slot, so the indexes held in model_index_
// stay valid.
void Router::add_model(BodyModel model) {
  auto it = model_index_.find(model.name);
  if (it != model_index_.end()) {
    models_[it->second] = std::move(model);
    return;
  }
  // The current size is the slot the push below will fill. The name must also be read before the
  // model is moved.
  model_index_[model.name] = models_.size();
  models_.push_back(std::move(model));
}

// Gives a pointer into models_ that the router owns, or null for an undeclared name.
const BodyModel* Router::model(const std::string& name) const {
  auto it = model_index_.find(name);
  return it == model_index_.end() ? nullptr : &models_[it->second];
}

// Order matters: match takes the first route that fits both path and method, so a fixed path must
// be added before a parameter pattern that would also match it. The model of a validated body must
// be declared before its route.
void Router::add_route(RouteSpec spec, bool documented) {
  RouteEntry e;
  for (auto seg : split_path(spec.path)) e.segments.emplace_back(seg);
  if (!e.segments.empty()) {
    const auto& last = e.segments.back();
    // Only a last segment such as "{name:path}" takes the rest of the path. The same suffix on an
    // earlier segment makes an ordinary parameter that matches one segment.
    e.rest_param = is_param(last) && last.find(":path}") != std::string::npos;
  }
  // This check lets dispatch_first dereference the body's model without a null test. It has to run
  // before `spec` is moved away below.
  if (spec.body && spec.body->validate && !model(spec.body->model))
    throw std::logic_error("route " + spec.path + " uses undeclared model " + spec.body->model);
  e.spec = std::move(spec);
  e.documented = documented;
  routes_.push_back(std::move(e));
}

// The routes must be added first, because an id that no route names is logged and refused.
// Registering a known id again replaces its handler, and routes that share an id share the
// handler.
bool Router::register_handler(const std::string& handler_id, Handler handler) {
  bool known = std::any_of(routes_.begin(), routes_.end(),
                           [&](const RouteEntry& e) { return e.spec.handler == handler_id; });
  if (!known) {
    log::get_logger("APIServer").error(
        fmt::format("No route has handler id \"{}\"; its handler is not registered", handler_id));
    return false;
  }
  std::unique_lock lock(handlers_mutex_);
  handlers_[handler_id] = std::move(handler);
  return true;
}

// For wiring that must not go on without its route: a mistyped id throws here, where
// register_handler would only log it and return false.
void Router::require_handler(const std::string& handler_id, Handler handler) {
  if (!register_handler(handler_id, std::move(handler)))
    throw std::logic_error("no route declares handler " + handler_id);
}

bool Router::has_handler(const std::string& handler_id) const {
  std::shared_lock lock(handlers_mutex_);
  return handlers_.count(handler_id) > 0;
}

namespace {

// Matches the request segments against a route pattern; fills the raw parameter texts.
bool match_path(const Router::RouteEntry& e, const std::vector<std::string_view>& segs,
                std::vector<std::pair<std::string, std::string>>& params) {
  const auto& pat = e.segments;
  // A rest parameter needs at least one segment, which may be empty. Against "/files/{name:path}",
  // "/files" does not match, "/files/" gives "", and "/files/a/b" gives "a/b".
  if (e.rest_param ? segs.size() < pat.size() : segs.size() != pat.size()) return false;
  // The vector is reused from route to route, and a try that failed half way may have left entries
  // in it.
  params.clear();
  size_t fixed = e.rest_param ? pat.size() - 1 : pat.size();
  for (size_t i = 0; i < fixed; ++i) {
    if (is_param(pat[i])) {
      // An ordinary parameter needs text: "/sheets//rows" does not match "/sheets/{id}/rows".
      if (segs[i].empty()) return false;
      params.emplace_back(param_name(pat[i]), std::string(segs[i]));
    } else if (pat[i] != segs[i]) {
      return false;
    }
  }
  if (e.rest_param) {
    std::string rest;
    for (size_t i = fixed; i < segs.size(); ++i) {
      if (i > fixed) rest += '/';
      rest += segs[i];
    }
    params.emplace_back(param_name(pat.back()), std::move(rest));
  }
  return true;
}

}  // namespace

// A found route ends the search. Otherwise `route` is null, and `allowed` tells the two failures
// apart: the path exists under other methods (405), or it is empty and the path is unknown (404).
Router::Match Router::match(std::string_view method, std::string_view path) const {
  const std::string_view match_method = method == "HEAD" ? std::string_view("GET") : method;
  const auto segs = split_path(path);
  Match m;
  for (const auto& e : routes_) {
    if (!match_path(e, segs, m.params)) continue;
    if (e.spec.method == match_method) {
      m.route = &e;
      return m;
    }
    if (std::find(m.allowed.begin(), m.allowed.end(), e.spec.method) == m.allowed.end())
      m.allowed.push_back(e.spec.method);
  }
  // The last route tried may have matched the path under another method, so its parameters are
  // dropped.
  m.params.clear();
  return m;
}

const Router::RouteEntry* Router::find(std::string_view method, std::string_view path) const {
  return match(method, path).route;
}

namespace {

// A handler's errors as answers: calderix::Error by its kind, anything else 500; both logged.
Response guarded(const RouteSpec& spec, const std::function<bool()>& stopping,
                 const std::function<Response()>& work) {
  // A lambda, so that the logger is fetched only when something has failed.
  const auto logger = [] { return log::get_logger("APIServer"); };
  const auto unexpected = [&](const std::exception& e) {
    logger().error(fmt::format("{} {} failed: {}", spec.method, spec.path, log::escape_control(e.what())));
    return Response::error(500, e.what());
  };
  try {
    // Only exceptions thrown during this call are caught. Work that the answer leaves in `then`
    // runs later and needs a guard of its own. http::Error has its clause ahead of Error, so it
    // answers 500 and not a status chosen by its kind.
    return work();
  } catch (const http::Error& e) {
    // The handler words what an outside service's failure means; one it let through is
    // its own fault, whatever the service did.
    return unexpected(e);
  } catch (const Error& e) {
    // The options are copied because the spec is shared by concurrent requests, while `stopping`
    // belongs to this one. The callback may be empty, so it is tested before the call.
    ErrorStatusOptions o = spec.errors;
    o.stopping = stopping && stopping();
    const int status = http_status_for(e, o);
    logger().log(status >= 500 ? log::Level::Error : log::Level::Warning,
                 fmt::format("{} {} failed ({}): {}", spec.method, spec.path, error_kind_name(e.kind()),
                             log::escape_control(e.what())));
    return Response::error(status, e.what());
  } catch (const std::exception& e) {
    return unexpected(e);
  } catch (...) {
    logger().error(fmt::format("{} {} failed with an unknown exception", spec.method, spec.path));
    return Response::error(500, "Internal Server Error");
  }
}

}  // namespace

Response Router::dispatch(RequestInput input) const {
  // Matched in a statement of its own, since `input` is moved from on the next line.
  Match m = match(input.method, input.path);
  return dispatch(std::move(input), std::move(m));
}

// Blocks until the answer is final. A continuation may return another one, hence the loop.
Response Router::dispatch(RequestInput input, Match m) const {
  Response out = dispatch_first(std::move(input), std::move(m));
  while (out.then) {
    auto work = std::move(out.then);
    out = work();
  }
  return out;
}

// Runs the handler at once but leaves a continuation in `then` for the caller.
Response Router::dispatch_first(RequestInput input, Match m) const {
  return dispatch_first(std::move(input), std::move(m), false);
}

// Routing and validation failures are answered at once, as is a missing handler. The handler
// itself waits in `then`, unless the route sets checks_first.
Response Router::prepare(RequestInput input, Match m) const {
  return dispatch_first(std::move(input), std::move(m), true);
}

// Path, query and body problems are gathered before answering, so one 422 can list them all; a
// body nested too deeply is the exception and is answered at once. The handler is looked up last,
// so a bad request to a route without one gets 422, not 501.
Response Router::dispatch_first(RequestInput input, Match m, bool defer_handler) const {
  const RouteEntry* found = m.route;
  auto& params = m.params;
  if (!found) {
    if (m.allowed.empty()) return Response::error(404, "Not Found");
    auto r = Response::error(405, "Method Not Allowed");
    std::string allow;
    for (const auto& method : m.allowed) allow += (allow.empty() ? "" : ", ") + method;
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  // The deferred lambdas below keep this reference, so the route entry must stay in place until
  // they have run.
  const RouteSpec& spec = found->spec;

  Request req;
  req.method = std::move(input.method);
  req.path = std::move(input.path);
  req.headers = std::move(input.headers);
  req.raw_query = std::move(input.query);
  req.raw_body = std::move(input.body);
  req.stopping = std::move(input.stopping);
  req.cancel = std::move(input.cancel);
  json problems;  // null until the first problem: most requests have none

  for (auto& param : params) {
    const std::string& name = param.first;
    auto it = std::find_if(spec.path_params.begin(), spec.path_params.end(),
                           [&name](const FieldSpec& f) { return f.name == name; });
    // Path values arrive as texts and rely on check_type's conversions: "42" for an Integer field
    // reaches the handler as the number 42. A parameter with no declared field stays a text.
    json raw = param.second;
    json v;
    if (it == spec.path_params.end()) {
      v = raw;
    } else {
      validate_field(*this, *it, &raw, json::array({"path", name}), v, problems);
    }
    req.path_params[name] = std::move(v);
  }

  // For a repeated key the last value wins: "a=1&a=2" gives 2. Keys that the route does not
  // declare remain in raw_query only.
  for (const auto& f : spec.query) {
    const std::string* last = nullptr;
    for (const auto& [k, v] : req.raw_query)
      if (k == f.name) last = &v;
    json raw;
    if (last) raw = *last;
    json v;
    validate_field(*this, f, last ? &raw : nullptr, json::array({"query", f.name}), v, problems);
    req.query[f.name] = std::move(v);
  }

  if (spec.body) {
    const BodySpec& b = *spec.body;
    // A body of nothing but whitespace counts as empty and is not parsed.
    bool empty = trim(req.raw_body).empty();
    // Depth first: nothing below may copy or walk a value nested deeper than any model.
    std::optional<json> parsed;
    bool syntax_error = false;
    if (!empty) {
      auto result = b.streamed_rows.empty()
                        ? json_limits::parse(req.raw_body, json_limits::API_MAX_DEPTH)
                        : json_limits::parse_outline(req.raw_body, b.streamed_rows, json_limits::API_MAX_DEPTH);
      if (result.error == json_limits::ParseError::TooDeep)
        return Response::error(422, "JSON nested too deeply");
      syntax_error = result.error != json_limits::ParseError::None;
      parsed = std::move(result.value);
    }
    // Without validation a syntax error adds no problem and the handler still runs, but the depth
    // limit above applies all the same.
    if (!b.validate) {
      if (parsed) req.body = std::move(*parsed);
    } else if (empty) {
      // An optional body that is empty passes with req.body untouched: the defaults of its model
      // are not filled in.
      if (b.required) problem(problems, "missing", json::array({"body"}), "Field required");
    } else if (syntax_error || !parsed) {
      problem(problems, "json_invalid", json::array({"body"}), "JSON decode error");
    } else {
      const BodyModel& m = *model(b.model);
      if (b.is_list) {
        if (!parsed->is_array()) {
          problem(problems, "list_type", json::array({"body"}), "Input should be a valid list");
        } else {
          // The element's index goes into the path, so a bad "name" in the second element is
          // reported at ["body", 1, "name"]. Each element is handed over as its own `own`, which
          // lets large texts and lists move instead of being copied.
          req.body = json::array();
          for (size_t i = 0; i < parsed->size(); ++i)
            req.body.push_back(validate_model_of(*this, m, (*parsed)[i], &(*parsed)[i],
                                                 json::array({"body", static_cast<long long>(i)}), problems));
        }
      } else {
        req.body = validate_model_of(*this, m, *parsed, &*parsed, json::array({"body"}), problems);
      }
    }
  }

  if (!problems.empty()) return Response::error_value(422, problems);

  // The handler is copied under the lock and called after its release. A slow handler therefore
  // does not block register_handler, and replacing it does not destroy the function being run.
  Handler handler;
  {
    std::shared_lock lock(handlers_mutex_);
    auto it = handlers_.find(spec.handler);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) return Response::error(501, "Not implemented yet");
  // The request moves to shared ownership because it must outlive this call, and copying the
  // stored function then does not copy the body. A checks_first route skips this branch, so its
  // handler runs even under prepare.
  if (defer_handler && !spec.checks_first)
    return Response::later([&spec, handler = std::move(handler), req = std::make_shared<Request>(std::move(req))] {
      Response out = guarded(spec, req->stopping, [&] { return handler(*req); });
      // Follow-up work runs here too, each step under its own guard, so one call of the deferred
      // function gives the final answer.
      while (out.then) {
        auto work = std::move(out.then);
        out = guarded(spec, req->stopping, work);
      }
      return out;
    });
  Response out = guarded(spec, req.stopping, [&] { return handler(req); });
  // The guard around the handler has ended by the time this work runs, so it is wrapped again.
  // `req` is a local that dies on return; only `stopping` is copied for the wrapper, and the
  // handler's continuation must not refer to the request.
  if (out.then)
    out.then = [&spec, stopping = req.stopping, work = std::move(out.then)] {
      return guarded(spec, stopping, work);
    };
  return out;
}

}  // namespace calderix::api
