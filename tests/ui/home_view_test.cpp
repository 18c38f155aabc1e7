// The dashboard as the user sees it: figures from a seeded bot store and usage-counter
// file, the manifest from a fake update server, the download and the hand-off.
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

namespace calderix::ui {
namespace {

using Json = nlohmann::ordered_json;
using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::TempDir;
namespace fs = std::filesystem;

const std::string kManifestPath = "/update/calderix-client/version.json";

bool wait_until(const std::function<bool()>& done, int ms = 10000) {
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
QStringList texts(QWidget* root, const char* name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList out;
  for (auto* l : root->findChildren<QLabel*>(QString::fromLatin1(name))) {
    if (l->isHidden()) continue;
    auto* elided = qobject_cast<ElidedLabel*>(l);
    out << (elided ? elided->full_text() : l->text());
  }
  return out;
}

QStringList stat_values(QWidget* root) { return texts(root, "statValue"); }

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

// ---- figures, recent bots, greeting ----

TEST_F(HomeViewTest, FiguresComeFromCountersAndBotStore) {
  seed_counters({{"tts_generator", {{"files_processed", 7}, {"audio_generated", 12}, {"merge_runs", 3}}},
                 {"app", {{"sessions", 4}, {"first_use", "2026-01-01T10:00:00"}, {"last_activity", nullptr}}}});
  const auto a = add_bot("Alpha", "Posts a short every morning");
  const auto b = add_bot("Beta");
  const auto c = add_bot("Gamma", "Channel digest");
  add_bot("Idle");
  add_run(a, "completed");
  add_run(b, "failed");
  add_run(a, "completed");
  add_run(c, "completed");

  auto view = show_view({QStringLiteral("Lan"), QStringLiteral("lan")});
  EXPECT_EQ(texts(view.get(), "greeting"), QStringList{QStringLiteral("Welcome back, Lan! 👋")});
  EXPECT_EQ(stat_values(view.get()),
            (QStringList{"7", "12", "3", "4", "4", "75.0%"}));
  EXPECT_EQ(texts(view.get(), "statLabel"),
            (QStringList{"Files Processed", "Audio Generated", "Merge Runs", "Total Bots", "Bot Runs", "Success Rate"}));
  // Newest run first; an empty description reads "No description".
  EXPECT_EQ(texts(view.get(), "botName"), (QStringList{"Gamma", "Alpha", "Beta"}));
  EXPECT_EQ(texts(view.get(), "botDescription"),
            (QStringList{"Channel digest", "Posts a short every morning", "No description"}));
  EXPECT_EQ(texts(view.get(), "runCount"), (QStringList{"1", "2", "1"}));
  EXPECT_TRUE(texts(view.get(), "noBotsText").isEmpty());

  // Constructing the dashboard counted one session in the file.
  const Json saved = Json::parse(calderix::testing::read_file(analytics_file()));
  EXPECT_EQ(saved["app"]["sessions"], 5);
  EXPECT_EQ(saved["app"]["first_use"], "2026-01-01T10:00:00");
}

TEST_F(HomeViewTest, NoUserNoRunsNoCounters) {
  // A counters file without the tts_generator category: those figures read 0.
  seed_counters({{"app", {{"sessions", 0}, {"first_use", nullptr}, {"last_activity", nullptr}}}});
  add_bot("Never run");
  auto view = show_view();
  EXPECT_EQ(texts(view.get(), "greeting"), QStringList{QStringLiteral("Welcome back, Creator! 👋")});
  EXPECT_EQ(stat_values(view.get()), (QStringList{"0", "0", "0", "1", "0", "0%"}));
  EXPECT_EQ(texts(view.get(), "noBotsText"), QStringList{"No bot activity yet"});
  EXPECT_TRUE(texts(view.get(), "botName").isEmpty());
}

TEST_F(HomeViewTest, EveryShowingRefreshesAndChecksAgain) {
  const auto a = add_bot("Alpha");
  auto view = show_view();
  EXPECT_EQ(stat_values(view.get()), (QStringList{"0", "0", "0", "1", "0", "0%"}));
  EXPECT_EQ(server_.request_count(), 1u);

  view->hide();
  get_analytics().track_event("tts_generator", "files_processed");
  get_analytics().track_event("tts_generator", "audio_generated", 12);
  add_run(a, "completed");
  add_run(a, "failed");
  add_run(a, "failed");

  QSignalSpy checked(view.get(), &HomeView::update_check_finished);
  view->show();
  ASSERT_TRUE(wait_until([&] { return checked.count() >= 1; }));
  EXPECT_EQ(stat_values(view.get()), (QStringList{"1", "12", "0", "1", "3", "33.3%"}));
  EXPECT_EQ(texts(view.get(), "runCount"), QStringList{"3"});
  EXPECT_EQ(server_.request_count(), 2u);

  // The main control's explicit mount hook does the same.
  home_view_did_mount(view.get());
  ASSERT_TRUE(wait_until([&] { return checked.count() >= 2; }));
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(HomeViewTest, TextsFollowTheChosenLanguage) {
  const fs::path base = tmp_.path() / "base";
  fs::create_directories(base / "locales");
  fs::copy_file(calderix::testing::source_dir() / "locales" / "en.json", base / "locales" / "en.json");
  fs::copy_file(calderix::testing::source_dir() / "locales" / "vi.json", base / "locales" / "vi.json");
  config::set_base_dir_for_testing(base);
  i18n::init();
  ASSERT_TRUE(i18n::set_language("vi"));
  auto view = show_view({QStringLiteral("Lan"), {}});
  EXPECT_EQ(texts(view.get(), "greeting"), QStringList{QStringLiteral("Chào mừng trở lại, Lan! 👋")});
  EXPECT_EQ(texts(view.get(), "statLabel").first(), QStringLiteral("Tệp đã xử lý"));
  i18n::reset_for_testing();
}

TEST_F(HomeViewTest, FigureLabelsShowWholeAtTheSmallestWindow) {
  // The window's minimum is 1000 x 700: the content area beside the open sidebar is
  // 1000 - 200 - 2 * 16 wide. A label may take two lines but is never cut.
  const fs::path base = tmp_.path() / "base";
  fs::create_directories(base / "locales");
  for (const char* f : {"en.json", "vi.json"})
    fs::copy_file(calderix::testing::source_dir() / "locales" / f, base / "locales" / f);
  config::set_base_dir_for_testing(base);
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::reset_for_testing();
    i18n::init();
    ASSERT_TRUE(i18n::set_language(lang));
    auto view = std::make_unique<HomeView>(nullptr, &nav_, HomeUser{QStringLiteral("Lan"), {}}, services());
    view->resize(1000 - 200 - 32, 700 - 20);
    view->show();
    QCoreApplication::processEvents();
    const auto labels = view->findChildren<QLabel*>(QStringLiteral("statLabel"));
    ASSERT_EQ(labels.size(), 6);
    for (QLabel* l : labels) {
      SCOPED_TRACE(l->text().toStdString());
      const QRect room = l->contentsRect();
      const QRect needed = l->fontMetrics().boundingRect(QRect(0, 0, room.width(), 10000),
                                                         Qt::AlignCenter | Qt::TextWordWrap, l->text());
      EXPECT_LE(needed.width(), room.width());
      EXPECT_LE(needed.height(), room.height());
    }
  }
  i18n::reset_for_testing();
}

TEST_F(HomeViewTest, FiguresShowWholeAtTheSmallestWindow) {
  seed_counters({{"tts_generator", {{"files_processed", 1234567}, {"audio_generated", 98765}, {"merge_runs", 3}}}});
  const auto a = add_bot("Alpha");
  add_run(a, "completed");
  auto view = std::make_unique<HomeView>(nullptr, &nav_, HomeUser{QStringLiteral("Lan"), {}}, services());
  view->resize(1000 - 200 - 32, 700 - 20);
  view->show();
  QCoreApplication::processEvents();
  const auto values = view->findChildren<QLabel*>(QStringLiteral("statValue"));
  ASSERT_EQ(values.size(), 6);
  EXPECT_EQ(values[5]->text(), "100.0%");
  for (QLabel* v : values) {
    SCOPED_TRACE(v->text().toStdString());
    auto* fit = dynamic_cast<home::FitLabel*>(v);
    const QFont drawn = fit ? fit->fitted_font() : v->font();
    EXPECT_LE(QFontMetrics(drawn).horizontalAdvance(v->text()), v->contentsRect().width());
  }
}

TEST_F(HomeViewTest, UpdateCheckAnswersWhileQtsOwnPoolIsBusy) {
  serve_manifest({{"version", "26.02.0"}});
  // Not shown: painting itself waits for Qt's pool, which is the freeze this guards against.
  auto view = std::make_unique<HomeView>(nullptr, &nav_, HomeUser{}, services());
  QSignalSpy checked(view.get(), &HomeView::update_check_finished);
  testing_support::BusyGlobalPool busy;
  view->did_mount();
  ASSERT_TRUE(wait_until([&] { return checked.count() >= 1; }));
  EXPECT_TRUE(checked.first().first().toBool());
  EXPECT_FALSE(view->update_info().is_null());
}

// ---- the manifest ----

struct ManifestCase {
  const char* name;
  Answer answer;
  bool banner;
  QString banner_title;
  QString changelog;
  QStringList update_titles;
  QStringList tag_colors;
  QStringList notification_titles;
  QStringList notification_icons;
  QStringList notification_colors;
};

const QStringList kDefaultUpdates{"Version 26.01.10 Released"};
const QStringList kDefaultNotifications{"System Status"};

std::vector<ManifestCase> manifest_cases() {
  const Json full = {
      {"version", "26.02.0"},
      {"changelog", "Faster merges and a new voice."},
      {"package_url", "https://example.invalid/p.zip"},
      {"dashboard",
       {{"updates",
         Json::array({{{"title", "<b>Big</b> release"}, {"date", "2026-02-01"}, {"description", "All new."}},
                      {{"title", "Hotfix"}, {"tag", "FIX"}},
                      {{"tag", "DOCS"}}})},
        {"notifications",
         Json::array({{{"title", "Heads up"}, {"message", "Maintenance tonight"}, {"icon", "warning"}, {"color", "warning"}},
                      {{"title", "Odd"}, {"icon", "rocket"}, {"color", "purple"}},
                      {{"title", "FYI"}, {"color", "info"}}})}}}};
  return {
      {"newer with dashboard", Answer::json(full), true, "Update Available: v26.02.0",
       "Faster merges and a new voice.", {"<b>Big</b> release", "Hotfix", "Update"},
       {"accent_purple", "warning", "accent_cyan"}, {"Heads up", "Odd", "FYI"},
       {"warning", "info", "info"}, {"warning", "success", "accent_blue"}},
      {"newer without dashboard or changelog", Answer::json({{"version", "27.0"}}), true,
       "Update Available: v27.0", "New version available.", kDefaultUpdates, {"accent_purple"},
       kDefaultNotifications, {"check_circle"}, {"success"}},
      {"dashboard parts of the wrong kind",
       Answer::json({{"version", "26.01.10.1"},
                     {"dashboard", {{"updates", "soon"}, {"notifications", Json::array({1, {{"title", "Ok"}}})}}}}),
       true, "Update Available: v26.01.10.1", "New version available.", kDefaultUpdates, {"accent_purple"},
       {"Ok"}, {"info"}, {"success"}},
      {"equal version", Answer::json({{"version", "26.1.10"}, {"dashboard", full["dashboard"]}}), false, {}, {},
       kDefaultUpdates, {"accent_purple"}, kDefaultNotifications, {"check_circle"}, {"success"}},
      {"older version", Answer::json({{"version", "26.01.9"}, {"dashboard", full["dashboard"]}}), false, {}, {},
       kDefaultUpdates, {"accent_purple"}, kDefaultNotifications, {"check_circle"}, {"success"}},
      {"not JSON", Answer::text("<html>oops</html>"), false, {}, {}, kDefaultUpdates, {"accent_purple"},
       kDefaultNotifications, {"check_circle"}, {"success"}},
      {"server error", Answer::with_status(404, "missing"), false, {}, {}, kDefaultUpdates, {"accent_purple"},
       kDefaultNotifications, {"check_circle"}, {"success"}},
  };
}

TEST_F(HomeViewTest, ManifestDecidesBannerAndCards) {
  for (const auto& c : manifest_cases()) {
    SCOPED_TRACE(c.name);
    server_.on("GET", kManifestPath, c.answer);
    auto view = show_view();
    auto* banner = view->findChild<QWidget*>(QStringLiteral("updateBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(!banner->isHidden(), c.banner);
    if (c.banner) {
      EXPECT_EQ(texts(view.get(), "bannerTitle"), QStringList{c.banner_title});
      EXPECT_EQ(texts(view.get(), "bannerChangelog"), QStringList{c.changelog});
      EXPECT_NE(shown<QPushButton>(view.get(), "downloadButton"), nullptr);
      EXPECT_EQ(view->update_info()["version"], c.banner_title.mid(19).toStdString());
    } else {
      EXPECT_TRUE(view->update_info().is_null());
    }
    EXPECT_EQ(texts(view.get(), "updateTitle"), c.update_titles);
    QStringList chips;
    for (auto* chip : view->findChildren<QLabel*>(QStringLiteral("tagChip")))
      if (!chip->isHidden()) chips << chip->property("tagColor").toString();
    EXPECT_EQ(chips, c.tag_colors);
    EXPECT_EQ(texts(view.get(), "notificationTitle"), c.notification_titles);
    QStringList icons, colors;
    for (auto* card : view->findChildren<QFrame*>(QStringLiteral("notificationCard"))) {
      if (card->isHidden()) continue;
      icons << card->property("iconName").toString();
      colors << card->property("colorKey").toString();
    }
    EXPECT_EQ(icons, c.notification_icons);
    EXPECT_EQ(colors, c.notification_colors);
    // Texts from the manifest are never read as markup.
    for (auto* l : view->findChildren<QLabel*>(QStringLiteral("updateTitle"))) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  }
}

TEST_F(HomeViewTest, NotJsonManifestIsReportedOnTheConsoleOnly) {
  log::Capture capture;
  server_.on("GET", kManifestPath, Answer::text("not json at all"));
  auto view = show_view();
  EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("updateBanner"))->isHidden());
  EXPECT_NE(capture.text().find("[UpdateManager] Exception checking updates"), std::string::npos);
  EXPECT_EQ(stat_values(view.get()).size(), 6);
}

TEST_F(HomeViewTest, OnlyWebLinksOpenInTheBrowser) {
  struct LinkCase {
    const char* link;
    bool button;
  };
  const LinkCase cases[] = {
      {"https://drive.example.com/file/d/abc", true},
      {"http://mirror.example.com/full.zip", true},
      {"", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://mirror.example.com/full.zip", false},
      {"calderix://install", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    opened_.clear();
    serve_manifest({{"version", "26.02.0"}, {"drive_link", c.link}});
    auto view = show_view();
    auto* drive = shown<QPushButton>(view.get(), "driveButton");
    EXPECT_EQ(drive != nullptr, c.button);
    if (drive) {
      EXPECT_EQ(drive->text(), "Download Full (Drive)");
      QTest::mouseClick(drive, Qt::LeftButton);
      ASSERT_EQ(opened_.size(), 1);
      EXPECT_EQ(opened_.first().toString(), QString::fromUtf8(c.link));
    }
    EXPECT_EQ(is_web_link(QString::fromUtf8(c.link)), c.button);
    if (!c.button) { EXPECT_TRUE(opened_.isEmpty()); }
  }
}

// ---- download and hand-off ----

class HomeDownloadTest : public HomeViewTest {
 protected:
  void serve_package(Answer package) {
    serve_manifest({{"version", "26.02.0"}, {"package_url", server_.base_url() + "/pkg/calderix.zip"}});
    server_.on("GET", "/pkg/calderix.zip", std::move(package));
  }
  QString status(QWidget* view) {
    auto s = texts(view, "updateStatus");
    return s.isEmpty() ? QString() : s.first();
  }
  QString status_color(QWidget* view) {
    auto* l = shown<QLabel>(view, "updateStatus");
    return l ? l->property("colorKey").toString() : QString();
  }
};

TEST_F(HomeDownloadTest, HandOffThatCannotWorkHereAsksForAnInstallByHand) {
  serve_package(Answer::text(std::string(3 * 1024 * 1024 + 17, 'z')));
  auto view = show_view();
  auto* button = shown<QPushButton>(view.get(), "downloadButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Download && Update");  // "&&" shows one "&"

  QSignalSpy done(view.get(), &HomeView::download_finished);
  QSignalSpy failed(view.get(), &HomeView::hand_off_failed);
  // What the user reads between the download and the hand-off.
  QString status_after_download, color_after_download;
  fs::path package;
  QObject::connect(view.get(), &HomeView::download_finished, view.get(), [&] {
    if (!status_after_download.isEmpty()) return;
    status_after_download = status(view.get());
    color_after_download = status_color(view.get());
    package = manager_->temp_zip_path().value_or(fs::path());
  });
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(status(view.get()), "Downloading update...");
  ASSERT_TRUE(wait_until([&] { return done.count() == 1; }));
  EXPECT_TRUE(done.first().first().toBool());
  EXPECT_EQ(status_after_download, "Download complete. Restarting...");
  EXPECT_EQ(color_after_download, "success");
  auto* bar = shown<QProgressBar>(view.get(), "downloadProgress");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 100);
  ASSERT_FALSE(package.empty());

  // This test program is a development run on a platform without the updater: no retry
  // could ever work, so none is offered, and the package does not pile up in the temp folder.
  ASSERT_TRUE(wait_until([&] { return failed.count() == 1; }));
  EXPECT_EQ(status(view.get()),
            "This update cannot be installed automatically here. Please download and install the new "
            "version by hand.");
  EXPECT_EQ(status_color(view.get()), "error");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_FALSE(fs::exists(package));
}

TEST_F(HomeDownloadTest, UpdaterThatDidNotStartAllowsAnotherTry) {
  const fs::path install = tmp_.path() / "install";
  calderix::testing::write_file(install / "_updater" / "updater.exe", "stub");
  update::UpdateManager::Options options;
  options.hand_off.executable = install / "calderix.exe";
  options.hand_off.source_dir = tmp_.path() / "source";
  options.hand_off.launch = [](const fs::path&, const std::vector<std::string>&) {
    return update::LaunchResult{false, 0, "access denied"};
  };
  options.hand_off.exit = [](int) { ADD_FAILURE() << "the updater did not start"; };
  serve_package(Answer::text("PK-package"));
  auto view = show_view({}, services(options));
  auto* button = shown<QPushButton>(view.get(), "downloadButton");
  ASSERT_NE(button, nullptr);
  QSignalSpy failed(view.get(), &HomeView::hand_off_failed);
  fs::path package;
  QObject::connect(view.get(), &HomeView::download_finished, view.get(),
                   [&] { package = manager_->temp_zip_path().value_or(fs::path()); });
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return failed.count() == 1; }));
  EXPECT_EQ(status(view.get()), "Update could not be started. Please try again.");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_FALSE(fs::exists(package));

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return failed.count() == 2; }));
  size_t package_requests = 0;
  for (const auto& r : server_.requests()) package_requests += r.path == "/pkg/calderix.zip";
  EXPECT_EQ(package_requests, 2u);
}

