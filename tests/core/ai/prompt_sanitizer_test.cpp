/*
 * Runs PromptSanitizer against a fake Gemini server to pin down how it goes through its API keys,
 * when it waits and retries, what it does with prompts that are JSON, and how it reads the model's
 * answer. Fixture joins the server with a sleeper that records the waits. A server test scripts
 * answers for kPath, sanitizes, and compares the result, and in the retry table also the keys and
 * waits the run left behind. Key splitting, answer parsing and the instruction text are tested
 * directly, without a server.
 */
#include "core/ai/prompt_sanitizer.h"

#include "ai_fakes.h"
#include "core/util/error.h"
#include "core/util/log.h"
#include "core/util/time_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace calderix::ai {
namespace {

using namespace calderix::ai::testing;
using calderix::testing::FakeServer;
using calderix::testing::RecordedRequest;

constexpr const char* kPath = "/v1beta/models/gemini-2.0-flash:generateContent";

// The model's answer is a text, so the object is serialised and travels as a string inside the
// outer JSON.
json answer_json(const json& v) { return gemini_answer(v.dump()); }

struct Fixture {
  FakeServer server;
  FakeSleeper sleeper;
  // The services hold a pointer to this fixture's sleeper, so the fixture must outlive a sanitizer
  // made with them.
  SanitizerServices services() {
    SanitizerServices s;
    s.gemini_url = server.base_url();
    s.sleeper = &sleeper;
    return s;
  }
  std::vector<std::string> keys_used() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.param("key"));
    return out;
  }
  std::vector<long long> sleeps_s() const {
    std::vector<long long> out;
    for (auto d : sleeper.sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }
};

TEST(PromptSanitizerKeys, SplitTrimAndRefuseNone) {
  using V = std::vector<std::string>;
  // Commas and line breaks both part the keys, the carriage return goes with the trimming, and the
  // blank piece between two commas is dropped: four keys remain.
  EXPECT_EQ(PromptSanitizer::split_keys(" a , b\nc\r\n, ,d "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(PromptSanitizer::from_json_keys(json(" k1,\n k2 ")).api_keys(), (V{"k1", "k2"}));
  EXPECT_EQ(PromptSanitizer::from_json_keys(json::array({" x ", "", "y"})).api_keys(), (V{"x", "y"}));
  for (const json& none : {json(" , ,\n"), json::array({" ", ""}), json(5)}) {
    try {
      PromptSanitizer::from_json_keys(none);
      ADD_FAILURE() << none.dump();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "At least one API key is required");
    }
  }
}

TEST(PromptSanitizer, RotationRetriesAndFailures) {
  const json ok_text = answer_json({{"sanitized_prompt", "a singer on stage"},
                                    {"changes_made", json::array()},
                                    {"violations_found", json::array({"celebrity_name"})},
                                    {"severity", "low"},
                                    {"confidence", 0.9}});
  // A quota error or a status such as 403 moves on to the next key at once. Statuses 500 and 503
  // are retried on the same key, up to three requests, after waits of 2, 4 and 6 s; an empty
  // answer is retried after 1 s each time. A wait follows the third failure too, hence three waits
  // for three requests. Where one answer is scripted and three requests come, it serves them all.
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<Answer> answers;
    bool success;
    std::vector<std::string> keys_used;
    std::vector<long long> sleeps;
    std::string error_end;  // failures: how the error ends
  } cases[] = {
      {"quota on the first key, the second answers", {"k1", "k2"},
       {Answer::with_status(429, "quota"), Answer::json(ok_text)}, true, {"k1", "k2"}, {}, ""},
      {"one key, three 503s: waits 2, 4 and 6 s", {"k1"},
       {Answer::with_status(503, "busy")}, false, {"k1", "k1", "k1"}, {2, 4, 6}, "503 Service unavailable"},
      {"500 is retried like 503", {"k1"},
       {Answer::with_status(500, "oops"), Answer::json(ok_text)}, true, {"k1", "k1"}, {2}, ""},
      {"another status gives up the key at once", {"k1", "k2"},
       {Answer::with_status(403, "bad key")}, false, {"k1", "k2"}, {}, "403 API error: bad key"},
      {"empty answers are retried after 1 s", {"k1"},
       {Answer::json(gemini_answer("  ")), Answer::json(ok_text)}, true, {"k1", "k1"}, {1}, ""},
      {"prose is a failure, never the prompt as sanitized", {"k1"},
       {Answer::json(gemini_answer("I cannot help with that."))}, false, {"k1"}, {},
       "Could not parse AI response as JSON"},
      {"an object without sanitized_prompt cannot be read either", {"k1"},
       {Answer::json(answer_json({{"changes_made", json::array()}}))}, false, {"k1"}, {},
       "Could not parse AI response as JSON"},
      {"no candidate: retried, then the cause is named", {"k1"},
       {Answer::json(json{{"candidates", json::array()}})}, false, {"k1", "k1", "k1"}, {1, 1, 1},
       "Empty response from API"},
      {"repeated keys use up their turn without a request", {"k1", "k1"},
       {Answer::with_status(429)}, false, {"k1"}, {}, "429 Rate limit exceeded"},
  };
  for (auto& c : cases) {
    // A new server and sleeper for each case, or the requests and waits of earlier cases would
    // count in this one.
    Fixture f;
    f.server.on("POST", kPath, c.answers);
    log::Capture logs;
    PromptSanitizer s(c.keys, PromptSanitizer::DEFAULT_MODEL, f.services());
    const json r = s.sanitize("Taylor Swift singing on stage");
    EXPECT_EQ(r["success"], c.success) << c.name << " " << r.dump();
    EXPECT_EQ(f.keys_used(), c.keys_used) << c.name;
    EXPECT_EQ(f.sleeps_s(), c.sleeps) << c.name;
    EXPECT_EQ(r["original_prompt"], "Taylor Swift singing on stage") << c.name;
    EXPECT_EQ(r["is_json"], false) << c.name;
    if (c.success) {
      EXPECT_EQ(r["sanitized_prompt"], "a singer on stage") << c.name;
      EXPECT_EQ(r["severity"], "low") << c.name;
    } else {
      const std::string e = r["error"];
      EXPECT_EQ(e.rfind("All API keys exhausted. Last error: ", 0), 0u) << c.name << e;
      // The size check comes first because the subtraction is unsigned and would wrap around for
      // an error shorter than the expected end.
      EXPECT_TRUE(e.size() >= c.error_end.size() && e.compare(e.size() - c.error_end.size(), std::string::npos, c.error_end) == 0) << c.name << ": " << e;
      // A failed result hands back the prompt as it was, so success must be read before
      // sanitized_prompt is used.
      EXPECT_EQ(r["sanitized_prompt"], "Taylor Swift singing on stage");
      EXPECT_EQ(r["changes_made"], json::array());
    }
    EXPECT_FALSE(logs.contains("k1")) << c.name << ": a key in the log";
    // The case is picked by how its name begins; with another name these log checks would be
    // skipped without a failure.
    if (std::string(c.name).rfind("quota", 0) == 0) {
      // Log lines name a key by its position, counted from 1, and not by its text.
      EXPECT_TRUE(logs.contains("Trying API key 1/2"));
      EXPECT_TRUE(logs.contains("Quota exceeded for key 1, trying next key..."));
      EXPECT_TRUE(logs.contains("Sanitization successful with key 2"));
    }
  }
}

