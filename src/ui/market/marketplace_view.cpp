/*
 * Shows the marketplace as a grid of listing tiles and carries out buying, installing, deleting
 * and publishing from it. Tabs, searches and completed actions lead to start_loading, which
 * fetches in the background and hands the result to render; render builds the tiles in cards_, and
 * relayout_grid sizes and places them. load_generation_ ties an answer to its request, so a late
 * one cannot replace a newer list. A fetched workflow must pass parsing and the user's review
 * before it is stored. A bot to be published is scrubbed first, and the text previewed is the text
 * sent.
 */
#include "ui/market/marketplace_view.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "studio/bots/bot_manager.h"
#include "core/theme.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/components/async_call.h"
#include "ui/components/loading_overlay.h"
#include "ui/components/navigator.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/market/market_dialogs.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

using market::Json;
using market::Listing;

namespace {

// A tile is at most 300 wide; relayout_grid adds columns rather than exceed that, and takes the
// height from the ratio: a tile 240 wide is 240 / 0.8 = 300 high.
constexpr int kTileMaxWidth = 300;
constexpr double kTileRatio = 0.8;  // width / height
constexpr int kGridSpacing = 10;

// bg and fg both go through color(); callers pass theme keys or a literal such as #ffffff. Hover
// uses a shade 15 percent lighter, from lighter(115). The disabled rule keeps the text colour and
// changes the background alone, so the label of a Downloaded or busy button does not fade.
QPushButton* raised_button(const QString& text, const QString& icon_name, const QString& bg, const QString& fg,
                           QWidget* parent = nullptr) {
  auto* b = new QPushButton(button_text(text), parent);
  b->setCursor(Qt::PointingHandCursor);
  if (!icon_name.isEmpty()) b->setIcon(icon(icon_name, 18, color(fg)));
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                  " padding: 8px 14px; font-size: 13px; font-weight: 600; }"
                                  "QPushButton:hover { background: %3; }"
                                  "QPushButton:disabled { color: %2; background: %4; }")
                       .arg(color(bg).name(), color(fg).name(), color(bg).lighter(115).name(),
                            css_rgba(bg, 0xB0)));
  return b;
}

QPushButton* raised_button(const Tr& text, const QString& icon_name, const QString& bg, const QString& fg, QWidget* parent = nullptr) {
  auto* w = raised_button(text.text(), icon_name, bg, fg, parent);
  set_text(w, text);
  return w;
}

// At most two lines at `width`, the second cut with an ellipsis when more would follow.
QString two_line_elided(const QString& text, const QFont& font, int width) {
  if (width <= 0 || text.isEmpty()) return text;
  // Qt breaks the text into lines at this width. The first line is copied as it stands; if text is
  // left after the second, everything from the second line's start is elided to one line's width.
  // With breaks after 40 and 80 of 130 characters, the result is characters 0 to 39, then 40 to
  // 129 shortened with an ellipsis. No line break is inserted, so the label's own word wrap has to
  // break the result again.
  QTextLayout layout(text, font);
  layout.beginLayout();
  QString out;
  for (int n = 0; n < 2; ++n) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    const QString part = text.mid(line.textStart(), line.textLength());
    if (n == 1 && line.textStart() + line.textLength() < text.size()) {
      out += QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
    } else {
      out += part;
    }
  }
  layout.endLayout();
  return out;
}

// "tts.api_key, api_request.headers": the settings the published copy blanked.
QString blanked_settings(const Json& original, const Json& published) {
  QStringList out;
  const Json& a = jf::array_or_empty(original, "nodes");
  const Json& b = jf::array_or_empty(published, "nodes");
  // Nodes are paired by position, which works as long as scrubbing keeps their order and number;
  // the shorter list ends the walk.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const Json& ca = jf::object_or_empty(a[i], "config");
    const Json& cb = jf::object_or_empty(b[i], "config");
    for (auto it = ca.begin(); it != ca.end(); ++it) {
      // A setting is listed when it is gone from the copy or its value differs. A volume of 5 in
      // both is skipped, while changed headers of an api_request node appear as
      // api_request.headers. A node without a type is shown as a question mark.
      const Json* now = jf::member(cb, it.key());
      if (!now || *now != it.value())
        out << qstr(jf::string_or(a[i], "type", "?")) + QLatin1Char('.') + qstr(it.key());
    }
  }
  return out.join(QStringLiteral(", "));
}

// Disabling the button keeps a second click from starting the same fetch again. Nothing here
// restores it; the reload that follows a fetch builds a new one.
void set_busy(QPushButton* button, const QString& text) {
  button->setEnabled(false);
  button->setIcon(icon(QStringLiteral("hourglass_top"), 16, QColor("#ffffff")));
  button->setText(button_text(text));
}

}  // namespace

