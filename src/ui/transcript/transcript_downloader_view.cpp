/*
 * Fetches the transcripts of pasted video links and lets the user copy them or save them as a ZIP
 * or as separate files. _on_fetch takes a snapshot of the links, language and proxy, and
 * _fetch_next then works through the links one at a time, each finished background call starting
 * the next until _end_run closes the run. Successful transcripts collect in results_ as raw
 * snippets, and a failed link gets an error row without stopping the run. The text is formatted
 * only on copying or saving, so a new format needs no new fetch. While fetching_ is set no second
 * run can start, and saving waits for the end of the run.
 */
#include "ui/transcript/transcript_downloader_view.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

#include "core/i18n.h"
#include "core/media/transcript_format.h"
#include "core/media/video_links.h"
#include "core/media/zip_archive.h"
#include "core/util/json_store.h"
#include "ui/components/async_call.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

namespace {

// Each pair is the code, then the label. The label is shown and the code is stored as the item's
// data, which language() reads back. Qt selects the first item added to an empty combo, so the
// order also sets the default.
const char* kLanguages[][2] = {{"ja", "Japanese"}, {"en", "English"},  {"vi", "Vietnamese"},
                               {"ko", "Korean"},   {"zh-Hans", "Chinese"}, {"es", "Spanish"},
                               {"fr", "French"},   {"de", "German"},   {"ru", "Russian"}};
// The code picks the output format and also serves as the file extension in _file_name.
const char* kFormats[][2] = {{"srt", "SRT"}, {"txt", "TXT"}, {"json", "JSON"}};

// A small turning arc while a run is going on.
class ProgressRing : public QWidget {
 public:
  explicit ProgressRing(QWidget* parent) : QWidget(parent) {
    setFixedSize(20, 20);
    timer_.setInterval(40);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      // 20 degrees every 40 ms makes 18 steps, or 720 ms, for a full turn.
      angle_ = (angle_ + 20) % 360;
      update();
    });
  }

 protected:
  // The timer runs only while the ring is shown, so showing or hiding the widget is all a caller
  // needs to do to start or stop it.
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color("accent_purple"), 2.5);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // QPainter counts in sixteenths of a degree, counter-clockwise, so the negative start angle
    // turns the ring clockwise. The arc spans 270 degrees and leaves a quarter open. The 2 px
    // inset keeps the 2.5 px pen inside the widget.
    p.drawArc(QRectF(2, 2, 16, 16), -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

// The frame must carry the same object name as the one passed here. Selecting by name keeps the
// border off the labels inside, since QLabel is itself a QFrame.
QString box_style(const QString& name) {
  return QStringLiteral("QFrame#%1 { background: %2; border: 1px solid #475569; border-radius: 10px; }")
      .arg(name, color_hex("bg_card"));
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: bold; color: #ffffff; background: transparent; border: none;"));
  return l;
}

// The plain overload does the styling; this one also hands the Tr itself to set_text, as the
// caption and action_button pairs below do.
QLabel* heading(const Tr& text, QWidget* parent) {
  auto* w = heading(text.text(), parent);
  set_text(w, text);
  return w;
}

QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("font-size: 12px; color: %1; background: transparent; border: none;")
                       .arg(color_hex("text_secondary")));
  return l;
}

QLabel* caption(const Tr& text, QWidget* parent) {
  auto* w = caption(text.text(), parent);
  set_text(w, text);
  return w;
}

// n must be the length of the array, because the pointer carries no size. Column 1 becomes the
// visible text and column 0 the item data.
QComboBox* dropdown(const char* const (*items)[2], size_t n, int width, QWidget* parent) {
  auto* c = make_dark_combo(width, parent);
  for (size_t i = 0; i < n; ++i) c->addItem(QString::fromUtf8(items[i][1]), QString::fromUtf8(items[i][0]));
  return c;
}

