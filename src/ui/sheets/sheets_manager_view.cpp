/*
 * Draws the Sheets Manager and keeps its lists, filters, paging and selection in members. Every
 * visible change takes the same path: a handler alters the members and calls refresh_ui, which
 * rebuilds the two tab bodies and the bulk bar from them. Reads and writes of the database run
 * through run_in_background with copied values, and their callbacks update the members and redraw.
 * The Excel list is loaded shortly after the first show, the Google list when its tab is first
 * opened. Widgets inside a body live until the next redraw, so nothing may rely on them to hold
 * state.
 */
#include "ui/sheets/sheets_manager_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <future>

#include "core/sheets/firebase_client.h"
#include "core/sheets/firebase_config.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/components/async_call.h"
#include "ui/components/client_storage.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/sheets/sheet_content_dialog.h"
#include "ui/sheets/sheets_common.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

namespace {
constexpr int kSearchIconRoom = 84;  // the leading and trailing icons with the field's padding
}  // namespace

using namespace sheets_ui;
using sheets::Category;
using sheets::SpreadsheetRecord;

namespace {

// The sizes the "Per page" combo offers. The toolbar selects the entry equal to items_per_page_,
// so that member's value has to be one of these or the combo shows no choice.
const int kPageSizes[] = {10, 15, 25, 50};

// What the loading thread hands back: either both lists, or a failure the view has its own words
// for, marked by one of the three fields below. Other failures do not use this struct; they leave
// the worker as exceptions and reach the failure callback.
struct LoadResult {
  std::vector<SpreadsheetRecord> sheets;
  std::vector<Category> categories;
  // The database did not answer (the client's Timeout): shown in the studio's language.
  bool unreachable = false;
  // The database answered with this HTTP status (a refused key, a missing path).
  int refused_status = 0;
  // The database answered 200 with a body that is no JSON the client reads.
  bool unreadable = false;
  // The exception's own text, written to the log and kept as error_message_. That member being
  // non-empty is what makes build_content show an error at all; the fields above only choose the
  // wording.
  std::string error;
};

// The rule is tied to the object name, so the card's background and border do not spread to frames
// inside it such as "statusBox". The name given here must equal the card's objectName.
QString card_style(const QString& name, bool selected) {
  return QStringLiteral("QFrame#%1 { background: %2; border: %3; border-radius: 10px; }")
      .arg(name, selected ? QStringLiteral("#23335f") : color_hex("bg_card"),
           selected ? QStringLiteral("2px solid %1").arg(color_hex("accent_blue"))
                    : QStringLiteral("1px solid #2f3a63"));
}

QLabel* selectable(QLabel* l) {
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

}  // namespace

// The order of initialisation matters. username_ is worked out from the member user_email_, as the
// parameter has been moved from by then, and excel_manager_ reads services_.registry_dir. So the
// class must declare user_email_ before username_, and services_ before excel_manager_.
SheetsManagerView::SheetsManagerView(QWidget* parent, std::string user_email, std::string username,
                                     std::string user_token, SheetsManagerServices services)
    : QWidget(parent),
      user_email_(std::move(user_email)),
      username_(username_for(user_email_, username)),
      user_token_(std::move(user_token)),
      services_(std::move(services)),
      excel_manager_(services_.registry_dir) {
  // Services the caller left empty get the desktop's own dialogs and browser; given ones are kept.
  // After this block the three functions can be called without a test.
  if (!services_.pick_workbook)
    services_.pick_workbook = [](QWidget* p) {
      return QFileDialog::getOpenFileName(p, QString(), QString(), QStringLiteral("Excel (*.xlsx *.xlsm)"));
    };
  if (!services_.pick_folder)
    services_.pick_folder = [](QWidget* p) { return QFileDialog::getExistingDirectory(p, QString()); };
  if (!services_.open_url) services_.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // Comes last because it ends in a refresh_ui, which already reads the lists, the filters and the
  // selection.
  build_static_layout();
}

SheetsManagerView::~SheetsManagerView() = default;

// The store injected through the services wins; otherwise the application's shared one is used.
std::shared_ptr<SecretStore> SheetsManagerView::secrets() const {
  return services_.secrets ? services_.secrets : secret_store();
}

// Passes the address on without judging it. Callers decide first what may be opened: the workbook
// card tests is_local_workbook, the sheet card is_web_address with https only.
bool SheetsManagerView::open_external(const QUrl& url) {
  services_.open_url(url);
  return true;
}

// --- frame ------------------------------------------------------------------------------

void SheetsManagerView::build_static_layout() {
  // Builds the part that survives redraws: the header, the holder of the bulk bar, and the two tab
  // pages with their holders. refresh_ui later swaps what is inside the three holders, so the
  // current tab is kept across redraws.
  setObjectName("sheetsManager");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 20);
  outer->setSpacing(10);
  outer->addWidget(build_header());

  auto* bulk = new QWidget(this);
  bulk->setObjectName("bulkContainer");
  bulk_holder_ = new QVBoxLayout(bulk);
  bulk_holder_->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(bulk);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("sheetsTabs");
  tabs_->setStyleSheet(QStringLiteral(
      "QTabWidget::pane { border: none; }"
      "QTabBar::tab { background: transparent; color: %1; padding: 8px 18px; font-size: 14px; border: none;"
      " border-bottom: 2px solid transparent; }"
      "QTabBar::tab:selected { color: #ffffff; border-bottom: 2px solid %2; }")
                           .arg(color_hex("text_secondary"), color_hex("accent_purple")));
  // Takes the holder by reference to the member pointer, so making the page also sets
  // excel_holder_ or sheets_holder_. Both must be set before the first refresh_ui.
  auto make_tab = [this](QVBoxLayout*& holder) {
    auto* page = new QWidget(tabs_);
    holder = new QVBoxLayout(page);
    holder->setContentsMargins(0, 10, 0, 0);
    return page;
  };
  // The order of these two calls fixes the tab numbers: 0 is Excel, 1 is Google. on_tab_change and
  // select_all compare against them, so another order needs changes there too.
  add_tab(tabs_, make_tab(excel_holder_), icon("TABLE_VIEW", 18, color("text_secondary")), tr_key("sheetsManager.excelTab", "Excel Files (Local)"));
  add_tab(tabs_, make_tab(sheets_holder_), icon("TABLE_CHART", 18, color("text_secondary")), tr_key("sheetsManager.googleTab", "Google Sheets"));
  // Connected after both tabs are in. QTabWidget reports a change when its first tab is added, and
  // on_tab_change would then redraw before sheets_holder_ is set.
  connect(tabs_, &QTabWidget::currentChanged, this, &SheetsManagerView::on_tab_change);
  outer->addWidget(tabs_, 1);
  refresh_ui();
}

