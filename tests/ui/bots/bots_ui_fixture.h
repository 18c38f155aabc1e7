#pragma once
// Set-up of the bot screen tests: a bot store and a run service of their own in the
// temporary folder (fake clock, in-memory secrets), a workflow that greets into a file,
// and a gate node that holds a run until the test opens it.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/bots/bot_run_service.h"
#include "ui/components/texts.h"
#include "ui/components/widgets.h"
#include "workflow/node_registry.h"

namespace calderix::ui::bots_testing {

using Json = nlohmann::ordered_json;

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  bool is_entered() {
    std::lock_guard l(m);
    return entered;
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

inline Gate*& gate_slot() {
  static Gate* g = nullptr;
  return g;
}

class GateNode : public workflow::BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json&, workflow::NodeContext&) override {
    Gate* g = gate_slot();
    std::unique_lock l(g->m);
    g->entered = true;
    g->cv.wait(l, [g] { return g->open; });
    return {{"out", "gate"}};
  }
};

inline workflow::NodeTypeSnapshotPtr types_with_gate() {
  static workflow::NodeTypeSnapshotPtr snap = [] {
    auto list = workflow::node_types()->types();
    workflow::NodeTypeInfo gate;
    gate.type_id = "test_gate";
    gate.class_name = "GateNode";
    gate.display_name = "Gate";
    gate.outputs = {workflow::PortSpec{"out", workflow::PortType::Text, "", true}};
    gate.factory = workflow::node_factory<GateNode>();
    list.push_back(std::make_shared<const workflow::NodeTypeInfo>(std::move(gate)));
    return std::make_shared<const workflow::NodeTypeSnapshot>(std::move(list));
  }();
  return snap;
}

inline std::string port_id(const workflow::BaseNode& n, const std::string& name) {
  for (const auto* list : {&n.inputs, &n.outputs})
    for (const auto& p : *list)
      if (p.name == name) return p.id;
  return {};
}

inline Json wire(const workflow::BaseNode& a, const std::string& out, const workflow::BaseNode& b, const std::string& in) {
  return {{"from_node_id", a.id}, {"from_port_id", port_id(a, out)}, {"to_node_id", b.id}, {"to_port_id", port_id(b, in)}};
}

// manual input "Ana" -> template "Hello {{var1}}!" -> write text into `out`; with `gated`
// a gate runs first.
inline Json greeting_document(const std::filesystem::path& out, bool gated = false) {
  auto types = types_with_gate();
  auto input = types->create("manual_input");
  input->config.set("text", "Ana");
  auto tmpl = types->create("text_template");
  tmpl->config.set("template", "Hello {{var1}}!");
  auto write = types->create("write_text");
  write->config.set("full_path", out.string());
  Json nodes = Json::array();
  Json conns = Json::array();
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

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline QString snack_text(QWidget* host) {
  auto* bar = host->findChild<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
  return bar && bar->isVisible() ? bar->text() : QString();
}

template <typename T>
T* open_dialog(QWidget* parent, const QString& name) {
  for (auto* d : parent->findChildren<T*>(name))
    if (d->isVisible()) return d;
  return nullptr;
}

}  // namespace calderix::ui::bots_testing
