// The server's transport against hostile and unusual clients: slow and silent sockets,
// stop while clients hang, body limits for every framing, bodiless requests, duplicate
// Host headers, CORS on the server's own errors, log escaping and deeply nested bodies.
#include "api_test_support.h"

// Run with the studio's allocator, as the studio is.
#include "app/allocator.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace calderix::api {
namespace {

using testing::ApiServerTest;
using testing::call;
using testing::chunked_status;
using testing::connect_to;
using testing::raw_reply;
using testing::raw_status;
using testing::status_of;
using Clock = std::chrono::steady_clock;

const std::string kHost = "Host: 127.0.0.1\r\n";

std::string header_of(const std::string& reply, const std::string& name) {
  auto pos = reply.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return {};
  pos += name.size() + 4;
  return reply.substr(pos, reply.find("\r\n", pos) - pos);
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Sockets that send a request head one byte per tick, or a partial head and then nothing.
class SlowClients {
 public:
  SlowClients(int port, int dribbling, int silent) {
    const std::string head = "GET /api/v1/health HTTP/1.1\r\n" + kHost + "\r\n";
    for (int i = 0; i < dribbling; ++i) add(port, "");
    for (int i = 0; i < silent; ++i) add(port, head.substr(0, 20));
    head_ = head;
  }
  ~SlowClients() {
    for (int fd : fds_) ::close(fd);
  }
  // Sends the next byte on every dribbling socket.
  void tick() {
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (!dribbles_[i]) continue;
      ::send(fds_[i], &head_[sent_ % head_.size()], 1, MSG_NOSIGNAL);
    }
    ++sent_;
  }
  size_t size() const { return fds_.size(); }

 private:
  void add(int port, const std::string& first) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    if (!first.empty()) ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    fds_.push_back(fd);
    dribbles_.push_back(first.empty());
  }
  std::vector<int> fds_;
  std::vector<bool> dribbles_;
  std::string head_;
  size_t sent_ = 0;
};

