/*
 * Turns a chosen media or SRT file into subtitle cues and lets the user edit, time, copy, save and
 * export them. The constructor builds the widgets, then reads the settings and asks for the stored
 * keys, then shows the state. Handlers change plain fields and end in refresh() or
 * show_list_state(), which work out texts, visibility and enabled buttons from those fields. The
 * cues live in subtitles_, which the card model reads by reference, so rows are added, replaced
 * and removed through the model. A generation runs in the background on values copied out of the
 * widgets first. on_file_ remembers what the last file read or written holds, and the difference
 * decides whether replacing the cues needs a question.
 */
#include "ui/subtitle/subtitle_editor_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "core/media/subtitle_timing.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/pyfmt.h"
#include "core/config.h"
#include "core/util/secrets.h"
#include "core/util/srt_time.h"
#include "core/util/json_store.h"
#include "core/util/text.h"
#include "ui/components/async_call.h"
#include "ui/components/client_storage.h"
#include "ui/components/replace_question.h"
#include "ui/components/texts.h"
#include "ui/components/stored_secret.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/flow_layout.h"
#include "ui/subtitle/subtitle_kit.h"
#include "ui/subtitle/subtitle_studio_dialog.h"
#include "ui/components/retranslate.h"

namespace fs = std::filesystem;

namespace calderix::ui {

namespace {

// One name for two places: the entry in the credential store and the older copy in client storage.
// Changing it would leave both behind unread.
constexpr const char* kKeysEntry = "subtitle_api_keys";
constexpr const char* kModelKey = "subtitle_model";
constexpr const char* kConcurrencyKey = "subtitle_concurrency";

// The first entry is also the fallback that load_settings() uses when no model is stored, so a
// fresh form and model_ agree without a signal.
const QStringList kModels = {QStringLiteral("gemini-2.5-flash"), QStringLiteral("gemini-2.5-pro")};
const QStringList kLanguages = {"English", "Vietnamese", "Japanese", "Spanish",    "French",     "German",
                                "Chinese", "Korean",     "Russian",  "Portuguese", "Italian",    "Hindi",
                                "Indonesian", "Arabic",  "Thai"};

QString hex(const char* key) { return color_hex(key); }

// The object name matters beyond lookup: style sheets in this view select their widgets by it
// (QFrame#name), so names have to stay unique within the view.
QPushButton* colored_button(const QString& text, const QString& bg, const QString& name) {
  auto* b = subtitle_kit::filled_button(text, bg);
  b->setObjectName(name);
  return b;
}

// Builds the button with the text as it reads now, then hands the Tr itself to set_text(), so the
// widget is tied to the key and not just to today's string.
QPushButton* colored_button(const Tr& text, const QString& bg, const QString& name) {
  auto* w = colored_button(text.text(), bg, name);
  set_text(w, text);
  return w;
}

QPushButton* tonal_button(const QString& text, const QString& name) {
  return colored_button(text, QStringLiteral("#2f3561"), name);
}

QPushButton* tonal_button(const Tr& text, const QString& name) {
  auto* w = tonal_button(text.text(), name);
  set_text(w, text);
  return w;
}

// The label has no parent here; the layout it is added to gives it one. Word wrap is on by
// default, and a caller that needs a single line, such as the cue count, turns it off.
QLabel* muted(const QString& text, int size = 12) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color:%1;font-size:%2px;").arg(hex("text_secondary")).arg(size));
  return l;
}

QLabel* muted(const Tr& text, int size = 12) {
  auto* w = muted(text.text(), size);
  set_text(w, text);
  return w;
}

// Expects bare "\n" line ends: on Windows each becomes "\r\n", so a text that already had "\r\n"
// would end up with a doubled "\r". On other systems the text passes through unchanged.
std::string with_system_line_ends(std::string s) {
#ifdef _WIN32
  s = text::replace_all(s, "\n", "\r\n");
#endif
  return s;
}

// A text as an SRT gives it back where its lines hold no blank one inside: blank lines at its
// end are no line of the cue (a blank line inside ends the cue there, and so counts).
std::string text_as_in_srt(std::string t) {
  // Each turn drops the last line if it is blank. "Hi\n \n" loses its empty last line, then the
  // line with one space, and "Hi" is returned. "a\n\nb" comes back whole at once, because its last
  // line is not blank.
  for (;;) {
    const std::size_t nl = t.rfind('\n');
    const std::string_view last = nl == std::string::npos ? std::string_view(t) : std::string_view(t).substr(nl + 1);
    if (!text::strip(last).empty()) return t;
    // The one line left is blank too, so the text as a whole counts as empty.
    if (nl == std::string::npos) return {};
    t.erase(nl);
  }
}

// One cue as a file holds it (media::losable_json), each a text to compare. An SRT holds the
// times (to the millisecond) and texts only: a gender other than "Unknown", a voice style and
// a subtitle style are on no SRT.
std::string cue_as_held(const media::SubtitleRecord& r, bool srt) {
  // The result is a string built from JSON with a fixed key order, so equal cues give equal
  // strings and a text cannot run into a time. Times go in as milliseconds: two starts that differ
  // by less than the file can express compare as equal.
  if (srt)
    return nlohmann::ordered_json{{"start_ms", srt_seconds_to_ms(r.start)}, {"end_ms", srt_seconds_to_ms(r.end)}, {"text", text_as_in_srt(r.text)}}
        .dump();
  // losable_json() works on a list, so a copy of the record goes in as a list of one. Both sides
  // of a comparison must be made by this function with the same srt value, or they would never
  // match.
  return media::losable_json(media::SubtitleList{std::make_shared<media::SubtitleRecord>(r)}).dump();
}

// A count for a text that names a file too: both go in at once (QString::arg(a, b)), so a
// "%2" in the file's name stays as it is.
QString count(std::size_t n) { return QString::number(static_cast<qulonglong>(n)); }

// Sorted because cue_changes() walks two of these lists side by side, which works only in a common
// order. It also means that the order of the cues in the list is not a difference.
std::vector<std::string> cues_as_held(const media::SubtitleList& list, bool srt) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(cue_as_held(*r, srt));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// loading_settings_ stays set while widgets are made and filled, so the signals they send do not
// reach the saving part of save_settings(). That matters twice: values half read would be written
// back, and stored_keys_ does not exist until load_settings() makes it. show_list_state() comes
// last because it touches widgets of both halves.
SubtitleEditorView::SubtitleEditorView(QWidget* parent, Options options)
    : QWidget(parent), options_(std::move(options)) {
  setObjectName(QStringLiteral("subtitleEditorView"));
  loading_settings_ = true;
  build();
  load_settings();
  loading_settings_ = false;
  show_list_state();
}

// Asks a running generation to stop. The flag is shared: the run holds its own pointer to it
// through stop_check, so it can still read the flag once the view is gone. It is used without a
// null check, so stop_requested_ has to hold a flag from construction on.
SubtitleEditorView::~SubtitleEditorView() { stop_requested_->store(true); }

void SubtitleEditorView::build() {
  auto* page = make_scroll_page(this);
  // Fetched right after the page is made, while it is the one scroll area below this view. Once
  // build_left() has added left_scroll_, the same search would have two candidates.
  page_scroll_ = findChild<QScrollArea*>();
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(20, 20, 20, 20);
  l->setSpacing(10);

  auto* title = keyed<QLabel>(tr_key("subtitleEditor.title", "AI Subtitle Generator"));
  title->setStyleSheet(QStringLiteral("font-size:24px;font-weight:bold;color:%1;").arg(hex("accent_purple")));
  l->addWidget(title);
  l->addWidget(muted(tr_key("subtitleEditor.subtitle", "Upload video/audio → AI generates accurate subtitles"), 13));

  // Equal stretch gives both halves the same share of the width. They are aligned to the top, so
  // the shorter one keeps its own height instead of being stretched to match the other.
  auto* halves = new QHBoxLayout;
  halves->setSpacing(20);
  halves->addWidget(build_left(), 1, Qt::AlignTop);
  auto* divider = new QFrame;
  divider->setFixedWidth(1);
  divider->setStyleSheet(QStringLiteral("background:#333a5c;"));
  halves->addWidget(divider);
  halves->addWidget(build_right(), 1, Qt::AlignTop);
  l->addLayout(halves);
  l->addStretch();
}

// The settings sections go into a scroll area of their own, while the generate row and the
// progress section stay below it, outside the scrolling part. So the button and the progress
// remain in place however long the sections get. fit_left_sections() sets the scroll area's
// height.
QWidget* SubtitleEditorView::build_left() {
  auto* left = new QWidget;
  auto* outer = new QVBoxLayout(left);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(10);
  left_scroll_ = new QScrollArea;
  left_scroll_->setObjectName(QStringLiteral("subtitleLeftSections"));
  left_scroll_->setWidgetResizable(true);
  left_scroll_->setFrameShape(QFrame::NoFrame);
  left_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  left_sections_ = new QWidget;
  auto* l = new QVBoxLayout(left_sections_);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  l->addWidget(build_preview());
  l->addWidget(build_file_row());
  l->addWidget(build_file_box());
  l->addWidget(build_transcript_card());
  l->addWidget(build_key_card());
  l->addStretch();
  left_scroll_->setWidget(left_sections_);
  // The content widget is watched and not the scroll area, because it is the content that gets a
  // LayoutRequest when a section appears, disappears or changes its size.
  left_sections_->installEventFilter(this);
  outer->addWidget(left_scroll_);
  build_generate_row(outer);
  outer->addWidget(build_progress_section());
  outer->addStretch();
  return left;
}

// The base class handles the event first, then the heights are fitted to the new window.
void SubtitleEditorView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fit_left_sections();
}

