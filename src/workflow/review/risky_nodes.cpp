/*
 * Builds the list of nodes in a workflow document that can act outside the workflow, each with a
 * reason and the text it will run. scan_risky_nodes walks the node records, resolves each type in
 * the snapshot and sorts the built-in ones with builtin_risk; reason_of and detail_of then turn
 * that category into words. Details come from the node's settings, read through RecordView, and
 * from connected nodes, followed by upstream_text. The RiskWording is handed down to each step
 * that writes a detail, so one scan can serve the screen or a language-independent mark.
 */
#include "workflow/review/risky_nodes.h"

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util/json_fields.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

// The built-in types that act on the world, and what they do.
enum class Risk { None, Python, Command, Batch, Ffmpeg, Http, Browser, Files };

// A type not listed here gives Risk::None and stays out of the scan's result. A new built-in type
// that acts on the world therefore needs a line here, and a new category also needs a case in
// reason_of and detail_of.
Risk builtin_risk(std::string_view type) {
  if (type == "python_code") return Risk::Python;
  if (type == "run_command") return Risk::Command;
  if (type == "batch_process") return Risk::Batch;
  if (type == "ffmpeg_command") return Risk::Ffmpeg;
  if (type == "api_request") return Risk::Http;
  if (type == "browser_control" || type == "browser_action" || type == "browser_extract") return Risk::Browser;
  if (type == "save_folder" || type == "write_text" || type == "output" || type == "excel_writer") return Risk::Files;
  return Risk::None;
}

// The sentence follows the screen's language whatever RiskWording the scan was given; the wording
// governs only the detail.
std::string reason_of(Risk r) {
  switch (r) {
    case Risk::Python: return i18n::t("workflow.risk.python", "Runs Python code");
    case Risk::Command: return i18n::t("workflow.risk.command", "Runs a shell command");
    case Risk::Batch: return i18n::t("workflow.risk.batch", "Runs a batch file");
    case Risk::Ffmpeg: return i18n::t("workflow.risk.ffmpeg", "Runs ffmpeg with a command line");
    case Risk::Http: return i18n::t("workflow.risk.http", "Sends an HTTP request");
    case Risk::Browser: return i18n::t("workflow.risk.browser", "Drives the browser");
    case Risk::Files: return i18n::t("workflow.risk.files", "Writes or moves files");
    case Risk::None: break;
  }
  return {};
}

// One node record read with its type's defaults.
struct RecordView {
  // Both members are borrowed, so the document and the type's info must outlive the view;
  // scan_risky_nodes and upstream_text hold the info in a local for that.
  const Json& record;
  const NodeTypeInfo* info;  // null: unknown type

  // A stored setting wins over the type's default. With an unknown type there is no default to ask
  // for, and the null returned here becomes the empty text in text().
  Json setting(std::string_view name) const {
    const Json& config = jf::object_or_empty(record, "config");
    if (const Json* v = jf::member(config, name)) return *v;
    return info ? info->default_of(name) : Json(nullptr);
  }
  std::string text(std::string_view name) const { return text_of(setting(name)); }
};

// Quoting escapes line breaks and quotes: a command holding a line break followed by "(cwd: x)"
// stays one JSON string and cannot pass for the cwd line that detail_of adds.
std::string said(const RiskWording& w, std::string value) { return w.quote_values ? Json(value).dump() : value; }

// Whether a connection's end `ref` on `record` is its input `port_name`, resolved as the
// loader resolves it: a port's id (the record's inputs, then its outputs), else a port's name,
// else the text of a port's kind (the first port of that kind).
bool reaches_input(const Json& record, const NodeTypeInfo* info, const std::string& ref, std::string_view port_name) {
  // The first port with this id settles the question: an id found among the outputs answers false,
  // without going on to names or kinds.
  for (const char* list : {"inputs", "outputs"})
    for (const auto& p : jf::array_or_empty(record, list))
      if (jf::string_or(p, "id") == ref) return std::string_view(list) == "inputs" && jf::string_or(p, "name") == port_name;
  // Without type info there are no declared ports to search, so the reference has to be the port's
  // name itself.
  if (!info) return ref == port_name;
  // The first round compares names over inputs and outputs, the second compares kinds. A reference
  // "text" thus goes to a port named "text" even when an earlier port is of a kind written "text".
  for (bool by_kind : {false, true})
    for (const auto* list : {&info->inputs, &info->outputs})
      for (const auto& p : *list)
        if (by_kind ? port_type_value(p.type) == ref : p.name == ref) return list == &info->inputs && p.name == port_name;
  return false;
}

