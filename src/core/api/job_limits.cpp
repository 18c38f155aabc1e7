#include "core/api/job_limits.h"

#include <fmt/format.h>

#include <atomic>
#include <iterator>
#include <string>
#include <utility>

namespace calderix::api {

namespace {

// Jobs running per family, for every server of the process: the workers outlive a restart,
// and so do their jobs.
std::atomic<size_t> running_jobs[std::size(API_JOB_LIMITS)];

}  // namespace

JobSlot::JobSlot(std::string_view family) {
  if (family.empty()) return;
  for (size_t i = 0; i < std::size(API_JOB_LIMITS); ++i) {
    if (API_JOB_LIMITS[i].family != family) continue;
    if (running_jobs[i].fetch_add(1) >= API_JOB_LIMITS[i].limit) {
      running_jobs[i].fetch_sub(1);
      refused_ = true;
    } else {
      index_ = static_cast<int>(i);
    }
    return;
  }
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
  if (index_ >= 0) running_jobs[index_].fetch_sub(1);
  index_ = -1;
}

Response too_many_jobs(std::string_view family) {
  Response out = Response::error(503, fmt::format("Too many {} jobs at once", family));
  out.headers.emplace_back("Retry-After", std::to_string(API_JOB_RETRY_AFTER_SECONDS));
  return out;
}

}  // namespace calderix::api
