#pragma once
// What the workbook nodes need of an XLSX file beyond the sheets engine's public calls:
// typed cells of a named (or the active) sheet, and rows written into one sheet of an
// existing workbook while every other part of the package stays byte for byte.
#include <filesystem>
#include <string>
#include <vector>

#include "workflow/node_model.h"

namespace calderix::workflow::workbook {

struct Sheet {
  std::string name;
  // rows[0] is sheet row 1; each row from column A to its last cell, gaps as null. Texts,
  // numbers (whole ones as integers) and booleans keep their kind; date cells are texts
  // "YYYY-MM-DD HH:MM:SS".
  std::vector<std::vector<Json>> rows;
};

// The sheet named `name` when the workbook has it, else its active sheet. Throws
// calderix::Error for a file that is not a readable workbook.
Sheet read_sheet(const std::filesystem::path& path, const std::string& name);

// Writes `rows` into the sheet `name` of the existing workbook at `path`: below its last
// used row, or in place of all its rows when `replace`; a missing sheet is added at the
// end. Cells hold texts, numbers, booleans or null (empty). Throws calderix::Error.
void write_rows(const std::filesystem::path& path, const std::string& name, const std::vector<std::vector<Json>>& rows,
                bool replace);

}  // namespace calderix::workflow::workbook
