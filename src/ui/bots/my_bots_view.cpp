#include "ui/bots/my_bots_view.h"

#include <QDesktopServices>
#include <QUrl>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/log.h"
#include "core/util/time_util.h"
#include "ui/bots/bot_log_list.h"
#include "ui/components/save_bot_dialog.h"
#include "ui/components/loading_overlay.h"
#include "ui/components/navigator.h"
#include "ui/components/store_notice.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/risky_review_dialog.h"
#include "ui/components/retranslate.h"
#include "workflow/review/risky_nodes.h"

namespace calderix::ui {

using bots::Bot;
using bots::BotRunState;
using bots::BotRunStatus;
using bots::Json;

namespace {

const char* kBlue = "#3B82F6";
const char* kGreen = "#22C55E";
const char* kRed = "#EF4444";
const char* kOrange = "#F59E0B";
const char* kGrey = "#94A3B8";
const char* kPurple = "#8B5CF6";

QLabel* text(const QString& s, int px, bool bold, const QString& color_key, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);  // names, labels and file names of the user's: never markup
  l->setText(s);
  l->setStyleSheet(QStringLiteral("font-size: %1px; %2 color: %3; background: transparent;")
                       .arg(px)
                       .arg(bold ? QStringLiteral("font-weight: 700;") : QString())
                       .arg(color(color_key).name()));
  return l;
}

QLabel* text(const Tr& s, int px, bool bold, const QString& color_key, QWidget* parent) {
  auto* l = text(s.text(), px, bold, color_key, parent);
  set_text(l, s);
  return l;
}

struct StatusLook {
  QString icon, color, tip;
};

// What a kept run record was (the history's rows, and a bot without a run in this studio:
// its last kept run, from before a restart or another studio's); an interrupted run said as such.
struct RecordLook {
  QString icon;
  const char* color;
  Tr text;
};

RecordLook record_look(const bots::BotExecution& e) {
  switch (e.status) {
    case bots::ExecutionStatus::Running:
      return {QStringLiteral("fiber_manual_record"), kBlue, tr_key("myBots.status.running", "Running")};
    case bots::ExecutionStatus::Cancelled:
      return {QStringLiteral("cancel"), kOrange, tr_key("myBots.status.cancelled", "Cancelled")};
    case bots::ExecutionStatus::Completed:
      if (e.failed_nodes > 0) return {QStringLiteral("warning"), kOrange, completed_with_failures_text(e.failed_nodes)};
      return {QStringLiteral("check_circle"), kGreen, tr_key("myBots.status.completed", "Completed")};
    case bots::ExecutionStatus::Failed: break;
  }
  // Older records have no kind: their summary's text is the only sign.
  if (e.summary_kind == bots::SummaryKind::Interrupted ||
      (e.summary_kind == bots::SummaryKind::None && e.result_summary == bots::kInterruptedSummary))
    return {QStringLiteral("error"), kRed, tr_key("myBots.status.interrupted", "Interrupted")};
  return {QStringLiteral("error"), kRed, tr_key("myBots.status.failed", "Failed")};
}

StatusLook kept_look(const bots::BotExecution& e) {
  RecordLook look = record_look(e);
  return {look.icon, QString::fromLatin1(look.color), look.text.text()};
}

Tr pre_run_failed_text(const Tr& cause) {
  return tr_key("myBots.summary.preRunFailed", "Pre-run check failed: {cause}").replace(QStringLiteral("{cause}"), cause);
}

Tr completed_with_failures_summary(std::size_t n) {
  return tr_key("myBots.summary.completedWithFailures", "Workflow completed with {count} failed node(s)")
      .replace(QStringLiteral("{count}"), QString::number(n));
}

// A stored run summary in the screen's language. The history keeps the English texts (older
// builds' files hold the same ones) and, since, what kind of summary it is with its values;
// an older record's text is read as the texts it can be, and one not known here is shown as
// it was written.
Tr summary_text(const bots::BotExecution& record) {
  using K = bots::SummaryKind;
  switch (record.summary_kind) {
    case K::Succeeded: return tr_key("myBots.summary.succeeded", bots::kSucceededSummary);
    case K::CancelledByUser: return tr_key("myBots.summary.cancelledByUser", bots::kCancelledByUserSummary);
    case K::StudioClosed: return tr_key("myBots.summary.studioClosed", bots::kStudioClosedSummary);
    case K::Interrupted: return tr_key("myBots.summary.interrupted", bots::kInterruptedSummary);
    case K::Failed: return tr_key("myBots.summary.failed", bots::kFailedSummary);
    case K::CompletedWithFailures: return completed_with_failures_summary(record.failed_nodes);
    case K::NotReviewed:
      return pre_run_failed_text(tr_key("myBots.messages.notReviewed", bots::kNotReviewedCause));
    case K::PreRunFailed: return pre_run_failed_text(Tr::plain(qstr(record.summary_cause)));
    case K::None: break;
  }
  const std::string& stored = record.result_summary;
  if (stored.empty()) return tr_key("myBots.summary.none", "No summary");
  static const std::pair<const char*, const char*> fixed[] = {
      {bots::kInterruptedSummary, "myBots.summary.interrupted"},
      {bots::kStudioClosedSummary, "myBots.summary.studioClosed"},
      {bots::kSucceededSummary, "myBots.summary.succeeded"},
      {bots::kCancelledByUserSummary, "myBots.summary.cancelledByUser"},
      {bots::kFailedSummary, "myBots.summary.failed"},
  };
  for (const auto& [english, key] : fixed)
    if (stored == english) return tr_key(key, english);
  const std::string_view pre_run = bots::kPreRunFailedPrefix;
  if (stored.starts_with(pre_run)) {
    const std::string_view cause = std::string_view(stored).substr(pre_run.size());
    const Tr shown_cause = cause == bots::kNotReviewedCause ? tr_key("myBots.messages.notReviewed", cause)
                                                            : Tr::plain(qstr(cause));
    return pre_run_failed_text(shown_cause);
  }
  // "Workflow completed with N failed node(s)": read N, and take it only when the whole text is that.
  const std::string_view with = "Workflow completed with ";
  if (stored.starts_with(with)) {
    std::size_t n = 0, i = with.size();
    for (; i < stored.size() && i < with.size() + 9 && stored[i] >= '0' && stored[i] <= '9'; ++i)
      n = n * 10 + static_cast<std::size_t>(stored[i] - '0');
    if (i > with.size() && stored == "Workflow " + workflow::completed_with_failures(n))
      return completed_with_failures_summary(n);
  }
  return Tr::plain(qstr(stored));
}

StatusLook table_look(const std::optional<BotRunState>& s) {
  if (!s) return {QStringLiteral("radio_button_unchecked"), kGrey, tr_text("myBots.status.idle", "Idle")};
  if (s->active()) return {QStringLiteral("fiber_manual_record"), kBlue, tr_text("myBots.status.running", "Running")};
  if (s->status == BotRunStatus::Completed && s->failed_nodes > 0)
    return {QStringLiteral("warning"), kOrange, completed_with_failures_text(s->failed_nodes).text()};
  if (s->status == BotRunStatus::Completed)
    return {QStringLiteral("check_circle"), kGreen, tr_text("myBots.status.completed", "Completed")};
  if (s->status == BotRunStatus::Cancelled)
    return {QStringLiteral("cancel"), kOrange, tr_text("myBots.status.cancelled", "Cancelled")};
  return {QStringLiteral("error"), kRed, tr_text("myBots.status.failed", "Failed")};
}

QString next_run_text(const std::optional<std::string>& next) {
  if (!next || next->empty()) return QStringLiteral("-");
  auto when = parse_iso(*next);
  if (!when) return QStringLiteral("-");
  return qstr(format_local(*when, "%Y-%m-%d %H:%M"));
}

// Whether the scheduler can time it: a recurrence other than the two (another tool's
// "weekly", a hand edit's "Interval") or a daily time that is no time never runs.
bool schedule_runs(const Bot& b) {
  if (b.schedule_type == "interval") return true;
  return b.schedule_type == "daily" && bots::parse_daily_time(b.schedule_value).has_value();
}

// The members of the record the schedule shown rests on that took their defaults, and those
// of their kind that no schedule can be made of.
std::vector<std::string> schedule_fell_back(const Bot& b) {
  std::vector<std::string> out;
  if (b.schedule_enabled && !schedule_runs(b)) {
    const bool type_known = b.schedule_type == "daily" || b.schedule_type == "interval";
    out.push_back(type_known ? "schedule_value: " + Json(b.schedule_value).dump()
                             : "schedule_type: " + Json(b.schedule_type).dump());
  }
  for (const auto& problem : b.unread) {
    const std::string member = problem.substr(0, problem.find(':'));
    const bool used = member == "schedule_enabled" ||
                      (b.schedule_enabled && (member == "schedule_type" ||
                                              (member == "schedule_value" && b.schedule_type == "daily") ||
                                              (member == "schedule_interval_minutes" && b.schedule_type != "daily")));
    if (used) out.push_back(problem);
  }
  return out;
}

QString schedule_text(const Bot& b) {
  QString shown;
  if (!b.schedule_enabled || !schedule_runs(b))
    shown = tr_text("myBots.status.manual", "Manual");
  else if (b.schedule_type == "daily")
    shown = tr_text("myBots.schedule.dailyAt", "Daily at {time}").replace(QStringLiteral("{time}"), qstr(b.schedule_value));
  else
    shown = tr_text("myBots.schedule.every", "Every {minutes}m")
                .replace(QStringLiteral("{minutes}"), QString::number(b.schedule_interval_minutes));
  if (schedule_fell_back(b).empty()) return shown;
  return QStringLiteral("⚠️ ") + shown + QLatin1Char(' ') + tr_text("myBots.schedule.fellBack", "(default)");
}

QToolButton* icon_button(const QString& name, const QString& fg, const QString& tip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(icon(name, 18, QColor(fg)));
  b->setIconSize(QSize(18, 18));
  b->setToolTip(tip);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 3px; border-radius: 4px; }"
                                  "QToolButton:hover { background: %1; }"
                                  "QToolButton:disabled { opacity: 0.4; }")
                       .arg(color_hex("bg_hover")));
  return b;
}

