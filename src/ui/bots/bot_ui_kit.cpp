/*
 * Shared looks for the bot screens: a coloured snack bar, a dialog style and a button style.
 * Colours are looked up in the theme when a function is called, so a style already applied keeps
 * its colours until it is set again.
 */
#include "ui/bots/bot_ui_kit.h"

#include <QDialog>

#include "ui/components/theme.h"
#include "ui/components/widgets.h"

namespace calderix::ui {

void show_snack_colored(QWidget* host, const QString& text, const QString& background) {
  if (!host) return;
  // The bar is made and shown first; the style sheet set afterwards replaces any set on the bar
  // itself.
  SnackBar* bar = SnackBar::show_message(host, text);
  bar->setStyleSheet(QStringLiteral("#snackBar { background: %1; border: none; border-radius: 8px; }"
                                    "QLabel { color: #ffffff; font-size: 14px; background: transparent; }")
                         .arg(color(background).name()));
}

void style_dialog(QDialog* dialog) {
  // The sheet also reaches the dialog's child widgets. A separator line must be a QFrame with the
  // object name "divider" to get the last rule.
  dialog->setStyleSheet(
      QStringLiteral("QDialog { background: %1; color: %2; }"
                     "QLabel { color: %2; background: transparent; }"
                     "QLineEdit, QPlainTextEdit, QComboBox, QTimeEdit { background: %3; color: %2; border: 1px solid %4;"
                     " border-radius: 6px; padding: 6px 8px; font-size: 13px; }"
                     "QLineEdit:focus, QPlainTextEdit:focus, QComboBox:focus { border-color: %5; }"
                     "QComboBox QAbstractItemView { background: %3; color: %2; selection-background-color: %6; }"
                     "QCheckBox { color: %2; spacing: 8px; }"
                     "QFrame#divider { background: %6; max-height: 1px; min-height: 1px; border: none; }")
          .arg(color_hex("bg_secondary"), color_hex("text_primary"), color_hex("bg_primary"), color_hex("text_muted"),
               color_hex("accent_purple"), color_hex("bg_hover")));
}

QString raised_button_style(const QString& background) {
  const QColor bg = color(background);
  // lighter(115) raises the brightness by 15 percent for the hover state, for example from 200 to
  // 230.
  return QStringLiteral(
             "QPushButton { background: %1; color: #ffffff; border: none; border-radius: 6px; padding: 8px 18px;"
             " font-weight: 600; }"
             "QPushButton:hover { background: %2; }"
             "QPushButton:disabled { background: %3; color: %4; }")
      .arg(bg.name(), bg.lighter(115).name(), color_hex("bg_hover"), color_hex("text_secondary"));
}

}  // namespace calderix::ui