// A filter sees an event before the widget has acted on it, so sizes read here would be the old
// ones. The call is queued to run from the event loop instead. Fitting can itself cause further
// layout events, and this settles because fit_left_sections() sets a height only when it differs.
// The event is passed on, never swallowed.
bool SubtitleEditorView::eventFilter(QObject* watched, QEvent* event) {
  // The sections grow and shrink (a chosen file, the advanced tile, a longer transcript).
  // The cue list moves when the toolbar rows above it wrap differently (a narrower window,
  // another language).
  if ((watched == left_sections_ && event->type() == QEvent::LayoutRequest) ||
      (watched == list_host_ && event->type() == QEvent::Move))
    QMetaObject::invokeMethod(this, [this] { fit_left_sections(); }, Qt::QueuedConnection);
  return QWidget::eventFilter(watched, event);
}

// Can run before the scroll areas exist, hence the check. It is called after a resize, after each
// refresh() and for the layout events that eventFilter() watches, so it must stay cheap and must
// change nothing when the sizes already fit.
void SubtitleEditorView::fit_left_sections() {
  if (!left_scroll_ || !page_scroll_) return;
  const int content = left_sections_->sizeHint().height();
  // Measured against the page widget and not the viewport, so the result does not depend on how
  // far the page is scrolled.
  const int top = left_scroll_->mapTo(page_scroll_->widget(), QPoint(0, 0)).y();
  // The 20 and the two 10s repeat the margins and spacing set in build() and build_left() and have
  // to follow them. The generate button's height also stands for the busy row, which takes its
  // place during a run: both are fixed at 50.
  int below = 20 + 10 + generate_btn_->height();  // the page's margin, the spacing, the generate row
  // isHidden() and not isVisible(): the latter is also false while the whole view is not on screen
  // yet, and the section would then be left out of the sum.
  if (progress_section_ && !progress_section_->isHidden()) below += 10 + progress_section_->sizeHint().height();
  // With 600 px of content, a room of 400 gives a height of 400, and a room of 100 gives 240. With
  // 150 px of content it is 150 in both cases: the area never gets taller than what it shows.
  const int room = page_scroll_->viewport()->height() - top - below;
  // Too low a window: the page scrolls as a whole rather than leaving a sliver here.
  const int height = std::min(content, std::max(room, std::min(content, 240)));
  // The minimum height is compared as well, since a layout may have given the widget the right
  // height by chance without it being fixed there.
  if (left_scroll_->height() != height || left_scroll_->minimumHeight() != height) left_scroll_->setFixedHeight(height);
  // The cue list takes what the right half has down to the page's foot, at most 500 px: the
  // page then does not scroll as a whole beside the left half's own scrollbar.
  if (list_host_) {
    const int list_top = list_host_->mapTo(page_scroll_->widget(), QPoint(0, 0)).y();
    // The 20 is the page's bottom margin. A viewport of 700 with the list starting at 150 leaves
    // 530, capped to 500; a viewport of 400 leaves 230, raised to 240, and then the page scrolls.
    const int list = std::clamp(page_scroll_->viewport()->height() - list_top - 20, 240, 500);
    if (list_host_->height() != list || list_host_->minimumHeight() != list) list_host_->setFixedHeight(list);
  }
}

QWidget* SubtitleEditorView::build_preview() {
  auto* preview = new QFrame;
  preview->setObjectName(QStringLiteral("subtitlePreview"));
  preview->setFixedHeight(180);
  preview->setStyleSheet(QStringLiteral("QFrame#subtitlePreview{background:black;border-radius:12px;}"));
  auto* pl = new QVBoxLayout(preview);
  pl->addStretch();
  pl->addWidget(icon_label(QStringLiteral("videocam"), 50, QColor(Qt::gray)), 0, Qt::AlignHCenter);
  // Left without text or colour here; refresh() sets both, depending on whether a file is chosen.
  preview_label_ = new QLabel;
  preview_label_->setAlignment(Qt::AlignCenter);
  pl->addWidget(preview_label_);
  pl->addStretch();
  return preview;
}

// The chosen file's name with its forget button; shown instead of the file box once a file is chosen.
QWidget* SubtitleEditorView::build_file_row() {
  // Built together with the file box, and both stay in the layout for good. refresh() shows
  // exactly one of them, according to video_path_.
  file_row_ = new QWidget;
  auto* fr = new QHBoxLayout(file_row_);
  fr->setContentsMargins(4, 0, 4, 0);
  fr->addWidget(icon_label(QStringLiteral("check_circle"), 20, QColor(hex("success"))));
  file_name_label_ = new QLabel;
  file_name_label_->setObjectName(QStringLiteral("subtitleFileName"));
  file_name_label_->setStyleSheet(QStringLiteral("font-weight:bold;"));
  fr->addWidget(file_name_label_, 1);
  auto* forget = subtitle_kit::flat_icon_button(QStringLiteral("delete"), QStringLiteral("Delete"), QColor(hex("error")));
  forget->setObjectName(QStringLiteral("subtitleForgetFile"));
  connect(forget, &QPushButton::clicked, this, &SubtitleEditorView::forget_file);
  fr->addWidget(forget);
  return file_row_;
}

QWidget* SubtitleEditorView::build_file_box() {
  file_box_ = new QFrame;
  file_box_->setObjectName(QStringLiteral("subtitleFileBox"));
  file_box_->setFixedHeight(80);
  file_box_->setStyleSheet(QStringLiteral("QFrame#subtitleFileBox{border:2px dashed #555;border-radius:10px;}"));
  auto* fb = new QVBoxLayout(file_box_);
  file_btn_ = colored_button(QStringLiteral("📁 ") + tr_key("subtitleEditor.uploadVideo", "Choose Video / Audio / SRT"),
                             hex("bg_hover"), QStringLiteral("subtitleFileButton"));
  connect(file_btn_, &QPushButton::clicked, this, [this] {
    // A picker given in options_ takes the place of the system dialog. An empty path is what the
    // dialog returns on cancel, and it leaves the current file as it is.
    QString path = options_.pick_media
                       ? options_.pick_media()
                       : QFileDialog::getOpenFileName(this, QString(), QString(),
                                                      QStringLiteral("Media (*.mp4 *.mov *.avi *.mkv *.webm *.mp3 *.wav *.srt)"));
    if (!path.isEmpty()) choose_file(path);
  });
  fb->addWidget(file_btn_, 0, Qt::AlignCenter);
  return file_box_;
}

