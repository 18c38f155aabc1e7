// The real server on port 0 in a temporary working folder: lifecycle, request policy,
// error bodies and the documentation pages.
#include "api_test_support.h"

#include "core/api/docs_pages.h"
#include "core/sheets/excel_manager.h"
#include "core/util/process.h"
#include "core/util/text.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace calderix::api {
namespace {

using testing::ApiServerTest;
using testing::Reply;
using testing::call;
using testing::chunked_status;
using testing::free_port;
using testing::raw_status;

// The search resumes one character after each hit, not after its end, so overlapping matches count
// too: "aa" in "aaa" gives 2. The start-twice test relies on an exact count, where a plain find
// would also accept a line logged twice.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// ASSERT_FALSE leaves just this helper when it fails; the calling test goes on with its next line.
// The helper works with or without an earlier stop(), since shutdown() alone ends a running
// server, and callers use it before they read what the server thread logged while ending.
void wait_stopped() {
  // stop() returns at once; shutdown() joins the thread.
  api_server_manager().shutdown();
  ASSERT_FALSE(api_server_manager().is_running());
}

TEST_F(ApiServerTest, StartServesHealthAndLogsItsLines) {
  // The capture is opened before the start, because the "Starting server" and "Entered" lines are
  // logged during it. The text is then taken after wait_stopped(), once the thread is joined, so
  // its closing lines are in the copy as well.
  log::Capture cap;
  int port = start_server();
  EXPECT_TRUE(api_server_manager().is_running());
  auto r = call(port, "GET", "/api/v1/health");
  ASSERT_EQ(r.status, 200);
  // The port it is served on (here one the system chose).
  EXPECT_EQ(r.json_body(), (json{{"status", "ok"}, {"message", "Calderix API is running"}, {"port", port}}));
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

// Linux lists one folder per thread of the process under /proc/self/task, and its comm file holds
// the thread's name followed by a newline, hence the added "\n" in the comparison. The kernel
// keeps at most 15 characters of a name, so a longer one could not match here; "APIServer" has 9.
bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    auto comm = calderix::testing::read_file(task.path() / "comm");
    if (comm == name + "\n") return true;
  }
  return false;
}

TEST_F(ApiServerTest, ServesOnAThreadNamedAPIServer) {
  // Without this check, a thread left by an earlier test could satisfy the search below and the
  // test would prove nothing about this start.
  ASSERT_FALSE(thread_named("APIServer"));
  start_server();
  bool named = false;
  // The name may be set a moment after start_server() returns, so the test polls: at most 200
  // rounds of 5 ms, about one second, ending at the first sighting.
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
  // The second start asks for port 0, for which the system would pick a fresh port if a new socket
  // were bound. The same thread id here and the same port below therefore show that the running
  // server was left as it was.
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
  // Binding is enough to hold the port: this server handles no requests, and its socket stays open
  // until the object goes out of scope at the end of the test. A failed bind gives -1, which the
  // next line stops on, as the start below would then fail for another reason.
  int taken = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  log::Capture cap;
  // The result of start() is the answer to the caller: a bind failure has to be known when it
  // returns, not later through a poll of is_running(), which must agree with it at once.
  EXPECT_FALSE(api_server_manager().start("127.0.0.1", taken));
  EXPECT_FALSE(api_server_manager().is_running());
  EXPECT_NE(cap.text().find("[API Server] Stopped"), std::string::npos);
  // Nothing but "Stopped" is printed; the cause goes to the log.
  EXPECT_EQ(cap.text().find("[API Server] Error"), std::string::npos);
  EXPECT_NE(cap.text().find(fmt::format("Cannot listen on 127.0.0.1:{}", taken)), std::string::npos);
  // And it can start afterwards on a free one.
  EXPECT_TRUE(api_server_manager().start("127.0.0.1", 0));
}

// A number past a port's range is refused, never cut to 16 bits (70000 served on 4464).
TEST_F(ApiServerTest, APortOutsideTheRangeIsNotWrapped) {
  // Cut to 16 bits, the second number would be 70831 - 65536 = 5295 and -1 would be 65535, both
  // usable ports, so a start that wrapped them would succeed. The log line must also name the
  // number as given, not its wrapped form.
  for (int port : {70000, 65536 + 5295, -1}) {
    SCOPED_TRACE(port);
    log::Capture cap;
    EXPECT_FALSE(api_server_manager().start("127.0.0.1", port));
    EXPECT_FALSE(api_server_manager().is_running());
    EXPECT_NE(cap.text().find(fmt::format("Cannot listen on 127.0.0.1:{}", port)), std::string::npos) << cap.text();
  }
}

TEST_F(ApiServerTest, OnlyLoopbackHostsAreServed) {
  EXPECT_FALSE(api_server_manager().start("0.0.0.0", 0));
  EXPECT_FALSE(api_server_manager().is_running());
}

