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
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/sheets/xlsx.h"
#include "core/util/cancel.h"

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

// The columns a table is made of: every column from A to the header row's last value (the
// table as its header row lays it out) and, right of it, every column holding a value in a
// row of the table, with the columns holding nothing between them; a run of more than
// FAR_GAP columns holding nothing is left out, so a note far right of the table adds its one
// column, never the thousands of empty ones before it. Columns are only ever added.
class TableColumns {
 public:
  static constexpr std::uint32_t FAR_GAP = 26;
  // The header row's span: columns [0, end).
  void span(std::uint32_t end, std::vector<std::uint32_t>* added = nullptr);
  // `col` holds a value; the columns this adds go to `added` (ascending by run) when given.
  void hold(std::uint32_t col, std::vector<std::uint32_t>* added = nullptr) {
    if (col < span_ || (col < held_.size() && held_[col])) return;
    hold_new(col, added);
  }
  bool has(std::uint32_t col) const { return col < in_.size() && in_[col]; }
  std::uint32_t count() const { return count_; }
  // The table's columns, ascending.
  std::vector<std::uint32_t> list() const;

 private:
  void hold_new(std::uint32_t col, std::vector<std::uint32_t>* added);
  void add(std::uint32_t from, std::uint32_t to, std::vector<std::uint32_t>* added);
  std::vector<char> in_, held_;  // by column: part of the table; holding a value right of the span
  std::set<std::uint32_t> anchors_;  // the columns held right of the span
  std::uint32_t span_ = 0, count_ = 0;
};

// What get_sheet_content gives: the headers of row 1 and the data rows below it (row i is
// sheet row i + 2, empty rows included, to the last holding a value), kept as the cells
// present. Its columns are TableColumns', each at its true position: a header names its own
// column, and an empty header cell (or none, right of row 1's last value) is named
// "Column_<i>", i being the column's index from 0 (without a row 1, every column to the last
// holding a value or an empty text is one). What the read keeps stays within a budget of memory
// (xlsx::READ_BUDGET_BYTES), counted as the rows stream by; so does the table as text
// (TableTextSize), its rows holding nothing apart: each is the one same text again, and all
// of them may take up to TABLE_TEXT_BUDGETS budgets.
// A row's map (every header to its cell's text, empty for an empty cell; of two equal
// headers the right-hand column's value, at the first one's place) is built only on demand.
class SheetContent {
 public:
  std::vector<std::string> headers;

  std::size_t row_count() const { return rows_; }
  json row(std::size_t i) const;
  std::vector<json> rows() const;
  // The text of row i under `header` (the right-hand column of equal headers); empty for an
  // empty cell or a header the table lacks.
  std::string text(std::size_t i, const std::string& header) const;
  // The rows as JSON text, byte for byte what json(rows()).dump() writes (compact, non-ASCII
  // kept), without building them, in pieces: appends from where `at` stands until `out`
  // holds `piece` bytes or the text ends; false once its closing ']' is written.
  struct RowsCursor {
    std::size_t row = 0, cells = 0;
    bool open = false;
  };
  bool append_rows_json(std::string& out, RowsCursor& at, std::size_t piece) const;
  // That text's length, exactly.
  std::uint64_t rows_json_size() const { return rows_json_bytes_; }
  // The memory the table holds.
  std::uint64_t bytes() const { return cells_.bytes(); }

  // The rows holding a value, as texts packed end to end: a few bytes a cell beside its
  // text, where a row of its own (xlsx::SheetRow) holds four blocks. Rows by ascending number.
  class Cells {
   public:
    // The row's first n cells (all by default).
    void add(const xlsx::SheetRow& row, std::size_t n = SIZE_MAX);
    std::size_t size() const { return numbers_.size(); }
    std::uint32_t number(std::size_t r) const { return numbers_[r]; }
    // The row's cells: [first(r), first(r + 1)).
    std::size_t first(std::size_t r) const { return r == 0 ? 0 : firsts_[r - 1]; }
    std::uint32_t col(std::size_t cell) const { return cols_[cell]; }
    std::string_view text(std::size_t cell) const {
      const std::uint32_t begin = cell == 0 ? 0 : ends_[cell - 1];
      return std::string_view(texts_).substr(begin, ends_[cell] - begin);
    }
    // The row `number`'s index, or size() when it holds no value.
    std::size_t find(std::uint32_t number) const;
    // The text of the row's column `col`, empty when it has none.
    std::string_view text_at(std::size_t r, std::uint32_t col) const;
    // The memory held, blocks as the allocator gives them.
    std::uint64_t bytes() const;

   private:
    std::vector<std::uint32_t> numbers_, firsts_;  // firsts_[r]: one past row r's last cell
    std::vector<std::uint32_t> cols_, ends_;       // by cell; ends_: one past its text in texts_
    std::string texts_;
  };

