#pragma once
// A figure measured in a child process, so each measurement starts from the same small process.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/util/process.h"

namespace calderix::bench {

// In the child: ends and reaps every process that came to it, all but the guard, which ends
// with the child (ending it would only have another started). A program killed with its
// group is still giving its memory back when its leader has been reaped.
inline void end_orphans() {
  for (bool any = true; any;) {
    any = false;
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream list(task.path() / "children");
      for (pid_t p; list >> p;) children.push_back(p);
    }
    for (const pid_t p : children) {
      std::string name;
      std::getline(std::ifstream("/proc/" + std::to_string(p) + "/comm"), name);
      if (name == "calderix-guard") continue;
      ::kill(p, SIGKILL);
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
      any = true;
    }
  }
}

// Runs `body` in a child process and gives the number it returned (-1 when the child gave
// none, or the body threw). The figure comes back once what the child started has ended: a
// run hands its Python to the reaper, and a Python left to free a million items after the
// child would run beside the rows after this one.
inline long in_child(const std::function<long()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Nothing leaves the copy but its figure: a body that throws gives none (an exception let
    // out here would run the rest of the program a second time).
    // What its programs leave orphaned comes to the child, to be ended here too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    try {
      long v = body();
      process::end_all(std::chrono::seconds(5));
      end_orphans();
      (void)!::write(fds[1], &v, sizeof v);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  long v = -1;
  if (pid < 0 || ::read(fds[0], &v, sizeof v) != sizeof v) v = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return v;
}

}  // namespace calderix::bench
