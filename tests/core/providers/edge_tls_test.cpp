// The secure websocket really verifies the server: an untrusted certificate or one for
// another name stops the connection in the TLS handshake.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/providers/edge_tts_provider.h"
#include "core/util/process.h"
#include "fakes/test_support.h"

namespace calderix::providers {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using calderix::testing::TempDir;

// Accepts one connection, offers the certificate, and hangs up after the handshake.
class OneTlsServer {
 public:
  OneTlsServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ssl::stream<tcp::socket> stream(ioc_, ctx_);
      acceptor_.accept(stream.next_layer(), ec);
      if (ec) return;
      stream.handshake(asio::ssl::stream_base::server, ec);  // fails when the client gives up
      stream.next_layer().close(ec);
    });
  }
  ~OneTlsServer() { thread_.join(); }
  int port() const { return port_; }

 private:
  asio::io_context ioc_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  int port_ = 0;
};

void make_cert(const TempDir& dir, const std::string& name, const std::string& san) {
  auto r = process::run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                    "/CN=" + name, "-addext", "subjectAltName=" + san, "-keyout",
                                    (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()});
  ASSERT_TRUE(r.ok()) << r.err << r.error;
}

TEST(EdgeTls, CertificateAndNameAreVerified) {
  TempDir dir;
  make_cert(dir, "right", "IP:127.0.0.1");
  make_cert(dir, "other", "DNS:example.com");
  struct Case {
    const char* name;
    const char* cert;
    bool trusted;
    const char* expected;  // in the error text
  } cases[] = {
      // The server hangs up after the handshake, so even the good case fails, but later.
      {"trusted, right name", "right", true, "websocket upgrade failed"},
      {"untrusted", "right", false, "TLS handshake failed: certificate verify failed"},
      {"trusted, other name", "other", true, "TLS handshake failed: certificate verify failed"},
  };
  for (const auto& c : cases) {
    if (c.trusted) ::setenv("SSL_CERT_FILE", (dir / (std::string(c.cert) + ".pem")).c_str(), 1);
    else ::setenv("SSL_CERT_FILE", (dir / "none.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);  // keep the system's roots out of it
    std::string message;
    {
      OneTlsServer server(dir / (std::string(c.cert) + ".pem"), dir / (std::string(c.cert) + ".key"));
      EdgeTTSSettings s;
      s.endpoint = "wss://127.0.0.1:" + std::to_string(server.port()) + "/edge/v1";
      s.timeout = std::chrono::seconds(5);
      try {
        EdgeTTSProvider(s).synthesize("hi", "en-US-AriaNeural", dir / "out.mp3");
        ADD_FAILURE() << c.name;
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
      EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mp3"));
}

}  // namespace
}  // namespace calderix::providers
