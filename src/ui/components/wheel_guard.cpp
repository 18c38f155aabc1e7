#include "ui/components/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace calderix::ui {

namespace {

bool takes_wheel_as_value(const QWidget* w) {
  if (qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) return true;
  return qobject_cast<const QAbstractSlider*>(w) && !qobject_cast<const QScrollBar*>(w);
}

// The value control the wheel is over (the receiver or what holds it, a spin box's line
// edit for one), when it has no focus; none once a scroll area or a window is reached.
QWidget* unfocused_value_control(QObject* receiver) {
  for (auto* w = qobject_cast<QWidget*>(receiver); w; w = w->parentWidget()) {
    if (takes_wheel_as_value(w)) return w->hasFocus() ? nullptr : w;
    if (w->isWindow() || qobject_cast<QAbstractScrollArea*>(w)) return nullptr;
  }
  return nullptr;
}

}  // namespace

bool redirect_passing_wheel(QObject* receiver, QEvent* event) {
  if (event->type() != QEvent::Wheel) return false;
  QWidget* control = unfocused_value_control(receiver);
  if (!control) return false;
  auto* wheel = static_cast<QWheelEvent*>(event);
  // The nearest scroll area first, then the ones around it, as a wheel over the area's own
  // labels climbs: an area with nothing left to scroll that way leaves the wheel to the next
  // (the event handed on is not spontaneous, so Qt does not climb it on its own).
  for (QWidget* w = control->parentWidget(); w; w = w->isWindow() ? nullptr : w->parentWidget()) {
    auto* area = qobject_cast<QAbstractScrollArea*>(w);
    if (!area) continue;
    QWidget* viewport = area->viewport();
    QWheelEvent moved(viewport->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(), wheel->pixelDelta(),
                      wheel->angleDelta(), wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                      wheel->source(), wheel->pointingDevice());
    moved.setAccepted(false);
    QApplication::sendEvent(viewport, &moved);
    if (moved.isAccepted()) break;
  }
  return true;
}

}  // namespace calderix::ui
