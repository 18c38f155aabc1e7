#pragma once
// The settings dialog opened from the sidebar's user card: password change on the account
// server, Google Cloud and AI service keys, and custom AI APIs. Every key lives in the
// credential store; the custom API list file holds no key.
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/components/tr.h"
#include "core/auth/auth_service.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

namespace calderix::ui {

struct CustomAiApi {
  std::string name;
  std::string api_key;
  std::string endpoint;
  std::string description;
  bool has_name = true;  // false: the stored entry had no name, so the card says "Custom API #n"
  std::string id{};  // names the key in the credential store; empty: given one at the next save
};

struct SettingsLoadedKeys;

struct SettingsDialogOptions {
  std::string account_base_url;                   // empty: the account server's address
  std::optional<std::filesystem::path> cache_dir;  // empty: the studio's cache folder
  std::chrono::milliseconds password_timeout{10'000};
  // The picture's file picker; "" = cancelled. Null: the toolkit's file dialog.
  std::function<QString(QWidget* parent)> pick_avatar;
  // The signed-in user now, read at each use: a session check that answers while the dialog
  // is open brings the token the store holds. Null: the token given when it was built.
  std::function<auth::UserPtr()> signed_in_user;
};

class SettingsDialog : public QDialog {
 public:
  using Options = SettingsDialogOptions;
  SettingsDialog(QWidget* parent, std::string username, std::optional<std::string> token,
                 std::map<std::string, std::string> user_data, Options options = {});

  // The password card's button.
  void change_password(const QString& current, const QString& next, const QString& confirm);
  // The save button: the changed keys and the custom API list are written on the I/O pool;
  // the button and the message say how it went (an error when a write failed).
  void save_settings();
  bool saving() const { return saving_; }
  // Whether the last save wrote everything.
  bool last_save_ok() const { return last_save_ok_; }
  enum class KeysState { loading, loaded, failed };
  KeysState keys_state() const { return keys_state_; }
  QString message() const;
  // The picture card's buttons. The picture lives only while the dialog is open.
  void upload_avatar();
  void remove_avatar();
  const std::optional<QString>& avatar_path() const { return avatar_local_path_; }
  bool password_busy() const { return password_busy_; }

  std::map<std::string, std::string>& keys() { return keys_; }
  std::vector<CustomAiApi>& custom_apis() { return custom_; }
  void rebuild();

  // The credential-store name of a custom API's key.
  // The credential-store entry of a custom API's key.
  static std::string custom_key_name(const std::string& api_id);

 private:
  void load();
  // A tab's keys as read: taken, and that tab alone built again.
  void take_tab_keys(bool google, const SettingsLoadedKeys& part);
  void finish_loading();
  KeysState tab_state(bool google) const { return tab_state_[google ? 0 : 1]; }
  bool any_tab_read() const { return tab_state_[0] != KeysState::loading || tab_state_[1] != KeysState::loading; }
  void rebuild_key_tab(bool google);
  void rebuild_key_tabs();
  void drop_removed_elsewhere(const std::vector<std::string>& ids, const std::vector<CustomAiApi>& saved);
  // `failed`: what could not be saved, each "item: why".
  void show_save_outcome(const std::vector<QString>& failed);
  QWidget* build_profile();
  QWidget* build_keys(bool google);
  QFrame* build_key_card(std::size_t field);  // index into the list of key fields
  QFrame* build_custom_api_card(std::size_t i);
  // The note left of the buttons in `kind` (a COLORS key: "success", "error", "accent_blue"...).
  void show_message(const Tr& text, const QString& kind);
  void clear_message();
  void set_password_busy(bool on);

  std::string username_;
  std::optional<std::string> token_;
  std::map<std::string, std::string> user_data_;
  Options options_;
  std::filesystem::path cache_dir_;
  std::map<std::string, std::string> keys_;
  std::vector<CustomAiApi> custom_;
  std::filesystem::path custom_file_;  // the signed-in account's list
  std::vector<std::string> custom_problems_;  // members of the list at their defaults
  std::filesystem::path custom_problems_file_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> custom_unreadable_;  // lists that do not parse, and their copies
  std::vector<std::string> loaded_custom_ids_;
  // The custom API list as read or last written: a save writes the list only when it differs.
  std::vector<CustomAiApi> loaded_custom_;
  // The store of the account the dialog was opened for, and what it holds as last read or
  // written; names and ids it did not answer for are neither shown nor written.
  std::shared_ptr<SecretStore> store_ = secret_store();
  KeysState keys_state_ = KeysState::loading;
  std::array<KeysState, 2> tab_state_{KeysState::loading, KeysState::loading};  // Google Cloud, AI APIs
  // The tab shown now, read by the loader before each key it reads.
  std::shared_ptr<std::atomic<int>> shown_tab_ = std::make_shared<std::atomic<int>>(0);
  std::map<std::string, std::string> stored_keys_;
  std::set<std::string> unread_keys_;
  std::map<std::string, std::string> stored_custom_;
  std::set<std::string> custom_unread_;
  bool saving_ = false;
  bool last_save_ok_ = false;
  bool password_busy_ = false;
  std::optional<QString> avatar_local_path_;

  QTabWidget* tabs_ = nullptr;
  std::vector<QPushButton*> tab_buttons_;  // the side tab bar
  QPushButton* save_btn_ = nullptr;
  QPointer<QPushButton> update_btn_;  // the password card's button of the last rebuild
  QLabel* message_ = nullptr;
};

// The seam of the main control: opens the dialog for the signed-in user, read from
// `signed_in_user` when it opens and again at each use.
void open_settings_dialog(QWidget* parent, const std::function<auth::UserPtr()>& signed_in_user);

}  // namespace calderix::ui
