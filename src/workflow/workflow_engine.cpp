#include "workflow/workflow_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

#include "core/i18n.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "workflow/bounded_output.h"
#include "workflow/item_batch.h"
#include "workflow/node_registry.h"
#include "workflow/python/python_worker.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

constexpr std::size_t kResultTextLimit = 2000;
// Lines of its own output one node execution may add to the run log.
constexpr std::size_t kOutputLinesPerExecution = 1000;
// Enough bytes of a rendering for 2000 code points.
constexpr std::size_t kResultRenderBytes = kResultTextLimit * 4 + 8;

// The engine's own lines, said in the interface language where a user reads them.
constexpr EngineWording kStarting{"workflow.runLog.starting", "Starting workflow with {count} nodes"};
constexpr EngineWording kNotRun{"workflow.runLog.notRun", "Not run, part of a cycle or behind one: {nodes}", false,
                                true};
constexpr EngineWording kExecutingNode{"workflow.runLog.executingNode", "Executing node"};
constexpr EngineWording kExecutingItem{"workflow.runLog.executingItem", "Executing for item {number}"};
constexpr EngineWording kProcessingItem{"workflow.runLog.processingItem", "Processing item {number}/{total}: {item}"};
constexpr EngineWording kOutput{"workflow.runLog.output", "Output: {result}"};
constexpr EngineWording kOutputLeftOut{"workflow.runLog.outputLeftOut", "... further output left out"};
constexpr EngineWording kSkipped{"workflow.runLog.skipped", "Skipped: input from failed node {node}", true};
constexpr EngineWording kStopped{"workflow.runLog.stopped", "Execution stopped: {cause}"};
// The bare word a call Stop broke off throws (a generation ended at once).
constexpr EngineWording kStoppedBare{"workflow.runLog.stoppedCancelled", "Cancelled"};
constexpr EngineWording kCancelled{"workflow.runLog.cancelled", "Workflow cancelled by user"};
constexpr EngineWording kFinished{"workflow.runLog.finished", "Workflow finished successfully"};
constexpr EngineWording kCompletedWithFailures{"workflow.runLog.completedWithFailures",
                                               "Workflow completed with {count} failed node(s)"};
constexpr EngineWording kFailed{"workflow.runLog.failed", "Workflow failed: {cause}"};
constexpr EngineWording kLoopCompleted{"workflow.runLog.loopCompleted", "Loop completed: {count} items processed"};
// A loop that Stop cut short: the record keeps the same English, the user reads that it stopped.
constexpr EngineWording kLoopStopped{"workflow.runLog.loopStopped", "Loop completed: {count} items processed"};
constexpr EngineWording kBranchNotTaken{"workflow.runLog.branchNotTaken", "Skipped: branch not taken"};
constexpr EngineWording kNoItems{"workflow.runLog.noItems", "No items to loop"};
constexpr EngineWording kExecuting{"workflow.runLog.executing", "Executing: {node}", true};
constexpr EngineWording kLoopProgress{"workflow.runLog.loopProgress", "Loop {number}/{total}: {item}"};
constexpr EngineWording kLooping{"workflow.runLog.looping", "Looping through {count} items"};
constexpr std::string_view kEngineName = "Workflow Engine";

// The holes of a wording in order ("{count}", at most three), and the texts around them.
struct WordingParts {
  std::array<std::string_view, 4> literals;  // one more than holes
  std::array<std::string_view, 3> holes;
  std::size_t hole_count = 0;
};

WordingParts parts_of(std::string_view english) {
  WordingParts p;
  std::size_t at = 0;
  while (true) {
    std::size_t open = english.find('{', at);
    std::size_t close = open == std::string_view::npos ? open : english.find('}', open);
    if (close == std::string_view::npos || p.hole_count == p.holes.size()) {
      p.literals[p.hole_count] = english.substr(at);
      return p;
    }
    p.literals[p.hole_count] = english.substr(at, open - at);
    p.holes[p.hole_count++] = english.substr(open, close + 1 - open);
    at = close + 1;
  }
}

using WordingValues = std::array<std::string_view, 3>;

// The values a message written from `english` holds; none when it does not read so.
std::optional<WordingValues> values_of(const WordingParts& p, std::string_view english, std::string_view message) {
  if (p.hole_count == 0) return message == english ? std::optional<WordingValues>(WordingValues{}) : std::nullopt;
  if (!message.starts_with(p.literals[0])) return std::nullopt;
  WordingValues values;
  std::size_t at = p.literals[0].size();
  for (std::size_t i = 0; i < p.hole_count; ++i) {
    std::string_view after = p.literals[i + 1];
    std::size_t end;
    if (i + 1 == p.hole_count) {
      if (!message.ends_with(after) || message.size() < at + after.size()) return std::nullopt;
      end = message.size() - after.size();
    } else {
      end = after.empty() ? std::string_view::npos : message.find(after, at);
      if (end == std::string_view::npos) return std::nullopt;
    }
    values[i] = message.substr(at, end - at);
    at = end + after.size();
  }
  return values;
}

std::string fill_in_order(std::string_view text, const WordingParts& p, const WordingValues& v) {
  switch (p.hole_count) {
    case 0: return std::string(text);
    case 1: return text::fill_holes(text, {{p.holes[0], v[0]}});
    case 2: return text::fill_holes(text, {{p.holes[0], v[0]}, {p.holes[1], v[1]}});
    default: return text::fill_holes(text, {{p.holes[0], v[0]}, {p.holes[1], v[1]}, {p.holes[2], v[2]}});
  }
}

std::string worded(const EngineWording& w, std::initializer_list<std::string_view> values) {
  WordingValues v;
  std::copy_n(values.begin(), std::min(values.size(), v.size()), v.begin());
  return fill_in_order(w.english, parts_of(w.english), v);
}

// The code of a node's step is marked hot ([[gnu::hot]]): the linker keeps it together, so the
// step stays in the instruction cache whatever the rest of the build puts beside it (laid out
// as it fell, a 4,000-If run missed that cache 2.5 times as often after changes elsewhere).

// How a node's result says it went. A node fails when it returned failed_result (the
// failure key); python_code and custom types, whose results have no other way to say so,
// also by a top-level text beginning "Error: ". A `success` output that is false is no
// failure: the outputs are data for the nodes after it (error branches test them), and the
// node is only counted as failed. Texts that merely hold "Error:" are data.
enum class Outcome { Ok, Failed, Unsuccessful };

bool error_text(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().starts_with("Error: "); }

[[gnu::hot]]
Outcome outcome_of(const Json& result, bool text_rule) {
  if (!result.is_object()) return text_rule && error_text(result) ? Outcome::Failed : Outcome::Ok;
  const auto& members = result.get_ref<const Json::object_t&>();
  if (members.empty()) return Outcome::Ok;
  if (!failure_of(result).empty()) return Outcome::Failed;
  if (auto success = result.find("success"); success != result.end()) {
    if (success->is_boolean()) return success->get<bool>() ? Outcome::Ok : Outcome::Unsuccessful;
    if (success->is_string()) {
      const auto& flag = success->get_ref<const std::string&>();
      if (flag == "false" || flag == "False") return Outcome::Unsuccessful;
      if (flag == "true" || flag == "True") return Outcome::Ok;
    }
  }
  if (text_rule)
    for (const auto& [name, value] : members)
      if (error_text(value)) return Outcome::Failed;
  return Outcome::Ok;
}

