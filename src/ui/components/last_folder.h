#pragma once
// Where a file dialog opens: the folder the user last chose a file (or folder) in with a
// dialog of the same kind, kept in the client storage; else their Documents, else home.
// Never the studio's own folder, which is where a bare dialog would start.
#include <QString>

namespace calderix::ui {

// `kind` names the dialog kind ("workflow_files", "node_file", "node_folder").
QString last_folder(const QString& kind);
// Keeps the folder of `chosen` (a file's folder; a chosen folder itself) for `kind`.
// An empty `chosen` (a cancelled dialog) keeps what was kept.
void remember_folder(const QString& kind, const QString& chosen, bool chosen_is_folder = false);

}  // namespace calderix::ui
