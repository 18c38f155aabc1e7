/*
 * Lets the user name a bot, describe it and set its schedule, then stores it as a new bot or as an
 * edit of an existing one. The fields are read into and filled from one plain struct, and a
 * snapshot of it taken at opening tells what the user changed. Saving checks the fields, has risky
 * nodes accepted if the bot is scheduled, and writes on a background thread while the buttons are
 * disabled. When another writer changed the same members, a second dialog asks whose values to
 * keep, the form is rebased on the stored record and the save runs again. Success closes the
 * dialog; a failure leaves it open with its values.
 */
#include "ui/components/save_bot_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "studio/bots/bot_run_service.h"
#include "core/util/error.h"
#include "ui/components/widgets.h"
#include "ui/components/async_call.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/risky_review_dialog.h"
#include "ui/components/retranslate.h"
#include "workflow/review/risky_nodes.h"

namespace calderix::ui {

namespace {

// Used both as the item text and as the stored value. A bot whose type is not listed gets an extra
// item in show_values.
const char* const kTypes[] = {"General", "Scraping", "Content Creation", "Upload", "Maintenance"};

QFrame* divider(QWidget* parent) {
  auto* d = new QFrame(parent);
  d->setObjectName(QStringLiteral("divider"));
  d->setFrameShape(QFrame::NoFrame);
  return d;
}

QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(color_hex("text_secondary")));
  return l;
}

QLabel* caption(const Tr& text, QWidget* parent) {
  auto* w = caption(text.text(), parent);
  set_text(w, text);
  return w;
}

// Starts hidden, and a hidden widget takes no room in a layout, so the form has no gap until there
// is a message to show.
QLabel* error_label(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 12px;"));
  l->hide();
  return l;
}

// int() of the text: surrounding blanks allowed, a sign, digits only.
std::optional<long long> whole_number(const QString& text) {
  bool ok = false;
  const QString t = text.trimmed();
  if (t.isEmpty() || t.contains(QLatin1Char('.'))) return std::nullopt;
  // Stray characters and values too large for a long long clear `ok`: " 45 " gives 45, "12a" gives
  // nothing.
  long long v = t.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return v;
}

// The confirmation used when the options bring none. A document without risky nodes yields an
// empty list, which counts as accepted without a question.
bool default_confirm(QWidget* parent, const bots::Json& document) {
  return confirm_risky_nodes(parent, workflow::scan_risky_nodes(document),
                             tr_text("saveBot.review.title", "Review before scheduling"),
                             tr_text("saveBot.review.accept", "Schedule it"),
                             tr_text("saveBot.review.reject", "Don't schedule"));
}

}  // namespace

// What the fields show of a bot (a recurrence other than the two shows as daily).
SaveBotDialog::Shown SaveBotDialog::shown_of(const bots::Bot& b) {
  Shown s;
  s.name = b.name;
  s.description = b.description;
  s.type = b.type;
  s.scheduled = b.schedule_enabled;
  // The snapshot is read back from the fields, so a bot with another recurrence has "daily" in
  // both the snapshot and the form. Saving it untouched therefore does not write "daily" over the
  // stored value.
  s.recurrence = b.schedule_type == "interval" ? "interval" : "daily";
  s.time = b.schedule_value;
  // An interval below 1 is shown as 60. The snapshot holds 60 as well, so this alone is not a
  // change to save.
  s.minutes = b.schedule_interval_minutes < 1 ? 60 : b.schedule_interval_minutes;
  s.workflow = b.workflow_data;
  return s;
}

namespace {

// The member names of bots.json as the dialog names its fields.
QString member_label(const std::string& member) {
  if (member == "name") return tr_text("saveBot.name", "Bot Name");
  if (member == "description") return tr_text("saveBot.description", "Description (Optional)");
  if (member == "type") return tr_text("saveBot.type", "Type");
  if (member == "workflow_data") return tr_text("saveBot.conflict.workflow", "Workflow");
  if (member == "schedule_enabled") return tr_text("saveBot.enableSchedule", "Enable Schedule");
  if (member == "schedule_type") return tr_text("saveBot.recurrence", "Recurrence");
  if (member == "schedule_value") return tr_text("saveBot.conflict.time", "Run time");
  // What remains is the interval in minutes; a member without a line above would get this label
  // too.
  return tr_text("saveBot.minutes", "Minutes");
}

}  // namespace

