// Prompt sanitizer routes against the running server with a fake Gemini behind them.
#include "api_test_support.h"
#include "core/api/content_routes.h"
#include "core/util/codec.h"
#include "core/util/time_util.h"
#include "fakes/fake_server.h"

namespace calderix::api::testing {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::RecordedRequest;

// Posts bodies to the single and batch sanitize routes of a running server whose model calls go to
// a fake HTTP server. The fixture points the services at the fake and starts the server; the tests
// then compare the status, the detail and the requests the fake recorded. The fake chooses its
// answer from the request: the key "bad" and prompts holding "fail" are refused, so a test picks
// success, a move to the next key or a failure by what it sends. Tests that need another answer
// register one for the same path.
constexpr const char* kPath = "/v1beta/models/gemini-2.5-flash:generateContent";

// The model's result is JSON written as text inside the JSON answer, so v is dumped to a string
// and placed at candidates[0].content.parts[0].text; the reader has to parse twice.
Answer gemini_json(const json& v) {
  return Answer::json(json{{"candidates", json::array({json{{"content", {{"parts", json::array({json{{"text", v.dump()}}})}}}}})}});
}

std::string instruction_of(const RecordedRequest& r) { return r.json()["contents"][0]["parts"][0]["text"]; }

class SanitizerRoutesTest : public ApiServerTest {
 protected:
  void SetUp() override {
    ApiServerTest::SetUp();
    ContentRouteServices s;
    s.sanitizer.gemini_url = gemini.base_url();
    // Waits go to the fake sleeper. The services hold a pointer to this fixture's member, so
    // TearDown has to reset them before the fixture is destroyed.
    s.sanitizer.sleeper = &sleeper;
    set_content_route_services_for_testing(s);
    // Echoes the prompt it was sent back as sanitized, unless the key is "bad" or the
    // prompt says "fail".
    gemini.on("POST", kPath, [](const RecordedRequest& r) {
      // The key is looked at before the prompt: "bad" gets 429 whatever the prompt says, which
      // makes the sanitizer go on to the next key in the list.
      if (r.param("key") == "bad") return Answer::with_status(429, "quota");
      const std::string text = instruction_of(r);
      // The search covers the instruction's own wording too, so a template that held "fail" would
      // turn every prompt into a refusal.
      if (text.find("fail") != std::string::npos) return Answer::with_status(400, "refused");
      // The result is the fixed word "clean", so a reply that holds it took the model's answer and
      // not the prompt it was given.
      return gemini_json({{"sanitized_prompt", "clean"}, {"changes_made", json::array()}, {"violations_found", json::array()}});
    });
    port = start_server();
  }
  void TearDown() override {
    // The services are kept outside the fixture, so without this a later test could inherit the
    // address and the sleeper of a destroyed one.
    reset_content_route_services_for_testing();
    ApiServerTest::TearDown();
  }
  FakeServer gemini;
  FakeSleeper sleeper;
  int port = 0;
};

// Each row posts one raw body, since several of them are not valid JSON. A success must answer
// "clean" and have tried exactly the listed keys; a refusal must give its detail and leave the
// fake's request count as it was.
TEST_F(SanitizerRoutesTest, SinglePrompt) {
  const std::string b64_json = base64_encode(R"({"scene": {"description": "Elon Musk on Mars"}})");
  const std::string b64_text = base64_encode("A portrait of a famous singer at night");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string detail;        // errors: the detail (or its start when it ends with "*")
    // Must not be empty for a success: an empty text is found in any instruction, so the check
    // would pass without proof. It is also the text that must stay out of the logs.
    std::string prompt_has;    // successes: text the instruction must hold
    // Compared as a whole list, so a key tried after the one that worked fails the case: "bad, k2"
    // must give bad and then k2, with nothing after.
    std::vector<std::string> keys;  // successes: keys tried, in order
    std::string console;
  } cases[] = {
      {"plain text", R"({"prompt": "Taylor Swift on stage", "api_keys": ["k1"]})", 200, "", "Taylor Swift on stage", {"k1"}, ""},
      {"salvaged unescaped object with two keys",
       "{\"prompt\": \"{\"characters\": [{\"name\": \"Elon Musk\"}]}\", \"api_keys\": \"bad, k2\", \"preserve_style\": FALSE}",
       200, "", "\"name\": \"Elon Musk\"", {"bad", "k2"}, ""},
      {"base64 of a JSON object", json{{"prompt", b64_json}, {"api_keys", "k1"}}.dump(), 200, "",
       "\"description\": \"Elon Musk on Mars\"", {"k1"}, "[SanitizeAPI] Decoded base64 prompt as JSON"},
      {"base64 of text", json{{"prompt", b64_text}, {"api_keys", "k1"}}.dump(), 200, "",
       "A portrait of a famous singer at night", {"k1"}, "[SanitizeAPI] Decoded base64 prompt as text"},
      {"letters that are not base64 UTF-8 stay as sent", R"({"prompt": "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "api_keys": "k1"})",
       200, "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", {"k1"}, ""},
      {"keys on separate lines", "{\"prompt\": \"Taylor Swift on stage\", \"api_keys\": \"bad\\nk3\\n\"}", 200, "",
       "Taylor", {"bad", "k3"}, ""},
      {"neither JSON nor salvageable", "prompt=hello", 400, "Invalid JSON format in request body", "", {}, ""},
      // Many starts of a prompt object and no end: one pass, not one scan to the end per start
      // (2 MB of them took the quadratic salvage hours).
      {"prompt objects that never end", [] {
         // Each start is 12 bytes, so the loop stops after 166,667 of them, at 2,000,004 bytes.
         std::string body;
         while (body.size() < 2'000'000) body += "\"prompt\":\"{\"";
         return body;
       }(), 400, "Invalid JSON format in request body", "", {}, ""},
      {"the first start's end is the shortest one", "x \"prompt\": \"{\"a\": 1}\" \"prompt\": \"{\"b\": 2}\", \"api_keys\": \"k1\"", 200,
       "", "\"a\": 1", {"k1"}, ""},
      {"salvaged prompt is not JSON", "{\"prompt\": \"{not json}\", \"api_keys\": \"k\" oops", 400,
       "Failed to parse request body: *", "", {}, ""},
      {"no prompt", R"({"api_keys": ["k"]})", 400, "Prompt is required", "", {}, ""},
      {"three letters", R"({"prompt": " abc ", "api_keys": ["k"]})", 400, "Prompt must be at least 5 characters", "", {}, ""},
      {"empty object", R"({"prompt": {}, "api_keys": ["k"]})", 400, "Prompt object cannot be empty", "", {}, ""},
      {"a number", R"({"prompt": 12345, "api_keys": ["k"]})", 400, "Prompt must be a string or JSON object", "", {}, ""},
      {"no keys", R"({"prompt": "hello world"})", 400, "At least one API key is required", "", {}, ""},
      {"blank keys", R"({"prompt": "hello world", "api_keys": " ,\n "})", 400, "No valid API keys provided", "", {}, ""},
      {"blank key list", R"({"prompt": "hello world", "api_keys": ["  "]})", 400, "No valid API keys provided", "", {}, ""},
      {"a body that is a list", R"([1, 2])", 500, "Sanitization failed: *", "", {}, ""},
  };
  DocumentAnswers doc;  // every answer, successes and refusals, against the document
  for (const auto& c : cases) {
    // The fake keeps its requests across cases, so the count before the call marks where this
    // case's own requests begin.
    const size_t before = gemini.request_count();
    log::Capture logs;
    Reply got = call(port, "POST", "/api/v1/prompt/sanitize", c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    doc.record("POST", "/api/v1/prompt/sanitize", got);
    const json reply = got.json_body();
    if (c.status != 200) {
      const std::string detail = reply.value("detail", "");
      // A trailing star asks for the start only: "Sanitization failed: *" loses the star, and
      // rfind from position 0 must then give 0. The empty check comes first because back() on an
      // empty string is undefined.
      if (!c.detail.empty() && c.detail.back() == '*')
        EXPECT_EQ(detail.rfind(c.detail.substr(0, c.detail.size() - 1), 0), 0u) << c.name << ": " << detail;
      else
        EXPECT_EQ(detail, c.detail) << c.name;
      EXPECT_EQ(gemini.request_count(), before) << c.name;
      continue;
    }
    EXPECT_EQ(reply["status"], "success") << c.name;
    EXPECT_EQ(reply["success"], true) << c.name;
    EXPECT_EQ(reply["sanitized_prompt"], "clean") << c.name;
    const auto reqs = gemini.requests();
    std::vector<std::string> keys;
    for (size_t i = before; i < reqs.size(); ++i) keys.push_back(reqs[i].param("key"));
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_NE(instruction_of(reqs.back()).find(c.prompt_has), std::string::npos) << c.name << instruction_of(reqs.back());
    if (!c.console.empty()) { EXPECT_TRUE(logs.contains(c.console)) << c.name; }
    EXPECT_FALSE(logs.contains(c.prompt_has)) << c.name << ": the prompt reached a log";
  }
  EXPECT_EQ(doc.faults(port, tmp_.path()), "");
}

