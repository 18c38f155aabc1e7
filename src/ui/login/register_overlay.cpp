/*
 * Shows a registration card over its parent and leads the user from an unverified address, by a
 * code or by a link, to a new account. The button handlers check the input, run the account call
 * in the background and move the form on through apply_state, which sets the visibility, locks and
 * texts belonging to a state. A generation counter lets answers about an earlier address be
 * recognised and dropped. Once an account is made, the overlay waits briefly, hides, goes back to
 * the first state and calls the close callback and then the success callback.
 */
#include "ui/login/register_overlay.h"

#include <algorithm>
#include <QAction>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/auth/auth_service.h"
#include "core/util/pyfmt.h"
#include "ui/components/async_call.h"
#include "ui/components/widgets.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {
namespace {

std::string utf8(const QLineEdit* f) { return to_std(f->text()); }

}  // namespace

// auth is kept by reference and must outlive the overlay and its background calls. build_form has
// to come before apply_state, which uses the controls without null checks. The card is first
// placed before the overlay has its parent's size; open() places it again.
RegisterOverlay::RegisterOverlay(auth::AuthService& auth, std::function<void()> on_close,
                                 std::function<void(const QString&, const QString&)> on_success,
                                 QWidget* parent)
    : QWidget(parent),
      auth_(auth),
      on_close_callback_(std::move(on_close)),
      on_success_callback_(std::move(on_success)) {
  setObjectName("registerOverlay");
  // No style sheet background: paintEvent fills the area behind the card itself.
  setAttribute(Qt::WA_StyledBackground, false);
  build_form();
  apply_state(State::Unverified);
  if (parent) {
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
  hide();
}

void RegisterOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), color("#cc000000"));
}

// The overlay is in no layout, so it learns of its parent's new size here. The event is passed on
// rather than consumed, and the parent still handles its own resize.
bool RegisterOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    place_card();
  }
  return QWidget::eventFilter(watched, event);
}

// Centres the card as if its hidden rows were showing, so its top edge stays put when they appear.
// Example: with a height of 900, a size hint of 500, hidden rows of 70 and 30 and a spacing of 12,
// tallest is 500 + 82 + 42 = 624 and the top margin is (900 - 624) / 2 = 138. A card taller than
// the overlay gets margin 0.
void RegisterOverlay::place_card() {
  if (!card_ || !outer_) return;
  auto* col = card_->layout();
  int tallest = card_->sizeHint().height();
  for (int i = 0; col && i < col->count(); ++i) {
    // Null for spacers and nested layouts, which are skipped. A hidden row that retains its size
    // is already part of the size hint and must not be counted twice.
    QWidget* w = col->itemAt(i)->widget();
    if (w && w->isHidden() && !w->sizePolicy().retainSizeWhenHidden())
      tallest += w->sizeHint().height() + std::max(0, col->spacing());
  }
  outer_->setContentsMargins(0, std::max(0, (height() - tallest) / 2), 0, 0);
}

// Shows the form in whatever state it was left; nothing is reset here. Size and card position are
// taken anew because both may be out of date after the time spent hidden.
void RegisterOverlay::open() {
  if (parentWidget()) setGeometry(parentWidget()->rect());
  place_card();
  auto* fade = new QGraphicsOpacityEffect(this);
  // Transparent before show(), or the card would flash at full strength before the fade begins.
  // setGraphicsEffect takes ownership of the effect.
  fade->setOpacity(0.0);
  setGraphicsEffect(fade);
  show();
  raise();
  auto* anim = new QPropertyAnimation(fade, "opacity", this);
  anim->setDuration(200);
  anim->setStartValue(0.0);
  anim->setEndValue(1.0);
  // The effect goes once faded in: the card's own shadow renders better without it.
  connect(anim, &QPropertyAnimation::finished, this, [this] { setGraphicsEffect(nullptr); });
  anim->start(QAbstractAnimation::DeleteWhenStopped);
  name_field_->setFocus();
}

