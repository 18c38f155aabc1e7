#pragma once
// The character library: a searchable grid of the saved character records, add / edit with
// an AI fill from a picture, delete with confirmation, the selection for the next script,
// and import / export. The file is shared with the local API's character routes; every
// change is one locked read-merge-write (core/models/character_library.h).
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ui/components/widgets.h"

class QDialog;
class QGridLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace calderix::ui::script {

using json = nlohmann::ordered_json;

class CharacterManagerView : public QWidget {
  Q_OBJECT
 public:
  using SelectionCallback = std::function<void(const json& selection)>;
  struct Options {
    std::filesystem::path library_path;  // empty: .cache/character_library.json
    std::filesystem::path export_dir;    // empty: the working folder
    // Opens the folder of an exported file (a click on its snack bar); null: the file manager.
    std::function<void(const QString& folder)> open_folder;
    std::string gemini_url;              // empty: the configured Gemini address
    // File pickers; null: the toolkit's dialogs. They give an empty path when cancelled.
    std::function<QString(QWidget*)> pick_import_file;
    std::function<QString(QWidget*)> pick_image_file;
  };

  explicit CharacterManagerView(QWidget* parent = nullptr, SelectionCallback on_characters_changed = {},
                                std::string api_key = "", Options options = {});

  json get_selected_characters() const { return selected_; }
  const json& library() const { return library_; }
  QString snack_text() const { return SnackBar::last_text(window()); }

  void set_search(const QString& query);
  void toggle_selection(const json& record);
  void remove_from_selection(const std::string& id);
  // Opens the create dialog (no record) or the edit dialog of a library record.
  QDialog* open_editor(const std::optional<json>& record = std::nullopt);
  QDialog* ask_delete(const json& record);
  void import_library();
  void export_json();
  void export_excel();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The file is shared with the local API's routes: read again each time the screen shows.
  void showEvent(QShowEvent* event) override;

 private:
  friend class CharacterEditDialog;
  using ExportWriter = void (*)(const json& library, const std::filesystem::path& path);
  // Writes the library beside the export folder under `name`, and says where or why not.
  void export_to(const char* name, ExportWriter writer);
  void rebuild();
  QWidget* build_card(const json& record);
  QWidget* build_selection_panel();
  bool is_selected(const json& record) const;
  void notify();
  void delete_record(const json& record);
  int grid_columns() const;

  SelectionCallback on_changed_;
  std::string api_key_;
  Options options_;
  std::filesystem::path path_;
  json library_ = json::array();
  // Why the library's file cannot be read, when it cannot: shown in place of the list, and
  // no save writes over it.
  std::optional<std::string> unreadable_;
  json selected_ = json::array();
  std::string query_;
  int built_columns_ = 0;

  QLineEdit* search_ = nullptr;
  QVBoxLayout* body_ = nullptr;
  QPointer<QWidget> content_;
};

}  // namespace calderix::ui::script
