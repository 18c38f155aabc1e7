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
// "x<y" stay text. An override block is "{" and "}" around override tags of ASS ("{\an8}",
// "{\i1}", "{\pos(10,20)\c&H00FF00&}"); braces around other backslashes ("{\n}" in code)
// are text.
std::vector<Piece> split(std::string_view s);

// The plain text with tags and override blocks removed (nothing else touched).
std::string strip_tags(std::string_view s);

// Whether the text is ASS text: it holds an override block. Only there do "\N", "\n" and
// "\h" mean a line break and a hard space; elsewhere a backslash is the text's own
// ("C:\Users\Nguyen").
bool is_ass_text(std::string_view s);

// The words of a cue's text as they are voiced: tags and override blocks out, a "<br>" as a
// blank, and in ASS text its breaks and hard spaces ("\N", "\n", "\h") as blanks.
// References are left as written.
std::string plain_words(std::string_view s);

// HTML character references as browsers read them in text: every named one of HTML
// (&amp;, &eacute;, &hellip;, ...) and numeric ones (&#39; &#x27;), each with its ";";
// anything else stays as written.
std::string html_unescape(std::string_view s);

// The value of one attribute of a tag's attribute text (quoted or not), or "".
std::string attribute(std::string_view attributes, std::string_view name);

// Which characters escape() writes as references besides "&", "<" and ">", which it always
// does. Pages and workbook parts differ: a quoted attribute needs its quote escaped, and XML
// reads a bare carriage return, tab or newline in an attribute as a space.
struct Escapes {
  bool quote = false;            // " as &quot;
  bool apostrophe = false;       // ' as &#x27;
  bool carriage_return = false;  // \r as &#13;
  bool tab_and_newline = false;  // \t and \n as &#9; and &#10;
};
inline constexpr Escapes HTML_TEXT{true, true, false, false};     // text or an attribute of a page
inline constexpr Escapes XML_TEXT{false, false, true, false};     // an XML element's text
inline constexpr Escapes XML_ATTRIBUTE{true, false, true, true};  // a double-quoted XML attribute

// The text with its markup characters written as character references.
std::string escape(std::string_view s, Escapes what);

}  // namespace calderix::markup
