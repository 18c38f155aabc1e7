/*
 * Runs the script generator screen: a form that gathers a story or video, an API key and options,
 * and an editor page for the result. The form's state lives in members, and refresh_ui() redraws
 * both pages from them, so actions change members first and then call it. Options are compared
 * with the values last read from the settings file, so that only the user's changes are saved. The
 * key follows its own path through the credential store, which answers after the form is already
 * usable. A generation runs on the I/O pool and reports back through a feed that cancelling
 * detaches.
 */
#include "ui/script/script_generator_view.h"

#include <utility>

#include <QButtonGroup>
#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/ai/script_settings.h"
#include "core/i18n.h"
#include "core/settings_json.h"
#include "core/util/log.h"
#include "core/util/json_fields.h"
#include "core/util/secrets.h"
#include "core/util/text.h"
#include "ui/components/store_notice.h"
#include "ui/components/stored_secret.h"
#include "ui/components/async_call.h"
#include "ui/components/io_pool.h"
#include "ui/components/replace_question.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/flow_layout.h"
#include "ui/script/script_editor_view.h"
#include "ui/script/script_kit.h"
#include "ui/components/retranslate.h"

namespace calderix::ui::script {

namespace {

// The key older versions kept in the settings file goes once the store holds the user's key.
void drop_legacy_key(const std::filesystem::path& path) {
  // The lambda returns true only if the member was there to erase.
  const std::string name(settings::key::legacy_api_key);
  settings::update([&](json& obj) { return obj.erase(name) > 0; }, nullptr, path);
}

// Gives the colours only; refresh_ui() appends the rounded corners, which differ between the left
// and the right button.
QString segment_style(bool on) {
  return QStringLiteral("QPushButton{background:%1;color:%2;border:1px solid %3;padding:8px 18px;}")
      .arg(on ? QStringLiteral("rgba(124,58,237,0.35)") : QStringLiteral("transparent"),
           on ? color_hex("text_primary") : color_hex("text_secondary"), color_hex("text_muted"));
}

}  // namespace

// The order matters: build_form() reads the options and settings problems that load_settings()
// fills in, and refresh_ui() touches widgets of both pages, so it comes last. The handlers of the
// stored key use key_edit_ and key_state_, which exist only after build_form(), so the store's
// answer has to arrive after that.
ScriptGeneratorView::ScriptGeneratorView(QWidget* parent, Options options)
    : QWidget(parent), options_cfg_(std::move(options)) {
  setObjectName(QStringLiteral("scriptGenerator"));
  settings_path_ = options_cfg_.settings_path.empty() ? settings::file() : options_cfg_.settings_path;
  // The key belongs to the account signed in now, even when a pending save lands after a
  // sign-out.
  secrets_ = secret_store();
  load_settings();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget;
  outer->addWidget(stack_);
  stack_->addWidget(build_form());
  stack_->addWidget(build_editor_page());

  key_timer_ = new QTimer(this);
  key_timer_->setSingleShot(true);
  // Each change of the key restarts these 400 ms, so a key typed without longer pauses is stored
  // once and not at every keystroke.
  key_timer_->setInterval(400);
  connect(key_timer_, &QTimer::timeout, this, [this] { store_api_key(); });
  refresh_ui();
}

ScriptGeneratorView::~ScriptGeneratorView() {
  // A running timer means the last change of the key has not been handed to the store yet.
  if (key_timer_->isActive()) store_api_key();
  if (run_token_) run_token_->cancel();
}

// ---- settings ------------------------------------------------------------------------------

void ScriptGeneratorView::load_settings() {
  settings_stamp_ = file_stamp(settings_path_);  // before the read: a change during it shows
  auto checked = settings::read_checked(settings_path_);
  const json& stored = checked.value;
  settings_unreadable_ = checked.unreadable;
  options_ = ai::script_options(stored, ai::ScriptDefaults::Screen);
  // The baseline for later comparisons: an option that differs from read_options_ was changed by
  // the user and is not in the file yet.
  read_options_ = options_;
  settings_problems_ = settings_problems(stored);
  for (const auto& why : settings_problems_) log::console("Error loading settings: " + why);
  const std::string legacy(settings::key::legacy_api_key);
  // Three cases stay apart here: no value means the file has no such member, an empty string means
  // the member is there but holds no key, and other text is a key still to be moved.
  if (stored.contains(legacy)) legacy_key_ = jf::string_or(stored, legacy);
  // The key comes from the credential store on the I/O pool; the form shows meanwhile.
  stored_key_ = new StoredSecret(kScriptKeyEntry, secrets_, this);
  stored_key_->set_remove_when_empty(true);
  connect(stored_key_, &StoredSecret::loaded, this, [this](const QString& value) { on_key_loaded(to_std(value)); });
  connect(stored_key_, &StoredSecret::failed, this, [this] {
    // A key the old settings still hold is used meanwhile, and stays there.
    if (!key_typed_ && legacy_key_ && !legacy_key_->empty()) offer_key_text(*legacy_key_);
    show_key_state();
  });
  connect(stored_key_, &StoredSecret::still_waiting, this, [this] { show_key_state(); });
  stored_key_->load();
}

// A member of the wrong kind uses its default: the form says which, and in which file.
std::vector<std::string> ScriptGeneratorView::settings_problems(const json& stored) {
  std::vector<std::string> out;
  for (const auto& k : ai::script_option_keys())
    if (auto why = settings::wrong_kind(stored, k.name, k.screen_default)) out.push_back(*why);
  return out;
}

// The notice stays while the file still holds what could not be read: a fix by hand takes it
// away the next time the screen shows.
void ScriptGeneratorView::show_settings_notice() {
  // An unreadable file outranks single members of the wrong kind, and only it offers the way out
  // button.
  if (settings_unreadable_) {
    Tr text = settings_unreadable_text(settings_path_, settings_unreadable_->copy);
    if (const Tr language = language_unsaved_text(settings_path_ == settings::file()); !language.isEmpty())
      text = text + QStringLiteral(" ") + language;
    set_text(settings_notice_, text);
  }
  else if (!settings_problems_.empty()) set_text(settings_notice_, settings_fell_back_text(settings_path_, settings_problems_));
  settings_notice_->setVisible(settings_unreadable_ || !settings_problems_.empty());
  if (settings_way_out_) settings_way_out_->setVisible(settings_unreadable_.has_value());
}

// Merges a settings file changed elsewhere into the form. Nothing happens while the file's stamp
// is the same, so it is cheap to call each time the screen shows.
void ScriptGeneratorView::reread_settings() {
  if (!changed_since(settings_stamp_, settings_path_)) return;
  // The stamp is taken before the read, as in load_settings(), so a write that lands in between is
  // noticed next time.
  settings_stamp_ = file_stamp(settings_path_);
  auto checked = settings::read_checked(settings_path_);
  settings_unreadable_ = checked.unreadable;
  settings_problems_ = settings_problems(checked.value);
  const json now = ai::script_options(checked.value, ai::ScriptDefaults::Screen);
  // A change the user made that is not saved yet (its save failed) stays on the form.
  for (auto it = now.begin(); it != now.end(); ++it)
    if (jf::member(options_, it.key()) && read_options_.value(it.key(), json()) == options_[it.key()])
      options_[it.key()] = it.value();
  // The baseline moves only after the loop, which needs the old one. Say the file gave
  // "gemini-2.5-flash" and the user's "gemini-2.5-pro" failed to save: the two differ, so the form
  // keeps Pro. Had they been equal, the file's new value would have been taken.
  read_options_ = now;
  show_option_controls();
  show_settings_notice();
}

void ScriptGeneratorView::show_option_controls() {
  if (model_combo_) {
    const QSignalBlocker block(model_combo_);
    // findData() gives -1 for a model that is not in the list. The box then shows no choice, while
    // options_ keeps the name from the file.
    model_combo_->setCurrentIndex(model_combo_->findData(qstr(jf::scalar_text(options_, "model"))));
  }
  if (no_text_box_) {
    // setChecked() emits toggled just as a click does. Without the blocker, showing a value read
    // from the file would save the settings again.
    const QSignalBlocker block(no_text_box_);
    no_text_box_->setChecked(jf::bool_or(options_, "no_text_in_video", false));
  }
}

// Changes memory only; the caller decides when to call save_settings().
void ScriptGeneratorView::change_option(const std::string& name, const json& value) { options_[name] = value; }

void ScriptGeneratorView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reread_settings();
  // A failed read of the key is tried again each time the screen shows. A read that is waiting or
  // has succeeded is left alone.
  if (stored_key_ && stored_key_->state() == StoredSecret::State::failed) {
    stored_key_->load();
    show_key_state();
  }
}

