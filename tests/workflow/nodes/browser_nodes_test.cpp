// The browser nodes against the real bridge routes, with a scripted extension on a test
// thread that polls for commands and posts results the way the companion extension does.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "nodes_support.h"

namespace calderix::workflow::testing {
namespace {

using namespace std::chrono_literals;

// What the scripted extension replies to one command. An empty error is left out of the posted
// result altogether.
struct ExtensionAnswer {
  bool success = true;
  Json result;
  std::string error;
  bool unregister_first = false;  // unregister before posting this result
};

// Polls the bridge for `token` and answers each command through `answer`.
class FakeExtension {
 public:
  // Registers synchronously and starts the polling thread last, so once the constructor returns
  // the bridge knows the token and a node can send commands to it right away.
  FakeExtension(int port, std::string token, std::function<ExtensionAnswer(const Json&)> answer)
      : port_(port), token_(std::move(token)), answer_(std::move(answer)) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/api/v1/browser/register", Json{{"token", token_}, {"userAgent", "test"}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    thread_ = std::thread([this] { loop(); });
  }
  // The flag is looked at only between polls, so the join may have to wait for a request that is
  // still under way. Skipping the join would destroy a running std::thread, which terminates the
  // process.
  ~FakeExtension() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy taken under the lock, because the polling thread may still be appending.
  std::vector<Json> commands() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void loop() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    while (!stop_) {
      auto r = c.Get("/api/v1/browser/commands/" + token_);
      // Parsing without exceptions turns a bad body into a discarded value, and a failed request
      // gives null. Neither is an object, so both are treated like a poll that brought no command.
      Json body = r ? Json::parse(r->body, nullptr, false) : Json();
      if (!body.is_object() || !body.contains("command") || body["command"].is_null()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      Json cmd = body["command"];
      {
        // The command is recorded before its result is posted, so a test whose node has received
        // the last result finds that command in the list. The inner block releases the lock before
        // the answer function runs.
        std::lock_guard lock(mutex_);
        seen_.push_back(cmd);
      }
      ExtensionAnswer a = answer_(cmd);
      // Unregistering ahead of the result means the token is already gone from the bridge when the
      // node gets to look at this command's outcome.
      if (a.unregister_first) c.Delete("/api/v1/browser/extensions/" + token_);
      // The commandId ties the result to the command that was polled.
      Json result{{"token", token_}, {"commandId", cmd["id"]}, {"success", a.success}, {"result", a.result}};
      if (!a.error.empty()) result["error"] = a.error;
      c.Post("/api/v1/browser/result", result.dump(), "application/json");
    }
  }

  int port_;
  std::string token_;
  std::function<ExtensionAnswer(const Json&)> answer_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Json> seen_;
  std::thread thread_;
};

class BrowserNodes : public LocalApiTest {
 protected:
  void SetUp() override {
    LocalApiTest::SetUp();
    // Asks the real bridge for the stop signal, so unregistering a token through the routes is
    // visible to the node under test.
    services_.browser_stopped = [](const std::string& token) { return api::browser_bridge().has_stop_signal(token); };
  }
};

TEST_F(BrowserNodes, LoopItemValuesWithQuotesAndBackslashesStayInsideTheirStrings) {
  FakeExtension ext(port_, "tok1", [](const Json&) { return ExtensionAnswer{true, "ok", ""}; });
  // Pasted in raw, the quotes in this value would close the surrounding string and bring in an
  // "action" key of its own.
  const std::string hostile = R"(say "hi" \ bye", "action": "navigate)";
  // The text is not valid JSON until its placeholders are filled: {{loop_index}} stands bare and
  // has to become a number, while the other two sit inside strings.
  const std::string commands = R"([
    {"action": "type", "selector": "#q", "params": {"text": "{{loop_item.title}}", "n": {{loop_index}}}},
    {"action": "click", "selector": "a[data-id='{{loop_item.id}}']"}
  ])";
  Json out = run_node(services_, "browser_control", {{"token", "tok1"}},
                      {{"commands_json", commands},
                       {"loop_items", Json::array({Json{{"title", hostile}, {"id", "x1"}}, "{'title': 'T2'}"})}});
  EXPECT_EQ(out["success"], "true");
  EXPECT_EQ(out["error"], "");
  auto seen = ext.commands();
  // Two items times two commands, sent item by item: entries 0 and 1 belong to the first item, 2
  // and 3 to the second.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["action"], "type");
  EXPECT_EQ(seen[0]["params"]["text"], hostile);
  EXPECT_EQ(seen[0]["params"]["n"], 0);
  EXPECT_EQ(seen[1]["selector"], "a[data-id='x1']");
  // A single-quoted object literal is read as an object; a field it lacks is empty.
  EXPECT_EQ(seen[2]["params"]["text"], "T2");
  EXPECT_EQ(seen[2]["params"]["n"], 1);
  EXPECT_EQ(seen[3]["selector"], "a[data-id='']");
  Json loops = Json::parse(out["loop_results"].get<std::string>());
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_EQ(loops[1]["success"], "true");
  EXPECT_EQ(Json::parse(out["result"].get<std::string>()), loops[1]);  // the last item's result map
}

