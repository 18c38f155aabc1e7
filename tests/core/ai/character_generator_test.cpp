/*
 * Checks how character records come about: placeholders picked from the words of a story, a blank
 * default record, and profiles that a Gemini model writes. The first two are made without a
 * server. The model tests script an answer for kGenPath on a FakeServer, call generate_character
 * with that server's address, and then read the recorded request as well as the returned JSON or
 * the exception. The last test makes clients without sending anything, to see which base address
 * they settle on.
 */
#include "core/ai/character_generator.h"

#include "ai_fakes.h"
#include "core/ai/deepseek_client.h"
#include "core/util/codec.h"
#include "core/models/character.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace calderix::ai {
namespace {

using namespace calderix::ai::testing;
using calderix::testing::FakeServer;

// The records are const, so operator[] adds nothing for a missing key: each record must have a
// name, and one that is not a string throws here.
std::vector<std::string> names(const json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["name"]);
  return out;
}

TEST(Placeholders, CandidatesFromNamesAndKinshipWords) {
  using V = std::vector<std::string>;
  // Kinship words take their places before the capitalised names, wherever they stand. In the
  // story with Ann, mẹ and cha come last but fill the first two of five places, so Ann, Bob and
  // Cat get the rest and Dan, Eve and Fay drop out. Duplicates are compared as written, before
  // title case is applied: Bà and bà are two texts and both end as Bà, while three times Tom is
  // one.
  struct Case {
    const char* name;
    std::string story;
    V expected;
  } cases[] = {
      {"two-word name is one candidate", "Once upon a time Tom met Anna Smith.", V{"Once", "Tom", "Anna Smith"}},
      {"kinship word in both cases stays two", "Bà đi chợ. Rồi bà về nhà.", V{"Bà", "Bà"}},
      {"kinship words come first, case folded by title", "Tom gọi ANH và chị.", V{"Anh", "Chị", "Tom"}},
      {"whole words only", "anhthu and emma went to Concord.", V{"Concord"}},
      {"identical texts are dropped", "Tom saw Tom and Tom.", V{"Tom"}},
      {"at most five, in order of first appearance",
       "Ann, Bob, Cat, Dan, Eve and Fay met mẹ and cha.", V{"Mẹ", "Cha", "Ann", "Bob", "Cat"}},
      {"a second word on a new line still joins", "Anna\nSmith left.", V{"Anna\nSmith"}},
  };
  for (const auto& c : cases) {
    const json r = generate_characters_from_text(c.story);
    EXPECT_EQ(names(r), c.expected) << c.name;
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i]["id"], "char_" + std::to_string(i + 1)) << c.name;
      EXPECT_EQ(r[i]["type"], "Realistic");
      // Seven fields exactly: a field added to the placeholder record must be counted here too.
      EXPECT_EQ(r[i].size(), 7u);
      EXPECT_EQ(r[i]["description"], "");
      EXPECT_EQ(r[i]["personality"], "");
    }
  }
}

TEST(Placeholders, StylesAndTheFallbackRecord) {
  json r = generate_characters_from_text("Tom runs.", std::string("Anime"));
  EXPECT_EQ(r[0]["type"], "Anime");
  // The last argument turns on stick-figure mode, which wins over the style that was asked for.
  r = generate_characters_from_text("Tom runs.", std::string("Anime"), std::nullopt, true);
  EXPECT_EQ(r[0]["type"], "Stick Figure");
  r = generate_characters_from_text("Tom runs.", std::string(""));
  EXPECT_EQ(r[0]["type"], "Realistic");

  // No candidate: one record with only id, name and type; stick-figure mode does not apply.
  r = generate_characters_from_text("only lower case words here.", std::string("Chibi"), std::nullopt, true);
  // Objects of ordered_json compare as sequences, so the order id, name, type is checked along
  // with the values.
  EXPECT_EQ(r, json::parse(R"([{"id": "char_1", "name": "Main Character", "type": "Chibi"}])"));
  r = generate_characters_from_text("");
  EXPECT_EQ(r, json::parse(R"([{"id": "char_1", "name": "Main Character", "type": "Realistic"}])"));
}

