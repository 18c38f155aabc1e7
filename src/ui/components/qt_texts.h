#pragma once
// Qt's own dialogs (the file dialog's "Look in:", its Open and Cancel, the file list's
// headings) in the studio's language. Qt ships no Vietnamese for them, so their few texts
// come from the studio's locale files, section "qt": context, then Qt's English text.
#include <QTranslator>

namespace calderix::ui {

class LocaleQtTranslator : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* source_text, const char* disambiguation = nullptr,
                    int n = -1) const override;
  bool isEmpty() const override { return false; }
};

}  // namespace calderix::ui
