// script_to_excel (the script sheet layout, read back with openpyxl, and the workbook
// registry) and sheet_creator (the account server's sheet, the Firebase record, the
// category choices).
#include <filesystem>

#include "fakes/fake_sheet_account.h"
#include "nodes_support.h"
#include "core/util/text.h"
#include "workflow/nodes/node_family.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;

// The scenes differ on purpose: the first has nested objects and a numeric duration, the second
// lacks subtitle and prompts and gives its duration as text, and the third carries a 500-character
// value that pushes its column to the width limit. The raw string is closed and reopened around
// that value.
Json three_scene_script() {
  return Json::parse(R"({"id": "abc123", "title": "T", "content": [
    {"segmentId": 1, "content": "Dòng một", "subtitle": {"vi": "Xin chào"}, "duration": 8,
     "prompt_video": {"scene": {"description": "A stream at dawn"}}},
    {"segmentId": 2, "content": "two", "duration": "8s"},
    {"segmentId": 3, "content": "three", "prompt_image": {"p": ")" + std::string(500, 'x') + R"("}}
  ]})");
}

TEST(ScriptToExcelNode, WritesTheScriptSheetLayout) {
  TempDir tmp;
  FakeNodeServices s;
  // The script goes in as text with whitespace around it, so the node has to cope with untrimmed
  // input.
  Json out = run_node(s, "script_to_excel", {{"output_folder", (tmp / "scripts").string()}, {"status", "processing"}, {"category", "cat9"}},
                      {{"json_content", "\n " + three_scene_script().dump() + " \n"}});
  fs::path file = tmp / "scripts" / "abc123.xlsx";
  EXPECT_EQ(out["file_path"], file.string());
  EXPECT_EQ(out["output"], "Excel created: abc123.xlsx (3 scenes)");
  // A separate reader opens the finished workbook and prints one JSON object, so the checks below
  // see what is really in the file and not what the writer believes it wrote.
  Json got = Json::parse(openpyxl(
      "wb = openpyxl.load_workbook(path)\n"
      "ws = wb.active\n"
      "h = ws['A1']\n"
      "print(json.dumps({'sheets': wb.sheetnames, 'rows': [list(r) for r in ws.iter_rows(values_only=True)],\n"
      "  'bold': h.font.b, 'font': h.font.color.rgb, 'fill': h.fill.fgColor.rgb, 'fill_type': h.fill.fill_type,\n"
      "  'align': [h.alignment.horizontal, h.alignment.vertical],\n"
      "  'wrap': [ws[c + '2'].alignment.wrap_text for c in 'ABCDEF'], 'top': ws['F2'].alignment.vertical,\n"
      "  'widths': [ws.column_dimensions[c].width for c in 'ABCDEFGHIJKL'], 'freeze': ws.freeze_panes}))",
      file));
  EXPECT_EQ(got["sheets"], Json::array({"Script"}));
  ASSERT_EQ(got["rows"].size(), 4u);
  EXPECT_EQ(got["rows"][0], Json::array({"segment", "content", "subtitle", "emotion", "prompt_image", "prompt_video",
                                         "keyword", "image", "audio", "duration", "video", "merge"}));
  // Objects are stored as JSON text with a space after each colon and Vietnamese letters
  // unescaped. A missing prompt_image becomes "{}", while missing plain fields such as emotion
  // stay empty cells. The duration keeps its type: 8 here, "8s" in the next row.
  EXPECT_EQ(got["rows"][1], Json::parse(R"([1, "Dòng một", "{\"vi\": \"Xin chào\"}", null, "{}",
      "{\"scene\": {\"description\": \"A stream at dawn\"}}", null, null, null, 8, null, null])"));
  EXPECT_EQ(got["rows"][2][2], "{}");
  EXPECT_EQ(got["rows"][2][9], "8s");
  EXPECT_EQ(got["bold"], true);
  EXPECT_EQ(got["font"], "FFFFFFFF");
  EXPECT_EQ(got["fill"], "FF4472C4");
  EXPECT_EQ(got["fill_type"], "solid");
  EXPECT_EQ(got["align"], Json::array({"center", "center"}));
  // Only C, E and F wrap: the subtitle and the two prompt columns, which hold JSON text. The other
  // cells leave the property unset, which reads back as null, not false.
  EXPECT_EQ(got["wrap"], Json::array({nullptr, nullptr, true, nullptr, true, true}));
  EXPECT_EQ(got["top"], "top");
  // Longest cell + 2, at most 80: "segment" 9, "Dòng một" 10, the 500-character JSON 80.
  EXPECT_EQ(got["widths"][0], 9);
  // Width counts characters, not bytes: "Dòng một" is 8 characters, so 8 + 2 = 10, although it
  // takes 11 bytes in UTF-8.
  EXPECT_EQ(got["widths"][1], 10);
  EXPECT_EQ(got["widths"][4], 80);
  EXPECT_EQ(got["widths"][9], 10);  // "duration"
  EXPECT_TRUE(got["freeze"].is_null());

  // One run registers exactly one workbook, under the same path the node returned, with the status
  // and category taken from its settings.
  ASSERT_EQ(s.workbooks->added, std::vector<std::string>{file.string()});
  EXPECT_EQ(s.workbooks->records.begin()->second["status"], "processing");
  EXPECT_EQ(s.workbooks->records.begin()->second["category_id"], "cat9");
}

TEST(ScriptToExcelNode, FileNamesAreSafeAndNeverOverwriteAWorkbook) {
  TempDir tmp;
  struct Case {
    std::string id, file;
  };
  // Order matters: the second entry gets its _1 suffix only because the first has already written
  // abc123.xlsx to the same folder. In the third, each of the nine characters that Windows forbids
  // in names becomes one underscore. Dots stay, so "../../escape" turns into a plain file name
  // inside the output folder.
  const Case cases[] = {
      {"abc123", "abc123.xlsx"},
      {"abc123", "abc123_1.xlsx"},  // the second run keeps the first workbook
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j.xlsx"},
      {"../../escape", ".._.._escape.xlsx"},
  };
  // Shared by all the cases, so the registry adds up to four records, one for each workbook
  // written.
  FakeNodeServices s;
  for (const auto& c : cases) {
    Json doc{{"id", c.id}, {"content", Json::array()}};
    Json out = run_node(s, "script_to_excel", {{"output_folder", tmp.path().string()}}, {{"json_content", doc.dump()}});
    EXPECT_EQ(out["file_path"], (tmp / c.file).string()) << c.id;
    EXPECT_EQ(out["output"], "Excel created: " + c.file + " (0 scenes)");
  }
  EXPECT_EQ(s.workbooks->records.size(), 4u);
  // Windows reserves these device names in any letter case, and also with an extension as in
  // "Com1.txt". The node must report an error for them instead of making up another name. The
  // missing content is not what fails here, as the "{}" run below succeeds without it.
  for (const char* device : {"CON", "nul", "Com1.txt", "LPT9"}) {
    Json out = run_node(s, "script_to_excel", {{"output_folder", tmp.path().string()}},
                        {{"json_content", Json{{"id", device}}.dump()}});
    EXPECT_EQ(out["file_path"], "") << device;
    EXPECT_TRUE(out["output"].get<std::string>().starts_with("Error: Could not create Excel: ")) << out["output"];
  }
  // No id: script_<unix seconds>.
  Json out = run_node(s, "script_to_excel", {{"output_folder", tmp.path().string()}}, {{"json_content", "{}"}});
  EXPECT_TRUE(fs::path(out["file_path"].get<std::string>()).filename().string().starts_with("script_17"));
}

TEST(ScriptToExcelNode, FailuresSayWhyAndWriteNothing) {
  TempDir tmp;
  struct Case {
    Json input;
    std::string output_start;
  };
  // Two stages fail differently. Text that does not parse, such as an error message passed on by
  // an earlier node, gives "Invalid JSON". Text that parses but has the wrong shape (an array at
  // the root, a list in the keyword cell, a scene that is a string) fails while the workbook is
  // built. Whitespace alone counts as no content.
  const Case cases[] = {
      {"   ", "Error: No JSON content provided"},
      {"Error: No API key provided", "Error: Invalid JSON: "},
      {"[1, 2]", "Error: Could not create Excel: "},
      {R"({"content": [{"keyword": ["a", "b"]}]})", "Error: Could not create Excel: "},
      {R"({"content": ["not a scene"]})", "Error: Could not create Excel: "},
  };
  for (const auto& c : cases) {
    // New services for each case, so an empty registry proves that this very case added nothing.
    FakeNodeServices s;
    Json out = run_node(s, "script_to_excel", {{"output_folder", tmp.path().string()}}, {{"json_content", c.input}});
    EXPECT_EQ(out["file_path"], "") << c.input;
    EXPECT_TRUE(out["output"].get<std::string>().starts_with(c.output_start)) << out["output"];
    EXPECT_TRUE(s.workbooks->added.empty());
  }
  // All the cases wrote to this one folder, so a single check at the end also catches a partly
  // written file from any of them.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

class SheetCreatorNode : public ::testing::Test {
 protected:
  // account_ shares the fake held by services_.sheets, so whatever a test changes through it is
  // what the node sees. The session file supplies the user name when a test configures none.
  void SetUp() override {
    account_ = services_.sheets;
    account_->file = tmp_ / "user_session.json";
    calderix::testing::write_file(account_->file, R"({"username": "lan", "email": "lan@example.com"})");
  }
  TempDir tmp_;
  FakeNodeServices services_;
  std::shared_ptr<calderix::testing::FakeSheetAccount> account_;
};

TEST_F(SheetCreatorNode, CreatesTheSheetAndRecordsItInFirebase) {
  // The scene count in the status is the length of the content array; its entries need not be
  // objects for that.
  Json doc{{"title", "Doc title"}, {"content", Json::array({1, 2, 3})}};
  Json out = run_node(services_, "sheet_creator", {{"initial_status", "draft"}},
                      {{"json_content", doc.dump()}, {"title", "Mine"}});
  EXPECT_EQ(out["status"], "Created successfully with 3 scenes");
  EXPECT_EQ(out["sheet_id"], "sheet123");
  EXPECT_EQ(out["sheet_url"], "https://sheets.example/sheet123");
  ASSERT_EQ(account_->created.size(), 1u);
  EXPECT_EQ(account_->created[0].token, "session-token");
  EXPECT_EQ(account_->created[0].document, doc);  // the sheet is made from the unchanged document
  // Records are keyed by user name and sheet id; "lan" comes from the session file here.
  Json rec = account_->records.at("lan/sheet123");
  // The title input wins over the document's own "Doc title".
  EXPECT_EQ(rec["title"], "Mine");
  // The link is built from the sheet id and differs from the sheet_url the server returned.
  EXPECT_EQ(rec["link"], "https://docs.google.com/spreadsheets/d/sheet123");
  EXPECT_EQ(rec["status"], "draft");
  EXPECT_TRUE(rec["categoryId"].is_null());
  EXPECT_EQ(rec["creator_email"], "lan@example.com");
  EXPECT_EQ(rec["creator_username"], "lan");
  EXPECT_TRUE(rec["createdAt"].is_number_integer());
  EXPECT_TRUE(services_.logged("[SheetCreator] Auto-loaded session: username=lan"));

  // The category input wins over the setting; no title anywhere gives "Untitled Script".
  run_node(services_, "sheet_creator", {{"category_id", "c-set"}, {"username", "minh"}},
           {{"json_content", Json{{"content", Json::array()}}}, {"category_id", "c-in"}});
  // The record sits under "minh", so a configured user name wins over the session's "lan". This
  // run also passes the document as an object instead of text.
  EXPECT_EQ(account_->records.at("minh/sheet123")["categoryId"], "c-in");
  EXPECT_EQ(account_->records.at("minh/sheet123")["title"], "Untitled Script");
}

TEST_F(SheetCreatorNode, AMissingFirebaseRecordIsAWarningNamingTheSheet) {
  // Only saving the record fails. The sheet already exists by then, so the node still returns its
  // id and names it in the warning; otherwise the user could not find it.
  account_->save_fails = true;
  Json out = run_node(services_, "sheet_creator", Json::object(), {{"json_content", "{\"content\": [1]}"}});
  EXPECT_EQ(out["sheet_id"], "sheet123");
  std::string status = out["status"];
  EXPECT_TRUE(status.starts_with("Warning: ")) << status;
  EXPECT_NE(status.find("sheet123"), std::string::npos);
  EXPECT_TRUE(services_.logged("[SheetCreator] ⚠️ Sheet sheet123 was not saved to Firebase"));
}

TEST_F(SheetCreatorNode, Failures) {
  struct Case {
    std::string name;
    Json input;
    // Adjusts the fake account before the run; null leaves it as it is.
    std::function<void(calderix::testing::FakeSheetAccount&)> arrange;
    std::string status;
  };
  // Longer than the 100 characters of a server message that the status keeps.
  const std::string long_message(150, 'm');
  const Case cases[] = {
      {"no content", "", nullptr, "Error: No JSON content provided"},
      {"not json", "{oops", nullptr, "Error: Invalid JSON - "},
      {"server error", "{}",
       [&](auto& a) { a.respond = [&](auto&, auto&) { return Json{{"status", "error"}, {"message", long_message}}; }; },
       "Error: " + std::string(100, 'm')},
      {"no id", "{}", [](auto& a) { a.respond = [](auto&, auto&) { return Json{{"status", "success"}}; }; },
       "Error: No sheetId in response"},
      {"no session", "{}", [](auto& a) { a.file.clear(); }, "Error: No username configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNodeServices s;
    // Each case has its own fake account, which needs the fixture's session file. This comes
    // before arrange, because the "no session" case clears the path again.
    s.sheets->file = account_->file;
    if (c.arrange) c.arrange(*s.sheets);
    Json out = run_node(s, "sheet_creator", Json::object(), {{"json_content", c.input}});
    EXPECT_TRUE(out["status"].get<std::string>().starts_with(c.status)) << out["status"];
    // A prefix check would also pass for an uncut message. The exact size, 7 for "Error: " plus
    // 100, proves the cut.
    if (c.name == "server error") {
      EXPECT_EQ(out["status"].get<std::string>().size(), c.status.size());
    }
    EXPECT_EQ(out["sheet_id"], "");
    EXPECT_EQ(out["sheet_url"], "");
    EXPECT_TRUE(s.sheets->records.empty());
    // A missing user name has to be noticed before the server is called, or a sheet would be left
    // without an owner's record.
    if (c.name == "no session") {
      EXPECT_TRUE(s.sheets->created.empty());
    }
  }
}

TEST_F(SheetCreatorNode, CategoryChoices) {
  account_->url = "https://db.example";
  account_->key = "fb-key-123456";
  struct Case {
    std::string name;
    std::function<http::Response(const http::Request&)> respond;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // The returned handler captures body and status by value, since it runs after reply has
  // returned.
  auto reply = [](std::string body, int status = 200) {
    return [body, status](const http::Request&) {
      http::Response r;
      r.status = status;
      r.body = body;
      return r;
    };
  };
  // An entry without a name falls back to its key (c2), and one that is not an object is dropped
  // (c3). A null body and a refused request both give the same single placeholder row.
  const Case cases[] = {
      {"categories", reply(R"({"c1": {"name": "Phim"}, "c2": {}, "c3": "junk"})"),
       {{"", "-- No Category --"}, {"c1", "Phim"}, {"c2", "c2"}}},
      {"null", reply("null"), {{"", "-- No categories found --"}}},
      {"refused", reply("{}", 401), {{"", "-- No categories found --"}}},
      {"not json", reply("<html>"), {{"", "-- Error: " + std::string("syntax error while").substr(0, 20) + " --"}}},
      {"no connection",
       [](const http::Request& r) -> http::Response {
         // The caption keeps 20 characters of the message: "cannot reach " is 13, which leaves 7
         // for "https:/".
         throw http::Error(http::ErrorKind::Connection, "cannot reach " + r.url);
       },
       {{"", "-- Error: cannot reach https:/ --"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_.respond = c.respond;
    auto got = sheet_categories(*services_.build());
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& o : got) pairs.emplace_back(o.key, o.caption);
    // The parser words this message itself, so only its start and length are checked: 10 for "--
    // Error: ", up to 20 of the message and 3 for " --" make 33.
    if (c.name == "not json") {
      ASSERT_EQ(pairs.size(), 1u);
      EXPECT_TRUE(pairs[0].second.starts_with("-- Error: ")) << pairs[0].second;
      EXPECT_LE(text::length(pairs[0].second), 34u);
    } else {
      EXPECT_EQ(pairs, c.want);
    }
  }
  // The path uses the session's user name, and the account key travels as the auth parameter.
  auto req = services_.requests().front();
  EXPECT_EQ(req.url, "https://db.example/users/lan/categories.json?auth=fb-key-123456");

  // The address stays empty from here on, yet the next two captions differ. That pins the order of
  // the checks: session file first, then user name, then Firebase address.
  account_->url.clear();
  EXPECT_EQ(sheet_categories(*services_.build())[0].caption, "-- Firebase not configured --");
  calderix::testing::write_file(account_->file, R"({"username": ""})");
  EXPECT_EQ(sheet_categories(*services_.build())[0].caption, "-- No username --");
  account_->file = tmp_ / "missing.json";
  EXPECT_EQ(sheet_categories(*services_.build())[0].caption, "-- No session --");
}

}  // namespace
}  // namespace calderix::workflow::testing
