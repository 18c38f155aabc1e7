/*
 * Checks settings.json from both sides: what callers get from a file that is whole, missing or
 * broken, and what writers leave on disk. The fixture puts the studio's base folder in a temporary
 * one, so calls without a path and the tests' own path() meet at the same file. Tests write raw
 * text there, call the settings functions, then compare the returned values and the file's bytes.
 * The script options tests need no file, as they pass JSON straight in. Writers have to read the
 * file again before changing it, which the stale-read and concurrency tests depend on.
 */
#include "core/settings_json.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "core/ai/script_settings.h"
#include "core/config.h"
#include "fakes/test_support.h"

namespace calderix::settings {
namespace {
using ai::script_options;
using ai::ScriptDefaults;
using ai::script_option_keys;
using calderix::testing::TempDir;
using calderix::testing::read_file;
using calderix::testing::write_file;

// The base folder is process-wide state, so it is set before each test and reset after it. gtest
// runs TearDown before the fixture's members are destroyed, so the reset comes while dir still
// exists.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { config::set_base_dir_for_testing(dir.path()); }
  void TearDown() override { config::reset_dirs_for_testing(); }
  // Spelled out here rather than taken from settings::file(), so that the tests also pin where the
  // default file lies.
  std::filesystem::path path() const { return dir / ".cache/settings.json"; }
  TempDir dir;
};

TEST_F(SettingsTest, ScriptOptionsTakeTheFilesValueElseTheReadersDefault) {
  // Key order is the local API's answer order; the two readers differ on three keys.
  const json screen = script_options(json::object(), ScriptDefaults::Screen);
  const json api = script_options(json::object(), ScriptDefaults::Api);
  // Comparing the dumped text fixes the order of the keys along with their values.
  EXPECT_EQ(screen.dump(),
            R"({"model":"gemini-2.5-flash","visual_style":"Default","character_style":"Default",)"
            R"("shot_type":"Default","dimension":"Default","aspect_ratio":"9:16",)"
            R"("scene_count_mode":"auto","min_scenes":5,"max_scenes_per_chunk":10,)"
            R"("audio_mode":"narrator","subtitle_language":"English",)"
            R"("voiceover_gender":"Auto-detect","no_text_in_video":false,"overall_context":""})");
  // Collecting the differences checks both ways: a fourth differing key fails the comparison, and
  // so does one of the three turning equal. screen is const, so its operator[] needs each name to
  // be present; both readers must give the same keys.
  json differ = json::object();
  for (const auto& [name, value] : api.items())
    if (screen[name] != value) differ[name] = value;
  EXPECT_EQ(differ, (json{{"visual_style", "Cinematic"}, {"shot_type", "Dynamic"}, {"dimension", "3D"}}));

  // A key present in the file counts whatever its value (null and wrong types included);
  // keys that are not options stay out.
  const json file = {{"language", "vi"},   {"api_key", "secret"},  {"dimension", "2D"},
                     {"min_scenes", "many"}, {"subtitle_language", nullptr}};
  const json got = script_options(file, ScriptDefaults::Api);
  // Three of the file's five keys are options, and the other eleven come from the defaults.
  EXPECT_EQ(got.size(), 14u);
  EXPECT_EQ(got["dimension"], "2D");
  // The Api reader hands a value of the wrong kind through unchanged. The Screen reader is held to
  // the opposite rule in the settings files tests, where such a member falls back to its default.
  EXPECT_EQ(got["min_scenes"], "many");
  EXPECT_TRUE(got["subtitle_language"].is_null());
  EXPECT_EQ(got["visual_style"], "Cinematic");
  EXPECT_FALSE(got.contains("language"));
  EXPECT_FALSE(got.contains("api_key"));
  // A root that is not an object counts as holding no keys, so it gives the defaults and no error.
  EXPECT_EQ(script_options(json::array(), ScriptDefaults::Screen), screen);
}

// A run's options from what the screen or a node chose: ScriptOptions' own defaults, with the
// choices put over them. The screen's "Default" means no style, or ScriptOptions' own shot and
// dimension; a member of another kind leaves its default.
TEST(ScriptRunOptions, ChoicesOverTheOptionsOwnDefaults) {
  using ai::ScriptOptions;
  using ai::script_run_options;
  const ScriptOptions d;
  struct Case {
    const char* name;
    json chosen;
    // Gets a copy of the defaults and changes only what the case should change; an empty function
    // therefore says that the choices have no effect.
    std::function<void(ScriptOptions&)> expect;  // what differs from ScriptOptions' own
  };
  const std::vector<Case> cases = {
      {"nothing chosen", json::object(), [](ScriptOptions&) {}},
      {"not an object", json::array({1}), [](ScriptOptions&) {}},
      {"the screen's defaults", script_options(json::object(), ScriptDefaults::Screen),
       [](ScriptOptions& o) {
         // The screen's shot_type and dimension are "Default" too but are not set here, because
         // they must end as ScriptOptions' own values. The same goes for the rest: the screen's
         // model, 9:16 and 5 scenes have to agree with the struct's defaults, or this case fails.
         o.visual_style.reset();
         o.character_style.reset();
         o.subtitle_language = "English";
         o.voiceover_gender = "Auto-detect";
       }},
      {"choices", {{"shot_type", "Intimate Close-ups"}, {"dimension", "2D"}, {"visual_style", "Pixel Art"},
                   {"min_scenes", 12.0}, {"no_text_in_video", true}, {"model", "deepseek-chat"}},
       [](ScriptOptions& o) {
         o.shot_type = "Intimate Close-ups";
         o.dimension = "2D";
         o.visual_style = "Pixel Art";
         // Chosen as 12.0: a whole number in floating form is taken as the integer.
         o.min_scenes = 12;
         o.no_text_in_video = true;
         o.model = "deepseek-chat";
       }},
      // Ordinary texts that only look like the screen's words.
      {"a style named like a choice", {{"visual_style", "Default Anime"}, {"subtitle_language", "none"}},
       [](ScriptOptions& o) {
         o.visual_style = "Default Anime";
         // The match is exact and minds case: "none" stays as a language name, while "None" in the
         // next case means no subtitles language at all.
         o.subtitle_language = "none";
       }},
      {"no subtitle language", {{"subtitle_language", "None"}}, [](ScriptOptions&) {}},
      {"a dialogue has no narrator's voice", {{"audio_mode", "dialogue"}, {"voiceover_gender", "Male"}},
       [](ScriptOptions& o) { o.audio_mode = "dialogue"; }},
      {"a narrator's voice", {{"voiceover_gender", "Male"}}, [](ScriptOptions& o) { o.voiceover_gender = "Male"; }},
      {"members of other kinds", {{"model", nullptr}, {"min_scenes", "many"}, {"no_text_in_video", "yes"},
                                  {"shot_type", json::array()}, {"aspect_ratio", json::object()}},
       [](ScriptOptions&) {}},
      {"numbers and booleans as text", {{"aspect_ratio", 1}, {"overall_context", true}},
       [](ScriptOptions& o) {
         // A text member takes a number or a boolean as its text, but null, a list or an object
         // leaves the default. It does not work the other way: the text "many" for min_scenes is
         // not read as a number.
         o.aspect_ratio = "1";
         o.overall_context = "true";
       }},
  };
  // Turns the struct into JSON so that one comparison covers it and a failure prints the values.
  // An unset optional becomes null, which keeps it apart from an empty text. A member not listed
  // here is not compared, so a new one has to be added.
  auto fields = [](const ScriptOptions& o) {
    return json{{"model", o.model},
                {"visual_style", o.visual_style ? json(*o.visual_style) : json()},
                {"character_style", o.character_style ? json(*o.character_style) : json()},
                {"shot_type", o.shot_type},
                {"dimension", o.dimension},
                {"aspect_ratio", o.aspect_ratio},
                {"scene_count_mode", o.scene_count_mode},
                {"min_scenes", o.min_scenes},
                {"max_scenes_per_chunk", o.max_scenes_per_chunk},
                {"no_text_in_video", o.no_text_in_video},
                {"subtitle_language", o.subtitle_language ? json(*o.subtitle_language) : json()},
                {"voiceover_gender", o.voiceover_gender ? json(*o.voiceover_gender) : json()},
                {"overall_context", o.overall_context},
                {"audio_mode", o.audio_mode}};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptOptions expected = d;
    c.expect(expected);
    EXPECT_EQ(fields(script_run_options(c.chosen)), fields(expected));
  }
}

TEST_F(SettingsTest, BrokenFilesReadEmptyAndAreNotWrittenOverButCopiedOnce) {
  struct Case {
    const char* name;
    const char* content;
  };
  // Only the first does not parse. The other two are valid JSON whose root is not an object, and
  // they must be treated the same way.
  const Case cases[] = {{"not json", R"({"language": )"}, {"a list", R"(["vi"])"}, {"a text", R"("vi")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copies of the case before, so the count below belongs to this file alone.
    std::filesystem::remove_all(dir / ".cache");
    write_file(path(), c.content);
    EXPECT_EQ(read(), json::object());
    EXPECT_EQ(language(), "en");
    EXPECT_EQ(read_file(path()), c.content);  // a read never moves the user's file

    // Written over, the settings it holds would be lost: it stays until it is fixed, and a
    // copy of it is kept once.
    EXPECT_FALSE(set_language("vi"));
    EXPECT_FALSE(set_language("vi"));
    EXPECT_EQ(read_file(path()), c.content);
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / ".cache"))
      if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) {
        ++kept;
        EXPECT_EQ(read_file(e.path()), c.content);
      }
    // One copy, although two reads and two refused writes have met the broken file by now.
    EXPECT_EQ(kept, 1);
  }
  // Missing file, and a language that is not text.
  std::filesystem::remove_all(dir / ".cache");
  EXPECT_EQ(read(), json::object());
  EXPECT_EQ(language(), "en");
  // This file parses, so only the member of the wrong kind falls back.
  write_file(path(), R"({"language": 7})");
  EXPECT_EQ(language(), "en");
}

