#include "core/util/mask.h"

#include <gtest/gtest.h>

#include <vector>

namespace calderix {
namespace {

struct Case {
  std::string key;
  std::size_t first, last;
  std::string masked;
};

TEST(Mask, EndsForms) {
  const std::string k39 = "AIzaSyD-1234567890abcdefghijklmnopqrstu";
  ASSERT_EQ(k39.size(), 39u);
  const std::vector<Case> cases = {
      {k39, 8, 4, "AIzaSyD-...rstu"},
      {"sk-abcdefgh", 4, 2, "sk-a...gh"},           // 11 characters
      {"abcdefg", 4, 2, "abcd...fg"},               // one character hidden
      // The requested ends would cover the key: half of it shows, split in proportion.
      {"abcdefghijkl", 8, 4, "abcd...kl"},          // 12 characters
      {"abcdef", 4, 2, "ab...f"},
      {"abcde", 4, 2, "a...e"},
      {"abcd", 4, 2, "a...d"},
      {"ab", 4, 2, "a..."},
      {"a", 4, 2, "..."},
      {"", 8, 4, "..."},
      {"abcdefghij", 0, 0, "..."},
      {"abcdefghij", 0, 3, "...hij"},
      // Characters are code points: no UTF-8 sequence is cut.
      {"αβγδεζηθικλμ", 4, 2, "αβγδ...λμ"},
      {"αβγδ", 4, 2, "α...δ"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask_ends(c.key, c.first, c.last), c.masked) << c.key << " (" << c.first << ", " << c.last << ")";
}

TEST(Mask, PrefixForms) {
  const std::vector<std::pair<std::string, std::size_t>> inputs = {
      {"AIzaSyD-1234567890", 8}, {"abcdefghi", 8}, {"abcdefgh", 8}, {"abc", 8},
      {"a", 8}, {"", 8}, {"abcdef", 0}, {"ключ-секрет", 4}};
  const std::vector<std::string> expected = {"AIzaSyD-...", "abcdefgh...", "abcd...", "a...",
                                             "...", "...", "...", "ключ..."};
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(mask_prefix(inputs[i].first, inputs[i].second), expected[i]) << inputs[i].first;
}

// Whatever the lengths asked for, a key is never shown whole.
TEST(Mask, NeverShowsAWholeKey) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::vector<std::pair<std::size_t, std::size_t>> shapes = {{8, 4}, {4, 2}, {8, 0}, {0, 4}, {20, 20}, {1, 1}};
  for (std::size_t len = 1; len <= alphabet.size(); ++len) {
    auto key = alphabet.substr(0, len);
    for (auto [first, last] : shapes) {
      auto m = mask_ends(key, first, last);
      ASSERT_GE(m.size(), 3u);
      auto dots = m.find("...");
      ASSERT_NE(dots, std::string::npos) << m;
      std::size_t shown = m.size() - 3;
      EXPECT_LT(shown, len) << key << " -> " << m;
      EXPECT_EQ(key.substr(0, dots), m.substr(0, dots)) << m;
      EXPECT_EQ(key.substr(len - (shown - dots)), m.substr(dots + 3)) << m;
    }
  }
}

}  // namespace
}  // namespace calderix
