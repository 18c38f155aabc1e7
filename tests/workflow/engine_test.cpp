// The engine driven by a scripted node type that returns maps, raises and records what
// it was given.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>

#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "fakes/test_support.h"
#include "workflow/nodes/control_nodes.h"
#include "workflow/workflow_engine.h"
#include "workflow/wiring.h"

namespace calderix::workflow {
namespace {

// Checks the engine with nodes whose results the tests script. A ScriptedNode returns what
// behaviour gives, or its id and call number, such as A#0, on out, and keeps the inputs of each
// call. EngineTest gathers nodes and connections, run() builds an engine over them with a fake
// clock and sleeper, and the tests read the status, logs and outputs of the RunResult. The order
// in which nodes are added matters, as it settles ties in the execution order. Calls are kept
// across runs, so a second run goes on counting.
class ScriptedNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  // Called with the inputs and the 0-based call number; may throw.
  std::function<Json(const Json&, int)> behaviour;
  std::vector<Json> calls;

  Json execute(const Json& inputs, NodeContext&) override {
    // Stored before behaviour is called, so a call that throws is counted too. The first call has
    // n = 0.
    calls.push_back(inputs);
    int n = static_cast<int>(calls.size()) - 1;
    return behaviour ? behaviour(inputs, n) : Json{{"out", id + "#" + std::to_string(n)}};
  }
};

std::shared_ptr<const NodeTypeInfo> scripted_type() {
  // Built on the first call and then shared by the scripted nodes of all tests, which is fine
  // because it is const.
  static auto info = [] {
    NodeTypeInfo i;
    i.type_id = "scripted";
    i.display_name = "Scripted";
    i.inputs = {{"in1", PortType::Any, "", false}, {"in2", PortType::Any, "", false}};
    i.outputs = {{"out", PortType::Any, ""}, {"extra", PortType::Any, ""}};
    i.factory = node_factory<ScriptedNode>();
    return std::make_shared<const NodeTypeInfo>(std::move(i));
  }();
  return info;
}

// The fixture keeps shared pointers to the nodes it hands to an engine, so a test can read their
// calls or change their config after a run.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }

  std::shared_ptr<ScriptedNode> scripted(const std::string& id) {
    std::shared_ptr<BaseNode> n = create_node(scripted_type());
    n->id = id;
    nodes.push_back(n);
    // The cast holds only because the factory in scripted_type makes ScriptedNode objects.
    return std::static_pointer_cast<ScriptedNode>(n);
  }
  std::shared_ptr<LoopNode> loop(const std::string& id) {
    std::shared_ptr<BaseNode> n = builtin("loop");
    n->id = id;
    nodes.push_back(n);
    return std::static_pointer_cast<LoopNode>(n);
  }
  // Searches the control node types only; any other type id gives null.
  static std::shared_ptr<BaseNode> builtin(const std::string& type) {
    for (const auto& t : control_node_types())
      if (t->type_id == type) return create_node(t);
    return nullptr;
  }
  static const Port& port(const BaseNode& n, const std::string& name) { return testing::port_named(n, name); }
  // Connections are kept in the order of these calls, which decides the winner when two of them
  // lead into the same input.
  void connect(const BaseNode& from, const std::string& out, const BaseNode& to, const std::string& in) {
    connections.push_back(testing::wire(from, out, to, in));
  }
  // Builds a new engine on each call, so changes a test makes to the nodes, connections or
  // callbacks between two runs take effect.
  RunResult run() {
    WorkflowEngine engine(nodes, connections, on_progress, on_log, {&clock, &sleeper, false});
    return engine.run();
  }
  // Flattens each record to node id, status and message, for example A|started|Executing node, so
  // that tests can compare whole lines.
  std::vector<std::string> records(const RunResult& r) const {
    std::vector<std::string> out;
    for (const auto& l : r.logs) out.push_back(l.node_id + "|" + std::string(log_status_text(l.status)) + "|" + l.message);
    return out;
  }
  static bool has(const std::vector<std::string>& recs, const std::string& s) {
    return std::find(recs.begin(), recs.end(), s) != recs.end();
  }

  std::vector<std::shared_ptr<BaseNode>> nodes;
  Json connections = Json::array();
  FakeClock clock;
  // Declared after clock, whose address it is given, so that clock is built before it and
  // destroyed after it.
  FakeSleeper sleeper{&clock};
  ProgressCallback on_progress;
  LogCallback on_log;
};