QWidget* SubtitleEditorView::build_transcript_card() {
  auto* tcard = card(QStringLiteral("subtitleTranscriptCard"), 12);
  auto* tl = new QVBoxLayout(tcard);
  auto* thead = new QHBoxLayout;
  thead->addWidget(icon_label(QStringLiteral("text_snippet"), 18, QColor(hex("accent_purple"))));
  auto* theading = keyed<QLabel>(tr_key("subtitleEditor.originalTranscript", "Original Transcript (Optional)"));
  theading->setStyleSheet(QStringLiteral("font-weight:bold;"));
  thead->addWidget(theading);
  thead->addStretch();
  word_count_ = new QLabel;
  word_count_->setStyleSheet(QStringLiteral("color:%1;font-size:12px;").arg(hex("success")));
  thead->addWidget(word_count_);
  tl->addLayout(thead);
  tl->addWidget(muted(tr_key("subtitleEditor.transcriptHint",
                              "Paste transcript for better accuracy - AI will align timing instead of transcribing")));
  transcript_ = new QPlainTextEdit;
  transcript_->setObjectName(QStringLiteral("subtitleTranscript"));
  set_placeholder(transcript_, tr_key("subtitleEditor.transcriptPlaceholder", "Paste original transcript here..."));
  transcript_->setFixedHeight(90);
  // clear_btn_ is created further down, which works because this handler runs only when the text
  // changes. Text put in by code would have to come after that. The count and the button differ on
  // blanks: three spaces are zero words, so the count is empty, but Clear is still shown.
  connect(transcript_, &QPlainTextEdit::textChanged, this, [this] {
    const auto words = text::split(to_std(transcript_->toPlainText())).size();
    set_text(word_count_, words ? Tr::plain(QStringLiteral("%1 %2")).arg(words).arg(tr_key("common.words", "words")) : Tr());
    clear_btn_->setVisible(!transcript_->toPlainText().isEmpty());
  });
  tl->addWidget(transcript_);
  auto* trow = new QHBoxLayout;
  auto* paste = tonal_button(QStringLiteral("📋 ") + tr_key("subtitleEditor.pasteTranscript", "Paste from Clipboard"),
                             QStringLiteral("subtitlePaste"));
  connect(paste, &QPushButton::clicked, this,
          [this] { SnackBar::show_message(this, Tr::plain(QStringLiteral("Please use Ctrl+V to paste in the text field"))); });
  clear_btn_ = make_text_button(tr_key("common.clear", "Clear"), QStringLiteral("text_secondary"));
  clear_btn_->setObjectName(QStringLiteral("subtitleClear"));
  // Hidden by hand, since an empty field sends no textChanged that would do it.
  clear_btn_->hide();
  connect(clear_btn_, &QPushButton::clicked, this, [this] { transcript_->clear(); });
  trow->addWidget(paste);
  trow->addWidget(clear_btn_);
  trow->addStretch();
  tl->addLayout(trow);
  return tcard;
}

// Keys, model, concurrency and the advanced settings.
QWidget* SubtitleEditorView::build_key_card() {
  // The two row builders must run before the connections below, because they create the combo and
  // the fields that are connected.
  auto* kcard = card(QStringLiteral("subtitleKeyCard"), 12);
  auto* kl = new QVBoxLayout(kcard);
  auto* khead = new QHBoxLayout;
  auto* kheading = keyed<QLabel>(tr_key("subtitleEditor.apiConfiguration", "API Configuration"));
  kheading->setStyleSheet(QStringLiteral("font-weight:bold;"));
  khead->addWidget(kheading);
  khead->addStretch();
  key_chip_ = new QLabel;
  key_chip_->setObjectName(QStringLiteral("subtitleKeyChip"));
  khead->addWidget(key_chip_);
  kl->addLayout(khead);
  kl->addLayout(build_model_row());
  kl->addWidget(muted(tr_key("subtitleEditor.apiKeysLabel", "API Keys (one per line)")));
  kl->addLayout(build_keys_row());
  keyring_state_ = keyed<QLabel>(keyring_loading_text());
  keyring_state_->setObjectName(QStringLiteral("keyringState"));
  keyring_state_->setWordWrap(true);
  kl->addWidget(keyring_state_);
  // Connected after the combo has its items and the concurrency field its "3", so these first
  // values do not arrive here as if the user had chosen them.
  connect(model_combo_, &QComboBox::currentTextChanged, this, [this](const QString& m) {
    model_ = m;
    save_settings();
  });
  connect(concurrency_edit_, &QLineEdit::textChanged, this, [this](const QString& t) {
    // "8" gives 8, while an empty field, "-2" or "4x" gives 3. The field keeps what was typed and
    // only the value in use falls back, so the user can clear it and type a new number without
    // being interrupted.
    bool digits = !t.isEmpty();
    for (QChar c : t) digits = digits && c.isDigit();
    concurrency_ = digits ? t.toInt() : 3;
    save_settings();
  });
  connect(keys_edit_, &QPlainTextEdit::textChanged, this, [this] {
    // Marks keys typed while the stored ones are still being read or could not be read.
    // save_settings() does not write the keys in that state, so the mark is what makes
    // on_keys_loaded() merge them later instead of overwriting them. Text set by code under
    // loading_settings_ does not count as typed.
    if (!loading_settings_ && stored_keys_ && !stored_keys_->loaded_ok()) keys_typed_ = true;
    save_settings();
    refresh();
  });
  add_advanced_settings(kl);
  return kcard;
}

QLayout* SubtitleEditorView::build_model_row() {
  auto* mrow = new QHBoxLayout;
  auto* mcol = new QVBoxLayout;
  mcol->addWidget(muted(tr_key("scriptGenerator.modelLabel", "AI Model")));
  model_combo_ = new QComboBox;
  model_combo_->setObjectName(QStringLiteral("subtitleModel"));
  model_combo_->addItems(kModels);
  add_dropdown_arrow(model_combo_);
  mcol->addWidget(model_combo_);
  mrow->addLayout(mcol, 1);
  auto* ccol = new QVBoxLayout;
  ccol->addWidget(muted(tr_key("subtitleEditor.concurrency", "Concurrency")));
  concurrency_edit_ = new QLineEdit(QStringLiteral("3"));
  concurrency_edit_->setObjectName(QStringLiteral("subtitleConcurrency"));
  concurrency_edit_->setFixedWidth(100);
  ccol->addWidget(concurrency_edit_);
  mrow->addLayout(ccol);
  return mrow;
}

// The keys' text with its show/hide button.
QLayout* SubtitleEditorView::build_keys_row() {
  auto* keys_row = new QHBoxLayout;
  keys_edit_ = new QPlainTextEdit;
  keys_edit_->setObjectName(QStringLiteral("subtitleKeys"));
  set_placeholder(keys_edit_, tr_key("subtitleEditor.apiKeysPlaceholder", "Paste Gemini API keys here..."));
  keys_edit_->setFixedHeight(70);
  // Masked until revealed: the text is drawn in no colour.
  keys_edit_->setStyleSheet(QStringLiteral("QPlainTextEdit{color:transparent;}"));
  keys_row->addWidget(keys_edit_, 1);
  auto* reveal = subtitle_kit::flat_icon_button(QStringLiteral("visibility"), QString(), QColor(hex("text_secondary")));
  set_tooltip(reveal, tr_key("common.show", "Show"));
  reveal->setCheckable(true);
  // Only the drawing changes; keys() reads the same text whether it is shown or not.
  connect(reveal, &QPushButton::toggled, this, [this, reveal](bool on) {
    keys_edit_->setStyleSheet(on ? QString() : QStringLiteral("QPlainTextEdit{color:transparent;}"));
    reveal->setIcon(icon(on ? QStringLiteral("visibility_off") : QStringLiteral("visibility"), 18, QColor(hex("text_secondary"))));
  });
  keys_row->addWidget(reveal, 0, Qt::AlignTop);
  return keys_row;
}

// The folded "Advanced Settings": translation and the gender and voice-style detection.
void SubtitleEditorView::add_advanced_settings(QVBoxLayout* kl) {
  auto* adv_toggle = new QToolButton;
  adv_toggle->setObjectName(QStringLiteral("subtitleAdvanced"));
  set_text(adv_toggle, tr_key("subtitleEditor.advancedSettings", "Advanced Settings"));
  adv_toggle->setCheckable(true);
  adv_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  adv_toggle->setArrowType(Qt::RightArrow);
  adv_toggle->setStyleSheet(QStringLiteral("QToolButton{border:none;font-size:14px;color:%1;}").arg(hex("text_primary")));
  kl->addWidget(adv_toggle);
  auto* adv = new QWidget;
  auto* al = new QVBoxLayout(adv);
  al->setContentsMargins(8, 0, 0, 0);
  // generate() reads these controls when a run starts. save_settings() does not store them, so
  // they begin at their defaults each time the view is made.
  translate_ = keyed<QCheckBox>(tr_key("subtitleEditor.translateSubtitles", "Translate subtitles"));
  translate_->setObjectName(QStringLiteral("subtitleTranslate"));
  al->addWidget(translate_);
  auto* lrow = new QHBoxLayout;
  lrow->addWidget(muted(tr_key("subtitleEditor.translateTo", "Translate to")));
  language_ = new QComboBox;
  language_->setObjectName(QStringLiteral("subtitleLanguage"));
  language_->addItems(kLanguages);
  add_dropdown_arrow(language_);
  lrow->addWidget(language_, 1);
  al->addLayout(lrow);
  auto* grow = new QHBoxLayout;
  gender_ = keyed<QCheckBox>(tr_key("subtitleEditor.detectGender", "Detect gender"));
  style_ = keyed<QCheckBox>(tr_key("subtitleEditor.detectStyle", "Detect voice style"));
  grow->addWidget(gender_);
  grow->addWidget(style_);
  grow->addStretch();
  al->addLayout(grow);
  // Hidden at the start to match the unchecked toggle and its right arrow; from then on the
  // toggled signal keeps the three in step.
  adv->hide();
  connect(adv_toggle, &QToolButton::toggled, this, [adv, adv_toggle](bool on) {
    adv->setVisible(on);
    adv_toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  });
  kl->addWidget(adv);
}

