// The workflow editor's runs go through the run service, the path a bot's run takes: the
// same events for the editor's run and a bot's run of one document, and stop through it.
#include <QPlainTextEdit>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/util/secrets.h"
#include "fakes/gate_workflow.h"
#include "studio/bots/bot_manager.h"
#include "ui/workflow/workflow_view_fixture.h"
#include "workflow/workflow_document.h"
#include "workflow/wiring.h"

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

// The editor's runs go through the run service, the path a bot's run takes: a service over
// a bot store of the test's own, and every event it passes on kept in order.
class EditorRunServiceTest : public WorkflowViewTest {
 protected:
  void SetUp() override {
    WorkflowViewTest::SetUp();
    gate_slot() = &gate_;
    bots::BotManagerOptions b;
    b.dir = dir_.path() / ".cache";
    b.secrets = std::make_shared<MemorySecretStore>();
    store_ = std::make_unique<bots::BotManager>(b);
    bots::RunServiceOptions r;
    r.store = store_.get();
    r.types = [] { return calderix::testing::types_with_gate(); };
    r.extension = [](const std::string&) { return std::nullopt; };
    r.engine.debug_lines = false;
    service_ = std::make_unique<bots::BotRunService>(std::move(r));
    listener_ = service_->subscribe([this](const bots::RunEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
    WorkflowView::Options o;
    o.runs = service_.get();
    open_view(o);
  }
  void TearDown() override {
    gate_.release();
    view_.reset();
    service_->unsubscribe(listener_);
    service_.reset();
    store_.reset();
    gate_slot() = nullptr;
    WorkflowViewTest::TearDown();
  }

  static calderix::testing::Gate*& gate_slot() { return calderix::testing::gate_slot(); }

  // The events of one run, as text: node records, engine steps, the end and (with `lines`)
  // the log lines without their time.
  std::vector<std::string> trace(const std::string& run_id, bool lines) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.run_id != run_id) continue;
      using Kind = bots::RunEvent::Kind;
      if (e.kind == Kind::Node)
        out.push_back("node " + e.log.node_name + " | " + std::string(workflow::log_status_text(e.log.status)) + " | " +
                      e.log.message);
      if (e.kind == Kind::Progress) out.push_back(fmt::format("step {}/{} {}", e.current, e.total, e.message));
      if (e.ended())
        out.push_back(fmt::format("end {} {} {}", bots::bot_run_status_text(e.status),
                                  e.result ? workflow::run_status_text(*e.result) : "", e.failed_nodes));
      if (lines && e.kind != Kind::Status) out.push_back("line " + e.line.text.substr(e.line.text.find("] ") + 2));
    }
    return out;
  }
  // The id of the editor's latest run (its events carry no bot).
  std::string editor_run() {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (!it->bot) return it->run_id;
    return {};
  }
  std::vector<bots::RunEvent> events_of(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    std::vector<bots::RunEvent> out;
    for (const auto& e : events_)
      if (e.run_id == run_id) out.push_back(e);
    return out;
  }

  calderix::testing::Gate gate_;
  std::unique_ptr<bots::BotManager> store_;
  std::unique_ptr<bots::BotRunService> service_;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<bots::RunEvent> events_;
};

TEST_F(EditorRunServiceTest, TheEditorsRunAndABotsRunOfOneDocumentPassTheSameEvents) {
  // A reader of a file that is not there feeds a writer: the reader fails, the writer is skipped.
  auto types = calderix::testing::types_with_gate();
  auto reader = types->create("file_reader");
  reader->config.set("file_path", (out_dir_ / "gone.txt").string());
  auto writer = types->create("write_text");
  writer->config.set("full_path", (out_dir_ / "copy.txt").string());
  const workflow::Json failing = {{"nodes", workflow::Json::array({reader->to_dict(), writer->to_dict()})},
                                  {"connections", workflow::Json::array({calderix::testing::wire(*reader, "content", *writer, "content")})}};
  struct Case {
    const char* name;
    workflow::Json document;
    QString status;
  } cases[] = {
      {"completes", calderix::testing::greeting_document(out_dir_ / "hello.txt"), QStringLiteral("✅ Completed")},
      {"a node fails", failing, QStringLiteral("⚠️ Completed with 1 failed node(s)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_->replace_canvas(workflow::load_workflow(c.document, *calderix::testing::types_with_gate()));
    on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
    click_child(view_.get(), "runButton");
    ASSERT_TRUE(view_->wait_for_run(20000));
    EXPECT_EQ(view_->status_text(), c.status);
    const std::string editor_id = editor_run();
    ASSERT_FALSE(editor_id.empty());

    bots::Bot bot = store_->create_bot(std::string("Bot ") + c.name, view_->document());
    ASSERT_EQ(service_->start(bot.id).outcome, bots::StartOutcome::Started);
    service_->wait_idle();

    const auto editor_events = trace(editor_id, false);
    EXPECT_GE(editor_events.size(), 6u);
    EXPECT_EQ(editor_events, trace(bot.id, false));
    // The run's own lines are the bot's from the loading on; the bot's banner comes first.
    const auto editor_lines = trace(editor_id, true);
    const auto bot_lines = trace(bot.id, true);
    ASSERT_LE(editor_lines.size(), bot_lines.size());
    EXPECT_TRUE(std::equal(editor_lines.begin(), editor_lines.end(),
                           bot_lines.end() - static_cast<std::ptrdiff_t>(editor_lines.size())));
    // The editor shows the node lines as the service worded them.
    const QString log = view_->log_text();
    for (const auto& e : events_of(editor_id))
      if (e.kind == bots::RunEvent::Kind::Node) {
        EXPECT_TRUE(log.contains(QString::fromStdString(e.line.text))) << e.line.text;
      }
    // Only the bot's run is recorded; the editor's is no bot's state.
    EXPECT_EQ(store_->get_bot_history(bot.id).size(), 1u);
    EXPECT_TRUE(store_->get_bot_history(editor_id).empty());
    const auto with_state = service_->bots_with_state();
    EXPECT_EQ(std::find(with_state.begin(), with_state.end(), editor_id), with_state.end());
  }
}

TEST_F(EditorRunServiceTest, StopInTheEditorStopsTheRunThroughTheService) {
  workflow::Json document = calderix::testing::greeting_document(out_dir_ / "hello.txt", /*gated=*/true);
  view_->replace_canvas(workflow::load_workflow(document, *calderix::testing::types_with_gate()));
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  click_child(view_.get(), "runButton");
  gate_.wait_entered();
  ASSERT_TRUE(view_->is_running());
  const std::string id = editor_run();
  ASSERT_FALSE(id.empty());
  click_child(view_.get(), "stopButton");
  auto lines = trace(id, true);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "line ⏹ Stopping..."), lines.end());
  gate_.release();
  ASSERT_TRUE(view_->wait_for_run(20000));
  EXPECT_EQ(view_->status_text(), QStringLiteral("⏹️ Cancelled"));
  EXPECT_TRUE(view_->log_text().contains(QStringLiteral("⏹️ Workflow: Workflow cancelled by user")));
  EXPECT_FALSE(view_->log_text().contains(QStringLiteral("Manual Input: Executing node")));
  EXPECT_FALSE(std::filesystem::exists(out_dir_ / "hello.txt"));
  lines = trace(id, false);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "end cancelled cancelled 0");
}


}  // namespace
}  // namespace calderix::ui