// Builds the form, fills it, takes the snapshot and connects the signals last. The default
// description is used just for a form that has no stored bot to show.
SaveBotDialog::SaveBotDialog(QWidget* parent, bots::Json workflow_data, std::optional<std::string> existing_bot_id,
                             std::function<void(const std::string&)> on_save, QString default_description,
                             Options options)
    : QDialog(parent),
      workflow_data_(std::move(workflow_data)),
      existing_id_(std::move(existing_bot_id)),
      on_save_(std::move(on_save)),
      options_(std::move(options)) {
  // The options hold bare pointers, and a save hands them to its background work: a store or
  // reviews object passed in must outlive the dialog and a save still running.
  if (!options_.store) options_.store = &bots::bot_manager();
  if (!options_.reviews) options_.reviews = &bots::bot_run_service().reviews();
  if (!options_.confirm_risky) options_.confirm_risky = default_confirm;
  // The record as it was at opening, kept as the base an edit is compared with. If the lookup
  // yields nothing, the fields are filled as for a new bot.
  if (existing_id_) existing_ = options_.store->get_bot(*existing_id_);

  setObjectName(QStringLiteral("SaveBotDialog"));
  set_window_title(this, edit_mode() ? tr_key("saveBot.editTitle", "Edit Bot") : tr_key("saveBot.title", "Save as Bot"));
  setModal(true);
  style_dialog(this);
  setFixedWidth(540);

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(20, 20, 20, 16);
  col->setSpacing(8);
  // Repeats the window title, so that has to be set before this line.
  auto* title = new QLabel(windowTitle(), this);
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
  col->addWidget(title);

  col->addWidget(caption(tr_key("saveBot.name", "Bot Name"), this));
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("botName"));
  set_placeholder(name_, tr_key("saveBot.name", "Bot Name"));
  col->addWidget(name_);
  name_error_ = error_label(this);
  col->addWidget(name_error_);

  col->addWidget(caption(tr_key("saveBot.description", "Description (Optional)"), this));
  description_ = new QPlainTextEdit(this);
  description_->setObjectName(QStringLiteral("botDescription"));
  description_->setFixedHeight(64);
  col->addWidget(description_);

  col->addWidget(caption(tr_key("saveBot.type", "Type"), this));
  type_ = new QComboBox(this);
  type_->setObjectName(QStringLiteral("botType"));
  for (const char* t : kTypes) type_->addItem(qstr(t), qstr(t));
  col->addWidget(type_);
  col->addWidget(divider(this));

  schedule_ = keyed<QCheckBox>(tr_key("saveBot.enableSchedule", "Enable Schedule"), this);
  schedule_->setObjectName(QStringLiteral("scheduleSwitch"));
  col->addWidget(schedule_);

  // One widget holds all the schedule fields, so a single call shows or hides them together.
  schedule_section_ = new QWidget(this);
  auto* sec = new QVBoxLayout(schedule_section_);
  sec->setContentsMargins(0, 0, 0, 0);
  sec->setSpacing(8);
  sec->addWidget(divider(schedule_section_));
  auto* sec_title = keyed<QLabel>(tr_key("saveBot.scheduleSettings", "Schedule Settings"), schedule_section_);
  sec_title->setStyleSheet(QStringLiteral("font-weight: 700;"));
  sec->addWidget(sec_title);
  recurrence_ = new QComboBox(schedule_section_);
  recurrence_->setObjectName(QStringLiteral("recurrence"));
  recurrence_->setFixedWidth(240);
  // The second text is what gets stored and compared; the label is for the user and changes with
  // the language. Daily comes first because show_values falls back to index 0.
  add_item(recurrence_, tr_key("saveBot.daily", "Daily (Fixed Time)"), QStringLiteral("daily"));
  add_item(recurrence_, tr_key("saveBot.interval", "Interval (Every X minutes)"), QStringLiteral("interval"));
  auto* rec_row = new QHBoxLayout();
  rec_row->addWidget(caption(tr_key("saveBot.recurrence", "Recurrence"), schedule_section_));
  rec_row->addWidget(recurrence_);
  rec_row->addStretch(1);
  sec->addLayout(rec_row);
  auto* input_row = new QHBoxLayout();
  time_button_ = new QPushButton(schedule_section_);
  time_button_->setObjectName(QStringLiteral("timeButton"));
  time_button_->setIcon(icon(QStringLiteral("schedule"), 18));
  time_button_->setStyleSheet(raised_button_style(QStringLiteral("accent_blue")));
  input_row->addWidget(time_button_);
  minutes_ = new QLineEdit(schedule_section_);
  minutes_->setObjectName(QStringLiteral("minutes"));
  minutes_->setFixedWidth(110);
  set_placeholder(minutes_, tr_key("saveBot.minutes", "Minutes"));
  // A hint for on-screen keyboards, not a filter: letters can still be typed, so the text is
  // parsed again when saving.
  minutes_->setInputMethodHints(Qt::ImhDigitsOnly);
  set_tooltip(minutes_, tr_key("saveBot.minutes", "Minutes"));
  input_row->addWidget(minutes_);
  auto* min_label = caption(tr_key("saveBot.minutesSuffix", "min"), schedule_section_);
  // update_schedule_visibility finds the label by this name and uses the result unchecked, so the
  // two names must change together.
  min_label->setObjectName(QStringLiteral("minutesSuffix"));
  input_row->addWidget(min_label);
  input_row->addStretch(1);
  sec->addLayout(input_row);
  minutes_error_ = error_label(schedule_section_);
  sec->addWidget(minutes_error_);
  auto* bg = caption(tr_key("saveBot.backgroundNote", "Bot will run automatically in background."), schedule_section_);
  sec->addWidget(bg);
  col->addWidget(schedule_section_);

  col->addSpacing(8);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  cancel_ = keyed<QPushButton>(tr_key("saveBot.cancel", "Cancel"), this);
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  cancel_->setFlat(true);
  cancel_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 8px 14px; }")
                             .arg(color_hex("text_secondary")));
  save_ = keyed<QPushButton>(tr_key("saveBot.save", "Save"), this);
  save_->setObjectName(QStringLiteral("saveButton"));
  save_->setStyleSheet(raised_button_style(QStringLiteral("#22C55E")));
  // Enter in one of the single-line fields presses Save.
  save_->setDefault(true);
  actions->addWidget(cancel_);
  actions->addWidget(save_);
  col->addLayout(actions);

  // Initial values: the bot's, or a new bot's.
  if (existing_) {
    // show_values also replaces the workflow with the stored bot's, so the document passed in is
    // set aside and put back afterwards.
    bots::Json given = std::move(workflow_data_);
    show_values(shown_of(*existing_));
    workflow_data_ = std::move(given);
  } else {
    description_->setPlainText(default_description);
    minutes_->setText(QStringLiteral("60"));
    set_time_value(time_value_);
  }
  // Read back from the widgets instead of copied from the record, so what the widgets alter is no
  // change: a stored name " Bot " is "Bot" here and "Bot" again when saving.
  shown_ = on_screen();
  if (existing_) shown_.workflow = existing_->workflow_data;  // a document given from the editor is a change

  // Connected after the fields are filled, so that filling them does not run the update for
  // half-set values; the call below brings the form to its first state.
  connect(schedule_, &QCheckBox::toggled, this, [this] { update_schedule_visibility(); });
  connect(recurrence_, &QComboBox::currentIndexChanged, this, [this] { update_schedule_visibility(); });
  connect(time_button_, &QPushButton::clicked, this, &SaveBotDialog::open_time_picker);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_, &QPushButton::clicked, this, &SaveBotDialog::save_bot);
  update_schedule_visibility();
  name_->setFocus();
}

