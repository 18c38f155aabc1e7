/*
 * Accepts connections on a loopback port and serves each on a thread of its own. A worker reads
 * the request head, records it, connects to the target's port and then copies bytes both ways
 * until one side closes. Every wait is a poll with a time limit, which lets the threads notice the
 * stop flag that the destructor sets before joining them.
 */
#include "fakes/fake_proxy.h"
#include "fakes/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace calderix::testing {

namespace {

// One send may take only part of the data, so the rest is tried again. MSG_NOSIGNAL turns a closed
// peer into a false result where SIGPIPE would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 200 ms limit brings a quiet connection back to the stop flag.
    if (::poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also go on to recv, whose result of 0 or less ends the relay.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!send_all(i == 0 ? b : a, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// "host:port" of a target (only loopback targets are relayed).
int port_of_authority(const std::string& authority) {
  size_t colon = authority.rfind(':');
  return colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));
}

}  // namespace

FakeProxy::FakeProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one, read back below.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("fake proxy: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeProxy::~FakeProxy() {
  // The flag is set first, and the acceptor is joined before the workers are collected, so no
  // worker can be added after the swap.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    // The threads are moved out and joined without the lock, because a worker takes the same mutex
    // to record its request.
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeProxy::url(const std::string& user, const std::string& password) const {
  std::string auth = user.empty() ? "" : user + ":" + password + "@";
  return "http://" + auth + "127.0.0.1:" + std::to_string(port_);
}

std::vector<ProxiedRequest> FakeProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    // A finished thread stays in the list until the destructor joins it. The worker owns the
    // client socket and closes it however serve() returns.
    workers_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void FakeProxy::serve(int client) {
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  // The head may arrive in several reads. A client that sends nothing for 5 seconds, or closes
  // early, is let go without being recorded.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (stopping_ || ::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // A read can go past the blank line; those bytes are the start of the body or of the tunnel and
  // must reach the upstream.
  std::string rest = head.substr(end + 4);
  head.resize(end);
  std::istringstream lines(head);
  std::string request_line;
  std::getline(lines, request_line);
  if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
  ProxiedRequest rec;
  std::istringstream rl(request_line);
  std::string version;
  rl >> rec.method >> rec.target >> version;
  std::vector<std::string> headers;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are compared in lower case, but the value is cut from the original line because its
    // case matters. This header is not passed upstream.
    if (lower.rfind("proxy-authorization:", 0) == 0) {
      size_t v = line.find(':') + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      rec.proxy_authorization = line.substr(v);
    } else if (lower.rfind("proxy-connection:", 0) != 0 && lower.rfind("connection:", 0) != 0) {
      headers.push_back(line);
    }
  }
  {
    // Recorded before connecting, so a request that ends in 502 is seen by the test as well.
    std::lock_guard lock(mutex_);
    requests_.push_back(rec);
  }
  if (rec.method == "CONNECT") {
    int upstream = connect_to(port_of_authority(rec.target));
    if (upstream < 0) {
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (!rest.empty()) send_all(upstream, rest);
    relay(client, upstream, stopping_);
    ::close(upstream);
    return;
  }
  // Absolute form: "http://host:port/path?query".
  std::string target = rec.target;
  size_t scheme = target.find("://");
  std::string after = scheme == std::string::npos ? target : target.substr(scheme + 3);
  size_t slash = after.find('/');
  std::string authority = after.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : after.substr(slash);
  int upstream = connect_to(port_of_authority(authority));
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string out = rec.method + " " + path + " " + version + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // Takes the place of the client's own connection headers, dropped above. The upstream then
  // closes after its answer, which is what ends the relay.
  out += "Connection: close\r\n\r\n" + rest;
  send_all(upstream, out);
  relay(client, upstream, stopping_);
  ::close(upstream);
}

}  // namespace calderix::testing
