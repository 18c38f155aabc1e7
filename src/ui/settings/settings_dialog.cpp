#include "ui/settings/settings_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/auth/account_server.h"
#include "core/config.h"
#include "core/theme.h"
#include "core/util/http_client.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/secrets.h"
#include "ui/components/async_call.h"
#include "ui/components/texts.h"

namespace calderix::ui {

namespace {

struct KeyField {
  const char* name;
  const char* label_key;
  const char* label;
  bool google;
  bool multiline;
};

// Tab order of the fields; saving follows the order below.
const KeyField kFields[] = {
    {"gemini_api_key", "settings.googleCloud.geminiApi", "Gemini API Key", true, false},
    {"youtube_api_key", "settings.googleCloud.youtubeApi", "YouTube Data API Key", true, false},
    {"oauth_client_id", "settings.googleCloud.oauthClientId", "OAuth Client ID", true, false},
    {"storage_credentials", "settings.googleCloud.cloudStorage", "Cloud Storage Credentials", true, true},
    {"drive_credentials", "settings.googleCloud.googleDrive", "Google Drive Credentials", true, true},
    {"google_gemini", "settings.aiApis.googleGemini", "Google Gemini", false, false},
    {"deepseek", "settings.aiApis.deepseek", "DeepSeek", false, false},
    {"cohere", "settings.aiApis.cohere", "Cohere", false, false},
    {"openai_chatgpt", "settings.aiApis.openaiChatgpt", "OpenAI ChatGPT", false, false},
    {"anthropic_claude", "settings.aiApis.anthropicClaude", "Anthropic Claude", false, false},
};
const char* const kSaveOrder[] = {"gemini_api_key", "storage_credentials", "youtube_api_key",
                                  "drive_credentials", "oauth_client_id", "oauth_client_secret",
                                  "google_gemini", "openai_chatgpt", "deepseek",
                                  "anthropic_claude", "cohere"};

QString s_text(const char* key, const char* english) { return tr_text(key, english); }

}  // namespace

std::string SettingsDialog::custom_key_name(const std::string& api_name) { return "custom_ai_api:" + api_name; }

SettingsDialog::SettingsDialog(QWidget* parent, std::string username, std::optional<std::string> token,
                               std::map<std::string, std::string> user_data, Options options)
    : QDialog(parent), username_(std::move(username)), token_(std::move(token)),
      user_data_(std::move(user_data)), options_(std::move(options)) {
  cache_dir_ = options_.cache_dir ? *options_.cache_dir : config::cache_dir();
  setModal(true);
  setWindowTitle(s_text("settings.title", "Settings"));
  resize(900, 700);
  load();
  auto* l = new QVBoxLayout(this);
  tabs_ = new QTabWidget;
  l->addWidget(tabs_, 1);
  message_ = new QLabel;
  message_->setObjectName(QStringLiteral("settingsMessage"));
  message_->hide();
  l->addWidget(message_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* close = new QPushButton(s_text("settings.buttons.close", "Close"));
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  save_btn_ = new QPushButton(s_text("settings.buttons.saveAll", "Save All"));
  save_btn_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;padding:12px 20px;border-radius:8px;}")
                               .arg(qstr(theme::color("accent_blue"))));
  connect(save_btn_, &QPushButton::clicked, this, [this] { save_settings(); });
  row->addWidget(close);
  row->addWidget(save_btn_);
  l->addLayout(row);
  rebuild();
}

