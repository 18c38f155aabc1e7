/*
 * Shows a bot run's lines as list rows and keeps them in step with the run's limited memory.
 * show_run() compares the run's serial and its count of added lines with those of the last call,
 * then either rebuilds the list or appends the new rows and trims the top. Each row holds its full
 * text and tone as item data, so the text on display can change for a moment and be restored.
 * follow_ and adjusting_ are shared with the scroll bar handlers, which tell the user's scrolling
 * from the list's own.
 */
#include "ui/bots/bot_log_list.h"

#include <QApplication>
#include <QClipboard>
#include <QPersistentModelIndex>
#include <QScrollBar>
#include <QTimer>

#include "ui/components/theme.h"

namespace calderix::ui {

namespace {

constexpr int kFullTextRole = Qt::UserRole;
constexpr int kToneRole = Qt::UserRole + 1;
const char* kCopiedGreen = "#22C55E";

QColor tone_color(const QString& tone) {
  if (tone == QLatin1String("green")) return QColor(kCopiedGreen);
  if (tone == QLatin1String("red")) return QColor("#EF4444");
  if (tone == QLatin1String("orange")) return QColor("#F59E0B");
  if (tone == QLatin1String("blue")) return QColor("#3B82F6");
  // An unknown or empty tone gets the normal text colour.
  return color("text_primary");
}

}  // namespace

BotLogList::BotLogList(QWidget* parent) : QListWidget(parent) {
  setObjectName(QStringLiteral("logList"));
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setTextElideMode(Qt::ElideRight);
  setWordWrap(false);
  setUniformItemSizes(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setMouseTracking(true);
  viewport()->setCursor(Qt::PointingHandCursor);
  setStyleSheet(QStringLiteral("QListWidget { background: transparent; border: none; }"
                               "QListWidget::item { padding: 1px 4px; border-radius: 2px; border: none; }"
                               "QListWidget::item:hover { background: %1; }")
                    .arg(color_hex("bg_hover")));
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    // Without the adjusting_ test, clearing or filling the list would look like scrolling by the
    // user and could switch following off.
    if (!adjusting_) follow_ = value >= bar->maximum();
  });
  // Rows laid out later (or a taller panel) move the end: stay on it while following.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
    if (!follow_) return;
    // This can fire while show_run() is already adjusting; restoring the old value instead of
    // false keeps its guard up until it is done.
    const bool was = adjusting_;
    adjusting_ = true;
    bar->setValue(max);
    adjusting_ = was;
  });
  connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    // Read from the item data, so a second click while the row says "Copied!" still copies the
    // real line.
    const QString whole = item->data(kFullTextRole).toString();
    QApplication::clipboard()->setText(whole);
    item->setText(QStringLiteral("📋 Copied!"));
    item->setForeground(QColor(kCopiedGreen));
    // The row may scroll away or be dropped within the second: follow it by index.
    const QPersistentModelIndex at(indexFromItem(item));
    QTimer::singleShot(1000, this, [this, at] {
      if (!at.isValid()) return;
      QListWidgetItem* again = itemFromIndex(at);
      if (!again) return;
      again->setText(again->data(kFullTextRole).toString());
      again->setForeground(tone_color(again->data(kToneRole).toString()));
    });
  });
}

void BotLogList::add(const bots::RunLine& line) {
  const QString text = QString::fromStdString(line.text);
  auto* item = new QListWidgetItem(text);
  item->setData(kFullTextRole, text);
  item->setData(kToneRole, QString::fromStdString(line.tone));
  item->setToolTip(text);
  item->setForeground(tone_color(QString::fromStdString(line.tone)));
  QFont mono(QStringLiteral("Consolas"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(11);
  mono.setBold(line.bold);
  mono.setItalic(line.italic);
  item->setFont(mono);
  addItem(item);
}

void BotLogList::show_run(const bots::BotRunState& state) {
  // The last test also keeps the unsigned subtraction below from wrapping if the count has gone
  // down.
  const bool same_run = run_serial_ != 0 && state.run_serial == run_serial_ && state.lines_added >= shown_added_;
  const std::uint64_t fresh = same_run ? state.lines_added - shown_added_ : 0;
  if (!same_run) follow_ = true;
  adjusting_ = true;
  // More new lines than the run still holds means some were dropped unseen, so appending would
  // leave a gap; the list is rebuilt instead.
  if (!same_run || fresh > state.lines.size()) {
    clear();
    for (const auto& line : state.lines) add(line);
  } else {
    // With 100 lines shown so far, 103 added and 50 held, fresh is 3: rows 47 to 49 are appended,
    // the list grows from 50 to 53, and the 3 oldest go.
    for (std::size_t i = state.lines.size() - static_cast<std::size_t>(fresh); i < state.lines.size(); ++i)
      add(state.lines[i]);
    // The run keeps only its latest lines; so does the list.
    const int excess = count() - static_cast<int>(state.lines.size());
    if (excess > 0) model()->removeRows(0, excess);
  }
  run_serial_ = state.run_serial;
  shown_added_ = state.lines_added;
  if (follow_) scrollToBottom();
  adjusting_ = false;
}

void BotLogList::clear_run() {
  adjusting_ = true;
  clear();
  adjusting_ = false;
  follow_ = true;
  // Serial 0 never counts as the same run, so the next show_run() rebuilds from scratch.
  run_serial_ = 0;
  shown_added_ = 0;
}

QStringList BotLogList::texts() const {
  QStringList out;
  out.reserve(count());
  for (int i = 0; i < count(); ++i) out << item(i)->data(kFullTextRole).toString();
  return out;
}

}  // namespace calderix::ui
