// The screens' kit: blocking calls on the studio's own I/O pool with progress and cancel,
// the text helpers, the snack bar naming a file, and the dark theme's check boxes.
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QKeySequence>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QThread>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/busy_global_pool.h"
#include "ui/components/async_call.h"
#include "ui/components/io_pool.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "core/theme.h"

namespace calderix::ui {
namespace {

using testing_support::BusyGlobalPool;

// Runs the event loop while it polls, for up to 10000 ms, so callbacks queued to this thread can
// arrive during the wait. The condition is evaluated many times and must bear repeating. A timeout
// makes ASSERT_TRUE return from the enclosing function, so this fits only in functions returning
// void.
#define WAIT_FOR(cond) ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(cond); }, 10000)) << #cond

TEST(AsyncCall, RunsWhileQtsOwnPoolIsBusy) {
  // Qt paints on its global pool; a call queued there behind a slow one froze the window.
  BusyGlobalPool busy;
  QObject screen;
  std::optional<bool> on_io_pool;
  run_in_background(
      &screen,
      [] {
        // The work looks up its own thread, because only code running on the worker can tell which
        // pool it landed in.
        QThread* here = QThread::currentThread();
        return io_pool().contains(here) && !QThreadPool::globalInstance()->contains(here);
      },
      [&](bool r) { on_io_pool = r; }, [](const std::string&) {});
  // An empty optional means no answer yet, while a stored false means the work ran on the wrong
  // pool. The two failures stay apart.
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
        // The flag is and-ed with its old value, so one call on a wrong thread leaves it false
        // whatever the later calls do.
        on_ui_thread = on_ui_thread && QThread::currentThread() == screen.thread();
        seen.push_back(f);
      },
      [&](const std::string& r) { done = r; }, [](const std::string&) {});
  WAIT_FOR(done.has_value());
  // Exact comparison of doubles works here because 0.25 and 1.0 are passed through unchanged. It
  // also pins the order and that no report is lost or repeated.
  EXPECT_EQ(seen, (std::vector<double>{0.25, 1.0}));
  EXPECT_TRUE(on_ui_thread);

  std::optional<std::string> failure;
  // The return type is spelled out because a body that only throws would deduce void, which would
  // not match the success callback taking an int.
  run_in_background(
      &screen, []() -> int { throw std::runtime_error("server said no"); }, [](int) {},
      [&](const std::string& what) { failure = what; });
  WAIT_FOR(failure.has_value());
  EXPECT_EQ(*failure, "server said no");
}

TEST(AsyncCall, CancelStopsTheWorkAndDropsItsAnswer) {
  QObject screen;
  // Atomic because the worker writes it while this thread polls it.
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
  // Waiting for the pool lets the work finish returning its 1, and the event pass after it
  // delivers anything queued for the screen. Without both steps the final check could pass just
  // because an answer had not arrived yet.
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
  // The screen dies while the work is still held in its loop, so the result can only be produced
  // after its receiver is gone. Releasing first would let the answer race the destruction.
  screen.reset();
  release = true;
  io_pool().waitForDone();
  QCoreApplication::processEvents();
  EXPECT_FALSE(answered);
}

TEST(Texts, Utf8BothWaysAndButtonTextsWithoutAccidentalMnemonics) {
  EXPECT_EQ(qstr(std::string("Đăng ký")), QStringLiteral("Đăng ký"));
  EXPECT_EQ(to_std(QStringLiteral("Tệp đã xử lý")), "Tệp đã xử lý");
  // Qt reads a single ampersand in a button text as a shortcut marker and draws a doubled one as a
  // plain "&".
  EXPECT_EQ(button_text(QStringLiteral("Register & Send Link")), QStringLiteral("Register && Send Link"));
  EXPECT_TRUE(QKeySequence::mnemonic(button_text(QStringLiteral("Download & Update"))).isEmpty());
  EXPECT_EQ(tr_text("no.such.key", "Fallback"), QStringLiteral("Fallback"));
}

}  // namespace
}  // namespace calderix::ui

// ---- the dark theme's check boxes and switches ----

namespace calderix::ui {
namespace {

// WCAG contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
  // Relative luminance: each channel is turned from sRGB to linear light, then weighted, green
  // most. The weights add up to 1, so black gives 0 and white gives 1.
  auto lum = [](const QColor& c) {
    auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
  };
  const double la = lum(a), lb = lum(b);
  // Lighter over darker, so the order of the arguments does not matter. Black against white gives
  // 1.05 / 0.05 = 21, and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The theme is the application's: put it back afterwards for the tests that follow.
class DarkTheme : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three values are read before the theme is applied, since afterwards they would describe
    // the dark theme.
    style_ = QApplication::style()->name();
    sheet_ = qApp->styleSheet();
    palette_ = QApplication::palette();
    apply_dark_theme(*qApp);
  }
  void TearDown() override {
    qApp->setStyleSheet(sheet_);
    QApplication::setPalette(palette_);
    QApplication::setStyle(QStyleFactory::create(style_));
  }
  QString style_, sheet_;
  QPalette palette_;
};

TEST(SnackBarTest, AFileNoteNamesTheWholePathAndAClickOpensItsFolder) {
  QWidget host;
  host.resize(900, 400);
  host.show();
  std::vector<QString> opened;
  SnackBar* bar = SnackBar::show_file(&host, Tr::plain(QStringLiteral("Exported to ")), QStringLiteral("/tmp/out/Night.xlsx"),
                                      [&](const QString& folder) { opened.push_back(folder); });
  EXPECT_EQ(bar->text(), "Exported to /tmp/out/Night.xlsx");
  QTest::mouseClick(bar, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "/tmp/out");
  // A plain note after it opens nothing.
  SnackBar::show_message(&host, Tr::plain(QStringLiteral("Copied!")));
  // Clicks the pointer from the first call, so this relies on the second message reusing the same
  // bar. The count staying at 1 shows the earlier click action is gone.
  QTest::mouseClick(bar, Qt::LeftButton);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(bar->folder().isEmpty());
}

TEST(SnackBarTest, OneBarPerHostInTheKindsColourAndItsLastTextOutlivesIt) {
  QWidget host;
  host.resize(900, 400);
  host.show();
  EXPECT_EQ(SnackBar::of(&host), nullptr);
  EXPECT_TRUE(SnackBar::last_text(&host).isEmpty());
  // Every kind has a colour of its own; the plain bar is the card's.
  struct Case {
    SnackKind kind;
    QString background;
  };
  const Case cases[] = {{SnackKind::Success, color("success").name()},
                        {SnackKind::Error, color("error").name()},
                        {SnackKind::Warning, color("warning").name()},
                        {SnackKind::Info, color("accent_blue").name()},
                        {SnackKind::Muted, color("text_muted").name()},
                        {SnackKind::Caution, QStringLiteral("#eab308")},
                        {SnackKind::Exported, QStringLiteral("#8b5cf6")},
                        {SnackKind::Imported, QStringLiteral("#6366f1")},
                        {SnackKind::Failure, QStringLiteral("#c62828")},
                        {SnackKind::Plain, color("bg_card").name()}};
  for (const Case& c : cases) {
    // The kind as a number, so that a failure message can name the case.
    const int k = static_cast<int>(c.kind);
    SnackBar* bar = SnackBar::show_message(&host, Tr::plain(QStringLiteral("note ")), c.kind);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(SnackBar::of(&host), bar) << k;
    EXPECT_EQ(bar->kind(), c.kind);
    EXPECT_TRUE(bar->styleSheet().contains(c.background)) << k << " " << bar->styleSheet().toStdString();
    EXPECT_TRUE(bar->isVisible());
    // At the bottom of the host, centred.
    EXPECT_EQ(bar->geometry().bottom(), host.height() - 24 - 1) << k;
    EXPECT_EQ(bar->x(), (host.width() - bar->width()) / 2) << k;
  }
  EXPECT_EQ(host.findChildren<SnackBar*>().size(), 1);
  // Hiding the bar must not clear the text that last_text reports for the host.
  SnackBar::of(&host)->hide();
  EXPECT_EQ(SnackBar::last_text(&host), "note ");
  EXPECT_EQ(SnackBar::show_message(nullptr, Tr::plain(QStringLiteral("nowhere"))), nullptr);
}

TEST_F(DarkTheme, UncheckedBoxesAndTheOffSwitchStandOutOnTheCards) {
  const QColor card = color("bg_card");
  QFrame host;
  host.setStyleSheet(QStringLiteral("QFrame { background: %1; }").arg(card.name()));
  auto* row = new QHBoxLayout(&host);
  auto* box = new QCheckBox(QStringLiteral("No Text in Video"));
  auto* sw = new QCheckBox;
  // Set before the host is shown, because Qt style sheets match dynamic properties when a widget
  // is polished, and a later change would need a repolish.
  sw->setProperty("switch", true);
  row->addWidget(box);
  row->addWidget(sw);
  host.resize(300, 60);
  host.show();
  QTest::qWait(20);
  for (QCheckBox* b : {box, sw}) {
    for (bool checked : {false, true}) {
      b->setChecked(checked);
      QStyleOptionButton opt;
      opt.initFrom(b);
      // The indicator's rectangle in the widget's own coordinates, so the label's text is not
      // counted below.
      const QRect indicator = b->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, b);
      const QImage img = b->grab().toImage();
      int strong = 0;
      // QRect's bottom and right are inclusive, hence <=. Each point is scaled to the grabbed
      // image, which is larger on a high-density screen: with a widget 100 wide and an image 200
      // wide, x = 10 reads pixel 20. A ratio of 3.0 is WCAG's minimum for interface parts.
      for (int y = indicator.top(); y <= indicator.bottom(); ++y)
        for (int x = indicator.left(); x <= indicator.right(); ++x)
          if (contrast(img.pixelColor(x * img.width() / b->width(), y * img.height() / b->height()), card) >= 3.0) ++strong;
      EXPECT_GE(strong, 12) << (b == sw ? "switch" : "box") << (checked ? " on" : " off");
    }
  }
}

}  // namespace
}  // namespace calderix::ui
