#include "ui/settings/settings_dialog.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <deque>
#include <iterator>
#include <set>

#include "core/auth/account_server.h"
#include "core/config.h"
#include "core/theme.h"
#include "core/util/http_client.h"
#include "core/settings/ai_apis.h"
#include "core/util/ids.h"
#include "core/util/log.h"
#include "core/util/secrets.h"
#include "ui/components/async_call.h"
#include "ui/components/store_notice.h"
#include "ui/components/stored_secret.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

namespace {

struct KeyField {
  const char* name;
  const char* label_key;
  const char* label;
  const char* hint_key;
  const char* hint;
  const char* icon;
  bool google;
  bool multiline;
};

// Tab order of the fields; saving follows the order below.
const KeyField kFields[] = {
    {"gemini_api_key", "settings.googleCloud.geminiApi", "Gemini API Key", "settings.googleCloud.geminiHint",
     "Enter your Gemini API key", "auto_awesome", true, false},
    {"youtube_api_key", "settings.googleCloud.youtubeApi", "YouTube Data API Key", "settings.googleCloud.youtubeHint",
     "Enter your YouTube Data API key", "video_library", true, false},
    {"oauth_client_id", "settings.googleCloud.oauthClientId", "OAuth Client ID", "settings.googleCloud.oauthHint",
     "Enter your OAuth client ID", "key", true, false},
    {"storage_credentials", "settings.googleCloud.cloudStorage", "Cloud Storage Credentials",
     "settings.googleCloud.storageHint", "Paste the service account JSON", "storage", true, true},
    {"drive_credentials", "settings.googleCloud.googleDrive", "Google Drive Credentials", "settings.googleCloud.driveHint",
     "Paste the Google Drive credentials JSON", "folder", true, true},
    {"google_gemini", "settings.aiApis.googleGemini", "Google Gemini", "settings.aiApis.googleGeminiHint",
     "Enter your Google Gemini API key", "auto_awesome", false, false},
    {"deepseek", "settings.aiApis.deepseek", "DeepSeek", "settings.aiApis.deepseekHint", "Enter your DeepSeek API key",
     "psychology", false, false},
    {"cohere", "settings.aiApis.cohere", "Cohere", "settings.aiApis.cohereHint", "Enter your Cohere API key", "book",
     false, false},
    {"openai_chatgpt", "settings.aiApis.openaiChatgpt", "OpenAI ChatGPT", "settings.aiApis.openaiHint",
     "Enter your OpenAI API key", "chat", false, false},
    {"anthropic_claude", "settings.aiApis.anthropicClaude", "Anthropic Claude", "settings.aiApis.claudeHint",
     "Enter your Anthropic API key", "science", false, false},
};

const char* const kSaveOrder[] = {"gemini_api_key", "storage_credentials", "youtube_api_key",
                                  "drive_credentials", "oauth_client_id", "oauth_client_secret",
                                  "google_gemini", "openai_chatgpt", "deepseek",
                                  "anthropic_claude", "cohere"};

QString c(const char* key) { return qstr(theme::color(key)); }

// Small enough that the Profile tab's three cards, down to Update Password, fit the
// dialog at the window's smallest height without scrolling.
constexpr int kAvatarRadius = 48;

// The round avatar: the chosen picture cropped to a circle on the purple disc, or a person
// glyph when there is none (or the file cannot be read).
QLabel* avatar_label(const std::optional<QString>& path) {
  const int d = kAvatarRadius * 2;
  QPixmap canvas(d, d);
  canvas.fill(Qt::transparent);
  QPainter p(&canvas);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath circle;
  circle.addEllipse(0, 0, d, d);
  p.fillPath(circle, color("accent_purple"));
  QPixmap picture;
  if (path) picture.load(*path);
  if (!picture.isNull()) {
    p.setClipPath(circle);
    QPixmap scaled = picture.scaled(d, d, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    p.drawPixmap((d - scaled.width()) / 2, (d - scaled.height()) / 2, scaled);
  } else {
    p.drawPixmap((d - 50) / 2, (d - 50) / 2, icon(QStringLiteral("person"), 50, QColor("#ffffff")).pixmap(50, 50));
  }
  p.end();
  auto* label = new QLabel;
  label->setObjectName(QStringLiteral("avatar"));
  label->setFixedSize(d, d);
  label->setPixmap(canvas);
  label->setProperty("hasPicture", !picture.isNull());
  return label;
}

// The studio's dark look for the dialog's own parts and the controls the application
// style sheet leaves alone.
QString dialog_style() {
  return QStringLiteral(
             "QDialog#settingsDialog { background: %1; }"
             "QLabel { color: %2; background: transparent; }"
             "QFrame#settingsSide { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %1, stop:1 %3);"
             " border-top-left-radius: 12px; border-bottom-left-radius: 12px; }"
             "QFrame#settingsContent { background: %4; border-top-right-radius: 12px;"
             " border-bottom-right-radius: 12px; }"
             "QPushButton#settingsTabButton { background: transparent; color: %5; border: none; border-radius: 8px;"
             " padding: 12px 15px; text-align: left; font-size: 14px; }"
             "QPushButton#settingsTabButton:checked { background: %6; color: %2; font-weight: bold; }"
             "QTabWidget::pane { border: none; background: transparent; }"
             "QScrollArea { background: transparent; border: none; }"
             "QScrollArea > QWidget > QWidget { background: transparent; }"
             // The page's bar shows its whole track: a bare handle beside the cards read as a
             // second, shorter scrollbar.
             "QScrollBar:vertical { background: %7; width: 10px; border-radius: 5px; }"
             "QFrame#customApiCard { background: %7; }")
      .arg(c("bg_dark"), c("text_primary"), c("bg_secondary"), c("bg_primary"), c("text_secondary"), c("accent_blue"),
           c("bg_card"));
}

}  // namespace

std::string SettingsDialog::custom_key_name(const std::string& api_id) { return "custom_ai_api:" + api_id; }

SettingsDialog::SettingsDialog(QWidget* parent, std::string username, std::optional<std::string> token,
                               std::map<std::string, std::string> user_data, Options options)
    : QDialog(parent), username_(std::move(username)), token_(std::move(token)),
      user_data_(std::move(user_data)), options_(std::move(options)) {
  cache_dir_ = options_.cache_dir ? *options_.cache_dir : config::cache_dir();
  setModal(true);
  set_window_title(this, tr_key("settings.title", "Settings"));
  resize(900, 700);
  setObjectName(QStringLiteral("settingsDialog"));
  setStyleSheet(dialog_style());
  auto* l = new QVBoxLayout(this);
  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(10);
  title_row->addWidget(icon_label(QStringLiteral("settings"), 24, color("accent_blue")));
  auto* title = keyed<QLabel>(tr_key("settings.title", "Settings"));
  title->setStyleSheet(QStringLiteral("font-size:22px;font-weight:bold;"));
  title_row->addWidget(title);
  title_row->addStretch();
  l->addLayout(title_row);

  // A tab bar of its own at the left (header, divider, icon buttons); the tab widget only
  // holds the pages.
  auto* body = new QHBoxLayout;
  body->setSpacing(0);
  auto* side = new QFrame;
  side->setObjectName(QStringLiteral("settingsSide"));
  side->setFixedWidth(180);
  auto* sl = new QVBoxLayout(side);
  sl->setContentsMargins(10, 20, 10, 10);
  sl->setSpacing(5);
  auto* side_icon = icon_label(QStringLiteral("settings"), 40, color("accent_purple"));
  side_icon->setAlignment(Qt::AlignCenter);
  sl->addWidget(side_icon);
  auto* side_title = keyed<QLabel>(tr_key("settings.title", "Settings"));
  side_title->setAlignment(Qt::AlignCenter);
  side_title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:bold;"));
  sl->addWidget(side_title);
  auto* side_sub = keyed<QLabel>(tr_key("settings.subtitle", "Manage your account and API keys"));
  side_sub->setAlignment(Qt::AlignCenter);
  side_sub->setWordWrap(true);
  side_sub->setStyleSheet(QStringLiteral("font-size:11px;color:%1;").arg(qstr(theme::color("text_secondary"))));
  sl->addWidget(side_sub);
  auto* line = new QFrame;
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background:%1;").arg(qstr(theme::color("bg_hover"))));
  sl->addSpacing(10);
  sl->addWidget(line);
  sl->addSpacing(10);
  const struct {
    const char* icon;
    const char* key;
    const char* english;
  } tab_buttons[] = {{"person", "settings.tabs.profile", "Profile"},
                     {"cloud", "settings.tabs.googleCloud", "Google Cloud"},
                     {"smart_toy", "settings.tabs.aiApis", "AI APIs"}};
  for (int i = 0; i < 3; ++i) {
    auto* b = keyed<QPushButton>(tr_key(tab_buttons[i].key, tab_buttons[i].english), icon(QString::fromUtf8(tab_buttons[i].icon), 20, color("text_primary")), QString());
    b->setObjectName(QStringLiteral("settingsTabButton"));
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    connect(b, &QPushButton::clicked, this, [this, i] {
      clear_message();
      tabs_->setCurrentIndex(i);
    });
    tab_buttons_.push_back(b);
    sl->addWidget(b);
  }
  sl->addStretch();
  body->addWidget(side);
  auto* content = new QFrame;
  content->setObjectName(QStringLiteral("settingsContent"));
  auto* cl = new QVBoxLayout(content);
  cl->setContentsMargins(20, 20, 20, 20);
  tabs_ = new QTabWidget;
  tabs_->tabBar()->hide();
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int i) {
    shown_tab_->store(i);  // its keys are read next
    for (int k = 0; k < static_cast<int>(tab_buttons_.size()); ++k) tab_buttons_[k]->setChecked(k == i);
  });
  cl->addWidget(tabs_);
  body->addWidget(content, 1);
  l->addLayout(body, 1);
  // The message sits left of the buttons in their own row: however long it is, it neither
  // moves them nor pushes anything out of sight, and it keeps its room while hidden.
  auto* row = new QHBoxLayout;
  message_ = new QLabel;
  message_->setObjectName(QStringLiteral("settingsMessage"));
  message_->setWordWrap(true);
  message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  message_->setFixedHeight(44);
  QSizePolicy keep = message_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  message_->setSizePolicy(keep);
  message_->hide();
  row->addWidget(message_, 1);
  row->addSpacing(10);
  auto* close = keyed<QPushButton>(tr_key("settings.buttons.close", "Close"));
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  save_btn_ = keyed<QPushButton>(tr_key("settings.buttons.saveAll", "Save All"));
  save_btn_->setObjectName(QStringLiteral("saveAllButton"));
  save_btn_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;padding:12px 20px;border-radius:8px;}")
                               .arg(qstr(theme::color("accent_blue"))));
  connect(save_btn_, &QPushButton::clicked, this, [this] { save_settings(); });
  row->addWidget(close);
  row->addWidget(save_btn_);
  l->addLayout(row);
  rebuild();
  load();
}

