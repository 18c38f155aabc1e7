// The local-API media nodes: how the download node reads addresses, what each node sends,
// how failures show, and a real merge through the local API and ffmpeg on lavfi clips.
#include <filesystem>

#include "core/util/process.h"
#include "nodes_support.h"
#include "workflow/nodes/node_family.h"
#include "workflow/values.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;

TEST(VideoAddresses, TrackingParametersAndTrailingPunctuationGo) {
  struct Case {
    std::string in, out;
  };
  // A query is rebuilt piece by piece: list, si, t and feature go from the YouTube addresses, and
  // a parameter without a value goes too, so "a=&b=2&c" leaves "b=2". A closing bracket is cut
  // from the end of a plain path but kept as %29 inside a query. The last three cases guard what
  // must survive: the + and %26 spellings, the fragment, and a ";p=1" path with a capital T
  // parameter.
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=abc&list=xyz&si=q", "https://www.youtube.com/watch?v=abc"},
      {"https://example.com/video).", "https://example.com/video"},
      {"https://example.com/v?q=a)", "https://example.com/v?q=a%29"},
      {"https://www.youtube.com/watch?v=abc&t=30&feature=share", "https://www.youtube.com/watch?v=abc"},
      {"https://example.com/v?a=&b=2&c", "https://example.com/v?b=2"},
      {"https://example.com/v?q=a+b&q=c%26d#frag", "https://example.com/v?q=a+b&q=c%26d#frag"},
      {"https://vimeo.com/123;p=1?T=5", "https://vimeo.com/123;p=1?T=5"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_video_address(c.in), c.out) << c.in;
}

TEST(VideoAddresses, LinesGiveAddressesInOrder) {
  Json got = video_addresses(
      "  Watch https://www.youtube.com/watch?v=abc&list=xyz&si=q now\n"
      "dQw4w9WgXcQ\n"
      "just some words\n"
      "\n"
      "www.tiktok.com/@a/video/1\n");
  EXPECT_EQ(got, Json::array({"https://www.youtube.com/watch?v=abc", "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
                              "https://www.tiktok.com/@a/video/1"}));
  // " raw " is padded and is no address, so trimming or filtering the list would show here.
  Json list = Json::array({" raw ", "x"});
  EXPECT_EQ(video_addresses(list), list);  // a list is sent as it is
  // A value that is neither text nor list gives an empty result instead of throwing.
  EXPECT_TRUE(video_addresses(42).empty());
}

// Answers the download route from a table of address -> reply.
std::function<http::Response(const http::Request&)> download_site(std::map<std::string, Json> replies) {
  // The table is captured by value because the handler runs long after this function's parameter
  // is gone.
  return [replies](const http::Request& r) {
    Json body = Json::parse(r.body);
    auto it = replies.find(body["url"].get<std::string>());
    // An address missing from the table plays the failed download, so a test makes one fail simply
    // by leaving it out.
    if (it == replies.end()) return json_reply({{"detail", "yt-dlp failed"}}, 500);
    return json_reply(it->second);
  };
}

TEST(VideoDownloadNode, OneSuccessGivesSingleValuesTwoGiveLists) {
  FakeNodeServices s;
  s.respond = download_site({{"https://a.test/1", {{"video_path", "/x/a.mp4"}, {"video_id", "a1"}}},
                             {"https://a.test/2", {{"video_path", "/x/b.mp4"}, {"video_id", nullptr}}}});
  // The text holds two addresses and the second is not in the table. One failure beside one
  // success still counts as success, and the single result comes back as plain values, not
  // one-element lists.
  Json one = run_node(s, "video_download", {{"format", "mp3"}}, {{"url", "https://a.test/1\nhttps://a.test/9"}});
  EXPECT_EQ(one, (Json{{"video_path", "/x/a.mp4"}, {"video_id", "a1"}, {"success", "true"}}));
  Json sent = Json::parse(s.requests()[0].body);
  // Only the format was set, so the quality here is the node's own default.
  EXPECT_EQ(sent, (Json{{"url", "https://a.test/1"}, {"format", "mp3"}, {"quality", "720p"}}));
  // The output carries no trace of the failed address, so the log is where the user learns of it.
  EXPECT_TRUE(s.logged("[YouTube] ❌ Failed: https://a.test/9 (yt-dlp failed)"));

  Json two = run_node(s, "video_download", Json::object(), {{"url", Json::array({"https://a.test/1", "https://a.test/2"})}});
  EXPECT_EQ(two["video_path"], Json::array({"/x/a.mp4", "/x/b.mp4"}));
  // The missing id keeps its place as null, so that entry 1 of both lists still describes the same
  // video.
  EXPECT_EQ(two["video_id"], Json::array({"a1", nullptr}));
}

