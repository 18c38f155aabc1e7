/*
 * Talks to the sheet service over HTTP: one client creates a sheet from JSON, the other reads a
 * tab, reads chosen rows and writes single cells. Each call builds its own request, sends it,
 * checks the HTTP status, parses the body and then hands on or judges the answer. Failures are
 * reported differently: creation returns a JSON object with status "error", read_sheet gives
 * nullopt, write_cell gives false, and read_sheet_rows throws. The clients keep only their
 * settings, which these const methods leave unchanged.
 */
#include "core/sheets/sheets_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/auth/account_server.h"
#include "core/util/error.h"
#include "core/util/http_client.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace calderix::sheets {

namespace {

// Chooses only the "Connection error" wording in messages. A kind not listed, such as Cancelled,
// falls to the default and is reported as a general error.
bool connection_failure(const http::Error& e) {
  switch (e.transport_kind()) {
    case http::ErrorKind::InvalidUrl:
    case http::ErrorKind::ConnectTimeout:
    case http::ErrorKind::Connection:
    case http::ErrorKind::Tls:
    case http::ErrorKind::Incomplete:
      return true;
    default:
      return false;
  }
}

http::Request json_post(const std::string& url, const json& body, std::chrono::seconds total) {
  http::Request req = http::Request::post(url);
  req.json_body(body);
  req.timeouts(std::chrono::seconds(30), total);
  return req;
}

}  // namespace

// ---- creation ---------------------------------------------------------------------------

SheetsApiClient::SheetsApiClient(std::string bearer_token, std::string base_url)
    : token_(std::move(bearer_token)), base_url_(std::move(base_url)) {}

// While no base address was given, the account address is asked for anew at each call instead of
// being fixed when the client is built.
std::string SheetsApiClient::api_base_url() const { return base_url_.empty() ? auth::account_base_url() : base_url_; }

SheetsApiClient create_sheets_api(std::string token) { return SheetsApiClient(std::move(token)); }

json SheetsApiClient::create_sheet_from_json(const json& json_content, const std::vector<std::string>& editor_emails,
                                             const std::string& privacy, const CancelToken* cancel) const {
  const std::string url = api_base_url() + std::string(CREATE_SHEET_PATH);
  std::vector<std::string> editors;
  // Keeps the first occurrence in order and compares exact text: a, b, a becomes a, b. The service
  // address then goes last unless the caller already listed it.
  auto add = [&](const std::string& e) {
    if (std::find(editors.begin(), editors.end(), e) == editors.end()) editors.push_back(e);
  };
  for (const auto& e : editor_emails) add(e);
  add(std::string(SERVICE_EMAIL));
  try {
    log::console("[SheetsAPI] Calling API: " + http::redact_url(url));
    log::console("[SheetsAPI] Editors: " + py::py_str(json(editors)));
    http::Request req = http::Request::post(url);
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw and the sheet would not be created.
    req.form_body({{"text_content", json_content.dump(-1, ' ', false, json::error_handler_t::replace)},
                   {"editor_emails", text::join(editors, ",")},
                   {"sheet_privacy", privacy},
                   {"api_sheets", "49"},
                   {"api_service_email", std::string(SERVICE_EMAIL)}});
    req.set_header("Authorization", "Bearer " + token_);
    req.timeouts(std::chrono::seconds(30), std::chrono::seconds(120));
    req.cancel = cancel;
    if (!token_.empty()) req.redact.push_back(token_);
    auto res = http::send(req);
    // An answer may quote the request (a proxy's page echoes its headers): the token is
    // masked in whatever of it is logged or handed on, before the cut, which would otherwise
    // leave the start of a token it falls in.
    const std::string quoted = text::left(http::scrub(res.body, req), 500);
    log::consolef("[SheetsAPI] Response status: {}", res.status);
    log::console("[SheetsAPI] Response (first 500 chars): " + quoted);
    // The status is tested before parsing, so an HTML error page is reported with its code and not
    // as invalid JSON.
    if (res.status != 200)
      return json{{"status", "error"},
                  {"message", fmt::format("HTTP {}: {}", res.status, text::left(quoted, 200))},
                  {"http_status", res.status}};
    auto parsed = res.parse_json();
    // Tested before the missing value, to give excessive nesting its own message instead of the
    // one about invalid JSON.
    if (parsed.error == json_limits::ParseError::TooDeep)
      return json{{"status", "error"}, {"message", fmt::format("The sheet service sent an answer nested too deeply (more than {} levels)", json_limits::MAX_DEPTH)}};
    if (!parsed.value)
      return json{{"status", "error"}, {"message", "Invalid JSON response: " + text::left(quoted, 200)}};
    // The value was parsed from the raw body, not from the masked `quoted`, so these two message
    // texts need masking of their own.
    if ((*parsed.value).is_object())
      for (const char* key : {"error", "message"})
        if (auto it = (*parsed.value).find(key); it != (*parsed.value).end() && it->is_string())
          *it = http::scrub(it->get<std::string>(), req);
    return std::move(*parsed.value);
  } catch (const http::Error& e) {
    // No "http_status" here, since there was no usable answer; this method adds that field only
    // for a status other than 200.
    return json{{"status", "error"},
                {"message", std::string(connection_failure(e) ? "Connection error: " : "Error: ") + e.what()}};
  } catch (const std::exception& e) {
    return json{{"status", "error"}, {"message", std::string("Error: ") + e.what()}};
  }
}