TEST_F(HomeDownloadTest, FailedDownloadCanBeTriedAgain) {
  serve_package(Answer::with_status(500, "boom"));
  auto view = show_view();
  auto* button = shown<QPushButton>(view.get(), "downloadButton");
  ASSERT_NE(button, nullptr);
  QSignalSpy done(view.get(), &HomeView::download_finished);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return done.count() == 1; }));
  EXPECT_FALSE(done.first().first().toBool());
  EXPECT_EQ(status(view.get()), "Download failed. Please try again.");
  EXPECT_EQ(status_color(view.get()), "error");
  EXPECT_TRUE(button->isEnabled());

  server_.on("GET", "/pkg/calderix.zip", Answer::text("PK"));
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return done.count() == 2; }));
  EXPECT_TRUE(done.last().first().toBool());
  std::error_code ec;
  if (manager_->temp_zip_path()) fs::remove(*manager_->temp_zip_path(), ec);
}

// A language switch builds a new dashboard while the package is coming in: the new one
// shows the download where it is and hands the package over when it is complete.
TEST_F(HomeDownloadTest, ADownloadUnderWaySurvivesTheDashboardsRebuild) {
  // The package comes in thirds; the second waits until the test lets it go.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int pieces = 0;
    void release() {
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  const auto release_on_exit = qScopeGuard([gate] { gate->release(); });
  const std::size_t third = 1024 * 1024;
  serve_package(Answer::sized_from(3 * third, [gate, third]() -> std::optional<std::string> {
    std::unique_lock lock(gate->m);
    if (gate->pieces == 1) gate->cv.wait(lock, [&] { return gate->open; });
    if (gate->pieces == 3) return std::nullopt;
    ++gate->pieces;
    return std::string(third, 'z');
  }));
  HomeServices s = services();
  HomeServices again = s;
  auto first = show_view({}, s);
  QTest::mouseClick(shown<QPushButton>(first.get(), "downloadButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] {
    auto* bar = shown<QProgressBar>(first.get(), "downloadProgress");
    return bar && bar->value() > 0;
  }));
  first.reset();  // the rebuild drops the old dashboard

  auto second = show_view({}, again);
  auto* button = shown<QPushButton>(second.get(), "downloadButton");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->isEnabled());
  auto* bar = shown<QProgressBar>(second.get(), "downloadProgress");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 33);
  EXPECT_EQ(status(second.get()), "Downloading update...");

  QSignalSpy done(second.get(), &HomeView::download_finished);
  QSignalSpy handed(second.get(), &HomeView::hand_off_failed);
  gate->release();
  ASSERT_TRUE(wait_until([&] { return handed.count() == 1; }));
  ASSERT_EQ(done.count(), 1);
  EXPECT_TRUE(done.first().first().toBool());
  EXPECT_EQ(bar->value(), 100);
}

