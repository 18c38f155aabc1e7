#pragma once
// A figure measured in a child process, so each measurement starts from the same small process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "core/util/process.h"

namespace calderix::bench {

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
    try {
      long v = body();
      process::end_all(std::chrono::seconds(5));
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
