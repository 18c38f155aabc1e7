#pragma once
// Text between Qt and the core: QString <-> UTF-8 std::string, translated screen texts as
// QString, and button texts that show a literal "&" (Qt reads a single one as a mnemonic
// marker and swallows it).
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "core/i18n.h"

namespace calderix::ui {

// Notes which key gave a shown text, so a change of language can translate it where it stands
// (ui/components/retranslate.h).
void note_translated(std::string_view key, std::optional<std::string_view> english_default, const QString& result);

inline QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string to_std(const QString& s) { return s.toStdString(); }

// The translation of `key`, else `english_default`, else the key itself.
inline QString tr_text(std::string_view key, std::optional<std::string_view> english_default = std::nullopt) {
  QString text = qstr(i18n::t(key, english_default));
  note_translated(key, english_default, text);
  return text;
}

// For QPushButton / QAction texts: every "&" doubled so it shows as itself.
inline QString button_text(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace calderix::ui
