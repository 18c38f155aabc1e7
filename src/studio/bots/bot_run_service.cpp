/*
 * Runs bots and loose workflow documents, each on its own worker thread, and turns what the engine
 * reports into a time-stamped log in two languages: the interface language for the screen and
 * English for the stored history. A scheduled start first passes the pre-run check and the review
 * ledger; a refusal is recorded as a failed run without a worker. Otherwise the worker stages the
 * nodes, hands them to the engine and passes progress to the listeners through add_line and
 * set_status. mutex_ guards the run maps, the run states, the workers and the active count, while
 * each run's engine pointer has a mutex of its own. Both add_line and set_status take mutex_
 * themselves, so they are called without it.
 */
#include "studio/bots/bot_run_service.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "core/api/browser_bridge.h"
#include "core/i18n.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"
#include "core/util/error.h"
#include "core/util/mask.h"
#include "core/util/text.h"
#include "workflow/files/workflow_loading.h"

namespace calderix::bots {

namespace {

// A node's id as the check names it: "?" without one.
std::string node_id_of(const Json& node) { return jf::scalar_text(node, "id", "?"); }

// The token is masked before it goes into a refusal, because that text reaches the screen and, for
// a scheduled run, the log and the stored history.
std::string masked_token(const std::string& token) { return mask_prefix(token, 6); }

// Fills the first {name} only, 6 being the length of that hole: "Execution started: {name}" with
// "Daily" gives "Execution started: Daily". A text without the hole comes back unchanged, and a
// name that itself holds "{name}" is not expanded again.
std::string replace_name(std::string text, const std::string& name) {
  auto pos = text.find("{name}");
  if (pos != std::string::npos) text.replace(pos, 6, name);
  return text;
}

// A line of the run's own in the interface language (for the screen) and in English (for the
// record), its holes filled as written.
Said said(std::string_view key, std::string_view english,
          std::initializer_list<std::pair<std::string_view, std::string_view>> values = {}) {
  // The same values fill both texts, so a value that needs translating itself cannot go through
  // one call; open_run calls this twice for its "Status" line and takes one half from each.
  return {text::fill_holes(i18n::t(std::string("myBots.runLog.") + std::string(key), english), values),
          text::fill_holes(english, values)};
}

// A text from outside the studio's words (a name, a description, an error): the same in both.
Said as_is(std::string text) { return {text, text}; }

// Puts the icon or indent in front of both texts, so the screen line and the recorded line stay
// alike apart from their language.
Said operator+(std::string_view prefix, const Said& s) {
  return {std::string(prefix) + s.shown, std::string(prefix) + s.english};
}

// How a run ends for what the engine answered (nothing: it never ran).
BotRunStatus status_of_engine_result(std::optional<workflow::RunStatus> result) {
  // No result means the engine never gave an answer, which counts as an error and not as a
  // cancellation.
  if (!result) return BotRunStatus::Error;
  switch (*result) {
    case workflow::RunStatus::Completed: return BotRunStatus::Completed;
    case workflow::RunStatus::Cancelled: return BotRunStatus::Cancelled;
    case workflow::RunStatus::Failed: break;
  }
  return BotRunStatus::Error;
}

// Starting and Running are not ends of a run; if one is passed, the record says Failed, so a
// finished record cannot claim success by accident.
ExecutionStatus record_status_of(BotRunStatus status) {
  switch (status) {
    case BotRunStatus::Completed: return ExecutionStatus::Completed;
    case BotRunStatus::Cancelled: return ExecutionStatus::Cancelled;
    case BotRunStatus::Starting:
    case BotRunStatus::Running:
    case BotRunStatus::Error: break;
  }
  return ExecutionStatus::Failed;
}

}  // namespace

// The return after the switch answers for a value outside the listed ones, which a cast could
// produce.
std::string_view bot_run_status_text(BotRunStatus status) {
  switch (status) {
    case BotRunStatus::Starting: return "starting";
    case BotRunStatus::Running: return "running";
    case BotRunStatus::Completed: return "completed";
    case BotRunStatus::Cancelled: return "cancelled";
    case BotRunStatus::Error: return "error";
  }
  return "error";
}

// ---- pre-run check --------------------------------------------------------------------

namespace {

// A refusal in English for the record (the node by its id, as older records have it) and in
// the interface language for the screen (the node as its card names it).
Said refusal(std::string_view key, std::string_view english, const std::string& id, const std::string& card,
             std::pair<std::string_view, std::string_view> value = {"{}", ""}) {
  // The two texts differ in how they name the node: for a node with id "n3" labelled "Voice", the
  // English says "(Node n3)" and the shown text "(Node Voice)". The default value pair stands in
  // when a message has no second hole.
  return {text::fill_holes(i18n::t(std::string("myBots.preRun.") + std::string(key), english),
                           {{"{node}", card}, value}),
          text::fill_holes(english, {{"{node}", id}, value})};
}

}  // namespace

// Walks the nodes in document order and returns the first refusal, so later problems show only
// once the earlier one is solved. Nothing is executed, and a document without a "nodes" array
// passes. An empty answer means that none of these tests objected, not that the run will succeed.
std::optional<Said> pre_run_refusal(const Json& document, const PreRunEnvironment& env,
                                    const workflow::NodeTypeSnapshot& types) {
  for (const auto& node : jf::array_or_empty(document, "nodes")) {
    // Entries that are not objects have no fields to test and are passed over.
    if (!node.is_object()) continue;
    const std::string type = jf::string_or(node, "type", "");
    const std::string id = node_id_of(node);
    const Json& config = jf::object_or_empty(node, "config");
    const auto info = types.find_for_document(type);
    // The card's title: the user's label, else the type's name in the language of the moment.
    std::string card = jf::string_or(node, "label", "");
    // The id is the last resort, used when there is no label and the type is unknown, since only
    // an installed type has a name to translate.
    if (card.empty()) card = info ? workflow::translated_name(*info) : id;
    if (!info)
      return refusal("notInstalled", "Node type '{type}' is not installed on this machine (node {node})", id, card,
                     {"{type}", type.empty() ? "?" : type});
    if (type == "file_reader") {
      const std::string path = jf::scalar_text(config, "file_path");
      // An empty path is not refused here. This form of exists() can throw on a file system error;
      // open_run catches that for a scheduled run and makes it a refusal, while other callers get
      // the exception. The message carries the file's name without its folders.
      if (!path.empty() && !std::filesystem::exists(std::filesystem::path(path)))
        return refusal("fileNotFound", "File not found (Node {node}): {file}", id, card,
                       {"{file}", std::filesystem::path(path).filename().string()});
    } else if (type == "tts") {
      const std::string provider = jf::scalar_text(config, "provider", "edge");
      // A missing provider reads as "edge", which is not in this list, so such a node passes
      // without a key.
      if ((provider == "openai" || provider == "elevenlabs" || provider == "gemini" || provider == "minimax") &&
          jf::scalar_text(config, "api_key").empty())
        return refusal("missingKey", "Missing API Key for {provider} (Node {node})", id, card, {"{provider}", provider});
    } else if (type == "gemini_tts") {
      if (jf::scalar_text(config, "api_key").empty())
        return refusal("missingGeminiKey", "Missing Gemini API Key (Node {node})", id, card);
    } else if (type == "browser_control") {
      const std::string token = jf::scalar_text(config, "token");
      if (token.empty()) return refusal("missingToken", "Missing Extension Token (Node {node})", id, card);
      // An unset lookup function and a token the lookup does not know give the same empty answer,
      // and both are reported as not connected.
      std::optional<std::int64_t> last_poll = env.extension ? env.extension(token) : std::nullopt;
      const std::string masked = masked_token(token);
      if (!last_poll)
        return refusal("notConnected", "Browser Extension {token} NOT Connected! Check popup.", id, card,
                       {"{token}", masked});
      // The limit is exclusive: with now_ms at 100000, a last poll at 70000 is 30000 ms old and
      // passes, while one at 69999 is refused.
      if (env.now_ms - *last_poll > 30000)
        return refusal("inactive", "Browser Extension {token} is Disconnected (Inactive)", id, card,
                       {"{token}", masked});
    }
  }
  return std::nullopt;
}

std::optional<std::string> pre_run_check(const Json& document, const PreRunEnvironment& env,
                                         const workflow::NodeTypeSnapshot& types) {
  auto r = pre_run_refusal(document, env, types);
  if (!r) return std::nullopt;
  // Keeps only the English text, with the node named by its id.
  return std::move(r->english);
}

// ---- the service ------------------------------------------------------------------------

struct BotRunService::Run {
  // Guarded by the service's mutex_ once the run is in a map. The run's id, name and scheduled
  // flag are set by then and not written again, which is why the worker reads them without the
  // lock.
  BotRunState state;  // state.bot_id: the run's id, also of a document run
  bool bot = true;
  // Set from other threads and not cleared again: a new start makes a new Run, so an old request
  // cannot stop a later one.
  std::atomic<bool> cancel{false};
  std::mutex engine_mutex;
  // Guarded by engine_mutex. It is null until run_nodes has built the engine and again once the
  // run is over, so whoever wants to cancel must test it and also set the flag above.
  std::shared_ptr<workflow::WorkflowEngine> engine;
};

struct BotRunService::Outcome {
  // Error is the default so that a run which throws, and so gets a fresh Outcome, ends as an error
  // without further steps.
  BotRunStatus state = BotRunStatus::Error;  // one of the ends
  std::optional<workflow::RunStatus> result;  // the engine's status; none when it never ran
  // Counts only for a completed run; run_nodes sets it to zero for the other ends.
  std::size_t failed_nodes = 0;
  std::string error;  // why it ended in an error before the engine's end
};

// A store or clock given in the options is held by plain pointer and not owned, so it must outlive
// the service. Options left empty fall back to the shared instances and to the lookups set below.
BotRunService::BotRunService(RunServiceOptions options)
    : store_(options.store ? options.store : &bot_manager()),
      reviews_(options.reviews),
      clock_(options.clock ? options.clock : &real_clock()),
      extension_(std::move(options.extension)),
      engine_options_(std::move(options.engine)),
      types_(std::move(options.types)) {
  // The default ledger needs the path of the bots file, so it is made here, after store_ has its
  // value.
  if (!reviews_) reviews_ = std::make_shared<BotReviewLedger>(store_->bots_file().parent_path() / "bot_reviews.json");
  if (!extension_)
    extension_ = [](const std::string& token) -> std::optional<std::int64_t> {
      auto entry = api::browser_bridge().extension(token);
      if (!entry) return std::nullopt;
      return entry->last_poll;
    };
  if (!types_) types_ = [] { return workflow::node_types(); };
}

// Worker threads hold a pointer to this object, so they are cancelled and joined before its
// members go.
BotRunService::~BotRunService() { shutdown(); }

workflow::NodeTypeSnapshotPtr BotRunService::types() const { return types_(); }

// The time is read anew on each call, because the age of an extension's last poll is measured
// against it.
PreRunEnvironment BotRunService::environment() const { return {extension_, unix_millis(clock_->now())}; }

std::optional<Said> BotRunService::check(const Json& document) const {
  // The pointer returned by types() lives until this whole expression ends, which keeps the
  // snapshot in place during the walk over the nodes.
  return pre_run_refusal(document, environment(), *types());
}

std::string BotRunService::stamp(const std::string& message) const {
  return "[" + format_local(clock_->now(), "%H:%M:%S") + "] " + message;
}

void BotRunService::notify(const RunEvent& event) {
  // Listeners are called on the thread that reports the event and without listeners_mutex_, so one
  // may subscribe or unsubscribe from inside its call. In return, a listener removed by another
  // thread can still get an event that was copied for it just before.
  std::vector<Listener> copy;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (const auto& l : copy) l(event);
}

void BotRunService::add_line(Run& run, const Said& message, std::string tone, bool bold, bool italic,
                             RunEvent event) {
  // The caller chooses the event's kind and payload; the line and the run's identity are filled in
  // here.
  event.line = RunLine{stamp(message.shown), std::move(tone), bold, italic, stamp(message.english)};
  {
    // Storing the line, trimming and counting happen under one lock, so a reader of the state sees
    // them agree. lines_added is not lowered when old lines are dropped, so it still tells how
    // many were added once the list has reached kMaxRunLines.
    std::lock_guard lock(mutex_);
    auto& lines = run.state.lines;
    lines.push_back(event.line);
    ++run.state.lines_added;
    while (lines.size() > kMaxRunLines) lines.pop_front();
    event.run_id = run.state.bot_id;
    event.run_serial = run.state.run_serial;
  }
  event.bot = run.bot;
  // Sent after mutex_ is released: a listener that calls state() takes the same mutex and would
  // otherwise block its own thread.
  notify(event);
}

void BotRunService::set_status(Run& run, BotRunStatus status, RunEvent event) {
  event.kind = RunEvent::Kind::Status;
  event.status = status;
  {
    std::lock_guard lock(mutex_);
    // Written before the event goes out, so a listener that asks state() in response does not find
    // the earlier status.
    run.state.status = status;
    event.run_id = run.state.bot_id;
    event.run_serial = run.state.run_serial;
  }
  event.bot = run.bot;
  notify(event);
}

// The caller must hold mutex_. The pointer returned shares ownership, so the run stays valid after
// the lock is released, even if a document run is dropped from its map meanwhile.
std::shared_ptr<BotRunService::Run> BotRunService::find_locked(const std::string& run_id) const {
  for (const auto* runs : {&runs_, &documents_}) {
    auto it = runs->find(run_id);
    if (it != runs->end()) return it->second;
  }
  return nullptr;
}

// Takes mutex_ itself, so it must be called without it. The caller has already raised active_ for
// this run; the worker lowers it once when the body is over.
void BotRunService::launch(std::shared_ptr<Run> run, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // The lock is held from the thread's creation until it is in the list. A body that ends at once
  // waits for it below, so a run cannot count as finished before its worker is listed.
  workers_.push_back(Worker{std::thread([this, run, body = std::move(body), done] {
                              body();
                              {
                                std::lock_guard l(mutex_);
                                --active_;
                                // A document run is forgotten when it ends. A bot's run stays in
                                // runs_ until its next start, so its last log and status can still
                                // be shown.
                                if (!run->bot) documents_.erase(run->state.bot_id);
                              }
                              idle_cv_.notify_all();
                              // Set last, when the thread needs mutex_ no more: reap_locked joins
                              // with that mutex held, and an earlier flag could leave the two
                              // waiting for each other.
                              done->store(true);
                            }),
                            done});
}

// The caller holds mutex_. Only threads that have raised their flag are joined, so the wait is
// short; running ones are left in the list.
void BotRunService::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// A run started by hand goes through neither the pre-run check nor the review test here, since
// open_run applies them to scheduled starts only. A caller that wants the check first uses
// check().
StartResult BotRunService::start(const std::string& bot_id) { return open_run(bot_id, false); }
StartResult BotRunService::start_scheduled(const std::string& bot_id) { return open_run(bot_id, true); }

BotRunner BotRunService::runner() {
  // The outcome is dropped, as a refused scheduled run is already in the history. The function
  // returned points at this service and must not be called after it is gone.
  return [this](const std::string& bot_id) { start_scheduled(bot_id); };
}

StartResult BotRunService::open_run(const std::string& bot_id, bool scheduled) {
  auto bot = store_->get_bot(bot_id);
  if (!bot) return {StartOutcome::NotFound, "Bot not found"};

  std::optional<std::string> cause;  // the record's English
  Said shown_cause;                  // what the log says
  // Stays as it is when the check refuses and also when it throws; only missing acceptance changes
  // it.
  StartOutcome refused = StartOutcome::CheckFailed;
  if (scheduled) {
    // Unattended: a check that fails or throws, or risky nodes nobody accepted, is a failed run.
    try {
      // The review is consulted only when the check found nothing, so a bot with both problems is
      // reported for the failed check.
      if (auto r = check(bot->workflow_data)) {
        cause = r->english;
        shown_cause = std::move(*r);
      } else if (!reviews_->is_reviewed(bot_id, bot->workflow_data)) {
        cause = kNotReviewedCause;
        shown_cause = Said{i18n::t("myBots.messages.notReviewed", kNotReviewedCause), kNotReviewedCause};
        refused = StartOutcome::NotReviewed;
      }
    } catch (const std::exception& e) {
      cause = std::string("Pre-run check error: ") + e.what();
      shown_cause = as_is(*cause);
    }
  }

  // No lock is needed while the run is being filled, since no other thread can reach it before it
  // enters runs_.
  auto run = std::make_shared<Run>();
  run->cancel.store(closing_.load());  // a run that starts while the studio closes stops at once
  run->state.bot_id = bot_id;
  run->state.name = bot->name;
  run->state.status = BotRunStatus::Starting;
  run->state.scheduled = scheduled;
  {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(bot_id);
    // Tested under the same lock that stores the new run, so two starts of one bot cannot both get
    // through. Leaving here comes before active_ is raised and before anything is recorded, so a
    // start that meets a running bot leaves no trace in the history.
    if (it != runs_.end() && it->second->state.active()) return {StartOutcome::AlreadyRunning, bot->name};
    reap_locked();
    run->state.run_serial = ++next_serial_;
    // Replaces the bot's previous, finished run. A worker still on its way out holds its own share
    // of the old one.
    runs_[bot_id] = run;
    // Raised before a worker exists, so wait_idle already waits for this run. Each path from here
    // must lower it once: the refusal below does so itself, otherwise the worker does.
    ++active_;
  }
  add_line(*run,
           Said{"=== " + replace_name(i18n::t("myBots.messages.executionStarted", "Execution started: {name}"), bot->name) +
                    " ===",
                "=== " + replace_name("Execution started: {name}", bot->name) + " ==="},
           "", true);
  // The word in {status} is translated too, so the shown text and the English one come from
  // separate calls, each with its own word.
  add_line(*run, Said{said("status", "Status: {status}...", {{"{status}", i18n::t("myBots.status.starting", "Starting")}}).shown,
                      said("status", "Status: {status}...", {{"{status}", "Starting"}}).english});

  if (cause) {
    // Recorded like any run, so the history says why the schedule did nothing.
    add_line(*run, "⚠️ " + shown_cause, "red", true);
    // A store that cannot write is only logged to the console; the run still ends as an error and
    // active_ is still lowered.
    try {
      auto record = store_->record_execution_start(bot_id, scheduled);
      {
        std::lock_guard lock(mutex_);
        run->state.execution_id = record.id;
      }
      std::vector<std::string> texts;
      {
        // The lines are copied under the lock and given to the store after it, so writing the
        // history does not hold up readers of the state.
        std::lock_guard lock(mutex_);
        for (const auto& l : run->state.lines) texts.push_back(l.english);
      }
      if (refused == StartOutcome::NotReviewed)
        store_->record_execution_finish(record.id, ExecutionStatus::Failed, texts, kPreRunFailedPrefix + *cause, 0,
                                        SummaryKind::NotReviewed);
      else
        store_->record_execution_finish(record.id, ExecutionStatus::Failed, texts, kPreRunFailedPrefix + *cause, 0,
                                        SummaryKind::PreRunFailed, *cause);
    } catch (const std::exception& e) {
      log::consolef("[BotRunService] Could not record the refused run of {}: {}", bot->name, e.what());
    }
    // The final status is set before active_ falls, so whoever returns from wait_idle finds the
    // run already ended.
    set_status(*run, BotRunStatus::Error);
    {
      std::lock_guard lock(mutex_);
      --active_;
    }
    idle_cv_.notify_all();
    return {refused, *cause};
  }

  // The scheduler stamps last_run/next_run once this returns: its run is recorded (as
  // running) first, so no crash in between leaves a run the schedule counts but the history
  // lacks.
  std::string execution_id;
  // A run started by hand is recorded by its worker instead. If recording fails here, the id stays
  // empty and execute tries once more.
  if (scheduled) {
    try {
      execution_id = store_->record_execution_start(bot_id, true).id;
      std::lock_guard lock(mutex_);
      run->state.execution_id = execution_id;
    } catch (const std::exception& e) {
      log::consolef("[BotRunService] Could not record the start of {}: {}", bot->name, e.what());
    }
  }
  // The worker gets a copy of the bot as it was read above, so later changes in the store do not
  // reach a run that has begun.
  launch(run, [this, run, b = *bot, execution_id] { execute(run, b, execution_id); });
  return {StartOutcome::Started, {}};
}

// Starts a document with no pre-run check, no review and no history record. Each call gets its own
// id from the serial number, such as "document-7" for serial 7, so several documents can run at
// once, and stop() accepts that id.
std::string BotRunService::start_document(DocumentRun document) {
  auto run = std::make_shared<Run>();
  run->cancel.store(closing_.load());  // a run that starts while the studio closes stops at once
  run->bot = false;
  run->state.name = "Workflow";
  run->state.status = BotRunStatus::Starting;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    reap_locked();
    run->state.run_serial = ++next_serial_;
    id = "document-" + std::to_string(run->state.run_serial);
    run->state.bot_id = id;
    documents_[id] = run;
    ++active_;
  }
  launch(run, [this, run, document = std::move(document)] { execute_document(run, document); });
  return id;
}

