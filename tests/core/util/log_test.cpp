#include "core/util/log.h"
#include "core/util/log_file.h"

#include "fakes/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace calderix::log {
namespace {

TEST(Log, LineFormatMatchesTheProcessWideShape) {
  Record r{std::chrono::system_clock::now(), "APIServer", Level::Warning, "port busy"};
  auto line = format_record(r);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - APIServer - WARNING - port busy)")))
      << line;
}

TEST(Log, CaptureSeesRecordsAndConsoleLinesAndLevelsFilter) {
  set_default_output(false);
  Capture cap;
  get_logger("calderix.test").debug("hello debug");
  console("[App] started");
  set_level("noisy", Level::Warning);
  get_logger("noisy.child").info("dropped");
  get_logger("noisy.child").warning("kept");
  auto text = cap.text();
  EXPECT_NE(text.find("calderix.test - DEBUG - hello debug"), std::string::npos);
  EXPECT_NE(text.find("[App] started\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("noisy.child - WARNING - kept"), std::string::npos);
  set_default_output(true);
}

TEST(Log, EscapeControlKeepsLinesSingleAndPlain) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/health", "/api/v1/health"},
      {"a\x1b[31mred", "a\\x1b[31mred"},
      {"line\r\nforged - INFO - x", "line\\x0d\\x0aforged - INFO - x"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 text stays as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_control(in), want);
}

TEST(Log, AsyncSinkWritesEveryRecordInOrderAndFlushes) {
  set_default_output(false);
  Capture cap;
  {
    AsyncSink sink(1000);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(sink.post("async.test", Level::Info, "line " + std::to_string(i)));
    sink.post("async.test", Level::Debug, "debug too");
    set_level("async.quiet", Level::Warning);
    sink.post("async.quiet", Level::Info, "filtered");
    sink.flush();
    auto text = cap.text();
    size_t last = 0;
    for (int i = 0; i < 500; ++i) {
      auto pos = text.find("async.test - INFO - line " + std::to_string(i) + "\n");
      ASSERT_NE(pos, std::string::npos) << i;
      EXPECT_GE(pos, last);
      last = pos;
    }
    EXPECT_NE(text.find("debug too"), std::string::npos);
    EXPECT_EQ(text.find("filtered"), std::string::npos);
    EXPECT_EQ(sink.dropped(), 0u);
    sink.post("async.test", Level::Info, "written at destruction");
  }
  EXPECT_TRUE(cap.contains("written at destruction"));
  set_default_output(true);
}

TEST(Log, AsyncSinkDropsAndCountsWhenFull) {
  set_default_output(false);
  Capture cap;
  // A sink that blocks the writer until released, so the queue fills.
  std::mutex m;
  std::condition_variable cv;
  bool release = false, writer_inside = false;
  int id = add_record_sink([&](const Record& r) {
    if (r.message != "first") return;
    std::unique_lock lock(m);
    writer_inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    AsyncSink sink(4);
    sink.post("async.full", Level::Info, "first");
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return writer_inside; });
    }
    int kept = 0;
    for (int i = 0; i < 10; ++i) kept += sink.post("async.full", Level::Info, "more") ? 1 : 0;
    EXPECT_EQ(kept, 4);
    EXPECT_EQ(sink.dropped(), 6u);
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    sink.flush();
  }
  remove_sink(id);
  EXPECT_TRUE(cap.contains("6 log records dropped (writer queue full)")) << cap.text();
  set_default_output(true);
}

// The log files are bounded: past the size each is rotated and a few are kept, the newest
// lines in the file itself; a second writer of the same files (another studio in the folder)
// follows a rotation the first made instead of rotating again.
TEST(LogFiles, RotatePastTheirSizeAndKeepAFew) {
  calderix::testing::TempDir dir;
  const auto path = dir.path() / "logs" / "calderix.log";
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) names.insert(e.path().filename());
    return names;
  };
  const std::string line = std::string(99, 'x') + "\n";
  {
    RotatingFile one(path, 1000, 2);
    RotatingFile two(path, 1000, 2);
    for (int i = 0; i < 100; ++i) (i % 3 ? one : two).write(line);
  }
  // A new writer (the next start) appends to the file itself, rotating it when full.
  RotatingFile(path, 1000, 2).write("last\n");
  EXPECT_EQ(files(), (std::set<std::string>{"calderix.log", "calderix.log.1", "calderix.log.2"}));
  for (const auto& name : files()) EXPECT_LE(std::filesystem::file_size(path.parent_path() / name), 1000u) << name;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.ends_with("last\n")) << text;
}

