// Several writers of one bots.json (two studios in a folder, My Bots, a Marketplace install,
// the scheduler): every save is a read-merge-write of the file, so nobody's bot or change is
// lost, and a due time is run once whichever store gets to it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bot_store_fixture.h"
#include "core/util/log.h"

namespace calderix::bots {
namespace {
namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::write_file;
using testing::BotStoreTest;

using testing::kEmptyWorkflow;

std::vector<std::string> ids_in(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& b : doc) out.push_back(b.value("id", ""));
  return out;
}

const Json* record(const Json& doc, const std::string& id) {
  for (const auto& b : doc)
    if (b.value("id", "") == id) return &b;
  return nullptr;
}

BotValues with_id(const std::string& id) {
  BotValues v;
  v.id = id;
  return v;
}

// Before, each store wrote its own list whole: the second store's create dropped the first
// one's bot, and an edit of a bot put back a bot the other store had deleted.
TEST_F(BotStoreTest, TwoStoresOfOneFolderKeepEachOthersBotsAndChanges) {
  auto first = open();
  auto second = open();
  first->create_bot("A", kEmptyWorkflow, with_id("A"));
  second->create_bot("B", kEmptyWorkflow, with_id("B"));  // knew nothing of A
  EXPECT_EQ(ids_in(read_json(bots_path())), (std::vector<std::string>{"A", "B"}));

  BotValues rename;
  rename.name = "A renamed";
  ASSERT_TRUE(first->update_bot("A", rename));
  BotValues describe;
  describe.description = "described by the second";
  ASSERT_TRUE(second->update_bot("A", describe));  // the rename stays
  Json doc = read_json(bots_path());
  ASSERT_NE(record(doc, "A"), nullptr);
  EXPECT_EQ((*record(doc, "A"))["name"], "A renamed");
  EXPECT_EQ((*record(doc, "A"))["description"], "described by the second");

  first->delete_bot("B");
  BotValues late;
  late.description = "edited after it was deleted";
  EXPECT_FALSE(second->update_bot("B", late)) << "an edit brought back a deleted bot";
  second->create_bot("C", kEmptyWorkflow, with_id("C"));
  EXPECT_EQ(ids_in(read_json(bots_path())), (std::vector<std::string>{"A", "C"}));
  // Each store then shows what the file holds.
  ASSERT_TRUE(first->get_bot("A"));
  first->create_bot("D", kEmptyWorkflow, with_id("D"));
  std::vector<std::string> seen;
  for (const auto& b : first->get_all_bots()) seen.push_back(b.id);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(first->get_bot("A")->description, "described by the second");
}

// A studio that only reads (no scheduler, no save of its own) showed its own start's copy
// for ever: a reader sees what the file holds once it changed, by its stamp.
TEST_F(BotStoreTest, AReaderSeesAnotherWritersChangeWithoutWritingItself) {
  auto writer = open();
  auto reader = open();
  writer->create_bot("A", kEmptyWorkflow, with_id("A"));
  ASSERT_EQ(reader->get_all_bots().size(), 1u);
  ASSERT_TRUE(writer->update_bot("A", {.name = "A renamed", .schedule_enabled = true}));
  EXPECT_EQ(reader->get_bot("A")->name, "A renamed");
  EXPECT_TRUE(reader->get_all_bots().at(0).schedule_enabled);
  Json doc = read_json(bots_path());
  doc[0]["description"] = "by hand";
  write_json(bots_path(), doc);
  EXPECT_EQ(reader->get_bot("A")->description, "by hand");
  writer->delete_bot("A");
  EXPECT_FALSE(reader->get_bot("A"));
  EXPECT_TRUE(reader->get_all_bots().empty());
}

// An edit made from a copy read earlier: a value the user changed that another writer also
// changed since is given back unwritten; the rest is written over the file's record.
TEST_F(BotStoreTest, AnEditFromAnOlderCopyGivesBackWhatBothChanged) {
  auto mine = open();
  auto other = open();
  mine->create_bot("A", kEmptyWorkflow, with_id("A"));
  auto base = mine->get_bot("A");
  ASSERT_TRUE(base);
  ASSERT_TRUE(other->update_bot("A", {.name = "theirs", .description = "theirs too"}));
  auto r = mine->update_bot_from(*base, {.name = "mine", .bot_type = "Upload"});
  EXPECT_EQ(r.outcome, BotManager::EditOutcome::Conflict);
  EXPECT_EQ(r.conflicts, (std::vector<std::string>{"name"}));
  ASSERT_TRUE(r.bot);
  EXPECT_EQ(r.bot->name, "theirs");
  EXPECT_EQ((*record(read_json(bots_path()), "A"))["type"], "General") << "written despite the conflict";
  // The same value on both sides is no conflict.
  r = mine->update_bot_from(*base, {.name = "theirs", .bot_type = "Upload"});
  EXPECT_EQ(r.outcome, BotManager::EditOutcome::Saved);
  Json doc = read_json(bots_path());
  EXPECT_EQ((*record(doc, "A"))["description"], "theirs too");
  EXPECT_EQ((*record(doc, "A"))["type"], "Upload");
  other->delete_bot("A");
  EXPECT_EQ(mine->update_bot_from(*base, {.description = "late"}).outcome, BotManager::EditOutcome::Gone);
  EXPECT_TRUE(read_json(bots_path()).empty());
}

// A bots.json cut off under a running studio (a full disk, another program) is kept aside
// and the bots the store knows are written back with the new one. Before, the next
// Marketplace install replaced it with a list of that one bot and kept no copy.
TEST_F(BotStoreTest, ACutOffFileIsKeptAsideAndNeverReplacedByAListOfOne) {
  auto store = open();
  for (const char* id : {"A", "B", "C"}) store->create_bot(id, kEmptyWorkflow, with_id(id));
  const std::string whole = read_file(bots_path());
  const std::string cut = whole.substr(0, whole.size() / 2);
  write_file(bots_path(), cut);
  log::Capture capture;
  store->create_bot("Installed", kEmptyWorkflow, with_id("I"));
  EXPECT_EQ(ids_in(read_json(bots_path())), (std::vector<std::string>{"A", "B", "C", "I"}));
  const auto copies = corrupt_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), cut);
  EXPECT_TRUE(capture.contains("[BotManager] Error loading bots: ")) << capture.text();
  // A list replaced by something else (an object) the same way.
  write_file(bots_path(), R"({"not": "a list"})");
  store->delete_bot("B");
  EXPECT_EQ(ids_in(read_json(bots_path())), (std::vector<std::string>{"A", "C", "I"}));
  EXPECT_EQ(corrupt_copies().size(), 2u);
}

