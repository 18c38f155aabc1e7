#include "studio/bots/bot_manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "bot_store_fixture.h"
#include "core/config.h"
#include "core/util/log.h"

namespace calderix::bots {
namespace {
namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::write_file;
using testing::BotStoreTest;

using testing::kEmptyWorkflow;

TEST_F(BotStoreTest, CreateWritesTheFileAndAReloadSeesTheSameBots) {
  log::Capture capture;
  auto store = open();
  EXPECT_TRUE(fs::is_directory(cache()));
  EXPECT_TRUE(capture.contains("[BotManager] No bots file found at " + bots_path().string()));

  BotValues v;
  v.description = "Tin sáng";
  v.bot_type = "Content Creation";
  auto a = store->create_bot("Bản tin", kEmptyWorkflow, v);
  auto b = store->create_bot("Second", kEmptyWorkflow);
  EXPECT_TRUE(capture.contains("[BotManager] Creating bot: Bản tin"));
  EXPECT_TRUE(capture.contains("[BotManager] Saving 2 bots to " + bots_path().string()));
  EXPECT_TRUE(capture.contains("[BotManager] Save complete"));

  auto text = read_file(bots_path());
  EXPECT_NE(text.find("\"name\": \"Bản tin\""), std::string::npos);  // indent 2, UTF-8 kept
  auto file = Json::parse(text);
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0], a.to_dict());
  EXPECT_EQ(file[1], b.to_dict());
  EXPECT_EQ(file[0]["type"], "Content Creation");

  log::Capture reload;
  auto again = open();
  EXPECT_TRUE(reload.contains("[BotManager] Loading bots from " + bots_path().string()));
  EXPECT_TRUE(reload.contains("[BotManager] Loaded 2 bots"));
  auto all = again->get_all_bots();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].to_dict(), a.to_dict());
  EXPECT_EQ(all[1].to_dict(), b.to_dict());
  EXPECT_EQ(again->get_bot(b.id)->name, "Second");
  EXPECT_FALSE(again->get_bot("missing"));
}

