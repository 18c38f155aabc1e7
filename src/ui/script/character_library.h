#pragma once
// The character library file .cache/character_library.json, without Qt: a JSON array of
// character records that the local API's character routes share. Every change is one
// locked read-merge-write of the file as it is now, so a record the API added meanwhile and
// every key a record carries stay; the caller gets the list as written.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace calderix::ui::script {

using json = nlohmann::ordered_json;

std::filesystem::path library_file();

// The records in the file; a missing, unreadable or non-array file reads as empty.
json read_library(const std::filesystem::path& path);

struct LibraryWrite {
  bool ok = false;
  std::string error;
  json library = json::array();  // the file's list after the change (when ok)
};

LibraryWrite append_record(const std::filesystem::path& path, const json& record);
// Sets `fields` on the first record with `id` (nested objects merged key by key, so keys the
// dialog does not show are kept); appends `fields` when no record has that id any more.
LibraryWrite merge_record(const std::filesystem::path& path, const std::string& id, const json& fields);
// Every record with that id leaves the file.
LibraryWrite remove_records(const std::filesystem::path& path, const std::string& id);

struct ImportResult {
  LibraryWrite write;
  int imported = 0;
  int skipped = 0;  // elements that were not objects
};
// Appends the objects of `elements` (an array) as they are.
ImportResult import_records(const std::filesystem::path& path, const json& elements);

// The records whose name, type or description holds `query`, ignoring case; all for "".
json filter_library(const json& library, const std::string& query);

// A card's description: whole up to 80 characters, else the first 80 and "...".
std::string card_description(const json& record);
// The avatar letter: the name's first character upper-cased, "?" without a name.
std::string avatar_letter(const json& record);

// The record a save of the dialog's fields builds for a new character.
json new_record_from_fields(const json& fields, const std::string& id);
// What a save of the dialog writes into an existing record (see merge_record).
json edit_patch_from_fields(const json& fields);

// Library as JSON and as the one-sheet workbook "Characters".
void export_library_json(const json& library, const std::filesystem::path& path);
void export_library_xlsx(const json& library, const std::filesystem::path& path);
std::vector<std::vector<std::string>> library_sheet_rows(const json& library);

}  // namespace calderix::ui::script
