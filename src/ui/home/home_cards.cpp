/*
 * Builds the framed cards and headings of a home page as ready widget trees. A card builder starts
 * from a frame styled by its own object name, fills it through a layout with child widgets that
 * the frame owns, and hands it back for the caller to place. Small lookup functions turn loose
 * names and tags into icon names and theme colour keys. Two classes carry behaviour of their own:
 * a label that shrinks its font until the number fits, and a card that rewrites its style sheet as
 * the mouse enters and leaves.
 */
#include "ui/home/home_cards.h"
#include "ui/components/retranslate.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "core/theme.h"
#include "ui/components/theme.h"
#include "ui/components/texts.h"

namespace calderix::ui::home {
namespace {

int sp(const char* key) { return theme::spacing(key); }
int rad(const char* key) { return theme::radius(key); }

// A frame styled by its own object name only, so its children keep their own look.
QFrame* styled_frame(const QString& name, const QString& body, QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setObjectName(name);
  // The sheet applies only while the object name stays equal to the selector, so renaming a
  // returned frame drops its background and border. Name and body go in through one arg call,
  // which leaves a percent mark inside the body alone.
  f->setStyleSheet(QStringLiteral("QFrame#%1 { %2 }").arg(name, body));
  return f;
}

// An icon glyph centred in a rounded box filled with the tint of its colour.
QWidget* icon_box(const QString& icon, int size, const QString& color, int padding, QWidget* parent) {
  auto* box = styled_frame(QStringLiteral("iconBox"),
                           QStringLiteral("background: %1; border-radius: %2px;")
                               .arg(css_rgba(color, kTintAlpha))
                               .arg(rad("md")),
                           parent);
  auto* l = new QHBoxLayout(box);
  l->setContentsMargins(padding, padding, padding, padding);
  // The colour parameter hides the function of the same name, so the ui:: prefix is needed here.
  l->addWidget(icon_label(icon, size, ui::color(color), box));
  // Fixed in both directions, the box stays at its size hint, the icon plus the padding on each
  // side, instead of stretching with the card.
  box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return box;
}

}  // namespace

// Tries sizes from the full one downwards, a pixel at a time, so the first that fits is the
// largest that fits. With a full size of 28 the floor is 28 / 3 = 9: sizes 28 to 10 are measured,
// and 9 is returned unmeasured, so a very long text may still be wider than the label.
QFont FitLabel::fitted_font() const {
  QFont f = font();
  const int room = contentsRect().width();
  // pixelSize() is -1 for a font set in points, in which case the search starts at 28.
  const int full = f.pixelSize() > 0 ? f.pixelSize() : 28;
  for (int size = full; size > std::max(1, full / 3); --size) {
    f.setPixelSize(size);
    if (QFontMetrics(f).horizontalAdvance(text()) <= room) return f;
  }
  // The lower bound of 1 matters for tiny fonts: with a full size of 2, 2 / 3 gives 0, which is
  // not a valid pixel size.
  f.setPixelSize(std::max(1, full / 3));
  return f;
}

// A minimum width of 0 lets a layout squeeze the label below its text's full width, which is when
// fitted_font has work to do. The height still comes from the label's own font, so it does not
// change as the drawn text shrinks.
QSize FitLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void FitLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The fitted font goes on the painter, not on the label: setting it on the label would ask for a
  // new layout from within a paint, and the next search would start from the reduced size.
  p.setFont(fitted_font());
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, text());
}

// Only these five names pass through, matched exactly; anything else, such as an empty name or
// "success", gives "info".
QString notification_icon(const std::string& name) {
  if (name == "check_circle" || name == "star" || name == "info" || name == "warning" || name == "error")
    return qstr(name);
  return QStringLiteral("info");
}

// The fallback differs from the icon's: an unknown name is coloured "success" while
// notification_icon gives it the "info" icon.
QString notification_color(const std::string& name) {
  if (name == "warning" || name == "error" || name == "success") return qstr(name);
  if (name == "info") return QStringLiteral("accent_blue");
  return QStringLiteral("success");
}

// The match is exact and case-sensitive, so "new" gets accent_cyan like any other tag.
QString tag_color(const std::string& tag) {
  if (tag == "NEW") return QStringLiteral("accent_purple");
  if (tag == "FIX") return QStringLiteral("warning");
  return QStringLiteral("accent_cyan");
}

