#pragma once
// SIGPIPE blocked on this thread while it writes to a pipe, so a reader that has gone gives
// EPIPE, not the end of the studio. At the guard's end a SIGPIPE that became pending under it
// (what its failed writes raised) is taken off before the old mask comes back; which it is,
// is decided by the pending set, never by errno, which any call since the write may have
// changed. A SIGPIPE already pending before the guard is someone else's and stays.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace calderix {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    was_pending_ = pending();
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    const int err = errno;
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = err;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  static bool pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  }
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace calderix
