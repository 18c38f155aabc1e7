#pragma once
// The rows of one sheet as a paged grid of cards (nine a page): a preview of the row's
// video versions and one text column chosen by a tab, whose cell can be edited. The sheet
// is a Google sheet (read and written through the account server's flow routes) or a
// tracked local workbook (through the registry). Reads and writes run on the I/O pool.
#include <QDialog>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sheets/excel_manager.h"
#include "core/sheets/sheet_data.h"
#include "ui/components/async_call.h"

class QGridLayout;
class QKeyEvent;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace calderix::ui {

struct SheetContentSource {
  bool is_excel = false;
  std::string sheet_id;                         // Google sheet id, or the registry id
  std::optional<sheets::ExcelManager> registry;  // workbooks
  std::string content_base_url;                 // Google: empty = the account server

  static SheetContentSource google(std::string sheet_id, std::string base_url = "");
  static SheetContentSource excel(std::string file_id, sheets::ExcelManager registry);
};

// What a media cell offers: its trimmed, non-empty lines.
std::vector<std::string> video_versions(const std::string& media_text);
// The column shown under a tab ("prompt", "content", "subtitle"), or "" when none.
std::string tab_column(const std::vector<std::string>& headers, const std::string& tab);
// The first of video, media and image that is a header, or "".
std::string media_column(const std::vector<std::string>& headers);

class SheetContentDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int ROWS_PER_PAGE = 9;

  SheetContentDialog(QWidget* parent, SheetContentSource source, const QString& title);
  ~SheetContentDialog() override;

  // Shows the dialog (not blocking) and starts the load.
  void show_and_load();
  void load();

  // State, for tests.
  bool loading() const { return loading_; }
  // The error shown (the size refusal in the studio's language), empty for none.
  QString error_text() const;
  // The table's headers and name; a workbook's rows stay as the cells read (row_total()).
  const std::optional<sheets::SheetData>& table() const { return table_; }
  long long row_total() const;
  // The load running in the background, if any (Close stops it).
  const AsyncCall& load_call() const { return load_call_; }
  const std::set<long long>& selected_rows() const { return selected_; }
  const std::string& active_tab() const { return tab_; }
  int current_page() const { return page_; }
  int pages() const;
  int loads_done() const { return loads_done_; }
  int saves_done() const { return saves_done_; }
  int chosen_version(long long row) const;

  void set_tab(const std::string& tab);
  void go_to_page(int page);
  void select_all(bool on);
  void toggle_row(long long row, bool on);
  void choose_version(long long row, int version);
  // Opens the edit dialog of a row's cell in the active tab's column.
  void edit_cell(long long row);
  // Writes one cell (what the edit dialog's Save does).
  void save_cell(long long row, const std::string& column, const std::string& value,
                 QPointer<QDialog> edit_dialog = nullptr);
  // The player dialog of a row's chosen version.
  void open_player(long long row);

 signals:
  void loaded();
  void saved(bool ok);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // Closing stops a load still running: nobody will see its rows.
  void done(int result) override;

 private:
  void refresh();
  QWidget* build_rows_view();
  QWidget* build_card(long long row);
  QWidget* build_preview(long long row, QWidget* parent);
  void fill_preview(long long row);
  std::string cell_text(long long row, const std::string& column) const;

  SheetContentSource source_;
  QString title_;
  bool loading_ = true;
  QString error_;
  bool too_large_ = false;  // the read was refused for its size
  std::optional<sheets::xlsx::ReadTooLarge> refusal_;  // what it said, in parts
  std::optional<sheets::SheetData> table_;
  // A workbook's rows as read, and the cells edited since (shown until the next load).
  std::shared_ptr<const sheets::SheetContent> workbook_;
  std::map<long long, std::map<std::string, std::string>> edited_;
  AsyncCall load_call_;
  std::set<long long> selected_;
  std::string tab_ = "prompt";
  int page_ = 0;
  std::map<long long, int> versions_;
  int loads_done_ = 0;
  int saves_done_ = 0;

  QVBoxLayout* area_ = nullptr;  // holds the one view of the content area
  struct CardRefs {
    QPointer<QWidget> video_box;
    QPointer<QMediaPlayer> player;
    std::vector<QPointer<QPushButton>> buttons;
  };
  std::map<long long, CardRefs> cards_;
};

}  // namespace calderix::ui
