/*
 * Shows the risky nodes of a workflow as a scrolling list of titles and texts and turns the user's
 * answer into a bool. The dialog and its widgets live on the stack of one call, whose nested event
 * loop blocks the caller until a button or a close ends it. The blocks are built by a separate
 * function that needs just a column and a parent, so another dialog can show the same list. Before
 * it opens, the dialog measures its wrapped texts and limits its size by the window beneath.
 */
#include "ui/components/risky_review_dialog.h"

#include <algorithm>

#include <QDialog>
#include <QFontMetrics>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

void add_risky_node_blocks(QVBoxLayout* column, QWidget* parent, const std::vector<workflow::RiskyNode>& nodes) {
  for (const auto& n : nodes) {
    // QLabel guesses whether its text is rich text, so tags in a title or reason are escaped to
    // appear as characters instead of being applied as markup.
    auto* head = new QLabel(QStringLiteral("⚠️ %1 — %2").arg(qstr(n.title).toHtmlEscaped(), qstr(n.reason).toHtmlEscaped()),
                            parent);
    head->setObjectName(QStringLiteral("riskyNodeTitle"));
    head->setWordWrap(true);
    // A name with nowhere to wrap (a generated one may be anything) must not widen the
    // column past the view: the code boxes below it would run off its right edge.
    head->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    head->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: #FDE68A;"));
    column->addWidget(head);
    auto* detail = new QPlainTextEdit(qstr(n.detail.empty() ? std::string("-") : n.detail), parent);
    detail->setObjectName(QStringLiteral("riskyNodeDetail"));
    // The boxes share one object name; this property tells which node a box belongs to.
    detail->setProperty("node_id", qstr(n.node_id));
    detail->setReadOnly(true);
    // Without wrapping, one line of the text is one line on screen, which the height computed
    // below counts on; longer lines scroll sideways.
    detail->setLineWrapMode(QPlainTextEdit::NoWrap);
    detail->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    detail->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #0F172A; color: #E2E8F0; border: 1px solid #334155;"
                                         " border-radius: 6px; font-size: 11px; padding: 4px; }"));
    // Line breaks plus one, at most 12: "a\nb\nc" has two breaks and gets 3 lines, a text of 30
    // lines gets 12 and scrolls, and an empty one gets 1 for its "-".
    int lines = std::min(12, static_cast<int>(std::count(n.detail.begin(), n.detail.end(), '\n')) + 1);
    // With a line spacing of 14 pixels, 3 lines make 14 * 3 + 28 = 70.
    detail->setFixedHeight(QFontMetrics(detail->font()).lineSpacing() * lines + 28);
    column->addWidget(detail);
  }
}

bool confirm_risky_nodes(QWidget* parent, const std::vector<workflow::RiskyNode>& nodes, const QString& title,
                         const QString& accept_text, const QString& reject_text) {
  if (nodes.empty()) return true;
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("riskyReviewDialog"));
  dialog.setModal(true);
  dialog.setWindowTitle(title);
  dialog.setMinimumWidth(520);
  dialog.setStyleSheet(QStringLiteral(
      "QDialog { background: #1E293B; } QLabel { color: #E2E8F0; }"
      "QScrollBar:vertical { background: #0F172A; width: 8px; } QScrollBar::handle:vertical { background: #334155;"
      " border-radius: 4px; min-height: 30px; } QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"));
  auto* col = new QVBoxLayout(&dialog);
  col->setContentsMargins(20, 20, 20, 16);
  col->setSpacing(10);
  auto* heading = new QLabel(title, &dialog);
  heading->setWordWrap(true);
  heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
  col->addWidget(heading);
  auto* intro = keyed<QLabel>(tr_key("workflow.riskyIntro",
                                   "These nodes run code or programs, write files, send requests or drive the "
                                   "browser. Read what each one will do:"), &dialog);
  intro->setWordWrap(true);
  intro->setStyleSheet(QStringLiteral("font-size: 12px; color: #94A3B8;"));
  col->addWidget(intro);

  auto* scroll = new QScrollArea(&dialog);
  // The body takes the width of the view, so the titles wrap to it.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  body->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* list = new QVBoxLayout(body);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(6);
  add_risky_node_blocks(list, body, nodes);
  // Takes up spare height below the last block, which keeps a short list at the top.
  list->addStretch(1);
  scroll->setWidget(body);
  col->addWidget(scroll, 1);

  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* reject = new QPushButton(button_text(reject_text), &dialog);
  reject->setObjectName(QStringLiteral("riskyReject"));
  auto* accept = new QPushButton(button_text(accept_text), &dialog);
  accept->setObjectName(QStringLiteral("riskyAccept"));
  // A push button in a dialog becomes the default one when it gets the focus; with this off, the
  // refusing button keeps that role even after a Tab to this one.
  accept->setAutoDefault(false);
  accept->setStyleSheet(QStringLiteral("QPushButton { background: #EF4444; color: white; border: none; border-radius: 6px;"
                                       " padding: 8px 16px; }"));
  reject->setStyleSheet(QStringLiteral("QPushButton { background: #334155; color: white; border: none; border-radius: 6px;"
                                       " padding: 8px 16px; }"));
  reject->setDefault(true);
  QObject::connect(reject, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(accept, &QPushButton::clicked, &dialog, &QDialog::accept);
  row->addWidget(reject);
  row->addWidget(accept);
  col->addLayout(row);
  // Sized for what its texts wrap to at the width it opens with, and never larger than the
  // window it opens over: the list scrolls, the buttons stay below it whatever a generated
  // workflow holds.
  // The studio's window, not a dialog the review opens from (the assistant's is small).
  QWidget* over = parent ? parent->window() : nullptr;
  while (over && over->parentWidget()) over = over->parentWidget()->window();
  const QSize room = over && over->isVisible() ? over->size() : dialog.screen()->availableSize();
  // At least the minimum width, more if the contents ask for it, then cut to the room: a hint of
  // 610 over a window 560 wide gives 560.
  const int width = std::min(std::max(dialog.minimumWidth(), dialog.sizeHint().width()), room.width());
  // A minimum just for measuring, 110 per node plus 20 up to 420: two nodes ask for 240, four for
  // 420. It has to be set before the height is computed, or the list would hardly count in it.
  scroll->setMinimumHeight(std::min(420, 110 * static_cast<int>(nodes.size()) + 20));
  const int height = std::min(col->totalHeightForWidth(width), room.height());
  // Lowered again once the height is known, so that a window with little room squeezes the list
  // and not the buttons.
  scroll->setMinimumHeight(std::min(120, scroll->minimumHeight()));
  dialog.resize(width, height);
  reject->setFocus();
  // Closing the window or pressing Escape ends as a rejection too, so both return false.
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace calderix::ui
