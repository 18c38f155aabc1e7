// Every screen of the studio, with the user's data equal to interface texts of both languages,
// switched each way: no text of the old language is left on any widget (shown or hidden), and
// the user's data is as it was.
#include <QTest>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "studio/bots/bot_manager.h"
#include "ui/app/mosswick_app.h"
#include "ui/app/screens.h"
#include "ui/language_left.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

const QStringList kUserData = {"Cancel", "Delete", "Start", "Completed", "Run", "Stop", "Settings", "Male", "Xóa", "Hủy"};
const char* const kScreens[] = {"home", "transcript", "script", "tts", "subtitle", "sheets", "workflow", "my_bots", "market",
                                "api_manager"};

TEST_F(ShellTest, EverySwitchLeavesNoTextOfTheOldLanguage) {
  auto& bots = bots::bot_manager();
  const json doc = {{"nodes", json::array()}, {"connections", json::array()}};
  auto completed = bots.create_bot("Completed", doc, bots::BotValues{.description = "Run"});
  bots.create_bot("Hủy", doc, bots::BotValues{.description = "Stop"});
  const auto run = bots.record_execution_start(completed.id);
  bots.record_execution_finish(run.id, bots::ExecutionStatus::Completed, {"📝 Completed", "Xóa"}, "Completed");

  script_login_ok();
  make_auth();
  MosswickApp::Options o;
  o.auth = auth_.get();
  o.screens = builtin_screen_factories();
  auto app = std::make_unique<MosswickApp>(o, nullptr);
  app->resize(1280, 800);
  app->show();
  ASSERT_NO_FATAL_FAILURE(sign_in_through_form(*app));
  for (const char* key : kScreens) ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, key));
  for (const char* lang : {"vi", "en"}) {
    SCOPED_TRACE(lang);
    ASSERT_NO_FATAL_FAILURE(change_language(*app, lang));
    std::set<std::string> left;
    for (const char* key : kScreens) {
      ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, key));
      for (const QString& line : QString::fromStdString(language_left(app.get(), kUserData)).split('\n', Qt::SkipEmptyParts))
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