// A download that breaks off midway leaves no bar standing at the share it had reached.
TEST_F(HomeDownloadTest, ABrokenDownloadTakesItsBarAway) {
  serve_package(Answer::short_body(std::string(1024 * 1024 + 10, 'z'), 3 * 1024 * 1024));
  auto view = show_view();
  QSignalSpy done(view.get(), &HomeView::download_finished);
  QTest::mouseClick(shown<QPushButton>(view.get(), "downloadButton"), Qt::LeftButton);
  auto* bar = view->findChild<QProgressBar*>("downloadProgress");
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(wait_until([&] { return done.count() == 1; }));
  EXPECT_FALSE(done.first().first().toBool());
  EXPECT_EQ(status(view.get()), "Download failed. Please try again.");
  EXPECT_FALSE(bar->isVisible()) << "bar left at " << bar->value() << "%";
  EXPECT_TRUE(shown<QPushButton>(view.get(), "downloadButton")->isEnabled());
}

TEST_F(HomeDownloadTest, InstalledRunHandsThePackageToTheUpdater) {
  const fs::path install = tmp_.path() / "install";
  fs::create_directories(install / "_updater");
  calderix::testing::write_file(install / "_updater" / "updater.exe", "stub");
  std::vector<std::string> launched_args;
  int exit_code = -1;
  update::UpdateManager::Options options;
  options.hand_off.executable = install / "calderix.exe";
  options.hand_off.source_dir = tmp_.path() / "source";
  options.hand_off.pid = 4242;
  options.hand_off.launch = [&](const fs::path& program, const std::vector<std::string>& args) {
    EXPECT_EQ(program, install / "_updater" / "updater.exe");
    launched_args = args;
    return update::LaunchResult{true, 777, {}};
  };
  options.hand_off.exit = [&](int code) { exit_code = code; };
  serve_package(Answer::text("PK-package"));
  auto view = show_view({}, services(options));

  QSignalSpy failed(view.get(), &HomeView::hand_off_failed);
  QTest::mouseClick(shown<QPushButton>(view.get(), "downloadButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return exit_code != -1; }));
  EXPECT_EQ(exit_code, 0);
  ASSERT_EQ(launched_args.size(), 8u);
  EXPECT_EQ(launched_args[0], "--zip");
  EXPECT_EQ(launched_args[7], "4242");
  std::error_code ec;
  if (manager_->temp_zip_path()) fs::remove(*manager_->temp_zip_path(), ec);
}

// ---- quick actions and lifetime ----

TEST_F(HomeViewTest, QuickActionsAreShownButSwitchNothing) {
  auto view = show_view();
  QStringList labels;
  for (auto* card : view->findChildren<home::QuickActionCard*>()) {
    labels << card->label();
    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
  }
  EXPECT_EQ(labels, (QStringList{"New Script", "Generate Voice"}));
  QTest::qWait(50);
  EXPECT_TRUE(nav_.switched.isEmpty());
}

TEST_F(HomeViewTest, DroppedDashboardIsNotTouchedByALateCheck) {
  std::atomic<bool> release{false};
  server_.on("GET", kManifestPath, [&](const calderix::testing::RecordedRequest&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Answer::json({{"version", "30.0"}, {"dashboard", {{"updates", Json::array({{{"title", "Late"}}})}}}});
  });
  auto s = services();
  auto view = std::make_unique<HomeView>(nullptr, &nav_, HomeUser{}, s);
  view->show();
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_TRUE(view->check_running());
  view.reset();
  release = true;
  // The worker holds the manager until its answer was posted; then the queued call finds
  // no dashboard and does nothing.
  ASSERT_TRUE(wait_until([&] { return manager_.use_count() <= 2; }));
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  SUCCEED();
}

}  // namespace
}  // namespace calderix::ui
