// The local API server's acceptor, connection lanes and lifecycle (start, stop, the server
// thread), and the application behind it. The connections themselves are in
// api_connection.cpp (reading, deadlines) and api_request.cpp (checks, dispatch, answers).
#include "core/api/api_server.h"

#include "core/api/api_server_run.h"
#include "core/api/docs_pages.h"
#include "core/api/openapi.h"
#include "core/api/route_table.h"
#include "core/util/thread_pool.h"

#include <boost/asio/post.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>

namespace calderix::api {

using detail::access_sink;
using detail::logger;

static_assert(total_job_limit() + BridgeLimits{}.max_waiters <= API_POOL_THREADS * 2 / 3,
              "long jobs and result waits must leave a third of the workers to the short routes");

namespace {

std::string py_bool(bool b) { return b ? "True" : "False"; }

bool loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// A connection cap needs as many descriptors; raise the soft limit towards the hard one.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = std::min<rlim_t>(lim.rlim_max, API_MAX_CONNECTIONS * 2 + 256);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Application

ApiApp::ApiApp() : bridge_(browser_bridge()) {
  log::configure();
  add_docs_routes(router_, [this] { return openapi_text_; }, API_TITLE);
  declare_api_routes(router_);
  // The port this server answers on: one saved since takes effect at the next start.
  router_.require_handler("health_check", [](const Request&) {
    const int served = api_server_manager().port();
    return Response::json_body(
        json{{"status", "ok"}, {"message", "Calderix API is running"}, {"port", served > 0 ? served : get_api_port()}});
  });
  register_route_families(*this);
  openapi_text_ = build_openapi(router_, ApiInfo{API_TITLE, API_DESCRIPTION, API_VERSION})
                      .dump(-1, ' ', false, json::error_handler_t::replace);
}

ApiApp& api_app() {
  static ApiApp app;
  return app;
}

size_t api_io_threads() {
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------------------------------
// Server run

void APIServerManager::Run::accept_next(std::shared_ptr<Run> self) {
  if (open.load() >= API_MAX_CONNECTIONS + API_EVICTION_MARGIN) {
    // Evictions are still under way: new sockets wait in the backlog for a moment instead of
    // being closed as they come (a client whose request has already arrived is reset).
    retry.expires_after(std::chrono::milliseconds(2));
    retry.async_wait([self](boost::system::error_code e) {
      if (!e && !self->stopping) self->accept_next(self);
    });
    return;
  }
  acceptor.async_accept(net::make_strand(lane()), [self](boost::system::error_code ec, tcp::socket socket) {
    if (self->stopping || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      self->retry.expires_after(std::chrono::milliseconds(50));
      self->retry.async_wait([self](boost::system::error_code e) {
        if (!e) self->accept_next(self);
      });
      return;
    }
    self->admit(std::move(socket));
    // The rest of the backlog is taken at once, not one trip through the reactor each: under
    // a flood of reconnecting sockets a real client's connection waits behind all of them.
    // Room for the evictions under way is kept, so none of these is closed for want of it.
    for (size_t i = 0; i < API_ACCEPT_BATCH && !self->stopping &&
                       self->open.load() < API_MAX_CONNECTIONS + API_EVICTION_MARGIN / 2;
         ++i) {
      boost::system::error_code e;
      tcp::socket next = self->acceptor.accept(net::make_strand(self->lane()), e);
      if (e) break;  // would_block: the backlog is empty
      self->admit(std::move(next));
    }
    self->accept_next(self);
  });
}

void APIServerManager::Run::defer_idle_accepts(bool on) {
#ifdef TCP_DEFER_ACCEPT
  const int seconds = on ? API_DEFER_ACCEPT_SECONDS : 0;
  if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0)
    deferring = on;
#else
  (void)on;
#endif
}

void APIServerManager::Run::admit(tcp::socket socket) {
  if (!deferring && open.load() >= API_MAX_CONNECTIONS) defer_idle_accepts(true);
  // At the cap the connection that has waited longest without a complete request makes
  // room, so a flood of idle sockets cannot keep real clients out. Evictions still under
  // way may let the count pass the cap a little; never by more than a margin (the acceptor
  // waits there, accept_next).
  if (open.load() >= API_MAX_CONNECTIONS && !evict_longest_waiting()) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  ++open;
  detail::start_connection(shared_from_this(), std::move(socket));
}

void APIServerManager::Run::begin_stop() {
  boost::system::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  sweep.cancel();
  close_all(false);
  grace.expires_after(std::chrono::milliseconds(API_STOP_GRACE_MS));
  grace.async_wait([this](boost::system::error_code e) {
    // Whether the grace period ran out or the last connection went: close what is left;
    // each lane ends once its last connection is gone.
    close_all(true);
    lane_work.clear();
  });
  if (open.load() == 0) grace.cancel();
}


// ---------------------------------------------------------------------------------------
// Manager

APIServerManager::APIServerManager() {
  // The application (and through it the bridge and logging) and the access log's writer
  // outlive the manager.
  api_app();
  access_sink();
  workers_ = std::make_unique<ThreadPool>(API_POOL_THREADS, API_POOL_QUEUE);
}

APIServerManager::~APIServerManager() {
  shutdown();
  // A handler still running (a download) is waited for; queued ones are dropped.
  workers_->shutdown(ThreadPool::Shutdown::Discard);
}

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
  auto fail = [&](const std::string& why) {
    // Like a failed bind on the server thread: only "Stopped" is printed; the cause goes to
    // the log.
    logger().error(why);
    log::console("[API Server] Stopped");
    logger().info("Server stopped, _is_running set to False");
    return false;
  };
  if (!loopback_host(host))
    return fail(fmt::format("Refusing to listen on {}: only loopback addresses are served", host));
  raise_descriptor_limit();

