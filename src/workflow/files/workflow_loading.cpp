#include "workflow/files/workflow_loading.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "workflow/id_index.h"
#include "workflow/workflow_engine.h"

namespace calderix::workflow {

namespace {

// A record's label tells the user most; else its id.
std::string record_name(const Json& rec) {
  if (!rec.is_object()) return {};
  for (const char* key : {"label", "id"}) {
    auto it = rec.find(key);
    if (it != rec.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return {};
}

// The first port of `first` then `second` whose id is `ref`, else whose name is `ref`,
// else (by_kind) whose kind's text is `ref`.
const Port* resolve(const std::vector<Port>& first, const std::vector<Port>& second, const std::string& ref,
                    bool by_kind) {
  for (const auto* list : {&first, &second})
    for (const auto& p : *list)
      if (p.id == ref) return &p;
  for (const auto* list : {&first, &second})
    for (const auto& p : *list)
      if (p.name == ref || (by_kind && port_type_value(p.port_type) == ref)) return &p;
  return nullptr;
}

Port* port_with_id(std::vector<Port>& first, std::vector<Port>& second, const std::string& id) {
  for (auto* list : {&first, &second})
    for (auto& p : *list)
      if (p.id == id) return &p;
  return nullptr;
}

}  // namespace

namespace {

// `depth_bounded`: the document came from a parse that held it to MAX_DEPTH, so no walk of
// its whole tree is needed to know it.
StagedWorkflow stage_document(Json document, const NodeTypeSnapshot& types, bool depth_bounded) {
  if (!document.is_object()) throw Error::invalid_input("Not a workflow document: expected an object with a node list");
  auto nodes_it = document.find("nodes");
  if (nodes_it == document.end() || !nodes_it->is_array())
    throw Error::invalid_input("Not a workflow document: \"nodes\" is missing or not a list");
  auto conn_it = document.find("connections");
  if (conn_it != document.end() && !conn_it->is_array() && !conn_it->is_null())
    throw Error::invalid_input("Not a workflow document: \"connections\" is not a list");
  if (!depth_bounded && json_limits::value_depth(document) > json_limits::MAX_DEPTH)
    throw Error::invalid_input(
        fmt::format("Workflow document nested too deeply (more than {} levels)", json_limits::MAX_DEPTH));

  StagedWorkflow out;
  auto note_missing = [&](const std::string& type) {
    if (std::find(out.missing_types.begin(), out.missing_types.end(), type) == out.missing_types.end())
      out.missing_types.push_back(type);
    out.loaded.unknown_types.push_back(type);
  };
  auto note = [&](RecordNote::Kind kind, std::size_t index, const Json& rec, std::string detail = {}) {
    out.record_notes.push_back(RecordNote{kind, index, record_name(rec), std::move(detail)});
  };
  for (std::size_t index = 0; index < nodes_it->size(); ++index) {
    auto& rec = (*nodes_it)[index];
    if (!rec.is_object()) {
      note(RecordNote::Kind::NotARecord, index, rec);
      continue;
    }
    if (auto c = rec.find("config"); c != rec.end() && !c->is_object()) {
      // A list is the older files' way of writing "no settings"; anything else meant some.
      if (!c->is_array() && !c->is_null()) note(RecordNote::Kind::SettingsDropped, index, rec);
      *c = Json::object();
    }
    auto type_it = rec.find("type");
    if (type_it == rec.end() || !type_it->is_string() || type_it->get<std::string>().empty()) {
      note(RecordNote::Kind::NoType, index, rec);
      continue;
    }
    const std::string type = type_it->get<std::string>();
    std::shared_ptr<BaseNode> node;
    try {
      if (auto info = types.find_for_document(type)) {
        // The document is this routine's own: the record's settings move into the node.
        // Its nesting was bounded with the whole document's.
        node = std::shared_ptr<BaseNode>(node_from_dict(info, std::move(rec), RecordDepth::Bounded));
      } else {
        node = make_placeholder_node(rec);
        note_missing(type);
      }
    } catch (const std::exception& e) {
      out.node_errors.push_back(fmt::format("{}: {}", type, e.what()));
      note(RecordNote::Kind::BuildFailed, index, rec, e.what());
      continue;
    }
    if (node->x < kOffsetThreshold) {
      node->x += kCanvasOffset;
      node->y += kCanvasOffset;
    }
    out.loaded.nodes.push_back(std::move(node));
  }

  // One flat table over the nodes' own ids (a map made an allocation per node).
  IdIndex by_id;
  by_id.reset(out.loaded.nodes.size());
  // One node per id: the editor never writes two, and a run would read one's results as the
  // other's.
  for (std::size_t i = 0; i < out.loaded.nodes.size(); ++i)
    if (by_id.emplace(out.loaded.nodes[i]->id, i) != i)
      throw Error::invalid_input(repeated_node_id_message(out.loaded.nodes[i]->id));
  auto node_at = [&](const std::string& id) -> BaseNode* {
    const std::size_t i = by_id.find(id);
    return i == IdIndex::npos ? nullptr : out.loaded.nodes[i].get();
  };
  if (conn_it != document.end() && conn_it->is_array()) {
    out.loaded.connections.get_ref<Json::array_t&>().reserve(conn_it->size());
    for (const auto& c : *conn_it) {
      if (!c.is_object()) continue;
      const std::string from_id = jf::string_or(c, "from_node_id", "");
      const std::string to_id = jf::string_or(c, "to_node_id", "");
      BaseNode* from = node_at(from_id);
      BaseNode* to = node_at(to_id);
      if (!from || !to) continue;
      std::string from_port = jf::scalar_text(c, "from_port_id");
      std::string to_port = jf::scalar_text(c, "to_port_id");
      if (const Port* p = resolve(from->outputs, from->inputs, from_port, false)) from_port = p->id;
      if (const Port* p = resolve(to->inputs, to->outputs, to_port, true)) to_port = p->id;
      // Made member by member: a braced list builds its pairs first and copies each text.
      Json record = Json::object();
      auto& members = record.get_ref<Json::object_t&>();
      members.reserve(4);
      members.emplace_back("from_node_id", from_id);
      members.emplace_back("to_node_id", to_id);
      members.emplace_back("from_port_id", from_port);
      members.emplace_back("to_port_id", to_port);
      out.loaded.connections.push_back(std::move(record));
      if (Port* p = port_with_id(from->outputs, from->inputs, from_port)) p->connected_to = to_port;
      if (Port* p = port_with_id(to->inputs, to->outputs, to_port)) p->connected_to = from_port;
    }
  }
  return out;
}

}  // namespace

StagedWorkflow stage_workflow(Json document, const NodeTypeSnapshot& types) {
  return stage_document(std::move(document), types, false);
}

StagedWorkflow stage_workflow_text(std::string_view text, const NodeTypeSnapshot& types) {
  auto parsed = json_limits::parse(text, json_limits::MAX_DEPTH);
  if (!parsed.value) throw Error::invalid_input(parsed.message);
  return stage_document(std::move(*parsed.value), types, true);
}

}  // namespace calderix::workflow