TEST_F(EngineTest, OrderFollowsKahnWithNodeListTiesAndCountsDuplicateConnections) {
  auto c = scripted("C");
  auto a = scripted("A");
  auto b = scripted("B");
  auto d = scripted("D");
  connect(*a, "out", *c, "in1");
  connect(*a, "out", *c, "in1");  // counted twice: C waits for both
  connect(*b, "out", *d, "in1");
  WorkflowEngine engine(nodes, connections);
  // The nodes were added as C, A, B, D. A and B wait for nothing and start in list order. A's two
  // connections then take C's count from 2 to 0, and B frees D, so C comes before D.
  EXPECT_EQ(engine.execution_order(), (std::vector<std::string>{"A", "B", "C", "D"}));

  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  // The doubled connection affects only the counting; C still runs once and gets one value.
  EXPECT_EQ(c->calls.size(), 1u);
  EXPECT_EQ(c->calls[0], (Json{{"in1", "A#0"}}));
}

TEST_F(EngineTest, FirstConnectionIntoAnInputWinsAndMissingOutputsArriveAsNull) {
  auto a = scripted("A");
  auto b = scripted("B");
  auto c = scripted("C");
  connect(*b, "out", *c, "in1");  // first in list order
  connect(*a, "out", *c, "in1");
  connect(*a, "extra", *c, "in2");  // A's result has no "extra"
  run();
  ASSERT_EQ(c->calls.size(), 1u);
  EXPECT_EQ(c->calls[0]["in1"], "B#0");
  // A connected input whose source ran without setting that output is present with null, so a node
  // can tell it from an input with no connection, which has no key.
  ASSERT_TRUE(c->calls[0].contains("in2"));
  EXPECT_TRUE(c->calls[0]["in2"].is_null());
}

TEST_F(EngineTest, ConnectionsNamingUnknownPortsOrNodesFeedNothing) {
  auto a = scripted("A");
  auto c = scripted("C");
  connections.push_back({{"from_node_id", "A"}, {"from_port_id", "port_gone"}, {"to_node_id", "C"},
                         {"to_port_id", port(*c, "in1").id}});
  connections.push_back({{"from_node_id", "ghost"}, {"to_node_id", "C"}, {"to_port_id", port(*c, "in2").id}});
  connections.push_back({{"to_port_id", nullptr}});  // missing keys read as no value
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  ASSERT_EQ(c->calls.size(), 1u);
  // None of the three connections leads from an existing output to an existing input, so C gets no
  // key at all, not even a null.
  EXPECT_EQ(c->calls[0], Json::object());
}

// Two nodes of one id (a hand-edited file): their consumers could read the wrong node's
// output, so the run is refused before any node runs, naming the id.
TEST_F(EngineTest, NodesSharingAnIdAreRefusedBeforeAnyNodeRuns) {
  auto first = scripted("A");
  auto second = scripted("A");
  second->behaviour = [](const Json&, int) { return Json{{"out", "second"}}; };
  auto c = scripted("C");
  auto d = scripted("D");
  connect(*first, "out", *c, "in1");
  connect(*second, "out", *d, "in1");
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_TRUE(first->calls.empty());
  EXPECT_TRUE(second->calls.empty());
  EXPECT_TRUE(c->calls.empty());
  EXPECT_TRUE(d->calls.empty());
  // Dumping the result escapes the quotes around the id, hence the backslashes in the expected
  // text.
  EXPECT_NE(r.to_json().dump().find("Two nodes have the id \\\"A\\\": each node needs an id of its own"),
            std::string::npos);
}

// A long chain and a wide fan: every lookup still finds its node and port.
TEST_F(EngineTest, ThousandsOfNodesAreOrderedAndWiredAsFew) {
  std::vector<std::shared_ptr<ScriptedNode>> chain;
  for (int i = 0; i < 3000; ++i) {
    chain.push_back(scripted("n" + std::to_string(i)));
    if (i > 0) connect(*chain[i - 1], "out", *chain[i], "in1");
  }
  auto sink = scripted("sink");
  // Takes nodes 0, 1000 and 2000: the first goes into in1 and the other two compete for in2.
  for (int i = 0; i < 3000; i += 1000) connect(*chain[i], "out", *sink, i == 0 ? "in1" : "in2");
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  // Samples the chain at 1, 500, 999 and so on up to 2995; for example, node 500 must have
  // received n499#0.
  for (int i = 1; i < 3000; i += 499) {
    ASSERT_EQ(chain[i]->calls.size(), 1u) << i;
    EXPECT_EQ(chain[i]->calls[0]["in1"], "n" + std::to_string(i - 1) + "#0") << i;
  }
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0]["in1"], "n0#0");
  EXPECT_EQ(sink->calls[0]["in2"], "n1000#0");  // the first connection into in2
  // The 3000 nodes of the chain and the sink.
  EXPECT_EQ(r.outputs.size(), 3001u);
}

