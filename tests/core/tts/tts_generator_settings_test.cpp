// The TTS Generator's settings file read member by member: a member of the wrong kind leaves
// only itself at its default, and legacy keys are found and dropped.
#include "core/tts/tts_generator_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/util/log.h"
#include "fakes/json_kinds.h"
#include "fakes/test_support.h"

namespace calderix::settings {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using calderix::testing::TempDir;
using calderix::testing::count_of;
using calderix::testing::read_file;
using calderix::testing::write_file;
using calderix::testing::wrong_kinds_for;

// Checks reading, saving and key removal by turning settings into JSON and comparing whole
// objects, so a change in a neighbouring member fails a test too. Most tests start from one saved
// object, alter a single member, write it to a temporary folder and build the expected result from
// the same object with that member replaced. Reading hands back the settings, a list of problems
// and the optional old keys, and the tests check these together. The write tests also look at what
// is left on disk or in the log.
json tts_json(const TtsGeneratorSettings& s) {
  return {{"merge_strategy", std::string(tts::to_string(s.merge_strategy))},
          {"merge_config",
           {{"min_text_length", s.merge_config.min_text_length},
            {"max_text_length", s.merge_config.max_text_length},
            {"max_gap_seconds", s.merge_config.max_gap_seconds},
            {"respect_gender", s.merge_config.respect_gender}}},
          {"default_male_voice", s.default_male_voice},
          {"default_female_voice", s.default_female_voice}};
}

// Members stand in the same order as in tts_json, because ordered_json objects compare equal only
// when their order matches as well.
const json& saved_tts() {
  static const json v = {{"merge_strategy", "sentence"},
                         {"merge_config",
                          {{"min_text_length", 30}, {"max_text_length", 260}, {"max_gap_seconds", 3.5}, {"respect_gender", false}}},
                         {"default_male_voice", "Fenrir"},
                         {"default_female_voice", "Aoede"}};
  return v;
}

TEST(TtsGeneratorSettingsFile, MembersReadOneByOne) {
  TempDir dir;
  const fs::path file = dir / "tts_generator_settings.json";
  // A file that does not exist yet gives plain defaults and counts as no problem.
  EXPECT_EQ(tts_json(read_tts_generator(file).settings), tts_json(TtsGeneratorSettings{}));
  EXPECT_TRUE(read_tts_generator(file).problems.empty());
  write_file(file, saved_tts().dump(2));
  EXPECT_EQ(tts_json(read_tts_generator(file).settings), saved_tts());

  const json defaults = tts_json(TtsGeneratorSettings{});
  // The list holds merge_config as a whole and each member inside it. A wrong kind for the whole
  // group puts all four inner members back to their defaults, yet must be reported as one problem.
  const std::vector<json::json_pointer> members = {
      json::json_pointer("/merge_strategy"),
      json::json_pointer("/merge_config"),
      json::json_pointer("/merge_config/min_text_length"),
      json::json_pointer("/merge_config/max_text_length"),
      json::json_pointer("/merge_config/max_gap_seconds"),
      json::json_pointer("/merge_config/respect_gender"),
      json::json_pointer("/default_male_voice"),
      json::json_pointer("/default_female_voice"),
  };
  for (const auto& member : members) {
    std::vector<json> bad_values = wrong_kinds_for(saved_tts()[member]);
    // This is a string, so its kind is right, but it names no known strategy and must fall back
    // just the same.
    if (member.to_string() == "/merge_strategy") bad_values.push_back("fastest");
    for (const json& bad : bad_values) {
      SCOPED_TRACE(member.to_string() + " = " + bad.dump());
      json saved = saved_tts();
      saved[member] = bad;
      write_file(file, saved.dump(2));
      json expected = saved_tts();
      expected[member] = defaults[member];
      const auto read = read_tts_generator(file);
      EXPECT_EQ(tts_json(read.settings), expected);
      ASSERT_EQ(read.problems.size(), 1u);
      // The problem must name the last part of the path: for /merge_config/max_gap_seconds that is
      // max_gap_seconds.
      EXPECT_NE(read.problems[0].find(member.back()), std::string::npos) << read.problems[0];
      // With no api_keys member in the file the optional stays unset, which differs from being set
      // to an empty list.
      EXPECT_FALSE(read.legacy_api_keys);
    }
  }
}

TEST(TtsGeneratorSettingsFile, LegacyKeysAndWriting) {
  TempDir dir;
  const fs::path file = dir / "tts_generator_settings.json";
  // Array entries are trimmed, and blank or non-string ones skipped, so the five entries of the
  // first case give k1 and k2. A member that is no array still counts as found, with an empty
  // list.
  struct Case {
    json keys;
    std::vector<std::string> expected;
  } cases[] = {
      {json::array({" k1 ", "", 5, "   ", "k2"}), {"k1", "k2"}},
      {"k1", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    json saved = saved_tts();
    saved["api_keys"] = c.keys;
    write_file(file, saved.dump(2));
    auto read = read_tts_generator(file);
    ASSERT_TRUE(read.legacy_api_keys);
    EXPECT_EQ(*read.legacy_api_keys, c.expected);
    EXPECT_EQ(tts_json(read.settings), saved_tts());
    ASSERT_TRUE(drop_tts_generator_legacy_keys(file));
    // Dropping the keys must leave the other members with their values and order unchanged.
    EXPECT_EQ(json::parse(read_file(file)), saved_tts());
  }
  TtsGeneratorSettings s;
  s.default_female_voice = "Zephyr";
  ASSERT_TRUE(write_tts_generator(file, s));
  // Compares the exact text, so indentation and member order are part of what the writer must
  // keep.
  EXPECT_EQ(read_file(file), tts_json(s).dump(2));
}

// A file broken by hand after the screen read it (the keyring answered later, the user is still
// in their editor): no writer of the file moves it or writes over it; one copy is kept beside it.
TEST(TtsGeneratorSettingsFile, NoWriterMovesOrWritesOverAFileThatDoesNotParse) {
  TempDir dir;
  const fs::path file = dir / "tts_generator_settings.json";
  json saved = saved_tts();
  saved["api_keys"] = json::array({"k1"});
  // Puts a comma before the last closing brace, which the JSON parser refuses. Both dumps give the
  // same text, so the position found in one fits the other.
  const std::string broken = saved.dump(2).insert(saved.dump(2).rfind('}'), ",");
  TtsGeneratorSettings changed;
  changed.default_female_voice = "Aoede";
  const std::pair<const char*, std::function<bool()>> writers[] = {
      {"the old keys dropped", [&] { return drop_tts_generator_legacy_keys(file); }},
      {"the whole object", [&] { return write_tts_generator(file, changed); }},
      {"what the screen changed", [&] { return save_tts_generator(file, changed, TtsGeneratorSettings{}); }},
  };
  for (const auto& [name, write_it] : writers) {
    SCOPED_TRACE(name);
    // Each writer starts from an emptied folder; a copy left by the one before would otherwise be
    // counted again below.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    write_file(file, broken);
    EXPECT_FALSE(write_it());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read_file(file), broken);
    int copies = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) {
        ++copies;
        EXPECT_EQ(read_file(e.path()), broken) << e.path();
      }
    EXPECT_EQ(copies, 1);
  }
}

