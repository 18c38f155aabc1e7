// Subtitle generation: the steps as tables, and whole runs over a six-minute tone (three
// chunks) against a fake Gemini file and model service with real ffmpeg cuts.
#include "core/media/subtitle_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "core/util/error.h"
#include "core/util/log.h"
#include "fakes/fake_server.h"
#include "fakes/test_support.h"
#include "media_fixtures.h"

namespace calderix::media {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::RecordedRequest;
using calderix::testing::TempDir;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Chunks are 175 s long and the last takes the rest, however short: 350.5 s gives 175, 175 and
// 0.5. An exact multiple such as 350 must not add an empty third chunk.
TEST(ChunkPlan, CountsAndLengths) {
  struct Case {
    double duration;
    std::vector<double> lengths;
  };
  const std::vector<Case> cases = {
      {10, {10}}, {175, {175}}, {350.0, {175, 175}}, {350.5, {175, 175, 0.5}}, {360, {175, 175, 10}}};
  for (const auto& c : cases) {
    const auto plan = plan_chunks(c.duration);
    ASSERT_EQ(plan.size(), c.lengths.size()) << c.duration;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].index, static_cast<int>(i));
      EXPECT_EQ(plan[i].start_time, static_cast<int>(i) * 175);
      EXPECT_DOUBLE_EQ(plan[i].duration, c.lengths[i]) << c.duration << " chunk " << i;
    }
  }
}

TEST(SubtitleTime, Forms) {
  struct Case {
    json value;
    double seconds;
  };
  // Numbers are taken as seconds, and a comma works as a decimal point: "00:01:02,5" is 60 + 2.5 =
  // 62.5. Null, empty and wordy values count as 0 instead of failing the whole reply.
  const std::vector<Case> cases = {
      {nullptr, 0},          {4.832, 4.832},      {json(12), 12},      {"00:01:02,5", 62.5},  {"1:03", 63},
      {"01:02.05", 62.05},   {"1:02:03", 3723},   {"2.5", 2.5},        {"  7  ", 7},          {"1m30s", 90},
      {"2.5s", 2.5},         {"3m", 180},         {"soon", 0},         {"", 0},               {"1:2:3.123", 3723.123},
  };
  for (const auto& c : cases) EXPECT_NEAR(parse_subtitle_time(c.value), c.seconds, 1e-9) << c.value.dump();
  // Text that has the form of seconds but is no number throws, unlike "soon", which reads as 0.
  EXPECT_THROW(parse_subtitle_time(json("1.2.3s")), std::exception);
}