QPushButton* action_button(const QString& text, const char* icon_name, bool primary, QWidget* parent) {
  auto* b = new QPushButton(button_text(text), parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setIcon(icon(icon_name, 18, primary ? QColor("#ffffff") : color("text_primary")));
  b->setFixedHeight(40);
  const QString bg = primary ? color_hex("accent_purple") : color_hex("bg_hover");
  // The disabled colours matter here: the ZIP and folder buttons start disabled, and the fetch
  // button is disabled during a run.
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none; border-radius: 6px;"
                                  " font-size: 13px; font-weight: 600; padding: 0 16px; }"
                                  "QPushButton:hover { background: %2; }"
                                  "QPushButton:disabled { background: %3; color: %4; }")
                       .arg(bg, primary ? QStringLiteral("#8b5cf6") : QStringLiteral("#343a66"),
                            color_hex("bg_secondary"), color_hex("text_muted")));
  return b;
}

QPushButton* action_button(const Tr& text, const char* icon_name, bool primary, QWidget* parent) {
  auto* w = action_button(text.text(), icon_name, primary, parent);
  set_text(w, text);
  return w;
}

// The button has no text, so the tooltip is its only description. A radius of 15 on a 30 px square
// makes the hover background a circle.
QPushButton* icon_button(const char* icon_name, const Tr& tooltip, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setIcon(icon(icon_name, 18, color("text_secondary")));
  set_tooltip(b, tooltip);
  b->setCursor(Qt::PointingHandCursor);
  b->setFixedSize(30, 30);
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 15px; }"
                                  "QPushButton:hover { background: #3a3a3a; }"));
  return b;
}

}  // namespace

TranscriptDownloaderView::TranscriptDownloaderView(QWidget* parent, TranscriptDownloaderServices services)
    : QWidget(parent), services_(std::move(services)) {
  // Only the services the caller left empty get a default, so a caller can replace a file dialog
  // or the client with its own function. From here on the handlers call them without checking.
  if (!services_.make_client) services_.make_client = default_transcript_client_factory();
  if (!services_.save_zip_path)
    services_.save_zip_path = [](QWidget* p, const QString& suggested) {
      return QFileDialog::getSaveFileName(p, QString(), suggested, QStringLiteral("ZIP (*.zip)"));
    };
  if (!services_.pick_folder)
    services_.pick_folder = [](QWidget* p) {
      return QFileDialog::getExistingDirectory(p, QStringLiteral("Select folder to save files"));
    };
  if (!services_.open_url) services_.open_url = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
  _build();
}

// Gives the code kept as item data, such as "en", not the label. Both getters need _build to have
// created the dropdowns.
std::string TranscriptDownloaderView::language() const { return to_std(language_->currentData().toString()); }
std::string TranscriptDownloaderView::chosen_format() const { return to_std(format_->currentData().toString()); }

