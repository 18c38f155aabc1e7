/*
 * Lets a user edit a video's subtitles over a live preview and a timeline, then hand the list back
 * or render it into a new video. A wall-clock timer moves the playhead, and the playhead decides
 * which cue the preview draws, while the side panel and the overlay's handles edit the selected
 * cue; the two need not be the same. The dialog and its timeline work on one shared list, so an
 * edit is written to the record first and then redrawn. Widgets are built before the player, whose
 * signals draw into them. Export runs in the background on its own copies and reports through
 * covers laid over the dialog, and every way of closing passes through one check for a running
 * export.
 */
#include "ui/subtitle/subtitle_studio_dialog.h"

#include <QAudioOutput>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QKeyEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/media/burn_in.h"
#include "core/media/media_probe.h"
#include "core/media/waveform.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/components/async_call.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/local_media.h"
#include "ui/components/widgets.h"
#include "ui/subtitle/subtitle_kit.h"
#include "ui/subtitle/timeline_control.h"

namespace fs = std::filesystem;

namespace calderix::ui {

namespace {

constexpr const char* kPurple = "#9c27b0";
constexpr const char* kPanelBg = "#2a2a4a";

// Drops the fraction and treats negative times as zero: 125.9 gives "02:05". Minutes are not
// carried into hours, so 3725 gives "62:05".
QString mmss(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, seconds));
  return QStringLiteral("%1:%2").arg(whole / 60, 2, 10, QLatin1Char('0')).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

// The preview: the current video frame, and the overlay of the active subtitle with its
// drag frame and corner handles. Gestures go to the dialog as pixel deltas.
class PreviewFrame : public QWidget {
 public:
  // The size is fixed, so the layout cannot stretch the frame. Percent positions and drag
  // distances are worked out from this same width and height and would drift from the picture if
  // it could.
  PreviewFrame(int width, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("studioPreview"));
    setFixedSize(width, SubtitleStudioDialog::kPreviewHeight);
  }
  // Both gesture callbacks receive the movement since the previous mouse event, not since the
  // press, so the receiver has to add the steps up.
  std::function<void(double, double)> on_drag;
  std::function<void(double, double)> on_resize;
  std::function<void(bool)> on_resizing;

  void set_frame(QImage image) {
    frame_ = std::move(image);
    update();
  }
  void set_overlay(QString text, int size, QColor color, bool bold, bool italic) {
    text_ = std::move(text);
    size_ = size;
    color_ = color;
    bold_ = bold;
    italic_ = italic;
    update();
  }
  // The frame width comes along with the position because it changes with the aspect ratio, and
  // the overlay is placed and wrapped by that number rather than by the widget's own width.
  void set_position(double x_percent, double y_percent, int frame_width) {
    x_ = x_percent;
    y_ = y_percent;
    frame_width_ = frame_width;
    update();
  }
  const QString& text() const { return text_; }
  // A line wider than the frame wraps inside it, as the burned video's does, instead of
  // running past both edges.
  QRectF text_bounds() const {
    // The room is the frame width less the overlay's own padding, margin and border (44) and a
    // further 16. For a frame of 675 that is 615, so the widest overlay is 615 + 44 = 659 and
    // clears each edge by 8 when centred. The floor of 40 keeps a very narrow frame from giving a
    // zero or negative wrapping width. The height of 100000 just means unlimited.
    const QFontMetricsF m(overlay_font());
    const double room = std::max(40.0, frame_width_ - 30.0 - 10 - 4 - 16);
    return m.boundingRect(QRectF(0, 0, room, 100000), Qt::AlignHCenter | Qt::TextWordWrap, text_);
  }
  // x places the centre of the overlay and y its top edge, both as percentages of the frame. With
  // x at 50, a frame of 675 and text 200 wide, the width is 244 and the left edge is 337.5 - 122 =
  // 215.5. Painting and hit testing both use this rectangle, so a change to its margins moves both
  // together.
  QRectF overlay_rect() const {
    if (text_.isEmpty()) return {};
    const QSizeF text_size = text_bounds().size();
    const double w = text_size.width() + 30 + 10 + 4;  // text box padding, frame margin, border
    const double h = text_size.height() + 16 + 10 + 4;
    const double left = x_ / 100.0 * frame_width_ - w / 2;
    const double top = y_ / 100.0 * SubtitleStudioDialog::kPreviewHeight;
    return {left, top, w, h};
  }
  // The centres lie 6 px outside each corner. With empty text the rectangle is null and four
  // points around the origin still come back, so callers have to check the text themselves.
  std::vector<QPointF> handle_centres() const {
    const QRectF r = overlay_rect();
    return {r.topLeft() + QPointF(-6, -6), r.topRight() + QPointF(6, -6), r.bottomLeft() + QPointF(-6, 6),
            r.bottomRight() + QPointF(6, 6)};
  }

 protected:
  QFont overlay_font() const {
    QFont f = font();
    // Qt accepts pixel sizes above zero only, hence the floor of 1.
    f.setPixelSize(std::max(1, size_));
    f.setBold(bold_);
    f.setItalic(italic_);
    return f;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(rect(), 10, 10);
    // Everything after this is cut to the rounded shape, including the parts of the overlay and
    // its handles that reach past the frame's edge.
    p.setClipPath(clip);
    p.fillRect(rect(), Qt::black);
    if (!frame_.isNull()) {
      // The picture keeps its own shape and is centred, so the black fill shows as bars wherever
      // the video's ratio differs from the frame's.
      const QImage scaled = frame_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
      p.drawImage(QPointF((width() - scaled.width()) / 2.0, (height() - scaled.height()) / 2.0), scaled);
    }
    if (text_.isEmpty()) return;
    const QRectF r = overlay_rect();
    p.setPen(QPen(QColor("#FFD700"), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 8, 8);
    // The inset of 7 is the 5 px frame margin plus the 2 px border on each side. Twice 7 is the 10
    // + 4 that overlay_rect adds around the text box, so these numbers have to change together.
    const QRectF box = r.adjusted(7, 7, -7, -7);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 138));
    p.drawRoundedRect(box, 5, 5);
    p.setFont(overlay_font());
    p.setPen(color_);
    p.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, text_);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(kPurple));
    for (const auto& c : handle_centres()) p.drawEllipse(c, 6, 6);
  }
  void mousePressEvent(QMouseEvent* e) override {
    mode_ = Mode::None;
    last_ = e->position();
    // Handles are tested before the overlay's body because their hit circles reach slightly into
    // it: a centre is about 8.5 px from its corner and the hit radius is 9. The radius is also
    // larger than the 6 px drawn, which makes them easier to grab. The text check keeps the points
    // of an empty overlay from reacting.
    for (const auto& c : handle_centres()) {
      if (QLineF(c, e->position()).length() <= 9 && !text_.isEmpty()) {
        mode_ = Mode::Resize;
        if (on_resizing) on_resizing(true);
        return;
      }
    }
    if (!text_.isEmpty() && overlay_rect().contains(e->position())) mode_ = Mode::Drag;
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    const QPointF d = e->position() - last_;
    // Moving the reference point on with each event is what makes the deltas incremental; left at
    // the press position, the receiver would add the same distance again and again.
    last_ = e->position();
    if (mode_ == Mode::Drag && on_drag) on_drag(d.x(), d.y());
    if (mode_ == Mode::Resize && on_resize) on_resize(d.x(), d.y());
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    // The end of a resize is reported just when one was started, so the true and false calls to
    // on_resizing come in pairs.
    if (mode_ == Mode::Resize && on_resizing) on_resizing(false);
    mode_ = Mode::None;
  }

 private:
  enum class Mode { None, Drag, Resize };
  QImage frame_;
  QString text_;
  int size_ = 24;
  QColor color_{Qt::white};
  bool bold_ = true;
  bool italic_ = false;
  // Percentages of the frame: x_ for the overlay's centre, y_ for its top edge.
  double x_ = 50, y_ = 85;
  int frame_width_ = 675;
  Mode mode_ = Mode::None;
  QPointF last_;
};