// Keeps the stored value and the button's label in step. The value is what gets saved, so set it
// through here and not directly.
void SaveBotDialog::set_time_value(const QString& hhmm) {
  time_value_ = hhmm;
  set_text(time_button_, tr_key("saveBot.time", "Time: ") + hhmm);
}

// Depends on nothing but the two controls, so it can run at any time after the form is built. The
// time button and the minutes field share a row, and one of them shows at a time.
void SaveBotDialog::update_schedule_visibility() {
  schedule_section_->setVisible(schedule_->isChecked());
  const bool daily = recurrence_->currentData().toString() == QLatin1String("daily");
  time_button_->setVisible(daily);
  minutes_->setVisible(!daily);
  findChild<QLabel*>(QStringLiteral("minutesSuffix"))->setVisible(!daily);
  // The message belongs to the minutes field, which has just been hidden.
  if (daily) minutes_error_->hide();
  // Fits the height to what is visible now, growing or shrinking with the section.
  adjustSize();
}

// Runs a small modal dialog and takes over its time when it is accepted; cancelling leaves the old
// value.
void SaveBotDialog::open_time_picker() {
  QDialog picker(this);
  picker.setObjectName(QStringLiteral("timePicker"));
  set_window_title(&picker, tr_key("saveBot.picker.help", "Select run time"));
  style_dialog(&picker);
  auto* col = new QVBoxLayout(&picker);
  auto* help = keyed<QLabel>(tr_key("saveBot.picker.help", "Select run time"), &picker);
  help->setObjectName(QStringLiteral("timePickerHelp"));
  col->addWidget(help);
  auto* edit = new QTimeEdit(&picker);
  edit->setDisplayFormat(QStringLiteral("HH:mm"));
  // Parsed without demanding leading zeros, so "8:5" is read as 08:05. Text that is no time opens
  // the picker at 08:00, and the stored value stays as it was unless the user presses Set.
  QTime current = QTime::fromString(time_value_, QStringLiteral("H:m"));
  edit->setTime(current.isValid() ? current : QTime(8, 0));
  col->addWidget(edit);
  auto* invalid = error_label(&picker);
  set_text(invalid, tr_key("saveBot.picker.invalid", "Time invalid"));
  col->addWidget(invalid);
  auto* box = new QDialogButtonBox(&picker);
  box->setObjectName(QStringLiteral("timePickerButtons"));
  col->addWidget(box);
  box->addButton(tr_text("saveBot.cancel", "Cancel"), QDialogButtonBox::RejectRole);
  auto* set = box->addButton(tr_text("saveBot.picker.set", "Set"), QDialogButtonBox::AcceptRole);
  set->setObjectName(QStringLiteral("timePickerSet"));
  set->setStyleSheet(raised_button_style(QStringLiteral("accent_purple")));
  connect(box, &QDialogButtonBox::rejected, &picker, &QDialog::reject);
  // Captures locals by reference, which holds because exec() below returns before they go out of
  // scope.
  connect(box, &QDialogButtonBox::accepted, &picker, [&] {
    if (!edit->time().isValid()) {
      invalid->show();
      return;
    }
    picker.accept();
  });
  if (picker.exec() == QDialog::Accepted) set_time_value(edit->time().toString(QStringLiteral("HH:mm")));
}

