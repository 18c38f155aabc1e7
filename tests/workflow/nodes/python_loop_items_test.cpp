// A loop whose body is one Python node: its items go to the run's Python together, and the run
// must read exactly as one call per item reads (a loop with a pause between items still runs
// them one by one): every record in its order, every result, every error, Stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "core/util/log.h"
#include "core/util/time_util.h"
#include "fakes/test_support.h"
#include "workflow/flow.h"
#include "stop_when.h"

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using calderix::testing::TempDir;
using testing::Flow;
using testing::StopWhen;

class PythonLoopItems : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
};

Json numbered(int n) {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back(std::to_string(i));
  return items;
}

struct LoopRun {
  RunStatus status;
  std::vector<std::string> records;  // node, status, message
  Json outputs;
};

// `code` over `items` in a loop: with no pause (the items together), or with a pause the fake
// sleeper skips (each item alone). `on_py_log` sees the Python node's records as they come.
LoopRun run_loop(const std::string& code, const Json& items, bool together,
                 std::function<void(const ExecutionLog&)> on_py_log = {}) {
  Flow f;
  FakeSleeper sleeper;
  f.sleeper = &sleeper;
  auto& source = f.emit(items);
  auto& loop = f.add("loop", {{"delay_ms", together ? 0 : 1}});
  auto& py = f.add("python_code", {{"code", code}});
  f.connect(source, "value", loop, "items");
  f.connect(loop, "current_item", py, "text_input");
  // With the console's lines about gathered inputs, as the studio runs.
  EngineOptions o;
  o.services = f.services.build();
  o.sleeper = &sleeper;
  LogCallback on_log;
  if (on_py_log) on_log = [&](const ExecutionLog& l) {
    if (l.node_id == py.id) on_py_log(l);
  };
  f.engine = std::make_unique<WorkflowEngine>(f.nodes, f.connections, ProgressCallback{}, on_log, o);
  RunResult r = f.engine->run();
  LoopRun out{r.status, {}, Json::object()};
  for (const auto* n : {&py, &loop})
    if (r.outputs.contains(n->id)) out.outputs[n == &py ? "py" : "loop"] = r.outputs[n->id];
  for (const auto& l : r.logs) {
    std::string who = l.node_id == py.id ? "py" : l.node_id == loop.id ? "loop" : l.node_id == source.id ? "source" : l.node_id;
    out.records.push_back(who + " " + std::to_string(static_cast<int>(l.status)) + " " + l.message);
  }
  for (const auto& line : f.services.log_lines()) out.records.push_back("console " + line);
  return out;
}

