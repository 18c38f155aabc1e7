// The dashboard's update download as the user sees it: the package from a fake update
// server, its progress, failures and retries, and the hand-off to the updater.
#include "ui/home_view_fixture.h"

namespace calderix::ui {
namespace {

using namespace home_view_testing;

// ---- download and hand-off ----

class HomeDownloadTest : public HomeViewTest {
 protected:
  // Replaces the manifest that SetUp registered, so it must run before show_view(): the view asks
  // for the manifest as it opens. Version 26.02.0 in place of 26.01.09 is what makes the download
  // button appear.
  void serve_package(Answer package) {
    serve_manifest({{"version", "26.02.0"}, {"package_url", server_.base_url() + "/pkg/calderix.zip"}});
    server_.on("GET", "/pkg/calderix.zip", std::move(package));
  }
  // An empty result means that no status label is shown, so a comparison with the expected text
  // fails without a crash.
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
  // 3 MiB plus 17 bytes, so the size is not a whole number of MiB and the last piece is a partial
  // one.
  serve_package(Answer::text(std::string(3 * 1024 * 1024 + 17, 'z')));
  auto view = show_view();
  auto* button = shown<QPushButton>(view.get(), "downloadButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Download && Update");  // "&&" shows one "&"

  // Spies count only what is emitted after they are made, so they are set up before the click.
  QSignalSpy done(view.get(), &HomeView::download_finished);
  QSignalSpy failed(view.get(), &HomeView::hand_off_failed);
  // What the user reads between the download and the hand-off.
  QString status_after_download, color_after_download;
  fs::path package;
  // With a restart delay of 0 the hand-off can replace the status before wait_until() returns. The
  // texts are therefore taken inside the signal itself, and the guard keeps those of the first
  // one.
  QObject::connect(view.get(), &HomeView::download_finished, view.get(), [&] {
    if (!status_after_download.isEmpty()) return;
    status_after_download = status(view.get());
    color_after_download = status_color(view.get());
    package = manager_->temp_zip_path().value_or(fs::path());
  });
  QTest::mouseClick(button, Qt::LeftButton);
  // Read before the event loop turns again, so the click handler itself must have disabled the
  // button and set the text.
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(status(view.get()), "Downloading update...");
  ASSERT_TRUE(wait_until([&] { return done.count() == 1; }));
  EXPECT_TRUE(done.first().first().toBool());
  EXPECT_EQ(status_after_download, "Download complete. Restarting...");
  EXPECT_EQ(color_after_download, "success");
  auto* bar = shown<QProgressBar>(view.get(), "downloadProgress");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 100);
  // An empty path would let the exists() check at the end pass without proving anything.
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
  // The stub has to be there for the hand-off to get as far as calling launch, which then reports
  // the failure.
  calderix::testing::write_file(install / "_updater" / "updater.exe", "stub");
  update::UpdateManager::Options options;
  options.hand_off.executable = install / "calderix.exe";
  options.hand_off.source_dir = tmp_.path() / "source";
  options.hand_off.launch = [](const fs::path&, const std::vector<std::string>&) {
    return update::LaunchResult{false, 0, "access denied"};
  };
  options.hand_off.exit = [](int) { ADD_FAILURE() << "the updater did not start"; };
  serve_package(Answer::text("PK-package"));
  // services(options) sets the update manager, so show_view() keeps these options and does not
  // build its own.
  auto view = show_view({}, services(options));
  auto* button = shown<QPushButton>(view.get(), "downloadButton");
  ASSERT_NE(button, nullptr);
  QSignalSpy failed(view.get(), &HomeView::hand_off_failed);
  // Remembered at the moment the download ends, because the file should be gone by the time the
  // hand-off has failed.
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
  // Each matching request adds 1. Two in all show that the second try fetched the package anew, as
  // the first copy had been deleted.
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

  // Takes the place of the 500 answer on the same path, so the same view and button succeed
  // without a rebuild.
  server_.on("GET", "/pkg/calderix.zip", Answer::text("PK"));
  QTest::mouseClick(button, Qt::LeftButton);
  // The spy keeps counting across both tries: the second result is reached at 2 and read with
  // last().
  ASSERT_TRUE(wait_until([&] { return done.count() == 2; }));
  EXPECT_TRUE(done.last().first().toBool());
  // The overload with an error code does not throw if the file has already gone.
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
        // The flag changes under the mutex, so the waiting thread cannot miss the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  // Shared, because the server's callback may still use the gate after the test body has returned.
  auto gate = std::make_shared<Gate>();
  // A failed ASSERT returns early; without this the callback would wait on the gate for ever.
  // Releasing a second time does no harm.
  const auto release_on_exit = qScopeGuard([gate] { gate->release(); });
  const std::size_t third = 1024 * 1024;
  // Called once per piece. With pieces at 0 the first MiB goes out at once; at 1 the call waits
  // for the gate, then sends the second; at 2 it sends the third; at 3 it returns nullopt, which
  // ends the body.
  serve_package(Answer::sized_from(3 * third, [gate, third]() -> std::optional<std::string> {
    std::unique_lock lock(gate->m);
    if (gate->pieces == 1) gate->cv.wait(lock, [&] { return gate->open; });
    if (gate->pieces == 3) return std::nullopt;
    ++gate->pieces;
    return std::string(third, 'z');
  }));
  HomeServices s = services();
  // Both copies share one update manager, which is what carries the download from the first view
  // to the second. Another call of services() would make a new manager that knows nothing of it.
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
  // One of three MiB has come and the second is held back: 1/3 is 33 percent.
  EXPECT_EQ(bar->value(), 33);
  EXPECT_EQ(status(second.get()), "Downloading update...");

  QSignalSpy done(second.get(), &HomeView::download_finished);
  QSignalSpy handed(second.get(), &HomeView::hand_off_failed);
  gate->release();
  // The hand-off follows the download, so once it has failed download_finished must already have
  // been counted. It fails here because no updater is set up.
  ASSERT_TRUE(wait_until([&] { return handed.count() == 1; }));
  ASSERT_EQ(done.count(), 1);
  EXPECT_TRUE(done.first().first().toBool());
  EXPECT_EQ(bar->value(), 100);
}

// A package stalled at half: the user's Cancel ends it within about a second, and so does the
// idle limit when nobody cancels; the button offers another try and no package is left.
TEST_F(HomeDownloadTest, AStalledDownloadEndsOnCancelOrOnSilence) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "the user cancels" : "nothing comes for the idle limit");
    struct Stall {
      std::mutex m;
      std::condition_variable cv;
      bool open = false;
      int pieces = 0;
    };
    auto stall = std::make_shared<Stall>();
    // Ends the callback's wait at the close of each round, also after a failed ASSERT, so that it
    // need not last its full 20 seconds.
    const auto release_on_exit = qScopeGuard([stall] {
      std::lock_guard lock(stall->m);
      stall->open = true;
      stall->cv.notify_all();
    });
    const std::size_t half = update::DOWNLOAD_CHUNK;  // progress is told once per chunk
    // The first call finds pieces at 0 and sends one chunk of the two announced. The second waits
    // and then ends the body without the rest.
    serve_package(Answer::sized_from(2 * half, [stall, half]() -> std::optional<std::string> {
      std::unique_lock lock(stall->m);
      if (stall->pieces++ == 0) return std::string(half, 'z');
      // Far longer than the 2.5 seconds allowed below, so an end in time cannot have come from the
      // server giving up.
      stall->cv.wait_for(lock, std::chrono::seconds(20), [&] { return stall->open; });
      return std::nullopt;
    }));
    update::UpdateManager::Options options;
    // Five minutes keeps the idle limit out of the cancel round, so only the click can end that
    // download. In the other round 300 ms of silence is enough.
    options.download_idle_limit = cancel ? std::chrono::minutes(5) : std::chrono::milliseconds(300);
    auto view = show_view({}, services(options));
    auto* button = shown<QPushButton>(view.get(), "downloadButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(shown<QPushButton>(view.get(), "downloadCancel"), nullptr) << "no Cancel before a download";
    QSignalSpy done(view.get(), &HomeView::download_finished);
    QTest::mouseClick(button, Qt::LeftButton);
    auto* stop = shown<QPushButton>(view.get(), "downloadCancel");
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->isEnabled());
    ASSERT_TRUE(wait_until([&] {
      auto* bar = shown<QProgressBar>(view.get(), "downloadProgress");
      // One chunk of two is 50 percent, which shows that the download has reached the stall.
      return bar && bar->value() == 50;
    }));
    const auto t0 = std::chrono::steady_clock::now();
    if (cancel) {
      QTest::mouseClick(stop, Qt::LeftButton);
      // Checked straight after the click: the button locks and the text changes before the
      // download has really stopped.
      EXPECT_FALSE(stop->isEnabled());
      EXPECT_EQ(status(view.get()), "Cancelling download...");
    }
    ASSERT_TRUE(wait_until([&] { return done.count() == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    EXPECT_FALSE(done.first().first().toBool());
    EXPECT_EQ(status(view.get()), cancel ? "Download cancelled." : "Download failed. Please try again.");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(shown<QPushButton>(view.get(), "downloadCancel"), nullptr);
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      EXPECT_NE(e.path().extension(), ".zip") << "no package left: " << e.path();
  }
}

// A download that breaks off midway leaves no bar standing at the share it had reached.
TEST_F(HomeDownloadTest, ABrokenDownloadTakesItsBarAway) {
  // The body stops after 1 MiB and 10 bytes although 3 MiB were announced, so the bar has moved
  // when the transfer breaks.
  serve_package(Answer::short_body(std::string(1024 * 1024 + 10, 'z'), 3 * 1024 * 1024));
  auto view = show_view();
  QSignalSpy done(view.get(), &HomeView::download_finished);
  QTest::mouseClick(shown<QPushButton>(view.get(), "downloadButton"), Qt::LeftButton);
  // Found with findChild() because shown() skips hidden widgets, and this pointer is needed after
  // the bar has been hidden.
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
  // No exit yet. The replaced exit function stores its code here, so the test process keeps
  // running and the wait below has something to watch.
  int exit_code = -1;
  update::UpdateManager::Options options;
  options.hand_off.executable = install / "calderix.exe";
  options.hand_off.source_dir = tmp_.path() / "source";
  options.hand_off.pid = 4242;
  // Starts no process: it checks the program path, keeps the arguments and reports success, which
  // lets the hand-off go on to exit.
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
  // Eight arguments, with the package option first and the process id set above, 4242, last.
  ASSERT_EQ(launched_args.size(), 8u);
  EXPECT_EQ(launched_args[0], "--zip");
  EXPECT_EQ(launched_args[7], "4242");
  // Nothing real took the package over, so the test removes it.
  std::error_code ec;
  if (manager_->temp_zip_path()) fs::remove(*manager_->temp_zip_path(), ec);
}

}  // namespace
}  // namespace calderix::ui
