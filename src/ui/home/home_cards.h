#pragma once
// The dashboard's building blocks: figure, update, notification, recent-bot and
// quick-action cards, section titles, and the manifest's icon and colour tables.
// Texts that come from the update manifest or the bot store are shown as plain text.
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

#include <string>

#include "ui/components/widgets.h"

#include "ui/components/tr.h"

namespace calderix::ui::home {

inline constexpr int kTintAlpha = 0x1A;
inline constexpr int kBannerAlpha = 0x20;

// A one-line figure shown whole: the font shrinks to the width the card gives it (down to
// a third of its size) instead of the text being cut at both ends.
class FitLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The font the text is drawn in at the current width.
  QFont fitted_font() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The manifest's notification icon and colour names, and an update tag's colour.
QString notification_icon(const std::string& name);       // Material ligature
QString notification_color(const std::string& name);      // COLORS key
QString tag_color(const std::string& tag);                // COLORS key

// Figure card: icon box, value, label. `value_label` receives the value's label.
QFrame* stat_card(const Tr& label, const QString& icon, const QString& color, QLabel** value_label,
                  QWidget* parent = nullptr);
QFrame* update_card(const Tr& title, const Tr& date, const Tr& description,
                    const QString& tag, QWidget* parent = nullptr);
QFrame* notification_card(const Tr& title, const Tr& message, const QString& icon,
                          const QString& color, QWidget* parent = nullptr);
QFrame* recent_bot_card(const QString& name, const QString& description, const QString& run_count,
                        QWidget* parent = nullptr);
QFrame* no_bots_card(const Tr& text, QWidget* parent = nullptr);
QWidget* section_title(const QString& icon, const Tr& text, QWidget* parent = nullptr);

// A card with an icon and a label whose border lights up while the pointer is over it.
class QuickActionCard : public QFrame {
  Q_OBJECT
 public:
  QuickActionCard(const QString& icon, const Tr& label, const QString& color, QWidget* parent = nullptr);
  QString label() const { return label_; }
  bool hovered() const { return hovered_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void restyle();
  QString label_;
  bool hovered_ = false;
};

}  // namespace calderix::ui::home
