#pragma once
// Punctuation as the sentence rules of subtitles and speech segments read it.

namespace calderix::text {

// A mark that closes a quote or a bracket: closing and final punctuation (")", "」", "”",
// "»") and the straight quotes " and ' (ASCII and full width), which close as often as open.
bool is_closing_punctuation(char32_t c);

}  // namespace calderix::text
