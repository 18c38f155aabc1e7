// The run service: runs a bot's document on its own thread with the store's run records,
// stops it (also before its engine exists), and turns scheduled runs whose check fails
// into failed records instead of dialogs.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "bot_store_fixture.h"
#include "studio/bots/bot_install.h"
#include "studio/bots/bot_run_service.h"
#include "fakes/fake_node_services.h"
#include "fakes/gate_workflow.h"
#include "workflow/workflow_document.h"
#include "workflow/workflow_engine.h"

namespace calderix::bots::testing {
namespace {

using workflow::BaseNode;
using workflow::NodeContext;

using calderix::testing::Gate;
using calderix::testing::gate_slot;
using calderix::testing::greeting_document;
using calderix::testing::types_with_gate;

// Each test gets its own store, fake node services and gate, with one run service built over them.
// A typical test creates a bot, starts it, calls wait_idle() so that the run's thread is done, and
// then compares three places that must agree: the service's state, the store's history and the
// file the document writes. Tests that need to act in the middle of a run put a gate node in the
// document and hold the run there. Time comes from the base fixture's clock, so due times and line
// stamps are exact.
class RunServiceTest : public BotStoreTest {
 protected:
  // The gate goes into its slot before the service exists, so a run that reaches a gate node finds
  // it there. The service only borrows the store and the clock through plain pointers, so both
  // must outlive it.
  void SetUp() override {
    gate_ = std::make_unique<Gate>();
    gate_slot() = gate_.get();
    store_ = open();
    RunServiceOptions o;
    o.store = store_.get();
    o.clock = &clock;
    o.types = [] { return types_with_gate(); };
    // Asked for the last poll time of a browser token. It reads polls_ and extension_throws_ at
    // the moment of the call, so a test can change either one after SetUp. A token absent from
    // polls_ gives nullopt, which is a different answer from an old poll time.
    o.extension = [this](const std::string& token) -> std::optional<std::int64_t> {
      if (extension_throws_) throw std::runtime_error("bridge gone");
      auto it = polls_.find(token);
      if (it == polls_.end()) return std::nullopt;
      return it->second;
    };
    o.engine.services = services_.build();
    o.engine.debug_lines = false;
    service_ = std::make_unique<BotRunService>(std::move(o));
  }
  // The order matters when a failed ASSERT leaves a test early with its run still held at the
  // gate: the release lets that run go on before the service is destroyed. The slot is cleared
  // last, while gate_ itself still lives, so a node finishing late does not find the slot empty.
  // Tests that released the gate themselves simply release it again here.
  void TearDown() override {
    if (gate_) gate_->release();
    service_.reset();
    gate_slot() = nullptr;
  }

  // Gives the log of a bot without the time stamps, so tests can compare whole lines. In
  // "[12:00:00] Text" the first "] " is at index 9, so the text starts at 11. Cutting at the first
  // match leaves a later "] " inside the text alone. Each line must carry a stamp. A bot without
  // state gives an empty list.
  std::vector<std::string> line_texts(const std::string& bot_id) {
    std::vector<std::string> out;
    if (auto s = service_->state(bot_id))
      for (const auto& l : s->lines) out.push_back(l.text.substr(l.text.find("] ") + 2));
    return out;
  }
  // Matches a whole line, not a part of one, so an expected text must include its emoji and
  // punctuation exactly.
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  std::filesystem::path out_file() const { return tmp.path() / "greeting.txt"; }

