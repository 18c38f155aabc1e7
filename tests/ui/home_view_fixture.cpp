/*
 * Runs a real HomeView against a temporary bot store and a fake update server. SetUp points the
 * folders and process-wide services at the test's own directory, then opens the store and serves a
 * default manifest. Tests add bots, runs or counters, and show_view() builds the view on callbacks
 * from services(). Waiting turns the event loop by hand, and deferred deletions are flushed so
 * that replaced widgets are not found again.
 */
#include "ui/home_view_fixture.h"

namespace calderix::ui::home_view_testing {

bool wait_until(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // Tested after done(), so a condition that already holds succeeds even with a limit of 0.
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents() alone may leave widgets given to deleteLater() alive, so they are deleted
    // explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

QStringList texts(QWidget* root, const char* name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList out;
  for (auto* l : root->findChildren<QLabel*>(QString::fromLatin1(name))) {
    if (l->isHidden()) continue;
    // An elided label may display a shortened text; the full one is compared.
    auto* elided = qobject_cast<ElidedLabel*>(l);
    out << (elided ? elided->full_text() : l->text());
  }
  return out;
}

QStringList stat_values(QWidget* root) { return texts(root, "statValue"); }

void HomeViewTest::SetUp() {
  temp_folder_.emplace(tmp_.path() / "tmp");
  config::set_home_dir_for_testing(tmp_.path() / "home");
  config::set_work_dir_for_testing(tmp_.path() / "work");
  fs::create_directories(tmp_.path() / "work");
  i18n::reset_for_testing();
  AnalyticsService::reset_instance_for_testing();
  log::set_default_output(false);
  reopen_store();
  server_.on("GET", kManifestPath, Answer::json({{"version", "26.01.09"}}));
}

void HomeViewTest::reopen_store() {
  // The old store is destroyed before another opens the same folder.
  store_.reset();
  bots::BotManagerOptions options;
  options.dir = store_dir();
  options.secrets = std::make_shared<MemorySecretStore>();
  options.clock = &clock_;
  options.secret_fields = [](std::string_view) { return std::vector<std::string>{}; };
  store_ = std::make_unique<bots::BotManager>(options);
}

void HomeViewTest::TearDown() {
  log::set_default_output(true);
  AnalyticsService::reset_instance_for_testing();
  config::reset_dirs_for_testing();
  temp_folder_.reset();
}

void HomeViewTest::seed_counters(const Json& counters) {
  fs::create_directories(tmp_.path() / "home" / ".cache" / "calderix");
  calderix::testing::write_file(analytics_file(), counters.dump(2));
  // Drops the current instance, so the next use reads the file just written.
  AnalyticsService::reset_instance_for_testing();
}

std::string HomeViewTest::add_bot(const std::string& name, const std::string& description) {
  bots::BotValues values;
  values.description = description;
  return store_->create_bot(name, Json{{"nodes", Json::array()}, {"connections", Json::array()}}, values).id;
}

void HomeViewTest::add_run(const std::string& bot_id, const std::string& status) {
  // Gives each run its own start time, a minute after the previous one, so their order is
  // definite.
  clock_.advance(std::chrono::minutes(1));
  auto run = store_->record_execution_start(bot_id);
  store_->record_execution_finish(run.id, bots::execution_status_from_text(status), {}, "");
}

HomeServices HomeViewTest::services(update::UpdateManager::Options options) {
  if (options.server.empty()) options.server = server_.base_url();
  // Replaces manager_, so tests that read it see the manager of the latest call.
  manager_ = std::make_shared<update::UpdateManager>(config::APP_VERSION, std::move(options));
  HomeServices s;
  // Looks up store_ at each call, so it still works after reopen_store().
  s.overall_stats = [this] { return store_->get_overall_stats(); };
  s.recent_bots = [this](std::size_t n) { return store_->get_recent_bots_with_stats(n); };
  s.load_notice = [this] { return store_->load_notice(); };
  s.updates = manager_;
  s.open_url = [this](const QUrl& url) {
    opened_ << url;
    return true;
  };
  s.restart_delay_ms = 0;
  return s;
}

std::unique_ptr<HomeView> HomeViewTest::show_view(HomeUser user, HomeServices s) {
  // Without an update manager the whole of s is replaced, including any callbacks set in it.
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

}  // namespace calderix::ui::home_view_testing
