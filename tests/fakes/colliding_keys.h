#pragma once
// Object keys whose std::hash<std::string_view> is chosen in advance, as a hostile client can
// write them: libstdc++ hashes a string with an unkeyed, invertible mix of 8-byte blocks, so
// for any wanted hash a second block can be solved for. Keys are 16 bytes below 0x80 (some
// are control bytes, NUL among them, written as \u escapes by json_key()).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::testing {

namespace colliding_detail {
inline std::uint64_t inverse(std::uint64_t a) {  // of an odd number, modulo 2^64
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
inline std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
}  // namespace colliding_detail

// `n` distinct keys, key i with the hash `wanted(i)`. Whether the library hashes as expected
// is for the caller to check (keys_hash_as_wanted).
inline std::vector<std::string> keys_with_hashes(size_t n, const std::function<std::uint64_t(size_t)>& wanted) {
  using namespace colliding_detail;
  const std::uint64_t mul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995, mul_inv = inverse(mul);
  const std::uint64_t start = std::uint64_t{0xc70f6907} ^ (16 * mul);
  std::vector<std::string> out;
  out.reserve(n);
  std::uint64_t nonce = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::uint64_t after_blocks = shift_mix(shift_mix(wanted(i)) * mul_inv);
    for (;; ++nonce) {
      char first[8];
      std::uint64_t v = nonce;
      for (char& c : first) {
        c = static_cast<char>('!' + v % 90);
        v /= 90;
      }
      std::uint64_t w1;
      std::memcpy(&w1, first, 8);
      const std::uint64_t after_first = (start ^ (shift_mix(w1 * mul) * mul)) * mul;
      const std::uint64_t w2 = shift_mix(((after_blocks * mul_inv) ^ after_first) * mul_inv) * mul_inv;
      if (w2 & 0x8080808080808080ull) continue;  // not ASCII: try another first block
      std::string key(first, 8);
      key.append(reinterpret_cast<const char*>(&w2), 8);
      out.push_back(std::move(key));
      ++nonce;
      break;
    }
  }
  return out;
}

inline bool keys_hash_as_wanted(const std::vector<std::string>& keys,
                                const std::function<std::uint64_t(size_t)>& wanted) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (std::hash<std::string_view>{}(keys[i]) != wanted(i)) return false;
  return true;
}

// The key as a JSON string, control bytes, quotes and backslashes escaped.
inline std::string json_key(std::string_view key) {
  std::string out = "\"";
  for (unsigned char c : key) {
    if (c < 0x20 || c == '"' || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace calderix::testing
