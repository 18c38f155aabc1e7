// Connection settings (the key only in the credential store), the copied configuration,
// categories, the record dialogs and Google sheets made from pasted JSON.
#include <QClipboard>
#include <QDirIterator>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>

#include <filesystem>

#include "core/api/port_file.h"
#include "core/sheets/firebase_config.h"
#include "ui/components/client_storage.h"
#include "ui/sheets/sheets_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// WAIT_UNTIL for helpers that return a value.
#define WAIT_UNTIL_NULL(cond) EXPECT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(cond); }, 10000)) << #cond

// Used both to register the canned answers and to count creation requests, so the two match on the
// same path.
constexpr const char* kCreate = "/api/sheets/create_sheet.php";

// Adds the dialog-opening steps and the file search that the tests below share. The servers, the
// credential store, the view and the test folder are inherited from the base fixture.
class SheetsSettingsTest : public SheetsTest {
 protected:
  // Clicks the settings button, then waits up to ten seconds for Save to become enabled, so
  // callers read the fields after that point. It returns a value, so it records failures with
  // EXPECT and can hand back null; callers that go on to use the dialog should assert on it first.
  QDialog* open_settings() {
    click(one<QPushButton>("settingsButton"));
    QDialog* d = dialog("firebaseSettingsDialog");
    EXPECT_NE(d, nullptr);
    if (d) { WAIT_UNTIL_NULL(d->findChild<QPushButton*>("saveButton")->isEnabled()); }
    return d;
  }
  // Every file below the test folder whose bytes hold `needle`.
  std::vector<std::string> files_holding(const std::string& needle) const {
    std::vector<std::string> out;
    // Compares raw bytes in every regular file, subfolders included, and collects the paths. An
    // empty result means the needle is in none of them, and a failing test prints where it was
    // found.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file() && calderix::testing::read_file(e.path()).find(needle) != std::string::npos)
        out.push_back(e.path().string());
    return out;
  }
  // Looks for the dialog right after the click, without waiting for any state in it. Null comes
  // back when it did not open, so the caller has to check.
  QDialog* create_dialog() {
    click(one<QPushButton>("createSheetButton"));
    return dialog("createFromJsonDialog");
  }
};

// Follows a typed key through Save, reopening, Reset with Cancel, and Save with an emptied field.
// After each step it compares the running configuration, the credential store and the settings on
// disk, which can differ on purpose.
TEST_F(SheetsSettingsTest, KeyGoesOnlyToTheCredentialStore) {
  // Must come before the view is made: the configuration outlives a single view, and a value left
  // by another test would make the status read as configured.
  sheets::reset_firebase_config_for_testing();
  auto& view = make_view();
  QDialog* d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->findChild<QLabel*>("configStatus")->text(), "Status: ❌ Not configured");
  EXPECT_EQ(d->findChild<QLineEdit*>("apiKeyField")->echoMode(), QLineEdit::Password);
  // The spaces around the key and after the address must be trimmed: the checks below expect both
  // values without them.
  d->findChild<QLineEdit*>("apiKeyField")->setText("  AIzaSecretKey-123  ");
  d->findChild<QLineEdit*>("databaseUrlField")->setText(QString::fromStdString(db_.base_url()) + " ");
  click(d->findChild<QPushButton*>("saveButton"));
  EXPECT_EQ(snack(), "Settings saved! Click Refresh to reload data.");
  EXPECT_EQ(sheets::get_firebase_config().api_key, "AIzaSecretKey-123");
  EXPECT_EQ(sheets::get_firebase_config().database_url, db_.base_url());
  // The running configuration is checked directly after the click, but the store is polled because
  // its write may finish later.
  WAIT_UNTIL(store_->get("firebase_api_key") == std::optional<std::string>("AIzaSecretKey-123"));
  // Flushes pending settings to disk first; otherwise the file search below could miss something
  // that was about to be written.
  client_storage()->sync();
  const auto saved = QJsonDocument::fromJson(client_storage()->value("firebase_settings").toString().toUtf8()).object();
  // Comparing the whole key list, not just looking for the API key, makes an extra member under
  // any name fail the test.
  EXPECT_EQ(saved.keys(), QStringList{"database_url"});
  EXPECT_EQ(saved["database_url"].toString().toStdString(), db_.base_url());
  // The needle is a leading part of the key, so a trimmed, untrimmed or slightly shortened copy is
  // found as well.
  EXPECT_EQ(files_holding("AIzaSecretKey"), std::vector<std::string>{});

  // Reopened: the stored values come back; an emptied key is removed from the store but the
  // running configuration keeps its key.
  d = open_settings();
  EXPECT_EQ(d->findChild<QLabel*>("configStatus")->text(), "Status: ✅ Configured");
  EXPECT_EQ(d->findChild<QLineEdit*>("apiKeyField")->text(), "AIzaSecretKey-123");
  // Reset empties the fields in the dialog; the stored key is touched by a later Save, not by this
  // button.
  click(d->findChild<QPushButton*>("resetButton"));
  EXPECT_TRUE(d->findChild<QLineEdit*>("apiKeyField")->text().isEmpty());
  click(d->findChild<QPushButton*>("cancelButton"));  // reset then cancel stores nothing
  // Leaves time for a mistaken removal to reach the store. Without it the next check could pass
  // before the damage was done.
  ShellTest::settle();
  EXPECT_TRUE(store_->get("firebase_api_key").has_value());
  d = open_settings();
  d->findChild<QLineEdit*>("apiKeyField")->clear();
  click(d->findChild<QPushButton*>("saveButton"));
  WAIT_UNTIL(!store_->get("firebase_api_key").has_value());
  EXPECT_EQ(sheets::get_firebase_config().api_key, "AIzaSecretKey-123");
  (void)view;
}

