#pragma once
// The bot store: bots in bots.json, the last 100 runs of all bots in bot_history.json,
// run statistics, next-run times and the scheduler that starts due bots.
//
// One lock guards the bots, the history and both files: the UI, the save-as-bot dialog's
// worker, the marketplace's install thread and the scheduler thread all use the store.
// Readers get copies. Secret node settings (config fields of the kind "password") are
// blanked in bots.json and kept in the credential store, one entry per bot, node and
// setting; every reader sees the full settings.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "studio/bots/bot.h"
#include "core/util/cancel.h"
#include "core/util/file_stamp.h"
#include "core/util/json_store.h"
#include "core/util/process_lock.h"
#include "core/util/secrets.h"
#include "core/util/time_util.h"

namespace calderix::bots {

inline constexpr std::size_t kMaxHistory = 100;

// Runs a bot by id (the run path of My Bots). Called on the scheduler thread; it records the
// run as running, hands it on and returns without waiting for it to end. The cycle stamps the
// bot's last_run/next_run only after it returns.
using BotRunner = std::function<void(const std::string& bot_id)>;
// Names of the secret settings of a node type (empty for an unknown type).
using SecretFieldLookup = std::function<std::vector<std::string>(std::string_view node_type)>;

// The password fields of a type in the current NODE_TYPES.
std::vector<std::string> registry_secret_fields(std::string_view node_type);

struct BotManagerOptions {
  // Folder of bots.json and bot_history.json; empty: CACHE_DIR (the .cache folder beside
  // the executable), wherever the studio was started from.
  std::filesystem::path dir;
  std::shared_ptr<SecretStore> secrets;  // null: the process-wide credential store
  const Clock* clock = nullptr;          // null: the real clock
  Sleeper* sleeper = nullptr;            // null: the real sleeper (scheduler pauses)
  SecretFieldLookup secret_fields;       // null: registry_secret_fields
  // The signed-in account, whose keys the bots it saved use; null: secret_account().
  std::function<std::string()> account;
};

class BotManager {
 public:
  // Creates the folder and loads bots.json, then bot_history.json.
  explicit BotManager(BotManagerOptions options = {});

  // What of bots.json and bot_history.json could not be read at the last load: given once,
  // so the screen tells the user once. The file as it was is copied beside it; one that cannot
  // be read at all stays in place (`kept`), every write into it refused (see FileKept).
  struct FileNotice {
    bool unreadable = false;      // the whole file: nothing of it loaded
    std::size_t skipped = 0;      // records left out (the rest loaded)
    std::filesystem::path aside;  // the file as it was; empty when no copy could be made
    std::string cause;            // what the reader said, when `kept`
    bool kept = false;            // left in place (see FileKept): said until it reads again
  };
  struct LoadNotice {
    std::optional<FileNotice> bots, history;
  };
  std::optional<LoadNotice> take_load_notice();
  // The same notice, kept for the store's life: for a screen that says it whenever it shows
  // (the dashboard's run count), whether or not it was taken.
  std::optional<LoadNotice> load_notice() const;
  // Records of bots.json as last read that could not be read (another writer's or a hand
  // edit since the load): left out of the list, kept in the file.
  std::size_t records_left_out() const;
  // A file that no longer reads as the list it is (cut off, replaced by something else, a hand
  // edit since the load): kept as it is, copied once beside it, and every write into it is
  // refused with `reason` (the same text a save gets) until it reads again.
  struct FileKept {
    std::string reason;          // json_store::unreadable_text
    std::string cause;           // what the reader said
    std::filesystem::path copy;  // empty when no copy could be made
  };
  std::optional<FileKept> bots_kept() const;
  std::optional<FileKept> history_kept() const;
  // The bots this store lists, as bots.json records: what the way out of an unreadable file
  // writes in its place (the file as it was stays in its copy).
  Json listed_records() const;
  ~BotManager();  // stops the scheduler
  BotManager(const BotManager&) = delete;
  BotManager& operator=(const BotManager&) = delete;

  std::filesystem::path bots_file() const;
  std::filesystem::path history_file() const;

