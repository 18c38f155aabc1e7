/*
 * Limits how many jobs of each family run at once. A JobSlot takes a place in its family's lane,
 * or is refused, or leaves a callback in the queue; releasing it hands the place to the longest
 * waiter or lowers the count. Each lane has its own mutex, so families do not hold each other up.
 */
#include "core/api/job_limits.h"

#include <fmt/format.h>

#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

namespace calderix::api {

namespace {

// Jobs running per family and the calls waiting for a slot, for every server of the
// process: the workers outlive a restart, and so do their jobs.
struct Lane {
  std::mutex mutex;
  size_t running = 0;
  std::deque<std::pair<std::uint64_t, JobSlot::Granted>> waiting;
  std::uint64_t next_id = 1;
};
// Runs parallel to API_JOB_LIMITS: lane i counts the jobs of entry i.
Lane lanes[std::size(API_JOB_LIMITS)];

// Gives -1 for an empty or unlisted family, which then runs without a limit.
int lane_of(std::string_view family) {
  if (family.empty()) return -1;
  for (size_t i = 0; i < std::size(API_JOB_LIMITS); ++i)
    if (API_JOB_LIMITS[i].family == family) return static_cast<int>(i);
  return -1;
}

std::mutex wait_mutex;
std::optional<std::chrono::milliseconds> wait_override;

}  // namespace

std::chrono::milliseconds lane_wait() {
  std::lock_guard lock(wait_mutex);
  return wait_override.value_or(std::chrono::milliseconds(API_LANE_WAIT_MS));
}

void set_lane_wait_for_testing(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(wait_mutex);
  wait_override = wait;
}

JobSlot::JobSlot(std::string_view family) {
  const int i = lane_of(family);
  if (i < 0) return;
  Lane& lane = lanes[i];
  std::lock_guard lock(lane.mutex);
  // A newcomer must not overtake calls already queued, hence the second condition.
  if (lane.running < API_JOB_LIMITS[i].limit && lane.waiting.empty()) {
    ++lane.running;
    index_ = i;
  } else {
    refused_ = true;
  }
}

std::optional<JobSlot::Ticket> JobSlot::take_or_wait(std::string_view family, JobSlot& out, Granted granted) {
  // Gives back a slot `out` still holds. This must precede the lock, because release may lock the
  // same lane.
  out = JobSlot();
  const int i = lane_of(family);
  if (i < 0) return std::nullopt;
  Lane& lane = lanes[i];
  std::lock_guard lock(lane.mutex);
  if (lane.running < API_JOB_LIMITS[i].limit && lane.waiting.empty()) {
    ++lane.running;
    out.index_ = i;
    return std::nullopt;
  }
  Ticket t{i, lane.next_id++};
  lane.waiting.emplace_back(t.id, std::move(granted));
  return t;
}

// False for a queued ticket means its callback was already taken out to receive the slot, so the
// caller must still expect it.
bool JobSlot::withdraw(const Ticket& ticket) {
  if (ticket.lane < 0) return false;
  Lane& lane = lanes[ticket.lane];
  std::lock_guard lock(lane.mutex);
  for (auto it = lane.waiting.begin(); it != lane.waiting.end(); ++it) {
    if (it->first != ticket.id) continue;
    lane.waiting.erase(it);
    return true;
  }
  return false;
}

JobSlot::JobSlot(JobSlot&& o) noexcept : index_(std::exchange(o.index_, -1)), refused_(o.refused_) {}

JobSlot& JobSlot::operator=(JobSlot&& o) noexcept {
  if (this != &o) {
    release();
    index_ = std::exchange(o.index_, -1);
    refused_ = o.refused_;
  }
  return *this;
}

void JobSlot::release() {
  if (index_ < 0) return;
  // Cleared first, so a second release does nothing.
  const int i = std::exchange(index_, -1);
  Lane& lane = lanes[i];
  Granted next;
  {
    std::lock_guard lock(lane.mutex);
    if (lane.waiting.empty()) {
      --lane.running;
      return;
    }
    // The slot passes to the call that has waited longest, still counted as running.
    next = std::move(lane.waiting.front().second);
    lane.waiting.pop_front();
  }
  // Called after the lock is dropped, so the callback may use the lane itself. With a limit of 2,
  // the count stays 2 throughout the handover.
  next(JobSlot(i));
}

Response too_many_jobs(std::string_view family) {
  const int i = lane_of(family);
  Response out = Response::error(
      503, i < 0 ? fmt::format("Too many {} jobs at once", family) : std::string(API_JOB_LIMITS[i].refusal));
  out.headers.emplace_back("Retry-After", std::to_string(API_JOB_RETRY_AFTER_SECONDS));
  return out;
}

}  // namespace calderix::api
