#pragma once
// A bot (a saved workflow document with a name, a type label, a description and a
// schedule) and one run record of a bot, with their bots.json / bot_history.json records.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "studio/bots/schedule.h"
#include "core/util/time_util.h"

namespace calderix::bots {

using Json = nlohmann::ordered_json;

inline constexpr const char* kDefaultBotType = "General";
inline constexpr const char* kUnknownBotName = "Unknown Bot";
// The summary of a run found "running" at start: the program ended during it.
inline constexpr const char* kInterruptedSummary = "Interrupted: the studio closed before the run finished";
// The summary of a run the studio's own end cancelled (closed, or a quit signal).
inline constexpr const char* kStudioClosedSummary = "Workflow was cancelled: the studio was closed";
// The summaries of a run's end, stored in English as older builds stored them; the screens
// translate them when they show them.
inline constexpr const char* kSucceededSummary = "Workflow executed successfully";
inline constexpr const char* kCancelledByUserSummary = "Workflow was cancelled by user";
inline constexpr const char* kFailedSummary = "Workflow failed with errors";
inline constexpr const char* kPreRunFailedPrefix = "Pre-run check failed: ";  // then the cause
// A scheduled run's cause when its risky nodes were never reviewed (kept in English in the
// record; "myBots.messages.notReviewed" on the screen).
inline constexpr const char* kNotReviewedCause =
    "The bot runs code, commands or outside requests that were not reviewed; run it once from My Bots to review them";

// What a run's summary says, kept beside its English text so a reader words it without
// reading the text back ("summary_kind" in the record; older records have none).
enum class SummaryKind { None, Succeeded, CompletedWithFailures, CancelledByUser, StudioClosed, Interrupted, Failed,
                         PreRunFailed, NotReviewed };
std::string_view summary_kind_text(SummaryKind kind);  // "" for None
SummaryKind summary_kind_from_text(std::string_view text);  // None for what it does not know

// The optional named values of a bot: the Bot constructor and create_bot take them,
// update_bot sets the given ones. Unset members keep the default (or the current value).
struct BotValues {
  std::optional<std::string> name;
  std::optional<Json> workflow_data;
  std::optional<std::string> bot_type;  // stored as `type`
  std::optional<std::string> description;
  std::optional<bool> schedule_enabled;
  std::optional<std::string> schedule_type;
  std::optional<std::string> schedule_value;
  std::optional<long long> schedule_interval_minutes;
  std::optional<std::string> account;     // the account saving the bot
  std::optional<std::string> id;          // new UUID when unset; update_bot never changes it
  std::optional<std::string> created_at;  // now when unset
  // Outer unset: not given; inner nullopt: null.
  std::optional<std::optional<std::string>> last_run;
  std::optional<std::optional<std::string>> next_run;

  // Whether any of the values that decide next_run (enabled, type, time of day) is given;
  // the interval alone is not one of them.
  bool touches_schedule() const {
    return schedule_enabled.has_value() || schedule_type.has_value() || schedule_value.has_value();
  }
};

struct Bot;
// The bots.json members of the given values that `current` holds otherwise than `base` and
// than the given value: what another writer changed since `base` that these would undo.
std::vector<std::string> conflicting_members(const BotValues& values, const Bot& base, const Bot& current);

struct Bot {
  std::string id;
  std::string name;
  Json workflow_data = Json::object();
  std::string type = kDefaultBotType;
  std::string description;
  bool schedule_enabled = false;
  std::string schedule_type = "daily";
  std::string schedule_value = "08:00";
  long long schedule_interval_minutes = 60;
  std::string created_at;
  std::optional<std::string> last_run;
  std::optional<std::string> next_run;
  // Members of the record read that were of the wrong kind and took their defaults, as
  // "<member>: <value as written>" (never written back as such).
  std::vector<std::string> unread;
  // The account that saved the bot, whose keys it holds (filed under it); empty for a bot
  // saved before keys were filed by account.
  std::string account;

  Bot() = default;
  // `values.name` and `values.workflow_data` are ignored here (the arguments win).
  Bot(std::string name, Json workflow_data, const BotValues& values = {},
      const Clock& clock = real_clock());

  // Sets every given value except `id`; name and workflow_data included.
  void apply(const BotValues& values);

  Schedule schedule() const;
  // next_run as the stored text, from `now`; an invalid daily value prints
  // "[Bot] Invalid daily schedule format: <value>" and gives none.
  std::optional<std::string> calculate_next_run(SystemTime now) const;

  // The bots.json record, keys in file order.
  Json to_dict() const;
  // Reads a record; nullopt with `error` set when `id`, `name` or `workflow_data` is missing
  // or not of its kind. Unknown keys are ignored; a known key of the wrong kind takes the
  // default.
  static std::optional<Bot> from_dict(const Json& record, std::string* error = nullptr);
};

// How a run of a bot went. The history file and the run list show the text forms
// ("running", "completed", "failed", "cancelled").
enum class ExecutionStatus { Running, Completed, Failed, Cancelled };
std::string_view execution_status_text(ExecutionStatus status);
// Any other text (a hand-edited or newer file) reads as Failed: a run of unknown outcome
// counts neither as a success nor as still running.
ExecutionStatus execution_status_from_text(std::string_view text);

struct BotExecution {
  std::string id;
  std::string bot_id;
  std::string bot_name;
  ExecutionStatus status = ExecutionStatus::Running;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::vector<std::string> logs;
  std::string result_summary;
  SummaryKind summary_kind = SummaryKind::None;
  std::string summary_cause;  // a pre-run check's cause, in English ("summary_cause")
  // Nodes that failed in a run that otherwise completed (written only when not 0).
  std::size_t failed_nodes = 0;

  // A completed run in which no node failed: what the success count and rate count.
  bool succeeded() const { return status == ExecutionStatus::Completed && failed_nodes == 0; }

  BotExecution() = default;
  BotExecution(std::string bot_id, std::string bot_name, const Clock& clock = real_clock());

  Json to_dict() const;
  // nullopt with `error` when the record is not an object or lacks the texts `bot_id` /
  // `bot_name`. Other keys as for Bot::from_dict.
  static std::optional<BotExecution> from_dict(const Json& record, std::string* error = nullptr);
};

}  // namespace calderix::bots
