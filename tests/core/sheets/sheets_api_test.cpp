/*
 * Runs the two sheet clients against a local FakeServer and feeds parse_media_value directly from
 * a table of inputs. A client test scripts answers for a route, points a client at the server's
 * base URL, makes the call, and then checks the result, the recorded request or the captured log.
 * A vector of answers is used up one per request, so the order of the calls in such a test is part
 * of its setup. A log::Capture has to exist before the call whose lines it should hold.
 */
#include "core/sheets/sheets_api.h"

#include <gtest/gtest.h>

#include <map>

#include "core/util/error.h"
#include "core/util/log.h"
#include "fakes/fake_server.h"

namespace calderix::sheets {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;

// Undoes form encoding byte by byte, so a UTF-8 character sent as several escapes comes back
// whole: "%C3%9C" gives the two bytes of "Ü". A '%' with fewer than two characters after it is
// kept as it stands, while one followed by a non-hex character makes std::stoi throw.
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Splits the body on '&' and '=' before decoding, so an escaped separator inside a value cannot
// break the pair apart. When a key is repeated, the last value wins.
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t amp = body.find('&', start);
    std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    // Without '=', `eq` is npos and substr(0, npos) takes the whole pair as the key, so "a=1&b"
    // gives a → "1" and b → "".
    out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so scripted routes and recorded requests
// do not carry over. TearDown turns the default log output back on, since the setting would
// otherwise outlive the test.
class SheetsApiTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  FakeServer server_;
};

TEST_F(SheetsApiTest, CreationPostsTheFormWithTheTokenAndEditorsOnce) {
  server_.on("POST", "/api/sheets/create_sheet.php",
             Answer::json({{"status", "success"}, {"sheetId", "1Abc"}, {"url", "https://docs/x"}}));
  SheetsApiClient client("secret-token-123", server_.base_url());
  log::Capture cap;
  auto out = client.create_sheet_from_json(json{{"title", "Ünïcode"}, {"n", 1}},
                                           {"me@x.com", std::string(SERVICE_EMAIL), "me@x.com"});
  EXPECT_EQ(out["sheetId"], "1Abc");
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer secret-token-123");
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  auto f = form_fields(req.body);
  EXPECT_EQ(f["text_content"], R"({"title":"Ünïcode","n":1})");
  EXPECT_EQ(f["editor_emails"], "me@x.com," + std::string(SERVICE_EMAIL));
  EXPECT_EQ(f["sheet_privacy"], "public");
  EXPECT_EQ(f["api_sheets"], "49");
  EXPECT_EQ(f["api_service_email"], SERVICE_EMAIL);
  EXPECT_TRUE(cap.contains("[SheetsAPI] Calling API: " + server_.base_url() + "/api/sheets/create_sheet.php"));
  EXPECT_TRUE(cap.contains("[SheetsAPI] Response status: 200"));
  EXPECT_FALSE(cap.contains("secret-token"));
  // Looks for just the token's first six characters, so logging a shortened token fails too.
  EXPECT_FALSE(cap.contains("secret"));
}

TEST_F(SheetsApiTest, CreationFailuresComeBackAsErrorRecords) {
  // 6 + 300 + 7 = 313 characters, longer than the 200 that the error message keeps: "<html>" and
  // 194 of the x's.
  std::string page = "<html>" + std::string(300, 'x') + "</html>";
  server_.on("POST", "/api/sheets/create_sheet.php",
             std::vector<Answer>{Answer::text(page), Answer::with_status(401, "Invalid session"), Answer::drop()});
  SheetsApiClient client("t", server_.base_url());
  EXPECT_EQ(client.create_sheet_from_json(json::object(), {})["message"], "Invalid JSON response: " + page.substr(0, 200));
  EXPECT_EQ(client.create_sheet_from_json(json::object(), {})["message"], "HTTP 401: Invalid session");
  auto dropped = client.create_sheet_from_json(json::object(), {});
  EXPECT_EQ(dropped["status"], "error");
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(dropped["message"].get<std::string>().rfind("Connection error: ", 0), 0u);
}