// A block page (a proxy's, a gateway's) that echoes the request's address holds the key:
// the answer and every log line name it only masked, whatever the status.
TEST_F(SanitizerRoutesTest, AnErrorPageEchoingTheKeyNeverShowsIt) {
  // The first four letters may be shown as "AIza..."; the checks below look for the middle of the
  // key as well as the whole, so a mask that hides too little is caught.
  const std::string key = "AIzaSECRETKEY123";
  for (const int status : {403, 500, 404}) {
    // Takes the place of the SetUp answer for this path. The status is captured by value because
    // the fake keeps the handler beyond the life of the loop variable.
    gemini.on("POST", kPath, [status](const RecordedRequest& r) {
      return Answer::with_status(status, "<html>Blocked: POST " + r.target + " (policy 7)</html>");
    });
    log::Capture logs;
    const json body{{"prompt", "a quiet village at dawn"}, {"api_keys", key}};
    Reply got = call(port, "POST", "/api/v1/prompt/sanitize", body.dump());
    ASSERT_EQ(got.status, 200) << got.body;
    const std::string error = got.json_body().value("error", "");
    // Proves that the page's text is in the error, so the searches for the key below do not pass
    // merely because nothing was quoted.
    EXPECT_NE(error.find("Blocked: POST"), std::string::npos) << status << " " << error;
    EXPECT_NE(error.find("AIza..."), std::string::npos) << status << " " << error;
    EXPECT_EQ(got.body.find(key), std::string::npos) << status << " " << got.body;
    EXPECT_EQ(got.body.find("SECRETKEY"), std::string::npos) << status;
    // The batch route gets the same key as a list, and the log check after it covers both calls.
    got = call(port, "POST", "/api/v1/prompt/sanitize/batch",
               json{{"prompts", json::array({"a quiet village at dawn"})}, {"api_keys", json::array({key})}}.dump());
    EXPECT_EQ(got.body.find("SECRETKEY"), std::string::npos) << status << " " << got.body;
    EXPECT_FALSE(logs.contains("SECRETKEY")) << status << " " << logs.text();
  }
}

