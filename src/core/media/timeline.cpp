/*
 * Maps between seconds and pixels on a scrolled, zoomed timeline and works out what a drag takes
 * hold of and which span it leaves. pan_start picks the grab through hit_test, and the resize and
 * move functions turn a snapped time into a new span. No state is kept: views and spans are
 * returned as new values for the caller to store. pixels_per_second is a divisor throughout, so it
 * must not be zero.
 */
#include "core/media/timeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace calderix::media::timeline {

// The scroll offset is in pixels, hence subtracted after scaling: 10 s at 50 pixels per second,
// scrolled by 200, lies at x = 300.
double x_of(double t, const View& v) { return t * v.pixels_per_second - v.scroll_offset; }
double time_at(double x, const View& v) { return (x + v.scroll_offset) / v.pixels_per_second; }

// Blocks are widened by 0.1 s on both sides; where they overlap, the first in list order wins.
std::optional<std::size_t> hit_test(const std::vector<Span>& blocks, double x, double y, const View& v) {
  if (y < kTrackTop || y > kTrackBottom) return std::nullopt;
  const double t = time_at(x, v);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].start - 0.1 <= t && t <= blocks[i].end + 0.1) return i;
  return std::nullopt;
}

double snap(double t, const std::vector<Span>& blocks, std::optional<std::size_t> ignore, double playhead,
            const View& v) {
  // The reach is 15 pixels whatever the zoom: 0.3 s at 50 pixels per second.
  const double threshold = 15.0 / v.pixels_per_second;
  std::vector<double> candidates{0.0, playhead};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // A dragged block left in would snap to its own edges.
    if (ignore && *ignore == i) continue;
    candidates.push_back(blocks[i].start);
    candidates.push_back(blocks[i].end);
  }
  double best = t, best_distance = -1;
  for (double c : candidates) {
    const double d = std::abs(c - t);
    // Strictly less, so on a tie the earlier candidate stays, with zero and the playhead ahead of
    // the block edges.
    if (best_distance < 0 || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best_distance < threshold ? best : t;
}

double tick_step(double pps) { return pps < 20 ? 10.0 : pps < 50 ? 5.0 : 1.0; }

std::vector<Tick> ruler_ticks(const View& v, double width) {
  const double step = tick_step(v.pixels_per_second);
  // The first tick is rounded down from here and may lie just left of the view: 6.6 s with a step
  // of 1 starts at 6.
  const double first = std::max(0.0, v.scroll_offset / v.pixels_per_second);
  const double last = (v.scroll_offset + width) / v.pixels_per_second;
  std::vector<Tick> ticks;
  // Whole steps counted as integers, so long timelines gather no rounding drift.
  for (long long k = static_cast<long long>(std::floor(first / step)); k * step <= last; ++k)
    ticks.push_back({k * step, k % 5 == 0});
  return ticks;
}

std::string ruler_label(double seconds) {
  // Minutes do not roll over into hours: 3725 s reads "62:05".
  const auto whole = static_cast<long long>(std::max(0.0, seconds));
  return fmt::format("{:02d}:{:02d}", whole / 60, whole % 60);
}

View zoom(const View& v, double wheel_delta_y, double anchor_x) {
  const double anchor_time = (anchor_x + v.scroll_offset) / v.pixels_per_second;
  const double factor = wheel_delta_y < 0 ? 1.1 : 0.9;
  View out;
  out.pixels_per_second = std::clamp(v.pixels_per_second * factor, kMinPps, kMaxPps);
  // Solves for the offset that keeps the anchor's time under the pointer. At 50 pixels per second,
  // offset 100 and anchor 200, that time is 6 s; at 55 the offset becomes 330 - 200 = 130. Near
  // the timeline's start the floor at 0 takes precedence.
  out.scroll_offset = std::max(0.0, anchor_time * out.pixels_per_second - anchor_x);
  return out;
}

// Scrolls only once the time leaves the view, then puts it 50 pixels inside the edge it crossed: x
// = 900 in a view 800 wide gives offset 150.
double follow_scroll(double time, const View& v, double view_width) {
  const double x = time * v.pixels_per_second;
  if (x < v.scroll_offset) return x - 50;
  if (x > v.scroll_offset + view_width) return x - view_width + 50;
  return v.scroll_offset;
}

PanStart pan_start(const std::vector<Span>& blocks, double x, double y, const View& v) {
  if (y < kRulerHeight) return {Grab::Scrub, std::nullopt};
  const auto hit = hit_test(blocks, x, y, v);
  if (!hit) return {Grab::Pan, std::nullopt};
  const double t = time_at(x, v);
  const double margin = 10.0 / v.pixels_per_second;
  const Span& s = blocks[*hit];
  // The start edge is tested first, so it wins on a block too narrow to tell the edges apart.
  // Outside the block the grab reaches no further than hit_test's 0.1 s.
  if (std::abs(t - s.start) < margin) return {Grab::ResizeStart, hit};
  if (std::abs(t - s.end) < margin) return {Grab::ResizeEnd, hit};
  return {Grab::Move, hit};
}

Span resize_start(const Span& s, double snapped_t) {
  // The minimum length is applied before the floor at 0, so the start never turns negative.
  return {std::max(0.0, std::min(snapped_t, s.end - kMinLength)), s.end};
}

Span resize_end(const Span& s, double snapped_t) { return {s.start, std::max(snapped_t, s.start + kMinLength)}; }

Span move_to(const Span& s, double snapped_start) {
  const double start = std::max(0.0, snapped_start);
  // The length comes from the old span, so a block stopped at 0 is not shortened.
  return {start, start + (s.end - s.start)};
}

}  // namespace calderix::media::timeline
