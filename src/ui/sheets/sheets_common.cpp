/*
 * Shared helpers behind the sheet windows: checks on what a cell or link holds, filtering and
 * paging arithmetic, styled buttons and dialog frames, and the read of the stored connection
 * settings. The text helpers mostly keep no state, though the local file checks look at the disk.
 * A dialog starts with make_dialog, which returns a frame; the caller fills its body and then
 * appends a button row, which cancel_button can supply a button for. The settings read also
 * writes: it moves an API key left in the client storage into the credential store.
 */
#include "ui/sheets/sheets_common.h"

#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "core/settings/firebase.h"
#include "core/util/text.h"
#include "ui/components/client_storage.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/retranslate.h"

namespace calderix::ui::sheets_ui {

namespace {

// Lower case and without the dot, because existing_file_with compares them with a lower-cased
// suffix.
const char* const kMediaExtensions[] = {"mp4", "mov", "mkv", "webm", "avi", "m4v", "mpg", "mpeg", "wmv",
                                        "flv", "mp3", "wav", "m4a", "aac", "ogg", "flac", "opus", "png",
                                        "jpg", "jpeg", "gif", "webp", "bmp"};

// "c:" of a Windows drive is not a scheme; anything else before a colon is.
bool starts_with_scheme(const QString& text) {
  const int colon = text.indexOf(QLatin1Char(':'));
  if (colon <= 0) return false;
  if (colon == 1 && text.at(0).isLetter()) return false;
  for (int i = 0; i < colon; ++i) {
    const QChar c = text.at(i);
    if (!(c.isLetterOrNumber() || c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('.')))
      return false;
  }
  return true;
}

// True only for a regular file that exists now, so the answer can change between calls. Text with
// a scheme is turned away before the disk is touched.
bool existing_file_with(const QString& text, const std::vector<QString>& extensions) {
  const QString path = text.trimmed();
  if (path.isEmpty() || starts_with_scheme(path)) return false;
  const QFileInfo info(path);
  if (!info.exists() || !info.isFile()) return false;
  // The suffix is what follows the last dot: "clip.final.MP4" gives "mp4". A name without a dot
  // gives an empty suffix, which neither list holds.
  const QString ext = info.suffix().toLower();
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

}  // namespace

bool is_web_address(const QString& text, bool https_only) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("https") || (!https_only && scheme == QLatin1String("http"));
}

bool is_local_media_file(const QString& text) {
  static const std::vector<QString> exts(std::begin(kMediaExtensions), std::end(kMediaExtensions));
  return existing_file_with(text, exts);
}

bool is_local_workbook(const QString& text) {
  static const std::vector<QString> exts = {QStringLiteral("xlsx"), QStringLiteral("xlsm")};
  return existing_file_with(text, exts);
}

std::optional<QUrl> media_target(const QString& address) {
  if (is_local_media_file(address)) return QUrl::fromLocalFile(QFileInfo(address.trimmed()).absoluteFilePath());
  if (is_web_address(address)) return QUrl(address.trimmed());
  return std::nullopt;
}

// The three conditions must all hold, and the input order is kept. The query is trimmed and
// matched without regard to case inside the id or the title; an empty one matches everything.
// "all" switches off the status or category test, which are otherwise exact.
std::vector<sheets::SpreadsheetRecord> filter_sheets(const std::vector<sheets::SpreadsheetRecord>& all,
                                                     const std::string& query, const std::string& status,
                                                     const std::string& category) {
  const std::string q = text::lower(text::strip(query));
  std::vector<sheets::SpreadsheetRecord> out;
  for (const auto& r : all) {
    if (!q.empty() && text::lower(r.id).find(q) == std::string::npos &&
        text::lower(r.title).find(q) == std::string::npos)
      continue;
    if (status != "all" && r.status != status) continue;
    if (category != "all" && r.categoryId != category) continue;
    out.push_back(r);
  }
  return out;
}

// Rounds up, and an empty list still has one page. With size 9, 19 rows give (19 + 8) / 9 = 3, 18
// give 2, and 0 gives 0, raised to 1. A size of zero or less gives 1 instead of dividing by it.
int page_count(long long n, int size) {
  if (size <= 0) return 1;
  return static_cast<int>(std::max<long long>(1, (n + size - 1) / size));
}

QString hashtags_text(const std::string& hashtags) {
  // Each word once marked: a tag the user already wrote with "#" keeps its one "#".
  std::string out;
  for (const auto& word : text::split(hashtags)) {
    if (!out.empty()) out += ' ';
    if (!word.starts_with('#')) out += '#';
    out += word;
  }
  return qstr(out);
}

// Takes the run of id characters after the marker: "/spreadsheets/d/abc-1/edit?x=2" gives "abc-1".
// The fallback is returned when no marker is followed by such a character.
std::string sheet_id_from_link(const std::string& link, const std::string& fallback) {
  static constexpr std::string_view marker = "/spreadsheets/d/";
  auto is_id_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  size_t pos = 0;
  while ((pos = link.find(marker, pos)) != std::string::npos) {
    size_t start = pos + marker.size(), end = start;
    while (end < link.size() && is_id_char(link[end])) ++end;
    if (end > start) return link.substr(start, end - start);
    // Nothing usable followed this marker, so the search goes on behind it; without this step the
    // same marker would be found forever.
    pos = start;
  }
  return fallback;
}

// A set username wins. Otherwise it is the part of the email before the first "@"; without an "@",
// find returns npos and substr keeps the whole text.
std::string username_for(const std::string& email, const std::string& username) {
  if (!username.empty()) return username;
  if (email.empty()) return "";
  return email.substr(0, email.find('@'));
}

// A null icon_name leaves the button without an icon. The hover shade is derived from the
// background, so callers choose just one colour.
QPushButton* filled_button(const QString& text, const char* icon_name, const QString& background, QWidget* parent) {
  auto* b = new QPushButton(button_text(text), parent);
  b->setCursor(Qt::PointingHandCursor);
  if (icon_name) b->setIcon(icon(icon_name, 18, QColor("#ffffff")));
  b->setMinimumHeight(36);
  const QColor bg = color(background);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none; border-radius: 6px;"
                                  " font-size: 13px; font-weight: 600; padding: 0 14px; }"
                                  "QPushButton:hover { background: %2; }"
                                  "QPushButton:disabled { background: %3; color: %4; }")
                       .arg(bg.name(), bg.lighter(115).name(), color_hex("bg_hover"), color_hex("text_muted")));
  return b;
}