// An unrecognised ratio falls back to 16:9. The result is cut down to whole pixels, and the
// preview's size, the overlay's placement and the drag arithmetic all take it from here so that
// they agree.
int SubtitleStudioDialog::frame_width(const QString& ratio) {
  double factor = 16.0 / 9.0;
  if (ratio == QLatin1String("9:16")) factor = 0.5625;
  else if (ratio == QLatin1String("1:1")) factor = 1.0;
  else if (ratio == QLatin1String("4:5")) factor = 0.8;
  return static_cast<int>(kPreviewHeight * factor);
}

SubtitleStudioDialog::SubtitleStudioDialog(QWidget* parent, fs::path video_path, const media::SubtitleList& subtitles,
                                           std::function<void(const media::SubtitleList&)> on_save)
    : QDialog(parent), video_path_(std::move(video_path)), subtitles_(subtitles), on_save_(std::move(on_save)) {
  setObjectName(QStringLiteral("subtitleStudio"));
  setWindowTitle(QStringLiteral("Subtitle Studio"));
  setModal(true);
  // Each record gets a style up front, so the panel and the preview start from the same defaults.
  for (auto& r : subtitles_)
    if (!r->style) r->style = default_style();

  // If the length cannot be read, the timeline is made to reach 5 seconds past the latest cue end:
  // cues ending at 12 and 40 give 45. The maximum is taken over all records, since the last one to
  // start need not be the last to end. With no cues either, the member keeps its initial value.
  if (const auto d = media::probe_duration(video_path_); d && *d > 0) {
    video_duration_ = *d;
  } else if (!subtitles_.empty()) {
    double last = 0;
    for (const auto& r : subtitles_) last = std::max(last, r->end);
    video_duration_ = last + 5;
  }

  // As large as it was drawn for, but no larger than the window it opens over (or the
  // screen), so Save & Close shows at the studio's smallest size.
  const QSize full(1240, 880);
  const QSize room = parent ? parent->window()->size() : screen()->availableGeometry().size();
  // This has to be known before build, which picks margins, the ratio row's place and the
  // timeline's height by it. A parent window of 1000 by 700 gives the compact layout, because 700
  // is below 880.
  compact_ = room.height() < full.height();
  build();
  rebuild_side_panel();
  update_ui_lightweight();
  // The minimum size is applied last and therefore wins: the dialog may end up larger than the
  // room rather than squeeze its controls.
  resize(full.boundedTo(room).expandedTo(minimumSizeHint()));

  // The player is built once and never again, so updates never reload the media.
  player_ = new QMediaPlayer(this);
  audio_ = new QAudioOutput(this);
  sink_ = new QVideoSink(this);
  player_->setAudioOutput(audio_);
  player_->setVideoSink(sink_);
  connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
    if (preview_) preview_->set_frame(frame.toImage());
  });
  connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
    // The flag makes this a one-time step, so a later return to the loaded state does not rewind
    // the video. toggle_play does nothing until the flag is set.
    if (s == QMediaPlayer::LoadedMedia && !player_loaded_) {
      player_loaded_ = true;
      log::console("[Studio] Video loaded");
      player_->setPosition(0);
      player_->pause();  // shows the first frame
    }
  });
  connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
    log::console("[Studio] Error: " + to_std(text));
    show_preview_notice(QStringLiteral("Cannot play %1: %2").arg(qstr(video_path_.filename().string()), text));
  });
  // The source is set after the signals are connected, so that a quick load or an early error is
  // not missed.
  set_local_source(player_, video_path_);

  // The clock runs on the wall clock while playing; the player's own position is never read.
  tracker_ = new QTimer(this);
  tracker_->setInterval(100);
  connect(tracker_, &QTimer::timeout, this, &SubtitleStudioDialog::on_tracker_tick);
  last_tick_ms_ = QDateTime::currentMSecsSinceEpoch();
  tracker_->start();
  connect(this, &QDialog::finished, this, [this] { tracker_->stop(); });

  start_waveform_load();
}

// What the preview cannot show is said over it, in place of the picture.
void SubtitleStudioDialog::show_preview_notice(const QString& text) {
  if (!preview_) return;
  // The label is looked up by name and reused, so a second error replaces the first message
  // instead of stacking another label on it.
  auto* notice = preview_->findChild<QLabel*>(QStringLiteral("studioPreviewNotice"));
  if (!notice) {
    notice = new QLabel(preview_);
    notice->setObjectName(QStringLiteral("studioPreviewNotice"));
    notice->setAlignment(Qt::AlignCenter);
    notice->setWordWrap(true);
    notice->setStyleSheet(QStringLiteral("color:#ff8a80;font-size:14px;padding:20px;background:transparent;"));
  }
  notice->setText(text);
  notice->setToolTip(text);
  notice->setGeometry(preview_->rect());
  notice->show();
}

SubtitleStudioDialog::~SubtitleStudioDialog() {
  // The export is cancelled first, while the members its handlers use still exist.
  export_call_.cancel();
  if (player_) player_->stop();
}

