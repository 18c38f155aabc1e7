#pragma once
// Small pieces shared by My Bots, the save-as-bot dialog and the workflow file actions:
// a snack bar in a given colour and the themed look of the dialogs.
#include <QString>

class QDialog;
class QWidget;

namespace calderix::ui {

// The shared snack bar over `host`, in `background` ("#22C55E", or a COLORS key).
void show_snack_colored(QWidget* host, const QString& text, const QString& background);
// Background, text colour and field looks of a modal dialog in the studio's dark theme.
void style_dialog(QDialog* dialog);
// A raised button in a colour with white text.
QString raised_button_style(const QString& background);

}  // namespace calderix::ui
