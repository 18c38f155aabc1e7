#pragma once
// The workflow builder screen: palette, canvas of node cards with their connections,
// property panel, toolbar and the run with its live log. The graph lives in plain node
// objects and connection records; the canvas only draws them and reports gestures.
// Loading, saving, bots, the designer and the assistant plug in through the signals.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/auth/auth_service.h"
#include "ui/components/run_feed.h"
#include "studio/bots/bot_run_service.h"
#include "workflow/canvas/canvas_model.h"
#include "workflow/node_registry.h"
#include "workflow/workflow_document.h"
#include "workflow/workflow_engine.h"
#include "ui/components/tr.h"

class QHBoxLayout;
class QLabel;
class QListView;
class QScrollArea;
class QProgressBar;
class QPushButton;
class QShortcut;

namespace calderix::ui {

using workflow::Json;

class NodePalette;
class PropertyEditor;
class WorkflowCanvas;

class WorkflowView;

// What the run service passed on for an editor's run since the screen last showed it. A run
// outlives its editor: while no editor is there the events wait here (the latest lines).
struct EditorRunEvents {
  std::string run_id;
  std::deque<std::string> lines;
  std::optional<std::tuple<int, int, std::string>> progress;
  std::optional<bots::RunEvent> ended;
};
using EditorRunFeed = RunFeed<EditorRunEvents>;
// A feed for one run: a flush takes what came and keeps the run it is for.
std::shared_ptr<EditorRunFeed> new_run_feed();

// An editor's run under way when the editor went: the next editor takes it over.
struct HeldRun {
  std::string id;
  bots::BotRunService* service = nullptr;  // where the run goes on
  int listener = 0;
  std::shared_ptr<EditorRunFeed> events;
  QString status;
  double progress = 0;
};

// What the editor keeps while it is off the page (another screen): the
// shell holds it and hands it to the next editor it builds, which carries on from it.
struct HeldWorkflow {
  bool filled = false;
  QPointer<WorkflowView> owner;  // the editor that carries the document now
  std::vector<std::shared_ptr<workflow::BaseNode>> nodes;
  Json connections = Json::array();
  std::optional<std::string> current_bot_id;
  workflow::canvas::Viewport viewport;
  bool fitted = false;  // the view as Fit left it: it fits again when shown
  Json saved;  // the document as last saved or loaded; null when it never was
  bool unsaved = false;  // the document differs from `saved` (as has_unsaved_changes says)
  std::vector<std::pair<std::shared_ptr<workflow::BaseNode>, Json>> undo;
  QStringList log;  // one entry a line
  double log_height = 150;
  std::optional<HeldRun> run;
};

// Stops a run held while no editor shows it, and lets go of it.
void stop_held_run(HeldWorkflow& held);

class WorkflowView : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    workflow::NodeRegistry* registry = nullptr;  // null: the process-wide NODE_TYPES
    workflow::EngineOptions engine;               // what each run's engine is given
    bots::BotRunService* runs = nullptr;          // where runs go; null: bot_run_service()
  };

  explicit WorkflowView(QWidget* parent = nullptr, auth::UserPtr user = nullptr);
  WorkflowView(QWidget* parent, auth::UserPtr user, Options options);
  ~WorkflowView() override;

  // The canvas as a workflow document, a snapshot: {nodes, connections}.
  Json document() const;
  // Puts a staged and checked document on the canvas in place of what is there; clears
  // the selection, the undo history (a node id could clash with an undone one) and the
  // bot the canvas was opened from.
  void replace_canvas(workflow::LoadedWorkflow loaded);
  // Rebuilds the custom part of the registry and the palette (after the designer saved or
  // deleted a custom type).
  void reload_node_types();

  // Carries on from what an earlier editor left in `held`, and leaves its own state there
  // when it goes.
  void keep_document_in(std::shared_ptr<HeldWorkflow> held);
  // Whether the canvas holds work that was neither saved nor loaded as it is.
  bool has_unsaved_changes() const;
  // The canvas as it is now counts as saved (true) or as never saved (false).
  void mark_saved(bool saved = true);
  // Before something replaces the canvas: true at once without unsaved changes, otherwise
  // the user's answer.
  bool confirm_replace();

  // The signed-in user now: through the shell's profile when one was given.
  auth::UserPtr user() const { return user_source_ ? user_source_() : user_; }
  void set_user_source(std::function<auth::UserPtr()> source) { user_source_ = std::move(source); }
  const std::optional<std::string>& current_bot_id() const { return current_bot_id_; }
  void set_current_bot_id(std::optional<std::string> id) { current_bot_id_ = std::move(id); }
  // The workflow described in words ("Read file → Write text to '...'"), empty when no
  // node has a phrase; the default description of a bot saved from the editor.
  QString natural_language_description(bool whole_paths = false) const;
  // A log line "[HH:MM:SS] icon source: message".
  void add_log(const QString& icon, const QString& source, const QString& message);
  bool is_running() const;
  // Asks the run service to stop this editor's run (the user leaves: sign-out, close).
  void stop_run_for_leaving();
  workflow::NodeTypeSnapshotPtr node_types() const;

  // ---- the editor's operations (the toolbar, the cards and the keyboard use them) ----
  std::shared_ptr<workflow::BaseNode> add_node(const std::string& type_id);
  void select_node(const std::shared_ptr<workflow::BaseNode>& node);
  void delete_node(const std::shared_ptr<workflow::BaseNode>& node);
  void undo();
  // Asks first; true when the canvas was cleared.
  bool clear_workflow();
  // Without asking (the loading routine's clear); the canvas is then no bot's any more.
  void clear_canvas();
  void run_workflow();
  void stop_workflow();
  void clear_logs();

  // State, for the other parts of the screen and tests.
  const std::vector<std::shared_ptr<workflow::BaseNode>>& nodes() const { return nodes_; }
  const Json& connections() const { return connections_; }
  std::shared_ptr<workflow::BaseNode> selected_node() const { return selected_; }
  std::size_t undo_depth() const { return undo_stack_.size(); }
  WorkflowCanvas* canvas() const { return canvas_; }
  PropertyEditor* property_editor() const { return properties_; }
  NodePalette* palette() const { return palette_; }
  QString status_text() const;
  QString log_text() const;
  double progress() const;  // 0..1
  // Waits (running the event loop) until the latest run has ended and its results shown.
  bool wait_for_run(int timeout_ms);

 signals:
  void quickSaveRequested();
  void quickLoadRequested();
  void exportRequested();
  void importRequested();
  void saveAsBotRequested();
  // A new custom node type (toolbar "🎨 Custom Node").
  void designerRequested();
  // The edit button of a custom type in the palette.
  void editNodeTypeRequested(const QString& type_id);
  void assistantRequested();
  // After a node was added, deleted, restored, connected, or the canvas cleared or replaced.
  void graphChanged();
  // A run ended with its status ("completed", "cancelled", "failed", "error").
  void runFinished(const QString& status);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct UndoEntry {
    std::shared_ptr<workflow::BaseNode> node;
    Json connections = Json::array();
  };

  QWidget* build_toolbar();
  void fit_toolbar();
  QWidget* build_log_panel();
  QWidget* toolbar_ = nullptr;
  QWidget* toolbar_title_ = nullptr;  // with its divider, hidden first when the row does not fit
  QWidget* toolbar_title_divider_ = nullptr;
  QWidget* toolbar_right_ = nullptr;  // Save as Bot to Custom Node: a second row when narrow
  QHBoxLayout* toolbar_row1_ = nullptr;
  QHBoxLayout* toolbar_row2_ = nullptr;
  QScrollArea* toolbar_scroll_ = nullptr;
  void fit_side_panels();
  void store_held();
  void start_port_drag(workflow::canvas::PortRef port);
  void drag_port(double dx, double dy);
  void finish_port_drag();
  void create_connection(workflow::canvas::PortRef a, workflow::canvas::PortRef b);
  void redraw_all_connections();
  void add_card(const std::shared_ptr<workflow::BaseNode>& node);
  void deselect_all();
  void show_validation_dialog(const std::vector<std::string>& errors, const std::vector<std::string>& warnings);
  void give_keys_back();
  bool show_review_dialog(const std::vector<std::string>& warnings);
  void start_run();
  void flush_run_events(EditorRunEvents batch);
  void attach_feed();
  // `result`: the engine's status; empty with `error` when the run did not get that far.
  // `result`: the engine's status; none when the run never got to the engine.
  void on_run_finished(std::optional<workflow::RunStatus> result, std::size_t failed_nodes, const QString& error);
  bots::BotRunService& runs() const;
  void set_status(const Tr& text);
  void set_progress(double p);

  Options options_;
  auth::UserPtr user_;
  std::function<auth::UserPtr()> user_source_;
  std::optional<std::string> current_bot_id_;
  std::vector<std::shared_ptr<workflow::BaseNode>> nodes_;
  Json connections_ = Json::array();
  std::shared_ptr<workflow::BaseNode> selected_;
  std::vector<UndoEntry> undo_stack_;
  std::optional<workflow::canvas::PortRef> connecting_;
  workflow::canvas::Point drag_start_, drag_pos_;

  // The run goes on in the run service when the user leaves: the screen hands it, with what
  // it has not shown yet, to the held document, and the next editor shows it on.
  std::string run_id_;
  int run_listener_ = 0;
  std::shared_ptr<HeldWorkflow> held_;
  Json saved_;
  std::shared_ptr<EditorRunFeed> pending_;
  bool run_active_ = false;

  WorkflowCanvas* canvas_ = nullptr;
  NodePalette* palette_ = nullptr;
  PropertyEditor* properties_ = nullptr;
  QHBoxLayout* main_row_ = nullptr;
  bool properties_left_ = false;  // opened at the canvas's left, beside a card at its right
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  // A line a row, laid out only where shown: a loop's 300,000 lines cost a visit nothing.
  QListView* log_ = nullptr;
  class LogLines;
  LogLines* log_lines_ = nullptr;
  void append_log_lines(const QStringList& lines);
  QWidget* log_panel_ = nullptr;
  double log_height_ = 150;
  QShortcut* undo_shortcut_ = nullptr;
};

}  // namespace calderix::ui
