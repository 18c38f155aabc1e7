/*
 * Shows a splash first, then swaps in the real interface: start() arms a timer, init_app() runs
 * the factory when it fires, and the widget it returns becomes the current page of a stacked
 * layout. If the factory fails, the splash stays current and shows the reason. Closing the window
 * asks the shell first, unless the event filter has already seen the application's Quit event and
 * set quitting_.
 */
#include "ui/app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config.h"
#include "core/util/log.h"
#include "ui/app/mosswick_app.h"
#include "ui/components/widgets.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

Splash::Splash(QWidget* parent) : QWidget(parent) {
  setObjectName("splash");
  // A QWidget subclass does not paint a style sheet background without this attribute; the #splash
  // rule below finds the widget by its object name.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#splash { background: %1; } QLabel { background: transparent; }").arg(color_hex("bg_dark")));
  auto* col = new QVBoxLayout(this);
  col->setSpacing(0);
  col->addStretch(1);
  auto* logo = new QLabel(this);
  logo->setPixmap(logo_pixmap(120, 14));
  logo->setFixedSize(120, 120);
  col->addWidget(logo, 0, Qt::AlignHCenter);
  col->addSpacing(10);
  progress_ = new QProgressBar(this);
  // Equal minimum and maximum make the bar a busy indicator, since the length of the start is not
  // known.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(200, 4);
  progress_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                          "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                               .arg(color_hex("bg_card"), color_hex("accent_purple")));
  col->addWidget(progress_, 0, Qt::AlignHCenter);
  col->addSpacing(10);
  auto* name = new QLabel(QStringLiteral("Calderix"), this);
  name->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: bold; color: %1;").arg(color_hex("text_primary")));
  col->addWidget(name, 0, Qt::AlignHCenter);
  auto* version = new QLabel(QStringLiteral("v") + QString::fromLatin1(config::APP_VERSION), this);
  version->setObjectName("splashVersion");
  version->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(color_hex("text_secondary")));
  col->addWidget(version, 0, Qt::AlignHCenter);
  failure_ = new QLabel(this);
  failure_->setObjectName("splashFailure");
  failure_->setWordWrap(true);
  failure_->setAlignment(Qt::AlignCenter);
  failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  failure_->setMaximumWidth(600);
  failure_->setStyleSheet(QStringLiteral("font-size: 14px; color: %1; margin-top: 16px;").arg(color_hex("error")));
  failure_->hide();
  col->addWidget(failure_, 0, Qt::AlignHCenter);
  col->addStretch(1);
}

void Splash::show_failure(const QString& what) {
  progress_->hide();
  set_text(failure_, tr_key("errors.startFailed", "Calderix could not start: ") + what);
  failure_->show();
}

// isHidden() tests the label's own hidden state, so the text is returned even while the window
// around it is not on screen.
QString Splash::failure_text() const { return failure_->isHidden() ? QString() : failure_->text(); }

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  setObjectName("mainWindow");
  setWindowTitle(QStringLiteral("Calderix v") + QString::fromLatin1(config::APP_VERSION));
  const QString icon_file = QString::fromStdString((config::assets_dir() / "icon.ico").string());
  if (QFile::exists(icon_file)) setWindowIcon(QIcon(icon_file));
  else setWindowIcon(QIcon(logo_pixmap(64, 12)));
  setMinimumSize(1000, 700);
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#mainWindow { background: %1; }").arg(color_hex("bg_dark")));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  splash_ = new Splash(this);
  stack_->addWidget(splash_);
  // The program's own quit (a signal, the last step of shutdown) closes the window without
  // asking: it is seen here before the application closes its windows.
  qApp->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The event is only noted, not consumed: the base call below lets it go on to the application.
  if (watched == qApp && event->type() == QEvent::Quit) quitting_ = true;
  return QWidget::eventFilter(watched, event);
}

void MainWindow::start(AppFactory make_app, int delay_ms) {
  // With this as the timer's context, a window destroyed before the delay ends is never called
  // back. The factory is moved into the lambda because start() returns before it is used.
  QTimer::singleShot(delay_ms, this, [this, make_app = std::move(make_app)] { init_app(make_app); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Before init_app() succeeds, or after it failed, app_ holds no shell, so the cast gives null
  // and the window closes without a question.
  auto* shell = qobject_cast<MosswickApp*>(app_.data());
  // quitting_ is tested first, so a quit under way never reaches confirm_leaving().
  if (!quitting_ && shell && !shell->confirm_leaving(/*closing=*/true)) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

// Runs from a timer, so exceptions are caught here and not let out into the event loop; each
// failure path returns with the splash still current.
void MainWindow::init_app(const AppFactory& make_app) {
  QWidget* app = nullptr;
  try {
    app = make_app(this);
  } catch (const std::exception& e) {
    log::consolef("[App] Could not build the main window: {}", e.what());
    splash_->show_failure(QString::fromUtf8(e.what()));
    return;
  } catch (...) {
    splash_->show_failure(QStringLiteral("unknown error"));
    return;
  }
  if (!app) {
    splash_->show_failure(QStringLiteral("no main control"));
    return;
  }
  app_ = app;
  stack_->addWidget(app);
  // The splash stays in the window, hidden.
  stack_->setCurrentWidget(app);
  // Reached only on success, once app_ is set and the new page is current, so receivers find the
  // window complete.
  emit app_ready(app);
}

}  // namespace calderix::ui
