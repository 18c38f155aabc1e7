#pragma once
// Long-running route families (downloads, merges, transcripts, searches, speech, video and
// script generation, the sanitizer's calls to the model, the sheet routes' calls to the
// database and to the account server, sheet creation, provider installs) each run a bounded
// number of jobs at a time; one more is answered 503 with Retry-After. Together with the bridge's waits
// they leave a third of the API's workers to the short routes, which therefore always find
// one. The server takes a route's slot before its handler runs (RouteSpec::job_family); a
// handler that only calls out after its own checks takes one itself, just before the call.
#include "core/api/route_model.h"

#include <cstddef>
#include <string_view>

namespace calderix::api {

struct JobLimit {
  std::string_view family;
  size_t limit;
};
inline constexpr JobLimit API_JOB_LIMITS[] = {
    {"download", 4}, {"merge", 2}, {"transcript", 4}, {"search", 4},
    {"speech", 4},   {"video", 2}, {"script", 4},     {"sanitizer", 8},
    // The sheet routes: records in the database (Firebase), cells through the account server.
    {"database", 4}, {"sheet", 4}, {"sheet_create", 2}, {"install", 1},
};
// All families at their limit together.
constexpr size_t total_job_limit() {
  size_t n = 0;
  for (const auto& l : API_JOB_LIMITS) n += l.limit;
  return n;
}
inline constexpr int API_JOB_RETRY_AFTER_SECONDS = 5;

// One running job of a family, held until destroyed or replaced. An empty family holds
// nothing and always admits; so does a name that is not in API_JOB_LIMITS.
class JobSlot {
 public:
  JobSlot() = default;
  explicit JobSlot(std::string_view family);
  JobSlot(JobSlot&& o) noexcept;
  JobSlot& operator=(JobSlot&& o) noexcept;
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  ~JobSlot() { release(); }
  bool held() const { return !refused_; }

 private:
  void release();
  int index_ = -1;
  bool refused_ = false;
};

// 503 "Too many <family> jobs at once" with Retry-After.
Response too_many_jobs(std::string_view family);

}  // namespace calderix::api
