#pragma once
// Stop from another thread, as the user's Stop comes: once the run's engine exists and `ready`
// holds (a file the code made), after `delay`. expect_quick() then checks that Stop returned at
// once and the run ended within 1 s of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "workflow/flow.h"

namespace calderix::workflow::testing {

class StopWhen {
 public:
  StopWhen(Flow& f, std::function<bool()> ready, std::chrono::milliseconds delay)
      : thread_([this, &f, ready = std::move(ready), delay] {
          for (int i = 0; i < 4000 && !(f.engine && ready()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::this_thread::sleep_for(delay);
          const auto t0 = std::chrono::steady_clock::now();
          stopped_at_ = t0.time_since_epoch().count();
          f.engine->cancel();
          stop_took_ = (std::chrono::steady_clock::now() - t0).count();
        }) {}
  StopWhen(Flow& f, const std::filesystem::path& marker, std::chrono::milliseconds delay = std::chrono::milliseconds(200))
      : StopWhen(f, [marker] { return std::filesystem::exists(marker); }, delay) {}
  ~StopWhen() { join(); }
  StopWhen(const StopWhen&) = delete;
  StopWhen& operator=(const StopWhen&) = delete;

  // Call as soon as the run has returned.
  void expect_quick() {
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    join();
    EXPECT_LT(std::chrono::steady_clock::duration(stop_took_.load()), std::chrono::milliseconds(100));
    EXPECT_LT(std::chrono::steady_clock::duration(ended - stopped_at_.load()), std::chrono::seconds(1));
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<std::int64_t> stop_took_{0}, stopped_at_{0};
  std::thread thread_;
};

// Runs `f`, stopped once its engine exists (after `delay`).
inline RunResult run_and_stop(Flow& f, std::chrono::milliseconds delay = std::chrono::milliseconds(100)) {
  StopWhen stop(f, [] { return true; }, delay);
  RunResult r = f.run();
  stop.join();
  return r;
}

}  // namespace calderix::workflow::testing
