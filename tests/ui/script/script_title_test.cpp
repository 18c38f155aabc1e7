// The generator's header names the script as the editor holds it: an edit of the title in
// the editor shows there at once.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>

#include "script_fixture.h"
#include "ui/app/mosswick_app.h"
#include "ui/script/script_generator_view.h"

namespace calderix::ui::script {
namespace {

using namespace testing;

// Generates a script against the fixture's local server, then retypes its title in the editor and
// checks that the header label and the script's own value both follow.
class ScriptTitleTest : public ShellTest {};

TEST_F(ScriptTitleTest, TheHeaderFollowsAnEditedTitle) {
  qputenv("CALDERIX_GEMINI_URL", QByteArray::fromStdString(server_.base_url()));
  server_.on("POST", kGenPath,
             gemini_text(R"({"title": "The Lantern Fox", "content": [{"segmentId": "seg_1", "content": "Dawn."}]})"));
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  click_sidebar(*app, "script");
  QPointer<ScriptGeneratorView> view = qobject_cast<ScriptGeneratorView*>(app->current_screen());
  ASSERT_FALSE(view.isNull());
  child<QPlainTextEdit>(view, "storyText")->setPlainText("A story.");
  type_into(view, "apiKey", "k-123");
  click(view, "generate");
  // The editor is searched below, so the wait needs it to exist as well as the loading to be over.
  WAIT_UNTIL(!view->is_loading() && view->editor() != nullptr);
  auto* header = child<QLabel>(view, "scriptTitle");
  EXPECT_EQ(header->text(), "Script: The Lantern Fox");
  // The header label and this field share an object name; the widget type and the parent searched
  // tell them apart.
  auto* field = child<QLineEdit>(view->editor(), "scriptTitle");
  // With everything selected, the first key replaces the old title instead of adding to it.
  field->selectAll();
  QTest::keyClicks(field, "The Lantern Owl");
  // Read right after the last key with no wait, so the header has to change as the typing happens.
  EXPECT_EQ(header->text(), "Script: The Lantern Owl");
  EXPECT_EQ(view->editor()->get_script()->value("title", ""), "The Lantern Owl");
  qunsetenv("CALDERIX_GEMINI_URL");
}

}  // namespace
}  // namespace calderix::ui::script
