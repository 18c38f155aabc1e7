#include "core/util/json_limits.h"

#include "core/util/text.h"
#include "fakes/colliding_keys.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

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
  // Digits past a double's range are an overflow, kept or not.
  auto overflow = parse("[1" + std::string(400, '0') + "]", MAX_DEPTH, BigIntegers::Text);
  EXPECT_EQ(overflow.error, ParseError::Syntax);
  EXPECT_TRUE(overflow.message.starts_with("number overflow")) << overflow.message;
}

// What parse gave before it had a one-pass path: depth on the text, UTF-8 repaired, then
// nlohmann's parser.
ParseResult reference_parse(const std::string& text, int max_depth) {
  ParseResult r;
  if (text_depth(text, max_depth) > max_depth) {
    r.error = ParseError::TooDeep;
    r.message = "JSON nested too deeply (more than " + std::to_string(max_depth) + " levels)";
    return r;
  }
  try {
    r.value = json::parse(text::is_valid_utf8(text) ? text : text::repair_utf8(text));
  } catch (const json::exception& e) {
    r.error = ParseError::Syntax;
    r.message = clean_message(e);
  }
  return r;
}

// The value with the type of every number (5 unsigned and 5 signed dump alike).
void typed(const json& v, std::string& out) {
  out += static_cast<char>('a' + static_cast<int>(v.type()));
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {
      out += json(k).dump() + ":";
      typed(x, out);
      out += ",";
    }
  } else if (v.is_array()) {
    for (const auto& x : v) {
      typed(x, out);
      out += ",";
    }
  } else {
    out += v.dump();
  }
  out += ";";
}

std::string typed(const ParseResult& r) {
  std::string out = std::to_string(static_cast<int>(r.error)) + " " + r.message + " ";
  if (r.value) typed(*r.value, out);
  return out;
}

// Texts near every edge of the grammar, and random ones with a byte changed here and
// there: the one-pass path must give exactly what nlohmann gives (values, number types,
// repeated keys, messages).
TEST(JsonLimitsParse, AgreesWithNlohmannOnEveryText) {
  const std::vector<std::string> edges = {
      R"({"a": 1, "b": [true, false, null], "a": {"c": "d"}})",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "\u0000x"])",
      R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83dx"])", R"(["\ud83d\u0041"])", R"(["\u12G4"])",
      R"([0, -0, 1, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808,
          -9223372036854775809, 0.5, -0.0, 1e3, 1E+3, 1e-3, 1e-400, 123456789012345678901234567890])",
      "1e400", "[1" + std::string(400, '0') + "]",
      "01", "-", "1.", "1e", ".5", "+1", "[1,]", R"({"a":1,})", "[1 2]", "{\"a\" 1}", "{1: 2}",
      "\"tab\there\"", "[\"\xC3\xA9\xF0\x9F\x98\x80\"]", "[\"\xC3\"]", "[\"\xED\xA0\x80\"]",
      "[\"\xF4\x90\x80\x80\"]", "[\"\xC0\xAF\"]", "\xC3\xA9", "  [ ]  ", " {} ", "[] x", "", " ",
      "true", "tru", "nul", "falsey", "[\"a\\x\"]", "[\"unterminated", "\"\x7F\"",
      "/* c */ 1", "[1] // c", nested(256), nested(257), nested(300, "1"), nested(64), nested(65),
  };
  for (const auto& text : edges) {
    for (int depth : {64, MAX_DEPTH})
      EXPECT_EQ(typed(parse(text, depth)), typed(reference_parse(text, depth))) << text << " at " << depth;
  }

  std::mt19937 rng(31);
  auto pick = [&](std::initializer_list<const char*> l) { return std::string(l.begin()[rng() % l.size()]); };
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    switch (rng() % (depth > 4 ? 3 : 5)) {
      case 0: return pick({"0", "-0", "7", "-12", "3.25", "-1e5", "2E-3", "99999999999999999999", "1e999", "1e-999"});
      case 1: return pick({"true", "false", "null"});
      case 2: return pick({R"("")", R"("plain")", R"("\u00e9")", R"("\ud83d\ude00")", "\"\xC3\xA9\"", R"("a\nb")"});
      case 3: {
        std::string out = "[";
        for (unsigned n = rng() % 4, i = 0; i < n; ++i) out += (i ? ", " : "") + gen(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (unsigned n = rng() % 4, i = 0; i < n; ++i)
          out += std::string(i ? ", " : "") + pick({R"("k")", R"("j")", R"("\u006b")"}) + ": " + gen(depth + 1);
        return out + "}";
      }
    }
  };
  const std::string noise = "[]{}\",:\\/u0e9 \n\x01\xC3\xFF-.";
  for (int i = 0; i < 20'000; ++i) {
    std::string text = gen(0);
    for (unsigned edits = rng() % 3; edits > 0 && !text.empty(); --edits) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, noise[rng() % noise.size()]); break;
        default: text.resize(at); break;
      }
    }
    ASSERT_EQ(typed(parse(text, 3)), typed(reference_parse(text, 3))) << text;
  }
}