// Creates the controls once and wires the buttons to their handlers. Which rows are seen and which
// controls can be used is left to apply_state.
void RegisterOverlay::build_form() {
  auto* outer = new QVBoxLayout(this);
  outer_ = outer;
  outer->setContentsMargins(0, 0, 0, 0);
  // Top alignment lets place_card set the vertical position through the top margin alone.
  outer->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

  auto* card = new QFrame(this);
  card_ = card;
  card->setObjectName("registerCard");
  card->setFixedWidth(450);
  card->setStyleSheet(QStringLiteral("#registerCard { background: %1; border-radius: 14px; }"
                                     "QLabel { background: transparent; }")
                          .arg(color_hex("bg_card")));
  add_card_shadow(card);
  outer->addWidget(card, 0, Qt::AlignHCenter | Qt::AlignTop);

  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(12);

  auto* title = keyed<QLabel>(tr_key("register.title", "Create Account"), card);
  title->setObjectName("registerTitle");
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold; color: %1;").arg(color_hex("text_primary")));
  col->addWidget(title);
  // Adds only what the layout's own spacing lacks to reach 10. With the spacing of 12 set above,
  // 10 - 12 is negative and the result is 0.
  col->addSpacing(10 - col->spacing() > 0 ? 10 - col->spacing() : 0);

  name_field_ = make_text_field(tr_key("register.fullName", "Full name"), card);
  name_field_->setObjectName("regNameField");
  username_field_ = make_text_field(tr_key("register.username", "Username"), card);
  username_field_->setObjectName("regUsernameField");
  col->addWidget(name_field_);
  col->addWidget(username_field_);

  // E-mail with the verify button and the verified mark at its right end.
  email_field_ = make_text_field(tr_key("register.email", "Email"), card);
  email_field_->setObjectName("regEmailField");
  // A layout inside the line edit keeps the button and the mark at its right end at any width. The
  // text does not know of them, so the text margins must hold it clear.
  auto* inside = new QHBoxLayout(email_field_);
  inside->setContentsMargins(0, 0, 10, 0);
  inside->setSpacing(5);
  inside->addStretch(1);
  verify_button_ = keyed<QPushButton>(tr_key("register.verifyBtn", "Verify"), email_field_);
  verify_button_->setObjectName("verifyButton");
  verify_button_->setCursor(Qt::PointingHandCursor);
  verify_button_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none;"
                                               " border-radius: 6px; padding: 5px 10px; font-size: 12px;"
                                               " font-weight: bold; }"
                                               "QPushButton:hover { background: #2563eb; }"
                                               "QPushButton:disabled { background: %2; }")
                                    .arg(color_hex("accent_blue"), color_hex("bg_hover")));
  verified_mark_ = icon_label("CHECK_CIRCLE", 20, color("success"), email_field_);
  verified_mark_->setObjectName("verifiedMark");
  inside->addWidget(verify_button_);
  inside->addWidget(verified_mark_);
  // A starting value; apply_state replaces it with one measured from the button.
  email_field_->setTextMargins(0, 0, 90, 0);
  col->addWidget(email_field_);

  // Code row: the code field beside the confirm button, and below them the two links.
  code_row_ = new QWidget(card);
  code_row_->setObjectName("codeRow");
  auto* code_col = new QVBoxLayout(code_row_);
  code_col->setContentsMargins(0, 0, 0, 0);
  code_col->setSpacing(6);
  auto* code_line = new QHBoxLayout();
  code_line->setSpacing(10);
  code_field_ = make_text_field(tr_key("register.enterCode", "Verification code"), code_row_);
  code_field_->setObjectName("codeField");
  code_field_->setFixedWidth(170);
  // Goes with the length check in handle_confirm_otp: the two sixes must change together.
  code_field_->setMaxLength(6);
  confirm_button_ = keyed<QPushButton>(tr_key("register.confirmBtn", "Confirm"), code_row_);
  confirm_button_->setObjectName("confirmButton");
  confirm_button_->setCursor(Qt::PointingHandCursor);
  confirm_button_->setFixedHeight(40);
  confirm_button_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none;"
                                                " border-radius: 6px; padding: 0 18px; font-weight: 600; }"
                                                "QPushButton:hover { background: #16a34a; }"
                                                "QPushButton:disabled { background: %2; color: %3; }")
                                     .arg(color_hex("success"), color_hex("bg_hover"), color_hex("text_secondary")));
  code_line->addWidget(code_field_);
  code_line->addWidget(confirm_button_);
  code_line->addStretch(1);
  code_col->addLayout(code_line);
  col->addWidget(code_row_);
  // Below the code row, and on its own in link mode: the way back to another address
  // must stay open once the link was chosen.
  links_row_ = new QWidget(card);
  links_row_->setObjectName("verifyLinksRow");
  auto* links = new QHBoxLayout(links_row_);
  links->setContentsMargins(0, 0, 0, 0);
  links->setSpacing(10);
  change_email_button_ = make_text_button(tr_key("register.changeEmail", "Change email"), "text_muted", links_row_);
  change_email_button_->setObjectName("changeEmailButton");
  by_link_button_ = make_text_button(tr_key("register.verifyByLink", "Verify by link instead"), "accent_blue", links_row_);
  by_link_button_->setObjectName("verifyByLinkButton");
  links->addStretch(1);
  links->addWidget(change_email_button_);
  links->addWidget(by_link_button_);
  links->addStretch(1);
  col->addWidget(links_row_);

  password_field_ = make_password_field(tr_key("register.password", "Password"), card);
  password_field_->setObjectName("regPasswordField");
  confirm_password_field_ = make_password_field(tr_key("register.confirmPassword", "Confirm password"), card);
  confirm_password_field_->setObjectName("regConfirmPasswordField");
  col->addWidget(password_field_);
  col->addWidget(confirm_password_field_);

  error_text_ = new QLabel(card);
  error_text_->setObjectName("errorText");
  error_text_->setWordWrap(true);
  error_text_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(color_hex("error")));
  error_text_->hide();
  success_text_ = new QLabel(card);
  success_text_->setObjectName("successText");
  success_text_->setWordWrap(true);
  success_text_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(color_hex("success")));
  success_text_->hide();
  // One slot of fixed height holds whichever note shows (never both): the card neither grows
  // nor moves its buttons as notes come and go.
  auto* notes = new QWidget(card);
  notes->setObjectName("noteSlot");
  auto* notes_col = new QVBoxLayout(notes);
  notes_col->setContentsMargins(0, 0, 0, 0);
  notes_col->setSpacing(0);
  notes_col->addWidget(error_text_);
  notes_col->addWidget(success_text_);
  notes_col->addStretch(1);
  notes->setFixedHeight(36);  // two lines of the 12-pixel notes
  col->addWidget(notes);

  col->addSpacing(10 - col->spacing() > 0 ? 10 - col->spacing() : 0);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addStretch(1);
  cancel_button_ = make_text_button(tr_key("register.cancel", "Cancel"), "text_secondary", card);
  cancel_button_->setObjectName("cancelButton");
  create_button_ = make_primary_button(tr_key("register.createBtn", "Create Account"), card);
  create_button_->setObjectName("createButton");
  create_button_->setFixedSize(200, 45);
  buttons->addWidget(cancel_button_);
  buttons->addWidget(create_button_);
  col->addLayout(buttons);

  connect(verify_button_, &QPushButton::clicked, this, &RegisterOverlay::handle_send_otp);
  connect(confirm_button_, &QPushButton::clicked, this, &RegisterOverlay::handle_confirm_otp);
  connect(change_email_button_, &QPushButton::clicked, this, &RegisterOverlay::handle_change_email);
  connect(by_link_button_, &QPushButton::clicked, this, &RegisterOverlay::handle_verify_by_link);
  connect(create_button_, &QPushButton::clicked, this, &RegisterOverlay::handle_register);
  connect(cancel_button_, &QPushButton::clicked, this, &RegisterOverlay::close_overlay);
}

