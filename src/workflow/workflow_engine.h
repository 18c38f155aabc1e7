#pragma once
// WorkflowEngine: runs one workflow. Orders the nodes topologically, hands each node the
// outputs wired into it, runs them one after another, repeats the part behind a loop
// node once per item, honours cancel between steps, and reports progress and one log
// record per step through plain callbacks (called on the run's thread; the UI marshals).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/util/cancel.h"
#include "core/util/time_util.h"
#include "workflow/node_model.h"

namespace calderix::workflow {

struct ExecutionLog {
  std::string timestamp;  // local "HH:MM:SS"
  std::string node_id;    // or "engine"
  std::string node_name;  // display name, or "Workflow Engine"
  std::string status;     // started, completed, error, skipped, cancelled
  std::string message;

  Json to_json() const;
};

struct RunResult {
  std::string status;  // completed, cancelled, failed
  std::vector<ExecutionLog> logs;
  Json outputs = Json::object();  // node id -> last result

  // {status, logs: [records], outputs}
  Json to_json() const;
};

using ProgressCallback = std::function<void(int current, int total, const std::string& message)>;
using LogCallback = std::function<void(const ExecutionLog&)>;

struct EngineOptions {
  const Clock* clock = &real_clock();
  Sleeper* sleeper = &real_sleeper();
  bool debug_lines = true;  // the "[Engine Debug]" console lines about gathered inputs
};

class WorkflowEngine {
 public:
  WorkflowEngine(std::vector<std::shared_ptr<BaseNode>> nodes, Json connections, ProgressCallback on_progress = {},
                 LogCallback on_log = {}, EngineOptions options = {});
  ~WorkflowEngine();  // waits for a run started with start()
  WorkflowEngine(const WorkflowEngine&) = delete;
  WorkflowEngine& operator=(const WorkflowEngine&) = delete;

  // Runs on the calling thread and returns the run result. One engine may run again.
  RunResult run();
  // Runs on a worker thread of its own; `on_finished` gets the result there. False (and
  // nothing started) while a run is going on, or when called from `on_finished` itself.
  bool start(std::function<void(const RunResult&)> on_finished = {});
  // Blocks until a run started with start() has returned.
  void wait();

  // Asks the run to stop at its next check; safe from any thread, and when nothing runs.
  void cancel();
  bool is_running() const { return running_.load(); }

  // Node ids in execution order (Kahn's algorithm, node-list order breaking ties).
  std::vector<std::string> execution_order() const;

  // Of the last run; read them after it returned.
  const std::vector<ExecutionLog>& logs() const { return logs_; }
  const Json& node_outputs() const { return node_outputs_; }

 private:
  void write(const std::string& node_id, const std::string& node_name, const std::string& status,
             const std::string& message);
  void write(const BaseNode& node, const std::string& status, const std::string& message);
  // Sets the running flag and clears the cancel flag; run_started() is the run itself.
  void begin_run();
  RunResult run_started();
  Json gather_inputs(const BaseNode& node) const;
  // Runs one node; false when the stop rule ended the pass.
  bool run_node(BaseNode& node, const Json& inputs);
  bool cancelled() const { return cancel_flag_.load(); }
  void set_cancelled();
  std::vector<std::size_t> order_indices() const;

  std::vector<std::shared_ptr<BaseNode>> nodes_;
  Json connections_;
  ProgressCallback on_progress_;
  LogCallback on_log_;
  EngineOptions options_;

  std::vector<ExecutionLog> logs_;
  Json node_outputs_ = Json::object();
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_flag_{false};
  mutable std::mutex token_mutex_;
  std::shared_ptr<CancelToken> token_;
  std::thread worker_;
  std::unordered_map<std::string, BaseNode*> by_id_;
  std::unordered_map<std::string, const Json*> first_connection_;
};

}  // namespace calderix::workflow
