#pragma once
// The websocket session over a transport; included only by its two units (the upgrade, and
// frames with close), so that neither takes long to compile.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/providers/edge_ws_session.h"

namespace calderix::providers::ws::detail {

namespace websocket = boost::beast::websocket;

// The websocket's next layer: forwards to the transport's virtual calls, one buffer at a time.
class ByteStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  ByteStream(Transport& transport, executor_type executor) : transport_(&transport), executor_(executor) {}
  executor_type get_executor() const noexcept { return executor_; }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    transport_->read_some(first<boost::asio::mutable_buffer>(buffers), IoDone(std::forward<Handler>(handler)));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    transport_->write_some(first<boost::asio::const_buffer>(buffers), IoDone(std::forward<Handler>(handler)));
  }

  // Beast's customisation points, found by argument-dependent lookup: the close handshake's
  // end, and closing on its own timer.
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, ByteStream& s, Handler&& handler) {
    s.transport_->teardown(role, Done(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(ByteStream& s) {
    error_code ignored;
    s.transport_->socket().close(ignored);
  }

 private:
  // The first buffer that is not empty (an empty one when all are): a read or write may
  // move fewer bytes than asked, and its callers go on with the rest.
  template <typename Buffer, typename Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  Transport* transport_;
  executor_type executor_;
};

class WebsocketSession final : public Session {
 public:
  WebsocketSession(Runner& runner, std::unique_ptr<Transport> transport);
  ~WebsocketSession() override;
  tcp::socket& socket() override;
  void handshake(const Url& url, const Client::Headers& headers) override;
  void write(std::string_view text) override;
  std::optional<Frame> read() override;
  bool is_open() const override;
  void close_politely() override;

 private:
  Runner& runner_;
  std::unique_ptr<Transport> transport_;
  // Beast's timed stream and per-message compression (which the service does not use) are
  // left out: the runner keeps the one deadline.
  websocket::stream<ByteStream, false> ws_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace calderix::providers::ws::detail
