// The sign-in screen and the registration overlay, driven like a user against a fake
// account server.
#include <QAction>
#include <QComboBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/login/login_view.h"
#include "ui/login/register_overlay.h"
#include "ui/busy_global_pool.h"
#include "ui/shell_fixture.h"
#include "ui/components/theme.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class LoginTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    make_auth();
    view_ = std::make_unique<LoginView>(*auth_, [this](auth::UserPtr u) { signed_in_.push_back(u); });
    view_->resize(1280, 800);
    view_->show();
  }
  void TearDown() override {
    settle();
    view_.reset();
    ShellTest::TearDown();
  }

  template <typename T = QWidget>
  T* find(const char* name) const {
    T* w = view_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QLineEdit* field(const char* name) const { return find<QLineEdit>(name); }
  QPushButton* button(const char* name) const { return find<QPushButton>(name); }
  QLabel* label(const char* name) const { return find<QLabel>(name); }
  RegisterOverlay* overlay() const { return view_->register_overlay(); }

  static void type(QLineEdit* f, const QString& text) {
    f->clear();
    QTest::keyClicks(f, text);
  }
  static void click(QPushButton* b) {
    ASSERT_TRUE(b->isVisibleTo(b->window()) && b->isEnabled()) << b->objectName().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
  }
  bool message_is(const QString& text, const char* color_key) const {
    QLabel* m = label("messageText");
    return m->isVisible() && m->text() == text && m->styleSheet().contains(color_hex(color_key));
  }

  void fill_form(const QString& email = "new@example.com") {
    click(button("createAccountButton"));
    ASSERT_TRUE(overlay()->isVisible());
    type(field("regNameField"), "Cam Doe");
    type(field("regUsernameField"), "cam");
    type(field("regEmailField"), email);
  }

  void send_code() {
    click(button("verifyButton"));
    WAIT_UNTIL(overlay()->state() == RegisterOverlay::State::CodeSent);
  }

  std::unique_ptr<LoginView> view_;
  std::vector<auth::UserPtr> signed_in_;
};

TEST_F(LoginTest, MissingCredentialsAreRefusedWithoutARequest) {
  click(button("loginButton"));
  EXPECT_TRUE(message_is("Please enter your email and password", "error"));
  type(field("emailField"), "a@example.com");
  QTest::keyClick(field("emailField"), Qt::Key_Return);  // Enter in the e-mail field does nothing
  click(button("loginButton"));
  EXPECT_TRUE(message_is("Please enter your email and password", "error"));
  settle();
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(LoginTest, SignInShowsLoadingThenHandsTheProfileOver) {
  server_.on("POST", std::string(auth::VALIDATE_PATH),
             Answer::json({{"id", "9"}, {"name", "Bea"}, {"username", "bea"}, {"token", "tok-new"}}));
  type(field("emailField"), "bea@example.com");
  type(field("passwordField"), "secret-pw");
  QTest::keyClick(field("passwordField"), Qt::Key_Return);  // Enter signs in
  EXPECT_TRUE(view_->is_loading());
  EXPECT_FALSE(field("emailField")->isEnabled());
  EXPECT_FALSE(field("passwordField")->isEnabled());
  EXPECT_FALSE(button("loginButton")->isEnabled());
  EXPECT_EQ(button("loginButton")->text(), "Signing in...");
  WAIT_UNTIL(!signed_in_.empty());
  ASSERT_NE(signed_in_[0], nullptr);
  EXPECT_EQ(signed_in_[0]->name, "Bea");
  EXPECT_EQ(signed_in_[0]->email, "bea@example.com");
  EXPECT_EQ(store_->get(auth::TOKEN_USER), "tok-new");
  EXPECT_EQ(server_.requests()[0].json()["password"], "secret-pw");
}

TEST_F(LoginTest, FailuresAreShownAndTheFormStaysUsable) {
  struct Case {
    const char* name;
    Answer answer;
    QString shown;
  };
  const Case cases[] = {
      {"server error text", Answer::json({{"error", "Invalid email or password"}}, 401), "Invalid email or password"},
      {"status only", Answer::json(json::object(), 503), "API Error: 503"},
      {"empty object", Answer::json(json::object()), "Unknown response format"},
  };
  view_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("POST", std::string(auth::VALIDATE_PATH), c.answer);
    type(field("emailField"), "bea@example.com");
    type(field("passwordField"), "wrong");
    click(button("loginButton"));
    WAIT_UNTIL(!view_->is_loading());
    // Typing goes straight back into the password field.
    EXPECT_TRUE(field("passwordField")->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), "right");
    EXPECT_EQ(field("passwordField")->text(), "right");
    EXPECT_TRUE(message_is(c.shown, "error")) << label("messageText")->text().toStdString();
    EXPECT_TRUE(field("emailField")->isEnabled());
    EXPECT_TRUE(button("loginButton")->isEnabled());
    EXPECT_EQ(button("loginButton")->text(), "Sign In");
    EXPECT_EQ(field("emailField")->text(), "bea@example.com");
    EXPECT_TRUE(signed_in_.empty());
  }
}

