// Local API health route: in-process router cost (Google Benchmark), and the server modes
// bench/api_health.sh compares under wrk:
//   bench_api_health --serve-calderix <port-file>  the studio's server, set up and started as
//                                                  the studio does, logging on
//   bench_api_health --serve-beast <port-file>     a bare Beast server, same JSON, same I/O
//                                                  thread count, no limits, no log
//   bench_api_health --serve-httplib <port-file>   a bare cpp-httplib server, same JSON
// Each writes its port to <port-file> and serves until SIGINT/SIGTERM.
//   bench_api_health --slow-sockets <port> <count> <seconds>
//                                                  holds <count> sockets that send a request
//                                                  head one byte a second
//   bench_api_health --stop-timing <slow-count>    how long stop() and the join take with
//                                                  that many slow clients and a held wait
//   bench_api_health --probe <port> <path> <probes> <idle-sockets> <slow-jobs> [<db-calls>]
//                                                  GETs <path> <probes> times, each on a new
//                                                  connection, while <idle-sockets> sockets that
//                                                  never send a byte are reopened as the server
//                                                  closes them, <slow-jobs> downloads and
//                                                  <db-calls> sheet-list calls are kept asked
//                                                  for; prints "p50 p95 answered probes"
//   bench_api_health --serve-slow-db <port-file>   a database that answers every call in 20 s
//                                                  (--serve-calderix <port-file> <its address>
//                                                  puts the studio's sheet routes behind it)
//   bench_api_health --bodies-back <port> <pid> <count> register|result|chunked
//                                                  <count> large requests one after another (59 MB
//                                                  token 422, 60 MB browser result 422, chunked
//                                                  100 MiB 413); prints the server's RSS before,
//                                                  after the last and 3 s later (MiB)
//   bench_api_health --soak <port> <pid> <seconds> <every>
//                                                  a mixed load of short calls and large bodies;
//                                                  the server's RSS every <every> seconds
//   bench_api_health --big-bodies <port> <pid> <count> <MiB>
//                                                  <count> connections each declaring a <MiB>
//                                                  body and sending all of it but one byte;
//                                                  prints the server's RSS before and with them
//                                                  held (MiB) and how many were refused
// Served with the studio's allocator, as the studio is.
#include "app/allocator.h"
#include "core/api/api_server.h"
#include "core/api/api_test_support.h"
#include "core/api/route_table.h"
#include "core/config.h"
#include "core/sheets/firebase_config.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "fakes/colliding_keys.h"
#include "goal_report.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <httplib.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using namespace calderix;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

void wait_for_signal() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void write_port(const char* file, int port) {
  std::string tmp = std::string(file) + ".tmp";
  { std::ofstream(tmp) << port << "\n"; }
  std::rename(tmp.c_str(), file);
}

std::string health_json() {
  return api::json{{"status", "ok"}, {"message", "Calderix API is running"}, {"port", api::get_api_port()}}.dump();
}

// As src/app/main.cpp does it, with logging on (the script sends stderr to /dev/null).
int serve_calderix(const char* port_file, const char* database_url) {
  log::configure();
  api::api_app();
  if (database_url) sheets::set_firebase_config("bench-key", database_url);
  auto& m = api::api_server_manager();
  log::set_level("Qt", log::Level::Warning);
  if (!m.start("127.0.0.1", 0)) return 1;
  write_port(port_file, m.port());
  wait_for_signal();
  m.shutdown();
  return 0;
}

