#include "core/providers/edge_ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/util/text.h"

namespace calderix::providers::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

std::optional<Url> parse_url(std::string_view url, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Url> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  Url out;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("not a websocket address");
  const std::string scheme = text::ascii_lower(url.substr(0, scheme_end));
  if (scheme == "wss") out.secure = true;
  else if (scheme == "ws") out.secure = false;
  else return fail("not a websocket address (wss:// expected)");
  std::string_view rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  out.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (!out.target.empty() && out.target[0] == '?') out.target = "/" + out.target;
  if (authority.find('@') != std::string_view::npos) return fail("user names are not allowed in the address");
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("malformed host");
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority[0] != ':') return fail("malformed host");
      out.port = std::string(authority.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty()) return fail("no host in the address");
  if (out.port.empty()) out.port = out.secure ? "443" : "80";
  if (!std::all_of(out.port.begin(), out.port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return fail("malformed port");
  if (!out.secure && !is_loopback(out.host)) return fail("plain ws:// is only allowed to this computer");
  return out;
}

// The stream kinds differ only in their lowest layers; everything above is shared.
struct Client::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> wss;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  SteadyClock::time_point deadline{};
  std::chrono::milliseconds timeout{};
  std::string host;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return wss ? beast::get_lowest_layer(*wss) : beast::get_lowest_layer(*ws); }

  // Runs the started operation until its handler ran; past the deadline the socket is
  // closed, which ends every pending operation, and the time-out is reported.
  template <typename Start>
  beast::error_code run(Start&& start) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    ioc.restart();
    while (!done) {
      if (ioc.run_one_until(deadline) == 0 && !done) {
        if (SteadyClock::now() < deadline) continue;
        beast::error_code ignored;
        lowest().socket().close(ignored);
        ioc.restart();
        while (!done) ioc.run_one();
        throw Error(Error::Kind::Timeout, fmt::format("{}: timed out after {} ms", host, timeout.count()));
      }
    }
    return result;
  }

  template <typename WS>
  void upgrade(WS& s, const Url& url, const Headers& headers) {
    s.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type response;
    const bool default_port = (url.secure && url.port == "443") || (!url.secure && url.port == "80");
    std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!default_port) host_header += ":" + url.port;
    auto ec = run([&](auto done) { s.async_handshake(response, host_header, url.target, [done](beast::error_code e) { done(e); }); });
    if (ec) {
      // Only a declined upgrade has an answer; otherwise `response` keeps its default 200.
      const int status = static_cast<int>(response.result_int());
      if (ec == websocket::error::upgrade_declined)
        throw Error(Error::Kind::Upgrade, fmt::format("{}: websocket upgrade refused: HTTP {}", host, status), status,
                    std::string(response[beast::http::field::date]));
      throw Error(Error::Kind::Upgrade, fmt::format("{}: websocket upgrade failed: {}", host, ec.message()));
    }
  }

  template <typename WS>
  void write(WS& s, std::string_view text) {
    s.text(true);
    auto ec = run([&](auto done) {
      s.async_write(asio::buffer(text.data(), text.size()), [done](beast::error_code e, std::size_t) { done(e); });
    });
    if (ec) throw Error(Error::Kind::Io, fmt::format("{}: sending failed: {}", host, ec.message()));
  }

  template <typename WS>
  std::optional<Frame> read_frame(WS& s) {
    buffer.clear();
    auto ec = run([&](auto done) { s.async_read(buffer, [done](beast::error_code e, std::size_t) { done(e); }); });
    if (ec == websocket::error::closed) return std::nullopt;
    if (ec) throw Error(Error::Kind::Closed, fmt::format("{}: connection lost: {}", host, ec.message()));
    Frame f;
    f.binary = s.got_binary();
    f.data = beast::buffers_to_string(buffer.data());
    return f;
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() { close(); }

void Client::connect(const std::string& url_text, const Headers& headers, std::chrono::milliseconds timeout) {
  std::string why;
  auto url = parse_url(url_text, &why);
  if (!url) throw Error(Error::Kind::InvalidUrl, "invalid websocket address: " + why);
  auto& d = *impl_;
  d.timeout = timeout;
  d.deadline = SteadyClock::now() + timeout;
  d.host = url->host;

  tcp::resolver resolver(d.ioc);
  tcp::resolver::results_type endpoints;
  if (url->secure) {
    d.tls.set_default_verify_paths();
    d.tls.set_verify_mode(asio::ssl::verify_peer);
    d.wss = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(d.ioc, d.tls);
  } else {
    d.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(d.ioc);
  }
  auto ec = d.run([&](auto done) {
    resolver.async_resolve(url->host, url->port, [&, done](beast::error_code e, tcp::resolver::results_type r) {
      endpoints = std::move(r);
      done(e);
    });
  });
  if (ec) throw Error(Error::Kind::Connect, fmt::format("{}: cannot resolve host: {}", d.host, ec.message()));
  ec = d.run([&](auto done) {
    d.lowest().async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) throw Error(Error::Kind::Connect, fmt::format("{}: cannot connect: {}", d.host, ec.message()));

  if (url->secure) {
    auto& tls_stream = d.wss->next_layer();
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url->host.c_str()))
      throw Error(Error::Kind::Tls, fmt::format("{}: cannot set the TLS server name", d.host));
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
    ec = d.run([&](auto done) {
      tls_stream.async_handshake(asio::ssl::stream_base::client, [done](beast::error_code e) { done(e); });
    });
    if (ec) throw Error(Error::Kind::Tls, fmt::format("{}: TLS handshake failed: {}", d.host, ec.message()));
    d.upgrade(*d.wss, *url, headers);
  } else {
    d.upgrade(*d.ws, *url, headers);
  }
}

void Client::send_text(std::string_view text) {
  if (impl_->wss) impl_->write(*impl_->wss, text);
  else if (impl_->ws) impl_->write(*impl_->ws, text);
  else throw Error(Error::Kind::Io, "not connected");
}

std::optional<Frame> Client::read() {
  if (impl_->wss) return impl_->read_frame(*impl_->wss);
  if (impl_->ws) return impl_->read_frame(*impl_->ws);
  throw Error(Error::Kind::Io, "not connected");
}

void Client::close() noexcept {
  auto& d = *impl_;
  try {
    // A short, bounded goodbye: the close handshake may not outlive the session's deadline.
    d.deadline = std::min(d.deadline, SteadyClock::now() + std::chrono::milliseconds(500));
    if (d.wss && d.wss->is_open())
      d.run([&](auto done) { d.wss->async_close(websocket::close_code::normal, [done](beast::error_code e) { done(e); }); });
    else if (d.ws && d.ws->is_open())
      d.run([&](auto done) { d.ws->async_close(websocket::close_code::normal, [done](beast::error_code e) { done(e); }); });
  } catch (...) {
  }
  beast::error_code ignored;
  if (d.wss || d.ws) d.lowest().socket().close(ignored);
  d.wss.reset();
  d.ws.reset();
}

}  // namespace calderix::providers::ws