// What the code prints, how it fails and how its process ends, item by item and together.
TEST_F(PythonLoopItems, ItemsTogetherReadAsItemsOneByOne) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string code;
    int items;
  };
  const std::vector<Case> cases = {
      {"prints around the result", "print('start', text_input)\nresult = text_input * 2\nprint('end')", 300},
      // Items that print nothing answer without a wakeup each; one that prints after them has
      // its lines between its own records.
      {"prints now and then", "if int(text_input) % 37 == 5:\n    print('now', text_input)\nresult = text_input", 300},
      // Code that names no module, descriptor or process is answered without looking at the
      // pipe unless it may have written: a warning the code's line raised is such a write.
      {"a warning now and then", "if int(text_input) % 9 == 4:\n    re.compile('[[a' + text_input + ']')\n"
                                 "result = text_input", 40},
      {"the code puts a pipe of its own at 1 on one item",
       "import os\nif text_input == '5':\n    r, w = os.pipe()\n    os.dup2(w, 1)\nprint('line', text_input)\n"
       "result = text_input", 12},
      {"a large result now and then", "result = text_input * (30000 if int(text_input) % 5 == 2 else 1)\n"
                                      "if text_input == '13':\n    print('thirteen')", 40},
      // A list long enough to cross as raw bytes: its answer, small as it is, is not the ring's.
      {"a long list now and then", "result = list(range(2000)) if int(text_input) % 5 == 2 else text_input", 40},
      {"an error now and then", "if int(text_input) % 7 == 3:\n    raise ValueError('bad ' + text_input)\n"
                                "result = text_input", 40},
      {"an empty message", "assert text_input != '5'\nresult = 1", 10},
      {"sys.exit", "import sys\nif text_input == '2':\n    sys.exit(0)\nif text_input == '4':\n    sys.exit(3)\n"
                   "result = text_input", 8},
      {"the process ends", "import os\nif text_input in ('3', '6'):\n    os._exit(5)\nresult = text_input", 9},
      {"the process is killed", "import os, signal\nif text_input == '4':\n    os.kill(os.getpid(), signal.SIGKILL)\n"
                                "result = text_input", 8},
      {"a long line and many lines in one item",
       "if text_input == '1':\n    print('x' * 300000)\n    for i in range(3000):\n        print('line', i)\n"
       "print('after', text_input)", 5},
      {"a line without its end", "import sys\nsys.stdout.write('part ' + text_input)\nresult = 0", 6},
      {"stderr and a child's output", "import sys, subprocess\nprint('err', text_input, file=sys.stderr)\n"
                                      "subprocess.run(['echo', 'child ' + text_input])\nresult = text_input", 5},
      {"the code closes the studio's line", "import os\nos.closerange(3, 4096)\nprint(text_input)\nresult = text_input",
       6},
      {"the code closes the studio's line item after item",
       "import os\nos.closerange(3, 4096)\nprint('line', text_input)\nresult = text_input", 100},
      {"a pipe of the code's own on a high descriptor",
       "import os\nif text_input == '2':\n    r, w = os.pipe()\n    os.dup2(r, 512)\nprint('line', text_input)\n"
       "result = text_input", 200},
      // str() of the value raises: the item fails as alone, runs once, and the process goes on.
      {"a result whose text cannot be made, first and later",
       "import builtins\nbuiltins.runs = getattr(builtins, 'runs', 0) + 1\nprint('run', builtins.runs)\n"
       "class NoText:\n    def __str__(self):\n        raise ValueError('no text')\n"
       "result = NoText() if text_input in ('0', '3') else text_input", 6},
      {"a result whose text prints a line", "class Loud:\n    def __str__(self):\n        print('made', text_input)\n"
                                            "        return 'loud ' + text_input\nprint('item', text_input)\nresult = Loud()", 100},
      {"a result whose text writes without a line's end", "import sys\nclass Loud:\n    def __str__(self):\n"
                                                          "        sys.stdout.write('made ' + text_input)\n"
                                                          "        return 'loud'\nresult = Loud()", 100},
      // A name the process looks at after the code (to keep its definitions) raises there.
      {"a name that raises when looked at, first and later",
       "import builtins\nbuiltins.runs = getattr(builtins, 'runs', 0) + 1\nprint('run', builtins.runs)\n"
       "def helper():\n    pass\nclass Odd:\n    @property\n    def __class__(self):\n        raise RuntimeError('no class')\n"
       "if text_input in ('0', '3'):\n    odd = Odd()\nresult = text_input", 6},
      {"a top-level return", "if text_input == '2':\n    return 'two'\nresult = 'other'", 5},
      {"a result with no JSON form", "result = {1: text_input, 'set': {1}}", 4},
      {"a value too large to hand on", "result = 'y' * (int(text_input) * 70 * 1024 * 1024)", 2},
      {"nothing to run", "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json items = numbered(c.items);
    LoopRun alone = run_loop(c.code, items, false);
    LoopRun together = run_loop(c.code, items, true);
    EXPECT_EQ(together.status, alone.status);
    auto listed = [](const std::vector<std::string>& records) {
      std::string all;
      for (const auto& r : records) all += r.substr(0, 200) + "\n";
      return all;
    };
    ASSERT_EQ(together.records.size(), alone.records.size()) << listed(together.records) << "--\n" << listed(alone.records);
    for (std::size_t i = 0; i < alone.records.size(); ++i)
      ASSERT_EQ(together.records[i].substr(0, 2000), alone.records[i].substr(0, 2000)) << "record " << i;
    EXPECT_EQ(together.outputs, alone.outputs);
  }
}