  calderix::testing::FakeNodeServices services_;
  std::unique_ptr<Gate> gate_;
  // Declared before service_, which holds a plain pointer to it: members are destroyed in reverse
  // order, so the store goes after its user even without TearDown.
  std::unique_ptr<BotManager> store_;
  std::unique_ptr<BotRunService> service_;
  std::map<std::string, std::int64_t> polls_;
  // Makes the extension lookup throw instead of answering, to show what a failing check does to a
  // scheduled run.
  bool extension_throws_ = false;
};

TEST_F(RunServiceTest, RunsTheDocumentAndClosesItsRecord) {
  Bot bot = store_->create_bot("Greeter", greeting_document(out_file()), BotValues{.description = "says hello"});
  ASSERT_EQ(service_->start(bot.id).outcome, StartOutcome::Started);
  // start() returns while the run is still going on its own thread; the file, the state and the
  // record are only final after this wait.
  service_->wait_idle();

  EXPECT_EQ(calderix::testing::read_file(out_file()), "Hello Ana!");
  auto state = service_->state(bot.id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, BotRunStatus::Completed);
  auto lines = line_texts(bot.id);
  EXPECT_TRUE(has(lines, "🚀 Starting: Greeter"));
  EXPECT_TRUE(has(lines, "📝 says hello"));
  EXPECT_TRUE(has(lines, "✅ Loaded 3 nodes, 2 connections"));
  EXPECT_TRUE(has(lines, "🎉 Execution completed successfully!"));
  // The clock is not moved in this test, so the stamp is known in full: ten characters and a space
  // make the 11 compared here.
  EXPECT_EQ(state->lines.front().text.substr(0, 11), "[12:00:00] ");

  auto history = store_->get_bot_history(bot.id);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, state->execution_id);
  EXPECT_EQ(history[0].status, ExecutionStatus::Completed);
  EXPECT_EQ(history[0].result_summary, "Workflow executed successfully");
  ASSERT_FALSE(history[0].logs.empty());
  // The closing line must be in the record too, so the record has to be closed after that line is
  // logged. The record holds at most kRecordLines lines, and it is the end of the log that has to
  // survive that limit.
  EXPECT_EQ(history[0].logs.back(), state->lines.back().text);
  EXPECT_LE(history[0].logs.size(), kRecordLines);
}

// A bot of another account runs without that account's keys, and its log says which it lacks.
TEST_F(RunServiceTest, ARunOfAnotherAccountsBotSaysWhichKeysItLacks) {
  std::string account = "ana";
  BotManagerOptions so = options();
  // The account is read through a reference at each call, so assigning the variable further down
  // switches the user between saving the bot and running it, with the same store object.
  so.account = [&] { return account; };
  BotManager store(so);
  RunServiceOptions o;
  o.store = &store;
  o.clock = &clock;
  o.types = [] { return types_with_gate(); };
  o.extension = [](const std::string&) { return std::optional<std::int64_t>(); };
  o.engine.services = services_.build();
  o.engine.debug_lines = false;
  BotRunService service(std::move(o));
  Json doc = workflow_with_secrets("sk-ana-key-0123", "");
  doc["nodes"].erase(2);
  Bot bot = store.create_bot("Voice", doc);
  account = "bob";
  ASSERT_EQ(service.start(bot.id).outcome, StartOutcome::Started);
  service.wait_idle();
  const auto state = service.state(bot.id);
  ASSERT_TRUE(state);
  std::vector<std::string> lines;
  for (const auto& l : state->lines) {
    lines.push_back(l.text.substr(l.text.find("] ") + 2));
    // Checks the raw line, stamp included, for the start of the key. The requests that reached the
    // fake services are searched the same way below, so the key may leak neither into the log nor
    // into a call.
    EXPECT_EQ(l.text.find("sk-ana"), std::string::npos) << l.text;
  }
  EXPECT_TRUE(has(lines, "🔑 Not used here, saved by another account: tts (node_aaaa0001) api_key")) << lines.size();
  for (const auto& r : services_.requests()) EXPECT_EQ(r.body.find("sk-ana"), std::string::npos) << r.body;
}

TEST_F(RunServiceTest, StopMidRunCancelsBeforeTheNextNode) {
  // The second argument puts a gate node into the greeting document, which gives 4 nodes and 3
  // connections instead of 3 and 2. The run waits at that node before it gets to the one that
  // writes the file.
  Bot bot = store_->create_bot("Slow", greeting_document(out_file(), true));
  ASSERT_EQ(service_->start(bot.id).outcome, StartOutcome::Started);
  // Without this wait the stop could arrive before the run has begun its nodes, which is the case
  // the next test covers.
  gate_->wait_entered();
  EXPECT_TRUE(service_->state(bot.id)->active());
  EXPECT_EQ(service_->start(bot.id).outcome, StartOutcome::AlreadyRunning);
  // The stop must come before the release. The other way round, the run could write its file and
  // complete before it is told to stop.
  service_->stop(bot.id);
  gate_->release();
  service_->wait_idle();

  EXPECT_FALSE(std::filesystem::exists(out_file()));
  EXPECT_EQ(service_->state(bot.id)->status, BotRunStatus::Cancelled);
  auto lines = line_texts(bot.id);
  EXPECT_TRUE(has(lines, "⏹ Stopping..."));
  EXPECT_TRUE(has(lines, "⏹ Workflow cancelled"));
  auto history = store_->get_bot_history(bot.id);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, ExecutionStatus::Cancelled);
  EXPECT_EQ(history[0].result_summary, "Workflow was cancelled by user");
}

TEST_F(RunServiceTest, StopBeforeTheEngineExistsIsHonoured) {
  Bot bot = store_->create_bot("Quick", greeting_document(out_file()));
  // The first line is written before the run's thread starts: stop right then.
  bool stopped = false;
  // Stopping writes a log line of its own, which comes back to this listener. The flag is set
  // before stop() is called so that the nested event returns at once instead of stopping again
  // without end. For a bot's run, run_id is the bot's id.
  int id = service_->subscribe([&](const RunEvent& event) {
    if (stopped) return;
    stopped = true;
    service_->stop(event.run_id);
  });
  // The start still reports Started although the listener has already asked for the stop: the
  // cancellation shows in the state and in the record, not in this result.
  ASSERT_EQ(service_->start(bot.id).outcome, StartOutcome::Started);
  service_->wait_idle();
  service_->unsubscribe(id);

  EXPECT_FALSE(std::filesystem::exists(out_file()));
  EXPECT_EQ(service_->state(bot.id)->status, BotRunStatus::Cancelled);
  EXPECT_EQ(store_->get_bot_history(bot.id).at(0).status, ExecutionStatus::Cancelled);
}

