// The transcript, provider and media routes on the real server: the transcript client
// against our fake video site, real ffmpeg and yt-dlp on tiny lavfi media served from a
// loopback HTTP server, and fake yt-dlp / ffmpeg scripts where the network or time is
// needed.
#include "api_test_support.h"

#include "core/media/media_tools.h"
#include "core/providers/provider_registry.h"
#include "core/util/http_client.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "fakes/fake_proxy.h"
#include "fakes/fake_video_site.h"
#include "fakes/fake_ws_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

namespace calderix::api::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::FakeTrack;
using calderix::testing::FakeVideoSite;
using calderix::testing::timed_text_xml;
using namespace std::chrono_literals;

// Sets an environment variable for the test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path write_script(const fs::path& path, const std::string& body) {
  calderix::testing::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The answer `body` with `status` of the operation against the server's document.
std::string document_faults(int port, const fs::path& dir, const char* method, const char* path, int status,
                            const std::string& body) {
  testing::DocumentAnswers doc;
  testing::Reply r;
  r.status = status;
  r.body = body;
  doc.record(method, path, r);
  return doc.faults(port, dir);
}

std::string post(int port, const std::string& target, const json& body, int* status) {
  auto r = call(port, "POST", target, body.dump());
  *status = r.status;
  return r.body;
}


using calderix::testing::files_in;

// Sends a POST on a connection of its own and gives the socket, left open.
int post_and_hold(int port, const std::string& target, const json& body) {
  const std::string text = body.dump();
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  int fd = connect_to(port);
  if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Sends `requests` on one connection, shuts down its sending side (as nc -N and socat do) and
// gives every status the server answered until it closed, interim 1xx ones left out.
std::vector<int> half_closed_statuses(int port, const std::string& requests, std::string* replies) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::vector<int> out;
  for (size_t pos = 0; (pos = got.find("HTTP/1.1 ", pos)) != std::string::npos; pos += 12)
    if (const int status = std::stoi(got.substr(pos + 9, 3)); status >= 200) out.push_back(status);
  *replies = got;
  return out;
}

std::string post_request(const std::string& target, const json& body) {
  const std::string text = body.dump();
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// Waits (a few seconds at most) until `done` holds.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class TranscriptRoutesTest : public ApiServerTest {
 protected:
  void SetUp() override {
    ApiServerTest::SetUp();
    site.add({"aaaaaaaaaaa", "OK", "", true,
              {FakeTrack{"en", "English", false, true, timed_text_xml({{3661.5, 2.25, "Hello"}, {0.9999, 1, "Wörld"}}), {}},
               FakeTrack{"de", "German (auto-generated)", true, true, timed_text_xml({{0, 1, "Hallo"}}), {}}}});
    site.add({"disabled123", "OK", "", false, {}});
    port = start_server();
  }
  FakeVideoSite site;
  ScopedEnv env{"CALDERIX_YOUTUBE_URL", site.base_url()};
  int port = 0;
};

TEST_F(TranscriptRoutesTest, PathQueryAndWholeAddressGiveTheSameAnswer) {
  log::Capture capture;
  auto by_path = call(port, "GET", "/api/v1/transcript/aaaaaaaaaaa?format=srt");
  auto by_query = call(port, "GET", "/api/v1/transcript?v=aaaaaaaaaaa&format=srt");
  auto by_address = call(port, "GET", "/api/v1/transcript/https://www.youtube.com/watch?v=aaaaaaaaaaa&format=srt");
  auto with_time = call(port, "GET", "/api/v1/transcript/aaaaaaaaaaa&t=42s?format=srt");
  ASSERT_EQ(by_path.status, 200) << by_path.body;
  {
    testing::DocumentAnswers doc;
    doc.record("GET", "/api/v1/transcript/{idYtb}", by_path);
    doc.record("GET", "/api/v1/transcript", by_query);
    EXPECT_EQ(doc.faults(port, tmp_.path()), "");
  }
  EXPECT_EQ(by_query.body, by_path.body);
  EXPECT_EQ(by_address.body, by_path.body);
  EXPECT_EQ(with_time.body, by_path.body);
  json j = by_path.json_body();
  EXPECT_EQ(j["video_id"], "aaaaaaaaaaa");
  EXPECT_EQ(j["language"], "en");  // first listed, none asked
  EXPECT_EQ(j["format"], "srt");
  EXPECT_EQ(j["segment_count"], 2);
  EXPECT_EQ(j["available_languages"], json::array({"en", "de"}));
  EXPECT_EQ(j["content"], "1\n01:01:01,500 --> 01:01:03,750\nHello\n\n2\n00:00:00,999 --> 00:00:01,999\nWörld\n");
  EXPECT_TRUE(capture.contains("[Transcript API] Fetching transcript for video: aaaaaaaaaaa, lang: auto"));
  EXPECT_TRUE(capture.contains("[Transcript API] Using language: en (auto-detected)"));
}

