#include "studio/bots/bot_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/config.h"
#include "core/util/ids.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/json_store_merge.h"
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

// A run record that says it is running, or whose status cannot be read (null, a number, a
// list: a hand edit or another tool), which reads as running until its lock is found free.
bool still_running(const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("status");
  if (it == record.end() || !it->is_string()) return true;
  return it->get<std::string>() == execution_status_text(ExecutionStatus::Running);
}

// An id a studio made (a uuid) names a lock file in the runs folder; one from a hand-edited
// or foreign history may name any file ("../x", "/elsewhere/x") and is never run by a studio.
bool lock_name(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.size() <= 128 && id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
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
      secret_fields_(options.secret_fields ? options.secret_fields : SecretFieldLookup(registry_secret_fields)),
      account_(options.account) {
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
  const auto stamp = stamp_of_bots_file();  // before the read: a change during it shows
  auto r = json_store::read(path, Json::array(), /*keep_corrupt=*/false);
  if (r.status == json_store::ReadStatus::Missing) {
    log::consolef("[BotManager] No bots file found at {}", absolute_text(path));
    return;
  }
  if (r.status == json_store::ReadStatus::Corrupt || r.status == json_store::ReadStatus::Unreadable ||
      !r.value.is_array()) {
    // Cut off, replaced by something else or no file to read (a folder): kept where it is as
    // Refresh keeps it (another writer's bots may be in it), every write refused until it is
    // mended. A file of only blanks holds nothing and starts an empty store.
    bots_stamp_ = stamp;
    if (note_kept_locked(bots_kept_, bots_save_said_, path, r)) {
      log::consolef("[BotManager] Error loading bots: {}",
                    r.status != json_store::ReadStatus::Ok ? r.error : "the bots file is not a list");
      note_load(&LoadNotice::bots, FileNotice{true, 0, bots_kept_->copy, bots_kept_->cause, true});
    }
    return;
  }

  std::string skipped;
  std::size_t skipped_count = 0;
  for (const auto& record : r.value) {
    std::string error;
    // One bad record (a hand edit, a cut-off write) costs that record, not every bot.
    if (!Bot::from_dict(record, &error)) {
      add_error(skipped, error);
      ++skipped_count;
    }
  }
  bots_stamp_ = stamp;
  adopt_bots_locked(r.value);
  if (!skipped.empty()) {
    log::consolef("[BotManager] Error loading bots: {} (record skipped)", skipped);
    // The file as it was stays aside; the file itself then holds the bots that loaded, so
    // the skipped records are not copied aside again at every start.
    const fs::path aside = json_store::keep_aside(path, /*copy=*/true);
    merge_bots_locked([](Json& doc, std::string&) {
      if (!doc.is_array()) return false;
      doc.erase(std::remove_if(doc.begin(), doc.end(), [](const Json& b) { return !Bot::from_dict(b); }), doc.end());
      return true;
    });
    note_load(&LoadNotice::bots, FileNotice{false, skipped_count, aside, {}, false});
    left_out_ = 0;  // said by the load's notice, and no longer in the file
  }
  restart_far_waits_locked();
  log::consolef("[BotManager] Loaded {} bots", bots_.size());
}

void BotManager::restart_far_waits_locked() {
  const SystemTime at = now();
  auto moved = [&](const Bot& bot) -> std::optional<SystemTime> {
    if (!bot.next_run) return std::nullopt;
    auto next = parse_iso(*bot.next_run);
    if (!next) return std::nullopt;
    std::optional<SystemTime> last;
    if (bot.last_run) last = parse_iso(*bot.last_run);
    return next_run_after_clock_behind(bot.schedule(), last, *next, at);
  };
  if (std::none_of(bots_.begin(), bots_.end(), [&](const Bot& b) { return moved(b).has_value(); })) return;
  merge_bots_locked([&](Json& doc, std::string&) {
    bool changed = false;
    for (Json& record : doc) {
      auto bot = Bot::from_dict(record);
      if (!bot) continue;
      if (auto next = moved(*bot)) {
        record["next_run"] = iso_format(*next);
        changed = true;
      }
    }
    return changed;
  });
}

void BotManager::load_history() {
  auto path = history_file();
  auto r = json_store::read(path, Json::array(), /*keep_corrupt=*/false);
  if (r.status == json_store::ReadStatus::Missing) return;
  if (r.status == json_store::ReadStatus::Corrupt || r.status == json_store::ReadStatus::Unreadable ||
      !r.value.is_array()) {
    // As bots.json: kept where it is, no run recorded into it until it is mended.
    if (note_kept_locked(history_kept_, history_save_said_, path, r)) {
      log::consolef("[BotManager] Error loading history: {}",
                    r.status != json_store::ReadStatus::Ok ? r.error : "the history file is not a list");
      note_load(&LoadNotice::history, FileNotice{true, 0, history_kept_->copy, history_kept_->cause, true});
    }
    return;
  }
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
    note_load(&LoadNotice::history, FileNotice{false, skipped_count, aside, {}, false});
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

void BotManager::reload_from_disk() {
  std::lock_guard lock(mutex_);
  // The next runs as read, checked as at load: the clock may have gone back since they were set.
  if (refresh_bots_locked(/*force=*/true)) restart_far_waits_locked();
  read_history_locked();
}

void BotManager::read_history_locked() {
  // What the file holds now, read as at load; a file that cannot be read keeps what this
  // store has (the merge of the next run record keeps it aside).
  const auto disk = json_store::read(history_file(), Json::array(), /*keep_corrupt=*/false);
  if (disk.status != json_store::ReadStatus::Ok || !disk.value.is_array()) {
    note_kept_locked(history_kept_, history_save_said_, history_file(), disk);
    return;
  }
  history_kept_.reset();
  history_save_said_ = false;
  drop_kept_notice(&LoadNotice::history);
  std::vector<BotExecution> loaded;
  for (const auto& record : disk.value)
    if (auto e = BotExecution::from_dict(record)) loaded.push_back(std::move(*e));
  if (loaded.size() > kMaxHistory) loaded.erase(loaded.begin(), loaded.end() - kMaxHistory);
  history_ = std::move(loaded);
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
      if (still_running(r))
        if (auto id = jf::string_if(r, "id")) running.insert(*id);
  std::map<std::string, std::unique_ptr<ProcessLock>> gone;
  // A running record without a readable id: no studio runs it (its run would have one).
  bool unnamed = false;
  if (disk.status == json_store::ReadStatus::Ok && disk.value.is_array())
    for (const auto& r : disk.value)
      if (still_running(r) && !jf::string_if(r, "id")) unnamed = true;
  for (const auto& id : running) {
    if (run_locks_.count(id)) continue;
    if (!lock_name(id)) {
      gone.emplace(id, nullptr);
      continue;
    }
    std::string error;
    auto held = ProcessLock::try_take(run_lock_file(id), &error);
    // No lock file can be made (a read-only folder): nothing tells, so as before.
    if (held || !error.empty()) gone.emplace(id, std::move(held));
  }
  if (gone.empty() && !unnamed) return;
  const std::string finished = iso_format(now());
  bool named = false;
  std::map<std::string, std::size_t> file_pos;  // run id -> its place in the file
  if (disk.status == json_store::ReadStatus::Ok && disk.value.is_array())
    for (std::size_t i = 0; i < disk.value.size(); ++i)
      if (auto id = jf::string_if(disk.value[i], "id")) file_pos.emplace(*id, i);
  std::map<std::string, Json> on_disk;
  json_store::WriteOptions options;
  options.failure_line = "[BotManager] Error saving history: ";
  options.keep_unreadable = true;  // as every write of the history
  options.report_unreadable = false;
  json_store::update(
      history_file(), Json::array(),
      [&](Json& doc) {
        if (!doc.is_array()) return false;
        bool changed = false;
        for (auto& r : doc) {
          auto read_id = jf::string_if(r, "id");
          if (!read_id && still_running(r)) {
            // Given an id, so that the record is the same one at every read from now on.
            r["id"] = uuid4();
            read_id = r["id"].get<std::string>();
            gone.emplace(*read_id, nullptr);
            named = true;
          }
          if (!read_id || !gone.count(*read_id)) continue;
          const std::string& id = *read_id;
          // Only a record still running on disk: a finish written meanwhile stays.
          if (still_running(r)) {
            r["status"] = std::string(execution_status_text(ExecutionStatus::Failed));
            r["result_summary"] = kInterruptedSummary;
            r["summary_kind"] = summary_kind_text(SummaryKind::Interrupted);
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
    if (same != history_.end()) {
      *same = std::move(*read);
    } else if (add_unknown) {
      // In its place in the file, before the first kept run that follows it there: the last
      // kept run of a bot stays its latest.
      auto place = history_.end();
      if (auto at = file_pos.find(id); at != file_pos.end())
        place = std::find_if(history_.begin(), history_.end(), [&](const BotExecution& e) {
          auto p = file_pos.find(e.id);
          return p != file_pos.end() && p->second > at->second;
        });
      history_.insert(place, std::move(*read));
    }
  }
  if (history_.size() > kMaxHistory) history_.erase(history_.begin(), history_.end() - kMaxHistory);
  // Memory gave such records ids of its own at each read: it takes the file's now.
  if (named) read_history_locked();
  std::error_code ec;
  for (const auto& [id, held] : gone)
    if (lock_name(id)) fs::remove(run_lock_file(id), ec);
}

void BotManager::drop_kept_notice(std::optional<FileNotice> LoadNotice::*file) {
  std::lock_guard lock(notice_mutex_);
  if (load_notice_ && ((*load_notice_).*file) && ((*load_notice_).*file)->kept) ((*load_notice_).*file).reset();
}

void BotManager::note_load(std::optional<FileNotice> LoadNotice::*file, FileNotice notice) {
  std::lock_guard lock(notice_mutex_);
  if (!load_notice_) load_notice_.emplace();
  (*load_notice_).*file = std::move(notice);
}

namespace {

Json* record_of(Json& doc, const std::string& id) {
  if (!doc.is_array()) return nullptr;
  Json* found = nullptr;
  for (auto& r : doc)
    if (jf::string_or(r, "id") == id) found = &r;  // the later record is the one read
  return found;
}

void put_record(Json& doc, Json record) {
  if (!doc.is_array()) doc = Json::array();
  if (Json* same = record_of(doc, jf::string_or(record, "id"))) *same = std::move(record);
  else doc.push_back(std::move(record));
}

}  // namespace

std::optional<FileStamp> BotManager::stamp_of_bots_file() const { return file_stamp(bots_file()); }

Json BotManager::file_record_locked(const Bot& bot, std::string& secret_errors) {
  const std::size_t errors_before = secret_errors.size();
  Json record = bot.to_dict();
  record["workflow_data"] = file_document_locked(bot, secret_errors);
  // A secret the credential store did not take (or an old copy it has not taken yet) is
  // tried again at the next save of any bot, as when every save wrote every bot.
  bool pending = secret_errors.size() != errors_before;
  if (auto it = stored_.find(bot.id); it != stored_.end())
    for (const auto& [name, value] : it->second) pending = pending || value.legacy;
  if (pending) pending_secrets_.insert(bot.id);
  else pending_secrets_.erase(bot.id);
  return record;
}

std::size_t BotManager::records_left_out() const {
  std::lock_guard lock(mutex_);
  return left_out_;
}

void BotManager::adopt_bots_locked(const Json& doc) {
  std::vector<Bot> next;
  std::map<std::string, Json> records;
  std::string secret_errors;
  left_out_ = 0;
  if (doc.is_array()) {
    for (const auto& record : doc) {
      const auto id = jf::string_if(record, "id");
      if (!id) {
        ++left_out_;
        continue;
      }
      std::optional<Bot> bot;
      auto known = file_records_.find(*id);
      const Bot* mine = find_locked(*id);
      if (known != file_records_.end() && mine && known->second == record) {
        bot = *mine;
      } else {
        bot = Bot::from_dict(record);
        if (bot) restore_secrets_locked(*bot, secret_errors);
      }
      if (!bot) {
        ++left_out_;
        continue;
      }
      if (auto it = stored_.find(bot->id); it != stored_.end())
        for (const auto& [name, value] : it->second)
          if (value.legacy) pending_secrets_.insert(bot->id);
      records[bot->id] = record;
      auto same = std::find_if(next.begin(), next.end(), [&](const Bot& b) { return b.id == bot->id; });
      if (same != next.end()) *same = std::move(*bot);  // the later record wins, in the first one's place
      else next.push_back(std::move(*bot));
    }
  }
  bots_ = std::move(next);
  file_records_ = std::move(records);
  if (!secret_errors.empty()) log::consolef("[BotManager] Error loading secret settings: {}", secret_errors);
}

bool BotManager::refresh_bots_locked(bool force) {
  const auto stamp = stamp_of_bots_file();
  if (!force && stamp && bots_stamp_ && *stamp == *bots_stamp_) return false;
  const auto disk = json_store::read(bots_file(), Json::array(), /*keep_corrupt=*/false);
  if (disk.status == json_store::ReadStatus::Ok && disk.value.is_array()) {
    bots_stamp_ = stamp;
    bots_kept_.reset();
    drop_kept_notice(&LoadNotice::bots);
    bots_save_said_ = false;
    adopt_bots_locked(disk.value);
    return true;
  }
  if (disk.status == json_store::ReadStatus::Missing) {
    bots_kept_.reset();
    bots_save_said_ = false;
    // Moved aside by a studio that could not read it, or removed: what this store knows
    // stays, and its next save writes it back.
    bots_stamp_ = stamp;
    return false;
  }
  // Cut off or replaced by something else (another writer's bots may be in it): kept as it
  // is, and what this store knows stays listed until the file reads again.
  note_kept_locked(bots_kept_, bots_save_said_, bots_file(), disk);
  return false;
}

bool BotManager::note_kept_locked(std::optional<FileKept>& kept, bool& save_said, const fs::path& path,
                                  const json_store::ReadResult& given, const char* save_line) {
  json_store::ReadResult read = given;
  // Both files are lists: read as any document, another top level is of the wrong kind.
  if (read.status == json_store::ReadStatus::Ok && !read.value.is_array()) {
    read.status = json_store::ReadStatus::WrongType;
    read.error = "top level is not a list";
  }
  // A file that cannot be read at all (a folder in its place) is kept too, with no copy.
  const bool whole = read.status == json_store::ReadStatus::Unreadable;
  const bool lost = whole || read.status == json_store::ReadStatus::Corrupt ||
                    read.status == json_store::ReadStatus::WrongType;
  auto why = lost ? json_store::unreadable_store(path, read) : std::nullopt;
  if (!why) {
    kept.reset();
    save_said = false;
    return false;
  }
  // The copy unreadable_store kept (or found kept with these bytes).
  FileKept now{*why, read.error, whole ? fs::path() : json_store::keep_aside(path, /*copy=*/true)};
  if (!kept || kept->cause != now.cause || kept->copy != now.copy) {
    save_said = false;
    log::consolef("[BotManager] Error loading {}: {}", path.filename().string(), *why);
  }
  if (save_line && !save_said) {
    log::consolef("{}{}", save_line, *why);
    save_said = true;
  }
  kept = std::move(now);
  return true;
}

std::optional<BotManager::FileKept> BotManager::bots_kept() const {
  std::lock_guard lock(mutex_);
  return bots_kept_;
}

std::optional<BotManager::FileKept> BotManager::history_kept() const {
  std::lock_guard lock(mutex_);
  return history_kept_;
}

Json BotManager::listed_records() const {
  std::lock_guard lock(mutex_);
  Json doc = Json::array();
  for (const auto& bot : bots_)
    if (auto known = file_records_.find(bot.id); known != file_records_.end()) doc.push_back(known->second);
  return doc;
}

std::string BotManager::merge_bots_locked(const std::function<bool(Json&, std::string&)>& change) {
  auto path = bots_file();
  std::string secret_errors;
  std::optional<Json> merged;
  bool wrote = false;
  json_store::WriteOptions options;
  options.failure_line = "[BotManager] Error saving bots: ";
  // A file that no longer parses may hold another writer's bots: it is kept as it is and the
  // write refused (said once below, not at every write).
  options.keep_unreadable = true;
  options.report_unreadable = false;
  std::string error;
  const bool ok = json_store::update_read(
      path, Json::array(),
      [&](Json& doc, const json_store::ReadResult& read) {
        // One gone (removed, or moved aside by an older studio): what this store knows
        // takes its place, or a list of only this change would lose every other bot.
        if (read.status == json_store::ReadStatus::Missing && !bots_.empty()) {
          doc = Json::array();
          for (const auto& bot : bots_) {
            auto known = file_records_.find(bot.id);
            doc.push_back(known != file_records_.end() ? known->second : file_record_locked(bot, secret_errors));
          }
        }
        // The bots whose secrets wait for the credential store are written again (those no
        // other writer changed meanwhile), so their secrets leave the file once it takes them.
        const std::set<std::string> waiting = pending_secrets_;
        for (const std::string& id : waiting) {
          Bot* mine = find_locked(id);
          Json* record = record_of(doc, id);
          auto known = file_records_.find(id);
          if (!mine || !record) {
            pending_secrets_.erase(id);
            continue;
          }
          if (known == file_records_.end() || known->second != *record) continue;
          *record = file_record_locked(*mine, secret_errors);
          known->second = *record;
        }
        wrote = change(doc, secret_errors);
        merged = doc;
        if (wrote) log::consolef("[BotManager] Saving {} bots to {}", doc.size(), absolute_text(path));
        return wrote;
      },
      options, &error);
  if (!ok && !merged) {
    const auto disk = json_store::read(path, Json::array(), /*keep_corrupt=*/false);
    note_kept_locked(bots_kept_, bots_save_said_, path, disk, "[BotManager] Error saving bots: ");
  } else if (merged) {
    bots_kept_.reset();
    bots_save_said_ = false;
  }
  if (merged) adopt_bots_locked(*merged);
  // Another writer may follow before this store could look: the next refresh reads the file
  // again (records unchanged since are kept as they are, without reading secrets).
  bots_stamp_.reset();
  if (!secret_errors.empty()) log::consolef("[BotManager] Error saving bots: {}", secret_errors);
  if (!ok) return secret_errors.empty() ? error : secret_errors + "; " + error;
  if (wrote) log::console("[BotManager] Save complete");
  return secret_errors;
}


bool BotManager::claim_due_locked(const std::string& bot_id, SystemTime at) {
  bool claimed = false;
  merge_bots_locked([&](Json& doc, std::string& secret_errors) {
    Json* record = record_of(doc, bot_id);
    if (!record) return false;  // deleted meanwhile
    auto bot = Bot::from_dict(*record);
    if (!bot || !is_due(bot->schedule_enabled, bot->next_run, at)) return false;  // run by another studio
    // Its owner signed out since the cycle found it due: the due time waits for the owner.
    const std::string owner = owner_locked(*bot);
    if (!owner.empty() && owner != current_account()) return false;
    (void)secret_errors;
    bot->last_run = iso_format(at);
    (*record)["last_run"] = *bot->last_run;
    (*record)["next_run"] = jf::nullable(bot->calculate_next_run(at));
    claimed = true;
    return true;
  });
  return claimed;
}

void BotManager::save_history_locked(const std::vector<const BotExecution*>& runs, bool drop_unreadable) {
  json_store::WriteOptions options;
  options.failure_line = "[BotManager] Error saving history: ";
  // A file that is not a list any more is kept as it is (another studio's runs may be in
  // it): the write is refused, said once while it lasts.
  options.keep_unreadable = true;
  options.report_unreadable = false;
  const fs::path path = history_file();
  bool changed = false;
  const bool ok = json_store::update(
      path, Json::array(),
      [&](Json& doc) {
        changed = true;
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
  if (!ok && !changed) {
    const auto disk = json_store::read(path, Json::array(), /*keep_corrupt=*/false);
    note_kept_locked(history_kept_, history_save_said_, path, disk, "[BotManager] Error saving history: ");
  } else if (changed) {
    history_kept_.reset();
    history_save_said_ = false;
  }
}

// ---- secrets -------------------------------------------------------------------------

std::string BotManager::bot_secret_entry(const Bot& bot, const std::string& node_id, const std::string& field) {
  std::string name = fmt::format("bot:{}:{}:{}", bot.id, node_id, field);
  return bot.account.empty() ? name : AccountSecretStore::filed_name(bot.account, name);
}

std::string BotManager::current_account() const { return account_ ? account_() : secret_account(); }

std::string BotManager::owner_locked(const Bot& bot) const {
  if (!bot.account.empty()) return bot.account;
  if (unfiled_owner_.empty()) {
    auto r = secrets_->read(kUnfiledOwnerEntry);
    if (r.ok() && r.value) unfiled_owner_ = *r.value;
  }
  return unfiled_owner_;
}

bool BotManager::keys_shown_locked(const Bot& bot) const { return owner_locked(bot) == current_account(); }

bool BotManager::held_for_owner(const Bot& bot) const {
  std::lock_guard lock(mutex_);
  const std::string owner = owner_locked(bot);
  return !owner.empty() && owner != current_account();
}

Bot BotManager::shown_locked(const Bot& bot) const {
  Bot out = bot;
  auto stored = stored_.find(bot.id);
  if (stored == stored_.end() || stored->second.empty() || keys_shown_locked(bot)) return out;
  for (const auto& slot : secret_slots(bot, out.workflow_data)) {
    auto& node = out.workflow_data["nodes"][slot.node_index];
    auto cfg = node.find("config");
    if (cfg == node.end() || !cfg->is_object()) continue;
    auto it = cfg->find(slot.field);
    if (it != cfg->end() && it->is_string()) *it = "";
  }
  return out;
}

std::vector<BotManager::SecretSlot> BotManager::secret_slots(const Bot& bot, const Json& document) const {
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
      out.push_back({bot_secret_entry(bot, id->get<std::string>(), field), i, field});
    }
  }
  return out;
}

void BotManager::restore_secrets_locked(Bot& bot, std::string& error) {
  auto& stored = stored_[bot.id];
  for (const auto& slot : secret_slots(bot, bot.workflow_data)) {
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

void BotManager::keep_owner_secrets_locked(Bot& bot) const {
  // The document came from an account that was shown the owner's keys empty: every key
  // setting is the owner's stored one (none where the owner kept none), never what it holds.
  auto stored = stored_.find(bot.id);
  for (const auto& slot : secret_slots(bot, bot.workflow_data)) {
    auto& node = bot.workflow_data["nodes"][slot.node_index];
    auto cfg = node.find("config");
    if (cfg == node.end() || !cfg->is_object()) continue;
    auto it = cfg->find(slot.field);
    if (it == cfg->end() || !it->is_string()) continue;
    std::string value;
    if (stored != stored_.end())
      if (auto known = stored->second.find(slot.entry); known != stored->second.end()) value = known->second.value;
    *it = value;
  }
}

Json BotManager::file_document_locked(const Bot& bot, std::string& error) {
  Json doc = bot.workflow_data;
  auto slots = secret_slots(bot, doc);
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
  for (const auto& slot : secret_slots(bot, bot.workflow_data)) names.insert(slot.entry);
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
  BotValues given = values;
  if (!given.account) given.account = current_account();
  Bot bot(name, workflow_data, given, *clock_);
  if (bot.schedule_enabled) bot.next_run = bot.calculate_next_run(now());
  if (Bot* same = find_locked(bot.id)) {
    *same = bot;  // an explicit id already in the store replaces that bot in its place
  } else {
    bots_.push_back(bot);
  }
  std::string error = merge_bots_locked([&](Json& doc, std::string& secret_errors) {
    Json record = file_record_locked(bot, secret_errors);
    file_records_[bot.id] = record;  // the bot in memory keeps its secrets
    put_record(doc, std::move(record));
    return true;
  });
  // The file could not be read at all: memory keeps the bot.
  if (!find_locked(bot.id)) bots_.push_back(bot);
  if (write_error) *write_error = error;
  return bot;
}

std::optional<Bot> BotManager::update_bot(const std::string& bot_id, const BotValues& values,
                                          std::string* write_error) {
  std::lock_guard lock(mutex_);
  auto r = update_locked(bot_id, values, nullptr);
  if (write_error) *write_error = r.write_error;
  return r.bot;
}

BotManager::EditResult BotManager::update_bot_from(const Bot& base, const BotValues& changes) {
  std::lock_guard lock(mutex_);
  return update_locked(base.id, changes, &base);
}

BotManager::EditResult BotManager::update_locked(const std::string& bot_id, const BotValues& values, const Bot* base) {
  refresh_bots_locked(/*force=*/false);
  EditResult result;
  Bot* bot = find_locked(bot_id);
  if (!bot) return result;
  BotValues given = values;
  given.id.reset();  // the id is the bot's key; changing it would orphan its runs and secrets
  // Only its owner files the bot under the account signed in (an old unfiled bot is filed
  // so); another account's save keeps whose it is, and the owner's keys are the owner's.
  const bool owner = keys_shown_locked(*bot);
  if (given.workflow_data && !given.account && owner) given.account = current_account();
  if (!owner) given.account.reset();
  bool changed = given.name || given.workflow_data || given.bot_type || given.description ||
                 given.touches_schedule() || given.schedule_interval_minutes || given.created_at ||
                 given.last_run || given.next_run;
  // The edit dialog sends only the members the user changed, where a dialog sending every
  // value would always recompute: from it, the interval alone moves the next run too.
  const bool recompute = given.touches_schedule() || (base && given.schedule_interval_minutes);
  auto apply = [&](Bot& b) {
    b.apply(given);
    if (given.workflow_data && !owner) keep_owner_secrets_locked(b);
    if (recompute) b.next_run = b.calculate_next_run(now());
  };
  if (!changed) {
    if (!base) apply(*bot);
    result.outcome = EditOutcome::Saved;
    result.bot = shown_locked(*bot);
    return result;
  }
  bool ran = false;
  result.write_error = merge_bots_locked([&](Json& doc, std::string& secret_errors) {
    ran = true;
    Json* record = record_of(doc, bot_id);
    if (!record) return false;  // removed by another writer meanwhile: not brought back
    Bot* mine = find_locked(bot_id);
    auto known = file_records_.find(bot_id);
    std::optional<Bot> current;
    if (mine && known != file_records_.end() && known->second == *record) {
      current = *mine;
    } else {
      // Changed by another writer: its values, with these on top.
      current = Bot::from_dict(*record);
      if (!current) return false;
      restore_secrets_locked(*current, secret_errors);
    }
    if (base) {
      // The base is the bot as this account was shown it: compared so, and answered so.
      const Bot seen = shown_locked(*current);
      result.conflicts = conflicting_members(given, *base, seen);
      if (!result.conflicts.empty()) {
        result.outcome = EditOutcome::Conflict;
        result.bot = seen;
        return false;
      }
    }
    apply(*current);
    Json next = file_record_locked(*current, secret_errors);
    if (mine) *mine = *current;
    file_records_[bot_id] = next;
    *record = std::move(next);
    result.outcome = EditOutcome::Saved;
    result.bot = shown_locked(*current);
    return true;
  });
  if (!ran) {
    // The file could not be read: memory keeps the change.
    if (Bot* mine = find_locked(bot_id)) {
      apply(*mine);
      result.outcome = EditOutcome::Saved;
      result.bot = shown_locked(*mine);
    }
  }
  if (result.outcome == EditOutcome::Conflict) result.write_error.clear();
  return result;
}

void BotManager::delete_bot(const std::string& bot_id, std::string* write_error) {
  std::lock_guard lock(mutex_);
  refresh_bots_locked(/*force=*/false);
  auto it = std::find_if(bots_.begin(), bots_.end(), [&](const Bot& b) { return b.id == bot_id; });
  if (it == bots_.end()) return;
  std::string error;
  forget_secrets_locked(*it, error);
  bots_.erase(it);
  file_records_.erase(bot_id);
  if (!error.empty()) log::consolef("[BotManager] Error saving bots: {}", error);
  std::string saved = merge_bots_locked([&](Json& doc, std::string&) {
    if (!doc.is_array()) return false;
    doc.erase(std::remove_if(doc.begin(), doc.end(), [&](const Json& r) { return jf::string_or(r, "id") == bot_id; }),
              doc.end());
    return true;
  });
  if (write_error) *write_error = !error.empty() && !saved.empty() ? error + "; " + saved : error + saved;
}

std::vector<Bot> BotManager::get_all_bots() {
  std::lock_guard lock(mutex_);
  refresh_bots_locked(/*force=*/false);
  std::vector<Bot> out;
  out.reserve(bots_.size());
  for (const auto& bot : bots_) out.push_back(shown_locked(bot));
  return out;
}

std::optional<Bot> BotManager::get_bot(const std::string& bot_id) {
  std::lock_guard lock(mutex_);
  refresh_bots_locked(/*force=*/false);
  const Bot* bot = find_locked(bot_id);
  return bot ? std::optional<Bot>(shown_locked(*bot)) : std::nullopt;
}

std::vector<std::string> BotManager::withheld_keys(const std::string& bot_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  const Bot* bot = find_locked(bot_id);
  auto stored = stored_.find(bot_id);
  if (!bot || stored == stored_.end() || keys_shown_locked(*bot)) return out;
  for (const auto& slot : secret_slots(*bot, bot->workflow_data)) {
    if (!stored->second.count(slot.entry)) continue;
    const Json& node = bot->workflow_data.at("nodes").at(slot.node_index);
    out.push_back(fmt::format("{} ({}) {}", jf::string_or(node, "type"), jf::string_or(node, "id"), slot.field));
  }
  return out;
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
    const auto t = now();
    // Only these two members of the file's record: whatever else another writer changed stays.
    merge_bots_locked([&](Json& doc, std::string&) {
      Json* record = record_of(doc, bot_id);
      if (!record) return false;
      auto current = Bot::from_dict(*record);
      if (!current) return false;
      current->last_run = iso_format(t);
      (*record)["last_run"] = *current->last_run;
      // A second reading of the clock here would push the scheduler's next_run a few
      // milliseconds past the cycle that should start the bot again.
      if (current->schedule_enabled && !scheduled) (*record)["next_run"] = jf::nullable(current->calculate_next_run(t));
      return true;
    });
  }
  return run;
}

void BotManager::record_execution_finish(const std::string& execution_id, ExecutionStatus status,
                                         const std::vector<std::string>& logs, const std::string& summary,
                                         std::size_t failed_nodes, SummaryKind kind, const std::string& cause) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(history_.begin(), history_.end(),
                         [&](const BotExecution& e) { return e.id == execution_id; });
  if (it == history_.end()) return;
  it->status = status;
  it->finished_at = iso_format(now());
  it->logs = logs;
  it->result_summary = summary;
  it->summary_kind = kind;
  it->summary_cause = cause;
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

std::map<std::string, std::string> BotManager::next_runs() {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  for (const Bot& bot : bots_)
    if (bot.next_run) out.emplace(bot.id, *bot.next_run);
  return out;
}

void BotManager::follow_clock_set_back(std::chrono::nanoseconds back,
                                       const std::map<std::string, std::string>& waiting) {
  std::lock_guard lock(mutex_);
  refresh_bots_locked(/*force=*/false);
  merge_bots_locked([&](Json& doc, std::string&) {
    bool changed = false;
    for (Json& record : doc) {
      auto bot = Bot::from_dict(record);
      if (!bot || !bot->next_run) continue;
      // Moved by another studio that saw this change first, or set since: not moved again.
      if (auto known = waiting.find(bot->id); known == waiting.end() || known->second != *bot->next_run) continue;
      auto next = parse_iso(*bot->next_run);
      if (!next) continue;
      auto moved = next_run_after_set_back(bot->schedule(), *next, back);
      if (!moved || *moved == *next) continue;
      record["next_run"] = iso_format(*moved);
      changed = true;
    }
    return changed;
  });
}

std::vector<std::string> BotManager::run_scheduler_cycle(SystemTime now) {
  struct Due {
    std::string id, name, next_run;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mutex_);
    // What another studio or writer changed since (a bot added, a time moved) counts.
    refresh_bots_locked(/*force=*/false);
    for (const auto& bot : bots_) {
      if (!is_due(bot.schedule_enabled, bot.next_run, now)) continue;
      const std::string owner = owner_locked(bot);
      if (!owner.empty() && owner != current_account()) continue;  // held until its owner signs in
      due.push_back({bot.id, bot.name, *bot.next_run});
    }
  }
  const auto missed = std::chrono::nanoseconds(2 * cycle_ns_.load());
  BotRunner runner;
  {
    std::lock_guard lock(runner_mutex_);
    runner = runner_;
  }
  std::vector<std::string> triggered;
  for (const auto& [id, name, next_run] : due) {
    {
      // Claimed before it runs: a due time runs once, whichever studio gets to it (a studio
      // killed between the two loses that run rather than running it twice).
      std::lock_guard lock(mutex_);
      if (!claim_due_locked(id, now)) continue;
    }
    // Once for all the times it missed (the studio closed, the machine asleep, the clock set
    // forward): the claim moved its next run past now.
    if (auto at = parse_iso(next_run); at && now - *at > missed)
      log::consolef("[Scheduler] Catching up bot: {} (its run at {} was missed)", name, next_run);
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
  cycle_ns_.store(std::max<std::int64_t>(pause.count(), 1'000'000'000));
  scheduler_ = std::thread([this, stop, alive, pause] {
    std::optional<std::pair<SystemTime, SteadyTime>> last;
    std::map<std::string, std::string> waiting;  // the next runs as the last cycle left them
    while (!stop->cancelled()) {
      const SystemTime wall = clock_->now();
      const SteadyTime steady = clock_->steady_now();
      // The wall clock against the steady one since the last cycle: more than a second less
      // is the clock set back, and waiting times follow what really elapsed. A clock set
      // forward (or a machine asleep) leaves due times past: they run once at this cycle.
      if (last) {
        const auto back = (steady - last->second) - (wall - last->first);
        if (back > std::chrono::seconds(1))
          follow_clock_set_back(std::chrono::duration_cast<std::chrono::nanoseconds>(back), waiting);
      }
      last.emplace(wall, steady);
      run_scheduler_cycle(wall);
      waiting = next_runs();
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

namespace {
// Held in place so that a store made again for a test is found at the same address by those
// that keep a pointer to it (the run service).
std::optional<BotManager>& process_store() {
  static std::optional<BotManager> store;
  return store;
}
std::once_flag& process_store_made() {
  static std::once_flag made;
  return made;
}
}  // namespace

BotManager& bot_manager() {
  std::call_once(process_store_made(), [] { process_store().emplace(); });
  return *process_store();
}

void remake_bot_manager_for_testing() {
  // Made once only when none was: a store made and then made again would find the file its
  // first load had already set aside.
  bool made_now = false;
  std::call_once(process_store_made(), [&] {
    process_store().emplace();
    made_now = true;
  });
  if (made_now) return;
  process_store().reset();
  process_store().emplace();
}

}  // namespace calderix::bots