// The transport alone: async accept, read and write on the same number of I/O threads,
// the handler inline.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  explicit BareSession(tcp::socket s) : stream_(std::move(s)) {}
  void read() {
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->res_ = {};
      self->res_.version(11);
      self->res_.result(http::status::ok);
      self->res_.set(http::field::content_type, "application/json");
      self->res_.body() = health_json();
      self->res_.keep_alive(self->req_.keep_alive());
      self->res_.prepare_payload();
      http::async_write(self->stream_, self->res_, [self](beast::error_code ec, size_t) {
        if (!ec && self->res_.keep_alive()) self->read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void bare_accept(tcp::acceptor& acceptor, net::io_context& ioc) {
  acceptor.async_accept(net::make_strand(ioc), [&acceptor, &ioc](beast::error_code ec, tcp::socket s) {
    if (ec) return;
    s.set_option(tcp::no_delay(true));
    std::make_shared<BareSession>(std::move(s))->read();
    bare_accept(acceptor, ioc);
  });
}

int serve_beast(const char* port_file) {
  const size_t threads = api::api_io_threads();
  net::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  write_port(port_file, acceptor.local_endpoint().port());
  bare_accept(acceptor, ioc);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  wait_for_signal();
  ioc.stop();
  for (auto& t : pool) t.join();
  return 0;
}

// Serves on a free port, written to `port_file`, until SIGINT/SIGTERM.
int listen_until_signal(httplib::Server& server, const char* port_file) {
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  write_port(port_file, port);
  std::thread t([&] { server.listen_after_bind(); });
  wait_for_signal();
  server.stop();
  t.join();
  return 0;
}

int serve_httplib(const char* port_file) {
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(api::API_POOL_THREADS); };
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(api::API_KEEP_ALIVE_SECONDS);
  server.set_tcp_nodelay(true);
  server.Get("/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(health_json(), "application/json");
  });
  return listen_until_signal(server, port_file);
}

using api::testing::connect_to;

int serve_slow_db(const char* port_file) {
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(200); };
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 200 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.set_content("{}", "application/json");
  });
  return listen_until_signal(server, port_file);
}

long rss_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

int big_bodies(int port, int pid, int count, int mib) {
  const size_t declared = static_cast<size_t>(mib) << 20;
  const std::string head = "POST /api/v1/prompt/sanitize/batch HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  const long before = rss_mib(pid);
  std::vector<int> fds;
  int refused = 0;
  const std::string piece(1 << 20, ' ');
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    fds.push_back(fd);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    size_t sent = 0;
    bool answered = false;
    while (sent + 1 < declared && !answered) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) answered = true;  // refused at its head
      const size_t n = std::min(piece.size(), declared - 1 - sent);
      const ssize_t w = answered ? -1 : ::send(fd, piece.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    if (answered || sent + 1 < declared) ++refused;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long held = rss_mib(pid);
  for (int fd : fds) ::close(fd);
  std::printf("%ld %ld %d %d\n", before, held, refused, count);
  return 0;
}

// A whole request of `bytes` on a new connection; the status answered (0 for none).
int send_whole(int port, const std::string& head, const std::string& body, bool chunked) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const size_t piece = 1 << 20;
  for (size_t at = 0; at < body.size(); at += piece) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // answered before the end
    const size_t n = std::min(piece, body.size() - at);
    if (chunked) {
      char size_line[32];
      const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      ::send(fd, size_line, static_cast<size_t>(len), MSG_NOSIGNAL);
    }
    if (::send(fd, body.data() + at, n, MSG_NOSIGNAL) < 0) break;
    if (chunked) ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
  }
  if (chunked) ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while (got.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
}

// One large request of a kind: "register" a 59 MB token (422), "result" a 60 MB browser result
// (422, stored as failed), "chunked" a 100 MiB chunked body (413 at the limit).
int large_request(int port, const std::string& kind) {
  static const std::string token = R"({"token":")" + std::string(59u << 20, 'a') + R"("})";
  static const std::string result = [] {
    std::string r = R"({"token":"t","commandId":"cmd_soak","success":true,"result":[)";
    const std::string line = "\"" + std::string(200, 'r') + "\",";
    while (r.size() + line.size() < (60u << 20)) r += line;
    return r + "\"end\"]}";
  }();
  static const std::string spaces(100u << 20, ' ');
  auto head = [](const char* target, const std::string& framing) {
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           framing + "\r\n";
  };
  auto length = [](const std::string& b) { return "Content-Length: " + std::to_string(b.size()) + "\r\n"; };
  if (kind == "register") return send_whole(port, head("/api/v1/browser/register", length(token)), token, false);
  if (kind == "result") return send_whole(port, head("/api/v1/browser/result", length(result)), result, false);
  return send_whole(port, head("/api/v1/prompt/sanitize/batch", "Transfer-Encoding: chunked\r\n"), spaces, true);
}