// Escape and the window's close button arrive here as well, so none of them closes the dialog
// while a save is running.
void SaveBotDialog::reject() {
  if (!saving_) QDialog::reject();
}

// The flag guards reject and save_bot, while the buttons show the same state to the user. Each way
// a save can end has to clear it, or the dialog could not be closed.
void SaveBotDialog::set_busy(bool busy) {
  saving_ = busy;
  save_->setEnabled(!busy);
  cancel_->setEnabled(!busy);
  set_text(save_, busy ? tr_key("saveBot.saving", "Saving...") : tr_key("saveBot.save", "Save"));
}

// Checks the input, asks for the review, collects the values and starts the write; the callbacks
// at the end take the result back to the form. It also runs a second time after a conflict is
// answered, so it reads its input from the fields afresh.
void SaveBotDialog::save_bot() {
  if (saving_) return;
  const QString name = name_->text().trimmed();
  name_error_->hide();
  minutes_error_->hide();
  if (name.isEmpty()) {
    set_text(name_error_, tr_key("saveBot.nameRequired", "Name is required"));
    name_error_->show();
    name_->setFocus();
    return;
  }
  const QString schedule_type = recurrence_->currentData().toString();
  // Text that is no whole number counts as 60 without a message: "abc" gives 60, while "0" stays 0
  // and goes to the check below.
  long long minutes = whole_number(minutes_->text()).value_or(60);
  if (minutes < 1) {
    // Refused just when the interval is the schedule in use. With a daily schedule or none, a
    // leftover 0 does not block the save, and on_screen reads it as 60.
    if (schedule_->isChecked() && schedule_type == QLatin1String("interval")) {
      // A zero or negative interval would make the scheduler fire on every cycle.
      set_text(minutes_error_, tr_key("saveBot.minutesTooSmall", "The interval must be at least 1 minute"));
      minutes_error_->show();
      minutes_->setFocus();
      return;
    }
    minutes = 60;
  }
  const bool scheduled = schedule_->isChecked();
  // A schedule runs the bot with nobody watching: its risky nodes are accepted first.
  const bool needs_review =
      scheduled && !options_.reviews->is_reviewed(edit_mode() ? existing_->id : std::string(), workflow_data_);
  // Asked before anything is written or disabled: a refusal returns to the form with the values
  // untouched. The acceptance itself is recorded later, once the bot has an id.
  if (needs_review && !options_.confirm_risky(this, workflow_data_)) return;

  const Shown now = on_screen();
  bots::BotValues values;
  if (edit_mode()) {
    // An edit carries just the members that differ from the snapshot, a new bot all of them.
    values = changes(now);
  } else {
    values.name = now.name;
    values.description = now.description;
    values.bot_type = now.type;
    values.workflow_data = now.workflow;
    values.schedule_enabled = now.scheduled;
    values.schedule_type = now.recurrence;
    values.schedule_value = now.time;
    values.schedule_interval_minutes = now.minutes;
  }

  // Set before the work starts, so that another press of Save or Enter meanwhile does not start a
  // second write.
  set_busy(true);
  const bool edit = edit_mode();
  // The background work gets copies of the record, the values and the document, so it does not
  // read members that the UI thread may change.
  const std::optional<bots::Bot> base = existing_;
  auto* store = options_.store;
  auto* reviews = options_.reviews;
  const bots::Json document = workflow_data_;
  // Carries one of three results: the bot was removed, the file's record with the members in
  // conflict, or the id of the stored bot.
  struct Outcome {
    std::string id;
    std::optional<bots::Bot> file;  // set when another writer changed what the user changed
    std::vector<std::string> conflicts;
    bool gone = false;  // removed by another writer since the dialog opened
  };
  // The first function does the storing and touches no widget; the other two bring its result or
  // its error back to the form.
  run_in_background(
      this,
      [store, reviews, values, edit, base, needs_review, document]() -> Outcome {
        Outcome out;
        std::string error;
        if (edit) {
          // Only what the user changed, over the record as the file holds it now.
          auto r = store->update_bot_from(*base, values);
          if (r.outcome == bots::BotManager::EditOutcome::Gone) {
            out.gone = true;
            return out;
          }
          if (r.outcome == bots::BotManager::EditOutcome::Conflict) {
            out.file = std::move(r.bot);
            out.conflicts = std::move(r.conflicts);
            return out;
          }
          error = r.write_error;
          out.id = base->id;
        } else {
          // Both dereferenced members are set for a new bot, since the branch above fills them
          // without a condition.
          out.id = store->create_bot(*values.name, *values.workflow_data, values, &error).id;
        }
        // Covers both branches and comes before the review is recorded, so a failed write leaves
        // no acceptance behind.
        if (!error.empty()) throw Error::internal(error);
        // Recorded after the write because a new bot has no id before it. The document is the copy
        // taken when the save started, the same one the user was asked about.
        if (needs_review) {
          std::string review_error;
          if (!reviews->accept(out.id, document, &review_error)) throw Error::internal(review_error);
        }
        return out;
      },
      [this, edit](const Outcome& out) {
        if (out.gone) {
          finish(false, tr_key("saveBot.error", "Error saving bot: ") +
                            tr_key("saveBot.gone", "The bot is no longer stored"), {});
          return;
        }
        if (out.file) {
          // Has to come before the question: its answer calls save_bot, which returns at once
          // while the busy flag is set.
          set_busy(false);
          resolve_conflict(*out.file, out.conflicts);
          return;
        }
        finish(true,
               edit ? tr_key("saveBot.updated", "Bot updated successfully")
                    : tr_key("saveBot.saved", "Bot saved successfully"),
               out.id);
      },
      [this](const std::string& error) {
        finish(false, tr_key("saveBot.error", "Error saving bot: ") + qstr(error), {});
      });
}