// Runs on the worker thread. An exception from preparing or running the nodes becomes a critical
// error in the log; in either case the engine is then released, the history record is closed and
// the final status goes out, in that order.
void BotRunService::execute(std::shared_ptr<Run> run, Bot bot, std::string execution_id) {
  Outcome outcome;
  try {
    // Empty for a run started by hand, or when open_run could not record a scheduled one. If the
    // store throws here, the run ends in an error before any node is loaded, and there is no
    // record to close.
    if (execution_id.empty()) {
      execution_id = store_->record_execution_start(bot.id, run->state.scheduled).id;
      std::lock_guard lock(mutex_);
      run->state.execution_id = execution_id;
    }
    set_status(*run, BotRunStatus::Running);
    add_line(*run, "🚀 " + said("starting", "Starting: {name}", {{"{name}", bot.name}}), "", true);
    add_line(*run, "📝 " + (bot.description.empty()
                                ? Said{i18n::t("myBots.table.noDescription", "No description"), "No description"}
                                : as_is(bot.description)));
    // Another account's keys are not this run's: say which the nodes will find missing.
    for (const auto& key : store_->withheld_keys(bot.id))
      add_line(*run, "🔑 " + said("keyWithheld", "Not used here, saved by another account: {key}", {{"{key}", key}}), "orange");
    // A store kept as it is until it is fixed: the run goes on, and says what is not written.
    if (auto kept = store_->bots_kept())
      add_line(*run, "⚠️ " + said("lastRunNotWritten", "The last run is not written into bots.json: {reason}",
                                  {{"{reason}", kept->reason}}), "orange");
    if (auto kept = store_->history_kept())
      add_line(*run, "⚠️ " + said("runNotRecorded", "This run is not recorded in bot_history.json: {reason}",
                                  {{"{reason}", kept->reason}}), "orange");
    add_line(*run, as_is(""));

    // The editor's loading routine: port references by name or kind resolve as they do on the
    // canvas, so a document runs here as it runs there.
    auto staged = workflow::stage_workflow(bot.workflow_data, *types());
    const Json& records = jf::array_or_empty(bot.workflow_data, "nodes");
    // Staging notes refer to nodes by their position in the saved document, so the type is read
    // from there. A position past the end gives an empty type.
    auto type_of_record = [&records](std::size_t index) {
      return index < records.size() ? jf::string_or(records[index], "type", "") : std::string();
    };
    std::vector<std::string> missing_types = staged.loaded.unknown_types;
    for (const auto& note : staged.record_notes) {
      // A node without a type is added as an empty name, which is enough to make the list
      // non-empty and stop the run below.
      if (note.kind == workflow::RecordNote::Kind::NoType) missing_types.push_back("");
      else if (note.kind == workflow::RecordNote::Kind::BuildFailed)
        add_line(*run, "❌ " + said("nodeNotLoaded", "Error loading node {type}: {error}",
                                   {{"{type}", type_of_record(note.index)}, {"{error}", note.detail}}),
                 "red");
    }
    for (const auto& type : missing_types)
      add_line(*run, "❌ " + said("typeNotAvailable", "Node type not available: {type}", {{"{type}", type}}), "red");
    // A workflow missing some of its nodes is not the workflow that was saved: it does not run.
    if (!missing_types.empty())
      throw Error::invalid_input("Node type not available in this build: " + text::join(missing_types, ", "));
    outcome = run_nodes(*run, std::move(staged.loaded.nodes), staged.loaded.connections, engine_options_);
  } catch (const std::exception& e) {
    critical_error(*run, bot.name, e);
    outcome = Outcome{};
    outcome.error = e.what();
  }
  {
    // The lock keeps the engine from being released while stop() or cancel_all() is calling
    // cancel() on it. After this they find null and only set the flag.
    std::lock_guard l(run->engine_mutex);
    run->engine.reset();
  }
  const BotRunStatus final_state = outcome.state;
  const std::size_t failed_nodes = outcome.failed_nodes;
  // With no id the start was not recorded, so there is nothing to close.
  if (!execution_id.empty()) {
    std::vector<std::string> texts;
    {
      std::lock_guard lock(mutex_);
      const auto& lines = run->state.lines;
      // Only the newest kRecordLines lines go into the history: with 5 lines more than that,
      // copying starts at index 5. The comparison keeps the unsigned subtraction from wrapping
      // when there are fewer.
      std::size_t from = lines.size() > kRecordLines ? lines.size() - kRecordLines : 0;
      for (std::size_t i = from; i < lines.size(); ++i) texts.push_back(lines[i].english);
    }
    ExecutionStatus record_status = record_status_of(final_state);
    std::string summary = record_status == ExecutionStatus::Completed   ? kSucceededSummary
                          : record_status == ExecutionStatus::Cancelled ? kCancelledByUserSummary
                                                                        : kFailedSummary;
    SummaryKind kind = record_status == ExecutionStatus::Completed   ? SummaryKind::Succeeded
                       : record_status == ExecutionStatus::Cancelled ? SummaryKind::CancelledByUser
                                                                     : SummaryKind::Failed;
    const bool completed = record_status == ExecutionStatus::Completed;
    // Failed nodes do not change the record's status: a run that completed with 2 of them stays
    // Completed, and only the summary and its kind tell the difference.
    if (completed && failed_nodes > 0) {
      summary = "Workflow " + workflow::completed_with_failures(failed_nodes);
      kind = SummaryKind::CompletedWithFailures;
    }
    // Cut short by the studio's end (a node whose child program was ended fails on the way):
    // the user did not cancel it, the studio was closed.
    if (closing_.load() && run->cancel.load() && !(completed && failed_nodes == 0)) {
      // Replaces a failure, a cancellation or a completion with failed nodes, but not a run that
      // completed cleanly. Only the record changes: listeners still get the status the run itself
      // ended with.
      record_status = ExecutionStatus::Cancelled;
      summary = kStudioClosedSummary;
      kind = SummaryKind::StudioClosed;
    }
    store_->record_execution_finish(execution_id, record_status, texts, summary,
                                    record_status == ExecutionStatus::Completed ? failed_nodes : 0, kind);
  }
  // Sent after the record is closed, so a listener that reads the history on this event finds the
  // run finished there.
  RunEvent end;
  end.result = outcome.result;
  end.failed_nodes = outcome.failed_nodes;
  end.message = outcome.error;
  set_status(*run, final_state, std::move(end));
}

