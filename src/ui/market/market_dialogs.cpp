/*
 * Builds the marketplace's window-modal dialogs and prepares documents for the install review and
 * for publishing. make_market_dialog lays out three empty, named rows; the other helpers look
 * those rows up by name, so they need a dialog that came from it. inform and ask fill such a
 * dialog, open it and return at once, and the answer to ask arrives later through its callback.
 * confirm_install_review instead hands the decision back as its return value.
 */
#include "ui/market/market_dialogs.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/risky_review_dialog.h"
#include "ui/components/retranslate.h"
#include "workflow/review/risky_nodes.h"
#include "workflow/review/secret_scrubber.h"

namespace calderix::ui {

// The object name goes into the style's # selector, so background and border apply to the dialog
// itself and not to the widgets inside it; it has to be usable as a style sheet id. The dialog
// deletes itself on close, so a pointer kept past that point dangles.
QDialog* make_market_dialog(QWidget* parent, const QString& object_name) {
  auto* d = new QDialog(parent);
  d->setObjectName(object_name);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowModality(Qt::WindowModal);
  d->setStyleSheet(QStringLiteral("QDialog#%1 { background: %2; border: 1px solid %3; }")
                       .arg(object_name, color_hex("bg_card"), color_hex("bg_hover")));
  auto* col = new QVBoxLayout(d);
  col->setContentsMargins(24, 20, 24, 16);
  col->setSpacing(14);
  auto* title = new QHBoxLayout();
  title->setObjectName(QStringLiteral("dialogTitleRow"));
  title->setSpacing(10);
  col->addLayout(title);
  auto* content = new QVBoxLayout();
  content->setObjectName(QStringLiteral("dialogContent"));
  content->setSpacing(8);
  col->addLayout(content, 1);
  auto* actions = new QHBoxLayout();
  actions->setObjectName(QStringLiteral("dialogActions"));
  actions->setSpacing(8);
  // The leading stretch pushes the buttons to the right edge, in the order they are added.
  actions->addStretch(1);
  col->addLayout(actions);
  return d;
}

namespace {
// findChild also searches nested layouts. It returns null for a dialog built elsewhere, and the
// title helpers use the result directly, so the dialog must come from make_market_dialog.
QHBoxLayout* title_row(QDialog* d) { return d->findChild<QHBoxLayout*>(QStringLiteral("dialogTitleRow")); }
}  // namespace

QVBoxLayout* dialog_content(QDialog* d) { return d->findChild<QVBoxLayout*>(QStringLiteral("dialogContent")); }
QHBoxLayout* dialog_actions(QDialog* d) { return d->findChild<QHBoxLayout*>(QStringLiteral("dialogActions")); }

void dialog_title(QDialog* d, const QString& text, const QString& color_key) {
  d->setWindowTitle(text);
  auto* l = text_label(text, 18, QFont::Bold, color_key, d);
  l->setObjectName(QStringLiteral("dialogTitle"));
  l->setWordWrap(true);
  title_row(d)->addWidget(l, 1);
}

void add_success_title(QDialog* d, const QString& text) {
  d->setWindowTitle(text);
  title_row(d)->addWidget(icon_label(QStringLiteral("check_circle"), 40, color("success"), d));
  auto* l = text_label(text, 20, QFont::Bold, QStringLiteral("success"), d);
  l->setObjectName(QStringLiteral("dialogTitle"));
  title_row(d)->addWidget(l, 1);
}

void add_ok_button(QDialog* d) {
  auto* ok = make_primary_button(tr_key("common.ok", "OK"), d);
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setMinimumSize(80, 34);
  QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
  dialog_actions(d)->addWidget(ok);
}

void inform(QWidget* parent, const QString& object_name, const QString& title, const QString& message,
            const QString& title_color) {
  auto* d = make_market_dialog(parent, object_name);
  d->setMinimumWidth(380);
  dialog_title(d, title, title_color);
  auto* msg = text_label(message, 13, QFont::Normal, QStringLiteral("text_secondary"), d);
  msg->setObjectName(QStringLiteral("dialogMessage"));
  msg->setWordWrap(true);
  dialog_content(d)->addWidget(msg);
  add_ok_button(d);
  d->open();
}

void ask(QWidget* parent, const QString& object_name, const QString& title, const QString& message,
         const QString& yes_text, const QString& no_text, std::function<void(bool)> done) {
  auto* d = make_market_dialog(parent, object_name);
  d->setMinimumWidth(380);
  dialog_title(d, title, QStringLiteral("text_primary"));
  auto* msg = text_label(message, 13, QFont::Normal, QStringLiteral("text_secondary"), d);
  msg->setObjectName(QStringLiteral("dialogMessage"));
  msg->setWordWrap(true);
  dialog_content(d)->addWidget(msg);
  auto* no = make_text_button(no_text, QStringLiteral("text_secondary"), d);
  no->setObjectName(QStringLiteral("noButton"));
  auto* yes = make_primary_button(yes_text, d);
  yes->setObjectName(QStringLiteral("yesButton"));
  yes->setMinimumSize(90, 34);
  // Enter has to refuse: an auto-default button takes over as the default when it gets the focus,
  // so yes gives that up and no is made the default.
  yes->setAutoDefault(false);
  no->setDefault(true);
  QObject::connect(no, &QPushButton::clicked, d, &QDialog::reject);
  QObject::connect(yes, &QPushButton::clicked, d, &QDialog::accept);
  // finished also fires when the dialog is dismissed with Escape or its close button. That arrives
  // as a rejection, so done gets false there just as for the no button.
  QObject::connect(d, &QDialog::finished, d, [done = std::move(done)](int result) { done(result == QDialog::Accepted); });
  dialog_actions(d)->addWidget(no);
  dialog_actions(d)->addWidget(yes);
  d->open();
}

bool confirm_install_review(QWidget* parent, const market::Json& document) {
  const auto risky = workflow::scan_risky_nodes(document);
  return confirm_risky_nodes(parent, risky,
                             tr_text("marketplace.reviewTitle", "This workflow runs code, commands or web requests"),
                             tr_text("marketplace.install", "Install"),
                             tr_text("marketplace.dontInstall", "Don't install"));
}

// The scrub returns a new document and leaves the bot's own one as it was, so the upload form can
// compare the two.
market::Json scrub_for_publishing(const market::Json& document) {
  workflow::ScrubOptions options;
  options.key_like_names = true;
  return workflow::scrub_secrets(document, options);
}

}  // namespace calderix::ui
