#include "ui/app/studio_application.h"

#include <QEvent>
#include <QMessageBox>

#include <exception>

#include <fmt/format.h>

#include "core/util/error.h"
#include "core/util/log.h"
#include "ui/components/texts.h"

namespace calderix::ui {

StudioApplication::StudioApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool StudioApplication::notify(QObject* receiver, QEvent* event) {
  try {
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
  box->setAttribute(Qt::WA_DeleteOnClose);
  message_ = box;
  box->open();
}

}  // namespace calderix::ui
