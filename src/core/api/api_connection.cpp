// The connections of the local API: reading each request's head and body under their
// deadlines, lingering after a refusal, closing, and waiting for the next request on the
// same connection; also the walks over all connections that the acceptor, the deadline
// sweep and stop() make. Requests and answers are in api_request.cpp.
#include "core/api/api_connection.h"


#include <boost/asio/post.hpp>

#include <algorithm>

namespace calderix::api {

namespace detail {

namespace {

// How much of a body one read may take, and the most an idle connection's buffer keeps.
constexpr size_t kBodyReadRoom = 64 * 1024;
constexpr size_t kIdleBufferRoom = 16 * 1024;

// Body bytes held by every connection of every server in the process.
std::atomic<std::uint64_t> g_body_bytes_held{0};

}  // namespace

Connection::~Connection() {
  release_body();
  hold_answer(false);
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
void Connection::start() {
  {
    std::lock_guard lock(run_->conns_mutex);
    run_->conns.emplace(this, weak_from_this());
  }
  read_head();
}

// On this connection's strand.
void Connection::on_deadline() {
  if (!overdue(std::chrono::steady_clock::now().time_since_epoch().count())) return;
  // An idle keep-alive connection whose next request has begun gets the head deadline.
  if (idle_ && buffer_.size() > 0) {
    idle_ = false;
    arm(std::chrono::seconds(API_HEAD_TIMEOUT_SECONDS));
    return;
  }
  close();
}

// On this connection's strand: closed to make room, unless a request arrived meanwhile.
void Connection::evict() {
  if (waiting_since() != 0) return close();
  evicting_ = false;
}

// On this connection's strand.
void Connection::on_stop(bool force) {
  if (force || !busy_) {
    close();
  } else {
    close_after_ = true;
  }
}

void Connection::read_head() {
  idle_ = false;
  start_head(std::chrono::seconds(API_HEAD_TIMEOUT_SECONDS));
}

// Between keep-alive requests: the idle deadline runs until the next request has begun,
// then the head deadline (the sweep switches them). The head is read at once, without a
// separate read for its first bytes.
void Connection::wait_between_requests() {
  if (run_->stopping) return close();
  if (buffer_.size() > 0) return read_head();
  // An idle connection keeps no large buffer (a thousand of them may wait).
  if (buffer_.capacity() > kIdleBufferRoom) buffer_.shrink_to_fit();
  idle_ = true;
  start_head(std::chrono::seconds(API_KEEP_ALIVE_SECONDS));
}

void Connection::start_head(std::chrono::steady_clock::duration deadline) {
  if (run_->stopping) return close();
  arm(deadline);
  mark_waiting();
  skip_empty_lines();
  parse_head();
}

bool Connection::skip_empty_lines() {
  const auto data = buffer_.data();
  const auto* p = static_cast<const char*>(data.data());
  size_t n = 0;
  while (n < data.size() && (p[n] == '\r' || p[n] == '\n')) ++n;
  buffer_.consume(n);
  return n > 0;
}

// Under the deadline already armed.
void Connection::parse_head() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(API_MAX_HEADER_BYTES));
  parser_->body_limit(API_MAX_BODY_BYTES);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
}

// Once a connection has sent something: the peer's address for the log and no delay for
// the answers (a socket that never sends costs neither call).
void Connection::first_bytes() {
  if (seen_bytes_) return;
  seen_bytes_ = true;
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  stream_.socket().set_option(tcp::no_delay(true), ec);
}

bool Connection::hold_body(std::uint64_t total) {
  if (total <= body_held_) return true;
  const std::uint64_t more = total - body_held_;
  const std::uint64_t before = g_body_bytes_held.fetch_add(more);
  if (total > API_SMALL_BODY_BYTES && before + more > API_MAX_HELD_BODY_BYTES) {
    g_body_bytes_held.fetch_sub(more);
    return false;
  }
  body_held_ = total;
  return true;
}

void Connection::release_body() {
  if (body_held_ == 0) return;
  g_body_bytes_held.fetch_sub(body_held_);
  body_held_ = 0;
}

void Connection::hold_answer(bool large) {
  if (large == large_answer_) return;
  large_answer_ = large;
  if (!large) std::string().swap(res_.body());
}

void Connection::refuse_body() {
  Response out = Response::error(503, "Too many large request bodies at once");
  out.headers.emplace_back("Retry-After", std::to_string(API_JOB_RETRY_AFTER_SECONDS));
  respond(std::move(out), true);
}

void Connection::read_body() {
  arm(std::chrono::seconds(API_BODY_TIMEOUT_SECONDS));
  // Beast reads no more than the buffer has room for, and a new buffer has 512 bytes:
  // room for the body up front takes a 10 KB one in one read instead of twenty.
  const auto declared = parser_->content_length();
  buffer_.reserve(buffer_.size() + static_cast<size_t>(std::min<std::uint64_t>(
                                       declared ? *declared : kBodyReadRoom, kBodyReadRoom)));
  read_body_part();
}

// Piece by piece, so a chunked body's growth is held against the bound as it comes (a
// declared length was held whole at the head).
void Connection::read_body_part() {
  http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) {
      if (self->posts_bridge_result()) {
        const auto& body = self->parser_->get().body();
        self->keep_result_start(body.size());
        self->take_result_start(body);
        self->end_result_start();
      }
      return self->refuse(413, "Request body too large");
    }
    if (ec && ec != http::error::need_buffer) {
      if (quiet_end(ec)) return self->close();
      return self->refuse(400);
    }
    // A declared length was held whole at the head; a chunked body as it grows.
    if (!self->parser_->content_length() && !self->hold_body(self->parser_->get().body().capacity()))
      return self->refuse_body();
    if (self->parser_->is_done()) return self->dispatch();
    self->read_body_part();
  });
}

