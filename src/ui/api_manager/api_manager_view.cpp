/*
 * Builds the screen for the local HTTP API: a card that starts and stops the server and changes
 * its port, a list of endpoint panels, a free-form tester and a request log. The constructor makes
 * the catalogue first, since the panels and the tester refer to its entries by index. Requests
 * from both testers go through send(), which works in the background, adds the answer to
 * request_logs_ and then calls back into the widgets. The server status comes from two places:
 * probes of the health address set is_server_running_, while the start/stop button follows the
 * server manager. Every address is made from served_port() at the moment of use, so it follows a
 * port change without a rebuild.
 */
#include "ui/api_manager/api_manager_view.h"

#include <algorithm>

#include <QRegularExpression>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTime>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <boost/asio/ip/tcp.hpp>

#include "core/api/api_server.h"
#include "core/api/port_file.h"
#include "core/i18n.h"
#include "core/util/http_client.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/components/async_call.h"
#include "ui/components/store_notice.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

namespace {

using api_manager::CatalogueEntry;
using api_manager::json;
using api_manager::Values;

// A method other than these five gets the muted text colour, so a badge can be drawn for whatever
// the catalogue holds.
QString method_color(const QString& method) {
  if (method == "GET") return color_hex("success");
  if (method == "POST") return color_hex("accent_blue");
  if (method == "PUT" || method == "PATCH") return QStringLiteral("#f97316");
  if (method == "DELETE") return color_hex("error");
  return color_hex("text_muted");
}

// The style ends in a semicolon whether or not bold is set, so callers can append more
// declarations to styleSheet(), as the cURL text and the default-port hint do.
QLabel* label(const QString& text, int px, const QString& color_hex_value, bool bold = false, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("font-size: %1px; color: %2; background: transparent; border: none;%3")
                       .arg(px)
                       .arg(color_hex_value, bold ? QStringLiteral(" font-weight: bold;") : QString()));
  return l;
}

// Hands the Tr itself to set_text, where the QString overload passes on only finished text. Use
// this one for words that come from tr_key and the other for values such as numbers and paths.
QLabel* label(const Tr& text, int px, const QString& color_hex_value, bool bold = false, QWidget* parent = nullptr) {
  auto* w = label(text.text(), px, color_hex_value, bold, parent);
  set_text(w, text);
  return w;
}

// Qt reads QWIDGETSIZE_MAX in a fixed size as no limit on that side, so the line stays 1 px thick
// and stretches the other way with its layout.
QFrame* divider(bool vertical = false) {
  auto* f = new QFrame;
  f->setFixedSize(vertical ? QSize(1, QWIDGETSIZE_MAX) : QSize(QWIDGETSIZE_MAX, 1));
  if (vertical) f->setMinimumHeight(1);
  f->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(color_hex("bg_hover")));
  return f;
}

// A width of 0 leaves the badge at its natural size, as in the log rows; the endpoint panels pass
// 60 so that their paths line up.
QLabel* method_badge(const QString& method, int width, int px) {
  auto* b = new QLabel(method);
  b->setAlignment(Qt::AlignCenter);
  if (width > 0) b->setFixedWidth(width);
  b->setStyleSheet(QStringLiteral("background: %1; color: #ffffff; font-size: %2px; font-weight: bold;"
                                  " border-radius: 4px; padding: 4px;")
                       .arg(method_color(method))
                       .arg(px));
  return b;
}

// icon_name may be null for a button without an icon. The disabled colour is fixed to the muted
// one here; refresh_status replaces the whole sheet for the server button.
QPushButton* filled_button(const QString& text, const char* icon_name, const QString& bg) {
  auto* b = new QPushButton(button_text(text));
  b->setCursor(Qt::PointingHandCursor);
  if (icon_name) b->setIcon(icon(icon_name, 18, QColor("#ffffff")));
  b->setFixedHeight(38);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none; border-radius: 6px;"
                                  " font-weight: 600; padding: 0 14px; }"
                                  "QPushButton:disabled { background: %2; color: #ffffff; }")
                       .arg(bg, color_hex("text_muted")));
  return b;
}

// Builds through the QString overload for the looks, then gives the Tr to set_text, the same split
// as in the label pair above.
QPushButton* filled_button(const Tr& text, const char* icon_name, const QString& bg) {
  auto* w = filled_button(text.text(), icon_name, bg);
  set_text(w, text);
  return w;
}

QToolButton* icon_button(const char* icon_name, const Tr& tip, int px = 20) {
  auto* b = new QToolButton;
  b->setIcon(icon(icon_name, px, color("text_secondary")));
  b->setIconSize(QSize(px, px));
  set_tooltip(b, tip);
  b->setCursor(Qt::PointingHandCursor);
  b->setAutoRaise(true);
  b->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; padding: 4px; }"
                                  "QToolButton:hover { background: %1; border-radius: 6px; }")
                       .arg(color_hex("bg_hover")));
  return b;
}

QPlainTextEdit* code_box(const QString& bg, int px, bool read_only) {
  auto* e = new QPlainTextEdit;
  e->setReadOnly(read_only);
  e->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; font-family: monospace; font-size: %3px;"
                                  " border: 1px solid #333; border-radius: 5px; padding: 6px; }")
                       .arg(bg, color_hex("text_secondary"))
                       .arg(px));
  return e;
}

// Fixes the height to a number of text lines plus 20 px, which is more than the 14 px that padding
// and border take in code_box. With a line spacing of 15, 6 lines give 15 * 6 + 20 = 110 px;
// longer text scrolls.
void set_lines(QPlainTextEdit* e, int lines) {
  const int h = e->fontMetrics().lineSpacing() * lines + 20;
  e->setFixedHeight(h);
}

// Indents a JSON answer by two spaces for reading. A body that does not parse, such as plain text,
// HTML or an empty one, is returned unchanged.
QString pretty(const std::string& body) {
  auto parsed = json_limits::parse(body);
  if (!parsed.value) return qstr(body);
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw out of the callback that shows the answer.
  return qstr(parsed.value->dump(2, ' ', false, json::error_handler_t::replace));
}

// Tests a port by binding it on the loopback address. The acceptor never listens, and its
// destructor closes the socket on return, so the test does not keep the port. The caller must have
// checked the range, because the cast to unsigned short would wrap a larger number: 65537 would
// test port 1.
bool port_is_free(int port) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return false;
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  // bind overwrites ec, so the result rests on the bind alone and a failed set_option before it
  // does not count.
  acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

}  // namespace

// The state of one endpoint panel. The pointers do not own anything: the widgets belong to their
// Qt parents. Signal handlers keep the address of a Panel, so it must stay in place as long as its
// widgets can send signals.
struct ApiManagerView::Panel {
  // Position in catalogue_, not in panels_, which is filled group by group and may have another
  // order.
  int index = 0;
  // Column of the panel's frame; build_panel_body adds the body to it below the header.
  QVBoxLayout* layout = nullptr;
  QWidget* body = nullptr;  // made on the first opening
  // Name and input in catalogue order. The names are the keys under which refresh_curl and
  // send_inline pass the typed values on.
  std::vector<std::pair<std::string, QLineEdit*>> path_fields;
  std::vector<std::pair<std::string, QLineEdit*>> query_fields;
  // Stays null for an entry without a sample body, so test it before use.
  QPlainTextEdit* body_field = nullptr;
  // Null until the body is built; refresh_curl returns early in that case.
  QLabel* curl = nullptr;
  QToolButton* copy = nullptr;
  QPushButton* send = nullptr;
  QWidget* working = nullptr;
  QLabel* status = nullptr;
  QPlainTextEdit* response = nullptr;
};

ApiManagerView::ApiManagerView(QWidget* parent, QString username) : ApiManagerView(parent, std::move(username), Options{}) {}

