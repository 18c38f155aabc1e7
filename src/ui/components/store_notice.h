#pragma once
// What the bot store could not read when it loaded, in the words every screen says it in:
// one line per file, "⚠️ " first, then where the file as it was is kept.
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

#include "ui/components/tr.h"

class QLabel;
class QWidget;

#include "studio/bots/bot_manager.h"

namespace calderix::ui {

QString bots_notice_line(const bots::BotManager::FileNotice& notice);     // bots.json
QString history_notice_line(const bots::BotManager::FileNotice& notice);  // bot_history.json

// A settings file whose members of the wrong kind fell back to their defaults: which file,
// and which settings ("min_scenes: \"five\" is not a whole number").
Tr settings_fell_back_text(const std::filesystem::path& file, const std::vector<std::string>& problems);

// A settings file that does not parse: which file, and where its copy is kept (empty: no
// copy could be made).
Tr settings_unreadable_text(const std::filesystem::path& file, const std::filesystem::path& copy);

// The orange-framed, wrapping, selectable label those lines are shown in; hidden until set.
QLabel* store_notice_label(const QString& object_name, QWidget* parent);

}  // namespace calderix::ui
