#pragma once
// How workflow documents get in and out of the editor: quick save and load, export and
// import, Save as Bot, a bot handed over by My Bots, the assistant's result, and the
// custom node designer. Every way in stages the document first (the loading routine), so
// a document that cannot be read leaves the canvas as it was and says why.
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "core/util/secrets.h"
#include "ui/components/snack_kind.h"
#include "workflow/node_model.h"

namespace calderix::ui {

class Navigator;
class WorkflowView;

struct FileActionOptions {
  std::shared_ptr<SecretStore> secrets;  // null: the process-wide credential store
  // File pickers; null: the platform's dialogs. An empty answer means cancelled.
  std::function<QString(QWidget* parent)> pick_export_path;
  std::function<QString(QWidget* parent)> pick_import_path;
  // The custom node folder for the designer; empty: ~/.calderix/custom_nodes.
  std::string custom_node_folder;
};

// Connects the toolbar's file, bot and designer actions of `view`, and takes over a bot
// that My Bots put into the page session (load_bot_id, load_bot_workflow_json).
void attach_workflow_file_actions(WorkflowView* view, Navigator* navigator, FileActionOptions options = {});

// The loading routine on a view: stages `document`, then replaces the canvas with it (which
// ends any bot the canvas was opened from) and fits it into view. `message` ("{n}" stands
// for the number of nodes now on the canvas) goes into one snack bar together with what
// did not load as written: missing node types kept as placeholders, and every record left
// out or changed (the log gets them all). Returns the number of nodes now on the canvas;
// throws (canvas untouched) for what is no workflow document.
int load_workflow_into_view(WorkflowView* view, const workflow::Json& document, const QString& message = {},
                            SnackKind kind = SnackKind::Plain);

}  // namespace calderix::ui