// Builds the widgets but loads nothing; did_mount starts the first load. Service and ledger come
// from the options when given, otherwise the shared service and a new ledger are used. The service
// is held as a plain pointer and must outlive the background calls that use it, while the ledger
// is shared and kept alive by the copies those calls hold.
MarketplaceView::MarketplaceView(MarketplaceViewOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  setObjectName(QStringLiteral("marketplaceView"));
  service_ = options_.service ? options_.service : &market::marketplace_service();
  ledger_ = options_.ledger ? options_.ledger : std::make_shared<market::DownloadLedger>();

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(theme::spacing("lg"), theme::spacing("lg"), theme::spacing("lg"), theme::spacing("lg"));
  col->setSpacing(0);

  // 1. header
  auto* header = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  auto* title = text_label(tr_key("marketplace.title", "Marketplace"), 24, QFont::Bold, QStringLiteral("text_primary"), this);
  title->setObjectName(QStringLiteral("marketTitle"));
  titles->addWidget(title);
  titles->addWidget(text_label(tr_key("marketplace.subtitle", "Share your workflows and install the ones others made"), 14,
                               QFont::Normal, QStringLiteral("text_secondary"), this));
  header->addLayout(titles, 1);
  auto* sell = raised_button(tr_key("marketplace.sellLayout", "Sell Workflow"), QStringLiteral("upload"),
                             QStringLiteral("accent_purple"), QStringLiteral("text_primary"), this);
  sell->setObjectName(QStringLiteral("sellButton"));
  connect(sell, &QPushButton::clicked, this, &MarketplaceView::open_bot_chooser);
  header->addWidget(sell, 0, Qt::AlignTop);
  col->addLayout(header);
  col->addSpacing(5);

  // 3. view tabs
  auto* tabs = new QHBoxLayout();
  tabs->setSpacing(10);
  marketplace_btn_ = raised_button(tr_key("marketplace.title", "Marketplace"), QStringLiteral("store"),
                                   QStringLiteral("accent_blue"), QStringLiteral("text_primary"), this);
  marketplace_btn_->setObjectName(QStringLiteral("marketTab"));
  my_listings_btn_ = raised_button(tr_key("marketplace.myListings", "My Listings"), QStringLiteral("person"),
                                   QStringLiteral("bg_card"), QStringLiteral("text_primary"), this);
  my_listings_btn_->setObjectName(QStringLiteral("myListingsTab"));
  // The strings market and mine are compared literally in restyle_tabs, start_loading and
  // make_card, so a change of spelling has to be made there too.
  connect(marketplace_btn_, &QPushButton::clicked, this, [this] { switch_view_mode(QStringLiteral("market")); });
  connect(my_listings_btn_, &QPushButton::clicked, this, [this] { switch_view_mode(QStringLiteral("mine")); });
  tabs->addWidget(marketplace_btn_);
  tabs->addWidget(my_listings_btn_);
  tabs->addStretch(1);
  col->addSpacing(10);
  col->addLayout(tabs);
  col->addSpacing(10);

  // 4. search row
  auto* search = new QHBoxLayout();
  search->setSpacing(6);
  search_field_ = make_text_field(tr_key("marketplace.searchPlaceholder", "Search workflows or enter a private ID"), this);
  search_field_->setObjectName(QStringLiteral("searchField"));
  search_field_->setFixedSize(300, 40);
  search_field_->setMinimumHeight(40);
  connect(search_field_, &QLineEdit::returnPressed, this, &MarketplaceView::on_search);
  auto* search_btn = new QToolButton(this);
  search_btn->setObjectName(QStringLiteral("searchButton"));
  search_btn->setIcon(icon(QStringLiteral("search"), 22, color("text_primary")));
  search_btn->setCursor(Qt::PointingHandCursor);
  search_btn->setAutoRaise(true);
  search_btn->setFixedSize(40, 40);
  connect(search_btn, &QToolButton::clicked, this, &MarketplaceView::on_search);
  search->addWidget(search_field_);
  search->addWidget(search_btn);
  search->addStretch(1);
  col->addLayout(search);
  col->addSpacing(10);

  // 5. divider
  auto* divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(color_hex("bg_hover")));
  col->addWidget(divider);
  col->addSpacing(10);

  // Listings of the last load that could not be offered (no id to fetch them by).
  notice_ = text_label(QString(), 12, QFont::Normal, QStringLiteral("text_secondary"), this);
  notice_->setObjectName(QStringLiteral("marketNotice"));
  notice_->setWordWrap(true);
  notice_->hide();
  col->addWidget(notice_);

  // 6. the grid with the loading box above it
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("marketScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  grid_host_ = new QWidget();
  grid_host_->setObjectName(QStringLiteral("marketGrid"));
  grid_host_->setStyleSheet(QStringLiteral("QWidget#marketGrid { background: transparent; }"));
  grid_ = new QGridLayout(grid_host_);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setSpacing(kGridSpacing);
  // Without this alignment the grid would spread a few tiles over the free room instead of packing
  // them at the top left.
  grid_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  scroll_->setWidget(grid_host_);
  col->addWidget(scroll_, 1);
  // The overlay covers the scroll area alone, so tabs and search stay usable during a load; using
  // them starts a newer request that outdates the running one.
  loading_container_ = new LoadingOverlay(scroll_, tr_key("marketplace.loading", "Loading workflows..."));
  loading_container_->setObjectName(QStringLiteral("marketLoading"));
  loading_container_->hide();
  restyle_tabs();
}

// A store given in the options wins over the application-wide one. start_loading passes its
// address to a background call, so the store must outlive the load.
bots::BotManager& MarketplaceView::store() const {
  return options_.store ? *options_.store : bots::bot_manager();
}

// A user callback in the options takes the place of the session. Otherwise the session has to be
// loaded before user() is asked, an order the worker in start_loading repeats.
auth::UserPtr MarketplaceView::current_user() const {
  if (options_.user) return options_.user();
  auto& auth = auth::AuthService::instance();
  auth.load_session();
  return auth.user();
}

void MarketplaceView::did_mount() { start_loading(); }

// Replaces the whole style sheet of both tabs, so the colours given when they were built last only
// until the first call. The active property records on the button itself which tab is selected.
void MarketplaceView::restyle_tabs() {
  const bool market = view_mode_ == QLatin1String("market");
  auto style = [](QPushButton* b, bool active) {
    const QString bg = active ? QStringLiteral("accent_blue") : QStringLiteral("bg_card");
    b->setProperty("active", active);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                    " padding: 8px 14px; font-size: 13px; font-weight: 600; }"
                                    "QPushButton:hover { background: %3; }")
                         .arg(color(bg).name(), color_hex("text_primary"), color(bg).lighter(115).name()));
  };
  style(marketplace_btn_, market);
  style(my_listings_btn_, !market);
}

void MarketplaceView::switch_view_mode(const QString& mode) {
  if (mode == view_mode_) return;
  // The mode must be set before start_loading, which reads it for the request. The new generation
  // taken there discards an answer still on its way for the other tab, so make_card sees the mode
  // its data was fetched for.
  view_mode_ = mode;
  restyle_tabs();
  start_loading();
}