// Through the logging calls: the access lines go to their own file, every other record to the
// studio's, and both are bounded.
TEST(LogFiles, AccessLinesAndTheStudioLogGoToTheirOwnBoundedFiles) {
  calderix::testing::TempDir dir;
  const int access = add_log_file(dir.path() / "access.log", [](std::string_view n) { return n == "APIServer.access"; }, 4000, 3);
  const int studio = add_log_file(dir.path() / "calderix.log", [](std::string_view n) { return n != "APIServer.access"; }, 4000, 3);
  set_default_output(false);
  {
    AsyncSink sink;
    for (int i = 0; i < 500; ++i) sink.post("APIServer.access", Level::Info, "127.0.0.1:1 - \"GET /api/v1/health HTTP/1.1\" 200");
    sink.flush();
  }
  get_logger("APIServer").info("Server started");
  set_default_output(true);
  remove_sink(access);
  remove_sink(studio);
  std::uintmax_t access_bytes = 0;
  size_t access_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename();
    EXPECT_LE(e.file_size(), 4000u) << name;
    if (name.starts_with("access.log")) {
      ++access_files;
      access_bytes += e.file_size();
    }
  }
  EXPECT_EQ(access_files, 4u);  // the file and three kept
  EXPECT_LE(access_bytes, 16000u);
  std::ifstream studio_in(dir.path() / "calderix.log");
  std::string text((std::istreambuf_iterator<char>(studio_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" - APIServer - INFO - Server started"), std::string::npos) << text;
  EXPECT_EQ(text.find("GET /api/v1/health"), std::string::npos);
}

// A disk that fills in the middle of a batch kept the part of a line that fitted: the next
// record, once there was room again, went on at the end of that torn line, and the file held
// "…line 0042 xxxx2026-12-17 …" where two records met. What a failed write added is taken out.
TEST(LogFiles, AFullDiskLeavesNoTornLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to mount a small file system";
  calderix::testing::TempDir dir;
  const auto disk = dir.path() / "disk";
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs";
  const auto path = disk / "calderix.log";
  std::set<std::string> written;
  {
    RotatingFile file(path, 1 << 20, 2);
    file.write("first\n");
    written.insert("first");
    {
      // The rest of the disk, to the last byte.
      const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      while (::write(fd, block.data(), 1) > 0) {
      }
      ::close(fd);
    }
    std::string batch;
    for (int i = 0; i < 200; ++i) {
      const std::string line = fmt::format("line {:04} {}", i, std::string(40, 'x'));
      batch += line + "\n";
      written.insert(line);
    }
    file.write(batch);  // the first page's room takes part of it
    std::filesystem::remove(disk / "filler");
    file.write("after\n");
    written.insert("after");
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::umount2(disk.c_str(), MNT_DETACH);
  EXPECT_TRUE(text.starts_with("first\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\nafter\n")) << text.substr(text.size() > 80 ? text.size() - 80 : 0);
  // The lines the full disk dropped are counted, once there is room again.
  const std::regex note(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - calderix - WARNING - 200 log lines were dropped: the log file could not be written$)");
  int notes = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    if (std::regex_match(l, note)) {
      ++notes;
      continue;
    }
    EXPECT_TRUE(written.contains(l)) << "a torn line: " << l;
  }
  EXPECT_EQ(notes, 1) << text.substr(0, 400);
}

// While the disk stays full, every write tries the note of the count first and it does not
// go in either: the note is no line of the studio's, so it is not counted among the dropped.
TEST(LogFiles, TheDroppedCountIsTheLinesDroppedWhileTheDiskStaysFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to mount a small file system";
  calderix::testing::TempDir dir;
  const auto disk = dir.path() / "disk";
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs";
  const auto path = disk / "calderix.log";
  std::uint64_t dropped = 0;
  {
    RotatingFile file(path, 1 << 20, 2);
    file.write("first\n");
    {
      const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      while (::write(fd, block.data(), 1) > 0) {
      }
      ::close(fd);
    }
    // The log file's own page takes lines until it is full too: the first line it drops.
    for (int i = 0; i < 10000 && file.dropped_lines() == 0; ++i) file.write(fmt::format("fill {:05} {}\n", i, std::string(40, 'x')));
    ASSERT_EQ(file.dropped_lines(), 1u);
    for (int i = 0; i < 3; ++i) file.write(fmt::format("lost {} {}\n", i, std::string(40, 'x')));
    dropped = file.dropped_lines();
    std::filesystem::remove(disk / "filler");
    file.write("after\n");
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(dropped, 4u);
  EXPECT_NE(text.find(" - WARNING - 4 log lines were dropped: the log file could not be written\nafter\n"), std::string::npos)
      << text.substr(text.size() > 200 ? text.size() - 200 : 0);
}

// Two studios in one folder rotated access.log without a lock between them: the one that did
// not rotate went on writing into access.log.1, and both files grew over the same seconds.
// One writer rotates at a time, and the other follows the new file at its next write; no line
// is lost or written twice.
TEST(LogFiles, TwoWritersRotateOneAtATimeAndFollowAtOnce) {
  calderix::testing::TempDir dir;
  const auto path = dir.path() / "access.log";
  auto text_of = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  {
    RotatingFile one(path, 1000, 3);
    RotatingFile two(path, 1000, 3);
    two.write("two's first\n");
    const std::string line = std::string(99, 'a') + "\n";
    for (int i = 0; i < 10; ++i) one.write(line);  // one rotates at its tenth line
    two.write("two's second\n");
    EXPECT_NE(text_of(path).find("two's second"), std::string::npos) << "written into the rotated file";
    EXPECT_EQ(text_of(dir.path() / "access.log.1").find("two's second"), std::string::npos);
  }
  std::filesystem::remove_all(dir.path());
  std::filesystem::create_directories(dir.path());
  {
    RotatingFile one(path, 1000, 200);
    RotatingFile two(path, 1000, 200);
    auto writer = [&](RotatingFile& f, char who) {
      for (int i = 0; i < 300; ++i) f.write(fmt::format("{} {:04} {}\n", who, i, std::string(40, who)));
    };
    std::thread a(writer, std::ref(one), 'a'), b(writer, std::ref(two), 'b');
    a.join();
    b.join();
  }
  std::multiset<std::string> lines;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_LE(e.file_size(), 1000u) << e.path();
    std::istringstream in(text_of(e.path()));
    for (std::string l; std::getline(in, l);) lines.insert(l);
  }
  EXPECT_EQ(lines.size(), 600u);
  for (char who : {'a', 'b'})
    for (int i = 0; i < 300; ++i)
      EXPECT_EQ(lines.count(fmt::format("{} {:04} {}", who, i, std::string(40, who))), 1u) << who << i;
}

