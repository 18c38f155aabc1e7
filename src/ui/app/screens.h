#pragma once
// The screens the main control can build, by navigation key. Screens that have not landed
// yet are absent, so their key shows an empty content area.
#include <map>

#include "ui/app/mosswick_app.h"

namespace calderix::ui {

std::map<QString, ScreenFactory> builtin_screen_factories();
std::map<QString, std::function<void(QWidget*)>> builtin_mount_hooks();

}  // namespace calderix::ui