// What the dialog shows of the credential store and the custom API list, read on the I/O pool.
struct SettingsLoadedKeys {
  std::map<std::string, std::string> keys;
  std::set<std::string> unread;  // names the store did not answer for
  std::vector<CustomAiApi> custom;
  std::set<std::string> custom_unread;  // ids whose key the store did not answer for
  std::filesystem::path custom_file;
  // The list's members that use their defaults, and the file they were read from.
  std::vector<std::string> custom_problems;
  std::filesystem::path custom_problems_file;
  // Lists that do not parse, each with where its copy is kept.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> custom_unreadable;
};

using LoadedKeys = SettingsLoadedKeys;

namespace {


// Who an entry of the list earlier versions shared belongs to: the account its key is filed
// under; an entry whose key names no account (unfiled, in the file, or none) goes to the
// account that owns the unfiled keys.
bool shared_entry_is_mine(const AccountSecretStore& scoped, bool owns_unfiled,
                          const std::optional<std::vector<std::string>>& names, const settings::CustomAiApiEntry& e) {
  const std::string key = SettingsDialog::custom_key_name(e.id.empty() ? e.name.value_or("") : e.id);
  const std::string mine = AccountSecretStore::filed_name(scoped.account(), key);
  if (names) {
    bool filed_elsewhere = false;
    for (const auto& n : *names) {
      if (n == mine) return true;
      const auto slash = n.find('/');
      if (slash != std::string::npos && std::string_view(n).substr(slash + 1) == key) filed_elsewhere = true;
    }
    return !filed_elsewhere && owns_unfiled;
  }
  // A store that cannot list: only this account's own entries and the unfiled ones are seen.
  if (scoped.base()->read(mine).value) return true;
  return owns_unfiled;
}

// One key read, the copy an earlier version left in api_keys.json moved into the store when
// the store holds none.
void load_key(SecretStore& store, const std::optional<std::map<std::string, std::string>>& old,
              const std::string& name, LoadedKeys& out, std::vector<std::string>& moved) {
  auto read = store.read(name);
  if (!read.ok()) {
    log::console("Error loading API key " + name + ": " + read.error);
    out.unread.insert(name);
    return;
  }
  const std::string in_file = old && old->count(name) ? old->at(name) : std::string();
  if (!read.value && !in_file.empty()) {
    auto res = store.set(name, in_file);
    if (res.ok) {
      moved.push_back(name);
      out.keys[name] = in_file;
    } else {
      log::console("Error saving API key " + name + ": " + res.error);
      out.keys[name] = "";
    }
    return;
  }
  out.keys[name] = read.value.value_or("");
}

void load_custom(const std::shared_ptr<SecretStore>& store, const std::filesystem::path& cache_dir, LoadedKeys& out) {
  // The account's own list. Of the list earlier versions shared, each entry goes to the
  // account its key is filed under; the rest stays for the others.
  auto* scoped = dynamic_cast<AccountSecretStore*>(store.get());
  out.custom_file = settings::custom_ai_apis_file(cache_dir, scoped ? scoped->account() : std::string());
  const std::filesystem::path shared_file = cache_dir / settings::custom_ai_apis_file_name;
  auto custom = settings::read_custom_ai_apis(out.custom_file);
  bool take_shared = false;
  std::vector<settings::CustomAiApiEntry> left_shared;
  if (custom.unparsed) out.custom_unreadable.emplace_back(out.custom_file, custom.kept_copy);
  // The shared list is said while it does not parse, with or without a list of the account's:
  // the entries of this account it may hold are moved only once it is fixed.
  if (scoped) {
    auto shared = settings::read_custom_ai_apis(shared_file);
    if (shared.unparsed) out.custom_unreadable.emplace_back(shared_file, shared.kept_copy);
    if (!custom.exists && shared.exists && shared.error.empty()) {
      const auto listed = store->names();
      const bool owns = scoped->owns_unfiled();
      for (std::size_t j = 0; j < shared.entries.size(); ++j) {
        auto& e = shared.entries[j];
        if (!shared_entry_is_mine(*scoped, owns, listed, e)) {
          left_shared.push_back(std::move(e));
          continue;
        }
        for (const auto& p : shared.problems)
          if (p.entry == j) custom.problems.push_back({custom.entries.size(), p.why});
        custom.entries.push_back(std::move(e));
      }
      take_shared = !custom.entries.empty();
    }
  }
  if (!custom.error.empty()) {
    log::console("Error loading custom APIs: " + custom.error);
    if (!custom.unparsed) out.custom_problems.push_back(custom.error);
  }
  // Each card's members named by its place, as the cards without a name are numbered.
  out.custom_problems_file = take_shared ? shared_file : out.custom_file;
  for (const auto& p : custom.problems) {
    out.custom_problems.push_back("#" + std::to_string(p.entry + 1) + " " + p.why);
    log::console("Error loading custom APIs: " + out.custom_problems.back());
  }
  // Entries from before ids: each gets one, and its key (filed under the entry's name, or
  // still in the file) moves under it; the old copies go once the new ones are stored.
  bool rewrite = take_shared;
  std::vector<std::string> old_key_names;
  bool all_moved = true;
  for (auto& e : custom.entries) {
    CustomAiApi api;
    api.name = e.name.value_or("");
    api.has_name = e.name.has_value();
    api.endpoint = e.endpoint;
    api.description = e.description;
    api.id = e.id;
    if (api.id.empty()) {
      api.id = e.id = uuid4();
      rewrite = true;
      const std::string by_name = SettingsDialog::custom_key_name(api.name);
      if (e.api_key.empty()) {
        auto old_key = store->read(by_name);
        if (old_key.value) {
          e.api_key = *old_key.value;
          old_key_names.push_back(by_name);
        } else if (!old_key.ok()) {
          out.custom_unread.insert(api.id);
          all_moved = false;
        }
      }
    } else if (e.api_key.empty()) {
      auto read = store->read(SettingsDialog::custom_key_name(api.id));
      if (!read.ok()) out.custom_unread.insert(api.id);
      api.api_key = read.value.value_or("");
    }
    if (!e.api_key.empty()) {
      rewrite = true;
      api.api_key = e.api_key;
      if (store->set(SettingsDialog::custom_key_name(api.id), e.api_key).ok) e.api_key.clear();
      else all_moved = false;
    }
    out.custom.push_back(std::move(api));
  }
  // With a key the store would not take, everything stays as it was (no key reaches the
  // file that was not there); the next Save writes the list.
  if (rewrite && all_moved) {
    std::string error;
    if (settings::write_custom_ai_apis(out.custom_file, custom.entries, &error)) {
      for (const auto& name : old_key_names) (void)store->remove(name);
      std::error_code ec;
      if (take_shared && left_shared.empty()) std::filesystem::remove(shared_file, ec);
      else if (take_shared && !settings::write_custom_ai_apis(shared_file, left_shared, &error))
        log::console("Error saving custom APIs: " + error);
    } else {
      log::console("Error saving custom APIs: " + error);
    }
  }
}

// The keys of each tab, and the custom list with the AI tab's, read in one turn at the
// keyring: the reads queued in the background wait until the dialog has its keys, and the tab
// the user looks at is read before the other (asked again before each read, so a tab chosen
// while the keyring is slow goes next). `tab_done(google)` hands each tab's part over once read.
LoadedKeys load_keys(const std::shared_ptr<SecretStore>& store, const std::filesystem::path& cache_dir,
                     const std::atomic<int>& shown_tab, const std::function<void(bool, const LoadedKeys&)>& tab_done) {
  SecretCallsFirst first;
  SecretTurn turn;
  LoadedKeys out;
  const std::filesystem::path legacy = cache_dir / settings::legacy_api_keys_file_name;
  const auto old = settings::read_legacy_api_keys(legacy);
  std::vector<std::string> moved;
  std::deque<std::string> left[2];  // 0: the Google Cloud tab, 1: the AI APIs tab
  for (const auto& f : kFields) left[f.google ? 0 : 1].emplace_back(f.name);
  left[0].emplace_back("oauth_client_secret");
  bool custom_read = false;
  LoadedKeys part[2];
  const auto tab_left = [&](int tab) { return !left[tab].empty() || (tab == 1 && !custom_read); };
  while (tab_left(0) || tab_left(1)) {
    // A dialog closed meanwhile reads no more: each read may hold the keyring until its prompt times out.
    if (shown_tab.load() < 0) break;
    const int tab = !tab_left(0) || (shown_tab.load() == 2 && tab_left(1)) ? 1 : 0;
    if (!left[tab].empty()) {
      load_key(*store, old, left[tab].front(), part[tab], moved);
      left[tab].pop_front();
    } else {
      load_custom(store, cache_dir, part[1]);
      custom_read = true;
    }
    if (!tab_left(tab)) tab_done(tab == 0, part[tab]);
  }
  // The old file goes only once nothing in it is left unstored.
  if (old && (!moved.empty() || old->empty())) settings::remove_legacy_api_keys(legacy, moved);
  out = part[1];
  out.keys.merge(part[0].keys);
  out.unread.merge(part[0].unread);
  return out;
}

}  // namespace

