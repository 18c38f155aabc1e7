#pragma once
// The canvas area of the editor: draws the connection layer and the node cards under the
// current zoom and pan, and turns mouse gestures into the editor's operations (select,
// move, delete, port drags, pan, tap on empty canvas, wheel zoom around the pointer).
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/workflow/connection_drawer.h"
#include "ui/workflow/node_component.h"
#include "workflow/canvas/canvas_model.h"

class QLabel;
class QPainter;

namespace calderix::ui {

class WorkflowCanvas : public QWidget {
  Q_OBJECT
 public:
  // What the editor does with the gestures.
  struct Callbacks {
    std::function<void(std::size_t card)> on_select;
    std::function<void(std::size_t card)> on_delete;
    std::function<void(std::size_t card)> on_node_moved;
    std::function<void()> on_canvas_tap;
    std::function<void(workflow::canvas::PortRef port)> on_port_drag_start;
    std::function<void(double dx, double dy)> on_port_drag_update;  // canvas units
    std::function<void()> on_port_drag_end;
  };

  explicit WorkflowCanvas(QWidget* parent = nullptr);

  void set_callbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

  // Cards, in node order (the document's order; later cards lie on top).
  NodeComponent& add_card(std::shared_ptr<workflow::BaseNode> node);
  void remove_card(const std::string& node_id);
  void clear_cards();
  NodeComponent* card(const std::string& node_id);
  const std::vector<std::unique_ptr<NodeComponent>>& cards() const { return cards_; }
  ConnectionDrawer& drawer() { return drawer_; }
  const ConnectionDrawer& drawer() const { return drawer_; }
  // Each card's port anchors into the connection layer (after a move or a rebuild).
  void update_port_positions(const NodeComponent& card);

  const workflow::canvas::Viewport& viewport() const { return viewport_; }
  void set_viewport(const workflow::canvas::Viewport& v);
  void zoom_in();
  void zoom_out();
  // Shows every card; the view stays fitted through resizes until the user pans or zooms.
  void zoom_fit();
  // A fit asked for while hidden counts: it is made when the canvas shows.
  bool fitted() const { return fitted_ || fit_pending_; }
  // Fits now when the canvas is on screen, else as soon as it is shown with its real size.
  void fit_when_shown();
  // The canvas moved `dx` pixels right on screen (a panel opened or folded at its left):
  // what it shows and a gesture under way stay where they are on screen.
  void keep_on_screen_through_move(double dx);
  // The screen point of a canvas point (widget coordinates), for tests and tools.
  QPointF to_screen(workflow::canvas::Point p) const;
  QString zoom_label_text() const;
  // What the canvas shows changed: the kept frame is drawn again. QWidget::update, as Qt's own
  // repaints (a resize, an exposed strip), goes on using the kept frame.
  void content_changed();

 signals:
  void viewportChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // A change of language: each card's title again from its node type.
  void changeEvent(QEvent* event) override;

 private:
  enum class Gesture { None, Pan, MoveCard, PortDrag, Close };
  std::vector<workflow::canvas::NodeGeom> geoms() const;
  // The background, curves and cards over `area` (from the canvas's top left).
  void paint_frame(QPainter& p, QSize area);
  void place_zoom_controls();
  // Shows a mark on each edge past which a card lies (at the floor zoom Fit cannot show all).
  void update_edge_marks();
  void mark_edges_later();

  Callbacks callbacks_;
  std::vector<std::unique_ptr<NodeComponent>> cards_;
  ConnectionDrawer drawer_;
  workflow::canvas::Viewport viewport_;
  Gesture gesture_ = Gesture::None;
  std::size_t gesture_card_ = 0;
  QPointF press_pos_, last_pos_;
  bool moved_ = false;
  QWidget* zoom_controls_ = nullptr;
  QLabel* zoom_label_ = nullptr;
  QWidget* edge_marks_[4] = {};  // left, top, right, bottom
  bool edge_marks_due_ = false;
  bool fit_pending_ = false;
  // The view is as Fit left it (no pan or zoom since): a new size fits it again, so a
  // narrower window never leaves cards under the panels beside the canvas.
  bool fitted_ = false;
  // The last frame drawn: a window drag that does not change the view paints from it instead
  // of drawing 500 cards and their curves again.
  QImage frame_;
  workflow::canvas::Viewport frame_viewport_;
  bool frame_valid_ = false;
  bool drawn_since_change_ = false;  // the frame as it is now was drawn once
  workflow::canvas::Viewport drawn_viewport_;
};

}  // namespace calderix::ui