TEST_F(EngineTest, LoopExampleRunsDownstreamPerItemAndOutsideNodeLater) {
  // A -> L (loop), L -> C, B -> X, X -> C; order A, B, L, X, C.
  auto a = scripted("A");
  auto b = scripted("B");
  auto l = loop("L");
  auto x = scripted("X");
  auto c = scripted("C");
  // The second item is a map with a letter outside ASCII, to check both how maps are passed on and
  // that the letter is not escaped.
  a->behaviour = [](const Json&, int) { return Json{{"out", Json::array({"one", Json{{"k", "Đức"}}})}}; };
  connect(*a, "out", *l, "items");
  connect(*l, "current_item", *c, "in1");
  connect(*b, "out", *x, "in1");
  connect(*x, "out", *c, "in2");
  l->config.set("delay_ms", 0);

  std::vector<std::string> progress;
  on_progress = [&](int cur, int total, const ExecutionLog& step) {
    progress.push_back(std::to_string(cur) + "/" + std::to_string(total) + " " + step.message);
  };
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  // C runs once for each of the two items, without X, which lies outside the loop. It runs a third
  // time at its own place in the order, after X, and then sees the loop's last item together with
  // X's output.
  ASSERT_EQ(c->calls.size(), 3u);
  EXPECT_EQ(c->calls[0], (Json{{"in1", "one"}}));                 // X has not run yet
  EXPECT_EQ(c->calls[1], (Json{{"in1", "{\"k\": \"Đức\"}"}}));    // map items travel as JSON text
  EXPECT_EQ(c->calls[2], (Json{{"in1", "{\"k\": \"Đức\"}"}, {"in2", "X#0"}}));
  EXPECT_EQ(x->calls.size(), 1u);
  // The loop's output stays at the last item. The index counts from 0, and both numbers are passed
  // as texts.
  EXPECT_EQ(r.outputs["L"], (Json{{"current_item", "{\"k\": \"Đức\"}"}, {"index", "1"}, {"total", "2"}}));

  auto recs = records(r);
  EXPECT_TRUE(has(recs, "L|started|Looping through 2 items"));
  EXPECT_TRUE(has(recs, "L|started|Processing item 1/2: one"));
  // Log lines show the map in Python style with single quotes, unlike the JSON text that C
  // received.
  EXPECT_TRUE(has(recs, "L|started|Processing item 2/2: {'k': 'Đức'}"));
  EXPECT_TRUE(has(recs, "C|started|Executing for item 2"));
  EXPECT_TRUE(has(recs, "L|completed|Loop completed: 2 items processed"));
  EXPECT_EQ(recs.back(), "engine|completed|Workflow finished successfully");
  // The position stays at 3/5 while the loop goes through its items, and the runs of C inside the
  // loop report no progress of their own. C appears only as 5/5, for its run after X.
  EXPECT_EQ(progress, (std::vector<std::string>{"1/5 Executing: Scripted", "2/5 Executing: Scripted",
                                                "3/5 Executing: Loop / Batch", "3/5 Loop 1/2: one",
                                                "3/5 Loop 2/2: {'k': 'Đức'}", "4/5 Executing: Scripted",
                                                "5/5 Executing: Scripted"}));
  // A delay of 0 means that the sleeper is not called at all, rather than called with zero.
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(EngineTest, LoopPausesDelayAfterEveryItemAndDefaultsToOneSecond) {
  auto a = scripted("A");
  auto l = loop("L");
  a->behaviour = [](const Json&, int) { return Json{{"out", Json::array({1, 2, 3})}}; };
  connect(*a, "out", *l, "items");
  run();
  // Three items give three pauses, so there is one after the last item too. No delay was set on
  // the loop, so each lasts the default second.
  EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(1)));

  // A separate sleeper, because the fixture's already holds the three pauses of the first run.
  FakeSleeper other;
  // A negative delay counts as no pause, and the run still completes.
  l->config.set("delay_ms", -5);
  WorkflowEngine engine(nodes, connections, {}, {}, {&clock, &other, false});
  EXPECT_EQ(engine.run().status, RunStatus::Completed);
  EXPECT_TRUE(other.sleeps().empty());
}

TEST_F(EngineTest, DelayThatIsNotANumberFailsTheRunAtTheFirstPause) {
  // Even the text 500 is refused: a text is not converted, whatever it contains. For a list, the
  // message names the kind and not the contents.
  const std::pair<Json, std::string> cases[] = {
      {"500", "engine|error|Workflow failed: Delay (ms) must be a number, got \"500\""},
      {"abc", "engine|error|Workflow failed: Delay (ms) must be a number, got \"abc\""},
      {Json::array({1}), "engine|error|Workflow failed: Delay (ms) must be a number, got a list"},
  };
  for (const auto& [delay, last] : cases) {
    SCOPED_TRACE(delay.dump());
    // The cases share one fixture, so the nodes and connections of the case before have to go
    // first.
    nodes.clear();
    connections = Json::array();
    auto a = scripted("A");
    auto l = loop("L");
    auto c = scripted("C");
    a->behaviour = [](const Json&, int) { return Json{{"out", Json::array({1, 2})}}; };
    connect(*a, "out", *l, "items");
    connect(*l, "current_item", *c, "in1");
    l->config.set("delay_ms", delay);
    auto r = run();
    EXPECT_EQ(r.status, RunStatus::Failed);
    // The delay is looked at only when the first pause is due, so C has already run for the first
    // item.
    EXPECT_EQ(c->calls.size(), 1u);
    EXPECT_EQ(records(r).back(), last);
  }
}

