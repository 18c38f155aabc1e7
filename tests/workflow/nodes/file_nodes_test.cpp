// write_text, save_folder and output run by the engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/util/log.h"
#include "core/util/whole_file.h"
#include "fakes/test_support.h"
#include "workflow/custom_nodes/custom_node.h"
#include "workflow/flow.h"

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::TempDir;
using calderix::testing::write_file;
using calderix::testing::FileSizeLimit;
using calderix::testing::as_user;
using testing::Flow;

class FileNodes : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }

  // Runs one node of `type` with `config`, its inputs fed by emitters.
  Json run(const std::string& type, const Json& config, const Json& inputs = Json::object()) {
    Flow f;
    std::vector<std::pair<BaseNode*, std::string>> feeds;
    for (const auto& [port, value] : inputs.items()) feeds.emplace_back(&f.emit(value), port);
    auto& node = f.add(type, config);
    for (auto& [src, port] : feeds) f.connect(*src, "value", node, port);
    RunResult r = f.run();
    last_status = Flow::last_log(r, node).status;
    return r.outputs.contains(node.id) ? Flow::out(r, node) : Json();
  }
  std::string p(const std::string& name) const { return (dir / name).string(); }
  TempDir dir;
  LogStatus last_status = LogStatus::Info;
};

TEST_F(FileNodes, WriteTextTargetsItemsAndModes) {
  Json three = run("write_text", {{"full_path", p("part_*.txt")}}, {{"content", Json{"a", "b", "c"}}});
  EXPECT_EQ(three, (Json{{"file_path", {p("part_1.txt"), p("part_2.txt"), p("part_3.txt")}}, {"status", "✅ Created 3 files"}}));
  EXPECT_EQ(read_file(dir / "part_2.txt"), "b");
  EXPECT_EQ(run("write_text", {{"full_path", p("one_*.txt")}}, {{"content", "x"}}),
            (Json{{"file_path", p("one_1.txt")}, {"status", "✅ Wrote to one_1.txt"}}));

  Json transcripts = Json{{{"video_id", "v1"}, {"transcript", "first"}}, {{"text", "second"}}, {{"k", 1}}};
  run("write_text", {{"full_path", "  " + p("sub/t.txt") + " "}}, {{"content", transcripts}});
  EXPECT_EQ(read_file(dir / "sub" / "t.txt"), "first\nsecond\n{'k': 1}");

  run("write_text", {{"full_path", p("s.txt")}, {"static_content", "static"}}, {{"content", ""}});
  run("write_text", {{"full_path", p("s.txt")}, {"append", "append"}}, {{"content", "+more"}});
  EXPECT_EQ(read_file(dir / "s.txt"), "static+more");

  run("write_text", {{"full_path", p("u16.txt")}, {"encoding", "utf-16"}}, {{"content", "hé"}});
  run("write_text", {{"full_path", p("u16.txt")}, {"encoding", "utf-16"}, {"append", "append"}}, {{"content", "!"}});
  EXPECT_EQ(read_file(dir / "u16.txt"), std::string("\xFF\xFEh\0\xE9\0!\0", 8));
  Json ascii = run("write_text", {{"full_path", p("a.txt")}, {"encoding", "ascii"}}, {{"content", "café"}});
  EXPECT_TRUE(ascii["status"].get<std::string>().starts_with("Error: 'ascii' codec can't encode")) << ascii;
  EXPECT_EQ(ascii["file_path"], "");
  EXPECT_EQ(last_status, LogStatus::Error);

  EXPECT_EQ(run("write_text", {}, {{"content", "x"}})["status"], "Error: No output path specified");
  EXPECT_EQ(run("write_text", {{"full_path", p("e.txt")}}, {{"content", Json::array()}})["status"], "Error: No content to write");
}

