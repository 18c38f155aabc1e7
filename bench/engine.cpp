// Engine overhead per node step: chains of 1,000 and 100,000 no-op nodes (the cost per step
// should not grow with the workflow), warm and cold (a new engine for every run), the
// 100,000-node chain's first run (goal: <= 1 us a step) beside its warm runs, the load of a
// 100,000-node document (goal: <= 0.75 s), and a loop
// over 10,000 items (delay_ms 0) feeding one no-op node. Reports microseconds per node step,
// beside a Python model of the engine (Kahn order, first-connection inputs, str() of each
// result, a timestamped record per step) run by /usr/bin/python3 in the same run.
// Goals: <= 2 us per step at both sizes, >= 4x faster than the Python model.
// Also the regex node on a long Vietnamese text against Python's re.findall on the same
// text (goal: no slower), how long a runaway pattern runs before its step budget stops it,
// and the peak memory of a loop over 1,000,000 items given as a JSON text against the size
// of the parsed item list itself (goal: <= 2x), with the items given as a JSON text, through
// the JSON parser node, and as a list made by Python code.
// And the run service's cost per log line of a 150,000-line run against a 15,000-line run
// (a loop through the service as the editor starts it; goal: <= 1.3x).
// And a 10,000-item loop appending a line an item with write_text against the same loop
// writing nowhere (goal: <= 3x).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "fakes/test_support.h"
#include "child_figure.h"
#include "goal_report.h"
#include "studio/bots/bot_run_service.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "workflow/files/workflow_loading.h"
#include "workflow/node_registry.h"
#include "workflow/nodes/text_nodes.h"
#include "workflow/workflow_engine.h"

