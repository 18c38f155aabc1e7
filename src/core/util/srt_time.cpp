#include "core/util/srt_time.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace calderix {
namespace {

// Far beyond any media length, and safe from overflow in every step below.
constexpr double kMaxMs = 1e18;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads [min_digits, max_digits] digits at pos.
bool read_number(std::string_view s, std::size_t& pos, std::size_t min_digits, std::size_t max_digits,
                 long long& value, std::size_t* count = nullptr) {
  std::size_t start = pos;
  value = 0;
  while (pos < s.size() && is_digit(s[pos]) && pos - start < max_digits) value = value * 10 + (s[pos++] - '0');
  std::size_t n = pos - start;
  if (count) *count = n;
  // A digit left over means too many of them.
  return n >= min_digits && !(pos < s.size() && is_digit(s[pos]));
}

}  // namespace

std::string format_srt_time(long long milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  long long total_seconds = milliseconds / 1000;
  return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", total_seconds / 3600, total_seconds % 3600 / 60,
                     total_seconds % 60, milliseconds % 1000);
}

long long srt_seconds_to_ms(double seconds, SrtRounding rounding) {
  if (!(seconds > 0) || std::isinf(seconds)) return 0;
  double ms = seconds * 1000.0;
  if (ms >= kMaxMs) return static_cast<long long>(kMaxMs);
  double nearest = std::round(ms);
  if (rounding == SrtRounding::Nearest) return static_cast<long long>(nearest);
  // Within a few units in the last place of a whole millisecond counts as that millisecond.
  double tolerance = std::max(1e-7, ms * 8 * DBL_EPSILON);
  if (std::fabs(ms - nearest) <= tolerance) return static_cast<long long>(nearest);
  return static_cast<long long>(std::floor(ms));
}

std::string format_srt_time_seconds(double seconds, SrtRounding rounding) {
  return format_srt_time(srt_seconds_to_ms(seconds, rounding));
}

std::optional<long long> parse_srt_time(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  std::string_view s = text.substr(b, e - b);

  std::size_t pos = 0;
  long long hours, minutes, seconds, fraction;
  std::size_t fraction_digits = 0;
  // Twelve digits of hours keep the total well inside 64 bits.
  if (!read_number(s, pos, 1, 12, hours)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!read_number(s, pos, 1, 2, minutes) || minutes >= 60) return std::nullopt;
  if (pos >= s.size() || s[pos++] != ':') return std::nullopt;
  if (!read_number(s, pos, 1, 2, seconds) || seconds >= 60) return std::nullopt;
  if (pos >= s.size() || (s[pos] != ',' && s[pos] != '.')) return std::nullopt;
  ++pos;
  if (!read_number(s, pos, 1, 3, fraction, &fraction_digits)) return std::nullopt;
  if (pos != s.size()) return std::nullopt;
  for (std::size_t i = fraction_digits; i < 3; ++i) fraction *= 10;
  return ((hours * 60 + minutes) * 60 + seconds) * 1000 + fraction;
}

}  // namespace calderix