TEST_F(FileNodes, WriteTextFileNameFromDataStaysInTheFolder) {
  fs::path out = dir / "out";
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"../../escape.txt", "escape.txt"},
      {"/etc/cron.d/job", "job"},
      {"..\\..\\win.txt", "win.txt"},
      {"a:b?c*.txt", "a_b_c_.txt"},
      {"..", "output.txt"},
  };
  for (const auto& c : cases) {
    Json r = run("write_text", {{"output_folder", out.string()}}, {{"content", "x"}, {"filename", c.name}});
    EXPECT_EQ(r["file_path"], (out / c.expected).string()) << c.name;
    EXPECT_TRUE(fs::exists(out / c.expected)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_EQ(run("write_text", {{"output_folder", out.string()}, {"filename", "legacy.txt"}}, {{"content", "x"}})["file_path"],
            (out / "legacy.txt").string());
}

TEST_F(FileNodes, WindowsDeviceNamesAreRefusedAsFileNames) {
  fs::path out = dir / "out";
  struct Case {
    std::string type;
    Json config, inputs;
    std::string output, refused;  // the output holding the failure, the name refused
  } cases[] = {
      {"write_text", {{"output_folder", out.string()}}, {{"content", "x"}, {"filename", "CON"}}, "status", "CON"},
      {"write_text", {{"output_folder", out.string()}}, {{"content", "x"}, {"filename", "nul.txt"}}, "status", "nul.txt"},
      {"write_text", {{"full_path", (out / "Com1.log").string()}}, {{"content", "x"}}, "status", "Com1.log"},
      {"write_text", {{"full_path", (out / "lpt*.txt").string()}}, {{"content", Json::array({"a", "b"})}}, "status",
       "lpt1.txt"},
      {"write_text", {{"output_folder", out.string()}, {"filename", "aux.txt"}}, {{"content", "x"}}, "status", "aux.txt"},
      {"output", {{"output_dir", out.string()}, {"filename", "PRN"}}, {{"data", "x"}}, "error", "PRN.json"},
      {"excel_writer", {{"file_path", (out / "CON.xlsx").string()}}, {{"data", "x"}}, "status", "CON.xlsx"},
      {"excel_writer", {{"file_path", (out / "prn.xlsx").string()}, {"mode", "append"}}, {{"data", "x"}}, "status",
       "prn.xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.refused);
    Json r = run(c.type, c.config, c.inputs);
    EXPECT_EQ(last_status, LogStatus::Error);
    EXPECT_EQ(r[c.output], "Error: '" + c.refused + "' cannot be used as a file name");
    EXPECT_FALSE(fs::exists(out / c.refused));
  }
  // Names that only start like one are fine.
  Json ok = run("write_text", {{"output_folder", out.string()}}, {{"content", "x"}, {"filename", "console.txt"}});
  EXPECT_EQ(ok["file_path"], (out / "console.txt").string());
  Json com10 = run("write_text", {{"full_path", (out / "COM10.txt").string()}}, {{"content", "x"}});
  EXPECT_EQ(com10["file_path"], (out / "COM10.txt").string());
}


TEST_F(FileNodes, WriteTextThatFailsLeavesNoFileOfItsOwn) {
  const std::string big(64 * 1024, 'x');
  write_file(dir / "old.txt", "kept");
  {
    FileSizeLimit full(4096);
    Json made = run("write_text", {{"full_path", p("new.txt")}}, {{"content", big}});
    EXPECT_TRUE(made["status"].get<std::string>().starts_with("Error: [Errno 27] File too large")) << made;
    EXPECT_EQ(made["file_path"], "");
    EXPECT_EQ(last_status, LogStatus::Error);
    EXPECT_FALSE(fs::exists(dir / "new.txt"));
    // One file per item: those written stay, the one that failed is gone.
    Json parts = run("write_text", {{"full_path", p("part_*.txt")}}, {{"content", Json{"small", big}}});
    EXPECT_TRUE(parts["status"].get<std::string>().starts_with("Error: ")) << parts;
    EXPECT_EQ(read_file(dir / "part_1.txt"), "small");
    EXPECT_FALSE(fs::exists(dir / "part_2.txt"));
    // A file that was there is not removed.
    Json appended = run("write_text", {{"full_path", p("old.txt")}, {"append", "append"}}, {{"content", big}});
    EXPECT_TRUE(appended["status"].get<std::string>().starts_with("Error: ")) << appended;
    EXPECT_TRUE(read_file(dir / "old.txt").starts_with("kept"));
  }
  // A device that is always full is not removed either.
  if (fs::exists("/dev/full")) {
    Json full = run("write_text", {{"full_path", "/dev/full"}}, {{"content", "x"}});
    EXPECT_EQ(full["status"], "Error: [Errno 28] No space left on device: '/dev/full'");
    EXPECT_TRUE(fs::exists("/dev/full"));
  }
  // A real full file system, where this process may mount one.
  fs::path small = dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) return;
  Json on_full = run("write_text", {{"full_path", (small / "out.txt").string()}}, {{"content", big}});
  EXPECT_TRUE(on_full["status"].get<std::string>().starts_with("Error: [Errno 28] No space left on device")) << on_full;
  EXPECT_FALSE(fs::exists(small / "out.txt"));
  ::umount2(small.c_str(), MNT_DETACH);
}

// Overwriting a report on a disk that fills up keeps the old report whole (it used to be
// cut, then filled with the start of the new text) and leaves no temporary file; appending
// that cannot all go in takes out what it added and says so. The ordinary overwrites (a
// smaller text, a file behind a link, a file's permissions) stay as they were.
TEST_F(FileNodes, OverwriteOnAFullDiskKeepsTheOldFile) {
  const std::string old_text(8400, 'o');
  const std::string new_text(12320, 'n');
  struct Case {
    const char* name;
    bool tmpfs;  // a real full file system, else a file size limit
  } cases[] = {{"full file system", true}, {"file size limit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir / (c.tmpfs ? "small" : "limited");
    fs::create_directories(folder);
    if (c.tmpfs && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") != 0) continue;
    write_file(folder / "report.txt", old_text);
    write_file(dir / "report.txt", new_text);
    {
      std::optional<FileSizeLimit> limit;
      if (!c.tmpfs) limit.emplace(10000);
      Json r = run("write_text", {{"full_path", (folder / "report.txt").string()}}, {{"content", new_text}});
      EXPECT_TRUE(r["status"].get<std::string>().starts_with("Error: [Errno")) << r;
      EXPECT_NE(r["status"].get<std::string>().find("the file keeps what it held"), std::string::npos) << r;
      EXPECT_EQ(last_status, LogStatus::Error);
      Json a = run("write_text", {{"full_path", (folder / "report.txt").string()}, {"append", "append"}},
                   {{"content", new_text}});
      EXPECT_NE(a["status"].get<std::string>().find("nothing was added, the file keeps what it held"), std::string::npos)
          << a;
      // A copy over it by save_folder keeps it too.
      Json copied = run("save_folder", {{"output_folder", folder.string()}}, {{"file_path", p("report.txt")}});
      EXPECT_TRUE(copied["status"].get<std::string>().starts_with("Error: Error saving report.txt")) << copied;
    }
    EXPECT_EQ(read_file(folder / "report.txt"), old_text);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"report.txt"});
    if (c.tmpfs) ::umount2(folder.c_str(), MNT_DETACH);
  }

  // Ordinary overwrites.
  write_file(dir / "long.txt", old_text);
  run("write_text", {{"full_path", p("long.txt")}}, {{"content", "short"}});
  EXPECT_EQ(read_file(dir / "long.txt"), "short");
  write_file(dir / "real.txt", "old");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  Json linked = run("write_text", {{"full_path", p("link.txt")}}, {{"content", "through the link"}});
  EXPECT_EQ(linked["file_path"], p("link.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "real.txt"), "through the link");
  write_file(dir / "script.sh", "old");
  fs::permissions(dir / "script.sh", fs::perms::owner_all);
  run("write_text", {{"full_path", p("script.sh")}}, {{"content", "echo hi"}});
  EXPECT_EQ(fs::status(dir / "script.sh").permissions() & fs::perms::all, fs::perms::owner_all);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 7u) << "a temporary file was left";
}

// An overwrite keeps what a direct write would, over owners, modes and link shapes, with the
// node run as an ordinary user (the tests run as root in CI: a forked child becomes
// "nobody"; without root, the cases of another owner cannot be made and are skipped). Before:
// a 0444 file was replaced, a writable file in a folder the user cannot write into failed
// ("cannot create the new file"), another user's 0666 file in a sticky folder failed ("rename
// failed"), a hard link was split and a dangling link became a plain file.
TEST_F(FileNodes, AnOverwriteDoesWhatADirectWriteWouldForEveryOwnerModeAndLink) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();  // nobody
  const uid_t other = root ? 0 : ::geteuid();
  fs::permissions(dir.path(), fs::perms::all);  // the user reaches every case's folder
  struct Case {
    const char* name;
    bool needs_other;      // a file or folder of another user
    mode_t folder_mode;    // the case's folder
    bool folder_other;     // the folder belongs to the other user (else to the writer)
    mode_t file_mode;      // 0: no file before
    bool file_other;       // the file belongs to the other user
    const char* shape;     // "file", "hard link", "link", "dangling link", "link chain", "link loop"
    bool ok;               // the write went through
    bool in_place;         // the file keeps its inode
  } cases[] = {
      {"a file of the user's", false, 0755, false, 0640, false, "file", true, false},
      {"a read-only file of the user's", false, 0755, false, 0444, false, "file", false, true},
      {"a file in a folder the user cannot write into", true, 0755, true, 0644, false, "file", true, true},
      {"another user's 0666 file in a sticky folder", true, 01777, true, 0666, true, "file", true, true},
      {"another user's 0666 file in an open folder", true, 0777, true, 0666, true, "file", true, true},
      {"another user's 0644 file in an open folder", true, 0777, true, 0644, true, "file", false, true},
      {"no file in a folder the user cannot write into", true, 0755, true, 0, false, "file", false, true},
      {"a file with another name", false, 0755, false, 0644, false, "hard link", true, true},
      {"a link to a file", false, 0755, false, 0644, false, "link", true, false},
      {"a chain of links", false, 0755, false, 0644, false, "link chain", true, false},
      {"a dangling link", false, 0755, false, 0, false, "dangling link", true, false},
      {"links that loop", false, 0755, false, 0, false, "link loop", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other && !root) {
      std::cout << "skipped (needs root to make another user's file): " << c.name << "\n";
      continue;
    }
    const fs::path folder = dir / ("case" + std::to_string(&c - cases));
    fs::create_directories(folder);
    const fs::path real = folder / "notes.txt";
    fs::path named = real;  // what the node is given
    if (c.file_mode) {
      write_file(real, "old text");
      ::chmod(real.c_str(), c.file_mode);
      if (root) [[maybe_unused]] int r = ::chown(real.c_str(), c.file_other ? other : user, c.file_other ? other : user);
    }
    const std::string shape = c.shape;
    if (shape == "hard link") fs::create_hard_link(real, folder / "other-name.txt");
    if (shape == "link" || shape == "dangling link") {
      named = folder / "link.txt";
      fs::create_symlink("notes.txt", named);
    }
    if (shape == "link loop") {
      named = folder / "la.txt";
      fs::create_symlink("lb.txt", named);
      fs::create_symlink("la.txt", folder / "lb.txt");
    }
    if (shape == "link chain") {
      named = folder / "first.txt";
      fs::create_symlink("second.txt", named);
      fs::create_symlink("notes.txt", folder / "second.txt");
    }
    if (root) {
      for (const auto& e : fs::directory_iterator(folder))
        if (fs::is_symlink(e.symlink_status())) [[maybe_unused]] int r = ::lchown(e.path().c_str(), user, user);
      [[maybe_unused]] int r = ::chown(folder.c_str(), c.folder_other ? other : user, c.folder_other ? other : user);
    }
    ::chmod(folder.c_str(), c.folder_mode);
    struct stat before{};
    const bool existed = ::stat(real.c_str(), &before) == 0;
    const std::string status = as_user(user, [&] {
      return run("write_text", {{"full_path", named.string()}}, {{"content", "new text"}})["status"].get<std::string>();
    });
    EXPECT_EQ(status.starts_with("Error: "), !c.ok) << status;
    EXPECT_EQ(read_file(real), c.ok ? "new text" : c.file_mode ? "old text" : "") << status;
    struct stat after{};
    if (c.file_mode || c.ok) {
      ASSERT_EQ(::stat(real.c_str(), &after), 0);
      if (c.file_mode) {
        EXPECT_EQ(after.st_mode & 07777, c.file_mode) << "the mode changed";
        EXPECT_EQ(after.st_uid, before.st_uid) << "the owner changed";
      }
      if (existed && c.in_place) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
      }
    }
    if (shape != "file" && shape != "hard link") {
      EXPECT_TRUE(fs::is_symlink(named)) << "the link was replaced";
    }
    if (shape == "hard link") {
      EXPECT_EQ(read_file(folder / "other-name.txt"), "new text");
    }
    if (!c.ok && c.file_mode && std::string(c.name).find("read-only") != std::string::npos) {
      EXPECT_NE(status.find("Permission denied"), std::string::npos) << status;
    }
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "left " << e.path();
    ::chmod(folder.c_str(), 0755);
  }
}