// Settles three possible sources of the key: the store's entry, the old copy in the settings file,
// and what the user typed before the store answered. A key in the store wins over both others. If
// the store has none, a typed key comes before the old copy.
void ScriptGeneratorView::on_key_loaded(const std::string& current) {
  // A key the old settings still hold stands for an empty entry until it is moved; the old
  // copy goes only once the store holds a key.
  std::string stored = current;
  // The old copy is the key of the account that owns what was kept before accounts.
  if (!stored_key_->owns_old_copies()) legacy_key_.reset();
  if (legacy_key_) {
    const std::string old = *legacy_key_;
    auto drop_legacy = [path = settings_path_] { drop_legacy_key(path); };
    // Either the store has its own key or the old member is blank, so the old copy is of no more
    // use and can go at once.
    if (!current.empty() || old.empty()) {
      drop_legacy();
    } else if (key_typed_ && !api_key_.empty()) {
      // The store held none and the user typed one: theirs is the key kept (stored below); the
      // old copy goes once the store took it.
    } else {
      // The old key counts as the stored one from here on, so the form shows it without waiting
      // for the write. The file's copy goes only when the write succeeds; after a failure it is
      // still there for the next start. The callback holds only the path, so it does not depend on
      // this view still existing.
      stored = old;
      stored_key_->store(old, [drop_legacy](const SecretResult& r) {
        if (r.ok) drop_legacy();
      });
    }
  }
  if (key_typed_) {
    key_typed_ = false;
    // Typed while the stored key was unknown: it joins an empty entry; a key the store
    // holds is never replaced by it (the user is told, and types it again to replace it).
    if (stored.empty() || stored == api_key_) {
      store_api_key();
    } else if (api_key_.empty()) {
      // The user typed something and deleted it again before the answer came, which does not count
      // as a wish to delete the stored key.
      set_key_text(stored);
    } else {
      // Taken before set_key_text() replaces the field's content; the next keystroke needs it, see
      // the textEdited handler in build_key_row().
      const QString typed = key_edit_->text();
      // Makes show_key_state() explain that the typed key was not taken. The flag falls with the
      // next change the user makes to the field.
      kept_stored_key_ = true;
      set_key_text(stored);
      // The user is still in the field: a keystroke that follows goes on with what they were
      // typing, not into the stored key shown under their cursor.
      if (key_edit_->hasFocus()) typing_under_fill_ = typed;
    }
  } else {
    offer_key_text(stored);
  }
  show_key_state();
}

// A key read that nobody typed over: it waits while the user is in the field (their click
// or typing must not land inside it), and fills the field when they leave it empty.
void ScriptGeneratorView::offer_key_text(const std::string& key) {
  if (key_edit_->hasFocus() && qstr(key) != key_edit_->text()) {
    // The key counts from now on even though the field does not show it yet, so a generation
    // started meanwhile has it.
    api_key_ = key;
    held_key_ = key;
    return;
  }
  set_key_text(key);
}

