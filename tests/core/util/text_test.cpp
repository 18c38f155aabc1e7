/*
 * Checks the calderix::text helpers, from length and slicing to case, normalization, UTF-8 repair
 * and replacement, against expected results. Most tests hold a local array of Case rows and loop
 * over it, printing the input so that a failing row can be found. Many expected values follow
 * Python's string methods, and positions count code points rather than bytes. Malformed UTF-8 is
 * part of the contract: some helpers keep the bad bytes, others turn them into U+FFFD.
 */
#include "core/util/error.h"
#include "core/util/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace calderix::text {
namespace {

using Strings = std::vector<std::string>;

// Decomposed "Việt": e + combining dot below + combining circumflex.
const std::string kVietDecomposed = "Vie\u0323\u0302t";

// A malformed run counts as many times as repair_utf8 puts U+FFFD in its place; ValidityAndRepair
// below holds the two together. The cut-off \xe2\x82 counts 1, while the surrogate \xed\xa0\x80
// counts 3, because \xed cannot be followed by \xa0 and each byte then stands alone.
TEST(TextLength, CountsCodePointsNotBytes) {
  struct Case {
    std::string s;
    std::size_t len;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"Tiếng Việt", 10},
      {"ĐÀ NẴNG", 7},
      {"👍🏽", 2},  // thumbs up + skin tone modifier
      {"é", 1},
      {"e\u0301", 2},
      {kVietDecomposed, 6},
      {"\xff\xfe", 2},       // each invalid byte counts once
      {"\xe2\x82", 1},       // truncated sequence counts once
      {"a\xed\xa0\x80", 4},  // encoded surrogate: three invalid bytes
  };
  for (const auto& c : cases) EXPECT_EQ(length(c.s), c.len) << c.s;
}

// A negative index has the length added and is then clamped to the text. The ten code points of
// "Tiếng Việt" turn start -4 into 6, which gives "Việt", and -100 into 0; for "abc" an end of -5
// becomes -2 and then 0, so the slice is empty. A start past the end gives an empty text, not an
// error.
TEST(TextSlice, FollowsPythonIndexRules) {
  struct Case {
    std::string s;
    long long start;
    std::optional<long long> end;
    std::string want;
  } cases[] = {
      {"Tiếng Việt", 0, 5, "Tiếng"},
      {"Tiếng Việt", -4, std::nullopt, "Việt"},
      {"Tiếng Việt", -100, 2, "Ti"},
      {"abcdef", -3, -1, "de"},
      {"abc", 2, 1, ""},
      {"abc", 1, 100, "bc"},
      {"abc", 5, std::nullopt, ""},
      {"abc", 0, -5, ""},
      {"👍🏽x", 1, std::nullopt, "🏽x"},
      {"a\xff" "b", 1, 2, "\xff"},  // invalid bytes are cut, not rewritten
  };
  for (const auto& c : cases)
    EXPECT_EQ(slice(c.s, c.start, c.end), c.want) << c.s << " [" << c.start << ":]";
}

// left takes its count as a slice end, so -1 drops the last character. The limit of truncate
// covers the kept text but not the suffix: "Tiếng Việt" cut at 5 comes back as 8 characters with
// the default "...".
TEST(TextSlice, LeftAndTruncateCountCodePoints) {
  EXPECT_EQ(left("ĐÀ NẴNG", 2), "ĐÀ");
  EXPECT_EQ(left("abc", -1), "ab");
  EXPECT_EQ(left("abc", 10), "abc");

  std::string eighty(80, 'x');
  EXPECT_EQ(truncate(eighty, 80), eighty);
  EXPECT_EQ(truncate(eighty + "y", 80), eighty + "...");
  // 80 two-byte characters are 160 bytes but still "at most 80 characters".
  std::string viet;
  for (int i = 0; i < 80; ++i) viet += "ệ";
  EXPECT_EQ(truncate(viet, 80), viet);
  EXPECT_EQ(truncate("Tiếng Việt", 5), "Tiếng...");
  EXPECT_EQ(truncate("Tiếng Việt", 5, "…"), "Tiếng…");
  EXPECT_EQ(truncate("", 0), "");
}