  // ---- bots ----
  // `values.name` / `values.workflow_data` are ignored (the arguments win). A failed write of
  // bots.json (or of a secret into the credential store) is printed and, when
  // `write_error` is given, put there (empty on success); memory keeps the change.
  Bot create_bot(const std::string& name, const Json& workflow_data, const BotValues& values = {},
                 std::string* write_error = nullptr);
  // Sets the given values (never `id`); recomputes next_run when enabled, type or time of
  // day is among them. Nothing for an unknown id (nothing written).
  std::optional<Bot> update_bot(const std::string& bot_id, const BotValues& values,
                                std::string* write_error = nullptr);
  // An edit made from `base`, the bot as read when the user began: `changes` (what the user
  // changed, nothing else) go over the record as the file holds it now. A changed value that
  // another writer changed too since `base` (to something else) is a conflict: nothing is
  // written and `bot` is the file's record, for the user to choose.
  enum class EditOutcome { Saved, Conflict, Gone };
  struct EditResult {
    EditOutcome outcome = EditOutcome::Gone;
    std::optional<Bot> bot;              // as written (Saved) or as the file holds it (Conflict)
    std::vector<std::string> conflicts;  // bots.json member names
    std::string write_error;
  };
  EditResult update_bot_from(const Bot& base, const BotValues& changes);
  // Removes the bot and its credential entries; its runs stay in the history.
  void delete_bot(const std::string& bot_id, std::string* write_error = nullptr);
  // What bots.json holds: read again when another writer changed it since (by its stamp).
  std::vector<Bot> get_all_bots();
  std::optional<Bot> get_bot(const std::string& bot_id);
  // The bot's keys the signed-in account may not use (the bot is another account's), as
  // "<node type> (<node id>) <setting>", for its run to say what it lacks.
  std::vector<std::string> withheld_keys(const std::string& bot_id) const;
  // A bot saved by an account other than the one signed in (nobody signed in included): its
  // keys are not this session's, so its schedule holds until its owner is back.
  bool held_for_owner(const Bot& bot) const;

  // ---- runs ----
  // The bot's kept runs, newest start first, at most `limit`.
  std::vector<BotExecution> get_bot_history(const std::string& bot_id, std::size_t limit = 20) const;
  // The whole kept history, oldest first.
  std::vector<BotExecution> get_history() const;
  // A new "running" record (bot name or "Unknown Bot"); stamps the bot's last_run, and its
  // next_run unless the run is `scheduled`: the scheduler cycle that started it decides that.
  BotExecution record_execution_start(const std::string& bot_id, bool scheduled = false);
  // Closes the kept run of that id; an id no longer kept does nothing. `failed_nodes`: nodes
  // that failed in a "completed" run.
  void record_execution_finish(const std::string& execution_id, ExecutionStatus status,
                               const std::vector<std::string>& logs, const std::string& summary,
                               std::size_t failed_nodes = 0, SummaryKind kind = SummaryKind::None,
                               const std::string& cause = {});
  // Marks "failed: Interrupted" (with its finished_at) each kept run still "running" that no
  // live studio runs: each run holds a lock file (.cache/runs/<id>.lock) for as long as it
  // goes, which the system lets go however its studio ends. A run another studio in the
  // folder runs now is left alone. Done at load, and by a studio that takes over the folder.
  void mark_interrupted_runs();
  // Reads the bots (their next runs included) and the run history as the files hold them
  // now: a studio that takes the scheduler over starts from what the studio before it and
  // every other writer left, not from what it loaded at its own start (its next runs checked
  // as at load).
  void reload_from_disk();

  // ---- statistics (memory only, never fail) ----
  // {total_runs, success_count, failed_count, cancelled_count, success_rate}
  Json get_bot_stats(const std::string& bot_id) const;
  // {total_bots, total_runs, success_count, failed_count, success_rate}; success_rate is the
  // whole number 0 without runs, else a number rounded to one decimal (half to even).
  Json get_overall_stats() const;
  // [{id, name, description ("No description" when empty), run_count, last_run}], bots by
  // their newest kept run, newest first; the first `limit` of those, minus deleted bots.
  Json get_recent_bots_with_stats(std::size_t limit = 5) const;