TEST_F(ApiServerTest, RestartBindsTheNewlyConfiguredPort) {
  int first = start_server();
  // The port is picked while the first server still holds its own, so the two numbers differ and
  // the checks below can tell the old port from the new one.
  int next = free_port();
  ASSERT_TRUE(set_api_port(next));
  // The running server keeps its port and says so: the new one takes effect at the next start.
  auto r = call(first, "GET", "/api/v1/health");
  EXPECT_EQ(r.json_body()["port"], first);
  api_server_manager().stop();
  wait_stopped();
  EXPECT_EQ(call(first, "GET", "/api/v1/health").status, 0);  // nothing listens there now
  // Called without arguments, start() takes the configured port, here the one given to
  // set_api_port() while the first server was running. The other starts in these tests pass host
  // and port themselves and so bypass that setting.
  ASSERT_TRUE(api_server_manager().start());
  EXPECT_EQ(api_server_manager().port(), next);
  r = call(next, "GET", "/api/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body()["port"], next);
}

TEST_F(ApiServerTest, StopRightAfterStartIsNotLost) {
  // Whether stop() arrives before or after the new thread has begun to serve is a matter of
  // timing, so one round could pass by luck. Twenty rounds give the early stop a fair chance to
  // occur, and each leaves the manager stopped for the next start.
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
    // The wait of 300 s is far longer than the test should run, so a quick answer can come only
    // from the stop. The 503 with its detail then tells the caller that the server ended, not that
    // the command timed out.
    return call(port, "GET", "/api/v1/browser/result/cmd_x?timeout=300");
  });
  // Stop only once the wait is held inside the bridge.
  while (browser_bridge().waiting_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // stop() is used here and not shutdown(), because it returns at once: the test can then read the
  // held call's answer first and join the server thread afterwards.
  api_server_manager().stop();
  auto r = waiting.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json_body()["detail"], "Server is stopping");
  wait_stopped();
}

