/*
 * Turns a prompt into a workflow the editor can load. generate_workflow describes the node types
 * outside the standard categories, posts them with the prompt, reads the reply and passes its
 * workflow to process_generated_workflow for repair. That repair depends on its order: positions
 * first, then one live node for each known record, then connections resolved against the live
 * nodes' ports, then the port records written from those same nodes. auto_connect_nodes must come
 * last, because it looks up port ids in the records just written. No state is kept between calls
 * apart from constant tables.
 */
#include "studio/market/workflow_assistant.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "studio/market/marketplace_service.h"
#include "core/util/cancel.h"
#include "core/util/error.h"
#include "core/util/http_client.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace calderix::market {
namespace {

// An empty sink is allowed and drops the line; calling an empty std::function would throw.
void say(const LineSink& log, std::string_view line) {
  if (log) log(fmt::format("[AI] {}", line));
}

// The standard set the server knows already; only the rest is described to it.
const std::set<std::string, std::less<>>& standard_categories() {
  static const std::set<std::string, std::less<>> s = {"Input/Output", "Processing", "Control Flow", "External", "AI"};
  return s;
}

// Ports of a live node. The type is sent as "PortType." plus the enum member's name, unlike
// definition_ports, which passes on whatever type the definition states.
Json port_list(const std::vector<workflow::Port>& ports) {
  Json out = Json::array();
  for (const auto& p : ports)
    out.push_back(Json{{"name", p.name}, {"type", fmt::format("PortType.{}", workflow::port_type_member_name(p.port_type))}});
  return out;
}

// Builds the same name and type shape from a raw definition, without making a node. A port lacking
// a name is still listed, with null, and one lacking a type counts as "any".
Json definition_ports(const Json& definition, std::string_view key) {
  Json out = Json::array();
  for (const auto& rec : jf::array_or_empty(definition, key))
    out.push_back(Json{{"name", jf::value_or(rec, "name", nullptr)}, {"type", jf::value_or(rec, "type", "any")}});
  return out;
}

// The ids are taken from the live node, so they match the ids that resolved connections were given
// from that node. Each record starts out unconnected; the links live in the workflow's connection
// list.
Json port_records(const std::vector<workflow::Port>& ports) {
  Json out = Json::array();
  for (const auto& p : ports) out.push_back(Json{{"id", p.id}, {"name", p.name}, {"connected_to", nullptr}});
  return out;
}

// The first match wins when names repeat. The pointer leads into the vector passed in, so it is
// valid only while that vector lives unchanged.
const workflow::Port* port_named(const std::vector<workflow::Port>& ports, std::string_view name) {
  for (const auto& p : ports)
    if (p.name == name) return &p;
  return nullptr;
}

// The id of the first port record of that name in a node record's list.
std::optional<std::string> record_port(const Json& node, std::string_view list, std::string_view name) {
  // A record with the right name but no id is passed over, so a later one of the same name that
  // has an id can still be used.
  for (const auto& p : jf::array_or_empty(node, list))
    if (jf::string_or(p, "name") == name && jf::member(p, "id")) return jf::scalar_text(p, "id");
  return std::nullopt;
}

// The output a node type uses when it is the source of a chained link. A type absent here falls
// back in usual_port to its custom definition's first output, then to "output".
const std::map<std::string, std::string, std::less<>>& source_ports() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"file_reader", "lines"},       {"excel_reader", "data"},      {"loop", "current_item"},
      {"video_download", "video_path"}, {"ffmpeg_command", "output_file"}, {"tts", "audio_path"},
      {"folder_selector", "files"},  {"range", "range_list"},        {"wait", "output"},
      {"if_condition", "true_path"}, {"math_operation", "result"},   {"compare", "result"},
      {"video_list", "videos"},      {"find_string", "found"},        {"batch_process", "stdout"}};
  return m;
}

// The counterpart for inputs: the port a node type receives a chained link on, with "input" as the
// last resort.
const std::map<std::string, std::string, std::less<>>& target_ports() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"loop", "items"},           {"video_download", "url"},        {"ffmpeg_command", "input_file"},
      {"telegram_sender", "message"}, {"tts", "text"},               {"output", "data"},
      {"wait", "input"},           {"sheet_creator", "json_content"}, {"script_to_excel", "json_content"},
      {"compare", "a"},            {"find_string", "text"},           {"regex", "text"},
      {"batch_process", "batch_file"}};
  return m;
}

