/*
 * Converts between a workflow document in JSON and the node objects built from it. load_workflow
 * checks the document's shape and depth before it builds anything, then makes one node for each
 * record whose type the snapshot knows and collects the other type ids. load_workflow_text parses
 * first and hands over to it, and workflow_document goes the other way through each node's
 * to_dict.
 */
#include "workflow/workflow_document.h"

#include <fmt/format.h>

#include "core/util/error.h"
#include "core/util/json_limits.h"

namespace calderix::workflow {

LoadedWorkflow load_workflow(const Json& document, const NodeTypeSnapshot& types) {
  if (!document.is_object()) throw Error::invalid_input("Not a workflow document: expected an object with a node list");
  auto nodes = document.find("nodes");
  if (nodes == document.end() || !nodes->is_array())
    throw Error::invalid_input("Not a workflow document: \"nodes\" is missing or not a list");
  auto connections = document.find("connections");
  if (connections != document.end() && !connections->is_array())
    throw Error::invalid_input("Not a workflow document: \"connections\" is not a list");
  // Checked before any part of it is copied (node_from_dict copies each config).
  if (json_limits::value_depth(document) > json_limits::MAX_DEPTH)
    throw Error::invalid_input(
        fmt::format("Workflow document nested too deeply (more than {} levels)", json_limits::MAX_DEPTH));

  LoadedWorkflow out;
  for (const auto& rec : *nodes) {
    if (!rec.is_object()) continue;
    auto type = rec.find("type");
    // A missing `type`, or one that is not a text, reads as the empty id; if no class is found for
    // it, it is reported in unknown_types as an empty entry.
    std::string type_id = type != rec.end() && type->is_string() ? type->get<std::string>() : std::string();
    auto info = types.find_for_document(type_id);
    if (!info) {
      // Only the type id is kept, not the record, so a document written again from the loaded
      // nodes no longer holds this one.
      out.unknown_types.push_back(type_id);
      continue;
    }
    out.nodes.push_back(node_from_dict(info, rec));
  }
  // The ends of a connection are not compared with the nodes, so one that leads to a record
  // skipped above is still in the result.
  if (connections != document.end())
    for (const auto& c : *connections)
      if (c.is_object()) out.connections.push_back(c);
  return out;
}

LoadedWorkflow load_workflow_text(std::string_view text, const NodeTypeSnapshot& types) {
  auto parsed = json_limits::parse(text);
  if (!parsed.value) throw Error::invalid_input("Not a workflow document: " + parsed.message);
  return load_workflow(*parsed.value, types);
}

Json workflow_document(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& connections, bool with_version) {
  Json doc = Json::object();
  Json list = Json::array();
  for (const auto& n : nodes) list.push_back(n->to_dict());
  doc["nodes"] = std::move(list);
  // Anything but a list, null included, is written as an empty list, so load_workflow accepts the
  // result.
  doc["connections"] = connections.is_array() ? connections : Json::array();
  if (with_version) doc["version"] = "1.0";
  return doc;
}

}  // namespace calderix::workflow
