#include "core/util/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace calderix {
namespace {

TEST(Ids, RandomHexHasTheAskedLengthAndLowerCaseDigits) {
  const std::regex hex("[0-9a-f]*");
  for (size_t n : {0u, 1u, 4u, 16u, 32u, 1000u}) {
    SCOPED_TRACE(n);
    auto text = random_hex(n);
    EXPECT_EQ(text.size(), 2 * n);
    EXPECT_TRUE(std::regex_match(text, hex)) << text;
  }
}

TEST(Ids, Uuid4HasVersionAndVariantBits) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    variants.insert(id[19]);
  }
  // The two free variant bits are random, not fixed.
  EXPECT_GT(variants.size(), 1u);
}

TEST(Ids, NoRepeatsOverThousands) {
  std::set<std::string> uuids, tokens;
  for (int i = 0; i < 5000; ++i) {
    uuids.insert(uuid4());
    tokens.insert(random_hex(4));  // 8 hex digits, as node and port ids use
  }
  EXPECT_EQ(uuids.size(), 5000u);
  // 32 random bits over 5000 draws: a repeat has a chance of about 0.3%; more than one
  // would mean the source is not random.
  EXPECT_GE(tokens.size(), 4999u);
}

TEST(Ids, EveryBitVaries) {
  // Bits stuck at 0 or 1 (a bad hex table, a truncated buffer) show up over a few draws.
  unsigned char any_set[16] = {}, any_clear[16] = {};
  for (int i = 0; i < 64; ++i) {
    auto h = random_hex(16);
    for (int b = 0; b < 16; ++b) {
      auto byte = static_cast<unsigned char>(std::stoi(h.substr(2 * b, 2), nullptr, 16));
      any_set[b] |= byte;
      any_clear[b] |= static_cast<unsigned char>(~byte);
    }
  }
  for (int b = 0; b < 16; ++b) {
    EXPECT_EQ(any_set[b], 0xff) << "byte " << b;
    EXPECT_EQ(any_clear[b], 0xff) << "byte " << b;
  }
}

}  // namespace
}  // namespace calderix
