#pragma once
// The Sheets Manager screen: the local workbooks tracked in the registry and the sheet
// records of the user's Firebase database, with filters, paging, cards, the selection and
// its bulk actions, the record dialogs, connection settings, categories and creation from
// a pasted JSON document. Built anew on every visit. Every database, account-server and
// file call runs on the I/O pool; answers come back queued and are dropped when the
// screen is gone.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sheets/excel_manager.h"
#include "core/sheets/firebase_records.h"
#include "core/util/secrets.h"
#include "ui/components/tr.h"

class QComboBox;
class QDialog;
class QLineEdit;
class QListWidget;
class QTabWidget;
class QVBoxLayout;

namespace calderix::ui {

// What the screen reaches outside itself; tests replace the pickers and the browser.
struct SheetsManagerServices {
  std::filesystem::path registry_dir = "user_data";                    // relative: to the working folder
  std::filesystem::path excel_output_dir = "user_data/generated_excel";  // default of "Create Excel from JSON"
  std::function<QString(QWidget* parent)> pick_workbook;               // "" = cancelled
  std::function<QString(QWidget* parent)> pick_folder;                 // "" = cancelled
  std::function<void(const QUrl& url)> open_url;                       // browser, file manager, default app
  std::shared_ptr<SecretStore> secrets;                                // null: secret_store() at each use
  std::function<std::string()> user_token;                             // the session token now; null: as built
};

class SheetsManagerView : public QWidget {
  Q_OBJECT
 public:
  SheetsManagerView(QWidget* parent, std::string user_email, std::string username, std::string user_token,
                    SheetsManagerServices services = {});
  ~SheetsManagerView() override;

  // Applies the stored connection settings and reads the tracked workbooks; once per
  // screen (also run by the first show, as the shell mounts only kept screens).
  Q_INVOKABLE void did_mount();

  // State, for the dialogs and tests.
  const std::string& user_email() const { return user_email_; }
  const std::string& username() const { return username_; }
  const std::vector<sheets::SpreadsheetRecord>& sheets() const { return sheets_; }
  const std::vector<sheets::Category>& categories() const { return categories_; }
  const std::vector<sheets::ExcelRecord>& excel_files() const { return excel_files_; }
  const std::set<std::string>& selected_ids() const { return selected_; }
  bool is_loading() const { return is_loading_; }
  const std::string& error_message() const { return error_message_; }
  int current_page() const { return current_page_; }
  int items_per_page() const { return items_per_page_; }
  int loads_finished() const { return loads_finished_; }
  int excel_reads() const { return excel_reads_; }
  int redraws() const { return redraws_; }
  bool bulk_running() const { return bulk_running_; }
  QTabWidget* tabs() const { return tabs_; }
  std::vector<sheets::SpreadsheetRecord> filtered_sheets() const;

  // Called in the middle of every redraw (tests: something asking for a redraw meanwhile).
  void set_redraw_probe(std::function<void()> probe) { redraw_probe_ = std::move(probe); }

  // Actions of the widgets, callable directly.
  void load_data();
  void load_excel_data();
  void refresh_ui();
  void toggle_selection(const std::string& id, bool ticked);
  void select_all();
  void clear_selection();
  void go_to_page(int page);

  void show_settings_dialog();
  void show_categories_dialog();
  void show_create_from_json_dialog(bool excel_mode);
  void copy_config_to_clipboard();
  void open_content_dialog(const sheets::SpreadsheetRecord& record);
  void open_excel_content(const sheets::ExcelRecord& record);

  void show_bulk_status_dialog();
  void show_bulk_category_dialog();
  void show_bulk_delete_confirmation();

 signals:
  void load_done();
  void excel_read_done();
  void bulk_done();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build_static_layout();
  QWidget* build_header();
  QWidget* build_sheets_tab_body();
  QWidget* build_toolbar();
  QWidget* build_content();
  struct CardAction {
    const char* name;
    const char* icon;
    Tr tip;
    QColor colour;
    bool enabled;
    std::function<void()> act;
  };

  // What tells a record card from a workbook card; the frame is the same.
  struct CardParts {
    const char* name;
    std::string id;
    Tr title;  // the user's title as a plain piece
    QString subtitle;
    const char* subtitle_name;
    int subtitle_size;
    std::string status;
    bool editable;  // status and category
    std::function<void(const std::string&)> on_status;
    std::string hashtags;
    std::string category_id;
    std::function<void()> on_chip;
    Tr info;
    const char* info_name;
    std::vector<CardAction> actions;
  };
  QWidget* build_card(const CardParts& parts);
  QWidget* build_sheet_card(const sheets::SpreadsheetRecord& record);
  QListWidget* build_category_list(const std::string& current, QWidget* parent);
  QWidget* build_paging_row(int pages, long long count);
  QWidget* build_bulk_bar();
  QWidget* build_excel_tab_body();
  QWidget* build_excel_card(const sheets::ExcelRecord& record);
  QWidget* build_hashtags(const std::string& hashtags, QWidget* parent);
  QWidget* build_selection_row(QWidget* parent);
  void replace_body(QVBoxLayout* holder, QWidget* body);
  void on_tab_change(int index);

