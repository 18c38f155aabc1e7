#pragma once
// The sign-in screen: e-mail and password against the account server, the language
// picker, the forgotten-password page in the browser, and the registration overlay.
#include <QWidget>

#include <functional>

#include "ui/components/tr.h"
#include "core/auth/auth_service.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace calderix::ui {

class RegisterOverlay;

class LoginView : public QWidget {
  Q_OBJECT
 public:
  using LoginHandler = std::function<void(auth::UserPtr)>;

  LoginView(auth::AuthService& auth, LoginHandler on_login_success, QWidget* parent = nullptr);

  bool is_loading() const { return is_loading_; }
  RegisterOverlay* register_overlay() const { return overlay_; }

  // The address of the maker's web site's forgotten-password page: CALDERIX_WEBSITE_URL
  // (a deployment setting) followed by "/forgot-password".
  static QString forgot_password_url();

 private:
  void build_ui();
  void update_loading_state();
  void focus_password();
  void show_message(const Tr& text, const char* color_key);

  void handle_login();
  void open_register_dialog();
  void on_reg_close();
  void on_reg_success(const QString& email, const QString& password);
  void on_language_change(int index);

  auth::AuthService& auth_;
  LoginHandler on_login_success_;
  QString email_, password_;
  bool is_loading_ = false;
  // Bumped on every rebuild: a sign-in answer is applied to the controls it started from.
  int build_generation_ = 0;

  QWidget* content_ = nullptr;
  QLineEdit* email_field_ = nullptr;
  QLineEdit* password_field_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* login_button_ = nullptr;
  QComboBox* language_ = nullptr;
  RegisterOverlay* overlay_ = nullptr;
};

}  // namespace calderix::ui
