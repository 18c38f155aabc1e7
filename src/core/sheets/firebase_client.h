#pragma once
// The REST client of the user's Firebase Realtime Database. It keeps nothing between calls:
// the address comes from the process-wide configuration at each call, so calls from the UI
// and from the local API's thread may overlap freely. Calls block (run them off the UI
// thread) and never throw: reads give empty lists, creates nothing, updates and deletes false.
//
// Every user name and id goes into the path as one percent-encoded segment; an empty one, or
// one holding . $ # [ ] / or a control character, is refused ("Invalid id") before any
// request, so no input can reach another user's branch.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sheets/firebase_records.h"
#include "core/util/http_client.h"

namespace calderix::sheets {

using json = nlohmann::ordered_json;

// One checked, percent-encoded path segment; throws calderix::Error (InvalidInput,
// "Invalid id") for a key Firebase would not take as one segment.
std::string path_segment(std::string_view id);
// "spreadsheets/<username>[/<sheet_id>]" and "users/<username>/categories[/<cat_id>]", checked.
std::string spreadsheets_path(std::string_view username, std::optional<std::string_view> sheet_id = std::nullopt);
std::string categories_path(std::string_view username, std::optional<std::string_view> cat_id = std::nullopt);

class FirebaseClient {
 public:
  struct Outcome {
    int status = 0;                // 0 when no answer came
    std::optional<json> value;     // the parsed answer of a 200, nothing for JSON null
    std::string error;             // why no usable answer came (status 0), when known
    bool unreadable = false;       // a 200 came whose body is not JSON (status then 0)
    bool too_deep = false;         // ... or is nested deeper than the parser takes (unreadable too)
    bool ok() const { return status == 200; }
  };

  std::string database_url() const;
  std::string api_key() const;

  // Any method on <database_url>/<path>.json with `data` as the body when given and not
  // empty. The parsed answer of a 200, or nothing (JSON null, other statuses, failures).
  std::optional<json> request(http::Method method, const std::string& path,
                              const std::optional<json>& data = std::nullopt) const;
  // The same with the status kept.
  Outcome exchange(http::Method method, const std::string& path, const std::optional<json>& data = std::nullopt) const;

  // `username` defaults to the part of `user_email` before its first "@".
  std::vector<SpreadsheetRecord> get_spreadsheets(const std::string& user_email,
                                                  const std::optional<std::string>& username = std::nullopt) const;
  // PUT at `sheet_id` when given (gives it back), else POST (gives the generated key).
  std::optional<std::string> create_spreadsheet(const std::string& username, const json& data,
                                                const std::optional<std::string>& sheet_id = std::nullopt) const;
  bool update_spreadsheet(const std::string& username, const std::string& sheet_id, const json& data) const;
  // True only when the database confirmed the delete.
  bool delete_spreadsheet(const std::string& username, const std::string& sheet_id) const;
  bool update_status(const std::string& username, const std::string& sheet_id, const std::string& status,
                     const std::string& updater_email) const;
  std::vector<Category> get_categories(const std::string& username) const;

  // The same two reads for a screen that must tell a failed load from an empty one: throw
  // calderix::Error (Timeout/Internal without an answer, Unauthorized for 401/403, Upstream
  // with the status otherwise, InvalidInput for a refused user name) instead of giving [].
  std::vector<SpreadsheetRecord> load_spreadsheets(const std::string& user_email,
                                                   const std::optional<std::string>& username = std::nullopt) const;
  std::vector<Category> load_categories(const std::string& username) const;
  std::optional<std::string> create_category(const std::string& username, const std::string& name) const;
  bool update_category(const std::string& username, const std::string& cat_id, const std::string& name) const;
  // True only when the database confirmed the delete.
  bool delete_category(const std::string& username, const std::string& cat_id) const;
};

// The one client of the process.
FirebaseClient& firebase_client();

}  // namespace calderix::sheets
