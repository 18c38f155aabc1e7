#pragma once
// Video ids and links of the video site, as the transcript route, the download route and
// the Transcript Downloader read them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::media {

inline constexpr std::string_view YOUTUBE_LONG_DOMAIN = "youtube.com";
inline constexpr std::string_view YOUTUBE_SHORT_DOMAIN = "youtu.be";

// The routes' reading: an 11-character id as given (or at the start of the text), else the
// 11 characters after "?v=" / "&v=", "youtu.be/", "/v/" or "/embed/", tried in that order.
std::optional<std::string> extract_youtube_video_id(std::string_view url_or_id);

// The screen's reading of one link: the first "v=" or "/" followed by 11 id characters,
// else "youtu.be/" and 11 of them. A channel's handle page has none.
std::optional<std::string> find_video_id(std::string_view link);

// The distinct links of the screen's input, in first-seen order. Input beginning with "["
// is a JSON array of objects with `url` (text urls only; invalid JSON: none); input with
// "<a" is HTML whose anchors to the site give watch addresses; otherwise every line that
// names the site's long or short domain.
std::vector<std::string> find_video_links(std::string_view input);

}  // namespace calderix::media