// Where the text arriving on an input port comes from: the upstream node's own text
// setting when it has one (a manual input, a template), else a note naming the source.
std::string upstream_text(const Json& document, const Json& record, std::string_view port_name,
                          const NodeTypeSnapshot& types, const RiskWording& w) {
  const std::string node_id = jf::string_or(record, "id");
  const auto own = types.find(jf::string_or(record, "type"));
  for (const auto& c : jf::array_or_empty(document, "connections")) {
    // An end that matches another port, or an output, is passed over, so that only what feeds
    // `port_name` is reported.
    if (jf::string_or(c, "to_node_id") != node_id || !reaches_input(record, own.get(), jf::scalar_text(c, "to_port_id"), port_name))
      continue;
    const std::string from = jf::string_or(c, "from_node_id");
    for (const auto& n : jf::array_or_empty(document, "nodes")) {
      if (jf::string_or(n, "id") != from) continue;
      auto info = types.find(jf::string_or(n, "type"));
      RecordView src{n, info.get()};
      // The keys are tried in this order and the first non-empty one is taken. Settings are read
      // with defaults, so a source that stores none of them can still answer with its type's
      // declared text.
      for (const char* key : {"text", "template", "data_value"}) {
        std::string v = src.text(key);
        if (!v.empty()) return said(w, std::move(v));
      }
      std::string name = jf::string_or(n, "label");
      // With as_cards_show off the label is ignored, so renaming a source node does not alter the
      // detail. A source of unknown type is named by its raw type id.
      if (!w.as_cards_show || name.empty())
        name = !info ? jf::string_or(n, "type") : w.as_cards_show ? translated_name(*info) : info->display_name;
      return fmt::format("({} {})", w.from_node, name);
    }
    // The loader drops a connection from a node the document does not hold: the next one counts.
  }
  // Empty means that no usable connection feeds the port; the callers show "-" for it or leave the
  // line out.
  return {};
}

std::string detail_of(Risk r, const RecordView& record, const Json& document, const NodeTypeSnapshot& types,
                      const RiskWording& w) {
  // v.text() gives a value ready for the detail, quoted if the wording asks for it, while
  // record.text() gives it raw. Tests for emptiness and comparisons need the raw one, since a
  // quoted empty text is two quote characters and no longer empty.
  struct {
    const RecordView& record;
    const RiskWording& w;
    std::string text(std::string_view name) const { return said(w, record.text(name)); }
  } v{record, w};
  switch (r) {
    case Risk::Python: return v.text("code");
    case Risk::Command: {
      std::string cwd = record.text("cwd");
      // With the English wording, command "make" and cwd "/src" give "make", then "(cwd: /src)" on
      // a second line.
      return v.text("command") + (cwd.empty() ? "" : "\n(" + w.cwd + ": " + said(w, cwd) + ")");
    }
    case Risk::Batch: {
      // These texts come back from upstream_text already quoted where needed; passing them through
      // said() again would quote them twice.
      std::string file = upstream_text(document, record.record, "batch_file", types, w);
      std::string args = upstream_text(document, record.record, "arguments", types, w);
      std::string out = w.batch_file + ": " + (file.empty() ? "-" : file);
      if (!args.empty()) out += "\n" + w.arguments + ": " + args;
      std::string dir = record.text("working_dir");
      if (!dir.empty()) out += "\n(" + w.cwd + ": " + said(w, dir) + ")";
      return out;
    }
    case Risk::Ffmpeg: {
      std::string preset = record.text("preset");
      // Done before the comparison below, so that an empty preset keeps the node's own command.
      if (preset.empty()) preset = "custom";
      std::string command = record.text("command");
      // For a named preset the command shown is the one validate_config returns for it, not the
      // stored one. The stored command stays when the node cannot be created or the answer has no
      // "command" member.
      if (preset != "custom") {
        // The node's own preset table, through its settings hook.
        if (auto node = types.create("ffmpeg_command")) {
          Json dependent = node->validate_config("preset", preset);
          if (const Json* c = jf::member(dependent, "command")) command = text_of(*c);
        }
      }
      return "ffmpeg " + said(w, command) + "\n(" + w.preset + ": " + said(w, preset) + ")";
    }
    case Risk::Http: {
      std::string method = record.text("method");
      std::string url = upstream_text(document, record.record, "url", types, w);
      // An empty method is shown as GET, and a URL port with nothing usable connected as "-".
      return said(w, method.empty() ? "GET" : method) + " " + (url.empty() ? "-" : url);
    }
    case Risk::Browser: {
      // Three node types share this category but keep their settings under different names, so the
      // record's type picks the layout.
      std::string type = jf::string_or(record.record, "type");
      if (type == "browser_control") return v.text("commands");
      if (type == "browser_action") {
        std::string out = v.text("action") + " " + v.text("selector");
        std::string value = record.text("value");
        return value.empty() ? out : out + "\n" + w.value + ": " + said(w, value);
      }
      return "extract " + v.text("selector") + " (" + v.text("attributes") + ")";
    }
    case Risk::Files: {
      std::string type = jf::string_or(record.record, "type");
      if (type == "save_folder") return v.text("action") + " -> " + v.text("output_folder");
      if (type == "write_text") {
        // A full path, when set, is shown alone; folder and file name are used only without it.
        std::string full = record.text("full_path");
        if (!full.empty()) return said(w, full);
        return v.text("output_folder") + "/" + v.text("filename");
      }
      if (type == "output") return v.text("output_dir") + "/" + v.text("filename") + "." + v.text("format");
      return v.text("file_path");
    }
    case Risk::None: break;
  }
  return {};
}

}  // namespace