void ScriptGeneratorView::set_key_text(const std::string& key) {
  api_key_ = key;
  held_key_.reset();
  // setText() emits textChanged before it returns. The flag makes that handler ignore the fill,
  // which would otherwise count as typing and start a save of the key just read.
  filling_key_ = true;
  key_edit_->setText(qstr(key));
  filling_key_ = false;
  // Marks the field's content as put in by the program, so the first edit afterwards replaces the
  // key and does not mix with it. An empty fill leaves nothing to replace and sets no mark.
  filled_key_ = key.empty() ? std::nullopt : std::optional<QString>(qstr(key));
}

void ScriptGeneratorView::show_key_state() {
  const auto state = stored_key_->state();
  // The line disappears once the store has answered, except while it has to say that a typed key
  // was not taken.
  key_state_->setVisible(state != StoredSecret::State::loaded || kept_stored_key_);
  if (kept_stored_key_ && state == StoredSecret::State::loaded)
    set_text(key_state_, tr_key("keyring.storedKeyKept",
                                "The keyring holds a key already: it is kept. Type your key again to replace it."));
  else if (key_typed_ && state != StoredSecret::State::loaded)
    set_text(key_state_, stored_key_->state_text(false) + " " +
                             tr_key("keyring.typedKeyPending",
                                    "The key you type now is stored once the keyring answers, unless it holds one."));
  else
    set_text(key_state_, stored_key_->state_text(false));
  key_state_->setStyleSheet(QStringLiteral("color:%1;").arg(color_hex(state == StoredSecret::State::failed ? "warning" : "text_secondary")));
}

bool ScriptGeneratorView::save_settings() {
  std::string error;
  // Only what the user changed goes over the file as it holds it now.
  const bool ok = settings::save_changed(options_, read_options_, &error, settings_path_);
  if (ok) {
    // The baseline follows a successful save only. After a failure the change still differs from
    // it, so the next save tries again and reread_settings() does not overwrite it.
    read_options_ = options_;
    settings_stamp_.reset();  // our own write: the next look reads what the file holds
    // A save that works takes back the message of an earlier one that failed, so the alert does
    // not outlast its cause.
    if (settings_save_failed_) {
      settings_save_failed_ = false;
      error_ = Tr();
      refresh_ui();
    }
    return true;
  }
  const auto reason = settings::not_writable(settings_path_, json::object())
                          ? settings_not_written_text(settings_path_)
                          : Tr::plain(qstr(error));
  error_ = tr_key("scriptGenerator.settingsSaveFailed", "Could not save the settings: ") + reason;
  settings_save_failed_ = true;
  refresh_ui();
  return false;
}

// All values go in first and are saved together, so the file is written once for the whole set.
void ScriptGeneratorView::set_options(const json& values) {
  for (auto it = values.begin(); it != values.end(); ++it) change_option(it.key(), it.value());
  save_settings();
}

void ScriptGeneratorView::store_api_key() {
  // Also called directly, by the destructor and before a generation; stopping the timer keeps the
  // same change from being stored twice.
  key_timer_->stop();
  // Only a key that was read and changed is written, on the I/O pool.
  if (!stored_key_->loaded_ok()) return;
  // The answer can come after the view is gone, since the destructor stores a pending key too. The
  // callback therefore checks the guarded pointer before it touches a member.
  QPointer<ScriptGeneratorView> self(this);
  stored_key_->store(api_key_, [self](const SecretResult& r) {
    if (r.ok && self && self->legacy_key_) {
      // The store holds what the user left: the old copy must not bring back a key deleted.
      drop_legacy_key(self->settings_path_);
      self->legacy_key_.reset();
    }
    if (r.ok || !self) return;
    self->error_ = tr_key("scriptGenerator.keySaveFailed", "Could not save the API key: ") + qstr(r.error);
    self->refresh_ui();
  });
}

// ---- form ----------------------------------------------------------------------------------

QWidget* ScriptGeneratorView::build_form() {
  auto* page = new QWidget;
  auto* scroll = scroll_area(page);
  scroll->setObjectName(QStringLiteral("scriptForm"));
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(20);

  auto* title = heading(tr_key("scriptGenerator.title", "AI Video Script Generator"), 28, color_hex("accent_purple"));
  title->setAlignment(Qt::AlignCenter);
  col->addWidget(title);
  auto* subtitle = muted(tr_key("scriptGenerator.subtitle", "Upload a video or enter text to analyze and generate a script."), 14);
  subtitle->setAlignment(Qt::AlignCenter);
  subtitle->setWordWrap(true);
  col->addWidget(subtitle);
  settings_notice_ = store_notice_label(QStringLiteral("scriptSettingsNotice"), page);
  // The language in use is what the studio must not lose of the file: the way out keeps it.
  settings_way_out_ = settings_way_out(
      QStringLiteral("scriptSettingsWayOut"), page, [this] { return settings_path_; },
      [] { return json{{std::string(settings::key::language), i18n::get_current_language()}}; },
      [this] {
        // Without a stamp reread_settings() reads the file again, so the form and the notice
        // follow what the way out wrote.
        settings_stamp_.reset();
        reread_settings();
      });
  show_settings_notice();
  col->addWidget(settings_notice_);
  col->addWidget(settings_way_out_);

  col->addLayout(build_input_toggle());
  col->addWidget(build_text_input());
  col->addWidget(build_video_drop());
  col->addWidget(build_video_chosen());

  col->addWidget(divider());

  col->addLayout(build_key_row());
  key_state_ = keyed<QLabel>(keyring_loading_text());
  key_state_->setObjectName(QStringLiteral("keyringState"));
  key_state_->setWordWrap(true);
  col->addWidget(key_state_);
  col->addWidget(build_settings_buttons());
  col->addWidget(build_error_alert());
  col->addWidget(build_progress_box());
  col->addWidget(build_generate_button());
  col->addWidget(build_busy_box());
  col->addStretch();
  // The scroll area goes to the caller with the page inside it; the stack becomes its parent.
  return scroll;
}

