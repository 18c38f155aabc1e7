/*
 * Shows subtitle records as a scrolling list of cards, which the delegate paints, and lays an
 * editor with real input fields over the card that is open. CardGeometry gives one layout for
 * painting, hit-testing and placing the editor's fields, so all three must feed it the same texts
 * and font. A left click on a painted card runs the split, remove or gender callback, or reaches
 * open_card(), which closes the previous editor first. Typing goes straight into the record
 * without a model signal. Changes made through the model come back to an open editor by way of
 * dataChanged and load().
 */
#include "ui/subtitle/subtitle_cards.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "core/media/subtitle_timing.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/subtitle/subtitle_kit.h"

namespace calderix::ui {

namespace {

const QColor kOutline("#3a3f66");
const QColor kField("#1b1f3a");

QString gender_text(const media::SubtitleRecord& r) { return QStringLiteral("Gender: ") + qstr(r.gender()); }
// A missing style voice and an empty one both give an empty string, which CardGeometry::of() takes
// to mean that there is no style chip.
QString style_text(const media::SubtitleRecord& r) {
  return r.style_voice && !r.style_voice->empty() ? qstr(*r.style_voice) : QString();
}
QColor gender_colour(const media::SubtitleRecord& r) {
  return r.gender() == "Unknown" ? QColor("#555555") : QColor("#00897b");
}

// Chip widths are measured at this size and paint() draws at it. The editor's style sheets repeat
// the 11px, so change them together or the chip texts stop fitting their boxes.
QFont chip_font(const QFont& base) {
  QFont f = base;
  f.setPixelSize(11);
  return f;
}

// Renders an icon once per name and colour, because paint() asks for it on every repaint. Use the
// returned reference at once: a later insertion may move the hash's values. The key leaves out
// alpha, since QColor::name() gives only the red, green and blue parts.
const QPixmap& glyph(const QString& name, const QColor& c) {
  static QHash<QString, QPixmap> cache;
  const QString key = name + c.name();
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.insert(key, icon(name, 18, c).pixmap(18, 18));
  return *it;
}

}  // namespace

// ---- model ----------------------------------------------------------------------------

int SubtitleCardModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, so a valid parent, which would be a card, has no rows below it.
  return parent.isValid() ? 0 : static_cast<int>(list_.size());
}

QVariant SubtitleCardModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& r = *record(index.row());
  // Only the cue text is offered through roles. The delegate and the editor take times, gender and
  // style from the record itself.
  if (role == Qt::DisplayRole || role == Qt::EditRole) return qstr(r.text);
  return {};
}

Qt::ItemFlags SubtitleCardModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsEditable : Qt::NoItemFlags;
}

void SubtitleCardModel::reset(media::SubtitleList list) {
  beginResetModel();
  list_ = std::move(list);
  endResetModel();
}

// Announces a reset while keeping the same records, for when they were altered directly. Views
// drop their indexes and open editors and read everything again.
void SubtitleCardModel::reset_in_place() {
  beginResetModel();
  endResetModel();
}

void SubtitleCardModel::insert(int row, media::RecordPtr rec) {
  // The upper limit is rowCount(), not the last row, so that appending works: with 4 records, row
  // 9 becomes 4 and row -2 becomes 0. Clamping has to come before beginInsertRows(), which must
  // announce the row really used.
  row = std::clamp(row, 0, rowCount());
  beginInsertRows({}, row, row);
  list_.insert(list_.begin() + row, std::move(rec));
  endInsertRows();
}

// Swaps the pointer, so the row count and the indexes stay as they are and a dataChanged signal is
// enough. A row out of range is ignored.
void SubtitleCardModel::replace(int row, media::RecordPtr rec) {
  if (row < 0 || row >= rowCount()) return;
  list_[static_cast<std::size_t>(row)] = std::move(rec);
  changed(row);
}

