#pragma once
// A cancel flag shared between the thread that asks to stop and the work that should stop.
// Waiters wake at once when it is set (no polling), and blocking helpers (process runs,
// sleepers) can hook in a callback to break out of their own waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace calderix {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Sets the flag (once; later calls change nothing), runs the registered callbacks and
  // wakes every waiter.
  void cancel();
  bool cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }

  // Blocks until cancelled or `d` has passed. True when cancelled.
  bool wait_for(std::chrono::nanoseconds d) const;

  // Runs `fn` when the token is cancelled, at once (on this thread) when it already is.
  // Callbacks run on the cancelling thread while the token's lock is held: keep them short
  // and never call back into the token from one. Returns an id for remove_callback.
  int on_cancel(std::function<void()> fn);
  // After this returns the callback is not running and never will.
  void remove_callback(int id);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::atomic<bool> flag_{false};
  std::vector<std::pair<int, std::function<void()>>> callbacks_;
  int next_id_ = 1;
};

// Removes a callback when it goes out of scope.
class CancelCallback {
 public:
  CancelCallback(CancelToken* token, std::function<void()> fn);
  ~CancelCallback();
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  CancelToken* token_ = nullptr;
  int id_ = 0;
};

// Cancelled once when the studio closes: every outside call in flight (HTTP, the speech
// service's websocket) watches it as well as its own token, so a silent server never keeps a
// closing studio alive.
CancelToken& studio_closing();

}  // namespace calderix
