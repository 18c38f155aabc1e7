/*
 * Turns a typed description into a workflow document and offers it to the editor. The constructor
 * builds the form, and Generate runs generate_workflow, which checks its preconditions, copies
 * what the request needs and starts an asynchronous call kept in call_. The answer returns through
 * finish, where the user accepts or declines it; acceptance closes the dialog and calls
 * on_success_. The busy_ flag and the enabled state of the controls change together in set_busy,
 * and both reject and the destructor cancel call_. attach_workflow_assistant opens the dialog for
 * a WorkflowView and supplies the callback that loads the result.
 */
#include "ui/workflow/ai_assistant/ai_workflow_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/auth/account_server.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/components/flow_layout.h"
#include "ui/components/retranslate.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/workflow/file_actions.h"
#include "ui/components/risky_review_dialog.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/workflow/workflow_view.h"
#include "workflow/custom_nodes/custom_node.h"
#include "workflow/review/risky_nodes.h"

namespace calderix::ui {

using market::Json;

namespace {

// Both strings are read with QString::fromUtf8, so the literals have to stay UTF-8.
struct Example {
  const char* title;
  const char* prompt;
};

// The constructor loops over this array, so a new entry here becomes a new item in the examples
// menu with no other change.
const Example kExamples[] = {
    {"Download YouTube Channel Videos & Flip",
     "Get the 10 newest videos of the YouTube channel https://www.youtube.com/@NASA, download them, flip each one "
     "horizontally (mirror) with ffmpeg and save the results to the folder ~/Videos/flipped."},
    {"Download & Transcribe", "Download video from Youtube, extract audio, and transcribe it."},
    {"TTS Loop", "Read lines from 'script.txt', generate TTS for each line, and save audio files."},
};

}  // namespace

AIWorkflowDialog::AIWorkflowDialog(QWidget* parent, auth::UserPtr user, std::function<void(Json)> on_success,
                                   Options options)
    : QDialog(parent), user_(std::move(user)), on_success_(std::move(on_success)), options_(std::move(options)) {
  setObjectName(QStringLiteral("aiWorkflowDialog"));
  set_window_title(this, tr_key("workflow.assistantTitle", "✨ AI Workflow Assistant"));
  // The dialog rule is bound to the object name, so its background and border do not spread to
  // child widgets. The seven values fill %1 to %7 in argument order, and %6 is used twice; a new
  // colour has to keep that numbering.
  setStyleSheet(QStringLiteral("QDialog#aiWorkflowDialog { background: %1; border: 1px solid %2; }"
                               "QCheckBox { color: %3; font-size: 12px; spacing: 5px; }"
                               "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %4;"
                               " border-radius: 3px; background: %5; }"
                               "QCheckBox::indicator:checked { background: %6; border-color: %6; image: url(\"%7\"); }")
                    .arg(color_hex("bg_card"), color_hex("bg_hover"), color_hex("text_primary"),
                         color_hex("text_muted"), color_hex("bg_primary"), color_hex("accent_purple"),
                         icon_file(QStringLiteral("check"), 12, QColor(Qt::white))));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 20, 24, 16);
  outer->setSpacing(12);
  // The dialog takes its size from the layout and cannot be resized by hand, so it grows by itself
  // when the status text or the module row needs another line.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  auto* title = text_label(tr_key("workflow.assistantTitle", "✨ AI Workflow Assistant"), 20, QFont::Bold,
                           QStringLiteral("text_primary"), this);
  outer->addWidget(title);

  auto* content = new QWidget(this);
  // A fixed width gives the word-wrapped labels a definite line length to wrap at. With the two
  // side margins of 24, the dialog comes to 548 pixels wide.
  content->setFixedWidth(500);
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);

  auto* intro_row = new QHBoxLayout();
  auto* intro = text_label(tr_key("workflow.assistantIntro",
                                  "Describe what you want to achieve, and AI will build the flow for you."),
                           12, QFont::Normal, QStringLiteral("text_secondary"), content);
  intro->setWordWrap(true);
  intro_row->addWidget(intro, 1);
  auto* examples = new QToolButton(content);
  examples->setObjectName(QStringLiteral("examplesButton"));
  examples->setIcon(icon(QStringLiteral("lightbulb_outline"), 20, color("accent_purple")));
  set_tooltip(examples, tr_key("workflow.assistantExamples", "Examples"));
  examples->setAutoRaise(true);
  // The button has no action of its own: a click opens the menu at once.
  examples->setPopupMode(QToolButton::InstantPopup);
  examples->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
  auto* menu = new QMenu(examples);
  for (const auto& ex : kExamples) {
    QAction* a = menu->addAction(button_text(QString::fromUtf8(ex.title)));
    const QString prompt = QString::fromUtf8(ex.prompt);
    // prompt_field_ is created further down. The lambda captures this and reads the member only
    // when an item is chosen, so the order is fine. Choosing an example replaces whatever was
    // typed.
    connect(a, &QAction::triggered, this, [this, prompt] { prompt_field_->setPlainText(prompt); });
  }
  examples->setMenu(menu);
  intro_row->addWidget(examples, 0, Qt::AlignTop);
  col->addLayout(intro_row);

  prompt_field_ = new QPlainTextEdit(content);
  prompt_field_->setObjectName(QStringLiteral("promptField"));
  set_placeholder(prompt_field_,
                  tr_key("workflow.assistantPlaceholder",
                         "Describe your workflow...\ne.g. Download video from Youtube, extract audio, and transcribe it."));
  set_accessible_name(prompt_field_, tr_key("workflow.assistantDescribe", "Describe your workflow..."));
  // The height follows the font: at a line spacing of 17 pixels the field is at least 3 * 17 + 18
  // = 69 and at most 6 * 17 + 18 = 120 pixels high.
  const int line = prompt_field_->fontMetrics().lineSpacing();
  prompt_field_->setMinimumHeight(line * 3 + 18);
  prompt_field_->setMaximumHeight(line * 6 + 18);
  prompt_field_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
                                              " border-radius: 6px; padding: 6px; font-size: 14px; }"
                                              "QPlainTextEdit:focus { border: 1px solid %4; }")
                                   .arg(color_hex("bg_primary"), color_hex("text_primary"), color_hex("text_muted"),
                                        color_hex("accent_purple")));
  col->addWidget(prompt_field_);
  col->addSpacing(10);
  col->addWidget(text_label(tr_key("workflow.assistantModules", "Select AI Modules:"), 12, QFont::Bold,
                            QStringLiteral("text_secondary"), content));
  // The modules wrap to a second line where their names are long (Vietnamese).
  auto* modules_box = new QWidget(content);
  auto* modules = new FlowLayout(modules_box, 10);
  modules->setContentsMargins(0, 0, 0, 0);
  // Boxes and module table are paired by index, so the table must hold exactly four entries: a
  // fifth would write past this array, and a missing one would leave a null member that set_busy
  // and ticked_modules dereference.
  QCheckBox** boxes[] = {&chip_browser_, &chip_media_, &chip_data_, &chip_ffmpeg_};
  const auto& table = market::assistant_modules();
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto* box = keyed<QCheckBox>(tr_key("workflow.assistantModule_" + std::string(table[i].id), table[i].label), modules_box);
    box->setObjectName(QStringLiteral("chip_%1").arg(QString::fromUtf8(table[i].id)));
    // ticked_modules reads the id back from this property, so what is sent depends on the table
    // entry and not on which member holds the box.
    box->setProperty("moduleId", QString::fromUtf8(table[i].id));
    *boxes[i] = box;
    modules->addWidget(box);
  }
  col->addWidget(modules_box);

  auto* status_row = new QHBoxLayout();
  status_row->setSpacing(10);
  progress_ring_ = icon_label(QStringLiteral("autorenew"), 20, color("accent_purple"), content);
  progress_ring_->setObjectName(QStringLiteral("progressRing"));
  progress_ring_->setFixedSize(20, 20);
  // Hidden until set_busy(true); it shows only that a request is running, not how far it is.
  progress_ring_->hide();
  status_row->addWidget(progress_ring_);
  status_text_ = text_label(QString(), 12, QFont::Normal, QStringLiteral("text_secondary"), content);
  status_text_->setObjectName(QStringLiteral("statusText"));
  status_text_->setWordWrap(true);
  status_row->addWidget(status_text_, 1);
  col->addLayout(status_row);
  outer->addWidget(content);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = make_text_button(tr_key("workflow.cancel", "Cancel"), QStringLiteral("text_secondary"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  // Goes to the overridden reject, which also cancels a running request.
  connect(cancel, &QPushButton::clicked, this, &AIWorkflowDialog::reject);
  generate_btn_ = make_primary_button(tr_key("workflow.assistantGenerate", "Generate"), this);
  generate_btn_->setObjectName(QStringLiteral("generateButton"));
  generate_btn_->setMinimumSize(110, 36);
  // Push buttons in a QDialog are auto-default, so the Enter key could otherwise start a request
  // from elsewhere in the dialog.
  generate_btn_->setAutoDefault(false);
  connect(generate_btn_, &QPushButton::clicked, this, &AIWorkflowDialog::generate_workflow);
  actions->addWidget(cancel);
  actions->addWidget(generate_btn_);
  outer->addLayout(actions);
}

// The call's callbacks capture this, so the call is cancelled before the members they use are
// destroyed.
AIWorkflowDialog::~AIWorkflowDialog() { call_.cancel(); }

// The theme key is kept as a property next to the text, because the style sheet holds only the
// colour it resolved to.
void AIWorkflowDialog::set_status(const QString& text, const QString& color_key) {
  status_text_->setText(text);
  status_text_->setProperty("colorKey", color_key);
  status_text_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color(color_key).name()));
}