namespace calderix::workflow {
namespace {

class NoOpNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext&) override {
    // Its output map made member by member: a braced list would build a list of pairs first
    // and copy the value twice.
    auto it = inputs.find("in");
    Json out = Json::object();
    out["out"] = it == inputs.end() ? Json("start") : *it;
    return out;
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

// Runs `engine` once for each of the state's iterations; the microseconds the runs took.
double timed_runs_us(benchmark::State& state, WorkflowEngine& engine) {
  double total_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine.run();
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
  }
  return total_us;
}

Json link(const BaseNode& from, const std::string& out_port_id, const BaseNode& to) {
  return {{"from_node_id", from.id}, {"from_port_id", out_port_id}, {"to_node_id", to.id}, {"to_port_id", to.inputs[0].id}};
}

// Ids of their own for generated workflows: random 32-bit ids meet in a workflow this long,
// and a repeated id is refused.
std::string distinct_id(int i) { return fmt::format("node_{:08x}", static_cast<unsigned>(i)); }

// n no-op nodes, each fed by the one before.
struct Chain {
  explicit Chain(int n) {
    for (int i = 0; i < n; ++i) {
      nodes.push_back(create_node(noop_type()));
      nodes.back()->id = distinct_id(i);
      if (i > 0) connections.push_back(link(*nodes[i - 1], nodes[i - 1]->outputs[0].id, *nodes[i]));
    }
  }
  std::vector<std::shared_ptr<BaseNode>> nodes;
  Json connections = Json::array();
};

void BM_Chain(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  const Chain chain(n);
  const auto& [nodes, connections] = chain;
  FakeSleeper sleeper;
  WorkflowEngine engine(nodes, connections, {}, {}, {&real_clock(), &sleeper, false});
  // The engine's first run builds its lookups and first touches the memory of every result:
  // that is the first-run row, not a warm one. Without this run a 100,000-node chain whose
  // first run alone outlasted the minimum time was reported from that single iteration.
  benchmark::DoNotOptimize(engine.run());
  const double total_us = timed_runs_us(state, engine);
  state.counters["us_per_step"] = total_us / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  bench::figures()["chain_us_" + std::to_string(n)] = state.counters["us_per_step"];
  log::set_default_output(true);
}
BENCHMARK(BM_Chain)->Arg(100)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The first run of a new engine over the chain (its lookups built in that run), as the
// editor and My Bots start a workflow: best of a few, each with a new engine.
void BM_ChainFirstRun(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  const Chain chain(n);
  const auto& [nodes, connections] = chain;
  FakeSleeper sleeper;
  double best_us = 1e300;
  for (auto _ : state) {
    for (int k = 0; k < 5; ++k) {
      auto handed = nodes;
      WorkflowEngine engine(std::move(handed), connections, {}, {}, {&real_clock(), &sleeper, false});
      auto t0 = std::chrono::steady_clock::now();
      auto r = engine.run();
      best_us = std::min(best_us, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["us_per_step"] = best_us / static_cast<double>(n);
  bench::figures()["chain_first_us_" + std::to_string(n)] = best_us / static_cast<double>(n);
  log::set_default_output(true);
}
BENCHMARK(BM_ChainFirstRun)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Loading a 100,000-node document (a chain of text templates) from its text, as a bot or a
// file is loaded: best of three.
void BM_LoadDocument(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  std::string text;
  {
    auto types = node_types();
    std::vector<std::shared_ptr<BaseNode>> nodes;
    Json connections = Json::array();
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<BaseNode> node = types->create("text_template");
      node->id = distinct_id(i);
      node->config.set("template", "step {{var1}}");
      node->x = 100.0 * i;
      if (i > 0) connections.push_back(link(*nodes.back(), nodes.back()->outputs[0].id, *node));
      nodes.push_back(std::move(node));
    }
    text = workflow_document(nodes, connections).dump();
  }
  auto types = node_types();
  double best_ms = 1e300;
  std::size_t loaded = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      StagedWorkflow staged = stage_workflow_text(text, *types);
      best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      loaded = staged.loaded.nodes.size();
      benchmark::DoNotOptimize(staged);
    }
  }
  // The parse alone, for comparison.
  double parse_ms = 1e300;
  for (int k = 0; k < 3; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    auto parsed = json_limits::parse(text);
    parse_ms = std::min(parse_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["text_mb"] = static_cast<double>(text.size()) / 1e6;
  state.counters["ms"] = best_ms;
  state.counters["parse_ms"] = parse_ms;
  state.counters["nodes"] = static_cast<double>(loaded);
  bench::figures()["load_s_" + std::to_string(n)] = best_ms / 1000;
  log::set_default_output(true);
}
BENCHMARK(BM_LoadDocument)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A new engine for every run, as the editor and My Bots make one per run.
void BM_ChainCold(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  const Chain chain(n);
  const auto& [nodes, connections] = chain;
  FakeSleeper sleeper;
  double total_us = 0;
  for (auto _ : state) {
    auto handed = nodes;  // handed over, as the run service does, and copied outside the timing
    auto t0 = std::chrono::steady_clock::now();
    WorkflowEngine engine(std::move(handed), connections, {}, {}, {&real_clock(), &sleeper, false});
    auto r = engine.run();
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
  }
  state.counters["us_per_step"] = total_us / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  log::set_default_output(true);
}
BENCHMARK(BM_ChainCold)->Arg(100)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same chain run by a Python model of the engine: microseconds per step, best of
// `repeats` runs, each with a new model engine.
constexpr const char* kPythonEngine = R"PY(
import sys, time
from collections import deque

class Node:
    def __init__(self, i):
        self.id = "node_%08x" % i
        self.display_name = "No-op"
        self.inputs = [("port_in_%d" % i, "in")]
        self.outputs = {"port_out_%d" % i: "out"}
    def execute(self, inputs):
        return {"out": inputs.get("in", "start")}

class Engine:
    def __init__(self, nodes, connections):
        self.nodes = {n.id: n for n in nodes}
        self.order_list = nodes
        self.connections = connections
        self.logs = []
        self.node_outputs = {}
    def log(self, node_id, name, status, message):
        self.logs.append({"timestamp": time.strftime("%H:%M:%S"), "node_id": node_id,
                          "node_name": name, "status": status, "message": message})
    def order(self):
        indegree = {n.id: 0 for n in self.order_list}
        succ = {n.id: [] for n in self.order_list}
        for c in self.connections:
            if c["from_node_id"] in indegree and c["to_node_id"] in indegree:
                succ[c["from_node_id"]].append(c["to_node_id"])
                indegree[c["to_node_id"]] += 1
        q = deque(n.id for n in self.order_list if indegree[n.id] == 0)
        out = []
        while q:
            n = q.popleft()
            out.append(n)
            for s in succ[n]:
                indegree[s] -= 1
                if indegree[s] == 0:
                    q.append(s)
        return out
    def run(self):
        self.logs, self.node_outputs = [], {}
        into = {}
        for c in self.connections:
            into.setdefault(c["to_port_id"], c)
        order = self.order()
        self.log("engine", "Workflow Engine", "started", "Starting workflow with %d nodes" % len(order))
        for node_id in order:
            node = self.nodes[node_id]
            inputs = {}
            for port_id, name in node.inputs:
                c = into.get(port_id)
                if c is None or c["from_node_id"] not in self.node_outputs:
                    continue
                src = self.nodes[c["from_node_id"]]
                inputs[name] = self.node_outputs[src.id].get(src.outputs.get(c["from_port_id"]))
            self.log(node.id, node.display_name, "started", "Executing node")
            result = node.execute(inputs)
            self.node_outputs[node.id] = result
            text = str(result)
            if "Error:" in text and "success" not in text:
                self.log(node.id, node.display_name, "error", text[:2000])
            else:
                self.log(node.id, node.display_name, "completed", "Output: " + text[:2000])
        self.log("engine", "Workflow Engine", "completed", "Workflow finished successfully")
        return {"status": "completed", "logs": self.logs, "outputs": self.node_outputs}

n, repeats = int(sys.argv[1]), int(sys.argv[2])
nodes = [Node(i) for i in range(n)]
connections = [{"from_node_id": nodes[i - 1].id, "from_port_id": "port_out_%d" % (i - 1),
                "to_node_id": nodes[i].id, "to_port_id": "port_in_%d" % i} for i in range(1, n)]
best = None
for _ in range(repeats):
    t0 = time.perf_counter()
    Engine(nodes, connections).run()
    took = time.perf_counter() - t0
    best = took if best is None else min(best, took)
print(best * 1e6 / n)
)PY";

void BM_ChainPythonModel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double us = 0;
  for (auto _ : state) {
    auto r = process::run("/usr/bin/python3", {"-c", kPythonEngine, std::to_string(n), n > 10000 ? "2" : "20"});
    if (!r.ok()) {
      state.SkipWithError(("python3 failed: " + r.err).c_str());
      return;
    }
    us = std::stod(r.out);
  }
  state.counters["us_per_step"] = us;
}
BENCHMARK(BM_ChainPythonModel)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Holds this thread, and the programs it starts, to the CPU it is on: the cores of a shared
// machine do not all run at one speed, and a peer measured on another core is no peer.
class OnThisCpu {
 public:
  OnThisCpu() {
    held_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    held_ = held_ && sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnThisCpu() {
    if (held_) sched_setaffinity(0, sizeof before_, &before_);
  }
  OnThisCpu(const OnThisCpu&) = delete;
  OnThisCpu& operator=(const OnThisCpu&) = delete;

 private:
  cpu_set_t before_{};
  bool held_ = false;
};

// Ours and the Python model taken in turns on one CPU, each as the best of 20 runs (as the
// model times itself), so that a machine whose speed drifts (other work) weighs on both
// alike. Our time per step over the model's, warm (one engine) and cold (a new engine per
// run), as the median of 5 rounds.
void BM_ChainAgainstPython(benchmark::State& state) {
  log::set_default_output(false);
  const OnThisCpu pinned;
  const int n = static_cast<int>(state.range(0));
  const Chain chain(n);
  const auto& [nodes, connections] = chain;
  FakeSleeper sleeper;
  const EngineOptions options{&real_clock(), &sleeper, false};
  auto per_step = [n](auto t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  };
  std::vector<double> warm, cold;
  double python_us = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto r = process::run("/usr/bin/python3", {"-c", kPythonEngine, std::to_string(n), "20"});
      if (!r.ok()) {
        state.SkipWithError(("python3 failed: " + r.err).c_str());
        return;
      }
      python_us = std::stod(r.out);
      double best_warm = 1e9, best_cold = 1e9;
      WorkflowEngine engine(nodes, connections, {}, {}, options);
      for (int k = 0; k < 20; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        auto result = engine.run();
        best_warm = std::min(best_warm, per_step(t0));
        benchmark::DoNotOptimize(result);
      }
      for (int k = 0; k < 20; ++k) {
        // The run service hands its node list over; the copy is made outside the timing.
        auto handed = nodes;
        auto t0 = std::chrono::steady_clock::now();
        WorkflowEngine fresh(std::move(handed), connections, {}, {}, options);
        auto result = fresh.run();
        best_cold = std::min(best_cold, per_step(t0));
        benchmark::DoNotOptimize(result);
      }
      warm.push_back(best_warm / python_us);
      cold.push_back(best_cold / python_us);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["warm_over_python"] = median(warm);
  state.counters["cold_over_python"] = median(cold);
  state.counters["python_us_per_step"] = python_us;
  bench::figures()["chain_warm_over_python"] = median(warm);
  bench::figures()["chain_cold_over_python"] = median(cold);
  log::set_default_output(true);
}
BENCHMARK(BM_ChainAgainstPython)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A loop over `items`, each given to one no-op node; the items come from a source node that
// hands the list on.
struct LoopFlow {
  std::vector<std::shared_ptr<BaseNode>> nodes;
  Json connections;
};
LoopFlow loop_flow(Json items, double delay_ms) {
  class Source : public BaseNode {
   public:
    using BaseNode::BaseNode;
    Json list;
    Json execute(const Json&, NodeContext&) override { return {{"out", list}}; }
  };
  std::shared_ptr<BaseNode> loop = node_types()->create("loop");
  loop->config.set("delay_ms", delay_ms);
  std::shared_ptr<BaseNode> body = create_node(noop_type());
  auto source = std::make_shared<Source>(noop_type());
  source->add_output("out", PortType::Json);
  source->list = std::move(items);
  return {{source, loop, body},
          Json::array({link(*source, source->outputs[0].id, *loop), link(*loop, loop->outputs[0].id, *body)})};
}

void BM_Loop(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back({{"id", i}, {"title", "video " + std::to_string(i)}});
  LoopFlow flow = loop_flow(std::move(items), 0);
  FakeSleeper sleeper;
  WorkflowEngine engine(flow.nodes, flow.connections, {}, {}, {&real_clock(), &sleeper, false});
  const double total_us = timed_runs_us(state, engine);
  state.counters["us_per_step"] = total_us / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  log::set_default_output(true);
}
BENCHMARK(BM_Loop)->Arg(10000)->Unit(benchmark::kMillisecond);

// A loop of `n` items through a template into write_text in append mode (one line an item),
// against the same loop and template writing nowhere, in turns in the same run (goal: <= 3x).
Json port_link(const BaseNode& from, const std::string& out, const BaseNode& to, const std::string& in) {
  auto id = [](const std::vector<Port>& ports, const std::string& name) {
    for (const auto& p : ports)
      if (p.name == name) return p.id;
    return std::string();
  };
  return {{"from_node_id", from.id}, {"from_port_id", id(from.outputs, out)}, {"to_node_id", to.id},
          {"to_port_id", id(to.inputs, in)}};
}

void BM_LoopAppend(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  calderix::testing::TempDir dir;
  const auto file = dir / "log.txt";
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back("video " + std::to_string(i));
  auto flow_to = [&](std::shared_ptr<BaseNode> sink, const std::string& port) {
    LoopFlow flow = loop_flow(items, 0);  // source -> loop -> no-op
    std::shared_ptr<BaseNode> tmpl = node_types()->create("text_template");
    tmpl->config.set("template", "done {{var1}}");
    const BaseNode& loop = *flow.nodes[1];
    flow.nodes.resize(2);
    flow.connections.erase(1);
    flow.nodes.push_back(tmpl);
    flow.nodes.push_back(sink);
    flow.connections.push_back(port_link(loop, "current_item", *tmpl, "var1"));
    flow.connections.push_back(port_link(*tmpl, "result", *sink, port));
    return flow;
  };
  std::shared_ptr<BaseNode> writer = node_types()->create("write_text");
  writer->config.set("full_path", file.string());
  writer->config.set("append", "append");
  LoopFlow appending = flow_to(writer, "content");
  LoopFlow nowhere = flow_to(create_node(noop_type()), "in");
  FakeSleeper sleeper;
  WorkflowEngine append_engine(appending.nodes, appending.connections, {}, {}, {&real_clock(), &sleeper, false});
  WorkflowEngine nowhere_engine(nowhere.nodes, nowhere.connections, {}, {}, {&real_clock(), &sleeper, false});
  // Wall time (a flush to disk is waited for) and the process's CPU time, each engine alone.
  auto cpu_us = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  };
  double append_us = 0, nowhere_us = 0, append_cpu = 0, nowhere_cpu = 0;
  for (auto _ : state) {
    std::filesystem::remove(file);
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_us();
    auto a = append_engine.run();
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpu_us();
    auto b = nowhere_engine.run();
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = cpu_us();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    append_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    nowhere_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
    append_cpu += c1 - c0;
    nowhere_cpu += c2 - c1;
  }
  const double runs = static_cast<double>(state.iterations()) * n;
  state.counters["append_us_per_item"] = append_us / runs;
  state.counters["nowhere_us_per_item"] = nowhere_us / runs;
  state.counters["ratio"] = nowhere_us > 0 ? append_us / nowhere_us : 0;
  state.counters["cpu_ratio"] = nowhere_cpu > 0 ? append_cpu / nowhere_cpu : 0;
  bench::figures()["loop_append_us"] = append_us / runs;
  bench::figures()["loop_nowhere_us"] = nowhere_us / runs;
  bench::figures()["loop_append_cpu_us"] = append_cpu / runs;
  bench::figures()["loop_nowhere_cpu_us"] = nowhere_cpu / runs;
  log::set_default_output(true);
}
BENCHMARK(BM_LoopAppend)->Arg(10000)->Unit(benchmark::kMillisecond);

// A loop that pauses 1 ms between its 200 items, with the real clock: what a pause costs
// beyond its length (it waits on the run's Stop as well).
void BM_LoopPause(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back(i);
  LoopFlow flow = loop_flow(std::move(items), 1);
  WorkflowEngine engine(flow.nodes, flow.connections, {}, {}, {&real_clock(), &real_sleeper(), false});
  const double total_us = timed_runs_us(state, engine);
  state.counters["us_over_pause"] =
      total_us / (static_cast<double>(n) * static_cast<double>(state.iterations())) - 1000.0;
  log::set_default_output(true);
}
BENCHMARK(BM_LoopPause)->Arg(200)->Unit(benchmark::kMillisecond);

Json run_regex(const std::string& text, const std::string& pattern) {
  auto node = node_types()->create("regex");
  NodeContext ctx;
  return node->execute({{"text", text}, {"pattern", pattern}}, ctx);
}

std::string vietnamese_text() {
  std::string text;
  while (text.size() < 360'000) text += "Đà Nẵng có những bãi biển đẹp nhất Việt Nam. ";
  return text;
}

// \w+ over about 360 KB of Vietnamese text, every word a match.
void BM_RegexWords(benchmark::State& state) {
  log::set_default_output(false);
  std::string text = vietnamese_text();
  std::size_t matches = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Json r = run_regex(text, R"(\w+)");
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    matches = r["matches"].size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["matches"] = static_cast<double>(matches);
  bench::figures()["regex_ms"] = total_ms / static_cast<double>(state.iterations());
  log::set_default_output(true);
}
BENCHMARK(BM_RegexWords)->Unit(benchmark::kMillisecond);

// Python's re.findall(r"\w+", text) on the same text: ms per call, best of 20.
void BM_RegexWordsPython(benchmark::State& state) {
  const char* script = R"PY(
import re, sys, time
text = sys.stdin.read()
best = None
for _ in range(20):
    t0 = time.perf_counter()
    found = re.findall(r"\w+", text)
    took = time.perf_counter() - t0
    best = took if best is None else min(best, took)
print(best * 1e3, len(found))
)PY";
  double ms = 0, matches = 0;
  for (auto _ : state) {
    process::Options o;
    o.stdin_data = vietnamese_text();
    auto r = process::run("/usr/bin/python3", {"-c", script}, o);
    if (!r.ok()) {
      state.SkipWithError(("python3 failed: " + r.err).c_str());
      return;
    }
    std::istringstream in(r.out);
    in >> ms >> matches;
  }
  state.counters["ms_per_call"] = ms;
  state.counters["matches"] = matches;
  bench::figures()["regex_python_ms"] = ms;
}
BENCHMARK(BM_RegexWordsPython)->Unit(benchmark::kMillisecond)->Iterations(1);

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

// ---- run log lines ---------------------------------------------------------------------------

// A loop of `items` items feeding one no-op node, run through the run service as the editor
// runs its canvas; the run's thread CPU time per line of the run's log.
double run_service_us_per_line(int items, std::uint64_t& lines) {
  calderix::testing::TempDir dir;
  bots::BotManagerOptions store_options;
  store_options.dir = dir.path();
  bots::BotManager store(store_options);
  FakeSleeper sleeper;
  bots::RunServiceOptions options;
  options.store = &store;
  options.engine = EngineOptions{&real_clock(), &sleeper, false};
  bots::BotRunService service(options);

  std::shared_ptr<BaseNode> loop = node_types()->create("loop");
  loop->config.set("delay_ms", 0);
  std::shared_ptr<BaseNode> body = create_node(noop_type());
  // The items as a range node would give them.
  class Items : public BaseNode {
   public:
    using BaseNode::BaseNode;
    int n = 0;
    Json execute(const Json&, NodeContext&) override {
      Json list = Json::array();
      for (int i = 0; i < n; ++i) list.push_back(i);
      return {{"out", std::move(list)}};
    }
  };
  auto list = std::make_shared<Items>(noop_type());
  list->add_output("out", PortType::Json);
  list->n = items;
  bots::DocumentRun document;
  document.nodes = {list, loop, body};
  document.connections = Json::array({link(*list, list->outputs[0].id, *loop), link(*loop, loop->outputs[0].id, *body)});

  std::atomic<std::uint64_t> seen{0};
  std::atomic<double> cpu_us{0};
  service.subscribe([&](const bots::RunEvent& e) {
    if (e.kind != bots::RunEvent::Kind::Status) ++seen;
    if (e.ended()) {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      cpu_us = static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    }
  });
  service.start_document(std::move(document));
  service.wait_idle();
  lines = seen.load();
  return cpu_us.load() / static_cast<double>(lines);
}

// Per-line cost of a 150,000-line run over a 15,000-line run's (goal: <= 1.3x).
void BM_RunServiceLines(benchmark::State& state) {
  log::set_default_output(false);
  double short_us = 0, long_us = 0;
  std::uint64_t short_lines = 0, long_lines = 0;
  for (auto _ : state) {
    // Four lines per item (the item, the progress, the node's start and end).
    short_us = run_service_us_per_line(15'000 / 4, short_lines);
    long_us = run_service_us_per_line(150'000 / 4, long_lines);
  }
  state.counters["short_lines"] = static_cast<double>(short_lines);
  state.counters["long_lines"] = static_cast<double>(long_lines);
  state.counters["short_us_per_line"] = short_us;
  state.counters["long_us_per_line"] = long_us;
  bench::figures()["lines_short_us"] = short_us;
  bench::figures()["lines_long_us"] = long_us;
  // Over a zero the ratio is no figure (nan reads as not measured), never a 0 that meets its goal.
  bench::figures()["lines_ratio"] = short_us > 0 ? long_us / short_us : std::nan("");
  log::set_default_output(true);
}
BENCHMARK(BM_RunServiceLines)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- loop memory ----------------------------------------------------------------------------

// 1,000,000 items as the JSON text a node would hand on: {"id": k, "title": "video k"}.
std::string million_items_text() {
  std::string text = "[";
  for (int i = 0; i < 1'000'000; ++i) {
    if (i) text += ", ";
    text += fmt::format(R"({{"id": {}, "title": "video {}"}})", i, i);
  }
  return text + "]";
}

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

long heap_kib() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

class TextSource : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json&, NodeContext&) override { return {{"out", million_items_text()}}; }
};

// The nodes that hand the loop its 1,000,000 items, and the connection into the loop's items.
struct ItemLayout {
  std::vector<std::shared_ptr<BaseNode>> sources;
  Json connections = Json::array();
};

// text -> loop: a node hands the items on as one JSON text.
ItemLayout text_layout(BaseNode& loop) {
  ItemLayout l;
  std::shared_ptr<BaseNode> text = finish_construction(std::make_unique<TextSource>(noop_type()));
  l.sources = {text};
  l.connections.push_back(link(*text, text->outputs[0].id, loop));
  return l;
}

// text -> json_parser -> loop: the parser's items feed the loop.
ItemLayout parser_layout(BaseNode& loop) {
  ItemLayout l;
  std::shared_ptr<BaseNode> text = finish_construction(std::make_unique<TextSource>(noop_type()));
  std::shared_ptr<BaseNode> parser = node_types()->create("json_parser");
  parser->config.set("extract_path", "$");
  l.sources = {text, parser};
  l.connections.push_back(link(*text, text->outputs[0].id, *parser));
  for (const auto& port : parser->outputs)
    if (port.name == "items") l.connections.push_back(link(*parser, port.id, loop));
  return l;
}

// a Python list -> loop: the code node's result is the list.
ItemLayout python_layout(BaseNode& loop) {
  ItemLayout l;
  std::shared_ptr<BaseNode> code = node_types()->create("python_code");
  code->config.set("code", "result = [{'id': i, 'title': 'video %d' % i} for i in range(1000000)]");
  l.sources = {code};
  l.connections.push_back(link(*code, code->outputs[0].id, loop));
  return l;
}

// The peak resident memory a run of `layout` -> loop -> no-op adds, in KiB (in a child process).
long loop_run_peak_kib(ItemLayout (*layout)(BaseNode& loop)) {
  return bench::in_child([layout] {
    log::set_default_output(false);
    // The child starts with the heap the benchmarks before it left: what they freed is given
    // back and the peak set to now, so the figure is the run's own, whatever ran before.
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    long before = status_kib("VmRSS:");
    std::shared_ptr<BaseNode> loop = node_types()->create("loop");
    loop->config.set("delay_ms", 0);
    std::shared_ptr<BaseNode> body = create_node(noop_type());
    ItemLayout l = layout(*loop);
    std::vector<std::shared_ptr<BaseNode>> nodes = l.sources;
    nodes.push_back(loop);
    nodes.push_back(body);
    Json connections = l.connections;
    connections.push_back(link(*loop, loop->outputs[0].id, *body));
    FakeSleeper sleeper;
    WorkflowEngine engine(nodes, connections, {}, {}, {&real_clock(), &sleeper, false});
    auto r = engine.run();
    if (r.failed_nodes > 0 || !r.outputs.contains(body->id)) return -1L;
    benchmark::DoNotOptimize(r);
    return status_kib("VmHWM:") - before;
  });
}

// Peak memory of the run in each layout over the memory the parsed item list holds by itself
// (goal: <= 2x in every layout).
void BM_LoopMemory(benchmark::State& state) {
  long list_kib = 0, text_kib = 0, parser_kib = 0, python_kib = 0;
  for (auto _ : state) {
    list_kib = bench::in_child([] {
      // The heap's bytes in use, not the resident size: the parse reuses memory the text's
      // growth left free, which the resident size would not count.
      std::string text = million_items_text();
      const long before = heap_kib();
      auto parsed = json_limits::parse(text);
      const long after = heap_kib();
      benchmark::DoNotOptimize(parsed);
      return after - before;
    });
    text_kib = loop_run_peak_kib(text_layout);
    parser_kib = loop_run_peak_kib(parser_layout);
    python_kib = loop_run_peak_kib(python_layout);
  }
  // Over an item list of no measured size the ratio is no figure (nan reads as not measured).
  auto ratio = [list_kib](long kib) {
    return list_kib > 0 ? static_cast<double>(kib) / static_cast<double>(list_kib) : std::nan("");
  };
  state.counters["list_MB"] = list_kib / 1024.0;
  state.counters["text_peak_MB"] = text_kib / 1024.0;
  state.counters["parser_peak_MB"] = parser_kib / 1024.0;
  state.counters["python_peak_MB"] = python_kib / 1024.0;
  bench::figures()["loop_list_mb"] = list_kib / 1024.0;
  bench::figures()["loop_text_ratio"] = ratio(text_kib);
  bench::figures()["loop_parser_ratio"] = ratio(parser_kib);
  bench::figures()["loop_python_ratio"] = ratio(python_kib);
  bench::figures()["loop_text_mb"] = text_kib / 1024.0;
  bench::figures()["loop_parser_mb"] = parser_kib / 1024.0;
  bench::figures()["loop_python_mb"] = python_kib / 1024.0;
}
BENCHMARK(BM_LoopMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Ifs -----------------------------------------------------------------------------------

// Shaped as an If (condition and data in, true_path and false_path out) and as cheap, but no
// branch: the same workflow without the If's bookkeeping.
class PassNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext&) override {
    auto it = inputs.find("data");
    Json out = Json::object();
    out["true_path"] = it == inputs.end() ? Json("true") : *it;
    out["false_path"] = nullptr;
    return out;
  }
};