// Setting text in the key field is enough to trigger the parsing, with no Save. The cases cover
// double and single quotes, member names with and without quotes, a config lacking the address,
// and a bare member without braces, which stays in the field exactly as pasted.
TEST_F(SheetsSettingsTest, PastedWebConfigFillsBothFields) {
  make_view();
  struct Case {
    const char* pasted;
    const char* key;
    const char* url;  // "" = left as it was
  } cases[] = {
      {R"(const firebaseConfig = { apiKey: "AIzaDouble", authDomain: "x.firebaseapp.com", databaseURL: "https://x-rtdb.firebaseio.com" };)",
       "AIzaDouble", "https://x-rtdb.firebaseio.com"},
      {R"({'apiKey': 'AIzaSingle', 'databaseURL': 'https://s-rtdb.firebaseio.com'})", "AIzaSingle",
       "https://s-rtdb.firebaseio.com"},
      {R"({apiKey: "AIzaAuthOnly", authDomain: "a.firebaseapp.com"})", "AIzaAuthOnly", ""},
      {R"(apiKey: "AIzaNoMarkers")", R"(apiKey: "AIzaNoMarkers")", ""},
  };
  // Opens a new dialog per case, so the result of one paste cannot carry over into the next.
  for (const auto& c : cases) {
    QDialog* d = open_settings();
    ASSERT_NE(d, nullptr);
    auto* url = d->findChild<QLineEdit*>("databaseUrlField");
    // A known address put in before the paste shows whether the paste replaced it or left it
    // alone.
    url->setText("https://before.example");
    d->findChild<QLineEdit*>("apiKeyField")->setText(c.pasted);
    EXPECT_EQ(d->findChild<QLineEdit*>("apiKeyField")->text(), c.key) << c.pasted;
    EXPECT_EQ(url->text(), *c.url ? c.url : "https://before.example") << c.pasted;
    d->close();
  }
}