TEST_F(TranscriptRoutesTest, LanguagesFormatsAndFailures) {
  auto de = call(port, "GET", "/api/v1/transcript/aaaaaaaaaaa?language=de&format=json").json_body();
  EXPECT_EQ(de["language"], "de");
  EXPECT_EQ(de["content"], "{\n  \"transcripts\": [\n    {\n      \"text\": \"Hallo\",\n      \"start\": 0.0,\n"
                           "      \"duration\": 1.0\n    }\n  ]\n}");
  // A language the video lacks: the first listed transcript, never a translation.
  auto ko = call(port, "GET", "/api/v1/transcript/aaaaaaaaaaa?language=ko").json_body();
  EXPECT_EQ(ko["language"], "en");
  EXPECT_EQ(ko["content"], "Hello\nWörld");

  struct Case {
    const char* target;
    int status;
    const char* detail_start;
  } cases[] = {
      {"/api/v1/transcript/aaaaaaaaaaa?format=vtt", 400, "Invalid format. Must be one of: txt, srt, json"},
      {"/api/v1/transcript", 400, "Missing or invalid YouTube video ID."},
      {"/api/v1/transcript/https://vimeo.com/1", 400, "Missing or invalid YouTube video ID."},
      {"/api/v1/transcript/disabled123", 404, "Transcripts are disabled for this video"},
      {"/api/v1/transcript/missing0000", 503, "Connection error: "},
  };
  for (const auto& c : cases) {
    auto r = call(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(r.json_body()["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << r.body;
  }
  site.block(FakeVideoSite::Block::TooManyRequests);
  auto blocked = call(port, "GET", "/api/v1/transcript/aaaaaaaaaaa");
  EXPECT_EQ(blocked.status, 503);
  EXPECT_NE(blocked.body.find("429"), std::string::npos) << blocked.body;
}

TEST_F(TranscriptRoutesTest, AnEmptyTimedTextAnswersNotFound) {
  site.add({"withheld000", "OK", "", true, {FakeTrack{"en", "English", false, false, "", {}}}});
  auto r = call(port, "GET", "/api/v1/transcript/withheld000?format=srt");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.json_body()["detail"]["message"], "No transcript available for language 'en'") << r.body;
}

TEST_F(TranscriptRoutesTest, ProxyCarriesTheRequestsAndItsPasswordIsNeverPrinted) {
  calderix::testing::FakeProxy proxy;
  log::Capture capture;
  auto r = call(port, "GET", "/api/v1/transcript/aaaaaaaaaaa?proxy=" + http::url_encode(proxy.url("bob", "pa55word")));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(proxy.requests().size(), 3u);
  EXPECT_TRUE(capture.contains("[Transcript API] Using proxy: http://127.0.0.1:" + std::to_string(proxy.port())));
  EXPECT_FALSE(capture.contains("pa55word"));
  EXPECT_FALSE(capture.contains("bob"));
  // A dead proxy: the error text names neither.
  auto dead = call(port, "GET", "/api/v1/transcript/aaaaaaaaaaa?proxy=" +
                                    http::url_encode("socks5://bob:pa55word@127.0.0.1:" +
                                                     std::to_string(calderix::testing::closed_port())));
  EXPECT_EQ(dead.status, 503);
  EXPECT_EQ(dead.body.find("pa55word"), std::string::npos) << dead.body;
  EXPECT_FALSE(capture.contains("pa55word"));
}

TEST_F(ApiServerTest, ProviderRoutes) {
  int port = start_server();
  auto tts = call(port, "GET", "/api/v1/providers/tts").json_body();
  ASSERT_EQ(tts["installed"].size(), 1u);
  EXPECT_EQ(tts["installed"][0]["name"], "edge");
  EXPECT_EQ(tts["installed"][0]["voices"].size(), 5u);
  EXPECT_EQ(tts["available"], json::array({"edge", "elevenlabs", "openai", "gemini", "minimax"}));
  auto video = call(port, "GET", "/api/v1/providers/video").json_body();
  EXPECT_EQ(video["installed"], json::array());
  EXPECT_EQ(video["available"], json::array({"veo3", "sora2", "runway", "pika", "kling"}));

  struct Case {
    const char* target;
    json body;
    int status;
    const char* detail;
  } cases[] = {
      {"/api/v1/providers/install", {{"type", "tts"}, {"name", "../../evil"}}, 400,
       "Failed to install provider '../../evil'. Check if it exists."},
      {"/api/v1/tts/generate", {{"text", "hi"}, {"provider", "openai"}}, 400,
       "Provider 'openai' not found. Available: ['edge']"},
      {"/api/v1/tts/generate", {{"text", ""}}, 400, "No text to speak"},
      {"/api/v1/tts/generate", {{"text", " \n\t "}}, 400, "No text to speak"},
      {"/api/v1/tts/generate", {{"text", "hi"}, {"format", "mp3/../../x"}}, 400,
       "Unsupported format 'mp3/../../x'. Use one of: ['mp3', 'wav', 'flac', 'ogg', 'opus', 'm4a', 'aac']"},
      // No video provider: an error status, not a success-looking "info" reply.
      {"/api/v1/video/generate", {{"prompt", "a cat"}, {"provider", ""}}, 400,
       "Provider 'runway' not configured. Available providers: ['veo3', 'sora2', 'runway', 'pika', 'kling']"},
  };
  testing::DocumentAnswers doc;
  for (const auto& c : cases) {
    Reply r = call(port, "POST", c.target, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.json_body()["detail"], c.detail);
    doc.record("POST", c.target, r);
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
  // The ordinary install: a listed provider, none of which this build carries as a plug-in.
  Reply installed = call(port, "POST", "/api/v1/providers/install", json{{"type", "tts"}, {"name", "elevenlabs"}}.dump());
  EXPECT_EQ(installed.status, 400) << installed.body;
  doc.record("POST", "/api/v1/providers/install", installed);
  EXPECT_EQ(doc.faults(port, tmp_.path()), "");
}

// The speech route in the program that also holds the server: the Edge provider's
// websocket runs against our fake read-aloud service, and only audio that decodes is kept.
TEST_F(ApiServerTest, EdgeSpeechThroughTheRouteKeepsOnlyRealMp3) {
  calderix::testing::FakeWsServer service;
  const std::string mp3 = calderix::testing::tiny_mp3();
  std::vector<std::string> audio = {mp3.substr(0, mp3.size() / 2), mp3.substr(mp3.size() / 2)};
  service.on_connect([&](calderix::testing::WsSession& s) { calderix::testing::edge_speak(s, audio); });
  ScopedEnv url("CALDERIX_EDGE_TTS_URL", service.base_url() + "/consumer/speech/synthesize/readaloud/edge/v1");
  providers::get_registry().reset_for_testing();
  struct ResetRegistry {
    ~ResetRegistry() { providers::get_registry().reset_for_testing(); }
  } reset_after;
  int port = start_server();

  auto ok = call(port, "POST", "/api/v1/tts/generate", json{{"text", "Hi"}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  testing::DocumentAnswers doc;
  doc.record("POST", "/api/v1/tts/generate", ok);
  EXPECT_EQ(doc.faults(port, tmp_.path()), "");
  json j = ok.json_body();
  EXPECT_EQ(j["status"], "success");
  EXPECT_EQ(j["text_length"], 2);
  EXPECT_EQ(j["voice"], "en-US-AriaNeural");
  EXPECT_EQ(j["provider"], "edge");
  const std::string path = j["audio_path"].get<std::string>();
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(\.cache/tts_output/tts_[0-9a-f]{8}\.mp3)"))) << path;
  EXPECT_EQ(calderix::testing::read_file(tmp_.path() / path), mp3);
  EXPECT_EQ(service.connection_count(), 1u);

  // Well-formed frames of junk: an error, and no file is left as if it were audio.
  audio = {"ID3-junk-", std::string(2000, 'x')};
  auto junk = call(port, "POST", "/api/v1/tts/generate", json{{"text", "Hi"}}.dump());
  EXPECT_EQ(junk.status, 500) << junk.body;
  EXPECT_EQ(junk.json_body()["detail"], "Edge TTS sent audio that does not decode as MP3");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_.path() / ".cache/tts_output")) ++files;
  EXPECT_EQ(files, 1u);
}

// Speech the studio's closing cut short: 503 with Retry-After, so a client asks again,
// where a provider's own failure stays 500.
TEST_F(ApiServerTest, SpeechCancelledByTheClosingAnswers503WithRetryAfter) {
  struct Closing : providers::BaseTTSProvider {
    std::string name() const override { return "closing"; }
    bool requires_api_key() const override { return false; }
    std::vector<providers::VoiceInfo> get_voices() const override { return {}; }
    std::filesystem::path synthesize(const std::string& text, const std::string&, const std::filesystem::path&,
                                     const std::optional<std::string>&, const json&) override {
      if (text == "fail") throw Error::upstream(0, "The service broke");
      throw Error::cancelled("Speech cancelled: the studio is closing");
    }
  };
  providers::get_registry().reset_for_testing();
  providers::get_registry().register_tts(std::make_shared<Closing>());
  struct ResetRegistry {
    ~ResetRegistry() { providers::get_registry().reset_for_testing(); }
  } reset_after;
  int port = start_server();
  auto cut = call(port, "POST", "/api/v1/tts/generate", json{{"text", "Hi"}, {"provider", "closing"}}.dump());
  EXPECT_EQ(cut.status, 503) << cut.body;
  EXPECT_EQ(cut.json_body()["detail"], "Speech cancelled: the studio is closing");
  EXPECT_EQ(cut.header("Retry-After"), std::to_string(API_JOB_RETRY_AFTER_SECONDS));
  auto failed = call(port, "POST", "/api/v1/tts/generate", json{{"text", "fail"}, {"provider", "closing"}}.dump());
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.json_body()["detail"], "The service broke");
}

// Tiny media made once for the suite: two clips with sound, one of them named with a quote
// and a space.
class MediaRoutesTest : public ApiServerTest {
 protected:
  static void SetUpTestSuite() {
    media_dir_ = new calderix::testing::TempDir();
    auto make = [](const fs::path& out, const char* color) {
      auto r = process::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                       std::string("color=c=") + color + ":s=64x48:r=10:d=0.5", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=0.5", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                       "-c:a", "aac", "-shortest", out.string()});
      ASSERT_TRUE(r.ok()) << r.err;
    };
    make(media_dir_->path() / "red.mp4", "red");
    make(media_dir_->path() / "it's a clip.mp4", "blue");
  }
  static void TearDownTestSuite() {
    delete media_dir_;
    media_dir_ = nullptr;
  }
  void SetUp() override {
    ApiServerTest::SetUp();
    // Concat lists are counted in a temp folder of this test's own: other test programs
    // running beside it make and remove theirs in the system's.
    fs::create_directories(tmp_.path() / "tmp");
    tmpdir_.emplace("TMPDIR", (tmp_.path() / "tmp").string());
    port = start_server();
  }
  void TearDown() override {
    media::set_media_time_limits_for_testing({});
    ApiServerTest::TearDown();
    tmpdir_.reset();
  }
  std::optional<ScopedEnv> tmpdir_;
  static fs::path clip(const char* name) { return media_dir_->path() / name; }
  static size_t concat_folders() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().rfind("calderix-concat-", 0) == 0) ++n;
    return n;
  }
  static calderix::testing::TempDir* media_dir_;
  int port = 0;
};
calderix::testing::TempDir* MediaRoutesTest::media_dir_ = nullptr;

