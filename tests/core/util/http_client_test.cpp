#include "core/util/http_client.h"
#include "core/util/error.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/fake_server.h"
#include "fakes/test_support.h"

namespace calderix {
namespace {

using namespace std::chrono_literals;
using http::ErrorKind;
using http::Method;
using http::Request;
using testing::Answer;
using testing::FakeServer;
namespace fs = std::filesystem;

// Runs `fn`, which must fail, and gives its error.
http::Error failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const http::Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected an http::Error";
  return http::Error(ErrorKind::Protocol, "no failure");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string pattern_text(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// ------------------------------------------------------------------------------------
// What arrives at the server

TEST(HttpClientTest, EachMethodDeliversItsBody) {
  struct Case {
    Method method;
    std::string name;
    std::function<void(Request&)> fill;
    std::string content_type;  // "" = header absent
    std::string body;
  };
  const std::vector<Case> cases = {
      {Method::Get, "GET", [](Request&) {}, "", ""},
      {Method::Post, "POST", [](Request& r) { r.json_body({{"a", 1}, {"b", "é"}}); }, "application/json",
       R"({"a":1,"b":"é"})"},
      {Method::Put, "PUT", [](Request& r) { r.json_body({{"z", nullptr}, {"a", {1, 2}}}); }, "application/json",
       R"({"z":null,"a":[1,2]})"},
      {Method::Patch, "PATCH", [](Request& r) { r.form_body({{"name", "a b"}, {"x", "1&2=3"}}); },
       "application/x-www-form-urlencoded", "name=a+b&x=1%262%3D3"},
      {Method::Delete, "DELETE", [](Request&) {}, "", ""},
      {Method::Delete, "DELETE", [](Request& r) { r.json_body({{"ids", {7}}}); }, "application/json",
       R"({"ids":[7]})"},
      {Method::Post, "POST", [](Request& r) { r.bytes_body(std::string("\0\1bin", 5), "application/octet-stream"); },
       "application/octet-stream", std::string("\0\1bin", 5)},
      // An empty POST still says its length, and curl's form type is not added.
      {Method::Post, "POST", [](Request&) {}, "", ""},
      {Method::Put, "PUT", [](Request&) {}, "", ""},
  };
  FakeServer server;
  server.on("*", "/items", Answer::text("done"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.body);
    Request r(c.method, server.base_url() + "/items");
    c.fill(r);
    auto before = server.request_count();
    auto res = http::send(r);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "done");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& got = seen.back();
    EXPECT_EQ(got.method, c.name);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("Content-Type"), c.content_type);
    EXPECT_EQ(got.has_header("Content-Type"), !c.content_type.empty());
    if (c.method == Method::Post || c.method == Method::Put || c.method == Method::Patch) {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(HttpClientTest, HeadersGoOutAndComeBackCaseInsensitive) {
  FakeServer server;
  server.on("POST", "/h", Answer::text("ok")
                              .header("X-Trace", "abc")
                              .header("Set-Cookie", "a=1")
                              .header("Set-Cookie", "b=2")
                              .type("text/x-custom"));
  Request r = Request::post(server.base_url() + "/h");
  r.set_header("X-One", "1").set_header("x-one", "2").add_header("X-Many", "a").add_header("X-Many", "b");
  r.bytes_body(std::string(2 << 20, 'x'), "text/plain");  // large enough for curl to want 100-continue
  auto res = http::send(r);
  auto got = server.requests().at(0);
  EXPECT_EQ(got.header("X-ONE"), "2");  // set_header replaced the first one
  int many = 0;
  for (const auto& [k, v] : got.headers) many += k == "X-Many";
  EXPECT_EQ(many, 2);
  EXPECT_FALSE(got.has_header("Expect"));
  EXPECT_EQ(got.body.size(), size_t{2 << 20});

  EXPECT_EQ(res.header("x-trace"), "abc");
  EXPECT_EQ(res.header("CONTENT-TYPE"), "text/x-custom");
  EXPECT_FALSE(res.header("X-Absent").has_value());
  int cookies = 0;
  for (const auto& [k, v] : res.headers) cookies += http::find_header({{k, v}}, "set-cookie").has_value();
  EXPECT_EQ(cookies, 2);
}

TEST(HttpClientTest, QueryValuesAreEscaped) {
  struct Case {
    http::Params params;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {{{"q", "a b"}}, "q=a%20b"},
      {{{"q", "a&b=c"}}, "q=a%26b%3Dc"},
      {{{"q", "é/?#"}}, "q=%C3%A9%2F%3F%23"},
      {{{"plus", "1+1"}}, "plus=1%2B1"},
      {{{"k~._-", "AZaz09~._-"}}, "k~._-=AZaz09~._-"},
      {{{"b", "2"}, {"a", "1"}, {"b", "3"}}, "b=2&a=1&b=3"},
      {{{"empty", ""}}, "empty="},
  };
  FakeServer server;
  server.on("GET", "/s", Answer::text("ok"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    http::send(Request::get(server.base_url() + "/s").query(c.params));
    auto got = server.requests().back();
    EXPECT_EQ(got.target, "/s?" + c.raw);
    EXPECT_EQ(got.param(c.params.front().first), c.params.front().second);
  }
}

TEST(HttpClientTest, QueryAndFormBuilding) {
  struct Case {
    std::string url;
    http::Params params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://h/p", {{"a", "1"}}, "https://h/p?a=1"},
      {"https://h/p?x=1", {{"a", "1"}}, "https://h/p?x=1&a=1"},
      {"https://h/p?", {{"a", "1"}}, "https://h/p?a=1"},
      {"https://h/p?x=1&", {{"a", "1"}}, "https://h/p?x=1&a=1"},
      {"https://h/p#frag", {{"a", "b c"}}, "https://h/p?a=b%20c#frag"},
      {"https://h/p?x=1", {}, "https://h/p?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::with_query(c.url, c.params), c.expected) << c.url;

  EXPECT_EQ(http::form_encode({{"a b", "c d"}, {"e", "f+g%"}, {"h", ""}}), "a+b=c+d&e=f%2Bg%25&h=");
  EXPECT_EQ(http::url_encode("a b+c/é"), "a%20b%2Bc%2F%C3%A9");
}

// ------------------------------------------------------------------------------------
// Answers

TEST(HttpClientTest, FailingStatusIsReturnedUnlessAskedToRaise) {
  FakeServer server;
  server.on("GET", "/missing", Answer::with_status(404, "no such item"));
  server.on("GET", "/empty", Answer::with_status(204));

  auto res = http::send(Request::get(server.base_url() + "/missing"));
  EXPECT_EQ(res.status, 404);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.body, "no such item");

  Request strict = Request::get(server.base_url() + "/missing");
  strict.raise_for_status = true;
  auto e = failure_of([&] { http::send(strict); });
  EXPECT_EQ(e.transport_kind(), ErrorKind::Status);
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.kind(), calderix::ErrorKind::Upstream);  // the root carries the answer's status
  EXPECT_EQ(e.upstream_status(), 404);
  ASSERT_NE(e.response(), nullptr);
  EXPECT_EQ(e.response()->body, "no such item");
  EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();

  Request fine = Request::get(server.base_url() + "/empty");
  fine.raise_for_status = true;
  EXPECT_EQ(http::send(fine).status, 204);
}

TEST(HttpClientTest, RepeatedCallsWalkTheScriptedSequence) {
  FakeServer server;
  server.on("POST", "/gen", {Answer::with_status(429, "slow down"), Answer::json({{"ok", true}})});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(http::send(Request::post(server.base_url() + "/gen")).status);
  EXPECT_EQ(statuses, (std::vector<int>{429, 200, 200}));
}

TEST(HttpClientTest, FakeRoutesMatchExactlyThenByPattern) {
  FakeServer server;
  server.on_pattern("GET", R"(/items/(\d+))",
                    [](const testing::RecordedRequest& r) { return Answer::text("item " + r.matches.at(1)); });
  server.on("GET", "/items/0", Answer::text("exact"));
  EXPECT_EQ(http::send(Request::get(server.base_url() + "/items/42")).body, "item 42");
  EXPECT_EQ(http::send(Request::get(server.base_url() + "/items/0")).body, "exact");

  auto res = http::send(Request::del(server.base_url() + "/nowhere?x=1"));
  EXPECT_EQ(res.status, 404);
  EXPECT_NE(res.body.find("DELETE /nowhere"), std::string::npos) << res.body;
  EXPECT_EQ(http::send(Request::get(server.base_url() + "/items/abc")).status, 404);
}

TEST(HttpClientTest, JsonParsesLeniently) {
  struct Case {
    std::string body;
    bool is_json;
    nlohmann::ordered_json value;
  };
  const std::vector<Case> cases = {
      {R"({"a": [1, 2]})", true, {{"a", {1, 2}}}},
      {"\xEF\xBB\xBF  {\"a\":1}\n", true, {{"a", 1}}},
      {"// note\n{\"a\": /* inline */ 1}", true, {{"a", 1}}},
      {"null", true, nullptr},
      {"", false, nullptr},
      {"<html>502 Bad Gateway</html>", false, nullptr},
      {R"({"a": 1)", false, nullptr},
      // Nested past the bound: never parsed (a recursive copy of it overflows the stack).
      {"{\"roles\": " + std::string(100000, '[') + std::string(100000, ']') + "}", false, nullptr},
      {std::string(1001, '[') + std::string(1001, ']'), false, nullptr},
  };
  for (const auto& c : cases) {
    http::Response r;
    r.body = c.body;
    EXPECT_EQ(r.try_json().has_value(), c.is_json) << c.body.substr(0, 40);
    EXPECT_EQ(r.json(), c.value) << c.body.substr(0, 40);
  }
  http::Response deep;
  deep.body = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(deep.parse_json().error, json_limits::ParseError::TooDeep);
  try {
    deep.bounded_json("The sheet service");
    ADD_FAILURE();
  } catch (const calderix::Error& e) {
    EXPECT_EQ(e.kind(), calderix::ErrorKind::Upstream);
    EXPECT_STREQ(e.what(), "The sheet service sent an answer nested too deeply (more than 1000 levels)");
  }
  deep.body = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(deep.bounded_json("x").size(), 1u);
}

// ------------------------------------------------------------------------------------
// Redirects

TEST(HttpClientTest, RedirectsFollowTheUsualMethodRules) {
  FakeServer server;
  server.on("POST", "/found", Answer::redirect("/target", 302));
  server.on("POST", "/temporary", Answer::redirect(server.base_url() + "/target", 307));
  server.on("PUT", "/see-other", Answer::redirect("/target", 303));
  server.on("*", "/target", Answer::text("arrived"));

  struct Case {
    Method method;
    std::string path;
    std::string final_method;
    std::string final_body;
  };
  const std::vector<Case> cases = {
      {Method::Post, "/found", "GET", ""},
      {Method::Post, "/temporary", "POST", R"({"n":1})"},
      {Method::Put, "/see-other", "GET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r(c.method, server.base_url() + c.path);
    r.json_body({{"n", 1}});
    auto res = http::send(r);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "arrived");
    auto last = server.requests().back();
    EXPECT_EQ(last.path, "/target");
    EXPECT_EQ(last.method, c.final_method);
    EXPECT_EQ(last.body, c.final_body);
    EXPECT_EQ(last.has_header("Content-Type"), !c.final_body.empty());
  }

  Request no_follow = Request::post(server.base_url() + "/found");
  no_follow.follow_redirects = false;
  auto res = http::send(no_follow);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/target");
}

TEST(HttpClientTest, CredentialsStayBehindWhenARedirectChangesOrigin) {
  FakeServer first, second;
  first.on("GET", "/same", Answer::redirect("/landing"));
  first.on("GET", "/away", Answer::redirect(second.base_url() + "/landing"));
  first.on("GET", "/landing", Answer::text("here"));
  second.on("GET", "/landing", Answer::text("there"));

  auto with_credentials = [](std::string url) {
    Request r = Request::get(std::move(url));
    r.set_header("Authorization", "Bearer tok").set_header("x-goog-api-key", "gk").set_header("X-Plain", "p");
    return r;
  };
  EXPECT_EQ(http::send(with_credentials(first.base_url() + "/same")).body, "here");
  auto kept = first.requests().back();
  EXPECT_EQ(kept.header("Authorization"), "Bearer tok");
  EXPECT_EQ(kept.header("x-goog-api-key"), "gk");

  EXPECT_EQ(http::send(with_credentials(first.base_url() + "/away")).body, "there");
  auto moved = second.requests().back();
  EXPECT_FALSE(moved.has_header("Authorization"));
  EXPECT_FALSE(moved.has_header("x-goog-api-key"));
  EXPECT_EQ(moved.header("X-Plain"), "p");
}

TEST(HttpClientTest, RedirectLoopsAndPlainHttpTargetsFail) {
  FakeServer server;
  server.on("GET", "/loop", Answer::redirect("/loop"));
  server.on("GET", "/downgrade", Answer::redirect("http://example.com/x?key=abc"));

  auto loop = failure_of([&] { http::send(Request::get(server.base_url() + "/loop")); });
  EXPECT_EQ(loop.transport_kind(), ErrorKind::Protocol);
  EXPECT_EQ(server.request_count(), 11u);  // the first call and ten redirects

  auto downgrade = failure_of([&] { http::send(Request::get(server.base_url() + "/downgrade")); });
  EXPECT_EQ(downgrade.transport_kind(), ErrorKind::InvalidUrl);
  EXPECT_NE(std::string(downgrade.what()).find("http://example.com/x"), std::string::npos) << downgrade.what();
  EXPECT_EQ(std::string(downgrade.what()).find("key=abc"), std::string::npos) << downgrade.what();
}

// ------------------------------------------------------------------------------------
// Failures

TEST(HttpClientTest, ConnectTimeoutAndTotalTimeoutAreToldApart) {
  testing::StalledPort stalled;
  FakeServer server;
  server.on("GET", "/slow", Answer::text("late").after(3s));
  server.on("GET", "/trickle", Answer::chunked({"first ", "second"}, 3s));

  struct Case {
    std::string url;
    std::chrono::milliseconds connect, total;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {stalled.base_url() + "/x", 200ms, 5000ms, ErrorKind::ConnectTimeout},
      {server.base_url() + "/slow", 5000ms, 300ms, ErrorKind::Timeout},
      {server.base_url() + "/trickle", 5000ms, 300ms, ErrorKind::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = failure_of([&] { http::send(Request::get(c.url).timeouts(c.connect, c.total)); });
    EXPECT_EQ(e.transport_kind(), c.kind) << e.what();
    EXPECT_TRUE(e.is_timeout());
    EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();
  }
}

TEST(HttpClientTest, DroppedAndRefusedConnectionsAreConnectionErrors) {
  FakeServer server;
  server.on("POST", "/drop", Answer::drop());
  const std::vector<std::string> urls = {
      server.base_url() + "/drop",
      "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x",
  };
  for (const auto& url : urls) {
    auto e = failure_of([&] { http::send(Request::post(url).json_body({{"a", 1}}).timeouts(2s, 5s)); });
    EXPECT_EQ(e.transport_kind(), ErrorKind::Connection) << url << ": " << e.what();
  }
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClientTest, PlainHttpOnlyReachesLoopbackHosts) {
  // The proxy is our fake: had the client tried to send anything, the fake would see it.
  FakeServer proxy;
  proxy.on_pattern("*", ".*", Answer::text("proxied"));
  const std::vector<std::string> refused = {
      "http://example.com/",
      "http://10.0.0.1:8080/api",
      "http://127.0.0.1.example.com/",
      "http://localhost.example.com/",
      "http://[::2]/",
      "ftp://127.0.0.1/file",
      "file:///etc/passwd",
      "not a url",
      "",
  };
  for (const auto& url : refused) {
    Request r = Request::get(url);
    r.proxy = proxy.base_url();
    auto e = failure_of([&] { http::send(r); });
    EXPECT_EQ(e.transport_kind(), ErrorKind::InvalidUrl) << url << ": " << e.what();
  }
  EXPECT_EQ(proxy.request_count(), 0u);

  // Every loopback spelling is let through (and then refused by the closed port).
  const auto port = std::to_string(testing::closed_port());
  for (std::string host : {"127.0.0.1", "localhost", "LOCALHOST", "127.8.9.10", "[::1]"}) {
    auto e = failure_of([&] { http::send(Request::get("http://" + host + ":" + port + "/").timeouts(2s, 5s)); });
    EXPECT_EQ(e.transport_kind(), ErrorKind::Connection) << host << ": " << e.what();
  }

  // Plain http must not leave the machine through a remote proxy either.
  Request via_remote = Request::get("http://127.0.0.1:" + port + "/");
  via_remote.proxy = "http://proxy.example.com:3128";
  EXPECT_EQ(failure_of([&] { http::send(via_remote); }).transport_kind(), ErrorKind::InvalidUrl);
}

TEST(HttpClientTest, ProxySettingCarriesTheRequest) {
  FakeServer proxy;
  proxy.on_pattern("GET", ".*", Answer::text("from proxy"));
  Request r = Request::get("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/via?x=1");
  r.proxy = proxy.base_url();
  EXPECT_EQ(http::send(r).body, "from proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_NE(proxy.requests()[0].target.find("/via?x=1"), std::string::npos);
}

TEST(HttpClientTest, ErrorTextsNeverCarrySecrets) {
  FakeServer server;
  server.on("GET", "/v1/models", Answer::with_status(403, "denied"));
  server.on("GET", "/v1/drop", Answer::drop());
  server.on("GET", "/v1/slow", Answer::text("late").after(3s));
  server.on("GET", "/v1/bounce", Answer::redirect("http://example.com/next?key=SECRETQ"));
  const auto closed = std::to_string(testing::closed_port());
  const std::string query = "?key=SECRETQ&alt=json";

  struct Case {
    std::string url;
    ErrorKind kind;
    std::string shown;  // the text still says where it went
  };
  const std::string userinfo_base = "http://user:SECRETP@127.0.0.1:" + std::to_string(server.port());
  const std::vector<Case> cases = {
      {server.base_url() + "/v1/models" + query, ErrorKind::Status, server.base_url() + "/v1/models: HTTP 403"},
      {userinfo_base + "/v1/models" + query, ErrorKind::Status, server.base_url() + "/v1/models: HTTP 403"},
      {server.base_url() + "/v1/drop" + query, ErrorKind::Connection, server.base_url() + "/v1/drop"},
      {server.base_url() + "/v1/slow" + query, ErrorKind::Timeout, server.base_url() + "/v1/slow"},
      {server.base_url() + "/v1/bounce" + query, ErrorKind::InvalidUrl, "http://example.com/next"},
      {"http://127.0.0.1:" + closed + "/v1/models" + query, ErrorKind::Connection, "127.0.0.1:" + closed},
      {"http://user:SECRETP@example.com/v1/models" + query, ErrorKind::InvalidUrl, "http://example.com/v1/models"},
      {"https://127.0.0.1:" + closed + "/botSECRETT/send" + query, ErrorKind::Connection, "/bot***/send"},
  };
  for (const auto& c : cases) {
    Request r = Request::get(c.url).timeouts(2s, 300ms);
    r.raise_for_status = true;
    r.set_header("Authorization", "Bearer SECRETA").set_header("x-goog-api-key", "SECRETG");
    r.redact = {"SECRETT"};
    auto e = failure_of([&] { http::send(r); });
    const std::string text = e.what();
    EXPECT_EQ(e.transport_kind(), c.kind) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("key="), std::string::npos) << text;
    EXPECT_NE(text.find("GET "), std::string::npos) << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
  }
}

TEST(HttpClientTest, RedactUrlDropsUserinfoQueryAndFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.com/v1/items?key=abc&x=1", "https://api.example.com/v1/items"},
      {"https://u:p@host:8443/a/b#frag", "https://host:8443/a/b"},
      {"https://host/path/with@sign?q=1", "https://host/path/with@sign"},
      {"https://a@b@host", "https://host"},
      {"host/path?x", "host/path"},
      {"https://host", "https://host"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::redact_url(in), out) << in;
}

// A certificate for 127.0.0.1 that no authority signed.
void write_self_signed(const fs::path& cert_file, const fs::path& key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  std::FILE* f = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_file.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(HttpClientTest, UntrustedCertificateIsRefused) {
  testing::TempDir dir;
  write_self_signed(dir / "cert.pem", dir / "key.pem");
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> served{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret page", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  auto e = failure_of([&] { http::send(Request::get("https://127.0.0.1:" + std::to_string(port) + "/").timeouts(2s, 5s)); });
  EXPECT_EQ(e.transport_kind(), ErrorKind::Tls) << e.what();
  EXPECT_EQ(served.load(), 0);
  server.stop();
  thread.join();
}

// ------------------------------------------------------------------------------------
// Download, upload, streaming

class HttpDownloadTest : public ::testing::Test {
 protected:
  FakeServer server;
  testing::TempDir dir;
  fs::path target() const { return dir / "video.mp4"; }
  Request get(const std::string& path) const { return Request::get(server.base_url() + path).timeouts(2s, 10s); }
};

TEST_F(HttpDownloadTest, ReportsProgressAndSavesTheWholeBody) {
  const std::string data = pattern_text(300'000);
  server.on("GET", "/sized", Answer::text(data).type("video/mp4"));
  server.on("GET", "/unsized", Answer::chunked({data.substr(0, 1000), data.substr(1000)}));

  struct Case {
    std::string path;
    std::optional<std::uint64_t> total;
  };
  for (const auto& c : std::vector<Case>{{"/sized", data.size()}, {"/unsized", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    auto res = http::download(get(c.path), target(), [&](std::uint64_t got, std::optional<std::uint64_t> total) {
      calls.emplace_back(got, total);
      return true;
    });
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(testing::read_file(target()), data);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().first, data.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].second, c.total);
      if (i > 0) {
        EXPECT_GT(calls[i].first, calls[i - 1].first);
      }
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"video.mp4"});
  }
}

TEST_F(HttpDownloadTest, FailuresLeaveNoFileAndKeepTheOldOne) {
  server.on("GET", "/short", Answer::short_body("only part", 5000));
  server.on("GET", "/empty-short", Answer::short_body("", 100));
  server.on("GET", "/gone", Answer::with_status(410, "gone"));
  server.on("GET", "/chunks", Answer::chunked({"aaaa", "bbbb", "cccc"}, 20ms));
  server.on("GET", "/drop", Answer::drop());

  struct Case {
    std::string path;
    bool keep_going;  // what the progress callback answers
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"/short", true, ErrorKind::Incomplete},
      {"/empty-short", true, ErrorKind::Incomplete},
      {"/gone", true, ErrorKind::Status},
      {"/chunks", false, ErrorKind::Cancelled},
      {"/drop", true, ErrorKind::Connection},
  };
  for (bool existing : {false, true}) {
    if (existing) testing::write_file(target(), "old");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (existing ? " over an existing file" : ""));
      int calls = 0;
      auto e = failure_of([&] {
        http::download(get(c.path), target(), [&](std::uint64_t, std::optional<std::uint64_t>) {
          ++calls;
          return c.keep_going;
        });
      });
      EXPECT_EQ(e.transport_kind(), c.kind) << e.what();
      if (!c.keep_going) {
        EXPECT_EQ(calls, 1);
      }
      if (existing) {
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"video.mp4"});
        EXPECT_EQ(testing::read_file(target()), "old");
      } else {
        EXPECT_TRUE(names_in(dir.path()).empty());
      }
    }
  }
}

TEST_F(HttpDownloadTest, MissingFolderIsAFileError) {
  server.on("GET", "/f", Answer::text("x"));
  auto e = failure_of([&] { http::download(get("/f"), dir / "no" / "such" / "file.bin"); });
  EXPECT_EQ(e.transport_kind(), ErrorKind::File) << e.what();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientTest, UploadStreamsTheFileBody) {
  testing::TempDir dir;
  const std::string data = pattern_text(3'000'000);
  testing::write_file(dir / "clip.bin", data);

  FakeServer server;
  server.on("PUT", "/upload", Answer::text("stored"));
  server.on("POST", "/moved", Answer::redirect("/upload2", 307));
  server.on("POST", "/upload2", Answer::text("stored again"));

  auto res = http::send(Request::put(server.base_url() + "/upload").file_body(dir / "clip.bin", "video/mp4"));
  EXPECT_EQ(res.body, "stored");
  auto got = server.requests().back();
  EXPECT_EQ(got.header("Content-Type"), "video/mp4");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(data.size()));
  EXPECT_TRUE(got.body == data);