void SubtitleCardModel::remove(int row) {
  if (row < 0 || row >= rowCount()) return;
  // The view has to hear of the removal before list_ shrinks, because it adjusts its indexes and
  // editors between the begin and end calls.
  beginRemoveRows({}, row, row);
  list_.erase(list_.begin() + row);
  endRemoveRows();
}

// Call this after altering a record in place. The view repaints the card and, if an editor is open
// on it, calls setEditorData(), which runs load().
void SubtitleCardModel::changed(int row) {
  if (row < 0 || row >= rowCount()) return;
  emit dataChanged(index(row), index(row));
}

// ---- geometry -------------------------------------------------------------------------

CardGeometry CardGeometry::of(const QRect& item, const QString& gender, const QString& style, const QFont& font) {
  // Rows are stacked from the top at fixed heights. Measured from the item's top, the time row
  // starts at 12, the text at 46 and the chips at 112, ending at 134. With the same padding below,
  // that takes an item 146 high, which kItemHeight has to allow for.
  CardGeometry g;
  g.card = item.adjusted(4, 4, -4, -4);
  // For an item 300 wide this leaves 272, so a time field gets (272 - 24 - 66) / 2 = 91. The 24 is
  // the arrow; the 66 is the two buttons with their gap, 58, plus 8 of space before them.
  const QRect in = g.card.adjusted(10, 8, -10, -8);
  // Each time field is 110 wide, less where the card is too narrow for both beside the icons.
  const int field = std::clamp((in.width() - 24 - 66) / 2, 80, 110);
  g.start = QRect(in.left(), in.top(), field, 28);
  // QRect::right() is the last pixel inside the rectangle, so the + 1 puts the arrow directly
  // against the field. For the same reason, the + 7 used further down leaves a gap of 6.
  g.arrow = QRect(g.start.right() + 1, in.top(), 24, 28);
  g.end = QRect(g.arrow.right() + 1, in.top(), field, 28);
  g.remove = QRect(in.right() - 27, in.top(), 28, 28);
  g.split = QRect(g.remove.left() - 30, in.top(), 28, 28);
  g.text = QRect(in.left(), g.start.bottom() + 7, in.width(), 60);
  const QFontMetrics fm(chip_font(font));
  // The 16 is 8 of padding on each side of the text, matching the padding in the editor's chip
  // style sheets.
  g.gender = QRect(in.left(), g.text.bottom() + 7, fm.horizontalAdvance(gender) + 16, 22);
  g.style = style.isEmpty() ? QRect()
                            : QRect(g.gender.right() + 7, g.gender.top(), fm.horizontalAdvance(style) + 16, 22);
  return g;
}

// ---- editor ---------------------------------------------------------------------------