// An error page (a proxy's block page, a server's debug page) that quotes the request's
// Authorization header: neither the error record nor the log holds the token.
TEST_F(SheetsApiTest, AnAnswerEchoingTheTokenNeverShowsIt) {
  const std::string token = "sheet-token-9f2c41aa";
  const auto echo = [](int status, bool as_json) {
    // Captures by value because the handler runs later, when a request arrives, after echo's own
    // parameters are gone.
    return [status, as_json](const calderix::testing::RecordedRequest& r) {
      const std::string page = "Blocked: " + r.header("Authorization");
      return as_json ? Answer::json({{"status", "error"}, {"message", page}}, status) : Answer::text(page, status);
    };
  };
  struct Case {
    const char* what;
    int status;
    bool as_json;
  };
  // Covers three ways an answer's text can reach the error record: an HTTP error status, a 200
  // that is not JSON, and a well-formed JSON refusal.
  for (const Case& c : {Case{"403 page", 403, false}, Case{"200 page", 200, false}, Case{"200 refusal", 200, true}}) {
    SCOPED_TRACE(c.what);
    server_.on("POST", "/api/sheets/create_sheet.php", echo(c.status, c.as_json));
    SheetsApiClient client(token, server_.base_url());
    log::Capture cap;
    const json out = client.create_sheet_from_json(json::object(), {});
    // The page's own words must survive; without this check, a record that dropped the whole
    // answer would pass the token checks below.
    EXPECT_NE(out.dump().find("Blocked: "), std::string::npos) << out;
    EXPECT_EQ(out.dump().find(token), std::string::npos) << out;
    EXPECT_FALSE(cap.contains(token)) << cap.text();
  }
}

// A long page that quotes the token where the log's 500 characters end: no piece of it is
// kept, the cut coming after the mask.
TEST_F(SheetsApiTest, ALongPageQuotingTheTokenAtTheLogsCutKeepsNoPieceOfIt) {
  const std::string token = "sheet-token-9f2c41aa";
  server_.on("POST", "/api/sheets/create_sheet.php", [](const calderix::testing::RecordedRequest& r) {
    // 481 dots plus the 7 characters of "Bearer " put the token at offset 488, so its first 12
    // characters, "sheet-token-", end exactly at 500. Cutting before masking would leave that
    // piece, which a search for the full token would miss.
    return Answer::text(std::string(500 - 7 - 12, '.') + r.header("Authorization") + " blocked", 403);
  });
  SheetsApiClient client(token, server_.base_url());
  log::Capture cap;
  const json out = client.create_sheet_from_json(json::object(), {});
  EXPECT_EQ(out["status"], "error");
  // Proves that the excerpt was logged at all, so the next check has something to search.
  EXPECT_TRUE(cap.contains("Response (first 500 chars)")) << cap.text();
  EXPECT_FALSE(cap.contains(token.substr(0, 12))) << cap.text();
}

TEST_F(SheetsApiTest, ReadSheetFillsShortColumnsAndTakesTheFirstTab) {
  server_.on("POST", "/api/flow/read_sheet2.php", Answer::json(json::parse(R"({"status": "success", "sheets": [
      {"name": "Tab", "headers": ["a", "b", "c"], "data": {"a": ["1", "2", "3"], "b": ["x"]}, "rowCount": 3},
      {"name": "ignored"}]})")));
  // This client's base URL includes the folder and only the script name is added to it, whereas
  // SheetsApiClient adds "/api/sheets/" itself.
  SheetsContentApiClient client(DEFAULT_API_ID, server_.base_url() + "/api/flow");
  auto d = client.read_sheet("1Abc");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sheet_name, "Tab");
  EXPECT_EQ(d->row_count, 3);
  // The answer holds one list per column and the client turns them into rows. Column "b" has one
  // value and "c" has none, so the missing cells become "" and each row still has all the headers,
  // in header order.
  EXPECT_EQ(d->rows[0].dump(), R"({"a":"1","b":"x","c":""})");
  EXPECT_EQ(d->rows[2].dump(), R"({"a":"3","b":"","c":""})");
  EXPECT_EQ(server_.requests()[0].json(), json::parse(R"({"sheetId": "1Abc", "apiId": 36, "startRow": 2})"));
}