// After refusing a request whose body was not read: closing at once would reset the
// connection and could destroy the answer before the client reads it, so the rest is
// read and dropped for a moment first. A refused result's first bytes are waited for as
// long as a body may take (the extension may start it well after the head): they end the
// caller's wait.
void Connection::linger() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  linger_end_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  mark_waiting();
  if (result_start_) {
    const auto data = buffer_.data();
    take_result_start(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
  if (result_start_) linger_end_ = std::chrono::steady_clock::now() + std::chrono::seconds(API_BODY_TIMEOUT_SECONDS);
  discard();
}

// Until the client goes quiet for a moment, leaves, or a second has passed; while a refused
// result's first bytes are still awaited, until they came, the client stopped, or the body's
// deadline.
void Connection::discard() {
  const auto now = std::chrono::steady_clock::now();
  if (!result_start_) linger_end_ = std::min(linger_end_, now + std::chrono::seconds(1));
  if (run_->stopping || now >= linger_end_) return close();
  if (result_start_)
    arm(linger_end_ - now);
  else
    arm(std::chrono::milliseconds(200));
  buffer_.clear();
  auto room = buffer_.prepare(64 * 1024);
  stream_.async_read_some(room, [self = shared_from_this(), room](beast::error_code ec, size_t n) {
    if (ec) return self->close();
    if (self->result_start_)
      self->take_result_start(std::string_view(static_cast<const char*>(room.data()), n));
    self->discard();
  });
}

void Connection::close() {
  end_result_start();
  beast::error_code ec;
  // A request waiting for its lane leaves the queue (or lets the slot it was given pass on).
  if (lane_ticket_ && JobSlot::withdraw(*lane_ticket_)) {
    lane_ticket_.reset();
    pending_work_ = nullptr;
  }
  if (lane_timer_) lane_timer_->cancel();
  if (!busy_) release_body();  // a handler still running holds the body until its answer
  // Closed under a running handler (the server stops): its job has nobody to answer.
  if (cancel_ && busy_) cancel_->cancel();
  waiting_since_.store(0, std::memory_order_relaxed);
  if (!stream_.socket().is_open()) return;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.close();
}

void start_connection(std::shared_ptr<APIServerManager::Run> run, tcp::socket socket) {
  std::make_shared<Connection>(std::move(run), std::move(socket))->start();
}

}  // namespace detail

using detail::Connection;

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


}  // namespace calderix::api
