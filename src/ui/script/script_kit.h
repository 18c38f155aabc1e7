#pragma once
// Small controls the script screens share, in the studio's dark theme: captions above
// fields, filled / tonal / outlined buttons, chips, dividers and dropdown helpers.
#include <QString>
#include <QStringList>
#include "ui/components/tr.h"

class QComboBox;
class QDialog;
class QFrame;
class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QWidget;

namespace calderix::ui::script {

QLabel* caption(const QString& text, QWidget* parent = nullptr);
QLabel* caption(const Tr& text, QWidget* parent = nullptr);
// `field` under its caption, in one widget.
QWidget* labeled(const QString& text, QWidget* field, QWidget* parent = nullptr);
QWidget* labeled(const Tr& text, QWidget* field, QWidget* parent = nullptr);
QLabel* heading(const QString& text, int pixel_size, const QString& color_hex = QString(), QWidget* parent = nullptr);
QLabel* heading(const Tr& text, int pixel_size, const QString& color_hex = QString(), QWidget* parent = nullptr);
QLabel* muted(const QString& text, int pixel_size = 12, QWidget* parent = nullptr);
QLabel* muted(const Tr& text, int pixel_size = 12, QWidget* parent = nullptr);

QPushButton* filled_button(const QString& text, QWidget* parent = nullptr);
QPushButton* filled_button(const Tr& text, QWidget* parent = nullptr);
QPushButton* tonal_button(const QString& text, QWidget* parent = nullptr);
QPushButton* tonal_button(const Tr& text, QWidget* parent = nullptr);
QPushButton* outlined_button(const QString& text, QWidget* parent = nullptr);
QPushButton* outlined_button(const Tr& text, QWidget* parent = nullptr);
// A text button in a colour (Cancel, Delete, presets).
QPushButton* flat_button(const QString& text, const QString& color_hex, QWidget* parent = nullptr);
QPushButton* flat_button(const Tr& text, const QString& color_hex, QWidget* parent = nullptr);
// A small square button showing one Material icon.
QPushButton* icon_button(const QString& icon_name, const QString& color_hex, int size, const QString& tooltip = QString(),
                         QWidget* parent = nullptr);

QLabel* chip(const QString& text, const QString& background_hex, int pixel_size = 11, QWidget* parent = nullptr);
QLabel* chip(const Tr& text, const QString& background_hex, int pixel_size = 11, QWidget* parent = nullptr);
QFrame* divider(QWidget* parent = nullptr);

QComboBox* combo(const QStringList& items, QWidget* parent = nullptr);
// Selects `value`; a value that is not in the list leaves no selection.
void set_combo_value(QComboBox* combo, const QString& value);
// The selected text, or `fallback` while nothing is selected.
QString combo_value(const QComboBox* combo, const QString& fallback);

// A modal dialog in the theme's card colour, opened later with open().
QDialog* make_dialog(QWidget* parent, const QString& title);
// A frameless scroll area that resizes `content` to its width.
QScrollArea* scroll_area(QWidget* content);
// The owner's whole area as a scrolling page; gives the page's column.
QVBoxLayout* scrolling_page(QWidget* owner, int margin, int spacing);
// A scrolling column of a fixed size added to `outer`; gives the column's layout.
QVBoxLayout* scrolling_column(QVBoxLayout* outer, int width, int height, int spacing);
// The right-aligned "Cancel" (closes `dialog`) and a filled button, named "save".
QHBoxLayout* dialog_actions(QDialog* dialog, QPushButton** save, const QString& save_text = QStringLiteral("Save"));
// A round badge with a letter or number.
QLabel* letter_avatar(const QString& text, int radius, const QString& color_hex, int font_px);

}  // namespace calderix::ui::script
