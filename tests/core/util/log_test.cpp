#include "core/util/log.h"
#include "core/util/log_file.h"

#include "fakes/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <regex>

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

}  // namespace
}  // namespace calderix::log