  // ---- scheduler ----
  void start_scheduler(double interval_sec = 60);
  // Stops the scheduler and joins its thread (a sleeping thread wakes at once; a cycle that
  // is calling the runner finishes that call first).
  void stop_scheduler();
  bool scheduler_running() const;
  void set_runner_callback(BotRunner callback);
  // One scheduler cycle at `now`: triggers every due bot, then stamps last_run/next_run.
  // Returns the ids triggered (in store order).
  std::vector<std::string> run_scheduler_cycle(SystemTime now);

 private:
  void load_bots();
  void load_history();
  // `add_unknown`: runs in the file this store did not load (another studio's, started since)
  // are added to what it keeps.
  void mark_interrupted_locked(bool add_unknown);
  std::filesystem::path run_lock_file(const std::string& execution_id) const;
  void note_load(std::optional<FileNotice> LoadNotice::*file, FileNotice notice);
  void drop_kept_notice(std::optional<FileNotice> LoadNotice::*file);
  // Every write of bots.json is a read-merge-write under the file's lock (threads and other
  // studios): `change` edits the list as the file holds it now, so a bot or a change another
  // writer put there meanwhile stays. A file that no longer parses is kept aside and the
  // bots this store knows take its place. Memory then holds what was written (or, when the
  // write failed, what would have been). The failure text, empty when the file and the
  // secrets were written.
  std::string merge_bots_locked(const std::function<bool(Json& doc, std::string& secret_errors)>& change);
  // Takes `doc` (the file's list) as the bots: a record unchanged since this store last
  // read or wrote it keeps its bot (no credential store read), others are read afresh.
  void adopt_bots_locked(const Json& doc);
  // Reads bots.json again when it changed since this store last read or wrote it (always
  // with `force`). True when the file's list was read and taken.
  bool refresh_bots_locked(bool force);
  // update_bot, and update_bot_from when `base` is given.
  EditResult update_locked(const std::string& bot_id, const BotValues& values, const Bot* base);
  // The file record of a bot of this store (secrets moved into the credential store).
  Json file_record_locked(const Bot& bot, std::string& secret_errors);
  // The scheduler's claim on one due time: under the file's lock, the bot still due as the
  // file holds it is stamped (last_run, next_run) and true; run or moved by another studio
  // meanwhile: false, nothing written.
  bool claim_due_locked(const std::string& bot_id, SystemTime now);
  // The wall clock went back by `back` between two cycles: every waiting next run is moved as
  // the time still to wait sees it, so a schedule follows elapsed time. Only those the file
  // holds as `waiting` (the last cycle's, by bot id) move: one another studio moved for this
  // change already, or written since (by hand), is a time of the clock as it is now.
  void follow_clock_set_back(std::chrono::nanoseconds back, const std::map<std::string, std::string>& waiting);
  // At load and at reload_from_disk (a take-over): the next runs further ahead than their
  // schedules set one, the wall clock set back while no studio ran, wait from now instead (see
  // next_run_after_clock_behind).
  void restart_far_waits_locked();
  // The next runs this store knows, by bot id.
  std::map<std::string, std::string> next_runs();
  void read_history_locked();
  // Notes whether `read` of the file at `path` finds it kept (see FileKept); true when it is.
  // With `save_line` a write was refused: said once (that line and the reason) while the
  // file stays unreadable, not at every write or scheduler cycle.
  bool note_kept_locked(std::optional<FileKept>& kept, bool& save_said, const std::filesystem::path& path,
                        const json_store::ReadResult& read, const char* save_line = nullptr);
  // Writes these runs into bot_history.json by the store's locked read-merge-write: each
  // replaces the file's record of its id or joins its end, so a record another writer put
  // there meanwhile is never overwritten from this process's older copy. `drop_unreadable`
  // also removes the records that cannot be read (already kept aside with the file).
  void save_history_locked(const std::vector<const BotExecution*>& runs, bool drop_unreadable = false);
  Bot* find_locked(const std::string& bot_id);
  const Bot* find_locked(const std::string& bot_id) const;