// The catalogue has to be complete before build(), because the endpoint list and the tester's
// selector are filled from it there. Nothing changes it afterwards, which keeps the stored indexes
// valid.
ApiManagerView::ApiManagerView(QWidget* parent, QString username, Options options)
    : QWidget(parent), username_(std::move(username)), options_(std::move(options)) {
  catalogue_ = api_manager::build_catalogue(api::api_app().router());
  build();
}

// Defined here, after Panel, because destroying the panels needs the complete type.
ApiManagerView::~ApiManagerView() = default;

// The port the server answers on while it runs (a port saved since takes effect at the next
// start), otherwise the one it will start on.
int ApiManagerView::served_port() {
  auto& manager = api::api_server_manager();
  return manager.is_running() && manager.port() > 0 ? manager.port() : api::get_api_port();
}

// Not cached: callers ask again for each request or click, so they get the port that holds at that
// moment.
QString ApiManagerView::base_url() { return QStringLiteral("http://127.0.0.1:%1").arg(served_port()); }

// The first probe starts 100 ms later, from the event loop. With this view as the timer's context,
// the call is dropped if the view is gone by then.
void ApiManagerView::did_mount() {
  QTimer::singleShot(100, this, [this] { check_server_status(); });
}

// ---- layout ----------------------------------------------------------------------------

void ApiManagerView::build() {
  // The sheet is bound to this object name so that the background applies to the view itself and
  // is not inherited by each child widget.
  setObjectName("apiManagerView");
  setStyleSheet(QStringLiteral("QWidget#apiManagerView { background: %1; }").arg(color_hex("bg_dark")));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(20, 20, 20, 20);
  root->setSpacing(10);

  auto* header = new QHBoxLayout;
  header->addWidget(icon_label("api", 28, color("accent_purple")));
  header->addWidget(label(tr_key("apiManager.title", "API Manager"), 24, color_hex("text_primary"), true));
  header->addStretch();
  auto* refresh = icon_button("refresh", tr_key("apiManager.refreshStatus", "Refresh Status"));
  refresh->setObjectName("refreshButton");
  connect(refresh, &QToolButton::clicked, this, [this] { check_server_status(); });
  auto* docs = icon_button("open_in_new", tr_key("apiManager.openSwagger", "Open Swagger Docs"));
  // The address is worked out on the click, so the button opens the docs on the port in use then.
  connect(docs, &QToolButton::clicked, this, [this] { open(base_url() + "/api/v1/docs"); });
  header->addWidget(refresh);
  header->addWidget(docs);
  root->addLayout(header);
  root->addWidget(divider());

  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* left = new QVBoxLayout;
  left->setSpacing(10);
  auto* left_box = new QWidget;
  left_box->setFixedWidth(280);
  left_box->setLayout(left);
  left->setContentsMargins(0, 0, 0, 0);
  left->addWidget(build_status_card());
  left->addWidget(build_links_card());
  left->addStretch();
  row->addWidget(left_box);
  row->addWidget(divider(true));

  tabs_ = new QTabWidget;
  tabs_->setObjectName("apiTabs");
  tabs_->setStyleSheet(QStringLiteral(
                           "QTabWidget::pane { border: none; background: transparent; }"
                           "QTabBar::tab { background: transparent; color: %1; padding: 8px 16px; border: none;"
                           " border-bottom: 2px solid transparent; }"
                           "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %3; }"
                           "QTabBar::tab:hover { color: %2; }")
                           .arg(color_hex("text_secondary"), color_hex("text_primary"), color_hex("accent_purple")));
  // The order of the tabs matters: select_endpoint switches to the tester by index 1, so it has to
  // stay the second tab.
  add_tab(tabs_, build_endpoints_tab(), icon("list", 18, color("text_secondary")), tr_key("apiManager.endpoints", "Endpoints"));
  add_tab(tabs_, build_tester_tab(), icon("play_arrow", 18, color("text_secondary")), tr_key("apiManager.apiTester", "API Tester"));
  // Only the empty page and its layout are made here. refresh_logs fills the layout and replaces
  // its content after each answer.
  logs_page_ = new QWidget;
  logs_layout_ = new QVBoxLayout(logs_page_);
  add_tab(tabs_, logs_page_, icon("history", 18, color("text_secondary")), tr_key("apiManager.logs", "Logs"));
  row->addWidget(tabs_, 1);
  root->addLayout(row, 1);

  // A port file fixed or changed by hand shows while the screen is open.
  port_check_ = new QTimer(this);
  // The timer is only set up here; showEvent starts it and hideEvent stops it, so a hidden screen
  // does not look at the port file every second.
  port_check_->setInterval(1000);
  connect(port_check_, &QTimer::timeout, this, [this] { refresh_port(); });

  // These two write into widgets made by the cards and the logs page above, so they come last.
  // They send nothing; the first probe comes from did_mount.
  refresh_status();
  refresh_logs();
}

// Creates the value labels and the server button without text and keeps them in members.
// refresh_status and refresh_port fill them, so neither may run before this method.
QWidget* ApiManagerView::build_status_card() {
  auto* c = card(QStringLiteral("statusCard"), 10, nullptr, QStringLiteral("bg_hover"));
  auto* col = new QVBoxLayout(c);
  col->setContentsMargins(15, 15, 15, 15);
  col->setSpacing(10);
  auto* head = new QHBoxLayout;
  dot_ = new QLabel;
  head->addWidget(dot_);
  head->addWidget(label(tr_key("apiManager.serverStatus", "Server Status"), 14, color_hex("text_primary"), true));
  head->addStretch();
  col->addLayout(head);
  col->addWidget(divider());

  // Adds one caption and value line, with an optional widget such as the edit button at its end.
  auto add_row = [&](const Tr& caption, QWidget* value, QWidget* extra = nullptr) {
    auto* r = new QHBoxLayout;
    r->addWidget(label(caption, 12, color_hex("text_secondary")));
    // A wrapping value takes the row's room and grows the card rather than being cut.
    auto* text = qobject_cast<QLabel*>(value);
    // A plain value is pushed to the right edge by a stretch. A wrapping one gets the stretch
    // factor itself, since a stretch beside it would take the width it needs.
    if (text && text->wordWrap()) {
      r->addWidget(value, 1);
    } else {
      r->addStretch();
      r->addWidget(value);
    }
    if (extra) {
      r->addSpacing(5);
      r->addWidget(extra);
    }
    col->addLayout(r);
  };
  status_value_ = label(QString(), 12, color_hex("error"), true);
  status_value_->setObjectName("statusValue");
  add_row(tr_key("apiManager.status", "Status:"), status_value_);
  port_value_ = label(QString(), 12, color_hex("text_primary"));
  port_value_->setObjectName("portValue");
  // "5472 (5295 from the next start)" is longer than the card is wide in some languages.
  port_value_->setWordWrap(true);
  // The wrapping label fills the rest of the row, so its text must be aligned right to line up
  // with the other values.
  port_value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* edit = icon_button("edit", tr_key("apiManager.changePort", "Change Port"), 14);
  edit->setObjectName("changePortButton");
  connect(edit, &QToolButton::clicked, this, [this] { open_port_dialog(); });
  // add_row reads wordWrap() during the call to choose the layout, so the wrap has to be set
  // before this line.
  add_row(tr_key("apiManager.port", "Port:"), port_value_, edit);
  base_value_ = label(QString(), 10, color_hex("text_primary"));
  base_value_->setObjectName("baseUrlValue");
  // Lets the address be selected and copied by hand.
  base_value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  add_row(tr_key("apiManager.baseUrl", "Base URL:"), base_value_);
  // A port file that gives the default port though it holds another says so here.
  port_notice_ = store_notice_label(QStringLiteral("apiPortNotice"), c);
  col->addWidget(port_notice_);
  col->addSpacing(5);

  // Text, icon and colour are only a start; refresh_status sets all three from the manager's state
  // before build() ends.
  server_btn_ = filled_button(QString(), "stop", color_hex("error"));
  server_btn_->setObjectName("serverButton");
  connect(server_btn_, &QPushButton::clicked, this, [this] { toggle_server(); });
  col->addWidget(server_btn_);
  auto* copy = keyed<QPushButton>(tr_key("apiManager.copyBaseUrl", "Copy Base URL"), icon("content_copy", 16, color("text_primary")), QString());
  copy->setObjectName("copyBaseUrl");
  copy->setCursor(Qt::PointingHandCursor);
  copy->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                     " border-radius: 6px; padding: 7px; }"
                                     "QPushButton:hover { background: %3; }")
                          .arg(color_hex("text_primary"), color_hex("text_muted"), color_hex("bg_hover")));
  connect(copy, &QPushButton::clicked, this, [this] {
    // Takes the address afresh instead of reading the label, which is up to a second behind a
    // change of the port file.
    QApplication::clipboard()->setText(base_url());
    SnackBar::show_message(this, tr_key("apiManager.copied", "Copied to clipboard!"));
  });
  col->addWidget(copy);
  return c;
}

