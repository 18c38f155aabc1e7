/*
 * Builds the dashboard page and keeps it filled: greeting, figures, cards, recent bots, and a
 * banner that downloads and starts an update. The constructor creates the widgets before filling
 * them, because the refresh methods write straight into labels and layouts made by the build
 * methods. Showing the page refreshes the figures and starts a background check, whose manifest
 * replaces placeholder cards and builds the banner. Download state lives in a process-wide list
 * outside the view, so a page built later can take over a running download or its result. While
 * busy_updating_ is set, the banner is not rebuilt and no second download starts.
 */
#include "ui/home/home_view.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/analytics.h"
#include "studio/bots/bot_manager.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/settings_json.h"
#include "core/theme.h"
#include "core/update/update_manager.h"
#include "core/util/cancel.h"
#include "core/util/log.h"
#include "core/util/json_fields.h"
#include "core/util/pyfmt.h"
#include "ui/components/async_call.h"
#include "ui/components/navigator.h"
#include "ui/components/store_notice.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/home/home_cards.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

using Json = nlohmann::ordered_json;

namespace {

int sp(const char* key) { return theme::spacing(key); }

// A counter as the dashboard shows it: a number as Python prints it, anything else 0.
QString figure_text(const Json& v) {
  // Only real JSON numbers pass: a string "12", a null or a boolean is shown as 0.
  if (v.is_number()) return qstr(py::py_str(v));
  return QStringLiteral("0");
}

// Looks up stats[category][key] one level at a time. A failed query (null), an absent category, a
// category that is not an object and an absent key all give "0", so callers need no checks of
// their own.
QString counter(const Json& stats, const char* category, const char* key) {
  if (!stats.is_object()) return QStringLiteral("0");
  auto cat = stats.find(category);
  if (cat == stats.end() || !cat->is_object()) return QStringLiteral("0");
  auto it = cat->find(key);
  return it == cat->end() ? QStringLiteral("0") : figure_text(*it);
}

// "0%" without runs (a whole 0), one decimal otherwise ("75.0%").
QString success_rate_text(const Json& stats) {
  // The number's JSON type picks the format, not its value: an integer 0 gives "0%", a float 0.0
  // gives "0.0%", and 66.666 gives "66.7%". A value that is not a number falls through to "0%".
  Json v = stats.is_object() ? stats.value("success_rate", Json(0)) : Json(0);
  if (v.is_number_float()) return qstr(fmt::format("{:.1f}%", v.get<double>()));
  if (v.is_number()) return qstr(py::py_str(v)) + QLatin1Char('%');
  return QStringLiteral("0%");
}

// bg must be a form QColor can parse, such as "#4285F4", because the hover shade is computed from
// it (15% brighter). Theme keys therefore go through color_hex() before they are passed in.
QString button_style(const QString& bg) {
  return QStringLiteral(
             "QPushButton { background: %1; color: #ffffff; border: none; border-radius: %2px;"
             " padding: 8px 16px; font-weight: 600; }"
             "QPushButton:hover { background: %3; }"
             "QPushButton:disabled { background: %4; color: %5; }")
      .arg(bg)
      .arg(theme::radius("sm"))
      .arg(QColor(bg).lighter(115).name(), color_hex("bg_hover"), color_hex("text_secondary"));
}

// A package download outlives the dashboard that started it: a language switch builds a new
// dashboard for the same update manager, which shows the download where it stands and
// finishes the job (the hand-off) when it is complete.
struct PendingDownload {
  // Weak, so a record does not keep its manager alive; pending_download_of() drops records whose
  // manager is gone.
  std::weak_ptr<update::UpdateManager> manager;
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();  // the user's Cancel
  // Cleared when the worker has ended, by success, failure or cancel. After that the record stays
  // in the list only if no dashboard was there to take the result.
  bool running = true;
  // Last share reported by the worker, kept even while no dashboard shows it, so that an adopting
  // dashboard can start its bar there instead of at 0.
  double fraction = 0.0;
  std::optional<bool> finished;  // ended while no dashboard showed it
  // Becomes null by itself when the dashboard is destroyed. The progress and finish handlers rely
  // on that to tell whether there is still a view to update.
  QPointer<HomeView> shown_by;
};

// Created on first use and kept until the program ends. The list has no lock, so all access must
// stay on one thread.
std::vector<std::shared_ptr<PendingDownload>>& pending_downloads() {
  static std::vector<std::shared_ptr<PendingDownload>> list;
  return list;
}

// Finds the record by the manager's identity, after pruning records whose manager no longer
// exists. There is at most one match, because _on_download_clicked() forgets the old record before
// adding a new one. The result is a shared pointer, so it stays valid after the record is taken
// off the list.
std::shared_ptr<PendingDownload> pending_download_of(const std::shared_ptr<update::UpdateManager>& manager) {
  auto& list = pending_downloads();
  std::erase_if(list, [](const auto& d) { return d->manager.expired(); });
  for (const auto& d : list)
    if (d->manager.lock() == manager) return d;
  return nullptr;
}

// Removes by pointer identity and does nothing if the record is already gone. Pass a pointer held
// outside the list: erasing shifts the elements, so a reference into the list itself would change
// underneath the call.
void forget_download(const std::shared_ptr<PendingDownload>& download) { std::erase(pending_downloads(), download); }

// The studio's own update manager, one for every dashboard, so a rebuilt dashboard finds
// the download its predecessor started.
std::shared_ptr<update::UpdateManager> studio_update_manager() {
  // The static keeps the manager alive for the rest of the run, so download records made for it do
  // not expire between two dashboards.
  static std::shared_ptr<update::UpdateManager> manager = std::make_shared<update::UpdateManager>(config::APP_VERSION);
  return manager;
}

}  // namespace

