// Inside the studio: the sidebar key "script" builds the Script Generator screen, which is
// kept across navigation with what the user typed. With CALDERIX_SCREENSHOT_DIR set (under
// Xvfb) it also saves the screen inside the studio at 1280x800 and 1000x700.
#include <QPlainTextEdit>
#include <QPointer>

#include "script_fixture.h"
#include "ui/app/mosswick_app.h"
#include "ui/components/theme.h"
#include "ui/login/login_view.h"
#include "ui/script/script_generator_view.h"

namespace calderix::ui::script {
namespace {

using namespace testing;

class ScriptStudioTest : public ShellTest {};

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

}  // namespace
}  // namespace calderix::ui::script
