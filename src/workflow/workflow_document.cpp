#include "workflow/workflow_document.h"

namespace calderix::workflow {

LoadedWorkflow load_workflow(const Json& document, const NodeTypeSnapshot& types) {
  LoadedWorkflow out;
  if (!document.is_object()) return out;
  if (auto it = document.find("nodes"); it != document.end() && it->is_array()) {
    for (const auto& rec : *it) {
      if (!rec.is_object()) continue;
      auto type = rec.find("type");
      std::string type_id = type != rec.end() && type->is_string() ? type->get<std::string>() : std::string();
      auto info = types.find_for_document(type_id);
      if (!info) {
        out.unknown_types.push_back(type_id);
        continue;
      }
      out.nodes.push_back(node_from_dict(info, rec));
    }
  }
  if (auto it = document.find("connections"); it != document.end() && it->is_array()) {
    for (const auto& c : *it)
      if (c.is_object()) out.connections.push_back(c);
  }
  return out;
}

Json workflow_document(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& connections, bool with_version) {
  Json doc = Json::object();
  Json list = Json::array();
  for (const auto& n : nodes) list.push_back(n->to_dict());
  doc["nodes"] = std::move(list);
  doc["connections"] = connections.is_array() ? connections : Json::array();
  if (with_version) doc["version"] = "1.0";
  return doc;
}

}  // namespace calderix::workflow