void SettingsDialog::load() {
  // On the I/O pool: a locked keyring holds each read until its prompt times out, and the
  // dialog shows meanwhile with its key fields marked as loading.
  keys_state_ = KeysState::loading;
  tab_state_[0] = tab_state_[1] = KeysState::loading;
  for (const auto& f : kFields) unread_keys_.insert(f.name);
  unread_keys_.insert("oauth_client_secret");
  save_btn_->setEnabled(false);
  shown_tab_->store(tabs_->currentIndex());
  connect(this, &QObject::destroyed, [shown = shown_tab_] { shown->store(-1); });
  QPointer<SettingsDialog> guard(this);
  run_in_background(
      this,
      [store = store_, dir = cache_dir_, shown = shown_tab_, guard] {
        return load_keys(store, dir, *shown, [guard](bool google, const LoadedKeys& part) {
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [guard, google, part] {
                if (guard) guard->take_tab_keys(google, part);
              },
              Qt::QueuedConnection);
        });
      },
      // Each tab took its part as it was read (queued before this answer).
      [this](const LoadedKeys&) {
        for (bool google : {true, false})
          if (tab_state(google) == KeysState::loading) tab_state_[google ? 0 : 1] = KeysState::failed;
        finish_loading();
      },
      [this](const std::string& what) {
        log::console("Error loading API keys: " + what);
        for (bool google : {true, false})
          if (tab_state(google) == KeysState::loading) tab_state_[google ? 0 : 1] = KeysState::failed;
        rebuild_key_tabs();
        finish_loading();
      });
}

