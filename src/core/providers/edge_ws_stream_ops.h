#pragma once
// The websocket steps shared by both stream kinds; included only by their two units.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/providers/edge_ws_session.h"

namespace calderix::providers::ws::detail {

namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

// Not virtual: each step is compiled only in the unit that calls it, so a stream kind's steps
// can be spread over several units.
template <typename WS>
class Stream {
 public:
  template <typename... Args>
  explicit Stream(Runner& runner, Args&&... args) : runner_(runner), ws_(std::forward<Args>(args)...) {
    runner_.socket = &boost::beast::get_lowest_layer(ws_);
  }
  ~Stream() { runner_.socket = nullptr; }

  WS& ws() { return ws_; }
  tcp::socket& socket() { return boost::beast::get_lowest_layer(ws_); }
  bool is_open() const { return ws_.is_open(); }

  void upgrade(const Url& url, const Client::Headers& headers) {
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type response;
    const bool default_port = (url.secure && url.port == "443") || (!url.secure && url.port == "80");
    std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!default_port) host_header += ":" + url.port;
    auto ec = runner_.run(
        [&](auto done) { ws_.async_handshake(response, host_header, url.target, [done](error_code e) { done(e); }); });
    if (ec) {
      // Only a declined upgrade has an answer; otherwise `response` keeps its default 200.
      const int status = static_cast<int>(response.result_int());
      if (ec == websocket::error::upgrade_declined)
        throw Error(Error::Kind::Upgrade, fmt::format("{}: websocket upgrade refused: HTTP {}", runner_.host, status),
                    status, std::string(response[boost::beast::http::field::date]));
      throw Error(Error::Kind::Upgrade, fmt::format("{}: websocket upgrade failed: {}", runner_.host, ec.message()));
    }
  }

  void write(std::string_view text) {
    ws_.text(true);
    auto ec = runner_.run([&](auto done) {
      ws_.async_write(boost::asio::buffer(text.data(), text.size()), [done](error_code e, std::size_t) { done(e); });
    });
    if (ec) throw Error(Error::Kind::Io, fmt::format("{}: sending failed: {}", runner_.host, ec.message()));
  }

  std::optional<Frame> read() {
    buffer_.clear();
    auto ec = runner_.run([&](auto done) { ws_.async_read(buffer_, [done](error_code e, std::size_t) { done(e); }); });
    if (ec == websocket::error::closed) return std::nullopt;
    if (ec) throw Error(Error::Kind::Closed, fmt::format("{}: connection lost: {}", runner_.host, ec.message()));
    Frame f;
    f.binary = ws_.got_binary();
    f.data = boost::beast::buffers_to_string(buffer_.data());
    return f;
  }

  void close_politely() {
    if (!ws_.is_open()) return;
    runner_.run([&](auto done) { ws_.async_close(websocket::close_code::normal, [done](error_code e) { done(e); }); });
  }

 private:
  Runner& runner_;
  // Bare sockets below the websocket: the runner keeps the one deadline, so Beast's timed
  // stream (and per-message compression, which the service does not use) would only add code.
  WS ws_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace calderix::providers::ws::detail