QWidget* SheetsManagerView::build_header() {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(icon_label("TABLE_CHART", 28, color("accent_purple"), header));
  auto* title = text_label(tr_key("sheetsManager.title", "Sheets Manager"), 24, QFont::Bold, QStringLiteral("text_primary"), header);
  title->setObjectName("title");
  row->addWidget(title);
  row->addStretch(1);
  struct Btn {
    const char* name;
    const char* icon;
    Tr tip;
    std::function<void()> act;
  } buttons[] = {
      {"categoriesButton", "CATEGORY", tr_key("sheetsManager.manageCategories", "Manage categories"), [this] { show_categories_dialog(); }},
      {"settingsButton", "SETTINGS", tr_key("sheetsManager.firebaseSettings", "Firebase settings"), [this] { show_settings_dialog(); }},
      // Both lists: workbooks tracked meanwhile by the local API or a workflow show up too.
      {"refreshButton", "REFRESH", tr_key("sheetsManager.refresh", "Refresh"),
       [this] {
         load_excel_data();
         load_data();
       }},
  };
  // The handlers are copied into the connections, so the local table may go out of scope when the
  // header is done.
  for (auto& b : buttons) {
    auto* btn = round_icon_button(b.icon, b.tip, color("text_primary"), 22, header);
    btn->setObjectName(b.name);
    connect(btn, &QPushButton::clicked, this, b.act);
    row->addWidget(btn);
  }
  return header;
}

// A widget gets a show event each time it becomes visible again. mounted_ limits the start-up work
// to the first one.
void SheetsManagerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!mounted_) did_mount();
}

// Start-up runs once. The cached categories are read first, so that cards drawn before any
// database answer can already name their category. The stored connection settings follow in the
// background, and the workbook list after 100 ms. No Google request is made here; that waits for
// on_tab_change.
void SheetsManagerView::did_mount() {
  if (mounted_) return;
  mounted_ = true;
  load_categories_from_cache();
  apply_stored_settings();
  // With `this` as the context object, the timer's call is dropped if the view is destroyed within
  // the 100 ms.
  QTimer::singleShot(100, this, [this] { load_excel_data(); });
}

void SheetsManagerView::on_tab_change(int index) {
  // selected_ is one set shared by both tabs, so it is emptied on a switch. Otherwise the bulk bar
  // would go on counting ids ticked in the tab that was left.
  clear_selection();
  if (index == 1 && !google_loaded_) {
    // Set before the load and not after it: a second visit to the tab starts no second automatic
    // load, even when the first is still running or has failed. From then on Refresh and Retry do
    // the loading.
    google_loaded_ = true;
    load_data();
  }
}

// --- settings and cache -----------------------------------------------------------------

void SheetsManagerView::apply_stored_settings() {
  // Reading the secret store can block, so it happens on the worker. The shared pointer is copied
  // into the lambda, which keeps the store alive until the read ends.
  run_in_background(
      this, [store = secrets()] { return stored_connection_settings(store); },
      [](const std::pair<std::string, std::string>& s) {
        // Nothing stored leaves the current configuration as it is, instead of overwriting it with
        // two empty values.
        if (s.first.empty() && s.second.empty()) return;
        // The order flips here: the pair holds the address first and the key second, while
        // set_firebase_config takes the key first. An empty half is passed as nullopt, so one
        // stored value can be applied without the other.
        sheets::set_firebase_config(s.second.empty() ? std::nullopt : std::optional(s.second),
                                    s.first.empty() ? std::nullopt : std::optional(s.first));
      },
      [](const std::string& what) { log::console("[SheetsManager] Error loading Firebase settings: " + what); });
}

// Replaces categories_ with the cached list. It is cleared before anything is read, so a missing
// or unreadable cache ends in an empty list. load_data therefore calls this after a failed load
// only when categories_ is already empty.
void SheetsManagerView::load_categories_from_cache() {
  categories_.clear();
  try {
    const std::string raw = to_std(client_storage()->value("cached_categories").toString());
    if (raw.empty()) return;
    // Member by member: an entry without a text id is passed over, a member of another kind
    // reads as empty.
    auto parsed = json_limits::parse(raw);
    // When the text did not parse, or its top level is not an array, the loop runs over an empty
    // array: the result is no categories and no exception.
    for (const auto& v : parsed.value && parsed.value->is_array() ? *parsed.value : jf::json::array()) {
      const std::string id = jf::string_or(v, "id");
      if (!id.empty()) categories_.push_back(sheets::Category::from_dict(id, v));
    }
    log::consolef("[SheetsManager] Loaded {} categories from cache", categories_.size());
  } catch (const std::exception& e) {
    log::console(std::string("[SheetsManager] Error loading categories from cache: ") + e.what());
    // An exception halfway through would leave the entries read so far; the second clear makes it
    // the full cached list or none.
    categories_.clear();
  }
}

