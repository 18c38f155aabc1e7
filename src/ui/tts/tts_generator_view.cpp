#include "ui/tts/tts_generator_view.h"

#include <QAudioOutput>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QTableWidget>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

#include "core/analytics.h"
#include "core/config.h"
#include "core/theme.h"
#include "core/tts/audio_merger.h"
#include "core/tts/tts_generator_settings.h"
#include "core/tts/segments.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/secrets.h"
#include "core/util/text.h"
#include "ui/components/local_media.h"
#include "ui/components/async_call.h"
#include "ui/components/replace_question.h"
#include "ui/components/stored_secret.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/retranslate.h"
#include "ui/components/store_notice.h"

namespace calderix::ui {

namespace {

constexpr const char* kKeysEntry = "tts_generator_api_keys";

QString themed(std::string_view key) { return qstr(theme::color(key)); }

// The studio's dark look for the controls the application style sheet leaves alone; the
// screen's dialogs are its children and take it too.
QString screen_style() {
  return QStringLiteral(
             "QWidget#ttsGeneratorView, QDialog { background: %1; color: %2; }"
             "QLabel, QCheckBox { color: %2; background: transparent; }"
             "QScrollArea, QScrollArea > QWidget > QWidget#ttsPage { background: %1; border: none; }"
             "QTableView { background: %3; color: %2; gridline-color: %4; border: 1px solid %4;"
             " border-radius: 8px; selection-background-color: %4; }"
             "QHeaderView::section { background: %5; color: %6; border: none; border-bottom: 1px solid %4;"
             " padding: 6px; font-weight: bold; }"
             "QTableView QLineEdit { background: %5; border: 1px solid %7; border-radius: 4px; }"
             "QSlider::groove:horizontal { height: 4px; background: %4; border-radius: 2px; }"
             "QSlider::sub-page:horizontal { background: %7; border-radius: 2px; }"
             "QSlider::handle:horizontal { background: %7; width: 14px; height: 14px; margin: -5px 0;"
             " border-radius: 7px; }"
             "QFrame#ttsFileCard { background: %3; border: 1px solid %4; border-radius: 8px; }"
             "QFrame#ttsMergeCard { background: %3; border-radius: 10px; }")
      .arg(themed("bg_dark"), themed("text_primary"), themed("bg_primary"), themed("bg_hover"), themed("bg_card"),
           themed("text_secondary"), themed("accent_purple"));
}

QLabel* chip(const QString& text, std::string_view color_key, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("QLabel{background:%1;color:white;border-radius:8px;padding:2px 8px;}")
                       .arg(themed(color_key)));
  return l;
}

QLabel* chip(const Tr& text, std::string_view color_key, QWidget* parent = nullptr) {
  auto* w = chip(text.text(), color_key, parent);
  set_text(w, text);
  return w;
}

QPushButton* colored_button(const QString& text, std::string_view color_key, QWidget* parent = nullptr) {
  auto* b = new QPushButton(button_text(text), parent);
  b->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:8px;padding:8px 14px;}"
                                  "QPushButton:disabled{background:#3a3a4a;color:#888;}")
                       .arg(themed(color_key)));
  return b;
}

QPushButton* colored_button(const Tr& text, std::string_view color_key, QWidget* parent = nullptr) {
  auto* w = colored_button(text.text(), color_key, parent);
  set_text(w, text);
  return w;
}

// A failed save is told once per failing stretch: again only after a save has gone through,
// so a dragged slider over a full disk brings one message, not one per step.
void report_save(QWidget* host, bool ok, bool& told, const QString& message) {
  if (!ok && !told) SnackBar::show_message(host, Tr::plain(message), SnackKind::Error);
  // The bar that said a save failed goes with its cause.
  if (ok && told)
    if (SnackBar* bar = SnackBar::of(host); bar && bar->isVisible() && bar->kind() == SnackKind::Error) bar->hide();
  told = !ok;
}

}  // namespace

QString format_play_time(double seconds) {
  if (seconds < 0) seconds = 0;
  long long whole = static_cast<long long>(seconds);
  return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

namespace {

// "0:30", "59:59", "1:00:00".
QString format_media_length(double seconds) {
  const auto whole = static_cast<long long>(std::max(seconds, 0.0));
  if (whole < 3600) return format_play_time(seconds);
  return QStringLiteral("%1:%2:%3").arg(whole / 3600).arg(whole % 3600 / 60, 2, 10, QLatin1Char('0')).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

TtsGeneratorView::TtsGeneratorView(QWidget* parent, Options options)
    : QWidget(parent), options_(std::move(options)) {
  cache_dir_ = options_.cache_dir ? *options_.cache_dir : config::cache_dir();
  engine_ = std::make_unique<tts::GeminiTTSEngine>(options_.gemini_base_url);
  speech_ = std::make_unique<tts::GeminiSpeechEngine>(*engine_);
  tracker_ = std::make_unique<tts::KeyErrorTracker>(cache_dir_ / "tts_key_errors.json");
  run_ = std::make_unique<tts::TtsRun>(*speech_, *tracker_, real_clock(), real_sleeper(), options_.run);

  feed_->attach(this, [this](TtsRunEvents&& batch) { show_run_events(std::move(batch)); });
  tts::RunEvents ev;
  using Events = TtsRunEvents;
  ev.segment_changed = [feed = feed_](std::size_t i) { feed->post([i](Events& e) { e.rows.push_back(i); return true; }); };
  ev.progress = [feed = feed_](double p) { feed->post([p](Events& e) { e.progress = p; return true; }); };
  ev.status = [feed = feed_](const tts::RunStatus& s) { feed->post([&s](Events& e) { e.status = s; return true; }); };
  ev.notice = [feed = feed_](const tts::RetryNotice& n) { feed->post([&n](Events& e) { e.notices.push_back(n); return true; }); };
  run_->set_events(ev);

  setObjectName(QStringLiteral("ttsGeneratorView"));
  setStyleSheet(screen_style());
  auto* page = make_scroll_page(this);
  page->setObjectName(QStringLiteral("ttsPage"));
  auto* page_layout = new QVBoxLayout(page);
  auto* row = new QBoxLayout(QBoxLayout::LeftToRight);
  columns_ = row;
  row->setSpacing(theme::spacing("lg"));
  row->setAlignment(Qt::AlignTop);
  page_layout->addLayout(row);

  loading_settings_ = true;
  QWidget* config_card = build_config_card();
  config_card_ = config_card;
  config_card->setFixedWidth(380);
  row->addWidget(config_card, 0, Qt::AlignTop);

  auto* right = new QVBoxLayout;
  right->addWidget(build_file_card());
  result_card_ = card(QStringLiteral("ttsCard"), 14);
  result_card_->setStyleSheet(QStringLiteral("QFrame#ttsCard{background:rgba(16,185,129,0.12);border:1px solid %1;border-radius:14px;}")
                                  .arg(themed("success")));
  result_layout_ = new QVBoxLayout(result_card_);
  result_card_->hide();
  right->addWidget(result_card_);
  table_card_ = card(QStringLiteral("ttsCard"), 14);
  auto* tl = new QVBoxLayout(table_card_);
  model_ = new SegmentTableModel;
  model_->setParent(this);
  model_->on_gender = [this](int row, const QString& gender) { change_gender(row, gender); };
  model_->on_text = [this](int row, const QString& text) { update_text(row, text); };
  delegate_ = new SegmentDelegate(this);
  delegate_->on_play = [this](int row) { play_preview(row); };
  delegate_->on_retry = [this](int row) {
    if (run_->segment(static_cast<std::size_t>(row)).status != tts::SegmentStatus::Error) return;
    // The single-segment retry blocks on its requests: off the UI thread.
    tts::TtsRun* r = run_.get();
    run_in_background(
        this, [r, row] { r->retry_single(static_cast<std::size_t>(row)); return 0; },
        [this](int) { update_button_states(); }, [](const std::string&) {});
  };
  table_ = make_segment_table(model_, delegate_, table_card_);
  tl->addWidget(table_);
  table_card_->hide();
  right->addWidget(table_card_);
  right->addStretch();
  row->addLayout(right, 1);

  load_settings();
  loading_settings_ = false;
  connect_settings_controls();
  update_button_states();
}

// A language change: the texts this screen composes from its state, again in the new language.
void TtsGeneratorView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  refresh_file_card();
  if (!run_->busy()) update_button_states();
  // The Time heading's room follows its text.
  const QFontMetrics header(table_->horizontalHeader()->font());
  const QString time = model_->headerData(SegmentTableModel::Time, Qt::Horizontal, Qt::DisplayRole).toString();
  table_->setColumnWidth(SegmentTableModel::Time, std::max(64, header.horizontalAdvance(time) + 28));
}

// Below this width the two columns stand one above the other, so the segment table keeps
// every column readable at the window's minimum size.
void TtsGeneratorView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool stacked = width() < 980;
  columns_->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  if (stacked) {
    config_card_->setMinimumWidth(0);
    config_card_->setMaximumWidth(QWIDGETSIZE_MAX);
  } else {
    config_card_->setFixedWidth(380);
  }
  columns_->setAlignment(config_card_, stacked ? Qt::Alignment() : Qt::AlignTop);
}

void TtsGeneratorView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reread_settings();
  if (stored_keys_ && stored_keys_->state() == StoredSecret::State::failed) {
    stored_keys_->load();
    show_keyring_state();
  }
}

bool TtsGeneratorView::work_in_progress() const { return run_->work_in_progress() || merging_; }

bool TtsGeneratorView::work_only_in_memory() const {
  // Voiced segments or edits the last file read or merged does not hold.
  return !work_in_progress() && run_->size() > 0 && run_->revision() != saved_revision_;
}

TtsGeneratorView::~TtsGeneratorView() {
  feed_->detach();
  run_->set_events({});
  run_->stop();
  run_->wait();
  release_player();
}

QString TtsGeneratorView::snack_text() const { return SnackBar::last_text(this); }
QString TtsGeneratorView::status_text() const { return status_label_->text(); }

