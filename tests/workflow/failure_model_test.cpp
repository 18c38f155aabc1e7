// What a run does with a node's outcome. A node fails when it raised or returned
// failed_result (python_code and custom types also by a top-level "Error: " text): only then
// are its consumers skipped. A `success` output that is false is data for an error branch;
// the node's record is an error and it counts as failed. Texts that begin "Error: " from
// built-in nodes are data. An If runs the branch it takes, and only that one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "fakes/fake_server.h"
#include "fakes/test_support.h"
#include "flow.h"
#include "workflow/custom_nodes/custom_node.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::Answer;
using calderix::testing::FakeServer;

http::Response reply(const Json& body, int status) {
  http::Response r;
  r.status = status;
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// A custom type whose code reports an unsuccessful outcome on purpose.
NodeTypePtr unsuccessful_custom_type() {
  static NodeTypePtr t = custom_node_type(
      {{"id", "test_unsuccessful"},
       {"display_name", "Quota Check"},
       {"outputs", Json::array({{{"name", "success"}}, {{"name", "result"}}})},
       {"execution", {{"type", "python"}, {"code", "success = 'false'\nresult = 'quota exceeded'"}}}});
  return t;
}

class FailureModel : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  calderix::testing::TempDir tmp;
};

std::size_t records_of(const RunResult& r, const BaseNode& n, LogStatus status) {
  std::size_t count = 0;
  for (const auto& l : r.logs)
    if (l.node_id == n.id && l.status == status) ++count;
  return count;
}

// An unsuccessful node (success false) feeds its error branch: an If on `success` whose
// false branch writes a file, a compare on its value, and Python code reading it.
TEST_F(FailureModel, ErrorBranchesRunOnAnUnsuccessfulNode) {
  const fs::path hay = tmp.path() / "hay.txt";
  calderix::testing::write_file(hay, "alpha\nbeta\n");
  struct Source {
    std::string name;
    std::function<BaseNode&(Flow&)> add;
    std::string value_port;  // what compare and python_code read
    std::string value;       // what that port holds
  };
  auto api = [](int status) {
    return [status](Flow& f) -> BaseNode& {
      f.services.respond = [status](const http::Request&) { return reply({{"detail", "no"}}, status); };
      auto& node = f.add("api_request", {{"method", "GET"}});
      f.connect(f.emit("https://api.test/upload"), "value", node, "url");
      return node;
    };
  };
  auto command = [&](const std::string& line) {
    return [line, dir = tmp.path()](Flow& f) -> BaseNode& {
      return f.add("run_command", {{"command", line}, {"cwd", dir.string()}, {"wait_ms", -1}});
    };
  };
  const std::vector<Source> sources = {
      {"api_request 404", api(404), "status_code", "404"},
      {"api_request 500", api(500), "status_code", "500"},
      {"api_request 503", api(503), "status_code", "503"},
      {"run_command grep without a match", command("grep gamma hay.txt"), "stdout", ""},
      {"run_command grep -c printing 0", command("grep -c gamma hay.txt"), "stdout", "0\n"},
      {"browser_action whose command failed",
       [](Flow& f) -> BaseNode& {
         f.services.respond = [](const http::Request& r) {
           if (r.method == http::Method::Post) return reply({{"commandId", "c1"}}, 200);
           return reply({{"success", false}, {"result", "no such element"}}, 200);
         };
         return f.add("browser_action", {{"token", "t"}, {"action", "click"}, {"selector", "#missing"}});
       },
       "result", "no such element"},
      {"custom node saying success false", [](Flow& f) -> BaseNode& { return f.add_type(unsuccessful_custom_type()); },
       "result", "quota exceeded"},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    Flow f;
    BaseNode& source = s.add(f);
    auto& branch = f.add("if_condition");
    const fs::path fallback = tmp.path() / "fallback.txt";
    fs::remove(fallback);
    auto& on_failure = f.add("write_text", {{"full_path", fallback.string()}, {"static_content", "it failed"}});
    auto& on_success = f.add("write_text", {{"full_path", (tmp.path() / "ok.txt").string()}, {"static_content", "ok"}});
    f.connect(source, "success", branch, "condition");
    f.connect(branch, "false_path", on_failure, "content");
    f.connect(branch, "true_path", on_success, "content");
    auto& cmp = f.add("compare", {{"operator", "Equal (==)"}, {"b_value", s.value}});
    f.connect(source, s.value_port, cmp, "a");
    auto& code = f.add("python_code", {{"code", "result = 'seen ' + repr(text_input)"}});
    f.connect(source, s.value_port, code, "text_input");
    RunResult r = f.run();

    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(Flow::last_log(r, source).status, LogStatus::Error) << Flow::last_log(r, source).message;
    EXPECT_EQ(r.failed_nodes, 1u);
    EXPECT_EQ(r.logs.back().message, "Workflow completed with 1 failed node(s)");
    // The error branch ran and wrote its file; the other branch did not run.
    EXPECT_EQ(Flow::last_log(r, on_failure).status, LogStatus::Completed) << Flow::last_log(r, on_failure).message;
    EXPECT_TRUE(fs::exists(fallback));
    EXPECT_EQ(Flow::last_log(r, on_success).message, "Skipped: branch not taken");
    EXPECT_FALSE(fs::exists(tmp.path() / "ok.txt"));
    // The source's outputs reached compare and the code as data.
    ASSERT_TRUE(r.outputs.contains(cmp.id));
    EXPECT_EQ(Flow::out(r, cmp).at("result"), "True");
    ASSERT_TRUE(r.outputs.contains(code.id));
    EXPECT_EQ(Flow::out(r, code).at("result"), "seen " + std::string(s.value == "0\n" ? "'0\\n'" : "'" + s.value + "'"));
  }
}


