/*
 * Rewrites a JSON text one code point at a time so that the result is pure ASCII.
 */
#include "workflow/nodes/node_family.h"

#include <fmt/format.h>

#include "core/util/text.h"

namespace calderix::workflow {

std::string ascii_escaped(const std::string& json) {
  std::string out;
  for (char32_t c : text::to_code_points(json)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      unsigned v = static_cast<unsigned>(c) - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

}  // namespace calderix::workflow
