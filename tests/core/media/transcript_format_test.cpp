// The three transcript formats and the video id readers.
#include "core/media/transcript_format.h"
#include "core/media/video_links.h"

#include <gtest/gtest.h>

namespace calderix::media {
namespace {

TEST(TranscriptFormat, SrtTimesAreCutNotRounded) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0.0, "00:00:00,000"},     {1.5, "00:00:01,500"},  {3.75, "00:00:03,750"},
               {3661.5, "01:01:01,500"},  {0.9999, "00:00:00,999"}, {0.29, "00:00:00,290"},
               {59.9999, "00:00:59,999"}, {-1.0, "00:00:00,000"}};
  for (const auto& c : cases) EXPECT_EQ(transcript_srt_time(c.seconds), c.text) << c.seconds;
}

TEST(TranscriptFormat, ThreeFormats) {
  std::vector<TranscriptSnippet> two = {{"Hello", 0.0, 1.5}, {"Wörld ✓", 1.5, 2.25}};
  EXPECT_EQ(create_srt(two),
            "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n00:00:01,500 --> 00:00:03,750\nWörld ✓\n");
  EXPECT_EQ(create_srt({{"x", 3661.5, 2.25}}), "1\n01:01:01,500 --> 01:01:03,750\nx\n");
  EXPECT_EQ(create_txt(two), "Hello\nWörld ✓");
  EXPECT_EQ(create_json_content(two),
            "{\n  \"transcripts\": [\n    {\n      \"text\": \"Hello\",\n      \"start\": 0.0,\n      \"duration\": 1.5\n"
            "    },\n    {\n      \"text\": \"Wörld ✓\",\n      \"start\": 1.5,\n      \"duration\": 2.25\n    }\n  ]\n}");
  EXPECT_EQ(create_content(two, "srt"), create_srt(two));
  EXPECT_EQ(create_content(two, "json"), create_json_content(two));
  EXPECT_EQ(create_content(two, "vtt"), create_txt(two));
  // Empty lists.
  EXPECT_EQ(create_srt({}), "");
  EXPECT_EQ(create_txt({}), "");
  EXPECT_EQ(create_json_content({}), "{\n  \"transcripts\": []\n}");
}

TEST(VideoLinks, RouteIdReading) {
  struct Case {
    const char* in;
    std::optional<std::string> id;
  } cases[] = {
      {"", std::nullopt},
      {"  dQw4w9WgXcQ  ", "dQw4w9WgXcQ"},
      {"dQw4w9WgXcQ&t=42s", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?feature=x&v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ?si=abc", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/embed/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/v/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://vimeo.com/123", std::nullopt},
      {"https://www.youtube.com/watch", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_youtube_video_id(c.in), c.id) << c.in;
}

TEST(VideoLinks, ScreenIdReading) {
  struct Case {
    const char* in;
    std::optional<std::string> id;
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/shorts/abcdefghijk", "abcdefghijk"},
      {"https://www.youtube.com/embed/abcdefghijk?start=3", "abcdefghijk"},
      {"https://youtu.be/abcdefghijk", "abcdefghijk"},
      {"https://www.youtube.com/@SomeChannel", std::nullopt},
      {"youtube.com/watch?v=short", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_video_id(c.in), c.id) << c.in;
}

TEST(VideoLinks, InputReaders) {
  using V = std::vector<std::string>;
  // JSON: only object members `url` that are text; bad members skipped.
  EXPECT_EQ(find_video_links(R"([{"url": "abc"}, 5, {"title": "x"}, {"url": 7}])"), V{"abc"});
  // "[" that is not JSON: nothing, even with links on its lines.
  EXPECT_EQ(find_video_links("[\nhttps://youtu.be/abcdefghijk"), V{});
  // Lines: duplicates once, other sites ignored.
  EXPECT_EQ(find_video_links("https://youtu.be/abcdefghijk\n https://youtu.be/abcdefghijk \nhttps://vimeo.com/1\n"
                             "https://youtu.be/abcdefghijk"),
            V{"https://youtu.be/abcdefghijk"});
  // HTML anchors become watch addresses; plain lines of such input are not read.
  auto html = find_video_links(
      "<p><a href=\"https://youtu.be/abcdefghijk\">x</a><a href=\"https://vimeo.com/1\">y</a>"
      "<a href=\"https://www.youtube.com/@chan\">z</a></p>\nhttps://youtu.be/zzzzzzzzzzz");
  ASSERT_EQ(html.size(), 1u);
  EXPECT_TRUE(html[0].ends_with("/watch?v=abcdefghijk")) << html[0];
}

}  // namespace
}  // namespace calderix::media
