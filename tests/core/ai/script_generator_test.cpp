// Script generation from text against fake Gemini and DeepSeek servers.
#include "core/ai/script_generator.h"

#include "ai_fakes.h"
#include "core/ai/deepseek_client.h"
#include "core/ai/script_prompts.h"
#include "core/util/log.h"

#include <gtest/gtest.h>

namespace calderix::ai {
namespace {

using namespace calderix::ai::testing;
using calderix::testing::FakeServer;
using calderix::testing::RecordedRequest;

// Drives whole generator runs over HTTP against a local fake server and checks both ends: the
// requests that arrive, and the document, error or progress that comes back. A test registers its
// answers first, then calls generate(), then reads the recorded requests and the collected
// progress. Gemini and DeepSeek share one server address, so the path of a request shows which
// service the model name chose. GoogleTest builds a new fixture for each test, but inside one test
// requests and progress add up over repeated runs.
class ScriptGeneratorTest : public ::testing::Test {
 protected:
  ScriptGenerator generator(const std::string& model = "gemini-2.5-flash") {
    ScriptServices s;
    s.gemini_url = server.base_url();
    s.deepseek_url = server.base_url();
    return ScriptGenerator(kKey, model, s);
  }
  // The callback captures this, so these options must not be used after the fixture is gone.
  // Fields not set here keep their defaults, which the tests rely on: auto mode, ratio 9:16 and at
  // most 10 scenes per chunk.
  ScriptOptions options() {
    ScriptOptions o;
    o.subtitle_language = "English";
    o.voiceover_gender = "Male";
    o.on_progress = [this](const json& p) { progress.push_back(p); };
    return o;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    // dump() writes an integer percentage without a decimal point. A value stored as 50.0 would
    // give "@50.0" and fail the comparisons.
    for (const auto& p : progress) out.push_back(p["stage"].get<std::string>() + "@" + p["percentage"].dump());
    return out;
  }

