#pragma once
// A scripted websocket server on 127.0.0.1 (plain ws://) for tests of the Edge read-aloud
// client. It binds port 0 and serves connections one after another on its own thread; the
// destructor ends whatever connection is open and joins.
//
//   FakeWsServer server;
//   server.on_connect([](WsSession& s) { auto config = s.read_text(); ... s.send_binary(...); });
//   settings.endpoint = server.base_url() + "/edge/v1";
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calderix::testing {

struct WsUpgrade {
  std::string target;                                        // path and raw query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string header(std::string_view name) const;          // case-insensitive; "" when absent
  std::string param(std::string_view name) const;           // decoded query value; "" when absent
  std::string path() const;
};

class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual const WsUpgrade& upgrade() const = 0;
  // The next text message (recorded); nullopt when the client closed or the link broke.
  virtual std::optional<std::string> read_text() = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  virtual void close() = 0;  // websocket close handshake
  virtual void drop() = 0;   // cut the TCP connection without a close frame
};

using WsHandler = std::function<void(WsSession&)>;

// How to answer an upgrade: status 0 accepts; anything else is sent as a plain HTTP
// answer with these headers.
struct WsUpgradeAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};
using WsUpgradeDecider = std::function<WsUpgradeAnswer(const WsUpgrade&)>;

class FakeWsServer {
 public:
  FakeWsServer();
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "ws://127.0.0.1:<port>"

  // Runs for every accepted websocket; when it returns the connection is closed politely.
  void on_connect(WsHandler handler);
  // Answers every upgrade with this HTTP status instead (0 accepts again).
  void refuse_upgrade(int status);
  // Decides per upgrade (replaces refuse_upgrade).
  void on_upgrade(WsUpgradeDecider decider);

  std::vector<WsUpgrade> upgrades() const;
  std::vector<std::string> messages() const;  // text messages read by handlers, in order
  std::size_t connection_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// The Edge read-aloud service's side of one session: a binary audio frame (two length
// bytes, its headers, the bytes), a text frame of `path`, and a whole turn that reads the
// config and SSML messages and streams `audio` between turn.start and turn.end.
std::string edge_audio_frame(const std::string& bytes);
std::string edge_text_frame(const std::string& path, const std::string& body = "{}");
void edge_speak(WsSession& s, const std::vector<std::string>& audio);

// The bytes of a short real MP3 (24 kHz mono, like the service's) of a tone, made with ffmpeg.
std::string tiny_mp3(int frequency = 440, double seconds = 0.3);

}  // namespace calderix::testing
