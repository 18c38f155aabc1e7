/*
 * Builds the prompt texts sent to the language model, as plain functions that turn the run's
 * options and the input text into one string and keep no state between calls. The audio mode is
 * worked out first from the subtitle language, voiceover gender and requested mode. It selects a
 * rule and a few example lines, which the full-text and video prompts splice into their own
 * wording, while the chunk prompt does without them. Both of those prompts end their rules with a
 * JSON skeleton, so a field named in a rule and the same field in the skeleton have to be changed
 * together.
 */
#include "core/ai/script_prompts.h"

#include "core/util/text.h"
#include "core/ai/character_generator.h"

#include <fmt/format.h>

#include <algorithm>

namespace calderix::ai {

namespace {

// Pretty-prints with two blanks per level and leaves non-ASCII text readable. The replace handler
// matters because character data may hold invalid UTF-8: the default handler would throw from
// dump(), whereas this one puts a replacement character in its place and the prompt is still
// built.
std::string dump2(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// An absent optional and a present but empty one both give the fallback, matching given(). The
// fallback must not be null, since a std::string is built from it.
std::string or_default(const std::optional<std::string>& v, const char* fallback) {
  return given(v) ? *v : std::string(fallback);
}
std::string or_default(const std::string& v, const char* fallback) {
  return v.empty() ? std::string(fallback) : v;
}

// Indents every line but the first by `pad` blanks (for JSON embedded inside JSON).
std::string indent_tail(const std::string& s, int pad) {
  // The first line is left alone because the caller has already written text in front of it. With
  // pad 2, "{\n  \"id\": 1\n}" becomes "{\n    \"id\": 1\n  }", which lines up inside an object
  // that is itself indented by two. Newlines inside JSON string values are escaped by dump(), so
  // only layout newlines are padded and the values stay unchanged.
  std::string out;
  const std::string spaces(static_cast<std::size_t>(pad), ' ');
  for (char c : s) {
    out += c;
    if (c == '\n') out += spaces;
  }
  return out;
}

// Appends `line` followed by a newline, skipping example lines that are not due.
void append_line(std::string& out, const std::string& indent, const std::string& line) {
  // An empty line means the example field does not apply in the current mode. Returning before the
  // indent is written keeps a stray blank line out of the example JSON.
  if (line.empty()) return;
  out += indent;
  out += line;
  out += '\n';
}

// Goes below the heading of rule 1, hence the three-blank indent. It ends with a newline so that
// the character heading appended after it starts on its own line.
const char* const kAutoDetectBlock =
    "   **AUTO-DETECT STYLE (CRITICAL)**:\n"
    "   - Analyze the content FIRST and choose the art style:\n"
    "     - anime / manga / Japanese animation -> \"Anime\"\n"
    "     - cartoon / toon -> \"Cartoon\"\n"
    "     - chibi / cute / SD -> \"Chibi\" (big head, small body)\n"
    "     - real / photo / life-like -> \"Hyper-realistic\"\n"
    "     - otherwise -> \"Cinematic\"\n"
    "   - Apply the detected style to ALL characters and scenes. Character \"type\" MUST match "
    "the detected style.\n";

}  // namespace

// The subtitle language decides first: without it the result is NoAudio, whatever the gender or
// mode. Narrator needs language, gender and mode "narrator" together. A language without a gender
// gives Dialogue even when the mode is "narrator", and a language with a gender gives Dialogue
// only for mode "dialogue". A language and gender with some other mode string end as NoAudio.
AudioMode audio_mode_of(const ScriptOptions& o) {
  const bool lang = given(o.subtitle_language);
  const bool gender = given(o.voiceover_gender);
  if (o.audio_mode == "narrator" && lang && gender) return AudioMode::Narrator;
  if (lang && (!gender || o.audio_mode == "dialogue")) return AudioMode::Dialogue;
  return AudioMode::NoAudio;
}

// Turns the audio mode into rule 6 plus the matching example lines. Fields a mode does not set
// stay empty, and append_line later drops them, so a new mode only has to fill in what it wants
// shown. The example lines carry their own trailing comma because another member follows each of
// them in the skeleton.
VoiceoverInstruction build_voiceover_instruction(const ScriptOptions& o) {
  VoiceoverInstruction v;
  switch (audio_mode_of(o)) {
    case AudioMode::Narrator: {
      // Both optionals can be dereferenced without a check here, because audio_mode_of returns
      // Narrator only when the two are present and not empty. Loosening that condition would make
      // these lines undefined behaviour.
      const std::string& gender = *o.voiceover_gender;
      const std::string& language = *o.subtitle_language;
      // The example needs a concrete gender, so "Auto-detect" is shown there as "Male". The rule
      // text below still receives the caller's original value.
      const std::string narrator_gender = gender == "Auto-detect" ? "Male" : gender;
      v.rule = fmt::format(
          "6. **Audio Mode: NARRATOR (STRICT)**:\n"
          "   - Include ONE top-level \"narrator\" object with gender: '{}'.\n"
          "   - **CRITICAL - MISSING TEXT PENALTY**: Split the input text into segments. For EACH "
          "segment, the spoken text MUST appear in THREE places:\n"
          "     1. \"content\": the raw text segment.\n"
          "     2. \"subtitle.text\": EXACT COPY of the segment.\n"
          "     3. \"prompt_video.voiceover.text\": EXACT COPY of the segment.\n"
          "   - **NEVER LEAVE \"subtitle.text\" EMPTY.**\n"
          "   - Include \"duration\" (in seconds) for each scene.",
          gender);
      // Doubled braces are fmt's escape for a literal brace, so "{{" reaches the prompt as "{".
      // The plain string literals next to it do not pass through fmt and must keep single braces.
      v.narrator_line = fmt::format(
          "\"narrator\": {{\"gender\": \"{}\", \"language\": \"{}\", \"style\": \"warm\"}},",
          narrator_gender, language);
      v.voiceover_line = "\"voiceover\": {\"text\": \"MUST MATCH subtitle.text EXACTLY\"},";
      v.duration_line = "\"duration\": 10,";
      break;
    }
    case AudioMode::Dialogue:
      v.rule =
          "6. **Audio Mode: DIALOGUE (No Narrator)**:\n"
          "   - Do NOT include a top-level \"narrator\" object.\n"
          "   - Do NOT include \"voiceover\" fields inside \"prompt_video\".\n"
          "   - The story is driven by character dialogue and action.\n"
          "   - Set \"duration\" based on the length of the dialogue.";
      v.duration_line = "\"duration\": 12,";
      break;
    case AudioMode::NoAudio:
      v.rule =
          "6. **Audio Mode: NO AUDIO (MUTE)**:\n"
          "   - Do NOT include a top-level \"narrator\" object.\n"
          "   - Do NOT include a \"subtitle\" field inside scenes.\n"
          "   - Do NOT include \"voiceover\" inside \"prompt_video\".\n"
          "   - **CRITICAL**: \"scene.dialogue\" MUST be empty ([]) in ALL scenes.\n"
          "   - The story is driven purely by action and description.";
      v.duration_line = "\"duration\": 10,";
      break;
  }
  return v;
}

std::string build_full_prompt(const std::string& text, const ScriptOptions& o) {
  // One missing style is enough to turn detection on. With visual style "Anime" and no character
  // style, for instance, the detection block is still added to rule 1 in the branches that use it.
  const bool auto_detect = !given(o.visual_style) || !given(o.character_style);
  const std::string style = or_default(o.visual_style, "Cinematic");
  const VoiceoverInstruction vo = build_voiceover_instruction(o);

  // Rule 1 and the example character.
  std::string rule1 = "1. **Characters**:\n";
  json example_char;
  // The array check comes before front() is used below: a caller may store some other JSON type in
  // this field, and such a value is treated as if no list had been given.
  const bool has_list = o.character_list.is_array() && !o.character_list.empty();
  if (has_list) {
    rule1 +=
        "   **CRITICAL CHARACTER INCLUSION**:\n"
        "   - You MUST use ALL characters from the list below.\n"
        "   - In \"prompt_video.characters\", copy the FULL character object EXACTLY as provided.\n"
        "   - Add \"facialExpression\" to each character based on personality, gender, race and "
        "scene context.\n"
        "   - NEVER return empty strings in \"details\" (hair, eyes, skin). If missing, invent "
        "them.\n";
    if (auto_detect) rule1 += kAutoDetectBlock;
    rule1 += "   Characters:\n" + dump2(o.character_list);
    // Only the first character is shown in the example. The whole list is already in rule 1, and
    // the example just has to demonstrate the shape of the object.
    example_char = o.character_list.front();
  } else if (o.character_style && *o.character_style == "Stick Figure") {
    // Reached only when the caller gave no character list, so a supplied list takes precedence
    // over stick figure mode. The comparison is exact, including case and the blank. The detection
    // block is not added in this branch, even when the visual style is missing.
    rule1 +=
        "   **STICK FIGURE MODE**:\n"
        "   - Include ALL characters in the top-level \"characters\" list.\n"
        "   - In \"prompt_video.characters\", include ONLY \"id\", \"name\" and "
        "\"facialExpression\".";
    example_char = json{{"id", "char1"}, {"name", "Stickman"}, {"facialExpression", "curious"}};
  } else {
    const bool stick = o.character_style && *o.character_style == "Stick Figure";
    // The result is used twice: all of it is listed in rule 1 as a starting point for the model,
    // and its first entry becomes the example character.
    const json placeholders =
        generate_characters_from_text(text, o.character_style, o.subtitle_language, stick);
    rule1 +=
        "   **FULL CHARACTER GENERATION**:\n"
        "   - Identify the KEY characters of the story and give each a rich profile.\n"
        "   - REQUIRED fields: \"type\", \"age\", \"gender\", \"height\", \"weight\", "
        "\"occupation\".\n"
        "   - REQUIRED \"details\": \"hair\", \"eyes\" and \"skin\", filled with descriptive "
        "adjectives.\n"
        "   - Add \"facialExpression\" to each character in each scene (e.g. \"happy\", "
        "\"surprised\", \"worried\").\n"
        "   - NO empty strings: estimate or invent every value.\n"
        "   - Copy these FULL objects to \"prompt_video.characters\" in every scene where the "
        "character is present.\n";
    if (auto_detect) rule1 += kAutoDetectBlock;
    rule1 += "   Characters found in the text:\n" + dump2(placeholders);
    example_char = placeholders.front();
  }

  // Rules 7, 9 and 10 are optional, yet every rule keeps a fixed number. One that does not apply
  // stays an empty string and leaves just a blank line in the prompt, so the later rules are not
  // renumbered.
  std::string rule7;
  if (!o.overall_context.empty()) rule7 = "7. **Context**: Story MUST follow: " + o.overall_context;
  std::string rule9;
  // The index {0} is used twice so that a single argument fills both places. For "Anime" the rule
  // asks for visualStyle "Anime" and for a description containing "Anime style".
  if (given(o.visual_style))
    rule9 = fmt::format(
        "9. **VISUAL CONSISTENCY (CRITICAL)**: EVERY \"scene\" object MUST have \"visualStyle\": "
        "\"{0}\", and \"scene.description\" MUST start with or contain \"{0} style\".",
        *o.visual_style);
  std::string rule10;
  if (given(o.subtitle_language))
    rule10 = fmt::format(
        "10. **SUBTITLE MANDATE (CRITICAL)**: The \"subtitle\" object (language: \"{}\") is "
        "REQUIRED in EVERY segment. \"subtitle.text\" MUST NOT be empty and MUST match "
        "\"voiceover.text\" EXACTLY.",
        *o.subtitle_language);

  std::string rule11;
  // A mode of "min" with a count of zero or less fails this test and ends in the automatic branch,
  // as does any unknown mode string. The prompt therefore has exactly one form of rule 11.
  if (o.scene_count_mode == "min" && o.min_scenes > 0) {
    rule11 = fmt::format(
        "11. **SCENE COUNT (MINIMUM)**: The script MUST contain AT LEAST {} distinct scenes.",
        o.min_scenes);
  } else if (o.scene_count_mode == "calculated") {
    // One scene per 150 characters by integer division, with a floor of three. A length of 1000
    // gives 6, while 400 gives 2 and is raised to 3. The explicit template argument on std::max is
    // needed because the literal 3 is an int and len is a size_t.
    const std::size_t len = calderix::text::length(text);
    rule11 = fmt::format(
        "11. **SCENE COUNT (CALCULATED)**: Based on the text length ({} chars), please generate "
        "approximately {} scenes.",
        len, std::max<std::size_t>(3, len / 150));
  } else {
    rule11 = "11. **SCENE COUNT (AUTO)**: Automatically determine the optimal number of scenes.";
  }

  std::string p;
  p += "Convert this text to a **valid JSON video script**. Return **ONLY JSON**.\n\n";
  p += "**Text:**\n" + text + "\n\n";
  p += "**RULES (MUST FOLLOW EXACTLY):**\n";
  p += rule1 + "\n";
  p += "2. **prompt_video.characters**: MUST contain the FULL character object with all details. "
       "Add \"facialExpression\" to each character.\n";
  p += "3. **prompt_video.scene**:\n";
  p += "   - \"timeOfDay\" REQUIRED (Morning/Day/Evening/Night)\n";
  p += "   - \"spaceType\" REQUIRED (Indoor/Outdoor/Wide)\n";
  p += "   - \"backgroundId\" REQUIRED (same id for the same background combination)\n";
  p += "   - \"visualStyle\" MUST be \"" + style + "\"\n";
  p += "4. **Background**: Use \"backgroundId\" for the same combination of \"timeOfDay\", "
       "\"background\" and \"spaceType\". Reuse it while the setting has not changed.\n";
  p += "5. **Personality & Race**: \"facialExpression\" MUST reflect personality, gender, race and "
       "scene context. Dialogue and action MUST match the personality.\n";
  // The rule already begins with its own number 6 and has no trailing newline, so both the
  // position here and the added newline matter.
  p += vo.rule + "\n";
  p += rule7 + "\n";
  p += "8. **Duration**: Include \"duration\" (in seconds) for each scene.\n";
  p += rule9 + "\n";
  p += rule10 + "\n";
  p += rule11 + "\n";
  p += "12. **DURATION CONSTRAINT (STRICT)**: **MAXIMUM DURATION per scene is 8 SECONDS**. If a "
       "segment needs more time, split it into several consecutive scenes. NEVER create a scene "
       "longer than 8 seconds.\n\n";
  p += "**Enhancements**:\n";
  p += "- Visual Style: " + or_default(o.visual_style, "Auto-detect from content") + "\n";
  p += "- Shot: " + or_default(o.shot_type, "Dynamic") + "\n";
  p += "- Dimension: " + or_default(o.dimension, "3D") + "\n\n";

  // The skeleton is written by hand as text and is not meant to parse: it holds placeholders such
  // as "...". Commas, braces and indentation are therefore not checked by anything and have to be
  // kept balanced when a line is added or removed.
  p += "**EXAMPLE JSON**:\n{\n";
  p += "  \"title\": \"Title\",\n  \"summary\": \"Summary\",\n  \"hashtags\": \"#Tag\",\n";
  // Present only in Narrator mode. In the other modes the string is empty and the skeleton goes
  // straight from the hashtags to the characters.
  append_line(p, "  ", vo.narrator_line);
  // The character object is dumped on its own, starting at column zero, so its later lines are
  // shifted by two to sit inside the surrounding object.
  p += "  \"characters\": [" + indent_tail(dump2(example_char), 2) + "],\n";
  p += "  \"content\": [\n    {\n";
  p += "      \"segmentId\": \"seg_1\",\n";
  p += "      \"content\": \"Raw text content here...\",\n";
  // Depends on the subtitle language alone and not on the audio mode, so this line also appears in
  // the skeleton for Dialogue.
  if (given(o.subtitle_language))
    append_line(p, "      ",
             fmt::format("\"subtitle\": {{\"language\": \"{}\", \"text\": \"EXACT COPY of content\"}},",
                         *o.subtitle_language));
  p += "      \"prompt_video\": {\n";
  append_line(p, "        ", vo.voiceover_line);
  p += "        \"scene\": {\n";
  append_line(p, "          ", vo.duration_line);
  p += "          \"visualStyle\": \"" + style + "\",\n";
  p += "          \"backgroundId\": \"bg_1\",\n";
  p += "          \"timeOfDay\": \"Morning\",\n";
  p += "          \"spaceType\": \"Outdoor\",\n";
  p += "          \"background\": \"Crystal Stream\",\n";
  p += "          \"description\": \"" + style + " style of golden light on crystal stream...\",\n";
  p += "          \"action\": \"Character enters the scene.\",\n";
  p += "          \"dialogue\": [],\n";
  p += "          \"characters\": [\"CharName\"]\n";
  p += "        },\n";
  p += "        \"characters\": [{\"id\": \"char_1\", \"name\": \"CharName\", \"facialExpression\": "
       "\"curious\", ...}]\n";
  p += "      }\n    }\n  ]\n}";
  return p;
}

// Asks for a bare array of scenes instead of a whole document, because each chunk supplies only
// part of the script. Of the options it reads just the visual style, the subtitle language and the
// scene limit. Characters, context, audio mode and scene count mode have no influence here.
std::string build_chunk_prompt(const std::string& chunk, int start_id, const ScriptOptions& o) {
  const std::string style = or_default(o.visual_style, "Cinematic");
  std::string p;
  p += fmt::format(
      "Convert this text chunk into scenes (max {} scenes). Return ONLY JSON array of scenes.\n\n",
      o.max_scenes_per_chunk);
  p += "**Text:** " + chunk + "\n\n";
  p += "**Requirements:**\n";
  p += "- Each scene MUST have \"segmentId\", \"content\", \"prompt_video\" (with scene and "
       "characters)\n";
  if (given(o.subtitle_language))
    p += "- Include subtitle with language \"" + *o.subtitle_language + "\"\n";
  p += "- visualStyle: \"" + style + "\"\n";
  p += "- timeOfDay and spaceType are REQUIRED\n\n";
  p += "**Format:**\n[\n  {\n";
  // Seeds the numbering for this chunk: a start_id of 11 shows "seg_11" in the example, so the
  // model can continue from earlier chunks. It is only a hint in the prompt, and nothing here
  // enforces the ids that come back.
  p += fmt::format("    \"segmentId\": \"seg_{}\",\n", start_id);
  p += "    \"content\": \"...\",\n";
  if (given(o.subtitle_language))
    p += "    \"subtitle\": {\"language\": \"" + *o.subtitle_language + "\", \"text\": \"...\"},\n";
  p += "    \"voiceover\": {\"text\": \"...\"},\n";
  p += "    \"prompt_video\": {\n";
  p += "      \"scene\": {\"description\": \"...\", \"action\": \"...\", \"visualStyle\": \"" + style +
       "\", \"timeOfDay\": \"Day|Night|Morning|Evening\", \"spaceType\": \"Indoor|Outdoor\"},\n";
  p += "      \"characters\": []\n";
  p += "    }\n  }\n]";
  return p;
}

// Works from the options alone, since the video itself is not part of this text. The scene count
// settings and the character list are not used, so the model is left to take both from what it
// sees.
std::string build_video_analysis_prompt(const ScriptOptions& o) {
  const VoiceoverInstruction vo = build_voiceover_instruction(o);
  std::string style_line;
  // The two styles are decided separately here, unlike in the full prompt, where one missing style
  // switches on detection for both. A given visual style with no character style still produces
  // the sentence telling the model to match characters to the detected video style.
  if (given(o.visual_style)) {
    style_line = "   - Use \"" + *o.visual_style + "\" style consistently for all characters and scenes\n";
  } else {
    style_line =
        "   - **AUTO-DETECT STYLE**:\n"
        "     - Anime / manga animation -> \"Anime\"\n"
        "     - Cartoon / toon animation -> \"Cartoon\"\n"
        "     - Chibi / SD characters -> \"Chibi\"\n"
        "     - Realistic / live-action video -> \"Realistic\" or \"Cinematic\"\n"
        "     - Apply the detected style to ALL characters in their \"type\" field\n";
  }
  std::string char_line;
  if (given(o.character_style))
    char_line = "   - ALL characters MUST be in \"" + *o.character_style + "\" style\n";
  else
    char_line = "   - Character style MUST MATCH the detected video style (Anime, Chibi, Realistic, etc.)\n";

  std::string p;
  p += "Analyze this video and create a **valid JSON video script**. Return **ONLY JSON**.\n\n";
  p += "**CRITICAL INSTRUCTIONS:**\n\n";
  p += "1. **WATCH THE ENTIRE VIDEO** carefully to understand:\n";
  p += "   - The visual style (Anime, Cartoon, Realistic, Cinematic, Chibi, etc.)\n";
  p += "   - All characters (appearance, clothing, personality)\n";
  p += "   - The story flow\n";
  p += "   - Scene transitions and backgrounds\n\n";
  p += "2. **STYLE DETECTION:**\n" + style_line + char_line + "\n";
  p += "3. **CHARACTER EXTRACTION:**\n";
  p += "   - Identify ALL characters in the video\n";
  p += "   - Describe their hair, eyes, skin and clothing in detail\n";
  p += "   - Infer personality from actions and expressions\n";
  p += "   - Character \"type\" MUST match the video style\n\n";
  p += "4. **SCENE BREAKDOWN:**\n";
  p += "   - Create one segment per distinct scene or shot\n";
  p += "   - Use the same \"backgroundId\" for the same locations\n";
  p += "   - The description must reflect the visual style\n";
  p += "   - Include \"duration\" (in seconds) for each scene\n";
  p += "   - **MAX DURATION: 8 SECONDS per scene.** Split a longer scene into several parts.\n\n";
  p += vo.rule + "\n\n";
  p += "5. **METADATA REQUIREMENTS (STRICT):**\n";
  p += "   - \"title\": A creative, engaging title that describes the content. NEVER use the file "
       "name (e.g. NOT \"video.mp4\")\n";
  p += "   - \"summary\": 1-2 sentences about the story or content of the video\n";
  p += "   - \"hashtags\": 3-5 relevant hashtags (e.g. \"#Tech #AI #Review\")\n\n";
  p += "6. **JSON STRUCTURE:**\n{\n";
  p += "  \"title\": \"Creative Title (NOT filename)\",\n";
  p += "  \"summary\": \"1-2 sentence summary...\",\n";
  p += "  \"hashtags\": \"#Tag1 #Tag2 #Tag3\",\n";
  // The audio fragments are the same ones the full prompt uses, and the indents passed to
  // append_line follow the nesting depth: 2 at top level, 8 inside prompt_video and 10 inside
  // scene.
  append_line(p, "  ", vo.narrator_line);
  p += "  \"characters\": [\n    {\n";
  p += "      \"id\": \"char_1\",\n";
  p += "      \"name\": \"Character Name\",\n";
  p += "      \"type\": \"Anime/Chibi/Realistic/etc - MUST MATCH VIDEO STYLE\",\n";
  p += "      \"age\": \"estimated age\",\n";
  p += "      \"gender\": \"Male/Female\",\n";
  p += "      \"personality\": \"inferred from video\",\n";
  p += "      \"description\": \"detailed visual description from video\",\n";
  p += "      \"details\": {\n";
  p += "        \"hair\": {\"style\": \"...\", \"color\": \"...\", \"length\": \"...\"},\n";
  p += "        \"eyes\": {\"color\": \"...\", \"shape\": \"...\"},\n";
  p += "        \"skin\": {\"tone\": \"...\", \"color\": \"...\"}\n";
  p += "      },\n";
  p += "      \"clothing\": {\"headwear\": \"...\", \"top\": \"...\", \"bottom\": \"...\", "
       "\"footwear\": \"...\"}\n";
  p += "    }\n  ],\n";
  p += "  \"content\": [\n    {\n";
  p += "      \"segmentId\": \"seg_1\",\n";
  p += "      \"content\": \"narration or description of scene\",\n";
  if (given(o.subtitle_language))
    append_line(p, "      ",
             "\"subtitle\": {\"language\": \"" + *o.subtitle_language + "\", \"text\": \"...\"},");
  p += "      \"prompt_video\": {\n";
  append_line(p, "        ", vo.voiceover_line);
  p += "        \"scene\": {\n";
  append_line(p, "          ", vo.duration_line);
  p += "          \"visualStyle\": \"DETECTED STYLE FROM VIDEO\",\n";
  p += "          \"backgroundId\": \"bg_1\",\n";
  p += "          \"timeOfDay\": \"Day/Night/Morning/Evening\",\n";
  p += "          \"spaceType\": \"Indoor/Outdoor\",\n";
  p += "          \"background\": \"Location description\",\n";
  p += "          \"description\": \"[STYLE] style of [detailed visual description]\",\n";
  p += "          \"action\": \"What happens in this scene\",\n";
  p += "          \"dialogue\": [],\n";
  p += "          \"characters\": [\"CharName\"]\n";
  p += "        },\n";
  p += "        \"characters\": [{\"id\": \"char_1\", \"name\": \"CharName\", \"facialExpression\": "
       "\"expression\", \"...\": \"FULL CHARACTER DATA\"}]\n";
  p += "      }\n    }\n  ]\n}\n\n";
  p += "**IMPORTANT:**\n";
  // The aspect ratio is written as given, with no fallback, whereas an empty shot type or
  // dimension is replaced by a default.
  p += "- Aspect Ratio: " + o.aspect_ratio + "\n";
  p += "- Shot Type: " + or_default(o.shot_type, "Dynamic") + "\n";
  p += "- Dimension: " + or_default(o.dimension, "3D");
  // The Dimension line above ends without a newline, so each optional line starts with one. That
  // way the prompt has no trailing newline, whichever of the two are present.
  if (o.no_text_in_video) p += "\n- No text in video frames";
  if (!o.overall_context.empty()) p += "\n- Context: " + o.overall_context;
  return p;
}

}  // namespace calderix::ai
