// Sheet routes against the running server, with a fake Realtime Database and a fake account
// server behind them.
#include "api_test_support.h"
#include "core/api/content_routes.h"
#include "core/sheets/firebase_config.h"
#include "fakes/fake_firebase.h"
#include "fakes/fake_server.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

namespace calderix::api::testing {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeFirebase;
using calderix::testing::FakeServer;
using calderix::testing::RecordedRequest;

// One request and the answer it must get. `name` only labels failures. `expect` chooses the check
// in `run`: a string is compared with the reply's `detail`, an object is compared member by
// member, and an empty object leaves the status as the only check, as the 422 rows do.
struct Row {
  const char* name;
  const char* method;
  std::string target;
  std::string body;
  int status;
  json expect;  // errors: the detail text; successes: members the reply must hold
};

// Each test gets its own running server, with the database address and the account address both
// pointing at fakes owned by the fixture. The fakes are members, so they exist before SetUp asks
// for their URLs, and tests can change their answers while the server runs.
class SheetRoutesTest : public ApiServerTest {
 protected:
  // Both addresses are set before `start_server`, so no request can reach the server while it
  // still points elsewhere. A new setting the server reads at start belongs above that call too.
  void SetUp() override {
    ApiServerTest::SetUp();
    ::setenv("CALDERIX_ACCOUNT_URL", account.base_url().c_str(), 1);
    sheets::reset_firebase_config_for_testing();
    sheets::set_firebase_config("AIzaTestKey", db.base_url());
    // The gaps in these records are used by the tests. s1 names only an email as creator, s2 has
    // no status, and s3 has no creator at all. Category c1 holds s1 and s3, c2 holds s2. Adding a
    // status to s2 would break the rows about a record without one.
    db.set("spreadsheets/ann", json{{"s1", {{"title", "One"}, {"status", "draft"}, {"categoryId", "c1"}, {"creator_email", "a@x"}}},
                                    {"s2", {{"title", "Two"}, {"categoryId", "c2"}, {"creator_username", "ann"}}},
                                    {"s3", {{"title", "Three"}, {"status", "completed"}, {"categoryId", "c1"}}}});
    // A sheet that exists under another user, so that asking for b1 as ann must give 404 and not
    // bob's record.
    db.set("spreadsheets/bob", json{{"b1", {{"title", "Bob's"}}}});
    port = start_server();
  }
  void TearDown() override {
    // Tests install lambdas that may refer to their own locals, so the services have to be put
    // back before another test runs.
    reset_content_route_services_for_testing();
    sheets::reset_firebase_config_for_testing();
    ::unsetenv("CALDERIX_ACCOUNT_URL");
    ApiServerTest::TearDown();
  }
  // Sends the rows in order to the same server, so a row sees what earlier rows wrote. The checks
  // are EXPECTs: a wrong row is reported under its name and the rest still run.
  void run(const std::vector<Row>& rows) {
    for (const auto& c : rows) {
      Reply got = call(port, c.method, c.target, c.body);
      EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
      const json reply = got.json_body();
      if (c.expect.is_string()) {
        // The default is a null value, so an error reply without `detail` shows up as a mismatch
        // with the expected text.
        EXPECT_EQ(reply.value("detail", json()), c.expect) << c.name;
      } else {
        // Only the members named in the row are compared, and the reply may hold more. Each named
        // member is compared whole, so a nested object such as `filters` must match exactly. An
        // expected null is met by a null member or by an absent one.
        for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
          EXPECT_EQ(reply.value(it.key(), json()), it.value()) << c.name << " " << it.key();
      }
    }
  }
  FakeFirebase db;
  FakeServer account;
  int port = 0;
};

TEST_F(SheetRoutesTest, FirebaseRecordRoutes) {
  // s2 has no status: `info` reports it as "pending", yet the filter status=pending finds nothing,
  // because the filter looks at the stored field. `ann%2Fs1` decodes to ann/s1, which as a path
  // would reach inside ann's records, hence the 400. For `ids`, a missing username is 422 while an
  // empty one is 400. The id `unread` occurs in one row only, so the loop at the end of the test
  // can search the database's requests for it.
  run({
      {"list", "GET", "/api/v1/sheets?username=ann", "", 200, json{{"status", "success"}, {"count", 3}, {"category", nullptr}}},
      {"list by category", "GET", "/api/v1/sheets?username=ann&category=c1", "", 200, json{{"count", 2}, {"category", "c1"}}},
      {"empty category lists all", "GET", "/api/v1/sheets?username=ann&category=", "", 200, json{{"count", 3}, {"category", ""}}},
      {"unknown user lists nothing", "GET", "/api/v1/sheets?username=zed", "", 200, json{{"count", 0}, {"sheets", json::array()}}},
      {"list needs a username", "GET", "/api/v1/sheets", "", 400, "username parameter is required"},
      {"a user name that is not one path segment", "GET", "/api/v1/sheets?username=ann%2Fs1", "", 400, "Invalid id"},
      {"a user name that would climb", "GET", "/api/v1/sheets/info/s1?username=..", "", 400, "Invalid id"},
      {"a sheet id Firebase would split", "GET", "/api/v1/sheets/status/a.b?username=ann", "", 400, "Invalid id"},
      {"a status write to an invalid id", "PUT", "/api/v1/sheets/status/%24x?username=ann&status=draft", "", 400, "Invalid id"},
      {"ids by status", "GET", "/api/v1/sheets/ids?username=ann&status=draft", "", 200,
       json{{"sheetIds", {"s1"}}, {"filters", {{"status", "draft"}, {"catId", nullptr}}}}},
      {"a record without status never matches", "GET", "/api/v1/sheets/ids?username=ann&status=pending", "", 200,
       json{{"count", 0}}},
      {"ids by category", "GET", "/api/v1/sheets/ids?username=ann&catId=c1", "", 200, json{{"sheetIds", {"s1", "s3"}}}},
      {"ids need a username", "GET", "/api/v1/sheets/ids", "", 422, json::object()},
      {"ids with an empty username", "GET", "/api/v1/sheets/ids?username=", "", 400, "Invalid id"},
      {"info", "GET", "/api/v1/sheets/info/s2?username=ann", "", 200,
       json{{"status", "success"}, {"sheetId", "s2"}, {"sheetStatus", "pending"}, {"creator_username", "ann"}, {"link", ""}}},
      {"info without creator_username", "GET", "/api/v1/sheets/info/s1?username=ann", "", 200,
       json{{"sheetStatus", "draft"}, {"creator_username", ""}}},
      {"info of another user's sheet", "GET", "/api/v1/sheets/info/b1?username=ann", "", 404, "Sheet b1 not found"},
      {"status", "GET", "/api/v1/sheets/status/s3?username=ann", "", 200,
       json{{"sheetStatus", "completed"}, {"title", "Three"}, {"categoryId", "c1"}}},
      {"status of a missing sheet", "GET", "/api/v1/sheets/status/nope?username=ann", "", 404, "Sheet nope not found"},
      {"status update: the query wins", "PUT", "/api/v1/sheets/status/s2?username=ann&status=upload_to_youtube",
       R"({"status": "error", "updater_email": "e@x"})", 200,
       json{{"newStatus", "upload_to_youtube"}, {"message", "Status updated to upload_to_youtube"}}},
      {"status update without status", "PUT", "/api/v1/sheets/status/s2?username=ann", "", 400,
       "status is required (query param or in body)"},
      {"status update with an invalid status", "PUT", "/api/v1/sheets/status/unread?username=ann&status=done", "", 400,
       "Invalid status. Must be one of: pending, incomplete, processing, completed, approved, draft, upload_to_youtube, error"},
      {"status update of a missing sheet", "PUT", "/api/v1/sheets/status/nope?username=ann&status=draft", "", 404,
       "Sheet nope not found"},
      {"the status route without user", "PUT", "/api/v1/sheets/s1/status", R"({"status": "draft"})", 400,
       "Status update requires username context. Use the app UI or provide username in request."},
  });
  // The whole summary is compared, so a field added to or dropped from the list reply fails here.
  // Fields the record lacks come back as empty strings, except `creator_username`, which the list
  // fills with the user asked for. `info` gives an empty string for the same record.
  const json summary = call(port, "GET", "/api/v1/sheets?username=ann").json_body()["sheets"][0];
  EXPECT_EQ(summary, (json{{"id", "s1"}, {"title", "One"}, {"title_translation", ""}, {"link", ""}, {"status", "draft"},
                           {"categoryId", "c1"}, {"hashtags", ""}, {"thumbnail", ""}, {"creator_email", "a@x"},
                           {"creator_username", "ann"}}));
  // Looks in the fake's store instead of asking a route, so it proves the write itself. The status
  // came from the query although the body said "error", while the updater's email came from the
  // body.
  EXPECT_EQ(db.get("spreadsheets/ann/s2/status"), "upload_to_youtube");
  EXPECT_EQ(db.get("spreadsheets/ann/s2/status_updater_email"), "e@x");
  EXPECT_EQ(db.get("spreadsheets/ann/s2/title"), "Two");  // a PATCH, not a PUT

  // The invalid status was refused without reading the record.
  for (const auto& r : db.server().requests()) EXPECT_EQ(r.path.find("unread"), std::string::npos) << r.path << " " << r.method;
}

TEST_F(SheetRoutesTest, AFailedStatusWriteIsReported) {
  // Only PATCH is overridden. The read of s1 that comes first still succeeds, so the row reaches
  // the write and fails there.
  db.server().on("PATCH", "/spreadsheets/ann/s1.json", Answer::with_status(500, "boom"));
  run({{"patch refused", "PUT", "/api/v1/sheets/status/s1?username=ann&status=approved", "", 502,
        "Status update failed: the database answered HTTP 500"}});
}

// A read that failed is not a missing record or an empty list: a workflow polling for
// pending sheets must not quietly find nothing to do.
TEST_F(SheetRoutesTest, FailedDatabaseReadsAreReportedNotEmpty) {
  // Every target here is valid and names a record that exists, so the failed read is the only
  // thing that can spoil the answer. The PUT is in the list because it reads the record before
  // writing.
  const std::vector<std::pair<const char*, std::string>> routes = {
      {"GET", "/api/v1/sheets?username=ann"},
      {"GET", "/api/v1/sheets/ids?username=ann"},
      {"GET", "/api/v1/sheets/info/s1?username=ann"},
      {"GET", "/api/v1/sheets/status/s1?username=ann"},
      {"PUT", "/api/v1/sheets/status/s1?username=ann&status=approved"},
  };
  // The database now answers each request with a 401. It did answer, so the routes report 502. The
  // second loop covers the case where no answer comes, which is 503.
  db.deny(true);
  for (const auto& [method, target] : routes) {
    Reply got = call(port, method, target);
    EXPECT_EQ(got.status, 502) << target << ": " << got.body;
    // Searches for the shared part of the text, because a route puts its own words in front of it.
    EXPECT_NE(got.json_body().value("detail", "").find("the database answered HTTP 401"), std::string::npos)
        << target << ": " << got.body;
  }
  db.deny(false);
  for (const auto& [method, target] : routes) {
    // Armed again for each route, since it covers a single request.
    db.drop_next(1);
    Reply got = call(port, method, target);
    EXPECT_EQ(got.status, 503) << target << ": " << got.body;
    EXPECT_NE(got.json_body().value("detail", "").find("the database did not answer"), std::string::npos)
        << target << ": " << got.body;
  }
  EXPECT_EQ(db.get("spreadsheets/ann/s1/status"), "draft");  // nothing was written on a failed read
}

// Answers nested 100,000 deep (the database's, the sheet service's, a media cell) are never
// parsed into values: an upstream failure that says so, or for a cell plain text.
TEST_F(SheetRoutesTest, AnswersNestedTooDeeplyAreRefusedWithAClearText) {
  // The brackets balance, so this is well-formed JSON and can only be refused for its depth. It is
  // 200,000 characters long.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  db.server().on("GET", "/spreadsheets/ann.json", Answer::text(deep));
  // The database did answer: an upstream fault (502), not one that did not come (503).
  Reply list = call(port, "GET", "/api/v1/sheets?username=ann");
  EXPECT_EQ(list.status, 502) << list.body;
  EXPECT_EQ(list.json_body().value("detail", ""),
            "Reading the sheet list failed: the database sent an answer nested too deeply (more than 1000 levels)");
  // Replaces the deep answer on the same path. The status stays 502 and only the text differs, so
  // the two causes can be told apart.
  db.server().on("GET", "/spreadsheets/ann.json", Answer::text("{not json"));
  list = call(port, "GET", "/api/v1/sheets?username=ann");
  EXPECT_EQ(list.status, 502) << list.body;
  EXPECT_EQ(list.json_body().value("detail", ""), "Reading the sheet list failed: the database sent an answer that is not JSON");
  db.server().on("GET", "/spreadsheets/ann.json", Answer::text(deep));

  // The same deep text from the sheet service. The content route reports this service's bad answer
  // as 500, where the database routes use 502.
  account.on("POST", "/api/flow/read_sheet3.php", Answer::text(deep));
  run({{"content", "GET", "/api/v1/sheets/g1", "", 500,
        "The sheet service sent an answer nested too deeply (more than 1000 levels)"}});

  // Here the depth is inside a string. The service's answer is itself shallow and parses normally,
  // and the deep text is met only when the handler looks at the cell for media. The row must still
  // be served, with the cell treated as plain text.
  const json tab{{"name", "Sheet1"}, {"headers", {"media"}}, {"data", {{"media", {deep}}}}, {"rowCount", 1}};
  account.on("POST", "/api/flow/read_sheet2.php", Answer::json(json{{"status", "success"}, {"sheets", {tab}}}));
  Reply row = call(port, "GET", "/api/v1/sheets/g1/row/0");
  // Stops the test if the row was not served, as the next check reads into the reply. The body is
  // cut in the message because it may carry the 200,000-character cell.
  ASSERT_EQ(row.status, 200) << row.body.substr(0, 200);
  EXPECT_EQ(row.json_body()["media_info"]["media"]["is_json_format"], false);
  // The server must still be running after all the deep answers.
  EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
}

TEST_F(SheetRoutesTest, NotConfigured) {
  // Removes what SetUp configured while the server is already running, so this also shows that the
  // configuration is looked up per request and not kept from the start.
  sheets::reset_firebase_config_for_testing();
  // The last row sends the same call that gets a 400 about username context when the database is
  // configured. Here it gets 503, so the configuration is checked first. The texts differ slightly
  // between routes and are compared exactly.
  run({
      {"list", "GET", "/api/v1/sheets?username=ann", "", 503, "Firebase not configured. Open Sheets Manager first to initialize."},
      {"ids", "GET", "/api/v1/sheets/ids?username=ann", "", 503, "Firebase not configured. Open Sheets Manager first to initialize."},
      {"info", "GET", "/api/v1/sheets/info/s1?username=ann", "", 503, "Firebase not configured."},
      {"status", "GET", "/api/v1/sheets/status/s1?username=ann", "", 503, "Firebase not configured."},
      {"status update", "PUT", "/api/v1/sheets/status/s1?username=ann&status=draft", "", 503, "Firebase not configured."},
      {"status body route", "PUT", "/api/v1/sheets/s1/status", R"({"status": "draft"})", 503, "Firebase not configured"},
  });
}

TEST_F(SheetRoutesTest, CellRoutes) {
  // The data is stored by column: each header maps to its list of values, and row i is made of
  // element i of every list. Row 0 is therefore A, the video URL and the image list, and row 1 is
  // B with two empty cells.
  const json tab{{"name", "Sheet1"},
                 {"headers", {"title", "video", "image"}},
                 {"data", {{"title", {"A", "B"}}, {"video", {"https://v/1.mp4", ""}},
                           {"image", {R"([{"media_url": "https://i/1.png", "selected": true}])", ""}}}},
                 {"rowCount", 2}};
  // The refusal of "gone" arrives as an ordinary answer with an error status in its body, so the
  // handler has to read the body to turn it into a 404.
  account.on("POST", "/api/flow/read_sheet2.php", [&](const RecordedRequest& r) {
    if (r.json()["sheetId"] == "gone") return Answer::json(json{{"status", "error"}, {"error", "no sheet"}});
    return Answer::json(json{{"status", "success"}, {"sheets", {tab}}});
  });
  // The two failures take different paths: "down" fails at the HTTP level and becomes a 503 about
  // the connection, while "bad" fails inside the body and becomes a 500 with the service's own
  // message. Otherwise the range is echoed, which lets the rows check what the handler asked for,
  // such as "5:" for start_index=5.
  account.on("POST", "/api/flow/read_sheet3.php", [&](const RecordedRequest& r) {
    const std::string id = r.json()["sheetId"];
    if (id == "down") return Answer::with_status(502, "bad gateway");
    if (id == "bad") return Answer::json(json{{"status", "error"}, {"message", "quota"}});
    return Answer::json(json{{"status", "success"}, {"rowList", r.json()["rowList"]}});
  });
  account.on("POST", "/api/flow/write-to-sheet-single.php", [&](const RecordedRequest& r) {
    if (r.json()["header"] == "locked") return Answer::json(json{{"status", "error"}, {"message", "refused"}});
    return Answer::json(json{{"status", "success"}});
  });
  // The order of the writing rows matters, because the rows sent to the service are compared in
  // sequence below. Data starts at sheet row 2, so row_index 0 is row_number 2. In a batch,
  // `rowValue` 5 is reported as row 3 and `rowValue` 0 as row 0. A refused item makes the batch
  // "partial" but does not stop the items after it.
  run({
      {"content with start_index", "GET", "/api/v1/sheets/g1?start_index=5", "", 200, json{{"rowList", "5:"}}},
      {"content with row_list", "GET", "/api/v1/sheets/g1?start_index=5&row_list=2:10", "", 200, json{{"rowList", "2:10"}}},
      {"content: server status", "GET", "/api/v1/sheets/down", "", 503,
       "Cannot connect to sheet API server. Check network or server status."},
      {"content: server refusal", "GET", "/api/v1/sheets/bad", "", 500, "quota"},
      {"ids is not a sheet called ids", "GET", "/api/v1/sheets/ids?username=ann", "", 200, json{{"count", 3}}},
      {"row 0", "GET", "/api/v1/sheets/g1/row/0", "", 200,
       json{{"row_index", 0}, {"row_number", 2}, {"data", {{"title", "A"}, {"video", "https://v/1.mp4"}, {"image", R"([{"media_url": "https://i/1.png", "selected": true}])"}}}}},
      {"row past the end", "GET", "/api/v1/sheets/g1/row/2", "", 404, "Row 2 not found"},
      {"row below 0", "GET", "/api/v1/sheets/g1/row/-1", "", 404, "Row -1 not found"},
      {"row of a missing sheet", "GET", "/api/v1/sheets/gone/row/0", "", 404, "Sheet not found"},
      {"cell rowValue 1 writes row 2", "POST", "/api/v1/sheets/g1/cell", R"({"header": "title", "rowValue": 1, "values": "X"})",
       200, json{{"message", "Cell updated: title at row 1"}}},
      {"cell refused", "POST", "/api/v1/sheets/g1/cell", R"({"header": "locked", "rowValue": 3, "values": "X"})", 500,
       "Failed to update cell"},
      {"cell body without header", "POST", "/api/v1/sheets/g1/cell", R"({"rowValue": 3, "values": "X"})", 422, json::object()},
      {"batch, second refused", "POST", "/api/v1/sheets/g1/batch-update",
       R"([{"header": "a", "rowValue": 2, "values": "1"}, {"header": "locked", "rowValue": 5, "values": "2"},
           {"header": "c", "rowValue": 0, "values": "3"}])",
       200, json{{"status", "partial"}, {"total", 3}, {"successful", 2}, {"failed", 1},
                 {"results", json::parse(R"([{"index":0,"success":true,"header":"a","row":0},
                                             {"index":1,"success":false,"header":"locked","row":3},
                                             {"index":2,"success":true,"header":"c","row":0}])")}}},
      {"empty batch", "POST", "/api/v1/sheets/g1/batch-update", "[]", 200, json{{"status", "success"}, {"total", 0}}},
  });
  const json media = call(port, "GET", "/api/v1/sheets/g1/row/0").json_body()["media_info"];
  // The video cell is a bare URL and is used as it stands. The image cell is a JSON list, and the
  // URL comes from its selected entry.
  EXPECT_EQ(media["video"]["active_url"], "https://v/1.mp4");
  EXPECT_EQ(media["image"]["active_url"], "https://i/1.png");
  EXPECT_FALSE(media.contains("media"));
  // In row 1 the video and image cells are empty, and empty cells get no media entry.
  EXPECT_TRUE(call(port, "GET", "/api/v1/sheets/g1/row/1").json_body()["media_info"].empty());
  // Collects the row numbers as the service received them, refused writes included.
  std::vector<long long> rows_written;
  for (const auto& r : account.requests())
    if (r.path == "/api/flow/write-to-sheet-single.php") rows_written.push_back(r.json()["rowValue"].get<long long>());
  // A `rowValue` below 2 is raised to 2, so a write cannot land on the header row. The single
  // cells sent 1 and 3, giving 2 and 3. The batch sent 2, 5 and 0, giving 2, 5 and 2. The cell
  // without a header got its 422 and was never sent.
  EXPECT_EQ(rows_written, (std::vector<long long>{2, 3, 2, 5, 2}));
}

TEST_F(SheetRoutesTest, CreateSheetForTheSignedInUserOnly) {
  account.on("POST", "/api/sheets/create_sheet.php",
             Answer::json(json{{"status", "success"}, {"sheetId", "gs9"}, {"url", "https://docs/gs9"}, {"title_translation", "Tr"}}));
  auth::UserPtr user;
  ContentRouteServices s;
  // Captures `user` by reference, so assigning to it later changes who is signed in without
  // installing the services again. It starts as null, which means nobody.
  s.signed_in_user = [&] { return user; };
  set_content_route_services_for_testing(s);
  const std::string body = R"({"title": "New", "data": [{"a": "1"}], "username": "ann", "category": "c1"})";
  run({{"nobody signed in", "POST", "/api/v1/sheets/create", body, 401, "Sign in to the studio first"}});
  auth::UserProfile p;
  p.username = "bob";
  p.email = "bob@x";
  p.token = "tok-bob";
  user = std::make_shared<const auth::UserProfile>(p);
  run({{"another user", "POST", "/api/v1/sheets/create", body, 403, "Sheets can only be created for the signed-in user"}});
  // Both refusals must come before the account server is called, otherwise a sheet would be made
  // for a request that was turned down.
  EXPECT_EQ(account.request_count(), 0u);

  p.username = "ann";
  p.email = "ann@x";
  p.token = "tok-ann";
  // A new profile object is needed: the earlier one is a const copy, so changing `p` does not
  // alter it.
  user = std::make_shared<const auth::UserProfile>(p);
  run({{"created", "POST", "/api/v1/sheets/create", body, 200, json{{"status", "success"}, {"sheet_id", "gs9"}, {"title", "New"}}}});
  const auto reqs = account.requests();
  // Guards the `reqs[0]` below and shows that one creation makes a single call to the account
  // server.
  ASSERT_EQ(reqs.size(), 1u);
  // The token comes from the signed-in profile, not from the request body.
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-ann");
  // The record is stored under the user and the id the service returned. It is put together from
  // three places: title and category from the request, link and translated title from the
  // service's answer, creator and editor email from the signed-in profile. A new sheet starts as
  // "pending".
  const json record = db.get("spreadsheets/ann/gs9");
  EXPECT_EQ(record["title"], "New");
  EXPECT_EQ(record["link"], "https://docs/gs9");
  EXPECT_EQ(record["title_translation"], "Tr");
  EXPECT_EQ(record["status"], "pending");
  EXPECT_EQ(record["categoryId"], "c1");
  EXPECT_EQ(record["creator_username"], "ann");
  EXPECT_EQ(record["permissions"], json::parse(R"([{"email": "ann@x", "role": "editor"}])"));

  account.on("POST", "/api/sheets/create_sheet.php", Answer::json(json{{"status", "error"}, {"message", "Quota reached"}}));
  // The account server's "sign in again" passes through as itself.
  for (int refused : {401, 403}) {
    // A later answer for the same method and path replaces the earlier one. Both statuses must
    // come back unchanged, with the service's status and text in `detail`.
    account.on("POST", "/api/sheets/create_sheet.php", Answer::with_status(refused, "Unauthorized: token expired"));
    run({{"account refusal", "POST", "/api/v1/sheets/create", body, refused,
          fmt::format("HTTP {}: Unauthorized: token expired", refused)}});
  }
  // The sheet was made but its record was not: the answer still names the sheet, so a retry
  // need not make another.
  account.on("POST", "/api/sheets/create_sheet.php",
             Answer::json(json{{"status", "success"}, {"sheetId", "gs10"}, {"url", "https://docs/gs10"}}));
  // Only the database refuses now. The account server still makes the sheet, so the failure falls
  // between the two steps.
  db.deny(true);
  run({{"record refused", "POST", "/api/v1/sheets/create", body, 500,
        json{{"detail", "Sheet created but failed to save to Firebase"}, {"sheet_id", "gs10"}, {"url", "https://docs/gs10"}}}});
  db.deny(false);

  account.on("POST", "/api/sheets/create_sheet.php", Answer::json(json{{"status", "error"}, {"message", "Quota reached"}}));
  // An error inside the service's body has no HTTP status to pass on, so it becomes 500 with the
  // service's message. The second row leaves out `data` and is refused with 422.
  run({{"service refusal", "POST", "/api/v1/sheets/create", body, 500, "Quota reached"},
       {"missing data", "POST", "/api/v1/sheets/create", R"({"title": "New", "username": "ann"})", 422, json::object()}});
}

// Every sheet route's ordinary answer against the document the server serves: a field the
// document and the handler name differently (a record's `id`) fails it.
TEST_F(SheetRoutesTest, OrdinaryAnswersMatchTheDocument) {
  const json tab{{"name", "Sheet1"}, {"headers", {"title"}}, {"data", {{"title", {"A"}}}}, {"rowCount", 1}};
  account.on("POST", "/api/flow/read_sheet2.php", Answer::json(json{{"status", "success"}, {"sheets", {tab}}}));
  account.on("POST", "/api/flow/read_sheet3.php", [](const RecordedRequest& r) {
    return Answer::json(json{{"status", "success"}, {"rowList", r.json()["rowList"]}, {"sheets", json::array()}});
  });
  account.on("POST", "/api/flow/write-to-sheet-single.php", Answer::json(json{{"status", "success"}}));
  account.on("POST", "/api/sheets/create_sheet.php",
             Answer::json(json{{"status", "success"}, {"sheetId", "gs9"}, {"url", "https://docs/gs9"}}));
  auth::UserProfile p;
  p.username = "ann";
  p.email = "ann@x";
  // The create call in the table names ann, so ann must be the signed-in user or it would be
  // answered 403.
  p.token = "tok-ann";
  auto user = std::make_shared<const auth::UserProfile>(p);
  ContentRouteServices services;
  services.signed_in_user = [user] { return user; };
  set_content_route_services_for_testing(services);
  // `target` is the address really called, and `path` is the template under which the document
  // describes it. The two have to be kept in step by hand. A new sheet route needs an entry here
  // to be checked.
  struct Ordinary {
    const char* method;
    std::string target;
    const char* path;
    std::string body;
    int status = 200;
  };
  const std::vector<Ordinary> calls = {
      {"GET", "/api/v1/sheets?username=ann", "/api/v1/sheets", ""},
      {"GET", "/api/v1/sheets?username=ann&category=c1", "/api/v1/sheets", ""},
      {"GET", "/api/v1/sheets/ids?username=ann", "/api/v1/sheets/ids", ""},
      {"GET", "/api/v1/sheets/info/s1?username=ann", "/api/v1/sheets/info/{sheet_id}", ""},
      {"GET", "/api/v1/sheets/status/s1?username=ann", "/api/v1/sheets/status/{sheet_id}", ""},
      {"PUT", "/api/v1/sheets/status/s2?username=ann&status=draft", "/api/v1/sheets/status/{sheet_id}", ""},
      {"GET", "/api/v1/sheets/g1", "/api/v1/sheets/{sheet_id}", ""},
      {"GET", "/api/v1/sheets/g1/row/0", "/api/v1/sheets/{sheet_id}/row/{row_index}", ""},
      {"POST", "/api/v1/sheets/g1/cell", "/api/v1/sheets/{sheet_id}/cell", R"({"header": "title", "rowValue": 2, "values": "X"})"},
      // This one always asks for the user's context.
      {"PUT", "/api/v1/sheets/s1/status", "/api/v1/sheets/{sheet_id}/status", R"({"status": "draft"})", 400},
      {"POST", "/api/v1/sheets/g1/batch-update", "/api/v1/sheets/{sheet_id}/batch-update",
       R"([{"header": "title", "rowValue": 2, "values": "1"}])"},
      {"POST", "/api/v1/sheets/create", "/api/v1/sheets/create", R"({"title": "New", "data": [{"a": "1"}], "username": "ann"})"},
  };
  DocumentAnswers doc;
  for (const auto& c : calls) {
    Reply r = call(port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body.substr(0, 300);
    // Filed under the template, so the two list calls, with and without a category, are both held
    // against the same entry.
    doc.record(c.method, c.path, r);
  }
  // All the collected replies are compared at the end. The result is a text describing the
  // mismatches, and empty means there were none.
  EXPECT_EQ(doc.faults(port, tmp_.path()), "");
}


// A database or account server that answers in 20 s holds at most its family's share of the
// workers: 150 calls at once leave the short routes answered at once, and the calls beyond
// the family's limit are answered 503 with Retry-After without waiting.
TEST_F(SheetRoutesTest, SlowServicesHoldOnlyTheirLaneAndShortRoutesAreServed) {
  auth::UserProfile p;
  p.username = "ann";
  p.email = "ann@x";
  p.token = "tok-ann";
  auto user = std::make_shared<const auth::UserProfile>(p);
  ContentRouteServices services;
  services.signed_in_user = [user] { return user; };
  set_content_route_services_for_testing(services);
  // One family of routes with its own limit: the call to make, the fake service behind it with the
  // method and path to slow down, the answer it finally gives, and the words used when the family
  // is full.
  struct Lane {
    const char* family;
    const char* method;
    const char* target;
    const char* body;
    FakeServer* service;
    const char* service_method;
    const char* service_path;
    Answer answer;
    const char* refusal;
  };
  const std::vector<Lane> lanes = {
      {"database", "GET", "/api/v1/sheets?username=ann", "", &db.server(), "GET", "/spreadsheets/ann.json", Answer::json(json::object()),
       "Too many sheet database calls at once"},
      {"sheet", "GET", "/api/v1/sheets/g1", "", &account, "POST", "/api/flow/read_sheet3.php",
       Answer::json(json{{"status", "success"}, {"rowList", "2:"}}), "Too many sheet cell calls at once"},
      {"sheet_create", "POST", "/api/v1/sheets/create", R"({"title": "New", "data": [{"a": "1"}], "username": "ann"})",
       &account, "POST", "/api/sheets/create_sheet.php",
       Answer::json(json{{"status", "success"}, {"sheetId", "gs9"}, {"url", "https://docs/gs9"}}),
       "Too many sheet creations at once"},
  };
  // The calls past the limit wait this long for a slot before their 503.
  set_lane_wait_for_testing(std::chrono::milliseconds(200));
  for (const auto& lane : lanes) {
    SCOPED_TRACE(lane.family);
    std::promise<void> release;
    // Shared, so that every held request can wait on its own copy and one `set_value` lets them
    // all go.
    std::shared_future<void> gate = release.get_future().share();
    lane.service->on(lane.service_method, lane.service_path,
                     [gate, answer = lane.answer](const RecordedRequest&) {
                       // Ends at the release or after 20 seconds, whichever comes first, so a test
                       // that goes wrong cannot hang the fake for good.
                       gate.wait_for(std::chrono::seconds(20));  // the slow service
                       return answer;
                     });
    // Taken from the server's own table, so the test follows a changed limit. It stays 0 if the
    // family's name is not found, and the ASSERT then stops the test.
    size_t limit = 0;
    for (const auto& l : API_JOB_LIMITS)
      if (l.family == lane.family) limit = l.limit;
    ASSERT_GT(limit, 0u);
    const size_t asked = 150;
    std::vector<std::future<Reply>> calls;
    // `launch::async` gives each call its own thread. Without it a call could be put off until
    // `get`, and the 150 would not be under way together.
    for (size_t i = 0; i < asked; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return call(port, lane.method, lane.target, lane.body); }));
    std::vector<Reply> refused;
    // A future can be read only once. This marks the ones already read, so that neither the
    // polling nor the last loop touches them again.
    std::vector<bool> taken(asked, false);
    // Polls for at most about 10 seconds (200 rounds of 50 ms), well under the 20 the service may
    // take, so a call that finishes in this time did not wait for the service. With a limit of 4
    // it looks for 146 refusals and stops as soon as it has them.
    for (int spins = 0; spins < 200 && refused.size() < asked - limit; ++spins) {
      for (size_t i = 0; i < asked; ++i)
        if (!taken[i] && calls[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          taken[i] = true;
          refused.push_back(calls[i].get());
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The short routes beside them, each given a few seconds (the slow calls take 20).
    for (const char* shortcut : {"/api/v1/script/config", "/api/v1/excel/list", "/api/v1/health"})
      EXPECT_EQ(call(port, "GET", shortcut, "", {}, 3).status, 200) << shortcut;
    // Comes after the short routes, which must be answered while the lane is still full.
    release.set_value();
    EXPECT_EQ(refused.size(), asked - limit);
    for (const auto& r : refused) {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.json_body().value("detail", ""), lane.refusal);
      EXPECT_EQ(r.header("Retry-After"), std::to_string(API_JOB_RETRY_AFTER_SECONDS));
    }
    // The calls not yet read are the ones that held the slots. Once released they must succeed
    // like any ordinary call.
    for (size_t i = 0; i < asked; ++i) {
      if (!taken[i]) {
        EXPECT_EQ(calls[i].get().status, 200);
      }
    }
  }
  // TearDown does not restore this, so the usual wait is put back here.
  set_lane_wait_for_testing(std::nullopt);
}

// A burst a lane can work through waits for its slots instead of being refused: 30 calls
// from 8 client threads with the database answering in half a second all succeed. Only a
// wait past the bound is refused (503 with Retry-After, the lane named in words), and a
// malformed call is refused at once without waiting for the full lane or taking a slot.
TEST_F(SheetRoutesTest, ABurstWaitsForItsLaneAndOnlyAWaitPastTheBoundIsRefused) {
  // The stored record itself is used as the slow answer, so the handler sees the same data as
  // before and only the timing changes.
  const json record = db.get("spreadsheets/ann/s2");
  db.server().on("GET", "/spreadsheets/ann/s2.json", Answer::json(record).after(std::chrono::milliseconds(500)));
  const std::string info = "/api/v1/sheets/info/s2?username=ann";
  // With four slots and half a second per call, 30 calls need about eight rounds, or four seconds.
  // Only eight are open at once, so at most four wait, each for about one round.
  const size_t burst = 30;
  // Sized in advance so each thread writes to its own element. No lock is needed, and the replies
  // are read only after the joins.
  std::vector<Reply> replies(burst);
  std::atomic<size_t> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&] {
      // Each index is handed out once. A thread stops when it draws a number of 30 or more.
      for (size_t i; (i = next++) < burst;) replies[i] = call(port, "GET", info);
    });
  for (auto& c : clients) c.join();
  for (size_t i = 0; i < burst; ++i) {
    EXPECT_EQ(replies[i].status, 200) << i << ": " << replies[i].body;
    EXPECT_EQ(replies[i].json_body().value("sheetId", ""), "s2") << i;
  }

  // Four held for as long as the test says: the lane is full.
  set_lane_wait_for_testing(std::chrono::milliseconds(300));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  db.server().on("GET", "/spreadsheets/ann/s2.json", [gate, record](const RecordedRequest&) {
    gate.wait_for(std::chrono::seconds(20));
    return Answer::json(record);
  });
  // The fake has already counted the burst, so the wait below is for four more than this.
  const size_t before = db.server().request_count();
  std::vector<std::future<Reply>> held;
  for (int i = 0; i < 4; ++i)
    held.push_back(std::async(std::launch::async, [&] { return call(port, "GET", info); }));
  // The lane is full only once all four requests have reached the database. Started threads alone
  // would not prove it, and the late calls could then find a free slot.
  ASSERT_TRUE(db.server().wait_for_requests(before + 4, std::chrono::seconds(10)));
  // Malformed: refused at once, whatever the lane holds.
  EXPECT_EQ(call(port, "GET", "/api/v1/sheets/ids").status, 422);
  // The username is missing, so this is refused before it asks for a slot.
  EXPECT_EQ(call(port, "GET", "/api/v1/sheets/info/s2").status, 422);
  // Well formed: waits its bound, then the lane's refusal.
  std::vector<std::future<Reply>> late;
  for (int i = 0; i < 3; ++i)
    late.push_back(std::async(std::launch::async, [&] { return call(port, "GET", info); }));
  for (auto& f : late) {
    Reply r = f.get();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.json_body().value("detail", ""), "Too many sheet database calls at once");
    EXPECT_EQ(r.header("Retry-After"), std::to_string(API_JOB_RETRY_AFTER_SECONDS));
  }
  // Must come after the late calls have been refused, since a slot freed earlier would let one of
  // them through.
  release.set_value();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  set_lane_wait_for_testing(std::nullopt);
  // Shows that the held calls gave their slots back. The gate is already open, so the fake answers
  // at once.
  EXPECT_EQ(call(port, "GET", info).status, 200);
}

}  // namespace
}  // namespace calderix::api::testing
