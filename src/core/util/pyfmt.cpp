/*
 * Gives C++ values and JSON the text and arithmetic Python would give them: parsing numbers,
 * rounding, str() and repr(), truth, floor division and filling {name} placeholders. Number
 * parsing first maps the text to ASCII and checks its syntax by hand, so bad text ends as nullopt.
 * JSON rendering is a recursion: arrays and objects go to append_container, which calls
 * append_repr for the values inside, all appending to one string. A size limit travels down with
 * it and is compared with the length of that whole string.
 */
#include "core/util/pyfmt.h"

#include "core/util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <charconv>
#include <climits>
#include <cmath>

namespace calderix::py {
namespace {

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Python reads numbers after mapping Unicode whitespace to ' ' and Unicode decimal digits
// to ASCII ones; any other non-ASCII character makes the text invalid.
std::optional<std::string> to_ascii_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return std::string(text);
  for (char32_t c : text::to_code_points(text)) {
    if (c < 127) {
      out.push_back(static_cast<char>(c));
    } else if (text::is_space(c)) {
      out.push_back(' ');
    } else if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      int d = u_charDigitValue(static_cast<UChar32>(c));
      if (d < 0 || d > 9) return std::nullopt;
      out.push_back(static_cast<char>('0' + d));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Folds only A-Z and only in `a`, so `lower_b` must already be lower case: "INF" matches "inf",
// but nothing matches "Inf".
bool equals_ci(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_b[i]) return false;
  }
  return true;
}

// Reads digits / exponent produced by our own formatting or validated input.
// Overflow gives inf, underflow 0.0 (from_chars leaves the value untouched then).
double read_unsigned_decimal(std::string_view s, bool overflow_if_out_of_range) {
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range)
    return overflow_if_out_of_range ? HUGE_VAL : 0.0;
  return v;
}

// Decimal exponent of the first non-zero digit of a validated unsigned decimal text,
// used to tell overflow from underflow.
long long leading_exponent(std::string_view s) {
  // The place of the first non-zero digit plus the written exponent: "0.001e5" has one integer
  // digit and three zeros before the 1, so 5 + 1 - 1 - 3 = 2, and the value is 1 * 10^2.
  std::size_t e_pos = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e_pos);
  long long exp = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view es = s.substr(e_pos + 1);
    bool neg = false;
    if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
      neg = es[0] == '-';
      es.remove_prefix(1);
    }
    for (char c : es) {
      // Stops growing at nine digits, so a very long exponent cannot overflow exp; its sign and
      // rough size are enough.
      if (exp < 100000000) exp = exp * 10 + (c - '0');
    }
    if (neg) exp = -exp;
  }
  std::size_t dot = mant.find('.');
  std::size_t int_len = dot == std::string_view::npos ? mant.size() : dot;
  long long pos = 0;  // digits counted from the start, skipping the dot
  for (std::size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] == '.') continue;
    if (mant[i] != '0') return exp + static_cast<long long>(int_len) - 1 - pos;
    ++pos;
  }
  return 0;
}

void append_hex(std::string& out, char prefix, unsigned value, int width) {
  out.push_back('\\');
  out.push_back(prefix);
  out += fmt::format("{:0{}x}", value, width);
}