  FakeServer server;
  std::vector<json> progress;
};

TEST_F(ScriptGeneratorTest, GeminiRequestCarriesPromptKeyAndSafetySettings) {
  server.on("POST", kGenPath, gemini_text(R"({"title": "T", "content": [{"segmentId": "seg_1"}]})"));
  const ScriptOptions o = options();
  const std::string story = "Tom walks home. It rains.";
  const json doc = generator().generate(story, o);

  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.param("key"), kKey);
  EXPECT_TRUE(r.header("Content-Type").starts_with("application/json"));
  const json body = r.json();
  EXPECT_EQ(body["contents"][0]["parts"].size(), 1u);
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"], build_full_prompt(story, o));
  EXPECT_EQ(body["generationConfig"], json::parse(R"({"responseMimeType": "application/json"})"));
  std::vector<std::string> categories;
  for (const auto& s : body["safetySettings"]) {
    EXPECT_EQ(s["threshold"], "BLOCK_NONE");
    categories.push_back(s["category"]);
  }
  EXPECT_EQ(categories, (std::vector<std::string>{"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH",
                                                   "HARM_CATEGORY_SEXUALLY_EXPLICIT",
                                                   "HARM_CATEGORY_DANGEROUS_CONTENT"}));
  // The answer's scene had no aspectRatio; the value is stamped on after parsing, from the default
  // option.
  EXPECT_EQ(doc["content"][0]["aspectRatio"], "9:16");
  EXPECT_EQ(stages(), (std::vector<std::string>{"Initializing...@5", "Generating script...@20",
                                                "Processing response...@80", "Complete!@100"}));
}

TEST_F(ScriptGeneratorTest, AnswerShapes) {
  // These cases cover the way from answer text to document. parse_json_safely() gives a bare array
  // back as an array, so generate() itself must wrap it and supply the title "Generated Script".
  struct Case {
    const char* name;
    std::string text;
    std::string title;
    std::size_t scenes;
  } cases[] = {
      {"plain JSON", R"({"title": "Plain", "content": [{"segmentId": "seg_1"}, {"segmentId": "seg_2"}]})", "Plain", 2},
      {"fenced JSON", "```json\n{\"title\": \"Fenced\", \"content\": [{}]}\n```", "Fenced", 1},
      {"prose around an object", "Here you go: {\"title\": \"Prose\", \"content\": []} Enjoy!", "Prose", 0},
      {"bare array", R"([{"segmentId": "seg_1"}, {"segmentId": "seg_2"}, {"segmentId": "seg_3"}])",
       "Generated Script", 3},
  };
  for (const auto& c : cases) {
    server.on("POST", kGenPath, gemini_text(c.text));
    ScriptOptions o = options();
    o.aspect_ratio = "1:1";
    const json doc = generator().generate("Short story.", o);
    EXPECT_EQ(doc["title"], c.title) << c.name;
    ASSERT_TRUE(doc["content"].is_array()) << c.name;
    EXPECT_EQ(doc["content"].size(), c.scenes) << c.name;
    for (const auto& s : doc["content"]) EXPECT_EQ(s["aspectRatio"], "1:1") << c.name;
  }
}

TEST_F(ScriptGeneratorTest, GeminiFailures) {
  // The error text is cut at 300 characters after the key is masked: 280 + 4 for "KEY=" + 7 for
  // the masked key + 9 of the y's = 300. Cutting first could leave part of a key that the mask no
  // longer matches.
  const std::string long_body = std::string(280, 'x') + "KEY=" + kKey + std::string(400, 'y');
  // Expected texts are complete messages. 429 and 503 have fixed texts and drop the body, while
  // 500 quotes it. A part without text counts as empty text, so it gets as far as the parser and
  // ends with an empty preview, unlike an answer with no parts at all.
  struct Case {
    const char* name;
    Answer answer;
    std::string expected;
  } cases[] = {
      {"429", Answer::with_status(429, "slow down"), "Rate limit exceeded (429)"},
      {"503", Answer::with_status(503, "busy"), "Service unavailable (503)"},
      {"500 long body", Answer::with_status(500, long_body),
       "API error 500: " + std::string(280, 'x') + "KEY=AIza...yyyyyyyyy"},
      {"blocked", Answer::json(json::parse(R"({"promptFeedback": {"blockReason": "SAFETY"}})")),
       "Content blocked: SAFETY"},
      {"no candidates", Answer::json(json::parse(R"({"candidates": []})")), "No response from API"},
      {"no parts", Answer::json(json::parse(R"({"candidates": [{"content": {"parts": []}}]})")),
       "No response from API"},
      {"part without text", Answer::json(json::parse(R"({"candidates": [{"content": {"parts": [{}]}}]})")),
       "Could not parse AI response as JSON. Response preview: ..."},
      {"prose only", gemini_text("I cannot do that."),
       "Could not parse AI response as JSON. Response preview: I cannot do that...."},
  };
  // Opened before the loop so that it records the log of each case; the check after the loop
  // covers them together.
  log::Capture capture;
  for (auto& c : cases) {
    server.on("POST", kGenPath, c.answer);
    try {
      generator().generate("Story.", options());
      ADD_FAILURE() << c.name << " did not fail";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what, c.expected) << c.name;
      EXPECT_EQ(what.find(kKey), std::string::npos) << c.name;
    }
  }
  EXPECT_FALSE(capture.contains(kKey));
}

TEST_F(ScriptGeneratorTest, NetworkFailureNamesNoKey) {
  ScriptServices s;
  // The Gemini key travels in the query string, so a transport error that quotes the request
  // address would show it. The DeepSeek address can stay unset because the model name selects
  // Gemini.
  s.gemini_url = "http://127.0.0.1:" + std::to_string(calderix::testing::closed_port());
  ScriptGenerator g(kKey, "gemini-2.5-flash", s);
  try {
    g.generate("Story.", options());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos) << e.what();
  }
}

