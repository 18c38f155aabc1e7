/*
 * Keeps usage counts in one JSON object in memory and writes the whole object to disk after each
 * change. The first get_analytics() call builds the single instance, whose constructor loads the
 * file or falls back to zeroed defaults. From then on reads are answered from memory, under the
 * same mutex that the changes hold through their save.
 */
#include "core/analytics.h"

#include <memory>

#include "core/config.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/time_util.h"

namespace calderix {
namespace fs = std::filesystem;

namespace {
std::mutex instance_mutex;
std::unique_ptr<AnalyticsService> instance;
std::function<std::string()> now_override;

log::Logger logger() { return log::get_logger("core.analytics"); }
}  // namespace

AnalyticsService::json AnalyticsService::default_structure() {
  return json{
      {"tts_generator",
       {{"files_processed", 0}, {"audio_generated", 0}, {"merge_runs", 0}, {"total_duration_seconds", 0}}},
      {"script_generator", {{"scripts_created", 0}, {"scenes_generated", 0}}},
      {"subtitle_studio", {{"videos_processed", 0}, {"exports_completed", 0}}},
      {"app", {{"sessions", 0}, {"first_use", nullptr}, {"last_activity", nullptr}}},
  };
}

AnalyticsService::AnalyticsService() {
  auto dir = config::home_dir() / ".cache" / "calderix";
  std::error_code ec;
  // The error_code overload keeps a folder that can't be created from throwing out of the
  // constructor.
  fs::create_directories(dir, ec);
  path_ = dir / "analytics.json";

  auto r = json_store::read(path_, nullptr);
  switch (r.status) {
    case json_store::ReadStatus::Ok:
      counters_ = std::move(r.value);
      // A file that is valid JSON but not the counter shape is repaired by laying what it
      // holds over the defaults, so the dashboard always finds its counters.
      if (!counters_.is_object()) {
        counters_ = default_structure();
      } else if (!counters_.contains("app") || !counters_["app"].is_object()) {
        auto merged = default_structure();
        // Laid over by top-level key: a stored category replaces the default one whole, and
        // categories outside the defaults are kept.
        for (auto& [k, v] : counters_.items()) merged[k] = v;
        // A stored "app" that is no object, such as 5, has just overwritten the default and is put
        // back.
        if (!merged["app"].is_object()) merged["app"] = default_structure()["app"];
        counters_ = std::move(merged);
      }
      break;
    case json_store::ReadStatus::Missing:
      counters_ = default_structure();
      // No lock is needed here, as no other thread can reach the object before its constructor
      // ends.
      save_locked();
      break;
    default:
      // Corrupt files were kept aside by the store; the next change writes afresh.
      logger().error("Failed to load analytics: " + r.error);
      counters_ = default_structure();
      break;
  }
}

std::string AnalyticsService::now_text() const {
  if (now_override) return now_override();
  return now_iso();
}

// Callers hold mutex_ already; locking it again here would deadlock, since std::mutex is not
// recursive.
void AnalyticsService::save_locked() {
  json_store::WriteOptions options;
  options.failure_line = "Failed to save analytics: ";
  options.failure_logger = logger().name();
  json_store::write(path_, counters_, options);
}

void AnalyticsService::track_event(const std::string& category, const std::string& event_name, long long count) {
  std::lock_guard lock(mutex_);
  auto& cat = counters_[category];
  if (!cat.is_object()) cat = json::object();
  auto& counter = cat[event_name];
  // An integer 4 with count 2 becomes 6, a stored 1.5 becomes 3.5, and a new or non-numeric
  // counter starts at count.
  if (counter.is_number_integer()) counter = counter.get<long long>() + count;
  else if (counter.is_number()) counter = counter.get<double>() + static_cast<double>(count);
  else counter = count;
  counters_["app"]["last_activity"] = now_text();
  save_locked();
}

void AnalyticsService::track_session() {
  std::lock_guard lock(mutex_);
  auto& app = counters_["app"];
  if (!app.is_object()) app = default_structure()["app"];
  auto now = now_text();
  if (!app.contains("first_use") || app["first_use"].is_null()) app["first_use"] = now;
  // ordered_json keeps members in a vector, so adding last_activity may move this one: finish with
  // the reference first.
  auto& sessions = app["sessions"];
  sessions = (sessions.is_number_integer() ? sessions.get<long long>() : 0) + 1;
  app["last_activity"] = now;
  save_locked();
}

AnalyticsService::json AnalyticsService::get_stats() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

AnalyticsService::json AnalyticsService::get_category_stats(const std::string& category) const {
  std::lock_guard lock(mutex_);
  auto it = counters_.find(category);
  // An unknown category gives an empty object and is not added to the counters.
  if (it == counters_.end() || !it->is_object()) return json::object();
  return *it;
}

void AnalyticsService::reset() {
  std::lock_guard lock(mutex_);
  // first_use goes back to null too, so the next track_session() sets it anew.
  counters_ = default_structure();
  save_locked();
}

void AnalyticsService::reset_instance_for_testing() {
  std::lock_guard lock(instance_mutex);
  // References handed out by get_analytics() earlier dangle after this.
  instance.reset();
}

void AnalyticsService::set_now_for_testing(std::function<std::string()> now) {
  std::lock_guard lock(instance_mutex);
  now_override = std::move(now);
}

AnalyticsService& get_analytics() {
  std::lock_guard lock(instance_mutex);
  // make_unique could not reach the private constructor; this function is a friend.
  if (!instance) instance.reset(new AnalyticsService());
  return *instance;
}

}  // namespace calderix