// The one place that turns a state into what the user sees. It leaves the notes, is_verified_ and
// use_link_verification_ alone, so callers set those themselves.
void RegisterOverlay::apply_state(State state) {
  // Counts up on entering or leaving Unverified and must run while state_ still holds the old
  // state. From n, a sent code gives n + 1, acceptance or the switch to a link keeps n + 1, and
  // changing the address gives n + 2. An answer that carries n + 1 is then out of date.
  if (state == State::Unverified || state_ == State::Unverified) ++email_generation_;
  // Set before the texts below, because create_text() reads state_ and not the parameter.
  state_ = state;
  const bool unverified = state == State::Unverified;
  // Read-only rather than disabled: update_loading_state switches the enabled flag on and off, and
  // the lock on the address has to outlast that.
  email_field_->setReadOnly(!unverified);
  email_field_->setEnabled(true);
  verify_button_->setVisible(unverified);
  verify_button_->setEnabled(true);
  set_text(verify_button_, tr_key("register.verifyBtn", "Verify"));
  // Once a code was sent the rows keep their room, hidden or not: the password fields below
  // never move under the pointer (after "Email verified!" or the switch to a link).
  for (QWidget* row : {code_row_, links_row_}) {
    QSizePolicy policy = row->sizePolicy();
    policy.setRetainSizeWhenHidden(state != State::Unverified);
    row->setSizePolicy(policy);
  }
  // Verified, the code row stays where it was and says so (no blank band where it stood);
  // the address can still be changed from below it.
  const bool verified = state == State::VerifiedByCode;
  code_row_->setVisible(state == State::CodeSent || verified);
  code_field_->setReadOnly(verified);
  // A code belongs to the address it was sent to.
  if (state == State::Unverified || state == State::CodeSent) code_field_->clear();
  // Shown in each state after Unverified so that the address can still be changed; the offer of a
  // link inside it makes sense only while a code is awaited.
  links_row_->setVisible(state == State::CodeSent || state == State::LinkMode || verified);
  by_link_button_->setVisible(state == State::CodeSent);
  confirm_button_->setEnabled(!verified);
  set_text(confirm_button_, verified ? QStringLiteral("✓ ") + tr_key("register.verifiedBtn", "Verified")
                                     : tr_key("register.confirmBtn", "Confirm"));
  verified_mark_->setVisible(state == State::VerifiedByCode);
  // An account can be created only once a code was accepted or the link was chosen.
  create_button_->setEnabled(state == State::VerifiedByCode || state == State::LinkMode);
  set_text(create_button_, create_text());
  // Keeps typed text from running under what sits at the right end. A button 60 wide gives 60 + 14
  // = 74; otherwise the 20-pixel mark plus the same 14 gives 34, of which 10 is the inner layout's
  // right margin.
  email_field_->setTextMargins(0, 0, unverified ? verify_button_->sizeHint().width() + 14 : 34, 0);
  // Last, because the card's place depends on the visibility and size policies set above.
  place_card();
}

