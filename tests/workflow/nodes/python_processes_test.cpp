// Python code that starts processes (pools, forks, shells), run as Python runs it, stopped,
// and after the studio itself has gone; and Stop while code holds the interpreter in C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "fakes/test_support.h"
#include "workflow/flow.h"
#include "stop_when.h"

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using calderix::testing::TempDir;
using testing::Flow;
using testing::StopWhen;

// A process that still runs (a zombie has ended).
bool alive(int pid) {
  const std::string stat = calderix::testing::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return false;
  return stat.substr(close + 2, 1) != "Z";
}

// Processes whose command line holds `marker`.
int with_marker(const std::string& marker) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string line = calderix::testing::read_file(e.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(marker) != std::string::npos && line.find("gtest") == std::string::npos) ++n;
  }
  return n;
}

std::vector<int> noted(const fs::path& file) {
  std::vector<int> pids;
  std::istringstream in(calderix::testing::read_file(file));
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Waits (up to `limit`) for every noted process and every marked one to be gone; what still
// runs, said.
std::string left_running(const fs::path& file, const std::string& marker, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::string left;
    for (int pid : noted(file))
      if (alive(pid)) left += std::to_string(pid) + " ";
    if (with_marker(marker) > 0) left += "a '" + marker + "' process";
    if (left.empty() || std::chrono::steady_clock::now() > until) return left;
    std::this_thread::sleep_for(20ms);
  }
}

// This process's children that still run, but for those kept for its life: the guard that
// ends processes with it, and Python's resource tracker (started by the first spawn pool).
std::set<int> own_children() {
  std::set<int> pids;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = calderix::testing::read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent;
    fields >> state >> parent;
    if (parent != self || state == "Z" || stat.find("(calderix-guard)") != std::string::npos) continue;
    if (calderix::testing::read_file(e.path() / "cmdline").find("resource_tracker") != std::string::npos) continue;
    pids.insert(std::stoi(e.path().filename().string()));
  }
  return pids;
}

// Waits (up to `limit`) for the children that were not there `before` to be gone; those left, said.
std::string new_children_left(const std::set<int>& before, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::string left;
    for (int pid : own_children())
      if (!before.count(pid)) left += std::to_string(pid) + " ";
    if (left.empty() || std::chrono::steady_clock::now() > until) return left;
    std::this_thread::sleep_for(20ms);
  }
}

struct ProcessCase {
  const char* name;
  const char* code;  // HOLD: seconds each process waits; note(pids) writes the pids down, noted() reads them
  Json result;
};

// Each holds the marker in a command line only where a program is run by name.
const std::vector<ProcessCase>& process_cases() {
  static const std::vector<ProcessCase> cases = {
      {"multiprocessing.Process with a queue",
       "import multiprocessing as mp, time\n"
       "def work(q, n, hold):\n"
       "    time.sleep(hold)\n"
       "    q.put(n * 2)\n"
       "q = mp.Queue()\n"
       "ps = [mp.Process(target=work, args=(q, i, HOLD)) for i in range(3)]\n"
       "for p in ps: p.start()\n"
       "note([p.pid for p in ps])\n"
       "got = sorted(q.get() for _ in ps)\n"
       "for p in ps: p.join()\n"
       "result = got\n",
       Json{0, 2, 4}},
      {"multiprocessing.Process after a thread of the code",
       "import multiprocessing as mp, threading, time\n"
       "def work(hold): time.sleep(hold)\n"
       "t = threading.Thread(target=time.sleep, args=(0.1,))\n"
       "t.start()\n"
       "p = mp.Process(target=work, args=(HOLD,))\n"
       "p.start()\n"
       "note([p.pid])\n"
       "p.join()\n"
       "t.join()\n"
       "result = p.exitcode\n",
       0},
      {"ProcessPoolExecutor",
       "import concurrent.futures as cf, time\n"
       "with cf.ProcessPoolExecutor(2) as ex:\n"
       "    first = ex.submit(time.sleep, HOLD)\n"
       "    note(list(ex._processes))\n"
       "    first.result()\n"
       "    result = list(ex.map(abs, [-1, -2, 3]))\n",
       Json{1, 2, 3}},
      {"os.fork and os._exit",
       "import os, time\n"
       "pid = os.fork()\n"
       "if pid == 0:\n"
       "    time.sleep(HOLD)\n"
       "    os._exit(7)\n"
       "note([pid])\n"
       "result = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n",
       7},
      {"os.fork and sys.exit in the child",
       "import os, sys, time\n"
       "pid = os.fork()\n"
       "if pid == 0:\n"
       "    time.sleep(HOLD)\n"
       "    sys.exit(5)\n"
       "note([pid])\n"
       "result = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n",
       5},
      {"os.fork whose child comes out of the code with a thread still running",
       "import os, threading, time\n"
       "pid = os.fork()\n"
       "if pid == 0:\n"
       "    threading.Thread(target=lambda: (time.sleep(HOLD + 0.3), note([os.getpid()]))).start()\n"
       "else:\n"
       "    note([pid])\n"
       "    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n"
       "    result = [code, len(noted())]\n",
       Json{0, 2}},
      // A fork that goes by the pty module (os.forkpty), not os.fork.
      {"pty.fork",
       "import os, pty, time\n"
       "pid, fd = pty.fork()\n"
       "if pid == 0:\n"
       "    time.sleep(HOLD)\n"
       "    os._exit(0)\n"
       "note([pid])\n"
       "result = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n",
       0},
      {"pty.fork whose child comes out of the code with a thread still running",
       "import os, pty, threading, time\n"
       "pid, fd = pty.fork()\n"
       "if pid == 0:\n"
       "    threading.Thread(target=lambda: (time.sleep(HOLD + 0.3), note([os.getpid()]))).start()\n"
       "else:\n"
       "    note([pid])\n"
       "    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n"
       "    result = [code, len(noted())]\n",
       Json{0, 2}},
      {"a spawn pool",
       "import multiprocessing as mp, time\n"
       "with mp.get_context('spawn').Pool(2) as pool:\n"
       "    note([p.pid for p in pool._pool])\n"
       "    pool.map(time.sleep, [HOLD])\n"
       "    result = pool.map(abs, [-4, 5])\n",
       Json{4, 5}},
      {"Pool in with",
       "import multiprocessing as mp, time\n"
       "with mp.Pool(2) as pool:\n"
       "    note([p.pid for p in pool._pool])\n"
       "    pool.map(time.sleep, [HOLD, HOLD])\n"
       "    result = pool.map(abs, [-1, -2])\n",
       Json{1, 2}},
      {"Pool.map(time.sleep)",
       "import multiprocessing as mp, time\n"
       "pool = mp.Pool(2)\n"
       "note([p.pid for p in pool._pool])\n"
       "result = pool.map(time.sleep, [0, HOLD])\n"
       "pool.close()\n"
       "pool.join()\n",
       Json{nullptr, nullptr}},
      {"Pool.map of a function the code defines",
       "import multiprocessing as mp, time\n"
       "def work(n): time.sleep(HOLD); return n * 3\n"
       "with mp.Pool(2) as pool:\n"
       "    note([p.pid for p in pool._pool])\n"
       "    result = pool.map(work, [1, 2])\n",
       Json{3, 6}},
      {"ProcessPoolExecutor with a class the code defines",
       "import concurrent.futures as cf, time\n"
       "class Job:\n"
       "    def __init__(self, n): self.n = n\n"
       "    def run(self): time.sleep(HOLD); return self.n + 1\n"
       "def run(job): return job.run()\n"
       "with cf.ProcessPoolExecutor(2) as ex:\n"
       "    first = ex.submit(run, Job(0))\n"
       "    note(list(ex._processes))\n"
       "    result = [first.result()] + list(ex.map(run, [Job(4)]))\n",
       Json{1, 5}},
      {"a shell's child",
       "import subprocess\n"
       "subprocess.run(['sh', '-c', 'sleep HOLD.7531; echo done'])\n"
       "note([])\n"
       "result = 1\n",
       1},
      {"a process that a thread of the code starts",
       "import subprocess, threading\n"
       "ps = []\n"
       "t = threading.Thread(target=lambda: ps.append(subprocess.Popen(['sleep', 'HOLD.7531'])))\n"
       "t.start()\n"
       "t.join()\n"
       "note([ps[0].pid])\n"
       "result = ps[0].wait()\n",
       0},
      {"os.system",
       "import os\n"
       "note([])\n"
       "result = os.system('sleep HOLD.7532')\n",
       0},
  };
  return cases;
}

