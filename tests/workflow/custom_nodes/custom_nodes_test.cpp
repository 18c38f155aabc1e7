// Custom node definitions loaded from a home folder and run by the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/util/log.h"
#include "fakes/fake_server.h"
#include "fakes/test_support.h"
#include "workflow/flow.h"
#include "workflow/custom_nodes/custom_node.h"

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::TempDir;
using calderix::testing::write_file;
using testing::Flow;

// Runs Python node definitions from file to result. def builds a definition, put writes it under a
// temporary home, load reads that folder into the fixture's own registry, and a Flow wires nodes
// of the loaded types and runs them. The tests then read outputs, last log records or the requests
// a local FakeServer received. The order put, load, type matters, because type looks only in the
// registry's current snapshot. Unless a test changes it, a definition has inputs x and y, one
// output called result and a number factor that defaults to 2.
Json def(const std::string& id, const std::string& code, Json outputs = Json::array({{{"name", "result"}}})) {
  return {{"id", id},
          {"display_name", "Node " + id},
          {"inputs", {{{"name", "x"}, {"type", "TEXT"}, {"required", false}}, {{"name", "y"}, {"type", "number"}}}},
          {"outputs", std::move(outputs)},
          {"config_fields", {{{"name", "factor"}, {"type", "number"}, {"label", "Factor"}, {"default", 2}}}},
          {"execution", {{"type", "python"}, {"code", code}}}};
}

// The home and the working directory are both temporary: definitions are read from under the home,
// and failing code writes custom_node_error.log to the working directory. These settings and the
// log output switch hold for the whole process, so TearDown has to undo them for the next test.
class CustomNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_default_output(false);
    config::set_home_dir_for_testing(home.path());
    folder = home.path() / ".calderix" / "custom_nodes";
    fs::create_directories(folder / "templates");
    old_cwd = fs::current_path();
    fs::current_path(work.path());
  }
  void TearDown() override {
    // This runs before the TempDir members are destroyed, so the process does not stay in a
    // directory that is about to go.
    fs::current_path(old_cwd);
    config::reset_dirs_for_testing();
    log::set_default_output(true);
  }
  void put(const std::string& file, const std::string& text) { write_file(folder / file, text); }
  // The file is named after the id, so a second definition with the same id replaces the first. A
  // definition without a text id throws here and has to be written with the other overload.
  void put(const Json& d) { put(d["id"].get<std::string>() + ".json", d.dump(2)); }

  // Loads the folder into a registry of its own; the log lines of the load.
  std::vector<std::string> load() {
    // The views passed to the callback are copied into strings, as they need not stay valid once
    // it returns.
    std::vector<std::string> lines;
    reload_custom_node_types(registry, [&](std::string_view l) { lines.emplace_back(l); });
    return lines;
  }
  // Takes a fresh snapshot on each call, so the result follows the latest load. An id that is not
  // registered gives a null pointer.
  NodeTypePtr type(const std::string& id) { return registry.snapshot()->find(id); }

  TempDir home, work;
  fs::path folder, old_cwd;
  // Starts with the built-in types, which is why the size checks compare with the built-in count
  // plus the custom ones.
  NodeRegistry registry{builtin_node_types()};
};

TEST_F(CustomNodes, LoadSkipsBrokenDefinitionsAndKeepsTheOthers) {
  put(def("double_it", "result = inputs.get('x') * config.get('factor', 2)"));
  put("broken.json", "{\"id\": \"broken\", ");
  put("no_id.json", R"({"display_name": "Nameless"})");
  // Neither a definition in a subfolder nor a file of another kind may be loaded; the count of 1
  // in the last log line confirms it for both.
  write_file(folder / "templates" / "t.json", def("from_template", "").dump());
  write_file(folder / "notes.txt", "not a definition");
  auto lines = load();
  auto snap = registry.snapshot();
  EXPECT_EQ(snap->size(), builtin_node_types().size() + 1);
  ASSERT_TRUE(type("double_it"));
  EXPECT_FALSE(type("from_template"));
  EXPECT_TRUE(type("double_it")->is_custom());
  EXPECT_EQ(type("double_it")->class_name, "CustomNode_double_it");
  // def declares x as TEXT and y as number. The capitals do not matter for the first, and the
  // second, which is no port type here, falls back to Any.
  EXPECT_EQ(type("double_it")->inputs[0].type, PortType::Text);
  EXPECT_EQ(type("double_it")->inputs[1].type, PortType::Any);
  int failed = 0;
  for (const auto& l : lines) {
    // Only the beginning is compared, since the rest of the line is the JSON parser's own message.
    // The missing id has a fixed message and is compared whole.
    if (l.starts_with("[CustomNodeLoader] ❌ Failed to load broken.json: ")) ++failed;
    if (l == "[CustomNodeLoader] ❌ Failed to load no_id.json: Node definition must have 'id' field") ++failed;
  }
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(lines.back(), "[NodePalette] Refreshed: 1 custom nodes");

  // A reload sees a deleted definition go.
  fs::remove(folder / "double_it.json");
  // The registry had double_it from the first load, so this shows that a reload replaces the
  // custom types rather than adding to them.
  load();
  EXPECT_EQ(registry.snapshot()->size(), builtin_node_types().size());
}

