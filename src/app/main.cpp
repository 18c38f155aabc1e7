// Program entry: the shared services first, the local API second, the window third and the
// main control last, behind the splash.
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#include "app/allocator.h"
#include "core/api/api_server.h"
#include "core/api/port_file.h"
#include "core/auth/auth_service.h"
#include "studio/bots/bot_manager.h"
#include "studio/bots/bot_run_service.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/media/media_probe.h"
#include "core/media/media_tools.h"
#include "core/sheets/firebase_config.h"
#include "core/util/cancel.h"
#include "core/util/file_replace.h"
#include "core/util/held_temp.h"
#include "core/util/log.h"
#include "core/util/log_file.h"
#include "core/util/process.h"
#include "core/util/process_lock.h"
#include "ui/settings/settings_dialog.h"
#include "ui/app/main_window.h"
#include "ui/app/mosswick_app.h"
#include "ui/app/studio_application.h"
#include "ui/components/io_pool.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "workflow/custom_nodes/custom_node.h"
#include "workflow/node_registry.h"

namespace {

// The toolkit's own messages below warnings are dropped; the rest go to the process log.
void qt_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  using calderix::log::Level;
  Level level;
  switch (type) {
    case QtDebugMsg:
    case QtInfoMsg: return;
    case QtWarningMsg: level = Level::Warning; break;
    case QtCriticalMsg: level = Level::Error; break;
    default: level = Level::Critical; break;
  }
  calderix::log::write("Qt", level, message.toStdString());
}

// One studio per folder runs the scheduled bots: the first one holds this lock for its life.
// A second studio in the same folder runs none and says so (two schedulers ran every bot
// twice and overwrote each other's history).
bool take_scheduler_lock() {
  static std::unique_ptr<calderix::ProcessLock> held;
  std::string error;
  held = calderix::ProcessLock::try_take(calderix::config::cache_dir() / "scheduler.lock", &error);
  if (held) return true;
  if (!error.empty()) {
    // Without a lock file nothing tells: run the bots as before.
    calderix::log::consolef("[BotManager] {}; scheduled bots run without the one-studio check", error);
    return true;
  }
  return false;
}

void start_scheduler() {
  calderix::bots::bot_manager().set_runner_callback(calderix::bots::bot_run_service().runner());
  calderix::bots::bot_manager().start_scheduler(60);
}