TEST_F(BotStoreTest, DefaultFolderIsTheCacheBesideTheExecutable) {
  // Started from another folder, the studio still finds the user's bots.
  config::set_base_dir_for_testing(tmp.path() / "install");
  config::set_work_dir_for_testing(tmp.path() / "elsewhere");
  fs::create_directories(tmp.path() / "elsewhere");
  BotManagerOptions o = options();
  o.dir.clear();
  {
    BotManager store(o);
    EXPECT_EQ(store.bots_file(), config::cache_dir() / "bots.json");
    store.create_bot("x", kEmptyWorkflow);
  }
  config::reset_dirs_for_testing();
  EXPECT_TRUE(fs::exists(tmp.path() / "install" / ".cache" / "bots.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / ".cache" / "bots.json"));
}

TEST_F(BotStoreTest, CreateComputesNextRunOnlyWhenScheduled) {
  auto store = open();
  BotValues daily;
  daily.schedule_enabled = true;
  daily.schedule_value = "13:30";
  EXPECT_EQ(store->create_bot("d", kEmptyWorkflow, daily).next_run, "2026-01-10T13:30:00");
  BotValues off;
  off.schedule_value = "13:30";
  off.next_run = std::optional<std::string>("2026-01-10T13:30:00");  // given, schedule off: kept as given
  EXPECT_EQ(store->create_bot("o", kEmptyWorkflow, off).next_run, "2026-01-10T13:30:00");
  BotValues market;
  market.bot_type = "workflow";
  market.description = "from the market";
  auto m = store->create_bot("Item title", kEmptyWorkflow, market);
  EXPECT_FALSE(m.next_run);
  EXPECT_EQ(read_json(bots_path())[2]["type"], "workflow");
}

TEST_F(BotStoreTest, UpdateRecomputesNextRunOnlyForScheduleValues) {
  struct Case {
    const char* name;
    BotValues values;
    std::optional<std::string> next_run;
    std::string type = "General";
  };
  auto with = [](auto set) {
    BotValues v;
    set(v);
    return v;
  };
  // The bot: interval of 60 minutes created at 12:00 (next 13:00); updated at 12:20.
  const std::vector<Case> cases = {
      {"interval alone keeps next_run", with([](BotValues& v) { v.schedule_interval_minutes = 10; }),
       "2026-01-10T13:00:00"},
      {"enabled again recomputes", with([](BotValues& v) {
         v.schedule_enabled = true;
         v.schedule_interval_minutes = 10;
       }),
       "2026-01-10T12:30:00"},
      {"disabled clears", with([](BotValues& v) { v.schedule_enabled = false; }), std::nullopt},
      {"daily value recomputes", with([](BotValues& v) {
         v.schedule_type = "daily";
         v.schedule_value = "12:10";
       }),
       "2026-01-11T12:10:00"},
      {"invalid daily value clears", with([](BotValues& v) {
         v.schedule_type = "daily";
         v.schedule_value = "25:00";
       }),
       std::nullopt},
      {"type label", with([](BotValues& v) { v.bot_type = "Upload"; }), "2026-01-10T13:00:00", "Upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    clock.set(*parse_iso("2026-01-10T12:00:00"));
    auto store = open();
    BotValues v;
    v.schedule_enabled = true;
    v.schedule_type = "interval";
    auto bot = store->create_bot("b", kEmptyWorkflow, v);
    ASSERT_EQ(bot.next_run, "2026-01-10T13:00:00");
    clock.set(*parse_iso("2026-01-10T12:20:00"));
    auto updated = store->update_bot(bot.id, c.values);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->next_run, c.next_run);
    EXPECT_EQ(updated->type, c.type);
    auto file = read_json(bots_path());
    EXPECT_EQ(file[0], updated->to_dict());
  }
}

TEST_F(BotStoreTest, UpdateOfAnUnknownIdOrWithNothingWritesNothing) {
  auto store = open();
  auto bot = store->create_bot("b", kEmptyWorkflow);
  auto before = read_file(bots_path());
  log::Capture capture;
  BotValues v;
  v.name = "renamed";
  EXPECT_FALSE(store->update_bot("no-such-bot", v));
  EXPECT_TRUE(store->update_bot(bot.id, BotValues{}));
  EXPECT_FALSE(capture.contains("Saving"));
  EXPECT_EQ(read_file(bots_path()), before);
}

TEST_F(BotStoreTest, UpdateSetsFieldsButNeverTheId) {
  auto store = open();
  auto bot = store->create_bot("b", kEmptyWorkflow);
  BotValues v;
  v.id = "hijack";
  v.name = "renamed";
  v.description = "new";
  Json wf = {{"nodes", Json::array({Json{{"id", "node_1"}, {"type", "text_input"}}})}, {"connections", Json::array()}};
  v.workflow_data = wf;
  auto updated = store->update_bot(bot.id, v);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->id, bot.id);
  EXPECT_EQ(updated->name, "renamed");
  EXPECT_EQ(store->get_bot(bot.id)->workflow_data, wf);
  EXPECT_FALSE(store->get_bot("hijack"));
}

TEST_F(BotStoreTest, DeleteKeepsTheBotsRuns) {
  auto store = open();
  auto a = store->create_bot("a", kEmptyWorkflow);
  auto b = store->create_bot("b", kEmptyWorkflow);
  auto run = store->record_execution_start(a.id);
  store->record_execution_finish(run.id, ExecutionStatus::Completed, {"done"}, "ok");
  store->delete_bot(a.id);
  ASSERT_EQ(store->get_all_bots().size(), 1u);
  EXPECT_EQ(store->get_all_bots()[0].id, b.id);
  EXPECT_EQ(read_json(bots_path()).size(), 1u);
  ASSERT_EQ(store->get_bot_history(a.id).size(), 1u);
  EXPECT_EQ(read_json(history_path()).size(), 1u);

  log::Capture capture;
  store->delete_bot("no-such-bot");
  EXPECT_FALSE(capture.contains("Saving"));
}

// Saves merge into the file record by record: a key this build does not know (a newer
// studio's, in the same folder) stays until that bot itself is written.
TEST_F(BotStoreTest, UnknownKeysLoadAndAreDroppedWhenThatBotIsWritten) {
  Bot bot("old", kEmptyWorkflow);
  auto record = bot.to_dict();
  record["legacy_flag"] = true;
  write_json(bots_path(), Json::array({record}));
  auto store = open();
  ASSERT_TRUE(store->get_bot(bot.id));
  EXPECT_TRUE(read_json(bots_path())[0].contains("legacy_flag"));  // nothing written at load
  store->create_bot("new", kEmptyWorkflow);
  EXPECT_TRUE(read_json(bots_path())[0].contains("legacy_flag"));  // another bot's write
  BotValues v;
  v.description = "edited";
  store->update_bot(bot.id, v);
  EXPECT_FALSE(read_json(bots_path())[0].contains("legacy_flag"));
}

TEST_F(BotStoreTest, TwoRecordsOfOneIdKeepTheLaterInTheFirstsPlace) {
  BotValues dup;
  dup.id = "dup";
  Bot first("first", kEmptyWorkflow, dup);
  Bot middle("middle", kEmptyWorkflow);
  Bot later("later", kEmptyWorkflow, dup);
  write_json(bots_path(), Json::array({first.to_dict(), middle.to_dict(), later.to_dict()}));
  auto all = open()->get_all_bots();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "later");
  EXPECT_EQ(all[1].name, "middle");
}