TEST_F(CustomNodes, StartUpAppendsTheCustomTypesAfterTheBuiltInOnes) {
  put(def("first", "result = 1"));
  put("broken.json", "[");
  NodeRegistry fresh(builtin_node_types());
  // Set up before the load so that the lines written during it are captured, even though SetUp
  // turned the default output off.
  log::Capture capture;
  load_startup_custom_types(fresh);
  auto snap = fresh.snapshot();
  ASSERT_EQ(snap->size(), builtin_node_types().size() + 1);
  EXPECT_EQ(snap->types().back()->type_id, "first");
  EXPECT_TRUE(capture.contains("[NodePalette] Loaded 1 custom node(s)"));
  EXPECT_TRUE(capture.contains("[CustomNodeLoader] ❌ Failed to load broken.json: "));

  // An empty folder: exactly the built-in types.
  fs::remove_all(folder);
  NodeRegistry empty(builtin_node_types());
  load_startup_custom_types(empty);
  EXPECT_EQ(empty.snapshot()->size(), builtin_node_types().size());
  EXPECT_TRUE(capture.contains("[NodePalette] Loaded 0 custom node(s)"));
  // remove_all took the folder itself and not just its files, so the start-up load must have
  // created it again.
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(CustomNodes, RunsWithInputsConfigPrintAndOutputs) {
  put(def("double_it", "print('got', inputs.get('x'))\nresult = inputs.get('x') * config.get('factor', 2)"));
  // The code uses datetime, math and re without importing them, so the node has to provide them.
  // datetime is called directly, so the name must stand for the class and not the module.
  put(def("via_map", "outputs['result'] = {'when': datetime(2024, 1, 2).year, 'm': math.sqrt(16)}\nassert re.match('a', 'abc')",
          Json::array({{{"name", "result"}}, {{"name", "missing"}}})));
  put(def("both", "result = 'plain'\noutputs['result'] = 'map'"));
  put(def("empty", ""));
  load();
  Flow f;
  auto& src = f.emit("ab");
  auto& dbl = f.add_type(type("double_it"), {{"factor", 3}});
  auto& map = f.add_type(type("via_map"));
  auto& both = f.add_type(type("both"));
  auto& empty = f.add_type(type("empty"));
  f.connect(src, "value", dbl, "x");
  RunResult r = f.run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  // The text ab times the configured factor 3 is ababab; the default factor 2 would have given
  // abab.
  EXPECT_EQ(Flow::out(r, dbl), (Json{{"result", "ababab"}}));
  EXPECT_TRUE(f.services.logged("got ab"));
  // A declared output that the code never set is still present, as null, and the warning below
  // names the keys that were found.
  EXPECT_EQ(Flow::out(r, map), (Json{{"result", {{"when", 2024}, {"m", 4.0}}}, {"missing", nullptr}}));
  EXPECT_TRUE(f.services.logged("[Node via_map] Warning: Output 'missing' not found. Available in outputs: ['result']"));
  // When the code sets both the variable result and outputs['result'], the variable wins.
  EXPECT_EQ(Flow::out(r, both), (Json{{"result", "plain"}}));
  // Without code there is not even a null for the declared output: the result is an empty map.
  EXPECT_EQ(Flow::out(r, empty), Json::object());
  EXPECT_TRUE(f.services.logged("[Node empty] No code to execute"));
}

TEST_F(CustomNodes, RaisingCodeIsAnErrorRecordWithThePythonMessage) {
  put(def("fails", "result = 1 / 0"));
  put(def("syntax", "result = ("));
  Json js = def("js", "x");
  // An execution type that cannot be run does not stop the definition from loading; the node
  // reports it when it runs.
  js["execution"]["type"] = "javascript";
  put(js);
  load();
  Flow f;
  auto& fails = f.add_type(type("fails"));
  auto& syntax = f.add_type(type("syntax"));
  auto& other = f.add_type(type("js"));
  RunResult r = f.run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  auto rec = Flow::last_log(r, fails);
  EXPECT_EQ(rec.status, LogStatus::Error);
  EXPECT_EQ(rec.message, "[Node fails] ❌ Execution error: ZeroDivisionError: division by zero");
  EXPECT_EQ(Flow::last_log(r, syntax).status, LogStatus::Error);
  EXPECT_EQ(Flow::last_log(r, other).message, "Unsupported execution type: javascript");
  // Both failures must be in the file, so the second one written may not overwrite the first.
  std::string log = calderix::testing::read_file(work.path() / "custom_node_error.log");
  EXPECT_NE(log.find(" - ZeroDivisionError: division by zero\n"), std::string::npos);
  EXPECT_NE(log.find("Traceback"), std::string::npos);
  EXPECT_NE(log.find(" - SyntaxError: "), std::string::npos);
}

TEST_F(CustomNodes, FetchGoesThroughTheHttpClient) {
  FakeServer server;
  server.on("GET", "/api", Answer::json({{"n", 1}}));
  server.on("GET", "/page", Answer::text("<p>hi</p>").type("text/html"));
  server.on("POST", "/echo", [](const calderix::testing::RecordedRequest& q) { return Answer::text(q.body); });
  put(def("fetcher",
          "a = await fetch(inputs['x'] + '/api')\n"
          "b = await fetch(inputs['x'] + '/page')\n"
          "c = await fetch(inputs['x'] + '/echo', method='POST', json_data={'k': 'v'})\n"
          "result = [a, b, c]"));
  // Nothing listens on this port, so the connection fails and fetch raises inside the code.
  put(def("refused", "result = await fetch('http://127.0.0.1:" + std::to_string(calderix::testing::closed_port()) + "/')"));
  // An answer nested 100,000 deep is an error of its server, never a value.
  server.on("GET", "/deep", Answer::text(std::string(100000, '[') + std::string(100000, ']')).type("application/json"));
  put(def("deep", "result = await fetch(inputs['x'] + '/deep')"));
  load();
  Flow f;
  // Passes the node's requests on to the real HTTP client, so that they reach the FakeServer.
  f.services.respond = [](const http::Request& r) { return http::send(r); };
  auto& src = f.emit(server.base_url());
  auto& fetcher = f.add_type(type("fetcher"));
  auto& refused = f.add_type(type("refused"));
  auto& deep = f.add_type(type("deep"));
  f.connect(src, "value", fetcher, "x");
  f.connect(src, "value", deep, "x");
  RunResult r = f.run();
  // fetch gives a parsed value for the JSON answer and a text for the HTML one. The echoed body
  // shows that json_data was sent as compact JSON.
  EXPECT_EQ(Flow::out(r, fetcher).at("result"), (Json{{{"n", 1}}, "<p>hi</p>", "{\"k\":\"v\"}"}));
  EXPECT_EQ(Flow::last_log(r, refused).status, LogStatus::Error);
  EXPECT_EQ(Flow::last_log(r, deep).status, LogStatus::Error);
  EXPECT_NE(Flow::last_log(r, deep).message.find("The node's server sent an answer nested too deeply (more than 1000 levels)"),
            std::string::npos)
      << Flow::last_log(r, deep).message;
}

TEST_F(CustomNodes, CancelStopsRunningCode) {
  put(def("spin", "while True:\n    pass"));
  load();
  Flow f;
  auto& spin = f.add_type(type("spin"));
  std::thread canceller([&] {
    // The engine appears only once run() is under way, so the thread polls for it, up to 2000
    // times 5 ms, or 10 seconds. The further 150 ms give the code time to enter its loop.
    for (int i = 0; i < 2000 && !f.engine; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    f.engine->cancel();
  });
  RunResult r = f.run();
  canceller.join();
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(Flow::last_log(r, spin).message, "stopped by user");
}

// Code that a Stop left in a long call in C: the run ends at once, and the code never reaches
// the node's services once its call returns, even when it swallows the stop (its run and the
// node's context are gone).
TEST_F(CustomNodes, CodeThatAStopLeftNeverFetchesAfterward) {
  FakeServer server;
  server.on("GET", "/after", Answer::text("late"));
  // The code creates this file as its first step, which tells the canceller that Python is already
  // running it.
  const fs::path marker = work.path() / "holding";
  // The sum over a range stays in C without going back to Python bytecode, so a stop raised
  // meanwhile is delivered only after it. The except clause then swallows the stop, and the code
  // goes on to its fetch. Dumping the path as JSON gives a quoted and escaped text that Python can
  // read as a literal.
  put(def("holder", "open(" + Json(marker.string()).dump() +
                        ", 'w').close()\n"
                        "try:\n"
                        "    n = sum(range(4 * 10 ** 8))\n"
                        "except BaseException:\n"
                        "    pass\n"
                        "result = await fetch(inputs['x'] + '/after')"));
  load();
  {
    // The flow has a block of its own, so that it and its services are destroyed while the code
    // may still be in the long call.
    Flow f;
    f.services.respond = [](const http::Request& r) { return http::send(r); };
    auto& src = f.emit(server.base_url());
    auto& holder = f.add_type(type("holder"));
    f.connect(src, "value", holder, "x");
    std::atomic<std::int64_t> stopped_at{0};
    std::thread canceller([&] {
      for (int i = 0; i < 4000 && !(f.engine && fs::exists(marker)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Taken before cancel(), so the time measured below includes the cancel itself.
      stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
      f.engine->cancel();
    });
    RunResult r = f.run();
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    // The run may not wait for the sum to finish; it has to return within a second of the stop.
    EXPECT_LT(std::chrono::steady_clock::duration(ended - stopped_at.load()), std::chrono::seconds(1));
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    EXPECT_EQ(Flow::last_log(r, holder).status, LogStatus::Cancelled);
  }
  // Python code after it waits for the long call to end, by then the left code's fetch has
  // been refused.
  Flow next;
  auto& py = next.add("python_code", {{"code", "result = 1"}});
  EXPECT_EQ(Flow::out(next.run(), py).at("result"), 1);
  // Leaves time for a request that was wrongly sent to reach the server before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.request_count(), 0u);
}

// The same for a thread the code started: once a Stop has left the code, the thread's fetch is
// refused too (the run, and the node's context, are gone).
TEST_F(CustomNodes, AThreadOfCodeThatAStopLeftNeverFetchesAfterward) {
  FakeServer server;
  server.on("GET", "/after", Answer::text("late"));
  const fs::path marker = work.path() / "waiting";
  // The marker is written just before accept, where the stop finds the code blocked for up to 1.5
  // seconds. The thread wakes after 0.8 seconds, counted from a little earlier, and tries its
  // fetch by then without a run to belong to.
  put(def("waiter", "import asyncio, socket, threading, time\n"
                    "url = inputs['x'] + '/after'\n"
                    "def later():\n"
                    "    time.sleep(0.8)\n"
                    "    try:\n"
                    "        asyncio.run(fetch(url))\n"
                    "    except BaseException:\n"
                    "        pass\n"
                    "threading.Thread(target=later).start()\n"
                    "s = socket.socket()\n"
                    "s.bind(('127.0.0.1', 0))\n"
                    "s.listen(1)\n"
                    "s.settimeout(1.5)\n"
                    "open(" + Json(marker.string()).dump() + ", 'w').close()\n"
                    "try:\n"
                    "    s.accept()\n"
                    "except BaseException:\n"
                    "    pass\n"
                    "result = 1"));
  load();
  {
    Flow f;
    f.services.respond = [](const http::Request& r) { return http::send(r); };
    auto& src = f.emit(server.base_url());
    auto& waiter = f.add_type(type("waiter"));
    f.connect(src, "value", waiter, "x");
    std::thread canceller([&] {
      for (int i = 0; i < 4000 && !(f.engine && fs::exists(marker)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      f.engine->cancel();
    });
    RunResult r = f.run();
    canceller.join();
    EXPECT_EQ(r.status, RunStatus::Cancelled);
  }
  // Two seconds outlast both the thread's sleep of 0.8 seconds and the accept timeout of 1.5
  // seconds, so a fetch that got through would be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(server.request_count(), 0u);
}

// A thread a node's code left running that calls that node's fetch() while a later node runs
// (it waits for the later node to let it go) gets a clear error: its call never reaches the
// later node's services nor crosses the later node's own calls. A thread of the running node
// still fetches.
TEST_F(CustomNodes, AThreadLeftByAnEndedNodeCannotFetchDuringTheNext) {
  FakeServer server;
  server.on("GET", "/late", Answer::text("late"));
  server.on("GET", "/mine", Answer::text("mine"));
  server.on("GET", "/pooled", Answer::text("pooled"));
  // The nodes' codes share one interpreter, so builtins can carry the two events and the outcome
  // from this node to the next. The thread is a daemon, so it cannot hold up the interpreter's
  // exit if go is never set.
  put(def("leaver", "import asyncio, builtins, threading\n"
                    "url = inputs['x'] + '/late'\n"
                    "builtins.go, builtins.seen = threading.Event(), threading.Event()\n"
                    "def later():\n"
                    "    builtins.go.wait()\n"
                    "    try:\n"
                    "        builtins.outcome = asyncio.run(fetch(url))\n"
                    "    except BaseException as e:\n"
                    "        builtins.outcome = 'refused: ' + str(e)\n"
                    "    builtins.seen.set()\n"
                    "threading.Thread(target=later, daemon=True).start()\n"
                    "result = 'left'"));
  // Lets the old thread go before its own fetch, so that the two calls can overlap. It then waits
  // for the thread to finish, at most 30 seconds, and only then reads the outcome.
  put(def("next", "import builtins\n"
                  "builtins.go.set()\n"
                  "mine = await fetch(inputs['x'] + '/mine')\n"
                  "ended = builtins.seen.wait(30)\n"
                  "result = [mine, ended, builtins.outcome]"));
  // Each pool thread needs an event loop of its own, hence asyncio.run in the lambda. Leaving the
  // with block waits for the threads, so their fetches all happen while this node is running.
  put(def("pooled", "import asyncio\n"
                    "from concurrent.futures import ThreadPoolExecutor\n"
                    "with ThreadPoolExecutor(2) as pool:\n"
                    "    got = list(pool.map(lambda u: asyncio.run(fetch(u)), [inputs['x'] + '/pooled'] * 2))\n"
                    "result = got"));
  load();
  Flow f;
  f.services.respond = [](const http::Request& r) { return http::send(r); };
  auto& src = f.emit(server.base_url());
  auto& leaver = f.add_type(type("leaver"));
  auto& next = f.add_type(type("next"));
  auto& pooled = f.add_type(type("pooled"));
  f.connect(src, "value", leaver, "x");
  // The code of next never reads y; the connection is there to make it run after leaver. The one
  // from next to pooled does the same.
  f.connect(leaver, "result", next, "y");
  f.connect(src, "value", next, "x");
  f.connect(next, "result", pooled, "y");
  f.connect(src, "value", pooled, "x");
  RunResult r = f.run();
  ASSERT_TRUE(r.outputs.contains(next.id));
  const Json got = Flow::out(r, next).at("result");
  ASSERT_TRUE(got.is_array() && got.size() == 3) << got.dump();
  EXPECT_EQ(got[0], "mine");
  EXPECT_EQ(got[1], true);
  EXPECT_EQ(got[2], "refused: fetch() was called after its node had ended") << got.dump();
  EXPECT_EQ(Flow::out(r, pooled).at("result"), Json({"pooled", "pooled"}));
  // The refusal text alone would not prove that nothing was sent, so the server's own list is
  // searched for the path as well.
  std::size_t late = 0;
  for (const auto& q : server.requests()) late += q.path == "/late";
  EXPECT_EQ(late, 0u);
}

// Code that closes every descriptor from 3 up (daemon-style code) still fetches; the node then
// fails as the same code fails in a script (its event loop's descriptors are gone too), and
// the next node runs and fetches.
TEST_F(CustomNodes, CodeThatClosesItsDescriptorsStillFetches) {
  FakeServer server;
  server.on("GET", "/after", Answer::text("after"));
  put(def("closer", "import os\n"
                    "os.closerange(3, os.sysconf('SC_OPEN_MAX'))\n"
                    "result = await fetch(inputs['x'] + '/after')"));
  put(def("fetcher", "result = await fetch(inputs['x'] + '/after')"));
  load();
  Flow f;
  f.services.respond = [](const http::Request& r) { return http::send(r); };
  auto& src = f.emit(server.base_url());
  auto& closer = f.add_type(type("closer"));
  auto& next = f.add_type(type("fetcher"));
  f.connect(src, "value", closer, "x");
  f.connect(src, "value", next, "x");
  RunResult r = f.run();
  EXPECT_NE(Flow::last_log(r, closer).message.find("Execution error"), std::string::npos)
      << Flow::last_log(r, closer).message;
  // This node depends only on the source, so the failure of closer does not skip it. A missing
  // output reads as null here and fails the comparison instead of throwing.
  EXPECT_EQ(r.outputs.contains(next.id) ? Flow::out(r, next).value("result", Json()) : Json(), "after");
  // One request from each node: closer's fetch reached the server although the node failed in the
  // end.
  EXPECT_EQ(server.request_count(), 2u);
}

// The code runs as written: a text over several lines (a prompt, a query) keeps its lines as
// they are, and sys.exit() or sys.exit(0) ends it as a script that succeeds, with the outputs
// it had (another exit code fails it), as in a python_code node.
TEST_F(CustomNodes, CodeRunsAsWrittenInsideTheNodesFunction) {
  // Each case names the value result must have after the run. In exit_in_a_block the loop sets
  // result to 0, then to 1, and exits there, so 1 is expected and not 2. In exit_zero the 7 comes
  // from the outputs map, which has to survive the exit just as the variable does.
  struct Case {
    const char* id;
    const char* code;
    Json expected;  // null: the node fails
  } cases[] = {
      {"lines", "result = '''first\nsecond\n  third'''", "first\nsecond\n  third"},
      {"continued", "result = 'a\\\nb'", "ab"},
      {"in_a_function", "def f():\n    return '''x\ny'''\nresult = f()", "x\ny"},
      {"exit", "import sys\nresult = 'kept'\nsys.exit()\nresult = 'not reached'", "kept"},
      {"exit_zero", "import sys\noutputs['result'] = 7\nsys.exit(0)", 7},
      {"exit_in_a_block", "import sys\nfor i in range(3):\n    result = i\n    if i == 1:\n        sys.exit(0)", 1},
      {"exit_two", "import sys\nresult = 1\nsys.exit(2)", nullptr},
  };
  for (const auto& c : cases) put(def(c.id, c.code));
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Flow f;
    auto& n = f.add_type(type(c.id));
    RunResult r = f.run();
    if (c.expected.is_null()) {
      EXPECT_EQ(Flow::last_log(r, n).status, LogStatus::Error);
      continue;
    }
    EXPECT_EQ(Flow::last_log(r, n).status, LogStatus::Completed) << Flow::last_log(r, n).message;
    EXPECT_EQ(r.outputs.contains(n.id) ? Flow::out(r, n).value("result", Json()) : Json(), c.expected);
  }
}

TEST_F(CustomNodes, PortRecordWithoutNameFailsOnlyWhenANodeIsMade) {
  Json d = def("nameless_port", "result = 1");
  d["inputs"].push_back({{"type", "text"}});
  auto t = custom_node_type(d);
  // custom_node_type accepted the port without a name; the error comes when a node's ports are
  // made. A missing id, below, is refused while the type itself is built.
  EXPECT_THROW(create_node(t), std::exception);
  EXPECT_THROW(custom_node_type(Json{{"display_name", "x"}}), std::exception);
}

TEST_F(CustomNodes, SaveWritesTheDefinitionFile) {
  // The loader is given no folder, so it finds the one under the temporary home that SetUp
  // configured.
  CustomNodeLoader loader;
  auto path = loader.save_node_definition(def("saved", "result = 1"));
  EXPECT_EQ(path, folder / "saved.json");
  EXPECT_EQ(loader.load_node_from_file(path)->type_id, "saved");
  // The id becomes the file name, so an id that would lead out of the folder has to throw.
  EXPECT_THROW(loader.save_node_definition(def("../evil", "")), std::exception);
}

}  // namespace
}  // namespace calderix::workflow