std::shared_ptr<const NodeTypeInfo> pass_type() {
  static auto info = [] {
    NodeTypeInfo i;
    i.type_id = "bench_pass";
    i.display_name = "Pass";
    i.inputs = {{"condition", PortType::Any, "", false}, {"data", PortType::Any, "", false}};
    i.outputs = {{"true_path", PortType::Any, ""}, {"false_path", PortType::Any, ""}};
    i.factory = node_factory<PassNode>();
    return std::make_shared<const NodeTypeInfo>(std::move(i));
  }();
  return info;
}

Json wire(const BaseNode& from, std::size_t out, const BaseNode& to, std::size_t in) {
  return {{"from_node_id", from.id},
          {"from_port_id", from.outputs[out].id},
          {"to_node_id", to.id},
          {"to_port_id", to.inputs[in].id}};
}

// Milliseconds of a warm run (best of `runs`).
double run_ms(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& connections, int runs) {
  FakeSleeper sleeper;
  WorkflowEngine engine(nodes, connections, {}, {}, {&real_clock(), &sleeper, false});
  double best = 1e300;
  for (int k = 0; k < runs; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine.run();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  return best;
}

// n Ifs in a row, all true (each If's true path is the next one's condition and data), against
// the same chain of Pass nodes; state.range(1) picks the If (1) or the Pass chain (0).
void BM_IfChain(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  const bool ifs = state.range(1) != 0;
  auto types = node_types();
  std::vector<std::shared_ptr<BaseNode>> nodes;
  Json connections = Json::array();
  for (int i = 0; i < n; ++i) {
    nodes.push_back(ifs ? std::shared_ptr<BaseNode>(types->create("if_condition"))
                        : std::shared_ptr<BaseNode>(create_node(pass_type())));
    nodes.back()->id = distinct_id(i);
    if (i == 0) {
      nodes[0]->config.set("data_value", "true");
      continue;
    }
    connections.push_back(wire(*nodes[i - 1], 0, *nodes[i], 0));
    connections.push_back(wire(*nodes[i - 1], 0, *nodes[i], 1));
  }
  // The first one's condition: a source that says true.
  auto source = std::shared_ptr<BaseNode>(create_node(pass_type()));
  source->id = distinct_id(n);
  connections.push_back(wire(*source, 0, *nodes[0], 0));
  connections.push_back(wire(*source, 0, *nodes[0], 1));
  nodes.insert(nodes.begin(), source);
  double ms = 0;
  for (auto _ : state) ms = run_ms(nodes, connections, 3);
  state.counters["run_ms"] = ms;
  bench::figures()[fmt::format("if_chain_{}_ms_{}", ifs ? "if" : "pass", n)] = ms;
  log::set_default_output(true);
}
BENCHMARK(BM_IfChain)
    ->Args({250, 1})
    ->Args({1000, 1})
    ->Args({4000, 0})
    ->Args({4000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A branch of n pass nodes behind an If's untaken output, against the same branch fed by a
// source (no If: the nodes run); state.range(1) picks the If (1).
void BM_UntakenBranch(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  const bool with_if = state.range(1) != 0;
  auto types = node_types();
  std::vector<std::shared_ptr<BaseNode>> nodes;
  Json connections = Json::array();
  std::shared_ptr<BaseNode> head =
      with_if ? std::shared_ptr<BaseNode>(types->create("if_condition")) : std::shared_ptr<BaseNode>(create_node(pass_type()));
  head->id = distinct_id(0);
  if (with_if) head->config.set("data_value", "x");  // no condition: false, the true path untaken
  nodes.push_back(head);
  for (int i = 0; i < n; ++i) {
    nodes.push_back(create_node(noop_type()));
    nodes.back()->id = distinct_id(i + 1);
    if (i == 0)
      connections.push_back(wire(*head, 0, *nodes.back(), 0));
    else
      connections.push_back(link(*nodes[i], nodes[i]->outputs[0].id, *nodes.back()));
  }
  double ms = 0;
  for (auto _ : state) ms = run_ms(nodes, connections, 3);
  state.counters["run_ms"] = ms;
  bench::figures()[fmt::format("untaken_{}_ms_{}", with_if ? "if" : "plain", n)] = ms;
  log::set_default_output(true);
}
BENCHMARK(BM_UntakenBranch)
    ->Args({20000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Registered last: the system's writing-out of their files would slow the rows after them.

// A loop of `items` through a template into `sink` (on `port`; with `by_item`, the loop's item
// also goes to `by_item` of the sink), against the same loop and template writing nowhere, in
// turns in the same run: CPU time per item of each, and their ratio.
struct SinkFigures {
  double sink_cpu_us = 0, nowhere_cpu_us = 0;
};
SinkFigures loop_into(benchmark::State& state, const Json& items, std::shared_ptr<BaseNode> sink, const std::string& port,
                      const std::string& by_item, const std::function<void()>& before_run) {
  auto flow_to = [&](std::shared_ptr<BaseNode> to, const std::string& in, const std::string& item_in) {
    LoopFlow flow = loop_flow(items, 0);  // source -> loop -> no-op
    std::shared_ptr<BaseNode> tmpl = node_types()->create("text_template");
    tmpl->config.set("template", "done {{var1}}");
    const BaseNode& loop = *flow.nodes[1];
    flow.nodes.resize(2);
    flow.connections.erase(1);
    flow.nodes.push_back(tmpl);
    flow.nodes.push_back(to);
    flow.connections.push_back(port_link(loop, "current_item", *tmpl, "var1"));
    flow.connections.push_back(port_link(*tmpl, "result", *to, in));
    if (!item_in.empty()) flow.connections.push_back(port_link(loop, "current_item", *to, item_in));
    return flow;
  };
  LoopFlow writing = flow_to(std::move(sink), port, by_item);
  LoopFlow nowhere = flow_to(create_node(noop_type()), "in", "");
  FakeSleeper sleeper;
  WorkflowEngine sink_engine(writing.nodes, writing.connections, {}, {}, {&real_clock(), &sleeper, false});
  WorkflowEngine nowhere_engine(nowhere.nodes, nowhere.connections, {}, {}, {&real_clock(), &sleeper, false});
  auto cpu_us = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  };
  double sink_cpu = 0, nowhere_cpu = 0;
  for (auto _ : state) {
    before_run();
    const double c0 = cpu_us();
    auto a = sink_engine.run();
    const double c1 = cpu_us();
    auto b = nowhere_engine.run();
    const double c2 = cpu_us();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    sink_cpu += c1 - c0;
    nowhere_cpu += c2 - c1;
  }
  const double runs = static_cast<double>(state.iterations()) * static_cast<double>(items.size());
  SinkFigures f{sink_cpu / runs, nowhere_cpu / runs};
  state.counters["sink_cpu_us_per_item"] = f.sink_cpu_us;
  state.counters["nowhere_cpu_us_per_item"] = f.nowhere_cpu_us;
  state.counters["cpu_ratio"] = f.nowhere_cpu_us > 0 ? f.sink_cpu_us / f.nowhere_cpu_us : 0;
  return f;
}

// A loop into File Output as it is added (overwriting output.json an item), and in append
// mode (goal: an item <= 3x the item writing nowhere).
void BM_LoopFileOutput(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  const bool append = state.range(1) != 0;
  calderix::testing::TempDir dir;
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back("video " + std::to_string(i));
  std::shared_ptr<BaseNode> output = node_types()->create("output");
  output->config.set("output_dir", dir.path().string());
  if (append) output->config.set("append", "yes");
  const auto f = loop_into(state, items, output, "data", "", [&] { std::filesystem::remove(dir / "output.json"); });
  const std::string key = append ? "file_output_append" : "file_output";
  bench::figures()[key + "_cpu_us"] = f.sink_cpu_us;
  bench::figures()[key + "_nowhere_cpu_us"] = f.nowhere_cpu_us;
  log::set_default_output(true);
}
BENCHMARK(BM_LoopFileOutput)->Args({2000, 0})->Args({2000, 1})->Unit(benchmark::kMillisecond);

// A loop appending a line an item to `files` files in turn (write_text, its file named by the
// item): 32 files stay open for the run, 33 each open and close in turn.
void BM_LoopAppendFiles(benchmark::State& state) {
  log::set_default_output(false);
  const int n = static_cast<int>(state.range(0));
  const int files = static_cast<int>(state.range(1));
  calderix::testing::TempDir dir;
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back("f" + std::to_string(i % files) + ".txt");
  std::shared_ptr<BaseNode> writer = node_types()->create("write_text");
  writer->config.set("output_folder", dir.path().string());
  writer->config.set("append", "append");
  const auto f = loop_into(state, items, writer, "content", "filename", [&] {
    for (int k = 0; k < files; ++k) std::filesystem::remove(dir / ("f" + std::to_string(k) + ".txt"));
  });
  bench::figures()["append_files_cpu_us_" + std::to_string(files)] = f.sink_cpu_us;
  log::set_default_output(true);
}
BENCHMARK(BM_LoopAppendFiles)->Args({3300, 32})->Args({3300, 33})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace calderix::workflow

int main(int argc, char** argv) {
  return calderix::bench::run_and_report(argc, argv, [](const calderix::bench::Figures& f) {
    using calderix::bench::goal;
    goal("100-node chain, warm: time per step", f["chain_us_100"], 2, "us");
    goal("1,000-node chain, warm: time per step", f["chain_us_1000"], 2, "us");
    goal("100,000-node chain, first run: time per step", f["chain_first_us_100000"], 1, "us");
    goal("100,000-node chain, warm runs: time per step", f["chain_us_100000"], 2, "us");
    goal("100,000-node document: load", f["load_s_100000"], 0.75, "s");
    goal("1,000-node chain, warm: our time per step / the Python model's", f["chain_warm_over_python"], 0.25, "x");
    for (const char* layout : {"text", "parser", "python"}) {
      const std::string key = std::string("loop_") + layout;
      const char* name = std::string_view(layout) == "text"     ? "text -> loop"
                         : std::string_view(layout) == "parser" ? "text -> json_parser -> loop"
                                                                : "Python list -> loop";
      goal(fmt::format("1,000,000-item loop, {}: peak / item list", name), f[key + "_ratio"], 2, "x",
           fmt::format("{:.0f} MB vs {:.0f} MB", f[key + "_mb"], f["loop_list_mb"]));
    }
    goal("Run service: cost per log line, 150,000-line run / 15,000-line run", f["lines_ratio"], 1.3, "x",
         fmt::format("{:.2f} us vs {:.2f} us per line", f["lines_long_us"], f["lines_short_us"]));
    goal("4,000 Ifs in a row, all true: run / the same chain without Ifs", f["if_chain_if_ms_4000"] / f["if_chain_pass_ms_4000"],
         1.5, "x", fmt::format("{:.1f} ms vs {:.1f} ms", f["if_chain_if_ms_4000"], f["if_chain_pass_ms_4000"]));
    goal("50,000-node untaken branch: run / the same branch without the If", f["untaken_if_ms_50000"] / f["untaken_plain_ms_50000"],
         1.5, "x", fmt::format("{:.1f} ms vs {:.1f} ms", f["untaken_if_ms_50000"], f["untaken_plain_ms_50000"]));
    // Python's figure is 0 when its run gave none.
    const calderix::bench::Figure python = f["regex_python_ms"].measured() && f["regex_python_ms"].value() > 0
                                               ? f["regex_python_ms"]
                                               : calderix::bench::Figure();
    goal("Regex node, \\w+ over 360 KB of Vietnamese: our time / Python's re.findall", f["regex_ms"] / python, 1, "x",
         fmt::format("{:.1f} ms vs {:.1f} ms", f["regex_ms"], python));
    goal("10,000-item loop, a line appended an item: run / the same loop writing nowhere",
         f["loop_append_us"] / f["loop_nowhere_us"], 3, "x",
         fmt::format("{:.1f} us vs {:.1f} us an item; CPU {:.1f} us vs {:.1f} us", f["loop_append_us"],
                     f["loop_nowhere_us"], f["loop_append_cpu_us"], f["loop_nowhere_cpu_us"]));
    goal("2,000-item loop into File Output: CPU an item / the same loop writing nowhere",
         f["file_output_cpu_us"] / f["file_output_nowhere_cpu_us"], 3, "x");
    goal("2,000-item loop into File Output, append mode: CPU an item / the same loop writing nowhere",
         f["file_output_append_cpu_us"] / f["file_output_append_nowhere_cpu_us"], 3, "x");
    goal("Appending to 33 files in turn: CPU an item / to 32 files in turn",
         f["append_files_cpu_us_33"] / f["append_files_cpu_us_32"], 2, "x");
    goal("1,000-node chain, cold: our time per step / the Python model's", f["chain_cold_over_python"], 0.25, "x");
  });
}
