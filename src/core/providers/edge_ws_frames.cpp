// The websocket session's frames and close (see edge_ws_websocket.h for why they have a unit
// of their own).
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "core/providers/edge_ws_websocket.h"

namespace calderix::providers::ws::detail {

bool WebsocketSession::is_open() const { return ws_.is_open(); }

// Blocks until the whole message is handed over, so the caller's text is sent from its own memory
// and need only live for the call.
void WebsocketSession::write(std::string_view text) {
  ws_.text(true);
  auto ec = runner_.run([&](auto done) {
    ws_.async_write(boost::asio::buffer(text.data(), text.size()), [done](error_code e, std::size_t) { done(e); });
  });
  if (ec) throw Error(Error::Kind::Io, fmt::format("{}: sending failed: {}", runner_.host, ec.message()));
}

std::optional<Frame> WebsocketSession::read() {
  // Beast appends to the buffer, so the previous message must go first or it would be returned
  // again in front of this one.
  buffer_.clear();
  auto ec = runner_.run([&](auto done) { ws_.async_read(buffer_, [done](error_code e, std::size_t) { done(e); }); });
  // Reported only after a proper close handshake; a connection that just drops falls through to
  // the exception.
  if (ec == websocket::error::closed) return std::nullopt;
  if (ec) throw Error(Error::Kind::Closed, fmt::format("{}: connection lost: {}", runner_.host, ec.message()));
  Frame f;
  f.binary = ws_.got_binary();
  f.data = boost::beast::buffers_to_string(buffer_.data());
  return f;
}

// The close error is ignored, but a time-out in run() still throws, which Client::close() catches.
void WebsocketSession::close_politely() {
  if (!ws_.is_open()) return;
  runner_.run([&](auto done) { ws_.async_close(websocket::close_code::normal, [done](error_code e) { done(e); }); });
}

}  // namespace calderix::providers::ws::detail