QWidget* ApiManagerView::build_links_card() {
  auto* c = card(QStringLiteral("linksCard"), 10, nullptr, QStringLiteral("bg_hover"));
  auto* col = new QVBoxLayout(c);
  col->setContentsMargins(15, 15, 15, 15);
  col->setSpacing(8);
  col->addWidget(label(tr_key("apiManager.quickLinks", "Quick Links"), 14, color_hex("text_primary"), true));
  col->addWidget(divider());
  // Makes one left-aligned link button. The handlers below build their address when clicked, not
  // when the card is made.
  auto link = [&](const Tr& text, std::function<void()> fn) {
    auto* b = make_text_button(text, "accent_blue");
    // Appends a rule to the button's own sheet, so its colours stay and only the alignment
    // changes.
    b->setStyleSheet(b->styleSheet() + QStringLiteral(" QPushButton { text-align: left; }"));
    connect(b, &QPushButton::clicked, this, std::move(fn));
    col->addWidget(b);
  };
  link(tr_key("apiManager.swaggerDocs", "📄 Swagger Documentation"), [this] { open(base_url() + "/api/v1/docs"); });
  link(tr_key("apiManager.redocDocs", "📋 ReDoc Documentation"), [this] { open(base_url() + "/api/v1/redoc"); });
  // Unlike the two links above this opens no browser: health_check sends the request through the
  // tester tab, where the answer can be read.
  link(tr_key("apiManager.healthCheck", "🏥 Health Check"), [this] { health_check(); });
  return c;
}

// Lists the endpoints under a heading for each group. The panels start closed, and their testers
// are not built here.
QWidget* ApiManagerView::build_endpoints_tab() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName("endpointsScroll");
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* inner = new QWidget;
  inner->setObjectName("endpointsList");
  inner->setStyleSheet(QStringLiteral("QWidget#endpointsList { background: transparent; }"));
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(15, 15, 15, 15);
  col->setSpacing(6);
  // Each group goes through the whole catalogue once, so the entries of a group keep their table
  // order even when they are not next to each other there.
  for (const auto& group : api_manager::catalogue_groups(catalogue_)) {
    col->addSpacing(15);
    auto* head = new QHBoxLayout;
    head->setContentsMargins(5, 0, 0, 5);
    // The symbol from the catalogue, the name through the translations.
    const QString shown = qstr(api_manager::group_label(group));
    // Cuts the group's name off the end of the label and keeps what stands before it. "🏥 Health"
    // has 9 UTF-16 units and "Health" has 6, so the first 3 remain: the symbol, which takes two,
    // and the space. This relies on the label ending in the unchanged group name.
    const QString symbol = shown.left(shown.size() - static_cast<qsizetype>(qstr(group).size()));
    head->addWidget(label(symbol + tr_key("apiManager.groups." + group, group), 14, color_hex("accent_purple"), true));
    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(color_hex("accent_purple")));
    head->addWidget(line, 1);
    col->addLayout(head);
    // The panel gets the catalogue index, which leads back to the entry later, whatever the
    // display order is.
    for (size_t i = 0; i < catalogue_.size(); ++i)
      if (catalogue_[i].group == group) col->addWidget(build_panel(static_cast<int>(i)));
  }
  col->addStretch();
  scroll->setWidget(inner);
  return scroll;
}

// "/api/v1/sheets/{sheet_id}/row/{row_index}" -> "…/sheets/{…}/row/{…}".
QString short_route_path(const QString& path) {
  QString out = path;
  // "/api/v1/" has 8 characters, so mid(7) starts at its last slash and the slash stays after the
  // ellipsis. A path with another start keeps its beginning.
  if (out.startsWith(QStringLiteral("/api/v1/"))) out = QChar(0x2026) + out.mid(7);
  // [^}]* stops at the first closing brace, so two fields in one path are shortened separately.
  // The expression is static to compile it once and not for each panel.
  static const QRegularExpression braces(QStringLiteral("\\{[^}]*\\}"));
  out.replace(braces, QStringLiteral("{…}"));
  return out;
}

// Makes the closed panel: a clickable header with method, path, description and an optional note.
// The rest is left to build_panel_body, which the header calls on the first click.
QWidget* ApiManagerView::build_panel(int index) {
  const CatalogueEntry& e = catalogue_[index];
  auto p = std::make_unique<Panel>();
  p->index = index;
  auto* frame = new QFrame;
  // The index in the name ties the style below to this one frame; a plain QFrame rule would also
  // draw borders around the labels inside, as QLabel is a QFrame.
  frame->setObjectName(QStringLiteral("endpointPanel%1").arg(index));
  frame->setStyleSheet(QStringLiteral("QFrame#endpointPanel%1 { background: #1a1a2e; border: 1px solid %2; border-radius: 6px; }")
                           .arg(index)
                           .arg(color_hex("bg_hover")));
  auto* col = new QVBoxLayout(frame);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* header = new ClickableFrame;
  header->setObjectName("panelHeader");
  header->setCursor(Qt::PointingHandCursor);
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(10, 8, 10, 8);
  hrow->addWidget(method_badge(qstr(e.method), 60, 11));
  hrow->addSpacing(10);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  // Path and description give way (with an ellipsis, whole in the tooltip) before the row
  // outgrows the tab: the list never scrolls sideways.
  auto elided = [](const QString& text, int px, const QString& colour) {
    auto* l = new ElidedLabel(text);
    l->setToolTip(text);
    l->setStyleSheet(QStringLiteral("font-size: %1px; color: %2; background: transparent; border: none;").arg(px).arg(colour));
    return l;
  };
  auto* path = elided(qstr(e.path), 13, color_hex("text_primary"));
  path->setObjectName("panelPath");
  // Paths share their starts (/api/v1/sheets/{sheet_id}...): the note gives way first, then
  // the shared /api/v1 and the names inside braces, then the middle of the path.
  path->set_elide_mode(Qt::ElideMiddle);
  path->set_short_text(short_route_path(qstr(e.path)));
  // The path may shrink to 160 px, or to its full width if that is less: a path that needs 120 px
  // is never cut, and one that needs 500 px can go down to 160.
  path->setMinimumWidth(std::min(path->sizeHint().width(), 160));
  texts->addWidget(path);
  auto* description = elided(qstr(e.description), 11, color_hex("text_secondary"));
  description->setObjectName("panelDescription");
  texts->addWidget(description);
  hrow->addLayout(texts, 3);
  // Without a note a stretch takes the free space. With one, texts and note share the width 3 to
  // 2, the note staying between 60 and 420 px.
  if (e.note_default.empty()) hrow->addStretch();
  if (!e.note_default.empty()) {
    auto* note = elided_label(tr_key(e.note_key, e.note_default));
    note->setObjectName("panelNote");
    note->setToolTip(note->full_text());
    note->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    note->setStyleSheet(QStringLiteral("font-size: 12px; font-style: italic; color: %1; background: transparent; border: none;")
                            .arg(color_hex("text_secondary")));
    note->setMinimumWidth(60);
    note->setMaximumWidth(420);
    hrow->addWidget(note, 2);
  }
  auto* arrow = icon_label("expand_more", 20, color("accent_purple"));
  hrow->addWidget(arrow);
  col->addWidget(header);

  p->layout = col;
  // The handler needs an address that outlives the local unique_ptr. Moving the pointer into
  // panels_ below does not move the Panel, so raw stays valid.
  Panel* raw = p.get();
  // The tester is made on the first opening: forty-odd of them at once would hold up
  // every visit of the screen.
  connect(header, &ClickableFrame::clicked, this, [this, raw, arrow] {
    // build_panel_body leaves the new body hidden, so the toggle below opens it on the first click
    // just as on later ones.
    if (!raw->body) build_panel_body(*raw);
    // isVisible() is true only when all parents are shown too. That holds here because the click
    // came from the header of the same panel.
    raw->body->setVisible(!raw->body->isVisible());
    arrow->setText(icon_ligature(raw->body->isVisible() ? "expand_less" : "expand_more"));
  });
  panels_.push_back(std::move(p));
  return frame;
}

