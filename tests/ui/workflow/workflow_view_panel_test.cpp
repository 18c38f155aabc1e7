// The workflow editor's settings panel acting as a user: numbers, dependent settings, JSON
// settings, the label, and the file and folder pickers.
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <fstream>

#include "ui/file_dialog_answer.h"
#include "ui/workflow/workflow_view_fixture.h"
#include "workflow/values.h"

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

class PropertyPanelTest : public WorkflowViewTest {};

TEST_F(PropertyPanelTest, NumberFieldsStoreOnlyFiniteNumbers) {
  auto sleep = view_->add_node("sleep");
  select_card(*sleep);
  struct Case {
    const char* typed;
    Json stored;
  };
  const Case cases[] = {
      {"5", 5.0},  {"2.5", 2.5}, {"", 0.0},     {"nan", 0.0}, {"inf", 0.0},
      {"-Infinity", 0.0}, {"1e999", 0.0}, {"12abc", 0.0}, {"1e3", 1000.0},
  };
  for (const auto& c : cases) {
    auto* edit = field<QLineEdit>("delay_seconds");
    // Start each case from zero so a refused text shows as "unchanged".
    sleep->config.set("delay_seconds", 0.0);
    // Pasted whole: typed one key at a time, "1e999" would pass through "1e99".
    edit->selectAll();
    edit->insert(QString::fromLatin1(c.typed));
    if (!*c.typed) edit->del();
    EXPECT_EQ(sleep->config.get("delay_seconds"), c.stored) << c.typed;
    EXPECT_TRUE(sleep->config.get("delay_seconds").is_number_float()) << c.typed;
  }
  EXPECT_FALSE(PropertyEditor::parse_number(QStringLiteral("nan")));
  EXPECT_EQ(PropertyEditor::parse_number(QStringLiteral(" 7 ")), 7.0);
}

TEST_F(PropertyPanelTest, DependentSettingsRedrawThePanelAfterTheEditReturns) {
  auto ff = view_->add_node("ffmpeg_command");
  select_card(*ff);
  auto* combo = field<QComboBox>("preset");
  ASSERT_NE(combo, nullptr);
  combo->setFocus();
  const int builds = view_->property_editor()->build_count();
  QPointer<QComboBox> old(combo);
  int index = combo->findData(QStringLiteral("extract_audio"));
  ASSERT_GE(index, 0);
  combo->setCurrentIndex(index);
  emit combo->activated(index);
  // Still alive right after its own signal: the redraw waits for the event loop.
  EXPECT_FALSE(old.isNull());
  EXPECT_EQ(view_->property_editor()->build_count(), builds);
  EXPECT_EQ(ff->config.get("preset"), "extract_audio");
  EXPECT_NE(workflow::text_of(ff->config.get("command")).find("-vn"), std::string::npos);
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(view_->property_editor()->build_count(), builds + 1);
  auto* command = field<QPlainTextEdit>("command");
  EXPECT_NE(command->toPlainText().indexOf(QStringLiteral("-vn")), -1);
  EXPECT_EQ(QApplication::focusWidget(), view_->property_editor()->field_widget("preset"));
  // An edit without dependent settings does not redraw.
  QTest::keyClicks(field<QLineEdit>("output_suffix"), "x");
  QApplication::processEvents();
  EXPECT_EQ(view_->property_editor()->build_count(), builds + 1);
}

TEST_F(PropertyPanelTest, JsonSettingsAreEditedAsJsonAndStoredOnlyWhenValid) {
  auto tmpl = view_->add_node("text_template");
  tmpl->config.set("template", Json{{"greeting", "hi"}});
  select_card(*tmpl);
  auto* edit = field<QPlainTextEdit>("template");
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->property("json").toBool());
  EXPECT_EQ(Json::parse(edit->toPlainText().toStdString()), (Json{{"greeting", "hi"}}));
  edit->setPlainText(QStringLiteral("{\"greeting\": "));
  EXPECT_EQ(tmpl->config.get("template"), (Json{{"greeting", "hi"}}));
  auto* error = view_->property_editor()->findChild<QLabel*>(QStringLiteral("field_template_error"));
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->isHidden());
  edit->setPlainText(QStringLiteral("[1, {\"a\": null}]"));
  EXPECT_EQ(tmpl->config.get("template"), Json::parse("[1, {\"a\": null}]"));
  EXPECT_TRUE(error->isHidden());
}

TEST_F(PropertyPanelTest, LabelIsStoredTrimmedAndShownOnTheCard) {
  auto n = view_->add_node("manual_input");
  select_card(*n);
  auto* label = view_->property_editor()->findChild<QLineEdit*>(QStringLiteral("nodeLabel"));
  ASSERT_NE(label, nullptr);
  QTest::keyClicks(label, "  Source text  ");
  EXPECT_EQ(n->label, "Source text");
  EXPECT_EQ(label->text(), QStringLiteral("  Source text  "));
  EXPECT_EQ(canvas()->card(n->id)->title(), QStringLiteral("Source text"));
  label->clear();
  QTest::keyClicks(label, " ");
  EXPECT_EQ(canvas()->card(n->id)->title(), QStringLiteral("Manual Input"));
  // Checkbox and boolean settings get no control.
  EXPECT_EQ(view_->property_editor()->field_widget("skip_empty"), nullptr);
  EXPECT_NE(view_->property_editor()->field_widget("text"), nullptr);
  // A tap on empty canvas ends the selection.
  click_at(QPointF(900, 600));
  EXPECT_EQ(view_->selected_node(), nullptr);
  EXPECT_EQ(view_->property_editor()->field_widget("text"), nullptr);
}

// Browse opens the file or folder picker; a chosen path fills the field and the setting, a
// cancelled pick changes nothing.
TEST_F(PropertyPanelTest, BrowsePicksAFileOrAFolderAndCancelKeepsTheSetting) {
  const auto clip = out_dir_ / "clip one.mp4";
  std::ofstream(clip) << "x";
  struct Case {
    const char* type;
    const char* setting;
    std::filesystem::path pick;  // empty: cancel
  };
  const Case cases[] = {{"folder_selector", "folder_path", out_dir_},
                        {"file_reader", "file_path", clip},
                        {"file_reader", "file_path", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.pick.string());
    auto node = view_->add_node(c.type);
    select_card(*node);
    node->config.set(c.setting, "before");
    auto* edit = field<QLineEdit>(c.setting);
    ASSERT_NE(edit, nullptr);
    auto* browse = view_->property_editor()->findChild<QPushButton*>(edit->objectName() + QStringLiteral("_browse"));
    ASSERT_NE(browse, nullptr);
    bool answered = false;
    // The picker is modal: answer it from the event loop once it is up.
    std::function<void()> answer = [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) {
        QTimer::singleShot(20, answer);
        return;
      }
      answered = true;
      if (c.pick.empty()) {
        dialog->reject();
        return;
      }
      calderix::testing::answer_file_dialog(dialog, c.pick);
    };
    QTimer::singleShot(0, answer);
    QTest::mouseClick(browse, Qt::LeftButton);
    EXPECT_TRUE(answered);
    if (c.pick.empty()) {
      EXPECT_EQ(node->config.get(c.setting), "before");
    } else {
      EXPECT_EQ(std::filesystem::path(edit->text().toStdString()), c.pick);
      EXPECT_EQ(std::filesystem::path(workflow::text_of(node->config.get(c.setting))), c.pick);
    }
  }
}

}  // namespace
}  // namespace calderix::ui