// The "From Text" / "From Video" pair.
QLayout* ScriptGeneratorView::build_input_toggle() {
  auto* toggle_row = new QHBoxLayout;
  toggle_row->setSpacing(0);
  toggle_row->addStretch();
  text_toggle_ = keyed<QPushButton>(QStringLiteral("📝 ") + tr_key("scriptGenerator.fromText", "From Text"));
  text_toggle_->setObjectName(QStringLiteral("fromText"));
  video_toggle_ = keyed<QPushButton>(QStringLiteral("🎬 ") + tr_key("scriptGenerator.fromVideo", "From Video"));
  video_toggle_->setObjectName(QStringLiteral("fromVideo"));
  for (auto* b : {text_toggle_, video_toggle_}) {
    b->setCursor(Qt::PointingHandCursor);
    toggle_row->addWidget(b);
  }
  connect(text_toggle_, &QPushButton::clicked, this, [this] { set_input_type("text"); });
  connect(video_toggle_, &QPushButton::clicked, this, [this] { set_input_type("video"); });
  toggle_row->addStretch();
  return toggle_row;
}

QWidget* ScriptGeneratorView::build_text_input() {
  text_edit_ = new QPlainTextEdit;
  text_edit_->setObjectName(QStringLiteral("storyText"));
  set_placeholder(text_edit_, tr_key("scriptGenerator.topicPlaceholder", "Example: Scene 1: A man walking in the rain..."));
  text_edit_->setMinimumHeight(6 * 20 + 16);
  text_edit_->setMaximumHeight(12 * 20 + 16);
  // The story is kept outside the view, so its text outlasts the view and is back when the screen
  // is built again. The connection is made after the first fill, so that fill is not written back.
  if (const auto& kept = options_cfg_.kept_story) {
    text_edit_->setPlainText(*kept);
    connect(text_edit_, &QPlainTextEdit::textChanged, this, [this, kept] { *kept = text_edit_->toPlainText(); });
  }
  // refresh_ui() hides the story field through its parent widget, so the field has to stay a
  // direct child of this box; otherwise the label stays visible or too much is hidden.
  auto* text_box = labeled(tr_key("scriptGenerator.topicLabel", "Script Content / Story Idea"), text_edit_);
  text_box->setObjectName(QStringLiteral("textInput"));
  return text_box;
}

// Shown while no video is chosen.
QWidget* ScriptGeneratorView::build_video_drop() {
  video_empty_ = new QFrame;
  video_empty_->setObjectName(QStringLiteral("videoDrop"));
  video_empty_->setFixedHeight(150);
  video_empty_->setStyleSheet(QStringLiteral("QFrame#videoDrop{border:2px solid %1;border-radius:10px;}").arg(color_hex("text_muted")));
  auto* vl = new QVBoxLayout(video_empty_);
  vl->setAlignment(Qt::AlignCenter);
  vl->addWidget(icon_label(QStringLiteral("upload"), 40, color("text_secondary")), 0, Qt::AlignHCenter);
  auto* pick = filled_button(tr_key("scriptGenerator.selectVideoFile", "Select Video File"));
  pick->setObjectName(QStringLiteral("selectVideo"));
  connect(pick, &QPushButton::clicked, this, [this] {
    // A picker given in the options takes the place of the file dialog. An empty answer means the
    // user cancelled, and the earlier choice stays.
    const QString f = options_cfg_.pick_video_file
                          ? options_cfg_.pick_video_file(this)
                          : QFileDialog::getOpenFileName(this, tr_text("scriptGenerator.selectVideoFile", "Select Video File"), QString(),
                                                         QStringLiteral("Video (*.mp4 *.mov *.avi *.mkv *.webm)"));
    if (!f.isEmpty()) set_video_file(f.toStdString());
  });
  vl->addWidget(pick, 0, Qt::AlignHCenter);
  return video_empty_;
}

QWidget* ScriptGeneratorView::build_video_chosen() {
  video_chosen_ = new QWidget;
  video_chosen_->setObjectName(QStringLiteral("videoChosen"));
  auto* vc = new QHBoxLayout(video_chosen_);
  vc->setContentsMargins(0, 0, 0, 0);
  vc->addWidget(icon_label(QStringLiteral("check_circle"), 22, color("success")));
  // The name is left empty here; refresh_ui() fills it in from the chosen file.
  video_name_ = new QLabel;
  video_name_->setObjectName(QStringLiteral("videoName"));
  video_name_->setStyleSheet(QStringLiteral("font-weight:bold;"));
  vc->addWidget(video_name_, 1);
  auto* clear = icon_button(QStringLiteral("delete"), color_hex("error"), 20, QStringLiteral("Remove"));
  clear->setObjectName(QStringLiteral("clearVideo"));
  connect(clear, &QPushButton::clicked, this, [this] { clear_video(); });
  vc->addWidget(clear);
  return video_chosen_;
}

