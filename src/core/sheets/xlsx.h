#pragma once
// Our own XLSX engine on libzip, expat and pugixml: reads a sheet's cells (stored formula
// results, not formulas), edits one cell in place, adds rows and creates small workbooks.
//
// Sheet parts and shared strings are streamed through expat: cells are visited as the XML
// is parsed and only cells holding a value are kept, so memory follows the cells present,
// never rows x last column nor the size of the XML. Small parts (workbook, relationships,
// styles) go through pugixml.
//
// An edit streams the sheet part through once: untouched rows are copied as bytes and only
// the rows that change are rewritten; every other zip entry is copied raw, byte for byte.
// Before writing, the workbook is read as the reader reads it (what it cannot read is
// refused, the file untouched); the new package goes to a temporary file beside the
// workbook, is read back, flushed to disk and renamed over it.
//
// Failures throw calderix::Error (InvalidInput for a workbook that cannot be read, Internal
// for one that cannot be written) with the cause as the message.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/error.h"

namespace calderix {
class CancelToken;  // core/util/cancel.h: only pointed to here, so its headers stay out
}

namespace calderix::sheets::xlsx {

// What one read may build in memory (the rows it keeps and the answer made from them),
// counted as the rows stream by: a read past it is refused as soon as that is known. Enough
// for every ordinary dense table (1,048,576 x 5, 450,001 x 12); a few kilobytes of sparse
// cells that stretch a table to the last row or column are past it at once. A caller that
// builds something else from the rows (the workflow node) gives its own.
inline constexpr std::uint64_t READ_BUDGET_BYTES = 512ull << 20;

// What a hostile file may not make us do.
struct Limits {
  // Uncompressed size of one part read whole (workbook, relationships, styles). Sheet parts
  // and shared strings are streamed whatever their size; the ratio test still refuses a
  // part that declares an impossible size at its head.
  std::uint64_t max_entry_bytes = 256ull << 20;
  std::uint64_t max_read_bytes = READ_BUDGET_BYTES;  // what a read builds, see above
  std::uint64_t ratio_floor_bytes = 4ull << 20;  // parts smaller than this skip the ratio test
  double max_ratio = 500;                        // uncompressed / compressed
  int max_depth = 256;                           // XML element nesting
  // A read given up by its caller: the reader throws Cancelled within one chunk of XML.
  const CancelToken* cancel = nullptr;
};

inline constexpr std::uint32_t MAX_ROWS = 1'048'576;
inline constexpr std::uint32_t MAX_COLUMNS = 16'384;

// A date or time cell of a new row: a serial day count of the 1900 system, its fraction the
// time of day, shown by a number format of its shape (as openpyxl writes a datetime, a date
// and a time), so Excel, LibreOffice and openpyxl show the date the cell was read as.
struct DateCell {
  enum class Shape : std::uint8_t { DateTime, Date, Time };
  double serial = 0;
  Shape shape = Shape::DateTime;
  friend bool operator==(const DateCell&, const DateCell&) = default;
};

// A cell of a new workbook: empty, text, whole number, number, boolean or date.
using CellValue = std::variant<std::monostate, std::string, long long, double, bool, DateCell>;

// The date cell a date or time cell of the reader (CellKind::Date) reads back as: its text
// "2024-01-31 00:00:00", "2024-02-29" or "18:00:00" (a fraction of a second too). None for a
// duration, a date before 1900 or any other text: those stay texts.
std::optional<DateCell> date_cell(std::string_view text);

// What a cell held. Dates, times and durations are texts in Python's forms:
// "2024-02-29 00:00:00", "18:00:00", "10 days, 15:10:10" (a fraction of a second adds
// ".ffffff"); an ISO date cell holding only a date reads "2024-02-29".
enum class CellKind : std::uint8_t { Text, Integer, Number, Bool, Date };

// The cells of one row that hold a value, by ascending column.
class SheetRow {
 public:
  std::uint32_t number = 0;  // from 1

