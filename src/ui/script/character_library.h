#pragma once
// What the character library screen makes of the records, without Qt: search, card texts,
// the records a save of the dialog writes, and the exports. The file itself is read and
// changed through models::CharacterLibrary, which the local API's routes use too.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace calderix::ui::script {

using json = nlohmann::ordered_json;

// The records whose name, type or description holds `query`, ignoring case; all for "".
json filter_library(const json& library, const std::string& query);

// A card's description: whole up to 80 characters, else the first 80 and "...".
std::string card_description(const json& record);
// The avatar letter: the name's first character upper-cased, "?" without a name.
std::string avatar_letter(const json& record);

// The record a save of the dialog's fields builds for a new character; its id is left empty
// for the library to fill in when it adds the record.
json new_record_from_fields(const json& fields);
// What a save of the dialog writes into an existing record (see CharacterLibrary::merge).
json edit_patch_from_fields(const json& fields);

// Library as JSON and as the one-sheet workbook "Characters".
void export_library_json(const json& library, const std::filesystem::path& path);
void export_library_xlsx(const json& library, const std::filesystem::path& path);
std::vector<std::vector<std::string>> library_sheet_rows(const json& library);

}  // namespace calderix::ui::script