Tr RegisterOverlay::create_text() const {
  return state_ == State::LinkMode ? tr_key("register.registerAndVerifyLink", "Register & Send Link")
                                   : tr_key("register.createBtn", "Create Account");
}

// Locks the form while an account is being created and restores it afterwards from state_. Cancel
// is not locked, so the overlay can be closed while the request runs.
void RegisterOverlay::update_loading_state() {
  for (QLineEdit* f : {name_field_, username_field_, email_field_, password_field_, confirm_password_field_})
    f->setEnabled(!is_loading_);
  change_email_button_->setEnabled(!is_loading_);
  if (is_loading_) {
    create_button_->setEnabled(false);
    set_text(create_button_, tr_key("register.creating", "Creating account..."));
  } else {
    // Back to the state before the request: the address stays locked.
    create_button_->setEnabled(state_ == State::VerifiedByCode || state_ == State::LinkMode);
    set_text(create_button_, create_text());
  }
}

// Hides the other note first: both share one slot of fixed height, which has room for only one of
// them. show_success does the reverse.
void RegisterOverlay::show_error(const Tr& text) {
  success_text_->hide();
  set_text(error_text_, text);
  error_text_->show();
}

void RegisterOverlay::show_success(const Tr& text) {
  error_text_->hide();
  set_text(success_text_, text);
  success_text_->show();
}

