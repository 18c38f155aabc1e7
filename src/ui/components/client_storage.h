#pragma once
// The per-user client storage of the screens (QSettings): "firebase_settings",
// "cached_categories", "subtitle_model", "subtitle_concurrency". Never holds a secret.
#include <QSettings>

#include <memory>

namespace calderix::ui {

inline std::unique_ptr<QSettings> client_storage() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Calderix"),
                                     QStringLiteral("Calderix"));
}

}  // namespace calderix::ui