// Two stores that both loaded a due bot (a studio that takes the scheduler over, a studio
// closed after its cycle): the first cycle to claim the due time runs it, the other finds it
// run. Before, the second ran it again from its own copy (A ran 6 times where 4 were due).
TEST_F(BotStoreTest, ADueTimeRunsOnceAcrossStores) {
  {
    BotValues v = with_id("A");
    v.schedule_enabled = true;
    v.schedule_type = "interval";
    v.schedule_interval_minutes = 1;
    open()->create_bot("A", kEmptyWorkflow, v);
    Json doc = read_json(bots_path());
    doc[0]["next_run"] = "2026-01-10T11:59:00";  // due
    write_json(bots_path(), doc);
  }
  auto first = open();
  auto second = open();
  std::vector<std::string> ran;
  first->set_runner_callback([&](const std::string& id) { ran.push_back("first:" + id); });
  second->set_runner_callback([&](const std::string& id) { ran.push_back("second:" + id); });
  const SystemTime now = clock.now();
  EXPECT_EQ(first->run_scheduler_cycle(now), std::vector<std::string>{"A"});
  EXPECT_TRUE(second->run_scheduler_cycle(now).empty());
  EXPECT_TRUE(second->run_scheduler_cycle(now + std::chrono::seconds(30)).empty());
  EXPECT_EQ(ran, std::vector<std::string>{"first:A"});
  // The next due time, a minute on: again once, by whichever gets there first.
  const SystemTime later = now + std::chrono::seconds(61);
  EXPECT_EQ(second->run_scheduler_cycle(later), std::vector<std::string>{"A"});
  EXPECT_TRUE(first->run_scheduler_cycle(later).empty());
  EXPECT_EQ(ran, (std::vector<std::string>{"first:A", "second:A"}));
  // A store that takes over reads the next run the other one wrote.
  second->reload_from_disk();
  EXPECT_EQ(second->get_bot("A")->next_run, first->get_bot("A")->next_run);
}

