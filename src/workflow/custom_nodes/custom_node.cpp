/*
 * Turns user-written JSON definitions into node types and runs the code they carry. A definition
 * becomes a NodeTypeInfo whose factory builds a CustomNode; that node takes its code from the
 * definition kept in the type, hands it to the Python worker with its inputs and settings, and
 * maps the returned locals onto its output ports. The loader reads definitions from a folder, and
 * the reload puts the resulting types into the registry. Requests made by the code come back to
 * C++ through a callback, so they use the run's HTTP client and cancel token.
 */
#include "workflow/custom_nodes/custom_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/util/error.h"
#include "core/util/http_client.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/time_util.h"
#include "workflow/nodes/node_family.h"
#include "workflow/python/python_worker.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace fs = std::filesystem;

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(60);

// Matching ignores ASCII case. A type that is not a string or is not recognised becomes Any, so a
// misspelt type does not stop the definition from loading.
PortType port_kind(const Json& v) {
  if (!v.is_string()) return PortType::Any;
  auto t = port_type_from_value(text::ascii_lower(v.get<std::string>()));
  return t ? *t : PortType::Any;
}

// A record without a name still yields a port spec, with an empty name; the factory in
// custom_node_type is what refuses it. `required` is read for inputs only and defaults to true.
std::vector<PortSpec> port_specs(const Json& records, bool inputs) {
  std::vector<PortSpec> out;
  if (!records.is_array()) return out;
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    PortSpec p;
    p.name = jf::string_or(r, "name", "");
    p.type = port_kind(jf::value_or(r, "type", "any"));
    p.description = jf::string_or(r, "label", p.name);
    p.required = inputs ? jf::bool_or(r, "required", true) : true;
    out.push_back(std::move(p));
  }
  return out;
}

ConfigField field_from_json(const Json& r) {
  ConfigField f;
  f.name = jf::string_or(r, "name", "");
  // An unknown field type falls back to a text field.
  f.type = field_kind_from_value(jf::string_or(r, "type", "text")).value_or(FieldKind::Text);
  f.label = jf::string_or(r, "label", "");
  f.default_value = jf::value_or(r, "default", nullptr);
  if (const Json* opts = jf::member(r, "options"); opts && opts->is_array()) {
    for (const auto& o : *opts) {
      // An option may be a pair or a single value: ["a", "First"] fills the two texts separately,
      // while "a" is used for both.
      if (o.is_array() && o.size() >= 2)
        f.options.push_back({text_of(o[0]), text_of(o[1]), ""});
      else
        f.options.push_back({text_of(o), text_of(o), ""});
    }
  }
  f.placeholder = jf::string_or(r, "placeholder", "");
  f.hint = jf::string_or(r, "hint", "");
  f.hint_text = jf::string_or(r, "hint_text", "");
  f.description = jf::string_or(r, "description", "");
  f.height = static_cast<int>(jf::int_or(r, "height", 0));
  return f;
}

// Appends one record to custom_node_error.log in the working folder; failures are ignored.
void append_error_log(const std::string& message, const std::string& trace) {
  std::ofstream f("custom_node_error.log", std::ios::app | std::ios::binary);
  if (!f) return;
  f << "\n" << iso_format(std::chrono::system_clock::now()) << " - " << message << "\n" << trace;
}

class CustomNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  // Runs the definition's code and returns one entry per output port. Failures leave as
  // exceptions: Cancelled when the run was stopped, Internal when the code itself failed.
  Json execute(const Json& inputs, NodeContext& ctx) override {
    const Json& def = *info().definition;
    Json execution = jf::object_or_empty(def, "execution");
    std::string kind = jf::string_or(execution, "type", "python");
    if (kind != "python") throw Error(ErrorKind::InvalidInput, "Unsupported execution type: " + kind);
    std::string code = jf::string_or(execution, "code", "");
    const std::string& name = display_name();
    // With no code the result is an empty object, without the null entries that missing outputs
    // get further down.
    if (code.empty()) {
      ctx.log("[" + name + "] No code to execute");
      return Json::object();
    }
    std::vector<std::string> wanted;
    for (const auto& p : outputs) wanted.push_back(p.name);
    // Asked for as well as the port names, so code may either set a variable per port or fill one
    // `outputs` dict.
    wanted.push_back("outputs");

    flush_held_writes(ctx.memo.get());  // the code may read what this run's nodes wrote
    // Both callbacks hold ctx by reference, so they must not be kept beyond this call.
    python::PrintFn print = [&ctx](std::string_view line) { ctx.log(line); };
    python::FetchFn fetch = [&ctx](const std::string& url, const std::string& method, const Json& headers,
                                   const Json& data, const Json& json_data) { return fetch_for_code(ctx, url, method, headers, data, json_data); };
    Json locals;
    auto outcome = python::run_custom_body(code, inputs, config.values(), print, fetch, wanted, locals, ctx.cancel);
    if (!outcome.ok) {
      // Tested before the error logging, so a stop by the user is not written to the error log as
      // a failure of the code.
      if (outcome.cancelled) throw Error(ErrorKind::Cancelled, "stopped by user");
      std::string message = outcome.message();
      ctx.log("[" + name + "] ❌ Execution error: " + message);
      if (!outcome.trace.empty()) ctx.log(outcome.trace);
      append_error_log(message, outcome.trace);
      // Logged by the engine as the node's error, with the same prefix as the console line.
      throw Error(ErrorKind::Internal, "[" + name + "] ❌ Execution error: " + message);
    }
    Json result = Json::object();
    const Json* outs = jf::member(locals, "outputs");
    for (const auto& p : outputs) {
      // A variable named after the port wins over the dict: with text = "a" and outputs = {"text":
      // "b"}, port text gets "a". A port itself called "outputs" skips this branch, because that
      // variable is the dict, and is looked up inside it.
      if (auto it = locals.find(p.name); it != locals.end() && p.name != "outputs") {
        result[p.name] = *it;
      } else if (outs && outs->is_object() && outs->contains(p.name)) {
        result[p.name] = (*outs)[p.name];
      } else {
        // A missing output does not fail the node. Its key is still present, holding null, and the
        // log lists the names the dict did contain.
        result[p.name] = nullptr;
        std::string available = "No outputs dict";
        if (outs && outs->is_object()) {
          std::vector<std::string> keys;
          for (const auto& [k, v] : outs->items()) keys.push_back("'" + k + "'");
          available = "[" + text::join(keys, ", ") + "]";
        }
        ctx.log("[" + name + "] Warning: Output '" + p.name + "' not found. Available in outputs: " + available);
      }
    }
    return result;
  }

  std::vector<ConfigField> get_config_fields() const override { return info().fields; }

 private:
  // Carries out one request for the node's code. At most one body is sent: non-empty JSON comes
  // first, then a non-empty string, then an object sent as form fields. A method outside the four
  // compared here goes out as GET.
  static Json fetch_for_code(const NodeContext& ctx, const std::string& url, const std::string& method,
                             const Json& headers, const Json& data, const Json& json_data) {
    http::Request req;
    std::string m = text::ascii_lower(method);
    req.method = m == "post"    ? http::Method::Post
                 : m == "put"   ? http::Method::Put
                 : m == "patch" ? http::Method::Patch
                 : m == "delete" ? http::Method::Delete
                                 : http::Method::Get;
    req.url = url;
    req.timeouts(std::chrono::milliseconds(30'000), kFetchTimeout);
    req.cancel = ctx.cancel;  // Stop ends the wait for a slow server
    if (headers.is_object())
      for (const auto& [k, v] : headers.items()) req.set_header(k, text_of(v));
    if (!json_data.is_null() && py_truthy_json(json_data)) {
      // Read before json_body and put back after it, so a Content-Type given by the node's code
      // wins over one set along with the body. The form branch does the same.
      auto ct = req.header("Content-Type");
      req.json_body(json_data);
      if (ct) req.set_header("Content-Type", *ct);
    } else if (data.is_string() && !data.get<std::string>().empty()) {
      req.body = data.get<std::string>();
    } else if (data.is_object() && !data.empty()) {
      http::Params fields;
      for (const auto& [k, v] : data.items()) fields.emplace_back(k, text_of(v));
      auto ct = req.header("Content-Type");
      req.form_body(fields);
      if (ct) req.set_header("Content-Type", *ct);
    }
    const auto& services = ctx.node_services();
    if (!services.http) throw Error::internal("no HTTP client");
    http::Response r = services.http(req);
    auto ct = text::ascii_lower(r.header("Content-Type").value_or(""));
    // The code gets parsed JSON only when the reply's Content-Type mentions json. A null result is
    // accepted only if the body is exactly "null"; otherwise the raw body text is returned.
    if (ct.find("json") != std::string::npos)
      if (auto j = r.bounded_json("The node's server"); !j.is_null() || r.body == "null") return j;
    return r.body;
  }

  static bool py_truthy_json(const Json& v) {
    if (v.is_object() || v.is_array() || v.is_string()) return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
    return true;
  }
};

}  // namespace

