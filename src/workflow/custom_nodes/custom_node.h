#pragma once
// Node types the user defines without rebuilding: one JSON definition per type in
// ~/.calderix/custom_nodes, its code run in the run's own Python process.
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

// When the custom types are loaded: at start-up, or as a refresh the user asked for.
enum class CustomTypesLoad { Refresh, Startup };

// Rebuilds the custom part of NODE_TYPES from the folder (after the built-in types); the
// number of custom types now in it. Each line goes to `log` (at start-up, the console when
// none is given). A folder that cannot be made or listed leaves the registry as it was: a
// refresh throws, a start-up says so ("[NodePalette] Failed to load custom nodes: ...").
// Ends with "[NodePalette] Refreshed: <n> custom nodes", at start-up "[NodePalette] Loaded
// <n> custom node(s)".
std::size_t reload_custom_node_types(NodeRegistry& registry = NodeRegistry::instance(),
                                     const std::function<void(std::string_view)>& log = {},
                                     CustomTypesLoad when = CustomTypesLoad::Refresh);

// At start-up: the load above with its console lines, never throwing.
inline void load_startup_custom_types(NodeRegistry& registry) {
  reload_custom_node_types(registry, {}, CustomTypesLoad::Startup);
}

}  // namespace calderix::workflow
