#pragma once
// The workflow document: {nodes: [node records], connections: [connection records]}, the
// one persistent form of a workflow (editor files, bots, marketplace, AI assistant).
#include <memory>
#include <string>
#include <vector>

#include "workflow/node_registry.h"

namespace calderix::workflow {

struct LoadedWorkflow {
  std::vector<std::shared_ptr<BaseNode>> nodes;  // in document order
  Json connections = Json::array();               // the records as they were
  // Node records whose `type` has no class (in document order), for the caller to report.
  std::vector<std::string> unknown_types;
};

// Builds the nodes of a document through the given registry snapshot. Records that are not
// objects are dropped; an absent `nodes` or `connections` reads as an empty list.
LoadedWorkflow load_workflow(const Json& document, const NodeTypeSnapshot& types);

// The document of these nodes and connections; `version` "1.0" only for exported files.
Json workflow_document(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& connections,
                       bool with_version = false);

}  // namespace calderix::workflow
