// The Google Sheets tab against our fake Realtime Database: the list with its filters and
// paging, status changes, bulk actions, a failed load, redraws and which links open.
#include <QCheckBox>
#include <QLineEdit>
#include <QSettings>

#include <filesystem>
#include <fstream>

#include "core/i18n.h"
#include "core/util/time_util.h"
#include "ui/components/client_storage.h"
#include "ui/sheets/sheets_common.h"
#include "ui/sheets/sheets_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Tests on this fixture seed db_ before they open the Google tab, because opening the tab is what
// loads the records and the categories.
class SheetsListTest : public SheetsTest {
 protected:
  void seed_categories() {
    // The key, "c1" or "c2", is what a record stores as its category; "News" and "Tech" are what
    // the card's chip shows for it.
    db_.set("users/ana/categories", {{"c1", {{"name", "News"}, {"createdBy", "ana"}, {"createdAt", "2026-01-01"}}},
                                     {"c2", {{"name", "Tech"}, {"createdBy", "ana"}, {"createdAt", "2026-01-02"}}}});
  }
  QString page_label() const { return label_text("pageLabel"); }
};

TEST_F(SheetsListTest, SearchCategoryFilterAndPaging) {
  seed_categories();
  json all = json::object();
  // Odd numbers get c1 and even ones c2, so c1 ends up with 16 records and c2 with 15. The
  // category check further down relies on that split.
  for (int i = 1; i <= 31; ++i) {
    char id[8];
    // Two digits with a leading zero make text order equal number order: "r09" sorts before "r10",
    // where "r9" would sort after it.
    std::snprintf(id, sizeof id, "r%02d", i);
    all[id] = record("Sheet " + std::to_string(i), kMe, "", i % 2 ? "c1" : "c2");
  }
  // Each of the next edits tests one rule of the search for "ABC": r05 has it inside the title,
  // id_abc has it in lower case in the id only, and r07 has it only in the translation, so r07
  // must not be found.
  all["r05"]["title"] = "xABCx";
  all["id_abc"] = record("Plain");
  all["r07"]["title_translation"] = "abc only in translation";
  all["other"] = record("Not shared", "bo@example.com");  // neither creator nor permitted
  db_.set("spreadsheets/ana", all);

  auto& view = make_view();
  EXPECT_EQ(view.username(), "ana");  // from the e-mail
  open_google_tab();
  // 31 numbered records plus id_abc make 32. The 33rd, "other", is in the database but must not
  // reach the view's list.
  ASSERT_EQ(view.sheets().size(), 32u);
  EXPECT_EQ(view.sheets().front().id, "r31");  // id descending
  EXPECT_EQ(cards().size(), 15u);
  // 32 records at 15 a page round up to three pages of 15, 15 and 2.
  EXPECT_EQ(page_label(), "Page 1 / 3 (32 items)");
  EXPECT_FALSE(one<QPushButton>("firstPage")->isEnabled());

  click(one<QPushButton>("lastPage"));
  EXPECT_EQ(page_label(), "Page 3 / 3 (32 items)");
  EXPECT_EQ(cards().size(), 2u);
  EXPECT_FALSE(one<QPushButton>("nextPage")->isEnabled());
  EXPECT_FALSE(one<QPushButton>("lastPage")->isEnabled());

  // The size is changed while page 3 is showing. With 50 a page there is only one page left, so
  // the view has to come back to the first.
  choose(one<QComboBox>("pageSizeFilter"), "50");
  EXPECT_EQ(page_label(), "Page 1 / 1 (32 items)");
  EXPECT_EQ(cards().size(), 32u);

  // Search: id or title, case-insensitive; the translated title is not searched.
  auto* search = one<QLineEdit>("searchField");
  // Typing alone does not filter; the query is applied by the Return key that follows.
  QTest::keyClicks(search, "ABC");
  QTest::keyClick(search, Qt::Key_Return);
  // A set compares which records were found and leaves their order on the page out of it.
  std::set<std::string> found;
  for (auto* c : cards()) found.insert(c->property("recordId").toString().toStdString());
  EXPECT_EQ(found, (std::set<std::string>{"r05", "id_abc"}));
  EXPECT_EQ(label_text("totalLabel"), "Total: 2 sheets");

  // Typed but not applied text goes back to the applied query on the next redraw.
  search = one<QLineEdit>("searchField");
  // The field is looked up afresh before each use, so the test does not depend on the same widget
  // surviving a redraw. setText without Return leaves "ABC" as the applied query.
  search->setText("zzz");
  // "ABC" matches r05 and id_abc. Only r05, an odd number, is in c1; id_abc was made without a
  // category, so the two filters together leave one card.
  choose(one<QComboBox>("categoryFilter"), "c1");
  EXPECT_EQ(one<QLineEdit>("searchField")->text(), "ABC");
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards()[0]->property("recordId").toString(), "r05");

  // Blanks only match every record; the category filter stays.
  search = one<QLineEdit>("searchField");
  search->setText("   ");
  QTest::keyClick(search, Qt::Key_Return);
  EXPECT_EQ(cards().size(), 16u);  // odd numbers 1..31
  for (auto* c : cards()) EXPECT_EQ(c->findChild<QPushButton*>("categoryChip")->text(), "News");

  // Filters that match nothing show the list state with no cards.
  choose(one<QComboBox>("statusFilter"), "error");
  // No seeded record was given the status "error". An empty result still counts as one page, so
  // the pager never reads "1 / 0".
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(page_label(), "Page 1 / 1 (0 items)");

  // The categories of the load are cached.
  const auto cached = QJsonDocument::fromJson(client_storage()->value("cached_categories").toString().toUtf8());
  // The cache is a JSON array kept as text in the client storage, in the order c1, c2, so index 1
  // is "Tech".
  ASSERT_EQ(cached.array().size(), 2);
  EXPECT_EQ(cached.array()[1].toObject()["name"].toString(), "Tech");
}