void BotRunService::execute_document(std::shared_ptr<Run> run, DocumentRun document) {
  Outcome outcome;
  try {
    set_status(*run, BotRunStatus::Running);
    // A document may bring its own engine options; without them the service's are used. Nothing of
    // this run is written to the store.
    outcome = run_nodes(*run, std::move(document.nodes), document.connections,
                        document.engine ? *document.engine : engine_options_);
  } catch (const std::exception& e) {
    critical_error(*run, run->state.name, e);
    outcome = Outcome{};
    outcome.error = e.what();
  }
  {
    std::lock_guard l(run->engine_mutex);
    run->engine.reset();
  }
  RunEvent end;
  end.result = outcome.result;
  end.failed_nodes = outcome.failed_nodes;
  end.message = outcome.error;
  set_status(*run, outcome.state, std::move(end));
}

// Called from the catch blocks in place of the engine's own closing lines, and must be called
// without mutex_.
void BotRunService::critical_error(Run& run, const std::string& name, const std::exception& e) {
  add_line(run, as_is(""));
  add_line(run, "💥 " + said("criticalError", "Critical Error: {error}", {{"{error}", e.what()}}), "red", true);
  add_line(run, "   " + said("seeConsole", "Check console for details"), "red");
  log::consolef("[BotRunService] Run of {} failed: {}", name, e.what());
}

