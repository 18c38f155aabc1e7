#pragma once
// The studio's timeline: waveform, ruler, one track of subtitle blocks and the playhead.
// It draws and turns pointer gestures into scrubs, selections, moves and resizes; the
// arithmetic (mapping, hit-testing, snapping, ticks, zoom) lives in core/media/timeline.
// It edits the owner's list itself (the records' start and end, and its order).
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "core/media/subtitle_record.h"
#include "core/media/timeline.h"

namespace calderix::ui {

class TimelineControl : public QWidget {
  Q_OBJECT
 public:
  TimelineControl(double duration, media::SubtitleList* subtitles, QWidget* parent = nullptr, int height = 200);

  std::function<void(double)> on_seek;
  std::function<void(const media::SubtitleList&)> on_change;
  std::function<void(int)> on_select;

  // The owner writes these and calls update_canvas(), from any thread.
  void set_subtitles(media::SubtitleList* list) { subtitles_ = list; }
  void set_waveform(std::vector<float> levels);
  void set_playhead(double t) { playhead_ = t; }
  void set_selection(int index);
  void set_duration(double d) { duration_ = d; }
  // Moves the playhead from outside and keeps it in view (not while scrubbing).
  void set_position(double t);
  void update_canvas();

  // The words drawn on a cue's block.
  QString block_text(std::size_t index) const;
  double playhead() const { return playhead_; }
  int selected_index() const { return selected_; }
  const media::timeline::View& view() const { return view_; }
  const std::vector<float>& waveform() const { return waveform_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  std::vector<media::timeline::Span> spans() const;
  void seek(double t);
  void begin_pan(QPointF p);
  void pan_update(QPointF p, double dx);
  void end_pan();

  double duration_;
  media::SubtitleList* subtitles_;
  std::vector<float> waveform_;
  media::timeline::View view_;
  double playhead_ = 0;
  int selected_ = -1;
  int dragging_ = -1;
  int resizing_ = -1;
  media::timeline::Grab grab_ = media::timeline::Grab::Pan;
  double drag_start_x_ = 0;
  double drag_start_time_ = 0;
  bool scrubbing_ = false;
  bool edited_ = false;

  bool pressed_ = false;
  bool panning_ = false;
  QPointF press_pos_;
  QPointF last_pos_;
};

}  // namespace calderix::ui