// The plain overload only sets the text of the moment; set_text then hands the button the Tr
// itself.
QPushButton* filled_button(const Tr& text, const char* icon_name, const QString& background, QWidget* parent) {
  auto* w = filled_button(text.text(), icon_name, background, parent);
  set_text(w, text);
  return w;
}

// The button shows no text, so the tooltip doubles as its accessible name. A size of 20 makes a 34
// pixel square with a radius of 17, which is a circle.
QPushButton* round_icon_button(const char* icon_name, const Tr& tooltip, const QColor& fg, int size,
                               QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setIcon(icon(icon_name, size, fg));
  b->setIconSize(QSize(size, size));
  set_tooltip(b, tooltip);
  set_accessible_name(b, tooltip);
  b->setCursor(Qt::PointingHandCursor);
  b->setFixedSize(size + 14, size + 14);
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: %1px; }"
                                  "QPushButton:hover { background: #3a3a3a; }")
                       .arg((size + 14) / 2));
  return b;
}

QString multiline_style() {
  return QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                        " padding: 6px; font-size: 13px; }"
                        "QPlainTextEdit:focus { border: 1px solid %4; }")
      .arg(color_hex("bg_primary"), color_hex("text_primary"), color_hex("text_muted"), color_hex("accent_purple"));
}

ProgressRing::ProgressRing(QWidget* parent, int size) : QWidget(parent), timer_(new QTimer(this)) {
  setFixedSize(size, size);
  // 20 degrees every 40 ms is 18 steps, or about 0.72 seconds a turn. The timer is not started
  // here but when the ring is shown, so a hidden ring costs no repaints.
  timer_->setInterval(40);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 20) % 360;
    update();
  });
}

void ProgressRing::showEvent(QShowEvent*) { timer_->start(); }
void ProgressRing::hideEvent(QHideEvent*) { timer_->stop(); }

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A tenth of the width, but at least 2.5 pixels: a 40 pixel ring gets a pen of 4, one under 25
  // gets the minimum. The arc is inset by the same amount so that the stroke is not clipped.
  const qreal w = std::max(2.5, width() / 10.0);
  QPen pen(color("accent_purple"), w);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // Qt counts in sixteenths of a degree, counter-clockwise, so the negated angle turns the ring
  // clockwise. The arc spans 270 degrees and leaves a quarter open.
  p.drawArc(QRectF(w, w, width() - 2 * w, height() - 2 * w), -angle_ * 16, 270 * 16);
}

namespace {

// Enter in a field of these dialogs belongs to the field (Add on the category name, say):
// QDialog would also press its first button with it, which may be the close button.
class SheetsDialog : public QDialog {
 public:
  using QDialog::QDialog;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      // Accepting the event keeps it from travelling on to the parent widget. Other keys, Escape
      // among them, still get QDialog's handling.
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }
};

}  // namespace

