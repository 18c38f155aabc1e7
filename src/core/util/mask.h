#pragma once
// Masked forms of keys and tokens for messages, status texts and tables. A mask never
// shows a whole key: when the requested characters would cover all of it, at most half of
// the key (rounded down) is shown. Characters are code points, so a UTF-8 sequence is never
// cut (keys are ASCII in practice).
#include <cstddef>
#include <string>
#include <string_view>

namespace calderix {

// The first n characters and "..." ("AIzaSyAb..."). A key of n characters or fewer shows
// its first half: "abcdef" with n = 8 gives "abc..."; one character or none gives "...".
std::string mask_prefix(std::string_view key, std::size_t n);

// The first `first` characters, "..." and the last `last` ("AIzaSyAb...9xQw"). When the key
// has no more than first + last characters, half of it is shown, shared between the ends in
// the same proportion: a 12-character key with (8, 4) gives its first 4, "..." and last 2.
std::string mask_ends(std::string_view key, std::size_t first, std::size_t last);

}  // namespace calderix
