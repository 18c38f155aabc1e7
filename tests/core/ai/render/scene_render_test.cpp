// Prompt Line and TOON of one scene, and the all-scenes copies, as tables of scenes.
#include "core/ai/scene_render.h"

#include <gtest/gtest.h>

namespace calderix::ai {
namespace {

// A malformed text throws, so a slip in a case ends the test instead of rendering as an empty
// scene.
json J(const char* text) { return json::parse(text); }

// The scene both renderings are shown with in the editor's help.
const char* kNovaScene = R"({
  "content": "raw text", "aspectRatio": "9:16", "voiceover": {"text": "She is tired."},
  "prompt_video": {
    "scene": {"visualStyle": "Anime", "timeOfDay": "Night", "spaceType": "Outdoor",
              "description": "A quiet street", "action": "She walks home"},
    "characters": [{"name": "Nova", "age": 20, "gender": "Female",
                    "details": {"hair": {"color": "black"}, "eyes": {"color": "brown"}}}]}})";

// The parts come in the order style, time, space, scene, characters, action, joined by a full stop
// and a space, with one more full stop at the end. That is why a description that ends in a full
// stop shows two in the result. Empty, null and zero values drop out with their labels. For Nova
// the character part takes name, age, gender, hair colour and eye colour in that order.
TEST(ScenePromptLine, Cases) {
  // Two fallbacks look alike: with neither prompt_video nor content the line says No description,
  // but with a scene object of blank values and no content it is empty. Among characters, Tom, 7
  // and Ann with age 0 become Tom | Ann, since the number is no character and the age counts as
  // absent. An empty name still takes its place between the bars.
  struct Case {
    const char* name;
    const char* scene;
    std::string expected;
  } cases[] = {
      {"full scene", kNovaScene,
       "Style: Anime. Time: Night. Space: Outdoor. Scene: A quiet street. Characters: Nova, 20, Female, black hair, "
       "brown eyes. Action: She walks home."},
      {"no prompt_video: content", R"({"content": "Just text"})", "Just text"},
      {"no prompt_video, no content", R"({})", "No description"},
      {"prompt_video not an object", R"({"content": "c", "prompt_video": "x"})", "c"},
      {"characters without a scene object are not looked at",
       R"({"content": "c", "prompt_video": {"characters": ["Nova"]}})", "c"},
      {"empty scene object", R"({"content": "c", "prompt_video": {"scene": {}}})", "c"},
      {"scene with no usable part falls back to content",
       R"({"content": "c", "prompt_video": {"scene": {"visualStyle": "", "action": null, "timeOfDay": 0}}})", "c"},
      {"scene with no usable part and no content",
       R"({"prompt_video": {"scene": {"visualStyle": ""}}})", ""},
      {"full stops are doubled, not trimmed",
       R"({"prompt_video": {"scene": {"description": "Rain.", "action": "Run."}}})", "Scene: Rain.. Action: Run.."},
      {"plain-name character and skipped number",
       R"({"prompt_video": {"scene": {"action": "Go"}, "characters": ["Tom", 7, {"name": "Ann", "age": 0}]}})",
       "Characters: Tom | Ann. Action: Go."},
      {"object without details: Unknown, or empty for an empty name",
       R"({"prompt_video": {"scene": {"action": "Go"}, "characters": [{"type": "x"}, {"name": ""}, {"name": "B"}]}})",
       "Characters: Unknown |  | B. Action: Go."},
      {"details that are not objects are absent",
       R"({"prompt_video": {"scene": {"action": "Go"}, "characters": [{"name": "A", "details": {"hair": "red", "eyes": {"color": "green"}}}]}})",
       "Characters: A, green eyes. Action: Go."},
      {"values written as Python str()",
       R"({"prompt_video": {"scene": {"visualStyle": true, "timeOfDay": 2.0, "spaceType": ["in", "out"]}}})",
       "Style: True. Time: 2.0. Space: ['in', 'out']."},
      {"characters that are not a list are ignored",
       R"({"prompt_video": {"scene": {"action": "Go"}, "characters": {"name": "A"}}})", "Action: Go."},
  };
  for (const auto& c : cases) EXPECT_EQ(scene_prompt_line(J(c.scene)), c.expected) << c.name;
}

