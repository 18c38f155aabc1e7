#pragma once
// Getting a workflow document onto the canvas: the one loading routine that every way in
// (quick load, import, a bot from My Bots, the assistant's result) goes through. It builds
// the whole document aside first, so a document that cannot be read leaves the canvas as
// it was; the caller replaces the canvas only with what came back.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/canvas/placeholder_node.h"
#include "workflow/node_registry.h"
#include "workflow/workflow_document.h"

namespace calderix::workflow {

// Nodes whose x lies below this were saved without the canvas offset.
inline constexpr double kCanvasOffset = 25000;
inline constexpr double kOffsetThreshold = 10000;

// A node record the loading routine left out or changed.
struct RecordNote {
  enum class Kind { NotARecord, NoType, BuildFailed, SettingsDropped };
  Kind kind;
  std::size_t index = 0;  // place in the document's node list, from 0
  std::string name;       // its label, else its id; empty when it has neither
  std::string detail;     // the build error, for BuildFailed
  bool left_out() const { return kind != Kind::SettingsDropped; }
  bool operator==(const RecordNote&) const = default;
};

struct StagedWorkflow {
  LoadedWorkflow loaded;  // nodes (placeholders included), resolved connections, unknown types
  // Distinct types that loaded as placeholders, in first-seen order.
  std::vector<std::string> missing_types;
  // "<type>: <error>" for node records that failed to build and were left out.
  std::vector<std::string> node_errors;
  // Every node record that is not on the canvas, or not as it was written, in record order.
  std::vector<RecordNote> record_notes;
};

// The loading routine, without touching any canvas:
//  - `config` given as a list becomes an empty map; any other non-map becomes one too,
//    and the record is noted;
//  - types are looked up in `types` (later ids win, "youtube_download" is the video download
//    type); unknown types become placeholders; a node that fails to build is left out;
//  - a node whose x is below 10000 is moved by the canvas offset (both x and y);
//  - connections whose nodes were not loaded are dropped; port references are resolved by
//    id, then by port name, and for the target also by port kind; each resolved pair
//    sets the two ports' connected_to.
// Throws calderix::Error (InvalidInput) for what is no workflow document at all.
StagedWorkflow stage_workflow(Json document, const NodeTypeSnapshot& types);
// The same from text (a file, the session store); a parse failure throws InvalidInput
// with the parser's message.
StagedWorkflow stage_workflow_text(std::string_view text, const NodeTypeSnapshot& types);

}  // namespace calderix::workflow