// A bot's name: on one line while its column allows, else on two (a small window has the
// height to spare, not the width), the second cut with an ellipsis.
class BotNameLabel : public ElidedLabel {
 public:
  using ElidedLabel::ElidedLabel;
  // The two lines at `width`; the second empty when one is enough or no word break fits.
  // A window drag asks at each step for every row made, and paints ask again: the name's
  // widths up to each space are measured once (per font), the lines once per width.
  std::pair<QString, QString> lines_at(int width) const {
    measure();
    if (width == lines_width_) return lines_;
    lines_width_ = width;
    lines_ = {full_text(), {}};
    if (whole_ <= width) return lines_;
    int cut = -1;
    for (std::size_t k = 0; k < cuts_.size() || measure_next_cut(); ++k) {
      if (cuts_[k].second > width) break;
      cut = cuts_[k].first;
    }
    if (cut >= 0)
      lines_ = {full_text().left(cut), fontMetrics().elidedText(full_text().mid(cut + 1), Qt::ElideRight, width)};
    return lines_;
  }
  // Takes the height of the lines its width needs.
  void fit_to(int width) {
    const auto [first, second] = lines_at(width);
    setFixedHeight(fontMetrics().height() * (second.isEmpty() ? 1 : 2));
    // What it shows, for tests: the lines joined by a line break.
    QString shown = first + QLatin1Char('\n') + second;
    if (second.isEmpty()) shown = whole_ <= width ? first : fontMetrics().elidedText(first, Qt::ElideRight, width);
    if (property("shownText").toString() != shown) setProperty("shownText", shown);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const auto [first, second] = lines_at(contentsRect().width());
    if (second.isEmpty() || height() < 2 * fontMetrics().height()) {
      ElidedLabel::paintEvent(event);
      return;
    }
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const int h = fontMetrics().height();
    const QRect r = contentsRect();
    p.drawText(QRect(r.left(), r.top(), r.width(), h), Qt::AlignLeft | Qt::AlignVCenter, first);
    p.drawText(QRect(r.left(), r.top() + h, r.width(), h), Qt::AlignLeft | Qt::AlignVCenter, second);
  }

 private:
  void measure() const {
    if (measured_text_ == full_text() && measured_font_ == font()) return;
    measured_text_ = full_text();
    measured_font_ = font();
    lines_width_ = -1;
    whole_ = fontMetrics().horizontalAdvance(measured_text_);
    cuts_.clear();
    cuts_done_ = false;
  }
  // The next space's width, measured when a width first reaches it: a name pasted from a
  // page has thousands of spaces, and measuring up to each one is the square of its length.
  bool measure_next_cut() const {
    if (cuts_done_) return false;
    const int at = measured_text_.indexOf(QLatin1Char(' '), cuts_.empty() ? 0 : cuts_.back().first + 1);
    if (at <= 0) return !(cuts_done_ = true);
    cuts_.emplace_back(at, fontMetrics().horizontalAdvance(measured_text_.left(at)));
    return true;
  }

  mutable QString measured_text_;
  mutable QFont measured_font_;
  mutable int whole_ = 0;
  mutable std::vector<std::pair<int, int>> cuts_;  // each space, and the width of the text before it
  mutable bool cuts_done_ = false;                  // the last space is in cuts_
  mutable int lines_width_ = -1;
  mutable std::pair<QString, QString> lines_;
};

QString render_duration(long long total) {
  long long days = total / 86400;
  long long rest = total % 86400;
  QString hms = QStringLiteral("%1:%2:%3")
                    .arg(rest / 3600)
                    .arg((rest % 3600) / 60, 2, 10, QLatin1Char('0'))
                    .arg(rest % 60, 2, 10, QLatin1Char('0'));
  if (days == 0) return hms;
  return QStringLiteral("%1 %2, %3").arg(days).arg(days == 1 ? QStringLiteral("day") : QStringLiteral("days"), hms);
}

}  // namespace

QString duration_text(double seconds) {
  return render_duration(static_cast<long long>(std::floor(seconds)));
}

MyBotsView::MyBotsView(QWidget* parent, Navigator* navigator, MyBotsOptions options)
    : QWidget(parent),
      nav_(navigator),
      options_(std::move(options)),
      service_(options_.service ? *options_.service : bots::bot_run_service()),
      // Many lines arrive at once during a run: drawn together.
      feed_(RunFeed<std::vector<std::string>>::create(std::chrono::milliseconds(30))) {
  if (!options_.confirm_risky)
    options_.confirm_risky = [](QWidget* p, const Json& doc) {
      return confirm_risky_nodes(p, workflow::scan_risky_nodes(doc),
                                 tr_text("myBots.review.title", "Review before the first run"),
                                 tr_text("myBots.review.accept", "Run it"), tr_text("myBots.review.reject", "Don't run"));
    };
  setObjectName(QStringLiteral("MyBotsView"));
  // Stacked until the first resize says the window is wide: laid side by side before its
  // width is known, the screen's first layout would widen a small window.
  auto* root = new QBoxLayout(QBoxLayout::TopToBottom, this);
  root_ = root;
  root->setContentsMargins(0, 0, 8, 0);
  root->setSpacing(16);
  root->addWidget(build_left(), 2);
  auto* vline = new QFrame(this);
  divider_ = vline;
  vline->setFixedHeight(1);
  vline->setStyleSheet(QStringLiteral("background: %1;").arg(color_hex("bg_hover")));
  root->addWidget(vline);
  root->addWidget(build_right(), 1);
  fit_log_panel();

  overlay_ = new LoadingOverlay(this, tr_key("myBots.messages.loading", "Loading bots..."));
  overlay_->show();

  feed_->attach(this, [this](std::vector<std::string>&& changed) { flush_changes(std::move(changed)); });
  listener_ = service_.subscribe([feed = feed_](const bots::RunEvent& event) {
    if (!event.bot) return;  // the workflow editor's runs
    feed->post([&event](std::vector<std::string>& changed) {
      changed.push_back(event.run_id);
      return true;
    });
  });
  refresh_logs_ui();
  refresh_bots();
}