// The generate button, and the busy row with its stop button that replaces it during a run.
void SubtitleEditorView::build_generate_row(QVBoxLayout* l) {
  generate_btn_ = colored_button(QStringLiteral("✨ ") + tr_key("subtitleEditor.generateBtn", "Generate Subtitles"),
                                 QStringLiteral("#4f46e5"), QStringLiteral("subtitleGenerate"));
  generate_btn_->setFixedHeight(50);
  connect(generate_btn_, &QPushButton::clicked, this, &SubtitleEditorView::generate);
  l->addWidget(generate_btn_);
  busy_row_ = new QWidget;
  auto* br = new QHBoxLayout(busy_row_);
  br->setContentsMargins(0, 0, 0, 0);
  auto* busy = colored_button(tr_key("subtitleEditor.generatingBusy", "Generating..."), QStringLiteral("#555"),
                              QStringLiteral("subtitleBusy"));
  busy->setIcon(icon(QStringLiteral("hourglass_top"), 18, QColor(Qt::white)));
  busy->setEnabled(false);
  busy->setFixedHeight(50);
  auto* stop_btn = colored_button(tr_key("common.stop", "Stop"), hex("error"), QStringLiteral("subtitleStop"));
  stop_btn->setIcon(icon(QStringLiteral("stop"), 18, QColor(Qt::white)));
  stop_btn->setFixedSize(100, 50);
  connect(stop_btn, &QPushButton::clicked, this, &SubtitleEditorView::stop);
  br->addWidget(busy, 1);
  br->addWidget(stop_btn);
  l->addWidget(busy_row_);
}

// The error box, the stage line and the progress bar of a run.
QWidget* SubtitleEditorView::build_progress_section() {
  // The section outlives a run when there is an error to show: refresh() then keeps the error box
  // visible and hides the stage, the bar and the percentage.
  progress_section_ = new QWidget;
  auto* ps = new QVBoxLayout(progress_section_);
  ps->setContentsMargins(0, 0, 0, 0);
  error_box_ = new QFrame;
  error_box_->setObjectName(QStringLiteral("subtitleErrorBox"));
  error_box_->setStyleSheet(QStringLiteral("QFrame#subtitleErrorBox{background:rgba(239,68,68,0.15);border-radius:8px;}"));
  auto* eb = new QHBoxLayout(error_box_);
  eb->addWidget(icon_label(QStringLiteral("error"), 20, QColor(hex("error"))), 0, Qt::AlignTop);
  error_label_ = new QLabel;
  error_label_->setObjectName(QStringLiteral("subtitleError"));
  error_label_->setWordWrap(true);
  error_label_->setStyleSheet(QStringLiteral("color:%1;").arg(hex("error")));
  eb->addWidget(error_label_, 1);
  ps->addWidget(error_box_);
  stage_label_ = new QLabel;
  stage_label_->setObjectName(QStringLiteral("subtitleStage"));
  stage_label_->setStyleSheet(QStringLiteral("color:%1;").arg(hex("accent_purple")));
  ps->addWidget(stage_label_);
  progress_bar_ = new QProgressBar;
  progress_bar_->setRange(0, 100);
  progress_bar_->setTextVisible(false);
  progress_bar_->setFixedHeight(8);
  ps->addWidget(progress_bar_);
  percent_label_ = muted(QString());
  ps->addWidget(percent_label_);
  return progress_section_;
}

// The cue list is made here too, together with its model, so subtitles_ must already be a usable
// list, even if an empty one.
QWidget* SubtitleEditorView::build_right() {
  auto* right = new QWidget;
  auto* l = new QVBoxLayout(right);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  // Both toolbar rows wrap, so the half never asks for more width than the window gives.
  auto* row1_host = new QWidget;
  auto* row1 = new FlowLayout(row1_host, 8);
  auto* add = tonal_button(QStringLiteral("➕ ") + tr_key("subtitleEditor.addSubtitle", "Add"), QStringLiteral("subtitleAdd"));
  connect(add, &QPushButton::clicked, this, &SubtitleEditorView::add_subtitle);
  auto_btn_ = tonal_button(QStringLiteral("⏱️ ") + tr_key("subtitleEditor.autoSync", "Auto Time"), QStringLiteral("subtitleAutoTime"));
  set_tooltip(auto_btn_, tr_key("subtitleEditor.autoSyncTooltip", "Recalculate timestamps based on text length"));
  connect(auto_btn_, &QPushButton::clicked, this, &SubtitleEditorView::auto_time);
  studio_btn_ = colored_button(QStringLiteral("🎬 ") + tr_key("subtitleEditor.openStudio", "Open Studio"),
                               QStringLiteral("#9c27b0"), QStringLiteral("subtitleOpenStudio"));
  set_tooltip(studio_btn_, tr_key("subtitleEditor.openStudioTooltip", "Open advanced subtitle studio with timeline"));
  connect(studio_btn_, &QPushButton::clicked, this, &SubtitleEditorView::open_studio);
  row1->addWidget(add);
  row1->addWidget(auto_btn_);
  row1->addWidget(studio_btn_);
  l->addWidget(row1_host);
  auto* row2_host = new QWidget;
  auto* row2 = new FlowLayout(row2_host, 8);
  copy_btn_ = tonal_button(QStringLiteral("📋 ") + tr_key("subtitleEditor.copySrt", "Copy SRT"), QStringLiteral("subtitleCopy"));
  connect(copy_btn_, &QPushButton::clicked, this, &SubtitleEditorView::copy_srt);
  save_btn_ = tonal_button(QStringLiteral("💾 ") + tr_key("subtitleEditor.exportSrt", "Save SRT"), QStringLiteral("subtitleSave"));
  connect(save_btn_, &QPushButton::clicked, this, &SubtitleEditorView::save_srt);
  json_btn_ = tonal_button(QStringLiteral("📥 ") + tr_key("subtitleEditor.exportJson", "Export JSON"), QStringLiteral("subtitleJson"));
  connect(json_btn_, &QPushButton::clicked, this, &SubtitleEditorView::export_json);
  row2->addWidget(copy_btn_);
  row2->addWidget(save_btn_);
  row2->addWidget(json_btn_);
  count_label_ = muted(QString());
  count_label_->setObjectName(QStringLiteral("subtitleCount"));
  // One line as tall as the buttons beside it, so the count is centred against them in the
  // wrapping row.
  count_label_->setWordWrap(false);
  count_label_->setMinimumHeight(copy_btn_->sizeHint().height());
  row2->addWidget(count_label_);
  l->addWidget(row2_host);

  list_host_ = new QFrame;
  list_host_->setObjectName(QStringLiteral("subtitleList"));
  // A starting height; fit_left_sections() later sets it between 240 and 500 to suit the window.
  // The Move events filtered here tell it when the list's top has shifted.
  list_host_->setFixedHeight(500);
  list_host_->installEventFilter(this);
  list_host_->setStyleSheet(QStringLiteral("QFrame#subtitleList{border:1px solid #3a3f66;border-radius:8px;}"));
  auto* list_layout = new QVBoxLayout(list_host_);
  list_layout->setContentsMargins(4, 4, 4, 4);
  empty_label_ = keyed<QLabel>(tr_key("subtitleEditor.noSubtitles", "Subtitles will appear here after processing..."));
  empty_label_->setObjectName(QStringLiteral("subtitleEmpty"));
  empty_label_->setAlignment(Qt::AlignCenter);
  empty_label_->setWordWrap(true);
  empty_label_->setStyleSheet(QStringLiteral("color:gray;"));
  list_layout->addWidget(empty_label_);
  // The model keeps a reference to subtitles_ and no copy. Adding, removing or swapping records
  // directly in the vector would leave the view with outdated rows, so it has to go through the
  // model's methods.
  cards_model_ = new SubtitleCardModel(subtitles_, this);
  cards_ = new SubtitleCardList(cards_model_);
  auto* delegate = cards_->card_delegate();
  // The delegate only reports the row that was hit. The change itself is made by this view, which
  // can then also update the count and the buttons.
  delegate->on_split = [this](int row) { split(row); };
  delegate->on_remove = [this](int row) { remove(row); };
  delegate->on_gender = [this](int row) { cycle_gender(row); };
  list_layout->addWidget(cards_);
  l->addWidget(list_host_);
  return right;
}

