/*
 * Builds small styled Qt widgets in code: labels, buttons, chips, combo boxes, dialogs and
 * scrolling containers. Each builder allocates its widget and sets the look and size on it, with
 * theme colours read through color_hex at that moment and written into the widget's style sheet as
 * plain text. Builders that accept a Tr make the widget through their QString twin, then hand
 * widget and Tr to set_text. Larger pieces are assembled from smaller ones, for example
 * scrolling_page from scroll_area and dialog_actions from flat_button and filled_button. Ownership
 * follows Qt's parent tree, so a widget made without a parent belongs to the caller until a layout
 * or container adopts it.
 */
#include "ui/script/script_kit.h"
#include "ui/components/retranslate.h"

#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/components/texts.h"
#include "ui/components/theme.h"

namespace calderix::ui::script {

QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("color:%1;font-size:12px;background:transparent;").arg(color_hex("text_secondary")));
  return l;
}

// text.text() selects the QString overload, which does the styling; passing the Tr itself here
// would call this function again without end. The other Tr overloads follow the same pattern.
QLabel* caption(const Tr& text, QWidget* parent) {
  auto* w = caption(text.text(), parent);
  set_text(w, text);
  return w;
}

namespace {
// A field with its caption above it.
QWidget* caption_above(QLabel* label, QWidget* field, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(4);
  l->addWidget(label);
  l->addWidget(field);
  return box;
}
}  // namespace

QWidget* labeled(const QString& text, QWidget* field, QWidget* parent) {
  return caption_above(caption(text), field, parent);
}

QWidget* labeled(const Tr& text, QWidget* field, QWidget* parent) {
  return caption_above(caption(text), field, parent);
}

QLabel* heading(const QString& text, int pixel_size, const QString& color, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // The colour is an optional last declaration: size 18 with "#fff" ends in
  // "background:transparent;color:#fff;", while an empty colour adds nothing and leaves the text
  // colour to the inherited style.
  l->setStyleSheet(QStringLiteral("font-size:%1px;font-weight:bold;background:transparent;%2")
                       .arg(pixel_size)
                       .arg(color.isEmpty() ? QString() : QStringLiteral("color:%1;").arg(color)));
  return l;
}

QLabel* heading(const Tr& text, int pixel_size, const QString& color, QWidget* parent) {
  auto* w = heading(text.text(), pixel_size, color, parent);
  set_text(w, text);
  return w;
}

QLabel* muted(const QString& text, int pixel_size, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("font-size:%1px;color:%2;background:transparent;")
                       .arg(pixel_size)
                       .arg(color_hex("text_secondary")));
  return l;
}

QLabel* muted(const Tr& text, int pixel_size, QWidget* parent) {
  auto* w = muted(text.text(), pixel_size, parent);
  set_text(w, text);
  return w;
}

QPushButton* filled_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(button_text(text), parent);
  // No style sheet is set here, unlike on the other text buttons; the dynamic property is what a
  // style sheet selector can match to give the button its filled look.
  b->setProperty("primary", true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QPushButton* filled_button(const Tr& text, QWidget* parent) {
  auto* w = filled_button(text.text(), parent);
  set_text(w, text);
  return w;
}

QPushButton* tonal_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(button_text(text), parent);
  b->setCursor(Qt::PointingHandCursor);
  // The base rule's text colour covers every state, so the disabled state needs its own rule to
  // look different.
  b->setStyleSheet(QStringLiteral("QPushButton{background:rgba(124,58,237,0.22);color:%1;border:1px solid rgba(124,58,237,0.45);"
                                  "border-radius:16px;padding:7px 16px;}"
                                  "QPushButton:hover{background:rgba(124,58,237,0.38);}"
                                  "QPushButton:disabled{color:%2;}")
                       .arg(color_hex("text_primary"), color_hex("text_muted")));
  return b;
}

QPushButton* tonal_button(const Tr& text, QWidget* parent) {
  auto* w = tonal_button(text.text(), parent);
  set_text(w, text);
  return w;
}

QPushButton* outlined_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(button_text(text), parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton{background:transparent;color:%1;border:1px solid %2;border-radius:16px;"
                                  "padding:7px 14px;}QPushButton:hover{background:%3;}")
                       .arg(color_hex("text_primary"), color_hex("text_muted"), color_hex("bg_hover")));
  return b;
}

QPushButton* outlined_button(const Tr& text, QWidget* parent) {
  auto* w = outlined_button(text.text(), parent);
  set_text(w, text);
  return w;
}

QPushButton* flat_button(const QString& text, const QString& color, QWidget* parent) {
  auto* b = new QPushButton(button_text(text), parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton{background:transparent;color:%1;border:none;padding:6px 12px;}"
                                  "QPushButton:hover{background:%2;border-radius:6px;}")
                       .arg(color, color_hex("bg_hover")));
  return b;
}

QPushButton* flat_button(const Tr& text, const QString& color, QWidget* parent) {
  auto* w = flat_button(text.text(), color, parent);
  set_text(w, text);
  return w;
}