TEST_F(MediaRoutesTest, MergesThreeClipsWithQuotesAndSpacesAndLeavesNoListBehind) {
  size_t lists_before = concat_folders();
  // A relative path is taken against the working folder.
  fs::copy_file(clip("red.mp4"), tmp_.path() / "local red.mp4");
  int status = 0;
  json j = json::parse(post(port, "/api/v1/ffmpeg/merge",
                            {{"video_paths", {clip("red.mp4").string(), clip("it's a clip.mp4").string(), "local red.mp4"}},
                             {"output_filename", "../../out's.mp4"}},
                            &status));
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(document_faults(port, tmp_.path(), "POST", "/api/v1/ffmpeg/merge", status, j.dump()), "");
  EXPECT_EQ(j["video_count"], 3);
  EXPECT_EQ(j["audio_count"], 0);
  std::string out = j["output_path"];
  EXPECT_EQ(fs::path(out).parent_path(), fs::path(".cache/merged_output"));
  EXPECT_TRUE(fs::path(out).filename().string().ends_with("_out's.mp4")) << out;
  ASSERT_TRUE(fs::is_regular_file(tmp_.path() / out));
  // The three half-second clips make about 1.5 s.
  auto probe = process::run("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                        (tmp_.path() / out).string()});
  EXPECT_NEAR(std::stod(probe.out), 1.5, 0.3);
  for (const auto& e : fs::directory_iterator(tmp_.path() / ".cache/merged_output"))
    EXPECT_EQ(e.path().extension(), ".mp4") << e.path();
  EXPECT_EQ(concat_folders(), lists_before);

  // With audio files as well.
  j = json::parse(post(port, "/api/v1/ffmpeg/merge",
                       {{"video_paths", {clip("red.mp4").string()}}, {"audio_paths", {clip("it's a clip.mp4").string()}}},
                       &status));
  EXPECT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["audio_count"], 1);

  // A 240-byte name (80 Vietnamese letters) gives way to the names the merge adds: the
  // output keeps its extension and a whole first part of the name (before, a 500).
  std::string long_name;
  for (int i = 0; i < 78; ++i) long_name += "ệ";
  long_name += "ab.mp4";
  ASSERT_EQ(long_name.size(), 240u);
  j = json::parse(post(port, "/api/v1/ffmpeg/merge",
                       {{"video_paths", {clip("red.mp4").string()}}, {"output_filename", long_name}}, &status));
  ASSERT_EQ(status, 200) << j.dump();
  const std::string long_out = fs::path(j["output_path"].get<std::string>()).filename().string();
  EXPECT_LE(long_out.size(), 255u);
  EXPECT_TRUE(long_out.ends_with("ệ.mp4")) << long_out;
  EXPECT_NE(long_out.find("_ệệệ"), std::string::npos) << long_out;
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / j["output_path"].get<std::string>()));
}