  void load_categories_from_cache();
  void save_categories_to_cache();
  void apply_stored_settings();

  // The categories dialog's rows and actions; `rebuild` redraws its list.
  QWidget* build_category_row(const sheets::Category& c, QWidget* host, const std::string& user,
                              std::weak_ptr<std::function<void()>> rebuild, QDialog* dialog);
  void show_rename_category_dialog(QDialog* parent, const std::string& id, const std::string& current,
                                   const std::string& user, const std::weak_ptr<std::function<void()>>& rebuild);
  void add_category(QLineEdit* name, const std::string& user, const std::weak_ptr<std::function<void()>>& rebuild);
  // The parts of "Create from JSON" and its two ways of creating.
  QComboBox* add_category_select(QVBoxLayout* col, QWidget* body);
  QLineEdit* add_output_folder_row(QVBoxLayout* col, QWidget* body);
  void create_workbook_from_json(const sheets::json& doc, const std::string& category, const std::string& out_folder,
                                 QPointer<QDialog> guard);
  void show_workbook_created(const std::string& path);
  void create_sheet_from_json(const sheets::json& doc, const std::string& category, QPointer<QDialog> guard,
                              std::function<void(const QString&)> fail_line);

  // Record changes: each reports its own outcome; `then(ok)` follows when given.
  void on_status_change(const std::string& sheet_id, const std::string& status,
                        std::function<void(bool)> then = nullptr);
  void on_category_change(const std::string& sheet_id, const std::string& category_id,
                          std::function<void(bool)> then = nullptr);
  void delete_sheet_confirmed(const std::string& sheet_id, std::function<void(bool)> then = nullptr);
  void show_category_picker(const sheets::SpreadsheetRecord& record);
  void show_edit_dialog(const sheets::SpreadsheetRecord& record);
  void show_delete_confirmation(const sheets::SpreadsheetRecord& record);

  // The local tab.
  void pick_excel_file();
  void remove_excel_file(const std::string& file_id);
  void handle_excel_status_change(const std::string& file_id, const std::string& status);
  void show_excel_category_picker(const sheets::ExcelRecord& record);
  void show_edit_excel_title_dialog(const sheets::ExcelRecord& record);
  // Runs a registry call off the UI thread, then reads the list again; a failure is said
  // (and `then` is not called).
  void registry_then_reload(std::function<bool(sheets::ExcelManager&)> work,
                            std::function<void(bool)> then = nullptr);
  // A registry change that was not saved: said with its cause.
  void say_registry_failure(const std::string& what);

  void run_bulk_delete(std::vector<std::string> ids);
  const sheets::SpreadsheetRecord* find_sheet(const std::string& id) const;
  const sheets::ExcelRecord* find_excel(const std::string& id) const;
  QString category_name(const std::string& id, const QString& none) const;
  bool open_external(const QUrl& url);
  std::shared_ptr<SecretStore> secrets() const;

  std::string user_token() const { return services_.user_token ? services_.user_token() : user_token_; }
  std::string user_email_, username_, user_token_;
  SheetsManagerServices services_;
  sheets::ExcelManager excel_manager_;

  std::vector<sheets::SpreadsheetRecord> sheets_;
  std::vector<sheets::Category> categories_;
  std::vector<sheets::ExcelRecord> excel_files_;
  std::string selected_status_ = "all";
  std::string selected_category_ = "all";
  std::string search_query_;
  bool is_loading_ = true;
  std::string error_message_;
  bool error_unreachable_ = false;  // error_message_ is the database's silence
  int error_status_ = 0;            // the database's refusal, by its HTTP status
  bool error_unreadable_ = false;   // the database's answer was no JSON
  bool google_loaded_ = false;
  bool mounted_ = false;
  std::set<std::string> selected_;
  bool refreshing_ = false;
  bool redraw_again_ = false;
  int current_page_ = 0;
  int items_per_page_ = 15;
  int loads_finished_ = 0;
  int excel_reads_ = 0;
  int redraws_ = 0;
  bool bulk_running_ = false;
  std::function<void()> redraw_probe_;

  QTabWidget* tabs_ = nullptr;
  QVBoxLayout* excel_holder_ = nullptr;
  QVBoxLayout* sheets_holder_ = nullptr;
  QVBoxLayout* bulk_holder_ = nullptr;
  QPointer<QLineEdit> search_field_;
};

}  // namespace calderix::ui