const std::string* id_of(const std::optional<std::string>& id) { return id ? &*id : nullptr; }

// A node as its card names it: its label, else its type's name.
const std::string& card_name(const BaseNode& node) { return node.label.empty() ? node.display_name() : node.label; }

}  // namespace

std::string repeated_node_id_message(std::string_view id) {
  return fmt::format("Two nodes have the id \"{}\": each node needs an id of its own", id);
}

std::string completed_with_failures(std::size_t failed_nodes) {
  return fmt::format("completed with {} failed node(s)", failed_nodes);
}

// "Name (id), Name (id)" with each node named as `shown_node` (by its id) or `shown_name` names it.
static std::string shown_list(std::string_view listed, const std::function<std::string(std::string_view)>& shown_name,
                              const std::function<std::string(std::string_view)>& shown_node) {
  std::string out;
  std::size_t at = 0;
  while (at <= listed.size()) {
    std::size_t end = listed.find("), ", at);
    end = end == std::string_view::npos ? listed.size() : end + 1;
    const std::string_view item = listed.substr(at, end - at);
    const std::size_t open = item.rfind(" (");
    if (!out.empty()) out += ", ";
    if (open == std::string_view::npos || !item.ends_with(')')) {
      out += item;
    } else {
      const std::string_view name = item.substr(0, open);
      const std::string_view id = item.substr(open + 2, item.size() - open - 3);
      std::string shown = shown_node ? shown_node(id) : std::string();
      if (shown.empty()) shown = shown_name ? shown_name(name) : std::string(name);
      out += shown;
      out += item.substr(open);
    }
    at = end + 2;
  }
  return out;
}

std::string shown_message(const ExecutionLog& log, const std::function<std::string(std::string_view)>& shown_name,
                          const std::function<std::string(std::string_view)>& shown_node) {
  if (!log.wording) return log.message;
  const EngineWording& w = *log.wording;
  const WordingParts parts = parts_of(w.english);
  auto values = values_of(parts, w.english, log.message);
  if (!values) return log.message;
  std::string name;
  if (w.last_hole_names_a_node && parts.hole_count > 0 && shown_node && !log.about_node.empty() &&
      !(name = shown_node(log.about_node)).empty()) {
    (*values)[parts.hole_count - 1] = name;
  } else if (w.last_hole_names_a_node && parts.hole_count > 0 && shown_name) {
    name = shown_name((*values)[parts.hole_count - 1]);
    (*values)[parts.hole_count - 1] = name;
  } else if (w.last_hole_lists_nodes && parts.hole_count > 0 && (shown_name || shown_node)) {
    name = shown_list((*values)[parts.hole_count - 1], shown_name, shown_node);
    (*values)[parts.hole_count - 1] = name;
  }
  // A call ended by Stop fails with the bare word; any other cause is the node's own text.
  std::string cause;
  if (&w == &kStopped && parts.hole_count == 1 && (*values)[0] == "Cancelled") {
    cause = i18n::t("workflow.runLog.stoppedCancelled", "Cancelled");
    (*values)[0] = cause;
  }
  return fill_in_order(i18n::t(w.key, w.english), parts, *values);
}

std::string shown_node_name(const ExecutionLog& log, const std::function<std::string(std::string_view)>& shown_name) {
  if (log.node_id == "engine" && log.node_name == kEngineName)
    return i18n::t("workflow.runLog.engine", kEngineName);
  return shown_name ? shown_name(log.node_name) : log.node_name;
}

std::string_view log_status_text(LogStatus status) {
  switch (status) {
    case LogStatus::Started: return "started";
    case LogStatus::Completed: return "completed";
    case LogStatus::Error: return "error";
    case LogStatus::Skipped: return "skipped";
    case LogStatus::Cancelled: return "cancelled";
    case LogStatus::Info: return "info";
  }
  return "info";
}

std::string_view run_status_text(RunStatus status) {
  switch (status) {
    case RunStatus::Completed: return "completed";
    case RunStatus::Cancelled: return "cancelled";
    case RunStatus::Failed: return "failed";
  }
  return "failed";
}

Json ExecutionLog::to_json() const {
  return {{"timestamp", timestamp},
          {"node_id", node_id},
          {"node_name", node_name},
          {"status", log_status_text(status)},
          {"message", message}};
}

Json RunResult::to_json() const {
  Json l = Json::array();
  for (const auto& r : logs) l.push_back(r.to_json());
  Json j = {{"status", run_status_text(status)}, {"logs", std::move(l)}, {"outputs", outputs}};
  if (logs_left_out > 0) j["logs_left_out"] = logs_left_out;
  if (failed_nodes > 0) j["failed_nodes"] = failed_nodes;
  return j;
}

WorkflowEngine::Connection WorkflowEngine::read_connection(const Json& c) {
  // One pass over the record's members; a missing or non-text id reads as no value.
  Connection out;
  if (!c.is_object()) return out;
  for (const auto& [name, value] : c.get_ref<const Json::object_t&>()) {
    if (!value.is_string()) continue;
    const std::string_view key = name;
    std::optional<std::string>* slot = key == "from_node_id"   ? &out.from_node_id
                                       : key == "from_port_id" ? &out.from_port_id
                                       : key == "to_node_id"   ? &out.to_node_id
                                       : key == "to_port_id"   ? &out.to_port_id
                                                               : nullptr;
    if (slot) *slot = value.get_ref<const std::string&>();
  }
  return out;
}

WorkflowEngine::WorkflowEngine(std::vector<std::shared_ptr<BaseNode>> nodes, const Json& connections,
                               ProgressCallback on_progress, LogCallback on_log, EngineOptions options)
    : nodes_(std::move(nodes)), on_progress_(std::move(on_progress)), on_log_(std::move(on_log)), options_(options) {
  if (connections.is_array()) {
    connections_.reserve(connections.size());
    for (const auto& c : connections) connections_.push_back(read_connection(c));
  }
  if (!options_.clock) options_.clock = &real_clock();
  if (!options_.sleeper) options_.sleeper = &real_sleeper();
  if (!options_.services) options_.services = std::make_shared<const NodeServices>(default_node_services());
}

WorkflowEngine::~WorkflowEngine() {
  // Dropped from its own on_finished callback: the thread is ending and cannot join itself.
  if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    wait();
}

void WorkflowEngine::cancel() {
  cancel_flag_.store(true);
  std::shared_ptr<CancelToken> token;
  {
    std::lock_guard lock(token_mutex_);
    token = token_;
  }
  if (token) token->cancel();
}

void WorkflowEngine::set_cancelled() { cancel(); }

[[gnu::hot]]
ExecutionLog* WorkflowEngine::next_slot() {
  // Called once the run outgrew the one list write() fills first (head and tail together,
  // most runs fit): the records after the head become the ring of the latest ones.
  if (options_.log_tail == 0) {
    ++log_left_out_;
    return nullptr;
  }
  if (log_tail_.empty()) {
    log_tail_.reserve(options_.log_tail);
    auto from = log_head_.begin() + static_cast<std::ptrdiff_t>(options_.log_head);
    std::move(from, log_head_.end(), std::back_inserter(log_tail_));
    log_head_.erase(from, log_head_.end());
    log_tail_start_ = 0;
  }
  // The ring is full: its oldest record drops out.
  ExecutionLog* slot = &log_tail_[log_tail_start_];
  log_tail_start_ = (log_tail_start_ + 1) % log_tail_.size();
  ++log_left_out_;
  return slot;
}