void SettingsDialog::take_tab_keys(bool google, const LoadedKeys& part) {
  for (const auto& f : kFields)
    if (f.google == google) unread_keys_.erase(f.name);
  if (google) unread_keys_.erase("oauth_client_secret");
  for (const auto& [name, value] : part.keys) {
    keys_[name] = value;
    stored_keys_[name] = value;
  }
  unread_keys_.insert(part.unread.begin(), part.unread.end());
  if (!google) {
    custom_ = part.custom;
    custom_unread_ = part.custom_unread;
    custom_file_ = part.custom_file;
    custom_problems_ = part.custom_problems;
    custom_problems_file_ = part.custom_problems_file;
    custom_unreadable_ = part.custom_unreadable;
    stored_custom_.clear();
    for (const auto& api : custom_)
      if (!custom_unread_.count(api.id)) stored_custom_[api.id] = api.api_key;
    loaded_custom_ids_.clear();
    for (const auto& api : custom_) loaded_custom_ids_.push_back(api.id);
    loaded_custom_ = custom_;
  }
  tab_state_[google ? 0 : 1] = part.unread.empty() && (google || custom_unread_.empty()) ? KeysState::loaded : KeysState::failed;
  // Only this tab is built again: the other may be under the user's hands.
  rebuild_key_tab(google);
}

void SettingsDialog::finish_loading() {
  keys_state_ = tab_state_[0] == KeysState::loaded && tab_state_[1] == KeysState::loaded ? KeysState::loaded
                                                                                          : KeysState::failed;
  save_btn_->setEnabled(!saving_);
}

void SettingsDialog::show_message(const Tr& text, const QString& kind) {
  set_text(message_, text);
  set_tooltip(message_, text);  // a message longer than its two lines is read whole here
  // Two lines fit the row's fixed height (an item named with its reason takes two).
  message_->setStyleSheet(QStringLiteral("QLabel{background:%1;color:white;padding:3px 8px;border-radius:6px;}")
                              .arg(color(kind).name()));
  message_->show();
}

void SettingsDialog::clear_message() {
  message_->clear();
  set_tooltip(message_, QString());
  message_->hide();
}

QString SettingsDialog::message() const { return message_->text(); }

void SettingsDialog::rebuild() {
  int current = tabs_->currentIndex();
  while (tabs_->count() > 0) {
    QWidget* w = tabs_->widget(0);
    tabs_->removeTab(0);
    w->deleteLater();
  }
  add_tab(tabs_, build_profile(), tr_key("settings.tabs.profile", "Profile"));
  add_tab(tabs_, build_keys(true), tr_key("settings.tabs.googleCloud", "Google Cloud"));
  add_tab(tabs_, build_keys(false), tr_key("settings.tabs.aiApis", "AI APIs"));
  if (current >= 0) tabs_->setCurrentIndex(current);
}

void SettingsDialog::rebuild_key_tab(bool google) {
  const int index = google ? 1 : 2;
  const int current = tabs_->currentIndex();
  QWidget* old = tabs_->widget(index);
  tabs_->removeTab(index);
  if (old) old->deleteLater();
  tabs_->insertTab(index, build_keys(google), QString());
  set_tab_text(tabs_, index, google ? tr_key("settings.tabs.googleCloud", "Google Cloud") : tr_key("settings.tabs.aiApis", "AI APIs"));
  if (current >= 0) tabs_->setCurrentIndex(current);
  // A save once a tab is read writes that tab's keys; what is still unread is left alone.
  save_btn_->setEnabled(!saving_);
}

void SettingsDialog::rebuild_key_tabs() {
  const int current = tabs_->currentIndex();
  // The profile tab stays as the user left it (a password being typed).
  while (tabs_->count() > 1) {
    QWidget* w = tabs_->widget(1);
    tabs_->removeTab(1);
    w->deleteLater();
  }
  add_tab(tabs_, build_keys(true), tr_key("settings.tabs.googleCloud", "Google Cloud"));
  add_tab(tabs_, build_keys(false), tr_key("settings.tabs.aiApis", "AI APIs"));
  if (current >= 0) tabs_->setCurrentIndex(current);
  save_btn_->setEnabled(any_tab_read() && !saving_);
}

