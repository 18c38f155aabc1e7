#pragma once
// Character records made three ways: a full profile from Gemini (picture or description),
// placeholders picked out of a story without any AI call, and a blank record.
#include "core/ai/gemini_client.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace calderix::ai {

using json = nlohmann::ordered_json;

std::string character_image_prompt();
std::string character_text_prompt(const std::string& text);

// input_type "image": `input_data` is the picture's bytes (declared as image/png whatever it
// is); anything else: `input_data` is a description. Blocking. Errors of the service and of
// parsing are thrown with their cause. An answer without a non-empty id gets
// "char_<seconds>_gen". `base_url` empty: the configured Gemini address.
json generate_character(const std::string& input_data, const std::string& input_type,
                        const std::string& api_key, const std::string& base_url = "");

// One to five placeholder records from capitalised names and Vietnamese kinship words.
json generate_characters_from_text(const std::string& text,
                                   const std::optional<std::string>& char_style = std::nullopt,
                                   const std::optional<std::string>& language = std::nullopt,
                                   bool is_stick_figure = false);

json create_default_character(const std::string& name);

}  // namespace calderix::ai
