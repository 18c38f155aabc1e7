/*
 * Shows one sheet, Google or Excel, as pages of row cards in a modal dialog, with a muted video
 * preview, a text field and an editor for each row. load() reads the source in the background and
 * stores the outcome in members. refresh() then throws away the content area and builds a new view
 * from those members, so handlers change state first and call refresh() after. Switching a video
 * version is the exception: fill_preview() redraws one card in place. Edits are kept in memory
 * before the background write starts, and cell_text() is the one reader of cells for cards, editor
 * and player.
 */
#include "ui/sheets/sheet_content_dialog.h"

#include <QAudioOutput>
#include <QCheckBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMediaPlayer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "core/i18n.h"
#include "core/sheets/sheets_api.h"
#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "ui/components/async_call.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/sheets/sheets_common.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

using namespace sheets_ui;
using sheets::json;
using sheets::SheetData;

namespace {

// Strings are taken by reference as they are, without the quotes a JSON dump would add, and null
// becomes empty text. Numbers, booleans and nested values go through py::py_str.
QString value_text(const json& v) {
  if (v.is_string()) return qstr(v.get_ref<const std::string&>());
  if (v.is_null()) return QString();
  return qstr(py::py_str(v));
}

// The root layout is a QVBoxLayout by contract: refresh() casts it back to that type to put the
// Retry button under the text of the error view.
QWidget* placeholder_state(const char* name, const char* icon_name, const QColor& colour, const QString& text,
                           QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(name);
  auto* col = new QVBoxLayout(w);
  col->setAlignment(Qt::AlignCenter);
  col->addWidget(icon_label(icon_name, 64, colour, w), 0, Qt::AlignHCenter);
  auto* l = text_label(text, 14, QFont::Normal, colour.name(), w);
  l->setObjectName("stateText");
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  col->addWidget(l, 0, Qt::AlignHCenter);
  return w;
}

}  // namespace

SheetContentSource SheetContentSource::google(std::string sheet_id, std::string base_url) {
  SheetContentSource s;
  s.sheet_id = std::move(sheet_id);
  s.content_base_url = std::move(base_url);
  return s;
}

// The file id travels in sheet_id, the same field a Google sheet uses. is_excel and registry are
// set together, because load() and save_cell() dereference registry whenever is_excel is true.
SheetContentSource SheetContentSource::excel(std::string file_id, sheets::ExcelManager registry) {
  SheetContentSource s;
  s.is_excel = true;
  s.sheet_id = std::move(file_id);
  s.registry.emplace(std::move(registry));
  return s;
}