[[gnu::hot]]
void WorkflowEngine::write(std::string_view node_id, std::string_view node_name, LogStatus status,
                           std::string message, const EngineWording* wording, std::string_view about_node) {
  SystemTime now = options_.clock->now_coarse();
  auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != stamp_second_) {
    stamp_second_ = second;
    stamp_text_ = format_local(now, "%H:%M:%S");
  }
  // Made where it is kept (a reused ring slot keeps its texts' room), then handed to the
  // callback from there.
  if (log_tail_.empty() && log_head_.size() < options_.log_head + options_.log_tail) {
    const ExecutionLog& rec = log_head_.emplace_back(
        ExecutionLog{stamp_text_, std::string(node_id), std::string(node_name), status, std::move(message), wording,
                     std::string(about_node)});
    if (on_log_) on_log_(rec);
    return;
  }
  ExecutionLog* kept = next_slot();
  ExecutionLog left_out;
  ExecutionLog& rec = kept ? *kept : left_out;
  rec.timestamp = stamp_text_;
  rec.node_id.assign(node_id);
  rec.node_name.assign(node_name);
  rec.status = status;
  rec.message = std::move(message);
  rec.wording = wording;
  rec.about_node.assign(about_node);
  if (on_log_) on_log_(rec);
}

std::vector<ExecutionLog> WorkflowEngine::take_logs() {
  // Moved, not copied, into the run's result: a long run keeps thousands of records.
  std::vector<ExecutionLog> out = std::move(log_head_);
  log_head_.clear();
  if (!log_tail_.empty()) {
    out.reserve(out.size() + log_tail_.size());
    for (std::size_t k = 0; k < log_tail_.size(); ++k)
      out.push_back(std::move(log_tail_[(log_tail_start_ + k) % log_tail_.size()]));
  }
  log_tail_.clear();
  log_tail_start_ = 0;
  return out;
}

void WorkflowEngine::console(const std::string& line) const {
  if (options_.services->log) options_.services->log(line);
}

[[gnu::hot]]
void WorkflowEngine::store_output(std::size_t node_index, Json result) {
  auto& slot = outputs_[node_index];
  if (!slot) output_order_.push_back(node_index);
  slot = std::move(result);
}

void WorkflowEngine::progress(int current, int total, const BaseNode& node, std::string message,
                              const EngineWording* wording, const BaseNode* about) {
  progress_.node_id.assign(node.id);
  progress_.node_name.assign(node.display_name());
  progress_.status = LogStatus::Info;
  progress_.message = std::move(message);
  progress_.wording = wording;
  progress_.about_node.assign(about ? std::string_view(about->id) : std::string_view());
  on_progress_(current, total, progress_);
}

[[gnu::hot]]
void WorkflowEngine::write(const BaseNode& node, LogStatus status, std::string message, const EngineWording* wording,
                           const BaseNode* about) {
  write(node.id, node.display_name(), status, std::move(message), wording, about ? std::string_view(about->id) : "");
}

std::vector<std::pair<std::size_t, std::size_t>> WorkflowEngine::ends_of(const IdIndex& by_id) const {
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  ends.reserve(connections_.size());
  for (const auto& c : connections_) {
    const auto* from = id_of(c.from_node_id);
    const auto* to = id_of(c.to_node_id);
    ends.emplace_back(from ? by_id.find(*from) : IdIndex::npos, to ? by_id.find(*to) : IdIndex::npos);
  }
  return ends;
}

WorkflowEngine::Successors WorkflowEngine::successors_of(const std::vector<std::pair<std::size_t, std::size_t>>& ends,
                                                         std::size_t node_count) {
  // Counted first, then filled in connection order: one list for all nodes.
  Successors g;
  g.begin.assign(node_count + 1, 0);
  std::size_t edges = 0;
  for (const auto& [f, t] : ends)
    if (f != IdIndex::npos && t != IdIndex::npos) ++g.begin[f + 1], ++edges;
  for (std::size_t i = 0; i < node_count; ++i) g.begin[i + 1] += g.begin[i];
  g.next.resize(edges);
  std::vector<std::size_t> fill(g.begin.begin(), g.begin.end() - 1);
  for (const auto& [f, t] : ends)
    if (f != IdIndex::npos && t != IdIndex::npos) g.next[fill[f]++] = t;
  return g;
}

void WorkflowEngine::index_graph() {
  // One engine runs one workflow: its lookups are built at the first run and serve every
  // later one. The node ids and port ids are viewed where the nodes and the connection
  // list keep them.
  if (indexed_) return;
  indexed_ = true;
  by_id_.reset(nodes_.size());
  canonical_.resize(nodes_.size());
  is_loop_.resize(nodes_.size());
  flush_before_.resize(nodes_.size());
  // Everything read from the nodes themselves in one pass: in a large workflow each node
  // visited is a cache miss, and this pass was four.
  brancher_.assign(nodes_.size(), nullptr);
  bounded_.assign(nodes_.size(), nullptr);
  text_rule_.assign(nodes_.size(), 0);
  has_branches_ = false;
  repeated_id_.reset();
  std::size_t inputs = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const BaseNode& node = *nodes_[i];
    canonical_[i] = by_id_.emplace(node.id, i);
    if (canonical_[i] != i && !repeated_id_) repeated_id_ = node.id;
    const std::string& type = node.node_type();
    is_loop_[i] = type == "loop";
    flush_before_[i] = !node.info().leaves_files_alone;
    inputs += node.inputs.size();
    text_rule_[i] = node.info().is_custom() || type == "python_code";
    bounded_[i] = dynamic_cast<const BoundedOutput*>(&node);
    if (type == "if_condition") {
      brancher_[i] = dynamic_cast<const BranchSource*>(&node);
      has_branches_ = has_branches_ || brancher_[i];
    }
  }
  runs_code_ = std::find(text_rule_.begin(), text_rule_.end(), 1) != text_rule_.end();
  links_.assign(nodes_.size(), NodeLinks{});
  link_pool_.clear();
  link_pool_.reserve(inputs);
  first_connection_.reset(connections_.size());
  for (std::size_t k = 0; k < connections_.size(); ++k)
    if (const auto& to_port = connections_[k].to_port_id) first_connection_.emplace(*to_port, k);
  connection_ends_ = ends_of(by_id_);
  successors_ = successors_of(connection_ends_, nodes_.size());
  // The output ports that connections read, grouped by source node as the successors are.
  std::vector<const Port*> read_port(connections_.size(), nullptr);
  wired_begin_.assign(nodes_.size() + 1, 0);
  for (std::size_t k = 0; k < connections_.size(); ++k) {
    const auto [from, to] = connection_ends_[k];
    if (from >= nodes_.size() || to >= nodes_.size() || !connections_[k].from_port_id) continue;
    const Port* port = nodes_[from]->get_port_by_id(*connections_[k].from_port_id);
    if (!port || port->is_input) continue;
    read_port[k] = port;
    ++wired_begin_[from + 1];
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) wired_begin_[i + 1] += wired_begin_[i];
  wired_ports_.assign(wired_begin_.back(), std::string());
  std::vector<std::size_t> next(wired_begin_.begin(), wired_begin_.end() - 1);
  for (std::size_t k = 0; k < connections_.size(); ++k)
    if (read_port[k]) wired_ports_[next[connection_ends_[k].first]++] = read_port[k]->name;
  // The connections into each node, only where a workflow has an If.
  if (has_branches_) {
    std::vector<std::pair<std::size_t, std::size_t>> into;
    into.reserve(connection_ends_.size());
    for (std::size_t k = 0; k < connection_ends_.size(); ++k) into.emplace_back(connection_ends_[k].second, k);
    incoming_ = successors_of(into, nodes_.size());
    // The connections into each input port, chained in list order from its first.
    next_into_port_.assign(connections_.size(), IdIndex::npos);
    std::vector<std::size_t> last(connections_.size(), IdIndex::npos);
    for (std::size_t k = 0; k < connections_.size(); ++k) {
      if (!connections_[k].to_port_id) continue;
      const std::size_t first = first_connection_.find(*connections_[k].to_port_id);
      if (first == IdIndex::npos || first == k) {
        if (first == k) last[k] = k;
        continue;
      }
      next_into_port_[last[first]] = k;
      last[first] = k;
    }
  }
}