// kill -9 during an overwrite leaves its hidden temporary file; the next write into that
// folder removes it (its lock is free), while one a live writer holds stays though its pid
// is of no process here (another namespace). Before, the 4 MB ".big.txt.tmp-<pid>-0" stayed
// for good: through restarts and later writes of the same file.
TEST_F(FileNodes, TheNextWriteRemovesWhatAKilledWriteLeft) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const fs::path left_old = dir / fmt::format(".big.txt.tmp-{}-0", dead);          // as the landed build named it
  const fs::path left_new = dir / fmt::format(".big.txt.tmp-{}-00ff00ff00ff", dead);
  const fs::path held = dir / fmt::format(".live.txt.tmp-{}-0123456789ab", dead);  // a live writer elsewhere
  const fs::path users = dir / "draft.tmp-1-0";
  // The user's own files named as the studio's are, but for the leading dot.
  const std::vector<fs::path> user_files = {users, dir / fmt::format("report.tmp-{}-abcdef012345.txt", dead),
                                            dir / fmt::format("My Song.tmp-{}-000000000001.mp3", dead),
                                            dir / fmt::format("notes.tmp-{}-deadbeef0000", dead)};
  for (const auto& f : {left_old, left_new, held}) write_file(f, std::string(4096, 'x'));
  for (const auto& f : user_files) write_file(f, std::string(4096, 'x'));
  const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // In a child: the sweep of a folder runs at most once a minute per process.
  const std::string status = as_user(::geteuid(), [&] {
    return run("write_text", {{"full_path", p("big.txt")}}, {{"content", "whole"}})["status"].get<std::string>();
  });
  EXPECT_FALSE(status.starts_with("Error: ")) << status;
  EXPECT_EQ(read_file(dir / "big.txt"), "whole");
  // An older build's unheld name may be the user's own in a folder the user chose: it stays
  // (it goes in the studio's own folders).
  EXPECT_TRUE(fs::exists(left_old));
  EXPECT_FALSE(fs::exists(left_new));
  EXPECT_TRUE(fs::exists(held));
  for (const auto& f : user_files) EXPECT_TRUE(fs::exists(f)) << f;
  ::close(lock);
}

