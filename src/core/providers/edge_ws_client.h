#pragma once
// A small blocking websocket client (Boost.Beast over OpenSSL) for the Edge read-aloud
// service. Secure websockets verify the server's certificate and host name always; plain
// ws:// is accepted only for loopback hosts (tests). One total deadline covers the whole
// session, from resolving the host to the last frame.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/error.h"

namespace calderix::providers::ws {

struct Url {
  bool secure = true;
  std::string host;    // without brackets
  std::string port;    // "443" when not given for wss, "80" for ws
  std::string target;  // path and query, "/" at least
};

// wss://host[:port]/path?query, or ws:// to 127.0.0.0/8, localhost or [::1]. Anything else
// gives nullopt with `error` set.
std::optional<Url> parse_url(std::string_view url, std::string* error = nullptr);

// A studio error (see core/util/error.h) that keeps the client's own kind for the Edge
// provider, which retries on a refusal's Date. A refusal is Upstream with its status, a
// time-out Timeout, a bad address InvalidInput, anything else Upstream without a status.
class Error : public calderix::Error {
 public:
  enum class Kind { InvalidUrl, Connect, Tls, Upgrade, Timeout, Closed, Io };
  Error(Kind kind, const std::string& message, int http_status = 0, std::string date = "")
      : calderix::Error(root_kind(kind), message, kind == Kind::Upgrade ? http_status : 0),
        kind_(kind),
        http_status_(http_status),
        date_(std::move(date)) {}
  Kind kind() const { return kind_; }
  // The answer's status when the upgrade was refused (403, ...); 0 otherwise. Not the local
  // API's status of calderix::Error::http_status, which stays to the kinds' table.
  int http_status() const { return http_status_; }
  // The refusing answer's Date header ("" when none): the server's clock.
  const std::string& date() const { return date_; }

 private:
  static ErrorKind root_kind(Kind kind) {
    if (kind == Kind::Timeout) return ErrorKind::Timeout;
    if (kind == Kind::InvalidUrl) return ErrorKind::InvalidInput;
    return ErrorKind::Upstream;
  }

  Kind kind_;
  int http_status_;
  std::string date_;
};

struct Frame {
  bool binary = false;
  std::string data;
};

class Client {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and upgrades; `timeout` starts now and covers everything until close().
  // Error texts name the host only (never the query, which may carry tokens).
  void connect(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout);
  void send_text(std::string_view text);
  // The next message; nullopt when the peer closed the websocket cleanly.
  std::optional<Frame> read();
  // Closes politely when still open; never throws.
  void close() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace calderix::providers::ws