// The API key and the model side by side.
QLayout* ScriptGeneratorView::build_key_row() {
  auto* key_row = new QHBoxLayout;
  key_row->setSpacing(12);
  key_edit_ = make_password_field(QString());
  key_edit_->setObjectName(QStringLiteral("apiKey"));
  key_edit_->addAction(ui::icon(QStringLiteral("key"), 18, color("text_secondary")), QLineEdit::LeadingPosition);
  // textEdited comes for the user's edits only, not for setText(), so this handler never sees a
  // fill. Its work is the first edit after a fill; while filled_key_ is unset, typing goes on as
  // in a normal field.
  connect(key_edit_, &QLineEdit::textEdited, this, [this](const QString& t) {
    held_key_.reset();  // the user typed: what they typed stands
    if (!filled_key_) return;
    filled_key_.reset();
    // What the edit put in runs from where it began to the cursor it left; a deletion put in
    // nothing. (The field's cursor signals come after textEdited: key_edit_from_ is still
    // where the edit began.)
    const qsizetype from = std::min(key_edit_from_, t.size());
    const qsizetype to = key_edit_->cursorPosition();
    const QString put_in = to > from ? t.mid(from, to - from) : QString();
    // exchange() also clears the remembered text, so this happens for one keystroke only. If the
    // user had typed "abc", a following "d" makes "abcd", and a deletion makes "ab".
    if (auto typing = std::exchange(typing_under_fill_, std::nullopt)) {
      // The stored key came while the user typed: the keystroke goes on with their key.
      key_edit_->setText(put_in.isEmpty() ? typing->chopped(std::min<qsizetype>(1, typing->size())) : *typing + put_in);
      return;
    }
    // Inside a masked key nobody edits in place: the typed text is the key.
    if (key_edit_->echoMode() == QLineEdit::Password) key_edit_->setText(put_in);
  });
  const auto note_edit_start = [this] {
    // Typing replaces a selection, so the edit then begins at the selection's start, wherever the
    // cursor stands.
    key_edit_from_ = key_edit_->hasSelectedText() ? key_edit_->selectionStart() : key_edit_->cursorPosition();
  };
  connect(key_edit_, &QLineEdit::cursorPositionChanged, this, note_edit_start);
  connect(key_edit_, &QLineEdit::selectionChanged, this, note_edit_start);
  // Watches focus across the application, because the field has to react when it is left. Leaving
  // ends the unfinished typing, and a key held back by offer_key_text() goes in, but only if the
  // field is still empty.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget*) {
    if (old == key_edit_) typing_under_fill_.reset();
    if (old == key_edit_ && held_key_ && key_edit_->text().isEmpty()) set_key_text(*held_key_);
  });
  connect(key_edit_, &QLineEdit::textChanged, this, [this](const QString& t) {
    // Skips fills made by set_key_text(); what follows treats the text as the user's and leads to
    // a save.
    if (filling_key_) return;
    api_key_ = to_std(t);
    // Remembers that the user typed before the store answered, which on_key_loaded() needs to tell
    // a typed key from an empty field. The check of key_typed_ redraws the state line once and not
    // at each keystroke.
    if (!stored_key_->loaded_ok() && !key_typed_) {
      key_typed_ = true;
      show_key_state();
    }
    if (kept_stored_key_) {
      kept_stored_key_ = false;
      show_key_state();
    }
    key_timer_->start();
  });
  key_row->addWidget(labeled(tr_key("scriptGenerator.apiKeyLabel", "Google AI API Key"), key_edit_), 2);
  model_combo_ = new QComboBox;
  model_combo_->setObjectName(QStringLiteral("model"));
  // The item's data is the model name that goes into the options and on to the generator; the text
  // is only for display.
  model_combo_->addItem(QStringLiteral("Gemini 2.5 Flash"), QStringLiteral("gemini-2.5-flash"));
  model_combo_->addItem(QStringLiteral("Gemini 2.5 Pro"), QStringLiteral("gemini-2.5-pro"));
  model_combo_->addItem(QStringLiteral("DeepSeek Chat"), QStringLiteral("deepseek-chat"));
  model_combo_->setCurrentIndex(model_combo_->findData(qstr(jf::scalar_text(options_, "model"))));
  // activated comes only from the user's choice, so setting the index in code does not save
  // anything.
  connect(model_combo_, &QComboBox::activated, this, [this](int i) {
    change_option("model", to_std(model_combo_->itemData(i).toString()));
    save_settings();
  });
  // One height for the pair, whatever the theme's padding gives each.
  key_edit_->setFixedHeight(44);
  model_combo_->setFixedHeight(44);
  key_row->addWidget(labeled(tr_key("scriptGenerator.modelLabel", "AI Model"), model_combo_), 1);
  return key_row;
}

// The settings dialogs' buttons and the no-text box, wrapping on narrow windows.
QWidget* ScriptGeneratorView::build_settings_buttons() {
  auto* settings_box = new QWidget;
  auto* flow = new FlowLayout(settings_box, 10);
  auto add_button = [&](const char* name, const Tr& text, QDialog* (ScriptGeneratorView::*open)()) {
    auto* b = tonal_button(text);
    b->setObjectName(QString::fromLatin1(name));
    // The connection copies the member pointer, because add_button and its arguments are gone when
    // the button is clicked.
    connect(b, &QPushButton::clicked, this, [this, open] { (this->*open)(); });
    flow->addWidget(b);
  };
  add_button("visualStyleButton", QStringLiteral("🎨 ") + tr_key("scriptGenerator.visualStyle", "Visual Style"),
             &ScriptGeneratorView::open_visual_style_dialog);
  add_button("sceneSettingsButton", QStringLiteral("🎬 ") + tr_key("scriptGenerator.sceneSettings", "Scene Settings"),
             &ScriptGeneratorView::open_scene_settings_dialog);
  add_button("audioSettingsButton", QStringLiteral("🔊 ") + tr_key("scriptGenerator.audioSettings", "Audio Settings"),
             &ScriptGeneratorView::open_audio_settings_dialog);
  add_button("charactersButton", QStringLiteral("👥 ") + tr_key("scriptGenerator.characters", "Characters"),
             &ScriptGeneratorView::open_characters_dialog);
  no_text_box_ = keyed<QCheckBox>(tr_key("scriptGenerator.noTextInVideo", "No Text in Video"));
  no_text_box_->setObjectName(QStringLiteral("noTextInVideo"));
  no_text_box_->setMinimumHeight(34);
  // Set before the connection below exists, so the first value does not count as a change and is
  // not saved.
  no_text_box_->setChecked(jf::bool_or(options_, "no_text_in_video", false));
  connect(no_text_box_, &QCheckBox::toggled, this, [this](bool on) {
    change_option("no_text_in_video", on);
    save_settings();
  });
  flow->addWidget(no_text_box_);
  return settings_box;
}

