#pragma once
// Private to the API server: one start's server (its I/O contexts, acceptor, timers and the
// table of open connections), shared by api_server.cpp (acceptor, lanes, lifecycle) and the
// connections (api_connection.h).
#include "core/api/api_server.h"
#include "core/api/request_policy.h"
#include "core/util/log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace calderix::api {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace detail {

class Connection;

// By value: the manager logs from its destructor at exit, after function statics may
// already be gone.
inline log::Logger logger() { return log::get_logger("APIServer"); }

// One writer thread for every server's access lines; made before the manager (see its
// constructor) so it outlives it.
log::AsyncSink& access_sink();

// Takes a socket the acceptor admitted and starts reading its first request (accept strand).
void start_connection(std::shared_ptr<APIServerManager::Run> run, tcp::socket socket);

}  // namespace detail

struct APIServerManager::Run : std::enable_shared_from_this<APIServerManager::Run> {
  // Connections live on lanes, one thread each: a read, its answer and the next read all
  // complete on the thread whose epoll saw them, with no hand-over to another thread per
  // event (which costs most under a busy scheduler). The acceptor and the timers have a
  // context of their own.
  std::vector<std::unique_ptr<net::io_context>> lanes;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> lane_work;
  size_t next_lane = 0;  // accept strand
  net::io_context& lane() { return *lanes[next_lane++ % lanes.size()]; }
  std::vector<net::io_context*> contexts() {
    std::vector<net::io_context*> all{&ioc};
    for (auto& l : lanes) all.push_back(l.get());
    return all;
  }
  Run() {
    for (size_t i = 0; i < api_io_threads(); ++i) {
      lanes.push_back(std::make_unique<net::io_context>(1));
      lane_work.push_back(net::make_work_guard(*lanes.back()));
    }
  }

  net::io_context ioc{1};
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer grace{ioc};
  net::steady_timer retry{accept_strand};
  net::steady_timer sweep{ioc};
  ThreadPool* workers = nullptr;
  std::atomic<bool> stopping{false};
  std::string host;
  int port = 0;
  EndpointFilter filter;  // configure_browser_logging: one per server

  std::atomic<size_t> open{0};
  std::mutex conns_mutex;
  std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> conns;

  // Closed once the I/O threads have ended: workers finishing later drop their answers.
  std::mutex gate_mutex;
  bool gate_closed = false;

  void accept_next(std::shared_ptr<Run> self);
  // Takes a new connection in, making room at the cap (accept strand).
  void admit(tcp::socket socket);
  // Closes the connection that has waited longest for a complete request; false when every
  // connection is busy with one (accept strand).
  bool evict_longest_waiting();
  // The connections that waited longest at the last look, the longest last, with the time
  // each has waited since: one walk of all connections serves many evictions (accept strand).
  std::vector<std::pair<std::int64_t, std::weak_ptr<detail::Connection>>> evict_candidates;
  bool find_evict_candidates();
  void sweep_next();
  // At the cap, sockets that have sent nothing wait in the kernel until they do (or for
  // API_DEFER_ACCEPT_SECONDS), so a client with a request is not queued behind a flood of
  // idle ones; back to plain accepts once the count is well below the cap (accept strand).
  std::atomic<bool> deferring{false};
  void defer_idle_accepts(bool on);
  void begin_stop();
  void close_all(bool force);
};

}  // namespace calderix::api