QWidget* SettingsDialog::build_profile() {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  auto* w = new QWidget;
  scroll->setWidget(w);
  auto* l = new QVBoxLayout(w);
  l->setSpacing(12);
  l->setContentsMargins(0, 0, 0, 0);
  // A card with a heading row of an icon and a bold title.
  auto section = [&](const char* icon_name, const Tr& heading) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("profileCard"));
    box->setStyleSheet(QStringLiteral("QFrame#profileCard{background:%1;border:1px solid %2;border-radius:12px;}")
                           .arg(c("bg_card"), c("bg_hover")));
    auto* bl = new QVBoxLayout(box);
    bl->setContentsMargins(16, 16, 16, 16);
    auto* head = new QHBoxLayout;
    head->addWidget(icon_label(QString::fromUtf8(icon_name), 20, color("accent_blue")));
    auto* title = keyed<QLabel>(heading);
    title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:16px;"));
    head->addWidget(title);
    head->addStretch();
    bl->addLayout(head);
    l->addWidget(box);
    return bl;
  };
  auto* pic_box = section("account_circle", tr_key("settings.profile.pictureTitle", "Profile Picture"));
  auto* pic_row = new QHBoxLayout;
  pic_row->setSpacing(30);
  pic_row->addWidget(avatar_label(avatar_local_path_));
  auto* pic_buttons = new QVBoxLayout;
  pic_buttons->setSpacing(10);
  auto* upload = keyed<QPushButton>(tr_key("settings.profile.uploadPhoto", "Upload Photo"), icon(QStringLiteral("upload"), 18, QColor("#ffffff")), QString());
  upload->setObjectName(QStringLiteral("uploadPhoto"));
  upload->setCursor(Qt::PointingHandCursor);
  upload->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;padding:10px 20px;border-radius:8px;}")
                            .arg(c("accent_blue")));
  connect(upload, &QPushButton::clicked, this, [this] { upload_avatar(); });
  auto* remove = keyed<QPushButton>(tr_key("settings.profile.remove", "Remove"), icon(QStringLiteral("delete"), 18, color("error")), QString());
  remove->setObjectName(QStringLiteral("removeAvatar"));
  remove->setCursor(Qt::PointingHandCursor);
  remove->setStyleSheet(QStringLiteral("QPushButton{background:transparent;color:%1;border:1px solid %1;padding:10px 20px;border-radius:8px;}")
                            .arg(c("error")));
  connect(remove, &QPushButton::clicked, this, [this] { remove_avatar(); });
  pic_buttons->addStretch();
  pic_buttons->addWidget(upload);
  pic_buttons->addWidget(remove);
  pic_buttons->addStretch();
  pic_row->addLayout(pic_buttons);
  pic_row->addStretch();
  pic_box->addLayout(pic_row);

  auto* info_box = section("badge", tr_key("settings.profile.personalInfo", "Personal Information"));
  auto* info = new QFormLayout;
  auto name_it = user_data_.find("display_name");
  auto* name = new QLineEdit(qstr(name_it != user_data_.end() && !name_it->second.empty() ? name_it->second : username_));
  set_placeholder(name, tr_key("settings.profile.displayNameHint", "Your name as others see it"));
  auto* email = new QLineEdit(qstr(user_data_.count("email") ? user_data_["email"] : ""));
  set_placeholder(email, tr_key("settings.profile.emailHint", "you@example.com"));
  email->addAction(icon(QStringLiteral("email"), 18, color("text_secondary")), QLineEdit::LeadingPosition);
  info->addRow(keyed<QLabel>(tr_key("settings.profile.displayName", "Display Name")), name);
  info->addRow(keyed<QLabel>(tr_key("settings.profile.email", "Email")), email);
  info_box->addLayout(info);
  auto* pw_box = section("lock", tr_key("settings.profile.changePassword", "Change Password"));
  // A label above its field, masked with the eye that reveals it.
  auto field = [](const QString& obj, const Tr& label, QGridLayout* grid, int row, int col) {
    auto* caption = keyed<QLabel>(label);
    caption->setStyleSheet(QStringLiteral("font-size:13px;"));
    auto* e = new QLineEdit;
    e->setObjectName(obj);
    add_reveal_action(e);
    grid->addWidget(caption, row, col);
    grid->addWidget(e, row + 1, col);
    return e;
  };
  auto* pw = new QGridLayout;
  pw->setHorizontalSpacing(15);
  pw->setVerticalSpacing(6);
  auto* current = field("currentPassword", tr_key("settings.profile.currentPassword", "Current Password"), pw, 0, 0);
  auto* next = field("newPassword", tr_key("settings.profile.newPassword", "New Password"), pw, 2, 0);
  auto* confirm = field("confirmPassword", tr_key("settings.profile.confirmPassword", "Confirm Password"), pw, 2, 1);
  pw->setColumnStretch(0, 1);
  pw->setColumnStretch(1, 1);
  pw_box->addLayout(pw);
  auto* update = keyed<QPushButton>(password_busy_ ? tr_key("settings.profile.updatingPassword", "Updating password...")
                                                : tr_key("settings.profile.updatePassword", "Update Password"));
  update->setObjectName(QStringLiteral("updatePassword"));
  update->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;padding:12px 30px;border-radius:8px;}"
                                       "QPushButton:disabled{background:%2;color:%3;}")
                            .arg(c("success"), c("bg_hover"), c("text_secondary")));
  update->setEnabled(!password_busy_);
  connect(update, &QPushButton::clicked, this, [this, current, next, confirm] {
    change_password(current->text(), next->text(), confirm->text());
  });
  update_btn_ = update;
  pw_box->addWidget(update, 0, Qt::AlignLeft);
  l->addStretch();
  return scroll;
}

QWidget* SettingsDialog::build_keys(bool google) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  auto* w = new QWidget;
  scroll->setWidget(w);
  auto* l = new QVBoxLayout(w);
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(icon_label(QString::fromUtf8(google ? "cloud" : "smart_toy"), 28, color("accent_blue")));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* heading = keyed<QLabel>(google ? tr_key("settings.googleCloud.title", "Google Cloud APIs")
                                    : tr_key("settings.aiApis.title", "AI APIs"));
  heading->setStyleSheet(QStringLiteral("font-size:18px;font-weight:bold;"));
  titles->addWidget(heading);
  auto* subtitle = keyed<QLabel>(google ? tr_key("settings.googleCloud.subtitle", "Keys and credentials for Google services")
                                     : tr_key("settings.aiApis.subtitle", "Keys for AI services and your own APIs"));
  subtitle->setObjectName(QStringLiteral("tabSubtitle"));
  subtitle->setWordWrap(true);
  subtitle->setStyleSheet(QStringLiteral("font-size:12px;color:%1;").arg(c("text_secondary")));
  titles->addWidget(subtitle);
  header->addLayout(titles, 1);
  l->addLayout(header);
  {
    // The line keeps its room once the keys are read: the fields under it stay where the
    // pointer found them.
    const KeysState keys_state = tab_state(google);
    auto* state = keyed<QLabel>(keys_state == KeysState::failed ? keyring_no_answer_text() : keyring_loading_text());
    state->setObjectName(QStringLiteral("keyringState"));
    state->setWordWrap(true);
    state->setStyleSheet(QStringLiteral("color:%1;").arg(c(keys_state == KeysState::failed ? "warning" : "text_secondary")));
    QSizePolicy keep = state->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    state->setSizePolicy(keep);
    state->setVisible(keys_state != KeysState::loaded);
    l->addWidget(state);
  }
  // Two columns of key cards: the first three fields of the tab at the left.
  auto* columns = new QHBoxLayout;
  columns->setSpacing(15);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  left->setSpacing(15);
  right->setSpacing(15);
  int n = 0;
  for (std::size_t k = 0; k < std::size(kFields); ++k) {
    if (kFields[k].google != google) continue;
    auto* box = build_key_card(k);
    (n++ < 3 ? left : right)->addWidget(box);
  }
  left->addStretch();
  right->addStretch();
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);
  l->addLayout(columns);
  if (!google && (!custom_problems_.empty() || !custom_unreadable_.empty())) {
    auto* notice = store_notice_label(QStringLiteral("customApisNotice"), w);
    std::vector<Tr> lines;
    for (const auto& [file, copy] : custom_unreadable_) lines.push_back(settings_unreadable_text(file, copy));
    if (!custom_problems_.empty()) lines.push_back(settings_fell_back_text(custom_problems_file_, custom_problems_));
    Tr text = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) text = text + QLatin1Char('\n') + lines[i];
    set_text(notice, text);
    notice->show();
    l->addWidget(notice);
  }
  if (!google) {
    auto* add = keyed<QPushButton>(tr_key("settings.aiApis.addCustom", "Add Custom API"), icon(QStringLiteral("add"), 18, QColor("#ffffff")), QString());
    add->setObjectName(QStringLiteral("addCustomApi"));
    add->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;padding:10px 20px;border-radius:8px;}")
                           .arg(c("accent_purple")));
    connect(add, &QPushButton::clicked, this, [this] {
      clear_message();
      // The name is the user's from here on: given in the language of the moment.
      custom_.push_back({to_std(tr_text("settings.aiApis.newApiName", "New API")), "", "", "", true, uuid4()});
      rebuild();
    });
    add->setEnabled(tab_state(false) != KeysState::loading);
    header->addWidget(add, 0, Qt::AlignTop);
    if (!custom_.empty()) {
      l->addSpacing(10);
      auto* ch = new QHBoxLayout;
      ch->addWidget(icon_label(QStringLiteral("extension"), 18, color("accent_purple")));
      auto* cl = keyed<QLabel>(tr_key("settings.aiApis.customApis", "Custom APIs"));
      cl->setStyleSheet(QStringLiteral("font-weight:bold;font-size:15px;"));
      ch->addWidget(cl, 1);
      l->addLayout(ch);
      l->addSpacing(5);
    }
    for (std::size_t i = 0; i < custom_.size(); ++i) {
      auto* box = build_custom_api_card(i);
      l->addWidget(box);
    }
  }
  l->addStretch();
  return scroll;
}