TEST_F(LoginTest, ALateAnswerForAGoneScreenTouchesNothing) {
  server_.on("POST", std::string(auth::VALIDATE_PATH),
             Answer::json({{"error", "nope"}}, 401).after(std::chrono::milliseconds(200)));
  type(field("emailField"), "bea@example.com");
  type(field("passwordField"), "pw");
  click(button("loginButton"));
  view_.reset();  // the screen goes while the sign-in runs
  settle();
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(signed_in_.empty());
}

TEST_F(LoginTest, LanguageChangeRebuildsTheScreenWithEmptyFields) {
  auto* picker = find<QComboBox>("languagePicker");
  ASSERT_GE(picker->count(), 2);
  EXPECT_EQ(picker->currentData().toString(), "en");
  EXPECT_TRUE(picker->currentText().contains("English"));
  type(field("emailField"), "bea@example.com");
  const int vi = picker->findData("vi");
  picker->setCurrentIndex(vi);
  emit picker->activated(vi);
  settle();
  EXPECT_EQ(i18n::get_current_language(), "vi");
  EXPECT_EQ(field("emailField")->text(), "");
  EXPECT_EQ(button("loginButton")->text(), "Đăng nhập");
  EXPECT_EQ(find<QComboBox>("languagePicker")->currentData().toString(), "vi");
  EXPECT_FALSE(overlay()->isVisible());
}

TEST_F(LoginTest, ForgotPasswordPageComesFromTheDeploymentSetting) {
  qputenv("CALDERIX_WEBSITE_URL", "http://127.0.0.1:9/site/");
  EXPECT_EQ(LoginView::forgot_password_url(), "http://127.0.0.1:9/site/forgot-password");
  qunsetenv("CALDERIX_WEBSITE_URL");
  EXPECT_TRUE(LoginView::forgot_password_url().startsWith("https://"));
}