// One address per line; blank lines are dropped and the rest trimmed. "a.mp4\n\n b.mp4 " gives
// {"a.mp4", "b.mp4"}, so the index used as the version number counts filled lines, not raw ones.
// An empty cell gives an empty list, which the card shows as "No media".
std::vector<std::string> video_versions(const std::string& media_text) {
  std::vector<std::string> out;
  for (const auto& line : text::splitlines(media_text)) {
    std::string t = text::strip(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Finds the header a tab shows and edits. "prompt" takes an exact "prompt_video" first, then the
// first header containing "prompt" in any letter case, so {"Title", "Image Prompt"} gives "Image
// Prompt". The other two tabs need an exact, case-sensitive match. An empty result means the tab
// has no column: cell_text() then returns "" and the card's edit button is disabled.
std::string tab_column(const std::vector<std::string>& headers, const std::string& tab) {
  auto has = [&](const std::string& h) { return std::find(headers.begin(), headers.end(), h) != headers.end(); };
  if (tab == "prompt") {
    if (has("prompt_video")) return "prompt_video";
    for (const auto& h : headers)
      if (text::lower(h).find("prompt") != std::string::npos) return h;
    return "";
  }
  if (tab == "content" || tab == "subtitle") return has(tab) ? tab : "";
  return "";
}

// The order of preference is video, media, image, whatever the order of the headers: {"image",
// "video"} gives "video". The choice is made once per table, so a row with an empty "video" cell
// does not fall back to its "image" cell.
std::string media_column(const std::vector<std::string>& headers) {
  for (const char* c : {"video", "media", "image"})
    if (std::find(headers.begin(), headers.end(), c) != headers.end()) return c;
  return "";
}

// Builds just the frame: title row, content area and bottom button. Nothing is read until load()
// runs, normally through show_and_load(). WA_DeleteOnClose makes the dialog delete itself when
// closed, so it has to be created with new.
SheetContentDialog::SheetContentDialog(QWidget* parent, SheetContentSource source, const QString& title)
    : QDialog(parent), source_(std::move(source)), title_(title) {
  setObjectName("sheetContentDialog");
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(true);
  set_window_title(this, title_.isEmpty() ? tr_key("sheetContent.title", "Sheet Content") : Tr::plain(title_));
  setStyleSheet(QStringLiteral("QDialog#sheetContentDialog { background: %1; }").arg(color_hex("bg_secondary")));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(10, 10, 10, 10);
  col->setSpacing(8);
  auto* head = new QHBoxLayout();
  head->addWidget(icon_label("TABLE_CHART", 24, color("accent_purple"), this));
  auto* name = text_label(title_.isEmpty() ? tr_key("sheetContent.title", "Sheet Content") : Tr::plain(title_), 18, QFont::Bold, QStringLiteral("text_primary"), this);
  name->setObjectName("dialogTitle");
  head->addWidget(name, 1);
  auto* close = round_icon_button("CLOSE", tr_key("sheetContent.close", "Close"), color("text_secondary"), 20, this);
  close->setObjectName("dialogClose");
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  head->addWidget(close);
  col->addLayout(head);

  auto* area = new QWidget(this);
  area->setObjectName("contentArea");
  area->setFixedSize(900, 600);
  // refresh() empties and refills this layout alone; the title row and the bottom Close button sit
  // outside it and survive each rebuild. The fixed size of its host keeps the dialog from jumping
  // when the view changes.
  area_ = new QVBoxLayout(area);
  area_->setContentsMargins(0, 0, 0, 0);
  col->addWidget(area);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* close_text = make_text_button(tr_key("sheetContent.close", "Close"), "text_secondary", this);
  close_text->setObjectName("closeButton");
  connect(close_text, &QPushButton::clicked, this, &QDialog::reject);
  actions->addWidget(close_text);
  col->addLayout(actions);
}

void SheetContentDialog::keyPressEvent(QKeyEvent* event) {
  // Enter must not press the first button of the toolbar.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return event->accept();
  QDialog::keyPressEvent(event);
}

void SheetContentDialog::show_and_load() {
  show();
  load();
}

// Covers a dialog destroyed without passing through done(), for example together with its parent.
// The load callbacks use `this`, so the call must not outlive it.
SheetContentDialog::~SheetContentDialog() { load_call_.cancel(); }

// accept() and reject() both end here, so either way of closing stops a read still running.
void SheetContentDialog::done(int result) {
  load_call_.cancel();
  QDialog::done(result);
}

// For Excel, table_ holds headers and a count but no rows, since the cells stay in workbook_.
// Counting table_->rows there would give 0, so code that needs the number of rows must ask here.
long long SheetContentDialog::row_total() const {
  if (!table_) return 0;
  return workbook_ ? static_cast<long long>(workbook_->row_count()) : static_cast<long long>(table_->rows.size());
}

int SheetContentDialog::pages() const { return page_count(row_total(), ROWS_PER_PAGE); }

// A row without an entry is at version 0, the first one. The value is not checked against the
// number of versions the cell holds now, so callers bring it into range before indexing.
int SheetContentDialog::chosen_version(long long row) const {
  auto it = versions_.find(row);
  return it == versions_.end() ? 0 : it->second;
}

// Also the Retry handler. The flags are reset before the first refresh(), which then shows the
// progress ring; both callbacks clear loading_ before they refresh again, or the ring would stay.
void SheetContentDialog::load() {
  loading_ = true;
  error_.clear();
  too_large_ = false;
  refresh();
  // The worker gets its own copy of the source, so it reads no member of the dialog from another
  // thread.
  SheetContentSource src = source_;
  struct Loaded {
    std::optional<SheetData> table;
    std::shared_ptr<const sheets::SheetContent> workbook;
    bool too_large = false;  // past the read's memory budget: a retry would fail the same way
    std::string cause = {};
    std::optional<sheets::xlsx::ReadTooLarge> refusal = {};
  };
  // A load started while another is running replaces it, so an older answer does not overwrite the
  // newer one.
  load_call_.cancel();
  load_call_ = run_with_progress(
      this,
      [src](const CallControl& control) mutable -> Loaded {
        if (src.is_excel) {
          // Throws with the registry's words; stops when the dialog is closed.
          std::shared_ptr<sheets::SheetContent> content;
          try {
            content = std::make_shared<sheets::SheetContent>(
                src.registry->get_sheet_content(src.sheet_id, control.token().get()));
          } catch (const sheets::xlsx::ReadTooLarge& e) {
            // A refusal is returned as a result instead of being left to propagate: the failure
            // callback receives only a string, which would lose the row, column and budget details
            // error_text() uses.
            Loaded refused;
            refused.too_large = true;
            refused.cause = e.what();
            refused.refusal = e;
            return refused;
          } catch (const Error& e) {
            // 413 is HTTP's "content too large", so it joins the too-large path, but without a
            // refusal object; error_text() then falls back to the default budget and names no row.
            // Any other error goes on to the failure callback.
            if (e.http_status() != 413) throw;
            Loaded refused;
            refused.too_large = true;
            refused.cause = e.what();
            return refused;
          }
          // Only headers and the row count are copied into the table; the cells stay in the shared
          // content. Both are taken before content is moved into the result on the return line.
          SheetData d;
          d.headers = content->headers;
          d.row_count = static_cast<long long>(content->row_count());
          return {std::move(d), std::move(content)};
        }
        return {sheets::SheetsContentApiClient(sheets::DEFAULT_API_ID, src.content_base_url).read_sheet(src.sheet_id, 2),
                nullptr};
      },
      [](double) {},
      [this](const Loaded& read) {
        table_ = read.table;
        workbook_ = read.workbook;
        // Edits laid over the previous workbook belong to that read. The new read replaces them,
        // so what the cards show is again what the source returned.
        edited_.clear();
        if (read.too_large) {
          log::console("[SheetContent] Error: " + read.cause);
          too_large_ = true;
          refusal_ = read.refusal;
          loading_ = false;
          ++loads_done_;
          refresh();
          emit loaded();
          return;
        }
        // The worker left sheet_name unset for Excel, so the dialog's title stands in for it.
        if (table_ && source_.is_excel) table_->sheet_name = to_std(title_);
        if (!table_) error_ = tr_text("sheetContent.loadFailed", "Failed to load sheet data");
        else log::consolef("[SheetContent] Loaded {} rows", row_total());
        loading_ = false;
        // Counts finished loads, failed and refused ones included. The signal comes last, after
        // the view is rebuilt, so a listener finds state and widgets already settled.
        ++loads_done_;
        refresh();
        emit loaded();
      },
      [this](const std::string& what) {
        log::console("[SheetContent] Error: " + what);
        error_ = tr_text("sheetContent.errorPrefix", "Error: ") + qstr(what);
        loading_ = false;
        ++loads_done_;
        refresh();
        emit loaded();
      });
}

// Returns the plain error unless the read was refused for size; then it composes the message from
// the refusal, with the budget, the place and the cause filled in where they are known.
QString SheetContentDialog::error_text() const {
  if (!too_large_) return error_;
  // Where the read went past the budget and what made the table that large, as the read said.
  QString where;
  // Used when there is no refusal object, as with a 413 error; otherwise the budget the read
  // itself reported takes its place.
  std::uint64_t budget = sheets::xlsx::READ_BUDGET_BYTES;
  if (refusal_) {
    budget = refusal_->budget_bytes;
    const QLocale numbers(QString::fromStdString(i18n::get_current_language()));
    using Kind = sheets::xlsx::SizeCause::Kind;
    const QString cell = QString::fromStdString(refusal_->cause.cell);
    QString because;
    if (refusal_->cause.kind == Kind::OneCellLong)
      because = tr_text("sheetContent.tooLargeOneCell", "; the one cell %1 makes it that long").arg(cell);
    else if (refusal_->cause.kind == Kind::OneHeaderWide)
      because = tr_text("sheetContent.tooLargeOneHeader", "; the one header %1 makes it that wide").arg(cell);
    // Row 0 means the place is unknown and the bracketed part is left out. With row 1200, 40
    // columns and one long cell B7, English text reads " (it passed that at row 1,200 of a table
    // 40 columns wide; the one cell B7 makes it that long)". The three values go in through one
    // arg() call, so a "%1" inside a header's text is not replaced in turn.
    if (refusal_->row)
      where = tr_text("sheetContent.tooLargeAt", " (it passed that at row %1 of a table %2 columns wide%3)")
                  .arg(numbers.toString(static_cast<qulonglong>(refusal_->row)),
                       numbers.toString(static_cast<qulonglong>(refusal_->columns)), because);
  }
  // A table refused for its length as text holds little memory: said as what it passed.
  if (refusal_ && refusal_->as_text)
    return tr_text("sheetContent.tooLargeText",
                   "This sheet is too large to open here: its table as text would be more than %1 MB%2. Read one "
                   "column at a time with the Excel Reader node (Read Mode \"specific_column\"), or split the table "
                   "across sheets or files.")
        .arg(QLocale(QString::fromStdString(i18n::get_current_language())).toString(static_cast<qulonglong>(budget >> 20)),
             where);
  // Shifting by 20 bits divides by 1,048,576 and rounds down: 536,870,912 bytes is shown as 512.
  return tr_text("sheetContent.tooLarge",
                 "This sheet is too large to open here: it would take more than %1 MB of memory%2. Read one column at "
                 "a time with the Excel Reader node (Read Mode \"specific_column\"), or split the table across sheets or files.")
      .arg(QString::number(budget >> 20), where);
}

// Replaces the whole content area by the view that fits the current state. The order of the tests
// matters: loading wins over everything, and both kinds of failure win over the row count, which
// would otherwise show a failed read as an empty sheet.
void SheetContentDialog::refresh() {
  while (auto* item = area_->takeAt(0)) {
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();  // may hold the button whose click led here
    }
    // takeAt() hands the layout item to the caller, and deleting it does not delete the widget it
    // pointed to; the two are released separately.
    delete item;
  }
  // The entries describe the cards just removed. They go before the new view is built, because
  // build_preview() registers the new cards in the same map.
  cards_.clear();
  QWidget* parent = area_->parentWidget();
  QWidget* view = nullptr;
  if (loading_) {
    view = new QWidget(parent);
    view->setObjectName("loadingView");
    auto* col = new QVBoxLayout(view);
    col->setAlignment(Qt::AlignCenter);
    col->addWidget(new ProgressRing(view, 40), 0, Qt::AlignHCenter);
    col->addWidget(text_label(tr_key("sheetContent.loading", "Loading sheet data..."), 14, QFont::Normal, QStringLiteral("text_secondary"), view), 0, Qt::AlignHCenter);
  } else if (too_large_) {
    // The same read would be refused again: no Retry, and what the user can do instead.
    view = placeholder_state("tooLargeView", "ERROR", color("error"), error_text(), parent);
  } else if (!error_.isEmpty()) {
    view = placeholder_state("errorView", "ERROR", color("error"), error_, parent);
    auto* retry = filled_button(tr_key("sheetContent.retry", "Retry"), "REFRESH", "accent_purple", view);
    retry->setObjectName("retryButton");
    connect(retry, &QPushButton::clicked, this, [this] { load(); });
    static_cast<QVBoxLayout*>(view->layout())->addWidget(retry, 0, Qt::AlignHCenter);
  } else if (row_total() == 0) {
    view = placeholder_state("emptyView", "FOLDER_OFF", color("text_muted"),
                             tr_text("sheetContent.noData", "No data found in this sheet"), parent);
  } else {
    view = build_rows_view();
  }
  area_->addWidget(view);
  // A child created under a parent that is already visible starts hidden, so the new view is shown
  // explicitly.
  view->show();
}

// Lays out the toolbar, the three-column grid of the current page and, with more than one page,
// the pager. refresh() calls it only when there is at least one row, so n_pages - 1 is a valid
// page.
QWidget* SheetContentDialog::build_rows_view() {
  const long long total = row_total();
  const int n_pages = pages();
  // A reload may bring fewer rows than before; the page then drops back to the last one that
  // exists.
  if (page_ >= n_pages) page_ = n_pages - 1;
  auto* view = new QWidget(area_->parentWidget());
  view->setObjectName("rowsView");
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);

  // Toolbar.
  auto* bar = new QHBoxLayout();
  auto* all = new QCheckBox(view);
  all->setObjectName("selectAllBox");
  // The state is set before toggled is connected. The other way round, setting it would call
  // select_all(), which calls refresh(), which builds this box again.
  all->setChecked(total > 0 && static_cast<long long>(selected_.size()) == total);
  connect(all, &QCheckBox::toggled, this, [this](bool on) { select_all(on); });
  bar->addWidget(all);
  auto* count = text_label(tr_key("sheetContent.selectAll", "Select all (%1/%2)").arg(selected_.size()).arg(total), 12, QFont::Normal,
                           QStringLiteral("text_primary"), view);
  count->setObjectName("selectCount");
  bar->addWidget(count);
  bar->addStretch(1);
  struct Tab {
    const char* key;
    QString label;
  } tabs[] = {{"prompt", tr_text("sheetContent.prompt", "Prompt")}, {"content", tr_text("sheetContent.content", "Content")},
              {"subtitle", tr_text("sheetContent.subtitle", "Subtitle")}};
  for (const auto& t : tabs) {
    auto* b = new QPushButton(t.label, view);
    b->setObjectName(QStringLiteral("tab_") + t.key);
    b->setCursor(Qt::PointingHandCursor);
    const bool active = tab_ == t.key;
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px;"
                                    " padding: 6px 14px; font-size: 13px; }")
                         .arg(active ? color_hex("accent_purple") : QStringLiteral("transparent"),
                              active ? QStringLiteral("#ffffff") : color_hex("accent_purple")));
    // Copied into a string of its own, since the click comes long after this loop and its array
    // are gone.
    const std::string key = t.key;
    connect(b, &QPushButton::clicked, this, [this, key] { set_tab(key); });
    bar->addWidget(b);
  }
  col->addLayout(bar);
  auto* line = new QFrame(view);
  line->setFixedHeight(1);
  line->setStyleSheet("background: #3a3a3a;");
  col->addWidget(line);

  // Grid.
  auto* scroll = new QScrollArea(view);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
  auto* grid_host = new QWidget(scroll);
  grid_host->setObjectName("cardGrid");
  grid_host->setStyleSheet("QWidget#cardGrid { background: transparent; }");
  auto* grid = new QGridLayout(grid_host);
  grid->setSpacing(10);
  grid->setContentsMargins(0, 0, 6, 0);
  // Page numbers start at 0. With 9 rows to a page, page 2 covers rows 18 to 26; in a table of 20
  // rows, last is cut to 20 and only rows 18 and 19 get a card.
  const long long first = static_cast<long long>(page_) * ROWS_PER_PAGE;
  const long long last = std::min(total, first + ROWS_PER_PAGE);
  int slot = 0;
  for (long long r = first; r < last; ++r, ++slot) grid->addWidget(build_card(r), slot / 3, slot % 3);
  // Fills the last grid row with invisible widgets so its cards keep the width of the others.
  // Seven cards use slots 0 to 6; slots 7 and 8 are fillers and slot ends at 9.
  while (slot % 3 != 0) {
    auto* filler = new QWidget(grid_host);
    filler->setObjectName("emptySlot");
    filler->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    grid->addWidget(filler, slot / 3, slot % 3);
    ++slot;
  }
  for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
  // slot is now a multiple of 3, so this is the empty row below the last cards. It takes the spare
  // height, and a page with few cards stays at the top instead of being stretched.
  grid->setRowStretch(slot / 3, 1);
  scroll->setWidget(grid_host);
  col->addWidget(scroll, 1);

  // Pager.
  if (n_pages > 1) {
    auto* pager = new QWidget(view);
    pager->setObjectName("pager");
    auto* row = new QHBoxLayout(pager);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    // Each target page is fixed when the button is built. That holds because go_to_page() ends in
    // refresh(), which makes a new pager with new targets.
    auto add = [&](const char* name, const char* ic, const Tr& tip, int target, bool enabled) {
      auto* b = round_icon_button(ic, tip, color("text_primary"), 20, pager);
      b->setObjectName(name);
      b->setEnabled(enabled);
      connect(b, &QPushButton::clicked, this, [this, target] { go_to_page(target); });
      row->addWidget(b);
    };
    const bool at_first = page_ == 0, at_last = page_ == n_pages - 1;
    add("firstPage", "FIRST_PAGE", tr_key("sheetContent.firstPage", "First page"), 0, !at_first);
    add("previousPage", "CHEVRON_LEFT", tr_key("sheetContent.previous", "Previous"), page_ - 1, !at_first);
    auto* label = text_label(tr_key("sheetContent.pageOf", "Page %1 / %2 (%3 items)").arg(page_ + 1).arg(n_pages).arg(total), 12, QFont::Normal,
                             QStringLiteral("text_primary"), pager);
    label->setObjectName("pageLabel");
    row->addWidget(label);
    add("nextPage", "CHEVRON_RIGHT", tr_key("sheetContent.next", "Next"), page_ + 1, !at_last);
    add("lastPage", "LAST_PAGE", tr_key("sheetContent.lastPage", "Last page"), n_pages - 1, !at_last);
    row->addStretch(1);
    col->addWidget(pager);
  }
  return view;
}

