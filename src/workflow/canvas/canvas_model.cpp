/*
 * Computes the geometry and connection rules behind the editor canvas. Zoom, pan and fit each take
 * a viewport or card boxes and return a new viewport, so no state is held here. Cards are reduced
 * to NodeGeom values, and port_anchor places the ports for drawing, snapping and hit testing
 * alike, which keeps the three in agreement. A port drag runs from hit_test through find_port_at
 * and check_connection to connection_record, whose JSON record connection_segment later turns back
 * into two anchors for the curve.
 */
#include "workflow/canvas/canvas_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/json_fields.h"

namespace calderix::workflow::canvas {

// The view's two screen corners mapped back to the canvas: at the start view, 800 wide, x runs
// from 25000 to 25800.
Box Viewport::visible(double width, double height) const {
  Point a = to_canvas({0, 0});
  Point b = to_canvas({width, height});
  return {a.x, a.y, b.x, b.y};
}

// The pan is solved from screen = pan + zoom * canvas. With pan -25000, zoom 1 and anchor x 100,
// the point under it is 25100; at zoom 2 the pan becomes 100 - 50200 = -50100, which shows 25100
// at 100 again.
Viewport zoom_at(const Viewport& v, double zoom, Point anchor) {
  zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
  Point under = v.to_canvas(anchor);
  Viewport out = v;
  out.zoom = zoom;
  out.pan_x = anchor.x - zoom * under.x;
  out.pan_y = anchor.y - zoom * under.y;
  return out;
}

Viewport zoom_step(const Viewport& v, bool zoom_in, Point anchor) {
  double z = zoom_in ? std::min(kMaxZoom, v.zoom + kZoomStep) : std::max(kMinZoom, v.zoom - kZoomStep);
  // The exact comparison works because min and max return the bound itself once it is reached.
  if (z == v.zoom) return v;
  return zoom_at(v, z, anchor);
}

Viewport pan_by(const Viewport& v, double dx, double dy) {
  Viewport out = v;
  out.pan_x += dx;
  out.pan_y += dy;
  return out;
}

Viewport fit(const std::vector<Point>& cards, double view_width, double view_height) {
  std::vector<Box> boxes;
  boxes.reserve(cards.size());
  // Boxes without size: the other overload widens each to the assumed card extents.
  for (const auto& p : cards) boxes.push_back({p.x, p.y, p.x, p.y});
  return fit(boxes, view_width, view_height);
}

Viewport fit(const std::vector<Box>& cards, double view_width, double view_height) {
  // Without this return the infinite start values below would reach the pan.
  if (cards.empty()) return Viewport{};
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (const auto& b : cards) {
    min_x = std::min(min_x, b.left);
    min_y = std::min(min_y, b.top);
    max_x = std::max(max_x, std::max(b.right, b.left + kFitCardWidth));
    max_y = std::max(max_y, std::max(b.bottom, b.top + kFitCardHeight));
  }
  // The 100 is the margin of 50 on both sides. One card at (25100, 25100) gives 350 x 250; in an
  // 800 x 600 view the zoom is 1 and pan_x is 400 - 25225 = -24825, so the card spans 275 to 525.
  double width = max_x - min_x + 100, height = max_y - min_y + 100;
  double cx = (min_x + max_x) / 2, cy = (min_y + max_y) / 2;
  double zoom = std::max(kMinZoom, std::min({1.0, view_width / width, view_height / height}));
  Viewport v;
  v.zoom = zoom;
  // Held at the smallest zoom the cards may still not fit: the view then starts where they
  // start (the first card in view, beside the palette), instead of cutting both ends.
  v.pan_x = width * zoom <= view_width ? view_width / 2 - cx * zoom : -(min_x - 50) * zoom;
  v.pan_y = height * zoom <= view_height ? view_height / 2 - cy * zoom : -(min_y - 50) * zoom;
  return v;
}

int zoom_percent(double zoom) { return static_cast<int>(zoom * 100 + 1e-9); }

double NodeGeom::height() const {
  // A card without ports is as tall as one with a single row, 76; three rows give 55 + 64 + 21 =
  // 140.
  std::size_t rows = std::max<std::size_t>({inputs, outputs, 1});
  return kPortTop + kPortPitch * static_cast<double>(rows - 1) + 21;
}

NodeGeom geom_of(const BaseNode& node) {
  NodeGeom g;
  g.x = node.x;
  g.y = node.y;
  g.width = node.width;
  g.inputs = node.inputs.size();
  g.outputs = node.outputs.size();
  return g;
}

std::vector<NodeGeom> geoms_of(const std::vector<std::shared_ptr<BaseNode>>& nodes) {
  std::vector<NodeGeom> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(geom_of(*n));
  return out;
}

Point port_anchor(const NodeGeom& node, bool is_input, std::size_t index) {
  return {is_input ? node.x : node.x + node.width, node.y + kPortTop + kPortPitch * static_cast<double>(index)};
}

std::optional<PortRef> find_port_at(const std::vector<NodeGeom>& nodes, Point p, double snap) {
  std::optional<PortRef> best;
  // Starting at `snap` with a strict comparison rules out a port exactly at that distance and
  // keeps the first of equally near ones.
  double best_d = snap;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const NodeGeom& g = nodes[n];
    // Cheap reject: the point is far from this card's port columns.
    if (p.y < g.y + kPortTop - snap || p.x < g.x - snap || p.x > g.x + g.width + snap) continue;
    for (int dir = 0; dir < 2; ++dir) {
      bool input = dir == 0;
      std::size_t count = input ? g.inputs : g.outputs;
      for (std::size_t i = 0; i < count; ++i) {
        Point a = port_anchor(g, input, i);
        double d = std::hypot(a.x - p.x, a.y - p.y);
        if (d < best_d) {
          best_d = d;
          best = PortRef{n, i, input};
        }
      }
    }
  }
  return best;
}

