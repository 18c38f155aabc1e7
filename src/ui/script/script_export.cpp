/*
 * Turns a script document into a one-sheet workbook with one row per scene. export_workbook()
 * drives the rest: it checks the sheet name, has export_table() build all the text, converts the
 * strings to cells and writes the file. The table asks export_cell() for one column of one scene
 * at a time, and the column ids tie those cells to the list in export_columns(). Apart from the
 * fixed column list there is no shared state, so each call depends on its arguments alone.
 */
#include "ui/script/script_export.h"

#include <set>

#include "core/ai/scene_render.h"
#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/text.h"
#include "core/models/video_script.h"
#include "workflow/values.h"

namespace calderix::ui::script {

const std::vector<ExportColumn>& export_columns() {
  static const std::vector<ExportColumn> columns = {
      {"screen_segment", "Screen/Segment", "Aspect ratio + Segment", true},
      {"content", "Content", "Raw scene text", true},
      {"subtitle", "Subtitle", "Subtitle text", true},
      {"voiceover", "Voiceover", "Voiceover text", true},
      {"prompt_line", "Prompt Line", "Comprehensive prompt", true},
      {"prompt_toon", "Prompt TOON", "TOON format", false},
      {"prompt_json", "Prompt JSON", "Raw JSON", false},
  };
  return columns;
}

// A title "My great film" gives "My_great_film". Other characters stay as they are;
// safe_base_name() deals with them when the file is written.
std::string default_export_name(const json& document) {
  if (!document.is_object() || !document.contains("title")) return "script";
  return text::replace_all(jf::scalar_text(document, "title"), " ", "_");
}

std::string safe_base_name(const std::string& name) {
  // Only the last path part counts, so a title like "../x" or "a/b" cannot leave the folder.
  std::string s = text::repair_utf8(name);
  if (auto cut = s.find_last_of("/\\"); cut != std::string::npos) s = s.substr(cut + 1);
  std::string out;
  // Control characters vanish, while a refused character becomes "_": "a/b:c?.." is first cut to
  // "b:c?..", turns into "b_c_..", and loses its trailing dots to end as "b_c_".
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) continue;
    if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '_';
      continue;
    }
    out += static_cast<char>(c);
  }
  out = text::strip(out);
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.size() > 120) out = text::left(out, 120);
  return out.empty() ? std::string("script") : out;
}

std::vector<std::string> distinct_headers(const std::vector<std::string>& headers) {
  // All given texts are reserved up front, so a made-up name never takes one that comes later. For
  // "A", "A", "A (2)" the second "A" skips "A (2)" and the result is "A", "A (3)", "A (2)".
  std::set<std::string> used(headers.begin(), headers.end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (seen.insert(h).second) {
      out.push_back(h);
      continue;
    }
    for (int n = 2;; ++n) {
      std::string candidate = h + " (" + std::to_string(n) + ")";
      if (!used.count(candidate) && seen.insert(candidate).second) {
        out.push_back(candidate);
        break;
      }
    }
  }
  return out;
}

std::string scene_title(const json& scene, int number) {
  const std::string segment = jf::scalar_text(scene, "segment");
  if (segment.find_first_not_of(" \t\r\n") == std::string::npos) return "Scene " + std::to_string(number);
  return segment;
}

// The ids are those of export_columns(): a column added there needs a branch here, since an
// unknown id gives an empty cell.
std::string export_cell(const json& scene, int number, const std::string& column_id, bool include_voiceover) {
  if (column_id == "screen_segment") return jf::scalar_text(scene, "aspectRatio", "9:16") + " | " + scene_title(scene, number);
  if (column_id == "content") return jf::scalar_text(scene, "content");
  if (column_id == "subtitle") return jf::scalar_text(jf::object_or_empty(scene, "subtitle"), "text");
  if (column_id == "voiceover") return models::scene_voiceover_text(scene);
  if (column_id == "prompt_line") return ai::scene_prompt_line(scene);
  if (column_id == "prompt_toon") return ai::scene_toon(scene, include_voiceover);
  if (column_id == "prompt_json") {
    // A missing prompt, or one that is not an object, is written as "{}".
    const json* pv = jf::member(scene, "prompt_video");
    return pv && pv->is_object() ? workflow::json_text(*pv) : std::string("{}");
  }
  return {};
}

// Headers belong to column ids by position, so the caller passes both lists in the same order and
// of the same length.
std::vector<std::vector<std::string>> export_table(const json& document, const std::vector<std::string>& column_ids,
                                                   const std::vector<std::string>& headers, bool include_voiceover) {
  std::vector<std::vector<std::string>> rows;
  const json& scenes = models::scenes_of(document);
  if (column_ids.empty() || scenes.empty()) return rows;
  rows.push_back(distinct_headers(headers));
  int n = 0;
  for (const auto& scene : scenes) {
    ++n;
    std::vector<std::string> row;
    for (const auto& id : column_ids) row.push_back(export_cell(scene, n, id, include_voiceover));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The empty check comes first because front() and back() below need at least one character.
void check_sheet_name(const std::string& name) {
  if (name.empty()) throw Error::invalid_input("the sheet name is empty");
  if (text::length(name) > 31) throw Error::invalid_input("the sheet name is longer than 31 characters");
  if (name.find_first_of("[]:*?/\\") != std::string::npos)
    throw Error::invalid_input("the sheet name may not contain [ ] : * ? / \\");
  if (name.front() == '\'' || name.back() == '\'')
    throw Error::invalid_input("the sheet name may not begin or end with a quote");
}

std::filesystem::path export_workbook(const std::filesystem::path& folder, const std::string& sheet_name,
                                      const std::string& file_name, const json& document,
                                      const std::vector<std::string>& column_ids,
                                      const std::vector<std::string>& headers, bool include_voiceover) {
  // Checked before anything is built, so a refused sheet name leaves no file behind.
  check_sheet_name(sheet_name);
  const auto table = export_table(document, column_ids, headers, include_voiceover);
  std::vector<std::vector<sheets::xlsx::CellValue>> rows;
  rows.reserve(table.size());
  // Every cell starts from a string, the "{}" of a missing prompt included.
  for (const auto& r : table) rows.emplace_back(r.begin(), r.end());
  const std::filesystem::path path = folder / (safe_base_name(file_name) + ".xlsx");
  sheets::xlsx::create_workbook(path, sheet_name, rows);
  return path;
}

}  // namespace calderix::ui::script
