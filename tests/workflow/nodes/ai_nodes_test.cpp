// script_generator and gemini_tts against a fake Gemini service: what reaches the service,
// the on-screen renderings of the scenes, the stamped video id, and failures without keys.
#include <cstdlib>
#include <filesystem>

#include "core/util/codec.h"
#include "fakes/fake_server.h"
#include "nodes_support.h"
#include "workflow/nodes/node_family.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::Answer;
using calderix::testing::FakeServer;

// The failure tests search outputs and log lines for this exact text, so it has to stay
// distinctive enough that a plain find() cannot match by accident.
constexpr const char* kKey = "AIzaSyTESTKEY-0123456789abcdef";

// Wraps the text as the single part of a single candidate. A script passed in here is already
// dumped, so it travels as JSON inside a JSON string and the node has to parse twice to reach the
// scenes.
Json gemini_text(const std::string& text) {
  return {{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", text}}})}}}, {"finishReason", "STOP"}}})}};
}

// Both rendering tests compare against exact strings built from this scene, so a changed field
// here changes their expectations. It leaves out spaceType, skin, clothing and the character's
// action, which is what exercises the placeholders for absent values.
Json anna_scene() {
  return Json::parse(R"({"content": "Anna wakes", "aspectRatio": "9:16",
    "voiceover": {"text": "Morning comes."},
    "prompt_video": {"scene": {"visualStyle": "Cinematic", "timeOfDay": "Morning", "description": "A stream at dawn",
                               "action": "Anna walks in"},
                     "characters": [{"name": "Anna", "age": 25, "gender": "female",
                                     "details": {"hair": {"style": "long", "color": "brown"}, "eyes": {"color": "blue"}}}]}})");
}

TEST(SceneRendering, PromptLine) {
  EXPECT_EQ(scene_prompt_line(anna_scene()),
            "Style: Cinematic. Time: Morning. Scene: A stream at dawn. Characters: Anna, 25, female, long brown hair, "
            "blue eyes. Action: Anna walks in. --ar 9:16");
  // Without prompt_video the line falls back to the plain content, and an object that lacks that
  // too yields a fixed text rather than an empty line.
  Json bare = Json::parse(R"({"content": "Just text"})");
  EXPECT_EQ(scene_prompt_line(bare), "Just text");
  EXPECT_EQ(scene_prompt_line(Json::object()), "No description");
  Json autoar = anna_scene();
  autoar["aspectRatio"] = "Auto";
  // Clothing set to "None" or to an empty string counts as not worn: the text expected below goes
  // straight from "red coat" to the action, with no room for shoes or a hat.
  autoar["prompt_video"]["characters"][0]["clothing"] = {{"top", "red coat"}, {"shoes", "None"}, {"hat", ""}};
  autoar["prompt_video"]["characters"][0]["action"] = "running";
  std::string line = scene_prompt_line(autoar);
  EXPECT_NE(line.find("blue eyes, red coat, doing: running. Action"), std::string::npos) << line;
  // The prompt line keeps the ratio suffix even for "Auto", while the toon text in the next test
  // drops it.
  EXPECT_TRUE(line.ends_with(". --ar Auto")) << line;
}

TEST(SceneRendering, ToonText) {
  Json s = anna_scene();
  // A comma inside a value would split the column, so the expected row puts this value in quotes.
  s["prompt_video"]["scene"]["timeOfDay"] = "Morning, late";
  // This value holds both a comma and quotes; the rendering wraps it in quotes and doubles the
  // inner ones, as CSV does.
  s["prompt_video"]["characters"][0]["action"] = "says \"hi\", waves";
  // The two tables mark gaps differently: the missing spaceType leaves an empty column in the
  // scene row, whereas a missing character field shows as a dash.
  EXPECT_EQ(scene_toon_text(s),
            "scene{aspectRatio, visualStyle, timeOfDay, spaceType, description, action}:\n"
            "9:16, Cinematic, \"Morning, late\", , A stream at dawn, Anna walks in\n\n"
            "characters[1]{name, gender, age, hair, eyes, skin, clothing, action, facialExpression}:\n"
            "Anna, female, 25, long brown, blue, -, -, \"says \"\"hi\"\", waves\", -\n"
            "\nvoiceover:\nMorning comes.\n"
            "\n--ar 9:16");
  s["aspectRatio"] = "Auto";
  EXPECT_EQ(scene_toon_text(s).find("--ar"), std::string::npos);
  // A scene with no prompt_video has nothing to tabulate and gives an empty string, not the header
  // lines.
  EXPECT_EQ(scene_toon_text(Json{{"content", "x"}}), "");
}

// Points the nodes at the fake service through CALDERIX_GEMINI_URL. The environment belongs to the
// whole process, so TearDown has to unset it, or later tests would aim at a server that is gone.
class GeminiNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_default_output(false);
    ::setenv("CALDERIX_GEMINI_URL", server_.base_url().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CALDERIX_GEMINI_URL");
    log::set_default_output(true);
  }
  // The id "gen-id" plays the part of an id made up by the model, so a test can tell it from an id
  // taken over from the source.
  Json script(std::initializer_list<Json> scenes) {
    return {{"title", "Suối sớm"}, {"id", "gen-id"}, {"content", Json(scenes)}};
  }
  FakeServer server_;
  FakeNodeServices services_;
  TempDir tmp_;
};

