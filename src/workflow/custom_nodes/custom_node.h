#pragma once
// Node types the user defines without rebuilding: one JSON definition per type in
// ~/.calderix/custom_nodes, its code run in the embedded interpreter.
#include <filesystem>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "workflow/node_registry.h"

namespace calderix::workflow {

// The type described by one definition; throws "Node definition must have 'id' field".
// A port record without `name` fails only when a node of the type is built.
NodeTypePtr custom_node_type(const Json& definition);

class CustomNodeLoader {
 public:
  // ~/.calderix/custom_nodes (home from config::home_dir()), created with its parents.
  CustomNodeLoader();
  explicit CustomNodeLoader(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  // One type per readable "*.json" directly in the folder, in listing order; a file that
  // fails is skipped with "[CustomNodeLoader] ❌ Failed to load <file>: <error>" on `log`.
  NodeTypeList load_all_custom_nodes(const std::function<void(std::string_view)>& log = {}) const;
  NodeTypePtr load_node_from_file(const std::filesystem::path& path) const;
  // "<id>.json" in the folder, replacing a file of that name; returns the path.
  std::filesystem::path save_node_definition(const Json& definition,
                                             const std::function<void(std::string_view)>& log = {}) const;
  std::filesystem::path get_templates_dir() const;

 private:
  std::filesystem::path folder_;
};

// Rebuilds the custom part of NODE_TYPES from the folder; the number of custom types now
// in it. A folder that cannot be made or listed throws and leaves the registry as it was.
std::size_t reload_custom_node_types(NodeRegistry& registry = NodeRegistry::instance(),
                                     const std::function<void(std::string_view)>& log = {});

// At start-up: appends the custom types after the built-in ones and prints
// "[NodePalette] Loaded <n> custom node(s)"; a failure as a whole keeps the built-in types.
void load_startup_custom_types(NodeRegistry& registry);

}  // namespace calderix::workflow
