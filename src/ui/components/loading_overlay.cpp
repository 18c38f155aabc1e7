/*
 * Covers the parent widget with a tint, a turning ring and a message. An event filter on the
 * parent keeps the cover at the parent's size, and the show and hide events start and stop the
 * ring, so its timer runs only while the overlay is shown. The message goes through the label,
 * which is also where message() reads it from.
 */
#include "ui/components/loading_overlay.h"
#include "ui/components/retranslate.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace calderix::ui {

// A progress ring 60 x 60, stroke 4, that turns while visible.
class LoadingOverlay::Ring : public QWidget {
 public:
  explicit Ring(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setFixedSize(60, 60);
    timer_->setInterval(16);
    connect(timer_, &QTimer::timeout, this, [this] {
      // 6 degrees every 16 ms makes a full turn in 60 ticks, a little under a second.
      angle_ = (angle_ + 6) % 360;
      update();
    });
  }
  void start() { timer_->start(); }
  void stop() { timer_->stop(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor("#3B82F6"), 4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // Inset by half the stroke, so the 4 wide line stays inside the 60 x 60 widget instead of
    // being cut at its edges.
    QRectF r(2, 2, width() - 4, height() - 4);
    // Qt counts arcs in sixteenths of a degree, counter-clockwise, so the negated angle turns the
    // ring clockwise; the 270 degree span leaves a quarter open, which makes the turning visible.
    p.drawArc(r, -angle_ * 16, 270 * 16);
  }

 private:
  QTimer* timer_;
  int angle_ = 0;
};

LoadingOverlay::LoadingOverlay(QWidget* parent, const Tr& message)
    : QWidget(parent), ring_(new Ring(this)), label_(keyed<QLabel>(message, this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  auto* col = new QVBoxLayout(this);
  col->setSpacing(20);
  col->addStretch();
  col->addWidget(ring_, 0, Qt::AlignHCenter);
  QFont f = label_->font();
  f.setPixelSize(16);
  f.setBold(true);
  label_->setFont(f);
  label_->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  label_->setAlignment(Qt::AlignCenter);
  col->addWidget(label_, 0, Qt::AlignHCenter);
  col->addStretch();
  if (parent) {
    // A child gets no event when its parent is resized, so the overlay watches the parent's
    // events.
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
  raise();
}

QString LoadingOverlay::message() const { return label_->text(); }
void LoadingOverlay::set_message(const Tr& message) { set_text(label_, message); }

bool LoadingOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void LoadingOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor("#1E293B99"));  // alpha-first, as Qt reads eight digits
}

void LoadingOverlay::showEvent(QShowEvent* e) {
  if (parentWidget()) setGeometry(parentWidget()->rect());
  // Siblings created or raised since the last showing would otherwise lie above the cover.
  raise();
  ring_->start();
  QWidget::showEvent(e);
}

void LoadingOverlay::hideEvent(QHideEvent* e) {
  ring_->stop();
  QWidget::hideEvent(e);
}

}  // namespace calderix::ui
