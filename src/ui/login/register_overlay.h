#pragma once
// The registration overlay over the sign-in screen: name, username, e-mail verified by a
// one-time code or (chosen after a code was sent) by a link mailed on creation, password
// twice. A successful registration hands e-mail and password back; it never signs in.
#include <QWidget>

#include <functional>

#include "ui/components/tr.h"

namespace calderix::auth {
class AuthService;
}

class QFrame;
class QLabel;
class QVBoxLayout;
class QLineEdit;
class QPushButton;

namespace calderix::ui {

class RegisterOverlay : public QWidget {
  Q_OBJECT
 public:
  enum class State { Unverified, CodeSent, VerifiedByCode, LinkMode };

  // Built hidden, covering `parent` (the sign-in screen's stack).
  RegisterOverlay(auth::AuthService& auth, std::function<void()> on_close,
                  std::function<void(const QString& email, const QString& password)> on_success,
                  QWidget* parent);

  // Shows the overlay with a short fade-in; the form keeps its values and state.
  void open();

  State state() const { return state_; }
  bool is_verified() const { return is_verified_; }
  bool use_link_verification() const { return use_link_verification_; }
  // The last account created waits for its e-mail link to be followed.
  bool last_registered_by_link() const { return registered_by_link_; }
  bool is_loading() const { return is_loading_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_form();
  // The card's top stays where it is whichever rows show: it sits where the tallest form
  // (every row shown) would be centred, so rows appearing push only what is below them.
  void place_card();
  void apply_state(State state);
  void update_loading_state();
  void clear_passwords();
  void show_error(const Tr& text);
  void show_success(const Tr& text);
  Tr create_text() const;

  void handle_send_otp();
  void handle_confirm_otp();
  void handle_change_email();
  void handle_verify_by_link();
  void handle_register();
  void close_overlay();

  auth::AuthService& auth_;
  std::function<void()> on_close_callback_;
  std::function<void(const QString&, const QString&)> on_success_callback_;

  State state_ = State::Unverified;
  bool is_verified_ = false;
  bool use_link_verification_ = false;
  bool registered_by_link_ = false;
  bool is_loading_ = false;
  bool sending_ = false;
  // Bumped whenever the address may change, so a code answer for an older one is dropped.
  int email_generation_ = 0;

  QFrame* card_ = nullptr;
  QVBoxLayout* outer_ = nullptr;
  QLineEdit* name_field_ = nullptr;
  QLineEdit* username_field_ = nullptr;
  QLineEdit* email_field_ = nullptr;
  QPushButton* verify_button_ = nullptr;
  QLabel* verified_mark_ = nullptr;
  QWidget* code_row_ = nullptr;
  QLineEdit* code_field_ = nullptr;
  QPushButton* confirm_button_ = nullptr;
  QWidget* links_row_ = nullptr;
  QPushButton* change_email_button_ = nullptr;
  QPushButton* by_link_button_ = nullptr;
  QLineEdit* password_field_ = nullptr;
  QLineEdit* confirm_password_field_ = nullptr;
  QLabel* error_text_ = nullptr;
  QLabel* success_text_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QPushButton* create_button_ = nullptr;
};

}  // namespace calderix::ui