// The way out replaces the file only while it still does not parse: pressed a second time, or
// after another studio (or the user's editor) fixed the file, it leaves the file as it is.
TEST_F(SettingsTest, StartFromTheDefaultsReplacesOnlyAFileThatStillDoesNotParse) {
  // The comma before the closing brace is what keeps this from parsing.
  const std::string broken = R"({"language": "vi", "model": "gemini-2.5-pro",})";
  const json start = {{"language", "vi"}};
  // Returns the copies' contents, not their names, so one comparison checks both how many there
  // are and what they hold.
  auto copies = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / ".cache"))
      if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) out.push_back(read_file(e.path()));
    return out;
  };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // what happens between the notice and the press
    std::string file_after;           // empty: `start`
  };
  const std::string fixed = R"({"language": "vi", "model": "gemini-2.5-pro"})";
  const Case cases[] = {
      {"still broken", [] {}, ""},
      {"fixed by another writer", [&] { write_file(path(), fixed); }, fixed},
      {"pressed twice", [&] { ASSERT_FALSE(start_from_defaults(path(), start).empty()); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / ".cache");
    write_file(path(), broken);
    ASSERT_TRUE(read_checked(path()).unreadable);  // the notice's read keeps its copy
    c.meanwhile();
    // Taken after meanwhile, so it is the file as the press finds it.
    const std::string before = read_file(path());
    std::string error;
    const auto copy = start_from_defaults(path(), start, &error);
    EXPECT_EQ(error, "");
    // Pressed twice, the first press has already written start, so before is no longer broken and
    // the second press belongs in the other branch, though file_after is empty.
    if (c.file_after.empty() && before == broken) {
      EXPECT_EQ(read_file(copy), broken);
      EXPECT_EQ(json::parse(read_file(path())), start);
    } else {
      // Nothing to get out of: the file that reads is kept, and no copy is made of it.
      EXPECT_TRUE(copy.empty());
      EXPECT_EQ(read_file(path()), before);
    }
    // Holds in each case: the press reuses the copy made by read_checked and adds none.
    EXPECT_EQ(copies(), std::vector<std::string>{broken});
  }
}

