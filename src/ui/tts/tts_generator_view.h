#pragma once
// The TTS Generator screen: load an SRT or JSON file, merge its segments, correct gender and
// text, voice them over several Gemini keys at once (the run lives in core/tts/tts_run.h;
// this screen only shows its events) and join the voiced pieces into one WAV or MP3 file.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tts/gemini_tts.h"
#include "core/tts/key_error_tracker.h"
#include "core/tts/segment_merge.h"
#include "core/tts/tts_generator_settings.h"
#include "core/tts/tts_run.h"
#include "core/util/file_stamp.h"
#include "ui/components/navigator.h"
#include "ui/components/run_feed.h"
#include "ui/tts/segment_table.h"

class QAudioOutput;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QMediaPlayer;
class QPlainTextEdit;
class QTimer;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QSlider;
class QTableView;
class QVBoxLayout;

namespace calderix::ui {

class ElidedLabel;
class StoredSecret;

// What a speech run passed on since the screen last showed it: the rows it changed, its latest
// progress and status line, its notices in order and its report.
struct TtsRunEvents {
  std::vector<std::size_t> rows;
  std::optional<double> progress;
  std::optional<tts::RunStatus> status;
  std::vector<tts::RetryNotice> notices;
  std::optional<tts::RunReport> report;
};

class TtsGeneratorView : public QWidget, public HoldsRunningWork {
 public:
  struct Options {
    std::string gemini_base_url;                   // empty: the engine's default
    std::optional<std::filesystem::path> cache_dir;  // empty: the studio's cache folder
    tts::TtsRunOptions run;                           // tests shorten the pauses
    std::optional<bool> audio_output;                 // empty: ask the system for a sound device
  };
  explicit TtsGeneratorView(QWidget* parent = nullptr, Options options = {});
  ~TtsGeneratorView() override;

  // What the file dialog leads to.
  // With `to_ms`, a JSON file's times are read in that unit (the user's pick of the unit).
  void load_file(const std::filesystem::path& path, std::optional<double> to_ms = std::nullopt);
  // The output settings dialog's "Start TTS".
  void start_with_output(const QString& name, const QString& format, const QString& dir);
  void merge_audio();
  void stop_processing();

  const tts::TtsRun& run() const { return *run_; }
  bool merging() const { return merging_; }
  std::optional<std::filesystem::path> merged_audio_path() const { return merged_path_; }
  QString snack_text() const;
  QString status_text() const;
  // A run or the merge of its pieces is under way.
  bool work_in_progress() const override;
  // Voiced segments or edits that neither the file read nor the last merged file holds.
  bool work_only_in_memory() const override;

 private:
 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A visit after the keyring did not answer asks it again.
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* build_config_card();
  QWidget* build_file_card();
  void connect_settings_controls();
  void show_settings_values();
  void start_new_job();
  void parse_api_keys();
  void load_settings();
  // The file read again when it changed since the screen read it (its stamp); the controls
  // show what it holds.
  void reread_settings();
  void take_settings(const settings::TtsGeneratorRead& file);
  void save_settings();
  void save_keys();
  void on_keys_loaded(std::string keys);
  void show_keyring_state();
  std::string joined_keys() const;  // the keys in use, one a line
  // The segments cut from the parsed list (`cut` when already made) replace the working list.
  void apply_merge(std::optional<std::vector<tts::Subtitle>> cut = std::nullopt);
  // A merge setting changed: the segments are cut again, after a question when voiced work
  // would go; kept, the controls go back.
  void merge_settings_changed();
  // True when the list was cut again (or stays as it is); false when the user kept it.
  bool remerge_asking(const QString& action);
  bool would_lose_work() const;
  void refresh_file_card();
  void refresh_table();
  void refresh_row(int row);
  void update_button_states();
  void start_run(bool retry);
  void on_report(const tts::RunReport& report);
  void show_run_events(TtsRunEvents batch);
  void show_progress(double p);
  void show_status(const tts::RunStatus& s);
  void show_notice(const tts::RetryNotice& n);
  void show_output_settings_dialog();
  void show_blocked_keys_dialog();
  void show_all_keys_blocked_dialog();
  void change_gender(int row, const QString& gender);
  void update_text(int row, const QString& text);
  void play_preview(int row);
  void show_result_card(bool merged);
  void play_merged();
  void release_player();
  bool audio_output_available() const;
  std::filesystem::path output_path() const;
  std::filesystem::path default_output_dir() const;

  Options options_;
  std::filesystem::path cache_dir_;
  std::unique_ptr<tts::GeminiTTSEngine> engine_;
  std::unique_ptr<tts::GeminiSpeechEngine> speech_;
  std::unique_ptr<tts::KeyErrorTracker> tracker_;
  std::unique_ptr<tts::TtsRun> run_;
  std::shared_ptr<RunFeed<TtsRunEvents>> feed_ = RunFeed<TtsRunEvents>::create();

