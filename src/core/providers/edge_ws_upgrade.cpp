// The websocket session and its upgrade (frames and close are in edge_ws_frames.cpp).
#include "core/providers/edge_ws_websocket.h"

namespace calderix::providers::ws::detail {

// ws_ keeps a pointer to the transport, so transport_ must stay declared before ws_: it is then
// built first and destroyed last.
WebsocketSession::WebsocketSession(Runner& runner, std::unique_ptr<Transport> transport)
    : runner_(runner), transport_(std::move(transport)), ws_(*transport_, runner.ioc.get_executor()) {}

WebsocketSession::~WebsocketSession() = default;

tcp::socket& WebsocketSession::socket() { return transport_->socket(); }

void WebsocketSession::handshake(const Url& url, const Client::Headers& headers) {
  // This comes first so that, on a TLS transport, the upgrade request and its headers are sent
  // encrypted.
  transport_->secure(url);
  // The decorator stays stored in ws_, hence the copy of the headers. set() replaces a field of
  // the same name, so the last duplicate wins.
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  const bool default_port = (url.secure && url.port == "443") || (!url.secure && url.port == "80");
  // A colon in the host means an IPv6 literal, which needs brackets to keep it apart from the
  // port: "::1" with port 8443 gives "[::1]:8443", while a secure URL on 443 gives "[::1]".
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

std::unique_ptr<Session> make_session(Runner& runner, std::unique_ptr<Transport> transport) {
  return std::make_unique<WebsocketSession>(runner, std::move(transport));
}

}  // namespace calderix::providers::ws::detail