// Builds the tester inside a panel. Call it at most once for each panel: the callers check that
// body is still null, and a second call would add a second tester and leave the first without its
// pointers.
void ApiManagerView::build_panel_body(Panel& panel) {
  Panel* p = &panel;
  const CatalogueEntry& e = catalogue_[p->index];
  QVBoxLayout* col = p->layout;
  auto* body = new QWidget;
  body->setObjectName("panelBody");
  // Hidden from the start so that the caller decides: the header click toggles it, open_panel
  // shows it.
  body->hide();
  p->body = body;
  auto* bcol = new QVBoxLayout(body);
  bcol->setContentsMargins(15, 15, 15, 15);
  bcol->setSpacing(10);

  // Returns the caption and input as a layout that has no parent yet. The caller has to add it to
  // a row, which is what gives the two widgets their parent.
  auto field = [&](const Tr& caption, const Tr& hint, const QString& value, const QString& name) {
    auto* box = new QVBoxLayout;
    box->setSpacing(2);
    box->addWidget(label(caption, 11, color_hex("text_secondary")));
    auto* f = new QLineEdit(value);
    f->setObjectName(name);
    set_placeholder(f, hint);
    f->setFixedWidth(200);
    box->addWidget(f);
    return std::make_pair(box, f);
  };
  if (!e.params.empty()) {
    auto* r = new QHBoxLayout;
    r->setSpacing(10);
    for (const auto& name : e.params) {
      auto [box, f] = field(Tr::plain(qstr(name)), tr_key("apiManager.enter", "Enter ") + qstr(name), QString(), qstr("path_" + name));
      // Secret values are shown as dots while typed. The text itself is unchanged, so the request
      // gets the real value.
      if (api_manager::is_secret_field(name)) f->setEchoMode(QLineEdit::Password);
      r->addLayout(box);
      p->path_fields.emplace_back(name, f);
    }
    r->addStretch();
    bcol->addLayout(r);
  }
  if (!e.query.empty()) {
    auto* r = new QHBoxLayout;
    r->setSpacing(10);
    for (const auto& q : e.query) {
      // A query field named exactly "username" starts with the user name given to the constructor;
      // the others start empty.
      auto [box, f] = field(Tr::plain("?" + qstr(q.name)), tr_key("apiManager.query", "Query: ") + qstr(q.name),
                            q.name == "username" ? username_ : QString(), qstr("query_" + q.name));
      if (api_manager::is_secret_field(q.name)) f->setEchoMode(QLineEdit::Password);
      r->addLayout(box);
      p->query_fields.emplace_back(q.name, f);
    }
    r->addStretch();
    bcol->addLayout(r);
  }
  // The input starts with the sample body, indented by two spaces, so an unchanged send already
  // has the shape the route expects.
  if (e.body) {
    bcol->addWidget(label(tr_key("apiManager.requestBody", "Request Body (JSON)") + QStringLiteral("  ·  ") + qstr(e.body_model), 11,
                          color_hex("text_secondary")));
    p->body_field = code_box(QStringLiteral("#0d1117"), 12, false);
    p->body_field->setObjectName("bodyField");
    p->body_field->setPlainText(qstr(e.body->dump(2)));
    set_lines(p->body_field, 6);
    bcol->addWidget(p->body_field);
  }

  auto* curl_box = new QFrame;
  curl_box->setObjectName("curlBox");
  curl_box->setStyleSheet(QStringLiteral("QFrame#curlBox { background: #0d1117; border: 1px solid #333; border-radius: 5px; }"));
  auto* crow = new QHBoxLayout(curl_box);
  crow->setContentsMargins(8, 8, 8, 8);
  auto* ccol = new QVBoxLayout;
  ccol->addWidget(label(QStringLiteral("cURL"), 9, color_hex("accent_purple"), true));
  p->curl = label(QString(), 10, color_hex("text_secondary"));
  p->curl->setObjectName("curlText");
  p->curl->setWordWrap(true);
  p->curl->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Appended to the label's sheet because setStyleSheet replaces the old one; the size and colour
  // set by label() would be lost otherwise.
  p->curl->setStyleSheet(p->curl->styleSheet() + QStringLiteral(" font-family: monospace;"));
  ccol->addWidget(p->curl);
  crow->addLayout(ccol, 1);
  p->copy = icon_button("content_copy", tr_key("apiManager.copyCurl", "Copy cURL"), 16);
  p->copy->setObjectName("copyCurl");
  crow->addWidget(p->copy, 0, Qt::AlignTop);
  bcol->addWidget(curl_box);

  auto* srow = new QHBoxLayout;
  p->send = filled_button(tr_key("apiManager.sendRequest", "Send Request"), "send", color_hex("accent_purple"));
  p->send->setObjectName("sendButton");
  srow->addWidget(p->send);
  p->working = new QWidget;
  auto* wrow = new QHBoxLayout(p->working);
  wrow->setContentsMargins(0, 0, 0, 0);
  wrow->addWidget(icon_label("hourglass_top", 16, color("text_secondary")));
  wrow->addWidget(label(tr_key("apiManager.sending", "Sending..."), 11, color_hex("text_secondary")));
  p->working->hide();
  srow->addWidget(p->working);
  srow->addStretch();
  bcol->addLayout(srow);
  bcol->addWidget(divider());
  p->status = label(QString(), 11, color_hex("text_secondary"));
  p->status->setObjectName("statusLine");
  bcol->addWidget(p->status);
  p->response = code_box(QStringLiteral("#0d0d1a"), 11, true);
  p->response->setObjectName("responseText");
  // A hint in the answer box until the first send, which clears it.
  set_text_property(p->response, "plainText", tr_key("apiManager.clickSend", "Click 'Send' to test"));
  set_lines(p->response, 8);
  bcol->addWidget(p->response);
  col->addWidget(body);

  Panel* raw = p;
  // The signals are connected only after the sample body is set and the cURL label exists, so
  // filling the fields does not trigger them. The refresh_curl call at the end writes the first
  // command line.
  for (auto& [name, f] : raw->path_fields) connect(f, &QLineEdit::textChanged, this, [this, raw] { refresh_curl(*raw); });
  for (auto& [name, f] : raw->query_fields) connect(f, &QLineEdit::textChanged, this, [this, raw] { refresh_curl(*raw); });
  if (raw->body_field)
    connect(raw->body_field, &QPlainTextEdit::textChanged, this, [this, raw] { refresh_curl(*raw); });
  connect(raw->copy, &QToolButton::clicked, this, [raw] {
    // Copies the command as shown, which refresh_curl has kept in step with the fields on every
    // edit.
    QApplication::clipboard()->setText(raw->curl->text());
    raw->copy->setIcon(icon("check", 16, color("success")));
  });
  connect(raw->send, &QPushButton::clicked, this, [this, raw] { send_inline(*raw); });
  refresh_curl(*raw);
}