// The saved connection settings with one member of the wrong kind (null, a number, a list,
// an object): the settings dialog opens and shows the other one.
TEST_F(SheetsSettingsTest, EachWrongTypedSavedSettingLeavesTheOtherShown) {
  const std::string url = "https://saved.example";
  // Two members times four wrong values gives eight passes. Each one rebuilds the configuration,
  // the store, the saved settings and the view.
  for (const char* member : {"database_url", "api_key"}) {
    for (const json& bad : {json(nullptr), json(7), json::array({"x"}), json::object({{"x", 1}})}) {
      SCOPED_TRACE(std::string(member) + " = " + bad.dump());
      sheets::reset_firebase_config_for_testing();
      // With the store empty, the key shown has to come from the saved settings. A key left in the
      // store by an earlier pass could hide that.
      store_->remove("firebase_api_key");
      json saved = {{"database_url", url}, {"api_key", "AIzaOldCopy"}};
      // Overwrites one of the two good values, so the other is still valid. The settings must be
      // saved before the view is made.
      saved[member] = bad;
      client_storage()->setValue("firebase_settings", QString::fromStdString(saved.dump()));
      auto& view = make_view();
      QDialog* d = open_settings();
      ASSERT_NE(d, nullptr);
      // With database_url = 7 this is false: the address field must be empty and the key field
      // must show AIzaOldCopy. With api_key = 7 it is true: the address is shown and the key field
      // is empty.
      const bool url_kept = std::string(member) != "database_url";
      EXPECT_EQ(d->findChild<QLineEdit*>("databaseUrlField")->text().toStdString(), url_kept ? url : "");
      EXPECT_EQ(d->findChild<QLineEdit*>("apiKeyField")->text(), url_kept ? "" : "AIzaOldCopy");
      d->close();
      (void)view;
    }
  }
}

// A cached category list with entries and members of the wrong kind: the entries with an id
// still show in the category filter, named as saved.
TEST_F(SheetsSettingsTest, CachedCategoriesWithWrongTypedEntriesStillShow) {
  // Without a configuration the view cannot ask the database, so the categories have to come from
  // the cache written below.
  sheets::reset_firebase_config_for_testing();
  client_storage()->remove("firebase_settings");
  // Of the five entries, the number, the null and the one with a null id must be dropped. Wrong
  // types in createdBy and createdAt do not cost c1 its place, and the object used as the name of
  // c2 turns into an empty name.
  const json cached = json::array({json{{"id", "c1"}, {"name", "Tin tức"}, {"createdBy", nullptr}, {"createdAt", json::array()}},
                                   5, nullptr, json{{"id", nullptr}, {"name", "No id"}},
                                   json{{"id", "c2"}, {"name", json::object()}, {"createdBy", "ana"}}});
  client_storage()->setValue("cached_categories", QString::fromStdString(cached.dump()));
  auto& view = make_view();
  open_google_tab();  // not connected: the list comes from the cache
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : view.categories()) got.emplace_back(c.id, c.name);
  // Compares ids and names in order, so a dropped, added or reordered entry fails.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"c1", "Tin tức"}, {"c2", ""}}));
}

// A key the store did not answer for is not shown as missing and not written over: Save
// keeps the database address and leaves the stored key alone.
TEST_F(SheetsSettingsTest, AKeyThatCouldNotBeReadIsNeverWrittenOver) {
  ASSERT_TRUE(store_->set("firebase_api_key", "AIzaKept-000"));
  make_view();
  // Lets the view finish its start-up work while the store still answers, so the failure set next
  // meets the dialog's own read.
  settle();
  store_->set_fail_reads(true);
  QDialog* d = open_settings();
  ASSERT_NE(d, nullptr);
  auto* key = d->findChild<QLineEdit*>("apiKeyField");
  // The disabled field and its placeholder tell an unanswered read apart from a key that is really
  // absent.
  EXPECT_FALSE(key->isEnabled());
  EXPECT_EQ(key->text(), "");
  EXPECT_EQ(key->placeholderText(), "The keyring did not answer; keys are not loaded");
  d->findChild<QLineEdit*>("databaseUrlField")->setText(QString::fromStdString(db_.base_url()));
  // Here the key field is empty as well, but unlike an emptied enabled field it must not remove
  // the stored key.
  click(d->findChild<QPushButton*>("saveButton"));
  // Gives a wrong write or removal time to land before the store is inspected.
  settle();
  // Reads have to work again, or the check below could not see the key that was kept.
  store_->set_fail_reads(false);
  EXPECT_EQ(store_->get("firebase_api_key"), "AIzaKept-000");
}