TEST_F(LoginTest, RegistrationByCodeFillsTheSignInForm) {
  server_.on("POST", std::string(auth::SEND_OTP_PATH), Answer::json({{"message", "sent"}}));
  server_.on("POST", std::string(auth::VERIFY_OTP_PATH),
             std::vector<Answer>{Answer::json({{"message", "Invalid OTP"}}, 400), Answer::json({{"ok", true}})});
  server_.on("POST", std::string(auth::CREATE_USER_PATH),
             Answer::json({{"success", true}, {"message", "Welcome aboard"}}, 201));
  fill_form();
  EXPECT_FALSE(button("createButton")->isEnabled());
  send_code();
  EXPECT_EQ(label("successText")->text(), "A verification code was sent to new@example.com");
  EXPECT_TRUE(field("regEmailField")->isReadOnly());
  EXPECT_FALSE(button("verifyButton")->isVisible());
  EXPECT_TRUE(find("codeRow")->isVisible());

  // A code of the wrong length is refused without a request; the field takes at most 6.
  type(field("codeField"), "12345");
  click(button("confirmButton"));
  EXPECT_EQ(label("errorText")->text(), "The code must be exactly 6 characters");
  type(field("codeField"), "1234567");
  EXPECT_EQ(field("codeField")->text(), "123456");

  // Refused once: the row stays open and confirm works again.
  click(button("confirmButton"));
  EXPECT_FALSE(button("confirmButton")->isEnabled());
  EXPECT_EQ(button("confirmButton")->text(), "Checking...");
  WAIT_UNTIL(button("confirmButton")->isEnabled());
  EXPECT_EQ(label("errorText")->text(), "Invalid OTP");
  EXPECT_TRUE(find("codeRow")->isVisible());
  click(button("confirmButton"));
  WAIT_UNTIL(overlay()->state() == RegisterOverlay::State::VerifiedByCode);
  EXPECT_TRUE(find("verifiedMark")->isVisible());
  EXPECT_EQ(label("successText")->text(), "Email verified!");
  EXPECT_TRUE(button("createButton")->isEnabled());

  // Form checks before the request.
  click(button("createButton"));
  EXPECT_EQ(label("errorText")->text(), "Please fill in all fields");
  type(field("regPasswordField"), "pw-123456");
  type(field("regConfirmPasswordField"), "pw-654321");
  click(button("createButton"));
  EXPECT_EQ(label("errorText")->text(), "Passwords do not match");
  type(field("regConfirmPasswordField"), "pw-123456");
  click(button("createButton"));
  EXPECT_EQ(button("createButton")->text(), "Creating account...");
  EXPECT_FALSE(field("regNameField")->isEnabled());
  WAIT_UNTIL(label("successText")->text() == "Welcome aboard");
  WAIT_UNTIL(!overlay()->isVisible());

  EXPECT_EQ(field("emailField")->text(), "new@example.com");
  EXPECT_EQ(field("passwordField")->text(), "pw-123456");
  EXPECT_TRUE(message_is("Account created! Please login.", "success"));
  EXPECT_TRUE(signed_in_.empty());  // a registration never signs in
  json body;
  for (const auto& r : server_.requests())
    if (r.path == auth::CREATE_USER_PATH) body = r.json();
  EXPECT_EQ(body["auto_verify"], true);
  EXPECT_EQ(body["username"], "cam");

  // Opened again: back in Unverified, and a new code works.
  click(button("createAccountButton"));
  EXPECT_EQ(overlay()->state(), RegisterOverlay::State::Unverified);
  EXPECT_FALSE(button("createButton")->isEnabled());
  EXPECT_FALSE(field("regEmailField")->isReadOnly());
  send_code();
  EXPECT_TRUE(button("confirmButton")->isEnabled());
}

