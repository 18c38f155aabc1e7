/*
 * Builds the shared widgets of the interface: labels that elide or wrap, clickable frames, text
 * and password fields, buttons, combos, cards and the passing message bar. Most helpers create a
 * child of the given parent, style it with theme colours read at that moment and return it,
 * leaving placement to the caller. The classes keep state of their own beside what Qt shows: an
 * elided label caches its measurements, the masked editor holds the real text behind the bullets,
 * and the message bar is found again among its host's children and reused. Code that changes such
 * state must also refresh what was derived from it.
 */
#include "ui/components/widgets.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QToolButton>
#include <QUrl>
#include <QApplication>
#include <QEnterEvent>
#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextDocument>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "ui/components/retranslate.h"
#include "ui/components/theme.h"

namespace calderix::ui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
  setTextFormat(Qt::PlainText);
  setText(text);
  setToolTip(text);
  // An Ignored width lets the layout make the label narrower or wider than its text asks for; the
  // text is then shortened at paint time to whatever room it got.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

namespace {

// Lays `text` out `width` wide, wrapping between words or, for a word longer than the line,
// inside it; draws it at `at` when given a painter. The height it takes.
qreal lay_out_wrapping(QString text, const QFont& font, qreal width, QPainter* painter = nullptr, QPointF at = {}) {
  // QTextLayout treats its text as one paragraph, in which a plain newline does not end a line;
  // the Unicode line separator does.
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  const qreal leading = QFontMetricsF(font).leading();
  qreal y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width has to be set before the line's height is read, because it decides which words the
    // line holds. It is at least 1, so a label squeezed to nothing still gets a valid layout.
    line.setLineWidth(std::max<qreal>(width, 1));
    line.setPosition(QPointF(0, y));
    y += line.height() + leading;
  }
  layout.endLayout();
  if (painter) layout.draw(painter, at);
  return y;
}

}  // namespace

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setText(text);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Layouts ask heightForWidth() only of widgets whose policy carries this flag; without it the
  // label would keep one height however narrow it became.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int WrappingLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  // The margins come off the width before wrapping and are added back to the height: 200 wide with
  // 10 at each side wraps at 180. Rounding up keeps a fractional height from cutting the last
  // line.
  return static_cast<int>(std::ceil(lay_out_wrapping(text(), font(), width - m.left() - m.right()))) + m.top() + m.bottom();
}

// No wider than a line of about 60 characters: a long word asks for height, not width.
QSize WrappingLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  const int natural = fontMetrics().horizontalAdvance(text()) + m.left() + m.right();
  // With an average character of 7 pixels the cap is 420: a text 120 wide asks for 120, one 900
  // wide asks for 420 and the height its wrapped lines need there.
  const int width = std::min(natural, fontMetrics().averageCharWidth() * 60);
  return {width, heightForWidth(width)};
}

// Four average characters by one line. A small minimum lets a window shrink past a long path or
// word, which then breaks inside.
QSize WrappingLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().averageCharWidth() * 4 + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom()};
}

// Draws with the routine heightForWidth() measures with, so the painted lines break where the
// reserved height assumed. QLabel's own painting is not called; it would not break inside a long
// word.
void WrappingLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  const QRect r = contentsRect();
  lay_out_wrapping(text(), font(), r.width(), &p, r.topLeft());
}

