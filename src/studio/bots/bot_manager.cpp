#include "studio/bots/bot_manager.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/config.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"
#include "workflow/node_registry.h"

namespace calderix::bots {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBotsFile = "bots.json";
constexpr const char* kHistoryFile = "bot_history.json";

std::string absolute_text(const fs::path& p) {
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  return (ec ? p : a).string();
}

// Python-semantics rate: success / total * 100 to one decimal, half to even; a whole 0
// without runs.
Json success_rate(std::size_t success, std::size_t total) {
  if (total == 0) return 0;
  return py::py_round(static_cast<double>(success) / static_cast<double>(total) * 100.0, 1);
}

void add_error(std::string& errors, const std::string& cause) {
  if (cause.empty()) return;
  if (!errors.empty()) errors += "; ";
  errors += cause;
}

}  // namespace

std::vector<std::string> registry_secret_fields(std::string_view node_type) {
  auto types = workflow::node_types();
  auto info = types->find_for_document(node_type);
  return info ? info->secret_field_names() : std::vector<std::string>{};
}

BotManager::BotManager(BotManagerOptions options)
    : dir_(options.dir.empty() ? config::cache_dir() : options.dir),
      secrets_(options.secrets ? options.secrets : secret_store()),
      clock_(options.clock ? options.clock : &real_clock()),
      sleeper_(options.sleeper ? options.sleeper : &real_sleeper()),
      secret_fields_(options.secret_fields ? options.secret_fields : SecretFieldLookup(registry_secret_fields)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  std::lock_guard lock(mutex_);
  load_bots();
  load_history();
}

BotManager::~BotManager() { stop_scheduler(); }

std::optional<BotManager::LoadNotice> BotManager::take_load_notice() {
  std::lock_guard lock(notice_mutex_);
  if (notice_taken_) return std::nullopt;
  notice_taken_ = true;
  return load_notice_;
}

std::optional<BotManager::LoadNotice> BotManager::load_notice() const {
  std::lock_guard lock(notice_mutex_);
  return load_notice_;
}

fs::path BotManager::bots_file() const { return dir_ / kBotsFile; }
fs::path BotManager::history_file() const { return dir_ / kHistoryFile; }

// ---- loading and saving ------------------------------------------------------------

void BotManager::load_bots() {
  auto path = bots_file();
  log::consolef("[BotManager] Loading bots from {}", absolute_text(path));
  auto r = json_store::read(path, Json::array(), /*keep_corrupt=*/true);
  if (r.status == json_store::ReadStatus::Missing) {
    log::consolef("[BotManager] No bots file found at {}", absolute_text(path));
    return;
  }
  auto fail = [&](const std::string& cause, bool keep) {
    const fs::path aside = keep ? json_store::keep_aside(path) : r.kept_aside;
    bots_.clear();
    stored_.clear();
    unreadable_.clear();
    log::consolef("[BotManager] Error loading bots: {}", cause);
    note_load(&LoadNotice::bots, FileNotice{true, 0, aside});
  };
  if (r.status == json_store::ReadStatus::Corrupt) return fail(r.error, false);  // already kept aside
  if (r.status != json_store::ReadStatus::Ok) return fail(r.error, true);
  if (!r.value.is_array()) return fail("the bots file is not a list", true);

  std::vector<Bot> loaded;
  std::string skipped;
  std::size_t skipped_count = 0;
  for (const auto& record : r.value) {
    std::string error;
    auto bot = Bot::from_dict(record, &error);
    if (!bot) {
      // One bad record (a hand edit, a cut-off write) costs that record, not every bot.
      add_error(skipped, error);
      ++skipped_count;
      continue;
    }
    auto same = std::find_if(loaded.begin(), loaded.end(), [&](const Bot& b) { return b.id == bot->id; });
    if (same != loaded.end()) *same = std::move(*bot);  // the later record wins, in the first one's place
    else loaded.push_back(std::move(*bot));
  }
  std::string secret_errors;
  for (auto& bot : loaded) restore_secrets_locked(bot, secret_errors);
  bots_ = std::move(loaded);
  if (!secret_errors.empty()) log::consolef("[BotManager] Error loading secret settings: {}", secret_errors);
  if (!skipped.empty()) {
    log::consolef("[BotManager] Error loading bots: {} (record skipped)", skipped);
    // The file as it was stays aside; the file itself then holds the bots that loaded, so
    // the skipped records are not copied aside again at every start.
    const fs::path aside = json_store::keep_aside(path, /*copy=*/true);
    save_bots_locked();
    note_load(&LoadNotice::bots, FileNotice{false, skipped_count, aside});
  }
  log::consolef("[BotManager] Loaded {} bots", bots_.size());
}

