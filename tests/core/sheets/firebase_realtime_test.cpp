/*
 * Runs FirebaseRealtimeStream against a fake server that plays scripted event-stream answers.
 * start_stream blocks its caller until the stream ends and calls the put and patch handlers from
 * there, so most tests call it directly and check the results afterwards; the last one gives it a
 * thread of its own in order to stop it midway. An id stays registered for as long as its read is
 * running, even after a stop has made it inactive.
 */
#include "core/sheets/firebase_realtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sheets/firebase_config.h"
#include "core/util/log.h"
#include "fakes/fake_server.h"

namespace calderix::sheets {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;
using namespace std::chrono_literals;

class FirebaseStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_default_output(false);
    reset_firebase_config_for_testing();
    set_firebase_config("AIzaStreamKey42", server_.base_url());
  }
  void TearDown() override {
    reset_firebase_config_for_testing();
    log::set_default_output(true);
  }
  // Handlers run on the thread inside start_stream while a test may poll from another, so the list
  // is locked and get() hands out a copy.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& s) {
      std::lock_guard lock(mutex);
      calls.push_back(s);
    }
    std::vector<std::string> get() {
      std::lock_guard lock(mutex);
      return calls;
    }
  };
  // The handler keeps a reference to seen, which must therefore outlive the stream; kind is
  // copied.
  StreamHandler recorder(Seen& seen, const std::string& kind) {
    return [&seen, kind](const std::string& path, const json& data) { seen.add(kind + " " + path + " " + data.dump()); };
  }
  FakeServer server_;
  FirebaseRealtimeStream streams_;
};

TEST_F(FirebaseStreamTest, EventsSplitAcrossReadsReachTheirHandlersUntilACancel) {
  // A blank line completes an event. The first put is cut inside the word "data" and must be
  // reassembled; the patch spreads its JSON over two data lines, one ending in CRLF, which are
  // joined before parsing. Then come broken JSON, a path whose handler throws, and valid JSON that
  // is not an object; none of them may end the stream. The cancel does end it, so "/late" is never
  // handled.
  server_.on("GET", "/spreadsheets/alice.json",
             Answer::chunked({"event: put\nda", "ta: {\"path\": \"/\", \"data\": {\"a\": 1}}\n", "\n",
                              "event: keep-alive\ndata: null\n\n",
                              "event: patch\ndata: {\"path\": \"/b\",\r\n", "data: \"data\": 2}\n\n",
                              "event: put\ndata: {oops\n\n",
                              "event: put\ndata: {\"path\": \"/boom\", \"data\": null}\n\n",
                              "event: put\ndata: [1, 2]\n\n",
                              "event: cancel\ndata: null\n\n",
                              "event: put\ndata: {\"path\": \"/late\", \"data\": 3}\n\n"},
                             2ms)
                 .type("text/event-stream"));
  Seen seen;
  log::Capture cap;
  streams_.start_stream("spreadsheets/alice", "s1",
                        [&](const std::string& path, const json& data) {
                          // A throwing handler is logged and reading goes on, as the later cancel
                          // being reported shows.
                          if (path == "/boom") throw std::runtime_error("handler failed");
                          seen.add("put " + path + " " + data.dump());
                        },
                        recorder(seen, "patch"));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"put / {\"a\":1}", "patch /b 2"}));
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  EXPECT_EQ(req.header("Cache-Control"), "no-cache");
  EXPECT_EQ(req.param("auth"), "AIzaStreamKey42");
  std::string text = cap.text();
  for (const char* line : {"[FirebaseStream] Starting stream: s1 -> spreadsheets/alice",
                           "[FirebaseStream] Event: put at /", "[FirebaseStream] Event: patch at /b",
                           "[FirebaseStream] Invalid JSON: {oops", "[FirebaseStream] Process error: handler failed",
                           "[FirebaseStream] Access denied for s1", "[FirebaseStream] Stream s1 stopped"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("keep-alive"), std::string::npos);
  EXPECT_EQ(text.find("/late"), std::string::npos);
  // The key travels in the auth parameter checked above, yet must not appear in the log.
  EXPECT_EQ(text.find("AIzaStreamKey42"), std::string::npos);
  EXPECT_FALSE(streams_.is_stream_registered("s1"));
}