void SubtitleStudioDialog::build() {
  setStyleSheet(QStringLiteral("QDialog#subtitleStudio{background:%1;}").arg(color_hex("bg_secondary")));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, compact_ ? 10 : 16, 20, compact_ ? 10 : 16);

  auto* title_row = new QHBoxLayout;
  title_row->addWidget(icon_label(QStringLiteral("subtitles"), 24, QColor(kPurple)));
  title_row->addWidget(text_label(QStringLiteral("Subtitle Studio"), 20, QFont::Bold, {}));
  title_row->addStretch();
  auto* close_btn = subtitle_kit::flat_icon_button(QStringLiteral("close"), QStringLiteral("Close"), QColor("#cccccc"));
  close_btn->setObjectName(QStringLiteral("studioClose"));
  connect(close_btn, &QPushButton::clicked, this, &QDialog::reject);
  title_row->addWidget(close_btn);
  outer->addLayout(title_row);

  auto* content = new QHBoxLayout;
  content->setSpacing(15);
  content->addWidget(build_left(), 2);
  // build_left has to run first, because it creates ratio_row_. The title row then holds icon,
  // title, stretch and close button at 0 to 3. The gap goes in at 3 and pushes the close button to
  // 4, and the ratio row goes in at 4, so the close button stays last.
  if (compact_) {
    title_row->insertSpacing(3, 20);
    title_row->insertLayout(4, ratio_row_);
  }
  auto* divider = new QFrame;
  divider->setFixedWidth(1);
  divider->setStyleSheet(QStringLiteral("background:#444;"));
  content->addWidget(divider);
  side_ = new QWidget;
  side_->setObjectName(QStringLiteral("studioSide"));
  side_layout_ = new QVBoxLayout(side_);
  side_layout_->setContentsMargins(0, 0, 0, 0);
  content->addWidget(side_, 1);
  outer->addLayout(content, 1);

  auto* actions = new QHBoxLayout;
  actions->addStretch();
  auto* cancel = make_text_button(QStringLiteral("Cancel"), QStringLiteral("text_secondary"));
  cancel->setObjectName(QStringLiteral("studioCancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* save = subtitle_kit::filled_button(QStringLiteral("Save & Close"), color_hex("accent_purple"), QStringLiteral("save"));
  save->setObjectName(QStringLiteral("studioSave"));
  connect(save, &QPushButton::clicked, this, &SubtitleStudioDialog::save_and_close);
  actions->addWidget(cancel);
  actions->addWidget(save);
  outer->addLayout(actions);
}

QWidget* SubtitleStudioDialog::build_left() {
  auto* left = new QWidget;
  auto* l = new QVBoxLayout(left);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(compact_ ? 6 : 10);

  // The row is always built here, but joins this column just in the roomy layout; in the compact
  // one build puts it into the title row to save height.
  auto* top = ratio_row_ = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("Ratio")));
  ratio_combo_ = new QComboBox;
  ratio_combo_->setObjectName(QStringLiteral("studioRatio"));
  ratio_combo_->addItems({QStringLiteral("16:9"), QStringLiteral("9:16"), QStringLiteral("1:1"), QStringLiteral("4:5")});
  ratio_combo_->setFixedWidth(100);
  // Connected after the items are added, since adding the first item already changes the current
  // text. An earlier connection would call set_aspect_ratio, and through it update_overlay, before
  // preview_ exists.
  connect(ratio_combo_, &QComboBox::currentTextChanged, this, &SubtitleStudioDialog::set_aspect_ratio);
  top->addWidget(ratio_combo_);
  top->addStretch();
  auto* export_btn = subtitle_kit::filled_button(QStringLiteral("📦 Hardcode Export"), QStringLiteral("#ef6c00"));
  export_btn->setObjectName(QStringLiteral("studioExport"));
  connect(export_btn, &QPushButton::clicked, this, &SubtitleStudioDialog::open_export_box);
  top->addWidget(export_btn);
  if (!compact_) l->addLayout(top);

  preview_ = new PreviewFrame(frame_width(aspect_ratio_), left);
  // Gestures make a round trip: the frame reports pixels, the dialog turns them into clamped
  // values, and update_overlay passes the result back. The frame never moves its own overlay.
  preview_->on_drag = [this](double dx, double dy) { drag_overlay(dx, dy); };
  preview_->on_resize = [this](double dx, double dy) { resize_overlay(dx, dy); };
  preview_->on_resizing = [this](bool on) { is_resizing_ = on; };
  l->addWidget(preview_, 0, Qt::AlignHCenter);

  auto* transport = new QHBoxLayout;
  transport->addStretch();
  auto* back = subtitle_kit::flat_icon_button(QStringLiteral("replay_10"), QStringLiteral("Back 10 s"), QColor("#dddddd"), 26);
  // seek takes its time as given, so the limits are applied here: going back from 4 s lands on 0.
  connect(back, &QPushButton::clicked, this, [this] { seek(std::clamp(current_time_ - 10, 0.0, video_duration_)); });
  play_btn_ = subtitle_kit::flat_icon_button(QStringLiteral("play_circle"), QStringLiteral("Play"), QColor(kPurple), 50);
  play_btn_->setObjectName(QStringLiteral("studioPlay"));
  connect(play_btn_, &QPushButton::clicked, this, &SubtitleStudioDialog::toggle_play);
  auto* fwd = subtitle_kit::flat_icon_button(QStringLiteral("forward_10"), QStringLiteral("Forward 10 s"), QColor("#dddddd"), 26);
  connect(fwd, &QPushButton::clicked, this, [this] { seek(std::clamp(current_time_ + 10, 0.0, video_duration_)); });
  time_label_ = text_label(QString(), 14);
  time_label_->setObjectName(QStringLiteral("studioTime"));
  auto* scissors = subtitle_kit::flat_icon_button(QStringLiteral("content_cut"), QStringLiteral("Split at playhead"), QColor("#dddddd"), 24);
  scissors->setObjectName(QStringLiteral("studioSplit"));
  connect(scissors, &QPushButton::clicked, this, &SubtitleStudioDialog::split_at_playhead);
  for (QWidget* w : std::initializer_list<QWidget*>{back, play_btn_, fwd, time_label_, scissors}) transport->addWidget(w);
  transport->addStretch();
  l->addLayout(transport);

  l->addWidget(text_label(QStringLiteral("Timeline Editor"), 14, QFont::Bold, {}));
  // The timeline gets a pointer to the dialog's own list, so additions, deletions and splits reach
  // it without copying. The list must therefore stay where it is for as long as the timeline
  // lives.
  timeline_ = new TimelineControl(video_duration_, &subtitles_, left, compact_ ? static_cast<int>(media::timeline::kTrackBottom) + 12 : 200);
  timeline_->on_seek = [this](double t) { seek(t); };
  timeline_->on_select = [this](int i) { select(i); };
  // The timeline keeps its own selection index, so after one of its edits the dialog takes that
  // index over. The side panel is not rebuilt here.
  timeline_->on_change = [this](const media::SubtitleList&) {
    selected_ = timeline_->selected_index();
    timeline_->update_canvas();
    update_overlay();
  };
  l->addWidget(timeline_);
  l->addStretch();
  return left;
}

