/*
 * Turns node types and saved records into live nodes with ports and settings, and writes both back
 * as JSON; it also holds what a running node asks of its context. A new node goes through
 * create_node(), which needs its ports set up before anything else touches them. Loading then lays
 * the record over that fresh node: id, label and settings first, then the ids and peers of ports
 * matched by name. During a run, nodes share values and resources through RunMemo, whose maps are
 * guarded by one mutex, while NodeContext falls back to default services when it was given none.
 * Failures travel inside a result under kFailureKey, written and read by the last two functions.
 */
#include "workflow/node_model.h"

#include <algorithm>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>

#include "core/util/error.h"
#include "core/util/ids.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"

namespace calderix::workflow {

namespace {

// Searched in both directions: port_type_value() by kind, port_type_from_value() by text. Each
// kind and each text stands here once, so a value written and read again gives the same kind. A
// kind left out of this table would be written as "any".
constexpr std::array<std::pair<PortType, std::string_view>, 6> kPortTypes{{
    {PortType::Text, "text"},
    {PortType::Video, "video"},
    {PortType::Audio, "audio"},
    {PortType::Json, "json"},
    {PortType::File, "file"},
    {PortType::Any, "any"},
}};

// The same two-way table for settings fields; a kind left out here would be written as "text".
constexpr std::array<std::pair<FieldKind, std::string_view>, 9> kFieldKinds{{
    {FieldKind::Text, "text"},
    {FieldKind::Textarea, "textarea"},
    {FieldKind::Password, "password"},
    {FieldKind::Number, "number"},
    {FieldKind::Dropdown, "dropdown"},
    {FieldKind::FilePicker, "file_picker"},
    {FieldKind::FolderPicker, "folder_picker"},
    {FieldKind::Checkbox, "checkbox"},
    {FieldKind::Boolean, "boolean"},
}};

}  // namespace

std::string_view port_type_value(PortType t) {
  for (const auto& [k, v] : kPortTypes)
    if (k == t) return v;
  return "any";
}

// The return after the switch is reached only by a value that is none of the listed kinds.
std::string_view port_type_member_name(PortType t) {
  switch (t) {
    case PortType::Text: return "TEXT";
    case PortType::Video: return "VIDEO";
    case PortType::Audio: return "AUDIO";
    case PortType::Json: return "JSON";
    case PortType::File: return "FILE";
    case PortType::Any: return "ANY";
  }
  return "ANY";
}

// The match is exact and case counts: "video" gives PortType::Video, "Video" gives nullopt. Unlike
// the opposite direction there is no fallback, so the caller decides what an unknown text means.
std::optional<PortType> port_type_from_value(std::string_view value) {
  for (const auto& [k, v] : kPortTypes)
    if (v == value) return k;
  return std::nullopt;
}

// Takes the text rather than the enum, so a kind this program does not know still gets a colour:
// "text" and any unlisted value share the last one.
std::string_view port_color(std::string_view value) {
  if (value == "video") return "#3B82F6";
  if (value == "audio") return "#22C55E";
  if (value == "json") return "#EAB308";
  if (value == "file") return "#A855F7";
  if (value == "any") return "#9CA3AF";
  return "#06B6D4";
}

namespace {

// Node and port ids need to be distinct, not secret: 32 bits from a generator seeded once
// per thread from the system's random source. A 100,000-node document asks for half a
// million of them while it loads (every node makes its ids before its saved ones replace
// them), and a call into the system's source for each took a tenth of the load.
std::string id_with(std::string_view prefix) {
  // One generator per thread, so making an id takes no lock; the lambda runs once, at the thread's
  // first id.
  thread_local std::mt19937_64 generator = [] {
    const std::string seed = random_hex(32);
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  // Written by hand: a format call was most of the cost of an id.
  static constexpr char kHex[] = "0123456789abcdef";
  // Takes the upper half of the 64-bit draw.
  const auto bits = static_cast<std::uint32_t>(generator() >> 32);
  std::string id(prefix.size() + 8, '0');
  std::copy(prefix.begin(), prefix.end(), id.begin());
  // Highest digit first: for bits 0x0A2B3C4D, k = 0 shifts by 28 and gives '0', k = 7 shifts by 0
  // and gives 'd', making "0a2b3c4d". Leading zeros stay, so the length is fixed: "node_" and
  // eight digits are 13 characters, short enough for IdIndex to keep the key in its slot.
  for (std::size_t k = 0; k < 8; ++k) id[prefix.size() + k] = kHex[(bits >> (28 - 4 * k)) & 0xF];
  return id;
}

}  // namespace

std::string new_node_id() { return id_with("node_"); }
std::string new_port_id() { return id_with("port_"); }

// ---- NodeConfig ------------------------------------------------------------------------

Json NodeConfig::get(std::string_view key, const Json& fallback) const {
  // The fallback is for an absent key only; a key stored with null gives null. The result is a
  // copy, so changing it does not change the settings.
  auto it = values_.find(key);
  return it == values_.end() ? fallback : *it;
}

void NodeConfig::set(std::string_view key, Json value) { values_[std::string(key)] = std::move(value); }

bool NodeConfig::has(std::string_view key) const { return values_.contains(key); }

// Anything but an object becomes an empty one, so that values_ stays a map of settings for the
// lookups above.
void NodeConfig::replace(Json values) { values_ = values.is_object() ? std::move(values) : Json::object(); }

// ---- fields ----------------------------------------------------------------------------

std::string_view field_kind_value(FieldKind k) {
  for (const auto& [kind, v] : kFieldKinds)
    if (kind == k) return v;
  return "text";
}

std::optional<FieldKind> field_kind_from_value(std::string_view value) {
  for (const auto& [kind, v] : kFieldKinds)
    if (v == value) return kind;
  return std::nullopt;
}

// Name, type, label and default are written for every field; the other keys appear only when set,
// so a reader must take a missing key as "not given".
Json ConfigField::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["type"] = field_kind_value(type);
  j["label"] = caption();
  j["default"] = default_value;
  if (!options.empty()) {
    Json opts = Json::array();
    for (const auto& o : options) {
      // The short form is for an option that shows its own key: key "mp4" with caption "mp4" is
      // written as "mp4", key "hd" with caption "HD" as ["hd", "HD"]. An option with a caption key
      // gets the pair even when both texts are equal.
      if (o.caption == o.key && o.caption_key.empty())
        opts.push_back(o.key);
      else
        opts.push_back(Json::array({o.key, o.caption}));
    }
    j["options"] = std::move(opts);
  }
  if (!options_source.empty()) j["options_source"] = options_source;
  if (!placeholder.empty()) j["placeholder"] = placeholder;
  if (!file_extensions.empty()) j["file_extensions"] = file_extensions;
  if (!hint.empty()) j["hint"] = hint;
  if (!hint_text.empty()) j["hint_text"] = hint_text;
  if (!description.empty()) j["description"] = description;
  if (height > 0) j["height"] = height;
  return j;
}

namespace {
ConfigField make_field(std::string name, FieldKind kind, std::string label, Json def) {
  ConfigField f;
  f.name = std::move(name);
  f.type = kind;
  f.label = std::move(label);
  f.default_value = std::move(def);
  return f;
}
}  // namespace

ConfigField text_field(std::string name, std::string label, Json def) {
  return make_field(std::move(name), FieldKind::Text, std::move(label), std::move(def));
}
ConfigField textarea_field(std::string name, std::string label, Json def) {
  return make_field(std::move(name), FieldKind::Textarea, std::move(label), std::move(def));
}
// Takes no default, so a type description carries none for a secret. The Password kind is also
// what secret_field_names() goes by.
ConfigField password_field(std::string name, std::string label) {
  return make_field(std::move(name), FieldKind::Password, std::move(label), "");
}
ConfigField number_field(std::string name, std::string label, Json def) {
  return make_field(std::move(name), FieldKind::Number, std::move(label), std::move(def));
}
ConfigField dropdown_field(std::string name, std::string label, Json def, std::vector<std::string> options) {
  auto f = make_field(std::move(name), FieldKind::Dropdown, std::move(label), std::move(def));
  // Key and caption are the same text here, so to_json() writes these options in the short form.
  for (auto& o : options) f.options.push_back({o, o, ""});
  return f;
}
ConfigField file_field(std::string name, std::string label, Json def) {
  return make_field(std::move(name), FieldKind::FilePicker, std::move(label), std::move(def));
}
ConfigField folder_field(std::string name, std::string label, Json def) {
  return make_field(std::move(name), FieldKind::FolderPicker, std::move(label), std::move(def));
}
ConfigField checkbox_field(std::string name, std::string label, bool def) {
  return make_field(std::move(name), FieldKind::Checkbox, std::move(label), def);
}
ConfigField boolean_field(std::string name, std::string label, bool def) {
  return make_field(std::move(name), FieldKind::Boolean, std::move(label), def);
}
// Takes the field by value and hands it back, so the helpers can be nested around one of the
// makers above.
ConfigField with_placeholder(ConfigField f, std::string placeholder) {
  f.placeholder = std::move(placeholder);
  return f;
}
ConfigField with_hint(ConfigField f, std::string hint) {
  f.hint = std::move(hint);
  return f;
}

// ---- NodeTypeInfo ------------------------------------------------------------------------

const ConfigField* NodeTypeInfo::field(std::string_view name) const {
  // The first field of that name wins. The pointer leads into `fields` and is good only while that
  // vector is unchanged.
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::vector<const ConfigField*> NodeTypeInfo::fields_of_kind(FieldKind kind) const {
  std::vector<const ConfigField*> out;
  for (const auto& f : fields)
    if (f.type == kind) out.push_back(&f);
  return out;
}

// Goes by the field's kind, not its name: a key or token declared as a plain text field is not
// listed.
std::vector<std::string> NodeTypeInfo::secret_field_names() const {
  std::vector<std::string> out;
  for (const auto* f : fields_of_kind(FieldKind::Password)) out.push_back(f->name);
  return out;
}

// Null stands both for an unknown field and for a field whose default is null; use field() to tell
// them apart.
Json NodeTypeInfo::default_of(std::string_view name) const {
  const auto* f = field(name);
  return f ? f->default_value : Json(nullptr);
}

// With i18n_key "delay" this gives "workflow.nodeTypes.delay.name"; a type without a key gives an
// empty text, not a path with a gap in it.
std::string NodeTypeInfo::name_key() const {
  return i18n_key.empty() ? std::string() : "workflow.nodeTypes." + i18n_key + ".name";
}
std::string NodeTypeInfo::desc_key() const {
  return i18n_key.empty() ? std::string() : "workflow.nodeTypes." + i18n_key + ".desc";
}

Json NodeTypeInfo::to_json() const {
  auto ports = [](const std::vector<PortSpec>& specs, bool input) {
    Json arr = Json::array();
    for (const auto& p : specs) {
      Json j = {{"name", p.name}, {"type", port_type_value(p.type)}, {"description", p.description}};
      // Only inputs carry "required"; the key is absent from outputs.
      if (input) j["required"] = p.required;
      arr.push_back(std::move(j));
    }
    return arr;
  };
  Json fs = Json::array();
  for (const auto& f : fields) fs.push_back(f.to_json());
  Json j = {{"type", type_id},         {"class", class_name}, {"name", display_name},
            {"description", description}, {"icon", icon},     {"category", category},
            {"inputs", ports(inputs, true)}, {"outputs", ports(outputs, false)}, {"config_fields", fs}};
  if (definition) j["custom"] = true;
  return j;
}

// ---- NodeContext -----------------------------------------------------------------------

Json RunMemo::get_or_compute(const std::string& key, const std::function<Json()>& compute) {
  // The lock is held while `compute` runs, so threads asking for one key at the same time get one
  // computation. Callers for other keys wait as well, and `compute` must not wait for a thread
  // that needs this memo.
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it != values_.end()) return it->second;
  // If this throws, nothing has been stored and the next caller computes again.
  Json v = compute();
  values_[key] = v;
  return v;
}

std::shared_ptr<RunResource> RunMemo::resource(const std::string& key,
                                               const std::function<std::shared_ptr<RunResource>()>& make) {
  std::lock_guard lock(mutex_);
  // The entry exists before `make` runs. Should `make` throw, it stays null and the next call
  // tries again.
  auto& r = resources_[key];
  if (!r) r = make();
  return r;
}

void RunMemo::flush_all() {
  // Copies are taken under the lock and flushed after it is released, so a slow flush does not
  // hold up lookups. The shared pointers keep each resource alive even if finish() empties the map
  // meanwhile.
  std::vector<std::shared_ptr<RunResource>> resources;
  {
    std::lock_guard lock(mutex_);
    resources.reserve(resources_.size());
    for (const auto& [key, r] : resources_)
      if (r) resources.push_back(r);
  }
  for (const auto& r : resources) r->flush();
}

std::vector<std::pair<std::string, std::string>> RunMemo::finish() {
  std::map<std::string, std::shared_ptr<RunResource>> resources;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the memo in one step: a second finish() finds nothing to do, and a resource
    // asked for later is made anew. The finishing itself runs outside the lock, in key order.
    resources.swap(resources_);
  }
  std::vector<std::pair<std::string, std::string>> failed;
  for (auto& [key, r] : resources)
    for (auto& f : r->finish()) failed.push_back(std::move(f));
  return failed;
}

