#include "core/util/mask.h"

#include <algorithm>
#include <vector>

namespace calderix {
namespace {

// Byte offset where each character starts, plus the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  starts.reserve(s.size() + 1);
  // A stray continuation byte at the very start still begins a character.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i == 0 || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

}  // namespace

std::string mask_ends(std::string_view key, std::size_t first, std::size_t last) {
  const auto starts = char_starts(key);
  const std::size_t len = starts.size() - 1;
  if (first + last >= len) {
    const std::size_t budget = len / 2;
    const std::size_t asked = first + last;
    if (asked == 0 || budget == 0) return "...";
    // budget * first / asked, rounded half up.
    std::size_t f = std::min(first, (2 * budget * first + asked) / (2 * asked));
    std::size_t l = std::min(last, budget - f);
    first = f;
    last = l;
  }
  std::string out(key.substr(0, starts[first]));
  out += "...";
  out += key.substr(starts[len - last]);
  return out;
}

std::string mask_prefix(std::string_view key, std::size_t n) { return mask_ends(key, n, 0); }

}  // namespace calderix
