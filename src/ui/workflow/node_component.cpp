#include "ui/workflow/node_component.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTextBoundaryFinder>

#include <cmath>
#include <map>

#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "workflow/canvas/placeholder_node.h"
#include "workflow/node_registry.h"

namespace calderix::ui {

namespace wc = workflow::canvas;

NodeComponent::NodeComponent(std::shared_ptr<workflow::BaseNode> node) : node_(std::move(node)) { rebuild(); }

void NodeComponent::rebuild() {
  cache_ = QPixmap();
  far_cache_ = QPixmap();
  far_measures_ = {};
  inert_ = workflow::is_placeholder(*node_);
  title_ = node_->label.empty() ? qstr(workflow::translated_name(node_->info())) : qstr(node_->label);
  title_cache_ = QPixmap();
  title_width_ = node_->width - 34 - wc::kCloseSize - 10;
  title_keep_.clear();
  if (inert_ && node_->label.empty()) {
    // Unavailable cards of an import differ only by their type.
    title_keep_ = qstr(node_->node_type());
    title_ = tr_text("workflow.unavailableType", "%1 (not available)").arg(title_keep_);
  }
  icon_ = qstr(node_->info().icon);
  std::vector<PortState> fresh;
  auto add = [&](const std::vector<workflow::Port>& list, bool input) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      PortState s;
      s.id = list[i].id;
      s.name = qstr(list[i].name);
      s.color = QColor(qstr(list[i].get_color()));
      s.input = input;
      s.index = i;
      s.connected = list[i].connected_to.has_value();
      if (const PortState* old = port(s.id)) s.look = old->look;
      fresh.push_back(std::move(s));
    }
  };
  add(node_->inputs, true);
  add(node_->outputs, false);
  ports_ = std::move(fresh);
}

NodeComponent::PortState* NodeComponent::port(const std::string& id) {
  for (auto& p : ports_)
    if (p.id == id) return &p;
  return nullptr;
}

const NodeComponent::PortState* NodeComponent::port(const std::string& id) const {
  for (const auto& p : ports_)
    if (p.id == id) return &p;
  return nullptr;
}

void NodeComponent::highlight_port(const std::string& port_id, bool compatible) {
  cache_ = QPixmap();
  if (auto* p = port(port_id)) p->look = compatible ? PortLook::Compatible : PortLook::Incompatible;
}

void NodeComponent::reset_port_highlight(const std::string& port_id) {
  cache_ = QPixmap();
  if (auto* p = port(port_id)) p->look = PortLook::Normal;
}

void NodeComponent::reset_all_highlights() {
  cache_ = QPixmap();
  for (auto& p : ports_) p.look = PortLook::Normal;
}

std::optional<wc::Point> NodeComponent::get_port_position(const std::string& port_id) const {
  const PortState* p = port(port_id);
  if (!p) return std::nullopt;
  return wc::port_anchor(wc::geom_of(*node_), p->input, p->index);
}

void NodeComponent::update_port_connection_state(const std::string& port_id) {
  cache_ = QPixmap();
  auto* p = port(port_id);
  if (!p) return;
  const workflow::Port* live = node_->get_port_by_id(port_id);
  p->connected = live && live->connected_to.has_value();
}

void NodeComponent::deselect() {
  node_->selected = false;
  rebuild();
}

NodeComponent::PortLook NodeComponent::port_look(const std::string& port_id) const {
  const PortState* p = port(port_id);
  return p ? p->look : PortLook::Normal;
}

bool NodeComponent::port_connected(const std::string& port_id) const {
  const PortState* p = port(port_id);
  return p && p->connected;
}

namespace {

// Text drawn once at twice its size, so it stays sharp up to the largest zoom.
constexpr double kTextScale = 2.0;

QPixmap text_pixmap(const QString& text, const QFont& font, const QColor& colour, double width, Qt::Alignment align) {
  const double height = 16;
  QPixmap pm(static_cast<int>(std::ceil(width * kTextScale)), static_cast<int>(height * kTextScale));
  pm.setDevicePixelRatio(kTextScale);
  pm.fill(Qt::transparent);
  QPainter tp(&pm);
  tp.setRenderHint(QPainter::TextAntialiasing);
  tp.setFont(font);
  tp.setPen(colour);
  tp.drawText(QRectF(0, 0, width, height), align | Qt::AlignVCenter, text);
  return pm;
}

// One font per size, made once (and never destroyed, so none outlives the application in
// a static's destructor): a font made anew resolves its glyph engine again at each use.
const QFont& far_title_font(int pixels = 11) {
  static const auto* fonts = [] {
    auto* m = new std::map<int, QFont>;
    for (int px = 8; px <= 11; ++px) {
      QFont f;
      f.setPixelSize(px);
      f.setBold(true);
      m->emplace(px, f);
    }
    return m;
  }();
  return fonts->at(pixels);
}

QFont title_font() {
  QFont f;
  f.setPixelSize(12);
  f.setBold(true);
  return f;
}

}  // namespace