// Wraps the label in a scroll area as tall as its text at `width`, but at most `max_height`. The
// area takes ownership of the label. `width` is used for measuring only, so the caller has to give
// the area that width for the height to fit.
QWidget* bounded_text_area(WrappingLabel* label, int width, int max_height, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setObjectName(QStringLiteral("boundedTextArea"));
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidgetResizable(true);
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  area->viewport()->setAutoFillBackground(false);
  area->setWidget(label);
  // Applies style sheet fonts now; measuring before that could use a different font from the one
  // painted.
  label->ensurePolished();
  int needed = label->heightForWidth(width);
  // Once the text must scroll, the bar takes part of the width and the text wraps sooner, so it is
  // measured again at the narrower width. The result is then limited: 260 needed with a maximum of
  // 200 gives a fixed height of 200.
  if (needed > max_height) needed = label->heightForWidth(width - area->verticalScrollBar()->sizeHint().width());
  area->setFixedHeight(std::max(1, std::min(needed, max_height)));
  return area;
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }
QSize ElidedLabel::sizeHint() const {
  // Measuring the text is cached because layouts ask for the hint often. A width of -1 marks the
  // cache as stale, and a changed font is noticed by comparison. The hint is that of the full
  // text, even while a shortened one is shown.
  if (full_width_ < 0 || full_width_font_ != font()) {
    full_width_ = fontMetrics().horizontalAdvance(full_);
    full_width_font_ = font();
  }
  return {full_width_, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  QColor fg = palette().color(QPalette::WindowText);
  p.setPen(fg);
  // Paints the shortened text itself; QLabel's text, set to the full one, is not what appears on
  // screen.
  p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shown_text());
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  // A text of the interface follows the language from the key kept with the label
  // (elided_label); names and paths have none.
  if (auto source = kept_source(this, "elided.full")) {
    full_ = source->text();
    // Both caches are dropped: -1 makes sizeHint() measure again, and as no real width is -1 it
    // makes shown_text() elide again. updateGeometry() then tells the layout that the hint has
    // changed.
    full_width_ = -1;
    shown_room_ = -1;
    setToolTip(full_);
    updateGeometry();
  }
  if (auto source = kept_source(this, "elided.short")) short_ = source->text(), shown_room_ = -1;
  update();
}

void ElidedLabel::set_full_text(const QString& text) {
  full_ = text;
  full_width_ = -1;
  shown_room_ = -1;
  setText(text);
  setToolTip(text);
  updateGeometry();
  update();
}

void ElidedLabel::set_elide_mode(Qt::TextElideMode mode) {
  mode_ = mode;
  shown_room_ = -1;
  update();
}

// The short text replaces the full one only when the full one does not fit. The size hint still
// follows the full text, so a repaint is enough and the layout need not be told.
void ElidedLabel::set_short_text(const QString& text) {
  short_ = text;
  shown_room_ = -1;
  update();
}

ElidedLabel* elided_label(const Tr& text, QWidget* parent) {
  auto* l = new ElidedLabel(text.text(), parent);
  // The slot name must match the one changeEvent() reads, or the label would keep its first
  // language.
  keep_source(l, "elided.full", text);
  return l;
}

// Picks and elides the text for the current room, reusing the last result while width and font are
// unchanged. With a full text 300 wide, a room of 300 shows it whole; a room of 200 shows the
// short text if there is one, itself elided if still too wide, else the full text elided.
QString ElidedLabel::shown_text() const {
  const int room = contentsRect().width();
  if (room == shown_room_ && font() == shown_font_) return shown_;
  const QFontMetrics fm = fontMetrics();
  const bool fits = ElidedLabel::sizeHint().width() <= room;
  shown_ = fm.elidedText(fits || short_.isEmpty() ? full_ : short_, mode_, room);
  shown_room_ = room;
  shown_font_ = font();
  return shown_;
}


ClickableFrame::ClickableFrame(QWidget* parent) : QFrame(parent) {
  setCursor(Qt::PointingHandCursor);
  // Makes Qt repaint the frame when the pointer enters or leaves, so that hover rules in a style
  // sheet take effect.
  setAttribute(Qt::WA_Hover);
}

void ClickableFrame::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  // Accepting keeps the press from travelling on to the parent, so a clickable frame inside
  // another one does not trigger both.
  event->accept();
}

void ClickableFrame::mouseReleaseEvent(QMouseEvent* event) {
  // A click needs a left press and a left release, both on this frame; dragging off before
  // releasing cancels it. The flag is cleared in either case and before the signal, so a slot
  // finds the frame already at rest.
  const bool was = pressed_;
  pressed_ = false;
  event->accept();
  if (was && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
}

void ClickableFrame::enterEvent(QEnterEvent* event) {
  QFrame::enterEvent(event);
  emit hovered(true);
}

void ClickableFrame::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  emit hovered(false);
}

namespace {

QString field_style() {
  return QStringLiteral(
             "QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
             " padding: 0 12px; font-size: 14px; }"
             "QLineEdit:focus { border: 1px solid %4; }"
             "QLineEdit:disabled { color: %3; }")
      .arg(color_hex("bg_primary"), color_hex("text_primary"), color_hex("text_muted"),
           color_hex("accent_purple"));
}

}  // namespace