// No password waits in a form for the next person: the registration form is emptied of both
// passwords after a success and when it is closed (a next account made in link mode without
// typing one is refused), and the sign-in form's after a sign-in.
TEST_F(LoginTest, FormsKeepNoPasswordAfterASuccessOrAClose) {
  server_.on("POST", std::string(auth::SEND_OTP_PATH), Answer::json({{"message", "sent"}}));
  server_.on("POST", std::string(auth::CREATE_USER_PATH), Answer::json({{"success", true}}, 201));
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "after a success");
    fill_form(closed ? "dan@example.com" : "cara@example.com");
    send_code();
    click(button("verifyByLinkButton"));
    type(field("regPasswordField"), "pw-cara-1");
    type(field("regConfirmPasswordField"), "pw-cara-1");
    // The eye shows what was typed.
    field("regPasswordField")->findChild<QAction*>("revealAction")->setChecked(true);
    ASSERT_EQ(field("regPasswordField")->echoMode(), QLineEdit::Normal);
    if (closed) {
      click(button("cancelButton"));
    } else {
      click(button("createButton"));
      WAIT_UNTIL(!overlay()->isVisible());
    }
    EXPECT_EQ(field("regPasswordField")->text(), "");
    EXPECT_EQ(field("regConfirmPasswordField")->text(), "");
    EXPECT_EQ(field("regPasswordField")->echoMode(), QLineEdit::Password) << "the next password would show as typed";
    // The next person types a name, a username and an address only.
    fill_form("dan@example.com");
    send_code();
    click(button("verifyByLinkButton"));
    const size_t creates = requests_to(auth::CREATE_USER_PATH);
    click(button("createButton"));
    EXPECT_EQ(label("errorText")->text(), "Please fill in all fields");
    EXPECT_EQ(requests_to(auth::CREATE_USER_PATH), creates);
    click(button("cancelButton"));
  }
  for (const auto& r : server_.requests()) {
    if (r.path == auth::CREATE_USER_PATH) {
      EXPECT_EQ(r.json()["email"], "cara@example.com");
    }
  }

  // The sign-in form hands the new address and password over; once signed in, it holds none.
  script_login_ok();
  EXPECT_EQ(field("passwordField")->text(), "pw-cara-1");
  click(button("loginButton"));
  WAIT_UNTIL(signed_in_.size() == 1);
  EXPECT_EQ(field("passwordField")->text(), "");
}

TEST_F(LoginTest, RegistrationByLinkAndAFailedCreation) {
  server_.on("POST", std::string(auth::SEND_OTP_PATH), Answer::json({{"message", "sent"}}));
  server_.on("POST", std::string(auth::CREATE_USER_PATH),
             std::vector<Answer>{Answer::json({{"message", "Email already registered"}}, 409),
                                 Answer::json({{"success", true}}, 201)});
  fill_form("link@example.com");
  send_code();
  click(button("verifyByLinkButton"));
  EXPECT_EQ(overlay()->state(), RegisterOverlay::State::LinkMode);
  EXPECT_TRUE(overlay()->use_link_verification());
  EXPECT_FALSE(find("codeRow")->isVisible());
  // Shown as "Register & Send Link": a single "&" would be eaten as a mnemonic marker.
  EXPECT_EQ(button("createButton")->text(), "Register && Send Link");
  EXPECT_TRUE(QKeySequence::mnemonic(button("createButton")->text()).isEmpty());
  EXPECT_EQ(label("successText")->text(),
            "A verification link will be sent to your email when the account is created");
  type(field("regPasswordField"), "pw-123456");
  type(field("regConfirmPasswordField"), "pw-123456");

  click(button("createButton"));
  WAIT_UNTIL(!overlay()->is_loading());
  EXPECT_EQ(label("errorText")->text(), "Email already registered");
  EXPECT_TRUE(field("regEmailField")->isReadOnly());  // the verified address stays locked
  EXPECT_TRUE(button("createButton")->isEnabled());
  EXPECT_EQ(button("createButton")->text(), "Register && Send Link");

  click(button("createButton"));
  WAIT_UNTIL(!overlay()->isVisible());
  // The account waits for its link: the note says to follow it, not only to sign in.
  EXPECT_TRUE(message_is("Account created! Follow the link sent to link@example.com to verify it, then login.", "success"));
  std::vector<json> creates;
  for (const auto& r : server_.requests())
    if (r.path == auth::CREATE_USER_PATH) creates.push_back(r.json());
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1]["auto_verify"], false);
  EXPECT_EQ(creates[1]["email"], "link@example.com");
}