// Accepts only a well-formed absolute http or https address with a host. Surrounding spaces are
// ignored, but a bare path such as "files/setup.zip" fails for want of a host, and "mailto:" or
// "file:" fails on the scheme.
bool is_web_link(const QString& link) {
  const QUrl url(link.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

HomeView::HomeView(QWidget* parent, Navigator* nav, HomeUser user, HomeServices services)
    : QWidget(parent), nav_(nav), user_(std::move(user)), services_(std::move(services)) {
  // Services the caller left empty get the application's own implementation; those that were
  // supplied are kept. This must come before anything else in the constructor, since the methods
  // below call the services without testing them.
  if (!services_.usage_stats) services_.usage_stats = [] { return get_analytics().get_stats(); };
  if (!services_.track_session) services_.track_session = [] { get_analytics().track_session(); };
  if (!services_.overall_stats) services_.overall_stats = [] { return bots::bot_manager().get_overall_stats(); };
  if (!services_.recent_bots)
    services_.recent_bots = [](std::size_t n) { return bots::bot_manager().get_recent_bots_with_stats(n); };
  if (!services_.load_notice) services_.load_notice = [] { return bots::bot_manager().load_notice(); };
  if (!services_.updates) services_.updates = studio_update_manager();
  if (!services_.open_url) services_.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

  setObjectName(QStringLiteral("HomeView"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("homeScroll"));
  // The content follows the width of the viewport. With the horizontal scroll bar off, anything
  // wider would be out of reach, so the columns inside have to shrink to fit.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea#homeScroll { background: transparent; border: none; }"));
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);

  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("homeContent"));
  content->setAutoFillBackground(false);
  content->setStyleSheet(QStringLiteral("QWidget#homeContent { background: transparent; }"));
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(sp("sm"), sp("sm"), sp("md"), sp("lg"));
  col->setSpacing(0);
  _build_header(col);
  col->addSpacing(sp("xl"));
  _build_stats_row(col);
  col->addSpacing(sp("lg"));
  _build_grid(col);
  col->addStretch(1);
  // Set only after the layout is installed and filled, as QScrollArea expects. From here on the
  // scroll area owns the content widget.
  scroll->setWidget(content);

  // Filled once here, so the page has its figures before it is first shown; did_mount() repeats
  // this at each showing.
  _refresh_stats();
  _refresh_recent_bots();
  // Counted once per dashboard built, not once per showing, which is why it is here and not in
  // did_mount().
  services_.track_session();
}

HomeView::~HomeView() = default;

void HomeView::_build_header(QVBoxLayout* col) {
  // A name that is empty or only spaces becomes "Creator". Any other name is used as it stands,
  // untrimmed.
  QString name = user_.name.trimmed().isEmpty() ? QStringLiteral("Creator") : user_.name;
  const Tr greeting = tr_key("home.greeting", "Welcome back, {name}! 👋").replace(QStringLiteral("{name}"), name);
  auto* g = text_label(greeting, 28, QFont::Bold, QStringLiteral("text_primary"));
  g->setObjectName(QStringLiteral("greeting"));
  col->addWidget(g);
  col->addSpacing(4);
  auto* s = text_label(tr_key("home.subtitle", "Here's what's happening with your projects"),
                             theme::font_size("md"), QFont::Normal, QStringLiteral("text_secondary"));
  s->setObjectName(QStringLiteral("subtitle"));
  col->addWidget(s);
}

// Creates the six figure cards and, below them, the notice and the settings way out. Everything
// made here is filled or shown by _refresh_stats(), so this has to run before the first refresh.
void HomeView::_build_stats_row(QVBoxLayout* col) {
  stats_row_ = new QWidget();
  stats_row_->setObjectName(QStringLiteral("statsRow"));
  auto* row = new QHBoxLayout(stats_row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(sp("lg"));
  struct Spec {
    Tr label;
    QString icon, color;
  };
  // The order is a contract: position i here is stat_values_[i], and _refresh_stats() writes by
  // the same fixed index. Moving an entry means moving the matching setText() call too, or a
  // figure appears under the wrong label.
  const Spec specs[6] = {
      {tr_key("home.filesProcessed", "Files Processed"), QStringLiteral("folder_open"), QStringLiteral("accent_purple")},
      {tr_key("home.audioGenerated", "Audio Generated"), QStringLiteral("audiotrack"), QStringLiteral("accent_blue")},
      {tr_key("home.mergeRuns", "Merge Runs"), QStringLiteral("merge_type"), QStringLiteral("accent_cyan")},
      {tr_key("home.totalBots", "Total Bots"), QStringLiteral("smart_toy"), QStringLiteral("#FF9800")},
      {tr_key("home.botRuns", "Bot Runs"), QStringLiteral("play_arrow"), QStringLiteral("#4CAF50")},
      {tr_key("home.successRate", "Success Rate"), QStringLiteral("trending_up"), QStringLiteral("#9C27B0")},
  };
  for (int i = 0; i < 6; ++i) {
    // The card hands its value label back through the last argument. The equal stretch of 1 gives
    // all six cards the same share of the row.
    auto* card = home::stat_card(specs[i].label, specs[i].icon, specs[i].color, &stat_values_[i], stats_row_);
    row->addWidget(card, 1);
  }
  col->addWidget(stats_row_);
  // Bots and runs the store left out at its start: the counts above are short by them, so say why.
  // A layout whose only widget is hidden takes no room.
  auto* notice_row = new QVBoxLayout();
  notice_row->setContentsMargins(0, sp("lg"), 0, 0);
  runs_notice_ = store_notice_label(QStringLiteral("homeNotice"), nullptr);
  notice_row->addWidget(runs_notice_);
  // settings.json that does not parse: the way out is offered here too, keeping the language.
  settings_way_out_ = settings_way_out(
      QStringLiteral("homeSettingsWayOut"), nullptr, [] { return settings::file(); },
      [] { return Json{{std::string(settings::key::language), i18n::get_current_language()}}; },
      [this] { _refresh_stats(); });
  notice_row->addWidget(settings_way_out_);
  // Adding the row to the page's layout also gives the two widgets created without a parent their
  // parent.
  col->addLayout(notice_row);
}

void HomeView::_build_grid(QVBoxLayout* col) {
  auto* grid = new QWidget();
  grid->setObjectName(QStringLiteral("homeGrid"));
  auto* row = new QHBoxLayout(grid);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(sp("xl"));

  // Makes one column and returns its layout. The Ignored width policy keeps long texts from
  // widening a column, so the stretch factors alone divide the space: with 900 pixels to share,
  // stretches 2 and 1 give 600 and 300. AlignTop keeps the shorter column at the top instead of
  // centring it.
  auto column = [&](int stretch) {
    auto* w = new QWidget(grid);
    w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(sp("lg"));
    row->addWidget(w, stretch, Qt::AlignTop);
    return l;
  };
  auto* left = column(2);
  auto* right = column(1);

  // Left: banner, latest updates.
  update_banner_ = new QFrame(grid);
  update_banner_->setObjectName(QStringLiteral("updateBanner"));
  update_banner_->setStyleSheet(
      QStringLiteral("QFrame#updateBanner { background: %1; border: 1px solid %2; border-radius: %3px; }")
          .arg(css_rgba(QStringLiteral("accent_purple"), home::kBannerAlpha),
               css_rgba(QStringLiteral("accent_purple")))
          .arg(theme::radius("lg")));
  // Stays empty until a manifest arrives; _build_update_banner() then fills it and shows the
  // frame.
  banner_layout_ = new QVBoxLayout(update_banner_);
  banner_layout_->setContentsMargins(sp("lg"), sp("lg"), sp("lg"), sp("lg"));
  banner_layout_->setSpacing(0);
  update_banner_->hide();
  left->addWidget(update_banner_);
  left->addWidget(home::section_title(QStringLiteral("new_releases"), tr_key("home.recentUpdates", "Latest Updates")));
  // Holds one placeholder card at first. It is replaced only when a manifest brings a non-empty
  // list of updates; without one, the placeholder stays.
  updates_column_ = new QVBoxLayout();
  updates_column_->setSpacing(sp("lg"));
  left->addLayout(updates_column_);
  updates_column_->addWidget(home::update_card(
      tr_key("home.versionReleased", "Version %1 Released").arg(QString::fromLatin1(config::APP_VERSION)),
      tr_key("home.today", "Today"),
      tr_key("home.welcomeUpdates", "Welcome to Calderix! Check back for the latest updates."), QStringLiteral("NEW")));

  // Right: notifications, recent bots, quick actions.
  right->addWidget(home::section_title(QStringLiteral("notifications"), tr_key("home.notifications", "Notifications")));
  // Works like the updates column: the status card below stays until the manifest brings
  // notifications.
  notifications_column_ = new QVBoxLayout();
  notifications_column_->setSpacing(sp("lg"));
  right->addLayout(notifications_column_);
  notifications_column_->addWidget(home::notification_card(tr_key("home.systemStatus", "System Status"),
                                                           tr_key("home.systemOperational", "All systems operational."),
                                                           QStringLiteral("check_circle"), QStringLiteral("success")));
  // The column already puts "lg" between its items, so only the excess of "md" over "lg" is added.
  // The floor of 0 keeps a negative amount out of the layout: with md 12 and lg 16 nothing is
  // added.
  right->addSpacing(sp("md") - sp("lg") > 0 ? sp("md") - sp("lg") : 0);
  right->addWidget(home::section_title(QStringLiteral("history"), tr_key("home.recentBots", "Recent Bots")));
  recent_bots_container_ = new QVBoxLayout();
  recent_bots_container_->setSpacing(sp("sm"));
  right->addLayout(recent_bots_container_);
  right->addWidget(home::section_title(QStringLiteral("bolt"), tr_key("home.quickActions", "Quick Actions")));

  // Quick actions react to hovering only; they carry no click action.
  struct Action {
    QString icon;
    Tr label;
    QString color;
  };
  const Action actions[] = {
      {QStringLiteral("auto_awesome"), tr_key("home.newScript", "New Script"), QStringLiteral("accent_purple")},
      {QStringLiteral("record_voice_over"), tr_key("home.generateVoice", "Generate Voice"), QStringLiteral("accent_blue")},
  };
  auto* actions_col = new QVBoxLayout();
  actions_col->setSpacing(sp("sm"));
  for (const auto& a : actions) actions_col->addWidget(new home::QuickActionCard(a.icon, a.label, a.color, grid));
  right->addLayout(actions_col);

  col->addWidget(grid);
}

// Empties a layout so that it can be filled again. takeAt() passes ownership of the item to the
// caller, hence the deletes; an item that is a spacer is simply deleted. Only one level of nested
// layouts is searched for widgets. That is enough for the banner, whose deeper layouts sit inside
// a block widget and go away with it.
void HomeView::_clear(QVBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // deleteLater() destroys the widget only once control is back in the event loop. Hiding it
      // now keeps the old card from being seen over its replacement until then. The delay also
      // lets a widget be cleared while one of its own signals is still being handled.
      w->hide();
      w->deleteLater();
    }
    if (QLayout* l = item->layout()) {
      // Nested layouts of the banner: clear their widgets too.
      while (QLayoutItem* inner = l->takeAt(0)) {
        if (QWidget* w = inner->widget()) {
          w->hide();
          w->deleteLater();
        }
        delete inner;
      }
    }
    delete item;
  }
}