MyBotsView::~MyBotsView() {
  service_.unsubscribe(listener_);
  feed_->detach();
}

QWidget* MyBotsView::build_left() {
  auto* left = new QWidget(this);
  auto* col = new QVBoxLayout(left);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* header = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->setSpacing(4);
  auto* title = text(tr_key("myBots.title", "My Bots"), 28, true, QStringLiteral("text_primary"), left);
  title->setObjectName(QStringLiteral("myBotsTitle"));
  titles->addWidget(title);
  titles->addWidget(text(tr_key("myBots.subtitle", "Manage, schedule and run your saved workflows"), 14, false,
                         QStringLiteral("text_secondary"), left));
  header->addLayout(titles, 1);
  auto* refresh = keyed<QPushButton>(tr_key("myBots.refresh", "Refresh"), icon(QStringLiteral("refresh"), 18), QString(), left);
  refresh->setObjectName(QStringLiteral("refreshBots"));
  refresh->setStyleSheet(raised_button_style(QStringLiteral("accent_purple")));
  connect(refresh, &QPushButton::clicked, this, [this] { refresh_bots(); });
  header->addWidget(refresh, 0, Qt::AlignTop);
  col->addLayout(header);
  col->addSpacing(20);
  notice_ = store_notice_label(QStringLiteral("botsNotice"), left);
  col->addWidget(notice_);
  // A store kept as it is until it is fixed: the way to it, for the fix by hand.
  way_out_ = new QWidget(left);
  way_out_->setObjectName(QStringLiteral("botsWayOut"));
  auto* way_row = new QHBoxLayout(way_out_);
  way_row->setContentsMargins(0, 4, 0, 0);
  auto* folder = keyed<QPushButton>(tr_key("common.settingsOpenFolder", "Open its folder"));
  folder->setObjectName(QStringLiteral("openSettingsFolder"));
  connect(folder, &QPushButton::clicked, this, [this] {
    QDesktopServices::openUrl(QUrl::fromLocalFile(qstr(service_.store().bots_file().parent_path().string())));
  });
  way_row->addWidget(folder);
  way_row->addStretch(1);
  way_out_->hide();
  col->addWidget(way_out_);
  col->addSpacing(4);

  auto* box = card(QStringLiteral("botsCard"), 8, left);
  (new QVBoxLayout(box))->setContentsMargins(10, 10, 10, 10);
  table_ = new QTableWidget(0, 6, box);
  table_->setObjectName(QStringLiteral("botsTable"));
  set_header_labels(table_, {tr_key("myBots.table.botName", "Bot Name"), tr_key("myBots.table.type", "Type"),
                                     tr_key("myBots.table.schedule", "Schedule"), tr_key("myBots.table.nextRun", "Next Run"),
                                     tr_key("myBots.table.lastStatus", "Status"), tr_key("myBots.table.actions", "Actions")});
  table_->verticalHeader()->hide();
  table_->setShowGrid(false);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setFocusPolicy(Qt::NoFocus);
  // Widths are set by fit_columns so the Actions column stays in view on narrow windows.
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->horizontalHeader()->setMinimumSectionSize(40);
  table_->setTextElideMode(Qt::ElideRight);
  table_->viewport()->installEventFilter(this);
  connect(table_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { build_visible(); });
  table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table_->setStyleSheet(QStringLiteral("QTableWidget { background: transparent; border: none; color: %1; }"
                                       "QTableWidget::item { border-bottom: 1px solid %2; padding: 4px; }"
                                       "QHeaderView::section { background: transparent; color: %3; border: none;"
                                       " border-bottom: 1px solid %2; padding: 6px 4px; font-weight: 600; }")
                            .arg(color_hex("text_primary"), color_hex("bg_hover"), color_hex("text_secondary")));
  box->layout()->addWidget(table_);
  col->addWidget(box, 1);
  return left;
}

QWidget* MyBotsView::build_right() {
  auto* right = new QWidget(this);
  auto* col = new QVBoxLayout(right);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  auto* row = new QHBoxLayout();
  log_header_ = text(tr_key("myBots.logs.noBotRunning", "No bot running"), 16, true, QStringLiteral("text_primary"), right);
  log_header_->setObjectName(QStringLiteral("logHeader"));
  row->addWidget(log_header_, 1);
  log_status_ = new QWidget(right);
  log_status_->setObjectName(QStringLiteral("logStatus"));
  new QHBoxLayout(log_status_);
  log_status_->layout()->setContentsMargins(0, 0, 0, 0);
  log_status_->layout()->setSpacing(5);
  row->addWidget(log_status_);
  col->addLayout(row);
  auto* line = new QFrame(right);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(color_hex("bg_hover")));
  col->addWidget(line);

  auto* box = card(QStringLiteral("botsCard"), 8, right);
  (new QVBoxLayout(box))->setContentsMargins(15, 15, 15, 15);
  log_hint_ = text(QString(), 12, false, QStringLiteral("text_secondary"), box);
  log_hint_->setObjectName(QStringLiteral("logHint"));
  log_hint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  log_hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  box->layout()->addWidget(log_hint_);
  log_list_ = new BotLogList(box);
  log_list_->hide();
  box->layout()->addWidget(log_list_);
  col->addWidget(box, 1);
  return right;
}

void MyBotsView::did_mount() { refresh_bots(); }

std::string MyBotsView::bot_name(const std::string& bot_id) const {
  if (auto b = service_.store().get_bot(bot_id)) return b->name;
  if (auto s = service_.state(bot_id)) return s->name;
  return bot_id;
}

void MyBotsView::refresh_bots() {
  overlay_->show();
  overlay_->raise();
  try {
    // Records the store could not read were set aside when it loaded: taken once, kept to be
    // said again in the language the user switches to.
    if (auto notice = service_.store().take_load_notice()) load_notice_ = std::move(notice);
    rows_ = service_.store().get_all_bots();
    // And those the file holds now that cannot be read (broken since the load): listed nowhere,
    // so said, until the file is mended.
    const std::size_t left_out = service_.store().records_left_out();
    QStringList lines;
    // A file kept in place is said by the store's own kept state below, gone once it is mended.
    if (load_notice_ && load_notice_->bots && !load_notice_->bots->kept) lines << bots_notice_line(*load_notice_->bots);
    if (load_notice_ && load_notice_->history && !load_notice_->history->kept)
      lines << history_notice_line(*load_notice_->history);
    // A file that no longer reads (broken since the load): kept as it is, every write into
    // it refused, until it is mended and Refresh pressed.
    const auto bots_kept = service_.store().bots_kept();
    if (service_.store().history_kept()) service_.store().reload_from_disk();  // mended meanwhile?
    const auto history_kept = service_.store().history_kept();
    if (bots_kept) lines << bots_kept_line(*bots_kept);
    if (history_kept) lines << history_kept_line(*history_kept);
    way_out_->setVisible(bots_kept || history_kept);
    if (left_out > 0)
      lines << tr_text("myBots.messages.recordsNotListed",
                       "{count} bot record(s) in bots.json could not be read and are not listed; the file keeps them.")
                   .replace(QStringLiteral("{count}"), QString::number(left_out));
    notice_->setText(lines.join(QLatin1Char('\n')));
    notice_->setVisible(!lines.isEmpty());
    name_widths_.clear();
    last_runs_.clear();
    for (auto& e : service_.store().get_history()) last_runs_[e.bot_id] = std::move(e);
    table_->setUpdatesEnabled(false);
    table_->clearSpans();
    table_->setRowCount(0);
    built_rows_.clear();
    known_status_.clear();
    if (rows_.empty()) {
      // Said once, across the row.
      table_->setRowCount(1);
      auto* item = new QTableWidgetItem(tr_text("myBots.table.noBots", "No bots yet"));
      item->setForeground(color(QStringLiteral("text_secondary")));
      table_->setItem(0, 0, item);
      table_->setSpan(0, 0, 1, 6);
    } else {
      // The texts of every row now; its widgets when it comes into view (build_visible).
      table_->setRowCount(static_cast<int>(rows_.size()));
      for (std::size_t i = 0; i < rows_.size(); ++i) add_texts(static_cast<int>(i), rows_[i]);
    }
    measure_columns();
    table_->setUpdatesEnabled(true);
    fit_columns();
  } catch (const std::exception& e) {
    SnackBar::show_message(this, tr_key("myBots.messages.loadError", "Error loading bots: ") + qstr(e.what()), SnackKind::Error);
  }
  overlay_->hide();
}