TEST(PromptSanitizer, JsonModeAndParsing) {
  Fixture f;
  f.server.on("POST", kPath, [](const RecordedRequest&) {
    // Here sanitized_prompt is itself a JSON text, so there is JSON in a string inside JSON that
    // is again sent as a string.
    return Answer::json(answer_json({{"sanitized_prompt", R"({"characters":[{"name":"Marcus Vale"}]})"},
                                     {"changes_made", json::array()}}));
  });
  PromptSanitizer s({"k"}, PromptSanitizer::DEFAULT_MODEL, f.services());
  const json prompt{{"characters", json::array({json{{"name", "Elon Musk"}, {"note", "café"}}})}};
  json r = s.sanitize(prompt);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["is_json"], true);
  EXPECT_EQ(r["sanitized_prompt"]["characters"][0]["name"], "Marcus Vale");  // JSON text parsed in place
  EXPECT_EQ(r["original_prompt"], R"({"characters":[{"name":"Elon Musk","note":"café"}]})");
  const std::string instruction = f.server.requests().back().json()["contents"][0]["parts"][0]["text"];
  EXPECT_NE(instruction.find("specialized in sanitizing JSON scene descriptions"), std::string::npos);
  EXPECT_EQ(f.server.requests().back().json()["generationConfig"]["responseMimeType"], "application/json");

  // A text that looks like a list is sent in JSON mode even when it is not valid JSON.
  r = s.sanitize("[not json at all]");
  EXPECT_EQ(r["is_json"], true);
  const std::string list_instruction = f.server.requests().back().json()["contents"][0]["parts"][0]["text"];
  EXPECT_NE(list_instruction.find("```json\n[not json at all]\n```"), std::string::npos);
}