// One key of the built-in list, with its caption and a masked field.
QFrame* SettingsDialog::build_key_card(std::size_t field) {
  const KeyField& f = kFields[field];
  std::string name = f.name;
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("keyCard"));
  box->setStyleSheet(QStringLiteral("QFrame#keyCard{background:%1;border:1px solid %2;border-radius:10px;}")
                         .arg(c("bg_card"), c("bg_hover")));
  auto* bl = new QVBoxLayout(box);
  bl->setContentsMargins(15, 15, 15, 15);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  head->addWidget(icon_label(QString::fromUtf8(f.icon), 18, color("accent_blue")));
  auto* caption = keyed<QLabel>(tr_key(f.label_key, f.label));
  caption->setStyleSheet(QStringLiteral("font-weight:bold;font-size:14px;"));
  caption->setWordWrap(true);
  head->addWidget(caption, 1);
  bl->addLayout(head);
  const QString field_style = QStringLiteral("background:%1;border:1px solid %2;border-radius:6px;font-size:13px;")
                                  .arg(c("bg_secondary"), c("accent_blue"));
  // A key that was not read cannot be edited (nor saved over what the store holds).
  const bool readable = tab_state(f.google) != KeysState::loading && !unread_keys_.count(name);
  const Tr hint = tab_state(f.google) == KeysState::loading ? keyring_loading_text()
                  : readable                        ? tr_key(f.hint_key, f.hint)
                                                    : keyring_no_answer_text();
  if (f.multiline) {
    auto* e = new MaskedTextEdit;
    e->setObjectName(qstr(name));
    set_placeholder(e, hint);
    e->setEnabled(readable);
    e->setStyleSheet(QStringLiteral("QPlainTextEdit{%1}").arg(field_style));
    e->set_text(qstr(keys_[name]));
    connect(e, &MaskedTextEdit::text_edited, this, [this, name](const QString& t) { keys_[name] = to_std(t); });
    bl->addWidget(e);
  } else {
    auto* e = new QLineEdit(qstr(keys_[name]));
    e->setObjectName(qstr(name));
    set_placeholder(e, hint);
    e->setEnabled(readable);
    add_reveal_action(e);
    e->setStyleSheet(QStringLiteral("QLineEdit{%1}").arg(field_style));
    connect(e, &QLineEdit::textChanged, this, [this, name](const QString& t) { keys_[name] = to_std(t); });
    bl->addWidget(e);
  }
  return box;
}

// One custom API: its name, key and endpoint, and the remove button in its head.
QFrame* SettingsDialog::build_custom_api_card(std::size_t i) {
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("customApiCard"));
  box->setStyleSheet(QStringLiteral("QFrame#customApiCard{border:1px solid %1;border-radius:10px;}")
                         .arg(qstr(theme::color("accent_purple"))));
  auto* outer = new QVBoxLayout(box);
  outer->setContentsMargins(15, 15, 15, 15);
  auto* head = new QHBoxLayout;
  head->addWidget(icon_label(QStringLiteral("api"), 18, color("accent_purple")));
  auto* title = keyed<QLabel>(!custom_[i].has_name ? tr_key("settings.aiApis.customApiNumber", "Custom API #%1").arg(i + 1) : Tr::plain(qstr(custom_[i].name)));
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:14px;"));
  head->addWidget(title);
  head->addStretch();
  outer->addLayout(head);
  auto* bl = new QGridLayout;
  bl->setHorizontalSpacing(15);
  bl->setVerticalSpacing(4);
  outer->addLayout(bl);
  auto* name = new QLineEdit(qstr(custom_[i].name));
  name->setObjectName(QStringLiteral("customApiName"));
  set_placeholder(name, tr_key("settings.aiApis.apiNameHint", "e.g. My AI service"));
  auto* key = new QLineEdit(qstr(custom_[i].api_key));
  key->setObjectName(QStringLiteral("customApiKey"));
  const bool key_read = !custom_unread_.count(custom_[i].id);
  set_placeholder(key, key_read ? tr_key("settings.aiApis.apiKeyHint", "Enter the API key") : keyring_no_answer_text());
  key->setEnabled(key_read);
  add_reveal_action(key);
  auto* endpoint = new QLineEdit(qstr(custom_[i].endpoint));
  endpoint->setObjectName(QStringLiteral("customApiEndpoint"));
  endpoint->setPlaceholderText(QStringLiteral("https://api.example.com/v1"));
  endpoint->addAction(icon(QStringLiteral("link"), 18, color("text_secondary")), QLineEdit::LeadingPosition);
  connect(name, &QLineEdit::textChanged, this, [this, i](const QString& t) { if (i < custom_.size()) custom_[i].name = to_std(t); });
  connect(key, &QLineEdit::textChanged, this, [this, i](const QString& t) { if (i < custom_.size()) custom_[i].api_key = to_std(t); });
  connect(endpoint, &QLineEdit::textChanged, this, [this, i](const QString& t) { if (i < custom_.size()) custom_[i].endpoint = to_std(t); });
  auto caption = [](const Tr& text) { return keyed<QLabel>(text); };
  bl->addWidget(caption(tr_key("settings.aiApis.customApiName", "API Name")), 0, 0);
  bl->addWidget(caption(tr_key("settings.aiApis.customApiKey", "API Key")), 0, 1);
  bl->addWidget(name, 1, 0);
  bl->addWidget(key, 1, 1);
  bl->addWidget(caption(tr_key("settings.aiApis.endpointUrl", "Endpoint URL")), 2, 0, 1, 2);
  bl->addWidget(endpoint, 3, 0, 1, 2);
  bl->setColumnStretch(0, 1);
  bl->setColumnStretch(1, 1);
  auto* remove = new QPushButton(icon(QStringLiteral("delete"), 18, color("error")), QString());
  remove->setFlat(true);
  remove->setCursor(Qt::PointingHandCursor);
  set_tooltip(remove, tr_key("settings.aiApis.remove", "Remove"));
  connect(remove, &QPushButton::clicked, this, [this, i] {
    clear_message();
    if (i < custom_.size()) custom_.erase(custom_.begin() + static_cast<long>(i));
    rebuild();
  });
  head->addWidget(remove);
  return box;
}