TEST_F(FirebaseStreamTest, RefusedReadEndsTheStreamAndFreesTheId) {
  // Answers are used in turn: the first request is refused with 401, the second has its connection
  // dropped.
  server_.on("GET", "/x.json",
             std::vector<Answer>{Answer::json({{"error", "Permission denied"}}, 401), Answer::drop()});
  log::Capture cap;
  streams_.start_stream("x", "s");
  EXPECT_TRUE(cap.contains("[FirebaseStream] Error: 401\n"));
  EXPECT_TRUE(cap.contains("[FirebaseStream] Stream s stopped"));
  EXPECT_FALSE(streams_.is_stream_registered("s"));
  streams_.start_stream("x", "s");  // the id is free again; this time the connection drops
  EXPECT_TRUE(cap.contains("[FirebaseStream] Error in stream s: "));
  // One request per start: neither failure is retried within start_stream.
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_FALSE(cap.contains("AIzaStreamKey42"));
}

TEST_F(FirebaseStreamTest, UnconfiguredDatabaseRegistersNothing) {
  // Undoes the configuration made in SetUp.
  reset_firebase_config_for_testing();
  log::Capture cap;
  streams_.start_stream("x", "s");
  EXPECT_TRUE(cap.contains("[FirebaseStream] Not configured, skipping stream"));
  EXPECT_FALSE(streams_.is_stream_active("s"));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(FirebaseStreamTest, StopTakesEffectAtTheNextLineAndASecondStartIsRefused) {
  // Shared with the server's thread, which may still ask for a chunk after the test body
  // has returned (its client is gone by then).
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  // The first call delivers one event at once; later calls wait for the release, or five seconds
  // at most so that the server's thread cannot hang. The second and third calls send "/after", and
  // the fourth finds step at 4 and ends the stream.
  server_.on("GET", "/live.json", Answer::chunked_from([gate]() -> std::optional<std::string> {
               std::unique_lock lock(gate->m);
               if (gate->step++ == 0) return std::string("event: put\ndata: {\"path\": \"/\", \"data\": 1}\n\n");
               gate->cv.wait_for(lock, 5s, [&] { return gate->released; });
               if (gate->step > 3) return std::nullopt;
               return std::string("event: put\ndata: {\"path\": \"/after\", \"data\": 2}\n\n");
             }));
  Seen seen;
  log::Capture cap;
  std::thread reader([&] { streams_.start_stream("live", "s", recorder(seen, "put")); });
  // Waits up to 2.5 seconds (500 times 5 ms) for the first event, which proves the reader is
  // connected and inside its loop.
  for (int i = 0; i < 500 && seen.get().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(seen.get().size(), 1u);
  EXPECT_TRUE(streams_.is_stream_active("s"));

  // Returns at once on this thread, because the id is taken, and sends no request.
  streams_.start_stream("live", "s");
  EXPECT_TRUE(cap.contains("[FirebaseStream] Stream s already running"));
  EXPECT_EQ(server_.request_count(), 1u);

  // Stopping comes before the release, while the server is holding back data. It only marks the
  // stream inactive; the reader notices at the next line it receives, so until then the id stays
  // registered.
  streams_.stop_stream("s");
  EXPECT_TRUE(cap.contains("[FirebaseStream] Stopping stream: s"));
  EXPECT_FALSE(streams_.is_stream_active("s"));
  EXPECT_TRUE(streams_.is_stream_registered("s"));
  {
    std::lock_guard lock(gate->m);
    gate->released = true;
  }
  gate->cv.notify_all();
  // start_stream has returned once the join completes, so the checks below see the final state.
  reader.join();
  EXPECT_EQ(seen.get().size(), 1u);  // the line after the stop is not handled
  EXPECT_FALSE(streams_.is_stream_registered("s"));
  // Ending by request must not be reported as a failure.
  EXPECT_FALSE(cap.contains("Error in stream"));
  EXPECT_TRUE(cap.contains("[FirebaseStream] Stream s stopped"));
}

}  // namespace
}  // namespace calderix::sheets
