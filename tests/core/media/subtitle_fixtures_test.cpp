// Walks the SRT files of tests/fixtures/subtitles: the studio import's reading of each file
// (read_srt_file: decoded by its byte-order mark, line ends unified, then parse_srt) is
// compared with the "studio" reading of its .expected.json, a list of entries or
// {"error": "<start of the error text>"}.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "core/media/subtitle_timing.h"
#include "fakes/test_support.h"

namespace calderix::media {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const fs::path kFolder = calderix::testing::source_dir() / "tests" / "fixtures" / "subtitles";

json reading(const std::vector<SubtitleEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back({{"start", e.start}, {"end", e.end}, {"text", e.text}});
  return out;
}

TEST(SubtitleFixtures, StudioReaderReadsEverySrtFileAsExpected) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kFolder))
    if (e.path().extension() == ".srt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u) << kFolder;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    fs::path expected_path = file;
    expected_path += ".expected.json";
    const json expected = json::parse(calderix::testing::read_file(expected_path));
    ASSERT_TRUE(expected.contains("studio")) << "no studio reading beside it";
    const json& want = expected["studio"];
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
