#pragma once
// One node card on the canvas: title, delete button and port circles, drawn in canvas
// coordinates (the canvas applies zoom and pan). Keeps the look of each port: normal by
// its connected state, or highlighted as compatible / incompatible during a port drag.
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workflow/canvas/canvas_model.h"

class QPainter;

namespace calderix::ui {

class NodeComponent {
 public:
  enum class PortLook { Normal, Compatible, Incompatible };

  explicit NodeComponent(std::shared_ptr<workflow::BaseNode> node);

  const std::shared_ptr<workflow::BaseNode>& node() const { return node_; }
  QString title() const { return title_; }
  bool inert() const { return inert_; }

  void highlight_port(const std::string& port_id, bool compatible);
  void reset_port_highlight(const std::string& port_id);
  void reset_all_highlights();
  std::optional<workflow::canvas::Point> get_port_position(const std::string& port_id) const;
  // Reads the port's connected_to again.
  void update_port_connection_state(const std::string& port_id);
  void deselect();
  // Reads title, ports and their states from the node again.
  void rebuild();

  PortLook port_look(const std::string& port_id) const;
  bool port_connected(const std::string& port_id) const;

  // Draws the card; below `detail_zoom` texts are left out (they would be unreadable).
  void paint(QPainter& p, double zoom) const;
  // The title as the card shows it at `zoom` (cut to its room).
  QString shown_title(double zoom) const;
  // `title` cut to `width` pixels, keeping its start and its last word where they fit.
  // `keep`, when the title holds it, is the part that tells the card apart: it stays whole
  // (or gives way in its middle when nothing else fits) and the text around it goes first.
  static QString elide_title(const QString& title, const QFont& font, int width, const QString& keep = {});

 private:
  struct PortState {
    std::string id;
    QString name;
    QColor color;
    bool input = true;
    std::size_t index = 0;
    bool connected = false;
    PortLook look = PortLook::Normal;
    mutable QPixmap label_cache;
    mutable bool label_connected = false;
  };
  static const QPixmap& glyph_pixmap(const QString& emoji, bool close_icon);
  const QPixmap& title_pixmap() const;
  const QPixmap& label_pixmap(const PortState& s) const;
  void draw_card(QPainter& p, double zoom) const;
  void draw_far_title(QPainter& p, double zoom) const;
  static constexpr double kFarTitleHeight = 16;  // screen pixels
  // Where the far title's text starts in its strip: after the icon.
  static double far_title_left(double strip) { return strip - 2 + 4; }
  // How the title goes into a far strip `width` pixels wide: beside the icon when the part
  // that tells the card apart fits there, else without the icon in a smaller type.
  struct FarTitle {
    QFont font;
    double left = 0;  // where the text starts
    bool icon = true;
    QString text;
  };
  FarTitle far_title(int width, double strip) const;
  // The title's widths in one far type, measured once per title: every zoom step far out
  // gives each card a new width, and measuring the title again for each cost more than the
  // rest of the frame.
  struct FarMeasure {
    int whole = 0;  // the whole title
    int key = 0;    // the part that tells the card apart
    int tail = 0;   // the ellipsis and the last word
    std::vector<std::pair<qsizetype, int>> letters;  // before the last space: each letter's end and width
  };
  const FarMeasure& far_measure(int pixels) const;
  QString far_elide(const FarMeasure& m, const QFont& font, int width) const;
  PortState* port(const std::string& id);
  const PortState* port(const std::string& id) const;

  std::shared_ptr<workflow::BaseNode> node_;
  QString title_, icon_;
  QString title_keep_;  // an unavailable card's type name
  mutable QPixmap title_cache_;
  mutable QPixmap cache_;  // the whole card at cache_zoom_
  mutable double cache_zoom_ = 0;
  mutable QPixmap far_cache_;  // icon and title strip for far zoom levels
  mutable int far_cache_width_ = 0;
  mutable bool far_cache_selected_ = false;
  mutable std::array<std::optional<FarMeasure>, 4> far_measures_;  // 8 to 11 pixels
  double title_width_ = 0;
  bool inert_ = false;
  std::vector<PortState> ports_;
};

}  // namespace calderix::ui
