// The secure websocket really verifies the server: an untrusted certificate or one for
// another name stops the connection in the TLS handshake; a verified one carries a whole
// session.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "core/providers/edge_tts_provider.h"
#include "core/util/process.h"
#include "fakes/fake_ws_server.h"
#include "fakes/test_support.h"

namespace calderix::providers {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using calderix::testing::TempDir;

using TlsStream = asio::ssl::stream<tcp::socket>;

// Accepts one connection, offers the certificate, and after the handshake runs `serve` (when
// given) and hangs up.
class OneTlsServer {
 public:
  OneTlsServer(const std::filesystem::path& cert, const std::filesystem::path& key,
               std::function<void(TlsStream&)> serve = nullptr) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, serve = std::move(serve)] {
      boost::system::error_code ec;
      TlsStream stream(ioc_, ctx_);
      acceptor_.accept(stream.next_layer(), ec);
      if (ec) return;
      stream.handshake(asio::ssl::stream_base::server, ec);  // fails when the client gives up
      if (!ec && serve) serve(stream);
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

// The service's side written out by hand (Beast's own server over TLS would make this the
// slowest unit to compile): the upgrade answer, and unmasked frames.
class TlsPeer {
 public:
  explicit TlsPeer(TlsStream& tls) : tls_(tls) {}

  bool accept() {
    const std::size_t end = asio::read_until(tls_, buffer_, "\r\n\r\n", ec_);
    if (ec_) return false;
    std::string request(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + end);
    buffer_.consume(end);
    const std::string name = "Sec-WebSocket-Key: ";
    auto at = request.find(name);
    if (at == std::string::npos) return false;
    at += name.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    asio::write(tls_, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n"),
                ec_);
    return !ec_;
  }

  void send(int opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    // The shortest length form, as the client insists.
    const int bytes = payload.size() < 126 ? 0 : payload.size() < 65536 ? 2 : 8;
    frame += static_cast<char>(bytes == 0 ? payload.size() : bytes == 2 ? 126 : 127);
    for (int i = bytes - 1; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    asio::write(tls_, asio::buffer(frame + payload), ec_);
  }

  // The next frame's opcode and unmasked payload; -1 when the link failed.
  std::pair<int, std::string> receive() {
    unsigned char head[2];
    if (!read(head, 2)) return {-1, ""};
    std::uint64_t size = head[1] & 0x7f;
    const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (extra) {
      unsigned char ext[8];
      if (!read(ext, extra)) return {-1, ""};
      size = 0;
      for (int i = 0; i < extra; ++i) size = (size << 8) | ext[i];
    }
    unsigned char mask[4] = {};
    if ((head[1] & 0x80) && !read(mask, 4)) return {-1, ""};
    std::string payload(size, '\0');
    if (size && !read(payload.data(), size)) return {-1, ""};
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return {head[0] & 0x0f, payload};
  }

 private:
  // What read_until took beyond the request comes first.
  bool read(void* to, std::size_t n) {
    const std::size_t have = asio::buffer_copy(asio::buffer(to, n), buffer_.data());
    buffer_.consume(have);
    if (have < n) asio::read(tls_, asio::buffer(static_cast<char*>(to) + have, n - have), ec_);
    return !ec_;
  }

  TlsStream& tls_;
  asio::streambuf buffer_;
  boost::system::error_code ec_;
};

// A whole session over the verified connection: upgrade, messages both ways, the close
// handshake and the TLS goodbye.
TEST(EdgeTls, SpeaksOverTheVerifiedConnection) {
  TempDir dir;
  make_cert(dir, "right", "IP:127.0.0.1");
  ::setenv("SSL_CERT_FILE", (dir / "right.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  const std::string mp3 = calderix::testing::tiny_mp3();
  std::vector<std::pair<int, std::string>> received;
  {
    OneTlsServer server(dir / "right.pem", dir / "right.key", [&](TlsStream& tls) {
      TlsPeer peer(tls);
      if (!peer.accept()) return;
      for (int i = 0; i < 2; ++i) received.push_back(peer.receive());
      peer.send(2, calderix::testing::edge_audio_frame(mp3.substr(0, mp3.size() / 2)));
      peer.send(2, calderix::testing::edge_audio_frame(mp3.substr(mp3.size() / 2)));
      peer.send(1, calderix::testing::edge_text_frame("turn.end"));
      received.push_back(peer.receive());  // the client's close
      peer.send(8, received.back().second);
      boost::system::error_code ec;
      tls.shutdown(ec);
    });
    EdgeTTSSettings s;
    s.endpoint = "wss://127.0.0.1:" + std::to_string(server.port()) + "/edge/v1";
    s.timeout = std::chrono::seconds(5);
    EdgeTTSProvider(s).synthesize("hi", "en-US-AriaNeural", dir / "out.mp3");
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(calderix::testing::read_file(dir / "out.mp3"), mp3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].first, 1);
  EXPECT_NE(received[0].second.find("Path:speech.config"), std::string::npos);
  EXPECT_EQ(received[1].first, 1);
  EXPECT_NE(received[1].second.find("Path:ssml"), std::string::npos);
  EXPECT_EQ(received[2], std::make_pair(8, std::string("\x03\xe8", 2)));  // close, normal (1000)
}

}  // namespace
}  // namespace calderix::providers