TEST(VideoDownloadNode, NothingDownloadedFailsWithTwoEmptyLists) {
  FakeNodeServices s;
  s.respond = download_site({});
  Json out = run_node(s, "video_download", Json::object(), {{"url", "https://a.test/1"}});
  EXPECT_EQ(out["video_path"], Json::array());
  EXPECT_EQ(out["video_id"], Json::array());
  // The text after "Download failed: " is the detail from the route's 500 reply.
  EXPECT_EQ(failure_of(out), "Error: Download failed: yt-dlp failed");
  // No address at all sends nothing.
  FakeNodeServices quiet;
  // Without an address the outputs are empty texts, not the empty lists of a failed download, and
  // comparing the whole object shows that no other key is added.
  EXPECT_EQ(run_node(quiet, "video_download", Json::object(), {{"url", "no address here"}}),
            (Json{{"video_path", ""}, {"video_id", ""}}));
  EXPECT_TRUE(quiet.requests().empty());
}

TEST(VideoDownloadNode, MovesIntoTheOutputFolderUnderAFreeName) {
  TempDir tmp;
  fs::create_directories(tmp / "out");
  // Both clip.mp4 and clip_1.mp4 are taken, so the search for a free name has to go past its first
  // try and reach clip_2.mp4.
  calderix::testing::write_file(tmp / "out" / "clip.mp4", "old");
  calderix::testing::write_file(tmp / "out" / "clip_1.mp4", "older");
  calderix::testing::write_file(tmp / "clip.mp4", "new");
  FakeNodeServices s;
  s.respond = download_site({{"https://a.test/1", {{"video_path", (tmp / "clip.mp4").string()}, {"video_id", "c"}}}});
  Json out = run_node(s, "video_download", {{"output_folder", (tmp / "out").string()}}, {{"url", "https://a.test/1"}});
  EXPECT_EQ(out["video_path"], (tmp / "out" / "clip_2.mp4").string());
  // Reading the contents shows that the file itself arrived and that the older one was not
  // overwritten; the path alone would prove neither.
  EXPECT_EQ(calderix::testing::read_file(tmp / "out" / "clip_2.mp4"), "new");
  EXPECT_EQ(calderix::testing::read_file(tmp / "out" / "clip.mp4"), "old");
}

TEST(TranscriptNode, OneRequestPerVideoWithTheIdAsOneEscapedSegment) {
  FakeNodeServices s;
  s.respond = [](const http::Request& r) {
    // The "?" ends the match at the whole id, so an id that merely starts with v1 does not get
    // this reply.
    if (r.url.find("/api/v1/transcript/v1?") != std::string::npos) return json_reply({{"content", "hello there"}});
    return json_reply({{"detail", "No transcript found"}}, 404);
  };
  // The id may sit under "id" or "videoId". The third entry has neither and is skipped without a
  // request, hence two requests for three videos.
  Json videos = Json::array({Json{{"id", "v1"}, {"title", "A"}}, Json{{"videoId", "https://youtu.be/x?t=1&a=b"}},
                             Json{{"title", "no id"}}});
  Json out = run_node(s, "transcript", {{"format", "srt"}}, {{"video_id", videos}});
  // The second video got a 404 and is left out of the list, while the first is still delivered.
  EXPECT_EQ(out["transcript"], Json::array({Json{{"video_id", "v1"}, {"transcript", "hello there"}}}));
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url, "http://127.0.0.1:5295/api/v1/transcript/v1?format=srt&language=en");
  // Left unescaped, the "?" and "&" in this id would start a query of their own and its slashes
  // would split the path.
  EXPECT_EQ(reqs[1].url.substr(0, reqs[1].url.find('?')),
            "http://127.0.0.1:5295/api/v1/transcript/https%3A%2F%2Fyoutu.be%2Fx%3Ft%3D1%26a%3Db");
  EXPECT_TRUE(s.logged("[Transcript] ✅ v1: 11 chars"));

  // A single id still gives a list; none found fails with an empty list.
  Json single = run_node(s, "transcript", Json::object(), {{"video_id", "v1"}});
  EXPECT_EQ(single["transcript"].size(), 1u);
  Json none = run_node(s, "transcript", Json::object(), {{"video_id", "zz"}});
  EXPECT_EQ(none["transcript"], Json::array());
  // The first half is the node's own wording and the second is the detail from the 404 reply.
  EXPECT_EQ(failure_of(none), "Error: No transcript found: No transcript found");
  // With no video_id input at all the result is an empty text, not a list.
  EXPECT_EQ(run_node(s, "transcript", Json::object(), Json::object())["transcript"], "");
}

