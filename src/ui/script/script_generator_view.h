#pragma once
// The Script Generator screen: a story text or a video file, the API key (kept in the
// credential store) and the model, the generation options (kept in .cache/settings.json,
// shared with the interface language and the local API's script routes) and their four
// dialogs, and Generate Script, which runs the script generator on a worker with its
// progress shown live. A finished script replaces the form by the script editor.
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

#include "core/ai/script_generator.h"
#include "core/settings_json.h"
#include "core/util/cancel.h"
#include "core/util/file_stamp.h"
#include "core/util/secrets.h"
#include "ui/components/navigator.h"
#include "ui/components/tr.h"
#include "ui/components/run_feed.h"
#include "ui/script/character_manager_view.h"
#include "ui/script/script_editor_view.h"

namespace calderix::ui::script {
// What a generation passed on since the screen last showed it: its latest progress, then its
// script or its error.
struct ScriptRunEvents {
  std::optional<nlohmann::ordered_json> progress;
  struct End {
    std::optional<nlohmann::ordered_json> document;
    std::string error;
  };
  std::optional<End> end;
};
}  // namespace calderix::ui::script

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLayout;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace calderix::ui {
class StoredSecret;
}

namespace calderix::ui::script {


inline constexpr const char* kScriptKeyEntry = "script_api_key";

// Min Scenes as typed: a whole number (blanks around it allowed) limited to 1..200, else 5.
int parse_min_scenes(const std::string& typed);

class ScriptGeneratorView : public QWidget, public HoldsRunningWork {
  Q_OBJECT
 public:
  struct Options {
    ai::ScriptServices services;             // tests point these at fake servers
    std::filesystem::path settings_path;     // empty: settings::file()
    CharacterManagerView::Options characters;
    std::filesystem::path export_dir;        // the editor's spreadsheet folder; empty: working folder
    std::function<QString(QWidget*)> pick_video_file;  // null: the toolkit's file dialog
    // Where the typed story is kept beside the screen (the shell holds it); null: nowhere.
    std::shared_ptr<QString> kept_story;
  };

  explicit ScriptGeneratorView(QWidget* parent = nullptr, Options options = {});
  ~ScriptGeneratorView() override;

  // The 14 generation options, by settings key.
  const json& option_values() const { return options_; }
  // Sets the given options and saves them (what the dialogs' Save does).
  void set_options(const json& values);
  json selected_characters() const { return selected_; }
  void set_selected_characters(const json& list) { selected_ = list; }
  std::string api_key() const { return api_key_; }
  std::string input_type() const { return input_type_; }
  QString error_message() const { return error_.text(); }
  bool is_loading() const { return loading_; }
  int progress() const { return progress_; }
  QString progress_stage() const { return stage_; }
  std::shared_ptr<json> generated_script() const { return script_; }
  ScriptEditorView* editor() const { return editor_; }
  // A generation is running.
  bool work_in_progress() const override;
  // A generated script is shown and was not exported.
  bool work_only_in_memory() const override;

  void set_input_type(const std::string& type);
  void set_video_file(const std::filesystem::path& path);
  void clear_video();
  void generate_script();
  void cancel_generation();
  void back_to_generator();

  QDialog* open_visual_style_dialog();
  QDialog* open_scene_settings_dialog();
  QDialog* open_audio_settings_dialog();
  QDialog* open_characters_dialog();

 protected:
  // A visit after the keyring did not answer asks it again.
  void showEvent(QShowEvent* event) override;
  // The button's text is also the screen's name in Vietnamese ("Tạo kịch bản"): set from its key.
  void changeEvent(QEvent* event) override;