TEST_F(BotStoreTest, UnusableBotsFileIsKeptAsideNeverLost) {
  Bot good("good", kEmptyWorkflow);
  Bot other("other", kEmptyWorkflow);
  auto no_name = good.to_dict();
  no_name["id"] = "no-name";
  no_name.erase("name");
  struct Case {
    const char* name;
    std::string content;
    const char* cause;
    std::vector<std::string> loaded;  // names of the bots that still load
    bool kept = false;                // the whole file: left in place, never written over
  };
  const std::vector<Case> cases = {
      {"not JSON", "[{\"id\": ", "", {}, true},
      {"not a list", "{\"bots\": []}", "not a list", {}, true},
      // One bad record costs only itself.
      {"record without name", Json::array({good.to_dict(), no_name, other.to_dict()}).dump(2), "'name'",
       {"good", "other"}},
      {"record without workflow", R"([{"id": "x", "name": "n"}])", "'workflow_data'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    fs::create_directories(cache());
    write_file(bots_path(), c.content);
    log::Capture capture;
    auto store = open();
    EXPECT_TRUE(capture.contains("[BotManager] Error loading bots: "));
    EXPECT_TRUE(capture.contains(c.cause));
    std::vector<std::string> names;
    for (const auto& b : store->get_all_bots()) names.push_back(b.name);
    EXPECT_EQ(names, c.loaded);
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), c.content);
    if (c.kept) {
      // Where it was, and the next write refused: another writer's bots may be in it.
      std::string error;
      store->create_bot("fresh", kEmptyWorkflow, {}, &error);
      EXPECT_NE(error.find("so it is not written over until it is fixed"), std::string::npos) << error;
      EXPECT_EQ(read_file(bots_path()), c.content);
      store.reset();
      EXPECT_TRUE(open()->get_all_bots().empty());
      EXPECT_EQ(corrupt_copies().size(), 1u);
      continue;
    }
    // The next write keeps what loaded; the old content stays where it was put.
    store->create_bot("fresh", kEmptyWorkflow);
    EXPECT_EQ(read_json(bots_path()).size(), c.loaded.size() + 1);
    EXPECT_EQ(read_file(copies[0]), c.content);
    // A second start reads a clean file: nothing more is put aside.
    store.reset();
    EXPECT_EQ(open()->get_all_bots().size(), c.loaded.size() + 1);
    EXPECT_EQ(corrupt_copies().size(), 1u);
  }
}

// A folder (or anything but a file) in a store file's place is nothing to move aside or to
// write over: it stays where it is, is said as a file that cannot be read, and every write into
// it is refused, whether it is there at start-up or comes while the studio runs.
TEST_F(BotStoreTest, AFolderInAStoreFilesPlaceStaysWhereItIs) {
  struct Case {
    const char* name;
    bool bots;      // bots.json, else bot_history.json
    bool at_start;  // there when the store opens, else seen at a refresh
  };
  const Case cases[] = {{"bots.json at start-up", true, true},
                        {"bots.json at a refresh", true, false},
                        {"bot_history.json at start-up", false, true},
                        {"bot_history.json at a refresh", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    const fs::path file = c.bots ? bots_path() : history_path();
    std::unique_ptr<BotManager> store = open();
    const std::string known = store->create_bot("known", kEmptyWorkflow).id;
    store->record_execution_start(known);
    if (c.at_start) store.reset();
    fs::remove(file);
    fs::create_directories(file / "inside");
    calderix::testing::write_file(file / "inside" / "note.txt", "mine");
    log::Capture capture;
    if (c.at_start) store = open();
    else store->reload_from_disk();

    const auto kept = c.bots ? store->bots_kept() : store->history_kept();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->reason.find(file.filename().string() + " could not be read ("), 0u) << kept->reason;
    if (c.at_start) {
      const auto notice = store->load_notice();
      ASSERT_TRUE(notice);
      const auto& said = c.bots ? notice->bots : notice->history;
      ASSERT_TRUE(said);
      EXPECT_TRUE(said->kept);
      EXPECT_EQ(said->cause, kept->cause);
    } else {
      EXPECT_TRUE(store->get_bot(known));  // what the store knew stays listed
    }
    std::string error;
    const Bot made = store->create_bot("new", kEmptyWorkflow, {}, &error);
    if (c.bots) {
      EXPECT_EQ(error.find("bots.json could not be read ("), 0u) << error;
    }
    store->record_execution_start(made.id);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(calderix::testing::read_file(file / "inside" / "note.txt"), "mine");
    EXPECT_TRUE(corrupt_copies().empty());
    fs::remove_all(file);
  }
}

