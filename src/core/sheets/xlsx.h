#pragma once
// Our own XLSX engine on libzip + pugixml: reads a sheet's cells as text (stored formula
// results, not formulas), edits one cell in place and creates small workbooks.
//
// An edit rewrites only the parts it has to (the sheet, and the workbook part once to ask
// for a recalculation on load); every other zip entry is copied raw, byte for byte. The new
// package goes to a temporary file beside the workbook that is renamed over it, so a failed
// write leaves the workbook as it was.
//
// Failures throw calderix::Error (InvalidInput for a workbook that cannot be read, Internal
// for one that cannot be written) with the cause as the message.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace calderix::sheets::xlsx {

// What a hostile file may not make us do.
struct Limits {
  std::uint64_t max_entry_bytes = 256ull << 20;  // uncompressed size of one part
  std::uint64_t ratio_floor_bytes = 4ull << 20;  // parts smaller than this skip the ratio test
  double max_ratio = 500;                        // uncompressed / compressed
  std::size_t max_cells = 1'000'000;
  int max_depth = 256;                           // XML element nesting
};

inline constexpr std::uint32_t MAX_ROWS = 1'048'576;
inline constexpr std::uint32_t MAX_COLUMNS = 16'384;

struct SheetTable {
  std::string name;
  // rows[0] is sheet row 1; a row holds its cells from column A to its last cell element,
  // gaps as empty texts. Rows without cells are empty vectors.
  std::vector<std::vector<std::string>> rows;
};

// The workbook's active sheet (workbookView activeTab, else the first).
SheetTable read_active_sheet(const std::filesystem::path& path, const Limits& limits = {});
// The names of the sheets in workbook order.
std::vector<std::string> sheet_names(const std::filesystem::path& path, const Limits& limits = {});

// Picks the column (from 0) to write, given the texts of the active sheet's first row as
// read_active_sheet reads them; it throws to refuse.
using ColumnPicker = std::function<std::uint32_t(const std::vector<std::string>& first_row)>;

// Writes `text` as a string cell into the active sheet at `row` (from 1) in the column the
// picker chooses. The cell keeps its style; a formula there is replaced; characters XML
// 1.0 forbids are dropped. A workbook that is read-only gives an error and stays untouched.
void write_cell(const std::filesystem::path& path, std::uint32_t row, const ColumnPicker& pick,
                std::string_view text, const Limits& limits = {});

// A cell of a new workbook: empty, text, whole number, number or boolean.
using CellValue = std::variant<std::monostate, std::string, long long, double, bool>;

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

// One sheet's cells with their kinds: texts, whole numbers, numbers, booleans, and dates as
// "YYYY-MM-DD HH:MM:SS" texts. rows[0] is row 1, each from column A to its last cell, gaps
// empty. The sheet named `name`; the active one when `name` is empty or not a sheet.
struct SheetValues {
  std::string name;
  std::vector<std::vector<CellValue>> rows;
};
SheetValues read_sheet_values(const std::filesystem::path& path, const std::string& name, const Limits& limits = {});

// Writes `rows` into the sheet `name` of an existing workbook: below its last used row, or
// in place of all its rows (and merged ranges) when `replace`; a missing sheet is added at
// the end. Texts go in as inline strings. Every other part stays byte for byte.
void write_sheet_rows(const std::filesystem::path& path, const std::string& name,
                      const std::vector<std::vector<CellValue>>& rows, bool replace, const Limits& limits = {});

// "A", "Z", "AA", ... for a column from 0.
std::string column_letters(std::uint32_t col);
// `text` without the characters XML 1.0 forbids (controls other than tab/LF/CR, U+FFFE,
// U+FFFF, lone surrogates); invalid UTF-8 is repaired first.
std::string xml_safe_text(std::string_view text);
// A number cell's text: whole values without a fraction ("3"), others in the shortest form
// that reads back to the same double ("1.5", "0.1").
std::string number_text(double value);

}  // namespace calderix::sheets::xlsx
