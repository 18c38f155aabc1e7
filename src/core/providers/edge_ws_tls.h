#pragma once
// The wss:// session. Its steps are defined in three units, so that no unit takes long to
// compile: edge_ws_tls.cpp (the TLS handshake), edge_ws_tls_upgrade.cpp (the websocket
// upgrade) and edge_ws_tls_frames.cpp (frames and close).
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/providers/edge_ws_stream_ops.h"

namespace calderix::providers::ws::detail {

namespace ssl = boost::asio::ssl;

struct TlsContext {
  ssl::context tls{ssl::context::tls_client};
  TlsContext();
};

// The context is a base so that it exists before the stream that borrows it.
class TlsSession final : private TlsContext, public Session {
 public:
  explicit TlsSession(Runner& runner);
  tcp::socket& socket() override;
  void handshake(const Url& url, const Client::Headers& headers) override;
  void write(std::string_view text) override;
  std::optional<Frame> read() override;
  bool is_open() const override;
  void close_politely() override;

 private:
  void upgrade(const Url& url, const Client::Headers& headers);

  Runner& runner_;
  Stream<websocket::stream<ssl::stream<tcp::socket>, false>> s_;
};

}  // namespace calderix::providers::ws::detail