QPushButton* icon_button(const QString& icon_name, const QString& color, int size, const QString& tooltip,
                         QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setIcon(ui::icon(icon_name, size, QColor(color)));
  b->setIconSize(QSize(size, size));
  // The button is 14 px larger than its icon, 7 px on each side, and the radius is half of that:
  // an icon of 20 gives a 34 px square with radius 17, so the hover background is a circle.
  b->setFixedSize(size + 14, size + 14);
  b->setCursor(Qt::PointingHandCursor);
  b->setToolTip(tooltip);
  b->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;border-radius:%1px;padding:0;}"
                                  "QPushButton:hover{background:%2;}")
                       .arg((size + 14) / 2)
                       .arg(color_hex("bg_hover")));
  return b;
}

QLabel* chip(const QString& text, const QString& background, int pixel_size, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("QLabel{background:%1;color:white;border:none;border-radius:9px;padding:2px 8px;font-size:%2px;}")
                       .arg(background)
                       .arg(pixel_size));
  // Maximum keeps the chip from growing wider than its text and padding need when a row has room
  // to spare.
  l->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return l;
}

QLabel* chip(const Tr& text, const QString& background, int pixel_size, QWidget* parent) {
  auto* w = chip(text.text(), background, pixel_size, parent);
  set_text(w, text);
  return w;
}

QFrame* divider(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setFixedHeight(1);
  f->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(color_hex("bg_hover")));
  return f;
}

QComboBox* combo(const QStringList& items, QWidget* parent) {
  auto* c = new QComboBox(parent);
  // Adding items to an empty combo box selects the first one, so a new combo has a selection
  // unless items is empty.
  c->addItems(items);
  return c;
}

// findText gives -1 for a missing value, and index -1 clears the selection; combo_value then
// returns its fallback. With duplicate items the first match is selected.
void set_combo_value(QComboBox* c, const QString& value) { c->setCurrentIndex(c->findText(value)); }

QString combo_value(const QComboBox* c, const QString& fallback) {
  return c->currentIndex() < 0 ? fallback : c->currentText();
}

QDialog* make_dialog(QWidget* parent, const QString& title) {
  auto* d = new QDialog(parent);
  d->setWindowTitle(title);
  d->setModal(true);
  // The dialog deletes itself once it is closed, accepted or rejected, so read its fields before
  // that and don't keep a plain pointer to it afterwards.
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setStyleSheet(QStringLiteral("QDialog{background:%1;}").arg(color_hex("bg_card")));
  return d;
}

QScrollArea* scroll_area(QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The scroll area takes ownership of content; the area itself has no parent until the caller
  // places it.
  scroll->setWidget(content);
  return scroll;
}

// owner must not have a layout yet, since Qt refuses a second one. The margin goes on the inner
// page, so it scrolls with the content and the scroll bar sits at the owner's edge.
QVBoxLayout* scrolling_page(QWidget* owner, int margin, int spacing) {
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* page = new QWidget;
  outer->addWidget(scroll_area(page));
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(margin, margin, margin, margin);
  col->setSpacing(spacing);
  return col;
}

QVBoxLayout* scrolling_column(QVBoxLayout* outer, int width, int height, int spacing) {
  auto* body = new QWidget;
  // Without a selector this rule reaches the column's children too; a child that needs a
  // background must set its own.
  body->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* col = new QVBoxLayout(body);
  col->setSpacing(spacing);
  // The 12 px on the right keep the content clear of the scroll bar: a width of 400 leaves at most
  // 388 for it.
  col->setContentsMargins(0, 0, 12, 0);
  auto* scroll = scroll_area(body);
  scroll->setFixedSize(width, height);
  outer->addWidget(scroll);
  return col;
}

// save must point to a valid pointer, which receives the button. Only Cancel is connected here;
// the caller connects Save and adds the returned row to the dialog's layout. The object names let
// findChild reach both buttons.
QHBoxLayout* dialog_actions(QDialog* dialog, QPushButton** save, const QString& save_text) {
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  auto* cancel = flat_button(QStringLiteral("Cancel"), color_hex("text_secondary"));
  cancel->setObjectName(QStringLiteral("cancel"));
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  actions->addWidget(cancel);
  *save = filled_button(save_text);
  (*save)->setObjectName(QStringLiteral("save"));
  actions->addWidget(*save);
  return actions;
}

QLabel* letter_avatar(const QString& text, int radius, const QString& color, int font_px) {
  auto* l = new QLabel(text);
  // A side of twice the radius with that same corner radius makes a circle: 16 gives a 32 px
  // badge. The size is fixed, so long text is cut off.
  l->setFixedSize(radius * 2, radius * 2);
  l->setAlignment(Qt::AlignCenter);
  l->setStyleSheet(QStringLiteral("QLabel{background:%1;color:white;border-radius:%2px;font-weight:bold;font-size:%3px;}")
                       .arg(color)
                       .arg(radius)
                       .arg(font_px));
  return l;
}

}  // namespace calderix::ui::script
