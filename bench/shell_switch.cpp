// The studio's shell on one CPU (the process pins itself to CPU 0) while the account and
// update servers accept connections and never answer: the time from creating the main
// control with a saved session to its first painted dashboard, and a sidebar switch
// between the dashboard and an empty screen (each painted). Beside them, a bare window
// with the same sidebar-less content swap in the same run; then the TTS Generator holding
// 2,000 segments, left for the empty screen and entered again. Goals are printed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSettings>
#include <QVBoxLayout>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>

#include "bot_fill.h"
#include "goal_report.h"
#include "core/auth/account_server.h"
#include "core/auth/auth_service.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/secrets.h"
#include "fakes/test_support.h"
#include "ui/app/mosswick_app.h"
#include "ui/components/client_storage.h"
#include "ui/components/retranslate.h"
#include "ui/components/theme.h"
#include "ui/tts/tts_generator_view.h"
#include "ui/workflow/workflow_view.h"
#include "studio/bots/bot_manager.h"
#include "core/tts/segments.h"

namespace calderix::ui {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::figures;
using bench::ms_since;

// A server that takes connections into its backlog and never reads them.
int hung_port() {
  static int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}

struct Env {
  calderix::testing::TempDir dir;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  Env() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    static int argc = 1;
    static char name[] = "bench_shell_switch";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QByteArray hung = "http://127.0.0.1:" + QByteArray::number(hung_port());
    qputenv("CALDERIX_UPDATE_URL", hung);
    new QApplication(argc, argv);
    log::set_default_output(false);
    config::set_base_dir_for_testing(dir.path());
    config::set_work_dir_for_testing(dir.path());
    config::set_home_dir_for_testing(dir.path() / "home");
    fs::copy(calderix::testing::source_dir() / "locales", dir.path() / "locales", fs::copy_options::recursive);
    i18n::init();
    set_secret_store_for_testing(store);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString((dir.path() / "client").string()));
    apply_dark_theme(*qApp);
  }
};

Env& env() {
  static Env* e = new Env;
  return *e;
}

void paint(QWidget* w) {
  QCoreApplication::processEvents();
  w->repaint();
}

// The studio on screen at 1280 x 800 over a saved session (the account service outlives it).
struct SignedInStudio {
  std::unique_ptr<auth::AuthService> auth;
  std::unique_ptr<MosswickApp> app;
  SignedInStudio();
};

// Six language switches each way in turn, each until painted: their median and slowest, as
// figures named `<name>_median_ms` and `<name>_max_ms`.
void time_language_switches(QWidget* app, const std::string& name) {
  std::vector<double> switches;
  for (int i = 0; i < 6; ++i) {
    auto t0 = Clock::now();
    i18n::set_language(i % 2 == 0 ? "vi" : "en");
    retranslate_application();
    paint(app);
    switches.push_back(ms_since(t0));
  }
  std::sort(switches.begin(), switches.end());
  figures()[name + "_median_ms"] = switches[switches.size() / 2];
  figures()[name + "_max_ms"] = switches.back();
}

std::unique_ptr<auth::AuthService> signed_in_auth() {
  const fs::path session = env().dir.path() / ".cache" / "user_session.json";
  fs::create_directories(session.parent_path());
  calderix::testing::write_file(session, R"({"id":"7","name":"Ana Lima","username":"ana","email":"ana@example.com",
    "image":null,"token":null,"roles":null,"last_validated":null})");
  (void)env().store->set(auth::TOKEN_USER, "tok-restored");
  auth::AuthService::Options o;
  o.base_url = "http://127.0.0.1:" + std::to_string(hung_port());
  o.session_file = session;
  o.secrets = env().store;
  return std::make_unique<auth::AuthService>(o);
}

SignedInStudio::SignedInStudio() : auth(signed_in_auth()) {
  MosswickApp::Options o;
  o.auth = auth.get();
  app = std::make_unique<MosswickApp>(o, nullptr);
  app->resize(1280, 800);
  app->show();
}

