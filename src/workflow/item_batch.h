#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "workflow/node_model.h"

namespace calderix::workflow {

// A node whose runs for a loop's items can be handed to its doer together (python_code: the
// run's Python process runs them in turn without a round trip each). The engine gives it the
// inputs of the items it knows and keeps every record as for one execute() per item.
class ItemBatch {
 public:
  virtual ~ItemBatch() = default;
  struct Calls {
    std::function<void(std::size_t k)> begin;              // item k starts: before its lines
    std::function<bool(std::size_t k, Json result)> done;  // what execute() gave; false: no more
  };
  // execute(inputs[0]), execute(inputs[1]), ... in turn, each item's lines through ctx.output
  // between its begin and its done. How many got their done; the rest did not run (0 with the
  // first begun: that one is to run alone).
  virtual std::size_t execute_items(std::span<const Json> inputs, NodeContext& ctx, const Calls& calls) = 0;
};

}  // namespace calderix::workflow
