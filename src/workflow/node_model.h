#pragma once
// The node model every workflow node type is built on: ports, settings, config fields and
// the one description of a node type (NodeTypeInfo) that the registry, the palette, the
// property panel, the AI assistant and the bot store all read.
#include <nlohmann/json.hpp>

#include <chrono>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/time_util.h"
#include "workflow/node_services.h"

namespace calderix::workflow {

using Json = nlohmann::ordered_json;

// ---- ports ---------------------------------------------------------------------------

// Advisory data kind of a port: it picks the colour and documents intent; nothing compares it.
enum class PortType { Text, Video, Audio, Json, File, Any };

std::string_view port_type_value(PortType t);        // "text", "video", ...
std::string_view port_type_member_name(PortType t);  // "TEXT", "VIDEO", ... (as the assistant names kinds)
std::optional<PortType> port_type_from_value(std::string_view value);
// Colour by kind; an unknown kind value gets the text colour.
std::string_view port_color(std::string_view port_type_value);

struct Port {
  std::string id;  // "port_" + 8 hex digits
  std::string name;
  PortType port_type = PortType::Any;
  bool is_input = true;
  std::string description;
  bool required = true;
  std::optional<std::string> connected_to;

  std::string_view get_color() const { return port_color(port_type_value(port_type)); }
};

// "node_" / "port_" followed by 8 random lower-case hex digits.
std::string new_node_id();
std::string new_port_id();

// ---- settings --------------------------------------------------------------------------

// The settings that were set, and nothing else: defaults are never written into it. A
// setting stored as JSON null is kept apart from one that is absent.
class NodeConfig {
 public:
  NodeConfig() = default;
  // The stored value (null included) or `fallback` when the key is absent.
  Json get(std::string_view key, const Json& fallback = nullptr) const;
  void set(std::string_view key, Json value);
  bool has(std::string_view key) const;
  const Json& values() const { return values_; }
  // Replaces the whole map; a non-object becomes an empty map.
  void replace(Json values);

 private:
  Json values_ = Json::object();
};

// ---- config fields ---------------------------------------------------------------------

enum class FieldKind { Text, Textarea, Password, Number, Dropdown, FilePicker, FolderPicker, Checkbox, Boolean };

std::string_view field_kind_value(FieldKind k);  // "text", "file_picker", ...
std::optional<FieldKind> field_kind_from_value(std::string_view value);

struct FieldOption {
  std::string key;
  std::string caption;      // shown text; the key when the option is a bare text
  std::string caption_key;  // translation key for the caption (empty: none)
};

struct ConfigField {
  std::string name;
  FieldKind type = FieldKind::Text;
  std::string label;  // empty: the name stands in
  Json default_value = nullptr;
  std::vector<FieldOption> options;
  std::string options_source;  // a node operation whose non-empty answer replaces options
  std::string placeholder;
  std::vector<std::string> file_extensions;
  std::string hint, hint_text, description;
  int height = 0;  // 0: none declared

  const std::string& caption() const { return label.empty() ? name : label; }
  bool is_secret() const { return type == FieldKind::Password; }
  // The field as a record with the keys of the settings schema (only those declared).
  Json to_json() const;
};

// Shorthand builders that keep the node tables readable.
ConfigField text_field(std::string name, std::string label, Json def = "");
ConfigField textarea_field(std::string name, std::string label, Json def = "");
ConfigField password_field(std::string name, std::string label);
ConfigField number_field(std::string name, std::string label, Json def);
ConfigField dropdown_field(std::string name, std::string label, Json def, std::vector<std::string> options);
ConfigField file_field(std::string name, std::string label, Json def = "");
ConfigField folder_field(std::string name, std::string label, Json def = "");
ConfigField checkbox_field(std::string name, std::string label, bool def);
ConfigField boolean_field(std::string name, std::string label, bool def);
ConfigField with_placeholder(ConfigField f, std::string placeholder);
ConfigField with_hint(ConfigField f, std::string hint);

// ---- node type description ---------------------------------------------------------

struct PortSpec {
  std::string name;
  PortType type = PortType::Any;
  std::string description;
  bool required = true;  // inputs only
};

class BaseNode;
struct NodeTypeInfo;
using NodeFactory = std::function<std::unique_ptr<BaseNode>(std::shared_ptr<const NodeTypeInfo>)>;

// Everything known about a node type, declared once.
struct NodeTypeInfo {
  std::string type_id;       // `node_type`, written as `type` in node records
  std::string class_name;    // e.g. "LoopNode"
  std::string display_name;  // English name
  std::string description;
  std::string icon;          // emoji
  std::string category;      // palette group
  std::string i18n_key;      // NODE_I18N_MAP part; empty when the type has none
  std::vector<PortSpec> inputs;
  std::vector<PortSpec> outputs;
  std::vector<ConfigField> fields;  // display order
  NodeFactory factory;              // builds a node of this type
  std::optional<Json> definition;   // set for custom types only (their source definition)
  // Known to read no file (nor start anything that may): the run's held writes need not be
  // on disk before a node of this type. Every other node, custom ones included, gets them.
  bool leaves_files_alone = false;