QWidget* TtsGeneratorView::build_config_card() {
  auto* c = card(QStringLiteral("ttsCard"), 14);
  auto* l = new QVBoxLayout(c);
  auto* title_row = new QHBoxLayout;
  title_row->addWidget(icon_label(QStringLiteral("tune"), 22, color("accent_purple")));
  auto* title = keyed<QLabel>(tr_key("ttsGenerator.configuration", "Configuration"));
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:16px;"));
  title_row->addWidget(title);
  title_row->addStretch();
  l->addLayout(title_row);
  settings_notice_ = store_notice_label(QStringLiteral("ttsSettingsNotice"), c);
  // A path longer than the 380-wide column must not widen the label past it: its lines are
  // laid out at the column's width, so none is cut off below.
  settings_notice_->setMinimumWidth(1);
  settings_notice_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  l->addWidget(settings_notice_);
  settings_way_out_ = settings_way_out(
      QStringLiteral("ttsSettingsWayOut"), c, [this] { return cache_dir_ / settings::tts_generator_file_name; }, {},
      [this] {
        settings_stamp_.reset();
        reread_settings();
      });
  l->addWidget(settings_way_out_);
  auto* keys_row = new QHBoxLayout;
  keys_row->addWidget(keyed<QLabel>(tr_key("ttsGenerator.apiKey", "API Keys")));
  keys_row->addStretch();
  key_chip_ = chip(tr_key("ttsGenerator.nKeys", "%1 keys").arg(0), "accent_purple");
  keys_row->addWidget(key_chip_);
  l->addLayout(keys_row);
  keys_edit_ = new QPlainTextEdit;
  set_placeholder(keys_edit_, tr_key("ttsGenerator.apiKeysLabel", "Paste API Keys (one per line)"));
  keys_edit_->setFixedHeight(90);
  // Masked until revealed: the text is drawn in the background colour.
  keys_edit_->setStyleSheet(QStringLiteral("QPlainTextEdit{color:transparent;}"));
  l->addWidget(keys_edit_);
  keyring_state_ = keyed<QLabel>(keyring_loading_text());
  keyring_state_->setObjectName(QStringLiteral("keyringState"));
  keyring_state_->setWordWrap(true);
  keyring_state_->setStyleSheet(QStringLiteral("color:%1;").arg(themed("text_secondary")));
  l->addWidget(keyring_state_);
  reveal_btn_ = keyed<QPushButton>(QStringLiteral("👁 ") + tr_key("ttsGenerator.showKeys", "Show keys"));
  reveal_btn_->setCheckable(true);
  connect(reveal_btn_, &QPushButton::toggled, this, [this](bool on) {
    keys_edit_->setStyleSheet(on ? QString() : QStringLiteral("QPlainTextEdit{color:transparent;}"));
    set_text(reveal_btn_, on ? QStringLiteral("🙈 ") + tr_key("ttsGenerator.hideKeys", "Hide keys") : QStringLiteral("👁 ") + tr_key("ttsGenerator.showKeys", "Show keys"));
  });
  l->addWidget(reveal_btn_);
  // During a run a key added joins at once: one typed in is taken when the typing pauses,
  // not at each of its letters (each would be tried, refused and blocked).
  keys_pause_ = new QTimer(this);
  keys_pause_->setSingleShot(true);
  keys_pause_->setInterval(600);
  connect(keys_pause_, &QTimer::timeout, this, [this] { parse_api_keys(); });
  connect(keys_edit_, &QPlainTextEdit::textChanged, this, [this] {
    if (run_->busy())
      keys_pause_->start();
    else
      parse_api_keys();
  });
  // The blocked-keys dialog waits while the user types here.
  keys_edit_->installEventFilter(this);
  blocked_btn_ = colored_button(QString(), "warning");
  blocked_btn_->hide();
  connect(blocked_btn_, &QPushButton::clicked, this, [this] { show_blocked_keys_dialog(); });
  l->addWidget(blocked_btn_);

  auto* merge_box = new QFrame;
  merge_box->setObjectName(QStringLiteral("ttsMergeCard"));
  auto* ml = new QVBoxLayout(merge_box);
  auto* merge_title = keyed<QLabel>(tr_key("ttsGenerator.smartMergeSettings", "Smart Merge Settings"));
  merge_title->setStyleSheet(QStringLiteral("font-weight:bold;"));
  ml->addWidget(merge_title);
  ml->addWidget(keyed<QLabel>(tr_key("ttsGenerator.mergeStrategy", "Merge Strategy")));
  strategy_combo_ = new QComboBox;
  add_item(strategy_combo_, tr_key("ttsGenerator.noMerge", "No Merge (Original)"), "none");
  add_item(strategy_combo_, tr_key("ttsGenerator.simpleMerge", "Simple (Length-based)"), "simple");
  add_item(strategy_combo_, tr_key("ttsGenerator.sentenceMerge", "By Sentence (Punctuation)"), "sentence");
  add_item(strategy_combo_, tr_key("ttsGenerator.smartMerge", "Smart NLP (Recommended)"), "smart");
  strategy_combo_->setCurrentIndex(3);
  ml->addWidget(strategy_combo_);
  auto slider_row = [&](const Tr& caption, int lo, int hi, int step, QSlider*& slider, QLabel*& value) {
    auto* r = new QHBoxLayout;
    r->addWidget(keyed<QLabel>(caption));
    slider = new QSlider(Qt::Horizontal);
    slider->setRange(lo, hi);
    slider->setSingleStep(step);
    slider->setPageStep(step);
    r->addWidget(slider, 1);
    value = new QLabel;
    // Room for the widest value, so a longer translation of "chars" is never cut.
    value->setMinimumWidth(value->fontMetrics().horizontalAdvance(QStringLiteral("300 ") + tr_text("ttsGenerator.chars", "chars")) + 4);
    r->addWidget(value);
    ml->addLayout(r);
  };
  slider_row(tr_key("ttsGenerator.minLength", "Min Length:"), 10, 50, 5, min_slider_, min_value_);
  slider_row(tr_key("ttsGenerator.maxLength", "Max Length:"), 100, 300, 20, max_slider_, max_value_);
  slider_row(tr_key("ttsGenerator.maxGap", "Max Gap:"), 1, 10, 1, gap_slider_, gap_value_);  // half seconds
  // The switch's caption wraps inside the 380-wide column, so it is a label of its own.
  gender_switch_ = new QCheckBox;
  gender_switch_->setProperty("switch", true);  // the theme's switch, whose off state shows
  set_accessible_name(gender_switch_, tr_key("ttsGenerator.respectGender", "Respect Gender (don't merge different genders)"));
  auto* gender_row = new QHBoxLayout;
  gender_row->addWidget(gender_switch_, 0, Qt::AlignTop);
  auto* gender_caption = keyed<QLabel>(tr_key("ttsGenerator.respectGender", "Respect Gender (don't merge different genders)"));
  gender_caption->setWordWrap(true);
  gender_row->addWidget(gender_caption, 1);
  ml->addLayout(gender_row);
  l->addWidget(merge_box);

  auto voice_combo = [&](const Tr& caption, std::string_view gender, QComboBox*& combo) {
    l->addWidget(keyed<QLabel>(caption));
    combo = new QComboBox;
    for (const auto& v : tts::gemini_voices_for(gender)) combo->addItem(qstr(v.label), qstr(v.value));
    l->addWidget(combo);
  };
  voice_combo(tr_key("ttsGenerator.defaultMaleVoice", "Default Male Voice"), "male", male_combo_);
  voice_combo(tr_key("ttsGenerator.defaultFemaleVoice", "Default Female Voice"), "female", female_combo_);
  auto* info = keyed<QLabel>(tr_key("ttsGenerator.smartMergeInfo",
                                  "Smart Merge: Combines short phrases into natural sentences, reducing API calls."));
  info->setWordWrap(true);
  info->setStyleSheet(QStringLiteral("color:%1;").arg(themed("text_muted")));
  l->addWidget(info);
  l->addStretch();
  return c;
}

