#pragma once
// The workflow assistant: a sentence, the ticked AI modules and the custom node types go to
// the account server's generation route; the workflow that comes back is repaired (port
// ids, port records, a chain when nothing is connected), its risky nodes are shown, and
// only then is it handed on. Cancel aborts the request and drops a late answer.
#include <QDialog>
#include <QString>

#include <functional>
#include <string>

#include "core/auth/auth_service.h"
#include "studio/market/workflow_assistant.h"
#include "ui/components/async_call.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace calderix::ui {

class WorkflowView;

class AIWorkflowDialog : public QDialog {
  Q_OBJECT
 public:
  struct Options {
    std::string base_url;  // empty: the account server's address
    // The node types to describe and resolve against; null: the current NODE_TYPES.
    std::function<workflow::NodeTypeSnapshotPtr()> types;
    // The custom node folder read afresh; null: CustomNodeLoader's folder.
    std::function<workflow::NodeTypeList()> load_custom;
    // True to hand the document on after its risky nodes were shown; null: the shared review.
    std::function<bool(QWidget* parent, const market::Json& document)> confirm;
    // The signed-in user when Generate is pressed; null: the user the dialog was opened for.
    std::function<auth::UserPtr()> signed_in_user;
  };

  AIWorkflowDialog(QWidget* parent, auth::UserPtr user, std::function<void(market::Json)> on_success,
                   Options options = {});
  ~AIWorkflowDialog() override;

  void generate_workflow();
  void close_dialog();
  bool busy() const { return busy_; }

  QPlainTextEdit* prompt_field() const { return prompt_field_; }
  QLabel* status_text() const { return status_text_; }
  QPushButton* generate_button() const { return generate_btn_; }

 protected:
  void reject() override;

 private:
  void set_status(const QString& text, const QString& color_key);
  void set_busy(bool on);
  std::vector<std::string> ticked_modules() const;
  void finish(market::Json workflow);

  auth::UserPtr user_;
  std::function<void(market::Json)> on_success_;
  Options options_;
  AsyncCall call_;
  bool busy_ = false;

  QPlainTextEdit* prompt_field_ = nullptr;
  QLabel* status_text_ = nullptr;
  QLabel* progress_ring_ = nullptr;
  QCheckBox* chip_browser_ = nullptr;
  QCheckBox* chip_media_ = nullptr;
  QCheckBox* chip_data_ = nullptr;
  QCheckBox* chip_ffmpeg_ = nullptr;
  QPushButton* generate_btn_ = nullptr;
};

// Connects the editor's "AI Assist" button: the dialog for a signed-in user, its result
// through the loading routine onto the canvas.
void attach_workflow_assistant(WorkflowView* view);

}  // namespace calderix::ui