TEST_F(MediaRoutesTest, MergeRefusesOrFailsBadInput) {
  size_t lists_before = concat_folders();
  int status = 0;
  json j = json::parse(post(port, "/api/v1/ffmpeg/merge", {{"video_paths", {(tmp_.path() / "missing.mp4").string()}}}, &status));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(j["detail"].get<std::string>().rfind("FFmpeg error: ", 0), 0u) << j.dump();

  // A line break would start a new directive in the list file.
  j = json::parse(post(port, "/api/v1/ffmpeg/merge",
                       {{"video_paths", {clip("red.mp4").string() + "'\nfile '/etc/passwd"}}}, &status));
  EXPECT_EQ(status, 400) << j.dump();
  j = json::parse(post(port, "/api/v1/ffmpeg/merge", {{"video_paths", {clip("red.mp4").string()}}, {"output_filename", "../"}},
                       &status));
  EXPECT_EQ(status, 400) << j.dump();
  EXPECT_EQ(concat_folders(), lists_before);
  EXPECT_EQ(media::concat_line("/a/it's here"), "file '/a/it'\\''s here'");
}

TEST_F(MediaRoutesTest, MergeTimeOutEndsTheWholeProcessGroupWhileOthersAreServed) {
  // An "ffmpeg" that starts a grandchild and hangs; the time-out must end both.
  fs::path pid_file = tmp_.path() / "grandchild.pid";
  ScopedEnv ffmpeg("CALDERIX_FFMPEG",
                   write_script(tmp_.path() / "slow-ffmpeg", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n")
                       .string());
  media::set_media_time_limits_for_testing({300s, 1500ms, 120s});
  size_t lists_before = concat_folders();
  auto merge = std::async(std::launch::async, [&] {
    int status = 0;
    std::string body = post(port, "/api/v1/ffmpeg/merge", {{"video_paths", {clip("red.mp4").string()}}}, &status);
    return std::make_pair(status, body);
  });
  // While the merge waits on its child, the health route and the bridge keep answering.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
  EXPECT_EQ(call(port, "GET", "/api/v1/browser/extensions").status, 200);
  EXPECT_EQ(merge.wait_for(0ms), std::future_status::timeout);
  auto [status, body] = merge.get();
  EXPECT_EQ(status, 504);
  EXPECT_EQ(json::parse(body)["detail"], "FFmpeg merge timeout");
  std::string pid_text = calderix::testing::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  pid_t grandchild = std::stoi(pid_text);
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
  EXPECT_EQ(concat_folders(), lists_before);
}

TEST_F(MediaRoutesTest, DownloadsWithRealYtDlpFromALoopbackServer) {
  calderix::testing::FakeServer files;
  files.on("GET", "/clip.mp4", calderix::testing::Answer::text(calderix::testing::read_file(clip("red.mp4"))).type("video/mp4"));
  std::string url = files.base_url() + "/clip.mp4";
  int status = 0;
  json a = json::parse(post(port, "/api/v1/youtube/download", {{"url", url}}, &status));
  ASSERT_EQ(status, 200) << a.dump();
  EXPECT_EQ(document_faults(port, tmp_.path(), "POST", "/api/v1/youtube/download", status, a.dump()), "");
  EXPECT_TRUE(a["video_id"].is_null());
  EXPECT_EQ(a["format"], "mp4");
  std::string path = a["video_path"];
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(".cache/downloads"));
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("None_")) << path;
  EXPECT_TRUE(path.ends_with(".mp4")) << path;
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / path));
  // A second download of the same address is its own file.
  json b = json::parse(post(port, "/api/v1/youtube/download", {{"url", url}}, &status));
  ASSERT_EQ(status, 200) << b.dump();
  EXPECT_NE(b["video_path"], a["video_path"]);
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / b["video_path"].get<std::string>()));
  // Audio only.
  json m = json::parse(post(port, "/api/v1/youtube/download", {{"url", url}, {"format", "mp3"}}, &status));
  ASSERT_EQ(status, 200) << m.dump();
  EXPECT_TRUE(m["video_path"].get<std::string>().ends_with(".mp3")) << m.dump();
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / m["video_path"].get<std::string>()));
  // A failing address.
  json bad = json::parse(post(port, "/api/v1/youtube/download", {{"url", files.base_url() + "/missing.mp4"}}, &status));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(bad["detail"].get<std::string>().rfind("yt-dlp error: ", 0), 0u) << bad.dump();
}