// Gives null when nothing is selected or the index is past the end. The pointer belongs to the
// list and may dangle once the record is erased or replaced, so the field handlers ask for it anew
// each time instead of keeping it.
media::SubtitleRecord* SubtitleStudioDialog::selected_record() {
  if (selected_ < 0 || selected_ >= static_cast<int>(subtitles_.size())) return nullptr;
  return subtitles_[static_cast<std::size_t>(selected_)].get();
}

void SubtitleStudioDialog::rebuild_side_panel() {
  // The old panel is deleted later, not at once, because this may be running inside a click on one
  // of its own buttons, such as Delete or Add New. Hiding it keeps both panels from showing until
  // then.
  if (side_content_) {
    side_content_->hide();
    side_content_->deleteLater();
  }
  // These labels belonged to the old panel. Null tells drag_overlay and resize_overlay that there
  // is nothing to update, which stays true when the panel just shows the hint.
  size_label_ = nullptr;
  position_label_ = nullptr;
  side_content_ = new QWidget;
  side_layout_->addWidget(side_content_);
  // Shown once built: children added to an already shown widget would stay hidden.
  struct ShowWhenBuilt {
    QWidget* w;
    ~ShowWhenBuilt() { w->show(); }
  } show_when_built{side_content_};
  auto* col = new QVBoxLayout(side_content_);
  col->setContentsMargins(6, 0, 0, 0);
  media::SubtitleRecord* r = selected_record();
  if (!r) {
    add_side_hint(col);
    return;
  }
  // A copy of the style, used to fill the fields. Their handlers write to the record itself, and
  // create its style if it has none.
  const media::SubtitleStyle style = r->style.value_or(default_style());
  col->addWidget(text_label(QStringLiteral("Editing Subtitle #%1").arg(selected_ + 1), 15, QFont::Bold, {}));
  add_text_field(col, *r);
  col->addLayout(build_time_fields(*r));
  col->addWidget(new QLabel(QStringLiteral("Font Size")));
  col->addLayout(build_font_size_row(style));
  col->addLayout(build_emphasis_row(style));
  add_colour_field(col, style);
  add_side_buttons(col);
  col->addStretch();
}

// With nothing selected: what to do, and a button that adds a subtitle.
void SubtitleStudioDialog::add_side_hint(QVBoxLayout* col) {
  col->addStretch();
  col->addWidget(icon_label(QStringLiteral("touch_app"), 40, QColor(Qt::gray)), 0, Qt::AlignHCenter);
  auto* hint = text_label(QStringLiteral("Select a subtitle on timeline to edit"), 13, QFont::Normal, QStringLiteral("#808080"));
  col->addWidget(hint, 0, Qt::AlignHCenter);
  auto* add = subtitle_kit::filled_button(QStringLiteral("Add New Subtitle"), color_hex("accent_purple"), QStringLiteral("add"));
  add->setObjectName(QStringLiteral("studioAddEmpty"));
  connect(add, &QPushButton::clicked, this, &SubtitleStudioDialog::add_subtitle);
  col->addWidget(add, 0, Qt::AlignHCenter);
  col->addStretch();
}

void SubtitleStudioDialog::add_text_field(QVBoxLayout* col, const media::SubtitleRecord& r) {
  col->addWidget(new QLabel(QStringLiteral("Text")));
  auto* text = new QPlainTextEdit(qstr(r.text));
  text->setObjectName(QStringLiteral("studioText"));
  text->setMinimumHeight(60);
  text->setMaximumHeight(110);
  // Connected after the text is in place, so filling the field does not count as an edit. The
  // handler writes to the record selected at that moment, and leaves the panel alone, since
  // rebuilding it would replace the field being typed in.
  connect(text, &QPlainTextEdit::textChanged, this, [this, text] {
    if (auto* rec = selected_record()) {
      rec->text = to_std(subtitle_kit::cue_text(text));
      timeline_->update_canvas();
      update_overlay();
    }
  });
  col->addWidget(text);
}

// The start and end fields, in seconds.
QLayout* SubtitleStudioDialog::build_time_fields(const media::SubtitleRecord& r) {
  auto* times = new QHBoxLayout;
  auto time_field = [this](const QString& label, double value, bool is_start) {
    auto* box = new QVBoxLayout;
    box->addWidget(new QLabel(label));
    auto* e = new QLineEdit(QString::number(value, 'f', 2));
    e->setObjectName(is_start ? QStringLiteral("studioStart") : QStringLiteral("studioEnd"));
    e->setFixedWidth(100);
    // textEdited fires for typing and not for text set by code. Input that is not a number, such
    // as an empty field, leaves the record as it was. The field starts out rounded to two
    // decimals, so a start of 1.234 shows as 1.23 but keeps its full value until someone edits it.
    connect(e, &QLineEdit::textEdited, this, [this, is_start](const QString& t) {
      bool ok = false;
      const double v = t.toDouble(&ok);
      auto* rec = selected_record();
      if (!ok || !rec) return;
      (is_start ? rec->start : rec->end) = v;
      timeline_->update_canvas();
    });
    box->addWidget(e);
    return box;
  };
  times->addLayout(time_field(QStringLiteral("Start (s)"), r.start, true));
  times->addWidget(new QLabel(QStringLiteral("→")), 0, Qt::AlignBottom);
  times->addLayout(time_field(QStringLiteral("End (s)"), r.end, false));
  times->addStretch();
  return times;
}

QLayout* SubtitleStudioDialog::build_font_size_row(const media::SubtitleStyle& style) {
  auto* size_row = new QHBoxLayout;
  auto* slider = new QSlider(Qt::Horizontal);
  slider->setObjectName(QStringLiteral("studioFontSize"));
  // Range, value and connection come in this order so that opening the panel never writes to the
  // record, not even when its size lies outside 12 to 72 and the slider has to clamp it.
  // resize_overlay uses the same limits.
  slider->setRange(12, 72);
  slider->setFixedWidth(180);
  slider->setValue(style.font_size);
  size_label_ = new QLabel(QStringLiteral("%1px").arg(style.font_size));
  connect(slider, &QSlider::valueChanged, this, [this](int v) {
    if (auto* rec = selected_record()) {
      if (!rec->style) rec->style = default_style();
      rec->style->font_size = v;
      if (size_label_) size_label_->setText(QStringLiteral("%1px").arg(v));
      update_overlay();
    }
  });
  size_row->addWidget(slider);
  size_row->addWidget(size_label_);
  size_row->addStretch();
  return size_row;
}