// Writes the whole list over the previous cache entry after a successful load. The "id" key has to
// match the one load_categories_from_cache asks for, since entries without it are passed over
// there.
void SheetsManagerView::save_categories_to_cache() {
  QJsonArray list;
  for (const auto& c : categories_)
    list.append(QJsonObject{{"id", qstr(c.id)}, {"name", qstr(c.name)}, {"createdBy", qstr(c.createdBy)},
                            {"createdAt", qstr(c.createdAt)}});
  client_storage()->setValue("cached_categories", QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
  log::consolef("[SheetsManager] Cached {} categories", categories_.size());
}

// --- loading ----------------------------------------------------------------------------

void SheetsManagerView::load_data() {
  // Every load starts by wiping the traces of the last one, then redraws once so the progress ring
  // or the "not configured" page appears at once. The four error members are reset together; a
  // flag left over from an earlier failure would put the wrong wording on the next one.
  is_loading_ = true;
  error_message_.clear();
  error_unreachable_ = false;
  error_status_ = 0;
  error_unreadable_ = false;
  refresh_ui();
  // Without a configuration no request is made, but the load still counts as finished and
  // load_done is emitted, so a listener is not left waiting. The sheet list is emptied here,
  // unlike after a failed request. Then either the stored settings are applied, if the client
  // storage has an entry for them, or the settings dialog opens.
  if (!sheets::is_firebase_configured()) {
    load_categories_from_cache();
    sheets_.clear();
    is_loading_ = false;
    refresh_ui();
    ++loads_finished_;
    emit load_done();
    if (client_storage()->contains("firebase_settings"))
      apply_stored_settings();
    else
      show_settings_dialog();
    return;
  }
  // The worker gets copies of the two values it needs and does not touch the view, whose members
  // belong to the UI thread.
  const std::string email = user_email_, user = username_;
  run_in_background(
      this,
      [email, user] {
        auto& client = sheets::firebase_client();
        // The records load on a second thread while this one loads the categories, so the wait is
        // about the longer request, not the sum: 2 s and 1 s take about 2 s. The lambda's
        // references stay valid because records.get() waits for that thread before the locals go
        // away.
        auto records = std::async(std::launch::async, [&] { return client.load_spreadsheets(email, user); });
        LoadResult r;
        std::exception_ptr failure;
        try {
          r.categories = client.load_categories(user);
        } catch (...) {
          // A category failure is held back until the records have been collected. If both
          // requests fail, the failure of the records is the one reported.
          failure = std::current_exception();
        }
        try {
          r.sheets = records.get();  // rethrows its own failure first
          if (failure) std::rethrow_exception(failure);
        } catch (const Error& e) {
          // A refusal by its status (401, 404, 500); an answer that could not be read says so.
          const bool refused = e.upstream_status() >= 400;
          const bool unreadable = e.kind() == ErrorKind::Upstream && e.upstream_status() == 200;
          // Three kinds of failure have their own wording: a timeout, a status from 400 up, and a
          // 200 whose body could not be read. Anything else is thrown on and arrives in the last
          // callback as plain text.
          if (e.kind() != ErrorKind::Timeout && !refused && !unreadable) throw;
          LoadResult failed;
          failed.unreachable = e.kind() == ErrorKind::Timeout;
          // A 401 gives refused_status 401. An unreadable 200 leaves this at 0 and sets
          // `unreadable` instead, so build_content can take any non-zero value as a refusal.
          failed.refused_status = refused ? e.upstream_status() : 0;
          failed.unreadable = unreadable;
          failed.error = e.what();
          return failed;
        }
        return r;
      },
      [this](const LoadResult& r) {
        // A recognised failure arrives through the success callback, as an ordinary result with a
        // flag set. sheets_ is left alone, so the last list stays on screen under the error box.
        if (r.unreachable || r.refused_status || r.unreadable) {
          log::console("[SheetsManager] Error loading data: " + r.error);
          if (categories_.empty()) load_categories_from_cache();
          error_message_ = r.error;
          error_unreachable_ = r.unreachable;
          error_status_ = r.refused_status;
          error_unreadable_ = r.unreadable;
          is_loading_ = false;
          refresh_ui();
          ++loads_finished_;
          emit load_done();
          return;
        }
        // Success replaces both lists and refreshes the category cache, then returns to the first
        // page, since the old page number referred to the old list. is_loading_ must be false
        // before the redraw, or build_content would draw the ring again.
        sheets_ = r.sheets;
        categories_ = r.categories;
        save_categories_to_cache();
        current_page_ = 0;
        is_loading_ = false;
        refresh_ui();
        // Raised before the signal, as in the other endings of a load, so a slot of load_done
        // reads a count that includes this one.
        ++loads_finished_;
        emit load_done();
      },
      [this](const std::string& what) {
        // The last list stays: a failed load is no proof that the records are gone.
        log::console("[SheetsManager] Error loading data: " + what);
        // Here the three error flags are still at the values load_data reset them to, so the box
        // shows `what` itself.
        if (categories_.empty()) load_categories_from_cache();
        error_message_ = what;
        is_loading_ = false;
        refresh_ui();
        ++loads_finished_;
        emit load_done();
      });
}

// The one place where search, status and category meet. The total label, the cards and Select All
// go through it, so they agree on which records count. It returns copies, and sheets_ itself stays
// unfiltered.
std::vector<SpreadsheetRecord> SheetsManagerView::filtered_sheets() const {
  return filter_sheets(sheets_, search_query_, selected_status_, selected_category_);
}

// --- redraw -----------------------------------------------------------------------------

void SheetsManagerView::replace_body(QVBoxLayout* holder, QWidget* body) {
  // The old body may hold the control whose signal led here: it goes after this event.
  while (auto* item = holder->takeAt(0)) {
    // takeAt hands over the layout item but not its widget, so the two are released separately:
    // the item by delete below, the widget by deleteLater. Hiding it first keeps the old body from
    // showing beside the new one until the event loop removes it.
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // Adding the body to the layout also gives it the page as its parent, which from now on owns it.
  holder->addWidget(body);
  // At once, not when the layout gets round to it; a body built hidden stays hidden.
  if (!body->testAttribute(Qt::WA_WState_ExplicitShowHide)) body->show();
}

// Rebuilds the three changing areas from the members. A call that arrives during a rebuild only
// leaves a note in redraw_again_, because a nested rebuild would replace bodies the outer one is
// still placing.
void SheetsManagerView::refresh_ui() {
  if (refreshing_) {
    // Asked for while one runs: run again once this one ends, so no change is lost.
    redraw_again_ = true;
    return;
  }
  refreshing_ = true;
  // Counts the repeats and caps them: with a redraw requested in every pass, the loop ends after
  // the eighth. Without the cap, a builder or probe that asks for a redraw each time would hang
  // the window.
  int rounds = 0;
  do {
    redraw_again_ = false;
    try {
      // The argument is built before replace_body runs, so a builder that throws leaves the old
      // body of its area in place. The areas after it are skipped for that pass, and the catch
      // lets refreshing_ be reset; if it stayed true, no later redraw would run.
      replace_body(excel_holder_, build_excel_tab_body());
      replace_body(sheets_holder_, build_sheets_tab_body());
      replace_body(bulk_holder_, build_bulk_bar());
      ++redraws_;
      if (redraw_probe_) redraw_probe_();
    } catch (const std::exception& e) {
      log::console(std::string("[SheetsManager] Redraw failed: ") + e.what());
    }
  } while (redraw_again_ && ++rounds < 8);
  refreshing_ = false;
}

QWidget* SheetsManagerView::build_sheets_tab_body() {
  auto* body = new QWidget();
  body->setObjectName("sheetsTabBody");
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  col->addWidget(build_toolbar());
  col->addWidget(build_content(), 1);
  return body;
}

// Shared by both tabs. The buttons act on selected_ and the current tab, not on widgets, so the
// row needs no link to the cards around it.
QWidget* SheetsManagerView::build_selection_row(QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* all = filled_button(tr_key("sheetsManager.selectAll", "Select All"), "SELECT_ALL", color_hex("bg_hover"), w);
  all->setObjectName("selectAllButton");
  connect(all, &QPushButton::clicked, this, [this] { select_all(); });
  row->addWidget(all);
  auto* clear = make_text_button(tr_key("sheetsManager.clear", "Clear"), "text_secondary", w);
  clear->setIcon(icon("CLEAR", 16, color("text_secondary")));
  clear->setObjectName("clearSelectionButton");
  // Visibility is decided once per build. That is enough because toggle_selection, select_all and
  // clear_selection each end in a redraw.
  clear->setVisible(!selected_.empty());
  connect(clear, &QPushButton::clicked, this, [this] { clear_selection(); });
  row->addWidget(clear);
  return w;
}

// Builds the search and filter rows. As they are thrown away at each redraw, the controls are
// filled from the members. Each handler follows the same pattern: store the choice, go back to
// page 0, redraw. Without the reset, a narrower filter could open on a later page than its first.
QWidget* SheetsManagerView::build_toolbar() {
  auto* bar = new QWidget();
  auto* col = new QVBoxLayout(bar);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);

  auto* first = new QHBoxLayout();
  auto* search = make_text_field(tr_key("sheetsManager.searchPlaceholder", "Search by title or ID"), bar);
  search->setObjectName("searchField");
  // Wide enough for the hint beside its two icons in every language.
  search->ensurePolished();
  // The font must be the styled one before it is measured, hence ensurePolished above. A hint 140
  // pixels wide needs 140 + 84 = 224 and gets the minimum of 250; one of 200 pixels gets 284.
  search->setFixedWidth(std::max(250, search->fontMetrics().horizontalAdvance(search->placeholderText()) + kSearchIconRoom));
  search->setMinimumHeight(36);
  search->addAction(icon("SEARCH", 18, color("text_secondary")), QLineEdit::LeadingPosition);
  search->setText(qstr(search_query_));
  auto* clear_search = search->addAction(icon("CLEAR", 16, color("text_secondary")), QLineEdit::TrailingPosition);
  clear_search->setObjectName("clearSearchAction");
  set_tooltip(clear_search, tr_key("sheetsManager.clearSearch", "Clear search"));
  // The query takes effect on Enter, not while typing. A redraw at each letter would replace the
  // field under the cursor.
  connect(search, &QLineEdit::returnPressed, this, [this, search] {
    search_query_ = to_std(search->text());
    current_page_ = 0;
    refresh_ui();
  });
  connect(clear_search, &QAction::triggered, this, [this, search] {
    search->clear();
    search_query_.clear();
    current_page_ = 0;
    // This replaces the toolbar that holds the very action being handled. It works because
    // replace_body defers the deletion until control is back in the event loop.
    refresh_ui();
  });
  // Points to the field of the latest toolbar; the pointer changes with each redraw and must not
  // be kept elsewhere.
  search_field_ = search;
  first->addWidget(search);
  first->addStretch(1);
  auto* create = filled_button(tr_key("sheetsManager.createSheetFromJson", "Create Sheet from JSON"), "CODE", "accent_purple", bar);
  create->setObjectName("createSheetButton");
  connect(create, &QPushButton::clicked, this, [this] { show_create_from_json_dialog(false); });
  first->addWidget(create);
  col->addLayout(first);

  auto* second = new QHBoxLayout();
  second->setSpacing(10);
  second->addWidget(build_selection_row(bar));

  auto* status = make_dark_combo(160, bar);
  status->setObjectName("statusFilter");
  set_tooltip(status, tr_key("sheetsManager.status", "Status"));
  add_item(status, tr_key("sheetsManager.allStatuses", "All statuses"), QStringLiteral("all"));
  for (const auto& s : sheets::STATUS_OPTIONS)
    add_item(status, qstr(s.emoji) + " " + tr_key(s.label_key, s.english), qstr(s.value));
  // findData gives -1 for a status the list does not have, and max turns that into entry 0, "All
  // statuses".
  status->setCurrentIndex(std::max(0, status->findData(qstr(selected_status_))));
  // `activated` reports choices made by the user and not setCurrentIndex. With
  // currentIndexChanged, code that sets the index could trigger a redraw from inside a redraw.
  connect(status, &QComboBox::activated, this, [this, status](int) {
    selected_status_ = to_std(status->currentData().toString());
    current_page_ = 0;
    refresh_ui();
  });
  second->addWidget(status);

  auto* category = make_dark_combo(180, bar);
  category->setObjectName("categoryFilter");
  set_tooltip(category, tr_key("sheetsManager.category", "Category"));
  add_item(category, tr_key("sheetsManager.allCategories", "All categories"), QStringLiteral("all"));
  for (const auto& c : categories_) category->addItem(qstr(c.name), qstr(c.id));
  // Unlike the status above, -1 is kept. The filter still applies in filtered_sheets, so showing
  // "All categories" would contradict the short list below it.
  const int cat_index = category->findData(qstr(selected_category_));
  category->setCurrentIndex(cat_index);  // a filter on a deleted category shows no option
  connect(category, &QComboBox::activated, this, [this, category](int) {
    selected_category_ = to_std(category->currentData().toString());
    current_page_ = 0;
    refresh_ui();
  });
  second->addWidget(category);

  auto* size = make_dark_combo(90, bar);
  size->setObjectName("pageSizeFilter");
  set_tooltip(size, tr_key("sheetsManager.perPage", "Per page"));
  for (int s : kPageSizes) size->addItem(QString::number(s), s);
  size->setCurrentIndex(size->findData(items_per_page_));
  connect(size, &QComboBox::activated, this, [this, size](int) {
    items_per_page_ = size->currentData().toInt();
    current_page_ = 0;
    refresh_ui();
  });
  second->addWidget(size);

  // Counts the records that pass the filters over all pages, not the whole list and not just the
  // cards in view.
  auto* total = text_label(tr_key("sheetsManager.total", "Total") + ": " + QString::number(filtered_sheets().size()) + " " +
                               tr_key("sheetsManager.sheets", "sheets"),
                           12, QFont::Normal, QStringLiteral("text_secondary"), bar);
  total->setObjectName("totalLabel");
  second->addWidget(total);
  second->addStretch(1);
  col->addLayout(second);
  return bar;
}

namespace {

// The common frame of the full-page messages: a centred column with the icon on top. Callers
// append to it through a cast to QVBoxLayout, so the layout type must stay as it is.
QWidget* centred_state(const QString& name, const char* icon_name, int icon_size, const QColor& icon_colour) {
  auto* w = new QWidget();
  w->setObjectName(name);
  auto* col = new QVBoxLayout(w);
  col->setAlignment(Qt::AlignCenter);
  col->setSpacing(8);
  auto* ic = icon_label(icon_name, icon_size, icon_colour, w);
  ic->setAlignment(Qt::AlignCenter);
  col->addWidget(ic, 0, Qt::AlignHCenter);
  return w;
}

}  // namespace

// Picks one of five pages, and the order of the tests decides: not configured, failed with nothing
// to show, loading, no sheets, and last the list. The configuration comes first because none of
// the others means anything without it.
QWidget* SheetsManagerView::build_content() {
  auto centre = [](QWidget* w, QWidget* child) {
    static_cast<QVBoxLayout*>(w->layout())->addWidget(child, 0, Qt::AlignHCenter);
  };
  if (!sheets::is_firebase_configured()) {
    auto* w = centred_state("notConfiguredState", "SETTINGS", 64, QColor("#ff9800"));
    centre(w, text_label(tr_key("sheetsManager.firebaseNotConfigured", "Firebase is not configured"), 20, QFont::Bold, QStringLiteral("text_primary"), w));
    centre(w, text_label(tr_key("sheetsManager.firebaseNotConfiguredDesc", "Connect your Firebase Realtime Database to see your sheets."),
                         14, QFont::Normal, QStringLiteral("text_secondary"), w));
    static_cast<QVBoxLayout*>(w->layout())->addSpacing(20);
    auto* open = filled_button(tr_key("sheetsManager.openSettings", "Open settings"), "SETTINGS", "accent_purple", w);
    open->setObjectName("openSettingsButton");
    connect(open, &QPushButton::clicked, this, [this] { show_settings_dialog(); });
    centre(w, open);
    static_cast<QVBoxLayout*>(w->layout())->addSpacing(10);
    for (const Tr& line : {tr_key("sheetsManager.youNeed", "You need") + ":", "• " + tr_key("sheetsManager.firebaseApiKey", "Firebase API key"),
                           "• " + tr_key("sheetsManager.firebaseDatabaseUrl", "Firebase database URL")})
      centre(w, text_label(line, 12, QFont::Normal, QStringLiteral("text_secondary"), w));
    return w;
  }
  auto error_box = [this](QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName("loadError");
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(icon_label("ERROR_OUTLINE", 24, color("error"), w));
    // The first match wins: no answer, then an HTTP status, then an unreadable body, and last the
    // raw text. With error_status_ at 401 the line reads "The database answered HTTP 401".
    auto* text = text_label(error_unreachable_ ? tr_key("sheetsManager.cannotReachDatabase", "Cannot reach the database")
                            : error_status_    ? tr_key("sheetsManager.databaseAnswered", "The database answered HTTP %1")
                                                  .arg(error_status_)
                            : error_unreadable_
                                ? tr_key("sheetsManager.databaseUnreadable", "The database's answer could not be read (it is not JSON)")
                                : Tr::plain(qstr(error_message_)),
                            13, QFont::Normal, QStringLiteral("error"), w);
    text->setObjectName("errorText");
    text->setWordWrap(true);
    row->addWidget(text, 1);
    auto* retry = filled_button(tr_key("common.retry", "Retry"), "REFRESH", color_hex("bg_hover"), w);
    retry->setObjectName("retryButton");
    connect(retry, &QPushButton::clicked, this, [this] { load_data(); });
    row->addWidget(retry);
    return w;
  };
  // The error fills the page only when there is no list to keep. With records from an earlier
  // load, control runs on and the same box is placed above them.
  if (!error_message_.empty() && sheets_.empty()) {
    auto* w = centred_state("errorState", "ERROR_OUTLINE", 48, color("error"));
    centre(w, error_box(w));
    return w;
  }
  // Tested before the list, so a reload shows the ring in place of the old cards. The records
  // remain in sheets_ and come back if the load fails.
  if (is_loading_) {
    auto* w = new QWidget();
    w->setObjectName("loadingState");
    auto* col = new QVBoxLayout(w);
    col->setAlignment(Qt::AlignCenter);
    col->addWidget(new ProgressRing(w, 40), 0, Qt::AlignHCenter);
    col->addWidget(text_label(tr_key("sheetsManager.loadingSheets", "Loading sheets..."), 14, QFont::Normal, QStringLiteral("text_secondary"), w), 0, Qt::AlignHCenter);
    return w;
  }
  if (sheets_.empty()) {
    auto* w = centred_state("emptyState", "FOLDER_OFF", 48, color("text_muted"));
    centre(w, text_label(tr_key("sheetsManager.noSheetsFound", "No sheets found"), 16, QFont::Normal, QStringLiteral("text_secondary"), w));
    centre(w, text_label(tr_key("sheetsManager.noSheetsDesc", "Create a sheet from JSON to get started."), 12, QFont::Normal, QStringLiteral("text_muted"), w));
    return w;
  }

  // A filter that matches nothing still draws the list page, as sheets_ itself is not empty: no
  // cards, and the label "Page 1 / 1 (0 items)". The "No sheets found" page is for an empty
  // database list.
  const auto filtered = filtered_sheets();
  const int pages = page_count(static_cast<long long>(filtered.size()), items_per_page_);
  // Brings the page back into range when the list has shrunk. With 21 records at 10 per page the
  // last page has index 2; after one is deleted 20 remain, page_count gives 2, and the index
  // becomes 1. This must come before `start` is computed and before the paging row is built.
  if (current_page_ >= pages) current_page_ = std::max(0, pages - 1);
  auto* w = new QWidget();
  w->setObjectName("listState");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  if (!error_message_.empty()) col->addWidget(error_box(w));  // the last list stays under the error
  auto* scroll = new QScrollArea(w);
  scroll->setObjectName("sheetsScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
  auto* list = new QWidget(scroll);
  list->setObjectName("sheetsList");
  list->setStyleSheet("QWidget#sheetsList { background: transparent; }");
  auto* cards = new QVBoxLayout(list);
  cards->setContentsMargins(0, 0, 8, 0);
  cards->setSpacing(10);
  // Index of the page's first record. Page index 2 at 10 per page starts at 20; with 23 records
  // the loop draws 20 to 22 and stops at the end of the list.
  const size_t start = static_cast<size_t>(current_page_) * items_per_page_;
  for (size_t i = start; i < filtered.size() && i < start + items_per_page_; ++i)
    cards->addWidget(build_sheet_card(filtered[i]));
  cards->addStretch(1);
  scroll->setWidget(list);
  col->addWidget(scroll, 1);
  col->addWidget(build_paging_row(pages, static_cast<long long>(filtered.size())));
  return w;
}

// Each button carries the page it leads to, worked out from current_page_ now. The targets stay
// right because a page change redraws the row.
QWidget* SheetsManagerView::build_paging_row(int pages, long long count) {
  auto* w = new QWidget();
  w->setObjectName("pagingRow");
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  auto add = [&](const char* name, const char* icon_name, const Tr& tip, int target, bool enabled) {
    auto* b = round_icon_button(icon_name, tip, color("text_primary"), 20, w);
    b->setObjectName(name);
    b->setEnabled(enabled);
    connect(b, &QPushButton::clicked, this, [this, target] { go_to_page(target); });
    row->addWidget(b);
  };
  // With one page both are true, so the four buttons are disabled. That also keeps the targets -1
  // and `pages` from being clicked.
  const bool first = current_page_ == 0, last = current_page_ >= pages - 1;
  add("firstPage", "FIRST_PAGE", tr_key("sheetsManager.firstPage", "First page"), 0, !first);
  add("previousPage", "CHEVRON_LEFT", tr_key("sheetsManager.previousPage", "Previous"), current_page_ - 1, !first);
  auto* text = text_label(tr_key("sheetsManager.pageOf", "Page %1 / %2 (%3 items)").arg(current_page_ + 1).arg(pages).arg(count), 12, QFont::Normal,
                          QStringLiteral("text_primary"), w);
  text->setObjectName("pageLabel");
  row->addWidget(text);
  add("nextPage", "CHEVRON_RIGHT", tr_key("sheetsManager.nextPage", "Next"), current_page_ + 1, !last);
  add("lastPage", "LAST_PAGE", tr_key("sheetsManager.lastPage", "Last page"), pages - 1, !last);
  row->addStretch(1);
  return w;
}

void SheetsManagerView::go_to_page(int page) {
  // Guards the lower end only; build_content brings a page that is too high back into range during
  // the redraw that follows.
  current_page_ = std::max(0, page);
  refresh_ui();
}

// Returns nullptr for a blank value, so the caller must test it before adding it to a layout, as
// build_card does.
QWidget* SheetsManagerView::build_hashtags(const std::string& hashtags, QWidget* parent) {
  const QString text = hashtags_text(hashtags);
  if (text.isEmpty()) return nullptr;
  auto* l = selectable(text_label(text, 11, QFont::Normal, QStringLiteral("accent_purple"), parent));
  l->setObjectName("hashtags");
  l->setStyleSheet(l->styleSheet() + " font-style: italic;");
  l->setWordWrap(true);
  return l;
}

// `none` is returned for an empty id and also for an id no longer in categories_, such as a
// deleted category. The caller picks the word: "N/A" on a chip, "None" in a message.
QString SheetsManagerView::category_name(const std::string& id, const QString& none) const {
  for (const auto& c : categories_)
    if (c.id == id) return qstr(c.name);
  return none;
}

// Draws the card of either tab from CardParts, which carries the differences: names, texts, rights
// and callbacks. on_status and on_chip are used without a test, so a builder has to set both. The
// card starts without a parent and gets one when it is added to the list's layout.
QWidget* SheetsManagerView::build_card(const CardParts& p) {
  const bool selected = selected_.count(p.id) > 0;
  auto* card = new QFrame();
  card->setObjectName(p.name);
  card->setProperty("recordId", qstr(p.id));
  card->setStyleSheet(card_style(p.name, selected));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(10, 0, 0, 0);
  auto* box = new QCheckBox(card);
  box->setObjectName("selectBox");
  // Set before the connection below. `toggled` also fires for changes made by code, so the other
  // order would call toggle_selection for each ticked card and request another redraw from within
  // the current one.
  box->setChecked(selected);
  const std::string id = p.id;
  connect(box, &QCheckBox::toggled, this, [this, id](bool on) { toggle_selection(id, on); });
  row->addWidget(box);

  auto* inner = new QWidget(card);
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(15, 15, 15, 15);
  col->setSpacing(8);
  auto* top = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  auto* title = selectable(text_label(p.title, 16, QFont::Bold, QStringLiteral("text_primary"), inner));
  title->setObjectName("cardTitle");
  titles->addWidget(title);
  auto* sub = selectable(text_label(p.subtitle, p.subtitle_size, QFont::Normal, QStringLiteral("text_secondary"), inner));
  sub->setObjectName(p.subtitle_name);
  titles->addWidget(sub);
  top->addLayout(titles, 1);

  // The box takes its colour from the stored status and the combo on top of it is transparent. The
  // colour thus changes with the redraw after a saved change, not at the moment of choosing.
  const auto& option = sheets::status_option(p.status);
  auto* status_box = new QFrame(inner);
  status_box->setObjectName("statusBox");
  status_box->setStyleSheet(QStringLiteral("QFrame#statusBox { background: %1; border-radius: 5px; }").arg(qstr(option.colour)));
  auto* sb = new QHBoxLayout(status_box);
  sb->setContentsMargins(0, 0, 0, 0);
  auto* status = new QComboBox(status_box);
  status->setObjectName("statusCombo");
  status->setFixedWidth(130);
  status->setStyleSheet("QComboBox { background: transparent; color: #ffffff; border: none; padding: 4px 8px;"
                        " font-size: 12px; } QComboBox::drop-down { border: none; width: 0; }"
                        "QComboBox QAbstractItemView { background: #1a1a2e; color: #ffffff; }");
  for (const auto& s : sheets::STATUS_OPTIONS) add_item(status, tr_key(s.label_key, s.english), qstr(s.value));
  // A status the list does not know shows its first entry.
  status->setCurrentIndex(std::max(0, status->findData(qstr(p.status))));
  status->setEnabled(p.editable);
  // Copied out of `p`, which is a local of the calling builder and is gone by the time the user
  // picks a status.
  auto on_status = p.on_status;
  connect(status, &QComboBox::activated, this, [status, on_status](int) {
    on_status(to_std(status->currentData().toString()));
  });
  sb->addWidget(status);
  top->addWidget(status_box, 0, Qt::AlignTop);
  col->addLayout(top);
  if (auto* tags = build_hashtags(p.hashtags, inner)) col->addWidget(tags);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(10);
  // Text and colour are chosen separately: an empty id gives a grey "N/A", while an id whose
  // category is unknown gives "N/A" on blue.
  auto* chip = new QPushButton(category_name(p.category_id, QStringLiteral("N/A")), inner);
  chip->setObjectName("categoryChip");
  chip->setCursor(Qt::PointingHandCursor);
  chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none; border-radius: 10px;"
                                     " padding: 3px 10px; font-size: 11px; }")
                          .arg(p.category_id.empty() ? QStringLiteral("#616161") : color_hex("accent_blue")));
  chip->setEnabled(p.editable);
  connect(chip, &QPushButton::clicked, this, p.on_chip);
  bottom->addWidget(chip);
  auto* info = selectable(text_label(p.info, 11, QFont::Normal, QStringLiteral("text_secondary"), inner));
  info->setObjectName(p.info_name);
  bottom->addWidget(info);
  bottom->addStretch(1);
  for (const auto& a : p.actions) {
    auto* b = round_icon_button(a.icon, a.tip, a.colour, 20, inner);
    b->setObjectName(a.name);
    // An action the user may not take is disabled, not left out, so the buttons keep their places
    // from card to card.
    b->setEnabled(a.enabled);
    connect(b, &QPushButton::clicked, this, a.act);
    bottom->addWidget(b);
  }
  col->addLayout(bottom);
  row->addWidget(inner, 1);
  return card;
}

