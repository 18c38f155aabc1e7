#pragma once
// Python-style regex search (UTF + UCP, so \b, \s and caseless matching follow Unicode),
// for the few patterns the script generator applies to story texts.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calderix::ai::regex {

// Every non-overlapping match of `pattern`, in order, at most `limit` (0: no limit).
// An invalid pattern gives no matches.
std::vector<std::string> find_all(std::string_view pattern, std::string_view subject,
                                  bool caseless = false, std::size_t limit = 0);
// Byte offsets [begin, end) of the same matches.
std::vector<std::pair<std::size_t, std::size_t>> find_spans(std::string_view pattern, std::string_view subject,
                                                            bool caseless = false, std::size_t limit = 0);
// Capture group 1 of the first match; false when nothing matched.
bool search_group(std::string_view pattern, std::string_view subject, std::string& group1);

}  // namespace calderix::ai::regex