// Objects past the size where repeated keys are looked up by hash rather than by a scan: every
// size around the switch, repeats early and late, on the one-pass path and on the slow one (a
// bad byte or a comment sends a text there), give what nlohmann gives.
TEST(JsonLimitsParse, LargeObjectsKeepFirstPlacesAndLastValuesOfRepeatedKeys) {
  for (int members : {1, 15, 16, 17, 18, 40, 1000}) {
    for (int repeat_every : {0, 1, 7, 16}) {
      std::string text = "{";
      for (int i = 0; i < members; ++i) {
        const int key = repeat_every > 0 && i % (repeat_every + 1) == repeat_every ? i / 3 : i;
        text += (i ? ", " : "") + std::string("\"k") + std::to_string(key) + "\": [" + std::to_string(i) + "]";
      }
      text += ", \"inner\": {\"a\": 1, \"a\": 2}}";
      SCOPED_TRACE(text.substr(0, 80));
      EXPECT_EQ(typed(parse(text)), typed(reference_parse(text, MAX_DEPTH)));
      // A bad byte in the last string: repaired on the slow path.
      std::string bad = text;
      bad.insert(bad.find("\"inner\"") + 2, "\xFF");
      EXPECT_EQ(typed(parse(bad)), typed(reference_parse(bad, MAX_DEPTH)));
      // Comments are skipped only on the slow path.
      auto commented = parse("/* c */ " + text, MAX_DEPTH, BigIntegers::AsFloat, Comments::Ignore);
      EXPECT_EQ(typed(commented), typed(reference_parse(text, MAX_DEPTH)));
    }
  }
  // 200,000 members, half of them repeats, on both paths (no time is asserted here: the bench
  // of the local API has the row).
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += (i ? "," : "") + std::string("\"m") + std::to_string(i % 100000) + "\":" + std::to_string(i);
  text += "}";
  for (const auto& [t, comments] : {std::pair{text, Comments::Refuse}, std::pair{"/**/" + text, Comments::Ignore}}) {
    auto r = parse(t, MAX_DEPTH, BigIntegers::AsFloat, comments);
    ASSERT_TRUE(r.value) << r.message;
    ASSERT_EQ(r.value->size(), 100000u);
    EXPECT_EQ(r.value->begin().key(), "m0");
    EXPECT_EQ((*r.value)["m0"], 100000);
    EXPECT_EQ((*r.value)["m99999"], 199999);
  }
}

