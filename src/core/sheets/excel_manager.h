#pragma once
// The registry of tracked local workbooks (user_data/excel_sheets.json) and cell-level
// access to them.
//
// The registry is one in-memory list per process, whatever ExcelManager object is used:
// the screens, the workflow nodes and the local API's thread all share it under one lock,
// held from an operation's first look at the list to the end of its registry write (and
// across the workbook save of a cell write, so two writes to one workbook never interleave).
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calderix::sheets {

using json = nlohmann::ordered_json;

struct ExcelRecord {
  std::string id;
  std::string path;  // as given when tracked
  std::string title;
  std::string created_at;
  std::string last_modified;
  bool exists = true;
  std::string status = "pending";
  std::string categoryId;
  std::string hashtags;

  json to_json() const;
  static ExcelRecord from_json(const json& j);
};

// What get_sheet_content gives: the headers of row 1 and one header-to-text object per row.
struct SheetContent {
  std::vector<std::string> headers;
  std::vector<json> rows;
};

class ExcelManager {
 public:
  // `storage_dir` relative to the working folder unless absolute; created (one level).
  explicit ExcelManager(const std::filesystem::path& storage_dir = "user_data");

  const std::filesystem::path& registry_file() const;

  // Every record in registry order, with `exists` and `last_modified` refreshed from disk.
  std::vector<ExcelRecord> get_files();
  std::optional<ExcelRecord> get_file(const std::string& file_id);
  // The new record, or the record already tracking the same (normalised) path; nothing when
  // the file is missing or not an .xlsx / .xlsm workbook.
  std::optional<ExcelRecord> add_file(const std::string& path);
  void remove_file(const std::string& file_id);
  bool update_metadata(const std::string& file_id, const std::optional<std::string>& status,
                       const std::optional<std::string>& category_id,
                       const std::optional<std::string>& hashtags);
  bool set_title(const std::string& file_id, const std::string& title);

  // Throws calderix::Error: "File not found in registry" / "File not found on disk: <path>"
  // (NotFound), "Failed to read Excel file: <cause>".
  SheetContent get_sheet_content(const std::string& file_id);
  // Throws calderix::Error: "File not found" (NotFound), "Failed to update Excel file: <cause>"
  // (a missing column and a negative row included).
  void update_cell(const std::string& file_id, long long row_index, const std::string& column_name,
                   const std::string& value);

  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
};

// Headers of row 1 (across the sheet's width) as the reader names them: an empty cell
// becomes "Column_<i>".
std::vector<std::string> header_names(const std::vector<std::string>& first_row);

// Path equality after normalising separators and "." / ".." components.
bool same_path(const std::string& a, const std::string& b);

}  // namespace calderix::sheets