bool NodeContext::output_wired(std::string_view name) const {
  // Unknown wiring counts as wired, so a node that skips work for unused outputs then produces
  // everything.
  if (!wiring_known) return true;
  return std::find(wired_outputs.begin(), wired_outputs.end(), name) != wired_outputs.end();
}

void NodeContext::sleep_for(std::chrono::nanoseconds d) const {
  // A zero or negative wait returns at once, without reaching the sleeper or its cancel check.
  if (d <= std::chrono::nanoseconds::zero()) return;
  (sleeper ? *sleeper : real_sleeper()).sleep_for(d, cancel);
}

const NodeServices& NodeContext::node_services() const {
  if (services) return *services;
  // Built at first use and shared by all contexts that have no services of their own.
  static const NodeServices defaults = default_node_services();
  return defaults;
}

void NodeContext::log(std::string_view line) const {
  const auto& s = node_services();
  if (s.log) s.log(line);
}

std::string NodeContext::t(std::string_view key, std::string_view fallback) const {
  const auto& s = node_services();
  return s.translate ? s.translate(key, fallback) : std::string(fallback);
}

Json ItemSource::get_all_items(const Json& inputs) const {
  NodeContext ctx;
  return get_all_items(inputs, ctx);
}

// ---- BaseNode --------------------------------------------------------------------------