TEST_F(EngineTest, EmptyLoopIsSkippedAndItsDownstreamRunsOnceWithoutLoopOutput) {
  auto l = loop("L");
  auto c = scripted("C");
  connect(*l, "current_item", *c, "in1");
  auto r = run();
  EXPECT_TRUE(has(records(r), "L|skipped|No items to loop"));
  ASSERT_EQ(c->calls.size(), 1u);
  // The skipped loop left no output, so in1 is missing here, whereas an output map without the
  // port would give null.
  EXPECT_EQ(c->calls[0], Json::object());
}

TEST_F(EngineTest, CancelDuringLoopPauseFinishesLoopRecordAndCancelsRun) {
  auto a = scripted("A");
  auto l = loop("L");
  auto c = scripted("C");
  auto after = scripted("Z");
  a->behaviour = [](const Json&, int) { return Json{{"out", Json::array({"a", "b", "c"})}}; };
  connect(*a, "out", *l, "items");
  connect(*a, "out", *after, "in1");  // Z comes after the loop, outside its downstream set
  connect(*l, "current_item", *c, "in1");
  WorkflowEngine engine(nodes, connections, {}, {}, {&clock, &sleeper, false});
  // A frees L and Z in that order, and C has to wait for L, so Z stands between the loop and its
  // downstream node. That lets the test see whether the run goes on past the loop.
  EXPECT_EQ(engine.execution_order(), (std::vector<std::string>{"A", "L", "Z", "C"}));
  // The fake sleeper calls this from inside the pause, so the cancel arrives at a known moment,
  // after C's run for item a and before the one for item b.
  sleeper.on_sleep([&](std::chrono::nanoseconds) { engine.cancel(); });
  auto r = engine.run();
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(c->calls.size(), 1u);
  EXPECT_EQ(sleeper.sleeps().size(), 1u);  // the pause that began ran to its end
  EXPECT_TRUE(after->calls.empty());
  auto recs = records(r);
  // The stop came in the pause after the first item.
  EXPECT_TRUE(has(recs, "L|completed|Loop completed: 1 items processed"));
  EXPECT_EQ(recs.back(), "engine|cancelled|Workflow cancelled by user");
  // A cancelled run may not also claim success in any of its records.
  for (const auto& rec : recs) EXPECT_EQ(rec.find("finished successfully"), std::string::npos);
  EXPECT_FALSE(engine.is_running());
}

TEST_F(EngineTest, StopResultCancelsTheRunAtOnce) {
  struct Case {
    Json result;
    bool stops;
  };
  // A stop needs success to be the text false and an error that speaks of a stop. The words are
  // found inside a longer text and in capitals as well; an ordinary failure such as a timeout lets
  // the run go on.
  const Case cases[] = {
      {{{"success", "false"}, {"error", "Browser STOPPED BY USER"}}, true},
      {{{"success", "false"}, {"error", "command aborted"}}, true},
      {{{"success", "false"}, {"error", "timeout"}}, false},
      {{{"success", false}, {"error", "aborted"}}, false},  // only the text "false" counts
      {{{"success", "true"}, {"error", "aborted"}}, false},
  };
  for (const auto& tc : cases) {
    nodes.clear();
    connections = Json::array();
    auto a = scripted("A");
    // B is not connected to A. It comes second only because of list order, so it shows whether the
    // run went on without being skipped for a failed input.
    auto b = scripted("B");
    a->behaviour = [&](const Json&, int) { return tc.result; };
    auto r = run();
    SCOPED_TRACE(tc.result.dump());
    if (tc.stops) {
      EXPECT_EQ(r.status, RunStatus::Cancelled);
      EXPECT_TRUE(b->calls.empty());
      auto recs = records(r);
      ASSERT_GE(recs.size(), 2u);
      // The node's own record carries the cause as the node gave it, and the engine's closing
      // record follows directly.
      EXPECT_EQ(recs[recs.size() - 2], "A|cancelled|Execution stopped: " + tc.result["error"].get<std::string>());
      EXPECT_EQ(recs.back(), "engine|cancelled|Workflow cancelled by user");
    } else {
      EXPECT_EQ(r.status, RunStatus::Completed);
      EXPECT_EQ(b->calls.size(), 1u);
    }
  }
}

