#pragma once
// The streaming sheet rewrite: a sheet part copied as it streams by, an edit told of each row
// and changing only the rows it wants. Internal to core/sheets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sheets/xlsx_package.h"

namespace calderix::sheets::xlsx::detail {

// An attribute of a raw start tag by its local name.
std::optional<std::string> tag_attr(std::string_view tag, std::string_view local);

// What a write does to a sheet, told as the sheet streams by. Every row reaches row() with
// a position attribute; the rows an edit adds are written by emit_before.
struct RowEdit {
  virtual ~RowEdit() = default;
  // Adds the edit's new rows numbered below `next` (0: all that are left) to `out`.
  virtual void emit_before(std::uint32_t next, std::string& out) = 0;
  // A row of the sheet as bytes, which the edit may change or clear.
  virtual void row(std::uint32_t number, std::string& bytes) = 0;
  virtual void dimension(std::string& bytes) = 0;
  virtual bool drop_merge_cells() const { return false; }
  // Whether row() needs to see the row; the others are copied as they stream by.
  virtual bool wants(std::uint32_t number) const = 0;
  std::string prefix;  // of the sheet's element names ("x:" or "")
};

// The part's new bytes, `edit` applied.
std::string rewrite_sheet(const Package& pkg, const std::string& part, RowEdit& edit);

}  // namespace calderix::sheets::xlsx::detail
