#pragma once
// The API Manager screen: whether the local API answers (a probe of its health route), start
// and stop through the server manager, the configured port, the docs pages, and three tabs:
// every route of the router's table with an inline tester and its cURL text, a free tester,
// and the log of the requests sent from here. Built anew on each visit.
#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/api_manager/api_catalogue.h"
#include "ui/components/widgets.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace calderix::ui {

struct ApiRequestLog {
  QString time;  // HH:MM:SS
  QString method;
  QString path;  // secret path fields masked
  int status = 0;
  qint64 time_ms = 0;
  qint64 bytes = 0;  // size of the answer's body
};

class ApiManagerView : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    std::chrono::milliseconds probe_timeout{2000};
    std::chrono::milliseconds probe_interval{500};
    int toggle_probes = 10;
    std::chrono::milliseconds inline_timeout{120000};
    std::chrono::milliseconds tester_timeout{30000};
    // Opens an address in the system's browser; null: QDesktopServices.
    std::function<void(const QString&)> open_url;
  };
  ApiManagerView(QWidget* parent, QString username);
  ApiManagerView(QWidget* parent, QString username, Options options);
  ~ApiManagerView() override;

  Q_INVOKABLE void did_mount();

  static QString base_url();
  static int served_port();
  void check_server_status();
  // Stops a server the manager runs, else starts one; then probes until the state shows.
  void toggle_server();
  // The port dialog's Save: an error text for the dialog, or empty when the port was saved.
  Tr save_port(const QString& text);
  Tr reset_port();
  void open_port_dialog();

  bool is_server_running() const { return is_server_running_; }
  bool is_loading() const { return is_loading_; }
  const std::vector<api_manager::CatalogueEntry>& catalogue() const { return catalogue_; }
  const std::vector<ApiRequestLog>& request_logs() const { return request_logs_; }
  int pending_requests() const { return pending_; }
  QString snack_text() const { return SnackBar::last_text(this); }

  // The API Tester tab.
  void select_endpoint(int index);
  void send_tester_request();
  void health_check();
  void clear_logs();
  // Opens (and on the first time makes) the inline tester of a catalogue entry.
  void open_panel(int index);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Panel;
  struct Answer {
    int status = 0;
    std::string body;
    qint64 ms = 0;
  };
  void build();
  QWidget* build_status_card();
  QWidget* build_links_card();
  QWidget* build_endpoints_tab();
  QWidget* build_tester_tab();
  QWidget* build_panel(int index);
  void build_panel_body(Panel& panel);
  void refresh_status();
  void refresh_port();
  void refresh_logs();
  void refresh_curl(Panel& p);
  void send_inline(Panel& p);
  void rebuild_tester_fields();
  void probe(std::function<void(bool)> then);
  void probe_until(bool target, int left);
  void finish_toggle();
  void send(const api_manager::CatalogueEntry& e, const std::string& path_and_query, std::optional<api_manager::json> body,
            std::chrono::milliseconds timeout, const std::string& log_path,
            std::function<void(const Answer&)> done, std::function<void(const QString&)> failed);
  void open(const QString& url);

  QString username_;
  Options options_;
  std::vector<api_manager::CatalogueEntry> catalogue_;
  bool is_server_running_ = false;
  bool is_loading_ = false;
  std::vector<ApiRequestLog> request_logs_;
  int selected_endpoint_idx_ = 0;
  int pending_ = 0;

  // Status card
  QLabel* dot_ = nullptr;
  QLabel* status_value_ = nullptr;
  QLabel* port_value_ = nullptr;
  QLabel* port_notice_ = nullptr;  // the port file's settings that fell back to their defaults
  QLabel* base_value_ = nullptr;
  QPushButton* server_btn_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  // API Tester tab
  QComboBox* selector_ = nullptr;
  QWidget* tester_fields_ = nullptr;
  QVBoxLayout* tester_fields_layout_ = nullptr;
  std::vector<std::pair<std::string, QLineEdit*>> tester_params_;
  QPlainTextEdit* tester_body_ = nullptr;
  QLabel* tester_status_ = nullptr;
  QPlainTextEdit* tester_response_ = nullptr;
  // Logs tab
  QWidget* logs_page_ = nullptr;
  QVBoxLayout* logs_layout_ = nullptr;
  std::vector<std::unique_ptr<Panel>> panels_;
  QPointer<QDialog> port_dialog_;
  QTimer* port_check_ = nullptr;
};

// A route's path as the list shows it when the whole path does not fit.
QString short_route_path(const QString& path);

}  // namespace calderix::ui