// Switched on when a request starts and off by either result callback or by reject. Cancel is left
// enabled on purpose of the flow: it is the way out of a running request.
void AIWorkflowDialog::set_busy(bool on) {
  busy_ = on;
  progress_ring_->setVisible(on);
  prompt_field_->setEnabled(!on);
  generate_btn_->setEnabled(!on);
  for (QCheckBox* b : {chip_browser_, chip_media_, chip_data_, chip_ffmpeg_}) b->setEnabled(!on);
}

// The ids come in the fixed order of the list below, not in the order of ticking. With nothing
// ticked the result is an empty vector.
std::vector<std::string> AIWorkflowDialog::ticked_modules() const {
  std::vector<std::string> out;
  for (QCheckBox* b : {chip_browser_, chip_media_, chip_data_, chip_ffmpeg_})
    if (b->isChecked()) out.push_back(to_std(b->property("moduleId").toString()));
  return out;
}

// Each check that fails shows a status and returns before set_busy, so the form stays usable for
// another try. The prompt is checked first, then the user, then the token.
void AIWorkflowDialog::generate_workflow() {
  // The button is disabled while busy, but this method is public and can be called directly; a
  // second call would overwrite call_.
  if (busy_) return;
  const std::string prompt = text::strip(to_std(prompt_field_->toPlainText()));
  // The text was stripped first, so a prompt of spaces and line breaks counts as empty.
  if (prompt.empty()) {
    set_status(tr_text("workflow.assistantNoPrompt", "Please enter a prompt."), QStringLiteral("error"));
    return;
  }
  // The profile now: a restored session's token is read by the session check after start.
  const auth::UserPtr user = options_.signed_in_user ? options_.signed_in_user() : user_;
  if (!user) {
    set_status(tr_text("workflow.assistantNotSignedIn", "User not logged in."), QStringLiteral("error"));
    return;
  }
  // The server refuses a call without the session token: none is sent (the shell reads the
  // token again meanwhile, when the keyring held it back).
  if (!user->token || user->token->empty()) {
    set_status(tr_text("workflow.assistantNoToken",
                       "The session token could not be read from the keyring yet. Try again in a moment, or sign in again."),
               QStringLiteral("error"));
    return;
  }
  // Comes after the last early return, since from here only a callback or reject turns the busy
  // state off again.
  set_busy(true);
  set_status(tr_text("workflow.assistantThinking", "Thinking... (this may take up to 30s)"), QStringLiteral("text_primary"));

  market::GenerationInput input;
  input.base_url = options_.base_url.empty() ? auth::account_base_url() : options_.base_url;
  input.username = user->username;
  input.token = user->token;
  input.prompt = prompt;
  input.modules = ticked_modules();
  // The built-in types are fetched here, before the call starts; the custom nodes are read later,
  // inside the work function.
  auto types = options_.types ? options_.types() : workflow::node_types();
  auto load_custom = options_.load_custom;
  // The work function captures copies and not this, so it does not depend on the dialog while it
  // runs. Keeping the handle in call_ is what lets reject and the destructor cancel it. Progress
  // values are ignored.
  call_ = run_with_progress(
      this,
      [input, types, load_custom](const CallControl& control) {
        workflow::NodeTypeList custom;
        // A failure to read the custom nodes is logged and does not stop the generation: custom
        // stays empty and the request goes on with the built-in types.
        try {
          custom = load_custom ? load_custom() : workflow::CustomNodeLoader().load_all_custom_nodes(log::console);
        } catch (const std::exception& e) {
          log::console(std::string("[AI] Custom node definitions not loaded: ") + e.what());
        }
        // Handing over the control's token lets a cancel reach the request itself and not just its
        // callbacks.
        return market::generate_workflow(input, *types, custom, control.token().get(), log::console);
      },
      [](double) {},
      [this](const Json& workflow) {
        // The controls are released before finish opens the review, so after a refusal the user
        // can change the prompt and generate again.
        set_busy(false);
        finish(workflow);
      },
      [this](const std::string& error) {
        set_busy(false);
        log::console("[AI] Error: " + error);
        set_status(QStringLiteral("Error: ") + qstr(error), QStringLiteral("error"));
      });
}

