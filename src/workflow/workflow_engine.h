#pragma once
// WorkflowEngine: runs one workflow. Orders the nodes topologically, hands each node the
// outputs wired into it, runs them one after another, repeats the part behind a loop
// node once per item, honours cancel between steps, and reports progress and one log
// record per step through plain callbacks (called on the run's thread; the UI marshals).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/util/cancel.h"
#include "core/util/time_util.h"
#include "workflow/id_index.h"
#include "workflow/node_model.h"

namespace calderix::workflow {

class BoundedOutput;
class ItemBatch;

// What a log record says of its node; "info" is a line of the node's own output.
enum class LogStatus { Started, Completed, Error, Skipped, Cancelled, Info };
// "started", "completed", "error", "skipped", "cancelled", "info".
std::string_view log_status_text(LogStatus status);

// How a run ended; a completed run may still hold failed nodes (RunResult::failed_nodes).
enum class RunStatus { Completed, Cancelled, Failed };
// "completed", "cancelled", "failed".
std::string_view run_status_text(RunStatus status);

// The engine's own wording of a record (not a node's text): its translation key and its
// English, whose holes ("{count}") the record's message fills. Every hole but the last holds
// a number, so the message gives the values back.
struct EngineWording {
  std::string_view key;
  std::string_view english;
  bool last_hole_names_a_node = false;
  bool last_hole_lists_nodes = false;  // "Name (id), Name (id)"
};

struct ExecutionLog {
  std::string timestamp;  // local "HH:MM:SS"
  std::string node_id;    // or "engine"
  std::string node_name;  // display name, or "Workflow Engine"
  LogStatus status = LogStatus::Info;
  std::string message;    // English
  const EngineWording* wording = nullptr;  // none: the message is the node's own text
  std::string about_node;  // the id of the node the wording names (a skip's failed node), or empty

  Json to_json() const;  // the status as its text
};

// What a user reads of a record: the engine's wording in the interface language with the
// values the message holds, a node's own text as it is; `shown_name` names the nodes
// (a display name in, the name a card shows out); `shown_node` names a node listed with its
// id (an id in, the card's name out, nothing for an id it does not know).
std::string shown_message(const ExecutionLog& log,
                          const std::function<std::string(std::string_view)>& shown_name = {},
                          const std::function<std::string(std::string_view)>& shown_node = {});
// The record's node as a user reads it: the engine in the interface language, a node as
// `shown_name` names it.
std::string shown_node_name(const ExecutionLog& log,
                            const std::function<std::string(std::string_view)>& shown_name = {});

struct RunResult {
  RunStatus status = RunStatus::Failed;
  // The first and the latest records of the run (a long loop writes millions); the
  // records between them are counted in logs_left_out.
  std::vector<ExecutionLog> logs;
  std::size_t logs_left_out = 0;
  Json outputs = Json::object();  // node id -> last result
  // Nodes that failed at least once (an error record); the status stays "completed" for
  // them, so callers say "completed with N failed node(s)".
  std::size_t failed_nodes = 0;

