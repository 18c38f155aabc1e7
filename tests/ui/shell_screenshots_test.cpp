// Under Xvfb with CALDERIX_SCREENSHOT_DIR set: the sign-in screen with the registration
// overlay, the dashboard, the Transcript Downloader, the Script Generator and the settings
// dialog's tabs, at the size in CALDERIX_SCREENSHOT_SIZE ("1000x700" or the usual
// 1280 x 800) and in the language of CALDERIX_SCREENSHOT_LANG. Skipped otherwise.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "ui/app/mosswick_app.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/login/register_overlay.h"
#include "ui/settings/settings_dialog.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

// Drives one MosswickApp through a single session and writes a PNG at each stop. The order
// matters: the registration overlay is captured and cancelled before signing in, and the later
// views and the settings dialog are reached from the signed-in window. The asserts guard the
// pointers and the tab count that later steps rely on, while the images themselves are compared
// with nothing.
TEST_F(ShellTest, ScreenshotsOfTheShellScreens) {
  const QByteArray shots = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (shots.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  const QByteArray lang = qgetenv("CALDERIX_SCREENSHOT_LANG");
  // Only the exact text "1000x700" selects the small size; an unset variable or any other value
  // gives 1280 x 800.
  const QSize size = qgetenv("CALDERIX_SCREENSHOT_SIZE") == "1000x700" ? QSize(1000, 700) : QSize(1280, 800);
  // Keeps runs in different languages and sizes from overwriting each other: "vi" at 1000x700
  // turns "signin" into signin_vi_1000x700.png.
  const QString tag = QStringLiteral("%1_%2x%3").arg(lang.isEmpty() ? "en" : QString::fromUtf8(lang)).arg(size.width()).arg(size.height());
  if (!lang.isEmpty()) i18n::set_language(lang.toStdString());
  apply_dark_theme(*qApp);
  auto save = [&](QWidget* w, const char* name) {
    // Keeps events running for 300 ms, so pending layout and painting can happen before the grab.
    QTest::qWait(300);
    w->grab().save(QString::fromUtf8(shots) + QStringLiteral("/%1_%2.png").arg(QString::fromUtf8(name), tag));
  };

  script_login_ok();
  make_auth();
  MosswickApp::Options o;
  // A borrowed pointer: the fixture's auth_ keeps ownership.
  o.auth = auth_.get();
  o.open_settings = [](QWidget* parent, const std::function<auth::UserPtr()>& user) { open_settings_dialog(parent, user); };
  auto app = std::make_unique<MosswickApp>(o, nullptr);
  app->resize(size);
  app->show();
  settle();
  save(app.get(), "signin");
  LoginView* login = app->login_view();
  ASSERT_NE(login, nullptr);
  QTest::mouseClick(login->findChild<QPushButton*>("createAccountButton"), Qt::LeftButton);
  QTest::keyClicks(login->findChild<QLineEdit*>("regNameField"), "Cam Doe");
  QTest::mouseClick(login->findChild<QPushButton*>("verifyButton"), Qt::LeftButton);  // no address yet
  settle();
  save(app.get(), "register");
  QTest::mouseClick(login->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);

  QTest::keyClicks(login->findChild<QLineEdit*>("emailField"), "bea@example.com");
  QTest::keyClicks(login->findChild<QLineEdit*>("passwordField"), "pw-123456");
  QTest::mouseClick(login->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
  // Goes on as soon as the app is signed in, and fails after 10 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->signed_in(); }, 10000));
  settle();
  save(app.get(), "dashboard");
  // Each key names both the view to open and its picture.
  for (const char* key : {"transcript", "script"}) {
    app->switch_view(key);
    settle();
    save(app.get(), key);
  }

  QTest::mouseClick(app->findChild<QWidget*>("userCard"), Qt::LeftButton);
  settle();
  auto* d = app->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  d->custom_apis().push_back({"My API", "sk-x", "https://api.example.com/v1", ""});
  // The entry went straight into the list, so the dialog is rebuilt before its picture is taken.
  d->rebuild();
  QTest::mouseClick(d->findChild<QPushButton*>("updatePassword"), Qt::LeftButton);  // shows a note
  settle();
  save(d, "settings_profile");
  auto tabs = d->findChildren<QPushButton*>("settingsTabButton");
  ASSERT_EQ(tabs.size(), 3);
  // Starts at 1 because tab 0, the profile, is already saved.
  for (int i = 1; i < 3; ++i) {
    QTest::mouseClick(tabs[i], Qt::LeftButton);
    settle();
    save(d, i == 1 ? "settings_google" : "settings_ai");
  }
  d->close();
  settle();
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui
