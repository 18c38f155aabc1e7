// A figure measured in a child process: when it is back, nothing the child started is still
// running beside the measurements after it.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "../../bench/child_figure.h"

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

}  // namespace
}  // namespace calderix::bench
