#pragma once
// The process-wide owner of every workflow run: My Bots' Run, the scheduler's runner and the
// workflow editor all start runs here, so a run goes on when a screen is rebuilt or dropped,
// and a screen only shows what this service passes on. Each run has its own thread, engine
// and node instances (a bot's rebuilt from the stored document, the editor's copied from its
// canvas); a bot run's record opens and closes in the bot store, an editor run keeps none.
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "studio/bots/bot_manager.h"
#include "studio/bots/bot_review.h"
#include "core/util/time_util.h"
#include "workflow/node_registry.h"
#include "workflow/workflow_engine.h"

namespace calderix::bots {

// One line of a run's log: "[HH:MM:SS] message", with how it is shown.
struct RunLine {
  std::string text;  // in the interface language of the moment it was said
  std::string tone;  // "" (default colour), "green", "red", "orange", "blue"
  bool bold = false;
  bool italic = false;
  std::string english;  // the same line in English, as the run's record keeps it
};

// A line as the screen shows it and as the record keeps it.
struct Said {
  std::string shown;
  std::string english;
};

// Where a run is: Starting until its record is open, then Running, then one of the ends.
enum class BotRunStatus { Starting, Running, Completed, Cancelled, Error };
// The text form for whatever leaves the program ("starting", "running", "completed",
// "cancelled", "error").
std::string_view bot_run_status_text(BotRunStatus status);
constexpr bool run_active(BotRunStatus status) {
  return status == BotRunStatus::Starting || status == BotRunStatus::Running;
}

struct BotRunState {
  std::string bot_id;
  std::string name;
  BotRunStatus status = BotRunStatus::Starting;
  // The latest kMaxRunLines lines: the oldest leaves the front as a new one comes, at a flat cost.
  std::deque<RunLine> lines;
  std::uint64_t lines_added = 0;  // every line this run has had, also those dropped from `lines`
  std::uint64_t run_serial = 0;   // tells this service's runs apart, also two of one bot
  std::string execution_id;  // empty until the run record exists
  bool scheduled = false;
  std::size_t failed_nodes = 0;  // of a Completed run whose nodes failed
  bool active() const { return run_active(status); }
};

// What a run passes on as it goes, the one way every run does (on the run's thread).
struct RunEvent {
  enum class Kind {
    Line,      // a line of the run's log
    Node,      // a node's log record, with the line it made
    Progress,  // the engine's step, with the line it made
    Status,    // the run's state changed; a state that is not active ends the run
  };
  Kind kind = Kind::Line;
  std::string run_id;  // the bot's id, or what start_document() returned
  bool bot = true;     // false: a document run (the editor's), no bot behind it
  std::uint64_t run_serial = 0;
  RunLine line;                // Line, Node, Progress
  workflow::ExecutionLog log;  // Node
  int current = 0, total = 0;  // Progress
  std::string message;         // Progress: the engine's text; Status Error: the cause
  BotRunStatus status = BotRunStatus::Starting;  // Status
  std::optional<workflow::RunStatus> result;  // final Status: the engine's own status; none when it never ran
  std::size_t failed_nodes = 0;  // final Status of a completed run whose nodes failed
  bool ended() const { return kind == Kind::Status && !run_active(status); }
};

// A workflow that is no bot (the editor's canvas) to run the way a bot runs.
struct DocumentRun {
  std::vector<std::shared_ptr<workflow::BaseNode>> nodes;  // the run's own instances
  Json connections = Json::array();
  std::optional<workflow::EngineOptions> engine;  // none: the service's
};

// Lines a run keeps in memory (the latest ones); the record keeps the last 50.
inline constexpr std::size_t kMaxRunLines = 20000;
inline constexpr std::size_t kRecordLines = 50;

// What a browser control node's token is registered with: its last poll (Unix ms), or
// nothing when the token is not registered.
using ExtensionLookup = std::function<std::optional<std::int64_t>(const std::string& token)>;

struct PreRunEnvironment {
  ExtensionLookup extension;  // null: nothing is registered
  std::int64_t now_ms = 0;
};

// The pre-run check over the document's nodes in order: the first failure's text, or
// nothing. Unknown node types (nodes kept as placeholders) fail. Tokens are masked.
// Throws what the rules throw; the caller decides what a throwing check means.
std::optional<std::string> pre_run_check(const Json& document, const PreRunEnvironment& env,
                                         const workflow::NodeTypeSnapshot& types);
// The same refusal in English (as above) and in the interface language, naming the node as
// its card does (the user's label, else the type's name).
std::optional<Said> pre_run_refusal(const Json& document, const PreRunEnvironment& env,
                                    const workflow::NodeTypeSnapshot& types);

struct RunServiceOptions {
  BotManager* store = nullptr;              // null: bot_manager()
  std::shared_ptr<BotReviewLedger> reviews;  // null: bot_reviews.json beside bots.json
  const Clock* clock = nullptr;              // null: the real clock
  ExtensionLookup extension;                 // null: the local API's browser bridge
  workflow::EngineOptions engine;            // for each run's engine
  // The node types runs are built with; null: the current NODE_TYPES.
  std::function<workflow::NodeTypeSnapshotPtr()> types;
};

enum class StartOutcome { Started, AlreadyRunning, NotFound, CheckFailed, NotReviewed };

struct StartResult {
  StartOutcome outcome = StartOutcome::Started;
  std::string message;  // the check's failure text for CheckFailed / NotReviewed
};

class BotRunService {
 public:
  explicit BotRunService(RunServiceOptions options = {});
  ~BotRunService();  // cancels every run and waits for it
  BotRunService(const BotRunService&) = delete;
  BotRunService& operator=(const BotRunService&) = delete;

