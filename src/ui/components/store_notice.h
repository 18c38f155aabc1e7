#pragma once
// What the bot store could not read when it loaded, in the words every screen says it in:
// one line per file, "⚠️ " first, then where the file as it was is kept.
#include <QString>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui/components/tr.h"

class QLabel;
class QWidget;

#include "studio/bots/bot_manager.h"

namespace calderix::ui {

QString bots_notice_line(const bots::BotManager::FileNotice& notice);     // bots.json
QString history_notice_line(const bots::BotManager::FileNotice& notice);  // bot_history.json
// A file kept in place because it cannot be read: every write into it is refused until it is mended.
QString bots_kept_line(const bots::BotManager::FileKept& kept);
QString history_kept_line(const bots::BotManager::FileKept& kept);

// A settings file whose members of the wrong kind fell back to their defaults: which file,
// and which settings ("min_scenes: \"five\" is not a whole number").
Tr settings_fell_back_text(const std::filesystem::path& file, const std::vector<std::string>& problems);

// A settings file that does not parse: which file, and where its copy is kept (empty: no
// copy could be made).
Tr settings_unreadable_text(const std::filesystem::path& file, const std::filesystem::path& copy);

// settings.json does not parse and the studio speaks a language it cannot save there: where
// that language goes (the way out keeps it). Empty when there is nothing to say.
Tr language_unsaved_text(bool settings_unreadable);

// Why a save into a settings file that does not parse was refused, in the screen's language.
Tr settings_not_written_text(const std::filesystem::path& file);

// The way out of a settings file that does not parse, shown under its notice (hidden until
// shown): "Start from the defaults" keeps the file as it was in its copy and replaces it by
// what `start` gives (the defaults), then calls `after`; "Open its folder" opens the folder the
// file is in, for a fix by hand. A failure is said on the row itself.
QWidget* settings_way_out(const QString& object_name, QWidget* parent, std::function<std::filesystem::path()> file,
                          std::function<nlohmann::ordered_json()> start, std::function<void()> after);

// The orange-framed, wrapping, selectable label those lines are shown in; hidden until set.
QLabel* store_notice_label(const QString& object_name, QWidget* parent);

}  // namespace calderix::ui