  std::vector<tts::Subtitle> original_;
  std::string file_name_;
  std::filesystem::path file_dir_;  // the loaded file's folder
  tts::TimeReading time_reading_;   // how the loaded file's times were read
  std::uint64_t saved_revision_ = 0;  // the run's list as last read from or merged into a file
  std::vector<tts::Subtitle> merged_from_;  // the cut the working list was made from
  // The settings of that cut, which a kept list brings the controls back to.
  tts::MergeStrategy applied_strategy_{};
  tts::MergeConfig applied_config_;
  bool blocked_dialog_waits_ = false;  // for the key field to lose focus
  // Read from the settings file (core/settings) when the screen is built.
  tts::MergeStrategy strategy_{};
  tts::MergeConfig config_;
  std::string male_voice_;
  std::string female_voice_;
  std::string output_filename_;
  std::string output_format_ = "wav";
  std::string output_dir_;
  bool has_run_once_ = false;
  bool job_started_ = false;  // a run was started for the loaded file
  bool merging_ = false;
  bool merge_ends_run_ = false;  // the status line reports the auto-merge's outcome
  bool status_shows_merge_ = false;  // the status line holds a merge's outcome
  bool loading_settings_ = false;
  QTimer* keys_pause_ = nullptr;  // a key edit during a run waits for the typing to pause
  // The keys' entry in the credential store, read and written on the I/O pool.
  StoredSecret* stored_keys_ = nullptr;
  // Keys the old settings file still holds, moved into the store once it was read empty.
  std::optional<std::vector<std::string>> legacy_keys_;
  bool keys_typed_ = false;  // the user typed keys before the store answered
  // A failed save has been told and nothing has saved since.
  bool settings_save_failed_ = false;
  bool keys_save_failed_ = false;
  std::optional<std::filesystem::path> merged_path_;
  std::map<int, std::filesystem::path> previews_;

  QPlainTextEdit* keys_edit_ = nullptr;
  QLabel* key_chip_ = nullptr;
  QLabel* keyring_state_ = nullptr;
  QLabel* settings_notice_ = nullptr;  // which settings of the file fell back to their defaults
  QWidget* settings_way_out_ = nullptr;  // a file that does not parse: start over, or its folder
  // The settings as last read from the file or written into it: only what differs from them
  // is the user's change, written over what the file holds then.
  settings::TtsGeneratorSettings read_settings_;
  std::optional<FileStamp> settings_stamp_;
  bool settings_unreadable_ = false;
  QPushButton* reveal_btn_ = nullptr;
  QPushButton* blocked_btn_ = nullptr;
  QComboBox* strategy_combo_ = nullptr;
  QSlider* min_slider_ = nullptr;
  QSlider* max_slider_ = nullptr;
  QSlider* gap_slider_ = nullptr;
  QLabel* min_value_ = nullptr;
  QLabel* max_value_ = nullptr;
  QLabel* gap_value_ = nullptr;
  QCheckBox* gender_switch_ = nullptr;
  QComboBox* male_combo_ = nullptr;
  QComboBox* female_combo_ = nullptr;
  QWidget* file_card_ = nullptr;
  ElidedLabel* file_name_label_ = nullptr;
  QLabel* original_chip_ = nullptr;
  QLabel* merged_chip_ = nullptr;
  QLabel* unit_line_ = nullptr;  // the unit a file's times were read in, where it is open
  QComboBox* unit_choice_ = nullptr;  // and the user's pick of another
  QPushButton* preview_merge_btn_ = nullptr;
  QPushButton* start_btn_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  QPushButton* merge_btn_ = nullptr;
  QWidget* progress_box_ = nullptr;
  QLabel* status_label_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QLabel* percent_label_ = nullptr;
  QWidget* result_card_ = nullptr;
  QVBoxLayout* result_layout_ = nullptr;
  QWidget* table_card_ = nullptr;
  QBoxLayout* columns_ = nullptr;
  QWidget* config_card_ = nullptr;
  QTableView* table_ = nullptr;
  SegmentTableModel* model_ = nullptr;
  SegmentDelegate* delegate_ = nullptr;

  QMediaPlayer* player_ = nullptr;
  QAudioOutput* audio_out_ = nullptr;
  QPushButton* play_btn_ = nullptr;
  QProgressBar* play_bar_ = nullptr;
  QLabel* time_label_ = nullptr;
  double duration_ = 0;
  QMediaPlayer* preview_player_ = nullptr;
  QAudioOutput* preview_out_ = nullptr;
};

// "m:ss", whole seconds.
QString format_play_time(double seconds);

}  // namespace calderix::ui