// The single reader of cell text for both sources. Excel looks in edited_ first, because the
// workbook is held const and an edit cannot be written into it; a Google edit is already in
// table_->rows. A missing table, an empty column name, a row out of range or an absent cell gives
// "".
std::string SheetContentDialog::cell_text(long long row, const std::string& column) const {
  if (!table_ || column.empty() || row < 0 || row >= row_total()) return "";
  if (workbook_) {
    if (auto e = edited_.find(row); e != edited_.end())
      if (auto c = e->second.find(column); c != e->second.end()) return c->second;
    return workbook_->text(static_cast<std::size_t>(row), column);
  }
  const json& r = table_->rows[static_cast<size_t>(row)];
  auto it = r.find(column);
  return it == r.end() ? "" : to_std(value_text(*it));
}

// Builds one card without a parent; adding it to the grid gives it one. `row` is the zero-based
// index into the whole table, not the position on the page, and it is the key used in selected_,
// versions_, edited_ and cards_.
QWidget* SheetContentDialog::build_card(long long row) {
  const bool selected = selected_.count(row) > 0;
  auto* card = new QFrame();
  card->setObjectName("rowCard");
  card->setProperty("row", row);
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  card->setStyleSheet(QStringLiteral("QFrame#rowCard { background: %1; border: %2; border-radius: 8px; }")
                          .arg(color_hex("bg_card"), selected ? QStringLiteral("2px solid %1").arg(color_hex("accent_purple"))
                                                              : QStringLiteral("1px solid #616161")));
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(10, 10, 10, 10);
  col->setSpacing(8);
  auto* head = new QHBoxLayout();
  auto* box = new QCheckBox(card);
  box->setObjectName("rowSelect");
  // Set before the connection for the same reason as the select-all box: toggle_row() rebuilds the
  // view.
  box->setChecked(selected);
  connect(box, &QCheckBox::toggled, this, [this, row](bool on) { toggle_row(row, on); });
  head->addWidget(box);
  // Shown as in a spreadsheet, where counting starts at 1 and the header takes the first line:
  // index 0 is "Row 2".
  auto* label = text_label(tr_key("sheetContent.row", "Row %1").arg(row + 2), 12, QFont::Bold, QStringLiteral("text_primary"), card);
  label->setObjectName("rowLabel");
  head->addWidget(label);
  head->addStretch(1);
  col->addLayout(head);

  col->addWidget(build_preview(row, card));

  const std::string column = tab_column(table_->headers, tab_);
  const QString whole = qstr(cell_text(row, column));
  // A text of 130 characters shows as its first 100 plus "...". The shortened text is for display
  // only; edit_cell() reads the cell again in full, so the cut never reaches a save.
  const QString shown = whole.size() > 100 ? whole.left(100) + "..." : whole;
  auto* text_row = new QHBoxLayout();
  auto* field = new QPlainTextEdit(card);
  field->setObjectName("cellPreview");
  field->setReadOnly(true);
  field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  field->setPlainText(shown);
  field->setPlaceholderText(qstr(text::capitalize(tab_)));
  field->setToolTip(qstr(text::capitalize(tab_)));
  field->setFixedHeight(field->fontMetrics().lineSpacing() * 2 + 16);
  field->setStyleSheet(multiline_style() + " QPlainTextEdit { font-size: 11px; }");
  text_row->addWidget(field, 1);
  auto* edit = round_icon_button("EDIT", tr_key("sheetContent.edit", "Edit"), color("text_primary"), 18, card);
  edit->setObjectName("editCellButton");
  edit->setEnabled(!column.empty());
  connect(edit, &QPushButton::clicked, this, [this, row] { edit_cell(row); });
  text_row->addWidget(edit);
  col->addLayout(text_row);
  return card;
}