// Asks for a code to be sent to the address and moves to CodeSent on success. The name is required
// as well because it goes along with the request.
void RegisterOverlay::handle_send_otp() {
  if (sending_) return;
  const QString email = email_field_->text().trimmed();
  const QString name = name_field_->text().trimmed();
  if (email.isEmpty()) return show_error(tr_key("register.enterEmailFirst", "Please enter your email first"));
  if (name.isEmpty()) return show_error(tr_key("register.enterNameFirst", "Please enter your full name first"));

  sending_ = true;
  set_text(verify_button_, tr_key("register.sending", "Sending..."));
  verify_button_->setEnabled(false);
  // The address the code goes to is the one shown afterwards: no edits while sending.
  email_field_->setReadOnly(true);
  error_text_->hide();
  const int generation = email_generation_;
  auto& auth = auth_;
  const std::string email_u8 = email.toStdString(), name_u8 = name.toStdString();
  // Runs after every answer, even one that is dropped; otherwise sending_ would stay true and the
  // button would do nothing from then on. On failure the state is still Unverified and the address
  // opens for editing again.
  auto finish = [this] {
    sending_ = false;
    set_text(verify_button_, tr_key("register.verifyBtn", "Verify"));
    verify_button_->setEnabled(true);
    if (state_ == State::Unverified) email_field_->setReadOnly(false);
  };
  run_in_background(
      this, [&auth, email_u8, name_u8] { return auth.send_otp(email_u8, name_u8); },
      [this, generation, email, finish](const auth::AuthResult& r) {
        if (generation == email_generation_) {
          if (r.ok) {
            const std::string sent = py::format_placeholders(
                tr_text("register.codeSent", "A verification code was sent to {email}").toStdString(), py::Placeholders{{"email", email.toStdString()}});
            show_success(Tr::plain(qstr(sent)));
            // Comes before finish(), which looks at state_ to decide whether the address stays
            // locked.
            apply_state(State::CodeSent);
            code_field_->setFocus();
          } else {
            show_error(Tr::plain(qstr(r.error)));
          }
        }
        finish();
      },
      [this, finish](const std::string& what) {
        show_error(Tr::plain(qstr(what)));
        finish();
      });
}

// Has the typed code checked. A right one leads to VerifiedByCode; a wrong one leaves the state as
// it is and frees the button for another try.
void RegisterOverlay::handle_confirm_otp() {
  const QString code = code_field_->text().trimmed();
  // Counted in characters after trimming: a blank followed by five digits fills the field but
  // counts as 5 and is refused without a request.
  if (code.toUcs4().size() != 6) return show_error(tr_key("register.codeLengthError", "The code must be exactly 6 characters"));

  set_text(confirm_button_, tr_key("register.checking", "Checking..."));
  confirm_button_->setEnabled(false);
  const int generation = email_generation_;
  auto& auth = auth_;
  const std::string email_u8 = utf8(email_field_), code_u8 = code.toStdString();
  run_in_background(
      this, [&auth, email_u8, code_u8] { return auth.verify_otp(email_u8, code_u8); },
      [this, generation](const auth::AuthResult& r) {
        // The generation alone is not enough: choosing the link while the check runs keeps the
        // generation but changes the state, and a late acceptance must not undo that choice.
        if (generation != email_generation_ || state_ != State::CodeSent) return;  // address changed meanwhile
        if (r.ok) {
          is_verified_ = true;
          use_link_verification_ = false;
          apply_state(State::VerifiedByCode);
          show_success(tr_key("register.emailVerified", "Email verified!"));
          error_text_->hide();
        } else {
          show_error(Tr::plain(qstr(r.error)));
          confirm_button_->setEnabled(true);
          set_text(confirm_button_, tr_key("register.confirmBtn", "Confirm"));
        }
      },
      [this, generation](const std::string& what) {
        if (generation != email_generation_) return;
        show_error(Tr::plain(qstr(what)));
        confirm_button_->setEnabled(true);
        set_text(confirm_button_, tr_key("register.confirmBtn", "Confirm"));
      });
}

// Back to an editable address. Entering Unverified raises the generation, so the answer to a check
// still running is ignored; name and passwords stay as typed.
void RegisterOverlay::handle_change_email() {
  is_verified_ = false;
  use_link_verification_ = false;
  success_text_->hide();
  error_text_->hide();
  apply_state(State::Unverified);
  email_field_->setFocus();
}

// Sends nothing: it only records the choice, which handle_register later passes on as auto_verify
// = false.
void RegisterOverlay::handle_verify_by_link() {
  is_verified_ = false;
  use_link_verification_ = true;
  apply_state(State::LinkMode);
  show_success(tr_key("register.verifyLinkSent", "A verification link will be sent to your email when the account is created"));
  error_text_->hide();
}

