#pragma once
// Text between Qt and the core: QString <-> UTF-8 std::string, translated screen texts as
// QString, and button texts that show a literal "&" (Qt reads a single one as a mnemonic
// marker and swallows it). A text a widget shows across a change of language is a Tr
// (ui/components/tr.h), kept with the widget (ui/components/retranslate.h).
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "core/i18n.h"

namespace calderix::ui {

inline QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string to_std(const QString& s) { return s.toStdString(); }

// The translation of `key`, else `english_default`, else the key itself.
inline QString tr_text(std::string_view key, std::optional<std::string_view> english_default = std::nullopt) {
  return qstr(i18n::t(key, english_default));
}

// For QPushButton / QAction texts: every "&" doubled so it shows as itself.
inline QString button_text(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace calderix::ui
