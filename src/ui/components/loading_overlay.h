#pragma once
// A translucent cover with a spinner and a message, laid over a busy area (e.g. a list
// while it reloads). The owner shows and hides it; it tracks its parent's size.
#include <QWidget>

#include "ui/components/tr.h"

class QLabel;
class QTimer;

namespace calderix::ui {

class LoadingOverlay : public QWidget {
  Q_OBJECT
 public:
  // The message is an interface text kept with its label (or a plain one).
  explicit LoadingOverlay(QWidget* parent = nullptr, const Tr& message = Tr::plain(QStringLiteral("Loading...")));
  QString message() const;
  void set_message(const Tr& message);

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
