// Dates in a workbook: date and duration formats, serial numbers and ISO 8601 cells as text.
#include "core/sheets/xlsx_dates.h"

#include "core/sheets/xlsx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/util/text.h"

namespace calderix::sheets::xlsx::detail {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// "HH:MM:SS", ".ffffff" added when there is a fraction (Python's str of a time).
std::string clock_text(long long us_of_day) {
  long long secs = us_of_day / 1'000'000, us = us_of_day % 1'000'000;
  std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (us) out += fmt::format(".{:06}", us);
  return out;
}

constexpr const char* DATE_OUT_OF_RANGE = "#VALUE!";  // what openpyxl gives such a cell too

}  // namespace


// A format code shows a date or time when its first section, without quoted text and
// bracketed parts other than elapsed-time ones ([h], [mm], [ss]), names d, m, y, h or s.
bool is_date_format(std::string_view code) {
  auto semi = code.find(';');
  if (semi != std::string_view::npos) code = code.substr(0, semi);
  std::string s;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      auto end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '[') {
      auto end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      std::string inner = text::ascii_lower(code.substr(i + 1, end - i - 1));
      bool elapsed = !inner.empty() && inner.size() <= 2 &&
                     std::all_of(inner.begin(), inner.end(), [&](char x) { return x == inner[0]; }) &&
                     (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's');
      if (elapsed) s += inner;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is a literal (or a padding character)
    } else {
      s += c;
    }
  }
  return s.find_first_of("dmhysDMHYS") != std::string::npos;
}

// A format shows a duration when its first section holds an elapsed-time part: [h], [mm], [ss].
bool is_duration_format(std::string_view code) {
  auto semi = code.find(';');
  std::string first = text::ascii_lower(code.substr(0, semi));
  for (const char* part : {"[h]", "[hh]", "[m]", "[mm]", "[s]", "[ss]"})
    if (first.find(part) != std::string::npos) return true;
  return false;
}

// A serial date as Python prints the datetime: "YYYY-MM-DD HH:MM:SS", or "HH:MM:SS" for a
// value below one day; milliseconds rounded, half to even. The 1900 system counts a
// 29 February 1900 that never was, so serials before it are a day off.
std::string serial_date_text(double v, bool date1904) {
  if (!std::isfinite(v) || std::fabs(v) > 4e6) return DATE_OUT_OF_RANGE;
  double day = std::floor(v);
  long long ms = static_cast<long long>(std::nearbyint((v - day) * 86'400'000.0));
  long long days = static_cast<long long>(day) + floor_div(ms, 86'400'000);
  ms -= floor_div(ms, 86'400'000) * 86'400'000;
  if (v >= 0 && v < 1 && days == 0) return clock_text(ms * 1000);
  if (!date1904 && v > 0 && v < 60) days += 1;
  int y;
  unsigned m, d;
  civil_from_days((date1904 ? -24107 : -25569) + days, y, m, d);
  if (y < 1 || y > 9999) return DATE_OUT_OF_RANGE;
  return fmt::format("{:04}-{:02}-{:02} ", y, m, d) + clock_text(ms * 1000);
}