// Beside the sidebar of a small window a third of the width is too little for the table's
// six columns: the log panel then goes below the table.
// A language change: the rows and the log panel's badge are composed from the bots and their
// runs again, in the new language; the user's names and log lines stay as they are.
void MyBotsView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  refresh_bots();
  refresh_logs_ui();
}

void MyBotsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool stacked = width() < kStackBelow;
  const auto direction = stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
  if (root_->direction() == direction) return;
  root_->setDirection(direction);
  fit_log_panel();
  if (stacked) {
    divider_->setMinimumWidth(0);
    divider_->setMaximumWidth(QWIDGETSIZE_MAX);
    divider_->setFixedHeight(1);
  } else {
    divider_->setMinimumHeight(0);
    divider_->setMaximumHeight(QWIDGETSIZE_MAX);
    divider_->setFixedWidth(1);
  }
  root_->activate();  // the rows take their places now, not after the next events
}

// Below the table an empty log panel keeps only its heading and hint: the rows get the room.
void MyBotsView::fit_log_panel() {
  const bool stacked = root_->direction() == QBoxLayout::TopToBottom;
  root_->setStretch(2, stacked && log_list_->isHidden() ? 0 : 1);
}

bool MyBotsView::eventFilter(QObject* watched, QEvent* event) {
  if (table_ && watched == table_->viewport() && event->type() == QEvent::Resize) fit_columns();
  if (table_ && watched == table_->viewport() && event->type() == QEvent::Show) build_visible();
  return QWidget::eventFilter(watched, event);
}

// Actions keep their full width. When the rest does not fit, the name gives way first down
// to a width that still reads (it elides, its full text is in the tooltip), then schedule
// and next run go onto two lines, then the name gives more, then type, schedule, next run
// and status together (texts, chips and headings elide).
void MyBotsView::fit_columns() {
  std::array<int, 6> kMin{90, 70, 65, 85, 44, 0};
  // No column gives way below its heading (bold, with the section's padding): a longer
  // translation ("Trạng thái") is never cut.
  QFont bold = table_->horizontalHeader()->font();
  bold.setWeight(QFont::DemiBold);
  const QFontMetrics heading(bold);
  for (int c = 1; c < 5; ++c) {
    auto* h = table_->horizontalHeaderItem(c);
    if (h) kMin[static_cast<std::size_t>(c)] = std::max(kMin[static_cast<std::size_t>(c)], heading.horizontalAdvance(h->text()) + 14);
  }
  constexpr int kReadableName = 200;
  std::array<int, 6> w = natural_widths_;
  for (int c = 1; c < 5; ++c) w[static_cast<std::size_t>(c)] = std::max(w[static_cast<std::size_t>(c)], kMin[static_cast<std::size_t>(c)]);
  const int avail = table_->viewport()->width();
  int total = 0;
  for (int x : w) total += x;
  int excess = total - avail;
  if (excess <= 0) {
    w[0] -= excess;  // the name column takes what is left
  } else {
    struct Stage {
      std::vector<std::size_t> group;
      std::array<int, 6> least;  // what each column of the group keeps
    };
    const std::vector<Stage> stages{
        {{0}, {std::max(kMin[0], kReadableName), 0, 0, 0, 0, 0}},
        {{2, 3}, [&] {
           std::array<int, 6> least = wrapped_widths_;
           for (std::size_t c = 0; c < 6; ++c) least[c] = std::max(least[c], kMin[c]);
           return least;
         }()},
        {{0}, kMin},
        {{1, 2, 3, 4}, kMin},
    };
    for (const auto& [group, least] : stages) {
      int room = 0;
      for (std::size_t c : group) room += std::max(0, w[c] - least[c]);
      const int take = std::min(excess, room);
      if (take <= 0) continue;
      // Each column of the group gives in proportion to what it can; the last one rounds.
      int taken = 0;
      for (std::size_t k = 0; k < group.size(); ++k) {
        const std::size_t c = group[k];
        const int can = std::max(0, w[c] - least[c]);
        const int part = k + 1 == group.size() ? take - taken : take * can / room;
        w[c] -= part;
        taken += part;
      }
      excess -= take;
    }
  }
  for (int c = 0; c < 6; ++c) table_->setColumnWidth(c, w[static_cast<std::size_t>(c)]);
  // A name that does not fit its column takes a second line, and its row the height: told
  // by the name's font for every row, the widgets only of the rows made.
  if (rows_.empty()) return;
  const int name_width = w[0] - name_margins_;
  if (name_widths_.size() != rows_.size()) {
    // Measured once per list: a window drag then costs no text layout per row.
    const QFontMetrics fm(name_font_);
    if (name_memo_font_ != name_font_.key()) name_memo_.clear();
    QHash<QString, std::pair<int, int>> memo;
    memo.reserve(static_cast<qsizetype>(rows_.size()));
    name_widths_.clear();
    name_widths_.reserve(rows_.size());
    for (const auto& bot : rows_) {
      const QString name = qstr(bot.name);
      auto known = name_memo_.constFind(name);
      std::pair<int, int> widths;
      if (known != name_memo_.constEnd()) {
        widths = *known;
      } else {
        const auto space = name.indexOf(QLatin1Char(' '));
        widths = {fm.horizontalAdvance(name),
                  space > 0 ? fm.horizontalAdvance(name.left(space)) : std::numeric_limits<int>::max()};
      }
      name_widths_.push_back(widths);
      memo.insert(name, widths);
    }
    name_memo_ = std::move(memo);
    name_memo_font_ = name_font_.key();
  }
  // A row resized while its header paints finds its place by adding up the rows above it,
  // so a drag over 3,000 rows cost a pass over all of them per row: the header takes the
  // heights with its updates off and the table is painted once. Its minimum is fixed too,
  // or each resize asks the style for it again.
  QHeaderView* rows = table_->verticalHeader();
  rows->setMinimumSectionSize(rows->minimumSectionSize());
  const bool updates = rows->updatesEnabled();
  rows->setUpdatesEnabled(false);
  bool resized = false;
  for (int r = 0; r < table_->rowCount(); ++r) {
    // As BotNameLabel::lines_at: two lines when the whole does not fit and its first word does.
    const auto [whole, first_word] = name_widths_[static_cast<std::size_t>(r)];
    const bool two = whole > name_width && first_word <= name_width;
    const int h = two ? row_heights_[1] : row_heights_[0];
    if (table_->rowHeight(r) != h) table_->setRowHeight(r, h), resized = true;
  }
  rows->setUpdatesEnabled(updates);
  if (resized) table_->viewport()->update();
  for (int r : built_rows_) fit_row(r);
  build_visible();
}