// Reads both statistics sources and rewrites the six figures and the notice under them. The
// sources are tried separately: if one throws, its Json stays null and its figures read "0", while
// the other's are still shown.
void HomeView::_refresh_stats() {
  Json usage, bots;
  try {
    usage = services_.usage_stats();
  } catch (const std::exception& e) {
    log::consolef("[Home] Usage counters unavailable: {}", e.what());
  }
  try {
    bots = services_.overall_stats();
  } catch (const std::exception& e) {
    log::consolef("[Home] Bot statistics unavailable: {}", e.what());
  }
  // The indexes follow the order of specs in _build_stats_row().
  stat_values_[0]->setText(counter(usage, "tts_generator", "files_processed"));
  stat_values_[1]->setText(counter(usage, "tts_generator", "audio_generated"));
  stat_values_[2]->setText(counter(usage, "tts_generator", "merge_runs"));
  stat_values_[3]->setText(bots.is_object() ? figure_text(bots.value("total_bots", Json(0))) : QStringLiteral("0"));
  stat_values_[4]->setText(bots.is_object() ? figure_text(bots.value("total_runs", Json(0))) : QStringLiteral("0"));
  stat_values_[5]->setText(success_rate_text(bots));
  // Total Bots and Bot Runs count what the store could read: what it could not is said beside them.
  const auto notice = services_.load_notice();
  // Each problem found adds its own line, so several can be told at once in a single label.
  QStringList lines;
  if (notice && notice->bots) lines << bots_notice_line(*notice->bots);
  if (notice && notice->history) lines << history_notice_line(*notice->history);
  // The studio speaks its default language when the saved one was not a language code.
  if (auto why = i18n::saved_language_problem()) lines << settings_fell_back_text(settings::file(), {*why}).text();
  // A settings file that does not parse: the studio speaks its default language until it is fixed.
  const auto checked = settings::read_checked();
  // Decided again at every refresh, so the way out disappears on the first refresh after the file
  // parses.
  settings_way_out_->setVisible(checked.unreadable.has_value());
  if (checked.unreadable) {
    lines << settings_unreadable_text(settings::file(), checked.unreadable->copy).text();
    if (const Tr language = language_unsaved_text(true); !language.isEmpty()) lines << language.text();
  }
  // With no lines the label is hidden as well as emptied, because an empty visible label would
  // still take up room.
  runs_notice_->setText(lines.join(QLatin1Char('\n')));
  runs_notice_->setVisible(!lines.isEmpty());
}