// A loop that logs a line an item flushed every line to disk (2.3 ms an item, 64x the loop
// alone). A run's appends reach the file at once, and the disk at most every 200 ms and at
// the run's end; a flush that fails at the end is the node's error, the lines all there.
TEST_F(FileNodes, AppendsInARunGoToDiskNowAndThenAndAtTheRunsEnd) {
  std::atomic<int> file_syncs{0};
  std::atomic<int> fail_with{0};
  whole_file::set_sync_for_testing([&](int fd, bool folder) {
    if (!folder) ++file_syncs;
    if (fail_with.load() != 0) {
      errno = fail_with.load();
      return -1;
    }
    return ::fsync(fd);
  });
  struct Case {
    const char* name;
    int items;
    int fail;  // errno of every flush to disk
  } cases[] = {{"a long loop", 400, 0}, {"a failing disk", 3, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / fmt::format("log-{}.txt", c.items);
    Json items = Json::array();
    std::string expected;
    for (int i = 0; i < c.items; ++i) {
      items.push_back(fmt::format("item {}", i));
      expected += fmt::format("item {}", i);
    }
    Flow f;
    auto& list = f.emit(items);
    auto& loop = f.add("loop", {{"delay_ms", 0}});
    auto& write = f.add("write_text", {{"full_path", file.string()}, {"append", "append"}});
    f.connect(list, "value", loop, "items");
    f.connect(loop, "current_item", write, "content");
    file_syncs = 0;
    fail_with = c.fail;
    const auto start = std::chrono::steady_clock::now();
    RunResult r = f.run();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(read_file(file), expected);
    const auto flushes_due = 1 + took / std::chrono::milliseconds(200);
    EXPECT_GE(file_syncs.load(), 1);
    EXPECT_LE(file_syncs.load(), flushes_due + 1) << "a flush an append";
    const std::string status = Flow::out(r, write)["status"].get<std::string>();
    if (c.fail) {
      EXPECT_TRUE(status.starts_with("Error: '" + file.string() + "': cannot flush to disk: Input/output error"))
          << status;
      EXPECT_EQ(r.failed_nodes, 1u);
      EXPECT_EQ(Flow::last_log(r, write).status, LogStatus::Error);
    } else {
      EXPECT_EQ(status, "✅ Wrote to " + file.filename().string());
      EXPECT_EQ(r.failed_nodes, 0u);
    }
  }
  whole_file::set_sync_for_testing({});
}

// A loop into File Output wrote the file whole an item (a rename, which makes the file system
// write it out: 45x the loop alone), and one appending to more files than stay open flushed a
// file an item. In a run they reach the disk now and then and at the run's end: the files
// hold what the run wrote, and the flushes are bounded by the run's length, not by its items.
TEST_F(FileNodes, LoopsWritingFilesGoToDiskNowAndThenAndAtTheRunsEnd) {
  std::atomic<int> file_syncs{0};
  whole_file::set_sync_for_testing([&](int fd, bool folder) {
    if (!folder) ++file_syncs;
    return ::fsync(fd);
  });
  const int items = 990;
  Json list = Json::array();
  for (int i = 0; i < items; ++i) list.push_back(fmt::format("item {}", i));
  struct Case {
    const char* name;
    std::string type;
    Json config;
    const char* port;
    bool file_named_by_item;  // the item names the file: 33 files in turn
    int files;
  } cases[] = {
      {"File Output, overwriting", "output", {{"output_dir", (dir / "over").string()}}, "data", false, 1},
      {"File Output, appending", "output", {{"output_dir", (dir / "app").string()}, {"append", "yes"}}, "data", false, 1},
      {"write_text appending to 33 files in turn", "write_text",
       {{"output_folder", (dir / "many").string()}, {"append", "append"}}, "content", true, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir / "many");
    Flow f;
    Json given = Json::array();
    for (int i = 0; i < items; ++i) given.push_back(fmt::format("f{}.txt", i % 33));
    auto& source = f.emit(c.file_named_by_item ? given : list);
    auto& loop = f.add("loop", {{"delay_ms", 0}});
    auto& tmpl = f.add("text_template", {{"template", "line {{var1}};"}});
    auto& write = f.add(c.type, c.config);
    const bool overwriting = c.type == "output" && !c.config.contains("append");
    f.connect(source, "value", loop, "items");
    f.connect(loop, "current_item", tmpl, "var1");
    f.connect(tmpl, "result", write, c.port);
    if (c.file_named_by_item) f.connect(loop, "current_item", write, "filename");
    file_syncs = 0;
    const auto start = std::chrono::steady_clock::now();
    RunResult r = f.run();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.failed_nodes, 0u);
    const auto flushes_due = 2 + took / std::chrono::milliseconds(200);
    // Each file's whole writes flush its temporary file; appends flush the file.
    EXPECT_LE(file_syncs.load(), flushes_due * c.files) << "a flush an item";
    if (overwriting) {
      const Json kept = Json::parse(read_file(dir / "over" / "output.json"));
      EXPECT_EQ(kept, (Json{{"data", fmt::format("line item {};", items - 1)}}));
    } else if (c.type == "output") {
      const std::string text = read_file(dir / "app" / "output.json");
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), items * 3);
      EXPECT_TRUE(text.ends_with(fmt::format("{{\n  \"data\": \"line item {};\"\n}}\n", items - 1))) << text.substr(text.size() - 80);
    } else {
      for (int k = 0; k < 33; ++k) {
        std::string expected;
        for (int i = k; i < items; i += 33) expected += fmt::format("line f{}.txt;", k);
        EXPECT_EQ(read_file(dir / "many" / fmt::format("f{}.txt", k)), expected) << k;
      }
    }
  }
  // A command the run starts after a held write reads the file's latest text.
  Flow f;
  auto& source = f.emit(Json::array({"a", "b", "c"}));
  auto& loop = f.add("loop", {{"delay_ms", 0}});
  auto& write = f.add("output", {{"output_dir", (dir / "read").string()}, {"format", "txt"}});
  auto& cat = f.add("run_command", {{"command", "cat {{trigger}}"}, {"wait_ms", -1}});
  f.connect(source, "value", loop, "items");
  f.connect(loop, "current_item", write, "data");
  f.connect(write, "file_path", cat, "trigger");
  RunResult r = f.run();
  EXPECT_EQ(Flow::out(r, cat).value("stdout", ""), "c\n");
  // Another node of the run writing the same file after it: its text is the one that stays.
  Flow g;
  auto& abc = g.emit(Json::array({"a", "b", "c"}));
  auto& each = g.add("loop", {{"delay_ms", 0}});
  auto& first = g.add("output", {{"output_dir", (dir / "both").string()}, {"format", "txt"}});
  auto& second = g.add("write_text", {{"full_path", (dir / "both" / "output.txt").string()}});
  g.connect(abc, "value", each, "items");
  g.connect(each, "current_item", first, "data");
  g.connect(each, "current_item", second, "content");
  RunResult both = g.run();
  EXPECT_EQ(both.failed_nodes, 0u);
  EXPECT_EQ(read_file(dir / "both" / "output.txt"), "c");
  whole_file::set_sync_for_testing({});
}