// `count` large requests of `kind` one after another; prints the server's RSS (MiB) before,
// right after the last and 3 s later, and the statuses answered.
int bodies_back(int port, int pid, int count, const std::string& kind) {
  const long before = rss_mib(pid);
  std::string statuses;
  for (int i = 0; i < count; ++i) statuses += (i ? "," : "") + std::to_string(large_request(port, kind));
  const long after = rss_mib(pid);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("%ld %ld %ld %s\n", before, after, rss_mib(pid), statuses.c_str());
  return 0;
}

// A mixed load for `seconds`: 16 clients of short calls (health, config, the extension's
// poll, small posts) and 2 of large bodies (59 MB, 60 MB results, chunked 100 MiB, 1 MB and
// 70 KB posts) in turn; prints the server's RSS (MiB) every `every` seconds.
int soak(int port, int pid, int seconds, int every) {
  std::atomic<bool> done{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      const std::string small = R"({"prompt":")" + std::string(10 * 1024, 'a') + R"("})";
      for (long n = 0; !done && !g_stop; ++n) {
        switch ((n + i) % 4) {
          case 0: c.Get("/api/v1/health"); break;
          case 1: c.Get("/api/v1/script/config"); break;
          case 2: c.Get("/api/v1/browser/extensions"); break;
          default: c.Post("/api/v1/prompt/sanitize", small, "application/json"); break;
        }
        ++calls;
      }
    });
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&, i] {
      const std::string mid = R"({"prompt":")" + std::string(1 << 20, 'a') + R"("})";
      const std::string just_over = R"({"prompt":")" + std::string(70 * 1024, 'a') + R"("})";
      httplib::Client c("127.0.0.1", port);
      for (long n = 0; !done && !g_stop; ++n) {
        switch ((n + i) % 5) {
          case 0: large_request(port, "register"); break;
          case 1: large_request(port, "result"); break;
          case 2: large_request(port, "chunked"); break;
          case 3: for (int k = 0; k < 20; ++k) c.Post("/api/v1/prompt/sanitize", mid, "application/json"); break;
          default: for (int k = 0; k < 50; ++k) c.Post("/api/v1/prompt/sanitize", just_over, "application/json"); break;
        }
        ++calls;
      }
    });
  const auto t0 = std::chrono::steady_clock::now();
  std::printf("seconds rss_mib calls\n0 %ld 0\n", rss_mib(pid));
  std::fflush(stdout);
  for (int t = every; t <= seconds && !g_stop; t += every) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
    std::printf("%d %ld %ld\n", t, rss_mib(pid), calls.load());
    std::fflush(stdout);
  }
  done = true;
  for (auto& t : clients) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("rest %ld\n", rss_mib(pid));
  return 0;
}

