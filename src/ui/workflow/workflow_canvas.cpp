/*
 * Shows a workflow as node cards and connections on a surface that can be panned and zoomed, and
 * turns mouse input into actions on it. A press is hit-tested against the cards and sets the
 * gesture; moves and the release then act on that gesture, and selecting, deleting and connecting
 * are passed on to callbacks. Node positions are kept in canvas units, and the viewport converts
 * them to widget pixels. Changes to the picture must go through content_changed(), or a repaint
 * may show the kept frame. The marks for cards beyond an edge are updated later, through the event
 * loop.
 */
#include "ui/workflow/workflow_canvas.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "ui/components/retranslate.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"

namespace calderix::ui {

namespace wc = workflow::canvas;

namespace {

QToolButton* zoom_button(const char* icon_name, const Tr& tip, const char* object_name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(object_name));
  b->setIcon(icon(QString::fromLatin1(icon_name), 18, QColor(QStringLiteral("#FFFFFF"))));
  set_tooltip(b, tip);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setFixedSize(30, 30);
  b->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 6px; }"
                                  "QToolButton:hover { background: #334155; }"));
  return b;
}

// A strip over one edge of the canvas that darkens towards it, with a chevron pointing out:
// cards lie past that edge. Drawn by hand (a style sheet gradient cost a millisecond a frame)
// and not in the way of the canvas's gestures.
class EdgeMark : public QWidget {
 public:
  // The side is the index into both tables of paintEvent, so it must be 0 to 3, in the same order
  // as the arrays of update_edge_marks.
  EdgeMark(int side, QWidget* parent) : QWidget(parent), side_(side) {  // left, top, right, bottom
    setObjectName(QStringLiteral("moreBeyondEdge"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QRectF r = rect();
    // The inner edge comes first, the outer edge second: the left mark starts clear at its right
    // side and reaches alpha 150 at its left side.
    const QPointF ends[4][2] = {{r.topRight(), r.topLeft()},
                                {r.bottomLeft(), r.topLeft()},
                                {r.topLeft(), r.topRight()},
                                {r.topLeft(), r.bottomLeft()}};
    QLinearGradient fade(ends[side_][0], ends[side_][1]);
    fade.setColorAt(0, QColor(59, 130, 246, 0));
    fade.setColorAt(1, QColor(59, 130, 246, 150));
    p.fillRect(r, fade);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(QStringLiteral("#E2E8F0")), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = r.center();
    const double a = 4, b = 7;  // half depth, half width of the chevron
    const QPointF shapes[4][3] = {{{c.x() + a, c.y() - b}, {c.x() - a, c.y()}, {c.x() + a, c.y() + b}},
                                  {{c.x() - b, c.y() + a}, {c.x(), c.y() - a}, {c.x() + b, c.y() + a}},
                                  {{c.x() - a, c.y() - b}, {c.x() + a, c.y()}, {c.x() - a, c.y() + b}},
                                  {{c.x() - b, c.y() - a}, {c.x(), c.y() + a}, {c.x() + b, c.y() - a}}};
    p.drawPolyline(shapes[side_], 3);
  }

 private:
  int side_;
};

}  // namespace

WorkflowCanvas::WorkflowCanvas(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("workflowCanvas"));
  setMouseTracking(false);
  // Qt no longer clears the background before a paint, so paintEvent has to cover each exposed
  // pixel itself; the fill at the start of paint_frame or the copied frame does this.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // A resize repaints only the strip it uncovers (see paintEvent's kept frame).
  setAttribute(Qt::WA_StaticContents);
  setFocusPolicy(Qt::ClickFocus);
  setMinimumSize(200, 150);

  zoom_controls_ = new QFrame(this);
  zoom_controls_->setObjectName(QStringLiteral("zoomControls"));
  zoom_controls_->setStyleSheet(QStringLiteral("#zoomControls { background: #1E293B; border: 1px solid #334155;"
                                               " border-radius: 8px; }"));
  auto* row = new QHBoxLayout(zoom_controls_);
  row->setContentsMargins(5, 5, 5, 5);
  row->setSpacing(0);
  auto* out = zoom_button("remove", tr_key("workflow.zoomOut", "Zoom Out"), "zoomOut", zoom_controls_);
  zoom_label_ = new QLabel(QStringLiteral("100%"), zoom_controls_);
  zoom_label_->setObjectName(QStringLiteral("zoomLabel"));
  zoom_label_->setAlignment(Qt::AlignCenter);
  zoom_label_->setMinimumWidth(46);
  zoom_label_->setStyleSheet(QStringLiteral("color: white; font-size: 12px; font-weight: bold; padding: 0 5px;"
                                            " background: transparent;"));
  auto* in = zoom_button("add", tr_key("workflow.zoomIn", "Zoom In"), "zoomIn", zoom_controls_);
  auto* divider = new QFrame(zoom_controls_);
  divider->setFixedSize(1, 20);
  divider->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 138);"));
  auto* fit = zoom_button("fit_screen", tr_key("workflow.fitScreen", "Fit Screen"), "zoomFit", zoom_controls_);
  row->addWidget(out);
  row->addWidget(zoom_label_);
  row->addWidget(in);
  row->addSpacing(4);
  row->addWidget(divider);
  row->addSpacing(4);
  row->addWidget(fit);
  connect(out, &QToolButton::clicked, this, &WorkflowCanvas::zoom_out);
  connect(in, &QToolButton::clicked, this, &WorkflowCanvas::zoom_in);
  connect(fit, &QToolButton::clicked, this, &WorkflowCanvas::zoom_fit);
  zoom_controls_->adjustSize();

  // Created after the zoom controls, the marks are stacked above them, which is why the controls
  // are raised again later. The index doubles as the mark's side.
  for (int i = 0; i < 4; ++i) {
    auto* mark = new EdgeMark(i, this);
    mark->hide();
    edge_marks_[i] = mark;
  }
}

// The reference stays good while more cards are added, since the vector holds pointers to the
// cards; it ends when the card is removed or the canvas cleared.
NodeComponent& WorkflowCanvas::add_card(std::shared_ptr<workflow::BaseNode> node) {
  cards_.push_back(std::make_unique<NodeComponent>(std::move(node)));
  update_port_positions(*cards_.back());
  mark_edges_later();
  content_changed();
  return *cards_.back();
}

// A running gesture is dropped because gesture_card_ is an index into cards_, and erasing a card
// shifts the ones behind it.
void WorkflowCanvas::remove_card(const std::string& node_id) {
  cards_.erase(std::remove_if(cards_.begin(), cards_.end(), [&](const auto& c) { return c->node()->id == node_id; }),
               cards_.end());
  gesture_ = Gesture::None;
  mark_edges_later();
  content_changed();
}

void WorkflowCanvas::clear_cards() {
  cards_.clear();
  gesture_ = Gesture::None;
  mark_edges_later();
  content_changed();
}

NodeComponent* WorkflowCanvas::card(const std::string& node_id) {
  for (auto& c : cards_)
    if (c->node()->id == node_id) return c.get();
  return nullptr;
}

// Anchors are in canvas units and follow from the node's position, so this has to run after each
// move of a node, or its connections are drawn to the old place.
void WorkflowCanvas::update_port_positions(const NodeComponent& card) {
  const auto& n = *card.node();
  wc::NodeGeom g = wc::geom_of(n);
  for (std::size_t i = 0; i < n.inputs.size(); ++i) {
    wc::Point a = wc::port_anchor(g, true, i);
    drawer_.update_port_position(n.inputs[i].id, a.x, a.y);
  }
  for (std::size_t i = 0; i < n.outputs.size(); ++i) {
    wc::Point a = wc::port_anchor(g, false, i);
    drawer_.update_port_position(n.outputs[i].id, a.x, a.y);
  }
}

// In the order of cards_, so that the node index of a hit can be used on cards_ directly.
std::vector<wc::NodeGeom> WorkflowCanvas::geoms() const {
  std::vector<wc::NodeGeom> out;
  out.reserve(cards_.size());
  for (const auto& c : cards_) out.push_back(wc::geom_of(*c->node()));
  return out;
}

// Clears fitted_ in every case; a caller that wants the view to stay fitted has to set the flag
// again afterwards. viewportChanged is emitted even when the values are the same.
void WorkflowCanvas::set_viewport(const wc::Viewport& v) {
  fitted_ = false;
  // A fitted view a resize leaves where it was (held at the floor zoom) keeps its frame.
  const bool same = v.zoom == viewport_.zoom && v.pan_x == viewport_.pan_x && v.pan_y == viewport_.pan_y;
  viewport_ = v;
  zoom_label_->setText(QStringLiteral("%1%").arg(wc::zoom_percent(v.zoom)));
  mark_edges_later();
  if (!same) content_changed();
  emit viewportChanged();
}

// Makes up for the canvas itself moving by dx pixels. With dx 40, a card drawn at x 100 is now
// drawn at 60, and a pointer held still reads 60 where it read 100. Shifting both stored positions
// too keeps the next mouse move from seeing a jump of 40 pixels.
void WorkflowCanvas::keep_on_screen_through_move(double dx) {
  if (dx == 0) return;
  const bool was_fitted = fitted_;
  set_viewport(wc::pan_by(viewport_, -dx, 0));
  // During a gesture the view stops counting as fitted, so a resize that follows does not fit it
  // again under the pointer.
  fitted_ = was_fitted && gesture_ == Gesture::None;
  press_pos_.rx() -= dx;
  last_pos_.rx() -= dx;
}

void WorkflowCanvas::zoom_in() { set_viewport(wc::zoom_step(viewport_, true, {width() / 2.0, height() / 2.0})); }
void WorkflowCanvas::zoom_out() { set_viewport(wc::zoom_step(viewport_, false, {width() / 2.0, height() / 2.0})); }

void WorkflowCanvas::zoom_fit() {
  std::vector<wc::Box> boxes;
  boxes.reserve(cards_.size());
  for (const auto& g : geoms()) boxes.push_back(g.box());
  wc::Viewport v = wc::fit(boxes, width(), height());
  // At the whole percent the label shows: a window dragged by a few pixels mostly keeps the
  // zoom, and with it each card's drawn picture (a new zoom lays every title out again).
  const double whole = std::max(wc::kMinZoom, std::floor(v.zoom * 100 + 1e-9) / 100);
  // The added 1e-9 guards whole percents: 0.29 * 100 comes out just below 29, and a bare floor
  // would make it 28. A zoom that is already whole is not scaled here.
  if (whole < v.zoom) {
    // Not held at the floor, so both ways the cards are centred: scaled about the centre.
    const double k = whole / v.zoom, cx = width() / 2.0, cy = height() / 2.0;
    // Keeps the canvas point in the middle where it is. With a width of 800, pan_x 100 and zoom
    // 0.837, whole is 0.83 and pan_x becomes about 102.5; the middle shows canvas x 358.4 before
    // and after.
    v.pan_x = cx - (cx - v.pan_x) * k;
    v.pan_y = cy - (cy - v.pan_y) * k;
    v.zoom = whole;
  }
  set_viewport(v);
  // Has to follow set_viewport, which clears the flag. While it is set, a resize of the visible
  // canvas fits the view again.
  fitted_ = true;
}

QPointF WorkflowCanvas::to_screen(wc::Point p) const {
  wc::Point s = viewport_.to_screen(p);
  return {s.x, s.y};
}

QString WorkflowCanvas::zoom_label_text() const { return zoom_label_->text(); }

