/*
 * Draws random bytes from OpenSSL and writes them out as lower-case hex digits. Both public
 * functions fill a buffer first and encode it afterwards, so a failed draw throws before any text
 * is built.
 */
#include "core/util/ids.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>
#include <vector>

#include "core/util/error.h"

namespace calderix {
namespace {

void fill_random(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    // RAND_bytes takes its length as an int, so a request above INT_MAX is split over several
    // calls; zero bytes makes no call.
    int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    if (RAND_bytes(buf, chunk) != 1) throw Error::internal("no random bytes available");
    buf += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0f]);
  }
}

}  // namespace

std::string random_hex(std::size_t n_bytes) {
  std::vector<unsigned char> bytes(n_bytes);
  fill_random(bytes.data(), bytes.size());
  std::string out;
  out.reserve(n_bytes * 2);
  append_hex(out, bytes.data(), bytes.size());
  return out;
}

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  // The masks keep the random low bits: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes
  // 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  append_hex(out, b.data(), 4);
  out.push_back('-');
  append_hex(out, b.data() + 4, 2);
  out.push_back('-');
  append_hex(out, b.data() + 6, 2);
  out.push_back('-');
  append_hex(out, b.data() + 8, 2);
  out.push_back('-');
  append_hex(out, b.data() + 10, 6);
  return out;
}

}  // namespace calderix
