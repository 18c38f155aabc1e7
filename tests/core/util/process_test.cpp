#include "core/util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/util/text.h"
#include "fakes/test_support.h"

namespace calderix::process {
namespace {

using namespace std::chrono_literals;
using calderix::testing::TempDir;
using calderix::testing::read_file;
using calderix::testing::write_file;

Result sh(const std::string& script, Options options = {}) {
  return run("/bin/sh", {"-c", script}, options);
}

void make_executable(const std::filesystem::path& p, const std::string& content) {
  write_file(p, content);
  ::chmod(p.c_str(), 0755);
}

// True once the process is gone; a zombie waiting for a reaper that never comes (PID 1 in
// some containers) counts as gone, since it no longer runs. It waits up to 20 s by the clock
// (a count of short sleeps stretches past any bound on a loaded machine), which is still short
// of the 30 s the watched sleeps would take to end by themselves.
bool process_gone(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& p) { return static_cast<pid_t>(std::atoi(read_file(p).c_str())); }

struct ExitCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  int exit_code;
  int term_signal;
  std::string out;
  std::string err;
};

TEST(Process, ExitCodesSignalsAndOutput) {
  const std::vector<ExitCase> cases = {
      {"echo", "echo", {"hello", "world"}, 0, 0, "hello world\n", ""},
      {"arguments stay whole", "printf", {"[%s]", "a b", "$HOME;`x`"}, 0, 0, "[a b][$HOME;`x`]", ""},
      {"exit status", "/bin/sh", {"-c", "echo out; echo oops >&2; exit 3"}, 3, 0, "out\n", "oops\n"},
      {"killed by a signal", "/bin/sh", {"-c", "kill -9 $$"}, -9, 9, "", ""},
      {"binary bytes", "printf", {"a\\000b\\377"}, 0, 0, std::string("a\0b\xff", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.program, c.args);
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.ok(), c.exit_code == 0);
  }
}

TEST(Process, StdinLargerThanAPipeIsFedWhileOutputIsRead) {
  std::string input;
  for (int i = 0; input.size() < 4'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  Options o;
  o.stdin_data = input;
  auto r = run("cat", {}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(Process, ChildThatStopsReadingStdinDoesNotHurtUs) {
  Options o;
  o.stdin_data = std::string(4'000'000, 'x');
  auto r = run("head", {"-c", "10"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(10, 'x'));
  // A second run on the same thread still works (no SIGPIPE left behind).
  auto again = run("echo", {"still here"});
  EXPECT_EQ(again.out, "still here\n");
}

// Our own stdin holds data here (under CI it is /dev/null, where an inherited stdin reads
// empty too and the test could not fail): the child must read nothing of it.
TEST(Process, StdinIsEmptyWhenNoDataIsGiven) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "ours\n", 5), 5);
  ::close(pipe_fds[1]);
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::dup2(pipe_fds[0], 0);
  ::close(pipe_fds[0]);
  Options with_empty;
  with_empty.stdin_data = "";
  for (const Options& o : {Options{}, with_empty}) {
    auto r = run("cat", {}, o);  // would wait forever on an inherited terminal
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
  }
  ::dup2(saved, 0);
  ::close(saved);
}

TEST(Process, LargeOutputOnBothStreamsAtOnce) {
  auto r = sh("head -c 3000000 /dev/zero >&2 & head -c 3000000 /dev/zero; wait");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 3'000'000u);
  EXPECT_EQ(r.err.size(), 3'000'000u);
}

TEST(Process, LineCallbacksSplitOnEveryKindOfLineEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"newlines", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"progress redraws", "frame=1\rframe=2\rdone\n", {"frame=1", "frame=2", "done"}},
      {"last line without end", "a\nlast", {"a", "last"}},
      {"empty lines kept", "\n\nx\n", {"", "", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool on_stderr : {false, true}) {
      std::vector<std::string> got;
      Options o;
      o.stdin_data = c.bytes;
      (on_stderr ? o.on_stderr_line : o.on_stdout_line) = [&](std::string_view line) {
        got.emplace_back(line);
      };
      auto r = on_stderr ? sh("cat >&2", o) : run("cat", {}, o);
      EXPECT_EQ(got, c.lines);
      EXPECT_EQ(on_stderr ? r.err : r.out, c.bytes) << "captured bytes stay raw";
    }
  }
}