// Gives each copied member a recognisable source: the port file, the signed-in user, the category
// filter, the credential store and the saved settings. The store and settings are filled before
// the view is made.
TEST_F(SheetsSettingsTest, CopiedConfigurationCarriesWhatWasSaved) {
  ASSERT_TRUE(store_->set("firebase_api_key", "AIzaStored"));
  client_storage()->setValue("firebase_settings",
                             QString::fromStdString(json{{"database_url", db_.base_url()}}.dump()));
  ASSERT_TRUE(api::set_api_port(6123));
  db_.set("users/ana/categories", {{"c1", {{"name", "Tin tức"}}}});
  auto& view = make_view();
  open_google_tab();
  // The category picked in the filter is what must appear as catId in the copied text.
  choose(one<QComboBox>("categoryFilter"), "c1");
  QDialog* d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->findChild<QLabel*>("copyWarning")->text().contains("session token"));
  // Typed but not saved, so the copy must still carry AIzaStored from the store.
  d->findChild<QLineEdit*>("apiKeyField")->setText("unsaved edit");
  // Emptied first so that text left from earlier cannot be taken for the copy.
  QApplication::clipboard()->clear();
  click(d->findChild<QPushButton*>("copyConfigButton"));
  WAIT_UNTIL(snack() == "Configuration copied to clipboard!");
  const QMimeData* mime = QApplication::clipboard()->mimeData();
  ASSERT_NE(mime, nullptr);
  const std::string text = mime->text().toStdString();
  const json copied = json::parse(text);
  const json expected = {{"apiServer", "http://127.0.0.1:6123"}, {"email", kMe},        {"username", "ana"},
                         {"token", "tok-1"},                      {"catId", "c1"},       {"firebaseApiKey", "AIzaStored"},
                         {"firebaseDatabaseUrl", db_.base_url()}};
  // Equality on the whole object also rejects members nobody expected, which matters because this
  // text carries a token and a key.
  EXPECT_EQ(copied, expected);
  EXPECT_NE(text.find("\n  \"apiServer\""), std::string::npos);  // indent of two
  // KDE clipboard managers take this hint as a request to keep the text out of their history.
  EXPECT_EQ(mime->data("x-kde-passwordManagerHint"), "secret");
  (void)view;
}