// The name on one or two lines and the type chip elided, at the columns' widths now.
void MyBotsView::fit_row(int r) {
  auto* cell = table_->cellWidget(r, 0);
  auto* name = cell ? cell->findChild<BotNameLabel*>(QStringLiteral("botName")) : nullptr;
  if (name) name->fit_to(table_->columnWidth(0) - name_margins_);
  auto* type_cell = table_->cellWidget(r, 1);
  auto* chip = type_cell ? type_cell->findChild<QLabel*>(QStringLiteral("typeChip")) : nullptr;
  if (!chip) return;
  chip->ensurePolished();
  const QString full = chip->property("fullText").toString();
  chip->setText(chip->fontMetrics().elidedText(full, Qt::ElideRight, std::max(10, table_->columnWidth(1) - 12 - 10 - 4)));
}

// The rows in view (and a few beyond) get their widgets; the others have only their texts.
void MyBotsView::build_visible() {
  // Not shown yet: its first resize makes the rows it then shows.
  if (rows_.empty() || table_->rowCount() != static_cast<int>(rows_.size()) || !table_->isVisible()) return;
  // Found from the scroll bar: rows resized just now (a window drag turns names of two lines
  // into one) have not moved the header's offset yet, and rowAt() would name rows out of view.
  QHeaderView* rows = table_->verticalHeader();
  const int value = table_->verticalScrollBar()->value();
  const int top = table_->verticalScrollMode() == QAbstractItemView::ScrollPerItem ? rows->sectionPosition(value) : value;
  int first = std::max(0, rows->logicalIndexAt(top - rows->offset()));
  int last = rows->logicalIndexAt(top + table_->viewport()->height() - 1 - rows->offset());
  if (last < 0) last = first + table_->viewport()->height() / std::max(1, row_heights_[0]);
  first = std::max(0, first - 2);
  last = std::min(table_->rowCount() - 1, last + 2);
  for (int r = first; r <= last; ++r) {
    if (table_->cellWidget(r, 0)) continue;
    auto cells = make_cells(r);
    for (int c = 0; c < 6; ++c)
      if (cells[static_cast<std::size_t>(c)]) table_->setCellWidget(r, c, cells[static_cast<std::size_t>(c)]);
    built_rows_.push_back(r);
    fit_row(r);
  }
}

// Cell widgets are not measured by the header's resize modes: the text columns are, and
// each widget column by the cells of the rows whose texts are widest in it (its cells differ
// by nothing else), made for the measure and dropped.
void MyBotsView::measure_columns() {
  table_->resizeColumnsToContents();
  for (int c = 0; c < 6; ++c) natural_widths_[static_cast<std::size_t>(c)] = table_->columnWidth(c);
  if (rows_.empty()) {
    table_->resizeRowsToContents();
  } else {
    auto measure = [&](int row, std::initializer_list<int> columns) {
      auto cells = make_cells(row);
      int heights = 0;
      for (int c : columns) {
        QWidget* cell = cells[static_cast<std::size_t>(c)];
        if (!cell) continue;
        cell->ensurePolished();
        int w = std::max(natural_widths_[static_cast<std::size_t>(c)], cell->sizeHint().width() + 8);
        // Elided labels report no width to their layout: measure their whole text.
        for (auto* label : cell->findChildren<ElidedLabel*>()) {
          label->ensurePolished();
          w = std::max(w, std::min(label->sizeHint().width(), label->maximumWidth()) + 12 + 8);
        }
        natural_widths_[static_cast<std::size_t>(c)] = w;
        heights = std::max(heights, cell->sizeHint().height() + 8);
      }
      if (auto* name = cells[0]->findChild<BotNameLabel*>(QStringLiteral("botName"))) {
        name->ensurePolished();
        name_font_ = name->font();
        const QMargins m = cells[0]->layout()->contentsMargins();
        name_margins_ = m.left() + m.right();
      }
      for (QWidget* cell : cells) delete cell;
      return heights;
    };
    const int one_line = measure(0, {0, 1, 2, 3, 4, 5});
    row_heights_ = {one_line, one_line + QFontMetrics(name_font_).height()};
    // The widest name, description and type in the fonts their labels use.
    auto widest = [&](auto text_of, const QFont& font) {
      const QFontMetrics fm(font);
      int best = 0, at = 0;
      for (std::size_t r = 0; r < rows_.size(); ++r) {
        const int w = fm.horizontalAdvance(text_of(rows_[r]));
        if (w > best) best = w, at = static_cast<int>(r);
      }
      return at;
    };
    QFont small = name_font_;
    small.setPixelSize(12);
    small.setBold(false);
    QFont chip = name_font_;
    chip.setPixelSize(10);
    // The widest name, from the widths kept for the list before where it was there.
    const QFontMetrics name_fm(name_font_);
    const bool memo_holds = name_memo_font_ == name_font_.key();
    int widest_name = 0, widest_at = 0;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const QString name = qstr(rows_[r].name);
      const auto known = memo_holds ? name_memo_.constFind(name) : name_memo_.constEnd();
      const int w = known != name_memo_.constEnd() ? known->first : name_fm.horizontalAdvance(name);
      if (w > widest_name) widest_name = w, widest_at = static_cast<int>(r);
    }
    measure(widest_at, {0});
    measure(widest([](const Bot& b) { return qstr(b.description); }, small), {0});
    measure(widest([](const Bot& b) { return qstr(b.type); }, chip), {1});
  }
  // Schedule and next run may go onto two lines (the rows are two lines high for the
  // name and its description), so the name keeps room in a small window.
  table_->ensurePolished();
  const QFontMetrics fm(table_->font());
  for (int c : {2, 3}) {
    int one_line = 0, two_lines = 0;
    // Schedules and times repeat from row to row: each text is laid out once.
    QHash<QString, bool> seen;
    for (int r = 0; r < table_->rowCount(); ++r) {
      auto* item = table_->item(r, c);
      if (!item) continue;
      const QString t = item->text();
      if (seen.contains(t)) continue;
      seen.insert(t, true);
      const int whole = fm.horizontalAdvance(t);
      one_line = std::max(one_line, whole);
      int best = whole;
      for (int at = t.indexOf(QLatin1Char(' ')); at > 0; at = t.indexOf(QLatin1Char(' '), at + 1))
        best = std::min(best, std::max(fm.horizontalAdvance(t.left(at)), fm.horizontalAdvance(t.mid(at + 1))));
      two_lines = std::max(two_lines, best);
    }
    const auto i = static_cast<std::size_t>(c);
    const int padding = std::max(0, natural_widths_[i] - one_line);
    wrapped_widths_[i] = std::min(natural_widths_[i],
                                  std::max(two_lines + padding, table_->horizontalHeader()->sectionSizeHint(c)));
  }
}

void MyBotsView::add_texts(int row, const Bot& bot) {
  auto state = service_.state(bot.id);
  known_status_[bot.id] = state ? ShownRun{state->status, state->run_serial} : ShownRun{};
  auto* schedule = new QTableWidgetItem(schedule_text(bot));
  if (auto problems = schedule_fell_back(bot); !problems.empty())
    schedule->setToolTip(settings_fell_back_text(service_.store().bots_file(), problems).text());
  table_->setItem(row, 2, schedule);
  auto* next = new QTableWidgetItem(next_run_text(bot.next_run));
  if (bot.schedule_enabled && service_.store().held_for_owner(bot)) {
    // Another account's keys: it would only fail, so it waits for its owner.
    next->setText(tr_text("myBots.table.heldForOwner", "On hold until its owner signs in"));
    next->setToolTip(next_run_text(bot.next_run));
  }
  table_->setItem(row, 3, next);
}