void AIWorkflowDialog::finish(Json workflow) {
  // The user sees what the generated workflow would run before it reaches the canvas.
  set_status(QString(), QStringLiteral("text_secondary"));
  // A confirm function in the options replaces the whole review, scan included. Otherwise the
  // document is scanned and the shared dialog asks.
  const bool accepted =
      options_.confirm
          ? options_.confirm(this, workflow)
          : confirm_risky_nodes(this, workflow::scan_risky_nodes(workflow),
                                tr_text("workflow.assistantReviewTitle", "The generated workflow runs code, commands or web requests"),
                                tr_text("workflow.assistantLoad", "Load workflow"),
                                tr_text("workflow.assistantDontLoad", "Don't load"));
  // Declining drops the document but keeps the dialog open with its prompt.
  if (!accepted) {
    set_status(tr_text("workflow.assistantNotLoaded", "The workflow was not loaded."), QStringLiteral("text_secondary"));
    return;
  }
  // The dialog closes before the callback runs, so a question asked by the callback does not
  // appear over a finished dialog. The document is moved, as it is not needed here afterwards.
  QDialog::accept();
  if (on_success_) on_success_(std::move(workflow));
}

// Public way to close, since reject is protected in this class.
void AIWorkflowDialog::close_dialog() { reject(); }

