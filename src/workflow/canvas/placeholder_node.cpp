/*
 * Builds a node from a saved record whose type is unknown, using the record itself as the type
 * description. make_placeholder_node fills a NodeTypeInfo from the record, and construction runs
 * setup_ports, which makes the ports and then puts the saved ids back on them. The record is kept
 * beside the live node, and node_record writes that copy out instead of to_dict.
 */
#include "workflow/canvas/placeholder_node.h"

#include "core/util/error.h"
#include "core/util/json_fields.h"

namespace calderix::workflow {

namespace {

// Skips non-object and nameless records. The adopt step in setup_ports must skip the same ones,
// because it pairs records with ports by position.
std::vector<PortSpec> port_specs(const Json& ports) {
  std::vector<PortSpec> out;
  for (const auto& p : ports) {
    if (!p.is_object()) continue;
    std::string name = jf::string_or(p, "name");
    if (name.empty()) continue;
    out.push_back({name, PortType::Any, "", false});
  }
  return out;
}

}  // namespace

PlaceholderNode::PlaceholderNode(std::shared_ptr<const NodeTypeInfo> info, Json record)
    : BaseNode(std::move(info)), record_(std::move(record)) {}

void PlaceholderNode::setup_ports() {
  BaseNode::setup_ports();
  // The record's own port ids, so its connection records keep pointing at these ports.
  auto adopt = [](std::vector<Port>& ports, const Json& saved) {
    std::size_t i = 0;
    for (const auto& p : saved) {
      // Only records that became ports advance i: for saved ports a, a nameless one and b, b still
      // pairs with ports[1].
      if (!p.is_object() || jf::string_or(p, "name").empty()) continue;
      if (i >= ports.size()) break;
      std::string id = jf::string_or(p, "id");
      if (!id.empty()) ports[i].id = id;
      const Json* peer = jf::member(p, "connected_to");
      if (peer && peer->is_string()) ports[i].connected_to = peer->get<std::string>();
      ++i;
    }
  };
  adopt(inputs, jf::array_or_empty(record_, "inputs"));
  adopt(outputs, jf::array_or_empty(record_, "outputs"));
}

// Only x and y are refreshed; changes to label or config on the live node do not reach the result.
Json PlaceholderNode::record() const {
  Json r = record_;
  r["x"] = x;
  r["y"] = y;
  return r;
}

Json PlaceholderNode::execute(const Json&, NodeContext&) {
  throw Error::not_found("Node type not available: " + node_type());
}

std::shared_ptr<PlaceholderNode> make_placeholder_node(const Json& record) {
  auto info = std::make_shared<NodeTypeInfo>();
  info->type_id = jf::string_or(record, "type", "unknown");
  info->class_name = "PlaceholderNode";
  info->display_name = info->type_id;
  info->description = "Node type not available in this build";
  info->icon = "❔";
  info->category = "Unknown";
  info->inputs = port_specs(jf::array_or_empty(record, "inputs"));
  info->outputs = port_specs(jf::array_or_empty(record, "outputs"));
  std::shared_ptr<const NodeTypeInfo> cinfo = info;
  // Ports exist only after setup_ports, which finish_construction runs.
  std::unique_ptr<BaseNode> built = finish_construction(std::unique_ptr<BaseNode>(new PlaceholderNode(cinfo, record)));
  std::shared_ptr<PlaceholderNode> out(static_cast<PlaceholderNode*>(built.release()));
  std::string id = jf::string_or(record, "id");
  // A record without an id leaves the node with the id it already has.
  if (!id.empty()) out->id = id;
  out->label = jf::string_or(record, "label");
  out->x = jf::number_or(record, "x", 0);
  out->y = jf::number_or(record, "y", 0);
  out->config.replace(jf::object_or_empty(record, "config"));
  return out;
}

bool is_placeholder(const BaseNode& node) { return dynamic_cast<const PlaceholderNode*>(&node) != nullptr; }

Json node_record(const BaseNode& node) {
  if (auto p = dynamic_cast<const PlaceholderNode*>(&node)) return p->record();
  return node.to_dict();
}

}  // namespace calderix::workflow