// Fills CardParts for a database record and settles the rights. Status, category and Edit need the
// role "editor"; Delete needs creator_email to equal the signed-in address exactly. The two are
// independent, so an editor who did not create the sheet sees Delete grey and disabled.
QWidget* SheetsManagerView::build_sheet_card(const SpreadsheetRecord& r) {
  const bool is_editor = r.user_role == "editor";
  const bool is_creator = r.creator_email == user_email_;
  const std::string id = r.id;
  CardParts p;
  p.name = "sheetCard";
  p.id = r.id;
  p.title = r.title.empty() ? tr_key("sheetsManager.untitled", "Untitled") : Tr::plain(qstr(r.title));
  p.subtitle = qstr(r.title_translation);
  p.subtitle_name = "cardTranslation";
  p.subtitle_size = 12;
  p.status = r.status;
  p.editable = is_editor;
  p.on_status = [this, id](const std::string& status) { on_status_change(id, status); };
  p.hashtags = r.hashtags;
  p.category_id = r.categoryId;
  p.on_chip = [this, id] {
    if (auto* rec = find_sheet(id)) show_category_picker(*rec);
  };
  // Only a count of exactly one takes the singular text; an empty permissions list reads "0
  // users".
  p.info = r.permissions.size() == 1 ? tr_key("sheetsManager.userCount", "👤 %1 user").arg(1)
                                      : tr_key("sheetsManager.usersCount", "👤 %1 users").arg(r.permissions.size());
  p.info_name = "usersLabel";
  p.actions = {
      {"openButton", "OPEN_IN_NEW", tr_key("sheetsManager.openSheet", "Open Google Sheet"), color("success"), true,
       [this, link = r.link] {
         if (link.empty()) return;
         if (is_web_address(qstr(link), true))
           open_external(QUrl(qstr(link)));
         else
           SnackBar::show_message(this, tr_key("sheetsManager.linkRefused", "Only https links are opened"), kFailureSnack);
       }},
      {"viewButton", "TABLE_VIEW", tr_key("sheetsManager.viewSheetContent", "View Sheet Content"), color("accent_purple"), true,
       [this, id] {
         if (auto* rec = find_sheet(id)) open_content_dialog(*rec);
       }},
      {"editButton", "EDIT", tr_key("sheetsManager.editSheet", "Edit Sheet"), color("text_primary"), is_editor,
       [this, id] {
         if (auto* rec = find_sheet(id)) show_edit_dialog(*rec);
       }},
      {"deleteButton", "DELETE", tr_key("sheetsManager.delete", "Delete"), is_creator ? color("error") : color("text_muted"), is_creator,
       [this, id] {
         if (auto* rec = find_sheet(id)) show_delete_confirmation(*rec);
       }},
  };
  return build_card(p);
}