TEST_F(SheetsApiTest, ReadSheetFailuresGiveNothing) {
  struct Case {
    Answer answer;
    const char* line;
    // True where the answer still yields a table: a tab without name or data reads as "Sheet1"
    // with no rows.
    bool table;
  } cases[] = {
      {Answer::with_status(500, "boom"), "[SheetsContent] HTTP error: 500", false},
      {Answer::json({{"status", "error"}, {"error", "No access"}}), "[SheetsContent] API error: No access", false},
      {Answer::json({{"status", "error"}}), "[SheetsContent] API error: Unknown", false},
      {Answer::json({{"status", "success"}, {"sheets", json::array()}}), "[SheetsContent] No sheets in response", false},
      {Answer::text("<html>"), "[SheetsContent] Error reading sheet: ", false},
      {Answer::drop(), "[SheetsContent] Connection error: ", false},
      {Answer::json(json::parse(R"({"status": "success", "sheets": [{"headers": ["a"]}]})")), "", true},
  };
  SheetsContentApiClient client(DEFAULT_API_ID, server_.base_url());
  for (auto& c : cases) {
    server_.on("POST", "/read_sheet2.php", c.answer);
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    log::Capture cap;
    auto d = client.read_sheet("s");
    EXPECT_EQ(d.has_value(), c.table) << c.line;
    if (d) {
      EXPECT_EQ(d->sheet_name, "Sheet1");
      EXPECT_TRUE(d->rows.empty());
    }
    EXPECT_TRUE(cap.contains(c.line)) << cap.text();
  }
}

TEST_F(SheetsApiTest, WriteCellNumbersRowsFromTheStartRowAndNeedsConfirmation) {
  server_.on("POST", "/write-to-sheet-single.php",
             std::vector<Answer>{Answer::json({{"status", "success"}, {"headerAdded", true}, {"updatedRange", "Sheet1!B2"}}),
                                 Answer::json({{"status", "error"}, {"message", "quota"}}),
                                 Answer::text("not json"), Answer::with_status(403, "no")});
  SheetsContentApiClient client(7, server_.base_url());
  log::Capture cap;
  // An empty tab name is sent as "Sheet1", and index 0 becomes row 2, the start row when none is
  // given.
  EXPECT_TRUE(client.write_cell("1Abc", "", "media", 0, "v"));
  EXPECT_EQ(server_.requests()[0].json(), json::parse(R"({"sheetId": "1Abc", "sheetName": "Sheet1", "apiId": 7,
      "header": "media", "rowValue": 2, "values": "v"})"));
  EXPECT_TRUE(cap.contains("[SheetsContent] Writing to sheet 'Sheet1', header 'media', row 2"));
  EXPECT_TRUE(cap.contains("[SheetsContent] New header 'media' was created by API"));
  EXPECT_TRUE(cap.contains("[SheetsContent] Success - Updated: Sheet1!B2"));
  // Index 3 counted from start row 5 is row 8. The HTTP status here is 200, so the false result
  // comes from the status inside the JSON.
  EXPECT_FALSE(client.write_cell("1Abc", "Tab", "h", 3, "v", 5));
  EXPECT_EQ(server_.requests()[1].json()["rowValue"], 8);
  EXPECT_TRUE(cap.contains("[SheetsContent] Write API error: quota"));
  EXPECT_FALSE(client.write_cell("1Abc", "Tab", "h", 0, "v"));
  EXPECT_TRUE(cap.contains("[SheetsContent] Invalid JSON response: not json"));
  EXPECT_FALSE(client.write_cell("1Abc", "Tab", "h", 0, "v"));
  EXPECT_TRUE(cap.contains("[SheetsContent] Write HTTP error: 403 - no"));
}