// ---- settings ----

void SubtitleEditorView::load_settings() {
  // Runs under loading_settings_, set by the constructor: filling the combo and the field triggers
  // their handlers, which set model_ and concurrency_ to the same values but save nothing.
  auto storage = client_storage();
  const QString model = storage->value(kModelKey).toString();
  model_ = model.isEmpty() ? QStringLiteral("gemini-2.5-flash") : model;
  // A missing or non-numeric entry reads as 0, and so becomes 3 along with stored zeros and
  // negative values.
  const int c = storage->value(kConcurrencyKey).toInt();
  concurrency_ = c > 0 ? c : 3;
  const int mi = model_combo_->findText(model_);
  if (mi >= 0) model_combo_->setCurrentIndex(mi);
  concurrency_edit_->setText(QString::number(concurrency_));
  // The keys come from the credential store on the I/O pool; the form shows meanwhile.
  stored_keys_ = new StoredSecret(kKeysEntry, nullptr, this);
  connect(stored_keys_, &StoredSecret::loaded, this, [this](const QString& value) { on_keys_loaded(value); });
  connect(stored_keys_, &StoredSecret::failed, this, [this] { refresh(); });
  connect(stored_keys_, &StoredSecret::still_waiting, this, [this] { refresh(); });
  // Comes after the connections, so the answer cannot be missed however soon it arrives.
  stored_keys_->load();
}

// A failed read of the keys is tried again each time the view is shown, so the user can get past a
// locked store by coming back. refresh() follows at once to replace the failure notice with the
// current state.
void SubtitleEditorView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (stored_keys_ && stored_keys_->state() == StoredSecret::State::failed) {
    stored_keys_->load();
    refresh();
  }
}

// Brings together up to three sources: the stored entry, the older copy in client storage and what
// the user typed meanwhile. The result goes into the field, and back to the store only if it
// differs from what was read there.
void SubtitleEditorView::on_keys_loaded(const QString& stored) {
  QString keys = stored;
  // Older versions kept the key text in client storage: it stands for an empty entry until
  // moved, and is removed only after the store holds it.
  auto storage = client_storage();
  // The copy is the keys of the account that owns what was kept before accounts.
  const QString legacy = stored_keys_->owns_old_copies() ? storage->value(kKeysEntry).toString() : QString();
  // Stored "A" and an old copy "B": A is used and the old copy is dropped. A blank entry and an
  // old copy "B": B is used and written to the store below. An entry holding only blanks counts as
  // empty.
  const bool take_legacy = !legacy.isEmpty() && keys.trimmed().isEmpty();
  if (take_legacy) keys = legacy;
  else if (!legacy.isEmpty()) storage->remove(kKeysEntry);
  // Keys typed while the stored ones were unknown join them: nothing stored is replaced.
  const bool typed = keys_typed_;
  // Cleared now that the typed keys are being merged; otherwise a later load would join them a
  // second time. The field must be read for the merge before setPlainText() below replaces its
  // content.
  keys_typed_ = false;
  if (typed) keys = qstr(keys_joined(to_std(keys), to_std(keys_edit_->toPlainText())));
  // Setting the text fires textChanged. Under the flag the handler neither marks the keys as typed
  // nor saves them, so what was just read is not written straight back.
  loading_settings_ = true;
  keys_edit_->setPlainText(keys);
  loading_settings_ = false;
  // The callback captures a bool and not the view, so it does not depend on the view still being
  // there when the write finishes. If the write fails, the old copy stays where it is and the move
  // is tried again at the next load.
  if (take_legacy || typed)
    stored_keys_->store(to_std(keys), [take_legacy](const SecretResult& res) {
      if (!res.ok) log::console("[Subtitle] Error saving API keys: " + res.error);
      else if (take_legacy) client_storage()->remove(kKeysEntry);
    });
  refresh();
}

// Called on each change of the model, the concurrency or the keys. The first two are written even
// while the keys are unknown; the keys go through the check below.
void SubtitleEditorView::save_settings() {
  if (loading_settings_) return;
  auto storage = client_storage();
  storage->setValue(kModelKey, model_);
  storage->setValue(kConcurrencyKey, concurrency_);
  // Only keys that were read and changed go to the store, on the I/O pool: a read that
  // failed never turns into an empty entry written over the user's keys.
  if (!stored_keys_->loaded_ok()) return;
  // Ownership of the old copy is looked up now and carried along by value, so the callback needs
  // neither the view nor stored_keys_. The copy is removed only after a successful write.
  stored_keys_->store(to_std(keys_edit_->toPlainText()), [owner = stored_keys_->owns_old_copies()](const SecretResult& res) {
    if (!res.ok) log::console("[Subtitle] Error saving API keys: " + res.error);
    // The store holds what the user left: the old copy must not bring back keys deleted.
    else if (owner && client_storage()->contains(kKeysEntry)) client_storage()->remove(kKeysEntry);
  });
}

// One key per line, in the order typed, with blank lines dropped and duplicates kept: "a\n\n b "
// gives "a" and "b". It reads a widget, so generate() calls it before the background work starts
// and passes the result on.
std::vector<std::string> SubtitleEditorView::keys() const {
  std::vector<std::string> out;
  for (const auto& line : text::split(to_std(keys_edit_->toPlainText()), "\n"))
    if (auto k = text::strip(line); !k.empty()) out.push_back(k);
  return out;
}

// ---- what the screen shows ----

void SubtitleEditorView::refresh() {
  // Works everything out anew from the fields, so it can be called at any time after the build and
  // as often as needed; on_progress() does so for each report. Call it after changing the file,
  // the error, the progress or is_loading_. It does not switch between the cue list and its
  // placeholder: show_list_state() does that and then comes here.
  const bool has_file = !video_path_.isEmpty();
  set_text(preview_label_, has_file ? Tr::plain(video_name_) : tr_key("subtitleEditor.videoPreview", "Video preview will appear here"));
  preview_label_->setStyleSheet(has_file ? QStringLiteral("color:white;font-weight:bold;") : QStringLiteral("color:gray;"));
  file_row_->setVisible(has_file);
  file_box_->setVisible(!has_file);
  file_name_label_->setText(video_name_);
  file_btn_->setEnabled(!is_loading_);

  const QString key_text = keys_edit_->toPlainText();
  const auto runs = text::split(to_std(key_text)).size();
  const bool has_keys = !text::strip(to_std(key_text)).empty();
  set_text(key_chip_, runs == 1 ? tr_key("subtitleEditor.oneKey", "%1 key").arg(runs)
                              : tr_key("subtitleEditor.nKeys", "%1 keys").arg(runs));
  // Not "0 keys" for keys that were never read.
  const auto key_state = stored_keys_ ? stored_keys_->state() : StoredSecret::State::loading;
  // Before the store has answered, the chip is shown only if the user has typed something, since
  // there is then a count worth giving.
  key_chip_->setVisible(key_state == StoredSecret::State::loaded || has_keys);
  keyring_state_->setVisible(key_state != StoredSecret::State::loaded);
  // stored_keys_ is null until load_settings() has made it; until then the label keeps its loading
  // text and the state counts as loading.
  if (stored_keys_) set_text(keyring_state_, stored_keys_->state_text(keys_typed_));
  keyring_state_->setStyleSheet(QStringLiteral("color:%1;").arg(hex(key_state == StoredSecret::State::failed ? "warning" : "text_secondary")));
  key_chip_->setStyleSheet(QStringLiteral("QLabel{background:%1;color:white;border-radius:8px;padding:2px 8px;}")
                               .arg(has_keys ? hex("accent_purple") : QStringLiteral("#555")));

  generate_btn_->setVisible(!is_loading_);
  // generate() tests the same two conditions again, so it does not rely on the button being
  // disabled.
  generate_btn_->setEnabled(has_file && has_keys);
  busy_row_->setVisible(is_loading_);

  progress_section_->setVisible(is_loading_ || !error_message_.isEmpty());
  error_box_->setVisible(!error_message_.isEmpty());
  set_text(error_label_, error_message_);
  stage_label_->setVisible(is_loading_);
  progress_bar_->setVisible(is_loading_);
  percent_label_->setVisible(is_loading_);
  set_text(stage_label_, progress_stage_);
  progress_bar_->setValue(progress_);
  percent_label_->setText(QStringLiteral("%1%").arg(progress_));

  const bool has_list = !subtitles_.empty();
  auto_btn_->setEnabled(has_list);
  // The studio needs a file but no cues, so it can be opened with an empty list.
  studio_btn_->setEnabled(has_file);
  copy_btn_->setEnabled(has_list);
  save_btn_->setEnabled(has_list);
  json_btn_->setEnabled(has_list);
  set_text(count_label_, has_list ? Tr::plain(QStringLiteral("%1 %2")).arg(subtitles_.size()).arg(tr_key("subtitleEditor.subtitles", "subtitles"))
                                 : Tr());
  // Last, because the progress section may just have appeared or gone, and that changes the room
  // left for the sections above it.
  fit_left_sections();
}