QWidget* ScriptGeneratorView::build_error_alert() {
  alert_ = new QFrame;
  alert_->setObjectName(QStringLiteral("errorAlert"));
  alert_->setStyleSheet(QStringLiteral("QFrame#errorAlert{background:rgba(239,68,68,0.15);border:1px solid rgba(239,68,68,0.5);"
                                       "border-radius:10px;}"));
  auto* al = new QHBoxLayout(alert_);
  al->addWidget(icon_label(QStringLiteral("error"), 22, color("error")));
  alert_text_ = new QLabel;
  alert_text_->setObjectName(QStringLiteral("errorText"));
  alert_text_->setWordWrap(true);
  alert_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  alert_text_->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(color_hex("error")));
  al->addWidget(alert_text_, 1);
  auto* close = icon_button(QStringLiteral("close"), color_hex("error"), 18, QStringLiteral("Close"));
  close->setObjectName(QStringLiteral("clearError"));
  // Only clears the text; refresh_ui() hides the alert because error_ is empty.
  connect(close, &QPushButton::clicked, this, [this] {
    error_.clear();
    refresh_ui();
  });
  al->addWidget(close);
  return alert_;
}

QWidget* ScriptGeneratorView::build_progress_box() {
  progress_box_ = new QWidget;
  progress_box_->setObjectName(QStringLiteral("progressBox"));
  auto* pl = new QVBoxLayout(progress_box_);
  pl->setContentsMargins(0, 0, 0, 0);
  stage_label_ = muted(QString(), 12);
  stage_label_->setObjectName(QStringLiteral("progressStage"));
  pl->addWidget(stage_label_);
  bar_ = new QProgressBar;
  bar_->setObjectName(QStringLiteral("progressBar"));
  bar_->setTextVisible(false);
  bar_->setFixedHeight(6);
  pl->addWidget(bar_);
  percent_label_ = muted(QString(), 12);
  percent_label_->setObjectName(QStringLiteral("progressPercent"));
  pl->addWidget(percent_label_);
  return progress_box_;
}

namespace {
// The generate button is a plain button and not a keyed one, so its text is made here for both its
// creation and a change of language.
QString generate_text() { return button_text(tr_text("scriptGenerator.generateBtn", "Generate Script")); }
}  // namespace

void ScriptGeneratorView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The null check covers events that reach the view before its form is built.
  if (event->type() == QEvent::LanguageChange && generate_btn_) generate_btn_->setText(generate_text());
}

QPushButton* ScriptGeneratorView::build_generate_button() {
  generate_btn_ = new QPushButton(ui::icon(QStringLiteral("auto_awesome"), 22, QColor("#ffffff")), generate_text());
  generate_btn_->setObjectName(QStringLiteral("generate"));
  generate_btn_->setIconSize(QSize(22, 22));
  generate_btn_->setFixedHeight(60);
  generate_btn_->setCursor(Qt::PointingHandCursor);
  generate_btn_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:20px;"
                                              "font-size:16px;font-weight:bold;}QPushButton:hover{background:#6d28d9;}")
                                   .arg(color_hex("accent_purple")));
  connect(generate_btn_, &QPushButton::clicked, this, [this] { generate_script(); });
  return generate_btn_;
}

// Stands in for the generate button while a script is generated.
QWidget* ScriptGeneratorView::build_busy_box() {
  busy_box_ = new QWidget;
  busy_box_->setObjectName(QStringLiteral("busyBox"));
  auto* bb = new QHBoxLayout(busy_box_);
  bb->setContentsMargins(0, 0, 0, 0);
  bb->setSpacing(10);
  auto* busy = new QFrame;
  busy->setObjectName(QStringLiteral("busyPill"));
  busy->setFixedHeight(60);
  busy->setStyleSheet(QStringLiteral("QFrame#busyPill{background:%1;border-radius:20px;}").arg(color_hex("accent_purple")));
  auto* bl = new QHBoxLayout(busy);
  bl->setAlignment(Qt::AlignCenter);
  auto* spinner = new QProgressBar;
  // An empty range makes Qt draw a bar that keeps moving without a value.
  spinner->setRange(0, 0);
  spinner->setFixedSize(24, 6);
  spinner->setStyleSheet(QStringLiteral("QProgressBar{background:rgba(255,255,255,0.3);}QProgressBar::chunk{background:white;}"));
  bl->addWidget(spinner);
  auto* busy_text = keyed<QLabel>(tr_key("scriptGenerator.generating", "Generating..."));
  busy_text->setStyleSheet(QStringLiteral("color:white;font-weight:bold;font-size:16px;background:transparent;"));
  bl->addWidget(busy_text);
  bb->addWidget(busy, 1);
  auto* cancel = outlined_button(tr_key("scriptGenerator.cancel", "Cancel"));
  cancel->setObjectName(QStringLiteral("cancelGeneration"));
  cancel->setFixedHeight(60);
  connect(cancel, &QPushButton::clicked, this, [this] { cancel_generation(); });
  bb->addWidget(cancel);
  return busy_box_;
}