// Other things than a folder that hold no file to read in a store file's place: kept as they
// are (a pipe is never waited on), and once the file reads again the store writes as before.
TEST_F(BotStoreTest, WhatIsNoFileInAStoreFilesPlaceIsKeptUntilAFileIsBack) {
  enum class Kind { Pipe, LinkToAFolder, LinkToNothing };
  struct Case {
    const char* name;
    Kind kind;
    bool bots;  // bots.json, else bot_history.json
  };
  const Case cases[] = {{"a pipe as bots.json", Kind::Pipe, true},
                        {"a pipe as bot_history.json", Kind::Pipe, false},
                        {"a link to a folder as bots.json", Kind::LinkToAFolder, true},
                        {"a link to a folder as bot_history.json", Kind::LinkToAFolder, false},
                        // Into a drive that is not mounted: the user's file is there, not here.
                        {"a link to nothing as bots.json", Kind::LinkToNothing, true},
                        {"a link to nothing as bot_history.json", Kind::LinkToNothing, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    const fs::path file = c.bots ? bots_path() : history_path();
    const fs::path elsewhere = cache().parent_path() / "elsewhere";
    fs::remove_all(elsewhere);
    std::string known;
    {
      auto first = open();
      known = first->create_bot("known", kEmptyWorkflow).id;
      first->record_execution_start(known);
    }
    const std::string before = calderix::testing::read_file(file);
    fs::remove(file);
    if (c.kind == Kind::Pipe) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    if (c.kind == Kind::LinkToAFolder) {
      fs::create_directories(elsewhere / "folder");
      fs::create_symlink(elsewhere / "folder", file);
    }
    if (c.kind == Kind::LinkToNothing) fs::create_symlink(elsewhere / "drive" / file.filename(), file);

    auto store = open();
    const auto kept = c.bots ? store->bots_kept() : store->history_kept();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->reason.find(file.filename().string() + " could not be read ("), 0u) << kept->reason;
    if (c.kind == Kind::LinkToNothing) {
      EXPECT_NE(kept->reason.find("links to " + (elsewhere / "drive" / file.filename()).string() + ", which does not exist"),
                std::string::npos) << kept->reason;
    }
    std::string error;
    const Bot made = store->create_bot("new", kEmptyWorkflow, {}, &error);
    store->record_execution_start(made.id);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)) || fs::is_fifo(fs::symlink_status(file)));
    EXPECT_TRUE(corrupt_copies().empty());
    EXPECT_FALSE(fs::exists(elsewhere / "drive"));

    // Mended: the file as it was is back in its place.
    fs::remove(file);
    calderix::testing::write_file(file, before);
    store->reload_from_disk();
    EXPECT_FALSE(c.bots ? store->bots_kept() : store->history_kept());
    const Bot after = store->create_bot("after", kEmptyWorkflow, {}, &error);
    EXPECT_EQ(error, "");
    store->record_execution_start(after.id);
    const std::string text = calderix::testing::read_file(file);
    EXPECT_NE(text.find(known), std::string::npos) << text;
    EXPECT_NE(text.find(after.id), std::string::npos) << text;
    fs::remove_all(elsewhere);
  }
}

TEST_F(BotStoreTest, FailedWriteIsReportedAndMemoryKeepsTheChange) {
  auto store = open();
  log::Capture capture;
  auto count = [&](std::string_view needle) { return calderix::testing::count_of(capture.text(), needle); };
  // A disk that takes no more (a bot record is larger than this): the store's read-merge-write
  // cannot write either file. (A folder in the file's place, as this test used before, is
  // now kept aside as unreadable data by the merge, which then writes.)
  calderix::testing::FileSizeLimit full(64);
  auto bot = store->create_bot("kept", kEmptyWorkflow);
  EXPECT_TRUE(capture.contains("[BotManager] Error saving bots: "));
  EXPECT_FALSE(capture.contains("Save complete"));
  EXPECT_TRUE(store->get_bot(bot.id));
  // Said once, with its cause, and by nobody else.
  EXPECT_EQ(count("Error saving"), 1u) << capture.text();
  EXPECT_EQ(count("File too large"), 1u) << capture.text();

  store->record_execution_start(bot.id);
  EXPECT_TRUE(capture.contains("[BotManager] Error saving history: "));
  EXPECT_EQ(count("[BotManager] Error saving history: "), 1u) << capture.text();
  EXPECT_EQ(store->get_bot_history(bot.id).size(), 1u);
}

// ---- runs ----

TEST_F(BotStoreTest, StartAndFinishARun) {
  auto store = open();
  BotValues v;
  v.schedule_enabled = true;
  v.schedule_type = "interval";
  v.schedule_interval_minutes = 30;
  auto bot = store->create_bot("runner", kEmptyWorkflow, v);
  clock.set(*parse_iso("2026-01-10T12:05:00.125"));
  auto run = store->record_execution_start(bot.id);
  EXPECT_EQ(run.status, ExecutionStatus::Running);
  EXPECT_EQ(run.bot_name, "runner");
  EXPECT_EQ(run.started_at, "2026-01-10T12:05:00.125000");
  auto stamped = store->get_bot(bot.id);
  EXPECT_EQ(stamped->last_run, "2026-01-10T12:05:00.125000");
  EXPECT_EQ(stamped->next_run, "2026-01-10T12:35:00.125000");
  EXPECT_EQ(read_json(bots_path())[0]["last_run"], "2026-01-10T12:05:00.125000");
  auto file = read_json(history_path());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0], run.to_dict());

  clock.set(*parse_iso("2026-01-10T12:06:00"));
  store->record_execution_finish(run.id, ExecutionStatus::Failed, {"line 1", "line 2"}, "Node x failed");
  auto closed = read_json(history_path())[0];
  EXPECT_EQ(closed["status"], "failed");
  EXPECT_EQ(closed["finished_at"], "2026-01-10T12:06:00");
  EXPECT_EQ(closed["logs"], Json::array({"line 1", "line 2"}));
  EXPECT_EQ(closed["result_summary"], "Node x failed");
  EXPECT_EQ(open()->get_history()[0].to_dict(), closed);
}

TEST_F(BotStoreTest, RunOfAnUnknownBotIsRecordedAsUnknownBot) {
  auto store = open();
  log::Capture capture;
  auto run = store->record_execution_start("gone");
  EXPECT_EQ(run.bot_name, "Unknown Bot");
  EXPECT_EQ(read_json(history_path())[0]["bot_id"], "gone");
  EXPECT_FALSE(capture.contains("Saving"));  // no bot changed
  EXPECT_FALSE(fs::exists(bots_path()));
}

