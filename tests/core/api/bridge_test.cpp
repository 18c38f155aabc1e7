// The browser-extension bridge: its state rules on a fake clock, and the whole protocol over
// the real server with a test "extension" thread.
#include "api_test_support.h"

#include <atomic>
#include <optional>
#include <regex>
#include <thread>

namespace calderix::api {
namespace {

using testing::ApiServerTest;
using testing::call;

// Gives each test its own BrowserBridge, apart from the process-wide browser_bridge(), on a clock
// the test moves by hand with advance_ms. The limits are small enough to reach in a few calls: 12
// queued commands, 3 stored results, 2 waits and 3 registrations.
class BridgeTest : public ::testing::Test {
 protected:
  // clock_ must stay declared before bridge_, since members are built in declaration order and
  // bridge_ receives it. Starting at 1'000'000 ms keeps expected timestamps easy to read: 5 ms
  // later is 1'000'005.
  BridgeTest() : clock_(SystemTime(std::chrono::milliseconds(1'000'000))), bridge_(limits(), clock_) {}
  // Static, so the constructor can call it before the members exist. Tests that need other bounds
  // take this set, change some fields and build a second bridge.
  static BridgeLimits limits() {
    BridgeLimits l;
    l.max_queue = 12;
    l.max_results = 3;
    l.max_waiters = 2;
    l.max_registrations = 3;
    return l;
  }
  // Gives the body and drops the status, so tests about refusals call register_extension directly.
  // A null `ts` stands for a registration without a timestamp.
  json reg(const std::string& token, json ts = nullptr) {
    return bridge_.register_extension(token, "UA", ts).body;
  }
  // Spells out the optional fields as nulls, which lets the poll test check that null params reach
  // the extension as an empty object.
  json cmd(const std::string& token, const std::string& action) {
    return json{{"token", token}, {"action", action}, {"selectorType", "css"}, {"selector", nullptr},
                {"params", nullptr}};
  }
  void advance_ms(int64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }
  FakeClock clock_;
  BrowserBridge bridge_;
};

TEST_F(BridgeTest, ReRegisteringKeepsQueueAndPlace) {
  reg("a", 111);
  reg("b");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bridge_.queue_command(cmd("a", "click")).status, 200);
  advance_ms(5);
  // A known token is renewed in place. The timestamp becomes the 222 sent, last_poll becomes
  // server time (1'000'000 + 5), and the three queued clicks and the first place in the list stay.
  auto body = reg("a", 222);
  EXPECT_EQ(body, json::parse(R"({"status":"success","message":"Extension a registered","token":"a",
                                  "token_refreshed":true})"));
  auto list = bridge_.list_extensions().body;
  ASSERT_EQ(list["count"], 2);
  EXPECT_EQ(list["extensions"][0]["token"], "a");
  EXPECT_EQ(list["extensions"][0]["queueSize"], 3);
  EXPECT_EQ(bridge_.extension("a")->timestamp, 222);
  EXPECT_EQ(bridge_.extension("a")->last_poll, 1'000'005);
}

TEST_F(BridgeTest, TimestampDefaultsToServerTime) {
  reg("a");
  EXPECT_EQ(bridge_.extension("a")->timestamp, 1'000'000);
  // An explicit 0 counts as no timestamp, just like null, and server time is used.
  reg("b", 0);
  EXPECT_EQ(bridge_.extension("b")->timestamp, 1'000'000);
}

TEST_F(BridgeTest, ActivityWindow) {
  reg("a");
  // The two checks differ at the edge. One millisecond before the window ends the list says
  // active; at exactly the window the list says inactive while is_extension_active still holds;
  // one millisecond later both are false. So the list needs an age below the window, the run check
  // an age up to and including it.
  advance_ms(ACTIVITY_WINDOW_MS - 1);
  EXPECT_TRUE(bridge_.list_extensions().body["extensions"][0]["isActive"]);
  advance_ms(1);  // exactly 30 s: inactive in the list, still usable for a run check
  EXPECT_FALSE(bridge_.list_extensions().body["extensions"][0]["isActive"]);
  EXPECT_TRUE(bridge_.is_extension_active("a"));
  advance_ms(1);
  EXPECT_FALSE(bridge_.is_extension_active("a"));
  EXPECT_TRUE(bridge_.is_registered("a"));
  bridge_.poll("a");  // a poll renews it
  EXPECT_TRUE(bridge_.is_extension_active("a"));
  EXPECT_FALSE(bridge_.is_extension_active("never"));
}

TEST_F(BridgeTest, PreviewShowsTenAndDescriptionRules) {
  reg("a");
  bridge_.queue_command(cmd("a", "navigate"));
  json batch{{"token", "a"},
             {"commands", json::array({json{{"action", "click"}},
                                       json{{"action", "type"}, {"description", "Type name"}},
                                       json::object()})}};
  ASSERT_EQ(bridge_.queue_batch(batch).status, 200);
  // One single command, three batched and these eight make 12, which just fits max_queue and is
  // more than the ten entries a preview shows.
  for (int i = 0; i < 8; ++i) bridge_.queue_command(cmd("a", "wait"));
  auto ext = bridge_.list_extensions().body["extensions"][0];
  EXPECT_EQ(ext["queueSize"], 12);
  ASSERT_EQ(ext["queuePreview"].size(), 10u);
  EXPECT_EQ(ext["queuePreview"][0]["description"], "navigate");  // route 4: its action
  EXPECT_TRUE(ext["queuePreview"][1]["description"].is_null());  // batch without one: null
  EXPECT_EQ(ext["queuePreview"][2]["description"], "Type name");
  EXPECT_TRUE(ext["queuePreview"][3]["action"].is_null());
  EXPECT_TRUE(ext["queuePreview"][3]["description"].is_null());
}

TEST_F(BridgeTest, PollHandsOverOneCommandInOrder) {
  reg("a");
  auto id1 = bridge_.queue_command(cmd("a", "click")).body["commandId"].get<std::string>();
  auto id2 = bridge_.queue_command(cmd("a", "type")).body["commandId"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id1, std::regex("cmd_[0-9a-f]{8}")));
  auto first = bridge_.poll("a").body;
  EXPECT_EQ(first["command"]["id"], id1);
  // The command was queued with null params; the extension gets an empty object, so it can look up
  // keys without a null check.
  EXPECT_EQ(first["command"]["params"], json::object());
  EXPECT_EQ(first["command"]["timestamp"], 1'000'000);
  // The description serves the preview in the extension list and is not handed to the extension.
  EXPECT_FALSE(first["command"].contains("description"));
  EXPECT_EQ(bridge_.poll("a").body["command"]["id"], id2);
  // An empty queue is a success with a null command, which a polling extension can tell apart from
  // the 404 for a lost registration.
  EXPECT_EQ(bridge_.poll("a").body, json::parse(R"({"status":"success","command":null})"));
}