// The fraction of a marked sleep names the run's own folder, so tests running beside it (these
// cases run in other programs at the same time) never see each other's processes.
std::string marker_tag(const fs::path& pids, const char* which) {
  return std::to_string(std::hash<std::string>{}(pids.string()) % 1000000) + which;
}

std::string marker_of(const ProcessCase& c, int hold, const fs::path& pids) {
  const std::string sleep = "sleep " + std::to_string(hold) + ".";
  if (std::string_view(c.code).find("7531") != std::string_view::npos) return sleep + marker_tag(pids, "1");
  if (std::string_view(c.code).find("7532") != std::string_view::npos) return sleep + marker_tag(pids, "2");
  return "no marker here 8d1f";
}

std::string case_code(const ProcessCase& c, const fs::path& pids, int hold) {
  const std::string path = Json(pids.string()).dump();
  std::string code = "def note(pids):\n    with open(" + path +
                     ", 'a') as f:\n        f.write(''.join('%d\\n' % p for p in pids) or '\\n')\n"
                     "def noted():\n    with open(" + path + ") as f: return f.read().split()\n";
  code += text::replace_all(text::replace_all(text::replace_all(c.code, "7531", marker_tag(pids, "1")), "7532", marker_tag(pids, "2")),
                            "HOLD", std::to_string(hold));
  return code;
}

class PythonProcesses : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  TempDir dir;
};

TEST_F(PythonProcesses, CodeThatStartsProcessesRunsAsPythonRunsIt) {
  for (const auto& c : process_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path pids = dir / "pids";
    fs::remove(pids);
    Flow f;
    auto& py = f.add("python_code", {{"code", case_code(c, pids, 0)}});
    RunResult r = f.run();
    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(Flow::last_log(r, py).status, LogStatus::Completed) << Flow::last_log(r, py).message;
    EXPECT_EQ(Flow::out(r, py).at("result"), c.result);
    EXPECT_EQ(left_running(pids, marker_of(c, 0, pids), 3s), "");
  }
}

TEST_F(PythonProcesses, StopEndsEveryProcessTheCodeStarted) {
  for (const auto& c : process_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path pids = dir / "pids";
    fs::remove(pids);
    const std::set<int> before = own_children();
    Flow f;
    auto& py = f.add("python_code", {{"code", case_code(c, pids, 30)}});
    std::atomic<std::int64_t> stopped_at{0};
    std::thread canceller([&] {
      for (int i = 0; i < 4000 && !(f.engine && fs::exists(pids)); ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(300ms);
      stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
      f.engine->cancel();
    });
    RunResult r = f.run();
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::duration(ended - stopped_at.load()), 1s);
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    EXPECT_EQ(Flow::last_log(r, py).status, LogStatus::Cancelled) << Flow::last_log(r, py).message;
    EXPECT_EQ(left_running(pids, marker_of(c, 30, pids), 2s), "");
    // None that the code's own threads start later either (a pool refills what Stop killed).
    EXPECT_EQ(new_children_left(before, 1s), "");
  }
}

// The studio's part, run as a process of its own by the test below: the case's code with
// processes that wait, until it is killed.
TEST_F(PythonProcesses, DISABLED_StudioThatIsKilled) {
  const char* index = std::getenv("CALDERIX_TEST_CASE");
  const char* pids = std::getenv("CALDERIX_TEST_PIDS");
  if (!index || !pids) GTEST_SKIP();
  Flow f;
  f.add("python_code", {{"code", case_code(process_cases().at(std::stoul(index)), pids, 30)}});
  f.run();
}