void BotManager::load_history() {
  auto path = history_file();
  auto r = json_store::read(path, Json::array(), /*keep_corrupt=*/true);
  if (r.status == json_store::ReadStatus::Missing) return;
  auto fail = [&](const std::string& cause, bool keep) {
    const fs::path aside = keep ? json_store::keep_aside(path) : r.kept_aside;
    history_.clear();
    log::consolef("[BotManager] Error loading history: {}", cause);
    note_load(&LoadNotice::history, FileNotice{true, 0, aside});
  };
  if (r.status == json_store::ReadStatus::Corrupt) return fail(r.error, false);
  if (r.status != json_store::ReadStatus::Ok) return fail(r.error, true);
  if (!r.value.is_array()) return fail("the history file is not a list", true);
  std::vector<BotExecution> loaded;
  std::string skipped;
  std::size_t skipped_count = 0;
  for (const auto& record : r.value) {
    std::string error;
    auto e = BotExecution::from_dict(record, &error);
    if (!e) {
      // As with bots.json: one bad record costs that record, not every run.
      add_error(skipped, error);
      ++skipped_count;
      continue;
    }
    loaded.push_back(std::move(*e));
  }
  if (loaded.size() > kMaxHistory) loaded.erase(loaded.begin(), loaded.end() - kMaxHistory);
  bool rewrite = false;
  if (skipped_count > 0) {
    log::consolef("[BotManager] Error loading history: {} (record skipped)", skipped);
    const fs::path aside = json_store::keep_aside(path, /*copy=*/true);
    note_load(&LoadNotice::history, FileNotice{false, skipped_count, aside});
    rewrite = true;  // the file then holds the runs that loaded: set aside once
  }
  history_ = std::move(loaded);
  if (rewrite) save_history_locked({}, /*drop_unreadable=*/true);
  // A run still "running" that no studio runs was cut short when its studio ended, and would
  // otherwise count as running for ever; one another studio in this folder runs is its own.
  mark_interrupted_locked(/*add_unknown=*/false);
}

fs::path BotManager::run_lock_file(const std::string& execution_id) const {
  return dir_ / "runs" / (execution_id + ".lock");
}

void BotManager::mark_interrupted_runs() {
  std::lock_guard lock(mutex_);
  mark_interrupted_locked(/*add_unknown=*/true);
}