void MarketplaceView::on_search() {
  // The query is copied on submit and reloads use that copy, so text typed but not submitted does
  // not slip into the reload after an install or a delete. The search mode is derived from the
  // same text and must be updated together with it.
  search_query_ = search_field_->text();
  search_mode_ = qstr(market::search_mode_for(to_std(search_query_)));
  start_loading();
}

void MarketplaceView::start_loading() {
  // Each call takes a new number and its callbacks remember it. If load 4 is running when a search
  // starts load 5, the answer to 4 finds load_generation_ at 5 and is dropped, and so is its
  // error. The overlay therefore stays up until 5 is answered.
  const int generation = ++load_generation_;
  clear_grid();
  loading_container_->show();
  loading_container_->raise();

  const bool mine = view_mode_ == QLatin1String("mine");
  // What the worker needs is copied to locals here, because it runs beside the UI thread and must
  // not read members that a click may change meanwhile.
  const std::string query = to_std(search_query_);
  const std::string mode = to_std(search_mode_);
  auto* service = service_;
  auto ledger = ledger_;
  bots::BotManager* store_ptr = &store();
  // The sign-in is re-read off the UI thread: it touches the session file and the store.
  std::function<auth::UserPtr()> read_user = options_.user;
  if (!read_user)
    read_user = [] {
      auto& auth = auth::AuthService::instance();
      auth.load_session();
      return auth.user();
    };
  run_in_background(
      this,
      [service, ledger, store_ptr, read_user, mine, query, mode]() {
        // The user is read for My Listings alone; a request for the market carries no uid, and an
        // empty username counts as no user.
        std::optional<std::string> uid;
        if (mine) {
          if (auto u = read_user(); u && !u->username.empty()) uid = u->username;
        }
        Loaded out;
        out.list = service->list_items(uid, query, mode);
        // The ledger is matched against the bots in the store at this moment, which gives the
        // fetch ids that render marks as downloaded.
        out.downloaded = ledger->downloaded(store_ptr->get_all_bots());
        return out;
      },
      [this, generation](const Loaded& loaded) {
        if (generation != load_generation_) return;
        render(loaded);
      },
      [this, generation](const std::string& error) {
        if (generation != load_generation_) return;
        // This path serves an exception in the worker, which bypasses render, so the overlay has
        // to be taken down here. A failure that the service returns as a result goes through
        // render instead.
        loading_container_->hide();
        show_load_error(qstr(error));
      });
}

// hide() takes a tile off the screen at once, while deleteLater() leaves its destruction to the
// event loop, so a tile is not destroyed under a signal handler of its own that is still running.
// cards_ is emptied because its pointers are about to go stale; a QPointer to a tile's button
// turns null once the tile is deleted.
void MarketplaceView::clear_grid() {
  for (QWidget* w : cards_) {
    grid_->removeWidget(w);
    w->hide();
    w->deleteLater();
  }
  cards_.clear();
}

// The message is kept in cards_ like a tile, so the next clear_grid removes it. relayout_grid
// recognises it by the object name gridMessage and gives it the full width, so the name must match
// there.
void MarketplaceView::show_grid_text(const Tr& text, const QString& color_key) {
  clear_grid();
  auto* label = text_label(text, 14, QFont::Normal, color_key, grid_host_);
  label->setObjectName(QStringLiteral("gridMessage"));
  label->setWordWrap(true);
  cards_.push_back(label);
  grid_->addWidget(label, 0, 0);
  relayout_grid();
}

Tr MarketplaceView::session_ended_text() {
  return tr_key("marketplace.sessionEnded", "Your session has ended. Please sign out and sign in again.");
}

void MarketplaceView::show_load_error(const QString& error) {
  // A count of unreadable listings belonged to the list before.
  notice_->hide();
  // The service's own words for a refusal without a reason are keyed here; the core stays
  // English and a reason the server gives is shown as it came.
  const Tr cause = error == QLatin1String("unexpected reply") ? tr_key("marketplace.unexpectedReply", "unexpected reply")
                                                              : Tr::plain(error);
  show_grid_text(tr_key("marketplace.errorLoading", "Could not load the marketplace: {error}")
                     .replace(QStringLiteral("{error}"), cause),
                 QStringLiteral("error"));
}

void MarketplaceView::render(const Loaded& loaded) {
  loading_container_->hide();
  if (!loaded.list.ok()) {
    items_ = Json::array();
    // Checked before other errors, because the remedy is to sign in again and the general message
    // would not say so.
    if (loaded.list.status == 401) {
      notice_->hide();
      show_grid_text(session_ended_text(), QStringLiteral("error"));
      return;
    }
    show_load_error(qstr(*loaded.list.error));
    return;
  }
  // A listing without an id cannot be fetched: it is left out, and the user told how many.
  items_ = market::Json::array();
  // An id made of spaces counts as missing, and so does an entry that is no object. With 12
  // entries of which 2 fail this test, 10 go into items_ and the notice speaks of 2.
  int left_out = 0;
  for (const auto& item : loaded.list.items) {
    if (item.is_object() && !text::strip(Listing::from_json(item).fetch_id).empty())
      items_.push_back(item);
    else
      ++left_out;
  }
  notice_->setVisible(left_out > 0);
  if (left_out > 0)
    set_text(notice_, QStringLiteral("⚠️ ") + tr_key("marketplace.leftOut", "{count} listing(s) could not be read and are not shown.")
                                                 .replace(QStringLiteral("{count}"), QString::number(left_out)));
  clear_grid();
  if (items_.empty()) {
    show_grid_text(tr_key("marketplace.noItems", "No workflows found"), QStringLiteral("text_secondary"));
    return;
  }
  for (const auto& item : items_) {
    const Listing l = Listing::from_json(item);
    // The downloaded mark reflects the store and ledger as the worker saw them. It does not follow
    // later changes by itself, which is why an install ends in a reload.
    cards_.push_back(make_card(item, !l.fetch_id.empty() && loaded.downloaded.count(l.fetch_id)));
  }
  relayout_grid();
}

