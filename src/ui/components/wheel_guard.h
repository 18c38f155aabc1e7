#pragma once
// A wheel that passes over a combo box, spin box or slider it has not been given focus to
// scrolls the page around it instead of changing the value: on a small window the forms
// scroll, and a value the user never chose must not be saved.
#include <QEvent>
#include <QObject>

namespace calderix::ui {

// Called for every event the application delivers. True when it took the event: a wheel
// over such a control without focus, handed to the scroll area around it (or dropped).
bool redirect_passing_wheel(QObject* receiver, QEvent* event);

}  // namespace calderix::ui
