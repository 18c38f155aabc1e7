// python_code, run_command and batch_process run by the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include "core/util/log.h"
#include "core/util/process.h"
#include "fakes/test_support.h"
#include "workflow/flow.h"
#include "stop_when.h"

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using calderix::testing::TempDir;
using calderix::testing::write_file;
using testing::Flow;
using testing::run_and_stop;
using testing::StopWhen;

// A Python string literal of `s`.
std::string py_quoted(const std::string& s) { return "'" + s + "'"; }

class CodeNodes : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  TempDir dir;
};

// Runs one python_code node with `code`, its json_input fed `value`; gives its result, the
// status of its log record and its failure ("Error: ...", empty when it did not fail).
Json python_result(const std::string& code, const Json& value, LogStatus* log_status = nullptr,
                   std::string* failure = nullptr) {
  Flow f;
  auto& src = f.emit(value);
  auto& py = f.add("python_code", {{"code", code}});
  f.connect(src, "value", py, "json_input");
  RunResult r = f.run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  if (log_status) *log_status = Flow::last_log(r, py).status;
  if (failure) *failure = failure_of(Flow::out(r, py));
  return Flow::out(r, py).at("result");
}

TEST_F(CodeNodes, PythonValuesInAndOut) {
  struct Case {
    const char* code;
    Json in;
    Json expected;
  } cases[] = {
      {"result = json_input", Json{1, "two", nullptr, true, 2.5}, Json{1, "two", nullptr, true, 2.5}},
      {"result = json_input", Json{{"b", 1}, {"a", {{"x", Json::array()}}}}, Json{{"b", 1}, {"a", {{"x", Json::array()}}}}},
      {"result = json_input is None", nullptr, true},
      {"result = [len(json_input), json_input.upper()]", "héllo ✓", Json{7, "HÉLLO ✓"}},
      {"result = (1, 2)", nullptr, Json{1, 2}},
      {"result = {1: 'a'}", nullptr, Json{{"1", "a"}}},
      {"result = 2 ** 70", nullptr, "1180591620717411303424"},
      {"result = {1, 2}", nullptr, "{1, 2}"},
      {"result = json.dumps({'a': math.floor(2.5)})", nullptr, "{\"a\": 2}"},
      {"return len(json_input)", "abc", 3},
      {"x = 1", nullptr, ""},
      {"", "ignored", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(python_result(c.code, c.in), c.expected) << c.code;
}

// A `return` Python refuses at the top level of the code becomes the assignment (`return
// result` a comment), with a console line each; one inside a function, a method, a class or a
// string is Python's, as is all of code that does not parse.
TEST_F(CodeNodes, ReturnIsRewrittenOnlyWherePythonRefusesIt) {
  const std::string fixed = "[PythonCode] Auto-fixed 'return' to 'result = '";
  const std::string removed = "[PythonCode] Removed 'return result' line";
  struct Case {
    const char* name;
    const char* code;
    Json result;
    std::string failure;  // empty: none
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"top level", "return len(json_input)", 3, "", {fixed}},
      {"top level in a block", "if json_input:\n    return json_input.upper()\nelse:\n    return 0", "ABC", "", {fixed, fixed}},
      {"return result", "result = 4\nreturn result", 4, "", {removed}},
      {"a function", "def f(x):\n    return x * 2\nresult = f(3)", 6, "", {}},
      {"a function on its def line", "def f(x): return x * 2\nresult = f(4)", 8, "", {}},
      {"a sort key", "def key(w):\n    return len(w)\nresult = sorted(['ccc', 'a', 'bb'], key=key)", Json{"a", "bb", "ccc"}, "", {}},
      {"a method", "class A:\n    def m(self):\n        return 42\nresult = A().m()", 42, "", {}},
      {"nested functions", "def outer():\n    def inner():\n        return 5\n    return inner() + 1\nresult = outer()", 6, "", {}},
      {"a lambda beside a top-level return", "key = lambda w: -len(w)\nreturn sorted(['a', 'bb'], key=key)", Json{"bb", "a"}, "", {fixed}},
      {"a class body", "class A:\n    return 1\nresult = 2", "", "Error: 'return' outside function (<string>, line 2)", {}},
      {"a string", "text = '''\nreturn me\n'''\nresult = text.strip()", "return me", "", {}},
      {"a comment", "# return 5\nresult = 1", 1, "", {}},
      {"return(", "return(2 * 3)", 6, "", {fixed}},
      {"a continued line", "return (1 +\n        2)", 3, "", {fixed}},
      {"a line continued by a backslash", "return 1 + \\\n    2", 3, "", {fixed}},
      {"a syntax error elsewhere", "def f():\n    return 1\nresult = f(", "", "Error: '(' was never closed (<string>, line 3)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    auto& src = f.emit("abc");
    auto& py = f.add("python_code", {{"code", c.code}});
    f.connect(src, "value", py, "json_input");
    RunResult r = f.run();
    EXPECT_EQ(Flow::out(r, py).at("result"), c.result) << Flow::last_log(r, py).message;
    EXPECT_EQ(failure_of(Flow::out(r, py)), c.failure);
    std::vector<std::string> notes;
    for (const auto& line : f.services.log_lines())
      if (line.find("[PythonCode]") != std::string::npos) notes.push_back(line);
    EXPECT_EQ(notes, c.notes);
  }
}

// A `return` at the top level ends the code there, as it ends a function: its value is the
// result, and a bare `return` keeps the result bound so far (code written as a function's body:
// guard clauses, a loop that returns what it found). What comes after it does not run.
TEST_F(CodeNodes, ATopLevelReturnEndsTheCodeThere) {
  struct Case {
    const char* name;
    const char* code;
    std::optional<std::string> text;  // text_input; none: not wired
    Json result;
    std::vector<std::string> lines = {};
  };
  const std::string words = "words = text_input.split()\n";
  const std::string loop = words + "for w in words:\n    if w.startswith('b'):\n        return 'found ' + w\nreturn 'none'";
  const std::string guard = "if not text_input:\n    return 'empty input'\nreturn text_input.upper()";
  const Case cases[] = {
      {"a guard clause taken", guard.c_str(), std::nullopt, "empty input"},
      {"a guard clause passed", guard.c_str(), "abc", "ABC"},
      {"a loop that finds", loop.c_str(), "apple banana cherry", "found banana"},
      {"a loop that does not", loop.c_str(), "apple cherry", "none"},
      {"a bare return keeps the result", "result = 'early'\nif True:\n    return\nresult = 'late'", "x", "early"},
      {"a bare return before any result", "return\nresult = 1", "x", ""},
      {"return result ends it too", "result = 1\nif True:\n    return result\nresult = 2", "x", 1},
      {"a while loop", "n = 0\nwhile n < 100:\n    n += 1\n    if n % 3 == 0:\n        return n", "x", 3},
      {"nothing after it runs", "return 1\nprint('after')", "x", 1},
      {"a bare except does not take it", "try:\n    return 'kept'\nexcept:\n    result = 'caught'", "x", "kept"},
      {"except BaseException does not take it", "try:\n    return 'kept'\nexcept BaseException:\n    result = 'caught'", "x", "kept"},
      {"finally runs", "try:\n    return 'a'\nfinally:\n    print('finally ran')", "x", "a", {"finally ran"}},
      {"inside a with", "import contextlib\nwith contextlib.suppress(ValueError):\n    return 1\nresult = 2", "x", 1},
      {"in an except handler", "try:\n    1 / 0\nexcept ZeroDivisionError:\n    return 'handled'\nresult = 'no'", "x", "handled"},
      // The code's globals are its own, as python3 gives them, while it returns too.
      {"its globals while it returns", "return [n for n in globals() if 'return' in n]", "x", Json::array()},
      {"its globals in a try with a finally",
       "try:\n    return sorted(n for n in globals() if 'return' in n)\nfinally:\n    pass", "x", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    auto& py = f.add("python_code", {{"code", c.code}});
    if (c.text) f.connect(f.emit(*c.text), "value", py, "text_input");
    RunResult r = f.run();
    std::vector<std::string> lines;
    for (const auto& l : r.logs)
      if (l.node_id == py.id && l.status == LogStatus::Info) lines.push_back(l.message);
    EXPECT_EQ(Flow::out(r, py).at("result"), c.result) << Flow::last_log(r, py).message;
    EXPECT_EQ(failure_of(Flow::out(r, py)), "");
    EXPECT_EQ(lines, c.lines);
  }
}

// The code's sys.path is the one `python3 -c` run in its working folder has (the folder first,
// as ''), so it imports the user's module beside it; the process's own files are not on it, and
// a module of the folder named as one the process uses itself changes nothing of its own work.
TEST_F(CodeNodes, CodeImportsTheModulesBesideIt) {
  write_file(dir / "clip_helpers.py", "def shout(s):\n    return s.upper() + '!'\n");
  // Named as modules the process loads when it needs them (a traceback, a return's rewrite).
  for (const char* own : {"ast.py", "traceback.py", "asyncio.py"}) write_file(dir / own, "raise ImportError('the folder's own')\n");
  process::Options in_folder;
  in_folder.working_dir = dir.path();
  const process::Result python_c =
      process::run("/usr/bin/python3", {"-c", "import sys, json; print(json.dumps(sys.path))"}, in_folder);
  ASSERT_TRUE(python_c.ok()) << python_c.err;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Flow f;
  auto& src = f.emit("clip");
  auto& helper = f.add("python_code", {{"code", "import clip_helpers, sys\nresult = [clip_helpers.shout(text_input), sys.path]"}});
  auto& failing = f.add("python_code", {{"code", "return 1 / 0"}});
  auto& after = f.add("python_code", {{"code", "import clip_helpers\nresult = clip_helpers.shout('b')"}});
  f.connect(src, "value", helper, "text_input");
  f.connect(helper, "result", failing, "json_input");
  f.connect(src, "value", after, "json_input");
  RunResult r = f.run();
  fs::current_path(before);
  EXPECT_EQ(Flow::out(r, helper).at("result"), (Json{"CLIP!", Json::parse(python_c.out)}));
  EXPECT_EQ(failure_of(Flow::out(r, failing)), "Error: division by zero");
  EXPECT_EQ(Flow::out(r, after).at("result"), "B!");
}

// A wait costs no CPU beyond a bound: the studio's thread over a node that sleeps a second, and
// the run's Python over a second the studio spends between two of its nodes, each spend some
// milliseconds at most; a wait that looks without sleeping would spend the whole second.
TEST_F(CodeNodes, WaitingForTheOtherSideSpendsNoCpu) {
  const char* cpu = "import resource\nu = resource.getrusage(resource.RUSAGE_SELF)\nresult = (u.ru_utime + u.ru_stime) * 1000";
  Flow f;
  auto& first = f.add("python_code", {{"code", cpu}});
  auto& sleeps = f.add("python_code", {{"code", "import time\ntime.sleep(1)\nresult = 'slept'"}});
  auto& pause = f.add("sleep", {{"delay_seconds", 1}});
  auto& last = f.add("python_code", {{"code", cpu}});
  f.connect(first, "result", sleeps, "json_input");
  f.connect(sleeps, "result", pause, "input");
  f.connect(pause, "output", last, "json_input");
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  RunResult r = f.run();
  ::getrusage(RUSAGE_THREAD, &after);
  ASSERT_EQ(Flow::out(r, sleeps).at("result"), "slept");
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
  const double studio_ms = ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
  const double python_ms = Flow::out(r, last).at("result").get<double>() - Flow::out(r, first).at("result").get<double>();
  EXPECT_LT(studio_ms, 200) << "the studio's thread over a run that waits 2 s";
  EXPECT_LT(python_ms, 200) << "the run's Python over a node that sleeps 1 s and a pause of 1 s";
}

// What threads of the code print, and the programs they start, are the node's lines, in order.
TEST_F(CodeNodes, ThreadsOfTheCodeWriteToTheNodesLines) {
  Flow f;
  auto& py = f.add("python_code", {{"code", "import threading, subprocess, sys\n"
                                             "from concurrent.futures import ThreadPoolExecutor\n"
                                             "print('before')\n"
                                             "t = threading.Thread(target=lambda: print('from a thread'))\n"
                                             "t.start(); t.join()\n"
                                             "t = threading.Thread(target=lambda: sys.stderr.write('thread error\\n'))\n"
                                             "t.start(); t.join()\n"
                                             "with ThreadPoolExecutor(1) as ex: ex.submit(print, 'from a pool thread').result()\n"
                                             "t = threading.Thread(target=lambda: subprocess.run(['echo', 'a thread child']))\n"
                                             "t.start(); t.join()\n"
                                             "print('after')\n"
                                             "result = 1"}});
  ::testing::internal::CaptureStdout();
  RunResult r = f.run();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("thread"), std::string::npos) << out.substr(0, 200);
  std::vector<std::string> printed;
  for (const auto& l : r.logs)
    if (l.node_id == py.id && l.status == LogStatus::Info) printed.push_back(l.message);
  EXPECT_EQ(printed, (std::vector<std::string>{"before", "from a thread", "thread error", "from a pool thread",
                                               "a thread child", "after"}));
}

// Stop while the code waits for a shell: the node says it was stopped, never the studio's
// own workings.
TEST_F(CodeNodes, StopPutsNothingOfTheStudioInTheNodesLog) {
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    const fs::path marker = dir / "waiting";
    fs::remove(marker);
    Flow f;
    auto& py = f.add("python_code", {{"code", "import os\nopen(" + Json(marker.string()).dump() +
                                                  ", 'w').close()\nos.system('sleep 30')\nresult = 1"}});
    StopWhen stop(f, marker, std::chrono::milliseconds(10 * k));
    RunResult r = f.run();
    stop.expect_quick();
    EXPECT_EQ(Flow::last_log(r, py).message, "Execution stopped: stopped by user");
    EXPECT_EQ(failure_of(Flow::out(r, py)), "Error: stopped by user");
    for (const auto& l : r.logs) {
      EXPECT_EQ(l.message.find("Traceback"), std::string::npos) << l.message;
      EXPECT_EQ(l.message.find("calderix"), std::string::npos) << l.message;
    }
  }
}

TEST_F(CodeNodes, PythonLinesInputJoinsListItems) {
  Flow f;
  auto& src = f.emit(Json{"a", 2, "c"});
  auto& py = f.add("python_code", {{"code", "result = lines_input"}});
  f.connect(src, "value", py, "lines_input");
  EXPECT_EQ(Flow::out(f.run(), py).at("result"), "a\n2\nc");
}

TEST_F(CodeNodes, PythonErrorsComeBackInBand) {
  LogStatus status = LogStatus::Info;
  std::string failure;
  EXPECT_EQ(python_result("result = 1 / 0", nullptr, &status, &failure), "");
  EXPECT_EQ(failure, "Error: division by zero");
  EXPECT_EQ(status, LogStatus::Error);
  EXPECT_EQ(python_result("result = (", nullptr, &status, &failure), "");
  EXPECT_TRUE(failure.starts_with("Error: ")) << failure;
  EXPECT_EQ(status, LogStatus::Error);
  // The next run is not disturbed by the failed one.
  EXPECT_EQ(python_result("result = 5", nullptr), 5);
}

TEST_F(CodeNodes, CancelStopsABusyLoop) {
  Flow f;
  auto& py = f.add("python_code", {{"code", "while True:\n    pass"}});
  auto& after = f.add("python_code", {{"code", "result = 'ran'"}});
  f.connect(py, "result", after, "text_input");
  auto begun = std::chrono::steady_clock::now();
  RunResult r = run_and_stop(f);
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EXPECT_EQ(Flow::out(r, py).at("result"), "");
  EXPECT_EQ(failure_of(Flow::out(r, py)), "Error: stopped by user");
  EXPECT_FALSE(r.outputs.contains(after.id));
  // The interpreter is usable afterwards, and an old cancel does not fire into new code.
  EXPECT_EQ(python_result("import time\ntime.sleep(0.2)\nresult = 1", nullptr), 1);
}

TEST_F(CodeNodes, CancelEndsASleepAtOnce) {
  for (const char* code : {"import time\ntime.sleep(30)\nresult = 1", "from time import sleep\nsleep(30.5)\nresult = 1"}) {
    Flow f;
    auto& py = f.add("python_code", {{"code", code}});
    auto begun = std::chrono::steady_clock::now();
    RunResult r = run_and_stop(f);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << code;
    EXPECT_EQ(r.status, RunStatus::Cancelled) << code;
    EXPECT_EQ(failure_of(Flow::out(r, py)), "Error: stopped by user") << code;
  }
  // Outside a stop, sleep still sleeps and checks its argument.
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(python_result("import time\ntime.sleep(0.3)\nresult = 1", nullptr), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));
  std::string failure;
  python_result("import time\ntime.sleep(-1)", nullptr, nullptr, &failure);
  EXPECT_EQ(failure, "Error: sleep length must be non-negative");
}

