#pragma once
// A dashboard over a seeded bot store and usage-counter file, with a fake update server for
// its manifest and package, and a navigator that records where it was sent. The members are
// defined once, in home_view_fixture.cpp: inline, they cost every test file seconds.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QScopeGuard>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "studio/bots/bot_manager.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/update/update_manager.h"
#include "core/util/log.h"
#include "core/util/secrets.h"
#include "core/util/time_util.h"
#include "fakes/fake_server.h"
#include "fakes/test_support.h"
#include "ui/busy_global_pool.h"
#include "ui/home/home_cards.h"
#include "ui/home/home_view.h"
#include "ui/components/navigator.h"

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '[' << l.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace calderix::ui::home_view_testing {

using Json = nlohmann::ordered_json;
using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::TempDir;
namespace fs = std::filesystem;

inline const std::string kManifestPath = "/update/calderix-client/version.json";

bool wait_until(const std::function<bool()>& done, int ms = 10000);

// Texts of the shown labels with an object name, in screen order.
QStringList texts(QWidget* root, const char* name);

QStringList stat_values(QWidget* root);

template <typename W>
W* shown(QWidget* root, const char* name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (auto* w : root->findChildren<W*>(QString::fromLatin1(name)))
    if (!w->isHidden()) return w;
  return nullptr;
}

class FakeNavigator : public Navigator {
 public:
  void switch_view(const QString& key) override { switched << key; }
  void drop_cached_view(const QString&) override {}
  void session_set(const QString&, const QVariant&) override {}
  QVariant session_get(const QString&) const override { return {}; }
  void session_remove(const QString&) override {}
  QStringList switched;
};

class HomeViewTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void seed_counters(const Json& counters);
  // The bot store read from its folder again (bots.json, bot_history.json).
  void reopen_store();
  fs::path store_dir() const { return tmp_.path() / "bots"; }
  fs::path analytics_file() const { return tmp_.path() / "home" / ".cache" / "calderix" / "analytics.json"; }

  std::string add_bot(const std::string& name, const std::string& description = "");
  void add_run(const std::string& bot_id, const std::string& status);

  HomeServices services(update::UpdateManager::Options options = {});

  // A dashboard shown at the size of the studio's content area, its first check answered.
  std::unique_ptr<HomeView> show_view(HomeUser user = {}, HomeServices s = {});

  void serve_manifest(const Json& manifest) { server_.on("GET", kManifestPath, Answer::json(manifest)); }

  TempDir tmp_;
  // Update packages and the update log go here, not into the system's temporary folder.
  std::optional<calderix::testing::ScopedTempFolder> temp_folder_;
  FakeClock clock_;
  std::unique_ptr<bots::BotManager> store_;
  FakeServer server_;
  std::shared_ptr<update::UpdateManager> manager_;
  FakeNavigator nav_;
  QList<QUrl> opened_;
};

}  // namespace calderix::ui::home_view_testing
