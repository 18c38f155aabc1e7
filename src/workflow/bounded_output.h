#pragma once

#include <cstddef>

namespace calderix::workflow {

// A node that bounds what its outputs take in memory itself, counted as it builds them (the
// Excel reader's rows): the engine's cap on an output's size is raised to that bound for
// it, so a table the node's own budget allows is handed on whole.
class BoundedOutput {
 public:
  virtual ~BoundedOutput() = default;
  // The largest output the node builds, in the units of the engine's cap (a text's bytes,
  // 8 per other item, a member's key bytes): never more than the memory it takes.
  virtual std::size_t output_bound() const = 0;
};

}  // namespace calderix::workflow