QLineEdit* make_text_field(const QString& label, QWidget* parent) {
  auto* f = new QLineEdit(parent);
  f->setPlaceholderText(label);
  // The placeholder disappears once something is typed, so the label is also given as the
  // accessible name, which screen readers can still announce.
  f->setAccessibleName(label);
  f->setMinimumHeight(44);
  f->setStyleSheet(field_style());
  return f;
}

void add_reveal_action(QLineEdit* f) {
  f->setEchoMode(QLineEdit::Password);
  auto* reveal = f->addAction(icon("VISIBILITY", 18, color("text_secondary")), QLineEdit::TrailingPosition);
  reveal->setObjectName("revealAction");
  reveal->setCheckable(true);
  set_tooltip(reveal, tr_key("common.showHide", "Show / hide"));
  // The field is the connection's context and also owns the action, so the captured pointers end
  // together with the connection. Only the echo mode changes; the field's text is the real one in
  // both states.
  QObject::connect(reveal, &QAction::toggled, f, [f, reveal](bool on) {
    f->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
    reveal->setIcon(icon(on ? "VISIBILITY_OFF" : "VISIBILITY", 18, color("text_secondary")));
  });
}

QLineEdit* make_password_field(const QString& label, QWidget* parent) {
  auto* f = make_text_field(label, parent);
  add_reveal_action(f);
  return f;
}

namespace {

// One bullet per character; line ends stay, so the field keeps the text's shape.
QString masked(const QString& text) {
  // Replaces each UTF-16 unit one for one, so "ab\nc" becomes two bullets, the line end and one
  // bullet. Equal length is what lets positions in the shown text be used directly on the real
  // text.
  QString out = text;
  for (QChar& ch : out)
    if (ch != QLatin1Char('\n')) ch = QChar(0x2022);
  return out;
}

}  // namespace

MaskedTextEdit::MaskedTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setTabChangesFocus(true);
  eye_ = new QToolButton(this);
  eye_->setObjectName(QStringLiteral("revealButton"));
  eye_->setCheckable(true);
  eye_->setCursor(Qt::PointingHandCursor);
  set_tooltip(eye_, tr_key("common.showHide", "Show / hide"));
  eye_->setAutoRaise(true);
  eye_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  eye_->setIcon(icon("VISIBILITY", 18, color("text_secondary")));
  eye_->setFixedSize(24, 24);
  // Reserves a strip at the right for the 24-pixel button plus 2 pixels of gap, so text does not
  // run beneath it.
  setViewportMargins(0, 0, 26, 0);
  connect(eye_, &QToolButton::toggled, this, &MaskedTextEdit::set_revealed);
  connect(this, &QPlainTextEdit::textChanged, this, &MaskedTextEdit::on_changed);
  fit_height();
}

// Sets the text from code. The user's edits are reported through text_edited, but this call is
// not, since show_text() silences the change handler.
void MaskedTextEdit::set_text(const QString& text) {
  real_ = text;
  show_text();
}

void MaskedTextEdit::set_revealed(bool on) {
  if (revealed_ == on) return;
  revealed_ = on;
  // The mode can change by a click or by a call from code, and this keeps the button in step.
  // setChecked() emits toggled, which enters this method again, but revealed_ already holds the
  // new value and the guard at the top returns.
  if (eye_->isChecked() != on) eye_->setChecked(on);
  eye_->setIcon(icon(on ? "VISIBILITY_OFF" : "VISIBILITY", 18, color("text_secondary")));
  const int pos = textCursor().position();
  show_text();
  // setPlainText() puts the cursor at the start, so the old position is restored. It means the
  // same place in both views, as bullets and characters match one to one.
  QTextCursor c = textCursor();
  c.setPosition(std::min(pos, static_cast<int>(shown_.size())));
  setTextCursor(c);
}

void MaskedTextEdit::show_text() {
  // setPlainText() emits textChanged; without this flag on_changed() would take the swap of the
  // view for an edit and emit text_edited.
  updating_ = true;
  shown_ = revealed_ ? real_ : masked(real_);
  setPlainText(shown_);
  updating_ = false;
  fit_height();
}

