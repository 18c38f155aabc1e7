#pragma once
// The marketplace's dialogs: a dark frame with a title, a content column and an action row,
// opened window-modal (open(), deleted on close) so the screen stays live behind them; the
// install review and the copy that may be published.
#include <QString>

#include <functional>

#include "studio/market/listing.h"

class QDialog;
class QHBoxLayout;
class QVBoxLayout;
class QWidget;

namespace calderix::ui {

QDialog* make_market_dialog(QWidget* parent, const QString& object_name);
QVBoxLayout* dialog_content(QDialog* dialog);
QHBoxLayout* dialog_actions(QDialog* dialog);
void dialog_title(QDialog* dialog, const QString& text, const QString& color_key);
// The green check and a green title.
void add_success_title(QDialog* dialog, const QString& text);
void add_ok_button(QDialog* dialog);

// A message with one OK button.
void inform(QWidget* parent, const QString& object_name, const QString& title, const QString& message,
            const QString& title_color);
// A question; `done(true)` only for `yes_text`. The refusing button is the default.
void ask(QWidget* parent, const QString& object_name, const QString& title, const QString& message,
         const QString& yes_text, const QString& no_text, std::function<void(bool)> done);

// The review of a fetched document's risky nodes (code, commands, URLs); true to install.
bool confirm_install_review(QWidget* parent, const market::Json& document);
// The copy of a bot's document that may leave the computer: password fields, the browser
// token, authorization headers and settings named like keys or tokens blanked.
market::Json scrub_for_publishing(const market::Json& document);

}  // namespace calderix::ui