QWidget* TtsGeneratorView::build_file_card() {
  auto* c = card(QStringLiteral("ttsCard"), 14);
  auto* l = new QVBoxLayout(c);
  auto* title_row = new QHBoxLayout;
  title_row->addWidget(icon_label(QStringLiteral("description"), 22, color("accent_blue")));
  auto* title = keyed<QLabel>(tr_key("ttsGenerator.fileProcessing", "File Processing"));
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:16px;"));
  title_row->addWidget(title);
  title_row->addStretch();
  l->addLayout(title_row);
  auto* select = colored_button(tr_key("ttsGenerator.selectFile", "Select SRT/JSON File"), "accent_blue");
  connect(select, &QPushButton::clicked, this, [this] {
    QString f = QFileDialog::getOpenFileName(this, tr_text("ttsGenerator.selectSubtitleFile", "Select Subtitle File"), QString(),
                                             tr_text("ttsGenerator.subtitlesSrtJson", "Subtitles (*.srt *.json)"));
    if (!f.isEmpty()) load_file(f.toStdString());
  });
  l->addWidget(select);
  file_card_ = new QFrame;
  file_card_->setObjectName(QStringLiteral("ttsFileCard"));
  // Name, chips and the reading line each take a row of the card and give way inside it (the
  // name cut in its middle with the whole on hover, the line wrapping), so a long name never
  // widens the page past the window.
  auto* fl = new QVBoxLayout(file_card_);
  file_name_label_ = new ElidedLabel(QString());
  file_name_label_->setObjectName(QStringLiteral("ttsFileName"));
  file_name_label_->set_elide_mode(Qt::ElideMiddle);
  file_name_label_->setStyleSheet(QStringLiteral("font-weight:bold;"));
  fl->addWidget(file_name_label_);
  auto* chips = new QHBoxLayout;
  original_chip_ = chip(QString(), "accent_blue");
  merged_chip_ = chip(QString(), "success");
  chips->addWidget(original_chip_);
  chips->addWidget(merged_chip_);
  chips->addStretch();
  fl->addLayout(chips);
  auto* unit_row = new QHBoxLayout;
  unit_line_ = new QLabel;
  unit_line_->setObjectName(QStringLiteral("ttsUnitLine"));
  unit_line_->setWordWrap(true);
  unit_row->addWidget(unit_line_, 1);
  // Where the reading is open the user picks the unit, and the file is read again in it.
  unit_choice_ = new QComboBox;
  unit_choice_->setObjectName(QStringLiteral("ttsUnitChoice"));
  add_item(unit_choice_, tr_key("ttsGenerator.unitSeconds", "Seconds"), tts::kTimeUnits[0]);
  add_item(unit_choice_, tr_key("ttsGenerator.unitMilliseconds", "Milliseconds"), tts::kTimeUnits[1]);
  add_item(unit_choice_, tr_key("ttsGenerator.unitMicroseconds", "Microseconds"), tts::kTimeUnits[2]);
  add_item(unit_choice_, tr_key("ttsGenerator.unitTicks", "100 ns ticks"), tts::kTimeUnits[3]);
  set_tooltip(unit_choice_, tr_key("ttsGenerator.unitChoiceTip", "Read the file's times in another unit"));
  connect(unit_choice_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    const double to_ms = unit_choice_->itemData(index).toDouble();
    if (to_ms != time_reading_.to_ms) load_file(file_dir_ / file_name_, to_ms);
  });
  unit_row->addWidget(unit_choice_, 0, Qt::AlignTop);
  fl->addLayout(unit_row);
  file_card_->hide();
  l->addWidget(file_card_);
  preview_merge_btn_ = keyed<QPushButton>(tr_key("ttsGenerator.previewMerge", "Preview Merge"));
  preview_merge_btn_->hide();
  connect(preview_merge_btn_, &QPushButton::clicked, this, [this] {
    auto n = tts::analyze_subtitles(original_).count;
    auto m = tts::analyze_subtitles(run_->segments()).count;
    QDialog d(this);
    set_window_title(&d, tr_key("ttsGenerator.mergePreview", "Merge Preview"));
    d.setFixedWidth(600);
    auto* dl = new QVBoxLayout(&d);
    auto* chips = new QHBoxLayout;
    chips->addWidget(chip(tr_key("ttsGenerator.originalSegments", "Original: %1 segments").arg(n), "accent_blue"));
    chips->addWidget(chip(tr_key("ttsGenerator.mergedSegments", "Merged: %1 segments").arg(m), "success"));
    chips->addWidget(chip(tr_key("ttsGenerator.reduction", "Reduction: %1%").arg(tts::calculate_merge_reduction(n, m)), "accent_purple"));
    chips->addStretch();
    dl->addLayout(chips);
    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background:%1;").arg(themed("bg_hover")));
    dl->addWidget(line);
    dl->addWidget(keyed<QLabel>(Tr::plain(QStringLiteral("<b>%1</b>")).arg(tr_key("ttsGenerator.sampleMerged", "Sample Merged Segments:"))));
    auto segs = run_->segments();
    for (std::size_t i = 0; i < segs.size() && i < 5; ++i) {
      const auto& sg = segs[i];
      auto* head = new QHBoxLayout;
      head->addWidget(icon_label(QStringLiteral("merge"), 16, color("accent_purple")));
      head->addWidget(keyed<QLabel>(tr_key("ttsGenerator.partsMerged", "%1 parts merged | %2s")
                                     .arg(sg.original_count)
                                     .arg(sg.duration_seconds(), 0, 'f', 1)));
      head->addStretch();
      dl->addLayout(head);
      QString text = qstr(text::left(sg.text, 80));
      if (text::length(sg.text) > 80) text += QStringLiteral("...");
      auto* body = new QLabel(text);
      body->setWordWrap(true);
      body->setStyleSheet(QStringLiteral("color:%1;").arg(themed("text_secondary")));
      dl->addWidget(body);
    }
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    auto* close = keyed<QPushButton>(tr_key("ttsGenerator.close", "Close"));
    auto* apply = colored_button(tr_key("ttsGenerator.applyMerge", "Apply Merge"), "accent_purple");
    actions->addWidget(close);
    actions->addWidget(apply);
    dl->addLayout(actions);
    connect(close, &QPushButton::clicked, &d, &QDialog::reject);
    connect(apply, &QPushButton::clicked, &d, &QDialog::accept);
    // During a run the list is not cut again: nothing is said to be applied.
    if (d.exec() == QDialog::Accepted && !work_in_progress() &&
        remerge_asking(tr_text("ttsGenerator.applyMerge", "Apply Merge"))) {
      SnackBar::show_message(this, tr_key("ttsGenerator.appliedMerge", "Applied %1 merge").arg(qstr(tts::to_string(strategy_))), SnackKind::Success);
    }
  });
  l->addWidget(preview_merge_btn_);
  auto* buttons = new QHBoxLayout;
  start_btn_ = colored_button(tr_key("ttsGenerator.startTTS", "Start TTS"), "accent_purple");
  connect(start_btn_, &QPushButton::clicked, this, [this] {
    if (start_btn_->property("form").toString() == QLatin1String("retry"))
      start_run(true);
    else
      show_output_settings_dialog();
  });
  stop_btn_ = colored_button(tr_key("common.stop", "Stop"), "error");
  stop_btn_->hide();
  connect(stop_btn_, &QPushButton::clicked, this, [this] { stop_processing(); });
  merge_btn_ = colored_button(tr_key("ttsGenerator.mergeAudio", "Merge Audio"), "success");
  connect(merge_btn_, &QPushButton::clicked, this, [this] { merge_audio(); });
  buttons->addWidget(start_btn_);
  buttons->addWidget(stop_btn_);
  buttons->addWidget(merge_btn_);
  l->addLayout(buttons);
  progress_box_ = new QWidget;
  auto* pl = new QVBoxLayout(progress_box_);
  status_label_ = new QLabel;
  status_label_->setWordWrap(true);  // a merge error names a whole path
  auto* pr = new QHBoxLayout;
  progress_bar_ = new QProgressBar;
  progress_bar_->setRange(0, 1000);
  progress_bar_->setTextVisible(false);
  percent_label_ = new QLabel(QStringLiteral("0%"));
  percent_label_->setMinimumWidth(44);
  percent_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  pr->addWidget(progress_bar_, 1);
  pr->addWidget(percent_label_);
  pl->addWidget(status_label_);
  pl->addLayout(pr);
  progress_box_->hide();
  l->addWidget(progress_box_);
  return c;
}

// ---- settings -------------------------------------------------------------------------

void TtsGeneratorView::take_settings(const settings::TtsGeneratorRead& file) {
  const std::filesystem::path path = cache_dir_ / settings::tts_generator_file_name;
  for (const auto& problem : file.problems) log::console("Error loading settings: " + problem);
  if (file.unreadable) log::console("Error loading settings: " + path.string() + ": " + file.unreadable->error);
  // Told on the screen too, in the words every screen uses: which file, and where its copy is,
  // or which of its settings are at their defaults now.
  settings_unreadable_ = file.unreadable.has_value();
  if (file.unreadable) set_text(settings_notice_, settings_unreadable_text(path, file.unreadable->copy));
  else if (!file.problems.empty()) set_text(settings_notice_, settings_fell_back_text(path, file.problems));
  settings_notice_->setVisible(file.unreadable || !file.problems.empty());
  settings_way_out_->setVisible(file.unreadable.has_value());
  // A change whose save was refused (the file did not parse then) is the user's and stays over
  // what the file holds now: the next save writes it, since it differs from what was read.
  const settings::TtsGeneratorSettings& was = read_settings_;
  // At construction nothing shown is the user's yet.
  const bool first = loading_settings_;
  const settings::TtsGeneratorSettings& now = file.settings;
  settings::TtsGeneratorSettings next = now;
  const auto take = [&](auto& shown, const auto& read, const auto& from_file, auto& next_read) {
    if (first || shown == read) {
      shown = from_file;
    } else if (file.unreadable) {
      // The defaults of a file that does not parse are no read of it: the change stays the
      // user's until a file that parses is read, even where it equals a default.
      next_read = read;
    }
  };
  take(strategy_, was.merge_strategy, now.merge_strategy, next.merge_strategy);
  take(config_.min_text_length, was.merge_config.min_text_length, now.merge_config.min_text_length, next.merge_config.min_text_length);
  take(config_.max_text_length, was.merge_config.max_text_length, now.merge_config.max_text_length, next.merge_config.max_text_length);
  take(config_.max_gap_seconds, was.merge_config.max_gap_seconds, now.merge_config.max_gap_seconds, next.merge_config.max_gap_seconds);
  take(config_.respect_gender, was.merge_config.respect_gender, now.merge_config.respect_gender, next.merge_config.respect_gender);
  take(male_voice_, was.default_male_voice, now.default_male_voice, next.default_male_voice);
  take(female_voice_, was.default_female_voice, now.default_female_voice, next.default_female_voice);
  read_settings_ = next;
  {
    const QSignalBlocker b1(strategy_combo_), b2(min_slider_), b3(max_slider_), b4(gap_slider_), b5(gender_switch_),
        b6(male_combo_), b7(female_combo_);
    show_settings_values();
  }
  run_->set_voices(male_voice_, female_voice_);
}

void TtsGeneratorView::reread_settings() {
  const std::filesystem::path path = cache_dir_ / settings::tts_generator_file_name;
  if (!stored_keys_ || !changed_since(settings_stamp_, path)) return;
  settings_stamp_ = file_stamp(path);
  take_settings(settings::read_tts_generator(path));
}