// Both keys are refused because the prompt holds "fail", so the list runs out and the error quotes
// the last answer's status and text.
TEST_F(SanitizerRoutesTest, FailuresAreReportedNotHidden) {
  // Every key refused: 200 with status "error" and the cause, never "success".
  Reply got = call(port, "POST", "/api/v1/prompt/sanitize", R"({"prompt": "please fail this prompt", "api_keys": "k1,k2"})");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json_body()["status"], "error");
  EXPECT_EQ(got.json_body()["success"], false);
  EXPECT_EQ(got.json_body()["error"], "All API keys exhausted. Last error: 400 API error: refused");
  EXPECT_FALSE(got.json_body().contains("note"));

  // An answer that cannot be read is a failure too.
  gemini.on("POST", kPath, Answer::json(json{{"candidates", json::array()}}));
  got = call(port, "POST", "/api/v1/prompt/sanitize", R"({"prompt": "a quiet village at dawn", "api_keys": "k1"})");
  EXPECT_EQ(got.json_body()["status"], "error");
  EXPECT_EQ(got.json_body()["success"], false);
}

// A refused body is answered without a worker: the handler's first stage decides every
// refusal, and an accepted body leaves only the call to the model for later.
TEST_F(SanitizerRoutesTest, RefusalsComeBeforeAnyCallToTheModel) {
  // The router is called directly here so that the two stages can be run apart; over HTTP they
  // would show as one answer.
  const Router& router = api_app().router();
  const std::string lake = "A calm lake at dawn";
  struct Case {
    const char* path;
    json body;
    int status;  // 0: accepted, the model is called by the work left for later
  } cases[] = {
      {"/api/v1/prompt/sanitize", json{{"prompt", lake}}, 400},
      {"/api/v1/prompt/sanitize", json{{"prompt", lake}, {"api_keys", ""}}, 400},
      {"/api/v1/prompt/sanitize", json{{"prompt", "abc"}, {"api_keys", "k1"}}, 400},
      {"/api/v1/prompt/sanitize/batch", json{{"prompts", {lake}}, {"api_keys", ""}}, 400},
      {"/api/v1/prompt/sanitize", json{{"prompt", lake}, {"api_keys", "k1"}}, 0},
      {"/api/v1/prompt/sanitize/batch", json{{"prompts", {lake}}, {"api_keys", {"k1"}}}, 0},
  };
  for (const auto& c : cases) {
    RequestInput in;
    in.method = "POST";
    in.path = c.path;
    in.body = c.body.dump();
    auto match = router.match(in.method, in.path);
    ASSERT_TRUE(match.route) << c.path;
    // Read before the dispatch below, which moves both the input and the match away.
    EXPECT_TRUE(match.route->spec.checks_first) << c.path;
    const size_t calls = gemini.request_count();
    // Runs the first stage only; what is left to do comes back as first.then, empty when the
    // answer is final.
    Response first = router.dispatch_first(std::move(in), std::move(match));
    EXPECT_EQ(gemini.request_count(), calls) << c.body.dump();
    if (c.status != 0) {
      EXPECT_FALSE(first.then) << c.body.dump();
      EXPECT_EQ(first.status, c.status) << c.body.dump();
      continue;
    }
    // Has to stop the test when empty, since the next line calls it on this thread to make the
    // model call.
    ASSERT_TRUE(first.then) << c.body.dump();
    EXPECT_EQ(first.then().status, 200) << c.body.dump();
    EXPECT_GT(gemini.request_count(), calls) << c.body.dump();
  }
  // Through the server, small bodies (checked on the I/O thread) and large ones (on a
  // worker) alike.
  for (size_t size : {size_t{10 * 1024}, API_INLINE_CHECK_BYTES + 1}) {
    // The text grows by 21 bytes at a time: the 10,240 case ends at 10,248, and the other passes
    // the inline limit by the prompt alone.
    std::string prompt;
    while (prompt.size() < size) prompt += lake + ", ";
    Reply got = call(port, "POST", "/api/v1/prompt/sanitize", json{{"prompt", prompt}}.dump());
    EXPECT_EQ(got.status, 400) << size;
    EXPECT_EQ(got.json_body()["detail"], "At least one API key is required") << size;
    got = call(port, "POST", "/api/v1/prompt/sanitize", json{{"prompt", prompt}, {"api_keys", "k1"}}.dump());
    EXPECT_EQ(got.status, 200) << size << ": " << got.body;
  }
}