TEST_F(BridgeTest, UnknownTokens) {
  const json expected = json{{"detail", "Extension ghost not found"}};
  auto c = bridge_.queue_command(cmd("ghost", "click"));
  EXPECT_EQ(c.status, 404);
  EXPECT_EQ(c.body, expected);
  // The token is checked before the commands count: this empty batch gets 404, while the same
  // batch for a registered token succeeds with count 0.
  EXPECT_EQ(bridge_.queue_batch(json{{"token", "ghost"}, {"commands", json::array()}}).status, 404);
  EXPECT_EQ(bridge_.poll("ghost").status, 404);
  // Unregistering never answers 404 and still sets the stop flag.
  auto u = bridge_.unregister_extension("ghost");
  EXPECT_EQ(u.status, 200);
  EXPECT_EQ(u.body["message"], "Extension ghost unregistered");
  EXPECT_TRUE(bridge_.has_stop_signal("ghost"));
}

TEST_F(BridgeTest, StopFlagSetByUnregisterClearedByRegister) {
  reg("a");
  bridge_.queue_command(cmd("a", "click"));
  // Unregistering drops the queue along with the registration. The click queued above must not
  // come back when "a" registers again, or a new session would carry out a command from the old
  // one.
  bridge_.unregister_extension("a");
  EXPECT_TRUE(bridge_.has_stop_signal("a"));
  EXPECT_FALSE(bridge_.is_registered("a"));
  reg("b");
  reg("a");  // comes last now, with a new empty queue
  EXPECT_FALSE(bridge_.has_stop_signal("a"));
  auto list = bridge_.list_extensions().body["extensions"];
  EXPECT_EQ(list[1]["token"], "a");
  EXPECT_EQ(list[1]["queueSize"], 0);
}

