#pragma once
// Which nodes of a workflow document run code or programs, write or move files, send HTTP
// or drive the browser, each with the exact text it will run, so that a review can show
// the user everything before a document from a file, a bot or the marketplace runs.
#include <string>
#include <vector>

#include "workflow/node_registry.h"

namespace calderix::workflow {

struct RiskyNode {
  std::string node_id, type, title, reason;
  std::string detail;  // the exact code, command or URL it will run
};

// The words a detail is said with around the node's own values: the screen's language for the
// review, English for the review's stored mark, so that the mark does not change with the
// language.
struct RiskWording {
  std::string from_node, cwd, batch_file, arguments, preset, value;
  // A source node named as its card shows it (its label, else its type's name in the screen's
  // language), else by its type's English name.
  bool as_cards_show = true;
  // Each value the node holds written as a JSON string, so that no value can read as the words
  // around another: for the mark, where two different runs must never hash alike.
  bool quote_values = false;
  static RiskWording screen();
  static RiskWording english();
  static RiskWording for_mark();  // english(), values quoted
};

// The risky nodes in document order. Settings that are not stored read as the type's
// declared defaults. Types the snapshot does not know, and custom types, count as risky
// (their code comes with the custom definition when the snapshot has it). `types` null:
// the current NODE_TYPES. `wording` null: the screen's.
std::vector<RiskyNode> scan_risky_nodes(const Json& document, const NodeTypeSnapshot* types = nullptr,
                                        const RiskWording* wording = nullptr);

}  // namespace calderix::workflow