// Bold and italic.
QLayout* SubtitleStudioDialog::build_emphasis_row(const media::SubtitleStyle& style) {
  auto* checks = new QHBoxLayout;
  auto* bold = new QCheckBox(QStringLiteral("Bold"));
  bold->setObjectName(QStringLiteral("studioBold"));
  // Both boxes are set before their signals are connected, so showing a record's style does not
  // write it back.
  bold->setChecked(style.bold);
  auto* italic = new QCheckBox(QStringLiteral("Italic"));
  italic->setObjectName(QStringLiteral("studioItalic"));
  italic->setChecked(style.italic);
  connect(bold, &QCheckBox::toggled, this, [this](bool on) {
    if (auto* rec = selected_record()) {
      if (!rec->style) rec->style = default_style();
      rec->style->bold = on;
      update_overlay();
    }
  });
  connect(italic, &QCheckBox::toggled, this, [this](bool on) {
    if (auto* rec = selected_record()) {
      if (!rec->style) rec->style = default_style();
      rec->style->italic = on;
      update_overlay();
    }
  });
  checks->addWidget(bold);
  checks->addWidget(italic);
  checks->addStretch();
  return checks;
}

// The colour field and the overlay's position, which dragging the overlay changes.
void SubtitleStudioDialog::add_colour_field(QVBoxLayout* col, const media::SubtitleStyle& style) {
  col->addWidget(new QLabel(QStringLiteral("Color (Hex)")));
  auto* colour = new QLineEdit(qstr(style.color));
  colour->setObjectName(QStringLiteral("studioColor"));
  colour->setFixedWidth(150);
  connect(colour, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (auto* rec = selected_record()) {
      if (!rec->style) rec->style = default_style();
      // The text is stored as typed, complete or not. While it is no valid colour, as with "#ff",
      // update_overlay draws in white.
      rec->style->color = to_std(t);
      update_overlay();
    }
  });
  col->addWidget(colour);
  position_label_ = text_label(QStringLiteral("📍 Position: X=%1%, Y=%2%")
                                   .arg(std::lround(style.position_x))
                                   .arg(std::lround(style.position_y)),
                               12, QFont::Normal, QStringLiteral("#808080"));
  col->addWidget(position_label_);
}

// Delete and add, then "Apply Style to All" below a rule.
void SubtitleStudioDialog::add_side_buttons(QVBoxLayout* col) {
  auto* buttons = new QHBoxLayout;
  auto* del = subtitle_kit::filled_button(QStringLiteral("Delete"), color_hex("error"), QStringLiteral("delete"));
  del->setObjectName(QStringLiteral("studioDelete"));
  connect(del, &QPushButton::clicked, this, &SubtitleStudioDialog::delete_selected);
  auto* add = subtitle_kit::filled_button(QStringLiteral("Add New"), color_hex("accent_purple"), QStringLiteral("add"));
  add->setObjectName(QStringLiteral("studioAdd"));
  connect(add, &QPushButton::clicked, this, &SubtitleStudioDialog::add_subtitle);
  buttons->addWidget(del);
  buttons->addWidget(add);
  buttons->addStretch();
  col->addLayout(buttons);
  auto* line = new QFrame;
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background:#444;"));
  col->addWidget(line);
  auto* all = subtitle_kit::filled_button(QStringLiteral("🎨 Apply Style to All"), QStringLiteral("#3949ab"));
  all->setObjectName(QStringLiteral("studioApplyAll"));
  connect(all, &QPushButton::clicked, this, &SubtitleStudioDialog::apply_style_to_all);
  col->addWidget(all, 0, Qt::AlignLeft);
}

QString SubtitleStudioDialog::overlay_text() const { return preview_ ? preview_->text() : QString(); }
QRectF SubtitleStudioDialog::overlay_box() const { return preview_ ? preview_->overlay_rect() : QRectF(); }
QSize SubtitleStudioDialog::preview_size() const { return preview_ ? preview_->size() : QSize(); }

// Picks the cue by the playhead, not by the selection. With no cue at this time the empty text
// makes the frame draw just the video and ignore the mouse. The position comes from the dialog's
// own pair of values rather than from the cue's style.
void SubtitleStudioDialog::update_overlay() {
  const int active = media::active_index(subtitles_, current_time_);
  if (active < 0) {
    preview_->set_overlay(QString(), 24, Qt::white, true, false);
  } else {
    const auto& r = *subtitles_[static_cast<std::size_t>(active)];
    const media::SubtitleStyle s = r.style.value_or(default_style());
    QColor c(qstr(s.color));
    if (!c.isValid()) c = Qt::white;
    preview_->set_overlay(qstr(media::shown_text(r.text)), s.font_size, c, s.bold, s.italic);
  }
  preview_->set_position(position_x_, position_y_, frame_width(aspect_ratio_));
}

// Refreshes what depends on the clock without touching the side panel. It runs on each tick during
// playback, and a rebuild at that rate would take the focus and cursor from any field in use.
void SubtitleStudioDialog::update_ui_lightweight() {
  play_btn_->setIcon(icon(is_playing_ ? QStringLiteral("pause_circle") : QStringLiteral("play_circle"), 50, QColor(kPurple)));
  play_btn_->setIconSize(QSize(50, 50));
  time_label_->setText(mmss(current_time_) + QStringLiteral(" / ") + mmss(video_duration_));
  update_overlay();
  timeline_->set_playhead(current_time_);
  timeline_->update_canvas();
}

void SubtitleStudioDialog::on_tracker_tick() {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Adds the time that really passed instead of a fixed 0.1 s, so late ticks do not make the clock
  // fall behind: a tick after 130 ms adds 0.13. The stamp is renewed before the pause check, which
  // keeps paused time out of the next step.
  const double elapsed = static_cast<double>(now - last_tick_ms_) / 1000.0;
  last_tick_ms_ = now;
  if (!is_playing_) return;
  current_time_ += elapsed;
  // At the end the clock is set to exactly the duration and playback stops: with a length of 10,
  // going from 9.95 by 0.1 gives 10, not 10.05.
  if (current_time_ >= video_duration_) {
    current_time_ = video_duration_;
    is_playing_ = false;
    if (player_) player_->pause();
  }
  update_ui_lightweight();
}