// One tester for all endpoints: the selector chooses the catalogue entry, and
// rebuild_tester_fields replaces the inputs below it each time.
QWidget* ApiManagerView::build_tester_tab() {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  inner->setObjectName("testerPage");
  inner->setStyleSheet(QStringLiteral("QWidget#testerPage { background: transparent; }"));
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(15, 15, 15, 15);
  col->setSpacing(0);
  col->addWidget(label(tr_key("apiManager.apiTester", "API Tester"), 16, color_hex("text_primary"), true));
  col->addSpacing(10);
  col->addWidget(label(tr_key("apiManager.selectEndpoint", "Select Endpoint"), 11, color_hex("text_secondary")));
  selector_ = new QComboBox;
  selector_->setObjectName("endpointSelector");
  selector_->setFixedWidth(400);
  // Entries are added in catalogue order, so the row in the selector equals the index in
  // catalogue_. The handler below and select_endpoint depend on that; sorting the list would break
  // both.
  for (size_t i = 0; i < catalogue_.size(); ++i)
    selector_->addItem(qstr(catalogue_[i].method + " " + catalogue_[i].path), static_cast<int>(i));
  // Set before the signal is connected, because the handler would call rebuild_tester_fields while
  // its layout and the body box do not exist yet.
  selector_->setCurrentIndex(selected_endpoint_idx_);
  connect(selector_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
    // Qt reports -1 when nothing is selected; the last valid choice is kept then.
    if (i >= 0) {
      selected_endpoint_idx_ = i;
      rebuild_tester_fields();
    }
  });
  col->addWidget(selector_);
  col->addSpacing(10);
  col->addWidget(label(tr_key("apiManager.parameters", "Parameters"), 13, color_hex("text_primary"), true));
  tester_fields_ = new QWidget;
  tester_fields_layout_ = new QVBoxLayout(tester_fields_);
  tester_fields_layout_->setContentsMargins(0, 6, 0, 0);
  col->addWidget(tester_fields_);
  col->addSpacing(10);
  tester_body_ = code_box(color_hex("bg_primary"), 12, false);
  tester_body_->setObjectName("testerBody");
  set_lines(tester_body_, 8);
  col->addWidget(tester_body_);
  col->addSpacing(15);
  auto* send = filled_button(tr_key("apiManager.sendRequest", "Send Request"), "send", color_hex("accent_purple"));
  send->setObjectName("testerSend");
  send->setFixedWidth(180);
  connect(send, &QPushButton::clicked, this, [this] { send_tester_request(); });
  col->addWidget(send);
  col->addSpacing(15);
  col->addWidget(label(tr_key("apiManager.response", "Response"), 13, color_hex("text_primary"), true));
  tester_status_ = label(QString(), 12, color_hex("text_secondary"));
  tester_status_->setObjectName("testerStatus");
  col->addWidget(tester_status_);
  tester_response_ = code_box(QStringLiteral("#1a1a2e"), 12, true);
  tester_response_->setObjectName("testerResponse");
  tester_response_->setMinimumHeight(200);
  col->addWidget(tester_response_, 1);
  col->addStretch();
  scroll->setWidget(inner);
  // Comes after tester_body_ and the field layout are made, since it writes to both.
  rebuild_tester_fields();
  return scroll;
}

// Replaces the tester's inputs with those of the selected entry. Typed values are lost, and the
// body goes back to the sample.
void ApiManagerView::rebuild_tester_fields() {
  // takeAt hands over the layout item but not its widget, so both have to be removed. The widgets
  // go through deleteLater, which waits for the event loop instead of destroying them in the
  // middle of a signal.
  while (QLayoutItem* item = tester_fields_layout_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  // These pointers lead to the inputs just given up, so they must go before anything reads them
  // again.
  tester_params_.clear();
  if (selected_endpoint_idx_ < 0 || selected_endpoint_idx_ >= static_cast<int>(catalogue_.size())) return;
  const CatalogueEntry& e = catalogue_[selected_endpoint_idx_];
  // Only path fields get an input here; query fields are offered in the endpoint panels.
  for (const auto& name : e.params) {
    auto* f = new QLineEdit;
    f->setObjectName(qstr("tester_" + name));
    set_placeholder(f, tr_key("apiManager.enter", "Enter ") + qstr(name));
    f->setToolTip(qstr(name));
    f->setFixedWidth(300);
    if (api_manager::is_secret_field(name)) f->setEchoMode(QLineEdit::Password);
    tester_fields_layout_->addWidget(label(qstr(name), 11, color_hex("text_secondary")));
    tester_fields_layout_->addWidget(f);
    tester_params_.emplace_back(name, f);
  }
  if (e.params.empty()) tester_fields_layout_->addWidget(label(tr_key("apiManager.noParameters", "No path parameters"), 11, color_hex("text_muted")));
  // An entry without a body hides the box but leaves the old text in it. Sending checks e.body and
  // not the box, so that text is not sent.
  tester_body_->setVisible(e.body.has_value());
  if (e.body) tester_body_->setPlainText(qstr(e.body->dump(2)));
}

// ---- status ----------------------------------------------------------------------------

// The port line and the port file's notice, as the file is now (a stat when it has not changed).
void ApiManagerView::refresh_port() {
  // While the server is stopped served_port() falls back to the saved port, so the two numbers can
  // differ only while it runs.
  const int served = served_port();
  const int saved = api::get_api_port();
  port_value_->setText(served == saved ? QString::number(served)
                                       : tr_text("apiManager.portAtNextStart", "%1 (%2 from the next start)")
                                             .arg(served)
                                             .arg(saved));
  base_value_->setText(base_url());
  const auto problems = api::api_port_problems();
  // The text is set only when there is a problem. Otherwise the label is hidden below, so an old
  // message in it does not matter.
  if (!problems.empty()) set_text(port_notice_, settings_fell_back_text(api::api_port_file(), problems));
  port_notice_->setVisible(!problems.empty());
}

void ApiManagerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Reads the port at once, so a change made while the screen was hidden shows now and not at the
  // first timer tick a second later.
  refresh_port();
  port_check_->start();
}

void ApiManagerView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  port_check_->stop();
}