std::vector<std::size_t> WorkflowEngine::order_indices() const {
  // Its own lookups: a run under way keeps the engine's.
  IdIndex index;
  index.reset(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) index.emplace(nodes_[i]->id, i);
  return kahn(successors_of(ends_of(index), nodes_.size()));
}

std::vector<std::size_t> WorkflowEngine::kahn_order() const { return kahn(successors_); }

std::vector<std::size_t> WorkflowEngine::kahn(const Successors& g) {
  const std::size_t n = g.begin.empty() ? 0 : g.begin.size() - 1;
  std::vector<int> indegree(n, 0);
  for (std::size_t t : g.next) ++indegree[t];
  // The order is its own first-in-first-out queue: what is taken from the front stays.
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (indegree[i] == 0) order.push_back(i);
  for (std::size_t at = 0; at < order.size(); ++at)
    for (std::size_t s : g.of(order[at]))
      if (--indegree[s] == 0) order.push_back(s);
  return order;
}

std::vector<std::string> WorkflowEngine::execution_order() const {
  std::vector<std::string> ids;
  for (auto i : order_indices()) ids.push_back(nodes_[i]->id);
  return ids;
}

const WorkflowEngine::InputLink* WorkflowEngine::input_links(std::size_t node_index) const {
  // Worked out on first use in a run, and again only if the node's input list changed. All
  // nodes' links share one list.
  const BaseNode& node = *nodes_[node_index];
  NodeLinks& cached = links_[node_index];
  if (cached.built && cached.ports == node.inputs.data() && cached.count == node.inputs.size())
    return link_pool_.data() + cached.offset;
  // A list of the same length is worked out again where it was; only a longer or shorter
  // one takes new room, so the pool does not grow with every rebuild.
  if (!cached.built || cached.count != node.inputs.size()) {
    cached.offset = link_pool_.size();
    cached.count = node.inputs.size();
    link_pool_.resize(link_pool_.size() + node.inputs.size());
  }
  InputLink* links = link_pool_.data() + cached.offset;
  std::fill(links, links + cached.count, InputLink{});
  for (std::size_t k = 0; k < node.inputs.size(); ++k) {
    const std::size_t first = first_connection_.find(node.inputs[k].id);
    if (first == IdIndex::npos) continue;
    const Connection& c = connections_[first];
    InputLink& link = links[k];
    link.connected = true;
    link.from_node_id = id_of(c.from_node_id);
    link.from_port_id = id_of(c.from_port_id);
    link.from = connection_ends_[first].first;
  }
  cached.ports = node.inputs.data();
  cached.built = true;
  return links;
}

const Json* WorkflowEngine::source_value(std::size_t node_index, std::size_t port_index) const {
  const InputLink& link = input_links(node_index)[port_index];
  if (link.from == InputLink::kNone || !link.from_port_id || !outputs_[link.from]) return nullptr;
  const Json& result = *outputs_[link.from];
  const Port* out_port = nodes_[link.from]->get_port_by_id(*link.from_port_id);
  if (!out_port || out_port->is_input || !result.is_object()) return nullptr;
  auto v = result.find(out_port->name);
  return v == result.end() ? nullptr : &*v;
}

Json WorkflowEngine::gather_inputs(std::size_t node_index, const BaseNode** failed_source, const Port* skip) const {
  Json inputs = Json::object();
  gather_into(inputs, node_index, failed_source, skip);
  return inputs;
}

[[gnu::hot]]
void WorkflowEngine::gather_into(Json& inputs, std::size_t node_index, const BaseNode** failed_source,
                                 const Port* skip) const {
  if (failed_source) *failed_source = nullptr;
  const BaseNode& node = *nodes_[node_index];
  const InputLink* links = input_links(node_index);
  if (inputs.is_object())
    drop_value(inputs);  // keeps the map's room for the next node
  else
    inputs = Json::object();
  // Room for every input first: an ordered map that grows copies its values (its keys are
  // const), a long list or text among them.
  inputs.get_ref<Json::object_t&>().reserve(node.inputs.size());
  for (std::size_t k = 0; k < node.inputs.size(); ++k) {
    const Port& port = node.inputs[k];
    const InputLink& link = links[k];
    if (!link.connected) continue;
    if (has_branches_ && link.from != InputLink::kNone && untaken_edge(link.from, link.from_port_id)) {
      // An untaken branch brings nothing; a port wired to both branches (a join) takes the
      // branch that was taken.
      InputLink taken = taken_link(port);
      if (taken.connected) gather_one(inputs, node, port, taken, failed_source, skip);
      continue;
    }
    gather_one(inputs, node, port, link, failed_source, skip);
  }
  if (debug_lines() && inputs.empty() && !node.inputs.empty())
    console(fmt::format("[Engine Debug] {}: no inputs gathered", node.display_name()));
}

[[gnu::hot]]
void WorkflowEngine::gather_one(Json& inputs, const BaseNode& node, const Port& port, const InputLink& link,
                                const BaseNode** failed_source, const Port* skip) const {
  const BaseNode* source = nullptr;
  const Json* result = nullptr;
  if (link.from != InputLink::kNone) {
    source = nodes_[link.from].get();
    if (const auto& stored = outputs_[link.from]) result = &*stored;
    if (latest_failed_[link.from] && failed_source && !*failed_source) *failed_source = source;
  }
  if (&port == skip) return;
  const Port* out_port = source && link.from_port_id ? source->get_port_by_id(*link.from_port_id) : nullptr;
  if (out_port && out_port->is_input) out_port = nullptr;
  if (!result || !out_port) {
    if (debug_lines())
      console(fmt::format("[Engine Debug] {}: source of input '{}' has not run (node {})", node.display_name(),
                          port.name, link.from_node_id ? *link.from_node_id : "?"));
    return;
  }
  Json value = nullptr;
  if (result->is_object())
    if (auto v = result->find(out_port->name); v != result->end()) value = *v;
  if (debug_lines())
    console(fmt::format("[Engine Debug] {}: input '{}' <- {}", node.display_name(), port.name,
                        text::left(py::py_str_head(value, 400), 80)));
  inputs[port.name] = std::move(value);
}

// ---- branches ---------------------------------------------------------------------------

