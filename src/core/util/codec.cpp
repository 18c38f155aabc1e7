/*
 * Turns raw bytes into text and back, and hashes them. The Base64 encoder and decoder share two
 * alphabets: encoding indexes them directly, decoding goes through 256-entry tables built from
 * them at compile time. Both collect bits in a 32-bit integer, most significant first, and
 * sha256_hex is the digest passed through hex_encode.
 */
#include "core/util/codec.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "core/util/error.h"

namespace calderix {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* alphabet(Base64Variant v) { return v == Base64Variant::Standard ? kStandard : kUrlSafe; }

bool padded(Base64Variant v) { return v != Base64Variant::UrlSafeNoPad; }

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: the entry for 'B' becomes 1, and a character outside it stays -1, which the
// decoder takes as a refusal.
constexpr DecodeTable make_table(const char* chars) {
  DecodeTable t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
  const char* abc = alphabet(variant);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char matters where char is signed: 0xFF would widen to 0xFFFFFFFF
  // and overwrite its neighbours in n.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Hi!" is 0x486921, cut into 18, 6, 36 and 33, which gives "SGkh".
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += abc[n >> 18 & 63];
    out += abc[n >> 12 & 63];
    out += abc[n >> 6 & 63];
    out += abc[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = byte(i) << 16;
    out += abc[n >> 18 & 63];
    out += abc[n >> 12 & 63];
    if (padded(variant)) out += "==";
  } else if (rest == 2) {
    // The missing third byte counts as zero bits: "Hi" gives 18, 6 and 36, so "SGk=".
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += abc[n >> 18 & 63];
    out += abc[n >> 12 & 63];
    out += abc[n >> 6 & 63];
    if (padded(variant)) out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Variant variant) {
  const DecodeTable& table = variant == Base64Variant::Standard ? kStandardTable : kUrlSafeTable;
  std::size_t data_len = text.size();
  if (padded(variant)) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (data_len && text[data_len - 1] == '=') --data_len;
    if (data_len && text[data_len - 1] == '=') --data_len;
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  // No byte string encodes to 4k+1 characters. A third "=" ("A===") stays in the data
  // and is refused below as a character outside the alphabet.
  if (data_len % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also a "=" inside the text
    // Old bits fall off the top without harm, since at most 12 low bits are still pending at this
    // point.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits (2 or 4) must be zero.
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw Error::internal("SHA-256 digest failed");
  // Built with the length because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

}  // namespace calderix
