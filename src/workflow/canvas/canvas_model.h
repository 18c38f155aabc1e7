#pragma once
// The editor's canvas as plain data: where cards and ports sit, how a canvas point maps to
// the screen under zoom and pan, what a point hits, which connections are allowed, and
// the curve of a connection. Widgets draw this and forward gestures; nothing here knows Qt.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "workflow/node_model.h"

namespace calderix::workflow::canvas {

inline constexpr double kCanvasOffset = 25000;  // canvas point at the viewport's corner at start
inline constexpr double kCanvasSize = 50000;
inline constexpr double kMinZoom = 0.3;
inline constexpr double kMaxZoom = 2.0;
inline constexpr double kZoomStep = 0.1;
inline constexpr double kSnapDistance = 50;  // a port drag ends on a port nearer than this
inline constexpr double kNodeWidth = 200;
inline constexpr double kPortTop = 55;    // first port's anchor below the card's top
inline constexpr double kPortPitch = 32;  // between port anchors
inline constexpr double kHeaderHeight = 34;
inline constexpr double kCloseSize = 22;  // the header's delete button, at its right end
// Extents a fit assumes per card (not the drawn size).
inline constexpr double kFitCardWidth = 250;
inline constexpr double kFitCardHeight = 150;

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  bool intersects(const Box& o) const { return left < o.right && o.left < right && top < o.bottom && o.top < bottom; }
};

// A canvas point P is shown at pan + zoom * P.
struct Viewport {
  double zoom = 1.0;
  double pan_x = -kCanvasOffset;
  double pan_y = -kCanvasOffset;

  Point to_screen(Point canvas) const { return {pan_x + zoom * canvas.x, pan_y + zoom * canvas.y}; }
  Point to_canvas(Point screen) const { return {(screen.x - pan_x) / zoom, (screen.y - pan_y) / zoom}; }
  // The canvas area a viewport of this size shows.
  Box visible(double width, double height) const;
};

// The zoom set to `zoom` (clamped to kMinZoom..kMaxZoom) with the canvas point under the
// screen point `anchor` staying where it is.
Viewport zoom_at(const Viewport& v, double zoom, Point anchor);
// One step in or out around `anchor`; at a bound nothing changes.
Viewport zoom_step(const Viewport& v, bool zoom_in, Point anchor);
Viewport pan_by(const Viewport& v, double dx, double dy);
// Shows every card: the box of the card corners (each card kFitCardWidth x kFitCardHeight)
// plus a margin of 50 on each side, at most 100 %, at least kMinZoom, centred in a
// viewport of this size. No cards: the start view.
Viewport fit(const std::vector<Point>& card_positions, double view_width, double view_height);
// The same for the cards' own boxes: a card larger than kFitCardWidth x kFitCardHeight (a
// type with many ports) counts whole.
Viewport fit(const std::vector<Box>& card_boxes, double view_width, double view_height);
// The zoom label: the level as a whole percentage, cut ("100%").
int zoom_percent(double zoom);

// ---- cards and ports ------------------------------------------------------------------

struct NodeGeom {
  double x = 0, y = 0;
  double width = kNodeWidth;
  std::size_t inputs = 0, outputs = 0;

  double height() const;
  Box box() const { return {x, y, x + width, y + height()}; }
};

NodeGeom geom_of(const BaseNode& node);
std::vector<NodeGeom> geoms_of(const std::vector<std::shared_ptr<BaseNode>>& nodes);

// Input i at (x, y + 55 + 32 i), output i at (x + width, y + 55 + 32 i).
Point port_anchor(const NodeGeom& node, bool is_input, std::size_t index);

struct PortRef {
  std::size_t node = 0;   // index in the node list
  std::size_t index = 0;  // in the node's inputs or outputs
  bool is_input = true;
  bool operator==(const PortRef&) const = default;
};

// The port whose anchor is nearest to `p` and nearer than `snap`; among equal distances the
// first found (nodes in list order, inputs before outputs).
std::optional<PortRef> find_port_at(const std::vector<NodeGeom>& nodes, Point p, double snap = kSnapDistance);

// What a point on a card hits. Port circles are hit within `port_radius` of their anchor.
enum class CardPart { None, Port, Close, Header, Body };
struct CardHit {
  CardPart part = CardPart::None;
  std::size_t node = 0;
  PortRef port;  // for CardPart::Port
};
// Cards later in the list lie on top and are hit first.
CardHit hit_test(const std::vector<NodeGeom>& nodes, Point p, double port_radius = 10);

// ---- connections ------------------------------------------------------------------------

enum class ConnectVerdict {
  Ok,
  SameDirection,  // two inputs or two outputs
  SameNode,       // a node wired to itself would be left out of every run
  InputTaken,     // the engine reads only the first connection into an input
};

// Whether a drag from `a` may end on `b` (either may be the input). `connections` is the
// list of connection records; `nodes` the node objects the refs index.
ConnectVerdict check_connection(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& connections,
                                PortRef a, PortRef b);
// The record {from_node_id, from_port_id, to_node_id, to_port_id}, oriented output -> input.
Json connection_record(const std::vector<std::shared_ptr<BaseNode>>& nodes, PortRef a, PortRef b);

// Indices of the records with `node_id` at either end, in list order.
std::vector<std::size_t> connections_of(const Json& connections, const std::string& node_id);

// Both anchors of a record, when both nodes are in `nodes` and both ports on them.
struct Segment {
  Point from, to;
};
std::optional<Segment> connection_segment(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& record);

// The curve from an output anchor to an input anchor: it leaves heading right and enters
// from the left, with control points c = max(50, |dx| / 2) away.
struct Bezier {
  Point p1, c1, c2, p2;
};
Bezier connection_curve(Point from, Point to);
// The box that holds the whole curve (its control polygon's box).
Box curve_box(const Bezier& b);

// Where the n-th added node goes: (25100 + 50 n, 25100 + 30 n).
Point new_node_position(std::size_t existing_nodes);

}  // namespace calderix::workflow::canvas
