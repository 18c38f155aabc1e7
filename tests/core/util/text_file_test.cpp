// Text files decoded by their byte-order mark, and the markup helpers subtitle text uses.
#include "core/util/text_file.h"

#include <gtest/gtest.h>

#include "core/util/markup.h"
#include "fakes/test_support.h"

namespace calderix::text {
namespace {

using namespace std::string_literals;

TEST(DecodeMarkedText, EveryMarkAndItsFaults) {
  struct Case {
    std::string bytes;
    std::string text;      // when decoded
    std::string error;     // else the start of the error
  } cases[] = {
      {"plain", "plain", ""},
      {"\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9", ""},
      {"\xFF\xFE" "c\0\xE9\0"s, "c\xC3\xA9", ""},
      {"\xFE\xFF" "\0c\0\xE9"s, "c\xC3\xA9", ""},
      {"\xFF\xFE\0\0" "c\0\0\0" "\x00\xF6\x01\x00"s, "c\xF0\x9F\x98\x80", ""},  // U+1F600
      {"\0\0\xFE\xFF" "\0\0\0c"s, "c", ""},
      {"\xFF\xFE" "=\xD8\0\xDE"s, "\xF0\x9F\x98\x80", ""},  // a surrogate pair
      {"caf\xE9 cr\xE8me", "", "byte 0xE9 at position 3 is not UTF-8"},
      {"\xEF\xBB\xBF" "ok\xFF", "", "byte 0xFF at position 5 is not UTF-8"},
      {"\xFF\xFE" "a\0b"s, "", "not valid UTF-16 LE text: an odd byte"},
      {"\xFF\xFE" "\0\xDC"s, "", "not valid UTF-16 LE text: an unpaired surrogate"},
      {"\0\0\xFE\xFF" "\0\x11\0\0"s, "", "not valid UTF-32 BE text: code point U+110000"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(decode_marked_text(c.bytes).text, c.text);
      EXPECT_TRUE(c.error.empty()) << "decoded; expected " << c.error;
    } catch (const TextDecodeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      EXPECT_FALSE(c.error.empty()) << e.what();
    }
  }
  EXPECT_EQ(unify_line_ends("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  EXPECT_EQ(decode_marked_text("\xFF\xFE\0\0"s).encoding, TextEncoding::Utf32Le);
  EXPECT_EQ(decode_marked_text("\xFF\xFE"s).encoding, TextEncoding::Utf16Le);
}

TEST(ReadTextFile, NamesTheFileAndTheFault) {
  calderix::testing::TempDir dir;
  calderix::testing::write_file(dir / "a.srt", "caf\xE9");
  try {
    read_text_file(dir / "a.srt");
    FAIL();
  } catch (const TextDecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "File is not valid UTF-8 text: " + (dir / "a.srt").string() +
                                         " (byte 0xE9 at position 3 is not UTF-8; save the file as UTF-8 (or UTF-16 "
                                         "with a byte-order mark))");
  }
  EXPECT_THROW(read_text_file(dir / "missing.srt"), std::runtime_error);
}

// Read line by line in chunks, a file gives the lines read_text_file gives, also where a
// CR LF or a multi-byte character is cut by a chunk's end, and fails as it fails.
TEST(ForEachLine, SameLinesAndFaultsAsTheWholeFile) {
  calderix::testing::TempDir dir;
  const std::size_t chunk = 1 << 20;
  // The file is read as 4 bytes (its mark, if any) and then chunks of 1 MiB.
  std::string big(chunk + 3, 'a');
  big += "\r\n";  // CR LF across the first chunk's end
  big += std::string(chunk - 2, 'b');
  big += "\xC3\xA9\rx\r\ry\n\nlast";  // "é" across the second's; lone CRs; no line end
  const std::vector<std::pair<const char*, std::string>> files = {
      {"big.srt", big}, {"bom.srt", "\xEF\xBB\xBF" "one\ntwo\n"}, {"empty.srt", ""},
      {"utf16.srt", "\xFF\xFE" "a\0\r\0\n\0b\0"s}, {"crs.srt", "\r\r\n\r"}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    calderix::testing::write_file(dir / name, bytes);
    std::vector<std::string> lines;
    for_each_line(dir / name, [&](std::string_view l) { lines.emplace_back(l); });
    const std::string whole = read_text_file(dir / name);
    std::vector<std::string> want;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < whole.size(); ++i)
      if (whole[i] == '\n') {
        want.push_back(whole.substr(begin, i - begin));
        begin = i + 1;
      }
    if (begin < whole.size()) want.push_back(whole.substr(begin));
    EXPECT_EQ(lines, want);
  }
  // A bad byte in the second chunk: the same error as for the whole file.
  calderix::testing::write_file(dir / "bad.srt", std::string(chunk + 10, 'a') + "\n\xE9\n");
  std::string whole_error, line_error;
  try {
    read_text_file(dir / "bad.srt");
  } catch (const TextDecodeError& e) {
    whole_error = e.what();
  }
  try {
    for_each_line(dir / "bad.srt", [](std::string_view) {});
  } catch (const TextDecodeError& e) {
    line_error = e.what();
  }
  EXPECT_FALSE(whole_error.empty());
  EXPECT_EQ(line_error, whole_error);
  EXPECT_THROW(for_each_line(dir / "missing.srt", [](std::string_view) {}), Error);
}

// Only blocks of real ASS override tags make a cue ASS text, in which "\N" is a break:
// braces around code, LaTeX or paths keep their backslashes as text.
TEST(Markup, OverrideBlocksAreAssTagsOnly) {
  struct Case {
    const char* text;
    bool ass;
    const char* words;  // plain_words
  } cases[] = {
      {"{\\an8}Line one\\NLine two", true, "Line one Line two"},
      {"{\\pos(320,50)\\c&H00FFFF&}x", true, "x"},
      {"{\\fnArial Black\\fs20}Big", true, "Big"},
      {"{\\i1}Hard\\hspace{\\i0}", true, "Hard space"},
      {"{\\fad(200, 300)\\t(0,500,\\fscx120)}Fade", true, "Fade"},
      {"{\\c}{\\r}{\\b700}{\\1c&HFF&\\alpha&H80&}x", true, "x"},
      {"if (x) {\\n return; }", false, "if (x) {\\n return; }"},
      {"{\\bf bold} and {\\it slanted}", false, "{\\bf bold} and {\\it slanted}"},
      {"{\\\\server\\Share}\\Notes", false, "{\\\\server\\Share}\\Notes"},
      {"\\frac{1}{2} and {\\textbf{x}}", false, "\\frac{1}{2} and {\\textbf{x}}"},
      {"C:\\Users\\Nguyen\\New folder", false, "C:\\Users\\Nguyen\\New folder"},
      {"{\\n}{\\i hello}{not an override}", false, "{\\n}{\\i hello}{not an override}"},
      {"Line<br>two<BR/>three", false, "Line two three"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(markup::is_ass_text(c.text), c.ass) << c.text;
    EXPECT_EQ(markup::plain_words(c.text), c.words) << c.text;
  }
}

TEST(Markup, TagsReferencesAndLoneAngles) {
  struct Case {
    const char* in;
    const char* stripped;
  } cases[] = {
      {"<i>a</i> <B>b</B> <font color=\"#fff\" face='x'>c</font>", "a b c"},
      {"5 < 6 and 7 > 3", "5 < 6 and 7 > 3"},
      {"x<y and z>w", "x<y and z>w"},
      {"<v Roger>hi</v> <c.yellow>there</c>", "hi there"},
      {"{\\an8}top {not an override}", "top {not an override}"},
      {"a <br/>b<br>c", "a bc"},
      {"<i unclosed", "<i unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(markup::strip_tags(c.in), c.stripped) << c.in;
  EXPECT_EQ(markup::html_unescape("&amp; &lt;i&gt; &quot;q&quot; &#39;&#x27; &nbsp;|&bogus; &#-1;"),
            "& <i> \"q\" '' \xC2\xA0|&bogus; &#-1;");
  // Every named reference of HTML, and text full of lone ampersands.
  EXPECT_EQ(markup::html_unescape("&hellip;&eacute;&Dagger;&CounterClockwiseContourIntegral;&amp;amp;"),
            "\u2026\u00e9\u2021\u2233&amp;");
  EXPECT_EQ(markup::html_unescape(std::string(1000, '&')), std::string(1000, '&'));
  EXPECT_EQ(markup::attribute(" color=\"#ff0000\" size=3", "color"), "#ff0000");
  EXPECT_EQ(markup::attribute("size=3 COLOR='red'", "color"), "red");
  EXPECT_EQ(markup::attribute("size=3", "color"), "");
}

}  // namespace
}  // namespace calderix::text