TEST_F(RunServiceTest, ARunGoesOnWithoutAnyListener) {
  Bot bot = store_->create_bot("Alone", greeting_document(out_file(), true));
  int id = service_->subscribe([](const RunEvent&) {});
  ASSERT_EQ(service_->start(bot.id).outcome, StartOutcome::Started);
  // Holds the run half way, so the listener is surely removed during the run and the remaining
  // nodes work with no one subscribed.
  gate_->wait_entered();
  service_->unsubscribe(id);  // the screen went away
  gate_->release();
  service_->wait_idle();
  EXPECT_EQ(calderix::testing::read_file(out_file()), "Hello Ana!");
}

// A document that is no bot (the editor's canvas) runs the way a bot runs, stops the same
// way, and leaves no record and no bot state behind.
TEST_F(RunServiceTest, ADocumentRunGoesAsABotsRunWithoutARecord) {
  std::vector<RunEvent> events;
  // Events arrive from the run's thread and also from the test's thread, since stop() logs a line,
  // so the list needs a lock. It is read without one only after wait_idle() and unsubscribe().
  std::mutex m;
  int id = service_->subscribe([&](const RunEvent& e) {
    std::lock_guard l(m);
    events.push_back(e);
  });
  DocumentRun document;
  auto loaded = workflow::load_workflow(greeting_document(out_file(), true), *types_with_gate());
  document.nodes = loaded.nodes;
  document.connections = loaded.connections;
  // The returned id is the only handle on this run: events carry it and stop() takes it. The
  // checks below use the same id to show that neither the service's bot state nor the store's
  // history knows it.
  const std::string run = service_->start_document(std::move(document));
  gate_->wait_entered();
  service_->stop(run);
  gate_->release();
  service_->wait_idle();
  service_->unsubscribe(id);

  EXPECT_FALSE(std::filesystem::exists(out_file()));
  EXPECT_FALSE(service_->state(run));
  EXPECT_TRUE(service_->bots_with_state().empty());
  EXPECT_TRUE(store_->get_bot_history(run).empty());
  std::vector<std::string> lines;
  for (const auto& e : events) {
    EXPECT_EQ(e.run_id, run);
    EXPECT_FALSE(e.bot);
    // Status events are left out because the cut after "] " needs a stamped line; the other events
    // carry one.
    if (e.kind != RunEvent::Kind::Status) lines.push_back(e.line.text.substr(e.line.text.find("] ") + 2));
  }
  EXPECT_TRUE(has(lines, "✅ Loaded 4 nodes, 3 connections"));
  EXPECT_TRUE(has(lines, "▶️ Gate: Executing node"));
  EXPECT_TRUE(has(lines, "⏹ Stopping..."));
  EXPECT_TRUE(has(lines, "⏹ Workflow cancelled"));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().ended());
  EXPECT_EQ(events.back().status, BotRunStatus::Cancelled);
  // The last event gives the outcome twice: as the status shown for a run, and as the engine's own
  // result.
  EXPECT_EQ(events.back().result, workflow::RunStatus::Cancelled);
}

TEST_F(RunServiceTest, ARunAgainReplacesTheLog) {
  Bot bot = store_->create_bot("Twice", greeting_document(out_file()));
  service_->start(bot.id);
  service_->wait_idle();
  // This is a copy, so the second run cannot change it and the two runs can be compared
  // afterwards.
  const auto first = *service_->state(bot.id);
  EXPECT_EQ(first.lines_added, first.lines.size());
  service_->start(bot.id);
  service_->wait_idle();
  const auto second = *service_->state(bot.id);
  EXPECT_EQ(second.lines.size(), first.lines.size());
  EXPECT_EQ(second.lines_added, second.lines.size());  // counted anew for each run
  EXPECT_NE(second.run_serial, first.run_serial);      // which tells the log panel it is another run
  // Only the live log is replaced. The history gains a record for each run, so two starts leave
  // two.
  EXPECT_EQ(store_->get_bot_history(bot.id).size(), 2u);
}

TEST_F(RunServiceTest, SchedulerFiresTheRunnerOnTheFakeClock) {
  Bot bot = store_->create_bot("Every5", greeting_document(out_file()),
                               BotValues{.schedule_enabled = true, .schedule_type = "interval",
                                         .schedule_interval_minutes = 5});
  // A scheduled start has no user to ask, so it refuses risky content that was not accepted
  // beforehand. The acceptance has to match the workflow as the store returned it.
  ASSERT_TRUE(service_->reviews().accept(bot.id, bot.workflow_data));
  store_->set_runner_callback(service_->runner());
  // A bot with a 5 minute interval is not due at the moment it is created. The first cycle starts
  // nothing, and only the one 5 minutes later returns its id.
  EXPECT_TRUE(store_->run_scheduler_cycle(clock.now()).empty());
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(store_->run_scheduler_cycle(clock.now()), std::vector<std::string>{bot.id});
  service_->wait_idle();
  EXPECT_EQ(calderix::testing::read_file(out_file()), "Hello Ana!");
  EXPECT_TRUE(service_->state(bot.id)->scheduled);
  EXPECT_EQ(store_->get_bot_history(bot.id).at(0).status, ExecutionStatus::Completed);
}