  bool is_custom() const { return definition.has_value(); }
  const ConfigField* field(std::string_view name) const;
  // Config fields of one kind, in display order (e.g. the secret ones).
  std::vector<const ConfigField*> fields_of_kind(FieldKind kind) const;
  std::vector<std::string> secret_field_names() const;
  // The declared default of a setting, null when no field declares it.
  Json default_of(std::string_view name) const;

  // Translation keys: "workflow.nodeTypes.<key>.name"/".desc" (empty when no key part)
  // and "workflow.category.<key>".
  std::string name_key() const;
  std::string desc_key() const;
  std::string category_key() const;

  // Everything but the factory, as one JSON record (for the assistant and tools).
  Json to_json() const;
};

// ---- running a node ------------------------------------------------------------------

// The largest value one node output may hold (texts counted in bytes); a larger one is
// replaced by "Error: value too large" instead of growing until memory runs out.
inline constexpr std::size_t kMaxValueBytes = 64u << 20;
inline constexpr const char* kValueTooLarge = "Error: value too large";

// A failed node's result: `outputs` holds each data output at its empty value, and the
// cause ("Error: ...") goes under kFailureKey, which no port reads; the engine logs the
// node as failed and does not run the nodes fed by it, so a failure never travels on as data.
// A `success` output that is false is no failure of this kind: it is data (error branches
// test it), though the run counts the node as failed.
inline constexpr const char* kFailureKey = "error";
Json failed_result(Json outputs, const std::string& cause);
// The cause of a failed_result; empty for any other result.
std::string failure_of(const Json& result);

// Values worked out once per run and shared by its nodes (the ffmpeg encoder probe).
// Something the nodes of one run share that ends with the run (appends still to flush to
// disk). finish() runs once, at the run's end: the ids of the nodes whose work failed then,
// each with why.
class RunResource {
 public:
  virtual ~RunResource() = default;
  virtual std::vector<std::pair<std::string, std::string>> finish() = 0;
  // What it holds back from disk goes there now (a node that may read files is next).
  virtual void flush() {}
};

class RunMemo {
 public:
  // The value stored under `key`, computed by `compute` on first use.
  Json get_or_compute(const std::string& key, const std::function<Json()>& compute);
  // The run's resource under `key`, made by `make` on first use.
  std::shared_ptr<RunResource> resource(const std::string& key,
                                        const std::function<std::shared_ptr<RunResource>()>& make);
  // Finishes every resource (once): what failed, by node id.
  std::vector<std::pair<std::string, std::string>> finish();
  // A resource holds writes back from disk: flush_held() is no longer a no-op.
  void note_holding() { holding_.store(true, std::memory_order_relaxed); }
  bool holding() const { return holding_.load(std::memory_order_relaxed); }
  // Every resource's held writes go to disk now; nothing to do (one load) until one holds.
  void flush_held() {
    if (holding_.load(std::memory_order_relaxed)) flush_all();
  }

 private:
  void flush_all();
  std::atomic<bool> holding_{false};
  std::mutex mutex_;
  std::map<std::string, Json> values_;
  std::map<std::string, std::shared_ptr<RunResource>> resources_;
};

// What a node may use while it executes: the run's clock and sleeper (fakes in tests), the
// run's cancel flag, which a long node may read but need not honour, and the services
// (HTTP, local API address, program paths, secrets, workbooks, log, translations).
struct NodeContext {
  const Clock* clock = &real_clock();
  Sleeper* sleeper = &real_sleeper();
  CancelToken* cancel = nullptr;  // the run's cancel flag; null outside a run
  std::shared_ptr<const NodeServices> services;  // null: the studio's defaults
  std::shared_ptr<RunMemo> memo;                 // the run's; null outside a run
  std::size_t max_value_bytes = kMaxValueBytes;
  // A line of the node's own output (what user code prints) for the run log, as a record of
  // the node; null outside a run. The engine bounds how many one execution writes.
  std::function<void(std::string_view line)> output;
  // The node's outputs that a connection reads (one entry per connection); unknown outside a
  // run, where every output counts as read. A node may leave out a large output nothing reads.
  std::span<const std::string> wired_outputs;
  bool wiring_known = false;
  bool output_wired(std::string_view name) const;

