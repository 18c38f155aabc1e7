// What escapes a slot or an event handler: logged, shown once in a message, and the studio
// goes on delivering events.
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "core/util/error.h"
#include "core/util/log.h"
#include "ui/app/studio_application.h"

namespace calderix::ui {
namespace {

bool wait_for(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ready() && std::chrono::steady_clock::now() < end) QTest::qWait(5);
  return ready();
}

TEST(StudioApplication, AnExceptionEscapingASlotIsLoggedShownAndTheStudioRuns) {
  auto* app = qobject_cast<StudioApplication*>(qApp);
  ASSERT_NE(app, nullptr) << "the tests run under the studio's application object";
  log::Capture cap;
  QWidget window;
  window.resize(300, 200);
  auto* button = new QPushButton(QStringLiteral("Go"), &window);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] {
    ++clicks;
    throw Error::internal("the disk went away");
  });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // A user's click whose slot throws.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(cap.contains("Unhandled error (internal) in an event handler of QPushButton: the disk went away"))
      << cap.text();
  ASSERT_TRUE(wait_for([&] { return app->error_message() && app->error_message()->isVisible(); }));
  QMessageBox* box = app->error_message();
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Something went wrong"));
  EXPECT_TRUE(box->text().contains(QStringLiteral("An action stopped with an error: the disk went away")))
      << box->text().toStdString();

  // A queued call that throws something else while the message is up: logged, no second window.
  QTimer::singleShot(0, &window, [] { throw std::out_of_range("row 7 is gone"); });
  ASSERT_TRUE(wait_for([&] { return cap.contains("row 7 is gone"); })) << cap.text();
  EXPECT_TRUE(cap.contains("Unhandled error (exception) in an event handler of"));
  EXPECT_EQ(app->error_message(), box);

  // Closed by the user, the message goes; events are still delivered, and the next failure
  // gets a message of its own.
  box->accept();
  ASSERT_TRUE(wait_for([&] { return app->error_message() == nullptr; }));
  bool delivered = false;
  QTimer::singleShot(0, &window, [&] { delivered = true; });
  EXPECT_TRUE(wait_for([&] { return delivered; }));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 2);
  ASSERT_TRUE(wait_for([&] { return app->error_message() != nullptr; }));
  app->error_message()->accept();
  EXPECT_TRUE(wait_for([&] { return app->error_message() == nullptr; }));
}

}  // namespace
}  // namespace calderix::ui