// Draws the status card from the current flags without asking the server. The dot and the word
// follow the last probe, the button follows the manager, so the two can differ for a moment.
void ApiManagerView::refresh_status() {
  const bool up = is_server_running_;
  dot_->setPixmap(QPixmap());
  dot_->setText(QStringLiteral("●"));
  dot_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; background: transparent;")
                          .arg(color_hex(up ? "success" : "error")));
  set_text(status_value_, up ? tr_key("apiManager.running", "Running") : tr_key("apiManager.stopped", "Stopped"));
  status_value_->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: %1; background: transparent;")
                                   .arg(color_hex(up ? "success" : "error")));
  refresh_port();

  // The button follows the manager's own flag, so a server still running on an old port
  // can be stopped even when the probe of the new port finds nothing.
  const bool managed = api::api_server_manager().is_running();
  QString bg;
  if (is_loading_) {
    set_text(server_btn_, managed ? tr_key("apiManager.stopping", "Stopping...") : tr_key("apiManager.starting", "Starting..."));
    server_btn_->setIcon(icon("hourglass_top", 18, QColor("#ffffff")));
    bg = color_hex("text_muted");
  } else if (managed) {
    set_text(server_btn_, tr_key("apiManager.stopServer", "Stop Server"));
    server_btn_->setIcon(icon("stop", 18, QColor("#ffffff")));
    bg = color_hex("error");
  } else {
    set_text(server_btn_, tr_key("apiManager.startServer", "Start Server"));
    server_btn_->setIcon(icon("play_arrow", 18, QColor("#ffffff")));
    bg = color_hex("success");
  }
  // Disabled while a start or stop is under way; toggle_server also checks is_loading_ itself.
  server_btn_->setEnabled(!is_loading_);
  // Both states use the same %1, so the colour chosen above also holds while the button is
  // disabled.
  server_btn_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none; border-radius: 6px;"
                                            " font-weight: 600; padding: 0 14px; }"
                                            "QPushButton:disabled { background: %1; color: #ffffff; }")
                                 .arg(bg));
}

// Asks the health address in the background, stores the result, redraws the card and then calls
// `then` with it. `then` may be empty, as in check_server_status.
void ApiManagerView::probe(std::function<void(bool)> then) {
  const std::string url = to_std(base_url()) + "/api/v1/health";
  const auto timeout = options_.probe_timeout;
  // Counts work under way. Each increase is matched by one decrease, in the success or in the
  // failure callback.
  ++pending_;
  run_in_background(
      this,
      [url, timeout] {
        // Runs in the background, so it uses only the copied address and timeout and does not
        // touch the view.
        http::Request r = http::Request::get(url);
        r.timeouts(timeout, timeout);
        return http::send(r).status;
      },
      [this, then](int status) {
        --pending_;
        // Only a 200 counts as running. Another program that answers on the port with a different
        // status shows as stopped, and so does a request that fails.
        is_server_running_ = status == 200;
        refresh_status();
        if (then) then(is_server_running_);
      },
      [this, then](const std::string&) {
        --pending_;
        is_server_running_ = false;
        refresh_status();
        if (then) then(false);
      });
}

void ApiManagerView::check_server_status() { probe({}); }

void ApiManagerView::toggle_server() {
  // A second call during a start or stop is ignored; otherwise two background jobs could work on
  // the manager at the same time.
  if (is_loading_) return;
  // The direction is read once here and carried through all callbacks, because the manager's flag
  // changes while the work goes on.
  const bool stopping = api::api_server_manager().is_running();
  is_loading_ = true;
  // Redraws before the work starts, so that the button is disabled and shows the wait at once.
  refresh_status();
  ++pending_;
  run_in_background(
      this,
      [stopping] {
        // The stop branch reports success whenever it returns; whether the server is really gone
        // is found out by the probes afterwards.
        if (stopping) {
          api::api_server_manager().stop();
          return true;
        }
        return api::api_server_manager().start();
      },
      [this, stopping](bool ok) {
        --pending_;
        // A failed start is logged but still goes on to the probes, which end the loading state in
        // any case.
        if (!ok) log::consolef("[API Manager] Toggle server error: {}", "the server could not start");
        probe_until(!stopping, options_.toggle_probes);
      },
      [this, stopping](const std::string& what) {
        --pending_;
        log::consolef("[API Manager] Toggle server error: {}", what);
        // No tries left means probe_until goes straight to finish_toggle, so after an exception
        // the button is freed at once.
        probe_until(!stopping, 0);
      });
}

// Probes until the server is in the wanted state or the tries run out, waiting probe_interval
// before each. With target true, left 3 and the answers down, down, up, it ends on the third
// probe; with three times down it ends there too, as left reaches 0.
void ApiManagerView::probe_until(bool target, int left) {
  if (left <= 0) {
    finish_toggle();
    return;
  }
  QTimer::singleShot(options_.probe_interval, this, [this, target, left] {
    // The next try starts only from the answer to this one, so probes from this chain never
    // overlap.
    probe([this, target, left](bool up) {
      if (up == target)
        finish_toggle();
      else
        probe_until(target, left - 1);
    });
  });
}

// The one way out of a start or stop, with or without success. It has to clear is_loading_, or the
// button would stay disabled. The last probe then sets the status as it is now, also when no probe
// ran before.
void ApiManagerView::finish_toggle() {
  is_loading_ = false;
  refresh_status();
  probe({});
}

// ---- port ------------------------------------------------------------------------------

Tr ApiManagerView::save_port(const QString& text) {
  // Checks the text, the range and the port itself before it writes anything. Returns an empty Tr
  // on success, otherwise the message the dialog shows.
  bool ok = false;
  // toInt takes the whole text or fails: " 8080 " gives 8080 after trimming, while "80a", an empty
  // field or a number too large for int leave ok false.
  const int port = text.trimmed().toInt(&ok);
  if (!ok) return tr_key("apiManager.invalidPort", "Please enter a valid port number");
  // Has to come before port_is_free, which casts the number to unsigned short.
  if (port < api::kMinPort || port > api::kMaxPort) return tr_key("apiManager.portRange", "Port must be between 1024 and 65535");
  auto& manager = api::api_server_manager();
  // A running server holds its own port, so the bind test would call that port taken. This lets
  // the user go back to the port in use after saving another.
  const bool ours = manager.is_running() && manager.port() == port;
  if (!ours && !port_is_free(port))
    return tr_key("apiManager.portInUse", "Port %1 is already in use by another program").arg(port);
  if (!api::set_api_port(port)) return tr_key("apiManager.portNotSaved", "The port could not be saved (the port file cannot be written)");
  // Saving does not touch a running server. It keeps its port until it is started again, and
  // refresh_port shows both numbers until then.
  SnackBar::show_message(this, tr_key("apiManager.portChanged", "Port changed to %1. Restart server to apply.").arg(port));
  refresh_status();
  return {};
}

Tr ApiManagerView::reset_port() {
  // Writes the default without the range and bind tests of save_port. The result follows the same
  // rule: an empty Tr means success.
  if (!api::set_api_port(api::DEFAULT_API_PORT))
    return tr_key("apiManager.portNotSaved", "The port could not be saved (the port file cannot be written)");
  SnackBar::show_message(this, tr_key("apiManager.portReset", "Port reset to %1. Restart server to apply.").arg(api::DEFAULT_API_PORT));
  refresh_status();
  return {};
}