TEST_F(CodeNodes, CancelIsNotCaughtByExceptAll) {
  Flow f;
  auto& py = f.add("python_code", {{"code", "while True:\n    try:\n        while True: pass\n    except Exception:\n        pass"}});
  RunResult r = run_and_stop(f);
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(failure_of(Flow::out(r, py)), "Error: stopped by user");
}

// os._exit, os.abort and a crash in native code end the run's Python process, never the studio: the node
// fails saying how Python ended, and the run's next code gets a new process.
TEST_F(CodeNodes, PythonCodeCannotEndTheStudio) {
  struct Case {
    const char* code;
    std::string failure;
  } cases[] = {
      {"import os\nos._exit(3)", "Error: Python ended with exit code 3"},
      {"import os\nos.abort()", "Error: Python ended by signal 6 (Aborted)"},
      {"import posix\nposix._exit(0)", "Error: Python ended with exit code 0"},
      {"import ctypes\nctypes.string_at(0)", "Error: Python ended by signal 11 (Segmentation fault)"},
      {"import sys\nsys.exit(2)", "Error: SystemExit: 2"},
      {"raise SystemExit('bye')", "Error: SystemExit: bye"},
  };
  for (const auto& c : cases) {
    LogStatus status = LogStatus::Info;
    std::string failure;
    EXPECT_EQ(python_result(c.code, nullptr, &status, &failure), "") << c.code;
    EXPECT_EQ(status, LogStatus::Error) << c.code;
    EXPECT_EQ(failure, c.failure) << c.code;
  }
  // Still here, and the interpreter still runs code.
  EXPECT_EQ(python_result("result = 5", nullptr), 5);
  // In the same run too.
  Flow f;
  auto& ended = f.add("python_code", {{"code", "import os\nos._exit(1)"}});
  auto& next = f.add("python_code", {{"code", "result = 6"}});
  RunResult r = f.run();
  EXPECT_EQ(failure_of(Flow::out(r, ended)), "Error: Python ended with exit code 1");
  EXPECT_EQ(Flow::out(r, next).at("result"), 6);
}