void SettingsDialog::upload_avatar() {
  QString path = options_.pick_avatar
                     ? options_.pick_avatar(this)
                     : QFileDialog::getOpenFileName(this, QStringLiteral("Select Avatar Image"), QString(),
                                                    QStringLiteral("Images (*.jpg *.jpeg *.png *.gif)"));
  clear_message();
  if (path.isEmpty()) return;
  avatar_local_path_ = path;
  show_message(tr_key("settings.messages.avatarSelected", "Avatar selected"), "success");
  rebuild();
}

void SettingsDialog::remove_avatar() {
  clear_message();
  avatar_local_path_.reset();
  show_message(tr_key("settings.messages.avatarRemoved", "Avatar removed"), "accent_blue");
  rebuild();
}

void SettingsDialog::change_password(const QString& current, const QString& next, const QString& confirm) {
  if (password_busy_) return;
  clear_message();
  if (current.isEmpty() || next.isEmpty() || confirm.isEmpty()) {
    show_message(tr_key("settings.messages.fillAllPasswordFields", "Please fill in all password fields"), "error");
    return;
  }
  if (next != confirm) {
    show_message(tr_key("settings.messages.passwordsDoNotMatch", "New passwords do not match"), "error");
    return;
  }
  if (next.size() < 6) {
    show_message(tr_key("settings.messages.passwordTooShort", "Password must be at least 6 characters"), "error");
    return;
  }
  set_password_busy(true);
  std::string base = options_.account_base_url.empty() ? auth::account_base_url() : options_.account_base_url;
  nlohmann::ordered_json body = {{"username", username_},
                                 {"current_password", to_std(current)},
                                 {"new_password", to_std(next)},
                                 {"token", nullptr}};
  std::optional<std::string> token = token_;
  if (options_.signed_in_user)
    if (const auth::UserPtr now = options_.signed_in_user(); now && now->username == username_) token = now->token;
  if (token) body["token"] = *token;
  // Outcome: 0 changed, 1 refused (text), 2 status (text), 3 cannot connect, 4 time-out, 5 other (text).
  run_in_background(
      this,
      [base, body, timeout = options_.password_timeout]() -> std::pair<int, std::string> {
        auto req = http::Request::post(base + "/api/user/change-password.php");
        req.json_body(body).timeouts(timeout, timeout);
        for (const char* secret : {"current_password", "new_password", "token"})
          if (body[secret].is_string()) req.redact.push_back(body[secret].get<std::string>());
        try {
          auto res = http::send(req);
          if (res.status != 200) return {2, std::to_string(res.status)};
          auto j = res.try_json();
          if (!j || !j->is_object()) return {5, "the answer is not JSON"};
          if (j->value("success", false)) return {0, ""};
          // The server's words may quote the request: its passwords and token never show.
          auto m = j->find("message");
          return {1, http::scrub(m != j->end() && m->is_string() ? m->get<std::string>() : std::string("Error"), req)};
        } catch (const http::Error& e) {
          const auto t = e.transport_kind();
          if (t == http::ErrorKind::Connection || t == http::ErrorKind::ConnectTimeout) return {3, ""};
          if (t == http::ErrorKind::Timeout) return {4, ""};
          return {5, e.what()};
        }
      },
      [this](const std::pair<int, std::string>& r) {
        set_password_busy(false);
        switch (r.first) {
          case 0:
            show_message(tr_key("settings.messages.passwordChangedSuccess", "Password changed successfully!"), "success");
            rebuild();
            break;
          case 1: show_message(Tr::plain(qstr(r.second)), "error"); break;
          case 2: show_message(tr_key("settings.messages.serverError", "Server Error: ") + qstr(r.second), "error"); break;
          case 3: show_message(tr_key("settings.messages.cannotConnect", "Cannot connect to server"), "error"); break;
          case 4: show_message(tr_key("settings.messages.requestTimeout", "Request timed out"), "error"); break;
          default: show_message(tr_key("settings.messages.error", "Error: ") + qstr(r.second), "error"); break;
        }
      },
      [this](const std::string& error) {
        set_password_busy(false);
        show_message(tr_key("settings.messages.error", "Error: ") + qstr(error), "error");
      });
}

void SettingsDialog::set_password_busy(bool on) {
  password_busy_ = on;
  if (!update_btn_) return;
  update_btn_->setEnabled(!on);
  set_text(update_btn_, on ? tr_key("settings.profile.updatingPassword", "Updating password...")
                          : tr_key("settings.profile.updatePassword", "Update Password"));
  if (on)
    update_btn_->setCursor(Qt::BusyCursor);
  else
    update_btn_->setCursor(Qt::PointingHandCursor);
}

namespace {

// One write of a Save: a key set, or removed when `value` is empty.
struct KeyWrite {
  std::string entry;
  std::string value;
  std::string label;  // what the message counts when it fails
};

struct SaveOutcome {
  std::vector<std::string> written;  // entries now holding what was written
  std::vector<std::pair<std::string, std::string>> failed;  // label, why
  bool list_unreadable = false;  // the custom API list was not written: its file does not parse
  bool list_written = false;
  std::vector<std::string> left_removed;  // ids another writer removed that this save left removed
};

// The list as the file keeps it (the keys are in the store).
bool same_list(const std::vector<CustomAiApi>& a, const std::vector<CustomAiApi>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CustomAiApi& x, const CustomAiApi& y) {
    return x.name == y.name && x.has_name == y.has_name && x.id == y.id && x.endpoint == y.endpoint &&
           x.description == y.description;
  });
}

// A card as the list file keeps it: a card read without a name keeps none until one is typed.
settings::CustomAiApiEntry list_entry(const CustomAiApi& api) {
  std::optional<std::string> name;
  if (api.has_name || !api.name.empty()) name = api.name;
  return {name, api.id, api.endpoint, api.description, ""};
}

}  // namespace

