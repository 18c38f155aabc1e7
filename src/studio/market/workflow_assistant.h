#pragma once
// The workflow assistant's core: the generation request (prompt, modules, the node types
// beyond the standard set), the reply rules, and the repair of the returned workflow: port
// names turned into the ids of fresh port records, and a chain wired by port names when no
// usable connection came. No Qt here; the dialog calls these on its worker.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/node_registry.h"

namespace calderix {
class CancelToken;
}

namespace calderix::market {

using Json = nlohmann::ordered_json;
using LineSink = std::function<void(std::string_view)>;

inline constexpr std::string_view GENERATE_PATH = "/api/prompts/generate_workflow.php";
inline constexpr std::string_view GENERATE_MINIMAL_PATH = "/api/prompts/generate_workflow_minimal.php";
inline constexpr std::chrono::milliseconds GENERATE_TIMEOUT{60'000};

struct AssistantModule {
  const char* label;
  const char* id;
};
// In request order.
const std::vector<AssistantModule>& assistant_modules();

// The minimal route when any module is ticked.
std::string_view generation_path(const std::vector<std::string>& modules);

// Custom definitions by type id, as loaded from the custom node folder.
using CustomDefinitions = std::map<std::string, Json>;
CustomDefinitions custom_definitions(const workflow::NodeTypeList& loaded);

// Node types outside the standard categories, then loaded custom definitions not yet named.
Json describe_node_types(const workflow::NodeTypeSnapshot& types, const workflow::NodeTypeList& loaded_custom,
                         const LineSink& log = {});

Json generation_request(const std::string& username, const std::optional<std::string>& token,
                        const std::string& prompt, const Json& custom_nodes, const std::vector<std::string>& modules);

// The reply's `workflow` map; throws calderix::Error with the text the dialog shows.
Json parse_generation_reply(int status, const std::string& body);

// Resolves connections to port ids, fills the port records of known nodes and, when no
// connection is left and there is more than one node, wires them in list order. In place.
void process_generated_workflow(Json& workflow, const workflow::NodeTypeSnapshot& types,
                                const CustomDefinitions& custom, const LineSink& log = {});

// Links each node record to the next by port names (the tables of usual ports).
Json auto_connect_nodes(const Json& nodes, const CustomDefinitions& custom, const LineSink& log = {});

struct GenerationInput {
  std::string base_url;  // the account server
  std::string username;
  std::optional<std::string> token;
  std::string prompt;  // trimmed
  std::vector<std::string> modules;
  std::chrono::milliseconds timeout = GENERATE_TIMEOUT;
};

// Sends the request, reads the reply and repairs its workflow. Throws calderix::Error
// (Cancelled once `cancel` is set, the request then aborted).
Json generate_workflow(const GenerationInput& input, const workflow::NodeTypeSnapshot& types,
                       const workflow::NodeTypeList& loaded_custom, const CancelToken* cancel = nullptr,
                       const LineSink& log = {});

}  // namespace calderix::market