// Carries an edit of the shown text over to real_. Revealed, the field simply is the real text.
// Masked, the edit is found by comparing with the bullets shown before: in "abc", typing x after
// the first bullet gives one bullet, x, two bullets with the cursor at 2. Suffix is 2 and prefix
// 1, so "x" is inserted at 1 and real_ becomes "axbc".
void MaskedTextEdit::on_changed() {
  if (updating_) return;
  const QString now = toPlainText();
  if (revealed_) {
    real_ = now;
    shown_ = now;
  } else {
    // The edit sits just before the cursor: what differs from the bullets shown before
    // is the typed or pasted text, and the part of the old text it replaced.
    const int cursor = textCursor().position();
    const int old_len = static_cast<int>(shown_.size()), new_len = static_cast<int>(now.size());
    int suffix = 0;
    // Bullets all look alike, so the comparison must not reach back past the cursor. Backspace
    // after the "b" of "abc" leaves two bullets with the cursor at 1: the limit of 1 gives prefix
    // 1 and removes "b". Without it the suffix would be 2 and "a" would go instead.
    const int max_suffix = std::min(old_len, new_len - cursor);
    while (suffix < max_suffix && shown_[old_len - 1 - suffix] == now[new_len - 1 - suffix]) ++suffix;
    int prefix = 0;
    // The prefix may not run into the suffix already matched, which keeps both lengths computed
    // below from becoming negative.
    const int max_prefix = std::min(old_len - suffix, new_len - suffix);
    while (prefix < max_prefix && shown_[prefix] == now[prefix]) ++prefix;
    const QString inserted = now.mid(prefix, new_len - prefix - suffix);
    real_.replace(prefix, old_len - prefix - suffix, inserted);
    // Hides the characters just typed by setting the masked text anew, with the handler silenced.
    // The cursor is then placed behind the inserted text, at 1 + 1 = 2 in the example, where the
    // user expects to go on typing.
    updating_ = true;
    shown_ = masked(real_);
    setPlainText(shown_);
    QTextCursor c = textCursor();
    c.setPosition(std::min(prefix + static_cast<int>(inserted.size()), static_cast<int>(shown_.size())));
    setTextCursor(c);
    updating_ = false;
  }
  fit_height();
  emit text_edited(real_);
}

void MaskedTextEdit::fit_height() {
  // A plain text document reports its height in lines, not pixels. The field stays between two and
  // four lines tall: one line still gets room for two, and nine get room for four and scroll.
  const int lines = std::clamp(static_cast<int>(document()->size().height()), 2, 4);
  const QMargins m = contentsMargins();
  const int h = lines * fontMetrics().lineSpacing() + static_cast<int>(2 * document()->documentMargin()) + m.top() +
                m.bottom() + 4;
  // setFixedHeight() leads to a resize event, whose handler calls this method again; skipping an
  // unchanged height ends that round.
  if (height() != h) setFixedHeight(h);
}

void MaskedTextEdit::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  const QRect r = contentsRect();
  // The button is in no layout, so it is put back into the top right corner at each resize. A new
  // width can also wrap the text differently, hence the height is fitted again afterwards.
  eye_->move(r.right() - eye_->width() - 1, r.top() + 2);
  fit_height();
}

QPushButton* make_primary_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  // A style sheet set on the widget itself outranks the application's, so this replaces the
  // general button look where the two name the same property.
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none;"
                                  " border-radius: 6px; font-size: 14px; font-weight: 600; }"
                                  "QPushButton:hover { background: #8b5cf6; }"
                                  "QPushButton:disabled { background: %2; color: %3; }")
                       .arg(color_hex("accent_purple"), color_hex("bg_hover"), color_hex("text_secondary")));
  return b;
}

// The colour may be a theme key or a "#" value, as color() accepts both. name() writes it as
// "#rrggbb", so an alpha part is not kept.
QPushButton* make_text_button(const QString& text, const QString& color_key, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setFlat(true);
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                  " padding: 2px 4px; font-size: 13px; }"
                                  "QPushButton:hover { text-decoration: underline; background: transparent; }"
                                  "QPushButton:disabled { color: %2; }")
                       .arg(color(color_key).name(), color_hex("text_muted")));
  return b;
}