// Creates the account once the address is verified or the link was chosen. The checks run from the
// missing verification through empty fields to unequal passwords, and the first that fails is the
// one reported.
void RegisterOverlay::handle_register() {
  if (is_loading_) return;
  if (!is_verified_ && !use_link_verification_) return show_error(tr_key("register.verifyFirst", "Please verify your email first"));
  // Name, username and e-mail are trimmed, the passwords are not: a blank at either end is part of
  // a password.
  const QString name = name_field_->text().trimmed(), username = username_field_->text().trimmed(),
                email = email_field_->text().trimmed(), password = password_field_->text(),
                confirm = confirm_password_field_->text();
  if (name.isEmpty() || username.isEmpty() || email.isEmpty() || password.isEmpty() || confirm.isEmpty())
    return show_error(tr_key("register.fillAllFields", "Please fill in all fields"));
  if (password != confirm) return show_error(tr_key("register.passwordMismatch", "Passwords do not match"));

  is_loading_ = true;
  update_loading_state();
  error_text_->hide();
  // True after an accepted code, false in link mode. The handlers never leave both flags set, so
  // this one value tells the two ways apart.
  const bool auto_verify = is_verified_;
  auto& auth = auth_;
  const std::string n = name.toStdString(), u = username.toStdString(), e = email.toStdString(),
                    p = password.toStdString();
  run_in_background(
      this, [&auth, n, u, e, p, auto_verify] { return auth.register_user(n, u, e, p, auto_verify); },
      [this, email, password, auto_verify](const auth::AuthResult& r) {
        if (!r.ok) {
          show_error(Tr::plain(qstr(r.error)));
          is_loading_ = false;
          update_loading_state();
          return;
        }
        show_success(Tr::plain(qstr(r.message.value_or("Registration successful"))));
        // The success note stays readable for 1.5 seconds. is_loading_ is still true meanwhile, so
        // a second click cannot register again. With this as context the timer does not fire once
        // the overlay is destroyed.
        QTimer::singleShot(1500, this, [this, email, password, auto_verify] {
          // Set before the success callback, because LoginView asks last_registered_by_link()
          // there to choose its message.
          registered_by_link_ = !auto_verify;
          hide();
          clear_passwords();
          is_verified_ = false;
          use_link_verification_ = false;
          // Must be cleared before update_loading_state(), which would otherwise lock the fields
          // again for the next use.
          is_loading_ = false;
          apply_state(State::Unverified);
          update_loading_state();
          if (on_close_callback_) on_close_callback_();
          // Passes the captured password, since the field was emptied above and may have been
          // emptied earlier by Cancel.
          if (on_success_callback_) on_success_callback_(email, password);
        });
      },
      [this](const std::string& what) {
        show_error(Tr::plain(QStringLiteral("Error: ") + qstr(what)));
        // Frees the form for another try; state_ is unchanged, so an accepted code or the chosen
        // link still counts.
        is_loading_ = false;
        update_loading_state();
      });
}

// The passwords never wait in a hidden form for the next person who opens it.
void RegisterOverlay::clear_passwords() {
  for (QLineEdit* f : {password_field_, confirm_password_field_}) {
    f->clear();
    // The next person's password is not shown as it is typed because the last one looked.
    if (auto* eye = f->findChild<QAction*>(QStringLiteral("revealAction"))) eye->setChecked(false);
  }
}

// Hides the form without stopping a running request, whose answer is still applied. With a code
// sent or accepted the state is kept, and the next opening goes on from there.
void RegisterOverlay::close_overlay() {
  hide();
  clear_passwords();
  // Link mode holds nothing the server knows of: the next opening starts from the address
  // again. A code that was accepted stays accepted.
  if (state_ == State::LinkMode && !is_loading_) {
    // Not reached while an account is being created: apply_state would enable the address field in
    // the middle of the request. A successful registration does this reset itself.
    use_link_verification_ = false;
    success_text_->hide();
    error_text_->hide();
    apply_state(State::Unverified);
  }
  if (on_close_callback_) on_close_callback_();
}

}  // namespace calderix::ui
