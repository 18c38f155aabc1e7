#include "ui/components/io_pool.h"

#include <QCoreApplication>

namespace calderix::ui {

QThreadPool& io_pool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool(QCoreApplication::instance());
    p->setObjectName(QStringLiteral("calderixIoPool"));
    p->setMaxThreadCount(kIoPoolThreads);
    // Idle threads go after a while; a burst of calls brings them back.
    p->setExpiryTimeout(30'000);
    return p;
  }();
  return *pool;
}

}  // namespace calderix::ui
