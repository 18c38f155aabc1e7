// A request on a connection of the local API, once its head is in: the checks the server
// makes itself (limits, Host, Origin, codings), the preflight, and the way to the router, on
// the I/O thread for quick routes and refusals, on a worker for the rest; and the answer
// with its access line.
#include "core/api/api_connection.h"

#include "core/api/job_limits.h"
#include "core/util/text.h"
#include "core/util/thread_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace calderix::api {

namespace detail {

log::AsyncSink& access_sink() {
  static log::AsyncSink sink;
  return sink;
}

namespace {

constexpr const char* ACCESS_LOGGER = "APIServer.access";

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

template <typename Work>
Response run_handler(Work&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    logger().error(fmt::format("Dispatch failed: {}", log::escape_control(e.what())));
    return error_response(500, "Internal Server Error");
  }
}

}  // namespace

std::string Connection::header(http::field f) const {
  const auto& req = parser_->get();
  auto it = req.find(f);
  return it == req.end() ? std::string() : std::string(it->value());
}

// What the access line of a request that could not be parsed shows: the method and the
// redacted target of its request line, or "-". Once the parser has read the request line
// the buffer begins with a header line (a token, a key), which never reaches the log.
std::string Connection::unparsed_request_line() const {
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

void Connection::on_head(beast::error_code ec) {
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
    if (ec == http::error::body_limit) {
      if (posts_bridge_result()) keep_result_start(parser_->content_length().value_or(0));
      return refuse(413, "Request body too large");
    }
    if (ec == http::error::header_limit) return refuse_unparsed(431);
    if (quiet_end(ec)) return close();
    // Empty lines that arrived after the head's read began.
    if (ec == http::error::bad_method && skip_empty_lines()) return parse_head();
    return refuse_unparsed(400);
  }
  const auto& req = parser_->get();
  if (req.target().size() > API_MAX_HEADER_LINE) return refuse(414);
  for (const auto& f : req) {
    if (f.name_string().size() + f.value().size() + 2 > API_MAX_HEADER_LINE) return refuse(431);
  }
  if (auto why = refused_source()) return refuse(why->first, why->second);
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
  // A large body is refused before it arrives when it does not fit beside those held now.
  if (auto declared = parser_->content_length(); declared && !hold_body(*declared)) return refuse_body();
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
Response Connection::preflight() const {
  Response out;
  out.content_type = "text/plain; charset=utf-8";
  out.body = "OK";
  out.headers.emplace_back("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  auto asked = header(http::field::access_control_request_headers);
  if (!asked.empty()) out.headers.emplace_back("Access-Control-Allow-Headers", asked);
  out.headers.emplace_back("Access-Control-Max-Age", "600");
  return out;
}

void Connection::dispatch() {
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
  // Unknown paths and handlers that never block are answered here; the rest on a worker. A
  // quick handler's large body (a browser result of up to 64 MiB) is parsed on a worker too:
  // parsed here, a 60 MiB result of a long list held this I/O thread for seconds, and every
  // health check of its lane waited.
  if (!match.route || match.route->spec.quick) {
    if (!match.route || in.body.size() <= API_INLINE_CHECK_BYTES) {
      Response out = run_handler([&] { return router.dispatch(std::move(in), std::move(match)); });
      return respond(std::move(out), false);
    }
    auto task = [self = shared_from_this(), &router, in = std::move(in), match = std::move(match)]() mutable {
      Response out = run_handler([&] { return router.dispatch(std::move(in), std::move(match)); });
      in = RequestInput();  // the body goes now, not when this worker next takes a task
      auto connection = std::move(self);
      connection->deliver(std::move(out));
    };
    if (!run_->workers->try_submit(std::move(task))) return respond(error_response(503, "Server is busy"), false);
    return;
  }
  const RouteSpec& spec = match.route->spec;
  cancel_ = std::make_shared<CancelToken>();
  in.cancel = cancel_;
  large_body_ = in.body.size() > API_INLINE_CHECK_BYTES;
  // Validation comes before the lane: a malformed request is refused without waiting for a
  // slot or holding one. A small body is checked here, a large one parsed on a worker.
  if (!large_body_) {
    Response first = run_handler([&] { return router.prepare(std::move(in), std::move(match)); });
    if (!first.then) return respond(std::move(first), false);
    return hand_off(std::move(first.then), spec.job_family);
  }
  const std::string family = spec.job_family;
  auto task = [self = shared_from_this(), &router, family, in = std::move(in), match = std::move(match)]() mutable {
    Response first = run_handler([&] { return router.prepare(std::move(in), std::move(match)); });
    in = RequestInput();
    if (!first.then) {
      auto connection = std::move(self);
      return connection->deliver(std::move(first));
    }
    auto run = self->run_;
    std::lock_guard lock(run->gate_mutex);
    if (run->gate_closed) return;
    auto* c = self.get();
    net::post(c->stream_.get_executor(), [self = std::move(self), family, work = std::move(first.then)]() mutable {
      self->hand_off(std::move(work), family);
    });
  };
  if (!run_->workers->try_submit(std::move(task))) return respond(error_response(503, "Server is busy"), false);
  watch_peer();
}

// On the strand: runs `work` under a slot of its lane, waiting for one when the lane is full.
void Connection::hand_off(std::function<Response()> work, const std::string& family) {
  if (cancel_ && cancel_->cancelled()) {
    // The caller left while its large body was checked.
    busy_ = false;
    return close();
  }
  JobSlot slot;
  std::weak_ptr<Connection> weak = weak_from_this();
  auto ticket = JobSlot::take_or_wait(family, slot, [weak](JobSlot granted) {
    auto self = weak.lock();
    if (!self) return;  // the slot passes on as `granted` goes
    net::post(self->stream_.get_executor(), [self, granted = std::move(granted)]() mutable {
      self->on_slot(std::move(granted));
    });
  });
  if (!ticket) return start_job(std::move(work), std::move(slot));
  pending_work_ = std::move(work);
  pending_family_ = family;
  lane_ticket_ = *ticket;
  if (!lane_timer_) lane_timer_.emplace(stream_.get_executor());
  lane_timer_->expires_after(lane_wait());
  lane_timer_->async_wait([self = shared_from_this(), id = ticket->id](beast::error_code) {
    if (!self->lane_ticket_ || self->lane_ticket_->id != id) return;  // granted meanwhile
    const bool refused = JobSlot::withdraw(*self->lane_ticket_);
    if (!refused) return;  // a slot is on its way to on_slot
    self->lane_ticket_.reset();
    self->pending_work_ = nullptr;
    self->respond(too_many_jobs(self->pending_family_), false);
  });
  watch_peer();
}

void Connection::on_slot(JobSlot slot) {
  if (!lane_ticket_) return;
  lane_ticket_.reset();
  if (lane_timer_) lane_timer_->cancel();
  if (!stream_.socket().is_open()) return;  // closed while it waited: the slot passes on
  start_job(std::move(pending_work_), std::move(slot));
}

// Runs `work` on a worker under `slot` and answers its result.
void Connection::start_job(std::function<Response()> work, JobSlot slot) {
  auto task = [self = shared_from_this(), work = std::move(work), slot = std::move(slot)]() mutable {
    Response out = run_handler(work);
    // The request (its body) and the connection go now, not when this worker next takes a
    // task: the pool keeps a finished task until then.
    work = nullptr;
    slot = JobSlot();  // free before the answer goes out, so the caller's next job fits
    auto connection = std::move(self);
    connection->deliver(std::move(out));
  };
  if (!run_->workers->try_submit(std::move(task))) return respond(error_response(503, "Server is busy"), false);
  watch_peer();
}

void Connection::watch_peer() {
  if (!cancel_ || watching_) return;
  watching_ = true;
  stream_.socket().async_wait(peer_ended_ ? tcp::socket::wait_error : tcp::socket::wait_read,
                              [self = shared_from_this(), token = cancel_](beast::error_code ec) {
                                self->on_peer_readable(ec, token);
                              });
}

// A client that shuts down its sending side after the request (nc -N, socat) still waits for
// the answer, and so looks the same as one that closed its socket: only a reset, or a write
// that fails, says the caller has gone. At the end of the stream the watch sends an interim
// "100 Continue" (which every HTTP/1.1 client reads past): a closed socket answers it with a
// reset, a half-closed one reads it and waits on.
void Connection::on_peer_readable(const beast::error_code& ec, const std::shared_ptr<CancelToken>& token) {
  if (token != cancel_) return;  // the watch of an earlier request, ended by its answer
  watching_ = false;
  if (ec == net::error::operation_aborted) return;
  const int fd = stream_.socket().native_handle();
  // After the end of the stream a read says 0 even past a reset: the socket's error and
  // state tell.
  const auto gone = [&] {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) return true;
    tcp_info info{};
    len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
  };
  if (!ec && !peer_ended_) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // a pipelined request: the caller is there
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watch_peer();
    if (n == 0) {
      peer_ended_ = true;
      const bool http11 = head_parsed_ && parser_ && parser_->get().version() >= 11;
      if (http11) {
        static const char kProbe[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (::send(fd, kProbe, sizeof kProbe - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return caller_left(token);
      }
      // Watching first, then looking: a reset that came meanwhile is seen by one or the other.
      watch_peer();
      if (gone()) caller_left(token);
      return;
    }
  } else if (!ec && !gone()) {
    return watch_peer();
  }
  // A reset: nobody waits for the answer any more.
  caller_left(token);
}

// Its job is cancelled; a request still waiting for its lane leaves the queue and the
// connection closes (nobody reads an answer).
void Connection::caller_left(const std::shared_ptr<CancelToken>& token) {
  token->cancel();
  if (lane_ticket_ && JobSlot::withdraw(*lane_ticket_)) {
    lane_ticket_.reset();
    pending_work_ = nullptr;
    busy_ = false;
    close();
  }
}

void Connection::end_watch() {
  if (watching_) {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    watching_ = false;
  }
  peer_ended_ = false;
  cancel_.reset();
}

// From a worker: back to the connection's strand, unless the server has ended.
void Connection::deliver(Response out) {
  std::lock_guard lock(run_->gate_mutex);
  if (run_->gate_closed) return;
  net::post(stream_.get_executor(),
            [self = shared_from_this(), out = std::move(out)]() mutable { self->respond(std::move(out), false); });
}

// An answer the server makes before the request reaches the router. The rest of the
// request is not read, so the connection closes after it.
void Connection::refuse(int status, const std::string& detail) {
  if (!head_parsed_) return refuse_unparsed(status);
  respond(error_response(status, detail), true);
}

void Connection::refuse_unparsed(int status) {
  head_parsed_ = false;
  respond(error_response(status), true);
}

void Connection::respond(Response out, bool close) {
  // What is left of a refused body (a chunked one read up to the limit) goes now, not when
  // the connection does: nothing reads it after the answer.
  if (parser_ && parser_->get().body().capacity() > API_SMALL_BODY_BYTES) std::string().swap(parser_->get().body());
  release_body();  // the handler is done with it
  end_watch();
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
  const bool keep = !close && !close_after_ && !run_->stopping && req && req->keep_alive();
  const bool unread = close && req && !parser_->is_done();
  if (out.pieces) {
    res_.content_length(out.pieces->length);
    res_.keep_alive(keep);
    access_line(req, res_.result_int());
    auto answer = std::make_shared<PiecesOut>(res_.base(), std::move(out.pieces->next), out.pieces->length);
    res_ = {};
    arm(std::chrono::seconds(API_WRITE_TIMEOUT_SECONDS));
    http::async_write_header(stream_, answer->serializer,
                             [self = shared_from_this(), answer, keep, unread, head_only](beast::error_code ec, size_t) {
                               if (ec || head_only) return self->answered(ec, keep, unread);
                               self->write_piece(answer, keep, unread);
                             });
    return;
  }
  res_.body() = std::move(out.body);
  res_.prepare_payload();
  if (head_only) res_.body().clear();
  if (res_.body().size() > API_SMALL_BODY_BYTES) hold_answer(true);
  res_.keep_alive(keep);
  access_line(req, res_.result_int());
  res_out_.emplace(res_);
  write_answer(keep, unread);
}

void Connection::write_answer(bool keep, bool unread) {
  arm(std::chrono::seconds(API_WRITE_TIMEOUT_SECONDS));
  http::async_write_some(stream_, *res_out_, [self = shared_from_this(), keep, unread](beast::error_code ec, size_t) {
    if (ec || self->res_out_->is_done()) {
      self->res_out_.reset();
      return self->answered(ec, keep, unread);
    }
    self->write_answer(keep, unread);
  });
}

void Connection::answered(beast::error_code ec, bool keep, bool unread) {
  busy_ = false;
  hold_answer(false);
  if (!ec && unread) return linger();
  if (ec || !keep || close_after_) return close();
  head_parsed_ = false;
  has_origin_ = false;
  origin_.clear();
  wait_between_requests();
}

// A piece is made only once the one before it is written: the answer holds one piece, and a
// client that leaves (or takes nothing for the write deadline) ends the making with the
// connection.
void Connection::write_piece(std::shared_ptr<PiecesOut> answer, bool keep, bool unread) {
  constexpr std::size_t kPieceBytes = 256 * 1024;
  answer->piece.clear();
  bool more = false;
  try {
    more = answer->next(answer->piece, kPieceBytes);
  } catch (const std::exception& e) {
    logger().error(fmt::format("An answer stopped after {} of its {} bytes: {}", answer->sent, answer->length, log::escape_control(e.what())));
    return close();
  }
  answer->sent += answer->piece.size();
  // More or fewer bytes than the head announced would corrupt the connection's next answer.
  if (answer->sent > answer->length || (!more && answer->sent != answer->length)) {
    logger().error(fmt::format("An answer made {} bytes where its head said {}", answer->sent, answer->length));
    return close();
  }
  if (answer->piece.empty()) return answered({}, keep, unread);
  write_rest(std::move(answer), 0, keep, unread, more);
}

void Connection::write_rest(std::shared_ptr<PiecesOut> answer, std::size_t offset, bool keep, bool unread, bool more) {
  arm(std::chrono::seconds(API_WRITE_TIMEOUT_SECONDS));
  const net::const_buffer rest = net::buffer(answer->piece) + offset;
  stream_.async_write_some(rest, [self = shared_from_this(), answer, offset, keep, unread, more](beast::error_code ec,
                                                                                                 size_t n) {
    if (ec) return self->answered(ec, keep, unread);
    if (offset + n < answer->piece.size()) return self->write_rest(answer, offset + n, keep, unread, more);
    if (!more) return self->answered(ec, keep, unread);
    self->write_piece(answer, keep, unread);
  });
}

std::optional<std::pair<int, std::string>> Connection::refused_source() const {
  const auto& req = parser_->get();
  size_t hosts = 0;
  for (const auto& f : req) {
    if (f.name() == http::field::host) ++hosts;
  }
  if (hosts > 1) return std::pair{400, "More than one Host header"};
  if (!host_allowed(header(http::field::host))) return std::pair{403, "Host not allowed"};
  if (has_origin_ && !origin_allowed(origin_, run_->port)) return std::pair{403, "Origin not allowed"};
  if (auto site = req.find("Sec-Fetch-Site");
      site != req.end() && !fetch_site_allowed(site->value(), has_origin_ ? origin_ : ""))
    return std::pair{403, "Cross-site request not allowed"};
  return std::nullopt;
}

bool Connection::posts_bridge_result() const {
  const auto& req = parser_->get();
  // A body past the limit is refused before where it comes from is checked; its first bytes
  // count only from where a result that is read may come from.
  if (req.method() != http::verb::post || refused_source()) return false;
  const auto* route = api_app().router().find("POST", url_decode(split_target(req.target()).first, false));
  return route && route->spec.handler == "submit_command_result";
}

void Connection::keep_result_start(std::uint64_t bytes) {
  result_start_.emplace();
  refused_result_bytes_ = bytes;
}

void Connection::take_result_start(std::string_view data) {
  // Enough for the members ahead of a long `result`: the token, the id, `success`.
  constexpr size_t kResultStartBytes = 64 * 1024;
  if (!result_start_) return;
  const size_t room = kResultStartBytes - std::min(kResultStartBytes, result_start_->size());
  result_start_->append(data.substr(0, room));
  if (command_id_from_start(*result_start_) || result_start_->size() >= kResultStartBytes) end_result_start();
}

void Connection::end_result_start() {
  if (!result_start_) return;
  auto id = command_id_from_start(*result_start_);
  result_start_.reset();
  if (id) api_app().bridge().store_refused_result(*id, static_cast<size_t>(refused_result_bytes_));
}

void Connection::access_line(const http::request<http::string_body>* req, unsigned status) {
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

}  // namespace detail

}  // namespace calderix::api
