#pragma once
// The script editor's spreadsheet export, without Qt: the column table, one row per scene,
// the header texts and the file name, and the workbook written through our XLSX engine.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace calderix::ui::script {

using json = nlohmann::ordered_json;

struct ExportColumn {
  const char* id;
  const char* header;  // also the checkbox label
  const char* description;
  bool ticked;
};

// screen_segment, content, subtitle, voiceover, prompt_line, prompt_toon, prompt_json.
const std::vector<ExportColumn>& export_columns();

// The dialog's default file name: the title with every blank as "_", "script" without a title.
std::string default_export_name(const json& document);

// A name safe to put in the working folder: no folder parts, no characters a file system
// refuses, no leading dots or trailing dots and blanks; "script" when nothing is left.
std::string safe_base_name(const std::string& name);

// Header texts made distinct: a repeated text gets " (2)", " (3)", ... so each column stays.
std::vector<std::string> distinct_headers(const std::vector<std::string>& headers);

// The text of one cell of a scene (numbered from 1) for a column id.
std::string export_cell(const json& scene, int number, const std::string& column_id, bool include_voiceover);
// A scene's title: its segment name, or "Scene " and its number when the name is missing or
// blank (the card and the workbook alike).
std::string scene_title(const json& scene, int number);

// The sheet's rows: headers, then one row per scene. No rows at all without columns or scenes.
std::vector<std::vector<std::string>> export_table(const json& document, const std::vector<std::string>& column_ids,
                                                   const std::vector<std::string>& headers, bool include_voiceover);

// Refuses what spreadsheet programs refuse: empty, over 31 characters, []:*?/\ or a quote
// at either end. Throws calderix::Error with the cause.
void check_sheet_name(const std::string& name);

// Writes the workbook `folder`/<safe name>.xlsx and gives its path; throws with the cause.
std::filesystem::path export_workbook(const std::filesystem::path& folder, const std::string& sheet_name,
                                      const std::string& file_name, const json& document,
                                      const std::vector<std::string>& column_ids,
                                      const std::vector<std::string>& headers, bool include_voiceover);

}  // namespace calderix::ui::script