void TtsGeneratorView::load_settings() {
  const std::filesystem::path path = cache_dir_ / settings::tts_generator_file_name;
  settings_stamp_ = file_stamp(path);  // before the read: a change during it shows
  auto file = settings::read_tts_generator(path);
  legacy_keys_ = file.legacy_api_keys;
  take_settings(file);
  // The keys come from the credential store on the I/O pool; the form shows meanwhile.
  stored_keys_ = new StoredSecret(kKeysEntry, nullptr, this);
  connect(stored_keys_, &StoredSecret::loaded, this, [this](const QString& value) { on_keys_loaded(to_std(value)); });
  connect(stored_keys_, &StoredSecret::failed, this, [this] { show_keyring_state(); });
  connect(stored_keys_, &StoredSecret::still_waiting, this, [this] { show_keyring_state(); });
  show_keyring_state();
  stored_keys_->load();
}

void TtsGeneratorView::on_keys_loaded(std::string keys) {
  const std::filesystem::path path = cache_dir_ / settings::tts_generator_file_name;
  show_keyring_state();
  // The old copy is the keys of the account that owns what was kept before accounts: another
  // account neither sees nor moves it.
  if (!stored_keys_->owns_old_copies()) legacy_keys_.reset();
  // The keys an older settings file holds stand for an empty entry until they are moved.
  const bool take_legacy = legacy_keys_ && !legacy_keys_->empty() && text::strip(keys).empty();
  if (take_legacy) keys = text::join(*legacy_keys_, "\n");
  // Keys typed while the stored ones were unknown join them: nothing stored is replaced.
  const bool typed = keys_typed_;
  keys_typed_ = false;
  if (typed) {
    keys_pause_->stop();
    keys = keys_joined(keys, to_std(keys_edit_->toPlainText()));
  }
  loading_settings_ = true;
  keys_edit_->setPlainText(qstr(keys));
  keys_edit_->moveCursor(QTextCursor::End);  // the user may still be typing: the next letter goes on the end
  loading_settings_ = false;
  if (typed) parse_api_keys();
  if (legacy_keys_ && !take_legacy) settings::drop_tts_generator_legacy_keys(path);
  if (!take_legacy) {
    save_keys();
    return;
  }
  // The old copy goes only once the store holds the keys.
  stored_keys_->store(joined_keys(), [path](const SecretResult& res) {
    if (res.ok) settings::drop_tts_generator_legacy_keys(path);
    else log::console("Error saving settings: " + res.error);
  });
}

void TtsGeneratorView::show_keyring_state() {
  const auto state = stored_keys_->state();
  const bool loaded = state == StoredSecret::State::loaded;
  keyring_state_->setVisible(!loaded);
  set_text(keyring_state_, stored_keys_->state_text(keys_typed_));
  keyring_state_->setStyleSheet(QStringLiteral("color:%1;").arg(themed(state == StoredSecret::State::failed ? "warning" : "text_secondary")));
  // Not "0 keys" for keys that were never read.
  key_chip_->setVisible(loaded || !run_->keys().empty());
}

std::string TtsGeneratorView::joined_keys() const {
  std::string keys;
  for (const auto& k : run_->keys()) keys += (keys.empty() ? "" : "\n") + k.value;
  return keys;
}

// The controls show the settings read; no handler is connected yet, so nothing is copied
// back or saved while they are set.
void TtsGeneratorView::show_settings_values() {
  const Tr chars = tr_key("ttsGenerator.chars", "chars");
  strategy_combo_->setCurrentIndex(static_cast<int>(strategy_));
  min_slider_->setValue(config_.min_text_length);
  max_slider_->setValue(config_.max_text_length);
  gap_slider_->setValue(static_cast<int>(config_.max_gap_seconds * 2 + 0.5));
  gender_switch_->setChecked(config_.respect_gender);
  set_text(min_value_, Tr::plain(QStringLiteral("%1 ").arg(config_.min_text_length)) + chars);
  set_text(max_value_, Tr::plain(QStringLiteral("%1 ").arg(config_.max_text_length)) + chars);
  gap_value_->setText(QStringLiteral("%1s").arg(config_.max_gap_seconds));
  if (int i = male_combo_->findData(qstr(male_voice_)); i >= 0) male_combo_->setCurrentIndex(i);
  if (int i = female_combo_->findData(qstr(female_voice_)); i >= 0) female_combo_->setCurrentIndex(i);
}

void TtsGeneratorView::connect_settings_controls() {
  connect(strategy_combo_, &QComboBox::currentIndexChanged, this, [this](int i) {
    strategy_ = static_cast<tts::MergeStrategy>(i);
    merge_settings_changed();
  });
  // Each control changes its own member only.
  auto on_merge_value = [this] {
    show_settings_values();
    // Dragged over voiced work, the question waits for the handle to be let go: one question
    // for the drag, not one at each step.
    for (QSlider* s : {min_slider_, max_slider_, gap_slider_})
      if (s->isSliderDown() && would_lose_work()) return;
    merge_settings_changed();
  };
  connect(min_slider_, &QSlider::valueChanged, this, [this, on_merge_value](int v) {
    config_.min_text_length = v;
    on_merge_value();
  });
  connect(max_slider_, &QSlider::valueChanged, this, [this, on_merge_value](int v) {
    config_.max_text_length = v;
    on_merge_value();
  });
  connect(gap_slider_, &QSlider::valueChanged, this, [this, on_merge_value](int v) {
    config_.max_gap_seconds = v / 2.0;
    on_merge_value();
  });
  for (QSlider* s : {min_slider_, max_slider_, gap_slider_})
    connect(s, &QSlider::sliderReleased, this, [this] { merge_settings_changed(); });
  connect(gender_switch_, &QCheckBox::toggled, this, [this, on_merge_value](bool on) {
    config_.respect_gender = on;
    on_merge_value();
  });
  for (const auto& voice : {std::pair{male_combo_, &male_voice_}, std::pair{female_combo_, &female_voice_}}) {
    QComboBox* combo = voice.first;
    std::string* target = voice.second;
    connect(combo, &QComboBox::currentIndexChanged, this, [this, combo, target](int) {
      *target = to_std(combo->currentData().toString());
      run_->set_voices(male_voice_, female_voice_);
      save_settings();
    });
  }
}

void TtsGeneratorView::save_settings() {
  if (loading_settings_) return;
  std::string error;
  const std::filesystem::path path = cache_dir_ / settings::tts_generator_file_name;
  const settings::TtsGeneratorSettings shown{strategy_, config_, male_voice_, female_voice_};
  // Only what the user changed goes over the file as it holds it now.
  const bool saved = settings::save_tts_generator(path, shown, read_settings_, &error);
  if (saved) {
    read_settings_ = shown;
    settings_stamp_.reset();  // our own write: the next look reads what the file holds
  }
  const QString reason =
      !saved && settings::not_writable(path, nlohmann::ordered_json::object()) ? settings_not_written_text(path).text() : qstr(error);
  report_save(this, saved, settings_save_failed_,
              tr_text("ttsGenerator.errorSavingSettings", "Error saving settings: ") + reason);
  save_keys();
}

// Only a change of keys that were read goes to the store (on the I/O pool), not every step
// of a slider, and never the empty field of a read that failed.
void TtsGeneratorView::save_keys() {
  if (loading_settings_ || !stored_keys_) return;
  stored_keys_->store(joined_keys(), [this](const SecretResult& res) {
    // The store holds what the user left: an old copy must not bring back keys deleted.
    if (res.ok && legacy_keys_) {
      settings::drop_tts_generator_legacy_keys(cache_dir_ / settings::tts_generator_file_name);
      legacy_keys_.reset();
    }
    if (!res.ok) log::console("Error saving settings: " + res.error);
    report_save(this, res.ok, keys_save_failed_,
                tr_text("ttsGenerator.errorSavingApiKeys", "Error saving API keys: ") + qstr(res.error));
  });
}

void TtsGeneratorView::parse_api_keys() {
  std::vector<std::string> keys;
  for (const auto& line : text::splitlines(text::strip(to_std(keys_edit_->toPlainText())))) {
    auto k = text::strip(line);
    if (!k.empty()) keys.push_back(k);
  }
  // Every edit gives the keys a fresh state; during a run a key cut from the box stops being
  // used and a key added joins.
  run_->set_keys(keys, true);
  if (!loading_settings_ && stored_keys_ && !stored_keys_->loaded_ok()) keys_typed_ = true;
  if (stored_keys_) show_keyring_state();
  // A key pasted twice is one key.
  const auto distinct = std::set<std::string>(keys.begin(), keys.end()).size();
  set_text(key_chip_, distinct == 1 ? tr_key("ttsGenerator.oneKey", "%1 key").arg(distinct) : tr_key("ttsGenerator.nKeys", "%1 keys").arg(distinct));
  update_button_states();
  save_settings();
}

// ---- segments -------------------------------------------------------------------------

void TtsGeneratorView::load_file(const std::filesystem::path& path, std::optional<double> to_ms) {
  try {
    // The one subtitle file reader of the core: encodings and formats as every reader takes them.
    tts::TimeReading reading;
    std::vector<tts::Subtitle> parsed = tts::parse_subtitle_file(path, &reading, to_ms);
    // The merge into a file ends the run: its result belongs to the list it reads.
    if (work_in_progress()) throw Error::invalid_input("a run is in progress");
    // A file without one readable cue is no success: nothing can be voiced from it, and the
    // segments loaded before stay.
    if (parsed.empty()) {
      SnackBar::show_message(this, tr_key("ttsGenerator.noSegmentFound", "No segment found in %1").arg(qstr(path.filename().string())), SnackKind::Warning);
      return;
    }
    if (work_only_in_memory() &&
        !confirm_replacing(this, tr_text("ttsGenerator.replaceVoiced", "The voiced segments and edits of %1 are in no merged file yet, and lost if you go on.").arg(qstr(file_name_)),
                           tr_text("ttsGenerator.loadAnyway", "Load %1").arg(qstr(path.filename().string())),
                           /*says_where=*/true))
      return;
    file_name_ = path.filename().string();
    file_dir_ = std::filesystem::absolute(path).parent_path();
    original_ = std::move(parsed);
    time_reading_ = reading;
    start_new_job();
    apply_merge();
    SnackBar::show_message(this, tr_key("ttsGenerator.loadedSegments", "Loaded %1: %2 segments").arg(qstr(file_name_)).arg(original_.size()), SnackKind::Success);
    get_analytics().track_event("tts_generator", "files_processed");
  } catch (const std::exception& e) {
    SnackBar::show_message(this, tr_key("ttsGenerator.errorLoadingFile", "Error loading file: ") + qstr(e.what()), SnackKind::Error);
  }
}

