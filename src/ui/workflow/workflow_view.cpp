/*
 * Holds the workflow editor's document (nodes, connections, selection, undo stack) and keeps the
 * canvas's cards and curves in step with it. Gestures arrive as callbacks with card or port
 * indices, change the document, and ask the canvas for a new frame. Those indices count in node
 * order, so nodes_ and the cards have to be added and removed together. A run goes through
 * validation and a review dialog, then works on copies of the nodes; its events gather in a feed
 * that is flushed into the log, status and progress bar. With a HeldWorkflow, the document and a
 * run under way pass from one editor to the next through store_held and keep_document_in.
 */
#include "ui/workflow/workflow_view.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QClipboard>
#include <QGuiApplication>
#include <QListView>
#include <QAbstractListModel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTextCursor>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/util/json_fields.h"
#include "core/util/error.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "workflow/custom_nodes/custom_node.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/workflow/node_palette.h"
#include "ui/workflow/property_editor.h"
#include "ui/components/risky_review_dialog.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/components/retranslate.h"
#include "workflow/canvas/graph_checks.h"
#include "workflow/canvas/placeholder_node.h"
#include "workflow/review/risky_nodes.h"

namespace calderix::ui {

namespace wc = workflow::canvas;
using workflow::BaseNode;

namespace {

// A node as its card names it: the user's label, else the type's name in the screen's language.
QString shown_name(const workflow::BaseNode& n) {
  return n.label.empty() ? qstr(workflow::translated_name(n.info())) : qstr(n.label);
}

// An empty background selects the slate #334155, which the Quick Save and Load buttons use. The
// hover colour is worked out from the background, 15 percent lighter, so a caller gives one colour
// only. The icon is optional and drawn in white at 16 pixels.
QPushButton* toolbar_button(const QString& text, const char* object_name, const QString& background,
                            QWidget* parent, const char* icon_name = nullptr) {
  auto* b = new QPushButton(button_text(text), parent);
  b->setObjectName(QString::fromLatin1(object_name));
  b->setCursor(Qt::PointingHandCursor);
  if (icon_name) b->setIcon(icon(QString::fromLatin1(icon_name), 16, QColor(QStringLiteral("#FFFFFF"))));
  const QString bg = background.isEmpty() ? QStringLiteral("#334155") : background;
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                                  " padding: 6px 9px; font-size: 12px; font-weight: 500; }"
                                  "QPushButton:hover { background: %2; }"
                                  "QPushButton:focus { outline: none; border: 1px solid #E2E8F0; }")
                       .arg(bg, QColor(bg).lighter(115).name()));
  return b;
}

// Builds the button from the text of the moment, then gives set_text the Tr itself, where the
// plain overload has only a finished string to work with.
QPushButton* toolbar_button(const Tr& text, const char* object_name, const QString& background, QWidget* parent, const char* icon_name = nullptr) {
  auto* w = toolbar_button(text.text(), object_name, background, parent, icon_name);
  set_text(w, text);
  return w;
}

// The width is that of the whole slot; the visible line is one pixel wide in its middle: a slot of
// 20 puts it at x = 9, one of 10 at x = 4. The line is placed by hand from y = 4 to 32, without a
// layout, so the slot needs a height of 32 pixels to show it whole.
QFrame* vertical_divider(int width, QWidget* parent, const QString& colour = QStringLiteral("#334155")) {
  auto* d = new QFrame(parent);
  d->setFixedWidth(width);
  d->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* line = new QFrame(d);
  line->setGeometry((width - 1) / 2, 4, 1, 28);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(colour));
  return d;
}

// Appended to the view's own style sheet and to that of the dialogs built by dialog_frame, so both
// get the same thin bars. The zero-sized line rules take away the arrow buttons at the ends.
const char* kScrollBarStyle =
    "QScrollBar:vertical { background: #0F172A; width: 8px; margin: 0; }"
    "QScrollBar::handle:vertical { background: #334155; border-radius: 4px; min-height: 30px; }"
    "QScrollBar:horizontal { background: #0F172A; height: 8px; margin: 0; }"
    "QScrollBar::handle:horizontal { background: #334155; border-radius: 4px; min-width: 30px; }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }";

// The bar above the log panel; a vertical drag resizes the panel.
class ResizeHandle : public QFrame {
 public:
  // Gets the step since the last mouse event, not the distance from the press, and positive means
  // downward. The receiver therefore adds up its own height.
  std::function<void(double dy)> on_drag;
  explicit ResizeHandle(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("logResizeHandle"));
    setFixedHeight(6);
    setCursor(Qt::SizeVerCursor);
    set_tooltip(this, tr_key("workflow.dragToResize", "Drag to resize"));
    setAttribute(Qt::WA_Hover);
    set_hover(false);
  }

 protected:
  void enterEvent(QEnterEvent*) override { set_hover(true); }
  void leaveEvent(QEvent*) override { set_hover(false); }
  // Global coordinates are needed here: the handle itself moves as the panel is resized, so a
  // position measured inside the handle would shift under a resting pointer.
  void mousePressEvent(QMouseEvent* e) override { last_y_ = e->globalPosition().y(); }
  void mouseMoveEvent(QMouseEvent* e) override {
    double y = e->globalPosition().y();
    if (on_drag) on_drag(y - last_y_);
    last_y_ = y;
  }
  // The base class draws the style sheet's background first, and the blue grip goes on top while
  // the pointer is over the handle. The grip is 100 pixels wide and centred: in a handle 1000 wide
  // it runs from x = 450 to 550.
  void paintEvent(QPaintEvent* e) override {
    QFrame::paintEvent(e);
    if (!hover_) return;
    QPainter p(this);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(QStringLiteral("#3B82F6")));
    p.drawRoundedRect(QRectF(width() / 2.0 - 50, 2, 100, 2), 1, 1);
  }

 private:
  void set_hover(bool on) {
    hover_ = on;
    setStyleSheet(QStringLiteral("#logResizeHandle { background: %1; }").arg(on ? "#1E293B" : "#1E293B"));
    update();
  }
  bool hover_ = false;
  double last_y_ = 0;
};

// A question before something is lost; Cancel is the default. Object names `<name>Dialog`,
// `<name>Yes` and `<name>No`.
bool ask_destructive(QWidget* parent, const char* name, const QString& title, const QString& text, const QString& yes_text) {
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
  const QString base = QString::fromLatin1(name);
  box.setObjectName(base + QStringLiteral("Dialog"));
  auto* yes = box.addButton(yes_text, QMessageBox::DestructiveRole);
  auto* no = box.addButton(tr_text("workflow.cancel", "Cancel"), QMessageBox::RejectRole);
  yes->setObjectName(base + QStringLiteral("Yes"));
  no->setObjectName(base + QStringLiteral("No"));
  box.setDefaultButton(no);
  box.exec();
  // Qt takes the only reject-role button as the escape button, so Escape or closing the box counts
  // as Cancel. Nothing but a click on the Yes button gives true.
  return box.clickedButton() == yes;
}

// A run's own copy of a node: its settings and ports as they are now.
std::shared_ptr<BaseNode> run_copy(const BaseNode& n) {
  // A placeholder is rebuilt from its full record, the same form document() writes, instead of
  // from a type and its settings.
  if (workflow::is_placeholder(n)) return workflow::make_placeholder_node(workflow::node_record(n));
  // The copy is made with the type the node itself holds, not with one looked up by id, so a
  // reload of the custom node types in between does not change what is run.
  std::shared_ptr<BaseNode> copy = workflow::node_from_dict(n.info_ptr(), n.to_dict());
  return copy;
}

}  // namespace

std::shared_ptr<EditorRunFeed> new_run_feed() {
  // Takes what is waiting out of the feed by swapping it with an empty batch. The run id is left
  // in place on purpose: later events are compared with it. Since progress and the end are emptied
  // too, neither is shown a second time by the next flush.
  return EditorRunFeed::create(std::chrono::milliseconds(0), [](EditorRunEvents& pending) {
    EditorRunEvents batch;
    batch.lines.swap(pending.lines);
    batch.progress.swap(pending.progress);
    batch.ended.swap(pending.ended);
    return batch;
  });
}

WorkflowView::WorkflowView(QWidget* parent, auth::UserPtr user) : WorkflowView(parent, std::move(user), Options{}) {}