BaseNode::BaseNode(std::shared_ptr<const NodeTypeInfo> info, double x_, double y_)
    : id(new_node_id()), x(x_), y(y_), info_(std::move(info)) {
  // Checked here once, because the methods below use info_ without testing it.
  if (!info_) throw Error::invalid_input("node type description missing");
}

// The returned reference lasts until `inputs` next reallocates; keep the port's id rather than its
// address.
Port& BaseNode::add_input(std::string name, PortType type, std::string description, bool required) {
  inputs.push_back(Port{new_port_id(), std::move(name), type, true, std::move(description), required, std::nullopt});
  return inputs.back();
}

Port& BaseNode::add_output(std::string name, PortType type, std::string description) {
  outputs.push_back(Port{new_port_id(), std::move(name), type, false, std::move(description), true, std::nullopt});
  return outputs.back();
}

Port* BaseNode::get_port_by_id(std::string_view port_id) {
  // The cast is allowed because this overload runs only on a non-const node.
  return const_cast<Port*>(std::as_const(*this).get_port_by_id(port_id));
}

const Port* BaseNode::get_port_by_id(std::string_view port_id) const {
  for (const auto& p : inputs)
    if (p.id == port_id) return &p;
  for (const auto& p : outputs)
    if (p.id == port_id) return &p;
  return nullptr;
}