TEST_F(ScriptGeneratorTest, ChunkedRunCollectsScenesAndNumbersChunks) {
  // 2,400 characters in auto mode: 12 scenes, 2 chunks of about 1,200 characters.
  const std::string story = std::string(1198, 'a') + ". " + std::string(1199, 'b') + ".";
  // The length decides the path: 2400 / 200 = 12 scenes, above the limit of 10, so two chunks with
  // a target of 2400 / 2 = 1200. The first sentence takes 1199 characters, so the second cannot
  // join it.
  ASSERT_EQ(story.size(), 2400u);
  std::vector<Answer> answers = {
      gemini_text(R"([{"segmentId": "seg_1"}, {"segmentId": "seg_2"}, {"segmentId": "seg_3"}])"),
      gemini_text(R"({"title": "Fox", "summary": "A fox.", "characters": [{"id": "c1"}],
                      "content": [{"segmentId": "seg_4"}, {"segmentId": "seg_5"}]})"),
  };
  server.on("POST", kGenPath, answers);
  const json doc = generator().generate(story, options());

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string p1 = reqs[0].json()["contents"][0]["parts"][0]["text"];
  const std::string p2 = reqs[1].json()["contents"][0]["parts"][0]["text"];
  EXPECT_NE(p1.find(R"("segmentId": "seg_1")"), std::string::npos);
  // The first answer held three scenes, so the second prompt starts at 3 + 1.
  EXPECT_NE(p2.find(R"("segmentId": "seg_4")"), std::string::npos);
  EXPECT_TRUE(p1.starts_with("Convert this text chunk into scenes (max 10 scenes)."));

  // Title, summary and characters come from the second answer, since the first was only an array.
  // Hashtags missing from both become an empty string, but a missing narrator stays out of the
  // document.
  EXPECT_EQ(doc["title"], "Fox");
  EXPECT_EQ(doc["summary"], "A fox.");
  EXPECT_EQ(doc["hashtags"], "");
  EXPECT_FALSE(doc.contains("narrator"));
  EXPECT_EQ(doc["characters"].size(), 1u);
  ASSERT_EQ(doc["content"].size(), 5u);
  EXPECT_EQ(doc["content"][4]["segmentId"], "seg_5");
  EXPECT_EQ(doc["content"][4]["aspectRatio"], "9:16");
  // Chunks share the range from 10 to 90: chunk i of n starts at 10 + 80 * (i - 1) / n, here 10
  // and 50. This path has no "Processing response" stage.
  EXPECT_EQ(stages(), (std::vector<std::string>{"Initializing...@5", "Generating in 2 chunks...@10",
                                                "Chunk 1/2...@10", "Chunk 2/2...@50", "Complete!@100"}));
  EXPECT_EQ(progress[1]["total_chunks"], 2);
  EXPECT_FALSE(progress[1].contains("current_chunk"));
  EXPECT_EQ(progress[3]["current_chunk"], 2);
  EXPECT_EQ(progress[3]["total_chunks"], 2);
}

