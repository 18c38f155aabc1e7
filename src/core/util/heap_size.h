#pragma once
// What a value holds on the heap, for reads that keep their size within a budget of memory:
// glibc's allocator hands out 16-byte steps behind a 16-byte header.
#include <cstdint>
#include <string>

namespace calderix::heap {

// The allocator's block for `n` bytes; none for 0.
inline constexpr std::uint64_t block(std::uint64_t n) { return n ? ((n + 15) & ~std::uint64_t(15)) + 16 : 0; }

// The heap a text of `capacity` characters holds beyond its object: none within the
// small-string buffer, else its block (the terminator included).
inline constexpr std::uint64_t text(std::uint64_t capacity) { return capacity > 15 ? block(capacity + 1) : 0; }
inline std::uint64_t text(const std::string& s) { return text(s.capacity()); }

}  // namespace calderix::heap
