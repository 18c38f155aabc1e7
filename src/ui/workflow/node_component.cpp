#include "ui/workflow/node_component.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "workflow/canvas/placeholder_node.h"

namespace calderix::ui {

namespace wc = workflow::canvas;

NodeComponent::NodeComponent(std::shared_ptr<workflow::BaseNode> node) : node_(std::move(node)) { rebuild(); }

void NodeComponent::rebuild() {
  inert_ = workflow::is_placeholder(*node_);
  title_ = node_->label.empty() ? qstr(node_->display_name()) : qstr(node_->label);
  if (inert_ && node_->label.empty())
    title_ = tr_text("workflow.unavailableType", "%1 (not available)").arg(qstr(node_->node_type()));
  icon_ = qstr(node_->info().icon);
  std::vector<PortState> fresh;
  auto add = [&](const std::vector<workflow::Port>& list, bool input) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      PortState s;
      s.id = list[i].id;
      s.name = qstr(list[i].name);
      s.color = QColor(qstr(list[i].get_color()));
      s.input = input;
      s.index = i;
      s.connected = list[i].connected_to.has_value();
      if (const PortState* old = port(s.id)) s.look = old->look;
      fresh.push_back(std::move(s));
    }
  };
  add(node_->inputs, true);
  add(node_->outputs, false);
  ports_ = std::move(fresh);
}

NodeComponent::PortState* NodeComponent::port(const std::string& id) {
  for (auto& p : ports_)
    if (p.id == id) return &p;
  return nullptr;
}

const NodeComponent::PortState* NodeComponent::port(const std::string& id) const {
  for (const auto& p : ports_)
    if (p.id == id) return &p;
  return nullptr;
}

void NodeComponent::highlight_port(const std::string& port_id, bool compatible) {
  if (auto* p = port(port_id)) p->look = compatible ? PortLook::Compatible : PortLook::Incompatible;
}

void NodeComponent::reset_port_highlight(const std::string& port_id) {
  if (auto* p = port(port_id)) p->look = PortLook::Normal;
}

void NodeComponent::reset_all_highlights() {
  for (auto& p : ports_) p.look = PortLook::Normal;
}

std::optional<wc::Point> NodeComponent::get_port_position(const std::string& port_id) const {
  const PortState* p = port(port_id);
  if (!p) return std::nullopt;
  return wc::port_anchor(wc::geom_of(*node_), p->input, p->index);
}

void NodeComponent::update_port_connection_state(const std::string& port_id) {
  auto* p = port(port_id);
  if (!p) return;
  const workflow::Port* live = node_->get_port_by_id(port_id);
  p->connected = live && live->connected_to.has_value();
}

void NodeComponent::deselect() {
  node_->selected = false;
  rebuild();
}

NodeComponent::PortLook NodeComponent::port_look(const std::string& port_id) const {
  const PortState* p = port(port_id);
  return p ? p->look : PortLook::Normal;
}

bool NodeComponent::port_connected(const std::string& port_id) const {
  const PortState* p = port(port_id);
  return p && p->connected;
}

void NodeComponent::paint(QPainter& p, double zoom) const {
  const wc::NodeGeom g = wc::geom_of(*node_);
  const QRectF card(g.x, g.y, g.width, g.height());
  const bool selected = node_->selected;
  const bool texts = zoom >= 0.45;

  QPainterPath outline;
  outline.addRoundedRect(card, 8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(QStringLiteral("#0F172A")));
  p.drawPath(outline);
  // Header: top corners rounded, square where it meets the body.
  QPainterPath header;
  header.addRoundedRect(QRectF(g.x, g.y, g.width, wc::kHeaderHeight), 8, 8);
  header.addRect(QRectF(g.x, g.y + wc::kHeaderHeight - 8, g.width, 8));
  p.setBrush(QColor(inert_ ? QStringLiteral("#334155") : selected ? QStringLiteral("#3B82F6") : QStringLiteral("#1E293B")));
  p.drawPath(header.simplified());
  QPen border(QColor(selected ? QStringLiteral("#3B82F6") : QStringLiteral("#334155")), 2);
  if (inert_) border = QPen(QColor(QStringLiteral("#64748B")), 2, Qt::DashLine);
  p.setPen(border);
  p.setBrush(Qt::NoBrush);
  p.drawPath(outline);

  if (texts) {
    QFont f = p.font();
    f.setPixelSize(16);
    f.setBold(false);
    p.setFont(f);
    p.setPen(QColor(QStringLiteral("#FFFFFF")));
    p.drawText(QRectF(g.x + 10, g.y, 22, wc::kHeaderHeight), Qt::AlignVCenter | Qt::AlignLeft, icon_);
    f.setPixelSize(12);
    f.setBold(true);
    p.setFont(f);
    QRectF title_box(g.x + 34, g.y, g.width - 34 - wc::kCloseSize - 10, wc::kHeaderHeight);
    p.drawText(title_box, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(f).elidedText(title_, Qt::ElideRight, static_cast<int>(title_box.width())));
    // The delete button.
    QFont icons = icon_font(14);
    p.setFont(icons);
    p.setPen(QColor(QStringLiteral("#CBD5E1")));
    QRectF close(g.x + g.width - wc::kCloseSize - 6, g.y + (wc::kHeaderHeight - wc::kCloseSize) / 2, wc::kCloseSize,
                 wc::kCloseSize);
    p.drawText(close, Qt::AlignCenter, icon_font_loaded() ? icon_ligature(QStringLiteral("close")) : QStringLiteral("×"));
  }

  QFont label_font = p.font();
  label_font.setPixelSize(10);
  label_font.setBold(false);
  if (texts) p.setFont(label_font);
  for (const auto& s : ports_) {
    wc::Point a = wc::port_anchor(g, s.input, s.index);
    QColor fill, edge;
    double width = 2, radius = 7, opacity = 1.0;
    switch (s.look) {
      case PortLook::Compatible:
        fill = QColor(QStringLiteral("#22C55E"));
        edge = QColor(QStringLiteral("#4ADE80"));
        width = 3;
        radius = 7 * 1.8;
        break;
      case PortLook::Incompatible:
        fill = QColor(QStringLiteral("#475569"));
        edge = QColor(QStringLiteral("#64748B"));
        opacity = 0.4;
        break;
      case PortLook::Normal:
        if (s.connected) {
          fill = s.color;
          edge = QColor(QStringLiteral("#FFFFFF"));
        } else {
          fill = QColor(QStringLiteral("#475569"));
          edge = QColor(QStringLiteral("#64748B"));
          opacity = 0.6;
        }
        break;
    }
    if (s.look == PortLook::Compatible) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x22, 0xC5, 0x5E, 0x55));
      p.drawEllipse(QPointF(a.x, a.y), radius + 4, radius + 4);
    }
    p.setOpacity(opacity);
    p.setPen(QPen(edge, width));
    p.setBrush(fill);
    p.drawEllipse(QPointF(a.x, a.y), radius, radius);
    p.setOpacity(1.0);
    if (texts) {
      p.setPen(QColor(s.connected ? QStringLiteral("#E2E8F0") : QStringLiteral("#94A3B8")));
      const double half = g.width / 2 - 16;
      if (s.input)
        p.drawText(QRectF(a.x + 12, a.y - 8, half, 16), Qt::AlignVCenter | Qt::AlignLeft, s.name);
      else
        p.drawText(QRectF(a.x - 12 - half, a.y - 8, half, 16), Qt::AlignVCenter | Qt::AlignRight, s.name);
    }
  }
}

}  // namespace calderix::ui