Json BaseNode::setting(std::string_view name, const Json& fallback) const {
  // The node's own setting comes first, then the type's default, then the fallback. With a
  // declared default of 30 and nothing set, a caller passing 10 still gets 30; a setting stored as
  // null counts as set.
  if (config.has(name)) return config.get(name);
  if (const auto* f = info_->field(name)) return f->default_value;
  return fallback;
}

Json BaseNode::validate_config(std::string_view, const Json&) { return Json::object(); }

std::vector<ConfigField> BaseNode::get_config_fields() const { return info_->fields; }

std::vector<FieldOption> BaseNode::field_options(const ConfigField&) const { return {}; }

Json BaseNode::execute(const Json&, NodeContext&) {
  throw Error::internal("Execute not implemented for " + node_type());
}

// Appends to what is there, so a second call would give the node each port twice.
void BaseNode::setup_ports() {
  inputs.reserve(inputs.size() + info_->inputs.size());
  outputs.reserve(outputs.size() + info_->outputs.size());
  for (const auto& p : info_->inputs) add_input(p.name, p.type, p.description, p.required);
  for (const auto& p : info_->outputs) add_output(p.name, p.type, p.description);
}

// Ports are saved with id, name and peer only; their kind, description and required flag come from
// the type again on load.
Json BaseNode::to_dict() const {
  auto ports = [](const std::vector<Port>& list) {
    Json arr = Json::array();
    for (const auto& p : list) {
      Json j = Json::object();
      j["id"] = p.id;
      j["name"] = p.name;
      j["connected_to"] = p.connected_to ? Json(*p.connected_to) : Json(nullptr);
      arr.push_back(std::move(j));
    }
    return arr;
  };
  Json j = Json::object();
  j["id"] = id;
  j["type"] = node_type();
  j["x"] = x;
  j["y"] = y;
  j["label"] = label;
  j["config"] = config.values();
  j["inputs"] = ports(inputs);
  j["outputs"] = ports(outputs);
  return j;
}

std::unique_ptr<BaseNode> finish_construction(std::unique_ptr<BaseNode> node) {
  node->setup_ports();
  return node;
}

