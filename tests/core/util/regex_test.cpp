#include "core/util/regex.h"

#include <gtest/gtest.h>

#include "core/util/cancel.h"

#include <string>
#include <utility>
#include <vector>

namespace calderix::regex {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans whole_spans(const Matches& found) {
  Spans out;
  for (const auto& m : found.matches) out.emplace_back(m[0].begin, m[0].end);
  return out;
}

// Expected spans are byte offsets, checked against Python's re.finditer on the same text.
TEST(RegexFindAll, FollowsPythonFinditer) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string subject;
    bool caseless;
    Spans want;
  } cases[] = {
      // \w covers Vietnamese letters and digits; "Đà" is 4 bytes, "Nẵng" 6.
      {"unicode word", R"(\w+)", "Đà Nẵng có 3", false, {{0, 4}, {5, 11}, {12, 15}, {16, 17}}},
      // \b sits between Vietnamese letters and punctuation, not inside "emxa".
      {"unicode boundary", R"(\bem\b)", "anh em, emxa, ềm em", false, {{4, 6}, {19, 21}}},
      // \d is any decimal digit (Arabic-Indic here), not only ASCII.
      {"unicode digit", R"(\d+)", "số ١٢٣ và 45", false, {{5, 11}, {16, 18}}},
      {"caseless unicode", "ĐÀ", "đà Đà đa", true, {{0, 4}, {5, 9}}},
      {"case sensitive unicode", "ĐÀ", "đà Đà", false, {}},
      // Empty matches step one code point, never into the middle of "đ".
      {"empty pattern", "", "đà", false, {{0, 0}, {2, 2}, {4, 4}}},
      {"empty then non-empty", "x*", "axb", false, {{0, 0}, {1, 2}, {2, 2}, {3, 3}}},
      // A non-empty match may start where an empty one just matched.
      {"empty before alternative", R"(\b|a)", "a", false, {{0, 0}, {0, 1}, {1, 1}}},
      {"no match", "z", "abc", false, {}},
  };
  for (const auto& c : cases) {
    auto compiled = Regex::compile(c.pattern, {.caseless = c.caseless});
    ASSERT_TRUE(compiled.regex) << c.name << ": " << compiled.error;
    Matches found = compiled.regex->find_all(c.subject);
    EXPECT_EQ(found.error, "") << c.name;
    EXPECT_EQ(whole_spans(found), c.want) << c.name;
  }
}

TEST(RegexFindAll, StopsAtMax) {
  auto compiled = Regex::compile(R"(\w)");
  ASSERT_TRUE(compiled.regex);
  EXPECT_EQ(whole_spans(compiled.regex->find_all("abcdef", {}, 2)), (Spans{{0, 1}, {1, 2}}));
}

TEST(RegexGroups, UnmatchedGroupsHaveNoSpan) {
  auto compiled = Regex::compile("(a)|(b)");
  ASSERT_TRUE(compiled.regex);
  const Regex& re = *compiled.regex;
  EXPECT_EQ(re.group_count(), 2u);
  std::string subject = "xb";
  Matches found = re.find_all(subject);
  ASSERT_EQ(found.matches.size(), 1u);
  const Match& m = found.matches[0];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m[1].matched());
  EXPECT_EQ(m[1].text(subject), "");
  EXPECT_EQ(m[2].text(subject), "b");
}

TEST(RegexSearch, GivesOnlyTheFirstMatchWithGroups) {
  auto compiled = Regex::compile(R"(```(?:json)?([\s\S]*?)```)");
  ASSERT_TRUE(compiled.regex);
  std::string answer = "x ```json\n{\"a\": 1}\n``` y ```[2]```";
  Matches found = compiled.regex->search(answer);
  ASSERT_EQ(found.matches.size(), 1u);
  EXPECT_EQ(found.matches[0][1].text(answer), "\n{\"a\": 1}\n");
  EXPECT_TRUE(compiled.regex->search("no fence").matches.empty());
}

TEST(RegexCompile, InvalidPatternReportsMessageAndPosition) {
  struct Case {
    std::string pattern;
    std::string error;
  } cases[] = {
      {"(ab", "missing closing parenthesis at position 3"},
      {"a{2,1}", "numbers out of order in {} quantifier at position 5"},
      {"[z-a]", "range out of order in character class at position 3"},
  };
  for (const auto& c : cases) {
    auto compiled = Regex::compile(c.pattern);
    EXPECT_FALSE(compiled.regex) << c.pattern;
    EXPECT_EQ(compiled.error, c.error) << c.pattern;
  }
}