// Builds the engine and blocks until it has finished, so it belongs on a worker thread. It writes
// the closing line of the log but leaves the final status to its caller, which has the record to
// write first.
BotRunService::Outcome BotRunService::run_nodes(Run& run, std::vector<std::shared_ptr<workflow::BaseNode>> nodes,
                                                const Json& connections, const workflow::EngineOptions& options) {
  // The nodes are counted here because the vector is moved into the engine further down.
  add_line(run, "✅ " + said("loaded", "Loaded {nodes} nodes, {connections} connections",
                            {{"{nodes}", std::to_string(nodes.size())}, {"{connections}", std::to_string(connections.size())}}));
  add_line(run, as_is(""));

  // The callbacks live in the engine and the run holds the engine, so a shared pointer here would
  // make them keep each other alive. The caller's own share keeps the run valid while the engine
  // works.
  Run* raw = &run;

  // Nodes named as their cards name them: the user's label, else the type's name in the
  // language of the moment. A line's node is found by its id (two nodes may share a type's
  // name or a label); a node named inside an engine line (the failed one a skip names) by the
  // type's display name the records carry.
  using NodeMap = std::map<std::string, std::shared_ptr<const workflow::BaseNode>, std::less<>>;
  // Both maps are shared with the callbacks and keep the nodes alive after the vector has moved.
  // When two nodes have the same display name the first one stays, which is enough because by_type
  // is used only to translate a type's name.
  auto by_id = std::make_shared<NodeMap>();
  auto by_type = std::make_shared<NodeMap>();
  for (const auto& n : nodes) {
    by_id->emplace(n->id, n);
    by_type->emplace(n->display_name(), n);
  }
  auto on_progress = [this, raw, by_id, by_type](int current, int total, const workflow::ExecutionLog& step) {
    // A stop that came before the engine was stored could not reach it, so the flag is looked at
    // again on each report and passed on.
    if (raw->cancel.load()) {
      std::lock_guard l(raw->engine_mutex);
      if (raw->engine) raw->engine->cancel();
    }
    auto shown_node = [&by_id](std::string_view id) {
      auto it = by_id->find(id);
      if (it == by_id->end()) return std::string();
      return it->second->label.empty() ? workflow::translated_name(it->second->info()) : it->second->label;
    };
    RunEvent event;
    event.kind = RunEvent::Kind::Progress;
    event.current = current;
    event.total = total;
    event.message = workflow::shown_message(step, {}, shown_node);
    const std::string counted = fmt::format("[{}/{}] ", current, total);
    add_line(*raw, Said{counted + event.message, counted + step.message}, "", false, false, std::move(event));
  };
  auto on_log = [this, raw, by_id, by_type](const workflow::ExecutionLog& log) {
    if (raw->cancel.load()) {
      std::lock_guard l(raw->engine_mutex);
      if (raw->engine) raw->engine->cancel();
    }
    std::string icon = "ℹ️";
    std::string tone;
    switch (log.status) {
      case workflow::LogStatus::Started: icon = "▶️"; break;
      case workflow::LogStatus::Completed: icon = "✅", tone = "green"; break;
      case workflow::LogStatus::Error: icon = "❌", tone = "red"; break;
      case workflow::LogStatus::Skipped: icon = "⏭️"; break;
      case workflow::LogStatus::Cancelled:
      case workflow::LogStatus::Info: break;
    }
    RunEvent event;
    event.kind = RunEvent::Kind::Node;
    // The whole entry goes with the event, so listeners can use its node id and status without
    // parsing the line.
    event.log = log;
    // A name that belongs to none of this run's nodes is shown unchanged.
    auto shown_name = [&by_type](std::string_view name) {
      auto it = by_type->find(name);
      return it == by_type->end() ? std::string(name) : workflow::translated_name(it->second->info());
    };
    auto shown_node = [&by_id](std::string_view id) {
      auto it = by_id->find(id);
      if (it == by_id->end()) return std::string();
      return it->second->label.empty() ? workflow::translated_name(it->second->info()) : it->second->label;
    };
    // A node's own lines (most of a long run's) are shown as they are, without a copy.
    auto node = by_id->find(log.node_id);
    const bool labelled = node != by_id->end() && !node->second->label.empty();
    const std::string type_name = labelled                  ? std::string()
                                  : node != by_id->end()    ? workflow::translated_name(node->second->info())
                                                            : workflow::shown_node_name(log);
    // Refers to whichever string applies and copies neither, so type_name has to stay alive until
    // the line is built.
    const std::string& name = labelled ? node->second->label : type_name;
    // For a finished node labelled "Voice" with the message "done", the line is "✅ Voice: done".
    // Without a label the screen gets the translated type name and the record the type's display
    // name.
    std::string line = log.wording ? fmt::format("{} {}: {}", icon, name, workflow::shown_message(log, shown_name, shown_node))
                                   : fmt::format("{} {}: {}", icon, name, log.message);
    // The record's line in English: the node as its card names it in English.
    const std::string& english_name = labelled ? node->second->label
                                      : node != by_id->end() ? node->second->display_name()
                                                             : log.node_name;
    add_line(*raw, Said{std::move(line), fmt::format("{} {}: {}", icon, english_name, log.message)}, tone, false, false,
             std::move(event));
  };
  auto engine = std::make_shared<workflow::WorkflowEngine>(std::move(nodes), connections, on_progress, on_log, options);
  {
    // Stored under the lock before the flag is tested below. A stop either finds the engine here
    // or has set the flag early enough for that test to see it.
    std::lock_guard l(run.engine_mutex);
    run.engine = engine;
  }
  add_line(run, "▶️ " + said("executionStarted", "Execution started..."), "blue", true);
  Outcome out;
  // An engine that was cancelled before it ran is not started at all.
  if (run.cancel.load()) {
    out.result = workflow::RunStatus::Cancelled;  // stopped before the engine existed
  } else {
    auto result = engine->run();
    out.result = result.status;
    out.failed_nodes = result.failed_nodes;
    // A stop request that arrives as the last node finishes still makes the run Cancelled, even if
    // the engine says Completed. A failure stays a failure.
    if (run.cancel.load() && out.result != workflow::RunStatus::Failed) out.result = workflow::RunStatus::Cancelled;
  }
  out.state = status_of_engine_result(out.result);
  if (out.state == BotRunStatus::Completed && out.failed_nodes > 0) {
    {
      // Kept in the state as well as in the outcome, so state() can give the count after the run
      // has ended.
      std::lock_guard lock(mutex_);
      run.state.failed_nodes = out.failed_nodes;
    }
    add_line(run, as_is(""));
    add_line(run,
             "⚠️ " + said("completedWithFailures", "Execution completed with {count} failed node(s)",
                          {{"{count}", std::to_string(out.failed_nodes)}}),
             "orange", true);
  } else if (out.state == BotRunStatus::Completed) {
    add_line(run, as_is(""));
    add_line(run, "🎉 " + said("completed", "Execution completed successfully!"), "green", true);
  } else if (out.state == BotRunStatus::Cancelled) {
    out.failed_nodes = 0;
    add_line(run, "⏹ " + said("cancelled", "Workflow cancelled"), "orange", true);
  } else {
    out.failed_nodes = 0;
    add_line(run, "❌ " + said("failed", "Workflow failed"), "red", true);
  }
  return out;
}

