#include "core/util/log.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace calderix::log