// Builds the page once, top to bottom. Only widgets that later calls change or read are kept as
// members; Qt's parent ownership frees all of them along with the view.
void TranscriptDownloaderView::_build() {
  setObjectName("transcriptDownloader");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("transcriptScroll");
  // Lets the content follow the width of the scroll area instead of keeping its own size.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea#transcriptScroll { background: transparent; border: none; }"));
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  content->setObjectName("transcriptContent");
  content->setStyleSheet(QStringLiteral("QWidget#transcriptContent { background: transparent; }"));
  scroll->setWidget(content);
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(16);

  // 1. Header.
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  header->addWidget(icon_label("CLOSED_CAPTION", 28, color("accent_purple"), content));
  auto* title = keyed<QLabel>(tr_key("transcriptDownloader.title"), content);
  title->setObjectName("title");
  title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold; color: #ffffff;"));
  header->addWidget(title);
  header->addStretch(1);
  auto* help = icon_button("HELP_OUTLINE", tr_key("transcriptDownloader.help"), content);
  help->setObjectName("helpButton");
  connect(help, &QPushButton::clicked, this, &TranscriptDownloaderView::_show_help);
  header->addWidget(help);
  col->addLayout(header);

  // 2. Input box.
  auto* input_box = new QFrame(content);
  input_box->setObjectName("inputBox");
  input_box->setStyleSheet(box_style("inputBox"));
  auto* in_col = new QVBoxLayout(input_box);
  in_col->setContentsMargins(15, 15, 15, 15);
  in_col->setSpacing(8);
  in_col->addWidget(heading(tr_key("transcriptDownloader.inputSection"), input_box));
  in_col->addWidget(caption(tr_key("transcriptDownloader.inputLabel"), input_box));
  input_ = new QPlainTextEdit(input_box);
  input_->setObjectName("linksInput");
  set_placeholder(input_, tr_key("transcriptDownloader.inputHint"));
  const int line = input_->fontMetrics().lineSpacing();
  // Keeps the box between 5 and 10 text lines plus 16 px: with a 17 px line that is 101 to 186 px.
  // Longer input scrolls inside it.
  input_->setMinimumHeight(5 * line + 16);
  input_->setMaximumHeight(10 * line + 16);
  input_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: #ffffff; border: 1px solid %2;"
                                       " border-radius: 6px; padding: 6px; font-size: 13px; }"
                                       "QPlainTextEdit:focus { border-color: %3; }")
                            .arg(color_hex("bg_primary"), color_hex("text_muted"), color_hex("accent_purple")));
  in_col->addWidget(input_);
  col->addWidget(input_box);

  // 3. Options box.
  auto* options_box = new QFrame(content);
  options_box->setObjectName("optionsBox");
  options_box->setStyleSheet(box_style("optionsBox"));
  auto* op_col = new QVBoxLayout(options_box);
  op_col->setContentsMargins(15, 15, 15, 15);
  op_col->setSpacing(10);
  op_col->addWidget(heading(tr_key("transcriptDownloader.optionsSection"), options_box));
  auto* op_row = new QHBoxLayout();
  op_row->setSpacing(16);
  // Captures by reference, so it may only be used while _build is running.
  auto labelled = [&](const Tr& label, QWidget* w) {
    auto* c = new QVBoxLayout();
    c->setSpacing(4);
    c->addWidget(caption(label, options_box));
    c->addWidget(w);
    op_row->addLayout(c);
  };
  language_ = dropdown(kLanguages, std::size(kLanguages), 150, options_box);
  language_->setObjectName("languageDropdown");
  labelled(tr_key("transcriptDownloader.language"), language_);
  format_ = dropdown(kFormats, std::size(kFormats), 120, options_box);
  format_->setObjectName("formatDropdown");
  labelled(tr_key("transcriptDownloader.format"), format_);
  proxy_toggle_ = make_text_button(tr_key("transcriptDownloader.showProxy", "Show Proxy"), QStringLiteral("accent_cyan"), options_box);
  proxy_toggle_->setObjectName("proxyToggle");
  proxy_toggle_->setIcon(icon("VPN_KEY", 18, color("accent_cyan")));
  connect(proxy_toggle_, &QPushButton::clicked, this, &TranscriptDownloaderView::_toggle_proxy);
  proxy_toggle_->setFixedHeight(36);  // level with the dropdowns beside it
  op_row->addWidget(proxy_toggle_, 0, Qt::AlignBottom);
  op_row->addStretch(1);
  op_col->addLayout(op_row);
  proxy_ = make_password_field(tr_key("transcriptDownloader.proxy"), options_box);
  proxy_->setObjectName("proxyField");
  // The placeholder shows the form of address expected, while the tooltip names the field.
  proxy_->setPlaceholderText(QStringLiteral("socks5://user:pass@ip:port"));
  set_tooltip(proxy_, tr_key("transcriptDownloader.proxy"));
  proxy_->setFixedWidth(350);
  proxy_->setFixedHeight(38);
  // An explicit hide keeps the field hidden when the page is shown, and gives _toggle_proxy its
  // starting state.
  proxy_->hide();
  op_col->addWidget(proxy_);
  col->addWidget(options_box);

  // 4. Action row.
  auto* actions = new QHBoxLayout();
  actions->setSpacing(10);
  fetch_btn_ = action_button(tr_key("transcriptDownloader.fetchBtn"), "DOWNLOAD", true, content);
  fetch_btn_->setObjectName("fetchButton");
  connect(fetch_btn_, &QPushButton::clicked, this, &TranscriptDownloaderView::_on_fetch);
  zip_btn_ = action_button(tr_key("transcriptDownloader.downloadBtn"), "ARCHIVE", false, content);
  zip_btn_->setObjectName("zipButton");
  // There is nothing to save yet; _end_run enables both save buttons once a run has brought in a
  // transcript.
  zip_btn_->setEnabled(false);
  connect(zip_btn_, &QPushButton::clicked, this, &TranscriptDownloaderView::_save_zip);
  folder_btn_ = action_button(tr_key("transcriptDownloader.saveZipFolder", "Save ZIP to Folder"), "FOLDER", false, content);
  folder_btn_->setObjectName("folderButton");
  folder_btn_->setEnabled(false);
  connect(folder_btn_, &QPushButton::clicked, this, &TranscriptDownloaderView::_save_folder);
  ring_ = new ProgressRing(content);
  ring_->setObjectName("progressRing");
  ring_->hide();
  actions->addWidget(fetch_btn_);
  actions->addWidget(zip_btn_);
  actions->addWidget(folder_btn_);
  actions->addWidget(ring_);
  actions->addStretch(1);
  col->addLayout(actions);

  // 5. Results box.
  results_box_ = new QFrame(content);
  results_box_->setObjectName("resultsBox");
  results_box_->setStyleSheet(box_style("resultsBox"));
  auto* res_col = new QVBoxLayout(results_box_);
  res_col->setContentsMargins(15, 15, 15, 15);
  res_col->setSpacing(8);
  res_col->addWidget(heading(tr_key("transcriptDownloader.results", "Results"), results_box_));
  auto* list_scroll = new QScrollArea(results_box_);
  list_scroll->setObjectName("resultsList");
  list_scroll->setWidgetResizable(true);
  // A fixed height makes long result lists scroll here instead of stretching the page.
  list_scroll->setFixedHeight(250);
  list_scroll->setStyleSheet(QStringLiteral("QScrollArea#resultsList { background: %1; border: 1px solid #475569;"
                                            " border-radius: 6px; }")
                                 .arg(color_hex("bg_primary")));
  auto* list = new QWidget(list_scroll);
  list->setObjectName("resultsRows");
  list->setStyleSheet(QStringLiteral("QWidget#resultsRows { background: transparent; }"));
  rows_ = new QVBoxLayout(list);
  rows_->setContentsMargins(6, 6, 6, 6);
  rows_->setSpacing(6);
  // This stretch stays the last item and packs the rows at the top. The row methods insert in
  // front of it, and _clear_rows leaves it in place.
  rows_->addStretch(1);
  list_scroll->setWidget(list);
  res_col->addWidget(list_scroll);
  results_box_->hide();
  col->addWidget(results_box_);
  col->addStretch(1);
}