WorkflowView::WorkflowView(QWidget* parent, auth::UserPtr user, Options options)
    : QWidget(parent), options_(std::move(options)), user_(std::move(user)),
      pending_(new_run_feed()) {
  // This first feed gets no events: start_run and keep_document_in both put another in its place.
  // It is there so that pending_ is never null when they detach it.
  attach_feed();
  setObjectName(QStringLiteral("workflowView"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#workflowView { background: #0F172A; } QLabel { color: #E2E8F0; }") +
                QString::fromLatin1(kScrollBarStyle));

  // Ctrl+Z belongs to this screen only: the shortcut goes with it.
  undo_shortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z), this);
  // The shortcut fires while the view or one of its children has the keyboard focus. That is why
  // give_keys_back returns the focus to the canvas after a dialog.
  undo_shortcut_->setContext(Qt::WidgetWithChildrenShortcut);
  connect(undo_shortcut_, &QShortcut::activated, this, &WorkflowView::undo);

  canvas_ = new WorkflowCanvas(this);
  WorkflowCanvas::Callbacks cb;
  // The index is checked against the cards as they are now, and the node is taken from the card
  // itself, so an index past the end is ignored.
  cb.on_select = [this](std::size_t i) {
    if (i < canvas_->cards().size()) select_node(canvas_->cards()[i]->node());
  };
  cb.on_delete = [this](std::size_t i) {
    if (i < canvas_->cards().size()) {
      auto node = canvas_->cards()[i]->node();
      // After the gesture returns: the card that reported it goes away.
      QTimer::singleShot(0, this, [this, node] { delete_node(node); });
    }
  };
  cb.on_node_moved = [this](std::size_t) { canvas_->content_changed(); };
  cb.on_canvas_tap = [this] { deselect_all(); };
  cb.on_port_drag_start = [this](wc::PortRef p) { start_port_drag(p); };
  cb.on_port_drag_update = [this](double dx, double dy) { drag_port(dx, dy); };
  cb.on_port_drag_end = [this] { finish_port_drag(); };
  canvas_->set_callbacks(std::move(cb));

  // The first callback has nothing to do here. The second brings an edit onto the canvas: the
  // node's card is rebuilt, and the kept frame is drawn again, without which the old picture would
  // stay.
  properties_ = new PropertyEditor([](BaseNode&) {},
                                   [this](BaseNode& node) {
                                     if (auto* c = canvas_->card(node.id)) c->rebuild();
                                     canvas_->content_changed();
                                   },
                                   this);
  // The palette gets a snapshot of the types, so it learns of new ones only when reload_node_types
  // hands it another. Adding a node is done here, while editing a type is passed on as a signal to
  // whoever owns the view.
  palette_ = new NodePalette(
      node_types(), [this](const std::string& type_id) { add_node(type_id); },
      [this](const std::string& type_id) { emit editNodeTypeRequested(qstr(type_id)); }, this);

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  // The toolbar scrolls sideways rather than forcing the window wider than a small screen.
  auto* toolbar_scroll = new QScrollArea(this);
  toolbar_scroll->setObjectName(QStringLiteral("toolbarScroll"));
  toolbar_scroll->setFrameShape(QFrame::NoFrame);
  // The toolbar is stretched to the width of the view and scrolls once its minimum width no longer
  // fits. The height is fixed to the toolbar's hint, so no vertical bar is needed; fit_toolbar
  // sets that height again when the second row fills or empties.
  toolbar_scroll->setWidgetResizable(true);
  toolbar_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  toolbar_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  toolbar_scroll->setStyleSheet(QStringLiteral("#toolbarScroll { background: #1E293B; }"));
  QWidget* toolbar = build_toolbar();
  toolbar_ = toolbar;
  toolbar_scroll_ = toolbar_scroll;
  toolbar_scroll->setWidget(toolbar);
  toolbar_scroll->setFixedHeight(toolbar->sizeHint().height());
  col->addWidget(toolbar_scroll);
  auto* main_row = new QHBoxLayout();
  // Kept as a member because fit_side_panels moves the property panel to the other side of the
  // canvas within this row.
  main_row_ = main_row;
  main_row->setSpacing(0);
  main_row->addWidget(palette_);
  // The canvas is the only one with a stretch factor, so it takes the width the two side panels
  // leave.
  main_row->addWidget(canvas_, 1);
  main_row->addWidget(properties_);
  col->addLayout(main_row, 1);
  auto* handle = new ResizeHandle(this);
  handle->on_drag = [this](double dy) {
    // Dragging up gives a negative step and makes the panel taller: from a height of 200, a step
    // of -30 gives 230. The height stays between 50 and 800. The panel is built a few lines
    // further down, which is early enough, since this runs only once the user drags.
    log_height_ = std::clamp(log_height_ - dy, 50.0, 800.0);
    log_panel_->setFixedHeight(static_cast<int>(log_height_));
  };
  col->addWidget(handle);
  col->addWidget(build_log_panel());
}

// The order matters. When store_held hands a run on, it sets run_listener_ to 0, so the
// unsubscribe at the end does nothing and the run's events go on gathering for the next editor.
// Without a held document, the listener is dropped here.
WorkflowView::~WorkflowView() {
  // A newer editor may have taken the document over already (a visit builds it before this
  // one goes): then it is not written back.
  if (held_ && held_->owner.data() == this) store_held();
  // A run nobody will come back to still goes on (the document was the user's to run); only
  // nothing listens to it any more.
  if (run_listener_) runs().unsubscribe(run_listener_);
}

// The service given in the options wins over the shared one. A held run stores the address of the
// service it was started on, so that it can be stopped there without this view.
bots::BotRunService& WorkflowView::runs() const {
  return options_.runs ? *options_.runs : bots::bot_run_service();
}

// The log's lines, a row each; added at the end in one insertion per batch.
class WorkflowView::LogLines : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  // The list is flat: a valid parent index means a row, and rows have no children, so it gets 0.
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= lines_.size()) return {};
    const QString& line = lines_[index.row()];
    if (role == Qt::DisplayRole) return line;
    if (role == Qt::ToolTipRole && line.size() > 120) return line;  // cut short on its row
    return {};
  }
  void append(const QStringList& rows) {
    if (rows.isEmpty()) return;
    const int at = static_cast<int>(lines_.size());
    // The last row of the range counts as part of it: 3 rows added to 10 lines are rows 10 to 12.
    // An empty batch would give a range that ends before it starts, which is why it returns
    // earlier.
    beginInsertRows({}, at, at + static_cast<int>(rows.size()) - 1);
    lines_ += rows;
    endInsertRows();
  }
  // Replaces the whole text through a model reset, for an emptied log or one brought back from a
  // held document. Qt's views drop their selection on a reset, unlike with append.
  void set(QStringList lines) {
    beginResetModel();
    lines_ = std::move(lines);
    endResetModel();
  }
  const QStringList& lines() const { return lines_; }

 private:
  QStringList lines_;
};

// Needs held_ to be set; both callers see to that. It runs either from the destructor or from the
// next editor, which calls it on the former owner before taking the document over. The nodes go
// over as shared pointers and not as copies, so the next editor works on the same node objects.
void WorkflowView::store_held() {
  {
    held_->filled = true;
    held_->nodes = nodes_;
    held_->connections = connections_;
    held_->current_bot_id = current_bot_id_;
    held_->viewport = canvas_->viewport();
    held_->fitted = canvas_->fitted();
    held_->saved = saved_;
    held_->unsaved = has_unsaved_changes();
    held_->undo.clear();
    for (auto& e : undo_stack_) held_->undo.emplace_back(e.node, e.connections);
    held_->log = log_lines_->lines();
    held_->log_height = log_height_;
  }
  if (run_active_) {
    // The run goes on without a screen; its events wait for the next editor.
    HeldRun run;
    // The listener id and the feed travel together: the subscription's callback finds the feed
    // through a weak pointer, and held_ now keeps that feed alive. The status text and the bar's
    // value are kept so the next editor can show the run as it was left.
    run.id = run_id_;
    run.service = &runs();
    run.listener = run_listener_;
    run.events = pending_;
    run.status = status_->text();
    run.progress = progress();
    held_->run = std::move(run);
    // Only this view is taken off the feed; the feed itself lives on in held_. The view then gets
    // a new empty one, and clearing run_listener_ keeps its destructor from ending a subscription
    // that now belongs to the held run.
    pending_->detach();
    pending_ = new_run_feed();
    attach_feed();
    run_listener_ = 0;
    run_active_ = false;
  }
}

// Takes over a held document, after the editor that still owns it has written its newest state.
// Setting owner to this view then keeps the former editor's destructor from writing again over
// later edits. When nothing was stored yet, the view keeps its empty canvas and is merely noted as
// the owner.
void WorkflowView::keep_document_in(std::shared_ptr<HeldWorkflow> held) {
  held_ = std::move(held);
  if (!held_) return;
  if (held_->owner && held_->owner != this) held_->owner->store_held();
  held_->owner = this;
  if (!held_->filled) return;
  workflow::LoadedWorkflow loaded;
  loaded.nodes = held_->nodes;
  loaded.connections = held_->connections;
  // This has to come before the lines below: replace_canvas empties the undo stack, forgets the
  // bot id and marks the document as saved, and all three are then set from the held state.
  replace_canvas(std::move(loaded));
  for (auto& [node, connections] : held_->undo) undo_stack_.push_back(UndoEntry{node, connections});
  current_bot_id_ = held_->current_bot_id;
  saved_ = held_->saved;
  canvas_->set_viewport(held_->viewport);
  // The stored viewport was fitted to the former editor's size. If the view was fitted then, it is
  // fitted again to the size this canvas really has.
  if (held_->fitted) canvas_->fit_when_shown();
  log_lines_->set(held_->log);
  // Back on the page, the log shows where it ends and follows from there.
  log_->scrollToBottom();
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
  log_height_ = held_->log_height;
  log_panel_->setFixedHeight(static_cast<int>(log_height_));
  if (held_->run) {
    // A run that went on meanwhile: shown from where the last editor left it, then what it
    // passed on since (its end, when it ended).
    HeldRun run = std::move(*held_->run);
    held_->run.reset();
    // A listener this view may have from a run of its own goes first; its id would otherwise be
    // lost when the held one is put in its place.
    if (run_listener_) runs().unsubscribe(run_listener_);
    run_id_ = run.id;
    run_listener_ = run.listener;
    pending_->detach();
    pending_ = run.events;
    // Set before the flush below, because flush_run_events passes over progress and the end while
    // no run is active. The stored status and progress are also shown before it, so that newer
    // values in the feed replace them and not the other way round.
    run_active_ = true;
    set_status(Tr::plain(run.status));
    set_progress(run.progress);
    attach_feed();
    pending_->flush();
  }
}

