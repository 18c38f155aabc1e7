// The transcript client against our fake video site (and a recording proxy).
#include "core/media/transcript_client.h"

#include "fakes/fake_proxy.h"
#include "fakes/fake_video_site.h"

#include <gtest/gtest.h>

namespace calderix::media {
namespace {

using calderix::testing::FakeProxy;
using calderix::testing::FakeTrack;
using calderix::testing::FakeVideo;
using calderix::testing::FakeVideoSite;
using calderix::testing::timed_text_xml;

class TranscriptClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTrack en_manual{"en", "English", false, true, timed_text_xml({{0.0, 1.5, "Hello"}, {1.5, 2.25, "World"}}), {}};
    FakeTrack ja_generated{"ja", "Japanese (auto-generated)", true, true,
                           timed_text_xml({{0.0, 1.0, "こんにちは"}}), {{"vi", timed_text_xml({{0.0, 1.0, "Xin chào"}})}}};
    site.add({"aaaaaaaaaaa", "OK", "", true, {en_manual, ja_generated}});
    site.add({"disabled123", "OK", "", false, {}});
    site.add({"private0000", "LOGIN_REQUIRED", "This video is private", true, {}});
  }
  YouTubeTranscriptClient client(std::string proxy = {}) {
    return YouTubeTranscriptClient({site.base_url(), std::move(proxy), std::chrono::milliseconds(5000)});
  }
  TranscriptFailure failure_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const TranscriptError& e) {
      return e.failure();
    }
    ADD_FAILURE() << "no TranscriptError";
    return TranscriptFailure::InvalidAnswer;
  }
  FakeVideoSite site;
};

TEST_F(TranscriptClientTest, ListsLanguagesWithManualAndGeneratedTracks) {
  auto c = client();
  auto tracks = c.list("aaaaaaaaaaa");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].language_code, "en");
  EXPECT_EQ(tracks[0].language, "English");
  EXPECT_FALSE(tracks[0].is_generated);
  EXPECT_TRUE(tracks[0].is_translatable);
  EXPECT_EQ(tracks[1].language_code, "ja");
  EXPECT_TRUE(tracks[1].is_generated);
  EXPECT_EQ(tracks[1].translation_languages.size(), 2u);

  auto snippets = c.fetch(find_transcript(tracks, {"de", "en"}));
  std::vector<TranscriptSnippet> want = {{"Hello", 0.0, 1.5}, {"World", 1.5, 2.25}};
  EXPECT_EQ(snippets, want);
  EXPECT_EQ(&find_generated_transcript(tracks, {"en", "ja"}), &tracks[1]);
  EXPECT_EQ(failure_of([&] { find_generated_transcript(tracks, {"en"}); }), TranscriptFailure::NoTranscriptFound);
  EXPECT_EQ(failure_of([&] { find_transcript(tracks, {"ko"}); }), TranscriptFailure::NoTranscriptFound);
}

TEST_F(TranscriptClientTest, TranslatesThroughTlang) {
  auto c = client();
  auto tracks = c.list("aaaaaaaaaaa");
  auto snippets = c.fetch(tracks[1], "vi");
  ASSERT_EQ(snippets.size(), 1u);
  EXPECT_EQ(snippets[0].text, "Xin chào");
  bool asked = false;
  for (const auto& r : site.requests())
    if (r.path == "/api/timedtext" && r.param("tlang") == "vi") asked = true;
  EXPECT_TRUE(asked);
  // A language the site does not offer for translation is refused before asking.
  EXPECT_EQ(failure_of([&] { c.fetch(tracks[1], "xx"); }), TranscriptFailure::NotTranslatable);
}

