// Dialogs in the studio's language: Qt's own file dialog (Qt ships no Vietnamese for it, so
// its texts come from the studio's locale files) and the AI Workflow Assistant, in Vietnamese
// and back in English after a switch.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "ui/components/retranslate.h"
#include "ui/english_left.h"
#include "ui/shell_fixture.h"
#include "ui/workflow/ai_assistant/ai_workflow_dialog.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class DialogTextsTest : public ShellTest {
 protected:
  void TearDown() override {
    i18n::set_language("en");
    retranslate_application();
    ShellTest::TearDown();
  }
};

QString label_text(QWidget* root, const char* name) {
  auto* l = root->findChild<QLabel*>(QString::fromLatin1(name));
  return l ? l->text() : QStringLiteral("<no %1>").arg(QString::fromLatin1(name));
}

TEST_F(DialogTextsTest, QtsFileDialogSpeaksTheStudiosLanguage) {
  i18n::set_language("vi");
  retranslate_application();
  QFileDialog dialog(nullptr, QString(), QString::fromStdString(dir_.path().string()));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.show();
  settle();
  EXPECT_EQ(label_text(&dialog, "lookInLabel"), "Tìm trong:");
  EXPECT_EQ(label_text(&dialog, "fileNameLabel"), "&Tên tệp:");
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  ASSERT_TRUE(buttons);
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "Hủy");
  EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text(), "&Mở");
  EXPECT_EQ(english_left(&dialog), "");

  i18n::set_language("en");
  retranslate_application();
  settle();
  EXPECT_EQ(label_text(&dialog, "lookInLabel"), "Look in:");
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "Cancel");
}

TEST_F(DialogTextsTest, TheAssistantDialogIsInVietnamese) {
  i18n::set_language("vi");
  AIWorkflowDialog dialog(nullptr, nullptr, [](market::Json) {});
  dialog.show();
  settle();
  EXPECT_EQ(english_left(&dialog), "");
  EXPECT_EQ(dialog.windowTitle(), "✨ Trợ lý quy trình AI");
  QPushButton* generate = dialog.findChild<QPushButton*>("generateButton");
  ASSERT_TRUE(generate);
  EXPECT_EQ(generate->text(), "Tạo");
}

}  // namespace
}  // namespace calderix::ui