void SettingsDialog::load() {
  auto store = secret_store();
  std::filesystem::path legacy = cache_dir_ / "api_keys.json";
  json_store::json old = json_store::load_object(legacy);
  bool legacy_changed = false;
  std::vector<std::string> names;
  for (const auto& f : kFields) names.emplace_back(f.name);
  names.emplace_back("oauth_client_secret");
  for (const auto& name : names) {
    auto read = store->read(name);
    if (!read.ok()) {
      log::console("Error loading API key " + name + ": " + read.error);
      keys_[name] = "";
      continue;
    }
    if (!read.value && old.contains(name) && old[name].is_string() && !old[name].get<std::string>().empty()) {
      std::string value = old[name].get<std::string>();
      auto res = store->set(name, value);
      if (res.ok) {
        old.erase(name);
        legacy_changed = true;
      } else {
        log::console("Error saving API key " + name + ": " + res.error);
      }
      keys_[name] = value;
      continue;
    }
    keys_[name] = read.value.value_or("");
  }
  if (legacy_changed || (std::filesystem::exists(legacy) && old.empty())) {
    // The old file goes only once nothing in it is left unstored.
    bool any_left = false;
    for (auto it = old.begin(); it != old.end(); ++it) {
      if (it.value().is_string() && !it.value().get<std::string>().empty()) any_left = true;
    }
    std::error_code ec;
    if (!any_left) std::filesystem::remove(legacy, ec);
    else json_store::write(legacy, old);
  }

  std::filesystem::path custom_path = cache_dir_ / "custom_ai_apis.json";
  if (std::filesystem::exists(custom_path)) {
    auto r = json_store::read(custom_path, json_store::json::array());
    bool rewrite = false;
    if (!r.value.is_array()) {
      log::console("Error loading custom APIs: not a list");
    } else {
      for (auto& e : r.value) {
        if (!e.is_object()) continue;
        CustomAiApi api;
        api.name = e.value("name", "");
        api.endpoint = e.value("endpoint", "");
        api.description = e.value("description", "");
        std::string in_file = e.value("api_key", "");
        if (!in_file.empty()) {
          if (store->set(custom_key_name(api.name), in_file).ok) {
            e["api_key"] = "";
            rewrite = true;
          }
          api.api_key = in_file;
        } else {
          api.api_key = store->read(custom_key_name(api.name)).value.value_or("");
        }
        loaded_custom_names_.push_back(api.name);
        custom_.push_back(std::move(api));
      }
      if (rewrite) json_store::write(custom_path, r.value, {2, true});
    }
  }
}

void SettingsDialog::show_message(const QString& text, const QString& kind) {
  std::string_view key = kind == "success" ? "success" : kind == "error" ? "error" : kind == "warning" ? "warning" : "accent_blue";
  message_->setText(text);
  message_->setStyleSheet(QStringLiteral("QLabel{background:%1;color:white;padding:8px;border-radius:6px;}")
                              .arg(qstr(theme::color(key))));
  message_->show();
}

QString SettingsDialog::message() const { return message_->text(); }

void SettingsDialog::rebuild() {
  int current = tabs_->currentIndex();
  while (tabs_->count() > 0) {
    QWidget* w = tabs_->widget(0);
    tabs_->removeTab(0);
    w->deleteLater();
  }
  tabs_->addTab(build_profile(), s_text("settings.tabs.profile", "Profile"));
  tabs_->addTab(build_keys(true), s_text("settings.tabs.googleCloud", "Google Cloud"));
  tabs_->addTab(build_keys(false), s_text("settings.tabs.aiApis", "AI APIs"));
  if (current >= 0) tabs_->setCurrentIndex(current);
}

QWidget* SettingsDialog::build_profile() {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  auto* info = new QFormLayout;
  auto name_it = user_data_.find("display_name");
  auto* name = new QLineEdit(qstr(name_it != user_data_.end() && !name_it->second.empty() ? name_it->second : username_));
  auto* email = new QLineEdit(qstr(user_data_.count("email") ? user_data_["email"] : ""));
  info->addRow(s_text("settings.profile.displayName", "Display Name"), name);
  info->addRow(s_text("settings.profile.email", "Email"), email);
  auto* title1 = new QLabel(QStringLiteral("<b>") + s_text("settings.profile.personalInfo", "Personal Information") + "</b>");
  l->addWidget(title1);
  l->addLayout(info);
  l->addWidget(new QLabel(QStringLiteral("<b>") + s_text("settings.profile.changePassword", "Change Password") + "</b>"));
  auto* pw = new QFormLayout;
  auto field = [](const QString& obj) {
    auto* e = new QLineEdit;
    e->setObjectName(obj);
    e->setEchoMode(QLineEdit::Password);
    return e;
  };
  auto* current = field("currentPassword");
  auto* next = field("newPassword");
  auto* confirm = field("confirmPassword");
  pw->addRow(s_text("settings.profile.currentPassword", "Current Password"), current);
  pw->addRow(s_text("settings.profile.newPassword", "New Password"), next);
  pw->addRow(s_text("settings.profile.confirmPassword", "Confirm Password"), confirm);
  l->addLayout(pw);
  auto* update = new QPushButton(s_text("settings.profile.updatePassword", "Update Password"));
  update->setObjectName(QStringLiteral("updatePassword"));
  update->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;padding:12px 30px;border-radius:8px;}")
                            .arg(qstr(theme::color("success"))));
  connect(update, &QPushButton::clicked, this, [this, current, next, confirm] {
    change_password(current->text(), next->text(), confirm->text());
  });
  l->addWidget(update, 0, Qt::AlignLeft);
  l->addStretch();
  return w;
}