// Cards made from one template differ at the end ("Tmpl 17", "Tmpl 18"): the last word stays
// whole after the ellipsis when it fits, with as much of the start as there is room for;
// else the middle gives way.
QString NodeComponent::elide_title(const QString& title, const QFont& font, int width, const QString& keep) {
  const QFontMetrics fm(font);
  if (fm.horizontalAdvance(title) <= width) return title;
  if (const qsizetype at = keep.isEmpty() ? -1 : title.indexOf(keep); at >= 0) {
    const int kept = fm.horizontalAdvance(keep);
    if (kept > width) return fm.elidedText(keep, Qt::ElideMiddle, width);
    const QString before = title.left(at), after = title.mid(at + keep.size());
    const int room = width - kept;
    // What follows the kept part gives way first, then what comes before it.
    if (fm.horizontalAdvance(before) <= room)
      return before + keep + fm.elidedText(after, Qt::ElideRight, room - fm.horizontalAdvance(before));
    return fm.elidedText(before, Qt::ElideLeft, room) + keep;
  }
  const QString ellipsis(QChar(0x2026));
  const int space = title.lastIndexOf(QLatin1Char(' '));
  if (space > 0) {
    const QString tail = ellipsis + title.mid(space + 1);
    const int room = width - fm.horizontalAdvance(tail);
    if (room >= 0) {  // the start may go whole: the end is what tells such cards apart
      // As much of the start as the room takes, summed letter by letter (one layout of
      // the text per letter dropped cost more than the rest of the card). A letter is what
      // the reader sees as one: a base with its marks, an emoji sequence.
      QTextBoundaryFinder letters(QTextBoundaryFinder::Grapheme, title);
      qsizetype keep_chars = 0;
      int used = 0;
      while (keep_chars < space) {
        letters.setPosition(keep_chars);
        const qsizetype next = letters.toNextBoundary();
        if (next < 0 || next > space) break;
        const int w = fm.horizontalAdvance(title.mid(keep_chars, next - keep_chars));
        if (used + w > room) break;
        used += w;
        keep_chars = next;
      }
      return title.left(keep_chars) + tail;
    }
  }
  return fm.elidedText(title, Qt::ElideMiddle, width);
}

QString NodeComponent::shown_title(double zoom) const {
  if (zoom >= 0.45) return elide_title(title_, title_font(), static_cast<int>(title_width_), title_keep_);
  const double strip = std::max(kFarTitleHeight, wc::kHeaderHeight * zoom);
  return far_title(static_cast<int>(std::floor(node_->width * zoom)), strip).text;
}

const NodeComponent::FarMeasure& NodeComponent::far_measure(int pixels) const {
  auto& slot = far_measures_.at(static_cast<std::size_t>(pixels - 8));
  if (slot) return *slot;
  // What tells cards apart, as elide_title keeps it: an unavailable card's type, else the
  // last word after the ellipsis ("…17").
  QString key = title_keep_;
  const qsizetype space = title_.lastIndexOf(QLatin1Char(' '));
  if (key.isEmpty()) key = space > 0 ? QString(QChar(0x2026)) + title_.mid(space + 1) : title_;
  const QFontMetrics fm(far_title_font(pixels));
  FarMeasure m;
  m.whole = fm.horizontalAdvance(title_);
  m.key = fm.horizontalAdvance(key);
  if (title_keep_.isEmpty() && space > 0) {
    m.tail = m.key;  // the key is the ellipsis and the last word
    // Letter by letter as elide_title sums them: a letter is what the reader sees as one.
    QTextBoundaryFinder letters(QTextBoundaryFinder::Grapheme, title_);
    qsizetype at = 0;
    while (at < space) {
      letters.setPosition(at);
      const qsizetype next = letters.toNextBoundary();
      if (next < 0 || next > space) break;
      m.letters.emplace_back(next, fm.horizontalAdvance(title_.mid(at, next - at)));
      at = next;
    }
  }
  slot = std::move(m);
  return *slot;
}