void TranscriptDownloaderView::_toggle_proxy() {
  // isHidden() looks at the field's own state; isVisible() would also be false whenever a parent
  // is hidden. Hiding the field does not clear it, so an address typed earlier still goes into the
  // next run.
  const bool show = proxy_->isHidden();
  proxy_->setVisible(show);
  set_text(proxy_toggle_, show ? tr_key("transcriptDownloader.hideProxy", "Hide Proxy") : tr_key("transcriptDownloader.showProxy", "Show Proxy"));
}

void TranscriptDownloaderView::_show_help() {
  // Lives on the stack: exec() returns only when the dialog closes, and the widgets created in it
  // are destroyed with it.
  QDialog dialog(this);
  dialog.setObjectName("helpDialog");
  dialog.setModal(true);
  set_window_title(&dialog, tr_key("transcriptDownloader.helpTitle"));
  dialog.setFixedWidth(400);
  dialog.setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: #ffffff; font-size: 13px; }")
                           .arg(color_hex("bg_card")));
  auto* col = new QVBoxLayout(&dialog);
  col->setContentsMargins(20, 20, 20, 16);
  col->setSpacing(10);
  auto* title = keyed<QLabel>(tr_key("transcriptDownloader.helpTitle"), &dialog);
  title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
  title->setWordWrap(true);
  col->addWidget(title);
  // Needs the translation keys helpStep1 to helpStep5. The number is added here, outside the
  // translated text.
  for (int i = 1; i <= 5; ++i) {
    auto* step = keyed<QLabel>(Tr::plain(QStringLiteral("%1. %2")).arg(i).arg(tr_key("transcriptDownloader.helpStep" + std::to_string(i))), &dialog);
    step->setObjectName(QStringLiteral("helpStep%1").arg(i));
    step->setWordWrap(true);
    col->addWidget(step);
  }
  auto* ok = make_primary_button(QStringLiteral("OK"), &dialog);
  ok->setObjectName("helpOk");
  ok->setFixedSize(80, 34);
  connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(ok);
  col->addLayout(row);
  dialog.exec();
}

