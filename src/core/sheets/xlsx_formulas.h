#pragma once
// Shared formulas: moving a formula's relative references, and handing a group's master
// formula over to the next cell when a write replaces the master. Internal to core/sheets.
#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace calderix::sheets::xlsx::detail {

// Moves the relative (non-$) A1 references of a formula by the given rows and columns.
std::string shift_formula(std::string_view f, long drow, long dcol);

// The written cell was the master of a shared formula: the next cell of the group (in this
// row, or a later one) takes the formula over, moved to its own position, so the rest of
// the group keeps computing.
struct SharedHandOver {
  bool pending = false;
  std::string si, ref, formula;
  std::uint32_t row = 0, col = 0;

  // Looks for the next cell of the group among `row`'s cells; true when it took over.
  bool offer(const pugi::xml_node& row_node, std::uint32_t row_no, const pugi::xml_node& master);
};

}  // namespace calderix::sheets::xlsx::detail
