/*
 * Builds the sign-in form in code and carries what is typed there to the account service on a
 * background call. The controls hang under one content widget that is replaced whole after a
 * language switch, while the loading flag and the build counter belong to the view and survive. A
 * sign-in answer clears the loading flag, then either hands the signed-in user to the success
 * handler or, if the form it started from is still shown, reports the error there. The
 * registration overlay lies over the form and hands back an address and password that fill it.
 */
#include "ui/login/login_view.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "core/util/http_client.h"
#include "ui/components/async_call.h"
#include "ui/components/widgets.h"
#include "ui/components/texts.h"
#include "ui/login/register_overlay.h"
#include "ui/components/theme.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {
namespace {

constexpr std::string_view DEFAULT_WEBSITE_URL = "https://calderix.app";

}  // namespace

QString LoginView::forgot_password_url() {
  // All trailing slashes go before the path is added, so a base ending in two of them still yields
  // one in front of "forgot-password". The empty() test comes first because back() must not be
  // called on an empty string.
  std::string base = http::service_url("website", DEFAULT_WEBSITE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return qstr(base + "/forgot-password");
}

// auth is kept by reference and used from background calls, so it must outlive the view and any
// sign-in still running. The layout has to exist before build_ui, which reaches it through
// layout().
LoginView::LoginView(auth::AuthService& auth, LoginHandler on_login_success, QWidget* parent)
    : QWidget(parent), auth_(auth), on_login_success_(std::move(on_login_success)) {
  setObjectName("loginView");
  // A QWidget subclass paints a style sheet background only with this attribute set; the
  // #loginView selector keeps the colour off the child widgets.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#loginView { background: %1; }").arg(color_hex("bg_dark")));
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  build_ui();
}

// Makes a fresh set of controls and points the members at them: the first call brings the counter
// to 1, a language switch to 2. Typed text is lost on a rebuild, but a running sign-in is not:
// is_loading_ is left alone and applied to the new controls by the last line.
void LoginView::build_ui() {
  ++build_generation_;
  if (content_) {
    // Built again from the language picker's own signal: the old controls go later.
    content_->hide();
    // Taken out at once, or the old form would share the room with the new one until the event
    // loop deletes it. The old overlay is its child and goes with it.
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  // The new fields start empty without sending textChanged, so these copies are emptied by hand.
  email_.clear();
  password_.clear();

  content_ = new QWidget(this);
  content_->setObjectName("loginContent");
  layout()->addWidget(content_);

  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Together with the stretch after the card this centres the column vertically.
  column->addStretch(1);

  // Logo block.
  auto* logo = new QLabel(content_);
  logo->setObjectName("loginLogo");
  logo->setPixmap(logo_pixmap(100, 10));
  logo->setFixedSize(100, 100);
  column->addWidget(logo, 0, Qt::AlignHCenter);
  column->addSpacing(8);
  auto* product = new QLabel(QStringLiteral("Calderix"), content_);
  product->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: bold; color: %1; background: transparent;")
                             .arg(color_hex("text_primary")));
  column->addWidget(product, 0, Qt::AlignHCenter);
  column->addSpacing(20);

  // The card.
  auto* card = new QFrame(content_);
  card->setObjectName("loginCard");
  card->setFixedWidth(450);
  card->setStyleSheet(QStringLiteral("#loginCard { background: %1; border-radius: 14px; }"
                                     "QLabel { background: transparent; }")
                          .arg(color_hex("bg_card")));
  add_card_shadow(card);
  auto* form = new QVBoxLayout(card);
  form->setContentsMargins(24, 24, 24, 24);
  form->setSpacing(16);

  auto* welcome = keyed<QLabel>(tr_key("login.welcome", "Welcome back"), card);
  welcome->setObjectName("welcomeText");
  welcome->setAlignment(Qt::AlignCenter);
  welcome->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600; color: %1;").arg(color_hex("text_primary")));
  auto* subtitle = keyed<QLabel>(tr_key("login.subtitle", "Sign in to continue to your studio"), card);
  subtitle->setAlignment(Qt::AlignCenter);
  subtitle->setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(color_hex("text_secondary")));
  auto* heading = new QVBoxLayout();
  heading->setSpacing(4);
  heading->addWidget(welcome);
  heading->addWidget(subtitle);
  form->addLayout(heading);

  email_field_ = make_text_field(tr_key("login.email", "Email"), card);
  email_field_->setObjectName("emailField");
  password_field_ = make_password_field(tr_key("login.password", "Password"), card);
  password_field_->setObjectName("passwordField");
  form->addWidget(email_field_);
  form->addWidget(password_field_);

  auto* forgot_row = new QHBoxLayout();
  forgot_row->addStretch(1);
  auto* forgot = make_text_button(tr_key("login.forgotPassword", "Forgot password?"), "accent_blue", card);
  forgot->setObjectName("forgotPasswordButton");
  forgot_row->addWidget(forgot);
  form->addLayout(forgot_row);

  message_ = new QLabel(card);
  message_->setObjectName("messageText");
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignCenter);
  message_->hide();
  form->addWidget(message_);

  login_button_ = make_primary_button(tr_key("login.loginBtn", "Sign In"), card);
  login_button_->setObjectName("loginButton");
  login_button_->setFixedSize(400, 45);
  form->addWidget(login_button_, 0, Qt::AlignHCenter);

  language_ = new QComboBox(card);
  language_->setObjectName("languagePicker");
  language_->setFixedWidth(160);
  language_->setStyleSheet(QStringLiteral("QComboBox { background: %1; border: 1px solid %2; border-radius: 6px;"
                                          " padding: 4px 8px; font-size: 14px; color: %3; }"
                                          "QComboBox:focus { border: 1px solid %4; }"
                                          "QComboBox::drop-down { border: none; width: 22px; background: transparent; }"
                                          "QComboBox QAbstractItemView { background: %5; color: %3;"
                                          " selection-background-color: %4; }")
                               .arg(color_hex("bg_primary"), color_hex("bg_hover"), color_hex("text_primary"),
                                    color_hex("accent_purple"), color_hex("bg_card")));
  const std::string current = i18n::get_current_language();
  // Stays -1 when the current language is not in the list; the picker then shows the placeholder
  // set below instead of a wrong entry.
  int current_index = -1;
  for (const auto& lang : i18n::get_available_languages()) {
    language_->addItem(qstr(lang.flag + " " + lang.name), qstr(lang.code));
    if (lang.code == current) current_index = language_->count() - 1;
  }
  language_->setPlaceholderText(QStringLiteral("🌐"));
  language_->setCurrentIndex(current_index);
  add_dropdown_arrow(language_);
  form->addWidget(language_, 0, Qt::AlignHCenter);

  auto* new_user_row = new QHBoxLayout();
  new_user_row->setSpacing(4);
  new_user_row->addStretch(1);
  auto* new_user = keyed<QLabel>(tr_key("login.newUser", "New here?"), card);
  new_user->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(color_hex("text_secondary")));
  auto* create = make_text_button(tr_key("login.createAccount", "Create an account"), "accent_purple", card);
  create->setObjectName("createAccountButton");
  new_user_row->addWidget(new_user);
  new_user_row->addWidget(create);
  new_user_row->addStretch(1);
  form->addLayout(new_user_row);

  column->addWidget(card, 0, Qt::AlignHCenter);
  column->addStretch(1);

  // A child of content_ but in no layout, so it can cover the whole form; it follows the size of
  // content_ through an event filter.
  overlay_ = new RegisterOverlay(
      auth_, [this] { on_reg_close(); },
      [this](const QString& e, const QString& p) { on_reg_success(e, p); }, content_);

  connect(email_field_, &QLineEdit::textChanged, this, [this](const QString& v) { email_ = v; });
  connect(password_field_, &QLineEdit::textChanged, this, [this](const QString& v) { password_ = v; });
  // Enter in the password field signs in; Enter in the e-mail field does nothing.
  connect(password_field_, &QLineEdit::returnPressed, this, &LoginView::handle_login);
  connect(login_button_, &QPushButton::clicked, this, &LoginView::handle_login);
  connect(forgot, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(QUrl(LoginView::forgot_password_url())); });
  connect(create, &QPushButton::clicked, this, &LoginView::open_register_dialog);
  // activated comes from the user's choice, not from setCurrentIndex, so filling the picker cannot
  // set off another rebuild. It also comes when the current entry is picked again, which
  // on_language_change ignores.
  connect(language_, &QComboBox::activated, this, &LoginView::on_language_change);
  update_loading_state();
}

