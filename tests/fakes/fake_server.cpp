/*
 * Runs an httplib server on a loopback port and answers from routes that a test scripts. Every
 * request lands in State::serve, which picks a route and records the request under one lock, then
 * runs the handler or plays the scripted answer with the lock released. Besides whole answers it
 * can delay, send in pieces, stop short of the declared length or close without a word. The
 * destructor wakes waiting answers before it stops the server. Two helpers at the end give a port
 * where connecting hangs and a port where nobody listens.
 */
#include "fakes/fake_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace calderix::testing {
namespace {

// Sizes are compared first, since std::equal would otherwise read past the end of a shorter b. The
// casts keep tolower away from negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The -1 for other address families equals no real port, so such sockets are passed over.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// httplib gives a handler no socket, so the server side of the connection is found among
// this process's descriptors by its two ports and shut down: the client sees the
// connection close with no answer at all.
void shut_down_connection(int local_port, int remote_port) {
  // With the server on 40000 and the client on 50000, the server's end has local 40000 and peer
  // 50000. A client in this same process holds the reverse pair, so its own end is left alone.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    int fd = -1;
    try {
      fd = std::stoi(it->path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage mine{};
    socklen_t len = sizeof mine;
    // getsockname fails for files and pipes, which rules them out here.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0 || port_of(mine) != local_port) continue;
    sockaddr_storage peer{};
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || port_of(peer) != remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

// Returns a bound socket that does not listen yet; the caller owns it and must close it. Port 0
// lets the kernel choose, and the choice is read back into port_out.
int loopback_socket(int* port_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port_out = ntohs(addr.sin_port);
  return fd;
}

// httplib listens with a backlog of 5; a burst of parallel clients would overflow it and
// wait a second for the kernel's SYN retry. Listening again on the bound socket widens it.
struct WideServer : httplib::Server {
  // Call it after binding, when svr_sock_ holds the real socket.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

}  // namespace

// ---------------------------------------------------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
  // The first match wins. An absent header and an empty one both give "", so has_header() is there
  // to tell them apart.
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Parameter names are matched with their case, unlike header names.
std::string RecordedRequest::param(std::string_view name) const {
  for (const auto& [n, v] : query)
    if (n == name) return v;
  return "";
}

// A body that does not parse gives null instead of an exception, the same result as a body that is
// the word null.
nlohmann::ordered_json RecordedRequest::json() const {
  auto v = nlohmann::ordered_json::parse(body, nullptr, false);
  return v.is_discarded() ? nlohmann::ordered_json() : v;
}

Answer Answer::text(std::string body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::json(const nlohmann::ordered_json& body, int status) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  a.content_type = "application/json";
  return a;
}

Answer Answer::with_status(int status, std::string body) { return text(std::move(body), status); }

Answer Answer::redirect(std::string location, int status) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

Answer Answer::drop() {
  Answer a;
  a.kind = Kind::Drop;
  return a;
}

Answer Answer::chunked(std::vector<std::string> chunks, std::chrono::milliseconds gap) {
  Answer a;
  a.kind = Kind::Chunked;
  a.chunks = std::move(chunks);
  a.chunk_gap = gap;
  return a;
}

// The function is called for piece after piece until it returns nullopt, which ends the body
// properly.
Answer Answer::chunked_from(std::function<std::optional<std::string>()> next_chunk) {
  Answer a;
  a.kind = Kind::Chunked;
  a.next_chunk = std::move(next_chunk);
  return a;
}

// Shares its kind with short_body(); serve() tells them apart by next_chunk being set. Here
// nullopt ends the connection, so to complete the answer the pieces must add up to the length.
Answer Answer::sized_from(size_t length, std::function<std::optional<std::string>()> next_chunk) {
  Answer a;
  a.kind = Kind::ShortBody;
  a.declared_length = length;
  a.next_chunk = std::move(next_chunk);
  return a;
}

Answer Answer::short_body(std::string body, size_t declared_length) {
  Answer a;
  a.kind = Kind::ShortBody;
  a.body = std::move(body);
  a.declared_length = declared_length;
  return a;
}

// A Content-Type given here replaces the answer's own type when it is served.
Answer& Answer::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Answer& Answer::type(std::string t) {
  content_type = std::move(t);
  return *this;
}

Answer& Answer::after(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// ---------------------------------------------------------------------------------------

struct FakeServer::State {
  // A route holds either a handler or a list of answers that is not empty; add() sees to that. For
  // a list, next counts the requests answered so far.
  struct Route {
    std::string method;
    std::string path;
    bool pattern = false;
    std::regex re;
    std::vector<Answer> answers;
    size_t next = 0;
    AnswerHandler handler;
  };

  WideServer server;
  std::thread thread;

  // Guards requests and routes. It is released before a handler runs or an answer waits, so slow
  // answers do not block other requests.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> requests;
  std::vector<Route> routes;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Sleeps for `d`; false when the server began to stop meanwhile.
  bool pause(std::chrono::milliseconds d) {
    // Waiting on the flag ignores stray wake-ups, and once stopping is set every later pause
    // returns false at once.
    std::unique_lock lock(stop_mutex);
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Exact paths come before patterns, and within each the request's own method before "*". So
  // on("*", "/a") beats on_pattern("GET", "/.*") for GET /a. Among patterns of equal rank the one
  // added first wins. The caller must hold the mutex while it uses the pointer, because adding a
  // route can move the vector.
  Route* find_route(const std::string& method, const std::string& path, std::vector<std::string>& matches) {
    for (bool pattern : {false, true}) {
      for (bool any_method : {false, true}) {
        for (auto& r : routes) {
          if (r.pattern != pattern) continue;
          if (any_method ? r.method != "*" : r.method != method) continue;
          if (!pattern) {
            if (r.path == path) return &r;
            continue;
          }
          std::smatch m;
          // The pattern has to cover the whole path. Entry 0 of matches is that path and the
          // groups follow; a group that took no part is "".
          if (std::regex_match(path, m, r.re)) {
            for (const auto& g : m) matches.push_back(g.str());
            return &r;
          }
        }
      }
    }
    return nullptr;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.body = req.body;
    for (const auto& [k, v] : req.params) rec.query.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) {
      // httplib's own bookkeeping entries, not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }

    Answer answer;
    AnswerHandler handler;
    {
      std::lock_guard lock(mutex);
      Route* route = find_route(rec.method, rec.path, rec.matches);
      if (!route) {
        answer = Answer::text("unscripted route: " + rec.method + " " + rec.path, 404);
      } else if (route->handler) {
        // The handler is copied so that it can run after the lock is gone. It may then call
        // requests() or script new routes on this server without blocking itself.
        handler = route->handler;
      } else {
        // The last answer repeats: with two scripted, requests one to four get answers 0, 1, 1, 1.
        answer = route->answers[std::min(route->next, route->answers.size() - 1)];
        ++route->next;
      }
      // Unscripted requests are recorded too, so a test can find what it failed to expect.
      requests.push_back(rec);
    }
    // Waiters are told before the handler runs or the delay starts, so a test can act while the
    // answer is still pending.
    arrived.notify_all();
    if (handler) answer = handler(rec);

    // When the server stops during the delay, the client gets a closed connection instead of a
    // late answer.
    if (answer.delay.count() > 0 && !pause(answer.delay)) {
      shut_down_connection(req.local_port, req.remote_port);
      return;
    }

    std::string content_type = answer.content_type;
    for (const auto& [k, v] : answer.headers) {
      // The type is handed to httplib together with the body, so setting it as a header as well
      // would send it twice.
      if (iequals(k, "Content-Type"))
        content_type = v;
      else
        res.set_header(k, v);
    }
    res.status = answer.status;

    switch (answer.kind) {
      case Answer::Kind::Full:
        // A sized provider goes out as it is: httplib compresses a plain body with Brotli at
        // its top quality for any client that accepts br, some 6 ms an answer, which made
        // every fake look slow under load.
        if (answer.body.empty()) {
          // With no bytes to send there is nothing for a provider to do.
          res.set_content(answer.body, content_type);
        } else {
          // The body is copied into the lambda because httplib calls it after serve() has returned
          // and the local answer is gone.
          res.set_content_provider(answer.body.size(), content_type,
                                   [body = answer.body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset >= body.size()) return false;
                                     sink.write(body.data() + offset, std::min(length, body.size() - offset));
                                     return true;
                                   });
        }
        break;
      case Answer::Kind::Drop:
        // Shut down before httplib writes its response, so nothing of that response reaches the
        // client.
        shut_down_connection(req.local_port, req.remote_port);
        break;
      case Answer::Kind::Chunked:
        res.set_chunked_content_provider(
            content_type, [this, answer](size_t, httplib::DataSink& sink) {
              auto put = [&](const std::string& piece) {
                // An empty piece would read as the end of the body.
                return piece.empty() || sink.write(piece.data(), piece.size());
              };
              if (answer.next_chunk) {
                // All pieces go out within this one call. Returning false leaves out the closing
                // chunk, so the client can tell that the body was cut off.
                while (auto piece = answer.next_chunk())
                  if (!put(*piece)) return false;
              } else {
                for (size_t i = 0; i < answer.chunks.size(); ++i) {
                  // The gap lies between pieces, not before the first: three chunks with 50 ms
                  // take about 100 ms.
                  if (i > 0 && answer.chunk_gap.count() > 0 && !pause(answer.chunk_gap)) return false;
                  if (!put(answer.chunks[i])) return false;
                }
              }
              // Sends the closing chunk; without it httplib would call the provider again and
              // repeat the body.
              sink.done();
              return true;
            });
        break;
      case Answer::Kind::ShortBody:
        if (answer.next_chunk) {
          // httplib keeps calling until the declared length is written. An empty piece writes
          // nothing and just leads to another call, while nullopt breaks off.
          res.set_content_provider(answer.declared_length, content_type,
                                   [next = answer.next_chunk](size_t, size_t, httplib::DataSink& sink) {
                                     auto piece = next();
                                     if (!piece) return false;
                                     return piece->empty() || sink.write(piece->data(), piece->size());
                                   });
          break;
        }
        res.set_content_provider(answer.declared_length, content_type,
                                 [body = answer.body](size_t offset, size_t length, httplib::DataSink& sink) {
                                   // For 3 bytes declared as 10, the first call writes 3 and the
                                   // second comes with offset 3 and stops, so the client misses 7.
                                   if (offset >= body.size()) return false;  // ends the connection
                                   sink.write(body.data() + offset, std::min(length, body.size() - offset));
                                   return true;
                                 });
        break;
    }
  }
};

FakeServer::FakeServer() : state_(std::make_shared<State>()) {
  ::signal(SIGPIPE, SIG_IGN);
  auto* st = state_.get();
  // Captures the plain pointer: the server lives inside State, so a shared one held by its own
  // handler would keep State alive forever.
  auto handler = [st](const httplib::Request& req, httplib::Response& res) { st->serve(req, res); };
  // httplib does no routing here. Each method accepts every path, and find_route() decides.
  const std::string all = ".*";
  st->server.Get(all, handler);
  st->server.Post(all, handler);
  st->server.Put(all, handler);
  st->server.Patch(all, handler);
  st->server.Delete(all, handler);
  st->server.Options(all, handler);
  // One request per connection: an idle kept-alive connection would hold the destructor
  // for the whole keep-alive time-out.
  st->server.set_keep_alive_max_count(1);
  // Binding happens on this thread, so port_ is known, and a failure thrown, before the loop
  // starts.
  port_ = st->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  st->server.widen_backlog();
  st->thread = std::thread([st] { st->server.listen_after_bind(); });
  // stop() is a no-op until the loop runs; wait for it so the destructor can end it.
  while (!st->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    // Set under stop_mutex so that a pause cannot check the flag and then miss the notification.
    // The waiting answers have to be woken before the join, which would otherwise last until their
    // delays run out.
    std::lock_guard lock(state_->stop_mutex);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

FakeServer& FakeServer::add(std::string method, std::string path, bool pattern, std::vector<Answer> answers,
                            AnswerHandler handler) {
  // serve() takes the list's size minus one, which would wrap around for an empty list.
  if (!handler && answers.empty()) throw std::invalid_argument("fake server: a route needs an answer");
  State::Route route;
  route.method = std::move(method);
  route.path = std::move(path);
  route.pattern = pattern;
  // Compiled before the lock is taken, so a malformed pattern throws and leaves the routes as they
  // were.
  if (pattern) route.re = std::regex(route.path, std::regex::ECMAScript);
  route.answers = std::move(answers);
  route.handler = std::move(handler);
  std::lock_guard lock(state_->mutex);
  // Scripting an exact route again replaces the old one and starts its answers from the first.
  // Patterns are only appended, so an older pattern that matches keeps winning.
  if (!pattern) {
    auto& routes = state_->routes;
    std::erase_if(routes, [&](const State::Route& r) {
      return !r.pattern && r.method == route.method && r.path == route.path;
    });
  }
  state_->routes.push_back(std::move(route));
  return *this;
}

FakeServer& FakeServer::on(std::string method, std::string path, Answer answer) {
  // A list of one, so the same answer serves every request.
  return add(std::move(method), std::move(path), false, {std::move(answer)}, {});
}
FakeServer& FakeServer::on(std::string method, std::string path, std::vector<Answer> answers) {
  return add(std::move(method), std::move(path), false, std::move(answers), {});
}
FakeServer& FakeServer::on(std::string method, std::string path, AnswerHandler handler) {
  return add(std::move(method), std::move(path), false, {}, std::move(handler));
}
FakeServer& FakeServer::on_pattern(std::string method, std::string pattern, Answer answer) {
  return add(std::move(method), std::move(pattern), true, {std::move(answer)}, {});
}
FakeServer& FakeServer::on_pattern(std::string method, std::string pattern, std::vector<Answer> answers) {
  return add(std::move(method), std::move(pattern), true, std::move(answers), {});
}
FakeServer& FakeServer::on_pattern(std::string method, std::string pattern, AnswerHandler handler) {
  return add(std::move(method), std::move(pattern), true, {}, std::move(handler));
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

size_t FakeServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// Counts from the server's start, not from this call: after two requests, asking for 3 waits for
// one more, and asking for 2 returns true at once. False means the time ran out.
bool FakeServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

// ---------------------------------------------------------------------------------------

StalledPort::StalledPort() {
  listener_ = loopback_socket(&port_);
  // Backlog 0 holds one finished handshake; once it is taken, the kernel drops further SYNs.
  if (::listen(listener_, 0) != 0) throw std::runtime_error("listen() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // The first connection fills the queue and the other two are left hanging in their handshake.
  // The sockets do not block, so connect returns at once and its result is not needed.
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept open and never accepted, so the queue stays full for as long as this object lives.
    fillers_.push_back(fd);
    if (i == 0) {
      // Waits up to a second for the first handshake, so that the slot is taken before a test
      // connects.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
  }
}

StalledPort::~StalledPort() {
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

std::string StalledPort::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The kernel picks a free port, and the socket is closed without ever listening, so connecting is
// refused unless something else binds that port later.
int closed_port() {
  int port = 0;
  int fd = loopback_socket(&port);
  ::close(fd);
  return port;
}

}  // namespace calderix::testing