TEST_F(GeminiNodes, ScriptFromTextRendersScenesAndStampsTheSourceId) {
  // One scene has a prompt and one has none, so the same run checks that the first is rendered and
  // the second passes through without gaining a prompt_video.
  Json doc = script({anna_scene(), Json{{"content", "no prompt"}}});
  server_.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", Answer::json(gemini_text(doc.dump())));
  // The input text is itself a JSON object with an id. That id, abc123, must replace the model's
  // "gen-id" in the finished script.
  Json source{{"id", "abc123"}, {"title", "A video"}};
  Json out = run_node(services_, "script_generator", {{"api_key", kKey}, {"subtitle_language", "None"}},
                      {{"text", source.dump()}});
  ASSERT_EQ(out["scene_count"], "2") << out["script_json"];
  EXPECT_EQ(out["title"], "Suối sớm");
  Json made = Json::parse(out["script_json"].get<std::string>());
  EXPECT_EQ(made["id"], "abc123");
  // With no output_format configured, the structured description is replaced by the whole rendered
  // prompt line; the JSON Object format in the next test leaves it alone.
  EXPECT_EQ(made["content"][0]["prompt_video"]["scene"]["description"], scene_prompt_line(anna_scene()));
  EXPECT_EQ(made["content"][1]["content"], "no prompt");
  EXPECT_FALSE(made["content"][1].contains("prompt_video"));
  EXPECT_NE(out["script_json"].get<std::string>().find("Suối sớm"), std::string::npos);  // not escaped
  // The whole text is the story.
  ASSERT_GE(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("A video"), std::string::npos);
}

TEST_F(GeminiNodes, TextListsJoinAndJsonObjectFormatKeepsDescriptions) {
  server_.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", Answer::json(gemini_text(script({anna_scene()}).dump())));
  Json out = run_node(services_, "script_generator", {{"api_key", kKey}, {"output_format", "JSON Object"}},
                      {{"text", Json::array({"first line of story", "second line of story"})}});
  Json made = Json::parse(out["script_json"].get<std::string>());
  EXPECT_EQ(made["content"][0]["prompt_video"]["scene"]["description"], "A stream at dawn");
  EXPECT_EQ(made["id"], "gen-id");  // no source id: the generator's stays
  // The body is searched unparsed, so the newline that joins the two list items appears as a
  // backslash followed by n.
  EXPECT_NE(server_.requests()[0].body.find("first line of story\\nsecond line of story"), std::string::npos);
}

// The transcript node's results (maps of video_id and transcript, one or a list) reach the
// model as the transcripts' text, never as a Python rendering of the maps.
TEST_F(GeminiNodes, TranscriptResultsReachTheModelAsTheirText) {
  server_.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", Answer::json(gemini_text(script({anna_scene()}).dump())));
  const Json one{{"video_id", "v1"}, {"transcript", "Good morning\nit's early"}};
  const Json two{{"video_id", "v2"}, {"transcript", "second video"}};
  struct Case {
    const char* name;
    Json input;
    std::string sent;  // as the request body (JSON) holds it
  } cases[] = {
      {"a list of two", Json::array({one, two}), "Good morning\\nit's early\\nsecond video"},
      {"one map", one, "Good morning\\nit's early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its requests across cases, so the count taken here is the index of the
    // first request this case sends.
    const std::size_t before = server_.requests().size();
    Json out = run_node(services_, "script_generator", {{"api_key", kKey}}, {{"text", c.input}});
    ASSERT_EQ(out["scene_count"], "1") << out;
    const std::string body = server_.requests().at(before).body;
    EXPECT_NE(body.find(c.sent), std::string::npos) << body;
    EXPECT_EQ(body.find("video_id"), std::string::npos) << body;
  }
}

// Failures are read from the node's outputs, not from an exception: script_json and title turn
// empty, scene_count becomes "0", and the message must begin as the case says.
TEST_F(GeminiNodes, ScriptFailuresAreInBandAndKeyFree) {
  struct Case {
    std::string name;
    Json config, inputs;
    std::string start;
  };
  // The refusal quotes the key back, so a node that passed the service's error text on unchanged
  // would fail the key checks in the loop.
  server_.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
             Answer::text(std::string("{\"error\": \"bad key ") + kKey + "\"}", 400));
  const Case cases[] = {
      {"no key", Json::object(), {{"text", "story"}}, "Error: No API key provided"},
      {"no input", {{"api_key", kKey}}, Json::object(), "Error: No text or video input provided"},
      {"bad min", {{"api_key", kKey}, {"min_scenes", "many"}}, {{"text", "story"}}, "Error: Expected a number, got \"many\""},
      {"refused", {{"api_key", kKey}}, {{"text", "story"}}, "Error: "},
      {"video", {{"api_key", kKey}}, {{"video_path", Json::array({"/nonexistent/abc_1a2b3c4d.mp4", "/other.mp4"})}},
       "Error: Video analysis failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh services for each case keep the log lines checked at the end of the loop to that case
    // alone.
    FakeNodeServices s;
    Json out = run_node(s, "script_generator", c.config, c.inputs);
    EXPECT_EQ(out["script_json"], "");
    std::string shown = failure_of(out);
    EXPECT_TRUE(shown.starts_with(c.start)) << shown;
    EXPECT_EQ(shown.find(kKey), std::string::npos) << shown;
    EXPECT_EQ(out["title"], "");
    EXPECT_EQ(out["scene_count"], "0");
    for (const auto& line : s.log_lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

Json audio_answer(const std::string& pcm) {
  return {{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"inlineData",
      {{"mimeType", "audio/L16;codec=pcm;rate=24000"}, {"data", base64_encode(pcm)}}}}})}}}}})}};
}

