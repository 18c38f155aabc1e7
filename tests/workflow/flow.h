#pragma once
// A small workflow built in a test and run by the engine with fake services: nodes by
// type with their settings, wires between their ports, and the run's result.
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_node_services.h"
#include "workflow/node_registry.h"
#include "workflow/workflow_engine.h"
#include "wiring.h"

namespace calderix::workflow::testing {

// A test node that hands on its `value` setting unchanged (lists, maps, null, ...).
class EmitNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json&, NodeContext&) override { return {{"value", config.get("value")}}; }
};

inline NodeTypePtr emit_type() {
  static NodeTypePtr t = [] {
    NodeTypeInfo i;
    i.type_id = "test_emit";
    i.display_name = "Emit";
    i.outputs = {PortSpec{"value", PortType::Any, "", true}};
    i.factory = node_factory<EmitNode>();
    return std::make_shared<const NodeTypeInfo>(std::move(i));
  }();
  return t;
}

struct Flow {
  calderix::testing::FakeNodeServices services;
  std::vector<std::shared_ptr<BaseNode>> nodes;
  Json connections = Json::array();
  std::unique_ptr<WorkflowEngine> engine;
  Sleeper* sleeper = nullptr;  // null: real pauses

  BaseNode& add(const std::string& type, const Json& config = Json::object()) {
    std::shared_ptr<BaseNode> n = node_types()->create(type);
    if (!n) throw std::logic_error("unknown type " + type);
    for (const auto& [k, v] : config.items()) n->config.set(k, v);
    nodes.push_back(n);
    return *n;
  }
  BaseNode& add_type(const NodeTypePtr& type, const Json& config = Json::object()) {
    std::shared_ptr<BaseNode> n = create_node(type);
    for (const auto& [k, v] : config.items()) n->config.set(k, v);
    nodes.push_back(n);
    return *n;
  }
  // A node whose `value` output is `v`.
  BaseNode& emit(const Json& v) { return add_type(emit_type(), {{"value", v}}); }
  void connect(const BaseNode& from, const std::string& out, const BaseNode& to, const std::string& in) {
    connections.push_back(wire(from, out, to, in));
  }
  RunResult run() {
    EngineOptions o;
    o.debug_lines = false;
    o.services = services.build();
    if (sleeper) o.sleeper = sleeper;
    engine = std::make_unique<WorkflowEngine>(nodes, connections, ProgressCallback{}, LogCallback{}, o);
    return engine->run();
  }
  static const Json& out(const RunResult& r, const BaseNode& n) { return r.outputs.at(n.id); }
  // The last record the run wrote for a node.
  static ExecutionLog last_log(const RunResult& r, const BaseNode& n) {
    ExecutionLog found;
    for (const auto& l : r.logs)
      if (l.node_id == n.id) found = l;
    return found;
  }
};

}  // namespace calderix::workflow::testing
