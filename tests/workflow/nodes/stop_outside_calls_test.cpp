// Stop ends every node's outside call: each node that calls a service is run against a
// server on 127.0.0.1 that takes the request and never answers, and the run is stopped once
// the request arrived. The run ends as cancelled at once (not at the call's own time-out,
// 30-330 s) and writes nothing after Stop.
#include <cstdlib>
#include <functional>
#include <future>

#include "core/sheets/sheets_api.h"
#include "fakes/fake_server.h"
#include "nodes_support.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::Answer;
using calderix::testing::FakeServer;
using namespace std::chrono_literals;

struct Case {
  const char* type;
  Json config;
  const char* port;  // the input fed
  Json input;
  const char* env = nullptr;  // the service address variable pointed at the silent server
  bool local_api = false;     // the node reaches the server as the local API
  bool sheet_account = false;  // the sheet creator's account calls the server
};

class StopOutsideCalls : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  TempDir tmp_;
};

TEST_F(StopOutsideCalls, EveryCallingNodeEndsItsCallAtStop) {
  const std::string out_dir = (tmp_ / "speech").string();
  const Json script = Json{{"title", "T"}, {"content", Json::array({Json{{"content", "a"}}})}}.dump();
  const Case cases[] = {
      {"script_generator", {{"api_key", "AIzaSyTESTKEY-0123456789abcdef"}}, "text", "A short story.", "CALDERIX_GEMINI_URL"},
      {"script_generator", {{"api_key", "sk-test-0123456789"}, {"model", "deepseek-chat"}}, "text", "A short story.",
       "CALDERIX_DEEPSEEK_URL"},
      {"gemini_tts", {{"api_key", "AIzaSyTESTKEY-0123456789abcdef"}, {"output_dir", out_dir}}, "text", "Xin chào",
       "CALDERIX_GEMINI_URL"},
      {"api_request", {{"method", "POST"}, {"timeout", 300}}, "body", Json{{"a", 1}}},
      {"transcript", Json::object(), "video_id", "dQw4w9WgXcQ", nullptr, true},
      {"tts", Json::object(), "text", "hello", nullptr, true},
      {"video_download", Json::object(), "url", "https://a.test/v", nullptr, true},
      {"ffmpeg_merge", Json::object(), "video_paths", Json::array({"/x/a.mp4"}), nullptr, true},
      {"sheet_creator", {{"username", "ana"}}, "json_content", script, nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.config.dump());
    std::optional<RunResult> result;
    {
      auto server = std::make_unique<FakeServer>();
      FakeServer& silent = *server;
      silent.on_pattern("*", ".*", Answer::text("late").after(600s));
      if (c.env) ::setenv(c.env, silent.base_url().c_str(), 1);
      Flow f;
      f.services.respond = [](const http::Request& r) { return http::send(r); };
      if (c.local_api) f.services.api_base = silent.base_url();
      if (c.sheet_account) {
        auto* account = f.services.sheets.get();
        account->respond = [account, base = silent.base_url()](const std::string& token, const Json& doc) {
          return sheets::SheetsApiClient(token, base).create_sheet_from_json(doc, {}, "public", account->cancel);
        };
      }
      auto& source = f.emit(c.input);
      auto& node = f.add(c.type, c.config);
      f.connect(source, "value", node, c.port);
      if (std::string(c.type) == "api_request") {
        auto& url = f.emit(silent.base_url() + "/hook");
        f.connect(url, "value", node, "url");
      }
      EngineOptions o;
      o.debug_lines = false;
      o.services = f.services.build();
      WorkflowEngine engine(f.nodes, f.connections, ProgressCallback{}, LogCallback{}, o);
      std::promise<RunResult> finished;
      ASSERT_TRUE(engine.start([&](const RunResult& r) { finished.set_value(r); }));
      EXPECT_TRUE(silent.wait_for_requests(1, 60s)) << "the node called nothing";
      engine.cancel();
      // Far beyond a stop, far short of the call's own time-out.
      auto ended = finished.get_future();
      if (ended.wait_for(20s) == std::future_status::ready) result = ended.get();
      if (c.env) ::unsetenv(c.env);
      if (!result) ADD_FAILURE() << "the run still waits for the server after Stop";
      server.reset();  // lets a call that kept waiting return
      engine.wait();
    }
    if (!result) continue;
    EXPECT_EQ(result->status, RunStatus::Cancelled);
    if (std::string(c.type) == "gemini_tts") {
      EXPECT_TRUE(!fs::exists(out_dir) || fs::is_empty(out_dir)) << "speech was written after Stop";
    }
  }
}

}  // namespace
}  // namespace calderix::workflow::testing
