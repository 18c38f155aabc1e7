// The wss:// session: certificate and host name verified always.
#include "core/providers/edge_ws_tls.h"

namespace calderix::providers::ws::detail {

TlsContext::TlsContext() {
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
}

TlsSession::TlsSession(Runner& runner) : TlsContext(), runner_(runner), s_(runner, runner.ioc, tls) {}

tcp::socket& TlsSession::socket() { return s_.socket(); }
bool TlsSession::is_open() const { return s_.is_open(); }

void TlsSession::handshake(const Url& url, const Client::Headers& headers) {
  auto& tls_stream = s_.ws().next_layer();
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str()))
    throw Error(Error::Kind::Tls, fmt::format("{}: cannot set the TLS server name", runner_.host));
  tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
  auto ec = runner_.run(
      [&](auto done) { tls_stream.async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); }); });
  if (ec) throw Error(Error::Kind::Tls, fmt::format("{}: TLS handshake failed: {}", runner_.host, ec.message()));
  upgrade(url, headers);
}

std::unique_ptr<Session> make_tls_session(Runner& runner) { return std::make_unique<TlsSession>(runner); }

}  // namespace calderix::providers::ws::detail