void TranscriptDownloaderView::_clear_rows() {
  // Stops at one item, the stretch: three rows and the stretch count 4, so three are taken out.
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    // takeAt() hands over the layout item but does not delete the widget, so both need freeing.
    // deleteLater() waits for the event loop, so a row is not destroyed in the middle of handling
    // its own event.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
}

void TranscriptDownloaderView::_on_fetch() {
  // The button is disabled during a run, and this check also covers calls that do not come from
  // the button.
  if (fetching_) return;
  fetching_ = true;
  fetch_btn_->setEnabled(false);
  zip_btn_->setEnabled(false);
  folder_btn_->setEnabled(false);
  ring_->show();
  // Results and rows are cleared together, so the list never shows a transcript that can no longer
  // be copied.
  results_.clear();
  _clear_rows();
  results_box_->show();

  // Language and proxy are fixed for the whole run; changing the controls halfway does not affect
  // the links still waiting.
  run_language_ = language();
  run_proxy_ = to_std(proxy_->text().trimmed());
  pending_ = media::find_video_links(to_std(input_->toPlainText()));
  next_index_ = 0;
  successes_ = 0;
  // With no links the controls are restored here. The save buttons stay disabled, since the
  // earlier results are already gone, and the signal still goes out with 0 so that a listener sees
  // the run end.
  if (pending_.empty()) {
    SnackBar::show_message(this, tr_key("transcriptDownloader.noValidUrls"));
    fetching_ = false;
    fetch_btn_->setEnabled(true);
    ring_->hide();
    results_box_->hide();
    emit fetch_finished(0);
    return;
  }
  _fetch_next();
}

// Starts at most one background call and returns; the loop goes round again only for links without
// an id. With three links of which the second has no id, the first call fetches link 1, its
// callback adds the error row for link 2 and starts link 3, and the callback after that reaches
// _end_run. The rows therefore follow the order of the links.
void TranscriptDownloaderView::_fetch_next() {
  while (next_index_ < pending_.size()) {
    const std::string link = pending_[next_index_++];
    auto id = media::find_video_id(link);
    if (!id) {
      _add_error_row(qstr(link), tr_key("transcriptDownloader.invalidId"));
      continue;
    }
    const std::string video_id = *id;
    // The worker gets copies and does not capture this, so it never touches the view's members
    // while the interface is using them.
    auto make_client = services_.make_client;
    auto language = run_language_;
    auto proxy = run_proxy_;
    // A failure told in the screen's words keeps its key: its row follows a change of language.
    struct Outcome {
      std::vector<media::TranscriptSnippet> snippets;
      std::optional<std::pair<std::string, std::string>> failure;  // key, detail
    };
    run_in_background(
        this,
        [make_client, video_id, language, proxy] {
          try {
            return Outcome{fetch_screen_transcript(make_client, video_id, language, proxy), std::nullopt};
          } catch (const TranscriptScreenError& e) {
            // Returned as a value, because the error callback below receives only a string and the
            // translation key would be lost.
            return Outcome{{}, std::pair(e.key(), e.detail())};
          }
        },
        [this, video_id](const Outcome& got) {
          if (got.failure) {
            const auto& [key, detail] = *got.failure;
            // The detail follows a colon only when there is one, so an error without detail shows
            // just its translated text.
            _add_error_row(qstr(video_id), tr_key(key) + (detail.empty() ? QString() : QStringLiteral(": ") + qstr(detail)));
            _fetch_next();
            return;
          }
          results_.push_back({video_id, got.snippets});
          // A new transcript makes the results unsaved again, whatever was saved before.
          saved_ = false;
          _add_result_row(results_.back());
          ++successes_;
          _fetch_next();
        },
        [this, video_id](const std::string& error) {
          // Other errors have no key, so their text is shown as it comes. The run still goes on to
          // the next link.
          _add_error_row(qstr(video_id), Tr::plain(qstr(error)));
          _fetch_next();
        });
    // The callbacks continue from here; going on with the loop would start several calls at once.
    return;
  }
  _end_run();
}

