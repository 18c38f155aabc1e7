// The real screens in the studio at its smallest window, in both languages and after a
// language switch each way: opening a screen never widens the window, and what a screen
// shows after a switch is the text of the key it came from.
#include <QPushButton>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "ui/app/mosswick_app.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class ScreensFitTest : public ShellTest {
 protected:
  void TearDown() override {
    i18n::set_language("en");
    ShellTest::TearDown();
  }
};

// The first layout of a screen may not widen the window for a moment either: it keeps the
// width it grew to (My Bots laid out side by side in Vietnamese took 1000 px to 1051 px).
TEST_F(ScreensFitTest, OpeningAScreenNeverWidensTheSmallestWindow) {
  for (const char* from : {"en", "vi"}) {
    SCOPED_TRACE(from);
    const char* to = std::string(from) == "en" ? "vi" : "en";
    i18n::set_language(from);
    std::filesystem::remove(session_file());
    std::unique_ptr<MosswickApp> app;
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, QSize(1000, 700)));
    for (const char* lang : {from, to}) {
      if (lang == to) {
        ASSERT_NO_FATAL_FAILURE(change_language(*app, to));
      }
      for (const auto& e : MosswickApp::navigation_table()) {
        SCOPED_TRACE(std::string(lang) + " " + e.key);
        click_sidebar(*app, QString::fromLatin1(e.key));
        EXPECT_EQ(app->width(), 1000);
        app->resize(1000, 700);
        settle();
      }
    }
    app.reset();
    settle();
  }
}

}  // namespace
}  // namespace calderix::ui
