#include "ui/components/widgets.h"

#include <QAction>
#include <QComboBox>
#include <QApplication>
#include <QEnterEvent>
#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config.h"
#include "ui/components/theme.h"

namespace calderix::ui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
  setTextFormat(Qt::PlainText);
  setText(text);
  setToolTip(text);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }
QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(full_), fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  QColor fg = palette().color(QPalette::WindowText);
  p.setPen(fg);
  const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width());
  p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}


ClickableFrame::ClickableFrame(QWidget* parent) : QFrame(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void ClickableFrame::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void ClickableFrame::mouseReleaseEvent(QMouseEvent* event) {
  const bool was = pressed_;
  pressed_ = false;
  event->accept();
  if (was && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
}

void ClickableFrame::enterEvent(QEnterEvent* event) {
  QFrame::enterEvent(event);
  emit hovered(true);
}

void ClickableFrame::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  emit hovered(false);
}

namespace {

QString field_style() {
  return QStringLiteral(
             "QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
             " padding: 0 12px; font-size: 14px; }"
             "QLineEdit:focus { border: 1px solid %4; }"
             "QLineEdit:disabled { color: %3; }")
      .arg(color_hex("bg_primary"), color_hex("text_primary"), color_hex("text_muted"),
           color_hex("accent_purple"));
}

}  // namespace

QLineEdit* make_text_field(const QString& label, QWidget* parent) {
  auto* f = new QLineEdit(parent);
  f->setPlaceholderText(label);
  f->setAccessibleName(label);
  f->setMinimumHeight(44);
  f->setStyleSheet(field_style());
  return f;
}

QLineEdit* make_password_field(const QString& label, QWidget* parent) {
  auto* f = make_text_field(label, parent);
  f->setEchoMode(QLineEdit::Password);
  auto* reveal = f->addAction(icon("VISIBILITY", 18, color("text_secondary")), QLineEdit::TrailingPosition);
  reveal->setObjectName("revealAction");
  reveal->setCheckable(true);
  QObject::connect(reveal, &QAction::toggled, f, [f, reveal](bool on) {
    f->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
    reveal->setIcon(icon(on ? "VISIBILITY_OFF" : "VISIBILITY", 18, color("text_secondary")));
  });
  return f;
}

QPushButton* make_primary_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none;"
                                  " border-radius: 6px; font-size: 14px; font-weight: 600; }"
                                  "QPushButton:hover { background: #8b5cf6; }"
                                  "QPushButton:disabled { background: %2; color: %3; }")
                       .arg(color_hex("accent_purple"), color_hex("bg_hover"), color_hex("text_secondary")));
  return b;
}

QPushButton* make_text_button(const QString& text, const QString& color_key, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setFlat(true);
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                  " padding: 2px 4px; font-size: 13px; }"
                                  "QPushButton:hover { text-decoration: underline; background: transparent; }"
                                  "QPushButton:disabled { color: %2; }")
                       .arg(color(color_key).name(), color_hex("text_muted")));
  return b;
}

void add_dropdown_arrow(QComboBox* combo) {
  auto* lay = new QHBoxLayout(combo);
  lay->setContentsMargins(0, 0, 4, 0);
  lay->addStretch(1);
  auto* arrow = icon_label("EXPAND_MORE", 18, color("text_secondary"), combo);
  arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
  lay->addWidget(arrow);
}

QWidget* make_scroll_page(QWidget* screen) {
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(screen);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* page = new QWidget;
  scroll->setWidget(page);
  return page;
}

QComboBox* make_dark_combo(int width, QWidget* parent) {
  auto* c = new QComboBox(parent);
  if (width > 0) c->setFixedWidth(width);
  c->setFixedHeight(36);
  c->setStyleSheet(QStringLiteral("QComboBox { background: %1; color: #ffffff; border: 1px solid %2; border-radius: 6px;"
                                  " padding: 0 28px 0 10px; font-size: 13px; }"
                                  "QComboBox:focus { border-color: %3; }"
                                  "QComboBox::drop-down { border: none; width: 0; }"
                                  "QComboBox QAbstractItemView { background: %1; color: #ffffff;"
                                  " selection-background-color: %4; border: 1px solid %2; }")
                       .arg(color_hex("bg_primary"), color_hex("text_muted"), color_hex("accent_purple"),
                            color_hex("bg_hover")));
  add_dropdown_arrow(c);
  return c;
}

void add_card_shadow(QWidget* widget) {
  auto* shadow = new QGraphicsDropShadowEffect(widget);
  shadow->setBlurRadius(15);
  shadow->setOffset(0, 1);
  shadow->setColor(color("#4d000000"));
  widget->setGraphicsEffect(shadow);
}

QPixmap logo_pixmap(int size, int corner_radius) {
  QPixmap out = transparent_pixmap(size);
  const qreal dpr = out.devicePixelRatio();
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (corner_radius > 0) {
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), corner_radius, corner_radius);
    p.setClipPath(clip);
  }
  const QString file = QString::fromStdString((config::assets_dir() / "logo.png").string());
  QPixmap logo;
  if (QFile::exists(file) && logo.load(file)) {
    QPixmap scaled = logo.scaled(QSize(size, size) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(dpr);
    const QSizeF s = scaled.deviceIndependentSize();
    p.drawPixmap(QPointF((size - s.width()) / 2, (size - s.height()) / 2), scaled);
  } else {
    QLinearGradient g(0, 0, size, size);
    g.setColorAt(0, color("accent_purple"));
    g.setColorAt(1, color("accent_blue"));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    p.setFont(icon_font(int(size * 0.62)));
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, icon_ligature("MOVIE_FILTER"));
  }
  return out;
}

SnackBar::SnackBar(QWidget* host) : QFrame(host), label_(new QLabel(this)), timer_(new QTimer(this)) {
  setObjectName("snackBar");
  setStyleSheet(QStringLiteral("#snackBar { background: %1; border: 1px solid %2; border-radius: 8px; }"
                               "QLabel { color: %3; font-size: 14px; background: transparent; }")
                    .arg(color_hex("bg_card"), color_hex("bg_hover"), color_hex("text_primary")));
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(16, 12, 16, 12);
  lay->addWidget(label_);
  timer_->setSingleShot(true);
  timer_->setInterval(4000);
  connect(timer_, &QTimer::timeout, this, &QWidget::hide);
  host->installEventFilter(this);
}

SnackBar* SnackBar::show_message(QWidget* host, const QString& text) {
  auto* bar = host->findChild<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
  if (!bar) bar = new SnackBar(host);
  bar->label_->setText(text);
  bar->place();
  bar->show();
  bar->raise();
  bar->timer_->start();
  return bar;
}

QString SnackBar::text() const { return label_->text(); }

void SnackBar::place() {
  adjustSize();
  QWidget* host = parentWidget();
  const int w = std::min(std::max(sizeHint().width(), 320), std::max(host->width() - 48, 200));
  resize(w, sizeHint().height());
  move((host->width() - w) / 2, host->height() - height() - 24);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QFrame::eventFilter(watched, event);
}

}  // namespace calderix::ui
