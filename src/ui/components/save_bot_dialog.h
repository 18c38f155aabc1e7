#pragma once
// The save-as-bot dialog: stores a workflow document as a new bot, or edits the settings
// and document of a stored one, with its schedule (a fixed time each day, or every N
// minutes). The store write runs on the I/O pool; a failed write keeps the dialog open
// with everything entered. Switching a schedule on shows the risky-node review first.
#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "studio/bots/bot_manager.h"
#include "studio/bots/bot_review.h"
#include "ui/components/tr.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace calderix::ui {

struct SaveBotOptions {
  bots::BotManager* store = nullptr;        // null: bot_manager()
  bots::BotReviewLedger* reviews = nullptr;  // null: the run service's
  // Asks the user to accept the risky nodes before a schedule goes on; null: the
  // review dialog.
  std::function<bool(QWidget* parent, const bots::Json& document)> confirm_risky;
};

class SaveBotDialog : public QDialog {
  Q_OBJECT
 public:
  using Options = SaveBotOptions;

  // `on_save(bot_id)` after a successful save (the editor remembers a created bot).
  SaveBotDialog(QWidget* parent, bots::Json workflow_data, std::optional<std::string> existing_bot_id,
                std::function<void(const std::string& bot_id)> on_save = {}, QString default_description = {},
                Options options = {});

  bool edit_mode() const { return existing_.has_value(); }
  QString time_value() const { return time_value_; }
  // What the time picker does when a time was chosen.
  void set_time_value(const QString& hhmm);
  void save_bot();
  bool saving() const { return saving_; }
  // Closing is held off while the store call runs.
  void reject() override;

  QLineEdit* name_field() const { return name_; }
  QLabel* name_error() const { return name_error_; }
  QPlainTextEdit* description_field() const { return description_; }
  QComboBox* type_box() const { return type_; }
  QCheckBox* schedule_switch() const { return schedule_; }
  QWidget* schedule_section() const { return schedule_section_; }
  QComboBox* recurrence_box() const { return recurrence_; }
  QPushButton* time_button() const { return time_button_; }
  QLineEdit* minutes_field() const { return minutes_; }
  QLabel* minutes_error() const { return minutes_error_; }
  QPushButton* save_button() const { return save_; }
  QPushButton* cancel_button() const { return cancel_; }

 signals:
  // After the store call: the message shown ("Bot saved successfully", "Error saving bot: ...").
  void saveFinished(bool ok, const QString& message);

 private:
  void update_schedule_visibility();
  void open_time_picker();
  void set_busy(bool busy);
  void finish(bool ok, const Tr& message, const std::string& bot_id);
  // What the fields say (and the document given), as the store takes them.
  struct Shown {
    std::string name, description, type, recurrence, time;
    bool scheduled = false;
    long long minutes = 60;
    bots::Json workflow;
    bool operator==(const Shown&) const = default;
  };
  static Shown shown_of(const bots::Bot& bot);
  Shown on_screen() const;
  void show_values(const Shown& values);
  // An edit's changes are what differs from what the dialog showed at its start.
  bots::BotValues changes(const Shown& now) const;
  // Another writer changed a value the user changed too: the user keeps theirs or takes the
  // file's; what the user did not change follows the file either way, then the save goes on.
  void resolve_conflict(const bots::Bot& file, const std::vector<std::string>& members);
  QString value_text(const Shown& values, const std::string& member) const;
  void rebase(const bots::Bot& file, const std::vector<std::string>& take);

  bots::Json workflow_data_;
  std::optional<std::string> existing_id_;
  std::optional<bots::Bot> existing_;  // the bot as the file held it when shown
  Shown shown_;                        // what the fields showed of it
  std::function<void(const std::string&)> on_save_;
  Options options_;
  QString time_value_ = QStringLiteral("08:00");
  bool saving_ = false;

  QLineEdit* name_ = nullptr;
  QLabel* name_error_ = nullptr;
  QPlainTextEdit* description_ = nullptr;
  QComboBox* type_ = nullptr;
  QCheckBox* schedule_ = nullptr;
  QWidget* schedule_section_ = nullptr;
  QComboBox* recurrence_ = nullptr;
  QPushButton* time_button_ = nullptr;
  QLineEdit* minutes_ = nullptr;
  QLabel* minutes_error_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Opens the dialog (modeless over `parent`, deleted when closed) and returns it.
SaveBotDialog* open_save_bot_dialog(QWidget* parent, bots::Json workflow_data,
                                    std::optional<std::string> existing_bot_id,
                                    std::function<void(const std::string& bot_id)> on_save = {},
                                    QString default_description = {}, SaveBotDialog::Options options = {});

}  // namespace calderix::ui
