#pragma once
// The studio's application object. An exception that escapes a slot or an event handler is
// logged and shown in a message instead of ending the process: the action that threw is
// lost, the studio and its unsaved work are not.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include <string>

namespace calderix::ui {

class StudioApplication : public QApplication {
  Q_OBJECT

 public:
  StudioApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // SIGTERM, SIGINT and SIGHUP quit the event loop (a self-pipe read by a socket notifier),
  // so the one shutdown after exec() runs. A second signal during that shutdown ends the
  // process at once. Called once, by main.
  void quit_on_signals();

  // The message currently shown for an escaped exception, or null.
  QMessageBox* error_message() const { return message_; }

 private:
  void report(QObject* receiver, const std::string& what, const char* kind);

  QPointer<QMessageBox> message_;
};

}  // namespace calderix::ui
