// The real server on port 0 in a temporary working folder: lifecycle, request policy,
// error bodies and the documentation pages.
#include "api_test_support.h"

#include "core/api/docs_pages.h"

#include <future>

namespace calderix::api {
namespace {

using testing::ApiServerTest;
using testing::call;
using testing::free_port;
using testing::raw_status;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

void wait_stopped() {
  // stop() returns at once; shutdown() joins the thread.
  api_server_manager().shutdown();
  ASSERT_FALSE(api_server_manager().is_running());
}

TEST_F(ApiServerTest, StartServesHealthAndLogsItsLines) {
  log::Capture cap;
  int port = start_server();
  EXPECT_TRUE(api_server_manager().is_running());
  auto r = call(port, "GET", "/api/v1/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), json::parse(R"({"status":"ok","message":"Calderix API is running","port":5295})"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  wait_stopped();
  const auto text = cap.text();
  for (const char* line : {"Starting server on 127.0.0.1:0", "Entered _run_server thread",
                           "[API Server] Stopping...", "[API Server] Stopped",
                           "Server stopped, _is_running set to False", "Stop called"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(text.find(fmt::format("[API Server] Started on http://127.0.0.1:{}", port)), std::string::npos);
  EXPECT_NE(text.find(fmt::format("Server thread started on 127.0.0.1:{}, _is_running=True", port)),
            std::string::npos);
  // The access log carries the call.
  EXPECT_NE(text.find("\"GET /api/v1/health HTTP/1.1\" 200"), std::string::npos);
}

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    auto comm = calderix::testing::read_file(task.path() / "comm");
    if (comm == name + "\n") return true;
  }
  return false;
}

TEST_F(ApiServerTest, ServesOnAThreadNamedAPIServer) {
  ASSERT_FALSE(thread_named("APIServer"));
  start_server();
  bool named = false;
  for (int i = 0; i < 200 && !named; ++i) {
    named = thread_named("APIServer");
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(named);
  api_server_manager().shutdown();
  EXPECT_FALSE(thread_named("APIServer"));  // joined
}

TEST_F(ApiServerTest, StartTwiceKeepsOneThread) {
  log::Capture cap;
  int port = start_server();
  auto id = api_server_manager().thread_id();
  EXPECT_EQ(start_api_server_background("127.0.0.1", 0), id);
  EXPECT_EQ(api_server_manager().port(), port);
  EXPECT_EQ(count_of(cap.text(), "[API Server] Already running"), 1u);
  EXPECT_NE(cap.text().find("Start called but already running"), std::string::npos);
}

TEST_F(ApiServerTest, StopWhileStoppedOnlyLogsIgnored) {
  log::Capture cap;
  api_server_manager().stop();
  EXPECT_NE(cap.text().find("Stop ignored."), std::string::npos);
  EXPECT_EQ(cap.text().find("[API Server] Stopping..."), std::string::npos);
  EXPECT_FALSE(api_server_manager().is_running());
}

TEST_F(ApiServerTest, PortInUseLeavesFlagFalseAtOnce) {
  // Another server holds the port.
  httplib::Server other;
  int taken = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  log::Capture cap;
  EXPECT_FALSE(api_server_manager().start("127.0.0.1", taken));
  EXPECT_FALSE(api_server_manager().is_running());
  EXPECT_NE(cap.text().find("[API Server] Stopped"), std::string::npos);
  // Nothing but "Stopped" is printed; the cause goes to the log.
  EXPECT_EQ(cap.text().find("[API Server] Error"), std::string::npos);
  EXPECT_NE(cap.text().find(fmt::format("Cannot listen on 127.0.0.1:{}", taken)), std::string::npos);
  // And it can start afterwards on a free one.
  EXPECT_TRUE(api_server_manager().start("127.0.0.1", 0));
}

TEST_F(ApiServerTest, OnlyLoopbackHostsAreServed) {
  EXPECT_FALSE(api_server_manager().start("0.0.0.0", 0));
  EXPECT_FALSE(api_server_manager().is_running());
}

TEST_F(ApiServerTest, RestartBindsTheNewlyConfiguredPort) {
  int first = start_server();
  int next = free_port();
  ASSERT_TRUE(set_api_port(next));
  // The running server keeps its port, while health already reports the new one.
  auto r = call(first, "GET", "/api/v1/health");
  EXPECT_EQ(r.json_body()["port"], next);
  api_server_manager().stop();
  wait_stopped();
  EXPECT_EQ(call(first, "GET", "/api/v1/health").status, 0);  // nothing listens there now
  ASSERT_TRUE(api_server_manager().start());
  EXPECT_EQ(api_server_manager().port(), next);
  EXPECT_EQ(call(next, "GET", "/api/v1/health").status, 200);
}

TEST_F(ApiServerTest, StopRightAfterStartIsNotLost) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(api_server_manager().start("127.0.0.1", 0));
    api_server_manager().stop();
    api_server_manager().shutdown();  // would hang if the stop had been lost
    EXPECT_FALSE(api_server_manager().is_running());
  }
}

TEST_F(ApiServerTest, StopReleasesHeldResultWaits) {
  int port = start_server();
  auto waiting = std::async(std::launch::async, [port] {
    return call(port, "GET", "/api/v1/browser/result/cmd_x?timeout=300");
  });
  // Stop only once the wait is held inside the bridge.
  while (browser_bridge().waiting_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  api_server_manager().stop();
  auto r = waiting.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json_body()["detail"], "Server is stopping");
  wait_stopped();
}

struct PolicyCase {
  const char* name;
  const char* method;
  const char* target;
  httplib::Headers headers;
  int status;
  const char* cors;  // expected Access-Control-Allow-Origin, "" for none
};

TEST_F(ApiServerTest, HostAndOriginPolicy) {
  int port = start_server();
  const std::string own = fmt::format("http://127.0.0.1:{}", port);
  const PolicyCase cases[] = {
      {"no origin", "GET", "/api/v1/health", {}, 200, ""},
      {"localhost host", "GET", "/api/v1/health", {{"Host", "localhost:1234"}}, 200, ""},
      {"ipv6 host", "GET", "/api/v1/health", {{"Host", "[::1]"}}, 200, ""},
      {"rebinding host", "GET", "/api/v1/health", {{"Host", "evil.example:5295"}}, 403, ""},
      {"look-alike host", "GET", "/api/v1/health", {{"Host", "127.0.0.1.evil.example"}}, 403, ""},
      {"web origin", "GET", "/api/v1/health", {{"Origin", "https://evil.example"}}, 403, ""},
      {"web origin post", "POST", "/api/v1/browser/register", {{"Origin", "https://evil.example"}}, 403, ""},
      {"extension", "GET", "/api/v1/health", {{"Origin", "chrome-extension://abc"}}, 200,
       "chrome-extension://abc"},
      {"firefox extension", "GET", "/api/v1/browser/extensions", {{"Origin", "moz-extension://x-y"}}, 200,
       "moz-extension://x-y"},
      {"own page", "GET", "/api/v1/health", {{"Origin", own}}, 200, nullptr},
      {"other local page", "GET", "/api/v1/health", {{"Origin", "http://127.0.0.1:1"}}, 403, ""},
      {"error keeps cors", "GET", "/api/v1/nothing", {{"Origin", "chrome-extension://abc"}}, 404,
       "chrome-extension://abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(port, c.method, c.target, c.method == std::string("POST") ? "{}" : "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string want = c.cors ? c.cors : own;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), want);
    if (c.status == 403) {
      EXPECT_TRUE(r.json_body()["detail"].is_string());
    }
  }
  // A missing or empty Host is refused too.
  EXPECT_EQ(raw_status(port, "GET /api/v1/health HTTP/1.0\r\n\r\n"), 403);
  EXPECT_EQ(raw_status(port, "GET /api/v1/health HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n"), 403);
  EXPECT_EQ(raw_status(port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"), 200);
}

TEST_F(ApiServerTest, PreflightForExtensionsOnly) {
  int port = start_server();
  auto ok = call(port, "OPTIONS", "/api/v1/browser/command", "",
                 {{"Origin", "chrome-extension://abc"},
                  {"Access-Control-Request-Method", "POST"},
                  {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "chrome-extension://abc");
  EXPECT_NE(ok.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "");

  auto bad = call(port, "OPTIONS", "/api/v1/browser/command", "",
                  {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.header("Access-Control-Allow-Origin"), "");
}

struct ErrorCase {
  const char* method;
  const char* target;
  const char* body;
  int status;
  const char* expect_in_body;
  const char* allow;
};

TEST_F(ApiServerTest, ErrorBodies) {
  int port = start_server();
  const ErrorCase cases[] = {
      {"POST", "/api/v1/health", "{}", 405, R"({"detail":"Method Not Allowed"})", "GET"},
      {"PUT", "/api/v1/browser/extensions", "{}", 405, "Method Not Allowed", "GET"},
      {"GET", "/api/v1/nothing/here", "", 404, R"({"detail":"Not Found"})", nullptr},
      {"GET", "/", "", 404, R"({"detail":"Not Found"})", nullptr},
      {"POST", "/api/v1/browser/register", "{\"token\": 5}", 422, "\"loc\":[\"body\",\"token\"]", nullptr},
      {"GET", "/setup", "", 422, "\"loc\":[\"query\",\"token\"]", nullptr},
      {"GET", "/api/v1/browser/result/x?timeout=abc", "", 422, "\"loc\":[\"query\",\"timeout\"]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = call(port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.expect_in_body), std::string::npos) << r.body;
    if (c.allow) {
      EXPECT_EQ(r.header("Allow"), c.allow);
    }
  }
}

TEST_F(ApiServerTest, OpenApiDocumentListsEveryRoute) {
  int port = start_server();
  auto r = call(port, "GET", "/api/v1/openapi.json");
  ASSERT_EQ(r.status, 200);
  auto doc = r.json_body();
  EXPECT_EQ(doc["info"]["title"], "Calderix Local API");
  EXPECT_EQ(doc["info"]["description"], "REST API for sheet operations");
  EXPECT_EQ(doc["info"]["version"], "1.0.0");
  size_t ops = 0;
  for (auto& [path, item] : doc["paths"].items()) ops += item.size();
  EXPECT_EQ(ops, 45u);
  EXPECT_FALSE(doc["paths"].contains("/api/v1/docs"));
}

TEST_F(ApiServerTest, DocsPagesServeLocalAssetsOnly) {
  calderix::testing::write_file(tmp_ / "nm/swagger-ui-dist/swagger-ui-bundle.js", "/*bundle*/");
  calderix::testing::write_file(tmp_ / "nm/swagger-ui-dist/swagger-ui.css", "/*css*/");
  calderix::testing::write_file(tmp_ / "nm/redoc/bundles/redoc.standalone.js", "/*redoc*/");
  calderix::testing::write_file(tmp_ / "secret.txt", "no");
  set_docs_assets_dir(tmp_ / "nm");
  int port = start_server();

  auto docs = call(port, "GET", "/api/v1/docs");
  ASSERT_EQ(docs.status, 200);
  EXPECT_NE(docs.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(docs.body.find("/api/v1/docs/assets/swagger-ui-bundle.js"), std::string::npos);
  EXPECT_NE(docs.body.find("/api/v1/openapi.json"), std::string::npos);
  EXPECT_NE(docs.body.find("validatorUrl: null"), std::string::npos);
  auto redoc = call(port, "GET", "/api/v1/redoc");
  ASSERT_EQ(redoc.status, 200);
  EXPECT_NE(redoc.body.find("/api/v1/docs/assets/redoc.standalone.js"), std::string::npos);
  for (const auto* page : {&docs, &redoc}) {
    EXPECT_EQ(page->body.find("http://"), std::string::npos);
    EXPECT_EQ(page->body.find("https://"), std::string::npos);
    // What the bundles would fetch by themselves (ReDoc's footer logo) stays blocked too.
    const auto policy = page->header("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("img-src 'self' data:;"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
  }
  auto js = call(port, "GET", "/api/v1/docs/assets/swagger-ui-bundle.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "/*bundle*/");
  EXPECT_EQ(js.header("Content-Type"), "application/javascript");
  EXPECT_EQ(call(port, "GET", "/api/v1/docs/assets/redoc.standalone.js").body, "/*redoc*/");
  EXPECT_EQ(call(port, "GET", "/api/v1/docs/assets/..%2F..%2Fsecret.txt").status, 404);
  EXPECT_EQ(call(port, "GET", "/api/v1/docs/assets/package.json").status, 404);

  // Without the assets the pages say so instead of reaching out to the internet.
  set_docs_assets_dir(tmp_ / "missing");
  auto none = call(port, "GET", "/api/v1/docs");
  EXPECT_EQ(none.status, 503);
  EXPECT_NE(none.body.find("scripts/bootstrap"), std::string::npos);
  set_docs_assets_dir(std::nullopt);
}

}  // namespace
}  // namespace calderix::api
