#include "core/util/json_store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "core/util/held_temp.h"
#include "core/util/log.h"
#include "core/util/whole_file.h"
#include "fakes/test_support.h"

namespace calderix::json_store {
namespace {
namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::TempDir;
using calderix::testing::write_file;

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(JsonStore, ReadObjectCases) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    ReadStatus status;
    bool kept_aside;
    json expected;
  };
  const json defaults = {{"language", "en"}};
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ReadStatus::Missing, false, defaults},
      {"object", R"({"a": 1, "b": "x"})", ReadStatus::Ok, false, json{{"a", 1}, {"b", "x"}}},
      {"bom", "\xEF\xBB\xBF{\"a\": 2}", ReadStatus::Ok, false, json{{"a", 2}}},
      {"truncated", R"({"a": 1, )", ReadStatus::Corrupt, true, defaults},
      {"empty file", "", ReadStatus::Corrupt, true, defaults},
      {"list", "[1, 2]", ReadStatus::WrongType, true, defaults},
      {"number", "42", ReadStatus::WrongType, true, defaults},
      // Deeper than any file of ours: pretty-printing it back would grow with depth squared.
      {"nested too deeply", "{\"a\": " + std::string(10000, '[') + std::string(10000, ']') + "}",
       ReadStatus::Corrupt, true, defaults},
      {"nested at the bound", "{\"a\": " + std::string(999, '[') + std::string(999, ']') + "}",
       ReadStatus::Ok, false, json{{"a", json::parse(std::string(999, '[') + std::string(999, ']'))}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "settings.json";
    if (c.content) write_file(path, *c.content);
    auto r = read_object(path, defaults);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.value, c.expected);
    EXPECT_EQ(!r.kept_aside.empty(), c.kept_aside);
    if (c.kept_aside) {
      // The damaged content survives, byte for byte, beside the target.
      auto copies = corrupt_copies(dir.path());
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(copies[0]), *c.content);
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(JsonStore, WriteKeepsOrAsciiEscapesUnicodeAndIndentsByTwo) {
  TempDir dir;
  json v = {{"name", "Tiếng Việt"}, {"n", 1}};
  ASSERT_TRUE(write(dir / "a.json", v));
  EXPECT_EQ(read_file(dir / "a.json"), "{\n  \"name\": \"Tiếng Việt\",\n  \"n\": 1\n}");
  WriteOptions ascii;
  ascii.ensure_ascii = true;
  ASSERT_TRUE(write(dir / "b.json", v, ascii));
  EXPECT_EQ(read_file(dir / "b.json"), "{\n  \"name\": \"Ti\\u1ebfng Vi\\u1ec7t\",\n  \"n\": 1\n}");
  // Round trip keeps member order.
  EXPECT_EQ(load_object(dir / "b.json").dump(), v.dump());
}

TEST(JsonStore, WriteCreatesFoldersAndLeavesNoTemporaryFiles) {
  TempDir dir;
  auto path = dir / "deep" / "er" / "x.json";
  ASSERT_TRUE(write(path, json{{"k", 1}}));
  ASSERT_TRUE(write(path, json{{"k", 2}}));
  EXPECT_EQ(load_object(path)["k"], 2);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A settings file the user keeps elsewhere (a dotfiles folder) and links into the studio's
// folder: every write, whole or merged, goes into the file the link names, and the link stays.
TEST(JsonStore, WritesThroughALinkIntoAnotherFolderKeepTheLink) {
  TempDir dir;
  const auto target = dir / "dotfiles" / "settings.json";
  const auto link = dir / ".cache" / "settings.json";
  write_file(target, R"({"language": "vi"})");
  fs::create_directories(link.parent_path());
  fs::create_symlink(fs::path("..") / "dotfiles" / "settings.json", link);
  const std::pair<const char*, std::function<bool()>> writes[] = {
      {"whole", [&] { return write(link, json{{"language", "vi"}, {"k", 1}}); }},
      {"merged", [&] { return update_object(link, [](json& o) { o["k"] = 2; return true; }); }},
  };
  int k = 0;
  for (const auto& [name, write_it] : writes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(write_it());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(load_object(target), (json{{"language", "vi"}, {"k", ++k}}));
  }
}

// The same link while the drive holding its file is not mounted: the user's settings are
// there, not here. Nothing is written over the link, whichever way the write comes in; the
// store says why, and once the file is back every write goes into it again.
TEST(JsonStore, ALinkToAFileThatIsNotThereIsKeptAndNotWrittenOver) {
  const std::pair<const char*, std::function<bool(const fs::path&, std::string*)>> writes[] = {
      {"whole", [](const fs::path& p, std::string* e) { return write(p, json{{"k", 1}}, {}, e); }},
      {"text", [](const fs::path& p, std::string* e) { return write_text(p, "{\"k\": 1}", e); }},
      {"merged", [](const fs::path& p, std::string* e) {
         return update_object(p, [](json& o) { o["k"] = 1; return true; }, {}, e);
       }},
      {"merged, kept when unreadable", [](const fs::path& p, std::string* e) {
         WriteOptions keep;
         keep.keep_unreadable = true;
         return update_object(p, [](json& o) { o["k"] = 1; return true; }, keep, e);
       }},
      {"merged list", [](const fs::path& p, std::string* e) {
         return update(p, json::array(), [](json& l) { l.push_back(1); return true; }, {}, e);
       }},
  };
  for (const bool relative : {false, true}) {
    for (const auto& [name, write_it] : writes) {
      SCOPED_TRACE(fmt::format("{} / {}", name, relative ? "relative link" : "absolute link"));
      TempDir dir;
      const auto target = dir / "drive" / "dotfiles" / "settings.json";
      const auto link = dir / ".cache" / "settings.json";
      fs::create_directories(link.parent_path());
      const fs::path named = relative ? fs::path("..") / "drive" / "dotfiles" / "settings.json" : target;
      fs::create_symlink(named, link);

      const auto r = read_object(link, json{{"language", "en"}});
      EXPECT_EQ(r.status, ReadStatus::Unreadable);
      EXPECT_EQ(r.value, (json{{"language", "en"}}));
      const auto why = unreadable_store(link, r);
      ASSERT_TRUE(why);
      EXPECT_EQ(*why, "settings.json could not be read (links to " + named.string() +
                          ", which does not exist), so it is not written over until it is fixed");

      log::Capture capture;
      std::string error;
      EXPECT_FALSE(write_it(link, &error));
      EXPECT_NE(error.find("links to " + named.string() + ", which does not exist"), std::string::npos) << error;
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), named);
      EXPECT_FALSE(fs::exists(dir / "drive"));
      EXPECT_TRUE(corrupt_copies(link.parent_path()).empty());

      // The drive is back.
      write_file(target, std::string(name) == "merged list" ? "[]" : R"({"language": "vi"})");
      error.clear();
      EXPECT_TRUE(write_it(link, &error)) << error;
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_NE(read_file(target).find("1"), std::string::npos) << read_file(target);
    }
  }
}

