// The dashboard over the studio's own bot store when bot_history.json holds a run record
// that cannot be read: the first screen counts the run that loaded and says why one is
// missing, My Bots still says it when visited, and a language change says it again in the
// new language. Under CALDERIX_SCREENSHOT_DIR, the dashboard is grabbed at 1280 x 800 and
// 1000 x 700 in English and Vietnamese.
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "core/config.h"
#include "core/i18n.h"
#include "studio/bots/bot_manager.h"
#include "ui/components/theme.h"
#include "ui/home/home_view.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class DashboardNoticeTest : public ShellTest {
 protected:
  static QStringList stat_values(QWidget* root) {
    QStringList out;
    for (auto* l : root->findChildren<QLabel*>(QStringLiteral("statValue")))
      if (!l->isHidden()) out << l->text();
    return out;
  }
  // The notice's text when it is shown on the screen, else empty.
  static QString shown_notice(QWidget* screen, const char* name) {
    auto* l = screen ? screen->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return l && l->isVisibleTo(screen) ? l->text() : QString();
  }
  void shoot(MosswickApp& app, const QString& name) {
    const QString shots = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
    if (shots.isEmpty()) return;
    QTest::qWait(200);
    app.grab().save(shots + QStringLiteral("/%1.png").arg(name));
  }
};

TEST_F(DashboardNoticeTest, AnUnreadableRunRecordIsSaidOnTheDashboardAndStillInMyBots) {
  const auto cache = dir_.path() / ".cache";
  std::filesystem::create_directories(cache);
  const json good = {{"id", "run-1"},  {"bot_id", "bot-1"},          {"bot_name", "Morning news"},
                     {"status", "completed"}, {"started_at", "2026-01-09T07:30:00"},
                     {"finished_at", "2026-01-09T07:31:00"}, {"logs", json::array()},
                     {"result_summary", "Workflow executed successfully"}};
  json bad = good;
  bad["id"] = "run-2";
  bad.erase("bot_id");
  calderix::testing::write_file(cache / "bot_history.json", json::array({good, bad}).dump(2));
  apply_dark_theme(*qApp);
  // The studio's process-wide store reads the file when it is made: made again here, after
  // the file was written, whatever tests ran before in this process.
  bots::remake_bot_manager_for_testing();

  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  ASSERT_EQ(bots::bot_manager().history_file(), cache / "bot_history.json");
  ASSERT_EQ(app->current_view(), "home");
  auto* home = qobject_cast<HomeView*>(app->current_screen());
  ASSERT_TRUE(home);
  ASSERT_EQ(stat_values(home).size(), 6);
  EXPECT_EQ(stat_values(home)[4], "1");  // Bot Runs
  const QString said = shown_notice(home, "homeNotice");
  EXPECT_TRUE(said.contains("1 run record(s) in bot_history.json could not be read and were left out. "
                            "The file as it was is kept in "))
      << said.toStdString();
  const QString kept = said.section(QStringLiteral(" kept in "), 1).chopped(1);
  EXPECT_TRUE(!kept.isEmpty() && std::filesystem::exists(kept.toStdString())) << kept.toStdString();
  shoot(*app, "dashboard_notice_en_1280x800");

  // My Bots says the same line; the dashboard did not take it from there.
  click_sidebar(*app, "my_bots");
  EXPECT_EQ(shown_notice(app->current_screen(), "botsNotice").toStdString(), said.toStdString());
  shoot(*app, "my_bots_notice_en_1280x800");

  // Back on the dashboard the count is still explained.
  click_sidebar(*app, "home");
  EXPECT_EQ(shown_notice(app->current_screen(), "homeNotice").toStdString(), said.toStdString());

  // Translated where it stands: the dashboard says it in Vietnamese.
  ASSERT_NO_FATAL_FAILURE(change_language(*app, "vi"));
  click_sidebar(*app, "home");
  const QString vi = shown_notice(app->current_screen(), "homeNotice");
  EXPECT_TRUE(vi.contains("1 bản ghi lần chạy trong bot_history.json không đọc được và đã bị bỏ qua. "
                          "Tệp gốc được giữ lại tại " + kept))
      << vi.toStdString();
  shoot(*app, "dashboard_notice_vi_1280x800");
  app->resize(1000, 700);
  settle();
  shoot(*app, "dashboard_notice_vi_1000x700");
  ASSERT_NO_FATAL_FAILURE(change_language(*app, "en"));
  click_sidebar(*app, "home");
  shoot(*app, "dashboard_notice_en_1000x700");
}

// settings.json broken by hand while the studio speaks Vietnamese: the dashboard says the
// language is not saved and offers the way out; starting from the defaults keeps the file as
// it was in its copy, saves the language in use, and the notice goes.
TEST_F(DashboardNoticeTest, ABrokenSettingsFileHasAWayOutOnTheDashboard) {
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  ASSERT_NO_FATAL_FAILURE(change_language(*app, "vi"));
  const std::string broken = R"({"language": "vi", "min_scenes": 5,})";
  calderix::testing::write_file(config::settings_file(), broken);
  ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, "script"));
  ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, "home"));
  QWidget* home = app->current_screen();
  const QString said = shown_notice(home, "homeNotice");
  EXPECT_TRUE(said.contains(QString::fromStdString(i18n::t("common.languageUnsaved", "")))) << said.toStdString();
  auto* way_out = home->findChild<QWidget*>("homeSettingsWayOut");
  ASSERT_NE(way_out, nullptr);
  ASSERT_TRUE(way_out->isVisibleTo(home));
  QTest::mouseClick(way_out->findChild<QPushButton*>("startFromDefaults"), Qt::LeftButton);
  // The line of the file goes (a line of another store, such as the run history, may stay).
  EXPECT_FALSE(shown_notice(home, "homeNotice").contains(QString::fromStdString(config::settings_file().string())))
      << shown_notice(home, "homeNotice").toStdString();
  EXPECT_FALSE(way_out->isVisibleTo(home));
  EXPECT_EQ(json::parse(calderix::testing::read_file(config::settings_file())), json({{"language", "vi"}}));
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(config::settings_file().parent_path()))
    kept = kept || (e.path().filename().string().starts_with("settings.json.corrupt-") &&
                    calderix::testing::read_file(e.path()) == broken);
  EXPECT_TRUE(kept);
  ASSERT_NO_FATAL_FAILURE(change_language(*app, "en"));
}

}  // namespace
}  // namespace calderix::ui