[[gnu::hot]]
bool WorkflowEngine::untaken_edge(std::size_t from, const std::string* from_port_id) const {
  if (branch_skipped_[from]) return true;
  // A source that failed (or was skipped for a failure) this pass is no branch: its
  // consumers are skipped for the failure.
  const BranchSource* branch = brancher_[from];
  if (!branch || !from_port_id || !outputs_[from] || latest_failed_[from]) return false;
  const Port* port = nodes_[from]->get_port_by_id(*from_port_id);
  return port && !port->is_input && port->name == branch->untaken_output();
}

WorkflowEngine::InputLink WorkflowEngine::taken_link(const Port& port) const {
  // The connections into a port after its first, in list order: only a join has them.
  for (std::size_t k = first_connection_.find(port.id); k != IdIndex::npos; k = next_into_port_[k]) {
    const Connection& c = connections_[k];
    const std::size_t from = connection_ends_[k].first;
    if (from == IdIndex::npos || untaken_edge(from, id_of(c.from_port_id))) continue;
    InputLink link;
    link.connected = true;
    link.from = from;
    link.from_node_id = id_of(c.from_node_id);
    link.from_port_id = id_of(c.from_port_id);
    return link;
  }
  return InputLink{};
}

[[gnu::hot]]
std::size_t WorkflowEngine::taken_cons(std::size_t branch, std::size_t rest) {
  taken_cells_.push_back({branch, rest});
  return taken_cells_.size() - 1;
}

void WorkflowEngine::next_stamp() {
  if (++mark_stamp_ == 0) {
    std::fill(mark_.begin(), mark_.end(), 0);
    mark_stamp_ = 1;
  }
}

std::size_t WorkflowEngine::taken_merge(std::span<const std::size_t> lists) {
  // Each If once: the lists' members are marked as they are walked.
  next_stamp();
  std::size_t out = kNoList;
  for (std::size_t list : lists)
    for (std::size_t at = list; at != kNoList; at = taken_cells_[at].next) {
      const std::size_t b = taken_cells_[at].branch;
      if (mark_[b] == mark_stamp_) continue;
      mark_[b] = mark_stamp_;
      out = taken_cons(b, out);
    }
  return out;
}

[[gnu::hot]]
bool WorkflowEngine::on_taken_branch(std::size_t node_index) {
  // Which branches reach the node: an If's untaken output (directly, or through nodes
  // skipped for it) keeps the node from running, unless another input brings a value
  // through a taken output of the same If (a join runs once, with the taken value).
  // Inputs from outside any branch make no difference. The Ifs whose taken outputs reach a
  // node are a list shared with its source (most nodes have one input): a chain of Ifs adds
  // one cell per If, not a copy of the list before it.
  const std::size_t at = canonical_[node_index];
  std::vector<std::size_t>& untaken = untaken_scratch_;
  std::vector<std::size_t>& lists = list_scratch_;
  untaken.clear();
  lists.clear();
  const auto incoming = incoming_.of(node_index);
  std::size_t head = kNoList;
  for (std::size_t c : incoming) {
    const std::size_t from = connection_ends_[c].first;
    if (from == IdIndex::npos) continue;
    if (branch_skipped_[from]) {
      for (std::size_t b : untaken_by_[from])
        if (std::find(untaken.begin(), untaken.end(), b) == untaken.end()) untaken.push_back(b);
      continue;
    }
    std::size_t list = taken_head_[from];
    if (brancher_[from] && outputs_[from]) {
      if (untaken_edge(from, id_of(connections_[c].from_port_id))) {
        if (std::find(untaken.begin(), untaken.end(), from) == untaken.end()) untaken.push_back(from);
      } else {
        // An If is never on its own sources' lists.
        list = taken_cons(from, list);
      }
    }
    // Two inputs from one source bring the same list (made twice when its If is the source).
    auto same = [&](std::size_t a) {
      return a == list || (taken_cells_[a].branch == taken_cells_[list].branch && taken_cells_[a].next == taken_cells_[list].next);
    };
    if (list != kNoList && std::none_of(lists.begin(), lists.end(), same)) lists.push_back(list);
  }
  if (lists.size() == 1)
    head = lists.front();
  else if (lists.size() > 1)
    head = taken_merge(lists);
  if (!untaken.empty() && head != kNoList) {
    next_stamp();
    for (std::size_t l = head; l != kNoList; l = taken_cells_[l].next) mark_[taken_cells_[l].branch] = mark_stamp_;
    std::erase_if(untaken, [&](std::size_t b) { return mark_[b] == mark_stamp_; });
  }
  if (!untaken.empty()) {
    branch_skipped_[at] = 1;
    latest_failed_[at] = 0;
    untaken_by_[at].assign(untaken.begin(), untaken.end());
    taken_head_[at] = kNoList;
    write(*nodes_[node_index], LogStatus::Skipped, std::string(kBranchNotTaken.english), &kBranchNotTaken);
    return false;
  }
  branch_skipped_[at] = 0;
  untaken_by_[at].clear();
  taken_head_[at] = head;
  return true;
}

namespace {

// A value too large (or nested too deeply) to hand on: a node that doubles a text on every
// pass, or wraps a list in a list, fails in-band here instead of exhausting memory or the
// stack of whoever copies or prints it next.
std::optional<std::string> oversize(const Json& v, std::size_t max_bytes) {
  ValueSize size = measure_value(v, max_bytes, json_limits::MAX_DEPTH);
  if (size.bytes > max_bytes) return kValueTooLarge;
  if (size.depth > json_limits::MAX_DEPTH) return "Error: value nested too deeply";
  return std::nullopt;
}

// `oversized`: whether a value was replaced (the node has failed).
Json capped(Json result, std::size_t max_bytes, bool& oversized) {
  oversized = false;
  if (!result.is_object()) {
    if (auto why = oversize(result, max_bytes)) {
      oversized = true;
      return *why;
    }
    return result;
  }
  for (auto& [name, value] : result.items())
    if (auto why = oversize(value, max_bytes)) {
      value = *why;
      oversized = true;
    }
  return result;
}

}  // namespace

NodeContext WorkflowEngine::node_context() const {
  NodeContext ctx;
  ctx.clock = options_.clock;
  ctx.sleeper = options_.sleeper;
  ctx.services = options_.services;
  ctx.max_value_bytes = options_.max_value_bytes;
  std::lock_guard lock(token_mutex_);
  ctx.cancel = token_.get();
  ctx.memo = memo_;
  return ctx;
}

[[gnu::hot]]
NodeContext& WorkflowEngine::step_context(std::size_t node_index) {
  const BaseNode& node = *nodes_[node_index];
  // One context serves every step of a run: made per step it cost a lock and two shared
  // pointer copies each time. What a node may have changed in it is set back here.
  NodeContext& ctx = step_ctx_;
  ctx.clock = options_.clock;
  ctx.sleeper = options_.sleeper;
  ctx.max_value_bytes = options_.max_value_bytes;
  ctx.cancel = run_cancel_;
  if (ctx.services != options_.services) ctx.services = options_.services;
  if (ctx.memo != run_memo_) ctx.memo = run_memo_;
  const std::size_t wired_at = canonical_[node_index];
  ctx.wired_outputs = {wired_ports_.data() + wired_begin_[wired_at], wired_begin_[wired_at + 1] - wired_begin_[wired_at]};
  ctx.wiring_known = true;
  sink_ = OutputSink{this, &node, 0};
  // One pointer captured: small enough for std::function to hold without allocating.
  ctx.output = [s = &sink_](std::string_view line) {
    if (s->lines < kOutputLinesPerExecution)
      s->engine->write(*s->node, LogStatus::Info, text::left(std::string(line), kResultTextLimit));
    else if (s->lines == kOutputLinesPerExecution)
      s->engine->write(*s->node, LogStatus::Info, std::string(kOutputLeftOut.english), &kOutputLeftOut);
    ++s->lines;
  };
  return ctx;
}