  // {status, logs: [records], outputs} (statuses as their texts), plus logs_left_out when records were left out and
  // failed_nodes when nodes failed.
  Json to_json() const;
};

// "completed with N failed node(s)": how the editor and My Bots word a completed run whose
// nodes failed.
std::string completed_with_failures(std::size_t failed_nodes);

// The refusal of a workflow whose nodes share an id (the loader's and the engine's).
std::string repeated_node_id_message(std::string_view id);

// How many records a run keeps from its start and from its end (on_log still sees all).
inline constexpr std::size_t kLogHeadRecords = 1000;
inline constexpr std::size_t kLogTailRecords = 4000;

// `step` says in English which node runs (or which item of a loop), with its wording.
using ProgressCallback = std::function<void(int current, int total, const ExecutionLog& step)>;
using LogCallback = std::function<void(const ExecutionLog&)>;

struct EngineOptions {
  const Clock* clock = &real_clock();
  Sleeper* sleeper = &real_sleeper();
  bool debug_lines = true;  // the "[Engine Debug]" console lines about gathered inputs
  // What nodes use (HTTP, local API, programs, secrets, workbooks, log, translations);
  // null: default_node_services(). The engine's own console lines go to its log sink too.
  std::shared_ptr<const NodeServices> services{};
  std::size_t max_value_bytes = kMaxValueBytes;  // per node output
  std::size_t log_head = kLogHeadRecords;
  std::size_t log_tail = kLogTailRecords;
};

class WorkflowEngine {
 public:
  // The connections are read once here, into the few ids the run needs (no copy of the list).
  WorkflowEngine(std::vector<std::shared_ptr<BaseNode>> nodes, const Json& connections, ProgressCallback on_progress = {},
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

 private:
  // The kept records (first and latest), in order; the engine keeps none after.
  std::vector<ExecutionLog> take_logs();
  // Where the next record goes; null when it is left out.
  ExecutionLog* next_slot();
  void write(std::string_view node_id, std::string_view node_name, LogStatus status, std::string message,
             const EngineWording* wording = nullptr, std::string_view about_node = {});
  void write(const BaseNode& node, LogStatus status, std::string message, const EngineWording* wording = nullptr,
             const BaseNode* about = nullptr);
  void progress(int current, int total, const BaseNode& node, std::string message, const EngineWording* wording,
                const BaseNode* about = nullptr);
  // Sets the running flag and clears the cancel flag; run_started() is the run itself.
  void begin_run();
  RunResult run_started();
  // The steps of run_started(): the run's state set afresh, the pass through the nodes in
  // order, and the result handed back.
  void reset_for_run();
  void run_pass();
  RunResult finish_run(bool failed);
  // Says which nodes never reached the order (a cycle, or behind one).
  void report_unordered(const std::vector<std::size_t>& order);
  // Runs the loop node at order[pos] over its items, each through the nodes it reaches;
  // where the pass goes on after them.
  std::size_t run_loop(const std::vector<std::size_t>& order, std::size_t pos, int current, int total);
  // The loop's items, read in place or made into `items_made`; null when a source failed.
  const Json* loop_items(std::size_t index, Json& items_made);
  std::vector<bool> reachable_from(std::size_t index) const;
  // One item through the loop's downstream nodes; false when the loop stops.
  bool run_item(std::size_t loop_index, const Json& item, std::size_t k, std::size_t n,
                const std::vector<std::size_t>& downstream, int current, int total);
  // The loop's records as item k begins.
  void begin_item(std::size_t loop_index, const Json& item, std::size_t k, std::size_t n, int current, int total);
  // The loop's body where it takes its items together (see ItemBatch); null otherwise.
  ItemBatch* items_together(const BaseNode& loop, const std::vector<std::size_t>& downstream);
  // Items from k0 on through node d together, as many as are known: how many ran (0: run the
  // next alone). `processed` counts those that ended; `go_on` false when the loop stops.
  std::size_t run_items_together(std::size_t loop_index, const Json& items, std::size_t k0, std::size_t d,
                                 ItemBatch& batch, std::size_t& processed, bool& go_on, int current, int total);
  // The loop's delay between items.
  void pause_between_items(const BaseNode& node);
  // The node's inputs; `failed_source` gets the first source whose latest run failed.
  // `skip`: a port left out of the map (the loop reads its item list in place).
  Json gather_inputs(std::size_t node_index, const BaseNode** failed_source = nullptr, const Port* skip = nullptr) const;
  // The same into `inputs`, which is emptied first.
  void gather_into(Json& inputs, std::size_t node_index, const BaseNode** failed_source, const Port* skip = nullptr) const;
  // The stored value an input's first connection brings; null when none.
  const Json* source_value(std::size_t node_index, std::size_t port_index) const;
  // Where each input of a node comes from: its first connection's source node and port.
  struct InputLink {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    bool connected = false;
    std::size_t from = kNone;  // index of the source node; kNone when no node has that id
    const std::string* from_node_id = nullptr;
    const std::string* from_port_id = nullptr;
  };
  struct NodeLinks {
    bool built = false;
    const Port* ports = nullptr;  // the input list they were worked out for
    std::size_t offset = 0;       // into link_pool_
    std::size_t count = 0;
  };
  // Successors by node index, one per connection in list order: node i's are
  // next[begin[i]] .. next[begin[i + 1]].
  struct Successors {
    std::vector<std::size_t> begin;
    std::vector<std::size_t> next;
    std::span<const std::size_t> of(std::size_t i) const { return {next.data() + begin[i], begin[i + 1] - begin[i]}; }
  };
  // The node indices at both ends of each connection (npos for a missing or unknown id).
  std::vector<std::pair<std::size_t, std::size_t>> ends_of(const IdIndex& by_id) const;
  static Successors successors_of(const std::vector<std::pair<std::size_t, std::size_t>>& ends, std::size_t node_count);
  // Valid until the next call (the links of all nodes share one growing list).
  const InputLink* input_links(std::size_t node_index) const;
  // One input's value from `link` into `inputs`.
  void gather_one(Json& inputs, const BaseNode& node, const Port& port, const InputLink& link,
                  const BaseNode** failed_source, const Port* skip) const;
  // Branches: whether a connection from `from` comes out of an untaken branch (an If's
  // untaken output, or a node skipped for one); the first connection into `port` that does
  // not; whether the node runs (false: it was logged skipped, its branch not taken).
  bool untaken_edge(std::size_t from, const std::string* from_port_id) const;
  InputLink taken_link(const Port& port) const;
  bool on_taken_branch(std::size_t node_index);
  // Taken-branch lists: a cell on top of `rest`; one list holding each If of `lists` once.
  static constexpr std::size_t kNoList = static_cast<std::size_t>(-1);
  std::size_t taken_cons(std::size_t branch, std::size_t rest);
  std::size_t taken_merge(std::span<const std::size_t> lists);
  void next_stamp();
  void clear_branch_state(std::size_t at) {
    branch_skipped_[at] = 0;
    taken_head_[at] = kNoList;
  }
  // Gathers and runs one node, or skips it when a source failed; false when the stop rule
  // ended the pass.
  bool step(std::size_t node_index, const std::string& started_message, const EngineWording* wording);
  void mark_failed(std::size_t node_index);
  // Records a node that Stop broke off; false (the pass ends).
  bool stopped(const BaseNode& node, std::size_t index, std::string message, const EngineWording* wording = nullptr);
  void store_output(std::size_t node_index, Json result);
  NodeContext node_context() const;
  // The context for one node's step, reused through the run.
  NodeContext& step_context(std::size_t node_index);
  void console(const std::string& line) const;
  // Runs one node; false when the stop rule ended the pass.
  bool run_node(std::size_t node_index, const Json& inputs);
  // Records what a node's run gave and keeps it; false when the stop rule ended the pass.
  bool finish_node(std::size_t node_index, Json result);
  bool cancelled() const { return cancel_flag_.load(); }
  // The "[Engine Debug]" lines, but for gathers made ahead of their items.
  bool debug_lines() const { return options_.debug_lines && !quiet_gather_; }
  bool quiet_gather_ = false;
  void set_cancelled();
  std::vector<std::size_t> order_indices() const;
  // Builds by_id_, first_connection_ and successors_ (once per run).
  void index_graph();
  // Kahn's order over successors_ (over `successors`; first-in-first-out ties).
  std::vector<std::size_t> kahn_order() const;
  static std::vector<std::size_t> kahn(const Successors& successors);

  std::vector<std::shared_ptr<BaseNode>> nodes_;
  // A connection's ids; a missing or non-text one is empty.
  struct Connection {
    std::optional<std::string> from_node_id, from_port_id, to_node_id, to_port_id;
  };
  static Connection read_connection(const Json& record);
  std::vector<Connection> connections_;
  ProgressCallback on_progress_;
  LogCallback on_log_;
  ExecutionLog progress_;  // the step on_progress_ is told of, its texts' room reused
  EngineOptions options_;

  // Bounded log: the first records, then (once the run outgrows both) a ring of the latest
  // ones.
  std::vector<ExecutionLog> log_head_;
  std::vector<ExecutionLog> log_tail_;
  std::size_t log_tail_start_ = 0;  // oldest record of the ring once it is full
  std::size_t log_left_out_ = 0;
  // Results by node index during a run (lookups stay flat however many nodes there are);
  // the run result's outputs are moved out of them, in the order results first arrived.
  std::vector<std::optional<Json>> outputs_;
  std::vector<std::size_t> output_order_;
  // By node index: whether the node's latest run failed (or was skipped for a failed
  // source), and whether it ever failed in this run.
  std::vector<char> latest_failed_;
  std::vector<char> ever_failed_;
  std::size_t failed_count_ = 0;
  // The log timestamp is formatted once per second, not once per record.
  std::int64_t stamp_second_ = -1;
  std::string stamp_text_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_flag_{false};
  mutable std::mutex token_mutex_;
  std::shared_ptr<CancelToken> token_;
  std::shared_ptr<RunMemo> memo_;
  std::thread worker_;
  IdIndex by_id_;             // node id -> index in nodes_
  IdIndex first_connection_;  // input port id -> index of its first connection
  std::vector<std::pair<std::size_t, std::size_t>> connection_ends_;  // by connection
  Successors successors_;
  std::vector<std::size_t> canonical_;    // by node index: the first node of its id
  mutable std::vector<NodeLinks> links_;  // by node index, built on first use
  mutable std::vector<InputLink> link_pool_;
  bool indexed_ = false;
  std::vector<char> is_loop_;  // by node index
  std::vector<char> flush_before_;  // by node index: the run's held writes go to disk first
  std::vector<const BoundedOutput*> bounded_;  // by node index: null for most, cast once
  // Names of the output ports connections read, by source node: node i's are
  // wired_ports_[wired_begin_[i]] .. wired_ports_[wired_begin_[i + 1]].
  std::vector<std::size_t> wired_begin_;
  std::vector<std::string> wired_ports_;
  // By node index: whether a top-level "Error: " text in its result also says it failed
  // (python_code and custom types, whose results have no other way to say so).
  std::vector<char> text_rule_;
  // Branches, kept only when the workflow holds an If. By node index: its branch source
  // (null for most), whether its latest pass was skipped for an untaken branch, the Ifs
  // whose untaken outputs it was skipped for, and those whose taken outputs reached it.
  bool has_branches_ = false;
  std::vector<const BranchSource*> brancher_;
  std::vector<char> branch_skipped_;
  std::vector<std::vector<std::size_t>> untaken_by_;
  // The Ifs whose taken outputs reached a node: a list in taken_cells_ (kNoList: none), shared
  // with the lists it was made from.
  struct TakenCell {
    std::size_t branch;
    std::size_t next;
  };
  std::vector<TakenCell> taken_cells_;
  std::vector<std::size_t> taken_head_;
  std::vector<std::uint32_t> mark_;  // by node index, for merges
  std::uint32_t mark_stamp_ = 0;
  std::vector<std::size_t> untaken_scratch_, list_scratch_;
  Successors incoming_;  // by node index: the connections into it
  // By connection: the next connection into the same input port (npos: none).
  std::vector<std::size_t> next_into_port_;
  // The first node id that two nodes share; such a workflow is refused.
  std::optional<std::string> repeated_id_;
  // Whether a node runs user code (python_code, custom types): the pass then has a Python
  // process of its own.
  bool runs_code_ = false;
  void write_pass_end();
  void write_loop_end(const BaseNode& loop, std::size_t processed);
  // Set at the start of a run: its cancel token and memo, and the one context its steps share.
  CancelToken* run_cancel_ = nullptr;
  std::shared_ptr<RunMemo> run_memo_;
  NodeContext step_ctx_;
  Json step_inputs_;
  struct OutputSink {
    WorkflowEngine* engine = nullptr;
    const BaseNode* node = nullptr;
    std::size_t lines = 0;
  } sink_;
};

}  // namespace calderix::workflow
