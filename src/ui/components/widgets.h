#pragma once
// Small building blocks shared by the screens: plain and elided labels, a clickable
// container, themed text fields, buttons and dialogs, cards, the logo and the snack bar.
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QString>

#include <functional>

#include "ui/components/snack_kind.h"
#include "ui/components/tr.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;

namespace calderix::ui {

// One line of text cut off with an ellipsis to the width it gets.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  QString full_text() const { return full_; }
  // Another whole text (and tooltip), as the constructor sets it.
  void set_full_text(const QString& text);
  // Where the text gives way (the end by default; the middle keeps what tells paths apart).
  void set_elide_mode(Qt::TextElideMode mode);
  // A shorter form shown (and cut as the mode says) when the whole text does not fit.
  void set_short_text(const QString& text);
  // The text as drawn at the label's width now.
  QString shown_text() const;
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString full_;
  // The whole text's width in the font it was measured in: layouts ask for it at each pass.
  mutable int full_width_ = -1;
  mutable QFont full_width_font_;
  // What shown_text() gave at a width (in that font): each paint asks again.
  mutable int shown_room_ = -1;
  mutable QFont shown_font_;
  mutable QString shown_;
  Qt::TextElideMode mode_ = Qt::ElideRight;
  QString short_;
};

// A plain text that may hold a word longer than its line (a name of 3,000 letters with no
// space): it wraps between words, and inside a word only where the word does not fit, and
// asks for the height that takes at its width.
class WrappingLabel : public QLabel {
  Q_OBJECT
 public:
  explicit WrappingLabel(const QString& text, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// `label` in a frameless area no taller than `max_height` that scrolls the rest into view (the
// buttons under a message stay on the screen however long it is), as tall as the label is at
// `width` when it fits.
QWidget* bounded_text_area(WrappingLabel* label, int width, int max_height, QWidget* parent);

// A container that reports a left click (press and release inside it).
class ClickableFrame : public QFrame {
  Q_OBJECT
 public:
  explicit ClickableFrame(QWidget* parent = nullptr);
 signals:
  void clicked();
  void hovered(bool inside);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool pressed_ = false;
};

// Text field of the sign-in and registration forms: size 14, fill bg_primary, border
// text_muted, focused border accent_purple; the label shows as the placeholder.
QLineEdit* make_text_field(const QString& label, QWidget* parent = nullptr);
// The same, masked, with an eye action that reveals and hides the text.
QLineEdit* make_password_field(const QString& label, QWidget* parent = nullptr);
// Masks a field and gives it the eye action ("revealAction") that reveals and hides it.
void add_reveal_action(QLineEdit* field);

// A field of 2 to 4 lines for pasted credentials, masked like a password field until its
// eye button ("revealButton") reveals it. text() is the real text whatever is shown.
class MaskedTextEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit MaskedTextEdit(QWidget* parent = nullptr);
  QString text() const { return real_; }
  void set_text(const QString& text);
  bool revealed() const { return revealed_; }
  void set_revealed(bool on);
 signals:
  void text_edited(const QString& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void on_changed();
  void show_text();
  void fit_height();

  QString real_;
  QString shown_;  // what the document holds now (bullets while masked)
  bool revealed_ = false;
  bool updating_ = false;
  QToolButton* eye_ = nullptr;
};

// White text on accent_purple, bg_hover while disabled, corner radius 6.
QPushButton* make_primary_button(const QString& text, QWidget* parent = nullptr);
// A flat text button in a theme colour.
QPushButton* make_text_button(const QString& text, const QString& color_key, QWidget* parent = nullptr);
// The theme's drop-down arrow (expand_more in text_secondary) at the right end of a combo
// box, in place of the native one (hidden, unless the combo's style sheet styles its own
// drop-down).
void add_dropdown_arrow(QComboBox* combo);
// A dark combo box (height 36, bg_primary, text_muted border, accent_purple when focused)
// with the theme's arrow; a width of 0 or less leaves the width to the layout.
QComboBox* make_dark_combo(int width, QWidget* parent);
// A screen's page that scrolls vertically when taller than `screen`: `screen` gets a
// zero-margin layout holding a frameless scroll area, whose resizable page is returned.
QWidget* make_scroll_page(QWidget* screen);
// Shadow of the cards: blur 15, colour #4d000000.
void add_card_shadow(QWidget* widget);
// A rounded panel in bg_card named `name` (its style sheet's selector); `border_key`, a
// COLORS key or "#rrggbb", draws a 1 px border.
QFrame* card(const QString& name, int radius, QWidget* parent = nullptr, const QString& border_key = {});

// A theme colour key of COLORS or a "#rrggbb" text, as a CSS rgba() with the given alpha.
QString css_rgba(const QString& key_or_hex, int alpha = 255);
// A plain-text label on a transparent background in a pixel size, weight (QFont::Weight)
// and colour (a COLORS key or hex); an empty colour keeps the inherited one.
QLabel* text_label(const QString& text, int pixel_size, int weight = QFont::Normal, const QString& color = {},
                   QWidget* parent = nullptr);

// Background, text colour and field looks of a modal dialog in the studio's dark theme.
void style_dialog(QDialog* dialog);
// A raised button in a colour (a COLORS key or "#rrggbb") with white text.
QString raised_button_style(const QString& background);

// logo.png from the assets folder scaled into size x size; a drawn mark when the file is
// missing so the shell never shows an empty box.
QPixmap logo_pixmap(int size, int corner_radius = 0);

// A short message at the bottom of `host` that hides itself after a few seconds. The
// shown bar carries the object name "snackBar".
class SnackBar : public QFrame {
  Q_OBJECT
 public:
  // The one way a screen shows a short message, in its kind's colour. Null when there is no host.
  // An interface text (a Tr) follows a change of language while the bar shows it.
  static SnackBar* show_message(QWidget* host, const Tr& text, SnackKind kind = SnackKind::Plain);
  // `prefix` and the file's whole path; a click on the bar opens the file's folder
  // through `open_folder` (null: the system's file manager).
  static SnackBar* show_file(QWidget* host, const Tr& prefix, const QString& path,
                             std::function<void(const QString& folder)> open_folder = {});
  // The folder a click opens; empty when the bar shows no file.
  QString folder() const { return folder_; }
  QString text() const;
  // The kind of the last message.
  SnackKind kind() const { return kind_; }
  // The bar of `host`, null before its first message.
  static SnackBar* of(const QWidget* host);
  // The last message shown on `host`, kept after the bar hides; empty before any.
  static QString last_text(const QWidget* host);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  explicit SnackBar(QWidget* host);
  void place();
  QLabel* label_;
  QTimer* timer_;
  QString folder_;
  SnackKind kind_ = SnackKind::Plain;
  std::function<void(const QString&)> open_folder_;
};

}  // namespace calderix::ui