// The form as values, in the shape that show_values takes. The name is trimmed, and the workflow
// comes from the member because no field holds it. Comparisons rest on reading both sides through
// here.
SaveBotDialog::Shown SaveBotDialog::on_screen() const {
  Shown s;
  s.name = to_std(name_->text().trimmed());
  s.description = to_std(description_->toPlainText());
  s.type = to_std(type_->currentData().toString());
  s.scheduled = schedule_->isChecked();
  s.recurrence = to_std(recurrence_->currentData().toString());
  s.time = to_std(time_value_);
  s.minutes = whole_number(minutes_->text()).value_or(60);
  if (s.minutes < 1) s.minutes = 60;  // refused before when it is the schedule in use
  s.workflow = workflow_data_;
  return s;
}

// Fills the fields and also replaces the dialog's workflow, so a caller that wants to keep the
// current document must save it first.
void SaveBotDialog::show_values(const Shown& v) {
  name_->setText(qstr(v.name));
  description_->setPlainText(qstr(v.description));
  int i = type_->findData(qstr(v.type));
  if (i < 0) {
    // A type outside the five (an installed bot's "workflow") stays unless another is picked.
    type_->addItem(qstr(v.type), qstr(v.type));
    i = type_->count() - 1;
  }
  type_->setCurrentIndex(i);
  schedule_->setChecked(v.scheduled);
  const int r = recurrence_->findData(qstr(v.recurrence));
  // findData gives -1 for an unknown value, which would leave the box with nothing selected; the
  // first item, daily, is taken instead.
  recurrence_->setCurrentIndex(r < 0 ? 0 : r);
  set_time_value(qstr(v.time));
  minutes_->setText(QString::number(v.minutes));
  workflow_data_ = v.workflow;
}

// Members equal to the snapshot stay unset, which tells the store to leave them alone. If the user
// turns 60 minutes into 15 and touches nothing else, the interval is the one member set.
bots::BotValues SaveBotDialog::changes(const Shown& now) const {
  bots::BotValues v;
  if (now.name != shown_.name) v.name = now.name;
  if (now.description != shown_.description) v.description = now.description;
  if (now.type != shown_.type) v.bot_type = now.type;
  if (now.workflow != shown_.workflow) v.workflow_data = now.workflow;
  if (now.scheduled != shown_.scheduled) v.schedule_enabled = now.scheduled;
  if (now.recurrence != shown_.recurrence) v.schedule_type = now.recurrence;
  if (now.time != shown_.time) v.schedule_value = now.time;
  if (now.minutes != shown_.minutes) v.schedule_interval_minutes = now.minutes;
  return v;
}

// Makes the file's record the new starting point and merges the user's edits over it. Say the name
// was "A" at opening and is "C" in the file: untouched, it becomes "C"; changed to "B", it stays
// "B" unless `take` lists it. A kept "B" still differs from the new snapshot, so the next save
// writes it.
void SaveBotDialog::rebase(const bots::Bot& file, const std::vector<std::string>& take) {
  const Shown now = on_screen();
  // The file's values as the fields read them back (a name trimmed, "\r\n" one line break),
  // so that a field the user leaves is no change at the next save.
  show_values(shown_of(file));
  Shown theirs = on_screen();
  theirs.workflow = file.workflow_data;
  auto taken = [&](const char* member) { return std::find(take.begin(), take.end(), member) != take.end(); };
  // A field the user left follows the file; one they changed stays theirs unless taken.
  Shown next = now;
  // Compares with the old snapshot, so shown_ must not be replaced before the last of these calls.
  auto follow = [&](auto Shown::*field, const char* member) {
    if (now.*field == shown_.*field || taken(member)) next.*field = theirs.*field;
  };
  follow(&Shown::name, "name");
  follow(&Shown::description, "description");
  follow(&Shown::type, "type");
  follow(&Shown::workflow, "workflow_data");
  follow(&Shown::scheduled, "schedule_enabled");
  follow(&Shown::recurrence, "schedule_type");
  follow(&Shown::time, "schedule_value");
  follow(&Shown::minutes, "schedule_interval_minutes");
  // The next save is measured against this record; with the old one as its base, the same conflict
  // would come up again.
  existing_ = file;
  shown_ = theirs;
  // The fields held the file's values just for reading them back; now they get the merged ones.
  show_values(next);
}