// Stop while an item runs: the items before it completed, it is stopped, and no item after it
// ran, although the run's Python had them all.
TEST_F(PythonLoopItems, StopDuringAnItemRunsNoItemAfterIt) {
  TempDir dir;
  const fs::path seen = dir.path() / "seen.txt", marker = dir.path() / "holding";
  Flow f;
  auto& source = f.emit(numbered(200));
  auto& loop = f.add("loop", {{"delay_ms", 0}});
  auto& py = f.add("python_code",
                   {{"code", "with open(" + Json(seen.string()).dump() + ", 'a') as f:\n    f.write(text_input + ' ')\n"
                             "print('item', text_input)\n"
                             "if text_input == '120':\n"
                             "    open(" + Json(marker.string()).dump() + ", 'w').close()\n"
                             "    import time\n    time.sleep(60)\n"
                             "result = text_input"}});
  f.connect(source, "value", loop, "items");
  f.connect(loop, "current_item", py, "text_input");
  StopWhen stopper(f, marker);
  RunResult r = f.run();
  stopper.expect_quick();
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(Flow::last_log(r, py).message, "Execution stopped: stopped by user");
  EXPECT_EQ(Flow::last_log(r, loop).message, "Loop completed: 120 items processed");
  std::string expected;
  for (int i = 0; i <= 120; ++i) expected += std::to_string(i) + " ";
  EXPECT_EQ(calderix::testing::read_file(seen), expected);
  // Each item's line between its start and its result, the stopped one's before its stop.
  std::vector<std::string> lines;
  for (const auto& l : r.logs)
    if (l.node_id == py.id && l.message.starts_with("item ")) lines.push_back(l.message);
  ASSERT_EQ(lines.size(), 121u);
  EXPECT_EQ(lines.back(), "item 120");
}

// Stop while short items run one after another: every item that ran to its end before the
// Python process went is one the loop counts, as when each runs alone (there only the item in
// progress can have run without being counted).
TEST_F(PythonLoopItems, StopAmidShortItemsCountsEveryItemThatRan) {
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "together" : "one by one");
    TempDir dir;
    const fs::path seen = dir.path() / "seen.txt", marker = dir.path() / "going";
    Flow f;
    FakeSleeper sleeper;
    f.sleeper = &sleeper;
    auto& source = f.emit(numbered(200000));
    auto& loop = f.add("loop", {{"delay_ms", together ? 0 : 1}});
    auto& py = f.add("python_code",
                     {{"code", "with open(" + Json(seen.string()).dump() + ", 'a') as f:\n    f.write(text_input + ' ')\n"
                               "if text_input == '300':\n"
                               "    open(" + Json(marker.string()).dump() + ", 'w').close()\n"
                               "result = text_input"}});
    f.connect(source, "value", loop, "items");
    f.connect(loop, "current_item", py, "text_input");
    StopWhen stopper(f, marker, std::chrono::milliseconds(0));
    RunResult r = f.run();
    stopper.join();
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    const std::string end = Flow::last_log(r, loop).message;
    const std::string prefix = "Loop completed: ";
    ASSERT_TRUE(end.starts_with(prefix)) << end;
    const std::size_t processed = std::stoul(end.substr(prefix.size()));
    std::size_t written = 0;
    for (char c : calderix::testing::read_file(seen)) written += c == ' ';
    EXPECT_GE(written, processed);
    EXPECT_LE(written, processed + 1) << end;
  }
}

// While the items run ahead the studio looks for their answers now and then instead of being
// woken for each: over items that sleep, the looks cost its thread some milliseconds at most,
// and the run's Python waits for nothing.
TEST_F(PythonLoopItems, LookingForAnswersOfItemsThatSleepSpendsNoCpu) {
  const std::string code = "import time, resource\ntime.sleep(0.5)\n"
                           "u = resource.getrusage(resource.RUSAGE_SELF)\nresult = (u.ru_utime + u.ru_stime) * 1000";
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  LoopRun r = run_loop(code, numbered(4), true);
  ::getrusage(RUSAGE_THREAD, &after);
  ASSERT_EQ(r.status, RunStatus::Completed);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
  const double studio_ms = ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
  EXPECT_LT(studio_ms, 200) << "the studio's thread over four items of 0.5 s";
  // What the run's Python spent from the end of the first item's sleep to the end of the last's.
  std::vector<double> python_ms;
  for (const auto& record : r.records)
    if (record.starts_with("py 1 Output: {'result': ")) python_ms.push_back(std::stod(record.substr(24)));
  ASSERT_EQ(python_ms.size(), 4u);
  EXPECT_LT(python_ms.back() - python_ms.front(), 100) << "the run's Python over three items of 0.5 s";
}

