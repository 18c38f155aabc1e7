// The screens' kit: blocking calls on the studio's own I/O pool with progress and cancel,
// and the text helpers.
#include <QKeySequence>
#include <QThread>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/busy_global_pool.h"
#include "ui/components/async_call.h"
#include "ui/components/io_pool.h"
#include "ui/components/texts.h"

namespace calderix::ui {
namespace {

using testing_support::BusyGlobalPool;

#define WAIT_FOR(cond) ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(cond); }, 10000)) << #cond

TEST(AsyncCall, RunsWhileQtsOwnPoolIsBusy) {
  // Qt paints on its global pool; a call queued there behind a slow one froze the window.
  BusyGlobalPool busy;
  QObject screen;
  std::optional<bool> on_io_pool;
  run_in_background(
      &screen,
      [] {
        QThread* here = QThread::currentThread();
        return io_pool().contains(here) && !QThreadPool::globalInstance()->contains(here);
      },
      [&](bool r) { on_io_pool = r; }, [](const std::string&) {});
  WAIT_FOR(on_io_pool.has_value());
  EXPECT_TRUE(*on_io_pool);
  EXPECT_GE(io_pool().maxThreadCount(), 8);
}

TEST(AsyncCall, ProgressThenResultOnTheUiThreadAndFailuresAsText) {
  QObject screen;
  std::vector<double> seen;
  bool on_ui_thread = true;
  std::optional<std::string> done;
  run_with_progress(
      &screen,
      [](const CallControl& call) {
        call.progress(0.25);
        call.progress(1.0);
        return std::string("ok");
      },
      [&](double f) {
        on_ui_thread = on_ui_thread && QThread::currentThread() == screen.thread();
        seen.push_back(f);
      },
      [&](const std::string& r) { done = r; }, [](const std::string&) {});
  WAIT_FOR(done.has_value());
  EXPECT_EQ(seen, (std::vector<double>{0.25, 1.0}));
  EXPECT_TRUE(on_ui_thread);

  std::optional<std::string> failure;
  run_in_background(
      &screen, []() -> int { throw std::runtime_error("server said no"); }, [](int) {},
      [&](const std::string& what) { failure = what; });
  WAIT_FOR(failure.has_value());
  EXPECT_EQ(*failure, "server said no");
}

TEST(AsyncCall, CancelStopsTheWorkAndDropsItsAnswer) {
  QObject screen;
  std::atomic<bool> saw_cancel{false};
  bool answered = false;
  AsyncCall call = run_with_progress(
      &screen,
      [&](const CallControl& c) {
        while (!c.cancelled()) QThread::msleep(1);
        saw_cancel = true;
        return 1;
      },
      [](double) {}, [&](int) { answered = true; }, [&](const std::string&) { answered = true; });
  call.cancel();
  EXPECT_TRUE(call.cancelled());
  WAIT_FOR(saw_cancel.load());
  io_pool().waitForDone();
  QCoreApplication::processEvents();
  EXPECT_FALSE(answered);
}

TEST(AsyncCall, AGoneScreenGetsNoAnswer) {
  auto screen = std::make_unique<QObject>();
  std::atomic<bool> release{false};
  bool answered = false;
  run_in_background(
      screen.get(),
      [&] {
        while (!release) QThread::msleep(1);
        return 1;
      },
      [&](int) { answered = true; }, [&](const std::string&) { answered = true; });
  screen.reset();
  release = true;
  io_pool().waitForDone();
  QCoreApplication::processEvents();
  EXPECT_FALSE(answered);
}

TEST(Texts, Utf8BothWaysAndButtonTextsWithoutAccidentalMnemonics) {
  EXPECT_EQ(qstr(std::string("Đăng ký")), QStringLiteral("Đăng ký"));
  EXPECT_EQ(to_std(QStringLiteral("Tệp đã xử lý")), "Tệp đã xử lý");
  EXPECT_EQ(button_text(QStringLiteral("Register & Send Link")), QStringLiteral("Register && Send Link"));
  EXPECT_TRUE(QKeySequence::mnemonic(button_text(QStringLiteral("Download & Update"))).isEmpty());
  EXPECT_EQ(tr_text("no.such.key", "Fallback"), QStringLiteral("Fallback"));
}

}  // namespace
}  // namespace calderix::ui