void MarketplaceView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout_grid();
}

void MarketplaceView::relayout_grid() {
  if (cards_.isEmpty()) return;
  // The scroll bar's room is kept free, so the last column never slides under it.
  const int width = std::max(scroll_->width() - scroll_->verticalScrollBar()->sizeHint().width() - 4, 200);
  // A message takes the whole width, not a tile's.
  if (cards_.front()->objectName() == QLatin1String("gridMessage")) {
    cards_.front()->setFixedWidth(width);
    return;
  }
  // Rounding up keeps a tile within kTileMaxWidth. For a width of 1000 this is ceil(1010 / 310) =
  // 4 columns; three gaps take 30, so a tile is 970 / 4 = 242 wide and 302 high. Rounding down
  // would give 3 columns of 326, which is too wide. One gap is added to the width because the last
  // column has none after it, while the divisor counts one for each column.
  const int columns = std::max(1, static_cast<int>(std::ceil(double(width + kGridSpacing) / (kTileMaxWidth + kGridSpacing))));
  const int tile_w = (width - (columns - 1) * kGridSpacing) / columns;
  const int tile_h = static_cast<int>(tile_w / kTileRatio);
  for (QWidget* w : cards_) grid_->removeWidget(w);
  for (int i = 0; i < cards_.size(); ++i) {
    cards_[i]->setFixedSize(tile_w, tile_h);
    // The description is cut anew from fullText, since the label's own text may already be
    // shortened for a narrower tile. The 30 is the card's left and right margin of 15 each.
    if (auto* desc = cards_[i]->findChild<QLabel*>(QStringLiteral("cardDescription")))
      desc->setText(two_line_elided(desc->property("fullText").toString(), desc->font(), tile_w - 30));
    // Tiles fill the rows from left to right: with 4 columns, the tile at index 5 lands in row 1,
    // column 1, both counted from 0.
    grid_->addWidget(cards_[i], i / columns, i % columns);
    cards_[i]->show();
  }
}

// A click copies the bare id, without the label shown before it, and paints the chip in the
// success colour for one second as confirmation.
QWidget* MarketplaceView::make_id_chip(const QString& public_id, QWidget* parent) {
  auto* chip = new ClickableFrame(parent);
  chip->setObjectName(QStringLiteral("idChip"));
  chip->setCursor(Qt::PointingHandCursor);
  set_tooltip(chip, tr_key("marketplace.copyIdTooltip", "Click to copy the ID"));
  chip->setProperty("publicId", public_id);
  // The lambda holds the chip as a plain pointer, so a delayed caller must first make sure that
  // the chip still exists.
  auto paint = [chip](const QString& key) {
    chip->setProperty("chipColor", key);
    chip->setStyleSheet(QStringLiteral("QFrame#idChip { background: %1; border-radius: 4px; }").arg(color(key).name()));
  };
  paint(QStringLiteral("accent_blue"));
  auto* l = new QHBoxLayout(chip);
  l->setContentsMargins(4, 2, 4, 2);
  l->addWidget(text_label(tr_key("marketplace.id", "ID") + QStringLiteral(": ") + public_id, 10, QFont::Normal,
                          QStringLiteral("#ffffff"), chip));
  QPointer<ClickableFrame> guard(chip);
  connect(chip, &ClickableFrame::clicked, chip, [public_id, paint, guard] {
    if (auto* cb = QApplication::clipboard()) cb->setText(public_id);
    paint(QStringLiteral("success"));
    // A reload may delete the chip within this second. The guard, used as the timer's context and
    // checked again inside, keeps paint from touching a deleted chip.
    QTimer::singleShot(1000, guard, [paint, guard] {
      if (guard) paint(QStringLiteral("accent_blue"));
    });
  });
  return chip;
}