TEST(SubtitleResponse, ReadsLenientlyAndShifts) {
  // Prose around the array, an object wrapping it, absent ends, "[music]" and the fallbacks.
  const std::string reply = R"js(Sure! Here you go: {"items": [
    {"start": "00:01:02,5", "end": "1:03", "text": "Hello."},
    {"startTime": 70, "content": "No end"},
    {"start": 80, "end": 79, "transcription": "Backwards", "speaker": "Female", "style": "calm"},
    {"start": 90, "end": 95, "text": "[Music]"},
    {"start": 96, "end": 98, "text": "(laughs)", "genderVoice": "Male", "styleVoice": "excited"},
    null, {}
  ]} Thanks.)js";
  // The offset of 175 s moves chunk times to media times: 62.5 becomes 237.5 and "1:03" becomes
  // 238. Of the seven items, "[Music]", the null and the empty object are dropped, which leaves
  // four.
  const auto entries = parse_subtitle_response(reply, 175, false);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_DOUBLE_EQ(entries[0].start, 237.5);
  EXPECT_DOUBLE_EQ(entries[0].end, 238.0);
  // A missing end, or one before its start, is replaced by start + 0.5 s, so an entry never has a
  // negative length.
  EXPECT_DOUBLE_EQ(entries[1].end - entries[1].start, 0.5);
  EXPECT_EQ(entries[1].text, "No end");
  EXPECT_DOUBLE_EQ(entries[2].end - entries[2].start, 0.5);
  EXPECT_EQ(entries[2].gender_voice, "Female");
  EXPECT_EQ(entries[2].style_voice, "calm");
  EXPECT_EQ(entries[3].text, "(laughs)");
  EXPECT_EQ(entries[0].gender_voice, "Unknown");
  EXPECT_FALSE(entries[0].style_voice);

  // A reply that cannot be read is a failure whose text names JSON (so the chunk retries);
  // an empty array is a chunk without speech.
  for (const char* unreadable : {"no array here", "[not json]", R"([{"start": 1, "end": 2, "text": "cut o)",
                                 R"([{"start": 1, "text": "a"}, {"start": 2, "te]xt)", ""}) {
    try {
      parse_subtitle_response(unreadable, 0, false);
      ADD_FAILURE() << "read without an error: " << unreadable;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("JSON"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(parse_subtitle_response("[]", 0, false).empty());
  // This array can be read, but its elements are numbers and not objects. That is an error, while
  // a null among objects is skipped.
  EXPECT_THROW(parse_subtitle_response("[1, 2]", 0, false), std::exception);
  // A translation is preferred only when translating.
  const std::string both = R"([{"start": 1, "end": 2, "text": "Xin chào", "translation": "Hello"}])";
  EXPECT_EQ(parse_subtitle_response(both, 0, true)[0].text, "Hello");
  EXPECT_EQ(parse_subtitle_response(both, 0, false)[0].text, "Xin chào");
}

TEST(OneSentence, SplitsBySentenceEnds) {
  struct Case {
    std::string text;
    double start, end;
    std::vector<std::tuple<std::string, double, double>> pieces;
  };
  // Time is shared out by text length, with the space between sentences counted. "Hello there."
  // has 12 of 25 characters, so it gets 12 / 25 * 4 = 1.92 s and the cut falls at 11.92. Cuts are
  // rounded to milliseconds: 8 / 17 * 8 = 3.7647 becomes 3.765. The last piece ends where the
  // entry ended. Leading dots are dropped from "...Hi!", but a text of dots alone is kept, so the
  // entry does not vanish.
  const std::vector<Case> cases = {
      {"Hello there. How are you?", 10, 14, {{"Hello there.", 10, 11.92}, {"How are you?", 11.92, 14}}},
      // A period inside a number, between the letters of an initialism or after a title
      // ends no sentence.
      {"It costs 3.5 dollars.", 0, 10, {{"It costs 3.5 dollars.", 0, 10}}},
      {"It costs $2.99 and weighs 3.5 kg, says Dr. Smith of the U.S. team.", 0, 6,
       {{"It costs $2.99 and weighs 3.5 kg, says Dr. Smith of the U.S. team.", 0, 6}}},
      {"We met Mr. Lee. He left.", 0, 4, {{"We met Mr. Lee.", 0, 2.5}, {"He left.", 2.5, 4}}},
      {"I live in the U.S. It is big.", 0, 4, {{"I live in the U.S.", 0, 2.483}, {"It is big.", 2.483, 4}}},
      {"Version 2.0.1 is out.", 0, 3, {{"Version 2.0.1 is out.", 0, 3}}},
      // Minimum lengths that do not fit the entry shrink together: no cue ends before it starts.
      {"One. Two. Three. Four. Five. Six.", 0, 2.7,
       {{"One.", 0, 0.45}, {"Two.", 0.45, 0.9}, {"Three.", 0.9, 1.35}, {"Four.", 1.35, 1.8}, {"Five.", 1.8, 2.25},
        {"Six.", 2.25, 2.7}}},
      {"...Hi!", 0, 2, {{"Hi!", 0, 2}}},
      {"...", 0, 2, {{"...", 0, 2}}},
      {"一。二！", 0, 1, {{"一。", 0, 0.9}, {"二！", 0.9, 1}}},
      {"Line one\nLine two", 0, 8, {{"Line one", 0, 3.765}, {"Line two", 3.765, 8}}},  // the line break counts
  };
  for (const auto& c : cases) {
    SubtitleEntry e;
    e.start = c.start;
    e.end = c.end;
    e.text = c.text;
    e.gender_voice = "Male";
    e.style_voice = "calm";
    // Each piece carries the voice fields of the entry it was cut from, which the loop below
    // checks piece by piece.
    const auto out = enforce_one_sentence({e});
    ASSERT_EQ(out.size(), c.pieces.size()) << c.text;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].text, std::get<0>(c.pieces[i])) << c.text;
      EXPECT_NEAR(out[i].start, std::get<1>(c.pieces[i]), 1e-9) << c.text;
      EXPECT_NEAR(out[i].end, std::get<2>(c.pieces[i]), 1e-9) << c.text;
      EXPECT_EQ(out[i].gender_voice, "Male");
      EXPECT_EQ(out[i].style_voice, "calm");
      EXPECT_LE(out[i].start, out[i].end) << c.text;
    }
  }
}

// Where a text splits: closing quotes and brackets stay with the sentence they close.
TEST(OneSentence, ClosingQuotesAndBracketsStayWithTheirSentence) {
  // The Chinese and Japanese rows have no space between sentences, so a split there has to come
  // from the punctuation alone.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"\"I love it.\" She smiled.", {"\"I love it.\"", "She smiled."}},
      {"He said 'stop!' Then he left.", {"He said 'stop!'", "Then he left."}},
      {"\u201CI love it.\u201D She smiled.", {"\u201CI love it.\u201D", "She smiled."}},
      {"\u201C\u4F60\u597D\u3002\u201D\u5979\u8BF4\u3002", {"\u201C\u4F60\u597D\u3002\u201D", "\u5979\u8BF4\u3002"}},
      {"\u300C\u884C\u3053\u3046\u3002\u300D\u5F7C\u306F\u8A00\u3063\u305F\u3002",
       {"\u300C\u884C\u3053\u3046\u3002\u300D", "\u5F7C\u306F\u8A00\u3063\u305F\u3002"}},
      {"\u300E\u306F\u3044\uFF01\u300F\uFF08\u7B11\u3002\uFF09\u6B21\u3002",
       {"\u300E\u306F\u3044\uFF01\u300F", "\uFF08\u7B11\u3002\uFF09", "\u6B21\u3002"}},
      {"Look (see above.) Then go.", {"Look (see above.)", "Then go."}},
      {"[Music playing.] \u00ABOui !\u00BB Go.", {"[Music playing.]", "\u00ABOui !\u00BB", "Go."}},
      {"Is it \"done?\"\" Yes.", {"Is it \"done?\"\"", "Yes."}},
      // Words that go on in lower case after a quoted question or exclamation belong to its
      // sentence; a capital, a line break or an unquoted end still splits.
      {"She asked \"why?\" and left. He stayed.", {"She asked \"why?\" and left.", "He stayed."}},
      {"\u201CStop!\u201D he shouted.", {"\u201CStop!\u201D he shouted."}},
      {"She asked \"why?\" Then she left.", {"She asked \"why?\"", "Then she left."}},
      {"She asked \"why?\"\nand left.", {"She asked \"why?\"", "and left."}},
      {"Why? because.", {"Why?", "because."}},
      {"He said \"stop.\" She did.", {"He said \"stop.\"", "She did."}},
      // A title before a name ends no sentence; an ellipsis does.
      {"Main St. He is nice.", {"Main St. He is nice."}},
      {"Wait... what?", {"Wait...", "what?"}},
  };
  for (const auto& [text, pieces] : cases) {
    // Ten seconds is just a roomy span for the pieces; only their texts are compared here.
    SubtitleEntry e;
    e.start = 0;
    e.end = 10;
    e.text = text;
    const auto out = enforce_one_sentence({e});
    std::vector<std::string> got;
    for (const auto& piece : out) got.push_back(piece.text);
    EXPECT_EQ(got, pieces) << text;
  }
}

TEST(FailedChunkLabel, ShowsTenthsOfASecond) {
  // The stored index counts from 0 and the label from 1, so index 5 reads "chunk 6". Tenths are
  // cut off, not rounded: 3599.96 s shows as 59:59.9, where rounding would give a full hour. The
  // hour part appears only once a time reaches it, as in 1:02:05.2.
  EXPECT_EQ((FailedChunk{5, 350.0, 350.5, "boom"}).describe(), "chunk 6 (05:50.0-05:50.5): boom");
  EXPECT_EQ((FailedChunk{0, 0.0, 175.0, "x"}).describe(), "chunk 1 (00:00.0-02:55.0): x");
  EXPECT_EQ((FailedChunk{30, 3599.96, 3725.25, "x"}).describe(), "chunk 31 (59:59.9-1:02:05.2): x");
}

TEST(SubtitlePrompt, TaskFormsAndOptions) {
  SubtitleOptions plain;
  const auto p = build_subtitle_prompt(plain);
  // The blank line straight after the task shows that no optional instruction slipped in between
  // the steps and the rules.
  EXPECT_NE(p.find("2. Transcribe speech verbatim.\n\nSTRICT RULES:"), std::string::npos);
  EXPECT_EQ(p.find("Detect speaker gender"), std::string::npos);
  EXPECT_TRUE(p.ends_with("]\n"));

  SubtitleOptions tr;
  tr.translate = true;
  tr.target_language = "Vietnamese";
  tr.include_gender = true;
  tr.include_style = true;
  // The gender and style lines must follow the last fixed rule directly and in this order, so the
  // expected text spans all three lines.
  const auto t = build_subtitle_prompt(tr);
  EXPECT_NE(t.find("2. Translate every sentence into Vietnamese."), std::string::npos);
  EXPECT_NE(t.find("MUST contain the Vietnamese translation, NOT the source language"), std::string::npos);
  EXPECT_NE(t.find("silence.\n- Detect speaker gender: Male / Female / Unknown\n- Describe voice style"),
            std::string::npos);

  // A transcript wins over translation: the model aligns instead.
  tr.transcript = "Known words.";
  // Translation is still switched on in these options, so the missing translate step shows that
  // the transcript alone decides the form of the task. The transcript comes last, closed by a row
  // of 31 equals signs.
  const auto a = build_subtitle_prompt(tr);
  EXPECT_EQ(a.find("Translate every sentence"), std::string::npos);
  EXPECT_NE(a.find("VERBATIM from the original transcript"), std::string::npos);
  EXPECT_TRUE(a.ends_with("]\n\n\n=== ORIGINAL TRANSCRIPT ===\nKnown words.\n" + std::string(31, '=')));
}

// Cutting re-encodes: a stream copy would start at the keyframe before the cut (here the
// file's only one, at 0), so every later chunk would carry audio from too early.
TEST(ChunkCut, StartsExactlyAtTheCut) {
  TempDir dir;
  const fs::path video = dir / "one_keyframe.mp4";
  // The sound is silent but for a tone from second 7 to second 8. With 5 frames a second for 12 s
  // there are 60 frames, far below the keyframe interval of 1000, so no regular keyframe falls
  // near the cut.
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "color=c=blue:s=32x32:r=5:d=12", "-f", "lavfi", "-i",
                                   "aevalsrc='if(between(t,7,8),sin(2*PI*440*t),0)':s=8000:d=12", "-g", "1000",
                                   "-c:v", "libx264", "-c:a", "aac", "-shortest", video.string()}));
  const fs::path chunk = dir / "chunk.mp3";
  ASSERT_TRUE(extract_chunk(video, 5, 6, chunk));
  const std::string pcm = testing::decode_s16le(chunk, 4000);
  std::size_t first_loud = std::string::npos;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    // Samples are 16-bit with the low byte first. The bytes go through unsigned char because a
    // negative char would be sign-extended and spoil the high byte when the two are joined.
    const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) | (static_cast<unsigned char>(pcm[i + 1]) << 8));
    // The threshold of 3000, out of a full scale of 32767, passes over the faint noise lossy
    // coding can leave in silence.
    if (std::abs(v) > 3000) {
      first_loud = i / 2;
      break;
    }
  }
  ASSERT_NE(first_loud, std::string::npos);
  // The cut starts at 5 s and the tone at 7 s, so the tone must begin 2 s into the chunk. A chunk
  // that began at the keyframe at 0 would carry it 7 s in.
  EXPECT_NEAR(static_cast<double>(first_loud) / 4000.0, 2.0, 0.1);
  // Two bytes make a sample and 4000 samples make a second, so this is the chunk's length in
  // seconds.
  EXPECT_NEAR(pcm.size() / 2 / 4000.0, 6.0, 0.2);
  // A failed cut is reported by the return value and must not leave a file that could be taken for
  // a chunk.
  EXPECT_FALSE(extract_chunk(dir / "missing.mp4", 0, 5, dir / "x.mp3"));
  EXPECT_FALSE(fs::exists(dir / "x.mp3"));
}

