#pragma once
// My Bots: the bot table with schedules, next runs and run states; run (after the pre-run
// check and, the first time, the risky-node review), stop, the live log of a run, run
// history with statistics, opening a bot in the editor, its settings and deletion. Runs
// belong to the process-wide run service, so they go on when this screen is dropped; the
// screen only shows them.
#include <QFont>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "studio/bots/bot_run_service.h"
#include "ui/components/run_feed.h"

class QBoxLayout;
class QFrame;
class QLabel;
class QPushButton;
class QTableWidget;
class QToolButton;
class QVBoxLayout;

namespace calderix::ui {

class BotLogList;
class LoadingOverlay;
class Navigator;

struct MyBotsOptions {
  bots::BotRunService* service = nullptr;  // null: bot_run_service()
  // Asks the user to accept a bot's risky nodes before its first run; null: the review dialog.
  std::function<bool(QWidget* parent, const bots::Json& document)> confirm_risky;
};

class MyBotsView : public QWidget {
  Q_OBJECT
 public:
  explicit MyBotsView(QWidget* parent = nullptr, Navigator* navigator = nullptr, MyBotsOptions options = {});
  ~MyBotsView() override;

  // Reloads the table (the shell runs it after each switch to the screen).
  Q_INVOKABLE void did_mount();
  void refresh_bots();

  // Row actions.
  void run_bot(const std::string& bot_id);
  void stop_bot(const std::string& bot_id);
  void view_bot_logs(const std::string& bot_id);
  void load_workflow(const std::string& bot_id);
  void edit_bot(const std::string& bot_id);
  void view_history(const std::string& bot_id);
  void delete_bot(const std::string& bot_id);

  // State, for tests.
  QTableWidget* table() const { return table_; }
  const std::string& viewing_bot_id() const { return viewing_; }
  QString log_header_text() const;
  QString log_status_text() const;
  QStringList log_lines() const;
  LoadingOverlay* loading_overlay() const { return overlay_; }
  // The action button of a row ("run", "stop", "logs", "load", "edit", "history", "delete").
  QToolButton* row_button(const std::string& bot_id, const QString& action) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit_columns();
  QWidget* build_left();
  QWidget* build_right();
  // A row's texts (made for every row) and its widgets (for the rows in view).
  void add_texts(int row, const bots::Bot& bot);
  std::array<QWidget*, 6> make_cells(int row);
  void build_visible();
  void fit_row(int row);
  void measure_columns();
  QWidget* actions_cell(const bots::Bot& bot, const std::optional<bots::BotRunState>& state);
  void refresh_logs_ui();
  void fit_log_panel();
  void flush_changes(std::vector<std::string> changed);
  bool row_differs_from_store(const std::string& bot_id);
  std::string bot_name(const std::string& bot_id) const;

  Navigator* nav_;
  MyBotsOptions options_;
  bots::BotRunService& service_;
  int listener_ = 0;
  // Bots whose run changed since the last flush, passed on from the runs' threads.
  std::shared_ptr<RunFeed<std::vector<std::string>>> feed_;

  std::string viewing_;
  // bot id -> the run shown in the table (no status: idle); a run of milliseconds ends on the
  // status the one before it ended on, so its serial tells the two apart.
  struct ShownRun {
    std::optional<bots::BotRunStatus> status;
    std::uint64_t serial = 0;
  };
  std::map<std::string, ShownRun> known_status_;
  // The status the log badge shows (none: no run viewed); it follows the run on its own, as
  // the table may have shown a short run's end before its events were flushed.
  std::optional<bots::BotRunStatus> badge_status_;

  QTableWidget* table_ = nullptr;
  std::vector<bots::Bot> rows_;                         // the bots listed, in row order
  std::vector<int> built_rows_;                          // the rows whose widgets are made
  std::map<std::string, bots::BotExecution> last_runs_;  // each bot's latest kept run
  QFont name_font_;
  // Each row's name in that font: its whole width, and its width up to its first space (none:
  // INT_MAX), which tell at any column width whether it takes a second line.
  std::vector<std::pair<int, int>> name_widths_;
  // The same widths by name for the list shown before (in the font named by its key): a
  // refresh or a language switch measures only the names that are new.
  QHash<QString, std::pair<int, int>> name_memo_;
  QString name_memo_font_;
  int name_margins_ = 12;
  std::array<int, 2> row_heights_{};  // a row with its name on one line, on two
  std::array<int, 6> natural_widths_{};  // each column's width for its whole content
  std::array<int, 6> wrapped_widths_{};  // schedule and next run on two lines (others unused)
  QLabel* log_header_ = nullptr;
  QWidget* log_status_ = nullptr;
  QLabel* log_hint_ = nullptr;      // shown while no run is viewed
  QLabel* notice_ = nullptr;        // bots.json records that could not be read
  QWidget* way_out_ = nullptr;      // the folder of a store kept until it is fixed
  std::optional<bots::BotManager::LoadNotice> load_notice_;  // what notice_ says
  QBoxLayout* root_ = nullptr;
  QFrame* divider_ = nullptr;
  static constexpr int kStackBelow = 1100;  // width under which the log goes below the table
  BotLogList* log_list_ = nullptr;
  LoadingOverlay* overlay_ = nullptr;
};

// Python's str(timedelta) without the fraction: "0:01:05", "1 day, 2:00:00".
QString duration_text(double seconds);

}  // namespace calderix::ui