TEST(TTSNode, KeyOnlyWhenGivenAndNeverInTheOutput) {
  FakeNodeServices s;
  s.respond = [](const http::Request&) { return json_reply({{"audio_path", "/a/out.mp3"}}); };
  EXPECT_EQ(run_node(s, "tts", Json::object(), {{"text", "hi"}})["audio_path"], "/a/out.mp3");
  Json sent = Json::parse(s.requests()[0].body);
  // Comparing the whole body proves that no api_key field is sent when none is set, and shows the
  // default provider and voice.
  EXPECT_EQ(sent, (Json{{"text", "hi"}, {"provider", "edge"}, {"voice", "en-US-AriaNeural"}}));

  const std::string key = "sk-secret-0123456789";
  // The reply repeats the key, as a service's error text may, so the node has to remove it before
  // the detail reaches the output or the log.
  s.respond = [&](const http::Request&) { return json_reply({{"detail", "Invalid key " + key}}, 401); };
  Json out = run_node(s, "tts", {{"provider", "openai"}, {"api_key", key}}, {{"text", "hi"}});
  EXPECT_EQ(Json::parse(s.requests()[1].body)["api_key"], key);
  EXPECT_EQ(out["audio_path"], "");
  std::string shown = failure_of(out);
  EXPECT_TRUE(shown.starts_with("Error: Invalid key ")) << shown;
  EXPECT_EQ(shown.find(key), std::string::npos);
  for (const auto& line : s.log_lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

class MergeNode : public LocalApiTest {
 protected:
  // Makes a half-second 64x48 clip with a silent mono track. The silence source has no end of its
  // own, so "-t 0.5" is what stops it. The path is returned even if ffmpeg fails, so a later merge
  // failure may start here.
  std::string clip(const std::string& name, const char* colour) {
    fs::path p = tmp_ / name;
    auto r = process::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                     std::string("color=c=") + colour + ":s=64x48:r=10:d=0.5", "-f", "lavfi", "-i",
                                     "anullsrc=r=8000:cl=mono", "-t", "0.5", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                     "-c:a", "aac", p.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    return p.string();
  }
};

TEST_F(MergeNode, JoinsClipsThroughTheLocalApiAndMovesTheResult) {
  Json videos = Json::array({clip("a.mp4", "red"), clip("b.mp4", "blue")});
  fs::path out_dir = tmp_ / "final";
  fs::create_directories(out_dir);
  calderix::testing::write_file(out_dir / "joined.mp4", "taken");
  Json out = run_node(services_, "ffmpeg_merge", {{"output_folder", out_dir.string()}, {"output_filename", "joined.mp4"}},
                      {{"video_paths", videos}});
  EXPECT_EQ(out["output_path"], (out_dir / "joined_1.mp4").string());
  // The "taken" placeholder is 5 bytes long, so this size tells a real video from a copy of it.
  EXPECT_GT(fs::file_size(out_dir / "joined_1.mp4"), 1000u);
  EXPECT_TRUE(services_.logged("[FFmpeg] 📂 Moved to: " + (out_dir / "joined_1.mp4").string()));

  // One path given as a text is sent as a one-element list.
  Json single = run_node(services_, "ffmpeg_merge", Json::object(), {{"video_paths", videos[0]}});
  // The services object keeps the requests of the first merge too, so the newest one is read from
  // the back.
  EXPECT_EQ(Json::parse(services_.requests().back().body)["video_paths"], Json::array({videos[0]}));
  // Joining with tmp_ covers both forms of path: an absolute one replaces tmp_, a relative one is
  // looked up under it.
  EXPECT_TRUE(fs::exists(tmp_ / single["output_path"].get<std::string>()));
}

TEST_F(MergeNode, AFailedMergeSaysWhy) {
  Json out = run_node(services_, "ffmpeg_merge", Json::object(), {{"video_paths", Json::array()}});
  EXPECT_EQ(out["output_path"], "");
  std::string shown = failure_of(out);
  EXPECT_TRUE(shown.starts_with("Error: ")) << shown;

  FakeNodeServices down;
  down.api_base = "http://127.0.0.1:9";
  down.respond = [](const http::Request& r) { return http::send(r); };
  // A whole flow is run here because the step's logged status is checked as well: a failure the
  // node returns must be logged as an error while output_path stays an empty text.
  Flow f;
  f.services.api_base = down.api_base;
  f.services.respond = down.respond;
  auto& merge = f.add("ffmpeg_merge");
  auto r = f.run();
  EXPECT_EQ(Flow::last_log(r, merge).status, LogStatus::Error);
  EXPECT_EQ(Flow::out(r, merge)["output_path"], "");
  EXPECT_NE(failure_of(Flow::out(r, merge)).find("Error: "), std::string::npos);
}

// The local API's answer is outside data too: one nested 100,000 deep is a failure that
// says so, never a value copied along.
TEST(LocalApiAnswers, NestedTooDeeplyIsAnErrorThatSaysSo) {
  FakeNodeServices services;
  services.api_base = "http://127.0.0.1:9";
  services.respond = [](const http::Request&) {
    http::Response r;
    r.status = 200;
    // The body is well-formed JSON with status 200 and the right content type, so its depth is the
    // only reason to refuse it.
    r.body = "{\"output_path\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  };
  Flow f;
  f.services.api_base = services.api_base;
  f.services.respond = services.respond;
  auto& merge = f.add("ffmpeg_merge");
  auto r = f.run();
  // The nested value must not reach the output, which stays the same empty text as after other
  // failed merges.
  EXPECT_EQ(Flow::out(r, merge)["output_path"], "");
  const std::string shown = failure_of(Flow::out(r, merge));
  EXPECT_NE(shown.find("The local API sent an answer nested too deeply (more than 1000 levels)"), std::string::npos) << shown;
}

}  // namespace
}  // namespace calderix::workflow::testing
