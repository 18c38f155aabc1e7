#pragma once
// The root control of the window: the sign-in gate, the sidebar with the ten screens, the
// navigation between them (kept screens survive every layout rebuild; sheets, workflow and
// api_manager are built anew on each visit), the interface language, sign-out, the
// session check at mount and the hand-off of the saved Firebase settings.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/auth/auth_service.h"
#include "ui/components/navigator.h"
#include "ui/components/tr.h"

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QToolButton;
class QVariantAnimation;

namespace calderix::bots {
class BotRunService;
}

namespace calderix::ui {

class LoginView;

struct NavEntry {
  const char* key;
  const char* icon;       // Material icon name
  const char* label_key;  // translation key
  const char* label_default;
  bool kept;
};

// What a screen is built from. The user is null while nobody is signed in; sheets,
// workflow and api_manager take their parts of it (empty texts without a user).
struct ScreenContext {
  Navigator& navigator;
  auth::UserPtr user;  // as the screen was built: name, username, e-mail
  // The signed-in user now, read at each use: the session check of a restored session
  // replaces the profile with one that holds the token read from the store.
  std::function<auth::UserPtr()> signed_in_user;
};
using ScreenFactory = std::function<QWidget*(const ScreenContext& context, QWidget* parent)>;

// Receives the saved Firebase settings (set_firebase_config of the Firebase client): each
// argument is given only when it is not empty.
using FirebaseConfigSink =
    std::function<void(std::optional<std::string> api_key, std::optional<std::string> database_url)>;

class MosswickApp : public QWidget, public Navigator {
  Q_OBJECT
 public:
  struct Options {
    auth::AuthService* auth = nullptr;       // null: AuthService::instance()
    FirebaseConfigSink set_firebase_config;  // null: nothing receives the settings yet
    // Opens the settings dialog for the signed-in user, read through the function given (the
    // one profile, at each use); null: the user card does nothing.
    std::function<void(QWidget* parent, const std::function<auth::UserPtr()>& signed_in_user)> open_settings;
    // Screens by navigation key, on top of the built-in ones; a key without a factory
    // shows an empty content area.
    std::map<QString, ScreenFactory> screens;
    // Mount hooks by navigation key, run on the kept screen after each switch to it. A
    // screen without one here is asked through a slot or Q_INVOKABLE "did_mount()".
    std::map<QString, std::function<void(QWidget*)>> mount_hooks;
    // Where bots run (the close question names their runs); null: the process-wide service.
    bots::BotRunService* bot_runs = nullptr;
  };

  explicit MosswickApp(QWidget* parent = nullptr);
  MosswickApp(Options options, QWidget* parent);
  ~MosswickApp() override;

  static const std::vector<NavEntry>& navigation_table();
  // The names of the bots whose runs go on, in name order.
  QStringList running_bots(bool accounts_only = false) const;
  std::vector<std::string> running_bot_ids(bool accounts_only) const;

  // Navigator
  void switch_view(const QString& key) override;
  void drop_cached_view(const QString& key) override;
  void session_set(const QString& key, const QVariant& value) override;
  QVariant session_get(const QString& key) const override;
  void session_remove(const QString& key) override;
  std::shared_ptr<void> kept_state(const QString& key, const std::function<std::shared_ptr<void>()>& make) override;

  // Run once when the control is attached to the window: with a restored session, checks
  // it and hands the saved Firebase settings on. Also run by the first show.
  void did_mount();

  void set_screen_factory(const QString& key, ScreenFactory factory);

  // Before a sign-out or the window's close: with an unsaved canvas, a job still running or
  // work held only in memory, asks Save / Discard / Cancel, naming each (Save writes the
  // canvas first; Discard stops the editor's runs). True: go on.
  bool confirm_leaving(bool closing);

  // State, for the window and tests.
  const QString& current_view() const { return current_view_; }
  bool sidebar_collapsed() const { return sidebar_collapsed_; }
  int sidebar_target_width() const;
  auth::UserPtr user() const { return user_; }
  bool signed_in() const { return user_ != nullptr; }
  // The one profile every screen and dialog reads the signed-in user from: the account
  // service's, which the session check and every later read of the saved session renew.
  // A restored session whose token the keyring held back at the check is checked again
  // here, in the background, so the next use has it.
  auth::UserPtr signed_in_user();
  LoginView* login_view() const;
  QWidget* current_screen() const { return current_screen_; }
  QWidget* cached_view(const QString& key) const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void set_only_child(QWidget* child);
  LoginView* make_login_view();
  QWidget* build_layout();
  QWidget* build_sidebar();
  QWidget* build_sidebar_header(QWidget* sidebar);
  QWidget* build_language_row(QWidget* sidebar);
  QWidget* build_user_card(QWidget* sidebar);
  QWidget* build_content();
  QWidget* nav_button(const NavEntry& entry, bool with_status);
  QLabel* create_nav_label(const Tr& label, bool is_active, QWidget* parent, int room);
  QWidget* get_view(const QString& key, QWidget* parent);
  void drop_kept_screens(bool keep_running_work = false);
  static bool has_running_work(const QWidget* view);
  void rebuild_layout();
  void run_mount_hook(const QString& key);
  void show_api_state(bool running);
  void apply_collapsed(bool animate);

  void toggle_sidebar();
  void on_language_change(int index);
  void open_settings_dialog();
  // A run started from the workflow editor goes on (shown, or held while the user is elsewhere).
  bool editor_run_going();
  void stop_editor_runs();
  void handle_logout();
  void sign_out();
  void on_login_success(auth::UserPtr user);
  void validate_session_async();
  void init_firebase_async();

  Options options_;
  auth::AuthService& auth_service_;
  auth::UserPtr user_;
  bool restored_session_ = false;
  // The keyring did not answer the session check at start: told in a banner above the
  // screens until the user closes it (a passing note is easily missed while keys load).
  bool keyring_notice_ = false;
  // The last session check could not read the token; one check at a time runs.
  bool token_unread_ = false;
  bool check_running_ = false;
  QWidget* build_keyring_banner(QWidget* parent);
  bool mounted_ = false;
  QString current_view_ = QStringLiteral("home");
  bool sidebar_collapsed_ = false;
  std::map<QString, QPointer<QWidget>> views_cache_;
  QVariantMap session_;
  std::map<QString, std::shared_ptr<void>> kept_states_;

  QHBoxLayout* root_ = nullptr;
  QPointer<QWidget> child_;
  QWidget* shelf_ = nullptr;  // hidden parent of kept screens that are not shown
  QPointer<QWidget> current_screen_;

  // What the collapse toggle changes in the sidebar last built.
  QPointer<QFrame> sidebar_;
  QPointer<QWidget> header_row_, logo_row_, language_row_, user_details_, logout_row_, user_card_;
  QPointer<QLabel> product_name_, logout_label_;
  QPointer<QToolButton> toggle_button_;
  std::vector<QPointer<QLabel>> nav_labels_;
  std::vector<QPointer<QWidget>> nav_entries_;
  QPointer<QLabel> api_dot_;
  QPointer<QVariantAnimation> width_animation_;
};

}  // namespace calderix::ui