// Call this after the combo has its own style sheet: the rule is appended to the sheet present
// now, and a later setStyleSheet() would drop it and bring the native arrow back.
void add_dropdown_arrow(QComboBox* combo) {
  // The native arrow goes, or the combo shows two; a sheet that styles its own drop-down keeps it.
  if (!combo->styleSheet().contains(QStringLiteral("::drop-down")))
    combo->setStyleSheet(combo->styleSheet() + QStringLiteral("QComboBox::drop-down { border: none; width: 0; }"));
  auto* lay = new QHBoxLayout(combo);
  lay->setContentsMargins(0, 0, 4, 0);
  lay->addStretch(1);
  auto* arrow = icon_label("EXPAND_MORE", 18, color("text_secondary"), combo);
  // Lets clicks on the arrow fall through to the combo, which would otherwise not open there.
  arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
  lay->addWidget(arrow);
}

// Fills `screen` with a frameless scroll area and returns the empty page inside it, to which the
// caller adds a layout and content. The screen must not have a layout yet, as it gets one here.
// The scroll area owns the page.
QWidget* make_scroll_page(QWidget* screen) {
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(screen);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* page = new QWidget;
  scroll->setWidget(page);
  return page;
}

QComboBox* make_dark_combo(int width, QWidget* parent) {
  auto* c = new QComboBox(parent);
  // A width of 0 or less leaves the width to the layout.
  if (width > 0) c->setFixedWidth(width);
  c->setFixedHeight(36);
  // The right padding of 28 keeps the text clear of the arrow, whose label takes 22 pixels plus a
  // margin of 4.
  c->setStyleSheet(QStringLiteral("QComboBox { background: %1; color: #ffffff; border: 1px solid %2; border-radius: 6px;"
                                  " padding: 0 28px 0 10px; font-size: 13px; }"
                                  "QComboBox:focus { border-color: %3; }"
                                  "QComboBox QAbstractItemView { background: %1; color: #ffffff;"
                                  " selection-background-color: %4; border: 1px solid %2; }")
                       .arg(color_hex("bg_primary"), color_hex("text_muted"), color_hex("accent_purple"),
                            color_hex("bg_hover")));
  add_dropdown_arrow(c);
  return c;
}

void add_card_shadow(QWidget* widget) {
  auto* shadow = new QGraphicsDropShadowEffect(widget);
  shadow->setBlurRadius(15);
  shadow->setOffset(0, 1);
  shadow->setColor(color("#4d000000"));
  // The widget takes ownership of the effect and can have only one; an effect set earlier is
  // deleted.
  widget->setGraphicsEffect(shadow);
}

QPixmap logo_pixmap(int size, int corner_radius) {
  QPixmap out = transparent_pixmap(size);
  const qreal dpr = out.devicePixelRatio();
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (corner_radius > 0) {
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), corner_radius, corner_radius);
    p.setClipPath(clip);
  }
  const QString file = QString::fromStdString((config::assets_dir() / "logo.png").string());
  QPixmap logo;
  if (QFile::exists(file) && logo.load(file)) {
    // Scaled in device pixels to stay sharp, then centred in logical units. For size 100 at a
    // ratio of 2, a 400 x 200 logo becomes 200 x 100 pixels, which is 100 x 50 logical, and is
    // drawn at (0, 25).
    QPixmap scaled = logo.scaled(QSize(size, size) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(dpr);
    const QSizeF s = scaled.deviceIndependentSize();
    p.drawPixmap(QPointF((size - s.width()) / 2, (size - s.height()) / 2), scaled);
  } else {
    // With no readable logo file a gradient tile with an icon stands in, in proportion to the
    // size: for 100 the corners have a radius of 22 and the glyph is 62 pixels high. The clip set
    // above applies here too.
    QLinearGradient g(0, 0, size, size);
    g.setColorAt(0, color("accent_purple"));
    g.setColorAt(1, color("accent_blue"));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    p.setFont(icon_font(int(size * 0.62)));
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, icon_ligature("MOVIE_FILTER"));
  }
  return out;
}

QFrame* card(const QString& name, int radius, QWidget* parent, const QString& border_key) {
  auto* f = new QFrame(parent);
  f->setObjectName(name);
  const QString border =
      border_key.isEmpty() ? QString() : QStringLiteral(" border: 1px solid %1;").arg(color(border_key).name());
  // The rule names the frame by its object name, so frames and labels inside the card do not
  // inherit its background and border. Renaming the frame later would lose the look.
  f->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2;%3 border-radius: %4px; }")
                       .arg(name, color_hex("bg_card"), border)
                       .arg(radius));
  return f;
}

