// Inside the studio: the sidebar key "script" builds the Script Generator screen, which is
// kept across navigation with what the user typed. With CALDERIX_SCREENSHOT_DIR set (under
// Xvfb) it also saves the screen inside the studio at 1280x800 and 1000x700.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QPointer>

#include <functional>

#include "script_fixture.h"
#include "ui/english_left.h"
#include "ui/leave_answer.h"
#include "ui/app/mosswick_app.h"
#include "ui/components/theme.h"
#include "ui/login/login_view.h"
#include "ui/script/script_generator_view.h"

namespace calderix::ui::script {
namespace {

using namespace testing;

class ScriptStudioTest : public ShellTest {
 protected:
  void TearDown() override {
    qunsetenv("CALDERIX_GEMINI_URL");
    ShellTest::TearDown();
  }
  // The studio signed in on the Script Generator, the generator pointed at the test's server,
  // `story` and a key typed and Generate pressed (the server's answer is the test's to set).
  QPointer<ScriptGeneratorView> start_generation(std::unique_ptr<MosswickApp>& app, const QString& story,
                                                 QSize size = QSize(1280, 800)) {
    qputenv("CALDERIX_GEMINI_URL", QByteArray::fromStdString(server_.base_url()));
    open_signed_in_studio(app, size);
    if (!app || !app->signed_in()) {
      ADD_FAILURE() << "not signed in";
      return nullptr;
    }
    click_sidebar(*app, "script");
    QPointer<ScriptGeneratorView> view = qobject_cast<ScriptGeneratorView*>(app->current_screen());
    if (view.isNull()) {
      ADD_FAILURE() << "no Script Generator screen";
      return view;
    }
    child<QPlainTextEdit>(view, "storyText")->setPlainText(story);
    type_into(view, "apiKey", "k-123");
    click(view, "generate");
    return view;
  }
};

TEST_F(ScriptStudioTest, KeptAcrossNavigation) {
  const QByteArray shots = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (!shots.isEmpty()) apply_dark_theme(*qApp);
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  app->switch_view("script");
  settle();
  QPointer<ScriptGeneratorView> view = qobject_cast<ScriptGeneratorView*>(app->current_screen());
  ASSERT_FALSE(view.isNull());
  view->findChild<QPlainTextEdit*>("storyText")->setPlainText("A lighthouse keeper finds a map.");
  if (!shots.isEmpty()) {
    QTest::qWait(200);
    app->grab().save(QString::fromUtf8(shots) + "/studio_script_1280.png");
    app->resize(1000, 700);
    QTest::qWait(200);
    app->grab().save(QString::fromUtf8(shots) + "/studio_script_1000.png");
  }
  app->switch_view("home");
  settle();
  app->switch_view("script");
  settle();
  ASSERT_FALSE(view.isNull());
  EXPECT_EQ(app->current_screen(), view.data());
  EXPECT_EQ(view->findChild<QPlainTextEdit*>("storyText")->toPlainText(), "A lighthouse keeper finds a map.");
}

// A language change never loses the typed story; a generation under way keeps its screen,
// and its script arrives there.
TEST_F(ScriptStudioTest, LanguageChangeKeepsTheStoryAndARunningGeneration) {
  qputenv("CALDERIX_GEMINI_URL", QByteArray::fromStdString(server_.base_url()));
  Gate gate;
  server_.on("POST", kGenPath, gate.hold([](const RecordedRequest&) {
    return gemini_text(R"({"title": "Harbour", "content": [{"segmentId": "seg_1", "content": "Dawn."}]})");
  }));
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  click_sidebar(*app, "script");
  QPointer<ScriptGeneratorView> first = qobject_cast<ScriptGeneratorView*>(app->current_screen());
  ASSERT_FALSE(first.isNull());
  QTest::keyClicks(child<QPlainTextEdit>(first, "storyText"), "A lighthouse keeper finds a map.");

  // Nothing running: the same screen, translated where it stands, with the story in it.
  ASSERT_NO_FATAL_FAILURE(change_language(*app, "vi"));
  QPointer<ScriptGeneratorView> view = qobject_cast<ScriptGeneratorView*>(app->current_screen());
  ASSERT_FALSE(view.isNull());
  EXPECT_EQ(view.data(), first.data()) << "no screen is built again for a language change";
  EXPECT_EQ(child<QPlainTextEdit>(view, "storyText")->toPlainText(), "A lighthouse keeper finds a map.");

  // Mid-generation: the same screen carries on and shows the result.
  type_into(view, "apiKey", "k-123");
  click(view, "generate");
  WAIT_UNTIL(server_.request_count() >= 1);
  ASSERT_TRUE(view->is_loading());
  ASSERT_NO_FATAL_FAILURE(change_language(*app, "en", /*wait_for_workers=*/false));
  ASSERT_FALSE(view.isNull()) << "the generating screen was dropped";
  EXPECT_EQ(app->current_screen(), view.data());
  EXPECT_TRUE(view->is_loading());
  gate.release();
  WAIT_UNTIL(!view->is_loading());
  ASSERT_NE(view->generated_script(), nullptr);
  EXPECT_EQ(child<QLabel>(view, "scriptTitle")->text(), "Script: Harbour");
  EXPECT_EQ(child<QPlainTextEdit>(view, "storyText")->toPlainText(), "A lighthouse keeper finds a map.");
  qunsetenv("CALDERIX_GEMINI_URL");
}

// A shown script is no job: a language switch translates the screen where it stands (the
// script still shown, and every text in the new language on later visits too); leaving asks
// only while the script was not exported, and never calls it running.
TEST_F(ScriptStudioTest, LanguageSwitchWithAShownScriptTranslatesItAndLeavingNamesOnlyWhatIsLost) {
  server_.on("POST", kGenPath,
             gemini_text(R"({"title": "Harbour", "content": [{"segmentId": "seg_1", "content": "Dawn."}]})"));
  std::unique_ptr<MosswickApp> app;
  QPointer<ScriptGeneratorView> view = start_generation(app, "A lighthouse keeper finds a map.");
  ASSERT_FALSE(view.isNull());
  WAIT_UNTIL(!view->is_loading() && view->generated_script() != nullptr);
  {
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_FALSE(app->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.text, "Close Calderix?|Kept only in memory, and lost if you go on: Script Generator");
  }

  ASSERT_NO_FATAL_FAILURE(change_language(*app, "vi"));
  ASSERT_FALSE(view.isNull());
  EXPECT_EQ(app->current_screen(), view.data());
  ASSERT_NE(view->editor(), nullptr);
  EXPECT_TRUE(view->editor()->isVisibleTo(view));
  EXPECT_EQ(child<QLabel>(view, "scriptTitle")->text(), "Script: Harbour");
  // The editor's field names stay English in every language.
  EXPECT_EQ(english_left(app.get(), {"Hashtags", "Summary"}), "");
  // Back to the form and away and back: still in Vietnamese.
  {
    LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");
    click(view, "backToGenerator");
    EXPECT_EQ(go.asked, 1);
  }
  click_sidebar(*app, "home");
  click_sidebar(*app, "script");
  EXPECT_EQ(app->current_screen(), view.data());
  EXPECT_EQ(english_left(app.get()), "");
  {
    // Nothing is shown or running now.
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_TRUE(app->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.asked, 0) << answer.text.toStdString();
  }
  i18n::set_language("en");
}

// An exported script is not lost by leaving: nothing is asked.
TEST_F(ScriptStudioTest, AnExportedScriptIsNotCalledRunningOrLost) {
  server_.on("POST", kGenPath,
             gemini_text(R"({"title": "Harbour", "content": [{"segmentId": "seg_1", "content": "Dawn."}]})"));
  std::unique_ptr<MosswickApp> app;
  QPointer<ScriptGeneratorView> view = start_generation(app, "A story.");
  ASSERT_FALSE(view.isNull());
  WAIT_UNTIL(!view->is_loading() && view->editor() != nullptr);
  ASSERT_TRUE(view->editor()->export_to_excel("Sheet1", "harbour", {"content"}, {"Content"}).has_value());
  LeaveAnswer answer("leaveConfirmCancel");
  EXPECT_TRUE(app->confirm_leaving(/*closing=*/true));
  EXPECT_EQ(answer.asked, 0) << answer.text.toStdString();
}

// What leaving or Back to Generator asks follows what is on file: the script as generated,
// as exported, edited after the export (the title, a scene), exported again.
TEST_F(ScriptStudioTest, LeaveAndBackAskOnlyWhileTheScriptDiffersFromItsLastExport) {
  server_.on("POST", kGenPath,
             gemini_text(R"({"title": "Harbour", "content": [{"segmentId": "seg_1", "content": "Dawn."}]})"));
  std::unique_ptr<MosswickApp> app;
  QPointer<ScriptGeneratorView> view = start_generation(app, "A story.");
  ASSERT_FALSE(view.isNull());
  WAIT_UNTIL(!view->is_loading() && view->editor() != nullptr);
  auto* editor = view->editor();
  const QString lost = "Kept only in memory, and lost if you go on: Script Generator";
  // Each action answered with Cancel: what it said, or "" when it did not ask.
  auto said = [&](const char* action) -> QString {
    if (QString(action) == "back") {
      LeaveAnswer answer("replaceConfirmCancel", "replaceConfirmDialog");
      click(view, "backToGenerator");
      EXPECT_TRUE(view->generated_script() != nullptr) << "the script stays after Cancel";
      return answer.asked ? answer.text : QString();
    }
    LeaveAnswer answer("leaveConfirmCancel");
    const bool went = app->confirm_leaving(/*closing=*/QString(action) == "close");
    EXPECT_EQ(went, answer.asked == 0);
    return answer.asked ? answer.text.section('|', 1) : QString();
  };
  struct Step {
    const char* state;
    std::function<void()> make;
    bool asks;
  } steps[] = {
      {"finished, not exported", [] {}, true},
      {"exported", [&] { ASSERT_TRUE(editor->export_to_excel("Sheet1", "harbour", {"content"}, {"Content"})); }, false},
      {"title edited after the export", [&] { type_into(editor, "scriptTitle", " at dawn"); }, true},
      {"exported again", [&] { ASSERT_TRUE(editor->export_to_excel("Sheet1", "harbour", {"content"}, {"Content"})); }, false},
      {"a scene edited after the export", [&] { (*editor->get_script())["content"][0]["content"] = "Dusk."; }, true},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.state);
    step.make();
    for (const char* action : {"close", "sign-out", "back"}) {
      SCOPED_TRACE(action);
      if (!step.asks && QString(action) == "back") continue;  // it would go back: checked last
      const QString text = said(action);
      if (!step.asks) {
        EXPECT_EQ(text, "");
      } else if (QString(action) == "back") {
        EXPECT_TRUE(text.contains("The generated script has changes that were not exported.")) << text.toStdString();
      } else {
        EXPECT_EQ(text, lost);
      }
    }
  }
  // Exported as it stands: Back to Generator goes back without a question.
  ASSERT_TRUE(editor->export_to_excel("Sheet1", "harbour", {"content"}, {"Content"}));
  LeaveAnswer none("replaceConfirmCancel", "replaceConfirmDialog");
  click(view, "backToGenerator");
  EXPECT_EQ(none.asked, 0);
  EXPECT_EQ(view->generated_script(), nullptr);
}

// The generator's stages show in the interface language ("Generating script..." stayed English).
TEST_F(ScriptStudioTest, StagesShowInTheInterfaceLanguage) {
  Gate gate;
  server_.on("POST", kGenPath, gate.hold([](const RecordedRequest&) {
    return gemini_text(R"({"title": "Harbour", "content": [{"segmentId": "seg_1", "content": "Dawn."}]})");
  }));
  ASSERT_TRUE(i18n::set_language("vi"));
  std::unique_ptr<MosswickApp> app;
  QPointer<ScriptGeneratorView> view = start_generation(app, "A story.");
  ASSERT_FALSE(view.isNull());
  WAIT_UNTIL(server_.request_count() >= 1);
  WAIT_UNTIL(child<QLabel>(view, "progressStage")->text() == QString::fromUtf8("Đang tạo kịch bản..."));
  EXPECT_EQ(english_left(app.get()), "");
  gate.release();
  WAIT_UNTIL(!view->is_loading());
  ASSERT_TRUE(i18n::set_language("en"));
}

// At 1000 x 700 the editor needs no sideways scrolling and its last action, Copy Prompts, is
// on screen (the action row was one line with the titles, wider than the page).
TEST_F(ScriptStudioTest, TheEditorFitsA1000By700Window) {
  server_.on("POST", kGenPath,
             gemini_text(R"({"title": "Harbour", "content": [{"segmentId": "seg_1", "content": "Dawn."}]})"));
  std::unique_ptr<MosswickApp> app;
  QPointer<ScriptGeneratorView> view = start_generation(app, "A story.", QSize(1000, 700));
  ASSERT_FALSE(view.isNull());
  WAIT_UNTIL(!view->is_loading() && view->editor() != nullptr);
  settle();
  auto* editor = view->editor();
  auto* area = editor->findChild<QScrollArea*>();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
  auto* prompts = child<QPushButton>(editor, "copyPrompts");
  ASSERT_TRUE(prompts->isVisible());
  const QRect at(prompts->mapTo(area->viewport(), QPoint(0, 0)), prompts->size());
  EXPECT_TRUE(area->viewport()->rect().contains(at)) << at.x() << "," << at.y() << " in " << area->viewport()->width();
}

// The generator's header names the script as the editor holds it: an edit of the title in
// the editor shows there at once.
TEST_F(ScriptStudioTest, TheHeaderFollowsAnEditedTitle) {
  server_.on("POST", kGenPath,
             gemini_text(R"({"title": "The Lantern Fox", "content": [{"segmentId": "seg_1", "content": "Dawn."}]})"));
  std::unique_ptr<MosswickApp> app;
  QPointer<ScriptGeneratorView> view = start_generation(app, "A story.");
  ASSERT_FALSE(view.isNull());
  WAIT_UNTIL(!view->is_loading() && view->editor() != nullptr);
  auto* header = child<QLabel>(view, "scriptTitle");
  EXPECT_EQ(header->text(), "Script: The Lantern Fox");
  auto* field = child<QLineEdit>(view->editor(), "scriptTitle");
  field->selectAll();
  QTest::keyClicks(field, "The Lantern Owl");
  EXPECT_EQ(header->text(), "Script: The Lantern Owl");
  EXPECT_EQ(view->editor()->get_script()->value("title", ""), "The Lantern Owl");
}

// A sign-out during a generation asks first (the job would stop), naming the screen.
TEST_F(ScriptStudioTest, SignOutDuringAGenerationAsksFirst) {
  Gate gate;
  server_.on("POST", kGenPath, gate.hold([](const RecordedRequest&) {
    return gemini_text(R"({"title": "Late", "content": [{"segmentId": "seg_1"}]})");
  }));
  std::unique_ptr<MosswickApp> app;
  QPointer<ScriptGeneratorView> view = start_generation(app, "A story.");
  ASSERT_FALSE(view.isNull());
  WAIT_UNTIL(server_.request_count() >= 1);
  auto sign_out_answering = [&](const char* button) {
    QString said;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box->objectName() != QLatin1String("leaveConfirmDialog")) return;
      said = box->text();
      if (auto* b = box->findChild<QAbstractButton*>(button)) b->click();
    });
    timer.start();
    auto* row = app->findChild<QWidget*>("logoutRow");
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    QCoreApplication::processEvents();
    return said;
  };
  EXPECT_EQ(sign_out_answering("leaveConfirmCancel"), "Still running, and stopped if you go on: Script Generator");
  EXPECT_TRUE(app->signed_in());
  EXPECT_TRUE(view->is_loading());
  EXPECT_FALSE(sign_out_answering("leaveConfirmDiscard").isEmpty());
  EXPECT_FALSE(app->signed_in());
  gate.release();
}

}  // namespace
}  // namespace calderix::ui::script