// Drops the kept frame and the record of the last direct draw. After this the next paint goes
// straight to the canvas, a second one with the same view fills the kept frame, and later ones
// copy from it.
void WorkflowCanvas::content_changed() {
  frame_valid_ = false;
  drawn_since_change_ = false;
  QWidget::update();
}

void WorkflowCanvas::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const qreal dpr = devicePixelRatioF();
  // In device pixels, as are the frame's width and height: a canvas of 800 by 600 at a ratio of
  // 1.5 needs 1200 by 900.
  const QSize wanted = size() * dpr;
  auto same_view = [this](const wc::Viewport& v) {
    return v.zoom == viewport_.zoom && v.pan_x == viewport_.pan_x && v.pan_y == viewport_.pan_y;
  };
  const bool kept = frame_valid_ && same_view(frame_viewport_) && frame_.devicePixelRatio() == dpr &&
                    frame_.width() >= wanted.width() && frame_.height() >= wanted.height();
  if (!kept) {
    // The first frame after a change is drawn straight onto the canvas (a pan or a zoom step
    // pays nothing more); the same frame asked for again (a resize, an exposed strip) is drawn
    // once into the kept frame, which serves from then on.
    if (cards_.empty() || !drawn_since_change_ || !same_view(drawn_viewport_)) {
      // An empty canvas comes here on each paint: its hint is centred in the current size, so a
      // frame kept from a larger size would show it off centre.
      frame_valid_ = false;
      paint_frame(p, size());
      drawn_since_change_ = true;
      drawn_viewport_ = viewport_;
      return;
    }
    if (frame_.size() != wanted || frame_.devicePixelRatio() != dpr) {
      frame_ = QImage(wanted, QImage::Format_ARGB32_Premultiplied);
      frame_.setDevicePixelRatio(dpr);
    }
    QPainter f(&frame_);
    paint_frame(f, size());
    frame_viewport_ = viewport_;
    frame_valid_ = true;
  }
  // A window made narrower keeps the larger frame: only the part on screen is copied.
  const QRect r = event->rect();
  p.setCompositionMode(QPainter::CompositionMode_Source);  // opaque: a copy, not a blend
  // The target is in widget units, the source in device pixels: at a ratio of 1.5, a strip at
  // (100, 50) is read from (150, 75).
  p.drawImage(r.topLeft(), frame_, QRect((QPointF(r.topLeft()) * dpr).toPoint(), r.size() * dpr));
}

// Serves both the canvas and the kept frame, so it paints the whole area and not just the exposed
// part. Connections are drawn before the cards and so lie beneath them.
void WorkflowCanvas::paint_frame(QPainter& p, QSize area) {
  p.fillRect(QRect(QPoint(0, 0), area), QColor(QStringLiteral("#0F172A")));
  if (cards_.empty()) {
    p.setPen(QColor(QStringLiteral("#475569")));
    QFont f = p.font();
    f.setPixelSize(14);
    p.setFont(f);
    // Wrapped: beside the two panels of a small window one line does not fit.
    p.drawText(rect().adjusted(24, 0, -24, 0), Qt::AlignCenter | Qt::TextWordWrap,
               tr_text("workflow.emptyCanvas", "Tap a node in the palette to place it on the canvas"));
  }
  p.setRenderHint(QPainter::Antialiasing, true);
  // The order matters: with translate first, screen = canvas * zoom + pan, so x 300 at zoom 0.5
  // and pan 100 lands on 250. Scaling first would shrink the pan as well.
  p.translate(viewport_.pan_x, viewport_.pan_y);
  p.scale(viewport_.zoom, viewport_.zoom);
  wc::Box visible = viewport_.visible(area.width(), area.height());
  drawer_.paint(p, visible, viewport_.zoom);
  // The margin is in canvas units and keeps what a card paints slightly outside its box. With the
  // view starting at x 100, a card ending at 85 is still drawn, one ending at 70 is not.
  wc::Box padded{visible.left - 20, visible.top - 20, visible.right + 20, visible.bottom + 20};
  for (const auto& c : cards_) {
    if (!wc::geom_of(*c->node()).box().intersects(padded)) continue;
    c->paint(p, viewport_.zoom);
  }
}

void WorkflowCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  setFocus(Qt::MouseFocusReason);
  press_pos_ = last_pos_ = event->position();
  moved_ = false;
  wc::Point at = viewport_.to_canvas({press_pos_.x(), press_pos_.y()});
  wc::CardHit hit = wc::hit_test(geoms(), at);
  // Only meaningful for the MoveCard and Close gestures, which start on a card.
  gesture_card_ = hit.node;
  switch (hit.part) {
    case wc::CardPart::Port:
      gesture_ = Gesture::PortDrag;
      if (callbacks_.on_port_drag_start) callbacks_.on_port_drag_start(hit.port);
      break;
    case wc::CardPart::Close:
      gesture_ = Gesture::Close;
      break;
    case wc::CardPart::Header:
    case wc::CardPart::Body:
      // Set before the callback: selecting can open a panel and resize the canvas, and resizeEvent
      // looks at the gesture to leave the view alone.
      gesture_ = Gesture::MoveCard;
      if (callbacks_.on_select) callbacks_.on_select(hit.node);
      break;
    case wc::CardPart::None:
      gesture_ = Gesture::Pan;
      setCursor(Qt::ClosedHandCursor);
      break;
  }
  content_changed();
}

void WorkflowCanvas::mouseMoveEvent(QMouseEvent* event) {
  QPointF pos = event->position();
  double dx = pos.x() - last_pos_.x(), dy = pos.y() - last_pos_.y();
  last_pos_ = pos;
  // Stays true once set, so dragging away and back to the starting point does not count as a tap.
  if ((pos - press_pos_).manhattanLength() >= 3) moved_ = true;
  switch (gesture_) {
    case Gesture::Pan: {
      const bool was_fitted = fitted_;
      set_viewport(wc::pan_by(viewport_, dx, dy));
      // The pixel a hand moves during a click is no pan: the view stays fitted.
      if (!moved_) fitted_ = was_fitted;
      break;
    }
    case Gesture::MoveCard:
      if (gesture_card_ < cards_.size()) {
        auto& node = *cards_[gesture_card_]->node();
        // Pixels to canvas units: at zoom 0.5, a move of 10 pixels shifts the node by 20, and the
        // card keeps up with the pointer.
        node.x += dx / viewport_.zoom;
        node.y += dy / viewport_.zoom;
        update_port_positions(*cards_[gesture_card_]);
        mark_edges_later();
        if (callbacks_.on_node_moved) callbacks_.on_node_moved(gesture_card_);
        content_changed();
      }
      break;
    case Gesture::PortDrag:
      if (callbacks_.on_port_drag_update) callbacks_.on_port_drag_update(dx / viewport_.zoom, dy / viewport_.zoom);
      content_changed();
      break;
    case Gesture::Close:
    case Gesture::None:
      break;
  }
}

void WorkflowCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  Gesture g = gesture_;
  // Cleared before any callback runs, so a resize or a removed card in a callback no longer meets
  // a gesture in progress.
  gesture_ = Gesture::None;
  unsetCursor();
  if (g == Gesture::PortDrag) {
    if (callbacks_.on_port_drag_end) callbacks_.on_port_drag_end();
  } else if (g == Gesture::Close) {
    // Deleting needs the press and the release on the close button of the same card; sliding off
    // it before letting go cancels.
    wc::Point at = viewport_.to_canvas({event->position().x(), event->position().y()});
    wc::CardHit hit = wc::hit_test(geoms(), at);
    if (hit.part == wc::CardPart::Close && hit.node == gesture_card_ && callbacks_.on_delete)
      callbacks_.on_delete(gesture_card_);
  } else if (g == Gesture::Pan && !moved_) {
    if (callbacks_.on_canvas_tap) callbacks_.on_canvas_tap();
  }
  content_changed();
}