// An item's result is the studio's as soon as it comes, also after an item whose lines were
// held: here item 2 goes on only once the run has recorded item 1's result (or gives up after
// 20 s, saying so).
TEST_F(PythonLoopItems, AResultAfterAHeldItemIsRecordedWhileTheNextRuns) {
  TempDir dir;
  const fs::path go = dir.path() / "go";
  const std::string code = "import os, time\nif text_input == '0':\n    print('first')\nresult = True\n"
                           "if text_input == '2':\n    for _ in range(2000):\n"
                           "        if os.path.exists(" + Json(go.string()).dump() + "):\n            break\n"
                           "        time.sleep(0.01)\n    result = os.path.exists(" + Json(go.string()).dump() + ")";
  int completed = 0;
  LoopRun r = run_loop(code, numbered(3), true, [&](const ExecutionLog& l) {
    if (l.status == LogStatus::Completed && ++completed == 2) std::ofstream(go).put('\n');
  });
  EXPECT_EQ(r.status, RunStatus::Completed);
  ASSERT_EQ(completed, 3);
  EXPECT_EQ(r.outputs["py"]["result"], true) << "item 1's result was recorded only after item 2 ended";
}

// Code that closes the studio's line (its sockets) in every item: the process takes a new line
// each time, and keeps no more descriptors for it at the thousandth item than at the second.
TEST_F(PythonLoopItems, ALineTakenAgainAndAgainKeepsNoMoreDescriptors) {
  const std::string code =
      "import os, stat\nfor fd in range(3, 4096):\n    try:\n        if stat.S_ISSOCK(os.fstat(fd).st_mode):\n"
      "            os.close(fd)\n    except OSError:\n        pass\nresult = len(os.listdir('/proc/self/fd'))";
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "together" : "one by one");
    LoopRun r = run_loop(code, numbered(300), together);
    EXPECT_EQ(r.status, RunStatus::Completed);
    std::vector<std::string> results;
    for (const auto& record : r.records)
      if (record.starts_with("py 1 ")) results.push_back(record);
    ASSERT_EQ(results.size(), 300u);
    EXPECT_EQ(results.back(), results[1]);
  }
}

// Items that close the studio's line finish while the studio is still busy with an earlier
// item's records, and the next item ends the process: each new line the process took before
// its end holds an item's answer, and every one is read (the studio is held in its records
// until the process has ended, so two lines wait there with the end).
TEST_F(PythonLoopItems, EveryLineTakenBeforeTheProcesssEndIsRead) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  const std::string code = "import os\nos.closerange(3, 4096)\nif text_input == '3':\n"
                           "    with open(" + Json(pid_file.string()).dump() + ", 'w') as f:\n"
                           "        f.write(str(os.getpid()))\n    os._exit(3)\nresult = text_input";
  auto ended = [&] {
    std::ifstream in(pid_file);
    std::string pid;
    if (!(in >> pid) || pid.empty()) return false;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // reaped
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  bool held = false;
  auto hold_first_result = [&](const ExecutionLog& l) {
    if (held || l.status != LogStatus::Completed) return;
    held = true;
    while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  const Json items = numbered(8);
  LoopRun alone = run_loop(code, items, false);
  fs::remove(pid_file);
  LoopRun together = run_loop(code, items, true, hold_first_result);
  ASSERT_TRUE(held);
  EXPECT_EQ(together.status, alone.status);
  auto listed = [](const std::vector<std::string>& records) {
    std::string all;
    for (const auto& r : records)
      if (!r.starts_with("console ")) all += r + "\n";
    return all;
  };
  EXPECT_EQ(listed(together.records), listed(alone.records));
  EXPECT_EQ(together.outputs, alone.outputs);
}

}  // namespace
}  // namespace calderix::workflow
