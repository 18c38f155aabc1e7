#pragma once
// Helpers for the local API tests: a running server on port 0 in a temporary working folder,
// and small HTTP calls against it.
#include "core/api/api_server.h"
#include "core/config.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "fakes/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace calderix::api::testing {

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  json json_body() const { return json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline Reply call(int port, const std::string& method, const std::string& target,
                  const std::string& body = {}, httplib::Headers headers = {},
                  int read_timeout_s = 60) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(read_timeout_s, 0);
  cli.set_connection_timeout(5, 0);
  const char* type = "application/json";
  auto r = [&]() -> httplib::Result {
    if (method == "POST") return cli.Post(target, headers, body, type);
    if (method == "PUT") return cli.Put(target, headers, body, type);
    if (method == "DELETE") return cli.Delete(target, headers, body, type);
    if (method == "PATCH") return cli.Patch(target, headers, body, type);
    if (method == "OPTIONS") return cli.Options(target, headers);
    return cli.Get(target, headers);
  }();
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.headers = r->headers;
  return out;
}

using calderix::testing::connect_to;

// Sends raw bytes and gives everything the server answered until it closed ("" when it
// answered nothing within the time limit).
inline std::string raw_reply(int port, const std::string& bytes, int limit_s = 10) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  // No test may hang on a server that never answers.
  timeval limit{limit_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// The status code of a raw_reply (0 when none); for requests a normal client cannot make
// (no Host header).
inline int status_of(const std::string& got) {
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

inline int raw_status(int port, const std::string& bytes) { return status_of(raw_reply(port, bytes)); }

// A chunked body: `first`, then `mib` chunks of 1 MiB of blanks, sent until the server
// answers; the status it answered (0 for none).
inline int chunked_status(int port, const std::string& target, size_t mib, const std::string& first = {}) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head = "POST " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (!first.empty()) head += fmt::format("{:x}\r\n{}\r\n", first.size(), first);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  for (size_t i = 0; i < mib; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // answered
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
  }
  std::string got;
  char buf[4096];
  ssize_t n;
  while (got.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return status_of(got);
}

// Sockets that connect and never send, `count` of them until `stop` says so: one the server
// closes is opened again at once.
template <typename Stop>
void idle_flood(int port, size_t count, Stop stop) {
  std::vector<pollfd> fds;
  for (size_t i = 0; i < count; ++i) fds.push_back({connect_to(port), POLLIN, 0});
  while (!stop()) {
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd >= 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (p.fd >= 0) ::close(p.fd);
      p.fd = connect_to(port);
      p.revents = 0;
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

using calderix::testing::free_port;

#ifdef CALDERIX_OPENAPI_CHECK_MODULES
// Real answers of ordinary calls, each checked against the schema the server's own OpenAPI
// document declares for its route and status.
class DocumentAnswers {
 public:
  // `path` as the document names it ("/api/v1/excel/{file_id}").
  void record(const std::string& method, const std::string& path, const Reply& r) {
    json a{{"method", text::ascii_lower(method)}, {"path", path}, {"status", r.status}, {"body", r.json_body()}};
    if (!r.header("Retry-After").empty()) a["headers"] = json::array({"Retry-After"});
    answers_.push_back(std::move(a));
  }
  const json& answers() const { return answers_; }
  // Operations ("get /api/v1/health") with a recorded answer of `status`.
  std::vector<std::string> operations_answered(int status) const {
    std::vector<std::string> out;
    for (const auto& a : answers_)
      if (a["status"] == status) out.push_back(a["method"].get<std::string>() + " " + a["path"].get<std::string>());
    return out;
  }
  // What the npm checker says of the answers against the document `port` serves ("" when
  // every answer fits); a test fails when the checker cannot run.
  std::string faults(int port, const std::filesystem::path& dir) const {
    Reply doc = call(port, "GET", "/api/v1/openapi.json");
    EXPECT_EQ(doc.status, 200);
    const std::filesystem::path modules = CALDERIX_OPENAPI_CHECK_MODULES;
    EXPECT_TRUE(std::filesystem::exists(modules / "@apidevtools/swagger-parser"))
        << "the OpenAPI checker is missing: run scripts/bootstrap (it installs it with npm)";
    calderix::testing::write_file(dir / "openapi.json", doc.body);
    calderix::testing::write_file(dir / "answers.json", answers_.dump());
    auto checked = process::run("node", {CALDERIX_OPENAPI_CHECK_SCRIPT, modules.string(), (dir / "openapi.json").string(),
                                         (dir / "answers.json").string()});
    EXPECT_TRUE(checked.started) << checked.error;
    EXPECT_NE(checked.exit_code, 2) << checked.out << checked.err;
    return checked.out;
  }

 private:
  json answers_ = json::array();
};
#endif

// Runs every test in a temporary working folder with the server stopped at its end.
class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_default_output(false);
    config::set_base_dir_for_testing(tmp_.path());  // settings.json and the stores beside "the executable"
    config::set_work_dir_for_testing(tmp_.path());
    browser_bridge().reset();
  }
  void TearDown() override {
    api_server_manager().shutdown();
    config::reset_dirs_for_testing();
    log::set_default_output(true);
  }
  // Starts on a free port and gives it.
  int start_server() {
    EXPECT_TRUE(api_server_manager().start("127.0.0.1", 0));
    return api_server_manager().port();
  }
  calderix::testing::TempDir tmp_;
};

}  // namespace calderix::api::testing
