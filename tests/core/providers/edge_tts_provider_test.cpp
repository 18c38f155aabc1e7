/*
 * Runs the Edge speech provider, its websocket client and its helpers for tokens, voice names,
 * escaping and dates against fake servers in the same process, so the expected bytes, headers and
 * errors are known beforehand. The fixture ties one server, one fixed clock and one temporary
 * folder together: a test scripts the server with on_connect or on_upgrade, calls synthesize, then
 * compares the output file and the server's records with what it expects. Scripting has to come
 * before synthesize, since the handlers run while that call waits. Several failure tests also look
 * at the target file, which keeps its old bytes or stays absent.
 */
#include "core/providers/edge_tts_provider.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "core/providers/edge_ws_client.h"
#include "core/util/error.h"
#include "core/util/process.h"
#include "fakes/fake_ws_server.h"
#include "fakes/test_support.h"

namespace calderix::providers {
namespace {

using calderix::testing::edge_audio_frame;
using calderix::testing::edge_speak;
using calderix::testing::FakeWsServer;
using calderix::testing::tiny_mp3;
using calderix::testing::read_file;
using calderix::testing::TempDir;
using calderix::testing::write_file;
using calderix::testing::WsSession;
using namespace std::chrono_literals;

constexpr const char* kPath = "/consumer/speech/synthesize/readaloud/edge/v1";
// The Sec-MS-GEC values expected in these tests are worked out from this token, so a change here
// needs new expected values too. EdgeSettings also expects it as the default when the environment
// names none.
constexpr const char* kToken = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";

// GoogleTest builds a new fixture for each test, so upgrades(), messages() and connection_count()
// start from nothing and can be compared with exact numbers.
class EdgeTest : public ::testing::Test {
 protected:
  EdgeTTSSettings settings() const {
    EdgeTTSSettings s;
    s.endpoint = server.base_url() + kPath;
    s.timeout = 3s;
    return s;
  }
  FakeWsServer server;
  FakeClock clock;  // 2026-01-10 12:00:00 UTC
  TempDir dir;
};

// The instant is a multiple of 300 seconds (300 * 5893488), so it opens a five-minute window: 299
// seconds later the value is unchanged, and at 300 the next window gives a new one. A start
// elsewhere in the window would make the value change sooner.
TEST(EdgeTokens, SecMsGecKnownValues) {
  const SystemTime t(std::chrono::seconds(1768046400));
  const std::string a = "0459BE41C4D522108C03B3CFFE9784EED2E69C3C67ABA002316847D236B1FB36";
  EXPECT_EQ(edge_sec_ms_gec(t, kToken), a);
  EXPECT_EQ(edge_sec_ms_gec(t + 299s, kToken), a);  // same five minutes
  EXPECT_EQ(edge_sec_ms_gec(t + 300s, kToken), "E943FF8D48DA37AC7738B3B174D650704CDE578DB0601ACFE5CE376FFEFF18CB");
}

// A voice id is split at its last hyphen: zh-CN-liaoning-XiaobeiNeural gives the locale
// zh-CN-liaoning and the name XiaobeiNeural. Ids without a locale, without the Neural ending, or
// with quotes, markup or spaces give an empty string, so they yield no name to put into the SSML.
TEST(EdgeTokens, VoiceNamesAndEscaping) {
  struct Case {
    const char* id;
    const char* long_name;
  } voices[] = {
      {"en-US-AriaNeural", "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)"},
      {"vi-VN-HoaiMyNeural", "Microsoft Server Speech Text to Speech Voice (vi-VN, HoaiMyNeural)"},
      {"zh-CN-liaoning-XiaobeiNeural", "Microsoft Server Speech Text to Speech Voice (zh-CN-liaoning, XiaobeiNeural)"},
      {"en-US-AvaMultilingualNeural", "Microsoft Server Speech Text to Speech Voice (en-US, AvaMultilingualNeural)"},
      {"en-US-Aria'/><voice name='x", ""},
      {"en-US-Aria Neural", ""},
      {"AriaNeural", ""},
      {"en-US-Aria", ""},
      {"", ""},
  };
  for (const auto& v : voices) EXPECT_EQ(edge_voice_long_name(v.id), v.long_name) << v.id;

  EXPECT_EQ(edge_escape_ssml("Tom & Jerry <b>\"hi\" 'x'</b>"),
            "Tom &amp; Jerry &lt;b&gt;&quot;hi&quot; &apos;x&apos;&lt;/b&gt;");
  // The literal is split after \x01 because a hex escape takes all the hex digits that follow, and
  // \x01b would be one character. The length 7 counts a, the control character, b, tab, c, newline
  // and d; only the control character becomes a space.
  EXPECT_EQ(edge_escape_ssml(std::string("a\x01" "b\tc\nd", 7)), "a b\tc\nd");
  EXPECT_EQ(edge_escape_ssml("Xin chào"), "Xin chào");
}

TEST(EdgeWsUrl, OnlySecureOrLoopback) {
  struct Case {
    const char* url;
    bool ok;
    bool secure = false;
    const char* host = "";
    const char* port = "";
    const char* target = "";
  } cases[] = {
      {"wss://speech.platform.bing.com/consumer/v1?a=b", true, true, "speech.platform.bing.com", "443", "/consumer/v1?a=b"},
      {"ws://127.0.0.1:8080/x", true, false, "127.0.0.1", "8080", "/x"},
      {"ws://[::1]:81?q=1", true, false, "::1", "81", "/?q=1"},
      {"WSS://host.example", true, true, "host.example", "443", "/"},
      {"ws://speech.platform.bing.com/v1", false},
      {"ws://10.0.0.1/v1", false},
      {"https://speech.platform.bing.com/v1", false},
      {"wss://user:pw@host/v1", false},
      {"wss://host:port/v1", false},
      {"wss:///v1", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto url = ws::parse_url(c.url, &error);
    ASSERT_EQ(url.has_value(), c.ok) << c.url << ": " << error;
    if (!url) continue;
    EXPECT_EQ(url->secure, c.secure) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
}

// The websocket client's failures are studio errors: a caller that catches Error decides by
// kind and upstream status; the client's own kind, status and Date stay for the provider.
TEST(EdgeWsErrors, AreStudioErrorsWithKindAndStatus) {
  // A port held bound without listening for the whole test: connecting is refused, and no
  // server of this or another test can take the port meanwhile (a freed port could be).
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  // Zeroed, so the port is 0 and bind lets the system pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int closed_port = ntohs(addr.sin_port);
  // Keeps the port bound until the test body ends, also when the ASSERT in the loop returns early.
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } close_at_end{held};
  FakeWsServer refusing;
  refusing.on_upgrade([](const calderix::testing::WsUpgrade&) {
    return calderix::testing::WsUpgradeAnswer{429, {{"Date", "Sat, 10 Jan 2026 13:00:00 GMT"}}};
  });
  FakeWsServer silent;  // accepts, then neither sends nor closes
  // Reading until the peer goes away keeps the session open, so the client's own time limit is
  // what ends the wait.
  silent.on_connect([](WsSession& s) { while (s.read_text()) {} });
  FakeWsServer dropping;
  dropping.on_connect([](WsSession& s) { s.drop(); });
  const std::string query = "/edge/v1?TrustedClientToken=secret-token";
  struct Case {
    const char* name;
    std::string url;
    bool read = false;  // fails on the first read rather than in connect
    ws::Error::Kind ws_kind;
    ErrorKind kind;
    int upstream_status = 0;
    std::string date;
    std::string message;  // the start of the text
  } cases[] = {
      {"invalid address", "http://127.0.0.1" + query, false, ws::Error::Kind::InvalidUrl, ErrorKind::InvalidInput, 0,
       "", "invalid websocket address: not a websocket address (wss:// expected)"},
      {"refused upgrade", refusing.base_url() + query, false, ws::Error::Kind::Upgrade, ErrorKind::Upstream, 429,
       "Sat, 10 Jan 2026 13:00:00 GMT", "127.0.0.1: websocket upgrade refused: HTTP 429"},
      {"nobody listening", "ws://127.0.0.1:" + std::to_string(closed_port) + query, false, ws::Error::Kind::Connect,
       ErrorKind::Upstream, 0, "", "127.0.0.1: cannot connect: "},
      {"no answer", silent.base_url() + query, true, ws::Error::Kind::Timeout, ErrorKind::Timeout, 0, "",
       "127.0.0.1: timed out after 300 ms"},
      {"dropped", dropping.base_url() + query, true, ws::Error::Kind::Closed, ErrorKind::Upstream, 0, "",
       "127.0.0.1: connection lost: "},
  };
  for (const auto& c : cases) {
    ws::Client client;
    try {
      // The limit given to connect also holds for the later read: the silent server accepts, and
      // read then gives up after the same 300 ms.
      client.connect(c.url, {}, 300ms);
      if (c.read) client.read();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.upstream_status(), c.upstream_status) << c.name;
      // rfind with position 0 can match at the start only, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos) << c.name << ": " << e.what();
      // The error was caught by its base type; the cast shows that the object is still the
      // client's own and gives access to its date and finer kind. Connect, Closed and Upgrade all
      // map to ErrorKind::Upstream, so only the finer kind tells them apart.
      const auto* own = dynamic_cast<const ws::Error*>(&e);
      ASSERT_NE(own, nullptr) << c.name;
      EXPECT_EQ(own->kind(), c.ws_kind) << c.name;
      EXPECT_EQ(own->http_status(), c.upstream_status) << c.name;
      EXPECT_EQ(own->date(), c.date) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": not a studio error: " << e.what();
    }
  }
}

TEST_F(EdgeTest, StreamsMp3WithTheServiceHeadersAndSsml) {
  const std::string mp3 = tiny_mp3();
  // Integer division rounds down, so the last piece runs to the end of the string and takes the
  // remainder.
  const size_t third = mp3.size() / 3;
  server.on_connect([&](WsSession& s) { edge_speak(s, {mp3.substr(0, third), mp3.substr(third, third), mp3.substr(2 * third)}); });
  EdgeTTSProvider edge(settings(), clock);
  auto out = dir / "tts_0123abcd.mp3";
  write_file(out, "old content");

  EXPECT_EQ(edge.synthesize("Tom & Jerry <3", "en-US-GuyNeural", out, std::string("ignored-key")), out);
  EXPECT_EQ(read_file(out), mp3);

  auto ups = server.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  const auto& up = ups[0];
  EXPECT_EQ(up.path(), kPath);
  EXPECT_EQ(up.param("TrustedClientToken"), kToken);
  // Same value as in EdgeTokens, which shows that the token follows the injected clock and not the
  // system's.
  EXPECT_EQ(up.param("Sec-MS-GEC"), "0459BE41C4D522108C03B3CFFE9784EED2E69C3C67ABA002316847D236B1FB36");
  EXPECT_EQ(up.param("Sec-MS-GEC-Version"), "1-143.0.3650.75");
  EXPECT_TRUE(std::regex_match(up.param("ConnectionId"), std::regex("[0-9a-f]{32}"))) << up.param("ConnectionId");
  EXPECT_EQ(up.header("Origin"), "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold");
  EXPECT_NE(up.header("User-Agent").find("Edg/143.0.0.0"), std::string::npos);
  EXPECT_EQ(up.header("Pragma"), "no-cache");
  EXPECT_TRUE(std::regex_match(up.header("Cookie"), std::regex("muid=[0-9A-F]{32};")));

  // One connection carries two text messages, in this order: the audio configuration, then the
  // SSML. An empty line ends the headers, so the patterns below also require Path to be the last
  // header.
  auto msgs = server.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[0].find("Path:speech.config\r\n\r\n"), std::string::npos);
  EXPECT_NE(msgs[0].find("X-Timestamp:Sat Jan 10 2026 12:00:00 GMT+0000 (Coordinated Universal Time)"), std::string::npos);
  EXPECT_NE(msgs[0].find("\"outputFormat\":\"audio-24khz-48kbitrate-mono-mp3\""), std::string::npos);
  EXPECT_NE(msgs[1].find("Content-Type:application/ssml+xml\r\n"), std::string::npos);
  EXPECT_NE(msgs[1].find("Path:ssml\r\n\r\n"), std::string::npos);
  EXPECT_NE(msgs[1].find("<voice name='Microsoft Server Speech Text to Speech Voice (en-US, GuyNeural)'>"
                         "<prosody pitch='+0Hz' rate='+0%' volume='+0%'>Tom &amp; Jerry &lt;3</prosody></voice></speak>"),
            std::string::npos)
      << msgs[1];
  // Nothing but the target is left in the folder.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(EdgeTest, LongTextIsSpokenInPiecesInOrder) {
  // Three different lengths, so a swapped, repeated or lost piece changes the joined file.
  const std::string parts[] = {tiny_mp3(300), tiny_mp3(500), tiny_mp3(700)};
  int n = 0;
  // n counts connections, one for each piece of text. The remainder keeps the index inside the
  // array if more connections come than expected, so the test fails at its checks and not by
  // reading past the end.
  server.on_connect([&](WsSession& s) { edge_speak(s, {parts[n++ % 3]}); });
  EdgeTTSProvider edge(settings(), clock);
  // The sentence is 33 bytes, so the loop stops after 273 rounds at 9009 bytes. With each
  // ampersand escaped that grows to 10101, which is more than two pieces of 4096 and less than
  // three.
  std::string text;
  while (text.size() < 9000) text += "Một câu nói khá dài & vui. ";
  auto out = dir / "long.mp3";
  edge.synthesize(text, "vi-VN-NamMinhNeural", out);
  EXPECT_EQ(read_file(out), parts[0] + parts[1] + parts[2]);
  auto msgs = server.messages();
  ASSERT_EQ(msgs.size(), 6u);
  // Messages alternate between configuration and SSML, so the odd indexes 1, 3 and 5 hold the
  // SSML.
  for (std::size_t i = 1; i < msgs.size(); i += 2) {
    auto body = msgs[i].substr(msgs[i].find("<prosody"));
    EXPECT_LE(body.size(), 4096u + 200u);
    EXPECT_EQ(body.find("&amp"), body.find("&"));  // entities never cut
  }
}

TEST_F(EdgeTest, FailuresLeaveTheTargetAlone) {
  struct Case {
    const char* name;
    // 0 lets the upgrade through so that the handler runs; the refused rows need no handler, as no
    // session begins.
    int refuse;
    std::function<void(WsSession&)> handler;
    std::string message;
    ErrorKind kind = ErrorKind::Upstream;
    int upstream_status = 0;  // the refusal's status travels on the error
  } cases[] = {
      {"403 on upgrade", 403, nullptr, "Edge TTS refused the connection: HTTP 403", ErrorKind::Upstream, 403},
      {"429 on upgrade", 429, nullptr, "Edge TTS refused the connection: HTTP 429", ErrorKind::Upstream, 429},
      {"closed before turn.end", 0,
       [](WsSession& s) {
         s.read_text();
         s.read_text();
         s.send_binary(edge_audio_frame("half"));
         s.close();
       },
       "Edge TTS closed the connection before the audio was complete"},
      {"dropped", 0,
       [](WsSession& s) {
         s.read_text();
         s.send_binary(edge_audio_frame("half"));
         s.drop();
       },
       "Edge TTS closed the connection before the audio was complete"},
      {"no audio", 0, [](WsSession& s) { edge_speak(s, {}); }, "No audio was received from Edge TTS"},
      // Well-formed frames whose payload is not MP3 are never saved as audio.
      {"not mp3", 0, [](WsSession& s) { edge_speak(s, {"ID3-junk-", std::string(600, 'x')}); },
       "Edge TTS sent audio that does not decode as MP3"},
      {"no answer", 0, [](WsSession& s) { while (s.read_text()) {} }, "Edge TTS timed out: ", ErrorKind::Timeout},
  };
  for (auto& c : cases) {
    FakeWsServer fake;
    fake.refuse_upgrade(c.refuse);
    fake.on_connect(c.handler);
    auto s = settings();
    s.endpoint = fake.base_url() + kPath;
    s.timeout = 400ms;
    EdgeTTSProvider edge(s, clock);
    auto out = dir / "kept.mp3";
    write_file(out, "old content");
    try {
      edge.synthesize("hello", "en-US-AriaNeural", out);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.upstream_status(), c.upstream_status) << c.name;
    }
    // Part of the audio may have arrived by now, as in the closed and dropped rows; it must not
    // have reached the target.
    EXPECT_EQ(read_file(out), "old content") << c.name;
  }
}