// Objects large enough for the table of keys, their keys drawn from a few spellings of the
// same texts (escaped, with NUL, composed and decomposed, astral), repeated at any place and
// any number of times, with a byte changed here and there: what nlohmann gives, on both paths.
TEST(JsonLimitsParse, LargeObjectsWithRepeatedKeysAgreeWithNlohmann) {
  const std::vector<std::string> spellings = {
      R"("a")", R"("\u0061")", R"("a\u0000")", R"("\u0000")", R"("")", R"("\u00e9")", "\"\xC3\xA9\"",
      "\"e\xCC\x81\"", R"("e\u0301")", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", R"("a\"b")", R"("a\\b")",
      R"("\/")", R"("/")", R"("\t")", "\"\xFF\""};
  std::mt19937 rng(47);
  const std::string noise = "{}\",:\\u0 \x01\xC3";
  for (int round = 0; round < 400; ++round) {
    const unsigned members = rng() % 3 == 0 ? 17 + rng() % 4 : rng() % 300;
    const unsigned pool = 1 + rng() % 200;  // distinct keys drawn from: repeats when below members
    std::string text = "{";
    for (unsigned i = 0; i < members; ++i) {
      const unsigned k = rng() % pool;
      std::string key = spellings[k % spellings.size()];
      if (k >= spellings.size()) key.insert(key.size() - 1, std::to_string(k / spellings.size()));
      const std::string value = std::to_string(i);
      text += (i ? ", " : "") + key + ": " + (rng() % 4 ? value : "{" + spellings[rng() % 5] + ": [" + value + "]}");
    }
    text += "}";
    if (rng() % 4 == 0) {
      const size_t at = rng() % text.size();
      if (rng() % 2) text.insert(at, 1, noise[rng() % noise.size()]);
      else text.erase(at, 1);
    }
    const ParseResult want = reference_parse(text, MAX_DEPTH);
    ASSERT_EQ(typed(parse(text, MAX_DEPTH)), typed(want)) << text;
    // The comment moves the columns of a syntax error: only the value is compared.
    const ParseResult slow = parse("/**/" + text, MAX_DEPTH, BigIntegers::AsFloat, Comments::Ignore);
    ASSERT_EQ(slow.value.has_value(), want.value.has_value()) << text;
    if (!want.value) continue;
    std::string got, wanted;
    typed(*slow.value, got);
    typed(*want.value, wanted);
    ASSERT_EQ(got, wanted) << text;
  }
}

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A client can write keys that share a hash, or whose hashes fill one short run of a table's
// slots: such an object costs about what one of ordinary keys costs (the CPU of this thread,
// against a generous bound: a lookup that walks every key before it in the same run made
// 200,000 of them take minutes). Each object also repeats some keys, which keep their first
// place and take their last value, on the one-pass path and on the slow one.
TEST(JsonLimitsParse, KeysCraftedToCollideCostAboutWhatOtherKeysCost) {
  constexpr size_t n = 30'000;
  struct Case {
    const char* name;
    std::function<std::uint64_t(size_t)> hash;
  } cases[] = {
      {"spread (the yardstick)", [](size_t i) { return i * 0x9E3779B97F4A7C15ull; }},
      {"one hash", [](size_t) { return std::uint64_t{0x0123456789abcdefull}; }},
      {"one hash in the low 32 bits", [](size_t i) { return std::uint64_t{0x5eed} | (std::uint64_t{i} << 32); }},
      {"one run of 64 slots", [](size_t i) { return std::uint64_t{i % 64} | (std::uint64_t{i / 64} << 20); }},
  };
  double yardstick[2] = {0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keys = testing::keys_with_hashes(n, c.hash);
    if (!testing::keys_hash_as_wanted(keys, c.hash)) GTEST_SKIP() << "this library hashes strings another way";
    // Key i holds i; every eighth member repeats an earlier key, which then holds -i.
    std::string text = "{";
    std::vector<long long> want(n);
    for (size_t i = 0; i < n; ++i) {
      text += (i ? "," : "") + testing::json_key(keys[i]) + ":" + std::to_string(i);
      want[i] = static_cast<long long>(i);
      if (i % 8 == 7) {
        text += "," + testing::json_key(keys[i / 2]) + ":" + std::to_string(-static_cast<long long>(i));
        want[i / 2] = -static_cast<long long>(i);
      }
    }
    text += "}";
    int path = 0;
    for (const auto& [t, comments] : {std::pair{text, Comments::Refuse}, std::pair{"/**/" + text, Comments::Ignore}}) {
      SCOPED_TRACE(comments == Comments::Refuse ? "one pass" : "slow path");
      const double start = thread_cpu_ms();
      auto r = parse(t, MAX_DEPTH, BigIntegers::AsFloat, comments);
      const double spent = thread_cpu_ms() - start;
      ASSERT_TRUE(r.value) << r.message;
      ASSERT_EQ(r.value->size(), n);
      size_t i = 0;
      for (const auto& [k, v] : r.value->items()) {
        ASSERT_EQ(k, keys[i]) << i;
        ASSERT_EQ(v, want[i]) << i;
        ++i;
      }
      if (yardstick[path] == 0) yardstick[path] = spent;
      else EXPECT_LT(spent, 10 * yardstick[path] + 50) << spent << " ms against " << yardstick[path] << " ms";
      ++path;
    }
  }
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