void TranscriptDownloaderView::_end_run() {
  fetching_ = false;
  fetch_btn_->setEnabled(true);
  ring_->hide();
  // One success is enough to allow saving, even if other links failed.
  zip_btn_->setEnabled(successes_ > 0);
  folder_btn_->setEnabled(successes_ > 0);
  emit fetch_finished(successes_);
}

void TranscriptDownloaderView::_add_result_row(const TranscriptResult& result) {
  // Created without a parent: inserting it into rows_ gives it to the list widget that owns the
  // layout.
  auto* row = new QFrame();
  row->setObjectName("resultRow");
  row->setStyleSheet(QStringLiteral("QFrame#resultRow { background: #2a2a2a; border-radius: 5px; }"
                                    "QLabel { background: transparent; }"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(10, 6, 6, 6);
  h->setSpacing(8);
  h->addWidget(icon_label("CHECK_CIRCLE", 20, color("success"), row));
  auto* id = new QLabel(qstr(result.video_id), row);
  id->setObjectName("rowId");
  id->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: #ffffff;"));
  h->addWidget(id);
  auto* count = keyed<QLabel>(
      tr_key("transcriptDownloader.segmentCount", "(%1 segments)").arg(static_cast<qulonglong>(result.snippets.size())), row);
  count->setObjectName("rowCount");
  count->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(color_hex("text_secondary")));
  h->addWidget(count);
  h->addStretch(1);
  auto* copy = icon_button("CONTENT_COPY", Tr::plain(QStringLiteral("Copy content")), row);
  copy->setObjectName("copyButton");
  // The button handlers outlive this call, and results_ may move its elements as it grows, so they
  // keep a copy of the id instead of a reference to the result.
  const std::string video_id = result.video_id;
  connect(copy, &QPushButton::clicked, this, [this, video_id] { _copy(video_id); });
  auto* open = icon_button("OPEN_IN_NEW", Tr::plain(QStringLiteral("Open on YouTube")), row);
  open->setObjectName("openButton");
  connect(open, &QPushButton::clicked, this, [this, video_id] { services_.open_url(qstr(media::youtube_watch_url(video_id))); });
  h->addWidget(copy);
  h->addWidget(open);
  // The last index belongs to the stretch. With one row present the count is 2, so the new row
  // goes in at 1, between that row and the stretch.
  rows_->insertWidget(rows_->count() - 1, row);
}

// who is the link itself when no id could be found in it, otherwise the video id.
void TranscriptDownloaderView::_add_error_row(const QString& who, const Tr& error) {
  auto* row = new QFrame();
  row->setObjectName("errorRow");
  row->setStyleSheet(QStringLiteral("QFrame#errorRow { background: #3a2a2a; border-radius: 5px; }"
                                    "QLabel { background: transparent; }"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(10, 8, 10, 8);
  h->setSpacing(8);
  h->addWidget(icon_label("ERROR", 20, color("error"), row));
  auto* id = new QLabel(who, row);
  id->setObjectName("rowId");
  id->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(color_hex("text_secondary")));
  h->addWidget(id);
  auto* text = keyed<QLabel>(QStringLiteral("- ") + error, row);
  text->setObjectName("rowError");
  text->setWordWrap(true);
  text->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(color_hex("error")));
  // The message takes all the remaining width and wraps there, so a long error makes the row
  // taller rather than wider.
  h->addWidget(text, 1);
  rows_->insertWidget(rows_->count() - 1, row);
}

// Formats the stored snippets in the format selected at the moment of the click. An id that is not
// in results_ does nothing.
void TranscriptDownloaderView::_copy(const std::string& video_id) {
  for (const auto& r : results_) {
    if (r.video_id != video_id) continue;
    const std::string fmt = chosen_format();
    QApplication::clipboard()->setText(qstr(media::create_content(r.snippets, fmt)));
    SnackBar::show_message(this, Tr::plain(QStringLiteral("Copied %1 (%2) to clipboard!").arg(qstr(video_id), qstr(fmt).toUpper())));
    return;
  }
}

QString TranscriptDownloaderView::_file_name(const std::string& video_id) const {
  // For example, id "abc" with language "en" and format "srt" gives "abc_en.srt".
  return qstr(video_id + "_" + language() + "." + chosen_format());
}

// Builds the whole archive in memory, one entry per result. Exceptions pass through to the caller;
// _save_zip catches them.
std::string TranscriptDownloaderView::build_archive() const {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& r : results_) entries.emplace_back(to_std(_file_name(r.video_id)), media::create_content(r.snippets, chosen_format()));
  return media::zip_in_memory(entries);
}

