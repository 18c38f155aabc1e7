// A figure measured in a child process: when it is back, nothing the child started is still
// running beside the measurements after it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "../../bench/child_figure.h"
#include "fakes/test_support.h"

namespace calderix::bench {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;  // of /bin/sh
  std::chrono::milliseconds wait;  // what finish_later gives it to end by itself
};

TEST(ChildFigure, WhatTheChildHandedToTheReaperHasEndedWhenTheFigureIsBack) {
  const Case cases[] = {
      {"ends by itself at once", {"-c", "exit 0"}, std::chrono::milliseconds(500)},
      // A run's Python is handed over so, its input closed; this one does not end by itself.
      {"outlasts its wait", {"-c", "exec sleep 30"}, std::chrono::milliseconds(500)},
      {"would be waited for a minute", {"-c", "exec sleep 30"}, std::chrono::seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long pid = in_child([&c] {
      std::string error;
      auto companion = process::Companion::start("/bin/sh", c.args, {}, {}, -1, error);
      if (!companion) return -1L;
      const long started = companion->pid();
      process::finish_later(std::move(companion), c.wait);
      return started;
    });
    ASSERT_GT(pid, 0);
    // Reaped, not a zombie or still ending: its pid names no process.
    errno = 0;
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// What the companion started in its group, a program that ignores SIGTERM and holds memory,
// has ended too when the figure is back: its memory is not still being given back beside the
// rows after it.
TEST(ChildFigure, WhatTheCompanionStartedHasEndedWhenTheFigureIsBack) {
  calderix::testing::TempDir dir;
  const std::string started = (dir.path() / "started").string();
  const std::string ready = (dir.path() / "ready").string();
  const std::string program = "import signal, time\n"
                              "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                              "held = b'x' * (64 << 20)\n"
                              "open('" + ready + "', 'w').close()\n"
                              "time.sleep(60)\n";
  const long pid = in_child([&] {
    std::string error;
    auto companion = process::Companion::start(
        "/bin/sh", {"-c", "trap '' TERM; python3 -c \"$1\" & echo $! > \"$2\"; wait", "sh", program, started}, {}, {},
        -1, error);
    if (!companion) return -1L;
    while (::access(ready.c_str(), F_OK) != 0) ::poll(nullptr, 0, 5);
    const long leader = companion->pid();
    process::finish_later(std::move(companion), std::chrono::seconds(60));
    return leader;
  });
  ASSERT_GT(pid, 0);
  long python = 0;
  std::ifstream(started) >> python;
  ASSERT_GT(python, 0);
  errno = 0;
  EXPECT_EQ(::kill(static_cast<pid_t>(python), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A figure taken by a process that runs companions of its own (a bench row's Python beside the
// figure, or one it handed to the reaper before): the child ends what it started, gives its
// figure, and leaves the parent's alone, neither ending them nor waiting for them.
TEST(ChildFigure, TheParentsOwnCompanionsAreLeftToTheParent) {
  struct Parent {
    const char* name;
    bool holds_one;        // running through the figure
    bool handed_one_over;  // to the reaper, which has ended it
  };
  const Parent cases[] = {
      {"holds one running", true, false},
      {"handed one to the reaper before", false, true},
      {"both", true, true},
  };
  for (const Parent& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    if (c.handed_one_over) {
      auto done = process::Companion::start("/bin/sh", {"-c", "exit 0"}, {}, {}, -1, error);
      ASSERT_TRUE(done) << error;
      const pid_t gone = done->pid();
      process::finish_later(std::move(done), std::chrono::milliseconds(0));
      while (::kill(gone, 0) == 0) ::poll(nullptr, 0, 1);
    }
    std::unique_ptr<process::Companion> mine;
    if (c.holds_one) {
      mine = process::Companion::start("/bin/sh", {"-c", "exec sleep 30"}, {}, {}, -1, error);
      ASSERT_TRUE(mine) << error;
    }
    const long pid = in_child([] {
      std::string error;
      auto companion = process::Companion::start("/bin/sh", {"-c", "exec sleep 30"}, {}, {}, -1, error);
      if (!companion) return -1L;
      const long started = companion->pid();
      process::finish_later(std::move(companion), std::chrono::seconds(60));
      return started;
    });
    ASSERT_GT(pid, 0);
    errno = 0;
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    if (mine) {
      // Not told that the studio ends: its owner would stop its work at that.
      pollfd woken{mine->wake_fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&woken, 1, 0), 0);
      EXPECT_FALSE(mine->exited());
    }
  }
}

// A body that fails (out of memory, say) gives no figure, and the copy of this process it ran
// in ends there: it does not run on through the rows after it beside its parent.
TEST(ChildFigure, AFailedBodyGivesNoFigureAndItsCopyGoesNoFurther) {
  int went_on[2];
  ASSERT_EQ(::pipe(went_on), 0);
  const pid_t parent = ::getpid();
  long v = 0;
  try {
    v = in_child([]() -> long { throw std::bad_alloc(); });
  } catch (...) {
    v = -2;
  }
  if (::getpid() != parent) {
    (void)!::write(went_on[1], "x", 1);
    ::_exit(0);
  }
  ::close(went_on[1]);
  char c;
  EXPECT_EQ(::read(went_on[0], &c, 1), 0) << "the child's copy went on past its figure";
  ::close(went_on[0]);
  EXPECT_EQ(v, -1);
}

}  // namespace
}  // namespace calderix::bench
