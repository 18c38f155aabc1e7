#pragma once
// The studio's own threads for blocking I/O started from the screens (account server,
// update server, Gemini, Firebase). Qt paints and loads images on
// QThreadPool::globalInstance(), which has one thread per core: a slow server holding
// those threads froze the window on a one- or two-core machine. Blocking calls from the UI
// go here instead, never to the global instance.
#include <QThreadPool>

namespace calderix::ui {

// Enough threads that a few slow servers never queue a quick call behind them.
inline constexpr int kIoPoolThreads = 16;

// The process-wide pool, made on first use (from the UI thread) and owned by the
// application object, which waits for running calls when it ends.
QThreadPool& io_pool();

}  // namespace calderix::ui
