#pragma once
// Clicks a button of the studio's leave question (sign-out, close) whenever it opens and
// remembers what it said; with another dialog name, of that question (a screen's question
// before replacing its work, "replaceConfirmDialog").
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

namespace calderix::ui::testing_support {

struct LeaveAnswer {
  int asked = 0;
  QString text;  // "title|message"
  QStringList buttons;
  QStringList labels;  // the buttons' texts, in the same order
  QString button;
  QString dialog;
  QString shot;  // with CALDERIX_SCREENSHOT_DIR set: the question is saved as <shot>.png
  QTimer timer;
  explicit LeaveAnswer(QString b, QString d = QStringLiteral("leaveConfirmDialog")) : button(std::move(b)), dialog(std::move(d)) {
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box->objectName() != dialog) return;
      ++asked;
      text = box->windowTitle() + "|" + box->text();
      buttons.clear();
      labels.clear();
      for (auto* b : box->buttons()) {
        buttons << b->objectName();
        labels << b->text();
      }
      if (const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR"); !dir.isEmpty() && !shot.isEmpty())
        box->grab().save(dir + "/" + shot + ".png");
      if (auto* b = box->findChild<QAbstractButton*>(button)) b->click();
    });
    timer.start();
  }
};

}  // namespace calderix::ui::testing_support