// The escapes repr() writes alike for bytes and text: the quote, the backslash and \t \n \r.
bool append_common_escape(std::string& out, char32_t c, char32_t quote) {
  if (c == quote || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else {
    return false;
  }
  return true;
}

std::string repr_bytes(const nlohmann::ordered_json::binary_t& b) {
  bool squote = false, dquote = false;
  for (auto c : b) {
    if (c == '\'') squote = true;
    if (c == '"') dquote = true;
  }
  // Double quotes are used only when the data holds ' but no ", so it's gives b"it's". With both
  // present the ' is escaped instead.
  char quote = squote && !dquote ? '"' : '\'';
  std::string out = "b";
  out.push_back(quote);
  for (std::uint8_t c : b) {
    if (append_common_escape(out, c, static_cast<unsigned char>(quote))) continue;
    if (c < ' ' || c >= 0x7F) {
      append_hex(out, 'x', c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
}

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// `limit`: a text longer than the room left before it is rendered only as far as that room
// (no closing quote then: the caller cuts it).
void append_repr_str(std::string& out, std::string_view s, std::size_t limit = kNoLimit);

// The start of `s` holding at least `bytes` bytes, ended at a character boundary.
std::string_view head_bytes(std::string_view s, std::size_t bytes) {
  if (bytes >= s.size()) return s;
  while (bytes < s.size() && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) ++bytes;
  // For "é" and bytes = 1, the byte at 1 is a continuation byte, so both are kept; cutting there
  // would leave half a character.
  return s.substr(0, bytes);
}

// `limit`: stop adding items once the text is that long (the caller cuts it).
void append_repr(std::string& out, const nlohmann::ordered_json& v, std::size_t limit = kNoLimit);

// `limit` counts the whole of `out`, including what was there before. [1, 2, 3] with an empty
// `out` and limit 5 stops at "[1, 2": the 2 brings it to five bytes, so neither the third item nor
// the bracket follows.
void append_container(std::string& out, const nlohmann::ordered_json& v, std::size_t limit = kNoLimit) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (out.size() >= limit) return;
      if (!first) out += ", ";
      first = false;
      append_repr(out, e, limit);
      if (out.size() >= limit) return;  // the item may be cut: no closing bracket after it
    }
    out.push_back(']');
  } else {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (out.size() >= limit) return;
      if (!first) out += ", ";
      first = false;
      append_repr_str(out, it.key(), limit);
      // A key may have been cut; a ": " after it would make it look complete.
      if (out.size() >= limit) return;
      out += ": ";
      append_repr(out, it.value(), limit);
      if (out.size() >= limit) return;
    }
    out.push_back('}');
  }
}

void append_repr(std::string& out, const nlohmann::ordered_json& v, std::size_t limit) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::string:
      append_repr_str(out, v.get_ref<const std::string&>(), limit);
      return;
    case T::array:
    case T::object:
      append_container(out, v, limit);
      return;
    case T::number_integer: {
      char digits[24];
      auto r = std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>());
      out.append(digits, r.ptr);
      return;
    }
    default:
      out += py_str(v);
  }
}

// Copies `text` in one pass, replacing {name} by what `lookup` appends. With a = 1, "{a} {{b}}
// {c:d}" gives "1 {b} {c:d}": doubled braces shrink to one, and an unknown name or one with a
// format part stays as written. Inserted values are not scanned again. `lookup` must leave `out`
// alone when it returns false, since the placeholder itself is then copied.
template <typename Lookup>
std::string fill(std::string_view text, Lookup lookup) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '{') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        out.push_back('{');
        i += 2;
        continue;
      }
      std::size_t close = text.find('}', i + 1);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      std::string_view name = text.substr(i + 1, close - i - 1);
      bool plain = !name.empty() && name.find_first_of("{:!") == std::string_view::npos;
      if (plain && lookup(name, out)) {
        i = close + 1;
        continue;
      }
      out.append(text.substr(i, close + 1 - i));
      i = close + 1;
    } else if (c == '}') {
      out.push_back('}');
      i += (i + 1 < text.size() && text[i + 1] == '}') ? 2 : 1;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<long long> py_int(std::string_view text) {
  auto ascii = to_ascii_number_text(text);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  std::size_t i = 0;
  while (i < s.size() && ascii_space(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size() || !is_digit(s[i])) return std::nullopt;  // also rejects a leading '_'
  // Magnitude up to 2^63 so that LLONG_MIN parses.
  constexpr unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX) + 1ULL;
  unsigned long long mag = 0;
  bool overflow = false;
  char prev = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (is_digit(c)) {
      auto d = static_cast<unsigned long long>(c - '0');
      // Compares before multiplying, so mag never passes limit: at 922337203685477580 a digit 8
      // gives exactly 2^63 and is taken, a 9 is an overflow.
      if (mag > (limit - d) / 10) overflow = true;
      else mag = mag * 10 + d;
    } else if (c == '_') {
      if (prev == '_') return std::nullopt;
    } else {
      break;
    }
    prev = c;
  }
  if (prev == '_') return std::nullopt;
  while (i < s.size() && ascii_space(s[i])) ++i;
  if (i != s.size() || overflow) return std::nullopt;
  // 2^63 fits only as the negative LLONG_MIN, which is returned directly because a long long
  // cannot hold the positive value to negate.
  if (neg) return mag == limit ? LLONG_MIN : -static_cast<long long>(mag);
  if (mag == limit) return std::nullopt;
  return static_cast<long long>(mag);
}

