#pragma once
// The subtitle studio: the media plays in a preview with the subtitle under the playhead as
// a styled overlay that the user drags into place and resizes by its corners; a side panel
// edits one subtitle (text, times, size, bold, italic, colour); the timeline edits times;
// "📦 Hardcode Export" burns the subtitles into a copy of the video.
//
// The dialog's list holds the screen's own records: field edits reach the screen at once,
// while adds, deletes, splits and re-orders reach it only through "Save & Close".
#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QSize>

#include <filesystem>
#include <functional>
#include <vector>

#include "core/media/subtitle_record.h"
#include "ui/components/async_call.h"
#include "ui/components/widgets.h"

class QAudioOutput;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QFrame;
class QLabel;
class QLayout;
class QLineEdit;
class QMediaPlayer;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;
class QVBoxLayout;
class QVideoSink;

namespace calderix::ui {

class TimelineControl;
class PreviewFrame;

class SubtitleStudioDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kPreviewHeight = 380;

  SubtitleStudioDialog(QWidget* parent, std::filesystem::path video_path, const media::SubtitleList& subtitles,
                       std::function<void(const media::SubtitleList&)> on_save = {});
  ~SubtitleStudioDialog() override;

  static media::SubtitleStyle default_style() { return {}; }
  // Width of the 380 px high preview for a ratio ("16:9" 675, "9:16" 213, "1:1" 380, "4:5" 304).
  static int frame_width(const QString& ratio);

  // ---- what the user does (the controls call these) ----
  void seek(double t);
  void select(int index);
  void add_subtitle();
  void delete_selected();
  void split_at_playhead();
  void apply_style_to_all();
  void toggle_play();
  void drag_overlay(double dx, double dy);
  void resize_overlay(double dx, double dy);
  void set_aspect_ratio(const QString& ratio);
  void save_and_close();
  void open_export_box();
  void start_export(const QString& file_name);

  // ---- state, for the screen and tests ----
  const media::SubtitleList& subtitles() const { return subtitles_; }
  int selected_index() const { return selected_; }
  double current_time() const { return current_time_; }
  double video_duration() const { return video_duration_; }
  bool is_playing() const { return is_playing_; }
  double overlay_x() const { return position_x_; }
  double overlay_y() const { return position_y_; }
  QString overlay_text() const;
  QRectF overlay_box() const;  // the text box over the preview, in the preview's coordinates
  QSize preview_size() const;
  TimelineControl* timeline() const { return timeline_; }
  QString snack_text() const { return SnackBar::last_text(this); }
  bool exporting() const { return exporting_; }
  QString export_target() const { return export_target_; }  // the file a running export writes
  QString export_status() const;  // the shown overlay's title, or empty

  // Closing (Close, Cancel, Save & Close, Escape, the window's own close) during a burn-in
  // asks first, naming the export that would stop.
  void done(int result) override;

 protected:
  // Enter belongs to the field it is typed in (the colour, a time): the studio closes only
  // through its buttons or Escape.
  void keyPressEvent(QKeyEvent* event) override;

 signals:
  void export_finished(bool ok);

 private:
  void build();
  QWidget* build_left();
  void rebuild_side_panel();
  void add_side_hint(QVBoxLayout* col);
  void add_text_field(QVBoxLayout* col, const media::SubtitleRecord& r);
  QLayout* build_time_fields(const media::SubtitleRecord& r);
  QLayout* build_font_size_row(const media::SubtitleStyle& style);
  QLayout* build_emphasis_row(const media::SubtitleStyle& style);
  void add_colour_field(QVBoxLayout* col, const media::SubtitleStyle& style);
  void add_side_buttons(QVBoxLayout* col);
  void update_ui_lightweight();
  void update_overlay();
  void on_tracker_tick();
  void close_overlays();
  QFrame* make_result_overlay(const QString& border, const QString& title, const QString& title_color,
                              const QString& body, bool open_folder, const std::filesystem::path& output);
  void start_waveform_load();
  void show_preview_notice(const QString& text);
  media::SubtitleRecord* selected_record();

  std::filesystem::path video_path_;
  media::SubtitleList subtitles_;
  std::function<void(const media::SubtitleList&)> on_save_;
  int selected_ = -1;
  double current_time_ = 0;
  double video_duration_ = 60;
  bool is_playing_ = false;
  QString aspect_ratio_ = QStringLiteral("16:9");
  double position_x_ = 50;
  double position_y_ = 85;
  bool is_resizing_ = false;
  bool player_loaded_ = false;
  bool exporting_ = false;
  QString export_target_;
  // Opened over a window shorter than the dialog's full height: the ratio row joins the
  // title row and the timeline keeps only its drawn track.
  bool compact_ = false;
  QHBoxLayout* ratio_row_ = nullptr;
  qint64 last_tick_ms_ = 0;

  QMediaPlayer* player_ = nullptr;
  QAudioOutput* audio_ = nullptr;
  QVideoSink* sink_ = nullptr;
  QTimer* tracker_ = nullptr;
  PreviewFrame* preview_ = nullptr;
  QPushButton* play_btn_ = nullptr;
  QLabel* time_label_ = nullptr;
  TimelineControl* timeline_ = nullptr;
  QComboBox* ratio_combo_ = nullptr;
  QWidget* side_ = nullptr;
  QVBoxLayout* side_layout_ = nullptr;
  QWidget* side_content_ = nullptr;
  QLabel* size_label_ = nullptr;
  QLabel* position_label_ = nullptr;
  AsyncCall export_call_;  // cancelled (ending ffmpeg) when the dialog goes away mid-render
  QPointer<QFrame> overlay_;  // export box, progress or result on show
  QLabel* overlay_title_ = nullptr;
  QProgressBar* export_bar_ = nullptr;
  QLabel* export_text_ = nullptr;
};

}  // namespace calderix::ui
