/*
 * Paints the subtitle track and turns mouse gestures into edits of the owner's records. A press
 * only arms a gesture; once the pointer leaves the tap slop, begin_pan settles what was grabbed,
 * pan_update applies each move, and end_pan re-sorts the list and reports the change. A release
 * before that counts as a tap. Blocks are known by their index in the list, so the order has to
 * stay put while a drag is running. Times and pixels are converted through the one view_, which
 * panning, zooming and following the playhead all change.
 */
#include "ui/subtitle/timeline_control.h"

#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QThread>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "core/media/burn_in.h"
#include "ui/components/texts.h"

namespace calderix::ui {

namespace tl = media::timeline;

namespace {
constexpr double kTapSlop = 3;  // px a press may wander and still be a tap
}

TimelineControl::TimelineControl(double duration, media::SubtitleList* subtitles, QWidget* parent, int height)
    : QWidget(parent), duration_(duration), subtitles_(subtitles) {
  setObjectName(QStringLiteral("timelineControl"));
  setFixedHeight(height);
  setMinimumWidth(300);
  setMouseTracking(false);
}

void TimelineControl::set_waveform(std::vector<float> levels) { waveform_ = std::move(levels); }

// Does not call on_select, so the owner can pass on its own selection without being called back.
void TimelineControl::set_selection(int index) {
  selected_ = index;
  update_canvas();
}

void TimelineControl::set_position(double t) {
  // While the user scrubs, the pointer owns the playhead; a position from outside would pull it
  // away.
  if (scrubbing_) return;
  playhead_ = t;
  // The visible width is taken from the whole window less 100 px, not from this widget.
  const double view_width = (window() ? window()->width() : width()) - 100;
  view_.scroll_offset = tl::follow_scroll(t, view_, view_width);
  update_canvas();
}

void TimelineControl::update_canvas() {
  // QWidget::update() belongs to the widget's own thread, so other threads queue it. With this as
  // the context object, the queued call is dropped if the widget is destroyed first.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
    return;
  }
  update();
}

// Keeps the list's order, so an index found among the spans is also the index of the record. No
// list gives no spans.
std::vector<tl::Span> TimelineControl::spans() const {
  std::vector<tl::Span> out;
  if (!subtitles_) return out;
  out.reserve(subtitles_->size());
  for (const auto& r : *subtitles_) out.push_back({r->start, r->end});
  return out;
}