TEST(DefaultCharacter, IsABlankFullRecord) {
  const json c = create_default_character("Lan");
  EXPECT_TRUE(c["id"].get<std::string>().starts_with("char_"));
  EXPECT_EQ(c["name"], "Lan");
  EXPECT_EQ(c["type"], "Realistic");
  // The dot is part of the key: this is one flat field, not a race inside a skin object.
  EXPECT_EQ(c["skin.race"], "Human");
  EXPECT_EQ(c["skin.color"], "");
  EXPECT_EQ(c["clothing"], json::parse(R"({"headwear": "None", "top": "", "bottom": "", "footwear": ""})"));
  EXPECT_EQ(c["details"]["hair"], json::parse(R"({"style": "", "length": "", "color": ""})"));
  EXPECT_EQ(c["details"]["face"], json::parse(R"({"features": ""})"));
  for (const char* k : {"description", "age", "gender", "personality", "height", "weight", "occupation"})
    EXPECT_EQ(c[k], "") << k;
  // Two made in the same second stay two.
  EXPECT_NE(create_default_character("A")["id"], create_default_character("B")["id"]);
}

// GoogleTest builds a new fixture object for each test, so the requests a test reads are its own
// and its first is at index 0.
class GenerateCharacterTest : public ::testing::Test {
 protected:
  FakeServer server;
};