TEST_F(MediaRoutesTest, DownloadArgumentsTimeOutAndMissingProgram) {
  fs::path args_file = tmp_.path() / "args.txt";
  ScopedEnv ytdlp("CALDERIX_YT_DLP",
                  write_script(tmp_.path() / "fake-yt-dlp",
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() + "'\n"
                               "case \"$*\" in *sleepy*) sleep 30;; esac\n")
                      .string());
  int status = 0;
  json j = json::parse(post(port, "/api/v1/youtube/download",
                            {{"url", "--exec=touch pwned https://youtu.be/dQw4w9WgXcQ"}, {"quality", "1080p"}}, &status));
  ASSERT_EQ(status, 200) << j.dump();
  auto lines = text::splitlines(calderix::testing::read_file(args_file));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "--");  // the address can never be read as an option
  EXPECT_EQ(lines.back(), "--exec=touch pwned https://youtu.be/dQw4w9WgXcQ");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "bestvideo[height<=1080]+bestaudio/best[height<=1080]/best"), lines.end());
  EXPECT_EQ(j["video_id"], "dQw4w9WgXcQ");
  EXPECT_FALSE(fs::exists(tmp_.path() / "pwned"));

  media::set_media_time_limits_for_testing({1s, 600s, 120s});
  j = json::parse(post(port, "/api/v1/youtube/download", {{"url", "https://example.com/sleepy"}}, &status));
  EXPECT_EQ(status, 504);
  EXPECT_EQ(j["detail"], "Download timeout");

  ScopedEnv missing("CALDERIX_YT_DLP", (tmp_.path() / "no-such-yt-dlp").string());
  j = json::parse(post(port, "/api/v1/youtube/download", {{"url", "https://example.com/x"}}, &status));
  EXPECT_EQ(status, 500);
  std::string detail = j["detail"];
  EXPECT_EQ(detail.rfind("yt-dlp not installed. Please run: sudo apt install yt-dlp", 0), 0u) << detail;
  EXPECT_NE(detail.find("CALDERIX_YT_DLP"), std::string::npos) << detail;
}