void SubtitleEditorView::show_list_state() {
  // Use this instead of refresh() whenever the number of cues may have changed: going to or from
  // zero swaps the placeholder and the list.
  empty_label_->setVisible(subtitles_.empty());
  cards_->setVisible(!subtitles_.empty());
  refresh();
}

// ---- handlers ----

void SubtitleEditorView::choose_file(const QString& path) {
  // An SRT is read into cues, and its path then becomes the chosen file like that of a video,
  // which is what later suggests the name for saving. Any other file is only remembered: the cues
  // already in the list stay.
  if (path.endsWith(QLatin1String(".srt"), Qt::CaseInsensitive)) {
    try {
      const auto entries = media::read_srt_file(fs::path(to_std(path)));
      // A file without one cue is no import: the list and the chosen file stay as they were.
      if (entries.empty()) {
        SnackBar::show_message(
            this, tr_key("subtitleEditor.noSubtitleFound", "No subtitle found in %1").arg(QFileInfo(path).fileName()),
            SnackKind::Warning);
        return;
      }
      // Asked after the file has been read and found to hold cues, and before anything is changed.
      // Refusing therefore leaves the list, the chosen file and on_file_ as they were.
      if (!confirm_replacing_cues(tr_text("subtitleEditor.importAnyway", "Import %1").arg(QFileInfo(path).fileName())))
        return;
      media::SubtitleList list;
      list.reserve(entries.size());
      for (const auto& e : entries)
        list.push_back(std::make_shared<media::SubtitleRecord>(media::SubtitleRecord::from_imported(e)));
      // Must come before set_cues_on_file(), which takes its snapshot from subtitles_.
      cards_model_->reset(std::move(list));
      // The cues are the file's: nothing of them lives only here until they are edited.
      set_cues_on_file(QFileInfo(path).fileName(), /*srt=*/true, subtitles_);
    } catch (const std::exception& e) {
      error_message_ = Tr::plain(QStringLiteral("Failed to import SRT: ") + qstr(e.what()));
    }
  }
  video_path_ = path;
  video_name_ = QFileInfo(path).fileName();
  show_list_state();
}

void SubtitleEditorView::forget_file() {
  // Forgets the file only. The cues stay, along with the record of which file holds them, so they
  // can still be edited and saved.
  video_path_.clear();
  video_name_.clear();
  refresh();
}

// Shows the report both in the dialog and in the view's own progress section. The user can close
// the dialog while the run goes on, so its widgets are touched only while progress_dialog_ is set.
void SubtitleEditorView::on_progress(const media::SubtitleProgress& p) {
  progress_stage_ = Tr::plain(qstr(p.stage));
  progress_ = p.percentage;
  if (progress_dialog_) {
    set_text(dialog_stage_, progress_stage_);
    // A range of 0 to 0 makes QProgressBar show a moving busy bar. The real range is set before
    // the value, because a value outside the current range is ignored.
    dialog_bar_->setRange(0, progress_ == 0 ? 0 : 100);
    dialog_bar_->setValue(progress_);
    dialog_percent_->setText(QStringLiteral("%1%").arg(progress_));
  }
  refresh();
}

// Starts one run in a fixed order: check the input, confirm the loss of unsaved cues, set the busy
// state, open the dialog, copy the settings, start the background work. Until the confirmation
// nothing has changed, so returning early needs no clean-up.
void SubtitleEditorView::generate() {
  if (video_path_.isEmpty() || text::strip(to_std(keys_edit_->toPlainText())).empty() || is_loading_) return;
  // The new cues take the list's place when they come.
  if (!confirm_replacing_cues(tr_text("subtitleEditor.generateAnyway", "Generate again"))) return;
  is_loading_ = true;
  // A new flag for each run instead of resetting the old one: work that still holds the earlier
  // flag keeps seeing its own stop request.
  stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  error_message_.clear();
  progress_ = 0;
  progress_stage_ = tr_key("subtitleEditor.initializing", "Initializing...");
  refresh();

  auto* dlg = new QDialog(this);
  dlg->setObjectName(QStringLiteral("subtitleProgressDialog"));
  set_window_title(dlg, tr_key("subtitleEditor.generating", "Generating Subtitles..."));
  dlg->setModal(true);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  auto* dl = new QVBoxLayout(dlg);
  auto* dtitle = keyed<QLabel>(tr_key("subtitleEditor.generating", "Generating Subtitles..."));
  dtitle->setStyleSheet(QStringLiteral("font-size:16px;font-weight:bold;"));
  dl->addWidget(dtitle);
  dialog_stage_ = keyed<QLabel>(progress_stage_);
  dialog_stage_->setStyleSheet(QStringLiteral("font-size:13px;"));
  dl->addWidget(dialog_stage_, 0, Qt::AlignHCenter);
  dialog_bar_ = new QProgressBar;
  dialog_bar_->setFixedWidth(300);
  dialog_bar_->setRange(0, 0);
  dialog_bar_->setTextVisible(false);
  dl->addWidget(dialog_bar_, 0, Qt::AlignHCenter);
  dialog_percent_ = new QLabel(QStringLiteral("0%"));
  dl->addWidget(dialog_percent_, 0, Qt::AlignHCenter);
  auto* dstop = make_text_button(tr_key("common.stop", "Stop"), QStringLiteral("error"));
  dstop->setObjectName(QStringLiteral("subtitleDialogStop"));
  dstop->setIcon(icon(QStringLiteral("stop"), 18, QColor(hex("error"))));
  // The same flag object is shared by the dialog's Stop, the view's stop(), the stop_check given
  // to the generator and the result handler. Copying the pointer ties these to this run, whatever
  // stop_requested_ points to later.
  auto flag = stop_requested_;
  connect(dstop, &QPushButton::clicked, dlg, [flag, dlg] {
    flag->store(true);
    dlg->close();
  });
  dl->addWidget(dstop, 0, Qt::AlignHCenter);
  progress_dialog_ = dlg;
  // open() returns at once, unlike exec(), so the run below starts while the dialog is up.
  dlg->open();

  // Widgets may be read only on the UI thread, so all the settings are copied out here. Later
  // changes in the form do not affect a run that has started.
  media::SubtitleOptions o;
  o.translate = translate_->isChecked();
  o.target_language = to_std(language_->currentText());
  o.include_gender = gender_->isChecked();
  o.include_style = style_->isChecked();
  o.transcript = to_std(transcript_->toPlainText());
  o.model = to_std(model_);
  o.concurrency = concurrency_;
  using Latest = std::optional<media::SubtitleProgress>;
  if (progress_feed_) progress_feed_->detach();  // an earlier generation's progress is not this one's
  // The feed holds one slot for the latest report and not a queue. If 10, 11 and 12 percent are
  // posted before the view takes one, the view sees 12.
  progress_feed_ = RunFeed<Latest>::create();
  progress_feed_->attach(this, [this](Latest&& p) {
    if (p) on_progress(*p);
  });
  // The callback owns a share of the feed and does not use the view, so the generator can go on
  // reporting from its own thread.
  o.on_progress = [feed = progress_feed_](const media::SubtitleProgress& p) {
    feed->post([&p](Latest& latest) {
      latest = p;
      return true;
    });
  };
  o.stop_check = [flag] { return flag->load(); };
  const auto key_list = keys();
  const fs::path media_path = to_std(video_path_);
  const media::SubtitleServices services = options_.services;

  // The common end of both outcomes. is_loading_ is cleared before show_list_state() so that the
  // buttons come back, and a caller must set error_message_ beforehand for it to appear. The
  // signal goes out last, when list and state are final.
  auto finish = [this] {
    is_loading_ = false;
    stop_requested_->store(false);
    if (progress_dialog_) progress_dialog_->close();
    show_list_state();
    emit generation_finished();
  };
  // Takes the work and two handlers, one for a result and one for the text of an error. The work
  // uses only the copies it captured; the list and the widgets are changed in the handlers.
  run_in_background(
      this,
      [key_list, services, o, media_path] {
        media::SubtitleGenerator gen(key_list, services);
        return gen.generate(media_path, o);
      },
      [this, flag, finish](const media::SubtitleRun& run) {
        // Checked before finish(), which sets this same flag back to false. After a stop the
        // result is dropped whole, even if it has cues, and the old list stays.
        if (flag->load()) {
          error_message_ = tr_key("subtitleEditor.stoppedByUser", "Generation stopped by user");
        } else {
          // A run without a single cue leaves the present list alone instead of emptying it.
          if (!run.entries.empty()) {
            media::SubtitleList list;
            for (const auto& e : run.entries)
              list.push_back(std::make_shared<media::SubtitleRecord>(media::SubtitleRecord::from_generated(e)));
            cards_model_->reset(std::move(list));
            on_file_ = {};  // new cues: no file holds them, whatever it held of the old ones
          }
          // The chunks that came through are kept; the ones that failed are named.
          if (!run.complete()) error_message_ = Tr::plain(qstr(run.summary()));
        }
        finish();
      },
      [this, finish](const std::string& what) {
        // An error whose text contains "stopped", in upper or lower case, is taken for the user's
        // own stop and not reported as a failure.
        if (text::lower(what).find("stopped") == std::string::npos) error_message_ = Tr::plain(QStringLiteral("Error: ") + qstr(what));
        finish();
      });
}

