#pragma once
// Text placed into the pages the local API serves (the set-up page, the docs pages).
#include <string>
#include <string_view>

#include "core/util/markup.h"

namespace calderix::api {

inline std::string html_escape(std::string_view s) { return markup::escape(s, markup::HTML_TEXT); }

}  // namespace calderix::api