// An unknown id is ignored, which includes a document run that has already ended. Returns without
// waiting for the run to end.
void BotRunService::stop(const std::string& run_id) {
  std::shared_ptr<Run> run;
  bool active = false;
  {
    std::lock_guard lock(mutex_);
    run = find_locked(run_id);
    if (!run) return;
    // Read under the lock and kept, because add_line takes mutex_ itself and so has to come after
    // it is released.
    active = run->state.active();
  }
  add_line(*run, "⏹ " + said("stopping", "Stopping..."), "orange");
  if (!active) return;
  // The flag goes first and the engine second. In the other order, an engine stored between the
  // two steps could start without being told.
  run->cancel.store(true);
  std::lock_guard l(run->engine_mutex);
  if (run->engine) run->engine->cancel();
}

// Returns a copy, log lines included, so the caller needs no lock. Only bots are looked up here; a
// document's id gives an empty answer.
std::optional<BotRunState> BotRunService::state(const std::string& bot_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(bot_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second->state;
}

// Includes bots whose last run has ended, since their state is kept.
std::vector<std::string> BotRunService::bots_with_state() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, run] : runs_) out.push_back(id);
  return out;
}

// The id is the key for unsubscribe, and the counter only goes up, so an old id does not come to
// mean a newer listener.
int BotRunService::subscribe(Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  int id = next_listener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void BotRunService::unsubscribe(int id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

// Waits for bot and document runs alike. It must not be called from a listener on a worker thread,
// because that run stays active until the listener returns. A thread that has not raised its flag
// yet is left for a later reap or for shutdown.
void BotRunService::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return active_ == 0; });
  reap_locked();
}

