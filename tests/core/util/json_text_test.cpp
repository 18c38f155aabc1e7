// A text written as JSON by the studio's own writer is byte for byte what the JSON library's
// dump writes: escapes wherever they fall in the eight-byte steps, characters of every width
// beside them, and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "core/util/json_fields.h"

namespace calderix {
namespace {

std::string library(const std::string& s) {
  return jf::json(s).dump(-1, ' ', false, jf::json::error_handler_t::replace);
}

std::string ours(const std::string& s) {
  std::string out = "prefix:";
  jf::append_json_text(out, s);
  return out.substr(7);
}

TEST(JsonText, WritesWhatTheLibraryWrites) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  controls += "\x7f";
  std::string transcript;
  for (int i = 0; i < 200; ++i) transcript += "line of a transcript, \"quoted\" and plain " + std::to_string(i) + "\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain, shorter than a step", "abc"},
      {"plain, several steps", std::string(67, 'x')},
      {"every control character, NUL and DEL", controls},
      {"quotes and backslashes together", "\"\\\"\\\\\"\"\\"},
      {"a slash (left as it is)", "a/b</script>"},
      {"a transcript", transcript},
      {"two, three and four bytes beside escapes", "\xC3\xA9\"\xE1\xBB\x87\n\xF0\x9F\x8E\xAC\\\x01"},
      {"high bytes in a step with an escape", "\xE1\xBB\x87\xE1\xBB\x87\"x\xC3\xA9"},
      {"a lone continuation byte", "ab\x80" "cd\"e"},
      {"a sequence cut short", "abc\xE1\xBB"},
      {"an overlong slash", "x\xC0\xAFy"},
      {"a surrogate written as UTF-8", "a\xED\xA0\x80" "b"},
      {"a byte no UTF-8 has", "\xF5\x80\x80\x80\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ours(c.text), library(c.text)) << c.what;
  // One escape at each place of the first steps, in texts of each length around a step.
  for (std::size_t length = 1; length <= 26; ++length)
    for (std::size_t at = 0; at < length; ++at)
      for (char escape : {'"', '\\', '\n', '\x1f', '\0'}) {
        std::string text(length, 'a');
        text[at] = escape;
        EXPECT_EQ(ours(text), library(text)) << length << " " << at << " " << int(escape);
      }
}

}  // namespace
}  // namespace calderix
