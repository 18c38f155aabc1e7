#pragma once
// Reading a sheet: its rows streamed through the one cell reader (internal to core/sheets;
// the writing units read what they are about to change, and what they wrote, through it).
#include <cstdint>
#include <functional>
#include <vector>

#include "core/sheets/xlsx.h"
#include "core/sheets/xlsx_package.h"

namespace calderix::sheets::xlsx::detail {

using OnRow = std::function<void(SheetRow&)>;  // may take the row's cells

// Streams one sheet of an opened package through the reader; `keep` picks the rows whose
// values are built (all when unset), the others are only checked and counted.
SheetSummary stream_sheet(const Package& pkg, const SheetEntry& sheet, const OnRow& on_row,
                          std::function<bool(std::uint32_t)> keep = {});

// The whole sheet, its rows in order, within pkg.limits.max_read_bytes (see read_sheet).
Sheet collect_sheet(const Package& pkg, const SheetEntry& entry, const BuildCost& cost = {});

}  // namespace calderix::sheets::xlsx::detail
