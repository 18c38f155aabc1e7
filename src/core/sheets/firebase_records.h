#pragma once
// Sheet records and categories as the user's Firebase database keeps them, and the sheet
// status table that Google sheet records and local workbooks share.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

namespace calderix::sheets {

using json = nlohmann::ordered_json;

struct SpreadsheetRecord {
  std::string id;  // the record's key
  std::string creator_email;
  std::string creator_username;
  std::string title;
  std::string title_translation;
  std::string link;
  std::string status = "pending";
  std::string categoryId;
  json permissions = json::array();  // [{email, role}] as stored
  std::string hashtags;
  std::string thumbnail;
  std::string user_role = "viewer";  // of the user the record was read for
  std::string status_updater_email;
  std::string status_updated_at;

  // Missing keys read as empty texts, `status` as "pending", `permissions` as an empty list.
  // `user_role`: "editor" for the creator, else the role of the first permission naming
  // `user_email` ("viewer" when it has none), else "viewer".
  static SpreadsheetRecord from_dict(const std::string& id, const json& data, const std::string& user_email);
  json to_json() const;
};

struct Category {
  std::string id;
  std::string name;
  std::string createdBy;
  std::string createdAt;

  static Category from_dict(const std::string& id, const json& data);
  json to_json() const;
};

struct StatusOption {
  std::string_view value;
  std::string_view label_key;  // looked up with t(), no default text
  std::string_view english;
  std::string_view colour;
  std::string_view emoji;
};

inline constexpr std::array<StatusOption, 8> STATUS_OPTIONS = {{
    {"pending", "sheetsManager.pending", "Pending", "#ed6c02", "⏳"},
    {"incomplete", "sheetsManager.incomplete", "Incomplete", "#ff9800", "📝"},
    {"processing", "sheetsManager.processing", "Processing", "#0288d1", "🔄"},
    {"completed", "sheetsManager.completed", "Completed", "#2e7d32", "✅"},
    {"approved", "sheetsManager.approved", "Approved", "#1976d2", "👍"},
    {"draft", "sheetsManager.draft", "Draft", "#9e9e9e", "📋"},
    {"upload_to_youtube", "sheetsManager.youtube", "YouTube", "#ff0000", "▶️"},
    {"error", "sheetsManager.errorStatus", "Error", "#d32f2f", "❌"},
}};

bool is_status_value(std::string_view value);
// The row of `value`; the first row for a value that is not in the table.
const StatusOption& status_option(std::string_view value);

}  // namespace calderix::sheets