// Drives one dialog through add, rename and delete, checking the database, the dialog's rows and
// the view's category list along the way. Steps that should do nothing are proved by an unchanged
// request count.
TEST_F(SheetsSettingsTest, CategoriesAddedRenamedDeleted) {
  db_.set("users/ana/categories", {{"c1", {{"name", "News"}}}});
  auto& view = make_view();
  open_google_tab();
  click(one<QPushButton>("categoriesButton"));
  QDialog* d = dialog("categoriesDialog");
  ASSERT_NE(d, nullptr);
  // Counts visible labels because rows that were replaced may still exist as hidden children of
  // the dialog.
  auto names = [&] {
    std::vector<std::string> out;
    for (auto* l : d->findChildren<QLabel*>("categoryName"))
      if (l->isVisible()) out.push_back(l->text().toStdString());
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"News"});
  auto* field = d->findChild<QLineEdit*>("newCategoryField");
  // A name of nothing but spaces is empty once trimmed, so Add must not send a request.
  field->setText("   ");
  const size_t before = db_.server().request_count();
  click(d->findChild<QPushButton*>("addCategoryButton"));
  ShellTest::settle();
  EXPECT_EQ(db_.server().request_count(), before);
  field->setText("  Tech  ");
  // Return in the field has to work like the Add button, and the name must arrive trimmed as Tech.
  QTest::keyClick(field, Qt::Key_Return);
  WAIT_UNTIL(view.categories().size() == 2u && names().size() == 2u);
  EXPECT_EQ(snack(), "Category 'Tech' created");
  EXPECT_TRUE(field->text().isEmpty());

  // Rename News to itself sends nothing; to another name renames it.
  QWidget* news = nullptr;
  for (auto* row : d->findChildren<QWidget*>("categoryRow"))
    if (row->isVisible() && row->property("categoryId") == "c1") news = row;
  ASSERT_NE(news, nullptr);
  click(news->findChild<QPushButton*>("editCategoryButton"));
  QDialog* rename = d->findChild<QDialog*>("renameCategoryDialog");
  ASSERT_NE(rename, nullptr);
  // Trimmed, this equals the current name, so saving counts as no change.
  rename->findChild<QLineEdit*>("categoryNameField")->setText(" News ");
  const size_t count = db_.server().request_count();
  click(rename->findChild<QPushButton*>("saveButton"));
  ShellTest::settle();
  EXPECT_EQ(db_.server().request_count(), count);
  click(news->findChild<QPushButton*>("editCategoryButton"));
  // The first rename dialog may still be a child under the same name; the visible one is the one
  // just opened.
  for (auto* r : d->findChildren<QDialog*>("renameCategoryDialog"))
    if (r->isVisible()) rename = r;
  rename->findChild<QLineEdit*>("categoryNameField")->setText("World");
  click(rename->findChild<QPushButton*>("saveButton"));
  WAIT_UNTIL(db_.get("users/ana/categories/c1/name") == "World");
  // Accepts the new name in either row, since the order of the rows is not what is tested.
  WAIT_UNTIL(names().size() == 2u && (names()[0] == "World" || names()[1] == "World"));

  // Delete without confirmation; the filter options follow after Close.
  for (auto* row : d->findChildren<QWidget*>("categoryRow"))
    if (row->isVisible() && row->property("categoryId") == "c1") news = row;
  // The row was looked up again just above because the rename may have rebuilt the rows, leaving
  // the old pointer stale.
  click(news->findChild<QPushButton*>("deleteCategoryButton"));
  WAIT_UNTIL(db_.get("users/ana/categories/c1").is_null() && names().size() == 1u);
  EXPECT_EQ(snack(), "Category 'World' deleted");
  click(d->findChild<QPushButton*>("closeButton"));
  auto* filter = one<QComboBox>("categoryFilter");
  // The entry at index 0 stands for no particular category, so one remaining category makes two.
  ASSERT_EQ(filter->count(), 2);
  EXPECT_EQ(filter->itemText(1), "Tech");
}