TEST(SceneToon, Cases) {
  const std::string scene_header = "scene{aspectRatio, visualStyle, timeOfDay, spaceType, description, action}:\n";
  // Missing, empty, false and zero values become a dash, so that a row keeps its columns. The
  // number in characters[3] is the length of the list, though the entry 3 is skipped and two rows
  // follow. Hair is style and colour with the blanks trimmed: short alone, or long blond. Clothing
  // leaves out None and empty pieces, so the row of A ends in red coat, boots.
  struct Case {
    const char* name;
    const char* scene;
    // Asks for the voice-over block. The block still needs a voiceover at the top level of the
    // scene; one inside prompt_video does not count.
    bool voiceover;
    // The closing --ar line appears for a ratio such as 9:16 and not for Auto or a missing one,
    // though Auto does stand in the first row. An empty or missing prompt_video gives an empty
    // text.
    std::string expected;
  } cases[] = {
      {"full scene with voice-over", kNovaScene, true,
       scene_header + "9:16, Anime, Night, Outdoor, A quiet street, She walks home\n"
                      "characters[1]{name, gender, age, hair, eyes, clothing}:\n"
                      "Nova, Female, 20, black, brown, -\n"
                      "\nvoiceover:\nShe is tired.\n"
                      "\n--ar 9:16"},
      {"flag off: no voice-over block", kNovaScene, false,
       scene_header + "9:16, Anime, Night, Outdoor, A quiet street, She walks home\n"
                      "characters[1]{name, gender, age, hair, eyes, clothing}:\n"
                      "Nova, Female, 20, black, brown, -\n"
                      "\n--ar 9:16"},
      {"no prompt_video", R"({"content": "c", "aspectRatio": "9:16"})", true, ""},
      {"empty prompt_video", R"({"prompt_video": {}})", true, ""},
      {"characters but no scene; ratio Auto", R"({"aspectRatio": "Auto", "prompt_video": {"characters": ["Tom"]}})",
       true,
       scene_header + "Auto, -, -, -, -, -\ncharacters[1]{name, gender, age, hair, eyes, clothing}:\nTom, -, -, -, -, -\n"},
      {"count includes skipped entries",
       R"({"prompt_video": {"scene": {}, "characters": ["A", 3, {"name": "B"}]}})", true,
       scene_header + "-, -, -, -, -, -\ncharacters[3]{name, gender, age, hair, eyes, clothing}:\n"
                      "A, -, -, -, -, -\nB, -, -, -, -, -\n"},
      {"hair joined and trimmed; clothing without None and empties",
       R"({"prompt_video": {"scene": {"action": "a"}, "characters": [
           {"name": "A", "age": 0, "details": {"hair": {"style": "short"}, "eyes": {"color": ""}},
            "clothing": {"headwear": "None", "top": "red coat", "bottom": "", "footwear": "boots"}},
           {"name": "B", "details": {"hair": {"style": "long", "color": "blond"}}, "clothing": "jeans"}]}})",
       true,
       scene_header + "-, -, -, -, -, a\ncharacters[2]{name, gender, age, hair, eyes, clothing}:\n"
                      "A, -, -, short, -, red coat, boots\nB, -, -, long blond, -, -\n"},
      {"commas and line breaks go in unchanged",
       R"({"aspectRatio": "16:9", "prompt_video": {"scene": {"description": "one, two\nthree"}}})", true,
       scene_header + "16:9, -, -, -, one, two\nthree, -\n\n--ar 16:9"},
      {"voice-over only inside prompt_video is not used",
       R"({"prompt_video": {"scene": {"action": "a"}, "voiceover": {"text": "inner"}}})", true,
       scene_header + "-, -, -, -, -, a\n"},
      {"false and zero become dashes",
       R"({"prompt_video": {"scene": {"visualStyle": false, "timeOfDay": 0, "spaceType": 1}}})", true,
       scene_header + "-, -, -, 1, -, -\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(scene_toon(J(c.scene), c.voiceover), c.expected) << c.name;
}

TEST(AllScenes, CopiesNumberEveryScene) {
  const json doc = J(R"({"content": [
      {"content": "first"},
      {"aspectRatio": "1:1", "prompt_video": {"scene": {"action": "Jump"}}}]})");
  // A scene without prompt_video is shown by its content; a blank line parts the scenes.
  EXPECT_EQ(all_prompt_lines(doc), "Scene 1: first\n\nScene 2: Action: Jump.");
  // Scene 1 has no prompt_video and so an empty rendering, but it keeps its heading and rule, so
  // the numbers still match the positions in the list.
  EXPECT_EQ(all_toon(doc, true),
            "# Scene 1\n\n---\n"
            "# Scene 2\nscene{aspectRatio, visualStyle, timeOfDay, spaceType, description, action}:\n"
            "1:1, -, -, -, -, Jump\n\n--ar 1:1\n---\n");
  // No content, or content that is not a list, means no scenes and an empty text.
  EXPECT_EQ(all_prompt_lines(J("{}")), "");
  EXPECT_EQ(all_toon(J(R"({"content": "not a list"})"), true), "");
}

}  // namespace
}  // namespace calderix::ai
