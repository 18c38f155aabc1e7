#pragma once
// The window: title "Calderix v<version>", icon, minimum 1000 x 700, the splash until the
// main control is built (at least the given delay), then the main control. A main control
// that cannot be built leaves its failure on the splash instead of a splash that never ends.
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QStackedLayout;

namespace calderix::ui {

class Splash : public QWidget {
  Q_OBJECT
 public:
  explicit Splash(QWidget* parent = nullptr);
  void show_failure(const QString& what);
  QString failure_text() const;

 private:
  QProgressBar* progress_;
  QLabel* failure_;
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  using AppFactory = std::function<QWidget*(QWidget* parent)>;

  explicit MainWindow(QWidget* parent = nullptr);
  // Builds the main control `delay_ms` after the event loop runs.
  void start(AppFactory make_app, int delay_ms = 500);

  Splash* splash() const { return splash_; }
  QWidget* app() const { return app_; }

 signals:
  void app_ready(QWidget* app);

 protected:
  // Closing the window asks first when the studio holds unsaved or running work; the
  // program's own quit does not.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void init_app(const AppFactory& make_app);

  QStackedLayout* stack_;
  Splash* splash_;
  QPointer<QWidget> app_;
  bool quitting_ = false;
};

}  // namespace calderix::ui