TEST_F(EngineTest, StopInsideLoopPassLeavesTheLoop) {
  auto a = scripted("A");
  auto l = loop("L");
  auto c = scripted("C");
  auto d = scripted("D");
  a->behaviour = [](const Json&, int) { return Json{{"out", Json::array({1, 2, 3})}}; };
  c->behaviour = [](const Json&, int n) {
    return n == 1 ? Json{{"success", "false"}, {"error", "Stopped by user"}} : Json{{"out", "ok"}};
  };
  connect(*a, "out", *l, "items");
  connect(*l, "current_item", *c, "in1");
  connect(*c, "out", *d, "in1");
  l->config.set("delay_ms", 0);
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  // Item 1 runs C and then D. For item 2, C answers with the stop, so D is left out and item 3
  // never starts.
  EXPECT_EQ(c->calls.size(), 2u);
  EXPECT_EQ(d->calls.size(), 1u);  // not after the stop
}

TEST_F(EngineTest, StopInsideLoopPassStillClosesTheLoopRecord) {
  auto a = scripted("A");
  auto l = loop("L");
  auto c = scripted("C");
  auto z = scripted("Z");  // outside the loop's downstream set, after it
  a->behaviour = [](const Json&, int) { return Json{{"out", Json::array({1, 2})}}; };
  c->behaviour = [](const Json&, int) { return Json{{"success", "false"}, {"error", "Aborted by the page"}}; };
  connect(*a, "out", *l, "items");
  connect(*a, "out", *z, "in1");
  connect(*l, "current_item", *c, "in1");
  l->config.set("delay_ms", 0);
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_TRUE(z->calls.empty());
  auto recs = records(r);
  // Also guards the subtractions below, which would wrap around on a shorter list.
  ASSERT_GE(recs.size(), 3u);
  // The records close from the inside out: first the node that stopped, then the loop, then the
  // engine.
  EXPECT_EQ(recs[recs.size() - 3], "C|cancelled|Execution stopped: Aborted by the page");
  // The stop came in the first of the two items, which never completed.
  EXPECT_EQ(recs[recs.size() - 2], "L|completed|Loop completed: 0 items processed");
  EXPECT_EQ(recs.back(), "engine|cancelled|Workflow cancelled by user");
}

TEST_F(EngineTest, CancelDuringANodeLetsItFinishAndStopsBeforeTheNext) {
  auto a = scripted("A");
  auto b = scripted("B");
  // The behaviour needs the engine, but the engine is built from the nodes, so the pointer is
  // filled in afterwards and before the run.
  WorkflowEngine* engine_ptr = nullptr;
  a->behaviour = [&](const Json&, int) {
    engine_ptr->cancel();
    return Json{{"out", "finished anyway"}};
  };
  WorkflowEngine engine(nodes, connections, {}, {}, {&clock, &sleeper, false});
  engine_ptr = &engine;
  auto r = engine.run();
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_TRUE(b->calls.empty());
  // The whole list is compared, which also shows that B gets no record at all, not even a skipped
  // one.
  EXPECT_EQ(records(r), (std::vector<std::string>{"engine|started|Starting workflow with 2 nodes",
                                                  "A|started|Executing node",
                                                  "A|completed|Output: {'out': 'finished anyway'}",
                                                  "engine|cancelled|Workflow cancelled by user"}));
  EXPECT_EQ(r.outputs["A"]["out"], "finished anyway");
  // A cancel left over from an earlier run does not carry into the next one.
  a->behaviour = {};
  // Safe to clear only because the behaviour that used the pointer was removed just above.
  engine_ptr = nullptr;
  // The same engine is used again, so the cancel request has to be reset when a run starts.
  EXPECT_EQ(engine.run().status, RunStatus::Completed);
}

// Stop during a call that then fails as cancelled (a model call ended at once): the record
// keeps its English; the line a user reads says the cause in the interface language when it
// is the bare word the cancelled call gives, and any other cause as it came.
TEST_F(EngineTest, AStopsCancelledCauseIsSaidInTheInterfaceLanguage) {
  struct Case {
    const char* error;
    std::string record, english, vietnamese;
  };
  const Case cases[] = {
      {"Error: Cancelled", "Execution stopped: Cancelled", "Execution stopped: Cancelled", "Đã dừng chạy: Đã hủy"},
      {"Error: HTTP 503: Cancelled upstream", "Execution stopped: HTTP 503: Cancelled upstream",
       "Execution stopped: HTTP 503: Cancelled upstream", "Đã dừng chạy: HTTP 503: Cancelled upstream"},
  };
  calderix::testing::TempDir dir;
  // The test works on a copy of the locale files, in a folder that is then set as both the base
  // and the work directory.
  std::filesystem::copy(calderix::testing::source_dir() / "locales", dir.path() / "locales",
                        std::filesystem::copy_options::recursive);
  config::set_base_dir_for_testing(dir.path());
  config::set_work_dir_for_testing(dir.path());
  i18n::reset_for_testing();
  i18n::init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    nodes.clear();
    auto a = scripted("A");
    WorkflowEngine* engine_ptr = nullptr;
    a->behaviour = [&](const Json&, int) {
      // The cancel is requested while the node is still running, so the error it then returns is
      // recorded as the cause of the stop. The leading "Error: " is dropped from the record.
      engine_ptr->cancel();
      return Json{{"error", c.error}};
    };
    WorkflowEngine engine(nodes, connections, {}, {}, {&clock, &sleeper, false});
    engine_ptr = &engine;
    const RunResult r = engine.run();
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    // Points into r.logs, which stays valid because r is const and lives to the end of the loop
    // body.
    const ExecutionLog* stop = nullptr;
    for (const auto& l : r.logs)
      if (l.node_id == "A" && l.status == LogStatus::Cancelled) stop = &l;
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->message, c.record);
    // The same record is shown in both languages, so the translation happens when the message is
    // displayed and not when it is written.
    for (const auto& [language, said] : {std::pair{"en", c.english}, std::pair{"vi", c.vietnamese}}) {
      ASSERT_TRUE(i18n::set_language(language));
      EXPECT_EQ(shown_message(*stop), said) << language;
    }
  }
  // The language and the directories are process-wide, so they are put back for the tests that
  // follow.
  i18n::reset_for_testing();
  config::reset_dirs_for_testing();
}