QWidget* ScriptGeneratorView::build_editor_page() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("editorPage"));
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(10, 10, 10, 10);
  auto* row = new QHBoxLayout;
  auto* back = outlined_button(QStringLiteral("← Back to Generator"));
  back->setObjectName(QStringLiteral("backToGenerator"));
  connect(back, &QPushButton::clicked, this, [this] { back_to_generator(); });
  row->addWidget(back);
  script_title_ = heading(QString(), 18);
  script_title_->setObjectName(QStringLiteral("scriptTitle"));
  row->addWidget(script_title_, 1);
  col->addLayout(row);
  col->addWidget(divider());
  // Stays empty until refresh_ui() has a script to show and puts an editor in.
  editor_slot_ = new QVBoxLayout;
  col->addLayout(editor_slot_, 1);
  return page;
}

// Draws everything from the members and keeps no record of what changed, so it may be called after
// any change and in any state once both pages are built.
void ScriptGeneratorView::refresh_ui() {
  const bool text = input_type_ != "video";
  text_toggle_->setStyleSheet(segment_style(text) + QStringLiteral("QPushButton{border-top-left-radius:16px;border-bottom-left-radius:16px;}"));
  video_toggle_->setStyleSheet(segment_style(!text) + QStringLiteral("QPushButton{border-top-right-radius:16px;border-bottom-right-radius:16px;border-left:none;}"));
  // Hides the whole box with its label and not just the field.
  text_edit_->parentWidget()->setVisible(text);
  video_empty_->setVisible(!text && !selected_file_);
  video_chosen_->setVisible(!text && selected_file_.has_value());
  if (selected_file_) video_name_->setText(qstr(selected_file_->filename().string()));
  text_edit_->setEnabled(!loading_);
  key_edit_->setEnabled(!loading_);
  alert_->setVisible(!error_.isEmpty());
  set_text(alert_text_, error_);
  progress_box_->setVisible(loading_);
  // A named stage in the interface language (a chunk's with its numbers); others as the
  // generator wrote them.
  const std::string english = stage_.toStdString();
  // The generator's own English text serves as the fallback for a step without a translation. The
  // placeholders are filled afterwards, so a text with "{current}/{total}" reads "2/5" for the
  // second of five chunks. Without a step name the text is shown as it came.
  const Tr stage = stage_.isEmpty()       ? tr_key("scriptGenerator.generating", "Generating...")
                   : stage_step_.empty() ? Tr::plain(stage_)
                                         : tr_key("scriptGenerator.stage." + stage_step_, english)
                                               .replace(QStringLiteral("{current}"), QString::number(stage_chunk_))
                                               .replace(QStringLiteral("{total}"), QString::number(stage_chunks_));
  set_text(stage_label_, stage);
  // At 0 percent there is nothing to measure yet, so the bar moves without a value and the number
  // is hidden.
  if (progress_ == 0) {
    bar_->setRange(0, 0);
    percent_label_->hide();
  } else {
    bar_->setRange(0, 100);
    bar_->setValue(progress_);
    percent_label_->setText(QStringLiteral("%1%").arg(progress_));
    percent_label_->show();
  }
  generate_btn_->setVisible(!loading_);
  busy_box_->setVisible(loading_);

  if (script_ && !loading_) {
    // An editor that exists is kept, so a refresh while it is open does not lose its state. It
    // stays tied to the script it was made with, so a different script needs a refresh with
    // script_ empty in between; generate_script() and back_to_generator() both do that.
    if (!editor_) {
      // The editor shares the document with this view, so an edited title can be read from script_
      // when title_edited arrives.
      editor_ = new ScriptEditorView(nullptr, script_, {options_cfg_.export_dir, {}});
      editor_slot_->addWidget(editor_);
      connect(editor_, &ScriptEditorView::title_edited, this, [this] { show_script_title(); });
    }
    show_script_title();
    stack_->setCurrentIndex(1);
  } else {
    if (editor_) {
      // The deletion waits for the event loop, so a handler of the editor that is still running
      // can finish. The pointer is cleared at once and the next script gets a new editor.
      editor_->deleteLater();
      editor_ = nullptr;
    }
    stack_->setCurrentIndex(0);
  }
}

void ScriptGeneratorView::show_script_title() {
  if (script_) script_title_->setText(QStringLiteral("Script: ") + qstr(jf::scalar_text(*script_, "title", "Untitled")));
}

// ---- actions -------------------------------------------------------------------------------

void ScriptGeneratorView::set_input_type(const std::string& type) {
  input_type_ = type == "video" ? "video" : "text";
  // Choosing a source also resets the aspect ratio: "Auto" for a video, "9:16" for text. This is
  // not saved here; it differs from the baseline and so goes out with the next save_settings().
  change_option("aspect_ratio", input_type_ == "video" ? "Auto" : "9:16");
  refresh_ui();
}

void ScriptGeneratorView::set_video_file(const std::filesystem::path& path) {
  selected_file_ = path;
  refresh_ui();
}

void ScriptGeneratorView::clear_video() {
  selected_file_.reset();
  refresh_ui();
}

ai::ScriptOptions ScriptGeneratorView::build_options() const {
  ai::ScriptOptions o = ai::script_run_options(options_);
  // The characters are not part of the saved options, so they are added for each run; anything but
  // an array counts as none.
  o.character_list = selected_.is_array() ? selected_ : json::array();
  return o;
}

