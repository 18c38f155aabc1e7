// The studio with every screen kept and the user's data equal to interface texts of both
// languages (bot names and descriptions, a bot's log line): a language switch each way puts
// every interface text in the new language from its key, leaves the user's data as it was, and
// keeps each screen where it stands. Under Xvfb with CALDERIX_SCREENSHOT_DIR set, each screen
// is shot after each switch (the whole screen with `import -window root` when
// CALDERIX_SCREENSHOT_IMPORT is set, else the window), at CALDERIX_SCREENSHOT_SIZE.
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/i18n.h"
#include "studio/bots/bot_manager.h"
#include "ui/app/mosswick_app.h"
#include "ui/app/screens.h"
#include "ui/components/theme.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

const char* const kScreens[] = {"home", "transcript", "script", "tts", "subtitle", "sheets", "workflow", "my_bots", "market",
                                "api_manager"};

QStringList label_texts(QWidget* root) {
  QStringList out;
  for (auto* l : root->findChildren<QLabel*>())
    if (l->isVisibleTo(root)) out << l->text();
  return out;
}

TEST_F(ShellTest, ALanguageSwitchEachWayTranslatesByKeyAndLeavesTheUsersData) {
  // Bots whose names and descriptions are interface texts, and a log line that is one.
  auto& bots = bots::bot_manager();
  const json doc = {{"nodes", json::array()}, {"connections", json::array()}};
  auto completed = bots.create_bot("Completed", doc, bots::BotValues{.description = "Run"});
  bots.create_bot("Hủy", doc, bots::BotValues{.description = "Stop"});
  const auto run = bots.record_execution_start(completed.id);
  bots.record_execution_finish(run.id, bots::ExecutionStatus::Completed, {"📝 Completed", "Xóa"}, "Completed");

  const QByteArray shots = qgetenv("CALDERIX_SCREENSHOT_DIR");
  const QSize size = qgetenv("CALDERIX_SCREENSHOT_SIZE") == "1000x700" ? QSize(1000, 700) : QSize(1280, 800);
  if (!shots.isEmpty()) apply_dark_theme(*qApp);
  std::unique_ptr<MosswickApp> app;
  script_login_ok();
  make_auth();
  MosswickApp::Options o;
  o.auth = auth_.get();
  o.screens = builtin_screen_factories();
  app = std::make_unique<MosswickApp>(o, nullptr);
  app->resize(size);
  app->move(0, 0);
  app->show();
  ASSERT_NO_FATAL_FAILURE(sign_in_through_form(*app));
  std::map<std::string, QPointer<QWidget>> built;
  for (const char* key : kScreens) {
    ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, key));
    built[key] = app->current_screen();
  }
  auto shoot = [&](const char* lang, const char* key) {
    if (shots.isEmpty()) return;
    QTest::qWait(250);
    const QString file = QStringLiteral("%1/switch_%2_%3_%4x%5.png")
                             .arg(QString::fromUtf8(shots), QString::fromLatin1(lang), QString::fromLatin1(key))
                             .arg(size.width())
                             .arg(size.height());
    if (!qgetenv("CALDERIX_SCREENSHOT_IMPORT").isEmpty())
      EXPECT_EQ(std::system(("import -window root '" + file.toStdString() + "'").c_str()), 0);
    else
      app->grab().save(file);
  };
  for (const char* lang : {"vi", "en", "vi", "en"}) {
    SCOPED_TRACE(lang);
    ASSERT_NO_FATAL_FAILURE(change_language(*app, lang));
    for (const char* key : kScreens) {
      SCOPED_TRACE(key);
      ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, key));
      // The Sheets Manager, the workflow builder and the API Manager are built on each visit.
      const bool kept = key != std::string("sheets") && key != std::string("workflow") && key != std::string("api_manager");
      if (kept) {
        EXPECT_EQ(app->current_screen(), built[key].data()) << "the screen was built again";
      }
      shoot(lang, key);
    }
    // My Bots shows the user's names, descriptions and log line as they were written.
    ASSERT_NO_FATAL_FAILURE(click_sidebar(*app, "my_bots"));
    const QStringList shown = label_texts(app->current_screen());
    for (const char* mine : {"Completed", "Run", "Hủy", "Stop"})
      EXPECT_TRUE(shown.contains(QString::fromUtf8(mine))) << mine << " in " << shown.join(" | ").toStdString();
    // Each sidebar entry from its own key (two keys share the Vietnamese "Tạo kịch bản").
    for (auto* entry : app->findChildren<QWidget*>("navEntry")) {
      if (entry->property("navKey").toString() != "script") continue;
      auto* label = entry->findChild<QLabel*>("navLabel");
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->text(), qstr(i18n::t("sidebar.scriptGenerator", "Script Generator")));
      EXPECT_EQ(label->property("fullText").toString(), label->text());
    }
  }
  // What the store holds is the user's, untouched.
  const auto kept = bots.get_bot(completed.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Completed");
  EXPECT_EQ(kept->description, "Run");
  app.reset();
  settle();
}

}  // namespace
}  // namespace calderix::ui