void SettingsDialog::save_settings() {
  clear_message();
  if (!any_tab_read() || saving_) return;
  // Only keys that were read and changed are written; a key the store did not answer for
  // is left as the store holds it.
  std::vector<KeyWrite> writes;
  for (const char* name : kSaveOrder) {
    if (unread_keys_.count(name)) continue;
    const std::string& value = keys_[name];
    auto was = stored_keys_.find(name);
    if (was != stored_keys_.end() && was->second == value) continue;
    writes.push_back({name, value, name});
  }
  std::vector<settings::CustomAiApiEntry> list, loaded_list;
  std::set<std::string> custom_keys_changed;
  for (const auto& api : loaded_custom_) loaded_list.push_back(list_entry(api));
  for (auto& api : custom_) {
    if (api.id.empty()) api.id = uuid4();
    list.push_back(list_entry(api));
    if (custom_unread_.count(api.id)) continue;
    auto was = stored_custom_.find(api.id);
    const bool known = was != stored_custom_.end();
    if (known && was->second == api.api_key) continue;
    if (!known && api.api_key.empty()) continue;  // a new card without a key: nothing stored
    custom_keys_changed.insert(api.id);
    writes.push_back({custom_key_name(api.id), api.api_key, api.name});
  }
  // A removed custom API takes its key with it.
  for (const auto& old : loaded_custom_ids_) {
    bool kept = std::any_of(custom_.begin(), custom_.end(), [&](const CustomAiApi& a) { return a.id == old; });
    if (!kept) writes.push_back({custom_key_name(old), "", old});
  }
  saving_ = true;
  save_btn_->setEnabled(false);
  auto snapshot_keys = keys_;
  auto snapshot_custom = custom_;
  const bool custom_known = tab_state(false) != KeysState::loading;
  // A list the user left as it was is not written, so a file of it that does not parse is no
  // failure of this save. A changed key counts: its entry must be in the file to own it.
  const bool list_changed = !same_list(custom_, loaded_custom_) || !custom_keys_changed.empty();
  run_in_background(
      this,
      [store = store_, writes, list = std::move(list), loaded_list = std::move(loaded_list), file = custom_file_,
       list_changed, custom_keys_changed = std::move(custom_keys_changed)] {
        SaveOutcome out;
        for (const auto& w : writes) {
          auto res = w.value.empty() ? store->remove(w.entry) : store->set(w.entry, w.value);
          if (res.ok) {
            out.written.push_back(w.entry);
          } else {
            log::console("Error saving API key " + w.label + ": " + res.error);
            out.failed.emplace_back(w.label, res.error);
          }
        }
        std::string error;
        if (!list_changed) {
          out.list_written = true;
        } else if (settings::save_custom_ai_apis(file, list, loaded_list, &error, custom_keys_changed, &out.left_removed)) {
          out.list_written = true;
        } else {
          log::console("Error saving custom APIs: " + error);
          out.list_unreadable = settings::read_custom_ai_apis(file).unparsed;
          out.failed.emplace_back(std::string(settings::custom_ai_apis_file_name), error);
        }
        return out;
      },
      [this, snapshot_keys, snapshot_custom, custom_known](const SaveOutcome& out) {
        saving_ = false;
        save_btn_->setEnabled(true);
        const std::set<std::string> written(out.written.begin(), out.written.end());
        for (const auto& [name, value] : snapshot_keys)
          if (written.count(name)) stored_keys_[name] = value;
        for (const auto& api : snapshot_custom)
          if (written.count(custom_key_name(api.id))) stored_custom_[api.id] = api.api_key;
        // A list read while this save ran is what the next save compares with.
        if (custom_known) {
          loaded_custom_ids_.clear();
          for (const auto& a : snapshot_custom) loaded_custom_ids_.push_back(a.id);
          if (out.list_written) loaded_custom_ = snapshot_custom;
        }
        if (out.list_written && !out.left_removed.empty()) drop_removed_elsewhere(out.left_removed, snapshot_custom);
        std::vector<QString> failed;
        for (const auto& [label, why] : out.failed) {
          const bool list = label == settings::custom_ai_apis_file_name;
          if (list && out.list_unreadable)
            failed.push_back(tr_text("settings.messages.customListKept",
                                     "the custom API list: {file} could not be read, so it is kept as it is until it is fixed")
                                 .replace(QStringLiteral("{file}"), qstr(custom_file_.filename().string())));
          else
            failed.push_back(qstr(label) + QStringLiteral(": ") + qstr(why));
        }
        show_save_outcome(failed);
      },
      [this](const std::string& what) {
        saving_ = false;
        save_btn_->setEnabled(true);
        log::console("Error saving API keys: " + what);
        show_save_outcome({qstr(what)});
      });
}

// Entries another writer removed and this save left removed leave the screen too, unless the
// user changed them while the save ran (the next save then writes them back).
void SettingsDialog::drop_removed_elsewhere(const std::vector<std::string>& ids, const std::vector<CustomAiApi>& saved) {
  const std::set<std::string> gone(ids.begin(), ids.end());
  const auto same = [](const CustomAiApi& x, const CustomAiApi& y) {
    return x.name == y.name && x.has_name == y.has_name && x.endpoint == y.endpoint && x.description == y.description &&
           x.api_key == y.api_key;
  };
  bool dropped = false;
  std::erase_if(custom_, [&](const CustomAiApi& api) {
    if (!gone.count(api.id)) return false;
    auto was = std::find_if(saved.begin(), saved.end(), [&](const CustomAiApi& s) { return s.id == api.id; });
    if (was == saved.end() || !same(*was, api)) return false;
    return dropped = true;
  });
  std::erase_if(loaded_custom_, [&](const CustomAiApi& api) { return gone.count(api.id) > 0; });
  std::erase_if(loaded_custom_ids_, [&](const std::string& id) { return gone.count(id) > 0; });
  for (const auto& id : gone) stored_custom_.erase(id);
  if (dropped) rebuild();
}

void SettingsDialog::show_save_outcome(const std::vector<QString>& failed) {
  last_save_ok_ = failed.empty();
  if (!failed.empty()) {
    set_text(save_btn_, tr_key("settings.buttons.errorRetry", "Error - Retry"));
    save_btn_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;padding:12px 20px;border-radius:8px;}")
                                 .arg(qstr(theme::color("error"))));
    QStringList items(failed.begin(), failed.end());
    show_message(tr_key("settings.messages.error", "Error: ") +
                     tr_key("settings.messages.itemsNotSaved", "%1 item(s) could not be saved").arg(failed.size()) +
                     QStringLiteral(" (") + items.join(QStringLiteral("; ")) + QStringLiteral(")"),
                 "error");
    return;
  }
  set_text(save_btn_, tr_key("settings.buttons.saved", "Saved!"));
  QPointer<QPushButton> button(save_btn_);
  QTimer::singleShot(2000, this, [button] {
    if (button) set_text(button, tr_key("settings.buttons.saveAll", "Save All"));
  });
  show_message(tr_key("settings.messages.savedSuccess", "Settings saved successfully!"), "success");
}

void open_settings_dialog(QWidget* parent, const std::function<auth::UserPtr()>& signed_in_user) {
  const auth::UserPtr user = signed_in_user ? signed_in_user() : nullptr;
  if (!user) return;
  std::map<std::string, std::string> data{{"display_name", user->name}, {"email", user->email}, {"bio", ""}, {"avatar_url", ""}};
  SettingsDialog::Options options;
  options.signed_in_user = signed_in_user;
  auto* d = new SettingsDialog(parent, user->username, user->token, data, std::move(options));
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->open();
}

}  // namespace calderix::ui
