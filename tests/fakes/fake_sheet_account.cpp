/*
 * Answers sheet creation and record saving from memory, noting what it was given so a test can
 * check it afterwards.
 */
#include "fakes/fake_sheet_account.h"

namespace calderix::testing {

nlohmann::ordered_json FakeSheetAccount::create_sheet(const std::string& t, const nlohmann::ordered_json& doc,
                                                      const CancelToken* stop) {
  {
    std::lock_guard lock(mutex_);
    created.push_back({t, doc});
    cancel = stop;
  }
  // Called after the lock is released, so respond may block or call save_sheet_record without
  // deadlocking on mutex_.
  if (respond) return respond(t, doc);
  return {{"status", "success"}, {"sheetId", "sheet123"}, {"url", "https://sheets.example/sheet123"}};
}

std::optional<std::string> FakeSheetAccount::save_sheet_record(const std::string& username,
                                                               const nlohmann::ordered_json& record,
                                                               const std::string& sheet_id) {
  std::lock_guard lock(mutex_);
  // A refused save leaves records untouched.
  if (save_fails) return std::nullopt;
  records[username + "/" + sheet_id] = record;
  return sheet_id;
}

}  // namespace calderix::testing
