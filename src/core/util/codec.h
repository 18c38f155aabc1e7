#pragma once
// Byte codecs: Base64 (RFC 4648) with a strict decoder, SHA-256 and hex.
// Bytes travel in std::string / std::string_view.
#include <optional>
#include <string>
#include <string_view>

namespace calderix {

enum class Base64Variant {
  Standard,      // "+/" with "=" padding
  UrlSafe,       // "-_" with "=" padding
  UrlSafeNoPad,  // "-_" without padding (tokens, JWT parts)
};

std::string base64_encode(std::string_view bytes, Base64Variant variant = Base64Variant::Standard);

// Strict: nothing but the variant's alphabet (no white space, no line breaks); padded
// variants need a length that is a multiple of 4 and "=" only as the last one or two
// characters; the unpadded variant takes no "=" and no length of 4k+1; the unused bits of
// the last character must be zero (so every byte string has exactly one accepted text).
// Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Variant variant = Base64Variant::Standard);

// Lowercase hex of every byte.
std::string hex_encode(std::string_view bytes);

// The 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);
// The digest as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace calderix