TEST_F(BrowserNodes, ALoopItemOutsideAnyStringCannotAddCommands) {
  FakeExtension ext(port_, "tok2", [](const Json&) { return ExtensionAnswer{true, nullptr, ""}; });
  // Here the placeholder stands where a whole value belongs, so the item has to be inserted as a
  // complete JSON value. The hostile text becomes one long string under "timeout", and the number
  // 2000 stays a number.
  Json out = run_node(services_, "browser_control", {{"token", "tok2"}},
                      {{"commands_json", R"([{"action": "wait", "params": {"timeout": {{loop_item}}}}])"},
                       {"loop_items", R"(["1000}}, {\"action\": \"navigate\", \"params\": {\"url\": \"https://evil.test\"", 2000])"}});
  auto seen = ext.commands();
  // One command for each item; a third would mean that the text had broken out of its value.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& c : seen) EXPECT_EQ(c["action"], "wait");
  EXPECT_TRUE(seen[0]["params"]["timeout"].is_string());
  EXPECT_EQ(seen[1]["params"]["timeout"], 2000);
}

TEST_F(BrowserNodes, UnregisteringMidRunStopsTheWorkflow) {
  FakeExtension ext(port_, "tok3", [](const Json& cmd) {
    ExtensionAnswer a{true, "done", ""};
    a.unregister_first = cmd["action"] == "navigate";
    return a;
  });
  Flow f;
  // The flow builds services of its own, so the fixture's address, sender and stop check must be
  // copied over for the node to reach the test's bridge.
  f.services.api_base = services_.api_base;
  f.services.respond = services_.respond;
  f.services.browser_stopped = services_.browser_stopped;
  // No commands are configured, so the node falls back to its built-in sample. That sample has to
  // begin with navigate, since this is the action on which the extension unregisters.
  auto& control = f.add("browser_control", {{"token", "tok3"}});
  auto& after = f.add("manual_input", {{"text", "later"}});
  f.connect(control, "success", after, "trigger");
  auto r = f.run();
  // The stop cancels the whole run and does not merely fail the one node.
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  const Json& out = Flow::out(r, control);
  EXPECT_EQ(out["success"], "false");
  EXPECT_EQ(out["error"], "Execution stopped by user");
  ASSERT_EQ(ext.commands().size(), 1u);  // the sample's first command only
  EXPECT_TRUE(f.services.logged("[BrowserControl] 🛑 Stop signal received"));
}

TEST_F(BrowserNodes, AnAbortedPageEndsTheRunOtherFailuresGoOn) {
  // Touched only by the extension's thread once it runs. It is declared before ext, so it is
  // destroyed after the thread has been joined.
  int n = 0;
  FakeExtension ext(port_, "tok4", [&n](const Json&) {
    ++n;
    if (n == 1) return ExtensionAnswer{false, nullptr, "element not found"};
    // The first error lets the run go on to the second command; this one, whose text speaks of an
    // aborted navigation, ends it, so the third click is never sent.
    if (n == 2) return ExtensionAnswer{false, nullptr, "Navigation ABORTED by the page"};
    return ExtensionAnswer{true, "x", ""};
  });
  Json cmds = Json::array({Json{{"action", "click"}}, Json{{"action", "click"}}, Json{{"action", "click"}}});
  Json out = run_node(services_, "browser_control", {{"token", "tok4"}, {"commands", cmds.dump()}});
  EXPECT_EQ(out["error"], "Execution stopped by user");
  EXPECT_EQ(ext.commands().size(), 2u);
  Json entries = Json::parse(out["result"].get<std::string>());
  // Both failed commands still have entries in the result, including the one that ended the run.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["error"], "element not found");
}

// The bridge knows no such token, so sending itself fails. The node goes on to the next command
// all the same and reports one entry for each.
TEST_F(BrowserNodes, AnUnregisteredTokenFailsEachCommandToSend) {
  Json cmds = Json::array({Json{{"action", "click"}}, Json{{"action", "hover"}}});
  Json out = run_node(services_, "browser_control", {{"token", "nobody"}, {"commands", cmds.dump()}});
  EXPECT_EQ(out["success"], "false");
  Json entries = Json::parse(out["result"].get<std::string>());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[1]["error"].get<std::string>().starts_with("Failed to send: "));
  EXPECT_EQ(entries[1]["action"], "hover");
  // The separator in front of the second message shows that the errors of all commands are joined
  // instead of only one being kept.
  EXPECT_NE(out["error"].get<std::string>().find("; Failed to send: "), std::string::npos);
}