// Checks the input, puts the form into its busy state and hands the work to the I/O pool. The
// first missing input decides the message, the key before the story or video, and the run does not
// start.
void ScriptGeneratorView::generate_script() {
  if (loading_) return;
  const std::string story = to_std(text_edit_->toPlainText());
  if (api_key_.empty())
    error_ = Tr::plain(QStringLiteral("Please enter your API key"));
  else if (input_type_ == "text" && text::strip(story).empty())
    error_ = Tr::plain(QStringLiteral("Please enter script content"));
  else if (input_type_ == "video" && !selected_file_)
    error_ = Tr::plain(QStringLiteral("Please select a video file"));
  else
    error_.clear();
  if (!error_.isEmpty()) return refresh_ui();
  // The run takes the key from api_key_ and does not wait for the store; this only brings forward
  // a save that was still due.
  if (key_timer_->isActive()) store_api_key();

  loading_ = true;
  progress_ = 0;
  stage_ = QStringLiteral("Initializing...");
  stage_step_ = "initializing";
  script_.reset();
  refresh_ui();

  // View and worker share the token, so it lives on while the worker checks it, even after the
  // view has let go of its own reference.
  auto token = std::make_shared<CancelToken>();
  run_token_ = token;
  // Cuts off an earlier feed before this one takes its place, so the results of two runs cannot
  // mix.
  if (run_feed_) run_feed_->detach();
  auto feed = RunFeed<ScriptRunEvents>::create();
  run_feed_ = feed;
  feed->attach(this, [this](ScriptRunEvents&& events) {
    // Progress goes first because one delivery can hold both parts. The other way round, an old
    // stage would overwrite the finished state.
    if (events.progress) on_progress(*events.progress);
    if (events.end) finish(std::move(events.end->document), events.end->error);
  });
  ai::ScriptOptions o = build_options();
  // Called from the worker, so it goes through the feed and touches no widget. A newer report
  // replaces one that was not delivered yet, since only the latest matters.
  o.on_progress = [feed](const json& p) {
    feed->post([&p](ScriptRunEvents& e) {
      e.progress = p;
      return true;
    });
  };
  // From here on the job works with its own copies. It does not capture the view, so edits to the
  // form during the run have no effect on it and the view may go away before it ends.
  const std::string key = api_key_;
  const std::string model = o.model;
  const ai::ScriptServices services = options_cfg_.services;
  const bool video = input_type_ == "video" && selected_file_;
  const std::filesystem::path file = selected_file_.value_or(std::filesystem::path());
  io_pool().start([feed, token, o, key, model, services, video, file, story] {
    ScriptRunEvents::End end;
    // No exception leaves the job: each one becomes an error text, so an end is posted whether the
    // run succeeded or failed and the form does not stay busy.
    try {
      ai::ScriptGenerator generator(key, model, services);
      end.document = video ? generator.generate_from_video(file, o, token.get()) : generator.generate(story, o, token.get());
    } catch (const std::exception& e) {
      end.error = e.what();
    } catch (...) {
      end.error = "unknown error";
    }
    feed->post([&end](ScriptRunEvents& e) {
      e.end = std::move(end);
      return true;
    });
  });
}

void ScriptGeneratorView::on_progress(const json& p) {
  // Members missing from a report fall back to empty text or 0. A report without a percentage
  // therefore turns the bar back into the moving one.
  stage_ = qstr(jf::scalar_text(p, "stage"));
  stage_step_ = jf::scalar_text(p, "step");
  stage_chunk_ = static_cast<int>(jf::number_or(p, "current_chunk", 0));
  stage_chunks_ = static_cast<int>(jf::number_or(p, "total_chunks", 0));
  progress_ = static_cast<int>(jf::number_or(p, "percentage", 0));
  refresh_ui();
}

void ScriptGeneratorView::finish(std::optional<json> document, const std::string& error) {
  // Cleared before refresh_ui(), which opens the editor only when nothing is loading. After an
  // error script_ is still empty from the start of the run, so the form comes back with the
  // message.
  loading_ = false;
  run_token_.reset();
  run_feed_.reset();
  if (!document) {
    error_ = Tr::plain(QStringLiteral("Error: ") + qstr(error));
  } else if (!document->is_object() || document->empty()) {
    // An empty answer would open an editor with nothing in it; say so instead.
    error_ = QStringLiteral("Error: ") + tr_key("scriptGenerator.emptyResult", "The AI returned an empty script. Try again or change the input.");
  } else {
    script_ = std::make_shared<json>(std::move(*document));
    stage_ = QStringLiteral("Complete!");
    stage_step_ = "complete";
    progress_ = 100;
  }
  refresh_ui();
}

void ScriptGeneratorView::cancel_generation() {
  if (!loading_) return;
  // The worker stops at its next request; whatever it still delivers is dropped.
  if (run_token_) run_token_->cancel();
  run_token_.reset();
  // With the feed detached finish() is not called for this run, so the lines below put the form
  // back themselves.
  if (run_feed_) run_feed_->detach();
  run_feed_.reset();
  loading_ = false;
  progress_ = 0;
  // The step name may keep its old value, because refresh_ui() looks at it only when the stage
  // text is not empty.
  stage_.clear();
  script_.reset();
  refresh_ui();
}

bool ScriptGeneratorView::work_in_progress() const { return loading_; }

bool ScriptGeneratorView::work_only_in_memory() const {
  // A script without an editor counts as not exported, so leaving it is asked about too.
  return !loading_ && script_ != nullptr && !(editor_ && editor_->exported());
}

void ScriptGeneratorView::back_to_generator() {
  // The script is not recoverable from the screen once left: asked first unless a file holds it.
  if (work_only_in_memory() &&
      !confirm_replacing(this, tr_text("scriptGenerator.replaceScript", "The generated script has changes that were not exported."),
                         tr_text("scriptGenerator.backAnyway", "Back to Generator")))
    return;
  // Dropping the script is what leaves the page: refresh_ui() then removes the editor and shows
  // the form.
  script_.reset();
  refresh_ui();
}

}  // namespace calderix::ui::script
