/*
 * Asks ICU for the character's category, adding four straight quotes that Unicode classes as other
 * punctuation, not closing.
 */
#include "core/util/punctuation.h"

#include <unicode/uchar.h>

namespace calderix::text {

bool is_closing_punctuation(char32_t c) {
  if (c == U'"' || c == U'\'' || c == U'\uFF02' || c == U'\uFF07') return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION;
}

}  // namespace calderix::text