QWidget* SettingsDialog::build_keys(bool google) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  auto* w = new QWidget;
  scroll->setWidget(w);
  auto* l = new QVBoxLayout(w);
  l->addWidget(new QLabel(QStringLiteral("<b>") +
                          (google ? s_text("settings.googleCloud.title", "Google Cloud APIs")
                                  : s_text("settings.aiApis.title", "AI APIs")) +
                          "</b>"));
  auto* form = new QFormLayout;
  for (const auto& f : kFields) {
    if (f.google != google) continue;
    std::string name = f.name;
    auto* e = new QLineEdit(qstr(keys_[name]));
    e->setObjectName(qstr(name));
    e->setEchoMode(QLineEdit::Password);
    connect(e, &QLineEdit::textChanged, this, [this, name](const QString& t) { keys_[name] = to_std(t); });
    form->addRow(s_text(f.label_key, f.label), e);
  }
  l->addLayout(form);
  if (!google) {
    auto* add = new QPushButton(s_text("settings.aiApis.addCustom", "Add Custom API"));
    add->setObjectName(QStringLiteral("addCustomApi"));
    connect(add, &QPushButton::clicked, this, [this] {
      custom_.push_back({"New API", "", "", ""});
      rebuild();
    });
    l->addWidget(add, 0, Qt::AlignRight);
    for (std::size_t i = 0; i < custom_.size(); ++i) {
      auto* box = new QFrame;
      box->setObjectName(QStringLiteral("customApiCard"));
      box->setStyleSheet(QStringLiteral("QFrame#customApiCard{border:1px solid %1;border-radius:10px;}")
                             .arg(qstr(theme::color("accent_purple"))));
      auto* bl = new QFormLayout(box);
      auto* name = new QLineEdit(qstr(custom_[i].name));
      auto* key = new QLineEdit(qstr(custom_[i].api_key));
      key->setEchoMode(QLineEdit::Password);
      auto* endpoint = new QLineEdit(qstr(custom_[i].endpoint));
      connect(name, &QLineEdit::textChanged, this, [this, i](const QString& t) { if (i < custom_.size()) custom_[i].name = to_std(t); });
      connect(key, &QLineEdit::textChanged, this, [this, i](const QString& t) { if (i < custom_.size()) custom_[i].api_key = to_std(t); });
      connect(endpoint, &QLineEdit::textChanged, this, [this, i](const QString& t) { if (i < custom_.size()) custom_[i].endpoint = to_std(t); });
      bl->addRow(s_text("settings.aiApis.customApiName", "API Name"), name);
      bl->addRow(s_text("settings.aiApis.customApiKey", "API Key"), key);
      bl->addRow(QStringLiteral("Endpoint URL"), endpoint);
      auto* remove = new QPushButton(QStringLiteral("🗑"));
      remove->setToolTip(QStringLiteral("Remove"));
      connect(remove, &QPushButton::clicked, this, [this, i] {
        if (i < custom_.size()) custom_.erase(custom_.begin() + static_cast<long>(i));
        rebuild();
      });
      bl->addRow(remove);
      l->addWidget(box);
    }
  }
  l->addStretch();
  return scroll;
}