// Nothing answers on the folder's port (refused): the studio that served it is gone.
bool api_port_free() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(calderix::api::get_api_port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// A studio left without the scheduler or the local API (another studio in the folder had
// them) looks again every few seconds and takes each over once that studio is gone.
class TakeOver {
 public:
  explicit TakeOver(QObject* parent) : timer_(new QTimer(parent)) {
    timer_->setInterval(3000);
    QObject::connect(timer_, &QTimer::timeout, [this] { retry(); });
  }
  void want_scheduler() {
    scheduler_ = true;
    timer_->start();
  }
  void want_api() {
    api_ = true;
    timer_->start();
  }

 private:
  void retry() {
    using namespace calderix;
    if (scheduler_ && take_scheduler_lock()) {
      scheduler_ = false;
      log::console("[BotManager] The studio that ran the scheduled bots in this folder is gone; this one runs them now");
      // From the files as they are now: the bots the studio before this one ran (their next
      // runs), and every bot added or changed since this one started.
      bots::bot_manager().reload_from_disk();
      bots::bot_manager().mark_interrupted_runs();
      start_scheduler();
    }
    if (api_ && api_port_free() && api::api_server_manager().start()) {
      api_ = false;
      log::consolef("[API Server] The studio that served port {} is gone; this one serves it now",
                    api::api_server_manager().port());
    }
    if (!scheduler_ && !api_) timer_->stop();
  }
  QTimer* timer_;
  bool scheduler_ = false;
  bool api_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace calderix;
  config::init_from_executable(argc > 0 ? argv[0] : nullptr);
  // Every file of the studio lies beside it, whatever folder it was started from.
  std::string folder_error;
  const bool in_own_folder = config::work_in_base_dir(&folder_error);
  (void)config::cache_dir();  // created when missing, before anything reads or writes in it

  // Shared single instances; none of them needs the window. The Firebase configuration is a
  // process-wide store that the main control fills with the saved settings.
  log::configure();
  // The log and the local API's access lines are also kept in files, bounded in size.
  log::add_studio_log_files(config::cache_dir() / "logs");
  // What a studio killed during a download or merge left half-written.
  media::remove_abandoned_outputs();
  if (!in_own_folder) log::consolef("[App] {}; files addressed relative to the working folder land there", folder_error);
  api::api_app();
  (void)api::api_server_manager();
  workflow::load_startup_custom_types(workflow::NodeRegistry::instance());
  (void)bots::bot_manager();
  qInstallMessageHandler(qt_messages);
  log::set_level("Qt", log::Level::Warning);

  // Binds before the window exists, so the local API answers while the splash shows.
  api::start_api_server_background();

  // Qt's GStreamer media backend crashes when an element it expects is missing (a plain
  // Debian 12 lacks some); the studio needs ffmpeg anyway, so the ffmpeg backend is the default.
  if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  ui::StudioApplication app(argc, argv);
  app.quit_on_signals();
  QApplication::setOrganizationName(QStringLiteral("Calderix"));
  QApplication::setApplicationName(QStringLiteral("Calderix"));

  i18n::init();
  ui::apply_dark_theme(app);

  ui::MainWindow window;
  // Without a window manager (a bare X server) maximising does nothing: fill the screen.
  if (QScreen* screen = QGuiApplication::primaryScreen()) window.setGeometry(screen->availableGeometry());
  window.showMaximized();
  QElapsedTimer splash_shown;
  splash_shown.start();

  // The saved session's token comes from the credential store, which may wait on a locked or
  // new keyring's prompt: it is read on a worker while the splash shows. The main control and
  // the scheduled bots (which use the account's keys) start once it is read.
  TakeOver take_over_folder(&app);
  TakeOver* take_over = &take_over_folder;
  if (!api::api_server_manager().is_running()) take_over->want_api();
  QPointer<ui::MainWindow> shown(&window);
  auto session_read = std::make_shared<std::atomic<bool>>(false);
  // What killed exports left: their work folders in the temporary folder, and their
  // temporary files in the cache folder, where merged voice-overs go unless the user picks
  // another (in any other folder the next export into it removes them).
  // The cache is the studio's own: there an older build's unheld temporary names are ours too.
  add_studio_folder(config::cache_dir());
  ui::io_pool().start([] {
    media::remove_stale_work_folders();
    remove_stale_temps_beside(config::cache_dir());
  });
  ui::io_pool().start([shown, splash_shown, session_read, take_over] {
    (void)auth::AuthService::instance();
    session_read->store(true);
    QMetaObject::invokeMethod(
        qApp,
        [shown, splash_shown, take_over] {
          if (!shown) return;
          // Scheduled bots run through the same run service as My Bots' Run, whether or not
          // that screen exists; runs whose time passed while the studio was closed start at
          // the first cycle.
          if (take_scheduler_lock()) {
            start_scheduler();
          } else {
            log::console("[BotManager] Another Calderix in this folder runs the scheduled bots; this one runs none");
            take_over->want_scheduler();
            auto* box = new QMessageBox(
                QMessageBox::Information, QStringLiteral("Calderix"),
                ui::tr_text("errors.schedulerElsewhere",
                            "Another Calderix is open in this folder and runs the scheduled bots. This window "
                            "runs no scheduled bots; runs you start here still work."),
                QMessageBox::Ok, shown);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
          }
          shown->start(
              [](QWidget* parent) -> QWidget* {
                ui::MosswickApp::Options options;
                options.set_firebase_config = [](std::optional<std::string> api_key, std::optional<std::string> url) {
                  sheets::set_firebase_config(api_key, url);
                };
                options.open_settings = [](QWidget* owner, const std::function<auth::UserPtr()>& user) {
                  ui::open_settings_dialog(owner, user);
                };
                return new ui::MosswickApp(std::move(options), parent);
              },
              static_cast<int>(std::max<qint64>(0, 500 - splash_shown.elapsed())));
        },
        Qt::QueuedConnection);
  });

  const int code = app.exec();
  // Calls still queued for a closed window are dropped; running ones end within their
  // own time-outs while the application object waits for them.
  ui::io_pool().clear();
  bots::bot_manager().stop_scheduler();
  // In this order: the runs are cancelled first (so no later node runs after a step whose
  // child program is ended, and the record says the studio was closed), then every outside
  // call in flight (a silent server must not hold the process), then the child programs (a
  // merge the local API started, a node's ffmpeg), so what waits on them fails at once and
  // removes its half-written output before the process goes.
  bots::bot_run_service().cancel_for_close();
  studio_closing().cancel();
  process::end_all(std::chrono::seconds(8));
  bots::bot_manager().set_runner_callback({});
  bots::bot_run_service().shutdown();
  api::api_server_manager().shutdown();
  // The screens read and write keys on the I/O pool, and a sign-out removes its token on a
  // thread of its own: a keyring prompt nobody answers holds such a call until its time-out,
  // which a closing studio does not wait for.
  if (!session_read->load() || !ui::io_pool().waitForDone(1000) ||
      !auth::AuthService::instance().sign_outs_finished(std::chrono::seconds(1))) {
    log::console("[App] The credential store has not answered; closing without waiting for it");
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
