// The studio with the user's data equal to interface texts of both languages (bot names,
// descriptions, run summaries, segment texts, a custom API's name), each screen brought into
// a state that shows texts composed from keys and the user's data (message lines, dialogs, a
// snack bar, a table of runs), then switched each way: no text of the old language is left on
// any widget, shown or hidden, and the user's data and what the screens save are as they were.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/i18n.h"
#include "core/settings_json.h"
#include "studio/bots/bot_manager.h"
#include "ui/app/mosswick_app.h"
#include "ui/app/screens.h"
#include "ui/components/retranslate.h"
#include "ui/components/theme.h"
#include "ui/language_left.h"
#include "ui/settings/settings_dialog.h"
#include "ui/shell_fixture.h"
#include "ui/subtitle/subtitle_editor_view.h"
#include "ui/tts/tts_generator_view.h"
#include "ui/components/widgets.h"
#include "ui/workflow/node_component.h"
#include "ui/workflow/node_palette.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/workflow/workflow_view.h"
#include "workflow/node_registry.h"

namespace calderix::ui {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Texts a user may well give a bot, a cue, a sheet or an API: interface texts of both languages.
const QStringList kUserData = {"Cancel", "Delete", "Start", "Completed", "Run", "Stop", "Settings", "Male", "Xóa", "Hủy"};
// Texts the studio shows as they are in every language (given so, without a key): the Script
// Generator's back button, stage and alert buttons, the palette's node names, the local API's
// route descriptions, the sidebar toggle's Vietnamese tooltips.
const QStringList kFixed = {"← Back to Generator", "Generating...", "Close", "Remove", "Python Code", "Generate Script",
                            "Thu gọn menu", "Mở rộng menu"};
const char* const kScreens[] = {"home", "transcript", "script", "tts", "subtitle", "sheets", "workflow", "my_bots", "market",
                                "api_manager"};

class LanguageTextsTest : public ShellTest {
 protected:
  // As the sidebar's dropdown does; before sign-in, where there is none, what it runs.
  void switch_to(MosswickApp& app, const char* code) {
    if (app.findChild<QComboBox*>("sidebarLanguage")) {
      ASSERT_NO_FATAL_FAILURE(change_language(app, code));
    } else {
      ASSERT_TRUE(i18n::set_language(code));
      retranslate_application();
      settle();
    }
    ASSERT_EQ(i18n::get_current_language(), code);
  }
  // Every window of the studio: its own and the dialogs it opened.
  static std::string left_everywhere() {
    std::string out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) {
        const std::string l = language_left(w, kUserData, kFixed);
        if (!l.empty()) out += l + "\n";
      }
    return out;
  }
  static QStringList texts_of(QWidget* root) {
    QStringList out;
    for (const ShownText& s : all_texts(root)) out << s.text;
    return out;
  }
};