TEST_F(SheetsListTest, CardShowsRightsStatusAndCategoryOfTheRecord) {
  seed_categories();
  // The arguments of record() are title, creator, the user's right, category and status. "gone" is
  // a category id that was not seeded, so its chip has to fall back to "N/A" just as an empty one
  // does.
  db_.set("spreadsheets/ana", {{"mine", record("Mine", kMe, "", "c2")},
                               {"edit", record("Shared edit", "bo@example.com", "editor", "gone")},
                               {"view", record("Shared view", "bo@example.com", "viewer", "", "weird")}});
  make_view();
  open_google_tab();
  // Expected rights by role: the creator may do everything, an editor may change the record but
  // not delete it, and a viewer may do neither.
  struct Case {
    const char* id;
    bool status_enabled, edit_enabled, delete_enabled;
    const char* chip;
    int status_index;
  } cases[] = {
      {"mine", true, true, true, "Tech", 0},
      {"edit", true, true, false, "N/A", 0},
      {"view", false, false, false, "N/A", 0},  // a status outside the table shows the first entry
  };
  for (const auto& c : cases) {
    auto* card = card_of(c.id);
    // Stops the test here with the id in the message; the lines below would dereference a null
    // card.
    ASSERT_NE(card, nullptr) << c.id;
    EXPECT_EQ(card->findChild<QComboBox*>("statusCombo")->isEnabled(), c.status_enabled) << c.id;
    EXPECT_EQ(card->findChild<QComboBox*>("statusCombo")->currentIndex(), c.status_index) << c.id;
    EXPECT_EQ(card->findChild<QPushButton*>("editButton")->isEnabled(), c.edit_enabled) << c.id;
    EXPECT_EQ(card->findChild<QPushButton*>("deleteButton")->isEnabled(), c.delete_enabled) << c.id;
    EXPECT_EQ(card->findChild<QPushButton*>("categoryChip")->text(), c.chip) << c.id;
    // The chip opens the category choice, which is a change to the record, so it follows the same
    // right as the status.
    EXPECT_EQ(card->findChild<QPushButton*>("categoryChip")->isEnabled(), c.status_enabled) << c.id;
  }
}