// The fake file and model service. An upload names its chunk ("chunk_<i>.m4a"); the
// model answers for that chunk with two sentences at 1..5 s of the chunk.
class FakeGemini {
 public:
  // Plays the service's steps in order: an upload request gets a session address, the session
  // takes the bytes and names the file, a poll reports it ready, the model answers for it, and a
  // delete is recorded. The chunk number travels along in the session address, then in the file's
  // name and address, so each step knows its chunk without shared state. Chunks may be processed
  // at the same time, so the records are changed under the mutex.
  FakeGemini() {
    server.on("POST", "/upload/v1beta/files", [this](const RecordedRequest& r) {
      const std::string key = r.param("key");
      {
        std::lock_guard lock(mutex);
        // Counted before the key is judged, so a refused upload counts too; the tests on exhausted
        // keys depend on that.
        ++uploads_by_key[key];
      }
      if (key == exhausted_key) return Answer::with_status(429, R"({"error": {"status": "RESOURCE_EXHAUSTED"}})");
      std::smatch m;
      const std::string name = r.json()["file"].value("display_name", "");
      // The match holds iterators into the searched string, so the name has to be a variable that
      // lives until m[1] has been read.
      std::regex_search(name, m, std::regex("chunk_([0-9]+)"));
      return Answer::json(json{{"ok", true}}).header("X-Goog-Upload-URL", server.base_url() + "/upload/session/" + m[1].str());
    });
    server.on_pattern("POST", "/upload/session/([0-9]+)", [this](const RecordedRequest& r) {
      {
        std::lock_guard lock(mutex);
        uploaded_bytes.push_back(r.body.size());
      }
      const std::string i = r.matches[1];
      // PROCESSING makes the generator poll before it may use the file; the first poll already
      // answers ACTIVE.
      return Answer::json(json{{"file", {{"name", "files/c" + i}, {"uri", "https://files.test/c" + i}, {"state", "PROCESSING"}}}});
    });
    server.on_pattern("GET", "/v1beta/files/c([0-9]+)", Answer::json(json{{"state", "ACTIVE"}}));
    server.on_pattern("DELETE", "/v1beta/files/c([0-9]+)", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      deleted.push_back(r.path);
      return Answer::json(json::object());
    });
    server.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", [this](const RecordedRequest& r) {
      // A failing answer returns before the generation count below, so tests of failing statuses
      // count uploads instead.
      if (generate_status != 200) return Answer::with_status(generate_status, generate_body);
      const std::string uri = r.json()["contents"][0]["parts"][0]["fileData"].value("fileUri", "");
      const std::string i = uri.substr(uri.rfind('c') + 1);
      // Both sentences come as one entry from 1 to 5 s, so a run must split it as well as shift
      // it.
      std::string reply = json::array({json{{"start", 1.0}, {"end", 5.0},
                                            {"text", "Chunk " + i + " speaks. Then it stops."},
                                            {"genderVoice", "Female"}}})
                              .dump();
      {
        std::lock_guard lock(mutex);
        ++generations_by_chunk[i];
        // A positive count is used up one reply at a time and ends at 0, after which replies are
        // whole; -1 is never counted down, so each reply stays cut.
        if (auto it = cut_replies.find(i); it != cut_replies.end() && it->second != 0) {
          if (it->second > 0) --it->second;
          reply = reply.substr(0, reply.size() / 2);  // cut off in the middle of the array
        }
      }
      return Answer::json(json{{"candidates", json::array({json{{"content", {{"parts", json::array({json{{"text", reply}}})}}}}})}});
    });
  }

  SubtitleServices services() const {
    SubtitleServices s;
    s.gemini_base_url = server.base_url();
    // Pauses of a few milliseconds keep polling and repeated attempts from slowing the tests.
    s.poll_interval = std::chrono::milliseconds(5);
    s.retry_pause = std::chrono::milliseconds(5);
    s.seed = 7;
    return s;
  }

  FakeServer server;
  std::string exhausted_key;
  int generate_status = 200;
  std::string generate_body = "API key not valid";
  std::mutex mutex;
  std::map<std::string, int> uploads_by_key;
  std::vector<std::size_t> uploaded_bytes;
  std::vector<std::string> deleted;
  std::map<std::string, int> cut_replies;  // chunk index -> how many cut replies (-1: always)
  // Cut replies are counted as well, so this is the number of attempts that reached the model with
  // a 200 answer.
  std::map<std::string, int> generations_by_chunk;
};

class GenerationRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The six-minute tone is made once and shared by the tests of the suite. The folder is held by
    // pointer so that it is created and deleted by these two hooks and not at program start and
    // exit.
    dir_ = new TempDir;
    tone_ = testing::make_tone(*dir_ / "tone.wav", 360);
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
  static fs::path tone_;
  // A new fake for each test, so its counts and recorded requests start at zero.
  FakeGemini gemini;
  std::vector<SubtitleProgress> reports;
  SubtitleOptions options() {
    SubtitleOptions o;
    // The callback holds a pointer to the fixture, so the options must not be used after the test
    // has ended.
    o.on_progress = [this](const SubtitleProgress& p) { reports.push_back(p); };
    return o;
  }
};
TempDir* GenerationRun::dir_ = nullptr;
fs::path GenerationRun::tone_;

TEST_F(GenerationRun, ThreeChunksShiftedAndSplit) {
  // The blank key is ignored: three keys go in, and two statuses come out below.
  SubtitleGenerator gen({"key-a", "  ", "key-b"}, gemini.services());
  const auto entries = gen.generate_from_video(tone_, options());
  ASSERT_EQ(entries.size(), 6u);
  const double starts[] = {0, 175, 350};
  // Entries come back in the order of the media, whichever chunk finished first, so chunk c owns
  // entries 2c and 2c + 1. The last chunk starts at 350 s, which puts its sentences between 351
  // and 355.
  for (int c = 0; c < 3; ++c) {
    const auto& first = entries[static_cast<std::size_t>(2 * c)];
    const auto& second = entries[static_cast<std::size_t>(2 * c + 1)];
    EXPECT_EQ(first.text, "Chunk " + std::to_string(c) + " speaks.");
    EXPECT_EQ(second.text, "Then it stops.");
    EXPECT_DOUBLE_EQ(first.start, starts[c] + 1.0);
    EXPECT_DOUBLE_EQ(second.end, starts[c] + 5.0);
    // The pieces of a split entry share their cut, so no gap or overlap appears between them.
    EXPECT_DOUBLE_EQ(first.end, second.start);
    EXPECT_EQ(first.gender_voice, "Female");
  }
  EXPECT_EQ(gen.key_statuses(), (std::vector<std::string>{"alive", "alive"}));
  // Each uploaded chunk was deleted, and the run's folder is gone.
  std::sort(gemini.deleted.begin(), gemini.deleted.end());
  EXPECT_EQ(gemini.deleted, (std::vector<std::string>{"/v1beta/files/c0", "/v1beta/files/c1", "/v1beta/files/c2"}));
  EXPECT_FALSE(gen.last_work_folder().empty());
  EXPECT_FALSE(fs::exists(gen.last_work_folder()));
  // The last chunk holds only the 10 s left: its upload is far smaller than a full one.
  ASSERT_EQ(gemini.uploaded_bytes.size(), 3u);
  // After sorting, the smallest upload is first and the largest last, whatever order the chunks
  // arrived in. The short chunk holds 10 s against 175, a ratio of 17.5; asking only for a factor
  // of 5 leaves room for container overhead.
  std::sort(gemini.uploaded_bytes.begin(), gemini.uploaded_bytes.end());
  EXPECT_LT(gemini.uploaded_bytes[0] * 5, gemini.uploaded_bytes[2]);

  // One report at the start, one for each finished chunk and one at the end. The last chunk
  // reaches 95 percent, which keeps the closing report distinct.
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].stage, "Processing 3 chunks...");
  EXPECT_EQ(reports[0].percentage, 5);
  EXPECT_EQ(reports[1].stage, "Chunk 1/3 completed");
  EXPECT_EQ(reports[1].percentage, 38);
  EXPECT_EQ(reports[3].percentage, 95);
  EXPECT_EQ(reports[4].stage, "Complete!");
  EXPECT_EQ(reports[4].completed_chunks, 3);
}

