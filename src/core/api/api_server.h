#pragma once
// The local HTTP API on 127.0.0.1: the application (route table, docs pages, request policy,
// access log) and its lifecycle manager. Boost.Beast over Asio carries the connections: a
// few I/O threads (the "APIServer" thread and its helpers) do every accept, read and write
// asynchronously, each connection under deadlines for its request head, body and idle
// keep-alive time; route handlers run on a bounded worker pool, so a long handler (a result
// wait, a download) never holds an I/O thread. The access log goes through an asynchronous
// sink.
//
// Plugging in a route family: declare nothing new (every route is already in the table);
// register its handlers by id, typically from a family function listed in
// route_families.cpp:
//   void register_sheet_routes(api::ApiApp& app) {
//     app.router().register_handler("list_sheets", [](const api::Request& r) { ... });
//   }
#include "core/api/browser_bridge.h"
#include "core/api/job_limits.h"
#include "core/api/port_file.h"
#include "core/api/router.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace calderix {
class ThreadPool;
}

namespace calderix::api {

class ApiApp {
 public:
  ApiApp();
  Router& router() { return router_; }
  BrowserBridge& bridge() { return bridge_; }
  const std::string& openapi_text() const { return openapi_text_; }

 private:
  Router router_;
  BrowserBridge& bridge_;
  std::string openapi_text_;
};

// The process-wide application; the first call sets up logging, the table and the families.
ApiApp& api_app();

// Calls every route family's registration (route_families.cpp).
void register_route_families(ApiApp& app);

// Route tags whose every route has its handler (none answers 501); route_families.cpp.
const std::vector<std::string>& built_route_families();

class APIServerManager {
 public:
  static APIServerManager& get_instance();
  ~APIServerManager();
  APIServerManager(const APIServerManager&) = delete;
  APIServerManager& operator=(const APIServerManager&) = delete;

  // Binds synchronously (a port in use leaves the flag false and answers false), then serves
  // on a new "APIServer" thread. port: std::nullopt = get_api_port() now; 0 = any free port.
  // Only loopback hosts are accepted.
  bool start(const std::string& host = "127.0.0.1", std::optional<int> port = std::nullopt);
  // Asks a running server to end: no new connections, idle and half-read connections are
  // closed, result waits are released (503 "Server is stopping"), answers in progress get
  // API_STOP_GRACE to go out, then every connection is closed whatever its client does.
  // Returns at once; safe before serving has begun.
  void stop();
  bool is_running() const { return running_.load(); }
  // stop() and join the thread; used at program exit (also by the destructor).
  void shutdown();
  // The port of the current or last start (the real one when started on port 0), 0 before.
  int port() const { return port_.load(); }
  std::thread::id thread_id() const;

  struct Run;  // one start's server: its I/O context, acceptor and connections

 private:
  APIServerManager();
  void run_server(std::shared_ptr<Run> run);

  std::unique_ptr<ThreadPool> workers_;  // handlers; kept across runs

  mutable std::mutex lifecycle_mutex_;
  std::shared_ptr<Run> run_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> port_{0};
};

APIServerManager& api_server_manager();

// Starts the server through api_server_manager() and gives its thread's id (that of the
// server already running when start did nothing).
std::thread::id start_api_server_background(const std::string& host = "127.0.0.1",
                                            std::optional<int> port = std::nullopt);

// Transport limits. Handlers run on API_POOL_THREADS workers (enough that many held result
// waits never starve the extension's polls; the bridge admits at most
// BridgeLimits::max_waiters waits) with API_POOL_QUEUE requests waiting beyond them (503
// "Server is busy" past that). Every job family at its limit and every result wait together
// leave a third of them to the short routes.
inline constexpr size_t API_POOL_THREADS = 128;
inline constexpr size_t API_POOL_QUEUE = 1024;
// Open connections. At the cap a new one closes the connection that has waited longest
// without a complete request; it is itself closed at once only when every connection is busy
// with a request. While API_EVICTION_MARGIN evictions are still under way the acceptor waits
// (new sockets stay in the backlog) rather than close what comes.
inline constexpr size_t API_MAX_CONNECTIONS = 1024;
inline constexpr size_t API_EVICTION_MARGIN = 64;
// At the cap, how long the kernel may hold a new socket that has sent nothing before the
// server takes it (one that sends is taken at once).
inline constexpr int API_DEFER_ACCEPT_SECONDS = 1;
// Connections taken from the backlog at once before the acceptor waits again.
inline constexpr size_t API_ACCEPT_BATCH = 64;
// The whole request head must arrive within this time (not renewed per byte).
inline constexpr int API_HEAD_TIMEOUT_SECONDS = 10;
// The body, once the head is in.
inline constexpr int API_BODY_TIMEOUT_SECONDS = 60;
// Writing an answer: a client is cut once it has taken no byte of it for this long. Every
// byte it takes renews it, so the pauses of a client that reads at a limited rate (curl
// --limit-rate drains the socket buffers, then sleeps for its average) are no reason.
inline constexpr int API_WRITE_TIMEOUT_SECONDS = 120;
// How long an idle keep-alive connection stays open; a later poll opens a new one.
inline constexpr int API_KEEP_ALIVE_SECONDS = 2;
// Decoded body, whatever its framing (Content-Length or chunked): 413 beyond.
inline constexpr size_t API_MAX_BODY_BYTES = 64ull * 1024 * 1024;
// The bytes of request bodies held at once, across every connection, from the head's
// declared length (or a chunked body's growth) until the answer goes out: a new body that
// would pass it is refused at its head with 503 and Retry-After (a chunked one when it
// grows past it). Bodies up to API_SMALL_BODY_BYTES count but are never refused.
inline constexpr size_t API_MAX_HELD_BODY_BYTES = 256ull * 1024 * 1024;
inline constexpr size_t API_SMALL_BODY_BYTES = 64 * 1024;
// Bodies up to this size are checked on the I/O thread by a route that refuses without I/O
// (RouteSpec::checks_first); larger ones are parsed on a worker. The hand-off to a worker and
// back costs about what checking 50-100 KB does (a 70 KB body cost 2.5x the CPU a byte of a
// 60 KB one at a 64 KB bound); checking 256 KB holds one of the I/O threads about half a
// millisecond.
inline constexpr size_t API_INLINE_CHECK_BYTES = 256 * 1024;
// Request head: one line (request line 414, header line 431) and all of it (431).
inline constexpr size_t API_MAX_HEADER_LINE = 8 * 1024;
inline constexpr size_t API_MAX_HEADER_BYTES = 64 * 1024;
// After stop(): how long answers in progress get before every connection is closed.
inline constexpr int API_STOP_GRACE_MS = 500;

// Connection lanes, each one I/O thread with its own context: about the core count (at
// least 2). The acceptor and the timers run on the "APIServer" thread itself.
size_t api_io_threads();

}  // namespace calderix::api
