// Settings files with a member of the wrong kind, as the studio opens them: the screen that
// shows the file's settings names the file and the settings that use their defaults now; a
// file that reads whole, with ordinary values (5.0 for a whole number, a member left out),
// says nothing.
#include <QLabel>
#include <QTabWidget>
#include <QTest>

#include <filesystem>

#include "core/api/api_server.h"
#include "core/api/port_file.h"
#include "core/config.h"
#include "core/i18n.h"
#include "ui/settings/settings_dialog.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

enum class Where { Dashboard, ApiManager, CustomApis };

class SettingsFellBackTest : public ShellTest {
 protected:
  void TearDown() override {
    app_.reset();
    api::api_server_manager().shutdown();
    ShellTest::TearDown();
  }

  // Signed in, the studio on the screen that shows the file; the notice shown there, or
  // empty when it is hidden. Call through ASSERT_NO_FATAL_FAILURE.
  void open_at(Where where, QString& notice) {
    // The saved language is read when the studio starts.
    i18n::reset_for_testing();
    i18n::init();
    script_login_ok();
    make_auth();
    MosswickApp::Options o;
    o.auth = auth_.get();
    o.open_settings = [](QWidget* parent, const std::function<auth::UserPtr()>& user) { open_settings_dialog(parent, user); };
    app_ = std::make_unique<MosswickApp>(o, nullptr);
    app_->resize(1280, 800);
    app_->show();
    ASSERT_NO_FATAL_FAILURE(sign_in_through_form(*app_));
    QWidget* screen = app_.get();
    const char* name = "homeNotice";
    if (where == Where::ApiManager) {
      ASSERT_NO_FATAL_FAILURE(click_sidebar(*app_, QStringLiteral("api_manager")));
      name = "apiPortNotice";
    } else if (where == Where::CustomApis) {
      auto* card = app_->findChild<QWidget*>("userCard");
      ASSERT_NE(card, nullptr);
      QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
      settle();
      auto* dialog = app_->findChild<SettingsDialog*>();
      ASSERT_NE(dialog, nullptr);
      WAIT_UNTIL(dialog->findChild<QWidget*>("addCustomApi") && dialog->findChild<QWidget*>("addCustomApi")->isEnabled());
      // The custom APIs are on the AI APIs tab, the first one.
      screen = dialog;
      name = "customApisNotice";
    }
    auto* label = screen->findChild<QLabel*>(QString::fromLatin1(name));
    notice = label && !label->isHidden() ? label->text() : QString();
  }

  std::unique_ptr<MosswickApp> app_;
};