// python_code and custom types have no other way to say they failed: for them a top-level
// text beginning "Error: " is a failure, and their consumers are skipped.
TEST_F(FailureModel, CodeNodesStillFailByAnErrorText) {
  static NodeTypePtr custom = custom_node_type(
      {{"id", "test_error_text"},
       {"display_name", "Error Text"},
       {"outputs", Json::array({{{"name", "result"}}})},
       {"execution", {{"type", "python"}, {"code", "result = 'Error: the feed is down'"}}}});
  for (int k = 0; k < 2; ++k) {
    Flow f;
    BaseNode& node = k == 0 ? f.add("python_code", {{"code", "result = 'Error: the feed is down'"}}) : f.add_type(custom);
    SCOPED_TRACE(node.node_type());
    auto& writer = f.add("write_text", {{"full_path", (tmp.path() / "x.txt").string()}});
    f.connect(node, "result", writer, "content");
    RunResult r = f.run();
    EXPECT_EQ(r.failed_nodes, 1u);
    EXPECT_EQ(Flow::last_log(r, node).status, LogStatus::Error);
    EXPECT_EQ(Flow::last_log(r, writer).message, "Skipped: input from failed node " + node.display_name());
    EXPECT_FALSE(fs::exists(tmp.path() / "x.txt"));
  }
}

// An If runs one branch: the nodes of the other do not act (no file, no request), are logged
// skipped and are not counted as failed; a node joining both branches runs once with the
// taken branch's value.
TEST_F(FailureModel, AnIfRunsOnlyTheBranchItTakes) {
  for (const bool upload_ok : {true, false}) {
    SCOPED_TRACE(upload_ok ? "condition true" : "condition false");
    FakeServer hook;
    hook.on("*", "/hook", Answer::json({{"ok", true}}));
    Flow f;
    f.services.respond = [](const http::Request& r) { return http::send(r); };
    const fs::path done = tmp.path() / "done.txt", failed = tmp.path() / "failed.txt", joined = tmp.path() / "joined.txt";
    for (const auto& p : {done, failed, joined}) fs::remove(p);

    auto& condition = f.emit(upload_ok ? "true" : "false");
    auto& message = f.add("manual_input", {{"text", "upload of clip.mp4"}});
    auto& url = f.add("manual_input", {{"text", hook.base_url() + "/hook"}});
    auto& branch = f.add("if_condition");
    f.connect(condition, "value", branch, "condition");
    f.connect(message, "content", branch, "data");
    // True branch: a file saying it went well.
    auto& write_done = f.add("write_text", {{"full_path", done.string()}});
    f.connect(branch, "true_path", write_done, "content");
    // False branch: a file and a webhook call; the webhook's URL comes from outside the branch.
    auto& write_failed = f.add("write_text", {{"full_path", failed.string()}});
    f.connect(branch, "false_path", write_failed, "content");
    auto& notify = f.add("api_request", {{"method", "POST"}});
    f.connect(url, "content", notify, "url");
    f.connect(branch, "false_path", notify, "body");
    // Behind a skipped node, skipped in turn.
    auto& after_notify = f.add("write_text", {{"full_path", (tmp.path() / "after.txt").string()}});
    f.connect(notify, "response", after_notify, "content");
    // A join: one input wired to both branches.
    auto& join = f.add("write_text", {{"full_path", joined.string()}, {"append", "append"}});
    f.connect(branch, "true_path", join, "content");
    f.connect(branch, "false_path", join, "content");
    RunResult r = f.run();

    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.failed_nodes, 0u);
    EXPECT_EQ(r.logs.back().message, "Workflow finished successfully");
    const BaseNode& taken = upload_ok ? write_done : write_failed;
    const BaseNode& untaken = upload_ok ? write_failed : write_done;
    EXPECT_EQ(Flow::last_log(r, taken).status, LogStatus::Completed);
    EXPECT_TRUE(fs::exists(upload_ok ? done : failed));
    EXPECT_EQ(records_of(r, untaken, LogStatus::Skipped), 1u);
    EXPECT_EQ(Flow::last_log(r, untaken).message, "Skipped: branch not taken");
    EXPECT_FALSE(fs::exists(upload_ok ? failed : done));
    if (upload_ok) {
      EXPECT_EQ(hook.request_count(), 0u);
      EXPECT_EQ(Flow::last_log(r, notify).message, "Skipped: branch not taken");
      EXPECT_EQ(Flow::last_log(r, after_notify).message, "Skipped: branch not taken");
      EXPECT_FALSE(r.outputs.contains(notify.id));
    } else {
      EXPECT_EQ(hook.request_count(), 1u);
      EXPECT_EQ(Flow::last_log(r, after_notify).status, LogStatus::Completed);
    }
    EXPECT_EQ(records_of(r, join, LogStatus::Started), 1u);
    EXPECT_EQ(Flow::last_log(r, join).status, LogStatus::Completed) << Flow::last_log(r, join).message;
    ASSERT_TRUE(fs::exists(joined));
    EXPECT_EQ(calderix::testing::read_file(joined), "upload of clip.mp4");
  }
}

// Two inputs handed on as a pair: a join of values from different branches.
class PairNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& in, NodeContext&) override {
    return {{"value", Json::array({in.value("a", Json()), in.value("b", Json())})}};
  }
};

NodeTypePtr pair_type() {
  static NodeTypePtr t = [] {
    NodeTypeInfo i;
    i.type_id = "test_pair";
    i.display_name = "Pair";
    i.inputs = {PortSpec{"a", PortType::Any, "", false}, PortSpec{"b", PortType::Any, "", false}};
    i.outputs = {PortSpec{"value", PortType::Any, "", true}};
    i.factory = node_factory<PairNode>();
    return std::make_shared<const NodeTypeInfo>(std::move(i));
  }();
  return t;
}

// A join fed by both branches of one If (`first`) and by a value from inside the taken branch
// of another (`second`) runs: the Ifs whose taken outputs reach it are both sources' lists
// together, so `first`'s untaken wire is answered by its taken one. A node behind the join
// that also takes `second`'s untaken output runs too: the join handed on both Ifs. Either
// wiring order, so a list lost in the merge (either one) shows.
TEST_F(FailureModel, AJoinOfBothBranchesOfAnIfAndAnotherIfsBranchRuns) {
  for (const bool second_wired_first : {false, true}) {
    SCOPED_TRACE(second_wired_first ? "the other If's value wired first" : "the If's branches wired first");
    Flow f;
    auto& yes = f.emit(true);
    auto& first = f.add("if_condition");
    f.connect(yes, "value", first, "condition");
    f.connect(f.emit("from the first If"), "value", first, "data");
    auto& second = f.add("if_condition");
    f.connect(yes, "value", second, "condition");
    f.connect(f.emit("from the second If"), "value", second, "data");
    auto& inside = f.add_type(pair_type());  // inside the second If's taken branch
    f.connect(second, "true_path", inside, "a");
    auto& join = f.add_type(pair_type());
    auto wire_first = [&] {
      f.connect(first, "true_path", join, "a");
      f.connect(first, "false_path", join, "a");
    };
    if (!second_wired_first) wire_first();
    f.connect(inside, "value", join, "b");
    if (second_wired_first) wire_first();
    auto& after = f.add_type(pair_type());
    f.connect(join, "value", after, "a");
    f.connect(second, "false_path", after, "b");
    RunResult r = f.run();

    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(Flow::last_log(r, join).status, LogStatus::Completed) << Flow::last_log(r, join).message;
    ASSERT_TRUE(r.outputs.contains(join.id));
    EXPECT_EQ(Flow::out(r, join)["value"], Json::parse(R"(["from the first If", ["from the second If", null]])"));
    EXPECT_EQ(Flow::last_log(r, after).status, LogStatus::Completed) << Flow::last_log(r, after).message;
  }
}

// Inside a loop the If decides per item; what one item's branch left behind never runs the
// other branch for the next item.
TEST_F(FailureModel, AnIfInALoopTakesItsBranchPerItem) {
  Flow f;
  auto& items = f.emit(Json::array({"keep", "drop", "keep"}));
  auto& loop = f.add("loop", {{"delay_ms", 0}});
  auto& cmp = f.add("compare", {{"operator", "Equal (==)"}, {"b_value", "keep"}});
  auto& branch = f.add("if_condition");
  auto& kept = f.add("write_text", {{"full_path", (tmp.path() / "kept.txt").string()}, {"append", "append"}});
  auto& dropped = f.add("write_text", {{"full_path", (tmp.path() / "dropped.txt").string()}, {"append", "append"}});
  f.connect(items, "value", loop, "items");
  f.connect(loop, "current_item", cmp, "a");
  f.connect(cmp, "result", branch, "condition");
  f.connect(loop, "index", branch, "data");
  f.connect(branch, "true_path", kept, "content");
  f.connect(branch, "false_path", dropped, "content");
  RunResult r = f.run();
  EXPECT_EQ(r.failed_nodes, 0u);
  EXPECT_EQ(calderix::testing::read_file(tmp.path() / "kept.txt"), "02");
  EXPECT_EQ(calderix::testing::read_file(tmp.path() / "dropped.txt"), "1");
  EXPECT_EQ(records_of(r, kept, LogStatus::Skipped), 1u);
  EXPECT_EQ(records_of(r, dropped, LogStatus::Skipped), 2u);
}

