/*
 * Converts bots and run records to JSON and back, applies partial edits to a bot and finds edits
 * that clash. Reading refuses a record that is no object or lacks a member it cannot do without;
 * other members fall back to defaults. The constructor and later updates share apply, so a given
 * value is set the same way in both. Next run times are computed and returned, and the caller
 * stores them. BotManager does the locking and file access around these calls.
 */
#include "studio/bots/bot.h"

#include <fmt/format.h>

#include <cmath>

#include "core/util/ids.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace calderix::bots {
namespace {

// A number serves as a flag too: 0 is false, 1 or 0.5 is true. A missing key and a wrong kind both
// give nullopt.
std::optional<bool> flag_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return std::nullopt;
}

std::optional<long long> whole_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // 30.0 gives 30 and 30.5 gives nullopt. The bound lies under 2^53 (about 9.007e15), so the
    // double still holds each whole number exactly and the cast cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

}  // namespace

Bot::Bot(std::string name_, Json workflow_data_, const BotValues& values, const Clock& clock)
    : name(std::move(name_)), workflow_data(std::move(workflow_data_)) {
  BotValues rest = values;
  rest.name.reset();
  rest.workflow_data.reset();
  apply(rest);
  id = values.id.value_or(uuid4());
  if (!values.created_at) created_at = iso_format(clock.now());
}

// Changing the schedule here does not move next_run; a caller that wants it moved recomputes it
// afterwards, as BotManager::update_locked does.
void Bot::apply(const BotValues& v) {
  if (v.name) name = *v.name;
  if (v.workflow_data) workflow_data = *v.workflow_data;
  if (v.bot_type) type = *v.bot_type;
  if (v.description) description = *v.description;
  if (v.schedule_enabled) schedule_enabled = *v.schedule_enabled;
  if (v.schedule_type) schedule_type = *v.schedule_type;
  if (v.schedule_value) schedule_value = *v.schedule_value;
  if (v.schedule_interval_minutes) schedule_interval_minutes = *v.schedule_interval_minutes;
  if (v.created_at) created_at = *v.created_at;
  if (v.last_run) last_run = *v.last_run;
  if (v.next_run) next_run = *v.next_run;
  if (v.account) account = *v.account;
}

// With base name "A", current "B" and given "C" the name conflicts; with given "B" both writers
// agree, and with current still "A" there is nothing to undo. Run times are not compared, so a run
// recorded since the base was taken does not block an edit.
std::vector<std::string> conflicting_members(const BotValues& v, const Bot& base, const Bot& current) {
  std::vector<std::string> out;
  auto check = [&](const char* member, const auto& given, auto Bot::*field) {
    if (given && current.*field != base.*field && current.*field != *given) out.emplace_back(member);
  };
  check("name", v.name, &Bot::name);
  check("description", v.description, &Bot::description);
  check("type", v.bot_type, &Bot::type);
  check("workflow_data", v.workflow_data, &Bot::workflow_data);
  check("schedule_enabled", v.schedule_enabled, &Bot::schedule_enabled);
  check("schedule_type", v.schedule_type, &Bot::schedule_type);
  check("schedule_value", v.schedule_value, &Bot::schedule_value);
  check("schedule_interval_minutes", v.schedule_interval_minutes, &Bot::schedule_interval_minutes);
  return out;
}

Schedule Bot::schedule() const {
  return Schedule{schedule_enabled, schedule_type, schedule_value, schedule_interval_minutes};
}

std::optional<std::string> Bot::calculate_next_run(SystemTime now) const {
  std::optional<SystemTime> last;
  // An unreadable last run counts as none, so the interval starts from now.
  if (last_run) last = parse_iso(*last_run);
  auto next = next_run_time(schedule(), last, now);
  if (next.invalid_daily) log::consolef("[Bot] Invalid daily schedule format: {}", schedule_value);
  if (!next.time) return std::nullopt;
  return iso_format(*next.time);
}