TEST_F(LoginTest, LinkModeCanBeLeft) {
  server_.on("POST", std::string(auth::SEND_OTP_PATH), Answer::json({{"message", "sent"}}));
  fill_form("typo@exmaple.com");
  send_code();
  click(button("verifyByLinkButton"));
  ASSERT_EQ(overlay()->state(), RegisterOverlay::State::LinkMode);
  EXPECT_TRUE(field("regEmailField")->isReadOnly());
  // The address may be wrong: the way back to it stays open.
  EXPECT_FALSE(button("verifyByLinkButton")->isVisible());
  click(button("changeEmailButton"));
  EXPECT_EQ(overlay()->state(), RegisterOverlay::State::Unverified);
  EXPECT_FALSE(overlay()->use_link_verification());
  EXPECT_FALSE(field("regEmailField")->isReadOnly());
  EXPECT_TRUE(button("verifyButton")->isVisible());
  EXPECT_FALSE(button("createButton")->isEnabled());
  EXPECT_EQ(button("createButton")->text(), "Create Account");

  // Cancel from link mode: the next opening starts from the address again.
  type(field("regEmailField"), "right@example.com");
  send_code();
  click(button("verifyByLinkButton"));
  click(button("cancelButton"));
  click(button("createAccountButton"));
  EXPECT_EQ(overlay()->state(), RegisterOverlay::State::Unverified);
  EXPECT_FALSE(field("regEmailField")->isReadOnly());
  EXPECT_EQ(field("regEmailField")->text(), "right@example.com");
  EXPECT_FALSE(label("successText")->isVisible());
  EXPECT_FALSE(button("createButton")->isEnabled());
  EXPECT_EQ(requests_to(auth::CREATE_USER_PATH), 0u);
}

TEST_F(LoginTest, SignInAnswersWhileQtsOwnPoolIsBusy) {
  // On a one-CPU machine Qt's global pool has one thread; a sign-in queued behind a busy
  // one never answered.
  script_login_ok();
  field("emailField")->setText("bea@example.com");
  field("passwordField")->setText("pw");
  view_->hide();  // painting itself waits for Qt's pool: the very freeze this guards against
  BusyGlobalPool busy;
  button("loginButton")->click();
  WAIT_UNTIL(!signed_in_.empty());
  EXPECT_EQ(signed_in_[0]->name, "Bea Costa");
}

TEST_F(LoginTest, RegistrationChecksAndChangeOfAddress) {
  server_.on("POST", std::string(auth::SEND_OTP_PATH),
             std::vector<Answer>{Answer::json({{"message", "Too many requests"}}, 429), Answer::json({{"message", "sent"}})});
  click(button("createAccountButton"));
  click(button("verifyButton"));
  EXPECT_EQ(label("errorText")->text(), "Please enter your email first");  // even with no name
  type(field("regEmailField"), "x@example.com");
  click(button("verifyButton"));
  EXPECT_EQ(label("errorText")->text(), "Please enter your full name first");
  type(field("regNameField"), "X");
  click(button("verifyButton"));
  EXPECT_EQ(button("verifyButton")->text(), "Sending...");
  WAIT_UNTIL(button("verifyButton")->isEnabled());
  EXPECT_EQ(label("errorText")->text(), "Too many requests");
  EXPECT_EQ(overlay()->state(), RegisterOverlay::State::Unverified);
  EXPECT_FALSE(field("regEmailField")->isReadOnly());
  EXPECT_EQ(button("verifyButton")->text(), "Verify");

  send_code();
  click(button("changeEmailButton"));
  EXPECT_EQ(overlay()->state(), RegisterOverlay::State::Unverified);
  EXPECT_FALSE(field("regEmailField")->isReadOnly());
  EXPECT_FALSE(button("createButton")->isEnabled());
  EXPECT_FALSE(label("successText")->isVisible());

  // Cancel keeps the values for the next opening.
  click(button("cancelButton"));
  EXPECT_FALSE(overlay()->isVisible());
  click(button("createAccountButton"));
  EXPECT_EQ(field("regEmailField")->text(), "x@example.com");
}

