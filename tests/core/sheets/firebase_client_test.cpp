/*
 * Drives FirebaseClient against a fake database that the fixture owns, with the shared
 * configuration pointed at the fake's address. Tests seed or inspect stored data directly through
 * db_, act through client_, and then compare return values, the recorded HTTP requests and
 * captured log text. Failures are expected as empty lists, false or empty results rather than
 * exceptions, so the log is where their causes are checked. The closing SpreadsheetRecord tests
 * need no server: they check how JSON becomes records and how status values are looked up.
 */
#include "core/sheets/firebase_client.h"

#include <gtest/gtest.h>

#include "core/sheets/firebase_config.h"
#include "core/util/log.h"
#include "fakes/fake_firebase.h"
#include "fakes/fake_server.h"

namespace calderix::sheets {
namespace {

using calderix::testing::FakeFirebase;

class FirebaseClientTest : public ::testing::Test {
 protected:
  // The reset has to come first, because set_firebase_config keeps old values when given empty
  // ones. db_ is a member, so it already exists and has an address by now.
  void SetUp() override {
    log::set_default_output(false);
    reset_firebase_config_for_testing();
    set_firebase_config("AIzaTestKey", db_.base_url());
  }
  // The configuration outlives the fixture, so it is cleared before db_ is destroyed and its
  // address stops answering.
  void TearDown() override {
    reset_firebase_config_for_testing();
    log::set_default_output(true);
  }
  FakeFirebase db_;
  FirebaseClient client_;
};

TEST_F(FirebaseClientTest, ListsOnlyTheUsersRecordsNewestKeyFirstWithTheirRights) {
  // Five children, three of which alice may see: one she created and two that list her in
  // permissions. "-Obbb" names only other people, and "-Oddd" is a string that must be skipped
  // without spoiling the rest.
  db_.set("spreadsheets/alice", json::parse(R"({
    "-Oaaa": {"title": "own", "creator_email": "alice@x.com", "creator_username": "someone",
              "permissions": [{"email": "alice@x.com", "role": "viewer"}]},
    "1GoogleSheetId": {"title": "shared", "creator_email": "bob@x.com", "status": "approved",
                       "permissions": [{"email": "carol@x.com", "role": "editor"}, {"email": "alice@x.com", "role": "editor"}]},
    "-Occc": {"title": "no role", "creator_email": "bob@x.com", "status": "weird",
              "permissions": [{"email": "alice@x.com"}], "categoryId": null},
    "-Obbb": {"title": "not mine", "creator_email": "bob@x.com", "permissions": [{"email": "carol@x.com"}]},
    "-Oddd": "not an object"})"));
  auto list = client_.get_spreadsheets("alice@x.com");
  ASSERT_EQ(list.size(), 3u);
  // Keys run in descending byte order: '1' sorts above '-', so "1GoogleSheetId" leads, followed by
  // "-Occc" and "-Oaaa".
  EXPECT_EQ(list[0].id, "1GoogleSheetId");
  EXPECT_EQ(list[1].id, "-Occc");
  EXPECT_EQ(list[2].id, "-Oaaa");
  // In list order: the role comes from alice's own permission entry, then falls back to viewer
  // because her entry has none, then is editor because being the creator outranks her stored
  // "viewer". An unknown status is kept as stored, while a missing one becomes "pending".
  struct Expect {
    const char* role;
    const char* status;
  } want[] = {{"editor", "approved"}, {"viewer", "weird"}, {"editor", "pending"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].user_role, want[i].role) << list[i].id;
    EXPECT_EQ(list[i].status, want[i].status) << list[i].id;
    // The name comes from the part of the email before '@', which also picks the branch, so it
    // replaces the stored "someone".
    EXPECT_EQ(list[i].creator_username, "alice") << list[i].id;
  }
  EXPECT_EQ(list[1].categoryId, "");
  EXPECT_EQ(status_option(list[1].status).value, "pending");  // shown as the first row
  auto seen = db_.server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/spreadsheets/alice.json");  // no query, no credential
}

TEST_F(FirebaseClientTest, MissingPathReadsAsEmptyLists) {
  EXPECT_TRUE(client_.get_spreadsheets("nobody@x.com").empty());
  EXPECT_TRUE(client_.get_categories("nobody").empty());
  EXPECT_FALSE(client_.request(http::Method::Get, "spreadsheets/nobody/x"));
  // Three requests show that the empty results came from the server's answer, not from a local
  // refusal.
  EXPECT_EQ(db_.server().request_count(), 3u);
}

TEST_F(FirebaseClientTest, RecordsAreCreatedUpdatedAndDeleted) {
  json data = {{"title", "T"}, {"creator_email", "alice@x.com"}};
  // A given id is written with PUT and returned; without one, POST lets the database generate the
  // key.
  EXPECT_EQ(client_.create_spreadsheet("alice", data, std::string("1Abc")), "1Abc");
  auto pushed = client_.create_spreadsheet("alice", data);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->rfind("-O", 0), 0u);
  EXPECT_EQ(db_.get("spreadsheets/alice/1Abc/title"), "T");
  EXPECT_EQ(db_.get("spreadsheets/alice/" + *pushed + "/title"), "T");