std::optional<double> py_float(std::string_view text) {
  auto ascii = to_ascii_number_text(text);
  if (!ascii) return std::nullopt;
  std::string s;
  if (ascii->find('_') == std::string::npos) {
    s = std::move(*ascii);
  } else {
    // Underscores only between two digits; checked before the whitespace is stripped.
    char prev = 0;
    for (char c : *ascii) {
      if (c == '_') {
        // "1_000.5" becomes "1000.5"; "_1", "1__0" and "1_.5" are refused.
        if (!is_digit(prev)) return std::nullopt;
      } else {
        if (prev == '_' && !is_digit(c)) return std::nullopt;
        s.push_back(c);
      }
      prev = c;
    }
    if (prev == '_') return std::nullopt;
  }
  std::string_view v = s;
  while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && ascii_space(v.back())) v.remove_suffix(1);
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (equals_ci(v, "inf") || equals_ci(v, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (equals_ci(v, "nan")) return neg ? -std::nan("") : std::nan("");
  // digits [. digits] [e [sign] digits], at least one mantissa digit
  std::size_t i = 0, mant_digits = 0;
  while (i < v.size() && is_digit(v[i])) ++i, ++mant_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && is_digit(v[i])) ++i, ++mant_digits;
  }
  if (mant_digits == 0) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // from_chars stops quietly at the first character it cannot use, so the whole text must have
  // matched here: "1.5x" is refused, not read as 1.5.
  if (i != v.size()) return std::nullopt;
  // "1e400" has leading exponent 400 and gives inf, "1e-400" has -400 and gives 0.0. The sign is
  // put back last, so "-0" stays a negative zero.
  double value = read_unsigned_decimal(v, leading_exponent(v) > 0);
  return neg ? -value : value;
}

double py_round(double x) {
  double r = std::round(x);
  // std::round sends halves away from zero, Python to the even neighbour: 2.5 first gives 3, then
  // 2 * round(1.25) = 2; 3.5 stays 4.
  if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r;
}

// Rounds the exact decimal text of x, because x * 10^n would add a rounding error of its own.
// 2.675 is really 2.67499999999999982..., so for two digits point is 1, keep is 3, kept is "267"
// with a 4 after it, and "267e-2" reads back as 2.67.
double py_round(double x, int ndigits) {
  // Same bounds as CPython: beyond them the result is x itself or a signed zero.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(x) || ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return 0.0 * x;
  bool neg = std::signbit(x);
  double ax = std::fabs(x);
  // The exact decimal expansion of the double: enough fractional digits for its lowest bit.
  int exp2 = 0;
  std::frexp(ax, &exp2);
  // ax is below 2^exp2 and has 53 significant bits, so its last bit is no finer than 2^(exp2 -
  // 53), which takes 53 - exp2 decimals: 2.675 has exp2 = 2 and needs at most 51. The smallest
  // subnormal needs 1074.
  int frac_digits = std::clamp(53 - exp2, 0, 1074);
  char buf[1500];
  auto res = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::fixed, frac_digits);
  if (res.ec != std::errc()) return x;
  std::string_view exact(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t dot = exact.find('.');
  std::string digits(exact.substr(0, dot));
  if (dot != std::string_view::npos) digits.append(exact.substr(dot + 1));
  long long point = static_cast<long long>(dot == std::string_view::npos ? exact.size() : dot);
  long long keep = point + ndigits;  // digits kept, counted from the first one
  if (keep >= static_cast<long long>(digits.size())) return x;
  std::string kept;
  if (keep > 0) {
    kept = digits.substr(0, static_cast<std::size_t>(keep));
    char next = digits[static_cast<std::size_t>(keep)];
    bool rest_nonzero = digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
    bool odd = (kept.back() - '0') % 2 == 1;
    // An exact half goes up only when the last kept digit is odd: to two digits, 0.125 keeps 12
    // and becomes 0.12, while 0.375 keeps 37 and becomes 0.38.
    if (next > '5' || (next == '5' && (rest_nonzero || odd))) {
      std::size_t k = kept.size();
      while (k > 0) {
        if (kept[k - 1] == '9') {
          kept[k - 1] = '0';
          --k;
        } else {
          ++kept[k - 1];
          break;
        }
      }
      // k reaches 0 only when the kept digits were all 9: 9.96 to one digit keeps "99", turns it
      // into "00" and gets a 1 in front, and "100e-1" is 10.0.
      if (k == 0) kept.insert(kept.begin(), '1');
    }
  } else if (keep == 0) {
    // The whole value lies below the rounding unit: it becomes 0 or one unit; an exact
    // half goes to the even 0.
    bool rest_nonzero = digits.find_first_not_of('0', 1) != std::string::npos;
    kept = (digits[0] > '5' || (digits[0] == '5' && rest_nonzero)) ? "1" : "0";
  } else {
    // The value is below a tenth of the rounding unit, as when 7 is rounded to hundreds.
    kept = "0";
  }
  std::string text = kept + "e" + std::to_string(-ndigits);
  // A non-zero text here is at least 1e-323, still a double, so out of range can only mean too
  // large: 1.7e308 at -308 digits becomes "2e308" and gives inf.
  double value = read_unsigned_decimal(text, true);
  return neg ? -value : value;
}