TEST(PromptSanitizer, ResponseParsingOrder) {
  // A text that parses as a whole is final: the list holds an object between braces, which the
  // brace search would find, yet the result must be unreadable.
  struct Case {
    const char* name;
    std::string text;
    bool json_mode;
    json expected;  // null: unreadable
  } cases[] = {
      {"whole answer", R"({"sanitized_prompt":"x"})", false, json{{"sanitized_prompt", "x"}}},
      {"json mode parses a JSON text", R"({"sanitized_prompt":"{\"a\":1}"})", true,
       json{{"sanitized_prompt", {{"a", 1}}}}},
      {"json mode keeps a text that is not JSON", R"({"sanitized_prompt":"plain"})", true,
       json{{"sanitized_prompt", "plain"}}},
      {"fenced block", "Here:\n```json\n{\"sanitized_prompt\": \"y\"}\n```\nbye", false,
       json{{"sanitized_prompt", "y"}}},
      {"first brace to last brace", "Sure {\"sanitized_prompt\": \"z\"} done", false, json{{"sanitized_prompt", "z"}}},
      {"a list is not an answer", R"([{"sanitized_prompt":"x"}])", false, nullptr},
      {"prose", "no json here", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = PromptSanitizer::parse_response(c.text, c.json_mode);
    if (c.expected.is_null())
      EXPECT_FALSE(r) << c.name;
    else
      EXPECT_EQ(r.value_or(json()), c.expected) << c.name;
  }
}

TEST(PromptSanitizer, InstructionsFollowTheOptions) {
  const std::string with_style = PromptSanitizer::build_text_instruction("p", true, std::string("for a kids show"));
  const std::string without = PromptSanitizer::build_text_instruction("p", false, std::nullopt);
  EXPECT_NE(with_style.find("PRESERVE the artistic style"), std::string::npos);
  EXPECT_EQ(without.find("PRESERVE the artistic style"), std::string::npos);
  EXPECT_NE(with_style.find("**Additional Context:**\nfor a kids show"), std::string::npos);
  EXPECT_NE(without.find("Return ONLY the JSON response, no other text."), std::string::npos);
  EXPECT_TRUE(PromptSanitizer::is_json_mode(" {\"a\": 1} "));
  EXPECT_FALSE(PromptSanitizer::is_json_mode("a {b}"));
}

TEST(PromptSanitizer, BatchKeepsOrderAndBoundsConcurrency) {
  Fixture f;
  std::atomic<int> in_flight{0}, peak{0};
  f.server.on("POST", kPath, [&](const RecordedRequest& req) {
    const int now = ++in_flight;
    int p = peak.load();
    // Raises peak to now unless another request has already set it as high. A failed exchange
    // reloads p: with now 2 and p 1, a rival that stored 3 makes p 3 and ends the loop.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    const std::string instruction = req.json()["contents"][0]["parts"][0]["text"];
    // The first prompt answers last; "bad" fails.
    const bool first = instruction.find("prompt number 0") != std::string::npos;
    // The long hold on prompt 0 lets later prompts finish before it, so results filed by time of
    // arrival would show up in the wrong places.
    std::this_thread::sleep_for(std::chrono::milliseconds(first ? 150 : 10));
    --in_flight;
    // The word is looked for in the whole instruction, so the fixed text around the prompt must
    // not contain it.
    if (instruction.find("bad") != std::string::npos) return Answer::with_status(400, "refused");
    const auto at = instruction.find("prompt number ");
    // Fifteen characters are the 14 of the label and one digit, enough for the numbers 0 to 6.
    return Answer::json(answer_json({{"sanitized_prompt", instruction.substr(at, 15)}}));
  });
  auto services = f.services();
  services.max_parallel = 3;
  PromptSanitizer s({"k"}, PromptSanitizer::DEFAULT_MODEL, services);
  json prompts = json::array();
  for (int i = 0; i < 7; ++i) prompts.push_back("prompt number " + std::to_string(i) + (i == 4 ? " bad" : ""));
  prompts.push_back(42);  // wrong kind: a failed result of its own
  const auto results = s.sanitize_batch(prompts);
  ASSERT_EQ(results.size(), 8u);
  for (int i = 0; i < 7; ++i) {
    if (i == 4) {
      EXPECT_EQ(results[i]["success"], false);
      continue;
    }
    EXPECT_EQ(results[i]["sanitized_prompt"], "prompt number " + std::to_string(i)) << i;
  }
  EXPECT_EQ(results[7]["success"], false);
  // With seven valid prompts and a limit of 3, no more than three may overlap; the lower bound of
  // 2 shows that the batch does not run them one by one.
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
}

}  // namespace
}  // namespace calderix::ai
