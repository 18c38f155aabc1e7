#pragma once
// Inside of the websocket client: the blocking runner that keeps the session's one deadline,
// the byte transport under the websocket (TLS or plain), and the websocket session. The
// transport is reached through virtual calls, so Beast's websocket templates are compiled
// once, over one stream type, for both kinds; and the TLS stream's templates once, in the
// TLS unit. Each of those is a large amount of template code to compile.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/providers/edge_ws_client.h"
#include "core/util/cancel.h"

namespace calderix::providers::ws::detail {

using SteadyClock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

struct Runner {
  boost::asio::io_context ioc;
  SteadyClock::time_point deadline{};
  std::chrono::milliseconds timeout{};
  std::string host;
  tcp::socket* socket = nullptr;  // closed when the deadline passes

  // Runs the started operation until its handler ran; past the deadline the socket is
  // closed, which ends every pending operation, and the time-out is reported.
  template <typename Op>
  error_code run(Op&& begin_op) {
    bool done = false;
    error_code result;
    begin_op([&](error_code ec) {
      result = ec;
      done = true;
    });
    ioc.restart();
    // The studio's end is looked at every tenth of a second: a silent server must not keep
    // a closing studio for the rest of the session's time.
    auto stop = [&] {
      error_code ignored;
      if (socket) socket->close(ignored);
      ioc.restart();
      while (!done) ioc.run_one();
    };
    while (!done) {
      const auto step = std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(100));
      if (ioc.run_one_until(step) == 0 && !done) {
        if (studio_closing().cancelled()) {
          stop();
          throw Error(Error::Kind::Closed, fmt::format("{}: cancelled, the studio is closing", host));
        }
        if (SteadyClock::now() < deadline) continue;
        stop();
        throw Error(Error::Kind::Timeout, fmt::format("{}: timed out after {} ms", host, timeout.count()));
      }
    }
    return result;
  }
};

// A move-only completion handler of one signature: Beast's handlers are not copyable, so
// std::function cannot hold them.
template <typename... Args>
class Completion {
 public:
  template <typename F>
  explicit Completion(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(Args... args) {
    auto impl = std::move(impl_);
    impl->call(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    void call(Args... args) override { f(std::move(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

using IoDone = Completion<error_code, std::size_t>;
using Done = Completion<error_code>;

// The connected byte stream under the websocket. Reads and writes take one buffer, as the
// TLS stream does anyway.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual tcp::socket& socket() = 0;
  // The TLS handshake, host name verified (nothing for plain ws://).
  virtual void secure(const Url& url) = 0;
  virtual void read_some(boost::asio::mutable_buffer buffer, IoDone done) = 0;
  virtual void write_some(boost::asio::const_buffer buffer, IoDone done) = 0;
  // Ends the connection after the websocket's close handshake, as Beast does for the stream kind.
  virtual void teardown(boost::beast::role_type role, Done done) = 0;
};

std::unique_ptr<Transport> make_tls_transport(Runner& runner);
std::unique_ptr<Transport> make_plain_transport(Runner& runner);

// One websocket over a connected transport: the upgrade, then frames, then a polite close.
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

std::unique_ptr<Session> make_session(Runner& runner, std::unique_ptr<Transport> transport);

}  // namespace calderix::providers::ws::detail