std::array<QWidget*, 6> MyBotsView::make_cells(int row) {
  const Bot& bot = rows_[static_cast<std::size_t>(row)];
  auto state = service_.state(bot.id);
  auto kept = last_runs_.find(bot.id);
  const bots::BotExecution* last = kept == last_runs_.end() ? nullptr : &kept->second;
  std::array<QWidget*, 6> cells{};
  QWidget* parent = table_->viewport();

  auto* name_cell = new QWidget(parent);
  name_cell->hide();
  auto* nl = new QVBoxLayout(name_cell);
  nl->setContentsMargins(6, 6, 6, 6);
  nl->setSpacing(2);
  auto* name = new BotNameLabel(qstr(bot.name), name_cell);
  name->setObjectName(QStringLiteral("botName"));
  name->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: %1; background: transparent;")
                          .arg(color_hex("text_primary")));
  nl->addWidget(name);
  const QString desc = bot.description.empty() ? tr_text("myBots.table.noDescription", "No description") : qstr(bot.description);
  auto* d = new ElidedLabel(desc, name_cell);
  d->setMaximumWidth(300);
  d->setToolTip(desc);
  d->setStyleSheet(QStringLiteral("font-size: 12px; color: %1; background: transparent;").arg(color_hex("text_secondary")));
  nl->addWidget(d);
  cells[0] = name_cell;

  auto* type_cell = new QWidget(parent);
  type_cell->hide();
  auto* tl = new QHBoxLayout(type_cell);
  tl->setContentsMargins(6, 0, 6, 0);
  auto* chip = new QLabel(qstr(bot.type), type_cell);
  chip->setObjectName(QStringLiteral("typeChip"));
  chip->setProperty("fullText", qstr(bot.type));
  chip->setToolTip(qstr(bot.type));
  chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  QColor tint = color(QStringLiteral("accent_purple"));
  chip->setStyleSheet(QStringLiteral("font-size: 10px; font-weight: 700; color: %1; padding: 5px;"
                                     " border-radius: 4px; background: rgba(%2, %3, %4, 26);")
                          .arg(color_hex("text_primary"))
                          .arg(tint.red())
                          .arg(tint.green())
                          .arg(tint.blue()));
  tl->addWidget(chip, 0, Qt::AlignVCenter);
  tl->addStretch(1);
  cells[1] = type_cell;

  StatusLook look = !state && last ? kept_look(*last) : table_look(state);
  auto* status = new QWidget(parent);
  status->hide();
  auto* sl = new QHBoxLayout(status);
  sl->setContentsMargins(6, 0, 6, 0);
  auto* si = icon_label(look.icon, 16, QColor(look.color), status);
  si->setObjectName(QStringLiteral("statusIcon:") + qstr(bot.id));
  si->setToolTip(look.tip);
  sl->addWidget(si);
  sl->addStretch(1);
  cells[4] = status;
  cells[5] = actions_cell(bot, state);
  cells[5]->hide();
  return cells;
}

QWidget* MyBotsView::actions_cell(const Bot& bot, const std::optional<BotRunState>& state) {
  auto* cell = new QWidget(table_->viewport());
  auto* row = new QHBoxLayout(cell);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  const std::string id = bot.id;
  const bool active = state && state->active();
  auto name_it = [&](QToolButton* b, const char* action) {
    b->setObjectName(QString::fromLatin1(action) + QLatin1Char(':') + qstr(id));
    row->addWidget(b);
  };
  if (active) {
    auto* stop = icon_button(QStringLiteral("stop_circle"), kRed, tr_text("myBots.actions.stop", "Stop"), cell);
    connect(stop, &QToolButton::clicked, this, [this, id] { stop_bot(id); });
    name_it(stop, "stop");
  } else {
    auto* run = icon_button(QStringLiteral("play_arrow"), kGreen, tr_text("myBots.actions.run", "Run"), cell);
    connect(run, &QToolButton::clicked, this, [this, id] { run_bot(id); });
    name_it(run, "run");
  }
  {
    // Its place is kept while it is hidden, so no button moves when the first run shows it.
    const bool shown = state && viewing_ == id;
    auto* logs = icon_button(shown ? QStringLiteral("visibility_off") : QStringLiteral("visibility"),
                             shown ? kBlue : kGrey, tr_text("myBots.actions.viewLogs", "View logs"), cell);
    connect(logs, &QToolButton::clicked, this, [this, id] { view_bot_logs(id); });
    QSizePolicy keep = logs->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    logs->setSizePolicy(keep);
    if (state)
      name_it(logs, "logs");
    else {
      row->addWidget(logs);
      logs->hide();
    }
  }
  auto* load = icon_button(QStringLiteral("edit_note"), kBlue, tr_text("myBots.actions.loadWorkflow", "Open in editor"), cell);
  connect(load, &QToolButton::clicked, this, [this, id] { load_workflow(id); });
  name_it(load, "load");
  auto* edit = icon_button(QStringLiteral("edit"), kOrange, tr_text("myBots.actions.editSettings", "Edit settings"), cell);
  edit->setEnabled(!active);
  connect(edit, &QToolButton::clicked, this, [this, id] { edit_bot(id); });
  name_it(edit, "edit");
  auto* history = icon_button(QStringLiteral("history"), kGrey, tr_text("myBots.actions.history", "History"), cell);
  connect(history, &QToolButton::clicked, this, [this, id] { view_history(id); });
  name_it(history, "history");
  auto* del = icon_button(QStringLiteral("delete"), kRed, tr_text("myBots.actions.delete", "Delete"), cell);
  del->setEnabled(!active);
  connect(del, &QToolButton::clicked, this, [this, id] { delete_bot(id); });
  name_it(del, "delete");
  row->addStretch(1);
  return cell;
}

QToolButton* MyBotsView::row_button(const std::string& bot_id, const QString& action) const {
  // Only the rows shown now: replaced cell widgets linger until their deferred deletion.
  const QString name = action + QLatin1Char(':') + qstr(bot_id);
  for (int r = 0; r < table_->rowCount(); ++r)
    if (auto* cell = table_->cellWidget(r, 5))
      if (auto* b = cell->findChild<QToolButton*>(name)) return b;
  return nullptr;
}

// ---- the log panel ------------------------------------------------------------------------

void MyBotsView::refresh_logs_ui() {
  if (viewing_.empty())
    for (const auto& id : service_.bots_with_state())
      if (auto s = service_.state(id); s && s->active()) {
        viewing_ = id;
        break;
      }
  // Badge.
  auto* badge = log_status_->layout();
  while (auto* item = badge->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    delete item;
  }
  auto state = viewing_.empty() ? std::nullopt : service_.state(viewing_);
  badge_status_ = state ? std::optional(state->status) : std::nullopt;
  if (!state) {
    set_text(log_header_, viewing_.empty() ? tr_key("myBots.logs.noBotRunning", "No bot running")
                                          : tr_key("myBots.logs.noBotSelected", "No bot selected"));
    badge->addWidget(icon_label(QStringLiteral("info_outline"), 12, QColor(kGrey), log_status_));
    badge->addWidget(text(tr_key("myBots.logs.idle", "Idle"), 12, false, QStringLiteral("text_secondary"), log_status_));
    set_text(log_hint_, viewing_.empty() ? tr_key("myBots.logs.selectBot", "Run a bot to see its log here")
                                        : tr_key("myBots.logs.selectToView", "Select a bot to view its log"));
    log_list_->clear_run();
    log_list_->hide();
    log_hint_->show();
    fit_log_panel();
    return;
  }
  set_plain_text(log_header_, QStringLiteral("📋 ") + qstr(state->name));
  StatusLook look = table_look(state);
  if (state->active()) {
    badge->addWidget(icon_label(QStringLiteral("autorenew"), 16, QColor(kBlue), log_status_));
    badge->addWidget(text(tr_key("myBots.status.running", "Running") + QStringLiteral("..."), 12, false, kBlue, log_status_));
  } else {
    badge->addWidget(icon_label(look.icon, 16, QColor(look.color), log_status_));
    badge->addWidget(text(look.tip, 12, false, look.color, log_status_));
  }
  log_hint_->hide();
  log_list_->show();
  fit_log_panel();
  log_list_->show_run(*state);
}

