#pragma once
// A dashboard over a seeded bot store and usage-counter file, with a fake update server for
// its manifest and package, and a navigator that records where it was sent.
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

inline bool wait_until(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

// Texts of the shown labels with an object name, in screen order.
inline QStringList texts(QWidget* root, const char* name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList out;
  for (auto* l : root->findChildren<QLabel*>(QString::fromLatin1(name))) {
    if (l->isHidden()) continue;
    auto* elided = qobject_cast<ElidedLabel*>(l);
    out << (elided ? elided->full_text() : l->text());
  }
  return out;
}

inline QStringList stat_values(QWidget* root) { return texts(root, "statValue"); }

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
  void SetUp() override {
    temp_folder_.emplace(tmp_.path() / "tmp");
    config::set_home_dir_for_testing(tmp_.path() / "home");
    config::set_work_dir_for_testing(tmp_.path() / "work");
    fs::create_directories(tmp_.path() / "work");
    i18n::reset_for_testing();
    AnalyticsService::reset_instance_for_testing();
    log::set_default_output(false);
    bots::BotManagerOptions options;
    options.dir = tmp_.path() / "bots";
    options.secrets = std::make_shared<MemorySecretStore>();
    options.clock = &clock_;
    options.secret_fields = [](std::string_view) { return std::vector<std::string>{}; };
    store_ = std::make_unique<bots::BotManager>(options);
    server_.on("GET", kManifestPath, Answer::json({{"version", "26.01.09"}}));
  }

  void TearDown() override {
    log::set_default_output(true);
    AnalyticsService::reset_instance_for_testing();
    config::reset_dirs_for_testing();
    temp_folder_.reset();
  }

  void seed_counters(const Json& counters) {
    fs::create_directories(tmp_.path() / "home" / ".cache" / "calderix");
    calderix::testing::write_file(analytics_file(), counters.dump(2));
    AnalyticsService::reset_instance_for_testing();
  }
  fs::path analytics_file() const { return tmp_.path() / "home" / ".cache" / "calderix" / "analytics.json"; }

  std::string add_bot(const std::string& name, const std::string& description = "") {
    bots::BotValues values;
    values.description = description;
    return store_->create_bot(name, Json{{"nodes", Json::array()}, {"connections", Json::array()}}, values).id;
  }
  void add_run(const std::string& bot_id, const std::string& status) {
    clock_.advance(std::chrono::minutes(1));
    auto run = store_->record_execution_start(bot_id);
    store_->record_execution_finish(run.id, bots::execution_status_from_text(status), {}, "");
  }

  HomeServices services(update::UpdateManager::Options options = {}) {
    if (options.server.empty()) options.server = server_.base_url();
    manager_ = std::make_shared<update::UpdateManager>(config::APP_VERSION, std::move(options));
    HomeServices s;
    s.overall_stats = [this] { return store_->get_overall_stats(); };
    s.recent_bots = [this](std::size_t n) { return store_->get_recent_bots_with_stats(n); };
    s.updates = manager_;
    s.open_url = [this](const QUrl& url) {
      opened_ << url;
      return true;
    };
    s.restart_delay_ms = 0;
    return s;
  }

  // A dashboard shown at the size of the studio's content area, its first check answered.
  std::unique_ptr<HomeView> show_view(HomeUser user = {}, HomeServices s = {}) {
    if (!s.updates) s = services();
    auto view = std::make_unique<HomeView>(nullptr, &nav_, std::move(user), std::move(s));
    QSignalSpy checked(view.get(), &HomeView::update_check_finished);
    view->resize(1040, 760);
    view->show();
    EXPECT_TRUE(wait_until([&] { return checked.count() >= 1; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Cards added to a visible layout are shown by a queued call; let it run.
    QCoreApplication::processEvents();
    return view;
  }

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
