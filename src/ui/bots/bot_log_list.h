#pragma once
// The live log of one bot run: a row per line (11-px monospace, cut with an ellipsis, the
// whole line as its tooltip, in the line's colour and weight). Clicking a row copies its
// text and shows "📋 Copied!" in green in its place for a second. Rows are list items, not
// widgets, so a run's thousands of lines stay cheap to show and to extend.
#include <QListWidget>
#include <QStringList>

#include <cstdint>
#include <string>

#include "studio/bots/bot_run_service.h"

namespace calderix::ui {

class BotLogList : public QListWidget {
 public:
  explicit BotLogList(QWidget* parent = nullptr);

  // Shows the run's lines. For the run already shown only its new lines are added, and
  // rows the run has dropped from its memory go from the top. A new run starts at its end.
  void show_run(const bots::BotRunState& state);
  void clear_run();
  // The whole text of every row, top to bottom.
  QStringList texts() const;

 private:
  void add(const bots::RunLine& line);
  std::uint64_t run_serial_ = 0;  // 0: nothing shown
  std::uint64_t shown_added_ = 0;
  // The view keeps the newest line in sight until the user scrolls up, and again once they
  // scroll back to the end.
  bool follow_ = true;
  bool adjusting_ = false;  // our own changes move the scroll bar too
};

}  // namespace calderix::ui
