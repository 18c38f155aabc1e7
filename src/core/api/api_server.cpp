#include "core/api/api_server.h"

#include "core/api/docs_pages.h"
#include "core/api/openapi.h"
#include "core/api/request_policy.h"
#include "core/api/route_table.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/thread_pool.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace calderix::api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// By value: the manager logs from its destructor at exit, after function statics of this
// file may already be gone.
log::Logger logger() { return log::get_logger("APIServer"); }

constexpr const char* ACCESS_LOGGER = "APIServer.access";

// One writer thread for every server's access lines; made before the manager (see its
// constructor) so it outlives it.
log::AsyncSink& access_sink() {
  static log::AsyncSink sink;
  return sink;
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

bool loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

Response error_response(int status, const std::string& detail = {}) {
  return Response::error(status, detail.empty() ? reason(status) : detail);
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

// "/p?a=1" or the absolute form "http://host:port/p?a=1" -> path and query, both raw.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    auto q = target.find('?', scheme + 3);
    if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash))
      target = q == std::string_view::npos ? std::string_view("/") : target.substr(q);
    else
      target = target.substr(slash);
    if (!target.empty() && target.front() == '?') {
      // "http://host?x" has the path "/".
      return {"/", target.substr(1)};
    }
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < query.size()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(url_decode(pair, true), std::string());
      else
        out.emplace_back(url_decode(pair.substr(0, eq), true), url_decode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// "identity" / "chunked" alone (case and spaces aside); anything else is a coding we refuse.
bool only_codings(std::string_view value, std::string_view allowed) {
  size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    auto item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty() && !text::iequals_ascii(item, allowed)) return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

// Time-outs, resets and a client that left: nothing to answer.
bool quiet_end(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::bad_descriptor;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Application

ApiApp::ApiApp() : bridge_(browser_bridge()) {
  log::configure();
  add_docs_routes(router_, [this] { return openapi_text_; }, API_TITLE);
  declare_api_routes(router_);
  router_.require_handler("health_check", [](const Request&) {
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

size_t api_io_threads() {
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------------------------------
// Server run

namespace {
class Connection;
}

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
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;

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
  std::vector<std::pair<std::int64_t, std::weak_ptr<Connection>>> evict_candidates;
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

namespace {

using Parser = http::request_parser<http::string_body>;

// How much of a body one read may take, and the most an idle connection's buffer keeps.
constexpr size_t kBodyReadRoom = 64 * 1024;
constexpr size_t kIdleBufferRoom = 16 * 1024;
using RunPtr = std::shared_ptr<APIServerManager::Run>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(RunPtr run, tcp::socket socket) : run_(std::move(run)), stream_(std::move(socket)) {}

  ~Connection() {
    {
      std::lock_guard lock(run_->conns_mutex);
      run_->conns.erase(this);
    }
    if (run_->open.fetch_sub(1) == 1 && run_->stopping) {
      // The last one gone: no need to wait out the grace period.
      auto* run = run_.get();
      net::post(run->ioc, [run] { run->grace.cancel(); });
    }
  }

  // On the accept strand. The first read starts from here rather than from a trip through
  // the connection's strand: nothing else can reach the connection before it waits, and
  // under a flood of reconnecting sockets every accept counts.
  void start() {
    {
      std::lock_guard lock(run_->conns_mutex);
      run_->conns.emplace(this, weak_from_this());
    }
    read_head();
  }

  auto executor() { return stream_.get_executor(); }

  // Deadlines are a time per connection that a sweep of all connections checks a few
  // times a second: cheaper than a timer armed and cancelled around every read and write.
  bool overdue(std::int64_t now) const {
    const auto d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && now >= d;
  }

  // On this connection's strand.
  void on_deadline() {
    if (!overdue(std::chrono::steady_clock::now().time_since_epoch().count())) return;
    // An idle keep-alive connection whose next request has begun gets the head deadline.
    if (idle_ && buffer_.size() > 0) {
      idle_ = false;
      arm(std::chrono::seconds(API_HEAD_TIMEOUT_SECONDS));
      return;
    }
    close();
  }

  // Since when this connection has waited for a complete request (steady clock ticks); 0
  // while a request of it is handled or answered.
  std::int64_t waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }

  // Claims the connection for eviction; false when another accept claimed it already.
  bool claim_eviction() { return !evicting_.exchange(true); }
  bool being_evicted() const { return evicting_.load(); }

  // On this connection's strand: closed to make room, unless a request arrived meanwhile.
  void evict() {
    if (waiting_since() != 0) return close();
    evicting_ = false;
  }

  // On this connection's strand.
  void on_stop(bool force) {
    if (force || !busy_) {
      close();
    } else {
      close_after_ = true;
    }
  }

 private:
  void arm(std::chrono::steady_clock::duration d) {
    deadline_.store((std::chrono::steady_clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void disarm() { deadline_.store(0, std::memory_order_relaxed); }
  void mark_waiting() {
    waiting_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  void read_head() {
    idle_ = false;
    start_head(std::chrono::seconds(API_HEAD_TIMEOUT_SECONDS));
  }

  // Between keep-alive requests: the idle deadline runs until the next request has begun,
  // then the head deadline (the sweep switches them). The head is read at once, without a
  // separate read for its first bytes.
  void wait_between_requests() {
    if (run_->stopping) return close();
    if (buffer_.size() > 0) return read_head();
    // An idle connection keeps no large buffer (a thousand of them may wait).
    if (buffer_.capacity() > kIdleBufferRoom) buffer_.shrink_to_fit();
    idle_ = true;
    start_head(std::chrono::seconds(API_KEEP_ALIVE_SECONDS));
  }

  void start_head(std::chrono::steady_clock::duration deadline) {
    if (run_->stopping) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(API_MAX_HEADER_BYTES));
    parser_->body_limit(API_MAX_BODY_BYTES);
    arm(deadline);
    mark_waiting();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
  }

  std::string header(http::field f) const {
    const auto& req = parser_->get();
    auto it = req.find(f);
    return it == req.end() ? std::string() : std::string(it->value());
  }

  // What the access line of a request that could not be parsed shows: the method and the
  // redacted target of its request line, or "-". Once the parser has read the request line
  // the buffer begins with a header line (a token, a key), which never reaches the log.
  std::string unparsed_request_line() const {
    std::string_view method, target;
    std::string first;
    if (parser_ && !parser_->get().target().empty()) {
      method = parser_->get().method_string();
      target = parser_->get().target();
    } else {
      first = beast::buffers_to_string(beast::buffers_prefix(API_MAX_HEADER_LINE + 2, buffer_.data()));
      first = first.substr(0, first.find('\n'));
      if (!first.empty() && first.back() == '\r') first.pop_back();
      std::string_view line = first;
      const auto sp = line.find(' ');
      if (sp == std::string_view::npos) return "-";
      method = line.substr(0, sp);
      line.remove_prefix(sp + 1);
      const auto sp2 = line.find(' ');
      target = line.substr(0, sp2);
      if (sp2 != std::string_view::npos && !line.substr(sp2 + 1).starts_with("HTTP/")) return "-";
      if (sp2 != std::string_view::npos && line.substr(sp2 + 1).find(' ') != std::string_view::npos) return "-";
    }
    const bool method_ok = !method.empty() && method.size() <= 20 &&
                           std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!method_ok || target.empty()) return "-";
    std::string shown = redact_target(target);
    if (shown.size() > 256) shown = shown.substr(0, 256) + "...";
    return std::string(method) + " " + shown;
  }

  // Once a connection has sent something: the peer's address for the log and no delay for
  // the answers (a socket that never sends costs neither call).
  void first_bytes() {
    if (seen_bytes_) return;
    seen_bytes_ = true;
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void on_head(beast::error_code ec) {
    idle_ = false;
    if (!quiet_end(ec)) first_bytes();
    // A declared length over the limit fails the head after its fields were read: the
    // answer still gets the CORS headers its Origin allows.
    if (!ec || ec == http::error::body_limit) {
      head_parsed_ = true;
      const auto& req = parser_->get();
      has_origin_ = req.find(http::field::origin) != req.end();
      origin_ = header(http::field::origin);
    }
    if (ec) {
      if (ec == http::error::body_limit) return refuse(413, "Request body too large");
      if (ec == http::error::header_limit) return refuse_unparsed(431);
      if (quiet_end(ec)) return close();
      return refuse_unparsed(400);
    }
    const auto& req = parser_->get();
    if (req.target().size() > API_MAX_HEADER_LINE) return refuse(414);
    size_t hosts = 0;
    for (const auto& f : req) {
      if (f.name_string().size() + f.value().size() + 2 > API_MAX_HEADER_LINE) return refuse(431);
      if (f.name() == http::field::host) ++hosts;
    }
    if (hosts > 1) return refuse(400, "More than one Host header");
    if (!host_allowed(header(http::field::host))) return refuse(403, "Host not allowed");
    if (has_origin_ && !origin_allowed(origin_, run_->port)) return refuse(403, "Origin not allowed");
    if (auto site = req.find("Sec-Fetch-Site");
        site != req.end() && !fetch_site_allowed(site->value(), has_origin_ ? origin_ : ""))
      return refuse(403, "Cross-site request not allowed");
    // Limits hold on the decoded body: a compressed one is refused, never inflated.
    for (const auto& f : req) {
      if (f.name() == http::field::content_encoding && !only_codings(f.value(), "identity"))
        return refuse(415, "Content-Encoding is not supported");
      if (f.name() == http::field::transfer_encoding && !only_codings(f.value(), "chunked"))
        return refuse(415, "Transfer-Encoding is not supported");
    }
    if (req.method() == http::verb::options && has_origin_ &&
        req.find(http::field::access_control_request_method) != req.end())
      return respond(preflight(), !parser_->is_done());
    if (parser_->is_done()) return dispatch();
    if (text::iequals_ascii(header(http::field::expect), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(std::chrono::seconds(API_WRITE_TIMEOUT_SECONDS));
      return net::async_write(stream_, net::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  // A preflight of an allowed origin: any method, any header, no credentials.
  Response preflight() const {
    Response out;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "OK";
    out.headers.emplace_back("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    auto asked = header(http::field::access_control_request_headers);
    if (!asked.empty()) out.headers.emplace_back("Access-Control-Allow-Headers", asked);
    out.headers.emplace_back("Access-Control-Max-Age", "600");
    return out;
  }

  void read_body() {
    arm(std::chrono::seconds(API_BODY_TIMEOUT_SECONDS));
    // Beast reads no more than the buffer has room for, and a new buffer has 512 bytes:
    // room for the body up front takes a 10 KB one in one read instead of twenty.
    const auto declared = parser_->content_length();
    buffer_.reserve(buffer_.size() + static_cast<size_t>(std::min<std::uint64_t>(
                                         declared ? *declared : kBodyReadRoom, kBodyReadRoom)));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) return self->dispatch();
      if (ec == http::error::body_limit) return self->refuse(413, "Request body too large");
      if (quiet_end(ec)) return self->close();
      self->refuse(400);
    });
  }

  void dispatch() {
    if (run_->stopping) return respond(error_response(503, "Server is stopping"), true);
    auto& req = parser_->get();
    RequestInput in;
    in.method = std::string(req.method_string());
    auto [path, query] = split_target(req.target());
    in.path = url_decode(path, false);
    in.query = parse_query(query);
    in.body = std::move(req.body());
    in.headers.reserve(std::distance(req.begin(), req.end()));
    for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    std::weak_ptr<APIServerManager::Run> weak_run = run_;
    in.stopping = [weak_run] {
      auto r = weak_run.lock();
      return !r || r->stopping.load();
    };
    busy_ = true;
    waiting_since_.store(0, std::memory_order_relaxed);
    disarm();  // a handler may take its time; the client is not the one waited for
    const Router& router = api_app().router();
    Router::Match match = router.match(in.method, in.path);
    // Unknown paths and handlers that never block are answered here; the rest on a worker.
    if (!match.route || match.route->spec.quick)
      return respond(run_handler([&] { return router.dispatch(std::move(in), std::move(match)); }), false);
    const RouteSpec& spec = match.route->spec;
    // Refusals decided without I/O go out from here; a worker gets only what is left.
    if (spec.checks_first && in.body.size() <= API_INLINE_CHECK_BYTES) {
      Response first = run_handler([&] { return router.dispatch_first(std::move(in), std::move(match)); });
      if (!first.then) return respond(std::move(first), false);
      return hand_off(std::move(first.then), spec.job_family);
    }
    hand_off([&router, in = std::move(in), match = std::move(match)]() mutable {
      return router.dispatch(std::move(in), std::move(match));
    }, spec.job_family);
  }

  // Runs `work` on a worker under a slot of its job family and answers its result.
  void hand_off(std::function<Response()> work, const std::string& family) {
    JobSlot slot(family);
    if (!slot.held()) return respond(too_many_jobs(family), false);
    auto task = [self = shared_from_this(), work = std::move(work), slot = std::move(slot)]() mutable {
      Response out = run_handler(work);
      slot = JobSlot();  // free before the answer goes out, so the caller's next job fits
      self->deliver(std::move(out));
    };
    if (!run_->workers->try_submit(std::move(task))) respond(error_response(503, "Server is busy"), false);
  }

  template <typename Work>
  static Response run_handler(Work&& work) {
    try {
      return work();
    } catch (const std::exception& e) {
      logger().error(fmt::format("Dispatch failed: {}", log::escape_control(e.what())));
      return error_response(500, "Internal Server Error");
    }
  }

  // From a worker: back to the connection's strand, unless the server has ended.
  void deliver(Response out) {
    std::lock_guard lock(run_->gate_mutex);
    if (run_->gate_closed) return;
    net::post(stream_.get_executor(),
              [self = shared_from_this(), out = std::move(out)]() mutable { self->respond(std::move(out), false); });
  }

  // An answer the server makes before the request reaches the router. The rest of the
  // request is not read, so the connection closes after it.
  void refuse(int status, const std::string& detail = {}) {
    if (!head_parsed_) return refuse_unparsed(status);
    respond(error_response(status, detail), true);
  }

  void refuse_unparsed(int status) {
    head_parsed_ = false;
    respond(error_response(status), true);
  }

  void respond(Response out, bool close) {
    if (!stream_.socket().is_open()) return;
    first_bytes();
    busy_ = true;
    waiting_since_.store(0, std::memory_order_relaxed);
    const bool parsed = head_parsed_ && parser_;
    const auto* req = parsed ? &parser_->get() : nullptr;
    const bool head_only = req && req->method() == http::verb::head;
    res_ = {};
    res_.version(11);  // our own version, whatever the client spoke
    res_.result(static_cast<unsigned>(out.status));
    res_.set(http::field::content_type, out.content_type);
    for (auto& [k, v] : out.headers) res_.set(k, v);
    if (has_origin_ && parsed && origin_allowed(origin_, run_->port)) {
      res_.set(http::field::access_control_allow_origin, origin_);
      res_.set(http::field::vary, "Origin");
    }
    res_.body() = std::move(out.body);
    res_.prepare_payload();
    if (head_only) res_.body().clear();
    const bool keep = !close && !close_after_ && !run_->stopping && req && req->keep_alive();
    res_.keep_alive(keep);
    access_line(req, res_.result_int());
    arm(std::chrono::seconds(API_WRITE_TIMEOUT_SECONDS));
    const bool unread = close && req && !parser_->is_done();
    http::async_write(stream_, res_, [self = shared_from_this(), keep, unread](beast::error_code ec, size_t) {
      self->busy_ = false;
      if (!ec && unread) return self->linger();
      if (ec || !keep || self->close_after_) return self->close();
      self->head_parsed_ = false;
      self->has_origin_ = false;
      self->origin_.clear();
      self->wait_between_requests();
    });
  }

  void access_line(const http::request<http::string_body>* req, unsigned status) {
    if (!req) {
      access_sink().post(ACCESS_LOGGER, log::Level::Info,
                         fmt::format("{} - \"{}\" {}", remote_, log::escape_control(unparsed_request_line()), status));
      return;
    }
    const std::string_view target = req->target();
    const std::string_view method = req->method_string();
    const char* version = req->version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    // The extension's polls stay out (configure_browser_logging's filter; only the target
    // of the line can hold its needle).
    if (!run_->filter.filter(target)) return;
    access_sink().post(ACCESS_LOGGER, log::Level::Info,
                       fmt::format("{} - \"{} {} {}\" {}", remote_, log::escape_control(method),
                                   log::escape_control(redact_target(target)), version, status));
  }

  // After refusing a request whose body was not read: closing at once would reset the
  // connection and could destroy the answer before the client reads it, so the rest is
  // read and dropped for a moment first.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_end_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    mark_waiting();
    discard();
  }

  // Until the client goes quiet for a moment, leaves, or a second has passed.
  void discard() {
    if (run_->stopping || std::chrono::steady_clock::now() >= linger_end_) return close();
    arm(std::chrono::milliseconds(200));
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->discard();
    });
  }

  void close() {
    beast::error_code ec;
    waiting_since_.store(0, std::memory_order_relaxed);
    if (!stream_.socket().is_open()) return;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  RunPtr run_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  http::response<http::string_body> res_;
  std::string remote_;
  std::string origin_;
  bool has_origin_ = false;
  bool head_parsed_ = false;
  bool busy_ = false;
  bool idle_ = false;  // waiting for the next request under the idle deadline
  bool close_after_ = false;
  bool seen_bytes_ = false;
  std::chrono::steady_clock::time_point linger_end_;
  std::atomic<std::int64_t> deadline_{0};  // steady clock ticks, 0 = none
  std::atomic<std::int64_t> waiting_since_{0};
  std::atomic<bool> evicting_{false};
};

}  // namespace

void APIServerManager::Run::accept_next(std::shared_ptr<Run> self) {
  acceptor.async_accept(net::make_strand(lane()), [self](beast::error_code ec, tcp::socket socket) {
    if (self->stopping || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      self->retry.expires_after(std::chrono::milliseconds(50));
      self->retry.async_wait([self](beast::error_code e) {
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
      beast::error_code e;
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
  // way may let the count pass the cap a little; never by more than a margin.
  if (open.load() >= API_MAX_CONNECTIONS &&
      (open.load() >= API_MAX_CONNECTIONS + API_EVICTION_MARGIN || !evict_longest_waiting())) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  ++open;
  std::make_shared<Connection>(shared_from_this(), std::move(socket))->start();
}

bool APIServerManager::Run::evict_longest_waiting() {
  for (;;) {
    if (evict_candidates.empty() && !find_evict_candidates()) return false;
    auto [since, weak] = std::move(evict_candidates.back());
    evict_candidates.pop_back();
    auto c = weak.lock();
    // One that has had a request since is no longer among the longest waiting.
    if (!c || c->waiting_since() != since || !c->claim_eviction()) continue;
    net::post(c->executor(), [c] { c->evict(); });
    return true;
  }
}

bool APIServerManager::Run::find_evict_candidates() {
  std::vector<std::pair<std::int64_t, Connection*>> waiting;
  std::lock_guard lock(conns_mutex);
  waiting.reserve(conns.size());
  for (auto& [ptr, weak] : conns) {
    const auto t = ptr->waiting_since();
    if (t != 0 && !ptr->being_evicted()) waiting.emplace_back(t, ptr);
  }
  const size_t n = std::min(waiting.size(), API_EVICTION_MARGIN);
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n), waiting.end());
  evict_candidates.clear();
  for (size_t i = n; i-- > 0;)
    evict_candidates.emplace_back(waiting[i].first, conns.at(waiting[i].second));
  return !evict_candidates.empty();
}

void APIServerManager::Run::sweep_next() {
  sweep.expires_after(std::chrono::milliseconds(200));
  sweep.async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::vector<std::shared_ptr<Connection>> late;
    {
      std::lock_guard lock(conns_mutex);
      for (auto& [ptr, weak] : conns)
        if (ptr->overdue(now))
          if (auto c = weak.lock()) late.push_back(std::move(c));
    }
    for (auto& c : late) net::post(c->executor(), [c] { c->on_deadline(); });
    if (deferring.load() && open.load() < API_MAX_CONNECTIONS / 2)
      net::post(accept_strand, [self = shared_from_this()] {
        if (self->deferring && !self->stopping) self->defer_idle_accepts(false);
      });
    sweep_next();
  });
}

void APIServerManager::Run::close_all(bool force) {
  std::vector<std::shared_ptr<Connection>> list;
  {
    std::lock_guard lock(conns_mutex);
    for (auto& [ptr, weak] : conns)
      if (auto c = weak.lock()) list.push_back(std::move(c));
  }
  for (auto& c : list)
    net::post(c->executor(), [c, force] { c->on_stop(force); });
}

void APIServerManager::Run::begin_stop() {
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  sweep.cancel();
  close_all(false);
  grace.expires_after(std::chrono::milliseconds(API_STOP_GRACE_MS));
  grace.async_wait([this](beast::error_code e) {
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

  auto run = std::make_shared<Run>();
  run->host = host;
  run->workers = workers_.get();
  beast::error_code ec;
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
