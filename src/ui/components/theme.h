#pragma once
// The Qt side of the theme: palette and style sheet built from the core colour tables, and
// icons drawn from the Material Design icon font by ligature name ("dashboard").
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace calderix::ui {

// A theme colour by key of COLORS ("accent_purple"); also takes "#rrggbb" / "#aarrggbb".
QColor color(const QString& key_or_hex);
QString color_hex(const char* key);

// Palette, fonts and the application style sheet. Loads the icon and emoji fonts once. A
// check box with the property switch=true is drawn as a switch (track and knob); a screen's
// own style sheet for QCheckBox::indicator takes that look away.
void apply_dark_theme(QApplication& app);

// The icon font at a pixel size; an icon name of the navigation tables maps to the font's ligature name
// (upper-case names with underscores become lower case: "CLOSED_CAPTION" -> "closed_caption").
QFont icon_font(int pixel_size);
QString icon_ligature(const QString& name);
bool icon_font_loaded();

// A transparent square pixmap of `size` logical pixels at the screen's pixel ratio.
QPixmap transparent_pixmap(int size);
// An icon rendered from the font; usable on buttons and list items.
QIcon icon(const QString& name, int pixel_size = 20, const QColor& fg = QColor("#ffffff"));
// A PNG file of one icon glyph, for style sheets' `image: url(...)` (a check box's tick);
// drawn once per name, size and colour into a folder that lives as long as the program.
QString icon_file(const QString& name, int pixel_size, const QColor& fg);
// A label showing one icon glyph.
QLabel* icon_label(const QString& name, int pixel_size, const QColor& fg, QWidget* parent = nullptr);

}  // namespace calderix::ui
