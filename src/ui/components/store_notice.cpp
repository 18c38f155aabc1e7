#include "ui/components/store_notice.h"

#include <QLabel>

#include "ui/components/texts.h"
#include "ui/components/theme.h"

namespace calderix::ui {
namespace {

QString notice_line(const bots::BotManager::FileNotice& f, const char* whole_key, const char* whole,
                    const char* records_key, const char* records) {
  QString line = f.unreadable ? tr_text(whole_key, whole)
                              : tr_text(records_key, records).replace(QStringLiteral("{count}"), QString::number(f.skipped));
  if (!f.aside.empty())
    line += QLatin1Char(' ') + tr_text("myBots.messages.recordsCopy", "The file as it was is kept in {path}.")
                                   .replace(QStringLiteral("{path}"), qstr(f.aside.string()));
  return QStringLiteral("⚠️ ") + line;
}

}  // namespace

QString bots_notice_line(const bots::BotManager::FileNotice& notice) {
  return notice_line(notice, "myBots.messages.botsUnreadable", "bots.json could not be read, so no bots were loaded.",
                     "myBots.messages.recordsSetAside",
                     "{count} bot record(s) in bots.json could not be read and were left out.");
}

QString history_notice_line(const bots::BotManager::FileNotice& notice) {
  return notice_line(notice, "myBots.messages.historyUnreadable",
                     "bot_history.json could not be read, so the run history starts empty.",
                     "myBots.messages.runsSetAside",
                     "{count} run record(s) in bot_history.json could not be read and were left out.");
}

Tr settings_fell_back_text(const std::filesystem::path& file, const std::vector<std::string>& problems) {
  QStringList settings;
  // A reader's error can quote what it read (a cut-off file of 200,000 characters): each
  // problem is shown up to a length a notice can hold.
  constexpr qsizetype kLongestProblem = 200;
  for (const auto& p : problems) {
    QString text = qstr(p);
    if (text.size() > kLongestProblem) text = text.left(kLongestProblem - 1) + QChar(0x2026);
    settings << text;
  }
  return tr_key("common.settingsFellBack", "⚠️ Some settings in {file} could not be read and use their defaults: {settings}")
      .replace(QStringLiteral("{file}"), qstr(file.string()))
      .replace(QStringLiteral("{settings}"), settings.join(QStringLiteral("; ")));
}

Tr settings_unreadable_text(const std::filesystem::path& file, const std::filesystem::path& copy) {
  Tr text = copy.empty() ? tr_key("common.settingsUnreadable",
                                  "⚠️ {file} could not be read; the defaults are used until it is fixed.")
                         : tr_key("common.settingsUnreadableKept",
                                  "⚠️ {file} could not be read: kept as {copy}; the defaults are used until it is fixed.");
  return text.replace(QStringLiteral("{file}"), qstr(file.string()))
      .replace(QStringLiteral("{copy}"), qstr(copy.filename().string()));
}

QLabel* store_notice_label(const QString& object_name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(object_name);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setStyleSheet(QStringLiteral("font-size: 12px; color: %1; background: rgba(245, 158, 11, 30);"
                                      " border: 1px solid %2; border-radius: 6px; padding: 8px;")
                           .arg(color_hex("text_primary"), color_hex("warning")));
  label->hide();
  return label;
}

}  // namespace calderix::ui
