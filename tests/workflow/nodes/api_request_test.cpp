// api_request run by the engine against a fake server.
#include <gtest/gtest.h>

#include "core/util/log.h"
#include "fakes/fake_server.h"
#include "workflow/flow.h"

namespace calderix::workflow {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::RecordedRequest;
using testing::Flow;

// Runs the node inside a real engine instead of calling it directly, so the run status and the log
// entries are tested together with the outputs.
class ApiRequest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }

  // Runs one api_request node; `url`, `body` and `headers` feed its inputs when not null.
  Json call(const Json& config, const Json& url, const Json& body = nullptr, const Json& headers = nullptr) {
    Flow f;
    // Hands requests to the real HTTP client, so they travel over a socket to the fake server and
    // timeouts, redirects and refused connections really happen.
    f.services.respond = [](const http::Request& r) { return http::send(r); };
    auto& node = f.add("api_request", config);
    // A null value leaves the port unconnected, which differs from feeding an empty value:
    // call({}, "") does connect the url port and delivers an empty string.
    auto feed = [&](const Json& v, const char* port) {
      if (v.is_null()) return;
      auto& src = f.emit(v);
      f.connect(src, "value", node, port);
    };
    // With all three fed, the list reads node, url, body, headers; rotating it left by one gives
    // url, body, headers, node.
    feed(url, "url");
    feed(body, "body");
    feed(headers, "headers");
    // The emitters run first: they come after the node in the list but feed it.
    std::rotate(f.nodes.begin(), f.nodes.begin() + 1, f.nodes.end());
    RunResult r = f.run();
    // The node says through `success` how the request went, and the run log follows it.
    const Json& out = Flow::out(r, node);
    // The success output is the text "true" or "false", not a boolean, so it is compared as a
    // string here and in the tests.
    EXPECT_EQ(Flow::last_log(r, node).status, out.at("success") == "true" ? LogStatus::Completed : LogStatus::Error);
    EXPECT_EQ(r.failed_nodes, out.at("success") == "true" ? 0u : 1u);
    // Copied into the fixture because the flow and its services end with this function. Each call
    // replaces the lines of the call before.
    lines = f.services.log_lines();
    return out;
  }
  FakeServer server;
  std::vector<std::string> lines;
};

TEST_F(ApiRequest, MethodsBodiesAndContentTypes) {
  // Sends back what arrived as one JSON object, so a single comparison per case covers method,
  // content type and body.
  server.on("*", "/echo", [](const RecordedRequest& q) {
    return Answer::json({{"method", q.method}, {"type", q.header("Content-Type")}, {"body", q.body}});
  });
  std::string url = server.base_url() + "/echo";
  struct Case {
    Json config;
    Json body;
    // GET and DELETE drop the body but still send the content type, and an empty object "{}" is
    // sent as no body at all. Text that is not JSON goes out as a JSON string, hello becoming
    // "hello" with its quotes. In form encoding the space in "x y" becomes a plus sign.
    std::string method, type, sent;
  } cases[] = {
      {{{"method", "GET"}}, "{\"a\": 1}", "GET", "application/json", ""},
      {{{"method", "POST"}}, "{\"a\": 1}", "POST", "application/json", "{\"a\": 1}"},
      {{{"method", "PUT"}}, "hello", "PUT", "application/json", "\"hello\""},
      {{{"method", "PATCH"}, {"content_type", "application/x-www-form-urlencoded"}}, Json{{"a", "x y"}, {"b", 2}},
       "PATCH", "application/x-www-form-urlencoded", "a=x+y&b=2"},
      {{{"method", "POST"}, {"content_type", "text/plain"}}, "plain ✓", "POST", "text/plain", "plain ✓"},
      {{{"method", "POST"}}, "{}", "POST", "application/json", ""},
      {{{"method", "DELETE"}}, "{\"a\": 1}", "DELETE", "application/json", ""},
  };
  for (const auto& c : cases) {
    Json out = call(c.config, url, c.body);
    SCOPED_TRACE(c.config.dump());
    EXPECT_EQ(out.at("status_code"), "200");
    EXPECT_EQ(out.at("success"), "true");
    Json seen = Json::parse(out.at("response").get<std::string>());
    EXPECT_EQ(seen, (Json{{"method", c.method}, {"type", c.type}, {"body", c.sent}}));
  }
}

TEST_F(ApiRequest, MultipartFormBody) {
  server.on("POST", "/form", [](const RecordedRequest& q) { return Answer::text(q.header("Content-Type") + "\n" + q.body); });
  Json out = call({{"method", "POST"}, {"content_type", "multipart/form-data"}}, server.base_url() + "/form",
                  Json{{"k", "v"}});
  EXPECT_EQ(out.at("status_code"), "200");
  // The route answers plain text, which the node wraps as {"text": ...}, so the echo has to be
  // unwrapped before it can be checked. Only the start is compared, as the boundary's value is
  // left open.
  std::string seen = Json::parse(out.at("response").get<std::string>()).at("text");
  EXPECT_TRUE(seen.starts_with("multipart/form-data; boundary=")) << seen;
}

