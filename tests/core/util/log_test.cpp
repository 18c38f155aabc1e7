#include "core/util/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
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

}  // namespace
}  // namespace calderix::log