TEST_F(EngineTest, LoopInsideAnotherLoopYieldsItsFirstItemPerOuterItem) {
  auto a = scripted("A");
  auto outer = loop("L1");
  auto inner = loop("L2");
  auto c = scripted("C");
  a->behaviour = [](const Json&, int) { return Json{{"out", Json::array({"p,q", "r,s"})}}; };
  connect(*a, "out", *outer, "items");
  connect(*outer, "current_item", *inner, "items");
  connect(*inner, "current_item", *c, "in1");
  outer->config.set("delay_ms", 0);
  inner->config.set("split_mode", "Split by Comma");
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  // On each outer pass the inner loop runs like an ordinary node and gives only its first item: p
  // from "p,q", then r from "r,s". C is therefore called twice and not four times.
  ASSERT_EQ(c->calls.size(), 2u);
  EXPECT_EQ(c->calls[0]["in1"], "p");
  EXPECT_EQ(c->calls[1]["in1"], "r");
  // The inner loop still counts both parts of "r,s", so total is 2 while index stays at 0.
  EXPECT_EQ(r.outputs["L2"], (Json{{"current_item", "r"}, {"index", "0"}, {"total", "2"}}));
  // The inner loop never iterates by itself, so it may not announce a loop.
  EXPECT_FALSE(has(records(r), "L2|started|Looping through 2 items"));
}

TEST_F(EngineTest, LoopTypeWithoutItemOperationIteratesItsItemsInput) {
  // A custom node type may take the id "loop" without offering the item operation.
  NodeTypeInfo info;
  info.type_id = "loop";
  info.display_name = "My Loop";
  info.inputs = {{"items", PortType::Json, "", false}};
  info.outputs = {{"current_item", PortType::Text, ""}};
  info.factory = node_factory<ScriptedNode>();
  // The engine goes by the type id loop here, while the object is a ScriptedNode without the
  // loop's item operation.
  std::shared_ptr<BaseNode> custom = create_node(std::make_shared<const NodeTypeInfo>(info));
  custom->id = "L";
  custom->config.set("delay_ms", 0);
  auto a = scripted("A");
  nodes.push_back(custom);
  auto c = scripted("C");
  // The first run gets a list and the second one a text of two lines. The call number tells them
  // apart, because the node lives through both runs.
  a->behaviour = [](const Json&, int n) { return Json{{"out", n == 0 ? Json::array({"x", "y"}) : Json("x\ny")}}; };
  connect(*a, "out", *custom, "items");
  connect(*custom, "current_item", *c, "in1");
  auto r = run();
  EXPECT_EQ(c->calls.size(), 2u);
  EXPECT_TRUE(static_cast<ScriptedNode&>(*custom).calls.empty());  // iterated, never executed
  // A text is not split: without the operation only a list is iterated.
  auto again = run();
  EXPECT_TRUE(has(records(again), "L|skipped|No items to loop"));
  // Two calls from the first run and one from the second, where the skipped loop leaves its
  // downstream node to run once.
  EXPECT_EQ(c->calls.size(), 3u);
}