// A successful exit (no code, 0, False) ends the code as Python ends a script that succeeds:
// the node gives what the code left in `result`; any other exit fails it.
TEST_F(CodeNodes, PythonSuccessfulExitKeepsTheResult) {
  struct Case {
    const char* code;
    Json result;
    std::string failure;
  } cases[] = {
      {"import sys\nresult = 3\nsys.exit(0)\nresult = 4", 3, ""},
      {"import sys\nresult = [1]\nsys.exit()", Json{1}, ""},
      {"result = 'x'\nraise SystemExit", "x", ""},
      {"import sys\nresult = 5\nsys.exit(False)", 5, ""},
      {"import sys\nsys.exit(None)", "", ""},
      {"import sys\nresult = 3\nsys.exit(1)", "", "Error: SystemExit: 1"},
      {"import sys\nresult = 3\nsys.exit('failed here')", "", "Error: SystemExit: failed here"},
  };
  for (const auto& c : cases) {
    LogStatus status = LogStatus::Info;
    std::string failure;
    EXPECT_EQ(python_result(c.code, nullptr, &status, &failure), c.result) << c.code;
    EXPECT_EQ(failure, c.failure) << c.code;
    EXPECT_EQ(status, c.failure.empty() ? LogStatus::Completed : LogStatus::Error) << c.code;
  }
}

TEST_F(CodeNodes, PythonPrintGoesToTheRunLogBounded) {
  Flow f;
  auto& py = f.add("python_code", {{"code", "print('hello', 42, sep=', ')\nfor i in range(1500):\n    print(i)\nresult = 1"}});
  RunResult r = f.run();
  std::vector<std::string> printed;
  for (const auto& l : r.logs)
    if (l.node_id == py.id && l.status == LogStatus::Info) printed.push_back(l.message);
  ASSERT_EQ(printed.size(), 1001u);
  EXPECT_EQ(printed.front(), "hello, 42");
  EXPECT_EQ(printed[999], "998");
  EXPECT_EQ(printed.back(), "... further output left out");
  EXPECT_EQ(Flow::out(r, py).at("result"), 1);
  EXPECT_FALSE(f.services.logged("hello, 42"));
}