TEST_F(ScriptGeneratorTest, AnEstimateEqualToTheLimitStaysOneRequest) {
  // Chunking needs an estimate above the limit, not equal to it. The estimate is length / 150 in
  // calculated mode and length / 200 in auto mode.
  struct Case {
    const char* mode;
    std::size_t length;
    int limit;
    bool chunked;
  } cases[] = {
      {"calculated", 1500, 10, false},  // estimate 10
      {"calculated", 1650, 10, true},   // estimate 11
      {"auto", 1000, 10, false},        // estimate 5
      {"auto", 1000, 5, false},         // estimate 5 = limit
      {"auto", 1000, 4, true},          // estimate 5 > limit
  };
  for (const auto& c : cases) {
    FakeServer s;
    s.on("POST", kGenPath, gemini_text(R"([{"segmentId": "seg_1"}])"));
    ScriptServices services;
    services.gemini_url = s.base_url();
    ScriptOptions o = options();
    o.scene_count_mode = c.mode;
    o.max_scenes_per_chunk = c.limit;
    // Sentences of 50 characters, so the split has places to cut.
    std::string text;
    while (text.size() < c.length) text += std::string(48, 'w') + ". ";
    text.resize(c.length);
    ScriptGenerator(kKey, "gemini-2.5-flash", services).generate(text, o);
    // The split may give more pieces than computed chunks, so only one request or several.
    EXPECT_EQ(s.request_count() > 1, c.chunked) << c.mode << " " << c.length << " limit " << c.limit;
    const std::string first = s.requests().at(0).json()["contents"][0]["parts"][0]["text"];
    // The single-request prompt opens with "Convert this text to a", so the first words tell the
    // two paths apart.
    EXPECT_EQ(first.starts_with("Convert this text chunk"), c.chunked) << c.mode << " " << c.length;
  }
}

TEST_F(ScriptGeneratorTest, ThreeChunksReportTheirShareAndOddAnswersAddNothing) {
  // "min" with 25 scenes and the default limit: 3 chunks whatever the length.
  const std::string story = "First part here. Second part here. Third part here.";
  // The first answer has no content and an empty title, so it adds no scenes and leaves the title
  // open. "Second" is then the first title with text, and "Third" does not replace it.
  std::vector<Answer> answers = {
      gemini_text(R"({"title": "", "summary": "", "note": "no content"})"),
      gemini_text(R"({"content": [{"segmentId": "seg_1"}], "title": "Second"})"),
      gemini_text(R"({"content": [{"segmentId": "seg_2"}], "title": "Third"})"),
  };
  server.on("POST", kGenPath, answers);
  ScriptOptions o = options();
  o.scene_count_mode = "min";
  // 25 scenes at 10 per chunk round up to 3. The 51 characters then give a target of 17, which no
  // two of the sentences fit into together.
  o.min_scenes = 25;
  const json doc = generator().generate(story, o);
  // Percentages drop the fraction: 10 + 80 / 3 = 36.67 gives 36, and 10 + 160 / 3 = 63.33 gives
  // 63.
  EXPECT_EQ(stages(), (std::vector<std::string>{"Initializing...@5", "Generating in 3 chunks...@10",
                                                "Chunk 1/3...@10", "Chunk 2/3...@36", "Chunk 3/3...@63",
                                                "Complete!@100"}));
  // Each stage is named, so that a screen can say it in its own language.
  std::vector<std::string> steps;
  for (const auto& p : progress) steps.push_back(p.value("step", ""));
  EXPECT_EQ(steps, (std::vector<std::string>{"initializing", "chunking", "chunk", "chunk", "chunk", "complete"}));
  EXPECT_EQ(doc["title"], "Second");
  EXPECT_EQ(doc["content"].size(), 2u);
  // The start number counts only the scenes received so far.
  const auto reqs = server.requests();
  const std::string p2 = reqs[1].json()["contents"][0]["parts"][0]["text"];
  // The first answer gave no scenes, so chunk 2 still starts at seg_1, and chunk 3 at seg_2 after
  // one scene.
  EXPECT_NE(p2.find(R"("segmentId": "seg_1")"), std::string::npos);
  const std::string p3 = reqs[2].json()["contents"][0]["parts"][0]["text"];
  EXPECT_NE(p3.find(R"("segmentId": "seg_2")"), std::string::npos);
}