// The alpha comes from the argument, on a scale up to 255, and replaces any alpha in the colour
// itself: "#8b5cf6" with 128 gives "rgba(139, 92, 246, 128)".
QString css_rgba(const QString& key_or_hex, int alpha) {
  const QColor c = color(key_or_hex);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

QLabel* text_label(const QString& text, int pixel_size, int weight, const QString& color, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);  // file, manifest and store texts are never markup
  l->setText(text);
  QFont f = l->font();
  f.setPixelSize(pixel_size);
  f.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(f);
  // The same size and weight in the style sheet, so a dialog's own label rules do not override them.
  QString css = QStringLiteral("font-size: %1px; font-weight: %2; background: transparent; border: none;")
                    .arg(pixel_size)
                    .arg(weight);
  // The parameter `color` hides the function of that name here, so the lookup goes through
  // css_rgba(). An empty colour adds no rule and leaves the text to the sheets and palette around
  // it.
  if (!color.isEmpty()) css += QStringLiteral(" color: %1;").arg(css_rgba(color));
  l->setStyleSheet(css);
  return l;
}

// Replaces the dialog's whole style sheet, which also reaches the widgets inside it. A thin line
// is drawn for a frame whose object name is "divider".
void style_dialog(QDialog* dialog) {
  dialog->setStyleSheet(
      QStringLiteral("QDialog { background: %1; color: %2; }"
                     "QLabel { color: %2; background: transparent; }"
                     "QLineEdit, QPlainTextEdit, QComboBox, QTimeEdit { background: %3; color: %2; border: 1px solid %4;"
                     " border-radius: 6px; padding: 6px 8px; font-size: 13px; }"
                     "QLineEdit:focus, QPlainTextEdit:focus, QComboBox:focus { border-color: %5; }"
                     "QComboBox QAbstractItemView { background: %3; color: %2; selection-background-color: %6; }"
                     "QCheckBox { color: %2; spacing: 8px; }"
                     "QFrame#divider { background: %6; max-height: 1px; min-height: 1px; border: none; }")
          .arg(color_hex("bg_secondary"), color_hex("text_primary"), color_hex("bg_primary"), color_hex("text_muted"),
               color_hex("accent_purple"), color_hex("bg_hover")));
}

QString raised_button_style(const QString& background) {
  const QColor bg = color(background);
  return QStringLiteral(
             "QPushButton { background: %1; color: #ffffff; border: none; border-radius: 6px; padding: 8px 18px;"
             " font-weight: 600; }"
             "QPushButton:hover { background: %2; }"
             "QPushButton:disabled { background: %3; color: %4; }")
      .arg(bg.name(), bg.lighter(115).name(), color_hex("bg_hover"), color_hex("text_secondary"));
}

namespace {

QColor snack_colour(SnackKind kind) {
  switch (kind) {
    case SnackKind::Plain: return color("bg_card");
    case SnackKind::Success: return color("success");
    case SnackKind::Error: return color("error");
    case SnackKind::Warning: return color("warning");
    case SnackKind::Info: return color("accent_blue");
    case SnackKind::Muted: return color("text_muted");
    case SnackKind::Caution: return QColor(0xEA, 0xB3, 0x08);
    case SnackKind::Exported: return QColor(0x8B, 0x5C, 0xF6);
    case SnackKind::Imported: return QColor(0x63, 0x66, 0xF1);
    case SnackKind::Failure: return QColor(0xC6, 0x28, 0x28);
  }
  // Reached only by a value outside the cases above, which then gets the plain colour.
  return color("bg_card");
}

QString snack_style(SnackKind kind) {
  if (kind == SnackKind::Plain)
    return QStringLiteral("#snackBar { background: %1; border: 1px solid %2; border-radius: 8px; }"
                          "QLabel { color: %3; font-size: 14px; background: transparent; }")
        .arg(color_hex("bg_card"), color_hex("bg_hover"), color_hex("text_primary"));
  return QStringLiteral("#snackBar { background: %1; border: none; border-radius: 8px; }"
                        "QLabel { color: #ffffff; font-size: 14px; background: transparent; }")
      .arg(snack_colour(kind).name());
}

}  // namespace