[[gnu::hot]]
bool WorkflowEngine::run_node(std::size_t node_index, const Json& inputs) {
  BaseNode& node = *nodes_[node_index];
  NodeContext& ctx = step_context(node_index);
  Json result;
  // A repeated node id keeps its results under the first node of that id.
  const std::size_t index = canonical_[node_index];
  // Any node may read what the run wrote (an ffmpeg input, an upload, a program): the held
  // writes are on disk before it, but for the few types known to read no file.
  if (flush_before_[node_index] && run_memo_) run_memo_->flush_held();
  try {
    result = node.execute(inputs, ctx);
  } catch (const std::exception& e) {
    // A node that Stop broke off ended as cancelled, not as failed.
    if (cancelled()) {
      const auto* error = dynamic_cast<const Error*>(&e);
      const bool bare = error && error->kind() == ErrorKind::Cancelled && std::string_view(e.what()) == kStoppedBare.english;
      return stopped(node, index, json_limits::clean_message(e), bare ? &kStoppedBare : nullptr);
    }
    mark_failed(index);
    write(node, LogStatus::Error, json_limits::clean_message(e));
    return true;
  } catch (...) {
    mark_failed(index);
    write(node, LogStatus::Error, "unknown error");
    return true;
  }
  return finish_node(node_index, std::move(result));
}

[[gnu::hot]]
bool WorkflowEngine::finish_node(std::size_t node_index, Json result) {
  BaseNode& node = *nodes_[node_index];
  const std::size_t index = canonical_[node_index];
  bool oversized = false;
  std::size_t cap = options_.max_value_bytes;
  if (const BoundedOutput* bounded = bounded_[node_index]) cap = std::max(cap, bounded->output_bound());
  result = capped(std::move(result), cap, oversized);
  if (result.is_object()) {
    auto success = result.find("success");
    if (success != result.end() && success->is_string() && success->get_ref<const std::string&>() == "false") {
      auto err = result.find("error");
      std::string error = err == result.end() ? std::string() : text_of(*err);
      std::string lowered = text::lower(error);
      if (lowered.find("stopped by user") != std::string::npos || lowered.find("aborted") != std::string::npos) {
        store_output(index, std::move(result));
        latest_failed_[index] = 0;
        write(node, LogStatus::Cancelled, worded(kStopped, {error}), &kStopped);
        set_cancelled();
        return false;
      }
    }
  }
  const Outcome outcome = oversized ? Outcome::Failed : outcome_of(result, text_rule_[node_index]);
  if (outcome == Outcome::Failed && cancelled()) {
    std::string cause = failure_of(result);
    if (cause.starts_with("Error: ")) cause.erase(0, 7);
    store_output(index, std::move(result));
    return stopped(node, index, worded(kStopped, {cause}), &kStopped);
  }
  const bool failed = outcome != Outcome::Ok;
  // The result's text is written after its prefix, in room made for a small result.
  std::string message;
  message.reserve(64);
  if (!failed) message = "Output: ";
  const std::size_t head = message.size();
  py::append_str_head(message, result, kResultRenderBytes);
  // A text no longer in bytes than the limit is within it in code points too.
  if (message.size() - head > kResultTextLimit) {
    std::string cut = text::left(std::string_view(message).substr(head), kResultTextLimit);
    message.resize(head);
    message += cut;
  }
  store_output(index, std::move(result));
  if (failed) {
    mark_failed(index);
    // An unsuccessful node's outputs flow on: only a failed one stops its consumers.
    if (outcome == Outcome::Unsuccessful) latest_failed_[index] = 0;
    write(node, LogStatus::Error, std::move(message));
  } else {
    latest_failed_[index] = 0;
    write(node, LogStatus::Completed, std::move(message), &kOutput);
  }
  return true;
}

bool WorkflowEngine::stopped(const BaseNode& node, std::size_t index, std::string message, const EngineWording* wording) {
  latest_failed_[index] = 1;
  write(node, LogStatus::Cancelled, std::move(message), wording);
  return false;
}

void WorkflowEngine::mark_failed(std::size_t node_index) {
  latest_failed_[node_index] = 1;
  if (!ever_failed_[node_index]) {
    ever_failed_[node_index] = 1;
    ++failed_count_;
  }
}

[[gnu::hot]]
bool WorkflowEngine::step(std::size_t node_index, const std::string& started_message, const EngineWording* wording) {
  BaseNode& node = *nodes_[node_index];
  const BaseNode* failed_source = nullptr;
  // One map serves every step (its values are the step's own copies).
  Json& inputs = step_inputs_;
  gather_into(inputs, node_index, &failed_source);
  if (failed_source) {
    // A failed node's outputs are no data to work on: its consumers do not run (and are
    // skipped in turn for theirs), so nothing is written from a failure.
    latest_failed_[canonical_[node_index]] = 1;
    if (has_branches_) clear_branch_state(canonical_[node_index]);
    write(node, LogStatus::Skipped, worded(kSkipped, {card_name(*failed_source)}), &kSkipped, failed_source);
    return true;
  }
  if (has_branches_ && !on_taken_branch(node_index)) return true;
  write(node, LogStatus::Started, started_message, wording);
  return run_node(node_index, inputs);
}

void WorkflowEngine::begin_run() {
  running_.store(true);
  cancel_flag_.store(false);
  std::lock_guard lock(token_mutex_);
  token_ = std::make_shared<CancelToken>();
  memo_ = std::make_shared<RunMemo>();
}

RunResult WorkflowEngine::run() {
  begin_run();
  return run_started();
}

void WorkflowEngine::reset_for_run() {
  if (cancel_flag_.load()) {
    // A cancel that came between start() and this thread getting going still counts.
    std::shared_ptr<CancelToken> token;
    {
      std::lock_guard lock(token_mutex_);
      token = token_;
    }
    if (token) token->cancel();
  }
  log_head_.clear();
  log_tail_.clear();
  // Room for the records a run without loops writes (a start and an end per node, the
  // engine's own few), so the lists do not regrow, and copy their records, on the way.
  const std::size_t expected = 2 * nodes_.size() + 4;
  log_head_.reserve(std::min(options_.log_head + options_.log_tail, expected));
  log_tail_start_ = 0;
  log_left_out_ = 0;
  outputs_.assign(nodes_.size(), std::nullopt);
  output_order_.clear();
  latest_failed_.assign(nodes_.size(), 0);
  ever_failed_.assign(nodes_.size(), 0);
  failed_count_ = 0;
  std::lock_guard lock(token_mutex_);
  run_cancel_ = token_.get();
  run_memo_ = memo_;
}

void WorkflowEngine::report_unordered(const std::vector<std::size_t>& order) {
  std::vector<bool> in_order(nodes_.size(), false);
  for (auto i : order) in_order[i] = true;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (!in_order[i]) names.push_back(fmt::format("{} ({})", nodes_[i]->display_name(), nodes_[i]->id));
  const std::string listed = text::join(names, ", ");
  write("engine", kEngineName, LogStatus::Skipped, worded(kNotRun, {listed}), &kNotRun);
}