// elide_title's answer for a card without a kept part, from the measured widths.
QString NodeComponent::far_elide(const FarMeasure& m, const QFont& font, int width) const {
  if (m.whole <= width) return title_;
  const qsizetype space = title_.lastIndexOf(QLatin1Char(' '));
  if (space > 0) {
    const int room = width - m.tail;
    if (room >= 0) {
      qsizetype keep_chars = 0;
      int used = 0;
      for (const auto& [end, w] : m.letters) {
        if (used + w > room) break;
        used += w;
        keep_chars = end;
      }
      return title_.left(keep_chars) + QChar(0x2026) + title_.mid(space + 1);
    }
  }
  return QFontMetrics(font).elidedText(title_, Qt::ElideMiddle, width);
}

NodeComponent::FarTitle NodeComponent::far_title(int width, double strip) const {
  struct Variant {
    bool icon;
    int pixels;
  };
  static constexpr Variant kVariants[] = {{true, 11}, {false, 11}, {false, 10}, {false, 9}, {false, 8}};
  auto room = [&](const Variant& v) { return width - (v.icon ? far_title_left(strip) : 2) - 2; };
  auto make = [&](const Variant& v) {
    FarTitle t;
    t.font = far_title_font(v.pixels);
    t.icon = v.icon;
    t.left = v.icon ? far_title_left(strip) : 2;
    const int text_room = static_cast<int>(width - t.left - 2);
    t.text = title_keep_.isEmpty() ? far_elide(far_measure(v.pixels), t.font, text_room)
                                   : elide_title(title_, t.font, text_room, title_keep_);
    return t;
  };
  if (far_measure(kVariants[0].pixels).whole <= room(kVariants[0])) return make(kVariants[0]);
  // The part is measured in each type it may take: a smaller type is not its share of the
  // largest one's width (hinting), and an estimate cut parts a smaller type has room for.
  // Beside the icon while that part fits there (the rest of the title as room allows); else
  // the first smaller form in which it fits; else beside the icon, cut.
  for (const auto& v : kVariants)
    if (far_measure(v.pixels).key <= room(v)) return make(v);
  return make(kVariants[0]);
}

void NodeComponent::paint(QPainter& p, double zoom) const {
  if (zoom < 0.45) {
    draw_card(p, zoom);
    draw_far_title(p, zoom);
    return;
  }
  // The card is drawn once per zoom level and look into a pixmap at screen resolution,
  // then copied 1:1: a frame with many cards is mostly these copies.
  const double m = 12;  // room for the highlighted port circles
  const wc::NodeGeom g = wc::geom_of(*node_);
  if (cache_.isNull() || cache_zoom_ != zoom) {
    const double w = (g.width + 2 * m) * zoom, h = (g.height() + 2 * m) * zoom;
    cache_ = QPixmap(static_cast<int>(std::ceil(w)) + 1, static_cast<int>(std::ceil(h)) + 1);
    cache_.fill(Qt::transparent);
    QPainter cp(&cache_);
    cp.setRenderHint(QPainter::Antialiasing, true);
    cp.setRenderHint(QPainter::SmoothPixmapTransform, true);
    cp.scale(zoom, zoom);
    cp.translate(-g.x + m, -g.y + m);
    draw_card(cp, zoom);
    cache_zoom_ = zoom;
  }
  const QPointF at = p.transform().map(QPointF(g.x - m, g.y - m));
  p.save();
  p.resetTransform();
  p.drawPixmap(QPointF(std::round(at.x()), std::round(at.y())), cache_);
  p.restore();
}

