// Nodes that hand long jobs to the local API meet a busy route (503 with Retry-After): they
// wait and ask again within their own time limit, and Stop ends that wait at once.
#include <chrono>
#include <thread>

#include "fakes/fake_server.h"
#include "nodes_support.h"
#include "workflow/nodes/local_api.h"

namespace calderix::workflow::testing {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;
using namespace std::chrono_literals;

Answer busy(const std::string& family, const std::string& seconds) {
  return Answer::json({{"detail", "Too many " + family + " jobs at once"}}, 503).header("Retry-After", seconds);
}

// Node services that send real requests to `server`.
void point_at(FakeNodeServices& services, const FakeServer& server) {
  services.api_base = server.base_url();
  services.respond = [](const http::Request& r) { return http::send(r); };
}

TEST(BusyLocalApi, NodesWaitForAFreeSlotAndTryAgain) {
  struct Case {
    std::string type, path, family;
    Json inputs, reply;
    std::string output;
  };
  const Case cases[] = {
      {"video_download", "/api/v1/youtube/download", "download", {{"url", "https://a.test/1"}},
       {{"video_path", "/x/a.mp4"}, {"video_id", "a1"}}, "video_path"},
      {"tts", "/api/v1/tts/generate", "speech", {{"text", "hi"}}, {{"audio_path", "/x/a.mp3"}}, "audio_path"},
      {"ffmpeg_merge", "/api/v1/ffmpeg/merge", "merge", {{"video_paths", Json::array({"/x/a.mp4"})}},
       {{"output_path", "/x/m.mp4"}}, "output_path"},
      {"transcript", "/api/v1/transcript/v1", "transcript", {{"video_id", "v1"}}, {{"content", "words"}}, "transcript"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    // "0" still waits a moment rather than asking again at once.
    server.on("*", c.path, {busy(c.family, "0"), busy(c.family, "0"), Answer::json(c.reply)});
    FakeNodeServices services;
    point_at(services, server);
    Json out = run_node(services, c.type, Json::object(), c.inputs);
    EXPECT_EQ(server.request_count(), 3u) << c.type;
    EXPECT_EQ(failure_of(out), "") << c.type;
    Json expected = c.type == "transcript" ? Json::array({{{"video_id", "v1"}, {"transcript", "words"}}})
                                           : c.reply[c.output];
    EXPECT_EQ(out[c.output], expected) << c.type;
    EXPECT_TRUE(services.logged("⏳ Too many " + c.family + " jobs at once: waiting for a free slot")) << c.type;
  }
}

TEST(BusyLocalApi, StopEndsTheWaitAtOnce) {
  FakeServer server;
  server.on("POST", "/api/v1/youtube/download", busy("download", "30"));
  FakeNodeServices services;
  point_at(services, server);
  CancelToken stop;
  auto node = node_types()->create("video_download");
  NodeContext ctx;
  ctx.services = services.build();
  ctx.cancel = &stop;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    server.wait_for_requests(1, 10s);
    std::this_thread::sleep_for(200ms);
    stopped_at = std::chrono::steady_clock::now();
    stop.cancel();
  });
  Json out = node->execute({{"url", "https://a.test/1"}}, ctx);
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(ended - stopped_at, 3s);  // the route asked for 30 s
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_NE(failure_of(out).find("cancelled"), std::string::npos) << failure_of(out);
}

TEST(BusyLocalApi, TheTimeLimitEndsTheWaiting) {
  FakeServer server;
  server.on("POST", "/api/v1/ffmpeg/merge", busy("merge", "1"));
  FakeNodeServices services;
  point_at(services, server);
  NodeContext ctx;
  ctx.services = services.build();
  Json body = Json::object();
  auto begun = std::chrono::steady_clock::now();
  auto r = local_api::call(ctx, http::Method::Post, "/api/v1/ffmpeg/merge", &body, 2500ms);
  auto took = std::chrono::steady_clock::now() - begun;
  // Asked at 0, 1 and 2 s; a fourth try would fall after the limit, so the busy answer is
  // the reply.
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(local_api::reply_problem(r), "Too many merge jobs at once");
  EXPECT_LT(took, 2500ms);
  // A 503 without Retry-After is an answer like any other.
  FakeServer plain;
  plain.on("POST", "/api/v1/ffmpeg/merge", Answer::json({{"detail", "down"}}, 503));
  point_at(services, plain);
  ctx.services = services.build();
  EXPECT_EQ(local_api::call(ctx, http::Method::Post, "/api/v1/ffmpeg/merge", &body, 2500ms).status, 503);
  EXPECT_EQ(plain.request_count(), 1u);
}

}  // namespace
}  // namespace calderix::workflow::testing
