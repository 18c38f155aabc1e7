#pragma once
// The dashboard (navigation key "home"): greeting, figure cards, update banner, news and
// notification cards from the update manifest, recent bots and quick actions.
//
// Every time the widget is shown it refreshes its figures and recent bots and asks the
// update server for the manifest on a worker thread (did_mount). The main control may also
// call did_mount() after a switch; a second call while a check is under way is harmless.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "studio/bots/bot_manager.h"
#include "ui/components/tr.h"

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QUrl;
class QVBoxLayout;

namespace calderix::update {
class UpdateManager;
}

namespace calderix::ui {

class Navigator;

// The part of the signed-in user the dashboard shows. Default-constructed: no user (the
// greeting names "Creator").
struct HomeUser {
  QString name;      // display name
  QString username;
};

// Builds the dashboard; counts one session in the usage counters. `nav` may be null (the
// quick actions then do nothing) and must outlive the widget otherwise.
QWidget* make_home_view(QWidget* parent, Navigator* nav, const HomeUser& user);

// The mount hook of a widget made by make_home_view; does nothing for any other widget.
void home_view_did_mount(QWidget* home);

// Where the dashboard reads its figures and reaches the update server. Every member left
// empty takes the studio's own service (usage counters, bot store, an UpdateManager for
// APP_VERSION, the system browser).
struct HomeServices {
  using Json = nlohmann::ordered_json;
  std::function<Json()> usage_stats;               // get_analytics().get_stats()
  std::function<void()> track_session;             // get_analytics().track_session()
  std::function<Json()> overall_stats;             // bot_manager().get_overall_stats()
  std::function<Json(std::size_t)> recent_bots;    // bot_manager().get_recent_bots_with_stats(n)
  std::function<std::optional<bots::BotManager::LoadNotice>()> load_notice;  // bot_manager().load_notice()
  std::shared_ptr<update::UpdateManager> updates;  // UpdateManager(APP_VERSION)
  std::function<bool(const QUrl&)> open_url;       // QDesktopServices::openUrl
  int restart_delay_ms = 1000;                     // pause between download and hand-off
};

class HomeView : public QWidget {
  Q_OBJECT
 public:
  HomeView(QWidget* parent, Navigator* nav, HomeUser user, HomeServices services = {});
  ~HomeView() override;

  // Refreshes the figures and the recent bots and starts an update check.
  void did_mount();

  // The manifest of the last check that found an update (null before).
  nlohmann::ordered_json update_info() const { return update_info_; }
  bool check_running() const { return check_running_; }

 signals:
  // After each update check has been applied to the screen (found or not).
  void update_check_finished(bool found);
  // After a download ended (true: the whole package was written).
  void download_finished(bool ok);
  // After a hand-off returned instead of ending the program.
  void hand_off_failed();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _build_header(QVBoxLayout* col);
  void _build_stats_row(QVBoxLayout* col);
  void _build_grid(QVBoxLayout* col);
  void _refresh_stats();
  void _refresh_recent_bots();
  void _start_update_check();
  void _on_update_checked(const nlohmann::ordered_json& manifest);
  void _show_update_cards(const nlohmann::ordered_json& updates);
  void _show_notification_cards(const nlohmann::ordered_json& notifications);
  void _build_update_banner(const nlohmann::ordered_json& manifest);
  void _on_download_clicked();
  void _show_downloading(double fraction);
  // Shows a download that an earlier dashboard for the same update manager started.
  void _adopt_download();
  void _on_download_progress(double fraction);
  // `cancelled`: the user's Cancel ended it (a package that was whole is still used).
  void _on_download_done(bool ok, bool cancelled = false);
  void _on_download_cancel_clicked();
  void _apply_update();
  void _open_link(const QString& link);
  void _set_status(const Tr& text, const char* color_key);
  void _clear(QVBoxLayout* layout);

  Navigator* nav_;
  HomeUser user_;
  HomeServices services_;
  nlohmann::ordered_json update_info_;
  bool check_running_ = false;
  bool busy_updating_ = false;  // download or hand-off under way

  QWidget* update_banner_ = nullptr;
  QVBoxLayout* banner_layout_ = nullptr;
  QVBoxLayout* updates_column_ = nullptr;
  QVBoxLayout* notifications_column_ = nullptr;
  QWidget* stats_row_ = nullptr;
  QLabel* stat_values_[6] = {};
  QWidget* settings_way_out_ = nullptr;  // settings.json does not parse: start over, or its folder
  QLabel* runs_notice_ = nullptr;  // runs of bot_history.json the store could not read
  QVBoxLayout* recent_bots_container_ = nullptr;
  QPointer<QPushButton> download_btn_;
  QPointer<QPushButton> cancel_btn_;  // shown while a download runs
  QPointer<QProgressBar> download_progress_;
  QPointer<QLabel> update_status_text_;
};

// Whether a link from the manifest may be opened in the browser: http or https with a host.
bool is_web_link(const QString& link);

}  // namespace calderix::ui