QString TimelineControl::block_text(std::size_t index) const {
  if (!subtitles_ || index >= subtitles_->size()) return {};
  // As the preview shows it (markup drawn, references decoded), on one line.
  return qstr(media::shown_text((*subtitles_)[index]->text)).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// Paints back to front: waveform, ruler, blocks, then the playhead, which therefore crosses
// everything else.
void TimelineControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(rect(), 8, 8);
  p.setClipPath(clip);
  p.fillRect(rect(), QColor(0x1e, 0x1e, 0x1e));

  // Waveform
  if (!waveform_.empty()) {
    // Spreads the levels evenly over the duration, however many there are: 60 s at 50 px/s with
    // 600 levels gives 5 px each.
    const double w = duration_ * view_.pixels_per_second / static_cast<double>(waveform_.size());
    QPen pen(QColor(0, 128, 128));
    pen.setWidthF(std::max(1.0, w));
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    const double mid = tl::kRulerHeight + tl::kWaveHeight / 2;
    for (std::size_t i = 0; i < waveform_.size(); ++i) {
      const double x = static_cast<double>(i) * w - view_.scroll_offset;
      if (x <= -10 || x >= tl::kDrawWidth + 10) continue;
      // A level of 1 fills the whole wave height, half above the middle line and half below.
      const double half = waveform_[i] * tl::kWaveHeight / 2;
      p.drawLine(QPointF(x + w / 2, mid - half), QPointF(x + w / 2, mid + half));
    }
  }

  // Ruler
  QFont small = font();
  small.setPixelSize(10);
  p.setFont(small);
  for (const auto& tick : tl::ruler_ticks(view_)) {
    const double x = tl::x_of(tick.time, view_);
    p.setPen(QPen(QColor(255, 255, 255, 138), 1));
    p.drawLine(QPointF(x, 0), QPointF(x, tick.major ? 15 : 8));
    if (tick.major) {
      p.setPen(QColor(Qt::gray));
      p.drawText(QRectF(x + 2, 0, 60, 14), Qt::AlignLeft | Qt::AlignTop, qstr(tl::ruler_label(tick.time)));
    }
  }

  // Blocks
  QFont label = font();
  label.setPixelSize(12);
  p.setFont(label);
  if (subtitles_) {
    for (std::size_t i = 0; i < subtitles_->size(); ++i) {
      const auto& r = *(*subtitles_)[i];
      const double sx = tl::x_of(r.start, view_), ex = tl::x_of(r.end, view_);
      if (ex < 0 || sx > tl::kDrawWidth) continue;
      // A very short cue still gets 5 px, so it can be seen: 0.05 s at 50 px/s would be only 2.5
      // px.
      const double bw = std::max(5.0, ex - sx);
      const int idx = static_cast<int>(i);
      const bool active = idx == dragging_ || idx == resizing_;
      const bool selected = idx == selected_;
      // The drag colour wins over the selection colour, but the outline still shows the selection:
      // a dragged block is orange with a yellow edge.
      const QColor fill = active ? QColor("orange") : selected ? QColor("purple") : QColor("#dd2c00");
      const QRectF box(sx, tl::kTrackTop, bw, tl::kTrackBottom - tl::kTrackTop);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(box, 5, 5);
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(selected ? QColor("yellow") : QColor("white"), selected ? 2 : 1));
      p.drawRoundedRect(box, 5, 5);
      if (bw > 12) {
        p.setPen(Qt::white);
        const QRectF text_box(sx + 5, tl::kTrackTop + 10, bw - 10, 20);
        p.drawText(text_box, Qt::AlignLeft | Qt::AlignVCenter,
                   p.fontMetrics().elidedText(block_text(i), Qt::ElideRight, static_cast<int>(bw - 10)));
      }
    }
  }

  // Playhead
  const double px = tl::x_of(playhead_, view_);
  p.setPen(QPen(QColor("red"), 2));
  p.drawLine(QPointF(px, 0), QPointF(px, height()));
}

// Holds the time within the media before reporting it: with a duration of 60, a pointer at 63 s
// seeks to 60. std::clamp needs a duration that is not negative.
void TimelineControl::seek(double t) {
  playhead_ = std::clamp(t, 0.0, duration_);
  update_canvas();
  if (on_seek) on_seek(playhead_);
}

// Takes the press position, not the current one, so the grab is what lay under the pointer when
// the button went down.
void TimelineControl::begin_pan(QPointF p) {
  const auto start = tl::pan_start(spans(), p.x(), p.y(), view_);
  grab_ = start.grab;
  edited_ = false;
  switch (start.grab) {
    case tl::Grab::Scrub:
      scrubbing_ = true;
      seek(tl::time_at(p.x(), view_));
      break;
    case tl::Grab::Move:
    case tl::Grab::ResizeStart:
    case tl::Grab::ResizeEnd: {
      const int idx = static_cast<int>(*start.index);
      if (on_select) on_select(idx);
      // Written after the callback, so the grabbed block ends up selected even if the callback
      // changed the selection.
      selected_ = idx;
      if (start.grab == tl::Grab::Move) {
        dragging_ = idx;
        drag_start_time_ = (*subtitles_)[*start.index]->start;
        drag_start_x_ = p.x();
      } else {
        resizing_ = idx;
      }
      break;
    }
    case tl::Grab::Pan:
      break;
  }
  update_canvas();
}