TEST_F(SheetsApiTest, RowListRouteIsPassedOnWholeOrFailsWithItsStatus) {
  server_.on("POST", "/read_sheet3.php",
             std::vector<Answer>{Answer::json({{"status", "success"}, {"rows", json::array({1})}}),
                                 Answer::with_status(502, "bad gateway")});
  SheetsContentApiClient client(DEFAULT_API_ID, server_.base_url());
  EXPECT_EQ(client.read_sheet_rows("s", "2:8,29")["rows"], json::array({1}));
  EXPECT_EQ(server_.requests()[0].json()["rowList"], "2:8,29");
  try {
    // Unlike read_sheet, which returns an empty optional, this call reports failure by throwing.
    // FAIL is reached only if it returns normally.
    client.read_sheet_rows("s", "2:");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Upstream);
    EXPECT_EQ(e.upstream_status(), 502);
  }
}

// A plain URL is matched by extension, ignoring case and allowing a query, so "VIDEO.MP4?sig=1"
// counts but "a.mp4x" does not. An image doubles as its own thumbnail, though "p.png?w=2" gets
// none. In a JSON list the item with `selected` true beats the first one, and items that are not
// objects are passed over; with "true" and 1 as `selected`, the first item is given. A list
// without a usable media_url gives nothing and is not reported as JSON format.
TEST(ParseMediaValue, Cases) {
  struct Case {
    // Held as json so that a number and null can be passed as well as text.
    json value;
    std::optional<std::string> active, thumb;
    bool is_json;
  } cases[] = {
      {"https://cdn/x/VIDEO.MP4?sig=1", "https://cdn/x/VIDEO.MP4?sig=1", std::nullopt, false},
      {"  https://cdn/p.png  ", "https://cdn/p.png", "https://cdn/p.png", false},
      {"https://cdn/p.png?w=2", "https://cdn/p.png?w=2", std::nullopt, false},
      {"https://cdn/a.mp3", "https://cdn/a.mp3", std::nullopt, false},
      {"https://cdn/a.mp4x", std::nullopt, std::nullopt, false},
      {R"([{"media_url": "u1", "thumbnail_url": "t1"}, "x", {"media_url": "u3", "thumbnail_url": "t3", "selected": true}])",
       "u3", "t3", true},
      {R"([{"media_url": "u1", "selected": "true"}, {"media_url": "u2", "selected": 1}])", "u1", std::nullopt, true},
      {"[1, 2, 3]", std::nullopt, std::nullopt, false},
      {"[not json]", std::nullopt, std::nullopt, false},
      {"[not json] a.gif", "[not json] a.gif", "[not json] a.gif", false},
      {"[not json but names a.gif]", std::nullopt, std::nullopt, false},
      {R"([{"media_url": ""}])", std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, false},
      {42, std::nullopt, std::nullopt, false},
      {nullptr, std::nullopt, std::nullopt, false},
  };
  for (auto& c : cases) {
    auto m = parse_media_value(c.value);
    EXPECT_EQ(m.active_url, c.active) << c.value;
    EXPECT_EQ(m.thumbnail_url, c.thumb) << c.value;
    EXPECT_EQ(m.is_json_format, c.is_json) << c.value;
    // The list is present exactly when the value was accepted as JSON, so callers can rely on
    // either one.
    EXPECT_EQ(m.media_list.has_value(), c.is_json) << c.value;
  }
  // Absent values are written as null, not left out, so the record has the same four keys even for
  // empty input.
  EXPECT_EQ(parse_media_value("").to_json().dump(),
            R"({"active_url":null,"thumbnail_url":null,"is_json_format":false,"media_list":null})");
}

}  // namespace
}  // namespace calderix::sheets