// Builds the dialog with its title row but does not show it. Content goes into the returned body
// layout, below that row.
DialogFrame make_dialog(QWidget* parent, const QString& object_name, const QString& title, bool modal,
                        const char* title_icon, const QColor& icon_colour) {
  DialogFrame f;
  f.dialog = new SheetsDialog(parent);
  f.dialog->setObjectName(object_name);
  // The dialog deletes itself once closed, by the close or cancel button too, so a pointer kept
  // beyond that must be a QPointer.
  f.dialog->setAttribute(Qt::WA_DeleteOnClose);
  f.dialog->setModal(modal);
  f.dialog->setWindowTitle(title);
  // The object name is the selector here, which keeps this background off other dialogs nested
  // inside; it has to be a valid style sheet id.
  f.dialog->setStyleSheet(QStringLiteral("QDialog#%1 { background: %2; }").arg(object_name, color_hex("bg_secondary")));
  auto* col = new QVBoxLayout(f.dialog);
  col->setContentsMargins(20, 16, 20, 16);
  col->setSpacing(10);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  if (title_icon) head->addWidget(icon_label(title_icon, 24, icon_colour.isValid() ? icon_colour : color("text_primary"), f.dialog));
  f.title = text_label(title, 18, QFont::Bold, QStringLiteral("text_primary"), f.dialog);
  f.title->setObjectName("dialogTitle");
  head->addWidget(f.title, 1);
  auto* close = round_icon_button("CLOSE", tr_key("common.close", "Close"), color("text_secondary"), 20, f.dialog);
  close->setObjectName("dialogClose");
  QObject::connect(close, &QPushButton::clicked, f.dialog, &QDialog::reject);
  head->addWidget(close);
  col->addLayout(head);
  f.body = col;
  return f;
}

// Call this after the content is added, as the row goes to the end of the body. The leading
// stretch pushes its buttons to the right.
QHBoxLayout* add_actions_row(const DialogFrame& frame) {
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addStretch(1);
  frame.body->addLayout(row);
  return row;
}

// An empty text means the translated default; any other text is shown as given. The caller still
// has to place the button in a layout.
QPushButton* cancel_button(QDialog* dialog, const QString& text) {
  auto* cancel = make_text_button(text.isEmpty() ? tr_key("sheetsManager.cancel", "Cancel") : Tr::plain(text), "text_secondary", dialog);
  cancel->setObjectName("cancelButton");
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  return cancel;
}

// Only the client storage and the credential store: safe on the I/O pool.
std::pair<std::string, std::string> stored_connection_settings(const std::shared_ptr<SecretStore>& store,
                                                              std::string* key_error) {
  auto storage = client_storage();
  // The value may be a map or JSON text. A map is turned into JSON first, so one parser serves
  // both forms.
  const QVariant raw = storage->value("firebase_settings");
  const QByteArray text = raw.typeId() == QMetaType::QVariantMap
                              ? QJsonDocument(QJsonObject::fromVariantMap(raw.toMap())).toJson(QJsonDocument::Compact)
                              : raw.toString().toUtf8();
  const auto saved = settings::parse_stored_firebase(std::string_view(text.constData(), static_cast<size_t>(text.size())));
  const SecretRead read = store->read("firebase_api_key");
  if (key_error) *key_error = read.error;
  std::string key = read.value.value_or("");
  // A failed read is not the same as an empty store. Nothing is written in this case, so a later
  // call can try the move again.
  if (saved.legacy_api_key && !read.ok()) {
    // Not moved over a key the store may hold: the old copy serves meanwhile.
    key = *saved.legacy_api_key;
  } else if (saved.legacy_api_key) {
    // An older installation kept the key in the client storage: move it into the store and
    // drop the copy only once the store holds it.
    const std::string& legacy = *saved.legacy_api_key;
    // The order matters: an empty old key needs no move, and a key already in the store wins over
    // the old one. Only when neither applies is the store written, and a failed write leaves moved
    // false.
    bool moved = legacy.empty() || !key.empty() || static_cast<bool>(store->set("firebase_api_key", legacy));
    // Runs even if the write failed, so the caller still gets a key this time.
    if (key.empty()) key = legacy;
    // Writing back the database URL alone is what drops the old key.
    if (moved) storage->setValue("firebase_settings", qstr(settings::stored_firebase_text(saved.database_url)));
  }
  return {saved.database_url, text::strip(key)};
}

}  // namespace calderix::ui::sheets_ui