TEST_F(SheetsListTest, StatusChangeOfOneAndOfThree) {
  db_.set("spreadsheets/ana", {{"r1", record("One")},
                               {"r2", record("Two")},
                               {"r3", record("Three", "bo@example.com", "editor")},
                               {"r4", record("Four", "bo@example.com", "viewer")}});
  auto& view = make_view();
  open_google_tab();

  // The value is chosen by its stored form, the same text that must arrive in the database.
  choose(card_of("r1")->findChild<QComboBox*>("statusCombo"), "upload_to_youtube");
  // The stored value and the message are waited for separately, since they need not appear at the
  // same moment.
  WAIT_UNTIL(db_.get("spreadsheets/ana/r1/status") == "upload_to_youtube");
  WAIT_UNTIL(snack() == "Status updated to upload_to_youtube");
  EXPECT_EQ(db_.get("spreadsheets/ana/r1/status_updater_email"), kMe);
  // Ids run in descending order, so r1 is the last entry. The view's own copy has to agree with
  // the database, or the next redraw would show the old status.
  EXPECT_EQ(view.sheets().back().id, "r1");
  EXPECT_EQ(view.sheets().back().status, "upload_to_youtube");

  // Three editable records and one the user only views.
  click(one<QPushButton>("selectAllButton"));
  // Select all takes r4 as well, though the user may only view it. Rights are applied when the
  // change runs, not when records are selected.
  EXPECT_EQ(label_text("bulkCount"), "4 SELECTED");
  click(one<QPushButton>("bulkStatusButton"));
  QDialog* d = dialog("bulkStatusDialog");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->findChild<QLabel*>("dialogTitle")->text(), "Update Status for 4 items");
  // Counted before the click, so that any request sent by an update with no status chosen would
  // show as a difference.
  const size_t before = db_.server().request_count();
  click(d->findChild<QPushButton*>("updateButton"));  // nothing chosen: stays open, sends nothing
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(db_.server().request_count(), before);
  auto* status = d->findChild<QComboBox*>("statusSelect");
  // findData looks up the entry by its stored value, so the test does not depend on the order or
  // the wording of the entries.
  status->setCurrentIndex(status->findData("approved"));
  click(d->findChild<QPushButton*>("updateButton"));
  WAIT_UNTIL(!view.bulk_running());
  for (const char* id : {"r1", "r2", "r3"}) EXPECT_EQ(db_.get(std::string("spreadsheets/ana/") + id + "/status"), "approved") << id;
  // A record skipped for lack of rights is no failure: r4 keeps its status and the selection is
  // still emptied. The next test shows that a real failure keeps it.
  EXPECT_EQ(db_.get("spreadsheets/ana/r4/status"), "pending");
  EXPECT_TRUE(view.selected_ids().empty());
  EXPECT_TRUE(shown("bulkBar").empty());
  for (const auto& r : view.sheets()) EXPECT_EQ(r.status, r.id == "r4" ? "pending" : "approved") << r.id;
}