void WorkflowEngine::run_pass() {
  // One node per id: a second node of an id would have its results read as the first's.
  if (repeated_id_) throw Error::invalid_input(repeated_node_id_message(*repeated_id_));
  auto order = kahn_order();
  const int total = static_cast<int>(order.size());
  int current = 0;
  write("engine", kEngineName, LogStatus::Started, worded(kStarting, {std::to_string(total)}), &kStarting);
  // Nodes on a cycle (or behind one) never reach the order; say so rather than finishing
  // as if they had run.
  if (order.size() < nodes_.size()) report_unordered(order);

  std::size_t pos = 0;
  while (pos < order.size()) {
    if (cancelled()) break;
    BaseNode& node = *nodes_[order[pos]];
    ++current;
    // In English with what it was made from: the screen words it, the node as its card names it.
    if (on_progress_) progress(current, total, node, worded(kExecuting, {card_name(node)}), &kExecuting, &node);

    if (!is_loop_[order[pos]]) {
      if (!step(order[pos], std::string(kExecutingNode.english), &kExecutingNode)) break;
      ++pos;
      continue;
    }
    pos = run_loop(order, pos, current, total);
  }
  write_pass_end();
}

void WorkflowEngine::write_pass_end() {
  // A Stop during the last nodes is said as well as one between them.
  if (cancelled())
    write("engine", kEngineName, LogStatus::Cancelled, std::string(kCancelled.english), &kCancelled);
  else if (failed_count_ > 0)
    // The run is "completed", but its end tells of failed nodes: it bears the failure's mark.
    write("engine", kEngineName, LogStatus::Error, worded(kCompletedWithFailures, {std::to_string(failed_count_)}),
          &kCompletedWithFailures);
  else
    write("engine", kEngineName, LogStatus::Completed, std::string(kFinished.english), &kFinished);
}

void WorkflowEngine::write_loop_end(const BaseNode& loop, std::size_t processed) {
  const EngineWording& wording = cancelled() ? kLoopStopped : kLoopCompleted;
  write(loop, LogStatus::Completed, worded(wording, {std::to_string(processed)}), &wording);
}

const Json* WorkflowEngine::loop_items(std::size_t index, Json& items_made) {
  BaseNode& node = *nodes_[index];
  // A list wired into the loop's items is read where its source keeps it: a copy per
  // reader would hold a long list several times over.
  const Port* items_port = nullptr;
  const Json* items_in_place = nullptr;
  for (std::size_t k = 0; k < node.inputs.size() && !items_port; ++k)
    if (node.inputs[k].name == "items") {
      items_port = &node.inputs[k];
      items_in_place = source_value(index, k);
    }
  if (items_in_place && !items_in_place->is_array()) items_in_place = nullptr;
  const BaseNode* failed_source = nullptr;
  Json inputs = gather_inputs(index, &failed_source, items_in_place ? items_port : nullptr);
  if (failed_source) {
    latest_failed_[canonical_[index]] = 1;
    if (has_branches_) clear_branch_state(canonical_[index]);
    write(node, LogStatus::Skipped, worded(kSkipped, {card_name(*failed_source)}), &kSkipped, failed_source);
    return nullptr;
  }
  if (has_branches_ && !on_taken_branch(index)) return nullptr;
  if (items_in_place) return items_in_place;
  if (const auto* source = dynamic_cast<const ItemSource*>(&node)) {
    NodeContext ctx = node_context();
    items_made = source->get_all_items(inputs, ctx);
  } else {
    items_made = inputs.contains("items") ? inputs["items"] : Json::array();
  }
  return &items_made;
}

std::vector<bool> WorkflowEngine::reachable_from(std::size_t index) const {
  std::vector<bool> reachable(nodes_.size(), false);
  std::vector<std::size_t> stack{index};
  while (!stack.empty()) {
    std::size_t at = stack.back();
    stack.pop_back();
    for (std::size_t next : successors_.of(at))
      if (!reachable[next]) {
        reachable[next] = true;
        stack.push_back(next);
      }
  }
  return reachable;
}

std::size_t WorkflowEngine::run_loop(const std::vector<std::size_t>& order, std::size_t pos, int current, int total) {
  BaseNode& node = *nodes_[order[pos]];
  Json items_made;
  const Json* items_at = loop_items(order[pos], items_made);
  if (!items_at) return pos + 1;
  const Json& items = *items_at;
  if (!items.is_array() || items.empty()) {
    write(node, LogStatus::Skipped, std::string(kNoItems.english), &kNoItems);
    return pos + 1;
  }

  // Every node reachable from the loop, in execution order.
  const std::vector<bool> reachable = reachable_from(order[pos]);
  std::vector<std::size_t> downstream;
  for (std::size_t k = pos + 1; k < order.size(); ++k)
    if (reachable[order[k]]) downstream.push_back(order[k]);

  const std::size_t n = items.size();
  write(node, LogStatus::Started, worded(kLooping, {std::to_string(n)}), &kLooping);
  // The items that completed: a Stop ends the loop early, and the record says how far it
  // got. What an item's nodes decide about branches lives in cells made after this mark.
  std::size_t processed = 0;
  const std::size_t cells_before = taken_cells_.size();
  ItemBatch* together = items_together(node, downstream);
  for (std::size_t k = 0; k < n;) {
    if (cancelled()) break;
    if (has_branches_) taken_cells_.resize(cells_before);
    if (together) {
      bool go_on = true;
      const std::size_t ran = run_items_together(order[pos], items, k, downstream.front(), *together, processed, go_on,
                                                 current, total);
      if (!go_on || cancelled()) break;
      k += ran;
      // None ran together (an input failed, the request was refused): this one alone, as ever.
      if (ran > 0) continue;
    }
    if (!run_item(order[pos], items[k], k, n, downstream, current, total)) break;
    ++processed;
    ++k;
    if (cancelled()) break;
    pause_between_items(node);
  }
  write_loop_end(node, processed);
  ++pos;
  while (pos < order.size() && reachable[order[pos]]) ++pos;
  return pos;
}

void WorkflowEngine::begin_item(std::size_t loop_index, const Json& item, std::size_t k, std::size_t n, int current,
                                int total) {
  BaseNode& node = *nodes_[loop_index];
  store_output(loop_index, Json{{"current_item", item_text(item)},
                                {"index", std::to_string(k)},
                                {"total", std::to_string(n)}});
  std::string shown = py::py_str_head(item, 400);
  write(node, LogStatus::Started, worded(kProcessingItem, {std::to_string(k + 1), std::to_string(n), text::left(shown, 50)}),
        &kProcessingItem);
  if (on_progress_)
    progress(current, total, node,
             worded(kLoopProgress, {std::to_string(k + 1), std::to_string(n), text::left(shown, 30)}), &kLoopProgress);
}

bool WorkflowEngine::run_item(std::size_t loop_index, const Json& item, std::size_t k, std::size_t n,
                              const std::vector<std::size_t>& downstream, int current, int total) {
  begin_item(loop_index, item, k, n, current, total);
  for (std::size_t d : downstream) {
    if (cancelled()) return false;
    if (!step(d, worded(kExecutingItem, {std::to_string(k + 1)}), &kExecutingItem)) return false;
  }
  return true;
}