// Covers the three changes a card offers: the edit dialog, the category chip and deletion. Two
// records are used so that a refused delete of one can be set against a successful delete of the
// other.
TEST_F(SheetsSettingsTest, RecordEditAndDeleteDialogs) {
  db_.set("users/ana/categories", {{"c1", {{"name", "News"}}}});
  json r = record("Old", kMe, "", "c1");
  // A member the edit dialog has no field for; it shows whether saving replaces the record or
  // merges into it.
  r["extra"] = "kept";
  db_.set("spreadsheets/ana", {{"r1", r}, {"r2", record("Second")}});
  auto& view = make_view();
  open_google_tab();
  click(card_of("r1")->findChild<QPushButton*>("editButton"));
  QDialog* d = dialog("editSheetDialog");
  ASSERT_NE(d, nullptr);
  for (const char* f : {"titleField", "translationField", "linkField", "hashtagsField"}) d->findChild<QLineEdit*>(f)->clear();
  d->findChild<QLineEdit*>("hashtagsField")->setText("a b");
  // Selects the entry with the empty id, which takes the record out of c1.
  choose(d->findChild<QComboBox*>("categoryCombo"), "");
  click(d->findChild<QPushButton*>("saveButton"));
  WAIT_UNTIL(snack() == "Sheet saved successfully");
  const json stored = db_.get("spreadsheets/ana/r1");
  EXPECT_EQ(stored["title"], "");
  EXPECT_EQ(stored["categoryId"], "");
  EXPECT_EQ(stored["hashtags"], "a b");
  EXPECT_EQ(stored["extra"], "kept");  // a partial update
  // The empty title is stored as it is; the replacement text exists on the card alone.
  EXPECT_EQ(card_of("r1")->findChild<QLabel*>("cardTitle")->text(), "Untitled");
  // The stored "a b" is split at the space and each part gets its # for display, giving "#a #b".
  EXPECT_EQ(card_of("r1")->findChild<QLabel*>("hashtags")->text(), "#a #b");

  // Category picker on the chip.
  click(card_of("r2")->findChild<QPushButton*>("categoryChip"));
  QDialog* picker = dialog("categoryPicker");
  ASSERT_NE(picker, nullptr);
  auto* list = picker->findChild<QListWidget*>("categoryList");
  // One entry for no category plus c1.
  ASSERT_EQ(list->count(), 2);
  EXPECT_TRUE(list->item(0)->isSelected());  // no category yet
  // Emits the signal directly, so the test does not depend on where the item is drawn.
  emit list->itemClicked(list->item(1));
  WAIT_UNTIL(db_.get("spreadsheets/ana/r2/categoryId") == "c1");
  WAIT_UNTIL(snack() == "Category changed to News");

  // Delete: only the record goes; a refused delete keeps it and says so.
  db_.server().on("DELETE", "/spreadsheets/ana/r2.json", Answer::with_status(500));
  click(card_of("r2")->findChild<QPushButton*>("deleteButton"));
  click(dialog("deleteConfirmDialog")->findChild<QPushButton*>("deleteButton"));
  WAIT_UNTIL(snack() == "Failed to delete sheet");
  // The card must survive the server's 500, because the record is still there.
  EXPECT_NE(card_of("r2"), nullptr);
  click(card_of("r1")->findChild<QPushButton*>("deleteButton"));
  click(dialog("deleteConfirmDialog")->findChild<QPushButton*>("deleteButton"));
  WAIT_UNTIL(snack() == "Sheet deleted successfully");
  EXPECT_EQ(card_of("r1"), nullptr);
  EXPECT_TRUE(db_.get("spreadsheets/ana/r1").is_null());
  EXPECT_EQ(view.sheets().size(), 1u);
}

