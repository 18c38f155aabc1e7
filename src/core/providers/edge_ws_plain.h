#pragma once
// The plain ws:// session (loopback only; the tests' fake service). Its steps are defined in
// two units, like the TLS session's.
#include "core/providers/edge_ws_stream_ops.h"

namespace calderix::providers::ws::detail {

class PlainSession final : public Session {
 public:
  explicit PlainSession(Runner& runner);
  tcp::socket& socket() override;
  void handshake(const Url& url, const Client::Headers& headers) override;
  void write(std::string_view text) override;
  std::optional<Frame> read() override;
  bool is_open() const override;
  void close_politely() override;

 private:
  Stream<websocket::stream<tcp::socket, false>> s_;
};

}  // namespace calderix::providers::ws::detail