// The content type, not the look of the body, decides how an answer is presented: /plainjson holds
// valid JSON but is wrapped as text, while application/problem+json counts as JSON.
TEST_F(ApiRequest, AnswersInTheThreeOutputs) {
  server.on("GET", "/html", Answer::text("<p>é</p>").type("text/html"));
  server.on("GET", "/missing", Answer::json({{"detail", "nope"}}, 404));
  server.on("GET", "/plainjson", Answer::text("{\"a\": 1}"));
  server.on("GET", "/empty", Answer::text("").type("application/json"));
  server.on("GET", "/problem", Answer::text("{\"ü\": 1}").type("application/problem+json"));
  std::string base = server.base_url();
  EXPECT_EQ(call({}, base + "/html"), (Json{{"response", "{\"text\": \"<p>\\u00e9</p>\"}"}, {"status_code", "200"}, {"success", "true"}}));
  EXPECT_EQ(call({}, base + "/missing"), (Json{{"response", "{\"detail\": \"nope\"}"}, {"status_code", "404"}, {"success", "false"}}));
  EXPECT_EQ(call({}, base + "/plainjson").at("response"), "{\"text\": \"{\\\"a\\\": 1}\"}");
  // An empty body declared as JSON becomes the JSON value null, so the response output can still
  // be parsed.
  EXPECT_EQ(call({}, base + "/empty").at("response"), "null");
  EXPECT_EQ(call({}, base + "/problem").at("response"), "{\"ü\": 1}");
  EXPECT_EQ(call({}, ""), (Json{{"response", "{\"error\": \"No URL provided\"}"}, {"status_code", "0"}, {"success", "false"}}));
  // Status "0" stands for a request that got no HTTP answer, as with this closed port, the empty
  // address above and the timeout below. A 404 keeps its own status and is merely not a success.
  Json refused = call({}, "http://127.0.0.1:" + std::to_string(calderix::testing::closed_port()) + "/");
  EXPECT_EQ(refused.at("status_code"), "0");
  EXPECT_TRUE(Json::parse(refused.at("response").get<std::string>()).at("error").get<std::string>().starts_with("Network error: "));
  // The route waits 3000 ms, so a timeout of 1 has to end the request well before the answer
  // comes.
  server.on("GET", "/slow", Answer::text("late").after(std::chrono::milliseconds(3000)));
  Json slow = call({{"timeout", 1}}, base + "/slow");
  EXPECT_EQ(slow.at("status_code"), "0");
  EXPECT_EQ(slow.at("success"), "false");
}

TEST_F(ApiRequest, HeadersAuthorizationAndRefusedLineBreaks) {
  server.on("GET", "/h", Answer::text("ok"));
  std::string url = server.base_url() + "/h";
  // Headers may arrive as JSON text, as here, or as an object, as in the next call. A content-type
  // given this way, in lower case, takes the place of the default type.
  call({{"auth_header", "Bearer s3cret"}}, url, nullptr, "{\"X-Extra\": \"1\", \"content-type\": \"text/csv\"}");
  auto seen = server.requests().back();
  EXPECT_EQ(seen.header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(seen.header("X-Extra"), "1");
  EXPECT_EQ(seen.header("Content-Type"), "text/csv");
  // An Authorization header from the input wins over the configured auth_header.
  call({{"auth_header", "Bearer s3cret"}}, url, nullptr, Json{{"Authorization", "Token other"}});
  EXPECT_EQ(server.requests().back().header("Authorization"), "Token other");

  std::size_t before = server.request_count();
  // Covers a line break in a value, one in a name, and a NUL byte. The explicit length 3 is needed
  // because a string built from the bare literal would end at the NUL.
  for (const Json& bad : {Json{{"X-A", "1\r\nX-Injected: 1"}}, Json{{"X-B\n", "1"}}, Json{{"X-C", std::string("a\0b", 3)}}}) {
    Json out = call({}, url, nullptr, bad);
    EXPECT_EQ(out.at("success"), "false") << bad.dump();
    EXPECT_EQ(out.at("status_code"), "0");
  }
  EXPECT_EQ(call({{"auth_header", "Bearer a\r\nX-Injected: 1"}}, url).at("success"), "false");
  // An unchanged count shows that the refused requests, the one with the bad auth_header included,
  // were stopped before anything was sent.
  EXPECT_EQ(server.request_count(), before);
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(ApiRequest, RedirectToAnotherHostDropsAuthorization) {
  FakeServer other;
  other.on("GET", "/landing", Answer::json({{"landed", true}}));
  // The target differs from the first server in both host name and port, which makes it another
  // origin although both run on this machine.
  server.on("GET", "/go", Answer::redirect("http://localhost:" + std::to_string(other.port()) + "/landing"));
  Json out = call({{"auth_header", "Bearer s3cret"}}, server.base_url() + "/go");
  EXPECT_EQ(out.at("response"), "{\"landed\": true}");
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
  // The first hop must still carry the header; otherwise the check on the second server would pass
  // for a node that never sent it.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer s3cret");
}

TEST_F(ApiRequest, ConsoleLineHidesUserinfoAndKeys) {
  server.on("GET", "/q", Answer::text("ok"));
  std::string base = server.base_url();
  std::string with_user = "http://user:pw@" + base.substr(7) + "/q?api_key=abc123&page=2&access_token=tok";
  call({}, with_user);
  // Without this flag the test would pass when no console line was printed at all, since the
  // comparison sits inside the loop.
  bool found = false;
  for (const auto& l : lines)
    if (l.starts_with("[ApiRequest] GET ")) {
      found = true;
      EXPECT_EQ(l, "[ApiRequest] GET " + base + "/q?api_key=***&page=2&access_token=***");
    }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace calderix::workflow