SubtitleCardEditor::SubtitleCardEditor(SubtitleCardModel* model, const QModelIndex& index, QWidget* parent)
    : QFrame(parent), model_(model), index_(index) {
  setObjectName(QStringLiteral("subtitleCardEditor"));
  setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QFrame#subtitleCardEditor{background:transparent;}"
                               "QLineEdit,QPlainTextEdit{background:%1;border:1px solid %2;border-radius:4px;}"
                               "QLineEdit{padding:0 4px;}"
                               "QLineEdit:focus,QPlainTextEdit:focus{border:1px solid %3;}")
                    .arg(kField.name(), kOutline.name(), color_hex("accent_purple")));
  // These helpers read index_ when a signal arrives instead of keeping a row number. They give -1
  // or null when the index is not valid, and the handlers then do nothing.
  auto row = [this] { return index_.isValid() ? index_.row() : -1; };
  auto record = [this]() -> media::SubtitleRecord* {
    return index_.isValid() ? model_->record(index_.row()).get() : nullptr;
  };
  auto time_field = [this, record](const char* name, bool is_start) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::fromLatin1(name));
    e->setStyleSheet(QStringLiteral("font-size:12px;"));
    // textEdited fires for typing but not for setText(), so load() can show a formatted time
    // without it being parsed back into the record. Each keystroke stores a new value, even while
    // the time is half typed.
    connect(e, &QLineEdit::textEdited, this, [record, is_start](const QString& t) {
      if (auto* r = record()) (is_start ? r->start : r->end) = media::parse_time_field(to_std(t));
    });
    return e;
  };
  start_ = time_field("cardStart", true);
  end_ = time_field("cardEnd", false);
  split_ = subtitle_kit::flat_icon_button(QStringLiteral("call_split"), QStringLiteral("Split"), color("text_secondary"));
  split_->setParent(this);
  split_->setObjectName(QStringLiteral("cardSplit"));
  // The callback is tested at click time because createEditor() sets it only after this
  // constructor has finished.
  connect(split_, &QPushButton::clicked, this, [this, row] {
    if (on_split && row() >= 0) on_split(row());
  });
  remove_ = subtitle_kit::flat_icon_button(QStringLiteral("delete"), QStringLiteral("Delete"), color("error"));
  remove_->setParent(this);
  remove_->setObjectName(QStringLiteral("cardDelete"));
  connect(remove_, &QPushButton::clicked, this, [this, row] {
    if (on_remove && row() >= 0) on_remove(row());
  });
  text_ = new QPlainTextEdit(this);
  text_->setObjectName(QStringLiteral("cardText"));
  // Unlike textEdited, textChanged also fires for setPlainText(), so filling the box in load()
  // writes the text back to the record through cue_text().
  connect(text_, &QPlainTextEdit::textChanged, this, [this, record] {
    if (auto* r = record()) r->text = to_std(subtitle_kit::cue_text(text_));
  });
  gender_ = new QPushButton(this);
  gender_->setObjectName(QStringLiteral("cardGender"));
  gender_->setCursor(Qt::PointingHandCursor);
  connect(gender_, &QPushButton::clicked, this, [this, row] {
    if (on_gender && row() >= 0) on_gender(row());
  });
  style_ = new QLabel(this);
  style_->setStyleSheet(QStringLiteral("font-size:11px;color:white;background:#7b1fa2;border-radius:8px;padding:2px 8px;"));
  // Has to come last, as load() and the layout it triggers use every child widget created above.
  load();
}

// Copies the record into the widgets but leaves a focused time or text field alone, so a refresh
// cannot overwrite what the user is typing or move the cursor.
void SubtitleCardEditor::load() {
  if (!index_.isValid()) return;
  const auto& r = *model_->record(index_.row());
  for (auto [field, value] : {std::pair{start_, r.start}, std::pair{end_, r.end}}) {
    if (field->hasFocus()) continue;
    field->setText(qstr(media::format_srt_time(value)));
    // Shows the beginning of the time when the field is too narrow for all of it.
    field->setCursorPosition(0);
  }
  // Setting equal text again would still reset the cursor and the undo history, so it is skipped.
  if (!text_->hasFocus() && subtitle_kit::cue_text(text_) != qstr(r.text)) text_->setPlainText(qstr(r.text));
  gender_->setText(gender_text(r));
  gender_->setStyleSheet(QStringLiteral("QPushButton{font-size:11px;color:white;background:%1;border:none;border-radius:8px;"
                                        "padding:2px 8px;}")
                             .arg(gender_colour(r).name()));
  style_->setText(style_text(r));
  style_->setVisible(!style_->text().isEmpty());
  // Chip widths depend on the gender and style texts, so the layout is redone even though the size
  // is unchanged. The handler does not use its event, which is why null can be passed.
  resizeEvent(nullptr);
}

void SubtitleCardEditor::paintEvent(QPaintEvent*) {
  // The editor covers the painted card, so it draws the same card under its fields.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect card = rect().adjusted(4, 4, -4, -4);
  p.setPen(QPen(color("accent_purple"), 1));
  p.setBrush(color("bg_card"));
  // The half-pixel inset centres the 1px pen on whole pixels, which keeps the antialiased outline
  // sharp.
  p.drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  p.setPen(color("text_primary"));
  const QRect arrow(start_->geometry().right() + 1, start_->y(), end_->x() - start_->geometry().right() - 1, start_->height());
  p.drawText(arrow, Qt::AlignCenter, QStringLiteral("→"));
}