  std::size_t size() const { return cols_.size(); }
  bool empty() const { return cols_.empty(); }
  std::uint32_t col(std::size_t i) const { return cols_[i]; }
  CellKind kind(std::size_t i) const { return kinds_[i]; }
  // The cell's text: "True"/"False" for booleans, every digit of a whole number.
  std::string_view text(std::size_t i) const;
  // The text of column `col`, empty when the row has no value there.
  std::string_view text_at(std::uint32_t col) const;
  std::optional<std::size_t> find(std::uint32_t col) const;
  // The cell with its kind: texts and dates as texts, whole numbers (as doubles beyond
  // 64 bits), numbers, booleans.
  CellValue value(std::size_t i) const;
  // Columns from A to the last value, gaps as empty texts.
  std::vector<std::string> texts(std::uint32_t width = 0) const;

  // A later cell of the same column replaces an earlier one.
  void add(std::uint32_t col, CellKind kind, std::string_view text);
  void clear();
  // The memory the row holds, its heap blocks included.
  std::size_t bytes() const;

 private:
  std::vector<std::uint32_t> cols_;
  std::vector<std::uint32_t> ends_;  // end of each cell's text in texts_
  std::vector<CellKind> kinds_;
  std::string texts_;
};

struct Sheet {
  std::string name;
  // One past the last column holding a value or an empty text: every column from A to it is
  // a column of the table, at its true position.
  std::uint32_t width = 0;
  std::vector<SheetRow> rows;  // the rows holding a value, by ascending number
  // The last row inside the sheet's dimension whose cells are only empty texts, 0 for none:
  // such a row holds no value but is still a row of the table.
  std::uint32_t blank_end = 0;
  // The sheet the workbook names as active when it is not a worksheet (a chart sheet): the
  // first worksheet is read instead. Empty otherwise.
  std::string skipped_active;
  // The row `number`, or nullptr when it holds no value.
  const SheetRow* row(std::uint32_t number) const;
  std::uint32_t last_row() const { return rows.empty() ? 0 : rows.back().number; }
  // The last row of the sheet as a table: the last holding a value, or a later blank one.
  std::uint32_t table_end() const { return std::max(last_row(), blank_end); }
  // The memory the read kept: the rows and the workbook's shared strings.
  std::uint64_t bytes = 0;
};

// What made a table that large when one cell did.
struct SizeCause {
  enum class Kind { None, OneCellLong, OneHeaderWide } kind = Kind::None;
  std::string cell;  // "A1048576"
  // "the one cell A1048576 makes it that long", "the one header XFD1 makes it that wide"; empty for None.
  std::string text() const;
};

// A read refused for its size, with the parts of its text (a screen says them in its language).
class ReadTooLarge : public Error {
 public:
  ReadTooLarge(const std::string& message, std::uint64_t budget_bytes, std::uint64_t row, std::uint64_t columns,
               SizeCause cause)
      : Error(ErrorKind::InvalidInput, message), budget_bytes(budget_bytes), row(row), columns(columns),
        cause(std::move(cause)) {
    with_http_status(413);
  }
  std::uint64_t budget_bytes, row, columns;  // row 0: not known
  SizeCause cause;
  // The bound passed was the table's length as text (budget_bytes of it), not the memory the
  // read holds: a table of a few cells may still be gigabytes of text.
  bool as_text = false;
};

// The refusal of a read past its budget (ReadTooLarge: InvalidInput, answered 413): what
// passed it, where, what made it that large when one cell did, and what the user can do
// instead (read one column, split the table).
[[noreturn]] void refuse_read_size(std::uint64_t budget_bytes, std::uint64_t row, std::uint64_t columns,
                                   const SizeCause& cause = {});
// The same for a new workbook: what writing it would take passed `budget_bytes` at `row`.
[[noreturn]] void refuse_create_size(std::uint64_t budget_bytes, std::uint64_t row, std::uint64_t columns);
// The refusal of a table whose text would pass `bound_bytes` (ReadTooLarge with as_text): said as
// that, not as memory, with where and what made it that large, and what the user can do.
[[noreturn]] void refuse_table_text(std::uint64_t bound_bytes, std::uint64_t row, std::uint64_t columns,
                                    const SizeCause& cause = {});
// The most cells holding nothing a table sent as text may have, whatever its headers' length:
// a report whose "Total" is in A1048576 under 28 columns is answered, a sheet of 16,384
// headers over 2,000 rows is not. The text is sent as it is made, so its length is no
// matter of memory; this bounds what a few far cells can make of a tiny file.
inline constexpr std::uint64_t EMPTY_CELLS_BOUND = 30'000'000;
// The refusal of a table with more than `bound` cells holding nothing, with where and what
// made it that large, and what the user can do.
[[noreturn]] void refuse_empty_cells(std::uint64_t bound, std::uint64_t row, std::uint64_t columns,
                                     const SizeCause& cause = {});
// Throws refuse_read_size when `bytes` is past `budget_bytes`.
void check_read_size(std::uint64_t bytes, std::uint64_t budget_bytes, std::uint64_t row, std::uint64_t columns);

// The sheet named `name`; the active one (workbookView activeTab, else the first) when
// `name` is empty or not a sheet of the workbook; an active sheet that is not a worksheet
// gives the first worksheet (Sheet::skipped_active names it). Empty rows cost nothing; trailing empty
// rows are not there.
//
// What the read keeps (its rows and the shared strings) and what the caller will build from
// them, as `cost` tells it after each row (its bytes for every row so far, that one
// included), stay within limits.max_read_bytes: the read stops at the row that passes it
// (refuse_read_size).
using BuildCost = std::function<std::uint64_t(const SheetRow&)>;
Sheet read_sheet(const std::filesystem::path& path, const std::string& name = "", const Limits& limits = {},
                 const BuildCost& cost = {});
Sheet read_active_sheet(const std::filesystem::path& path, const Limits& limits = {}, const BuildCost& cost = {});

// What a streamed read saw.
struct SheetSummary {
  std::string name;
  std::uint32_t width = 0;  // as Sheet::width
  std::uint32_t last_row = 0;  // the last row holding a value, 0 for none
  std::uint32_t blank_end = 0;  // as Sheet::blank_end
  std::string skipped_active;   // as Sheet::skipped_active
  // By column: whether a cell there holds an empty text or a formula. Such a cell may give a
  // read no value, yet it is the user's: a new column is never put over it.
  std::vector<char> occupied;
};
// Streams the rows of a sheet (chosen as read_sheet chooses) that hold a value, in the
// order of the file; nothing of the sheet is kept (the shared strings count against
// limits.max_read_bytes). What the caller builds from the rows is its own to count, or
// `cost` tells it after each row (as read_sheet's): with the shared strings it stays within
// limits.max_read_bytes, the read stopping at the row that passes it.
SheetSummary for_each_row(const std::filesystem::path& path, const std::string& name,
                          const std::function<void(const SheetRow&)>& on_row, const Limits& limits = {},
                          const BuildCost& cost = {});

// The rows of a sheet (chosen as read_sheet chooses) holding a value, pulled one at a time
// in the order of the file: nothing of the sheet is kept but the row given and the shared
// strings. The package is opened once, so every pass (restart()) reads the one same file,
// whatever is renamed over its path meanwhile.
class RowPuller {
 public:
  RowPuller(const std::filesystem::path& path, const std::string& name = "", const Limits& limits = {});
  ~RowPuller();
  RowPuller(const RowPuller&) = delete;
  RowPuller& operator=(const RowPuller&) = delete;
  // Starts again from the sheet's first row.
  void restart();
  // The next row, valid until the next call; nullptr at the end, when summary() is complete.
  const SheetRow* next();
  const SheetSummary& summary() const;
  // The memory held: the shared strings, the reading's buffers and the row.
  std::uint64_t bytes() const;
  std::uint64_t shared_bytes() const;
  // The shared strings table, one for every read of the same part at once (null for none).
  const void* shared_strings() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The names of the sheets in workbook order.
std::vector<std::string> sheet_names(const std::filesystem::path& path, const Limits& limits = {});

// Picks the column (from 0) to write, given the texts of the active sheet's first row as
// the reader reads them, from column A to its last value; it throws to refuse (at once: the
// rest of the sheet is read after it).
using ColumnPicker = std::function<std::uint32_t(const std::vector<std::string>& first_row)>;

// Writes `text` as a string cell into the active sheet at `row` (from 1) in the column the
// picker chooses. The cell keeps its style; a formula there is replaced; characters XML
// 1.0 forbids are dropped. A workbook that is read-only gives an error and stays untouched.
void write_cell(const std::filesystem::path& path, std::uint32_t row, const ColumnPicker& pick,
                std::string_view text, const Limits& limits = {});

// A new workbook with one sheet (rows from row 1, cells from column A); texts are always
// texts, even when they begin with "=". Written through a temporary file and a rename.
void create_workbook(const std::filesystem::path& path, std::string_view sheet_name,
                     const std::vector<std::vector<CellValue>>& rows);

// How the one sheet of a new workbook looks.
struct SheetLayout {
  // Row 1 in a bold font of `header_font_color` on a solid `header_fill`, centred both ways.
  bool style_header = false;
  std::string header_font_color = "FFFFFF";
  std::string header_fill = "4472C4";
  // Columns (from 0) whose cells below row 1 wrap their text and sit at the top.
  std::vector<std::uint32_t> wrap_top_columns;
  // Widths in characters from column A; 0 keeps a column's default width.
  std::vector<double> column_widths;
};
void create_workbook(const std::filesystem::path& path, std::string_view sheet_name,
                     const std::vector<std::vector<CellValue>>& rows, const SheetLayout& layout);

// A new workbook of one sheet written as its rows come: the sheet's text is deflated as it
// is made and texts go in as inline strings, so what it holds follows the compressed sheet,
// never its rows. `rows` x `columns` is the sheet's size (its dimension leads the sheet),
// known before the first row. finish() writes the package through a temporary file, reads
// it back and renames it over `path`; a stream dropped unfinished leaves no file.
class SheetStream {
 public:
  SheetStream(const std::filesystem::path& path, std::string_view sheet_name, std::uint32_t rows,
              std::uint32_t columns, const SheetLayout& layout = {});
  ~SheetStream();
  SheetStream(const SheetStream&) = delete;
  SheetStream& operator=(const SheetStream&) = delete;
  // The next row, from row 1; at most `columns` cells.
  void add_row(const std::vector<CellValue>& cells);
  // The memory the stream holds (the compressed sheet so far and its buffers).
  std::uint64_t bytes() const;
  void finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Held by every edit of a workbook from its first read of the file to its rename, so two
// writers (threads, studios, processes of another pid namespace on the same files) never
// save over each other's edit. An advisory lock (flock) on the workbook itself: no file of
// ours beside the user's, the lock goes however its holder ends, and one taken on a file a
// rename has since replaced is taken again on the file the path names now. A missing file,
// or a file system that takes no lock, is edited without one (as before the locks). A
// caller that reads the workbook before an edit holds one around both: the edit's own lock
// on a file this thread holds already is that one.
class WorkbookLock {
 public:
  explicit WorkbookLock(const std::filesystem::path& path);
  ~WorkbookLock();
  WorkbookLock(const WorkbookLock&) = delete;
  WorkbookLock& operator=(const WorkbookLock&) = delete;

