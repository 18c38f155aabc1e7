/*
 * Switches one widget between a login view and a signed-in layout made of a sidebar and a content
 * area. Moving to another screen rebuilds the whole layout from the current view, the user and the
 * collapsed flag, while screens marked as kept wait on a hidden shelf and come back with their
 * state. Signing in and signing out both clear kept screens, session values and kept states, so
 * one account does not inherit them from another. The session check and the reading of connection
 * settings run in the background, and the check's answer is ignored if the user changed meanwhile.
 * The Logout row asks before work is lost; a session found invalid signs out without asking.
 */
#include "ui/app/mosswick_app.h"

#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QMetaMethod>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>

#include "core/api/api_server.h"
#include "core/i18n.h"
#include "core/theme.h"
#include "core/util/log.h"
#include "core/util/secrets.h"
#include "studio/bots/bot_run_service.h"
#include "ui/components/async_call.h"
#include "ui/components/client_storage.h"
#include "ui/components/retranslate.h"
#include "ui/app/screens.h"
#include "ui/components/widgets.h"
#include "ui/components/texts.h"
#include "ui/login/login_view.h"
#include "ui/sheets/sheets_common.h"
#include "ui/components/theme.h"
#include "ui/workflow/workflow_view.h"

namespace calderix::ui {
namespace {

constexpr int kCollapsedWidth = theme::SIDEBAR_COLLAPSED_WIDTH;

// The result points into the static table, so it stays valid after the call. An unknown key gives
// null, which get_view turns into an empty content area.
const NavEntry* find_entry(const QString& key) {
  for (const auto& e : MosswickApp::navigation_table())
    if (key == e.key) return &e;
  return nullptr;
}

// An exception counts as "not running". This is called from the one-second timer and while the
// sidebar is being built, where a throw would escape into Qt's event handling or abort the layout.
bool api_server_running() {
  try {
    return api::api_server_manager().is_running();
  } catch (...) {
    return false;
  }
}

// Both styles have a 1 px border, transparent when inactive, so an entry keeps its size when it
// becomes active.
QString nav_style(bool active) {
  if (active)
    return QStringLiteral("QFrame#navEntry { background: %1; border: 1px solid %1; border-radius: 10px; }")
        .arg(color_hex("accent_purple"));
  return QStringLiteral("QFrame#navEntry { background: transparent; border: 1px solid transparent; border-radius: 10px; }");
}

// An inactive entry's fill at a point of its 200 ms hover fade (0: transparent, 1: bg_hover).
QString nav_hover_style(qreal level) {
  // A level of 0.5 turns the fill's alpha into 0x80, and HexArgb writes that in front of the
  // colour as #80rrggbb, the order Qt style sheets read.
  QColor fill = color("bg_hover");
  fill.setAlphaF(std::clamp(level, 0.0, 1.0));
  return QStringLiteral("QFrame#navEntry { background: %1; border: 1px solid transparent; border-radius: 10px; }")
      .arg(fill.name(QColor::HexArgb));
}

}  // namespace

// Row order is sidebar order, and build_sidebar gives the status dot to whichever row is last, so
// an entry added after api_manager would take the dot over. The final flag decides whether
// get_view keeps the screen: with false, as for sheets, each visit builds it anew. The key "home"
// has to stay, because a sign-in opens it.
const std::vector<NavEntry>& MosswickApp::navigation_table() {
  static const std::vector<NavEntry> table = {
      {"home", "DASHBOARD", "sidebar.dashboard", "Dashboard", true},
      {"transcript", "CLOSED_CAPTION", "sidebar.transcriptDownloader", "Transcript Downloader", true},
      {"script", "AUTO_AWESOME", "sidebar.scriptVeo3", "Script Generator", true},
      {"tts", "RECORD_VOICE_OVER", "sidebar.ttsGenerator", "TTS Generator", true},
      {"subtitle", "SUBTITLES", "sidebar.subtitleStudio", "Subtitle Studio", true},
      {"sheets", "TABLE_CHART", "sidebar.sheetsManager", "Sheets Manager", false},
      {"workflow", "ACCOUNT_TREE", "sidebar.workflowBuilder", "Workflow Builder", false},
      {"my_bots", "SMART_TOY", "sidebar.myBots", "My Bots", true},
      {"market", "SHOPPING_BAG", "sidebar.marketplace", "Marketplace", true},
      {"api_manager", "API", "sidebar.apiManager", "API Manager", false},
  };
  return table;
}

MosswickApp::MosswickApp(QWidget* parent) : MosswickApp(Options{}, parent) {}

// The reference auth_service_ is chosen by reading options_, so options_ has to be declared before
// it in the class: members are initialised in declaration order, whatever the order written here.
MosswickApp::MosswickApp(Options options, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      auth_service_(options_.auth ? *options_.auth : auth::AuthService::instance()) {
  setObjectName("mosswickApp");
  // Entries passed by the caller win and the built-in ones fill the gaps. The test is on the key,
  // so a key passed with an empty function still blocks the built-in one, and get_view then gives
  // no screen for it.
  for (auto& [key, factory] : builtin_screen_factories())
    if (!options_.screens.count(key)) options_.screens[key] = std::move(factory);
  for (auto& [key, hook] : builtin_mount_hooks())
    if (!options_.mount_hooks.count(key)) options_.mount_hooks[key] = std::move(hook);

  // Hidden parent for kept screens that are not on the page. It belongs to this widget and not to
  // the layout, so replacing the layout does not delete what is on it.
  shelf_ = new QWidget(this);
  shelf_->setObjectName("keptScreens");
  shelf_->hide();

  root_ = new QHBoxLayout(this);
  root_->setContentsMargins(0, 0, 0, 0);
  root_->setSpacing(0);

  // The server is started and stopped from more than one place (the API Manager, the start
  // of the program): the sidebar's dot follows it between rebuilds too.
  auto* api_watch = new QTimer(this);
  // Polling once a second costs little: show_api_state returns at once while the state is
  // unchanged or no dot exists, as under the login view.
  api_watch->setInterval(1000);
  connect(api_watch, &QTimer::timeout, this, [this] { show_api_state(api_server_running()); });
  api_watch->start();

  // A user already known here comes from a saved session. That is noted for did_mount, which
  // checks such a session in the background while the layout is already on screen.
  user_ = auth_service_.user();
  restored_session_ = user_ != nullptr;
  if (user_)
    set_only_child(build_layout());
  else
    set_only_child(make_login_view());
}

// A width change still under way is stopped here, before the base class destructor deletes the
// child widgets it drives.
MosswickApp::~MosswickApp() {
  if (width_animation_) width_animation_->stop();
}

// Takes effect at the next build of that screen. One already kept is still returned by get_view
// until it is dropped.
void MosswickApp::set_screen_factory(const QString& key, ScreenFactory factory) {
  options_.screens[key] = std::move(factory);
}

int MosswickApp::sidebar_target_width() const {
  return sidebar_collapsed_ ? kCollapsedWidth : theme::SIDEBAR_WIDTH;
}

// Null while the signed-in layout is the current child, since the cast then fails.
LoginView* MosswickApp::login_view() const { return qobject_cast<LoginView*>(child_.data()); }

// Null both for a screen that is not kept and for one whose widget was deleted behind the cache's
// back.
QWidget* MosswickApp::cached_view(const QString& key) const {
  auto it = views_cache_.find(key);
  return it == views_cache_.end() ? nullptr : it->second.data();
}

void MosswickApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events repeat each time the window is hidden and shown again, so the flag limits the
  // start-up work to the first one.
  if (!mounted_) did_mount();
}

void MosswickApp::did_mount() {
  if (mounted_) return;
  mounted_ = true;
  // After a fresh sign-in there is nothing to validate, and on_login_success queues the Firebase
  // set-up itself. Going on here would do it twice.
  if (!restored_session_) return;
  // A zero timer runs these from the event loop, after the show event has returned, so the first
  // display does not wait for them.
  QTimer::singleShot(0, this, &MosswickApp::validate_session_async);
  QTimer::singleShot(0, this, &MosswickApp::init_firebase_async);
}

// ---------------------------------------------------------------------------------------
// Children and layout

void MosswickApp::set_only_child(QWidget* child) {
  if (child_) {
    // Often called from a handler of a control inside the old child: it goes later.
    child_->hide();
    // The old child leaves the row before the new one is added; it lives on until the event loop
    // runs, and the two would otherwise share the width.
    root_->removeWidget(child_);
    child_->deleteLater();
  }
  child_ = child;
  root_->addWidget(child);
  child->show();
}

// The callback may use this unguarded because the view is a child of this widget and cannot
// outlive it.
LoginView* MosswickApp::make_login_view() {
  return new LoginView(auth_service_, [this](auth::UserPtr user) { on_login_success(std::move(user)); }, this);
}

void MosswickApp::rebuild_layout() {
  // Kept screens leave the old content area before it goes.
  for (auto& [key, view] : views_cache_)
    if (view && view->parentWidget() != shelf_) {
      // Left where it is, the screen would be deleted along with the old layout, its cache entry
      // would turn null and the next visit would build it from scratch. Screens that are not kept
      // stay behind on purpose and go with the old area.
      view->hide();
      view->setParent(shelf_);
    }
  set_only_child(build_layout());
}

// Reads current_view_ and user_ once, so a change to either shows in the sidebar only after
// another build. The content area has the only stretch and takes the width the sidebar leaves.
QWidget* MosswickApp::build_layout() {
  auto* layout_widget = new QWidget(this);
  layout_widget->setObjectName("shellLayout");
  auto* row = new QHBoxLayout(layout_widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(build_sidebar());
  row->addWidget(build_content(), 1);
  return layout_widget;
}

QWidget* MosswickApp::build_content() {
  auto* area = new QFrame();
  area->setObjectName("contentArea");
  area->setAttribute(Qt::WA_StyledBackground, true);
  area->setStyleSheet(QStringLiteral("QFrame#contentArea { background: %1; border-top-left-radius: 20px; }")
                          .arg(color_hex("bg_primary")));
  auto* lay = new QVBoxLayout(area);
  lay->setContentsMargins(16, 12, 16, 8);
  lay->setSpacing(0);
  // The notice depends on a flag and not on the old banner, so it reappears after each rebuild
  // until it is dismissed or the user signs out.
  if (keyring_notice_) lay->addWidget(build_keyring_banner(area));
  // Null for an unknown key or a screen with no factory; the area then stays empty and
  // current_screen_ is null.
  current_screen_ = get_view(current_view_, area);
  if (current_screen_) {
    // A kept screen arrives from the shelf and has to be moved here, while a new one was built
    // with this area as its parent.
    if (current_screen_->parentWidget() != area) current_screen_->setParent(area);
    lay->addWidget(current_screen_);
    // rebuild_layout hid kept screens explicitly, and an explicitly hidden widget does not
    // reappear with its parent, so it has to be shown by name.
    current_screen_->show();
  }
  return area;
}

QWidget* MosswickApp::build_keyring_banner(QWidget* parent) {
  auto* banner = new QFrame(parent);
  banner->setObjectName(QStringLiteral("keyringBanner"));
  banner->setAttribute(Qt::WA_StyledBackground, true);
  banner->setStyleSheet(QStringLiteral("QFrame#keyringBanner { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(css_rgba(QStringLiteral("warning"), 0x20), color_hex("warning")));
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(12, 8, 8, 8);
  auto* text = keyed<QLabel>(tr_key("keyring.sessionKept",
                                    "The keyring did not answer; you stay signed in with the saved session, and keys are "
                                    "not loaded"),
                             banner);
  text->setObjectName(QStringLiteral("keyringBannerText"));
  text->setWordWrap(true);
  text->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(color_hex("text_primary")));
  row->addWidget(text, 1);
  auto* close = new QPushButton(QStringLiteral("✕"), banner);
  close->setObjectName(QStringLiteral("keyringBannerClose"));
  set_tooltip(close, tr_key("keyring.dismiss", "Dismiss"));
  close->setCursor(Qt::PointingHandCursor);
  close->setFlat(true);
  close->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 2px 6px; }")
                           .arg(color_hex("text_secondary")));
  row->addWidget(close, 0, Qt::AlignTop);
  connect(close, &QPushButton::clicked, this, [this, banner] {
    // Without clearing the flag, the next change of screen would bring the banner back.
    keyring_notice_ = false;
    banner->hide();
    // The click comes from a button inside the banner, so the deletion waits until the handler has
    // returned.
    banner->deleteLater();
  });
  // The holder adds 8 px below the banner, in a wrapper because the content layout has no spacing
  // of its own.
  auto* holder = new QWidget(parent);
  auto* holder_layout = new QVBoxLayout(holder);
  holder_layout->setContentsMargins(0, 0, 0, 8);
  holder_layout->addWidget(banner);
  // Once the banner is gone the holder would still take up its 8 px margin; hiding it gives that
  // space back to the screen.
  connect(banner, &QObject::destroyed, holder, &QWidget::hide);
  return holder;
}

// Looks for a kept widget first, then builds one through the factory. A standard exception from
// the factory becomes a label with the error text, so a broken screen leaves the sidebar usable.
QWidget* MosswickApp::get_view(const QString& key, QWidget* parent) {
  if (auto it = views_cache_.find(key); it != views_cache_.end()) {
    if (it->second) return it->second;
    // The kept widget was deleted elsewhere. Its empty entry goes, and the code below builds a new
    // screen.
    views_cache_.erase(it);
  }
  const NavEntry* entry = find_entry(key);
  if (!entry) return nullptr;
  auto f = options_.screens.find(key);
  if (f == options_.screens.end() || !f->second) return nullptr;
  QWidget* view = nullptr;
  try {
    // The context carries the user as of now plus a function that asks again later, so a
    // long-lived screen can get a newer profile. The guarded pointer makes that function return
    // null once this widget is gone.
    view = f->second(ScreenContext{*this, user_, [app = QPointer<MosswickApp>(this)]() -> auth::UserPtr {
                                   return app ? app->signed_in_user() : nullptr;
                                 }},
                     parent);
  } catch (const std::exception& e) {
    log::consolef("[App] Error loading {}: {}", entry->key, e.what());
    // For key "tts" in English the label reads "Error loading TTS Generator: " followed by the
    // exception's text. The workflow editor has fixed wording of its own.
    const Tr prefix = key == "workflow" ? Tr::plain(QStringLiteral("Error loading Workflow: "))
                                        : Tr::plain(QStringLiteral("Error loading %1: ")).arg(tr_key(entry->label_key, entry->label_default));
    auto* failed = keyed<QLabel>(prefix + QString::fromUtf8(e.what()), parent);
    failed->setObjectName("screenError");
    failed->setWordWrap(true);
    failed->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    failed->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; background: transparent;").arg(color_hex("error")));
    return failed;  // never kept: the next visit tries again
  }
  // Only a screen that was really built and is flagged as kept enters the cache; a null from the
  // factory is asked for again at the next visit.
  if (view && entry->kept) views_cache_[key] = view;
  return view;
}

// Empties the cache, except that with keep_running_work set, screens reporting work in progress
// stay. Deletion is deferred, as the call can start from a control inside one of these screens.
void MosswickApp::drop_kept_screens(bool keep_running_work) {
  for (auto it = views_cache_.begin(); it != views_cache_.end();) {
    QWidget* view = it->second;
    if (view && keep_running_work && has_running_work(view)) {
      ++it;
      continue;
    }
    if (view) {
      // Moving it to the shelf takes the screen off the page at once, although the deletion itself
      // comes later.
      view->hide();
      view->setParent(shelf_);
      view->deleteLater();
    }
    if (view == current_screen_) current_screen_ = nullptr;
    it = views_cache_.erase(it);
  }
  // The shown screen may be one that was not in the cache, such as the workflow editor. It is
  // forgotten here too; sign_out and on_login_success replace the layout that holds it right
  // afterwards.
  if (!keep_running_work) current_screen_ = nullptr;
}

// A screen counts only if it implements HoldsRunningWork. For other screens, and for null, the
// cast gives null and the answer is false.
bool MosswickApp::has_running_work(const QWidget* view) {
  const auto* work = dynamic_cast<const HoldsRunningWork*>(view);
  return work && work->work_in_progress();
}

void MosswickApp::run_mount_hook(const QString& key) {
  // Screens built anew on each visit are mounted too: the one just put on the page.
  QWidget* view = cached_view(key);
  if (!view && key == current_view_) view = current_screen_;
  if (!view) return;
  try {
    // A registered hook takes the place of the screen's own did_mount(); the two are not both run.
    if (auto hook = options_.mount_hooks.find(key); hook != options_.mount_hooks.end() && hook->second) {
      hook->second(view);
      return;
    }
    // The lookup goes by name through Qt's meta-object, so it finds did_mount() only when it is
    // declared as a slot or Q_INVOKABLE; otherwise the index is -1 and nothing runs. The direct
    // connection runs it inside this call.
    const int index = view->metaObject()->indexOfMethod("did_mount()");
    if (index >= 0) view->metaObject()->method(index).invoke(view, Qt::DirectConnection);
  } catch (const std::exception& e) {
    log::consolef("[App] Error in mount hook of {}: {}", key.toStdString(), e.what());
  }
}

// ---------------------------------------------------------------------------------------
// Sidebar

QWidget* MosswickApp::build_sidebar() {
  // The previous sidebar is still alive at this point. Without clearing, apply_collapsed would go
  // on changing its widgets and the lists would grow with each rebuild.
  nav_labels_.clear();
  nav_entries_.clear();

  auto* sidebar = new QFrame();
  sidebar_ = sidebar;
  sidebar->setObjectName("sidebar");
  sidebar->setAttribute(Qt::WA_StyledBackground, true);
  sidebar->setStyleSheet(
      QStringLiteral("QFrame#sidebar { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %1, stop:1 %2); }"
                     "QLabel { background: transparent; }")
          .arg(color_hex("bg_dark"), color_hex("bg_secondary")));
  sidebar->setFixedWidth(sidebar_target_width());
  auto* col = new QVBoxLayout(sidebar);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(4);

  col->addWidget(build_sidebar_header(sidebar));
  col->addSpacing(12);

  const auto& table = navigation_table();
  for (size_t i = 0; i < table.size(); ++i) col->addWidget(nav_button(table[i], i + 1 == table.size()));
  col->addStretch(1);

  col->addWidget(build_language_row(sidebar));
  col->addSpacing(0);

  col->addWidget(build_user_card(sidebar));

  // Has to come after the parts above, since it works on the pointers they stored. It also gives
  // the toggle its icon and tooltip, which the header leaves unset, and it does not animate, so a
  // rebuild with a collapsed sidebar appears at its final width.
  apply_collapsed(false);
  return sidebar;
}

// Header: logo and name, and the collapse toggle.
QWidget* MosswickApp::build_sidebar_header(QWidget* sidebar) {
  auto* header = new QWidget(sidebar);
  header_row_ = header;
  header->setObjectName("sidebarHeader");
  auto* header_lay = new QHBoxLayout(header);
  header_lay->setContentsMargins(0, 0, 0, 0);
  header_lay->setSpacing(0);
  auto* logo_row = new QWidget(header);
  logo_row_ = logo_row;
  logo_row->setObjectName("logoRow");
  auto* logo_lay = new QHBoxLayout(logo_row);
  logo_lay->setContentsMargins(0, 0, 0, 0);
  logo_lay->setSpacing(8);
  auto* logo = new QLabel(logo_row);
  logo->setPixmap(logo_pixmap(32, 6));
  logo->setFixedSize(32, 32);
  auto* name = new QLabel(QStringLiteral("Calderix"), logo_row);
  product_name_ = name;
  name->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; color: %1;").arg(color_hex("text_primary")));
  logo_lay->addWidget(logo);
  logo_lay->addWidget(name);
  auto* toggle = new QToolButton(header);
  toggle_button_ = toggle;
  toggle->setObjectName("sidebarToggle");
  toggle->setCursor(Qt::PointingHandCursor);
  toggle->setIconSize(QSize(20, 20));
  toggle->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; padding: 8px; border-radius: 8px; }"
                                       "QToolButton:hover { background: %1; }")
                            .arg(color_hex("bg_hover")));
  header_lay->addWidget(logo_row);
  header_lay->addStretch(1);
  header_lay->addWidget(toggle);
  connect(toggle, &QToolButton::clicked, this, &MosswickApp::toggle_sidebar);
  return header;
}

