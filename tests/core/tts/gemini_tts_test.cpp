/*
 * Exercises the speech engine mostly over real HTTP: a test registers an answer for kPath on a
 * local fake server, points a GeminiTTSEngine at it, then compares the returned WAV or the thrown
 * text. Expected WAV bytes come from pcm_to_wav, so that function has its own field-by-field test.
 * synthesize takes a plain key, while synthesize_with_key takes an ApiKeyStatus and also records
 * the outcome in it. The voice table, base address and key back-off are tested without a server,
 * the back-off on a fake clock that moves only when told to.
 */
#include "core/tts/gemini_tts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/util/codec.h"
#include "fakes/fake_server.h"
#include "fakes/test_support.h"

namespace calderix::tts {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::TempDir;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kPath = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";
// Characters that must be escaped in a query, so a key is checked to travel intact.
const std::string kKey = "AIzaSyTest+/&=key-0123456789";

// Reads four bytes as a little-endian number, the order RIFF uses. Starting from the highest byte,
// 80 BB 00 00 gives 0, 0, 0xBB, then 0xBB80, which is 48000. The cast matters where char is
// signed: 0x80 would otherwise widen to 0xFFFFFF80 and swamp the upper bits. The caller must make
// sure that at + 3 lies inside the string.
std::uint32_t u32(const std::string& b, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
// Two-byte counterpart of u32. Both operands are promoted to int, so the shift by 8 loses nothing
// before the narrowing cast.
std::uint16_t u16(const std::string& b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Builds a success reply with the audio at candidates[0].content.parts[0].inlineData.data. The
// lists are spelled out with json::array because nlohmann otherwise decides from the shape of the
// braces whether they mean an array or an object.
json audio_answer(const std::string& pcm) {
  return {{"candidates",
           json::array({{{"content",
                          {{"parts", json::array({{{"inlineData",
                                                    {{"mimeType", "audio/L16;codec=pcm;rate=24000"},
                                                     {"data", base64_encode(pcm)}}}}})}}}}})}};
}

// The sizes stand for no audio, an odd byte count that ends in half a sample, and one second at
// the default rate (24000 samples of 2 bytes). The RIFF size leaves out its own first 8 bytes, so
// it is 44 - 8 + n: 36, 39 and 48036.
TEST(PcmToWav, HeaderFieldsForSizes) {
  struct Case {
    size_t n;
  } cases[] = {{0}, {3}, {48'000}};
  for (const auto& c : cases) {
    std::string pcm(c.n, '\x5a');
    std::string wav = pcm_to_wav(pcm);
    // Fatal on a mismatch, because the fixed-offset reads below would run past the end of a
    // shorter string.
    ASSERT_EQ(wav.size(), 44 + c.n) << c.n;  // nothing padded after odd data
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(wav, 4), 36 + c.n);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    EXPECT_EQ(u16(wav, 20), 1);  // integer PCM
    EXPECT_EQ(u16(wav, 22), 1);  // mono
    EXPECT_EQ(u32(wav, 24), 24'000u);
    // Bytes per second: 24000 samples x 1 channel x 2 bytes.
    EXPECT_EQ(u32(wav, 28), 48'000u);
    // Bytes per sample frame; the next field is the same width in bits.
    EXPECT_EQ(u16(wav, 32), 2);
    EXPECT_EQ(u16(wav, 34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(wav, 40), c.n);
    EXPECT_EQ(wav.substr(44), pcm);
  }
  // The second argument replaces the default sample rate, and the byte rate has to follow it:
  // 16000 x 2 = 32000.
  EXPECT_EQ(u32(pcm_to_wav("", 16000), 28), 32'000u);
}

TEST(GeminiVoices, TableInDropdownOrder) {
  // Fatal, so that the indexing below stays in range.
  ASSERT_EQ(GEMINI_VOICES.size(), 2u);
  EXPECT_EQ(GEMINI_VOICES[0].gender, "male");
  EXPECT_EQ(GEMINI_VOICES[1].gender, "female");
  std::vector<std::string> male, female;
  for (const auto& v : gemini_voices_for("male")) male.push_back(v.value + "/" + v.label);
  for (const auto& v : gemini_voices_for("female")) female.push_back(v.value);
  EXPECT_EQ(male, (std::vector<std::string>{"Puck/Puck", "Charon/Charon", "Fenrir/Fenrir"}));
  EXPECT_EQ(female, (std::vector<std::string>{"Zephyr", "Kore", "Aoede"}));
  // An unknown gender gives an empty list, not an error.
  EXPECT_TRUE(gemini_voices_for("other").empty());
}

TEST(GeminiTTS, SendsTextVoiceAndEscapedKeyAndReturnsWav) {
  FakeServer server;
  // The explicit length is needed because the second byte is zero and would end a plain C string
  // after one byte. With "tail" the audio is 8 bytes long.
  const std::string pcm = std::string("\x01\x00\xff\x7f", 4) + "tail";
  server.on("POST", kPath, Answer::json(audio_answer(pcm)));
  GeminiTTSEngine engine(server.base_url());

  EXPECT_EQ(engine.synthesize("Xin chào, thế giới", "Kore", kKey), pcm_to_wav(pcm));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].param("key"), kKey);
  // param gives the key back decoded, so the escaping has to be checked on the raw target: + / & =
  // become %2B %2F %26 %3D. An unescaped & would end the key early.
  EXPECT_NE(seen[0].target.find("key=AIzaSyTest%2B%2F%26%3Dkey"), std::string::npos) << seen[0].target;
  EXPECT_NE(seen[0].header("Content-Type").find("application/json"), std::string::npos);
  json expected = {
      {"contents", json::array({{{"parts", json::array({{{"text", "Xin chào, thế giới"}}})}}})},
      {"generationConfig",
       {{"responseModalities", json::array({"AUDIO"})},
        {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", "Kore"}}}}}}}}}};
  EXPECT_EQ(seen[0].json(), expected);
}

// Each failure must surface as a GeminiTTSError whose text starts with its cause and holds no more
// of the key than "AIza...". Bodies of HTTP errors are cut to 200 characters after masking: in the
// last case 190 x and the 7 characters of "AIza..." leave room for 3 y.
TEST(GeminiTTS, FailureTexts) {
  const std::string long_body(1000, 'x');
  json no_inline = {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", "hi"}}})}}}}})}};
  // Starts from a well-formed reply and replaces just the data, so that decoding is the step that
  // fails: $ is not in the Base64 alphabet.
  json bad_b64 = audio_answer("");
  bad_b64["candidates"][0]["content"]["parts"][0]["inlineData"]["data"] = "abc$";
  struct Case {
    const char* name;
    Answer answer;
    std::string exact;   // when set, the whole text
    std::string prefix;  // else the text begins with this
  } cases[] = {
      {"429", Answer::text("Resource has been exhausted (e.g. check quota).", 429), "429 Rate limit exceeded", ""},
      {"500 long", Answer::text(long_body, 500), "HTTP 500: " + long_body.substr(0, 200), ""},
      {"503", Answer::text("{\"error\": \"The model is overloaded.\"}", 503), "HTTP 503: {\"error\": \"The model is overloaded.\"}", ""},
      {"403", Answer::text("Quota exceeded for quota metric", 403), "HTTP 403: Quota exceeded for quota metric", ""},
      {"no candidates", Answer::json(json::object()), "", "No audio data in response: "},
      {"empty candidates", Answer::json({{"candidates", json::array()}}), "", "No audio data in response: "},
      {"no inlineData", Answer::json(no_inline), "", "No audio data in response: "},
      {"bad base64", Answer::json(bad_b64), "", "Invalid Base64"},
      {"not json", Answer::text("<html>gateway</html>"), "", "parse error at line 1"},
      // A proxy that echoes the request address puts the key in the body, raw or encoded.
      {"500 echoing the address",
       Answer::text(std::string("POST ") + kPath + "?key=AIzaSyTest%2B%2F%26%3Dkey-0123456789 failed for " + kKey, 500),
       std::string("HTTP 500: POST ") + kPath + "?key=AIza... failed for AIza...", ""},
      // The parser quotes what it last read, here an unterminated text holding the key.
      {"cut-off body quoting the key", Answer::text("{\"error\": \"bad request ?key=" + kKey), "",
       "parse error at line 1"},
      // Masked before the cut, so no key prefix is left at the 200-character boundary.
      {"key across the cut", Answer::text(std::string(190, 'x') + kKey + std::string(50, 'y'), 500),
       "HTTP 500: " + std::string(190, 'x') + "AIza..." + std::string(3, 'y'), ""},
  };
  // A new server and engine for every case, so no answer or open connection carries over to the
  // next one.
  for (auto& c : cases) {
    FakeServer server;
    server.on("POST", kPath, c.answer);
    GeminiTTSEngine engine(server.base_url());
    try {
      engine.synthesize("hello", "Puck", kKey);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const GeminiTTSError& e) {
      std::string what = e.what();
      // rfind with position 0 tries only the start of the text, which makes it a begins-with test.
      if (!c.exact.empty()) EXPECT_EQ(what, c.exact) << c.name;
      else EXPECT_EQ(what.rfind(c.prefix, 0), 0u) << c.name << ": " << what;
      EXPECT_EQ(what.find("AIzaSyTest"), std::string::npos) << c.name;
    }
  }
}

TEST(GeminiTTS, AnswerLargerThanTheCapFailsClearly) {
  // Just over 64 MiB of Base64 audio, sent with a length and sent as an endless stream:
  // both are cut off at the cap, not read whole.
  const std::string big = audio_answer(std::string((GeminiTTSEngine::MAX_ANSWER_BYTES / 4) * 3 + 300, '\x01')).dump();
  // Guards the test's own arithmetic. Base64 turns 3 bytes into 4 characters, so (cap / 4) * 3 +
  // 300 bytes become the cap plus 400 characters, before the JSON around them is counted.
  ASSERT_GT(big.size(), GeminiTTSEngine::MAX_ANSWER_BYTES);
  // Counts what the stream has handed out. The generator holds it by reference, so it must outlive
  // the loop.
  std::size_t sent = 0;
  const std::string piece(1 << 20, 'A');
  for (Answer answer : {Answer::text(big), Answer::chunked_from([&]() -> std::optional<std::string> {
                          // Stops a client that never gives up: with 1 MiB pieces and a 64 MiB cap
                          // the stream ends once 129 MiB are out.
                          if (sent > 2 * GeminiTTSEngine::MAX_ANSWER_BYTES) return std::nullopt;
                          sent += piece.size();
                          // The sizes are equal only on the first call, so the JSON opening is
                          // sent once and the later pieces continue the same string.
                          return sent == piece.size() ? "{\"candidates\": [\"" + piece : piece;
                        })}) {
    FakeServer server;
    server.on("POST", kPath, answer);
    GeminiTTSEngine engine(server.base_url());
    ApiKeyStatus key;
    key.value = kKey;
    try {
      engine.synthesize_with_key("hello", "Puck", key);
      ADD_FAILURE() << "no error";
    } catch (const GeminiTTSError& e) {
      EXPECT_EQ(std::string(e.what()), "Speech answer too large: more than 64 MiB for one segment");
    }
    // An oversized answer says nothing about the key, so the key stays usable.
    EXPECT_TRUE(key.can_use());
  }
  // Had the client read the whole stream, sent would have passed twice the cap.
  EXPECT_LT(sent, 2 * GeminiTTSEngine::MAX_ANSWER_BYTES);
  // Just under the cap is read.
  const std::string fits = audio_answer(std::string(1000, '\x01')).dump();
  FakeServer server;
  server.on("POST", kPath, Answer::text(fits));
  // 1000 bytes of audio plus the 44-byte header.
  EXPECT_EQ(GeminiTTSEngine(server.base_url()).synthesize("hello", "Puck", kKey).size(), 1044u);
}

// Audio that is present but empty counts as success, whereas a reply without inlineData throws.
TEST(GeminiTTS, EmptyAudioGivesHeaderOnly) {
  FakeServer server;
  server.on("POST", kPath, Answer::json(audio_answer("")));
  GeminiTTSEngine engine(server.base_url());
  std::string wav = engine.synthesize("a", "Puck", kKey);
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(u32(wav, 4), 36u);
  EXPECT_EQ(u32(wav, 40), 0u);
}

// One failure of synthesize_with_key. base both prepares the server and returns the address, so a
// case can also point the engine at a port where nobody listens. As in FailureTexts, exact wins
// over prefix when it is set.
struct WithKeyCase {
  const char* name;
  std::function<std::string(FakeServer&)> base;  // address the engine uses
  std::string exact;
  std::string prefix;
  bool exhausted;
};

// Only a 429 status marks the key exhausted. Time-outs, lost connections and other HTTP errors
// leave it idle and usable at once, and no failure raises request_count.
TEST(GeminiTTS, SynthesizeWithKeyRewordsAndMarks) {
  std::vector<WithKeyCase> cases = {
      {"429", [](FakeServer& s) { s.on("POST", kPath, Answer::with_status(429)); return s.base_url(); },
       "429 Rate limit exceeded", "", true},
      // The status decides, not the numbers in the body.
      {"500 naming 429", [](FakeServer& s) { s.on("POST", kPath, Answer::text("code 429 inside", 500)); return s.base_url(); },
       "HTTP 500: code 429 inside", "", false},
      {"hang past time-out",
       [](FakeServer& s) { s.on("POST", kPath, Answer::json(audio_answer("ab")).after(3000ms)); return s.base_url(); },
       "Request timeout - API took too long to respond", "", false},
      {"dropped", [](FakeServer& s) { s.on("POST", kPath, Answer::drop()); return s.base_url(); },
       "", "Connection error: ", false},
      {"refused", [](FakeServer&) { return "http://127.0.0.1:" + std::to_string(calderix::testing::closed_port()); },
       "", "Connection error: ", false},
      {"503 overloaded", [](FakeServer& s) { s.on("POST", kPath, Answer::text("overloaded", 503)); return s.base_url(); },
       "HTTP 503: overloaded", "", false},
  };
  for (auto& c : cases) {
    FakeServer server;
    // base runs while the arguments are evaluated, so the answer is registered before any request.
    // The 400 ms time-out is well below the 3000 ms delay of the hanging case.
    GeminiTTSEngine engine(c.base(server), 400ms);
    ApiKeyStatus key(kKey);
    try {
      engine.synthesize_with_key("hello", "Puck", key);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const GeminiTTSError& e) {
      std::string what = e.what();
      if (!c.exact.empty()) EXPECT_EQ(what, c.exact) << c.name;
      else EXPECT_EQ(what.rfind(c.prefix, 0), 0u) << c.name << ": " << what;
      EXPECT_EQ(what.find("AIzaSyTest"), std::string::npos) << c.name << ": " << what;
    }
    EXPECT_EQ(key.status, c.exhausted ? KeyState::Exhausted : KeyState::Idle) << c.name;
    EXPECT_EQ(key.can_use(), !c.exhausted) << c.name;
    EXPECT_EQ(key.request_count, 0) << c.name;
  }
}

TEST(GeminiTTS, SynthesizeWithKeyCountsSuccesses) {
  FakeServer server;
  server.on("POST", kPath, Answer::json(audio_answer("abcd")));
  GeminiTTSEngine engine(server.base_url());
  ApiKeyStatus key(kKey);
  // A key already flagged as in use is not refused here: both calls below go through and are
  // counted.
  key.is_processing = true;
  engine.synthesize_with_key("one", "Puck", key);
  engine.synthesize_with_key("two", "Puck", key);
  EXPECT_EQ(key.request_count, 2);
  EXPECT_EQ(key.status, KeyState::Idle);
  EXPECT_EQ(server.requests()[1].param("key"), kKey);
}

// The session is opened by the first synthesize, not by the constructor. close may be called at
// any point, even with nothing open, and does not retire the engine.
TEST(GeminiTTS, SessionOpensOnUseAndReopensAfterClose) {
  FakeServer server;
  server.on("POST", kPath, Answer::json(audio_answer("ab")));
  GeminiTTSEngine engine(server.base_url());
  EXPECT_FALSE(engine.has_session());
  engine.close();  // never used
  engine.close();  // twice
  EXPECT_FALSE(engine.has_session());
  engine.synthesize("a", "Puck", kKey);
  EXPECT_TRUE(engine.has_session());
  engine.close();
  EXPECT_FALSE(engine.has_session());
  EXPECT_EQ(engine.synthesize("b", "Puck", kKey), pcm_to_wav("ab"));
  EXPECT_TRUE(engine.has_session());
}

TEST(GeminiTTS, ParallelRequestsShareOneEngine) {
  FakeServer server;
  server.on("POST", kPath, [](const calderix::testing::RecordedRequest& r) {
    // Echo the text back as the audio, so each thread sees its own answer.
    return Answer::json(audio_answer(r.json()["contents"][0]["parts"][0]["text"].get<std::string>()));
  });
  GeminiTTSEngine engine(server.base_url());
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = engine.synthesize("text " + std::to_string(i), "Puck", kKey); });
  // All writes must be finished before got is read below.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], pcm_to_wav("text " + std::to_string(i)));
}

TEST(GeminiTTS, BaseAddressFromEnvironment) {
  ::setenv("CALDERIX_GEMINI_URL", "http://127.0.0.1:9/", 1);
  // The address is read during construction: this engine keeps it after the variable is removed,
  // and loses the trailing slash.
  GeminiTTSEngine from_env;
  ::unsetenv("CALDERIX_GEMINI_URL");
  GeminiTTSEngine production;
  EXPECT_EQ(from_env.base_url(), "http://127.0.0.1:9");
  EXPECT_EQ(production.base_url(), "https://generativelanguage.googleapis.com");
}

TEST(QuickGeminiTTS, WritesFileOrLeavesNone) {
  TempDir dir;
  FakeServer server;
  // The answers are used in order: the first call succeeds, the second meets the 429.
  server.on("POST", kPath, {Answer::json(audio_answer("pcm!")), Answer::with_status(429)});
  auto out = dir / "gemini_tts_0123abcd.wav";
  EXPECT_EQ(quick_gemini_tts("hi", "Kore", kKey, out, server.base_url()), out);
  EXPECT_EQ(calderix::testing::read_file(out), pcm_to_wav("pcm!"));

  auto second = dir / "second.wav";
  EXPECT_THROW(quick_gemini_tts("hi", "Kore", kKey, second, server.base_url()), GeminiTTSError);
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST(ApiKeyStatus, UsableOnlyWhenIdleNonBlankAndPastBackoff) {
  FakeClock clock;
  ApiKeyStatus blank(" \t ");
  EXPECT_FALSE(blank.can_use(clock));
  EXPECT_FALSE(ApiKeyStatus("").can_use(clock));

  ApiKeyStatus key("AIzaSyGood");
  EXPECT_TRUE(key.can_use(clock));
  // The back-off is in seconds and ends exactly on time: 39.9 s is still too early, 40 s is
  // enough. Fractions such as 0.5 count too.
  key.set_backoff(40, clock);
  clock.advance(39'900ms);
  EXPECT_FALSE(key.can_use(clock));
  clock.advance(100ms);
  EXPECT_TRUE(key.can_use(clock));

  key.set_backoff(0.5, clock);
  EXPECT_FALSE(key.can_use(clock));
  clock.advance(500ms);
  EXPECT_TRUE(key.can_use(clock));

  // Set first to show that mark_exhausted also clears it. The back-off is over by now, so the
  // status alone makes can_use false afterwards.
  key.is_processing = true;
  key.mark_exhausted();
  EXPECT_EQ(key.status, KeyState::Exhausted);
  EXPECT_FALSE(key.is_processing);
  EXPECT_FALSE(key.can_use(clock));
  // A new key without back-off, so that only the Error status can explain the refusal.
  ApiKeyStatus errored("AIzaSyGood");
  errored.status = KeyState::Error;
  EXPECT_FALSE(errored.can_use(clock));
}

}  // namespace
}  // namespace calderix::tts