// Takes one open dialog through three outcomes in turn: sheet made but record refused, sheet
// refused, and both accepted. The dialog has to stay usable after each failure for the next
// attempt to work.
TEST_F(SheetsSettingsTest, GoogleSheetFromPastedJson) {
  db_.set("users/ana/categories", {{"c1", {{"name", "News"}}}});
  auto& view = make_view();
  open_google_tab();

  // The record write fails: the dialog says the sheet exists and where.
  server_.on("POST", kCreate,
             Answer::json({{"status", "success"}, {"sheetId", "1Made"}, {"url", "https://docs.google.com/spreadsheets/d/1Made"},
                           {"title_translation", "Dịch"}})
                 .after(std::chrono::milliseconds(300)));
  db_.server().on("PUT", "/spreadsheets/ana/1Made.json", Answer::with_status(500));
  QDialog* d = create_dialog();
  ASSERT_NE(d, nullptr);
  auto* create = d->findChild<QPushButton*>("createButton");
  // Has content but no title, which is why Untitled is expected in the stored record and the final
  // message.
  d->findChild<QPlainTextEdit*>("jsonField")->setPlainText(R"({"content": [{"a": "1"}]})");
  choose(d->findChild<QComboBox*>("categorySelect"), "c1");
  click(create);
  // The 300 ms delay on the answer keeps the request pending long enough to see the disabled
  // button and its changed text.
  EXPECT_FALSE(create->isEnabled());
  EXPECT_EQ(create->text(), "Creating...");
  QTest::mouseClick(create, Qt::LeftButton);  // a second click starts nothing
  WAIT_UNTIL(create->isEnabled());
  EXPECT_EQ(create->text(), "Create");
  size_t creations = 0;
  // Adds one for each request whose path matches, so the second click would show up as a count of
  // 2.
  for (const auto& r : server_.requests()) creations += r.path == kCreate;
  EXPECT_EQ(creations, 1u);
  EXPECT_EQ(d->findChild<QLabel*>("errorLine")->text(),
            "Sheet created but failed to save to Firebase\nThe sheet exists at https://docs.google.com/spreadsheets/d/1Made");
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer tok-1");

  // The server refuses: its message.
  server_.on("POST", kCreate, Answer::json({{"status", "error"}, {"message", "Quota exceeded"}}));
  // The button is clicked again with the JSON and category still filled in from the first attempt.
  click(create);
  WAIT_UNTIL(create->isEnabled());
  EXPECT_EQ(d->findChild<QLabel*>("errorLine")->text(), "Error: Quota exceeded");

  // Success: the record at the sheet id, the list reloaded.
  db_.server().on("PUT", "/spreadsheets/ana/1Made.json", [this](const calderix::testing::RecordedRequest& req) {
    // This handler takes the place of the 500 above and has to store the body itself; otherwise
    // the reload would find no record.
    db_.set("spreadsheets/ana/1Made", req.json());
    return Answer::json(req.json());
  });
  server_.on("POST", kCreate,
             Answer::json({{"status", "success"}, {"sheetId", "1Made"}, {"url", "https://docs.google.com/spreadsheets/d/1Made"},
                           {"title_translation", "Dịch"}, {"hashtags", "#x"}}));
  // Read before the click, so that a reload finishing quickly is still noticed as an increase.
  const int loads = view.loads_finished();
  click(create);
  WAIT_UNTIL(view.loads_finished() > loads);
  EXPECT_EQ(dialog("createFromJsonDialog"), nullptr);
  const json stored = db_.get("spreadsheets/ana/1Made");
  EXPECT_EQ(stored["title"], "Untitled");
  EXPECT_EQ(stored["title_translation"], "Dịch");
  // The reply's "#x" is not copied into the record, whereas title_translation is taken from the
  // reply.
  EXPECT_EQ(stored["hashtags"], "");
  EXPECT_EQ(stored["categoryId"], "c1");
  EXPECT_EQ(stored["status"], "pending");
  EXPECT_EQ(stored["creator_username"], "ana");
  EXPECT_EQ(stored["permissions"], json::array({{{"email", kMe}, {"role", "editor"}}}));
  ASSERT_NE(card_of("1Made"), nullptr);
  EXPECT_EQ(snack(), "✅ Sheet created: Untitled");
}

// Builds the view by hand because it needs an empty token. The JSON is valid, so the missing token
// is what stops the creation, and the server must not have been contacted.
TEST_F(SheetsSettingsTest, NoTokenNoRequest) {
  SheetsManagerServices services;
  services.open_url = [](const QUrl&) {};
  view_ = std::make_unique<SheetsManagerView>(nullptr, kMe, "ana", "", services);
  view_->show();
  view_->show_create_from_json_dialog(false);
  QDialog* d = dialog("createFromJsonDialog");
  ASSERT_NE(d, nullptr);
  d->findChild<QPlainTextEdit*>("jsonField")->setPlainText(R"({"title": "x"})");
  click(d->findChild<QPushButton*>("createButton"));
  EXPECT_EQ(d->findChild<QLabel*>("errorLine")->text(), "User token not found. Please log in again.");
  EXPECT_TRUE(server_.requests().empty());
}

// With no configuration, opening the Google tab must show the placeholder state and bring up the
// settings dialog unasked, without sending the database a request.
TEST_F(SheetsSettingsTest, NotConfiguredFirstVisitOpensTheSettings) {
  sheets::reset_firebase_config_for_testing();
  auto& view = make_view();
  open_google_tab();
  EXPECT_FALSE(shown("notConfiguredState").empty());
  EXPECT_NE(dialog("firebaseSettingsDialog"), nullptr);
  EXPECT_TRUE(db_.server().requests().empty());
  (void)view;
}

}  // namespace
}  // namespace calderix::ui