// Zoomed far out the card's own texts would be a few pixels high: the icon and the title
// are drawn at a fixed screen size over the header instead, so cards stay told apart.
void NodeComponent::draw_far_title(QPainter& p, double zoom) const {
  const wc::NodeGeom g = wc::geom_of(*node_);
  const QRectF on_screen = p.transform().mapRect(QRectF(g.x, g.y, g.width, g.height()));
  const double strip = std::max(kFarTitleHeight, wc::kHeaderHeight * zoom);
  const int w = static_cast<int>(std::floor(on_screen.width()));
  if (w < 24) return;
  if (far_cache_.isNull() || far_cache_width_ != w || far_cache_selected_ != node_->selected) {
    const double dpr = 2.0;
    far_cache_ = QPixmap(static_cast<int>(w * dpr), static_cast<int>(strip * dpr));
    far_cache_.setDevicePixelRatio(dpr);
    far_cache_.fill(QColor(inert_ ? QStringLiteral("#334155")
                                  : node_->selected ? QStringLiteral("#3B82F6") : QStringLiteral("#1E293B")));
    QPainter tp(&far_cache_);
    tp.setRenderHint(QPainter::TextAntialiasing);
    tp.setRenderHint(QPainter::SmoothPixmapTransform);
    const FarTitle title = far_title(w, strip);
    const double icon_size = strip - 2;
    if (title.icon) tp.drawPixmap(QRectF(2, 1, icon_size, icon_size), glyph_pixmap(icon_, false), QRectF());
    tp.setFont(title.font);
    tp.setPen(Qt::white);
    tp.drawText(QRectF(title.left, 0, w - title.left - 2, strip), Qt::AlignLeft | Qt::AlignVCenter, title.text);
    tp.end();
    far_cache_width_ = w;
    far_cache_selected_ = node_->selected;
  }
  p.save();
  p.resetTransform();
  p.drawPixmap(QPointF(std::round(on_screen.x()), std::round(on_screen.y())), far_cache_);
  p.restore();
}

const QPixmap& NodeComponent::glyph_pixmap(const QString& emoji, bool close_icon) {
  static std::map<QString, QPixmap> cache;
  const QString key = close_icon ? QStringLiteral("\x01close") : emoji;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  QPixmap pm(static_cast<int>(18 * kTextScale), static_cast<int>(18 * kTextScale));
  pm.setDevicePixelRatio(kTextScale);
  pm.fill(Qt::transparent);
  QPainter tp(&pm);
  if (close_icon) {
    tp.setFont(icon_font(14));
    tp.setPen(QColor(QStringLiteral("#CBD5E1")));
    tp.drawText(QRectF(0, 0, 18, 18), Qt::AlignCenter,
                icon_font_loaded() ? icon_ligature(QStringLiteral("close")) : QStringLiteral("×"));
  } else {
    QFont f;
    f.setPixelSize(15);
    tp.setFont(f);
    tp.setPen(Qt::white);
    tp.drawText(QRectF(0, 0, 18, 18), Qt::AlignCenter, emoji);
  }
  tp.end();
  return cache.emplace(key, pm).first->second;
}

const QPixmap& NodeComponent::title_pixmap() const {
  if (title_cache_.isNull()) {
    const QFont f = title_font();
    const QString shown = elide_title(title_, f, static_cast<int>(title_width_), title_keep_);
    title_cache_ = text_pixmap(shown, f, QColor(QStringLiteral("#FFFFFF")), title_width_, Qt::AlignLeft);
  }
  return title_cache_;
}

const QPixmap& NodeComponent::label_pixmap(const PortState& s) const {
  const bool want = s.connected;
  if (s.label_cache.isNull() || s.label_connected != want) {
    QFont f;
    f.setPixelSize(10);
    // A row without a port on the other side lends its half to a long name.
    const std::size_t across = s.input ? node_->outputs.size() : node_->inputs.size();
    const double room = s.index < across ? node_->width / 2 - 16 : node_->width - 40;
    const double width = std::min<double>(room, QFontMetrics(f).horizontalAdvance(s.name) + 2);
    const QString shown = QFontMetrics(f).elidedText(s.name, Qt::ElideRight, static_cast<int>(room));
    s.label_cache = text_pixmap(shown, f, QColor(want ? QStringLiteral("#E2E8F0") : QStringLiteral("#94A3B8")),
                                std::max(1.0, width), s.input ? Qt::AlignLeft : Qt::AlignRight);
    s.label_connected = want;
  }
  return s.label_cache;
}

