#pragma once
// The layer under the cards: every connection as a cubic Bézier curve from its output
// anchor to its input anchor, and the grey preview of a connection being dragged.
#include <QColor>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "workflow/canvas/canvas_model.h"

class QPainter;

namespace calderix::ui {

class ConnectionDrawer {
 public:
  struct Curve {
    std::string from_port_id, to_port_id;
    QColor color;
  };
  struct Preview {
    workflow::canvas::Point from, to;
  };

  void update_port_position(const std::string& port_id, double x, double y);
  void add_connection(const std::string& from_port_id, const std::string& to_port_id,
                      const QColor& color = QColor(QStringLiteral("#3B82F6")));
  void set_temp_connection(double from_x, double from_y, double to_x, double to_y);
  void clear_temp_connection();
  void clear_all();

  const std::vector<Curve>& connections() const { return curves_; }
  const std::optional<Preview>& temp_connection() const { return temp_; }
  std::optional<workflow::canvas::Point> position(const std::string& port_id) const;

  // Draws the curves that reach into `visible` (canvas coordinates), then the preview;
  // `zoom` sets how finely long curves are followed.
  void paint(QPainter& p, const workflow::canvas::Box& visible, double zoom = 1.0) const;

 private:
  std::vector<Curve> curves_;
  std::unordered_map<std::string, workflow::canvas::Point> positions_;
  std::optional<Preview> temp_;
};

}  // namespace calderix::ui