// A custom node runs Python code of its own, which may read what the run wrote: a File Output
// text held back is on disk before it runs, as before the run's Python Code node.
TEST_F(FileNodes, HeldFileOutputIsOnDiskBeforeACustomNodeReadsIt) {
  static NodeTypePtr reader = custom_node_type(
      {{"id", "test_reads_file"},
       {"display_name", "Read Back"},
       {"inputs", Json::array({{{"name", "path"}}})},
       {"outputs", Json::array({{{"name", "result"}}})},
       {"execution", {{"type", "python"}, {"code", "result = open(inputs['path']).read()"}}}});
  // The second write comes right after the first, so it is the one held.
  Flow f;
  auto& source = f.emit("x");
  auto& first = f.add("output", {{"output_dir", (dir / "custom").string()}, {"format", "txt"}});
  auto& then = f.add("text_template", {{"template", "y"}});
  auto& second = f.add("output", {{"output_dir", (dir / "custom").string()}, {"format", "txt"}});
  auto& read = f.add_type(reader);
  f.connect(source, "value", first, "data");
  f.connect(first, "file_path", then, "var1");
  f.connect(then, "result", second, "data");
  f.connect(second, "file_path", read, "path");
  RunResult r = f.run();
  EXPECT_EQ(r.failed_nodes, 0u);
  EXPECT_EQ(Flow::out(r, read).value("result", ""), "y\n");
}

// Any node the studio does not know to leave files alone may read what the run wrote: an
// ffmpeg command given the held file reads its latest text (it read the one before).
TEST_F(FileNodes, HeldFileOutputIsOnDiskBeforeAnFfmpegCommandReadsIt) {
  Flow f;
  FakeSleeper sleeper;  // its look at the input's size takes no time
  f.sleeper = &sleeper;
  auto& source = f.emit("x");
  auto& first = f.add("output", {{"output_dir", (dir / "media").string()}, {"format", "txt"}});
  auto& then = f.add("text_template", {{"template", "y"}});
  auto& second = f.add("output", {{"output_dir", (dir / "media").string()}, {"format", "txt"}});
  // Its bytes as they are, into a file beside it.
  auto& copy = f.add("ffmpeg_command", {{"use_gpu", "cpu"}, {"command", "-f data -i {input} -map 0 -c copy -f data {output}"}});
  f.connect(source, "value", first, "data");
  f.connect(first, "file_path", then, "var1");
  f.connect(then, "result", second, "data");
  f.connect(second, "file_path", copy, "input_file");
  RunResult r = f.run();
  EXPECT_EQ(r.failed_nodes, 0u);
  EXPECT_EQ(read_file(dir / "media" / "output_processed.txt"), "y\n");
}

// A File Output appending to a file whose overwrite the run holds adds its line after that
// text: the appended line was lost, the held text landing over it at the run's end.
TEST_F(FileNodes, AnAppendAfterAHeldOverwriteOfTheFileFollowsIt) {
  Flow f;
  auto& source = f.emit("x");
  auto& first = f.add("output", {{"output_dir", (dir / "mix").string()}, {"format", "txt"}});
  auto& then = f.add("text_template", {{"template", "y"}});
  auto& second = f.add("output", {{"output_dir", (dir / "mix").string()}, {"format", "txt"}});
  auto& last = f.add("text_template", {{"template", "z"}});
  auto& added = f.add("output", {{"output_dir", (dir / "mix").string()}, {"format", "txt"}, {"append", "yes"}});
  f.connect(source, "value", first, "data");
  f.connect(first, "file_path", then, "var1");
  f.connect(then, "result", second, "data");
  f.connect(second, "file_path", last, "var1");
  f.connect(last, "result", added, "data");
  RunResult r = f.run();
  EXPECT_EQ(r.failed_nodes, 0u);
  EXPECT_EQ(read_file(dir / "mix" / "output.txt"), "y\nz\n");
}

// Two File Outputs naming one file two ways (a folder given as "media" and as "media/."): the
// last write is the text that stays (the first's held text landed over it at the run's end).
TEST_F(FileNodes, TheLastOfTwoWritesToOneFileNamedTwoWaysStays) {
  Flow f;
  auto& source = f.emit("x");
  auto& first = f.add("output", {{"output_dir", (dir / "media").string()}, {"format", "txt"}});
  auto& then = f.add("text_template", {{"template", "y"}});
  auto& second = f.add("output", {{"output_dir", (dir / "media").string()}, {"format", "txt"}});
  auto& last = f.add("text_template", {{"template", "z"}});
  auto& other = f.add("output", {{"output_dir", (dir / "media" / ".").string()}, {"format", "txt"}});
  f.connect(source, "value", first, "data");
  f.connect(first, "file_path", then, "var1");
  f.connect(then, "result", second, "data");
  f.connect(second, "file_path", last, "var1");
  f.connect(last, "result", other, "data");
  RunResult r = f.run();
  EXPECT_EQ(r.failed_nodes, 0u);
  EXPECT_EQ(read_file(dir / "media" / "output.txt"), "z\n");
}

// Each item of a loop writes the file under both names, both texts held: the one written last
// is the one that stays (the held texts landed in the order of their names).
TEST_F(FileNodes, HeldWritesOfOneFileUnderTwoNamesLandInTheirOrder) {
  Flow f;
  auto& items = f.emit(Json::array({"a", "b", "c"}));
  auto& loop = f.add("loop", {{"delay_ms", 0}});
  auto& plain = f.add("output", {{"output_dir", (dir / "media").string()}, {"format", "txt"}});
  auto& marked = f.add("text_template", {{"template", "{{var1}}!"}});
  auto& dotted = f.add("output", {{"output_dir", (dir / "media" / ".").string()}, {"format", "txt"}});
  f.connect(items, "value", loop, "items");
  f.connect(loop, "current_item", plain, "data");
  f.connect(plain, "file_path", marked, "var2");
  f.connect(loop, "current_item", marked, "var1");
  f.connect(marked, "result", dotted, "data");
  RunResult r = f.run();
  EXPECT_EQ(r.failed_nodes, 0u);
  EXPECT_EQ(read_file(dir / "media" / "output.txt"), "c!\n");
}