  // Secrets: entry names are "bot:<bot id>:<node id>:<setting>", filed under the bot's
  // account as every account's keys are (unfiled for a bot saved before accounts).
  static std::string bot_secret_entry(const Bot& bot, const std::string& node_id, const std::string& field);
  // Secret settings of a document: (entry name, node index, setting) for every node with
  // an id and a type that declares password fields.
  struct SecretSlot {
    std::string entry;
    std::size_t node_index;
    std::string field;
  };
  std::vector<SecretSlot> secret_slots(const Bot& bot, const Json& document) const;
  std::string current_account() const;
  // Whether the signed-in account may see and use the bot's keys: the bot is its own (an
  // old bot: it owns the keys kept from before accounts).
  bool keys_shown_locked(const Bot& bot) const;
  std::string owner_locked(const Bot& bot) const;
  // The bot as the signed-in account reads it: another account's keys left empty.
  Bot shown_locked(const Bot& bot) const;
  // Sets every key setting of the bot's document to its owner's stored value.
  void keep_owner_secrets_locked(Bot& bot) const;
  // Puts the stored values back into a loaded bot's document; errors go into `error`.
  void restore_secrets_locked(Bot& bot, std::string& error);
  // Moves the bot's secrets into the store and gives its document for the file.
  Json file_document_locked(const Bot& bot, std::string& error);
  // Removes every entry of the bot.
  void forget_secrets_locked(const Bot& bot, std::string& error);

  SystemTime now() const { return clock_->now(); }

  std::filesystem::path dir_;
  std::shared_ptr<SecretStore> secrets_;
  const Clock* clock_;
  Sleeper* sleeper_;
  SecretFieldLookup secret_fields_;
  std::function<std::string()> account_;
  mutable std::string unfiled_owner_;  // once known (it never changes after)

  mutable std::mutex mutex_;
  std::vector<Bot> bots_;               // store order
  std::map<std::string, Json> file_records_;  // bot id -> its record as last read or written
  // bots.json as last read or written (inode, size, modification time): a change by another
  // writer shows as a difference.
  std::optional<FileStamp> bots_stamp_;  // none: read again at the next look
  // None for a file changed too lately to tell a next change by (a missing file: empty).
  std::optional<FileStamp> stamp_of_bots_file() const;
  mutable std::mutex notice_mutex_;
  std::optional<LoadNotice> load_notice_;
  bool notice_taken_ = false;
  std::vector<BotExecution> history_;   // start order, at most kMaxHistory
  std::map<std::string, std::unique_ptr<ProcessLock>> run_locks_;  // the runs of this studio going on
  // What the credential store holds, per bot id: entry name -> value. A value read from
  // the file that has not been moved into the store yet is marked legacy; it stays in the
  // file until the store took it.
  struct StoredSecret {
    std::string value;
    bool legacy = false;
  };
  std::map<std::string, std::map<std::string, StoredSecret>> stored_;
  // Entries that could not be read at load: left alone until a new value replaces them.
  std::set<std::string> unreadable_;
  std::size_t left_out_ = 0;  // records_left_out()
  std::optional<FileKept> bots_kept_, history_kept_;
  bool bots_save_said_ = false, history_save_said_ = false;
  // Bots whose secrets are still in the file or not yet in the credential store.
  std::set<std::string> pending_secrets_;

  mutable std::mutex runner_mutex_;
  BotRunner runner_;

  mutable std::mutex scheduler_mutex_;
  std::thread scheduler_;
  std::shared_ptr<CancelToken> scheduler_stop_;
  std::shared_ptr<std::atomic<bool>> scheduler_alive_;
  // The pause between cycles: a due time further past than two of them was missed.
  std::atomic<std::int64_t> cycle_ns_{60'000'000'000};
};

// The process-wide store, created (and loaded) on first use with the defaults.
BotManager& bot_manager();
// Tests only, with nothing using the store meanwhile: the process-wide store made again (and
// loaded from the folders set now), at the same address, whatever tests used it before.
void remake_bot_manager_for_testing();

}  // namespace calderix::bots