// Compares whole documents instead of keeping a flag, so an edit that is taken back leaves nothing
// unsaved. The order of nodes counts as well: with nodes A and B, deleting A and undoing it gives
// B, A, which differs from the saved A, B. An empty canvas has nothing to lose and gives false.
bool WorkflowView::has_unsaved_changes() const {
  if (nodes_.empty()) return false;
  return saved_.is_null() || document() != saved_;
}

// False stores null, and has_unsaved_changes then reports any canvas with nodes as unsaved,
// whatever is on it.
void WorkflowView::mark_saved(bool saved) { saved_ = saved ? document() : Json(); }

// True means the caller may go ahead, either because nothing would be lost or because the user
// agreed. The canvas itself is not changed here.
bool WorkflowView::confirm_replace() {
  if (!has_unsaved_changes()) return true;
  return ask_destructive(this, "replaceConfirm", tr_text("workflow.replaceTitle", "Replace the workflow?"),
                         tr_text("workflow.replaceConfirm",
                                 "The canvas has changes that were not saved. Replace them with the new workflow?"),
                         tr_text("workflow.replace", "Replace"));
}

// Uses the registry from the options when there is one, else the shared instance, in the same way
// as reload_node_types, so both work on the same set of types.
workflow::NodeTypeSnapshotPtr WorkflowView::node_types() const {
  return (options_.registry ? *options_.registry : workflow::NodeRegistry::instance()).snapshot();
}

void WorkflowView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fit_side_panels();
  fit_toolbar();
}

// Beside the sidebar of a 1000-pixel window the two panels at full width would leave the
// canvas a strip: they give up some of their width first, and Properties folds away while no
// node is selected (it would only ask for a selection), so Fit there has the canvas's width.
// The panels grow with the window rather than at one width, so that no pixel of window costs
// the canvas more than the folded panel. A panel opening for a card at the canvas's right
// opens at its left instead, and the view keeps every card where it was on screen: the card
// under the pointer stays in view and under the hand.
void WorkflowView::fit_side_panels() {
  const int w = width();
  const bool narrow = w < 1000;
  // Between 1000 and 1200 pixels each panel gains a quarter of the added width, and the canvas the
  // other half. At 1000 the panels are 200 and 230 wide, at 1100 they are 225 and 255, and from
  // 1200 on 250 and 280.
  const int grow = std::clamp((w - 1000) / 4, 0, 50);
  const int panel = 230 + grow;
  palette_->setFixedWidth(200 + grow);
  properties_->setFixedWidth(panel);
  const bool show = !narrow || properties_->selected_node() != nullptr;
  // A panel that is already open at the left stays there while the window is narrow, so picking
  // another card does not make it change sides. isVisibleTo asks for the panel's own state, which
  // also holds while the window is not on screen.
  bool left = properties_left_ && properties_->isVisibleTo(this) && narrow;
  if (show && !properties_->isVisibleTo(this) && narrow && selected_) {
    const auto right = canvas_->to_screen({selected_->x + selected_->width, selected_->y});
    const auto start = canvas_->to_screen({selected_->x, selected_->y});
    // Measures how far the panel would cover the card on either side, with the canvas as wide as
    // it is before the panel opens. With a canvas of 700, a panel of 230 and a card from x = 400
    // to 600, the right side covers 600 - 470 = 130 and the left 230 - 400 = -170, so the panel
    // opens at the left.
    const double under_right = right.x() - (canvas_->width() - panel);
    const double under_left = panel - start.x();
    left = under_right > 0 && under_left < under_right;
  }
  if (!show) left = false;
  const bool was_left = properties_left_;
  // Read before the panel moves or changes its visibility; the difference to the position
  // afterwards is what the view is shifted by.
  const int before = canvas_->mapTo(this, QPoint(0, 0)).x();
  if (left != properties_left_ && main_row_) {
    main_row_->removeWidget(properties_);
    if (left)
      main_row_->insertWidget(main_row_->indexOf(canvas_), properties_);
    else
      main_row_->addWidget(properties_);
    properties_left_ = left;
  }
  properties_->setVisible(show);
  if (main_row_ && isVisible() && (left || was_left)) {
    // Qt would otherwise lay the row out later, and the canvas would still report its old
    // position. With the layout done now, a panel of 230 opening at the left gives a shift of 230,
    // which keep_on_screen_through_move evens out.
    layout()->activate();
    canvas_->keep_on_screen_through_move(canvas_->mapTo(this, QPoint(0, 0)).x() - before);
  }
  if (main_row_ && isVisible() && was_left && !left && show && selected_) {
    // Back at the right in a wider window, the panel would cover the card it was opened for
    // (kept where it was, at the right): the view pans it out from under the panel.
    const double over = canvas_->to_screen({selected_->x + selected_->width, selected_->y}).x() - canvas_->width();
    const double room = canvas_->to_screen({selected_->x, selected_->y}).x();
    // The pan is limited so the card's left edge is not pushed out of the canvas. A card reaching
    // 80 pixels past the right edge with only 50 free at its left is moved by 50.
    const double by = std::min(over, room);
    if (over > 0 && by > 0) canvas_->set_viewport(wc::pan_by(canvas_->viewport(), -by, 0));
  }
}

// In the studio window beside the sidebar the full row is wider than a 1280-pixel screen: the
// title goes first (the sidebar names the screen too); narrower still, the bot and canvas
// buttons move to a second row.
void WorkflowView::fit_toolbar() {
  if (!toolbar_ || !toolbar_title_ || !toolbar_row1_) return;
  const int spacing = toolbar_row1_->spacing();
  const QMargins m = toolbar_row1_->contentsMargins();
  int left = m.left() + m.right();
  // Adds up what stays in the first row in any case. The title and the right-hand group are
  // measured on their own below, so the result does not depend on where they are now or whether
  // they are shown. The stretch has no widget and is passed over.
  for (int i = 0; i < toolbar_row1_->count(); ++i) {
    QWidget* w = toolbar_row1_->itemAt(i)->widget();
    if (!w || w == toolbar_right_ || w == toolbar_title_ || w == toolbar_title_divider_) continue;
    left += w->sizeHint().width() + spacing;
  }
  const int title = toolbar_title_->sizeHint().width() + toolbar_title_divider_->sizeHint().width() + 2 * spacing;
  const int right = toolbar_right_->sizeHint().width() + spacing;
  const int room = width();
  // With 600 for the fixed part, 500 for the right group and 200 for the title, a width of 1300
  // holds everything in one row. At 1200 the title is hidden. At 1000 the group moves to the
  // second row, which leaves room for the title again, and at 700 the title goes as well.
  const bool one_row = left + right <= room;
  const bool with_title = one_row ? left + right + title <= room : left + title <= room;
  toolbar_title_->setVisible(with_title);
  toolbar_title_divider_->setVisible(with_title);
  QHBoxLayout* wanted = one_row ? toolbar_row1_ : toolbar_row2_;
  // The group is moved only when it is not yet in the wanted row, so a resize that changes nothing
  // leaves the layouts alone.
  if (toolbar_right_->parentWidget() && wanted->indexOf(toolbar_right_) < 0) {
    (one_row ? toolbar_row2_ : toolbar_row1_)->removeWidget(toolbar_right_);
    wanted->addWidget(toolbar_right_, 0, one_row ? Qt::Alignment() : Qt::AlignLeft);
  }
  // The bottom margin is given only while the second row holds the group; empty, the row should
  // add no height to the toolbar.
  toolbar_row2_->setContentsMargins(15, 0, 15, one_row ? 0 : 12);
  // The height hint is read right after this, so the move has to be worked into the layout first.
  toolbar_->layout()->activate();
  if (toolbar_scroll_) toolbar_scroll_->setFixedHeight(toolbar_->sizeHint().height());
}