// Links between two particular types, which override both tables above. For instance file_reader
// normally gives "lines", but in front of math_operation its "count" goes to "a".
const std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>& pair_ports() {
  static const std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> m = {
      {{"loop", "video_download"}, {"current_item", "url"}},
      {{"video_list", "loop"}, {"videos", "items"}},
      {{"loop", "find_string"}, {"current_item", "text"}},
      {{"find_string", "if_condition"}, {"found", "condition"}},
      {{"video_download", "script_generator"}, {"video_path", "video_path"}},
      {{"file_reader", "math_operation"}, {"count", "a"}},
      {{"compare", "if_condition"}, {"result", "condition"}},
      {{"if_condition", "output"}, {"true_path", "data"}}};
  return m;
}

// The built-in table wins over a custom definition of the same type id, and the definition's first
// port wins over the fallback. The name is not checked against the node here; record_port does
// that afterwards.
std::string usual_port(const std::map<std::string, std::string, std::less<>>& table, const CustomDefinitions& custom,
                       const std::string& type, std::string_view custom_list, std::string_view fallback) {
  if (auto it = table.find(type); it != table.end()) return it->second;
  if (auto it = custom.find(type); it != custom.end()) {
    const Json& ports = jf::array_or_empty(it->second, custom_list);
    if (!ports.empty()) return jf::scalar_text(ports[0], "name");
  }
  return std::string(fallback);
}

// A usable position: a finite number (or a text that reads as one) the canvas can scroll to.
std::optional<double> usable_coordinate(const Json& rec, const char* key) {
  constexpr double kReach = 100000;  // far beyond any layout an answer draws
  const Json* v = jf::member(rec, key);
  std::optional<double> d;
  if (v && v->is_number()) d = v->get<double>();
  if (v && v->is_string()) d = py::py_float(text::strip(v->get<std::string>()));
  // The finiteness test is needed besides the range test: NaN compares false with everything, so
  // the range test alone would let it through. A value of exactly 100000 is still accepted.
  if (!d || !std::isfinite(*d) || std::fabs(*d) > kReach) return std::nullopt;
  return d;
}

// Nodes whose position is missing, not a finite number or out of reach go to the right of
// the others, one beside the next, so every card lands where the canvas shows it.
void place_unusable_positions(Json& nodes) {
  // Example: with usable nodes at (100, 200) and (400, 150), the first misplaced node goes to
  // (700, 150) and the second to (1000, 150). The flag keeps the starting values out of the
  // maximum and minimum, so a layout lying wholly at negative x is measured correctly.
  double right = 0, top = 100;
  bool any = false;
  std::vector<Json*> misplaced;
  for (auto& rec : nodes) {
    // Indexing a string, number or array entry by key would throw, so such entries are left alone.
    if (!rec.is_object()) continue;
    const auto x = usable_coordinate(rec, "x"), y = usable_coordinate(rec, "y");
    if (!x || !y) {
      // The pointers stay valid until the last loop because the array gains and loses no elements
      // in between. Placement has to wait for that loop, since the right edge is known only after
      // all nodes were seen.
      misplaced.push_back(&rec);
      continue;
    }
    // A number stays as sent; a text that reads as one becomes that number.
    if (!rec["x"].is_number()) rec["x"] = *x;
    if (!rec["y"].is_number()) rec["y"] = *y;
    right = any ? std::max(right, *x) : *x;
    top = any ? std::min(top, *y) : *y;
    any = true;
  }
  // With no usable node at all, the row starts at (100, 100).
  double next = any ? right + 300 : 100;
  for (Json* rec : misplaced) {
    (*rec)["x"] = next;
    (*rec)["y"] = top;
    next += 300;
  }
}

}  // namespace

const std::vector<AssistantModule>& assistant_modules() {
  static const std::vector<AssistantModule> m = {
      {"Browser Automator", "browser"}, {"Media Expert", "media"}, {"Data Engineer", "data"}, {"Expert FFmpeg", "ffmpeg"}};
  return m;
}

std::string_view generation_path(const std::vector<std::string>& modules) {
  return modules.empty() ? GENERATE_PATH : GENERATE_MINIMAL_PATH;
}

CustomDefinitions custom_definitions(const workflow::NodeTypeList& loaded) {
  CustomDefinitions out;
  for (const auto& t : loaded)
    if (t && t->definition) out[jf::scalar_text(*t->definition, "id", t->type_id)] = *t->definition;
  return out;
}