void SubtitleCardEditor::resizeEvent(QResizeEvent*) {
  if (!index_.isValid()) return;
  const auto& r = *model_->record(index_.row());
  // The editor covers the item's whole rectangle, so its own rectangle is the item's.
  const CardGeometry g = CardGeometry::of(rect(), gender_text(r), style_text(r), font());
  start_->setGeometry(g.start);
  end_->setGeometry(g.end);
  split_->setGeometry(g.split);
  remove_->setGeometry(g.remove);
  text_->setGeometry(g.text);
  gender_->setGeometry(g.gender);
  // With no style the rectangle is null and load() has hidden the label, so its old position does
  // not matter.
  if (!g.style.isNull()) style_->setGeometry(g.style);
}

// ---- delegate -------------------------------------------------------------------------

QSize SubtitleCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Narrow on purpose: the list stretches every item to its own width.
  (void)option;
  return {200, kItemHeight};
}

void SubtitleCardDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The cast is unchecked, so the view must use a SubtitleCardModel directly, with no proxy model
  // in between.
  const auto* model = static_cast<const SubtitleCardModel*>(index.model());
  const auto& r = *model->record(index.row());
  const QString gender = gender_text(r);
  const QString style = style_text(r);
  const CardGeometry g = CardGeometry::of(option.rect, gender, style, option.font);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(QPen(kOutline, 1));
  p->setBrush(color("bg_card"));
  p->drawRoundedRect(QRectF(g.card).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

  QFont small = option.font;
  small.setPixelSize(12);
  const QColor fg = color("text_primary");
  auto field = [&](const QRect& rect) {
    p->setPen(QPen(kOutline, 1));
    p->setBrush(kField);
    p->drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  };
  field(g.start);
  field(g.end);
  p->setFont(small);
  p->setPen(fg);
  p->drawText(g.start.adjusted(6, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, qstr(media::format_srt_time(r.start)));
  p->drawText(g.end.adjusted(6, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, qstr(media::format_srt_time(r.end)));
  p->setFont(option.font);
  p->drawText(g.arrow, Qt::AlignCenter, QStringLiteral("→"));
  // Centres an 18px icon in a 28px button. For a button starting at x = 100, center() gives 113,
  // so the icon covers 105 to 122 and leaves 5 pixels on each side.
  p->drawPixmap(g.split.center().x() - 8, g.split.center().y() - 8, glyph(QStringLiteral("call_split"), color("text_secondary")));
  p->drawPixmap(g.remove.center().x() - 8, g.remove.center().y() - 8, glyph(QStringLiteral("delete"), color("error")));

  field(g.text);
  p->setPen(fg);
  // drawText() clips to the rectangle, so lines that do not fit the 60px box are cut off in the
  // painted card.
  p->drawText(g.text.adjusted(6, 4, -6, -4), Qt::AlignTop | Qt::AlignLeft | Qt::TextWordWrap, qstr(r.text));

  const QFont cf = chip_font(option.font);
  p->setFont(cf);
  p->setPen(Qt::NoPen);
  p->setBrush(gender_colour(r));
  p->drawRoundedRect(g.gender, 8, 8);
  p->setPen(Qt::white);
  p->drawText(g.gender, Qt::AlignCenter, gender);
  if (!style.isEmpty()) {
    p->setPen(Qt::NoPen);
    p->setBrush(QColor("#7b1fa2"));
    p->drawRoundedRect(g.style, 8, 8);
    p->setPen(Qt::white);
    p->drawText(g.style, Qt::AlignCenter, style);
  }
  p->restore();
}

QWidget* SubtitleCardDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  // The index hands out a const model, but the editor writes to the records, so the const has to
  // be removed.
  auto* model = const_cast<SubtitleCardModel*>(static_cast<const SubtitleCardModel*>(index.model()));
  auto* e = new SubtitleCardEditor(model, index, parent);
  // The callbacks are taken over when the editor is made; setting them on the delegate later
  // affects only editors opened afterwards.
  e->on_split = on_split;
  e->on_remove = on_remove;
  e->on_gender = on_gender;
  return e;
}

void SubtitleCardDelegate::setEditorData(QWidget* editor, const QModelIndex&) const {
  if (auto* e = dynamic_cast<SubtitleCardEditor*>(editor)) e->load();
}

void SubtitleCardDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const {
  // The editor must fill the whole item, because its resizeEvent() passes its own rectangle to
  // CardGeometry::of() as the item's.
  editor->setGeometry(option.rect);
}

bool SubtitleCardDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
  // Acts on release only; other events keep their default handling.
  if (event->type() != QEvent::MouseButtonRelease) return QStyledItemDelegate::editorEvent(event, model, option, index);
  auto* me = static_cast<QMouseEvent*>(event);
  if (me->button() != Qt::LeftButton) return false;
  const auto& r = *static_cast<SubtitleCardModel*>(model)->record(index.row());
  // The mouse position and option.rect are both in viewport coordinates, so they compare directly.
  const CardGeometry g = CardGeometry::of(option.rect, gender_text(r), style_text(r), option.font);
  const QPoint at = me->position().toPoint();
  // The buttons and the gender chip lie inside the card, so they must be tested before it. Time
  // fields, text and style chip have no case of their own and open the editor. Nothing reads the
  // record after a callback, which may have removed it.
  if (g.split.contains(at)) {
    if (on_split) on_split(index.row());
  } else if (g.remove.contains(at)) {
    if (on_remove) on_remove(index.row());
  } else if (g.gender.contains(at)) {
    if (on_gender) on_gender(index.row());
  } else if (g.card.contains(at)) {
    if (on_open) on_open(index, at);
  }
  return true;
}

