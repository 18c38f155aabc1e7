/*
 * Holds C++ helpers to the results Python gives for parsing, rounding, printing, truth, floor
 * division and brace substitution. The table-driven tests pair an input with a literal expected
 * result, and std::nullopt in a table means the helper must report that it has no value. Tables of
 * doubles go through expect_same, because plain equality can't tell signed zeros apart or match
 * NaN. The tests for long values instead check size bounds and that py_str_head and
 * append_str_head agree. Tests share only constants, an alias and that helper, so they can run in
 * any order.
 */
#include "core/util/pyfmt.h"
#include "core/util/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace calderix::py {
namespace {

using json = nlohmann::ordered_json;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Same value and, for zeros, the same sign.
void expect_same(double got, double want, const std::string& what) {
  // NaN is unequal even to itself, so it has to be settled before the equality check. Its sign is
  // ignored, which lets "nan" and "-NaN" share one expected value.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
    return;
  }
  EXPECT_EQ(got, want) << what;
  // 0.0 == -0.0 is true, so the line above would accept a lost minus sign. Comparing sign bits
  // catches it, for example when "-0" parses to 0.0.
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << what << " sign";
}

// An underscore is accepted only singly and between two digits, so "-1_2_3" is -123 while "1__0",
// "_1" and "1_" give nothing. The value must also fit a long long: one past LLONG_MAX is nullopt,
// not wrapped or clamped. In the table, "\x1c" "1" is two literals because a hex escape would
// otherwise swallow the 1, and the string with a NUL is given its length so the NUL reaches the
// parser.
TEST(PyInt, ParsesLikePythonInt) {
  struct Case {
    std::string text;
    std::optional<long long> want;
  } cases[] = {
      {"  42 ", 42},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"1_000", 1000},
      {"-1_2_3", -123},
      {" \t\n42\v\f", 42},
      {"\u00a042\u3000", 42},  // Unicode whitespace
      {"١٢٣", 123},            // Arabic-Indic digits are decimal digits too
      {"9223372036854775807", LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN},
      {"9223372036854775808", std::nullopt},  // needs a big int
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"+_1", std::nullopt},
      {"1_", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"²", std::nullopt},  // a digit, but not a decimal digit
      {"+ 5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\x1c" "1", std::nullopt},  // Unicode space, but Python keeps ASCII as it is
      {std::string("1\0", 2), std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(py_int(c.text), c.want) << "'" << c.text << "'";
}

// Digits may be missing on one side of the point but not both: ".5" and "5." parse, "." does not.
// Underscores need a digit on each side in the exponent as well, so "1e1_0" is 1e10 and "1_e5"
// fails. Magnitudes out of range still yield a value, infinity when too large and zero when too
// small.
TEST(PyFloat, ParsesLikePythonFloat) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"1e3", 1000.0},
      {"  -1.5E-3 ", -0.0015},
      {"+7", 7.0},
      {"-0", -0.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"0.1", 0.1},
      {"1_000.000_1", 1000.0001},
      {"1e1_0", 1e10},
      {"\u00a02.5\u2028", 2.5},
      {"١.٥", 1.5},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"INFINITY", kInf},
      {"+iNf", kInf},
      {"nan", std::nan("")},
      {"-NaN", std::nan("")},
      {"1e400", kInf},  // overflow is infinity in Python, not an error
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1_e5", std::nullopt},
      {"1._5", std::nullopt},
      {"1_.5", std::nullopt},
      {"1.5_", std::nullopt},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"infinit", std::nullopt},
      {"inf_", std::nullopt},
      {"0x1p3", std::nullopt},
      {"- 1", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = py_float(c.text);
    // Stops the test when only one side has a value, so the dereferences below never touch an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
    if (got) expect_same(*got, *c.want, c.text);
  }
}

