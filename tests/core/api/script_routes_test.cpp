// Script settings, character library and generation routes against the running server.
#include "api_test_support.h"
#include "core/ai/gemini_client.h"
#include "core/api/content_routes.h"
#include "core/settings_json.h"
#include "core/util/json_store.h"
#include "fakes/fake_server.h"

#include <thread>

namespace calderix::api::testing {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;

// Sends config, character and generate requests to a running server, then reads the settings and
// library files from disk to check what was really saved. Those two files are the shared state:
// tests seed them by hand, change them through the routes, and in two cases write to them from a
// second thread at the same time. The generate test has the script service call a fake model
// server, whose address is installed before the server starts. Rows in the config and character
// tables build on the file the row before them left, so their order matters.
class ScriptRoutesTest : public ApiServerTest {
 protected:
  void SetUp() override {
    ApiServerTest::SetUp();
    ContentRouteServices s;
    s.script.gemini_url = gemini.base_url();
    set_content_route_services_for_testing(s);
    port = start_server();
  }
  void TearDown() override {
    reset_content_route_services_for_testing();
    ApiServerTest::TearDown();
  }
  json settings_file() const { return json_store::load_object(settings::file()); }
  json characters_file() const { return json_store::read(character_library_file(), json::array()).value; }

  FakeServer gemini;
  int port = 0;
};

// The subtitle language is followed through the table: set to German, reset to the default English
// by a body that leaves it out, set to German again, kept by a null and kept again by a refused
// body.
TEST_F(ScriptRoutesTest, ConfigRoutes) {
  // No file: the 14 defaults in table order.
  Reply got = call(port, "GET", "/api/v1/script/config");
  ASSERT_EQ(got.status, 200);
  const json defaults = got.json_body()["config"];
  std::vector<std::string> keys;
  for (auto it = defaults.begin(); it != defaults.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 14u);
  EXPECT_EQ(keys.front(), "model");
  // Shows that the order of the table is kept: with sorted keys voiceover_gender would come after
  // overall_context.
  EXPECT_EQ(keys.back(), "overall_context");
  EXPECT_EQ(defaults["visual_style"], "Cinematic");
  EXPECT_EQ(defaults["voiceover_gender"], "Auto-detect");

  // The seed mixes a value the route must hide (api_key), one of the wrong kind (min_scenes) and a
  // language that a later PUT has to leave as "vi".
  ASSERT_TRUE(json_store::write(settings::file(),
                                json{{"language", "vi"}, {"api_key", "secret"}, {"subtitle_language", "French"},
                                     {"min_scenes", "odd"}}));
  got = call(port, "GET", "/api/v1/script/config");
  EXPECT_EQ(got.json_body()["config"]["min_scenes"], "odd");  // the file's value, whatever it is
  EXPECT_EQ(got.body.find("secret"), std::string::npos);

  struct Case {
    // The start of the name also steers the loop: "null" skips one comparison and "a partial" sets
    // German again, so renaming a row changes what is checked.
    const char* name;
    json body;
    int status;
    json expect_file;  // members the file must then hold
  } cases[] = {
      {"a partial body writes the other defaults", json{{"model", "deepseek-chat"}}, 200,
       json{{"model", "deepseek-chat"}, {"visual_style", "Cinematic"}, {"language", "vi"}, {"subtitle_language", "English"}}},
      {"null keeps the stored value", json{{"subtitle_language", nullptr}, {"subtitle_language", nullptr}}, 200,
       json{{"subtitle_language", "English"}, {"model", "gemini-2.5-flash"}}},
      {"a wrong type is refused", json{{"min_scenes", "many"}}, 422, json{{"model", "gemini-2.5-flash"}}},
  };
  // Makes the stored value differ from the default, so the "English" expected by the first row
  // must come from its PUT.
  ASSERT_TRUE(settings::set("subtitle_language", "German", nullptr, settings::file()));
  for (const auto& c : cases) {
    got = call(port, "PUT", "/api/v1/script/config", c.body.dump());
    EXPECT_EQ(got.status, c.status) << c.name << got.body;
    const json file = settings_file();
    // Only the listed members are compared. In the null row subtitle_language is passed over here,
    // since the check after the loop covers it.
    for (auto it = c.expect_file.begin(); it != c.expect_file.end(); ++it)
      if (std::string(c.name).rfind("null", 0) != 0 || it.key() != "subtitle_language") {
        EXPECT_EQ(file[it.key()], it.value()) << c.name << " " << it.key();
      }
    if (c.status == 200) {
      EXPECT_EQ(got.json_body()["message"], "Configuration updated");
      EXPECT_FALSE(got.json_body()["config"].contains("api_key")) << c.name;
      EXPECT_EQ(file["api_key"], "secret");  // kept in the file, never answered
    }
    // The row just run wrote "English" over it; without this the null row would keep the default
    // and prove nothing.
    if (std::string(c.name).rfind("a partial", 0) == 0) { ASSERT_TRUE(settings::set("subtitle_language", "German", nullptr, settings::file())); }
  }
  EXPECT_EQ(settings_file()["subtitle_language"], "German");
}

// Three adds without an id and one with an id leave four characters; the rows then delete Bob and
// leave three, which the two refused requests must not change.
TEST_F(ScriptRoutesTest, CharacterRoutes) {
  Reply got = call(port, "GET", "/api/v1/script/characters");
  EXPECT_EQ(got.json_body(), (json{{"status", "success"}, {"count", 0}, {"characters", json::array()}}));

  // Added within one second without ids: distinct ids.
  std::vector<std::string> ids;
  for (const char* name : {"Ann", "Bob", "Cy"}) {
    got = call(port, "POST", "/api/v1/script/characters", json{{"name", name}, {"age", "30"}}.dump());
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json_body()["message"], std::string("Character '") + name + "' added");
    const json c = got.json_body()["character"];
    EXPECT_EQ(c.size(), 8u);
    EXPECT_EQ(c["type"], "Realistic");
    ids.push_back(c["id"]);
  }
  EXPECT_EQ(ids[0].rfind("char_", 0), 0u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  got = call(port, "POST", "/api/v1/script/characters", json{{"id", "hero"}, {"name", "Hé"}}.dump());
  EXPECT_EQ(got.json_body()["character"]["id"], "hero");
  EXPECT_EQ(characters_file().size(), 4u);

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string detail;
    size_t left;
  } cases[] = {
      {"delete one", "DELETE", "/api/v1/script/characters/" + ids[1], "", 200, "", 3},
      {"unknown id leaves the file", "DELETE", "/api/v1/script/characters/nobody", "", 404, "Character nobody not found", 3},
      {"a name is required", "POST", "/api/v1/script/characters", R"({"age": "3"})", 422, "", 3},
  };
  for (const auto& c : cases) {
    // The time of the last write gives away a refused request that rewrote the file with the same
    // content, which the size below would miss.
    const auto before = std::filesystem::last_write_time(character_library_file());
    got = call(port, c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.name << got.body;
    if (!c.detail.empty()) { EXPECT_EQ(got.json_body()["detail"], c.detail) << c.name; }
    if (c.status != 200) { EXPECT_EQ(std::filesystem::last_write_time(character_library_file()), before) << c.name; }
    EXPECT_EQ(characters_file().size(), c.left) << c.name;
  }
  EXPECT_NE(characters_file().dump().find("Hé"), std::string::npos);
  // Read as raw text because parsing turns an escaped and an unescaped letter into the same
  // string, so the parsed list cannot show how it was written.
  std::ifstream raw(character_library_file());
  std::string text((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"Hé\""), std::string::npos);  // unescaped, indented
  EXPECT_NE(text.find("\n  {"), std::string::npos);
}

// Both sides read, change and write the same two files. If either saved a copy it had read before
// the other's write, a character or a setting would be lost.
TEST_F(ScriptRoutesTest, ARouteAndTheStoreWritingTogetherKeepBoth) {
  constexpr int rounds = 25;
  std::thread screen([&] {
    for (int i = 0; i < rounds; ++i) {
      settings::set("language", "l" + std::to_string(i), nullptr, settings::file());
      // Ids made from the round number cannot repeat among themselves, so a missing entry in the
      // id set at the end points to the route's ids.
      json_store::update(character_library_file(), json::array(), [&](json& list) {
        list.push_back(json{{"id", "screen_" + std::to_string(i)}, {"name", "S"}});
        return true;
      });
    }
  });
  for (int i = 0; i < rounds; ++i) {
    EXPECT_EQ(call(port, "PUT", "/api/v1/script/config", json{{"overall_context", "c" + std::to_string(i)}}.dump()).status, 200);
    EXPECT_EQ(call(port, "POST", "/api/v1/script/characters", json{{"name", "R"}}.dump()).status, 200);
  }
  screen.join();
  const json file = settings_file();
  EXPECT_EQ(file["language"], "l" + std::to_string(rounds - 1));
  EXPECT_EQ(file["overall_context"], "c" + std::to_string(rounds - 1));
  const json list = characters_file();
  EXPECT_EQ(list.size(), 2u * rounds);
  std::set<std::string> ids;
  for (const auto& c : list) ids.insert(c["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 2u * rounds);  // route ids never collide, even within one second
}

// A library that cannot be read as a list of characters (a hand edit's trailing comma or
// comment, a cut-off write, a list nested one level deeper) is left as it is: every character
// route answers why, no route writes over it, and a copy of it is kept beside it once.
TEST_F(ScriptRoutesTest, ALibraryThatCannotBeReadIsNamedAndNeverWrittenOver) {
  const auto file = character_library_file();
  const std::string one = R"({"id": "char_1", "name": "Ann"})";
  struct Case {
    const char* name;
    std::string text;
    // Empty means no cause is checked, since an empty text is found in any detail.
    std::string cause;
  } cases[] = {
      {"trailing comma", "[" + one + ",\n]", ""},
      {"a comment", "// mine\n[" + one + "]", ""},
      {"cut off", "[" + one + ", {\"id\": \"char_2\", \"na", ""},
      {"nested one level deeper", "[[" + one + "]]", "one level deeper"},
      {"an object", "{\"characters\": [" + one + "]}", "not a list"},
  };
  auto copies = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
      if (e.path().filename().string().rfind("character_library.json.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
  };
  for (const auto& c : cases) {
    // Clears the copy left by the row before, so that the count of one below belongs to this text.
    for (const auto& p : copies()) std::filesystem::remove(p);
    calderix::testing::write_file(file, c.text);
    // The repeated GET at the end is the fourth refusal of the same text, and there must still be
    // one copy. The DELETE names an id that stands in the text, so a 404 would hide the cause.
    const struct {
      const char* method;
      const char* target;
      std::string body;
    } calls[] = {
        {"GET", "/api/v1/script/characters", ""},
        {"POST", "/api/v1/script/characters", json{{"name", "Bob"}}.dump()},
        {"DELETE", "/api/v1/script/characters/char_1", ""},
        {"GET", "/api/v1/script/characters", ""},
    };
    for (const auto& call_case : calls) {
      Reply got = call(port, call_case.method, call_case.target, call_case.body);
      EXPECT_EQ(got.status, 500) << c.name << " " << call_case.method << " " << got.body;
      const std::string detail = got.json_body().value("detail", "");
      EXPECT_EQ(detail.rfind("character_library.json could not be read (", 0), 0u) << c.name << " " << detail;
      EXPECT_NE(detail.find("not written over"), std::string::npos) << c.name << " " << detail;
      EXPECT_NE(detail.find(c.cause), std::string::npos) << c.name << " " << detail;
      EXPECT_EQ(calderix::testing::read_file(file), c.text) << c.name << " " << call_case.method;
    }
    ASSERT_EQ(copies().size(), 1u) << c.name;
    EXPECT_EQ(calderix::testing::read_file(copies()[0]), c.text) << c.name;
  }
  // Fixed by hand: the routes take it up at once.
  calderix::testing::write_file(file, "[" + one + "]");
  EXPECT_EQ(call(port, "GET", "/api/v1/script/characters").json_body()["count"], 1);
  EXPECT_EQ(call(port, "DELETE", "/api/v1/script/characters/char_1").status, 200);
  // An empty file (a `touch`) holds nothing to lose: it is written.
  calderix::testing::write_file(file, "");
  EXPECT_EQ(call(port, "POST", "/api/v1/script/characters", json{{"name", "Cy"}}.dump()).status, 200);
  EXPECT_EQ(characters_file().size(), 1u);
}

// A library that holds no text but blanks (an editor's empty save: a newline, a BOM alone,
// spaces) has nothing to lose, as an empty file has: it reads as no characters and the next
// add writes it.
TEST_F(ScriptRoutesTest, ALibraryOfOnlyBlanksReadsAsEmptyAndIsWritten) {
  const auto file = character_library_file();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a newline", "\n"},
      {"spaces and line ends", "  \r\n\t \n"},
      {"a BOM alone", "\xEF\xBB\xBF"},
      {"a BOM and a newline", "\xEF\xBB\xBF\r\n"},
  };
  // Each row writes the file anew, so the character added by the row before does not count and the
  // size must be 1 each time.
  for (const auto& c : cases) {
    calderix::testing::write_file(file, c.text);
    Reply got = call(port, "GET", "/api/v1/script/characters");
    EXPECT_EQ(got.status, 200) << c.name << " " << got.body;
    EXPECT_EQ(got.json_body().value("count", -1), 0) << c.name;
    got = call(port, "POST", "/api/v1/script/characters", json{{"name", "Cy"}}.dump());
    EXPECT_EQ(got.status, 200) << c.name << " " << got.body;
    EXPECT_EQ(characters_file().size(), 1u) << c.name;
  }
}

// The routes and the screen share the library through one module: adds from both sides at
// once all stay, beside what the file held.
TEST_F(ScriptRoutesTest, TheRoutesAndTheScreensLibraryShareOneFile) {
  const auto file = character_library_file();
  // The seeded entry has a member, notes, that the adds do not send, so a save that kept only
  // known members would be seen to drop it.
  calderix::testing::write_file(file, R"([{"id": "c1", "name": "Ann", "notes": {"kept": true}}])");
  constexpr int rounds = 25;
  std::thread screen([&] {
    const models::CharacterLibrary library;
    // The empty id makes the library choose one, as the route does for a body without an id. Both
    // choose at the same time, so the ids must differ across the two sides.
    for (int i = 0; i < rounds; ++i) EXPECT_TRUE(library.add(json{{"id", ""}, {"name", "S"}}).ok);
  });
  for (int i = 0; i < rounds; ++i)
    EXPECT_EQ(call(port, "POST", "/api/v1/script/characters", json{{"name", "R"}}.dump()).status, 200);
  screen.join();
  const json list = characters_file();
  // 25 from each side and the seeded one make 51. A wrong size stops the test before list[0] is
  // read.
  ASSERT_EQ(list.size(), 2u * rounds + 1);
  EXPECT_EQ(list[0]["notes"]["kept"], true);
  std::set<std::string> ids;
  for (const auto& c : list) ids.insert(c["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 2u * rounds + 1);
}

// The limit of ten characters applies to the trimmed text: ten blanks and a letter are 11
// characters, but one is left after trimming, so the answer is 400 as for the nine digits.
TEST_F(ScriptRoutesTest, Generate) {
  const char* path = "/v1beta/models/gemini-2.5-flash:generateContent";
  // The script is JSON written as text inside the model's answer. It holds only a title and one
  // segment id, so other members of the replied script were added by the service.
  gemini.on("POST", path, Answer::json(json{{"candidates", json::array({json{{"content", {{"parts", json::array({json{{"text", R"({"title": "Fox", "content": [{"segmentId": "seg_1"}]})"}}})}}}}})}}));
  // Reached by naming the model "broken" in the config, since the model name is part of the path.
  gemini.on("POST", "/v1beta/models/broken:generateContent", Answer::with_status(500, "down"));
  struct Case {
    const char* name;
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {"empty key", json{{"api_key", ""}, {"text", "A long enough story."}}, 400, "API key is required"},
      {"nine characters", json{{"api_key", "k"}, {"text", "123456789"}}, 400, "Text must be at least 10 characters"},
      {"ten blanks and a letter", json{{"api_key", "k"}, {"text", "          a"}}, 400, "Text must be at least 10 characters"},
      {"missing text", json{{"api_key", "k"}}, 422, ""},
      {"generated", json{{"api_key", "k"}, {"text", "The fox ran into the woods."},
                         {"config", {{"aspect_ratio", "16:9"}}}, {"characters", json::array({json{{"name", "Fox"}}})}},
       200, ""},
      {"service failure", json{{"api_key", "k"}, {"text", "The fox ran into the woods."}, {"config", {{"model", "broken"}}}},
       500, "Generation failed: "},
  };
  DocumentAnswers doc;
  for (const auto& c : cases) {
    Reply got = call(port, "POST", "/api/v1/script/generate", c.body.dump());
    EXPECT_EQ(got.status, c.status) << c.name << got.body;
    doc.record("POST", "/api/v1/script/generate", got);
    if (c.status == 400) { EXPECT_EQ(got.json_body()["detail"], c.detail) << c.name; }
    if (c.status == 500) { EXPECT_EQ(got.json_body()["detail"].get<std::string>().rfind(c.detail, 0), 0u) << got.body; }
    if (c.status == 200) {
      EXPECT_EQ(got.json_body()["script"]["title"], "Fox");
      // The fake's segment has no aspect ratio, so 16:9 was carried over from the request's
      // config.
      EXPECT_EQ(got.json_body()["script"]["content"][0]["aspectRatio"], "16:9");
      const std::string prompt = gemini.requests().back().json()["contents"][0]["parts"][0]["text"];
      // The story writes "fox" in small letters and find minds the case, so this match cannot come
      // from the story; the name is given in characters.
      EXPECT_NE(prompt.find("Fox"), std::string::npos);
    }
  }
  EXPECT_EQ(doc.faults(port, tmp_.path()), "");
}

}  // namespace
}  // namespace calderix::api::testing