void BotManager::mark_interrupted_locked(bool add_unknown) {
  // The lock of each run of ours stays held; the others' locks are free once their studio is
  // gone (taken here while the records are marked).
  // The file, not only what this store loaded: a run another studio started later counts.
  std::set<std::string> running;
  for (const auto& e : history_)
    if (e.status == ExecutionStatus::Running) running.insert(e.id);
  const auto disk = json_store::read(history_file(), Json::array(), /*keep_corrupt=*/false);
  if (disk.status == json_store::ReadStatus::Ok && disk.value.is_array())
    for (const auto& r : disk.value)
      if (r.is_object() && r.contains("id") && r["id"].is_string() &&
          r.value("status", "") == std::string(execution_status_text(ExecutionStatus::Running)))
        running.insert(r["id"].get<std::string>());
  std::map<std::string, std::unique_ptr<ProcessLock>> gone;
  for (const auto& id : running) {
    if (run_locks_.count(id)) continue;
    std::string error;
    auto held = ProcessLock::try_take(run_lock_file(id), &error);
    // No lock file can be made (a read-only folder): nothing tells, so as before.
    if (held || !error.empty()) gone.emplace(id, std::move(held));
  }
  if (gone.empty()) return;
  const std::string finished = iso_format(now());
  std::map<std::string, Json> on_disk;
  json_store::WriteOptions options;
  options.failure_line = "[BotManager] Error saving history: ";
  json_store::update(
      history_file(), Json::array(),
      [&](Json& doc) {
        if (!doc.is_array()) return false;
        bool changed = false;
        for (auto& r : doc) {
          if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) continue;
          const std::string id = r["id"].get<std::string>();
          if (!gone.count(id)) continue;
          // Only a record still running on disk: a finish written meanwhile stays.
          if (r.value("status", "") == std::string(execution_status_text(ExecutionStatus::Running))) {
            r["status"] = std::string(execution_status_text(ExecutionStatus::Failed));
            r["result_summary"] = kInterruptedSummary;
            r["finished_at"] = finished;
            changed = true;
          }
          on_disk[id] = r;
        }
        return changed;
      },
      options);
  for (const auto& entry : on_disk) {
    const std::string& id = entry.first;
    auto read = BotExecution::from_dict(entry.second);
    if (!read) continue;
    auto same = std::find_if(history_.begin(), history_.end(), [&](const BotExecution& e) { return e.id == id; });
    if (same != history_.end()) *same = std::move(*read);
    else if (add_unknown) history_.push_back(std::move(*read));
  }
  if (history_.size() > kMaxHistory) history_.erase(history_.begin(), history_.end() - kMaxHistory);
  std::error_code ec;
  for (const auto& [id, held] : gone) fs::remove(run_lock_file(id), ec);
}

void BotManager::note_load(std::optional<FileNotice> LoadNotice::*file, FileNotice notice) {
  std::lock_guard lock(notice_mutex_);
  if (!load_notice_) load_notice_.emplace();
  (*load_notice_).*file = std::move(notice);
}

std::string BotManager::save_bots_locked() {
  auto path = bots_file();
  log::consolef("[BotManager] Saving {} bots to {}", bots_.size(), absolute_text(path));
  Json doc = Json::array();
  std::string secret_errors;
  for (const auto& bot : bots_) {
    Json record = bot.to_dict();
    record["workflow_data"] = file_document_locked(bot, secret_errors);
    doc.push_back(std::move(record));
  }
  if (!secret_errors.empty()) log::consolef("[BotManager] Error saving bots: {}", secret_errors);
  std::string error;
  json_store::WriteOptions options;
  options.failure_line = "[BotManager] Error saving bots: ";
  if (!json_store::write(path, doc, options, &error)) {
    return secret_errors.empty() ? error : secret_errors + "; " + error;
  }
  log::console("[BotManager] Save complete");
  return secret_errors;
}

void BotManager::save_history_locked(const std::vector<const BotExecution*>& runs, bool drop_unreadable) {
  json_store::WriteOptions options;
  options.failure_line = "[BotManager] Error saving history: ";
  const fs::path path = history_file();
  json_store::update(
      path, Json::array(),
      [&](Json& doc) {
        if (!doc.is_array()) {
          // Not a list any more: kept aside before the runs start a new one.
          json_store::keep_aside(path, /*copy=*/true);
          doc = Json::array();
        }
        // The records that did not load were kept aside with the file: the file then holds
        // the runs that did, so they are set aside once, not at every start.
        if (drop_unreadable)
          doc.erase(std::remove_if(doc.begin(), doc.end(),
                                   [](const Json& r) { return !BotExecution::from_dict(r, nullptr); }),
                    doc.end());
        for (const BotExecution* run : runs) {
          Json record = run->to_dict();
          auto same = std::find_if(doc.begin(), doc.end(), [&](const Json& r) {
            auto id = r.is_object() ? r.find("id") : r.end();
            return r.is_object() && id != r.end() && id->is_string() && id->get_ref<const std::string&>() == run->id;
          });
          if (same != doc.end())
            *same = std::move(record);
          else
            doc.push_back(std::move(record));
        }
        if (doc.size() > kMaxHistory) doc.erase(doc.begin(), doc.end() - static_cast<std::ptrdiff_t>(kMaxHistory));
        return true;
      },
      options);
}

