// What keeps a run alive on hostile or runaway data: nesting bounds at every JSON parse,
// the node output cap, the bounded run log, and the services a run hands its nodes.
#include <gtest/gtest.h>

#include "core/util/cancel.h"
#include "core/util/log.h"
#include "fakes/fake_node_services.h"
#include "workflow/nodes/control_nodes.h"
#include "workflow/nodes/text_nodes.h"
#include "workflow/workflow_engine.h"
#include "workflow/wiring.h"
#include "flow.h"

namespace calderix::workflow {
namespace {

std::string nested_text(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }

  std::shared_ptr<BaseNode> add(const std::string& type, const std::string& id, const Json& config = Json::object()) {
    std::shared_ptr<BaseNode> n = node_types()->create(type);
    n->id = id;
    for (const auto& [k, v] : config.items()) n->config.set(k, v);
    nodes.push_back(n);
    return n;
  }
  static const Port& port(const BaseNode& n, const std::string& name) { return testing::port_named(n, name); }
  void connect(const BaseNode& from, const std::string& out, const BaseNode& to, const std::string& in) {
    connections.push_back(testing::wire(from, out, to, in));
  }
  EngineOptions options() {
    EngineOptions o{&clock, &sleeper, false};
    o.services = fake.build();
    return o;
  }
  Json run_node(const std::string& type, const Json& config, const Json& inputs, NodeContext ctx = {}) {
    auto node = node_types()->create(type);
    for (const auto& [k, v] : config.items()) node->config.set(k, v);
    if (!ctx.services) ctx.services = fake.build();
    return node->execute(inputs, ctx);
  }

