#pragma once
// Local usage counters for the dashboard; nothing is sent anywhere. One small JSON file in
// the user's home folder: <home>/.cache/calderix/analytics.json.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace calderix {

class AnalyticsService {
 public:
  using json = nlohmann::ordered_json;

  static json default_structure();

  void track_event(const std::string& category, const std::string& event_name, long long count = 1);
  void track_session();
  json get_stats() const;
  json get_category_stats(const std::string& category) const;
  void reset();

  std::filesystem::path file_path() const { return path_; }

  // Tests: forget the instance so the next get_analytics() reads the file again, and
  // choose the clock text used for first_use / last_activity.
  static void reset_instance_for_testing();
  static void set_now_for_testing(std::function<std::string()> now);

 private:
  friend AnalyticsService& get_analytics();
  AnalyticsService();
  void save_locked();
  std::string now_text() const;

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  json counters_;
};

AnalyticsService& get_analytics();

}  // namespace calderix