 private:
  int fd_ = -1;
};

// Writes `rows` into the sheet `name` of an existing workbook: below its last used row, or
// in place of all its rows (and merged ranges) when `replace`; a missing sheet is added at
// the end. Texts go in as inline strings. Every other part stays byte for byte. The last
// used row is the last row holding a value; empty rows the new ones land on are replaced.
// `header` cells (texts by column, of the existing sheet's row `header.row`) are written in
// the same save: the headers of columns the rows bring.
struct HeaderCells {
  std::uint32_t row = 0;
  std::vector<std::pair<std::uint32_t, std::string>> cells;  // by ascending column
};
void write_sheet_rows(const std::filesystem::path& path, const std::string& name,
                      const std::vector<std::vector<CellValue>>& rows, bool replace, const Limits& limits = {},
                      const HeaderCells& header = {});

// "A", "Z", "AA", ... for a column from 0.
std::string column_letters(std::uint32_t col);
// `text` without the characters XML 1.0 forbids (controls other than tab/LF/CR, U+FFFE,
// U+FFFF, lone surrogates); invalid UTF-8 is repaired first.
std::string xml_safe_text(std::string_view text);
// A number cell's text: whole values without a fraction ("3"), others in the shortest form
// that reads back to the same double ("1.5", "0.1").
std::string number_text(double value);

}  // namespace calderix::sheets::xlsx
