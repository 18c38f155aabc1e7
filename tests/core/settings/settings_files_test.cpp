// The settings files read member by member: for every file and every member, a member of the
// wrong kind (null, a number, a list, an object, a text where a number belongs) leaves only
// itself at its default and every other member as saved.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "core/ai/script_settings.h"
#include "core/settings/ai_apis.h"
#include "core/settings_json.h"
#include "core/util/log.h"
#include "fakes/json_kinds.h"
#include "fakes/test_support.h"

namespace calderix::settings {
namespace {
using ai::script_options;
using ai::ScriptDefaults;
using ai::script_option_keys;
namespace fs = std::filesystem;
using calderix::testing::TempDir;
using calderix::testing::count_of;
using calderix::testing::wrong_kinds_for;
using calderix::testing::read_file;
using calderix::testing::write_file;

// Every script option saved with a value that is not its default.
const json& saved_script_options() {
  static const json v = {{"model", "gemini-2.5-pro"},  {"visual_style", "Anime"},     {"character_style", "Chibi"},
                         {"shot_type", "Close-up"},     {"dimension", "2D"},          {"aspect_ratio", "16:9"},
                         {"scene_count_mode", "min"},   {"min_scenes", 12},           {"max_scenes_per_chunk", 20},
                         {"audio_mode", "dialogue"},    {"subtitle_language", "Vietnamese"},
                         {"voiceover_gender", "Male"},  {"no_text_in_video", true},   {"overall_context", "A port town."}};
  return v;
}

TEST(SettingsFiles, ScreenScriptOptionsTakeEachMemberOnlyOfItsKind) {
  const json defaults = script_options(json::object(), ScriptDefaults::Screen);
  ASSERT_EQ(script_options(saved_script_options(), ScriptDefaults::Screen), saved_script_options());
  for (const auto& k : script_option_keys()) {
    const std::string name(k.name);
    for (const json& bad : wrong_kinds_for(saved_script_options()[name])) {
      SCOPED_TRACE(name + " = " + bad.dump());
      json file = saved_script_options();
      file[name] = bad;
      json expected = saved_script_options();
      expected[name] = defaults[name];
      EXPECT_EQ(script_options(file, ScriptDefaults::Screen), expected);
    }
  }
  // A whole number written as 12.0 is still that number.
  json file = saved_script_options();
  file["min_scenes"] = 12.0;
  EXPECT_EQ(script_options(file, ScriptDefaults::Screen)["min_scenes"], 12);
}

const json& saved_custom_api() {
  static const json v = {{"name", "Mine"}, {"api_key", "sk-1"}, {"endpoint", "https://x/v1"}, {"description", "Ours"}};
  return v;
}

TEST(SettingsFiles, CustomAiApisMembersReadOneByOne) {
  TempDir dir;
  const fs::path file = dir / "custom_ai_apis.json";
  EXPECT_TRUE(read_custom_ai_apis(file).entries.empty());
  EXPECT_TRUE(read_custom_ai_apis(file).error.empty());
  for (const char* member : {"name", "api_key", "endpoint", "description"}) {
    for (const json& bad : wrong_kinds_for(saved_custom_api()[member])) {
      SCOPED_TRACE(std::string(member) + " = " + bad.dump());
      json entry = saved_custom_api();
      entry[member] = bad;
      // Entries that are not objects are passed over; the others still read.
      write_file(file, json::array({entry, 5, nullptr, saved_custom_api()}).dump(2));
      const auto read = read_custom_ai_apis(file);
      ASSERT_EQ(read.entries.size(), 2u);
      const auto& e = read.entries[0];
      EXPECT_EQ(e.name, std::string(member) == "name" ? std::nullopt : std::optional<std::string>("Mine"));
      EXPECT_EQ(e.api_key, std::string(member) == "api_key" ? "" : "sk-1");
      EXPECT_EQ(e.endpoint, std::string(member) == "endpoint" ? "" : "https://x/v1");
      EXPECT_EQ(e.description, std::string(member) == "description" ? "" : "Ours");
      EXPECT_EQ(read.entries[1].name, "Mine");
    }
  }
  write_file(file, R"({"name": "not a list"})");
  EXPECT_EQ(read_custom_ai_apis(file).error, "not a list");

  // Clearing the keys of some entries leaves everything else as it is.
  write_file(file, json::array({saved_custom_api(), "x", saved_custom_api()}).dump());
  ASSERT_TRUE(clear_custom_ai_api_keys(file, {1}));
  const json after = json::parse(read_file(file));
  EXPECT_EQ(after[0], saved_custom_api());
  EXPECT_EQ(after[1], "x");
  EXPECT_EQ(after[2]["api_key"], "");
  EXPECT_EQ(after[2]["name"], "Mine");
}

// An account's list lies in a folder of its own, whatever the account's name holds; ids
// are read and written with the entries.
TEST(SettingsFiles, CustomAiApisFileIsOneFolderPerAccount) {
  const fs::path cache = "/c/.cache";
  EXPECT_EQ(custom_ai_apis_file(cache, ""), cache / "custom_ai_apis.json");
  struct Case {
    const char* account;
    const char* folder;
  } cases[] = {{"ana", "ana"}, {"a/b", "a%2Fb"}, {"../x", "..%2Fx"}, {"..", "%2E."}, {".", "%2E"}, {"Bé Ana", "B%C3%A9%20Ana"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const fs::path file = custom_ai_apis_file(cache, c.account);
    EXPECT_EQ(file, cache / "accounts" / c.folder / "custom_ai_apis.json");
    EXPECT_EQ(file.parent_path().parent_path(), cache / "accounts");
  }
  TempDir dir;
  const fs::path file = custom_ai_apis_file(dir.path(), "ana");
  ASSERT_TRUE(write_custom_ai_apis(file, {{"One", "id-1", "https://one.example", "", ""}, {std::nullopt, "", "", "", ""}}));
  const auto read = read_custom_ai_apis(file);
  ASSERT_TRUE(read.exists);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].id, "id-1");
  EXPECT_EQ(read.entries[1].id, "");
  EXPECT_FALSE(read_custom_ai_apis(dir.path() / "none.json").exists);
}

TEST(SettingsFiles, LegacyApiKeysTakeOnlyTextsAndTheFileGoesWhenNothingIsLeft) {
  TempDir dir;
  const fs::path file = dir / "api_keys.json";
  EXPECT_FALSE(read_legacy_api_keys(file));
  write_file(file, R"({"gemini_api_key": "g", "cohere": 5, "deepseek": null, "openai_chatgpt": [], "youtube_api_key": ""})");
  const auto keys = read_legacy_api_keys(file);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::map<std::string, std::string>{{"gemini_api_key", "g"}}));
  remove_legacy_api_keys(file, {"gemini_api_key"});
  EXPECT_FALSE(fs::exists(file));

  write_file(file, R"({"gemini_api_key": "g", "cohere": "c"})");
  remove_legacy_api_keys(file, {"gemini_api_key"});
  EXPECT_EQ(json::parse(read_file(file)), (json{{"cohere", "c"}}));
}