// Language row.
QWidget* MosswickApp::build_language_row(QWidget* sidebar) {
  auto* lang_row = new QWidget(sidebar);
  language_row_ = lang_row;
  lang_row->setObjectName("languageRow");
  auto* lang_lay = new QHBoxLayout(lang_row);
  lang_lay->setContentsMargins(0, 0, 0, 0);
  lang_lay->setSpacing(4);
  auto* lang_icon = icon_label("LANGUAGE", 16, color("text_secondary"), lang_row);
  lang_icon->setFixedSize(16, 16);
  lang_lay->addWidget(lang_icon);
  auto* lang_text = keyed<QLabel>(tr_key("sidebar.language", "Language"), lang_row);
  lang_text->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(color_hex("text_secondary")));
  lang_lay->addWidget(lang_text);
  lang_lay->addStretch(1);
  auto* picker = new QComboBox(lang_row);
  picker->setObjectName("sidebarLanguage");
  picker->setFixedWidth(100);
  picker->setStyleSheet(QStringLiteral("QComboBox { background: %1; border: 1px solid %2; border-radius: 6px;"
                                       " padding: 2px 8px; font-size: 14px; color: %3; }"
                                       "QComboBox:focus { border: 1px solid %4; }"
                                          "QComboBox::drop-down { border: none; width: 22px; background: transparent; }"
                                       "QComboBox QAbstractItemView { background: %1; color: %3;"
                                       " selection-background-color: %4; }")
                            .arg(color_hex("bg_card"), color_hex("bg_hover"), color_hex("text_primary"),
                                 color_hex("accent_purple")));
  const std::string current = i18n::get_current_language();
  int current_index = -1;
  for (const auto& lang : i18n::get_available_languages()) {
    // The flag is what the user sees; the language code travels as item data, which
    // on_language_change reads back by index.
    picker->addItem(qstr(lang.flag), qstr(lang.code));
    picker->setItemData(picker->count() - 1, qstr(lang.name), Qt::ToolTipRole);
    if (lang.code == current) current_index = picker->count() - 1;
  }
  // Stays at -1, an empty selection, when the current language is not in the list.
  picker->setCurrentIndex(current_index);
  add_dropdown_arrow(picker);
  lang_lay->addWidget(picker);
  // The activated signal fires for a choice made by the user and not for setCurrentIndex, so
  // preselecting an entry in code does not count as a language change.
  connect(picker, &QComboBox::activated, this, &MosswickApp::on_language_change);
  return lang_row;
}

