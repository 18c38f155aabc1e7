#pragma once
// Inside of the websocket client: the blocking runner that keeps the session's one deadline,
// and the session of one stream kind. The TLS and plain kinds live in units of their own,
// because each websocket stream type is a large amount of template code to compile.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/providers/edge_ws_client.h"

namespace calderix::providers::ws::detail {

using SteadyClock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

struct Runner {
  boost::asio::io_context ioc;
  SteadyClock::time_point deadline{};
  std::chrono::milliseconds timeout{};
  std::string host;
  tcp::socket* socket = nullptr;  // closed when the deadline passes

  // Runs the started operation until its handler ran; past the deadline the socket is
  // closed, which ends every pending operation, and the time-out is reported.
  template <typename Op>
  boost::system::error_code run(Op&& begin_op) {
    bool done = false;
    boost::system::error_code result;
    begin_op([&](boost::system::error_code ec) {
      result = ec;
      done = true;
    });
    ioc.restart();
    while (!done) {
      if (ioc.run_one_until(deadline) == 0 && !done) {
        if (SteadyClock::now() < deadline) continue;
        boost::system::error_code ignored;
        if (socket) socket->close(ignored);
        ioc.restart();
        while (!done) ioc.run_one();
        throw Error(Error::Kind::Timeout, fmt::format("{}: timed out after {} ms", host, timeout.count()));
      }
    }
    return result;
  }
};

// One websocket over a connected socket: the TLS handshake (when secure) and the upgrade,
// then frames, then a polite close.
class Session {
 public:
  virtual ~Session() = default;
  virtual tcp::socket& socket() = 0;
  virtual void handshake(const Url& url, const Client::Headers& headers) = 0;
  virtual void write(std::string_view text) = 0;
  virtual std::optional<Frame> read() = 0;
  virtual bool is_open() const = 0;
  virtual void close_politely() = 0;
};

std::unique_ptr<Session> make_tls_session(Runner& runner);
std::unique_ptr<Session> make_plain_session(Runner& runner);

}  // namespace calderix::providers::ws::detail