// A status the list does not know ("published") shows its first entry; a bulk change with a
// failure keeps the selection for another try.
TEST_F(SheetsListTest, UnknownStatusShowsPendingAndAFailedBulkChangeKeepsTheSelection) {
  db_.set("spreadsheets/ana", {{"r1", record("One", kMe, "", "", "published")}, {"r2", record("Two")}});
  // Only the write to r2 is answered with a 500; the write to r1 still reaches the fake database,
  // which gives a bulk change that half succeeds.
  db_.server().on("PATCH", "/spreadsheets/ana/r2.json", Answer::json({{"error", "boom"}}, 500));
  auto& view = make_view();
  open_google_tab();
  auto* combo = card_of("r1")->findChild<QComboBox*>("statusCombo");
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_EQ(combo->currentText(), "Pending");

  click(one<QPushButton>("selectAllButton"));
  click(one<QPushButton>("bulkStatusButton"));
  QDialog* d = dialog("bulkStatusDialog");
  ASSERT_NE(d, nullptr);
  auto* status = d->findChild<QComboBox*>("statusSelect");
  status->setCurrentIndex(status->findData("approved"));
  click(d->findChild<QPushButton*>("updateButton"));
  WAIT_UNTIL(!view.bulk_running());
  settle();
  // There is no rollback: r1 keeps its new status although r2 failed in the same run.
  EXPECT_EQ(db_.get("spreadsheets/ana/r1/status"), "approved");
  EXPECT_EQ(db_.get("spreadsheets/ana/r2/status"), "pending");
  // Both ids stay selected, including r1, which was saved. Trying again therefore writes r1 a
  // second time with the same value.
  EXPECT_EQ(view.selected_ids().size(), 2u);
  EXPECT_EQ(label_text("bulkCount"), "2 SELECTED");
}

TEST_F(SheetsListTest, BulkDeleteReportsEachFailure) {
  // The four records cover the three outcomes of a bulk delete: r1 and r3 go, r2 fails on the
  // server, and r4 belongs to someone else.
  db_.set("spreadsheets/ana", {{"r1", record("Sheet 1")},
                               {"r2", record("Sheet 2")},
                               {"r3", record("Sheet 3")},
                               {"r4", record("Theirs", "bo@example.com", "editor")}});
  db_.server().on("DELETE", "/spreadsheets/ana/r2.json", Answer::json({{"error", "boom"}}, 500));
  auto& view = make_view();
  open_google_tab();
  click(one<QPushButton>("selectAllButton"));
  click(one<QPushButton>("bulkDeleteButton"));
  QDialog* d = dialog("bulkDeleteDialog");
  ASSERT_NE(d, nullptr);
  click(d->findChild<QPushButton*>("deleteAllButton"));
  WAIT_UNTIL(!view.bulk_running());

  EXPECT_TRUE(db_.get("spreadsheets/ana/r1").is_null());
  EXPECT_TRUE(db_.get("spreadsheets/ana/r3").is_null());
  EXPECT_FALSE(db_.get("spreadsheets/ana/r2").is_null());
  EXPECT_FALSE(db_.get("spreadsheets/ana/r4").is_null());  // not the user's to delete
  // The view drops exactly the records whose delete succeeded. One that failed or was skipped must
  // stay listed, as it is still in the database.
  std::set<std::string> left;
  for (const auto& r : view.sheets()) left.insert(r.id);
  EXPECT_EQ(left, (std::set<std::string>{"r2", "r4"}));
  // The total of 4 includes the skipped record: 2 deleted, 1 failed, 1 skipped. A failure is named
  // by its title, not its id.
  EXPECT_EQ(snack(), "Deleted 2 of 4 items; failed: Sheet 2 (1 skipped: not yours to delete)");
  EXPECT_TRUE(snack_is_failure());
  // Unlike a bulk status change, a bulk delete empties the selection even when an item failed.
  EXPECT_TRUE(view.selected_ids().empty());
}