TEST_F(RunServiceTest, AScheduledStartKeepsTheNextRunItsCycleSet) {
  Bot bot = store_->create_bot("Hourly", greeting_document(out_file()),
                               BotValues{.schedule_enabled = true, .schedule_type = "interval",
                                         .schedule_interval_minutes = 60});
  ASSERT_TRUE(service_->reviews().accept(bot.id, bot.workflow_data));
  // The runner hands the run on; its thread records the start a little after the cycle
  // stamped the bot.
  std::vector<std::string> handed;
  // Only notes the id instead of starting the run, so the test can choose how long after the cycle
  // the start happens.
  store_->set_runner_callback([&](const std::string& id) { handed.push_back(id); });
  const SystemTime start = clock.now() + std::chrono::minutes(60);
  clock.set(start);
  ASSERT_EQ(store_->run_scheduler_cycle(start), std::vector<std::string>{bot.id});
  // With the cycle at time T, next_run is T + 60 min. If the start worked it out again from its
  // own time, it would become T + 60 min + 7 ms, and the cycle at exactly T + 60 min would find
  // the bot not yet due and skip it.
  clock.advance(std::chrono::milliseconds(7));
  service_->start_scheduled(handed.at(0));
  service_->wait_idle();
  EXPECT_EQ(store_->get_bot(bot.id)->next_run, iso_format(start + std::chrono::minutes(60)));
  // Every 60 minutes means the cycle 60 minutes later starts it again.
  clock.set(start + std::chrono::minutes(60));
  EXPECT_EQ(store_->run_scheduler_cycle(clock.now()), std::vector<std::string>{bot.id});
}

// The test's clock, read slowly on every other thread: a run thread that records its run
// itself does so well after the scheduler cycle has gone on.
class SlowElsewhereClock final : public Clock {
 public:
  explicit SlowElsewhereClock(const Clock& base) : base_(base) {}
  SystemTime now() const override {
    // The delay of 300 ms is there to lose a race on purpose: a record left to the run's thread
    // would be missing when the test reads the files right after the runner returns.
    if (std::this_thread::get_id() != owner_) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return base_.now();
  }
  SteadyTime steady_now() const override { return base_.steady_now(); }

 private:
  // Held by reference: the base clock must outlive this one, and moving the base moves this clock
  // too.
  const Clock& base_;
  // Set when the object is made, so it has to be constructed on the thread that drives the
  // scheduler cycle; otherwise that thread would be slowed as well.
  std::thread::id owner_ = std::this_thread::get_id();
};

TEST_F(RunServiceTest, AScheduledDueTimeIsClaimedThenItsRunRecorded) {
  SlowElsewhereClock slow(clock);
  BotManagerOptions so = options();
  // Only the store reads the slow clock; the service keeps the plain one. The delay therefore
  // falls on the times the store stamps from a run's thread.
  so.clock = &slow;
  BotManager store(so);
  RunServiceOptions o;
  o.store = &store;
  o.clock = &clock;
  o.types = [] { return types_with_gate(); };
  o.engine.services = services_.build();
  o.engine.debug_lines = false;
  BotRunService service(std::move(o));
  Bot bot = store.create_bot("Every5", greeting_document(out_file()),
                             BotValues{.schedule_enabled = true, .schedule_type = "interval",
                                       .schedule_interval_minutes = 5});
  ASSERT_TRUE(service.reviews().accept(bot.id, bot.workflow_data));
  // What the files say the moment the runner returns, which is when the cycle goes on to
  // stamp last_run and next_run: a crash after that must find the run recorded.
  Json history_then, bot_then;
  BotRunner runner = service.runner();
  // Wraps the real runner to read both files while the scheduler cycle is still inside its
  // callback. The values must be read here, because once the cycle returns the run may already
  // have changed its record.
  store.set_runner_callback([&](const std::string& id) {
    runner(id);
    history_then = read_json(history_path());
    bot_then = read_json(bots_path()).at(0);
  });
  clock.advance(std::chrono::minutes(5));
  ASSERT_EQ(store.run_scheduler_cycle(clock.now()), std::vector<std::string>{bot.id});
  // One record must be on disk by now. If the run's thread wrote it, that thread would still be
  // asleep in the slow clock and this list would be empty.
  ASSERT_EQ(history_then.size(), 1u) << history_then.dump();
  EXPECT_EQ(history_then[0]["bot_id"], bot.id);
  EXPECT_EQ(history_then[0]["status"], "running");
  // The due time is claimed before the run (so no other studio runs it again): stamped already.
  EXPECT_EQ(bot_then["next_run"], iso_format(clock.now() + std::chrono::minutes(5)));

  service.wait_idle();
  Json history = read_json(history_path());
  ASSERT_EQ(history.size(), 1u);
  // The same id shows that the run closes the record made before it started, rather than adding a
  // second one.
  EXPECT_EQ(history[0]["id"], history_then[0]["id"]);
  EXPECT_EQ(history[0]["status"], "completed");
  EXPECT_EQ(read_json(bots_path()).at(0)["next_run"], iso_format(clock.now() + std::chrono::minutes(5)));
}