 private:
  void load_settings();
  // Reads the file again when it changed since the screen read it (its stamp): the form shows
  // what it holds, a change not saved yet kept.
  void reread_settings();
  void show_option_controls();
  // Sets one option as the user chose it (saved with the next save).
  void change_option(const std::string& name, const json& value);
  bool save_settings();
  void store_api_key();
  void on_key_loaded(const std::string& current);
  void set_key_text(const std::string& key);
  void show_key_state();
  void on_progress(const json& progress);
  std::string stage_step_;  // the generator's name of the stage; empty for one it did not name
  int stage_chunk_ = 0, stage_chunks_ = 0;  // the chunk a run in chunks is at, and their count
  void finish(std::optional<json> document, const std::string& error);
  void refresh_ui();
  void show_script_title();
  void offer_key_text(const std::string& key);
  static std::vector<std::string> settings_problems(const json& stored);
  void show_settings_notice();
  ai::ScriptOptions build_options() const;
  QWidget* build_form();
  QLayout* build_input_toggle();
  QWidget* build_text_input();
  QWidget* build_video_drop();
  QWidget* build_video_chosen();
  QLayout* build_key_row();
  QWidget* build_settings_buttons();
  QWidget* build_error_alert();
  QWidget* build_progress_box();
  QPushButton* build_generate_button();
  QWidget* build_busy_box();
  QWidget* build_editor_page();

  Options options_cfg_;
  std::filesystem::path settings_path_;
  json options_ = json::object();
  // The options as the screen last read them from the file or wrote them: what differs from
  // them is the user's change, and only that is written over what the file holds then.
  json read_options_ = json::object();
  std::optional<FileStamp> settings_stamp_;
  bool settings_save_failed_ = false;  // the red bar says so until a save succeeds
  json selected_ = json::array();
  std::string input_type_ = "text";
  std::string api_key_;
  std::shared_ptr<SecretStore> secrets_;  // the store of the account the screen was built for
  StoredSecret* stored_key_ = nullptr;    // the key's entry there, read and written on the I/O pool
  std::optional<std::string> legacy_key_;  // the key the old settings file still holds
  bool key_typed_ = false;   // the user typed a key before the store answered
  bool kept_stored_key_ = false;  // a key typed before the read met a stored one, which stayed
  bool filling_key_ = false;  // the field is being set from what was read
  // A key read while the user had the field focused: it fills the field when the user leaves
  // it without typing, never under their cursor.
  std::optional<std::string> held_key_;
  // The masked field shows a key the store gave and the user has not edited: an edit of it
  // (a click put the cursor inside it) replaces it whole with what was typed.
  std::optional<QString> filled_key_;
  // Where the field's next edit begins: the start of its selection, or its cursor. An edit
  // that replaced a selection (select all, then paste) shares its start and end with the old
  // key by chance ("AIza..."), so what it put in is read from here to the cursor after it.
  qsizetype key_edit_from_ = 0;
  // What the user had typed when a stored key was shown in the field they were typing in:
  // their next keystroke goes on with it.
  std::optional<QString> typing_under_fill_;
  QLabel* key_state_ = nullptr;
  QLabel* settings_notice_ = nullptr;
  QWidget* settings_way_out_ = nullptr;  // start from the defaults, or open the folder
  std::vector<std::string> settings_problems_;  // settings of the wrong kind, at their defaults
  std::optional<settings::Unreadable> settings_unreadable_;  // the file does not parse
  std::optional<std::filesystem::path> selected_file_;
  Tr error_;
  bool loading_ = false;
  int progress_ = 0;
  QString stage_;
  std::shared_ptr<json> script_;
  std::shared_ptr<CancelToken> run_token_;
  std::shared_ptr<RunFeed<ScriptRunEvents>> run_feed_;  // the generation under way's

  QStackedWidget* stack_ = nullptr;
  QPushButton* text_toggle_ = nullptr;
  QPushButton* video_toggle_ = nullptr;
  QPlainTextEdit* text_edit_ = nullptr;
  QWidget* video_empty_ = nullptr;
  QWidget* video_chosen_ = nullptr;
  QLabel* video_name_ = nullptr;
  QLineEdit* key_edit_ = nullptr;
  QComboBox* model_combo_ = nullptr;
  QCheckBox* no_text_box_ = nullptr;
  QFrame* alert_ = nullptr;
  QLabel* alert_text_ = nullptr;
  QWidget* progress_box_ = nullptr;
  QLabel* stage_label_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* percent_label_ = nullptr;
  QPushButton* generate_btn_ = nullptr;
  QWidget* busy_box_ = nullptr;
  QLabel* script_title_ = nullptr;
  QVBoxLayout* editor_slot_ = nullptr;
  QPointer<ScriptEditorView> editor_;
  QTimer* key_timer_ = nullptr;
};

}  // namespace calderix::ui::script
