/*
 * Shows speech segments as a table whose cells are painted by a delegate and edited in place. The
 * model holds display snapshots and never changes them on an edit: the delegate commits to the
 * model, the model passes the value to a callback, and the table changes only when new rows are
 * set. Clicks on the play and retry cells go from the delegate straight to its own callbacks. The
 * painted shapes, editor positions and click conditions are written separately and have to agree
 * with one another.
 */
#include "ui/tts/segment_table.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHash>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "core/theme.h"
#include "core/util/text.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"

namespace calderix::ui {

namespace {

// Theme colours by key, parsed once: the delegate asks for them on every cell it paints.
const QColor& themed(const char* key) {
  // There is no lock around this cache or the glyph cache below, so both belong to the GUI thread.
  // The reference points into the hash and may go stale once another key is inserted; copy the
  // colour if it has to outlive the next call.
  static QHash<QString, QColor> cache;
  const QString k = QString::fromLatin1(key);
  auto it = cache.find(k);
  if (it == cache.end()) it = cache.insert(k, QColor(qstr(theme::color(key))));
  return *it;
}

// Icons are drawn from the font once per glyph and colour, not on every paint.
const QPixmap& glyph(const QString& name, const QColor& c, int size = 16) {
  static QHash<QString, QPixmap> cache;
  // Name, colour and size together form the key, so the same icon at 16 and 22 pixels, or in two
  // colours, gets separate entries.
  const QString key = name + c.name() + QString::number(size);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.insert(key, icon(name, size, c).pixmap(size, size));
  return *it;
}

QString status_label(SegmentState s) {
  switch (s) {
    case SegmentState::Done: return tr_text("ttsGenerator.statusDone", "Done");
    case SegmentState::Processing: return QStringLiteral("...");
    case SegmentState::Queued: return tr_text("ttsGenerator.statusQueued", "Queued");
    // A failed segment is labelled with the action instead of the state, because its status cell
    // doubles as the retry button.
    case SegmentState::Error: return tr_text("ttsGenerator.retry", "Retry");
    case SegmentState::Idle: break;
  }
  return tr_text("ttsGenerator.statusIdle", "Idle");
}

QString gender_label(bool female) {
  return female ? QStringLiteral("👩 ") + tr_text("ttsGenerator.female", "Female") : QStringLiteral("🧑 ") + tr_text("ttsGenerator.male", "Male");
}

QString badges_of(const SegmentRow& r) {
  // A style of "calm" on a segment merged from 3 gives "[calm] [Merged 3]" in English. A count of
  // 1 adds no badge, and the trim removes the space that each part leaves behind.
  QString badge;
  if (!r.style.isEmpty()) badge += QStringLiteral("[%1] ").arg(r.style);
  if (r.original_count > 1) badge += QStringLiteral("[%1] ").arg(tr_text("ttsGenerator.mergedBadge", "Merged %1").arg(r.original_count));
  return badge.trimmed();
}

}  // namespace

// Copies what the table shows and reduces the audio to a flag, so rows stay light however long the
// sound is. A later change to the subtitle isn't seen until a new row is made from it and set on
// the model.
SegmentRow SegmentRow::of(const tts::Subtitle& s) {
  SegmentRow r;
  r.id = s.id;
  r.seconds = s.duration_seconds();
  r.female = s.is_female();
  r.text = qstr(s.text);
  r.style = qstr(text::left(s.style, 15));
  r.original_count = s.original_count;
  r.state = s.status;
  // Kept apart from the text so that an error with an empty message still counts as an error.
  r.has_error = s.error.has_value();
  if (s.error) r.error = qstr(*s.error);
  r.has_audio = !s.audio_bytes.empty();
  return r;
}

// ---- model ----------------------------------------------------------------------------

int SegmentTableModel::rowCount(const QModelIndex& parent) const {
  // A table has no child rows, so a valid parent must report zero; the same holds for columns.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int SegmentTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant SegmentTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case Id: return tr_text("ttsGenerator.colId", "ID");
    case Time: return tr_text("ttsGenerator.colTime", "Time");
    case Voice: return tr_text("ttsGenerator.colVoice", "Voice");
    case Content: return tr_text("ttsGenerator.colContent", "Content");
    case Play: return QStringLiteral("🔊");
    case Status: return tr_text("ttsGenerator.colStatus", "Status");
  }
  return {};
}

