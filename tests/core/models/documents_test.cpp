#include "core/models/character.h"
#include "core/models/video_script.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace calderix::models {
namespace {

TEST(LenientReaders, NeverThrowOnWrongShapes) {
  const json doc = json::parse(R"({
    "title": "T", "summary": 5, "hashtags": null, "narrator": "oops",
    "characters": {"not": "a list"}, "content": "not a list", "flag": true
  })");
  struct Case {
    const char* key;
    const char* expected;
  } cases[] = {{"title", "T"}, {"summary", "5"}, {"hashtags", "fb"}, {"narrator", "oops"},
               {"characters", "fb"}, {"flag", "true"}, {"missing", "fb"}};
  for (const auto& c : cases) EXPECT_EQ(scalar_text(doc, c.key, "fb"), c.expected) << c.key;

  EXPECT_TRUE(object_of(doc, "narrator").empty());
  EXPECT_TRUE(array_of(doc, "characters").empty());
  EXPECT_TRUE(scenes_of(doc).empty());
  // Readers accept any value, not only objects.
  for (const json& v : {json(nullptr), json(3), json::array({1}), json("x")}) {
    EXPECT_EQ(scalar_text(v, "title", "d"), "d");
    EXPECT_TRUE(object_at(v, {"prompt_video", "scene"}).is_object());
    EXPECT_TRUE(scenes_of(v).is_array());
  }
}

TEST(LenientReaders, ScenePreviewFallsBackInOrder) {
  struct Case {
    const char* scene;
    const char* voiceover;
    const char* preview;
  } cases[] = {
      {R"({"voiceover": {"text": "V"}, "subtitle": {"text": "S"}, "content": "C"})", "V", "V"},
      // Narrator mode: voice-over only inside prompt_video, so the scene level has none.
      {R"({"prompt_video": {"voiceover": {"text": "P"}}, "subtitle": {"text": "S"}, "content": "C"})",
       "", "S"},
      {R"({"subtitle": {"text": ""}, "content": "C"})", "", "C"},
      {R"({"voiceover": "flat", "subtitle": [1], "content": 7})", "", "7"},
      {R"({})", "", ""},
  };
  for (const auto& c : cases) {
    const json scene = json::parse(c.scene);
    EXPECT_EQ(scene_voiceover_text(scene), c.voiceover) << c.scene;
    EXPECT_EQ(scene_preview_text(scene), c.preview) << c.scene;
  }
}

TEST(CharacterIds, CollisionsWithinOneSecondGetSuffixes) {
  const auto a = character_id_at(1700000000);
  const auto b = character_id_at(1700000000);
  const auto c = character_id_at(1700000000, "", {"char_1700000000_3"});
  EXPECT_EQ(a, "char_1700000000");
  EXPECT_EQ(b, "char_1700000000_2");
  EXPECT_EQ(c, "char_1700000000_4");
  // A library that already holds the plain form (from an earlier run) is respected too.
  EXPECT_EQ(character_id_at(1700000100, "_gen", {"char_1700000100_gen"}), "char_1700000100_gen_2");
}

TEST(CharacterIds, ConcurrentCallsStayDistinct) {
  std::set<std::string> ids;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto id = character_id_at(1800000000);
        std::lock_guard lock(m);
        ids.insert(id);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 400u);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("char_1800000000")) << id;
}

TEST(CharacterIds, ReadsIdsOfAList) {
  const json list = json::parse(R"([{"id": "a"}, {"id": 3}, "x", {"name": "n"}, {"id": "b"}])");
  EXPECT_EQ(character_ids(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(character_ids(json::object()).empty());
}

TEST(CharacterSchema, IsTheTemplateWithFlatSkinKeys) {
  const json schema = json::parse(CHARACTER_SCHEMA);
  std::vector<std::string> keys;
  for (auto& [k, v] : schema.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "description", "age", "gender",
                                            "personality", "occupation", "skin.race", "skin.color",
                                            "height", "weight", "clothing", "details"}));
  EXPECT_EQ(schema["id"], "generated_id");
  EXPECT_EQ(schema["skin.color"], "Specific Skin Color (e.g. Pale Ivory, Dark Brown, Green)");
  EXPECT_EQ(schema["clothing"]["headwear"], "Detailed headwear description or 'None'");
  EXPECT_EQ(schema["details"]["skin"]["details"], "Marks, scars, texture");
  EXPECT_EQ(schema["details"]["face"]["features"], "Distinguishing facial features");
  // Four blanks per level, as written into the prompts.
  EXPECT_EQ(CHARACTER_SCHEMA, schema.dump(4));
}

TEST(TypedView, CharacterMapFormWritesEveryKeyAndReadsFlatFields) {
  Character c;
  c.id = "char_1";
  c.name = "Lan";
  c.skin_race = "Human";
  const json j = c.to_json();
  EXPECT_EQ(j["type"], "Realistic");
  EXPECT_EQ(j["skin.race"], "Human");
  EXPECT_FALSE(j.contains("skin_race"));
  EXPECT_TRUE(j["clothing"].is_null());
  EXPECT_TRUE(j["details"].is_null());
  EXPECT_TRUE(j["voice"].is_null());
  EXPECT_EQ(j["avatar"], "");

  const json rec = json::parse(R"({"id": "x", "name": "N", "skin.color": "Pale", "age": 30,
      "details": {"skin": {"color": "nested"}}, "clothing": {"top": "t"}})");
  const Character back = Character::from_json(rec);
  EXPECT_EQ(back.skin_color, "Pale");  // the flat key, never details.skin.color
  EXPECT_EQ(back.age, "30");
  EXPECT_EQ(back.type, "Realistic");
  EXPECT_FALSE(back.clothing.has_value());
  EXPECT_FALSE(back.details.has_value());
}

TEST(TypedView, VideoScriptReadsBackMetadataAndCastOnly) {
  const json doc = json::parse(R"({"summary": "S", "characters": [{"id": "c", "name": "A"}, 5],
      "content": [{"segmentId": "seg_1"}], "narrator": {"gender": "Female"},
      "usage": {"tokens": 12}})");
  const VideoScript s = VideoScript::from_json(doc);
  EXPECT_EQ(s.title, "Untitled");
  EXPECT_EQ(s.summary, "S");
  ASSERT_EQ(s.characters.size(), 1u);
  EXPECT_EQ(s.characters[0].name, "A");
  EXPECT_TRUE(s.content.empty());
  EXPECT_FALSE(s.narrator.has_value());
  ASSERT_TRUE(s.usage.has_value());
  EXPECT_EQ((*s.usage)["tokens"], 12);

  Scene scene;
  scene.segment_id = "seg_1";
  const json sj = scene.to_json();
  EXPECT_EQ(sj["aspectRatio"], "9:16");
  EXPECT_TRUE(sj["prompt_video"].is_null());
  ScenePrompt prompt;
  EXPECT_EQ(prompt.to_json()["scene"]["visualStyle"], "Cinematic");
  EXPECT_EQ(prompt.to_json()["scene"]["timeOfDay"], "Day");
  EXPECT_EQ(prompt.to_json()["scene"]["spaceType"], "Indoor");
}

}  // namespace
}  // namespace calderix::models
