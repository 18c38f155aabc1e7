#include "ui/components/io_pool.h"

#include <QCoreApplication>
#include <QPointer>

namespace calderix::ui {

QThreadPool& io_pool() {
  // Owned by the application object, which waits for running calls when it goes; made
  // again should anything ask after that.
  static QPointer<QThreadPool> pool;
  if (!pool) {
    pool = new QThreadPool(QCoreApplication::instance());
    pool->setObjectName(QStringLiteral("calderixIoPool"));
    pool->setMaxThreadCount(kIoPoolThreads);
    // Idle threads go after a while; a burst of calls brings them back.
    pool->setExpiryTimeout(30'000);
  }
  return *pool;
}

}  // namespace calderix::ui