TEST_F(ApiServerTest, SlowAndSilentClientsDoNotStallOthers) {
  int port = start_server();
  SlowClients slow(port, 300, 100);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::thread probe([&] {
    while (!done) {
      // The API Manager screen's check: a 2-second time-out.
      auto r = call(port, "GET", "/api/v1/health", "", {}, 2);
      (r.status == 200 ? answered : failed)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int i = 0; i < 10; ++i) {
    slow.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  done = true;
  probe.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 10);
}

TEST_F(ApiServerTest, StopClosesSlowClientsAtOnce) {
  int port = start_server();
  SlowClients slow(port, 25, 25);
  slow.tick();
  // An idle keep-alive client and one held in a result wait too.
  int idle = connect_to(port);
  std::string req = "GET /api/v1/health HTTP/1.1\r\n" + kHost + "\r\n";
  ::send(idle, req.data(), req.size(), MSG_NOSIGNAL);
  auto waiting = std::async(std::launch::async, [port] {
    return call(port, "GET", "/api/v1/browser/result/cmd_s?timeout=300");
  });
  while (browser_bridge().waiting_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = Clock::now();
  api_server_manager().stop();
  api_server_manager().shutdown();
  const auto took = Clock::now() - t0;
  EXPECT_FALSE(api_server_manager().is_running());
  EXPECT_LT(took, std::chrono::seconds(3));  // 1 s by design; the bench measures it
  EXPECT_EQ(waiting.get().status, 503);
  ::close(idle);
  // And it starts again at once.
  EXPECT_TRUE(api_server_manager().start("127.0.0.1", 0));
}

// Reads until the socket has a whole answer (or ends); false when it ended first.
bool read_answer(int fd, std::string& got) {
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos || got.find("}") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(ApiServerTest, KeepAliveIdleDeadlineClosesSilentClientsButNotSlowNextRequests) {
  int port = start_server();
  const std::string req = "GET /api/v1/health HTTP/1.1\r\n" + kHost + "\r\n";
  int silent = connect_to(port), slow = connect_to(port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  timeval limit{8, 0};
  for (int fd : {silent, slow}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string first;
    ASSERT_TRUE(read_answer(fd, first));
  }
  const auto t0 = Clock::now();
  // The next request on `slow` begins within the idle time and then dribbles on past it.
  std::thread dribble([&] {
    for (char ch : req) {
      ::send(slow, &ch, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(3500 / static_cast<int>(req.size())));
    }
  });
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);  // closed by the server, not the read limit
  const auto closed_after = Clock::now() - t0;
  EXPECT_GE(closed_after, std::chrono::milliseconds(API_KEEP_ALIVE_SECONDS * 1000 - 100));
  EXPECT_LT(closed_after, std::chrono::seconds(API_KEEP_ALIVE_SECONDS + 2));
  dribble.join();
  std::string second;
  EXPECT_TRUE(read_answer(slow, second));
  EXPECT_EQ(status_of(second), 200);
  ::close(silent);
  ::close(slow);
}

struct LimitCase {
  const char* name;
  std::string request;
  int status;
};

TEST_F(ApiServerTest, BodyLimitsHoldForEveryFraming) {
  int port = start_server();
  const std::string post = "POST /api/v1/browser/register HTTP/1.1\r\n" + kHost;
  const std::string body = R"({"token":"chunky"})";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  const LimitCase cases[] = {
      {"gzip body", post + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 415},
      {"two codings", post + "Content-Encoding: identity, br\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"compressed transfer", post + "Transfer-Encoding: gzip, chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 415},
      {"declared length over", post + "Content-Length: 104857600\r\n\r\n", 413},
      {"one chunk over", post + "Transfer-Encoding: chunked\r\n\r\n4100000\r\n", 413},
      {"identity is fine",
       post + "Content-Encoding: identity\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       200},
      {"chunked within limit",
       post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size_line + body + "\r\n0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_status(port, c.request), c.status);
  }
  // Many small chunks that add up past the limit: refused once the sum passes it.
  int fd = connect_to(port);
  std::string head = post + "Transfer-Encoding: chunked\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";  // 1 MiB each
  int sent = 0;
  for (; sent < 80; ++sent) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // answered early
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 12);
  EXPECT_EQ(status_of(std::string(buf, static_cast<size_t>(n))), 413);
  EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
}

TEST_F(ApiServerTest, BodilessRequestsAnswerAtOnce) {
  int port = start_server();
  const auto t0 = Clock::now();
  EXPECT_EQ(raw_status(port, "POST /api/v1/health HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"), 405);
  EXPECT_EQ(raw_status(port, "POST /api/v1/browser/register HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"),
            422);
  // Well below any read time-out: nobody waited for a body that was never coming.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(ApiServerTest, RequestHeadRules) {
  int port = start_server();
  const std::string ext = "Origin: chrome-extension://abc\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* cors;
  } cases[] = {
      {"two hosts", "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, ""},
      {"two hosts, extension", "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: x\r\n" + ext + "\r\n", 400,
       "chrome-extension://abc"},
      {"413 keeps cors", "POST /api/v1/browser/register HTTP/1.1\r\n" + kHost + ext +
                             "Content-Length: 104857600\r\n\r\n", 413, "chrome-extension://abc"},
      {"415 keeps cors", "POST /api/v1/browser/register HTTP/1.1\r\n" + kHost + ext +
                             "Content-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", 415, "chrome-extension://abc"},
      {"bodiless 405 keeps cors", "POST /api/v1/health HTTP/1.1\r\n" + kHost + ext + "Connection: close\r\n\r\n",
       405, "chrome-extension://abc"},
      {"absolute form", "GET http://127.0.0.1:5295/api/v1/health?x=1 HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n",
       200, ""},
      {"long header line", "GET /api/v1/health HTTP/1.1\r\n" + kHost + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       431, ""},
      {"huge head", "GET /api/v1/health HTTP/1.1\r\n" + kHost + [] {
         std::string h;
         for (int i = 0; i < 20; ++i) h += "X-" + std::to_string(i) + ": " + std::string(4000, 'a') + "\r\n";
         return h;
       }() + "\r\n", 431, ""},
      {"cross-site without origin", "GET /api/v1/health HTTP/1.1\r\n" + kHost +
                                        "Sec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n", 403, ""},
      {"same-site without origin", "GET /api/v1/health HTTP/1.1\r\n" + kHost +
                                       "Sec-Fetch-Site: same-site\r\nConnection: close\r\n\r\n", 403, ""},
      {"cross-site extension", "GET /api/v1/health HTTP/1.1\r\n" + kHost + ext +
                                   "Sec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n", 200,
       "chrome-extension://abc"},
      {"user typed the address", "GET /api/v1/health HTTP/1.1\r\n" + kHost +
                                     "Sec-Fetch-Site: none\r\nConnection: close\r\n\r\n", 200, ""},
      {"safari extension", "GET /api/v1/health HTTP/1.1\r\n" + kHost +
                               "Origin: safari-web-extension://ABC-123\r\nConnection: close\r\n\r\n", 200,
       "safari-web-extension://ABC-123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = raw_reply(port, c.request);
    EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 300);
    EXPECT_EQ(header_of(reply, "Access-Control-Allow-Origin"), c.cors);
    if (c.status >= 400) {
      auto body = reply.substr(reply.find("\r\n\r\n") + 4);
      EXPECT_TRUE(json::parse(body, nullptr, false)["detail"].is_string()) << body;
    }
  }
}

TEST_F(ApiServerTest, ControlBytesInTheTargetAreEscapedInTheLog) {
  log::Capture cap;
  int port = start_server();
  EXPECT_EQ(raw_status(port, "GET /api/v1/he\x1b[31malth\rX HTTP/1.1\r\n" + kHost + "\r\n"), 400);
  EXPECT_EQ(raw_status(port, "GET /api/v1/nothing%1b HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"), 404);
  api_server_manager().shutdown();  // flushes the access log
  const auto text = cap.text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("\"GET /api/v1/he\\x1b[31malth\\x0dX\" 400"), std::string::npos) << text;
  EXPECT_NE(text.find("\"GET /api/v1/nothing%1b HTTP/1.1\" 404"), std::string::npos) << text;
}

// A request that fails to parse shows only its request line's method and redacted target:
// never a header line (the parser may have read the request line already), never a token
// in the path or a password in the query.
TEST_F(ApiServerTest, UnparsableRequestsLogNoHeaderLineAndNoSecret) {
  log::Capture cap;
  int port = start_server();
  const struct {
    std::string bytes;
    const char* shown;
  } cases[] = {
      {"GET /api/v1/health HTTP/1.1\r\n" + kHost + "Authorization: Bearer LEAKBEARER\x01x\r\n\r\n",
       "\"GET /api/v1/health\" 400"},
      {"Authorization: Bearer LEAKBEARER\x01x\r\n" + kHost + "\r\n", "\"-\" 400"},
      {"X-Goog-Api-Key: LEAKGOOG\x01\r\n\r\n", "\"-\" 400"},
      {"GET /api/v1/browser/commands/LEAKTOKEN\x01 HTTP/1.1\r\n" + kHost + "\r\n",
       "\"GET /api/v1/browser/commands/***\" 400"},
      {"GET /api/v1/transcript/x?proxy=http://bob:LEAKPROXY@10.0.0.1\x7f HTTP/1.1\r\n" + kHost + "\r\n",
       "\"GET /api/v1/transcript/x?proxy="},
      {"POST /x HTTP/1.1 LEAKEXTRA\r\n\r\n", "\"-\" 400"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_status(port, c.bytes), 400) << c.shown;
  api_server_manager().shutdown();  // flushes the access log
  const auto text = cap.text();
  for (const char* secret : {"LEAKBEARER", "LEAKGOOG", "LEAKTOKEN", "LEAKPROXY", "LEAKEXTRA", "Authorization", "X-Goog"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  for (const auto& c : cases) EXPECT_NE(text.find(c.shown), std::string::npos) << c.shown << "\n" << text;
}

TEST_F(ApiServerTest, DeeplyNestedBodiesAnswer422AndTheServerKeepsServing) {
  int port = start_server();
  ASSERT_EQ(call(port, "POST", "/api/v1/browser/register", R"({"token":"deep"})").status, 200);
  const std::string deep = nested(100000);
  const std::pair<const char*, std::string> cases[] = {
      {"/api/v1/browser/result", R"({"token":"deep","commandId":"c1","success":true,"result":)" + deep + "}"},
      {"/api/v1/browser/command", R"({"token":"deep","action":"click","params":{"a":)" + deep + "}}"},
      {"/api/v1/browser/register", deep},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    auto r = call(port, "POST", path, body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json_body()["detail"], "JSON nested too deeply");
  }
  EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
  // Within the limit the same routes work.
  EXPECT_EQ(call(port, "POST", "/api/v1/browser/result",
                 R"({"token":"deep","commandId":"c1","success":true,"result":)" + nested(20) + "}")
                .status,
            200);
}

TEST_F(ApiServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  int port = start_server();
  std::string two = "GET /api/v1/health HTTP/1.1\r\n" + kHost + "\r\n" + "HEAD /api/v1/health HTTP/1.1\r\n" +
                    kHost + "Connection: close\r\n\r\n";
  auto reply = raw_reply(port, two);
  EXPECT_EQ(status_of(reply), 200);
  auto second = reply.find("HTTP/1.1 200", 10);
  ASSERT_NE(second, std::string::npos) << reply;
  // HEAD: the length of the GET answer, no body.
  EXPECT_NE(header_of(reply.substr(second - 2), "Content-Length"), "0");
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n", second) + 4), "");
}

// A flood of idle sockets cannot lock clients out: at the cap the connection that has
// waited longest without a complete request is closed to make room for the new one.
TEST_F(ApiServerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  int port = start_server();
  std::vector<int> held;
  for (size_t i = 0; i < API_MAX_CONNECTIONS; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    // A partial head: waiting, but not idle long enough for any deadline.
    if (i % 2) ::send(fd, "GET /api/v1/", 12, MSG_NOSIGNAL);
  }
  auto closed_by_server = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  // Every new client is served while the flood holds every slot, each one in the place of
  // the oldest waiting socket.
  for (int i = 0; i < 20; ++i) {
    auto r = call(port, "GET", "/api/v1/health", "", {}, 5);
    EXPECT_EQ(r.status, 200) << i;
  }
  EXPECT_TRUE(closed_by_server(held.front()));
  pollfd young{held.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&young, 1, 0), 0);  // the newest of the flood is still open
  for (int fd : held) ::close(fd);
}


// Bodies held at once are bounded across connections, not only per request: with as many
// large bodies in flight as the bound takes, one more is refused at its head (503 with
// Retry-After) before any of it is read; small requests still pass, and once the held
// bodies are gone a large one fits again.
TEST_F(ApiServerTest, BodiesHeldAtOnceAreBoundedAcrossConnections) {
  int port = start_server();
  const size_t declared = 60u << 20;
  const std::string head = "POST /api/v1/prompt/sanitize/batch HTTP/1.1\r\n" + kHost +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  const std::string part(1u << 20, ' ');
  const std::string expecting = head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n";
  std::vector<int> held;
  for (size_t i = 0; i < API_MAX_HELD_BODY_BYTES / declared; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    // "100 Continue" comes once the server holds room for the body.
    ::send(fd, expecting.data(), expecting.size(), MSG_NOSIGNAL);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char line[64];
    ssize_t got = ::recv(fd, line, sizeof line, 0);
    ASSERT_GT(got, 12) << i;
    ASSERT_EQ(std::string(line, 12), "HTTP/1.1 100") << i;
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
  }
  const std::string refused = raw_reply(port, head, 5);
  EXPECT_EQ(status_of(refused), 503) << refused.substr(0, 200);
  EXPECT_EQ(header_of(refused, "Retry-After"), std::to_string(API_JOB_RETRY_AFTER_SECONDS));
  EXPECT_NE(refused.find("Too many large request bodies at once"), std::string::npos);
  // A chunked body declares nothing: it is refused once it grows past what is left.
  {
    int fd = connect_to(port);
    const std::string chunked = "POST /api/v1/prompt/sanitize/batch HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
    ::send(fd, chunked.data(), chunked.size(), MSG_NOSIGNAL);
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";  // 1 MiB each
    int sent = 0;
    for (; sent < 60; ++sent) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, sent ? 20 : 0) > 0) break;  // answered
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_GT(n, 12);
    EXPECT_EQ(status_of(std::string(buf, static_cast<size_t>(n))), 503);
    EXPECT_LT(sent, 60);
  }
  // Small bodies are never refused for the large ones.
  EXPECT_EQ(call(port, "POST", "/api/v1/prompt/sanitize/batch", R"({"prompts": [], "api_keys": "k"})").status, 400);
  // Each held connection still gets its own answer once its body is complete.
  const std::string rest = std::string(declared - 2 * part.size() - 2, ' ') + "{}";
  ::send(held[0], part.data(), part.size(), MSG_NOSIGNAL);
  ::send(held[0], rest.data(), rest.size(), MSG_NOSIGNAL);
  char buf[256];
  timeval limit{20, 0};
  ::setsockopt(held[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ssize_t n = ::recv(held[0], buf, sizeof buf, 0);
  ASSERT_GT(n, 12);
  EXPECT_EQ(status_of(std::string(buf, static_cast<size_t>(n))), 422);
  for (int fd : held) ::close(fd);
  // The bound comes back as the connections go.
  const std::string big = R"({"prompts": [], "api_keys": "k", "pad": ")" + std::string(20u << 20, 'a') + "\"}";
  int status = 0;
  for (int i = 0; i < 50 && status != 400; ++i) {
    status = call(port, "POST", "/api/v1/prompt/sanitize/batch", big).status;
    if (status != 400) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 400);
}


// Sockets that never send, twice the cap, reopened as the server closes them: every client
// with a request is answered, none reset (new sockets wait in the backlog while the
// evictions made for earlier ones are under way, rather than being closed as they come).
TEST_F(ApiServerTest, UnderAFloodOfIdleSocketsCyclingEveryRequestIsAnswered) {
  int port = start_server();
  std::atomic<bool> done{false};
  std::thread flood([&] { testing::idle_flood(port, 2 * API_MAX_CONNECTIONS, [&] { return done.load(); }); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood is at the cap and cycling
  int answered = 0;
  const int probes = 400;
  for (int i = 0; i < probes; ++i) {
    answered += call(port, "GET", "/api/v1/health", "", {}, 5).status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // spread over the flood's cycles
  }
  done = true;
  flood.join();
  EXPECT_EQ(answered, probes);
}

// Every answer of a keep-alive connection, in order: the status of each final answer (interim
// 1xx ones skipped).
std::vector<int> statuses_of(const std::string& replies) {
  std::vector<int> out;
  size_t pos = 0;
  while ((pos = replies.find("HTTP/1.1 ", pos)) != std::string::npos) {
    const int status = std::stoi(replies.substr(pos + 9, 3));
    if (status >= 200) out.push_back(status);
    pos += 12;
  }
  return out;
}

// Empty lines before a request line are ignored: a client that ends its body with an extra
// CRLF keeps its connection, in one send or in a later one, and so does a lone LF.
TEST_F(ApiServerTest, EmptyLinesBeforeARequestKeepTheConnection) {
  int port = start_server();
  const std::string body = R"({"token":"crlf"})";
  const std::string post = "POST /api/v1/browser/register HTTP/1.1\r\n" + kHost +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  const std::string next = "GET /api/v1/health HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // each after the answers so far have arrived
  };
  const Case cases[] = {
      {"CRLF in the same send", {post + "\r\n" + next}},
      {"two CRLFs", {post + "\r\n\r\n" + next}},
      {"a lone LF", {post + "\n" + next}},
      {"CRLF after the answer", {post, "\r\n", next}},
      {"CRLF with the next request", {post, "\r\n" + next}},
      {"none (as before)", {post + next}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    for (size_t i = 0; i < c.sends.size(); ++i) {
      ::send(fd, c.sends[i].data(), c.sends[i].size(), MSG_NOSIGNAL);
      if (i + 1 == c.sends.size()) break;
      // The POST's answer first, when the next send is a separate one.
      while (statuses_of(got).empty()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (c.sends[i + 1] == "\r\n") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(statuses_of(got), (std::vector<int>{200, 200})) << got;
  }
  // A request line that is no request still gets its 400.
  EXPECT_EQ(raw_status(port, "\r\nNOT A REQUEST\r\n\r\n"), 400);
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// What the process has grown by since `start` once the allocator has given back what bodies
// freed (its background thread, after a second or so), so this waits for it (a few seconds at most).
long settled_growth(long start) {
  long grown = resident_bytes() - start;
  for (int i = 0; i < 60 && grown >= (100l << 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    grown = resident_bytes() - start;
  }
  return grown;
}

// Large bodies give their memory back once they have gone, on every path: sequential bodies
// of 59 MB refused with 422 (one long text; lists of many small values, on the I/O thread and
// on a worker), a 60 MB browser result refused for its size, and a chunked 100 MiB body
// refused at the limit with 413 leave the process's resident size within 100 MB of where it
// started once the server has been quiet a moment.
TEST_F(ApiServerTest, LargeRefusedBodiesGiveTheirMemoryBack) {
  int port = start_server();
  ASSERT_EQ(call(port, "GET", "/api/v1/health").status, 200);
  const size_t size = 59u << 20;
  // A token far over its cap.
  std::string long_text = R"({"token":")" + std::string(size, 'a') + R"("})";
  // The list of commands the batch route takes, the last of them no object.
  std::string many = R"({"token":"t","commands":[)";
  const std::string item = R"({"action":"click","params":{"selector":")" + std::string(400, 'x') + R"("},"x":[1,2,3]},)";
  while (many.size() + item.size() < size) many += item;
  many += "5]}";
  // Rows for a workbook, handled on a worker: one of them is no object, and the title is missing.
  std::string rows = R"({"content":[)";
  const std::string row = R"({"Title":")" + std::string(400, 'x') + R"(","Views":[1,2,3]},)";
  while (rows.size() + row.size() < size) rows += row;
  rows += "5]}";
  // A page's text past the result bound, as lines of a list.
  std::string result = R"({"token":"t","commandId":"cmd_big","success":true,"result":[)";
  const std::string line = "\"" + std::string(200, 'r') + "\",";
  while (result.size() + line.size() < (60u << 20)) result += line;
  result += "\"end\"]}";
  const long start = resident_bytes();
  struct Path {
    const char* name;
    std::function<int()> send;
    int status;
  } paths[] = {
      {"long text", [&] { return call(port, "POST", "/api/v1/browser/register", long_text).status; }, 422},
      {"many values, I/O thread", [&] { return call(port, "POST", "/api/v1/browser/command/batch", many).status; }, 422},
      {"many values, worker", [&] { return call(port, "POST", "/api/v1/excel/create", rows).status; }, 422},
      {"browser result", [&] { return call(port, "POST", "/api/v1/browser/result", result).status; }, 422},
      {"chunked past the limit", [&] { return chunked_status(port, "/api/v1/prompt/sanitize/batch", 100); }, 413},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(p.send(), p.status) << round;
    const long grown = settled_growth(start);
    EXPECT_LT(grown, 100l << 20) << "grew by " << (grown >> 20) << " MB";
  }
  EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Large bodies one after another reuse the pages the one before freed: glibc mapped each body
// past its threshold afresh and faulted every page in again (6 faults a page, about 100 ms for
// a 5 MB body). Here a request costs far fewer faults than its body has pages. The median
// request is judged: on a busy machine a request may land on a server thread that has not
// served one yet, whose first body is new memory once.
TEST_F(ApiServerTest, LargeBodiesOneAfterAnotherDoNotFaultTheirPagesAfresh) {
  int port = start_server();
  const std::string body = R"({"prompt":")" + std::string(5u << 20, 'a') + R"("})";
  httplib::Client cli("127.0.0.1", port);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cli.Post("/api/v1/prompt/sanitize", body, "application/json")->status, 400);
  std::vector<long> faults;
  for (int i = 0; i < 11; ++i) {
    const long before = minor_faults();
    ASSERT_EQ(cli.Post("/api/v1/prompt/sanitize", body, "application/json")->status, 400);
    faults.push_back(minor_faults() - before);
  }
  std::sort(faults.begin(), faults.end());
  const long median = faults[faults.size() / 2];
  const long pages = static_cast<long>(body.size()) / ::sysconf(_SC_PAGESIZE);
  EXPECT_LT(median, pages / 4) << median << " faults a request for a body of " << pages << " pages";
}

}  // namespace
}  // namespace calderix::api
