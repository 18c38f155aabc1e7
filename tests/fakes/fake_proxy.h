#pragma once
// An HTTP proxy on 127.0.0.1 that records what it was asked (CONNECT tunnels and plain
// absolute-form requests, with their Proxy-Authorization) and relays the bytes. Each
// relayed request is sent upstream with "Connection: close", so one client connection
// carries one request.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calderix::testing {

struct ProxiedRequest {
  std::string method;               // "CONNECT", "GET", "POST"
  std::string target;               // "127.0.0.1:443" or "http://127.0.0.1:8080/watch?v=..."
  std::string proxy_authorization;  // as sent, "" when none
};

class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"; with user and password "http://user:pw@127.0.0.1:<port>".
  std::string url(const std::string& user = {}, const std::string& password = {}) const;
  std::vector<ProxiedRequest> requests() const;

 private:
  void accept_loop();
  void serve(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<ProxiedRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace calderix::testing
