// Settings files with a member of the wrong kind, as the studio opens them: the screen that
// shows the file's settings names the file and the settings that use their defaults now; a
// file that reads whole, with ordinary values (5.0 for a whole number, a member left out),
// says nothing.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "core/api/api_server.h"
#include "core/api/port_file.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/settings/ai_apis.h"
#include "ui/components/theme.h"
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
  void open_at(Where where, QString& notice, bool by_account = false) {
    // The saved language is read when the studio starts.
    i18n::reset_for_testing();
    i18n::init();
    script_login_ok();
    // by_account: keys and custom APIs filed by account, as the studio keeps them.
    auth::AuthService::Options ao;
    ao.base_url = server_.base_url();
    ao.session_file = session_file();
    ao.secrets = store_;
    ao.file_secrets_by_account = by_account;
    auth_ = std::make_unique<auth::AuthService>(ao);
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

  // Picks the language in the sidebar, as a user does.
  void pick_language(const char* code) {
    auto* picker = app_->findChild<QComboBox*>("sidebarLanguage");
    const int index = picker->findData(QString::fromLatin1(code));
    ASSERT_GE(index, 0);
    picker->setCurrentIndex(index);
    emit picker->activated(index);
    settle();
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
  // Said in the studio's language, what was wrong with each setting too.
  calderix::testing::write_file(settings, R"({"language": "vi"})");
  const struct {
    Where where;
    fs::path file;
    std::string text;
    QString ending;
  } said[] = {
      {Where::ApiManager, port, R"({"port": [5295]})", QStringLiteral("port: [5295] không phải là một số cổng")},
      {Where::ApiManager, port, R"({"port": 70000})", QStringLiteral("port: 70000 không nằm trong khoảng 1024 đến 65535")},
      {Where::CustomApis, custom, "[{" + api + R"(, "description": 5}])",
       QStringLiteral("description: 5 không phải là một đoạn văn bản")},
  };
  for (const auto& c : said) {
    SCOPED_TRACE(c.text);
    calderix::testing::write_file(c.file, c.text);
    if (c.file != port) calderix::testing::write_file(port, "{\"port\": " + closed + "}");
    QString notice;
    ASSERT_NO_FATAL_FAILURE(open_at(c.where, notice));
    EXPECT_TRUE(notice.startsWith(QStringLiteral("⚠️ Một số thiết lập trong ") + QString::fromStdString(c.file.string())))
        << notice.toStdString();
    EXPECT_TRUE(notice.endsWith(c.ending)) << notice.toStdString();
    app_.reset();
    settle();
    fs::remove(c.file);
    fs::remove(session_file());
  }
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

namespace calderix::ui {
namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The copies kept beside `file` ("<name>.corrupt-…").
std::vector<fs::path> copies_of(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind(file.filename().string() + ".corrupt-", 0) == 0) out.push_back(e.path());
  return out;
}

// A hand edit that left a trailing comma: the screen that uses the file says it could not be
// read and where its copy is kept, the file stays as it was (a save does not write over it),
// and the notice stays until the file is fixed.
TEST_F(SettingsFellBackTest, AFileThatDoesNotParseIsNamedWithItsCopyAndNotWrittenOver) {
  const fs::path cache = dir_.path() / ".cache";
  const fs::path settings = config::settings_file();
  const fs::path shared = cache / "custom_ai_apis.json";
  const fs::path own = settings::custom_ai_apis_file(cache, "bea");
  const std::string settings_text =
      R"({"language": "vi", "min_scenes": 5, "program_paths": {"ffmpeg": "/opt/ff/ffmpeg"}, "api_key": "AIzaOLD-KEY",})";
  const std::string list_text = R"([{"id": "a1", "name": "Mine", "api_key": "", "endpoint": "https://mine.example/v1"},])";
  struct Case {
    Where where;
    fs::path file;
    std::string text;
  } cases[] = {
      {Where::Dashboard, settings, settings_text},
      {Where::CustomApis, own, list_text},
      {Where::CustomApis, shared, list_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    fs::create_directories(c.file.parent_path());
    calderix::testing::write_file(c.file, c.text);
    QString notice;
    ASSERT_NO_FATAL_FAILURE(open_at(c.where, notice, true));
    auto kept = copies_of(c.file);
    ASSERT_EQ(kept.size(), 1u) << notice.toStdString();
    EXPECT_EQ(read_bytes(kept[0]), c.text);
    EXPECT_EQ(read_bytes(c.file), c.text);  // left in place until it is fixed
    const QString line = QStringLiteral("⚠️ ") + QString::fromStdString(c.file.string()) +
                         QStringLiteral(" could not be read: kept as ") + QString::fromStdString(kept[0].filename().string()) +
                         QStringLiteral("; the defaults are used until it is fixed.");
    EXPECT_TRUE(notice.contains(line)) << notice.toStdString();

    if (c.where == Where::Dashboard) {
      // The Script Generator, whose options and old key are in the file, says the same.
      ASSERT_NO_FATAL_FAILURE(click_sidebar(*app_, QStringLiteral("script")));
      auto* script = app_->current_screen()->findChild<QLabel*>(QStringLiteral("scriptSettingsNotice"));
      ASSERT_NE(script, nullptr);
      EXPECT_FALSE(script->isHidden());
      EXPECT_TRUE(script->text().contains(line)) << script->text().toStdString();
      // Picking a language does not write over the file.
      ASSERT_NO_FATAL_FAILURE(pick_language("vi"));
      EXPECT_EQ(i18n::get_current_language(), "vi");
      ASSERT_NO_FATAL_FAILURE(click_sidebar(*app_, QStringLiteral("home")));
      auto* home = app_->current_screen()->findChild<QLabel*>(QStringLiteral("homeNotice"));
      ASSERT_NE(home, nullptr);
      EXPECT_FALSE(home->isHidden());
      EXPECT_TRUE(home->text().contains(QString::fromStdString(kept[0].filename().string()))) << home->text().toStdString();
    } else {
      // Save All does not write the empty list over it; the user did not touch the list, so
      // it is no failure of the save (Save All names the list once it was changed).
      auto* dialog = app_->findChild<SettingsDialog*>();
      auto* save = dialog->findChild<QPushButton*>("saveAllButton");
      ASSERT_NE(save, nullptr);
      QTest::mouseClick(save, Qt::LeftButton);
      WAIT_UNTIL(save->isEnabled());
      EXPECT_TRUE(dialog->last_save_ok()) << dialog->message().toStdString();
    }
    EXPECT_EQ(read_bytes(c.file), c.text);
    EXPECT_EQ(copies_of(c.file).size(), 1u);  // kept once, however often it is read
    app_.reset();
    settle();
    fs::remove(session_file());
    // Opened again, the notice is still there; fixed by hand, it goes.
    ASSERT_NO_FATAL_FAILURE(open_at(c.where, notice, true));
    EXPECT_TRUE(notice.contains(QString::fromStdString(kept[0].filename().string()))) << notice.toStdString();
    EXPECT_EQ(copies_of(c.file).size(), 1u);
    app_.reset();
    settle();
    fs::remove(session_file());
    std::string fixed = c.text;
    fixed.erase(fixed.rfind(','), 1);
    calderix::testing::write_file(c.file, fixed);
    ASSERT_NO_FATAL_FAILURE(open_at(c.where, notice, true));
    EXPECT_FALSE(notice.contains(QStringLiteral("could not be read: kept as"))) << notice.toStdString();
    app_.reset();
    settle();
    fs::remove(session_file());
    for (const auto& k : copies_of(c.file)) fs::remove(k);
    fs::remove(c.file);
    fs::remove(own);
  }
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

// Under Xvfb with CALDERIX_SCREENSHOT_DIR set: the dashboard, the Script Generator and the
// AI APIs tab with files that do not parse, at both sizes in both languages.
TEST_F(SettingsFellBackTest, UnreadableFileNoticesShots) {
  const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);
  const fs::path cache = dir_.path() / ".cache";
  fs::create_directories(cache);
  calderix::testing::write_file(config::settings_file(), R"({"language": "vi", "min_scenes": 5,})");
  calderix::testing::write_file(cache / "custom_ai_apis.json", R"([{"id": "a1", "name": "Mine"},])");
  for (const char* lang : {"en", "vi"})
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      const QString tag = QStringLiteral("%1_%2x%3").arg(lang).arg(size.width()).arg(size.height());
      QString notice;
      ASSERT_NO_FATAL_FAILURE(open_at(Where::Dashboard, notice, true));
      app_->resize(size);
      ASSERT_NO_FATAL_FAILURE(pick_language(lang));
      ASSERT_NO_FATAL_FAILURE(click_sidebar(*app_, QStringLiteral("script")));
      ASSERT_NO_FATAL_FAILURE(click_sidebar(*app_, QStringLiteral("home")));
      app_->grab().save(dir + "/unreadable_home_" + tag + ".png");
      ASSERT_NO_FATAL_FAILURE(click_sidebar(*app_, QStringLiteral("script")));
      app_->grab().save(dir + "/unreadable_script_" + tag + ".png");
      auto* card = app_->findChild<QWidget*>("userCard");
      QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
      settle();
      auto* dialog = app_->findChild<SettingsDialog*>();
      ASSERT_NE(dialog, nullptr);
      WAIT_UNTIL(dialog->findChild<QWidget*>("customApisNotice"));
      dialog->findChildren<QPushButton*>("settingsTabButton").at(2)->click();
      settle();
      dialog->grab().save(dir + "/unreadable_custom_" + tag + ".png");
      app_.reset();
      settle();
      fs::remove(session_file());
    }
}

}  // namespace
}  // namespace calderix::ui
