// The python_code node inside a loop: 10,000 items, each through `result = len(text_input)`,
// and 10,000 items of 300 bytes through `result = text_input.upper()` (the run's own Python
// process started within the timing). Reports microseconds per call for the whole run (engine
// step included) and for the node's execute alone. Also a run whose code makes a process pool
// and maps over it, milliseconds a run; code that starts a program 200 times, microseconds a
// start; a run's first Python node beside a run without one; and Stop during a long call in C:
// from Stop to the run's end, and the next run's first node. Large values in and out beside
// Python's own JSON. The loop's goal lines say the load and the CPUs they were measured at.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "goal_report.h"

#include "core/util/log.h"
#include "workflow/node_registry.h"
#include "workflow/python/python_worker.h"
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
  const std::size_t item_bytes = static_cast<std::size_t>(state.range(1));
  auto types = node_types();
  auto source = std::shared_ptr<BaseNode>(create_node(source_type()));
  static_cast<Source&>(*source).list = [&] {
    Json items = Json::array();
    for (int i = 0; i < n; ++i) {
      std::string item = "item text number " + std::to_string(i);
      if (item_bytes > item.size()) item += std::string(item_bytes - item.size(), 'x');
      items.push_back(item);
    }
    return items;
  }();
  std::shared_ptr<BaseNode> loop = types->create("loop");
  loop->config.set("delay_ms", 0);
  std::shared_ptr<BaseNode> py = types->create("python_code");
  py->config.set("code", item_bytes ? "result = text_input.upper()" : kCode);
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
    const Json& got = r.outputs[py->id]["result"];
    if (item_bytes ? !got.is_string() || got.get<std::string>().size() != item_bytes
                   : got != Json(std::string("item text number " + std::to_string(n - 1)).size()))
      state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(r);
  }
  state.counters["us_per_call"] = total_us / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  bench::figures()[item_bytes ? "loop_300_us" : "loop_us"] = state.counters["us_per_call"];
  // What the machine was doing meanwhile: the goal holds at twice its CPUs busy.
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) bench::figures()["load"] = load[0];
  log::set_default_output(true);
}
// CPU as the whole process's.
BENCHMARK(BM_PythonInLoop)->Args({10000, 0})->Args({10000, 300})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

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

// A run of two nodes, the second a Python node (arg 1) or a text node (arg 0): milliseconds a
// run; the difference is what a run's first Python node costs.
void BM_RunsFirstPythonNode(benchmark::State& state) {
  log::set_default_output(false);
  python::ensure_started();
  const bool with_python = state.range(0) != 0;
  auto source = std::shared_ptr<BaseNode>(create_node(source_type()));
  static_cast<Source&>(*source).list = "some text";
  std::shared_ptr<BaseNode> next = node_types()->create(with_python ? "python_code" : "text_template");
  if (with_python) next->config.set("code", "result = text_input.upper()");
  std::vector<std::shared_ptr<BaseNode>> nodes{source, next};
  Json connections = Json::array({link(*source, source->outputs[0], *next, next->inputs[with_python ? 1 : 0])});
  FakeSleeper sleeper;
  WorkflowEngine engine(nodes, connections, {}, {}, {&real_clock(), &sleeper, false});
  double total_ms = 0;
  for (auto _ : state) {
    auto t0 = bench::Clock::now();
    auto r = engine.run();
    total_ms += bench::ms_since(t0);
    if (r.status != RunStatus::Completed) state.SkipWithError("run failed");
  }
  bench::figures()[with_python ? "first_python_ms" : "no_python_ms"] = total_ms / static_cast<double>(state.iterations());
  log::set_default_output(true);
}
BENCHMARK(BM_RunsFirstPythonNode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// A large value into the node and back out (`result = json_input`): a 20 MB text and a million
// ints, milliseconds a run; beside what Python's own json.dumps + json.loads of the same value
// costs in the run's process, measured in the same run.
void BM_PythonLargeValue(benchmark::State& state) {
  log::set_default_output(false);
  python::ensure_started();
  const bool text = state.range(0) == 0;
  auto source = std::shared_ptr<BaseNode>(create_node(source_type()));
  if (text) {
    std::string big;
    big.reserve(20u << 20);
    while (big.size() < (20u << 20)) big += "line of a transcript, \"quoted\" and plain " + std::to_string(big.size()) + "\n";
    static_cast<Source&>(*source).list = std::move(big);
  } else {
    Json ints = Json::array();
    for (std::int64_t i = 0; i < 1000000; ++i) ints.push_back(i * 7919 % 1000003);
    static_cast<Source&>(*source).list = std::move(ints);
  }
  auto py = std::shared_ptr<BaseNode>(node_types()->create("python_code"));
  py->config.set("code", "result = json_input");
  auto own = std::shared_ptr<BaseNode>(node_types()->create("python_code"));
  own->config.set("code", "import time\nt0 = time.perf_counter()\njson.loads(json.dumps(json_input))\n"
                          "result = (time.perf_counter() - t0) * 1000");
  FakeSleeper sleeper;
  WorkflowEngine crossing({source, py}, Json::array({link(*source, source->outputs[0], *py, py->inputs[2])}), {}, {},
                          {&real_clock(), &sleeper, false});
  WorkflowEngine python_own({source, own}, Json::array({link(*source, source->outputs[0], *own, own->inputs[2])}), {},
                            {}, {&real_clock(), &sleeper, false});
  double run_ms = 0, own_ms = 0;
  for (auto _ : state) {
    auto t0 = bench::Clock::now();
    auto r = crossing.run();
    run_ms += bench::ms_since(t0);
    if (r.outputs[py->id]["result"] != static_cast<Source&>(*source).list) state.SkipWithError("wrong result");
    state.PauseTiming();
    auto o = python_own.run();
    own_ms += o.outputs[own->id]["result"].get<double>();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["python_json_ms"] = own_ms / runs;
  bench::figures()[text ? "large_text_x" : "large_ints_x"] = run_ms / own_ms;
  bench::figures()[text ? "large_text_ms" : "large_ints_ms"] = run_ms / runs;
  bench::figures()[text ? "large_text_py_ms" : "large_ints_py_ms"] = own_ms / runs;
  log::set_default_output(true);
}
BENCHMARK(BM_PythonLargeValue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Stop while the code is in one long call in C: milliseconds from Stop to the run's end, then
// how long the next run's first Python node takes (its whole run).
void BM_PythonStopDuringCCall(benchmark::State& state) {
  log::set_default_output(false);
  python::ensure_started();
  const auto marker = std::filesystem::temp_directory_path() / ("calderix-bench-stop-" + std::to_string(::getpid()));
  std::shared_ptr<BaseNode> busy = node_types()->create("python_code");
  busy->config.set("code", "open(" + Json(marker.string()).dump() + ", 'w').close()\nresult = sum(range(10 ** 9))");
  std::shared_ptr<BaseNode> quick = node_types()->create("python_code");
  quick->config.set("code", "result = 2");
  FakeSleeper sleeper;
  double ended_ms = 0, next_ms = 0;
  for (auto _ : state) {
    std::filesystem::remove(marker);
    WorkflowEngine stopped({busy}, Json::array(), {}, {}, {&real_clock(), &sleeper, false});
    bench::Clock::time_point stop_at{};
    std::thread stopper([&] {
      while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop_at = bench::Clock::now();
      stopped.cancel();
    });
    auto r = stopped.run();
    const auto ended = bench::Clock::now();
    stopper.join();
    if (r.status != RunStatus::Cancelled) state.SkipWithError("not cancelled");
    ended_ms += std::chrono::duration<double, std::milli>(ended - stop_at).count();
    WorkflowEngine next({quick}, Json::array(), {}, {}, {&real_clock(), &sleeper, false});
    auto t0 = bench::Clock::now();
    auto n = next.run();
    next_ms += bench::ms_since(t0);
    if (n.outputs[quick->id]["result"] != Json(2)) state.SkipWithError("wrong result");
  }
  std::filesystem::remove(marker);
  state.counters["stop_to_end_ms"] = ended_ms / static_cast<double>(state.iterations());
  state.counters["next_first_node_ms"] = next_ms / static_cast<double>(state.iterations());
  bench::figures()["stop_end_ms"] = state.counters["stop_to_end_ms"];
  bench::figures()["stop_next_ms"] = state.counters["next_first_node_ms"];
  log::set_default_output(true);
}
BENCHMARK(BM_PythonStopDuringCCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Stop while the code has a SIGTERM handler that tidies up for 0.1 s and exits: milliseconds
// from Stop to the run's end.
void BM_PythonStopWithTermHandler(benchmark::State& state) {
  log::set_default_output(false);
  python::ensure_started();
  const auto marker = std::filesystem::temp_directory_path() / ("calderix-bench-term-" + std::to_string(::getpid()));
  std::shared_ptr<BaseNode> busy = node_types()->create("python_code");
  busy->config.set("code", "import signal, sys, time\n"
                           "def bye(*_):\n    time.sleep(0.1)\n    sys.exit(0)\n"
                           "signal.signal(signal.SIGTERM, bye)\n"
                           "open(" + Json(marker.string()).dump() + ", 'w').close()\ntime.sleep(60)");
  FakeSleeper sleeper;
  double ended_ms = 0;
  for (auto _ : state) {
    std::filesystem::remove(marker);
    WorkflowEngine stopped({busy}, Json::array(), {}, {}, {&real_clock(), &sleeper, false});
    bench::Clock::time_point stop_at{};
    std::thread stopper([&] {
      while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop_at = bench::Clock::now();
      stopped.cancel();
    });
    auto r = stopped.run();
    const auto ended = bench::Clock::now();
    stopper.join();
    if (r.status != RunStatus::Cancelled) state.SkipWithError("not cancelled");
    ended_ms += std::chrono::duration<double, std::milli>(ended - stop_at).count();
  }
  std::filesystem::remove(marker);
  state.counters["stop_to_end_ms"] = ended_ms / static_cast<double>(state.iterations());
  bench::figures()["term_end_ms"] = state.counters["stop_to_end_ms"];
  log::set_default_output(true);
}
BENCHMARK(BM_PythonStopWithTermHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace calderix::workflow

int main(int argc, char** argv) {
  return calderix::bench::run_and_report(argc, argv, [](const calderix::bench::Figures& f) {
    using calderix::bench::goal;
    const calderix::bench::Figure load = f["load"];
    cpu_set_t cpus;
    const int cpu_count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    const std::string at = load.measured() ? fmt::format("at load {:.1f}, {} CPUs", load.value(), cpu_count) : "";
    goal("python_code in a 10,000-item loop: time per call", f["loop_us"], 30, "us", at);
    goal("python_code in a 10,000-item loop, 300-byte values: time per call", f["loop_300_us"], 30, "us", at);
    goal("a 20 MB text into python_code and out / Python's json.dumps + json.loads", f["large_text_x"], 1.5, "x",
         fmt::format("{:.1f} ms vs {:.1f} ms", f["large_text_ms"], f["large_text_py_ms"]));
    goal("a million ints into python_code and out / Python's json.dumps + json.loads", f["large_ints_x"], 1.5, "x",
         fmt::format("{:.1f} ms vs {:.1f} ms", f["large_ints_ms"], f["large_ints_py_ms"]));
    const calderix::bench::Figure first = f["first_python_ms"], none = f["no_python_ms"];
    goal("a run's first Python node: more than a run without one",
         first.measured() && none.measured() ? calderix::bench::Figure(first.value() - none.value())
                                             : calderix::bench::Figure(),
         60, "ms", fmt::format("{:.2f} ms vs {:.2f} ms", first, none));
    goal("Stop during a call in C: run ended", f["stop_end_ms"], 1000, "ms");
    goal("Stop during a call in C: the next run's first node", f["stop_next_ms"], 100, "ms");
    goal("Stop of code whose SIGTERM handler takes 0.1 s: run ended", f["term_end_ms"], 150, "ms");
    goal("python_code in a loop / its execute outside a run", f["loop_us"] / f["execute_us"], 3, "x",
         fmt::format("{:.2f} us vs {:.2f} us", f["loop_us"], f["execute_us"]));
  });
}