// A run record of the wrong kind costs that record: the store opens (marking what no studio
// runs) and keeps the others. Before, a "status" of null, 3 or ["x"] ended the studio at
// every start ("type must be string", exit 134).
TEST_F(BotStoreTest, ARunRecordOfTheWrongKindCostsOnlyThatRecord) {
  for (const Json& kind : {Json(nullptr), Json(3), Json::array({"x"}), Json::object({{"x", 1}}), Json(true)}) {
    SCOPED_TRACE(kind.dump());
    const Json good = {{"id", "good"}, {"bot_id", "b"}, {"bot_name", "B"}, {"status", "running"},
                       {"started_at", "2026-01-10T11:00:00"}, {"logs", Json::array()}};
    Json bad = good;
    bad["id"] = "bad";
    bad["status"] = kind;
    Json odd = good;
    odd["id"] = kind;
    write_json(history_path(), Json::array({good, bad, odd}));
    std::unique_ptr<BotManager> store;
    ASSERT_NO_THROW(store = open());
    ASSERT_NO_THROW(store->mark_interrupted_runs());
    const auto runs = store->get_history();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front().id, "good");
    EXPECT_EQ(runs.front().status, ExecutionStatus::Failed);  // interrupted: nobody runs it
    EXPECT_EQ(runs.front().result_summary, kInterruptedSummary);
    std::error_code ec;
    fs::remove_all(cache(), ec);
  }
}

// An outside editor that writes bots.json in place (nano, a hard-linked file, a sync tool)
// and keeps its time (touch -r, cp -p, rsync -t) leaves inode, size and mtime as they were:
// the reader showed its old copy until some other change, and the Edit dialog opened on it.
TEST_F(BotStoreTest, AReaderSeesAnEditThatKeptTheFilesSizeAndTime) {
  struct Case {
    const char* what;
    bool in_place;    // else a new file renamed over it
    int time_offset;  // seconds added to the old mtime afterwards (0: the same time put back)
  };
  const std::vector<Case> cases{
      {"in place, its time put back", true, 0},
      {"in place, an older time", true, -3600},
      {"renamed over, its time put back", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache());
    auto writer = open();
    auto reader = open();
    writer->create_bot("Upload shorts", kEmptyWorkflow, with_id("A"));
    ASSERT_EQ(reader->get_bot("A")->name, "Upload shorts");
    struct stat before{};
    ASSERT_EQ(::stat(bots_path().c_str(), &before), 0);
    std::string text = read_file(bots_path());
    const auto at = text.find("Upload shorts");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 13, "Upload sports");  // the same length
    if (c.in_place) {
      std::fstream f(bots_path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0);
      f.write(text.data(), static_cast<std::streamsize>(text.size()));
    } else {
      write_file(cache() / "bots.json.new", text);
      fs::rename(cache() / "bots.json.new", bots_path());
    }
    timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_sec += c.time_offset;
    ASSERT_EQ(::utimensat(AT_FDCWD, bots_path().c_str(), times, 0), 0);
    EXPECT_EQ(reader->get_bot("A")->name, "Upload sports");
    EXPECT_EQ(reader->get_all_bots().at(0).name, "Upload sports");
  }
}

}  // namespace
}  // namespace calderix::bots