TEST_F(CodeNodes, EverythingWrittenToStdoutAndStderrGoesToTheBoundedLines) {
  Flow f;
  auto& py = f.add("python_code",
                   {{"code",
                     "import os, sys\n"
                     "sys.stdout.write('a' * 20_000_000)\n"  // one line far beyond the bound
                     "sys.stdout.write('\\npartial ')\n"
                     "print('joined', end='!\\n')\n"
                     "sys.stderr.write('err line\\n')\n"
                     "print('to stderr', file=sys.stderr)\n"
                     "os.write(1, b'os line\\n')\n"
                     "os.write(2, b'os err\\n')\n"
                     "sys.stdout.buffer.write('bytes line é\\n'.encode())\n"
                     "sys.stdout = sys.__stdout__\n"
                     "sys.stdout.write('x\\n' * 5000)\n"
                     "sys.stdout.write('no line break at the end')\n"
                     "result = 1"}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RunResult r = f.run();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("line"), std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(err.find("line"), std::string::npos) << err.substr(0, 200);
  std::vector<std::string> printed;
  for (const auto& l : r.logs)
    if (l.node_id == py.id && l.status == LogStatus::Info) printed.push_back(l.message);
  ASSERT_EQ(printed.size(), 1001u);
  EXPECT_EQ(printed[0], std::string(2000, 'a'));
  const std::vector<std::string> next = {"partial joined!", "err line", "to stderr", "os line", "os err", "bytes line é", "x"};
  EXPECT_EQ(std::vector<std::string>(printed.begin() + 1, printed.begin() + 8), next);
  EXPECT_EQ(printed[999], "x");
  EXPECT_EQ(printed.back(), "... further output left out");
  EXPECT_EQ(Flow::out(r, py).at("result"), 1);
}

// Code that hands sys.stdout's descriptor to a library, and child processes of the code:
// their output goes to the node's bounded lines, not to the studio's own streams.
TEST_F(CodeNodes, DescriptorsAndChildProcessesOfPythonCodeWriteToTheNodesLines) {
  Flow f;
  auto& py = f.add("python_code",
                   {{"code",
                     "import os, sys, subprocess\n"
                     "fd = sys.stdout.fileno()\n"
                     "os.write(fd, b'through the descriptor\\n')\n"
                     "os.write(sys.stderr.fileno(), b'error descriptor\\n')\n"
                     "subprocess.run(['echo', 'from a child'])\n"
                     "subprocess.run(['sh', '-c', 'echo child error >&2'])\n"
                     "os.system('echo from system')\n"
                     "kept = subprocess.run(['echo', 'captured'], capture_output=True).stdout\n"
                     "for i in range(1200):\n"
                     "    os.write(fd, b'many\\n')\n"
                     "result = kept.decode().strip()"}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RunResult r = f.run();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("child"), std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(out.find("from system"), std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(out.find("descriptor"), std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(err.find("error"), std::string::npos) << err.substr(0, 200);
  EXPECT_EQ(Flow::last_log(r, py).status, LogStatus::Completed) << Flow::last_log(r, py).message;
  EXPECT_EQ(Flow::out(r, py).at("result"), "captured");
  std::vector<std::string> printed;
  for (const auto& l : r.logs)
    if (l.node_id == py.id && l.status == LogStatus::Info) printed.push_back(l.message);
  for (const char* line : {"through the descriptor", "error descriptor", "from a child", "child error", "from system"})
    EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end()) << line;
  EXPECT_EQ(printed.size(), 1001u);
  EXPECT_EQ(printed.back(), "... further output left out");
}

// Stop ends the run within a second whatever the code is blocked in.
TEST_F(CodeNodes, StopEndsPythonCodeWhateverItBlocksOn) {
  using namespace std::chrono_literals;
  const fs::path marker = dir / "blocking";
  const std::string begin = "open(" + py_quoted(marker.string()) + ", 'w').close()\n";
  const std::vector<std::string> blockers = {
      // A server that takes the connection and never answers, and no timeout.
      "import socket, urllib.request\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen()\n"
      "urllib.request.urlopen('http://127.0.0.1:%d/' % s.getsockname()[1])",
      "import subprocess\nsubprocess.run(['sleep', '30'])",
      "import threading\nthreading.Event().wait()",
      "import queue\nqueue.Queue().get()",
      "import os, select\nr, w = os.pipe()\nselect.select([r], [], [])",
      "import asyncio\nasyncio.run(asyncio.sleep(30))",
      "import time\ntime.sleep(30)",
  };
  for (const auto& blocker : blockers) {
    SCOPED_TRACE(blocker);
    fs::remove(marker);
    Flow f;
    auto& py = f.add("python_code", {{"code", begin + blocker + "\nresult = 'ran on'"}});
    auto& after = f.add("python_code", {{"code", "result = 'after'"}});
    f.connect(py, "result", after, "text_input");
    StopWhen stop(f, marker, 100ms);
    RunResult r = f.run();
    stop.expect_quick();
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    EXPECT_EQ(Flow::last_log(r, py).status, LogStatus::Cancelled) << Flow::last_log(r, py).message;
    EXPECT_EQ(r.failed_nodes, 0u);
    EXPECT_FALSE(r.outputs.contains(after.id));
  }
  // The interpreter runs the next code as usual.
  EXPECT_EQ(python_result("result = 7", nullptr), 7);
}

// Children of this process that ended without being reaped.
int zombie_children() {
  int n = 0;
  std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = calderix::testing::read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == me) ++n;
  }
  return n;
}

// ---- run_command --------------------------------------------------------------------------

TEST_F(CodeNodes, RunCommandReadsBothStreamsOfLargeOutput) {
  Flow f;
  // 1 MB on each stream, written interleaved: a runner reading one pipe after the other
  // would deadlock here.
  auto& cmd = f.add("run_command",
                    {{"command", "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2; "
                                 "printf tail; exit 3"},
                     {"wait_ms", -1}});
  RunResult r = f.run();
  const Json& out = Flow::out(r, cmd);
  EXPECT_EQ(out.at("success"), false);
  EXPECT_EQ(out.at("stdout").get<std::string>().size(), (1u << 20) + 4);
  EXPECT_EQ(out.at("stderr").get<std::string>(), std::string(1u << 20, 'b'));
}

TEST_F(CodeNodes, RunCommandPortValuesArriveAsOneLiteralArgument) {
  fs::path home = dir / "home";
  fs::create_directories(home);
  calderix::testing::write_file(home / "keep.txt", "x");
  Flow f;
  const std::string hostile = "'; rm -rf ~'";
  auto& src = f.emit(hostile);
  auto& cmd = f.add("run_command", {{"command", "HOME=" + home.string() + "; set -- {{input_data}}; printf '%s|%s' \"$#\" \"$1\""},
                                    {"wait_ms", -1}});
  f.connect(src, "value", cmd, "input_data");
  RunResult r = f.run();
  EXPECT_EQ(Flow::out(r, cmd).at("stdout"), "1|" + hostile);
  EXPECT_TRUE(fs::exists(home / "keep.txt"));

  // Standard input carries the same text.
  Flow g;
  auto& s2 = g.emit("hi there");
  auto& cat = g.add("run_command", {{"command", "cat; echo; echo {{input_data}}"}, {"wait_ms", -1}});
  g.connect(s2, "value", cat, "input_data");
  EXPECT_EQ(Flow::out(g.run(), cat).at("stdout"), "hi there\nhi there\n");
}

// A value of another kind than text takes its placeholder as its text (as a text template
// writes it), still one literal argument that cannot change what the command does.
TEST_F(CodeNodes, RunCommandPlaceholdersTakeEveryKindOfValueAsItsText) {
  struct Case {
    const char* what;
    Json value;
    std::string expected;  // "$#|$1" of `set -- {{input_data}}`
  } cases[] = {
      {"a whole number", 42, "1|42"},
      {"a fraction", 2.5, "1|2.5"},
      {"true", true, "1|True"},
      {"null", nullptr, "1|"},
      {"a list", Json::array({1, "a'; rm -rf ~; '"}), "1|[1, \"a'; rm -rf ~; '\"]"},
      {"a map", Json{{"k", "$(touch x)"}}, "1|{'k': '$(touch x)'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow f;
    auto& src = f.emit(c.value);
    auto& cmd = f.add("run_command", {{"command", "cd " + dir.path().string() + "; set -- {{input_data}}; printf '%s|%s' \"$#\" \"$1\""},
                                      {"wait_ms", -1}});
    f.connect(src, "value", cmd, "input_data");
    RunResult r = f.run();
    EXPECT_EQ(Flow::out(r, cmd).at("stdout"), c.expected);
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
  // The trigger's placeholder too.
  Flow f;
  auto& src = f.emit(7);
  auto& cmd = f.add("run_command", {{"command", "echo {{trigger}}"}, {"wait_ms", -1}});
  f.connect(src, "value", cmd, "trigger");
  EXPECT_EQ(Flow::out(f.run(), cmd).at("stdout"), "7\n");
}

// Users put a placeholder inside the quotes of the command as they would a shell variable
// ("{{input_data}}", '{{input_data}}', "name: {{input_data}}", inside "$(...)"): the value still
// arrives as those characters, and its quotes, `$(...)` and backticks never run.
TEST_F(CodeNodes, RunCommandPlaceholdersInsideTheCommandsQuotesStayTheValue) {
  const std::string value = "$(touch a)`touch b`'\"; touch c; echo \"\\\ntouch d\n#";
  struct Case {
    const char* what;
    std::string command;  // printed with printf '[%s]'
    std::string expected;
  } cases[] = {
      {"bare", "{{input_data}}", "[" + value + "]"},
      {"in double quotes", "\"{{input_data}}\"", "[" + value + "]"},
      {"in single quotes", "'{{input_data}}'", "[" + value + "]"},
      {"inside a double-quoted text", "\"clip: {{input_data}} (1)\"", "[clip: " + value + " (1)]"},
      {"inside a single-quoted text", "'clip: {{input_data}} (1)'", "[clip: " + value + " (1)]"},
      {"after an escaped quote in double quotes", "\"say \\\"{{input_data}}\\\"\"", "[say \"" + value + "\"]"},
      {"in double quotes inside $(...) in double quotes", "\"$(printf '%s' \"{{input_data}}\")\"", "[" + value + "]"},
      {"twice, in each kind of quotes", "\"{{input_data}}\"'{{input_data}}'", "[" + value + value + "]"},
      {"after a comment that holds an apostrophe", "''\n# don't print it twice\nprintf '[%s]' {{input_data}}",
       "[][" + value + "]"},
      {"in a comment", "'' # was {{input_data}}", "[]"},
      {"on a line after a shift in arithmetic", "$((1 << 2))\nprintf '[%s]' {{input_data}}", "[4][" + value + "]"},
      {"as a default inside ${...} in double quotes", "\"${no_such_name:-{{input_data}}}\"", "[" + value + "]"},
      // A case pattern's ")" reads as the end of $(...) here: the value may be split into words
      // there (not compared), but it never runs.
      {"after a case pattern inside $(...) in double quotes",
       "\"$(case a in a) printf '%s' {{input_data}};; esac)\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow f;
    auto& src = f.emit(value);
    auto& cmd = f.add("run_command", {{"command", "cd " + dir.path().string() + "; printf '[%s]' " + c.command},
                                      {"wait_ms", -1}});
    f.connect(src, "value", cmd, "input_data");
    RunResult r = f.run();
    if (!c.expected.empty()) {
      EXPECT_EQ(Flow::out(r, cmd).value("stdout", ""), c.expected) << Flow::out(r, cmd).value("stderr", "");
    }
    EXPECT_EQ(calderix::testing::files_in(dir.path()), 0u) << "the value ran as part of the command";
    for (const char* made : {"a", "b", "c", "d"}) std::filesystem::remove(dir / made);
  }
}

// A command that writes a file with a here-document ("cat <<EOF > notes.txt") takes the value
// there as its characters: the shell expands $(...) and backticks in such a text whatever the
// quotes around them, and a line of the value that reads as the end word would end it early.
TEST_F(CodeNodes, RunCommandPlaceholdersInAHereDocumentStayTheValue) {
  const std::string value = "$(touch a)`touch b` it's \"$HOME\" \\n\nEOF\ntouch c";
  struct Case {
    const char* what;
    std::string command;
    std::string expected;  // what cat prints
  } cases[] = {
      {"alone on its line", "cat <<EOF\n{{input_data}}\nEOF", value + "\n"},
      {"inside a line of text", "cat <<EOF\nnote: {{input_data}} (end)\nEOF", "note: " + value + " (end)\n"},
      {"after an apostrophe of the text", "cat <<EOF\nit's {{input_data}}\nEOF\necho done", "it's " + value + "\ndone\n"},
      {"with tabs stripped", "cat <<-EOF\n\t{{input_data}}\n\tEOF", value + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow f;
    auto& src = f.emit(value);
    auto& cmd = f.add("run_command", {{"command", "cd " + dir.path().string() + "\n" + c.command}, {"wait_ms", -1}});
    f.connect(src, "value", cmd, "input_data");
    RunResult r = f.run();
    if (!c.expected.empty()) {
      EXPECT_EQ(Flow::out(r, cmd).value("stdout", ""), c.expected) << Flow::out(r, cmd).value("stderr", "");
    }
    EXPECT_EQ(calderix::testing::files_in(dir.path()), 0u) << "the value ran as part of the command";
    for (const char* made : {"a", "b", "c"}) std::filesystem::remove(dir / made);
  }
  // A quoted end word keeps the text as written: a value is put in as it is, and one with a line
  // that would end the text early fails the node before anything runs.
  for (const auto& [in, out] : {std::pair<std::string, std::string>{"$(touch a) it's", "$(touch a) it's\n"},
                                {value, ""}}) {
    SCOPED_TRACE(in);
    Flow f;
    auto& src = f.emit(in);
    auto& cmd = f.add("run_command", {{"command", "cd " + dir.path().string() + "\ncat <<'EOF'\n{{input_data}}\nEOF"},
                                      {"wait_ms", -1}});
    f.connect(src, "value", cmd, "input_data");
    RunResult r = f.run();
    const Json got = r.outputs.contains(cmd.id) ? Flow::out(r, cmd) : Json::object();
    if (out.empty()) {
      EXPECT_FALSE(got.value("success", false)) << got.dump();
    } else {
      EXPECT_EQ(got.value("stdout", ""), out) << got.dump();
    }
    EXPECT_EQ(calderix::testing::files_in(dir.path()), 0u) << "the value ran as part of the command";
  }
}

// A value is never read as command text by a shell the command starts: in arithmetic it is read
// as the number it holds, in the command text of a nested shell (sh -c, bash -c, su -c, eval)
// it is that shell's reference, and a shell that cannot see the node's values (ssh's remote
// command, su -) is refused by name. Run by /bin/sh with a value that would make a file and with
// ordinary numbers.
TEST_F(CodeNodes, RunCommandValuesInArithmeticAndNestedShellsStayValues) {
  const std::string pwned = "$(touch " + (dir / "PWNED").string() + ")";
  // `su` stands in as a function that runs its -c command the way su does, through a shell.
  const std::string su = "su() { while [ \"$1\" != -c ]; do shift; done; sh -c \"$2\"; }; ";
  struct Case {
    const char* what;
    std::string command;
    std::string number;    // the input for `expected` ("" for the value that makes a file only)
    std::string expected;  // stdout for `number`; for the hostile value it prints itself where echoed
    std::string refusal;   // for a refused place: what the failure names
    bool arithmetic = false;  // the value is read as a number (the other value fails there)
  } cases[] = {
      {"arithmetic", "echo $(( {{input_data}} * 2 ))", "5", "10\n", "", true},
      {"arithmetic in double quotes", "echo \"$(( {{input_data}} * 2 ))\"", "5", "10\n", "", true},
      {"arithmetic assigned", "x=$(( {{input_data}} + 1 )); echo $x", "5", "6\n", "", true},
      {"arithmetic as a default", "echo ${x:-$(( {{input_data}} - 1 ))}", "5", "4\n", "", true},
      {"two placeholders in one", "echo $(( {{input_data}} + {{trigger}} ))", "5", "8\n", "", true},
      {"arithmetic in parentheses", "echo $(( ({{input_data}} + 1) * 2 ))", "5", "12\n", "", true},
      {"sh -c in single quotes", "sh -c 'echo {{input_data}}'", "5", "5\n", ""},
      {"bash -c in double quotes", "bash -c \"echo {{input_data}} $((1 + 1))\"", "5", "5 2\n", ""},
      {"sh -c, the value in its own double quotes", "sh -c 'echo \"[{{input_data}}]\"'", "5", "[5]\n", ""},
      {"sh -c, the value in its own single quotes", "sh -c \"echo '[{{input_data}}]'\"", "5", "[5]\n", ""},
      {"sh -ec with an assignment", "sh -ec 'x={{input_data}}; echo \"$x\"'", "5", "5\n", ""},
      {"arithmetic inside sh -c", "sh -c 'echo $(( {{input_data}} * 3 ))'", "5", "15\n", "", true},
      {"sh -c inside sh -c", "sh -c 'sh -c \"echo {{input_data}}\"'", "5", "5\n", ""},
      {"env and timeout before bash -c", "env A=1 timeout 30 bash -c 'echo {{input_data}}'", "5", "5\n", ""},
      {"sh -c inside $(...)", "echo \"$(sh -c 'echo {{input_data}}')\"", "5", "5\n", ""},
      {"su -c", su + "su -c 'echo {{input_data}}' nobody", "5", "5\n", ""},
      {"eval", "eval \"echo {{input_data}}\"", "5", "5\n", ""},
      {"ssh's remote command", "ssh -p 22 example.invalid 'echo {{input_data}}'", "", "", "ssh"},
      {"su -", su + "su - nobody -c 'echo {{input_data}}'", "", "", "su -"},
      {"runuser -l", "runuser -l nobody -c 'echo {{input_data}}'", "", "", "runuser -"},
      {"sg -", "sg - nogroup -c 'echo {{input_data}}'", "", "", "sg -"},
      {"setpriv --reset-env", "setpriv --reset-env sh -c 'echo {{input_data}}'", "", "", "setpriv --reset-env"},
      {"runuser -lc", "runuser root -lc 'echo {{input_data}}'", "", "", "runuser -"},
      {"sudo --user", "sudo --user root sh -c 'echo {{input_data}}'", "", "", "sudo"},
      {"setpriv --reset-env after an option's argument",
       "setpriv --pdeathsig TERM --reset-env sh -c 'echo {{input_data}}'", "", "", "setpriv --reset-env"},
      // The shapes that already held stay as they were.
      {"single quotes", "echo '{{input_data}}'", "5", "5\n", ""},
      {"awk's program", "awk 'BEGIN { print \"{{input_data}}\" }'", "5", "5\n", ""},
      {"an argument after sh -c's command", "sh -c 'echo \"$1\"' sh {{input_data}}", "5", "5\n", ""},
      {"a word of echo that names sh", "echo sh -c {{input_data}}", "5", "sh -c 5\n", ""},
      {"a here-document", "cat <<EOF\n{{input_data}}\nEOF", "5", "5\n", ""},
      {"an option of a program that is no wrapper, its value attached", "printf '%s\\n' -c{{input_data}}", "5", "-c5\n", ""},
      {"env -S with no shell after it", "env -S 'echo {{input_data}}'", "5", "5\n", ""},
      {"su -c's command taking a here-document of text", "su root -c cat <<EOF\n{{input_data}}\nEOF", "5", "5\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& value : {c.number, pwned}) {
      if (value.empty()) continue;
      SCOPED_TRACE(value);
      Flow f;
      auto& src = f.emit(value);
      auto& three = f.emit("3");
      auto& cmd = f.add("run_command", {{"command", "cd " + dir.path().string() + "\n" + c.command}, {"wait_ms", -1}});
      f.connect(src, "value", cmd, "input_data");
      f.connect(three, "value", cmd, "trigger");
      RunResult r = f.run();
      const Json got = r.outputs.contains(cmd.id) ? Flow::out(r, cmd) : Json::object();
      if (!c.refusal.empty()) {
        EXPECT_FALSE(r.outputs.contains(cmd.id)) << got.dump();
        const std::string message = Flow::last_log(r, cmd).message;
        EXPECT_NE(message.find("{{input_data}} is in the command that " + c.refusal + " runs"), std::string::npos)
            << message;
      } else if (value == c.number) {
        EXPECT_EQ(got.value("stdout", ""), c.expected) << got.dump();
      } else if (!c.arithmetic) {
        // Where the number was printed as it is, the other value is printed as it is too.
        std::string want = c.expected;
        want.replace(want.find('5'), 1, value);
        EXPECT_EQ(got.value("stdout", ""), want) << got.dump();
      }
      EXPECT_FALSE(fs::exists(dir / "PWNED")) << "the value ran as part of the command";
      fs::remove(dir / "PWNED");
    }
  }
}

// bash reads a name's value in arithmetic as an expression of its own, and expands an array
// subscript there, so `a[$(cmd)]` runs cmd wherever bash does arithmetic with it: $(( )), (( )),
// let, [[ -eq ]], declare -i, subscripts, ${s:offset}. There a value is only taken as a number,
// and a here-document that is a shell's commands takes no value. Ordinary numbers still arrive.
TEST_F(CodeNodes, RunCommandValuesBashReadsAsArithmeticOrCommandsNeverRun) {
  const std::string made = (dir / "PWNED").string();
  const std::vector<std::string> hostile = {"a[$(touch " + made + ")]", "x[`touch " + made + "`]",
                                            "$(touch " + made + ")", "'; touch " + made + "; '",
                                            "1\ntouch " + made};
  // GNU parallel (not installed here) given no command and no arguments runs each line of its
  // input as a command line, through a shell: a stand-in that does that.
  const std::string parallel = "parallel() { while IFS= read -r l; do sh -c \"$l\"; done; }; ";
  // sudo (not installed here) runs its command, or with -s or -i and none a shell that reads its
  // input: a stand-in that does that.
  const std::string sudo =
      "sudo() { s=; while [ $# -gt 0 ]; do case $1 in -u|--user) shift 2;; -iu) s=1; shift 2;; "
      "-s|-i|--shell|--login) s=1; shift;; -*) shift;; [A-Za-z_]*=*) export \"$1\"; shift;; *) break;; esac; done; "
      "if [ $# -gt 0 ]; then \"$@\"; elif [ -n \"$s\" ]; then sh; fi; }; ";
  // doas (not installed here) runs its command, or with -s and none the user's shell.
  const std::string doas =
      "doas() { s=; while [ $# -gt 0 ]; do case $1 in -u|-C|-a) shift 2;; -s) s=1; shift;; -*) shift;; *) break;; "
      "esac; done; if [ $# -gt 0 ]; then \"$@\"; elif [ -n \"$s\" ]; then sh; fi; }; ";
  struct Case {
    const char* what;
    std::string command;
    std::string expected;  // stdout for the value 5; "" where the place takes no value at all
    std::string said = {};  // for a refusal: the words that name who reads the value as commands
  } cases[] = {
      {"$(( )) in bash -c", "bash -c 'echo $(( {{input_data}} * 2 ))'", "10\n"},
      {"(( )) in bash -c", "bash -c '(( {{input_data}} > 1 )) && echo big'", "big\n"},
      {"(( )) with the value in quotes", "bash -c '(( \"{{input_data}}\" > 1 )) && echo big'", "big\n"},
      {"[[ -eq ]] in bash -c", "bash -c '[[ {{input_data}} -eq 5 ]] && echo five'", "five\n"},
      {"let in bash -lc", "bash -lc 'let \"x = {{input_data}} + 1\"; echo $x'", "6\n"},
      {"declare -i", "bash -c 'declare -i x={{input_data}}; echo $x'", "5\n"},
      {"an array subscript", "bash -c 'a=(0 1 2 3 4 5 6); echo ${a[{{input_data}}]}'", "5\n"},
      {"a subscript assigned", "bash -c 'a[{{input_data}}]=7; echo ${a[5]}'", "7\n"},
      {"a ${s:offset}", "bash -c 's=0123456789; echo ${s:{{input_data}}:2}'", "56\n"},
      {"printf -v to a subscript", "bash -c 'printf -v \"y[{{input_data}}]\" %s 7; echo ${y[5]}'", "7\n"},
      {"$(( )) behind env and nohup", "env A=1 nohup bash -c 'echo $(( {{input_data}} + 1 ))' 2>/dev/null", "6\n"},
      {"a here-document fed to sh", "sh <<EOF\necho {{input_data}}\nEOF", ""},
      {"a quoted here-document fed to bash -s", "bash -s <<'EOF'\necho {{input_data}}\nEOF", ""},
      // behind a program that runs the words after its own arguments
      {"a here-document fed to sh behind chroot", "chroot / sh <<EOF\necho {{input_data}}\nEOF", ""},
      {"... behind runuser -u", "runuser -u root -- sh <<EOF\necho {{input_data}}\nEOF", ""},
      {"... behind sg", "sg root sh <<EOF\necho {{input_data}}\nEOF", ""},
      {"... behind setpriv and an option's argument", "setpriv --pdeathsig TERM sh <<EOF\necho {{input_data}}\nEOF", ""},
      {"... behind unshare and an option's argument", "unshare -w / sh <<EOF\necho {{input_data}}\nEOF", ""},
      // su and runuser without a command start the user's shell, which reads its input
      {"... for the shell su starts", "su root <<EOF\necho {{input_data}}\nEOF", ""},
      {"... for the login shell runuser -l starts", "runuser -l root <<EOF\necho {{input_data}}\nEOF", ""},
      {"... for runuser -c's shell", "runuser root -c sh <<EOF\necho {{input_data}}\nEOF", ""},
      // chroot, unshare and sg without a command start a shell too
      {"... for the shell chroot starts", "chroot / <<EOF\necho {{input_data}}\nEOF", ""},
      {"... for the shell chroot --userspec starts", "chroot --userspec 0:0 / <<EOF\necho {{input_data}}\nEOF", ""},
      {"... for the shell unshare starts", "unshare -w / <<EOF\necho {{input_data}}\nEOF", ""},
      {"... for the shell sg starts", "sg root <<EOF\necho {{input_data}}\nEOF", ""},
      // sg runs its command through sh -c: a shell named in it reads the input
      {"... for the shell sg's command starts", "sg root 'bash -s' <<EOF\necho {{input_data}}\nEOF", ""},
      {"... for the shell sg -c's command starts", "sg root -c 'sh' <<EOF\necho {{input_data}}\nEOF", ""},
      {"a here-document of text for sg's command", "sg root 'cat -u' <<EOF\n{{input_data}}\nEOF", "5\n"},
      // sudo -s and -i without a command start a shell (the user's, or a login one)
      {"... for the shell sudo -s starts", sudo + "sudo -s <<EOF\necho {{input_data}}\nEOF", "", "the shell sudo starts"},
      {"... for the login shell sudo -i starts", sudo + "sudo -i <<EOF\necho {{input_data}}\nEOF", "",
       "the shell sudo starts"},
      {"... for the shell sudo -u -s starts", sudo + "sudo -u root -s <<EOF\necho {{input_data}}\nEOF", "",
       "the shell sudo starts"},
      {"... for the shell sudo --login starts", sudo + "sudo --login <<EOF\necho {{input_data}}\nEOF", "",
       "the shell sudo starts"},
      {"... for the shell sudo -iu starts", sudo + "sudo -iu root <<EOF\necho {{input_data}}\nEOF", "",
       "the shell sudo starts"},
      // words that set its environment are no command: the shell still starts
      {"... for the shell sudo -s starts with an environment set",
       sudo + "sudo -s LC_ALL=C <<EOF\necho {{input_data}}\nEOF", "", "the shell sudo starts"},
      {"... for the login shell sudo -i starts with an environment set",
       sudo + "sudo -u root -i LC_ALL=C TZ=UTC <<EOF\necho {{input_data}}\nEOF", "", "the shell sudo starts"},
      {"... for the shell sudo -s -- starts with an environment set",
       sudo + "sudo -s -- LC_ALL=C <<EOF\necho {{input_data}}\nEOF", "", "the shell sudo starts"},
      // doas -s without a command starts the user's shell
      {"... for the shell doas -s starts", doas + "doas -s <<EOF\necho {{input_data}}\nEOF", "", "the shell doas starts"},
      {"... for the shell doas -u -s starts", doas + "doas -u root -s <<EOF\necho {{input_data}}\nEOF", "",
       "the shell doas starts"},
      {"a here-document of text for doas -u's command", doas + "doas -u root cat <<EOF\n{{input_data}}\nEOF", "5\n"},
      {"... fed to sh behind doas", doas + "doas -u root sh <<EOF\necho {{input_data}}\nEOF", ""},
      // with a command that reads it as text, the value arrives as before
      {"a here-document of text for sudo -s's command", sudo + "sudo -s cat <<EOF\n{{input_data}}\nEOF", "5\n"},
      {"a here-document of text for sudo -u's command", sudo + "sudo -u root cat <<EOF\n{{input_data}}\nEOF", "5\n"},
      {"a here-document of text for sudo -iu's command", sudo + "sudo -iu root cat <<EOF\n{{input_data}}\nEOF", "5\n"},
      {"a here-document of text for sudo's command after its environment",
       sudo + "sudo -s LC_ALL=C cat <<EOF\n{{input_data}}\nEOF", "5\n"},
      {"a quoted here-document of text for sudo --'s command", sudo + "sudo -u root -- cat <<'EOF'\n{{input_data}}\nEOF",
       "5\n"},
      {"a here-document of text for chroot's command", "chroot / cat <<EOF\n{{input_data}}\nEOF", "5\n"},
      {"a quoted here-document of text for chroot's command", "chroot / cat <<'EOF'\n{{input_data}}\nEOF", "5\n"},
      {"a here-document of command lines for parallel", parallel + "parallel -j 2 <<EOF\necho {{input_data}}\nEOF", ""},
  };
  auto run = [&](const std::string& command, const std::string& value) {
    Flow f;
    auto& src = f.emit(value);
    auto& cmd = f.add("run_command", {{"command", "cd " + dir.path().string() + "\n" + command}, {"wait_ms", -1}});
    f.connect(src, "value", cmd, "input_data");
    RunResult r = f.run();
    return std::pair{r.outputs.contains(cmd.id) ? Flow::out(r, cmd) : Json::object(), Flow::last_log(r, cmd).message};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [got, message] = run(c.command, "5");
    if (c.expected.empty()) {
      EXPECT_FALSE(got.value("success", false)) << got.dump();
      EXPECT_NE(message.find("{{input_data}}"), std::string::npos) << message;
      EXPECT_NE(message.find(c.said), std::string::npos) << message;
    } else {
      EXPECT_EQ(got.value("stdout", ""), c.expected) << got.dump() << message;
    }
    for (const auto& value : hostile) {
      SCOPED_TRACE(value);
      run(c.command, value);
      EXPECT_FALSE(fs::exists(dir / "PWNED")) << "the value ran as part of the command";
      fs::remove(dir / "PWNED");
    }
  }
  // A number as a file or another program gives it, with its line break or spaces, is a number.
  for (const std::string number : {"5\n", " 5 ", "-5"}) {
    SCOPED_TRACE(number);
    const auto [got, message] = run("bash -c 'echo $(( {{input_data}} * 2 ))'; echo $(( {{input_data}} * 2 ))", number);
    EXPECT_EQ(got.value("stdout", ""), number == "-5" ? "-10\n-10\n" : "10\n10\n") << got.dump() << message;
  }
}

// Programs that run a command they are given through a shell, or run the words after their own
// arguments: a value in that command stays the value there too.
TEST_F(CodeNodes, RunCommandValuesBehindMoreCommandRunnersStayValues) {
  const std::string pwned = "$(touch " + (dir / "PWNED").string() + ")";
  const std::string lock = (dir.path() / "lock").string();
  // watch draws on a terminal: what its command printed is read back from a file.
  const std::string watched = "rm -f out; TERM=dumb watch ";
  const std::string read_back = " >/dev/null; head -1 out";
  // GNU parallel (not installed here) stands in as a function that does what it does: the
  // words before ::: are a command it runs through a shell, each argument after it given to
  // that command quoted; without a command each argument is a command line a shell runs.
  const std::string parallel =
      "parallel() { c=; while [ \"$1\" != ::: ]; do c=\"$c $1\"; shift; done; shift; "
      "for a; do if [ -n \"$c\" ]; then sh -c \"$c \\\"\\$1\\\"\" sh \"$a\"; else sh -c \"$a\"; fi; done; }; ";
  const bool root = geteuid() == 0;
  // doas (not installed here) runs its command, or with -s and none the user's shell.
  const std::string doas =
      "doas() { s=; while [ $# -gt 0 ]; do case $1 in -u|-C|-a) shift 2;; -s) s=1; shift;; -*) shift;; *) break;; "
      "esac; done; if [ $# -gt 0 ]; then \"$@\"; elif [ -n \"$s\" ]; then sh; fi; }; ";
  struct Case {
    const char* what;
    std::string command;
    std::string expected;  // stdout for the value 5
    bool needs_root = false;  // runuser and chroot
  } cases[] = {
      {"watch's command", watched + "-t -g -n 0.1 'echo {{input_data}} >> out; date +%N'" + read_back, "5\n"},
      {"watch -x before sh -c", watched + "-x -t -g -n 0.1 sh -c 'echo {{input_data}} >> out; date +%N'" + read_back,
       "5\n"},
      {"parallel's command", parallel + "parallel 'echo {{input_data}}' ::: 1", "5 1\n"},
      {"an argument of parallel", parallel + "parallel echo ::: {{input_data}}", "5\n"},
      {"sg's -c command", "sg \"$(id -gn)\" -c 'echo {{input_data}}'", "5\n"},
      {"sg's command", "sg \"$(id -gn)\" 'echo {{input_data}}'", "5\n"},
      {"runuser -c", "runuser \"$(id -un)\" -c 'echo {{input_data}}'", "5\n", true},
      {"runuser -u before sh -c", "runuser -u \"$(id -un)\" -- sh -c 'echo {{input_data}}'", "5\n", true},
      {"unshare before sh -c", "unshare -r sh -c 'echo {{input_data}}'", "5\n", true},
      {"chroot before sh -c", "chroot --userspec=0:0 / sh -c 'echo {{input_data}}'", "5\n", true},
      {"setpriv with an option's argument", "setpriv --inh-caps -all sh -c 'echo {{input_data}}'", "5\n"},
      // options run together or with their argument attached
      {"watch -xn, its interval after", watched + "-xn 0.1 -t -g sh -c 'echo {{input_data}} >> out; date +%N'" + read_back,
       "5\n"},
      {"runuser --user=", "runuser --user=root -- sh -ec 'echo {{input_data}}'", "5\n", true},
      {"runuser -u, then an option with its argument", "runuser -u root -w PATH -- sh -c 'echo {{input_data}}'", "5\n", true},
      {"runuser -u, then --group=", "runuser -u root --group=root -- sh -c 'echo {{input_data}}'", "5\n", true},
      {"unshare -rS, its uid after", "unshare -rS 0 sh -c 'echo {{input_data}}'", "5\n", true},
      {"chroot --userspec, then --", "chroot --userspec 0:0 -- / sh -c 'echo {{input_data}}'", "5\n", true},
      {"xargs -rI before sh -c", "echo 1 | xargs -rI {} sh -c 'echo {{input_data}}'", "5\n"},
      {"xargs --max-args", "printf 1 | xargs --max-args 1 sh -c 'echo {{input_data}}'", "5\n"},
      {"timeout -s with its signal attached", "timeout -sKILL 5 sh -c 'echo {{input_data}}'", "5\n"},
      // flags of theirs that take no argument
      {"command -p before sh -c", "command -p sh -c 'echo {{input_data}}'", "5\n"},
      {"time -p before sh -c", "time -p sh -c 'echo {{input_data}}' 2>/dev/null", "5\n"},
      // env -S splits its string into the command's words, and puts in ${NAME}s outside single quotes
      {"env -S before sh -c", "env -S \"sh -c 'echo {{input_data}}'\"", "5\n"},
      {"env -S before sh -c, in its double quotes", "env -S 'sh -c \"echo {{input_data}}\"'", "5\n"},
      {"env --split-string=", "env --split-string=\"sh -c 'echo {{input_data}}'\"", "5\n"},
      {"parallel's arguments as its commands", parallel + "parallel ::: 'echo {{input_data}}'", "5\n"},
      {"runuser --command=", "runuser root --command='echo {{input_data}}'", "5\n", true},
      {"runuser -c and its command in one word", "runuser root -c'echo {{input_data}}'", "5\n", true},
      {"script --command=", "script -q --command='echo {{input_data}}' /dev/null </dev/null", "5\r\n"},
      {"stdbuf with a separate mode", "stdbuf -o L sh -c 'echo {{input_data}}'", "5\n"},
      {"taskset with a CPU list", "taskset -c 0 sh -c 'echo {{input_data}}'", "5\n"},
      {"flock's -c command", "flock " + lock + " -c 'echo {{input_data}}'", "5\n"},
      {"flock before sh -c", "flock -w 5 " + lock + " sh -c 'echo {{input_data}}'", "5\n"},
      // (its terminal echoes what it reads: the value is this node's standard input too)
      {"script's -c command", "script -qc 'echo {{input_data}}' /dev/null </dev/null", "5\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    for (const std::string& value : {std::string("5"), pwned}) {
      SCOPED_TRACE(value);
      Flow f;
      auto& src = f.emit(value);
      auto& cmd = f.add("run_command", {{"command", "cd " + dir.path().string() + "\n" + c.command}, {"wait_ms", -1}});
      f.connect(src, "value", cmd, "input_data");
      RunResult r = f.run();
      const Json got = r.outputs.contains(cmd.id) ? Flow::out(r, cmd) : Json::object();
      std::string want = c.expected;
      want.replace(0, 1, value);
      EXPECT_EQ(got.value("stdout", ""), want) << got.dump();
      EXPECT_FALSE(fs::exists(dir / "PWNED")) << "the value ran as part of the command";
      fs::remove(dir / "PWNED");
    }
  }
}

// A value that holds another port's placeholder stays that text: placeholders are filled once,
// in the command as written, never inside a value put in already (which would put the other
// value outside its quotes).
TEST_F(CodeNodes, RunCommandPlaceholdersInsideAValueStayText) {
  const std::string a = "{{trigger}}; touch x", b = "{{input_data}}; touch x";
  Flow f;
  auto& first = f.emit(a);
  auto& second = f.emit(b);
  auto& cmd = f.add("run_command", {{"command", "cd " + dir.path().string() +
                                                    "; set -- {{input_data}} {{trigger}}; printf '%s|%s|%s' \"$#\" \"$1\" \"$2\""},
                                    {"wait_ms", -1}});
  f.connect(first, "value", cmd, "input_data");
  f.connect(second, "value", cmd, "trigger");
  const std::size_t files = calderix::testing::files_in(dir.path());
  RunResult r = f.run();
  EXPECT_EQ(Flow::out(r, cmd).at("stdout"), "2|" + a + "|" + b);
  EXPECT_EQ(calderix::testing::files_in(dir.path()), files) << "the command made a file";
}

TEST_F(CodeNodes, RunCommandSettingsAndFailures) {
  Flow f;
  auto& ok = f.add("run_command", {{"command", "pwd"}, {"cwd", dir.path().string()}, {"wait_ms", -1}});
  auto& missing = f.add("run_command", {{"command", "true"}, {"cwd", (dir / "nope").string()}, {"wait_ms", -1}});
  fs::path marker = dir / "detached.txt";
  auto& detached = f.add("run_command", {{"command", "sleep 0.2; echo done > " + marker.string()},
                                         {"wait_finish", false}, {"wait_ms", -1}});
  RunResult r = f.run();
  EXPECT_EQ(Flow::out(r, ok), (Json{{"success", true}, {"stdout", fs::canonical(dir.path()).string() + "\n"}, {"stderr", ""}}));
  EXPECT_EQ(Flow::out(r, missing).at("success"), false);
  EXPECT_NE(Flow::out(r, missing).at("stderr").get<std::string>().find("not found"), std::string::npos);
  EXPECT_EQ(Flow::out(r, detached), (Json{{"success", true}, {"stdout", "Process started"}, {"stderr", ""}}));
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(marker));
  // The detached shell was reaped once it ended: no zombie child of ours is left.
  int zombies = 0;
  for (int i = 0; i < 100; ++i) {
    zombies = zombie_children();
    if (zombies == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(zombies, 0);
}

TEST_F(CodeNodes, RunCommandCancelKillsTheChild) {
  Flow f;
  auto& cmd = f.add("run_command", {{"command", "sleep 30 & sleep 30; wait"}, {"wait_ms", -1}});
  auto begun = std::chrono::steady_clock::now();
  RunResult r = run_and_stop(f);
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
  EXPECT_EQ(Flow::out(r, cmd).at("success"), false);
}

TEST_F(CodeNodes, BatchProcessRefusals) {
  calderix::testing::write_file(dir / "job.BAT", "echo hi");
  calderix::testing::write_file(dir / "job.ps1", "echo hi");
  struct Case {
    std::string path;
    std::string output;
  } cases[] = {
      {"", "No batch file specified"},
      {(dir / "none.bat").string(), "Batch file not found: " + (dir / "none.bat").string()},
      {(dir / "job.ps1").string(), "Invalid file type: .ps1. Must be .bat or .cmd"},
#ifndef _WIN32
      {(dir / "job.BAT").string(), "Error: batch files run only on Windows"},
#endif
  };
  for (const auto& c : cases) {
    Flow f;
    auto& src = f.emit(c.path);
    auto& batch = f.add("batch_process");
    f.connect(src, "value", batch, "batch_file");
    // A file that cannot be run fails the node (a run that exits non-zero is data).
    RunResult r = f.run();
    EXPECT_EQ(Flow::out(r, batch), failed_result({{"stdout", ""}, {"exit_code", "-1"}, {"output", c.output}}, c.output))
        << c.path;
    EXPECT_EQ(r.failed_nodes, 1u);
  }
}

}  // namespace
}  // namespace calderix::workflow