void BotRunService::cancel_all() {
  // The runs are collected under mutex_ and cancelled after it is released, so running nodes can
  // go on adding lines meanwhile. Finished bot runs are in the list too, but their engine is gone
  // and nobody reads their flag again.
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mutex_);
    for (const auto* map : {&runs_, &documents_})
      for (const auto& [id, run] : *map) runs.push_back(run);
  }
  for (const auto& run : runs) {
    run->cancel.store(true);
    std::lock_guard l(run->engine_mutex);
    if (run->engine) run->engine->cancel();
  }
}

void BotRunService::cancel_for_close() {
  // Set before the runs are cancelled, so that execute can tell the studio's closing from a user's
  // stop and a run started from now on begins cancelled. It is not reset, and this call does not
  // wait for the runs.
  closing_.store(true);
  cancel_all();
}

// Cancels the runs and waits for their threads. A second call, such as the destructor's after an
// explicit one, finds the list empty.
void BotRunService::shutdown() {
  cancel_all();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out of the list and joined without mutex_, because each of them needs
    // it to lower active_ on its way out.
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

namespace {
// Null until bot_run_service() has built the service, and not cleared afterwards.
std::atomic<BotRunService*> made_service{nullptr};
}

// The manager is asked for first because function statics are destroyed in reverse order of
// construction: one built before the service is still there when the service's destructor stops
// its runs.
BotRunService& bot_run_service() {
  (void)bot_manager();
  static BotRunService instance;
  // The release store pairs with the acquire load below, so a thread that sees the pointer also
  // sees the service fully built.
  made_service.store(&instance, std::memory_order_release);
  return instance;
}

// Lets a caller reach a running service without creating one; the answer is null when none was
// made, so it must be tested.
BotRunService* bot_run_service_if_made() { return made_service.load(std::memory_order_acquire); }

}  // namespace calderix::bots