// Only a plain pan uses dx; the other grabs work from the absolute pointer position.
void TimelineControl::pan_update(QPointF p, double dx) {
  const auto blocks = spans();
  if (grab_ == tl::Grab::Scrub) {
    seek(tl::time_at(p.x(), view_));
  } else if ((grab_ == tl::Grab::ResizeStart || grab_ == tl::Grab::ResizeEnd) && resizing_ >= 0 &&
             resizing_ < static_cast<int>(blocks.size())) {
    auto& r = *(*subtitles_)[static_cast<std::size_t>(resizing_)];
    const double t = tl::snap(tl::time_at(p.x(), view_), blocks, static_cast<std::size_t>(resizing_), playhead_, view_);
    const auto s = grab_ == tl::Grab::ResizeStart ? tl::resize_start({r.start, r.end}, t) : tl::resize_end({r.start, r.end}, t);
    // Changes the shared record in place but leaves the list order alone, because resizing_ must
    // keep naming the same record until end_pan.
    r.start = s.start;
    r.end = s.end;
    edited_ = true;
  } else if (grab_ == tl::Grab::Move && dragging_ >= 0 && dragging_ < static_cast<int>(blocks.size())) {
    auto& r = *(*subtitles_)[static_cast<std::size_t>(dragging_)];
    // Measured from the press, so snapping in one move does not build up in the next. Pressed at x
    // 200 and now at 300, at 50 px/s, dt is 2 s; a block that began at 10 s aims for 12 s.
    const double dt = (p.x() - drag_start_x_) / view_.pixels_per_second;
    const double start = tl::snap(drag_start_time_ + dt, blocks, static_cast<std::size_t>(dragging_), playhead_, view_);
    const auto s = tl::move_to({r.start, r.end}, start);
    r.start = s.start;
    r.end = s.end;
    edited_ = true;
  } else if (grab_ == tl::Grab::Pan) {
    // Dragging right lowers the offset, so the content follows the pointer; it stops at 0, as with
    // offset 30 and dx 50.
    view_.scroll_offset = std::max(0.0, view_.scroll_offset - dx);
  }
  update_canvas();
}

void TimelineControl::end_pan() {
  const int edited_index = dragging_ >= 0 ? dragging_ : resizing_;
  if (edited_ && edited_index >= 0 && on_change && subtitles_) {
    // Sorting moves records, so the edited one is held by pointer and its index looked up
    // afterwards: block 0 dragged past block 1 becomes index 1.
    const media::RecordPtr edited = (*subtitles_)[static_cast<std::size_t>(edited_index)];
    media::sort_by_start(*subtitles_);
    const auto it = std::find(subtitles_->begin(), subtitles_->end(), edited);
    selected_ = static_cast<int>(it - subtitles_->begin());
    on_change(*subtitles_);
  }
  scrubbing_ = false;
  dragging_ = -1;
  resizing_ = -1;
  edited_ = false;
  grab_ = tl::Grab::Pan;
  update_canvas();
}

void TimelineControl::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  pressed_ = true;
  panning_ = false;
  // last_pos_ starts at the press, so the first pan step includes the distance covered within the
  // slop.
  press_pos_ = last_pos_ = e->position();
}

void TimelineControl::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_) return;
  const QPointF p = e->position();
  if (!panning_) {
    // The distance is |dx| + |dy|: 1 and 1 px make 2, still a tap, while 2 and 1 px make 3 and
    // start a pan.
    if (std::abs(p.x() - press_pos_.x()) + std::abs(p.y() - press_pos_.y()) < kTapSlop) return;
    panning_ = true;
    begin_pan(press_pos_);
  }
  pan_update(p, p.x() - last_pos_.x());
  last_pos_ = p;
}

void TimelineControl::mouseReleaseEvent(QMouseEvent* e) {
  if (!pressed_ || e->button() != Qt::LeftButton) return;
  pressed_ = false;
  if (panning_) {
    panning_ = false;
    end_pan();
    return;
  }
  const QPointF p = e->position();
  // A tap on a block selects it and also seeks; a tap elsewhere seeks and leaves the selection as
  // it was.
  if (const auto hit = tl::hit_test(spans(), p.x(), p.y(), view_)) {
    selected_ = static_cast<int>(*hit);
    if (on_select) on_select(selected_);
  }
  seek(tl::time_at(p.x(), view_));
}

void TimelineControl::wheelEvent(QWheelEvent* e) {
  // Zooming is anchored at half the window's width, not at the pointer.
  const double anchor = (window() ? window()->width() : width()) / 2.0;
  // Wheel forward (a positive angle) is a negative scroll delta: zoom in.
  view_ = tl::zoom(view_, -e->angleDelta().y(), anchor);
  update_canvas();
  // An accepted event does not go on to the parent, which might otherwise scroll as well.
  e->accept();
}

}  // namespace calderix::ui
