/*
 * Turns the core colour table and the icon font into Qt objects: colours, fonts, pixmaps, icons,
 * and the palette and style sheet of the whole application. Colour lookups pass through to the
 * core on every call, while the font family found at first use and the pictures drawn for style
 * sheets stay in function-local statics for the life of the process. Style sheets can name a
 * picture only by path, so glyphs and switch images are painted, encoded as PNG and registered as
 * in-memory Qt resources, whose paths are put into the sheet. Fonts and pixmaps need the
 * QApplication to exist first.
 */
#include "ui/components/theme.h"

#include <QApplication>
#include <QBuffer>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QResource>

#include <functional>
#include <map>

#include "core/theme.h"

namespace calderix::ui {
namespace {

// Holds the family name Qt reports for the icon font. It stays empty until load_fonts() succeeds,
// and that emptiness is what icon_font_loaded() and the fallback in icon_font() test.
QString& icon_family() {
  static QString family;
  return family;
}

void load_fonts() {
  static bool done = false;
  if (done) return;
  // Set before the attempt, so a font that is not found is not looked for again: later calls
  // return at once and the family stays empty.
  done = true;
  const char* icon_paths[] = {
      "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
  };
  for (const char* p : icon_paths) {
    int id = QFontDatabase::addApplicationFont(QString::fromUtf8(p));
    // addApplicationFont returns -1 when the file is missing or is not a font. A valid id can
    // still carry no family, so both are checked before the loop stops at the first usable path.
    if (id >= 0) {
      auto families = QFontDatabase::applicationFontFamilies(id);
      if (!families.isEmpty()) {
        icon_family() = families.first();
        break;
      }
    }
  }
}

}  // namespace

QColor color(const QString& key_or_hex) {
  // A leading "#" goes straight to QColor's parser, where eight digits mean alpha first:
  // "#4d000000" is black with alpha 77 of 255. Everything else is looked up as a key, and an empty
  // answer becomes an invalid QColor, which callers can test with isValid().
  if (key_or_hex.startsWith('#')) return QColor(key_or_hex);
  auto v = theme::color(key_or_hex.toStdString());
  return v.empty() ? QColor() : QColor(QString::fromUtf8(v.data(), static_cast<int>(v.size())));
}

// Hands on the table's text as it is, without a round trip through QColor, for use inside style
// sheets. Unlike color() it looks up keys only; a "#" value gets no special treatment here.
QString color_hex(const char* key) {
  auto v = theme::color(key);
  return QString::fromUtf8(v.data(), static_cast<int>(v.size()));
}

bool icon_font_loaded() {
  load_fonts();
  return !icon_family().isEmpty();
}

// Usable whether or not the font file was found: without it the font is requested by its usual
// family name, which works if the system has it installed.
QFont icon_font(int pixel_size) {
  load_fonts();
  QFont f(icon_family().isEmpty() ? QStringLiteral("Material Icons") : icon_family());
  f.setPixelSize(pixel_size);
  // Without font merging a glyph missing from the icon font is not borrowed from another font, so
  // a wrong icon name does not bring in a lookalike from a text font.
  f.setStyleStrategy(QFont::NoFontMerging);
  return f;
}

QString icon_ligature(const QString& name) { return name.toLower(); }

QPixmap transparent_pixmap(int size) {
  const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
  // The buffer is sized in device pixels and then tagged with the ratio, so painters on it work in
  // logical units: size 20 at a ratio of 1.5 gives 30 x 30 pixels still addressed as 20 x 20.
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  // A new QPixmap has undefined content, so it has to be cleared before anything is drawn over it.
  pm.fill(Qt::transparent);
  return pm;
}

QIcon icon(const QString& name, int pixel_size, const QColor& fg) {
  QPixmap pm = transparent_pixmap(pixel_size);
  QPainter p(&pm);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(icon_font(pixel_size));
  p.setPen(fg);
  // The text drawn is the icon's name; the font's ligatures replace the whole word with one glyph.
  // The rectangle is in logical units, matching the pixel ratio set on the pixmap.
  p.drawText(QRect(0, 0, pixel_size, pixel_size), Qt::AlignCenter, icon_ligature(name));
  // Painting has to end before the pixmap is copied into the QIcon, since a pixmap should not be
  // shared while a painter is active on it.
  p.end();
  return QIcon(pm);
}

namespace {

// The hash Qt's resource tree sorts and finds names by.
quint32 resource_name_hash(const QString& name) {
  quint32 h = 0;
  for (QChar c : name) {
    // Each UTF-16 unit is added after a shift of four bits; whatever reaches the top four bits is
    // folded back lower down and then cleared, keeping the result within 28 bits. "ab" gives 97 *
    // 16 + 98 = 1650. A different result here would make Qt's lookup of the name fail.
    h = (h << 4) + c.unicode();
    h ^= (h & 0xf0000000) >> 23;
    h &= 0x0fffffff;
  }
  return h;
}

// Appends the lowest `bytes` bytes of the value, highest first, as the resource format is
// big-endian: 20 in 4 bytes becomes 00 00 00 14.
void put_be(QByteArray& out, quint64 value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

// One file in a resource tree of Qt's binary format (version 1): a root folder holding
// `name`, whose content is `bytes`.
QByteArray resource_with_one_file(const QString& name, const QByteArray& bytes) {
  // The name entry is its length in UTF-16 units, its hash and then the units themselves. The
  // single entry sits at offset 0, which is the name offset both tree nodes use.
  QByteArray names;
  put_be(names, static_cast<quint64>(name.size()), 2);
  put_be(names, resource_name_hash(name), 4);
  for (QChar c : name) put_be(names, c.unicode(), 2);
  QByteArray data;
  put_be(data, static_cast<quint64>(bytes.size()), 4);
  data.append(bytes);
  QByteArray tree;
  // Node 0, the root folder: name offset, flags (folder), one child, first child node 1.
  put_be(tree, 0, 4);
  put_be(tree, 0x02, 2);
  put_be(tree, 1, 4);
  put_be(tree, 1, 4);
  // Node 1, the file: name offset, flags, any territory, the C language, data offset.
  put_be(tree, 0, 4);
  put_be(tree, 0, 2);
  put_be(tree, 0, 2);
  put_be(tree, 1, 2);
  put_be(tree, 0, 4);
  // The header is the 4-byte magic, the version and three offsets of 4 bytes each, 20 in all. Both
  // nodes take 14 bytes, so the tree starts at 20, the data at 48 and the names at 48 + 4 + the
  // PNG's size. The parts must be joined in this same order.
  const int header = 20;
  QByteArray out("qres");
  put_be(out, 1, 4);
  put_be(out, static_cast<quint64>(header), 4);                                        // tree
  put_be(out, static_cast<quint64>(header + tree.size()), 4);                          // data
  put_be(out, static_cast<quint64>(header + tree.size() + data.size()), 4);            // names
  return out + tree + data + names;
}

// Pictures that style sheets name by path are drawn once per process into resources of the
// process's memory (":/calderix_theme/<name>"): no folder has to be writable for a check mark
// or a switch to show, and nothing is left on disk.
QString theme_picture(const QString& name, const std::function<QPixmap()>& draw) {
  static std::map<QString, QByteArray> drawn;  // UI thread only; Qt reads the bytes in place
  const QString root = QStringLiteral("/calderix_theme");
  const QString path = QStringLiteral(":") + root + QLatin1Char('/') + name;
  if (!drawn.count(name)) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    draw().save(&buffer, "PNG");
    // Qt keeps a pointer to these bytes instead of copying them, so they must outlive the
    // registration. A std::map does not move its entries when others are added, and no entry is
    // changed or removed after it is registered.
    QByteArray& kept = drawn[name] = resource_with_one_file(name, png);
    QResource::registerResource(reinterpret_cast<const uchar*>(kept.constData()), root);
  }
  return path;
}

}  // namespace

// Name, size and colour together form the cache key, so a different size or colour gets its own
// picture: "check", 14 and white give "check-14-ffffffff.png". The lambda may capture by reference
// because theme_picture() runs it before returning, if at all.
QString icon_file(const QString& name, int pixel_size, const QColor& fg) {
  return theme_picture(
      QStringLiteral("%1-%2-%3.png").arg(icon_ligature(name)).arg(pixel_size).arg(fg.name(QColor::HexArgb).mid(1)),
      [&] { return icon(name, pixel_size, fg).pixmap(pixel_size); });
}

namespace {

// The switch's picture (32 x 18): off is an outlined track with a light knob at the left,
// on an accent track with a white knob at the right; both stand out on the dark cards.
QString switch_file(bool on) {
  return theme_picture(on ? QStringLiteral("switch-on.png") : QStringLiteral("switch-off.png"), [on] {
    const qreal dpr = 2.0;
    QPixmap pm(QSize(32, 18) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The track is inset by 1 so that its outline, reaching 0.75 outwards, is not cut off. A
    // radius of 8 is half its height and rounds the ends fully; the knobs, centred at x = 10 and x
    // = 22, mirror each other about the middle at 16.
    const QRectF track(1, 1, 30, 16);
    if (on) {
      p.setPen(Qt::NoPen);
      p.setBrush(color("accent_purple"));
    } else {
      p.setPen(QPen(color("text_secondary"), 1.5));
      p.setBrush(color("bg_primary"));
    }
    p.drawRoundedRect(track, 8, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor("#ffffff") : color("text_secondary"));
    p.drawEllipse(on ? QRectF(17, 4, 10, 10) : QRectF(5, 4, 10, 10));
    p.end();
    return pm;
  });
}

}  // namespace

QLabel* icon_label(const QString& name, int pixel_size, const QColor& fg, QWidget* parent) {
  auto* l = new QLabel(icon_ligature(name), parent);
  l->setFont(icon_font(pixel_size));
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(fg.name(QColor::HexArgb)));
  // Two spare pixels on each side keep the glyph's edges from being clipped: an 18-pixel icon
  // takes 22 x 22.
  l->setFixedSize(pixel_size + 4, pixel_size + 4);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

void apply_dark_theme(QApplication& app) {
  load_fonts();
  app.setStyle(QStringLiteral("Fusion"));
  QPalette pal;
  const QColor bg = color("bg_dark"), surface = color("bg_primary"), card = color("bg_card");
  const QColor text = color("text_primary"), muted = color("text_muted");
  pal.setColor(QPalette::Window, bg);
  pal.setColor(QPalette::WindowText, text);
  pal.setColor(QPalette::Base, surface);
  pal.setColor(QPalette::AlternateBase, card);
  pal.setColor(QPalette::Text, text);
  pal.setColor(QPalette::Button, card);
  pal.setColor(QPalette::ButtonText, text);
  pal.setColor(QPalette::Highlight, color("accent_purple"));
  pal.setColor(QPalette::HighlightedText, text);
  pal.setColor(QPalette::ToolTipBase, card);
  pal.setColor(QPalette::ToolTipText, text);
  pal.setColor(QPalette::PlaceholderText, muted);
  pal.setColor(QPalette::Link, color("accent_blue"));
  // setColor without a group writes the colour for all groups, so these disabled colours must come
  // after the general ones or they would be overwritten.
  pal.setColor(QPalette::Disabled, QPalette::Text, muted);
  pal.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
  pal.setColor(QPalette::Disabled, QPalette::WindowText, muted);
  app.setPalette(pal);

  // Only the pixel size of the default font is changed; its family stays the platform's. Widgets
  // that set a font or a font-size of their own are not bound by it.
  QFont base = app.font();
  base.setPixelSize(theme::font_size("md"));
  app.setFont(base);

  // Shared look of the common controls; screens add their own specifics.
  app.setStyleSheet(QStringLiteral(R"(
    QToolTip { background: %1; color: %2; border: 1px solid %3; padding: 4px; }
    QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox {
      background: %4; color: %2; border: 1px solid %5; border-radius: 6px; padding: 6px 8px;
      selection-background-color: %6; }
    QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus { border: 1px solid %6; }
    QComboBox { background: %1; color: %2; border: 1px solid %5; border-radius: 6px; padding: 5px 8px; }
    QComboBox QAbstractItemView { background: %1; color: %2; selection-background-color: %6; }
    QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 7px 14px; }
    QPushButton:hover { background: %3; }
    QPushButton:disabled { color: %5; }
    QPushButton[primary="true"] { background: %6; border: none; font-weight: bold; }
    QPushButton[primary="true"]:disabled { background: %3; color: %7; }
    QScrollBar:vertical { background: transparent; width: 10px; }
    QScrollBar::handle:vertical { background: %3; border-radius: 5px; min-height: 24px; }
    QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
    QProgressBar { background: %3; border: none; border-radius: 3px; height: 6px; text-align: center; }
    QProgressBar::chunk { background: %6; border-radius: 3px; }
  )")
                        .arg(color_hex("bg_card"), color_hex("text_primary"), color_hex("bg_hover"),
                             color_hex("bg_primary"), color_hex("text_muted"), color_hex("accent_purple"),
                             color_hex("text_secondary")) +
                    // Check boxes (the switches too): an unchecked box keeps a light frame on the
                    // dark cards, a checked one is filled with the accent and its tick.
                    QStringLiteral(R"(
    QCheckBox { spacing: 8px; }
    QCheckBox::indicator { width: 14px; height: 14px; border: 2px solid %1; border-radius: 4px; background: %2; }
    QCheckBox::indicator:hover { border-color: %3; }
    QCheckBox::indicator:checked { background: %3; border-color: %3; image: url("%4"); }
    QCheckBox::indicator:disabled { border-color: %5; }
    QCheckBox::indicator:checked:disabled { background: %5; }
    QCheckBox[switch="true"]::indicator { width: 32px; height: 18px; border: none; border-radius: 0;
      background: transparent; image: url("%6"); }
    QCheckBox[switch="true"]::indicator:checked { image: url("%7"); }
  )")
                        .arg(color_hex("text_secondary"), color_hex("bg_primary"), color_hex("accent_purple"),
                             icon_file(QStringLiteral("check"), 14, QColor("#ffffff")), color_hex("text_muted"),
                             switch_file(false), switch_file(true)));
}

}  // namespace calderix::ui
