#pragma once
// Private to the API server: one connection of a server run. Its reading, deadlines and
// closing are in api_connection.cpp; the checks of a request, its way to the router (here
// or on a worker) and the answer in api_request.cpp. Plain member calls between the two:
// nothing virtual on the way of a request.
#include "core/api/api_server_run.h"
#include "core/api/job_limits.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace calderix::api {

namespace beast = boost::beast;
namespace http = beast::http;

namespace detail {

using Parser = http::request_parser<http::string_body>;
using RunPtr = std::shared_ptr<APIServerManager::Run>;

// Time-outs, resets and a client that left: nothing to answer.
inline bool quiet_end(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::bad_descriptor;
}

// An answer written in pieces (Response::Pieces): its head, and the piece being written.
struct PiecesOut {
  PiecesOut(http::response_header<> head_fields, std::function<bool(std::string&)> make, std::uint64_t bytes)
      : head(std::move(head_fields)), make_piece(std::move(make)), length(bytes) {}
  // Appends pieces of the maker's size until `room` bytes or the end; false at the end.
  bool next(std::string& out, std::size_t room) {
    bool more = true;
    while (more && out.size() < room) more = make_piece(out);
    return more;
  }
  http::response<http::empty_body> head;
  http::response_serializer<http::empty_body> serializer{head};
  std::function<bool(std::string&)> make_piece;
  std::uint64_t length = 0, sent = 0;
  std::string piece;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(RunPtr run, tcp::socket socket) : run_(std::move(run)), stream_(std::move(socket)) {}

  ~Connection();

  // On the accept strand. The first read starts from here rather than from a trip through
  // the connection's strand: nothing else can reach the connection before it waits, and
  // under a flood of reconnecting sockets every accept counts.
  void start();

  auto executor() { return stream_.get_executor(); }

  // Deadlines are a time per connection that a sweep of all connections checks a few
  // times a second: cheaper than a timer armed and cancelled around every read and write.
  bool overdue(std::int64_t now) const {
    const auto d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && now >= d;
  }

  // On this connection's strand.
  void on_deadline();

  // Since when this connection has waited for a complete request (steady clock ticks); 0
  // while a request of it is handled or answered.
  std::int64_t waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }

  // Claims the connection for eviction; false when another accept claimed it already.
  bool claim_eviction() { return !evicting_.exchange(true); }
  bool being_evicted() const { return evicting_.load(); }

  // On this connection's strand: closed to make room, unless a request arrived meanwhile.
  void evict();

  // On this connection's strand.
  void on_stop(bool force);