TEST_F(BotStoreTest, HistoryKeepsTheLastHundredRuns) {
  auto store = open();
  const std::string bot_id = "a bot that was deleted";  // runs of any id are kept alike
  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) {
    clock.advance(std::chrono::seconds(1));
    ids.push_back(store->record_execution_start(bot_id).id);
  }
  auto history = store->get_history();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().id, ids[1]);
  EXPECT_EQ(history.back().id, ids[100]);
  auto file = read_json(history_path());
  ASSERT_EQ(file.size(), 100u);
  EXPECT_EQ(file[0]["id"], ids[1]);

  auto before = read_file(history_path());
  store->record_execution_finish(ids[0], ExecutionStatus::Completed, {}, "late");  // no longer kept
  EXPECT_EQ(read_file(history_path()), before);
  EXPECT_EQ(store->get_bot_history(bot_id, 50).size(), 50u);
  auto newest = store->get_bot_history(bot_id, 2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].id, ids[100]);
  EXPECT_EQ(newest[1].id, ids[99]);
  EXPECT_EQ(store->get_bot_history(bot_id).size(), 20u);
  EXPECT_TRUE(store->get_bot_history("other").empty());
}

TEST_F(BotStoreTest, LoadingHistoryKeepsTheLastHundredAndRejectsBadRecords) {
  Json runs = Json::array();
  for (int i = 0; i < 120; ++i) {
    BotExecution e("b", "B");
    e.id = "run-" + std::to_string(i);
    runs.push_back(e.to_dict());
  }
  write_json(history_path(), runs);
  auto history = open()->get_history();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().id, "run-20");

  // One bad record costs only itself (the file as it was is kept aside, once).
  runs[50].erase("bot_id");
  write_json(history_path(), runs);
  const std::string before = read_file(history_path());
  log::Capture capture;
  auto store = open();
  EXPECT_TRUE(capture.contains("[BotManager] Error loading history: "));
  history = store->get_history();
  ASSERT_EQ(history.size(), 100u);
  EXPECT_EQ(history.front().id, "run-19");
  for (const auto& e : history) EXPECT_NE(e.id, "run-50");
  auto notice = store->take_load_notice();
  ASSERT_TRUE(notice && notice->history);
  EXPECT_FALSE(notice->history->unreadable);
  EXPECT_EQ(notice->history->skipped, 1u);
  ASSERT_EQ(corrupt_copies().size(), 1u);
  EXPECT_EQ(notice->history->aside, corrupt_copies()[0]);
  // Taken once; still there to read for the store's life.
  EXPECT_FALSE(store->take_load_notice());
  for (int i = 0; i < 2; ++i) {
    auto kept = store->load_notice();
    ASSERT_TRUE(kept && kept->history);
    EXPECT_EQ(kept->history->skipped, 1u);
    EXPECT_EQ(kept->history->aside, corrupt_copies()[0]);
  }
  EXPECT_EQ(read_file(corrupt_copies()[0]), before);
  store.reset();
  EXPECT_EQ(open()->get_history().size(), 100u);
  EXPECT_EQ(corrupt_copies().size(), 1u);

  // A file that is no list at all: nothing loads, the notice says so, and the file
  // stays where it is (its copy beside it).
  fs::remove(corrupt_copies()[0]);
  write_file(history_path(), "[1");
  auto broken = open();
  EXPECT_TRUE(broken->get_history().empty());
  auto whole = broken->take_load_notice();
  ASSERT_TRUE(whole && whole->history);
  EXPECT_TRUE(whole->history->unreadable);
  ASSERT_EQ(corrupt_copies().size(), 1u);
  EXPECT_EQ(whole->history->aside, corrupt_copies()[0]);
  EXPECT_TRUE(whole->history->kept);
  EXPECT_EQ(read_file(history_path()), "[1");
}

TEST_F(BotStoreTest, RunsLeftRunningByAnEarlierProcessAreRecordedAsInterrupted) {
  {
    auto store = open();
    auto bot = store->create_bot("b", kEmptyWorkflow);
    auto done = store->record_execution_start(bot.id);
    store->record_execution_finish(done.id, ExecutionStatus::Completed, {"ok"}, "Workflow executed successfully", 1);
    store->record_execution_start(bot.id);  // the studio ends during this run
  }
  clock.advance(std::chrono::minutes(5));
  auto store = open();
  auto history = store->get_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].status, ExecutionStatus::Completed);
  EXPECT_EQ(history[0].failed_nodes, 1u);
  EXPECT_EQ(history[1].status, ExecutionStatus::Failed);
  EXPECT_EQ(history[1].result_summary, kInterruptedSummary);
  EXPECT_TRUE(history[1].finished_at.has_value());
  EXPECT_EQ(read_json(history_path())[1]["status"], "failed");
  EXPECT_TRUE(read_json(history_path())[1]["finished_at"].is_string());
  EXPECT_FALSE(read_json(history_path())[1].contains("failed_nodes"));
  EXPECT_EQ(read_json(history_path())[0]["failed_nodes"], 1);
  // Counted as failed, no longer as a run going on for ever.
  EXPECT_EQ(store->get_overall_stats()["failed_count"], 2);
}