 private:
  friend class ExcelManager;
  friend class TableStream;
  // Refuses (413) a table whose rows and text pass `budget` (TableTextSize::refused), saying `cause`.
  void index(std::uint64_t budget, const xlsx::SizeCause& cause);
  // The index in cells_ of data row i, or cells_.size() for an empty row.
  std::size_t cells_row(std::size_t i) const;
  // The table's columns, once its cells are kept: those of `named` under a header row; without
  // one every column of the sheet's `width` (each holding a value or an empty text).
  void set_columns(const TableColumns& named, std::uint32_t width);

  Cells cells_;
  std::vector<std::uint32_t> columns_;  // the table's columns, ascending
  std::uint32_t end_ = 0;    // the table's last row
  std::size_t rows_ = 0;
  std::uint64_t rows_json_bytes_ = 2;  // "[]"
  std::string blank_json_;  // an empty row's text
  struct Key {
    std::string name;
    std::string json_name;  // "name": as JSON text
    std::uint32_t col;      // the right-hand column of that name
  };
  std::vector<Key> keys_;            // one per distinct header, in first-seen order
  std::vector<std::int32_t> key_of_;  // column -> its key, -1 for a column a later one shadows
};

// The rows holding nothing may take this many read budgets as text: one text sent again for
// each (a report with a "Total" in A1048576 under 26 headers of 35 characters is 1.1 GB of
// it), where a row holding a value is written key by key from its cells.
inline constexpr std::uint64_t TABLE_TEXT_BUDGETS = 4;

// The size of a table's rows as JSON text, as the workbook route answers them and the
// content dialog pages them (every row below the header row to the last, empty ones
// included, each naming every header: row 1's texts, "Column_<i>" for the others, equal
// names one key), counted as the rows stream by.
// The table's columns are TableColumns' and it ends at the last row holding a value. A few
// cells far apart (A1 and XFD1 over XFD1048576) make it huge at the last one.
class TableTextSize {
 public:
  explicit TableTextSize(std::uint32_t header_row = 1) : header_row_(header_row) {}
  // Counts `row` (rows in any order) and gives the size of every row so far.
  std::uint64_t add(const xlsx::SheetRow& row);
  std::uint64_t size() const;
  // Of size(), the rows holding a value.
  std::uint64_t filled() const;
  // Whether a table of `size` bytes of text, `filled` of them in rows holding a value, beside
  // `kept` bytes of cells, is past `budget`.
  static bool refused(std::uint64_t kept, std::uint64_t filled, std::uint64_t size, std::uint64_t budget) {
    return kept + filled > budget || size > TABLE_TEXT_BUDGETS * budget;
  }
  // The refusal of such a table, naming the bound it passed: the memory budget when the cells
  // and the rows holding a value pass it, else the bound on the whole text.
  [[noreturn]] static void refuse(std::uint64_t kept, std::uint64_t filled, std::uint64_t budget, std::uint64_t row,
                                  std::uint64_t columns, const xlsx::SizeCause& cause);
  // How many columns the table has.
  std::uint32_t width() const { return columns_.count(); }
  const TableColumns& columns() const { return columns_; }
  // Past `budget`, what made the table that large when one cell did: the last row counted
  // when it holds one cell and the table without the empty rows it adds above it is within
  // the budget ("the one cell A1048576 makes it that long"), or the header row's last cell
  // far right of the others ("the one header XFD1 makes it that wide").
  xlsx::SizeCause cause(std::uint64_t budget) const;

 private:
  void name(std::uint32_t col);

  std::uint32_t header_row_;
  std::unordered_map<std::uint32_t, std::string> named_;  // the header row's texts by column
  std::unordered_set<std::string> keys_;
  TableColumns columns_;
  std::vector<std::uint32_t> added_;  // scratch: the columns a row adds
  std::uint32_t last_ = 0;
  std::uint32_t limit_ = UINT32_MAX;          // one past the header row's last value, once read
  std::uint32_t lone_col_ = 0, lone_row_ = 0;  // the last row counted, when it held one cell
  std::uint32_t head_before_ = 0;              // one past the header row's last value but one
  std::uint64_t gap_ = 0;                      // the empty rows the last row counted adds
  std::uint64_t blank_ = 2, values_ = 0;  // an empty row's text; the values' texts
  std::uint64_t filled_rows_ = 0;          // rows below the header row holding a value
};

// A table's rows as JSON text (byte for byte SheetContent::append_rows_json's), made as the
// rows are read again from the workbook, so nothing of the table is held: a first pass over
// the file finds its columns, headers and exact length (what it keeps is counted by column),
// the pieces are written by a second one. Both read the one file opened for the first. A
// sheet whose rows are out of order (rare) is held as a SheetContent instead.
class TableStream {
 public:
  TableStream();
  ~TableStream();
  const std::vector<std::string>& headers() const { return layout_.headers; }
  std::size_t row_count() const { return layout_.row_count(); }
  std::uint64_t rows_json_size() const { return rows_json_bytes_; }
  // As SheetContent::append_rows_json, from where the last call stopped.
  bool append_rows_json(std::string& out, std::size_t piece);
  // The memory held now: the reading's (its buffers and row) and the headers, apart from the
  // shared strings.
  std::uint64_t bytes() const;
  // Of it, the shared strings, one table for every read of the same workbook at once.
  const void* shared_strings() const { return shared_id_; }
  std::uint64_t shared_bytes() const { return shared_bytes_; }

