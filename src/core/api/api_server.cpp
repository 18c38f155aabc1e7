#include "core/api/api_server.h"

#include "core/api/docs_pages.h"
#include "core/api/openapi.h"
#include "core/api/request_policy.h"
#include "core/api/route_table.h"
#include "core/util/log.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace calderix::api {

namespace {

// By value: the manager logs from its destructor at exit, after function statics of this
// file may already be gone.
log::Logger logger() { return log::get_logger("APIServer"); }

log::Logger access_logger() { return log::get_logger("APIServer.access"); }

const char* status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

bool loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// cpp-httplib's stop() is ignored until the listening loop has begun; closing the
// listening socket ourselves makes a stop that arrives earlier end the loop at its start.
class ApiHttpServer : public httplib::Server {
 public:
  void close_listener() {
    auto sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

// No SO_REUSEPORT: a second server must fail to bind a port that is in use, never share it.
void exclusive_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Application

ApiApp::ApiApp() : bridge_(browser_bridge()) {
  log::configure();
  add_docs_routes(router_, [this] { return openapi_text_; }, API_TITLE);
  declare_api_routes(router_);
  router_.register_handler("health_check", [](const Request&) {
    return Response::json_body(
        json{{"status", "ok"}, {"message", "Calderix API is running"}, {"port", get_api_port()}});
  });
  register_route_families(*this);
  openapi_text_ = build_openapi(router_, ApiInfo{API_TITLE, API_DESCRIPTION, API_VERSION})
                      .dump(-1, ' ', false, json::error_handler_t::replace);
}

ApiApp& api_app() {
  static ApiApp app;
  return app;
}

// ---------------------------------------------------------------------------------------
// Server run

struct APIServerManager::Run {
  ApiHttpServer server;
  std::atomic<bool> stopping{false};
  std::string host;
  int port = 0;
};

namespace {

void add_cors(httplib::Response& res, const std::string& origin) {
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Vary", "Origin");
}

void configure_server(ApiHttpServer& server, std::atomic<bool>& stopping, const int& port) {
  ApiApp& app = api_app();
  server.new_task_queue = [] { return new httplib::ThreadPool(API_POOL_THREADS); };
  server.set_socket_options(exclusive_socket_options);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(API_KEEP_ALIVE_SECONDS);
  server.set_tcp_nodelay(true);
  server.set_read_timeout(30);
  server.set_write_timeout(30);
  server.set_payload_max_length(64ull * 1024 * 1024);

  server.set_pre_routing_handler([&port](const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req.get_header_value("Host"))) {
      res.status = 403;
      res.set_content(R"({"detail":"Host not allowed"})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (!origin_allowed(origin, port)) {
        res.status = 403;
        res.set_content(R"({"detail":"Origin not allowed"})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
        res.status = 200;
        add_cors(res, origin);
        res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
        auto asked = req.get_header_value("Access-Control-Request-Headers");
        if (!asked.empty()) res.set_header("Access-Control-Allow-Headers", asked);
        res.set_header("Access-Control-Max-Age", "600");
        res.set_content("OK", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto handle = [&app, &stopping](const httplib::Request& req, httplib::Response& res) {
    RequestInput in;
    in.method = req.method;
    in.path = req.path;
    in.query.assign(req.params.begin(), req.params.end());
    in.body = req.body;
    in.headers.assign(req.headers.begin(), req.headers.end());
    in.stopping = [&stopping] { return stopping.load(); };
    Response out = app.router().dispatch(std::move(in));
    res.status = out.status;
    for (auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(std::move(out.body), out.content_type.c_str());
    if (req.has_header("Origin")) add_cors(res, req.get_header_value("Origin"));
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Patch(".*", handle);
  server.Delete(".*", handle);
  server.Options(".*", handle);

  // Errors cpp-httplib raises itself (bad request line, body too large) get the error body.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    json body{{"detail", status_text(res.status)}};
    res.set_content(body.dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(R"({"detail":"Internal Server Error"})", "application/json");
  });

  // configure_browser_logging: one EndpointFilter on the access log of each server.
  auto filter = std::make_shared<EndpointFilter>();
  server.set_logger([filter](const httplib::Request& req, const httplib::Response& res) {
    std::string target = req.target.empty() ? req.path : req.target;
    std::string line = fmt::format("{}:{} - \"{} {} {}\" {}", req.remote_addr, req.remote_port,
                                   req.method, target, req.version, res.status);
    if (!filter->filter(line)) return;
    line = fmt::format("{}:{} - \"{} {} {}\" {}", req.remote_addr, req.remote_port, req.method,
                       redact_target(target), req.version, res.status);
    access_logger().info(std::move(line));
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Manager

APIServerManager::APIServerManager() {
  // The application (and through it the bridge and logging) outlives the manager.
  api_app();
}

APIServerManager::~APIServerManager() { shutdown(); }

APIServerManager& APIServerManager::get_instance() {
  static APIServerManager instance;
  return instance;
}

APIServerManager& api_server_manager() { return APIServerManager::get_instance(); }

std::thread::id APIServerManager::thread_id() const {
  std::lock_guard lock(lifecycle_mutex_);
  return thread_.get_id();
}

bool APIServerManager::start(const std::string& host, std::optional<int> port) {
  std::lock_guard lock(lifecycle_mutex_);
  if (running_) {
    log::console("[API Server] Already running");
    logger().info("Start called but already running");
    return true;
  }
  if (thread_.joinable()) thread_.join();  // the last run has ended (flag is false)

  const int wanted = port.value_or(get_api_port());
  logger().info(fmt::format("Starting server on {}:{}", host, wanted));
  if (!loopback_host(host)) {
    logger().error(fmt::format("Refusing to listen on {}: only loopback addresses are served", host));
    log::console("[API Server] Stopped");
    logger().info("Server stopped, _is_running set to False");
    return false;
  }

  auto run = std::make_shared<Run>();
  run->host = host;
  configure_server(run->server, run->stopping, run->port);
  int bound = 0;
  errno = 0;
  if (wanted == 0) {
    bound = run->server.bind_to_any_port(host);
  } else if (run->server.bind_to_port(host, wanted)) {
    bound = wanted;
  }
  if (bound <= 0) {
    // Like a failed bind on the server thread: only "Stopped" is printed; the cause goes to
    // the log.
    const int err = errno;
    logger().error(fmt::format("Cannot listen on {}:{}{}{}", host, wanted, err ? ": " : "",
                               err ? std::strerror(err) : ""));
    log::console("[API Server] Stopped");
    logger().info("Server stopped, _is_running set to False");
    return false;
  }
  run->port = bound;
  port_ = bound;
  run_ = run;
  running_ = true;  // before the thread starts, so its end always clears it last
  thread_ = std::thread([this, run] { run_server(run); });
  log::consolef("[API Server] Started on http://{}:{}", host, bound);
  logger().info(fmt::format("Server thread started on {}:{}, _is_running=True", host, bound));
  return true;
}

void APIServerManager::run_server(std::shared_ptr<Run> run) {
  pthread_setname_np(pthread_self(), "APIServer");
  logger().info("Entered _run_server thread");
  try {
    logger().info(fmt::format("Serving on {}:{}", run->host, run->port));
    run->server.listen_after_bind();
    logger().info("Server returned");
  } catch (const std::exception& e) {
    log::consolef("[API Server] Error: {}", e.what());
  } catch (...) {
    log::console("[API Server] Error: unknown failure");
  }
  running_ = false;
  log::console("[API Server] Stopped");
  logger().info("Server stopped, _is_running set to False");
}

void APIServerManager::stop() {
  std::lock_guard lock(lifecycle_mutex_);
  logger().info("Stop called");
  if (run_ && running_) {
    log::console("[API Server] Stopping...");
    logger().info("Requesting graceful exit");
    run_->stopping = true;
    api_app().bridge().wake_waiters();
    run_->server.close_listener();
    return;
  }
  logger().info(fmt::format("Stop ignored. server={}, _is_running={}", py_bool(run_ != nullptr),
                            py_bool(running_)));
}

void APIServerManager::shutdown() {
  if (running_) stop();
  std::thread t;
  {
    std::lock_guard lock(lifecycle_mutex_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

std::thread::id start_api_server_background(const std::string& host, std::optional<int> port) {
  auto& m = api_server_manager();
  m.start(host, port);
  return m.thread_id();
}

}  // namespace calderix::api