// Opens the dialog with show(), so this method returns while the dialog is still open. It deletes
// itself on closing, and its buttons act through save_port and reset_port.
void ApiManagerView::open_port_dialog() {
  auto* d = new QDialog(this);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setObjectName("portDialog");
  d->setModal(true);
  set_window_title(d, tr_key("apiManager.changePortTitle", "Change API Port"));
  d->setStyleSheet(QStringLiteral("QDialog#portDialog { background: %1; }").arg(color_hex("bg_card")));
  port_dialog_ = d;
  auto* col = new QVBoxLayout(d);
  col->setContentsMargins(20, 16, 20, 16);
  auto* title = new QHBoxLayout;
  title->addWidget(label(tr_key("apiManager.changePortTitle", "Change API Port"), 16, color_hex("text_primary"), true));
  title->addStretch();
  auto* close = icon_button("close", tr_key("apiManager.close", "Close"), 18);
  connect(close, &QToolButton::clicked, d, &QDialog::reject);
  title->addWidget(close);
  col->addLayout(title);
  col->addWidget(label(tr_key("apiManager.enterPort", "Enter the port number for the API server:"), 12, color_hex("text_secondary")));
  col->addSpacing(10);
  // Starts with the saved port, which can differ from the one a running server answers on.
  auto* field = new QLineEdit(QString::number(api::get_api_port()));
  field->setObjectName("portField");
  set_placeholder(field, tr_key("apiManager.portNumber", "Port Number"));
  // Only a hint for on-screen keyboards; letters can still be typed, so save_port checks the text.
  field->setInputMethodHints(Qt::ImhDigitsOnly);
  field->setFixedWidth(200);
  col->addWidget(field);
  auto* error = label(QString(), 12, color_hex("error"));
  error->setObjectName("portError");
  error->setWordWrap(true);
  col->addWidget(error);
  col->addSpacing(10);
  auto* hint = label(tr_key("apiManager.defaultPort", "Default: %1").arg(api::DEFAULT_API_PORT), 11, color_hex("text_muted"));
  hint->setStyleSheet(hint->styleSheet() + QStringLiteral(" font-style: italic;"));
  col->addWidget(hint);
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  auto* reset = make_text_button(tr_key("apiManager.resetDefault", "Reset to Default"), "accent_blue");
  auto* cancel = make_text_button(tr_key("apiManager.cancel", "Cancel"), "text_secondary");
  auto* save = make_primary_button(tr_key("apiManager.save", "Save"));
  save->setObjectName("portSave");
  // The filled button keeps its room around "Save" (and the short "Lưu") whatever sheet applies.
  save->setMinimumSize(80, 34);
  actions->addWidget(reset);
  actions->addWidget(cancel);
  actions->addWidget(save);
  // Enter in the field means Save, with its checks; never the first button of the row.
  reset->setAutoDefault(false);
  cancel->setAutoDefault(false);
  save->setAutoDefault(true);
  save->setDefault(true);
  reset->setObjectName("portReset");
  col->addLayout(actions);
  d->setFixedWidth(340);
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  connect(save, &QPushButton::clicked, d, [this, d, field, error] {
    // On a problem the dialog stays open with the message under the field, so the entry can be
    // corrected. It closes only after the port was saved.
    const Tr problem = save_port(field->text());
    if (problem.isEmpty())
      d->accept();
    else
      set_text(error, problem);
  });
  connect(reset, &QPushButton::clicked, d, [this, d, error] {
    const Tr problem = reset_port();
    if (problem.isEmpty())
      d->accept();
    else
      set_text(error, problem);
  });
  d->show();
  field->setFocus();
  // With the old number selected, typing replaces it.
  field->selectAll();
}

// ---- requests --------------------------------------------------------------------------

void ApiManagerView::send(const CatalogueEntry& e, const std::string& path_and_query, std::optional<json> body,
                          std::chrono::milliseconds timeout, const std::string& log_path,
                          std::function<void(const Answer&)> done, std::function<void(const QString&)> failed) {
  // Address and method are copied before the work starts, so the background part needs neither the
  // entry nor the view.
  const std::string url = to_std(base_url()) + path_and_query;
  const std::string method = e.method;
  ++pending_;
  run_in_background(
      this,
      [url, method, body, timeout] {
        // A method that is none of the four below is sent as GET.
        http::Method m = http::Method::Get;
        if (method == "POST") m = http::Method::Post;
        else if (method == "PUT") m = http::Method::Put;
        else if (method == "PATCH") m = http::Method::Patch;
        else if (method == "DELETE") m = http::Method::Delete;
        http::Request r(m, url);
        // The first limit is capped at 10 seconds, the second is the full timeout: 60 s gives 10 s
        // and 60 s, while 5 s gives 5 s for both.
        r.timeouts(std::min(timeout, std::chrono::milliseconds(10000)), timeout);
        if (body) r.json_body(*body);
        // Started right before the send, so the shown time leaves out the wait for a background
        // thread and the building of the request.
        QElapsedTimer t;
        t.start();
        http::Response resp = http::send(r);
        Answer a;
        a.status = resp.status;
        a.body = std::move(resp.body);
        a.ms = t.elapsed();
        return a;
      },
      [this, method, log_path, done](const Answer& a) {
        --pending_;
        // Only answered requests get a log entry, error statuses such as 404 included; one that
        // fails without an answer goes to `failed` alone. log_path is the masked path from the
        // caller, so the real path must not be used here.
        request_logs_.push_back({QTime::currentTime().toString("HH:mm:ss"), qstr(method), qstr(log_path), a.status, a.ms,
                                 static_cast<qint64>(a.body.size())});
        refresh_logs();
        done(a);
      },
      [this, failed](const std::string& what) {
        --pending_;
        failed(qstr(what));
      });
}

// Rebuilds the command line from what is in the fields now. Called on every edit, so it has to
// cope with half-typed JSON: the body goes in as plain text and is not parsed.
void ApiManagerView::refresh_curl(Panel& p) {
  if (!p.curl) return;
  const CatalogueEntry& e = catalogue_[p.index];
  Values path, query;
  for (auto& [name, f] : p.path_fields) path[name] = to_std(f->text());
  for (auto& [name, f] : p.query_fields) query[name] = to_std(f->text());
  p.curl->setText(qstr(api_manager::curl_text(e, to_std(base_url()), path, query,
                                              p.body_field ? to_std(p.body_field->toPlainText()) : std::string())));
}

// Sends the request of one panel and shows the answer in it. Each way out has to call restore(),
// or the button stays disabled.
void ApiManagerView::send_inline(Panel& p) {
  const CatalogueEntry& e = catalogue_[p.index];
  // Capturing p by reference refers to the Panel itself and not to the parameter, so the copies of
  // restore in the callbacks still work after this method returns.
  auto restore = [&p] {
    p.send->setEnabled(true);
    set_text(p.send, tr_key("apiManager.sendRequest", "Send Request"));
    p.send->setIcon(icon("send", 18, QColor("#ffffff")));
    p.working->hide();
  };
  // Blocks a second send from this panel until the answer is there; other panels can send
  // meanwhile.
  p.send->setEnabled(false);
  set_text(p.send, tr_key("apiManager.sending", "Sending..."));
  p.send->setIcon(QIcon());
  p.working->show();
  set_plain_text(p.status, QString());
  p.response->clear();

  Values path, query;
  for (auto& [name, f] : p.path_fields) path[name] = to_std(f->text());
  for (auto& [name, f] : p.query_fields) query[name] = to_std(f->text());
  std::optional<json> body;
  // Other methods send no body, even when the panel has a body field.
  if (p.body_field && (e.method == "POST" || e.method == "PUT" || e.method == "PATCH")) {
    // The retry helps with typed Windows paths: {"dir": "C:\data"} is not valid JSON because \d is
    // no escape, but with the backslash doubled it parses to C:\data.
    body = api_manager::parse_body(to_std(p.body_field->toPlainText()), true);
    if (!body) {
      set_text(p.status, tr_key("apiManager.invalidJson", "❌ Invalid JSON"));
      p.status->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(color_hex("error")));
      restore();
      return;
    }
  }
  // Without placeholders an empty query field is left out, where the cURL text may show a "<name>"
  // in its place.
  const std::string target = api_manager::fill_path(e, path, false) + api_manager::query_text(e, query, false);
  // Turns null when the button is destroyed. The callbacks check it first and drop a late answer
  // before they use raw or its widgets.
  QPointer<QPushButton> guard(p.send);
  Panel* raw = &p;
  send(
      e, target, body, options_.inline_timeout, api_manager::logged_path(e, path),
      [raw, guard, restore](const Answer& a) {
        if (!guard) return;
        // For a 404 after 12 ms the line reads "Status: 404 (12ms)" in the error colour, as
        // everything from 400 up counts as an error.
        set_text(raw->status, tr_key("apiManager.tester.status", "Status: {status} ({ms}ms)")
                              .replace(QStringLiteral("{status}"), QString::number(a.status))
                              .replace(QStringLiteral("{ms}"), QString::number(a.ms)));
        raw->status->setStyleSheet(
            QStringLiteral("font-size: 11px; color: %1;").arg(color_hex(a.status < 400 ? "success" : "error")));
        raw->response->setPlainText(pretty(a.body));
        restore();
      },
      [raw, guard, restore](const QString& what) {
        if (!guard) return;
        set_text(raw->status, tr_key("apiManager.error", "❌ Error: ") + what);
        raw->status->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(color_hex("error")));
        raw->response->clear();
        restore();
      });
}