TEST_F(BridgeTest, EmptyBatch) {
  reg("a");
  auto b = bridge_.queue_batch(json{{"token", "a"}, {"commands", json::array()}}).body;
  EXPECT_EQ(b["count"], 0);
  EXPECT_EQ(b["message"], "0 commands queued");
  // The id list is an empty array, not null, so a caller can loop over it without a special case.
  EXPECT_EQ(b["commandIds"], json::array());
}

TEST_F(BridgeTest, ResultWaits) {
  // Timeout 0 without a result: at once.
  auto t = bridge_.wait_result("cmd_1", 0, {});
  EXPECT_EQ(t.body, json::parse(R"({"status":"timeout","commandId":"cmd_1","error":"No result after 0s"})"));
  // A result that arrived first is taken by the first wait, never twice.
  bridge_.submit_result(json{{"token", "x"}, {"commandId", "cmd_1"}, {"success", true},
                             {"result", {{"n", 1}}}, {"error", nullptr}});
  auto got = bridge_.wait_result("cmd_1", 0, {});
  // `status` tells whether a result arrived in time, `success` how the command itself ended. The
  // timestamp is the bridge's clock at 1'000'000, as the submission carries none.
  EXPECT_EQ(got.body, json::parse(R"({"status":"success","commandId":"cmd_1","success":true,
                                       "result":{"n":1},"error":null,"timestamp":1000000})"));
  EXPECT_EQ(bridge_.wait_result("cmd_1", 0, {}).body["status"], "timeout");
  // A later result replaces an earlier one under the same id.
  bridge_.submit_result(json{{"token", "x"}, {"commandId", "c2"}, {"success", true}, {"result", 1}, {"error", nullptr}});
  bridge_.submit_result(json{{"token", "x"}, {"commandId", "c2"}, {"success", false}, {"result", nullptr},
                             {"error", "aborted"}});
  // Two submissions under c2 leave one stored result, the failure. A caller that waits now does
  // not see the earlier success.
  got = bridge_.wait_result("c2", 0, {});
  EXPECT_EQ(got.body["success"], false);
  EXPECT_EQ(got.body["error"], "aborted");
}

