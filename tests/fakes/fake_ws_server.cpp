/*
 * Accepts loopback connections one at a time on a single thread and takes each through an HTTP
 * upgrade and then a test's handler. The request is read and logged first, the decider may refuse
 * it, and otherwise the handshake is finished and the handler talks through a Session until it
 * returns. The server object and the thread share one State, whose mutex guards the scripts and
 * the logs. The helpers at the end build speech-service frames and a real MP3 for handlers to
 * send.
 */
#include "fakes/fake_ws_server.h"

#include "core/util/process.h"
#include "fakes/test_support.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

namespace calderix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Sizes are compared first because the three-iterator std::equal would read past a shorter b. The
// unsigned char casts matter because tolower is undefined for most negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Turns a%20b+c into "a b c". A percent sign without two hex digits after it is kept as it stands,
// so stoi only sees valid hex.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = std::string(s.substr(i + 1, 2));
      if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
          std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

}  // namespace

std::string WsUpgrade::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return "";
}

std::string WsUpgrade::path() const { return target.substr(0, target.find('?')); }

// Names are decoded before they are compared, and the first match wins. For /p?a=1&b=x%20y, asking
// for b skips a=1 and gives "x y"; a field without an equals sign gives an empty string.
std::string WsUpgrade::param(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    auto eq = field.find('=');
    if (percent_decode(field.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : percent_decode(field.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Owned jointly by the server and its thread's lambda. The mutex covers the members declared below
// it; stopping is atomic because the loop reads it without the lock.
struct FakeWsServer::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  WsHandler handler;
  WsUpgradeDecider decider;
  std::vector<WsUpgrade> upgrades;
  std::vector<std::string> messages;
  std::size_t connections = 0;
  int current_fd = -1;
};

namespace {

// Borrows the stream and State from serve, so a handler must not keep the session after it
// returns. gone_ latches on the first failure, close or drop; from then on reads give nullopt and
// sends do nothing. Neither it nor the stream is locked, so use a session from the handler's own
// thread.
class Session final : public WsSession {
 public:
  Session(websocket::stream<tcp::socket>& ws, WsUpgrade upgrade, FakeWsServer::State& state)
      : ws_(ws), upgrade_(std::move(upgrade)), state_(state) {}

  const WsUpgrade& upgrade() const override { return upgrade_; }

  std::optional<std::string> read_text() override {
    if (gone_) return std::nullopt;
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      gone_ = true;
      return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    // Locked only after the blocking read, so messages() can be called while a handler waits for
    // the client.
    std::lock_guard lock(state_.mutex);
    state_.messages.push_back(text);
    return text;
  }

  void send_text(const std::string& text) override { send(text, false); }
  void send_binary(const std::string& bytes) override { send(bytes, true); }

  void close() override {
    if (gone_) return;
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    gone_ = true;
  }

  void drop() override {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    gone_ = true;
  }

  bool gone() const { return gone_; }

 private:
  void send(const std::string& data, bool binary) {
    if (gone_) return;
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(asio::buffer(data), ec);
    if (ec) gone_ = true;
  }

  websocket::stream<tcp::socket>& ws_;
  WsUpgrade upgrade_;
  FakeWsServer::State& state_;
  bool gone_ = false;
};

void serve(FakeWsServer::State& st, tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // Read here rather than by the websocket stream, so the decider sees the request before any
  // handshake; accept is later given the parsed request.
  http::read(socket, buffer, request, ec);
  if (ec) return;
  WsUpgrade up;
  up.target = std::string(request.target());
  for (const auto& field : request) up.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  WsHandler handler;
  WsUpgradeDecider decider;
  {
    std::lock_guard lock(st.mutex);
    // Logged before the decision, so refused upgrades count as connections as well.
    st.upgrades.push_back(up);
    ++st.connections;
    // Copied so they run without the lock: they may call the server's own setters and getters, and
    // a change made meanwhile applies from the next connection.
    handler = st.handler;
    decider = st.decider;
  }
  WsUpgradeAnswer answer = decider ? decider(up) : WsUpgradeAnswer{};
  if (answer.status != 0) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
    response.set(http::field::content_type, "text/plain");
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = "refused";
    response.prepare_payload();
    response.keep_alive(false);
    http::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept(request, ec);
  if (ec) return;
  Session session(ws, std::move(up), st);
  if (handler) handler(session);
  // Does nothing when the handler already closed or dropped; without a handler the websocket is
  // accepted and closed at once.
  session.close();
}

}  // namespace

FakeWsServer::FakeWsServer() : state_(std::make_shared<State>()) {
  auto& st = *state_;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  st.acceptor.open(endpoint.protocol());
  st.acceptor.set_option(tcp::acceptor::reuse_address(true));
  st.acceptor.bind(endpoint);
  st.acceptor.listen();
  // Port 0 let the system choose, so the real number is read back. Listening starts before the
  // thread does, so a client can connect as soon as the constructor returns.
  port_ = st.acceptor.local_endpoint().port();
  st.thread = std::thread([state = state_] {
    auto& s = *state;
    while (!s.stopping) {
      beast::error_code ec;
      tcp::socket socket(s.ioc);
      s.acceptor.accept(socket, ec);
      if (ec || s.stopping) break;
      {
        std::lock_guard lock(s.mutex);
        s.current_fd = socket.native_handle();
      }
      serve(s, std::move(socket));
      std::lock_guard lock(s.mutex);
      s.current_fd = -1;
    }
  });
}

FakeWsServer::~FakeWsServer() {
  auto& st = *state_;
  st.stopping = true;
  {
    // Wakes the blocking accept and any read of the open connection.
    std::lock_guard lock(st.mutex);
    if (st.current_fd >= 0) ::shutdown(st.current_fd, SHUT_RDWR);
    ::shutdown(st.acceptor.native_handle(), SHUT_RDWR);
  }
  // The join waits for a running handler to return, so one that waits on something other than the
  // client can hold up the destructor. The acceptor is closed only afterwards, as the loop still
  // uses it.
  if (st.thread.joinable()) st.thread.join();
  beast::error_code ec;
  st.acceptor.close(ec);
}

std::string FakeWsServer::base_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

void FakeWsServer::on_connect(WsHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FakeWsServer::refuse_upgrade(int status) {
  on_upgrade([status](const WsUpgrade&) { return WsUpgradeAnswer{status, {}}; });
}

void FakeWsServer::on_upgrade(WsUpgradeDecider decider) {
  std::lock_guard lock(state_->mutex);
  state_->decider = std::move(decider);
}

std::vector<WsUpgrade> FakeWsServer::upgrades() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}

std::vector<std::string> FakeWsServer::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::size_t FakeWsServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::string edge_audio_frame(const std::string& bytes) {
  const std::string head = "X-RequestId:abc\r\nContent-Type:audio/mpeg\r\nX-StreamId:1\r\nPath:audio\r\n";
  std::string frame;
  // The header length goes first, high byte first, and leaves out these two bytes: the 68 header
  // bytes here give 0x00 0x44, and the audio starts at offset 70.
  frame.push_back(static_cast<char>(head.size() >> 8));
  frame.push_back(static_cast<char>(head.size() & 0xFF));
  return frame + head + bytes;
}

std::string edge_text_frame(const std::string& path, const std::string& body) {
  // Unlike in the audio frame, a blank line rather than a length marks where the body starts.
  return "X-RequestId:abc\r\nContent-Type:application/json; charset=utf-8\r\nPath:" + path + "\r\n\r\n" + body;
}

void edge_speak(WsSession& s, const std::vector<std::string>& audio) {
  // Both client messages are awaited before the answer starts; their text is ignored here but
  // stays in messages().
  s.read_text();
  s.read_text();
  s.send_text(edge_text_frame("turn.start"));
  s.send_text(edge_text_frame("audio.metadata"));
  for (const auto& a : audio) s.send_binary(edge_audio_frame(a));
  s.send_text(edge_text_frame("turn.end"));
}

std::string tiny_mp3(int frequency, double seconds) {
  TempDir dir;
  const auto out = dir / "tone.mp3";
  // The default arguments give sine=frequency=440:duration=0.300000:sample_rate=24000, as
  // to_string prints six decimals.
  auto made = process::run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "sine=frequency=" + std::to_string(frequency) + ":duration=" +
                                          std::to_string(seconds) + ":sample_rate=24000",
                                      "-ac", "1", "-c:a", "libmp3lame", "-b:a", "48k", out.string()});
  if (!made.ok()) throw std::runtime_error("ffmpeg could not make an MP3: " + made.err + made.error);
  return read_file(out);
}

}  // namespace calderix::testing
