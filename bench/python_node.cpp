// The python_code node inside a loop: 10,000 items, each through `result = len(text_input)`
// in the embedded interpreter (started once, before the timing). Reports microseconds per
// call for the whole run (engine step included) and for the node's execute alone. Also a run
// whose code makes a process pool and maps over it (what a run's forks and the threads of its
// pool cost), milliseconds a run, and code that starts a program 200 times, microseconds a start.
#include <benchmark/benchmark.h>

#include <chrono>

#include "goal_report.h"

#include "core/util/log.h"
#include "workflow/node_registry.h"
#include "workflow/python/embedded_python.h"
#include "workflow/workflow_engine.h"

namespace calderix::workflow {
namespace {

constexpr const char* kCode = "result = len(text_input)";

class Source : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json list;
  Json execute(const Json&, NodeContext&) override { return {{"out", list}}; }
};

std::shared_ptr<const NodeTypeInfo> source_type() {
  static auto info = [] {
    NodeTypeInfo i;
    i.type_id = "bench_source";
    i.display_name = "Source";
    i.outputs = {{"out", PortType::Json, ""}};
    i.factory = node_factory<Source>();
    return std::make_shared<const NodeTypeInfo>(std::move(i));
  }();
  return info;
}

Json link(const BaseNode& from, const Port& out, const BaseNode& to, const Port& in) {
  return {{"from_node_id", from.id}, {"from_port_id", out.id}, {"to_node_id", to.id}, {"to_port_id", in.id}};
}

void BM_PythonInLoop(benchmark::State& state) {
  log::set_default_output(false);
  python::ensure_started();
  const int n = static_cast<int>(state.range(0));
  auto types = node_types();
  auto source = std::shared_ptr<BaseNode>(create_node(source_type()));
  static_cast<Source&>(*source).list = [&] {
    Json items = Json::array();
    for (int i = 0; i < n; ++i) items.push_back("item text number " + std::to_string(i));
    return items;
  }();
  std::shared_ptr<BaseNode> loop = types->create("loop");
  loop->config.set("delay_ms", 0);
  std::shared_ptr<BaseNode> py = types->create("python_code");
  py->config.set("code", kCode);
  std::vector<std::shared_ptr<BaseNode>> nodes{source, loop, py};
  Json connections = Json::array({link(*source, source->outputs[0], *loop, loop->inputs[0]),
                                   link(*loop, loop->outputs[0], *py, py->inputs[1])});
  FakeSleeper sleeper;
  EngineOptions options{&real_clock(), &sleeper, false};
  WorkflowEngine engine(nodes, connections, {}, {}, options);
  double total_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine.run();
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (r.outputs[py->id]["result"] != Json(std::string("item text number " + std::to_string(n - 1)).size()))
      state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(r);
  }
  state.counters["us_per_call"] = total_us / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  bench::figures()["loop_us"] = state.counters["us_per_call"];
  log::set_default_output(true);
}
// CPU as the whole process's: the run's nodes run on its code thread.
BENCHMARK(BM_PythonInLoop)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_PythonExecute(benchmark::State& state) {
  log::set_default_output(false);
  python::ensure_started();
  auto py = node_types()->create("python_code");
  py->config.set("code", kCode);
  NodeContext ctx;
  Json inputs = {{"text_input", "item text number 42"}};
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(py->execute(inputs, ctx));
  bench::figures()["execute_us"] =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(state.iterations());
  log::set_default_output(true);
}
BENCHMARK(BM_PythonExecute)->Unit(benchmark::kMicrosecond);

void BM_PythonPoolRun(benchmark::State& state) {
  log::set_default_output(false);
  python::ensure_started();
  std::shared_ptr<BaseNode> py = node_types()->create("python_code");
  py->config.set("code",
                 "import multiprocessing as mp\n"
                 "with mp.Pool(2) as pool:\n"
                 "    result = sum(pool.map(abs, range(-8, 8)))\n");
  std::vector<std::shared_ptr<BaseNode>> nodes{py};
  FakeSleeper sleeper;
  WorkflowEngine engine(nodes, Json::array(), {}, {}, {&real_clock(), &sleeper, false});
  for (auto _ : state) {
    auto r = engine.run();
    if (r.outputs[py->id]["result"] != Json(64)) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(r);
  }
  log::set_default_output(true);
}
BENCHMARK(BM_PythonPoolRun)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Node code that runs a program 200 times with its output captured: what the studio's part of
// each start costs (the lock a fork shares, the note of the program's pipes), per start.
void BM_PythonSubprocessRun(benchmark::State& state) {
  log::set_default_output(false);
  python::ensure_started();
  std::shared_ptr<BaseNode> py = node_types()->create("python_code");
  py->config.set("code",
                 "import subprocess\n"
                 "result = sum(len(subprocess.run(['true'], capture_output=True).stdout) for _ in range(200))\n");
  std::vector<std::shared_ptr<BaseNode>> nodes{py};
  FakeSleeper sleeper;
  WorkflowEngine engine(nodes, Json::array(), {}, {}, {&real_clock(), &sleeper, false});
  double total_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine.run();
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (r.outputs[py->id]["result"] != Json(0)) state.SkipWithError("wrong result");
  }
  state.counters["us_per_start"] = total_us / (200.0 * static_cast<double>(state.iterations()));
  log::set_default_output(true);
}
BENCHMARK(BM_PythonSubprocessRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace calderix::workflow

int main(int argc, char** argv) {
  return calderix::bench::run_and_report(argc, argv, [](const calderix::bench::Figures& f) {
    using calderix::bench::goal;
    goal("python_code in a 10,000-item loop: time per call", f["loop_us"], 10, "us");
    goal("python_code in a loop / its execute outside a run", f["loop_us"] / f["execute_us"], 3, "x",
         fmt::format("{:.2f} us vs {:.2f} us", f["loop_us"], f["execute_us"]));
  });
}