// ---- content --------------------------------------------------------------------------------

SheetsContentApiClient::SheetsContentApiClient(int api_id, std::string base_url)
    : api_id_(api_id), base_url_(std::move(base_url)) {}

std::string SheetsContentApiClient::api_base_url() const {
  // A given base address replaces the whole address, FLOW_PATH included, so it must already lead
  // to where the scripts are.
  return base_url_.empty() ? auth::account_base_url() + std::string(FLOW_PATH) : base_url_;
}

SheetsContentApiClient create_sheets_content_api(int api_id) { return SheetsContentApiClient(api_id); }

// Turns the service's column-wise answer into one object per row. With headers A and B, data {"A":
// ["1", "2"], "B": ["x"]} and rowCount 2, the rows are {"A": "1", "B": "x"} and {"A": "2", "B":
// ""}. Only the first tab is used.
std::optional<SheetData> SheetsContentApiClient::read_sheet(const std::string& sheet_id, int start_row) const {
  try {
    auto res = http::send(json_post(api_base_url() + "/read_sheet2.php",
                                    json{{"sheetId", sheet_id}, {"apiId", api_id_}, {"startRow", start_row}},
                                    std::chrono::seconds(60)));
    if (res.status != 200) {
      log::consolef("[SheetsContent] HTTP error: {}", res.status);
      return std::nullopt;
    }
    // A body that is not JSON is an error like any other.
    auto parsed = res.parse_json();
    if (!parsed.value) throw Error::upstream(res.status, parsed.message);
    const json& answer = *parsed.value;
    if (jf::string_or(answer, "status") != "success") {
      log::console("[SheetsContent] API error: " + jf::scalar_text(answer, "error", "Unknown"));
      return std::nullopt;
    }
    const json& sheets = jf::array_or_empty(answer, "sheets");
    if (sheets.empty()) {
      log::console("[SheetsContent] No sheets in response");
      return std::nullopt;
    }
    const json& tab = sheets[0];
    SheetData d;
    d.sheet_name = jf::string_or(tab, "name", "Sheet1");
    // Headers serve as row keys, so a number or other non-text header is turned into text first.
    for (const auto& h : jf::array_or_empty(tab, "headers"))
      d.headers.push_back(h.is_string() ? h.get<std::string>() : py::py_str(h));
    const json& data = jf::object_or_empty(tab, "data");
    // rowCount, not the length of the columns, sets the number of rows; a missing or negative one
    // gives none.
    d.row_count = std::max<long long>(0, jf::int_or(tab, "rowCount", 0));
    for (long long i = 0; i < d.row_count; ++i) {
      json row = json::object();
      for (const auto& h : d.headers) {
        const json* column = jf::member(data, h);
        bool has = column && column->is_array() && static_cast<size_t>(i) < column->size();
        // Short or absent columns are filled with "" so that every row has every header. A
        // repeated header shares one key.
        row[h] = has ? (*column)[static_cast<size_t>(i)] : json("");
      }
      d.rows.push_back(std::move(row));
    }
    return d;
  } catch (const http::Error& e) {
    log::console(std::string(connection_failure(e) ? "[SheetsContent] Connection error: "
                                                   : "[SheetsContent] Error reading sheet: ") +
                 e.what());
  } catch (const std::exception& e) {
    log::console(std::string("[SheetsContent] Error reading sheet: ") + e.what());
  }
  return std::nullopt;
}