// The number starts as "0"; the caller updates it through the pointer stored in value_label, which
// may be null when it is not needed. The card owns that label, so the pointer is valid only as
// long as the card lives.
QFrame* stat_card(const Tr& label, const QString& icon, const QString& color, QLabel** value_label,
                  QWidget* parent) {
  auto* card = styled_frame(QStringLiteral("statCard"),
                            QStringLiteral("background: %1; border: 1px solid %2; border-radius: %3px;")
                                .arg(ui::color_hex("bg_card"), css_rgba(color, kTintAlpha))
                                .arg(rad("lg")),
                            parent);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(sp("lg"), sp("lg"), sp("lg"), sp("lg"));
  col->setSpacing(sp("sm"));
  col->addWidget(icon_box(icon, 28, color, 12, card), 0, Qt::AlignHCenter);
  auto* value = new FitLabel(card);
  // FitLabel paints its text literally, so plain text keeps QLabel's own size hints in step with
  // what is drawn.
  value->setTextFormat(Qt::PlainText);
  value->setText(QStringLiteral("0"));
  QFont vf = value->font();
  // This is the full size from which fitted_font counts down.
  vf.setPixelSize(28);
  vf.setWeight(QFont::Bold);
  value->setFont(vf);
  value->setStyleSheet(QStringLiteral("color: #ffffff; background: transparent;"));
  value->setObjectName(QStringLiteral("statValue"));
  value->setAlignment(Qt::AlignCenter);
  col->addWidget(value);
  auto* name = text_label(label, 12, QFont::Normal, QStringLiteral("text_secondary"), card);
  name->setObjectName(QStringLiteral("statLabel"));
  name->setAlignment(Qt::AlignCenter);
  // Six cards share the row: at the window's smallest size (and in longer languages) a
  // label takes a second line instead of being cut at both ends.
  name->setWordWrap(true);
  name->setMinimumWidth(0);
  col->addWidget(name);
  // Ignored makes the row disregard the width the texts ask for, so a long label does not win its
  // card more room. The explicit minimum of 100 is then the only lower limit on the width.
  card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  card->setMinimumWidth(100);
  if (value_label) *value_label = value;
  return card;
}

QFrame* update_card(const Tr& title, const Tr& date, const Tr& description,
                    const QString& tag, QWidget* parent) {
  auto* card = styled_frame(QStringLiteral("updateCard"),
                            QStringLiteral("background: %1; border: 1px solid %2; border-radius: %3px;")
                                .arg(ui::color_hex("bg_card"), css_rgba(QStringLiteral("#ffffff"), kTintAlpha))
                                .arg(rad("lg")),
                            parent);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(sp("lg"), sp("lg"), sp("lg"), sp("lg"));
  // With no spacing of its own, the column has exactly the gaps added below: 5 px under the top
  // row and 2 px under the title.
  col->setSpacing(0);

  auto* top = new QHBoxLayout();
  top->setContentsMargins(0, 0, 0, 0);
  // The colour is chosen from the same text the chip shows, so a translated "NEW" would fall
  // through to accent_cyan.
  const QString chip_color = tag_color(tag.toStdString());
  auto* chip = text_label(tag, 10, QFont::Bold, chip_color, card);
  chip->setObjectName(QStringLiteral("tagChip"));
  // The style sheet holds only resolved rgba values; the property keeps the colour key readable on
  // the widget.
  chip->setProperty("tagColor", chip_color);
  chip->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: %3px; padding: 4px 8px;")
                          .arg(css_rgba(chip_color), css_rgba(chip_color, kTintAlpha))
                          .arg(rad("sm")));
  top->addWidget(chip);
  top->addStretch(1);
  auto* date_label = text_label(date, 12, QFont::Normal, QStringLiteral("text_secondary"), card);
  date_label->setObjectName(QStringLiteral("updateDate"));
  top->addWidget(date_label);
  col->addLayout(top);
  col->addSpacing(5);

  auto* title_label = text_label(title, 16, QFont::Bold, QStringLiteral("text_primary"), card);
  title_label->setObjectName(QStringLiteral("updateTitle"));
  title_label->setWordWrap(true);
  col->addWidget(title_label);
  col->addSpacing(2);
  auto* desc = text_label(description, 13, QFont::Normal, QStringLiteral("text_secondary"), card);
  desc->setObjectName(QStringLiteral("updateDescription"));
  desc->setWordWrap(true);
  col->addWidget(desc);
  return card;
}

// Icon and colour are used as given, with no fallback here, so unchecked names should go through
// notification_icon and notification_color first.
QFrame* notification_card(const Tr& title, const Tr& message, const QString& icon,
                          const QString& color, QWidget* parent) {
  auto* card = styled_frame(QStringLiteral("notificationCard"),
                            QStringLiteral("background: %1; border-radius: %2px;")
                                .arg(ui::color_hex("bg_card"))
                                .arg(rad("md")),
                            parent);
  card->setProperty("iconName", icon);
  card->setProperty("colorKey", color);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(sp("md"), sp("md"), sp("md"), sp("md"));
  row->setSpacing(sp("md"));
  // Aligned to the top, the icon stays beside the title when the message wraps over several lines.
  row->addWidget(icon_box(icon, 20, color, 10, card), 0, Qt::AlignTop);
  auto* col = new QVBoxLayout();
  col->setSpacing(2);
  auto* t = text_label(title, 14, QFont::Bold, QStringLiteral("text_primary"), card);
  t->setObjectName(QStringLiteral("notificationTitle"));
  t->setWordWrap(true);
  auto* m = text_label(message, 12, QFont::Normal, QStringLiteral("text_secondary"), card);
  m->setObjectName(QStringLiteral("notificationMessage"));
  m->setWordWrap(true);
  col->addWidget(t);
  col->addWidget(m);
  // Takes up spare height, so title and message stay together at the top of a taller card.
  col->addStretch(1);
  row->addLayout(col, 1);
  return card;
}

