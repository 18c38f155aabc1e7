/*
 * Connects the view's file, bot and designer signals to handlers that read or write workflow
 * documents and report the result in a snack bar. Attaching first fills in missing options, then
 * builds one shared handler object that the signal connections keep alive. Loads stage the
 * document before put_on_canvas replaces the canvas, so a staging failure throws while the old
 * canvas is still there. Interactive loads ask confirm_replace before that step, and saves mark
 * the view as saved after the write has succeeded. A bot left in the page session is picked up
 * once at the end of attaching.
 */
#include "ui/workflow/file_actions.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <fmt/format.h>

#include "core/util/error.h"
#include "core/util/log.h"
#include "ui/components/last_folder.h"
#include "ui/components/save_bot_dialog.h"
#include "ui/components/navigator.h"
#include "ui/components/texts.h"
#include "ui/components/widgets.h"
#include "ui/workflow/designer/node_designer_dialog.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/workflow/workflow_view.h"
#include "workflow/custom_nodes/custom_node.h"
#include "workflow/files/workflow_files.h"
#include "workflow/files/workflow_loading.h"

namespace calderix::ui {

namespace {


QString joined(const std::vector<std::string>& items) {
  QStringList out;
  for (const auto& s : items) out << qstr(s);
  return out.join(QStringLiteral(", "));
}

// What did not reach the canvas as written, one line each.
QStringList load_notes(const workflow::StagedWorkflow& staged) {
  using Kind = workflow::RecordNote::Kind;
  QStringList out;
  if (!staged.missing_types.empty())
    out << tr_text("workflow.files.missingTypes", "Missing node types kept as placeholders: ") + joined(staged.missing_types);
  for (const auto& n : staged.record_notes) {
    // The index counts from zero and the text from one: index 2 with the name "Fetch" becomes
    // "Record 3 (Fetch)".
    QString which = tr_text("workflow.files.record", "Record {n}").replace(QStringLiteral("{n}"), QString::number(n.index + 1));
    if (!n.name.empty()) which += QStringLiteral(" (") + qstr(n.name) + QLatin1Char(')');
    QString line;
    switch (n.kind) {
      case Kind::NotARecord:
        line = tr_text("workflow.files.notARecord", "{record} is not a node record and was left out");
        break;
      case Kind::NoType:
        line = tr_text("workflow.files.noType", "{record} has no node type and was left out");
        break;
      case Kind::BuildFailed:
        line = tr_text("workflow.files.buildFailed", "{record} could not be built and was left out: {error}")
                   .replace(QStringLiteral("{error}"), qstr(n.detail));
        break;
      case Kind::SettingsDropped:
        line = tr_text("workflow.files.settingsDropped", "{record}: its settings could not be read and were left empty");
        break;
    }
    // The record's label goes in last, so the cases above leave {record} in their text and fill in
    // just what is their own.
    out << line.replace(QStringLiteral("{record}"), which);
  }
  return out;
}

// Puts a staged document on the canvas and says how it went (see load_workflow_into_view).
int put_on_canvas(WorkflowView* view, workflow::StagedWorkflow staged, const QString& message, SnackKind kind) {
  // Node errors go to the console log here; the snack bar and the view's log are fed from
  // load_notes instead.
  for (const auto& e : staged.node_errors) log::consolef("[Workflow] Node left out: {}", e);
  const QStringList notes = load_notes(staged);
  view->replace_canvas(std::move(staged.loaded));
  view->canvas()->fit_when_shown();
  // Counted after the replace, so it is what the canvas now holds, not the number of records in
  // the document.
  const int n = static_cast<int>(view->nodes().size());
  // Kept as inert cards or left out: validation refuses placeholders until the type is installed.
  for (const auto& line : notes) view->add_log(QStringLiteral("⚠️"), QStringLiteral("Loader"), line);
  QStringList shown;
  // QString::replace changes the string in place, so it works on a copy of the const message.
  if (!message.isEmpty()) shown << QString(message).replace(QStringLiteral("{n}"), QString::number(n));
  constexpr int kShownNotes = 4;  // a long list goes to the log; the bar says how many more
  for (int i = 0; i < notes.size() && i < kShownNotes; ++i) shown << QStringLiteral("⚠️ ") + notes[i];
  // With 6 notes the bar shows 4 and then "2 more"; with exactly 4 this line is left out.
  if (notes.size() > kShownNotes)
    shown << tr_text("workflow.files.moreNotes", "⚠️ … and {count} more (see the log)")
                 .replace(QStringLiteral("{count}"), QString::number(notes.size() - kShownNotes));
  // With no message and no notes there is no bar at all. A single note is enough to turn the
  // caller's kind, even Success, into Caution.
  if (!shown.isEmpty())
    SnackBar::show_message(view, Tr::plain(shown.join(QLatin1Char('\n'))), notes.isEmpty() ? kind : SnackKind::Caution);
  return n;
}

// State shared by the signal handlers. The view is a QPointer, which turns null when the view is
// destroyed, so holding this object does not keep the view alive.
struct Actions {
  QPointer<WorkflowView> view;
  FileActionOptions options;

