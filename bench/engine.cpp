// Engine overhead per node step: chains of 1,000 and 100,000 no-op nodes (the cost per step
// should not grow with the workflow), and a loop over 10,000 items (delay_ms 0) feeding one
// no-op node. Reports microseconds per node step. Also the regex node on a long Vietnamese
// text, and how long a runaway pattern runs before its step budget stops it.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/util/log.h"
#include "workflow/node_registry.h"
#include "workflow/nodes/text_nodes.h"
#include "workflow/workflow_engine.h"

namespace calderix::workflow {
namespace {

class NoOpNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext&) override {
    auto it = inputs.find("in");
    return {{"out", it == inputs.end() ? Json("start") : *it}};
  }
};

std::shared_ptr<const NodeTypeInfo> noop_type() {
  static auto info = [] {
    NodeTypeInfo i;
    i.type_id = "noop";
    i.display_name = "No-op";
    i.inputs = {{"in", PortType::Any, "", false}};
    i.outputs = {{"out", PortType::Any, ""}};
    i.factory = node_factory<NoOpNode>();
    return std::make_shared<const NodeTypeInfo>(std::move(i));
  }();
  return info;
}

Json link(const BaseNode& from, const std::string& out_port_id, const BaseNode& to) {
  return {{"from_node_id", from.id}, {"from_port_id", out_port_id}, {"to_node_id", to.id}, {"to_port_id", to.inputs[0].id}};
}

void BM_Chain(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<BaseNode>> nodes;
  Json connections = Json::array();
  for (int i = 0; i < n; ++i) {
    nodes.push_back(create_node(noop_type()));
    if (i > 0) connections.push_back(link(*nodes[i - 1], nodes[i - 1]->outputs[0].id, *nodes[i]));
  }
  FakeSleeper sleeper;
  WorkflowEngine engine(nodes, connections, {}, {}, {&real_clock(), &sleeper, false});
  double total_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine.run();
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
  }
  state.counters["us_per_step"] = total_us / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  log::set_default_output(true);
}
BENCHMARK(BM_Chain)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Loop(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  auto types = node_types();
  std::shared_ptr<BaseNode> loop = types->create("loop");
  loop->config.set("delay_ms", 0);
  std::shared_ptr<BaseNode> body = create_node(noop_type());
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back({{"id", i}, {"title", "video " + std::to_string(i)}});
  // The loop's items come from a source node that hands the list on.
  class Source : public BaseNode {
   public:
    using BaseNode::BaseNode;
    Json list;
    Json execute(const Json&, NodeContext&) override { return {{"out", list}}; }
  };
  auto source = std::make_shared<Source>(noop_type());
  source->add_output("out", PortType::Json);
  source->list = items;
  std::vector<std::shared_ptr<BaseNode>> nodes{source, loop, body};
  Json connections = Json::array({link(*source, source->outputs[0].id, *loop), link(*loop, loop->outputs[0].id, *body)});
  FakeSleeper sleeper;
  WorkflowEngine engine(nodes, connections, {}, {}, {&real_clock(), &sleeper, false});
  double total_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine.run();
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
  }
  state.counters["us_per_step"] = total_us / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  log::set_default_output(true);
}
BENCHMARK(BM_Loop)->Arg(10000)->Unit(benchmark::kMillisecond);

Json run_regex(const std::string& text, const std::string& pattern) {
  auto node = node_types()->create("regex");
  NodeContext ctx;
  return node->execute({{"text", text}, {"pattern", pattern}}, ctx);
}

// \w+ over about 360 KB of Vietnamese text, every word a match.
void BM_RegexWords(benchmark::State& state) {
  log::set_default_output(false);
  std::string text;
  while (text.size() < 360'000) text += "Đà Nẵng có những bãi biển đẹp nhất Việt Nam. ";
  for (auto _ : state) benchmark::DoNotOptimize(run_regex(text, R"(\w+)"));
  log::set_default_output(true);
}
BENCHMARK(BM_RegexWords)->Unit(benchmark::kMillisecond);

// (a+)+b over 40 KB of aaa...c blocks: fails slowly at every start position until the node's
// step budget ends it.
void BM_RegexRunaway(benchmark::State& state) {
  log::set_default_output(false);
  std::string text;
  while (text.size() < 40'000) text += std::string(18, 'a') + "c";
  text += "b";
  for (auto _ : state) benchmark::DoNotOptimize(run_regex(text, "(a+)+b"));
  log::set_default_output(true);
}
BENCHMARK(BM_RegexRunaway)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace calderix::workflow

BENCHMARK_MAIN();