QFrame* recent_bot_card(const QString& name, const QString& description, const QString& run_count,
                        QWidget* parent) {
  auto* card = styled_frame(QStringLiteral("recentBot"),
                            QStringLiteral("background: %1; border: 1px solid %2; border-radius: %3px;")
                                .arg(ui::color_hex("bg_card"), ui::color_hex("bg_hover"))
                                .arg(rad("sm")),
                            parent);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(sp("sm") + 2, sp("sm"), sp("sm") + 2, sp("sm"));
  row->setSpacing(sp("sm"));
  auto* col = new QVBoxLayout();
  col->setSpacing(2);
  // Name and description are elided labels, so a long one is cut to the column's width instead of
  // pushing the run count out of the card. Their colour is set through the palette, with no style
  // sheet on the label.
  auto make = [&](const QString& text, int px, int weight, const char* key, const char* object) {
    auto* l = new ElidedLabel(text, card);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setWeight(static_cast<QFont::Weight>(weight));
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, ui::color(QString::fromLatin1(key)));
    l->setPalette(pal);
    l->setObjectName(QString::fromLatin1(object));
    return l;
  };
  col->addWidget(make(name, 13, QFont::Bold, "text_primary", "botName"));
  col->addWidget(make(description, 11, QFont::Normal, "text_secondary", "botDescription"));
  row->addLayout(col, 1);
  auto* badge = text_label(run_count, 12, QFont::Bold, QStringLiteral("accent_purple"), card);
  badge->setObjectName(QStringLiteral("runCount"));
  badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: %3px; padding: 4px 8px;")
                           .arg(css_rgba(QStringLiteral("accent_purple")),
                                css_rgba(QStringLiteral("accent_purple"), kBannerAlpha))
                           .arg(rad("sm")));
  row->addWidget(badge, 0, Qt::AlignVCenter);
  return card;
}

QFrame* no_bots_card(const Tr& text, QWidget* parent) {
  auto* card = styled_frame(QStringLiteral("noBots"),
                            QStringLiteral("background: %1; border-radius: %2px;")
                                .arg(ui::color_hex("bg_card"))
                                .arg(rad("md")),
                            parent);
  auto* l = new QHBoxLayout(card);
  l->setContentsMargins(sp("md"), sp("md"), sp("md"), sp("md"));
  auto* label = text_label(text, 12, QFont::Normal, QStringLiteral("text_secondary"), card);
  label->setObjectName(QStringLiteral("noBotsText"));
  l->addWidget(label);
  return card;
}

QWidget* section_title(const QString& icon, const Tr& text, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(QStringLiteral("sectionTitle"));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(sp("sm"));
  row->addWidget(icon_label(icon, 20, ui::color("accent_purple"), w));
  auto* l = text_label(text, 18, QFont::DemiBold, QStringLiteral("text_primary"), w);
  l->setObjectName(QStringLiteral("sectionText"));
  row->addWidget(l);
  // The stretch takes the spare width and keeps icon and text together at the left.
  row->addStretch(1);
  return w;
}

// label_ keeps the text as it reads at construction, while the visible label is given the Tr
// itself.
QuickActionCard::QuickActionCard(const QString& icon, const Tr& label, const QString& color, QWidget* parent)
    : QFrame(parent), label_(label.text()) {
  setObjectName(QStringLiteral("quickAction"));
  setAttribute(Qt::WA_Hover);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(sp("md"), sp("md"), sp("md"), sp("md"));
  row->setSpacing(sp("md"));
  row->addWidget(icon_label(icon, 18, ui::color(color), this));
  auto* l = text_label(label, 14, QFont::Medium, QStringLiteral("text_primary"), this);
  l->setObjectName(QStringLiteral("quickActionLabel"));
  row->addWidget(l, 1);
  // Without this first call the card would have no background or border until the mouse first
  // entered it.
  restyle();
}

// Rebuilds the whole sheet from hovered_, so the flag must be set before the call. Only the
// border's colour depends on it; the width stays 1 px, so the content does not shift on hover.
void QuickActionCard::restyle() {
  setStyleSheet(QStringLiteral("QFrame#quickAction { background: %1; border: 1px solid %2; border-radius: %3px; }")
                    .arg(ui::color_hex("bg_card"), ui::color_hex(hovered_ ? "accent_purple" : "bg_hover"))
                    .arg(rad("md")));
}

void QuickActionCard::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  restyle();
  QFrame::enterEvent(event);
}

void QuickActionCard::leaveEvent(QEvent* event) {
  hovered_ = false;
  restyle();
  QFrame::leaveEvent(event);
}


}  // namespace calderix::ui::home