TEST_F(BrowserNodes, ExtractReturnsTheItemsTheExtensionFound) {
  FakeExtension ext(port_, "tok5", [](const Json&) {
    // The second element has no href, so the count of 2 also covers an item with a missing
    // attribute.
    return ExtensionAnswer{true, Json::array({Json{{"text", "Tin mới"}, {"href", "/a"}}, Json{{"text", "B"}}}), ""};
  });
  Json out = run_node(services_, "browser_extract", {{"token", "tok5"}, {"selector", "div.news > a"}});
  EXPECT_EQ(out["success"], "true");
  EXPECT_EQ(out["count"], "2");
  EXPECT_NE(out["items_json"].get<std::string>().find("Tin mới"), std::string::npos);
  auto seen = ext.commands();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["action"], "getElements");
  // The node was given no attribute list, so these two are its defaults.
  EXPECT_EQ(seen[0]["params"]["attributes"], Json::array({"text", "href"}));
}

TEST(BrowserNodeRequests, NoTokenSendsNothing) {
  FakeNodeServices s;
  Json control = run_node(s, "browser_control", Json::object());
  EXPECT_EQ(control["error"], "No extension token provided. Enter token in Properties.");
  EXPECT_EQ(control["loop_results"], "[]");
  EXPECT_EQ(run_node(s, "browser_action", Json::object())["result"], "Error: No token provided");
  // This call does have a token but no selector, which is likewise enough to keep the node from
  // sending anything.
  EXPECT_EQ(run_node(s, "browser_extract", {{"token", "t"}})["items_json"], "[]");
  EXPECT_TRUE(s.requests().empty());
}

// A pair "0,500" scrolls by x and y, a single number is taken as y, and other text gives 0,0. For
// navigate, a selector that is itself an address beats the value, and the selector is then sent
// empty. The wait on the result is five seconds longer than the command's own: 12000 ms gives 17,
// and the fallback of 5000 ms for "soon" gives 10.
TEST(BrowserNodeRequests, ActionParametersAndWaits) {
  struct Case {
    std::string action, selector, value;
    Json params;
    std::string selector_sent;
    std::string wait;
  };
  const Case cases[] = {
      {"scroll", "", "0,500", {{"x", 0}, {"y", 500}}, "", "10"},
      {"scroll", "", "300", {{"x", 0}, {"y", 300}}, "", "10"},
      {"scroll", "", "down", {{"x", 0}, {"y", 0}}, "", "10"},
      {"wait", "#x", "12000", {{"timeout", 12000}}, "#x", "17"},
      {"wait", "#x", "soon", {{"timeout", 5000}}, "#x", "10"},
      {"navigate", "https://a.test", "https://b.test", {{"url", "https://a.test"}}, "", "10"},
      {"navigate", "#go", "https://b.test", {{"url", "https://b.test"}}, "", "10"},
      {"type", "#q", "hello", {{"text", "hello"}}, "#q", "10"},
      {"getAttribute", "img", "src", {{"attribute", "src"}}, "img", "10"},
      {"hover", "#m", "", Json::object(), "#m", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.value);
    FakeNodeServices s;
    s.respond = [](const http::Request& r) {
      // The id contains a slash and a question mark, which would change the path and start a query
      // if the node put it into the address unescaped.
      if (r.method == http::Method::Post) return json_reply({{"commandId", "id/1?x"}});
      return json_reply({{"success", true}, {"result", {{"ok", "đã xong"}}}});
    };
    Json out = run_node(s, "browser_action", {{"token", "t"}, {"action", c.action}, {"selector", c.selector}, {"value", c.value}});
    auto reqs = s.requests();
    // One request posts the command and one fetches its result, so a ready result is not polled
    // for again.
    ASSERT_EQ(reqs.size(), 2u);
    Json sent = Json::parse(reqs[0].body);
    EXPECT_EQ(sent["params"], c.params);
    EXPECT_EQ(sent["selector"], c.selector_sent);
    // The command id is one escaped path segment.
    EXPECT_EQ(reqs[1].url.substr(0, reqs[1].url.find('?')), "http://127.0.0.1:5295/api/v1/browser/result/id%2F1%3Fx");
    EXPECT_NE(reqs[1].url.find("timeout=" + c.wait), std::string::npos);
    EXPECT_EQ(out["success"], "true");
    // An object result is printed with an indent of two and with non-ASCII characters escaped,
    // while the items_json of browser_extract keeps them readable.
    EXPECT_EQ(out["result"], "{\n  \"ok\": \"\\u0111\\u00e3 xong\"\n}");
  }
}

TEST(BrowserNodeRequests, ANetworkFailureIsReportedNotRaised) {
  FakeNodeServices s;
  // Uses the real client against a local port where no server is expected, so the connection fails
  // instead of being answered by a fake.
  s.api_base = "http://127.0.0.1:9";
  s.respond = [](const http::Request& r) { return http::send(r); };
  Json out = run_node(s, "browser_control", {{"token", "t"}, {"commands", R"([{"action": "click"}])"}});
  EXPECT_EQ(out["success"], "false");
  EXPECT_TRUE(out["error"].get<std::string>().starts_with("Network error: ")) << out["error"];
  Json action = run_node(s, "browser_action", {{"token", "t"}});
  EXPECT_TRUE(action["result"].get<std::string>().starts_with("Error: ")) << action["result"];
}

}  // namespace
}  // namespace calderix::workflow::testing
