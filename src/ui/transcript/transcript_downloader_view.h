#pragma once
// The Transcript Downloader screen: links pasted as lines, a JSON array or HTML; each video's
// transcript fetched one at a time on the I/O pool; results copied, packed into a ZIP or
// written as loose files in the formats of core/media/transcript_format.
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "core/media/transcript_client.h"
#include "ui/transcript/transcript_fetch.h"
#include "ui/components/navigator.h"
#include "ui/components/tr.h"

class QComboBox;
class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace calderix::ui {

// What the screen reaches outside itself; tests replace the dialogs and the browser.
struct TranscriptDownloaderServices {
  TranscriptClientFactory make_client;                                     // default: the video site
  std::function<QString(QWidget* parent, const QString& suggested)> save_zip_path;  // "" = cancelled
  std::function<QString(QWidget* parent)> pick_folder;                     // "" = cancelled
  std::function<void(const QString& url)> open_url;
};

struct TranscriptResult {
  std::string video_id;
  std::vector<media::TranscriptSnippet> snippets;
};

class TranscriptDownloaderView : public QWidget, public HoldsRunningWork {
  Q_OBJECT
 public:
  explicit TranscriptDownloaderView(QWidget* parent = nullptr, TranscriptDownloaderServices services = {});

  // Fetched transcripts not yet saved to a ZIP or a folder live only here.
  bool work_in_progress() const override { return false; }
  bool work_only_in_memory() const override { return !results_.empty() && !saved_; }

  const std::vector<TranscriptResult>& results() const { return results_; }
  bool fetching() const { return fetching_; }
  // "ja", "srt": the choices as they stand now.
  std::string language() const;
  std::string chosen_format() const;

  // The ZIP of the current results (entries "<id>_<language>.<format>").
  std::string build_archive() const;
  // The last save failure shown (empty when none yet).
  QString last_error() const { return last_error_; }

 signals:
  void fetch_finished(int successes);

 private:
  void _build();
  void _on_fetch();
  void _fetch_next();
  void _end_run();
  void _add_result_row(const TranscriptResult& result);
  void _add_error_row(const QString& who, const Tr& error);
  void _clear_rows();
  void _copy(const std::string& video_id);
  void _save_zip();
  void _save_folder();
  void _say_save_failed(const QString& target, const std::string& why);
  void _show_help();
  void _toggle_proxy();
  QString _file_name(const std::string& video_id) const;

  TranscriptDownloaderServices services_;
  QPlainTextEdit* input_ = nullptr;
  QComboBox* language_ = nullptr;
  QComboBox* format_ = nullptr;
  QPushButton* proxy_toggle_ = nullptr;
  QLineEdit* proxy_ = nullptr;
  QPushButton* fetch_btn_ = nullptr;
  QPushButton* zip_btn_ = nullptr;
  QPushButton* folder_btn_ = nullptr;
  QWidget* ring_ = nullptr;
  QFrame* results_box_ = nullptr;
  QVBoxLayout* rows_ = nullptr;

  std::vector<TranscriptResult> results_;
  bool saved_ = false;  // the results as they stand were written to a ZIP or a folder
  QString last_error_;
  bool fetching_ = false;
  std::vector<std::string> pending_;
  size_t next_index_ = 0;
  int successes_ = 0;
  std::string run_language_;
  std::string run_proxy_;
};

}  // namespace calderix::ui
