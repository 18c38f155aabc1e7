// The settings dialog's fields and notes as the user meets them: a custom API list with
// wrong-typed members still opens, every masked field can be revealed, the pasted
// credentials get fields of several lines, notes clear on the next action without moving
// the buttons, and a password change under way shows as busy.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "core/util/json_store.h"
#include "ui/components/texts.h"
#include "ui/components/widgets.h"
#include "ui/settings/settings_dialog.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Each test puts its files and stored secrets in place, builds a dialog with make(), drives it by
// widget object name, then compares what the widgets show with the dialog's own state. The custom
// API list must be written before make(), because the dialog is expected to have read it by the
// time it is returned.
class SettingsFieldsTest : public ShellTest {
 protected:
  // Only the busy test passes the fake server's address; the others get on without an account
  // server.
  std::unique_ptr<SettingsDialog> make(std::string base = "http://127.0.0.1:1") {
    SettingsDialog::Options o;
    o.account_base_url = std::move(base);
    // The same folder the tests write custom_ai_apis.json into.
    o.cache_dir = dir_.path() / "cache";
    // Must stay well above the 600 ms the busy test delays its answer, or that test would see a
    // timeout instead of the server's message.
    o.password_timeout = std::chrono::milliseconds(3000);
    auto d = std::make_unique<SettingsDialog>(nullptr, "ana", std::string("tok-1"),
                                              std::map<std::string, std::string>{{"display_name", "Ana"}}, o);
    d->resize(1000, 700);
    // Visibility, positions and the visible region are only meaningful once the window is shown
    // and its layout has run.
    d->show();
    settle();
    return d;
  }
  // A failed assertion here leaves only this helper, so the calling test would carry on with the
  // tab unchanged.
  static void show_tab(SettingsDialog& d, int i) {
    auto buttons = d.findChildren<QPushButton*>("settingsTabButton");
    // Guards the index below: 0 to 2 are the usable values.
    ASSERT_EQ(buttons.size(), 3);
    QTest::mouseClick(buttons[i], Qt::LeftButton);
    settle();
  }
  static QPushButton* button(SettingsDialog& d, const char* name) { return d.findChild<QPushButton*>(name); }
};

TEST_F(SettingsFieldsTest, WrongTypedCustomApiMembersAreSkippedAndTheDialogOpens) {
  fs::create_directories(dir_.path() / "cache");
  calderix::testing::write_file(dir_.path() / "cache" / "custom_ai_apis.json", R"([
    {"name": null, "api_key": 5, "endpoint": "https://one.example/v1"},
    {"name": "Good", "endpoint": 7, "description": ["x"]},
    42,
    {"name": "Third", "api_key": "sk-third-123", "endpoint": "https://three.example/v1", "description": "kept"}])");
  // Declared outside the assertion, whose braces would otherwise destroy the dialog at once.
  std::unique_ptr<SettingsDialog> d;
  ASSERT_NO_THROW(d = make());
  auto& apis = d->custom_apis();
  // The bare 42 is dropped rather than kept as a blank entry, so indexes 0, 1 and 2 are the first,
  // second and fourth elements of the file.
  ASSERT_EQ(apis.size(), 3u);
  // A null name counts as no name, which is why the card is titled by its position, "Custom API
  // #1".
  EXPECT_FALSE(apis[0].has_name);
  EXPECT_EQ(apis[0].endpoint, "https://one.example/v1");
  EXPECT_EQ(apis[0].api_key, "");
  EXPECT_EQ(apis[1].name, "Good");
  EXPECT_EQ(apis[1].endpoint, "");
  EXPECT_EQ(apis[1].description, "");
  EXPECT_EQ(apis[2].api_key, "sk-third-123");
  // Opening alone files the key under the entry's id; nothing has been saved here.
  EXPECT_EQ(store_->get(SettingsDialog::custom_key_name(apis[2].id)), "sk-third-123");
  show_tab(*d, 2);
  QStringList titles;
  for (auto* card : d->findChildren<QFrame*>("customApiCard"))
    for (auto* l : card->findChildren<QLabel*>()) {
      // Cards hold other labels too, so only the expected titles are gathered; a wrong title shows
      // up as one missing from the list.
      if (l->text() == "Custom API #1" || l->text() == "Good" || l->text() == "Third") titles << l->text();
    }
  EXPECT_EQ(titles, (QStringList{"Custom API #1", "Good", "Third"}));
}