QWidget* WorkflowView::build_toolbar() {
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("workflowToolbar"));
  bar->setStyleSheet(QStringLiteral("#workflowToolbar { background: #1E293B; }"));
  auto* rows = new QVBoxLayout(bar);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(15, 12, 15, 12);
  row->setSpacing(10);
  // Both rows are kept as members, since fit_toolbar measures the first and moves the right-hand
  // group between them. The second row starts empty.
  toolbar_row1_ = row;
  rows->addLayout(row);
  toolbar_row2_ = new QHBoxLayout();
  toolbar_row2_->setContentsMargins(15, 0, 15, 0);
  toolbar_row2_->setSpacing(10);
  rows->addLayout(toolbar_row2_);
  auto* right = new QWidget(bar);
  right->setObjectName(QStringLiteral("toolbarFileGroup"));
  toolbar_right_ = right;
  // Maximum keeps the group from growing past its size hint, so spare width goes to the stretch in
  // the row and the buttons stay together.
  right->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  auto* right_row = new QHBoxLayout(right);
  right_row->setContentsMargins(0, 0, 0, 0);
  right_row->setSpacing(10);
  auto* title = keyed<QLabel>(QStringLiteral("🔧 ") + tr_key("workflow.title", "Workflow Builder"), bar);
  title->setObjectName(QStringLiteral("workflowTitle"));
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: white;"));
  row->addWidget(title);
  auto* title_divider = vertical_divider(20, bar);
  row->addWidget(title_divider);
  toolbar_title_ = title;
  toolbar_title_divider_ = title_divider;
  auto* ai = toolbar_button(tr_key("workflow.aiAssist", "AI Assist"), "aiAssistButton",
                            QStringLiteral("#7E22CE"), bar, "auto_awesome");
  auto* run = toolbar_button(QStringLiteral("▶️ ") + tr_key("workflow.run", "Run"), "runButton",
                             QStringLiteral("success"), bar);
  auto* stop = toolbar_button(QStringLiteral("⏹️ ") + tr_key("workflow.stop", "Stop"), "stopButton",
                              QStringLiteral("error"), bar);
  row->addWidget(ai);
  row->addWidget(run);
  row->addWidget(stop);
  row->addStretch(1);
  auto* files = new QWidget(bar);
  files->setObjectName(QStringLiteral("toolbarImportExport"));
  auto* files_row = new QHBoxLayout(files);
  files_row->setContentsMargins(0, 0, 0, 0);
  files_row->setSpacing(10);
  row->addWidget(files);
  row->addWidget(right);
  auto* import = toolbar_button(QStringLiteral("📥 ") + tr_key("workflow.import", "Import"), "importButton",
                                QStringLiteral("#6366F1"), files);
  auto* export_ = toolbar_button(QStringLiteral("📤 ") + tr_key("workflow.export", "Export"), "exportButton",
                                 QStringLiteral("#8B5CF6"), files);
  files_row->addWidget(import);
  files_row->addWidget(export_);
  files_row->addWidget(vertical_divider(10, files));
  auto* bot = toolbar_button(tr_key("workflow.saveAsBot", "Save as Bot"), "saveAsBotButton",
                             QStringLiteral("#0EA5E9"), right, "save_as");
  auto* save = toolbar_button(QStringLiteral("💾 ") + tr_key("workflow.quickSave", "Quick Save"), "quickSaveButton",
                              QString(), right);
  auto* load = toolbar_button(QStringLiteral("📂 ") + tr_key("workflow.load", "Load"), "quickLoadButton", QString(), right);
  auto* clear = toolbar_button(QStringLiteral("🗑️ ") + tr_key("workflow.clear", "Clear"), "clearButton",
                               QStringLiteral("text_muted"), right);
  right_row->addWidget(bot);
  right_row->addWidget(save);
  right_row->addWidget(load);
  right_row->addWidget(clear);
  right_row->addWidget(vertical_divider(10, right));
  auto* custom = toolbar_button(QStringLiteral("🎨 ") + tr_key("workflow.customNode", "Custom Node"),
                                "customNodeButton", QStringLiteral("#8B5CF6"), right);
  right_row->addWidget(custom);

  // The view handles running, stopping and clearing itself. The other buttons only emit signals,
  // so loading, saving, import and export, the assistant and the designer are left to whoever
  // listens.
  connect(ai, &QPushButton::clicked, this, &WorkflowView::assistantRequested);
  connect(run, &QPushButton::clicked, this, &WorkflowView::run_workflow);
  connect(stop, &QPushButton::clicked, this, &WorkflowView::stop_workflow);
  connect(import, &QPushButton::clicked, this, &WorkflowView::importRequested);
  connect(export_, &QPushButton::clicked, this, &WorkflowView::exportRequested);
  connect(bot, &QPushButton::clicked, this, &WorkflowView::saveAsBotRequested);
  connect(save, &QPushButton::clicked, this, &WorkflowView::quickSaveRequested);
  connect(load, &QPushButton::clicked, this, &WorkflowView::quickLoadRequested);
  connect(clear, &QPushButton::clicked, this, [this] { clear_workflow(); });
  connect(custom, &QPushButton::clicked, this, &WorkflowView::designerRequested);
  return bar;
}

namespace {

// Keeps the log on its end unless the user scrolled up. Qt's own test (the last block's
// bottom in view) fails for good once a wrapped block is taller than the panel; where the
// user left the scroll bar says it whatever the lines' lengths, and a range that grows later
// (wrapped lines laid out when painted) is followed too.
class LogFollower : public QObject {
 public:
  explicit LogFollower(QAbstractScrollArea* log) : QObject(log) {
    QScrollBar* bar = log->verticalScrollBar();
    // Any change of the scroll bar that is not the follower's own decides whether to follow.
    // Scrolling up stops it and reaching the end starts it again. With the bar at 1000 of 1000, a
    // range that grows to 1200 moves it to 1200; left at 700, it stays at 700.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
      if (!adjusting_) follow_ = value >= bar->maximum();
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
      if (!follow_) return;
      // The flag marks the next change as the follower's own, so that the handler above does not
      // read it as a choice of the user.
      adjusting_ = true;
      bar->setValue(max);
      adjusting_ = false;
    });
  }

 private:
  bool follow_ = true;
  bool adjusting_ = false;
};

}  // namespace

QWidget* WorkflowView::build_log_panel() {
  log_panel_ = new QFrame(this);
  log_panel_->setObjectName(QStringLiteral("logPanel"));
  log_panel_->setFixedHeight(static_cast<int>(log_height_));
  log_panel_->setStyleSheet(QStringLiteral("#logPanel { background: #0F172A; }"));
  auto* col = new QVBoxLayout(log_panel_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* header = new QFrame(log_panel_);
  header->setObjectName(QStringLiteral("logHeader"));
  header->setStyleSheet(QStringLiteral("#logHeader { background: #1E293B; }"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(10, 5, 10, 5);
  row->setSpacing(10);
  auto* title = keyed<QLabel>(QStringLiteral("📋 ") + tr_key("workflow.executionLog", "Execution Log"), header);
  title->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: white;"));
  row->addWidget(title);
  row->addStretch(1);
  status_ = keyed<QLabel>(QStringLiteral("⏸️ ") + tr_key("workflow.ready", "Ready"), header);
  status_->setObjectName(QStringLiteral("runStatus"));
  status_->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: white;"));
  row->addWidget(status_);
  progress_ = new QProgressBar(header);
  progress_->setObjectName(QStringLiteral("runProgress"));
  // The bar counts in thousandths: set_progress multiplies by 1000 and progress() divides by it,
  // so the range must change together with both.
  progress_->setRange(0, 1000);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(200, 8);
  progress_->setStyleSheet(QStringLiteral("QProgressBar { background: #334155; border: none; border-radius: 4px; }"
                                          "QProgressBar::chunk { background: #22C55E; border-radius: 4px; }"));
  row->addWidget(progress_);
  auto* clear = new QToolButton(header);
  clear->setObjectName(QStringLiteral("clearLogsButton"));
  clear->setIcon(icon(QStringLiteral("delete_outline"), 16, QColor(QStringLiteral("#94A3B8"))));
  set_tooltip(clear, tr_key("workflow.clearLogs", "Clear logs"));
  clear->setAutoRaise(true);
  clear->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  connect(clear, &QToolButton::clicked, this, &WorkflowView::clear_logs);
  row->addWidget(clear);
  col->addWidget(header);
  log_lines_ = new LogLines(log_panel_);
  log_ = new QListView(log_panel_);
  log_->setObjectName(QStringLiteral("runLog"));
  log_->setModel(log_lines_);
  log_->setUniformItemSizes(true);  // no line is measured to place the others
  // Rows placed a batch at a time between events: a visit paints before 300,000 are placed.
  log_->setLayoutMode(QListView::Batched);
  log_->setBatchSize(5000);
  log_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  log_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  log_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  log_->setTextElideMode(Qt::ElideRight);
  // Not stored anywhere: the log is its parent and deletes it.
  new LogFollower(log_);
  log_->setStyleSheet(QStringLiteral("QListView { background: #0F172A; color: #94A3B8; border: none;"
                                     " padding: 10px; font-size: 11px; }"
                                     " QListView::item { padding: 0px; }"));
  // The selected lines copied, as from the text they were.
  auto* copy = new QShortcut(QKeySequence::Copy, log_, nullptr, nullptr, Qt::WidgetShortcut);
  // With the widget context, the shortcut works only while the list itself has the focus, so
  // copying in a text field of the property panel is not touched.
  connect(copy, &QShortcut::activated, log_, [this] {
    auto rows = log_->selectionModel()->selectedRows();
    // The selection lists rows in no promised order, for instance when they were picked with Ctrl
    // from the bottom up. Sorting makes the copied text read from top to bottom.
    std::sort(rows.begin(), rows.end());
    QStringList picked;
    // Takes the full line from the model, including the part a long row cuts off on screen.
    for (const auto& r : rows) picked << r.data().toString();
    if (!picked.isEmpty()) QGuiApplication::clipboard()->setText(picked.join(QLatin1Char('\n')));
  });
  col->addWidget(log_, 1);
  return log_panel_;
}

// ---- graph ---------------------------------------------------------------------------

Json WorkflowView::document() const {
  // Built anew from the nodes at each call, in node order. The result serves as the saved state,
  // as what is compared with it, and as the input of the scan for risky nodes, so a change of its
  // form reaches all three.
  Json nodes = Json::array();
  for (const auto& n : nodes_) nodes.push_back(workflow::node_record(*n));
  return Json{{"nodes", std::move(nodes)}, {"connections", connections_}};
}

void WorkflowView::add_card(const std::shared_ptr<BaseNode>& node) { canvas_->add_card(node); }

// Returns the new node, or null after showing a message. An unknown type is thrown and caught in
// the same function, so it takes the same way out as a failure while the node is created. Creation
// comes before nodes_ is touched, so in both cases the document stays as it was.
std::shared_ptr<BaseNode> WorkflowView::add_node(const std::string& type_id) {
  try {
    auto info = node_types()->find(type_id);
    if (!info) throw Error::not_found("Unknown node type: " + type_id);
    // The n-th place, or the next one free: after a delete the n-th may hold a card already.
    auto taken = [&](const wc::Point& p) {
      return std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& n) {
        // A place counts as taken when a node's corner is closer than 25 across and 15 down, so a
        // card that was moved only slightly still blocks it.
        return std::abs(n->x - p.x) < 25 && std::abs(n->y - p.y) < 15;
      });
    };
    // With three nodes the search starts at slot 3 and goes up to slot 7 (3 * 2 + 1) at most. The
    // place reached there is used even if it is taken, so the loop ends whatever the layout.
    std::size_t slot = nodes_.size();
    wc::Point at = wc::new_node_position(slot);
    while (taken(at) && slot < nodes_.size() * 2 + 1) at = wc::new_node_position(++slot);
    std::shared_ptr<BaseNode> node = workflow::create_node(info, at.x, at.y);
    nodes_.push_back(node);
    add_card(node);
    emit graphChanged();
    return node;
  } catch (const std::exception& e) {
    SnackBar::show_message(this, Tr::plain(QStringLiteral("❌ Failed to add node: ") + qstr(e.what())), SnackKind::Error);
    return nullptr;
  }
}

// Needs a node that is not null. The flag on the node is set before its card is rebuilt, so that
// the rebuild can pick it up. For the node that is already selected, the property panel is not
// filled again.
void WorkflowView::select_node(const std::shared_ptr<BaseNode>& node) {
  if (selected_ && selected_ != node)
    if (auto* c = canvas_->card(selected_->id)) c->deselect();
  node->selected = true;
  if (auto* c = canvas_->card(node->id)) c->rebuild();
  const bool changed = selected_ != node;
  selected_ = node;
  if (changed) properties_->set_node(node);
  // Comes after selected_ and the property panel are set: the fitting asks the panel whether it
  // has a node, and uses the selected card to choose the side it opens on.
  fit_side_panels();
  canvas_->content_changed();
}

void WorkflowView::deselect_all() {
  if (!selected_) return;
  if (auto* c = canvas_->card(selected_->id)) c->deselect();
  selected_.reset();
  properties_->clear();
  fit_side_panels();
  canvas_->content_changed();
}

// Keeps the port the drag began at and marks the ports of the other nodes as fitting or not. The
// mark uses the same check_connection as the drop, so a port shown as fitting is one that
// finish_port_drag accepts. A node index past the end leaves connecting_ unset, and drag_port then
// does nothing.
void WorkflowView::start_port_drag(wc::PortRef port) {
  if (port.node >= nodes_.size()) return;
  connecting_ = port;
  const auto geoms = wc::geoms_of(nodes_);
  // The start stays at the port's anchor, while the current position begins there and then moves
  // by the steps drag_port gets. It is thus the anchor plus the way the pointer has gone, not the
  // pointer's exact place.
  drag_start_ = drag_pos_ = wc::port_anchor(geoms[port.node], port.is_input, port.index);
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    if (n == port.node) continue;
    auto* card = canvas_->card(nodes_[n]->id);
    if (!card) continue;
    for (int dir = 0; dir < 2; ++dir) {
      const bool input = dir == 0;
      const auto& list = input ? nodes_[n]->inputs : nodes_[n]->outputs;
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto verdict = wc::check_connection(nodes_, connections_, port, wc::PortRef{n, i, input});
        card->highlight_port(list[i].id, verdict == wc::ConnectVerdict::Ok);
      }
    }
  }
  canvas_->content_changed();
}