// Builds one tile from one listing. In My Listings it also gets an id chip and a delete button.
// The action button depends on downloaded first and on the price second, so a paid listing that is
// already installed shows Downloaded and not Buy. Size and grid cell are left to relayout_grid.
QWidget* MarketplaceView::make_card(const Json& item, bool downloaded) {
  const Listing listing = Listing::from_json(item);
  const bool mine = view_mode_ == QLatin1String("mine");
  auto* card = new QFrame(grid_host_);
  card->setObjectName(QStringLiteral("listingCard"));
  card->setProperty("fetchId", qstr(listing.fetch_id));
  card->setProperty("title", qstr(listing.title));
  card->setStyleSheet(QStringLiteral("QFrame#listingCard { background: %1; border-radius: %2px; }")
                          .arg(color_hex("bg_card"))
                          .arg(theme::radius("md")));
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(15, 15, 15, 15);
  col->setSpacing(8);

  auto* picture = new QFrame(card);
  picture->setObjectName(QStringLiteral("cardPicture"));
  picture->setFixedHeight(120);
  picture->setStyleSheet(QStringLiteral("QFrame#cardPicture { background: %1; border-radius: %2px; }")
                             .arg(color_hex("bg_dark"))
                             .arg(theme::radius("sm")));
  auto* pl = new QHBoxLayout(picture);
  pl->addWidget(icon_label(QStringLiteral("account_tree"), 40, color("text_secondary"), picture), 0, Qt::AlignCenter);
  col->addWidget(picture);

  auto* title_row = new QHBoxLayout();
  title_row->setSpacing(6);
  auto* title = new ElidedLabel(qstr(listing.title), card);
  title->setObjectName(QStringLiteral("cardTitle"));
  title->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; font-size: 14px; background: transparent;")
                           .arg(color_hex("text_primary")));
  title_row->addWidget(title, 1);
  if (mine)
    title_row->addWidget(make_id_chip(listing.public_id ? qstr(*listing.public_id) : QStringLiteral("N/A"), card));
  col->addLayout(title_row);

  auto* desc = text_label(qstr(listing.description), 11, QFont::Normal, QStringLiteral("text_secondary"), card);
  desc->setObjectName(QStringLiteral("cardDescription"));
  desc->setProperty("fullText", qstr(listing.description));
  desc->setWordWrap(true);
  // Room for two lines plus 2 pixels, matching the two lines that two_line_elided lets through.
  desc->setMaximumHeight(desc->fontMetrics().lineSpacing() * 2 + 2);
  desc->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  col->addWidget(desc);
  col->addStretch(1);

  auto* bottom = new QHBoxLayout();
  auto* left = new QVBoxLayout();
  left->setSpacing(4);
  QLabel* price = listing.free()
                      ? text_label(tr_key("marketplace.free", "Free"), 14, QFont::Bold, QStringLiteral("success"), card)
                      : text_label(qstr(market::price_text(listing.price)), 14, QFont::Bold,
                                   QStringLiteral("accent_blue"), card);
  price->setObjectName(QStringLiteral("cardPrice"));
  left->addWidget(price);
  auto* dl_row = new QHBoxLayout();
  dl_row->setSpacing(2);
  dl_row->addWidget(icon_label(QStringLiteral("download"), 12, color("text_secondary"), card));
  auto* count = text_label(QString::number(listing.downloads), 11, QFont::Normal, QStringLiteral("text_secondary"), card);
  count->setObjectName(QStringLiteral("cardDownloads"));
  dl_row->addWidget(count);
  dl_row->addStretch(1);
  left->addLayout(dl_row);
  bottom->addLayout(left, 1);

  auto* right = new QHBoxLayout();
  right->setSpacing(5);
  if (mine) {
    auto* del = new QToolButton(card);
    del->setObjectName(QStringLiteral("deleteButton"));
    del->setIcon(icon(QStringLiteral("delete_outline"), 20, color("error")));
    del->setAutoRaise(true);
    del->setCursor(Qt::PointingHandCursor);
    set_tooltip(del, tr_key("marketplace.delete", "Delete listing"));
    // The handler outlives this call, so it takes a copy of the id. Deleting goes by the public
    // id, while fetching goes by fetch_id.
    const QString pid = listing.public_id ? qstr(*listing.public_id) : QString();
    connect(del, &QToolButton::clicked, this, [this, pid] { confirm_delete(pid); });
    right->addWidget(del);
  }
  QPushButton* action = nullptr;
  if (downloaded) {
    action = raised_button(tr_key("marketplace.downloaded", "Downloaded"), QStringLiteral("check_circle"),
                           QStringLiteral("success"), QStringLiteral("#ffffff"), card);
    // It also gets no click handler below, so an installed listing cannot be fetched again from
    // this tile.
    action->setEnabled(false);
  } else if (listing.free()) {
    action = raised_button(tr_key("marketplace.get", "Get"), QStringLiteral("download"), QStringLiteral("accent_blue"),
                           QStringLiteral("#ffffff"), card);
  } else {
    action = raised_button(tr_key("marketplace.buy", "Buy"), QStringLiteral("shopping_cart"), QStringLiteral("accent_blue"),
                           QStringLiteral("#ffffff"), card);
  }
  action->setObjectName(QStringLiteral("actionButton"));
  if (!downloaded) {
    QPointer<QPushButton> guard(action);
    connect(action, &QPushButton::clicked, this, [this, listing, guard] {
      if (guard) on_action(listing, guard);
    });
  }
  right->addWidget(action);
  bottom->addLayout(right);
  col->addLayout(bottom);
  add_card_shadow(card);
  return card;
}

void MarketplaceView::on_action(const Listing& listing, QPushButton* button) {
  if (listing.free()) {
    fetch_and_install(listing, button);
    return;
  }
  // A paid listing is never bought by one click: the price is confirmed first.
  QPointer<QPushButton> guard(button);
  const QString message = tr_text("marketplace.confirmBuyMessage", "Buy \"{title}\" for {price}?")
                              .replace(QStringLiteral("{title}"), qstr(listing.title))
                              .replace(QStringLiteral("{price}"), qstr(market::price_text(listing.price)));
  ask(this, QStringLiteral("confirmBuyDialog"), tr_text("marketplace.confirmBuyTitle", "Confirm purchase"), message,
      tr_text("marketplace.buy", "Buy"), tr_text("common.cancel", "Cancel"), [this, listing, guard](bool yes) {
        // ask returns at once, so a reload can delete the tile while the question is still open.
        // The guard is then null and a yes fetches nothing.
        if (yes && guard) fetch_and_install(listing, guard);
      });
}

// Free and paid listings both go through buy_item; the price changes just the busy text. When a
// document text comes back, install_fetched carries on with it. Every way out, there as well as
// here, ends in start_loading, which replaces the disabled button with a fresh one.
void MarketplaceView::fetch_and_install(const Listing& listing, QPushButton* button) {
  set_busy(button, listing.free() ? tr_text("marketplace.processing", "Processing...")
                                  : tr_text("marketplace.purchasing", "Purchasing..."));
  auto* service = service_;
  const std::string id = listing.fetch_id;
  run_in_background(
      this,
      [service, id] {
        // The status travels with the text, because a missing text alone does not tell a refused
        // session from another failure.
        int status = 0;
        auto text = service->buy_item(id, &status);
        return std::make_pair(std::move(text), status);
      },
      [this, listing](const std::pair<std::optional<std::string>, int>& bought) {
        const auto& [text, status] = bought;
        if (!text) {
          // A refused session is no passing fault: the user has to sign in again.
          inform(this, QStringLiteral("purchaseFailedDialog"), tr_text("marketplace.purchaseFailed", "Purchase failed"),
                 status == 401 ? QString(session_ended_text())
                               : tr_text("marketplace.purchaseFailedDesc", "The workflow could not be fetched. Please try again later."),
                 QStringLiteral("error"));
          start_loading();
          return;
        }
        install_fetched(listing, *text);
      },
      [this](const std::string& error) {
        // An exception goes to the log without a dialog; the reload then gives the tile a usable
        // button again.
        log::console("[Marketplace] Fetch failed: " + error);
        start_loading();
      });
}