// A text held back goes to disk once its 200 ms are over, also when the run writes that file
// no more: while the run goes on (here a Wait after the writes), another program reading the
// file (a second studio, a server given its path) and a kill -9 find the latest text.
TEST_F(FileNodes, HeldFileOutputReachesTheDiskWhileTheRunGoesOn) {
  Flow f;
  FakeSleeper sleeper;
  f.sleeper = &sleeper;
  auto& source = f.emit("x");
  auto& first = f.add("output", {{"output_dir", (dir / "late").string()}, {"format", "txt"}});
  auto& then = f.add("text_template", {{"template", "y"}});
  auto& second = f.add("output", {{"output_dir", (dir / "late").string()}, {"format", "txt"}});
  auto& pause = f.add("wait", {{"duration", 60}});
  f.connect(source, "value", first, "data");
  f.connect(first, "file_path", then, "var1");
  f.connect(then, "result", second, "data");
  f.connect(second, "file_path", pause, "input");
  std::string seen;
  bool waited = false;
  sleeper.on_sleep([&](std::chrono::nanoseconds) {
    if (std::exchange(waited, true)) return;
    // The file as another program sees it during the Wait, until it holds the latest text.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((seen = read_file(dir / "late" / "output.txt")) != "y\n" && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  RunResult r = f.run();
  EXPECT_EQ(r.failed_nodes, 0u);
  EXPECT_EQ(seen, "y\n");
}

// A run that appends to a file, moves it away (a Save to Folder node, or the user by hand)
// and appends to its name again: the second append went through the run's descriptor into
// the moved file, the name left empty, as no shell's >> does. The name is looked at each
// append (a stat, no open), not only at the 200 ms flushes that a short run never reaches.
TEST_F(FileNodes, AnAppendAfterTheFileWasMovedGoesToItsName) {
  struct Case {
    const char* name;
    const char* action;  // what happens to the file between the appends
  } cases[] = {{"moved by a node", "move"}, {"copied by a node", "copy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / fmt::format("log-{}.txt", c.action), out = dir / fmt::format("out-{}", c.action);
    Flow f;
    auto& first = f.emit("first");
    auto& write1 = f.add("write_text", {{"full_path", file.string()}, {"append", "append"}});
    auto& save = f.add("save_folder", {{"output_folder", out.string()}, {"action", c.action}});
    auto& write2 = f.add("write_text", {{"full_path", file.string()}, {"append", "append"}});
    f.connect(first, "value", write1, "content");
    f.connect(write1, "file_path", save, "file_path");
    f.connect(save, "saved_path", write2, "content");
    RunResult r = f.run();
    EXPECT_EQ(r.failed_nodes, 0u);
    const std::string saved = (out / file.filename()).string();
    EXPECT_EQ(read_file(out / file.filename()), "first");
    EXPECT_EQ(read_file(file), std::string(c.action) == "move" ? saved : "first" + saved);
  }
}

// A run of a loop that appends "one", "two" and "three" to `file`, pausing between items:
// `at_pause` is called at each pause with its number (1 after the first line).
RunResult run_paused_appends(const fs::path& file, const std::function<void(int, Flow&)>& at_pause) {
  Flow f;
  FakeSleeper sleeper;
  f.sleeper = &sleeper;
  auto& list = f.emit(Json{"one", "two", "three"});
  auto& loop = f.add("loop", {{"delay_ms", 5}});
  auto& write = f.add("write_text", {{"full_path", file.string()}, {"append", "append"}});
  f.connect(list, "value", loop, "items");
  f.connect(loop, "current_item", write, "content");
  int pauses = 0;
  sleeper.on_sleep([&](std::chrono::nanoseconds) { at_pause(++pauses, f); });
  return f.run();
}

// A run Stopped in a loop's pause, between flushes: its lines are flushed to disk when it
// ends, the last one too.
TEST_F(FileNodes, ARunStoppedBetweenFlushesFlushesItsLastLine) {
  std::atomic<long long> flushed_size{-1};
  whole_file::set_sync_for_testing([&](int fd, bool folder) {
    struct stat st{};
    if (!folder && ::fstat(fd, &st) == 0) flushed_size = st.st_size;
    return ::fsync(fd);
  });
  const fs::path file = dir / "stopped.txt";
  RunResult r = run_paused_appends(file, [](int pause, Flow& f) {
    if (pause == 2) f.engine->cancel();
  });
  whole_file::set_sync_for_testing({});
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(read_file(file), "onetwo");
  EXPECT_EQ(flushed_size.load(), 6) << "the last line was not flushed to disk";
}

// What others do to a file a run appends to, between two of its items: the next line goes to
// what the name holds then, as a shell's >> would, and nothing goes into a file the name no
// longer holds.
TEST_F(FileNodes, AppendsFollowWhatOthersDoToTheFileBetweenItems) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> act;
    const char* file;     // what the name holds at the run's end
    const char* rotated;  // what "<name>.1" holds, if anything
  } cases[] = {
      {"removed by hand", [](const fs::path& f) { fs::remove(f); }, "twothree", nullptr},
      {"saved by an editor (a new file renamed over it)",
       [](const fs::path& f) {
         write_file(f.string() + ".new", "edited\n");
         fs::rename(f.string() + ".new", f);
       },
       "edited\ntwothree", nullptr},
      {"emptied in place", [](const fs::path& f) { fs::resize_file(f, 0); }, "twothree", nullptr},
      {"appended to by another writer",
       [](const fs::path& f) {
         const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "other\n", 6), 6);
         ::close(fd);
       },
       "oneother\ntwothree", nullptr},
      {"rotated away", [](const fs::path& f) { fs::rename(f, f.string() + ".1"); }, "twothree", "one"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / fmt::format("log-{}.txt", k++);
    RunResult r = run_paused_appends(file, [&](int pause, Flow&) {
      if (pause == 1) c.act(file);
    });
    EXPECT_EQ(r.failed_nodes, 0u);
    EXPECT_EQ(read_file(file), c.file);
    if (c.rotated) {
      EXPECT_EQ(read_file(file.string() + ".1"), c.rotated);
    }
  }
}

// A file that can take no more between two items (its size limit reached, as on a full
// disk): the line that would pass it is taken out whole, written through the run's held
// descriptor or not, and the node says the file keeps what it held.
TEST_F(FileNodes, AnAppendMidRunThatCannotAllGoInLeavesNoPartOfItsLine) {
  const fs::path file = dir / "limited.txt";
  std::optional<FileSizeLimit> limit;
  RunResult r = run_paused_appends(file, [&](int pause, Flow&) {
    if (pause == 1) limit.emplace(5);  // room for "one" and two more bytes
  });
  limit.reset();
  EXPECT_EQ(read_file(file), "one");
  EXPECT_GE(r.failed_nodes, 1u);
  std::string errors;
  for (const auto& l : r.logs)
    if (l.status == LogStatus::Error) errors += l.message + "\n";
  EXPECT_NE(errors.find("nothing was added, the file keeps what it held"), std::string::npos) << errors;
}

