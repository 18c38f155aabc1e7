#pragma once
// What the editor says about a workflow before it runs: the errors that block the run, the
// warnings the review shows, the workflow in words and a short summary of each node.
#include <memory>
#include <string>
#include <vector>

#include "workflow/node_model.h"

namespace calderix::workflow::canvas {

struct Validation {
  std::vector<std::string> errors;    // in the order found; any blocks the run
  std::vector<std::string> warnings;
  bool valid() const { return errors.empty(); }
};

// The source node types: not reported as unconnected.
bool is_source_type(std::string_view type_id);
// A node of the palette's Input group (a source type included): a workflow without one gets
// a warning.
bool is_input_node(const BaseNode& node);

// Checks, in order: no nodes; no input node; per node a type this build lacks (a
// placeholder), its unconnected required inputs and
// empty path/key settings; unconnected nodes; nodes on a cycle of connections (or behind
// one), which the engine would leave out of the run.
Validation validate_workflow(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& connections);

// Ids of the nodes the engine's ordering leaves out (on a cycle, or fed by one), in node order.
std::vector<std::string> nodes_left_out_by_cycles(const std::vector<std::shared_ptr<BaseNode>>& nodes,
                                                  const Json& connections);

// "" -> workflow.notSelected; longer than 35 characters -> "..." + its last 32.
std::string shortened_path(const std::string& path);
// The review's one-line summary of a node's path, preset, url, delay and extension settings.
std::string settings_summary(const BaseNode& node);
// The review name: the translated name for the types the review table names, else the
// type's name in the interface language (as its card shows it).
std::string review_name(const BaseNode& node);
// The phrases of the nodes that have one, joined with " → "; empty when none has.
// Paths are shortened for the screen; `whole_paths` keeps them whole (a bot's stored description).
std::string natural_language_description(const std::vector<std::shared_ptr<BaseNode>>& nodes, bool whole_paths = false);
// "extract_audio" -> "extractAudio", "speed_0.5x" -> "speed05x".
std::string camel_preset_key(std::string_view preset);

}  // namespace calderix::workflow::canvas