// The speech tests configure no model, so requests reach this route only if the node's default
// model matches the name in it.
constexpr const char* kSpeechPath = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";

TEST_F(GeminiNodes, SpeechIsWrittenToANewWavEachRun) {
  server_.on("POST", kSpeechPath, Answer::json(audio_answer(std::string(480, '\x01'))));
  // The test creates neither "audio" nor "deep"; the node has to make the nested folders itself.
  Json config{{"api_key", kKey}, {"voice", "Puck"}, {"output_dir", (tmp_ / "audio" / "deep").string()}};
  // For speech the list items are joined with a space, giving "Hello world", where the script
  // generator joins them with a newline.
  Json a = run_node(services_, "gemini_tts", config, {{"text", Json::array({"Hello", "world"})}});
  Json b = run_node(services_, "gemini_tts", config, {{"text", "Again"}});
  fs::path pa = a["audio_path"].get<std::string>(), pb = b["audio_path"].get<std::string>();
  EXPECT_NE(pa, pb);
  EXPECT_EQ(pa.parent_path(), tmp_ / "audio" / "deep");
  EXPECT_TRUE(pa.filename().string().starts_with("gemini_tts_"));
  // Compares lengths only, because the part between prefix and extension differs from run to run:
  // 11 characters, then 8, then 4 make 23.
  EXPECT_EQ(pa.filename().string().size(), std::string("gemini_tts_12345678.wav").size());
  // A 44-byte WAV header precedes the 480 bytes of PCM, so the file measures 524 bytes.
  EXPECT_EQ(fs::file_size(pa), 44u + 480u);
  Json sent = server_.requests()[0].json();
  EXPECT_NE(sent.dump().find("Hello world"), std::string::npos);
  EXPECT_NE(sent.dump().find("Puck"), std::string::npos);
  for (const auto& line : services_.log_lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(GeminiNodes, SpeechFailuresLeaveNoFile) {
  struct Case {
    std::string name;
    Answer answer;
    Json config, inputs;
    std::string want;
  };
  fs::path dir = tmp_ / "tts";
  // The first two cases would be answered with a 500, yet they expect the messages about missing
  // text and key, which shows that those checks decide the outcome before the service's status
  // can. The "echo" case expects the quoted key cut down to its first four characters.
  const Case cases[] = {
      {"no text", Answer::with_status(500), {{"output_dir", dir.string()}}, {{"text", ""}}, "Error: No text provided"},
      {"no key", Answer::with_status(500), {{"output_dir", dir.string()}}, {{"text", "hi"}}, "Error: No API key provided"},
      {"rate", Answer::with_status(429), {{"api_key", kKey}, {"output_dir", dir.string()}}, {{"text", "hi"}},
       "Error: 429 Rate limit exceeded"},
      {"echo", Answer::text(std::string("bad key ") + kKey, 400), {{"api_key", kKey}, {"output_dir", dir.string()}},
       {{"text", "hi"}}, "Error: HTTP 400: bad key AIza..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers the same path again for each case, so the newest answer has to take over from the
    // one before.
    server_.on("POST", kSpeechPath, c.answer);
    Json out = run_node(services_, "gemini_tts", c.config, c.inputs);
    EXPECT_EQ(out["audio_path"], "");
    EXPECT_EQ(failure_of(out), c.want);
    // The folder may be missing or present but empty; what must not remain is a partly written
    // audio file.
    EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
  }
}

}  // namespace
}  // namespace calderix::workflow::testing
