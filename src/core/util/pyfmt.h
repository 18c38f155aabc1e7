#pragma once
// Python-style values: int()/float() parsing, round(), repr()/str() of JSON values,
// truthiness, floored division and a named-placeholder filler.
//
// Namespace calderix::py. Errors Python would raise come back as std::nullopt (parsing,
// division by zero); nothing here throws.
#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace calderix::py {

// int(text): surrounding Unicode whitespace, one optional sign, decimal digits (any
// Unicode decimal digit, like Python) with single underscores between digits.
// "1.0", "1__0", "_1", "" -> nullopt. Values outside long long (Python would give a big
// int) -> nullopt as well.
std::optional<long long> py_int(std::string_view text);

// float(text): whitespace, sign, digits with underscores between digits, optional
// fraction (".5", "5."), exponent; "inf", "infinity", "nan" in any case. Overflow gives
// ±inf and underflow 0.0, as Python does. "1,5", "0x10", "" -> nullopt.
std::optional<double> py_float(std::string_view text);

// round(x): half to even, as an integer-valued double (round(-0.5) -> -0.0). Python's
// result is an int: cast it to long long before printing. inf/nan come back unchanged
// where Python would raise.
double py_round(double x);
// round(x, ndigits): correctly rounded from the exact binary value, half to even on exact
// ties: round(2.675, 2) == 2.67, round(0.125, 2) == 0.12, round(1234.5678, -2) == 1200.0.
// A result too large for a double gives ±inf where Python raises OverflowError.
double py_round(double x, int ndigits);

// repr(float) / str(float): shortest text that reads back to x; exponent form when the
// decimal exponent is < -4 or >= 16 ("1e+16", "1e-05"), else ".0" for whole numbers.
std::string py_repr_float(double x);
// repr(str): single quotes unless the text has a single quote and no double quote;
// backslash, quote, \t \n \r escaped, other non-printables as \xhh, \uhhhh, \Uhhhhhhhh.
std::string py_repr_str(std::string_view s);

// str(value) of the value json.loads would give: True/False/None, 20, 20.0, a string as
// it is, lists and dicts in repr form: "['a', 1, True, None]", "{'k': 'v'}".
std::string py_str(const nlohmann::ordered_json& v);
// The start of py_str(value) for a log line, at least `max_bytes` long when the whole is:
// a list or map stops taking items, and a text stops, once that much is written, so a huge
// value is not rendered whole to show its start.
std::string py_str_head(const nlohmann::ordered_json& v, std::size_t max_bytes);
// The same start appended to `out`: `max_bytes` counts from where `out` ended.
void append_str_head(std::string& out, const nlohmann::ordered_json& v, std::size_t max_bytes);
// repr(value): like py_str, but strings are quoted.
std::string py_repr(const nlohmann::ordered_json& v);

// bool(value): false for null, false, 0, 0.0, "", [] and {}; true otherwise (NaN is true).
bool py_truthy(const nlohmann::ordered_json& v);

// Floored division and modulo (the result of % has the sign of the divisor):
// py_mod(-7, 3) == 2, py_mod(7.5, -2) == -0.5, py_floordiv(-7, 2) == -4.
// Division by zero gives nullopt (Python raises ZeroDivisionError); so does the one
// integer quotient that overflows, LLONG_MIN // -1.
std::optional<long long> py_mod_int(long long a, long long b);
std::optional<long long> py_floordiv_int(long long a, long long b);
std::optional<double> py_mod_float(double a, double b);
std::optional<double> py_floordiv_float(double a, double b);

// Integer arithmetic when both operands are integers, float arithmetic otherwise, as in Python.
template <typename A, typename B>
  requires std::is_arithmetic_v<A> && std::is_arithmetic_v<B>
auto py_mod(A a, B b) {
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
    return py_mod_int(static_cast<long long>(a), static_cast<long long>(b));
  } else {
    return py_mod_float(static_cast<double>(a), static_cast<double>(b));
  }
}
template <typename A, typename B>
  requires std::is_arithmetic_v<A> && std::is_arithmetic_v<B>
auto py_floordiv(A a, B b) {
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
    return py_floordiv_int(static_cast<long long>(a), static_cast<long long>(b));
  } else {
    return py_floordiv_float(static_cast<double>(a), static_cast<double>(b));
  }
}

// text.format(**values) for plain named fields only: "{name}" is replaced by its value,
// "{{" and "}}" give "{" and "}". A field whose name is not in the map, and anything that
// is not a plain name ("{0}", "{x:>5}", a lone brace), is left as it is where Python
// would raise.
using Placeholders = std::map<std::string, std::string, std::less<>>;
std::string format_placeholders(std::string_view text, const Placeholders& values);
// Same with a JSON object; each value is inserted as str(value) (py_str).
std::string format_placeholders(std::string_view text, const nlohmann::ordered_json& values);

}  // namespace calderix::py