void SettingsDialog::change_password(const QString& current, const QString& next, const QString& confirm) {
  if (current.isEmpty() || next.isEmpty() || confirm.isEmpty()) {
    show_message(s_text("settings.messages.fillAllPasswordFields", "Please fill in all password fields"), "error");
    return;
  }
  if (next != confirm) {
    show_message(s_text("settings.messages.passwordsDoNotMatch", "New passwords do not match"), "error");
    return;
  }
  if (next.size() < 6) {
    show_message(s_text("settings.messages.passwordTooShort", "Password must be at least 6 characters"), "error");
    return;
  }
  if (password_busy_) return;
  password_busy_ = true;
  std::string base = options_.account_base_url.empty() ? auth::account_base_url() : options_.account_base_url;
  nlohmann::ordered_json body = {{"username", username_},
                                 {"current_password", to_std(current)},
                                 {"new_password", to_std(next)},
                                 {"token", token_ ? nlohmann::ordered_json(*token_) : nlohmann::ordered_json(nullptr)}};
  // Outcome: 0 changed, 1 refused (text), 2 status (text), 3 cannot connect, 4 time-out, 5 other (text).
  run_in_background(
      this,
      [base, body, timeout = options_.password_timeout]() -> std::pair<int, std::string> {
        auto req = http::Request::post(base + "/api/user/change-password.php");
        req.json_body(body).timeouts(timeout, timeout);
        try {
          auto res = http::send(req);
          if (res.status != 200) return {2, std::to_string(res.status)};
          auto j = res.try_json();
          if (!j || !j->is_object()) return {5, "the answer is not JSON"};
          if (j->value("success", false)) return {0, ""};
          auto m = j->find("message");
          return {1, m != j->end() && m->is_string() ? m->get<std::string>() : std::string("Error")};
        } catch (const http::Error& e) {
          if (e.kind() == http::ErrorKind::Connection || e.kind() == http::ErrorKind::ConnectTimeout) return {3, ""};
          if (e.kind() == http::ErrorKind::Timeout) return {4, ""};
          return {5, e.what()};
        }
      },
      [this](const std::pair<int, std::string>& r) {
        password_busy_ = false;
        switch (r.first) {
          case 0:
            show_message(s_text("settings.messages.passwordChangedSuccess", "Password changed successfully!"), "success");
            rebuild();
            break;
          case 1: show_message(qstr(r.second), "error"); break;
          case 2: show_message(QStringLiteral("Server Error: ") + qstr(r.second), "error"); break;
          case 3: show_message(s_text("settings.messages.cannotConnect", "Cannot connect to server"), "error"); break;
          case 4: show_message(s_text("settings.messages.requestTimeout", "Request timed out"), "error"); break;
          default: show_message(QStringLiteral("Error: ") + qstr(r.second), "error"); break;
        }
      },
      [this](const std::string& error) {
        password_busy_ = false;
        show_message(QStringLiteral("Error: ") + qstr(error), "error");
      });
}

bool SettingsDialog::save_settings() {
  auto store = secret_store();
  std::vector<std::string> failed;
  for (const char* name : kSaveOrder) {
    const std::string& value = keys_[name];
    auto res = value.empty() ? store->remove(name) : store->set(name, value);
    if (!res.ok) {
      log::console(std::string("Error saving API key ") + name + ": " + res.error);
      failed.emplace_back(name);
    }
  }
  json_store::json list = json_store::json::array();
  for (const auto& api : custom_) {
    list.push_back({{"name", api.name}, {"api_key", ""}, {"endpoint", api.endpoint}, {"description", api.description}});
    auto res = api.api_key.empty() ? store->remove(custom_key_name(api.name)) : store->set(custom_key_name(api.name), api.api_key);
    if (!res.ok) {
      log::console("Error saving custom APIs: " + res.error);
      failed.push_back(api.name);
    }
  }
  // A removed custom API takes its key with it.
  for (const auto& old : loaded_custom_names_) {
    bool kept = std::any_of(custom_.begin(), custom_.end(), [&](const CustomAiApi& a) { return a.name == old; });
    if (!kept && !store->remove(custom_key_name(old)).ok) failed.push_back(old);
  }
  std::error_code ec;
  std::filesystem::create_directories(cache_dir_, ec);
  if (!json_store::write(cache_dir_ / "custom_ai_apis.json", list, {2, true})) {
    log::console("Error saving custom APIs: cannot write the list");
    failed.emplace_back("custom_ai_apis.json");
  }
  loaded_custom_names_.clear();
  for (const auto& a : custom_) loaded_custom_names_.push_back(a.name);
  if (!failed.empty()) {
    save_btn_->setText(s_text("settings.buttons.errorRetry", "Error - Retry"));
    save_btn_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;padding:12px 20px;border-radius:8px;}")
                                 .arg(qstr(theme::color("error"))));
    show_message(QStringLiteral("Error: ") + qstr(std::to_string(failed.size())) + QStringLiteral(" item(s) could not be saved"),
                 "error");
    return false;
  }
  save_btn_->setText(s_text("settings.buttons.saved", "Saved!"));
  QPointer<QPushButton> button(save_btn_);
  QTimer::singleShot(2000, this, [button] {
    if (button) button->setText(s_text("settings.buttons.saveAll", "Save All"));
  });
  show_message(s_text("settings.messages.savedSuccess", "Settings saved successfully!"), "success");
  return true;
}

void open_settings_dialog(QWidget* parent, const auth::UserPtr& user) {
  if (!user) return;
  std::map<std::string, std::string> data{{"display_name", user->name}, {"email", user->email}, {"bio", ""}, {"avatar_url", ""}};
  auto* d = new SettingsDialog(parent, user->username, user->token, data);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->open();
}

}  // namespace calderix::ui