// User card: avatar and details, separator, sign-out row.
QWidget* MosswickApp::build_user_card(QWidget* sidebar) {
  auto* card = new ClickableFrame(sidebar);
  user_card_ = card;
  card->setObjectName("userCard");
  card->setToolTip(QStringLiteral("Click to open Settings"));
  card->setStyleSheet(QStringLiteral("QFrame#userCard { background: %1; border-radius: 6px; }"
                                     "QFrame#userCard:hover { background: %2; }")
                          .arg(color_hex("bg_card"), color_hex("bg_hover")));
  auto* card_col = new QVBoxLayout(card);
  card_col->setContentsMargins(8, 8, 8, 8);
  card_col->setSpacing(4);
  auto* user_row = new QHBoxLayout();
  user_row->setSpacing(8);
  auto* avatar = new QLabel(card);
  avatar->setFixedSize(32, 32);
  avatar->setAlignment(Qt::AlignCenter);
  avatar->setFont(icon_font(20));
  avatar->setText(icon_ligature("PERSON"));
  // The radius of 16 px is half the 32 px side, which makes the square a circle.
  avatar->setStyleSheet(QStringLiteral("background: %1; color: #ffffff; border-radius: 16px;").arg(color_hex("accent_purple")));
  user_row->addWidget(avatar);
  auto* details = new QWidget(card);
  user_details_ = details;
  details->setObjectName("userDetails");
  auto* details_col = new QVBoxLayout(details);
  details_col->setContentsMargins(0, 0, 0, 0);
  details_col->setSpacing(0);
  // A real name is shown as it is in every language; only the fallback "User" goes through
  // translation.
  auto* user_name = keyed<QLabel>(user_ ? Tr::plain(qstr(user_->name)) : tr_key("sidebar.user", "User"), details);
  user_name->setObjectName("userName");
  user_name->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: %1;").arg(color_hex("text_primary")));
  // Cut with an ellipsis when drawn, in the font the style sheet gives it.
  const QString email = user_ ? qstr(user_->email) : QString();
  auto* user_email = new ElidedLabel(email, details);
  user_email->setObjectName("userEmail");
  user_email->setStyleSheet(QStringLiteral("font-size: 10px; color: %1;").arg(color_hex("text_secondary")));
  details_col->addWidget(user_name);
  details_col->addWidget(user_email);
  user_row->addWidget(details, 1);
  card_col->addLayout(user_row);
  auto* separator = new QFrame(card);
  separator->setFixedHeight(1);
  separator->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(color_hex("bg_hover")));
  card_col->addWidget(separator);
  auto* logout = new ClickableFrame(card);
  logout_row_ = logout;
  logout->setObjectName("logoutRow");
  logout->setStyleSheet(QStringLiteral("QFrame#logoutRow { background: transparent; border-radius: 4px; }"
                                       "QFrame#logoutRow:hover { background: %1; }")
                            .arg(color_hex("bg_primary")));
  auto* logout_lay = new QHBoxLayout(logout);
  logout_lay->setContentsMargins(0, 4, 0, 4);
  logout_lay->setSpacing(8);
  logout_lay->addWidget(icon_label("LOGOUT", 16, color("error"), logout));
  auto* logout_text = keyed<QLabel>(tr_key("sidebar.logout", "Logout"), logout);
  logout_label_ = logout_text;
  logout_text->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(color_hex("text_secondary")));
  logout_lay->addWidget(logout_text);
  card_col->addWidget(logout);

  connect(card, &ClickableFrame::clicked, this, &MosswickApp::open_settings_dialog);
  connect(logout, &ClickableFrame::clicked, this, &MosswickApp::handle_logout);
  return card;
}

