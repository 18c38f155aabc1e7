#pragma once
// Buttons shared by the subtitle screen and the studio dialog.
#include <QColor>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTextDocument>

#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/retranslate.h"

namespace calderix::ui::subtitle_kit {

// A cue's text as its field holds it. toPlainText() turns no-break spaces into spaces, so a
// cue only opened ("Bonjour\u00A0!") would change; breaks of either kind are line feeds.
inline QString cue_text(const QPlainTextEdit* edit) {
  QString t = edit->document()->toRawText();
  t.replace(QChar::ParagraphSeparator, u'\n');
  t.replace(QChar::LineSeparator, u'\n');
  return t;
}

// An icon without a frame that lights up under the pointer.
inline QPushButton* flat_icon_button(const QString& icon_name, const QString& tip, const QColor& fg, int size = 18) {
  auto* b = new QPushButton;
  b->setIcon(icon(icon_name, size, fg));
  b->setIconSize(QSize(size, size));
  b->setToolTip(tip);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;padding:3px;}"
                                  "QPushButton:hover{background:rgba(255,255,255,0.08);border-radius:6px;}"));
  return b;
}

// White text on `bg`, greyed while disabled.
inline QPushButton* filled_button(const QString& text, const QString& bg, const QString& icon_name = {}) {
  auto* b = new QPushButton(button_text(text));
  if (!icon_name.isEmpty()) b->setIcon(icon(icon_name, 18, QColor("#ffffff")));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:8px;padding:7px 12px;}"
                                  "QPushButton:disabled{background:#3a3a4a;color:#888;}")
                       .arg(bg));
  return b;
}

inline QPushButton* filled_button(const Tr& text, const QString& bg, const QString& icon_name = {}) {
  auto* b = filled_button(text.text(), bg, icon_name);
  set_text(b, text);
  return b;
}

}  // namespace calderix::ui::subtitle_kit
