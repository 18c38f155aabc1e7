// Stop during a node's wait: network waits end when Stop is pressed (or the bridge's stop
// flag is set) instead of when a slow server finally answers, and a stopped encode leaves
// no partial output behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "core/util/log.h"
#include "core/util/process.h"
#include "fakes/fake_server.h"
#include "fakes/test_support.h"
#include "flow.h"

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using calderix::testing::Answer;
using calderix::testing::FakeServer;
using testing::Flow;

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }

  // Runs the flow on a thread; once `begun` holds, `stop` is called. Gives the result and
  // how long the run took after the stop.
  std::pair<RunResult, std::chrono::steady_clock::duration> run_and_stop(Flow& f, const std::function<bool()>& begun,
                                                                           const std::function<void()>& stop) {
    auto done = std::async(std::launch::async, [&] { return f.run(); });
    for (int i = 0; i < 4000 && !(f.engine && begun()); ++i) std::this_thread::sleep_for(5ms);
    auto stopped_at = std::chrono::steady_clock::now();
    stop();
    // The server answers after 20 s: a run back well before that was ended by the stop.
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    RunResult r = done.get();
    return {r, std::chrono::steady_clock::now() - stopped_at};
  }
  calderix::testing::TempDir tmp;
};

TEST_F(StopTest, StopEndsAnHttpRequestToASlowServer) {
  FakeServer server;
  server.on("GET", "/slow", Answer::text("late").after(20s));
  Flow f;
  f.services.respond = [](const http::Request& r) { return http::send(r); };
  auto& url = f.emit(server.base_url() + "/slow");
  auto& request = f.add("api_request", {{"timeout", 60}});
  auto& after = f.add("manual_input", {{"text", "later"}});
  f.connect(url, "value", request, "url");
  f.connect(request, "success", after, "trigger");
  auto [r, took] = run_and_stop(f, [&] { return server.request_count() == 1; }, [&] { f.engine->cancel(); });
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(Flow::out(r, request)["success"], "false");
  EXPECT_FALSE(r.outputs.contains(after.id));
}

// Stop during a Sleep or Wait node ends its pause: a bot that waits ten minutes between two
// steps is not left "Stopping..." for the rest of them; what comes after does not run.
TEST_F(StopTest, StopEndsASleepOrWaitNodesPause) {
  struct Case {
    const char* type;
    Json settings;
  } cases[] = {{"sleep", {{"delay_seconds", 600}, {"message", "between uploads"}}}, {"wait", {{"duration", 600}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Flow f;
    auto& first = f.emit(Json("clip"));
    auto& pause = f.add(c.type, c.settings);
    auto& after = f.add("text_template", {{"template", "after {{var1}}"}});
    f.connect(first, "value", pause, "input");
    f.connect(pause, "output", after, "var1");
    const auto begun = std::chrono::steady_clock::now();
    auto [r, took] = run_and_stop(f, [&] { return std::chrono::steady_clock::now() - begun > 300ms; },
                                  [&] { f.engine->cancel(); });
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    EXPECT_FALSE(r.outputs.contains(after.id));
  }
}

// Stop during a loop's pause between items ends the pause: the run is back within 1 s, the
// loop's record counting the items that completed.
TEST_F(StopTest, StopEndsALoopsPauseBetweenItems) {
  Flow f;
  auto& items = f.emit(Json{"a", "b", "c"});
  auto& loop = f.add("loop", {{"delay_ms", 20000}});
  auto& each = f.add("text_template", {{"template", "item {{var1}}"}});
  f.connect(items, "value", loop, "items");
  f.connect(loop, "current_item", each, "var1");
  // The first item takes no time: 300 ms in, the loop waits in its pause.
  const auto begun = std::chrono::steady_clock::now();
  auto [r, took] = run_and_stop(f, [&] { return std::chrono::steady_clock::now() - begun > 300ms; },
                                [&] { f.engine->cancel(); });
  EXPECT_LT(took, 1s);
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(Flow::out(r, each).at("result"), "item a");
  EXPECT_EQ(Flow::last_log(r, loop).message, "Loop completed: 1 items processed");
}

TEST_F(StopTest, TheBridgesStopFlagOrStopEndsAWaitForABrowserResult) {
  struct Case {
    const char* type;
    bool by_flag;  // the extension's stop flag; else Stop
  } cases[] = {{"browser_control", true}, {"browser_control", false}, {"browser_action", true},
               {"browser_extract", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.by_flag ? " by the stop flag" : " by Stop"));
    FakeServer bridge;
    bridge.on("POST", "/api/v1/browser/command", Answer::json({{"status", "queued"}, {"commandId", "cmd_00000001"}}));
    bridge.on("GET", "/api/v1/browser/result/cmd_00000001", Answer::json({{"success", true}}).after(20s));
    std::atomic<bool> flag{false};
    Flow f;
    f.services.api_base = bridge.base_url();
    f.services.respond = [](const http::Request& r) { return http::send(r); };
    f.services.browser_stopped = [&](const std::string& token) { return token == "tok_stop" && flag.load(); };
    auto& node = f.add(c.type, {{"token", "tok_stop"}, {"selector", "a.item"}});
    auto [r, took] = run_and_stop(
        f, [&] { return bridge.request_count() == 2; },
        [&] {
          if (c.by_flag)
            flag = true;
          else
            f.engine->cancel();
        });
    EXPECT_LT(took, 5s);
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    EXPECT_EQ(Flow::out(r, node)["success"], "false");
  }
}

TEST_F(StopTest, AStoppedEncodeLeavesNoPartialOutput) {
  const fs::path input = tmp.path() / "clip.mp4";
  auto made = process::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1", "-c:v",
                                      "libx264", "-pix_fmt", "yuv420p", input.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  const fs::path output = tmp.path() / "clip_processed.mp4";
  Flow f;
  auto& path = f.emit(input.string());
  // Real-time and looping for ever: it only ends when stopped.
  auto& encode = f.add("ffmpeg_command",
                       {{"use_gpu", "cpu"},
                        {"command", "-re -stream_loop -1 -i {input} -c:v libx264 -preset ultrafast -flush_packets 1 -f mpegts {output}"}});
  f.connect(path, "value", encode, "input_file");
  std::error_code ec;
  auto [r, took] = run_and_stop(
      f, [&] { return fs::exists(output, ec) && fs::file_size(output, ec) > 0; }, [&] { f.engine->cancel(); });
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.status, RunStatus::Cancelled);
  EXPECT_EQ(Flow::out(r, encode)["output_file"], "");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(fs::exists(input));
}

}  // namespace
}  // namespace calderix::workflow