  // 0 asks for any free port (the tests); a number past 16 bits must not wrap to another.
  if (wanted < 0 || wanted > kMaxPort)
    return fail(fmt::format("Cannot listen on {}:{}: not a port number", host, wanted));

  auto run = std::make_shared<Run>();
  run->host = host;
  run->workers = workers_.get();
  boost::system::error_code ec;
  auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return fail(fmt::format("Cannot listen on {}:{}: {}", host, wanted, ec.message()));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(wanted));
  // No SO_REUSEPORT: a second server must fail to bind a port that is in use, never share it.
  run->acceptor.open(endpoint.protocol(), ec);
  if (!ec) run->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) run->acceptor.bind(endpoint, ec);
  if (!ec) run->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) run->acceptor.non_blocking(true, ec);  // the accept loop drains the backlog
  if (ec) return fail(fmt::format("Cannot listen on {}:{}: {}", host, wanted, ec.message()));
  const int bound = run->acceptor.local_endpoint().port();
  run->port = bound;
  port_ = bound;
  run->accept_next(run);
  run->sweep_next();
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
  std::vector<std::thread> helpers;
  try {
    logger().info(fmt::format("Serving on {}:{}", run->host, run->port));
    auto io = [](net::io_context& context) {
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          logger().error(fmt::format("I/O thread: {}", e.what()));
        }
      }
    };
    for (auto& lane : run->lanes)
      helpers.emplace_back([io, &lane] {
        pthread_setname_np(pthread_self(), "APIServer.io");
        io(*lane);
      });
    io(run->ioc);
    for (auto& h : helpers) h.join();
    helpers.clear();
    logger().info("Server returned");
  } catch (const std::exception& e) {
    log::consolef("[API Server] Error: {}", e.what());
  } catch (...) {
    log::console("[API Server] Error: unknown failure");
  }
  for (auto& h : helpers) h.join();
  {
    std::lock_guard lock(run->gate_mutex);
    run->gate_closed = true;
  }
  // What is still queued (completions of closed connections) runs once and ends.
  run->lane_work.clear();  // a start that never served
  for (int quiet = 0; quiet < 2;) {
    size_t ran = 0;
    for (auto* context : run->contexts()) {
      context->restart();
      ran += context->poll();
    }
    quiet = ran == 0 ? quiet + 1 : 0;
  }
  access_sink().flush();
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
    if (!run_->stopping.exchange(true)) {
      api_app().bridge().wake_waiters();
      auto run = run_;
      net::post(run->accept_strand, [run] { run->begin_stop(); });
    }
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