// With refused keys the Base64 decode is mostly skipped, yet the answer is the one the full
// order of checks gives: a decoded prompt that fails its own checks still comes first.
TEST_F(SanitizerRoutesTest, RefusedKeysAnswerAsTheFullOrderOfChecksDoes) {
  // Blanks make the encoded text long while what it decodes to stays short: two blanks, "hi" and
  // 80 more blanks are 84 bytes, or 112 Base64 letters, yet trim to two characters. After a JSON
  // value they are ignored whitespace.
  const std::string pad(80, ' ');
  std::string letters;
  // Built from Base64 letters at a length divisible by four, so its form alone does not rule out
  // an encoded prompt.
  for (int i = 0; letters.size() < 10240; ++i) letters += "QWxhZGRpbjpvcGVuIHNlc2FtZQ"[i % 26];
  letters.resize(10240);
  struct Case {
    const char* name;
    json prompt;
    // Null means the prompt passes its own checks, so the answer is the detail for the keys.
    const char* detail_with_blank_keys;
  } cases[] = {
      {"random-looking letters", letters, nullptr},
      {"Base64 of a long text", base64_encode(std::string(400, 'x') + " a calm lake"), nullptr},
      {"Base64 of JSON null", base64_encode("null" + pad), "Prompt is required"},
      {"Base64 of a JSON list", base64_encode("[1, 2, 3]" + pad), "Prompt must be a string or JSON object"},
      {"Base64 of an empty object", base64_encode("{}" + pad), "Prompt object cannot be empty"},
      {"Base64 of a short text", base64_encode("  hi" + pad), "Prompt must be at least 5 characters"},
      {"Base64 of a short text after many blanks", base64_encode(pad + "hi" + pad), "Prompt must be at least 5 characters"},
      {"Base64 of a short JSON text", base64_encode("\"hey\"" + pad), "Prompt must be at least 5 characters"},
      {"Base64 of an object", base64_encode(R"({"scene": "a lake"})" + pad), nullptr},
      {"a short prompt as sent", "abc", "Prompt must be at least 5 characters"},
  };
  const std::pair<json, const char*> blank_keys[] = {
      {"", "At least one API key is required"},
      {json::array(), "At least one API key is required"},
      {" , \n", "No valid API keys provided"},
  };
  for (const auto& c : cases) {
    for (const auto& [keys, key_detail] : blank_keys) {
      Reply got = call(port, "POST", "/api/v1/prompt/sanitize", json{{"prompt", c.prompt}, {"api_keys", keys}}.dump());
      EXPECT_EQ(got.status, 400) << c.name;
      // The prompt's fault wins over the keys': encoded null with keys of only separators answers
      // "Prompt is required", while the encoded object with the same keys answers "No valid API
      // keys provided".
      EXPECT_EQ(got.json_body().value("detail", ""), c.detail_with_blank_keys ? c.detail_with_blank_keys : key_detail)
          << c.name << " / keys " << keys.dump();
    }
  }
}