// A writer killed between creating its temporary file and the rename leaves it behind; the
// first use of the store in a later process removes those of processes that are gone (an
// older build's unheld names only in the studio's own folders, where stores live).
TEST(JsonStore, FirstUseRemovesTemporaryFilesOfDeadWriters) {
  TempDir dir;
  add_studio_folder(dir.path());
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const fs::path store = dir / "store.json";
  const std::string dead = fmt::format("store.json.tmp-{}-42", gone);
  const std::string mine = fmt::format("store.json.tmp-{}-7", ::getpid());
  const std::string other = fmt::format("other.json.tmp-{}-42", gone);
  for (const auto& name : {dead, mine, other, std::string("store.json.tmp-notes")})
    write_file(dir / name, "{\"partial\": ");
  write_file(store, "{\"a\": 1}");
  EXPECT_EQ(read_object(store).value["a"], 1);
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_TRUE(fs::exists(dir / mine));    // a live writer's (this process)
  EXPECT_TRUE(fs::exists(dir / other));   // another store's, until that store is used
  EXPECT_TRUE(fs::exists(dir / "store.json.tmp-notes"));  // not one of ours
}

TEST(JsonStore, FailedWriteLeavesTheOldFileIntact) {
  TempDir dir;
  auto path = dir / "x.json";
  ASSERT_TRUE(write(path, json{{"k", 1}}));
  // A folder in the way of the target: the rename cannot replace it.
  auto blocked = dir / "blocked.json";
  fs::create_directory(blocked);
  write_file(blocked / "inside", "x");
  std::string error;
  EXPECT_FALSE(write(blocked, json{{"k", 2}}, {}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(load_object(path)["k"], 1);
}

TEST(JsonStore, InvalidUtf8IsReplacedNotFatal) {
  TempDir dir;
  json v = {{"bad", std::string("a\xff" "b")}};
  ASSERT_TRUE(write(dir / "x.json", v));
  auto back = load_object(dir / "x.json");
  EXPECT_EQ(back["bad"], "a\xEF\xBF\xBD" "b");
}

TEST(JsonStore, RepairedFileIsKeptAsideBeforeTheFirstWrite) {
  // The invalid bytes may be the user's (a name typed in another encoding): the replaced
  // reading may be written back, but never over the only copy of the original.
  const std::string original = "{\"name\": \"Jos\xe9\", \"n\": 1}";
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> write_back;
  };
  const Case cases[] = {
      {"read then write", [](const fs::path& p) {
         json v = load_object(p);
         v["n"] = 2;
         return write(p, v);
       }},
      {"locked update", [](const fs::path& p) {
         return update_object(p, [](json& v) {
           v["n"] = 2;
           return true;
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "settings.json";
    write_file(path, original);
    auto r = read_object(path);
    EXPECT_EQ(r.status, ReadStatus::Ok);
    EXPECT_TRUE(r.repaired);
    EXPECT_EQ(r.value["name"], "Jos\xEF\xBF\xBD");
    EXPECT_TRUE(corrupt_copies(dir.path()).empty()) << "reading alone changes nothing on disk";
    EXPECT_EQ(read_file(path), original);

    ASSERT_TRUE(c.write_back(path));
    auto copies = corrupt_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), original);
    EXPECT_EQ(load_object(path)["n"], 2);
    // Later writes have a clean file to replace: no more copies.
    ASSERT_TRUE(write(path, json{{"n", 3}}));
    EXPECT_EQ(corrupt_copies(dir.path()).size(), 1u);
  }
  TempDir clean;
  ASSERT_TRUE(write(clean / "ok.json", json{{"name", "José"}}));
  EXPECT_FALSE(read_object(clean / "ok.json").repaired);
  ASSERT_TRUE(write(clean / "ok.json", json{{"name", "Ana"}}));
  EXPECT_TRUE(corrupt_copies(clean.path()).empty());
}

TEST(JsonStore, ParseReplacesInvalidUtf8) {
  auto v = parse(std::string("{\"name\": \"ab\xff\xfe\"}"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["name"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(parse("{\"a\": ").has_value());
}

TEST(JsonStore, UpdateObjectKeepsOtherKeysAndSkipsWhenAsked) {
  TempDir dir;
  auto path = dir / "settings.json";
  ASSERT_TRUE(write(path, json{{"language", "vi"}, {"model", "gemini"}}));
  ASSERT_TRUE(update_object(path, [](json& o) {
    o["language"] = "en";
    return true;
  }));
  EXPECT_EQ(load_object(path), (json{{"language", "en"}, {"model", "gemini"}}));
  auto before = read_file(path);
  ASSERT_TRUE(update_object(path, [](json& o) {
    o["language"] = "zz";
    return false;
  }));
  EXPECT_EQ(read_file(path), before);
}

TEST(JsonStore, UpdateOfCorruptFileKeepsItAsideThenWrites) {
  TempDir dir;
  auto path = dir / "settings.json";
  write_file(path, "{not json");
  ASSERT_TRUE(update_object(path, [](json& o) {
    o["language"] = "vi";
    return true;
  }));
  EXPECT_EQ(load_object(path), (json{{"language", "vi"}}));
  auto copies = corrupt_copies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), "{not json");
}

TEST(JsonStore, UpdateOfListStoreKeepsAnObjectAside) {
  TempDir dir;
  auto path = dir / "history.json";
  write_file(path, R"({"oops": true})");
  ASSERT_TRUE(update(path, json::array(), [](json& v) {
    v.push_back(1);
    return true;
  }));
  EXPECT_EQ(read(path, json::array()).value, json::array({1}));
  EXPECT_EQ(corrupt_copies(dir.path()).size(), 1u);
}

TEST(JsonStore, ConcurrentWritersKeepEveryChange) {
  TempDir dir;
  auto path = dir / "shared.json";
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        update_object(path, [&](json& o) {
          o[fmt::format("t{}-{}", t, i)] = i;
          return true;
        });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_object(path).size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace calderix::json_store

namespace calderix::json_store {
namespace {

using calderix::testing::count_of;

// Every failed write says why on the console exactly once, in the store's own words or the
// caller's, whichever way the write came in and whatever was in the way.
TEST(JsonStore, FailedWriteIsReportedOnceWithItsCause) {
  // A read-merge-write first reads what is there: a folder in place of its file reads as a
  // broken file, which goes aside, so only a file in place of the folder stops it.
  struct Writer {
    const char* name;
    std::function<bool(const fs::path&, const WriteOptions&, std::string*)> write;
    bool reads_first = true;
  } writers[] = {
      {"write", [](const fs::path& p, const WriteOptions& o, std::string* e) { return write(p, json{{"k", 1}}, o, e); },
       false},
      {"write_text", [](const fs::path& p, const WriteOptions& o, std::string* e) { return write_text(p, "x", e, o); },
       false},
      {"update_object",
       [](const fs::path& p, const WriteOptions& o, std::string* e) {
         return update_object(p, [](json& obj) { obj["k"] = 1; return true; }, o, e);
       }},
      {"update of a list",
       [](const fs::path& p, const WriteOptions& o, std::string* e) {
         return update(p, json::array(), [](json& l) { l.push_back(1); return true; }, o, e);
       }},
  };
  enum class Obstacle { FileForFolder, FolderForFile };
  for (auto obstacle : {Obstacle::FileForFolder, Obstacle::FolderForFile}) {
    for (const auto& w : writers) {
      if (w.reads_first && obstacle == Obstacle::FolderForFile) continue;
      for (const std::string line : {"", "[Store] Error saving things: "}) {
        SCOPED_TRACE(fmt::format("{} / {} / '{}'", w.name, obstacle == Obstacle::FileForFolder ? "file" : "folder", line));
        TempDir dir;
        fs::path target;
        if (obstacle == Obstacle::FileForFolder) {
          write_file(dir / "cache", "a file where the folder should be");
          target = dir / "cache" / "store.json";
        } else {
          target = dir / "store.json";
          fs::create_directories(target / "inside");
        }
        WriteOptions options;
        options.failure_line = line;
        log::Capture capture;
        std::string error;
        EXPECT_FALSE(w.write(target, options, &error));
        ASSERT_FALSE(error.empty());
        const std::string expected =
            (line.empty() ? "Error saving " + target.string() + ": " : line) + error;
        EXPECT_EQ(count_of(capture.text(), expected), 1u) << capture.text();
        EXPECT_EQ(count_of(capture.text(), error), 1u) << capture.text();
      }
    }
  }
}

TEST(JsonStore, FailedWriteCanBeAnErrorRecordOfTheCallersLogger) {
  TempDir dir;
  write_file(dir / "cache", "x");
  WriteOptions options;
  options.failure_line = "Failed to save counters: ";
  options.failure_logger = "core.counters";
  log::Capture capture;
  std::string error;
  EXPECT_FALSE(write(dir / "cache" / "c.json", json::object(), options, &error));
  EXPECT_EQ(count_of(capture.text(), "core.counters - ERROR - Failed to save counters: " + error), 1u) << capture.text();
  EXPECT_EQ(count_of(capture.text(), error), 1u);
}

TEST(JsonStore, SuccessfulWritesSayNothing) {
  TempDir dir;
  log::Capture capture;
  EXPECT_TRUE(write(dir / "a" / "s.json", json{{"k", 1}}));
  EXPECT_TRUE(update_object(dir / "a" / "s.json", [](json& o) { o["j"] = 2; return true; }));
  EXPECT_TRUE(write_text(dir / "a" / "t.txt", "x"));
  EXPECT_EQ(capture.text(), "");
}

// A flush that fails is a failed save: the store says so, the old file keeps its bytes and no
// temporary file is left; a folder that cannot be flushed after the rename is logged.
TEST(JsonStore, FailedFlushIsAFailedSaveAndKeepsTheOldFile) {
  struct Case {
    const char* name;
    bool fail_file;
    bool fail_folder;
    int folder_errno;
    bool ok;
    bool old_kept;
  } cases[] = {
      {"file flush fails", true, false, 0, false, true},
      // After the rename the new file is the file's state: the save is done and the folder's
      // flush failure is logged (a 500 here made clients retry a change that was saved).
      {"folder flush fails", false, true, EIO, true, false},
      {"folder flush unsupported", false, true, EINVAL, true, false},
      {"nothing fails", false, false, 0, true, false},
  };
  using Writer = std::function<bool(const fs::path&, std::string*)>;
  const std::pair<const char*, Writer> writers[] = {
      {"write", [](const fs::path& p, std::string* e) { return write(p, json{{"k", 2}}, {}, e); }},
      {"write_text", [](const fs::path& p, std::string* e) { return write_text(p, "{\"k\": 2}", e); }},
      {"update_object",
       [](const fs::path& p, std::string* e) { return update_object(p, [](json& o) { o["k"] = 2; return true; }, {}, e); }},
  };
  for (const auto& c : cases) {
    for (const auto& [writer_name, writer] : writers) {
      SCOPED_TRACE(fmt::format("{} / {}", c.name, writer_name));
      TempDir dir;
      const auto path = dir / "store.json";
      const std::string old_bytes = "{\n  \"k\": 1\n}";
      write_file(path, old_bytes);
      whole_file::set_sync_for_testing([&](int fd, bool folder) {
        if (folder ? c.fail_folder : c.fail_file) {
          errno = folder ? c.folder_errno : EIO;
          return -1;
        }
        return ::fsync(fd);
      });
      log::Capture capture;
      std::string error;
      const bool ok = writer(path, &error);
      whole_file::set_sync_for_testing({});
      EXPECT_EQ(ok, c.ok) << error;
      if (!c.ok) {
        EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
        EXPECT_EQ(count_of(capture.text(), error), 1u) << capture.text();
      }
      if (c.old_kept) EXPECT_EQ(read_file(path), old_bytes);
      else EXPECT_EQ(load_object(path)["k"], 2);
      if (c.ok && c.fail_folder && c.folder_errno != EINVAL) {
        EXPECT_NE(capture.text().find("the folder could not be flushed to disk"), std::string::npos) << capture.text();
      }
      for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace calderix::json_store