// A new file is a new job: the output name, the merged file and its result card belonged
// to the last one.
void TtsGeneratorView::start_new_job() {
  job_started_ = false;
  output_filename_.clear();
  merged_path_.reset();
  release_player();
  result_card_->hide();
  progress_box_->hide();
  status_label_->clear();
  status_shows_merge_ = false;
  show_progress(0);
}

void TtsGeneratorView::apply_merge(std::optional<std::vector<tts::Subtitle>> cut) {
  if (original_.empty() && file_name_.empty()) return;
  auto merged = cut ? std::move(*cut) : tts::merge_subtitles(original_, strategy_, config_);
  // Made from the file read alone: nothing of the new list lives only here yet.
  if (run_->set_segments(merged)) {
    saved_revision_ = run_->revision();
    merged_from_ = std::move(merged);
  }
  applied_strategy_ = strategy_;
  applied_config_ = config_;
  refresh_file_card();
  refresh_table();
  update_button_states();
}

namespace {

// Two merges that cut the file into the same segments: the same ids, times, texts, genders
// and parts (statuses and audio are the run's, not the cut's).
bool same_cut(const std::vector<tts::Subtitle>& a, const std::vector<tts::Subtitle>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const tts::Subtitle& x, const tts::Subtitle& y) {
    return x.id == y.id && x.start_time == y.start_time && x.end_time == y.end_time && x.text == y.text &&
           x.gender == y.gender && x.style == y.style && x.original_count == y.original_count &&
           x.merged_ids == y.merged_ids;
  });
}

}  // namespace

bool TtsGeneratorView::would_lose_work() const {
  if (original_.empty() || run_->work_in_progress() || !work_only_in_memory()) return false;
  return !same_cut(tts::merge_subtitles(original_, strategy_, config_), merged_from_);
}

bool TtsGeneratorView::remerge_asking(const QString& action) {
  if (original_.empty()) return true;
  // During a run (or its merge into a file) the list stays; the new settings apply at the next re-merge.
  if (work_in_progress()) return true;
  auto merged = tts::merge_subtitles(original_, strategy_, config_);
  // The same cut keeps the list as it stands, voiced segments and edits with it.
  if (same_cut(merged, merged_from_)) return true;
  if (work_only_in_memory() &&
      !confirm_replacing(this,
                         tr_text("ttsGenerator.replaceVoiced", "The voiced segments and edits of %1 are in no merged file yet, and lost if you go on.").arg(qstr(file_name_)),
                         action, /*says_where=*/true))
    return false;
  apply_merge(std::move(merged));
  return true;
}

void TtsGeneratorView::merge_settings_changed() {
  // During a run the list stays and the settings are only stored: they cut the list at the
  // next re-merge, and a list kept then brings the controls back to the cut it has.
  // A merge into a file counts: the voiced list it reads is not in the file yet.
  if (work_in_progress()) {
    save_settings();
    return;
  }
  if (remerge_asking(tr_text("ttsGenerator.mergeAgain", "Merge segments again"))) {
    applied_strategy_ = strategy_;
    applied_config_ = config_;
    save_settings();
    return;
  }
  // Kept: the controls go back to the settings the list was merged with.
  strategy_ = applied_strategy_;
  config_ = applied_config_;
  const QSignalBlocker b1(strategy_combo_), b2(min_slider_), b3(max_slider_), b4(gap_slider_), b5(gender_switch_);
  show_settings_values();
  // The file too: a setting stored during a run is no longer what the screen shows.
  save_settings();
}

void TtsGeneratorView::refresh_file_card() {
  auto n = static_cast<long long>(original_.size());
  auto m = static_cast<long long>(run_->size());
  bool has = m > 0;
  file_card_->setVisible(has);
  preview_merge_btn_->setVisible(has);
  table_card_->setVisible(has);
  file_name_label_->set_full_text(qstr(file_name_));
  set_text(original_chip_, tr_key("ttsGenerator.originalSegments", "Original: %1 segments").arg(n));
  merged_chip_->setVisible(m != n);
  set_text(merged_chip_, tr_key("ttsGenerator.mergedSegments2", "Merged: %1 segments (-%2%)").arg(m).arg(tts::calculate_merge_reduction(n, m)));
  // Where the file's times read as speech in more than one unit, the unit taken and the
  // length it gives, so a misreading shows before anything is voiced.
  unit_line_->setVisible(time_reading_.open);
  unit_choice_->setVisible(time_reading_.open);
  if (time_reading_.open) {
    unit_choice_->setCurrentIndex(unit_choice_->findData(time_reading_.to_ms));
    double last_ms = 0;
    for (const auto& s : original_) last_ms = std::max({last_ms, s.start_time, s.end_time});
    const Tr unit = time_reading_.to_ms >= 1000 ? tr_key("ttsGenerator.readAsSeconds", "Read as seconds: %1")
                    : time_reading_.to_ms >= 1     ? tr_key("ttsGenerator.readAsMilliseconds", "Read as milliseconds: %1")
                    : time_reading_.to_ms >= 0.001 ? tr_key("ttsGenerator.readAsMicroseconds", "Read as microseconds: %1")
                                                   : tr_key("ttsGenerator.readAsTicks", "Read as 100 ns ticks: %1");
    set_text(unit_line_, unit.arg(format_media_length(last_ms / 1000)));
  }
}

void TtsGeneratorView::refresh_table() {
  std::vector<SegmentRow> rows;
  rows.reserve(run_->size());
  run_->for_each_segment([&rows](std::size_t, const tts::Subtitle& s) { rows.push_back(SegmentRow::of(s)); });
  model_->set_rows(std::move(rows));
}

// One segment's change repaints its own row.
void TtsGeneratorView::refresh_row(int row) {
  if (row < 0 || row >= model_->rowCount()) return;
  model_->set_row(row, SegmentRow::of(run_->segment(static_cast<std::size_t>(row))));
  // "Merge Audio" follows the done segments during a run too (a merge joins what is done).
  if (model_->row(row).state == SegmentState::Done && !merging_) merge_btn_->setEnabled(true);
  if (!run_->busy()) update_button_states();
}

void TtsGeneratorView::change_gender(int row, const QString& gender) {
  bool ok = run_->edit_segment(static_cast<std::size_t>(row), [&](tts::Subtitle& s) {
    s.gender = to_std(gender);
    if (s.status == tts::SegmentStatus::Done) {
      s.status = tts::SegmentStatus::Idle;
      s.audio_bytes.clear();
      auto it = previews_.find(s.id);
      if (it != previews_.end()) {
        std::error_code ec;
        std::filesystem::remove(it->second, ec);
        previews_.erase(it);
      }
    }
  });
  if (!ok) return;
  refresh_row(row);
  update_button_states();
  SnackBar::show_message(this, tr_key("ttsGenerator.segmentVoiceChangedTo", "Segment %1 voice changed to %2").arg(run_->segment(row).id).arg(gender), SnackKind::Info);
}

void TtsGeneratorView::update_text(int row, const QString& text) {
  std::string t = text::strip(to_std(text));
  if (t.empty() || t == run_->segment(row).text) {
    refresh_row(row);
    return;
  }
  run_->edit_segment(static_cast<std::size_t>(row), [&](tts::Subtitle& s) {
    s.text = t;
    if (s.status == tts::SegmentStatus::Done) {
      s.status = tts::SegmentStatus::Idle;
      s.audio_bytes.clear();
      previews_.erase(s.id);
    }
  });
  refresh_row(row);
  update_button_states();
}

void TtsGeneratorView::play_preview(int row) {
  auto s = run_->segment(static_cast<std::size_t>(row));
  if (s.audio_bytes.empty()) {
    SnackBar::show_message(this, tr_key("ttsGenerator.noAudioAvailable", "No audio available"), SnackKind::Warning);
    return;
  }
  try {
    auto it = previews_.find(s.id);
    if (it == previews_.end()) {
      QTemporaryFile f(QDir::tempPath() + QStringLiteral("/tts_preview_%1_XXXXXX.wav").arg(s.id));
      f.setAutoRemove(false);
      if (!f.open()) throw Error::internal(to_std(f.errorString()));
      f.write(s.audio_bytes.data(), static_cast<qint64>(s.audio_bytes.size()));
      f.close();
      it = previews_.emplace(s.id, f.fileName().toStdString()).first;
    }
    if (!audio_output_available()) {
      SnackBar::show_message(this, tr_key("ttsGenerator.noAudioOutput", "No audio output"), SnackKind::Warning);
      return;
    }
    if (preview_player_) preview_player_->deleteLater();
    preview_player_ = new QMediaPlayer(this);
    preview_out_ = new QAudioOutput(preview_player_);
    preview_out_->setVolume(1.0);
    preview_player_->setAudioOutput(preview_out_);
    set_local_source(preview_player_, it->second);
    preview_player_->play();
    SnackBar::show_message(this, tr_key("ttsGenerator.playingSegment", "Playing segment %1...").arg(s.id), SnackKind::Info);
  } catch (const std::exception& e) {
    SnackBar::show_message(this, tr_key("ttsGenerator.playError", "Play error: ") + qstr(e.what()), SnackKind::Error);
  }
}

// ---- buttons and run ------------------------------------------------------------------