  EXPECT_TRUE(client_.update_spreadsheet("alice", "1Abc", json{{"hashtags", "#a"}}));
  EXPECT_TRUE(client_.update_status("alice", "1Abc", "completed", "bob@x.com"));
  auto rec = db_.get("spreadsheets/alice/1Abc");
  // The title survives both updates because PATCH merges fields instead of replacing the record.
  EXPECT_EQ(rec["title"], "T");
  EXPECT_EQ(rec["hashtags"], "#a");
  EXPECT_EQ(rec["status"], "completed");
  EXPECT_EQ(rec["status_updater_email"], "bob@x.com");
  EXPECT_EQ(rec["status_updated_at"].get<std::string>().size() >= 19, true);

  EXPECT_TRUE(client_.delete_spreadsheet("alice", "1Abc"));
  EXPECT_TRUE(db_.get("spreadsheets/alice/1Abc").is_null());
  auto seen = db_.server().requests();
  std::vector<std::string> methods;
  for (auto& r : seen) methods.push_back(r.method + " " + r.path);
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "PUT /spreadsheets/alice/1Abc.json", "POST /spreadsheets/alice.json",
                         "PATCH /spreadsheets/alice/1Abc.json", "PATCH /spreadsheets/alice/1Abc.json",
                         "DELETE /spreadsheets/alice/1Abc.json"}));
  EXPECT_EQ(seen[4].body, "");
  // The status update sends just the status, the updater's email and the time.
  EXPECT_EQ(seen[3].json().size(), 3u);
}

TEST_F(FirebaseClientTest, CategoriesKeepTheDatabaseOrder) {
  // Created in reverse alphabetical order, so sorting by name would fail the checks below.
  auto a = client_.create_category("alice", "Zeta");
  auto b = client_.create_category("alice", "Alpha");
  ASSERT_TRUE(a && b);
  auto body = db_.server().requests()[0].json();
  EXPECT_EQ(body["name"], "Zeta");
  EXPECT_EQ(body["createdBy"], "alice");
  EXPECT_FALSE(body["createdAt"].get<std::string>().empty());
  EXPECT_TRUE(client_.update_category("alice", *b, "Beta"));
  auto cats = client_.get_categories("alice");
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[0].id, *a);
  EXPECT_EQ(cats[1].name, "Beta");
  // The rename leaves the creator in place, so update_category must not overwrite the whole entry.
  EXPECT_EQ(cats[1].createdBy, "alice");
  EXPECT_TRUE(client_.delete_category("alice", *a));
  EXPECT_EQ(client_.get_categories("alice").size(), 1u);
}

TEST_F(FirebaseClientTest, RefusalsAndDroppedConnectionsGiveNothingAndDeletesTellTheTruth) {
  // This record must outlive both failed deletes below.
  db_.set("spreadsheets/alice/1Abc", json{{"creator_email", "alice@x.com"}});
  log::Capture cap;
  db_.deny(true);
  EXPECT_TRUE(client_.get_spreadsheets("alice@x.com").empty());
  EXPECT_FALSE(client_.create_spreadsheet("alice", json{{"a", 1}}, std::string("x")));
  EXPECT_FALSE(client_.create_category("alice", "c"));
  EXPECT_FALSE(client_.update_spreadsheet("alice", "1Abc", json{{"a", 1}}));
  EXPECT_FALSE(client_.delete_spreadsheet("alice", "1Abc"));
  EXPECT_FALSE(client_.delete_category("alice", "c1"));
  EXPECT_TRUE(cap.contains("[Firebase] Response 401 from " + db_.base_url() + "/spreadsheets/alice.json"));
  EXPECT_TRUE(cap.contains("[Firebase] Error: 401"));
  db_.deny(false);

  // One drop for each of the next two calls. If the read were retried it would use up both, and
  // the delete would then succeed and fail the test.
  db_.drop_next(2);
  EXPECT_TRUE(client_.get_spreadsheets("alice@x.com").empty());
  EXPECT_FALSE(client_.delete_spreadsheet("alice", "1Abc"));
  EXPECT_TRUE(cap.contains("[Firebase] Exception: "));
  EXPECT_FALSE(db_.get("spreadsheets/alice/1Abc").is_null());  // still there, and never shown as deleted

  // The absent key leaves the stored one alone; only the address changes, to a port where nothing
  // listens.
  set_firebase_config(std::nullopt, "http://127.0.0.1:" + std::to_string(calderix::testing::closed_port()));
  EXPECT_FALSE(client_.delete_category("alice", "c1"));
}