  // A 307 sends the same file again.
  res = http::send(Request::post(server.base_url() + "/moved").file_body(dir / "clip.bin", "video/mp4"));
  EXPECT_EQ(res.body, "stored again");
  EXPECT_TRUE(server.requests().back().body == data);

  auto e = failure_of(
      [&] { http::send(Request::put(server.base_url() + "/upload").file_body(dir / "absent.bin", "video/mp4")); });
  EXPECT_EQ(e.transport_kind(), ErrorKind::File);
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClientTest, StreamHandsOverChunksAsTheyArrive) {
  // The server holds its second piece back until the client has seen the first, so the
  // body can only complete if the first piece was delivered on its own.
  std::mutex m;
  std::condition_variable cv;
  bool first_seen = false;
  std::atomic<bool> waited_in_vain{false};
  int step = 0;
  FakeServer server;
  server.on("GET", "/events", Answer::chunked_from([&]() -> std::optional<std::string> {
              switch (step++) {
                case 0:
                  return std::string("data: one\n\n");
                case 1: {
                  std::unique_lock lock(m);
                  if (!cv.wait_for(lock, 5s, [&] { return first_seen; })) waited_in_vain = true;
                  return std::string("data: two\n\n");
                }
                default:
                  return std::nullopt;
              }
            }).type("text/event-stream"));

  std::string received;
  auto res = http::stream(Request::get(server.base_url() + "/events").timeouts(2s, 0ms), [&](std::string_view chunk) {
    received += chunk;
    {
      std::lock_guard lock(m);
      first_seen = true;
    }
    cv.notify_all();
    return true;
  });
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
  EXPECT_FALSE(waited_in_vain);
}

TEST(HttpClientTest, StreamCancelsAndKeepsErrorBodies) {
  FakeServer server;
  server.on("GET", "/long", Answer::chunked({"a", "b", "c"}, 20ms));
  server.on("GET", "/broken", Answer::with_status(500, "internal trouble"));

  int calls = 0;
  auto e = failure_of([&] {
    http::stream(Request::get(server.base_url() + "/long"), [&](std::string_view) {
      ++calls;
      return false;
    });
  });
  EXPECT_EQ(e.transport_kind(), ErrorKind::Cancelled);
  EXPECT_EQ(calls, 1);

  calls = 0;
  auto res = http::stream(Request::get(server.base_url() + "/broken"), [&](std::string_view) {
    ++calls;
    return true;
  });
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "internal trouble");
  EXPECT_EQ(calls, 0);
}