TEST_F(LanguageTextsTest, EachStateSwitchedEachWayKeepsTheUsersDataAndLeavesNoTextOfTheOldLanguage) {
  auto& bots = bots::bot_manager();
  const json doc = {{"nodes", json::array()}, {"connections", json::array()}};
  auto completed = bots.create_bot("Completed", doc, bots::BotValues{.description = "Run"});
  auto cancel = bots.create_bot("Hủy", doc, bots::BotValues{.description = "Stop"});
  const auto run = bots.record_execution_start(completed.id);
  bots.record_execution_finish(run.id, bots::ExecutionStatus::Completed, {"📝 Completed", "Xóa"}, "Completed");
  const fs::path srt = dir_.path() / "mine.srt";
  {
    std::string cues;
    for (int i = 0; i < kUserData.size(); ++i)
      cues += fmt::format("{}\n00:00:0{},000 --> 00:00:0{},500\n{}\n\n", i + 1, i, i, kUserData[i].toStdString());
    calderix::testing::write_file(srt, cues);
  }

  script_login_ok();
  make_auth();
  MosswickApp::Options o;
  o.auth = auth_.get();
  o.screens = builtin_screen_factories();
  o.open_settings = [](QWidget* parent, const std::function<auth::UserPtr()>& user) { open_settings_dialog(parent, user); };
  // Under Xvfb with CALDERIX_SCREENSHOT_DIR set: each window after each switch, at
  // CALDERIX_SCREENSHOT_SIZE ("1000x700", else 1280 x 800).
  const QString shots = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  const QSize size = qgetenv("CALDERIX_SCREENSHOT_SIZE") == "1000x700" ? QSize(1000, 700) : QSize(1280, 800);
  if (!shots.isEmpty()) apply_dark_theme(*qApp);
  auto app = std::make_unique<MosswickApp>(o, nullptr);
  app->resize(size);
  app->show();
  settle();
  int shot = 0;
  auto shoot = [&](const char* from, const char* to) {
    if (shots.isEmpty()) return;
    QTest::qWait(200);
    ++shot;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && (w == app.get() || qobject_cast<QDialog*>(w)))
        w->grab().save(QStringLiteral("%1/state%2_%3_to_%4_%5_%6x%7.png")
                           .arg(shots)
                           .arg(shot, 2, 10, QLatin1Char('0'))
                           .arg(QString::fromLatin1(from), QString::fromLatin1(to), w->objectName())
                           .arg(size.width())
                           .arg(size.height()));
  };

  // Each state: brought about as the user does, and the user's texts it shows.
  struct State {
    const char* name;
    std::function<void()> enter;
    QStringList mine;  // the user's texts it must show, as written, in every language
    std::function<void()> leave = [] {};
  };
  LoginView* login = app->login_view();
  ASSERT_TRUE(login);
  QPointer<QDialog> open_dialog;
  auto my_bots = [&] {
    click_sidebar(*app, "my_bots");
    return app->current_screen();
  };
  auto close_dialog = [&] {
    if (open_dialog) open_dialog->reject();
    settle();
  };
  const std::vector<State> states = {
      {"the sign-in form's message line",
       [&] { QTest::mouseClick(login->findChild<QPushButton*>("loginButton"), Qt::LeftButton); }, {}},
      {"the registration form's error line",
       [&] {
         QTest::mouseClick(login->findChild<QPushButton*>("createAccountButton"), Qt::LeftButton);
         login->findChild<QLineEdit*>("regNameField")->setText(QStringLiteral("Hủy"));
         QTest::mouseClick(login->findChild<QPushButton*>("verifyButton"), Qt::LeftButton);
       },
       {},
       [&] { QTest::mouseClick(login->findChild<QPushButton*>("cancelButton"), Qt::LeftButton); }},
      {"My Bots: names, descriptions", [&] { my_bots(); }, {"Completed", "Run", "Hủy", "Stop"}},
      {"My Bots: a bot's runs, its summary the user's",
       [&] {
         QTest::mouseClick(my_bots()->findChild<QWidget*>(QString::fromStdString("history:" + completed.id)), Qt::LeftButton);
         settle();
         open_dialog = app->findChild<QDialog*>("historyDialog");
         if (!open_dialog)
           for (auto* d : app->findChildren<QDialog*>())
             if (d->findChild<QTableWidget*>("historyTable")) open_dialog = d;
       },
       {"Completed"},
       close_dialog},
      {"My Bots: the delete question",
       [&] {
         QTest::mouseClick(my_bots()->findChild<QWidget*>(QString::fromStdString("delete:" + cancel.id)), Qt::LeftButton);
         settle();
         open_dialog = app->findChild<QDialog*>("deleteDialog");
       },
       {},
       close_dialog},
      {"TTS Generator: segments and the snack of a loaded file",
       [&] {
         click_sidebar(*app, "tts");
         auto* tts = dynamic_cast<TtsGeneratorView*>(app->current_screen());
         ASSERT_TRUE(tts);
         tts->findChildren<QComboBox*>().at(0)->setCurrentIndex(0);  // no merging: one segment a cue
         tts->load_file(srt);
       },
       kUserData},
      {"Subtitle Studio: cues imported from the user's file",
       [&] {
         click_sidebar(*app, "subtitle");
         auto* editor = dynamic_cast<SubtitleEditorView*>(app->current_screen());
         ASSERT_TRUE(editor);
         if (editor->subtitles().empty()) editor->choose_file(QString::fromStdString(srt.string()));
         ASSERT_EQ(editor->subtitles().size(), static_cast<size_t>(kUserData.size()));
       },
       kUserData},
      {"Workflow Builder: a node placed from the palette",
       [&] {
         click_sidebar(*app, "workflow");
         auto* editor = qobject_cast<WorkflowView*>(app->current_screen());
         ASSERT_TRUE(editor);
         auto entries = editor->palette()->findChildren<ClickableFrame*>(QStringLiteral("paletteEntry"));
         ASSERT_FALSE(entries.empty());
         QTest::mouseClick(entries.front(), Qt::LeftButton, {}, entries.front()->rect().center());
         settle();
         ASSERT_FALSE(editor->canvas()->cards().empty());
       },
       {}},
      {"Settings: a custom API named by the user and the password line",
       [&] {
         QTest::mouseClick(app->findChild<QWidget*>("userCard"), Qt::LeftButton);
         settle();
         auto* d = app->findChild<SettingsDialog*>();
         ASSERT_TRUE(d);
         open_dialog = d;
         d->custom_apis().push_back({"Delete", "sk-x", "https://api.example.com/v1", ""});
         d->rebuild();
         QTest::mouseClick(d->findChild<QPushButton*>("updatePassword"), Qt::LeftButton);
       },
       {"Delete"},
       close_dialog},
  };

  bool signed_in = false;
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    if (!signed_in && std::string(s.name).rfind("My Bots", 0) == 0) {
      ASSERT_NO_FATAL_FAILURE(sign_in_through_form(*app));
      for (const char* key : kScreens) ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, key));
      signed_in = true;
    }
    // Brought about in each language, then switched to the other and back.
    for (const char* first : {"en", "vi"}) {
      SCOPED_TRACE(first);
      ASSERT_NO_FATAL_FAILURE(switch_to(*app, first));
      ASSERT_NO_FATAL_FAILURE(s.enter());
      settle();
      for (const char* code : {first == std::string("en") ? "vi" : "en", first}) {
        SCOPED_TRACE(code);
        ASSERT_NO_FATAL_FAILURE(switch_to(*app, code));
        shoot(first, code);
        EXPECT_EQ(left_everywhere(), "");
        // The canvas paints its cards' titles: each from its node type's key.
        if (auto* editor = qobject_cast<WorkflowView*>(app->current_screen())) {
          for (const auto& card : editor->canvas()->cards()) {
            EXPECT_EQ(card->title(), qstr(workflow::translated_name(card->node()->info())));
          }
        }
        QStringList shown;
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->isVisible()) shown << texts_of(w);
        for (const QString& mine : s.mine)
          EXPECT_TRUE(shown.contains(mine)) << mine.toStdString() << " is not shown as the user wrote it";
      }
      s.leave();
      settle();
    }
  }
  // What the screens saved is the user's, untouched.
  const auto kept = bots.get_bot(completed.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Completed");
  EXPECT_EQ(kept->description, "Run");
  const auto history = bots.get_bot_history(completed.id);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().result_summary, "Completed");
  app.reset();
  settle();
  i18n::set_language("en");
}

