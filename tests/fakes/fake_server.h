#pragma once
// A scripted HTTP server on 127.0.0.1 for tests of anything that talks to an outside
// service. It binds port 0, serves on its own threads and stops in its destructor.
//
//   FakeServer server;
//   server.on("POST", "/v1/items", {Answer::status(429), Answer::json({{"id", 1}})});
//   client.base = server.base_url();
//   ...
//   auto seen = server.requests();
//
// A route not scripted answers 404 with a body naming it. Delays and streamed answers end
// early when the server stops, so a test never waits for a sleeping answer.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calderix::testing {

using FieldList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // as sent: path and raw (still escaped) query
  FieldList query;     // decoded query parameters, sorted by name (as httplib keeps them)
  FieldList headers;   // sorted by name, case-insensitively
  std::string body;
  std::vector<std::string> matches;  // capture groups of a pattern route ([0] = whole path)

  // Case-insensitive; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // First value of a query parameter; "" when absent.
  std::string param(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  nlohmann::ordered_json json() const;
};

struct Answer {
  enum class Kind {
    Full,       // status, headers, body
    Drop,       // close the connection without answering
    Chunked,    // Transfer-Encoding: chunked, pieces sent one by one
    ShortBody,  // Content-Length says `declared_length`, then the connection closes early
  };

  Kind kind = Kind::Full;
  int status = 200;
  FieldList headers;
  std::string body;
  std::string content_type = "text/plain";
  std::chrono::milliseconds delay{0};  // before anything is sent

  std::vector<std::string> chunks;            // Chunked
  std::chrono::milliseconds chunk_gap{0};     // Chunked: pause before each piece but the first
  // Chunked: when set, called for each next piece (it may block, e.g. until the test lets
  // it go on); nullopt ends the body. Used instead of `chunks`.
  std::function<std::optional<std::string>()> next_chunk;
  size_t declared_length = 0;                 // ShortBody

  static Answer text(std::string body, int status = 200);
  static Answer json(const nlohmann::ordered_json& body, int status = 200);
  static Answer with_status(int status, std::string body = "");
  static Answer redirect(std::string location, int status = 302);
  static Answer drop();
  static Answer chunked(std::vector<std::string> chunks,
                        std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  static Answer chunked_from(std::function<std::optional<std::string>()> next_chunk);
  static Answer short_body(std::string body, size_t declared_length);
  // Content-Length `length`, the body pulled piece by piece from `next_chunk` (which may
  // block); the connection ends when it returns nullopt.
  static Answer sized_from(size_t length, std::function<std::optional<std::string>()> next_chunk);

  Answer& header(std::string name, std::string value);
  Answer& type(std::string content_type);
  Answer& after(std::chrono::milliseconds d);
};

using AnswerHandler = std::function<Answer(const RecordedRequest&)>;

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Scripts a route. `method` is "GET", "POST", ... or "*" for any; `path` is matched
  // exactly (without the query). A later script for the same method and path replaces the
  // earlier one. A list of answers is given out one per call; the last one repeats.
  FakeServer& on(std::string method, std::string path, Answer answer);
  FakeServer& on(std::string method, std::string path, std::vector<Answer> answers);
  FakeServer& on(std::string method, std::string path, AnswerHandler handler);
  // Same with an ECMAScript regex that must match the whole path. Exact routes are tried
  // first, then patterns in the order they were added.
  FakeServer& on_pattern(std::string method, std::string pattern, Answer answer);
  FakeServer& on_pattern(std::string method, std::string pattern, std::vector<Answer> answers);
  FakeServer& on_pattern(std::string method, std::string pattern, AnswerHandler handler);

  // Every request so far, in arrival order (a copy).
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Blocks until at least `n` requests arrived or the time is up; true when they did.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  FakeServer& add(std::string method, std::string path, bool pattern, std::vector<Answer> answers,
                  AnswerHandler handler);

  std::shared_ptr<State> state_;
  int port_ = 0;
};

// A port that accepts no connection at all (its listen queue is full), so a connect
// attempt hangs until the client's connect time-out: for testing those.
class StalledPort {
 public:
  StalledPort();
  ~StalledPort();
  StalledPort(const StalledPort&) = delete;
  StalledPort& operator=(const StalledPort&) = delete;
  int port() const { return port_; }
  std::string base_url() const;

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// A loopback port nobody listens on (connecting is refused).
int closed_port();

}  // namespace calderix::testing