TEST_F(EdgeTest, BadInputFailsBeforeConnecting) {
  EdgeTTSProvider edge(settings(), clock);
  struct Case {
    std::string voice;
    std::string file;
    std::string text;
    std::string message;
  } cases[] = {
      {"en-US-Aria'/>", "a.mp3", "hi", "Invalid voice: "},
      {"en-US-AriaNeural", "a.txt", "hi", "Unsupported audio format '.txt'"},
      {"en-US-AriaNeural", "a.mp3", " \n ", "No text to speak"},
  };
  for (const auto& c : cases) {
    try {
      edge.synthesize(c.text, c.voice, dir / c.file);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // The voice, extension and text checks all run before the network is used; text of spaces and
  // newlines counts as empty.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(EdgeTest, PlainWebsocketOnlyToLoopbackAndTlsIsReallyAttempted) {
  auto s = settings();
  s.endpoint = "ws://speech.platform.bing.com/consumer/v1";
  EXPECT_THROW(EdgeTTSProvider(s, clock).synthesize("hi", "en-US-AriaNeural", dir / "a.mp3"), std::runtime_error);
  // wss:// to the plain fake: the TLS handshake must fail, never fall back to plain text.
  s.endpoint = "wss://127.0.0.1:" + std::to_string(server.port()) + kPath;
  try {
    EdgeTTSProvider(s, clock).synthesize("hi", "en-US-AriaNeural", dir / "a.mp3");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("TLS handshake failed"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "a.mp3"));
}

// A .wav name used to receive MP3 bytes; now the audio is converted.
TEST_F(EdgeTest, WavNameGetsRealWav) {
  const std::string mp3 = tiny_mp3();
  server.on_connect([&](WsSession& s) { edge_speak(s, {mp3.substr(0, mp3.size() / 2), mp3.substr(mp3.size() / 2)}); });
  EdgeTTSProvider edge(settings(), clock);
  // The upper-case extension matters: the format is chosen without regard to letter case.
  auto out = dir / "tts_00000001.WAV";
  edge.synthesize("tone", "en-US-AriaNeural", out);
  const std::string wav = read_file(out);
  // A plain PCM WAV header takes 44 bytes, so a longer file holds more than a bare header. RIFF
  // stands at offset 0 and WAVE at 8, with the four-byte size between them.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);  // the result; no temporary left

  auto broken = settings();
  broken.ffmpeg = (dir / "no-such-ffmpeg").string();
  auto out2 = dir / "b.wav";
  try {
    EdgeTTSProvider(broken, clock).synthesize("tone", "en-US-AriaNeural", out2);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Converting the Edge TTS audio to wav failed: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(out2));

  // Without a program of its own the provider takes the shared ffmpeg setting at the time
  // of the conversion.
  EXPECT_TRUE(settings().ffmpeg.empty());
  ::setenv("CALDERIX_FFMPEG", (dir / "other-missing-ffmpeg").string().c_str(), 1);
  // The variable has to stay set until synthesize returns, since it is read for the conversion. It
  // is removed afterwards so that later tests in this process do not get the missing program.
  try {
    EdgeTTSProvider(settings(), clock).synthesize("tone", "en-US-AriaNeural", out2);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("other-missing-ffmpeg"), std::string::npos) << e.what();
  }
  ::unsetenv("CALDERIX_FFMPEG");
  EXPECT_FALSE(std::filesystem::exists(out2));
}

// 13:00:05 is one hour and five seconds, 3605 seconds, after the base instant of noon. An unknown
// month, the ISO form and an empty header give no value rather than a wrong time.
TEST(EdgeTokens, HttpDates) {
  EXPECT_EQ(parse_http_date("Sat, 10 Jan 2026 13:00:05 GMT"), SystemTime(std::chrono::seconds(1768046400 + 3605)));
  EXPECT_FALSE(parse_http_date(""));
  EXPECT_FALSE(parse_http_date("Sat, 10 Foo 2026 13:00:05 GMT"));
  EXPECT_FALSE(parse_http_date("2026-01-10T13:00:05Z"));
}

// A computer clock an hour off makes the service refuse the token; its Date header fixes it.
TEST_F(EdgeTest, WrongClockIsCorrectedFromTheRefusal) {
  // The hour ahead agrees with the Date header below, 13:00:00 against the clock's 12:00:00, so
  // the offset learnt from it is 3600 seconds and leads to exactly the value the server accepts.
  const SystemTime server_time = clock.now() + 1h;
  const std::string right = edge_sec_ms_gec(server_time, kToken);
  server.on_upgrade([&](const calderix::testing::WsUpgrade& up) {
    if (up.param("Sec-MS-GEC") == right) return calderix::testing::WsUpgradeAnswer{};
    return calderix::testing::WsUpgradeAnswer{403, {{"Date", "Sat, 10 Jan 2026 13:00:00 GMT"}}};
  });
  const std::string mp3 = tiny_mp3();
  server.on_connect([&](WsSession& s) { edge_speak(s, {mp3}); });
  EdgeTTSProvider edge(settings(), clock);
  edge.synthesize("hi", "en-US-AriaNeural", dir / "a.mp3");
  EXPECT_EQ(read_file(dir / "a.mp3"), mp3);
  EXPECT_EQ(server.upgrades().size(), 2u);
  edge.synthesize("again", "en-US-AriaNeural", dir / "b.mp3");  // the learnt offset stays
  EXPECT_EQ(server.upgrades().size(), 3u);

  // Refused whatever the time: one retry only.
  FakeWsServer always;
  always.on_upgrade([](const calderix::testing::WsUpgrade&) {
    return calderix::testing::WsUpgradeAnswer{403, {{"Date", "Sat, 10 Jan 2026 13:00:00 GMT"}}};
  });
  auto s = settings();
  s.endpoint = always.base_url() + kPath;
  try {
    EdgeTTSProvider(s, clock).synthesize("hi", "en-US-AriaNeural", dir / "c.mp3");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Edge TTS refused the connection: HTTP 403");
  }
  // The first attempt and its single retry; without that limit a server that keeps refusing would
  // hold the call in a loop.
  EXPECT_EQ(always.upgrades().size(), 2u);
}

TEST(EdgeSettings, EnvironmentOverridesDefaults) {
  ::setenv("CALDERIX_EDGE_TTS_URL", "ws://127.0.0.1:9/edge", 1);
  ::setenv("CALDERIX_EDGE_TTS_TOKEN", "TOKEN2", 1);
  auto s = EdgeTTSSettings::from_environment();
  ::unsetenv("CALDERIX_EDGE_TTS_URL");
  ::unsetenv("CALDERIX_EDGE_TTS_TOKEN");
  EXPECT_EQ(s.endpoint, "ws://127.0.0.1:9/edge");
  EXPECT_EQ(s.trusted_client_token, "TOKEN2");
  // The variables must be gone before this call, which expects the defaults. Removing them also
  // shields it from values set in the shell that started the tests.
  auto d = EdgeTTSSettings::from_environment();
  EXPECT_EQ(d.endpoint, "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1");
  EXPECT_EQ(d.trusted_client_token, kToken);
}

}  // namespace
}  // namespace calderix::providers
