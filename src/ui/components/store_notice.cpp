#include "ui/components/store_notice.h"

#include <QDesktopServices>
#include <QVBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>

#include "core/i18n.h"
#include "core/settings_json.h"
#include "ui/components/flow_layout.h"
#include "ui/components/retranslate.h"
#include "ui/components/widgets.h"

#include "ui/components/texts.h"
#include "ui/components/theme.h"

namespace calderix::ui {
namespace {

struct KeptTexts {
  const char *key, *english;                    // with its copy named
  const char *in_place_key, *in_place_english;  // no copy made (a folder in its place)
};

constexpr KeptTexts kBotsKept{
    "myBots.messages.botsKept",
    "⚠️ bots.json could not be read ({cause}), so it is not written over until it is fixed: kept as {copy}. The bots "
    "listed are those this studio knows; a save or a run is not written. Fix the file and press Refresh.",
    "myBots.messages.botsKeptInPlace",
    "⚠️ bots.json could not be read ({cause}), so it is kept as it is and not written over until it is fixed. The bots "
    "listed are those this studio knows; a save or a run is not written. Fix the file and press Refresh."};
constexpr KeptTexts kHistoryKept{
    "myBots.messages.historyKept",
    "⚠️ bot_history.json could not be read ({cause}), so it is not written over until it is fixed: kept as {copy}. "
    "Runs are not recorded there meanwhile. Fix the file and press Refresh.",
    "myBots.messages.historyKeptInPlace",
    "⚠️ bot_history.json could not be read ({cause}), so it is kept as it is and not written over until it is fixed. "
    "Runs are not recorded there meanwhile. Fix the file and press Refresh."};

QString kept_line(const KeptTexts& texts, const std::string& cause, const std::filesystem::path& copy) {
  if (copy.empty())
    return tr_text(texts.in_place_key, texts.in_place_english).replace(QStringLiteral("{cause}"), qstr(cause));
  return tr_text(texts.key, texts.english)
      .replace(QStringLiteral("{cause}"), qstr(cause))
      .replace(QStringLiteral("{copy}"), qstr(copy.filename().string()));
}

QString notice_line(const bots::BotManager::FileNotice& f, const char* whole_key, const char* whole,
                    const char* records_key, const char* records) {
  // Left in place: the same words as when it broke under a running studio.
  if (f.kept)
    return std::string_view(whole_key) == "myBots.messages.botsUnreadable"
               ? kept_line(kBotsKept, f.cause, f.aside)
               : kept_line(kHistoryKept, f.cause, f.aside);
  QString line = f.unreadable ? tr_text(whole_key, whole)
                              : tr_text(records_key, records).replace(QStringLiteral("{count}"), QString::number(f.skipped));
  if (!f.aside.empty())
    line += QLatin1Char(' ') + tr_text("myBots.messages.recordsCopy", "The file as it was is kept in {path}.")
                                   .replace(QStringLiteral("{path}"), qstr(f.aside.string()));
  return QStringLiteral("⚠️ ") + line;
}

// The core names a setting it did not take as "key: value is not kind" in English; the
// notice says it in the screen's language. Any other problem is shown as it came.
Tr problem_text(const QString& problem) {
  static const QRegularExpression form(
      QStringLiteral("^(.*?): (.*) is not (a text|true or false|a whole number|a number|a port number|"
                     "between (-?\\d+) and (-?\\d+))$"),
      QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch m = form.match(problem);
  if (!m.hasMatch()) return Tr::plain(problem);
  const QString kind = m.captured(3);
  Tr text;
  if (kind.startsWith(QLatin1String("between "))) {
    text = tr_key("common.notTaken.between", "{key}: {value} is not between {min} and {max}")
               .replace(QStringLiteral("{min}"), m.captured(4))
               .replace(QStringLiteral("{max}"), m.captured(5));
  } else {
    static const struct {
      const char* english;
      const char* key;
    } kinds[] = {{"a text", "common.notTaken.aText"},
                 {"true or false", "common.notTaken.trueOrFalse"},
                 {"a whole number", "common.notTaken.aWholeNumber"},
                 {"a number", "common.notTaken.aNumber"},
                 {"a port number", "common.notTaken.aPortNumber"}};
    Tr said = Tr::plain(kind);
    for (const auto& k : kinds)
      if (kind == QLatin1String(k.english)) said = tr_key(k.key, k.english);
    text = tr_key("common.notTaken.kind", "{key}: {value} is not {kind}").replace(QStringLiteral("{kind}"), said);
  }
  return text.replace(QStringLiteral("{key}"), m.captured(1)).replace(QStringLiteral("{value}"), m.captured(2));
}

}  // namespace

QString bots_notice_line(const bots::BotManager::FileNotice& notice) {
  return notice_line(notice, "myBots.messages.botsUnreadable", "bots.json could not be read, so no bots were loaded.",
                     "myBots.messages.recordsSetAside",
                     "{count} bot record(s) in bots.json could not be read and were left out.");
}

QString bots_kept_line(const bots::BotManager::FileKept& kept) {
  return kept_line(kBotsKept, kept.cause, kept.copy);
}

QString history_kept_line(const bots::BotManager::FileKept& kept) {
  return kept_line(kHistoryKept, kept.cause, kept.copy);
}

QString history_notice_line(const bots::BotManager::FileNotice& notice) {
  return notice_line(notice, "myBots.messages.historyUnreadable",
                     "bot_history.json could not be read, so the run history starts empty.",
                     "myBots.messages.runsSetAside",
                     "{count} run record(s) in bot_history.json could not be read and were left out.");
}

Tr settings_fell_back_text(const std::filesystem::path& file, const std::vector<std::string>& problems) {
  Tr settings;
  // A reader's error can quote what it read (a cut-off file of 200,000 characters): each
  // problem is shown up to a length a notice can hold.
  constexpr qsizetype kLongestProblem = 200;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    QString text = qstr(problems[i]);
    const Tr said = text.size() > kLongestProblem ? Tr::plain(text.left(kLongestProblem - 1) + QChar(0x2026))
                                                  : problem_text(text);
    settings = i == 0 ? said : settings + QStringLiteral("; ") + said;
  }
  return tr_key("common.settingsFellBack", "⚠️ Some settings in {file} could not be read and use their defaults: {settings}")
      .replace(QStringLiteral("{file}"), qstr(file.string()))
      .replace(QStringLiteral("{settings}"), settings);
}

Tr settings_unreadable_text(const std::filesystem::path& file, const std::filesystem::path& copy) {
  Tr text = copy.empty() ? tr_key("common.settingsUnreadable",
                                  "⚠️ {file} could not be read; the defaults are used until it is fixed.")
                         : tr_key("common.settingsUnreadableKept",
                                  "⚠️ {file} could not be read: kept as {copy}; the defaults are used until it is fixed.");
  return text.replace(QStringLiteral("{file}"), qstr(file.string()))
      .replace(QStringLiteral("{copy}"), qstr(copy.filename().string()));
}

Tr language_unsaved_text(bool settings_unreadable) {
  // A file that does not parse reads as empty: the language saved there is the default one.
  if (!settings_unreadable || i18n::get_current_language() == settings::default_language) return Tr();
  return tr_key("common.languageUnsaved",
                "The language you picked is used now, but saved only once you start from the defaults (or fix the file).");
}

Tr settings_not_written_text(const std::filesystem::path& file) {
  return tr_key("common.settingsNotWritten",
                "{file} could not be read, so nothing is written into it until it is fixed or started from the defaults.")
      .replace(QStringLiteral("{file}"), qstr(file.filename().string()));
}

QWidget* settings_way_out(const QString& object_name, QWidget* parent, std::function<std::filesystem::path()> file,
                          std::function<nlohmann::ordered_json()> start, std::function<void()> after) {
  auto* row = new QWidget(parent);
  row->setObjectName(object_name);
  // The buttons wrap under each other in a narrow column (the TTS screen's 380).
  auto* col = new QVBoxLayout(row);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto* buttons = new QWidget(row);
  auto* flow = new FlowLayout(buttons, 8);
  flow->setContentsMargins(0, 0, 0, 0);
  auto* defaults = keyed<QPushButton>(tr_key("common.settingsStartOver", "Start from the defaults"));
  defaults->setObjectName(QStringLiteral("startFromDefaults"));
  auto* folder = keyed<QPushButton>(tr_key("common.settingsOpenFolder", "Open its folder"));
  folder->setObjectName(QStringLiteral("openSettingsFolder"));
  flow->addWidget(defaults);
  flow->addWidget(folder);
  auto* failed = new QLabel(row);
  failed->setObjectName(QStringLiteral("wayOutFailed"));
  failed->setWordWrap(true);
  failed->setStyleSheet(QStringLiteral("color: %1;").arg(color_hex("error")));
  failed->hide();
  col->addWidget(buttons);
  col->addWidget(failed);
  QObject::connect(defaults, &QPushButton::clicked, row, [=] {
    std::string error;
    // A file fixed meanwhile is left as it is (no error): the screen reads it again.
    if (settings::start_from_defaults(file(), start ? start() : nlohmann::ordered_json::object(), &error).empty() &&
        !error.empty()) {
      set_text(failed, tr_key("common.settingsStartOverFailed", "Could not start from the defaults: ") + qstr(error));
      failed->show();
      return;
    }
    failed->hide();
    if (after) after();
  });
  QObject::connect(folder, &QPushButton::clicked, row, [file] {
    QDesktopServices::openUrl(QUrl::fromLocalFile(qstr(file().parent_path().string())));
  });
  row->hide();
  return row;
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
