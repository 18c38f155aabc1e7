/*
 * Puts one warning in front of the user and answers true when the `action` button was the one
 * clicked. `exec` blocks until the box closes, so the caller can replace the work right after the
 * answer.
 */
#include "ui/components/replace_question.h"

#include <QMessageBox>
#include <QPushButton>

#include "ui/components/texts.h"

namespace calderix::ui {

bool confirm_replacing(QWidget* parent, const QString& lost, const QString& action, bool says_where) {
  QMessageBox box(QMessageBox::Warning, tr_text("common.replaceTitle", "Replace work kept only in memory?"),
                  says_where ? lost
                             : lost + QStringLiteral("\n\n") +
                                   tr_text("common.replaceLost", "It is on no file yet, and lost if you go on."),
                  QMessageBox::NoButton, parent);
  box.setObjectName(QStringLiteral("replaceConfirmDialog"));
  auto* go = box.addButton(action, QMessageBox::DestructiveRole);
  go->setObjectName(QStringLiteral("replaceConfirmGo"));
  auto* cancel = box.addButton(tr_text("common.cancel", "Cancel"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("replaceConfirmCancel"));
  // Cancel answers both Enter and Escape, so a reflex key press keeps the work.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == go;
}

}  // namespace calderix::ui
