#pragma once
// A workflow for run tests: manual input "Ana" -> template "Hello {{var1}}!" -> write text,
// optionally behind a gate node that holds the run until the test opens it.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "workflow/node_registry.h"

namespace calderix::testing {

using GateJson = nlohmann::ordered_json;

struct Gate {
  // A run may outlive the test that owns the gate (a screen left mid-run): the gate opens
  // and waits for the node to be out of it, so the node never wakes on a gate that is gone.
  ~Gate() {
    std::unique_lock l(m);
    open = true;
    cv.notify_all();
    cv.wait(l, [&] { return inside == 0; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  int inside = 0;  // nodes waiting at the gate
  bool is_entered() {
    std::lock_guard l(m);
    return entered;
  }
  void wait_entered() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

// The gate the next gate node waits on; the test owns it and clears the slot after.
inline Gate*& gate_slot() {
  static Gate* g = nullptr;
  return g;
}

class GateNode : public workflow::BaseNode {
 public:
  using BaseNode::BaseNode;
  GateJson execute(const GateJson&, workflow::NodeContext&) override {
    Gate* g = gate_slot();
    std::unique_lock l(g->m);
    g->entered = true;
    ++g->inside;
    g->cv.notify_all();
    g->cv.wait(l, [g] { return g->open; });
    --g->inside;
    g->cv.notify_all();
    return {{"out", "gate"}};
  }
};

// The built-in node types plus a test's own type `type_id` of node class `Node`, with one text
// output "out".
template <typename Node>
workflow::NodeTypeSnapshotPtr types_with_test_node(std::string type_id, std::string class_name, std::string display_name) {
  auto list = workflow::builtin_node_types();
  workflow::NodeTypeInfo info;
  info.type_id = std::move(type_id);
  info.class_name = std::move(class_name);
  info.display_name = std::move(display_name);
  info.outputs = {workflow::PortSpec{"out", workflow::PortType::Text, "", true}};
  info.factory = workflow::node_factory<Node>();
  list.push_back(std::make_shared<const workflow::NodeTypeInfo>(std::move(info)));
  return std::make_shared<const workflow::NodeTypeSnapshot>(std::move(list));
}

// The built-in node types plus "test_gate".
inline workflow::NodeTypeSnapshotPtr types_with_gate() {
  static workflow::NodeTypeSnapshotPtr snap = types_with_test_node<GateNode>("test_gate", "GateNode", "Gate");
  return snap;
}

inline std::string port_id(const workflow::BaseNode& n, const std::string& name) {
  for (const auto* list : {&n.inputs, &n.outputs})
    for (const auto& p : *list)
      if (p.name == name) return p.id;
  return {};
}

inline GateJson wire(const workflow::BaseNode& a, const std::string& out, const workflow::BaseNode& b,
                     const std::string& in) {
  return {{"from_node_id", a.id}, {"from_port_id", port_id(a, out)}, {"to_node_id", b.id}, {"to_port_id", port_id(b, in)}};
}

// Writes "Hello Ana!" into `out`; with `gated` the gate runs first.
inline GateJson greeting_document(const std::filesystem::path& out, bool gated = false) {
  auto types = types_with_gate();
  auto input = types->create("manual_input");
  input->config.set("text", "Ana");
  auto tmpl = types->create("text_template");
  tmpl->config.set("template", "Hello {{var1}}!");
  auto write = types->create("write_text");
  write->config.set("full_path", out.string());
  GateJson nodes = GateJson::array();
  GateJson conns = GateJson::array();
  if (gated) {
    auto gate = types->create("test_gate");
    nodes.push_back(gate->to_dict());
    conns.push_back(wire(*gate, "out", *input, "trigger"));
  }
  nodes.push_back(input->to_dict());
  nodes.push_back(tmpl->to_dict());
  nodes.push_back(write->to_dict());
  conns.push_back(wire(*input, "content", *tmpl, "var1"));
  conns.push_back(wire(*tmpl, "result", *write, "content"));
  return {{"nodes", nodes}, {"connections", conns}};
}

}  // namespace calderix::testing
