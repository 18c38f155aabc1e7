#pragma once
// The workflow document: {nodes: [node records], connections: [connection records]}, the
// one persistent form of a workflow (editor files, bots, marketplace, AI assistant).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/node_registry.h"

namespace calderix::workflow {

struct LoadedWorkflow {
  std::vector<std::shared_ptr<BaseNode>> nodes;  // in document order
  Json connections = Json::array();               // the records as they were
  // Node records whose `type` has no class (in document order), for the caller to report.
  std::vector<std::string> unknown_types;
};

// Builds the nodes of a document through the given registry snapshot. Node and connection
// records that are not objects are dropped; an absent `connections` reads as an empty list.
// Throws calderix::Error (InvalidInput) for what is no workflow document at all: not an
// object, no `nodes` list, `connections` that is not a list, or nesting deeper than
// json_limits::MAX_DEPTH (documents come from files, bots, the marketplace and the
// assistant, and a recursive copy of a setting nested 60,000 deep overflows the stack).
LoadedWorkflow load_workflow(const Json& document, const NodeTypeSnapshot& types);
// The same from the document's text, parsed with the nesting bound.
LoadedWorkflow load_workflow_text(std::string_view text, const NodeTypeSnapshot& types);

// The document of these nodes and connections; `version` "1.0" only for exported files.
Json workflow_document(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& connections,
                       bool with_version = false);

}  // namespace calderix::workflow
