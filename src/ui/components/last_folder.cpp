/*
 * Keeps one folder per dialog kind in the client storage, stored as an absolute path and checked
 * against the disk only when read, so an entry whose drive is missing stays and works again once
 * the drive is back.
 */
#include "ui/components/last_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/config.h"
#include "ui/components/client_storage.h"

namespace calderix::ui {
namespace {

QString storage_key(const QString& kind) { return QStringLiteral("last_folder/") + kind; }

}  // namespace

QString last_folder(const QString& kind) {
  const QString kept = client_storage()->value(storage_key(kind)).toString();
  // A folder removed or unplugged since falls back, as the dialog would show nothing there.
  if (!kept.isEmpty() && QFileInfo(kept).isDir()) return kept;
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
  return QString::fromStdU16String(config::home_dir().u16string());
}

void remember_folder(const QString& kind, const QString& chosen, bool chosen_is_folder) {
  if (chosen.isEmpty()) return;
  const QFileInfo info(chosen);
  // The caller's flag decides, not the disk: "/clips/a" is kept whole as a folder, but as a file
  // it gives "/clips".
  const QString folder = chosen_is_folder ? info.absoluteFilePath() : info.absolutePath();
  client_storage()->setValue(storage_key(kind), folder);
}

}  // namespace calderix::ui