 private:
  friend class ExcelManager;
  const xlsx::SheetRow* next_data_row();

  std::unique_ptr<xlsx::RowPuller> pull_;
  SheetContent layout_;  // the headers and keys; of the cells, row 1 alone (all when held)
  bool held_ = false;
  SheetContent::RowsCursor at_;
  const xlsx::SheetRow* pending_ = nullptr;
  std::uint64_t rows_json_bytes_ = 2;
  std::vector<std::string_view> values_;
  const void* shared_id_ = nullptr;
  std::uint64_t shared_bytes_ = 0;
  std::uint64_t print_ = 0, reprint_ = 0;  // the rows as the first reading and the second gave them
};

// What the workbook answers being written hold together (what they have read and not yet
// sent), over every reader of the process.
struct StreamedReads {
  std::size_t readers = 0;
  std::uint64_t bytes = 0;
};
StreamedReads streamed_reads();
// One answer's share of it, given back when the answer ends.
class StreamedHold {
 public:
  StreamedHold();
  ~StreamedHold();
  StreamedHold(const StreamedHold&) = delete;
  StreamedHold& operator=(const StreamedHold&) = delete;
  void set(std::uint64_t bytes);
  // A table the answer reads from that others may read from too: counted once while any holds it.
  void share(const void* table, std::uint64_t bytes);
  // Sets it unless the answers of other readers and this one would hold more than `bound`
  // together (false, nothing changed); the one reader there is never refused.
  bool set_within(std::uint64_t bytes, std::uint64_t bound);
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
  const void* shared_ = nullptr;
};

class ExcelManager {
 public:
  // `storage_dir` relative to the working folder unless absolute; created (one level).
  explicit ExcelManager(const std::filesystem::path& storage_dir = "user_data");
  // What one read may build (tests give a small one).
  ExcelManager(const std::filesystem::path& storage_dir, std::uint64_t read_budget);

  const std::filesystem::path& registry_file() const;

  // Every record in registry order, with `exists` and `last_modified` refreshed from disk.
  std::vector<ExcelRecord> get_files();
  // Why the list's file cannot be read, as the last read of it found (it is then kept as it
  // is and no change is written over it: the changes below throw that reason); none when it
  // reads.
  std::optional<std::string> unreadable() const;
  // Whether a record tracks this (normalised) path.
  bool tracks(const std::string& path);
  std::optional<ExcelRecord> get_file(const std::string& file_id);
  // The new record, or the record already tracking the same (normalised) path; nothing when
  // the file is missing or not an .xlsx / .xlsm workbook.
  // The changes below throw calderix::Error (Internal) when the list cannot be saved; the
  // records then stay what the file holds.
  std::optional<ExcelRecord> add_file(const std::string& path);
  void remove_file(const std::string& file_id);
  bool update_metadata(const std::string& file_id, const std::optional<std::string>& status,
                       const std::optional<std::string>& category_id,
                       const std::optional<std::string>& hashtags);
  bool set_title(const std::string& file_id, const std::string& title);

  // Throws calderix::Error: "File not found in registry" / "File not found on disk: <path>"
  // (NotFound), "Failed to read Excel file: <cause>", a read past the memory budget
  // (InvalidInput, HTTP 413, xlsx::refuse_read_size, or xlsx::refuse_table_text for a table whose text alone
  // passes its bound: it stops at the row that passes it).
  // `cancel`, when given and set, stops the read (Cancelled).
  SheetContent get_sheet_content(const std::string& file_id, const CancelToken* cancel = nullptr);
  // The same table to be written as text in pieces, with the same failures; what the read
  // holds (not the text) stays within the budget.
  std::unique_ptr<TableStream> stream_sheet_content(const std::string& file_id);

 private:
  // get_sheet_content's read. `bound_text` false (the streamed answer, whose text is never held
  // whole): bounded by what the read holds and by the cells holding nothing, not by the text.
  SheetContent held_sheet_content(const std::string& file_id, const CancelToken* cancel, bool bound_text);

 public:
  // Writes the column a read shows under `column_name` (the right-hand one of equal headers)
  // and gives the cell written ("C2").
  // Throws calderix::Error: "File not found" (NotFound), "Failed to update Excel file: <cause>"
  // (a missing column and a negative row included).
  std::string update_cell(const std::string& file_id, long long row_index, const std::string& column_name,
                   const std::string& value);

  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
  std::uint64_t budget_ = xlsx::READ_BUDGET_BYTES;
};

// Headers of row 1 (to its last value) as the reader names them: an empty cell
// becomes "Column_<i>".
std::vector<std::string> header_names(const std::vector<std::string>& first_row);
// The column (from 0) a read shows under `header`, the names being header_names of row 1:
// the right-hand one of equal names, or for "Column_<i>" right of row 1's last value, column
// i. Throws NotFound "Column '<header>' not found".
std::uint32_t header_column(const std::vector<std::string>& names, const std::string& header);

// Path equality after normalising separators and "." / ".." components.
bool same_path(const std::string& a, const std::string& b);

}  // namespace calderix::sheets