TEST_F(GenerationRun, ACutReplyIsRetriedAndAChunkThatStillFailsLeavesTheRunPartial) {
  // Once: the retry reads the whole reply and the run is complete.
  gemini.cut_replies["1"] = 1;
  {
    SubtitleGenerator gen({"key-a"}, gemini.services());
    const SubtitleRun run = gen.generate(tone_, options());
    EXPECT_EQ(run.entries.size(), 6u);
    EXPECT_TRUE(run.complete());
    // Two generations: the cut reply and the whole one that replaced it.
    EXPECT_EQ(gemini.generations_by_chunk["1"], 2);
    EXPECT_EQ(reports.back().stage, "Complete!");
  }
  // Always: the chunk fails after its attempts, is named with its stretch of media, and
  // the run never reports itself complete.
  reports.clear();
  gemini.cut_replies["1"] = -1;
  // The fake lives on from the run above, so its counts must be cleared for the three attempts
  // below to be this run's alone.
  gemini.generations_by_chunk.clear();
  SubtitleGenerator gen({"key-a"}, gemini.services());
  const SubtitleRun run = gen.generate(tone_, options());
  // Two chunks of two sentences each are kept; one failed chunk does not cost the others their
  // entries.
  EXPECT_EQ(run.entries.size(), 4u);
  EXPECT_EQ(gemini.generations_by_chunk["1"], 3);  // one key: three attempts
  ASSERT_EQ(run.failed.size(), 1u);
  EXPECT_EQ(run.failed[0].index, 1);
  EXPECT_FALSE(run.complete());
  // The label names the last answer's cause.
  const std::string label =
      "chunk 2 (02:55.0-05:50.0): Failed to process chunk after all retries: The model's reply holds no JSON array: ";
  EXPECT_TRUE(run.failed[0].describe().starts_with(label)) << run.failed[0].describe();
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) EXPECT_NE(r.stage, "Complete!");
  // The closing report still reaches 100 percent, so a caller has to tell a partial run by its
  // stage text or by complete(), not by the percentage.
  EXPECT_TRUE(reports.back().stage.starts_with("Partial: 1 of 3 chunks failed: " + label)) << reports.back().stage;
  EXPECT_EQ(reports.back().percentage, 100);
}

// A chunk that still fails after its attempts names the last answer's cause (status and
// message), in its label and in the log.
TEST_F(GenerationRun, AFailedChunkNamesTheLastAnswersCause) {
  gemini.generate_status = 503;
  gemini.generate_body = R"({"error": {"code": 503, "message": "The model is overloaded.", "status": "UNAVAILABLE"}})";
  log::Capture log;
  SubtitleGenerator gen({"key-a"}, gemini.services());
  const std::string cause = "Failed to process chunk after all retries: Service unavailable (503): The model is overloaded.";
  // With every chunk failing there is nothing to return, so generate() throws the cause instead of
  // giving a partial run. The thrown text has no chunk label; the log line has it.
  try {
    gen.generate(tone_, options());
    ADD_FAILURE() << "generated";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), cause);
  }
  EXPECT_TRUE(log.contains("chunk 2 (02:55.0-05:50.0): " + cause)) << log.text();
  // The key goes along with each request, so this guards against it reaching the log through an
  // error text.
  EXPECT_FALSE(log.contains("key-a")) << log.text();
}

TEST_F(GenerationRun, ExhaustedKeyIsRetiredForTheRun) {
  gemini.exhausted_key = "key-dead";
  auto o = options();
  // One chunk at a time lets the first refusal retire the key before the next chunk picks one.
  // With several at once, more than one chunk could try the dead key.
  o.concurrency = 1;
  SubtitleGenerator gen({"key-dead", "key-good"}, gemini.services());
  const auto entries = gen.generate_from_video(tone_, o);
  EXPECT_EQ(entries.size(), 6u);
  EXPECT_EQ(gen.key_statuses(), (std::vector<std::string>{"dead", "alive"}));
  // At most one and not exactly one: which key is tried first is left open here. The good key
  // still has to carry all three chunks.
  EXPECT_LE(gemini.uploads_by_key["key-dead"], 1);
  EXPECT_EQ(gemini.uploads_by_key["key-good"], 3);
}

TEST_F(GenerationRun, OnlyKeyExhaustedFailsEveryChunkWithItsCause) {
  gemini.exhausted_key = "key-only";
  auto o = options();
  o.concurrency = 1;
  SubtitleGenerator gen({"key-only"}, gemini.services());
  try {
    gen.generate_from_video(tone_, o);
    FAIL() << "a run whose chunks all fail is an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "All API keys are exhausted");
  }
  // The first chunk's refusal retires the only key, so the other two chunks fail without sending a
  // request.
  EXPECT_EQ(gemini.uploads_by_key["key-only"], 1);
  EXPECT_FALSE(fs::exists(gen.last_work_folder()));
}