std::string py_repr_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, as
  // repr() does.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = std::signbit(x) ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  int decpt = exp + 1;  // digits before the point
  int n = static_cast<int>(digits.size());
  // decpt places the point among the digits: 0.0001 has decpt -3 and gets three zeros after "0.";
  // 1500 has digits 15 and decpt 4, so two zeros and ".0" follow; 123.45 has decpt 3 and is split
  // after 123.
  if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

namespace {

// The text as repr() writes it, appended.
void append_repr_str(std::string& out, std::string_view s, std::size_t limit) {
  // The quote is chosen over the whole text, as repr() does, even when only its start is shown.
  const bool squote = s.find('\'') != std::string_view::npos;
  const bool dquote = squote && s.find('"') != std::string_view::npos;
  const char32_t quote = squote && !dquote ? '"' : '\'';
  // The text's share is what `out` has left below limit, 0 when it is already past it. Quotes and
  // escapes come on top, so the output may still run over.
  const std::size_t room = limit == kNoLimit ? kNoLimit : limit > out.size() ? limit - out.size() : 0;
  const std::string_view shown = head_bytes(s, room);
  const bool whole = shown.size() == s.size();
  // Most texts are printable ASCII without quotes or backslashes: those are copied as they
  // are, without decoding them.
  bool plain = true;
  for (char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c >= 0x7F || c == '\'' || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  out.reserve(out.size() + shown.size() + 2);
  out.push_back(static_cast<char>(quote));
  if (plain) {
    out.append(shown);
    if (whole) out.push_back(static_cast<char>(quote));
    return;
  }
  auto cps = text::to_code_points(shown);
  for (char32_t c : cps) {
    if (append_common_escape(out, c, quote)) continue;
    if (c < ' ' || c == 0x7F) {
      append_hex(out, 'x', c, 2);
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (text::is_printable(c)) {
      text::append_utf8(out, c);
    } else if (c <= 0xFF) {
      // What is_printable refuses is escaped in the shortest form its code point fits: two hex
      // digits up to U+00FF, four up to U+FFFF, eight beyond.
      append_hex(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, 'u', c, 4);
    } else {
      append_hex(out, 'U', c, 8);
    }
  }
  if (whole) out.push_back(static_cast<char>(quote));
}

}  // namespace

std::string py_repr_str(std::string_view s) {
  std::string out;
  append_repr_str(out, s);
  return out;
}

// A string comes back bare, but inside a container it is quoted: "a" gives a, while ["a"] gives
// ['a'].
std::string py_str(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return "None";
    case T::boolean:
      return v.get<bool>() ? "True" : "False";
    case T::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case T::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case T::number_float:
      return py_repr_float(v.get<double>());
    case T::string:
      return v.get<std::string>();
    case T::binary:
      return repr_bytes(v.get_binary());
    case T::array:
    case T::object: {
      std::string out;
      append_container(out, v);
      return out;
    }
  }
  return "None";
}

// The result may be longer than `max_bytes`: a string runs on to a character boundary, a container
// stops only once the limit is reached, and other values are written in full.
std::string py_str_head(const nlohmann::ordered_json& v, std::size_t max_bytes) {
  if (v.is_string()) return std::string(head_bytes(v.get_ref<const std::string&>(), max_bytes));
  if (!v.is_array() && !v.is_object()) return py_str(v);
  std::string out;
  append_container(out, v, max_bytes);
  return out;
}

void append_str_head(std::string& out, const nlohmann::ordered_json& v, std::size_t max_bytes) {
  if (v.is_string()) {
    out += head_bytes(v.get_ref<const std::string&>(), max_bytes);
    return;
  }
  if (!v.is_array() && !v.is_object()) {
    out += py_str(v);
    return;
  }
  // append_container measures the whole of `out`, so its present size is added; the comparison
  // comes first because the sum could wrap round for a very large max_bytes.
  const std::size_t limit = max_bytes > kNoLimit - out.size() ? kNoLimit : out.size() + max_bytes;
  append_container(out, v, limit);
}

std::string py_repr(const nlohmann::ordered_json& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

bool py_truthy(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return false;
    case T::boolean:
      return v.get<bool>();
    case T::number_integer:
      return v.get<std::int64_t>() != 0;
    case T::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case T::number_float:
      return v.get<double>() != 0.0;  // NaN compares unequal: true, as in Python
    case T::string:
      // Only emptiness counts: "0" and "false" are true.
      return !v.get_ref<const std::string&>().empty();
    case T::binary:
      return !v.get_binary().empty();
    case T::array:
    case T::object:
      return !v.empty();
  }
  return false;
}

std::optional<long long> py_mod_int(long long a, long long b) {
  if (b == 0) return std::nullopt;
  if (b == -1) return 0;  // avoids the LLONG_MIN % -1 trap
  long long m = a % b;
  // C++ gives the remainder the sign of a, Python that of b: -7 % 3 is -1 and becomes 2, 7 % -3 is
  // 1 and becomes -2.
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

std::optional<long long> py_floordiv_int(long long a, long long b) {
  if (b == 0) return std::nullopt;
  if (b == -1) {
    // The quotient would be 2^63, one more than a long long holds.
    if (a == LLONG_MIN) return std::nullopt;
    return -a;
  }
  long long q = a / b;
  // C++ cuts towards zero, so an inexact negative quotient is one too high: -7 / 3 gives -2 and
  // becomes -3. With py_mod_int's 2, a == q * b + m holds: -3 * 3 + 2 = -7.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// CPython's float_rem / float_floor_div, signed zeros included.
std::optional<double> py_mod_float(double a, double b) {
  if (b == 0.0) return std::nullopt;
  double mod = std::fmod(a, b);
  if (mod != 0.0) {
    // For -1.0 and 3.0 fmod gives -1.0, and adding b gives 2.0.
    if ((b < 0) != (mod < 0)) mod += b;
  } else {
    mod = std::copysign(0.0, b);
  }
  return mod;
}

std::optional<double> py_floordiv_float(double a, double b) {
  if (b == 0.0) return std::nullopt;
  double mod = std::fmod(a, b);
  // Taking the remainder off first matters: 1.0 / 0.1 rounds to 10, but fmod leaves nearly 0.1, so
  // the quotient comes out as 9, as in Python.
  double div = (a - mod) / b;
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) div -= 1.0;
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    // Rounding may leave div just below the whole number it stands for; floor then drops one too
    // many and this puts it back.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, a / b);
  }
  return floordiv;
}

std::string format_placeholders(std::string_view text, const Placeholders& values) {
  return fill(text, [&](std::string_view name, std::string& out) {
    auto it = values.find(name);
    if (it == values.end()) return false;
    out += it->second;
    return true;
  });
}

// Values go in as py_str writes them, so a string is bare and true becomes True. When `values` is
// not an object, the placeholders stay as written.
std::string format_placeholders(std::string_view text, const nlohmann::ordered_json& values) {
  return fill(text, [&](std::string_view name, std::string& out) {
    if (!values.is_object()) return false;
    auto it = values.find(std::string(name));
    if (it == values.end()) return false;
    out += py_str(*it);
    return true;
  });
}

}  // namespace calderix::py