TEST(TextClasses, SpaceAndAlnumMatchPython) {
  struct Case {
    char32_t c;
    bool space;
    bool alnum;
  } cases[] = {
      {U' ', true, false},     {U'\t', true, false},    {0x0B, true, false},
      {0x1C, true, false},     {0x1F, true, false},     {0x85, true, false},
      {0xA0, true, false},     {0x1680, true, false},   {0x2007, true, false},
      {0x2028, true, false},   {0x2029, true, false},   {0x3000, true, false},
      {0x200B, false, false},  // zero width space is not whitespace
      {0x180E, false, false},  // no longer a space since Unicode 6.3
      {0xFEFF, false, false},  {U'a', false, true},     {U'Z', false, true},
      {U'5', false, true},     {U'ệ', false, true},     {U'Đ', false, true},
      {0x0665, false, true},   // Arabic-Indic five
      {U'²', false, true},     {U'½', false, true},     {U'一', false, true},
      {U'_', false, false},    {0x1F44D, false, false}, {0x0301, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_space(c.c), c.space) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alnum(c.c), c.alnum) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(TextStrip, UnicodeWhitespace) {
  struct Case {
    std::string s, both, left, right;
  } cases[] = {
      {" \t x y \n", "x y", "x y \n", " \t x y"},
      {"\u00a0Việt\u3000", "Việt", "Việt\u3000", "\u00a0Việt"},
      {"\u2028x\u2029", "x", "x\u2029", "\u2028x"},
      {"\x1cx\x1f\u0085", "x", "x\x1f\u0085", "\x1cx"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {" \u3000 ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.s), c.both) << c.s;
    EXPECT_EQ(lstrip(c.s), c.left) << c.s;
    EXPECT_EQ(rstrip(c.s), c.right) << c.s;
  }
}

// The second argument is a set, so its members come off in any order until another character is
// met. An empty set strips nothing; it does not fall back to whitespace.
TEST(TextStrip, GivenCharactersAreASetOfCodePoints) {
  EXPECT_EQ(strip("xxhixx", "x"), "hi");
  EXPECT_EQ(strip("ΣaΣhiaΣ", "aΣ"), "hi");
  EXPECT_EQ(lstrip("ΣaΣhiaΣ", "aΣ"), "hiaΣ");
  EXPECT_EQ(rstrip("ΣaΣhiaΣ", "aΣ"), "ΣaΣhi");
  EXPECT_EQ(strip("  abc  ", ""), "  abc  ");
  // A multi-byte member must not strip a different character sharing its lead byte.
  EXPECT_EQ(strip("ẽxẽ", "ệ"), "ẽxẽ");
}

TEST(TextSplit, WhitespaceRuns) {
  // The space after \x1c is needed: a hex escape takes every hex digit that follows, so \x1cf
  // would be read as one number.
  EXPECT_EQ(split("  a  b\u00a0c\u3000d\u2028e\x1c f  "), (Strings{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(split(""), Strings{});
  EXPECT_EQ(split(" \t\n "), Strings{});
  EXPECT_EQ(split("a\u200bb"), Strings{"a\u200bb"});
  // With a limit, the rest is kept as written from its first non-space character on, trailing
  // spaces included. With limit 5 the rest of "a b " after "b" is blank, and no empty last item is
  // made.
  EXPECT_EQ(split_whitespace("  a b c  ", 1), (Strings{"a", "b c  "}));
  EXPECT_EQ(split_whitespace("  a b c  ", 0), (Strings{"a b c  "}));
  EXPECT_EQ(split_whitespace("a b ", 5), (Strings{"a", "b"}));
}

// Unlike the whitespace split, neighbouring separators give empty items, and an empty text gives
// one empty item. Matching goes left to right: in "a::b:::c" the separator after b takes the first
// two of three colons, which leaves ":c".
TEST(TextSplit, ExactSeparator) {
  struct Case {
    std::string s, sep;
    int maxsplit;
    Strings want;
  } cases[] = {
      {"a,b,,c", ",", -1, {"a", "b", "", "c"}},
      {"a,b,,c", ",", 2, {"a", "b", ",c"}},
      {"a,b", ",", 0, {"a,b"}},
      {"", ",", -1, {""}},
      {",", ",", -1, {"", ""}},
      {"a::b:::c", "::", -1, {"a", "b", ":c"}},
      {"Tiếng Việt", "ế", -1, {"Ti", "ng Việt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.s, c.sep, c.maxsplit), c.want) << c.s;
  // An empty separator is the caller's mistake, told the way every refused input is.
  try {
    (void)split("abc", "");
    ADD_FAILURE() << "split with an empty separator";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(std::string(e.what()), "empty separator");
  } catch (...) {
    ADD_FAILURE() << "not a calderix::Error";
  }
}

TEST(TextSplit, SplitlinesUsesPythonBoundaries) {
  // \f is followed by the letter f here, and the hex escapes stop before g, h and i because those
  // are not hex digits.
  EXPECT_EQ(splitlines("a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\u0085j\u2028k\u2029l\n"),
            (Strings{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}));
  EXPECT_EQ(splitlines("x\n"), Strings{"x"});
  EXPECT_EQ(splitlines("\n\n"), (Strings{"", ""}));
  // CR LF is one break, so this text holds a lone CR and a CR LF: two empty lines. A final line
  // end does not open another line.
  EXPECT_EQ(splitlines("\r\r\n"), (Strings{"", ""}));
  EXPECT_EQ(splitlines(""), Strings{});
  EXPECT_EQ(splitlines("no break\u200b"), Strings{"no break\u200b"});
  EXPECT_EQ(splitlines("a\r\nb\u2028", true), (Strings{"a\r\n", "b\u2028"}));
  EXPECT_EQ(splitlines("a\n\nb", true), (Strings{"a\n", "\n", "b"}));
}

TEST(TextSplit, Join) {
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"x"}, ","), "x");
  EXPECT_EQ(join({"", ""}, "-"), "-");
}

TEST(TextCase, FullUnicodeMapping) {
  struct Case {
    std::string s, lower, upper, folded;
  } cases[] = {
      {"ĐỨC", "đức", "ĐỨC", "đức"},
      {"ĐÀ NẴNG", "đà nẵng", "ĐÀ NẴNG", "đà nẵng"},
      {"Tiếng Việt", "tiếng việt", "TIẾNG VIỆT", "tiếng việt"},
      {"Straße", "straße", "STRASSE", "strasse"},
      {"ﬁx", "ﬁx", "FIX", "fix"},
      {"İ", "i\u0307", "İ", "i\u0307"},  // language-neutral, never Turkish rules
      {"ǅ", "ǆ", "Ǆ", "ǆ"},
      {"Hello 👍🏽", "hello 👍🏽", "HELLO 👍🏽", "hello 👍🏽"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.s), c.lower) << c.s;
    EXPECT_EQ(upper(c.s), c.upper) << c.s;
    EXPECT_EQ(casefold(c.s), c.folded) << c.s;
  }
}

TEST(TextCase, GreekFinalSigma) {
  struct Case {
    std::string s, lower;
  } cases[] = {
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑΣ ΟΔΟΣ.", "σας οδος."},
      {"Σ", "σ"},                    // no cased letter before it
      {"Σ.", "σ."},
      {"aΣ\u0301", "aς\u0301"},      // combining accent is case-ignorable
      {"aΣ\u0301b", "aσ\u0301b"},    // a cased letter follows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.s), c.lower) << c.s;
    EXPECT_EQ(casefold(c.s).find("ς"), std::string::npos) << "casefold has no final form";
  }
}

// title starts a new word after a character without case, so the apostrophe and the digit 2 make
// the next letter a capital. capitalize raises just the first character and lowers the rest, so
// leading spaces leave "spaced" small. First letters take title case, not upper case: "ß" gives
// "Ss" and "ǆ" gives "ǅ".
TEST(TextCase, TitleAndCapitalize) {
  struct Case {
    std::string s, title, capitalized;
  } cases[] = {
      {"hello wORLD", "Hello World", "Hello world"},
      {"they're bill's", "They'Re Bill'S", "They're bill's"},
      {"hello2world", "Hello2World", "Hello2world"},
      {"tiếng việt", "Tiếng Việt", "Tiếng việt"},
      {"ĐÀ NẴNG", "Đà Nẵng", "Đà nẵng"},
      {"ΟΔΟΣ ΣΑΣ", "Οδος Σας", "Οδος σας"},
      {"ΑΣ", "Ας", "Ας"},
      {"ßa", "Ssa", "Ssa"},
      {"ﬁx", "Fix", "Fix"},
      {"ǆemal", "ǅemal", "ǅemal"},
      {"  spaced  out ", "  Spaced  Out ", "  spaced  out "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title(c.s), c.title) << c.s;
    EXPECT_EQ(capitalize(c.s), c.capitalized) << c.s;
  }
}

TEST(TextNormalize, NfcComposesVietnamese) {
  // Were the two literals equal in bytes, an nfc that changed nothing would pass the next check.
  EXPECT_NE(kVietDecomposed, "Việt");
  EXPECT_EQ(nfc(kVietDecomposed), "Việt");
  EXPECT_EQ(length(nfc(kVietDecomposed)), 4u);
  // Marks in the other order are reordered canonically first.
  EXPECT_EQ(nfc("e\u0302\u0323"), "ệ");
  EXPECT_EQ(nfc("Tiếng Việt"), "Tiếng Việt");
  EXPECT_EQ(nfc("plain"), "plain");
  EXPECT_EQ(nfc("a\xff"), "a\uFFFD");
}

TEST(TextUtf8, ValidityAndRepair) {
  struct Case {
    std::string s;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"abc", true, "abc"},
      {"👍🏽 Việt", true, "👍🏽 Việt"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xff", false, "\uFFFD"},
      {"\xe2\x82", false, "\uFFFD"},                       // truncated: one replacement
      {"\xe2\x82\xe2\x82\xac", false, "\uFFFD€"},
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},       // encoded surrogate
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},                 // overlong
      {"a\xf4\x90\x80\x80" "b", false, "a\uFFFD\uFFFD\uFFFD\uFFFDb"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.s), c.valid) << c.s;
    EXPECT_EQ(repair_utf8(c.s), c.repaired) << c.s;
    EXPECT_EQ(length(c.s), length(c.repaired)) << c.s;
  }
  // \xc3 asks for a continuation byte and A is not one, so the lead byte alone is replaced and A
  // is still lowered. The literal is split because A is a hex digit and would join the escape.
  EXPECT_EQ(lower("\xc3" "A"), "\uFFFDa");
}

TEST(TextUtf8, CodePointsRoundTrip) {
  std::vector<char32_t> cps{U'a', 0x1F44D, 0x1F3FD, U'ệ'};
  EXPECT_EQ(to_code_points("a👍🏽ệ"), cps);
  EXPECT_EQ(from_code_points(cps), "a👍🏽ệ");
  EXPECT_EQ(to_code_points("\xe2\x82!"), (std::vector<char32_t>{0xFFFD, U'!'}));
  std::vector<char32_t> bad{0xD800, 0x110000, U'x'};
  EXPECT_EQ(from_code_points(bad), "\uFFFD\uFFFDx");
}

// Matches do not overlap: "aaa" gives "ba" since the first two letters are used up. An empty
// search text matches before each code point and at the end, so "abc" gets four dashes; a count of
// 2 on "Việt" stops after the V. A count of -1 means no limit.
TEST(TextReplace, PythonReplace) {
  struct Case {
    std::string s, from, to;
    long long count;
    std::string want;
  } cases[] = {
      {"a-b-c", "-", "+", -1, "a+b+c"},
      {"a-b-c", "-", "+", 1, "a+b-c"},
      {"a-b-c", "-", "+", 0, "a-b-c"},
      {"aaa", "aa", "b", -1, "ba"},
      {"x", "y", "z", -1, "x"},
      {"Welcome back, {name}!", "{name}", "Đức", -1, "Welcome back, Đức!"},
      {"abc", "", "-", -1, "-a-b-c-"},
      {"Việt", "", "|", 2, "|V|iệt"},
      {"", "", "-", -1, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.s, c.from, c.to, c.count), c.want) << c.s;
}

TEST(TextReplace, ContainsIgnoringCase) {
  EXPECT_TRUE(contains_ci("Thành phố ĐÀ NẴNG", "đà nẵng"));
  EXPECT_TRUE(contains_ci("Hello World", "WORLD"));
  EXPECT_TRUE(contains_ci("abc", ""));
  EXPECT_FALSE(contains_ci("Hello", "help"));
  // Lowering, not case folding: "ß" does not match "SS".
  EXPECT_FALSE(contains_ci("STRASSE", "ß"));
  EXPECT_TRUE(starts_with("Tiếng Việt", "Tiếng"));
  EXPECT_TRUE(ends_with("Tiếng Việt", "Việt"));
}

// The run logs' and checks' texts (a translation with its holes) are filled as written: only
// the named holes change, every other brace stays (a doubled one too, unlike str.format), and
// a value is never filled again; the engine reads its lines back by the text around the holes.
TEST(FillHoles, OnlyTheNamedHolesChange) {
  // In "{{node}}" the inner "{node}" is a hole and the outer braces stay. The value "Fetch {x}"
  // has braces of its own, which must come through untouched.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Executing: {node}", "Executing: Fetch {x}"},
      {"{node} {node}", "Fetch {x} Fetch {x}"},
      {"{{node}}", "{Fetch {x}}"},
      {"a }} b {{ c", "a }} b {{ c"},
      {"{other} {node", "{other} {node"},
      {"{n}{node}", "7Fetch {x}"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fill_holes(c.text, {{"{node}", "Fetch {x}"}, {"{n}", "7"}}), c.want) << c.text;
}

}  // namespace
}  // namespace calderix::text