  // Needs options.secrets to be set; attach_workflow_file_actions fills it in before it builds
  // this object.
  SecretStore& secrets() const { return *options.secrets; }

  workflow::CustomNodeLoader loader() const {
    return options.custom_node_folder.empty() ? workflow::CustomNodeLoader()
                                              : workflow::CustomNodeLoader(options.custom_node_folder);
  }

  void quick_save() {
    try {
      // A throw here skips mark_saved, so a failed save leaves the unsaved state of the view as it
      // was.
      workflow::quick_save(view->document(), secrets(), *view->node_types());
      view->mark_saved();
      SnackBar::show_message(view, tr_key("workflow.files.saved", "💾 Saved to ") + qstr(workflow::quick_save_display_path()),
                             SnackKind::Info);
    } catch (const std::exception& e) {
      SnackBar::show_message(view, tr_key("workflow.files.saveFailed", "❌ Save failed: ") + qstr(e.what()), SnackKind::Error);
    }
  }

  void quick_load() {
    try {
      auto doc = workflow::quick_load(secrets());
      if (!doc) {
        SnackBar::show_message(view, tr_key("workflow.files.noSaved", "❌ No saved workflow found"), SnackKind::Error);
        return;
      }
      // Asked after the read, so the user is not questioned about replacing the canvas when there
      // is nothing saved or the read has failed.
      if (!view->confirm_replace()) return;
      load_workflow_into_view(view, *doc, tr_text("workflow.files.loaded", "📂 Loaded {n} nodes"), SnackKind::Success);
    } catch (const std::exception& e) {
      SnackBar::show_message(view, tr_key("workflow.files.loadFailed", "❌ Load failed: ") + qstr(e.what()), SnackKind::Error);
    }
  }

  void export_file() {
    workflow::Json doc = view->document();  // the canvas when the button was pressed
    QString path = options.pick_export_path(view);
    if (path.isEmpty()) return;
    try {
      workflow::export_workflow(doc, path.toStdString(), *view->node_types());
      // The canvas may have changed while the picker was open. The file holds the earlier
      // snapshot, so the view counts as saved only if its document still equals that snapshot.
      if (doc == view->document()) view->mark_saved();
      SnackBar::show_message(view, tr_key("workflow.files.exported", "📤 Exported to ") + path, SnackKind::Exported);
    } catch (const std::exception& e) {
      SnackBar::show_message(view, tr_key("workflow.files.exportFailed", "❌ Export failed: ") + qstr(e.what()), SnackKind::Error);
    }
  }

  void import_file() {
    QString path = options.pick_import_path(view);
    if (path.isEmpty()) return;
    try {
      // Read before the question below: an unreadable file ends in the error bar without asking to
      // give up the canvas.
      workflow::Json doc = workflow::read_workflow_file(path.toStdString());
      if (!view->confirm_replace()) return;
      load_workflow_into_view(view, doc, tr_text("workflow.files.imported", "📥 Imported from ") + QFileInfo(path).fileName(),
                              SnackKind::Imported);
    } catch (const std::exception& e) {
      SnackBar::show_message(view, tr_key("workflow.files.importFailed", "❌ Import failed: ") + qstr(e.what()), SnackKind::Error);
    }
  }