// The steps come in canvas units, so the zoom does not matter here and the result can be compared
// directly with the node geometry at the drop.
void WorkflowView::drag_port(double dx, double dy) {
  if (!connecting_) return;
  drag_pos_.x += dx;
  drag_pos_.y += dy;
  canvas_->drawer().set_temp_connection(drag_start_.x, drag_start_.y, drag_pos_.x, drag_pos_.y);
  canvas_->content_changed();
}

// The loose line and the marks are cleared first, whatever the drop leads to. A drop away from any
// port ends the drag without a message, and so does one that joins two inputs or two outputs; the
// same node or a taken input is explained to the user.
void WorkflowView::finish_port_drag() {
  canvas_->drawer().clear_temp_connection();
  for (const auto& c : canvas_->cards()) c->reset_all_highlights();
  if (connecting_) {
    wc::PortRef from = *connecting_;
    if (auto target = wc::find_port_at(wc::geoms_of(nodes_), drag_pos_)) {
      switch (wc::check_connection(nodes_, connections_, from, *target)) {
        case wc::ConnectVerdict::Ok:
          create_connection(from, *target);
          break;
        case wc::ConnectVerdict::SameNode:
          SnackBar::show_message(this, tr_key("workflow.selfConnection", "A node cannot be connected to itself"),
                                 SnackKind::Caution);
          break;
        case wc::ConnectVerdict::InputTaken:
          SnackBar::show_message(this, tr_key("workflow.inputTaken", "That input is already connected"), SnackKind::Caution);
          break;
        case wc::ConnectVerdict::SameDirection:
          break;
      }
    }
  }
  connecting_.reset();
  canvas_->content_changed();
}

// Expects a pair that check_connection has accepted and does not test it again. The ports may come
// in either order, because a drag can begin at an input; they are sorted into output and input
// before the nodes are changed.
void WorkflowView::create_connection(wc::PortRef a, wc::PortRef b) {
  Json record = wc::connection_record(nodes_, a, b);
  const wc::PortRef out = a.is_input ? b : a;
  const wc::PortRef in = a.is_input ? a : b;
  workflow::Port& op = nodes_[out.node]->outputs[out.index];
  workflow::Port& ip = nodes_[in.node]->inputs[in.index];
  connections_.push_back(record);
  // Each end stores the other's id. An output that feeds several inputs has room for one partner
  // only and names the latest; the full list is in connections_.
  op.connected_to = ip.id;
  ip.connected_to = op.id;
  auto& drawer = canvas_->drawer();
  const auto geoms = wc::geoms_of(nodes_);
  wc::Point pa = wc::port_anchor(geoms[out.node], false, out.index);
  wc::Point pb = wc::port_anchor(geoms[in.node], true, in.index);
  // The drawer finds a curve's ends by port id, so both anchors are given to it along with the new
  // connection.
  drawer.update_port_position(op.id, pa.x, pa.y);
  drawer.update_port_position(ip.id, pb.x, pb.y);
  drawer.add_connection(op.id, ip.id, QColor(qstr(op.get_color())));
  if (auto* c = canvas_->card(nodes_[out.node]->id)) c->update_port_connection_state(op.id);
  if (auto* c = canvas_->card(nodes_[in.node]->id)) c->update_port_connection_state(ip.id);
  // The names the cards show: the user's labels, else the type's name in the screen's language.
  auto card_name = [](const workflow::BaseNode& n) {
    return n.label.empty() ? qstr(workflow::translated_name(n.info())) : qstr(n.label);
  };
  SnackBar::show_message(this, QStringLiteral("🔗 ") + tr_key("workflow.connectedTo", "Connected: {from} → {to}")
                                                        .replace(QStringLiteral("{from}"), card_name(*nodes_[out.node]))
                                                        .replace(QStringLiteral("{to}"), card_name(*nodes_[in.node])),
                         SnackKind::Success);
  canvas_->content_changed();
  emit graphChanged();
}

// Rebuilds the connection layer from connections_ and the cards' present anchors, for changes that
// touch more than one curve: a delete, an undo, a new document. A record whose ends cannot be
// resolved stays in the document and is left out of the drawing.
void WorkflowView::redraw_all_connections() {
  auto& drawer = canvas_->drawer();
  drawer.clear_all();
  for (const auto& c : canvas_->cards()) canvas_->update_port_positions(*c);
  for (const auto& record : connections_) {
    if (!wc::connection_segment(nodes_, record)) continue;
    drawer.add_connection(jf::string_or(record, "from_port_id"), jf::string_or(record, "to_port_id"));
  }
  canvas_->content_changed();
}

// The argument is a reference, so a caller must pass a pointer of its own and not an element of
// nodes_ or selected_: the erase and the reset below would change it while it is still in use. A
// node that is no longer in the document is ignored, so a second request for the same card does no
// harm.
void WorkflowView::delete_node(const std::shared_ptr<BaseNode>& node) {
  auto it = std::find(nodes_.begin(), nodes_.end(), node);
  if (it == nodes_.end()) return;
  UndoEntry entry;
  entry.node = node;
  Json kept = Json::array();
  for (const auto& c : connections_) {
    const bool touches = jf::string_or(c, "from_node_id") == node->id || jf::string_or(c, "to_node_id") == node->id;
    if (!touches) {
      kept.push_back(c);
      continue;
    }
    // Every connection that touches the node moves into the undo entry, so undo can put both the
    // node and its connections back.
    entry.connections.push_back(c);
    // The port at the other end forgets its partner.
    const bool outgoing = jf::string_or(c, "from_node_id") == node->id;
    std::string other_node = jf::string_or(c, outgoing ? "to_node_id" : "from_node_id");
    std::string other_port = jf::string_or(c, outgoing ? "to_port_id" : "from_port_id");
    for (const auto& n : nodes_) {
      if (n->id != other_node || n == node) continue;
      if (workflow::Port* p = n->get_port_by_id(other_port)) {
        p->connected_to.reset();
        if (auto* card = canvas_->card(n->id)) card->update_port_connection_state(other_port);
      }
    }
  }
  undo_stack_.push_back(std::move(entry));
  connections_ = std::move(kept);
  nodes_.erase(it);
  // Cards are removed by id, in the same step as the node, so that card indices and node indices
  // agree again before the next gesture.
  canvas_->remove_card(node->id);
  redraw_all_connections();
  if (selected_ == node) {
    selected_.reset();
    properties_->clear();
    fit_side_panels();
  }
  add_log(QStringLiteral("🗑️"), tr_text("workflow.console.deleted", "Deleted"),
          tr_text("workflow.console.deletedNode", "{name} (Ctrl+Z to undo)").replace(QStringLiteral("{name}"), shown_name(*node)));
  emit graphChanged();
}