// A page's text of a few MiB comes back whole through the server, as the extension posts it;
// one past the bound ends the caller's wait at once with the reason, not after its time-out.
TEST_F(ApiServerTest, LongBrowserResultsAreTakenAndOversizedOnesEndTheWait) {
  int port = start_server();
  const std::string text(3 << 20, 'p');
  // Sends a result the way the extension does, with its Origin. For cmd_long this happens before
  // anybody asks, so the result is kept until the GET that follows; its 30 s are an upper limit
  // and cost no time when the result is already there.
  auto post = [&](const std::string& id, const std::string& result) {
    return call(port, "POST", "/api/v1/browser/result",
                json{{"token", "t"}, {"commandId", id}, {"success", true}, {"result", result}}.dump(),
                {{"Origin", "chrome-extension://abc"}});
  };
  EXPECT_EQ(post("cmd_long", text).status, 200);
  Reply got = call(port, "GET", "/api/v1/browser/result/cmd_long?timeout=30");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json_body()["success"], true);
  EXPECT_EQ(got.json_body()["result"], text);

  // Past the bound: within the body limit (read whole, 422), and past the body limit too,
  // with a declared length or in chunks (413, the id taken from the body's first bytes).
  const std::string huge(RESULT_MAX_BYTES + 100, 'h');
  // The JSON is left open inside the result string, as a body cut off in the middle would be. It
  // cannot be parsed as a whole, so the command id has to be found in the opening bytes alone;
  // that is why commandId stands before the long result.
  const std::string start = R"({"token":"t","commandId":"ID","success":true,"result":")";
  auto with_id = [&](const std::string& id) {
    std::string s = start;
    // The search is case-sensitive, so it passes over the "Id" in "commandId" and finds the "ID"
    // placeholder. Renaming the placeholder to "Id" would overwrite part of the key instead.
    return s.replace(s.find("ID"), 2, id);
  };
  // The framing text brings its own line end, and the "\r\n" added after it is the blank line that
  // closes the head. A framing without its line end would run into that blank line and leave the
  // head open.
  auto head = [](const std::string& framing) {
    return "POST /api/v1/browser/result HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           framing + "\r\n";
  };
  const uint64_t declared = API_MAX_BODY_BYTES + 1000;
  auto too_large = [](uint64_t bytes, size_t bound = RESULT_MAX_BYTES) {
    return fmt::format("Result too large: {} bytes, at most {}", bytes, bound);
  };
  // One way of sending too much, with what the sender and the waiting caller should each see. The
  // sending is kept as a function because it must not run when the table is built: the loop first
  // lets a caller wait for the id and then calls it.
  struct Oversized {
    const char* id;
    std::function<int()> send;
    int status;
    std::string reason;  // "" when its size depends on the chunking
  };
  const std::vector<Oversized> cases = {
      {"cmd_huge", [&] { return post("cmd_huge", huge).status; }, 422, too_large(huge.size())},
      {"cmd_error",
       [&] {
         // The error text has a smaller bound of its own, ERROR_TEXT_MAX_LENGTH, and the reason
         // must quote that bound, not the one for results. One character past it is enough for the
         // refusal, however small the whole request is.
         const json failed{{"token", "t"}, {"commandId", "cmd_error"}, {"success", false},
                           {"error", std::string(ERROR_TEXT_MAX_LENGTH + 1, 'e')}};
         return call(port, "POST", "/api/v1/browser/result", failed.dump()).status;
       },
       422, too_large(ERROR_TEXT_MAX_LENGTH + 1, ERROR_TEXT_MAX_LENGTH)},
      {"cmd_declared",
       [&] {
         // Only 256 KiB follow the id, far less than the declared length, so the server has to
         // refuse on the declaration and not after counting bytes. The reason given to the waiting
         // caller accordingly names the declared size.
         const std::string body = with_id("cmd_declared") + std::string(256 << 10, 'h');
         return raw_status(port, head("Content-Length: " + std::to_string(declared) + "\r\n") + body);
       },
       413, too_large(declared)},
      {"cmd_chunked",
       [&] {
         // The count is the limit in whole MiB plus one: for a limit of 16 MiB it would be 17. A
         // chunked request states no total beforehand, so the size reported depends on how much
         // had arrived when the limit was passed, and this case leaves its reason empty.
         return chunked_status(port, "/api/v1/browser/result", (API_MAX_BODY_BYTES >> 20) + 1,
                               with_id("cmd_chunked"));
       },
       413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The caller waits on its own thread and measures its own time, because the main thread is
    // busy sending. The id is copied into a string held by the lambda, so the thread depends on no
    // variable of the loop.
    auto waiting = std::async(std::launch::async, [port, id = std::string(c.id)] {
      const auto t0 = std::chrono::steady_clock::now();
      Reply r = call(port, "GET", "/api/v1/browser/result/" + id + "?timeout=30");
      return std::make_pair(r, std::chrono::steady_clock::now() - t0);
    });
    while (browser_bridge().waiting_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(c.send(), c.status);
    auto [r, waited] = waiting.get();
    // The refusal goes to the sender, while the waiting caller gets a normal 200. In the body,
    // "status" says that an outcome arrived and "success" says whether the command worked, so a
    // refused result reads as "success" and false together.
    ASSERT_EQ(r.status, 200);
    const json body = r.json_body();
    EXPECT_EQ(body["status"], "success");
    EXPECT_EQ(body["success"], false);
    // Reading a null or a number as a string would throw and end the test. Falling back to ""
    // makes the comparison below fail with a readable message instead.
    const std::string error = body["error"].is_string() ? body["error"].get<std::string>() : "";
    const std::string bound = ", at most " + std::to_string(RESULT_MAX_BYTES);
    if (!c.reason.empty()) {
      EXPECT_EQ(error, c.reason);
    } else {
      EXPECT_TRUE(error.starts_with("Result too large: ") && error.ends_with(" bytes" + bound)) << error;
    }
    // The caller allowed 30 s, so an answer within 10 s cannot be the time-out. The gap leaves
    // room for a slow machine that has to push the large bodies through.
    EXPECT_LT(waited, std::chrono::seconds(10));
  }
  // A body past the limit whose first bytes name no command is refused as before.
  EXPECT_EQ(raw_status(port, head("Content-Length: " + std::to_string(declared) + "\r\n") +
                                 R"({"token":"t","result":")" + std::string(256 << 10, 'h')),
            413);
  // After these refusals, some with bodies that were never sent in full, the server must still
  // answer an ordinary call.
  EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
}

// A page's text is bounded as the extension sent it, not as its JSON form (each newline and
// quote 2 bytes there): a 7.9 MiB text full of them is taken whole, and one past the bound is
// refused with the size the extension sent.
TEST_F(ApiServerTest, APageTextIsBoundedAsSentNotAsItsJson) {
  int port = start_server();
  // Builds a text of exactly the asked size from a 16-byte line, filling the rest with "p": 40
  // bytes give two lines and 8 letters. The loop stops before passing the size, so the subtraction
  // cannot go below zero. In JSON the line takes 19 bytes, as its two quotes and its newline need
  // a backslash.
  auto text_of = [](size_t bytes) {
    std::string text;
    const std::string line = "She said \"yes\".\n";
    while (text.size() + line.size() <= bytes) text += line;
    return text + std::string(bytes - text.size(), 'p');
  };
  auto post = [&](const std::string& id, const std::string& result) {
    return call(port, "POST", "/api/v1/browser/result",
                json{{"token", "t"}, {"commandId", id}, {"success", true}, {"result", result}}.dump(),
                {{"Origin", "chrome-extension://abc"}});
  };
  const std::string fits = text_of(RESULT_MAX_BYTES - 100 * 1024);  // 7.9 MiB
  // Guards the test itself: unless the JSON form is longer than the bound, the two ways of
  // measuring would agree and the 200 below would prove nothing. With 19 bytes for 16, 7.9 MiB
  // grow to about 9.4 MiB.
  ASSERT_GT(json(fits).dump().size(), RESULT_MAX_BYTES);
  EXPECT_EQ(post("cmd_fits", fits).status, 200);
  Reply got = call(port, "GET", "/api/v1/browser/result/cmd_fits?timeout=30");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json_body()["success"], true);
  EXPECT_TRUE(got.json_body()["result"] == fits);  // (not printed: 7.9 MiB)

  const std::string over = text_of(RESULT_MAX_BYTES + 1);
  EXPECT_EQ(post("cmd_over", over).status, 422);
  // This time the refusal comes before anybody waits. It must be kept like a result, so that a
  // caller who asks later learns the reason instead of waiting 30 s for nothing.
  got = call(port, "GET", "/api/v1/browser/result/cmd_over?timeout=30");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json_body()["error"], fmt::format("Result too large: {} bytes, at most {}", over.size(), RESULT_MAX_BYTES));
}