TEST_F(FirebaseClientTest, IdsThatCouldLeaveTheirBranchAreRefusedWithoutARequest) {
  log::Capture cap;
  // The explicit length 5 keeps the NUL and the 'x' after it; without it the string would end at
  // "nul". Each id is tried both as a record id and as a user name.
  const std::string bad[] = {"a/b", "", ".", "..", "a.b", "a$", "#x", "[x]", "tab\tid", std::string("nul\0x", 5), "../bob"};
  for (const auto& id : bad) {
    EXPECT_FALSE(client_.delete_spreadsheet("alice", id)) << id;
    EXPECT_FALSE(client_.update_category("alice", id, "n")) << id;
    EXPECT_FALSE(client_.delete_spreadsheet(id, "1Abc")) << id;
    EXPECT_TRUE(client_.get_categories(id).empty()) << id;
  }
  // Here the unusable name is derived from the email: "bob/x" is what precedes '@'.
  EXPECT_TRUE(client_.get_spreadsheets("bob/x@x.com").empty());
  EXPECT_EQ(db_.server().request_count(), 0u);
  EXPECT_TRUE(cap.contains("[Firebase] Exception: Invalid id"));

  // Unusual characters that stay within one path segment are accepted and percent-encoded: ü
  // becomes its UTF-8 bytes %C3%BC, the space %20 and '%' itself %25. The fake stores them
  // decoded.
  EXPECT_TRUE(client_.update_spreadsheet("ü b", "1%Abc", json{{"a", 1}}));
  EXPECT_EQ(db_.server().requests().back().target, "/spreadsheets/%C3%BC%20b/1%25Abc.json");
  EXPECT_EQ(db_.get("spreadsheets/ü b/1%Abc/a"), 1);
}

TEST(SpreadsheetRecord, RoleComesFromCreatorThenFirstPermission) {
  // Creator beats permissions; otherwise the first entry for the email wins, so "commenter" holds
  // although a later entry says "editor". A missing role, a missing list or a value that is no
  // list gives "viewer".
  struct Case {
    const char* data;
    const char* role;
  } cases[] = {
      {R"({"creator_email": "me@x", "permissions": [{"email": "me@x", "role": "viewer"}]})", "editor"},
      {R"({"creator_email": "o@x", "permissions": [{"email": "me@x", "role": "commenter"}, {"email": "me@x", "role": "editor"}]})", "commenter"},
      {R"({"creator_email": "o@x", "permissions": [{"email": "me@x"}]})", "viewer"},
      {R"({"creator_email": "o@x"})", "viewer"},
      {R"({"permissions": "not a list"})", "viewer"},
  };
  for (auto& c : cases) EXPECT_EQ(SpreadsheetRecord::from_dict("k", json::parse(c.data), "me@x").user_role, c.role) << c.data;
  auto r = SpreadsheetRecord::from_dict("k", json::object(), "me@x");
  EXPECT_EQ(r.status, "pending");
  EXPECT_TRUE(r.permissions.is_array());
  // Comparing the dumped text also pins the key order, which is not alphabetical, and shows
  // missing fields written as empty strings.
  EXPECT_EQ(Category::from_dict("c", json{{"name", "N"}}).to_json().dump(),
            R"({"id":"c","name":"N","createdBy":"","createdAt":""})");
}

TEST(SpreadsheetRecord, StatusTableOrderAndFallback) {
  std::vector<std::string> values;
  // Row order matters because unknown values fall back to the first row; is_status_value tells a
  // real match from that fallback.
  for (auto& s : STATUS_OPTIONS) values.push_back(std::string(s.value));
  EXPECT_EQ(values, (std::vector<std::string>{"pending", "incomplete", "processing", "completed", "approved", "draft",
                                              "upload_to_youtube", "error"}));
  EXPECT_EQ(status_option("upload_to_youtube").label_key, "sheetsManager.youtube");
  EXPECT_EQ(status_option("nope").value, "pending");
  EXPECT_FALSE(is_status_value("nope"));
  EXPECT_TRUE(is_status_value("error"));
}

}  // namespace
}  // namespace calderix::sheets