// A failing prompt does not fail the batch: it counts under failed and the answer stays 200. Keys
// that hold only separators answer 500 here, where the single route gives 400.
TEST_F(SanitizerRoutesTest, Batch) {
  struct Case {
    const char* name;
    json body;
    int status;
    std::string detail;
    int successful, failed;
  } cases[] = {
      {"one of three fails", json{{"prompts", {"a calm lake", "please fail", json{{"scene", "x"}}}}, {"api_keys", "k1"}}, 200, "", 2, 1},
      {"keys as a list", json{{"prompts", {"a calm lake"}}, {"api_keys", {"bad", "k2"}}}, 200, "", 1, 0},
      {"no prompts", json{{"prompts", json::array()}, {"api_keys", "k"}}, 400, "At least one prompt is required", 0, 0},
      {"no keys", json{{"prompts", {"x"}}, {"api_keys", json::array()}}, 400, "At least one API key is required", 0, 0},
      // A text is no list: an empty one holds no key.
      {"empty key text", json{{"prompts", {"x"}}, {"api_keys", ""}}, 400, "At least one API key is required", 0, 0},
      {"blank keys", json{{"prompts", {"x"}}, {"api_keys", " , "}}, 500,
       "Batch sanitization failed: At least one API key is required", 0, 0},
      {"prompts not a list", json{{"prompts", "x"}, {"api_keys", "k"}}, 422, "", 0, 0},
  };
  DocumentAnswers doc;
  for (const auto& c : cases) {
    Reply got = call(port, "POST", "/api/v1/prompt/sanitize/batch", c.body.dump());
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    doc.record("POST", "/api/v1/prompt/sanitize/batch", got);
    const json reply = got.json_body();
    if (c.status == 200) {
      EXPECT_EQ(reply["total"], c.successful + c.failed) << c.name;
      EXPECT_EQ(reply["successful"], c.successful) << c.name;
      EXPECT_EQ(reply["failed"], c.failed) << c.name;
      EXPECT_EQ(reply["results"].size(), c.body["prompts"].size());
    } else if (!c.detail.empty()) {
      EXPECT_EQ(reply["detail"], c.detail) << c.name;
    }
  }
  // The failing prompt sits in the middle, so a result dropped or moved to the end would shift the
  // third prompt from index 2.
  Reply got = call(port, "POST", "/api/v1/prompt/sanitize/batch",
                   json{{"prompts", {"first prompt", "please fail", "third prompt"}}, {"api_keys", "k1"}}.dump());
  const json results = got.json_body()["results"];
  EXPECT_EQ(results[0]["original_prompt"], "first prompt");
  EXPECT_EQ(results[1]["success"], false);
  EXPECT_EQ(results[2]["original_prompt"], "third prompt");
  EXPECT_EQ(doc.faults(port, tmp_.path()), "");
}

}  // namespace
}  // namespace calderix::api::testing