// Rebuilds the list from nothing on each call. The store is asked for at most five bots; if it
// throws, returns something other than an array, or has no usable row, the "no activity" card is
// shown instead.
void HomeView::_refresh_recent_bots() {
  _clear(recent_bots_container_);
  Json rows = Json::array();
  try {
    rows = services_.recent_bots(5);
  } catch (const std::exception& e) {
    log::consolef("[Home] Recent bots unavailable: {}", e.what());
  }
  // Counts cards added, not rows received: entries that are not objects are skipped, so a list of
  // two such entries still ends with the "no activity" card.
  int shown = 0;
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (!r.is_object()) continue;
      // The store says "No description" in English for an empty one: said in the studio's language.
      const std::string description = jf::string_or(r, "description", "");
      recent_bots_container_->addWidget(home::recent_bot_card(
          qstr(jf::string_or(r, "name", "")),
          description.empty() || description == "No description" ? tr_text("myBots.table.noDescription", "No description")
                                                                 : qstr(description),
          figure_text(r.value("run_count", Json(0)))));
      ++shown;
    }
  }
  if (shown == 0) recent_bots_container_->addWidget(home::no_bots_card(tr_key("home.noBotActivity", "No bot activity yet")));
}

// Brings the page up to date for a showing. It can be reached both from showEvent() and through
// home_view_did_mount(); a second call only repeats the refreshes, since the update check ignores
// a start while one is running.
void HomeView::did_mount() {
  _refresh_stats();
  _refresh_recent_bots();
  _start_update_check();
}