// Downloads in flight hold at most their family's share of the workers: one more is
// answered 503 with Retry-After at once, and the short routes are served meanwhile.
TEST_F(MediaRoutesTest, DownloadsBeyondTheirJobLimitAnswer503AndShortRoutesAreServed) {
  const fs::path marks = tmp_.path() / "running";
  const fs::path gate = tmp_.path() / "gate";
  fs::create_directories(marks);
  ScopedEnv ytdlp("CALDERIX_YT_DLP",
                  write_script(tmp_.path() / "gated-yt-dlp",
                               ": > '" + marks.string() + "/'$$\n"
                               "i=0; while [ ! -e '" + gate.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                               "out=$(printf '%s' \"$2\" | sed 's/%(ext)s/mp4/')\n: > \"$out\"\n")
                      .string());
  size_t limit = 0;
  for (const auto& l : API_JOB_LIMITS)
    if (l.family == "download") limit = l.limit;
  ASSERT_GT(limit, 0u);
  // Those past the limit wait this long for a slot before their 503.
  set_lane_wait_for_testing(200ms);
  const size_t asked = limit + 6;
  std::vector<std::future<Reply>> downloads;
  for (size_t i = 0; i < asked; ++i)
    downloads.push_back(std::async(std::launch::async, [this] {
      return call(port, "POST", "/api/v1/youtube/download", json{{"url", "https://example.com/v"}}.dump());
    }));
  auto running = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(marks)) ++n;
    return n;
  };
  std::vector<Reply> refused;
  std::vector<bool> taken(asked, false);
  for (int spins = 0; spins < 600 && (refused.size() < asked - limit || running() < limit); ++spins) {
    for (size_t i = 0; i < asked; ++i)
      if (!taken[i] && downloads[i].wait_for(0s) == std::future_status::ready) {
        taken[i] = true;
        refused.push_back(downloads[i].get());
      }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(refused.size(), asked - limit);
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json_body()["detail"], "Too many downloads at once");
    EXPECT_EQ(r.header("Retry-After"), std::to_string(API_JOB_RETRY_AFTER_SECONDS));
  }
  EXPECT_EQ(running(), limit);
  // The downloads are still held at the gate while these are answered.
  EXPECT_EQ(call(port, "GET", "/api/v1/script/config").status, 200);
  EXPECT_EQ(call(port, "GET", "/api/v1/excel/list").status, 200);
  EXPECT_FALSE(fs::exists(gate));
  calderix::testing::write_file(gate, "");
  for (size_t i = 0; i < asked; ++i)
    if (!taken[i]) { EXPECT_EQ(downloads[i].get().status, 200); }
  // The slots came back.
  EXPECT_EQ(call(port, "POST", "/api/v1/youtube/download", json{{"url", "https://example.com/v"}}.dump()).status, 200);
  set_lane_wait_for_testing(std::nullopt);
}