// A hand-edited or foreign record whose status cannot be read stayed "running" for ever (and
// counted so); once nobody holds its run lock it is interrupted, as a running record is.
TEST_F(BotStoreTest, ARunWhoseStatusCannotBeReadIsInterruptedOnceItsLockIsFree) {
  const std::vector<std::pair<const char*, Json>> statuses{
      {"null", Json(nullptr)}, {"a number", Json(3)}, {"a list", Json::array({"x"})}, {"an object", Json::object()}};
  for (const auto& [what, status] : statuses) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(cache());
    Json run = {{"id", "run-1"}, {"bot_id", "b"}, {"bot_name", "b"}, {"status", status},
                {"started_at", "2026-01-10T11:00:00"}, {"finished_at", nullptr}, {"logs", Json::array()},
                {"result_summary", ""}};
    write_json(history_path(), Json::array({run}));
    {
      // Still held by a live studio: left alone.
      auto held = ProcessLock::try_take(cache() / "runs" / "run-1.lock");
      ASSERT_TRUE(held);
      auto store = open();
      EXPECT_EQ(read_json(history_path())[0]["status"], status);
    }
    auto store = open();
    ASSERT_EQ(store->get_history().size(), 1u);
    EXPECT_EQ(store->get_history()[0].status, ExecutionStatus::Failed);
    EXPECT_EQ(store->get_history()[0].result_summary, kInterruptedSummary);
    EXPECT_EQ(read_json(history_path())[0]["status"], "failed");
    EXPECT_EQ(read_json(history_path())[0]["result_summary"], kInterruptedSummary);
    EXPECT_EQ(store->get_bot_stats("b")["failed_count"], 1);
    EXPECT_EQ(store->get_bot_stats("b")["success_rate"], 0);
  }
}

// A run's id is a file name only when a studio made it: an id from a hand-edited or foreign
// history named the lock file looked at, so "../x" or "/elsewhere/x" took and then removed
// that .lock file outside the runs folder; a run without a readable id got a new one at
// each read and stayed "Running" for ever. No studio runs such a record: it is interrupted
// and no file outside the runs folder is touched.
TEST_F(BotStoreTest, ARunIdFromTheFileNeverNamesAnotherFile) {
  const fs::path outside = tmp.path() / "elsewhere";
  struct Case {
    const char* what;
    Json id;              // null: no id member
    fs::path victim;      // a .lock file the id would name; empty: none
  };
  const std::vector<Case> cases{
      {"a parent folder", "../victim", cache() / "victim.lock"},
      {"an absolute path", (outside / "victim").string(), outside / "victim.lock"},
      {"no id", Json(), {}},
      {"a number", Json(7), {}},
  };
  for (const auto& c : cases) {
    for (const Json& status : {Json("running"), Json(nullptr)}) {
      SCOPED_TRACE(std::string(c.what) + ", status " + status.dump());
      fs::remove_all(cache());
      fs::remove_all(outside);
      Json run = {{"bot_id", "b"}, {"bot_name", "b"}, {"status", status},
                  {"started_at", "2026-01-10T11:00:00"}, {"logs", Json::array()}};
      if (!c.id.is_null()) run["id"] = c.id;
      write_json(history_path(), Json::array({run}));
      if (!c.victim.empty()) write_json(c.victim, Json::object({{"keep", true}}));
      auto store = open();
      if (!c.victim.empty()) {
        EXPECT_TRUE(fs::exists(c.victim)) << "a file outside the runs folder was removed";
      }
      ASSERT_EQ(store->get_history().size(), 1u);
      EXPECT_EQ(store->get_history()[0].status, ExecutionStatus::Failed);
      EXPECT_EQ(store->get_history()[0].result_summary, kInterruptedSummary);
      EXPECT_EQ(read_json(history_path())[0]["status"], "failed");
      EXPECT_EQ(store->get_overall_stats()["failed_count"], 1);
    }
  }
}

// Another studio in the folder (a second store here) leaves a run the first one runs alone:
// it used to mark it "Interrupted" at its start, and its locked write then replaced the
// finish the first wrote meanwhile. Once nobody runs it, it is marked.
TEST_F(BotStoreTest, ARunAnotherStudioRunsIsNotInterrupted) {
  auto first = open();
  auto bot = first->create_bot("b", kEmptyWorkflow);
  auto live = first->record_execution_start(bot.id);
  auto second = open();
  EXPECT_EQ(second->get_history().at(0).status, ExecutionStatus::Running);
  EXPECT_EQ(read_json(history_path())[0]["status"], "running");
  first->record_execution_finish(live.id, ExecutionStatus::Completed, {"ok"}, "Workflow executed successfully");
  second->mark_interrupted_runs();  // the finish on disk stays
  EXPECT_EQ(read_json(history_path())[0]["status"], "completed");
  EXPECT_EQ(second->get_history().at(0).status, ExecutionStatus::Completed);

  auto cut = first->record_execution_start(bot.id);
  second->mark_interrupted_runs();
  EXPECT_EQ(read_json(history_path())[1]["status"], "running");
  first.reset();  // its studio ends during the run
  second->mark_interrupted_runs();
  EXPECT_EQ(read_json(history_path())[1]["status"], "failed");
  EXPECT_EQ(read_json(history_path())[1]["result_summary"], kInterruptedSummary);
  EXPECT_EQ(second->get_history().at(1).status, ExecutionStatus::Failed);
  EXPECT_EQ(second->get_history().at(1).id, cut.id);
}