// Builds the list used to pick a category, with the id stored under Qt::UserRole for the caller to
// read on a click. The first entry carries an empty id, so a record without a category has "No
// Category" highlighted.
QListWidget* SheetsManagerView::build_category_list(const std::string& current, QWidget* parent) {
  auto* list = new QListWidget(parent);
  list->setObjectName("categoryList");
  list->setFixedSize(300, 200);
  list->setStyleSheet(QStringLiteral("QListWidget { background: %1; color: #ffffff; border: none; font-size: 12px; }"
                                     "QListWidget::item { padding: 8px; }"
                                     "QListWidget::item:selected { background: %2; }")
                          .arg(color_hex("bg_primary"), color_hex("bg_hover")));
  auto add_item = [&](const Tr& label, const std::string& value) {
    // Giving the list to the constructor appends the item and makes the list its owner.
    auto* item = new QListWidgetItem(list);
    set_item_text(item, label);
    item->setData(Qt::UserRole, qstr(value));
    if (value == current) item->setSelected(true);
  };
  add_item(tr_key("sheetsManager.noCategory", "No Category"), "");
  for (const auto& c : categories_) add_item(Tr::plain(qstr(c.name)), c.id);
  return list;
}

// The pointer refers into sheets_ and is valid until that vector changes. Call it at the moment of
// use, test for nullptr, and copy what must outlast the next load.
const SpreadsheetRecord* SheetsManagerView::find_sheet(const std::string& id) const {
  for (const auto& r : sheets_)
    if (r.id == id) return &r;
  return nullptr;
}