// A run's appends to what is no file on disk (/dev/null to throw a log away, a pipe another
// program reads, the log turned into a link to one of them between items) are written as a
// shell's >> writes them: such a thing cannot be flushed to disk, and that is no failure.
// /dev/full stays what it is: a write there fails, and says so.
TEST_F(FileNodes, AppendsInARunToADeviceOrAPipeNeedNoFlushToDisk) {
  const fs::path fifo = dir / "reader.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // the other program
  ASSERT_GE(reader, 0);
  struct Case {
    const char* name;
    std::string named;                      // what the node is given
    std::function<void(const fs::path&)> between;  // done to it after the first line
    bool ok;
    const char* error;  // a part of the node's error when not ok
  } cases[] = {
      {"/dev/null", "/dev/null", nullptr, true, ""},
      {"a pipe another program reads", fifo.string(), nullptr, true, ""},
      {"a log turned into a link to /dev/null",
       p("to-null.txt"),
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".1");
         fs::create_symlink("/dev/null", f);
       },
       true, ""},
      {"a log turned into a link to a pipe",
       p("to-pipe.txt"),
       [&](const fs::path& f) {
         fs::rename(f, f.string() + ".1");
         fs::create_symlink(fifo, f);
       },
       true, ""},
      {"/dev/full", "/dev/full", nullptr, false, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_paused_appends(c.named, [&](int pause, Flow&) {
      if (pause == 1 && c.between) c.between(c.named);
    });
    std::string errors;
    for (const auto& l : r.logs)
      if (l.status == LogStatus::Error) errors += l.message + "\n";
    if (c.ok) {
      EXPECT_EQ(r.failed_nodes, 0u) << errors;
      EXPECT_EQ(errors, "");
      if (c.between) {
        EXPECT_EQ(read_file(c.named + ".1"), "one");
      }
    } else {
      EXPECT_GE(r.failed_nodes, 1u);
      EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    }
  }
  std::string piped;
  char buf[256];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) piped.append(buf, static_cast<std::size_t>(n));
  ::close(reader);
  EXPECT_EQ(piped, "onetwothree" "twothree");
}

// A run appending to a pipe whose reader ends between items (the program reading the log
// stopped with Ctrl-C): the next line cannot go, the node says so, and the studio goes on;
// the write through the run's descriptor raised SIGPIPE, which ended the whole process.
TEST_F(FileNodes, AnAppendToAPipeWhoseReaderLeftFailsAndTheStudioLives) {
  const fs::path fifo = dir / "gone.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string got = as_user(::geteuid(), [&] {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string piped;
    RunResult r = run_paused_appends(fifo, [&](int pause, Flow&) {
      if (pause != 1) return;
      char buf[64];
      for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) piped.append(buf, static_cast<std::size_t>(n));
      ::close(reader);
    });
    std::size_t broken = 0;
    for (const auto& l : r.logs)
      if (l.status == LogStatus::Error && l.message.find("Broken pipe") != std::string::npos) ++broken;
    return fmt::format("read '{}', {} broken pipe", piped, broken);
  });
  EXPECT_EQ(got, "read 'one', 2 broken pipe");
}