void WorkflowCanvas::wheelEvent(QWheelEvent* event) {
  const bool in = event->angleDelta().y() > 0;
  set_viewport(wc::zoom_step(viewport_, in, {event->position().x(), event->position().y()}));
  event->accept();
}

void WorkflowCanvas::resizeEvent(QResizeEvent*) {
  place_zoom_controls();
  // A resize under the user's hand (a press on a card opened the settings panel beside a
  // narrow canvas) leaves the view where it is: the card pressed stays under the pointer.
  if (gesture_ != Gesture::None) fitted_ = false;
  if ((fit_pending_ || fitted_) && isVisible()) {
    fit_pending_ = false;
    zoom_fit();
  }
  mark_edges_later();
}

// The cards hold translated texts, so they are rebuilt, and the kept frame with the old texts is
// dropped.
void WorkflowCanvas::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  for (const auto& card : cards_) card->rebuild();
  content_changed();
}

void WorkflowCanvas::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!fit_pending_) return;
  fit_pending_ = false;
  zoom_fit();
}

// A hidden canvas may not have its final size yet, so the fit waits for the show event or for a
// resize while visible.
void WorkflowCanvas::fit_when_shown() {
  if (isVisible()) {
    zoom_fit();
    return;
  }
  fit_pending_ = true;
}

void WorkflowCanvas::mark_edges_later() {
  if (edge_marks_due_) return;
  edge_marks_due_ = true;
  // Once after a batch of changes (500 cards of an import): each pass looks at every card.
  QMetaObject::invokeMethod(this, [this] {
    // Cleared before the pass, so that a change from here on can queue another one. Since the call
    // is bound to this object, it is dropped if the canvas is destroyed first.
    edge_marks_due_ = false;
    update_edge_marks();
  }, Qt::QueuedConnection);
}

// Compares in canvas units, and a card partly outside counts: with the view ending at x 1000, a
// card from 900 to 1100 turns on the right mark.
void WorkflowCanvas::update_edge_marks() {
  const wc::Box visible = viewport_.visible(width(), height());
  bool past[4] = {};
  for (const auto& c : cards_) {
    const wc::Box b = wc::geom_of(*c->node()).box();
    past[0] = past[0] || b.left < visible.left;
    past[1] = past[1] || b.top < visible.top;
    past[2] = past[2] || b.right > visible.right;
    past[3] = past[3] || b.bottom > visible.bottom;
  }
  const int strip = 22;
  const QRect where[4] = {{0, 0, strip, height()}, {0, 0, width(), strip},
                          {width() - strip, 0, strip, height()}, {0, height() - strip, width(), strip}};
  bool shown = false;
  for (int i = 0; i < 4; ++i) {
    if (edge_marks_[i]->geometry() != where[i]) edge_marks_[i]->setGeometry(where[i]);
    // Asks whether the mark would show if the canvas did. isVisible() would be false for each mark
    // of a hidden canvas and so could not tell which ones are already switched on.
    if (edge_marks_[i]->isVisibleTo(this) == past[i]) continue;
    edge_marks_[i]->setVisible(past[i]);
    shown = shown || past[i];
  }
  // The controls end 20 pixels from the right and bottom edges and the strips are 22 deep, so the
  // two overlap by 2 pixels; the controls must stay on top.
  if (shown) zoom_controls_->raise();
}

void WorkflowCanvas::place_zoom_controls() {
  // Resized first, because the position is worked out from the controls' own width and height.
  zoom_controls_->adjustSize();
  zoom_controls_->move(width() - zoom_controls_->width() - 20, height() - zoom_controls_->height() - 20);
  zoom_controls_->raise();
}

}  // namespace calderix::ui