// QDialog also sends Escape and the window's close button through this virtual method, so those
// cancel the request as well.
void AIWorkflowDialog::reject() {
  // A late answer must not replace the canvas after the user walked away.
  call_.cancel();
  if (busy_) set_busy(false);
  QDialog::reject();
}

// The view is the context object of the connection, so the handler goes away together with the
// view.
void attach_workflow_assistant(WorkflowView* view) {
  QObject::connect(view, &WorkflowView::assistantRequested, view, [view] {
    const auth::UserPtr user = view->user();
    if (!user) {
      SnackBar::show_message(view, Tr::plain(QStringLiteral("User not logged in.")), SnackKind::Error);
      return;
    }
    // The dialog's callbacks can run long after this handler has returned. The QPointer turns null
    // when the view is destroyed, and they test it before use.
    QPointer<WorkflowView> guard(view);
    auto* dialog = new AIWorkflowDialog(view, user, [guard](Json document) {
      if (!guard) return;
      try {
        // The dialog is already closed at this point, so refusing to replace the canvas discards
        // the generated workflow.
        if (!guard->confirm_replace()) return;
        const int count = load_workflow_into_view(guard, document);
        guard->mark_saved(false);  // generated, not saved anywhere yet
        guard->canvas()->fit_when_shown();
        guard->add_log(QStringLiteral("✨"), QStringLiteral("AI"),
                       tr_text("workflow.files.assistantLoaded", "Loaded a generated workflow with {count} node(s)")
                           .replace(QStringLiteral("{count}"), QString::number(count)));
      } catch (const std::exception& e) {
        SnackBar::show_message(guard, Tr::plain(QStringLiteral("Error: ") + qstr(e.what())), SnackKind::Error);
      }
    }, [&] {
      // The options are built by a lambda called on the spot. signed_in_user asks the view again
      // at each Generate, so a sign-in that changed since the dialog opened is noticed; it takes
      // precedence over the user passed above.
      AIWorkflowDialog::Options o;
      o.signed_in_user = [guard]() -> auth::UserPtr { return guard ? guard->user() : nullptr; };
      return o;
    }());
    // open() returns at once and no pointer to the dialog is kept, so the dialog has to delete
    // itself after closing.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
  });
}

}  // namespace calderix::ui