// ---- secrets -------------------------------------------------------------------------

std::string BotManager::bot_secret_entry(const std::string& bot_id, const std::string& node_id,
                                   const std::string& field) const {
  return fmt::format("bot:{}:{}:{}", bot_id, node_id, field);
}

std::vector<BotManager::SecretSlot> BotManager::secret_slots(const std::string& bot_id,
                                                             const Json& document) const {
  std::vector<SecretSlot> out;
  if (!document.is_object()) return out;
  auto nodes = document.find("nodes");
  if (nodes == document.end() || !nodes->is_array()) return out;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const auto& node = (*nodes)[i];
    if (!node.is_object()) continue;
    auto id = node.find("id");
    auto type = node.find("type");
    if (id == node.end() || !id->is_string() || type == node.end() || !type->is_string()) continue;
    for (auto& field : secret_fields_(type->get<std::string>())) {
      out.push_back({bot_secret_entry(bot_id, id->get<std::string>(), field), i, field});
    }
  }
  return out;
}

void BotManager::restore_secrets_locked(Bot& bot, std::string& error) {
  auto& stored = stored_[bot.id];
  for (const auto& slot : secret_slots(bot.id, bot.workflow_data)) {
    auto& node = bot.workflow_data["nodes"][slot.node_index];
    auto cfg = node.find("config");
    if (cfg != node.end() && !cfg->is_object()) continue;  // not a settings map: nothing of ours in it
    if (cfg != node.end()) {
      auto it = cfg->find(slot.field);
      if (it != cfg->end() && it->is_string() && !it->get<std::string>().empty()) {
        // A value left in the file (an older file, or one edited by hand): moved at the next write.
        stored[slot.entry] = {it->get<std::string>(), true};
        continue;
      }
    }
    auto r = secrets_->read(slot.entry);
    if (!r.ok()) {
      unreadable_.insert(slot.entry);
      add_error(error, r.error);
      continue;
    }
    if (r.value) {
      node["config"][slot.field] = *r.value;
      stored[slot.entry] = {*r.value, false};
    }
  }
  if (stored.empty()) stored_.erase(bot.id);
}

Json BotManager::file_document_locked(const Bot& bot, std::string& error) {
  Json doc = bot.workflow_data;
  auto slots = secret_slots(bot.id, doc);
  auto& stored = stored_[bot.id];
  std::set<std::string> wanted;
  for (const auto& slot : slots) {
    auto& node = doc["nodes"][slot.node_index];
    auto cfg = node.find("config");
    if (cfg == node.end() || !cfg->is_object()) continue;
    auto it = cfg->find(slot.field);
    if (it == cfg->end() || !it->is_string() || it->get<std::string>().empty()) continue;
    std::string value = it->get<std::string>();
    wanted.insert(slot.entry);
    *it = "";
    auto known = stored.find(slot.entry);
    if (known != stored.end() && !known->second.legacy && known->second.value == value) continue;
    auto r = secrets_->set(slot.entry, value);
    if (r) {
      stored[slot.entry] = {value, false};
      unreadable_.erase(slot.entry);
      continue;
    }
    add_error(error, r.error);
    // An old copy in the file goes only once the store has taken it.
    if (known != stored.end() && known->second.legacy && known->second.value == value) *it = value;
  }
  // Settings emptied or nodes removed since the last write: their entries go.
  for (auto it = stored.begin(); it != stored.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    auto r = secrets_->remove(it->first);
    if (r) {
      it = stored.erase(it);
    } else {
      add_error(error, r.error);
      ++it;
    }
  }
  if (stored.empty()) stored_.erase(bot.id);
  return doc;
}