// workflow_data goes out as held in memory, secret settings included;
// BotManager::file_record_locked replaces it with the document from file_document_locked before
// the record reaches the file.
Json Bot::to_dict() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["workflow_data"] = workflow_data;
  j["type"] = type;
  j["description"] = description;
  j["schedule_enabled"] = schedule_enabled;
  j["schedule_type"] = schedule_type;
  j["schedule_value"] = schedule_value;
  j["schedule_interval_minutes"] = schedule_interval_minutes;
  j["created_at"] = created_at;
  j["last_run"] = jf::nullable(last_run);
  j["next_run"] = jf::nullable(next_run);
  if (!account.empty()) j["account"] = account;
  return j;
}

std::optional<Bot> Bot::from_dict(const Json& record, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Bot> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (!record.is_object()) return fail("a bot record is not an object");
  auto id = jf::string_if(record, "id");
  if (!id) return fail("a bot record has no 'id'");
  auto name = jf::string_if(record, "name");
  if (!name) return fail("a bot record has no 'name'");
  auto wf = record.find("workflow_data");
  if (wf == record.end() || !wf->is_object()) return fail("a bot record has no 'workflow_data'");

  Bot bot;
  bot.id = *id;
  bot.name = *name;
  bot.workflow_data = *wf;
  // A readable value is taken and an absent key silently keeps the default. A present key without
  // a readable value keeps the default too, but is noted: an interval of "soon" gives the entry
  // schedule_interval_minutes: "soon".
  auto read = [&](const char* member, const auto& value, auto& into) {
    if (value) {
      into = *value;
    } else if (auto it = record.find(member); it != record.end()) {
      bot.unread.push_back(fmt::format("{}: {}", member, text::truncate(it->dump(), 60, "…")));
    }
  };
  read("type", jf::string_if(record, "type"), bot.type);
  read("description", jf::string_if(record, "description"), bot.description);
  read("schedule_enabled", flag_of(record, "schedule_enabled"), bot.schedule_enabled);
  read("schedule_type", jf::string_if(record, "schedule_type"), bot.schedule_type);
  read("schedule_value", jf::string_if(record, "schedule_value"), bot.schedule_value);
  read("schedule_interval_minutes", whole_of(record, "schedule_interval_minutes"), bot.schedule_interval_minutes);
  // As the constructor does: a missing or empty creation time is now.
  bot.created_at = jf::string_if(record, "created_at").value_or("");
  if (bot.created_at.empty()) bot.created_at = iso_format(real_clock().now());
  // Null is a normal value for these two times, and the read helper would note it as unreadable.
  bot.last_run = jf::string_if(record, "last_run");
  bot.next_run = jf::string_if(record, "next_run");
  bot.account = jf::string_if(record, "account").value_or("");
  return bot;
}

// The new id also names the run's lock file in BotManager, so it must stay usable as a file name.
// The status keeps its Running default until the finish is recorded.
BotExecution::BotExecution(std::string bot_id_, std::string bot_name_, const Clock& clock)
    : id(uuid4()), bot_id(std::move(bot_id_)), bot_name(std::move(bot_name_)),
      started_at(iso_format(clock.now())) {}

std::string_view execution_status_text(ExecutionStatus status) {
  switch (status) {
    case ExecutionStatus::Running: return "running";
    case ExecutionStatus::Completed: return "completed";
    case ExecutionStatus::Failed: return "failed";
    case ExecutionStatus::Cancelled: return "cancelled";
  }
  return "failed";
}

ExecutionStatus execution_status_from_text(std::string_view text) {
  // Failed is left out because it is the fallback. A new status must join this list, or its own
  // text would read back as Failed.
  for (auto s : {ExecutionStatus::Running, ExecutionStatus::Completed, ExecutionStatus::Cancelled})
    if (text == execution_status_text(s)) return s;
  return ExecutionStatus::Failed;
}