TEST_F(EngineTest, CancelRightAfterStartIsNotLost) {
  // The worker is held at its first record, so the cancel below lands before any node runs,
  // whichever thread gets going first.
  struct GateClock : Clock {
    // Mutable, because now() is const in the Clock interface but still has to lock and wait.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    bool open = false;
    // The first record needs a time, so the worker stops here until the test opens the gate.
    // steady_now() is left ungated.
    SystemTime now() const override {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return open; });
      return std::chrono::system_clock::now();
    }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  } gate;
  auto a = scripted("A");
  WorkflowEngine engine(nodes, connections, {}, {}, {&gate, &sleeper, false});
  RunResult result;
  ASSERT_TRUE(engine.start([&](const RunResult& r) { result = r; }));
  engine.cancel();
  {
    // open is changed under the lock, so the worker cannot miss the change between checking it and
    // starting to wait.
    std::lock_guard lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  // The callback writes result from the worker thread, so the test has to wait for the run to end
  // before reading it.
  engine.wait();
  EXPECT_EQ(result.status, RunStatus::Cancelled);
  EXPECT_TRUE(a->calls.empty());
  EXPECT_EQ(records(result).back(), "engine|cancelled|Workflow cancelled by user");
}

TEST_F(EngineTest, LogClassificationOfResults) {
  struct Case {
    Json result;
    LogStatus status;
  };
  // Each case pairs a result with the status of the node's closing record. The deciding parts are
  // success, as a text in either case or as a boolean, and an error that is not empty; the other
  // values are only data.
  const Case cases[] = {
      {{{"out", "fine"}}, LogStatus::Completed},
      // A text beginning "Error: " is data from a node of this kind (only python_code and
      // custom types fail by one).
      {{{"out", "Error: boom"}}, LogStatus::Completed},
      {{{"out", "Error: boom"}, {"success", "false"}}, LogStatus::Error},
      {{{"out", "no error here"}}, LogStatus::Completed},
      // What a node says decides, not what its texts contain.
      {{{"out", "Common Error: forgetting the lid"}}, LogStatus::Completed},
      {{{"out", {{"nested", "Error: inside data"}}}}, LogStatus::Completed},
      {{{"out", "Error: boom"}, {"success", "true"}}, LogStatus::Completed},  // success says how it went
      {{{"out", "the success story"}, {"error", "Error: disk full"}}, LogStatus::Error},  // failed_result
      {{{"out", "success"}, {"success", "false"}}, LogStatus::Error},
      {{{"out", "success"}, {"success", false}}, LogStatus::Error},
      {{{"out", "fine"}, {"success", "False"}}, LogStatus::Error},
      {{{"out", "fine"}, {"success", true}}, LogStatus::Completed},
      {{{"out", "fine"}, {"error", ""}}, LogStatus::Completed},
      {Json("Error: a bare text"), LogStatus::Completed},
      {Json::array({"Error: in a list"}), LogStatus::Completed},
  };
  for (const auto& tc : cases) {
    nodes.clear();
    auto a = scripted("A");
    a->behaviour = [&](const Json&, int) { return tc.result; };
    auto r = run();
    // The record checked is the third one: the engine's start, the node's start, then the node's
    // result.
    ASSERT_GE(r.logs.size(), 3u);
    EXPECT_EQ(r.logs[2].status, tc.status) << tc.result.dump();
    if (tc.status == LogStatus::Completed) {
      EXPECT_EQ(r.logs[2].message.rfind("Output: ", 0), 0u);
    }
  }
}

TEST_F(EngineTest, ResultTextIsCutTo2000CodePoints) {
  auto a = scripted("A");
  a->behaviour = [](const Json&, int) {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "ắ";
    return Json{{"out", s}};
  };
  auto r = run();
  const std::string& msg = r.logs[2].message;
  EXPECT_EQ(msg.rfind("Output: {'out': '", 0), 0u);
  // The limit applies to the result's text without the label. Its opening {'out': ' takes 9 of the
  // 2000 code points, which leaves 1991 letters of 3 bytes each. With the 8 bytes of the label
  // this makes 8 + 9 + 5973 = 5990 bytes, so a cut counted in bytes would fail.
  EXPECT_EQ(msg.size(), std::string("Output: ").size() + std::string("{'out': '").size() + (2000 - 9) * 3);
}

TEST_F(EngineTest, RaisingNodeKeepsItsEarlierOutputButItsConsumersDoNotRunOnIt) {
  auto a = scripted("A");
  auto l = loop("L");
  auto b = scripted("B");
  auto c = scripted("C");
  a->behaviour = [](const Json&, int) { return Json{{"out", Json::array({"x", "y"})}}; };
  // n is 1 on the second item, so B passes x on and then fails for y. The return type is written
  // out because the braces alone do not give the lambda one.
  b->behaviour = [](const Json& in, int n) -> Json {
    if (n == 1) throw std::runtime_error("second item broke");
    return {{"out", in["in1"]}};
  };
  connect(*a, "out", *l, "items");
  connect(*l, "current_item", *b, "in1");
  connect(*b, "out", *c, "in1");
  l->config.set("delay_ms", 0);
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  EXPECT_EQ(r.outputs["B"]["out"], "x");  // B's first-item output stays in place...
  ASSERT_EQ(c->calls.size(), 1u);         // ...but the second item's failure is no data for C
  EXPECT_TRUE(has(records(r), "B|error|second item broke"));
  EXPECT_TRUE(has(records(r), "C|skipped|Skipped: input from failed node Scripted"));
  // Only B counts as failed; C, skipped because of it, does not add to the number.
  EXPECT_EQ(r.failed_nodes, 1u);
}

