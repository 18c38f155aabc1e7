// The dashboard's update check as the user sees it: the manifest from a fake update server
// deciding the banner and the cards, and a check that ends after its dashboard is gone.
#include "ui/home_view_fixture.h"

#include "ui/components/async_call.h"

namespace calderix::ui {
namespace {

using namespace home_view_testing;

// The spy is connected before did_mount() starts the check, so no emission can be missed. busy is
// declared last and therefore destroyed first, which frees the pool before the view goes.
TEST_F(HomeViewTest, UpdateCheckAnswersWhileQtsOwnPoolIsBusy) {
  serve_manifest({{"version", "26.02.0"}});
  // Not shown: painting itself waits for Qt's pool, which is the freeze this guards against.
  auto view = std::make_unique<HomeView>(nullptr, &nav_, HomeUser{}, services());
  QSignalSpy checked(view.get(), &HomeView::update_check_finished);
  testing_support::BusyGlobalPool busy;
  // Called by hand because the view stays hidden, so no show event starts the check.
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
  // Compared only when banner is true, as are the changelog texts.
  QString banner_title;
  QString changelog;
  // This list and those below are compared in order, one entry per visible card. The tag colours
  // run parallel to the update titles, and the icons and colours to the notification titles.
  QStringList update_titles;
  QStringList tag_colors;
  QStringList notification_titles;
  QStringList notification_icons;
  QStringList notification_colors;
};

// The cards expected when the manifest is not newer, could not be used, or lacks a usable list of
// that kind. The version in this title is the one the cases below are measured against.
const QStringList kDefaultUpdates{"Version 26.01.10 Released"};
const QStringList kDefaultNotifications{"System Status"};

std::vector<ManifestCase> manifest_cases() {
  // Entries leave fields out to reach the fallbacks: the third update has no title and reads
  // "Update", the first has no tag and gets accent_purple. The unknown icon "rocket" becomes info
  // and the unknown colour "purple" becomes success.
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
    // Set before the view is made, since showing it sends the request. Each case gets a new view,
    // so no card carries over from the one before.
    server_.on("GET", kManifestPath, c.answer);
    auto view = show_view();
    auto* banner = view->findChild<QWidget*>(QStringLiteral("updateBanner"));
    ASSERT_NE(banner, nullptr);
    // The banner widget exists in both outcomes and is merely hidden, so its own hidden flag is
    // tested rather than its presence.
    EXPECT_EQ(!banner->isHidden(), c.banner);
    if (c.banner) {
      EXPECT_EQ(texts(view.get(), "bannerTitle"), QStringList{c.banner_title});
      EXPECT_EQ(texts(view.get(), "bannerChangelog"), QStringList{c.changelog});
      EXPECT_NE(shown<QPushButton>(view.get(), "downloadButton"), nullptr);
      // "Update Available: v" is 19 characters long, so "Update Available: v27.0" leaves "27.0".
      EXPECT_EQ(view->update_info()["version"], c.banner_title.mid(19).toStdString());
    } else {
      // A well-formed manifest that is not newer leaves this null, just as a failed check does.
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
      // findChildren() returns hidden cards too, and these must not count. Icon and colour are
      // taken in one pass so their positions match.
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
  // Must exist before the view is shown, as the message is logged during the check.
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
  // The last link has an accepted scheme but no host, so the scheme alone is not enough.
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
    // The list spans all cases, so it is emptied for the count of exactly one to hold.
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
    // The predicate is asked directly as well, so the button and is_web_link() cannot drift apart.
    EXPECT_EQ(is_web_link(QString::fromUtf8(c.link)), c.button);
    if (!c.button) { EXPECT_TRUE(opened_.isEmpty()); }
  }
}

// ---- lifetime ----

TEST_F(HomeViewTest, DroppedDashboardIsNotTouchedByALateCheck) {
  // Atomic because the handler spins on it in another thread while the test goes on here.
  std::atomic<bool> release{false};
  server_.on("GET", kManifestPath, [&](const calderix::testing::RecordedRequest&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Answer::json({{"version", "30.0"}, {"dashboard", {{"updates", Json::array({{{"title", "Late"}}})}}}});
  });
  // Stays alive to the end of the test, so any reference it holds to the manager counts towards
  // the limit of 2 below.
  auto s = services();
  auto view = std::make_unique<HomeView>(nullptr, &nav_, HomeUser{}, s);
  view->show();
  // Once the request has arrived, the check is certainly under way and held by the handler.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_TRUE(view->check_running());
  // The counter is shared and may already be above zero, so the test looks for a rise. It is read
  // before the view goes, so the drop cannot slip in ahead of it.
  const long dropped_before = detail::dropped_answers().load();
  // The view has to go before release is set; the other way round the answer could still be
  // delivered to a living dashboard.
  view.reset();
  release = true;
  // The worker holds the manager until its answer was posted; then the queued call finds
  // no dashboard and does nothing.
  ASSERT_TRUE(wait_until([&] { return manager_.use_count() <= 2; }));
  QCoreApplication::processEvents();
  // processEvents() does not by itself carry out deleteLater() requests made outside a running
  // event loop, so they are sent explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The late answer reached the UI thread and was dropped by the guard, not delivered.
  EXPECT_TRUE(wait_until([&] {
    // Events are pumped on each try, because the drop is counted only when the queued call runs on
    // this thread.
    QCoreApplication::processEvents();
    return detail::dropped_answers().load() > dropped_before;
  }));
}

}  // namespace
}  // namespace calderix::ui