void TranscriptDownloaderView::_save_zip() {
  if (results_.empty()) return;
  const QString suggested = qstr("transcripts_" + language() + "_" + chosen_format() + ".zip");
  std::string bytes;
  try {
    // Built before the user is asked for a path, so a failure here is reported without opening the
    // file dialog first.
    bytes = build_archive();
  } catch (const std::exception& e) {
    return _say_save_failed(suggested, e.what());
  }
  const QString path = services_.save_zip_path(this, suggested);
  // An empty path means the user cancelled: nothing is written, no message appears and saved_
  // keeps its value.
  if (path.isEmpty()) return;
  // Whole or not at all: a failed write leaves no half archive behind.
  std::string error;
  // The path is built from UTF-16 because a narrow string would go through the system code page on
  // Windows and could lose characters.
  if (!json_store::write_text(std::filesystem::path(path.toStdU16String()), bytes, &error))
    return _say_save_failed(path, error);
  // Set only after the write has succeeded, so a failed or cancelled save does not count as saved.
  saved_ = true;
  SnackBar::show_message(this, tr_key("transcriptDownloader.savedFiles") + QStringLiteral(": %1").arg(results_.size()));
}

void TranscriptDownloaderView::_save_folder() {
  if (results_.empty()) return;
  const std::string fmt = chosen_format();
  const QString folder = services_.pick_folder(this);
  if (folder.isEmpty()) return;
  const std::filesystem::path dir(folder.toStdU16String());
  size_t count = 0;
  for (const auto& r : results_) {
    // Each file whole (temporary file beside it, then renamed), in the system's own line ends.
    const std::filesystem::path file = dir / _file_name(r.video_id).toStdU16String();
    std::string error;
    // The first failure ends the save. Files already written stay in the folder: if the second of
    // three fails, one remains, the message names the second, and saved_ is not set.
    if (!json_store::write_text(file, media::create_content(r.snippets, fmt), &error)) {
      _say_save_failed(qstr(file.string()), error);
      return;
    }
    ++count;
  }
  saved_ = true;
  SnackBar::show_message(this, Tr::plain(QStringLiteral("Saved %1 files to %2").arg(count).arg(folder)));
}

void TranscriptDownloaderView::_say_save_failed(const QString& target, const std::string& why) {
  QString text = tr_text("transcriptDownloader.saveFailed", "Could not save %1: %2");
  // The two-argument arg() fills both places in one pass, so a "%2" inside the path is not
  // mistaken for the place of the reason.
  text = text.arg(QDir::toNativeSeparators(target), qstr(why));
  // Keeps the full message in the view as well, because a snack bar is only on show for a while.
  last_error_ = text;
  SnackBar::show_message(this, Tr::plain(text));
}

}  // namespace calderix::ui