// What a failed answer means is decided by its status, not by the words of its text: a 500
// that mentions 429 and JSON neither retires the key nor is retried; a quota under 403
// retires it; a 503 is tried again.
TEST_F(GenerationRun, FailedAnswersAreJudgedByTheirStatus) {
  struct Case {
    int status;
    const char* body;
    const char* key_status;
    int uploads;  // one key, one chunk at a time, three chunks
  };
  // Each attempt uploads the chunk again, so uploads count attempts. A status that is not retried
  // gives one for each of three chunks, a 503 gives 3 chunks * 3 attempts = 9, and a key retired
  // on the first chunk stops at 1.
  const Case cases[] = {
      {500, "backend said 429 while reading the json", "alive", 3},
      {400, "Invalid JSON payload received", "alive", 3},
      {403, "Quota exceeded for this project", "dead", 1},
      {503, "overloaded", "alive", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // A fake of its own for each row, since counts carried over from the row before would spoil
    // the upload check.
    FakeGemini fake;
    fake.generate_status = c.status;
    fake.generate_body = c.body;
    auto o = options();
    o.concurrency = 1;
    SubtitleGenerator gen({"key-a"}, fake.services());
    EXPECT_THROW(gen.generate_from_video(tone_, o), Error);
    EXPECT_EQ(gen.key_statuses(), (std::vector<std::string>{c.key_status}));
    EXPECT_EQ(fake.uploads_by_key["key-a"], c.uploads);
  }
}

TEST_F(GenerationRun, AllChunksFailingIsAnErrorWithTheFirstCauseAndUploadsAreDeleted) {
  gemini.generate_status = 400;
  SubtitleGenerator gen({"key-a"}, gemini.services());
  try {
    gen.generate_from_video(tone_, options());
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // rfind with position 0 can match only at the start, so this is a prefix test; text may follow
    // the cause.
    EXPECT_EQ(std::string(e.what()).rfind("API error 400: API key not valid", 0), 0u) << e.what();
  }
  // A 400 is not retried, so three chunks make three uploads, and each of them has to be removed
  // from the service.
  EXPECT_EQ(gemini.deleted.size(), 3u);  // also when the generation failed
  EXPECT_FALSE(fs::exists(gen.last_work_folder()));
}

TEST_F(GenerationRun, StopAfterFirstBatchKeepsItsEntries) {
  auto o = options();
  o.concurrency = 0;  // counts as 1
  int batches = 0;
  // The check is asked before each batch, and a batch here is one chunk. The first call returns
  // false and lets chunk 0 through; the second returns true and ends the run before chunk 1.
  o.stop_check = [&] { return ++batches == 2; };
  SubtitleGenerator gen({"key-a"}, gemini.services());
  const auto entries = gen.generate_from_video(tone_, o);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "Chunk 0 speaks.");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2].stage, "Stopped by user");
  // The stop report repeats the progress reached after one of three chunks and carries no chunk
  // total. A stopped run still closes with "Complete!", so the report before it is what tells the
  // two apart.
  EXPECT_EQ(reports[reports.size() - 2].percentage, 38);
  EXPECT_FALSE(reports[reports.size() - 2].total_chunks);
  EXPECT_EQ(reports.back().stage, "Complete!");
  EXPECT_FALSE(fs::exists(gen.last_work_folder()));
}

TEST_F(GenerationRun, RunLevelErrors) {
  SubtitleGenerator gen({"key-a"}, gemini.services());
  const fs::path missing = *dir_ / "nope.mp4";
  try {
    gen.generate_from_video(missing, options());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(std::string(e.what()), "Video not found: " + missing.string());
  }
  // The file exists, so it passes the check for a missing video and fails only when its duration
  // is read.
  const fs::path junk = *dir_ / "junk.mp4";
  calderix::testing::write_file(junk, "not media");
  try {
    gen.generate_from_video(junk, options());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Could not determine video duration");
  }
  // Both errors must be found before anything is sent to the service.
  EXPECT_EQ(gemini.server.request_count(), 0u);
}

}  // namespace
}  // namespace calderix::media