TEST_F(BridgeTest, WaitWakesWhenResultArrives) {
  // The result comes right after the wait began: a wait that checks twice a second would
  // see it only half a second later; one woken by the result sees it at once.
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> posted{0};
  std::thread poster([&] {
    while (bridge_.waiting_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stamped before the submission, so the measured span includes storing the result and waking
    // the waiter. The loop above holds the submission back until the wait has begun; otherwise the
    // result could be there first and no wake-up would be tested.
    posted = Clock::now().time_since_epoch().count();
    bridge_.submit_result(json{{"token", "x"}, {"commandId", "c"}, {"success", true}, {"result", "ok"},
                               {"error", nullptr}});
  });
  auto got = bridge_.wait_result("c", 600, {});
  // Taken before the join, so the time the poster thread needs to finish does not count.
  const auto woke = Clock::now();
  poster.join();
  EXPECT_EQ(got.body["status"], "success");
  EXPECT_EQ(got.body["result"], "ok");
  // 200 ms leaves room for a slow scheduler and still lies well below the half second between
  // checks of a wait that polls.
  EXPECT_LT(woke - Clock::time_point(Clock::duration(posted.load())), std::chrono::milliseconds(200))
      << "the wait did not wake when the result arrived";
}

TEST_F(BridgeTest, TwoWaitsForOneIdOnlyOneGetsIt) {
  // Atomic because both waiter threads may count at the same time.
  std::atomic<int> successes{0}, timeouts{0};
  auto waiter = [&] {
    auto r = bridge_.wait_result("same", 1, {});
    (r.body["status"] == "success" ? successes : timeouts)++;
  };
  std::thread a(waiter), b(waiter);
  while (bridge_.waiting_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent once both waits are held, so they compete for one result. Whichever takes it removes it,
  // and the other runs out its one second and reports a timeout.
  bridge_.submit_result(json{{"token", "x"}, {"commandId", "same"}, {"success", true}, {"result", nullptr},
                             {"error", nullptr}});
  a.join();
  b.join();
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(timeouts, 1);
}

TEST_F(BridgeTest, LimitsKeepStateBounded) {
  // Queue: the limit refuses, nothing partial is queued by a batch.
  reg("a");
  for (int i = 0; i < 12; ++i) ASSERT_EQ(bridge_.queue_command(cmd("a", "wait")).status, 200);
  EXPECT_EQ(bridge_.queue_command(cmd("a", "wait")).status, 429);
  bridge_.poll("a");
  json batch{{"token", "a"}, {"commands", json::array({json::object(), json::object()})}};
  // The poll left 11 commands, so a batch of two would make 13 against a limit of 12. The size is
  // still 11 afterwards; a bridge that queued until full would show 12.
  EXPECT_EQ(bridge_.queue_batch(batch).status, 429);
  EXPECT_EQ(bridge_.list_extensions().body["extensions"][0]["queueSize"], 11);
  // Registrations.
  reg("b");
  reg("c");
  // a, b and c fill the three places, and no time has passed, so none of them is idle enough to be
  // evicted for d.
  EXPECT_EQ(bridge_.register_extension("d", nullptr, nullptr).status, 429);
  EXPECT_EQ(bridge_.register_extension("a", nullptr, nullptr).status, 200);  // known ones still renew
  // Results: the oldest unfetched one goes first.
  for (const char* id : {"r1", "r2", "r3", "r4"})
    bridge_.submit_result(json{{"token", "x"}, {"commandId", id}, {"success", true}, {"result", nullptr},
                               {"error", nullptr}});
  // Four results went into three places, so r1 made room for r4. The wait for r4 then takes it
  // out, leaving r2 and r3.
  EXPECT_EQ(bridge_.wait_result("r1", 0, {}).body["status"], "timeout");
  EXPECT_EQ(bridge_.wait_result("r4", 0, {}).body["status"], "success");
  // ...and results nobody fetches for an hour.
  advance_ms(3600 * 1000 + 1);
  bridge_.submit_result(json{{"token", "x"}, {"commandId", "r5"}, {"success", true}, {"result", nullptr},
                             {"error", nullptr}});
  // With r5 added there are just three results, which the count limit allows. The loss of r2
  // therefore comes from its age of one hour and 1 ms.
  EXPECT_EQ(bridge_.wait_result("r2", 0, {}).body["status"], "timeout");
  // Waits: at most max_waiters at once; the wait length is capped.
  std::thread w1([this] { bridge_.wait_result("w", 2, {}); });
  std::thread w2([this] { bridge_.wait_result("w", 2, {}); });
  while (bridge_.waiting_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto third = bridge_.wait_result("w", 2, {});
  // Refused at once with 503 and not queued behind the other two, so the number of held requests
  // stays bounded.
  EXPECT_EQ(third.status, 503);
  bridge_.submit_result(json{{"token", "x"}, {"commandId", "w"}, {"success", true}, {"result", nullptr},
                             {"error", nullptr}});
  // One result ends just one of the two waits; the other runs out its 2 s, so the joins take about
  // that long. Which thread gets the result is left open.
  w1.join();
  w2.join();
  // The callback already answers true, so the wait ends with 503 instead of holding the thread for
  // the long time asked.
  EXPECT_EQ(bridge_.wait_result("n", 100000, [] { return true; }).status, 503);  // stopping
}

TEST_F(BridgeTest, FullTableEvictsRegistrationsThatStoppedPolling) {
  reg("a");
  reg("b");
  reg("c");
  bridge_.queue_command(cmd("b", "click"));
  advance_ms(9 * 60 * 1000);
  bridge_.poll("c");  // c stays in use
  EXPECT_EQ(bridge_.register_extension("d", nullptr, nullptr).status, 429);  // nobody idle for 10 min yet
  // Now a and b have been idle for exactly 10 minutes, which is enough, while c polled one minute
  // ago. Both idle ones go although one free place would do, which leaves c and d. The command
  // queued for b did not count as activity: a registration is kept alive by its own extension's
  // calls.
  advance_ms(60 * 1000);
  EXPECT_EQ(bridge_.register_extension("d", nullptr, nullptr).status, 200);
  auto list = bridge_.list_extensions().body["extensions"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["token"], "c");
  EXPECT_EQ(list[1]["token"], "d");
  EXPECT_FALSE(bridge_.is_registered("a"));
  EXPECT_EQ(bridge_.poll("b").status, 404);  // its queue went with it
  // Many throw-away registrations never lock the real extension out.
  for (int i = 0; i < 10000; ++i) {
    // Each step of 11 minutes puts the earlier registrations past the 10-minute idle limit, so the
    // next newcomer finds a place however many came before.
    advance_ms(11 * 60 * 1000);
    ASSERT_EQ(bridge_.register_extension("junk" + std::to_string(i), nullptr, nullptr).status, 200) << i;
  }
  // No time passes before this call, yet at most the last junk entry is still fresh, so there is
  // room among the three places.
  EXPECT_EQ(bridge_.register_extension("real", nullptr, nullptr).status, 200);
}

TEST_F(BridgeTest, TokensArePathSafeText) {
  // Tokens travel as a path segment, so a slash, a blank, a percent sign and non-ASCII text are
  // refused. Dots are allowed characters, so ".." passes. The length edge lies between 128 and
  // 129.
  const std::pair<std::string, bool> cases[] = {
      {"", false},          {"a/b", false},        {"a b", false},         {"tok%2F", false},
      {"é", false},         {std::string(129, 'x'), false}, {"..", true},  {"A-z_0.9~", true},
      {std::string(128, 'x'), true},
  };
  for (const auto& [token, ok] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(valid_token(token), ok);
    auto r = bridge_.register_extension(token, nullptr, nullptr);
    EXPECT_EQ(r.status, ok ? 200 : 422);
    // A malformed token gets 422 here too, unlike a well-formed but unknown one, for which
    // unregistering answers 200.
    EXPECT_EQ(bridge_.unregister_extension(token).status, ok ? 200 : 422);
    if (!ok) {
      EXPECT_EQ(r.body["detail"][0]["loc"], json::array({"body", "token"}));
    }
  }
}

TEST_F(BridgeTest, StoredPayloadsAreCapped) {
  reg("a");
  auto big = cmd("a", "type");
  // The text alone uses up the whole command allowance, so the key and the other fields push the
  // command over it.
  big["params"] = json{{"text", std::string(COMMAND_MAX_BYTES, 'x')}};
  EXPECT_EQ(bridge_.queue_command(big).status, 422);
  json batch{{"token", "a"}, {"commands", json::array({json::object(), json{{"params", big["params"]}}})}};
  auto refused = bridge_.queue_batch(batch);
  EXPECT_EQ(refused.status, 422);
  // The index names the command that was too large, the second one. The first was fine but is not
  // queued either, as the queue size of 0 below shows.
  EXPECT_EQ(refused.body["detail"][0]["loc"], json::array({"body", "commands", 1}));
  EXPECT_EQ(bridge_.list_extensions().body["extensions"][0]["queueSize"], 0);
  json result{{"token", "x"}, {"commandId", "r"}, {"success", true},
              {"result", std::string(RESULT_MAX_BYTES + 1, 'r')}, {"error", nullptr}};
  const size_t sent = RESULT_MAX_BYTES + 1;  // the text as sent: no quotes, nothing for a null error
  EXPECT_EQ(bridge_.submit_result(result).status, 422);
  // The refused result is stored as a failure that says why, under its command id.
  auto failed = bridge_.wait_result("r", 0, {});
  // `status` is "success" because a result is there, even though the command failed. A caller
  // waiting for an oversized result thus learns the reason at once instead of running into its
  // timeout.
  EXPECT_EQ(failed.body["status"], "success");
  EXPECT_EQ(failed.body["success"], false);
  EXPECT_EQ(failed.body["result"], nullptr);
  EXPECT_EQ(failed.body["error"],
            "Result too large: " + std::to_string(sent) + " bytes, at most " + std::to_string(RESULT_MAX_BYTES));
  // A long page's text is taken whole.
  result["result"] = std::string(3 << 20, 'p');
  // The id "r" can be used again because the wait above took the stored failure away.
  EXPECT_EQ(bridge_.submit_result(result).status, 200);
  EXPECT_EQ(bridge_.wait_result("r", 0, {}).body["result"].get_ref<const std::string&>().size(), 3u << 20);
  result["result"] = "fine";
  EXPECT_EQ(bridge_.submit_result(result).status, 200);
  EXPECT_EQ(bridge_.register_extension("a", std::string(USER_AGENT_MAX_LENGTH + 1, 'u'), nullptr).status, 422);
}

// A result of many small values and little text (a table's empty cells as nulls, a list of
// zeros, empty lists) is as large as its JSON: the 8 MiB bound and the stored-results budget
// count it so. Before, a null, an empty list or object and the brackets counted nothing,
// so two million nulls (10 MB as sent, tens of MB held) were taken as 0 bytes, and the
// budget of every stored result together never filled.
TEST_F(BridgeTest, ResultsOfManySmallValuesCountAsTheirJson) {
  const struct {
    const char* name;
    json item;
    size_t bytes;  // as sent: its JSON, a key without its quotes
  } cases[] = {
      {"nulls", nullptr, 4},
      {"zeros", 0, 1},
      {"empty lists", json::array(), 2},
      {"empty objects", json::object(), 2},
      {"objects of a null", json{{"a", nullptr}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The division rounds down, so one more item goes past the bound. For nulls, 8 MiB / 5 is
    // 1677721, plus one is 1677722 items; with commas and brackets that is 8388611 bytes against
    // 8388608.
    const size_t n = RESULT_MAX_BYTES / (c.bytes + 1) + 1;  // with its comma: just over
    json list = json::array();
    for (size_t i = 0; i < n; ++i) list.push_back(c.item);
    json result{{"token", "x"}, {"commandId", "r"}, {"success", true}, {"result", std::move(list)}, {"error", nullptr}};
    EXPECT_EQ(bridge_.submit_result(result).status, 422);
    // The refusal is stored as a failure under "r". Fetching it here also clears the id, so the
    // next case cannot pass on a leftover.
    EXPECT_EQ(bridge_.wait_result("r", 0, {}).body["success"], false);
  }
  // The budget of stored results fills with them too: the oldest makes room.
  BridgeLimits l = limits();
  l.max_result_bytes = 10 * 1024;
  BrowserBridge b(l, clock_);
  for (int i = 0; i < 5; ++i)
    b.submit_result(json{{"token", "x"}, {"commandId", "r" + std::to_string(i)}, {"success", true},
                         {"result", json(std::vector<json>(1000, json(nullptr)))},
                         {"error", nullptr}});
  EXPECT_EQ(b.wait_result("r0", 0, {}).body["status"], "timeout");
  EXPECT_EQ(b.wait_result("r4", 0, {}).body["status"], "success");
}

// A result body refused before it was read whole names its command in its first bytes, if at
// all: only a text under the top-level `commandId` counts, and only when it arrived whole.
TEST(BridgeResultStart, CommandIdFromTheBodysFirstBytes) {
  // An opened string without its closing quote, as in a body that was cut off while a long result
  // was arriving.
  const std::string long_result = std::string(R"(,"result":")") + std::string(5000, 'r');
  const std::string too_long_id(COMMAND_ID_MAX_LENGTH + 1, 'c');
  const struct {
    const char* name;
    std::string start;
    // Empty when no id can be relied on. A piece such as cmd_12 from a body cut inside the id must
    // not be returned, since it could name a different command.
    std::optional<std::string> id;
  } cases[] = {
      {"after the token", R"({"token":"t","commandId":"cmd_1","success":true)" + long_result, "cmd_1"},
      {"spaces and escapes", "{ \"token\" : \"t\" ,\n \"commandId\" : \"cmd_\\u0031\"", "cmd_1"},
      {"after nested ids", R"({"result":{"commandId":"inner","list":[{"commandId":"x"}]},"commandId":"outer")",
       "outer"},
      {"cut inside the id", R"({"token":"t","commandId":"cmd_12)", std::nullopt},
      {"cut before the id", R"({"token":"t")" + long_result, std::nullopt},
      {"an id that is no text", R"({"commandId":12,"success":true})", std::nullopt},
      {"an id too long", R"({"commandId":")" + too_long_id + R"("})", std::nullopt},
      {"a list", R"([{"commandId":"cmd_1"}])", std::nullopt},
      {"not JSON", "commandId=cmd_1", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_id_from_start(c.start), c.id) << c.name;
}

TEST_F(BridgeTest, ByteBudgetsBoundQueuesAndResults) {
  // Both count limits go up to 100, out of reach here, so the 10 KiB budgets alone decide what is
  // refused or dropped.
  BridgeLimits l = limits();
  l.max_queue = 100;
  l.max_queued_bytes = 10 * 1024;
  l.max_results = 100;
  l.max_result_bytes = 10 * 1024;
  BrowserBridge b(l, clock_);
  b.register_extension("a", nullptr, nullptr);
  auto c = cmd("a", "type");
  c["params"] = json{{"text", std::string(3000, 'x')}};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.queue_command(c).status, 200);
  // Three commands with 3000 characters each take a little over 9000 of 10240 bytes, so a fourth
  // does not fit. A full queue refuses the newcomer, whereas full result storage drops its oldest
  // entry.
  EXPECT_EQ(b.queue_command(c).status, 429);
  b.poll("a");  // frees one command's bytes
  EXPECT_EQ(b.queue_command(c).status, 200);
  for (int i = 0; i < 5; ++i)
    b.submit_result(json{{"token", "x"}, {"commandId", "r" + std::to_string(i)}, {"success", true},
                         {"result", std::string(3000, 'r')}, {"error", nullptr}});
  // The oldest results made room for the newest.
  EXPECT_EQ(b.wait_result("r0", 0, {}).body["status"], "timeout");
  EXPECT_EQ(b.wait_result("r4", 0, {}).body["status"], "success");
  // About three of these results fit in the budget, so r3 has to survive next to r4; dropping more
  // than the space requires would fail here.
  EXPECT_EQ(b.wait_result("r3", 0, {}).body["status"], "success");
}

TEST(SetupPageTest, EscapesTheToken) {
  auto page = setup_page_html("<script>alert('x')</script>&");
  EXPECT_NE(page.find("<title>Setup Extension</title>"), std::string::npos);
  EXPECT_NE(page.find("Setting up Extension..."), std::string::npos);
  EXPECT_NE(page.find("Please wait while we configure the browser extension."), std::string::npos);
  // The ampersand at the end becomes &amp;, while those of the other entities stay single.
  // Escaping & after the other characters would turn &lt; into &amp;lt;.
  EXPECT_NE(page.find("Token: &lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;&amp;"), std::string::npos);
  // Searches the whole page, so a plain <script> tag in the page's own markup would fail this as
  // well.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

// --- Over the real server ---------------------------------------------------------------

TEST_F(ApiServerTest, BridgeProtocolEndToEndWithoutTokenInLogs) {
  // Set up before the server starts, so that lines logged during the start are searched for the
  // token too.
  log::Capture cap;
  int port = start_server();
  // A distinctive text, so finding it in the log can hardly be a coincidence.
  const std::string token = "TOKSECRET42";
  auto r = call(port, "POST", "/api/v1/browser/register",
                json{{"token", token}, {"userAgent", "TestBrowser"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["message"], "Extension " + token + " registered");

  r = call(port, "POST", "/api/v1/browser/command",
           json{{"token", token}, {"action", "navigate"}, {"params", {{"url", "https://example.com"}}}}.dump());
  ASSERT_EQ(r.status, 200);
  const std::string id = r.json_body()["commandId"];
  EXPECT_EQ(r.json_body()["message"], "Command queued");

  auto list = call(port, "GET", "/api/v1/browser/extensions").json_body();
  EXPECT_EQ(list["extensions"][0]["userAgent"], "TestBrowser");
  EXPECT_EQ(list["extensions"][0]["isActive"], true);

  auto polled = call(port, "GET", "/api/v1/browser/commands/" + token).json_body();
  EXPECT_EQ(polled["command"]["id"], id);
  // The command was sent without a selectorType, and "css" is filled in for the extension.
  EXPECT_EQ(polled["command"]["selectorType"], "css");
  EXPECT_EQ(polled["command"]["params"]["url"], "https://example.com");

  r = call(port, "POST", "/api/v1/browser/result",
           json{{"token", token}, {"commandId", id}, {"success", true}, {"result", "done"}}.dump());
  EXPECT_EQ(r.json_body()["message"], "Result recorded");
  // The result was posted before this request, so the 5 s are an upper bound that should not be
  // used up.
  auto got = call(port, "GET", "/api/v1/browser/result/" + id + "?timeout=5").json_body();
  EXPECT_EQ(got["status"], "success");
  EXPECT_EQ(got["result"], "done");

  auto setup = call(port, "GET", "/setup?token=" + token);
  EXPECT_EQ(setup.status, 200);
  EXPECT_NE(setup.body.find("Token: " + token), std::string::npos);

  r = call(port, "DELETE", "/api/v1/browser/extensions/" + token);
  EXPECT_EQ(r.json_body()["message"], "Extension " + token + " unregistered");
  // The server works on the process-wide bridge, so the flag set by the HTTP call can be read
  // directly here.
  EXPECT_TRUE(browser_bridge().has_stop_signal(token));
  EXPECT_EQ(call(port, "GET", "/api/v1/browser/commands/" + token).status, 404);

  // Stopped before the log is read, so requests still being finished cannot add lines after the
  // check. TearDown calls shutdown again, so it has to bear a second call.
  api_server_manager().shutdown();
  const auto text = cap.text();
  for (const char* line : {"[Browser] Extension registered", "[Browser] Command queued: ",
                           "[Browser] Result received: ", "[Browser] Set stop signal",
                           "[Browser] Extension unregistered"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(text.find("[Browser] Result received: " + id + " -> True"), std::string::npos);
  EXPECT_NE(text.find("/setup?token=***"), std::string::npos);
  EXPECT_NE(text.find("\"DELETE /api/v1/browser/extensions/*** HTTP/1.1\" 200"), std::string::npos);
  // Two polls were made above, one answered with a command and one with 404, and neither may leave
  // a request line: an extension polls all the time and would flood the log.
  EXPECT_EQ(text.find("/api/v1/browser/commands/"), std::string::npos);  // polls stay out
  EXPECT_EQ(text.find(token), std::string::npos) << text;
}

// Twenty clients each queue a command and hold a request open for its result, while one thread
// plays the extension. If held waits took up the server's capacity, the polls would stall, the
// answers would not be sent and the clients would time out.
TEST_F(ApiServerTest, ExtensionKeepsPollingWhileTwentyClientsWait) {
  int port = start_server();
  const std::string token = "ext-1";
  ASSERT_EQ(call(port, "POST", "/api/v1/browser/register", json{{"token", token}}.dump()).status, 200);

  constexpr int kClients = 20;
  std::atomic<bool> done{false};
  std::atomic<int> performed{0};
  std::atomic<int> polls_while_held{0};
  std::thread extension([&] {
    // A poll removes the command from the queue, so commands are kept here until the time to
    // answer them comes.
    std::vector<json> taken;
    bool answered = false;
    while (!done) {
      auto r = call(port, "GET", "/api/v1/browser/commands/" + token);
      if (r.status != 200) continue;
      auto c = r.json_body()["command"];
      if (!c.is_null()) taken.push_back(c);
      // Counts a poll that got its 200 while the twenty waits were held, which is the evidence
      // this test is after.
      if (browser_bridge().waiting_count() == kClients) ++polls_while_held;
      // Answer only once every client is held in its wait and polls went on meanwhile.
      if (!answered && taken.size() == kClients && polls_while_held >= 5) {
        for (const auto& t : taken) {
          // The "browser" echoes the command's text back as its result.
          call(port, "POST", "/api/v1/browser/result",
               json{{"token", token}, {"commandId", t["id"]}, {"success", true},
                    {"result", t["params"]["text"]}}.dump());
          ++performed;
        }
        // The loop goes on polling after the answers are out; the flag keeps it from posting them
        // a second time.
        answered = true;
      }
      // Pauses when the queue was empty. After a command it polls again at once, so a backlog is
      // drained without delay.
      if (c.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      auto q = call(port, "POST", "/api/v1/browser/command",
                    json{{"token", token}, {"action", "type"}, {"params", {{"text", "t" + std::to_string(i)}}}}.dump());
      auto id = q.json_body()["commandId"].get<std::string>();
      // The client may read for 90 s, longer than the 60 s the server may hold the request, so an
      // expired wait comes back as a timeout answer and not as a broken connection.
      auto r = call(port, "GET", "/api/v1/browser/result/" + id + "?timeout=60", "", {}, 90).json_body();
      // Each client sent its own text, for example "t7", so getting it back shows that results
      // were not mixed up between the waits.
      if (r["status"] == "success" && r["result"] == "t" + std::to_string(i)) ++ok;
    });
  for (auto& c : clients) c.join();
  // Set after the clients are joined: they depend on the extension thread for their answers, and
  // stopping it earlier could leave them waiting until their timeout.
  done = true;
  extension.join();
  EXPECT_EQ(ok, kClients);
  EXPECT_EQ(performed, kClients);
  EXPECT_GE(polls_while_held, 5);
}

}  // namespace
}  // namespace calderix::api