  BotManager& store() const { return *store_; }
  BotReviewLedger& reviews() const { return *reviews_; }

  // The pre-run check of a bot's document at this moment.
  std::optional<Said> check(const Json& document) const;

  // Starts a run the user asked for (My Bots has shown the check and the review first).
  StartResult start(const std::string& bot_id);
  // The scheduler's path: nobody is there to answer a dialog, so a failing (or throwing)
  // check, or risky nodes nobody accepted, close a run record as failed with the cause.
  StartResult start_scheduled(const std::string& bot_id);
  // The runner for the bot store's scheduler.
  BotRunner runner();

  // Runs a document on its own thread as a bot's run goes, without a record in the bot store
  // and outside state() and bots_with_state(); its events carry the returned id.
  std::string start_document(DocumentRun document);

  // Asks the bot's (or document's) run to stop; honoured also before its engine exists.
  void stop(const std::string& run_id);

  std::optional<BotRunState> state(const std::string& bot_id) const;
  std::vector<std::string> bots_with_state() const;

  // Called on the run's thread with every event of every run.
  using Listener = std::function<void(const RunEvent& event)>;
  int subscribe(Listener listener);
  void unsubscribe(int id);

  // Waits until no run is going on (tests, exit).
  void wait_idle();
  // The studio closes: every run is cancelled now (before its child programs are ended, so
  // no later node runs after a killed one) and records that the studio was closed. Returns
  // at once; shutdown() waits.
  void cancel_for_close();
  // Cancels every run and waits for them (program exit).
  void shutdown();

 private:
  struct Run;
  struct Outcome;
  // Sets every run's cancel flag and cancels its engine.
  void cancel_all();
  StartResult open_run(const std::string& bot_id, bool scheduled);
  void launch(std::shared_ptr<Run> run, std::function<void()> body);
  // `execution_id`: the run record opened already; empty: opened here.
  void execute(std::shared_ptr<Run> run, Bot bot, std::string execution_id);
  void execute_document(std::shared_ptr<Run> run, DocumentRun document);
  // The part every run shares: the engine over `nodes`, its events, the closing lines.
  Outcome run_nodes(Run& run, std::vector<std::shared_ptr<workflow::BaseNode>> nodes, const Json& connections,
                    const workflow::EngineOptions& options);
  void critical_error(Run& run, const std::string& name, const std::exception& e);
  void add_line(Run& run, const Said& message, std::string tone = "", bool bold = false,
                bool italic = false, RunEvent event = {});
  void set_status(Run& run, BotRunStatus status, RunEvent event = {});
  void notify(const RunEvent& event);
  std::string stamp(const std::string& message) const;
  PreRunEnvironment environment() const;
  workflow::NodeTypeSnapshotPtr types() const;

  BotManager* store_;
  std::shared_ptr<BotReviewLedger> reviews_;
  const Clock* clock_;
  ExtensionLookup extension_;
  workflow::EngineOptions engine_options_;
  std::function<workflow::NodeTypeSnapshotPtr()> types_;

  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Run>> runs_;  // by bot id; the latest run of each bot
  std::map<std::string, std::shared_ptr<Run>> documents_;  // document runs under way, by id
  std::shared_ptr<Run> find_locked(const std::string& run_id) const;
  std::uint64_t next_serial_ = 0;                      // under mutex_
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  void reap_locked();
  std::condition_variable idle_cv_;
  int active_ = 0;

  mutable std::mutex listeners_mutex_;
  std::map<int, Listener> listeners_;
  int next_listener_ = 1;
};

// The process-wide service (after bot_manager(), so it ends before the store).
BotRunService& bot_run_service();
// The process-wide service once it exists; null before (nothing can have run), so asking
// about runs never makes the store.
BotRunService* bot_run_service_if_made();

}  // namespace calderix::bots