TEST_F(EngineTest, BaseExecuteFailureIsANodeError) {
  NodeTypeInfo info;
  info.type_id = "base";
  info.display_name = "Base Node";
  // No factory is set, so the node is a plain BaseNode, whose execute reports that it is not
  // implemented.
  auto n = std::shared_ptr<BaseNode>(create_node(std::make_shared<const NodeTypeInfo>(info)));
  nodes.push_back(n);
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  EXPECT_TRUE(has(records(r), n->id + "|error|Execute not implemented for base"));
}

TEST_F(EngineTest, CycleNodesAreReportedAsSkipped) {
  auto a = scripted("A");
  auto b = scripted("B");
  auto c = scripted("C");
  auto self = scripted("S");
  connect(*a, "out", *b, "in1");
  connect(*b, "out", *a, "in1");
  connect(*b, "out", *c, "in1");  // behind the cycle
  // A node connected to itself waits for its own result and counts as a cycle too.
  connect(*self, "out", *self, "in1");
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  auto recs = records(r);
  ASSERT_EQ(recs.size(), 3u);
  // The number is that of the nodes in the execution order and not in the list: four were added
  // and none can run.
  EXPECT_EQ(recs[0], "engine|started|Starting workflow with 0 nodes");
  EXPECT_EQ(recs[1], "engine|skipped|Not run, part of a cycle or behind one: Scripted (A), Scripted (B), "
                     "Scripted (C), Scripted (S)");
  EXPECT_EQ(recs[2], "engine|completed|Workflow finished successfully");
  EXPECT_TRUE(a->calls.empty());
}

TEST_F(EngineTest, FailingCallbackEndsTheRunAsFailed) {
  scripted("A");
  // An exception from a callback is not tied to a node, so it ends the whole run, whereas one
  // thrown by a node is recorded on that node and the run goes on.
  on_progress = [](int, int, const ExecutionLog&) { throw std::runtime_error("progress view gone"); };
  auto r = run();
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(records(r).back(), "engine|error|Workflow failed: progress view gone");
}

TEST_F(EngineTest, RecordsCarryClockTimeAndEngineNames) {
  scripted("A");
  auto r = run();
  ASSERT_FALSE(r.logs.empty());
  EXPECT_TRUE(std::regex_match(r.logs[0].timestamp, std::regex(R"(\d\d:\d\d:\d\d)")));
  // The engine's own records bear a fixed name, and those of a node the display name of its type.
  EXPECT_EQ(r.logs[0].node_name, "Workflow Engine");
  EXPECT_EQ(r.logs[1].node_name, "Scripted");
  EXPECT_EQ(r.to_json()["logs"][1]["status"], "started");
}

TEST_F(EngineTest, RunAgainClearsLogsAndOutputs) {
  auto a = scripted("A");
  WorkflowEngine engine(nodes, connections, {}, {}, {&clock, &sleeper, false});
  auto first = engine.run();
  auto second = engine.run();
  EXPECT_EQ(first.logs.size(), second.logs.size());
  // The node counts on from the first run, so #1 shows that it really ran again and that its old
  // output was replaced.
  EXPECT_EQ(second.outputs["A"]["out"], "A#1");
}

TEST_F(EngineTest, StartRunsOnAWorkerThreadAndRefusesASecondRun) {
  auto a = scripted("A");
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  // The node holds the worker until the test sets release, so the checks in between surely happen
  // during a run. One condition variable serves both directions, since each side waits for a flag
  // of its own.
  a->behaviour = [&](const Json&, int) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Json{{"out", "done"}};
  };
  std::vector<LogStatus> statuses;
  std::thread::id log_thread;
  // Called on the worker thread; the test reads what it wrote only after wait() has returned.
  on_log = [&](const ExecutionLog& l) {
    log_thread = std::this_thread::get_id();
    statuses.push_back(l.status);
  };
  WorkflowEngine engine(nodes, connections, {}, on_log, {&clock, &sleeper, false});
  RunResult result;
  ASSERT_TRUE(engine.start([&](const RunResult& r) { result = r; }));
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_TRUE(engine.is_running());
  // The first run is still held inside its node, so a second start has to be refused with false
  // rather than queued.
  EXPECT_FALSE(engine.start());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  engine.wait();
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(result.status, RunStatus::Completed);
  EXPECT_NE(log_thread, std::this_thread::get_id());
  // Four records: the engine's start, the node's start, the node's result and the engine's end.
  // The refused start added none.
  EXPECT_EQ(statuses.size(), 4u);
}

}  // namespace
}  // namespace calderix::workflow