void ShellStartAndSwitch(benchmark::State& state) {
  env();
  for (auto _ : state) {
    auto auth = signed_in_auth();
    MosswickApp::Options o;
    o.auth = auth.get();
    o.screens["market"] = nullptr;  // an empty content area
    auto t0 = Clock::now();
    auto app = std::make_unique<MosswickApp>(o, nullptr);
    app->resize(1280, 800);
    app->show();
    paint(app.get());
    figures()["start_ms"] = ms_since(t0);
    std::vector<double> switches;
    for (int i = 0; i < 10; ++i) {
      for (const char* key : {"market", "home"}) {
        t0 = Clock::now();
        app->switch_view(QString::fromLatin1(key));
        paint(app.get());
        if (std::string(key) == "market") switches.push_back(ms_since(t0));
      }
    }
    std::sort(switches.begin(), switches.end());
    figures()["switch_median_ms"] = switches[switches.size() / 2];
    figures()["switch_max_ms"] = switches.back();

    // The TTS Generator holding 2,000 segments: away to the empty screen and back.
    app->switch_view("tts");
    auto* tts = dynamic_cast<TtsGeneratorView*>(app->cached_view("tts"));
    if (tts) {
      std::string srt;
      for (int i = 0; i < 2000; ++i)
        srt += fmt::format("{}\n{} --> {}\nHello and welcome to line {} of the show.\n\n", i + 1,
                           tts::format_time_srt(i * 3000.0), tts::format_time_srt(i * 3000.0 + 2500), i + 1);
      const fs::path file = env().dir.path() / "feature.srt";
      calderix::testing::write_file(file, srt);
      tts->findChildren<QComboBox*>().at(0)->setCurrentIndex(0);
      tts->load_file(file);
      paint(app.get());
      std::vector<double> visits;
      for (int i = 0; i < 5; ++i) {
        t0 = Clock::now();
        app->switch_view("market");
        paint(app.get());
        app->switch_view("tts");
        paint(app.get());
        visits.push_back(ms_since(t0));
      }
      std::sort(visits.begin(), visits.end());
      figures()["tts_visit_median_ms"] = visits[visits.size() / 2];
      figures()["tts_visit_max_ms"] = visits.back();
    }
    app.reset();
  }
}
BENCHMARK(ShellStartAndSwitch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every screen built and kept, then the interface language switched both ways: the kept
// texts rendered again from their keys and every widget's LanguageChange.
void LanguageSwitchAllScreens(benchmark::State& state) {
  env();
  for (auto _ : state) {
    SignedInStudio studio;
    auto& app = studio.app;
    paint(app.get());
    for (const char* key : {"transcript", "script", "tts", "subtitle", "sheets", "workflow", "my_bots", "market",
                            "api_manager", "home"}) {
      app->switch_view(QString::fromLatin1(key));
      paint(app.get());
    }
    figures()["kept_texts"] = kept_text_count();
    figures()["widgets"] = QApplication::allWidgets().size();
    time_language_switches(app.get(), "language_switch");
    for (int i = 0; i < 20; ++i) {
      i18n::set_language(i % 2 == 0 ? "vi" : "en");
      retranslate_application();
      QCoreApplication::processEvents();
    }
    figures()["kept_texts_after"] = kept_text_count();
    app.reset();
  }
}
BENCHMARK(LanguageSwitchAllScreens)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Workflow Builder holding 500 cards (one selected, its settings in the panel) and the
// full palette, then the language switched both ways: the cards' titles, the palette and the
// panel composed again; and the kept texts after 20 more switches.
void LanguageSwitchWorkflow500(benchmark::State& state) {
  env();
  for (auto _ : state) {
    SignedInStudio studio;
    auto& app = studio.app;
    app->switch_view("workflow");
    paint(app.get());
    auto* editor = app->findChild<WorkflowView*>();
    if (!editor) continue;
    const char* kinds[] = {"write_text", "text_template", "sleep", "manual_input", "ffmpeg_command"};
    std::shared_ptr<workflow::BaseNode> last;
    for (int i = 0; i < 500; ++i) last = editor->add_node(kinds[i % 5]);
    editor->select_node(last);
    paint(app.get());
    time_language_switches(app.get(), "wf500_switch");
    const int kept = kept_text_count();
    for (int i = 0; i < 20; ++i) {
      i18n::set_language(i % 2 == 0 ? "vi" : "en");
      retranslate_application();
      QCoreApplication::processEvents();
    }
    figures()["wf500_kept_before"] = kept;
    figures()["wf500_kept_after"] = kept_text_count();
    i18n::set_language("en");
    app.reset();
  }
}
BENCHMARK(LanguageSwitchWorkflow500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Workflow Builder holding the log a 100,000-item loop leaves (300,000 lines): away to
// the dashboard and back, each painted; the editor is built anew on each visit.
void WorkflowVisitWithLongLog(benchmark::State& state) {
  env();
  for (auto _ : state) {
    SignedInStudio studio;
    auto& app = studio.app;
    app->switch_view("workflow");
    paint(app.get());
    auto* editor = app->findChild<WorkflowView*>();
    if (!editor) continue;
    // The peer: the same visits with an empty log.
    std::vector<double> empty;
    for (int i = 0; i < 5; ++i) {
      app->switch_view("home");
      paint(app.get());
      auto t0 = Clock::now();
      app->switch_view("workflow");
      paint(app.get());
      empty.push_back(ms_since(t0));
    }
    std::sort(empty.begin(), empty.end());
    figures()["wf_empty_visit_median_ms"] = empty[empty.size() / 2];
    editor = qobject_cast<WorkflowView*>(app->current_screen());
    if (!editor) continue;
    for (int i = 0; i < 100000; ++i) {
      const QString n = QString::number(i + 1);
      editor->add_log(QStringLiteral("🔄"), QStringLiteral("Loop"), QStringLiteral("Processing item ") + n + QStringLiteral("/100000"));
      editor->add_log(QStringLiteral("▶️"), QStringLiteral("Write Text"), QStringLiteral("Executing for item ") + n);
      editor->add_log(QStringLiteral("✅"), QStringLiteral("Write Text"), QStringLiteral("Output: {'file_path': '/tmp/out/item_") + n + QStringLiteral(".txt'}"));
    }
    paint(app.get());
    std::vector<double> visits;
    for (int i = 0; i < 5; ++i) {
      app->switch_view("home");
      paint(app.get());
      auto t0 = Clock::now();
      app->switch_view("workflow");
      paint(app.get());
      visits.push_back(ms_since(t0));
    }
    std::sort(visits.begin(), visits.end());
    figures()["wf_log300k_visit_median_ms"] = visits[visits.size() / 2];
    figures()["wf_log300k_visit_max_ms"] = visits.back();
    app.reset();
  }
}
BENCHMARK(WorkflowVisitWithLongLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// My Bots listing 300 and 3,000 bots (the last 100 with a run), entered, then the language
// switched both ways: the rows' texts are composed again.
void my_bots_switch(int n, const std::string& name) {
  bench::fill_bot_store(n);
  SignedInStudio studio;
  auto& app = studio.app;
  auto t_enter = Clock::now();
  app->switch_view("my_bots");
  paint(app.get());
  figures()[name + "_enter_ms"] = ms_since(t_enter);
  time_language_switches(app.get(), name + "_switch");
  i18n::set_language("en");
  app.reset();
}

void LanguageSwitchMyBots300(benchmark::State& state) {
  env();
  for (auto _ : state) my_bots_switch(300, "bots300");
}
BENCHMARK(LanguageSwitchMyBots300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void LanguageSwitchMyBots3000(benchmark::State& state) {
  env();
  for (auto _ : state) my_bots_switch(3000, "bots3000");
}
BENCHMARK(LanguageSwitchMyBots3000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare peer: a window whose content label is replaced, on the same CPU.
void BareSwitch(benchmark::State& state) {
  env();
  for (auto _ : state) {
    QWidget window;
    auto* lay = new QVBoxLayout(&window);
    window.resize(1280, 800);
    window.show();
    QWidget* content = nullptr;
    std::vector<double> switches;
    for (int i = 0; i < 10; ++i) {
      auto t0 = Clock::now();
      delete content;
      content = new QLabel(QStringLiteral("screen %1").arg(i));
      lay->addWidget(content);
      paint(&window);
      switches.push_back(ms_since(t0));
    }
    std::sort(switches.begin(), switches.end());
    figures()["bare_switch_median_ms"] = switches[switches.size() / 2];
  }
}
BENCHMARK(BareSwitch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace calderix::ui

int main(int argc, char** argv) {
  return calderix::bench::run_and_report(argc, argv, [](const calderix::bench::Figures& f) {
    using calderix::bench::goal;
    goal("One CPU, hung account server: main control to first paint", f["start_ms"], 1000, "ms");
    goal("One CPU, hung account server: sidebar switch (median of 10)", f["switch_median_ms"], 100, "ms",
         fmt::format("worst {:.2f} ms; peer: bare content swap {:.2f} ms", f["switch_max_ms"], f["bare_switch_median_ms"]));
    goal("One CPU: TTS Generator with 2,000 segments, leave and re-enter (median of 5)", f["tts_visit_median_ms"], 200,
         "ms", fmt::format("worst {:.2f} ms", f["tts_visit_max_ms"]));
    goal("One CPU: language switch with every screen kept (median of 6)", f["language_switch_median_ms"], 500, "ms",
         fmt::format("worst {:.2f} ms; {:.0f} kept texts over {:.0f} widgets, {:.0f} after 26 switches",
                     f["language_switch_max_ms"], f["kept_texts"], f["widgets"], f["kept_texts_after"]));
    goal("One CPU: language switch, Workflow Builder with 500 cards (median of 6)", f["wf500_switch_median_ms"], 500, "ms",
         fmt::format("worst {:.2f} ms; kept texts {:.0f}, after 20 more switches {:.0f}", f["wf500_switch_max_ms"],
                     f["wf500_kept_before"], f["wf500_kept_after"]));
    goal("One CPU: Workflow Builder with a 300,000-line log, entered (median of 5)", f["wf_log300k_visit_median_ms"],
         200, "ms", fmt::format("worst {:.2f} ms; peer: the same visit with an empty log {:.2f} ms", f["wf_log300k_visit_max_ms"],
                                f["wf_empty_visit_median_ms"]));
    goal("One CPU: My Bots listing 300 bots, first showing", f["bots300_enter_ms"], 300, "ms");
    goal("One CPU: language switch, My Bots listing 300 bots (slowest of 6)", f["bots300_switch_max_ms"], 200, "ms",
         fmt::format("median {:.2f} ms", f["bots300_switch_median_ms"]));
    goal("One CPU: My Bots listing 3,000 bots, first showing", f["bots3000_enter_ms"], 1000, "ms");
    goal("One CPU: language switch, My Bots listing 3,000 bots (slowest of 6)", f["bots3000_switch_max_ms"], 1000, "ms",
         fmt::format("median {:.2f} ms", f["bots3000_switch_median_ms"]));
  });
}