TEST_F(SettingsTest, WritesKeepKeysSetElsewhereSinceTheLastRead) {
  write_file(path(), R"({"model": "gemini-2.5-pro", "program_paths": {"ffmpeg": "/opt/ff"}})");
  const json seen = read();
  // Another process writes meanwhile; this process's earlier read must not be written back.
  write_file(path(), R"({"model": "deepseek-chat", "program_paths": {"ffmpeg": "/opt/ff"}, "theirs": 1})");
  // Must start from the file as it is now. Built on the earlier read, the write would bring back
  // gemini-2.5-pro and drop "theirs".
  ASSERT_TRUE(set_language("vi"));
  ASSERT_TRUE(merge(json{{"min_scenes", 7}, {"no_text_in_video", true}}));
  EXPECT_EQ(seen["model"], "gemini-2.5-pro");
  EXPECT_EQ(read(), (json{{"model", "deepseek-chat"},
                          {"program_paths", {{"ffmpeg", "/opt/ff"}}},
                          {"theirs", 1},
                          {"language", "vi"},
                          {"min_scenes", 7},
                          {"no_text_in_video", true}}));
  // As the store writes it: indent of two, non-ASCII kept.
  ASSERT_TRUE(set(ai::script_key::overall_context, "Tiếng Việt"));
  EXPECT_NE(read_file(path()).find("\n  \"overall_context\": \"Tiếng Việt\""), std::string::npos);
  // A change that declines writes nothing.
  const auto before = read_file(path());
  // Declining is not a failure: update still returns true, and the cleared object is thrown away.
  EXPECT_TRUE(update([](json& obj) {
    obj.clear();
    return false;
  }));
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(SettingsTest, ConcurrentWritersOfDifferentKeysInThreadsAndAnotherProcessLoseNothing) {
  constexpr int kRounds = 50;
  write_file(path(), R"({"kept": true})");
  const auto target = path();
  // Forked before the threads start, since a child copies only the calling thread and could
  // inherit a lock that another one held.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so gtest's reporting and the fixture's teardown run in the
  // parent only.
  if (child == 0) {
    bool ok = true;
    // set stands before && so that a failed round does not skip the later writes.
    for (int i = 1; i <= kRounds; ++i) ok = set("child", i, nullptr, target) && ok;
    ::_exit(ok ? 0 : 1);
  }
  auto writer = [&target](const char* name) {
    for (int i = 1; i <= kRounds; ++i) set(name, i, nullptr, target);
  };
  std::thread a(writer, "thread_a");
  std::thread b(writer, "thread_b");
  // The test's own thread is the fourth writer. Round 50 is even, so the last language written is
  // "en".
  for (int i = 1; i <= kRounds; ++i) set_language(i % 2 ? "vi" : "en");
  // Both joins come before the assertions below: a failed ASSERT returns at once, and destroying a
  // thread not yet joined ends the process.
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const json end = read();
  // kept, child, thread_a, thread_b and language; a writer that put back an old copy of the file
  // could lose a key or leave an older count.
  EXPECT_EQ(end.size(), 5u);
  for (const char* k : {"child", "thread_a", "thread_b"}) EXPECT_EQ(end.value(k, 0), kRounds) << k;
  EXPECT_EQ(end["kept"], true);
  EXPECT_EQ(end["language"], "en");
}

TEST_F(SettingsTest, OneFileBesideTheExecutableWhateverTheWorkingFolder) {
  TempDir work;
  config::set_work_dir_for_testing(work.path());
  EXPECT_EQ(file(), dir / ".cache/settings.json");
  ASSERT_TRUE(set(ai::script_key::model, "gemini-2.5-pro"));
  EXPECT_EQ(read(dir / ".cache/settings.json"), (json{{"model", "gemini-2.5-pro"}}));
  EXPECT_FALSE(std::filesystem::exists(work / ".cache"));
}

TEST_F(SettingsTest, ProgramPathFromEnvironmentThenSettingsThenName) {
  struct Case {
    const char* name;
    const char* env_name;
    const char* env;       // nullptr: unset
    const char* settings;  // settings.json content
    const char* expected;
  };
  // An empty environment value counts as unset. An empty or non-text path, a program_paths that is
  // not an object, and a file that is cut off all end at the bare program name.
  const Case cases[] = {
      {"yt-dlp", "CALDERIX_YT_DLP", nullptr, "{}", "yt-dlp"},
      {"yt-dlp", "CALDERIX_YT_DLP", nullptr, R"({"program_paths": {"yt-dlp": "/opt/yt"}})", "/opt/yt"},
      {"yt-dlp", "CALDERIX_YT_DLP", "/env/yt", R"({"program_paths": {"yt-dlp": "/opt/yt"}})", "/env/yt"},
      {"yt-dlp", "CALDERIX_YT_DLP", "", R"({"program_paths": {"yt-dlp": "/opt/yt"}})", "/opt/yt"},
      {"ffmpeg", "CALDERIX_FFMPEG", nullptr, R"({"program_paths": {"ffmpeg": ""}})", "ffmpeg"},
      {"ffmpeg", "CALDERIX_FFMPEG", nullptr, R"({"program_paths": {"ffmpeg": 3}})", "ffmpeg"},
      {"ffprobe", "CALDERIX_FFPROBE", nullptr, R"({"program_paths": ["ffprobe"]})", "ffprobe"},
      {"ffprobe", "CALDERIX_FFPROBE", nullptr, R"({"program_paths": )", "ffprobe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.settings);
    EXPECT_EQ(program_env_name(c.name), c.env_name);
    // The unset branch matters too: a variable from the shell running the tests would otherwise
    // win over the settings.
    if (c.env)
      ::setenv(c.env_name, c.env, 1);
    else
      ::unsetenv(c.env_name);
    write_file(path(), c.settings);
    EXPECT_EQ(program_path(c.name), c.expected);
    EXPECT_EQ(config::program_path(c.name), c.expected);
    ::unsetenv(c.env_name);
  }
}

}  // namespace
}  // namespace calderix::settings