ItemBatch* WorkflowEngine::items_together(const BaseNode& loop, const std::vector<std::size_t>& downstream) {
  // A body of one node that takes items together, with no pause between items and no branches
  // to decide per item: its items' inputs are known before they run.
  if (downstream.size() != 1 || has_branches_) return nullptr;
  Json delay = loop.setting("delay_ms", 1000);
  if (!(delay.is_number() && delay.get<double>() <= 0) && !(delay.is_boolean() && !delay.get<bool>())) return nullptr;
  return dynamic_cast<ItemBatch*>(nodes_[downstream.front()].get());
}

std::size_t WorkflowEngine::run_items_together(std::size_t loop_index, const Json& items, std::size_t k0,
                                               std::size_t d, ItemBatch& batch, std::size_t& processed, bool& go_on,
                                               int current, int total) {
  // A bounded number at a time, so a long loop's inputs are not held all at once.
  constexpr std::size_t kMaxItems = 1024;
  constexpr std::size_t kMaxBytes = 4u << 20;
  const std::size_t n = items.size();
  std::vector<Json> inputs;
  std::size_t bytes = 0;
  // The console's lines about gathered inputs come as each item begins, as they would alone.
  quiet_gather_ = true;
  for (std::size_t k = k0; k < n && inputs.size() < kMaxItems && bytes < kMaxBytes; ++k) {
    store_output(loop_index, Json{{"current_item", item_text(items[k])},
                                  {"index", std::to_string(k)},
                                  {"total", std::to_string(n)}});
    const BaseNode* failed_source = nullptr;
    Json in;
    gather_into(in, d, &failed_source);
    if (failed_source) break;  // skipped as the engine skips it, alone
    bytes += measure_value(in, kMaxBytes, json_limits::MAX_DEPTH).bytes;
    inputs.push_back(std::move(in));
  }
  quiet_gather_ = false;
  if (inputs.empty()) return 0;
  BaseNode& node = *nodes_[d];
  NodeContext& ctx = step_context(d);
  std::size_t begun = 0, finished = 0;
  ItemBatch::Calls calls;
  calls.begin = [&](std::size_t j) {
    const std::size_t k = k0 + j;
    begin_item(loop_index, items[k], k, n, current, total);
    if (options_.debug_lines) gather_into(step_inputs_, d, nullptr);
    write(node, LogStatus::Started, worded(kExecutingItem, {std::to_string(k + 1)}), &kExecutingItem);
    sink_.lines = 0;
    begun = j + 1;
  };
  calls.done = [&](std::size_t j, Json result) {
    finished = j + 1;
    if (!finish_node(d, std::move(result))) {
      go_on = false;
      return false;
    }
    ++processed;
    // A Stop is the batch's to tell: the items that ran to their end before it count.
    return true;
  };
  try {
    const std::size_t ran = batch.execute_items(inputs, ctx, calls);
    if (ran == 0 && begun == 1 && finished == 0) {
      // Refused as a whole (a value the request could not carry): the first item alone, its
      // records written already.
      if (!run_node(d, inputs.front())) {
        go_on = false;
        return 1;
      }
      ++processed;
      if (cancelled()) go_on = false;
      return 1;
    }
    return ran;
  } catch (const std::exception& e) {
    if (begun == 0) return 0;
    if (finished < begun) {
      if (cancelled()) {
        stopped(node, canonical_[d], json_limits::clean_message(e));
        go_on = false;
      } else {
        mark_failed(canonical_[d]);
        write(node, LogStatus::Error, json_limits::clean_message(e));
        ++processed;
      }
    }
    return begun;
  }
}

void WorkflowEngine::pause_between_items(const BaseNode& node) {
  Json delay = node.setting("delay_ms", 1000);
  if (!delay.is_number() && !delay.is_boolean())
    throw Error::invalid_input("Delay (ms) must be a number, got " + shown_value(delay));
  double ms = delay.is_boolean() ? (delay.get<bool>() ? 1.0 : 0.0) : delay.get<double>();
  if (ms > 0) {
    constexpr double kMaxMs = 1e12;  // beyond what a clock duration can carry
    options_.sleeper->sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::duration<double, std::milli>(ms < kMaxMs ? ms : kMaxMs)),
                                run_cancel_);
  }
}

RunResult WorkflowEngine::finish_run(bool failed) {
  // What the run's nodes left to finish with it (appends to flush to disk): a failure then is
  // the node's, in its result and its record.
  if (run_memo_) {
    for (auto& [id, why] : run_memo_->finish()) {
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i]->id != id || canonical_[i] != i) continue;
        if (outputs_[i] && outputs_[i]->is_object()) (*outputs_[i])["status"] = "Error: " + why;
        mark_failed(i);
        write(*nodes_[i], LogStatus::Error, why);
        failed = true;
        break;
      }
    }
  }
  // Appended straight to the object's list: each key is new, and a lookup per key would make
  // this quadratic in the node count.
  Json node_outputs = Json::object();
  auto& outputs = node_outputs.get_ref<Json::object_t&>();
  outputs.reserve(output_order_.size());
  for (std::size_t i : output_order_) outputs.emplace_back(nodes_[i]->id, std::move(*outputs_[i]));
  outputs_.clear();
  // The run's memo (and what nodes left in it) goes with the run.
  step_ctx_ = NodeContext{};
  drop_value(step_inputs_);
  step_inputs_ = Json();
  run_memo_.reset();
  RunResult result;
  result.status = cancelled() ? RunStatus::Cancelled : failed ? RunStatus::Failed : RunStatus::Completed;
  result.logs = take_logs();
  result.logs_left_out = log_left_out_;
  result.failed_nodes = failed_count_;
  result.outputs = std::move(node_outputs);
  running_.store(false);
  return result;
}

RunResult WorkflowEngine::run_started() {
  reset_for_run();
  bool failed = false;
  // Lookups built once per run instead of scanning the lists per input: the first connection
  // into each input port wins, later ones are never consulted. A repeated node id maps to
  // its first node.
  index_graph();
  if (has_branches_) {
    branch_skipped_.assign(nodes_.size(), 0);
    untaken_by_.assign(nodes_.size(), {});
    taken_head_.assign(nodes_.size(), kNoList);
    taken_cells_.clear();
    mark_.assign(nodes_.size(), 0);
    mark_stamp_ = 0;
  }
  try {
    // The run's node code shares one Python process, ended with the pass.
    std::optional<python::RunScope> code_scope;
    if (runs_code_) code_scope.emplace();
    run_pass();
  } catch (const std::exception& e) {
    failed = true;
    try {
      write("engine", kEngineName, LogStatus::Error, worded(kFailed, {json_limits::clean_message(e)}), &kFailed);
    } catch (...) {
      // The log callback itself failed; the record is kept already.
    }
  }
  return finish_run(failed);
}

bool WorkflowEngine::start(std::function<void(const RunResult&)> on_finished) {
  // A new run cannot be started from the finishing run's own callback (its thread is the worker).
  if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) return false;
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return false;
  if (worker_.joinable()) worker_.join();
  // The flags are reset here, not on the worker, so a cancel() right after start() returns
  // is never wiped out by the run's own reset.
  begin_run();
  worker_ = std::thread([this, on_finished = std::move(on_finished)] {
    RunResult r = run_started();
    if (on_finished) on_finished(r);
  });
  return true;
}

void WorkflowEngine::wait() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace calderix::workflow