// Returns a "No media" box when the row has no address, and then registers no card. Otherwise it
// makes the clickable frame and one button per version, and leaves the player itself to
// fill_preview().
QWidget* SheetContentDialog::build_preview(long long row, QWidget* parent) {
  auto* holder = new QFrame(parent);
  holder->setObjectName("previewBox");
  holder->setFixedHeight(160);
  holder->setStyleSheet("QFrame#previewBox { background: #000000; border-radius: 4px; }");
  auto* col = new QVBoxLayout(holder);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(5);
  const auto versions = video_versions(cell_text(row, media_column(table_->headers)));
  if (versions.empty()) {
    col->setAlignment(Qt::AlignCenter);
    col->addWidget(icon_label("VIDEOCAM_OFF", 48, color("text_muted"), holder), 0, Qt::AlignHCenter);
    auto* none = text_label(tr_key("sheetContent.noMedia", "No media"), 11, QFont::Normal, QStringLiteral("text_muted"), holder);
    none->setObjectName("noMedia");
    col->addWidget(none, 0, Qt::AlignHCenter);
    return holder;
  }
  auto* video_box = new ClickableFrame(holder);
  video_box->setObjectName("videoBox");
  video_box->setCursor(Qt::PointingHandCursor);
  video_box->setStyleSheet("QFrame#videoBox { background: #000000; border-radius: 4px; border: 2px solid #000000; }");
  auto* vcol = new QVBoxLayout(video_box);
  vcol->setContentsMargins(2, 2, 2, 2);
  col->addWidget(video_box, 1);
  auto* buttons_row = new QHBoxLayout();
  buttons_row->setSpacing(5);
  buttons_row->addStretch(1);
  CardRefs refs;
  refs.video_box = video_box;
  for (size_t i = 0; i < versions.size(); ++i) {
    auto* b = new QPushButton(QStringLiteral("v%1").arg(i + 1), holder);
    b->setObjectName("versionButton");
    b->setFixedSize(40, 28);
    b->setCursor(Qt::PointingHandCursor);
    // The label counts from 1 and the stored version from 0, so button "v2" chooses version 1.
    const int version = static_cast<int>(i);
    connect(b, &QPushButton::clicked, this, [this, row, version] { choose_version(row, version); });
    buttons_row->addWidget(b);
    refs.buttons.emplace_back(b);
  }
  buttons_row->addStretch(1);
  col->addLayout(buttons_row);
  connect(video_box, &ClickableFrame::clicked, this, [this, row] { open_player(row); });
  connect(video_box, &ClickableFrame::hovered, this, [this, row](bool inside) {
    // The card is looked up at each hover instead of capturing its player, because choosing
    // another version replaces the player while this connection stays.
    auto it = cards_.find(row);
    if (it == cards_.end() || !it->second.video_box) return;
    it->second.video_box->setStyleSheet(
        QStringLiteral("QFrame#videoBox { background: #000000; border-radius: 4px; border: 2px solid %1; }")
            .arg(inside ? color_hex("accent_purple") : QStringLiteral("#000000")));
    auto* p = it->second.player.data();
    if (!p) return;
    if (!inside) {
      p->pause();
      return;
    }
    // The source is set on the first hover, so nine cards never open nine streams at once.
    if (p->source().isEmpty())
      if (auto target = media_target(p->property("address").toString())) p->setSource(*target);
    p->play();
  });
  // Must come before fill_preview(), which finds the frame and buttons through cards_ and returns
  // at once when the row is not there.
  cards_[row] = refs;
  fill_preview(row);
  return holder;
}

