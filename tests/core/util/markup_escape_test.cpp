// One escaper for pages and workbook parts: each use escapes exactly what it needs.
#include <gtest/gtest.h>

#include "core/api/html.h"
#include "core/util/markup.h"

namespace calderix::markup {
namespace {

TEST(MarkupEscape, EachUseEscapesWhatItNeeds) {
  const std::string all = "a&b<c>d\"e'f\rg\th\ni";
  struct Case {
    const char* use;
    Escapes what;
    std::string out;
  };
  const Case cases[] = {
      {"page", HTML_TEXT, "a&amp;b&lt;c&gt;d&quot;e&#x27;f\rg\th\ni"},
      {"XML text", XML_TEXT, "a&amp;b&lt;c&gt;d\"e'f&#13;g\th\ni"},
      {"XML attribute", XML_ATTRIBUTE, "a&amp;b&lt;c&gt;d&quot;e'f&#13;g&#9;h&#10;i"},
      {"nothing extra", Escapes{}, "a&amp;b&lt;c&gt;d\"e'f\rg\th\ni"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(all, c.what), c.out) << c.use;
  // Text without markup characters, empty text, and text beyond ASCII pass unchanged.
  for (std::string_view plain : {"", "plain words", "Vi\xE1\xBB\x87t \xE2\x80\xA6"})
    for (const auto& c : cases) EXPECT_EQ(escape(plain, c.what), plain) << c.use;
  // A page's text reads back as it was; "&amp;" is escaped again, not kept.
  EXPECT_EQ(html_unescape(escape("<b>R&amp;B</b> 'x' \"y\"", HTML_TEXT)), "<b>R&amp;B</b> 'x' \"y\"");
  EXPECT_EQ(api::html_escape(all), escape(all, HTML_TEXT));
}

}  // namespace
}  // namespace calderix::markup