// A caller that goes while yt-dlp downloads (a stopped workflow node closes its call, or its
// socket is reset): the real yt-dlp is ended and what it had written is removed.
TEST_F(MediaRoutesTest, ADownloadWhoseCallerLeavesEndsYtDlpAndLeavesNoPartialFile) {
  calderix::testing::SlowVideoFile files(calderix::testing::read_file(clip("red.mp4")));
  const fs::path downloads = tmp_.path() / ".cache/downloads";
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    int fd = post_and_hold(port, "/api/v1/youtube/download", {{"url", files.url()}});
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return files_in(downloads) > 0; })) << "yt-dlp wrote nothing";
    const auto running = calderix::testing::child_processes();
    ASSERT_FALSE(running.empty());
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return calderix::testing::child_processes().empty(); })) << "yt-dlp still runs";
    EXPECT_TRUE(eventually([&] { return files_in(downloads) == 0; }));
    for (const auto& e : fs::directory_iterator(downloads)) ADD_FAILURE() << "left behind: " << e.path();
    // The job's slot came back, and the server goes on answering.
    EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
  }
}

// Every long route ends its program the same way when its caller leaves, and logs the
// same standard status for it (a search used to say 500, the others 499).
TEST_F(MediaRoutesTest, EveryLongRouteWhoseCallerLeavesEndsItsProgramAndLogsOneStatus) {
  log::Capture capture;
  const fs::path started = tmp_.path() / "started";
  const fs::path slow = write_script(tmp_.path() / "slow-program", ": > '" + started.string() + "'\nexec sleep 30\n");
  struct Case {
    const char* program;  // the environment variable naming it
    const char* target;
    json body;
  };
  const Case cases[] = {
      {"CALDERIX_YT_DLP", "/api/v1/youtube/download", {{"url", "https://example.com/v"}}},
      {"CALDERIX_YT_DLP", "/api/v1/search/list", {{"platform", "YouTube"}, {"query", "cats"}}},
      {"CALDERIX_FFMPEG", "/api/v1/ffmpeg/merge", {{"video_paths", {clip("red.mp4").string(), clip("red.mp4").string()}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(started);
    ScopedEnv program(c.program, slow.string());
    int fd = post_and_hold(port, c.target, c.body);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << "the program never ran";
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return calderix::testing::child_processes().empty(); })) << "still runs";
  }
  api_server_manager().shutdown();  // flushes the access log
  const std::string text = capture.text();
  for (const auto& c : cases) {
    EXPECT_NE(text.find(std::string("\"POST ") + c.target + " HTTP/1.1\" 503"), std::string::npos) << c.target << "\n" << text;
    EXPECT_NE(text.find(std::string("POST ") + c.target + " failed (cancelled)"), std::string::npos) << c.target;
  }
  EXPECT_EQ(text.find("\" 499"), std::string::npos);
}

// A client that shuts down its sending side after its request (nc -N, socat) has not gone:
// a download, a merge and a search each get their answer, and so do both of two pipelined
// requests before the half-close.
TEST_F(MediaRoutesTest, HalfClosingCallersGetTheirAnswerOnEveryLongRoute) {
  calderix::testing::FakeServer files;
  files.on("GET", "/clip.mp4", calderix::testing::Answer::text(calderix::testing::read_file(clip("red.mp4"))).type("video/mp4"));
  const fs::path fake_ytdlp = write_script(tmp_.path() / "search-yt-dlp",
                                           "sleep 0.3\necho '{\"entries\": [{\"id\": \"aaaaaaaaaaa\", \"title\": \"One\"}]}'\n");
  const std::string download = post_request("/api/v1/youtube/download", {{"url", files.base_url() + "/clip.mp4"}});
  const std::string merge =
      post_request("/api/v1/ffmpeg/merge", {{"video_paths", {clip("red.mp4").string(), clip("it's a clip.mp4").string()}}});
  const std::string search = post_request("/api/v1/search/list", {{"platform", "YouTube"}, {"query", "cats"}});
  struct Case {
    const char* name;
    std::string requests;
    bool fake_search;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"download", download, false, {200}},
      {"merge", merge, false, {200}},
      {"search", search, true, {200}},
      {"pipelined merge and search", merge + search, true, {200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> ytdlp;
    if (c.fake_search) ytdlp.emplace("CALDERIX_YT_DLP", fake_ytdlp.string());
    std::string replies;
    EXPECT_EQ(half_closed_statuses(port, c.requests, &replies), c.statuses) << replies;
    EXPECT_EQ(replies.find("Client Closed"), std::string::npos) << replies;
  }
  for (const auto& e : fs::directory_iterator(tmp_.path() / ".cache/downloads"))
    EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
}

// The same for a merge: a long lavfi clip keeps ffmpeg busy until its caller leaves.
TEST_F(MediaRoutesTest, AMergeWhoseCallerLeavesEndsFfmpegAndLeavesNoOutput) {
  const fs::path long_clip = tmp_.path() / "long.mp4";
  auto made = process::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=32x32:r=1:d=7200", "-c:v",
                                      "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", long_clip.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  const fs::path merged = tmp_.path() / ".cache/merged_output";
  int fd = post_and_hold(port, "/api/v1/ffmpeg/merge", {{"video_paths", {long_clip.string(), long_clip.string()}}});
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return files_in(merged) > 0; })) << "ffmpeg wrote nothing";
  ASSERT_FALSE(calderix::testing::child_processes().empty());
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return calderix::testing::child_processes().empty(); })) << "ffmpeg still runs";
  EXPECT_TRUE(eventually([&] { return files_in(merged) == 0; }));
  EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
}