// ------------------------------------------------------------------------------------
// Threads and settings

TEST(HttpClientTest, ManyThreadsSendAtOnce) {
  FakeServer server;
  server.on("POST", "/echo", [](const testing::RecordedRequest& r) { return Answer::text(r.body); });
  constexpr int threads = 8, per_thread = 12;
  std::atomic<int> good{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        try {
          if (http::send(Request::post(server.base_url() + "/echo").bytes_body(body, "text/plain")).body == body)
            ++good;
        } catch (const http::Error&) {
        }
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(good.load(), threads * per_thread);
  EXPECT_TRUE(server.wait_for_requests(threads * per_thread, 1s));
}

TEST(HttpClientTest, ServiceUrlComesFromTheEnvironmentWhenSet) {
  struct Case {
    std::string service;
    std::string variable;
    const char* value;  // nullptr = unset
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"gemini", "CALDERIX_GEMINI_URL", "http://127.0.0.1:9/g", "http://127.0.0.1:9/g"},
      {"Gemini-TTS", "CALDERIX_GEMINI_TTS_URL", "http://127.0.0.1:9/t", "http://127.0.0.1:9/t"},
      {"sheets.content", "CALDERIX_SHEETS_CONTENT_URL", nullptr, "https://default.example"},
      {"firebase", "CALDERIX_FIREBASE_URL", "", "https://default.example"},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(c.variable.c_str(), c.value, 1);
    else
      ::unsetenv(c.variable.c_str());
    EXPECT_EQ(http::service_url(c.service, "https://default.example"), c.expected) << c.service;
    ::unsetenv(c.variable.c_str());
  }
}

}  // namespace
}  // namespace calderix