void BotManager::forget_secrets_locked(const Bot& bot, std::string& error) {
  std::set<std::string> names;
  for (const auto& slot : secret_slots(bot.id, bot.workflow_data)) names.insert(slot.entry);
  if (auto it = stored_.find(bot.id); it != stored_.end()) {
    for (const auto& [name, _] : it->second) names.insert(name);
    stored_.erase(it);
  }
  for (const auto& name : names) {
    unreadable_.erase(name);
    auto r = secrets_->remove(name);
    if (!r) add_error(error, r.error);
  }
}

// ---- bots ------------------------------------------------------------------------------

Bot* BotManager::find_locked(const std::string& bot_id) {
  auto it = std::find_if(bots_.begin(), bots_.end(), [&](const Bot& b) { return b.id == bot_id; });
  return it == bots_.end() ? nullptr : &*it;
}

const Bot* BotManager::find_locked(const std::string& bot_id) const {
  auto it = std::find_if(bots_.begin(), bots_.end(), [&](const Bot& b) { return b.id == bot_id; });
  return it == bots_.end() ? nullptr : &*it;
}

Bot BotManager::create_bot(const std::string& name, const Json& workflow_data, const BotValues& values,
                           std::string* write_error) {
  log::consolef("[BotManager] Creating bot: {}", name);
  std::lock_guard lock(mutex_);
  Bot bot(name, workflow_data, values, *clock_);
  if (bot.schedule_enabled) bot.next_run = bot.calculate_next_run(now());
  if (Bot* same = find_locked(bot.id)) {
    *same = bot;  // an explicit id already in the store replaces that bot in its place
  } else {
    bots_.push_back(bot);
  }
  std::string error = save_bots_locked();
  if (write_error) *write_error = error;
  return bot;
}

std::optional<Bot> BotManager::update_bot(const std::string& bot_id, const BotValues& values,
                                          std::string* write_error) {
  std::lock_guard lock(mutex_);
  Bot* bot = find_locked(bot_id);
  if (!bot) return std::nullopt;
  BotValues given = values;
  given.id.reset();  // the id is the bot's key; changing it would orphan its runs and secrets
  bot->apply(given);
  if (given.touches_schedule()) bot->next_run = bot->calculate_next_run(now());
  bool changed = given.name || given.workflow_data || given.bot_type || given.description ||
                 given.touches_schedule() || given.schedule_interval_minutes || given.created_at ||
                 given.last_run || given.next_run;
  if (changed) {
    std::string error = save_bots_locked();
    if (write_error) *write_error = error;
  }
  return *bot;
}

void BotManager::delete_bot(const std::string& bot_id, std::string* write_error) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(bots_.begin(), bots_.end(), [&](const Bot& b) { return b.id == bot_id; });
  if (it == bots_.end()) return;
  std::string error;
  forget_secrets_locked(*it, error);
  bots_.erase(it);
  if (!error.empty()) log::consolef("[BotManager] Error saving bots: {}", error);
  std::string saved = save_bots_locked();
  if (write_error) *write_error = !error.empty() && !saved.empty() ? error + "; " + saved : error + saved;
}

std::vector<Bot> BotManager::get_all_bots() const {
  std::lock_guard lock(mutex_);
  return bots_;
}

std::optional<Bot> BotManager::get_bot(const std::string& bot_id) const {
  std::lock_guard lock(mutex_);
  const Bot* bot = find_locked(bot_id);
  return bot ? std::optional<Bot>(*bot) : std::nullopt;
}

// ---- runs --------------------------------------------------------------------------------