// Ties go to the even neighbour: 0.5 to 0, 1.5 and 2.5 both to 2. A negative input that rounds to
// zero keeps its sign, and 1e300 must come back unchanged, which rules out a detour through a
// 64-bit integer.
TEST(PyRound, HalfToEvenWithoutDigits) {
  struct Case {
    double x, want;
  } cases[] = {
      {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {3.5, 4.0}, {-0.5, -0.0}, {-1.5, -2.0},
      {-2.5, -2.0}, {2.4999999999999996, 2.0}, {3.49, 3.0}, {-0.4, -0.0}, {1e300, 1e300},
      {kInf, kInf},
  };
  for (const auto& c : cases) expect_same(py_round(c.x), c.want, std::to_string(c.x));
  EXPECT_TRUE(std::isnan(py_round(std::nan(""))));
}

// What counts is the double's exact value, not its printed digits. Negative ndigits round left of
// the point: 350.0 at -2 is a tie between 300 and 400 and goes to 400, while 1250.4 lies above the
// midpoint and goes to 1300. Rounding it to 1250 first would create a false tie and give 1200. At
// the extremes, 0.1 with 400 digits is unchanged, 123.0 with -400 is zero, and the largest double
// at -308 would be 2e308, which does not fit.
TEST(PyRound, CorrectlyRoundedFromTheExactBinaryValue) {
  struct Case {
    double x;
    int ndigits;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},   // 2.67499999... in binary
      {0.125, 2, 0.12},   // exact tie: to even
      {0.375, 2, 0.38},   // exact tie: to even
      {1.005, 2, 1.0},
      {2.5, 0, 2.0},
      {66.66666666666667, 1, 66.7},
      {1234.5678, -2, 1200.0},
      {1250.4, -2, 1300.0},  // no double rounding through 1250
      {250.0, -2, 200.0},
      {350.0, -2, 400.0},
      {567.0, -3, 1000.0},
      {500.0, -3, 0.0},
      {1500.0, -3, 2000.0},
      {-0.001, 2, -0.0},
      {-2.675, 2, -2.67},
      {5e-324, 323, 0.0},
      {0.1, 400, 0.1},
      {123.0, -400, 0.0},
      {-123.0, -400, -0.0},
      {1.7976931348623157e308, -300, 1.79769313e308},
      {1.7976931348623157e308, -308, kInf},  // Python raises OverflowError here
      {kInf, 2, kInf},
  };
  // The label uses py_repr_float because std::to_string prints six decimals and would show 5e-324
  // as 0.000000.
  for (const auto& c : cases)
    expect_same(py_round(c.x, c.ndigits), c.want,
                py_repr_float(c.x) + ", " + std::to_string(c.ndigits));
}