// Takes the fetched text through three steps in a fixed order: parsing, the user's review,
// storing. A failure or refusal at one step ends the install before the next one and reloads the
// grid. Parsing and storing report errors by throwing and have a try block each; the review stands
// between them and answers with a bool.
void MarketplaceView::install_fetched(const Listing& listing, const std::string& text) {
  Json document;
  try {
    document = market::parse_fetched_document(text);
  } catch (const std::exception& e) {
    inform(this, QStringLiteral("installErrorDialog"), tr_text("common.error", "Error"),
           QStringLiteral("Purchase completed but failed to create bot: ") + qstr(e.what()), QStringLiteral("error"));
    start_loading();
    return;
  }
  // Nothing is stored before the user has seen every node that runs code, a command or a URL.
  const bool accepted = options_.confirm_install ? options_.confirm_install(this, document)
                                                 : confirm_install_review(this, document);
  if (!accepted) {
    start_loading();
    return;
  }
  try {
    // Receives both the store and the ledger, the two things the next load consults to decide
    // whether the tile shows Downloaded.
    market::install_listing(store(), *ledger_, listing, document);
  } catch (const std::exception& e) {
    inform(this, QStringLiteral("installErrorDialog"), tr_text("common.error", "Error"),
           QStringLiteral("Purchase completed but failed to create bot: ") + qstr(e.what()), QStringLiteral("error"));
    start_loading();
    return;
  }
  show_purchase_success(qstr(listing.title));
  start_loading();
}

void MarketplaceView::show_purchase_success(const QString& title) {
  auto* d = make_market_dialog(this, QStringLiteral("purchaseSuccessDialog"));
  add_success_title(d, tr_text("marketplace.purchaseSuccess", "Installed!"));
  auto* body = text_label(tr_key("marketplace.purchaseSuccessDesc", "\"{title}\" is ready.").replace(QStringLiteral("{title}"), title),
                          14, QFont::Bold, QStringLiteral("text_primary"), d);
  body->setWordWrap(true);
  dialog_content(d)->addWidget(body);
  dialog_content(d)->addWidget(text_label(tr_key("marketplace.addedToMyBots", "It was added to My Bots."), 12, QFont::Normal,
                                          QStringLiteral("text_secondary"), d));
  dialog_content(d)->addWidget(text_label(tr_key("marketplace.runAnytime", "You can run it any time from there."), 12,
                                          QFont::Normal, QStringLiteral("text_secondary"), d));
  auto* view = make_text_button(tr_key("marketplace.viewMyBots", "View My Bots"), QStringLiteral("accent_blue"), d);
  view->setObjectName(QStringLiteral("viewMyBotsButton"));
  auto* ok = make_primary_button(tr_key("common.ok", "OK"), d);
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setMinimumHeight(34);
  ok->setMinimumWidth(80);
  QPointer<MarketplaceView> self(this);
  connect(view, &QPushButton::clicked, d, [d, self] {
    // The dialog is closed before the view is switched. The view and its navigator are then
    // checked, since the first may be gone and the second may not have been given.
    d->accept();
    if (self && self->options_.navigator) self->options_.navigator->switch_view(QStringLiteral("my_bots"));
  });
  connect(ok, &QPushButton::clicked, d, &QDialog::accept);
  dialog_actions(d)->addWidget(view);
  dialog_actions(d)->addWidget(ok);
  d->open();
}

// The listing is deleted only after the second click, in this dialog. That click disables the
// button while the request runs, so another click cannot send the same request again. The worker
// gets the service pointer and a copy of the id and touches no widget.
void MarketplaceView::confirm_delete(const QString& public_id) {
  auto* d = make_market_dialog(this, QStringLiteral("deleteDialog"));
  dialog_title(d, tr_text("marketplace.confirmDelete", "Delete this listing?"), QStringLiteral("text_primary"));
  auto* msg = text_label(tr_key("marketplace.deleteMessage", "The listing leaves the marketplace. This cannot be undone."),
                         13, QFont::Normal, QStringLiteral("text_secondary"), d);
  msg->setWordWrap(true);
  dialog_content(d)->addWidget(msg);
  auto* cancel = make_text_button(tr_key("common.cancel", "Cancel"), QStringLiteral("text_secondary"), d);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  auto* del = make_text_button(tr_key("common.delete", "Delete"), QStringLiteral("error"), d);
  del->setObjectName(QStringLiteral("confirmDeleteButton"));
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  auto* service = service_;
  const std::string id = to_std(public_id);
  connect(del, &QPushButton::clicked, d, [this, d, del, service, id] {
    set_text(del, tr_key("common.processing", "Processing..."));
    del->setEnabled(false);
    run_in_background(
        this, [service, id] { return service->delete_item(id); },
        [this, d](bool ok) {
          d->accept();
          SnackBar::show_message(this, ok ? tr_key("marketplace.itemDeleted", "Listing deleted")
                                          : tr_key("marketplace.deleteFailed", "Could not delete the listing"));
          if (ok) start_loading();
        },
        [this, d](const std::string&) {
          d->accept();
          SnackBar::show_message(this, tr_key("marketplace.deleteFailed", "Could not delete the listing"));
        });
  });
  dialog_actions(d)->addWidget(cancel);
  dialog_actions(d)->addWidget(del);
  d->open();
}