TEST_F(RunServiceTest, ARunWithFailedNodesIsNoSuccess) {
  // A reader of a file that is not there feeds a writer: the reader fails, the writer is skipped.
  auto types = types_with_gate();
  // The nodes are made from the registry and then written out with to_dict(), so that they carry
  // the ports that wire() looks up by name.
  auto reader = types->create("file_reader");
  reader->config.set("file_path", (tmp.path() / "gone.txt").string());
  auto writer = types->create("write_text");
  writer->config.set("full_path", out_file().string());
  Json doc = {{"nodes", Json::array({reader->to_dict(), writer->to_dict()})},
              {"connections", Json::array({calderix::testing::wire(*reader, "content", *writer, "content")})}};
  Bot bot = store_->create_bot("Reader", doc);
  ASSERT_EQ(service_->start(bot.id).outcome, StartOutcome::Started);
  service_->wait_idle();

  EXPECT_FALSE(std::filesystem::exists(out_file()));
  // The run reached its end, so its status is Completed even though a node failed. The failure is
  // told by failed_nodes and the summary, and the statistics count such a run as no success: one
  // run out of one gives a rate of 0.0.
  EXPECT_EQ(service_->state(bot.id)->status, BotRunStatus::Completed);
  auto lines = line_texts(bot.id);
  EXPECT_TRUE(has(lines, "⚠️ Execution completed with 1 failed node(s)"));
  EXPECT_FALSE(has(lines, "🎉 Execution completed successfully!"));
  auto history = store_->get_bot_history(bot.id);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, ExecutionStatus::Completed);
  EXPECT_EQ(history[0].failed_nodes, 1u);
  EXPECT_EQ(history[0].result_summary, "Workflow completed with 1 failed node(s)");
  EXPECT_EQ(store_->get_bot_stats(bot.id)["success_count"], 0);
  EXPECT_EQ(store_->get_overall_stats()["success_rate"], 0.0);
}

// A node the user labelled is named in the run's log by its label, as its card names it; one
// without a label by its type's name. Labels that look like the engine's words, its holes or
// its separators, or that repeat a type's name, name only their own node.
TEST_F(RunServiceTest, TheLogNamesEachLabelledNodeByItsLabel) {
  struct Case {
    const char* input_label;
    const char* template_label;
  };
  // An empty template_label stands for a node without a label. The third case swaps the names of
  // the two types between the nodes, so a log that looked names up by text instead of by node
  // would name the wrong one.
  const Case cases[] = {
      {"Tên khách 🎬", ""},
      {"{count} %1 1/2: ", "{node}"},
      {"Text Template", "Manual Input"},
      {"Workflow Engine", "اسم العميل"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_label);
    auto types = types_with_gate();
    auto input = types->create("manual_input");
    input->config.set("text", "Ana");
    input->label = c.input_label;
    auto tmpl = types->create("text_template");
    tmpl->config.set("template", "Hello {{var1}}!");
    tmpl->label = c.template_label;
    auto write = types->create("write_text");
    write->config.set("full_path", out_file().string());
    Json doc = {{"nodes", Json::array({input->to_dict(), tmpl->to_dict(), write->to_dict()})},
                {"connections", Json::array({calderix::testing::wire(*input, "content", *tmpl, "var1"),
                                             calderix::testing::wire(*tmpl, "result", *write, "content")})}};
    Bot bot = store_->create_bot(std::string("Labels ") + c.input_label, doc);
    ASSERT_EQ(service_->start(bot.id).outcome, StartOutcome::Started);
    service_->wait_idle();
    const auto lines = line_texts(bot.id);
    std::string all;
    // The whole log is joined only to be printed when a check fails.
    for (const auto& l : lines) all += l + "\n";
    const std::string template_name = *c.template_label ? c.template_label : "Text Template";
    // The label goes into the line unchanged. For the second case, whose label ends in a colon and
    // a space, the line reads "{count} %1 1/2: : Executing node" after its arrow.
    EXPECT_TRUE(has(lines, std::string("▶️ ") + c.input_label + ": Executing node")) << all;
    EXPECT_TRUE(has(lines, "▶️ " + template_name + ": Executing node")) << all;
    EXPECT_TRUE(has(lines, "✅ " + template_name + ": Output: {'result': 'Hello Ana!'}")) << all;
    EXPECT_TRUE(has(lines, "▶️ Write Text to File: Executing node")) << all;
    // Exactly three such lines for three nodes: a label that is mistaken for something else must
    // not add a line or swallow one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(": Executing node"); }), 3)
        << all;
  }
}