// The same rule as find_sheet: the pointer ends with the next load_excel_data result.
const sheets::ExcelRecord* SheetsManagerView::find_excel(const std::string& id) const {
  for (const auto& r : excel_files_)
    if (r.id == id) return &r;
  return nullptr;
}

// --- record changes ---------------------------------------------------------------------

void SheetsManagerView::on_status_change(const std::string& sheet_id, const std::string& status,
                                         std::function<void(bool)> then) {
  const std::string user = username_, email = user_email_;
  // One ending for the three outcomes: true, false, and an exception, which the last callback
  // turns into false. The local record is changed after the database has accepted the update, so a
  // refused change leaves sheets_ as it was and needs no undo.
  auto finish = [this, sheet_id, status, email, then](bool ok) {
    if (ok) {
      for (auto& r : sheets_)
        if (r.id == sheet_id) {
          r.status = status;
          // Mirrors the e-mail sent with the request, so the record in memory matches the saved
          // one without a reload.
          r.status_updater_email = email;
        }
      refresh_ui();
      SnackBar::show_message(this, tr_key("sheetsManager.statusUpdated", "Status updated to %1").arg(qstr(status)));
    } else {
      SnackBar::show_message(this, tr_key("sheetsManager.statusFailed", "Failed to update status"), kFailureSnack);
    }
    // Runs last, when the list and the screen are up to date; it may be empty.
    if (then) then(ok);
  };
  run_in_background(
      this, [=] { return sheets::firebase_client().update_status(user, sheet_id, status, email); }, finish,
      [finish](const std::string&) { finish(false); });
}