void SubtitleStudioDialog::toggle_play() {
  if (!player_loaded_) return;
  if (is_playing_) {
    player_->pause();
    is_playing_ = false;
  } else {
    player_->play();
    is_playing_ = true;
    // Starts counting from the click; otherwise the first tick would also add the time between the
    // previous tick and the click.
    last_tick_ms_ = QDateTime::currentMSecsSinceEpoch();
  }
  update_ui_lightweight();
}

// Seeking always ends playback, so the user lands on a still frame. The player takes milliseconds,
// so 12.5 becomes 12500, and before the video has loaded just the dialog's clock moves.
void SubtitleStudioDialog::seek(double t) {
  log::console(fmt::format("[Studio] Seek to {:.2f}s", t));
  current_time_ = t;
  if (is_playing_) {
    player_->pause();
    is_playing_ = false;
  }
  if (player_loaded_) player_->setPosition(static_cast<qint64>(t * 1000));
  update_ui_lightweight();
}

void SubtitleStudioDialog::select(int index) {
  log::console(fmt::format("[Studio] Select subtitle: {}", index));
  // Any negative index means no selection and is stored as -1. The preview needs no redraw here,
  // because the cue it shows depends on the playhead alone.
  selected_ = index < 0 ? -1 : index;
  timeline_->set_selection(selected_);
  rebuild_side_panel();
}

void SubtitleStudioDialog::add_subtitle() {
  auto r = std::make_shared<media::SubtitleRecord>();
  r->text = "New subtitle";
  r->start = current_time_;
  // The new cue lasts 3 seconds unless the video ends sooner: at 58 in a 60 second video it runs
  // from 58 to 60.
  r->end = std::min(current_time_ + 3, video_duration_);
  r->style = default_style();
  subtitles_.push_back(r);
  media::sort_by_start(subtitles_);
  // Sorting may move the new record, so its index is looked up afterwards. The comparison is by
  // value, so if an identical cue already exists the first of the two is selected, with the same
  // content.
  const auto it = std::find_if(subtitles_.begin(), subtitles_.end(), [&](const media::RecordPtr& x) { return *x == *r; });
  selected_ = static_cast<int>(it - subtitles_.begin());
  timeline_->set_selection(selected_);
  rebuild_side_panel();
  update_overlay();
}

void SubtitleStudioDialog::delete_selected() {
  if (!selected_record()) return;
  subtitles_.erase(subtitles_.begin() + selected_);
  // The records behind the erased one move down by one, so the old index would now point at a
  // different cue. Both copies of the selection are cleared before the panel is rebuilt, which
  // then shows the hint.
  selected_ = -1;
  timeline_->set_selection(-1);
  rebuild_side_panel();
  update_overlay();
}

void SubtitleStudioDialog::split_at_playhead() {
  for (std::size_t i = 0; i < subtitles_.size(); ++i) {
    const auto& r = *subtitles_[i];
    // The playhead must lie strictly inside the cue: one from 2 to 6 can be split at 4, but not at
    // 2 or 6. If cues overlap, the first in the list is taken.
    if (!(r.start < current_time_ && current_time_ < r.end)) continue;
    const auto halves = media::split_at(r, current_time_);
    if (!halves) return;
    // After this assignment the old record may be gone, so r must not be used below; the halves
    // are separate copies. Splitting index 2 leaves the halves at 2 and 3 and selects 3, the later
    // one. The loop has to end here, because the insertion changed the list it walks.
    subtitles_[i] = std::make_shared<media::SubtitleRecord>(halves->first);
    subtitles_.insert(subtitles_.begin() + static_cast<long>(i) + 1,
                      std::make_shared<media::SubtitleRecord>(halves->second));
    selected_ = static_cast<int>(i) + 1;
    timeline_->set_selection(selected_);
    rebuild_side_panel();
    update_overlay();
    SnackBar::show_message(this, Tr::plain(QStringLiteral("✂️ Subtitle Split!")));
    return;
  }
}

void SubtitleStudioDialog::apply_style_to_all() {
  auto* r = selected_record();
  if (!r) return;
  // Copies the whole style, position included, not just the font settings. The selected record is
  // skipped and not counted, so with five cues the message says 4.
  const media::SubtitleStyle style = r->style.value_or(default_style());
  int others = 0;
  for (auto& x : subtitles_) {
    if (x.get() == r) continue;
    x->style = style;
    ++others;
  }
  timeline_->update_canvas();
  update_overlay();
  SnackBar::show_message(this, Tr::plain(QStringLiteral("✅ Applied style to %1 other subtitles!").arg(others)));
}

void SubtitleStudioDialog::drag_overlay(double dx, double dy) {
  // Turns pixels into percent of the frame: 13.5 px on a width of 675 is 2, so 50 becomes 52. Both
  // axes stop at 5 and 95, which keeps the overlay's anchor inside the picture.
  position_x_ = std::clamp(position_x_ + dx * 100.0 / frame_width(aspect_ratio_), 5.0, 95.0);
  position_y_ = std::clamp(position_y_ + dy * 100.0 / kPreviewHeight, 5.0, 95.0);
  // Without a selection the overlay still moves, but no record takes on the new position.
  if (auto* r = selected_record()) {
    if (!r->style) r->style = default_style();
    r->style->position_x = position_x_;
    r->style->position_y = position_y_;
    if (position_label_)
      position_label_->setText(QStringLiteral("📍 Position: X=%1%, Y=%2%").arg(std::lround(position_x_)).arg(std::lround(position_y_)));
  }
  update_overlay();
}

void SubtitleStudioDialog::resize_overlay(double dx, double dy) {
  auto* r = selected_record();
  if (!r) return;
  if (!r->style) r->style = default_style();
  // Moving right or down enlarges the text and moving left or up shrinks it, whichever handle is
  // held. Three pixels make one size step: 9 right and 6 down give 5, so 24 becomes 29.
  const double delta = (dx + dy) / 3.0;
  r->style->font_size = std::clamp(static_cast<int>(r->style->font_size + delta), 12, 72);
  if (size_label_) size_label_->setText(QStringLiteral("%1px").arg(r->style->font_size));
  update_overlay();
}

void SubtitleStudioDialog::set_aspect_ratio(const QString& ratio) {
  aspect_ratio_ = ratio;
  // The frame takes the ratio's width, so the overlay's placement and drag arithmetic,
  // which use that width, match what is shown.
  if (preview_) preview_->setFixedSize(frame_width(ratio), kPreviewHeight);
  update_overlay();
}