 private:
  void arm(std::chrono::steady_clock::duration d) {
    deadline_.store((std::chrono::steady_clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void disarm() { deadline_.store(0, std::memory_order_relaxed); }
  void mark_waiting() {
    waiting_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  void read_head();

  // Empty lines before a request line are ignored (a client may end a body with an extra
  // CRLF); true when there were some.
  bool skip_empty_lines();
  void parse_head();

  // Between keep-alive requests: the idle deadline runs until the next request has begun,
  // then the head deadline (the sweep switches them). The head is read at once, without a
  // separate read for its first bytes.
  void wait_between_requests();

  void start_head(std::chrono::steady_clock::duration deadline);

  std::string header(http::field f) const;

  // What the access line of a request that could not be parsed shows: the method and the
  // redacted target of its request line, or "-". Once the parser has read the request line
  // the buffer begins with a header line (a token, a key), which never reaches the log.
  std::string unparsed_request_line() const;

  // Once a connection has sent something: the peer's address for the log and no delay for
  // the answers (a socket that never sends costs neither call).
  void first_bytes();

  void on_head(beast::error_code ec);

  // A preflight of an allowed origin: any method, any header, no credentials.
  Response preflight() const;

  void read_body();
  void read_body_part();

  // Takes this connection's share of the body bytes held across all connections up to
  // `total`; false (nothing more taken) when that would pass API_MAX_HELD_BODY_BYTES and the
  // body is not a small one. Released when the answer goes out or the connection ends.
  bool hold_body(std::uint64_t total);
  void release_body();
  // Once a large answer is written its body goes, not kept while the connection idles.
  void hold_answer(bool large);
  // 503 with Retry-After for a body that does not fit beside the others; closes after it.
  void refuse_body();

  void dispatch();

  // Runs `work` under a slot of its lane once one is free (waiting up to lane_wait(), then
  // 503), on a worker, and answers its result.
  void hand_off(std::function<Response()> work, const std::string& family);
  void on_slot(JobSlot slot);
  void start_job(std::function<Response()> work, JobSlot slot);

  // While the request waits for its lane or a worker handles it: a caller that has gone (a
  // reset, or a probe that fails after the end of its stream) cancels the request's token,
  // so its job ends its child program. A half-close is not a leave. Data arriving instead
  // (a pipelined request) shows the caller is still there and ends the watch.
  void watch_peer();
  void on_peer_readable(const beast::error_code& ec, const std::shared_ptr<CancelToken>& token);
  void caller_left(const std::shared_ptr<CancelToken>& token);
  void end_watch();

  // From a worker: back to the connection's strand, unless the server has ended.
  void deliver(Response out);

  // An answer the server makes before the request reaches the router. The rest of the
  // request is not read, so the connection closes after it.
  void refuse(int status, const std::string& detail = {});

  void refuse_unparsed(int status);

  void respond(Response out, bool close);
  // Once an answer is written (or failed): the next request, a linger or the close.
  void answered(beast::error_code ec, bool keep, bool unread);
  void write_piece(std::shared_ptr<PiecesOut> answer, bool keep, bool unread);
  // The piece from `offset` on, a write at a time, each that takes a byte renewing the
  // deadline.
  void write_rest(std::shared_ptr<PiecesOut> answer, std::size_t offset, bool keep, bool unread, bool more);
  // The whole answer in res_, the same way.
  void write_answer(bool keep, bool unread);

  // A result for the extension's bridge refused for its size before it was read whole (413):
  // its first bytes are kept, as they come, until they name the command, whose waiting caller
  // is then told why (BrowserBridge::store_refused_result).
  bool posts_bridge_result() const;
  // Why a request is refused for where it comes from (Host, Origin, fetch site), if it is.
  std::optional<std::pair<int, std::string>> refused_source() const;
  void keep_result_start(std::uint64_t bytes);
  void take_result_start(std::string_view data);
  void end_result_start();

  void access_line(const http::request<http::string_body>* req, unsigned status);

  // After refusing a request whose body was not read: closing at once would reset the
  // connection and could destroy the answer before the client reads it, so the rest is
  // read and dropped for a moment first.
  void linger();

  // Until the client goes quiet for a moment, leaves, or a second has passed.
  void discard();

  void close();

  RunPtr run_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> res_out_;
  std::string remote_;
  std::string origin_;
  bool has_origin_ = false;
  bool head_parsed_ = false;
  bool busy_ = false;
  bool idle_ = false;  // waiting for the next request under the idle deadline
  bool close_after_ = false;
  bool seen_bytes_ = false;
  std::uint64_t body_held_ = 0;
  std::shared_ptr<CancelToken> cancel_;  // of the request a worker handles now
  bool watching_ = false;
  bool peer_ended_ = false;  // the client has shut down its sending side
  bool large_body_ = false;  // the request's body was parsed on a worker
  bool large_answer_ = false;
  std::optional<std::string> result_start_;  // see keep_result_start
  std::uint64_t refused_result_bytes_ = 0;
  // A request waiting for its lane: what it will run, and its place in the queue.
  std::function<Response()> pending_work_;
  std::string pending_family_;
  std::optional<JobSlot::Ticket> lane_ticket_;
  std::optional<net::steady_timer> lane_timer_;
  std::chrono::steady_clock::time_point linger_end_;
  std::atomic<std::int64_t> deadline_{0};  // steady clock ticks, 0 = none
  std::atomic<std::int64_t> waiting_since_{0};
  std::atomic<bool> evicting_{false};
};

}  // namespace detail

}  // namespace calderix::api
