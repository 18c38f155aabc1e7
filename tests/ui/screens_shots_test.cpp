// Under Xvfb with CALDERIX_SCREENSHOT_DIR set, at 1280 x 800 and 1000 x 700 in English and
// Vietnamese: the question before a sign-out over the editor, the custom API cards, the API
// Manager's route list, the registration form after "Email verified!" and the Script
// Generator after a language change with its story kept.
#include <QApplication>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>

#include "ui/api_manager/api_manager_view.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/login/register_overlay.h"
#include "ui/settings/settings_dialog.h"
#include "ui/english_left.h"
#include "ui/shell_fixture.h"
#include "ui/workflow/workflow_view.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class ScreensShotsTest : public ShellTest {};

TEST_F(ScreensShotsTest, TouchedScreensAtBothSizesAndLanguages) {
  const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);
  server_.on("POST", std::string(auth::SEND_OTP_PATH), Answer::json({{"message", "sent"}}));
  server_.on("POST", std::string(auth::VERIFY_OTP_PATH), Answer::json({{"ok", true}}));
  for (const char* lang : {"en", "vi"})
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      const QString tag = QStringLiteral("%1_%2x%3").arg(lang).arg(size.width()).arg(size.height());
      i18n::set_language(lang);
      std::filesystem::remove(session_file());
      std::unique_ptr<MosswickApp> app;
      ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, size));

      // The leave question over the editor.
      click_sidebar(*app, "workflow");
      auto* editor = qobject_cast<WorkflowView*>(app->current_screen());
      ASSERT_TRUE(editor);
      editor->add_node("manual_input");
      QTimer timer;
      timer.setInterval(50);
      QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->objectName() != QLatin1String("leaveConfirmDialog")) return;
        app->grab().save(dir + "/leave_app_" + tag + ".png");
        box->grab().save(dir + "/leave_dialog_" + tag + ".png");
        box->findChild<QAbstractButton*>("leaveConfirmCancel")->click();
      });
      timer.start();
      QTest::mouseClick(app->findChild<ClickableFrame*>("logoutRow"), Qt::LeftButton);
      timer.stop();
      settle();

      // Two custom API cards.
      auto* settings = new SettingsDialog(app.get(), "bea", std::string("tok-new"),
                                          {{"display_name", "Bea Costa"}, {"email", "bea@example.com"}});
      settings->resize(std::min(900, size.width() - 40), std::min(700, size.height() - 40));
      settings->show();
      settle();  // the keys are read first: Add Custom API waits for them
      settings->findChildren<QPushButton*>("settingsTabButton").at(2)->click();
      for (int i = 0; i < 2; ++i) settings->findChild<QPushButton*>("addCustomApi")->click();
      settle();
      settings->grab().save(dir + "/custom_apis_" + tag + ".png");
      delete settings;

      // The API Manager's routes.
      click_sidebar(*app, "api_manager");
      QTest::qWait(100);
      app->grab().save(dir + "/api_manager_" + tag + ".png");

      // The Script Generator with a story, after a language change and back.
      click_sidebar(*app, "script");
      app->findChild<QPlainTextEdit*>("storyText")->setPlainText("A lighthouse keeper finds a map.");
      ASSERT_NO_FATAL_FAILURE(change_language(*app, std::string(lang) == "en" ? "vi" : "en"));
      ASSERT_NO_FATAL_FAILURE(change_language(*app, lang));
      QTest::qWait(100);
      app->grab().save(dir + "/script_kept_" + tag + ".png");
      app.reset();
      settle();

      // Registration after the code was accepted.
      make_auth();
      LoginView login(*auth_, [](auth::UserPtr) {});
      login.resize(size);
      login.show();
      QTest::mouseClick(login.findChild<QPushButton*>("createAccountButton"), Qt::LeftButton);
      QTest::keyClicks(login.findChild<QLineEdit*>("regNameField"), "Cam Doe");
      QTest::keyClicks(login.findChild<QLineEdit*>("regUsernameField"), "cam");
      QTest::keyClicks(login.findChild<QLineEdit*>("regEmailField"), "new@example.com");
      QTest::mouseClick(login.findChild<QPushButton*>("verifyButton"), Qt::LeftButton);
      WAIT_UNTIL(login.register_overlay()->state() == RegisterOverlay::State::CodeSent);
      QTest::keyClicks(login.findChild<QLineEdit*>("codeField"), "123456");
      QTest::mouseClick(login.findChild<QPushButton*>("confirmButton"), Qt::LeftButton);
      WAIT_UNTIL(login.register_overlay()->state() == RegisterOverlay::State::VerifiedByCode);
      settle();
      QTest::qWait(400);  // the overlay's fade-in
      login.grab().save(dir + "/register_verified_" + tag + ".png");
    }
  i18n::set_language("en");
}

// Every screen of the sidebar after a language switch made with all of them built (each is
// translated where it stands), at both sizes, switched both ways; with the English a screen
// still shows under Vietnamese written beside the pictures.
TEST_F(ScreensShotsTest, EveryScreenAfterALanguageSwitch) {
  const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);
  QFile report(dir + "/english_left_vi.txt");
  ASSERT_TRUE(report.open(QIODevice::WriteOnly | QIODevice::Truncate));
  for (const char* from : {"en", "vi"})
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      const char* to = std::string(from) == "en" ? "vi" : "en";
      const QString tag = QStringLiteral("%1_%2x%3").arg(to).arg(size.width()).arg(size.height());
      i18n::set_language(from);
      std::filesystem::remove(session_file());
      std::unique_ptr<MosswickApp> app;
      ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, size));
      for (const auto& e : MosswickApp::navigation_table()) click_sidebar(*app, QString::fromLatin1(e.key));
      ASSERT_NO_FATAL_FAILURE(change_language(*app, to));
      for (const auto& e : MosswickApp::navigation_table()) {
        click_sidebar(*app, QString::fromLatin1(e.key));
        QTest::qWait(150);
        app->grab().save(dir + "/switched_" + QString::fromLatin1(e.key) + "_" + tag + ".png");
        // The foot of a page that scrolls.
        if (auto* page = app->current_screen()->findChild<QScrollArea*>()) {
          page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
          QTest::qWait(50);
          app->grab().save(dir + "/switched_" + QString::fromLatin1(e.key) + "_bottom_" + tag + ".png");
          page->verticalScrollBar()->setValue(0);
        }
        if (std::string(to) == "vi")
          for (const QString& left : QString::fromStdString(english_left(app.get())).split('\n', Qt::SkipEmptyParts))
            report.write((QString::fromLatin1(e.key) + " " + tag + ": " + left + "\n").toUtf8());
      }
      // The settings dialog with two custom API cards, opened after the switch.
      auto* settings = new SettingsDialog(app.get(), "bea", std::string("tok-new"),
                                          {{"display_name", "Bea Costa"}, {"email", "bea@example.com"}});
      settings->resize(std::min(900, size.width() - 40), std::min(700, size.height() - 40));
      settings->show();
      settle();  // the keys are read first: Add Custom API waits for them
      settings->findChildren<QPushButton*>("settingsTabButton").at(2)->click();
      for (int i = 0; i < 2; ++i) settings->findChild<QPushButton*>("addCustomApi")->click();
      settle();
      settings->grab().save(dir + "/switched_settings_" + tag + ".png");
      for (auto* area : settings->findChildren<QScrollArea*>())
        if (area->isVisible()) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
      QTest::qWait(50);
      settings->grab().save(dir + "/switched_settings_bottom_" + tag + ".png");
      delete settings;
      app.reset();
      settle();
    }
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui
