// The live log list: a run's lines as rows, extended in place while the run goes on, cut
// from the top as the run forgets its oldest lines, and a click that copies a row.
#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/bots/bot_log_list.h"

namespace calderix::ui {
namespace {

using bots::BotRunState;
using bots::RunLine;

// A run that has had `added` lines ("line 1" ...), of which it keeps the last `kept`.
BotRunState run_state(std::uint64_t serial, std::uint64_t added, std::uint64_t kept) {
  BotRunState s;
  s.bot_id = "b1";
  s.run_serial = serial;
  s.lines_added = added;
  for (std::uint64_t i = added - std::min(added, kept) + 1; i <= added; ++i)
    s.lines.push_back(RunLine{"line " + std::to_string(i), i % 2 ? "red" : "", i % 3 == 0, false, {}});
  return s;
}

TEST(BotLogListTest, ARunGrowsInPlaceAndKeepsOnlyWhatTheRunKeeps) {
  BotLogList list;
  list.show_run(run_state(1, 3, 100));
  ASSERT_EQ(list.count(), 3);
  QListWidgetItem* first = list.item(0);

  list.show_run(run_state(1, 5, 100));  // two new lines: added below, nothing rebuilt
  EXPECT_EQ(list.count(), 5);
  EXPECT_EQ(list.item(0), first);
  EXPECT_EQ(list.texts().back(), "line 5");

  list.show_run(run_state(1, 130, 100));  // past what the run keeps: the top goes
  EXPECT_EQ(list.count(), 100);
  EXPECT_EQ(list.texts().front(), "line 31");
  EXPECT_EQ(list.texts().back(), "line 130");

  list.show_run(run_state(1, 5000, 100));  // more new lines than are kept: rebuilt from the run
  EXPECT_EQ(list.count(), 100);
  EXPECT_EQ(list.texts().front(), "line 4901");

  // Another run of the same bot with as many lines as before still replaces them.
  BotRunState next = run_state(2, 5000, 100);
  next.lines.front().text = "other run";
  list.show_run(next);
  EXPECT_EQ(list.texts().front(), "other run");

  list.clear_run();
  EXPECT_EQ(list.count(), 0);
  list.show_run(run_state(2, 2, 100));  // after a clear the same run is shown whole
  EXPECT_EQ(list.texts(), (QStringList{"line 1", "line 2"}));
}

TEST(BotLogListTest, ARowShowsItsLookAndAClickCopiesIt) {
  BotLogList list;
  list.resize(300, 200);
  list.show();
  list.show_run(run_state(1, 3, 100));
  QListWidgetItem* red_bold = list.item(2);  // "line 3": red, bold
  EXPECT_EQ(red_bold->toolTip(), "line 3");
  EXPECT_EQ(red_bold->foreground().color(), QColor("#EF4444"));
  EXPECT_TRUE(red_bold->font().bold());
  EXPECT_EQ(red_bold->font().pixelSize(), 11);

  QApplication::clipboard()->clear();
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(red_bold).center());
  EXPECT_EQ(QApplication::clipboard()->text(), "line 3");
  EXPECT_EQ(red_bold->text(), "📋 Copied!");
  EXPECT_EQ(list.texts()[2], "line 3");  // the line itself is unchanged
  EXPECT_TRUE(QTest::qWaitFor([&] { return red_bold->text() == "line 3"; }, 3000));
  EXPECT_EQ(red_bold->foreground().color(), QColor("#EF4444"));
}

}  // namespace
}  // namespace calderix::ui