QVariant SegmentTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const SegmentRow& r = rows_[static_cast<std::size_t>(index.row())];
  // The custom roles ignore the column, which lets the delegate ask any cell for the state,
  // gender, badges or audio of its row.
  switch (role) {
    case StateRole: return static_cast<int>(r.state);
    case FemaleRole: return r.female;
    case BadgesRole: return badges_of(r);
    case HasAudioRole: return r.has_audio;
    case Qt::EditRole:
      // These fixed words, not the translated labels, are what the voice editor commits and what
      // setData compares, so they must match the item data set in createEditor.
      if (index.column() == Voice) return r.female ? QStringLiteral("female") : QStringLiteral("male");
      if (index.column() == Content) return r.text;
      break;
    case Qt::DisplayRole:
      switch (index.column()) {
        case Id: return QString::number(r.id);
        // One decimal is shown: 12.34 seconds reads "12.3s".
        case Time: return QString::number(r.seconds, 'f', 1) + QStringLiteral("s");
        case Voice: return gender_label(r.female);
        case Content: return r.text;
        case Status: return status_label(r.state);
      }
      break;
    case Qt::ToolTipRole:
      if (index.column() == Content) return badges_of(r);
      if (index.column() == Play && r.state == SegmentState::Done && r.has_audio) return tr_text("ttsGenerator.playPreview", "Play preview");
      if (index.column() == Status) {
        if (r.state == SegmentState::Error)
          return (r.has_error ? r.error : tr_text("ttsGenerator.unknownError", "Unknown error")) + QStringLiteral("\n") + tr_text("ttsGenerator.retryTts", "Retry TTS");
        // A queued row that carries an error has already failed once, so the tooltip shows that
        // error; without one it only says that a retry is waiting.
        if (r.state == SegmentState::Queued)
          return r.has_error ? tr_text("ttsGenerator.waitingForOtherKey", "Waiting for other key. Last error: ") + r.error
                             : tr_text("ttsGenerator.queuedForRetryWith", "Queued for retry with another key");
      }
      break;
  }
  return {};
}

Qt::ItemFlags SegmentTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled;
  // A segment being processed can't be edited, so its text and voice don't change through the
  // table while it is being worked on. The paint code mutes both cells to match.
  const bool busy = rows_[static_cast<std::size_t>(index.row())].state == SegmentState::Processing;
  if ((index.column() == Voice || index.column() == Content) && !busy) f |= Qt::ItemIsEditable | Qt::ItemIsSelectable;
  return f;
}

// Hands the value to the owner's callback and leaves rows_ as it was, so the cell shows the new
// value only after the owner calls set_row or set_rows. With no callback set for the column the
// edit is refused.
bool SegmentTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || role != Qt::EditRole) return false;
  if (index.column() == Voice && on_gender) {
    // Choosing the voice that is already set counts as a success but isn't reported: "female" on a
    // female row calls nothing. Text is passed on even when unchanged.
    if (value.toString() != data(index, Qt::EditRole).toString()) on_gender(index.row(), value.toString());
    return true;
  }
  if (index.column() == Content && on_text) {
    on_text(index.row(), value.toString());
    return true;
  }
  return false;
}