// After Stop the loop's record counts the items that completed, not the whole list nor the
// item Stop broke off: Stop between items (as item 1235 begins) and inside one (its Python
// node sleeping in item 3 of 9).
TEST_F(FailureModel, StopInALoopCountsTheItemsThatCompleted) {
  struct Case {
    int items;
    const char* body_type;
    Json body_config;
    const char* body_port;
    std::string stop_at;  // progress message that triggers Stop
    std::string counted;
  } cases[] = {
      {3000, "text_template", {{"template", "item {{var1}}"}}, "var1", "Loop 1235/3000", "Loop completed: 1234 items processed"},
      {9, "python_code", {{"code", "import time\nif text_input == '2':\n    time.sleep(30)\nresult = text_input"}},
       "text_input", "Loop 3/9", "Loop completed: 2 items processed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_at);
    Flow f;
    Json list = Json::array();
    for (int k = 0; k < c.items; ++k) list.push_back(k);
    auto& items = f.emit(list);
    auto& loop = f.add("loop", {{"delay_ms", 0}});
    auto& body = f.add(c.body_type, c.body_config);
    f.connect(items, "value", loop, "items");
    f.connect(loop, "current_item", body, c.body_port);
    EngineOptions o;
    o.debug_lines = false;
    o.services = f.services.build();
    WorkflowEngine* engine = nullptr;
    std::thread stopper;
    auto on_progress = [&](int, int, const ExecutionLog& step) {
      const std::string& message = step.message;
      if (!message.starts_with(c.stop_at)) return;
      if (c.items == 9)
        stopper = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          engine->cancel();
        });
      else
        engine->cancel();
    };
    WorkflowEngine e(f.nodes, f.connections, on_progress, {}, o);
    engine = &e;
    RunResult r = e.run();
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    std::vector<std::string> tail;
    for (std::size_t k = r.logs.size() - 2; k < r.logs.size(); ++k) tail.push_back(r.logs[k].message);
    EXPECT_EQ(tail, (std::vector<std::string>{c.counted, "Workflow cancelled by user"}));
    // The record keeps its English; what the user reads says the loop stopped, not that it
    // was done, in either language.
    const ExecutionLog& end = r.logs[r.logs.size() - 2];
    const std::string count = c.counted.substr(16, c.counted.find(' ', 16) - 16);
    calderix::testing::TempDir dir;
    std::filesystem::copy(calderix::testing::source_dir() / "locales", dir.path() / "locales",
                          std::filesystem::copy_options::recursive);
    config::set_base_dir_for_testing(dir.path());
    config::set_work_dir_for_testing(dir.path());
    i18n::reset_for_testing();
    i18n::init();
    for (const auto& [language, said] : {std::pair{"en", "Loop stopped: " + count + " items processed"},
                                         std::pair{"vi", "Vòng lặp đã dừng: đã xử lý " + count + " mục"}}) {
      ASSERT_TRUE(i18n::set_language(language));
      EXPECT_EQ(shown_message(end), said) << language;
    }
    i18n::reset_for_testing();
    config::reset_dirs_for_testing();
  }
}

// Two nodes with one id: the run is refused, naming the id, before any node runs (a second
// node's results would be read as the first's).
TEST_F(FailureModel, ARepeatedNodeIdIsRefused) {
  Flow f;
  auto& first = f.add("manual_input", {{"text", "first"}});
  auto& second = f.add("manual_input", {{"text", "second"}});
  second.id = first.id;
  auto& writer = f.add("write_text", {{"full_path", (tmp.path() / "out.txt").string()}});
  f.connect(first, "content", writer, "content");
  RunResult r = f.run();
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(r.logs.back().message, "Workflow failed: Two nodes have the id \"" + first.id +
                                       "\": each node needs an id of its own");
  EXPECT_TRUE(r.outputs.empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "out.txt"));
}

// A node waiting for a free job slot says so in the run's log, as a line of the node.
TEST_F(FailureModel, AWaitForAFreeJobSlotIsALineOfTheRun) {
  FakeServer server;
  server.on("*", "/api/v1/youtube/download",
            {Answer::json({{"detail", "Too many download jobs at once"}}, 503).header("Retry-After", "0"),
             Answer::json({{"video_path", "/x/a.mp4"}, {"video_id", "a1"}})});
  Flow f;
  f.services.api_base = server.base_url();
  f.services.respond = [](const http::Request& r) { return http::send(r); };
  auto& download = f.add("video_download");
  f.connect(f.emit("https://a.test/1"), "value", download, "url");
  std::vector<ExecutionLog> seen;
  EngineOptions o;
  o.debug_lines = false;
  o.services = f.services.build();
  WorkflowEngine e(f.nodes, f.connections, {}, [&](const ExecutionLog& l) { seen.push_back(l); }, o);
  RunResult r = e.run();
  EXPECT_EQ(r.failed_nodes, 0u);
  bool in_run = false, live = false;
  for (const auto& l : r.logs)
    in_run = in_run || (l.node_id == download.id && l.status == LogStatus::Info &&
                        l.message == "⏳ Too many download jobs at once: waiting for a free slot");
  for (const auto& l : seen)
    live = live || (l.node_id == download.id && l.message == "⏳ Too many download jobs at once: waiting for a free slot");
  EXPECT_TRUE(in_run);
  EXPECT_TRUE(live);
}

}  // namespace
}  // namespace calderix::workflow::testing
