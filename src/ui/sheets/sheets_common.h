#pragma once
// Pieces the Sheets Manager and its dialogs share: the rules that decide what may be opened
// outside the studio, the list filters and paging, and the few styled controls of these
// screens that the kit does not have.
#include <QColor>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sheets/firebase_records.h"
#include "core/util/secrets.h"
#include "ui/components/snack_kind.h"
#include "ui/components/tr.h"

class QComboBox;
class QDialog;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace calderix::ui::sheets_ui {

// --- what may be opened -----------------------------------------------------------------

// An http or https address with a host (https only when `https_only`). Anything else
// (file:, javascript:, custom schemes, bare paths) is refused.
bool is_web_address(const QString& text, bool https_only = false);
// An existing regular file whose extension is a video, audio or picture type. Text
// starting with a scheme ("file:", "ms-settings:") is never taken as a path.
bool is_local_media_file(const QString& text);
// An existing .xlsx / .xlsm file.
bool is_local_workbook(const QString& text);
// Where an address of a media cell may be opened: a web address or a local media file;
// nothing for anything else.
std::optional<QUrl> media_target(const QString& address);

// --- the Google Sheets list -------------------------------------------------------------

// The records passing the search (trimmed, lower-cased, in id or title), the status and
// the category filter ("all" switches a filter off), in list order.
std::vector<sheets::SpreadsheetRecord> filter_sheets(const std::vector<sheets::SpreadsheetRecord>& all,
                                                     const std::string& query, const std::string& status,
                                                     const std::string& category);
// max(1, ceil(n / size)).
int page_count(long long n, int size);
// "#a #b" from "a b"; empty for a blank value.
QString hashtags_text(const std::string& hashtags);
// The document id of a Google Sheets address, else `fallback`.
std::string sheet_id_from_link(const std::string& link, const std::string& fallback);
// The user name a screen uses: the given one, else the e-mail's local part.
std::string username_for(const std::string& email, const std::string& username);

// The stored connection settings (database address, API key), each empty when absent. The
// key lives in the credential store; a key an older installation left in the client
// storage is moved there first. Blocks on the store: call it off the UI thread. With
// `key_error`: why the key could not be read (empty when it was), so a caller never takes a
// key that was not read for one that is missing.
std::pair<std::string, std::string> stored_connection_settings(const std::shared_ptr<SecretStore>& store,
                                                              std::string* key_error = nullptr);

// --- controls ---------------------------------------------------------------------------

// A filled button: white text and icon on `background`.
QPushButton* filled_button(const QString& text, const char* icon_name, const QString& background, QWidget* parent);
QPushButton* filled_button(const Tr& text, const char* icon_name, const QString& background, QWidget* parent);
// A round flat icon button.
QPushButton* round_icon_button(const char* icon_name, const Tr& tooltip, const QColor& fg, int size,
                               QWidget* parent);
QString multiline_style();

// A small turning arc shown while something runs.
class ProgressRing : public QWidget {
 public:
  explicit ProgressRing(QWidget* parent, int size = 20);

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer* timer_;
  int angle_ = 0;
};

// A dark dialog with a title row (title and close button) and a body column; the caller
// adds the body and the actions row. Deletes itself when closed.
struct DialogFrame {
  QDialog* dialog = nullptr;
  QVBoxLayout* body = nullptr;
  QLabel* title = nullptr;
};
DialogFrame make_dialog(QWidget* parent, const QString& object_name, const QString& title, bool modal = true,
                        const char* title_icon = nullptr, const QColor& icon_colour = QColor());
// An end-aligned row for the dialog's actions, added to `frame.body`.
QHBoxLayout* add_actions_row(const DialogFrame& frame);
// The grey text button "cancelButton" that closes `dialog` (text: sheetsManager.cancel).
QPushButton* cancel_button(QDialog* dialog, const QString& text = QString());

// The kind of a failure's snack bar (SnackBar::show_message): the kit's darker red.
inline constexpr SnackKind kFailureSnack = SnackKind::Failure;

}  // namespace calderix::ui::sheets_ui
