#pragma once
// The markup that subtitle and timed-text files carry inside their text: HTML-style tags
// (<i>, <b>, <u>, <font color="...">, WebVTT's <v Name>), ASS override blocks ({\an8}) and
// HTML character references (&amp;, &#39;).
#include <string>
#include <string_view>
#include <vector>

namespace calderix::markup {

struct Piece {
  enum class Kind { Text, Tag, Override };
  Kind kind = Kind::Text;
  std::string text;       // Text: as written (references not yet decoded); Override: inside the braces
  std::string name;       // Tag: lower case ("i", "font")
  bool closing = false;   // Tag: "</i>"
  std::string attributes; // Tag: what follows the name, as written
};

// Cuts the text into plain runs, tags and override blocks. Only tags of the formatting
// names subtitle files use count as tags, and only when "<" is followed by the name (or
// "/" and the name) and the tag closes before the next "<": "5 < 6 and 7 > 3" and
// "x<y" stay text. An override block is "{\" up to the next "}".
std::vector<Piece> split(std::string_view s);

// The plain text with tags and override blocks removed (nothing else touched).
std::string strip_tags(std::string_view s);

// HTML character references as browsers read them in text: every named one of HTML
// (&amp;, &eacute;, &hellip;, ...) and numeric ones (&#39; &#x27;), each with its ";";
// anything else stays as written.
std::string html_unescape(std::string_view s);

// The references of markup's text runs decoded, tags and override blocks left as written.
// A reference whose character would itself read as markup once decoded ("&lt;", "&#123;"
// before a backslash, "&amp;" before another reference) stays as written, so that drawing
// the text (which decodes what is left) shows what the file meant.
std::string decode_text_references(std::string_view s);

// The value of one attribute of a tag's attribute text (quoted or not), or "".
std::string attribute(std::string_view attributes, std::string_view name);

}  // namespace calderix::markup