bool SheetsContentApiClient::write_cell(const std::string& sheet_id, const std::string& sheet_name,
                                        const std::string& header, long long row_index, const std::string& value,
                                        int start_row) const {
  try {
    // The same fallback name that read_sheet gives a tab without one.
    const std::string tab = sheet_name.empty() ? "Sheet1" : sheet_name;
    // row_index counts data rows from 0: index 3 with start_row 2 is sheet row 5. start_row must
    // be the one used for the read, or the value lands in another row.
    const long long row = row_index + start_row;
    log::consolef("[SheetsContent] Writing to sheet '{}', header '{}', row {}", tab, header, row);
    auto res = http::send(json_post(api_base_url() + "/write-to-sheet-single.php",
                                    json{{"sheetId", sheet_id},
                                         {"sheetName", tab},
                                         {"apiId", api_id_},
                                         {"header", header},
                                         {"rowValue", row},
                                         {"values", value}},
                                    std::chrono::seconds(30)));
    if (res.status != 200) {
      log::consolef("[SheetsContent] Write HTTP error: {} - {}", res.status, res.body);
      return false;
    }
    auto parsed = res.parse_json();
    if (!parsed.value) {
      log::console("[SheetsContent] Invalid JSON response: " + text::left(res.body, 200));
      return false;
    }
    const json& answer = *parsed.value;
    // HTTP 200 is not yet success; the service reports its own refusals in the body.
    if (jf::string_or(answer, "status") != "success") {
      log::console("[SheetsContent] Write API error: " + jf::scalar_text(answer, "message", "Unknown"));
      return false;
    }
    if (jf::bool_or(answer, "headerAdded", false))
      log::consolef("[SheetsContent] New header '{}' was created by API", header);
    log::console("[SheetsContent] Success - Updated: " + jf::scalar_text(answer, "updatedRange", "N/A"));
    return true;
  } catch (const std::exception& e) {
    log::console(std::string("[SheetsContent] Error writing cell: ") + e.what());
    return false;
  }
}

json SheetsContentApiClient::read_sheet_rows(const std::string& sheet_id, const std::string& row_list) const {
  // Declared outside the try so that only the send has its errors translated; the checks below
  // throw their own.
  http::Response res;
  try {
    res = http::send(json_post(api_base_url() + "/read_sheet3.php",
                               json{{"sheetId", sheet_id}, {"apiId", api_id_}, {"rowList", row_list}},
                               std::chrono::seconds(60)));
  } catch (const http::Error& e) {
    // Timeouts stay a separate kind, so callers can tell them from other transport failures.
    if (e.is_timeout()) throw Error::timeout(e.what());
    throw Error::internal(e.what());
  }
  if (res.status != 200) throw Error::upstream(res.status, fmt::format("HTTP {}: {}", res.status, text::left(res.body, 200)));
  auto parsed = res.parse_json();
  if (parsed.error == json_limits::ParseError::TooDeep) throw Error::upstream(res.status, fmt::format("The sheet service sent an answer nested too deeply (more than {} levels)", json_limits::MAX_DEPTH));
  if (!parsed.value) throw Error::upstream(res.status, "Invalid JSON response: " + text::left(res.body, 200));
  // The answer is returned whole and its own "status" is not examined, so the caller has to look
  // at it.
  return std::move(*parsed.value);
}

}  // namespace calderix::sheets