void SubtitleStudioDialog::save_and_close() {
  // The list is handed over before accept, which ends in done; if done keeps the dialog open
  // because of a running export, the callback has already run.
  if (on_save_) on_save_(subtitles_);
  accept();
}

void SubtitleStudioDialog::start_waveform_load() {
  // The background work gets its own copy of the path and does not touch the dialog. The guarded
  // pointer turns null if the dialog is destroyed before the levels arrive. A failure is ignored
  // on purpose, and the timeline then just has no waveform.
  const fs::path path = video_path_;
  QPointer<SubtitleStudioDialog> self(this);
  run_in_background(
      this, [path] { return media::generate_waveform_data(path, 300); },
      [self](const std::vector<float>& levels) {
        if (!self) return;
        self->timeline_->set_waveform(levels);
        self->timeline_->update_canvas();
      },
      [](const std::string&) {});
}

// ---- export ----

void SubtitleStudioDialog::close_overlays() {
  // Deletion is deferred because the cover's own Cancel and OK buttons call this while their click
  // is still being handled.
  if (overlay_) {
    overlay_->hide();
    overlay_->deleteLater();
  }
  // The title, bar and text belong to the cover, so their pointers are cleared with it. The
  // progress handler relies on this to notice that its bar is gone.
  overlay_ = nullptr;
  overlay_title_ = nullptr;
  export_bar_ = nullptr;
  export_text_ = nullptr;
}

// The cover's title doubles as the export's state; it is empty when no cover is open.
QString SubtitleStudioDialog::export_status() const { return overlay_title_ ? overlay_title_->text() : QString(); }

namespace {

// A cover over the whole dialog with a centred box, or (backdrop false) the box alone
// near the top, as the export box shows.
QFrame* make_cover(QWidget* host, bool backdrop, int box_width, const QString& border, QVBoxLayout*& box_layout) {
  // Even without a backdrop the cover spans the host, so the controls beneath it get no clicks.
  // The caller fills box_layout and then has to show and raise the cover, since a child added to a
  // visible widget starts hidden.
  auto* cover = new QFrame(host);
  cover->setObjectName(QStringLiteral("studioCover"));
  cover->setGeometry(host->rect());
  cover->setStyleSheet(backdrop ? QStringLiteral("QFrame#studioCover{background:rgba(0,0,0,221);}")
                                : QStringLiteral("QFrame#studioCover{background:transparent;}"));
  auto* outer = new QVBoxLayout(cover);
  if (!backdrop) outer->setContentsMargins(0, 100, 0, 0);
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("studioBox"));
  box->setFixedWidth(box_width);
  box->setStyleSheet(QStringLiteral("QFrame#studioBox{background:%1;border:2px solid %2;border-radius:12px;}"
                                    "QFrame#studioBox QLabel{border:none;background:transparent;}")
                         .arg(kPanelBg, border));
  box_layout = new QVBoxLayout(box);
  box_layout->setContentsMargins(20, 20, 20, 20);
  box_layout->setSpacing(10);
  // With stretch above and below, the box sits in the middle. Without the first one it stays at
  // the top, held down by the 100 px margin set earlier.
  if (backdrop) outer->addStretch();
  outer->addWidget(box, 0, Qt::AlignHCenter | Qt::AlignTop);
  outer->addStretch();
  return cover;
}

}  // namespace

void SubtitleStudioDialog::open_export_box() {
  log::console("[Export] Export button clicked!");
  // Removes any open cover first, so overlay_ refers to the one on screen.
  close_overlays();
  const fs::path output = media::default_burn_output(video_path_);
  QVBoxLayout* l = nullptr;
  overlay_ = make_cover(this, false, 420, kPurple, l);
  auto* head = new QHBoxLayout;
  head->addWidget(icon_label(QStringLiteral("video_file"), 20, QColor(kPurple)));
  overlay_title_ = text_label(QStringLiteral("💾 Export Video with Subtitles"), 14, QFont::Bold, {});
  head->addWidget(overlay_title_);
  head->addStretch();
  l->addLayout(head);
  l->addWidget(new QLabel(QStringLiteral("Output Filename")));
  // Just the file name of the suggested path is offered. start_export puts the result in the
  // video's own folder, which is the one shown below.
  auto* name = new QLineEdit(qstr(output.filename().string()));
  name->setObjectName(QStringLiteral("exportName"));
  l->addWidget(name);
  l->addWidget(text_label(QStringLiteral("📂 Folder: ") + qstr(video_path_.parent_path().string()), 11, QFont::Normal, QStringLiteral("#808080")));
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* cancel = make_text_button(QStringLiteral("Cancel"), QStringLiteral("text_secondary"));
  cancel->setObjectName(QStringLiteral("exportCancel"));
  connect(cancel, &QPushButton::clicked, this, &SubtitleStudioDialog::close_overlays);
  auto* start = subtitle_kit::filled_button(QStringLiteral("🎬 Start Export"), color_hex("accent_purple"));
  start->setObjectName(QStringLiteral("exportStart"));
  // text() returns a copy, so the name stays valid while start_export closes the box that holds
  // the field.
  connect(start, &QPushButton::clicked, this, [this, name] { start_export(name->text()); });
  // Enter in the name starts the export, as the button does.
  connect(name, &QLineEdit::returnPressed, start, &QPushButton::click);
  row->addWidget(cancel);
  row->addWidget(start);
  l->addLayout(row);
  overlay_->show();
  overlay_->raise();
  name->setFocus();
  name->selectAll();
}