TEST_F(ScriptGeneratorTest, ChunkFailureEndsTheRun) {
  std::vector<Answer> answers = {gemini_text(R"([{"segmentId": "seg_1"}])"), Answer::with_status(429)};
  server.on("POST", kGenPath, answers);
  ScriptOptions o = options();
  o.scene_count_mode = "min";
  o.min_scenes = 20;
  // EXPECT_THROW checks only the type. The inner catch compares the text and must rethrow, or the
  // macro would see no exception.
  EXPECT_THROW(
      {
        try {
          generator().generate("One sentence here. Another sentence here.", o);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Rate limit exceeded (429)");
          throw;
        }
      },
      std::runtime_error);
  // One request per chunk: the 429 is not tried again, and the first chunk's scenes are not
  // returned as a partial script.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_NE(stages().back(), "Complete!@100");
}

TEST_F(ScriptGeneratorTest, CancelStopsBetweenChunks) {
  CancelToken cancel;
  // The token is set while the first request is being answered, and that answer is still
  // delivered. The run must therefore notice it afterwards, before it sends the second of the
  // three planned chunks.
  server.on("POST", kGenPath, [&](const RecordedRequest&) {
    cancel.cancel();
    return gemini_text(R"([{"segmentId": "seg_1"}])");
  });
  ScriptOptions o = options();
  o.scene_count_mode = "min";
  o.min_scenes = 30;
  EXPECT_THROW(generator().generate("A b. C d. E f.", o, &cancel), GenerationCancelled);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ScriptGeneratorTest, DeepSeekModelsGoToChatCompletions) {
  server.on("POST", "/v1/chat/completions", deepseek_text(R"({"title": "DS", "content": [{}]})"));
  const ScriptOptions o = options();
  const json doc = generator("deepseek-chat").generate("Story.", o);
  EXPECT_EQ(doc["title"], "DS");
  EXPECT_EQ(doc["content"][0]["aspectRatio"], "9:16");
  const RecordedRequest r = server.requests().at(0);
  // Unlike Gemini, this service gets the key in a header, and the empty query shows that it is not
  // in the address as well.
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_TRUE(r.query.empty());
  const json body = r.json();
  EXPECT_EQ(body["model"], "deepseek-chat");
  EXPECT_EQ(body["messages"], json::array({json{{"role", "user"}, {"content", build_full_prompt("Story.", o)}}}));
  EXPECT_EQ(body["response_format"], json::parse(R"({"type": "json_object"})"));
}

TEST_F(ScriptGeneratorTest, DeepSeekFailuresSaySo) {
  // A JSON error body contributes its error.message; another body is quoted as it is. Absent
  // choices and null content end in the same message. The R"x( form is needed because the 401 text
  // contains )" itself.
  struct Case {
    const char* name;
    Answer answer;
    std::string expected;
  } cases[] = {
      {"401", Answer::json(json::parse(R"x({"error": {"message": "Authentication Fails (no such user)",
                                            "type": "authentication_error"}})x"), 401),
       "DeepSeek API error 401: Authentication Fails (no such user)"},
      {"500 plain", Answer::with_status(500, "upstream down"), "DeepSeek API error 500: upstream down"},
      {"no choices", Answer::json(json::parse(R"({"choices": []})")), "DeepSeek returned no message content"},
      {"null content", Answer::json(json::parse(R"({"choices": [{"message": {"content": null}}]})")),
       "DeepSeek returned no message content"},
  };
  for (auto& c : cases) {
    server.on("POST", "/v1/chat/completions", c.answer);
    try {
      generator("deepseek-reasoner").generate("Story.", options());
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
    }
  }
}

TEST_F(ScriptGeneratorTest, DeepSeekCallsHaveATimeOut) {
  server.on("POST", "/v1/chat/completions",
            deepseek_text("{}").after(std::chrono::milliseconds(3000)));
  // The client is called directly because chat() takes the time limit as an argument. The answer
  // is held for 3000 ms against a limit of 200 ms, so only the limit can end the call early.
  DeepSeekClient client(kKey, server.base_url());
  try {
    client.chat("deepseek-chat", "hi", std::chrono::milliseconds(200));
    ADD_FAILURE() << "no time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace calderix::ai