// One member's value as the user reads it in the question (long texts cut short).
QString SaveBotDialog::value_text(const Shown& v, const std::string& member) const {
  auto cut = [](const std::string& text) {
    QString q = qstr(text);
    // A text of 161 characters or more becomes its first 159 and an ellipsis, 160 in all; one of
    // exactly 160 stays whole.
    if (q.size() > 160) q = q.left(159) + QChar(0x2026);
    return q.isEmpty() ? QStringLiteral("-") : q;
  };
  if (member == "name") return cut(v.name);
  if (member == "description") return cut(v.description);
  if (member == "type") return cut(v.type);
  if (member == "workflow_data") {
    // Two workflows are told apart here by their number of nodes alone. A document that is no
    // object, or has no array of nodes, counts as 0.
    const auto* nodes = v.workflow.is_object() ? &v.workflow : nullptr;
    std::size_t count = 0;
    if (nodes && nodes->contains("nodes") && (*nodes)["nodes"].is_array()) count = (*nodes)["nodes"].size();
    // The number is put in after the translation is looked up, so a translation can place it where
    // its grammar needs it.
    return tr_text("saveBot.conflict.nodes", "{count} node(s)").replace(QStringLiteral("{count}"),
                                                                        QString::number(count));
  }
  if (member == "schedule_enabled")
    return v.scheduled ? tr_text("saveBot.conflict.on", "On") : tr_text("saveBot.conflict.off", "Off");
  if (member == "schedule_type") {
    // Uses the label of the drop-down, so the question words the recurrence as the form does.
    const int i = recurrence_->findData(qstr(v.recurrence));
    return i < 0 ? qstr(v.recurrence) : recurrence_->itemText(i);
  }
  if (member == "schedule_value") return cut(v.time);
  return QString::number(v.minutes);
}

