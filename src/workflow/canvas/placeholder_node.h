#pragma once
// A node whose type this build does not know: it keeps the record it was loaded from, so
// the editor can show it as an inert card and save it back unchanged (only its position
// follows the card). Running it fails with a clear message.
#include <memory>

#include "workflow/node_model.h"

namespace calderix::workflow {

class PlaceholderNode : public BaseNode {
 public:
  PlaceholderNode(std::shared_ptr<const NodeTypeInfo> info, Json record);

  const Json& raw_record() const { return record_; }
  // The kept record with the current position.
  Json record() const;
  Json execute(const Json& inputs, NodeContext& ctx) override;

 protected:
  void setup_ports() override;

 private:
  Json record_;
};

// A placeholder for one node record (its id, label, position, ports and settings kept).
std::shared_ptr<PlaceholderNode> make_placeholder_node(const Json& record);
bool is_placeholder(const BaseNode& node);

// The node's record for a document: the kept record for a placeholder, to_dict() otherwise.
Json node_record(const BaseNode& node);

}  // namespace calderix::workflow