// Builds the type without constructing a node. The id is turned into text and also forms the class
// name, so id "trim" gives "CustomNode_trim". Except for the id, absent members take defaults.
NodeTypePtr custom_node_type(const Json& definition) {
  if (!definition.is_object()) throw Error(ErrorKind::InvalidInput, "Node definition must be a JSON object");
  const Json* id = jf::member(definition, "id");
  if (!id || id->is_null()) throw Error(ErrorKind::InvalidInput, "Node definition must have 'id' field");
  NodeTypeInfo info;
  info.type_id = text_of(*id);
  info.class_name = "CustomNode_" + info.type_id;
  info.display_name = jf::string_or(definition, "display_name", "Custom Node");
  info.description = jf::string_or(definition, "description", "");
  info.icon = jf::string_or(definition, "icon", "🔧");
  info.category = jf::string_or(definition, "category", "Custom");
  info.inputs = port_specs(jf::value_or(definition, "inputs", nullptr), true);
  info.outputs = port_specs(jf::value_or(definition, "outputs", nullptr), false);
  if (const Json* fields = jf::member(definition, "config_fields"); fields && fields->is_array())
    for (const auto& f : *fields)
      if (f.is_object()) info.fields.push_back(field_from_json(f));
  // The whole definition is kept because the factory checks its port records and execute reads its
  // code from there.
  info.definition = definition;
  // Works on the type it is passed and captures nothing. The check covers the raw records, so it
  // also refuses the non-object entries that port_specs skipped.
  info.factory = [](std::shared_ptr<const NodeTypeInfo> t) -> std::unique_ptr<BaseNode> {
    for (const char* side : {"inputs", "outputs"}) {
      const Json* records = jf::member(*t->definition, side);
      if (!records || !records->is_array()) continue;
      for (const auto& r : *records)
        if (!r.is_object() || !jf::member(r, "name")) throw Error(ErrorKind::InvalidInput, "Port record without 'name'");
    }
    return finish_construction(std::make_unique<CustomNode>(std::move(t)));
  };
  return std::make_shared<const NodeTypeInfo>(std::move(info));
}

CustomNodeLoader::CustomNodeLoader() : CustomNodeLoader(config::home_dir() / ".calderix" / "custom_nodes") {}

// Creating the folder may throw, in which case no loader exists; reload_custom_node_types
// constructs its loader inside the try block for that reason.
CustomNodeLoader::CustomNodeLoader(fs::path folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }

NodeTypePtr CustomNodeLoader::load_node_from_file(const fs::path& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(ErrorKind::NotFound, "cannot read " + path.filename().string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = json_limits::parse(ss.str(), json_limits::MAX_DEPTH);
  if (!parsed.value) throw Error(ErrorKind::InvalidInput, parsed.message);
  return custom_node_type(*parsed.value);
}

// Paths are collected first and loaded afterwards, each load in its own try, so one bad definition
// does not stop the rest. The listing does not descend into subfolders, and the extension match is
// exact: "a.JSON" is passed over. An error while listing the folder itself is thrown to the
// caller.
NodeTypeList CustomNodeLoader::load_all_custom_nodes(const std::function<void(std::string_view)>& log) const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder_)) {
    std::error_code ec;
    if (e.path().extension() == ".json" && e.is_regular_file(ec)) files.push_back(e.path());
  }
  NodeTypeList out;
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  for (const auto& f : files) {
    std::string file = f.filename().string();
    try {
      out.push_back(load_node_from_file(f));
      say("[CustomNodeLoader] ✅ Loaded: " + file);
    } catch (const std::exception& e) {
      say("[CustomNodeLoader] ❌ Failed to load " + file + ": " + json_limits::clean_message(e));
    }
  }
  return out;
}

fs::path CustomNodeLoader::save_node_definition(const Json& definition,
                                                const std::function<void(std::string_view)>& log) const {
  const Json* id = jf::member(definition, "id");
  if (!id || id->is_null()) throw Error(ErrorKind::InvalidInput, "Node definition must have 'id' field");
  std::string name = text_of(*id);
  // The id becomes the file name, so an id such as "a/b", which would name a file in another
  // folder, is refused.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
      name == "..")
    throw Error(ErrorKind::InvalidInput, "Invalid node id: " + name);
  fs::path path = folder_ / fs::path(name + ".json");
  std::string error;
  // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw.
  if (!json_store::write_text(path, definition.dump(2, ' ', false, Json::error_handler_t::replace), &error))
    throw Error(ErrorKind::Internal, error);
  if (log) log("[CustomNodeLoader] 💾 Saved: " + path.string());
  return path;
}

// Definitions placed here are not loaded as types, since load_all_custom_nodes looks only at files
// directly in the parent folder.
fs::path CustomNodeLoader::get_templates_dir() const {
  fs::path t = folder_ / "templates";
  fs::create_directories(t);
  return t;
}

std::size_t reload_custom_node_types(NodeRegistry& registry, const std::function<void(std::string_view)>& log,
                                     CustomTypesLoad when) {
  const bool startup = when == CustomTypesLoad::Startup;
  auto say = [&](std::string_view line) {
    if (log)
      log(line);
    else if (startup)
      log::console(line);
  };
  try {
    CustomNodeLoader loader;
    NodeTypeList custom = loader.load_all_custom_nodes(say);
    // Taken before the move below, after which the list can no longer be counted on for its size.
    std::size_t n = custom.size();
    // Reached only once the folder has been listed, so an earlier failure leaves the registry
    // untouched. Files that failed singly are simply absent from the new set.
    registry.set_custom_types(std::move(custom));
    say(startup ? fmt::format("[NodePalette] Loaded {} custom node(s)", n)
                : fmt::format("[NodePalette] Refreshed: {} custom nodes", n));
    return n;
  } catch (const std::exception& e) {
    // At start-up the studio goes on with its built-in types; a refresh tells its caller.
    if (!startup) throw;
    say(std::string("[NodePalette] Failed to load custom nodes: ") + e.what());
    return 0;
  }
}

}  // namespace calderix::workflow