void TtsGeneratorView::update_button_states() {
  const auto& segs = model_->rows();
  auto keys = run_->keys();
  bool usable = std::any_of(keys.begin(), keys.end(), [](const tts::ApiKeyStatus& k) { return k.can_use(); });
  bool leftover = std::any_of(segs.begin(), segs.end(), [](const SegmentRow& s) {
    return s.state == SegmentState::Idle || s.state == SegmentState::Queued || s.state == SegmentState::Error;
  });
  bool any_done = std::any_of(segs.begin(), segs.end(), [](const SegmentRow& s) { return s.state == SegmentState::Done; });
  if (run_->busy()) {
    start_btn_->setProperty("form", "running");
    set_text(start_btn_, tr_key("ttsGenerator.processing", "Processing..."));
    start_btn_->setEnabled(false);
  } else if (job_started_ && leftover) {
    start_btn_->setProperty("form", "retry");
    set_text(start_btn_, QStringLiteral("↻ ") + tr_key("ttsGenerator.retryRemaining", "Retry Remaining"));
    start_btn_->setEnabled(usable);
  } else {
    start_btn_->setProperty("form", "start");
    set_text(start_btn_, QStringLiteral("▶ ") + tr_key("ttsGenerator.startTTS", "Start TTS"));
    start_btn_->setEnabled(!segs.empty() && usable);
  }
  merge_btn_->setEnabled(any_done && !merging_);
  auto n = tracker_->errors().size();
  blocked_btn_->setVisible(n > 0);
  set_text(blocked_btn_, tr_key("ttsGenerator.listQuotaLimitKey", "🚫 List quota limit key (%1)").arg(n));
}

void TtsGeneratorView::start_with_output(const QString& name, const QString& format, const QString& dir) {
  output_filename_ = to_std(name);
  output_format_ = to_std(format);
  output_dir_ = to_std(dir);
  // Every segment is voiced already: no request is needed, the voice-over is joined into
  // the file just asked for.
  if (run_->size() > 0 && !run_->work_in_progress() && run_->report().outcome == tts::RunReport::Outcome::AllDone) {
    progress_box_->show();
    show_progress(run_->progress());
    const Tr text = tr_key("ttsGenerator.allVoicedMerging", "All %1 segments are voiced already: merging them into %2")
                        .arg(run_->size())
                        .arg(qstr(output_path().string()));
    set_text(status_label_, text);
    SnackBar::show_message(this, text, SnackKind::Info);
    merge_ends_run_ = true;
    merge_audio();
    return;
  }
  start_run(false);
}

void TtsGeneratorView::start_run(bool retry) {
  status_shows_merge_ = false;
  auto finished = [feed = feed_](const tts::RunReport& r) {
    feed->post([&r](TtsRunEvents& e) {
      e.report = r;
      return true;
    });
  };
  tts::StartResult res = retry ? run_->start_retry(finished) : run_->start(finished);
  if (res.blocked > 0) SnackBar::show_message(this, tr_key("ttsGenerator.keysBlockedCooldown", "%1 key(s) blocked (24h cooldown)").arg(res.blocked), SnackKind::Warning);
  if (!res.started) {
    if (res.usable == 0)
      SnackBar::show_message(this, tr_key("ttsGenerator.noApiKeysAvailable", "No API keys available! All keys are blocked or invalid."), SnackKind::Error);
    return;
  }
  has_run_once_ = true;
  job_started_ = true;
  stop_btn_->show();
  progress_box_->show();
  show_progress(run_->progress());
  set_text(status_label_, tr_key("ttsGenerator.processingWithKeyS", "Processing with %1 key(s)...").arg(res.usable));
  refresh_table();
  update_button_states();
}

void TtsGeneratorView::stop_processing() {
  run_->stop();
  refresh_table();
  stop_btn_->hide();
  update_button_states();
  SnackBar::show_message(this, tr_key("ttsGenerator.processingStopped", "Processing stopped."), SnackKind::Warning);
  set_text(status_label_, tr_key("ttsGenerator.processingStopped", "Processing stopped."));
}

void TtsGeneratorView::show_progress(double p) {
  progress_bar_->setValue(static_cast<int>(p * 1000));
  percent_label_->setText(QStringLiteral("%1%").arg(static_cast<int>(p * 100)));
}

void TtsGeneratorView::show_status(const tts::RunStatus& s) {
  // A worker of a stopped or ended run may still post one; the line then keeps the outcome.
  if (!run_->processing()) return;
  using K = tts::RunStatus::Kind;
  switch (s.kind) {
    case K::Processing: set_text(status_label_, tr_key("ttsGenerator.processingWithKeyS", "Processing with %1 key(s)...").arg(s.count)); break;
    case K::Backoff:
      set_text(status_label_, tr_key("ttsGenerator.keyWaitingBackoffS", "Key %1... waiting backoff %2s...").arg(qstr(s.key_prefix)).arg(s.count));
      break;
    case K::Overloaded:
      set_text(status_label_, tr_key("ttsGenerator.keyOverloadedBackoffS", "Key %1... overloaded. Backoff %2s.").arg(qstr(s.key_prefix)).arg(s.count));
      break;
    case K::RateLimit: set_text(status_label_, tr_key("ttsGenerator.rateLimitTryingOther", "Rate limit, trying other keys...")); break;
  }
}

void TtsGeneratorView::show_notice(const tts::RetryNotice& n) {
  using K = tts::RetryNotice::Kind;
  switch (n.kind) {
    case K::RateLimit:
      SnackBar::show_message(this, tr_key("ttsGenerator.rateLimitWaitingS", "Rate limit. Waiting %1s... (retry %2/5)").arg(n.number).arg(n.attempt), SnackKind::Warning);
      break;
    case K::Timeout:
      SnackBar::show_message(this, tr_key("ttsGenerator.timeoutTryingDifferentKey", "Timeout. Trying different key... (retry %1/5)").arg(n.attempt), SnackKind::Warning);
      break;
    case K::QuotaBlocked: SnackBar::show_message(this, tr_key("ttsGenerator.keyQuotaExceededBlocked", "Key %1... quota exceeded. Blocked.").arg(qstr(n.text)), SnackKind::Error); break;
    case K::AuthBlocked: SnackBar::show_message(this, tr_key("ttsGenerator.keyInvalidBlocked", "Key %1... invalid. Blocked.").arg(qstr(n.text)), SnackKind::Error); break;
    case K::Overloaded:
      SnackBar::show_message(this, tr_key("ttsGenerator.keyOverloadedBackoffS2", "Key %1... overloaded. Backoff %2s. Trying next key.").arg(qstr(n.text)).arg(n.number),
                             SnackKind::Warning);
      break;
    case K::Error: SnackBar::show_message(this, tr_key("ttsGenerator.error", "Error: ") + qstr(n.text), SnackKind::Error); break;
    case K::Regenerated:
      SnackBar::show_message(this, tr_key("ttsGenerator.segmentRegeneratedSuccessfully", "Segment %1 regenerated successfully!").arg(n.number), SnackKind::Success);
      break;
    case K::FailedAfter: SnackBar::show_message(this, tr_key("ttsGenerator.segmentFailedAfterRetries", "Segment %1 failed after 5 retries").arg(n.number), SnackKind::Error); break;
    case K::AllKeysBlocked:
      if (run_->keys().empty())
        SnackBar::show_message(this, tr_key("ttsGenerator.noKeyLeft", "No API key left: add one to retry."), SnackKind::Warning);
      else
        show_all_keys_blocked_dialog();
      break;
  }
  if (n.kind == K::Regenerated && run_->report().outcome == tts::RunReport::Outcome::AllDone && !run_->busy()) {
    show_result_card(false);
    SnackBar::show_message(this, tr_key("ttsGenerator.allSegmentsDoneYou", "All segments done! You can now merge audio."), SnackKind::Success);
  }
}

// In the order the run made them: its rows, then where it is, then what it said, then its end.
void TtsGeneratorView::show_run_events(TtsRunEvents batch) {
  std::sort(batch.rows.begin(), batch.rows.end());
  batch.rows.erase(std::unique(batch.rows.begin(), batch.rows.end()), batch.rows.end());
  for (auto row : batch.rows) refresh_row(static_cast<int>(row));
  if (batch.progress) show_progress(*batch.progress);
  if (batch.status) show_status(*batch.status);
  for (const auto& n : batch.notices) show_notice(n);
  if (batch.report) on_report(*batch.report);
}

void TtsGeneratorView::on_report(const tts::RunReport& r) {
  stop_btn_->hide();
  refresh_table();
  show_progress(run_->progress());
  update_button_states();
  // The status line ends on the report's own text, like the snack bar.
  auto report = [this](const Tr& text, SnackKind kind) {
    set_text(status_label_, text);
    SnackBar::show_message(this, text, kind);
  };
  using O = tts::RunReport::Outcome;
  switch (r.outcome) {
    case O::AllDone:
      report(tr_key("ttsGenerator.allDoneAutoMerging", "All done! Auto-merging..."), SnackKind::Success);
      merge_ends_run_ = true;
      merge_audio();
      break;
    case O::AllKeysBlocked:
      report(tr_key("ttsGenerator.stoppedAllKeysBlocked", "Stopped: All keys blocked. %1 done, %2 pending.").arg(r.done).arg(r.pending), SnackKind::Error);
      show_all_keys_blocked_dialog();
      break;
    case O::NoKeys:
      // No key was blocked: the key field was emptied. Typing a key and Retry Remaining goes on.
      report(tr_key("ttsGenerator.pausedNoKeys", "Paused: no API key left. %1 done, %2 pending.").arg(r.done).arg(r.pending), SnackKind::Warning);
      break;
    case O::Paused:
      report(tr_key("ttsGenerator.pausedDonePendingErrors", "Paused: %1 done, %2 pending, %3 errors").arg(r.done).arg(r.pending).arg(r.errors), SnackKind::Warning);
      break;
    case O::Completed:
      report(tr_key("ttsGenerator.completedDoneErrors", "Completed: %1 done, %2 errors").arg(r.done).arg(r.errors), SnackKind::Info);
      break;
  }
}