// Only asks the run to stop. is_loading_ stays true until the run's handler calls finish(), so no
// second run can start while the first is still winding down.
void SubtitleEditorView::stop() {
  stop_requested_->store(true);
  progress_stage_ = tr_key("subtitleEditor.stopping", "Stopping...");
  refresh();
}

void SubtitleEditorView::add_subtitle() {
  auto r = std::make_shared<media::SubtitleRecord>();
  r->start = 0;
  r->end = 3;
  r->text = "New subtitle";
  r->gender_voice = "Unknown";
  // A sorted list takes the new record after every record that starts at or before 0 (as the
  // stable sort would put it); an unsorted one is sorted as a whole.
  const auto by_start = [](const media::RecordPtr& a, const media::RecordPtr& b) { return a->start < b->start; };
  // upper_bound() is only valid on a sorted list, hence the test. With starts 0, 0 and 2.5 the new
  // cue goes to row 2, after both zeros. Inserting one row leaves the other cards and an open
  // editor's row in place, which a reset would not.
  if (std::is_sorted(subtitles_.begin(), subtitles_.end(), by_start)) {
    const auto at = std::upper_bound(subtitles_.begin(), subtitles_.end(), r, by_start);
    cards_model_->insert(static_cast<int>(at - subtitles_.begin()), r);
    show_list_state();
  } else {
    // Copying the list copies pointers, so the records and the edits in them are kept. Sorting the
    // copy and handing it to reset() lets the view hear of the new order.
    media::SubtitleList list = subtitles_;
    list.push_back(r);
    media::sort_by_start(list);
    cards_model_->reset(std::move(list));
    show_list_state();
  }
}

// Spreads the cues anew over the length of the media. The length stays at 60 seconds when no file
// is chosen, ffprobe cannot be run or fails, its output does not parse, or it names no positive
// duration.
void SubtitleEditorView::auto_time() {
  if (subtitles_.empty()) return;
  double duration = 60.0;
  if (!video_path_.isEmpty()) {
    const auto r = process::run(config::program_path("ffprobe"),
                                {"-v", "quiet", "-print_format", "json", "-show_format", to_std(video_path_)});
    if (r.started && r.exit_code == 0) {
      const auto j = json_limits::parse(r.out);
      if (j.value) {
        // ffprobe writes the duration as a JSON string, such as "12.500000", so it is read as text
        // and then turned into a number.
        const auto format = jf::object_or_empty(*j.value, "format");
        const std::string d = jf::scalar_text(format, "duration");
        if (const auto v = py::py_float(d); v && *v > 0) duration = *v;
      }
    }
  }
  // The cues are turned into plain entries, timed, and made into new records, which replace the
  // list as a whole because any of them may have moved. on_file_ is not touched, so cues with new
  // times count as changes the file does not hold.
  const auto timed = media::redistribute_timestamps(media::to_entries(subtitles_), duration, 0.3, 1.5, 7.0);
  media::SubtitleList list;
  for (const auto& e : timed) list.push_back(std::make_shared<media::SubtitleRecord>(media::SubtitleRecord::from_generated(e)));
  cards_model_->reset(std::move(list));
  SnackBar::show_message(this, Tr::plain(qstr(fmt::format("✅ Timestamps redistributed for {:.1f}s video!", duration))));
  show_list_state();
}

// The clipboard is no file: on_file_ stays as it was, and copying does not make the cues count as
// saved.
void SubtitleEditorView::copy_srt() {
  QApplication::clipboard()->setText(qstr(media::list_srt(subtitles_)));
  SnackBar::show_message(this, Tr::plain(QStringLiteral("SRT copied to clipboard!")));
}

SubtitleEditorView::CueChanges SubtitleEditorView::cue_changes() const {
  CueChanges c;
  // An empty list has nothing to lose, even if the file on record still holds cues.
  if (subtitles_.empty()) return c;
  // Brought into the form of the file being compared with. If no file is on record its cue list is
  // empty, nothing matches, and each cue counts as changed.
  const std::vector<std::string> now = cues_as_held(subtitles_, on_file_.srt);
  // Cues alike on both sides, matched as a multiset (an insert or a removal shifts no other).
  std::size_t alike = 0;
  // Both lists are sorted, so the smaller side moves on until the two meet. File A, B, C against
  // A, B2, C: two alike, one left on each side, so 1 change. B split in two: two left against one,
  // so 2. B removed: none left against one, so 1.
  for (auto a = now.begin(), b = on_file_.cues.begin(); a != now.end() && b != on_file_.cues.end();) {
    if (*a < *b) ++a;
    else if (*b < *a) ++b;
    else ++alike, ++a, ++b;
  }
  // An edit replaces one cue, a split two for one, a removal takes one.
  c.changed = std::max(now.size() - alike, on_file_.cues.size() - alike);
  // What cue_as_held leaves out of an SRT: a gender, a voice style, a style not the default.
  if (on_file_.srt)
    for (const auto& r : subtitles_)
      if (r->gender() != "Unknown" || r->style_voice || (r->style && *r->style != media::SubtitleStyle{})) ++c.not_in_srt;
  return c;
}

// Both counts are needed: right after saving an SRT nothing may have changed, and yet the genders
// and styles exist only here.
bool SubtitleEditorView::work_only_in_memory() const {
  const CueChanges c = cue_changes();
  return c.changed > 0 || c.not_in_srt > 0;
}

// Empty when nothing would be lost. Without a file on record one count says it all; with one, both
// parts can appear, since cues may have been edited and also carry a gender that the SRT lacks.
QString SubtitleEditorView::memory_work_detail() const {
  const CueChanges c = cue_changes();
  if (on_file_.name.isEmpty())
    return c.changed ? tr_text("subtitleEditor.leaveOnNoFile", "subtitles on no file: %1").arg(c.changed) : QString();
  QStringList parts;
  if (c.changed > 0)
    parts << tr_text("subtitleEditor.leaveChangedSince", "subtitles changed since %1: %2").arg(on_file_.name, count(c.changed));
  if (c.not_in_srt > 0)
    parts << tr_text("subtitleEditor.leaveNotInSrt", "genders or styles not in %1: %2").arg(on_file_.name, count(c.not_in_srt));
  return parts.join(QStringLiteral("; "));
}