void WorkflowView::undo() {
  if (undo_stack_.empty()) {
    add_log(QStringLiteral("ℹ️"), tr_text("workflow.console.undo", "Undo"), tr_text("workflow.console.nothingToUndo", "Nothing to undo"));
    return;
  }
  // The last deletion comes back first. If A was deleted and then its neighbour B, B returns
  // before A, so the connection kept with A finds both of its ends.
  UndoEntry entry = std::move(undo_stack_.back());
  undo_stack_.pop_back();
  auto node = entry.node;
  // The node may have been deleted while it was selected. It comes back unselected, in line with
  // selected_, which does not point to it.
  node->selected = false;
  // The node goes to the end of the list and not to its former place, so its card now lies on top
  // of the others.
  nodes_.push_back(node);
  add_card(node);
  for (const auto& c : entry.connections) {
    connections_.push_back(c);
    BaseNode* from = nullptr;
    BaseNode* to = nullptr;
    for (const auto& n : nodes_) {
      if (n->id == jf::string_or(c, "from_node_id")) from = n.get();
      if (n->id == jf::string_or(c, "to_node_id")) to = n.get();
    }
    // Without both ends there are no ports to join. The record is back in the document all the
    // same, and redraw_all_connections leaves it undrawn.
    if (!from || !to) continue;
    workflow::Port* op = from->get_port_by_id(jf::string_or(c, "from_port_id"));
    workflow::Port* ip = to->get_port_by_id(jf::string_or(c, "to_port_id"));
    if (!op || !ip) continue;
    op->connected_to = ip->id;
    ip->connected_to = op->id;
    if (auto* card = canvas_->card(from->id)) card->update_port_connection_state(op->id);
    if (auto* card = canvas_->card(to->id)) card->update_port_connection_state(ip->id);
  }
  redraw_all_connections();
  add_log(QStringLiteral("↩️"), tr_text("workflow.console.undo", "Undo"),
          tr_text("workflow.console.restored", "Restored: {name}").replace(QStringLiteral("{name}"), shown_name(*node)));
  emit graphChanged();
}

// Returns false only when the user declines. An empty canvas is cleared without a question, which
// still resets the undo stack and the bot id.
bool WorkflowView::clear_workflow() {
  if (!nodes_.empty() &&
      !ask_destructive(this, "clearConfirm", tr_text("workflow.clearTitle", "Clear workflow"),
                       tr_text("workflow.clearConfirm",
                               "Remove every node and connection from the canvas? This cannot be undone."),
                       tr_text("workflow.clear", "Clear")))
    return false;
  clear_canvas();
  return true;
}

// Does not ask; that is up to clear_workflow or confirm_replace. The selection and a port drag
// under way are dropped along with the nodes, since both refer to nodes that are going. The
// property panel is emptied before the panels are fitted, because the fitting looks at its node.
void WorkflowView::clear_canvas() {
  nodes_.clear();
  connections_ = Json::array();
  selected_.reset();
  connecting_.reset();
  canvas_->clear_cards();
  canvas_->drawer().clear_all();
  properties_->clear();
  fit_side_panels();
  // An undo after this could bring back a node whose id a loaded node now carries.
  undo_stack_.clear();
  // Another document (or none) is no longer the bot it was opened from: saving it must not
  // overwrite that bot.
  current_bot_id_.reset();
  canvas_->content_changed();
  emit graphChanged();
}

// Null nodes are skipped, and connections that are not an array count as none. Listeners of
// graphChanged hear of this twice: once from clear_canvas with an empty document and once at the
// end with the new one.
void WorkflowView::replace_canvas(workflow::LoadedWorkflow loaded) {
  clear_canvas();
  for (auto& n : loaded.nodes) {
    if (!n) continue;
    n->selected = false;
    nodes_.push_back(n);
    add_card(n);
  }
  connections_ = loaded.connections.is_array() ? loaded.connections : Json::array();
  redraw_all_connections();
  // Comes after the nodes and connections are in place, because it takes the document as it is now
  // for the saved state. Called any earlier, it would make a freshly loaded workflow look changed.
  mark_saved();
  emit graphChanged();
}

// If the reload fails, the error goes to the console log and the palette keeps the types it has.
// On success only the palette is renewed; nodes on the canvas keep the type objects they were made
// with.
void WorkflowView::reload_node_types() {
  try {
    if (options_.registry)
      workflow::reload_custom_node_types(*options_.registry);
    else
      workflow::reload_custom_node_types();
  } catch (const std::exception& e) {
    log::consolef("Error refreshing custom nodes: {}", e.what());
    return;
  }
  palette_->set_types(node_types());
}


QString WorkflowView::natural_language_description(bool whole_paths) const {
  return qstr(wc::natural_language_description(nodes_, whole_paths));
}

// ---- log and snack bar -----------------------------------------------------------------

void WorkflowView::add_log(const QString& icon_text, const QString& source, const QString& message) {
  // Gives a line such as [12:30:05] icon source: message. The four values are filled in with one
  // call, so a %1 inside a message is shown as it is and not replaced. When a message has line
  // breaks, only its first row carries the time.
  append_log_lines({QStringLiteral("[%1] %2 %3: %4")
                        .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), icon_text, source, message)});
}

void WorkflowView::append_log_lines(const QStringList& lines) {
  QStringList rows;
  rows.reserve(lines.size());
  // A line holding line breaks (an output) takes as many rows, as a text shows them: at
  // "\r\n", "\r" and "\n" alike.
  for (const auto& l : lines) {
    if (!l.contains(QLatin1Char('\r'))) {
      // Without a carriage return, a plain split gives the same rows as the loop below, empty ones
      // included.
      rows << l.split(QLatin1Char('\n'));
      continue;
    }
    qsizetype start = 0;
    for (qsizetype i = 0; i < l.size(); ++i) {
      const QChar ch = l.at(i);
      if (ch != QLatin1Char('\n') && ch != QLatin1Char('\r')) continue;
      rows << l.mid(start, i - start);
      // A "\r\n" pair is one break, so the newline is stepped over. The text "a\r\nb" gives the
      // rows a and b, without an empty one between them.
      if (ch == QLatin1Char('\r') && i + 1 < l.size() && l.at(i + 1) == QLatin1Char('\n')) ++i;
      start = i + 1;
    }
    // The rest after the last break is a row even when it is empty: "a\r" gives a and an empty
    // row, just as split does for "a\n".
    rows << l.mid(start);
  }
  if (rows.isEmpty()) return;
  log_lines_->append(rows);
}

QString WorkflowView::status_text() const { return status_->text(); }
QString WorkflowView::log_text() const { return log_lines_->lines().join(QLatin1Char('\n')); }
double WorkflowView::progress() const { return progress_->value() / 1000.0; }
void WorkflowView::set_status(const Tr& text) { set_text(status_, text); }
// Values outside 0 to 1 are clamped, and the fraction is cut to thousandths: 0.12345 sets 123,
// which progress() gives back as 0.123.
void WorkflowView::set_progress(double p) { progress_->setValue(static_cast<int>(std::clamp(p, 0.0, 1.0) * 1000)); }

void WorkflowView::clear_logs() {
  log_lines_->set({});
  set_status(QStringLiteral("⏸️ ") + tr_key("workflow.ready", "Ready"));
  set_progress(0);
}

// ---- run -------------------------------------------------------------------------------

bool WorkflowView::is_running() const { return run_active_; }

// Asks for the stop and does not wait. The run counts as active until its end arrives through the
// feed or the run is handed on.
void WorkflowView::stop_run_for_leaving() {
  if (run_active_) runs().stop(run_id_);
}

// Stops a run that was left in a held document with no editor showing it. The run is taken out of
// held first, so the next editor does not pick it up. The listener is removed after the stop,
// because no view is left to show the end.
void stop_held_run(HeldWorkflow& held) {
  if (!held.run) return;
  HeldRun run = std::move(*held.run);
  held.run.reset();
  if (!run.service) return;
  run.service->stop(run.id);
  if (run.listener) run.service->unsubscribe(run.listener);
}

// Errors end here with their dialog. Warnings alone do not stop a run: they are shown in the
// review, and the run starts only when the user accepts it there.
void WorkflowView::run_workflow() {
  wc::Validation v = wc::validate_workflow(nodes_, connections_);
  if (!v.valid()) {
    show_validation_dialog(v.errors, v.warnings);
    return;
  }
  if (show_review_dialog(v.warnings)) start_run();
}