// A language change: the figures and the notice are composed again in the new language.
void HomeView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) _refresh_stats();
}

void HomeView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimised window is
  // restored. Those are skipped, so only a show made by the program itself refreshes the page.
  if (!event->spontaneous()) did_mount();
}

void HomeView::_start_update_check() {
  if (check_running_) return;  // the running one answers this showing too
  check_running_ = true;
  // The worker holds its own shared pointer, so the manager outlives the check even if this
  // dashboard is destroyed meanwhile.
  std::shared_ptr<update::UpdateManager> manager = services_.updates;
  run_in_background(
      this,
      [manager] {
        // No update becomes a JSON null, which _on_update_checked() recognises because it is not
        // an object.
        std::optional<Json> found = manager->check_for_updates();
        return found ? std::move(*found) : Json(nullptr);
      },
      [this](const Json& manifest) {
        // Cleared on both the success and the failure path before anything else; left set, it
        // would block every later check by this dashboard.
        check_running_ = false;
        _on_update_checked(manifest);
      },
      [this](const std::string& what) {
        check_running_ = false;
        log::consolef("[UpdateManager] Check failed (ignored): {}", what);
        emit update_check_finished(false);
      });
}

// Emits update_check_finished exactly once on each path. False means there was no manifest object;
// true means one arrived, even if an exception cut short the work of showing it.
void HomeView::_on_update_checked(const Json& manifest) {
  if (!manifest.is_object()) {
    emit update_check_finished(false);
    return;
  }
  try {
    update_info_ = manifest;
    // Parts of the wrong kind are left out; the banner still offers the version.
    const Json dashboard = manifest.contains("dashboard") && manifest["dashboard"].is_object()
                               ? manifest["dashboard"]
                               : Json::object();
    // Returns the named list, or an empty array if it is absent or of another type, so the callers
    // below need only test empty().
    auto list = [&](const char* key) {
      auto it = dashboard.find(key);
      return it != dashboard.end() && it->is_array() ? *it : Json::array();
    };
    const Json updates = list("updates");
    // An empty list leaves the present cards alone instead of clearing the column to nothing.
    if (!updates.empty()) _show_update_cards(updates);
    const Json notifications = list("notifications");
    if (!notifications.empty()) _show_notification_cards(notifications);
    // A download or hand-off under way keeps its banner (and its progress).
    if (!busy_updating_) {
      // The order matters: _adopt_download() writes into the button, bar and status label that
      // _build_update_banner() has just created. The other way round, it would set up widgets
      // about to be cleared.
      _build_update_banner(manifest);
      _adopt_download();
    }
  } catch (const std::exception& e) {
    log::consolef("[UpdateManager] Check failed (ignored): {}", e.what());
  }
  emit update_check_finished(true);
}