TEST_F(PythonProcesses, NoProcessOfTheCodeOutlivesTheStudio) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (std::size_t k = 0; k < process_cases().size(); ++k) {
    const auto& c = process_cases()[k];
    SCOPED_TRACE(c.name);
    const fs::path pids = dir / "pids";
    fs::remove(pids);
    const pid_t studio = ::fork();
    if (studio == 0) {
      ::setenv("CALDERIX_TEST_CASE", std::to_string(k).c_str(), 1);
      ::setenv("CALDERIX_TEST_PIDS", pids.c_str(), 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=PythonProcesses.DISABLED_StudioThatIsKilled", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(studio, 0);
    for (int i = 0; i < 4000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    ::kill(studio, SIGKILL);
    int status = 0;
    ::waitpid(studio, &status, 0);
    EXPECT_EQ(left_running(pids, marker_of(c, 30, pids), 3s), "");
  }
}

// Code that holds the interpreter in one long C call: Stop returns at once, the run ends as
// cancelled, and the next run's code runs at once (its own process), waiting for nothing.
TEST_F(PythonProcesses, StopNeverWaitsForCodeThatHoldsTheInterpreter) {
  const fs::path marker = dir / "holding";
  Flow f;
  auto& py = f.add("python_code", {{"code", "open(" + Json(marker.string()).dump() +
                                                ", 'w').close()\n"
                                                "result = sum(range(4 * 10 ** 9))"}});
  StopWhen stopper(f, marker);
  RunResult r = f.run();
  stopper.expect_quick();
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(Flow::last_log(r, py).status, LogStatus::Cancelled);

  Flow next;
  auto& after = next.add("python_code", {{"code", "result = 2"}});
  RunResult later = next.run();
  EXPECT_EQ(Flow::out(later, after).at("result"), 2);
  for (const auto& l : later.logs) EXPECT_EQ(l.message.find("Waiting"), std::string::npos) << l.message;
}

// The same inside a loop: the run ends as cancelled, with the records the loop writes after a
// Stop (the items that completed), and the next run on this thread runs its code.
TEST_F(PythonProcesses, StopInALoopNeverWaitsForCodeThatHoldsTheInterpreter) {
  const fs::path marker = dir / "holding";
  Flow f;
  auto& items = f.emit(Json{0, 1, 2, 3});
  auto& loop = f.add("loop", {{"delay_ms", 0}});
  auto& py = f.add("python_code", {{"code", "if text_input == '2':\n"
                                              "    open(" + Json(marker.string()).dump() + ", 'w').close()\n"
                                              "    result = sum(range(4 * 10 ** 8))\n"
                                              "else:\n"
                                              "    result = int(text_input) * 10\n"}});
  f.connect(items, "value", loop, "items");
  f.connect(loop, "current_item", py, "text_input");
  StopWhen stopper(f, marker);
  RunResult r = f.run();
  stopper.expect_quick();
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(Flow::last_log(r, py).status, LogStatus::Cancelled);
  EXPECT_EQ(Flow::last_log(r, py).message, "Execution stopped: stopped by user");
  EXPECT_EQ(failure_of(Flow::out(r, py)), "Error: stopped by user");
  EXPECT_EQ(Flow::last_log(r, loop).message, "Loop completed: 2 items processed");
  ASSERT_FALSE(r.logs.empty());
  EXPECT_EQ(r.logs.back().message, "Workflow cancelled by user");

  Flow next;
  auto& after = next.add("python_code", {{"code", "result = 3"}});
  EXPECT_EQ(Flow::out(next.run(), after).at("result"), 3);
}

// Code that goes on after Stop (it catches the cancel) and starts a process keeps none.
TEST_F(PythonProcesses, AProcessStartedAfterStopEndsAtOnce) {
  const fs::path pids = dir / "pids";
  Flow f;
  auto& py = f.add("python_code", {{"code", "def note(pids):\n    with open(" + Json(pids.string()).dump() +
                                                ", 'a') as f:\n        f.write(''.join('%d\\n' % p for p in pids) or '\\n')\n"
                                                "import subprocess, time\n"
                                                "try:\n"
                                                "    note([])\n"
                                                "    time.sleep(30)\n"
                                                "except BaseException:\n"
                                                "    for _ in range(2):\n"  // the cancel raised into the code as well
                                                "        try:\n"
                                                "            t = time.monotonic()\n"
                                                "            while time.monotonic() - t < 0.1: pass\n"
                                                "        except BaseException:\n"
                                                "            pass\n"
                                                "    p = subprocess.Popen(['sleep', '30'])\n"
                                                "    note([p.pid])\n"
                                                "    p.wait()\n"}});
  StopWhen stopper(f, pids);
  RunResult r = f.run();
  stopper.expect_quick();
  EXPECT_EQ(Flow::last_log(r, py).status, LogStatus::Cancelled);
  // The run has left the code by now; the code notes its process a moment later, unless a
  // further cancel raised into it ends it first (how many are raised depends on the timing).
  for (int i = 0; i < 100 && noted(pids).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(noted(pids).size(), 1u);
  EXPECT_EQ(left_running(pids, "no marker here 8d1f", 1s), "");
}

// Node code sets signal handlers as Python does, in its own process: the studio's stay its own.
TEST_F(PythonProcesses, SignalHandlersStayTheStudios) {
  struct sigaction before{};
  ::sigaction(SIGALRM, nullptr, &before);
  for (int k = 0; k < 3; ++k) {
    Flow f;
    auto& py = f.add("python_code", {{"code", "import os, signal\nseen = []\nsignal.signal(signal.SIGALRM, lambda *a: seen.append(1))\n"
                                              "os.kill(os.getpid(), signal.SIGALRM)\nresult = seen"}});
    RunResult r = f.run();
    EXPECT_EQ(Flow::out(r, py).at("result"), Json{1}) << Flow::last_log(r, py).message;
  }
  struct sigaction after{};
  ::sigaction(SIGALRM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Two runs at once (the editor's and a bot's) whose code defines a function of the same name
// for a pool: each pool runs its own run's function (the pool pickles it on a thread of its own).
TEST_F(PythonProcesses, TwoRunsAtOnceEachPoolTheirOwnFunctionOfTheSameName) {
  const char* pools[] = {
      "import multiprocessing as mp, time\n"
      "for _ in range(3):\n"
      "    with mp.Pool(2) as pool:\n"
      "        time.sleep(0.1)\n"
      "        result = pool.map(work, range(4))\n",
      "import concurrent.futures as cf, time\n"
      "for _ in range(3):\n"
      "    with cf.ProcessPoolExecutor(2) as ex:\n"
      "        time.sleep(0.1)\n"
      "        result = list(ex.map(work, range(4)))\n",
  };
  for (const char* pool : pools) {
    SCOPED_TRACE(pool);
    Flow a, b;
    auto& pa = a.add("python_code", {{"code", std::string("def work(n): return n * 2\n") + pool}});
    auto& pb = b.add("python_code", {{"code", std::string("def work(n): return n * 3\n") + pool}});
    RunResult rb;
    std::thread other([&] { rb = b.run(); });
    RunResult ra = a.run();
    other.join();
    EXPECT_EQ(Flow::out(ra, pa).dump(), Json({{"result", Json{0, 2, 4, 6}}}).dump());
    EXPECT_EQ(Flow::out(rb, pb).dump(), Json({{"result", Json{0, 3, 6, 9}}}).dump());
  }
}

// A run that starts while another run's code holds pipes for its processes (a queue, a pool)
// takes nothing of them: what that code forks afterwards still has its own pipes.
TEST_F(PythonProcesses, ARunStartedMeanwhileLeavesTheOtherRunsProcessesTheirPipes) {
  struct Case {
    const char* name;
    const char* before;  // runs before the other run starts
    const char* after;   // then this; `result` as Python gives it
    Json result;
  };
  const Case cases[] = {
      {"a process that puts on a queue made earlier",
       "q = mp.Queue()\n",
       "p = mp.Process(target=q.put, args=(5,))\n"
       "p.start()\n"
       "got = q.get(timeout=20)\n"
       "p.join()\n"
       "result = [got, p.exitcode]\n",
       Json{5, 0}},
      {"a pool's workers made again by its own thread",
       "pool = mp.Pool(2, maxtasksperchild=1)\n",
       "result = pool.map_async(abs, [-1, -2, -3], chunksize=1).get(timeout=20)\n"
       "pool.terminate()\n"
       "pool.join()\n",
       Json{1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ready = dir / "ready", started = dir / "started";
    fs::remove(ready);
    fs::remove(started);
    Flow a, b;
    auto& pa = a.add("python_code", {{"code", std::string("import multiprocessing as mp, os, time\n") + c.before +
                                                  "open(" + Json(ready.string()).dump() + ", 'w').close()\n"
                                                  "while not os.path.exists(" + Json(started.string()).dump() +
                                                  "): time.sleep(0.01)\n" + c.after}});
    b.add("python_code", {{"code", "import time\nopen(" + Json(started.string()).dump() + ", 'w').close()\ntime.sleep(0.2)\n"}});
    RunResult ra;
    std::thread first([&] { ra = a.run(); });
    for (int i = 0; i < 4000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(5ms);
    // A run of its own thread, as each run of the studio has.
    std::thread second([&] { b.run(); });
    second.join();
    first.join();
    EXPECT_EQ(Flow::last_log(ra, pa).status, LogStatus::Completed) << Flow::last_log(ra, pa).message;
    EXPECT_EQ(Flow::out(ra, pa).value("result", Json()), c.result);
  }
}

// Two runs whose code each holds a pool and a thread running a shell; one is stopped while
// it sleeps: it ends as cancelled, and the other runs to its end with its pool and its shell.
TEST_F(PythonProcesses, StoppingOneOfTwoRunsThatUsePoolsLeavesTheOtherToEnd) {
  auto code = [&](const fs::path& marker, int hold) {
    return "import multiprocessing as mp, subprocess, threading, time\n"
           "with mp.Pool(2) as pool:\n"
           "    out = []\n"
           "    t = threading.Thread(target=lambda: out.append(subprocess.run(['sh', '-c', 'sleep 0.2; echo x']).returncode))\n"
           "    t.start()\n"
           "    open(" + Json(marker.string()).dump() + ", 'w').close()\n"
           "    time.sleep(" + std::to_string(hold) + ")\n"
           "    r = pool.map(abs, [-1, -2])\n"
           "    t.join()\n"
           "    result = [r, out]\n";
  };
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const fs::path going = dir / "going", stopping = dir / "stopping";
    fs::remove(going);
    fs::remove(stopping);
    const std::set<int> before = own_children();
    Flow a, b;
    auto& pa = a.add("python_code", {{"code", code(going, 1)}});
    auto& pb = b.add("python_code", {{"code", code(stopping, 30)}});
    RunResult ra, rb;
    std::thread first([&] { ra = a.run(); });
    std::thread second([&] {
      StopWhen stopper(b, stopping);
      rb = b.run();
      stopper.expect_quick();
    });
    second.join();
    first.join();
    EXPECT_EQ(Flow::last_log(rb, pb).status, LogStatus::Cancelled) << Flow::last_log(rb, pb).message;
    EXPECT_EQ(Flow::last_log(ra, pa).status, LogStatus::Completed) << Flow::last_log(ra, pa).message;
    EXPECT_EQ(Flow::out(ra, pa).value("result", Json()), (Json{Json{1, 2}, Json{0}}));
    EXPECT_EQ(new_children_left(before, 2s), "");
  }
}

// The functions node code gets in place of Python's pickle as the originals do.
TEST_F(PythonProcesses, ReplacedFunctionsPickleAsTheOriginals) {
  Flow f;
  auto& py = f.add("python_code", {{"code",
                                    "import pickle, time, os, _thread\n"
                                    "result = [pickle.loads(pickle.dumps(g)) is g for g in (time.sleep, os._exit, os.write, os.fork, "
                                    "os.forkpty, _thread.start_new_thread)]"}});
  EXPECT_EQ(Flow::out(f.run(), py).at("result"), (Json{true, true, true, true, true, true}));
}


// A child of a run's code holds nothing the studio had open before the run began (a file it
// opened after the interpreter started, the guard's socket), nor anything another run opened
// (a shell's pipes: held by a child, the shell never sees its input end), whichever way the
// code forks it.
TEST_F(PythonProcesses, AForkedChildHoldsNoDescriptorOfTheStudioNorOfAnotherRun) {
  {
    Flow warm;
    warm.add("python_code", {{"code", "import os\npid = os.fork()\nif pid == 0: os._exit(0)\nos.waitpid(pid, 0)\n"}});
    std::thread([&] { warm.run(); }).join();
  }
  const fs::path log_file = dir / "studio.log";
  const int studio_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(studio_fd, 0);
  ASSERT_GE(process::guard_socket(), 0);
  auto target = [](int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); };
  const Json studios = Json{target(studio_fd), target(process::guard_socket())};
  const fs::path ready = dir / "ready", pipes = dir / "pipes", done = dir / "done", held = dir / "held";
  auto q = [](const fs::path& p) { return Json(p.string()).dump(); };
  // child() writes down which of the two sets the child holds; read() gives it.
  const std::string helper =
      "import os, json, threading, _thread, time\n"
      "open(" + q(ready) + ", 'w').close()\n"
      "while not os.path.exists(" + q(pipes) + "): time.sleep(0.01)\n"
      "SETS = [set(json.loads(" + Json(studios.dump()).dump() + ")), set(json.load(open(" + q(pipes) + ")))]\n"
      "def holds():\n"
      "    mine = []\n"
      "    for n in os.listdir('/proc/self/fd'):\n"
      "        try: mine.append(os.readlink('/proc/self/fd/' + n))\n"
      "        except OSError: pass\n"
      "    return([sorted(set(t for t in mine if t in s)) for s in SETS])\n"
      "def child():\n"
      "    with open(" + q(held) + ", 'w') as f: json.dump(holds(), f)\n"
      "    os._exit(0)\n"
      "def forked():\n"
      "    pid = os.fork()\n"
      "    if pid == 0: child()\n"
      "    os.waitpid(pid, 0)\n"
      "def read():\n"
      "    with open(" + q(held) + ") as f: return(json.load(f))\n";
  struct Case {
    const char* name;
    const char* code;  // sets `result` to what the child holds
  };
  const Case cases[] = {
      {"os.fork", "forked()\nresult = read()\n"},
      {"os.fork on a thread of the code", "t = threading.Thread(target=forked)\nt.start()\nt.join()\nresult = read()\n"},
      {"os.fork on a thread the code started with _thread",
       "lock = _thread.allocate_lock()\nlock.acquire()\n_thread.start_new_thread(lambda: (forked(), lock.release()), ())\n"
       "lock.acquire()\nresult = read()\n"},
      {"a multiprocessing Process", "import multiprocessing as mp\np = mp.Process(target=child)\np.start()\np.join()\nresult = read()\n"},
      {"a pool's worker", "import multiprocessing as mp\nwith mp.Pool(1) as pool: result = pool.apply(holds)\n"},
      {"a process pool executor's worker",
       "import concurrent.futures as cf\nwith cf.ProcessPoolExecutor(1) as ex: result = ex.submit(holds).result()\n"},
      {"pty.fork", "import pty\npid, fd = pty.fork()\nif pid == 0: child()\nos.waitpid(pid, 0)\nresult = read()\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {ready, pipes, done, held}) fs::remove(p);
    Flow a, b;
    auto& pa = a.add("python_code", {{"code", helper + c.code + "open(" + q(done) + ", 'w').close()\n"}});
    // The other run: a shell whose pipes it holds until this run's child has looked.
    auto& pb = b.add("python_code",
                     {{"code", "import os, json, time, subprocess\n"
                               "p = subprocess.Popen(['cat'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)\n"
                               "t = [os.readlink('/proc/self/fd/%d' % f) for f in (p.stdin.fileno(), p.stdout.fileno())]\n"
                               "with open(" + q(pipes) + " + '.part', 'w') as f: json.dump(t, f)\n"
                               "os.rename(" + q(pipes) + " + '.part', " + q(pipes) + ")\n"
                               "while not os.path.exists(" + q(done) + "): time.sleep(0.01)\n"
                               "result = p.communicate(b'x')[0].decode()\n"}});
    RunResult ra, rb;
    std::thread first([&] { ra = a.run(); });
    for (int i = 0; i < 4000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(5ms);
    std::thread second([&] { rb = b.run(); });
    second.join();
    first.join();
    EXPECT_EQ(Flow::last_log(ra, pa).status, LogStatus::Completed) << Flow::last_log(ra, pa).message;
    EXPECT_EQ(Flow::out(rb, pb).value("result", Json()), "x") << Flow::last_log(rb, pb).message;
    // [the studio's it holds, the other run's it holds]
    EXPECT_EQ(Flow::out(ra, pa).value("result", Json()), (Json{Json::array(), Json::array()}));
  }
  ::close(studio_fd);
}

// The studio's part of the test below: code that writes to a pipe nobody reads any more.
TEST_F(PythonProcesses, DISABLED_StudioWhoseCodeWritesToAClosedPipe) {
  if (!std::getenv("CALDERIX_TEST_PIPE")) GTEST_SKIP();
  Flow f;
  auto& py = f.add("python_code", {{"code", "import os\nr, w = os.pipe()\nos.close(r)\n"
                                            "try:\n    os.write(w, b'x')\n    result = 'written'\n"
                                            "except BrokenPipeError:\n    result = 'broken pipe'\n"}});
  RunResult r;
  std::thread([&] { r = f.run(); }).join();
  ::_exit(Flow::out(r, py).value("result", Json()) == "broken pipe" ? 0 : 3);
}

// A write of node code to a pipe whose reader has gone (a pool's worker that Stop killed, a
// shell that ended) fails as in Python; it must not end the studio by SIGPIPE.
TEST_F(PythonProcesses, AWriteToAPipeNobodyReadsLeavesTheStudioRunning) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t studio = ::fork();
  if (studio == 0) {
    ::setenv("CALDERIX_TEST_PIPE", "1", 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=PythonProcesses.DISABLED_StudioWhoseCodeWritesToAClosedPipe", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(studio, 0);
  int status = 0;
  ::waitpid(studio, &status, 0);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}


// _thread.start_new_thread of node code refuses what Python's refuses, with Python's words, and
// a thread's uncaught error names the function it was started with.
TEST_F(PythonProcesses, StartNewThreadFailsAsPythonsDoes) {
  struct Case {
    const char* name;
    const char* code;  // sets `result`
    Json result;       // as CPython 3.11 gives it
  };
  const Case cases[] = {
      {"a function that is not callable", "_thread.start_new_thread(5, ())\n", "TypeError: first arg must be callable"},
      {"the same by its old name", "_thread.start_new(5, ())\n", "TypeError: first arg must be callable"},
      {"arguments that are not a tuple", "_thread.start_new_thread(f, [1])\n", "TypeError: 2nd arg must be a tuple"},
      {"None for the keyword arguments", "_thread.start_new_thread(f, (), None)\n",
       "TypeError: optional 3rd arg must be a dictionary"},
      {"no arguments tuple", "_thread.start_new_thread(f)\n", "TypeError: start_new_thread expected at least 2 arguments, got 1"},
      {"called with keywords", "_thread.start_new_thread(function=f, args=())\n",
       "TypeError: start_new_thread() takes no keyword arguments"},
      {"an error the thread raises",
       "seen = []\n"
       "hook = sys.unraisablehook\n"
       "sys.unraisablehook = lambda u: seen.append([u.exc_type.__name__, u.object is f])\n"
       "try:\n"
       "    _thread.start_new_thread(f, (), {'fail': True})\n"
       "    for _ in range(500):\n"
       "        if seen: break\n"
       "        time.sleep(0.01)\n"
       "finally:\n"
       "    sys.unraisablehook = hook\n"
       "raise LookupError(seen)\n",
       "LookupError: [['ValueError', True]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    auto& py = f.add("python_code", {{"code", std::string("import _thread, sys, time\n"
                                                          "def f(fail=False):\n"
                                                          "    if fail: raise ValueError('in the thread')\n"
                                                          "try:\n") +
                                                  text::replace_all("    " + std::string(c.code), "\n", "\n    ") +
                                                  "result = 'started'\n"
                                                  "except Exception as e:\n"
                                                  "    result = type(e).__name__ + ': ' + str(e)\n"}});
    RunResult r = f.run();
    EXPECT_EQ(Flow::out(r, py).value("result", Json()), c.result) << Flow::last_log(r, py).message;
  }
}

// What a pty.fork child writes to its standard streams goes to its terminal, where the parent
// reads it, as in Python; none of it becomes the node's lines.
TEST_F(PythonProcesses, APtyForkChildWritesToItsTerminal) {
  struct Case {
    const char* name;
    const char* write;  // in the child
  };
  const Case cases[] = {
      {"print", "print('hi', flush=True)"},
      {"os.write to 1", "os.write(1, b'hi\\n')"},
      {"sys.stderr", "sys.stderr.write('hi\\n'); sys.stderr.flush()"},
      {"a program the child runs", "subprocess.run(['echo', 'hi'])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    auto& py = f.add("python_code", {{"code", std::string("import os, pty, subprocess, sys\n"
                                                          "pid, fd = pty.fork()\n"
                                                          "if pid == 0:\n"
                                                          "    ") +
                                                  c.write +
                                                  "\n    os._exit(0)\n"
                                                  "data = b''\n"
                                                  "while True:\n"
                                                  "    try: chunk = os.read(fd, 1024)\n"
                                                  "    except OSError: break\n"
                                                  "    if not chunk: break\n"
                                                  "    data += chunk\n"
                                                  "os.waitpid(pid, 0)\n"
                                                  "result = data.decode()\n"}});
    RunResult r = f.run();
    EXPECT_EQ(Flow::out(r, py).value("result", Json()), std::string("hi\r\n")) << Flow::last_log(r, py).message;
    for (const auto& l : r.logs) EXPECT_NE(l.message, "hi");
  }
}

// A program one run started holds the only writer of its input, however the run made it (a
// pipe of its own, a pty): a child another run forks meanwhile holds none, so the program
// sees its input end when the run closes it.
TEST_F(PythonProcesses, AChildOfAnotherRunHoldsNoInputOfARunsProgram) {
  struct Case {
    const char* name;
    const char* start;  // starts `cat` as pid `p`, writing end `w`
    const char* wait;   // sets `ended`, whether cat ended after `w` was closed
  };
  const Case cases[] = {
      {"a pipe made with os.pipe",
       "r, w = os.pipe()\n"
       "p = subprocess.Popen(['cat'], stdin=r, stdout=subprocess.DEVNULL)\n"
       "os.close(r)\n",
       "try:\n    p.wait(timeout=10)\n    ended = True\n"
       "except subprocess.TimeoutExpired:\n    ended = False\n    p.kill()\n    p.wait()\n"},
      {"the terminal of pty.fork",
       "pid, w = pty.fork()\n"
       "if pid == 0: os.execvp('cat', ['cat'])\n",
       "ended = False\n"
       "for _ in range(1000):\n"
       "    if os.waitpid(pid, os.WNOHANG)[0]:\n        ended = True\n        break\n"
       "    time.sleep(0.01)\n"
       "if not ended:\n    os.kill(pid, 9)\n    os.waitpid(pid, 0)\n"},
  };
  auto q = [](const fs::path& p) { return Json(p.string()).dump(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path other = dir / "other", started = dir / "started", forked = dir / "forked", done = dir / "done";
    for (const auto& p : {other, started, forked, done}) fs::remove(p);
    Flow a, b;
    auto& pa = a.add("python_code",
                     {{"code", "import os, pty, subprocess, time\n"
                               "while not os.path.exists(" + q(other) + "): time.sleep(0.01)\n" +
                                   c.start + "open(" + q(started) + ", 'w').close()\n"
                                   "while not os.path.exists(" + q(forked) + "): time.sleep(0.01)\n"
                                   "os.write(w, b'x\\n')\n"
                                   "os.close(w)\n" + c.wait +
                                   "open(" + q(done) + ", 'w').close()\n"
                                   "result = ended\n"}});
    // The other run: a child that lives until the first run has looked.
    b.add("python_code", {{"code", "import os, time\n"
                                   "open(" + q(other) + ", 'w').close()\n"
                                   "while not os.path.exists(" + q(started) + "): time.sleep(0.01)\n"
                                   "pid = os.fork()\n"
                                   "if pid == 0:\n"
                                   "    open(" + q(forked) + ", 'w').close()\n"
                                   "    for _ in range(3000):\n"
                                   "        if os.path.exists(" + q(done) + "): break\n"
                                   "        time.sleep(0.01)\n"
                                   "    os._exit(0)\n"
                                   "os.waitpid(pid, 0)\n"}});
    RunResult ra;
    std::thread second([&] { b.run(); });
    std::thread first([&] { ra = a.run(); });
    first.join();
    second.join();
    EXPECT_EQ(Flow::out(ra, pa).value("result", Json()), true) << Flow::last_log(ra, pa).message;
  }
}

// A run stopped while its code starts a program that is slow to start (a preexec_fn that
// waits) holds nothing another run needs: that run starts programs and forks at once, and
// the stopped run's program is ended with it.
TEST_F(PythonProcesses, AStoppedRunStartingAProgramLeavesOtherRunsToStartTheirs) {
  const fs::path marker = dir / "starting";
  const std::set<int> before = own_children();
  Flow b;
  auto& pb = b.add("python_code", {{"code", "import subprocess, time\n"
                                            "open(" + Json(marker.string()).dump() + ", 'w').close()\n"
                                            "subprocess.run(['true'], preexec_fn=lambda: time.sleep(8))\n"}});
  StopWhen stopper(b, marker);
  RunResult rb = b.run();
  stopper.expect_quick();
  EXPECT_EQ(Flow::last_log(rb, pb).status, LogStatus::Cancelled) << Flow::last_log(rb, pb).message;
  EXPECT_EQ(new_children_left(before, 1s), "");
  struct Case {
    const char* name;
    const char* call;
  };
  const Case cases[] = {
      {"subprocess.run", "subprocess.run(['true'])"},
      {"os.fork", "(lambda pid: os._exit(0) if pid == 0 else os.waitpid(pid, 0))(os.fork())"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow a;
    // On a thread of the code, so a wait shows as a thread still running.
    auto& pa = a.add("python_code", {{"code", std::string("import os, subprocess, threading\n"
                                                          "t = threading.Thread(target=lambda: ") +
                                                  c.call +
                                                  ")\n"
                                                  "t.start()\n"
                                                  "t.join(3)\n"
                                                  "result = 'waits' if t.is_alive() else 'done'\n"}});
    RunResult ra = a.run();
    EXPECT_EQ(Flow::out(ra, pa).value("result", Json()), std::string("done")) << Flow::last_log(ra, pa).message;
  }
}

// A thread started with _thread runs and reports as Python's does.
TEST_F(PythonProcesses, StartNewThreadRunsAsPythonsDoes) {
  struct Case {
    const char* name;
    const char* code;  // sets `result`
    Json result;
  };
  const Case cases[] = {
      {"keyword arguments", "_thread.start_new_thread(f, (1,), {'b': 2})\nresult = q.get(timeout=5)\n", 3},
      {"SystemExit is silent",
       "seen = []\nhook = sys.unraisablehook\nsys.unraisablehook = seen.append\n"
       "def g(): q.put(0); raise SystemExit(3)\n"
       "_thread.start_new_thread(g, ())\nq.get(timeout=5)\ntime.sleep(0.2)\nsys.unraisablehook = hook\nresult = len(seen)\n",
       0},
      {"an error's trace begins in the function",
       "seen = []\nhook = sys.unraisablehook\nsys.unraisablehook = lambda u: (seen.append(u.exc_traceback.tb_frame.f_code.co_name), q.put(0))\n"
       "def g(): raise ValueError\n"
       "_thread.start_new_thread(g, ())\nq.get(timeout=5)\nsys.unraisablehook = hook\nresult = seen\n",
       Json{"g"}},
      {"threading still works",
       "t = threading.Thread(target=q.put, args=(4,))\nt.start()\nt.join()\nresult = [q.get(timeout=5), threading.active_count() >= 1]\n",
       Json{4, true}},
      {"the thread's ident",
       "ident = _thread.start_new_thread(lambda: q.put(threading.get_ident()), ())\nresult = q.get(timeout=5) == ident\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    auto& py = f.add("python_code", {{"code", std::string("import _thread, queue, sys, threading, time\n"
                                                          "q = queue.Queue()\n"
                                                          "def f(a, b): q.put(a + b)\n") + c.code}});
    RunResult r = f.run();
    EXPECT_EQ(Flow::out(r, py).value("result", Json()), c.result) << Flow::last_log(r, py).message;
  }
}

// Two runs at once never see each other's names: __main__ is the run's own.
TEST_F(PythonProcesses, ARunNeverReadsAnotherRunsMain) {
  const fs::path ready = dir / "ready", done = dir / "done";
  auto q = [](const fs::path& p) { return Json(p.string()).dump(); };
  Flow a, b;
  auto& pa = a.add("python_code", {{"code", "import os, time\nshared_name = 'from the other run'\n"
                                            "open(" + q(ready) + ", 'w').close()\n"
                                            "while not os.path.exists(" + q(done) + "): time.sleep(0.01)\n"
                                            "result = shared_name\n"}});
  auto& pb = b.add("python_code", {{"code", "import __main__, pickle\n"
                                            "result = [getattr(__main__, 'shared_name', 'absent'), 'shared_name' in dir(__main__)]\n"
                                            "open(" + q(done) + ", 'w').close()\n"}});
  RunResult ra, rb;
  std::thread first([&] { ra = a.run(); });
  for (int i = 0; i < 4000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(5ms);
  rb = b.run();
  first.join();
  EXPECT_EQ(Flow::out(rb, pb).value("result", Json()), (Json{"absent", false})) << Flow::last_log(rb, pb).message;
  EXPECT_EQ(Flow::out(ra, pa).value("result", Json()), "from the other run");
}

// One run is stopped while it imports a slow module that another run imports at the same
// time: the other run's import is whole.
TEST_F(PythonProcesses, AStopDuringAnImportLeavesAnotherRunsImportWhole) {
  const fs::path modules = dir / "modules", importing = dir / "importing";
  fs::create_directories(modules);
  calderix::testing::write_file(modules / "slow_module_7f3.py",
                                "import time\nopen(" + Json(importing.string()).dump() + ", 'a').close()\n"
                                "time.sleep(1.5)\nfrom multiprocessing.synchronize import Lock\nVALUE = 42\n");
  const std::string code = "import sys\nsys.path.insert(0, " + Json(modules.string()).dump() +
                           ")\nfrom slow_module_7f3 import VALUE, Lock\nresult = [VALUE, Lock.__name__]\n";
  Flow a, b;
  auto& pa = a.add("python_code", {{"code", code}});
  auto& pb = b.add("python_code", {{"code", code}});
  RunResult ra, rb;
  std::thread other([&] {
    StopWhen stop(a, importing, 300ms);
    ra = a.run();
    stop.expect_quick();
  });
  for (int i = 0; i < 4000 && !fs::exists(importing); ++i) std::this_thread::sleep_for(5ms);
  rb = b.run();
  other.join();
  EXPECT_EQ(Flow::last_log(ra, pa).status, LogStatus::Cancelled) << Flow::last_log(ra, pa).message;
  EXPECT_EQ(Flow::out(rb, pb).value("result", Json()), (Json{42, "Lock"})) << Flow::last_log(rb, pb).message;
}

// Spawn and forkserver pools run the code's own functions and classes, in a Python of the
// process's own version.
TEST_F(PythonProcesses, SpawnAndForkserverPoolsRunTheCodesFunctionsAndClasses) {
  Flow f;
  auto& py = f.add("python_code", {{"code", "import multiprocessing as mp, sys\n"
                                            "class Inc:\n"
                                            "    def __init__(self, n):\n"
                                            "        self.n = n\n"
                                            "    def add(self):\n"
                                            "        return self.n + 1\n"
                                            "def work(x):\n"
                                            "    return x * 2\n"
                                            "def bump(inc):\n"
                                            "    return inc.add()\n"
                                            "def python():\n"
                                            "    import sys\n"
                                            "    return [sys.executable, sys.version]\n"
                                            "out = []\n"
                                            "for method in ('spawn', 'forkserver'):\n"
                                            "    with mp.get_context(method).Pool(2) as pool:\n"
                                            "        out.append([pool.map_async(work, [1, 2]).get(timeout=30),\n"
                                            "                    pool.map_async(bump, [Inc(1), Inc(5)]).get(timeout=30),\n"
                                            "                    pool.apply_async(python).get(timeout=30) == [sys.executable, sys.version]])\n"
                                            "result = [out, sys.executable]\n"}});
  RunResult r = f.run();
  EXPECT_EQ(Flow::out(r, py).value("result", Json()),
            (Json{Json{Json{Json{2, 4}, Json{2, 6}, true}, Json{Json{2, 4}, Json{2, 6}, true}}, "/usr/bin/python3"}))
      << Flow::last_log(r, py).message;
}

// An object of a class one node defined, kept in a module, pickles in a later node of the run.
TEST_F(PythonProcesses, AKeptObjectPicklesInALaterNode) {
  Flow f;
  auto& keep = f.add("python_code", {{"code", "import sys, types\n"
                                              "class Point:\n"
                                              "    def __init__(self, x):\n"
                                              "        self.x = x\n"
                                              "store = sys.modules.setdefault('node_store_5c1', types.ModuleType('node_store_5c1'))\n"
                                              "store.point = Point(3)\n"
                                              "result = 'kept'\n"}});
  auto& later = f.add("python_code", {{"code", "import pickle, sys\n"
                                               "p = pickle.loads(pickle.dumps(sys.modules['node_store_5c1'].point))\n"
                                               "result = [type(p).__name__, p.x]\n"}});
  f.connect(keep, "result", later, "text_input");
  RunResult r = f.run();
  EXPECT_EQ(Flow::out(r, later).value("result", Json()), (Json{"Point", 3})) << Flow::last_log(r, later).message;
}

// A pool kept in a global of a module does not live on through a Stop: its processes end, and
// the next run has neither the module nor the pool's threads.
TEST_F(PythonProcesses, APoolKeptInAGlobalEndsAtStop) {
  const fs::path pids = dir / "pids";
  const std::set<int> before = own_children();
  Flow f;
  auto& py = f.add("python_code", {{"code", "import multiprocessing as mp, sys, time, types\n"
                                            "store = sys.modules.setdefault('pool_store_9a2', types.ModuleType('pool_store_9a2'))\n"
                                            "store.pool = mp.Pool(2)\n"
                                            "with open(" + Json(pids.string()).dump() + ", 'w') as f:\n"
                                            "    f.write(''.join('%d\\n' % p.pid for p in store.pool._pool))\n"
                                            "time.sleep(30)\n"}});
  StopWhen stop(f, pids, 300ms);
  RunResult r = f.run();
  stop.expect_quick();
  EXPECT_EQ(Flow::last_log(r, py).status, LogStatus::Cancelled);
  EXPECT_EQ(left_running(pids, "no marker here 8d1f", 2s), "");
  EXPECT_EQ(new_children_left(before, 1s), "");
  // Nor does the module that held it, nor its threads.
  Flow next;
  auto& look = next.add("python_code", {{"code", "import sys, threading\n"
                                                  "result = ['pool_store_9a2' in sys.modules, threading.active_count()]\n"}});
  EXPECT_EQ(Flow::out(next.run(), look).value("result", Json()), (Json{false, 1}));
}
}  // namespace
}  // namespace calderix::workflow
