#pragma once
// SRT time text "HH:MM:SS,mmm": hours, minutes and seconds with at least two digits (hours
// of 100 or more keep all their digits), a comma, milliseconds in three digits.
#include <optional>
#include <string>
#include <string_view>

namespace calderix {

// Negative times count as 0.
std::string format_srt_time(long long milliseconds);

enum class SrtRounding {
  Truncate,  // the fraction of a millisecond is dropped (62.9996 s -> 00:01:02,999)
  Nearest,   // rounded to the nearest millisecond, halves away from zero
};

// From seconds. Negative, NaN and infinite values count as 0. Truncation does not lose a
// millisecond to binary noise: 0.29 s is 290 ms even though 0.29 * 1000 is 289.99999...
std::string format_srt_time_seconds(double seconds, SrtRounding rounding = SrtRounding::Truncate);

// Milliseconds of `seconds` as format_srt_time_seconds counts them.
long long srt_seconds_to_ms(double seconds, SrtRounding rounding = SrtRounding::Truncate);

// Reads "H:MM:SS,mmm" with surrounding white space allowed: one or more digits of hours,
// one or two of minutes and of seconds (each below 60), "," or "." and one to three
// fraction digits read as a decimal fraction ("00:00:01,5" is 1,500 ms). Anything else,
// including text after the time, gives nothing.
std::optional<long long> parse_srt_time(std::string_view text);

}  // namespace calderix