// Replaces the whole column, skipping entries that are not objects. Missing fields get defaults,
// so an entry with only a date still yields a card titled "Update" and tagged "NEW".
void HomeView::_show_update_cards(const Json& updates) {
  _clear(updates_column_);
  for (const auto& u : updates) {
    if (!u.is_object()) continue;
    updates_column_->addWidget(home::update_card(Tr::plain(qstr(jf::string_or(u, "title", "Update"))), Tr::plain(qstr(jf::string_or(u, "date", ""))),
                                                 Tr::plain(qstr(jf::string_or(u, "description", ""))),
                                                 qstr(jf::string_or(u, "tag", "NEW"))));
  }
}

// Replaces the whole column like _show_update_cards(). Icon and colour names from the manifest
// pass through the lookup functions and are not used directly.
void HomeView::_show_notification_cards(const Json& notifications) {
  _clear(notifications_column_);
  for (const auto& n : notifications) {
    if (!n.is_object()) continue;
    notifications_column_->addWidget(home::notification_card(
        Tr::plain(qstr(jf::string_or(n, "title", ""))), Tr::plain(qstr(jf::string_or(n, "message", ""))),
        home::notification_icon(jf::string_or(n, "icon", "info")), home::notification_color(jf::string_or(n, "color", "success"))));
  }
}

// Rebuilds the banner's content and points the download members at the new widgets. It must not
// run during a download, since the new button would be enabled and the bar back at 0; the caller
// checks busy_updating_ for that. A manifest without a changelog gets a default sentence.
void HomeView::_build_update_banner(const Json& manifest) {
  _clear(banner_layout_);
  const std::string version = jf::string_or(manifest, "version", "");
  const std::string changelog = jf::string_or(manifest, "changelog", "New version available.");

  auto* head = new QHBoxLayout();
  head->setSpacing(sp("sm"));
  head->addWidget(icon_label(QStringLiteral("system_update"), 24, color("accent_purple"), update_banner_));
  auto* title = text_label(QStringLiteral("Update Available: v%1").arg(qstr(version)), 16, QFont::Bold,
                                 QStringLiteral("#ffffff"), update_banner_);
  title->setObjectName(QStringLiteral("bannerTitle"));
  head->addWidget(title, 1);
  banner_layout_->addLayout(head);
  banner_layout_->addSpacing(5);
  auto* log_text = text_label(qstr(changelog), 14, QFont::Normal, QStringLiteral("text_secondary"), update_banner_);
  log_text->setObjectName(QStringLiteral("bannerChangelog"));
  log_text->setWordWrap(true);
  banner_layout_->addWidget(log_text);
  banner_layout_->addSpacing(10);

  // Download block, new each time the banner is built. Hidden parts take no room.
  auto* block = new QWidget(update_banner_);
  block->setObjectName(QStringLiteral("downloadBlock"));
  auto* block_col = new QVBoxLayout(block);
  block_col->setContentsMargins(0, 0, 0, 0);
  block_col->setSpacing(sp("sm"));
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(sp("sm"));
  auto* download = keyed<QPushButton>(tr_key("home.updateNow", "Download & Update"), block);
  download->setObjectName(QStringLiteral("downloadButton"));
  download->setIcon(icon(QStringLiteral("download"), 18, QColor("#ffffff")));
  download->setCursor(Qt::PointingHandCursor);
  download->setStyleSheet(button_style(color_hex("accent_purple")));
  connect(download, &QPushButton::clicked, this, &HomeView::_on_download_clicked);
  buttons->addWidget(download);
  download_btn_ = download;
  // Only while a download runs: it may take long on a slow link.
  auto* cancel = new QPushButton(button_text(tr_text("common.cancel", "Cancel")), block);
  cancel->setObjectName(QStringLiteral("downloadCancel"));
  cancel->setCursor(Qt::PointingHandCursor);
  cancel->setStyleSheet(button_style(color_hex("bg_hover")));
  connect(cancel, &QPushButton::clicked, this, &HomeView::_on_download_cancel_clicked);
  // _show_downloading() brings it out and _on_download_done() hides it again.
  cancel->hide();
  buttons->addWidget(cancel);
  cancel_btn_ = cancel;

  const QString drive = qstr(jf::string_or(manifest, "drive_link", "")).trimmed();
  // Only web addresses leave for the browser; a file:, javascript: or custom-scheme link
  // from the manifest gets no button at all.
  if (!drive.isEmpty() && is_web_link(drive)) {
    auto* drive_btn = new QPushButton(QStringLiteral("Download Full (Drive)"), block);
    drive_btn->setObjectName(QStringLiteral("driveButton"));
    drive_btn->setIcon(icon(QStringLiteral("add_to_drive"), 18, QColor("#ffffff")));
    drive_btn->setCursor(Qt::PointingHandCursor);
    drive_btn->setStyleSheet(button_style(QStringLiteral("#4285F4")));
    // The link is captured by value, because the click comes long after this function has
    // returned.
    connect(drive_btn, &QPushButton::clicked, this, [this, drive] { _open_link(drive); });
    buttons->addWidget(drive_btn);
  } else if (!drive.isEmpty()) {
    log::console("[Home] Ignoring a download link that is not an http or https address");
  }
  buttons->addStretch(1);
  block_col->addLayout(buttons);

  auto* bar = new QProgressBar(block);
  bar->setObjectName(QStringLiteral("downloadProgress"));
  // Whole percent; _on_download_progress() converts fractions from 0 to 1 into this range.
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                    "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                         .arg(color_hex("bg_dark"), color_hex("accent_cyan")));
  bar->hide();
  block_col->addWidget(bar);
  download_progress_ = bar;

  auto* status = text_label(QString(), 12, QFont::Normal, QStringLiteral("text_secondary"), block);
  status->setObjectName(QStringLiteral("updateStatus"));
  status->setWordWrap(true);
  status->hide();
  block_col->addWidget(status);
  update_status_text_ = status;
  banner_layout_->addWidget(block);

  update_banner_->show();
}