// A run another studio started before this one's, found when this store takes the folder
// over, went to the end of the history: the status cell (the last kept run) and the run list
// (newest first) then showed the other studio's older, interrupted run as the latest.
TEST_F(BotStoreTest, ARunFoundAtATakeOverKeepsItsPlaceInTheHistory) {
  auto mine = open();
  auto bot = mine->create_bot("b", kEmptyWorkflow);
  std::string older;
  {
    auto other = open();
    older = other->record_execution_start(bot.id).id;  // its studio ends during the run
  }
  clock.advance(std::chrono::minutes(5));
  auto newer = mine->record_execution_start(bot.id);
  mine->record_execution_finish(newer.id, ExecutionStatus::Completed, {"ok"}, "Workflow executed successfully");
  mine->mark_interrupted_runs();
  const auto history = mine->get_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].id, older);
  EXPECT_EQ(history[0].result_summary, kInterruptedSummary);
  EXPECT_EQ(history.back().id, newer.id);
  EXPECT_EQ(mine->get_bot_history(bot.id).at(0).id, newer.id);
}

// ---- statistics ----

TEST_F(BotStoreTest, OverallStatisticsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;  // "running" stays open; "completed+2": with 2 failed nodes
    const char* rate;                   // as the dashboard prints the value
    int success, failed;
  };
  auto many = [](int completed, int failed) {
    std::vector<std::string> s(completed, "completed");
    s.insert(s.end(), failed, "failed");
    return s;
  };
  const std::vector<Case> cases = {
      {"no runs: a whole 0", {}, "0", 0, 0},
      {"two of three", {"completed", "failed", "completed"}, "66.7", 2, 1},
      {"one of sixteen, half to even", many(1, 15), "6.2", 1, 15},
      {"three of sixteen, half to even", many(3, 13), "18.8", 3, 13},
      {"all completed", {"completed", "completed"}, "100.0", 2, 0},
      {"none completed", {"failed"}, "0.0", 0, 1},
      {"running lowers the rate", {"completed", "running"}, "50.0", 1, 0},
      {"cancelled lowers the rate", {"completed", "cancelled"}, "50.0", 1, 0},
      {"failed nodes make a completed run no success", {"completed", "completed+2"}, "50.0", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    auto store = open();
    auto a = store->create_bot("a", kEmptyWorkflow);
    store->create_bot("b", kEmptyWorkflow);
    for (const auto& s : c.statuses) {
      auto run = store->record_execution_start(a.id);
      if (s == "completed+2")
        store->record_execution_finish(run.id, ExecutionStatus::Completed, {}, "", 2);
      else if (s != "running")
        store->record_execution_finish(run.id, execution_status_from_text(s), {}, "");
    }
    auto stats = store->get_overall_stats();
    EXPECT_EQ(store->get_bot_stats(a.id)["success_rate"], stats["success_rate"]);
    EXPECT_EQ(stats["total_bots"], 2);
    EXPECT_EQ(stats["total_runs"], c.statuses.size());
    EXPECT_EQ(stats["success_count"], c.success);
    EXPECT_EQ(stats["failed_count"], c.failed);
    EXPECT_EQ(stats["success_rate"].dump(), c.rate);
    EXPECT_EQ(stats["success_rate"].is_number_integer(), c.statuses.empty());
  }
}

TEST_F(BotStoreTest, PerBotStatisticsAndDeletedBotsRuns) {
  auto store = open();
  auto a = store->create_bot("a", kEmptyWorkflow);
  auto b = store->create_bot("b", kEmptyWorkflow);
  for (const char* s : {"completed", "cancelled", "failed", "cancelled"}) {
    store->record_execution_finish(store->record_execution_start(a.id).id, execution_status_from_text(s), {}, "");
  }
  store->record_execution_finish(store->record_execution_start(b.id).id, ExecutionStatus::Completed, {}, "");
  auto sa = store->get_bot_stats(a.id);
  EXPECT_EQ(sa.dump(), R"({"total_runs":4,"success_count":1,"failed_count":1,"cancelled_count":2,"success_rate":25.0})");
  EXPECT_EQ(store->get_bot_stats("none").dump(),
            R"({"total_runs":0,"success_count":0,"failed_count":0,"cancelled_count":0,"success_rate":0})");

  store->delete_bot(b.id);
  auto overall = store->get_overall_stats();
  EXPECT_EQ(overall["total_bots"], 1);
  EXPECT_EQ(overall["total_runs"], 5);
  EXPECT_EQ(overall["success_rate"].dump(), "40.0");
  for (const auto& row : store->get_recent_bots_with_stats()) EXPECT_NE(row["id"], b.id);
}

