#include "core/util/json_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace calderix::json_limits {
namespace {

std::string nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonLimitsTextDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  } cases[] = {
      {"scalar", "42", 0},
      {"empty object", "{}", 1},
      {"mixed", R"({"a": [1, {"b": []}]})", 4},
      {"brackets in a string", R"(["[[[{{{"])", 1},
      {"escaped quote keeps the string open", R"(["\"[[[", "x"])", 1},
      {"escaped backslash closes the string", R"(["\\", [[]]])", 3},
      {"siblings do not add up", "[[], [], [[]]]", 3},
      {"stray closers do not go negative", "]]][", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(text_depth(c.text), c.want) << c.name;
  // Counting stops just past the bound, however deep the text goes.
  EXPECT_EQ(text_depth(nested(60'000), 1000), 1001);
}

TEST(JsonLimitsValueDepth, WalksWithoutRecursion) {
  EXPECT_EQ(value_depth(json(1)), 0);
  EXPECT_EQ(value_depth(json::parse(R"({"a": [1, {"b": []}], "c": {}})")), 4);
  // Built by hand, deeper than a recursive walk could survive on a small stack.
  json deep = json::array();
  for (int i = 0; i < 5000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(value_depth(deep, 1000), 1001);
  EXPECT_EQ(value_depth(deep, 10'000), 5001);
  // nlohmann destroys iteratively, so dropping it here is safe.
}

TEST(JsonLimitsParse, BoundsDepthAndReportsCleanMessages) {
  struct Case {
    const char* name;
    std::string text;
    ParseError error;
    std::string message;  // expected message, or a prefix for syntax errors
  } cases[] = {
      {"at the bound", nested(1000), ParseError::None, ""},
      {"past the bound", nested(1001), ParseError::TooDeep, "JSON nested too deeply (more than 1000 levels)"},
      {"far past the bound", nested(60'000, "1"), ParseError::TooDeep, "JSON nested too deeply (more than 1000 levels)"},
      {"syntax", "[1, 2", ParseError::Syntax, "parse error at line 1, column 6: syntax error while parsing array"},
      {"empty", "", ParseError::Syntax, "parse error at line 1, column 1: syntax error while parsing value"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.value.has_value(), c.error == ParseError::None) << c.name;
    EXPECT_TRUE(r.message.starts_with(c.message)) << c.name << ": " << r.message;
    EXPECT_EQ(r.message.find("[json.exception"), std::string::npos) << c.name;
  }
  EXPECT_EQ(parse(nested(65), 64).error, ParseError::TooDeep);
  EXPECT_EQ(parse(nested(64), 64).error, ParseError::None);
}

TEST(JsonLimitsParse, AcceptsBomAndRepairsInvalidUtf8) {
  auto bom = parse("\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(bom.value);
  EXPECT_EQ((*bom.value)["a"], 1);

  auto bad = parse("[\"a\xFFz\"]");
  ASSERT_TRUE(bad.value) << bad.message;
  EXPECT_EQ((*bad.value)[0], "a\xEF\xBF\xBDz");
}

TEST(JsonLimitsParse, BigIntegersKeepTheirDigitsWhenAsked) {
  const std::string text = R"([123456789012345678901234567890, -99999999999999999999, 18446744073709551615, 1.5e3, 2.0])";
  auto kept = parse(text, MAX_DEPTH, BigIntegers::Text);
  ASSERT_TRUE(kept.value) << kept.message;
  const json& v = *kept.value;
  EXPECT_EQ(v[0], "123456789012345678901234567890");
  EXPECT_EQ(v[1], "-99999999999999999999");
  EXPECT_TRUE(v[2].is_number_unsigned());  // still fits in 64 bits
  EXPECT_EQ(v[3], 1500.0);
  EXPECT_TRUE(v[4].is_number_float());

  auto plain = parse(text);
  ASSERT_TRUE(plain.value);
  EXPECT_TRUE((*plain.value)[0].is_number_float());

  auto syntax = parse("[1e999999999999999999999, ", MAX_DEPTH, BigIntegers::Text);
  EXPECT_EQ(syntax.error, ParseError::Syntax);
}

TEST(JsonLimitsCleanMessage, DropsTheExceptionPrefix) {
  try {
    [[maybe_unused]] auto parsed = json::parse("{");
    FAIL();
  } catch (const json::exception& e) {
    std::string m = clean_message(e);
    EXPECT_TRUE(m.starts_with("parse error at line 1, column 2: syntax error")) << m;
  }
  EXPECT_EQ(clean_message(std::runtime_error("plain")), "plain");
}

}  // namespace
}  // namespace calderix::json_limits
