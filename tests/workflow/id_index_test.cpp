#include "workflow/id_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calderix::workflow {
namespace {

TEST(IdIndex, FirstValueWinsAndMissingKeysAreNotFound) {
  IdIndex index;
  EXPECT_EQ(index.find("a"), IdIndex::npos);  // never reset
  index.reset(2);
  EXPECT_EQ(index.emplace("a", 0), 0u);
  EXPECT_EQ(index.emplace("", 1), 1u);
  EXPECT_EQ(index.emplace("a", 7), 0u);  // already there
  EXPECT_EQ(index.find("a"), 0u);
  EXPECT_EQ(index.find(""), 1u);
  EXPECT_EQ(index.find("b"), IdIndex::npos);
  EXPECT_EQ(index.find(std::string("a\0", 2)), IdIndex::npos);
  EXPECT_EQ(index.size(), 2u);
  index.reset(0);
  EXPECT_EQ(index.find("a"), IdIndex::npos);
}

// More keys than it was sized for: it grows and still finds every one, including keys that
// differ only past their first eight bytes.
TEST(IdIndex, GrowsPastItsRoom) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("node_" + std::to_string(i) + (i % 2 ? "_odd_tail" : ""));
  IdIndex index;
  index.reset(4);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(index.emplace(keys[i], i), i);
  EXPECT_EQ(index.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(index.find(keys[i]), i) << keys[i];
  EXPECT_EQ(index.find("node_5000"), IdIndex::npos);
}

// Keys on both sides of the length a slot holds itself (16 bytes), differing only in their
// last byte: a short key is matched on its slot's copy, a longer one on the text it views.
TEST(IdIndex, KeysAroundTheSlotLengthStayApart) {
  std::vector<std::string> keys;
  for (std::size_t len : {1u, 8u, 13u, 15u, 16u, 17u, 24u, 40u})
    for (char last : {'a', 'b', 'c'}) keys.push_back(std::string(len - 1, 'x') + last);
  IdIndex index;
  index.reset(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(index.emplace(keys[i], i), i) << keys[i];
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(index.find(keys[i]), i) << keys[i];
    // A copy elsewhere in memory is the same key.
    const std::string copy = keys[i];
    EXPECT_EQ(index.find(copy), i) << keys[i];
    EXPECT_EQ(index.find(copy.substr(0, copy.size() - 1) + 'd'), IdIndex::npos) << keys[i];
  }
}

}  // namespace
}  // namespace calderix::workflow
