#pragma once
// The local HTTP API on 127.0.0.1: the application (route table, docs pages, request policy,
// access log) and its lifecycle manager. cpp-httplib carries the connections on its worker
// pool; the listening loop runs on the "APIServer" thread.
//
// Plugging in a route family: declare nothing new (every route is already in the table);
// register its handlers by id, typically from a family function listed in
// route_families.cpp:
//   void register_sheet_routes(api::ApiApp& app) {
//     app.router().register_handler("list_sheets", [](const api::Request& r) { ... });
//   }
#include "core/api/browser_bridge.h"
#include "core/api/port_file.h"
#include "core/api/router.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  // Asks a running server to end: no new connections, calls in progress finish, result
  // waits are released. Returns at once; safe before serving has begun.
  void stop();
  bool is_running() const { return running_.load(); }
  // stop() and join the thread; used at program exit (also by the destructor).
  void shutdown();
  // The port of the current or last start (the real one when started on port 0), 0 before.
  int port() const { return port_.load(); }
  std::thread::id thread_id() const;

 private:
  APIServerManager();
  struct Run;
  void run_server(std::shared_ptr<Run> run);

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

// Worker threads of the HTTP pool: large enough that many held result waits never starve
// the extension's polls (the bridge admits at most BridgeLimits::max_waiters waits).
inline constexpr size_t API_POOL_THREADS = 64;

// How long an idle keep-alive connection stays open. cpp-httplib lets an idle connection
// finish its wait before a stop completes, so this bounds how long a stop takes; a poll
// that comes later simply opens a new loopback connection.
inline constexpr time_t API_KEEP_ALIVE_SECONDS = 2;

}  // namespace calderix::api
