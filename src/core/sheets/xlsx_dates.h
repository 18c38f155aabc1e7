#pragma once
// Dates in a workbook: which number formats show a date, a time or a duration, and the text
// a serial number or an ISO 8601 cell reads as (as openpyxl and Python print them).
// Internal to core/sheets.
#include <string>
#include <string_view>

namespace calderix::sheets::xlsx::detail {

// The built-in number formats that show a date or time.
inline bool builtin_date_format(int id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// A format code shows a date or time when its first section, without quoted text and
// bracketed parts other than elapsed-time ones ([h], [mm], [ss]), names d, m, y, h or s.
bool is_date_format(std::string_view code);

// A format shows a duration when its first section holds an elapsed-time part: [h], [mm], [ss].
bool is_duration_format(std::string_view code);

// A serial date as Python prints the datetime: "YYYY-MM-DD HH:MM:SS", or "HH:MM:SS" for a
// value below one day; milliseconds rounded, half to even. The 1900 system counts a
// 29 February 1900 that never was, so serials before it are a day off.
std::string serial_date_text(double v, bool date1904);

// A serial duration as Python prints the timedelta: "10 days, 15:10:10", "1 day, 0:00:00",
// "5:00:00"; a fraction of a second is rounded to milliseconds.
std::string serial_duration_text(double v);

// An ISO 8601 cell (t="d"): a date "YYYY-MM-DD", a time "HH:MM[:SS[.fff]]" or both joined by
// "T", read as openpyxl reads it; anything else stays as it is.
std::string iso_cell_text(std::string_view s);

}  // namespace calderix::sheets::xlsx::detail