void SubtitleStudioDialog::start_export(const QString& file_name) {
  close_overlays();
  // The render works on copies taken now; later edits in the studio do not reach it.
  media::SubtitleList snapshot;
  // The list holds shared pointers, so copying it alone would leave the render reading the very
  // records the user is editing. Each record is copied instead.
  for (const auto& r : subtitles_) snapshot.push_back(std::make_shared<media::SubtitleRecord>(*r));
  media::BurnInRequest req;
  req.video = video_path_;
  req.output = video_path_.parent_path() / to_std(file_name);
  req.records = std::move(snapshot);
  const fs::path output = req.output;

  QVBoxLayout* l = nullptr;
  overlay_ = make_cover(this, true, 450, QStringLiteral("orange"), l);
  auto* head = new QHBoxLayout;
  head->addStretch();
  head->addWidget(icon_label(QStringLiteral("hourglass_top"), 24, QColor("orange")));
  overlay_title_ = text_label(QStringLiteral("🎬 Rendering Video..."), 16, QFont::Bold, {});
  head->addWidget(overlay_title_);
  head->addStretch();
  l->addLayout(head);
  export_bar_ = new QProgressBar;
  export_bar_->setObjectName(QStringLiteral("exportBar"));
  // A thousand steps let the bar move more smoothly than whole percents would.
  export_bar_->setRange(0, 1000);
  export_bar_->setValue(0);
  export_bar_->setTextVisible(false);
  export_bar_->setFixedWidth(400);
  l->addWidget(export_bar_, 0, Qt::AlignHCenter);
  export_text_ = text_label(QStringLiteral("Starting render... 0%"), 12);
  export_text_->setObjectName(QStringLiteral("exportText"));
  l->addWidget(export_text_, 0, Qt::AlignHCenter);
  overlay_->show();
  overlay_->raise();
  // Set before the work begins, so that done asks for confirmation from the start. Both end
  // handlers clear it.
  exporting_ = true;
  export_target_ = qstr(output.string());

  export_call_ = run_with_progress(
      this,
      [req](const CallControl& control) mutable {
        // The hooks are put on the lambda's own copy of the request, which is why it is mutable.
        // They refer to control, which exists inside this call, so they cannot be set up outside
        // it. The returned bool carries no information.
        req.on_progress = [&control](double f) { control.progress(f); };
        req.cancel = control.token().get();
        media::burn_in(req);
        return true;
      },
      [this](double f) {
        // The bar and its text are created and cleared together, so one check covers both.
        // Progress runs from 0 to 1 and is cut down, not rounded: 0.375 sets the bar to 375 and
        // the text to 37%.
        if (!export_bar_) return;
        const int percent = static_cast<int>(f * 100);
        export_bar_->setValue(static_cast<int>(f * 1000));
        export_text_->setText(QStringLiteral("Rendering... %1%").arg(percent));
      },
      [this, output](bool) {
        // Cleared first, so closing from here on asks no question. The rendering cover has to go
        // before the result is made, because close_overlays would also clear the new title. The
        // signal comes last, when export_status already gives the result.
        exporting_ = false;
        close_overlays();
        overlay_ = make_result_overlay(QStringLiteral("#4caf50"), QStringLiteral("✅ Export Complete!"),
                                       QStringLiteral("#4caf50"), qstr(output.string()), true, output);
        emit export_finished(true);
      },
      [this](const std::string& what) {
        exporting_ = false;
        close_overlays();
        log::console("[Export] Exception: " + what);
        overlay_ = make_result_overlay(QStringLiteral("#f44336"), QStringLiteral("⚠️ Export Failed"),
                                       QStringLiteral("#f44336"), QStringLiteral("Error: ") + qstr(what), false, {});
        emit export_finished(false);
      });
}

// QDialog answers Enter by clicking its default button, so Enter pressed in a field could set off
// an unrelated action. Other keys pass through, and Escape still closes by way of done.
void SubtitleStudioDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Save, Cancel, the close button and Escape all end up here. Returning without calling the base
// class keeps the dialog open.
void SubtitleStudioDialog::done(int result) {
  if (exporting_) {
    QMessageBox box(QMessageBox::Warning, tr_text("subtitleEditor.stopExportTitle", "Stop the export?"),
                    tr_text("subtitleEditor.stopExportText",
                            "The burn-in export to %1 is still rendering, and stops if you close the Subtitle Studio.")
                        .arg(export_target_),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("stopExportDialog"));
    auto* stop = box.addButton(tr_text("subtitleEditor.stopExportClose", "Stop export and close"), QMessageBox::DestructiveRole);
    stop->setObjectName(QStringLiteral("stopExportClose"));
    auto* keep = box.addButton(tr_text("subtitleEditor.keepRendering", "Keep rendering"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("stopExportKeep"));
    // Enter and Escape both choose to keep rendering, so stopping takes a deliberate click on the
    // other button.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    // The question runs its own event loop, so the export can go on and even finish while it is
    // open.
    box.exec();
    if (box.clickedButton() != stop) return;
    // Ends ffmpeg and removes its temporary file before the dialog goes.
    export_call_.cancel();
    exporting_ = false;
  }
  QDialog::done(result);
}

// open_folder also serves as the success flag: it picks the width, the icon and whether body is
// shown as a path or as an error. The caller has to store the returned cover in overlay_, as
// close_overlays removes just what is held there.
QFrame* SubtitleStudioDialog::make_result_overlay(const QString& border, const QString& title, const QString& title_color,
                                                  const QString& body, bool open_folder, const fs::path& output) {
  QVBoxLayout* l = nullptr;
  QFrame* cover = make_cover(this, true, open_folder ? 450 : 400, border, l);
  l->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->addWidget(icon_label(open_folder ? QStringLiteral("check_circle") : QStringLiteral("error"), 24, QColor(title_color)));
  overlay_title_ = text_label(title, 16, QFont::Bold, title_color);
  head->addWidget(overlay_title_);
  head->addStretch();
  l->addLayout(head);
  if (open_folder) {
    l->addWidget(text_label(QStringLiteral("Video saved to:"), 12));
    auto* path = text_label(body, 10);
    path->setObjectName(QStringLiteral("exportPath"));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path->setWordWrap(true);
    path->setStyleSheet(QStringLiteral("font-size:10px;background:#1a1a2e;padding:8px;border-radius:5px;"));
    l->addWidget(path);
  } else {
    auto* msg = text_label(body, 11);
    msg->setObjectName(QStringLiteral("exportError"));
    msg->setWordWrap(true);
    l->addWidget(msg);
  }
  auto* row = new QHBoxLayout;
  row->addStretch();
  if (open_folder) {
    auto* folder = make_text_button(QStringLiteral("📂 Open Folder"), QStringLiteral("accent_purple"));
    // The folder is copied as text into the click handler, because output is a reference that may
    // be gone by the time the button is pressed.
    const QString dir = qstr(output.parent_path().string());
    connect(folder, &QPushButton::clicked, this, [dir] { QDesktopServices::openUrl(QUrl::fromLocalFile(dir)); });
    row->addWidget(folder);
  }
  auto* ok = subtitle_kit::filled_button(QStringLiteral("OK"), color_hex("accent_purple"));
  ok->setObjectName(QStringLiteral("exportOk"));
  connect(ok, &QPushButton::clicked, this, &SubtitleStudioDialog::close_overlays);
  row->addWidget(ok);
  l->addLayout(row);
  cover->show();
  cover->raise();
  return cover;
}

}  // namespace calderix::ui