TEST_F(SheetsListTest, FailedLoadKeepsTheListAndTheCachedCategories) {
  seed_categories();
  db_.set("spreadsheets/ana", {{"r1", record("One", kMe, "", "c1")}, {"r2", record("Two")}});
  auto& view = make_view();
  open_google_tab();
  ASSERT_EQ(cards().size(), 2u);

  // One load reads the sheets and the categories, so two requests are dropped to make both fail.
  db_.drop_next(2);
  click(one<QPushButton>("refreshButton"));
  // The counter also goes up for a load that failed. Opening the tab was the first, so Refresh is
  // the second.
  WAIT_UNTIL(view.loads_finished() == 2);
  EXPECT_FALSE(view.error_message().empty());
  EXPECT_EQ(cards().size(), 2u);
  // The chip still reads "News", which needs the categories of the first load; clearing them on
  // failure would turn it into "N/A".
  EXPECT_EQ(card_of("r1")->findChild<QPushButton*>("categoryChip")->text(), "News");
  EXPECT_EQ(label_text("errorText"), QString::fromStdString(view.error_message()));
  // With old records still on show, the error must not come together with the message for an empty
  // list.
  EXPECT_TRUE(shown("emptyState").empty());
  const auto cached = QJsonDocument::fromJson(client_storage()->value("cached_categories").toString().toUtf8());
  EXPECT_EQ(cached.array().size(), 2);

  // A refused request is a failure too, not an empty list; Retry loads again.
  db_.deny(true);
  click(one<QPushButton>("retryButton"));
  WAIT_UNTIL(view.loads_finished() == 3);
  EXPECT_EQ(view.error_message(), "The database answered HTTP 401");
  // The records of the first load survive the second failure in a row as well.
  EXPECT_EQ(view.sheets().size(), 2u);
  db_.deny(false);
  click(one<QPushButton>("retryButton"));
  WAIT_UNTIL(view.loads_finished() == 4);
  EXPECT_TRUE(view.error_message().empty());
  EXPECT_TRUE(shown("loadError").empty());
}

TEST_F(SheetsListTest, RedrawAskedForDuringARedrawIsNotLost) {
  db_.set("spreadsheets/ana", {{"r1", record("One")}});
  auto& view = make_view();
  open_google_tab();
  // The toggle asks for a redraw, which runs the probe again; the flag keeps that from going on
  // for ever.
  bool once = true;
  view.set_redraw_probe([&] {
    if (!once) return;
    once = false;
    view.toggle_selection("r1", true);  // asks for a redraw while one runs
  });
  // Pages count from 0 here. Going to the page already on show is enough to start a redraw and so
  // to run the probe.
  view.go_to_page(0);
  // The probe holds references to this test's locals, so it is taken off before they go out of
  // scope, while the view lives on in the fixture.
  view.set_redraw_probe(nullptr);
  // The bar and the card's box must both show the selection. A request swallowed by the running
  // redraw would leave either of them behind.
  EXPECT_EQ(label_text("bulkCount"), "1 SELECTED");
  EXPECT_TRUE(card_of("r1")->findChild<QCheckBox*>("selectBox")->isChecked());
}

TEST_F(SheetsListTest, OnlySafeAddressesOpen) {
  TempDir files;
  // The files really exist, so a refusal of tool.exe comes from its type and not from a missing
  // file. "clip.MOV" checks that the extension is compared without regard to case.
  for (const char* name : {"clip.mp4", "tool.exe", "run.bat", "run.cmd", "link.lnk", "clip.MOV"})
    calderix::testing::write_file(files / name, "x");
  // A folder with a media name: the extension alone must not be enough.
  fs::create_directory(files / "folder.mp4");
  auto path = [&](const char* n) { return QString::fromStdString((files / n).string()); };
  struct Case {
    QString address;
    bool media;
  } cases[] = {
      {"https://cdn.example.com/v.mp4", true},
      {"http://cdn.example.com/v.mp4", true},
      {path("clip.mp4"), true},
      {path("clip.MOV"), true},
      {path("tool.exe"), false},
      {path("run.bat"), false},
      {path("run.cmd"), false},
      {path("link.lnk"), false},
      {path("missing.mp4"), false},
      {path("folder.mp4"), false},
      {"file://" + path("clip.mp4"), false},
      {"javascript:alert(1)", false},
      {"ms-settings:display", false},
      {"ftp://example.com/v.mp4", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sheets_ui::media_target(c.address).has_value(), c.media) << c.address.toStdString();
  // With true as the second argument only https passes, while the media table above accepts http
  // too.
  EXPECT_FALSE(sheets_ui::is_web_address("http://docs.google.com/spreadsheets/d/x", true));
  EXPECT_TRUE(sheets_ui::is_web_address("https://docs.google.com/spreadsheets/d/x", true));

  // A card opens its link only when it is https.
  json bad = record("Bad"), good = record("Good"), none = record("None");
  // The links are set on the records themselves, since the check has to hold for whatever the
  // database contains.
  bad["link"] = "javascript:alert(1)";
  good["link"] = "https://docs.google.com/spreadsheets/d/1AbC/edit";
  db_.set("spreadsheets/ana", {{"bad", bad}, {"good", good}, {"none", none}});
  make_view();
  open_google_tab();
  click(card_of("bad")->findChild<QPushButton*>("openButton"));
  click(card_of("none")->findChild<QPushButton*>("openButton"));
  // Checked after both clicks: neither the script address nor the record without a link of its own
  // may reach opened_.
  EXPECT_TRUE(opened_.empty());
  click(card_of("good")->findChild<QPushButton*>("openButton"));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].toString(), "https://docs.google.com/spreadsheets/d/1AbC/edit");
}