// Connections that name ports ("lines" -> "items"), as the editor's loader reads them, run the
// same from every way a bot's run starts: My Bots, the scheduler and a marketplace install.
TEST_F(RunServiceTest, ConnectionsThatNamePortsRunFromEveryStart) {
  // Builds a fresh document on each call, with new nodes, so the three ways of starting share no
  // ids. The text "a\nb\nc" gives the loop three items. The template turns each into "x" + item +
  // ";", and the writer appends them to "xa;xb;xc;".
  auto port_named = [this] {
    auto types = types_with_gate();
    auto input = types->create("manual_input");
    input->config.set("text", "a\nb\nc");
    auto loop = types->create("loop");
    loop->config.set("delay_ms", 0);
    auto tmpl = types->create("text_template");
    tmpl->config.set("template", "x{{var1}};");
    auto write = types->create("write_text");
    write->config.set("full_path", out_file().string());
    // The writer runs once for each item of the loop; without appending, only the last one would
    // be left in the file.
    write->config.set("append", "append");
    // Puts the name of a port where a saved document holds the port's id, for example "lines" on
    // the input and "items" on the loop.
    auto by_name = [](const BaseNode& a, const char* out, const BaseNode& b, const char* in) {
      return Json{{"from_node_id", a.id}, {"from_port_id", out}, {"to_node_id", b.id}, {"to_port_id", in}};
    };
    Json doc = {{"nodes", Json::array({input->to_dict(), loop->to_dict(), tmpl->to_dict(), write->to_dict()})},
                {"connections", Json::array({by_name(*input, "lines", *loop, "items"),
                                             by_name(*loop, "current_item", *tmpl, "var1"),
                                             by_name(*tmpl, "result", *write, "content")})}};
    // A listing's records may come without port lists: the type's ports stand in.
    doc["nodes"][2].erase("inputs");
    doc["nodes"][2].erase("outputs");
    return doc;
  };
  struct Case {
    const char* how;
    std::function<void(const Json&)> run;
  };
  const Case cases[] = {
      {"My Bots",
       [this](const Json& doc) {
         Bot bot = store_->create_bot("Lines", doc);
         ASSERT_EQ(service_->start(bot.id).outcome, StartOutcome::Started);
       }},
      {"the scheduler",
       [this](const Json& doc) {
         Bot bot = store_->create_bot("Lines", doc,
                                      BotValues{.schedule_enabled = true, .schedule_type = "interval",
                                                .schedule_interval_minutes = 5});
         // This way of starting needs the review accepted first, unlike the other two, which call
         // start() directly.
         ASSERT_TRUE(service_->reviews().accept(bot.id, bot.workflow_data));
         store_->set_runner_callback(service_->runner());
         clock.advance(std::chrono::minutes(5));
         ASSERT_EQ(store_->run_scheduler_cycle(clock.now()), std::vector<std::string>{bot.id});
       }},
      {"an install",
       [this](const Json& doc) {
         Bot bot = install_workflow_bot("Lines", "from the market", doc, *store_);
         ASSERT_EQ(service_->start(bot.id).outcome, StartOutcome::Started);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The writer appends, so a file left by the case before would put its text in front of this
    // one's.
    std::filesystem::remove(out_file());
    // Leaves the store with just the bot this case makes, which the checks below rely on when they
    // take bots[0]. It also keeps bots of earlier cases out of the scheduler's cycle.
    for (const auto& b : store_->get_all_bots()) store_->delete_bot(b.id);
    // An ASSERT that fails inside the lambda leaves only the lambda. The checks after this call
    // still run and will report the missing output as well.
    c.run(port_named());
    service_->wait_idle();
    EXPECT_EQ(calderix::testing::read_file(out_file()), "xa;xb;xc;");
    const auto bots = store_->get_all_bots();
    ASSERT_EQ(bots.size(), 1u);
    std::string all;
    for (const auto& l : line_texts(bots[0].id)) all += l + "\n";
    EXPECT_EQ(all.find("No items"), std::string::npos) << all;
    // The count of connections is checked as well as the output, so a connection dropped while
    // loading is named directly in the failure.
    EXPECT_NE(all.find("Loaded 4 nodes, 3 connections"), std::string::npos) << all;
  }
}

TEST_F(RunServiceTest, ANodeTypeThisBuildLacksFailsTheRun) {
  Json doc = greeting_document(out_file());
  doc["nodes"].push_back(Json{{"id", "node_77777777"}, {"type", "telegram_sender"}, {"config", Json::object()}});
  Bot bot = store_->create_bot("Partial", doc);
  // The start is accepted; the missing type is found by the run itself, which then ends in Error.
  ASSERT_EQ(service_->start(bot.id).outcome, StartOutcome::Started);
  service_->wait_idle();
  // The rest of the document could have run without the unknown node, but the run is refused as a
  // whole: no file is written.
  EXPECT_FALSE(std::filesystem::exists(out_file()));
  EXPECT_EQ(service_->state(bot.id)->status, BotRunStatus::Error);
  EXPECT_TRUE(has(line_texts(bot.id), "❌ Node type not available: telegram_sender"));
  auto history = store_->get_bot_history(bot.id);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, ExecutionStatus::Failed);
}

TEST_F(RunServiceTest, ScheduledRunsThatCannotStartAreRecordedAsFailed) {
  struct Case {
    const char* what;
    std::function<Json()> document;
    // Whether the review is accepted first. The two cases about the check set it, so that the
    // missing review is not what stops them; the last leaves it out to be refused for just that.
    bool accept;
    StartOutcome outcome;
    std::string summary_part;
  };
  auto missing_file = [] {
    return Json{{"nodes", Json::array({Json{{"id", "n1"}, {"type", "file_reader"},
                                            {"config", {{"file_path", "/no/such/dir/input.txt"}}}}})},
                {"connections", Json::array()}};
  };
  // A browser node with a token makes the check ask the extension lookup, which is where the
  // exception comes from. The token looks like a secret so that the loop can search the summary
  // for it.
  auto browser = [] {
    return Json{{"nodes", Json::array({Json{{"id", "n1"}, {"type", "browser_control"},
                                            {"config", {{"token", "tok_secret_123456"}}}}})},
                {"connections", Json::array()}};
  };
  std::vector<Case> cases = {
      {"failing check", missing_file, true, StartOutcome::CheckFailed, "File not found (Node n1): input.txt"},
      {"throwing check", browser, true, StartOutcome::CheckFailed, "Pre-run check error: bridge gone"},
      {"risky nodes never accepted", [this] { return greeting_document(out_file()); }, false,
       StartOutcome::NotReviewed, "not reviewed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, so the exception from one does not carry over into the next.
    extension_throws_ = std::string(c.what) == "throwing check";
    Bot bot = store_->create_bot(c.what, c.document(), BotValues{.schedule_enabled = true});
    // The braces keep the ASSERT macro, which expands to an if/else of its own, from pairing up
    // with this if.
    if (c.accept) { ASSERT_TRUE(service_->reviews().accept(bot.id, bot.workflow_data)); }
    auto result = service_->start_scheduled(bot.id);
    EXPECT_EQ(result.outcome, c.outcome);
    service_->wait_idle();
    EXPECT_EQ(service_->state(bot.id)->status, BotRunStatus::Error);
    auto history = store_->get_bot_history(bot.id);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, ExecutionStatus::Failed);
    // The record must be closed at once, because no run will come later to finish it; one left
    // open would look like a run still going.
    EXPECT_TRUE(history[0].finished_at.has_value());
    // Only a part of the summary is compared. For the missing file that part ends in "input.txt",
    // the bare file name without its folders.
    EXPECT_NE(history[0].result_summary.find(c.summary_part), std::string::npos) << history[0].result_summary;
    EXPECT_EQ(history[0].result_summary.find("tok_secret_123456"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(out_file()));
}

// What a listener sees of a run's state: Starting while the run opens, then the Status
// events, of which only the last one ends the run.
TEST_F(RunServiceTest, StatusEventsGoFromRunningToOneEnd) {
  struct Case {
    const char* what;
    std::function<StartResult(const std::string&)> start;
    std::function<Json()> document;
    // The statuses expected from Status events, in order. Starting is not among them: a listener
    // sees it only by asking for the state when the first line arrives.
    std::vector<BotRunStatus> statuses;
  };
  auto missing_type = [this] {
    Json doc = greeting_document(out_file());
    doc["nodes"].push_back(Json{{"id", "node_77777777"}, {"type", "telegram_sender"}, {"config", Json::object()}});
    return doc;
  };
  auto refused = [] {
    return Json{{"nodes", Json::array({Json{{"id", "n1"}, {"type", "file_reader"},
                                            {"config", {{"file_path", "/no/such/dir/input.txt"}}}}})},
                {"connections", Json::array()}};
  };
  // A type that is missing is found after the run has opened, so Running comes before Error. A
  // scheduled start that is refused never gets to Running and sends Error alone.
  std::vector<Case> cases = {
      {"completed", [this](const std::string& id) { return service_->start(id); },
       [this] { return greeting_document(out_file()); }, {BotRunStatus::Running, BotRunStatus::Completed}},
      {"error in the run", [this](const std::string& id) { return service_->start(id); }, missing_type,
       {BotRunStatus::Running, BotRunStatus::Error}},
      {"refused before it ran", [this](const std::string& id) { return service_->start_scheduled(id); }, refused,
       {BotRunStatus::Error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex m;
    std::vector<BotRunStatus> statuses;
    std::vector<bool> ended;
    std::optional<BotRunStatus> at_first_line;
    // Asks the service for the state before taking the lock, so m is never held during a call into
    // the service. Only the first line that has a state sets at_first_line; later ones find it
    // filled.
    int id = service_->subscribe([&](const RunEvent& e) {
      std::optional<BotRunStatus> now;
      if (e.kind == RunEvent::Kind::Line)
        if (auto s = service_->state(e.run_id)) now = s->status;
      std::lock_guard l(m);
      if (e.kind == RunEvent::Kind::Status) {
        statuses.push_back(e.status);
        ended.push_back(e.ended());
      } else if (!at_first_line && now) {
        at_first_line = now;
      }
    });
    Bot bot = store_->create_bot(c.what, c.document());
    c.start(bot.id);
    service_->wait_idle();
    service_->unsubscribe(id);

    EXPECT_EQ(at_first_line, BotRunStatus::Starting);
    EXPECT_EQ(statuses, c.statuses);
    ASSERT_EQ(ended.size(), c.statuses.size());
    EXPECT_TRUE(ended.back());
    // Written as i + 1 < size so that an empty list cannot wrap around. With the single status of
    // the refused case the loop does nothing, and only the check of the last element counts.
    for (std::size_t i = 0; i + 1 < ended.size(); ++i) EXPECT_FALSE(ended[i]);
    EXPECT_EQ(service_->state(bot.id)->status, c.statuses.back());
    EXPECT_FALSE(service_->state(bot.id)->active());
  }
}

// Each state's text form, and which states keep a run going.
TEST(BotRunStatusText, EachStateHasItsTextAndOnlyTwoAreActive) {
  struct Case {
    BotRunStatus status;
    const char* text;
    bool active;
  };
  const Case cases[] = {
      {BotRunStatus::Starting, "starting", true},   {BotRunStatus::Running, "running", true},
      {BotRunStatus::Completed, "completed", false}, {BotRunStatus::Cancelled, "cancelled", false},
      {BotRunStatus::Error, "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bot_run_status_text(c.status), c.text);
    EXPECT_EQ(run_active(c.status), c.active);
    BotRunState state;
    state.status = c.status;
    EXPECT_EQ(state.active(), c.active);
    RunEvent event;
    event.kind = RunEvent::Kind::Status;
    event.status = c.status;
    // For Status events, ended() must be the exact opposite of active(), so a new state has to be
    // placed on one side and both functions agree on it.
    EXPECT_EQ(event.ended(), !c.active);
  }
}

TEST_F(RunServiceTest, AcceptedReviewLastsUntilTheRiskyContentChanges) {
  Json doc = greeting_document(out_file());
  auto& reviews = service_->reviews();
  EXPECT_FALSE(reviews.is_reviewed("b1", doc));
  ASSERT_TRUE(reviews.accept("b1", doc));
  EXPECT_TRUE(reviews.is_reviewed("b1", doc));
  // An acceptance belongs to one bot: another id with the very same document still has to be
  // reviewed.
  EXPECT_FALSE(reviews.is_reviewed("b2", doc));
  Json changed = doc;
  // Index 2 is the node that writes the greeting. Its target path is part of what was accepted, so
  // a new path makes the acceptance void.
  changed["nodes"][2]["config"]["full_path"] = "/tmp/elsewhere.txt";
  EXPECT_FALSE(reviews.is_reviewed("b1", changed));
  // Nothing risky: nothing to review.
  Json harmless = {{"nodes", Json::array({doc["nodes"][0]})}, {"connections", Json::array()}};
  // True without any accept() for this id: with only the first node left, there is no risky
  // content to ask about.
  EXPECT_TRUE(reviews.is_reviewed("b3", harmless));
}

// ---- the pre-run check ------------------------------------------------------------------

TEST(PreRunCheck, RulesByNodeType) {
  calderix::testing::TempDir tmp;
  calderix::testing::write_file(tmp.path() / "there.txt", "x");
  // A fixed time in milliseconds, so the age of a poll can be set to the exact limit instead of
  // depending on how fast the test runs.
  const std::int64_t now = 1'000'000;
  PreRunEnvironment env;
  env.now_ms = now;
  env.extension = [&](const std::string& token) -> std::optional<std::int64_t> {
    // The limit is inclusive. A poll at 970000 is 30000 ms old and still counts as connected; one
    // at 969999 is 30001 ms old and counts as inactive. Any other token was never seen, which
    // gives a message of its own.
    if (token == "fresh_token_1") return now - 30000;
    if (token == "stale_token_1") return now - 30001;
    return std::nullopt;
  };
  // Makes a document of a single node. A null id leaves the field out altogether, which is how the
  // case that expects "Node ?" in its message is made.
  auto doc = [](const std::string& type, Json config, const char* id = "n7") {
    Json node = {{"type", type}, {"config", std::move(config)}};
    if (id) node["id"] = id;
    return Json{{"nodes", Json::array({node})}, {"connections", Json::array()}};
  };
  struct Case {
    Json document;
    // Empty when the check should pass; otherwise the full message, compared as a whole and not by
    // a part.
    std::optional<std::string> failure;
  };
  // An empty file path passes, as does tts without a provider; it is openai without a key that
  // fails. Messages shorten what they quote: a path to its file name, and a token to its first six
  // characters, so "stale_token_1" appears as "stale_...".
  std::vector<Case> cases = {
      {doc("file_reader", {{"file_path", ""}}), std::nullopt},
      {doc("file_reader", {{"file_path", (tmp.path() / "there.txt").string()}}), std::nullopt},
      {doc("file_reader", {{"file_path", (tmp.path() / "gone.txt").string()}}), "File not found (Node n7): gone.txt"},
      {doc("tts", Json::object()), std::nullopt},
      {doc("tts", {{"provider", "edge"}}), std::nullopt},
      {doc("tts", {{"provider", "openai"}}), "Missing API Key for openai (Node n7)"},
      {doc("tts", {{"provider", "minimax"}, {"api_key", "k"}}), std::nullopt},
      {doc("gemini_tts", {{"api_key", ""}}, nullptr), "Missing Gemini API Key (Node ?)"},
      {doc("browser_control", Json::object()), "Missing Extension Token (Node n7)"},
      {doc("browser_control", {{"token", "fresh_token_1"}}), std::nullopt},
      {doc("browser_control", {{"token", "stale_token_1"}}), "Browser Extension stale_... is Disconnected (Inactive)"},
      {doc("browser_control", {{"token", "never_seen_token"}}), "Browser Extension never_... NOT Connected! Check popup."},
      {doc("telegram_sender", Json::object()), "Node type 'telegram_sender' is not installed on this machine (node n7)"},
  };
  // The plain registry, without the gate type, is what decides whether a type counts as installed
  // here.
  auto types = workflow::node_types();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.dump());
    EXPECT_EQ(pre_run_check(c.document, env, *types), c.failure);
  }
}

}  // namespace
}  // namespace calderix::bots::testing