// Checks for nodes and for a run under way itself, so it does not rely on run_workflow having been
// called first.
void WorkflowView::start_run() {
  if (nodes_.empty()) {
    SnackBar::show_message(this, QStringLiteral("❌ ") + tr_key("workflow.noNodesToExecute", "No nodes to execute"),
                           SnackKind::Error);
    return;
  }
  if (is_running()) {
    SnackBar::show_message(this, QStringLiteral("⚠️ ") + tr_key("workflow.alreadyRunning", "Workflow already running"),
                           SnackKind::Caution);
    return;
  }
  log_lines_->set({});
  set_status(QStringLiteral("🚀 ") + tr_key("workflow.running", "Running..."));
  set_progress(0);
  add_log(QStringLiteral("ℹ️"), tr_text("workflow.console.source", "Workflow"),
          tr_text("workflow.console.starting", "Starting workflow with {count} nodes...")
              .replace(QStringLiteral("{count}"), QString::number(nodes_.size())));

  // The run works on its own copies: edits and deletions meanwhile cannot reach it.
  bots::DocumentRun document;
  document.nodes.reserve(nodes_.size());
  for (const auto& n : nodes_) document.nodes.push_back(run_copy(*n));
  document.connections = connections_;
  document.engine = options_.engine;

  // Each run gets a feed of its own. Whatever is still waiting from an earlier run stays in the
  // old feed and cannot show up in the log that was just cleared.
  pending_->detach();
  pending_ = new_run_feed();
  attach_feed();
  // Called on the run's thread; the screen is touched only through the feed's flush.
  auto on_event = [weak = std::weak_ptr<EditorRunFeed>(pending_)](const bots::RunEvent& event) {
    if (event.bot) return;
    auto feed = weak.lock();
    if (!feed) return;
    feed->post([&event](EditorRunEvents& pending) {
      // The subscription gets events of other runs as well. They are told apart by the id that
      // start_run stores in the pending data below.
      if (event.run_id != pending.run_id) return false;
      switch (event.kind) {
        case bots::RunEvent::Kind::Node:
          pending.lines.push_back(event.line.text);
          // Bounded while no editor shows them, as the run service bounds its own.
          if (pending.lines.size() > bots::kMaxRunLines) pending.lines.pop_front();
          return true;
        case bots::RunEvent::Kind::Progress:
          // Only the latest progress is kept: if several steps come between two flushes, the
          // status jumps to the last one, while their log lines are all collected up to the limit
          // above.
          pending.progress = std::make_tuple(event.current, event.total, event.message);
          return true;
        case bots::RunEvent::Kind::Status:
          // Changes of status that do not end the run are passed over. The event of the end is
          // stored whole, since the result, the failed nodes and the message are all read from it
          // later.
          if (!event.ended()) return false;
          pending.ended = event;
          return true;
        case bots::RunEvent::Kind::Line:
          return false;  // My Bots' wording of the run; the editor words it its own way
      }
      return false;
    });
  };
  if (run_listener_) runs().unsubscribe(run_listener_);
  // Subscribing comes before the start, so a run that sends events at once loses none of them.
  // run_active_ is set early for the same reason: a flush ignores progress and the end while it is
  // false.
  run_listener_ = runs().subscribe(on_event);
  run_active_ = true;
  try {
    // Events of the run wait for its id here, so none is taken for another run's.
    pending_->with_pending([&](EditorRunEvents& pending) {
      run_id_ = runs().start_document(std::move(document));
      pending.run_id = run_id_;
    });
  } catch (const std::exception&) {
    // A failed start takes the normal way out of a run: it drops the listener, clears the running
    // state and shows the error. No result at all is what selects the error branch there.
    on_run_finished(std::nullopt, 0, QStringLiteral("the run could not be started"));
  }
}

// Has to follow each time pending_ is replaced, or the new feed would have no view to flush to.
void WorkflowView::attach_feed() {
  pending_->attach(this, [this](EditorRunEvents&& batch) { flush_run_events(std::move(batch)); });
}

void WorkflowView::flush_run_events(EditorRunEvents batch) {
  const auto& lines = batch.lines;
  const auto& progress = batch.progress;
  const auto& ended = batch.ended;
  QStringList shown;
  shown.reserve(static_cast<qsizetype>(lines.size()));
  for (const auto& l : lines) shown << qstr(l);
  // The lines go first, so the last output of the nodes stands above the closing message that
  // on_run_finished adds.
  append_log_lines(shown);
  if (progress && run_active_) {
    auto [current, total, message] = *progress;
    // Three of eight steps give 0.375, which is 375 on the bar. A total of zero would be a
    // division by zero and counts as no progress. The message is cut to 40 characters to keep the
    // status short.
    set_progress(total > 0 ? static_cast<double>(current) / total : 0.0);
    set_status(Tr::plain(QStringLiteral("🚀 [%1/%2] %3...").arg(current).arg(total).arg(qstr(text::left(message, 40)))));
  }
  // Handled last, so that the final status replaces the progress text of the same batch. The
  // message is passed on only when there is no result, as the error branch is the one that shows
  // it.
  if (ended && run_active_)
    on_run_finished(ended->result, ended->failed_nodes, ended->result ? QString() : qstr(ended->message));
}

// Puts the screen into its state after a run and reports it through runFinished as completed,
// cancelled, failed or error. A run with failed nodes is also reported as completed; only the
// status and the log tell the difference.
void WorkflowView::on_run_finished(std::optional<workflow::RunStatus> result, std::size_t failed_nodes,
                                   const QString& error) {
  using workflow::RunStatus;
  // The run's state is cleared before the signal at the end, so a receiver that asks is_running
  // gets false and may start the next run straight away.
  run_active_ = false;
  if (run_listener_) runs().unsubscribe(run_listener_);
  run_listener_ = 0;
  QString status;
  if (!result) {
    set_status(QStringLiteral("❌ ") + tr_key("workflow.runError", "Error"));
    add_log(QStringLiteral("❌"), tr_text("workflow.console.error", "Error"), error);
    status = QStringLiteral("error");
  } else if (result == RunStatus::Completed && failed_nodes > 0) {
    // The engine's status stays "completed"; the user is told that nodes failed.
    set_status(QStringLiteral("⚠️ ") + completed_with_failures_text(failed_nodes));
    add_log(QStringLiteral("⚠️"), tr_text("workflow.console.source", "Workflow"),
            tr_text("workflow.console.completedWithFailures", "Workflow completed with {count} failed node(s)")
                .replace(QStringLiteral("{count}"), QString::number(failed_nodes)));
    status = QStringLiteral("completed");
  } else if (result == RunStatus::Completed) {
    set_status(QStringLiteral("✅ ") + tr_key("workflow.runCompleted", "Completed"));
    add_log(QStringLiteral("✅"), tr_text("workflow.console.source", "Workflow"),
            tr_text("workflow.console.completed", "Workflow completed successfully!"));
    status = QStringLiteral("completed");
  } else if (result == RunStatus::Cancelled) {
    set_status(QStringLiteral("⏹️ ") + tr_key("workflow.runCancelled", "Cancelled"));
    add_log(QStringLiteral("⏹️"), tr_text("workflow.console.source", "Workflow"),
            tr_text("workflow.console.cancelled", "Workflow cancelled by user"));
    status = QStringLiteral("cancelled");
  } else {
    set_status(QStringLiteral("❌ ") + tr_key("workflow.runFailed", "Failed"));
    add_log(QStringLiteral("❌"), tr_text("workflow.console.source", "Workflow"), tr_text("workflow.console.failed", "Workflow failed"));
    status = QStringLiteral("failed");
  }
  // The bar is full for a completed run, even with failed nodes, and goes back to 0 in the other
  // cases. An absent result compares unequal to Completed and so gives 0 too.
  set_progress(result == RunStatus::Completed ? 1.0 : 0.0);
  emit runFinished(status);
}

// Only asks the service to stop. The status changes to cancelled when the run's end comes in
// through the feed, not here.
void WorkflowView::stop_workflow() {
  if (run_active_) {
    runs().stop(run_id_);
    SnackBar::show_message(this, Tr::plain(QStringLiteral("⏹️ Stopping workflow...")), SnackKind::Error);
  } else {
    SnackBar::show_message(this, Tr::plain(QStringLiteral("ℹ️ No workflow running")), SnackKind::Muted);
  }
}

// Has to handle events while it waits: the end of the run reaches on_run_finished through the
// feed's flush on this thread, so plain sleeping would wait out the whole timeout. Returns false
// if the run is still active after that time.
bool WorkflowView::wait_for_run(int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (is_running() && timer.elapsed() < timeout_ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  QApplication::processEvents();
  return !is_running();
}

// ---- dialogs ---------------------------------------------------------------------------

namespace {

QLabel* dialog_line(const QString& text, const QString& style, QWidget* parent, const char* object_name = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  // Names, settings and messages may hold characters that look like markup. As plain text they are
  // shown exactly as they are.
  l->setTextFormat(Qt::PlainText);
  // Wraps to the dialog's width: a node's name with nowhere to wrap must not widen the
  // list past its view (the code boxes of the review would run off its right edge).
  l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  l->setStyleSheet(style);
  if (object_name) l->setObjectName(QString::fromLatin1(object_name));
  return l;
}

QLabel* dialog_line(const Tr& text, const QString& style, QWidget* parent, const char* object_name = nullptr) {
  auto* w = dialog_line(text.text(), style, parent, object_name);
  set_text(w, text);
  return w;
}

QFrame* dialog_divider(QWidget* parent) {
  auto* d = new QFrame(parent);
  d->setFixedHeight(10);
  auto* line = new QFrame(d);
  // The line is wider than the dialogs and is cut off by its parent, so it reaches across without
  // being resized.
  line->setGeometry(0, 4, 2000, 1);
  line->setStyleSheet(QStringLiteral("background: #334155;"));
  return d;
}

// Where a caller puts its content: rows into body, which scrolls, and buttons into actions below
// it. Both layouts belong to the dialog, so the pointers hold as long as the dialog does.
struct DialogFrame {
  QVBoxLayout* body;
  QHBoxLayout* actions;
};

DialogFrame dialog_frame(QDialog& dialog, const Tr& title, int width, int height) {
  dialog.setModal(true);
  set_window_title(&dialog, title);
  dialog.setStyleSheet(QStringLiteral("QDialog { background: #1E293B; } QLabel { color: #E2E8F0; }"
                                      "QPushButton { border: none; border-radius: 6px; padding: 8px 16px; }") +
                       QString::fromLatin1(kScrollBarStyle));
  auto* col = new QVBoxLayout(&dialog);
  col->setContentsMargins(20, 18, 20, 14);
  col->setSpacing(12);
  col->addWidget(dialog_line(title, QStringLiteral("font-size: 18px; font-weight: bold; color: white;"), &dialog));
  auto* scroll = new QScrollArea(&dialog);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Width and height are those of the scrolling part; the title, margins and buttons come on top.
  // With a fixed size, a long list scrolls instead of making the dialog taller than the screen.
  scroll->setFixedSize(width, height);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* content = new QWidget(scroll);
  content->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 0, 8, 0);
  body->setSpacing(3);
  scroll->setWidget(content);
  col->addWidget(scroll, 1);
  auto* actions = new QHBoxLayout();
  // The stretch comes first, so the buttons added later stand at the right in the order they are
  // added.
  actions->addStretch(1);
  col->addLayout(actions);
  return {body, actions};
}

}  // namespace

