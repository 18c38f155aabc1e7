#pragma once
// Long-running route families (downloads, merges, transcripts, searches, speech, video and
// script generation, the sanitizer's calls to the model, the sheet routes' calls to the
// database and to the account server, sheet creation, provider installs) each run a bounded
// number of jobs at a time: their lanes. Together with the bridge's waits they leave a third
// of the API's workers to the short routes, which therefore always find one. The server takes
// a route's slot (RouteSpec::job_family) once the request has passed validation; a call that
// finds its lane full waits up to API_LANE_WAIT_MS for a slot, first come first served, and
// only then is answered 503 with Retry-After. A waiting call holds no worker.
#include "core/api/route_model.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace calderix::api {

struct JobLimit {
  std::string_view family;
  size_t limit;
  std::string_view refusal;  // the 503's text: the lane in words
};
inline constexpr JobLimit API_JOB_LIMITS[] = {
    {"download", 4, "Too many downloads at once"},
    {"merge", 2, "Too many video merges at once"},
    {"transcript", 4, "Too many transcript fetches at once"},
    {"search", 4, "Too many video searches at once"},
    {"speech", 4, "Too many speech generations at once"},
    {"video", 2, "Too many video generations at once"},
    {"script", 4, "Too many script generations at once"},
    {"sanitizer", 8, "Too many prompt sanitizations at once"},
    // The sheet routes: records in the database (Firebase), cells through the account server.
    {"database", 4, "Too many sheet database calls at once"},
    {"sheet", 4, "Too many sheet cell calls at once"},
    {"sheet_create", 2, "Too many sheet creations at once"},
    {"install", 1, "Too many provider installs at once"},
};
// All families at their limit together.
constexpr size_t total_job_limit() {
  size_t n = 0;
  for (const auto& l : API_JOB_LIMITS) n += l.limit;
  return n;
}
inline constexpr int API_JOB_RETRY_AFTER_SECONDS = 5;
// How long a call waits for its lane's slot before the 503.
inline constexpr int API_LANE_WAIT_MS = 5000;

// The wait in force (API_LANE_WAIT_MS unless a test set another).
std::chrono::milliseconds lane_wait();
void set_lane_wait_for_testing(std::optional<std::chrono::milliseconds> wait);

// One running job of a family, held until destroyed or replaced. An empty family holds
// nothing and always admits; so does a name that is not in API_JOB_LIMITS.
class JobSlot {
 public:
  JobSlot() = default;
  // A free slot now, or refused (the calls waiting for one come first).
  explicit JobSlot(std::string_view family);
  JobSlot(JobSlot&& o) noexcept;
  JobSlot& operator=(JobSlot&& o) noexcept;
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  ~JobSlot() { release(); }
  bool held() const { return !refused_; }

  // A place in a lane's queue.
  struct Ticket {
    int lane = -1;
    std::uint64_t id = 0;
  };
  using Granted = std::function<void(JobSlot)>;
  // Takes a free slot into `out` (nullopt), or queues `granted` to receive the next slot
  // freed, on the thread that frees it (a ticket). Families without a lane take nothing.
  static std::optional<Ticket> take_or_wait(std::string_view family, JobSlot& out, Granted granted);
  // Leaves the queue: true when the ticket was still waiting (`granted` will not be called),
  // false when a slot was given to it already.
  static bool withdraw(const Ticket& ticket);

 private:
  explicit JobSlot(int index) : index_(index) {}
  void release();
  int index_ = -1;
  bool refused_ = false;
};

// 503 with the lane's refusal text and Retry-After.
Response too_many_jobs(std::string_view family);

}  // namespace calderix::api