TEST_F(GenerateCharacterTest, ImageIsSentAsPngWithTheImagePrompt) {
  server.on("POST", kGenPath, gemini_text(R"({"id": "hero_7", "name": "Kai", "skin.race": "Elf"})"));
  // These bytes start like a JPEG file, yet the request below must say image/png: the type is
  // fixed and not read from the data.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "JFIF-bytes";
  const json c = generate_character(jpeg, "image", kKey, server.base_url());
  EXPECT_EQ(c, json::parse(R"({"id": "hero_7", "name": "Kai", "skin.race": "Elf"})"));

  const auto r = server.requests().at(0);
  EXPECT_EQ(r.param("key"), kKey);
  const json body = r.json();
  const json& parts = body["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["inlineData"]["mimeType"], "image/png");
  EXPECT_EQ(parts[0]["inlineData"]["data"], base64_encode(jpeg));
  EXPECT_EQ(parts[1]["text"], character_image_prompt());
  EXPECT_FALSE(body.contains("safetySettings"));
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");

  const std::string prompt = character_image_prompt();
  EXPECT_TRUE(prompt.starts_with("Analyze this character image deeply and generate a comprehensive JSON profile."));
  EXPECT_TRUE(prompt.ends_with("Target JSON Structure: " + models::CHARACTER_SCHEMA));
  for (const char* rule : {"**ESTIMATE MISSING INFO**", "**INFER DETAILS**", "**BE SPECIFIC**", "**NO EMPTY FIELDS**"})
    EXPECT_NE(prompt.find(rule), std::string::npos) << rule;
}

TEST_F(GenerateCharacterTest, TextIsSentAloneAndIdsAreFilledIn) {
  // An id that is empty, null, zero, false or absent is replaced by a generated one, while the
  // number 7 stays, and stays a number.
  struct Case {
    const char* answer;
    bool keeps_id;
  } cases[] = {{R"({"id": "mine", "name": "A"})", true},
               {R"({"id": "", "name": "A"})", false},
               {R"({"id": null, "name": "A"})", false},
               {R"({"id": 0, "name": "A"})", false},
               {R"({"id": false, "name": "A"})", false},
               {R"({"id": 7, "name": "A"})", true},
               {R"({"name": "A"})", false}};
  for (const auto& c : cases) {
    server.on("POST", kGenPath, gemini_text(c.answer));
    const json ch = generate_character("a warrior", "text", kKey, server.base_url());
    if (c.keeps_id) {
      EXPECT_EQ(ch["id"], json::parse(c.answer)["id"]);
    } else {
      const std::string id = ch["id"];
      EXPECT_TRUE(id.starts_with("char_")) << id;
      EXPECT_NE(id.find("_gen"), std::string::npos) << id;
    }
  }
  // The cases differ in the answer and not in the input, so the last request stands for them all.
  const json body = server.requests().back().json();
  ASSERT_EQ(body["contents"][0]["parts"].size(), 1u);
  const std::string prompt = body["contents"][0]["parts"][0]["text"];
  EXPECT_EQ(prompt, character_text_prompt("a warrior"));
  EXPECT_TRUE(prompt.starts_with("Analyze the following input text and create a complete Character JSON profile.\n\n"
                                 "Input data:\n\"\"\"\na warrior\n\"\"\"\n"));
  // Bytes with another input type are a text, too.
  server.on("POST", kGenPath, gemini_text(R"({"id": "x"})"));
  generate_character("a mage", "image-ish", kKey, server.base_url());
  EXPECT_EQ(server.requests().back().json()["contents"][0]["parts"].size(), 1u);
}

TEST_F(GenerateCharacterTest, ErrorsCarryTheirCause) {
  // Only the start of each message is fixed here. In the 403 case the server echoes the key, and
  // the message must show AIza... in its place.
  struct Case {
    Answer answer;
    std::string expected_prefix;
  } cases[] = {
      {Answer::with_status(403, std::string("denied for ") + kKey), "API error 403: denied for AIza..."},
      {Answer::with_status(429, "quota"), "Rate limit exceeded (429)"},
      {Answer::with_status(503, "busy"), "Service unavailable (503)"},
      {Answer::json(json::parse(R"({"promptFeedback": {"blockReason": "OTHER"}})")), "Content blocked: OTHER"},
      {Answer::json(json::parse(R"({"candidates": []})")), "No response from API"},
      {Answer::json(json::parse(R"({"candidates": [{"content": {"parts": [{}]}}]})")), "No response from API"},
      {gemini_text("not json"), "Invalid JSON in response: "},
      {gemini_text("```json\n{\"id\": 1}\n```"), "Invalid JSON in response: "},  // no fallbacks here
      {gemini_text("[1, 2]"), "Invalid JSON in response: not an object"},
  };
  for (auto& c : cases) {
    server.on("POST", kGenPath, c.answer);
    try {
      generate_character("x", "text", kKey, server.base_url());
      ADD_FAILURE() << c.expected_prefix;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.expected_prefix)) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
    }
  }
}

// The order of choice is an address passed in, then the environment variable, then the built-in
// default. The variables belong to the whole process, so each is unset again before the test ends;
// left set, they would send clients of later tests to these addresses.
TEST(GeminiClientAddress, EnvironmentOverridesTheDefault) {
  ::unsetenv("CALDERIX_GEMINI_URL");
  EXPECT_EQ(GeminiClient("k").base_url(), GeminiClient::DEFAULT_BASE_URL);
  ::setenv("CALDERIX_GEMINI_URL", "http://127.0.0.1:9/", 1);
  // The trailing slash of the variable's value must be gone.
  EXPECT_EQ(GeminiClient("k").base_url(), "http://127.0.0.1:9");
  EXPECT_EQ(GeminiClient("k", "http://127.0.0.1:7").base_url(), "http://127.0.0.1:7");
  ::unsetenv("CALDERIX_GEMINI_URL");
  ::setenv("CALDERIX_DEEPSEEK_URL", "http://127.0.0.1:8", 1);
  EXPECT_EQ(DeepSeekClient("k").base_url(), "http://127.0.0.1:8");
  ::unsetenv("CALDERIX_DEEPSEEK_URL");
  EXPECT_EQ(DeepSeekClient("k").base_url(), DeepSeekClient::DEFAULT_BASE_URL);
}

}  // namespace
}  // namespace calderix::ai