// A settings file that cannot be written (a file where its folder should be) says why once.
TEST(TtsGeneratorSettingsFile, AFailedWriteIsReportedOnce) {
  TempDir dir;
  // A regular file takes the folder's name, so the settings path below it can be neither created
  // nor opened.
  write_file(dir / "cache", "not a folder");
  log::Capture capture;
  std::string error;
  EXPECT_FALSE(write_tts_generator(dir / "cache" / "tts_generator_settings.json", {}, &error));
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(count_of(capture.text(), "Error saving settings: " + error), 1u) << capture.text();
  // The first count finds the full log line, this one the bare reason anywhere; together they rule
  // out a second line that words the same failure differently.
  EXPECT_EQ(count_of(capture.text(), error), 1u) << capture.text();
}

// A value of the right kind that no control can show (a hand edit, another tool's file) falls
// back to its default, and the reader names it with what the file held.
TEST(TtsGeneratorSettingsFile, ValuesOutsideTheirRangeFallBackAndAreNamed) {
  TempDir dir;
  const fs::path file = dir / "tts_generator_settings.json";
  const json defaults = tts_json(TtsGeneratorSettings{});
  struct Case {
    const char* member;
    json value;
  } cases[] = {
      {"/merge_config/min_text_length", 1000000000}, {"/merge_config/min_text_length", 0},
      {"/merge_config/max_text_length", 1000000000}, {"/merge_config/max_text_length", -5},
      {"/merge_config/max_gap_seconds", -3},         {"/merge_config/max_gap_seconds", 99.5},
      {"/default_male_voice", "Nobody"},             {"/default_female_voice", "Charon"},
  };
  for (const auto& c : cases) {
    const json::json_pointer at(c.member);
    SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
    json saved = saved_tts();
    saved[at] = c.value;
    write_file(file, saved.dump(2));
    json expected = saved_tts();
    expected[at] = defaults[at];
    const auto read = read_tts_generator(file);
    EXPECT_EQ(tts_json(read.settings), expected);
    ASSERT_EQ(read.problems.size(), 1u);
    // The value is expected as JSON text after the name, as in max_gap_seconds: 99.5, so a string
    // keeps its quotes.
    EXPECT_NE(read.problems[0].find(at.back() + ": " + c.value.dump()), std::string::npos) << read.problems[0];
  }
  // The ends of each range are values like any other.
  json edges = saved_tts();
  edges["merge_config"] = {{"min_text_length", 10}, {"max_text_length", 300}, {"max_gap_seconds", 0.5}, {"respect_gender", true}};
  write_file(file, edges.dump(2));
  EXPECT_EQ(tts_json(read_tts_generator(file).settings), edges);
  // Checked as well as the values, since a fallback to a default equal to the edge value would go
  // unnoticed in the comparison alone.
  EXPECT_TRUE(read_tts_generator(file).problems.empty());
}

}  // namespace
}  // namespace calderix::settings
