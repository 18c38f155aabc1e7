// The generator's offline steps: scene estimates, text splits, answer parsing, post-processing.
#include "core/ai/script_generator.h"

#include <gtest/gtest.h>

namespace calderix::ai {
namespace {

// Checks the static steps of ScriptGenerator that need no server. In a run they follow one
// another: the scene estimate decides whether the text is split, each answer is parsed, and the
// finished document is post-processed. Long inputs are built from whole characters with repeat(),
// so a two-byte letter stays intact and lengths can be counted in code points.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Auto divides the length by 200 and calculated by 150, with a floor of 3: 2400 / 200 = 12, 1650 /
// 150 = 11, but 200 / 150 gives 3. Mode min takes min_scenes when it is above 0 and otherwise
// counts as auto, as does an unknown mode, which ignores its 9.
TEST(EstimateScenes, ByMode) {
  struct Case {
    std::string mode;
    int min_scenes;
    std::size_t length;
    int expected;
  } cases[] = {
      {"auto", 5, 1000, 5},        {"auto", 5, 2400, 12},     {"auto", 5, 100, 3},
      {"auto", 5, 0, 3},           {"calculated", 5, 1650, 11}, {"calculated", 5, 1500, 10},
      {"calculated", 5, 200, 3},   {"min", 25, 10, 25},       {"min", 0, 2400, 12},
      {"unknown", 9, 1000, 5},
  };
  for (const auto& c : cases) {
    ScriptOptions o;
    o.scene_count_mode = c.mode;
    o.min_scenes = c.min_scenes;
    // Lengths are code points: "đ" takes two bytes.
    EXPECT_EQ(ScriptGenerator::estimate_scenes(repeat("đ", c.length), o), c.expected)
        << c.mode << " " << c.length;
  }
}

TEST(SplitText, Pieces) {
  using V = std::vector<std::string>;
  // A sentence keeps the blank in front of it and joining adds another, hence the double blanks.
  // "One two.  Three four." is 21 characters long, so it fits a target of 21 but not 20. The
  // target is no hard limit: a long word stays whole, and text without marks or whitespace comes
  // back as one piece.
  struct Case {
    const char* name;
    std::string text;
    std::size_t target;
    V expected;
  } cases[] = {
      {"sentences packed greedily", "One two. Three four. Five six. Seven.", 21,
       V{"One two.  Three four.", "Five six.  Seven."}},
      {"leading blanks count towards the target", "One two. Three four. Five six. Seven.", 20,
       V{"One two.", "Three four.", "Five six.  Seven."}},
      {"unclosed last sentence is its own piece", "One. Two. Three", 3, V{"One.", "Two.", "Three"}},
      {"blank tail after the last mark is dropped", "A. B.   ", 100, V{"A.  B."}},
      {"single mark splits at whitespace", "alpha beta gamma delta.", 11, V{"alpha beta", "gamma delta."}},
      {"no whitespace, no marks: one piece", "abcdefghij", 3, V{"abcdefghij"}},
      {"long word stands alone", "a verylongword b", 4, V{"a", "verylongword", "b"}},
      {"empty text is the one piece", "", 10, V{""}},
      {"only blanks is the one piece", "   ", 10, V{"   "}},
      {"marks in runs end one sentence", "Wow!?! Yes... ok", 6, V{"Wow!?!", "Yes...", "ok"}},
      {"line breaks belong to the next sentence", "Hi.\nThere.\nYou.", 4, V{"Hi.", "There.", "You."}},
      {"code points, not bytes", "Đây. Là. Một.", 9, V{"Đây.  Là.", "Một."}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScriptGenerator::split_text(c.text, c.target), c.expected) << c.name;
}

TEST(ParseJsonSafely, Fallbacks) {
  // The order of attempts decides the result. The whole text is tried first, so a plain array
  // stays an array; in prose the span in braces comes before the one in brackets, so an array
  // around one object yields that object. Comparing dumps also fixes the key order.
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;  // compact JSON
  } cases[] = {
      {"plain object", R"({"title":"T","content":[]})", R"({"title":"T","content":[]})"},
      {"whole array stays an array", R"([{"segmentId":"seg_1"}])", R"([{"segmentId":"seg_1"}])"},
      {"fenced json", "Here:\n```json\n{\"title\": \"F\"}\n```\nBye", R"({"title":"F"})"},
      {"fenced without tag", "```\n{\"a\": 1}\n```", R"({"a":1})"},
      {"prose around an object", "Sure! {\"title\": \"P\", \"x\": {\"y\": 2}} Hope it helps.",
       R"({"title":"P","x":{"y":2}})"},
      {"braces win over brackets", "Scenes: [{\"segmentId\": \"seg_1\"}] done", R"({"segmentId":"seg_1"})"},
      {"bare array in prose becomes a document", "Scenes: [\"a\", \"b\"] done",
       R"({"content":["a","b"],"title":"Generated Script","summary":"","characters":[]})"},
  };
  for (const auto& c : cases) {
    json got;
    try {
      got = ScriptGenerator::parse_json_safely(c.answer);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      // got holds no result after a throw, so the comparison is skipped and the other cases still
      // run.
      continue;
    }
    EXPECT_EQ(got.dump(), c.expected) << c.name;
  }
}

TEST(ParseJsonSafely, UnparsableAnswersGiveAPreview) {
  const std::string long_prose = repeat("é", 600);
  // 42 and "text" are valid JSON, yet only an object or array is accepted. The preview stops at
  // 500 code points, so 600 two-byte letters leave 500 whole ones.
  struct Case {
    std::string answer;
    std::string expected;
  } cases[] = {
      {"", "Could not parse AI response as JSON. Response preview: ..."},
      {"no json here", "Could not parse AI response as JSON. Response preview: no json here..."},
      {"42", "Could not parse AI response as JSON. Response preview: 42..."},
      {"\"text\"", "Could not parse AI response as JSON. Response preview: \"text\"..."},
      {"{broken", "Could not parse AI response as JSON. Response preview: {broken..."},
      {long_prose, "Could not parse AI response as JSON. Response preview: " + repeat("é", 500) + "..."},
  };
  for (const auto& c : cases) {
    try {
      ScriptGenerator::parse_json_safely(c.answer);
      ADD_FAILURE() << "parsed: " << c.answer;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

TEST(PostProcess, StampsAspectRatioAndNoTextSentence) {
  ScriptOptions o;
  o.aspect_ratio = "16:9";
  o.no_text_in_video = true;
  const json doc = json::parse(R"({"title": "T", "extra": {"kept": true}, "content": [
      {"aspectRatio": "1:1", "prompt_video": {"scene": {"description": "A field", "duration": 12}}},
      {"prompt_video": {"scene": {}}},
      {"content": "no prompt_video"},
      {"prompt_video": "flat"},
      "not an object"]})");
  const json out = ScriptGenerator::post_process(doc, o);
  const std::string sentence = ScriptGenerator::NO_TEXT_SENTENCE;
  EXPECT_EQ(out["extra"]["kept"], true);
  EXPECT_EQ(out["content"][0]["aspectRatio"], "16:9");
  EXPECT_EQ(out["content"][0]["prompt_video"]["scene"]["description"], "A field" + sentence);
  EXPECT_EQ(out["content"][0]["prompt_video"]["scene"]["duration"], 12);  // above 8 passes
  // A missing description becomes the sentence alone, with its leading blank. prompt_video itself
  // is not created where it is absent, as the next check shows.
  EXPECT_EQ(out["content"][1]["prompt_video"]["scene"]["description"], sentence);
  EXPECT_EQ(out["content"][2], json::parse(R"({"content": "no prompt_video", "aspectRatio": "16:9"})"));
  EXPECT_EQ(out["content"][3]["prompt_video"], "flat");
  EXPECT_EQ(out["content"][4], "not an object");
  EXPECT_EQ(sentence.front(), ' ');

  // The same input serves again, since post_process() returns a new document and doc is const.
  // Without the option the description stays as it was.
  o.no_text_in_video = false;
  EXPECT_EQ(ScriptGenerator::post_process(doc, o)["content"][0]["prompt_video"]["scene"]["description"],
            "A field");
  // Without content the document passes unchanged.
  for (const char* d : {R"({"title": "x"})", R"({"content": "text"})", "[1, 2]", "{}"})
    EXPECT_EQ(ScriptGenerator::post_process(json::parse(d), o), json::parse(d)) << d;
}

}  // namespace
}  // namespace calderix::ai