// Switches to the tester and loads the entry. An index outside the catalogue is ignored.
void ApiManagerView::select_endpoint(int index) {
  if (index < 0 || index >= static_cast<int>(catalogue_.size())) return;
  tabs_->setCurrentIndex(1);
  // The selector sends no signal when its index does not change, so the fields are rebuilt by hand
  // here. In the other case the signal's handler does it.
  if (selector_->currentIndex() == index) {
    selected_endpoint_idx_ = index;
    rebuild_tester_fields();
  } else {
    selector_->setCurrentIndex(index);
  }
}

void ApiManagerView::send_tester_request() {
  // Used as an index directly, so selected_endpoint_idx_ must point at an entry when this is
  // called.
  const CatalogueEntry& e = catalogue_[selected_endpoint_idx_];
  std::string path = e.path;
  Values values;
  // Unlike send_inline, which encodes through fill_path, the value goes into the path unchanged:
  // "a/b" adds a path segment here. The same values are also collected by name, so that
  // logged_path can mask the secret ones.
  for (auto& [name, f] : tester_params_) {
    path = text::replace_all(path, "{" + name + "}", to_std(f->text()));  // as typed
    values[name] = to_std(f->text());
  }
  std::optional<json> body;
  if (e.body && (e.method == "POST" || e.method == "PUT" || e.method == "PATCH")) {
    // No backslash retry here, so the text has to be valid JSON as typed.
    body = api_manager::parse_body(to_std(tester_body_->toPlainText()), false);
    if (!body) {
      set_text(tester_status_, tr_key("apiManager.invalidJsonBody", "❌ Invalid JSON in request body"));
      tester_status_->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(color_hex("error")));
      return;
    }
  }
  send(
      e, path, body, options_.tester_timeout, api_manager::logged_path(e, values),
      [this](const Answer& a) {
        set_text(tester_status_, tr_key("apiManager.tester.status", "Status: {status} ({ms}ms)")
                              .replace(QStringLiteral("{status}"), QString::number(a.status))
                              .replace(QStringLiteral("{ms}"), QString::number(a.ms)));
        tester_status_->setStyleSheet(
            QStringLiteral("font-size: 12px; color: %1;").arg(color_hex(a.status < 400 ? "success" : "error")));
        // Indented if it is JSON, otherwise as received.
        tester_response_->setPlainText(pretty(a.body));
      },
      [this](const QString& what) {
        set_text(tester_status_, tr_key("apiManager.error", "❌ Error: ") + what);
        tester_status_->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(color_hex("error")));
        tester_response_->clear();
      });
}

void ApiManagerView::health_check() {
  // Takes the first catalogue entry, so the link depends on the health route standing first in the
  // router's table. The fields are rebuilt before this call returns, and the send below already
  // uses them.
  select_endpoint(0);
  send_tester_request();
}

// ---- logs ------------------------------------------------------------------------------

void ApiManagerView::open_panel(int index) {
  // Searches by the stored index because panels_ is in display order and not in catalogue order.
  // It shows the body instead of toggling it, so an open panel stays open.
  for (auto& p : panels_) {
    if (p->index != index) continue;
    if (!p->body) build_panel_body(*p);
    p->body->show();
  }
}

void ApiManagerView::clear_logs() {
  request_logs_.clear();
  refresh_logs();
}

// Rebuilds the whole page from request_logs_: a hint when it is empty, otherwise the list. Called
// after each answer and after clearing.
void ApiManagerView::refresh_logs() {
  while (QLayoutItem* item = logs_layout_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  if (request_logs_.empty()) {
    logs_layout_->setContentsMargins(20, 20, 20, 20);
    auto* box = new QWidget;
    auto* col = new QVBoxLayout(box);
    col->setAlignment(Qt::AlignCenter);
    auto* ic = icon_label("history", 48, color("text_muted"));
    ic->setAlignment(Qt::AlignCenter);
    col->addWidget(ic);
    auto* a = label(tr_key("apiManager.noLogs", "No logs yet"), 14, color_hex("text_muted"));
    a->setObjectName("noLogs");
    a->setAlignment(Qt::AlignCenter);
    col->addWidget(a);
    auto* b = label(tr_key("apiManager.noLogsHint", "Send API requests to see logs here"), 12, color_hex("text_muted"));
    b->setAlignment(Qt::AlignCenter);
    col->addWidget(b);
    logs_layout_->addWidget(box, 1);
    return;
  }
  logs_layout_->setContentsMargins(10, 10, 10, 10);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  inner->setObjectName("logsList");
  inner->setStyleSheet(QStringLiteral("QWidget#logsList { background: transparent; }"));
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  auto* head = new QHBoxLayout;
  head->addWidget(label(tr_key("apiManager.requestLogs", "Request Logs"), 14, color_hex("text_primary"), true));
  head->addStretch();
  auto* clear = make_text_button(tr_key("apiManager.clear", "Clear"), "accent_blue");
  clear->setObjectName("clearLogs");
  // The button is part of the list that clear_logs takes down. The zero timer lets the click
  // finish before that happens.
  connect(clear, &QPushButton::clicked, this, [this] { QTimer::singleShot(0, this, [this] { clear_logs(); }); });
  head->addWidget(clear);
  col->addLayout(head);
  col->addWidget(divider());
  int shown = 0;
  // Newest first and at most 20 rows: with 25 entries it shows the 25th down to the 6th. The older
  // ones stay in request_logs_ and are only left out of the list.
  for (auto it = request_logs_.rbegin(); it != request_logs_.rend() && shown < 20; ++it, ++shown) {
    auto* row = new QFrame;
    row->setObjectName("logRow");
    row->setStyleSheet(QStringLiteral("QFrame#logRow { border: none; border-bottom: 1px solid %1; }").arg(color_hex("bg_hover")));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(8, 8, 8, 8);
    r->addWidget(label(it->time, 10, color_hex("text_muted")));
    auto* badge = method_badge(it->method, 0, 9);
    badge->setObjectName("logMethod");
    r->addWidget(badge);
    auto* path = label(it->path, 11, color_hex("text_primary"));
    path->setObjectName("logPath");
    r->addWidget(path, 1);
    auto* status = label(QString::number(it->status), 11, color_hex(it->status < 400 ? "success" : "error"), true);
    status->setObjectName("logStatus");
    r->addWidget(status);
    r->addWidget(label(QStringLiteral("%1ms").arg(it->time_ms), 10, color_hex("text_muted")));
    // The traditional format counts in steps of 1024, so 1536 bytes show as 1.5 kB, with the
    // decimal sign of the system's locale.
    r->addWidget(label(QLocale::system().formattedDataSize(it->bytes, 1, QLocale::DataSizeTraditionalFormat), 10,
                       color_hex("text_muted")));
    col->addWidget(row);
  }
  col->addStretch();
  scroll->setWidget(inner);
  logs_layout_->addWidget(scroll, 1);
}

// ---- misc ------------------------------------------------------------------------------

void ApiManagerView::open(const QString& url) {
  // A handler given in the options takes the place of the desktop's browser for every link on this
  // screen.
  if (options_.open_url)
    options_.open_url(url);
  else
    QDesktopServices::openUrl(QUrl(url));
}

}  // namespace calderix::ui
