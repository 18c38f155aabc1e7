// Script generation from a video: upload, processing, generation and clean-up against a
// fake Gemini file store.
#include "core/ai/script_generator.h"

#include "ai_fakes.h"
#include "core/ai/gemini_client.h"
#include "core/ai/script_prompts.h"
#include "fakes/test_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace calderix::ai {
namespace {

using namespace calderix::ai::testing;
using calderix::testing::FakeServer;
using calderix::testing::RecordedRequest;
using calderix::testing::TempDir;

// seg_1 has a scene description for the no-text sentence to be added to; seg_2 has neither ratio
// nor prompt_video, which shows what is filled in and what is left out.
constexpr const char* kDoc =
    R"({"title": "Clip", "summary": "S", "hashtags": "#a #b #c", "content": [
        {"segmentId": "seg_1", "prompt_video": {"scene": {"description": "Anime style of a cat"}}},
        {"segmentId": "seg_2"}]})";

// A test starts with a small video file, a fake server with the whole successful run scripted, and
// a sleeper that records waits. It can then replace single routes, run what generator() returns
// with options(), and read calls(), stages or the sleeper afterwards.
class ScriptFromVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    video = dir / "my_clip.webm";
    // The length is passed because the text holds a zero byte, at which a plain C string would
    // end: 4 + 11 + 2 bytes make the 17 that the upload must announce.
    calderix::testing::write_file(video, std::string("\x1a\x45\xdf\xa3video-bytes\0\x01", 17));
    script_routes();
  }
  // A fresh server with the happy path scripted.
  void script_routes() {
    // Replacing the server drops the old routes and recorded requests. It must exist before the
    // routes are set, as the upload address in the first answer is made from its base address.
    srv = std::make_unique<FakeServer>();
    FakeServer& server = *srv;
    server.on("POST", "/upload/v1beta/files",
              Answer::json(json{{"ok", true}}).header("X-Goog-Upload-URL", server.base_url() + "/upload/session/42"));
    server.on("POST", "/upload/session/42", Answer::json(json::parse(
        R"({"file": {"name": "files/abc-1", "uri": "https://files.example/abc-1", "state": "PROCESSING"}})")));
    // Two answers in turn: one poll that must go on waiting and one that ends it.
    server.on("GET", "/v1beta/files/abc-1",
              std::vector<Answer>{Answer::json(json{{"state", "PROCESSING"}}), Answer::json(json{{"state", "ACTIVE"}})});
    server.on("POST", kGenPath, gemini_text(kDoc));
    server.on("DELETE", "/v1beta/files/abc-1", Answer::json(json::object()));
  }
  FakeServer& server() const { return *srv; }

  // Takes the server's address at the time of the call, so a generator made before script_routes()
  // would still point at the replaced server. With polls 2 s apart, 450 of them come to 900 s.
  ScriptGenerator generator(const std::string& model = "gemini-2.5-flash", int max_polls = 450) {
    ScriptServices s;
    s.gemini_url = server().base_url();
    s.sleeper = &sleeper;
    s.max_status_polls = max_polls;
    return ScriptGenerator(kKey, model, s);
  }
  ScriptOptions options() {
    ScriptOptions o;
    o.on_progress = [this](const json& p) { stages.push_back(p["stage"].get<std::string>() + "@" + p["percentage"].dump()); };
    return o;
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server().requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Turns the outcome into a text to compare. Cancellation is caught first, so that it is told
  // apart from an error by type and not by message. A run that succeeds gives "no error", which
  // then fails the caller's comparison.
  std::string run_expecting_failure(ScriptGenerator g, const ScriptOptions& o) {
    try {
      g.generate_from_video(video, o);
    } catch (const GenerationCancelled&) {
      return "cancelled";
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  TempDir dir;
  std::filesystem::path video;
  std::unique_ptr<FakeServer> srv;
  FakeSleeper sleeper;
  std::vector<std::string> stages;
};

TEST_F(ScriptFromVideoTest, UploadsPollsGeneratesAndDeletes) {
  ScriptOptions o = options();
  o.aspect_ratio = "16:9";
  o.no_text_in_video = true;
  const json doc = generator().generate_from_video(video, o);

  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /upload/v1beta/files", "POST /upload/session/42",
                                               "GET /v1beta/files/abc-1", "GET /v1beta/files/abc-1",
                                               "POST " + std::string(kGenPath), "DELETE /v1beta/files/abc-1"}));
  // This copy must stay alive as long as start and upload, which refer into it.
  const auto reqs = server().requests();
  for (const auto& r : reqs) EXPECT_EQ(r.param("key"), kKey) << r.method << " " << r.path;

  const RecordedRequest& start = reqs[0];
  EXPECT_EQ(start.header("X-Goog-Upload-Protocol"), "resumable");
  EXPECT_EQ(start.header("X-Goog-Upload-Command"), "start");
  EXPECT_EQ(start.header("X-Goog-Upload-Header-Content-Length"), "17");
  EXPECT_EQ(start.header("X-Goog-Upload-Header-Content-Type"), "video/webm");
  EXPECT_EQ(start.json(), json::parse(R"({"file": {"display_name": "my_clip.webm"}})"));

  const RecordedRequest& upload = reqs[1];
  EXPECT_EQ(upload.header("X-Goog-Upload-Command"), "upload, finalize");
  EXPECT_EQ(upload.header("X-Goog-Upload-Offset"), "0");
  EXPECT_EQ(upload.header("Content-Type"), "video/webm");
  EXPECT_EQ(upload.body, calderix::testing::read_file(video));

  // Index 4 is the generation request: two upload calls and two polls come before it.
  const json gen = reqs[4].json();
  EXPECT_EQ(gen["contents"][0]["parts"][0],
            json::parse(R"({"fileData": {"mimeType": "video/webm", "fileUri": "https://files.example/abc-1"}})"));
  EXPECT_EQ(gen["contents"][0]["parts"][1]["text"], build_video_analysis_prompt(o));
  EXPECT_EQ(gen["safetySettings"].size(), 4u);
  EXPECT_EQ(gen["generationConfig"]["responseMimeType"], "application/json");

  // Two waits of 2 s: before each status poll.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
  EXPECT_EQ(stages, (std::vector<std::string>{"Uploading video to Gemini...@10", "Uploading video file...@20",
                                              "Processing video...@30", "Analyzing video content...@50",
                                              "Generating script from video...@70", "Complete!@100"}));
  EXPECT_EQ(doc["title"], "Clip");
  EXPECT_EQ(doc["hashtags"], "#a #b #c");
  // seg_2 came without a ratio and gets the one from the options.
  EXPECT_EQ(doc["content"][1]["aspectRatio"], "16:9");
  EXPECT_EQ(doc["content"][0]["prompt_video"]["scene"]["description"],
            std::string("Anime style of a cat") + ScriptGenerator::NO_TEXT_SENTENCE);
  EXPECT_FALSE(doc["content"][1].contains("prompt_video"));
}

TEST_F(ScriptFromVideoTest, FailuresAreReportedOnceAndTheUploadIsDeleted) {
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> script;
    // In the refused generation the server's text is cut from 350 to 300 characters, and a key
    // echoed by the server is shown as AIza... instead.
    std::string expected;
    // True when the failure comes after the upload has returned a file name. If the start or the
    // upload itself is refused, there is nothing to delete.
    bool deleted;
  } cases[] = {
      {"processing failed",
       [](FakeServer& s) { s.on("GET", "/v1beta/files/abc-1", Answer::json(json{{"state", "FAILED"}})); },
       "Video analysis failed: Video processing failed", true},
      {"generation refused",
       [](FakeServer& s) { s.on("POST", kGenPath, Answer::with_status(400, std::string(350, 'e'))); },
       "Video analysis failed: Generation failed: " + std::string(300, 'e'), true},
      {"no candidates",
       [](FakeServer& s) { s.on("POST", kGenPath, Answer::json(json{{"candidates", json::array()}})); },
       "Video analysis failed: Could not parse AI response as JSON. Response preview: ...", true},
      {"upload refused",
       [](FakeServer& s) { s.on("POST", "/upload/session/42", Answer::with_status(413, "too big")); },
       "Video analysis failed: Failed to upload: too big", false},
      {"start refused",
       [](FakeServer& s) { s.on("POST", "/upload/v1beta/files", Answer::with_status(400, "API key not valid")); },
       "Video analysis failed: Failed to initiate upload: API key not valid", false},
      {"answer echoing the key",
       [](FakeServer& s) { s.on("POST", "/upload/v1beta/files", Answer::with_status(400, std::string("bad key ") + kKey)); },
       "Video analysis failed: Failed to initiate upload: bad key AIza...", false},
  };
  for (auto& c : cases) {
    script_routes();  // each case on a server of its own
    c.script(server());
    EXPECT_EQ(run_expecting_failure(generator(), options()), c.expected) << c.name;
    const auto cs = calls();
    const bool deleted = std::find(cs.begin(), cs.end(), "DELETE /v1beta/files/abc-1") != cs.end();
    EXPECT_EQ(deleted, c.deleted) << c.name;
  }
}

TEST_F(ScriptFromVideoTest, NetworkFailureDuringGenerationIsPrefixedOnceAndCleansUp) {
  server().on("POST", kGenPath, Answer::drop());
  const std::string what = run_expecting_failure(generator(), options());
  EXPECT_TRUE(what.starts_with("Video analysis failed: POST ")) << what;
  // Searching from index 1 passes over the prefix at the start and would find a second one.
  EXPECT_EQ(what.find("Video analysis failed: ", 1), std::string::npos) << what;
  // The message names the request that failed, and the key travels as a parameter of that request,
  // so it has to be kept out of the text.
  EXPECT_EQ(what.find(kKey), std::string::npos) << what;
  EXPECT_EQ(calls().back(), "DELETE /v1beta/files/abc-1");
}

TEST_F(ScriptFromVideoTest, BareArrayAnswerBecomesADocument) {
  server().on("POST", kGenPath, gemini_text(R"([{"segmentId": "seg_1"}])"));
  // The options set no ratio here, so 9:16 is the default, and the title is a stock one because a
  // bare list has none.
  const json doc = generator().generate_from_video(video, options());
  EXPECT_EQ(doc["title"], "Generated Script");
  EXPECT_EQ(doc["content"][0]["aspectRatio"], "9:16");
}

TEST_F(ScriptFromVideoTest, StatusPollOtherThan200EndsPolling) {
  server().on("GET", "/v1beta/files/abc-1", Answer::with_status(500, "oops"));
  // A refused status poll is no failure of the run: it ends the waiting after one try, and
  // generation goes ahead with the uploaded file.
  const json doc = generator().generate_from_video(video, options());
  EXPECT_EQ(doc["title"], "Clip");
  EXPECT_EQ(calls()[2], "GET /v1beta/files/abc-1");
  EXPECT_EQ(calls()[3], "POST " + std::string(kGenPath));
}

TEST_F(ScriptFromVideoTest, MissingStatesDefault) {
  // No state in the upload answer: processing; none in the poll answer: active.
  server().on("POST", "/upload/session/42",
            Answer::json(json::parse(R"({"file": {"name": "files/abc-1", "uri": "u"}})")));
  server().on("GET", "/v1beta/files/abc-1", Answer::json(json::object()));
  generator().generate_from_video(video, options());
  // The missing state after the upload costs one wait and one poll; the poll's missing state then
  // ends the waiting.
  EXPECT_EQ(sleeper.sleeps().size(), 1u);
}

TEST_F(ScriptFromVideoTest, PollingIsBounded) {
  server().on("GET", "/v1beta/files/abc-1", Answer::json(json{{"state", "PROCESSING"}}));
  EXPECT_EQ(run_expecting_failure(generator("gemini-2.5-flash", 3), options()),
            "Video analysis failed: Video processing timed out");
  EXPECT_EQ(sleeper.sleeps().size(), 3u);
  EXPECT_EQ(calls().back(), "DELETE /v1beta/files/abc-1");
}

TEST_F(ScriptFromVideoTest, CancelWhileProcessingDeletesTheUpload) {
  CancelToken cancel;
  server().on("GET", "/v1beta/files/abc-1", [&](const RecordedRequest&) {
    // Cancelling from inside the handler places the cancellation while the first poll is under
    // way.
    cancel.cancel();
    return Answer::json(json{{"state", "PROCESSING"}});
  });
  EXPECT_THROW(generator().generate_from_video(video, options(), &cancel), GenerationCancelled);
  const auto cs = calls();
  // The clean-up request must go out even though the token is already cancelled.
  EXPECT_EQ(cs.back(), "DELETE /v1beta/files/abc-1");
  EXPECT_EQ(std::count(cs.begin(), cs.end(), "POST " + std::string(kGenPath)), 0);
}

TEST_F(ScriptFromVideoTest, DeletionFailureIsIgnored) {
  // Clean-up comes after the model has answered, so a lost connection there must not cost the
  // caller the script.
  server().on("DELETE", "/v1beta/files/abc-1", Answer::drop());
  EXPECT_EQ(generator().generate_from_video(video, options())["title"], "Clip");
}

TEST_F(ScriptFromVideoTest, FileTypesAndUnreadableFiles) {
  // The extension decides, in upper or lower case; an unknown or missing one counts as mp4.
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {{"clip.mp4", "video/mp4"}, {"clip.MOV", "video/quicktime"}, {"clip.xyz", "video/mp4"},
               {"clip", "video/mp4"},     {"clip.mkv", "video/x-matroska"}};
  for (const auto& c : cases) EXPECT_EQ(video_mime_type(c.name), c.mime) << c.name;

  video = dir / "missing.mp4";
  // The message has the file name without its directory, and the file is tried before anything is
  // sent.
  EXPECT_EQ(run_expecting_failure(generator(), options()),
            "Video analysis failed: Cannot read video file: missing.mp4");
  EXPECT_EQ(server().request_count(), 0u);
}

// The model name does not stop or divert the run: the first request still reaches the Gemini
// server, and the error is that server's refusal.
TEST_F(ScriptFromVideoTest, DeepSeekModelIsSentToGeminiAndRefused) {
  server().on("POST", "/upload/v1beta/files", Answer::with_status(400, R"({"error": "model"})"));
  EXPECT_EQ(run_expecting_failure(generator("deepseek-chat"), options()),
            R"(Video analysis failed: Failed to initiate upload: {"error": "model"})");
}

TEST_F(ScriptFromVideoTest, KeyGoesOnlyToTheServiceOrigin) {
  // A second server listens on another port and so is another origin. The upload goes where the
  // header says, with its query kept, but the key is not added for that address.
  FakeServer elsewhere;
  elsewhere.on("POST", "/session", Answer::json(json::parse(R"({"file": {"name": "files/abc-1", "uri": "u", "state": "ACTIVE"}})")));
  server().on("POST", "/upload/v1beta/files",
            Answer::json(json::object()).header("X-Goog-Upload-URL", elsewhere.base_url() + "/session?upload_id=9"));
  generator().generate_from_video(video, options());
  ASSERT_EQ(elsewhere.request_count(), 1u);
  const auto r = elsewhere.requests()[0];
  EXPECT_EQ(r.param("upload_id"), "9");
  EXPECT_EQ(r.param("key"), "");
}

TEST_F(ScriptFromVideoTest, UploadAddressThatNamesTheKeyGetsItOnce) {
  // This address belongs to the service and already holds the key, so a second copy must not be
  // added.
  server().on("POST", "/upload/v1beta/files",
              Answer::json(json::object())
                  .header("X-Goog-Upload-URL",
                          server().base_url() + "/upload/session/42?key=" + kKey + "&upload_id=7"));
  generator().generate_from_video(video, options());
  const RecordedRequest up = server().requests().at(1);
  EXPECT_EQ(up.path, "/upload/session/42");
  EXPECT_EQ(up.param("upload_id"), "7");
  // Counted in the raw target, because reading the parameter by name would not show that it was
  // sent twice.
  std::size_t keys = 0;
  for (auto pos = up.target.find("key="); pos != std::string::npos; pos = up.target.find("key=", pos + 1)) ++keys;
  EXPECT_EQ(keys, 1u) << up.target;
}

}  // namespace
}  // namespace calderix::ai
