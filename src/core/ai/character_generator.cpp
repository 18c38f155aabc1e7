#include "core/ai/character_generator.h"

#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/regex.h"
#include "core/util/text.h"
#include "core/models/character.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace calderix::ai {

namespace {
constexpr const char* kModel = "gemini-2.5-flash";
constexpr auto kTimeout = std::chrono::seconds(120);

// Whole kinship words, any letter case (Unicode case rules through UCP).
constexpr const char* kKinshipPattern = R"(\b(?:bà|ông|anh|chị|em|cô|chú|mẹ|cha|con)\b)";
// A capitalised ASCII word, optionally followed by a second one (first name + surname).
constexpr const char* kNamePattern = R"(\b[A-Z][a-z]+(?:\s+[A-Z][a-z]+)?\b)";

// The first five matches of `pattern` in `story`, in order.
std::vector<std::string> first_five(const char* pattern, const std::string& story, bool caseless) {
  std::vector<std::string> out;
  auto compiled = regex::Regex::compile(pattern, {.caseless = caseless});
  if (!compiled.regex) return out;
  for (const auto& m : compiled.regex->find_all(story, {}, 5).matches) out.emplace_back(m[0].text(story));
  return out;
}
}  // namespace

std::string character_image_prompt() {
  return "Analyze this character image deeply and generate a comprehensive JSON profile.\n\n"
         "CRITICAL INSTRUCTIONS:\n"
         "1. **ESTIMATE MISSING INFO**: Age, height and weight MUST be estimated from the visual "
         "proportions. NEVER leave them empty.\n"
         "2. **INFER DETAILS**: Infer personality and occupation from clothing, pose and "
         "expression.\n"
         "3. **BE SPECIFIC**: Use descriptive adjectives for colours and styles (e.g. \"Neon Blue\" "
         "instead of \"Blue\").\n"
         "4. **NO EMPTY FIELDS**: Fill every field. Use \"None\" or \"N/A\" only where a field "
         "cannot apply at all.\n\n"
         "Target JSON Structure: " +
         models::CHARACTER_SCHEMA;
}

std::string character_text_prompt(const std::string& input) {
  return "Analyze the following input text and create a complete Character JSON profile.\n\n"
         "Input data:\n\"\"\"\n" +
         input +
         "\n\"\"\"\n\n"
         "CRITICAL INSTRUCTIONS:\n"
         "1. **FILL ALL GAPS**: If the text does not give age, height, weight or clothing, invent "
         "them to fit the character's vibe.\n"
         "2. **BE CREATIVE**: No empty strings. If the input says \"a warrior\", infer armour, a "
         "muscular build and scarred skin.\n"
         "3. **FORMAT**: The output MUST match the JSON structure exactly.\n\n"
         "Target JSON Structure: " +
         models::CHARACTER_SCHEMA;
}

json generate_character(const std::string& input_data, const std::string& input_type,
                        const std::string& api_key, const std::string& base_url) {
  GeminiClient client(api_key, base_url);
  json parts = json::array();
  if (input_type == "image") {
    // Declared as PNG whatever the picture is; the service sniffs the real format.
    parts.push_back(GeminiClient::inline_data_part("image/png", input_data));
    parts.push_back(GeminiClient::text_part(character_image_prompt()));
  } else {
    parts.push_back(GeminiClient::text_part(character_text_prompt(input_data)));
  }
  const json body =
      GeminiClient::make_request(std::move(parts), json{{"responseMimeType", "application/json"}});
  const std::string out = client.answer_text(client.generate_content(kModel, body, kTimeout));
  if (out.empty()) throw Error::upstream(0, "No response from API");

  auto parsed = json_limits::parse(out);
  if (!parsed.value) throw Error::upstream(0, "Invalid JSON in response: " + parsed.message);
  json character = std::move(*parsed.value);
  if (!character.is_object()) throw Error::upstream(0, "Invalid JSON in response: not an object");
  // Any falsy id (missing, null, "", 0, ...) counts as none.
  if (!py::py_truthy(character.value("id", json()))) character["id"] = models::new_character_id("_gen");
  return character;
}

json generate_characters_from_text(const std::string& story, const std::optional<std::string>& char_style,
                                   const std::optional<std::string>& /*language*/, bool is_stick_figure) {
  const std::string style = char_style && !char_style->empty() ? *char_style : "Realistic";
  std::vector<std::string> candidates = first_five(kKinshipPattern, story, true);
  for (auto& n : first_five(kNamePattern, story, false)) candidates.push_back(std::move(n));

  std::vector<std::string> unique;
  for (auto& c : candidates)
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);

  json records = json::array();
  for (std::size_t i = 0; i < unique.size() && i < 5; ++i) {
    records.push_back(json{{"id", fmt::format("char_{}", i + 1)},
                           {"name", text::title(text::strip(unique[i]))},
                           {"type", is_stick_figure ? std::string("Stick Figure") : style},
                           {"description", ""},
                           {"age", ""},
                           {"gender", ""},
                           {"personality", ""}});
  }
  if (records.empty())
    records.push_back(json{{"id", "char_1"}, {"name", "Main Character"}, {"type", style}});
  return records;
}

json create_default_character(const std::string& name) {
  return json{{"id", models::new_character_id()},
              {"name", name},
              {"type", "Realistic"},
              {"description", ""},
              {"age", ""},
              {"gender", ""},
              {"personality", ""},
              {"occupation", ""},
              {"skin.race", "Human"},
              {"skin.color", ""},
              {"height", ""},
              {"weight", ""},
              {"clothing", {{"headwear", "None"}, {"top", ""}, {"bottom", ""}, {"footwear", ""}}},
              {"details",
               {{"hair", {{"style", ""}, {"length", ""}, {"color", ""}}},
                {"eyes", {{"color", ""}, {"shape", ""}}},
                {"skin", {{"tone", ""}, {"color", ""}, {"details", ""}}},
                {"face", {{"features", ""}}}}}};
}

}  // namespace calderix::ai
