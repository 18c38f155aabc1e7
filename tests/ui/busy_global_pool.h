#pragma once
// Qt's own pool held busy, as a slow server would hold it on a one-CPU machine: one thread,
// taken until the guard goes. Work the studio queued there would wait just as long.
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace calderix::ui::testing_support {

class BusyGlobalPool {
 public:
  BusyGlobalPool() : release_(std::make_shared<std::atomic<bool>>(false)) {
    QThreadPool* pool = QThreadPool::globalInstance();
    old_max_ = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    pool->start([release = release_] {
      while (!*release) QThread::msleep(2);
    });
  }
  ~BusyGlobalPool() {
    *release_ = true;
    QThreadPool::globalInstance()->waitForDone();
    QThreadPool::globalInstance()->setMaxThreadCount(old_max_);
  }
  BusyGlobalPool(const BusyGlobalPool&) = delete;
  BusyGlobalPool& operator=(const BusyGlobalPool&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> release_;
  int old_max_ = 1;
};

}  // namespace calderix::ui::testing_support
