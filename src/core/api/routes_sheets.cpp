// Sheet records and statuses in the user's Firebase database, and the cells of the Google
// sheets behind them through the account server. User names and ids reach Firebase only as
// checked, percent-encoded path segments (an empty or invalid one answers 400).
#include "core/api/content_routes.h"

#include "core/sheets/firebase_client.h"
#include "core/sheets/firebase_config.h"
#include "core/sheets/firebase_records.h"
#include "core/sheets/sheets_api.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"

#include <fmt/format.h>

#include <variant>

namespace calderix::api {

namespace {

using sheets::firebase_client;

// The list is plain text for the caller; sheets::is_status_value does the actual check. A status
// added or removed there has to be changed here too.
constexpr const char* INVALID_STATUS =
    "Invalid status. Must be one of: pending, incomplete, processing, completed, approved, draft, "
    "upload_to_youtube, error";

// The value of a text query field; empty when absent.
std::string query_text(const Request& r, const char* name) {
  // A field that is present but not a string also gives an empty string, so callers can treat
  // empty as "not given".
  auto it = r.query.find(name);
  return it != r.query.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps the difference that query_text loses: an absent field gives null, an empty one gives "".
// The list routes use it to echo the filters as they were asked.
json query_or_null(const Request& r, const char* name) {
  auto it = r.query.find(name);
  return it != r.query.end() ? *it : json(nullptr);
}

// A database read that failed is no missing record: the caller hears why.
Response database_failure(const sheets::FirebaseClient::Outcome& outcome, const std::string& what) {
  // The order of the tests matters. A nonzero status means an HTTP answer came, so its number is
  // reported first, as in "Reading the sheet list failed: the database answered HTTP 401". Only
  // with status 0 do the unreadable flag and then the plain lack of an answer (503) come into
  // play.
  if (outcome.status != 0)
    return Response::error(502, fmt::format("{} failed: the database answered HTTP {}", what, outcome.status));
  // It answered, but with nothing we can read.
  if (outcome.unreadable) return Response::error(502, fmt::format("{} failed: the database {}", what, outcome.error));
  return Response::error(503, fmt::format("{} failed: the database did not answer{}", what,
                                          outcome.error.empty() ? "" : " (" + outcome.error + ")"));
}

// The value at `path` (nothing for none), or the answer for a read that failed.
std::variant<std::optional<json>, Response> read_database(const std::string& path, const std::string& what) {
  // Three results are possible: a value, an empty optional when the read worked but found nothing,
  // and a ready Response. Callers have to test for the Response first, because std::get on the
  // wrong alternative throws.
  auto outcome = firebase_client().exchange(http::Method::Get, path);
  if (!outcome.ok()) return database_failure(outcome, what);
  return std::move(outcome.value);
}

// The record (nothing when there is none), or the answer for a read that failed.
std::variant<std::optional<json>, Response> read_record(const std::string& username, const std::string& sheet_id) {
  auto read = read_database(sheets::spreadsheets_path(username, sheet_id), "Reading sheet " + sheet_id);
  // A value that is no object, such as a bare string or number, is treated as no record, so
  // callers may read fields from whatever they get. The three tests mean in turn: the read worked,
  // it found something, and that something is not an object.
  if (auto* value = std::get_if<std::optional<json>>(&read); value && *value && !(*value)->is_object())
    value->reset();
  return read;
}

const sheets::SheetsContentApiClient& content_client() {
  // One client is built on the first call and shared by every later one. The language makes this
  // first construction happen once even when several requests arrive together.
  static const sheets::SheetsContentApiClient client = sheets::create_sheets_content_api(sheets::DEFAULT_API_ID);
  return client;
}

// Turns a sheet row number, where row 1 is the header, into a zero-based data row: 2 gives 0 and 5
// gives 3. Values below 2 are clamped to 0, so the result is never negative. get_sheet_row goes
// the other way with index + 2.
long long data_row_index(long long row_value) { return row_value >= 2 ? row_value - 2 : 0; }

Response list_sheets(const Request& r) {
  if (!sheets::is_firebase_configured())
    return Response::error(503, "Firebase not configured. Open Sheets Manager first to initialize.");
  const std::string username = query_text(r, "username");
  if (username.empty()) return Response::error(400, "username parameter is required");
  const std::string category = query_text(r, "category");
  // The category is read in two forms: the text above drives the filter, and this one goes back in
  // the answer, null when the caller gave none.
  const json category_asked = query_or_null(r, "category");
  auto read = read_database(sheets::spreadsheets_path(username), "Reading the sheet list");
  if (auto* failure = std::get_if<Response>(&read)) return *failure;
  const auto& all = std::get<std::optional<json>>(read);
  json list = json::array();
  // A user with no sheets yields an empty optional, which ends as a success with count 0 and not
  // as an error.
  if (all && all->is_object()) {
    for (auto it = all->begin(); it != all->end(); ++it) {
      const json& rec = it.value();
      if (!rec.is_object()) continue;
      // An empty category switches the filter off. Otherwise the match is exact, and a record
      // without a categoryId is left out.
      if (!category.empty() && jf::string_or(rec, "categoryId") != category) continue;
      // The id is the record's key in the database, not a field inside it. The other fields get
      // defaults, so that an entry has the same shape however sparse its record is; a missing
      // creator_username falls back to the user whose list this is.
      list.push_back(json{{"id", it.key()},
                          {"title", jf::value_or(rec, "title", "")},
                          {"title_translation", jf::value_or(rec, "title_translation", "")},
                          {"link", jf::value_or(rec, "link", "")},
                          {"status", jf::value_or(rec, "status", "pending")},
                          {"categoryId", jf::value_or(rec, "categoryId", "")},
                          {"hashtags", jf::value_or(rec, "hashtags", "")},
                          {"thumbnail", jf::value_or(rec, "thumbnail", "")},
                          {"creator_email", jf::value_or(rec, "creator_email", "")},
                          {"creator_username", jf::value_or(rec, "creator_username", username)}});
    }
  }
  return Response::json_body(
      json{{"status", "success"}, {"count", list.size()}, {"category", category_asked}, {"sheets", list}});
}

// Works like list_sheets but returns only the keys and can filter by status as well as category.
// The username has no check of its own here: an empty one is refused when spreadsheets_path builds
// the path.
Response list_sheet_ids(const Request& r) {
  if (!sheets::is_firebase_configured())
    return Response::error(503, "Firebase not configured. Open Sheets Manager first to initialize.");
  const std::string username = query_text(r, "username");
  const std::string status = query_text(r, "status");
  const std::string cat_id = query_text(r, "catId");
  // The filters are echoed as sent, so an absent one shows as null and an empty one as "".
  const json filters{{"status", query_or_null(r, "status")}, {"catId", query_or_null(r, "catId")}};
  auto read = read_database(sheets::spreadsheets_path(username), "Reading the sheet list");
  if (auto* failure = std::get_if<Response>(&read)) return *failure;
  const auto& all = std::get<std::optional<json>>(read);
  json ids = json::array();
  if (all && all->is_object()) {
    for (auto it = all->begin(); it != all->end(); ++it) {
      const json& rec = it.value();
      if (!rec.is_object()) continue;
      // Both filters must match when both are given. The stored status is compared without the
      // "pending" default that the answers elsewhere fill in, so a record without a status does
      // not match status=pending. The asked status isn't checked against the known values; an
      // unknown one just finds nothing.
      if (!status.empty() && jf::string_or(rec, "status") != status) continue;
      if (!cat_id.empty() && jf::string_or(rec, "categoryId") != cat_id) continue;
      ids.push_back(it.key());
    }
  }
  return Response::json_body(json{{"status", "success"}, {"count", ids.size()}, {"filters", filters}, {"sheetIds", ids}});
}

// The record a route names (path sheet_id, query username), or the answer that stands
// in for it: 503 before Firebase is configured, 404 when there is none, 502/503 when the
// read failed.
std::variant<json, Response> named_record(const Request& r) {
  if (!sheets::is_firebase_configured()) return Response::error(503, "Firebase not configured.");
  const std::string sheet_id = r.path_params.at("sheet_id").get<std::string>();
  auto read = read_record(query_text(r, "username"), sheet_id);
  if (auto* failure = std::get_if<Response>(&read)) return *failure;
  auto& rec = std::get<std::optional<json>>(read);
  if (!rec) return Response::error(404, fmt::format("Sheet {} not found", sheet_id));
  // The record is moved out of the local read result, which is not used again, and so saves
  // copying a whole JSON object.
  return std::move(*rec);
}

// named_record does the checks and the read; what remains is to shape the fields. The record's own
// status goes out as "sheetStatus", because "status" already tells how the request went.
Response get_sheet_info(const Request& r) {
  auto found = named_record(r);
  if (auto* failure = std::get_if<Response>(&found)) return *failure;
  const json& rec = std::get<json>(found);
  const std::string sheet_id = r.path_params.at("sheet_id").get<std::string>();
  return Response::json_body(json{{"status", "success"},
                                  {"sheetId", sheet_id},
                                  {"title", jf::value_or(rec, "title", "")},
                                  {"title_translation", jf::value_or(rec, "title_translation", "")},
                                  {"link", jf::value_or(rec, "link", "")},
                                  {"sheetStatus", jf::value_or(rec, "status", "pending")},
                                  {"categoryId", jf::value_or(rec, "categoryId", "")},
                                  {"hashtags", jf::value_or(rec, "hashtags", "")},
                                  {"thumbnail", jf::value_or(rec, "thumbnail", "")},
                                  {"creator_email", jf::value_or(rec, "creator_email", "")},
                                  {"creator_username", jf::value_or(rec, "creator_username", "")}});
}

// The same lookup as get_sheet_info, with a shorter answer for callers that only follow the
// status.
Response get_sheet_status(const Request& r) {
  auto found = named_record(r);
  if (auto* failure = std::get_if<Response>(&found)) return *failure;
  const json& rec = std::get<json>(found);
  const std::string sheet_id = r.path_params.at("sheet_id").get<std::string>();
  return Response::json_body(json{{"status", "success"},
                                  {"sheetId", sheet_id},
                                  {"sheetStatus", jf::value_or(rec, "status", "pending")},
                                  {"title", jf::value_or(rec, "title", "")},
                                  {"categoryId", jf::value_or(rec, "categoryId", "")}});
}

Response update_sheet_status_by_id(const Request& r) {
  if (!sheets::is_firebase_configured()) return Response::error(503, "Firebase not configured.");
  const std::string sheet_id = r.path_params.at("sheet_id").get<std::string>();
  const std::string username = query_text(r, "username");
  std::string status = query_text(r, "status");
  std::string email = query_text(r, "updater_email");
  // The query wins over the body, field by field. With status=draft in the query and a body
  // holding status "error" and an updater_email, the status is draft and the email comes from the
  // body.
  if (r.body.is_object()) {
    if (status.empty()) status = jf::string_or(r.body, "status");
    if (email.empty()) email = jf::string_or(r.body, "updater_email");
  }
  if (status.empty()) return Response::error(400, "status is required (query param or in body)");
  // The status is checked before any database traffic, so a bad value costs no read and can't
  // reach the record.
  if (!sheets::is_status_value(status)) return Response::error(400, INVALID_STATUS);
  // The read guards the write: a Firebase PATCH to a path that doesn't exist creates it, which
  // would leave a record holding nothing but a status. A missing sheet therefore answers 404 here.
  auto read = read_record(username, sheet_id);
  if (auto* failure = std::get_if<Response>(&read)) return *failure;
  if (!std::get<std::optional<json>>(read)) return Response::error(404, fmt::format("Sheet {} not found", sheet_id));
  // PATCH changes only the children it names, so title, link and the rest stay as they are.
  // Without an email the field is left out, and any earlier updater email remains in the record.
  json change{{"status", status}};
  if (!email.empty()) change["status_updater_email"] = email;
  const auto outcome =
      firebase_client().exchange(http::Method::Patch, sheets::spreadsheets_path(username, sheet_id), change);
  // Every failed write answers 502, with the cause in the text. A status of 0 stands for no HTTP
  // answer, as in database_failure, but there it leads to a 503 when nothing came back.
  if (!outcome.ok()) {
    const std::string cause = outcome.status ? fmt::format("the database answered HTTP {}", outcome.status)
                                             : std::string("the database did not answer");
    return Response::error(502, "Status update failed: " + cause);
  }
  return Response::json_body(json{{"status", "success"},
                                  {"sheetId", sheet_id},
                                  {"newStatus", status},
                                  {"message", "Status updated to " + status}});
}

Response get_sheet_content(const Request& r) {
  const std::string sheet_id = r.path_params.at("sheet_id").get<std::string>();
  std::string row_list = query_text(r, "row_list");
  // Without a row_list the request becomes an open range from start_index: 2 gives "2:".
  // start_index must then be in the query as a number, since at() and get() throw otherwise; with
  // a row_list it is not looked at.
  if (row_list.empty()) row_list = fmt::format("{}:", r.query.at("start_index").get<long long>());
  json answer;
  try {
    answer = content_client().read_sheet_rows(sheet_id, row_list);
  } catch (const Error& e) {
    // Only an upstream error with a status other than 200 counts as a connection problem and
    // answers 503. Any other Error, including an upstream one with status 200, answers 500 with
    // its own text.
    if (e.kind() == ErrorKind::Upstream && e.upstream_status() != 200)
      return Response::error(503, "Cannot connect to sheet API server. Check network or server status.");
    return Response::error(500, e.what());
  }
  // The call went through, but the answer itself may report a failure. Its "error" text is
  // preferred, then "message", then a fixed phrase, so the caller never gets an empty reason.
  if (jf::string_or(answer, "status") != "success") {
    std::string detail = jf::string_or(answer, "error");
    if (detail.empty()) detail = jf::string_or(answer, "message");
    return Response::error(500, detail.empty() ? "Unknown error" : detail);
  }
  return Response::json_body(answer);
}

Response get_sheet_row(const Request& r) {
  const std::string sheet_id = r.path_params.at("sheet_id").get<std::string>();
  // This index counts data rows from 0, unlike the rowValue of the cell routes, which is a sheet
  // row number. Index 0 is sheet row 2, and the answer gives both as row_index and row_number.
  const long long index = r.path_params.at("row_index").get<long long>();
  auto data = content_client().read_sheet(sheet_id);
  if (!data) return Response::error(404, "Sheet not found");
  // The sheet is read as a whole and the row picked here, so the range is checked by hand. The
  // negative test must come before the cast to size_t below, where -1 would turn into a huge
  // index.
  if (index < 0 || index >= static_cast<long long>(data->rows.size()))
    return Response::error(404, fmt::format("Row {} not found", index));
  const json& row = data->rows[static_cast<size_t>(index)];
  json media = json::object();
  for (const char* column : {"media", "video", "image"}) {
    auto it = row.find(column);
    // Columns that are missing, null or an empty string are skipped, so media_info holds entries
    // only for cells with something to parse. The row itself goes out unchanged under "data".
    if (it == row.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) continue;
    media[column] = sheets::parse_media_value(*it).to_json();
  }
  return Response::json_body(json{{"status", "success"},
                                  {"row_index", index},
                                  {"row_number", index + 2},
                                  {"data", row},
                                  {"media_info", media}});
}

// Writes the cell that one update names. It needs sheetName, header and values as strings and
// rowValue as a number, and throws when one is missing or of another type. A false result means
// that the client reported a failed write. update_cell lets the exception pass on, while
// batch_update_cells catches it for each item.
bool write_one(const std::string& sheet_id, const json& update) {
  return content_client().write_cell(sheet_id, update.at("sheetName").get<std::string>(),
                                     update.at("header").get<std::string>(),
                                     data_row_index(update.at("rowValue").get<long long>()),
                                     update.at("values").get<std::string>());
}

Response update_cell(const Request& r) {
  const std::string sheet_id = r.path_params.at("sheet_id").get<std::string>();
  if (!write_one(sheet_id, r.body)) return Response::error(500, "Failed to update cell");
  // The message quotes the row number as the caller sent it, not the zero-based index that was
  // written to.
  return Response::json_body(
      json{{"status", "success"},
           {"message", fmt::format("Cell updated: {} at row {}", r.body.at("header").get<std::string>(),
                                   r.body.at("rowValue").get<long long>())}});
}

// Changes nothing: a record can only be addressed with a username, and this route reads none.
// update_sheet_status_by_id is the one that writes.
Response update_sheet_status(const Request&) {
  if (!sheets::is_firebase_configured()) return Response::error(503, "Firebase not configured");
  return Response::error(
      400, "Status update requires username context. Use the app UI or provide username in request.");
}

Response batch_update_cells(const Request& r) {
  const std::string sheet_id = r.path_params.at("sheet_id").get<std::string>();
  json results = json::array();
  size_t ok = 0;
  size_t i = 0;
  for (const auto& update : r.body) {
    // The try block covers a single update, so a malformed one becomes a failed entry and the rest
    // still run. Updates are written one after another with no rollback: cells written before a
    // failure stay written.
    try {
      const bool written = write_one(sheet_id, update);
      if (written) ++ok;
      // "row" is the zero-based data row here, so a rowValue of 5 is reported as 3, whereas
      // update_cell's message would say 5.
      results.push_back(json{{"index", i},
                             {"success", written},
                             {"header", update.at("header")},
                             {"row", data_row_index(update.at("rowValue").get<long long>())}});
    } catch (const std::exception& e) {
      results.push_back(json{{"index", i}, {"success", false}, {"error", e.what()}});
    }
    // Counted outside the try block so that a throwing update uses up its number too; "index" thus
    // matches the position in the request body.
    ++i;
  }
  const size_t total = results.size();
  // "partial" means at least one failure, even if nothing succeeded: 0 of 3 gives partial with
  // failed 3. An empty batch gives 0 == 0 and so success. Callers have to read the counts, since
  // failed items don't turn the answer into an error response.
  return Response::json_body(json{{"status", ok == total ? "success" : "partial"},
                                  {"total", total},
                                  {"successful", ok},
                                  {"failed", total - ok},
                                  {"results", results}});
}

// Creates the Google sheet with the signed-in user's token and records it as the Sheets
// Manager's create-from-JSON does.
Response create_sheet(const Request& r) {
  const std::string username = r.body.at("username").get<std::string>();
  const std::string title = r.body.at("title").get<std::string>();
  const auto user = content_route_services().signed_in_user();
  // The token of the signed-in user is what creates the sheet, so an absent user, an absent token
  // and an empty one all stop here with 401.
  if (!user || !user->token || user->token->empty()) return Response::error(401, "Sign in to the studio first");
  // The username in the body must equal the signed-in one, since the sheet is made with that
  // user's token and the record goes under that name.
  if (user->username != username)
    return Response::error(403, "Sheets can only be created for the signed-in user");
  const std::string path = sheets::spreadsheets_path(username);  // checks the name before anything is made
  (void)path;
  // Checked before the sheet is made, because without Firebase the new sheet could not be
  // recorded.
  if (!sheets::is_firebase_configured()) return Response::error(503, "Firebase not configured.");

  const json document{{"title", title}, {"content", r.body.at("data")}};
  std::vector<std::string> editors;
  // An account without an email gives an empty editor list instead of a blank entry.
  if (!user->email.empty()) editors.push_back(user->email);
  const json answer = sheets::create_sheets_api(*user->token).create_sheet_from_json(document, editors, "public");
  if (jf::string_or(answer, "status") != "success") {
    const std::string message = jf::string_or(answer, "message");
    // "Sign in again" (401, 403) is the caller's to act on, not a fault of ours.
    const long long refused = jf::int_or(answer, "http_status", 0);
    // Only 401 and 403 are passed through; for example an http_status of 403 answers 403, while
    // 404, or the 0 used when there is none, answers 500.
    return Response::error(refused == 401 || refused == 403 ? static_cast<int>(refused) : 500,
                           message.empty() ? "Unknown error" : message);
  }
  const std::string sheet_id = jf::string_or(answer, "sheetId");
  // The id is the key under which the record is saved, so a success answer without one can't be
  // recorded.
  if (sheet_id.empty()) return Response::error(502, "The sheet service answered without a sheet id");
  const json category = r.body.at("category");
  // These are the fields that the list and info routes read back. A new sheet starts as "pending",
  // and a category that is not a string, such as null, is stored as an empty categoryId.
  const json record{{"title", title},
                    {"title_translation", jf::string_or(answer, "title_translation")},
                    {"link", jf::string_or(answer, "url")},
                    {"hashtags", ""},
                    {"status", "pending"},
                    {"categoryId", category.is_string() ? category.get<std::string>() : std::string()},
                    {"creator_email", user->email},
                    {"creator_username", username},
                    {"permissions", json::array({json{{"email", user->email}, {"role", "editor"}}})}};
  // The sheet exists whatever the record's fate: its id and link let the caller keep it
  // instead of making another.
  if (!firebase_client().create_spreadsheet(username, record, sheet_id))
    return Response::json_body(json{{"detail", "Sheet created but failed to save to Firebase"},
                                    {"sheet_id", sheet_id},
                                    {"url", jf::string_or(answer, "url")}},
                               500);
  return Response::json_body(json{{"status", "success"}, {"sheet_id", sheet_id}, {"title", title}});
}

}  // namespace

void register_sheet_routes(Router& router) {
  router.require_handler("list_sheets", list_sheets);
  router.require_handler("list_sheet_ids", list_sheet_ids);
  router.require_handler("get_sheet_info", get_sheet_info);
  router.require_handler("get_sheet_status", get_sheet_status);
  router.require_handler("update_sheet_status_by_id", update_sheet_status_by_id);
  router.require_handler("get_sheet_content", get_sheet_content);
  router.require_handler("get_sheet_row", get_sheet_row);
  router.require_handler("update_cell", update_cell);
  router.require_handler("update_sheet_status", update_sheet_status);
  router.require_handler("batch_update_cells", batch_update_cells);
  router.require_handler("create_sheet", create_sheet);
}

}  // namespace calderix::api