TEST_F(SheetsListTest, ListHelpers) {
  // A tag written with its "#" keeps one.
  struct Tags {
    // Each word gets one "#" unless it already starts with one, so "##food" stays as it is. Runs
    // of blanks shrink to one, and blanks alone give an empty text.
    const char* stored;
    const char* shown;
  } tags[] = {{"a b", "#a #b"}, {"#a #b", "#a #b"}, {"##food", "##food"}, {"#food  travel", "#food #travel"}, {"  ", ""}};
  for (const auto& t : tags) EXPECT_EQ(sheets_ui::hashtags_text(t.stored), t.shown) << t.stored;
  // The id is the part after "/spreadsheets/d/". An empty part is passed over in favour of a later
  // match, which is how "2nd" is found; with no match at all the record's own id, "rec", is used.
  struct Case {
    const char* link;
    const char* id;
  } links[] = {
      {"https://docs.google.com/spreadsheets/d/1AbC_x-9/edit#gid=0", "1AbC_x-9"},
      {"https://docs.google.com/spreadsheets/d//x/spreadsheets/d/2nd", "2nd"},
      {"https://docs.google.com/spreadsheets/d/", "rec"},
      {"", "rec"},
  };
  for (const auto& c : links) EXPECT_EQ(sheets_ui::sheet_id_from_link(c.link, "rec"), c.id) << c.link;
  // A given name wins; without one, the part of the e-mail before the "@" is used.
  EXPECT_EQ(sheets_ui::username_for("bo@x.com", ""), "bo");
  EXPECT_EQ(sheets_ui::username_for("", ""), "");
  EXPECT_EQ(sheets_ui::username_for("bo@x.com", "bob"), "bob");
  // 31 / 15 rounds up to 3. Zero items still give one page, which keeps the pager at "Page 1 / 1".
  EXPECT_EQ(sheets_ui::page_count(31, 15), 3);
  EXPECT_EQ(sheets_ui::page_count(0, 15), 1);
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace testing_support;

// An answer that is no JSON (a proxy's page, a wrong address) is not "cannot reach", and is
// said in the studio's language.
TEST_F(SheetsTest, AnAnswerThatIsNoJsonSaysItCouldNotBeRead) {
  FakeServer page;
  page.on("GET", "/spreadsheets/ana.json", Answer::text("<html>Welcome to nginx</html>"));
  page.on("GET", "/users/ana/categories.json", Answer::text("<html>Welcome to nginx</html>"));
  // Points the client at this test's own server; it has to happen before the view is made and
  // loads.
  sheets::set_firebase_config("test-api-key", page.base_url());
  for (const auto& [lang, text] : {std::pair{"en", "The database's answer could not be read (it is not JSON)"},
                                   std::pair{"vi", "Không đọc được câu trả lời của cơ sở dữ liệu (không phải JSON)"}}) {
    SCOPED_TRACE(lang);
    // The language is set first and the old view destroyed, so that the whole view is built in the
    // language under test.
    i18n::set_language(lang);
    view_.reset();
    auto& view = make_view();
    open_google_tab();
    // The view keeps its message in English in both languages; only the label on screen is
    // translated.
    EXPECT_EQ(view.error_message(), "The database's answer could not be read (it is not JSON)");
    EXPECT_EQ(label_text("errorText"), QString::fromUtf8(text));
  }
  // The language is shared by the whole process, so it is put back for the tests that follow.
  i18n::set_language("en");
}

// The database's refusal (a wrong key) is said in the studio's language, with its status.
TEST_F(SheetsTest, TheDatabasesRefusalIsSaidInTheStudiosLanguage) {
  FakeServer refusing;
  // The body is valid JSON here, so it is the status, 401, that has to make this a failure.
  refusing.on("GET", "/spreadsheets/ana.json", Answer::json({{"error", "Permission denied"}}, 401));
  refusing.on("GET", "/users/ana/categories.json", Answer::json({{"error", "Permission denied"}}, 401));
  sheets::set_firebase_config("test-api-key", refusing.base_url());
  for (const auto& [lang, text] : {std::pair{"en", "The database answered HTTP 401"},
                                   std::pair{"vi", "Cơ sở dữ liệu trả lời HTTP 401"}}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    make_view();
    open_google_tab();
    EXPECT_EQ(label_text("errorText"), QString::fromUtf8(text));
  }
  i18n::set_language("en");
}

// The registry keeps ISO times; a card shows the local date and time.
TEST_F(SheetsTest, LocalCardsShowTheLocalDateAndTime) {
  make_workbook("Alpha", json::array({{{"a", 1}}}));
  make_view();
  const auto files = view_->excel_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string iso = files[0].last_modified;
  ASSERT_FALSE(iso.empty());
  const QString shown = label_text("modifiedLabel");
  // The expected text is worked out from the stored time in the machine's own zone, so the test
  // holds in any time zone.
  const QString expected = QString::fromStdString(format_local(*parse_iso(iso), "%Y-%m-%d %H:%M"));
  EXPECT_TRUE(shown.endsWith(expected)) << shown.toStdString();
  // The "T" between date and time would show that the ISO text had reached the card unformatted.
  EXPECT_FALSE(shown.contains('T')) << shown.toStdString();
}

// A database that does not answer is said in the studio's language; a card's count of
// users reads as a count ("1 user").
TEST_F(SheetsTest, TheGoogleTabSpeaksTheStudiosLanguage) {
  db_.set("spreadsheets/ana", {{"r1", record("One")}});
  make_view();
  open_google_tab();
  EXPECT_EQ(label_text("usersLabel", card_of("r1")), QString::fromUtf8("👤 1 user"));
  for (const auto& [lang, text] : {std::pair{"en", "Cannot reach the database"}, {"vi", "Không kết nối được cơ sở dữ liệu"}}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    view_.reset();
    // Set after the old view is gone and before the new one loads, so the two dropped requests are
    // those of this load.
    db_.drop_next(2);
    auto& view = make_view();
    open_google_tab();
    EXPECT_EQ(view.error_message(), "Cannot reach the database");
    EXPECT_EQ(label_text("errorText"), QString::fromUtf8(text));
  }
  i18n::set_language("en");
}

// The Vietnamese search hint has room beside the field's two icons.
TEST_F(SheetsTest, SearchHintFitsInBothLanguages) {
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    view_.reset();
    make_view();
    open_google_tab();
    auto* field = one<QLineEdit>("searchField");
    ASSERT_TRUE(field);
    // Two 24-pixel icons, the field's padding and a little air.
    const int text_room = field->width() - 2 * 24 - 24;
    // A field 300 pixels wide leaves 300 - 48 - 24 = 228 for the hint, measured in the field's own
    // font. A longer hint would be cut off.
    EXPECT_GE(text_room, field->fontMetrics().horizontalAdvance(field->placeholderText())) << field->width();
  }
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui
