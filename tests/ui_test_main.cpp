// Screens need a QApplication, the studio's own; tests run on the offscreen platform. The
// process-wide credential store is an in-memory one until a test brings another.
#include <gtest/gtest.h>

#include "fakes/memory_secrets.h"
#include "ui/app/studio_application.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                   : qgetenv("QT_QPA_PLATFORM"));
  calderix::ui::StudioApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  calderix::testing::use_memory_secret_store();
  return RUN_ALL_TESTS();
}