TEST_F(MediaRoutesTest, DownloadAnswersTheFileYtDlpReportsNotAGuess) {
  // The merge produced .mkv: only yt-dlp's own report knows it.
  ScopedEnv ytdlp("CALDERIX_YT_DLP",
                  write_script(tmp_.path() / "fake-yt-dlp",
                               "out=$(printf '%s' \"$2\" | sed 's/%(ext)s/mkv/')\n"
                               ": > \"$out\"\necho \"$out\"\n")
                      .string());
  int status = 0;
  json j = json::parse(post(port, "/api/v1/youtube/download", {{"url", "https://youtu.be/dQw4w9WgXcQ"}}, &status));
  ASSERT_EQ(status, 200) << j.dump();
  std::string path = j["video_path"];
  EXPECT_TRUE(path.starts_with(".cache/downloads/dQw4w9WgXcQ_")) << path;
  EXPECT_TRUE(path.ends_with(".mkv")) << path;
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / path));
}

TEST_F(MediaRoutesTest, SearchThroughAFakeYtDlp) {
  fs::path args_file = tmp_.path() / "search-args.txt";
  json answer = {{"entries",
                  {{{"id", "aaaaaaaaaaa"}, {"title", "One"}, {"url", "https://www.youtube.com/watch?v=aaaaaaaaaaa"},
                    {"duration", 12.0}, {"view_count", 5}, {"uploader", "U"}},
                   nullptr,
                   {{"id", "bbbbbbbbbbb"}, {"title", "Two"}},
                   {{"id", "ccccccccccc"}, {"title", "Three"}},
                   {{"id", "ddddddddddd"}, {"title", "Four"}}}}};
  calderix::testing::write_file(tmp_.path() / "answer.json", answer.dump());
  ScopedEnv ytdlp("CALDERIX_YT_DLP",
                  write_script(tmp_.path() / "fake-yt-dlp",
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() + "'\n"
                               "cat '" + (tmp_.path() / "answer.json").string() + "'\n")
                      .string());
  int status = 0;
  json j = json::parse(post(port, "/api/v1/search/list", {{"platform", "YouTube"}, {"query", "cats dogs"}, {"limit", 3}}, &status));
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["platform"], "YouTube");
  EXPECT_EQ(j["count"], 3);
  ASSERT_EQ(j["results"].size(), 3u);
  EXPECT_EQ(j["results"][0]["duration"], 12.0);
  EXPECT_TRUE(j["results"][0]["upload_date"].is_null());
  EXPECT_EQ(j["results"][1]["platform"], "youtube");
  EXPECT_TRUE(j["results"][1]["url"].get<std::string>().ends_with("/watch?v=bbbbbbbbbbb"));
  auto lines = text::splitlines(calderix::testing::read_file(args_file));
  std::vector<std::string> want = {"-J", "--quiet", "--no-warnings", "--ignore-errors", "--yes-playlist",
                                   "--playlist-end", "3", "--flat-playlist", "--", "ytsearch3:cats dogs"};
  EXPECT_EQ(lines, want);

  j = json::parse(post(port, "/api/v1/search/list", {{"platform", "tiktok"}, {"query", "funny cats"}}, &status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text::splitlines(calderix::testing::read_file(args_file)).back(), "https://www.tiktok.com/tag/funnycats");
  EXPECT_TRUE(j["results"][1]["url"].get<std::string>().ends_with("/@user/video/bbbbbbbbbbb"));
  post(port, "/api/v1/search/list", {{"platform", "bilibili"}, {"query", "q"}, {"limit", 2}}, &status);
  EXPECT_EQ(text::splitlines(calderix::testing::read_file(args_file)).back(), "bilisearch2:q");

  log::Capture capture;
  j = json::parse(post(port, "/api/v1/search/list", {{"platform", "vimeo"}, {"query", "x"}}, &status));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(j["detail"], "Unsupported platform: vimeo");
  EXPECT_TRUE(capture.contains("Search error: Unsupported platform: vimeo"));
}

}  // namespace
}  // namespace calderix::api::testing
