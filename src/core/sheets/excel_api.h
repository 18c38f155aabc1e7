#pragma once
// The local counterpart of the sheet content client: creates workbooks from a JSON document
// and reads and writes the cells of tracked workbooks through the shared registry.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sheets/excel_manager.h"
#include "core/sheets/sheet_data.h"
#include "core/sheets/xlsx.h"

namespace calderix::sheets {

struct ExcelCreateResult {
  std::string file_id;
  std::string path;
  std::string title;
};

class ExcelApiClient {
 public:
  // `output_dir` relative to the working folder unless absolute; created with its parents.
  explicit ExcelApiClient(const std::filesystem::path& output_dir = "user_data/generated_excel");
  // What one read or create may build in memory (tests give a small one).
  ExcelApiClient(const std::filesystem::path& output_dir, std::uint64_t budget);

  const std::filesystem::path& output_dir() const { return output_dir_; }
  ExcelManager& manager() { return manager_; }

  // Throws calderix::Error: InvalidInput "JSON content must have 'content' array" and for
  // a value no cell can hold; others for a failed save or "Failed to add Excel to manager".
  ExcelCreateResult create_excel_from_json(const json& json_content,
                                           const std::optional<std::string>& title = std::nullopt,
                                           const std::string& status = "pending",
                                           const std::string& category_id = "",
                                           const std::string& hashtags = "",
                                           const std::optional<std::string>& output_path = std::nullopt);
  // The same from the rows alone (`content`, captions by their keys), titled `title`: the
  // rows are read where they are, never copied into a document first.
  ExcelCreateResult create_excel_from_rows(const json& content, const std::string& title, const std::string& status,
                                           const std::string& category_id, const std::string& hashtags,
                                           const std::optional<std::string>& output_path);
  // The same from a request body's text whose list `field` holds `row_count` row objects:
  // the rows are read from the text as they are written, so nothing of them is held
  // (the header row's keys aside). A create past the budget is refused (InvalidInput, HTTP
  // 413, xlsx::refuse_create_size). The text must be JSON that has been checked already.
  ExcelCreateResult create_excel_from_body(std::string_view body, std::string_view field, std::size_t row_count,
                                           const std::string& title, const std::string& status,
                                           const std::string& category_id, const std::string& hashtags,
                                           const std::optional<std::string>& output_path);
  // Nothing on any failure.
  // `cause`, when given, receives why nothing was read (a missing record or file, or what
  // the reader refused).
  std::optional<SheetData> read_excel_content(const std::string& file_id, int start_row = 2,
                                              std::string* cause = nullptr);
  // The same read kept as the cells present (what read_excel_content's rows are built from),
  // with the record's title as its sheet name; nothing on any failure.
  // `status`, when given, receives the local API's status the failure fixes (413 for a read
  // past the memory budget), 0 for none.
  struct Table {
    std::string sheet_name;
    SheetContent content;
  };
  std::optional<Table> read_excel_table(const std::string& file_id, std::string* cause = nullptr,
                                        int* status = nullptr);
  // The same read to be written in pieces as the rows are read again (what the local API answers).
  struct StreamedTable {
    std::string sheet_name;
    std::unique_ptr<TableStream> content;
  };
  std::optional<StreamedTable> read_excel_stream(const std::string& file_id, std::string* cause = nullptr,
                                                 int* status = nullptr);
  // `sheet_name` is not used: the active sheet is written. False on any failure; `cause`
  // then receives update_cell's text (the batch's message for the same failure), `cell`
  // the cell written ("C2") on success.
  bool write_excel_cell(const std::string& file_id, const std::string& sheet_name, const std::string& header,
                        long long row_index, const std::string& value, std::string* cause = nullptr,
                        std::string* cell = nullptr);
  // {status: "success", updated_count} or {status: "error", message}; stops at the first failure.
  json write_excel_batch(const std::string& file_id, const json& updates);
  // False for an unknown id; throws calderix::Error when the list cannot be saved or the
  // file cannot be removed.
  bool delete_excel(const std::string& file_id);
  std::vector<ExcelRecord> list_excel_files();

 private:
  ExcelCreateResult create_excel_from_content(const json& content, const json& header, const std::string& title,
                                              const std::string& status, const std::string& category_id,
                                              const std::string& hashtags,
                                              const std::optional<std::string>& output_path);
  // Hands each data row, in order, to the sink it is given.
  using RowSink = std::function<void(const std::vector<xlsx::CellValue>&)>;
  using RowSource = std::function<void(const RowSink&)>;
  ExcelCreateResult create(const std::vector<std::string>& keys, std::uint64_t keys_bytes, const json& header,
                           std::size_t row_count, const RowSource& rows, std::string sheet_title,
                           const std::string& status, const std::string& category_id, const std::string& hashtags,
                           const std::optional<std::string>& output_path);
  std::filesystem::path output_dir_;
  ExcelManager manager_;
  std::uint64_t budget_ = xlsx::READ_BUDGET_BYTES;
};

ExcelApiClient create_excel_api(const std::filesystem::path& output_dir = "user_data/generated_excel");

// The file name stem a sheet title gives: letters and digits of any script, blanks, "-"
// and "_", with surrounding blanks trimmed.
std::string safe_file_stem(const std::string& title);

}  // namespace calderix::sheets
