// Walks tests/fixtures/subtitles: every hostile SRT and JSON file there is read by the
// speech reader and compared with the "speech" reading of its .expected.json.
#include "fakes/test_support.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/tts/segments.h"

namespace calderix::tts {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const fs::path kFolder = calderix::testing::source_dir() / "tests" / "fixtures" / "subtitles";
constexpr std::string_view kExpected = ".expected.json";

json read_expected(const fs::path& file) {
  fs::path expected = file;
  expected += kExpected;
  std::ifstream in(expected, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream buf;
  buf << in.rdbuf();
  return json::parse(buf.str());
}

std::vector<fs::path> fixture_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kFolder)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file()) continue;
    if (!name.ends_with(kExpected)) {
      out.push_back(e.path());
    } else if (!fs::exists(kFolder / name.substr(0, name.size() - kExpected.size()))) {
      ADD_FAILURE() << name << " expects a reading of a file that is not there";
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

json reading(const std::vector<Subtitle>& segs) {
  json out = json::array();
  for (const auto& s : segs) {
    out.push_back({{"id", s.id},
                   {"text", s.text},
                   {"start_ms", s.start_time},
                   {"end_ms", s.end_time},
                   {"gender", s.gender ? json(*s.gender) : json(nullptr)},
                   {"style", s.style}});
  }
  return out;
}

TEST(SubtitleFixtures, SpeechReaderReadsEveryFileAsExpected) {
  const auto files = fixture_files();
  ASSERT_GE(files.size(), 20u) << kFolder;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const json expected = read_expected(file);
    ASSERT_TRUE(expected.is_object() && expected.contains("speech")) << "no speech reading beside it";
    const json& want = expected["speech"];
    try {
      const json got = reading(parse_subtitle_file(file));
      if (want.is_object()) {
        ADD_FAILURE() << "read without the error " << want["error"] << ": " << got.dump();
        continue;
      }
      ASSERT_EQ(got.size(), want.size()) << got.dump(1);
      for (std::size_t i = 0; i < got.size(); ++i) {
        for (const auto& [field, value] : want[i].items()) {
          if (value.is_number()) {
            EXPECT_DOUBLE_EQ(got[i][field].get<double>(), value.get<double>()) << "segment " << i << " " << field;
          } else {
            EXPECT_EQ(got[i][field], value) << "segment " << i << " " << field;
          }
        }
      }
    } catch (const std::exception& e) {
      ASSERT_TRUE(want.is_object()) << "unexpected error: " << e.what();
      const std::string prefix = want["error"].get<std::string>();
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace calderix::tts