// Works in two passes: registered types first, then loaded definitions whose id the first pass did
// not list. Only the first pass filters by category, so a loaded definition is listed even when it
// names a standard one.
Json describe_node_types(const workflow::NodeTypeSnapshot& types, const workflow::NodeTypeList& loaded_custom,
                         const LineSink& log) {
  Json out = Json::array();
  std::set<std::string> described;
  for (const auto& info : types.types()) {
    if (!info || standard_categories().count(info->category)) continue;
    try {
      // The port lists are read from an instance, so a throwaway node is made; its position does
      // not matter.
      auto node = workflow::create_node(info, 0, 0);
      if (!node) throw Error::internal("no node was made");
      out.push_back(Json{{"type", info->type_id},
                         {"name", info->display_name},
                         {"category", info->category},
                         {"inputs", port_list(node->inputs)},
                         {"outputs", port_list(node->outputs)}});
      // Marked only after the entry was added. A type that failed above therefore stays unmarked,
      // and its loaded definition can still describe it in the second pass.
      described.insert(info->type_id);
    } catch (const std::exception& e) {
      say(log, fmt::format("Could not describe {}: {}", info->type_id, e.what()));
    }
  }
  // Loaded definitions in folder order, not by id.
  for (const auto& t : loaded_custom) {
    if (!t || !t->definition) continue;
    const Json& def = *t->definition;
    const std::string id = jf::scalar_text(def, "id", t->type_id);
    if (described.count(id)) continue;
    described.insert(id);
    const std::string name = jf::string_or(def, "display_name");
    out.push_back(Json{{"type", id},
                       {"name", name.empty() ? id : name},
                       {"category", jf::value_or(def, "category", "Custom")},
                       {"inputs", definition_ports(def, "inputs")},
                       {"outputs", definition_ports(def, "outputs")}});
  }
  return out;
}

Json generation_request(const std::string& username, const std::optional<std::string>& token,
                        const std::string& prompt, const Json& custom_nodes, const std::vector<std::string>& modules) {
  Json body = Json::object();
  body["username"] = username;
  body["token"] = jf::nullable(token);
  body["prompt"] = prompt;
  // Anything but an array is replaced by an empty one, so the field has the same JSON type in each
  // request.
  body["custom_nodes"] = custom_nodes.is_array() ? custom_nodes : Json::array();
  body["modules"] = Json::array();
  for (const auto& m : modules) body["modules"].push_back(m);
  return body;
}

// Accepts a reply only if the status is 200, the JSON is readable, its own status is "success" and
// its workflow is an object. Each failure throws with a text meant for display, and two of those
// texts quote the first part of the body, which is why generate_workflow masks them.
Json parse_generation_reply(int status, const std::string& body) {
  if (status != 200) throw Error::upstream(status, fmt::format("Server Error: {}", status));
  auto parsed = json_limits::parse(body, json_limits::MAX_DEPTH);
  if (!parsed.value) {
    // The server may put text around the JSON. A body such as `Done: {"status":"success"} bye` is
    // cut to the part from the first brace to the last and parsed again.
    const auto first = body.find('{');
    const auto last = body.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last < first)
      throw Error::invalid_input("Server returned non-JSON: " + text::left(body, 200));
    parsed = json_limits::parse(std::string_view(body).substr(first, last - first + 1), json_limits::MAX_DEPTH);
    if (!parsed.value) throw Error::invalid_input("Invalid JSON from server. Raw: " + text::left(body, 200));
  }
  const Json& reply = *parsed.value;
  // A 200 answer can still report a failure, so the reply's own status decides, and its error text
  // is passed on when there is one.
  if (jf::string_or(reply, "status") != "success") {
    const std::string error = jf::string_or(reply, "error");
    throw Error::upstream(status, error.empty() ? "Unknown error" : error);
  }
  const Json* workflow = jf::member(reply, "workflow");
  if (!workflow || !workflow->is_object()) throw Error::invalid_input("The reply holds no workflow");
  // The pointer leads into the parsed reply, which ends with this function, so the workflow is
  // returned as a copy.
  return *workflow;
}