TEST_F(BotStoreTest, RecentBotsSkipDeletedOnesAfterTheLimit) {
  auto store = open();
  std::vector<Bot> bots;
  for (int i = 0; i < 6; ++i) {
    BotValues v;
    if (i == 2) v.description = "has one";
    bots.push_back(store->create_bot("bot" + std::to_string(i), kEmptyWorkflow, v));
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& bot : bots) {
      clock.advance(std::chrono::minutes(1));
      store->record_execution_start(bot.id);
    }
  }
  store->delete_bot(bots[5].id);  // the most recently run
  auto rows = store->get_recent_bots_with_stats(5);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["name"], "bot4");
  EXPECT_EQ(rows[3]["name"], "bot1");
  EXPECT_EQ(rows[2]["description"], "has one");
  EXPECT_EQ(rows[0]["description"], "No description");
  EXPECT_EQ(rows[0]["run_count"], 2);
  EXPECT_EQ(rows[0]["last_run"], store->get_bot_history(bots[4].id)[0].started_at);
  auto keys = std::vector<std::string>();
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "run_count", "last_run"}));
  EXPECT_EQ(store->get_recent_bots_with_stats().size(), 4u);
  // The deleted bot is among the first two, so only one row comes back.
  EXPECT_EQ(store->get_recent_bots_with_stats(2).size(), 1u);
}

TEST_F(BotStoreTest, RecentBotsRankByTheNewestRunTime) {
  // A hand-written history whose order is not the time order: a bot run long ago and again
  // a minute ago ranks by the run a minute ago.
  Bot old_and_new("old and new", kEmptyWorkflow);
  Bot middle("middle", kEmptyWorkflow);
  write_json(bots_path(), Json::array({old_and_new.to_dict(), middle.to_dict()}));
  auto run = [](const Bot& b, const char* at) {
    BotExecution e(b.id, b.name);
    e.started_at = at;
    return e.to_dict();
  };
  write_json(history_path(), Json::array({run(old_and_new, "2025-06-01T08:00:00"),
                                           run(old_and_new, "2026-01-10T11:59:00"),
                                           run(middle, "2026-01-10T10:00:00.5")}));
  auto rows = open()->get_recent_bots_with_stats(5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "old and new");
  EXPECT_EQ(rows[0]["last_run"], "2026-01-10T11:59:00");
  EXPECT_EQ(rows[0]["run_count"], 2);
  EXPECT_EQ(rows[1]["name"], "middle");
  EXPECT_TRUE(open()->get_recent_bots_with_stats(0).empty());
}

// ---- concurrency ----

TEST_F(BotStoreTest, ConcurrentWritersKeepEveryChange) {
  auto store = open();
  auto seed = store->create_bot("seed", kEmptyWorkflow);
  constexpr int kEach = 25;
  std::thread marketplace([&] {
    for (int i = 0; i < kEach; ++i) {
      BotValues v;
      v.bot_type = "workflow";
      store->create_bot("market " + std::to_string(i), kEmptyWorkflow, v);
    }
  });
  std::thread dialog([&] {
    for (int i = 0; i < kEach; ++i) {
      store->create_bot("dialog " + std::to_string(i), kEmptyWorkflow);
      BotValues v;
      v.description = "edit " + std::to_string(i);
      store->update_bot(seed.id, v);
    }
  });
  std::thread runs([&] {
    for (int i = 0; i < kEach; ++i) {
      auto r = store->record_execution_start(seed.id);
      store->record_execution_finish(r.id, ExecutionStatus::Completed, {}, "");
      store->get_overall_stats();
      store->get_recent_bots_with_stats();
    }
  });
  marketplace.join();
  dialog.join();
  runs.join();
  auto reloaded = open();
  auto all = reloaded->get_all_bots();
  EXPECT_EQ(all.size(), 1u + 2 * kEach);
  EXPECT_EQ(reloaded->get_bot(seed.id)->description, "edit 24");
  EXPECT_EQ(reloaded->get_overall_stats()["success_count"], kEach);
  int market = 0;
  for (const auto& b : all) market += b.type == "workflow";
  EXPECT_EQ(market, kEach);
}

}  // namespace
}  // namespace calderix::bots

namespace calderix::bots::testing {
namespace {

// Two stores on one folder (a second studio, or a copy loaded before the other's runs):
// each run record is merged into the file as it is then, never written from an older copy.
TEST_F(BotStoreTest, RunRecordsOfTwoStoresOnOneFolderAreAllKept) {
  auto a = open();
  auto b = open();  // loaded before a's run exists
  BotExecution ra = a->record_execution_start("bot_a");
  BotExecution rb = b->record_execution_start("bot_b");
  a->record_execution_finish(ra.id, ExecutionStatus::Completed, {"a done"}, "done");
  b->record_execution_finish(rb.id, ExecutionStatus::Failed, {"b broke"}, "broke");

  Json file = read_json(history_path());
  ASSERT_EQ(file.size(), 2u) << file.dump(2);
  EXPECT_EQ(file[0]["id"], ra.id);
  EXPECT_EQ(file[0]["status"], "completed");
  EXPECT_EQ(file[0]["result_summary"], "done");
  EXPECT_EQ(file[1]["id"], rb.id);
  EXPECT_EQ(file[1]["status"], "failed");
  auto reloaded = open()->get_history();
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_EQ(reloaded[0].id, ra.id);
  EXPECT_EQ(reloaded[1].id, rb.id);
}

}  // namespace
}  // namespace calderix::bots::testing
