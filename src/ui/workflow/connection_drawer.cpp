#include "ui/workflow/connection_drawer.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace calderix::ui {

namespace wc = workflow::canvas;

void ConnectionDrawer::update_port_position(const std::string& port_id, double x, double y) {
  positions_[port_id] = {x, y};
}

void ConnectionDrawer::add_connection(const std::string& from_port_id, const std::string& to_port_id,
                                      const QColor& color) {
  curves_.push_back({from_port_id, to_port_id, color.isValid() ? color : QColor(QStringLiteral("#3B82F6"))});
}

void ConnectionDrawer::set_temp_connection(double from_x, double from_y, double to_x, double to_y) {
  temp_ = Preview{{from_x, from_y}, {to_x, to_y}};
}

void ConnectionDrawer::clear_temp_connection() { temp_.reset(); }

void ConnectionDrawer::clear_all() {
  curves_.clear();
  positions_.clear();
  temp_.reset();
}

std::optional<wc::Point> ConnectionDrawer::position(const std::string& port_id) const {
  auto it = positions_.find(port_id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

namespace {

// A 2-pixel curve as two 1-pixel cosmetic strokes a pixel apart: the raster engine draws
// thin cosmetic lines on a fast path (clipped to the screen), while a wide stroke of a
// long curve between far cards went through the general stroker and cost more than the
// rest of the frame.
void stroke_curve(QPainter& p, const wc::Bezier& b, const QColor& color, double zoom) {
  QPainterPath path(QPointF(b.p1.x, b.p1.y));
  path.cubicTo(QPointF(b.c1.x, b.c1.y), QPointF(b.c2.x, b.c2.y), QPointF(b.p2.x, b.p2.y));
  QPen pen(color, 0);
  pen.setCosmetic(true);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  if (zoom >= 0.5) p.drawPath(path.translated(0, 1.0 / zoom));
}

}  // namespace

void ConnectionDrawer::paint(QPainter& p, const wc::Box& visible, double zoom) const {
  // Far out, smoothing a 1-pixel line costs much and shows little.
  p.save();
  if (zoom < 0.6) p.setRenderHint(QPainter::Antialiasing, false);
  for (const auto& c : curves_) {
    auto a = positions_.find(c.from_port_id);
    auto b = positions_.find(c.to_port_id);
    if (a == positions_.end() || b == positions_.end()) continue;
    wc::Bezier curve = wc::connection_curve(a->second, b->second);
    if (!wc::curve_box(curve).intersects(visible)) continue;
    stroke_curve(p, curve, c.color, zoom);
  }
  p.restore();
  if (temp_)
    stroke_curve(p, wc::connection_curve(temp_->from, temp_->to), QColor(QStringLiteral("#94A3B8")), zoom);
}

}  // namespace calderix::ui
