#pragma once
// The character record: an open JSON map (unknown keys pass through untouched) with the
// flat dotted keys "skin.race" and "skin.color". Ids are "char_" plus whole seconds; two
// records made within one second get distinct ids through a numbered suffix.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::models {

using json = nlohmann::ordered_json;

// Template of a full record with a fill-in hint per key, indented by four blanks per level;
// embedded verbatim in the character-generation prompts.
extern const std::string CHARACTER_SCHEMA;

// "char_<seconds><suffix>", made unique: when that id was already handed out by this
// process or is in `taken`, "_2", "_3", ... is appended. Thread-safe.
std::string new_character_id(std::string_view suffix = "", const std::vector<std::string>& taken = {});
// Same with the time given (seconds since the epoch); for callers that keep their own clock.
std::string character_id_at(std::int64_t seconds, std::string_view suffix = "",
                            const std::vector<std::string>& taken = {});

// Ids of the records of a list (entries that are not objects or have no text id are skipped).
std::vector<std::string> character_ids(const json& records);

}  // namespace calderix::models