  void save_as_bot() {
    QPointer<WorkflowView> v = view;
    // Edits only the bot this canvas was opened from (and not replaced since); a bot
    // created here does not become it, so no later canvas is saved over that bot.
    open_save_bot_dialog(
        view, view->document(), view->current_bot_id(),
        [v, doc = view->document()](const std::string&) {
          // Runs once the dialog reports the save, perhaps after more edits or after the view is
          // gone. The document captured at opening is compared with the present one, so later
          // edits stay marked as unsaved.
          if (v && doc == v->document()) v->mark_saved();
        },
        view->natural_language_description(/*whole_paths=*/true));
  }

  // Opens the designer, empty for nullopt or on the given type. The callbacks hold their own
  // copies of the view pointer and the folder and do not use this object.
  void open_designer(std::optional<std::string> type_id) {
    QPointer<WorkflowView> v = view;
    auto folder = options.custom_node_folder;
    auto* dialog = new NodeDesignerDialog(
        view,
        [v, folder](const workflow::Json& definition) {
          // Throws on a failed write: the designer stays open and shows why.
          (folder.empty() ? workflow::CustomNodeLoader() : workflow::CustomNodeLoader(folder))
              .save_node_definition(definition, [](std::string_view line) { log::console(line); });
          // Checked after the write, so the definition is stored even when no view is left to
          // refresh.
          if (!v) return;
          v->reload_node_types();
          SnackBar::show_message(v, tr_key("workflow.designer.saved", "✅ Custom node saved and palette updated"), SnackKind::Success);
        },
        std::move(type_id), NodeDesignerDialog::Options{.folder = folder, .confirm_delete = {}});
    dialog->on_delete_callback = [v](const std::string& deleted) {
      if (!v) return;
      v->reload_node_types();
      // Collected first, because deleting nodes while walking view->nodes() would change the list
      // under the loop. The shared pointers also keep each node alive through its own deletion.
      std::vector<std::shared_ptr<workflow::BaseNode>> doomed;
      for (const auto& n : v->nodes())
        if (n->node_type() == deleted) doomed.push_back(n);
      for (const auto& n : doomed) v->delete_node(n);
      if (!doomed.empty())
        SnackBar::show_message(v, tr_key("workflow.designer.removed", "🗑️ Removed {n} instances from canvas")
                                   .replace(QStringLiteral("{n}"), QString::number(doomed.size())),
                               SnackKind::Warning);
    };
    // The dialog frees itself on closing. open() returns at once, so nothing on this function's
    // stack may be captured by reference in the callbacks.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
  }

  // A bot handed over by My Bots. With unsaved work on the canvas the question waits until
  // the screen is on the page.
  void take_bot_from_session(Navigator* nav) {
    const QVariant id = nav->session_get(QStringLiteral("load_bot_id"));
    const QVariant text = nav->session_get(QStringLiteral("load_bot_workflow_json"));
    if (!id.isValid() || !text.isValid() || id.toString().isEmpty() || text.toString().isEmpty()) {
      return;  // a fresh editor has none; one carried over keeps the bot it came from
    }
    if (!view->has_unsaved_changes()) {
      open_bot(nav, id.toString(), text.toString());
      return;
    }
    QPointer<WorkflowView> v = view;
    // The view is the timer's context object, so the call is dropped if the view is destroyed
    // first. The raw this stays valid meanwhile, since the view's connections own the Actions
    // object.
    QTimer::singleShot(0, view, [this, v, nav, id, text] {
      if (!v) return;
      if (!v->confirm_replace()) {
        // Kept as it is; the hand-over is not asked again at the next visit.
        nav->session_remove(QStringLiteral("load_bot_id"));
        nav->session_remove(QStringLiteral("load_bot_workflow_json"));
        return;
      }
      open_bot(nav, id.toString(), text.toString());
    });
  }