QString MyBotsView::log_header_text() const { return log_header_->text(); }

QString MyBotsView::log_status_text() const {
  QStringList parts;
  for (auto* l : log_status_->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
    if (!l->text().isEmpty() && !l->text().startsWith(QChar(0xE000)) && l->font().family() != icon_font(12).family())
      parts << l->text();
  return parts.join(QLatin1Char(' '));
}

QStringList MyBotsView::log_lines() const {
  return log_list_->texts();
}

// ---- live changes -------------------------------------------------------------------------

// Whether the store holds other values than the row shows (a run stamps its last and next
// run; the scheduler and other writers move them too).
bool MyBotsView::row_differs_from_store(const std::string& bot_id) {
  auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Bot& b) { return b.id == bot_id; });
  auto stored = service_.store().get_bot(bot_id);
  if (row == rows_.end() || !stored) return row != rows_.end() || stored.has_value();
  const Bot& a = *row;
  const Bot& b = *stored;
  return a.name != b.name || a.description != b.description || a.type != b.type ||
         a.schedule_enabled != b.schedule_enabled || a.schedule_type != b.schedule_type ||
         a.schedule_value != b.schedule_value || a.schedule_interval_minutes != b.schedule_interval_minutes ||
         a.last_run != b.last_run || a.next_run != b.next_run || a.account != b.account;
}

void MyBotsView::flush_changes(std::vector<std::string> changed) {
  // One entry per new line arrives: look at each bot once (a state copy holds its lines).
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  bool table_dirty = false;
  bool viewed = false;
  std::optional<BotRunState> viewed_state;
  for (const auto& id : changed) {
    auto state = service_.state(id);
    // With no log viewed, the panel follows a run that starts (a scheduled one included).
    if (viewing_.empty() && state && state->active()) viewing_ = id;
    auto it = known_status_.find(id);
    const bool shown = it != known_status_.end() &&
                       (state ? it->second.status == state->status && it->second.serial == state->run_serial
                              : !it->second.status);
    if (!shown || (!table_dirty && row_differs_from_store(id))) table_dirty = true;
    if (id == viewing_) {
      viewed = true;
      viewed_state = std::move(state);
    }
  }
  if (viewed) {
    if (!viewed_state || table_dirty || badge_status_ != viewed_state->status)
      refresh_logs_ui();
    else
      log_list_->show_run(*viewed_state);  // only the new lines
  }
  if (table_dirty) refresh_bots();
}

// ---- row actions --------------------------------------------------------------------------