SnackBar::SnackBar(QWidget* host) : QFrame(host), label_(new QLabel(this)), timer_(new QTimer(this)) {
  setObjectName("snackBar");
  setStyleSheet(snack_style(SnackKind::Plain));
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(16, 12, 16, 12);
  // Its texts carry names the user wrote (labels, bot and file names): never markup.
  label_->setTextFormat(Qt::PlainText);
  lay->addWidget(label_);
  timer_->setSingleShot(true);
  timer_->setInterval(4000);
  connect(timer_, &QTimer::timeout, this, &QWidget::hide);
  // Watches the host for resizes, as the bar lies over it without a layout. The bar is the host's
  // child and is deleted with it; the timer only hides it, so it can be found and used again.
  host->installEventFilter(this);
}

// Each host has one bar, created at the first message and taken over by the next. Style and text
// are set before place(), which measures them, and raise() lifts the bar above siblings added
// since. Starting the running timer again gives the new message its full four seconds. Without a
// host nothing is shown and the result is null.
SnackBar* SnackBar::show_message(QWidget* host, const Tr& text, SnackKind kind) {
  if (!host) return nullptr;
  SnackBar* bar = of(host);
  if (!bar) bar = new SnackBar(host);
  bar->setStyleSheet(snack_style(kind));
  bar->kind_ = kind;
  // Forgets the folder of an earlier show_file(), so a click on this message does not open it.
  bar->folder_.clear();
  bar->open_folder_ = nullptr;
  bar->unsetCursor();
  bar->setToolTip(QString());
  set_text(bar->label_, text);
  bar->place();
  bar->show();
  bar->raise();
  bar->timer_->start();
  return bar;
}

SnackBar* SnackBar::show_file(QWidget* host, const Tr& prefix, const QString& path,
                             std::function<void(const QString&)> open_folder) {
  SnackBar* bar = show_message(host, prefix + QDir::toNativeSeparators(path));
  // Set after show_message(), which clears these fields. For "/tmp/a/b.mp4" the folder kept is
  // "/tmp/a".
  bar->folder_ = QFileInfo(path).absolutePath();
  bar->open_folder_ = std::move(open_folder);
  bar->setCursor(Qt::PointingHandCursor);
  bar->setToolTip(QStringLiteral("Open folder"));
  return bar;
}

void SnackBar::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  // An empty folder marks a plain message, on which a click does nothing. A given callback
  // replaces opening the folder through the desktop.
  if (event->button() != Qt::LeftButton || folder_.isEmpty()) return;
  if (open_folder_)
    open_folder_(folder_);
  else
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder_));
}

QString SnackBar::text() const { return label_->text(); }

SnackBar* SnackBar::of(const QWidget* host) {
  // Looks among direct children only, so a bar that belongs to a widget nested inside the host is
  // not mistaken for the host's own.
  return host ? host->findChild<SnackBar*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

// The text remains after the bar has hidden itself, so this is the last message and not
// necessarily a visible one; it is empty if the host never had one.
QString SnackBar::last_text(const QWidget* host) {
  const SnackBar* bar = of(host);
  return bar ? bar->text() : QString();
}

void SnackBar::place() {
  QWidget* host = parentWidget();
  const int widest = std::max(host->width() - 48, 200);
  // A message wider than the window goes onto more lines instead of being cut.
  label_->setWordWrap(false);
  // Wrapping is turned off first so that the size hint is that of a single line, also when the
  // message before was wrapped.
  adjustSize();
  // At least 320 wide, but the window's limit wins. In a host 1000 wide the limit is 952, so a
  // hint of 400 gives 400 at x = 300; in a host 300 wide the limit is 252, and a hint of 280 is
  // wrapped at 252.
  const int w = std::min(std::max(sizeHint().width(), 320), widest);
  if (sizeHint().width() > widest) {
    label_->setWordWrap(true);
    const QMargins m = layout()->contentsMargins();
    resize(w, label_->heightForWidth(w - m.left() - m.right()) + m.top() + m.bottom());
  } else {
    resize(w, sizeHint().height());
  }
  // Centred, 24 pixels above the host's lower edge: a bar 44 high in a host 600 high sits at y =
  // 532.
  move((host->width() - w) / 2, host->height() - height() - 24);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed; the result is left to the base class, so the host still handles
  // its own resize.
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QFrame::eventFilter(watched, event);
}

}  // namespace calderix::ui