// Only the words are set here; as_cards_show and quote_values keep their defaults, true and false.
RiskWording RiskWording::screen() {
  RiskWording w;
  w.from_node = i18n::t("workflow.risk.fromNode", "from the node");
  w.cwd = i18n::t("workflow.risk.cwd", "cwd");
  w.batch_file = i18n::t("workflow.risk.batchFile", "batch_file");
  w.arguments = i18n::t("workflow.risk.arguments", "arguments");
  w.preset = i18n::t("workflow.risk.preset", "preset");
  w.value = i18n::t("workflow.risk.value", "value");
  return w;
}

// Filled by position, so the order must follow the fields of RiskWording: the first six are all
// strings, and swapping two would still compile. Changing a word here also changes the details
// made with for_mark().
RiskWording RiskWording::english() {
  return {"from the node", "cwd", "batch_file", "arguments", "preset", "value", false, false};
}

RiskWording RiskWording::for_mark() {
  RiskWording w = english();
  w.quote_values = true;
  return w;
}

std::vector<RiskyNode> scan_risky_nodes(const Json& document, const NodeTypeSnapshot* types,
                                        const RiskWording* wording) {
  // The translated words are looked up only when the caller passes no wording; otherwise this is
  // an unused placeholder.
  const RiskWording screen = wording ? RiskWording{} : RiskWording::screen();
  const RiskWording& w = wording ? *wording : screen;
  // Keeps the current snapshot alive for the whole scan, since `types` is only a raw pointer into
  // it.
  NodeTypeSnapshotPtr holder;
  if (!types) {
    holder = node_types();
    types = holder.get();
  }
  std::vector<RiskyNode> out;
  for (const auto& record : jf::array_or_empty(document, "nodes")) {
    if (!record.is_object()) continue;
    std::string type = jf::string_or(record, "type");
    auto info = types->find_for_document(type);
    RecordView view{record, info.get()};
    RiskyNode r;
    r.node_id = jf::string_or(record, "id");
    r.type = type;
    std::string label = jf::string_or(record, "label");
    r.title = !label.empty() ? label : info ? translated_name(*info) : type;
    // Tested before builtin_risk, so a custom type is listed whatever its id is. An unknown type
    // is listed with an empty detail, as there is no definition to take code from.
    if (!info || info->is_custom()) {
      r.reason = info ? i18n::t("workflow.risk.custom", "Runs the code of a custom node type")
                      : i18n::t("workflow.risk.unknown", "Node type not available here");
      if (info) {
        const Json& execution = jf::object_or_empty(*info->definition, "execution");
        r.detail = jf::string_or(execution, "code");
      }
      out.push_back(std::move(r));
      continue;
    }
    // The category is judged by the id of the resolved type, while r.type keeps the text the
    // record holds.
    Risk risk = builtin_risk(info->type_id);
    if (risk == Risk::None) continue;
    r.reason = reason_of(risk);
    r.detail = detail_of(risk, view, document, *types, w);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace calderix::workflow