// Keeps the cues as texts and not as record pointers. Records are edited in place, so kept
// pointers would change along with the list and no difference would ever show.
void SubtitleEditorView::set_cues_on_file(const QString& file_name, bool srt, const media::SubtitleList& held) {
  on_file_.name = file_name;
  on_file_.srt = srt;
  on_file_.cues = cues_as_held(held, srt);
}

// True during a generation or a studio export; the studio is asked only if there is one.
bool SubtitleEditorView::work_in_progress() const { return is_loading_ || (studio_ && studio_->exporting()); }

// Describes the export only, so it is empty during a generation even though work_in_progress() is
// then true.
QString SubtitleEditorView::running_work_detail() const {
  if (!studio_ || !studio_->exporting()) return {};
  return tr_text("subtitleEditor.burnInRunning", "burn-in export to %1").arg(QFileInfo(studio_->export_target()).fileName());
}

// Returns true without asking when nothing would be lost. Callers must leave the list alone when
// it returns false.
bool SubtitleEditorView::confirm_replacing_cues(const QString& action) {
  const CueChanges c = cue_changes();
  if (c.changed == 0 && c.not_in_srt == 0) return true;
  if (on_file_.name.isEmpty()) {
    return confirm_replacing(
        this, tr_text("subtitleEditor.replaceCues", "%1 subtitles were generated or edited and not saved since.").arg(c.changed),
        action);
  }
  // The file holds the rest: say what it does not.
  QStringList lines;
  if (c.changed > 0)
    lines << tr_text("subtitleEditor.replaceChangedSince", "Subtitles added, edited or removed since %1 was read or written: %2.")
                 .arg(on_file_.name, count(c.changed));
  // Counted apart from the changes above, so a cue with both an edited text and a set gender is
  // part of both numbers.
  if (c.not_in_srt > 0)
    lines << tr_text("subtitleEditor.replaceNotInSrt",
                     "Subtitles whose gender or style %1 does not hold (an SRT file keeps only times and texts): %2.")
                 .arg(on_file_.name, count(c.not_in_srt));
  lines << tr_text("subtitleEditor.replaceLostIfGoOn", "They are lost if you go on.");
  return confirm_replacing(this, lines.join(QStringLiteral("\n\n")), action, /*says_where=*/true);
}

// Written whole: a failed write (a full disk) leaves the file that was there before.
bool SubtitleEditorView::write_text_file(const QString& path, const std::string& content, const Tr& done_prefix,
                                         bool srt) {
  std::string cause;
  // On failure it returns before on_file_ and last_save_dir_ are touched, so the cues still count
  // as unsaved and the next replacement asks again.
  if (!json_store::write_text(fs::path(to_std(path)), with_system_line_ends(content), &cause)) {
    SnackBar::show_message(this, tr_key("subtitleEditor.cannotWrite", "Error: cannot write ") + path + QStringLiteral(": ") + qstr(cause),
                           SnackKind::Error);
    return false;
  }
  // The SRT text is read back and that result is recorded as what the file holds. A cue with the
  // text "a\n\nb" comes back cut at the blank line, so it differs from the one in the list and is
  // still reported as changed. A JSON export is recorded from the list itself.
  if (srt) {
    // What the SRT gives back: a text it cannot hold whole stays at stake.
    media::SubtitleList held;
    for (const auto& e : media::parse_srt(content))
      held.push_back(std::make_shared<media::SubtitleRecord>(media::SubtitleRecord::from_imported(e)));
    set_cues_on_file(QFileInfo(path).fileName(), srt, held);
  } else {
    set_cues_on_file(QFileInfo(path).fileName(), srt, subtitles_);
  }
  // Used by suggested_save_path() once no file is chosen.
  last_save_dir_ = QFileInfo(path).absolutePath();
  SnackBar::show_message(this, done_prefix + path);
  return true;
}

// Beside the chosen file (an imported SRT or the media) under its name, not in the folder
// the studio runs in; without one, in the folder last saved into, else the user's Videos
// folder (or home).
QString SubtitleEditorView::suggested_save_path(const QString& extension) const {
  if (video_path_.isEmpty()) {
    QString folder = last_save_dir_;
    if (folder.isEmpty()) {
      const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
      folder = !videos.isEmpty() && QDir(videos).exists() ? videos : QDir::homePath();
    }
    return QDir(folder).filePath(QStringLiteral("subtitles.") + extension);
  }
  // completeBaseName() cuts only the last suffix: "talk.en.mp4" suggests "talk.en.srt". For an
  // imported "talk.srt" the suggestion is that same file.
  const QFileInfo chosen(video_path_);
  return chosen.absoluteDir().filePath(chosen.completeBaseName() + QStringLiteral(".") + extension);
}

void SubtitleEditorView::save_srt() {
  const QString suggested = suggested_save_path(QStringLiteral("srt"));
  // As with opening, a picker in options_ replaces the dialog, and an empty path means the user
  // cancelled: nothing is written.
  const QString path = options_.pick_save ? options_.pick_save(suggested, QStringLiteral("srt"))
                                          : QFileDialog::getSaveFileName(this, QString(), suggested, QStringLiteral("SRT (*.srt)"));
  if (path.isEmpty()) return;
  write_text_file(path, media::list_srt(subtitles_), tr_key("subtitleEditor.savedTo", "Saved to "), /*srt=*/true);
}

void SubtitleEditorView::export_json() {
  const QString suggested = suggested_save_path(QStringLiteral("json"));
  const QString path = options_.pick_save ? options_.pick_save(suggested, QStringLiteral("json"))
                                          : QFileDialog::getSaveFileName(this, QString(), suggested, QStringLiteral("JSON (*.json)"));
  if (path.isEmpty()) return;
  // Indented by two spaces. Passing false for srt makes later comparisons use the fuller form of a
  // cue and not just its times and text.
  write_text_file(path, media::list_json(subtitles_).dump(2), tr_key("subtitleEditor.exportedTo", "Exported to "),
                  /*srt=*/false);
}

void SubtitleEditorView::open_studio() {
  if (video_path_.isEmpty()) {
    SnackBar::show_message(this, Tr::plain(QStringLiteral("❌ Please select a video first")));
    return;
  }
  // The dialog belongs to the window and not to this view, so its callback may come when the view
  // is gone; the guarded pointer turns null then.
  QPointer<SubtitleEditorView> self(this);
  auto* dlg = new SubtitleStudioDialog(window(), to_std(video_path_), subtitles_, [self](const media::SubtitleList& list) {
    if (!self) return;
    // Goes through the model so that the cards are rebuilt. on_file_ is left alone, so what was
    // changed in the studio counts as unsaved compared with the file.
    self->cards_model_->reset(list);
    self->show_list_state();
    SnackBar::show_message(self, Tr::plain(QStringLiteral("✅ Subtitles updated from Studio!")));
  });
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  connect(dlg, &QDialog::finished, this, [this] { show_list_state(); });
  // Kept so that work_in_progress() and running_work_detail() can ask about an export running in
  // the studio.
  studio_ = dlg;
  dlg->open();
}

void SubtitleEditorView::split(int index) {
  if (index < 0 || index >= static_cast<int>(subtitles_.size())) return;
  // Both halves are computed as new values before the row is touched. The first replaces the old
  // record at its row and the second goes directly after it, so splitting row 4 gives rows 4 and
  // 5, and later rows move down by one.
  const auto [first, second] = media::split_in_half(*subtitles_[static_cast<std::size_t>(index)]);
  cards_model_->replace(index, std::make_shared<media::SubtitleRecord>(first));
  cards_model_->insert(index + 1, std::make_shared<media::SubtitleRecord>(second));
  show_list_state();
}

void SubtitleEditorView::remove(int index) {
  // Rows outside the list are ignored, since the row comes from a callback and is used as an index
  // into the vector.
  if (index < 0 || index >= static_cast<int>(subtitles_.size())) return;
  cards_model_->remove(index);
  show_list_state();
}

void SubtitleEditorView::cycle_gender(int index) {
  if (index < 0 || index >= static_cast<int>(subtitles_.size())) return;
  // The record is changed where it lives, so the model has to be told with changed() for the card
  // to be painted again. The number of cues is the same, so the count and the buttons need no
  // refresh.
  auto& r = *subtitles_[static_cast<std::size_t>(index)];
  r.gender_voice = media::next_gender(r.gender());
  cards_model_->changed(index);
}

}  // namespace calderix::ui