// Each member of a custom API in turn of the wrong kind (null, a number, a list, an object):
// the dialog opens and its card shows every other member as saved.
TEST_F(SettingsFieldsTest, EachWrongTypedCustomApiMemberLeavesTheOthersShown) {
  // The key is empty in the file, so a key seen on the card can only have come from the store.
  const json saved = {{"name", "Mine"}, {"api_key", ""}, {"endpoint", "https://mine.example/v1"}, {"description", "Ours"}};
  for (const char* member : {"name", "endpoint", "description"}) {
    // Four wrong kinds for each of three members give twelve dialogs, each built from a freshly
    // written file.
    for (const json& bad : {json(nullptr), json(7), json::array({"x"}), json::object({{"x", 1}})}) {
      SCOPED_TRACE(std::string(member) + " = " + bad.dump());
      // Filed under its name by an earlier version (the dialog moves it under the entry's id).
      store_->set("custom_ai_api:Mine", "sk-mine-1");
      json entry = saved;
      entry[member] = bad;
      fs::create_directories(dir_.path() / "cache");
      calderix::testing::write_file(dir_.path() / "cache" / "custom_ai_apis.json", json::array({entry}).dump(2));
      std::unique_ptr<SettingsDialog> d;
      ASSERT_NO_THROW(d = make());
      ASSERT_EQ(d->custom_apis().size(), 1u);
      EXPECT_EQ(d->custom_apis()[0].description, std::string(member) == "description" ? "" : "Ours");
      show_tab(*d, 2);
      auto* card = d->findChild<QFrame*>("customApiCard");
      ASSERT_NE(card, nullptr);
      // With the name unreadable there is no "Mine" to look the old key up by, so the key is
      // checked only for the other members.
      const bool named = std::string(member) != "name";
      EXPECT_EQ(card->findChild<QLineEdit*>("customApiName")->text(), named ? "Mine" : "");
      EXPECT_EQ(card->findChild<QLineEdit*>("customApiEndpoint")->text(),
                std::string(member) == "endpoint" ? "" : "https://mine.example/v1");
      if (named) {
        EXPECT_EQ(card->findChild<QLineEdit*>("customApiKey")->text(), "sk-mine-1");
      }
    }
  }
}

TEST_F(SettingsFieldsTest, EveryMaskedFieldHasARevealControlAndCredentialsTakeSeveralLines) {
  auto d = make();
  d->custom_apis().push_back({"Mine", "sk-mine-1", "https://mine.example/v1", ""});
  // The entry was added straight to the list, so the cards have to be built again to include it.
  d->rebuild();
  settle();
  int masked = 0;
  for (auto* e : d->findChildren<QLineEdit*>()) {
    if (e->echoMode() != QLineEdit::Password) continue;
    ++masked;
    SCOPED_TRACE(e->objectName().toStdString());
    auto* reveal = e->findChild<QAction*>("revealAction");
    ASSERT_NE(reveal, nullptr);
    reveal->trigger();
    EXPECT_EQ(e->echoMode(), QLineEdit::Normal);
    reveal->trigger();
    EXPECT_EQ(e->echoMode(), QLineEdit::Password);
  }
  // Proves the loop met all 12 fields and did not pass by finding none. Fields on tabs not showing
  // count too, so a new masked field changes this sum.
  EXPECT_EQ(masked, 3 + 8 + 1);  // three passwords, eight one-line keys, the custom key

  // The two pasted credentials: masked fields of two to four lines.
  show_tab(*d, 1);
  const QString json = "{\n  \"type\": \"service_account\",\n  \"project_id\": \"demo\"\n}";
  for (const char* name : {"storage_credentials", "drive_credentials"}) {
    SCOPED_TRACE(name);
    auto* f = d->findChild<MaskedTextEdit*>(name);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->placeholderText().isEmpty());
    const int line = f->fontMetrics().lineSpacing();
    EXPECT_GE(f->height(), 2 * line);
    f->setFocus();
    QTest::keyClicks(f, "{\"a\"");
    // mid(4) skips the brace, the line break and two spaces, so the paste continues right after
    // the four typed characters.
    f->insertPlainText(json.mid(4));  // a paste after typing
    EXPECT_EQ(f->text(), "{\"a\"" + json.mid(4));
    // The dialog's keys follow each edit, before any save.
    EXPECT_EQ(d->keys()[name], to_std(f->text()));
    EXPECT_FALSE(f->toPlainText().contains("service_account")) << "shown in the clear";
    // Four lines of text, with 40 pixels allowed for the frame and margins.
    EXPECT_LE(f->height(), 4 * line + 40);
    // Backspace in the middle edits the real text at that place.
    QTextCursor c = f->textCursor();
    // Position 2 in {"a" lies between the first quote and the a, so Backspace removes that quote
    // and leaves {a".
    c.setPosition(2);
    f->setTextCursor(c);
    QTest::keyClick(f, Qt::Key_Backspace);
    EXPECT_TRUE(f->text().startsWith("{a\"")) << f->text().toStdString();
    auto* eye = f->findChild<QToolButton*>("revealButton");
    ASSERT_NE(eye, nullptr);
    QTest::mouseClick(eye, Qt::LeftButton);
    // toPlainText() is what the field displays and text() the real value; they agree only while
    // revealed.
    EXPECT_EQ(f->toPlainText(), f->text());
    QTest::mouseClick(eye, Qt::LeftButton);
    EXPECT_NE(f->toPlainText(), f->text());
  }
  d->save_settings();
  settle();
  // The edited text is no longer valid JSON, and the save is still expected to succeed.
  ASSERT_TRUE(d->last_save_ok());
  EXPECT_EQ(store_->get("storage_credentials"), d->keys()["storage_credentials"]);
}

