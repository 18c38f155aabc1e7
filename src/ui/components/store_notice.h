#pragma once
// What the bot store could not read when it loaded, in the words every screen says it in:
// one line per file, "⚠️ " first, then where the file as it was is kept.
#include <QString>

class QLabel;
class QWidget;

#include "studio/bots/bot_manager.h"

namespace calderix::ui {

QString bots_notice_line(const bots::BotManager::FileNotice& notice);     // bots.json
QString history_notice_line(const bots::BotManager::FileNotice& notice);  // bot_history.json

// The orange-framed, wrapping, selectable label those lines are shown in; hidden until set.
QLabel* store_notice_label(const QString& object_name, QWidget* parent);

}  // namespace calderix::ui