void WorkflowView::show_validation_dialog(const std::vector<std::string>& errors,
                                          const std::vector<std::string>& warnings) {
  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("validationDialog"));
  // Estimates the rows to get a height that suits short lists. Three errors count as 2 + 3 = 5
  // rows, which gives 25 * 5 + 50 = 175 pixels; from ten rows on the height stays at 300 and the
  // list scrolls.
  int items = 0;
  if (!errors.empty()) items += 2 + static_cast<int>(errors.size());
  if (!warnings.empty()) items += 1 + static_cast<int>(warnings.size());
  auto frame = dialog_frame(dialog, QStringLiteral("🔍 ") + tr_key("workflow.validationTitle", "Workflow Validation"), 400,
                            std::min(300, 25 * items + 50));
  if (!errors.empty()) {
    frame.body->addWidget(dialog_line(QStringLiteral("❌ ") + tr_key("workflow.errors", "Errors") + QStringLiteral(":"),
                                      QStringLiteral("font-size: 14px; font-weight: bold; color: #EF4444;"), &dialog));
    for (const auto& e : errors)
      frame.body->addWidget(dialog_line(QStringLiteral("  • ") + qstr(e), QStringLiteral("font-size: 12px; color: #FCA5A5;"),
                                        &dialog, "validationError"));
    frame.body->addSpacing(10);
  }
  if (!warnings.empty()) {
    frame.body->addWidget(dialog_line(QStringLiteral("⚠️ ") + tr_key("workflow.warnings", "Warnings") + QStringLiteral(":"),
                                      QStringLiteral("font-size: 14px; font-weight: bold; color: #EAB308;"), &dialog));
    for (const auto& w : warnings)
      frame.body->addWidget(dialog_line(QStringLiteral("  • ") + qstr(w), QStringLiteral("font-size: 12px; color: #FDE68A;"),
                                        &dialog, "validationWarning"));
  }
  frame.body->addStretch(1);
  // Cancel is the only button, since a workflow with errors cannot be run from here.
  auto* cancel = keyed<QPushButton>(tr_key("workflow.cancel", "Cancel"), &dialog);
  cancel->setObjectName(QStringLiteral("validationCancel"));
  cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: #3B82F6; }"));
  connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  frame.actions->addWidget(cancel);
  dialog.exec();
  give_keys_back();
}

// After a dialog of the run closes, the keyboard goes back to the canvas (Ctrl+Z at once),
// not nowhere until the user clicks.
void WorkflowView::give_keys_back() {
  // If the view was hidden while the dialog was open, the keyboard is left where it is and not
  // taken from the screen now shown.
  if (!isVisible()) return;
  window()->activateWindow();
  canvas_->setFocus(Qt::OtherFocusReason);
}

// Shows what is about to run and returns true only when the user presses Run. Escape or closing
// the dialog counts as no. The list is built from the live nodes, and since the dialog is modal,
// the user cannot edit them between the review and the start.
bool WorkflowView::show_review_dialog(const std::vector<std::string>& warnings) {
  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("reviewDialog"));
  const auto risky = workflow::scan_risky_nodes(document(), node_types().get());
  const std::string description = wc::natural_language_description(nodes_);
  // Five nodes with a description and no warnings count as 5 + 4 + 3 = 12 rows and give 22 * 12 +
  // 80 = 344 pixels, with 400 as the limit. When there are risky nodes, the dialog gets a fixed
  // 460 and more width for their blocks.
  int items = static_cast<int>(nodes_.size()) + 4 + (warnings.empty() ? 0 : 2 + static_cast<int>(warnings.size())) +
              (description.empty() ? 0 : 3);
  int height = std::min(400, 22 * items + 80);
  if (!risky.empty()) height = 460;
  auto frame = dialog_frame(dialog, QStringLiteral("🔍 ") + tr_key("workflow.reviewTitle", "Review Workflow"),
                            risky.empty() ? 450 : 560, height);
  QVBoxLayout* body = frame.body;
  if (!warnings.empty()) {
    body->addWidget(dialog_line(QStringLiteral("⚠️ ") + tr_key("workflow.warnings", "Warnings") + QStringLiteral(":"),
                                QStringLiteral("font-size: 12px; font-weight: bold; color: #EAB308;"), &dialog));
    for (const auto& w : warnings)
      body->addWidget(dialog_line(QStringLiteral("  • ") + qstr(w), QStringLiteral("font-size: 11px; color: #FDE68A;"),
                                  &dialog, "reviewWarning"));
    body->addWidget(dialog_divider(&dialog));
  }
  if (!description.empty()) {
    body->addWidget(dialog_line(QStringLiteral("📝 ") + tr_key("workflow.processDescription", "Process") +
                                    QStringLiteral(":"),
                                QStringLiteral("font-size: 12px; font-weight: bold; color: #22C55E;"), &dialog));
    body->addSpacing(5);
    body->addWidget(dialog_line(qstr(description), QStringLiteral("font-size: 12px; color: #E2E8F0; font-style: italic;"),
                                &dialog, "reviewDescription"));
    body->addSpacing(10);
  }
  body->addWidget(dialog_line(QStringLiteral("📋 ") + tr_key("workflow.nodeList", "Nodes") + QStringLiteral(":"),
                              QStringLiteral("font-size: 12px; font-weight: bold; color: #3B82F6;"), &dialog));
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const auto& n = *nodes_[i];
    body->addWidget(dialog_line(QStringLiteral("  %1. %2 %3: %4")
                                    .arg(i + 1)
                                    .arg(qstr(n.info().icon), qstr(n.label.empty() ? wc::review_name(n) : n.label),
                                         qstr(wc::settings_summary(n))),
                                QStringLiteral("font-size: 11px; color: #94A3B8;"), &dialog, "reviewNode"));
  }
  if (!risky.empty()) {
    body->addWidget(dialog_divider(&dialog));
    body->addWidget(dialog_line(QStringLiteral("⚠️ ") +
                                    tr_key("workflow.riskyHeading", "What these nodes will run, write or send:"),
                                QStringLiteral("font-size: 12px; font-weight: bold; color: #EAB308;"), &dialog));
    // Each finding of the scan gets its own block below the plain node list, so the user sees it
    // before deciding.
    add_risky_node_blocks(body, &dialog, risky);
  }
  body->addWidget(dialog_divider(&dialog));
  body->addWidget(dialog_line(QStringLiteral("%1: %2 %3, %4 %5")
                                  .arg(tr_key("workflow.total", "Total"))
                                  .arg(nodes_.size())
                                  .arg(tr_key("workflow.nodesLabel", "nodes"))
                                  .arg(connections_.size())
                                  .arg(tr_key("workflow.connections", "connections")),
                              QStringLiteral("font-size: 11px; color: #64748B;"), &dialog, "reviewTotal"));
  body->addStretch(1);
  auto* cancel = keyed<QPushButton>(tr_key("workflow.cancel", "Cancel"), &dialog);
  cancel->setObjectName(QStringLiteral("reviewCancel"));
  cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: #3B82F6; }"));
  auto* run = keyed<QPushButton>(QStringLiteral("▶️ ") + tr_key("workflow.runWorkflow", "Run Workflow"), &dialog);
  run->setObjectName(QStringLiteral("reviewRun"));
  run->setStyleSheet(QStringLiteral("QPushButton { background: #22C55E; color: white; font-weight: bold; }"));
  // Enter must not start a run by accident, so Run gives up the auto-default that buttons in a
  // dialog have, and Cancel is made the default.
  run->setAutoDefault(false);
  cancel->setDefault(true);
  connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  connect(run, &QPushButton::clicked, &dialog, &QDialog::accept);
  frame.actions->addWidget(cancel);
  frame.actions->addWidget(run);
  const bool run_it = dialog.exec() == QDialog::Accepted;
  // The focus returns to the canvas whatever the answer, and before the run starts, so the
  // shortcuts work while it is going on.
  give_keys_back();
  return run_it;
}

}  // namespace calderix::ui
