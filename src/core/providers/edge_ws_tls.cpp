// The wss:// transport: certificate and host name verified always.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/providers/edge_ws_session.h"

namespace calderix::providers::ws::detail {

namespace {

namespace ssl = boost::asio::ssl;

struct TlsContext {
  ssl::context tls{ssl::context::tls_client};
  TlsContext() {
    // These are the system's root certificates. Since a peer must be verified, a machine without
    // usable roots fails the handshake instead of connecting unchecked.
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
  }
};

// The context is a base so that it exists before the stream that borrows it.
class TlsTransport final : private TlsContext, public Transport {
 public:
  explicit TlsTransport(Runner& runner) : runner_(runner), stream_(runner.ioc, tls) {
    // The runner borrows the TCP socket inside the TLS stream, so the destructor clears the
    // pointer before the stream goes away; otherwise it would dangle.
    runner_.socket = &stream_.next_layer();
  }
  ~TlsTransport() override { runner_.socket = nullptr; }

  tcp::socket& socket() override { return stream_.next_layer(); }

  void secure(const Url& url) override {
    // The name travels in the first handshake message, so it has to be set before async_handshake
    // starts. OpenSSL returns 0 on failure.
    if (!SSL_set_tlsext_host_name(stream_.native_handle(), url.host.c_str()))
      throw Error(Error::Kind::Tls, fmt::format("{}: cannot set the TLS server name", runner_.host));
    // verify_peer alone accepts a valid chain issued for another host; this callback ties the
    // certificate to url.host.
    stream_.set_verify_callback(ssl::host_name_verification(url.host));
    auto ec = runner_.run(
        [&](auto done) { stream_.async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); }); });
    if (ec) throw Error(Error::Kind::Tls, fmt::format("{}: TLS handshake failed: {}", runner_.host, ec.message()));
  }

  void read_some(boost::asio::mutable_buffer buffer, IoDone done) override {
    stream_.async_read_some(buffer, std::move(done));
  }
  void write_some(boost::asio::const_buffer buffer, IoDone done) override {
    stream_.async_write_some(buffer, std::move(done));
  }
  // With a TLS stream, Beast's overload from websocket/ssl.hpp also performs the TLS shutdown, not
  // just the TCP one.
  void teardown(boost::beast::role_type role, Done done) override {
    boost::beast::async_teardown(role, stream_, std::move(done));
  }

 private:
  Runner& runner_;
  ssl::stream<tcp::socket> stream_;
};

}  // namespace

std::unique_ptr<Transport> make_tls_transport(Runner& runner) { return std::make_unique<TlsTransport>(runner); }

}  // namespace calderix::providers::ws::detail