void SegmentTableModel::set_rows(std::vector<SegmentRow> rows) {
  // A reset makes views drop their open editors and current cell, so use set_row when a single
  // segment changes and the user may be typing.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

void SegmentTableModel::set_row(int row, SegmentRow value) {
  if (row < 0 || row >= rowCount()) return;
  rows_[static_cast<std::size_t>(row)] = std::move(value);
  // Covers the whole row, since one state change can alter the label, the icons, the muted colours
  // and whether cells are editable. Views also refresh an open editor in this range through
  // setEditorData, which guards text being typed.
  emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

// ---- delegate -------------------------------------------------------------------------

QSize SegmentDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The height matches the fixed row height set in make_segment_table; change both together.
  return {QStyledItemDelegate::sizeHint(option, index).width(), 60};
}

// Draws each cell from scratch without calling the base class, so selection and focus marks don't
// appear. The painter is shared between cells, hence the save and restore around all changes.
void SegmentDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QRect r = option.rect;
  const auto state = static_cast<SegmentState>(index.data(SegmentTableModel::StateRole).toInt());
  const bool busy = state == SegmentState::Processing;
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(themed("bg_hover"));
  p->drawLine(r.bottomLeft(), r.bottomRight());
  QFont f = option.font;
  // Copied, because later themed() calls may insert into the cache and move its entries.
  const QColor primary = themed("text_primary");
  switch (index.column()) {
    case SegmentTableModel::Id:
      p->setPen(primary);
      p->drawText(r.adjusted(6, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, index.data().toString());
      break;
    case SegmentTableModel::Time:
      f.setBold(true);
      p->setFont(f);
      p->setPen(primary);
      p->drawText(r.adjusted(6, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, index.data().toString());
      break;
    case SegmentTableModel::Voice: {
      const bool female = index.data(SegmentTableModel::FemaleRole).toBool();
      // In a 120 pixel column the width is min(110, 112) = 110. updateEditorGeometry repeats this
      // rectangle so that the combo box lands exactly on the painted one.
      const QRect box(r.left() + 4, r.center().y() - 15, std::min(110, r.width() - 8), 30);
      p->setPen(QPen(themed(female ? "accent_purple" : "accent_blue"), 1));
      p->setBrush(themed("bg_card"));
      p->drawRoundedRect(box, 6, 6);
      p->setPen(busy ? themed("text_muted") : primary);
      // The 18 pixels cut from the right keep the label clear of the arrow drawn next.
      p->drawText(box.adjusted(8, 0, -18, 0), Qt::AlignVCenter | Qt::AlignLeft, index.data().toString());
      p->drawText(box.adjusted(0, 0, -6, 0), Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("▾"));
      break;
    }
    case SegmentTableModel::Content: {
      // The start of the text, never scrolled to its end; badges on a line above it.
      QRect area = r.adjusted(6, 6, -6, -6);
      const QString badges = index.data(SegmentTableModel::BadgesRole).toString();
      if (!badges.isEmpty()) {
        QFont small = f;
        small.setPixelSize(11);
        p->setFont(small);
        p->setPen(themed("accent_purple"));
        p->drawText(area, Qt::AlignTop | Qt::AlignLeft, QFontMetrics(small).elidedText(badges, Qt::ElideRight, area.width()));
        area.setTop(area.top() + QFontMetrics(small).height() + 2);
        p->setFont(f);
      }
      p->setPen(busy ? themed("text_muted") : primary);
      const QFontMetrics fm(f);
      QString text = index.data().toString();
      // Line breaks in the text would use up the little height there is, so they are drawn as
      // spaces; the stored text keeps them.
      text.replace(QLatin1Char('\n'), QLatin1Char(' '));
      if (area.height() < 2 * fm.lineSpacing())
        p->drawText(area, Qt::AlignVCenter | Qt::AlignLeft, fm.elidedText(text, Qt::ElideRight, area.width()));
      else  // wrapped from its start; what does not fit is clipped
        p->drawText(area, Qt::AlignTop | Qt::AlignLeft | Qt::TextWordWrap, text);
      break;
    }
    case SegmentTableModel::Play: {
      // The same test as in editorEvent and the tooltip, so the filled icon appears just where a
      // click can play something.
      const bool playable = state == SegmentState::Done && index.data(SegmentTableModel::HasAudioRole).toBool();
      const QPixmap& pm = playable ? glyph(QStringLiteral("play_circle_filled"), themed("success"), 22)
                                   : glyph(QStringLiteral("play_circle_outline"), themed("text_muted"), 22);
      p->drawPixmap(r.center().x() - 11, r.center().y() - 11, pm);
      break;
    }
    case SegmentTableModel::Status: {
      QColor c = themed("text_muted");
      QString name = QStringLiteral("radio_button_unchecked");
      switch (state) {
        case SegmentState::Done: c = themed("success"); name = QStringLiteral("check_circle"); break;
        case SegmentState::Processing: c = themed("text_secondary"); name = QStringLiteral("autorenew"); break;
        case SegmentState::Queued: c = themed("warning"); name = QStringLiteral("hourglass_empty"); break;
        case SegmentState::Error: c = themed("error"); name = QStringLiteral("error"); break;
        case SegmentState::Idle: break;
      }
      const QPixmap& pm = glyph(name, c);
      p->drawPixmap(r.left() + 6, r.center().y() - 8, pm);
      // The text starts after a 6 pixel margin, the 16 pixel icon and a 6 pixel gap.
      QRect text_rect = r.adjusted(28, 0, -4, 0);
      if (state == SegmentState::Error) {
        // The retry button.
        const QRect btn(text_rect.left() - 2, r.center().y() - 12, std::min(text_rect.width(), 64), 24);
        p->setPen(QPen(c, 1));
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(btn, 6, 6);
        text_rect = btn.adjusted(6, 0, -4, 0);
      }
      p->setPen(c);
      p->drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft, index.data().toString());
      break;
    }
  }
  p->restore();
}

QWidget* SegmentDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  if (index.column() == SegmentTableModel::Voice) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("segmentVoiceEditor"));
    // The order matters: setEditorData selects index 0 for male and 1 for female.
    combo->addItem(gender_label(false), QStringLiteral("male"));
    combo->addItem(gender_label(true), QStringLiteral("female"));
    auto* self = const_cast<SegmentDelegate*>(this);
    // The activated signal comes from the user's choice and not from setCurrentIndex, so filling
    // the editor doesn't commit it. The commit has to come before the close, while the combo box
    // still holds the choice. The cast is needed because createEditor is const and these signals
    // are not.
    connect(combo, &QComboBox::activated, self, [self, combo](int) {
      emit self->commitData(combo);
      emit self->closeEditor(combo);
    });
    return combo;
  }
  if (index.column() == SegmentTableModel::Content) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QStringLiteral("segmentTextEditor"));
    return edit;
  }
  return nullptr;
}

void SegmentDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (auto* combo = qobject_cast<QComboBox*>(editor)) {
    combo->setCurrentIndex(index.data(SegmentTableModel::FemaleRole).toBool() ? 1 : 0);
    combo->setStyleSheet(QStringLiteral("QComboBox{border:1px solid %1;border-radius:6px;padding:4px 8px;}")
                             .arg(themed(combo->currentIndex() == 1 ? "accent_purple" : "accent_blue").name()));
  } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
    // Runs again when the row is refreshed while its editor is open. Text that the user has begun
    // to change is kept; an untouched field takes the new value.
    if (edit->hasFocus() && edit->isModified()) return;
    edit->setText(index.data(Qt::EditRole).toString());
    // The cursor at the end and nothing selected, so a first key adds to the text; the view
    // selects the whole text once the editor is open, hence after that.
    QTimer::singleShot(0, edit, [edit] {
      if (edit->isModified()) return;
      edit->deselect();
      edit->setCursorPosition(static_cast<int>(edit->text().size()));
    });
  }
}

void SegmentDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  // Sends the item's data, "male" or "female", as the visible label depends on the language.
  if (auto* combo = qobject_cast<QComboBox*>(editor))
    model->setData(index, combo->currentData(), Qt::EditRole);
  else if (auto* edit = qobject_cast<QLineEdit*>(editor))
    model->setData(index, edit->text(), Qt::EditRole);
}

void SegmentDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QRect r = option.rect;
  if (index.column() == SegmentTableModel::Voice)
    editor->setGeometry(r.left() + 4, r.center().y() - 15, std::min(110, r.width() - 8), 30);
  else  // the whole cell, so none of the painted text shows around the field
    editor->setGeometry(r);
}

// Acts on release of the left button inside the cell, and returns true so the click goes no
// further. A click that matches no action, or has no callback to run, falls through to the default
// handling.
bool SegmentDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
  if (event->type() == QEvent::MouseButtonRelease) {
    auto* me = static_cast<QMouseEvent*>(event);
    const auto state = static_cast<SegmentState>(index.data(SegmentTableModel::StateRole).toInt());
    if (me->button() == Qt::LeftButton && option.rect.contains(me->position().toPoint())) {
      if (index.column() == SegmentTableModel::Play && state == SegmentState::Done &&
          index.data(SegmentTableModel::HasAudioRole).toBool() && on_play) {
        on_play(index.row());
        return true;
      }
      if (index.column() == SegmentTableModel::Status && state == SegmentState::Error && on_retry) {
        on_retry(index.row());
        return true;
      }
    }
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}

// The table belongs to the parent, but it takes ownership of neither the model nor the delegate,
// so the caller must keep both alive for as long as the table uses them.
QTableView* make_segment_table(SegmentTableModel* model, SegmentDelegate* delegate, QWidget* parent) {
  auto* table = new QTableView(parent);
  table->setObjectName(QStringLiteral("ttsSegmentTable"));
  // Has to come before the per-column settings below, since the header has no sections to
  // configure until a model supplies them.
  table->setModel(model);
  table->setItemDelegate(delegate);
  table->verticalHeader()->hide();
  // Fixed heights spare the view from measuring rows and keep long text from stretching them.
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->verticalHeader()->setDefaultSectionSize(60);
  table->horizontalHeader()->setFixedHeight(40);
  // Content takes the width the other columns leave, which is why the horizontal scroll bar can be
  // off.
  table->horizontalHeader()->setSectionResizeMode(SegmentTableModel::Content, QHeaderView::Stretch);
  table->setShowGrid(false);
  table->setWordWrap(false);
  table->setSelectionMode(QAbstractItemView::NoSelection);
  // CurrentChanged opens the editor as soon as an editable cell becomes current, so one click is
  // enough. The model's flags still decide which cells qualify.
  table->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::SelectedClicked |
                         QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table->setColumnWidth(SegmentTableModel::Id, 44);
  // The Time heading is longer in some languages than its values.
  const QFontMetrics header(table->horizontalHeader()->font());
  // A heading 50 pixels wide gives 78 with its padding, while one of 30 would give 58 and is
  // raised to 64.
  table->setColumnWidth(SegmentTableModel::Time, std::max(64, header.horizontalAdvance(model->headerData(SegmentTableModel::Time, Qt::Horizontal, Qt::DisplayRole).toString()) + 28));
  table->setColumnWidth(SegmentTableModel::Voice, 120);
  table->setColumnWidth(SegmentTableModel::Play, 44);
  table->setColumnWidth(SegmentTableModel::Status, 100);
  table->setMinimumHeight(400);
  table->setMouseTracking(true);
  return table;
}

}  // namespace calderix::ui
