#pragma once
// Clients of the account server's sheet routes: SheetsApiClient creates a Google sheet from a
// JSON document for the signed-in user; SheetsContentApiClient reads a sheet's first tab and
// writes single cells through the flow routes. Calls block (run them off the UI thread) and
// never throw, except read_sheet_rows, whose answer the local API passes on whole.
#include <nlohmann/json.hpp>

#include "core/util/cancel.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sheets/sheet_data.h"

namespace calderix::sheets {

using json = nlohmann::ordered_json;

// Added to the editors of every created sheet and sent as api_service_email.
inline constexpr std::string_view SERVICE_EMAIL = "sheets-service@calderix-app.iam.gserviceaccount.com";
// The account server's number for the sheet configuration the flow routes use.
inline constexpr int DEFAULT_API_ID = 36;
inline constexpr std::string_view CREATE_SHEET_PATH = "/api/sheets/create_sheet.php";
inline constexpr std::string_view FLOW_PATH = "/api/flow";

class SheetsApiClient {
 public:
  // `base_url` empty: the account server's address at each call.
  explicit SheetsApiClient(std::string bearer_token, std::string base_url = "");
  const std::string& bearer_token() const { return token_; }
  std::string api_base_url() const;

  // The server's answer map, or {status: "error", message} (with `http_status` when the
  // server refused with a status other than 200).
  // `cancel`, when given, ends the call (an error answer saying it was stopped).
  json create_sheet_from_json(const json& json_content, const std::vector<std::string>& editor_emails,
                              const std::string& privacy = "public", const CancelToken* cancel = nullptr) const;

 private:
  std::string token_;
  std::string base_url_;
};

SheetsApiClient create_sheets_api(std::string token);

class SheetsContentApiClient {
 public:
  // `base_url` empty: the account server's address at each call, followed by "/api/flow".
  explicit SheetsContentApiClient(int api_id = DEFAULT_API_ID, std::string base_url = "");
  int api_id() const { return api_id_; }
  std::string api_base_url() const;

  // The first tab as a table, or nothing on any failure.
  std::optional<SheetData> read_sheet(const std::string& sheet_id, int start_row = 2) const;
  // True only when the server confirms.
  bool write_cell(const std::string& sheet_id, const std::string& sheet_name, const std::string& header,
                  long long row_index, const std::string& value, int start_row = 2) const;
  // POST /read_sheet3.php {sheetId, apiId, rowList} ("2:", "2:10", "2:8,29,30"): the parsed
  // answer of a 200. Throws calderix::Error: Upstream (with the status) for another status
  // or a body that is not JSON, Timeout, Internal for no connection.
  json read_sheet_rows(const std::string& sheet_id, const std::string& row_list) const;

 private:
  int api_id_;
  std::string base_url_;
};

SheetsContentApiClient create_sheets_content_api(int api_id = DEFAULT_API_ID);

}  // namespace calderix::sheets
