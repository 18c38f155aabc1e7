#pragma once
// The reads of the excel_reader node, with the memory budget a caller may make smaller.
#include <cstdint>
#include <string>

#include "workflow/node_model.h"

namespace calderix::workflow {

// {data: the rows below the header row as maps keyed by column (repeated headers told
// apart by position), count, headers}. Throws the reader's errors, a read past `budget`
// included (InvalidInput, HTTP 413: it stops at the row that passes it): the rows built, or
// the table they come from as the workbook route answers it (its empty rows included).
Json excel_read_table(const std::string& path, const std::string& sheet_name, std::size_t header_row,
                      std::uint64_t budget, NodeContext& ctx);
// {data: the texts of one column's non-empty cells below the header row, count, headers};
// `column` a letter reference or a header's name (ignoring case). Streamed: its size is the
// column's, whatever the table's.
Json excel_read_column(const std::string& path, const std::string& sheet_name, std::size_t header_row,
                       const std::string& column, std::uint64_t budget, NodeContext& ctx);

}  // namespace calderix::workflow
