// Store writes that fail reach the caller (the save-as-bot dialog, the marketplace's
// install) instead of only the console, and an install refuses what is no workflow.
#include <gtest/gtest.h>

#include "bot_store_fixture.h"
#include "studio/bots/bot_install.h"
#include "core/util/error.h"

namespace calderix::bots::testing {
namespace {

class StoreWriteReport : public BotStoreTest {};

TEST_F(StoreWriteReport, FailedWritesAreReportedAndGoodOnesAreNot) {
  auto store = open();
  Json doc = workflow_with_secrets("sk-1", "Bearer t");
  std::string error = "stale";
  Bot bot = store->create_bot("ok", doc, {}, &error);
  EXPECT_EQ(error, "");

  // bots.json cannot be replaced: a folder stands in its place.
  std::filesystem::remove(bots_path());
  std::filesystem::create_directories(bots_path() / "blocker");
  store->create_bot("lost", doc, {}, &error);
  EXPECT_FALSE(error.empty());
  error.clear();
  store->update_bot(bot.id, BotValues{.description = "x"}, &error);
  EXPECT_FALSE(error.empty());
  error.clear();
  store->delete_bot(bot.id, &error);
  EXPECT_FALSE(error.empty());

  std::filesystem::remove_all(bots_path());
  secrets->set_fail_writes(true);
  error.clear();
  store->create_bot("no keyring", doc, {}, &error);
  EXPECT_FALSE(error.empty());
  // The secret never went into the file instead.
  EXPECT_EQ(calderix::testing::read_file(bots_path()).find("sk-1"), std::string::npos);
}

TEST_F(StoreWriteReport, InstallCreatesAnUnscheduledWorkflowBotOrThrows) {
  auto store = open();
  Json doc = {{"nodes", Json::array()}, {"connections", Json::array()}};
  Bot bot = install_workflow_bot("From market", "desc", doc, *store);
  EXPECT_EQ(bot.type, "workflow");
  EXPECT_FALSE(bot.schedule_enabled);
  EXPECT_EQ(store->get_all_bots().size(), 1u);

  EXPECT_THROW(install_workflow_bot("bad", "", Json::array(), *store), Error);
  std::filesystem::remove(bots_path());
  std::filesystem::create_directories(bots_path() / "blocker");
  EXPECT_THROW(install_workflow_bot("lost", "", doc, *store), Error);
}

}  // namespace
}  // namespace calderix::bots::testing