CardHit hit_test(const std::vector<NodeGeom>& nodes, Point p, double port_radius) {
  // Walks from the topmost card down; testing before the decrement keeps the unsigned index from
  // wrapping at 0.
  for (std::size_t k = nodes.size(); k-- > 0;) {
    const NodeGeom& g = nodes[k];
    Box b = g.box();
    // Port circles are centred on the card's side edges, so half of each lies outside the card.
    // Ports are tested before the card's own areas for the same reason.
    Box grown{b.left - port_radius, b.top, b.right + port_radius, b.bottom};
    if (!grown.contains(p)) continue;
    for (int dir = 0; dir < 2; ++dir) {
      bool input = dir == 0;
      std::size_t count = input ? g.inputs : g.outputs;
      for (std::size_t i = 0; i < count; ++i) {
        Point a = port_anchor(g, input, i);
        if (std::hypot(a.x - p.x, a.y - p.y) <= port_radius) return {CardPart::Port, k, PortRef{k, i, input}};
      }
    }
    // In the side margin but on no port: a card further down may still be hit.
    if (!b.contains(p)) continue;
    if (p.y < b.top + kHeaderHeight) {
      // On a card 200 wide the button spans 172 to 194 across and 6 to 28 down, relative to the
      // card's corner.
      Box close{b.right - kCloseSize - 6, b.top + (kHeaderHeight - kCloseSize) / 2, b.right - 6,
                b.top + (kHeaderHeight + kCloseSize) / 2};
      if (close.contains(p)) return {CardPart::Close, k, {}};
      return {CardPart::Header, k, {}};
    }
    return {CardPart::Body, k, {}};
  }
  return {};
}

namespace {

// The pointer refers into the node's own port list, so it must not be kept across a change to that
// list.
const Port* port_of(const std::vector<std::shared_ptr<BaseNode>>& nodes, PortRef r) {
  if (r.node >= nodes.size()) return nullptr;
  const auto& list = r.is_input ? nodes[r.node]->inputs : nodes[r.node]->outputs;
  return r.index < list.size() ? &list[r.index] : nullptr;
}

// A port's index in its node's list, 0 when it is not there.
std::optional<Point> anchor_by_id(const BaseNode& node, const std::string& port_id) {
  NodeGeom g = geom_of(node);
  for (std::size_t i = 0; i < node.inputs.size(); ++i)
    if (node.inputs[i].id == port_id) return port_anchor(g, true, i);
  for (std::size_t i = 0; i < node.outputs.size(); ++i)
    if (node.outputs[i].id == port_id) return port_anchor(g, false, i);
  return std::nullopt;
}

}  // namespace