// First step of publishing: the user picks a bot and its id goes to open_upload_form. The bots are
// read at the moment of the click, and a read error or an empty store ends here with a message
// instead of an empty list.
void MarketplaceView::open_bot_chooser() {
  std::vector<bots::Bot> all;
  try {
    all = store().get_all_bots();
  } catch (const std::exception& e) {
    SnackBar::show_message(this, Tr::plain(QStringLiteral("Error: ") + qstr(e.what())));
    return;
  }
  if (all.empty()) {
    inform(this, QStringLiteral("noBotsDialog"), tr_text("marketplace.noBotsFound", "No bots yet"),
           tr_text("marketplace.noBotsDesc", "Save a workflow as a bot first, then publish it here."),
           QStringLiteral("text_primary"));
    return;
  }
  auto* d = make_market_dialog(this, QStringLiteral("botChooserDialog"));
  d->setFixedSize(500, 400);
  dialog_title(d, tr_text("marketplace.selectBot", "Choose a bot to publish"), QStringLiteral("text_primary"));
  auto* scroll = new QScrollArea(d);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* host = new QWidget();
  host->setObjectName(QStringLiteral("chooserList"));
  host->setStyleSheet(QStringLiteral("QWidget#chooserList { background: transparent; }"));
  auto* list = new QVBoxLayout(host);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(8);
  for (const auto& bot : all) {
    auto* card = new ClickableFrame(host);
    card->setObjectName(QStringLiteral("botCard"));
    card->setProperty("botId", qstr(bot.id));
    card->setCursor(Qt::PointingHandCursor);
    card->setStyleSheet(QStringLiteral("QFrame#botCard { background: %1; border: 1px solid %2; border-radius: %3px; }"
                                       "QFrame#botCard:hover { border-color: %4; }")
                            .arg(color_hex("bg_card"), color_hex("bg_hover"))
                            .arg(theme::radius("sm"))
                            .arg(color_hex("accent_purple")));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(10, 10, 10, 10);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* name = new ElidedLabel(qstr(bot.name), card);
    name->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: bold; background: transparent;")
                            .arg(color_hex("text_primary")));
    texts->addWidget(name);
    auto* desc = new ElidedLabel(bot.description.empty() ? tr_text("marketplace.descLabel", "Description") : qstr(bot.description), card);
    desc->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(color_hex("text_secondary")));
    texts->addWidget(desc);
    row->addLayout(texts, 1);
    auto* chip = text_label(qstr(bot.type), 10, QFont::Bold, QStringLiteral("#ffffff"), card);
    chip->setStyleSheet(QStringLiteral("color: #ffffff; background: %1; border-radius: 4px; padding: 5px;")
                            .arg(color_hex("accent_purple")));
    row->addWidget(chip);
    const std::string id = bot.id;
    connect(card, &ClickableFrame::clicked, d, [this, d, id] {
      d->accept();
      // The zero timer lets the click and the closing of the chooser finish before the form opens
      // from the event loop. Since this view is the timer's context, the call is dropped if the
      // view is destroyed first.
      QTimer::singleShot(0, this, [this, id] { open_upload_form(id); });
    });
    list->addWidget(card);
  }
  list->addStretch(1);
  scroll->setWidget(host);
  dialog_content(d)->addWidget(scroll, 1);
  auto* cancel = make_text_button(tr_key("common.cancel", "Cancel"), QStringLiteral("text_secondary"), d);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  dialog_actions(d)->addWidget(cancel);
  d->open();
}

// Second step of publishing: scrub, show, check the price, upload. The bot is read again by its
// id, because it may have been deleted since the chooser was filled; in that case nothing opens.
void MarketplaceView::open_upload_form(const std::string& bot_id) {
  auto bot = store().get_bot(bot_id);
  if (!bot) return;
  // What leaves the computer: the scrubbed copy, shown before it is sent.
  Json published;
  // If scrubbing throws, the form does not open, so the unscrubbed document is not offered for
  // upload.
  try {
    published = options_.scrub ? options_.scrub(bot->workflow_data) : scrub_for_publishing(bot->workflow_data);
  } catch (const std::exception& e) {
    SnackBar::show_message(this, Tr::plain(QStringLiteral("Error: ") + qstr(e.what())));
    return;
  }
  // This one string fills the preview and is sent by the upload, so the user sees exactly the
  // document text that leaves. It is indented by 2 and keeps non-ASCII characters readable. The
  // replace handler substitutes a replacement character for invalid UTF-8, where dump would
  // otherwise throw outside the try block above.
  const std::string published_text = published.dump(2, ' ', false, Json::error_handler_t::replace);

  auto* d = make_market_dialog(this, QStringLiteral("uploadFormDialog"));
  dialog_title(d, tr_text("marketplace.uploadTitle", "Publish to the marketplace"), QStringLiteral("text_primary"));
  auto* form = new QWidget(d);
  form->setFixedWidth(400);
  auto* fl = new QVBoxLayout(form);
  fl->setContentsMargins(0, 0, 0, 0);
  fl->setSpacing(8);
  auto caption = [&](const QString& text) {
    auto* l = text_label(text, 12, QFont::DemiBold, QStringLiteral("text_secondary"), form);
    l->setWordWrap(true);
    fl->addWidget(l);
  };
  caption(tr_key("marketplace.titleLabel", "Title"));
  auto* title = make_text_field(tr_key("marketplace.titleLabel", "Title"), form);
  title->setObjectName(QStringLiteral("titleField"));
  title->setText(qstr(bot->name));
  fl->addWidget(title);
  caption(tr_key("marketplace.priceLabel", "Price"));
  auto* price = make_text_field(tr_key("marketplace.priceLabel", "Price"), form);
  price->setObjectName(QStringLiteral("priceField"));
  price->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  price->setText(QStringLiteral("0"));
  fl->addWidget(price);
  caption(tr_key("marketplace.visibilityLabel", "Visibility"));
  auto* visibility = new QComboBox(form);
  visibility->setObjectName(QStringLiteral("visibilityField"));
  // The item data is what upload_workflow receives, so the label beside it can be translated
  // freely.
  add_item(visibility, tr_key("marketplace.public", "Public"), QStringLiteral("PUBLIC"));
  add_item(visibility, tr_key("marketplace.private", "Private (found by its ID)"), QStringLiteral("PRIVATE"));
  // Index 1 is the private item, so putting a bot on public view takes a deliberate choice.
  // Reordering the items would change this default.
  visibility->setCurrentIndex(1);
  visibility->setMinimumHeight(40);
  visibility->setStyleSheet(QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                                           " padding: 0 12px; font-size: 14px; }"
                                           "QComboBox::drop-down { border: none; width: 24px; }"
                                           "QComboBox::down-arrow { image: none; }")
                                .arg(color_hex("bg_primary"), color_hex("text_primary"), color_hex("text_muted")));
  add_dropdown_arrow(visibility);
  fl->addWidget(visibility);
  caption(tr_key("marketplace.descLabel", "Description"));
  auto* desc = new QPlainTextEdit(form);
  desc->setObjectName(QStringLiteral("descriptionField"));
  desc->setPlainText(qstr(bot->description));
  desc->setFixedHeight(desc->fontMetrics().lineSpacing() * 3 + 16);
  fl->addWidget(desc);
  caption(tr_key("marketplace.publishPreview", "What will be published (passwords, tokens and keys blanked)"));
  // Compares against the copy already made and does not scrub a second time, so this list agrees
  // with the preview.
  const QString blanked = blanked_settings(bot->workflow_data, published);
  auto* blanked_label = text_label(blanked.isEmpty() ? tr_key("marketplace.nothingBlanked", "No secret settings found.")
                        : tr_key("marketplace.blankedSettings", "Blanked: {settings}").replace(QStringLiteral("{settings}"), blanked),
      11, QFont::Normal, QStringLiteral("warning"), form);
  blanked_label->setObjectName(QStringLiteral("blankedSettings"));
  blanked_label->setWordWrap(true);
  fl->addWidget(blanked_label);
  auto* preview = new QPlainTextEdit(form);
  preview->setObjectName(QStringLiteral("publishPreview"));
  preview->setReadOnly(true);
  preview->setPlainText(qstr(published_text));
  preview->setFixedHeight(150);
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(11);
  preview->setFont(mono);
  fl->addWidget(preview);
  const QString edit_style = QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
                                            " border-radius: 6px; padding: 6px; }")
                                 .arg(color_hex("bg_primary"), color_hex("text_primary"), color_hex("text_muted"));
  desc->setStyleSheet(edit_style);
  preview->setStyleSheet(edit_style);
  // The wrapped captions need their height at the form's width; the dialog alone would
  // give the form less and cut the preview at its foot.
  form->setMinimumHeight(fl->totalHeightForWidth(form->minimumWidth()));
  dialog_content(d)->addWidget(form);

  auto* cancel = make_text_button(tr_key("common.cancel", "Cancel"), QStringLiteral("text_secondary"), d);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  auto* submit = make_primary_button(tr_key("marketplace.uploadBtn", "Publish"), d);
  submit->setObjectName(QStringLiteral("uploadButton"));
  submit->setMinimumHeight(36);
  submit->setMinimumWidth(110);
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  // Undoes the busy look after a refused price or a failed upload. It holds submit as a plain
  // pointer, so after a background call it may run only while the dialog still exists.
  auto restore = [submit] {
    submit->setIcon(QIcon());
    set_text(submit, tr_key("marketplace.uploadBtn", "Publish"));
    submit->setEnabled(true);
  };
  auto* service = service_;
  // published_text is captured as it was when the form opened, so a change made to the bot since
  // then is not sent without having been shown.
  connect(submit, &QPushButton::clicked, d, [this, d, submit, title, price, visibility, desc, published_text, restore,
                                             service] {
    submit->setIcon(icon(QStringLiteral("hourglass_top"), 16, QColor("#ffffff")));
    set_text(submit, tr_key("marketplace.uploading", "Publishing..."));
    submit->setEnabled(false);
    bool ok = false;
    const QString price_text = price->text().trimmed();
    const double value = price_text.toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
      restore();
      SnackBar::show_message(this,
                         QStringLiteral("Error: ") +
                             tr_key("marketplace.badPrice", "The price \"{price}\" is not a number. Enter an amount such as 0 or 4.99.")
                                 .replace(QStringLiteral("{price}"), price->text()),
                         SnackKind::Error);
      return;
    }
    const std::string t = to_std(title->text());
    const std::string description = to_std(desc->toPlainText());
    const std::string vis = to_std(visibility->currentData().toString());
    // The user can cancel while the upload runs, and the dialog is then deleted with its fields
    // and button. The callbacks check this pointer before touching them; the upload itself goes on
    // and its outcome is still reported.
    QPointer<QDialog> dialog(d);
    run_in_background(
        this, [service, t, description, value, published_text, vis] {
          return service->upload_workflow(t, description, value, published_text, vis);
        },
        [this, dialog, restore, t](bool done) {
          if (!done) {
            // The form stays open with its entries after a failure, so the user can try again.
            if (dialog) restore();
            SnackBar::show_message(this, tr_key("marketplace.uploadFailed", "Publishing failed"));
            return;
          }
          if (dialog) dialog->accept();
          auto* s = make_market_dialog(this, QStringLiteral("uploadSuccessDialog"));
          add_success_title(s, tr_text("marketplace.uploadSuccess", "Published!"));
          auto* msg = text_label(tr_key("marketplace.uploadSuccessDesc", "\"{title}\" is now in the marketplace.")
                                     .replace(QStringLiteral("{title}"), qstr(t)),
                                 13, QFont::Normal, QStringLiteral("text_primary"), s);
          msg->setWordWrap(true);
          dialog_content(s)->addWidget(msg);
          add_ok_button(s);
          s->open();
          // Brings the new listing into the grid if the current tab and search include it.
          start_loading();
        },
        [this, dialog, restore](const std::string& error) {
          if (dialog) restore();
          SnackBar::show_message(this, Tr::plain(QStringLiteral("Error: ") + qstr(error)));
        });
  });
  dialog_actions(d)->addWidget(cancel);
  dialog_actions(d)->addWidget(submit);
  d->open();
}

}  // namespace calderix::ui
