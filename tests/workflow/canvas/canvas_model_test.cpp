// The canvas model: viewport transform, zoom around a point, fit, port geometry and
// hit-tests, connection rules and curves, without any widget.
#include <gtest/gtest.h>

#include <cmath>

#include "workflow/canvas/canvas_model.h"
#include "workflow/node_registry.h"
#include "workflow/wiring.h"

namespace calderix::workflow::canvas {
namespace {

using testing::port_named;
using testing::wire;

TEST(CanvasViewport, StartsWithTheOffsetAtTheCornerAndMapsBothWays) {
  Viewport v;
  EXPECT_EQ(v.to_screen({25000, 25000}), (Point{0, 0}));
  v = {1.5, -100, 40};
  Point s = v.to_screen({200, 300});
  EXPECT_DOUBLE_EQ(s.x, -100 + 300);
  EXPECT_DOUBLE_EQ(s.y, 40 + 450);
  Point back = v.to_canvas(s);
  EXPECT_DOUBLE_EQ(back.x, 200);
  EXPECT_DOUBLE_EQ(back.y, 300);
}

TEST(CanvasViewport, ZoomKeepsTheCanvasPointUnderTheAnchor) {
  struct Case {
    Viewport start;
    double zoom;
    Point anchor;
    double expected_zoom;
  };
  const Case cases[] = {
      {{1.0, -25000, -25000}, 1.5, {400, 300}, 1.5},
      {{0.7, -17000, -17600}, 0.4, {0, 0}, 0.4},
      {{1.0, -25000, -25000}, 5.0, {640, 10}, 2.0},  // clamped to the bounds
      {{1.0, -25000, -25000}, 0.01, {640, 10}, 0.3},
  };
  for (const auto& c : cases) {
    Point under = c.start.to_canvas(c.anchor);
    Viewport z = zoom_at(c.start, c.zoom, c.anchor);
    EXPECT_DOUBLE_EQ(z.zoom, c.expected_zoom);
    Point after = z.to_screen(under);
    EXPECT_NEAR(after.x, c.anchor.x, 1e-6);
    EXPECT_NEAR(after.y, c.anchor.y, 1e-6);
  }
}

TEST(CanvasViewport, ZoomStepsAddToTheLevelAndStopAtTheBounds) {
  Viewport v;
  Viewport in = zoom_step(v, true, {0, 0});
  EXPECT_NEAR(in.zoom, 1.1, 1e-12);
  // At the top corner the pan scales with the level, as the toolbar zoom always did.
  EXPECT_NEAR(in.pan_x, -25000 * 1.1, 1e-6);
  Viewport top{2.0, -123, -456};
  EXPECT_EQ(zoom_step(top, true, {50, 50}).pan_x, -123);
  EXPECT_EQ(zoom_step(top, true, {50, 50}).zoom, 2.0);
  Viewport bottom{0.3, -7, -8};
  EXPECT_EQ(zoom_step(bottom, false, {50, 50}).zoom, 0.3);
  EXPECT_EQ(zoom_step(bottom, false, {50, 50}).pan_y, -8);
  // A fitted fraction is kept by the steps.
  EXPECT_NEAR(zoom_step({0.47, 0, 0}, false, {0, 0}).zoom, 0.37, 1e-12);
  EXPECT_EQ(zoom_percent(1.0), 100);
  EXPECT_EQ(zoom_percent(1.1), 110);
  EXPECT_EQ(zoom_percent(0.379), 37);
}

TEST(CanvasViewport, FitFramesTheCardsInTheViewport) {
  struct Case {
    std::vector<Point> cards;
    double w, h;
    double zoom, pan_x, pan_y;
  };
  const Case cases[] = {
      {{}, 1200, 600, 1.0, -25000, -25000},
      // One card: box 250 x 150, zoom min(1, 3.43, 2.4) = 1, centre (25225, 25175).
      {{{25100, 25100}}, 1200, 600, 1.0, -24625, -24875},
      // Far apart: zoom would be 0.224, held at 0.3; too wide even so, the view starts at the
      // first card (50 before it) instead of cutting it off; the height fits and is centred.
      {{{25000, 25000}, {30000, 26000}}, 1200, 600, 0.3, -24950 * 0.3, 300 - 25575 * 0.3},
      // Too tall at 0.3 as well: the top card is in view.
      {{{25000, 25000}, {25000, 30000}}, 1200, 600, 0.3, 600 - 25125 * 0.3, -24950 * 0.3},
      // The real viewport size counts: a narrow one zooms out further.
      {{{0, 0}, {1000, 0}}, 675, 600, 675.0 / 1350, 337.5 - 625 * 0.5, 300 - 75 * 0.5},
  };
  for (const auto& c : cases) {
    Viewport v = fit(c.cards, c.w, c.h);
    EXPECT_NEAR(v.zoom, c.zoom, 1e-9);
    EXPECT_NEAR(v.pan_x, c.pan_x, 1e-6);
    EXPECT_NEAR(v.pan_y, c.pan_y, 1e-6);
  }
}

// A card's own box counts when it is larger than the fit's card size (a type with many ports).
TEST(CanvasViewport, FitFramesCardsLargerThanTheFitsCardSizeWhole) {
  struct Case {
    std::vector<Box> cards;
    double w, h;
    double zoom, pan_x, pan_y;
  };
  const Case cases[] = {
      // A small card counts as 250 x 150, as a point does.
      {{{25100, 25100, 25300, 25176}}, 1200, 600, 1.0, -24625, -24875},
      // 200 x 556: box 250 x 556 plus the margin, zoom 600 / 656, centred (25225, 25378).
      {{{25100, 25100, 25300, 25656}}, 1200, 600, 600.0 / 656, 600 - 25225 * 600.0 / 656, 300 - 25378 * 600.0 / 656},
  };
  for (const auto& c : cases) {
    Viewport v = fit(c.cards, c.w, c.h);
    EXPECT_NEAR(v.zoom, c.zoom, 1e-9);
    EXPECT_NEAR(v.pan_x, c.pan_x, 1e-6);
    EXPECT_NEAR(v.pan_y, c.pan_y, 1e-6);
  }
}

TEST(CanvasGeometry, PortAnchorsFollowTheCardFormula) {
  NodeGeom g{100, 200, 200, 3, 1};
  EXPECT_EQ(port_anchor(g, true, 0), (Point{100, 255}));
  EXPECT_EQ(port_anchor(g, true, 1), (Point{100, 287}));
  EXPECT_EQ(port_anchor(g, true, 2), (Point{100, 319}));
  EXPECT_EQ(port_anchor(g, false, 0), (Point{300, 255}));
  // The card reaches below its last port row.
  EXPECT_GT(g.height(), 319 - 200);
  EXPECT_EQ(new_node_position(0), (Point{25100, 25100}));
  EXPECT_EQ(new_node_position(1), (Point{25150, 25130}));
  EXPECT_EQ(new_node_position(2), (Point{25200, 25160}));
}

TEST(CanvasGeometry, NearestPortWithinTheSnapDistanceFirstFoundOnTies) {
  // Card A's output column and card B's input column lie on the same line.
  const std::vector<NodeGeom> nodes = {{0, 0, 200, 1, 2}, {200, 0, 200, 2, 1}};
  struct Case {
    Point at;
    std::optional<PortRef> expected;
  };
  const Case cases[] = {
      {{5, 57}, PortRef{0, 0, true}},
      {{190, 87}, PortRef{0, 1, false}},
      // Exactly between A's output 0 and B's input 0 (same anchor): A comes first.
      {{200, 55}, PortRef{0, 0, false}},
      // B's input 1 shares the anchor of A's output 1: A comes first.
      {{230, 88}, PortRef{0, 1, false}},
      {{240, 130}, std::nullopt},
      {{0, 55 + 49.9}, PortRef{0, 0, true}},
      {{0, 55 + 50}, std::nullopt},  // 50 away is not near enough
      {{-60, 55}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto hit = find_port_at(nodes, c.at);
    ASSERT_EQ(hit.has_value(), c.expected.has_value()) << c.at.x << "," << c.at.y;
    if (hit) { EXPECT_EQ(*hit, *c.expected) << c.at.x << "," << c.at.y; }
  }
}

TEST(CanvasGeometry, HitTestFindsPortsCloseButtonHeaderAndBodyTopCardFirst) {
  const std::vector<NodeGeom> nodes = {{0, 0, 200, 1, 1}, {100, 20, 200, 1, 1}};
  struct Case {
    Point at;
    CardPart part;
    std::size_t node;
  };
  const Case cases[] = {
      {{0, 55}, CardPart::Port, 0},      // A's input circle
      {{-8, 55}, CardPart::Port, 0},     // just outside the card edge still hits the circle
      {{50, 10}, CardPart::Header, 0},
      {{150, 30}, CardPart::Header, 1},  // B lies on top of A
      {{280, 37}, CardPart::Close, 1},
      {{50, 70}, CardPart::Body, 0},
      {{500, 500}, CardPart::None, 0},
  };
  for (const auto& c : cases) {
    CardHit hit = hit_test(nodes, c.at);
    EXPECT_EQ(hit.part, c.part) << c.at.x << "," << c.at.y;
    if (c.part != CardPart::None) { EXPECT_EQ(hit.node, c.node) << c.at.x << "," << c.at.y; }
  }
}

TEST(CanvasCurves, ControlPointsLeaveRightAndEnterFromTheLeft) {
  struct Case {
    Point from, to, c1, c2;
  };
  const Case cases[] = {
      {{100, 100}, {120, 300}, {150, 100}, {70, 300}},
      {{0, 0}, {400, 0}, {200, 0}, {200, 0}},
      {{400, 0}, {0, 50}, {600, 0}, {-200, 50}},
  };
  for (const auto& c : cases) {
    Bezier b = connection_curve(c.from, c.to);
    EXPECT_EQ(b.c1, c.c1);
    EXPECT_EQ(b.c2, c.c2);
    Box box = curve_box(b);
    EXPECT_TRUE(box.contains(c.from) || box.right == c.from.x || box.bottom == c.from.y);
  }
}

class ConnectionRules : public ::testing::Test {
 protected:
  void SetUp() override {
    auto types = node_types();
    for (const char* t : {"manual_input", "text_template", "write_text"}) nodes.push_back(types->create(t));
  }
  PortRef ref(std::size_t node, const std::string& port) {
    const auto& n = *nodes[node];
    for (std::size_t i = 0; i < n.inputs.size(); ++i)
      if (n.inputs[i].name == port) return {node, i, true};
    for (std::size_t i = 0; i < n.outputs.size(); ++i)
      if (n.outputs[i].name == port) return {node, i, false};
    throw std::logic_error("no port " + port);
  }
  std::vector<std::shared_ptr<BaseNode>> nodes;
};

TEST_F(ConnectionRules, OneConnectionPerInputFirstWinsNoSelfLoopsDirectionsMustDiffer) {
  Json existing = Json::array({wire(*nodes[0], "content", *nodes[1], "var1")});
  struct Case {
    PortRef a, b;
    ConnectVerdict verdict;
  };
  const Case cases[] = {
      {ref(1, "result"), ref(2, "content"), ConnectVerdict::Ok},
      {ref(2, "content"), ref(1, "result"), ConnectVerdict::Ok},  // dragged from the input
      {ref(0, "lines"), ref(1, "var2"), ConnectVerdict::Ok},
      {ref(0, "content"), ref(1, "var1"), ConnectVerdict::InputTaken},  // already fed: the first one stays
      {ref(0, "lines"), ref(1, "var1"), ConnectVerdict::InputTaken},
      {ref(1, "var1"), ref(0, "count"), ConnectVerdict::InputTaken},
      {ref(1, "result"), ref(1, "var2"), ConnectVerdict::SameNode},
      {ref(0, "content"), ref(0, "lines"), ConnectVerdict::SameDirection},
      {ref(1, "var2"), ref(2, "content"), ConnectVerdict::SameDirection},
  };
  for (const auto& c : cases) EXPECT_EQ(check_connection(nodes, existing, c.a, c.b), c.verdict);
}

TEST_F(ConnectionRules, RecordsRunFromTheOutputAndSegmentsUseTheAnchors) {
  Json forward = connection_record(nodes, ref(1, "result"), ref(2, "content"));
  Json backward = connection_record(nodes, ref(2, "content"), ref(1, "result"));
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward["from_node_id"], nodes[1]->id);
  EXPECT_EQ(forward["to_port_id"], port_named(*nodes[2], "content").id);

  nodes[1]->x = 1000;
  nodes[1]->y = 2000;
  nodes[2]->x = 1500;
  nodes[2]->y = 2100;
  auto seg = connection_segment(nodes, forward);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->from, port_anchor(geom_of(*nodes[1]), false, 0));
  EXPECT_EQ(seg->to.x, 1500);
  // A record naming a node that is gone has no segment and stays a plain record.
  Json dangling = forward;
  dangling["to_node_id"] = "node_gone";
  EXPECT_FALSE(connection_segment(nodes, dangling));

  Json list = Json::array({forward, wire(*nodes[0], "content", *nodes[1], "var1"), dangling});
  EXPECT_EQ(connections_of(list, nodes[1]->id), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(connections_of(list, nodes[0]->id), (std::vector<std::size_t>{1}));
  EXPECT_EQ(connections_of(list, nodes[2]->id), (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace calderix::workflow::canvas
