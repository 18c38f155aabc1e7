/*
 * Joins three outside sources to the Qt event loop: translated texts for Qt itself, quit signals
 * and escaped exceptions. A signal travels as one byte from on_quit_signal() through quit_pipe to
 * the notifier set up in quit_on_signals(), which then leaves the loop from ordinary code. Events
 * pass through notify(), and what a handler throws ends in report(), which logs first and then
 * shows at most one message.
 */
#include "ui/app/studio_application.h"

#include <QEvent>
#include <QMessageBox>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "core/util/error.h"
#include "core/util/log.h"
#include "ui/components/file_dialog_list.h"
#include "ui/components/qt_texts.h"
#include "ui/components/texts.h"
#include "ui/components/wheel_guard.h"

namespace calderix::ui {

StudioApplication::StudioApplication(int& argc, char** argv) : QApplication(argc, argv) {
  installTranslator(new LocaleQtTranslator(this));
}

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};
// File-level because a signal handler gets no context pointer. -1 means not created yet, which is
// what quit_on_signals() tests.
int quit_pipe[2] = {-1, -1};

// Only async-signal-safe calls: the signal's number into the pipe, and the default
// disposition back, so a second signal during the shutdown ends the process.
void on_quit_signal(int sig) {
  // The handler can interrupt code that is about to read errno after a failed call, so the value
  // is put back at the end.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(quit_pipe[1], &byte, 1);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s : kQuitSignals) ::sigaction(s, &dfl, nullptr);
  errno = saved;
}

}  // namespace

void StudioApplication::quit_on_signals() {
  if (quit_pipe[0] >= 0) return;
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and the draining loop below
  // ends once the pipe is empty. Close-on-exec keeps the pipe out of programs the studio starts.
  if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::write("Studio", log::Level::Error, "Cannot watch for quit signals: no pipe");
    return;
  }
  auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [notifier] {
    unsigned char sig = 0;
    while (::read(quit_pipe[0], &sig, 1) == 1) {
    }
    notifier->setEnabled(false);
    log::consolef("[App] {} received, closing", sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM");
    QCoreApplication::quit();
  });
  // Installed last, when the pipe and the notifier exist. A signal that comes before exec() leaves
  // its byte in the pipe, and the notifier fires once the loop runs.
  struct sigaction sa{};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kQuitSignals) ::sigaction(s, &sa, nullptr);
}

bool StudioApplication::notify(QObject* receiver, QEvent* event) {
  try {
    // True ends the matter here: the receiver does not get this event through the normal delivery
    // below.
    if (redirect_passing_wheel(receiver, event)) return true;
    speak_in_file_dialog(receiver, event);
    return QApplication::notify(receiver, event);
  } catch (const Error& e) {
    report(receiver, e.what(), error_kind_name(e.kind()));
  } catch (const std::exception& e) {
    report(receiver, e.what(), "exception");
  } catch (...) {
    report(receiver, "unknown exception", "exception");
  }
  return false;
}

void StudioApplication::report(QObject* receiver, const std::string& what, const char* kind) {
  const std::string where = receiver ? receiver->metaObject()->className() : "no receiver";
  log::write("Studio", log::Level::Error,
             fmt::format("Unhandled error ({}) in an event handler of {}: {}", kind, where, log::escape_control(what)));
  // One message at a time: a handler that throws on every paint must not pile up windows;
  // the log keeps every one.
  if (message_) return;
  const QString text = tr_text("errors.unexpected",
                               "An action stopped with an error: {error}\nThe studio keeps running; the log has "
                               "the details.")
                           .replace(QStringLiteral("{error}"), qstr(what));
  auto* box = new QMessageBox(QMessageBox::Critical, tr_text("errors.unexpectedTitle", "Something went wrong"), text,
                              QMessageBox::Ok, activeWindow());
  // Closing deletes the box, which sets the QPointer message_ to null and so lets the next error
  // show a message.
  box->setAttribute(Qt::WA_DeleteOnClose);
  message_ = box;
  // open() returns at once, whereas exec() would run a nested event loop inside notify().
  box->open();
}

}  // namespace calderix::ui