TEST(Process, ManyLinesArriveInOrderOnBothStreams) {
  std::vector<std::string> out_lines, err_lines;
  Options o;
  o.on_stdout_line = [&](std::string_view l) { out_lines.emplace_back(l); };
  o.on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); };
  auto r = sh("seq 1 20000; seq 1 5000 >&2", o);
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_EQ(out_lines.size(), 20000u);
  ASSERT_EQ(err_lines.size(), 5000u);
  for (size_t i = 0; i < out_lines.size(); ++i) ASSERT_EQ(out_lines[i], std::to_string(i + 1));
  EXPECT_EQ(err_lines.back(), "5000");
}

TEST(Process, TimeOutEndsTheWholeTree) {
  struct Case {
    const char* name;
    std::string grandchild;  // a command that puts a sleeper in the background
  };
  const std::vector<Case> cases = {
      {"grandchild ends on SIGTERM", "sleep 30 &"},
      {"grandchild ignores SIGTERM and gets SIGKILL", "(trap '' TERM; exec sleep 30) &"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto pid_file = dir / "pid";
    Options o;
    o.timeout = 500ms;
    o.kill_grace = 300ms;
    auto r = sh(c.grandchild + " echo $! > '" + pid_file.string() + "'; echo started; wait", o);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, "started\n") << "output so far is kept";
    EXPECT_LT(r.exit_code, 0);
    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(grandchild));
  }
}

TEST(Process, CancelFromAnotherThreadEndsTheTree) {
  TempDir dir;
  auto pid_file = dir / "pid";
  CancelToken token;
  std::promise<void> ready;
  Options o;
  o.cancel = &token;
  o.on_stdout_line = [&](std::string_view line) {
    if (line == "ready") ready.set_value();
  };
  std::thread canceller([&] {
    ready.get_future().wait();
    token.cancel();
  });
  auto r = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo ready; wait", o);
  canceller.join();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGTERM);
  pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