void process_generated_workflow(Json& workflow, const workflow::NodeTypeSnapshot& types,
                                const CustomDefinitions& custom, const LineSink& log) {
  if (!workflow.is_object()) return;
  // Guarantees an array for the steps below and for the caller, even when the reply had no nodes.
  if (!workflow.contains("nodes") || !workflow["nodes"].is_array()) workflow["nodes"] = Json::array();
  Json& nodes = workflow["nodes"];
  place_unusable_positions(nodes);
  std::map<std::string, std::unique_ptr<workflow::BaseNode>> instances;
  for (auto& rec : nodes) {
    const std::string type = jf::string_or(rec, "type");
    auto info = types.find(type);
    if (!info) {
      // Without an instance, connections to this node cannot be resolved below, and its record
      // keeps the ports it was sent with.
      say(log, fmt::format("Warning: unknown node type '{}', kept as sent", type));
      continue;
    }
    auto node = workflow::create_node(info, jf::number_or(rec, "x", 0), jf::number_or(rec, "y", 0));
    // The new node takes the reply's id so that connections can find it, while its ports keep the
    // ids they were created with. A later record with the same id replaces the earlier instance.
    node->id = jf::scalar_text(rec, "id");
    instances[node->id] = std::move(node);
  }

  Json resolved = Json::array();
  for (const auto& conn : jf::array_or_empty(workflow, "connections")) {
    const std::string from = jf::scalar_text(conn, "from_node_id");
    const std::string to = jf::scalar_text(conn, "to_node_id");
    // Despite their keys, these two fields are matched against port names here: a sent
    // "current_item" is looked up by name and replaced by that port's id.
    const std::string out_name = jf::scalar_text(conn, "from_port_id");
    const std::string in_name = jf::scalar_text(conn, "to_port_id");
    auto src = instances.find(from);
    auto dst = instances.find(to);
    const workflow::Port* out = src != instances.end() ? port_named(src->second->outputs, out_name) : nullptr;
    const workflow::Port* in = dst != instances.end() ? port_named(dst->second->inputs, in_name) : nullptr;
    // Both ends must be known. A connection with one missing end is logged and left out of the
    // resolved list.
    if (out && in) {
      resolved.push_back(Json{{"from_node_id", from}, {"from_port_id", out->id}, {"to_node_id", to}, {"to_port_id", in->id}});
      say(log, fmt::format("Resolved {}.{} -> {}.{}", from, out_name, to, in_name));
    } else {
      say(log, fmt::format("Unresolved {}.{} -> {}.{}", from, out_name, to, in_name));
    }
  }
  // Once one connection resolves, the resolved list replaces the sent one; with none, the sent
  // list stays as it is. A resolved entry implies that the key already exists, so this adds no
  // member. That matters because ordered_json stores members in a vector, and an insertion could
  // move the array that `nodes` refers to.
  if (!resolved.empty()) workflow["connections"] = std::move(resolved);

  for (auto& rec : nodes) {
    auto it = instances.find(jf::scalar_text(rec, "id"));
    if (it == instances.end() || !rec.is_object()) continue;
    // Ports sent by the server are overwritten, since the resolved connections refer to the
    // instance's port ids.
    rec["inputs"] = port_records(it->second->inputs);
    rec["outputs"] = port_records(it->second->outputs);
    say(log, fmt::format("Ports filled for {}: {} in, {} out", it->first, rec["inputs"].size(), rec["outputs"].size()));
  }

  const Json* conns = jf::member(workflow, "connections");
  const bool none = !conns || !conns->is_array() || conns->empty();
  // The chain is built before the "connections" key is looked up or added, so `nodes` is still
  // valid while it is read. A single node has nothing to be linked to.
  if (none && nodes.size() > 1) workflow["connections"] = auto_connect_nodes(nodes, custom, log);
}

