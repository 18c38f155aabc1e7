#pragma once
// The arithmetic of the studio's timeline, kept apart from drawing so it can be checked
// on its own: time <-> pixels, hit-testing of blocks, snapping, ruler ticks, zoom and
// the edits that moving and resizing a block make. The widget draws and forwards gestures.
#include <optional>
#include <string>
#include <vector>

namespace calderix::media::timeline {

inline constexpr double kRulerHeight = 30;
inline constexpr double kWaveHeight = 60;
inline constexpr double kTrackTop = 80;     // ruler + 50
inline constexpr double kTrackBottom = 120;  // 40 px blocks
inline constexpr double kDrawWidth = 1200;   // shapes are culled against 0..1200
inline constexpr double kMinPps = 5;
inline constexpr double kMaxPps = 200;
inline constexpr double kMinLength = 0.5;  // a resized block keeps at least this

struct View {
  double pixels_per_second = 50.0;
  double scroll_offset = 0.0;  // px; time 0 is drawn at x = -scroll_offset
};

struct Span {
  double start = 0;
  double end = 0;
};

double x_of(double t, const View& v);
double time_at(double x, const View& v);

// The first block (list order) whose span widened by 0.1 s holds the time at x; only
// inside the track band (80 <= y <= 120).
std::optional<std::size_t> hit_test(const std::vector<Span>& blocks, double x, double y, const View& v);

// Snaps t to 0, the playhead, or another block's start or end (list order, earlier wins a
// tie) when strictly closer than 15 px; `ignore` is the block being edited.
double snap(double t, const std::vector<Span>& blocks, std::optional<std::size_t> ignore, double playhead,
            const View& v);

struct Tick {
  double time = 0;
  bool major = false;  // every 5 steps, with a label
};
// 1 s per tick from 50 px/s, 5 s from 20, else 10 s.
double tick_step(double pixels_per_second);
std::vector<Tick> ruler_ticks(const View& v, double width = kDrawWidth);
// "MM:SS", minutes not capped at 59 (6000 s reads 100:00).
std::string ruler_label(double seconds);

// Wheel zoom: in by 1.1 for a negative delta, else out by 0.9, within 5..200 px/s; the
// time under anchor_x stays there.
View zoom(const View& v, double wheel_delta_y, double anchor_x);

// Scroll that keeps the playhead in view (a view `view_width` px wide).
double follow_scroll(double time, const View& v, double view_width);

enum class Grab { Scrub, Move, ResizeStart, ResizeEnd, Pan };
struct PanStart {
  Grab grab = Grab::Pan;
  std::optional<std::size_t> index;  // the block, for Move and the resizes
};
// What a pan starting at (x, y) does: the ruler scrubs; on a block within 10 px of its
// start or end it resizes that edge (the start first), else it moves; elsewhere it pans.
PanStart pan_start(const std::vector<Span>& blocks, double x, double y, const View& v);

// New spans for the edits; t and the moved start are snapped by the caller's snap().
Span resize_start(const Span& s, double snapped_t);
Span resize_end(const Span& s, double snapped_t);
Span move_to(const Span& s, double snapped_start);

}  // namespace calderix::media::timeline
