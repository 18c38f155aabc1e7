/*
 * Checks the wording of the prompts sent to the models and the choice of audio mode behind them.
 * The prompt tests fill a ScriptOptions, build the text and search it for fragments whose
 * presence, absence or order follows from the options. api_defaults() and screen_defaults() are
 * two starting points: the first sets both styles, the second leaves them unset, which switches on
 * style detection. Many fragments end in a comma or line break, because what follows a value is
 * part of the expected text.
 */
#include "core/ai/script_prompts.h"

#include <gtest/gtest.h>

namespace calderix::ai {
namespace {

// A plain, case-sensitive substring search. Short needles can match in the rules as well as in the
// example, so many checks include quotes and colons.
bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

// Each needle appears after the one before it; names the first that is missing or out of place.
std::string out_of_order(const std::string& s, const std::vector<std::string>& needles) {
  // The search goes on behind the end of the last match, so a needle listed twice must occur
  // twice. An empty result means that all were found in order.
  std::size_t pos = 0;
  for (const auto& n : needles) {
    const auto at = s.find(n, pos);
    if (at == std::string::npos) return n;
    pos = at + n.size();
  }
  return "";
}

// The local API's defaults: styles set, English, Auto-detect, narrator.
ScriptOptions api_defaults() {
  // Fields left alone here, such as the audio mode, the scene count mode and the ratio, come from
  // ScriptOptions itself; narrator and auto are what the tests below see.
  ScriptOptions o;
  o.visual_style = "Cinematic";
  o.character_style = "Default";
  o.subtitle_language = "English";
  o.voiceover_gender = "Auto-detect";
  return o;
}

// The screen's "Default" styles arrive as nothing.
ScriptOptions screen_defaults() {
  ScriptOptions o;
  o.visual_style = std::nullopt;
  o.character_style = std::nullopt;
  o.subtitle_language = "English";
  o.voiceover_gender = "Female";
  return o;
}

TEST(AudioMode, FirstMatchWins) {
  // A missing or empty language comes first and gives NoAudio whatever the rest says. Then
  // narrator needs a gender that is not empty, where "Auto-detect" counts as one; without it the
  // result is Dialogue. With language and gender set, a mode other than narrator or dialogue is
  // NoAudio.
  struct Case {
    std::optional<std::string> language, gender;
    std::string mode;
    AudioMode expected;
  } cases[] = {
      {"English", "Male", "narrator", AudioMode::Narrator},
      {"English", "Auto-detect", "narrator", AudioMode::Narrator},
      {"English", std::nullopt, "narrator", AudioMode::Dialogue},  // the workflow node
      {"English", "", "narrator", AudioMode::Dialogue},
      {"English", "Male", "dialogue", AudioMode::Dialogue},
      {"English", "Male", "other", AudioMode::NoAudio},
      {std::nullopt, "Male", "narrator", AudioMode::NoAudio},
      {"", std::nullopt, "dialogue", AudioMode::NoAudio},
  };
  for (const auto& c : cases) {
    ScriptOptions o;
    o.subtitle_language = c.language;
    o.voiceover_gender = c.gender;
    o.audio_mode = c.mode;
    // A missing value prints as "-" and an empty one as nothing, so a failure tells them apart.
    EXPECT_EQ(audio_mode_of(o), c.expected) << c.language.value_or("-") << "/" << c.gender.value_or("-")
                                            << "/" << c.mode;
  }
}

TEST(VoiceoverInstruction, TextsPerMode) {
  ScriptOptions o = api_defaults();
  auto v = build_voiceover_instruction(o);
  EXPECT_TRUE(v.rule.starts_with("6. **Audio Mode: NARRATOR (STRICT)**:"));
  EXPECT_TRUE(has(v.rule, "'Auto-detect'"));
  EXPECT_TRUE(has(v.rule, "**CRITICAL - MISSING TEXT PENALTY**:"));
  // The rule quotes "Auto-detect", but the example must show a concrete gender and falls back to
  // "Male".
  EXPECT_EQ(v.narrator_line, R"("narrator": {"gender": "Male", "language": "English", "style": "warm"},)");
  EXPECT_EQ(v.voiceover_line, R"("voiceover": {"text": "MUST MATCH subtitle.text EXACTLY"},)");
  EXPECT_EQ(v.duration_line, R"("duration": 10,)");

  o.voiceover_gender = "Female";
  EXPECT_TRUE(has(build_voiceover_instruction(o).narrator_line, R"("gender": "Female")"));

  o.audio_mode = "dialogue";
  v = build_voiceover_instruction(o);
  EXPECT_TRUE(v.rule.starts_with("6. **Audio Mode: DIALOGUE (No Narrator)**:"));
  // Without a narrator both lines are empty strings, so the example loses the keys.
  EXPECT_EQ(v.narrator_line, "");
  EXPECT_EQ(v.voiceover_line, "");
  // The example duration is 12 for dialogue and 10 for narrator and mute.
  EXPECT_EQ(v.duration_line, R"("duration": 12,)");

  // The mode is still dialogue here; the missing language outranks it.
  o.subtitle_language = std::nullopt;
  v = build_voiceover_instruction(o);
  EXPECT_TRUE(v.rule.starts_with("6. **Audio Mode: NO AUDIO (MUTE)**:"));
  EXPECT_TRUE(has(v.rule, "([])"));
  EXPECT_EQ(v.duration_line, R"("duration": 10,)");
}

TEST(FullPrompt, ApiDefaultsUseNarratorWithoutAutoDetect) {
  const std::string p = build_full_prompt("Once upon a time Tom met Anna Smith.", api_defaults());
  EXPECT_TRUE(p.starts_with(
      "Convert this text to a **valid JSON video script**. Return **ONLY JSON**.\n\n**Text:**\n"
      "Once upon a time Tom met Anna Smith.\n\n**RULES (MUST FOLLOW EXACTLY):**\n1. **Characters**:"));
  // Both styles are set, and "Default" counts as a style, so no detection is asked for.
  EXPECT_FALSE(has(p, "AUTO-DETECT STYLE"));
  EXPECT_TRUE(has(p, "**FULL CHARACTER GENERATION**:"));
  EXPECT_TRUE(has(p, "6. **Audio Mode: NARRATOR (STRICT)**:"));
  EXPECT_TRUE(has(p, "gender: 'Auto-detect'"));
  EXPECT_TRUE(has(p, R"("narrator": {"gender": "Male", "language": "English", "style": "warm"},)"));
  // Placeholders carry the character style as given, "Default" included.
  EXPECT_TRUE(has(p, R"("name": "Anna Smith",)"));
  EXPECT_TRUE(has(p, R"("type": "Default",)"));
  // Rule 9 depends on the visual style and rule 10 on the subtitle language; both are set here.
  EXPECT_TRUE(has(p, "9. **VISUAL CONSISTENCY (CRITICAL)**"));
  EXPECT_TRUE(has(p, "\"Cinematic style\""));
  EXPECT_TRUE(has(p, "10. **SUBTITLE MANDATE (CRITICAL)**"));
  EXPECT_TRUE(has(p, "11. **SCENE COUNT (AUTO)**: Automatically determine the optimal number of scenes."));
  EXPECT_TRUE(has(p, "12. **DURATION CONSTRAINT (STRICT)**: **MAXIMUM DURATION per scene is 8 SECONDS**"));
  EXPECT_TRUE(has(p, "**Enhancements**:\n- Visual Style: Cinematic\n- Shot: Dynamic\n- Dimension: 3D\n"));
  EXPECT_TRUE(has(p, R"("subtitle": {"language": "English", "text": "EXACT COPY of content"},)"));
  EXPECT_TRUE(has(p, R"("voiceover": {"text": "MUST MATCH subtitle.text EXACTLY"},)"));
  EXPECT_TRUE(has(p, R"("description": "Cinematic style of golden light on crystal stream...",)"));
  // Rule 7 is left out without a context: an empty line keeps the other numbers.
  EXPECT_TRUE(has(p, "\n\n8. **Duration**:"));
  EXPECT_FALSE(has(p, "7. **Context**"));
}

TEST(FullPrompt, SectionsRulesAndExampleKeysInOrder) {
  ScriptOptions o;
  // The context, visual style and language switch on rules 7, 9 and 10, so the numbers run from 1
  // to 12 without a gap.
  o.visual_style = "Anime";
  o.character_style = "Chibi";
  o.subtitle_language = "English";
  o.voiceover_gender = "Female";
  o.overall_context = "Ctx";
  o.scene_count_mode = "min";
  o.min_scenes = 6;
  const std::string p = build_full_prompt("Tom runs.", o);
  // The expected value is the empty string; on failure the output shows the first needle that is
  // missing or too early. "characters" and "content" appear at several levels, so each is found by
  // its place after the needle before it.
  EXPECT_EQ(out_of_order(p, {"Convert this text to a **valid JSON video script**. Return **ONLY JSON**.",
                             "**Text:**", "Tom runs.", "**RULES (MUST FOLLOW EXACTLY):**",
                             "1. **Characters**", "**FULL CHARACTER GENERATION**:", "2. **prompt_video.characters**",
                             "3. **prompt_video.scene**", "\"visualStyle\" MUST be \"Anime\"", "4. **Background**",
                             "5. **Personality & Race**", "6. **Audio Mode: NARRATOR (STRICT)**:",
                             "7. **Context**: Story MUST follow: Ctx\n", "8. **Duration**",
                             "9. **VISUAL CONSISTENCY (CRITICAL)**", "10. **SUBTITLE MANDATE (CRITICAL)**",
                             "11. **SCENE COUNT (MINIMUM)**: The script MUST contain AT LEAST 6 distinct scenes.\n",
                             "12. **DURATION CONSTRAINT (STRICT)**", "**Enhancements**:\n- Visual Style: Anime\n",
                             "**EXAMPLE JSON**:", "\"title\": \"Title\"", "\"summary\": \"Summary\"",
                             "\"hashtags\": \"#Tag\"",
                             R"("narrator": {"gender": "Female", "language": "English", "style": "warm"},)",
                             "\"characters\": [", "\"name\": \"Tom\"", "\"content\": [", "\"segmentId\": \"seg_1\"",
                             "\"content\": \"Raw text content here...\"",
                             R"("subtitle": {"language": "English", "text": "EXACT COPY of content"},)",
                             "\"prompt_video\": {", R"("voiceover": {"text": "MUST MATCH subtitle.text EXACTLY"},)",
                             "\"scene\": {", "\"duration\": 10,", "\"visualStyle\": \"Anime\"", "\"backgroundId\": \"bg_1\"",
                             "\"timeOfDay\": \"Morning\"", "\"spaceType\": \"Outdoor\"", "\"background\": \"Crystal Stream\"",
                             "\"description\": \"Anime style of golden light on crystal stream...\"",
                             "\"action\": \"Character enters the scene.\"", "\"dialogue\": []", "\"characters\": [\"CharName\"]",
                             R"("characters": [{"id": "char_1", "name": "CharName", "facialExpression": "curious", ...}])"}),
            "");
  // Both styles given: no auto-detect block; placeholders carry the character style.
  EXPECT_FALSE(has(p, "AUTO-DETECT"));
  EXPECT_TRUE(has(p, R"("type": "Chibi")"));
  // Left-out rules 9 and 10 keep their empty lines and the numbers of the others.
  o.visual_style = std::nullopt;
  // Rule 8 is followed by its own line break and the empty lines of 9 and 10, which makes the
  // three breaks in the expected text.
  o.subtitle_language = std::nullopt;
  o.overall_context.clear();
  EXPECT_TRUE(has(build_full_prompt("Tom runs.", o), "\n\n8. **Duration**: Include \"duration\" (in seconds) for each scene.\n\n\n11. **SCENE COUNT"));
}

TEST(VideoPrompt, ExampleKeysInOrder) {
  ScriptOptions o;
  o.subtitle_language = "Vietnamese";
  o.voiceover_gender = "Auto-detect";
  const std::string p = build_video_analysis_prompt(o);
  // The audio section brings its own number 6, as in the full prompt, and stands between steps 4
  // and 5 here. Another step 6 follows for the JSON structure, so the place has to be checked by
  // order and not by number.
  EXPECT_EQ(out_of_order(p, {"**CRITICAL INSTRUCTIONS:**", "1. **WATCH THE ENTIRE VIDEO**", "2. **STYLE DETECTION:**",
                             "\"Cinematic\"", "\"Default\"", "3. **CHARACTER EXTRACTION:**", "4. **SCENE BREAKDOWN:**",
                             "**MAX DURATION: 8 SECONDS per scene.**", "6. **Audio Mode: NARRATOR (STRICT)**:",
                             "5. **METADATA REQUIREMENTS (STRICT):**", "video.mp4", "#Tech #AI #Review",
                             "6. **JSON STRUCTURE:**", "\"title\": \"Creative Title (NOT filename)\"",
                             "\"summary\": \"1-2 sentence summary...\"", "\"hashtags\": \"#Tag1 #Tag2 #Tag3\"",
                             R"("narrator": {"gender": "Male", "language": "Vietnamese", "style": "warm"},)",
                             "\"id\": \"char_1\"", "\"name\": \"Character Name\"",
                             "\"type\": \"Anime/Chibi/Realistic/etc - MUST MATCH VIDEO STYLE\"", "\"age\": \"estimated age\"",
                             "\"gender\": \"Male/Female\"", "\"personality\": \"inferred from video\"",
                             "\"description\": \"detailed visual description from video\"", "\"details\"", "\"hair\"",
                             "\"eyes\"", "\"skin\"", "\"clothing\"", "\"headwear\"", "\"footwear\"",
                             "\"segmentId\": \"seg_1\"", "\"content\": \"narration or description of scene\"",
                             R"("subtitle": {"language": "Vietnamese", "text": "..."},)", "\"prompt_video\": {",
                             R"("voiceover": {"text": "MUST MATCH subtitle.text EXACTLY"},)", "\"scene\": {",
                             "\"duration\": 10,", "\"visualStyle\": \"DETECTED STYLE FROM VIDEO\"", "\"backgroundId\": \"bg_1\"",
                             "\"timeOfDay\": \"Day/Night/Morning/Evening\"", "\"spaceType\": \"Indoor/Outdoor\"",
                             "\"background\": \"Location description\"",
                             "\"description\": \"[STYLE] style of [detailed visual description]\"",
                             "\"action\": \"What happens in this scene\"", "\"dialogue\": []", "\"characters\": [\"CharName\"]",
                             "\"facialExpression\": \"expression\"", "**IMPORTANT:**\n- Aspect Ratio: 9:16"}),
            "");
}

TEST(FullPrompt, ScreenDefaultsAutoDetectButKeepCinematicInFixedPlaces) {
  // The text is lower case and holds no name, so the placeholder falls back to the example
  // character.
  const std::string p = build_full_prompt("a quiet story.", screen_defaults());
  EXPECT_TRUE(has(p, "**AUTO-DETECT STYLE (CRITICAL)**:"));
  EXPECT_TRUE(has(p, "\"Hyper-realistic\""));
  // An unset style has two effects: the detection block and the enhancement line ask the model to
  // choose, while rule 3 and the example still need a value and use "Cinematic".
  EXPECT_TRUE(has(p, "- \"visualStyle\" MUST be \"Cinematic\""));
  EXPECT_TRUE(has(p, "- Visual Style: Auto-detect from content\n"));
  EXPECT_TRUE(has(p, R"("visualStyle": "Cinematic",)"));
  // Rule 9 would tie the scenes to one given style, so it goes when none is given.
  EXPECT_FALSE(has(p, "VISUAL CONSISTENCY"));
  // Without names in the text the one placeholder is the example character.
  EXPECT_TRUE(has(p, R"("name": "Main Character")"));
  EXPECT_TRUE(has(p, R"("type": "Realistic")"));
}

TEST(FullPrompt, NoLanguageMeansNoAudioAndNoSubtitle) {
  ScriptOptions o = api_defaults();
  // Gender and mode still ask for a narrator; removing the language alone must mute the script.
  o.subtitle_language = std::nullopt;
  const std::string p = build_full_prompt("Text.", o);
  EXPECT_TRUE(has(p, "6. **Audio Mode: NO AUDIO (MUTE)**:"));
  EXPECT_FALSE(has(p, "SUBTITLE MANDATE"));
  // The opening brace limits the search to the example's keys; the words themselves may occur in
  // the rules.
  EXPECT_FALSE(has(p, "\"subtitle\": {"));
  EXPECT_FALSE(has(p, "\"narrator\": {"));
  EXPECT_TRUE(has(p, R"("duration": 10,)"));
}

TEST(FullPrompt, SceneCountRule) {
  // Calculated mode divides by 150 and keeps a floor of 3: 600 / 150 = 4, while 300 / 150 = 2
  // becomes 3. A minimum of 0 falls back to the auto rule.
  struct Case {
    std::string mode;
    int min_scenes;
    std::size_t length;
    std::string expected;
  } cases[] = {
      {"calculated", 5, 600,
       "11. **SCENE COUNT (CALCULATED)**: Based on the text length (600 chars), please generate approximately 4 scenes."},
      {"calculated", 5, 300,
       "11. **SCENE COUNT (CALCULATED)**: Based on the text length (300 chars), please generate approximately 3 scenes."},
      {"min", 7, 100, "11. **SCENE COUNT (MINIMUM)**: The script MUST contain AT LEAST 7 distinct scenes."},
      {"min", 0, 100, "11. **SCENE COUNT (AUTO)**: Automatically determine the optimal number of scenes."},
  };
  for (const auto& c : cases) {
    ScriptOptions o = api_defaults();
    o.scene_count_mode = c.mode;
    o.min_scenes = c.min_scenes;
    // Code points, not bytes: "ă" is two bytes.
    std::string text;
    // In bytes the 600 letters would count as 1200 and give 8 scenes.
    for (std::size_t i = 0; i < c.length; ++i) text += "ă";
    EXPECT_TRUE(has(build_full_prompt(text, o), c.expected + "\n")) << c.mode << c.length;
  }
}

TEST(FullPrompt, CharacterListIsCopiedUnescapedWithFirstAsExample) {
  ScriptOptions o = api_defaults();
  // A given list replaces the generated-character block with the inclusion block and is written
  // into the prompt as JSON.
  o.character_list = json::parse(R"([{"id": "c1", "name": "Bà Năm", "type": "Anime"}, {"id": "c2", "name": "Tí"}])");
  o.overall_context = "A village by the river";
  const std::string p = build_full_prompt("Bà Năm đi chợ.", o);
  EXPECT_TRUE(has(p, "**CRITICAL CHARACTER INCLUSION**:"));
  EXPECT_TRUE(has(p, "\"name\": \"Bà Năm\""));
  EXPECT_TRUE(has(p, "\"name\": \"Tí\""));
  // Escaped output would turn "à" into a backslash-u sequence, and the names would no longer match
  // the story text.
  EXPECT_FALSE(has(p, "\\u"));
  EXPECT_FALSE(has(p, "FULL CHARACTER GENERATION"));
  EXPECT_TRUE(has(p, "7. **Context**: Story MUST follow: A village by the river\n"));
  // The example holds the first entry only.
  const auto example = p.substr(p.find("**EXAMPLE JSON**:"));
  // The second entry does stand in the list further up, so the search is limited to the text from
  // the example heading on.
  EXPECT_TRUE(has(example, "\"id\": \"c1\""));
  EXPECT_FALSE(has(example, "\"id\": \"c2\""));
}

TEST(FullPrompt, StickFigureMode) {
  ScriptOptions o = screen_defaults();
  // "Tom" would otherwise become a placeholder, as the order test shows; here the fixed Stickman
  // entry takes its place.
  o.character_style = "Stick Figure";
  const std::string p = build_full_prompt("Tom runs.", o);
  EXPECT_TRUE(has(p, "**STICK FIGURE MODE**:"));
  EXPECT_TRUE(has(p, "\"name\": \"Stickman\""));
  EXPECT_TRUE(has(p, "\"id\": \"char1\""));
  // Visual style is unset, yet stick-figure mode carries no auto-detect block or placeholders.
  EXPECT_FALSE(has(p, "AUTO-DETECT STYLE"));
  EXPECT_FALSE(has(p, "\"name\": \"Tom\""));
}

TEST(ChunkPrompt, StartNumberLanguageAndSceneLevelVoiceover) {
  ScriptOptions o = api_defaults();
  o.max_scenes_per_chunk = 4;
  // The limit of 4 goes into the opening words and the start number 7 into the example id, so the
  // model continues the count from earlier chunks.
  const std::string p = build_chunk_prompt("Piece of text.", 7, o);
  EXPECT_TRUE(p.starts_with(
      "Convert this text chunk into scenes (max 4 scenes). Return ONLY JSON array of scenes.\n\n"
      "**Text:** Piece of text.\n\n**Requirements:**\n"));
  EXPECT_TRUE(has(p, "- Include subtitle with language \"English\"\n"));
  EXPECT_TRUE(has(p, "- visualStyle: \"Cinematic\"\n"));
  EXPECT_TRUE(has(p, "- timeOfDay and spaceType are REQUIRED\n"));
  EXPECT_TRUE(has(p, R"("segmentId": "seg_7",)"));
  // The voiceover line is fixed in this prompt: it has no narrator beside it and stays when the
  // language is removed further down.
  EXPECT_TRUE(has(p, R"("voiceover": {"text": "..."},)"));
  EXPECT_TRUE(has(p, R"("timeOfDay": "Day|Night|Morning|Evening", "spaceType": "Indoor|Outdoor")"));
  EXPECT_FALSE(has(p, "narrator"));
  EXPECT_FALSE(has(p, "Audio Mode"));

  o.subtitle_language = std::nullopt;
  o.visual_style = "Anime";
  const std::string q = build_chunk_prompt("x", 1, o);
  // The bare word is searched, so neither the requirement nor the example key may remain.
  EXPECT_FALSE(has(q, "subtitle"));
  EXPECT_TRUE(has(q, "- visualStyle: \"Anime\"\n"));
  EXPECT_TRUE(has(q, R"("voiceover": {"text": "..."},)"));
}

TEST(VideoPrompt, LinesFollowTheOptions) {
  ScriptOptions o = api_defaults();
  o.aspect_ratio = "16:9";
  o.no_text_in_video = true;
  // Each of these options adds or changes a line of the closing IMPORTANT block.
  o.overall_context = "Cooking show";
  std::string p = build_video_analysis_prompt(o);
  EXPECT_TRUE(p.starts_with("Analyze this video and create a **valid JSON video script**. Return **ONLY JSON**."));
  EXPECT_TRUE(has(p, "**CRITICAL INSTRUCTIONS:**"));
  EXPECT_TRUE(has(p, "**WATCH THE ENTIRE VIDEO**"));
  EXPECT_TRUE(has(p, "\"Cinematic\" style"));
  EXPECT_TRUE(has(p, "\"Default\" style"));
  EXPECT_TRUE(has(p, "**MAX DURATION: 8 SECONDS per scene.**"));
  EXPECT_TRUE(has(p, "6. **Audio Mode: NARRATOR (STRICT)**:"));
  // find() gives npos, the largest value, for a missing needle. A missing first needle therefore
  // fails here, and a missing audio section fails in the next line.
  EXPECT_LT(p.find("4. **SCENE BREAKDOWN:**"), p.find("6. **Audio Mode"));
  EXPECT_LT(p.find("6. **Audio Mode"), p.find("5. **METADATA REQUIREMENTS (STRICT):**"));
  EXPECT_TRUE(has(p, "6. **JSON STRUCTURE:**"));
  EXPECT_TRUE(has(p, R"x("title": "Creative Title (NOT filename)",)x"));
  EXPECT_TRUE(has(p, R"("type": "Anime/Chibi/Realistic/etc - MUST MATCH VIDEO STYLE",)"));
  EXPECT_TRUE(has(p, R"("visualStyle": "DETECTED STYLE FROM VIDEO",)"));
  EXPECT_TRUE(has(p, "\n**IMPORTANT:**\n- Aspect Ratio: 16:9\n- Shot Type: Dynamic\n- Dimension: 3D\n"
                     "- No text in video frames\n- Context: Cooking show"));

  o = screen_defaults();
  // Empty values fall back to Dynamic and 3D and do not leave the lines blank.
  o.shot_type = "";
  o.dimension = "";
  p = build_video_analysis_prompt(o);
  EXPECT_TRUE(has(p, "**AUTO-DETECT STYLE**"));
  EXPECT_TRUE(has(p, "- Character style MUST MATCH the detected video style (Anime, Chibi, Realistic, etc.)"));
  // With no context and no_text_in_video off, nothing follows the dimension, not even a line
  // break.
  EXPECT_TRUE(p.ends_with("- Shot Type: Dynamic\n- Dimension: 3D"));
  EXPECT_FALSE(has(p, "No text in video frames"));
}

}  // namespace
}  // namespace calderix::ai