// A log its owner makes read-only between two items (to keep it as it is): the next lines
// are refused as an append that opens the file would refuse them, not written through the
// descriptor the run opened while it was writable. Made writable again, it takes lines again.
TEST_F(FileNodes, AppendsInARunStopAtALogMadeReadOnlyBetweenItems) {
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();  // root writes into any file
  const fs::path folder = dir / "user";
  fs::create_directories(folder);
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(folder, fs::perms::all);
  struct Case {
    const char* name;
    mode_t at_pause1;  // the log's mode after the first line
    mode_t at_pause2;  // and after the second
    const char* file;  // what the log holds at the run's end
    unsigned failed;   // items that failed
  } cases[] = {
      {"left writable", 0644, 0644, "onetwothree", 0},
      {"made read-only", 0444, 0444, "one", 2},
      {"made read-only, then writable again", 0444, 0644, "onethree", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / fmt::format("log-{}.txt", &c - cases);
    const std::string got = as_user(user, [&] {
      std::size_t item_errors = 0;
      RunResult r = run_paused_appends(file, [&](int pause, Flow&) {
        ::chmod(file.c_str(), pause == 1 ? c.at_pause1 : c.at_pause2);
      });
      for (const auto& l : r.logs)
        if (l.status == LogStatus::Error && l.message.find("Permission denied") != std::string::npos) ++item_errors;
      return fmt::format("{} refused, file '{}'", item_errors, read_file(file));
    });
    EXPECT_EQ(got, fmt::format("{} refused, file '{}'", c.failed, c.file));
  }
}

// The studio killed mid-run (kill -9, a crash): every line a run appended before is in the
// file, whole; only the disk's flush of the last 200 ms may be missing after a power cut.
TEST_F(FileNodes, AStudioKilledMidRunKeepsTheLinesItAppended) {
  const fs::path file = dir / "killed.txt";
  const std::string got = as_user(::geteuid(), [&] {
    run_paused_appends(file, [](int pause, Flow&) {
      if (pause == 2) ::raise(SIGKILL);
    });
    return std::string("not killed");
  });
  EXPECT_EQ(got, "the child failed");
  EXPECT_EQ(read_file(file), "onetwo");
}

// Two studios (two processes) whose runs append to one log at once: each line lands whole,
// none is lost, and each studio's lines keep their order.
TEST_F(FileNodes, TwoStudiosAppendingToOneLogLoseAndTearNoLine) {
  const fs::path file = dir / "shared.txt";
  constexpr int kLines = 3000;
  auto studio = [&](char who) {
    return [&file, who] {
      Json items = Json::array();
      for (int i = 0; i < kLines; ++i) items.push_back(fmt::format("{} {:05} {}\n", who, i, std::string(100, who)));
      Flow f;
      auto& list = f.emit(items);
      auto& loop = f.add("loop", {{"delay_ms", 0}});
      auto& write = f.add("write_text", {{"full_path", file.string()}, {"append", "append"}});
      f.connect(list, "value", loop, "items");
      f.connect(loop, "current_item", write, "content");
      return fmt::format("{} failed", f.run().failed_nodes);
    };
  };
  std::string a_result, b_result;
  std::thread a([&] { a_result = as_user(::geteuid(), studio('A')); });
  std::thread b([&] { b_result = as_user(::geteuid(), studio('B')); });
  a.join();
  b.join();
  EXPECT_EQ(a_result, "0 failed");
  EXPECT_EQ(b_result, "0 failed");
  const std::string got = read_file(file);
  std::map<char, int> next{{'A', 0}, {'B', 0}};
  std::string wrong;
  for (std::size_t at = 0; at < got.size();) {
    const auto nl = got.find('\n', at);
    const std::string line = got.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? got.size() : nl + 1;
    const char who = line.empty() ? '?' : line[0];
    if (!next.count(who) || line != fmt::format("{} {:05} {}", who, next[who], std::string(100, who))) {
      if (wrong.size() < 400) wrong += "'" + line.substr(0, 40) + "' ";
      continue;
    }
    ++next[who];
  }
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(next['A'], kLines);
  EXPECT_EQ(next['B'], kLines);
}

// A loop that appends each item to a file of its own (a note per clip) kept a descriptor
// open per file until the run's end: past the process's limit every later item failed "Too
// many open files", and so did everything else the studio opened meanwhile (the local API's
// connections, a workbook). A run keeps a few files open; the others are flushed and closed.
TEST_F(FileNodes, AppendsToManyFilesInARunStayWithinTheDescriptorLimit) {
  const std::string result = as_user(::geteuid(), [&] {
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = open_now + 48;  // room for the run's own work, not for a file an item
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("no limit");
    Json items = Json::array();
    for (int i = 0; i < 150; ++i) items.push_back(fmt::format("note-{:03}", i));
    Flow f;
    auto& list = f.emit(items);
    auto& loop = f.add("loop", {{"delay_ms", 0}});
    auto& write = f.add("write_text", {{"output_folder", (dir / "notes").string()}, {"append", "append"}});
    f.connect(list, "value", loop, "items");
    f.connect(loop, "current_item", write, "content");
    f.connect(loop, "current_item", write, "filename");
    RunResult r = f.run();
    std::string out = fmt::format("{} failed", r.failed_nodes);
    for (int i = 0; i < 150; ++i) {
      const std::string name = fmt::format("note-{:03}", i);
      if (read_file(dir / "notes" / name) != name) out += " " + name;
    }
    return out;
  });
  EXPECT_EQ(result, "0 failed");
}

TEST_F(FileNodes, SaveFolderCopiesMovesAndNames) {
  fs::path out = dir / "out";
  write_file(dir / "clip.mp4", "video");
  write_file(dir / "b.txt", "b");
  ::chmod((dir / "clip.mp4").c_str(), 0640);
  Json one = run("save_folder", {{"output_folder", out.string()}}, {{"file_path", p("clip.mp4")}});
  EXPECT_EQ(one, (Json{{"saved_path", (out / "clip.mp4").string()}, {"status", "Saved 1 file(s)"}}));
  EXPECT_EQ(fs::status(out / "clip.mp4").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::last_write_time(out / "clip.mp4"), fs::last_write_time(dir / "clip.mp4"));

  Json renamed = run("save_folder", {{"output_folder", out.string()}, {"overwrite", "rename"}},
                     {{"file_path", p("clip.mp4")}, {"file_paths", Json{p("clip.mp4"), p("missing.txt")}}});
  EXPECT_EQ(renamed, (Json{{"saved_path", {(out / "clip_1.mp4").string(), (out / "clip_2.mp4").string()}},
                           {"status", "Saved 2 file(s), 1 error(s)"}}));
  EXPECT_EQ(run("save_folder", {{"output_folder", out.string()}, {"overwrite", "no"}}, {{"file_path", p("clip.mp4")}})["status"],
            "Error: File exists, skipped: clip.mp4");
  Json same = run("save_folder", {{"output_folder", out.string()}}, {{"file_path", (out / "clip.mp4").string()}});
  EXPECT_TRUE(same["status"].get<std::string>().starts_with("Error: Error saving clip.mp4: ")) << same;

  Json moved = run("save_folder", {{"output_folder", out.string()}, {"action", "move"}}, {{"file_path", p("b.txt")}});
  EXPECT_EQ(moved["saved_path"], (out / "b.txt").string());
  EXPECT_FALSE(fs::exists(dir / "b.txt"));

  EXPECT_EQ(run("save_folder", {}, {{"file_path", p("clip.mp4")}})["status"], "Error: No output folder specified");
  EXPECT_EQ(run("save_folder", {{"output_folder", out.string()}}, {{"file_paths", "[\"x\"]"}})["status"],
            "Error: No files to save");
}

TEST_F(FileNodes, SaveFolderMovesAcrossFileSystems) {
  fs::path shm = "/dev/shm";
  struct stat a{}, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to move from";
  fs::path src = shm / ("calderix_move_" + std::to_string(::getpid()) + ".txt");
  write_file(src, "across");
  Json moved = run("save_folder", {{"output_folder", p("out")}, {"action", "move"}}, {{"file_path", src.string()}});
  EXPECT_EQ(moved["status"], "Saved 1 file(s)");
  EXPECT_EQ(read_file(dir / "out" / src.filename()), "across");
  EXPECT_FALSE(fs::exists(src));
  fs::remove(src);
}

TEST_F(FileNodes, OutputFormats) {
  auto out = [&](const Json& config) {
    Json c = config;
    c["output_dir"] = p("res");
    return c;
  };
  EXPECT_EQ(run("output", out({{"filename", "h"}}), {{"data", "hello"}}), (Json{{"file_path", p("res/h.json")}}));
  EXPECT_EQ(read_file(dir / "res" / "h.json"), "{\n  \"data\": \"hello\"\n}");
  run("output", out({{"filename", "l"}}), {{"data", Json{"é", 1}}});
  EXPECT_EQ(read_file(dir / "res" / "l.json"), "[\n  \"é\",\n  1\n]");
  run("output", out({{"filename", "twice"}, {"append", "yes"}}), {{"data", Json{{"a", 1}}}});
  run("output", out({{"filename", "twice"}, {"append", "yes"}}), {{"data", Json{{"a", 2}}}});
  EXPECT_EQ(read_file(dir / "res" / "twice.json"), "{\n  \"a\": 1\n}\n{\n  \"a\": 2\n}\n");
  run("output", out({{"filename", "t"}, {"format", "txt"}}), {{"data", Json{"a", 2.0, Json{{"k", true}}}}});
  EXPECT_EQ(read_file(dir / "res" / "t.txt"), "a\n2.0\n{'k': True}\n");
  run("output", out({{"filename", "c"}, {"format", "csv"}}), {{"data", Json{Json{"a,b", "q\"t", nullptr}, "solo", Json{1, "line\nbreak"}}}});
  EXPECT_EQ(read_file(dir / "res" / "c.csv"), "\"a,b\",\"q\"\"t\",\r\nsolo\r\n1,\"line\nbreak\"\r\n");
  write_file(dir / "blocker", "file");
  run("output", {{"output_dir", p("blocker/sub")}}, {{"data", "x"}});
  EXPECT_EQ(last_status, LogStatus::Error);
}

}  // namespace
}  // namespace calderix::workflow