// Runs `body` in a forked copy of this test process and gives its exit status: for what
// changes the whole process (the studio's end) or ends it (killed outright).
int in_forked_process(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The studio's end ends the children still running (the run reports cancelled, the tree
// is gone) and starts no new one.
TEST(Process, EndAllEndsRunningChildrenAndStartsNoMore) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  const int code = in_forked_process([&] {
    std::promise<void> ready;
    Options o;
    o.on_stdout_line = [&](std::string_view line) {
      if (line == "ready") ready.set_value();
    };
    Result r;
    std::thread runner([&] { r = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo ready; wait", o); });
    ready.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    end_all(10s);
    const bool quick = std::chrono::steady_clock::now() - start < 5s;
    runner.join();
    if (!r.started || !r.cancelled || r.term_signal != SIGTERM) return 1;
    if (!quick) return 2;
    if (!process_gone(read_pid(pid_file))) return 3;
    Result later = sh("echo late");
    if (later.started || !later.cancelled) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// Companions handed to the library's reaper are reaped once they exit, kept until their time is
// up while they run, and ended at once by the studio's end, which joins the reaper.
TEST(Process, CompanionsFinishedLaterAreReapedAndTheStudiosEndEndsThem) {
  const int code = in_forked_process([&] {
    std::string error;
    auto quick = Companion::start("/bin/sh", {"-c", "exit 0"}, {}, {}, -1, error);
    auto slow = Companion::start("/bin/sleep", {"30"}, {}, {}, -1, error);
    if (!quick || !slow) return 1;
    const pid_t quick_pid = quick->pid(), slow_pid = slow->pid();
    finish_later(std::move(quick), 60s);
    finish_later(std::move(slow), 60s);
    // Reaped: its pid is no child of ours any more.
    while (::waitid(P_PID, static_cast<id_t>(quick_pid), nullptr, WEXITED | WNOHANG | WNOWAIT) == 0)
      std::this_thread::sleep_for(5ms);
    if (errno != ECHILD) return 2;
    if (::kill(slow_pid, 0) != 0) return 3;
    const auto start = std::chrono::steady_clock::now();
    end_all(10s);
    if (std::chrono::steady_clock::now() - start > 5s) return 4;
    if (::kill(slow_pid, 0) == 0 || errno != ESRCH) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// A studio killed outright takes its running child along (the child's parent-death
// signal; before, it ran on under init), and what that child started too (the parent-death
// signal reaches the direct child only: the sleep of `sh -c "sleep 120; echo done"` ran on).
TEST(Process, ChildAndItsChildrenDieWithAStudioKilledOutright) {
  struct Case {
    const char* name;
    const char* script;  // writes the pid to watch into the file, then "ready"
  } cases[] = {
      {"the child itself", "echo $$ > '{}'; echo ready; exec sleep 30"},
      {"the child's own child", "sleep 30 & echo $! > '{}'; echo ready; wait; echo done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto pid_file = dir / "pid";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string script = text::replace_all(c.script, "{}", pid_file.string());
    const pid_t studio = ::fork();
    if (studio == 0) {
      ::close(ready[0]);
      Options o;
      o.on_stdout_line = [&](std::string_view line) {
        if (line == "ready") [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
      };
      std::thread([&] { sh(script, o); }).detach();
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ch = 0;
    ASSERT_EQ(::read(ready[0], &ch, 1), 1);
    ::close(ready[0]);
    const pid_t watched = read_pid(pid_file);
    ASSERT_GT(watched, 0);
    ::kill(studio, SIGKILL);
    int status = 0;
    ::waitpid(studio, &status, 0);
    EXPECT_TRUE(process_gone(watched));
    if (!process_gone(watched)) ::kill(watched, SIGKILL);
  }
}

// The guard of a forked process: its child named "calderix-guard". The guard names itself
// after its fork while the studio goes on, so under load the name can come late: this waits
// for it (a minute at most, for a guard that never comes), or gives -1 once the parent is gone.
pid_t guard_of(pid_t parent, std::chrono::seconds wait = 60s) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string stat = read_file(e.path() / "stat");
      const auto open = stat.find('(');
      const auto close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
      if (stat.substr(open + 1, close - open - 1) != "calderix-guard") continue;
      if (stat[close + 2] == 'Z') continue;  // a killed guard nobody has reaped yet
      if (std::atol(stat.c_str() + close + 4) == parent) return static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    }
    if (::kill(parent, 0) != 0 || std::chrono::steady_clock::now() > give_up) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// Waits for a running guard of `parent` other than `other` (it names itself just after its
// fork); -1 when none comes within 10 s.
pid_t wait_for_guard(pid_t parent, pid_t other = -1) {
  for (int i = 0; i < 1000; ++i) {
    const pid_t guard = guard_of(parent, 0s);
    if (guard > 0 && guard != other) return guard;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A guard killed (by a user's kill, an out-of-memory killer) is replaced at the next child
// start: the children after it are guarded again, so they still go with a studio killed
// outright. Before, the next children were told to a socket nobody read, and ran on.
TEST(Process, AKilledGuardIsReplacedAtTheNextChildStart) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t studio = ::fork();
  if (studio == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    sh("true");  // the guard starts with the first child
    [[maybe_unused]] auto n = ::write(ready[1], "g", 1);
    char c = 0;
    n = ::read(go[0], &c, 1);  // the guard has been killed
    Options o;
    o.on_stdout_line = [&](std::string_view line) {
      if (line == "ready") [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
    };
    std::thread([&] { sh("sleep 120 & echo $! > '" + pid_file.string() + "'; echo ready; wait", o); }).detach();
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const pid_t first = wait_for_guard(studio);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(process_gone(first));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  ::close(ready[0]);
  ::close(go[1]);
  const pid_t second = wait_for_guard(studio, first);
  EXPECT_GT(second, 0) << "no new guard";
  const pid_t watched = read_pid(pid_file);
  ASSERT_GT(watched, 0);
  ::kill(studio, SIGKILL);
  ::waitpid(studio, nullptr, 0);
  const bool gone = process_gone(watched);
  EXPECT_TRUE(gone) << "the child started after the guard was killed outlived the studio";
  if (!gone) ::kill(watched, SIGKILL);
}

// A guard that takes nothing (stopped with SIGSTOP) filled its queue, and every child start
// after about a hundred waited on it for good. One that takes no message for a second is
// ended and replaced, and the child starts go on, guarded by the new one.
TEST(Process, AStoppedGuardIsReplacedAndChildStartsGoOn) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t studio = ::fork();
  if (studio == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    sh("true");  // the guard starts with the first child
    [[maybe_unused]] auto n = ::write(ready[1], "g", 1);
    char c = 0;
    n = ::read(go[0], &c, 1);  // the guard has been stopped
    for (int i = 0; i < 400; ++i) sh("true");
    n = ::write(ready[1], "d", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const pid_t stopped = wait_for_guard(studio);
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  // The 400 starts end (a studio that waits on the stopped guard never writes).
  pollfd p{ready[0], POLLIN, 0};
  const bool done = ::poll(&p, 1, 120000) == 1 && ::read(ready[0], &c, 1) == 1 && c == 'd';
  EXPECT_TRUE(done) << "the child starts waited on the stopped guard";
  const pid_t next = done ? wait_for_guard(studio, stopped) : -1;
  EXPECT_GT(next, 0) << "no new guard";
  ::kill(studio, SIGKILL);
  ::waitpid(studio, nullptr, 0);
  ::kill(stopped, SIGKILL);
  ::close(ready[0]);
  ::close(go[1]);
}

// A guard killed while children run, and no child started after it: the children running
// then are guarded again at once, not only from the next start, so a studio killed outright
// afterwards still takes what they started. Killed once, and killed twice in a row (the
// second guard too, as an out-of-memory killer that picks it again would). Before, no new
// guard came until the next child start, and the sleeps of the 20 children ran on.
TEST(Process, ChildrenRunningWhenTheGuardIsKilledAreGuardedAgainAtOnce) {
  for (int kills : {1, 2}) {
    SCOPED_TRACE(kills);
    constexpr int kChildren = 20;
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t studio = ::fork();
    if (studio == 0) {
      ::close(ready[0]);
      Options o;
      o.on_stdout_line = [&](std::string_view line) {
        if (line == "ready") [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
      };
      for (int i = 0; i < kChildren; ++i) {
        const auto pid_file = dir / std::to_string(i);
        std::thread([&o, pid_file] { sh("sleep 120 & echo $! > '" + pid_file.string() + "'; echo ready; wait", o); })
            .detach();
      }
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    for (int i = 0; i < kChildren; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    pid_t guard = wait_for_guard(studio);
    ASSERT_GT(guard, 0);
    for (int k = 0; k < kills; ++k) {
      ASSERT_EQ(::kill(guard, SIGKILL), 0);
      ASSERT_TRUE(process_gone(guard));
      const pid_t next = wait_for_guard(studio, guard);
      EXPECT_GT(next, 0) << "no new guard after kill " << k + 1;
      if (next <= 0) break;
      guard = next;
    }
    std::vector<pid_t> watched;
    for (int i = 0; i < kChildren; ++i) watched.push_back(read_pid(dir / std::to_string(i)));
    ::kill(studio, SIGKILL);
    ::waitpid(studio, nullptr, 0);
    int left = 0;
    for (pid_t pid : watched) {
      ASSERT_GT(pid, 0);
      if (left > 0 || !process_gone(pid)) {  // one found left is enough to wait for
        ++left;
        ::kill(pid, SIGKILL);
      }
    }
    EXPECT_EQ(left, 0) << "sleeps of running children outlived the studio";
  }
}

// The guard stalled (stopped here) while a few hundred short children start and end: no
// message is lost, so the group of the child started last still goes with a studio killed
// outright. Before, the messages were sent without waiting: past the socket's queue they
// were dropped, and that child's sleep ran on.
TEST(Process, NoMessageToAStalledGuardIsLost) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t studio = ::fork();
  if (studio == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    sh("true");  // the guard starts with the first child
    [[maybe_unused]] auto n = ::write(ready[1], "g", 1);
    char c = 0;
    n = ::read(go[0], &c, 1);
    for (int i = 0; i < 400; ++i) {
      sh("true");
      n = ::write(ready[1], "p", 1);  // one more child started and ended
    }
    Options o;
    o.on_stdout_line = [&](std::string_view line) {
      if (line == "ready") [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
    };
    std::thread([&] { sh("sleep 120 & echo $! > '" + pid_file.string() + "'; echo ready; wait", o); }).detach();
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const pid_t guard = guard_of(studio);
  ASSERT_GT(guard, 0);
  ASSERT_EQ(::kill(guard, SIGSTOP), 0);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  // Stalled until the last child started, or until the children stop coming for two
  // seconds (they wait for the guard once its queue is full); then let go.
  bool let_go = false;
  for (;;) {
    pollfd wait{ready[0], POLLIN, 0};
    if (::poll(&wait, 1, 2000) == 0 && !let_go) {
      ::kill(guard, SIGCONT);
      let_go = true;
      continue;
    }
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    if (c == 'r') break;
  }
  ::kill(guard, SIGCONT);
  ::close(ready[0]);
  ::close(go[1]);
  const pid_t watched = read_pid(pid_file);
  ASSERT_GT(watched, 0);
  ::kill(studio, SIGKILL);
  ::waitpid(studio, nullptr, 0);
  // Within the 20 s process_gone waits, far short of the sleep's own end.
  const bool gone = process_gone(watched);
  EXPECT_TRUE(gone) << "the last child's sleep outlived the studio";
  if (!gone) ::kill(watched, SIGKILL);
}

// A child gets its three standard streams and nothing else of ours: a descriptor opened
// without close-on-exec (as the local API's sockets are) would otherwise keep a connection
// or the listening port alive in a program that outlives the studio.
TEST(Process, ChildrenGetNoDescriptorOfOurs) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GT(leaked, 2);
  auto r = sh("ls /proc/$$/fd");
  TempDir dir;
  const auto marker = dir / "fds";
  Options o;
  o.working_dir = dir.path();
  auto detached = process::spawn_detached("/bin/sh", {"-c", "ls /proc/$$/fd > fds"}, o);
  ::close(leaked);
  // The shell's own descriptors (dash keeps one at 10 and up) are its business.
  const std::string ours = "\n" + std::to_string(leaked) + "\n";
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(("\n" + r.out).find(ours), std::string::npos) << r.out;
  ASSERT_TRUE(detached.started);
  for (int i = 0; i < 200 && read_file(marker).find('\n') == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(("\n" + read_file(marker)).find(ours), std::string::npos) << read_file(marker);
}

TEST(Process, AlreadyCancelledTokenStartsNothing) {
  TempDir dir;
  CancelToken token;
  token.cancel();
  Options o;
  o.cancel = &token;
  auto r = run("touch", {(dir / "made").string()}, o);
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));
}

TEST(Process, BackgroundChildHoldingThePipesDoesNotHangTheRun) {
  TempDir dir;
  auto pid_file = dir / "pid";
  Options o;
  o.exit_linger = 200ms;
  auto r = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done", o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_FALSE(r.timed_out);
  pid_t leftover = read_pid(pid_file);
  ASSERT_GT(leftover, 0);
  ::kill(leftover, SIGKILL);
}

TEST(Process, ThrowingLineCallbackLeavesNoChildBehind) {
  TempDir dir;
  auto pid_file = dir / "pid";
  Options o;
  o.on_stdout_line = [](std::string_view) { throw std::runtime_error("stop"); };
  EXPECT_THROW(sh("echo $$ > '" + pid_file.string() + "'; echo first; exec sleep 30", o),
               std::runtime_error);
  pid_t child = read_pid(pid_file);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_gone(child));
}

TEST(Process, ProgramsThatCannotStartGiveAClearError) {
  TempDir dir;
  write_file(dir / "not_executable", "#!/bin/sh\necho hi\n");
  struct Case {
    const char* name;
    std::string program;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"bare name not on PATH", "calderix-no-such-program", "program not found: calderix-no-such-program"},
      {"missing path", (dir / "missing").string(), "program not found: " + (dir / "missing").string()},
      {"not executable", (dir / "not_executable").string(),
       "cannot start " + (dir / "not_executable").string() + ": "},
      {"empty name", "", "program not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.program, {"x"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error.substr(0, c.error_start.size()), c.error_start) << r.error;
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(r.ok());
  }
}

TEST(Process, WorkingFolder) {
  TempDir dir;
  auto real = std::filesystem::canonical(dir.path());
  make_executable(dir / "tool.sh", "#!/bin/sh\necho tool ran in \"$(pwd -P)\"\n");
  Options o;
  o.working_dir = dir.path();

  auto pwd = run("pwd", {"-P"}, o);
  EXPECT_EQ(pwd.out, real.string() + "\n");
  auto relative = run("./tool.sh", {}, o);
  EXPECT_EQ(relative.out, "tool ran in " + real.string() + "\n") << relative.error;

  Options missing;
  missing.working_dir = dir / "nope";
  auto r = run("pwd", {}, missing);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "working folder not found: " + (dir / "nope").string());
}

TEST(Process, EnvironmentOverridesRemovalsAndReplacement) {
  ::setenv("CALDERIX_PROC_INHERITED", "from parent", 1);
  ::setenv("CALDERIX_PROC_DROPPED", "should vanish", 1);
  Options o;
  o.env["CALDERIX_PROC_SET"] = "a b=c";
  o.env["CALDERIX_PROC_DROPPED"] = std::nullopt;
  auto r = sh("printf '%s|%s|%s' \"$CALDERIX_PROC_INHERITED\" \"$CALDERIX_PROC_SET\" "
              "\"${CALDERIX_PROC_DROPPED-unset}\"",
              o);
  EXPECT_EQ(r.out, "from parent|a b=c|unset");

  Options only;
  only.inherit_env = false;
  only.env["ONLY_ME"] = "1";
  auto env = run("/usr/bin/env", {}, only);
  EXPECT_EQ(env.out, "ONLY_ME=1\n");
  ::unsetenv("CALDERIX_PROC_INHERITED");
  ::unsetenv("CALDERIX_PROC_DROPPED");
}

TEST(Process, BareNamesAreLookedUpOnTheChildsPath) {
  TempDir dir;
  make_executable(dir / "calderix-tool", "#!/bin/sh\necho mine\n");
  Options o;
  o.env["PATH"] = dir.path().string() + ":/usr/bin:/bin";
  auto r = run("calderix-tool", {}, o);
  EXPECT_EQ(r.out, "mine\n") << r.error;
  EXPECT_EQ(run("calderix-tool", {}).error, "program not found: calderix-tool");
}

TEST(Process, FindProgram) {
  TempDir dir;
  make_executable(dir / "tool", "#!/bin/sh\n");
  write_file(dir / "plain", "data");
  std::filesystem::create_directory(dir / "folder");
  ::chmod((dir / "folder").c_str(), 0755);
  const std::string d = dir.path().string();
  struct Case {
    const char* name;
    std::string program;
    std::string path_list;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {"found on the list", "tool", "/nonexistent:" + d, dir / "tool"},
      {"first match wins", "tool", d + ":" + d + "/folder", dir / "tool"},
      {"not executable", "plain", d, std::nullopt},
      {"a folder is not a program", "folder", d, std::nullopt},
      {"relative and empty entries are skipped", "tool", "::.:relative", std::nullopt},
      {"path given is checked as is", d + "/tool", "", dir / "tool"},
      {"missing path", d + "/none", "/bin", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_program(c.program, c.path_list), c.expected);
  }
  auto sh_path = find_program("sh");
  ASSERT_TRUE(sh_path);
  EXPECT_TRUE(sh_path->is_absolute());
}

// A thread still starting and ending children while the process exits (a run's process being
// ended on a detached thread as the studio closes) never finds the guard's records gone.
TEST(Process, ChildrenEndingWhileTheProcessExitsDoNotCrashIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int status = in_forked_process([] {
      static std::atomic<int> runs{0};
      for (int t = 0; t < 8; ++t)
        std::thread([] {
          while (true) {
            (void)run("true", {}, Options{});
            ++runs;
          }
        }).detach();
      while (runs.load() < 16) std::this_thread::yield();
      std::exit(0);
      return 0;
    });
    ASSERT_EQ(status, 0);
  }
}

TEST(Process, ManyRunsAtOnceKeepTheirOwnPipes) {
  // A child that inherited another run's stdin would keep that cat from ever ending.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 20; ++i) {
        Options o;
        std::string text = "thread " + std::to_string(t) + " run " + std::to_string(i) + "\n";
        o.stdin_data = text;
        o.timeout = 20s;
        auto r = run("cat", {}, o);
        if (r.out != text || r.exit_code != 0) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace calderix::process
