#pragma once
// Edits one video-script document in place: title, hashtags and summary, one aspect ratio for
// all scenes, the cast and the scenes as cards with their edit dialogs (the scene dialog also
// shows the Prompt Line, TOON and JSON of the scene), copies of the whole script, and the
// spreadsheet export. The document is shared with the caller, so every edit reaches it.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ui/components/widgets.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace calderix::ui::script {

using json = nlohmann::ordered_json;

inline const QStringList& aspect_ratios() {
  static const QStringList r = {"9:16", "16:9", "1:1", "4:5", "Auto"};
  return r;
}

class ScriptEditorView : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    std::filesystem::path export_dir;  // empty: the working folder
    // Opens the folder of an exported file (a click on its snack bar); null: the file manager.
    std::function<void(const QString& folder)> open_folder;
  };
  explicit ScriptEditorView(QWidget* parent = nullptr, std::shared_ptr<json> script = nullptr, Options options = {});

  void load_script(std::shared_ptr<json> script);
  std::shared_ptr<json> get_script() const { return script_; }
  QString global_aspect_ratio() const { return global_ratio_; }
  bool include_voiceover() const { return include_voiceover_; }
  // The script stands as it was last written to a spreadsheet: an edit since then is work
  // kept only in memory again.
  bool exported() const;
  QString snack_text() const { return SnackBar::last_text(window()); }

  void apply_ratio_to_all(const QString& ratio);
  void update_all_scenes_with_characters();
  void copy_json();
  void copy_all_toon();
  void copy_all_prompts();
  QDialog* open_character_dialog(int index);
  QDialog* open_scene_dialog(int index);
  QDialog* show_excel_dialog();
  // Gives the written file, or nothing after a failure (the snack bar says why).
  std::optional<std::filesystem::path> export_to_excel(const std::string& sheet_name, const std::string& file_name,
                                                       const std::vector<std::string>& columns,
                                                       const std::vector<std::string>& headers);

 signals:
  // The user edited the script's title (the generator's header shows it).
  void title_edited(const QString& title);

 private:
  void refresh_ui();
  void fill_metadata();
  QWidget* build_character_card(int index, const json& record);
  QWidget* build_scene_card(int index, const json& scene);
  void relink_scene_characters(const std::string& id);

  std::shared_ptr<json> script_;
  Options options_;
  QString global_ratio_ = QStringLiteral("9:16");
  bool include_voiceover_ = true;
  std::optional<json> exported_doc_;  // the document as the last export wrote it
  bool scenes_linked_ = false;  // after Update All Scenes, cast edits reach the scenes too
  bool filling_ = false;

  QLineEdit* title_ = nullptr;
  QLineEdit* hashtags_ = nullptr;
  QPlainTextEdit* summary_ = nullptr;
  QComboBox* ratio_ = nullptr;
  QCheckBox* voiceover_box_ = nullptr;
  QVBoxLayout* cast_slot_ = nullptr;
  QVBoxLayout* scenes_slot_ = nullptr;
  QPointer<QWidget> cast_;
  QPointer<QWidget> scenes_;
};

// A scene card's preview: the first 80 characters of the voice-over, subtitle or content,
// with "..." when that text is longer than 50 characters.
std::string scene_card_preview(const json& scene);

}  // namespace calderix::ui::script