// A result past the request limit whose body starts a while after its head (the extension
// still building it) ends the caller's wait too: the refusal reads the body's first bytes for
// as long as a request's body may take, not only until 200 ms of quiet.
TEST_F(ApiServerTest, AnOversizedResultWhoseBodyStartsLateEndsTheWait) {
  int port = start_server();
  const uint64_t declared = API_MAX_BODY_BYTES + 1000;
  const struct {
    const char* id;
    bool close_early;  // the client stops after the id (no 64 KB sent)
  } cases[] = {{"cmd_late", false}, {"cmd_late_short", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto waiting = std::async(std::launch::async, [port, id = std::string(c.id)] {
      return call(port, "GET", "/api/v1/browser/result/" + id + "?timeout=30");
    });
    while (browser_bridge().waiting_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A plain socket is used because the test must pause between the head and the body, and must
    // be able to close its sending side early.
    const int fd = testing::connect_to(port);
    ASSERT_GE(fd, 0);
    // A receive that gets nothing for 10 s returns an error, which ends the reading loop below.
    // The status check then fails, where a server that stayed silent would otherwise hang the
    // test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string head = fmt::format(
        "POST /api/v1/browser/result HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: chrome-extension://abc\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        declared);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The refusal comes at the head; the body starts well after it.
    std::string answer;
    char buf[4096];
    ssize_t n;
    while (answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      answer.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(testing::status_of(answer), 413);
    // 600 ms is three times the 200 ms of quiet named above, so a server that gave up after such a
    // quiet spell would have stopped reading before the id arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the extension's pause, not a wait for the server
    std::string body = fmt::format(R"({{"token":"t","commandId":"{}","success":true,"result":")", c.id);
    // The full case sends 128 KiB, past the 64 KB named in the table, while the short one ends
    // right after the opening of the result. The id must be taken in both cases: once because
    // enough bytes came, once because the client finished sending.
    if (!c.close_early) body += std::string(128 << 10, 'h');
    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    // Only the sending side is closed, so the server sees the end of the body while the connection
    // can still carry data back. Without it the server could not tell the short body from one
    // still on its way.
    if (c.close_early) ::shutdown(fd, SHUT_WR);
    Reply r = waiting.get();
    ::close(fd);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body()["success"], false);
    // The size in the reason is the declared length, though at most some 128 KiB were sent, and in
    // the short case fewer than 100 bytes.
    EXPECT_EQ(r.json_body()["error"], fmt::format("Result too large: {} bytes, at most {}", declared, RESULT_MAX_BYTES));
  }
}

// A result body past the request limit is refused (413) before its Host, Origin and fetch site
// are looked at; what its first bytes name is stored only when the request comes from where a
// result the server reads may come from: a web page must not end another caller's wait.
TEST_F(ApiServerTest, OversizedResultsFromRefusedSourcesStoreNothing) {
  int port = start_server();
  // One source that may deliver results and three that may not, each failing for a different
  // cause: a web page's Origin, a Host that is not this machine, and a cross-site mark from the
  // browser with no Origin at all.
  const struct {
    const char* id;
    const char* host;
    const char* fields;
    bool stored;
  } cases[] = {
      {"cmd_ext", "127.0.0.1", "Origin: chrome-extension://abc\r\n", true},
      {"cmd_page", "127.0.0.1", "Origin: https://page.example\r\n", false},
      {"cmd_rebound", "page.example", "", false},
      {"cmd_cross", "127.0.0.1", "Sec-Fetch-Site: cross-site\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The extra fields go in before Content-Length and bring their own line ends, so an empty
    // string adds no line and leaves the head well formed.
    const std::string request =
        fmt::format("POST /api/v1/browser/result HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n{}"
                    "Content-Length: {}\r\n\r\n",
                    c.host, c.fields, API_MAX_BODY_BYTES + 1000) +
        fmt::format(R"({{"token":"t","commandId":"{}","success":true,"result":")", c.id) + std::string(64 << 10, 'h');
    // The status is the same for the four sources, so it cannot show whether something was stored.
    // That is seen only by asking for the id afterwards: "success" means an outcome was kept,
    // "timeout" that there was none.
    EXPECT_EQ(raw_status(port, request), 413);
    // The connection has closed: what it was going to store is stored.
    Reply r = call(port, "GET", fmt::format("/api/v1/browser/result/{}?timeout=0", c.id));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body()["status"], std::string(c.stored ? "success" : "timeout"));
  }
}

// One request and the answer the policy should give. A null cors stands for the server's own
// origin, which the table cannot hold as a literal because the port is known only once the server
// runs.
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
    // The method is compared as a std::string, since == on two char pointers would compare
    // addresses. A POST gets an empty JSON object as its body, the other methods none.
    auto r = call(port, c.method, c.target, c.method == std::string("POST") ? "{}" : "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An expected "" means that the header is absent. For an error answer this matters as much as
    // for a success: the extension's 404 carries the header, so its script can read the error,
    // while a refused page gets none.
    const std::string want = c.cors ? c.cors : own;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), want);
    if (c.status == 403) {
      EXPECT_TRUE(r.json_body()["detail"].is_string());
    }
  }
  // A missing or empty Host is refused too.
  EXPECT_EQ(raw_status(port, "GET /api/v1/health HTTP/1.0\r\n\r\n"), 403);
  // These requests are written by hand because an HTTP client adds a Host of its own. "Connection:
  // close" asks the server to end the connection after the answer, which HTTP/1.1 would otherwise
  // keep open. The last request differs only in its valid Host, so its 200 shows that the Host
  // caused the 403.
  EXPECT_EQ(raw_status(port, "GET /api/v1/health HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n"), 403);
  EXPECT_EQ(raw_status(port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"), 200);
}

TEST_F(ApiServerTest, PreflightForExtensionsOnly) {
  int port = start_server();
  // A browser sends such an OPTIONS request by itself before a cross-origin POST with a JSON body,
  // and sends the real one only if the answer allows the origin, the method and the headers.
  // Losing one of these fields would cut the extension off, although direct calls would still
  // work.
  auto ok = call(port, "OPTIONS", "/api/v1/browser/command", "",
                 {{"Origin", "chrome-extension://abc"},
                  {"Access-Control-Request-Method", "POST"},
                  {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "chrome-extension://abc");
  EXPECT_NE(ok.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "content-type");
  // No credentials are allowed, so a browser will not hand a page or extension the answer to a
  // cross-origin call made with cookies.
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "");

  auto bad = call(port, "OPTIONS", "/api/v1/browser/command", "",
                  {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.header("Access-Control-Allow-Origin"), "");
}

// expect_in_body is a part of the body, so long validation answers need to match only in the field
// they name. A null allow means that the Allow header is not checked.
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
  // The first rows keep two errors apart: a known path with the wrong method gives 405 and names
  // the right method in Allow, an unknown path gives 404. The 422 rows check that "loc" tells
  // where the bad value was, in the body or in the query.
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
  // Each path item has one entry per method, so a path with GET and PUT adds 2. The total is exact
  // on purpose: adding or removing a route changes it, and the number below must follow.
  size_t ops = 0;
  for (auto& [path, item] : doc["paths"].items()) ops += item.size();
  EXPECT_EQ(ops, 45u);
  EXPECT_FALSE(doc["paths"].contains("/api/v1/docs"));
}

// The document says what the routes answer: every operation declares its 200 body with
// fields, its error answers with the error body, and the lanes' 503 with Retry-After. An
// npm validator passes the document, and real answers of ordinary calls (successes and
// errors, a too-deep body's 422 among them) match the schemas declared for their status.
TEST_F(ApiServerTest, TheOpenApiDocumentValidatesAndRealAnswersMatchIt) {
  int port = start_server();
  auto got = call(port, "GET", "/api/v1/openapi.json");
  ASSERT_EQ(got.status, 200);
  const json doc = got.json_body();
  for (auto& [path, item] : doc["paths"].items())
    for (auto& [method, op] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      const json& answers = op["responses"];
      // The document is const, and nlohmann's operator[] on a const object requires the key to
      // exist. That is why the statuses further down are first checked with contains() under
      // ASSERT, which leaves the test before a missing one is looked up.
      const json& ok = answers["200"]["content"];
      if (!ok.contains("text/html")) {
        EXPECT_NE(ok["application/json"]["schema"], json::object());
      }
      for (const char* status : {"400", "404", "500", "503"}) {
        ASSERT_TRUE(answers.contains(status)) << status;
        EXPECT_EQ(answers[status]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/HTTPError");
      }
      if (op.contains("requestBody")) {
        EXPECT_TRUE(answers.contains("413"));
        EXPECT_TRUE(answers.contains("415"));
        EXPECT_TRUE(answers.contains("422"));
      }
    }
  // The cell route names the cell it wrote; a content read past the table bound answers 413.
  EXPECT_TRUE(doc["paths"]["/api/v1/excel/{file_id}/cell"]["put"]["responses"]["200"]["content"]["application/json"]
                 ["schema"]["properties"]
                     .contains("cell"));
  EXPECT_TRUE(doc["paths"]["/api/v1/excel/{file_id}"]["get"]["responses"].contains("413"));
  for (const char* lane : {"/api/v1/youtube/download", "/api/v1/ffmpeg/merge", "/api/v1/sheets/create"}) {
    SCOPED_TRACE(lane);
    const json& answers = doc["paths"][lane]["post"]["responses"];
    EXPECT_TRUE(answers["503"]["headers"].contains("Retry-After"));
    EXPECT_TRUE(answers.contains("502"));
    EXPECT_TRUE(answers.contains("504"));
  }

  // Ordinary calls and what they really answered.
  struct Call {
    const char* method;
    std::string target;
    const char* path;  // as the document names it
    std::string body;
    int status;
  };
  const std::string rows = R"({"title": "Cast", "content": [{"name": "Ann", "age": "30"}]})";
  Reply created = call(port, "POST", "/api/v1/excel/create", rows);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string file = created.json_body()["file_id"];
  // The token has to be registered before a command is queued for it: the table below shows that a
  // command for an unknown token gets 404. The command id from the answer is needed there too, so
  // both calls are made ahead of the table.
  Reply registered = call(port, "POST", "/api/v1/browser/register", R"({"token": "doc", "userAgent": "x"})");
  ASSERT_EQ(registered.status, 200);
  Reply queued = call(port, "POST", "/api/v1/browser/command", R"({"token": "doc", "action": "click"})");
  ASSERT_EQ(queued.status, 200);
  const std::string command = queued.json_body()["commandId"];
  // 100000 nested arrays in about 200 KB: small enough for the body limit, yet deep enough to
  // exhaust the stack of a parser that recurses without a limit. The expected answer is an
  // ordinary 422.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::filesystem::path corners = tmp_.path() / "corners.xlsx";
  auto made = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                                "corners", corners.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  // The workbook is registered directly with the manager, not through a route, so that the call
  // for its content is the first to meet the table bound and answers 413.
  auto too_large = sheets::ExcelManager().add_file(corners.string());
  ASSERT_TRUE(too_large);
  // The order matters. The file is read and changed before the last row deletes it, the command's
  // result is posted before it is fetched, and token "doc" stays registered until its commands
  // have been read. A new row that needs one of them belongs before its deletion.
  const std::vector<Call> calls = {
      {"GET", "/api/v1/health", "/api/v1/health", "", 200},
      {"GET", "/api/v1/script/config", "/api/v1/script/config", "", 200},
      {"PUT", "/api/v1/script/config", "/api/v1/script/config", R"({"visual_style": "Anime"})", 200},
      {"GET", "/api/v1/script/characters", "/api/v1/script/characters", "", 200},
      {"POST", "/api/v1/script/characters", "/api/v1/script/characters", R"({"name": "Ann", "description": "d"})", 200},
      {"DELETE", "/api/v1/script/characters/nobody", "/api/v1/script/characters/{character_id}", "", 404},
      {"POST", "/api/v1/script/generate", "/api/v1/script/generate", R"({"api_key": "", "text": "a story of ten"})", 400},
      {"GET", "/api/v1/excel/list", "/api/v1/excel/list", "", 200},
      {"GET", "/api/v1/excel/" + file, "/api/v1/excel/{file_id}", "", 200},
      {"PUT", "/api/v1/excel/" + file + "/cell", "/api/v1/excel/{file_id}/cell", R"({"header": "age", "row_index": 0, "value": "8"})", 200},
      {"PUT", "/api/v1/excel/" + file + "/cell", "/api/v1/excel/{file_id}/cell", R"({"row_index": 0})", 422},
      {"PUT", "/api/v1/excel/" + file + "/cell", "/api/v1/excel/{file_id}/cell", R"({"header": "nope", "row_index": 0, "value": "8"})", 500},
      {"PUT", "/api/v1/excel/" + file + "/batch", "/api/v1/excel/{file_id}/batch", R"({"updates": [{"header": "age", "row_index": 0, "value": "9"}]})", 200},
      {"POST", "/api/v1/excel/create", "/api/v1/excel/create", R"({"title": "Empty", "content": []})", 400},
      {"POST", "/api/v1/excel/create", "/api/v1/excel/create", deep, 422},
      {"GET", "/api/v1/excel/missing", "/api/v1/excel/{file_id}", "", 404},
      {"GET", "/api/v1/excel/" + too_large->id, "/api/v1/excel/{file_id}", "", 413},
      {"DELETE", "/api/v1/excel/missing", "/api/v1/excel/{file_id}", "", 404},
      {"GET", "/api/v1/providers/tts", "/api/v1/providers/tts", "", 200},
      {"GET", "/api/v1/providers/video", "/api/v1/providers/video", "", 200},
      {"POST", "/api/v1/search/list", "/api/v1/search/list", R"({"platform": "vimeo", "query": "x"})", 500},
      {"GET", "/api/v1/sheets?username=ann", "/api/v1/sheets", "", 503},
      {"GET", "/api/v1/sheets/ids", "/api/v1/sheets/ids", "", 422},
      {"GET", "/api/v1/browser/extensions", "/api/v1/browser/extensions", "", 200},
      {"POST", "/api/v1/browser/command/batch", "/api/v1/browser/command/batch", R"({"token": "doc", "commands": [{"action": "a"}]})", 200},
      {"POST", "/api/v1/browser/command", "/api/v1/browser/command", R"({"token": "nobody", "action": "click"})", 404},
      {"POST", "/api/v1/browser/register", "/api/v1/browser/register", R"({"token": 5})", 422},
      {"POST", "/api/v1/browser/register", "/api/v1/browser/register", deep, 422},
      {"GET", "/api/v1/browser/commands/doc", "/api/v1/browser/commands/{token}", "", 200},
      {"POST", "/api/v1/browser/result", "/api/v1/browser/result", R"({"token": "doc", "commandId": ")" + command + R"(", "success": true, "result": {"a": 1}})", 200},
      {"GET", "/api/v1/browser/result/" + command + "?timeout=0", "/api/v1/browser/result/{command_id}", "", 200},
      {"GET", "/api/v1/browser/result/none?timeout=0", "/api/v1/browser/result/{command_id}", "", 200},
      {"DELETE", "/api/v1/browser/extensions/doc", "/api/v1/browser/extensions/{token}", "", 200},
      {"DELETE", "/api/v1/excel/" + file, "/api/v1/excel/{file_id}", "", 200},
  };
  testing::DocumentAnswers answers;
  auto record = [&](const char* method, const char* path, const Reply& r) { answers.record(method, path, r); };
  record("POST", "/api/v1/excel/create", created);
  record("POST", "/api/v1/browser/register", registered);
  record("POST", "/api/v1/browser/command", queued);
  for (const auto& c : calls) {
    Reply r = call(port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body.substr(0, 300);
    record(c.method, c.path, r);
  }
  // A character added and deleted again by the id it was given.
  Reply added = call(port, "POST", "/api/v1/script/characters", R"({"name": "Bo", "description": "d"})");
  ASSERT_EQ(added.status, 200) << added.body;
  // If the answer has no id, value() gives "" instead of throwing; the deletion below then fails
  // and its message shows the empty id.
  const std::string character = added.json_body()["character"].value("id", "");
  Reply deleted = call(port, "DELETE", "/api/v1/script/characters/" + character);
  EXPECT_EQ(deleted.status, 200) << character << ": " << deleted.body;
  record("DELETE", "/api/v1/script/characters/{character_id}", deleted);
  // The search lane held full by a search program that waits for the test: one more call
  // gets the lane's refusal once its wait is over, the held ones their results.
  {
    // Each run of the program leaves a file named after its process id in "running", so the number
    // of files is the number of searches started. The "gate" file is the signal to finish: while
    // it is missing, the programs keep waiting.
    const std::filesystem::path marks = tmp_.path() / "running";
    const std::filesystem::path gate = tmp_.path() / "gate";
    std::filesystem::create_directories(marks);
    const std::filesystem::path program = tmp_.path() / "gated-yt-dlp";
    // The program waits at most 400 times 0.05 s, about 20 s, so it ends by itself even when the
    // test stops early and never opens the gate. It then prints one entry, which makes the held
    // searches succeed.
    calderix::testing::write_file(program, "#!/bin/sh\n: > '" + marks.string() + "/'$$\n"
                                           "i=0; while [ ! -e '" + gate.string() + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                                           "echo '{\"entries\": [{\"id\": \"aaaaaaaaaaa\", \"title\": \"One\"}]}'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ::setenv("CALDERIX_YT_DLP", program.c_str(), 1);
    // A call that finds the lane full waits for a place before it is refused. Shortening that wait
    // to 100 ms brings the refusal quickly, well before the held programs give up.
    set_lane_wait_for_testing(std::chrono::milliseconds(100));
    const std::string search = R"({"platform": "YouTube", "query": "cats"})";
    size_t limit = 0;
    // The number of places is read from the server's own table, so the test still fills the lane
    // exactly when the limit is changed.
    for (const auto& l : API_JOB_LIMITS)
      if (l.family == "search") limit = l.limit;
    std::vector<std::future<Reply>> held;
    for (size_t i = 0; i < limit; ++i)
      held.push_back(std::async(std::launch::async, [&] { return call(port, "POST", "/api/v1/search/list", search); }));
    auto running = [&] {
      size_t n = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(marks)) ++n;
      return n;
    };
    // Waits up to 400 times 25 ms, about 10 s, for the lane to fill. That is half of what the
    // programs hold out, so the first ones are still running when the last one starts.
    for (int i = 0; i < 400 && running() < limit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(running(), limit);
    Reply refused = call(port, "POST", "/api/v1/search/list", search);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.header("Retry-After"), std::to_string(API_JOB_RETRY_AFTER_SECONDS));
    record("POST", "/api/v1/search/list", refused);
    // Opening the gate comes after the refusal has been received; opened earlier, a place could
    // become free and the extra call would succeed.
    calderix::testing::write_file(gate, "");
    for (auto& f : held) {
      Reply r = f.get();
      EXPECT_EQ(r.status, 200) << r.body;
      record("POST", "/api/v1/search/list", r);
    }
    ::unsetenv("CALDERIX_YT_DLP");
    // The lane wait and the environment variable belong to the whole process, so both are put
    // back; otherwise later tests would run with the short wait or look for a program in a deleted
    // folder.
    set_lane_wait_for_testing(std::nullopt);
  }

  EXPECT_EQ(answers.faults(port, tmp_.path()), "");
  // Every operation's ordinary answer is checked: here, or beside the outside service it needs
  // in its family's tests.
  const std::set<std::string> elsewhere = {
      "get /setup",  // a page, not JSON
      "get /api/v1/sheets", "get /api/v1/sheets/ids", "get /api/v1/sheets/info/{sheet_id}",
      "get /api/v1/sheets/status/{sheet_id}", "put /api/v1/sheets/status/{sheet_id}", "get /api/v1/sheets/{sheet_id}",
      "get /api/v1/sheets/{sheet_id}/row/{row_index}", "post /api/v1/sheets/{sheet_id}/cell",
      "put /api/v1/sheets/{sheet_id}/status", "post /api/v1/sheets/{sheet_id}/batch-update", "post /api/v1/sheets/create",
      "post /api/v1/script/generate", "post /api/v1/prompt/sanitize", "post /api/v1/prompt/sanitize/batch",
      "get /api/v1/transcript", "get /api/v1/transcript/{idYtb}", "post /api/v1/providers/install",
      "post /api/v1/youtube/download", "post /api/v1/tts/generate", "post /api/v1/video/generate",
      "post /api/v1/ffmpeg/merge"};
  std::set<std::string> answered;
  // Only operations with a 200 among their recorded answers count. An operation seen here only
  // with an error therefore has to be in the other list as well, as script/generate is with its
  // 400.
  for (const auto& op : answers.operations_answered(200)) answered.insert(op);
  for (auto& [path, item] : doc["paths"].items())
    for (auto& [method, op] : item.items()) {
      const std::string name = method + " " + path;
      // A new route fails here until an ordinary answer of it is recorded above, or its name is
      // added to the list once its own family's tests check it.
      EXPECT_TRUE(answered.count(name) || elsewhere.count(name)) << name << ": no ordinary answer checked";
    }
  // The checker sees a body that does not fit and a status that is not declared.
  calderix::testing::write_file(tmp_.path() / "wrong.json", R"([
    {"method": "get", "path": "/api/v1/health", "status": 200, "body": {"status": "ok"}},
    {"method": "get", "path": "/api/v1/health", "status": 418, "body": {}}])");
  const std::filesystem::path modules = CALDERIX_OPENAPI_CHECK_MODULES;
  auto checked = process::run("node", {CALDERIX_OPENAPI_CHECK_SCRIPT, modules.string(),
                                  (tmp_.path() / "openapi.json").string(), (tmp_.path() / "wrong.json").string()});
  // A checker that accepted everything would also have given the empty fault list above. The two
  // false answers prevent that: the first body lacks the message and port that the health route
  // gives, the second has a status the document does not declare, and both must be reported.
  EXPECT_EQ(checked.exit_code, 1) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("GET /api/v1/health 200: "), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("GET /api/v1/health 418: status not declared"), std::string::npos) << checked.out;
}

TEST_F(ApiServerTest, DocsPagesServeLocalAssetsOnly) {
  // Short made-up contents stand in for the real bundles, so the test needs no installed packages
  // and can compare the served bodies exactly.
  calderix::testing::write_file(tmp_ / "nm/swagger-ui-dist/swagger-ui-bundle.js", "/*bundle*/");
  calderix::testing::write_file(tmp_ / "nm/swagger-ui-dist/swagger-ui.css", "/*css*/");
  calderix::testing::write_file(tmp_ / "nm/redoc/bundles/redoc.standalone.js", "/*redoc*/");
  // This file really exists outside the assets folder, so the 404 for the path that climbs to it
  // below comes from a refusal and not from a missing file.
  calderix::testing::write_file(tmp_ / "secret.txt", "no");
  set_docs_assets_dir(tmp_ / "nm");
  int port = start_server();

  auto docs = call(port, "GET", "/api/v1/docs");
  ASSERT_EQ(docs.status, 200);
  EXPECT_NE(docs.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(docs.body.find("/api/v1/docs/assets/swagger-ui-bundle.js"), std::string::npos);
  EXPECT_NE(docs.body.find("/api/v1/openapi.json"), std::string::npos);
  // Without this setting Swagger UI may send the document's address to an online validator, which
  // would break the rule that the pages load nothing from outside.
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
  // The slashes are sent as %2F, so the client does not shorten the path before sending it.
  // Decoded, it climbs two folders from a package folder in "nm" and arrives at secret.txt.
  EXPECT_EQ(call(port, "GET", "/api/v1/docs/assets/..%2F..%2Fsecret.txt").status, 404);
  EXPECT_EQ(call(port, "GET", "/api/v1/docs/assets/package.json").status, 404);

  // Without the assets the pages say so instead of reaching out to the internet.
  set_docs_assets_dir(tmp_ / "missing");
  // The server was not restarted after the folder was changed, so the 503 also shows that the
  // folder is looked up per request and not fixed at the start.
  auto none = call(port, "GET", "/api/v1/docs");
  EXPECT_EQ(none.status, 503);
  EXPECT_NE(none.body.find("scripts/bootstrap"), std::string::npos);
  // The assets folder is a setting of the whole process and would outlast this test, pointing into
  // a temporary folder that is gone; nullopt takes the override away.
  set_docs_assets_dir(std::nullopt);
}

}  // namespace
}  // namespace calderix::api