  std::vector<std::shared_ptr<BaseNode>> nodes;
  Json connections = Json::array();
  FakeClock clock;
  FakeSleeper sleeper{&clock};
  calderix::testing::FakeNodeServices fake;
};

// [ x60,000 ] x60,000 killed the process in the JSON parser node and in the loop's JSON
// modes; every such text now stops at the nesting bound with an in-band message.
TEST_F(Limits, DeeplyNestedJsonStaysInBand) {
  const std::string deep = nested_text(60'000);
  Json parsed = run_node("json_parser", {{"extract_path", "$"}}, {{"json_input", deep}});
  EXPECT_EQ(parsed, (Json{{"result", ""},
                          {"items", Json::array()},
                          {"count", "0"},
                          {"error", "Error: Invalid JSON - JSON nested too deeply (more than 1000 levels)"}}));
  // Python's decoder stops near the same depth; just under it still parses.
  Json fine = run_node("json_parser", {{"extract_path", "$"}}, {{"json_input", nested_text(999)}});
  EXPECT_EQ(fine["count"], "1");

  for (const char* mode : {"Auto", "Parse JSON"}) {
    auto loop = node_types()->create("loop");
    loop->config.set("split_mode", mode);
    NodeContext ctx;
    ctx.services = fake.build();
    Json items = dynamic_cast<const ItemSource&>(*loop).get_all_items({{"items", deep}}, ctx);
    EXPECT_EQ(items, Json::array({deep})) << mode;  // the text itself is the one item
  }
  EXPECT_TRUE(fake.logged("[LoopNode] Failed to parse JSON: " + std::string(50, '[') + "..."));
}

TEST_F(Limits, JsonParserKeepsBigIntegersAndCleanMessages) {
  const std::string doc = R"({"id": 123456789012345678901234567890, "n": -18446744073709551617, "small": 7})";
  EXPECT_EQ(run_node("json_parser", {{"extract_path", "$.id"}}, {{"json_input", doc}})["result"],
            "123456789012345678901234567890");
  EXPECT_EQ(run_node("json_parser", {{"extract_path", "$.n"}}, {{"json_input", doc}})["result"], "-18446744073709551617");
  EXPECT_EQ(run_node("json_parser", {{"extract_path", "$.small"}}, {{"json_input", doc}})["result"], 7);

  Json bad = run_node("json_parser", Json::object(), {{"json_input", "{oops"}});
  const std::string msg = failure_of(bad);
  EXPECT_TRUE(msg.starts_with("Error: Invalid JSON - parse error at line 1")) << msg;
  EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
}

// 26 chained templates of {{var1}}{{var1}} on "ab" reached 268 MB; the template refuses to
// build past the cap, and the engine replaces any output past it.
TEST_F(Limits, TemplateChainStopsAtTheValueCap) {
  auto source = add("manual_input", "src", {{"text", "ab"}});
  std::shared_ptr<BaseNode> prev = source;
  std::string prev_port = "content";
  for (int i = 0; i < 26; ++i) {
    auto t = add("text_template", "t" + std::to_string(i), {{"template", "{{var1}}{{var1}}"}});
    connect(*prev, prev_port, *t, "var1");
    prev = t;
    prev_port = "result";
  }
  EngineOptions o = options();
  o.max_value_bytes = 1 << 20;
  WorkflowEngine engine(nodes, connections, {}, {}, o);
  RunResult r = engine.run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  // 2 bytes doubled 19 times is 1 MiB: the 20th doubling is refused, and the templates
  // behind it do not run on the failure.
  EXPECT_EQ(r.outputs["t18"]["result"].get_ref<const std::string&>().size(), 1u << 20);
  EXPECT_EQ(r.outputs["t19"]["result"], "Error: value too large");
  EXPECT_FALSE(r.outputs.contains("t20"));
  EXPECT_FALSE(r.outputs.contains("t25"));
  EXPECT_EQ(r.failed_nodes, 1u);
}

TEST_F(Limits, EngineReplacesOversizedOutputs) {
  class Big : public BaseNode {
   public:
    using BaseNode::BaseNode;
    Json execute(const Json&, NodeContext&) override {
      Json deep = Json::array();
      for (int i = 0; i < 2000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
      }
      return {{"big", std::string(70'000, 'x')}, {"small", "ok"}, {"deep", std::move(deep)}};
    }
  };
  auto info = std::make_shared<NodeTypeInfo>();
  info->type_id = "big";
  info->display_name = "Big";
  info->outputs = {{"big", PortType::Any, ""}, {"small", PortType::Any, ""}, {"deep", PortType::Any, ""}};
  info->factory = node_factory<Big>();
  std::shared_ptr<BaseNode> n = create_node(info);
  n->id = "B";
  nodes.push_back(n);
  EngineOptions o = options();
  o.max_value_bytes = 1 << 16;
  RunResult r = WorkflowEngine(nodes, connections, {}, {}, o).run();
  EXPECT_EQ(r.outputs["B"], (Json{{"big", "Error: value too large"},
                                  {"small", "ok"},
                                  {"deep", "Error: value nested too deeply"}}));
  EXPECT_EQ(r.logs[2].status, LogStatus::Error);
}

// range 0..1,000,000 -> loop -> math kept 3,000,006 records; the run keeps its first and
// latest records and counts the rest.
TEST_F(Limits, RunLogKeepsFirstAndLatestRecords) {
  auto range = add("range", "R", {{"start", 0}, {"end", 1000}});
  auto loop = add("loop", "L", {{"delay_ms", 0}});
  auto math = add("math_operation", "M", {{"b_value", 1}});
  connect(*range, "range_list", *loop, "items");
  connect(*loop, "current_item", *math, "a");
  std::size_t seen = 0;
  EngineOptions o = options();
  o.log_head = 10;
  o.log_tail = 20;
  WorkflowEngine engine(nodes, connections, {}, [&](const ExecutionLog&) { ++seen; }, o);
  RunResult r = engine.run();
  // start, range started/completed, loop started, 1000 x (item, math started, math
  // completed), loop completed, finished.
  const std::size_t total = 4 + 3 * 1000 + 2;
  EXPECT_EQ(seen, total);  // the live callback still sees every record
  ASSERT_EQ(r.logs.size(), 30u);
  EXPECT_EQ(r.logs_left_out, total - 30);
  EXPECT_EQ(r.logs.front().message, "Starting workflow with 3 nodes");
  EXPECT_EQ(r.logs[8].message, "Executing for item 2");
  EXPECT_EQ(r.logs[9].message, "Output: {'result': 2.0}");
  EXPECT_EQ(r.logs[28].message, "Loop completed: 1000 items processed");
  EXPECT_EQ(r.logs.back().message, "Workflow finished successfully");
  EXPECT_EQ(r.logs[27].message, "Output: {'result': 1000.0}");
  EXPECT_EQ(r.to_json()["logs_left_out"], total - 30);
  EXPECT_EQ(r.outputs["M"]["result"], 1000.0);

  // A run that fits keeps everything and says nothing about left-out records.
  o.log_head = 5000;
  RunResult all = WorkflowEngine(nodes, connections, {}, {}, o).run();
  EXPECT_EQ(all.logs.size(), total);
  EXPECT_EQ(all.logs_left_out, 0u);
  EXPECT_FALSE(all.to_json().contains("logs_left_out"));
}

// Whatever the room, the result keeps exactly the first `head` and the latest `tail` of the
// records the live callback saw, in order, and counts the rest.
TEST_F(Limits, RunLogKeepsHeadAndTailForEveryRoom) {
  auto range = add("range", "R", {{"start", 0}, {"end", 40}});
  auto loop = add("loop", "L", {{"delay_ms", 0}});
  auto math = add("math_operation", "M", {{"b_value", 1}});
  connect(*range, "range_list", *loop, "items");
  connect(*loop, "current_item", *math, "a");
  const std::size_t total = 4 + 3 * 40 + 2;
  struct Case {
    std::size_t head, tail;
  } cases[] = {{10, 20}, {10, 0}, {0, 20}, {0, 0}, {1, 1}, {total - 1, 0}, {total - 1, 1}, {total, 0}, {100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "head " << c.head << ", tail " << c.tail);
    std::vector<std::string> seen;
    EngineOptions o = options();
    o.log_head = c.head;
    o.log_tail = c.tail;
    WorkflowEngine engine(nodes, connections, {}, [&](const ExecutionLog& l) { seen.push_back(l.message); }, o);
    for (int again = 0; again < 2; ++again) {  // a second run of the same engine starts afresh
      seen.clear();
      RunResult r = engine.run();
      ASSERT_EQ(seen.size(), total);
      std::vector<std::string> want(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(c.head, total)));
      const std::size_t tail = std::min(c.tail, total - want.size());
      want.insert(want.end(), seen.end() - static_cast<std::ptrdiff_t>(tail), seen.end());
      std::vector<std::string> kept;
      for (const auto& l : r.logs) kept.push_back(l.message);
      EXPECT_EQ(kept, want);
      EXPECT_EQ(r.logs_left_out, total - want.size());
    }
  }
}

TEST_F(Limits, NodesUseTheRunsServices) {
  auto text = add("manual_input", "T", {{"text", "xabcx"}});
  auto find = add("find_string", "F", {{"search", "ABC"}});
  connect(*text, "content", *find, "text");
  EngineOptions o = options();
  o.debug_lines = true;
  RunResult r = WorkflowEngine(nodes, connections, {}, {}, o).run();
  EXPECT_EQ(r.outputs["F"]["found"], "true");
  EXPECT_TRUE(fake.logged("[FindStringNode] 'ABC' found in text"));
  // The engine's own console lines go to the same sink.
  bool debug = false;
  for (const auto& l : fake.log_lines()) debug = debug || l.starts_with("[Engine Debug] Find String: input 'text'");
  EXPECT_TRUE(debug);

  NodeContext ctx;
  fake.translations["k"] = "dịch";
  ctx.services = fake.build();
  EXPECT_EQ(ctx.t("k", "fallback"), "dịch");
  EXPECT_EQ(ctx.t("other", "fallback"), "fallback");
  EXPECT_EQ(ctx.node_services().api_base(), "http://127.0.0.1:5295");
  EXPECT_EQ(ctx.node_services().program_path("ffmpeg"), "ffmpeg");
  EXPECT_EQ(default_node_services([] { return 6123; }).api_base(), "http://127.0.0.1:6123");
  EXPECT_TRUE(default_node_services().workbooks->unavailable_reason().empty());
}

// The backtracking guard counted per start position: (a+)+b over 40 KB of a...c blocks ran
// for minutes and could not be stopped. Each node run now has one budget, and Stop ends it.
TEST_F(Limits, RegexNodeStopsOnCancel) {
  std::string subject;
  while (subject.size() < 40'000) subject += std::string(18, 'a') + "c";
  subject += "b";
  CancelToken token;
  token.cancel();
  NodeContext ctx;
  ctx.cancel = &token;
  Json out = run_node("regex", Json::object(), {{"text", subject}, {"pattern", "(a+)+b"}}, ctx);
  EXPECT_EQ(out, (Json{{"matches", Json::array()}, {"count", "0"}, {"output", "Regex matching stopped: cancelled"}}));
}

}  // namespace
}  // namespace calderix::workflow

namespace calderix::workflow::testing {
namespace {

// A long list is held once on its way into a loop: the JSON parser leaves out the one of its
// two list outputs that nothing reads, and Python code hands its list on as it converts it.
TEST(ListsHeldOnce, TheParserLeavesOutTheUnreadCopyAndPythonListsArriveWhole) {
  log::set_default_output(false);
  const Json list = Json::array({Json{{"id", 1}, {"title", "a"}}, Json{{"id", 2}, {"title", "b"}}});
  struct Case {
    std::vector<std::string> wired;  // parser outputs wired into a consumer
    std::vector<std::string> keys;   // outputs the parser's result then holds
  };
  const std::vector<Case> cases = {
      {{"items"}, {"items", "count"}},
      {{"result"}, {"result", "count"}},
      {{"result", "items"}, {"result", "items", "count"}},
      {{}, {"result", "items", "count"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wired));
    Flow f;
    auto& text = f.emit(list.dump());
    auto& parser = f.add("json_parser", {{"extract_path", "$"}});
    f.connect(text, "value", parser, "json_input");
    for (const auto& port : c.wired) f.connect(parser, port, f.add("loop", {{"delay_ms", 0}}), "items");
    RunResult r = f.run();
    EXPECT_EQ(r.failed_nodes, 0u);
    const Json& out = Flow::out(r, parser);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) {
      keys.push_back(k);
      if (k != "count") {
        EXPECT_EQ(v, list);
      }
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(out["count"], "2");
    for (const auto& n : f.nodes)
      if (n->node_type() == "loop") {
        EXPECT_EQ(Flow::out(r, *n)["total"], "2");
      }
  }

  // A list the code still refers to elsewhere, and one it does not, arrive whole.
  for (const char* code : {"result = [{'id': i, 'title': str(i)} for i in range(3)]",
                           "a = [{'id': i, 'title': str(i)} for i in range(3)]\nresult = a"}) {
    SCOPED_TRACE(code);
    Flow f;
    auto& py = f.add("python_code", {{"code", code}});
    auto& loop = f.add("loop", {{"delay_ms", 0}});
    f.connect(py, "result", loop, "items");
    RunResult r = f.run();
    EXPECT_EQ(Flow::out(r, py)["result"],
              Json::parse(R"([{"id": 0, "title": "0"}, {"id": 1, "title": "1"}, {"id": 2, "title": "2"}])"));
    EXPECT_EQ(Flow::out(r, loop)["total"], "3");
  }
  log::set_default_output(true);
}

}  // namespace
}  // namespace calderix::workflow::testing