std::vector<BotExecution> BotManager::get_bot_history(const std::string& bot_id, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<BotExecution> out;
  for (auto it = history_.rbegin(); it != history_.rend() && out.size() < limit; ++it) {
    if (it->bot_id == bot_id) out.push_back(*it);
  }
  return out;
}

std::vector<BotExecution> BotManager::get_history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

BotExecution BotManager::record_execution_start(const std::string& bot_id, bool scheduled) {
  std::lock_guard lock(mutex_);
  Bot* bot = find_locked(bot_id);
  BotExecution run(bot_id, bot ? bot->name : kUnknownBotName, *clock_);
  // Held while the run goes: another studio in the folder then knows it is not interrupted.
  if (auto held = ProcessLock::try_take(run_lock_file(run.id))) run_locks_[run.id] = std::move(held);
  history_.push_back(run);
  if (history_.size() > kMaxHistory) history_.erase(history_.begin(), history_.end() - kMaxHistory);
  save_history_locked({&run});
  if (bot) {
    auto t = now();
    bot->last_run = iso_format(t);
    // A second reading of the clock here would push the scheduler's next_run a few
    // milliseconds past the cycle that should start the bot again.
    if (bot->schedule_enabled && !scheduled) bot->next_run = bot->calculate_next_run(t);
    save_bots_locked();
  }
  return run;
}

void BotManager::record_execution_finish(const std::string& execution_id, ExecutionStatus status,
                                         const std::vector<std::string>& logs, const std::string& summary,
                                         std::size_t failed_nodes) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(history_.begin(), history_.end(),
                         [&](const BotExecution& e) { return e.id == execution_id; });
  if (it == history_.end()) return;
  it->status = status;
  it->finished_at = iso_format(now());
  it->logs = logs;
  it->result_summary = summary;
  it->failed_nodes = status == ExecutionStatus::Completed ? failed_nodes : 0;
  save_history_locked({&*it});
  if (auto held = run_locks_.find(execution_id); held != run_locks_.end()) {
    std::error_code ec;
    fs::remove(run_lock_file(execution_id), ec);
    run_locks_.erase(held);
  }
}

// ---- statistics --------------------------------------------------------------------------

Json BotManager::get_bot_stats(const std::string& bot_id) const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0, success = 0, failed = 0, cancelled = 0;
  for (const auto& e : history_) {
    if (e.bot_id != bot_id) continue;
    ++total;
    if (e.succeeded()) ++success;
    else if (e.status == ExecutionStatus::Failed || e.status == ExecutionStatus::Completed) ++failed;
    else if (e.status == ExecutionStatus::Cancelled) ++cancelled;
  }
  Json j = Json::object();
  j["total_runs"] = total;
  j["success_count"] = success;
  j["failed_count"] = failed;
  j["cancelled_count"] = cancelled;
  j["success_rate"] = success_rate(success, total);
  return j;
}

Json BotManager::get_overall_stats() const {
  std::lock_guard lock(mutex_);
  std::size_t success = 0, failed = 0;
  for (const auto& e : history_) {
    if (e.succeeded()) ++success;
    else if (e.status == ExecutionStatus::Failed || e.status == ExecutionStatus::Completed) ++failed;
  }
  Json j = Json::object();
  j["total_bots"] = bots_.size();
  j["total_runs"] = history_.size();
  j["success_count"] = success;
  j["failed_count"] = failed;
  j["success_rate"] = success_rate(success, history_.size());
  return j;
}