// Two studio processes (not two files of one process) rotating one small file at once: every
// line is kept once, no file passes its size.
TEST(LogFiles, TwoProcessesRotateOneFileAtOnce) {
  calderix::testing::TempDir dir;
  const auto path = dir.path() / "access.log";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (char who : {'a', 'b'}) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      char c;
      [[maybe_unused]] auto n = ::read(go[0], &c, 1);  // both begin together
      RotatingFile file(path, 1000, 400);
      for (int i = 0; i < 300; ++i) file.write(fmt::format("{} {:04} {}\n", who, i, std::string(40, who)));
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);  // both read the end at once
  for (pid_t c : children) {
    int status = 0;
    ::waitpid(c, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::multiset<std::string> lines;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_LE(e.file_size(), 1000u) << e.path();
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) lines.insert(l);
  }
  EXPECT_EQ(lines.size(), 600u);
  for (char who : {'a', 'b'})
    for (int i = 0; i < 300; ++i)
      EXPECT_EQ(lines.count(fmt::format("{} {:04} {}", who, i, std::string(40, who))), 1u) << who << i;
}

// The access lines went to stderr too, without a bound (107 MB of a desktop session's log).
// They reach stderr only when it is a terminal, or when CALDERIX_ACCESS_LOG_STDERR=1 asks;
// the log file keeps them, and the studio's other records reach stderr as before.
TEST(LogFiles, AccessLinesReachStderrOnlyOnATerminalOrWhenAsked) {
  calderix::testing::TempDir dir;
  add_studio_log_files(dir.path());
  struct Case {
    const char* name;
    bool terminal;
    const char* variable;  // CALDERIX_ACCESS_LOG_STDERR, null: unset
    bool access_shown;
  } cases[] = {{"a file", false, nullptr, false},
               {"a file, asked", false, "1", true},
               {"a file, not asked", false, "0", false},
               {"a terminal", true, nullptr, true}};
  std::fflush(stderr);
  const int saved = ::dup(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int out = -1, reader = -1;
    if (c.terminal) {
      reader = ::posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(reader, 0);
      ASSERT_EQ(::grantpt(reader), 0);
      ASSERT_EQ(::unlockpt(reader), 0);
      out = ::open(::ptsname(reader), O_RDWR | O_NOCTTY);
    } else {
      out = ::open((dir.path() / "stderr.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    }
    ASSERT_GE(out, 0);
    if (c.variable) ::setenv("CALDERIX_ACCESS_LOG_STDERR", c.variable, 1);
    else ::unsetenv("CALDERIX_ACCESS_LOG_STDERR");
    ::dup2(out, 2);
    get_logger("APIServer.access").info(fmt::format("127.0.0.1:1 - \"GET /{} HTTP/1.1\" 200", &c - cases));
    get_logger("APIServer").info(fmt::format("Server note {}", &c - cases));
    std::fflush(stderr);
    ::dup2(saved, 2);
    std::string shown;
    if (c.terminal) {
      char buf[4096];
      pollfd p{reader, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0) {
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<std::size_t>(n));
      }
      ::close(reader);
    } else {
      std::ifstream in(dir.path() / "stderr.txt");
      shown.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    ::close(out);
    EXPECT_EQ(shown.find(fmt::format("GET /{} ", &c - cases)) != std::string::npos, c.access_shown) << shown;
    EXPECT_NE(shown.find(fmt::format("Server note {}", &c - cases)), std::string::npos) << shown;
    std::ifstream access(dir.path() / "access.log");
    const std::string kept((std::istreambuf_iterator<char>(access)), std::istreambuf_iterator<char>());
    EXPECT_NE(kept.find(fmt::format("GET /{} ", &c - cases)), std::string::npos);
  }
  ::close(saved);
  ::unsetenv("CALDERIX_ACCESS_LOG_STDERR");
}

}  // namespace
}  // namespace calderix::log
