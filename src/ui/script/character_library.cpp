/*
 * Turns form fields into character records and records into card text, search results and export
 * files. The functions keep no state of their own and pass JSON values in and out, so saving a new
 * record or applying a patch is up to the caller. The edit patch is built from the new-record
 * form, and the spreadsheet export writes the rows that the sheet table yields.
 */
#include "ui/script/character_library.h"

#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/text.h"

namespace calderix::ui::script {

namespace {

std::string field(const json& fields, const char* key) { return jf::string_or(fields, key); }

}  // namespace

// An empty query returns the library whole; otherwise matches keep their library order.
json filter_library(const json& library, const std::string& query) {
  if (query.empty()) return library;
  json out = json::array();
  for (const auto& r : library) {
    for (const char* key : {"name", "type", "description"})
      if (text::contains_ci(jf::scalar_text(r, key), query)) {
        out.push_back(r);
        // Stops at the first matching field, so a record that matches in both name and type is
        // added once.
        break;
      }
  }
  return out;
}

// Text of exactly 80 stays whole; at 81 it becomes the first 80 plus three dots.
std::string card_description(const json& record) {
  const std::string d = jf::scalar_text(record, "description");
  return text::length(d) <= 80 ? d : text::left(d, 80) + "...";
}

std::string avatar_letter(const json& record) {
  const std::string name = jf::scalar_text(record, "name");
  return name.empty() ? std::string("?") : text::upper(text::left(name, 1));
}

json new_record_from_fields(const json& fields) {
  json r = json::object();
  r["id"] = "";
  r["name"] = text::strip(field(fields, "name"));
  for (const char* k : {"type", "gender", "age", "occupation", "personality", "description", "height"})
    r[k] = field(fields, k);
  // Skin color is stored twice, under this flat key with a literal dot and inside details; the
  // sheet export reads the flat one.
  r["skin.color"] = field(fields, "skin_color");
  r["details"] = {{"hair", {{"style", field(fields, "hair_style")}, {"color", field(fields, "hair_color")}, {"length", ""}}},
                  {"eyes", {{"color", field(fields, "eye_color")}, {"shape", ""}}},
                  {"skin", {{"tone", ""}, {"color", field(fields, "skin_color")}, {"details", ""}}}};
  return r;
}

// Drops the id and the details the form has no field for, such as hair length, so the patch holds
// no blanks for them.
json edit_patch_from_fields(const json& fields) {
  json r = new_record_from_fields(fields);
  r.erase("id");
  r["details"] = {{"hair", {{"style", field(fields, "hair_style")}, {"color", field(fields, "hair_color")}}},
                  {"eyes", {{"color", field(fields, "eye_color")}}},
                  {"skin", {{"color", field(fields, "skin_color")}}}};
  return r;
}

// Throws an internal error carrying the store's message when the write fails.
void export_library_json(const json& library, const std::filesystem::path& path) {
  std::string error;
  if (!json_store::write(path, library, {}, &error)) throw Error::internal(error);
}

std::vector<std::vector<std::string>> library_sheet_rows(const json& library) {
  struct Column {
    const char* header;
    // Keys from the record down to the value; needs at least one, since the last is always read.
    std::initializer_list<std::string_view> path;
  };
  static const Column columns[] = {
      {"ID", {"id"}},
      {"Name", {"name"}},
      {"Type", {"type"}},
      {"Gender", {"gender"}},
      {"Age", {"age"}},
      {"Occupation", {"occupation"}},
      {"Personality", {"personality"}},
      {"Description", {"description"}},
      {"Height", {"height"}},
      {"Weight", {"weight"}},
      {"Skin Race", {"skin.race"}},
      {"Skin Color", {"skin.color"}},
      {"Hair Style", {"details", "hair", "style"}},
      {"Hair Color", {"details", "hair", "color"}},
      {"Hair Length", {"details", "hair", "length"}},
      {"Eye Color", {"details", "eyes", "color"}},
      {"Eye Shape", {"details", "eyes", "shape"}},
  };
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header;
  for (const auto& c : columns) header.emplace_back(c.header);
  rows.push_back(std::move(header));
  for (const auto& r : library) {
    std::vector<std::string> row;
    for (const auto& c : columns) {
      const json* at = &r;
      auto it = c.path.begin();
      // Steps through all keys but the last: details, hair, style takes two steps and then reads
      // style, while a one-key path takes none.
      for (std::size_t i = 0; i + 1 < c.path.size(); ++i, ++it) at = &jf::object_or_empty(*at, *it);
      row.push_back(jf::scalar_text(*at, *it));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void export_library_xlsx(const json& library, const std::filesystem::path& path) {
  const auto table = library_sheet_rows(library);
  std::vector<std::vector<sheets::xlsx::CellValue>> rows;
  // Each cell is built from a string, Age included.
  for (const auto& r : table) rows.emplace_back(r.begin(), r.end());
  sheets::xlsx::create_workbook(path, "Characters", rows);
}

}  // namespace calderix::ui::script