// The two notes share one place: never both at once, and neither grows the card or moves
// its buttons. A code belongs to its address: a new address starts with an empty code field.
TEST_F(LoginTest, RegistrationNotesShareOnePlaceAndACodeBelongsToItsAddress) {
  server_.on("POST", std::string(auth::SEND_OTP_PATH), Answer::json({{"message", "sent"}}));
  fill_form("first@example.com");
  settle();
  QWidget* card = find("registerCard");
  QPushButton* verify = button("verifyButton");
  const QRect card_before = card->geometry();
  const QPoint verify_before = verify->mapTo(view_.get(), QPoint(0, 0));
  type(field("regEmailField"), "");
  click(verify);
  settle();  // the layout answers a shown note on the next turn of the event loop
  EXPECT_TRUE(label("errorText")->isVisible());
  EXPECT_EQ(card->geometry(), card_before);
  EXPECT_EQ(verify->mapTo(view_.get(), QPoint(0, 0)), verify_before);

  type(field("regEmailField"), "first@example.com");
  send_code();
  EXPECT_TRUE(label("successText")->isVisible());
  EXPECT_FALSE(label("errorText")->isVisible());
  type(field("codeField"), "12345");
  click(button("confirmButton"));  // too short
  EXPECT_TRUE(label("errorText")->isVisible());
  EXPECT_FALSE(label("successText")->isVisible()) << "the red error and the green note together";

  type(field("codeField"), "123456");
  click(button("changeEmailButton"));
  type(field("regEmailField"), "second@example.com");
  send_code();
  EXPECT_TRUE(field("codeField")->text().isEmpty());
  EXPECT_TRUE(label("successText")->isVisible());
  EXPECT_FALSE(label("errorText")->isVisible());
}

// Once the code row opened, the password fields stay where they are under the pointer:
// after "Email verified!" and after choosing the link instead.
TEST_F(LoginTest, PasswordFieldsStayPutOnceTheCodeWasSent) {
  server_.on("POST", std::string(auth::SEND_OTP_PATH), Answer::json({{"message", "sent"}}));
  server_.on("POST", std::string(auth::VERIFY_OTP_PATH), Answer::json({{"ok", true}}));
  // Link mode first: closing it starts over, while an accepted code stays accepted.
  for (const char* next : {"verifyByLinkButton", "confirmButton"}) {
    SCOPED_TRACE(next);
    fill_form();
    settle();
    auto where = [&](const char* name) { return field(name)->mapTo(view_.get(), QPoint(0, 0)); };
    // The code row appears below the e-mail field: nothing above it moves.
    const QPoint email = where("regEmailField"), title = overlay()->findChild<QLabel*>("registerTitle")->mapTo(view_.get(), QPoint(0, 0));
    send_code();
    settle();
    EXPECT_EQ(where("regEmailField"), email);
    EXPECT_EQ(overlay()->findChild<QLabel*>("registerTitle")->mapTo(view_.get(), QPoint(0, 0)), title);
    const QPoint password = where("regPasswordField"), confirm = where("regConfirmPasswordField");
    const QPoint create = button("createButton")->mapTo(view_.get(), QPoint(0, 0));
    type(field("codeField"), "123456");
    click(button(next));
    WAIT_UNTIL(overlay()->state() != RegisterOverlay::State::CodeSent);
    settle();
    EXPECT_EQ(where("regPasswordField"), password);
    EXPECT_EQ(where("regConfirmPasswordField"), confirm);
    EXPECT_EQ(where("regEmailField"), email);
    EXPECT_EQ(button("createButton")->mapTo(view_.get(), QPoint(0, 0)), create);
    if (std::string(next) == "confirmButton") {
      // No blank band where the code row was: it stays and says the address is verified.
      EXPECT_TRUE(find("codeRow")->isVisible());
      EXPECT_TRUE(find("verifyLinksRow")->isVisible());
      EXPECT_TRUE(field("codeField")->isReadOnly());
      EXPECT_FALSE(button("confirmButton")->isEnabled());
      EXPECT_EQ(button("confirmButton")->text(), "✓ Verified");
      EXPECT_FALSE(button("verifyByLinkButton")->isVisible());
    } else {
      EXPECT_FALSE(field("codeField")->isVisible());
    }
    click(button("cancelButton"));
    settle();
  }
}

}  // namespace
}  // namespace calderix::ui
