#pragma once
// Set-up of the bot screen tests: a bot store and a run service of their own in the
// temporary folder (fake clock, in-memory secrets), a workflow that greets into a file,
// and a gate node that holds a run until the test opens it.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "studio/bots/bot_run_service.h"
#include "fakes/gate_workflow.h"
#include "ui/components/texts.h"
#include "ui/components/widgets.h"
#include "workflow/node_registry.h"

namespace calderix::ui::bots_testing {

using Json = nlohmann::ordered_json;

using calderix::testing::Gate;
using calderix::testing::gate_slot;
using calderix::testing::greeting_document;
using calderix::testing::port_id;
using calderix::testing::types_with_gate;
using calderix::testing::wire;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline QString snack_text(QWidget* host) {
  auto* bar = host->findChild<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
  return bar && bar->isVisible() ? bar->text() : QString();
}

template <typename T>
T* open_dialog(QWidget* parent, const QString& name) {
  for (auto* d : parent->findChildren<T*>(name))
    if (d->isVisible()) return d;
  return nullptr;
}

}  // namespace calderix::ui::bots_testing
