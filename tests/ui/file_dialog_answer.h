#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <filesystem>

namespace calderix::testing {

// Answers a file dialog as a user does: the file's full path typed into its name field, then accepted.
// selectFile() is not enough: it leaves the name field alone once that field has focus, and focus
// arrives whenever the window manager gets round to it, so an accept could find no file and keep
// the dialog open.
inline bool answer_file_dialog(QFileDialog* dialog, const std::filesystem::path& file) {
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  if (!name) return false;
  name->setText(QString::fromStdString(file.string()));
  static_cast<QDialog*>(dialog)->accept();  // the dialog still checks the file is there
  return true;
}

}  // namespace calderix::testing
