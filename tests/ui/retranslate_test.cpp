// A change of language renders each interface text again from the key (and arguments and
// pieces) kept with its widget or item, and never touches a text that has none: the user's
// data equal to an interface text in either language stays as it is, and so does what a
// combo box saves from it.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "ui/components/retranslate.h"
#include "ui/components/widgets.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

// Texts a user may well give a bot, a cue, a sheet or a combo: interface texts of both languages.
const QStringList kUserData = {"Cancel", "Delete", "Start", "Completed", "Run", "Stop", "Settings", "Male", "Xóa", "Hủy"};

class Probe : public QWidget {
 public:
  int language_changes = 0;

 protected:
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ++language_changes;
  }
};

class RetranslateTest : public ShellTest {
 protected:
  static QString now(const char* key, const char* english) { return qstr(i18n::t(key, english)); }
  void switch_to(const char* code) {
    ASSERT_TRUE(i18n::set_language(code));
    retranslate_application();
  }
};

TEST_F(RetranslateTest, KeptTextsFollowTheLanguageAndTheUsersDataNeverDoes) {
  Probe root;
  auto* lay = new QVBoxLayout(&root);
  // Interface texts, each kept with its key, its arguments and its pieces.
  auto* keyed_label = keyed<QLabel>(tr_key("common.cancel", "Cancel"));
  auto* counted = keyed<QLabel>(tr_key("ttsGenerator.nKeys", "%1 keys").arg(3));
  auto* composed = keyed<QLabel>(QStringLiteral("⏹ ") + tr_key("common.stop", "Stop") + ": " + QStringLiteral("Cancel"));
  auto* filled = keyed<QLabel>(tr_key("marketplace.errorLoading", "Could not load the marketplace: {error}")
                                   .replace(QStringLiteral("{error}"), QStringLiteral("Delete")));
  auto* button = keyed<QPushButton>(tr_key("register.registerAndVerifyLink", "Register & Send Link"));
  auto* field = new QLineEdit;
  set_placeholder(field, tr_key("common.delete", "Delete"));
  set_tooltip(field, tr_key("common.stop", "Stop"));
  auto* elided = elided_label(tr_key("sidebar.scriptGenerator", "Script Generator"));
  // The user's own: never touched.
  QList<QLabel*> user_labels;
  for (const QString& v : kUserData) {
    user_labels << new QLabel(v);
    lay->addWidget(user_labels.back());
  }
  auto* user_elided = new ElidedLabel(QStringLiteral("Settings"));
  auto* user_field = new QLineEdit(QStringLiteral("Hủy"));
  // Once an interface text, now the screen's own (a bot's name shown where "Loading" was).
  auto* was_keyed = keyed<QLabel>(tr_key("common.delete", "Delete"));
  set_plain_text(was_keyed, QStringLiteral("Delete"));
  auto* overwritten = keyed<QLabel>(tr_key("common.cancel", "Cancel"));
  overwritten->setText(QStringLiteral("Run"));
  auto* combo = new QComboBox;
  add_item(combo, tr_key("ttsGenerator.male", "Male"), QStringLiteral("male"));
  for (const QString& v : kUserData) combo->addItem(v);
  combo->setCurrentIndex(1 + static_cast<int>(kUserData.indexOf(QStringLiteral("Male"))));
  auto* list = new QListWidget;
  add_item(list, tr_key("common.cancel", "Cancel"));
  for (const QString& v : kUserData) list->addItem(v);
  auto* table = new QTableWidget(1, 2);
  auto* header = new QTableWidgetItem;
  set_item_text(header, tr_key("common.delete", "Delete"));
  table->setHorizontalHeaderItem(0, header);
  table->setItem(0, 0, new QTableWidgetItem(QStringLiteral("Completed")));
  table->setItem(0, 1, new QTableWidgetItem(QStringLiteral("Xóa")));
  for (QWidget* w : std::initializer_list<QWidget*>{keyed_label, counted, composed, filled, button, field, elided, user_elided,
                                                    user_field, was_keyed, overwritten, combo, list, table})
    lay->addWidget(w);
  const QString user_combo_value = combo->currentText();
  ASSERT_EQ(user_combo_value, "Male");

  for (const char* code : {"vi", "en", "vi", "en"}) {
    SCOPED_TRACE(code);
    const int changes = root.language_changes;
    ASSERT_NO_FATAL_FAILURE(switch_to(code));
    EXPECT_EQ(root.language_changes, changes + 1) << "the screen's own retranslation was not asked for";
    EXPECT_EQ(keyed_label->text(), now("common.cancel", "Cancel"));
    EXPECT_EQ(counted->text(), now("ttsGenerator.nKeys", "%1 keys").arg(3));
    EXPECT_EQ(composed->text(), QStringLiteral("⏹ ") + now("common.stop", "Stop") + ": Cancel");
    EXPECT_EQ(filled->text(), now("marketplace.errorLoading", "").replace(QStringLiteral("{error}"), QStringLiteral("Delete")));
    EXPECT_EQ(button->text(), button_text(now("register.registerAndVerifyLink", "Register & Send Link")));
    EXPECT_EQ(field->placeholderText(), now("common.delete", "Delete"));
    EXPECT_EQ(field->toolTip(), now("common.stop", "Stop"));
    EXPECT_EQ(elided->full_text(), now("sidebar.scriptGenerator", "Script Generator"));
    EXPECT_EQ(combo->itemText(0), now("ttsGenerator.male", "Male"));
    EXPECT_EQ(list->item(0)->text(), now("common.cancel", "Cancel"));
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), now("common.delete", "Delete"));
    // The user's data, in both languages, as it was.
    for (int i = 0; i < kUserData.size(); ++i) {
      EXPECT_EQ(user_labels[i]->text(), kUserData[i]);
      EXPECT_EQ(combo->itemText(i + 1), kUserData[i]);
      EXPECT_EQ(list->item(i + 1)->text(), kUserData[i]);
    }
    EXPECT_EQ(combo->currentText(), user_combo_value) << "a combo would save the translation";
    EXPECT_EQ(user_elided->full_text(), "Settings");
    EXPECT_EQ(user_field->text(), "Hủy");
    EXPECT_EQ(was_keyed->text(), "Delete");
    EXPECT_EQ(overwritten->text(), "Run");
    EXPECT_EQ(table->item(0, 0)->text(), "Completed");
    EXPECT_EQ(table->item(0, 1)->text(), "Xóa");
  }
  // The Vietnamese of two keys is the same text: each label keeps its own key.
  auto* script = keyed<QLabel>(tr_key("sidebar.scriptGenerator", "Script Generator"));
  auto* veo = keyed<QLabel>(tr_key("scriptGenerator.generateBtn", "Generate Script"));
  lay->addWidget(script);
  lay->addWidget(veo);
  ASSERT_NO_FATAL_FAILURE(switch_to("vi"));
  ASSERT_EQ(script->text(), veo->text());
  ASSERT_NO_FATAL_FAILURE(switch_to("en"));
  EXPECT_EQ(script->text(), now("sidebar.scriptGenerator", "Script Generator"));
  EXPECT_EQ(veo->text(), now("scriptGenerator.generateBtn", "Generate Script"));
  EXPECT_NE(script->text(), veo->text());
}

}  // namespace
}  // namespace calderix::ui
