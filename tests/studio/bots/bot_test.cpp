/*
 * Bot and run records are checked as they turn into JSON and back. Each is built with defaults or
 * named values, written by to_dict and read by from_dict, which gives nothing and names the cause
 * when a required key is missing or the record has the wrong shape. A fake clock is passed where
 * an exact creation or start time is compared. Optional members are treated more leniently than
 * required ones: a missing or wrong-typed one falls back to a default instead of failing the
 * record.
 */
#include "studio/bots/bot.h"

#include <gtest/gtest.h>

namespace calderix::bots {
namespace {

// Lists the member names in the order the object yields them, so comparing the result checks order
// as well as presence. The expected lists are not alphabetical, so they match only while Json
// keeps insertion order.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(BotRecord, DefaultsAndKeyOrder) {
  FakeClock clock(*parse_iso("2026-01-10T12:00:00.5"));
  Json wf = {{"nodes", Json::array()}, {"connections", Json::array()}};
  Bot bot("Daily upload", wf, {}, clock);
  auto j = bot.to_dict();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "name", "workflow_data", "type", "description",
                                               "schedule_enabled", "schedule_type", "schedule_value",
                                               "schedule_interval_minutes", "created_at", "last_run",
                                               "next_run"}));
  // The generated id is different for each bot, so its length is compared and not its text.
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(j["name"], "Daily upload");
  EXPECT_EQ(j["workflow_data"], wf);
  EXPECT_EQ(j["type"], "General");
  EXPECT_EQ(j["description"], "");
  EXPECT_EQ(j["schedule_enabled"], false);
  EXPECT_EQ(j["schedule_type"], "daily");
  EXPECT_EQ(j["schedule_value"], "08:00");
  EXPECT_EQ(j["schedule_interval_minutes"], 60);
  // The clock's .5 seconds is written with six digits. A whole second gets no fraction at all, as
  // started_at shows in the run record test.
  EXPECT_EQ(j["created_at"], "2026-01-10T12:00:00.500000");
  // A bot that never ran still writes both keys, with null; the key list above would fail if they
  // were left out.
  EXPECT_TRUE(j["last_run"].is_null());
  EXPECT_TRUE(j["next_run"].is_null());
  EXPECT_NE(Bot("x", wf).id, Bot("x", wf).id);
}

TEST(BotRecord, NamedValuesAndRoundTrip) {
  BotValues v;
  v.bot_type = "Upload";
  v.description = "d";
  v.schedule_enabled = true;
  v.schedule_type = "interval";
  v.schedule_interval_minutes = 15;
  v.id = "fixed-id";
  v.created_at = "2025-05-05T05:05:05";
  v.last_run = std::optional<std::string>("2026-01-01T00:00:00");
  Bot bot("n", Json{{"nodes", Json::array()}}, v);
  EXPECT_EQ(bot.type, "Upload");
  EXPECT_EQ(bot.id, "fixed-id");
  EXPECT_EQ(bot.created_at, "2025-05-05T05:05:05");

  // The values set above differ from the defaults, so one that was lost in writing or reading
  // would come back as its default (15 minutes as 60, say) and break an equality here or above.
  auto back = Bot::from_dict(bot.to_dict());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_dict(), bot.to_dict());
}

TEST(BotRecord, ReadingKeepsKnownKeysOnly) {
  // Loosely typed values are accepted: 30.0 reads as 30 minutes and the number 1 as true. A null
  // next_run does not fail the record, and the unknown colour is dropped on the next write.
  Json record = {{"id", "b1"},          {"name", "n"},          {"workflow_data", {{"nodes", Json::array()}}},
                 {"type", "Scraping"},  {"colour", "red"},      {"schedule_interval_minutes", 30.0},
                 {"schedule_enabled", 1}, {"next_run", nullptr}};
  auto bot = Bot::from_dict(record);
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->type, "Scraping");
  EXPECT_EQ(bot->schedule_interval_minutes, 30);
  EXPECT_TRUE(bot->schedule_enabled);
  EXPECT_FALSE(bot->to_dict().contains("colour"));
  // No creation time in the record: it reads as now, as a new bot gets it.
  auto created = parse_iso(bot->created_at);
  ASSERT_TRUE(created) << bot->created_at;
  // No clock is passed to from_dict here, so the time is held against the system clock, with less
  // than an hour allowed either way.
  EXPECT_LT(std::chrono::abs(*created - std::chrono::system_clock::now()), std::chrono::hours(1));
}

TEST(BotRecord, RequiredKeysTable) {
  struct Case {
    const char* name;
    Json record;
    const char* cause;
  };
  // Each record has one thing wrong, so the cause can name just that. The text "[]" is present but
  // is a string, and it is reported under the same key as a missing workflow.
  const Case cases[] = {
      {"no id", {{"name", "n"}, {"workflow_data", Json::object()}}, "'id'"},
      {"no name", {{"id", "i"}, {"workflow_data", Json::object()}}, "'name'"},
      {"no workflow", {{"id", "i"}, {"name", "n"}}, "'workflow_data'"},
      {"workflow not an object", {{"id", "i"}, {"name", "n"}, {"workflow_data", "[]"}}, "'workflow_data'"},
      {"not an object", Json::array({1}), "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a cause left by one case cannot satisfy the next.
    std::string error;
    EXPECT_FALSE(Bot::from_dict(c.record, &error));
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
}

TEST(RunRecord, DefaultsKeyOrderAndReading) {
  FakeClock clock(*parse_iso("2026-01-10T12:00:00"));
  BotExecution run("b1", "Bot one", clock);
  auto j = run.to_dict();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "bot_id", "bot_name", "status", "started_at",
                                               "finished_at", "logs", "result_summary"}));
  EXPECT_EQ(j["status"], "running");
  EXPECT_EQ(j["started_at"], "2026-01-10T12:00:00");
  EXPECT_TRUE(j["finished_at"].is_null());
  EXPECT_EQ(j["logs"], Json::array());
  EXPECT_EQ(j["result_summary"], "");

  auto back = BotExecution::from_dict(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_dict(), j);
  std::string error;
  // A run needs its bot's id and name but not an id of its own: this record has an id and still
  // fails for lack of bot_id, while the bare one below has no id and reads.
  EXPECT_FALSE(BotExecution::from_dict(Json{{"id", "r"}, {"bot_name", "x"}}, &error));
  EXPECT_NE(error.find("'bot_id'"), std::string::npos);
  EXPECT_FALSE(BotExecution::from_dict(Json{{"bot_id", "b"}}, &error));
  EXPECT_NE(error.find("'bot_name'"), std::string::npos);

  // A record without id or start time gets both, so it can be finished and ranked.
  auto bare = BotExecution::from_dict(Json{{"bot_id", "b"}, {"bot_name", "B"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id.size(), 36u);
  EXPECT_TRUE(parse_iso(bare->started_at)) << bare->started_at;
  // A missing status reads as running, unlike an unknown word, which reads as failed in the next
  // test.
  EXPECT_EQ(bare->status, ExecutionStatus::Running);
}

// The history file keeps the run states as words; a word the studio does not know (a
// hand-edited or newer file) reads as a failed run, never as a success or a run in progress.
TEST(RunRecord, StatusWordsOfTheHistoryFile) {
  // The written word is kept apart from the one read because unknown words are not preserved:
  // "success" reads as Failed and is saved as "failed". Matching is case-sensitive, so "Completed"
  // counts as unknown too.
  struct Case {
    const char* word;
    ExecutionStatus status;
    const char* written;
  } cases[] = {{"running", ExecutionStatus::Running, "running"},
               {"completed", ExecutionStatus::Completed, "completed"},
               {"failed", ExecutionStatus::Failed, "failed"},
               {"cancelled", ExecutionStatus::Cancelled, "cancelled"},
               {"Completed", ExecutionStatus::Failed, "failed"},
               {"success", ExecutionStatus::Failed, "failed"},
               {"", ExecutionStatus::Failed, "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto run = BotExecution::from_dict(Json{{"bot_id", "b"}, {"bot_name", "B"}, {"status", c.word}});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, c.status);
    EXPECT_EQ(run->to_dict()["status"], c.written);
    // This checks one direction: a run in any state but Completed must not count as succeeded. It
    // would not notice a completed run that reports no success.
    EXPECT_FALSE(run->succeeded() && c.status != ExecutionStatus::Completed);
  }
  // A status that is no text keeps the default, as every wrong-typed member does.
  auto odd = BotExecution::from_dict(Json{{"bot_id", "b"}, {"bot_name", "B"}, {"status", 3}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, ExecutionStatus::Running);
}

}  // namespace
}  // namespace calderix::bots