TEST(RegexLimits, CatastrophicPatternStopsWithError) {
  auto compiled = Regex::compile("(a+)+$");
  ASSERT_TRUE(compiled.regex);
  std::string subject(40, 'a');
  subject += '!';
  Matches found = compiled.regex->find_all(subject, {.match = 100'000});
  EXPECT_EQ(found.error, "match limit exceeded");
  EXPECT_TRUE(found.matches.empty());
  // The limit only stops runaway searches: a short subject still matches under it.
  Matches small = compiled.regex->search("aaa", {.match = 100'000});
  EXPECT_EQ(small.error, "");
  EXPECT_EQ(whole_spans(small), (Spans{{0, 3}}));
}

TEST(RegexSubject, InvalidBytesDoNotFailTheSearch) {
  auto compiled = Regex::compile("z");
  ASSERT_TRUE(compiled.regex);
  std::string subject = "a\xFFz";
  Matches found = compiled.regex->find_all(subject);
  EXPECT_EQ(found.error, "");
  EXPECT_EQ(whole_spans(found), (Spans{{2, 3}}));
}

TEST(RegexSubject, InvalidBytesAreBarriers) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string subject;
    Spans want;
  } cases[] = {
      {"dot skips the bad byte", ".", "a\xFFé", {{0, 1}, {2, 4}}},
      {"no match crosses it", "a.b", "a\xFF" "b", {}},
      {"negated class does not take it", "[^x]+", "ab\xC3(cd", {{0, 2}, {3, 6}}},
      {"lookbehind stops at it", "(?<=a)b", "a\xFF" "b", {}},
      {"a stretch edge is no line start", "^b", "a\xFF" "b", {}},
      {"a stretch edge is no line end", "a$", "a\xFF" "b", {}},
      {"truncated sequence at the end", "a", "a\xE1\xBA", {{0, 1}}},
      {"surrogate bytes are invalid", "x", "\xED\xA0\x80x", {{3, 4}}},
  };
  for (const auto& c : cases) {
    auto compiled = Regex::compile(c.pattern);
    ASSERT_TRUE(compiled.regex) << c.name;
    Matches found = compiled.regex->find_all(c.subject);
    EXPECT_EQ(found.error, "") << c.name;
    EXPECT_EQ(whole_spans(found), c.want) << c.name;
  }
}

// A long Vietnamese text: the subject's UTF-8 is checked once, not again from every match's
// start (which made this quadratic; the timing lives in bench/engine).
TEST(RegexSubject, LongUnicodeSubjectFindsEveryWord) {
  std::string text;
  const std::string sentence = "Đà Nẵng có những bãi biển đẹp nhất Việt Nam. ";  // 10 words
  while (text.size() < 2'000'000) text += sentence;
  const std::size_t repeats = text.size() / sentence.size();
  auto compiled = Regex::compile(R"(\w+)");
  ASSERT_TRUE(compiled.regex);
  Matches found = compiled.regex->find_all(text);
  EXPECT_EQ(found.error, "");
  EXPECT_EQ(found.matches.size(), repeats * 10);
}

// PCRE2's own limit resets at every start position: a search that fails a little at each of
// many positions ran for minutes. The step bound covers the whole search.
TEST(RegexLimits, StepBoundCoversEveryStartPosition) {
  auto compiled = Regex::compile("(a+)+b");
  ASSERT_TRUE(compiled.regex);
  std::string subject;
  while (subject.size() < 40'000) subject += std::string(18, 'a') + "c";
  subject += "b";  // PCRE2 skips the whole search when the subject lacks a required "b"
  Matches found = compiled.regex->find_all(subject, {.match = 5'000'000, .steps = 2'000'000});
  EXPECT_EQ(found.error, "match limit exceeded");
  EXPECT_FALSE(found.cancelled);

  // Under the bound nothing changes.
  Matches fine = compiled.regex->find_all("aab xab", {.steps = 2'000'000});
  EXPECT_EQ(fine.error, "");
  EXPECT_EQ(whole_spans(fine), (Spans{{0, 3}, {5, 7}}));
}

TEST(RegexLimits, CancelTokenStopsARunawaySearch) {
  auto compiled = Regex::compile("(a+)+b");
  ASSERT_TRUE(compiled.regex);
  std::string subject;
  while (subject.size() < 40'000) subject += std::string(18, 'a') + "c";
  subject += "b";
  CancelToken token;
  token.cancel();
  Matches found = compiled.regex->find_all(subject, {.cancel = &token});
  EXPECT_TRUE(found.cancelled);
  EXPECT_EQ(found.error, "cancelled");
  EXPECT_TRUE(found.matches.empty());
}

}  // namespace
}  // namespace calderix::regex