// Puts a muted player of the row's chosen version into its card, and highlights that
// version's button; the rest of the dialog stays as it is.
void SheetContentDialog::fill_preview(long long row) {
  auto it = cards_.find(row);
  if (it == cards_.end() || !it->second.video_box) return;
  CardRefs& refs = it->second;
  const auto versions = video_versions(cell_text(row, media_column(table_->headers)));
  if (versions.empty()) return;
  int chosen = chosen_version(row);
  // The remembered version may exceed what the cell holds now: version 3 of a cell with two
  // addresses becomes 1, the last. The corrected value is stored again, so open_player() starts
  // from the same one.
  if (chosen >= static_cast<int>(versions.size())) chosen = static_cast<int>(versions.size()) - 1;
  versions_[row] = chosen;
  auto* layout = refs.video_box->layout();
  while (auto* item = layout->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The player is a child of the frame, not an item of its layout, so the loop above does not
  // reach it.
  if (refs.player) refs.player->deleteLater();
  auto* video = new QVideoWidget(refs.video_box);
  video->setAspectRatioMode(Qt::KeepAspectRatio);
  // Without this the video surface would take the mouse itself, and the frame around it would miss
  // the click that opens the player and the hover that starts the preview.
  video->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(video);
  video->show();
  auto* player = new QMediaPlayer(refs.video_box);
  auto* audio = new QAudioOutput(player);
  audio->setMuted(true);
  player->setAudioOutput(audio);
  player->setVideoOutput(video);
  // Only the address is noted here. The hover handler turns it into a source when it is first
  // needed.
  player->setProperty("address", qstr(versions[static_cast<size_t>(chosen)]));
  refs.player = player;
  for (size_t i = 0; i < refs.buttons.size(); ++i) {
    auto* b = refs.buttons[i].data();
    if (!b) continue;
    const bool on = static_cast<int>(i) == chosen;
    b->setProperty("chosen", on);
    // No padding: the shared button padding leaves a 40-px button too little room for "v1".
    b->setStyleSheet(on ? QStringLiteral("QPushButton { background: %1; color: #ffffff; border: 2px solid %1;"
                                         " border-radius: 4px; padding: 0; font-size: 10px; font-weight: bold; }")
                              .arg(color_hex("accent_purple"))
                        : QStringLiteral("QPushButton { background: #424242; color: #ffffff; border: none;"
                                         " border-radius: 4px; padding: 0; font-size: 10px; }"));
  }
}

void SheetContentDialog::set_tab(const std::string& tab) {
  tab_ = tab;
  refresh();
}

// The upper bound is applied first and the lower bound last, so a table without pages gives
// min(page, -1) = -1 and then 0, never a negative page.
void SheetContentDialog::go_to_page(int page) {
  page_ = std::max(0, std::min(page, pages() - 1));
  refresh();
}

// Works on the whole table, not just the page on screen, which matches the total shown beside the
// box.
void SheetContentDialog::select_all(bool on) {
  selected_.clear();
  if (on && table_)
    for (long long i = 0, n = row_total(); i < n; ++i) selected_.insert(i);
  refresh();
}

void SheetContentDialog::toggle_row(long long row, bool on) {
  if (on)
    selected_.insert(row);
  else
    selected_.erase(row);
  refresh();
}

// Redraws this card's preview only. A full refresh() would rebuild the grid, losing the scroll
// position and the other cards' players.
void SheetContentDialog::choose_version(long long row, int version) {
  versions_[row] = version;
  fill_preview(row);
}

// Opens an editor on the full text of the cell the current tab shows. The column is settled here
// and captured by the save handler, so the text goes back to the column it was read from.
void SheetContentDialog::edit_cell(long long row) {
  if (!table_) return;
  const std::string column = tab_column(table_->headers, tab_);
  if (column.empty()) return;
  auto frame = make_dialog(this, "cellEditDialog",
                           tr_text("sheetContent.editTitle", "Edit %1 (Row %2)").arg(qstr(column)).arg(row + 2));
  auto* field = new QPlainTextEdit(frame.dialog);
  field->setObjectName("cellText");
  field->setPlainText(qstr(cell_text(row, column)));
  field->setStyleSheet(multiline_style());
  field->setMinimumSize(600, 400);
  frame.body->addWidget(field, 1);
  auto* actions = add_actions_row(frame);
  actions->addWidget(cancel_button(frame.dialog, tr_text("sheetContent.cancel", "Cancel")));
  auto* save = filled_button(tr_key("sheetContent.save", "Save"), "SAVE", "accent_purple", frame.dialog);
  save->setObjectName("saveButton");
  QPointer<QDialog> dialog = frame.dialog;
  connect(save, &QPushButton::clicked, this, [this, row, column, field, dialog, save] {
    // One click starts one write. The button needs no enabling afterwards, as both outcomes in
    // save_cell() close the editor.
    save->setEnabled(false);
    save_cell(row, column, to_std(field->toPlainText()), dialog);
  });
  actions->addWidget(save);
  frame.dialog->show();
}

// Stores the value in memory, then writes it in the background. The row stays the zero-based
// index, and the value is kept as text. `edit_dialog` is a QPointer because the user may cancel
// the editor while the write is still running.
void SheetContentDialog::save_cell(long long row, const std::string& column, const std::string& value,
                                   QPointer<QDialog> edit_dialog) {
  if (!table_ || row < 0 || row >= row_total()) return;
  // The card shows the new text at once, also when the write fails, until the next load.
  if (workbook_)
    edited_[row][column] = value;
  else
    table_->rows[static_cast<size_t>(row)][column] = value;
  SheetContentSource src = source_;
  const std::string tab_name = table_->sheet_name;
  run_in_background(
      this,
      [src, tab_name, row, column, value]() mutable {
        if (src.is_excel) {
          // An Excel failure is logged here and reported as false, while an exception from the
          // Google client goes to the failure callback below. The user sees the same message
          // either way.
          try {
            src.registry->update_cell(src.sheet_id, row, column, value);
            return true;
          } catch (const std::exception& e) {
            log::console(std::string("Error saving excel: ") + e.what());
            return false;
          }
        }
        return sheets::SheetsContentApiClient(sheets::DEFAULT_API_ID, src.content_base_url)
            .write_cell(src.sheet_id, tab_name, column, row, value, 2);
      },
      [this, edit_dialog](bool ok) {
        if (edit_dialog) edit_dialog->accept();
        if (ok)
          SnackBar::show_message(this, tr_key("sheetContent.saved", "Saved successfully"));
        else
          SnackBar::show_message(this, tr_key("sheetContent.saveFailed", "Failed to save"), kFailureSnack);
        ++saves_done_;
        // Redraws the cards from the value stored before the write, after a failure too. The
        // signal follows, when the counter and the view are up to date.
        refresh();
        emit saved(ok);
      },
      [this, edit_dialog](const std::string& what) {
        log::console("Error saving: " + what);
        if (edit_dialog) edit_dialog->accept();
        SnackBar::show_message(this, tr_key("sheetContent.saveFailed", "Failed to save"), kFailureSnack);
        ++saves_done_;
        refresh();
        emit saved(false);
      });
}

// Opens a larger player, with sound, for the row's chosen version. It makes a media player of its
// own and leaves the card's muted preview alone. Rows without an address open nothing.
void SheetContentDialog::open_player(long long row) {
  if (!table_) return;
  const auto versions = video_versions(cell_text(row, media_column(table_->headers)));
  if (versions.empty()) return;
  int chosen = chosen_version(row);
  if (chosen >= static_cast<int>(versions.size())) chosen = 0;
  const QString address = qstr(versions[static_cast<size_t>(chosen)]);
  if (address.isEmpty()) return;

  auto* dialog = new QDialog(this);
  dialog->setObjectName("videoPlayerDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  set_window_title(dialog, tr_key("sheetContent.videoPlayer", "Video Player"));
  dialog->setFixedSize(800, 550);
  dialog->setStyleSheet("QDialog#videoPlayerDialog { background: #1e1e2e; }");
  auto* col = new QVBoxLayout(dialog);
  col->setContentsMargins(20, 20, 20, 20);
  col->setSpacing(10);
  auto* head = new QHBoxLayout();
  head->addWidget(icon_label("VIDEOCAM", 24, color("accent_purple"), dialog));
  head->addWidget(text_label(tr_key("sheetContent.videoPlayer", "Video Player"), 18, QFont::Bold, QStringLiteral("text_primary"), dialog));
  const QString file_name = is_local_media_file(address) ? QFileInfo(address).fileName() : tr_text("sheetContent.video", "Video");
  auto* name = text_label(" - " + file_name, 12, QFont::Normal, QStringLiteral("text_secondary"), dialog);
  name->setObjectName("playerFileName");
  head->addWidget(name, 1);
  auto* close = round_icon_button("CLOSE", tr_key("sheetContent.close", "Close"), color("text_secondary"), 24, dialog);
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  head->addWidget(close);
  col->addLayout(head);
  if (versions.size() > 1) {
    auto* v = text_label(tr_key("sheetContent.versionOf", "Version %1 of %2").arg(chosen + 1).arg(versions.size()), 12, QFont::Normal,
                         QStringLiteral("text_secondary"), dialog);
    v->setObjectName("versionLabel");
    col->addWidget(v, 0, Qt::AlignHCenter);
  }
  auto* box = new QFrame(dialog);
  box->setStyleSheet("background: #000000; border-radius: 8px;");
  auto* bcol = new QVBoxLayout(box);
  bcol->setContentsMargins(0, 0, 0, 0);
  auto* video = new QVideoWidget(box);
  video->setAspectRatioMode(Qt::KeepAspectRatio);
  bcol->addWidget(video);
  col->addWidget(box, 1);
  // Owned by the dialog, which deletes itself on close, so closing the window also ends playback.
  auto* player = new QMediaPlayer(dialog);
  auto* audio = new QAudioOutput(player);
  player->setAudioOutput(audio);
  player->setVideoOutput(video);

  auto* controls = new QHBoxLayout();
  auto* play = round_icon_button("PAUSE", tr_key("sheetContent.playPause", "Play / Pause"), color("text_primary"), 22, dialog);
  play->setObjectName("playPauseButton");
  connect(play, &QPushButton::clicked, player, [player] {
    player->playbackState() == QMediaPlayer::PlayingState ? player->pause() : player->play();
  });
  // The icon follows the player's reported state, not the click, so it is also right when playback
  // stops by itself at the end.
  connect(player, &QMediaPlayer::playbackStateChanged, play, [play](QMediaPlayer::PlaybackState s) {
    play->setIcon(icon(s == QMediaPlayer::PlayingState ? "PAUSE" : "PLAY_ARROW", 22, color("text_primary")));
  });
  controls->addWidget(play);
  auto* slider = new QSlider(Qt::Horizontal, dialog);
  slider->setObjectName("positionSlider");
  // Positions and durations are in milliseconds, and the slider uses the same unit, so its value
  // can be passed to the player unchanged.
  connect(player, &QMediaPlayer::durationChanged, slider, [slider](qint64 d) { slider->setRange(0, static_cast<int>(d)); });
  connect(player, &QMediaPlayer::positionChanged, slider, [slider](qint64 p) {
    // While the user drags, playback must not pull the handle back to the current position.
    if (!slider->isSliderDown()) slider->setValue(static_cast<int>(p));
  });
  // sliderMoved comes from dragging only. Using valueChanged would send each setValue() above back
  // to the player as a seek.
  connect(slider, &QSlider::sliderMoved, player, [player](int v) { player->setPosition(v); });
  controls->addWidget(slider, 1);
  col->addLayout(controls);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  // Empty when the address gives no usable target. The dialog still opens, but the external button
  // is disabled and nothing is played.
  const auto target = media_target(address);
  auto* external = round_icon_button("OPEN_IN_NEW", tr_key("sheetContent.openExternal", "Open in external player"),
                                     color("text_primary"), 20, dialog);
  external->setObjectName("openExternalButton");
  external->setEnabled(target.has_value());
  connect(external, &QPushButton::clicked, dialog, [target] {
    if (target) QDesktopServices::openUrl(*target);
  });
  actions->addWidget(external);
  auto* close_text = make_text_button(tr_key("sheetContent.close", "Close"), "text_secondary", dialog);
  connect(close_text, &QPushButton::clicked, dialog, &QDialog::reject);
  actions->addWidget(close_text);
  col->addLayout(actions);
  dialog->setProperty("address", address);
  dialog->show();
  // Started last, once the slider and the icon are connected, so they receive the first duration
  // and state changes.
  if (target) {
    player->setSource(*target);
    player->play();
  }
}

}  // namespace calderix::ui
