// Nodes of a type this build does not know keep their record and fail only when run.
#include <gtest/gtest.h>

#include "core/util/error.h"
#include "workflow/canvas/placeholder_node.h"
#include "workflow/workflow_engine.h"

namespace calderix::workflow {
namespace {

// Both tests build their node from this one record, which has a nested config, a connected input,
// an unconnected output and a field outside the usual ones. The first compares what node_record
// gives back with the record, before and after edits to the node; the second runs the node in an
// engine and reads the logs.
const Json kRecord = Json::parse(R"({
  "id": "node_0badc0de", "type": "teleport", "x": 25100, "y": 25200, "label": "Beam me",
  "config": {"target": {"planet": "Mars"}, "power": 9000, "secret": "kept as it was"},
  "inputs": [{"id": "port_aaaa0001", "name": "payload", "connected_to": "port_bbbb0002"}],
  "outputs": [{"id": "port_cccc0003", "name": "arrived", "connected_to": null}],
  "extra": ["fields", "the editor does not know"]
})");

TEST(PlaceholderNode, KeepsItsRecordAndPortsAndFollowsOnlyItsPosition) {
  auto node = make_placeholder_node(kRecord);
  EXPECT_TRUE(is_placeholder(*node));
  EXPECT_EQ(node->id, "node_0badc0de");
  EXPECT_EQ(node->node_type(), "teleport");
  ASSERT_EQ(node->inputs.size(), 1u);
  EXPECT_EQ(node->inputs[0].id, "port_aaaa0001");
  EXPECT_EQ(node->inputs[0].connected_to, "port_bbbb0002");
  EXPECT_EQ(node->outputs[0].id, "port_cccc0003");
  EXPECT_EQ(node_record(*node), kRecord);
  // node_record takes x from the live node, so 25100 becomes 100, while power is still 9000 in the
  // saved config.
  node->x = 100;
  node->config.set("power", 1);  // the panel never edits it; the saved record stays whole
  Json saved = node_record(*node);
  EXPECT_EQ(saved["x"], 100);
  EXPECT_EQ(saved["config"], kRecord["config"]);
  EXPECT_EQ(saved["extra"], kRecord["extra"]);
}

TEST(PlaceholderNode, FailsWhenRunAndTheRunGoesOn) {
  std::vector<std::shared_ptr<BaseNode>> nodes = {make_placeholder_node(kRecord)};
  EngineOptions opts;
  opts.debug_lines = false;
  WorkflowEngine engine(nodes, Json::array(), {}, {}, opts);
  RunResult r = engine.run();
  // A failing node leaves the run Completed, so the failure has to be looked for in the logs.
  EXPECT_EQ(r.status, RunStatus::Completed);
  bool failed = false;
  for (const auto& l : r.logs) failed |= l.status == LogStatus::Error && l.message.find("teleport") != std::string::npos;
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace calderix::workflow