void TtsGeneratorView::show_output_settings_dialog() {
  QDialog d(this);
  d.setObjectName(QStringLiteral("outputSettingsDialog"));
  set_window_title(&d, tr_key("ttsGenerator.outputSettings", "Output Settings"));
  d.setFixedWidth(450);
  auto* l = new QVBoxLayout(&d);
  l->addWidget(keyed<QLabel>(tr_key("ttsGenerator.configureOutputSettingsBefore", "Configure output settings before starting TTS:")));
  auto* form = new QFormLayout;
  std::string stem = std::filesystem::path(file_name_).stem().string();
  auto* name = new QLineEdit(qstr(stem.empty() ? "output" : stem));
  auto* format = new QComboBox;
  add_item(format, tr_key("ttsGenerator.wavUncompressed", "WAV (Uncompressed)"), "wav");
  add_item(format, tr_key("ttsGenerator.mp3Compressed", "MP3 (Compressed)"), "mp3");
  format->setCurrentIndex(output_format_ == "mp3" ? 1 : 0);
  auto* dir = new QLineEdit(qstr(output_dir_.empty() ? default_output_dir().string() : output_dir_));
  // Chosen through the folder button only: no frame, no focus, so it does not look like a
  // field to type in.
  dir->setReadOnly(true);
  dir->setFrame(false);
  dir->setFocusPolicy(Qt::NoFocus);
  // The window's style sheet boxes every line edit; this one is plain text beside its button.
  dir->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; color: %1; }")
                         .arg(color_hex("text_secondary")));
  auto* browse = new QPushButton(QStringLiteral("📁"));
  browse->setAutoDefault(false);
  set_tooltip(browse, tr_key("ttsGenerator.browse", "Browse..."));
  connect(browse, &QPushButton::clicked, &d, [&] {
    QString f = QFileDialog::getExistingDirectory(&d, tr_text("ttsGenerator.selectOutputDirectory", "Select Output Directory"), dir->text());
    if (!f.isEmpty()) {
      dir->setText(f);
      output_dir_ = to_std(f);
    }
  });
  auto* dir_row = new QHBoxLayout;
  dir_row->addWidget(dir, 1);
  dir_row->addWidget(browse);
  form->addRow(tr_text("ttsGenerator.outputFileName", "Output File Name"), name);
  form->addRow(tr_text("ttsGenerator.audioFormat", "Audio Format"), format);
  form->addRow(tr_text("ttsGenerator.outputDirectory", "Output Directory"), dir_row);
  l->addLayout(form);
  l->addWidget(keyed<QLabel>(tr_key("ttsGenerator.fileSegments", "File: %1\nSegments: %2").arg(qstr(file_name_)).arg(run_->size())));
  auto* buttons = new QHBoxLayout;
  auto* cancel = keyed<QPushButton>(tr_key("ttsGenerator.cancel", "Cancel"));
  auto* start = colored_button(QStringLiteral("▶ ") + tr_key("ttsGenerator.startTTS", "Start TTS"), "success");
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(start);
  l->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, &d, &QDialog::reject);
  connect(start, &QPushButton::clicked, &d, &QDialog::accept);
  // Enter starts, as the dialog is for.
  cancel->setAutoDefault(false);
  start->setDefault(true);
  if (d.exec() != QDialog::Accepted) return;
  QString n = name->text().isEmpty() ? qstr(stem.empty() ? "output" : stem) : name->text();
  start_with_output(n, format->currentData().toString(), dir->text());
}

void TtsGeneratorView::show_blocked_keys_dialog() {
  auto entries = tracker_->get_all_errors();
  QDialog d(this);
  auto* l = new QVBoxLayout(&d);
  bool reopen = false;
  if (entries.empty()) {
    set_window_title(&d, tr_key("ttsGenerator.blockedKeys", "🚫 Blocked Keys"));
    l->addWidget(keyed<QLabel>(QStringLiteral("✔ ") + tr_key("ttsGenerator.noBlockedKeys", "No blocked keys!")));
    l->addWidget(keyed<QLabel>(tr_key("ttsGenerator.allYourApiKeys", "All your API keys are available for use.")));
  } else {
    set_window_title(&d, tr_key("ttsGenerator.blockedKeys2", "Blocked Keys (%1)").arg(entries.size()));
    d.setFixedWidth(650);
    auto* info = keyed<QLabel>(tr_key("ttsGenerator.blockedInfo", "These keys are blocked for 24 hours after encountering errors. They will "
                                              "automatically become available after the cooldown expires."));
    info->setWordWrap(true);
    l->addWidget(info);
    auto* table = new QTableWidget(static_cast<int>(entries.size()), 5);
    table->setObjectName(QStringLiteral("blockedKeysTable"));
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    set_header_labels(table, {tr_key("ttsGenerator.colKey", "Key"), tr_key("ttsGenerator.colError", "Error"), tr_key("ttsGenerator.colReason", "Reason"),
                                      tr_key("ttsGenerator.colCooldown", "Cooldown"), Tr()});
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
      const auto& e = entries[static_cast<std::size_t>(i)];
      auto* key = new QTableWidgetItem(qstr(e.key_hash));
      key->setFont(QFont(QStringLiteral("monospace")));
      table->setItem(i, 0, key);
      auto* code = chip(qstr(e.error_code), "error");
      code->setAlignment(Qt::AlignCenter);
      table->setCellWidget(i, 1, code);
      table->setItem(i, 2, new QTableWidgetItem(qstr(e.error_reason)));
      auto remaining = tracker_->get_remaining_time(e.key_digest);
      table->setItem(i, 3, new QTableWidgetItem(remaining ? qstr(*remaining) : tr_text("ttsGenerator.expired", "Expired")));
      auto* del = new QPushButton(icon("delete", 18, color("error")), QString());
      set_tooltip(del, tr_key("ttsGenerator.removeFromBlocked", "Remove from blocked list"));
      del->setFlat(true);
      std::string digest = e.key_digest;
      connect(del, &QPushButton::clicked, &d, [&, digest] {
        tracker_->clear_key(digest);
        SnackBar::show_message(this, tr_key("ttsGenerator.keyUnblocked", "Key unblocked!"), SnackKind::Success);
        reopen = true;
        d.accept();
      });
      table->setCellWidget(i, 4, del);
    }
    l->addWidget(table);
    auto* clear = keyed<QPushButton>(tr_key("ttsGenerator.clearAll", "Clear All"));
    connect(clear, &QPushButton::clicked, &d, [&] {
      for (const auto& e : tracker_->errors()) tracker_->clear_key(e.key_digest);
      SnackBar::show_message(this, tr_key("ttsGenerator.allKeysUnblocked", "All keys unblocked!"), SnackKind::Success);
      d.accept();
    });
    l->addWidget(clear);
  }
  auto* close = keyed<QPushButton>(tr_key("ttsGenerator.close", "Close"));
  connect(close, &QPushButton::clicked, &d, &QDialog::reject);
  l->addWidget(close);
  d.exec();
  update_button_states();
  if (reopen) show_blocked_keys_dialog();
}

bool TtsGeneratorView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == keys_edit_ && event->type() == QEvent::FocusOut && blocked_dialog_waits_) {
    blocked_dialog_waits_ = false;
    // Keys typed meanwhile may have made it moot.
    if (run_->usable_keys().empty() && !run_->keys().empty())
      QTimer::singleShot(0, this, [this] { show_all_keys_blocked_dialog(); });
  }
  return QWidget::eventFilter(watched, event);
}

void TtsGeneratorView::show_all_keys_blocked_dialog() {
  // A modal opened while the user types a key would take the letters that follow: it waits
  // until the field is left (the status line and the snack bar already say it).
  if (keys_edit_->hasFocus()) {
    blocked_dialog_waits_ = true;
    return;
  }
  QDialog d(this);
  d.setObjectName(QStringLiteral("allKeysBlockedDialog"));
  d.setModal(true);
  d.setFixedWidth(500);
  set_window_title(&d, QStringLiteral("⚠ ") + tr_key("ttsGenerator.allKeysBlocked", "All API Keys Blocked!"));
  auto* l = new QVBoxLayout(&d);
  auto* t = keyed<QLabel>(QStringLiteral("⚠ ") + tr_key("ttsGenerator.allKeysBlocked", "All API Keys Blocked!"));
  t->setStyleSheet(QStringLiteral("color:%1;font-weight:bold;").arg(themed("error")));
  l->addWidget(t);
  auto* msg = keyed<QLabel>(tr_key("ttsGenerator.allApiKeysHave", "All %1 API keys have been blocked due to errors (rate limits, timeouts, etc.).")
                             .arg(run_->all_keys_blocked_count()));
  msg->setWordWrap(true);
  l->addWidget(msg);
  l->addWidget(keyed<QLabel>(Tr::plain(QStringLiteral("<b>%1</b>")).arg(tr_key("ttsGenerator.options", "Options:"))));
  l->addWidget(keyed<QLabel>(QStringLiteral("• ") + tr_key("ttsGenerator.optionWait", "Wait 24 hours for keys to automatically unblock") +
                          QStringLiteral("\n• ") + tr_key("ttsGenerator.optionAddKeys", "Add new API keys in the configuration") +
                          QStringLiteral("\n• ") + tr_key("ttsGenerator.optionClear", "Clear blocked keys manually (not recommended)")));
  auto* row = new QHBoxLayout;
  auto* view = keyed<QPushButton>(tr_key("ttsGenerator.viewBlockedKeys", "View Blocked Keys"));
  auto* ok = keyed<QPushButton>(tr_key("ttsGenerator.ok", "OK"));
  row->addStretch();
  row->addWidget(view);
  row->addWidget(ok);
  l->addLayout(row);
  bool open_blocked = false;
  connect(view, &QPushButton::clicked, &d, [&] { open_blocked = true; d.accept(); });
  connect(ok, &QPushButton::clicked, &d, &QDialog::accept);
  // Opened from a finished run: do not block the event loop of the caller's caller.
  d.exec();
  if (open_blocked) show_blocked_keys_dialog();
}

