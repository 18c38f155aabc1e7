// The guard around writes to a pipe whose reader may have gone: the write fails with EPIPE and
// the studio goes on, whatever the code between the write and the guard's end does to errno;
// a SIGPIPE that was pending before the guard (not raised by its writes) is left pending.
// Each case runs in a child process of its own, since a SIGPIPE that escapes ends it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "core/util/sigpipe_guard.h"

namespace calderix {
namespace {

// A write into a pipe whose read end is closed; true when it failed with EPIPE.
bool write_into_closed_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  ::close(fds[0]);
  const bool epipe = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
  const int err = errno;
  ::close(fds[1]);
  errno = err;
  return epipe;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(SigpipeGuard, AFailedWriteToAGoneReaderDoesNotEndTheProcess) {
  struct Case {
    const char* what;
    std::function<void()> between;  // what runs after the failed write, inside the guard
  } cases[] = {
      {"errno still EPIPE at the end", [] {}},
      {"errno set by a later call", [] { errno = ENOENT; }},
      {"errno cleared", [] { errno = 0; }},
      {"a later successful call", [] { (void)::getpid(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          bool failed;
          {
            SigpipeGuard guard;
            failed = write_into_closed_pipe();
            c.between();
          }
          std::_Exit(failed ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(SigpipeGuard, KeepsErrnoAndLeavesASignalItDidNotRaise) {
  EXPECT_EXIT(
      {
        // A SIGPIPE pending (blocked) before the guard: someone else's, still pending after.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ::raise(SIGPIPE);
        {
          SigpipeGuard guard;
          write_into_closed_pipe();
          errno = EACCES;
        }
        const int err = errno;
        std::_Exit(err == EACCES && sigpipe_pending() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace calderix
