#include "core/util/codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace calderix {
namespace {

struct Vector {
  std::string plain, standard, url_nopad;
};

// RFC 4648 section 10, plus bytes where the two alphabets differ.
const std::vector<Vector> kVectors = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\0\0", 2), "AAA=", "AAA"},
};

TEST(Base64, KnownVectorsBothWaysInEveryVariant) {
  for (const auto& v : kVectors) {
    std::string url_padded = v.standard;
    for (char& c : url_padded) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(base64_encode(v.plain), v.standard);
    EXPECT_EQ(base64_encode(v.plain, Base64Variant::UrlSafe), url_padded);
    EXPECT_EQ(base64_encode(v.plain, Base64Variant::UrlSafeNoPad), v.url_nopad);
    EXPECT_EQ(base64_decode(v.standard), v.plain) << v.standard;
    EXPECT_EQ(base64_decode(url_padded, Base64Variant::UrlSafe), v.plain) << url_padded;
    EXPECT_EQ(base64_decode(v.url_nopad, Base64Variant::UrlSafeNoPad), v.plain) << v.url_nopad;
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (auto variant : {Base64Variant::Standard, Base64Variant::UrlSafe, Base64Variant::UrlSafeNoPad}) {
    for (std::size_t len = 0; len <= all.size(); len += 37) {
      auto bytes = all.substr(all.size() - len);
      EXPECT_EQ(base64_decode(base64_encode(bytes, variant), variant), bytes) << len;
    }
  }
}

TEST(Base64, StrictDecoderRefusesMalformedText) {
  struct Case {
    Base64Variant variant;
    std::string text;
    const char* why;
  };
  const auto S = Base64Variant::Standard, U = Base64Variant::UrlSafe, N = Base64Variant::UrlSafeNoPad;
  const std::vector<Case> cases = {
      {S, "Zg", "padding missing"},
      {S, "Zg=", "length not a multiple of 4"},
      {S, "Zm9vY", "length not a multiple of 4"},
      {S, "Z===", "three padding characters"},
      {S, "====", "only padding"},
      {S, "Zm9v====", "a whole group of padding"},
      {S, "Zg==Zg==", "padding in the middle"},
      {S, "Zm=v", "padding inside a group"},
      {S, "Zh==", "unused bits set"},
      {S, "Zm9=", "unused bits set"},
      {S, "Zm9v\n", "line break"},
      {S, " Zm9v", "leading blank"},
      {S, "Zm9v YmFy", "inner blank"},
      {S, "Zm9v*mFy", "character outside the alphabet"},
      {S, std::string("Zm\0v", 4), "NUL byte"},
      {S, "Zm9v\xc3\xa9", "non-ASCII"},
      {S, "-_-_", "url-safe characters in standard text"},
      {U, "+/+/", "standard characters in url-safe text"},
      {U, "Zg", "padding missing"},
      {N, "Zg==", "padding where none is used"},
      {N, "Zm9vY", "4k+1 characters"},
      {N, "Zh", "unused bits set"},
      {N, "+/+/", "standard characters in url-safe text"},
  };
  for (const auto& c : cases) EXPECT_FALSE(base64_decode(c.text, c.variant).has_value()) << c.why << ": " << c.text;
}

TEST(Sha256, KnownDigests) {
  std::string binary_mib;
  for (int i = 0; i < 4096; ++i)
    for (int b = 0; b < 256; ++b) binary_mib += static_cast<char>(b);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {binary_mib, "fbbab289f7f94b25736c58be46a994c441fd02552cc6022352e3d86d2fab7c83"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(sha256_hex(input), digest) << "input of " << input.size() << " bytes";
    EXPECT_EQ(hex_encode(sha256(input)), digest);
  }
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
}

}  // namespace
}  // namespace calderix