Json auto_connect_nodes(const Json& nodes, const CustomDefinitions& custom, const LineSink& log) {
  Json out = Json::array();
  if (!nodes.is_array()) return out;
  // Links neighbours only, so three nodes give at most two pairs. Writing the bound as i + 1 <
  // size also covers an empty list, where size - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
    const Json& a = nodes[i];
    const Json& b = nodes[i + 1];
    const std::string ta = jf::string_or(a, "type");
    const std::string tb = jf::string_or(b, "type");
    const std::string ida = jf::scalar_text(a, "id");
    const std::string idb = jf::scalar_text(b, "id");
    std::string out_name = usual_port(source_ports(), custom, ta, "outputs", "output");
    std::string in_name = usual_port(target_ports(), custom, tb, "inputs", "input");
    // A pair entry replaces both names at once. Example: for compare followed by if_condition the
    // tables give "result" and the fallback "input"; the pair gives "result" and "condition".
    if (auto it = pair_ports().find({ta, tb}); it != pair_ports().end()) {
      out_name = it->second.first;
      in_name = it->second.second;
    }
    if (ta == "find_string" && tb == "if_condition") {
      // The text travels on as the condition's data; the editor resolves these names.
      out.push_back(Json{{"from_node_id", ida}, {"to_node_id", idb}, {"from_port_id", "text"}, {"to_port_id", "data"}});
      say(log, fmt::format("Auto-connect {}.text -> {}.data (by name)", ida, idb));
    }
    // Ids come from the records and not from live nodes, so a node of unknown type can still be
    // linked if the reply sent it ports with matching names and ids.
    const auto from_port = record_port(a, "outputs", out_name);
    const auto to_port = record_port(b, "inputs", in_name);
    if (from_port && to_port) {
      out.push_back(Json{{"from_node_id", ida}, {"from_port_id", *from_port}, {"to_node_id", idb}, {"to_port_id", *to_port}});
      say(log, fmt::format("Auto-connect {}.{} -> {}.{}", ida, out_name, idb, in_name));
    } else {
      say(log, fmt::format("Warning: cannot auto-connect {}.{} -> {}.{}", ida, out_name, idb, in_name));
    }
  }
  return out;
}

Json generate_workflow(const GenerationInput& input, const workflow::NodeTypeSnapshot& types,
                       const workflow::NodeTypeList& loaded_custom, const CancelToken* cancel, const LineSink& log) {
  // The route begins with a slash, so trailing ones are dropped to avoid a doubled slash in the
  // address.
  std::string base = input.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Checked before a request is built, because its body will carry the session token.
  if (auto refusal = address_refusal(base); !refusal.empty()) throw Error::invalid_input(refusal);
  const std::string_view path = generation_path(input.modules);
  const Json custom_nodes = describe_node_types(types, loaded_custom, log);
  say(log, fmt::format("Route: {}", path));

  auto request = http::Request::post(base + std::string(path));
  request.json_body(generation_request(input.username, input.token, input.prompt, custom_nodes, input.modules));
  request.timeouts(input.timeout, input.timeout);
  request.cancel = cancel;
  // Registered before sending, because the scrub calls below take what they mask from the request.
  if (input.token && !input.token->empty()) request.redact.push_back(*input.token);
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::Error& e) {
    // Cancellation is told apart first so that it is not reported as a server failure. Other
    // transport errors carry status 0, as no HTTP answer arrived.
    if (e.transport_kind() == http::ErrorKind::Cancelled) throw Error::cancelled("Cancelled");
    if (e.is_timeout()) throw Error::timeout(e.what());
    throw Error::upstream(0, e.what());
  }
  // A cancel that arrives once the transfer has finished still ends the call as cancelled.
  if (cancel && cancel->cancelled()) throw Error::cancelled("Cancelled");
  // The reply may quote the request, whose body holds the token: masked wherever it is shown,
  // before any cut (a cut inside the token would leave its start).
  const std::string shown = http::scrub(response.body, request);
  say(log, fmt::format("Raw reply: {}", text::left(shown, 1000)));

  Json workflow;
  try {
    // The unmasked body is parsed, so masking cannot alter the workflow that is returned.
    workflow = parse_generation_reply(response.status, response.body);
  } catch (const Error& e) {
    // Its texts quote a cut of the reply: the masked reply read again says them.
    try {
      (void)parse_generation_reply(response.status, shown);
    } catch (const Error& quoted) {
      // The kind and upstream status are carried over, so callers can still tell the failures
      // apart.
      throw Error(quoted.kind(), http::scrub(quoted.what(), request), quoted.upstream_status());
    }
    // Reached only when the masked text parses although the original did not; the first error is
    // then masked directly.
    throw Error(e.kind(), http::scrub(e.what(), request), e.upstream_status());
  }
  // Logged before the repair, so these lines show what the server sent.
  say(log, fmt::format("Received nodes: {}", jf::value_or(workflow, "nodes", Json::array()).dump()));
  say(log, fmt::format("Received connections: {}", jf::value_or(workflow, "connections", Json::array()).dump()));
  process_generated_workflow(workflow, types, custom_definitions(loaded_custom), log);
  return workflow;
}

}  // namespace calderix::market