void SheetsManagerView::on_category_change(const std::string& sheet_id, const std::string& category_id,
                                           std::function<void(bool)> then) {
  const std::string user = username_;
  auto finish = [this, sheet_id, category_id, then](bool ok) {
    if (ok) {
      for (auto& r : sheets_)
        if (r.id == sheet_id) r.categoryId = category_id;
      refresh_ui();
      SnackBar::show_message(this, tr_key("sheetsManager.categoryChanged", "Category changed to %1").arg(category_name(category_id, "None")));
    } else {
      SnackBar::show_message(this, tr_key("sheetsManager.categoryFailed", "Failed to update category"), kFailureSnack);
    }
    if (then) then(ok);
  };
  // The request names categoryId alone. Choosing "No Category" sends an empty string for it and
  // takes the same path.
  run_in_background(
      this,
      [=] { return sheets::firebase_client().update_spreadsheet(user, sheet_id, sheets::json{{"categoryId", category_id}}); },
      finish, [finish](const std::string&) { finish(false); });
}

// Asks nothing itself: the confirmation has to come before this call. The record leaves sheets_
// once the database reports success, and the redraw then corrects the page number if the last page
// has become empty.
void SheetsManagerView::delete_sheet_confirmed(const std::string& sheet_id, std::function<void(bool)> then) {
  const std::string user = username_;
  auto finish = [this, sheet_id, then](bool ok) {
    if (ok) {
      std::erase_if(sheets_, [&](const SpreadsheetRecord& r) { return r.id == sheet_id; });
      refresh_ui();
      SnackBar::show_message(this, tr_key("sheetsManager.sheetDeleted", "Sheet deleted successfully"));
    } else {
      SnackBar::show_message(this, tr_key("sheetsManager.deleteFailed", "Failed to delete sheet"), kFailureSnack);
    }
    if (then) then(ok);
  };
  run_in_background(
      this, [=] { return sheets::firebase_client().delete_spreadsheet(user, sheet_id); }, finish,
      [finish](const std::string&) { finish(false); });
}

