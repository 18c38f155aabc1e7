#pragma once
// Control-flow and logic nodes: loop, range, wait, if, math, compare, sleep.
#include <cstddef>

#include "workflow/nodes/node_family.h"

namespace calderix::workflow {

// More numbers than this make the range node fail (empty list, count "0") instead of
// filling memory with a list nobody could loop over.
inline constexpr std::size_t kMaxRangeItems = 1'000'000;

class LoopNode : public BaseNode, public ItemSource {
 public:
  using BaseNode::BaseNode;
  using ItemSource::get_all_items;
  Json get_all_items(const Json& inputs, NodeContext& ctx) const override;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class RangeNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class WaitNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class IfNode : public BaseNode, public BranchSource {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
  std::string_view untaken_output() const override { return untaken_; }

 private:
  std::string_view untaken_;
};

class MathNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class CompareNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class SleepNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

}  // namespace calderix::workflow
