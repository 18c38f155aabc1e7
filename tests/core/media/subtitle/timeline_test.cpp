// The timeline's arithmetic, as tables: mapping, hit-testing at block edges, snapping,
// ruler ticks at several zooms, zoom around the pointer and the block edits.
#include "core/media/timeline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace calderix::media::timeline {
namespace {

TEST(TimelineMapping, TimeAndPixelsRoundTrip) {
  const View v{50, 100};
  EXPECT_DOUBLE_EQ(x_of(10, v), 400);
  EXPECT_DOUBLE_EQ(time_at(400, v), 10);
  EXPECT_DOUBLE_EQ(time_at(-100, v), 0);
}

TEST(TimelineHitTest, EdgesAndBands) {
  const std::vector<Span> blocks = {{2, 4}, {3.5, 6}, {10, 12}};
  const View v{50, 0};
  struct Case {
    double x, y;
    std::optional<std::size_t> hit;
  };
  const std::vector<Case> cases = {
      {100, 100, 0},              // 2.0 s, the first block's start
      {95, 100, 0},               // 1.9 s: the 0.1 s reach before the start
      {94, 100, std::nullopt},    // 1.88 s
      {190, 100, 0},              // 3.8 s: overlap, the first in list order wins
      {305, 100, 1},              // 6.1 s: reach after the second block's end
      {306, 100, std::nullopt},
      {500, 80, 2},               // track top edge
      {500, 120, 2},              // track bottom edge
      {500, 79, std::nullopt},    // waveform band
      {500, 121, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_test(blocks, c.x, c.y, v), c.hit) << c.x << "," << c.y;
}

TEST(TimelineSnap, WithinThresholdOnly) {
  const std::vector<Span> blocks = {{2, 4}, {5, 7}};
  const View v{50, 0};  // 15 px = 0.3 s
  struct Case {
    double t;
    std::optional<std::size_t> ignore;
    double playhead;
    double want;
  };
  const std::vector<Case> cases = {
      {0.2, std::nullopt, 20, 0.0},   // to 0
      {0.3, std::nullopt, 20, 0.3},   // exactly at the threshold: stays
      {9.8, std::nullopt, 10, 10},    // to the playhead
      {4.25, std::nullopt, 20, 4},    // another block's end
      {4.25, 0, 20, 4.25},            // its own edges are no candidates
      {4.5, std::nullopt, 20, 4.5},   // 0.5 from both 4 and 5
      {4.75, 0, 20, 5},               // the second block's start
      {4.9, 1, 20, 4.9},              // its own start ignored, nothing else near
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(snap(c.t, blocks, c.ignore, c.playhead, v), c.want) << c.t;
  // Ties go to the earlier candidate: 0 before the playhead.
  EXPECT_DOUBLE_EQ(snap(0.1, {}, std::nullopt, 0.2, v), 0.0);
  // At a higher zoom the same distance no longer snaps.
  EXPECT_DOUBLE_EQ(snap(4.25, blocks, std::nullopt, 20, View{100, 0}), 4.25);
}

TEST(TimelineRuler, TicksAtSeveralZooms) {
  struct Case {
    View v;
    double step;
    double first, last;
    std::vector<double> majors_prefix;
  };
  const std::vector<Case> cases = {
      {{50, 0}, 1, 0, 24, {0, 5, 10}},
      {{100, 250}, 1, 2, 14, {5, 10}},
      {{49.9, 0}, 5, 0, 20, {0}},
      {{20, 0}, 5, 0, 60, {0, 25, 50}},
      {{19.9, 0}, 10, 0, 60, {0, 50}},
      {{5, 0}, 10, 0, 240, {0, 50, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(tick_step(c.v.pixels_per_second), c.step);
    const auto ticks = ruler_ticks(c.v);
    ASSERT_FALSE(ticks.empty());
    EXPECT_DOUBLE_EQ(ticks.front().time, c.first) << c.v.pixels_per_second;
    EXPECT_DOUBLE_EQ(ticks.back().time, c.last) << c.v.pixels_per_second;
    std::vector<double> majors;
    for (const auto& t : ticks) {
      if (t.major) majors.push_back(t.time);
      if (t.major) { EXPECT_EQ(std::fmod(t.time, 5 * c.step), 0.0); }
    }
    ASSERT_GE(majors.size(), c.majors_prefix.size());
    for (std::size_t i = 0; i < c.majors_prefix.size(); ++i) EXPECT_DOUBLE_EQ(majors[i], c.majors_prefix[i]);
  }
}

TEST(TimelineRuler, Labels) {
  EXPECT_EQ(ruler_label(125), "02:05");
  EXPECT_EQ(ruler_label(6000), "100:00");
  EXPECT_EQ(ruler_label(0), "00:00");
  EXPECT_EQ(ruler_label(59.99), "00:59");
}

TEST(TimelineZoom, AroundThePointerWithinBounds) {
  struct Case {
    View v;
    double delta, anchor;
    double pps;
  };
  const std::vector<Case> cases = {
      {{50, 0}, -120, 600, 55},
      {{50, 0}, 120, 600, 45},
      {{50, 0}, 0, 600, 45},
      {{195, 0}, -120, 600, 200},
      {{5.2, 0}, 120, 600, 5},
      {{50, 300}, -120, 400, 55},
  };
  for (const auto& c : cases) {
    const View z = zoom(c.v, c.delta, c.anchor);
    EXPECT_NEAR(z.pixels_per_second, c.pps, 1e-9);
    const double before = time_at(c.anchor, c.v);
    const double after = time_at(c.anchor, z);
    if (before * z.pixels_per_second >= c.anchor) { EXPECT_NEAR(after, before, 1e-9); }
  }
  // Zooming out near 0 cannot scroll before time 0.
  EXPECT_DOUBLE_EQ(zoom(View{50, 10}, 120, 600).scroll_offset, 0);
}

TEST(TimelineGestures, PanStartPicksTheGrab) {
  const std::vector<Span> blocks = {{2, 6}, {10, 10.3}};
  const View v{50, 0};
  struct Case {
    double x, y;
    Grab grab;
    std::optional<std::size_t> index;
  };
  const std::vector<Case> cases = {
      {200, 10, Grab::Scrub, std::nullopt},
      {105, 100, Grab::ResizeStart, 0},  // 5 px inside the start
      {109, 100, Grab::ResizeStart, 0},
      {110, 100, Grab::Move, 0},         // exactly 10 px: moves
      {295, 100, Grab::ResizeEnd, 0},
      {200, 100, Grab::Move, 0},
      {508, 100, Grab::ResizeStart, 1},  // a 15 px block: near both edges, the start wins
      {700, 100, Grab::Pan, std::nullopt},
      {200, 60, Grab::Pan, std::nullopt},  // waveform band
  };
  for (const auto& c : cases) {
    const auto p = pan_start(blocks, c.x, c.y, v);
    EXPECT_EQ(p.grab, c.grab) << c.x << "," << c.y;
    EXPECT_EQ(p.index, c.index) << c.x << "," << c.y;
  }
}

TEST(TimelineGestures, EditsKeepTheirBounds) {
  const Span s{2, 6};
  EXPECT_DOUBLE_EQ(resize_start(s, 7).start, 5.5);   // stops 0.5 before the end
  EXPECT_DOUBLE_EQ(resize_start(s, -1).start, 0);
  EXPECT_DOUBLE_EQ(resize_start(s, 3).start, 3);
  EXPECT_DOUBLE_EQ(resize_end(s, 1).end, 2.5);       // stops 0.5 after the start
  EXPECT_DOUBLE_EQ(resize_end(s, 100).end, 100);     // not bounded by the media
  const Span moved = move_to(s, -3);
  EXPECT_DOUBLE_EQ(moved.start, 0);
  EXPECT_DOUBLE_EQ(moved.end, 4);
}

TEST(TimelineFollow, KeepsThePlayheadInView) {
  const View v{50, 500};
  EXPECT_DOUBLE_EQ(follow_scroll(5, v, 1000), 200);    // behind the view
  EXPECT_DOUBLE_EQ(follow_scroll(40, v, 1000), 1050);  // past it
  EXPECT_DOUBLE_EQ(follow_scroll(15, v, 1000), 500);   // inside: unchanged
}

}  // namespace
}  // namespace calderix::media::timeline
