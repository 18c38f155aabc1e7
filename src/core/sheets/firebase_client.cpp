/*
 * Reads and writes spreadsheet records and categories as JSON over HTTP in a Firebase Realtime
 * Database. A call first builds a path from checked ids, then goes through exchange, which sends
 * the request and turns exceptions into an Outcome. Writes use that Outcome, or just its value, to
 * tell success from failure. The load functions go through read_or_throw, which turns a failed
 * Outcome back into a typed error, and the get functions wrap them and give an empty list instead.
 */
#include "core/sheets/firebase_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/sheets/firebase_config.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"
#include "core/util/time_util.h"

namespace calderix::sheets {

namespace {

// Decides whether a request carries a body. Null, false, 0, "", {} and [] count as nothing, so
// exchange sends the request without one.
bool has_content(const std::optional<json>& data) {
  if (!data) return false;
  const json& d = *data;
  if (d.is_null()) return false;
  // A JSON string needs its own test: empty() on a json value counts a string as one element, so
  // it is false even for "".
  if (d.is_object() || d.is_array() || d.is_string()) return !d.empty() && !(d.is_string() && d.get_ref<const std::string&>().empty());
  if (d.is_boolean()) return d.get<bool>();
  if (d.is_number()) return d.get<double>() != 0;
  return true;
}

// Runs a path builder; a refused id is told the way any other failure is.
template <typename Build>
std::optional<std::string> checked(Build&& build) {
  // Only calderix errors become nullopt here. The callers test for that before sending, so a
  // refused id costs no request.
  try {
    return build();
  } catch (const Error& e) {
    log::console(std::string("[Firebase] Exception: ") + e.what());
    return std::nullopt;
  }
}

// A GET whose failure throws: a missing path reads as nothing (the database's null), a
// refused or unanswered request is an error the caller can show.
template <typename Build>
std::optional<json> read_or_throw(const FirebaseClient& client, Build&& build) {
  std::string path;
  try {
    path = build();
  } catch (const Error& e) {
    log::console(std::string("[Firebase] Exception: ") + e.what());
    throw;
  }
  auto out = client.exchange(http::Method::Get, path);
  if (out.ok()) return std::move(out.value);
  // Status 0 covers several failures, told apart from the most specific down. too_deep is tested
  // before unreadable because exchange sets both for an answer nested too deeply.
  if (out.status == 0) {
    if (client.database_url().empty()) throw Error::invalid_input("No database address is set");
    // out.error starts with a verb ("sent an answer nested too deeply"), so the two parts join
    // into one sentence. Rewording the throw in exchange changes this message too.
    if (out.too_deep) throw Error::upstream(200, "The database " + out.error);
    if (out.unreadable) throw Error::upstream(200, "The database's answer could not be read (it is not JSON)");
    throw Error::timeout("Cannot reach the database");
  }
  const std::string what = fmt::format("The database answered HTTP {}", out.status);
  if (out.status == 401 || out.status == 403) throw Error(ErrorKind::Unauthorized, what, out.status);
  throw Error::upstream(out.status, what);
}

}  // namespace

std::string path_segment(std::string_view id) {
  if (id.empty()) throw Error::invalid_input("Invalid id");
  // The bytes are read as unsigned so that UTF-8 text passes: as a signed char, 0xC3 would be
  // negative, fall below 0x20 and be refused.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f || c == '.' || c == '$' || c == '#' || c == '[' || c == ']' || c == '/')
      throw Error::invalid_input("Invalid id");
  return http::url_encode(id);
}

std::string spreadsheets_path(std::string_view username, std::optional<std::string_view> sheet_id) {
  std::string p = "spreadsheets/" + path_segment(username);
  // An id that is given but empty is refused by path_segment. It does not fall back to the shorter
  // path, which names the user's whole branch.
  if (sheet_id) p += "/" + path_segment(*sheet_id);
  return p;
}

std::string categories_path(std::string_view username, std::optional<std::string_view> cat_id) {
  std::string p = "users/" + path_segment(username) + "/categories";
  if (cat_id) p += "/" + path_segment(*cat_id);
  return p;
}

std::string FirebaseClient::database_url() const { return get_firebase_config().database_url; }
std::string FirebaseClient::api_key() const { return get_firebase_config().api_key; }

FirebaseClient::Outcome FirebaseClient::exchange(http::Method method, const std::string& path,
                                                 const std::optional<json>& data) const {
  Outcome out;
  const std::string url = database_url() + "/" + path + ".json";
  const std::string shown = http::redact_url(url);
  log::consolef("[Firebase] Requesting {} {}...", http::method_name(method), shown);
  try {
    // Thrown inside the try so that a missing address ends like a failed send: status 0, with the
    // reason in error.
    if (database_url().empty()) throw Error::invalid_input("no database address");
    http::Request req(method, url);
    req.timeouts(std::chrono::seconds(30), std::chrono::seconds(30));
    if (has_content(data)) req.json_body(*data);
    auto res = http::send(req);
    out.status = res.status;
    log::consolef("[Firebase] Response {} from {}", res.status, shown);
    // Any status but 200 returns here with the status kept and both value and error unset, so
    // read_or_throw words its message from the number alone.
    if (res.status != 200) {
      log::consolef("[Firebase] Error: {}", res.status);
      return out;
    }
    auto parsed = res.parse_json();
    if (parsed.error == json_limits::ParseError::TooDeep) {
      out.unreadable = out.too_deep = true;
      throw Error::upstream(res.status, fmt::format("sent an answer nested too deeply (more than {} levels)",
                                                    json_limits::MAX_DEPTH));
    }
    if (!parsed.value) {
      out.unreadable = true;
      throw Error::upstream(res.status, "sent an answer that is not JSON");
    }
    // A null answer leaves value empty while ok() stays true. That is how a successful read of a
    // missing path differs from a failure.
    if (!parsed.value->is_null()) out.value = std::move(*parsed.value);
  } catch (const std::exception& e) {
    log::console(std::string("[Firebase] Exception: ") + e.what());
    // Without this reset, ok() would be true for a body that failed to parse, and a delete would
    // be reported as done.
    if (out.status == 200) out.status = 0;  // an unreadable answer confirms nothing
    out.error = e.what();
  }
  return out;
}

std::optional<json> FirebaseClient::request(http::Method method, const std::string& path,
                                            const std::optional<json>& data) const {
  return exchange(method, path, data).value;
}

std::vector<SpreadsheetRecord> FirebaseClient::get_spreadsheets(const std::string& user_email,
                                                                const std::optional<std::string>& username) const {
  try {
    return load_spreadsheets(user_email, username);
  } catch (const Error&) {
    return {};  // logged where it failed
  }
}

std::vector<SpreadsheetRecord> FirebaseClient::load_spreadsheets(const std::string& user_email,
                                                                 const std::optional<std::string>& username) const {
  // Without an "@", find gives npos and substr keeps the whole text as the user name.
  std::string user = username ? *username : user_email.substr(0, user_email.find('@'));
  std::vector<SpreadsheetRecord> out;
  auto answer = read_or_throw(*this, [&] { return spreadsheets_path(user); });
  if (!answer || !answer->is_object()) return out;
  for (const auto& [key, value] : answer->items()) {
    if (!value.is_object()) continue;
    // A sheet is listed when the address created it or appears in its permissions. Both
    // comparisons are exact, so a difference in letter case does not match.
    const json* creator = jf::member(value, "creator_email");
    bool listed = creator && creator->is_string() && *creator == user_email;
    for (const auto& p : jf::array_or_empty(value, "permissions")) {
      const json* email = jf::member(p, "email");
      if (email && email->is_string() && *email == user_email) listed = true;
    }
    if (!listed) continue;
    auto record = SpreadsheetRecord::from_dict(key, value, user_email);
    record.creator_username = user;
    out.push_back(std::move(record));
  }
  // Descending by id as text, so "9" comes before "10". Keys generated by Firebase sort by
  // creation time, which puts the newest of them first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  return out;
}

std::optional<std::string> FirebaseClient::create_spreadsheet(const std::string& username, const json& data,
                                                              const std::optional<std::string>& sheet_id) const {
  if (sheet_id) {
    auto path = checked([&] { return spreadsheets_path(username, *sheet_id); });
    // Firebase answers a PUT with the data written, so an empty result is taken as a failure.
    if (!path || !request(http::Method::Put, *path, data)) return std::nullopt;
    return *sheet_id;
  }
  auto path = checked([&] { return spreadsheets_path(username); });
  if (!path) return std::nullopt;
  auto answer = request(http::Method::Post, *path, data);
  if (!answer) return std::nullopt;
  // A POST is answered with {"name": "<generated key>"}; this "name" is the new record's id, not a
  // title.
  const json* name = jf::member(*answer, "name");
  if (!name || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

bool FirebaseClient::update_spreadsheet(const std::string& username, const std::string& sheet_id,
                                        const json& data) const {
  auto path = checked([&] { return spreadsheets_path(username, sheet_id); });
  return path && request(http::Method::Patch, *path, data).has_value();
}

bool FirebaseClient::delete_spreadsheet(const std::string& username, const std::string& sheet_id) const {
  auto path = checked([&] { return spreadsheets_path(username, sheet_id); });
  // Firebase answers a successful delete with null, which request would give as nothing, so the
  // status is tested instead.
  return path && exchange(http::Method::Delete, *path).ok();
}

bool FirebaseClient::update_status(const std::string& username, const std::string& sheet_id,
                                   const std::string& status, const std::string& updater_email) const {
  // Sent as a PATCH, so the sheet's other fields keep their values.
  return update_spreadsheet(username, sheet_id,
                            json{{"status", status},
                                 {"status_updater_email", updater_email},
                                 {"status_updated_at", now_iso()}});
}

std::vector<Category> FirebaseClient::get_categories(const std::string& username) const {
  try {
    return load_categories(username);
  } catch (const Error&) {
    return {};
  }
}

std::vector<Category> FirebaseClient::load_categories(const std::string& username) const {
  std::vector<Category> out;
  auto answer = read_or_throw(*this, [&] { return categories_path(username); });
  if (!answer || !answer->is_object()) return out;
  // Entries that are not objects are skipped, and the answer's order is kept, with no sort as for
  // spreadsheets.
  for (const auto& [key, value] : answer->items())
    if (value.is_object()) out.push_back(Category::from_dict(key, value));
  return out;
}

std::optional<std::string> FirebaseClient::create_category(const std::string& username, const std::string& name) const {
  auto path = checked([&] { return categories_path(username); });
  if (!path) return std::nullopt;
  auto answer = request(http::Method::Post, *path, json{{"name", name}, {"createdBy", username}, {"createdAt", now_iso()}});
  if (!answer) return std::nullopt;
  // The answer's "name" is the generated key, although the body sent above uses the same field for
  // the category's name.
  const json* key = jf::member(*answer, "name");
  if (!key || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

bool FirebaseClient::update_category(const std::string& username, const std::string& cat_id,
                                     const std::string& name) const {
  auto path = checked([&] { return categories_path(username, cat_id); });
  // Only the name is sent, so the PATCH leaves createdBy and createdAt as they were.
  return path && request(http::Method::Patch, *path, json{{"name", name}}).has_value();
}

bool FirebaseClient::delete_category(const std::string& username, const std::string& cat_id) const {
  auto path = checked([&] { return categories_path(username, cat_id); });
  return path && exchange(http::Method::Delete, *path).ok();
}

FirebaseClient& firebase_client() {
  // Built on the first call; C++ makes this initialisation happen once even when threads race to
  // it.
  static FirebaseClient client;
  return client;
}

}  // namespace calderix::sheets
