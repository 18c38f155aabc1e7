// The real screens in the studio at its smallest window, in both languages and after a
// language switch each way: opening a screen never widens the window, and what a screen
// shows after a switch is the text of the key it came from.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabBar>
#include <gtest/gtest.h>

#include <map>

#include "core/i18n.h"
#include "ui/app/mosswick_app.h"
#include "ui/components/retranslate.h"
#include "ui/components/widgets.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class ScreensFitTest : public ShellTest {
 protected:
  void TearDown() override {
    i18n::set_language("en");
    ShellTest::TearDown();
  }
};

// The first layout of a screen may not widen the window for a moment either: it keeps the
// width it grew to (My Bots laid out side by side in Vietnamese took 1000 px to 1051 px).
TEST_F(ScreensFitTest, OpeningAScreenNeverWidensTheSmallestWindow) {
  for (const char* from : {"en", "vi"}) {
    SCOPED_TRACE(from);
    const char* to = std::string(from) == "en" ? "vi" : "en";
    i18n::set_language(from);
    std::filesystem::remove(session_file());
    std::unique_ptr<MosswickApp> app;
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, QSize(1000, 700)));
    for (const char* lang : {from, to}) {
      if (lang == to) {
        ASSERT_NO_FATAL_FAILURE(change_language(*app, to));
      }
      for (const auto& e : MosswickApp::navigation_table()) {
        SCOPED_TRACE(std::string(lang) + " " + e.key);
        click_sidebar(*app, QString::fromLatin1(e.key));
        EXPECT_EQ(app->width(), 1000);
        app->resize(1000, 700);
        settle();
      }
    }
    app.reset();
    settle();
  }
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

// The texts the user reads on `root` (visible widgets), sorted: labels, buttons,
// placeholders, combo items, tabs and table headings.
QStringList shown_texts(QWidget* root) {
  QStringList out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) continue;
    if (auto* elided = qobject_cast<ElidedLabel*>(w)) out << elided->full_text();
    else if (auto* label = qobject_cast<QLabel*>(w)) out << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) out << button->text();
    if (auto* line = qobject_cast<QLineEdit*>(w)) out << line->placeholderText();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) out << plain->placeholderText();
    if (auto* combo = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    if (auto* tabs = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i) out << tabs->tabText(i);
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model() && !qobject_cast<QHeaderView*>(w))
      for (int c = 0; c < view->model()->columnCount(); ++c)
        out << view->model()->headerData(c, Qt::Horizontal).toString();
  }
  out.removeAll(QString());
  // A connection error names how long the connect took: not a text of the screen's.
  static const QRegularExpression took(QStringLiteral("after \\d+ ms"));
  for (QString& t : out) t.replace(took, QStringLiteral("after N ms"));
  out.sort();
  return out;
}

// After a switch each way, every screen shows what it shows when built in that language: a
// text two keys share in one language ("Tạo kịch bản" is the Script Generator's name and its
// Generate Script button) comes back as the text of its own key.
void expect_same_texts(const QStringList& now, const QStringList& fresh, const char* key) {
  QStringList extra, missing;
  for (const QString& t : now)
    if (!fresh.contains(t)) extra << t;
  for (const QString& t : fresh)
    if (!now.contains(t)) missing << t;
  EXPECT_TRUE(extra.isEmpty() && missing.isEmpty())
      << key << " shows [" << extra.join(" | ").toStdString() << "] instead of [" << missing.join(" | ").toStdString()
      << "]";
}

TEST_F(ScreensFitTest, EveryScreenAfterASwitchShowsWhatItShowsBuiltInThatLanguage) {
  std::map<std::string, std::map<std::string, QStringList>> built;  // language -> screen -> texts
  // A studio started in one language that has never shown the other: there and back again.
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(std::string("started in ") + lang);
    i18n::set_language(lang);
    std::filesystem::remove(session_file());
    std::unique_ptr<MosswickApp> app;
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
    for (const auto& e : MosswickApp::navigation_table()) {
      click_sidebar(*app, QString::fromLatin1(e.key));
      built[lang][e.key] = shown_texts(app->current_screen());
    }
    ASSERT_NO_FATAL_FAILURE(change_language(*app, std::string(lang) == "en" ? "vi" : "en"));
    ASSERT_NO_FATAL_FAILURE(change_language(*app, lang));
    for (const auto& e : MosswickApp::navigation_table()) {
      click_sidebar(*app, QString::fromLatin1(e.key));
      expect_same_texts(shown_texts(app->current_screen()), built[lang][e.key], e.key);
    }
    app.reset();
    settle();
  }
  for (const char* from : {"vi", "en"}) {
    const char* to = std::string(from) == "en" ? "vi" : "en";
    SCOPED_TRACE(std::string(from) + " -> " + to);
    i18n::set_language(from);
    std::filesystem::remove(session_file());
    std::unique_ptr<MosswickApp> app;
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
    for (const auto& e : MosswickApp::navigation_table()) click_sidebar(*app, QString::fromLatin1(e.key));
    // There and back again: what the first switch showed comes back to the first language.
    for (const char* lang : {to, from}) {
      SCOPED_TRACE(std::string("now ") + lang);
      ASSERT_NO_FATAL_FAILURE(change_language(*app, lang));
      for (const auto& e : MosswickApp::navigation_table()) {
        click_sidebar(*app, QString::fromLatin1(e.key));
        expect_same_texts(shown_texts(app->current_screen()), built[lang][e.key], e.key);
      }
    }
    app.reset();
    settle();
  }
}

}  // namespace
}  // namespace calderix::ui
