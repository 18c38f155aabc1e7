// Walks the SRT files of tests/fixtures/subtitles: the studio import's reading of each file
// (read_srt_file: decoded by its byte-order mark, line ends unified, then parse_srt) is
// compared with the "studio" reading of its .expected.json, a list of entries or
// {"error": "<start of the error text>"}.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/media/subtitle_timing.h"
#include "fakes/fixture_cases.h"
#include "fakes/test_support.h"

namespace calderix::media {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json reading(const std::vector<SubtitleEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back({{"start", e.start}, {"end", e.end}, {"text", e.text}});
  return out;
}

TEST(SubtitleFixtures, StudioReaderReadsEverySrtFileAsExpected) {
  const auto cases = calderix::testing::fixture_cases("subtitles", "studio", ".srt");
  ASSERT_GE(cases.size(), 10u);
  for (const auto& [file, want] : cases) {
    SCOPED_TRACE(file.filename().string());
    json got;
    try {
      got = reading(read_srt_file(file));
    } catch (const std::exception& e) {
      ASSERT_TRUE(want.is_object()) << "unexpected error: " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(want["error"].get<std::string>(), 0), 0u) << e.what();
      continue;
    }
    ASSERT_TRUE(want.is_array()) << "read without the error " << want["error"] << ": " << got.dump();
    ASSERT_EQ(got.size(), want.size()) << got.dump(1);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i]["start"].get<double>(), want[i]["start"].get<double>()) << "entry " << i;
      EXPECT_DOUBLE_EQ(got[i]["end"].get<double>(), want[i]["end"].get<double>()) << "entry " << i;
      EXPECT_EQ(got[i]["text"], want[i]["text"]) << "entry " << i;
    }
  }
}

}  // namespace
}  // namespace calderix::media