// Each second one more byte of a request head on every socket; a socket the server closed
// (its head deadline) is opened again, so `count` stay open.
int slow_sockets(int port, int count, int seconds) {
  const std::string head = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'a');
  std::vector<int> fds(count, -1);
  std::vector<size_t> sent(count, 0);
  for (int s = 0; s < seconds && !g_stop; ++s) {
    for (int i = 0; i < count; ++i) {
      if (fds[i] < 0) {
        fds[i] = connect_to(port);
        sent[i] = 0;
      }
      if (fds[i] < 0) continue;
      if (::send(fds[i], &head[sent[i]++ % head.size()], 1, MSG_NOSIGNAL) < 0) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return 0;
}

using api::testing::idle_flood;

// `count` downloads asked for at all times: one answered (a 503 beyond the job limit, or
// its end) is asked for again after a moment.
// `count` sheet-list calls in flight against the slow database (a 503 is asked again).
void slow_db_calls(int port, int count, const std::atomic<bool>& done, std::vector<std::thread>& threads) {
  for (int i = 0; i < count; ++i)
    threads.emplace_back([port, &done] {
      while (!done && !g_stop) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(1, 0);
        c.Get("/api/v1/sheets?username=bench");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
}

void slow_jobs(int port, int count, const std::atomic<bool>& done, std::vector<std::thread>& threads) {
  for (int i = 0; i < count; ++i)
    threads.emplace_back([port, &done] {
      while (!done && !g_stop) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(1, 0);  // leaves the job running on the server
        c.Post("/api/v1/youtube/download", R"({"url": "https://example.com/slow"})", "application/json");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
}

int probe(int port, const char* path, int probes, int idle, int jobs, int db_calls) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::atomic<bool> done{false};
  std::thread flood([&] { if (idle > 0) idle_flood(port, idle, [&] { return done || g_stop; }); });
  std::vector<std::thread> job_threads;
  slow_jobs(port, jobs, done, job_threads);
  slow_db_calls(port, db_calls, done, job_threads);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the pressure is on
  std::vector<double> ms;
  int answered = 0;
  for (int i = 0; i < probes && !g_stop; ++i) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get(path);
    const auto t1 = std::chrono::steady_clock::now();
    if (r && r->status == 200) ++answered;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  flood.join();
  for (auto& t : job_threads) t.join();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%.3f %.3f %d %d\n", at(0.50), at(0.95), answered, probes);
  return 0;
}

int stop_timing(int slow) {
  log::set_default_output(false);
  auto& m = api::api_server_manager();
  if (!m.start("127.0.0.1", 0)) return 1;
  const int port = m.port();
  std::vector<int> fds;
  for (int i = 0; i < slow; ++i) {
    int fd = connect_to(port);
    ::send(fd, "GET /api/v1/he", 14, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::thread held([port] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    c.Get("/api/v1/browser/result/cmd_bench?timeout=300");
  });
  while (api::browser_bridge().waiting_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  m.stop();
  const auto t1 = std::chrono::steady_clock::now();
  m.shutdown();
  const auto t2 = std::chrono::steady_clock::now();
  held.join();
  for (int fd : fds) ::close(fd);
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("stop() returned in %.3f ms; server ended (thread joined) %.1f ms after stop() with %d slow clients and a held result wait\n",
              ms(t1 - t0), ms(t2 - t0), slow);
  return 0;
}

api::Router& table() {
  static api::Router* r = [] {
    auto* router = new api::Router;
    api::declare_api_routes(*router);
    router->register_handler("health_check", [](const api::Request&) {
      return api::Response::json_body(
          api::json{{"status", "ok"}, {"message", "Calderix API is running"}, {"port", 5295}});
    });
    return router;
  }();
  return *r;
}

void BM_DispatchHealth(benchmark::State& state) {
  auto& r = table();
  for (auto _ : state) {
    api::RequestInput in;
    in.method = "GET";
    in.path = "/api/v1/health";
    benchmark::DoNotOptimize(r.dispatch(std::move(in)));
  }
}
BENCHMARK(BM_DispatchHealth);

// The last route of the table, with a body to validate.
void BM_DispatchLastRouteValidation(benchmark::State& state) {
  auto& r = table();
  const std::string body = R"({"platform": "youtube", "query": "cats", "limit": 3})";
  for (auto _ : state) {
    api::RequestInput in;
    in.method = "POST";
    in.path = "/api/v1/search/list";
    in.body = body;
    benchmark::DoNotOptimize(r.dispatch(std::move(in)));
  }
}
BENCHMARK(BM_DispatchLastRouteValidation);

// The fastest of the state's parses of `text` by the bounded parser every route uses.
double best_parse_ms(benchmark::State& state, const std::string& text) {
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = bench::Clock::now();
    auto parsed = json_limits::parse(text, json_limits::API_MAX_DEPTH);
    benchmark::DoNotOptimize(parsed);
    best = std::min(best, bench::ms_since(t0));
  }
  return best;
}

// A request body of one object with `keys` members (about 20 bytes each), parsed by the
// bounded parser every route uses; also one with a member of each a repeated key.
void BM_ParseObjectWithManyKeys(benchmark::State& state) {
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) text += fmt::format("{}\"key{:07d}\": {}", i ? "," : "", i, i);
  text += "}";
  bench::figures()[fmt::format("keys{}", state.range(0))] = best_parse_ms(state, text);
}
BENCHMARK(BM_ParseObjectWithManyKeys)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with keys a client wrote to share one hash (libstdc++'s string hash is unkeyed),
// and to fill one short run of slots of a table indexed by the hash's low bits.
void BM_ParseObjectWithCollidingKeys(benchmark::State& state) {
  const auto wanted = state.range(1) == 0 ? std::function<std::uint64_t(size_t)>([](size_t) { return 0x1234567ull; })
                                          : [](size_t i) { return std::uint64_t{i % 64} | (std::uint64_t{i / 64} << 20); };
  const auto keys = calderix::testing::keys_with_hashes(static_cast<size_t>(state.range(0)), wanted);
  std::string text = "{";
  for (size_t i = 0; i < keys.size(); ++i) text += fmt::format("{}{}: {}", i ? "," : "", calderix::testing::json_key(keys[i]), i);
  text += "}";
  bench::figures()[fmt::format("colliding{}", state.range(1))] = best_parse_ms(state, text);
}
BENCHMARK(BM_ParseObjectWithCollidingKeys)->Args({200000, 0})->Args({200000, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--serve-calderix") == 0)
    return serve_calderix(argv[2], argc == 4 ? argv[3] : nullptr);
  if (argc == 3 && std::strcmp(argv[1], "--serve-slow-db") == 0) return serve_slow_db(argv[2]);
  if (argc == 6 && std::strcmp(argv[1], "--big-bodies") == 0)
    return big_bodies(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (argc == 3 && std::strcmp(argv[1], "--serve-beast") == 0) return serve_beast(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--serve-httplib") == 0) return serve_httplib(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--slow-sockets") == 0) {
    std::signal(SIGTERM, on_signal);
    return slow_sockets(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 3 && std::strcmp(argv[1], "--stop-timing") == 0) return stop_timing(std::atoi(argv[2]));
  if ((argc == 7 || argc == 8) && std::strcmp(argv[1], "--probe") == 0) {
    std::signal(SIGTERM, on_signal);
    return probe(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                 argc == 8 ? std::atoi(argv[7]) : 0);
  }
  if (argc == 6 && std::strcmp(argv[1], "--bodies-back") == 0)
    return bodies_back(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  if (argc == 6 && std::strcmp(argv[1], "--soak") == 0) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    return soak(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  return bench::run_and_report(argc, argv, [](const bench::Figures& f) {
    bench::goal("JSON object of 100,000 members, bounded parser", f["keys100000"], 150, "ms",
                "(Python's json: 150 ms)");
    bench::goal("  200,000 members over 100,000 (linear: 2, quadratic: 4)", f["keys200000"] / f["keys100000"], 3, "x",
                "(past the caches a member costs a little more)");
    bench::goal("  200,000 members whose keys share one hash", f["colliding0"], 500, "ms", "(16-byte keys)");
    bench::goal("  200,000 members whose keys fill one run of slots", f["colliding1"], 500, "ms", "(16-byte keys)");
  });
}