Json BotManager::get_recent_bots_with_stats(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  struct Latest {
    std::string bot_id;
    SystemTime time;
    std::string text;
    std::size_t runs = 0;
  };
  // Start time as a sort key; an unreadable one sorts as the oldest.
  auto key = [](const std::string& text) { return parse_iso(text).value_or(SystemTime::min()); };
  std::vector<Latest> latest;  // in order of first appearance
  for (const auto& e : history_) {
    auto it = std::find_if(latest.begin(), latest.end(), [&](const Latest& l) { return l.bot_id == e.bot_id; });
    auto t = key(e.started_at);
    if (it == latest.end()) {
      latest.push_back({e.bot_id, t, e.started_at, 1});
      continue;
    }
    ++it->runs;
    if (t > it->time || (t == it->time && e.started_at > it->text)) {
      it->time = t;
      it->text = e.started_at;
    }
  }
  std::stable_sort(latest.begin(), latest.end(), [](const Latest& a, const Latest& b) { return a.time > b.time; });
  if (latest.size() > limit) latest.resize(limit);
  Json rows = Json::array();
  for (const auto& l : latest) {
    const Bot* bot = find_locked(l.bot_id);
    if (!bot) continue;
    Json row = Json::object();
    row["id"] = bot->id;
    row["name"] = bot->name;
    row["description"] = bot->description.empty() ? std::string("No description") : bot->description;
    row["run_count"] = l.runs;
    row["last_run"] = l.text;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- scheduler ---------------------------------------------------------------------------

void BotManager::set_runner_callback(BotRunner callback) {
  std::lock_guard lock(runner_mutex_);
  runner_ = std::move(callback);
}

std::vector<std::string> BotManager::run_scheduler_cycle(SystemTime now) {
  std::vector<std::pair<std::string, std::string>> due;  // id, name
  {
    std::lock_guard lock(mutex_);
    for (const auto& bot : bots_) {
      if (is_due(bot.schedule_enabled, bot.next_run, now)) due.emplace_back(bot.id, bot.name);
    }
  }
  BotRunner runner;
  {
    std::lock_guard lock(runner_mutex_);
    runner = runner_;
  }
  std::vector<std::string> triggered;
  for (const auto& [id, name] : due) {
    log::consolef("[Scheduler] Triggering bot: {}", name);
    // The store lock is not held here, so a runner that records its run never waits on us.
    if (runner) {
      try {
        runner(id);
      } catch (const std::exception& e) {
        log::consolef("[Scheduler] Error triggering bot {}: {}", name, e.what());
      } catch (...) {
        log::consolef("[Scheduler] Error triggering bot {}: {}", name, "unknown error");
      }
    }
    triggered.push_back(id);
    std::lock_guard lock(mutex_);
    Bot* bot = find_locked(id);
    if (!bot) continue;  // deleted meanwhile
    bot->last_run = iso_format(now);
    bot->next_run = bot->calculate_next_run(now);
    save_bots_locked();
  }
  return triggered;
}

void BotManager::start_scheduler(double interval_sec) {
  std::lock_guard lock(scheduler_mutex_);
  if (scheduler_alive_ && scheduler_alive_->load()) return;
  if (scheduler_.joinable()) scheduler_.join();  // an earlier thread that has ended
  auto stop = std::make_shared<CancelToken>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  scheduler_stop_ = stop;
  scheduler_alive_ = alive;
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::max(0.0, interval_sec)));
  scheduler_ = std::thread([this, stop, alive, pause] {
    while (!stop->cancelled()) {
      run_scheduler_cycle(clock_->now());
      if (stop->cancelled()) break;
      sleeper_->sleep_for(pause, stop.get());
    }
    alive->store(false);
  });
  log::console("[BotManager] Scheduler started");
}

void BotManager::stop_scheduler() {
  std::lock_guard lock(scheduler_mutex_);
  if (scheduler_stop_) scheduler_stop_->cancel();
  if (!scheduler_.joinable()) return;
  if (scheduler_.get_id() == std::this_thread::get_id()) return;  // asked from a runner: ends at its next check
  scheduler_.join();
}

bool BotManager::scheduler_running() const {
  std::lock_guard lock(scheduler_mutex_);
  return scheduler_alive_ && scheduler_alive_->load();
}

BotManager& bot_manager() {
  static BotManager instance;
  return instance;
}

}  // namespace calderix::bots