std::unique_ptr<BaseNode> create_node(const std::shared_ptr<const NodeTypeInfo>& info, double x, double y) {
  // A factory must return a node whose ports are already set up, since only the branch without one
  // calls finish_construction() here.
  std::unique_ptr<BaseNode> node =
      info->factory ? info->factory(info) : finish_construction(std::make_unique<BaseNode>(info));
  node->x = x;
  node->y = y;
  return node;
}

namespace {

// Saved ports take over the id and peer of the first port of the same name.
void restore_ports(std::vector<Port>& ports, const Json& saved) {
  // Without a usable list the ports keep the ids they were just given.
  if (!saved.is_array()) return;
  for (const auto& rec : saved) {
    if (!rec.is_object()) continue;
    auto name = rec.find("name");
    if (name == rec.end() || !name->is_string()) continue;
    for (auto& p : ports) {
      // A saved port whose name the type no longer has is dropped, and a port with no saved record
      // keeps its new id and no peer.
      if (p.name != name->get_ref<const std::string&>()) continue;
      auto rid = rec.find("id");
      if (rid != rec.end() && rid->is_string()) p.id = rid->get<std::string>();
      // A null or missing peer clears the link, matching the null that to_dict() writes for an
      // unconnected port.
      auto peer = rec.find("connected_to");
      if (peer != rec.end() && peer->is_string())
        p.connected_to = peer->get<std::string>();
      else
        p.connected_to.reset();
      break;
    }
  }
}

}  // namespace

namespace {

// `take_config`: the record's own settings may be moved out instead of copied.
std::unique_ptr<BaseNode> build_from_record(const std::shared_ptr<const NodeTypeInfo>& info, const Json& record,
                                            Json* take_config, RecordDepth depth) {
  if (!record.is_object()) throw Error::invalid_input("node record is not an object");
  // The settings are copied below; a copy recurses once per level.
  if (depth == RecordDepth::Unchecked && json_limits::value_depth(record) > json_limits::MAX_DEPTH)
    throw Error::invalid_input(fmt::format("Node record nested too deeply (more than {} levels)", json_limits::MAX_DEPTH));
  // A record without coordinates lands at 0, which is below kOffsetThreshold, so stage_document()
  // then moves it to 25000.
  auto node = create_node(info, jf::number_or(record, "x", 0), jf::number_or(record, "y", 0));
  if (auto it = record.find("id"); it != record.end() && it->is_string()) node->id = it->get<std::string>();
  if (auto it = record.find("label"); it != record.end() && it->is_string()) node->label = it->get<std::string>();
  // Read in place: copies of the port lists were a large part of loading a long document.
  auto config = record.find("config");
  // Settings are replaced even when the record has none, so whatever the factory put there does
  // not survive a load.
  if (config == record.end())
    node->config.replace(Json::object());
  else if (take_config)
    node->config.replace(std::move(*take_config));
  else
    node->config.replace(*config);
  // Needs the ports create_node() made: restoring only relabels existing ports and adds none.
  if (auto it = record.find("inputs"); it != record.end()) restore_ports(node->inputs, *it);
  if (auto it = record.find("outputs"); it != record.end()) restore_ports(node->outputs, *it);
  return node;
}

}  // namespace

std::unique_ptr<BaseNode> node_from_dict(const std::shared_ptr<const NodeTypeInfo>& info, const Json& record) {
  return build_from_record(info, record, nullptr, RecordDepth::Unchecked);
}

std::unique_ptr<BaseNode> node_from_dict(const std::shared_ptr<const NodeTypeInfo>& info, Json&& record,
                                         RecordDepth depth) {
  // Points into the record itself, and only this value is moved out. The label and id stay
  // readable, which stage_document() relies on when it notes a record whose build failed.
  Json* config = nullptr;
  if (record.is_object())
    if (auto it = record.find("config"); it != record.end()) config = &*it;
  return build_from_record(info, record, config, depth);
}

// Other outputs are kept beside the failure; a result that is not an object is discarded for an
// empty one.
Json failed_result(Json outputs, const std::string& cause) {
  if (!outputs.is_object()) outputs = Json::object();
  // The prefix is added once: "timeout" becomes "Error: timeout", and "Error: timeout" stays as it
  // is. failure_of() needs that prefix to recognise the entry.
  outputs[kFailureKey] = cause.starts_with("Error:") ? cause : "Error: " + cause;
  return outputs;
}

// Empty means no failure. A text under the key without the "Error:" prefix is taken as ordinary
// output.
std::string failure_of(const Json& result) {
  if (!result.is_object()) return {};
  auto it = result.find(kFailureKey);
  if (it == result.end() || !it->is_string()) return {};
  const auto& s = it->get_ref<const std::string&>();
  return s.starts_with("Error:") ? s : std::string();
}

}  // namespace calderix::workflow
