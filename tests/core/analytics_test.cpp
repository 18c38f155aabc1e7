/*
 * Exercises the analytics service and then, in nearly all tests, re-parses analytics.json, so a
 * counter that changes only in memory does not pass. The fixture points the home directory at a
 * temporary folder, drops the process-wide instance and feeds the service a clock read from a
 * string. A test that needs an existing file has to write it before its first get_analytics()
 * call, because the shared instance loads the file once.
 */
#include "core/analytics.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "fakes/test_support.h"

namespace calderix {
namespace {
using calderix::testing::read_file;
using calderix::testing::TempDir;
using calderix::testing::write_file;
using json = nlohmann::ordered_json;

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_default_output(false);
    config::set_home_dir_for_testing(home.path());
    AnalyticsService::reset_instance_for_testing();
    // The lambda reads `now` at call time, so a test moves the clock by assigning the member. It
    // holds `this`, which is why TearDown has to remove it before the fixture goes.
    AnalyticsService::set_now_for_testing([this] { return now; });
  }
  void TearDown() override {
    AnalyticsService::reset_instance_for_testing();
    AnalyticsService::set_now_for_testing(nullptr);
    config::reset_dirs_for_testing();
    log::set_default_output(true);
  }
  std::filesystem::path file() const { return home / ".cache/calderix/analytics.json"; }
  json on_disk() const { return json_store::load_object(file()); }

  TempDir home;
  std::string now = "2026-12-15T10:00:00.123456";
};

TEST_F(AnalyticsTest, FirstStartWritesTheDefaultsAtOnce) {
  get_analytics();
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(on_disk(), AnalyticsService::default_structure());
  EXPECT_EQ(on_disk()["app"]["sessions"], 0);
  EXPECT_TRUE(on_disk()["app"]["first_use"].is_null());
}

TEST_F(AnalyticsTest, EventsCountAndCreateMissingCountersAtTheEnd) {
  auto& a = get_analytics();
  a.track_event("tts_generator", "merge_runs");
  a.track_event("tts_generator", "audio_generated", 12);
  a.track_event("tts_generator", "brand_new");
  a.track_event("new_category", "x", 3);
  auto tts = on_disk()["tts_generator"];
  EXPECT_EQ(tts["merge_runs"], 1);
  EXPECT_EQ(tts["audio_generated"], 12);
  // `json` is ordered_json here, which keeps insertion order, so the last key is the newest
  // counter. The sorting nlohmann::json would put "brand_new" near the front.
  EXPECT_EQ(std::prev(tts.end()).key(), "brand_new");
  EXPECT_EQ(on_disk()["new_category"], (json{{"x", 3}}));
  EXPECT_EQ(on_disk()["app"]["last_activity"], now);
  EXPECT_EQ(a.get_category_stats("nothing"), json::object());
}

TEST_F(AnalyticsTest, FirstUseIsSetByTheFirstSessionOnly) {
  auto& a = get_analytics();
  a.track_session();
  now = "2026-12-16T09:00:00";
  a.track_session();
  auto app = on_disk()["app"];
  EXPECT_EQ(app["sessions"], 2);
  EXPECT_EQ(app["first_use"], "2026-12-15T10:00:00.123456");
  EXPECT_EQ(app["last_activity"], "2026-12-16T09:00:00");
}

TEST_F(AnalyticsTest, CorruptFileIsKeptAsideAndTheFirstEventWritesDefaultsWithIt) {
  write_file(file(), "{\"app\": ");
  auto& a = get_analytics();
  EXPECT_EQ(a.get_stats(), AnalyticsService::default_structure());
  a.track_event("tts_generator", "files_processed");
  EXPECT_EQ(on_disk()["tts_generator"]["files_processed"], 1);
  bool kept = false;
  // The kept copy carries a suffix after "corrupt-", so it is found by prefix, and its text must
  // equal the broken input exactly.
  for (auto& e : std::filesystem::directory_iterator(file().parent_path()))
    if (e.path().filename().string().rfind("analytics.json.corrupt-", 0) == 0)
      kept = read_file(e.path()) == "{\"app\": ";
  EXPECT_TRUE(kept);
}

TEST_F(AnalyticsTest, ExistingFileIsTakenUnchangedAndReadOnce) {
  write_file(file(), R"({"app": {"sessions": 5, "first_use": "x", "last_activity": null}, "custom": {"a": 1}})");
  auto& a = get_analytics();
  auto& b = get_analytics();
  EXPECT_EQ(&a, &b);
  // Edits on disk after the first read are not seen: one counter map for the process.
  write_file(file(), "{}");
  EXPECT_EQ(b.get_stats()["app"]["sessions"], 5);
  EXPECT_EQ(b.get_stats()["custom"]["a"], 1);
  // A file with an app map is used as it stands: default categories it lacks are not filled in.
  EXPECT_FALSE(b.get_stats().contains("tts_generator"));
}

TEST_F(AnalyticsTest, ObjectWithoutAppMapIsRepairedOverTheDefaults) {
  // Without "app" the defaults are laid underneath: merge_runs keeps its 4 and sessions starts at
  // 0.
  write_file(file(), R"({"tts_generator": {"merge_runs": 4}})");
  auto stats = get_analytics().get_stats();
  EXPECT_EQ(stats["tts_generator"]["merge_runs"], 4);
  EXPECT_EQ(stats["app"]["sessions"], 0);
  get_analytics().track_session();
  EXPECT_EQ(on_disk()["app"]["sessions"], 1);
}

TEST_F(AnalyticsTest, ResetWritesDefaults) {
  auto& a = get_analytics();
  a.track_session();
  a.reset();
  EXPECT_EQ(on_disk(), AnalyticsService::default_structure());
}

}  // namespace
}  // namespace calderix