// --- selection --------------------------------------------------------------------------

void SheetsManagerView::toggle_selection(const std::string& id, bool ticked) {
  // The set makes repeated calls harmless: ticking an id twice counts once, and clearing an absent
  // one does nothing. The redraw then updates the card's border, the Clear button and the bulk bar
  // together.
  if (ticked)
    selected_.insert(id);
  else
    selected_.erase(id);
  refresh_ui();
}

void SheetsManagerView::select_all() {
  if (tabs_->currentIndex() == 0) {
    for (const auto& r : excel_files_) selected_.insert(r.id);
  } else {
    // Takes every record that passes the filters, not just the page in view: with 23 matches at 10
    // per page, 23 are selected. The ids are added to the set, so records ticked under an earlier
    // filter stay selected.
    for (const auto& r : filtered_sheets()) selected_.insert(r.id);
  }
  refresh_ui();
}

// Redraws even when nothing was selected; on_tab_change gets its redraw through this call.
void SheetsManagerView::clear_selection() {
  selected_.clear();
  refresh_ui();
}

QWidget* SheetsManagerView::build_bulk_bar() {
  auto* bar = new QFrame();
  bar->setObjectName("bulkBar");
  if (selected_.empty()) {
    // Hidden explicitly, which Qt notes on the widget and replace_body checks before showing a new
    // body. Without this call an empty bar would be shown.
    bar->setVisible(false);
    return bar;
  }
  bar->setStyleSheet(QStringLiteral("QFrame#bulkBar { background: #1565c0; border-radius: 10px; }"));
  add_card_shadow(bar);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(15, 10, 15, 10);
  row->addWidget(icon_label("CHECK_BOX", 24, QColor("#ffffff"), bar));
  // The size of the whole selection, including ids the current filter or page does not show.
  auto* count = text_label(tr_key("sheetsManager.selectedCount", "%1 SELECTED").arg(selected_.size()), 16, QFont::Bold, QStringLiteral("#ffffff"), bar);
  count->setObjectName("bulkCount");
  row->addWidget(count);
  auto* close = round_icon_button("CLOSE", tr_key("sheetsManager.clearSelection", "Clear Selection"), QColor("#ffffff"), 20, bar);
  close->setObjectName("bulkClose");
  connect(close, &QPushButton::clicked, this, [this] { clear_selection(); });
  row->addWidget(close);
  row->addStretch(1);
  row->setSpacing(5);
  auto* status = filled_button(tr_key("sheetsManager.changeStatus", "Change Status"), "CHECK_CIRCLE", "#388e3c", bar);
  status->setObjectName("bulkStatusButton");
  connect(status, &QPushButton::clicked, this, [this] { show_bulk_status_dialog(); });
  row->addWidget(status);
  auto* category = filled_button(tr_key("sheetsManager.changeCategory", "Change Category"), "CATEGORY", "#f57c00", bar);
  category->setObjectName("bulkCategoryButton");
  connect(category, &QPushButton::clicked, this, [this] { show_bulk_category_dialog(); });
  row->addWidget(category);
  auto* del = round_icon_button("DELETE_FOREVER", tr_key("sheetsManager.bulkDelete", "Bulk Delete"), QColor("#e57373"), 28, bar);
  del->setObjectName("bulkDeleteButton");
  connect(del, &QPushButton::clicked, this, [this] { show_bulk_delete_confirmation(); });
  row->addWidget(del);
  return bar;
}

}  // namespace calderix::ui
