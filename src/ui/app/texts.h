#pragma once
// Screen texts through the translation lookup, as QString.
#include <QString>

#include <string_view>

#include "core/i18n.h"

namespace calderix::ui {

inline QString tr_text(std::string_view key, std::string_view english_default) {
  return QString::fromStdString(i18n::t(key, english_default));
}

inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

}  // namespace calderix::ui