TEST_F(TranscriptClientTest, TellsFailuresApart) {
  auto c = client();
  EXPECT_EQ(failure_of([&] { c.list("disabled123"); }), TranscriptFailure::TranscriptsDisabled);
  EXPECT_EQ(failure_of([&] { c.list("missing0000"); }), TranscriptFailure::VideoUnavailable);
  EXPECT_EQ(failure_of([&] { c.list("private0000"); }), TranscriptFailure::VideoUnavailable);
  site.block(FakeVideoSite::Block::TooManyRequests);
  EXPECT_EQ(failure_of([&] { c.list("aaaaaaaaaaa"); }), TranscriptFailure::TooManyRequests);
  site.block(FakeVideoSite::Block::ConsentPage);
  EXPECT_EQ(failure_of([&] { c.list("aaaaaaaaaaa"); }), TranscriptFailure::TooManyRequests);
  site.block(FakeVideoSite::Block::BotCheck);
  EXPECT_EQ(failure_of([&] { c.list("aaaaaaaaaaa"); }), TranscriptFailure::TooManyRequests);
  YouTubeTranscriptClient nowhere({"http://127.0.0.1:" + std::to_string(calderix::testing::closed_port()), "",
                                   std::chrono::milliseconds(3000)});
  EXPECT_EQ(failure_of([&] { nowhere.list("aaaaaaaaaaa"); }), TranscriptFailure::Network);
}

TEST_F(TranscriptClientTest, AnEmptyTimedTextIsNoTranscript) {
  // The site withholds captions by answering the timed text with an empty body.
  for (const std::string body : {"", " \n "}) {
    site.add({"withheld000", "OK", "", true, {FakeTrack{"en", "English", false, false, body, {}}}});
    auto c = client();
    auto tracks = c.list("withheld000");
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(failure_of([&] { c.fetch(tracks[0]); }), TranscriptFailure::NoTranscriptFound) << "[" << body << "]";
  }
}

TEST_F(TranscriptClientTest, GoesThroughTheProxyWithItsCredentials) {
  FakeProxy proxy;
  auto c = client(proxy.url("user", "s3cret"));
  auto tracks = c.list("aaaaaaaaaaa");
  auto snippets = c.fetch(tracks[0]);
  EXPECT_EQ(snippets.size(), 2u);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 3u);  // watch page, player, timed text
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, site.base_url() + "/watch?v=aaaaaaaaaaa");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[0].proxy_authorization, "Basic dXNlcjpzM2NyZXQ=");  // user:s3cret

  // A dead proxy is a network failure whose text never carries the credentials.
  YouTubeTranscriptClient dead({site.base_url(),
                                "http://user:s3cret@127.0.0.1:" + std::to_string(calderix::testing::closed_port()),
                                std::chrono::milliseconds(3000)});
  try {
    dead.list("aaaaaaaaaaa");
    ADD_FAILURE() << "no error";
  } catch (const TranscriptError& e) {
    EXPECT_EQ(e.failure(), TranscriptFailure::Network);
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
  EXPECT_EQ(proxy_display("socks5://user:s3cret@10.0.0.1:1080"), "socks5://10.0.0.1:1080");
  EXPECT_EQ(proxy_display("http://10.0.0.1:3128/"), "http://10.0.0.1:3128");
}

TEST(TimedText, ReadsEntitiesLineBreaksAndBothForms) {
  // The site escapes the text twice: once for XML, once as HTML inside it.
  auto xml = parse_timed_text(
      "<transcript><text start=\"0.5\" dur=\"1.25\">it&amp;#39;s &amp;amp; &lt;i&gt;you&lt;/i&gt;\nnext line</text>"
      "<text start=\"2\" dur=\"1\">&amp;quot;x&amp;quot; &amp;#x1F600;</text><text start=\"3\" dur=\"1\"></text></transcript>");
  ASSERT_EQ(xml.size(), 2u);
  EXPECT_EQ(xml[0].text, "it's & you\nnext line");
  EXPECT_DOUBLE_EQ(xml[0].start, 0.5);
  EXPECT_DOUBLE_EQ(xml[0].duration, 1.25);
  EXPECT_EQ(xml[1].text, "\"x\" \xF0\x9F\x98\x80");
  auto js = parse_timed_text(
      R"({"events":[{"tStartMs":0,"dDurationMs":1500,"segs":[{"utf8":"a &amp; "},{"utf8":"b"}]},)"
      R"({"tStartMs":1500,"dDurationMs":10},{"tStartMs":3661500,"dDurationMs":2250,"segs":[{"utf8":"line\nbreak"}]}]})");
  std::vector<TranscriptSnippet> want = {{"a & b", 0.0, 1.5}, {"line\nbreak", 3661.5, 2.25}};
  EXPECT_EQ(js, want);
  EXPECT_TRUE(parse_timed_text("  ").empty());
  EXPECT_THROW(parse_timed_text("<transcript><text"), TranscriptError);
}

}  // namespace
}  // namespace calderix::media