// Locks or frees the fields and the button from is_loading_ alone. The language picker stays
// usable, which is why a rebuild can happen while a sign-in runs.
void LoginView::update_loading_state() {
  email_field_->setEnabled(!is_loading_);
  password_field_->setEnabled(!is_loading_);
  login_button_->setEnabled(!is_loading_);
  set_text(login_button_, is_loading_ ? tr_key("login.authenticating", "Signing in...") : tr_key("login.loginBtn", "Sign In"));
}

void LoginView::show_message(const Tr& text, const char* color_key) {
  set_text(message_, text);
  message_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(color_hex(color_key)));
  message_->show();
}

// Runs one sign-in at a time; an empty field is answered on the spot without asking the account
// service. The worker gets its own copies of the two strings, so it reads no widget.
void LoginView::handle_login() {
  if (is_loading_) return;
  email_ = email_field_->text();
  password_ = password_field_->text();
  if (email_.isEmpty() || password_.isEmpty()) {
    show_message(tr_key("login.pleaseEnterCredentials", "Please enter your email and password"), "error");
    return;
  }
  is_loading_ = true;
  update_loading_state();
  message_->hide();

  // Example: the form is build 1 and the user picks another language while signing in, which makes
  // build 2. The answer still carries 1: it frees the new controls, since is_loading_ belongs to
  // the view, but its error message and focus change are dropped.
  const int generation = build_generation_;
  auto& auth = auth_;
  const std::string email = email_.toStdString(), password = password_.toStdString();
  run_in_background(
      this, [&auth, email, password] { return auth.login(email, password); },
      [this, generation, &auth](const auth::AuthResult& r) {
        is_loading_ = false;
        update_loading_state();
        if (r.ok) {
          // Signed in: the password is not kept in a form that may be shown again.
          password_.clear();
          password_field_->clear();
          // The main control replaces this screen; nothing here is touched afterwards.
          if (on_login_success_) on_login_success_(auth.user());
          return;
        }
        if (generation == build_generation_) {
          show_message(Tr::plain(qstr(r.error)), "error");
          focus_password();
        }
      },
      [this, generation](const std::string& what) {
        // The flag must be cleared on this path too, or handle_login would turn away every later
        // attempt.
        is_loading_ = false;
        update_loading_state();
        if (generation == build_generation_) {
          show_message(tr_key("login.errorOccurred", "An error occurred: ") + qstr(what), "error");
          focus_password();
        }
      });
}

