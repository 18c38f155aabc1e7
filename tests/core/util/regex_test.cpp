#include "core/util/regex.h"

#include <gtest/gtest.h>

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
  ASSERT_EQ(m.groups.size(), 3u);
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

}  // namespace
}  // namespace calderix::regex
