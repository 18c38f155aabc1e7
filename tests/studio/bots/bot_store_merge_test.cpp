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
#include "studio/bots/bot_review.h"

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

// A bots.json or bot_history.json that cannot be read as the list it is (cut off under a
// running studio, an object, a hand edit) is kept as it is, copied once beside it: every write
// (a save, a delete, a run's records, the scheduler's claim) is refused with the reason, said
// once, and what this studio knows stays in memory. Mended by hand, it is read and written as
// before. A file of only blanks (a `touch`, an editor's empty save) holds nothing to lose: it
// reads as empty and is written. Invalid UTF-8 reads (replaced), its bytes copied once before
// the first write. Before, the file was moved aside and this studio's bots written back, so
// bots another writer had added were no longer listed, and the next Marketplace install wrote
// a list of one.
TEST_F(BotStoreTest, AStoreThatCannotBeReadIsKeptAndNeverWrittenOver) {
  struct Case {
    const char* name;
    std::string content;  // written over bots.json and bot_history.json alike
    bool refused;
    std::size_t listed;  // bots listed once it is read
  };
  const std::vector<Case> cases = {
      {"cut off", R"([{"id": "x", "na)", true, 2},
      {"an object", R"({"a": 1})", true, 2},
      {"a lone BOM", "\xEF\xBB\xBF", false, 2},
      {"empty", "", false, 2},
      {"invalid UTF-8",
       "[{\"id\": \"U\", \"name\": \"bad \xFF name\", \"workflow_data\": {\"nodes\": [], \"connections\": []}}]",
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    fs::create_directories(cache());
    auto store = open();
    BotValues scheduled = with_id("A");
    scheduled.schedule_enabled = true;
    scheduled.schedule_type = "interval";
    scheduled.schedule_interval_minutes = 1;
    store->create_bot("A", kEmptyWorkflow, scheduled);
    store->create_bot("B", kEmptyWorkflow, with_id("B"));
    store->record_execution_start("B");
    write_file(bots_path(), c.content);
    write_file(history_path(), c.content);
    log::Capture capture;
    EXPECT_EQ(store->get_all_bots().size(), c.listed);  // Refresh
    std::string error, delete_error;
    store->create_bot("C", kEmptyWorkflow, with_id("C"), &error);
    store->delete_bot("B", &delete_error);
    const auto run = store->record_execution_start("A");
    store->record_execution_finish(run.id, ExecutionStatus::Completed, {"done"}, "ok");
    // A due bot at three cycles: its claim is a write too.
    for (int i = 1; i <= 3; ++i) store->run_scheduler_cycle(clock.now() + std::chrono::minutes(10 * i));
    const auto copies = corrupt_copies();
    if (c.refused) {
      EXPECT_EQ(read_file(bots_path()), c.content);
      EXPECT_EQ(read_file(history_path()), c.content);
      for (const auto& e : {error, delete_error}) {
        EXPECT_NE(e.find("bots.json could not be read ("), std::string::npos) << e;
        EXPECT_NE(e.find("so it is not written over until it is fixed"), std::string::npos) << e;
      }
      ASSERT_EQ(copies.size(), 2u);  // one of each file
      for (const auto& copy : copies) EXPECT_EQ(read_file(copy), c.content);
      // Nothing lost from memory: the bots and runs stay listed, the refused new one too.
      EXPECT_TRUE(store->get_bot("A"));
      EXPECT_TRUE(store->get_bot("C"));
      EXPECT_EQ(store->get_history().size(), 2u);
      EXPECT_EQ(calderix::testing::count_of(capture.text(), "[BotManager] Error saving bots: "), 1u) << capture.text();
      EXPECT_EQ(calderix::testing::count_of(capture.text(), "[BotManager] Error saving history: "), 1u) << capture.text();
      // Mended by hand: read again, and written as before.
      Json mended = Json::array({store->get_bot("A")->to_dict(), store->get_bot("A")->to_dict()});
      mended[1]["id"] = "X";
      write_json(bots_path(), mended);
      write_file(history_path(), "[]");
      EXPECT_EQ(store->get_all_bots().size(), 2u);
      error.clear();
      store->create_bot("D", kEmptyWorkflow, with_id("D"), &error);
      EXPECT_EQ(error, "");
      EXPECT_EQ(ids_in(read_json(bots_path())), (std::vector<std::string>{"A", "X", "D"}));
      store->record_execution_start("D");
      EXPECT_EQ(read_json(history_path()).size(), 1u);
      EXPECT_EQ(corrupt_copies().size(), 2u);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(delete_error, "");
      const auto ids = ids_in(read_json(bots_path()));
      EXPECT_NE(std::find(ids.begin(), ids.end(), "C"), ids.end());
      EXPECT_EQ(std::find(ids.begin(), ids.end(), "B"), ids.end());
      EXPECT_FALSE(read_json(history_path()).empty());
      EXPECT_EQ(copies.size(), c.listed == 1 ? 2u : 0u);
      for (const auto& copy : copies) EXPECT_EQ(read_file(copy), c.content);
    }
  }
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

// A bot due while bots.json cannot be read is not run; once the file is mended (as it was, or
// as another studio wrote it) the next cycle runs it once, and the cycles after at that time
// do not again, in this studio or a second one.
TEST_F(BotStoreTest, ABotDueWhileItsFileWasBrokenRunsOnceAfterTheMend) {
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
  const std::string good = read_file(bots_path());
  auto first = open();
  auto second = open();
  std::vector<std::string> ran;
  first->set_runner_callback([&](const std::string& id) { ran.push_back("first:" + id); });
  second->set_runner_callback([&](const std::string& id) { ran.push_back("second:" + id); });
  write_file(bots_path(), R"([{"id": "A", "na)");
  const SystemTime now = clock.now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(first->run_scheduler_cycle(now + std::chrono::seconds(i)).empty());
    EXPECT_TRUE(second->run_scheduler_cycle(now + std::chrono::seconds(i)).empty());
  }
  EXPECT_TRUE(ran.empty());
  write_file(bots_path(), good);
  EXPECT_EQ(first->run_scheduler_cycle(now + std::chrono::seconds(5)), std::vector<std::string>{"A"});
  EXPECT_TRUE(second->run_scheduler_cycle(now + std::chrono::seconds(5)).empty());
  EXPECT_TRUE(first->run_scheduler_cycle(now + std::chrono::seconds(6)).empty());
  EXPECT_EQ(ran, std::vector<std::string>{"first:A"});
  EXPECT_EQ(ids_in(read_json(bots_path())), std::vector<std::string>{"A"});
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

// The same rule when the studio starts on such a file: it stays where it is (a copy kept once
// beside it), nothing of it is listed, and a save or a run is refused with the reason until it
// is mended. Before, the start moved it aside, and the next save wrote a list of one under the
// user's file name. A file of only blanks still starts an empty store that is written.
TEST_F(BotStoreTest, AStoreThatCannotBeReadAtTheStartIsKeptAndNeverWrittenOver) {
  struct Case {
    const char* name;
    std::string content;  // written into bots.json and bot_history.json alike
    bool refused;
  };
  const std::vector<Case> cases = {
      {"cut off", R"([{"id": "x", "na)", true},
      {"an object", R"({"bots": []})", true},
      {"a lone BOM", "\xEF\xBB\xBF", false},
      {"blanks", " \n\t\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    fs::create_directories(cache());
    write_file(bots_path(), c.content);
    write_file(history_path(), c.content);
    auto store = open();
    EXPECT_TRUE(store->get_all_bots().empty());
    std::string error;
    store->create_bot("C", kEmptyWorkflow, with_id("C"), &error);
    store->record_execution_start("C");
    const auto copies = corrupt_copies();
    if (!c.refused) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(ids_in(read_json(bots_path())), std::vector<std::string>{"C"});
      EXPECT_EQ(read_json(history_path()).size(), 1u);
      EXPECT_TRUE(copies.empty());
      continue;
    }
    EXPECT_EQ(read_file(bots_path()), c.content);
    EXPECT_EQ(read_file(history_path()), c.content);
    EXPECT_NE(error.find("bots.json could not be read ("), std::string::npos) << error;
    EXPECT_NE(error.find("so it is not written over until it is fixed"), std::string::npos) << error;
    ASSERT_EQ(copies.size(), 2u);  // one of each file
    for (const auto& copy : copies) EXPECT_EQ(read_file(copy), c.content);
    ASSERT_TRUE(store->bots_kept());
    ASSERT_TRUE(store->history_kept());
    EXPECT_EQ(store->bots_kept()->reason, error);
    // A second start on the same file keeps no second copy.
    store.reset();
    store = open();
    EXPECT_EQ(corrupt_copies().size(), 2u);
    EXPECT_EQ(read_file(bots_path()), c.content);
    // Mended by hand and Refresh: read, the notice gone, written as before.
    write_file(bots_path(), "[]");
    write_file(history_path(), "[]");
    store->reload_from_disk();
    EXPECT_FALSE(store->bots_kept());
    EXPECT_FALSE(store->history_kept());
    error.clear();
    store->create_bot("D", kEmptyWorkflow, with_id("D"), &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(ids_in(read_json(bots_path())), std::vector<std::string>{"D"});
  }
}

}  // namespace
}  // namespace calderix::bots

namespace calderix::bots {
namespace {

// bot_reviews.json, written when the user accepts a bot's risky nodes: one that cannot be read
// as the object it is stays as it is (copied once), the accept is refused with the reason, and
// the marks it holds are not lost; one of only blanks reads as empty. Before, the file was
// moved aside and a file of this one mark written in its place.
TEST(BotReviewStore, AFileThatCannotBeReadIsKeptAndTheAcceptRefused) {
  const Json risky = {{"nodes", Json::array({{{"id", "n1"}, {"type", "run_command"}, {"config", {{"command", "ls"}}}}})},
                      {"connections", Json::array()}};
  struct Case {
    const char* name;
    std::string content;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"cut off", R"({"other-bot": "ab)", true},
      {"a list", R"(["other-bot"])", true},
      {"empty", "", false},
      {"a lone BOM", "\xEF\xBB\xBF\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calderix::testing::TempDir dir;
    const fs::path file = dir.path() / "bot_reviews.json";
    write_file(file, c.content);
    BotReviewLedger ledger(file);
    EXPECT_FALSE(ledger.is_reviewed("bot-1", risky));
    std::string error;
    const bool accepted = ledger.accept("bot-1", risky, &error);
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("bot_reviews.json.corrupt-")) copies.push_back(e.path());
    if (c.refused) {
      EXPECT_FALSE(accepted);
      EXPECT_NE(error.find("bot_reviews.json could not be read ("), std::string::npos) << error;
      EXPECT_EQ(read_file(file), c.content);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(copies[0]), c.content);
      ledger.forget("bot-1");
      EXPECT_EQ(read_file(file), c.content);
    } else {
      EXPECT_TRUE(accepted) << error;
      EXPECT_TRUE(ledger.is_reviewed("bot-1", risky));
      EXPECT_TRUE(copies.empty());
    }
  }
}

}  // namespace
}  // namespace calderix::bots