TEST_F(SettingsFellBackTest, TheScreenOfEachFileNamesTheFileAndTheSettingsThatFellBack) {
  const fs::path settings = config::settings_file();
  const fs::path port = dir_.path() / ".cache" / "api_port.json";
  const fs::path custom = dir_.path() / ".cache" / "custom_ai_apis.json";
  const std::string closed = std::to_string(closed_port());
  const std::string api = R"("id": "a1", "name": "Mine", "api_key": "", "endpoint": "https://mine.example/v1")";
  struct Case {
    Where where;
    fs::path file;
    std::string text;
    const char* setting;  // named in the notice; null: no notice
  } cases[] = {
      {Where::Dashboard, settings, R"({"language": 5})", "language"},
      {Where::Dashboard, settings, R"({"language": ["vi"], "min_scenes": 4})", "language"},
      {Where::Dashboard, settings, R"({"language": null})", "language"},
      {Where::Dashboard, settings, R"({"language": "en", "min_scenes": 4})", nullptr},
      {Where::Dashboard, settings, R"({"min_scenes": 4})", nullptr},
      {Where::ApiManager, port, R"({"port": "five"})", "port"},
      {Where::ApiManager, port, R"({"port": null})", "port"},
      {Where::ApiManager, port, R"({"port": {"n": 1}})", "port"},
      {Where::ApiManager, port, "{\"port\": " + closed + ".0}", nullptr},
      {Where::ApiManager, port, "{\"port\": \"" + closed + "\"}", "port"},
      {Where::ApiManager, port, R"({"port": 70000})", "port"},
      {Where::ApiManager, port, R"({"port": true})", "port"},
      {Where::ApiManager, port, R"({"port": 0})", "port"},
      {Where::ApiManager, port, R"({"port": 5000.5})", "port"},
      {Where::ApiManager, port, "{\"port\": " + closed + "}", nullptr},
      {Where::CustomApis, custom, "[{" + api + R"(, "description": 5}])", "description"},
      {Where::CustomApis, custom, R"([{"id": "a1", "name": "Mine", "endpoint": ["https://x"]}])", "endpoint"},
      {Where::CustomApis, custom, R"([{"id": "a1", "name": null, "endpoint": "https://x"}])", "name"},
      {Where::CustomApis, custom, "[{" + api + R"(, "description": ""}])", nullptr},
      {Where::CustomApis, custom, "[{" + api + "}]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " " + c.text);
    fs::create_directories(c.file.parent_path());
    calderix::testing::write_file(c.file, c.text);
    // The other screens' files as a good studio keeps them.
    if (c.file != port) calderix::testing::write_file(port, "{\"port\": " + closed + "}");
    QString notice;
    ASSERT_NO_FATAL_FAILURE(open_at(c.where, notice));
    if (!c.setting) {
      EXPECT_TRUE(notice.isEmpty()) << notice.toStdString();
    } else {
      EXPECT_TRUE(notice.contains(QString::fromStdString(c.file.string()))) << notice.toStdString();
      EXPECT_TRUE(notice.contains(QString::fromLatin1(c.setting) + QStringLiteral(": "))) << notice.toStdString();
    }
    app_.reset();
    settle();
    fs::remove(c.file);
    fs::remove(session_file());  // each case signs in through the form
  }
  // Said in the studio's language.
  calderix::testing::write_file(settings, R"({"language": "vi"})");
  calderix::testing::write_file(port, R"({"port": [5295]})");
  QString notice;
  ASSERT_NO_FATAL_FAILURE(open_at(Where::ApiManager, notice));
  EXPECT_TRUE(notice.startsWith(QStringLiteral("⚠️ Một số thiết lập trong ") + QString::fromStdString(port.string())))
      << notice.toStdString();
  EXPECT_TRUE(notice.endsWith(QStringLiteral("port: [5295] is not a port number"))) << notice.toStdString();
}

// A large port file cut off inside a text (a disk that filled up): the notice names the file
// and what was wrong in a line the screen can show, not the file's content.
TEST_F(SettingsFellBackTest, ABrokenLargePortFileGivesANoticeOfReadableLength) {
  const fs::path port = dir_.path() / ".cache" / "api_port.json";
  fs::create_directories(port.parent_path());
  calderix::testing::write_file(port, "{\"port\": \"" + std::string(200000, '5'));
  QString notice;
  ASSERT_NO_FATAL_FAILURE(open_at(Where::ApiManager, notice));
  EXPECT_TRUE(notice.contains(QString::fromStdString(port.string()))) << notice.left(300).toStdString();
  EXPECT_LT(notice.size(), 1000) << notice.left(300).toStdString();
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

// A member fixed by hand takes the Script Generator's notice away the next time the screen
// shows, as the port notice goes: no restart.
TEST_F(SettingsFellBackTest, TheScriptNoticeGoesOnceTheFileIsFixed) {
  const fs::path settings = config::settings_file();
  fs::create_directories(settings.parent_path());
  calderix::testing::write_file(settings, R"({"min_scenes": "five"})");
  QString ignored;
  ASSERT_NO_FATAL_FAILURE(open_at(Where::Dashboard, ignored));
  ASSERT_NO_FATAL_FAILURE(click_sidebar(*app_, QStringLiteral("script")));
  auto notice = [&] {
    auto* label = app_->current_screen()->findChild<QLabel*>(QStringLiteral("scriptSettingsNotice"));
    return label && !label->isHidden() ? label->text() : QString();
  };
  EXPECT_TRUE(notice().contains(QStringLiteral("min_scenes: ")));
  calderix::testing::write_file(settings, R"({"min_scenes": 5})");
  ASSERT_NO_FATAL_FAILURE(click_sidebar(*app_, QStringLiteral("home")));
  ASSERT_NO_FATAL_FAILURE(click_sidebar(*app_, QStringLiteral("script")));
  EXPECT_EQ(notice(), QString());
}

}  // namespace
}  // namespace calderix::ui
