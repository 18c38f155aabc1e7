#include <gtest/gtest.h>

#include "bot_store_fixture.h"
#include "core/util/log.h"

namespace calderix::bots {
namespace {
namespace fs = std::filesystem;
using calderix::testing::read_file;
using testing::BotStoreTest;
using testing::workflow_with_secrets;

constexpr const char* kKey = "AIzaSyD-secret-key-0123";
constexpr const char* kAuth = "Bearer tok-9876-secret";

std::string entry(const std::string& bot_id, const char* node, const char* field) {
  return "bot:" + bot_id + ":" + node + ":" + field;
}

const Json& config_of(const Json& doc, std::size_t i) { return doc["nodes"][i]["config"]; }

// Every file the store wrote, joined: no secret may appear in any of them.
std::string all_files(const fs::path& dir) {
  std::string out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out += read_file(e.path());
  return out;
}

TEST_F(BotStoreTest, SecretSettingsLiveInTheCredentialStoreOnly) {
  log::Capture capture;
  std::string id;
  {
    auto store = open();
    auto bot = store->create_bot("voice", workflow_with_secrets(kKey, kAuth));
    id = bot.id;
    // Readers see the full settings.
    EXPECT_EQ(config_of(store->get_bot(id)->workflow_data, 0)["api_key"], kKey);
    EXPECT_EQ(config_of(bot.workflow_data, 1)["auth_header"], kAuth);
  }
  auto file = read_json(bots_path());
  const auto& wf = file[0]["workflow_data"];
  EXPECT_EQ(config_of(wf, 0)["api_key"], "");
  EXPECT_EQ(config_of(wf, 0)["voice"], "vi-VN");  // other settings stay
  EXPECT_EQ(config_of(wf, 1)["auth_header"], "");
  EXPECT_EQ(config_of(wf, 2)["text"], "hi");
  EXPECT_EQ(secrets->get(entry(id, "node_aaaa0001", "api_key")), kKey);
  EXPECT_EQ(secrets->get(entry(id, "node_bbbb0002", "auth_header")), kAuth);
  EXPECT_EQ(secrets->size(), 2u);

  auto again = open();
  EXPECT_EQ(again->get_bot(id)->workflow_data, workflow_with_secrets(kKey, kAuth));

  auto everything = all_files(cache()) + capture.text();
  EXPECT_EQ(everything.find("secret"), std::string::npos);
}

TEST_F(BotStoreTest, EmptiedSettingsRemovedNodesAndDeletedBotsLoseTheirEntries) {
  auto store = open();
  auto bot = store->create_bot("b", workflow_with_secrets(kKey, kAuth));
  auto other = store->create_bot("other", workflow_with_secrets("other-key", ""));
  ASSERT_EQ(secrets->size(), 3u);

  // The key emptied and the api_request node removed.
  Json wf = workflow_with_secrets("", kAuth);
  wf["nodes"].erase(1);
  BotValues v;
  v.workflow_data = wf;
  store->update_bot(bot.id, v);
  EXPECT_FALSE(secrets->contains(entry(bot.id, "node_aaaa0001", "api_key")));
  EXPECT_FALSE(secrets->contains(entry(bot.id, "node_bbbb0002", "auth_header")));
  EXPECT_EQ(secrets->size(), 1u);

  // A changed key replaces its entry.
  v.workflow_data = workflow_with_secrets("new-key", "");
  store->update_bot(bot.id, v);
  EXPECT_EQ(secrets->get(entry(bot.id, "node_aaaa0001", "api_key")), "new-key");

  store->delete_bot(bot.id);
  EXPECT_FALSE(secrets->contains(entry(bot.id, "node_aaaa0001", "api_key")));
  EXPECT_EQ(secrets->get(entry(other.id, "node_aaaa0001", "api_key")), "other-key");
  EXPECT_EQ(secrets->size(), 1u);
}

// Two accounts on one system user: a bot's keys are filed under the account that saved it,
// as every other key. Another account's reads of the bot (the editor, a run) hold no key,
// also after a reload; the owner's hold them again. An old bot whose entries carry no
// account belongs to the account that owns the keys kept from before accounts.
TEST_F(BotStoreTest, KeysBelongToTheAccountThatSavedTheBot) {
  std::string account = "ana";
  auto o = options();
  o.account = [&] { return account; };
  std::string id;
  {
    BotManager store(o);
    id = store.create_bot("voice", workflow_with_secrets(kKey, kAuth)).id;
    EXPECT_EQ(secrets->get(AccountSecretStore::filed_name("ana", entry(id, "node_aaaa0001", "api_key"))), kKey);
    EXPECT_FALSE(secrets->contains(entry(id, "node_aaaa0001", "api_key")));
    account = "bob";
    EXPECT_EQ(config_of(store.get_bot(id)->workflow_data, 0)["api_key"], "");
    EXPECT_EQ(config_of(store.get_all_bots()[0].workflow_data, 1)["auth_header"], "");
    EXPECT_EQ(config_of(store.get_bot(id)->workflow_data, 0)["voice"], "vi-VN");
  }
  for (const char* who : {"bob", "", "ana"}) {
    SCOPED_TRACE(who);
    account = who;
    BotManager store(o);
    const bool owner = account == "ana";
    EXPECT_EQ(config_of(store.get_bot(id)->workflow_data, 0)["api_key"], owner ? kKey : "");
    EXPECT_EQ(config_of(store.get_all_bots()[0].workflow_data, 1)["auth_header"], owner ? kAuth : "");
  }

  // Entries from before accounts: the account owning the unfiled keys has them, no other.
  Bot legacy("legacy", workflow_with_secrets("", ""));
  write_json(bots_path(), Json::array({legacy.to_dict()}));
  secrets->set(entry(legacy.id, "node_aaaa0001", "api_key"), "old-key");
  secrets->set(std::string(kUnfiledOwnerEntry), "ana");
  for (const char* who : {"bob", "ana"}) {
    SCOPED_TRACE(who);
    account = who;
    BotManager store(o);
    EXPECT_EQ(config_of(store.get_bot(legacy.id)->workflow_data, 0)["api_key"], account == "ana" ? "old-key" : "");
  }
}

// Another account saving a bot from Edit Bot (its document as that account reads it, the
// owner's keys empty) changes what it changed and nothing of whose the bot is: the bot stays
// filed under its owner, the owner's keys stay and are the owner's to change, and its schedule
// still waits for its owner.
TEST_F(BotStoreTest, AnotherAccountsEditKeepsTheOwnerAndTheOwnersKeys) {
  struct Case {
    const char* what;
    const char* typed_key;  // what the other account leaves in the key field
  };
  for (const Case& c : {Case{"key left empty", ""}, Case{"key typed over", "bob-own-key"}}) {
    SCOPED_TRACE(c.what);
    secrets = std::make_shared<MemorySecretStore>();
    std::filesystem::remove_all(cache());
    std::string account = "ana";
    auto o = options();
    o.account = [&] { return account; };
    BotManager store(o);
    BotValues sched;
    sched.schedule_enabled = true;
    sched.schedule_type = "interval";
    sched.schedule_interval_minutes = 1;
    const std::string id = store.create_bot("voice", workflow_with_secrets(kKey, kAuth), sched).id;

    account = "bob";
    const Bot base = *store.get_bot(id);
    Json doc = base.workflow_data;
    doc["nodes"][2]["config"]["text"] = "bob's words";
    doc["nodes"][0]["config"]["api_key"] = c.typed_key;
    BotValues v;
    v.workflow_data = doc;
    v.name = "voice (bob)";
    ASSERT_EQ(store.update_bot_from(base, v).outcome, BotManager::EditOutcome::Saved);

    const Json file = read_json(bots_path());
    EXPECT_EQ(file[0]["account"], "ana");
    EXPECT_EQ(file[0]["name"], "voice (bob)");
    EXPECT_EQ(config_of(file[0]["workflow_data"], 2)["text"], "bob's words");
    EXPECT_TRUE(store.held_for_owner(*store.get_bot(id)));
    EXPECT_EQ(config_of(store.get_bot(id)->workflow_data, 0)["api_key"], "");
    EXPECT_EQ(secrets->get(AccountSecretStore::filed_name("ana", entry(id, "node_aaaa0001", "api_key"))), kKey);
    EXPECT_EQ(secrets->get(AccountSecretStore::filed_name("ana", entry(id, "node_bbbb0002", "auth_header"))), kAuth);
    EXPECT_FALSE(secrets->contains(AccountSecretStore::filed_name("bob", entry(id, "node_aaaa0001", "api_key"))));

    account = "ana";
    BotManager again(o);
    EXPECT_EQ(config_of(again.get_bot(id)->workflow_data, 0)["api_key"], kKey);
    EXPECT_EQ(config_of(again.get_bot(id)->workflow_data, 1)["auth_header"], kAuth);
    EXPECT_FALSE(again.held_for_owner(*again.get_bot(id)));
  }

  // A real conflict (the owner renamed it meanwhile) answers the other account with the
  // file's values as that account reads them: the owner's keys empty.
  std::string account = "ana";
  auto o = options();
  o.account = [&] { return account; };
  BotManager store(o);
  const std::string id = store.create_bot("voice", workflow_with_secrets(kKey, kAuth)).id;
  account = "bob";
  const Bot base = *store.get_bot(id);
  auto ana_o = options();
  ana_o.account = [] { return std::string("ana"); };
  BotManager(ana_o).update_bot(id, {.name = "voice (ana)"});
  auto r = store.update_bot_from(base, {.name = "voice (bob)"});
  ASSERT_EQ(r.outcome, BotManager::EditOutcome::Conflict);
  EXPECT_EQ(r.conflicts, std::vector<std::string>{"name"});
  ASSERT_TRUE(r.bot);
  EXPECT_EQ(config_of(r.bot->workflow_data, 0)["api_key"], "");
  EXPECT_EQ(config_of(r.bot->workflow_data, 1)["auth_header"], "");
}

TEST_F(BotStoreTest, DeletingAfterAReloadFindsTheEntriesThroughTheDocument) {
  std::string id;
  {
    auto store = open();
    id = store->create_bot("b", workflow_with_secrets(kKey, kAuth)).id;
  }
  secrets->set_fail_reads(true);  // nothing known about the entries after this load
  auto store = open();
  secrets->set_fail_reads(false);
  store->delete_bot(id);
  EXPECT_EQ(secrets->size(), 0u);
}

TEST_F(BotStoreTest, ValueFoundInTheFileMovesIntoTheStoreAtTheNextWrite) {
  Bot legacy("legacy", workflow_with_secrets(kKey, ""));
  write_json(bots_path(), Json::array({legacy.to_dict()}));
  auto store = open();
  EXPECT_EQ(config_of(store->get_bot(legacy.id)->workflow_data, 0)["api_key"], kKey);
  EXPECT_EQ(secrets->size(), 0u);  // nothing written at load

  // The store refuses: the old copy must not be dropped from the file.
  secrets->set_fail_writes(true);
  log::Capture capture;
  store->create_bot("another", Json::object());
  EXPECT_TRUE(capture.contains("[BotManager] Error saving bots: Writing the credential store failed"));
  EXPECT_EQ(config_of(read_json(bots_path())[0]["workflow_data"], 0)["api_key"], kKey);

  secrets->set_fail_writes(false);
  store->create_bot("third", Json::object());
  EXPECT_EQ(config_of(read_json(bots_path())[0]["workflow_data"], 0)["api_key"], "");
  EXPECT_EQ(secrets->get(entry(legacy.id, "node_aaaa0001", "api_key")), kKey);
  EXPECT_FALSE(capture.contains(kKey));
}

TEST_F(BotStoreTest, NewSecretIsNeverWrittenToTheFileWhenTheStoreFails) {
  auto store = open();
  secrets->set_fail_writes(true);
  log::Capture capture;
  auto bot = store->create_bot("b", workflow_with_secrets(kKey, ""));
  EXPECT_TRUE(capture.contains("[BotManager] Error saving bots: "));
  EXPECT_EQ(config_of(read_json(bots_path())[0]["workflow_data"], 0)["api_key"], "");
  // Memory keeps it, and the next write tries again.
  EXPECT_EQ(config_of(store->get_bot(bot.id)->workflow_data, 0)["api_key"], kKey);
  secrets->set_fail_writes(false);
  store->record_execution_start(bot.id);
  EXPECT_EQ(secrets->get(entry(bot.id, "node_aaaa0001", "api_key")), kKey);
  EXPECT_FALSE(capture.contains(kKey));
}

TEST_F(BotStoreTest, EntryThatCouldNotBeReadIsLeftAlone) {
  std::string id;
  {
    auto store = open();
    id = store->create_bot("b", workflow_with_secrets(kKey, "")).id;
  }
  secrets->set_fail_reads(true);
  log::Capture capture;
  auto store = open();
  EXPECT_TRUE(capture.contains("[BotManager] Error loading secret settings: "));
  EXPECT_EQ(store->get_all_bots().size(), 1u);  // the bots still load
  secrets->set_fail_reads(false);
  // A write meanwhile (the setting reads empty) must not delete the entry it never saw.
  store->create_bot("another", Json::object());
  EXPECT_EQ(secrets->get(entry(id, "node_aaaa0001", "api_key")), kKey);
}

TEST_F(BotStoreTest, DefaultLookupReadsPasswordFieldsFromTheNodeRegistry) {
  auto o = options();
  o.secret_fields = nullptr;
  Json wf = {{"nodes", Json::array({Json{{"id", "node_11111111"}, {"type", "script_generator"},
                                         {"config", {{"api_key", kKey}, {"model", "m"}}}},
                                    Json{{"id", "node_22222222"}, {"type", "gemini_tts"},
                                         {"config", {{"api_key", kAuth}}}},
                                    Json{{"id", "node_33333333"}, {"type", "no_such_type"},
                                         {"config", {{"api_key", "plain"}}}}})},
             {"connections", Json::array()}};
  {
    BotManager store(o);
    store.create_bot("b", wf);
  }
  auto text = read_file(bots_path());
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find(kAuth), std::string::npos);
  EXPECT_NE(text.find("plain"), std::string::npos);  // not a secret of any known type
  BotManager again(o);
  EXPECT_EQ(again.get_all_bots()[0].workflow_data, wf);
}

TEST(BotStoreKeyring, RoundTripThroughTheSecretService) {
  auto keyring = std::make_shared<LibsecretStore>("CalderixBotsTest", std::chrono::seconds(10));
  if (!keyring->available()) GTEST_SKIP() << "no secret service reachable";
  calderix::testing::TempDir tmp;
  BotManagerOptions o;
  o.dir = tmp.path();
  o.secrets = keyring;
  o.secret_fields = testing::fixed_secret_fields;
  std::string id;
  {
    BotManager store(o);
    id = store.create_bot("keyring", workflow_with_secrets(kKey, kAuth)).id;
  }
  EXPECT_EQ(read_file(tmp / "bots.json").find("secret"), std::string::npos);
  {
    BotManager store(o);
    auto bot = store.get_bot(id);
    ASSERT_TRUE(bot);
    EXPECT_EQ(bot->workflow_data, workflow_with_secrets(kKey, kAuth));
    store.delete_bot(id);
  }
  auto left = keyring->read(entry(id, "node_aaaa0001", "api_key"));
  EXPECT_TRUE(left.ok());
  EXPECT_FALSE(left.value);
  EXPECT_FALSE(keyring->get(entry(id, "node_bbbb0002", "auth_header")));
}

}  // namespace
}  // namespace calderix::bots