// ---- output ---------------------------------------------------------------------------

std::filesystem::path TtsGeneratorView::output_path() const {
  std::string name = output_filename_;
  if (name.empty()) name = std::filesystem::path(file_name_).stem().string();
  if (name.empty()) name = "output";
  std::string format = output_format_.empty() ? "wav" : output_format_;
  std::filesystem::path dir = output_dir_.empty() ? default_output_dir() : std::filesystem::path(output_dir_);
  return dir / (name + "." + format);
}

// Beside the subtitle file the voice-over is made from, where the user finds it; never the
// studio's hidden cache folder.
std::filesystem::path TtsGeneratorView::default_output_dir() const {
  if (!file_dir_.empty()) return file_dir_;
  return std::filesystem::path(to_std(QDir::homePath()));
}

void TtsGeneratorView::merge_audio() {
  const bool ends_run = std::exchange(merge_ends_run_, false);
  if (merging_) return;
  merging_ = true;
  update_button_states();
  auto segs = run_->segments();
  int done = 0, with_audio = 0;
  for (const auto& s : segs) {
    if (s.status != tts::SegmentStatus::Done) continue;
    ++done;
    if (!s.audio_bytes.empty()) ++with_audio;
  }
  // After "All done! Auto-merging..." the status line says how the merge went, and a merge
  // after one whose outcome it shows replaces that outcome: the line shows the last only.
  auto merge_status = [this, ends_run](const Tr& text) {
    if (!ends_run && !status_shows_merge_) return;
    set_text(status_label_, text);
    status_shows_merge_ = true;
  };
  if (with_audio == 0) {
    const Tr none = tr_key("ttsGenerator.noAudioToMerge", "No audio to merge! (%1 done but no audio bytes)").arg(done);
    SnackBar::show_message(this, none, SnackKind::Warning);
    merge_status(none);
    merging_ = false;
    update_button_states();
    return;
  }
  auto path = output_path();
  const std::uint64_t merged_revision = run_->revision();
  // The player holds the file open: let it go before the merge rewrites it.
  release_player();
  run_in_background(
      this,
      [segs = std::move(segs), path] {
        tts::AudioMerger merger(100);
        return merger.merge_from_subtitles(segs, path);
      },
      [this, with_audio, merge_status, merged_revision](const std::optional<tts::SubtitleMergeResult>& result) {
        merging_ = false;
        if (!result) {
          const Tr none = tr_key("ttsGenerator.noAudioToMerge2", "No audio to merge!");
          SnackBar::show_message(this, none, SnackKind::Warning);
          merge_status(none);
        } else {
          merged_path_ = result->path;
          // The file holds the list as it was when the merge began: the list shown now
          // only when nothing replaced or changed it meanwhile.
          if (run_->revision() == merged_revision) saved_revision_ = merged_revision;
          get_analytics().track_event("tts_generator", "merge_runs");
          get_analytics().track_event("tts_generator", "audio_generated", with_audio);
          show_result_card(true);
          Tr text = tr_key("ttsGenerator.mergedSuccessfullySavedTo", "Merged successfully! Saved to: ") + qstr(result->path.string());
          int problems = result->skipped + result->short_audio;
          if (problems > 0)
            text = text + QStringLiteral(" (%1 segment(s) skipped or short)").arg(problems);
          SnackBar::show_message(this, text, problems > 0 ? SnackKind::Warning : SnackKind::Success);
          merge_status(text);
          play_merged();
        }
        update_button_states();
      },
      [this, merge_status](const std::string& error) {
        merging_ = false;
        log::console("Merge error: " + error);
        // The card of an earlier merged file would stand beside this failure as if it were
        // its result: the screen shows this outcome only.
        merged_path_.reset();
        release_player();
        result_card_->hide();
        const Tr failed = tr_key("ttsGenerator.mergeError", "Merge error: ") + qstr(error);
        SnackBar::show_message(this, failed, SnackKind::Error);
        merge_status(failed);
        update_button_states();
      });
}

void TtsGeneratorView::release_player() {
  if (player_) {
    player_->stop();
    player_->setSource(QUrl());
    player_->deleteLater();
    player_ = nullptr;
    audio_out_ = nullptr;
  }
}

void TtsGeneratorView::show_result_card(bool merged) {
  while (auto* item = result_layout_->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    if (auto* lay = item->layout()) {
      while (auto* sub = lay->takeAt(0)) {
        if (sub->widget()) sub->widget()->deleteLater();
        delete sub;
      }
    }
    delete item;
  }
  play_btn_ = nullptr;
  play_bar_ = nullptr;
  time_label_ = nullptr;
  auto* title = keyed<QLabel>(QStringLiteral("✔ ") + tr_key("ttsGenerator.finished", "Finished!"));
  title->setStyleSheet(QStringLiteral("color:%1;font-weight:bold;font-size:16px;").arg(themed("success")));
  result_layout_->addWidget(title);
  std::string format = output_format_.empty() ? "wav" : output_format_;
  if (merged && merged_path_) {
    auto path = *merged_path_;
    // A long location wraps after its slashes instead of widening the page past the window.
    QString location = qstr(path.string()).toHtmlEscaped();
    location.replace(QLatin1Char('/'), QStringLiteral("/&#8203;"));
    auto* info = keyed<QLabel>(Tr::plain(QStringLiteral("🎵 <b>%1</b><br>%2%3"))
                                   .arg(qstr(path.stem().string() + "." + format).toHtmlEscaped())
                                   .arg(tr_key("ttsGenerator.location", "Location: "))
                                   .arg(location));
    info->setObjectName(QStringLiteral("resultInfo"));
    info->setWordWrap(true);
    info->setToolTip(qstr(path.string()));
    result_layout_->addWidget(info);
    auto* prow = new QHBoxLayout;
    play_btn_ = colored_button(QStringLiteral("▶"), "accent_purple");
    play_btn_->setFixedSize(48, 48);
    set_tooltip(play_btn_, tr_key("ttsGenerator.play", "Play"));
    connect(play_btn_, &QPushButton::clicked, this, [this] {
      if (player_ && player_->playbackState() == QMediaPlayer::PlayingState) {
        player_->pause();
        play_btn_->setText(QStringLiteral("▶"));
      } else {
        play_merged();
      }
    });
    prow->addWidget(play_btn_);
    auto* col = new QVBoxLayout;
    col->addWidget(keyed<QLabel>(Tr::plain(QStringLiteral("<b>%1</b>")).arg(tr_key("ttsGenerator.previewAudio", "Preview Audio"))));
    play_bar_ = new QProgressBar;
    play_bar_->setRange(0, 1000);
    play_bar_->setTextVisible(false);
    col->addWidget(play_bar_);
    time_label_ = new QLabel(QStringLiteral("0:00 / 0:00"));
    col->addWidget(time_label_);
    prow->addLayout(col, 1);
    result_layout_->addLayout(prow);
  }
  auto* brow = new QHBoxLayout;
  auto* open = keyed<QPushButton>(tr_key("ttsGenerator.openOutputFolder", "Open Output Folder"));
  connect(open, &QPushButton::clicked, this, [this] {
    if (merged_path_) QDesktopServices::openUrl(QUrl::fromLocalFile(qstr(merged_path_->parent_path().string())));
  });
  auto upper = QString::fromStdString(format).toUpper();
  auto* copy = colored_button(merged ? tr_key("ttsGenerator.copy", "Copy ") + upper : tr_key("ttsGenerator.downloadWav", "Download WAV"), "accent_purple");
  connect(copy, &QPushButton::clicked, this, [this] {
    if (merged_path_ && std::filesystem::exists(*merged_path_))
      SnackBar::show_message(this, tr_key("ttsGenerator.audioSavedTo", "Audio saved to: ") + qstr(merged_path_->string()), SnackKind::Success);
  });
  brow->addWidget(open);
  brow->addWidget(copy);
  brow->addStretch();
  result_layout_->addLayout(brow);
  result_card_->show();
}

bool TtsGeneratorView::audio_output_available() const {
  if (options_.audio_output) return *options_.audio_output;
  return !QMediaDevices::defaultAudioOutput().isNull();
}

void TtsGeneratorView::play_merged() {
  if (!merged_path_ || !std::filesystem::exists(*merged_path_)) {
    SnackBar::show_message(this, tr_key("ttsGenerator.noMergedAudioTo", "No merged audio to play"), SnackKind::Warning);
    return;
  }
  // Without a sound device nothing would play: the player says so instead of sitting at 0:00.
  if (!audio_output_available()) {
    if (play_btn_) play_btn_->setEnabled(false);
    if (time_label_) set_text(time_label_, tr_key("ttsGenerator.noAudioOutput", "No audio output"));
    return;
  }
  if (player_ && player_->playbackState() == QMediaPlayer::PausedState) {
    player_->play();
  } else {
    release_player();
    player_ = new QMediaPlayer(this);
    audio_out_ = new QAudioOutput(player_);
    audio_out_->setVolume(1.0);
    player_->setAudioOutput(audio_out_);
    connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
      duration_ = ms / 1000.0;
      if (time_label_) time_label_->setText(QStringLiteral("0:00 / ") + format_play_time(duration_));
    });
    connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
      double pos = ms / 1000.0;
      if (duration_ > 0 && play_bar_ && time_label_) {
        play_bar_->setValue(static_cast<int>(std::min(1.0, pos / duration_) * 1000));
        time_label_->setText(format_play_time(pos) + " / " + format_play_time(duration_));
      }
    });
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus st) {
      if (st != QMediaPlayer::EndOfMedia) return;
      if (play_btn_) play_btn_->setText(QStringLiteral("▶"));
      if (play_bar_) play_bar_->setValue(0);
      if (time_label_) time_label_->setText(QStringLiteral("0:00 / ") + format_play_time(duration_));
    });
    set_local_source(player_, *merged_path_);
    player_->play();
  }
  if (play_btn_) play_btn_->setText(QStringLiteral("⏸"));
}

}  // namespace calderix::ui