ConnectVerdict check_connection(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& connections,
                                PortRef a, PortRef b) {
  if (a.is_input == b.is_input) return ConnectVerdict::SameDirection;
  if (a.node == b.node) return ConnectVerdict::SameNode;
  // Only the input end is looked up; a ref to an input that does not exist is also answered with
  // SameDirection.
  const Port* input = port_of(nodes, a.is_input ? a : b);
  if (!input) return ConnectVerdict::SameDirection;
  // Taken inputs are matched by port id alone, which relies on port ids being distinct across
  // nodes.
  if (connections.is_array())
    for (const auto& c : connections)
      if (jf::string_or(c, "to_port_id") == input->id) return ConnectVerdict::InputTaken;
  return ConnectVerdict::Ok;
}

Json connection_record(const std::vector<std::shared_ptr<BaseNode>>& nodes, PortRef a, PortRef b) {
  // The drag may have started at either end. Both node indices must be in range, as they are used
  // unchecked below; a port that is not found gets an empty id.
  PortRef out = a.is_input ? b : a;
  PortRef in = a.is_input ? a : b;
  const Port* op = port_of(nodes, out);
  const Port* ip = port_of(nodes, in);
  return Json{{"from_node_id", nodes[out.node]->id},
              {"from_port_id", op ? op->id : ""},
              {"to_node_id", nodes[in.node]->id},
              {"to_port_id", ip ? ip->id : ""}};
}

std::vector<std::size_t> connections_of(const Json& connections, const std::string& node_id) {
  std::vector<std::size_t> out;
  if (!connections.is_array()) return out;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const Json& c = connections[i];
    // A record with the node at both ends is listed once. The indices ascend, so erase from the
    // last to the first to keep the rest valid.
    if (jf::string_or(c, "from_node_id") == node_id || jf::string_or(c, "to_node_id") == node_id) out.push_back(i);
  }
  return out;
}

std::optional<Segment> connection_segment(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& record) {
  std::string from_id = jf::string_or(record, "from_node_id"), to_id = jf::string_or(record, "to_node_id");
  const BaseNode* from = nullptr;
  const BaseNode* to = nullptr;
  for (const auto& n : nodes) {
    if (n->id == from_id) from = n.get();
    if (n->id == to_id) to = n.get();
  }
  // A record whose node or port is gone yields no segment, so there is nothing to draw for it.
  if (!from || !to) return std::nullopt;
  auto a = anchor_by_id(*from, jf::string_or(record, "from_port_id"));
  auto b = anchor_by_id(*to, jf::string_or(record, "to_port_id"));
  if (!a || !b) return std::nullopt;
  return Segment{*a, *b};
}

Bezier connection_curve(Point from, Point to) {
  // The minimum of 50 keeps a visible bend when the ports are almost above each other: dx 0 gives
  // 50, dx 300 or -300 gives 150.
  double c = std::max(50.0, std::abs(to.x - from.x) / 2);
  return {from, {from.x + c, from.y}, {to.x - c, to.y}, to};
}

Box curve_box(const Bezier& b) {
  return {std::min({b.p1.x, b.c1.x, b.c2.x, b.p2.x}), std::min({b.p1.y, b.c1.y, b.c2.y, b.p2.y}),
          std::max({b.p1.x, b.c1.x, b.c2.x, b.p2.x}), std::max({b.p1.y, b.c1.y, b.c2.y, b.p2.y})};
}

Point new_node_position(std::size_t n) {
  return {kCanvasOffset + 100 + 50.0 * static_cast<double>(n), kCanvasOffset + 100 + 30.0 * static_cast<double>(n)};
}

}  // namespace calderix::workflow::canvas