void LoginView::focus_password() {
  // The fields were disabled while signing in, which took the focus away: give it back where
  // the user most likely retypes.
  password_field_->setFocus(Qt::OtherFocusReason);
  password_field_->selectAll();
}

void LoginView::open_register_dialog() { overlay_->open(); }

// Nothing to restore here: the overlay hides itself before it calls this, and the form below was
// never changed.
void LoginView::on_reg_close() {}

// Fills the form with the new account's data, so that the user only has to press the sign-in
// button. The overlay calls this after on_reg_close.
void LoginView::on_reg_success(const QString& email, const QString& password) {
  email_ = email;
  password_ = password;
  email_field_->setText(email);
  password_field_->setText(password);
  // An account made in link mode is not verified until its e-mail link was followed.
  if (overlay_->last_registered_by_link())
    show_message(tr_key("login.accountCreatedFollowLink", "Account created! Follow the link sent to %1 to verify it, then login.")
                     .arg(email),
                 "success");
  else
    show_message(tr_key("login.accountCreated", "Account created! Please login."), "success");
}

// An unknown entry, the language already in use or a refused switch leaves the form and its typed
// text as they are; only a real switch rebuilds it.
void LoginView::on_language_change(int index) {
  const QString code = language_->itemData(index).toString();
  if (code.isEmpty() || code.toStdString() == i18n::get_current_language()) return;
  if (!i18n::set_language(code.toStdString())) return;
  build_ui();
}

}  // namespace calderix::ui