TEST(PyReprFloat, ShortestRoundTripInPythonForm) {
  struct Case {
    double x;
    std::string want;
  } cases[] = {
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {20.0, "20.0"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9007199254740992.0, "9007199254740992.0"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {-2.5e-7, "-2.5e-07"},
      {123456789.123, "123456789.123"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr_float(c.x), c.want);
}

TEST(PyReprStr, QuotesAndEscapes) {
  struct Case {
    std::string s, want;
  } cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {std::string("a\nb\t\\\0\x7f\r", 8), "'a\\nb\\t\\\\\\x00\\x7f\\r'"},
      {"\u00a0\u3000\u200b\u2028\u00ad", "'\\xa0\\u3000\\u200b\\u2028\\xad'"},
      {"\U000E0001", "'\\U000e0001'"},
      {"Tiếng Việt 👍🏽", "'Tiếng Việt 👍🏽'"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr_str(c.s), c.want);
}

// The two expected texts differ only when the top-level value is a string: str gives it bare, repr
// quotes it. Strings inside a list or object are quoted in both. Numbers keep the kind the parser
// gave them, so 20 and 20.0 print differently.
TEST(PyStr, EveryJsonKind) {
  struct Case {
    const char* json_text;
    std::string str, repr;
  } cases[] = {
      {"null", "None", "None"},
      {"true", "True", "True"},
      {"false", "False", "False"},
      {"20", "20", "20"},
      {"-5", "-5", "-5"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"20.0", "20.0", "20.0"},
      {"0.1", "0.1", "0.1"},
      {"1e16", "1e+16", "1e+16"},
      {R"("text")", "text", "'text'"},
      {R"("it's")", "it's", "\"it's\""},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      {R"(["a", "b", 1, true, null])", "['a', 'b', 1, True, None]", "['a', 'b', 1, True, None]"},
      {R"({"k": "v", "n": 1})", "{'k': 'v', 'n': 1}", "{'k': 'v', 'n': 1}"},
      {R"({"z": 1, "a": 2})", "{'z': 1, 'a': 2}", "{'z': 1, 'a': 2}"},  // insertion order
      {R"({"a": [1, 2.5, {"b": null}], "s": "it's"})",
       "{'a': [1, 2.5, {'b': None}], 's': \"it's\"}",
       "{'a': [1, 2.5, {'b': None}], 's': \"it's\"}"},
      {R"(["line\nbreak", "tab\there", "back\\slash"])",
       "['line\\nbreak', 'tab\\there', 'back\\\\slash']",
       "['line\\nbreak', 'tab\\there', 'back\\\\slash']"},
      {R"(["Việt", "\u00a0"])", "['Việt', '\\xa0']", "['Việt', '\\xa0']"},
      {R"({"it's": "say \"hi\""})", "{\"it's\": 'say \"hi\"'}", "{\"it's\": 'say \"hi\"'}"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json_text);
    EXPECT_EQ(py_str(v), c.str) << c.json_text;
    EXPECT_EQ(py_repr(v), c.repr) << c.json_text;
    std::string line = "Output: ";
    // The limit of 1,048,576 is far longer than any expected text, so the head must be the whole
    // value, added after the existing prefix.
    append_str_head(line, v, 1 << 20);
    EXPECT_EQ(line, "Output: " + c.str) << c.json_text;
  }
}

// A long value's head: the list stops taking items once the text is as long as asked, counted
// from where the prefix ends, the same head py_str_head gives.
TEST(PyStrHead, StopsTakingItemsAtTheLimitAfterThePrefix) {
  json list = json::array();
  for (int i = 0; i < 10000; ++i) list.push_back("item " + std::to_string(i));
  for (std::size_t limit : {0u, 1u, 40u, 2000u}) {
    const std::string head = py_str_head(list, limit);
    EXPECT_GE(head.size(), limit);
    // An item such as 'item 175' with its comma and space takes 12 characters, so finishing the
    // item that crosses the limit stays within 20.
    EXPECT_LT(head.size(), limit + 20) << limit;
    std::string line = "Output: ";
    append_str_head(line, list, limit);
    EXPECT_EQ(line, "Output: " + head) << limit;
  }
}

// A huge text inside a result is rendered only as far as the head needs (it was rendered whole,
// through a list of its code points, to show 2,000 of them), with the quote the whole text
// picks and no character split.
TEST(PyStrHead, AHugeTextIsRenderedOnlyAsFarAsTheHead) {
  std::string big(10'000'000, 'a');
  big += "it's the end";  // a single quote far past the head: repr picks double quotes
  for (const auto& [value, want_start] : {std::pair{json{{"out", big}}, std::string("{'out': \"aaa")},
                                          std::pair{json::array({big}), std::string("[\"aaa")}}) {
    std::string line = "Output: ";
    append_str_head(line, value, 8008);
    // The prefix takes 8 of the 64 spare bytes, leaving the head less than 56 past its limit.
    EXPECT_LT(line.size(), 8008u + 64) << line.size();
    EXPECT_TRUE(line.starts_with("Output: " + want_start)) << line.substr(0, 40);
    EXPECT_EQ(line, "Output: " + py_str_head(value, 8008));
  }
  // Cut inside a character: the head ends after it, never in it.
  std::string vi;
  while (vi.size() < 100'000) vi += "Việt ";
  // "Vi" takes two bytes and the next letter three, so limits 3 and 4 fall inside a character.
  for (std::size_t limit : {1u, 2u, 3u, 4u, 5u, 1000u}) {
    const std::string head = py_str_head(json(vi), limit);
    EXPECT_GE(head.size(), limit);
    EXPECT_TRUE(vi.starts_with(head));
    // 0xFFFD is Unicode's replacement character, the usual sign of a broken sequence. The limits
    // start at 1 because back() needs a non-empty head.
    EXPECT_EQ(text::to_code_points(head).back() == 0xFFFD, false) << limit;
    std::string rendered;
    append_str_head(rendered, json::array({vi}), limit + 2);
    EXPECT_TRUE(rendered.starts_with("['Vi")) << rendered;
    // The reference has no closing bracket because each cut comes long before the end of the text.
    EXPECT_TRUE(("[" + py_repr_str(vi)).starts_with(rendered)) << limit;
  }
  // Short values are whole, closing quote and bracket included.
  EXPECT_EQ(py_str_head(json{{"k", "it's"}}, 8008), "{'k': \"it's\"}");
}

// Emptiness or zero decides, not content: "0", "False" and a list holding only 0 are all true. NaN
// is true as well, since it is not equal to zero.
TEST(PyTruthy, FalsyValuesAreTheEmptyOnes) {
  struct Case {
    json v;
    bool want;
  } cases[] = {
      {json(nullptr), false},
      {json(false), false},
      {json(true), true},
      {json(0), false},
      {json(0u), false},
      {json(0.0), false},
      {json(-0.0), false},
      {json(1), true},
      {json(-1), true},
      {json(0.5), true},
      {json(std::nan("")), true},
      {json(""), false},
      {json("0"), true},
      {json("False"), true},
      {json(" "), true},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), false},
      {json::object({{"a", nullptr}}), true},
  };
  // dump() writes NaN as null, so a failure labelled null may come from either row.
  for (const auto& c : cases) EXPECT_EQ(py_truthy(c.v), c.want) << c.v.dump();
}

// The quotient rounds down and the remainder takes the divisor's sign: -7 by 3 gives -3 and 2,
// since -3 * 3 + 2 = -7. LLONG_MIN by -1 needs care because C++ leaves both / and % undefined
// there; the remainder is still 0, but the quotient has no value.
TEST(PyDivision, FlooredIntegerModAndDivision) {
  struct Case {
    long long a, b;
    std::optional<long long> mod, div;
  } cases[] = {
      {-7, 3, 2, -3},
      {7, -3, -2, -3},
      {7, 3, 1, 2},
      {-7, -3, -1, 2},
      {-7, 2, 1, -4},
      {6, -3, 0, -2},
      {0, 5, 0, 0},
      {LLONG_MIN, -1, 0, std::nullopt},  // quotient does not fit
      {LLONG_MIN, 1, 0, LLONG_MIN},
      {5, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_mod(c.a, c.b), c.mod) << c.a << " % " << c.b;
    EXPECT_EQ(py_floordiv(c.a, c.b), c.div) << c.a << " // " << c.b;
  }
  EXPECT_EQ(py_mod(-7, 3), 2);  // plain ints pick the integer form
}

// 1.0 by 0.1 gives 9, not 10, because the double 0.1 is slightly above one tenth and fits only
// nine times. Flooring the plain quotient would give 10, as that division rounds up.
TEST(PyDivision, FlooredFloatModAndDivision) {
  struct Case {
    double a, b, mod, div;
  } cases[] = {
      {7.5, -2, -0.5, -4.0},
      {-7.5, 2, 0.5, -4.0},
      {5.5, 2.5, 0.5, 2.0},
      {1.0, 0.1, 0.09999999999999995, 9.0},
      {-6.0, 3.0, 0.0, -2.0},
      {6.0, -3.0, -0.0, -2.0},  // a zero remainder takes the divisor's sign
      {0.0, -2.0, -0.0, -0.0},
      {-0.0, 1.0, 0.0, -0.0},
  };
  for (const auto& c : cases) {
    std::string what = py_repr_float(c.a) + " op " + py_repr_float(c.b);
    auto m = py_mod(c.a, c.b);
    auto d = py_floordiv(c.a, c.b);
    ASSERT_TRUE(m && d) << what;
    expect_same(*m, c.mod, what + " mod");
    expect_same(*d, c.div, what + " div");
  }
  EXPECT_EQ(py_mod(7.5, -2), -0.5);
  // A zero divisor of either sign gives nullopt instead of the infinity or NaN of ordinary float
  // division.
  EXPECT_EQ(py_mod(1.0, 0.0), std::nullopt);
  EXPECT_EQ(py_floordiv(1.0, -0.0), std::nullopt);
  EXPECT_EQ(py_mod(3, 2.0), 1.0);  // mixed operands use float arithmetic
}

// Only a bare, known name in braces is replaced; format specs, conversions, empty or unclosed
// braces stay as written. Doubled braces collapse to one, so "{{{name}}}" reads as an escaped
// brace, the field, then another escaped brace.
TEST(FormatPlaceholders, NamedFieldsAndEscapes) {
  Placeholders values{{"name", "Đức"}, {"a", "1"}, {"b", "2"}, {"email", "x@y.z"}, {"tricky", "{a}"}};
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Welcome back, {name}! 👋", "Welcome back, Đức! 👋"},
      {"{a}{b}{a}", "121"},
      {"{{name}} {name}", "{name} Đức"},
      {"{{{name}}}", "{Đức}"},
      {"{unknown} {name}", "{unknown} Đức"},  // left for the caller to see
      {"{name:>5} {a!r}", "{name:>5} {a!r}"},
      {"{}", "{}"},
      {"lone { brace", "lone { brace"},
      {"{name", "{name"},
      {"a } b }} c", "a } b } c"},
      {"{tricky}", "{a}"},  // inserted values are not expanded again
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_placeholders(c.text, values), c.want) << c.text;
}

TEST(FormatPlaceholders, JsonValuesInsertedAsPythonStr) {
  auto values = json::parse(R"({"n": 3, "ok": true, "e": 1.0, "none": null, "list": ["a"], "s": "x"})");
  EXPECT_EQ(format_placeholders("[SheetsManager] Cached {n} categories", values),
            "[SheetsManager] Cached 3 categories");
  EXPECT_EQ(format_placeholders("{ok} {e} {none} {list} {s} {missing}", values),
            "True 1.0 None ['a'] x {missing}");
  // An array has no named fields, so {n} stays in place, yet the doubled braces are still reduced.
  EXPECT_EQ(format_placeholders("{n} {{n}}", json::array({1})), "{n} {n}");
}

}  // namespace
}  // namespace calderix::py