// A settings file that cannot be written (a file where its folder should be) says why once.
TEST(SettingsFiles, FailedWritesAreReportedOnce) {
  TempDir dir;
  write_file(dir / "cache", "not a folder");
  const fs::path folder = dir / "cache";
  struct Case {
    const char* name;
    std::function<bool(std::string*)> write;
    std::string line;
  } cases[] = {
      {"settings.json", [&](std::string* e) { return set("language", "vi", e, folder / "settings.json"); },
       "Error saving " + (folder / "settings.json").string() + ": "},
      {"custom apis", [&](std::string* e) { return write_custom_ai_apis(folder / "custom_ai_apis.json", {}, e); },
       "Error saving custom APIs: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    std::string error;
    EXPECT_FALSE(c.write(&error));
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(count_of(capture.text(), c.line + error), 1u) << capture.text();
    EXPECT_EQ(count_of(capture.text(), error), 1u) << capture.text();
  }
}

}  // namespace
}  // namespace calderix::settings

namespace calderix::settings {
namespace {

// What a hand edit or a full disk leaves in settings.json: a file that does not parse is
// copied aside once, however often it is read, stays in place, and no update writes over it;
// an empty file holds nothing to lose and is written as usual.
TEST(SettingsUnreadable, AFileThatDoesNotParseIsCopiedOnceAndNotWrittenOver) {
  struct Case {
    const char* text;
    bool unreadable;
  } cases[] = {
      {R"({"language": "vi", "api_key": "AIzaOLD",})", true},
      {R"({"language": "vi" // mine
})", true},
      {R"(["vi"])", true},
      {R"({"language": "vi", "min_scenes": 5)", true},  // cut off
      {"", false},
      {R"({"language": "vi"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    write_file(file, c.text);
    const auto first = read_checked(file);
    const auto again = read_checked(file);
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      copies += e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0;
    EXPECT_EQ(first.unreadable.has_value(), c.unreadable);
    EXPECT_EQ(copies, c.unreadable ? 1u : 0u);
    if (c.unreadable) {
      EXPECT_EQ(first.unreadable->copy, again.unreadable->copy);
      EXPECT_EQ(read_file(first.unreadable->copy), c.text);
    }
    std::string error;
    EXPECT_EQ(set("language", "en", &error, file), !c.unreadable) << error;
    if (c.unreadable) EXPECT_EQ(read_file(file), c.text);
    else EXPECT_EQ(json::parse(read_file(file))["language"], "en");
  }
}

// A blank file (a full disk, a `touch`, an editor that saved nothing but a line end, or only
// its byte order mark, as Notepad saves an emptied file) holds nothing to lose: it reads as
// empty, a write replaces it, and no copy of it is left beside it.
TEST(SettingsUnreadable, ABlankFileReadsEmptyAndLeavesNoCopy) {
  for (const char* text : {"", "\n", "  \r\n\t ", "\xEF\xBB\xBF", "\xEF\xBB\xBF\r\n"}) {
    SCOPED_TRACE(json(text).dump());
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    write_file(file, text);
    const auto read = read_checked(file);
    EXPECT_FALSE(read.unreadable.has_value());
    EXPECT_EQ(read.value, json::object());
    EXPECT_FALSE(not_writable(file, json::object()).has_value());
    std::string error;
    EXPECT_TRUE(set("language", "vi", &error, file)) << error;
    EXPECT_EQ(json::parse(read_file(file))["language"], "vi");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() != ".lock") left.push_back(e.path().filename().string());  // the writers' lock
    EXPECT_EQ(left, std::vector<std::string>{"settings.json"});
  }
}

}  // namespace
}  // namespace calderix::settings