// Every screen of the studio, kept, switched each way with nothing done on it.
TEST_F(LanguageTextsTest, EveryScreenSwitchedEachWayLeavesNoTextOfTheOldLanguage) {
  auto& bots = bots::bot_manager();
  const json doc = {{"nodes", json::array()}, {"connections", json::array()}};
  bots.create_bot("Completed", doc, bots::BotValues{.description = "Run"});
  bots.create_bot("Hủy", doc, bots::BotValues{.description = "Stop"});
  std::unique_ptr<MosswickApp> app;
  script_login_ok();
  make_auth();
  MosswickApp::Options o;
  o.auth = auth_.get();
  o.screens = builtin_screen_factories();
  app = std::make_unique<MosswickApp>(o, nullptr);
  app->resize(1280, 800);
  app->show();
  ASSERT_NO_FATAL_FAILURE(sign_in_through_form(*app));
  for (const char* key : kScreens) ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, key));
  for (const char* lang : {"vi", "en", "vi", "en"}) {
    SCOPED_TRACE(lang);
    ASSERT_NO_FATAL_FAILURE(switch_to(*app, lang));
    std::set<std::string> left;
    for (const char* key : kScreens) {
      ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, key));
      for (const QString& line : QString::fromStdString(left_everywhere()).split('\n', Qt::SkipEmptyParts))
        left.insert(line.toStdString());
    }
    std::string all;
    for (const auto& l : left) all += l + "\n";
    EXPECT_EQ(all, "");
  }
  app.reset();
  settle();
}

}  // namespace
}  // namespace calderix::ui