namespace {
// Both lookups below use this one table, so the two directions agree. The texts are stored in run
// records: changing one makes records already written read as None.
constexpr std::pair<SummaryKind, std::string_view> kSummaryKinds[] = {
    {SummaryKind::Succeeded, "succeeded"},       {SummaryKind::CompletedWithFailures, "completed_with_failures"},
    {SummaryKind::CancelledByUser, "cancelled_by_user"}, {SummaryKind::StudioClosed, "studio_closed"},
    {SummaryKind::Interrupted, "interrupted"},   {SummaryKind::Failed, "failed"},
    {SummaryKind::PreRunFailed, "pre_run_failed"}, {SummaryKind::NotReviewed, "not_reviewed"},
};
}  // namespace

std::string_view summary_kind_text(SummaryKind kind) {
  for (const auto& [k, text] : kSummaryKinds)
    if (k == kind) return text;
  return "";
}

SummaryKind summary_kind_from_text(std::string_view text) {
  for (const auto& [k, t] : kSummaryKinds)
    if (t == text) return k;
  return SummaryKind::None;
}

Json BotExecution::to_dict() const {
  Json j = Json::object();
  j["id"] = id;
  j["bot_id"] = bot_id;
  j["bot_name"] = bot_name;
  j["status"] = execution_status_text(status);
  j["started_at"] = started_at;
  j["finished_at"] = jf::nullable(finished_at);
  // Starting from an array makes a run without logs write [] instead of null.
  Json lines = Json::array();
  for (const auto& l : logs) lines.push_back(l);
  j["logs"] = std::move(lines);
  j["result_summary"] = result_summary;
  if (summary_kind != SummaryKind::None) j["summary_kind"] = summary_kind_text(summary_kind);
  if (!summary_cause.empty()) j["summary_cause"] = summary_cause;
  if (failed_nodes > 0) j["failed_nodes"] = failed_nodes;
  return j;
}

std::optional<BotExecution> BotExecution::from_dict(const Json& record, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<BotExecution> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (!record.is_object()) return fail("a run record is not an object");
  auto bot_id = jf::string_if(record, "bot_id");
  if (!bot_id) return fail("a run record has no 'bot_id'");
  auto bot_name = jf::string_if(record, "bot_name");
  if (!bot_name) return fail("a run record has no 'bot_name'");
  BotExecution e;
  e.id = jf::string_if(record, "id").value_or("");
  // A record without an id gets a different one at each read; BotManager::mark_interrupted_locked
  // writes a lasting id into the file for those still running.
  if (e.id.empty()) e.id = uuid4();
  e.bot_id = *bot_id;
  e.bot_name = *bot_name;
  // A status that is missing or not a text keeps the Running default, which matches still_running
  // in the manager; an unknown text becomes Failed.
  if (auto v = jf::string_if(record, "status")) e.status = execution_status_from_text(*v);
  e.started_at = jf::string_if(record, "started_at").value_or("");
  if (e.started_at.empty()) e.started_at = iso_format(real_clock().now());
  e.finished_at = jf::string_if(record, "finished_at");
  if (auto it = record.find("logs"); it != record.end() && it->is_array()) {
    // A line that is not a string is kept as compact JSON, so the number 5 becomes "5". The
    // replace handler substitutes invalid UTF-8, where the default one would throw.
    for (const auto& line : *it) {
      if (line.is_string()) e.logs.push_back(line.get<std::string>());
      else e.logs.push_back(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  if (auto v = jf::string_if(record, "result_summary")) e.result_summary = *v;
  if (auto v = jf::string_if(record, "summary_kind")) e.summary_kind = summary_kind_from_text(*v);
  if (auto v = jf::string_if(record, "summary_cause")) e.summary_cause = *v;
  // The parser stores whole numbers without a minus sign as unsigned, so 3 is taken, while -3, 3.0
  // or "3" leaves the count at 0.
  if (auto it = record.find("failed_nodes"); it != record.end() && it->is_number_unsigned())
    e.failed_nodes = it->get<std::size_t>();
  return e;
}

}  // namespace calderix::bots