// A serial duration as Python prints the timedelta: "10 days, 15:10:10", "1 day, 0:00:00",
// "5:00:00"; a fraction of a second is rounded to milliseconds.
std::string serial_duration_text(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 9e8) return DATE_OUT_OF_RANGE;
  long long us = static_cast<long long>(std::nearbyint(v * 86'400'000'000.0));
  long long frac = us - floor_div(us, 1'000'000) * 1'000'000;
  if (frac) {
    long long secs = floor_div(us, 1'000'000);
    us = secs * 1'000'000 + static_cast<long long>(std::nearbyint(static_cast<double>(frac) / 1000.0)) * 1000;
  }
  long long days = floor_div(us, 86'400'000'000LL);
  long long rest = us - days * 86'400'000'000LL;
  long long secs = rest / 1'000'000;
  std::string out = fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (rest % 1'000'000) out += fmt::format(".{:06}", rest % 1'000'000);
  if (days) out = fmt::format("{} day{}, ", days, days == 1 || days == -1 ? "" : "s") + out;
  return out;
}

// An ISO 8601 cell (t="d"): a date "YYYY-MM-DD", a time "HH:MM[:SS[.fff]]" or both joined by
// "T", read as openpyxl reads it; anything else stays as it is.
std::string iso_cell_text(std::string_view s) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  size_t i = 0;
  int y = -1, mo = 0, d = 0;
  if (digits(0, 4) >= 0 && s.size() >= 10 && s[4] == '-' && s[7] == '-' && digits(5, 2) >= 0 && digits(8, 2) >= 0) {
    y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
    i = 10;
  }
  if (i < s.size() && s[i] == 'T') ++i;
  int h = -1, mi = 0, sec = 0;
  long long us = 0;
  if (digits(i, 2) >= 0 && i + 2 < s.size() && s[i + 2] == ':' && digits(i + 3, 2) >= 0) {
    h = digits(i, 2), mi = digits(i + 3, 2);
    i += 5;
    if (i < s.size() && s[i] == ':' && digits(i + 1, 2) >= 0) {
      sec = digits(i + 1, 2);
      i += 3;
      if (i < s.size() && s[i] == '.') {
        size_t k = i + 1;
        long long frac = 0, scale = 1'000'000;
        while (k < s.size() && k < i + 4 && s[k] >= '0' && s[k] <= '9') {
          scale /= 10;
          frac += (s[k] - '0') * scale;
          ++k;
        }
        if (k > i + 1) us = frac;
      }
    }
  }
  if (y < 0 && h < 0) return std::string(s);
  if (h > 23 || mi > 59 || sec > 59) return std::string(s);
  if (y >= 0) {
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] || (mo == 2 && d == 29 && !leap))
      return std::string(s);
  }
  std::string out;
  if (y >= 0) out = fmt::format("{:04}-{:02}-{:02}", y, mo, d);
  if (h >= 0) {
    if (!out.empty()) out += ' ';
    out += clock_text(((h * 60LL + mi) * 60 + sec) * 1'000'000 + us);
  }
  return out;
}

}  // namespace calderix::sheets::xlsx::detail

namespace calderix::sheets::xlsx {

std::optional<DateCell> date_cell(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  std::size_t i = 0;
  DateCell cell;
  long long days = 0;
  const bool dated = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  if (dated) {
    const int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (y < 1900 || m < 1 || m > 12 || d < 1) return std::nullopt;
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > month_days[m - 1] + (m == 2 && leap)) return std::nullopt;
    // Days since 1970-01-01 (proleptic Gregorian), then the 1900 system's count, which holds
    // a 29 February 1900 that never was: days before it are one less.
    const long long yy = y - (m <= 2);
    const long long era = yy / 400;
    const long long yoe = yy - era * 400;
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    days = era * 146097 + doe - 719468 + 25569;
    if (days < 61) --days;
    i = 10;
    if (i == s.size()) {
      cell.shape = DateCell::Shape::Date;
      cell.serial = static_cast<double>(days);
      return cell;
    }
    if (s[i] != ' ') return std::nullopt;
    ++i;
  } else {
    cell.shape = DateCell::Shape::Time;
  }
  const int h = digits(i, 2), mi = digits(i + 3, 2), sec = digits(i + 6, 2);
  if (h < 0 || mi < 0 || sec < 0 || s[i + 2] != ':' || s[i + 5] != ':' || h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  i += 8;
  long long us = 0;
  if (i < s.size()) {
    if (s[i] != '.' || s.size() != i + 7) return std::nullopt;
    for (std::size_t k = i + 1; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
      us = us * 10 + (s[k] - '0');
    }
  }
  const long long day_us = ((h * 60LL + mi) * 60 + sec) * 1'000'000 + us;
  cell.serial = static_cast<double>(days) + static_cast<double>(day_us) / 86'400'000'000.0;
  return cell;
}

}  // namespace calderix::sheets::xlsx