  // Ends early at Stop, as a loop's pause does: the engine then stops before the next node.
  void sleep_for(std::chrono::nanoseconds d) const;
  const NodeServices& node_services() const;
  // A console line through the log sink.
  void log(std::string_view line) const;
  // The translation of `key`, `fallback` when it has none.
  std::string t(std::string_view key, std::string_view fallback) const;
};

// Base of every node type. A node is built from its type's description: the constructor
// makes the ports; settings are read through setting(), which falls back to the default
// the type's config field declares.
class BaseNode {
 public:
  explicit BaseNode(std::shared_ptr<const NodeTypeInfo> info, double x = 0, double y = 0);
  virtual ~BaseNode() = default;
  BaseNode(const BaseNode&) = delete;
  BaseNode& operator=(const BaseNode&) = delete;

  const NodeTypeInfo& info() const { return *info_; }
  std::shared_ptr<const NodeTypeInfo> info_ptr() const { return info_; }
  const std::string& node_type() const { return info_->type_id; }
  const std::string& display_name() const { return info_->display_name; }

  std::string id;
  double x = 0, y = 0;
  double width = 200, height = 100;
  bool selected = false;
  std::string label;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  NodeConfig config;

  Port& add_input(std::string name, PortType type, std::string description = "", bool required = true);
  Port& add_output(std::string name, PortType type, std::string description = "");
  Port* get_port_by_id(std::string_view port_id);
  const Port* get_port_by_id(std::string_view port_id) const;

  // The stored setting, else the default its config field declares, else `fallback`.
  Json setting(std::string_view name, const Json& fallback = nullptr) const;

  // Other settings to store after `field_name` changed to `value`; empty by default.
  virtual Json validate_config(std::string_view field_name, const Json& value);
  // The fields as the property panel shows them now; the type's declared fields by default.
  virtual std::vector<ConfigField> get_config_fields() const;
  // Choices of a field's options_source; empty by default.
  virtual std::vector<FieldOption> field_options(const ConfigField& field) const;

  // `inputs`: input port name -> value (absent: unconnected or source not run; null: the
  // source ran without that output). Returns output port name -> value. A node fails by
  // raising or by returning failed_result(); its other outputs are data whatever they hold
  // (python_code and custom types also fail by a top-level text beginning "Error: ").
  virtual Json execute(const Json& inputs, NodeContext& ctx);

  Json to_dict() const;

 protected:
  // Creates the ports; the default makes them from the type's description.
  virtual void setup_ports();
  friend std::unique_ptr<BaseNode> finish_construction(std::unique_ptr<BaseNode> node);

 private:
  std::shared_ptr<const NodeTypeInfo> info_;
};

// A node that sends its data down one of its outputs (the If node): the engine does not run
// the nodes wired to the output its latest execution left untaken.
class BranchSource {
 public:
  virtual ~BranchSource() = default;
  // The output the latest execution did not take; empty when it took them all.
  virtual std::string_view untaken_output() const = 0;
};

// A node whose type repeats the nodes behind it once per item (the loop node): the engine
// asks it for the whole item list instead of running it.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  virtual Json get_all_items(const Json& inputs, NodeContext& ctx) const = 0;
  // With the studio's default services.
  Json get_all_items(const Json& inputs) const;
};

// Calls setup_ports on a freshly built node (constructors cannot call virtuals).
std::unique_ptr<BaseNode> finish_construction(std::unique_ptr<BaseNode> node);

// A factory for a node class whose constructor takes (info).
template <typename NodeClass>
NodeFactory node_factory() {
  return [](std::shared_ptr<const NodeTypeInfo> info) -> std::unique_ptr<BaseNode> {
    return finish_construction(std::make_unique<NodeClass>(std::move(info)));
  };
}

// Builds a node of the type at (x, y).
std::unique_ptr<BaseNode> create_node(const std::shared_ptr<const NodeTypeInfo>& info, double x = 0, double y = 0);

// Rebuilds a node of the type from a node record (the record's `type` is not consulted).
std::unique_ptr<BaseNode> node_from_dict(const std::shared_ptr<const NodeTypeInfo>& info, const Json& record);
// The same from a record that is not needed afterwards: its settings are moved, not copied.
// `Bounded`: the caller has already held the record's nesting to json_limits::MAX_DEPTH (a
// document checked whole, or parsed with the bound), so it is not walked again.
enum class RecordDepth { Unchecked, Bounded };
std::unique_ptr<BaseNode> node_from_dict(const std::shared_ptr<const NodeTypeInfo>& info, Json&& record,
                                         RecordDepth depth = RecordDepth::Unchecked);

}  // namespace calderix::workflow