// ---- list -----------------------------------------------------------------------------

SubtitleCardList::SubtitleCardList(SubtitleCardModel* model, QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("subtitleCards"));
  setModel(model);
  delegate_ = new SubtitleCardDelegate(this);
  setItemDelegate(delegate_);
  delegate_->on_open = [this](const QModelIndex& index, const QPoint& at) { open_card(index, at); };
  // Lets the view measure one item and use that size for all, which holds because sizeHint()
  // returns the same size for every row.
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  // The view starts no editors by itself. Mouse events still reach the delegate's editorEvent(),
  // which opens cards through on_open.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  verticalScrollBar()->setSingleStep(24);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(true);
  setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
}

// Opens the editor on a card and returns it, with at most one open at a time. If that card is
// already open, the editor is returned and the focus stays put. Closing the previous one loses no
// typing, since its edits are already in the record.
SubtitleCardEditor* SubtitleCardList::open_card(const QModelIndex& index, const QPoint& at) {
  if (!index.isValid()) return nullptr;
  if (editor_ && open_.isValid() && open_ == index) return editor_;
  if (open_.isValid() && isPersistentEditorOpen(open_)) closePersistentEditor(open_);
  open_ = index;
  openPersistentEditor(index);
  editor_ = dynamic_cast<SubtitleCardEditor*>(indexWidget(index));
  if (editor_) {
    // Moves the click into the editor's own coordinates and looks for the field under it. For an
    // item at (0, 300), a click at (60, 320) becomes (60, 20), which is in the start field. A
    // point of (0, 0) counts as no position. Without a child there that takes focus, the cue text
    // gets it.
    QWidget* target = at.isNull() ? nullptr : editor_->childAt(at - visualRect(index).topLeft());
    if (target && target->focusPolicy() != Qt::NoFocus)
      target->setFocus();
    else if (auto* text = editor_->findChild<QPlainTextEdit*>())
      text->setFocus();
  }
  return editor_;
}

}  // namespace calderix::ui