// room is the fixed width in pixels at which the text wraps, worked out by nav_button. The label
// is added to nav_labels_ so that apply_collapsed can hide and show it later.
QLabel* MosswickApp::create_nav_label(const Tr& label, bool is_active, QWidget* parent, int room) {
  auto* l = new QLabel(parent);
  l->setObjectName("navLabel");
  l->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: %2; color: %3; background: transparent;")
                       .arg(theme::font_size("sm"))
                       .arg(is_active ? 600 : 400)
                       .arg(color_hex(is_active ? "text_primary" : "text_secondary")));
  // Long translations take a second line rather than widening the sidebar or being cut:
  // the room left beside the icon (and the status dot) in the open sidebar.
  l->setWordWrap(true);
  l->setFixedWidth(room);
  set_text(l, label);
  set_text_property(l, "fullText", label);
  l->setVisible(!sidebar_collapsed_);
  nav_labels_.push_back(l);
  return l;
}

// The button is created without a parent and gets one when build_sidebar adds it to its column.
QWidget* MosswickApp::nav_button(const NavEntry& entry, bool with_status) {
  const QString key = QString::fromLatin1(entry.key);
  const bool active = key == current_view_;
  auto* button = new ClickableFrame();
  button->setObjectName("navEntry");
  button->setProperty("navKey", key);
  button->setProperty("active", active);
  button->setStyleSheet(nav_style(active));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  auto* ic = icon_label(entry.icon, 18, color(active ? "text_primary" : "text_secondary"), button);
  ic->setFixedSize(20, 20);
  row->addWidget(ic);
  // Room beside the icon in the open sidebar (less the status dot where there is one).
  const int room = theme::SIDEBAR_WIDTH - 16 - 24 - 20 - 8 - (with_status ? 16 : 0);
  // The room subtracts 16 for the sidebar's side margins (8 + 8), 24 for this row's (12 + 12), 20
  // for the icon and 8 for the spacing, 68 in all. With a status dot another 16 go, 8 for the dot
  // and 8 for its spacing, making 84. Changing one of those sizes means changing the sum as well.
  row->addWidget(create_nav_label(tr_key(entry.label_key, entry.label_default), active, button, room), 1);
  if (with_status) {
    const bool running = api_server_running();
    auto* dot = new QLabel(button);
    dot->setObjectName("apiStatusDot");
    dot->setFixedSize(8, 8);
    // Stored before show_api_state is called, because that method paints whatever api_dot_ points
    // to.
    api_dot_ = dot;
    show_api_state(running);
    row->addWidget(dot);
  }
  set_tooltip(button, tr_key(entry.label_key, entry.label_default));
  if (!active) {
    // The hover fill fades in and out over 200 ms; the active entry does not react.
    auto* fade = new QVariantAnimation(button);
    fade->setDuration(200);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    // Each step replaces the button's whole style sheet, so the hover style has to repeat the
    // border and radius of the inactive style.
    connect(fade, &QVariantAnimation::valueChanged, button,
            [button](const QVariant& v) { button->setStyleSheet(nav_hover_style(v.toReal())); });
    connect(button, &ClickableFrame::hovered, fade, [fade](bool inside) {
      // Changing the direction of a running fade continues from the level reached. If the pointer
      // leaves after 100 ms, at level 0.5, the fill goes back to 0 in another 100 ms without a
      // jump. start() is needed only when the fade is at rest; going backward it begins at the end
      // value.
      fade->setDirection(inside ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
      if (fade->state() != QAbstractAnimation::Running) fade->start();
    });
  }
  // The key is captured by value, so the handler does not depend on the table entry or the button,
  // which the rebuild started by switch_view replaces.
  connect(button, &ClickableFrame::clicked, this, [this, key] { switch_view(key); });
  nav_entries_.push_back(button);
  return button;
}

// Visibility, margins and alignment change at once; only the width can be animated. Hidden widgets
// take no room in their layouts, which lets the narrow sidebar hold just the icons.
void MosswickApp::apply_collapsed(bool animate) {
  const bool c = sidebar_collapsed_;
  if (logo_row_) logo_row_->setVisible(!c);
  if (product_name_) product_name_->setVisible(!c);
  if (language_row_) language_row_->setVisible(!c);
  if (user_details_) user_details_->setVisible(!c);
  if (logout_label_) logout_label_->setVisible(!c);
  for (auto& l : nav_labels_)
    if (l) l->setVisible(!c);
  for (auto& e : nav_entries_)
    if (e && e->layout()) {
      // Collapsed, the side margins shrink from 12 to 4 px so the 20 px icon fits the narrow
      // column. The cast on the next line relies on nav_button giving each entry a QHBoxLayout.
      e->layout()->setContentsMargins(c ? 4 : 12, 8, c ? 4 : 12, 8);
      static_cast<QHBoxLayout*>(e->layout())->setAlignment(c ? Qt::AlignCenter : Qt::Alignment());
    }
  if (toggle_button_) {
    toggle_button_->setIcon(icon(c ? "MENU" : "MENU_OPEN", 20, color("text_secondary")));
    toggle_button_->setToolTip(c ? QStringLiteral("Mở rộng menu") : QStringLiteral("Thu gọn menu"));
  }
  if (header_row_ && header_row_->layout())
    static_cast<QHBoxLayout*>(header_row_->layout())->setAlignment(toggle_button_, c ? Qt::AlignHCenter : Qt::Alignment());
  if (logout_row_ && logout_row_->layout())
    static_cast<QHBoxLayout*>(logout_row_->layout())->setAlignment(c ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
  if (user_card_ && user_card_->layout())
    user_card_->layout()->setContentsMargins(c ? 6 : 8, 8, c ? 6 : 8, 8);

  if (!sidebar_) return;
  // Two animations must not drive the same width. The earlier one deletes itself on stopping, as
  // it was started with DeleteWhenStopped.
  if (width_animation_) width_animation_->stop();
  const int target = sidebar_target_width();
  if (!animate) {
    sidebar_->setFixedWidth(target);
    return;
  }
  auto* anim = new QVariantAnimation(sidebar_);
  width_animation_ = anim;
  anim->setDuration(300);
  anim->setEasingCurve(QEasingCurve::InOutQuad);
  // Starts from the width on screen and not from the nominal one, so a second click halfway
  // through turns the sidebar around where it is.
  anim->setStartValue(sidebar_->width());
  anim->setEndValue(target);
  // The animation belongs to the sidebar it moves, so a rebuild midway takes both away; the new
  // sidebar is built at the target width.
  QPointer<QFrame> bar = sidebar_;
  connect(anim, &QVariantAnimation::valueChanged, sidebar_, [bar](const QVariant& v) {
    if (bar) bar->setFixedWidth(v.toInt());
  });
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void MosswickApp::show_api_state(bool running) {
  if (!api_dot_) return;
  // A new dot has no "running" property yet. Without the isValid test, a stopped server would read
  // as false equal to false and the dot would stay unpainted. Once painted, an unchanged state
  // returns here and sets no style sheet.
  if (api_dot_->property("running").isValid() && api_dot_->property("running").toBool() == running) return;
  api_dot_->setProperty("running", running);
  api_dot_->setToolTip(running ? QStringLiteral("API Server: Running") : QStringLiteral("API Server: Stopped"));
  api_dot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(running ? "green" : "red"));
}

// ---------------------------------------------------------------------------------------
// Handlers

void MosswickApp::switch_view(const QString& key) {
  // Choosing the entry already shown rebuilds nothing, so a screen that is not kept does not lose
  // its state to a stray click.
  if (key == current_view_ || !user_) return;
  // The order matters: the build reads current_view_ to mark the entry and pick the screen, and
  // the mount hook needs that screen already on the page.
  current_view_ = key;
  rebuild_layout();
  run_mount_hook(key);
}

// Makes the next visit build the screen anew. If it is on the page now, leaving the cache also
// means rebuild_layout no longer rescues it to the shelf, so it is deleted with the old layout.
void MosswickApp::drop_cached_view(const QString& key) {
  auto it = views_cache_.find(key);
  if (it == views_cache_.end()) return;
  QPointer<QWidget> view = it->second;
  views_cache_.erase(it);
  // The shown screen stays until the next rebuild takes it away.
  if (view && view != current_screen_) view->deleteLater();
}

// Values last until the next sign-in or sign-out clears them; reading a missing key gives an
// invalid QVariant.
void MosswickApp::session_set(const QString& key, const QVariant& value) { session_[key] = value; }
QVariant MosswickApp::session_get(const QString& key) const { return session_.value(key); }
void MosswickApp::session_remove(const QString& key) { session_.remove(key); }

// Creates the state on first request and hands the same object out afterwards. With a null make
// this is a pure lookup that may return null, and a later call with a real make still fills the
// slot. The type is erased, so callers must cast back to the type first stored under that key.
std::shared_ptr<void> MosswickApp::kept_state(const QString& key, const std::function<std::shared_ptr<void>()>& make) {
  auto& slot = kept_states_[key];
  if (!slot && make) slot = make();
  return slot;
}

void MosswickApp::toggle_sidebar() {
  sidebar_collapsed_ = !sidebar_collapsed_;
  apply_collapsed(true);
}

void MosswickApp::on_language_change(int index) {
  // The picker is found through sender(), so this works only when called by a signal. The pointer
  // is not stored, as each rebuild makes a new picker.
  auto* picker = qobject_cast<QComboBox*>(sender());
  if (!picker) return;
  const QString code = picker->itemData(index).toString();
  // Picking the language already in use is dropped here, before the whole application is
  // retranslated.
  if (code.isEmpty() || code.toStdString() == i18n::get_current_language()) return;
  if (!i18n::set_language(code.toStdString())) return;
  // Every screen, dialog and menu is translated where it stands: nothing is built again, so
  // a paused run, edited cues, fetched results and the canvas stay as they are.
  retranslate_application();
}

void MosswickApp::open_settings_dialog() {
  if (!user_) return;
  // The settings dialog is built by a later screen; until then the card only shows its tooltip.
  if (!options_.open_settings) return;
  try {
    // The dialog gets a function and not a fixed user, so it sees a profile refreshed while it is
    // open.
    options_.open_settings(this, [app = QPointer<MosswickApp>(this)]() -> auth::UserPtr {
      return app ? app->signed_in_user() : nullptr;
    });
  } catch (const std::exception& e) {
    log::consolef("[App] Error opening settings: {}", e.what());
  }
}

// A run can belong to an editor widget or be held in the kept state after the editor has gone, so
// both places are asked. The search goes through all descendants and so finds an editor that is
// still waiting to be deleted.
bool MosswickApp::editor_run_going() {
  auto held = std::static_pointer_cast<HeldWorkflow>(kept_state(QStringLiteral("workflow"), nullptr));
  if (held && held->run) return true;
  for (auto* editor : findChildren<WorkflowView*>())
    if (editor->is_running()) return true;
  return false;
}

void MosswickApp::stop_editor_runs() {
  auto held = std::static_pointer_cast<HeldWorkflow>(kept_state(QStringLiteral("workflow"), nullptr));
  // Each live editor is told, running or not, and the held run is looked at afterwards, so it
  // reflects what the editors left. A sign-out confirmed with Discard comes through here twice,
  // the second time from sign_out.
  for (auto* editor : findChildren<WorkflowView*>()) editor->stop_run_for_leaving();
  if (held && held->run) stop_held_run(*held);
}

// The bot runs going on: all of them, or those of the account signed in (its own bots and
// bots nobody owns), which a sign-out ends.
std::vector<std::string> MosswickApp::running_bot_ids(bool accounts_only) const {
  bots::BotRunService* runs = options_.bot_runs ? options_.bot_runs : bots::bot_run_service_if_made();
  std::vector<std::string> ids;
  if (!runs) return ids;
  for (const auto& id : runs->bots_with_state()) {
    auto state = runs->state(id);
    // The state is fetched separately from the list of ids, so it can be missing; finished runs
    // are left out.
    if (!state || !state->active()) continue;
    if (accounts_only) {
      // A run whose bot is no longer in the store is still listed, so a sign-out ends it too. Left
      // out are bots the store reports as held for their owner.
      auto bot = runs->store().get_bot(id);
      if (bot && runs->store().held_for_owner(*bot)) continue;
    }
    ids.push_back(id);
  }
  return ids;
}

QStringList MosswickApp::running_bots(bool accounts_only) const {
  bots::BotRunService* runs = options_.bot_runs ? options_.bot_runs : bots::bot_run_service_if_made();
  QStringList names;
  if (!runs) return names;
  // The state is looked up again for the name, and a run that has none by then is passed over.
  // Sorting without regard to case puts "alpha" before "Beta".
  for (const auto& id : running_bot_ids(accounts_only))
    if (auto state = runs->state(id)) names << QString::fromStdString(state->name);
  names.sort(Qt::CaseInsensitive);
  return names;
}

// Returns true when leaving may go on: nobody is signed in, nothing would be lost, the user chose
// Discard, or Save left nothing unsaved. closing selects the title and whether the bot runs of
// other accounts count.
bool MosswickApp::confirm_leaving(bool closing) {
  if (!user_) return true;
  // The editor's document: in the editor while one carries it (shown, or not yet gone),
  // else as the last editor left it.
  auto held = std::static_pointer_cast<HeldWorkflow>(kept_state(QStringLiteral("workflow"), nullptr));
  QPointer<WorkflowView> editor = qobject_cast<WorkflowView*>(current_screen_.data());
  if (!editor && held) editor = held->owner;
  // A live editor's own answer wins over the held copy. Without an editor, the held document
  // counts only if it was filled and marked unsaved.
  const bool unsaved = editor ? editor->has_unsaved_changes() : held && held->filled && held->unsaved;
  QStringList running, in_memory;
  for (const auto& entry : navigation_table()) {
    const QString key = QString::fromLatin1(entry.key);
    // Only kept screens can answer here, since cached_view gives null for the others; the workflow
    // editor is covered by editor_run_going.
    const auto* work = dynamic_cast<const HoldsRunningWork*>(cached_view(key));
    // The editor's run, shown or held while the user is elsewhere.
    const bool editor_run = key == "workflow" && editor_run_going();
    // Bot runs (scheduled or from My Bots) go on without their screen; closing ends them, and
    // a sign-out ends the account's.
    const QStringList bot_runs = key == "my_bots" ? running_bots(/*accounts_only=*/!closing) : QStringList();
    const QString name = tr_text(entry.label_key, entry.label_default);
    if (editor_run || !bot_runs.isEmpty() || (work && work->work_in_progress())) {
      // With bots A and B running, the line becomes "My Bots (A, B)"; with no detail it is just
      // the screen's name. A screen listed as running is not listed again as held in memory.
      const QString detail = !bot_runs.isEmpty() ? bot_runs.join(QStringLiteral(", "))
                             : work             ? work->running_work_detail()
                                                : QString();
      running << (detail.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, detail));
    }
    else if (work && work->work_only_in_memory()) {
      const QString detail = work->memory_work_detail();
      in_memory << (detail.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, detail));
    }
  }
  if (!unsaved && running.isEmpty() && in_memory.isEmpty()) return true;

  QStringList lines;
  if (unsaved) lines << tr_text("sidebar.leaveUnsaved", "The workflow canvas has changes that were not saved.");
  if (!running.isEmpty())
    lines << tr_text("sidebar.leaveRunning", "Still running, and stopped if you go on: %1").arg(running.join(QStringLiteral(", ")));
  if (!in_memory.isEmpty())
    lines << tr_text("sidebar.leaveInMemory", "Kept only in memory, and lost if you go on: %1").arg(in_memory.join(QStringLiteral(", ")));
  QMessageBox box(QMessageBox::Warning,
                  closing ? tr_text("sidebar.leaveCloseTitle", "Close Calderix?") : tr_text("sidebar.leaveLogoutTitle", "Sign out?"),
                  lines.join(QStringLiteral("\n\n")), QMessageBox::NoButton, this);
  box.setObjectName(QStringLiteral("leaveConfirmDialog"));
  // Stays null when there is nothing to save, and the test after the dialog relies on that.
  QPushButton* save = nullptr;
  if (unsaved) {
    save = box.addButton(tr_text("sidebar.leaveSave", "Save"), QMessageBox::AcceptRole);
    save->setObjectName(QStringLiteral("leaveConfirmSave"));
  }
  auto* discard = box.addButton(tr_text("sidebar.leaveDiscard", "Discard"), QMessageBox::DestructiveRole);
  discard->setObjectName(QStringLiteral("leaveConfirmDiscard"));
  auto* cancel = box.addButton(tr_text("sidebar.leaveStay", "Cancel"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("leaveConfirmCancel"));
  // Both Enter and Escape lead to staying, so a hasty key press loses nothing.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  // exec runs an event loop of its own, during which the editor may be deleted; that is why editor
  // is a guarded pointer and is tested again below.
  box.exec();
  if (box.clickedButton() == discard) {
    // Nothing the user started goes on after they have gone.
    stop_editor_runs();
    return true;
  }
  // Cancel, Escape and closing the box end here.
  if (!save || box.clickedButton() != save) return false;
  // Saved as the editor's own Save does; a failed save (its snack bar says why) stays here.
  if (!editor) {
    // The unsaved document exists only as held state, so the workflow page is opened to get an
    // editor that can save it.
    switch_view(QStringLiteral("workflow"));
    editor = qobject_cast<WorkflowView*>(current_screen_.data());
  }
  // A workflow screen that failed to load is an error label, so the cast gives null and the user
  // stays.
  if (!editor) return false;
  emit editor->quickSaveRequested();
  // The signal returns no result, so success is read from the editor's unsaved flag. The save
  // therefore has to be finished when emit returns; otherwise the user stays.
  return editor && !editor->has_unsaved_changes();
}

// The question belongs here and not in sign_out, which must also work without asking when a
// session turns out invalid.
void MosswickApp::handle_logout() {
  if (confirm_leaving(/*closing=*/false)) sign_out();
}

void MosswickApp::sign_out() {
  // The subtitle screen's model choice belonged to the signed-out user. Its keys, filed under
  // that account like every other key, stay with the account for its next sign-in.
  try {
    // A failure to clear this value is logged and does not hold up the sign-out.
    client_storage()->remove(QStringLiteral("subtitle_model"));
  } catch (const std::exception& e) {
    log::consolef("[App] Error clearing subtitle settings: {}", e.what());
  }
  // Nothing the signed-out user started goes on under the sign-in screen, nor a run of the
  // account's bots under the next account.
  stop_editor_runs();
  // The runs are ended before the user and the kept states are cleared below. The ids are a
  // separate list, so stopping a run does not disturb the loop.
  if (bots::BotRunService* runs = options_.bot_runs ? options_.bot_runs : bots::bot_run_service_if_made())
    for (const auto& id : running_bot_ids(/*accounts_only=*/true)) runs->stop(id);
  // A dialog of the signed-out account (its profile, its keys) does not stay over the sign-in
  // screen, as it would when a check in the background finds the session expired.
  for (auto* d : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) d->close();
  // The token leaves the credential store on a thread of its own: a slow keyring, or a
  // session check waiting on it, never holds the window.
  const bool session_removed = auth_service_.logout_in_background();
  // The user goes before the screens do. A session check still under way compares against user_
  // and so drops its answer.
  user_ = nullptr;
  restored_session_ = false;
  keyring_notice_ = false;
  token_unread_ = false;
  // Clears current_screen_ as well, so nothing refers to the old page once the login view replaces
  // it.
  drop_kept_screens();
  // The editor's document and the hand-overs belong to the signed-out user.
  session_.clear();
  kept_states_.clear();
  set_only_child(make_login_view());
  // The account is signed out here in either case; the message only names the file that could not
  // be removed. It comes after the login view is in place.
  if (!session_removed)
    SnackBar::show_message(this, tr_key("sidebar.sessionNotRemoved", "Signed out, but the saved session could not be removed: %1")
                                     .arg(QString::fromStdString(auth_service_.session_file().string())));
}

void MosswickApp::on_login_success(auth::UserPtr user) {
  if (!user) return;
  user_ = std::move(user);
  token_unread_ = false;
  // Each sign-in starts on the dashboard, whatever screen was open at the last sign-out.
  current_view_ = QStringLiteral("home");
  // Repeats the clearing done by sign_out, so a sign-in that did not follow one also starts empty.
  drop_kept_screens();
  session_.clear();
  kept_states_.clear();
  QTimer::singleShot(0, this, &MosswickApp::init_firebase_async);
  set_only_child(build_layout());
}

auth::UserPtr MosswickApp::signed_in_user() {
  if (!user_) return nullptr;
  auth::UserPtr now = auth_service_.user();
  // The service's profile is preferred because it may be newer, but only for the same account;
  // otherwise the user this layout was built for is returned.
  if (!now || auth::secrets_account(*now) != auth::secrets_account(*user_)) now = user_;
  // After a keyring that did not answer, asking for the user without a token queues another check.
  // This call does not wait for it and still returns the profile without the token; a later call
  // can see the result.
  if (token_unread_ && !check_running_ && (!now->token || now->token->empty()))
    QTimer::singleShot(0, this, &MosswickApp::validate_session_async);
  return now;
}

void MosswickApp::validate_session_async() {
  // The user is remembered as of the start, to tell later whether the answer still concerns the
  // one signed in.
  const auth::UserPtr checked = user_;
  // Several queued requests can arrive here, and the flag lets one check run at a time. Both
  // callbacks clear it, or no later check could start.
  if (!checked || check_running_) return;
  check_running_ = true;
  auto& auth = auth_service_;
  using Check = auth::AuthService::SessionCheck;
  run_in_background(
      this, [&auth] { return auth.check_session(); },
      [this, checked, &auth](Check check) {
        // Cleared before the early return below, so an answer that is dropped does not block the
        // next check.
        check_running_ = false;
        // A sign-out or another sign-in meanwhile wins over this answer.
        if (user_ != checked) return;
        // Read before the next line overwrites it: true means an earlier check already met a
        // silent keyring and the notice was given then.
        const bool retried = token_unread_;
        token_unread_ = check == Check::keyring_unavailable;
        if (check == Check::valid) {
          // The check read the token from the store: its profile is the one everyone reads.
          if (auto fresh = auth.user(); fresh && fresh->username == checked->username) user_ = fresh;
          return;
        }
        if (check == Check::keyring_unavailable) {
          // The token is still in the store: the saved session stays for the next start. Told
          // once; a check again at a later use changes nothing on screen.
          if (retried) return;
          log::console("[App] The keyring did not answer; the saved session is kept");
          // The banner is created only during a build, so setting the flag needs a rebuild to show
          // it.
          keyring_notice_ = true;
          rebuild_layout();
          return;
        }
        log::console("[App] Session invalid, logging out...");
        // Reached for results other than valid and keyring_unavailable. The message follows the
        // sign-out so that it appears over the login view.
        sign_out();
        SnackBar::show_message(this, tr_key("common.sessionExpired", "Session expired. Please login again."));
      },
      [this](const std::string& what) {
        // A check that failed with an error proves nothing about the session, so the user stays
        // signed in and token_unread_ keeps its value.
        check_running_ = false;
        log::consolef("[App] Session check failed: {}", what);
      });
}

// The store is obtained here, as the lambda is created; only the reading happens on the worker.
void MosswickApp::init_firebase_async() {
  // Read on a worker: a locked keyring holds the read until its prompt is answered, and the
  // window must not freeze meanwhile.
  run_in_background(
      this, [store = secret_store()] { return sheets_ui::stored_connection_settings(store); },
      [this](const std::pair<std::string, std::string>& saved) {
        // The pair holds the database URL first and the key second, while set_firebase_config
        // takes them the other way round.
        const auto& [database_url, api_key] = saved;
        if (api_key.empty() && database_url.empty()) return;
        // An empty value is passed as nullopt and not as an empty string: with only a URL saved,
        // the call gets nullopt and the URL. With neither saved, the line above has already
        // returned and the present configuration stays.
        if (options_.set_firebase_config)
          options_.set_firebase_config(api_key.empty() ? std::nullopt : std::optional(api_key),
                                       database_url.empty() ? std::nullopt : std::optional(database_url));
        log::console("[App] Firebase initialized from saved settings");
      },
      [](const std::string& what) { log::consolef("[App] Error initializing Firebase: {}", what); });
}

}  // namespace calderix::ui