void NodeComponent::draw_card(QPainter& p, double zoom) const {
  const wc::NodeGeom g = wc::geom_of(*node_);
  const QRectF card(g.x, g.y, g.width, g.height());
  const bool selected = node_->selected;
  const bool texts = zoom >= 0.45;

  if (!texts) {
    // Far out the corners and circles are a pixel or two: plain shapes look the same.
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(card, QColor(selected ? QStringLiteral("#3B82F6") : QStringLiteral("#334155")));
    p.fillRect(card.adjusted(2, 2, -2, -2), QColor(QStringLiteral("#0F172A")));
    p.fillRect(QRectF(g.x + 2, g.y + 2, g.width - 4, wc::kHeaderHeight - 2),
               QColor(inert_ ? QStringLiteral("#334155") : selected ? QStringLiteral("#3B82F6") : QStringLiteral("#1E293B")));
    for (const auto& s : ports_) {
      wc::Point a = wc::port_anchor(g, s.input, s.index);
      QColor fill = s.look == PortLook::Compatible ? QColor(QStringLiteral("#22C55E"))
                    : s.connected && s.look == PortLook::Normal ? s.color
                                                                : QColor(QStringLiteral("#475569"));
      const double r = s.look == PortLook::Compatible ? 12 : 7;
      p.fillRect(QRectF(a.x - r, a.y - r, 2 * r, 2 * r), fill);
    }
    p.restore();
    return;
  }
  // Body, then the header on top of it with its lower corners squared off.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(QStringLiteral("#0F172A")));
  p.drawRoundedRect(card, 8, 8);
  const QColor head(inert_ ? QStringLiteral("#334155") : selected ? QStringLiteral("#3B82F6") : QStringLiteral("#1E293B"));
  p.setBrush(head);
  p.drawRoundedRect(QRectF(g.x, g.y, g.width, wc::kHeaderHeight), 8, 8);
  p.drawRect(QRectF(g.x, g.y + wc::kHeaderHeight - 8, g.width, 8));
  QPen border(QColor(selected ? QStringLiteral("#3B82F6") : QStringLiteral("#334155")), 2);
  if (inert_) border = QPen(QColor(QStringLiteral("#64748B")), 2, Qt::DashLine);
  p.setPen(border);
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(card, 8, 8);

  if (texts) {
    // Glyphs come from pixmaps drawn once: shaping text and decoding colour emoji on
    // every frame costs more than the rest of the card.
    p.drawPixmap(QRectF(g.x + 10, g.y + (wc::kHeaderHeight - 18) / 2, 18, 18), glyph_pixmap(icon_, false),
                 QRectF());
    p.drawPixmap(QRectF(g.x + 34, g.y + (wc::kHeaderHeight - 16) / 2, title_width_, 16), title_pixmap(), QRectF());
    QRectF close(g.x + g.width - wc::kCloseSize - 6, g.y + (wc::kHeaderHeight - wc::kCloseSize) / 2, wc::kCloseSize,
                 wc::kCloseSize);
    p.drawPixmap(close.adjusted(4, 4, -4, -4), glyph_pixmap(QString(), true), QRectF());
  }

  for (const auto& s : ports_) {
    wc::Point a = wc::port_anchor(g, s.input, s.index);
    QColor fill, edge;
    double width = 2, radius = 7, opacity = 1.0;
    switch (s.look) {
      case PortLook::Compatible:
        fill = QColor(QStringLiteral("#22C55E"));
        edge = QColor(QStringLiteral("#4ADE80"));
        width = 3;
        radius = 7 * 1.8;
        break;
      case PortLook::Incompatible:
        fill = QColor(QStringLiteral("#475569"));
        edge = QColor(QStringLiteral("#64748B"));
        opacity = 0.4;
        break;
      case PortLook::Normal:
        if (s.connected) {
          fill = s.color;
          edge = QColor(QStringLiteral("#FFFFFF"));
        } else {
          fill = QColor(QStringLiteral("#475569"));
          edge = QColor(QStringLiteral("#64748B"));
          opacity = 0.6;
        }
        break;
    }
    if (s.look == PortLook::Compatible) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x22, 0xC5, 0x5E, 0x55));
      p.drawEllipse(QPointF(a.x, a.y), radius + 4, radius + 4);
    }
    p.setOpacity(opacity);
    p.setPen(QPen(edge, width));
    p.setBrush(fill);
    p.drawEllipse(QPointF(a.x, a.y), radius, radius);
    p.setOpacity(1.0);
    if (texts) {
      const QPixmap& label = label_pixmap(s);
      const double w = label.width() / label.devicePixelRatio();
      const double x = s.input ? a.x + 12 : a.x - 12 - w;
      p.drawPixmap(QRectF(x, a.y - 8, w, 16), label, QRectF());
    }
  }
}

}  // namespace calderix::ui