  void open_bot(Navigator* nav, const QString& id, const QString& text) {
    try {
      // Staging comes before the session keys are removed and the canvas is replaced; if it
      // throws, neither happens and control goes to the catch below.
      auto staged = workflow::stage_workflow_text(text.toStdString(), *view->node_types());
      nav->session_remove(QStringLiteral("load_bot_id"));
      nav->session_remove(QStringLiteral("load_bot_workflow_json"));
      put_on_canvas(view, std::move(staged),
                    tr_text("workflow.files.botLoaded", "✅ Bot workflow loaded! Edit and save to update."), SnackKind::Success);
      view->set_current_bot_id(id.toStdString());  // after the replace, which ends the one before
    } catch (const std::exception& e) {
      // save_as_bot passes the current bot id to its dialog, so clearing it keeps the canvas left
      // in place from being saved over a bot. This failure is written to the log without a snack
      // bar.
      view->set_current_bot_id(std::nullopt);
      log::consolef("[Workflow] Could not open the bot's workflow: {}", e.what());
    }
  }
};

}  // namespace

int load_workflow_into_view(WorkflowView* view, const workflow::Json& document, const QString& message,
                            SnackKind kind) {
  // The argument is staged before put_on_canvas starts, so an exception from staging reaches the
  // caller with the canvas untouched.
  return put_on_canvas(view, workflow::stage_workflow(document, *view->node_types()), message, kind);
}

void attach_workflow_file_actions(WorkflowView* view, Navigator* navigator, FileActionOptions options) {
  // Export and Import share a folder: a workflow exported is the one most often imported.
  static const QString kWorkflowFiles = QStringLiteral("workflow_files");
  if (!options.secrets) options.secrets = secret_store();
  if (!options.pick_export_path)
    options.pick_export_path = [](QWidget* parent) {
      const QString path = QFileDialog::getSaveFileName(
          parent, tr_text("workflow.files.exportTitle", "Export Workflow"),
          QDir(last_folder(kWorkflowFiles)).filePath(QStringLiteral("workflow.json")), QStringLiteral("JSON (*.json)"));
      remember_folder(kWorkflowFiles, path);
      return path;
    };
  if (!options.pick_import_path)
    options.pick_import_path = [](QWidget* parent) {
      const QString path = QFileDialog::getOpenFileName(parent, tr_text("workflow.files.importTitle", "Import Workflow"),
                                                        last_folder(kWorkflowFiles), QStringLiteral("JSON (*.json)"));
      remember_folder(kWorkflowFiles, path);
      return path;
    };
  // Each connection's lambda copies this shared pointer, so the object lives as long as the
  // connections do. The options are moved from here and must not be read below.
  auto actions = std::make_shared<Actions>(Actions{view, std::move(options)});
  // The navigator holds the state as shared_ptr<void>, so the cast back is valid only while the
  // "workflow" key is used for a HeldWorkflow.
  if (navigator)
    view->keep_document_in(std::static_pointer_cast<HeldWorkflow>(navigator->kept_state(
        QStringLiteral("workflow"), [] { return std::static_pointer_cast<void>(std::make_shared<HeldWorkflow>()); })));
  QObject::connect(view, &WorkflowView::quickSaveRequested, view, [actions] { actions->quick_save(); });
  QObject::connect(view, &WorkflowView::quickLoadRequested, view, [actions] { actions->quick_load(); });
  QObject::connect(view, &WorkflowView::exportRequested, view, [actions] { actions->export_file(); });
  QObject::connect(view, &WorkflowView::importRequested, view, [actions] { actions->import_file(); });
  QObject::connect(view, &WorkflowView::saveAsBotRequested, view, [actions] { actions->save_as_bot(); });
  QObject::connect(view, &WorkflowView::designerRequested, view, [actions] { actions->open_designer(std::nullopt); });
  QObject::connect(view, &WorkflowView::editNodeTypeRequested, view,
                   [actions](const QString& id) { actions->open_designer(id.toStdString()); });
  // Comes last, after the view has been given its held state, because taking the bot depends on
  // has_unsaved_changes and may replace the canvas straight away.
  if (navigator) actions->take_bot_from_session(navigator);
}

}  // namespace calderix::ui
