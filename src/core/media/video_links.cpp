/*
 * Reads video ids and links out of text that users or routes supply. Two id readers differ in what
 * they accept: one also takes a bare id and knows set markers, the other takes the first id-shaped
 * run after "/" or "v=". The link finder looks at the input's shape to treat it as JSON, HTML or
 * lines, and uses the second reader for HTML anchors.
 */
#include "core/media/video_links.h"

#include "core/media/transcript_client.h"
#include "core/util/json_limits.h"
#include "core/util/text.h"

#include <gumbo.h>

#include <algorithm>

namespace calderix::media {

namespace {

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Tests only the 11 characters from pos, so a longer run counts too and callers take its first 11.
// Too little text left gives false.
bool id_at(std::string_view s, size_t pos) {
  if (pos + 11 > s.size()) return false;
  return std::all_of(s.begin() + pos, s.begin() + pos + 11, id_char);
}

// The 11 id characters right after the first occurrence of `marker` that has them.
std::optional<std::string> id_after(std::string_view s, std::string_view marker) {
  // A marker without an id behind it doesn't end the search; it goes on one character further.
  for (size_t at = s.find(marker); at != std::string_view::npos; at = s.find(marker, at + 1))
    if (id_at(s, at + marker.size())) return std::string(s.substr(at + marker.size(), 11));
  return std::nullopt;
}

void add_unique(std::vector<std::string>& out, std::string link) {
  if (std::find(out.begin(), out.end(), link) == out.end()) out.push_back(std::move(link));
}

bool names_site(std::string_view s) {
  return s.find(YOUTUBE_LONG_DOMAIN) != std::string_view::npos ||
         s.find(YOUTUBE_SHORT_DOMAIN) != std::string_view::npos;
}

void collect_anchors(const GumboNode* node, std::vector<std::string>& out) {
  // Text and comment nodes end the recursion here; only elements have the children read below.
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& el = node->v.element;
  if (el.tag == GUMBO_TAG_A) {
    if (const GumboAttribute* href = gumbo_get_attribute(&el.attributes, "href")) {
      std::string_view value = href->value;
      if (names_site(value))
        if (auto id = find_video_id(value)) add_unique(out, youtube_watch_url(*id));
    }
  }
  for (unsigned i = 0; i < el.children.length; ++i)
    collect_anchors(static_cast<const GumboNode*>(el.children.data[i]), out);
}

}  // namespace

std::optional<std::string> extract_youtube_video_id(std::string_view url_or_id) {
  if (url_or_id.empty()) return std::nullopt;
  std::string s = text::strip(url_or_id);
  if (id_at(s, 0)) return s.substr(0, 11);
  std::string shortlink = std::string(YOUTUBE_SHORT_DOMAIN) + "/";
  // Requiring "?" or "&" before "v=" keeps a parameter such as "rev=" from matching.
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if ((s[i] == '?' || s[i] == '&') && s.compare(i + 1, 2, "v=") == 0 && id_at(s, i + 3)) return s.substr(i + 3, 11);
  for (std::string_view marker : {std::string_view(shortlink), std::string_view("/v/"), std::string_view("/embed/")})
    if (auto id = id_after(s, marker)) return id;
  return std::nullopt;
}

std::optional<std::string> find_video_id(std::string_view link) {
  for (size_t i = 0; i < link.size(); ++i) {
    size_t after = std::string_view::npos;
    if (link[i] == '/') after = i + 1;
    else if (link[i] == 'v' && i + 1 < link.size() && link[i + 1] == '=') after = i + 2;
    if (after != std::string_view::npos && id_at(link, after)) return std::string(link.substr(after, 11));
  }
  return id_after(link, std::string(YOUTUBE_SHORT_DOMAIN) + "/");
}

std::vector<std::string> find_video_links(std::string_view input) {
  std::string text_in = text::strip(input);
  std::vector<std::string> out;
  if (text_in.starts_with("[")) {
    auto parsed = json_limits::parse(text_in, json_limits::API_MAX_DEPTH);
    if (!parsed.value || !parsed.value->is_array()) return out;
    // Urls are taken as given, without a check that they name the site.
    for (const auto& item : *parsed.value)
      if (item.is_object())
        if (auto it = item.find("url"); it != item.end() && it->is_string()) add_unique(out, it->get<std::string>());
    return out;
  }
  if (text_in.find("<a") != std::string::npos) {
    GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, text_in.data(), text_in.size());
    if (!doc) return out;
    // Anchors are rewritten as watch addresses, so two link forms of one video give a single
    // entry.
    collect_anchors(doc->root, out);
    // The tree belongs to gumbo and must be freed with the options it was parsed with; the
    // collected links are copies and survive it.
    gumbo_destroy_output(&kGumboDefaultOptions, doc);
    return out;
  }
  for (const auto& line : text::splitlines(text_in)) {
    std::string l = text::strip(line);
    // Lines are kept as typed, so two forms of one video stay separate.
    if (names_site(l)) add_unique(out, l);
  }
  return out;
}

}  // namespace calderix::media