// Sets the text and colour of the status line and reveals it, as it starts out hidden. Does
// nothing before a banner has been built.
void HomeView::_set_status(const Tr& text, const char* color_key) {
  if (!update_status_text_) return;
  set_text(update_status_text_, text);
  update_status_text_->setStyleSheet(
      QStringLiteral("color: %1; background: transparent;").arg(css_rgba(QString::fromLatin1(color_key))));
  update_status_text_->setProperty("colorKey", QString::fromLatin1(color_key));
  update_status_text_->show();
}

// Puts the banner into its downloading state, both for a fresh click and for a download taken over
// from an earlier dashboard. Setting busy_updating_ here is what protects the banner from being
// rebuilt by a later check.
void HomeView::_show_downloading(double fraction) {
  busy_updating_ = true;
  if (download_btn_) download_btn_->setEnabled(false);
  if (download_progress_) download_progress_->show();
  _on_download_progress(fraction);
  auto download = pending_download_of(services_.updates);
  // Read from the shared token, not from this view: if Cancel was pressed on the previous
  // dashboard, the new one shows "Cancelling" with the button already off.
  const bool cancelling = download && download->cancel->cancelled();
  if (cancel_btn_) {
    cancel_btn_->show();
    cancel_btn_->setEnabled(!cancelling);
  }
  _set_status(Tr::plain(cancelling ? QStringLiteral("Cancelling download...") : QStringLiteral("Downloading update...")),
              "text_secondary");
}

void HomeView::_on_download_cancel_clicked() {
  auto download = pending_download_of(services_.updates);
  // A click with no download on record, or after the worker has ended, has nothing to stop.
  if (!download || !download->running) return;
  // The worker ends within about a second and removes what it wrote; the button to download
  // again comes back then.
  download->cancel->cancel();
  if (cancel_btn_) cancel_btn_->setEnabled(false);
  _set_status(Tr::plain(QStringLiteral("Cancelling download...")), "text_secondary");
}

// Connects a newly built banner to a download already on record for this manager. A running one
// gets its progress and result sent here from now on; one that ended with no dashboard showing it
// is concluded here, as if it had just finished.
void HomeView::_adopt_download() {
  auto download = pending_download_of(services_.updates);
  if (!download) return;
  if (download->running) {
    download->shown_by = this;
    _show_downloading(download->fraction);
  } else if (download->finished) {
    // Taken off the list before the result is handled, so no later check or dashboard can act on
    // the same result again.
    forget_download(download);
    // A success enters the busy state with a full bar first, which keeps the download button off
    // until the hand-off. A failure needs none of this, since _on_download_done() resets the
    // banner.
    if (*download->finished) _show_downloading(1.0);
    _on_download_done(*download->finished, download->cancel->cancelled());
  }
}

