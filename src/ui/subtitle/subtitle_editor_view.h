#pragma once
// The Subtitle Studio screen: choose a video or audio file (or import an SRT file), paste a
// known transcript, enter Gemini keys, generate subtitles over several keys, then edit,
// split, delete, add, re-time (Auto Time), copy, save and export them, and open the
// studio dialog for styling, the timeline and burn-in.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/subtitle_generator.h"
#include "ui/components/tr.h"
#include "core/media/subtitle_record.h"
#include "ui/subtitle/subtitle_studio_dialog.h"
#include "ui/subtitle/subtitle_cards.h"
#include "ui/components/navigator.h"
#include "ui/components/run_feed.h"
#include "ui/components/widgets.h"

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
class QScrollArea;
class QShowEvent;
class QVBoxLayout;

namespace calderix::ui {

class StoredSecret;



class SubtitleEditorView : public QWidget, public HoldsRunningWork {
  Q_OBJECT
 public:
  struct Options {
    media::SubtitleServices services;  // the generator's service address and pauses
    // File pickers; empty ones open the system's dialogs. An empty answer is a cancel.
    std::function<QString()> pick_media;
    std::function<QString(const QString& suggested, const QString& filter)> pick_save;
  };
  explicit SubtitleEditorView(QWidget* parent = nullptr, Options options = {});
  ~SubtitleEditorView() override;

  // ---- what the controls do ----
  void choose_file(const QString& path);
  void forget_file();
  void generate();
  void stop();
  void add_subtitle();
  void auto_time();
  void copy_srt();
  void save_srt();
  void export_json();
  void open_studio();
  void split(int index);
  void remove(int index);
  void cycle_gender(int index);

  // ---- state, for tests ----
  const media::SubtitleList& subtitles() const { return subtitles_; }
  bool is_loading() const { return is_loading_; }
  QString error_message() const { return error_message_.text(); }
  QString snack_text() const { return SnackBar::last_text(this); }
  QString video_path() const { return video_path_; }
  SubtitleStudioDialog* studio() const { return studio_; }
  SubtitleCardList* card_list() const { return cards_; }
  // A generation, or the studio's burn-in export, is under way.
  bool work_in_progress() const override;
  QString running_work_detail() const override;
  // Cues generated or edited since the last file read or written from them.
  bool work_only_in_memory() const override;
  QString memory_work_detail() const override;

 signals:
  void generation_finished();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A visit after the keyring did not answer asks it again.
  void showEvent(QShowEvent* event) override;

 private:
  QString suggested_save_path(const QString& extension) const;
  void build();
  // The left half's sections scroll on their own above the generate row, as tall as the
  // window leaves room for: the generate row stays in sight at every window height.
  void fit_left_sections();
  QWidget* build_left();
  QWidget* build_preview();
  QWidget* build_file_row();
  QWidget* build_file_box();
  QWidget* build_transcript_card();
  QWidget* build_key_card();
  QLayout* build_model_row();
  QLayout* build_keys_row();
  void add_advanced_settings(QVBoxLayout* card_layout);
  void build_generate_row(QVBoxLayout* column);
  QWidget* build_progress_section();
  QWidget* build_right();
  void load_settings();
  void save_settings();
  void on_keys_loaded(const QString& stored);
  void refresh();
  void show_list_state();
  void on_progress(const media::SubtitleProgress& p);
  // `srt`: the file holds the cues' times and texts only (else all that can be lost of them).
  bool write_text_file(const QString& path, const std::string& content, const Tr& done_prefix, bool srt);
  // What of the cues lives only here, against the file last read or written from them.
  struct CueChanges {
    std::size_t changed = 0;     // cues added, edited or removed since
    std::size_t not_in_srt = 0;  // cues with a gender or style that the SRT does not hold
  };
  CueChanges cue_changes() const;
  // `held`: the cues as the file gives them back.
  void set_cues_on_file(const QString& file_name, bool srt, const media::SubtitleList& held);
  std::vector<std::string> keys() const;
  // Before cues that live only here are replaced: true to go on.
  bool confirm_replacing_cues(const QString& action);

  Options options_;
  QString video_path_;
  QString last_save_dir_;  // the folder of the last Save SRT or Export JSON
  QString video_name_;
  media::SubtitleList subtitles_;
  // The file the cues were last read from or written to, and each cue as it holds it (sorted).
  struct CuesOnFile {
    QString name;
    bool srt = false;
    std::vector<std::string> cues;
  } on_file_;
  QString model_ = QStringLiteral("gemini-2.5-flash");
  int concurrency_ = 3;
  bool is_loading_ = false;
  std::shared_ptr<std::atomic<bool>> stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  // The latest progress of the generation under way.
  std::shared_ptr<RunFeed<std::optional<media::SubtitleProgress>>> progress_feed_;
  int progress_ = 0;
  Tr progress_stage_;
  Tr error_message_;
  bool loading_settings_ = false;

  QScrollArea* page_scroll_ = nullptr;
  QScrollArea* left_scroll_ = nullptr;
  QWidget* left_sections_ = nullptr;
  QLabel* preview_label_ = nullptr;
  QWidget* file_box_ = nullptr;
  QWidget* file_row_ = nullptr;
  QLabel* file_name_label_ = nullptr;
  QPushButton* file_btn_ = nullptr;
  QPlainTextEdit* transcript_ = nullptr;
  QLabel* word_count_ = nullptr;
  QPushButton* clear_btn_ = nullptr;
  QLabel* key_chip_ = nullptr;
  QComboBox* model_combo_ = nullptr;
  QLineEdit* concurrency_edit_ = nullptr;
  QPlainTextEdit* keys_edit_ = nullptr;
  QLabel* keyring_state_ = nullptr;
  // The keys' entry in the credential store, read and written on the I/O pool.
  StoredSecret* stored_keys_ = nullptr;
  bool keys_typed_ = false;  // the user typed keys before the store answered
  QCheckBox* translate_ = nullptr;
  QComboBox* language_ = nullptr;
  QCheckBox* gender_ = nullptr;
  QCheckBox* style_ = nullptr;
  QPushButton* generate_btn_ = nullptr;
  QWidget* busy_row_ = nullptr;
  QWidget* progress_section_ = nullptr;
  QFrame* error_box_ = nullptr;
  QLabel* error_label_ = nullptr;
  QLabel* stage_label_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QLabel* percent_label_ = nullptr;
  QPushButton* auto_btn_ = nullptr;
  QPushButton* studio_btn_ = nullptr;
  QPushButton* copy_btn_ = nullptr;
  QPushButton* save_btn_ = nullptr;
  QPushButton* json_btn_ = nullptr;
  QLabel* count_label_ = nullptr;
  QWidget* list_host_ = nullptr;
  QLabel* empty_label_ = nullptr;
  SubtitleCardModel* cards_model_ = nullptr;
  SubtitleCardList* cards_ = nullptr;
  QPointer<QDialog> progress_dialog_;
  QLabel* dialog_stage_ = nullptr;
  QProgressBar* dialog_bar_ = nullptr;
  QLabel* dialog_percent_ = nullptr;
  QPointer<SubtitleStudioDialog> studio_;
};

}  // namespace calderix::ui