// Shows both values of each member in conflict and returns at once; the answer comes through the
// buttons. Closing the question without choosing saves nothing and leaves the form as it was,
// ready for another try.
void SaveBotDialog::resolve_conflict(const bots::Bot& file, const std::vector<std::string>& members) {
  auto* question = new QDialog(this);
  question->setObjectName(QStringLiteral("editConflict"));
  question->setAttribute(Qt::WA_DeleteOnClose);
  set_window_title(question, tr_key("saveBot.conflict.title", "Changed elsewhere"));
  style_dialog(question);
  question->setFixedWidth(460);
  auto* col = new QVBoxLayout(question);
  QStringList names;
  for (const auto& m : members) names << member_label(m);
  auto* says = new QLabel(question);
  says->setObjectName(QStringLiteral("conflictText"));
  says->setWordWrap(true);
  set_text(says, tr_key("saveBot.conflict.text",
                        "Another writer changed this bot since you opened it: {fields}. Keep your values or take the file's?")
                     .replace(QStringLiteral("{fields}"), names.join(QStringLiteral(", "))));
  col->addWidget(says);
  // The question sits over the fields it asks about: it shows both values itself.
  const Shown mine_now = on_screen();
  // Taken straight from the record, without passing through the fields, which must keep the user's
  // values while the question is open.
  const Shown file_now = shown_of(file);
  auto* values = new QGridLayout();
  values->setHorizontalSpacing(12);
  auto heading = [&](const Tr& text, int column) {
    auto* l = keyed<QLabel>(text, question);
    l->setStyleSheet(QStringLiteral("font-weight: bold;"));
    values->addWidget(l, 0, column);
  };
  heading(tr_key("saveBot.conflict.yours", "Yours"), 1);
  heading(tr_key("saveBot.conflict.theirs", "In the file"), 2);
  // Row 0 holds the headings.
  int at = 1;
  for (const auto& m : members) {
    values->addWidget(new QLabel(member_label(m), question), at, 0, Qt::AlignTop);
    int column = 1;
    // The order must match the headings: the user's value in column 1, the file's in column 2.
    for (const Shown* side : {&mine_now, &file_now}) {
      auto* v = new QLabel(value_text(*side, m), question);
      // Gives each value its own name, such as "conflictMine:name" beside "conflictFile:name".
      v->setObjectName(QStringLiteral("%1:%2").arg(column == 1 ? QStringLiteral("conflictMine")
                                                               : QStringLiteral("conflictFile"),
                                                   qstr(m)));
      v->setWordWrap(true);
      // Names and descriptions are free text; as plain text, tags in them are shown and not
      // applied.
      v->setTextFormat(Qt::PlainText);
      v->setTextInteractionFlags(Qt::TextSelectableByMouse);
      values->addWidget(v, at, column++, Qt::AlignTop);
    }
    ++at;
  }
  values->setColumnStretch(1, 1);
  values->setColumnStretch(2, 1);
  col->addLayout(values);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* theirs = keyed<QPushButton>(tr_key("saveBot.conflict.takeTheirs", "Take the file's"), question);
  theirs->setObjectName(QStringLiteral("takeTheirs"));
  auto* mine = keyed<QPushButton>(tr_key("saveBot.conflict.keepMine", "Keep mine"), question);
  mine->setObjectName(QStringLiteral("keepMine"));
  mine->setStyleSheet(raised_button_style(QStringLiteral("#22C55E")));
  row->addWidget(theirs);
  row->addWidget(mine);
  col->addLayout(row);
  QPointer<SaveBotDialog> self(this);
  // The record and the member list are copied, because this function has returned by the time a
  // button is pressed and references to its arguments would dangle.
  auto choose = [self, question, file, members](bool keep) {
    question->accept();
    if (!self) return;
    // Keeping passes an empty list, so the user's changes all stay; taking passes the members in
    // conflict, so just those give way. Fields the user left alone follow the file either way.
    self->rebase(file, keep ? std::vector<std::string>{} : members);
    // Goes through the whole save again, including the checks and the review, since the merge may
    // have brought in another workflow or schedule. If the file has changed once more, the
    // question can come back.
    self->save_bot();
  };
  connect(theirs, &QPushButton::clicked, question, [choose] { choose(false); });
  connect(mine, &QPushButton::clicked, question, [choose] { choose(true); });
  question->open();
}

// Ends a save that needs no further question. A failure keeps the dialog open so the values can be
// corrected or sent again, and its id is empty because it is not used.
void SaveBotDialog::finish(bool ok, const Tr& message, const std::string& bot_id) {
  set_busy(false);
  // The success message goes to the parent, as this dialog is about to close; without a parent the
  // dialog itself is what is left.
  QWidget* host = parentWidget() ? parentWidget() : this;
  if (!ok) {
    SnackBar::show_message(this, message, SnackKind::Error);
    emit saveFinished(false, message.text());
    return;
  }
  SnackBar::show_message(host, message, SnackKind::Success);
  emit saveFinished(true, message.text());
  // The callback runs while the dialog is still open, after the signal and before accept(), so
  // both can still read from it.
  if (on_save_) on_save_(bot_id);
  accept();
}

// Opens the dialog and returns without waiting for the user; the result arrives through `on_save`
// or the saveFinished signal. The dialog deletes itself when it closes, so a caller that keeps the
// pointer should hold it in a QPointer.
SaveBotDialog* open_save_bot_dialog(QWidget* parent, bots::Json workflow_data,
                                    std::optional<std::string> existing_bot_id,
                                    std::function<void(const std::string&)> on_save, QString default_description,
                                    SaveBotDialog::Options options) {
  auto* dialog = new SaveBotDialog(parent, std::move(workflow_data), std::move(existing_bot_id), std::move(on_save),
                                   std::move(default_description), std::move(options));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
  return dialog;
}

}  // namespace calderix::ui
