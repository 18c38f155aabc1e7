#pragma once
// A ZIP archive built in memory: each entry Deflate-compressed, its bytes kept as given
// (no line-end conversion).
#include <string>
#include <utility>
#include <vector>

namespace calderix::media {

// (entry name, content) in order; throws calderix::Error (Internal) when libzip fails.
std::string zip_in_memory(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace calderix::media
