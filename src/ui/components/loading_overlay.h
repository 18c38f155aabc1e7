#pragma once
// A translucent cover with a spinner and a message, laid over a busy area (e.g. a list
// while it reloads). The owner shows and hides it; it tracks its parent's size.
#include <QWidget>

class QLabel;
class QTimer;

namespace calderix::ui {

class LoadingOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit LoadingOverlay(QWidget* parent = nullptr, const QString& message = QStringLiteral("Loading..."));
  QString message() const;
  void set_message(const QString& message);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  class Ring;
  Ring* ring_;
  QLabel* label_;
};

}  // namespace calderix::ui