TEST_F(SettingsFieldsTest, HintsSubtitlesAndThePasswordRow) {
  auto d = make();
  QStringList subtitles;
  for (auto* l : d->findChildren<QLabel*>("tabSubtitle")) subtitles << l->text();
  // Sorted so that the check does not depend on the order in which the labels are found.
  subtitles.sort();
  EXPECT_EQ(subtitles, (QStringList{"Keys and credentials for Google services", "Keys for AI services and your own APIs"}));
  for (const char* name : {"gemini_api_key", "youtube_api_key", "oauth_client_id", "google_gemini", "deepseek",
                           "cohere", "openai_chatgpt", "anthropic_claude"}) {
    auto* e = d->findChild<QLineEdit*>(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_FALSE(e->placeholderText().isEmpty()) << name;
  }
  auto* next = d->findChild<QLineEdit*>("newPassword");
  auto* confirm = d->findChild<QLineEdit*>("confirmPassword");
  ASSERT_TRUE(next && confirm);
  // Both positions are mapped to the dialog, so they compare even if the fields have different
  // parents.
  EXPECT_EQ(next->mapTo(d.get(), QPoint()).y(), confirm->mapTo(d.get(), QPoint()).y());
  // The + 1 lets the fields touch: a right edge at 300 passes with the next field starting at 300.
  EXPECT_LT(next->mapTo(d.get(), QPoint()).x() + next->width(), confirm->mapTo(d.get(), QPoint()).x() + 1);
}

TEST_F(SettingsFieldsTest, NotesClearOnTheNextActionAndNeverMoveTheButtons) {
  auto d = make();
  QPushButton* update = button(*d, "updatePassword");
  ASSERT_NE(update, nullptr);
  // Taken before any note appears, as the reference for the checks after the click.
  const QPoint update_at = update->mapTo(d.get(), QPoint());
  QPushButton* save = button(*d, "saveAllButton");
  ASSERT_NE(save, nullptr);
  const QPoint save_at = save->mapTo(d.get(), QPoint());
  QTest::mouseClick(update, Qt::LeftButton);  // nothing typed
  settle();
  auto* note = d->findChild<QLabel*>("settingsMessage");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->text(), "Please fill in all password fields");
  EXPECT_EQ(update->mapTo(d.get(), QPoint()), update_at);
  EXPECT_EQ(save->mapTo(d.get(), QPoint()), save_at);
  // The note sits beside the buttons, never over them.
  const QRect note_rect(note->mapTo(d.get(), QPoint()), note->size());
  for (QPushButton* b : {update, save})
    EXPECT_FALSE(note_rect.intersects(QRect(b->mapTo(d.get(), QPoint()), b->size()))) << b->text().toStdString();
  // The region would be empty if the button were hidden or wholly covered.
  EXPECT_FALSE(update->visibleRegion().isEmpty());

  // Changing tabs is the next action here; it must both hide the label and empty the message.
  show_tab(*d, 1);
  EXPECT_FALSE(note->isVisible());
  EXPECT_TRUE(d->message().isEmpty());
}

TEST_F(SettingsFieldsTest, APasswordChangeUnderWayShowsAsBusy) {
  // The delay keeps the request pending long enough to check the busy state and click again.
  server_.on("POST", "/api/user/change-password.php",
             Answer::json({{"success", false}, {"message", "Current password is incorrect"}}).after(std::chrono::milliseconds(600)));
  auto d = make(server_.base_url());
  QTest::keyClicks(d->findChild<QLineEdit*>("currentPassword"), "old-pass");
  QTest::keyClicks(d->findChild<QLineEdit*>("newPassword"), "new-pass");
  QTest::keyClicks(d->findChild<QLineEdit*>("confirmPassword"), "new-pass");
  QPushButton* update = button(*d, "updatePassword");
  QTest::mouseClick(update, Qt::LeftButton);
  // Checked without settling first: the busy state must be set within the click itself.
  EXPECT_TRUE(d->password_busy());
  EXPECT_FALSE(update->isEnabled());
  EXPECT_EQ(update->text(), "Updating password...");
  QTest::mouseClick(update, Qt::LeftButton);  // ignored while pending
  WAIT_UNTIL(!d->password_busy());
  EXPECT_TRUE(update->isEnabled());
  EXPECT_EQ(update->text(), "Update Password");
  EXPECT_EQ(d->message(), "Current password is incorrect");
  // One request shows that the second click sent nothing.
  EXPECT_EQ(requests_to("/api/user/change-password.php"), 1u);
  EXPECT_EQ(d->findChild<QLineEdit*>("newPassword")->text(), "new-pass") << "typed values stay";
}

}  // namespace
}  // namespace calderix::ui