void MyBotsView::run_bot(const std::string& bot_id) {
  auto bot = service_.store().get_bot(bot_id);
  if (!bot) {
    refresh_bots();
    return;
  }
  if (auto s = service_.state(bot_id); s && s->active()) {
    SnackBar::show_message(this, qstr(bot->name) + tr_key("myBots.messages.alreadyRunning", " is already running!"), SnackKind::Warning);
    return;
  }
  std::optional<bots::Said> failure;
  try {
    failure = service_.check(bot->workflow_data);
  } catch (const std::exception& e) {
    log::consolef("[MyBots] Pre-run check error (run goes ahead): {}", e.what());
  }
  if (failure) {
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("validationDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    set_window_title(dialog, QStringLiteral("⚠️ ") + tr_key("myBots.dialogs.validationFailed", "Validation failed"));
    style_dialog(dialog);
    dialog->setFixedWidth(440);
    auto* col = new QVBoxLayout(dialog);
    col->setSpacing(10);
    auto* title = text(dialog->windowTitle(), 18, true, QStringLiteral("text_primary"), dialog);
    col->addWidget(title);
    // A label of the user's may be longer than the window: the message wraps inside a word
    // that does not fit and scrolls, so the buttons stay on the screen.
    auto* msg = new WrappingLabel(qstr(failure->shown), dialog);
    msg->setObjectName(QStringLiteral("validationMessage"));
    msg->setStyleSheet(QStringLiteral("font-size: 15px; color: %1; background: transparent;").arg(color("text_primary").name()));
    const QMargins margins = col->contentsMargins();
    col->addWidget(bounded_text_area(msg, dialog->width() - margins.left() - margins.right(),
                                     std::max(80, window()->height() - 240), dialog));
    auto* fix = text(tr_key("myBots.dialogs.correctConfig", "Correct the configuration in the editor and run again."), 12,
                     false, QStringLiteral("text_secondary"), dialog);
    fix->setWordWrap(true);
    col->addWidget(fix);
    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    auto* cancel = keyed<QPushButton>(tr_key("myBots.dialogs.cancel", "Cancel"), dialog);
    cancel->setFlat(true);
    cancel->setStyleSheet(QStringLiteral("color: %1; border: none; padding: 8px 14px;").arg(color_hex("text_secondary")));
    auto* edit = keyed<QPushButton>(tr_key("myBots.dialogs.editBot", "Edit Bot"), dialog);
    edit->setObjectName(QStringLiteral("editBotButton"));
    edit->setStyleSheet(raised_button_style(QStringLiteral("accent_purple")));
    actions->addWidget(cancel);
    actions->addWidget(edit);
    col->addLayout(actions);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(edit, &QPushButton::clicked, this, [this, dialog, bot_id] {
      dialog->accept();
      load_workflow(bot_id);
    });
    dialog->open();
    return;
  }
  // The first run (or a run after its risky content changed) shows what it will do.
  if (!service_.reviews().is_reviewed(bot_id, bot->workflow_data)) {
    if (!options_.confirm_risky(this, bot->workflow_data)) return;
    std::string error;
    if (!service_.reviews().accept(bot_id, bot->workflow_data, &error))
      log::consolef("[MyBots] Could not remember the review of {}: {}", bot->name, error);
  }
  viewing_ = bot_id;
  auto result = service_.start(bot_id);
  if (result.outcome == bots::StartOutcome::AlreadyRunning)
    SnackBar::show_message(this, qstr(bot->name) + tr_key("myBots.messages.alreadyRunning", " is already running!"), SnackKind::Warning);
  refresh_logs_ui();
  refresh_bots();
}

void MyBotsView::stop_bot(const std::string& bot_id) { service_.stop(bot_id); }

void MyBotsView::view_bot_logs(const std::string& bot_id) {
  viewing_ = bot_id;
  refresh_logs_ui();
  refresh_bots();
}

void MyBotsView::load_workflow(const std::string& bot_id) {
  auto bot = service_.store().get_bot(bot_id);
  if (!bot) return refresh_bots();  // removed by another writer: its row goes
  if (!nav_) {
    SnackBar::show_message(this, tr_key("myBots.messages.cannotNavigate", "Error: Cannot navigate to Workflow"), SnackKind::Error);
    return;
  }
  nav_->session_set(QStringLiteral("load_bot_id"), qstr(bot->id));
  nav_->session_set(QStringLiteral("load_bot_workflow_json"), qstr(bot->workflow_data.dump()));
  nav_->drop_cached_view(QStringLiteral("workflow"));
  const QString name = qstr(bot->name);
  nav_->switch_view(QStringLiteral("workflow"));
  SnackBar::show_message(this, tr_key("myBots.messages.loadingWorkflow", "Loading '{name}' workflow...").replace(QStringLiteral("{name}"), name),
                     SnackKind::Info);
}

void MyBotsView::edit_bot(const std::string& bot_id) {
  auto bot = service_.store().get_bot(bot_id);
  if (!bot) return refresh_bots();  // removed by another writer: its row goes
  QPointer<MyBotsView> self(this);
  SaveBotDialog::Options o;
  o.store = &service_.store();
  o.reviews = &service_.reviews();
  open_save_bot_dialog(this, bot->workflow_data, bot->id, [self](const std::string&) {
    if (self) self->refresh_bots();
  }, {}, o);
}

void MyBotsView::view_history(const std::string& bot_id) {
  auto records = service_.store().get_bot_history(bot_id, 50);
  Json stats = service_.store().get_bot_stats(bot_id);
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("historyDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const Tr title = tr_key("myBots.history.title", "📊 Execution History: %1").arg(qstr(bot_name(bot_id)));
  set_window_title(dialog, title);
  style_dialog(dialog);
  dialog->resize(840, 560);
  auto* col = new QVBoxLayout(dialog);
  col->setSpacing(20);
  col->addWidget(text(title, 18, true, QStringLiteral("text_primary"), dialog));

  auto* cards = new QHBoxLayout();
  cards->setSpacing(20);
  auto stat = [&](const char* key, const char* english, const QString& value, const char* ic, const char* fg) {
    auto* c = new QFrame(dialog);
    c->setObjectName(QStringLiteral("statCard"));
    c->setStyleSheet(QStringLiteral("#statCard { background: %1; border: 1px solid %2; border-radius: 8px; }")
                         .arg(color_hex("bg_card"), QString::fromLatin1(fg)));
    auto* l = new QVBoxLayout(c);
    l->setContentsMargins(10, 10, 10, 10);
    l->setSpacing(5);
    l->addWidget(icon_label(QString::fromLatin1(ic), 24, QColor(fg), c), 0, Qt::AlignHCenter);
    auto* v = text(value, 20, true, QStringLiteral("text_primary"), c);
    v->setObjectName(QStringLiteral("statValue:") + QString::fromLatin1(key));
    l->addWidget(v, 0, Qt::AlignHCenter);
    l->addWidget(text(tr_key(key, english), 10, false, QStringLiteral("text_secondary"), c), 0, Qt::AlignHCenter);
    cards->addWidget(c, 1);
  };
  auto num = [&](const char* k) { return stats.contains(k) ? qstr(stats[k].dump()) : QStringLiteral("0"); };
  QString rate = QStringLiteral("0");
  if (stats.contains("success_rate")) {
    const Json& r = stats["success_rate"];
    rate = r.is_number_float() ? qstr(fmt::format("{:.1f}", r.get<double>())) : qstr(r.dump());
  }
  stat("myBots.history.totalRuns", "Total Runs", num("total_runs"), "play_circle", kBlue);
  stat("myBots.history.success", "Success", num("success_count"), "check_circle", kGreen);
  stat("myBots.history.failed", "Failed", num("failed_count"), "error", kRed);
  stat("myBots.history.rate", "Success Rate", rate + QStringLiteral("%"), "trending_up", kPurple);
  col->addLayout(cards);

  auto* runs = new QTableWidget(0, 4, dialog);
  runs->setObjectName(QStringLiteral("historyTable"));
  set_header_labels(runs, {tr_key("myBots.history.startedAt", "Started"), tr_key("myBots.history.duration", "Duration"),
                                   tr_key("myBots.table.lastStatus", "Status"), tr_key("myBots.history.summary", "Summary")});
  runs->verticalHeader()->hide();
  runs->setEditTriggers(QAbstractItemView::NoEditTriggers);
  runs->setSelectionMode(QAbstractItemView::NoSelection);
  runs->horizontalHeader()->setStretchLastSection(true);
  runs->setStyleSheet(QStringLiteral("QTableWidget { background: transparent; border: none; color: %1; font-size: 12px; }"
                                     "QHeaderView::section { background: transparent; color: %2; border: none;"
                                     " border-bottom: 1px solid %3; padding: 6px 4px; }")
                          .arg(color_hex("text_primary"), color_hex("text_secondary"), color_hex("bg_hover")));
  if (records.empty()) {
    runs->setRowCount(1);
    runs->setSpan(0, 0, 1, 4);
    auto* item = new QTableWidgetItem;
    set_item_text(item, tr_key("myBots.history.noHistory", "No runs yet"));
    item->setForeground(color(QStringLiteral("text_secondary")));
    runs->setItem(0, 0, item);
  } else {
    runs->setRowCount(static_cast<int>(records.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      const int row = static_cast<int>(i);
      auto start = parse_iso(r.started_at);
      QString started = start ? qstr(format_local(*start, "%Y-%m-%d %H:%M:%S")) : qstr(r.started_at);
      Tr duration;
      if (!r.finished_at) {
        duration = tr_key("myBots.status.running", "Running") + QStringLiteral("...");
      } else {
        auto end = parse_iso(*r.finished_at);
        if (!start || !end) {
          started = qstr(r.started_at);
          duration = Tr::plain(QStringLiteral("N/A"));
        } else {
          duration = Tr::plain(duration_text(std::chrono::duration<double>(*end - *start).count()));
        }
      }
      runs->setItem(row, 0, new QTableWidgetItem(started));
      auto* took = new QTableWidgetItem;
      set_item_text(took, duration);
      runs->setItem(row, 1, took);
      const RecordLook look = record_look(r);
      auto* st = new QTableWidgetItem(icon(look.icon, 16, QColor(look.color)), QString());
      set_item_text(st, look.text);
      runs->setItem(row, 2, st);
      const Tr summary = summary_text(r);
      auto* sum = new QTableWidgetItem;
      set_item_text(sum, summary);
      sum->setToolTip(summary.text());
      runs->setItem(row, 3, sum);
    }
  }
  runs->resizeColumnsToContents();
  col->addWidget(runs, 1);
  auto* close = keyed<QPushButton>(tr_key("myBots.history.close", "Close"), dialog);
  close->setStyleSheet(raised_button_style(QStringLiteral("accent_purple")));
  connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  col->addWidget(close, 0, Qt::AlignRight);
  dialog->open();
}

void MyBotsView::delete_bot(const std::string& bot_id) {
  auto bot = service_.store().get_bot(bot_id);
  if (!bot) return refresh_bots();  // removed by another writer: its row goes
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("deleteDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  set_window_title(dialog, tr_key("myBots.dialogs.confirmDelete", "Delete bot?"));
  style_dialog(dialog);
  auto* col = new QVBoxLayout(dialog);
  col->addWidget(text(tr_key("myBots.dialogs.confirmDelete", "Delete bot?"), 18, true, QStringLiteral("text_primary"), dialog));
  auto* msg = text(tr_key("myBots.dialogs.deleteMessage", "Delete \"{name}\"? Its run history is kept.")
                       .replace(QStringLiteral("{name}"), qstr(bot->name)),
                   14, false, QStringLiteral("text_primary"), dialog);
  msg->setWordWrap(true);
  col->addWidget(msg);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = keyed<QPushButton>(tr_key("myBots.dialogs.cancel", "Cancel"), dialog);
  cancel->setObjectName(QStringLiteral("cancelDelete"));
  cancel->setFlat(true);
  cancel->setDefault(true);
  cancel->setStyleSheet(QStringLiteral("color: %1; border: none; padding: 8px 14px;").arg(color_hex("text_secondary")));
  auto* del = keyed<QPushButton>(tr_key("myBots.dialogs.deleteBtn", "Delete"), dialog);
  del->setObjectName(QStringLiteral("confirmDelete"));
  del->setFlat(true);
  del->setStyleSheet(QStringLiteral("color: %1; border: none; padding: 8px 14px; font-weight: 600;").arg(kRed));
  actions->addWidget(cancel);
  actions->addWidget(del);
  col->addLayout(actions);
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(del, &QPushButton::clicked, this, [this, dialog, bot_id] {
    std::string error;
    service_.store().delete_bot(bot_id, &error);
    service_.reviews().forget(bot_id);
    dialog->accept();
    if (!error.empty())
      SnackBar::show_message(this, tr_key("myBots.messages.deleteError", "Error deleting bot: ") + qstr(error), SnackKind::Error);
    refresh_bots();
  });
  dialog->open();
}

}  // namespace calderix::ui
