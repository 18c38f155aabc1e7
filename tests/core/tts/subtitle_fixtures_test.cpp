// Walks tests/fixtures/subtitles: every hostile SRT and JSON file there is read by the
// speech reader and compared with the "speech" reading of its .expected.json.
#include "fakes/fixture_cases.h"
#include "fakes/test_support.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/tts/segments.h"

namespace calderix::tts {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Lays the parsed segments out as JSON under the field names the expectations use, with a null for
// a missing gender, so that the test can compare the two sides by key. An expected array lists
// segments, while an expected object means the parse must throw and holds how the message starts.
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
  const auto cases = calderix::testing::fixture_cases("subtitles", "speech");
  // Without a minimum, an empty fixture list would pass with nothing compared.
  ASSERT_GE(cases.size(), 20u);
  for (const auto& [file, want] : cases) {
    SCOPED_TRACE(file.filename().string());
    try {
      const json got = reading(parse_subtitle_file(file));
      if (want.is_object()) {
        ADD_FAILURE() << "read without the error " << want["error"] << ": " << got.dump();
        continue;
      }
      // Stops here on a mismatch, because indexing the const expectation past its end is
      // undefined.
      ASSERT_EQ(got.size(), want.size()) << got.dump(1);
      for (std::size_t i = 0; i < got.size(); ++i) {
        // Only fields named by the expectation are compared; numbers go through double with a few
        // units of rounding allowed.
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
