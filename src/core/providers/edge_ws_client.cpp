/*
 * Turns a websocket address into a live session and offers it as blocking calls. The address is
 * checked and split first, then a session over a TLS or plain transport is made, the host
 * resolved, TCP connected and the websocket upgraded, all on one deadline kept in the runner.
 * Sending and reading go straight to that session and fail with an Io error when there is none.
 */
#include "core/providers/edge_ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/providers/edge_ws_session.h"
#include "core/util/text.h"

namespace calderix::providers::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  boost::system::error_code ec;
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
    // Without a colon, npos makes the whole authority the host. An IPv6 address needs its
    // brackets, since a bare ::1 would be cut at its last colon.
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

// The runner is declared first so that it is destroyed last: the session works on its io_context
// and socket pointer until the end.
struct Client::Impl {
  detail::Runner runner;
  std::unique_ptr<detail::Session> session;
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() { close(); }

void Client::connect(const std::string& url_text, const Headers& headers, std::chrono::milliseconds timeout) {
  std::string why;
  auto url = parse_url(url_text, &why);
  if (!url) throw Error(Error::Kind::InvalidUrl, "invalid websocket address: " + why);
  auto& r = impl_->runner;
  r.timeout = timeout;
  r.deadline = detail::SteadyClock::now() + timeout;
  r.host = url->host;
  impl_->session = detail::make_session(r, url->secure ? detail::make_tls_transport(r) : detail::make_plain_transport(r));

  tcp::resolver resolver(r.ioc);
  tcp::resolver::results_type endpoints;
  // Capturing locals by reference works because run() neither returns nor throws before the
  // handler has run, even on a time-out.
  auto ec = r.run([&](auto done) {
    resolver.async_resolve(url->host, url->port, [&, done](boost::system::error_code e, tcp::resolver::results_type found) {
      endpoints = std::move(found);
      done(e);
    });
  });
  if (ec) throw Error(Error::Kind::Connect, fmt::format("{}: cannot resolve host: {}", r.host, ec.message()));
  ec = r.run([&](auto done) {
    asio::async_connect(impl_->session->socket(), endpoints,
                        [done](boost::system::error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) throw Error(Error::Kind::Connect, fmt::format("{}: cannot connect: {}", r.host, ec.message()));
  impl_->session->handshake(*url, headers);
}

void Client::send_text(std::string_view text) {
  if (!impl_->session) throw Error(Error::Kind::Io, "not connected");
  impl_->session->write(text);
}

std::optional<Frame> Client::read() {
  if (!impl_->session) throw Error(Error::Kind::Io, "not connected");
  return impl_->session->read();
}

void Client::close() noexcept {
  auto& d = *impl_;
  // Nothing to do before connect() or after an earlier close(), so the destructor may follow an
  // explicit call.
  if (!d.session) return;
  try {
    // A short, bounded goodbye: the close handshake may not outlive the session's deadline.
    d.runner.deadline = std::min(d.runner.deadline, detail::SteadyClock::now() + std::chrono::milliseconds(500));
    // With 30 s left the goodbye gets 500 ms, with 200 ms left just those. A time-out thrown here
    // is swallowed and the socket closed below all the same.
    d.session->close_politely();
  } catch (...) {
  }
  boost::system::error_code ignored;
  d.session->socket().close(ignored);
  d.session.reset();
}

}  // namespace calderix::providers::ws