void HomeView::_on_download_clicked() {
  // After a success the busy flag stays set through the wait for the restart, so a click in that
  // time cannot start a second download.
  if (busy_updating_ || !download_btn_) return;
  std::shared_ptr<update::UpdateManager> manager = services_.updates;
  if (auto old = pending_download_of(manager)) forget_download(old);
  auto download = std::make_shared<PendingDownload>();
  download->manager = manager;
  download->shown_by = this;
  // Must be on the list before _show_downloading(), which looks the record up for its cancel
  // state; the Cancel button finds it the same way.
  pending_downloads().push_back(download);
  _show_downloading(0.0);

  // Answers go to whichever dashboard shows the download by then, so the call belongs to
  // the application rather than to this dashboard.
  auto finish = [download](bool ok) {
    download->running = false;
    // With a dashboard present the result is delivered and the record dropped. Without one, the
    // result is stored and the record stays for _adopt_download().
    if (HomeView* view = download->shown_by) {
      forget_download(download);
      view->_on_download_done(ok, download->cancel->cancelled());
    } else {
      download->finished = ok;
    }
  };
  run_with_progress(
      QCoreApplication::instance(),
      [manager, cancel = download->cancel](const CallControl& call) {
        // The worker owns shared copies of the manager and the cancel token, so both last until
        // the download ends, whatever happens to the dashboard. The progress callback refers to
        // call, which is valid only during this function.
        return manager->download_update([&call](double fraction) { call.progress(fraction); }, cancel.get());
      },
      [download](double fraction) {
        // Stored first and regardless of a view, so the share is there for whichever dashboard
        // comes next.
        download->fraction = fraction;
        if (HomeView* view = download->shown_by) view->_on_download_progress(fraction);
      },
      finish,
      [finish](const std::string& what) {
        log::consolef("[UpdateManager] Download failed: {}", what);
        // An exception ends the same way as a returned false, so the record and the banner are
        // never left in the running state.
        finish(false);
      });
}

void HomeView::_on_download_progress(double fraction) {
  if (!download_progress_) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Adding 0.5 before the cut rounds to the nearest percent: 0.746 gives 75.1 and shows 75. The
  // clamp above turns 1.2 into 100 and a negative share into 0.
  download_progress_->setValue(static_cast<int>(fraction * 100.0 + 0.5));
}

// Ends the downloading state. Success leads on to the hand-off and leaves busy_updating_ set;
// failure or cancel gives the button back and clears the flag, so the user can try again.
void HomeView::_on_download_done(bool ok, bool cancelled) {
  if (cancel_btn_) cancel_btn_->hide();
  // Success is tested before cancelled: if the download completed although Cancel was pressed
  // late, the update goes ahead.
  if (ok) {
    _on_download_progress(1.0);
    _set_status(Tr::plain(QStringLiteral("Download complete. Restarting...")), "success");
    // The timer returns to the event loop first, so the message can be painted before the
    // hand-off. A negative delay counts as 0.
    QTimer::singleShot(std::max(0, services_.restart_delay_ms), this, &HomeView::_apply_update);
  } else {
    if (cancelled)
      _set_status(Tr::plain(QStringLiteral("Download cancelled.")), "text_secondary");
    else
      _set_status(Tr::plain(QStringLiteral("Download failed. Please try again.")), "error");
    if (download_btn_) download_btn_->setEnabled(true);
    // No bar left standing at the share the broken download had reached.
    if (download_progress_) {
      download_progress_->setValue(0);
      download_progress_->hide();
    }
    busy_updating_ = false;
  }
  // Sent last, so a listener finds the button, bar and flag already in their final state.
  emit download_finished(ok);
}

void HomeView::_apply_update() {
  // Returns only when the updater did not start (the reason is in the update log).
  const update::HandOffResult r = services_.updates->apply_update();
  // The busy flag is cleared only in this branch. In the other it stays set, so a later check does
  // not rebuild the banner with a working button and wipe out the advice to install by hand.
  if (r.retry_may_work) {
    _set_status(Tr::plain(QStringLiteral("Update could not be started. Please try again.")), "error");
    if (download_btn_) download_btn_->setEnabled(true);
    if (download_progress_) download_progress_->hide();
    busy_updating_ = false;
  } else {
    // No updater can run here (another platform, a development run, no updater program):
    // another download would end the same way, so the button stays off.
    _set_status(tr_key("home.updateByHand",
                        "This update cannot be installed automatically here. Please download and install "
                        "the new version by hand."),
                "error");
  }
  emit hand_off_failed();
}

// Tests the link again at the moment of opening, and parses it exactly as is_web_link() does, so
// the address opened is the one that was accepted.
void HomeView::_open_link(const QString& link) {
  if (!is_web_link(link)) return;
  services_.open_url(QUrl(link.trimmed(), QUrl::StrictMode));
}

// Passes no services, so the constructor fills in the application's own. The parent, if given,
// owns the returned view.
QWidget* make_home_view(QWidget* parent, Navigator* nav, const HomeUser& user) {
  return new HomeView(parent, nav, user);
}

// Takes a plain QWidget, so callers need not know the HomeView type. A null pointer or a widget of
// another class makes the cast return null, and nothing happens.
void home_view_did_mount(QWidget* home) {
  if (auto* view = qobject_cast<HomeView*>(home)) view->did_mount();
}

}  // namespace calderix::ui
