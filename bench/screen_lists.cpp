// The two long lists of the studio at real sizes, offscreen: the Subtitle Studio with a
// 5,000-cue SRT (open to first paint, split / delete / add, memory over the empty screen,
// and 20,000 cues against the 5,000 figure per row) and the TTS Generator with 2,000
// segments (leave and re-enter as the shell does it, a status update, a scroll step and a
// keystroke, during a run too, and 10,000 segments per row). Each figure stands beside a
// bare Qt list of the same rows measured in the same run; the goals are printed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QComboBox>
#include <QScrollBar>
#include <QSlider>
#include <QSettings>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QFileDialog>
#include <QShowEvent>
#include <QTreeView>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>

#include "bot_fill.h"
#include "goal_report.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/media/subtitle_timing.h"
#include "core/util/codec.h"
#include "core/util/log.h"
#include "core/util/secrets.h"
#include "fakes/fake_server.h"
#include "fakes/test_support.h"
#include "ui/components/client_storage.h"
#include "ui/components/file_dialog_list.h"
#include "ui/components/theme.h"
#include "ui/subtitle/subtitle_cards.h"
#include "ui/subtitle/subtitle_editor_view.h"
#include "ui/tts/tts_generator_view.h"
#include "ui/bots/my_bots_view.h"

namespace calderix::ui {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::figures;
using bench::ms_since;
using json = nlohmann::ordered_json;

// Resident memory of this process in megabytes. Freed heap is first handed back to the kernel with
// malloc_trim, since otherwise pages kept by the allocator would count as if still in use. The
// second field of statm is the resident size in pages, so 25,600 pages of 4,096 bytes come out as
// 100 MB. Callers take one reading before and one after a step and keep the difference.
double rss_mb() {
  malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Sets up the process-wide state the benchmarks share: an offscreen Qt application, and config,
// locale, secret and settings storage redirected into a temporary folder or memory. The order
// matters: the environment variables must be set before QApplication is built, because it picks
// its platform plugin in the constructor, and the locales are copied before i18n::init() runs. The
// argument variables are static because QApplication keeps references to them for its whole life.
struct Env {
  calderix::testing::TempDir dir;
  Env() {
    static int argc = 1;
    static char name[] = "bench_screen_lists";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    new QApplication(argc, argv);
    log::set_default_output(false);
    config::set_base_dir_for_testing(dir.path());
    config::set_work_dir_for_testing(dir.path());
    config::set_home_dir_for_testing(dir.path() / "home");
    fs::copy(calderix::testing::source_dir() / "locales", dir.path() / "locales", fs::copy_options::recursive);
    i18n::init();
    set_secret_store_for_testing(std::make_shared<MemorySecretStore>());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString((dir.path() / "client").string()));
    apply_dark_theme(*qApp);
  }
};

// Built on the first call and kept for the rest of the process. Each benchmark calls this before
// it makes a widget, since a QWidget can't exist without the QApplication that Env creates. Being
// held by a pointer, it isn't torn down during static destruction.
Env& env() {
  static Env* e = new Env;
  return *e;
}

// Writes n cues of equal shape: cue i starts at 3i seconds and lasts 2.5, which leaves half a
// second before the next one. For i = 2 that is number 3, from 00:00:06,000 to 00:00:08,500. A
// second call with the same name overwrites the file, so callers that must not share one pass
// different names.
fs::path write_srt(int n, const std::string& name) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const double s = i * 3.0;
    out += fmt::format("{}\n{} --> {}\nSubtitle line number {} of the feature, with a few more words to read\n\n", i + 1,
                       media::format_srt_time(s), media::format_srt_time(s + 2.5), i + 1);
  }
  const fs::path p = env().dir.path() / name;
  std::ofstream(p, std::ios::binary) << out;
  return p;
}

// Makes a change visible before the clock is read. Processing events first delivers pending show,
// layout and posted work; repaint() then draws at once, where update() would merely queue the
// drawing and leave its cost outside the measurement.
void paint(QWidget* w) {
  QCoreApplication::processEvents();
  w->repaint();
}

// ---- Subtitle Studio ------------------------------------------------------------------

std::unique_ptr<SubtitleEditorView> subtitle_view() {
  auto v = std::make_unique<SubtitleEditorView>(nullptr);
  v->resize(1280, 800);
  v->show();
  paint(v.get());
  return v;
}

// Memory per cue over the empty screen, and the time from the file to the first paint.
void open_subtitles(int cues, const std::string& prefix) {
  const fs::path srt = write_srt(cues, prefix + ".srt");
  auto view = subtitle_view();
  // The baseline is read after the empty screen has been painted and before the file is chosen, so
  // the difference below is what the cues add and not what the screen itself costs.
  const double empty = rss_mb();
  auto t0 = Clock::now();
  view->choose_file(QString::fromStdString(srt.string()));
  paint(view.get());
  figures()[prefix + "_open_ms"] = ms_since(t0);
  const double mb = rss_mb() - empty;
  figures()[prefix + "_mb"] = mb;
  // Megabytes are turned into kilobytes before the division: 50 MB over 5,000 cues gives 10.24 KB
  // per row. Because it is per row, the 20,000-cue run can be compared directly with the 5,000-cue
  // one.
  figures()[prefix + "_kb_per_row"] = mb * 1024.0 / cues;
}

void SubtitleOpen5000(benchmark::State& state) {
  env();
  for (auto _ : state) open_subtitles(5000, "sub5000");
}
// One iteration is enough because the body times itself and stores the result in figures(); a
// further pass would write over the same keys.
BENCHMARK(SubtitleOpen5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void SubtitleOpen20000(benchmark::State& state) {
  env();
  for (auto _ : state) open_subtitles(20000, "sub20000");
}
BENCHMARK(SubtitleOpen20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Qt's file dialog ------------------------------------------------------------------

// A folder of 10,000 files of four types, in Qt's bare dialog and in the studio's list (its
// texts and its Type sort), in both languages: show to every row listed, then a sort by Type
// and one by size, each to the next paint.
void FileDialog10000(benchmark::State& state) {
  env();
  const bool studio = state.range(0) != 0;
  const char* language = state.range(1) != 0 ? "vi" : "en";
  const fs::path folder = env().dir.path() / "files10000";
  // The folder lives in the shared temporary directory, so the first of the four runs pays for
  // creating the 10,000 files and the later ones reuse them. None of this is inside the timed
  // part.
  if (!fs::exists(folder)) {
    fs::create_directories(folder);
    const char* types[] = {"mp4", "txt", "srt", "zip"};
    // The type cycles through the four extensions, 2,500 files each, and the size through 0 to 96
    // bytes, so both sorts meet many equal keys. File 100, for example, is an mp4 of 3 bytes.
    for (int i = 0; i < 10000; ++i)
      std::ofstream(folder / fmt::format("file{}.{}", i, types[i % 4])) << std::string(static_cast<std::size_t>(i % 97), 'x');
  }
  i18n::set_language(language);
  const std::string prefix = fmt::format("filedialog10000_{}_{}", studio ? "studio" : "bare", language);
  for (auto _ : state) {
    QFileDialog dialog(nullptr, QString(), QString::fromStdString(folder.string()));
    // Qt's own dialog is needed here: a native one would have no child named treeView to look up
    // and sort below.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(1000, 700);
    auto t0 = Clock::now();
    dialog.show();
    if (studio) {
      // The studio's list is attached by calling its hook directly with a show event made for the
      // purpose, after show(). The call lies inside the timed span, so its cost belongs to the
      // studio's open figure; the bare run skips it and measures Qt alone.
      QShowEvent shown;
      speak_in_file_dialog(&dialog, &shown);
    }
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    // Qt's file system model reads the folder on another thread and delivers rows through the
    // event loop, so the wait has to keep that loop running. If 10,000 rows haven't arrived within
    // 60 seconds, the run is marked as failed and the loop is left before any figure is stored;
    // the language is still set back afterwards.
    if (!QTest::qWaitFor([&] { return tree->model()->rowCount(tree->rootIndex()) >= 10000; }, 60000)) {
      state.SkipWithError("the folder was not listed");
      break;
    }
    paint(&dialog);
    figures()[prefix + "_open_ms"] = ms_since(t0);
    t0 = Clock::now();
    // Column 2 of Qt's file system model is the type and column 1, used below, the size.
    tree->sortByColumn(2, Qt::AscendingOrder);
    paint(&dialog);
    figures()[prefix + "_type_sort_ms"] = ms_since(t0);
    t0 = Clock::now();
    tree->sortByColumn(1, Qt::AscendingOrder);
    paint(&dialog);
    figures()[prefix + "_size_sort_ms"] = ms_since(t0);
    state.counters["open_ms"] = figures()[prefix + "_open_ms"];
    state.counters["type_sort_ms"] = figures()[prefix + "_type_sort_ms"];
    state.counters["size_sort_ms"] = figures()[prefix + "_size_sort_ms"];
  }
  // The language is a process-wide setting, so it is put back to English for the benchmarks that
  // run after this one.
  i18n::set_language("en");
}
// The two argument lists are crossed into four runs: bare or studio, each in English and
// Vietnamese. Each run writes under its own prefix, so they don't overwrite one another's figures.
BENCHMARK(FileDialog10000)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows in a bare list: items of text, painted once.
void SubtitleBareList(benchmark::State& state) {
  env();
  const fs::path srt = write_srt(5000, "bare.srt");
  for (auto _ : state) {
    const double empty = rss_mb();
    // The clock starts before the file is read, so reading and parsing count here just as they do
    // when the studio is handed a path.
    auto t0 = Clock::now();
    std::ifstream in(srt, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QListWidget list;
    list.resize(640, 500);
    for (const auto& e : media::parse_srt(content))
      list.addItem(QString::fromStdString(media::format_srt_time(e.start) + " → " + media::format_srt_time(e.end) + "\n" + e.text));
    list.show();
    paint(&list);
    figures()["bare5000_open_ms"] = ms_since(t0);
    figures()["bare5000_mb"] = rss_mb() - empty;
    // One row out and in again, as a split or delete is for the bare list.
    t0 = Clock::now();
    // Each round makes two edits, a removal and an insertion, with one paint after them. Twenty
    // rounds are therefore divided by 40: 8 ms in total would be 0.2 ms per edit. This is an
    // average, while the studio's figures beside it are the worst of 20. takeItem() gives the item
    // back to the caller, hence the delete.
    for (int i = 0; i < 20; ++i) {
      delete list.takeItem(2);
      list.insertItem(2, QStringLiteral("00:00:06,000 → 00:00:08,500\nSubtitle"));
      paint(&list);
    }
    figures()["bare5000_edit_ms"] = ms_since(t0) / 40.0;
  }
}
BENCHMARK(SubtitleBareList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void SubtitleEdits5000(benchmark::State& state) {
  env();
  const fs::path srt = write_srt(5000, "edits.srt");
  for (auto _ : state) {
    auto view = subtitle_view();
    view->choose_file(QString::fromStdString(srt.string()));
    paint(view.get());
    // Runs an operation 20 times, each followed by a paint inside the same timing, and keeps the
    // slowest. The maximum is used so that a single stall shows instead of being averaged away.
    // The index i is passed on so that an operation can touch a different row or distance each
    // time.
    auto time = [&](const char* name, const std::function<void(int)>& op) {
      double worst = 0;
      for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        op(i);
        paint(view.get());
        worst = std::max(worst, ms_since(t0));
      }
      figures()[std::string("sub5000_") + name + "_ms"] = worst;
    };
    // Splits and deletes both work through indices 100 to 119, one after the other on the same
    // view, so the deletes act on a list the splits have already changed, and the adds on what
    // both have left.
    time("split", [&](int i) { view->split(100 + i); });
    time("delete", [&](int i) { view->remove(100 + i); });
    time("add", [&](int) { view->add_subtitle(); });
    // Scrolling the list a step and typing into the open card.
    auto* list = view->card_list();
    time("scroll", [&](int i) { list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() + 120 + i); });
    // The card is chosen by a point near the top left of the visible area after the scrolling is
    // done, so the one opened is on screen and its repaint is part of the keystroke's cost. If no
    // card or text field is found there, the keystroke timing is skipped.
    auto* card = list->open_card(list->model()->index(list->indexAt(QPoint(50, 50)).row(), 0));
    auto* text = card ? card->findChild<QPlainTextEdit*>() : nullptr;
    if (text) time("keystroke", [&](int) { QTest::keyClick(text, Qt::Key_A); });
  }
}
BENCHMARK(SubtitleEdits5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the leave and replace questions weigh: the cues of a 20,000-cue SRT against the file,
// one gender changed since.
void SubtitleWhatLivesOnlyHere20000(benchmark::State& state) {
  env();
  const fs::path srt = write_srt(20000, "only_here.srt");
  auto view = subtitle_view();
  view->choose_file(QString::fromStdString(srt.string()));
  view->cycle_gender(10);
  // Loading and the gender change happen once, outside the loop, so the comparison alone is timed.
  // With no fixed iteration count the library repeats it until the timing is steady, and
  // DoNotOptimize keeps the unused result from letting the call be dropped.
  for (auto _ : state) benchmark::DoNotOptimize(view->work_only_in_memory());
}
BENCHMARK(SubtitleWhatLivesOnlyHere20000)->Unit(benchmark::kMillisecond);

// ---- TTS Generator --------------------------------------------------------------------

constexpr const char* kSpeechPath = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";

// A local server, made on first use and kept for the whole process, that gives the same answer to
// each speech request after 50 ms. The audio is 9,600 bytes of 16-bit samples, so 4,800 samples,
// or 0.2 seconds at 24,000 Hz in one channel.
calderix::testing::FakeServer& speech_server() {
  static calderix::testing::FakeServer* s = [] {
    auto* srv = new calderix::testing::FakeServer();
    json answer = {{"candidates",
                    json::array({{{"content",
                                   {{"parts", json::array({{{"inlineData",
                                                             {{"mimeType", "audio/L16;codec=pcm;rate=24000"},
                                                              {"data", base64_encode(std::string(9600, '\x01'))}}}}})}}}}})}};
    srv->on("POST", kSpeechPath, calderix::testing::Answer::json(answer).after(std::chrono::milliseconds(50)));
    return srv;
  }();
  return *s;
}

// Builds a painted, empty generator that talks to the local speech server. Each caller names its
// own cache folder, so audio voiced in one benchmark can't be found by another. The pause after a
// success is zero and audio output is off, which keeps waiting and sound devices out of the
// figures.
std::unique_ptr<TtsGeneratorView> tts_view(const std::string& cache) {
  TtsGeneratorView::Options o;
  o.gemini_base_url = speech_server().base_url();
  o.cache_dir = env().dir.path() / cache;
  fs::create_directories(*o.cache_dir);
  o.run.success_pause = std::chrono::milliseconds(0);
  o.audio_output = false;
  auto v = std::make_unique<TtsGeneratorView>(nullptr, o);
  v->resize(1280, 800);
  v->show();
  // The combo box is found by its position among the view's children, so a new combo box placed
  // ahead of it would silently change which setting is used here and in the merge benchmark.
  v->findChildren<QComboBox*>().at(0)->setCurrentIndex(0);  // no merge: one row per cue
  paint(v.get());
  return v;
}

void open_segments(int n, const std::string& prefix) {
  const fs::path srt = write_srt(n, prefix + ".srt");
  auto view = tts_view(prefix);
  const double empty = rss_mb();
  auto t0 = Clock::now();
  view->load_file(srt);
  paint(view.get());
  figures()[prefix + "_open_ms"] = ms_since(t0);
  const double mb = rss_mb() - empty;
  // Dividing by the cue count gives a per-row figure because tts_view() has switched merging off,
  // so cues and table rows are equal in number.
  figures()[prefix + "_kb_per_row"] = mb * 1024.0 / n;
}

void TtsOpen2000(benchmark::State& state) {
  env();
  for (auto _ : state) open_segments(2000, "tts2000");
}
BENCHMARK(TtsOpen2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void TtsOpen10000(benchmark::State& state) {
  env();
  for (auto _ : state) open_segments(10000, "tts10000");
}
BENCHMARK(TtsOpen10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shell's visit of another screen: the kept screen goes to a hidden shelf and comes back
// into a new content area, then paints.
double leave_and_reenter(QWidget* screen, QWidget* window) {
  QWidget shelf;
  shelf.hide();
  auto t0 = Clock::now();
  screen->hide();
  screen->setParent(&shelf);
  paint(window);
  auto* area = new QWidget(window);
  auto* lay = new QHBoxLayout(area);
  area->setGeometry(window->rect());
  screen->setParent(area);
  lay->addWidget(screen);
  area->show();
  screen->show();
  paint(window);
  const double ms = ms_since(t0);
  // This must come before the delete: the area owns its child widgets and would destroy the screen
  // with it, although the caller still holds it. Both lines run after the time has been taken, so
  // the clean-up isn't counted.
  screen->setParent(nullptr);
  delete area;
  return ms;
}

void TtsTable2000(benchmark::State& state) {
  env();
  const fs::path srt = write_srt(2000, "table2000.srt");
  for (auto _ : state) {
    QWidget window;
    window.resize(1280, 800);
    window.show();
    auto view = tts_view("table2000");
    view->load_file(srt);
    view->resize(1280, 800);
    paint(view.get());
    figures()["tts2000_visit_ms"] = leave_and_reenter(view.get(), &window);
    view->setParent(nullptr);
    view->resize(1280, 800);
    view->show();
    paint(view.get());

    auto* table = view->findChild<QTableView*>();
    // Painting the viewport directly leaves the event queue alone, so during a run the step
    // measures scrolling without also handling status events that happen to be waiting.
    auto scroll_step = [&] {
      auto t0 = Clock::now();
      table->verticalScrollBar()->setValue(table->verticalScrollBar()->value() + 60);
      table->viewport()->repaint();
      return ms_since(t0);
    };
    // Types one letter into the cell of column 3 near the top of the visible rows. An editor that
    // is already open is reused, otherwise one is opened first; opening it lies outside the
    // timing, so the result is the key press and the repaint alone. Without an editor it returns
    // 0.
    auto keystroke = [&] {
      const QModelIndex cell = table->indexAt(QPoint(table->columnViewportPosition(3) + 20, 30));
      if (!table->findChild<QLineEdit*>()) table->edit(cell);
      auto* edit = table->findChild<QLineEdit*>();
      if (!edit) return 0.0;
      auto t0 = Clock::now();
      QTest::keyClick(edit, Qt::Key_A);
      edit->repaint();
      return ms_since(t0);
    };
    double scroll = 0, key = 0;
    for (int i = 0; i < 20; ++i) scroll = std::max(scroll, scroll_step());
    for (int i = 0; i < 20; ++i) key = std::max(key, keystroke());
    figures()["tts2000_scroll_ms"] = scroll;
    figures()["tts2000_key_ms"] = key;
    // Dismisses the editor left open by the 20 keystrokes, so the run starts with the table in its
    // plain state.
    QTest::keyClick(table->findChild<QLineEdit*>(), Qt::Key_Escape);

    // A run over 4 keys against a speech server that answers after 50 ms (80 status events a
    // second, far more than real voicing gives): every event is handled on the UI thread
    // while scrolling and typing go on.
    view->findChild<QPlainTextEdit*>()->setPlainText("AIzaBench-000001\nAIzaBench-000002\nAIzaBench-000003\nAIzaBench-000004");
    view->start_with_output("bench", "wav", QString::fromStdString(env().dir.path().string()));
    int changes = 0;
    QObject::connect(table->model(), &QAbstractItemModel::dataChanged, table, [&changes] { ++changes; });
    double total = 0;
    int events = 0;
    std::vector<double> scrolls, keys;
    int loops = 0;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    // The loop stands in for the application's own event loop while the run is busy, with 120
    // seconds as the upper limit. A pass that changed no row adds nothing to the total. When one
    // pass delivers several changes they share a single repaint: three changes in 6 ms add 6 to
    // the total and 3 to the events, or 2 ms each.
    while (view->run().busy() && Clock::now() < deadline) {
      const int before = changes;
      auto t0 = Clock::now();
      QCoreApplication::processEvents();
      if (changes > before) {
        table->viewport()->repaint();
        total += ms_since(t0);
        events += changes - before;
      }
      ++loops;
      // Scrolling falls on passes 10, 20, 30 and typing on 5, 15, 25, so the two never land in the
      // same pass. At the bottom the bar jumps back to the top, because a step there would move
      // nothing and look cheaper than it is.
      if (loops % 10 == 0) {
        scrolls.push_back(scroll_step());
        if (table->verticalScrollBar()->value() >= table->verticalScrollBar()->maximum()) table->verticalScrollBar()->setValue(0);
      }
      if (loops % 10 == 5) {
        keys.push_back(keystroke());
        if (auto* e = table->findChild<QLineEdit*>()) QTest::keyClick(e, Qt::Key_Escape);
      }
    }
    // Picks a value by rank from its own sorted copy, leaving the caller's samples in order. With
    // 50 samples, 0.95 gives index 47, the third largest; 1.0 would give 50, one past the end, and
    // is held to 49, the maximum. An empty list gives 0.
    auto pct = [](std::vector<double> v, double q) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
    };
    const auto report = view->run().report();
    // Each status event is one row's change, handled and repainted.
    figures()["tts2000_status_ms"] = total / std::max(1, events);
    figures()["tts2000_run_scroll_p95_ms"] = pct(scrolls, 0.95);
    figures()["tts2000_run_scroll_max_ms"] = pct(scrolls, 1.0);
    figures()["tts2000_run_key_p95_ms"] = pct(keys, 0.95);
    figures()["tts2000_run_key_max_ms"] = pct(keys, 1.0);
    figures()["tts2000_run_done"] = report.done;
    figures()["tts2000_run_events"] = events;
    // The merge can go on after the run stops being busy, so the event loop is kept turning for up
    // to 20 seconds until it ends, before the view is destroyed with this iteration.
    QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 20000);
  }
}
BENCHMARK(TtsTable2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer for the generator's table: plain text items in a stock table widget of the same row
// count, taken through the same leave and re-enter helper, then status changes and scroll steps,
// each painted at once. The slowest of 20 is kept for both.
void TtsBareTable(benchmark::State& state) {
  env();
  for (auto _ : state) {
    QWidget window;
    window.resize(1280, 800);
    window.show();
    auto* screen = new QWidget;
    auto* lay = new QHBoxLayout(screen);
    auto* table = new QTableWidget(2000, 6);
    lay->addWidget(table);
    for (int r = 0; r < 2000; ++r)
      for (int c = 0; c < 6; ++c) table->setItem(r, c, new QTableWidgetItem(QStringLiteral("Subtitle line number %1").arg(r)));
    screen->resize(1280, 800);
    screen->show();
    paint(screen);
    figures()["bare2000_visit_ms"] = leave_and_reenter(screen, &window);
    screen->setParent(nullptr);
    screen->show();
    paint(screen);
    double update = 0, scroll = 0;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      table->item(i, 5)->setText(QStringLiteral("Done"));
      table->viewport()->repaint();
      update = std::max(update, ms_since(t0));
      t0 = Clock::now();
      table->verticalScrollBar()->setValue(table->verticalScrollBar()->value() + 2);
      table->viewport()->repaint();
      scroll = std::max(scroll, ms_since(t0));
    }
    figures()["bare2000_status_ms"] = update;
    figures()["bare2000_scroll_ms"] = scroll;
    // The helper returned the screen without a parent, so nothing else will free it; the layout,
    // the table and its items go with it.
    delete screen;
  }
}
BENCHMARK(TtsBareTable)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A merge setting stepped with the keyboard over 2,000 parsed segments and nothing voiced:
// steps that cut the file anew (the maximum length 200 <-> 220 by sentence), and steps that
// leave the cut as it was (100 <-> 120), each with the table shown again.
void TtsMergeSteps2000(benchmark::State& state) {
  env();
  for (auto _ : state) {
    const fs::path srt = write_srt(2000, "ttsmerge.srt");
    auto view = tts_view("ttsmerge");
    view->load_file(srt);
    view->findChildren<QComboBox*>().at(0)->setCurrentIndex(2);  // by sentence
    QSlider* max_length = view->findChildren<QSlider*>().at(1);
    // Sets the starting value and paints it off the clock, then alternates b, a, b, a for 20 timed
    // steps and returns their average. Starting with b matters: a slider set to the value it
    // already has emits no change, and that step would cost almost nothing.
    auto steps = [&](int a, int b) {
      max_length->setValue(a);
      paint(view.get());
      double total = 0;
      for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        max_length->setValue(i % 2 ? a : b);
        paint(view.get());
        total += ms_since(t0);
      }
      return total / 20;
    };
    figures()["tts2000_recut_step_ms"] = steps(200, 220);
    figures()["tts2000_same_cut_step_ms"] = steps(100, 120);
  }
}
BENCHMARK(TtsMergeSteps2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- My Bots ------------------------------------------------------------------------------

// My Bots over 300 and 3,000 bots: the screen made and painted, its first time and again.
void open_my_bots(int n, const std::string& prefix) {
  bench::fill_bot_store(n);
  for (const char* which : {"_open_ms", "_reopen_ms"}) {
    auto t0 = Clock::now();
    auto view = std::make_unique<MyBotsView>();
    view->resize(1280, 800);
    view->show();
    paint(view.get());
    figures()[prefix + which] = ms_since(t0);
  }
}

void MyBotsOpen300(benchmark::State& state) {
  env();
  for (auto _ : state) open_my_bots(300, "bots300");
}
BENCHMARK(MyBotsOpen300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void MyBotsOpen3000(benchmark::State& state) {
  env();
  for (auto _ : state) open_my_bots(3000, "bots3000");
}
BENCHMARK(MyBotsOpen3000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 3,000 bots with long names, scrolled to the middle: one step of a window drag between a
// width where the names take one line and one where they take two, and a refresh (another
// writer removed a bot, or a run started or ended).
void MyBotsLongNames3000(benchmark::State& state) {
  env();
  for (auto _ : state) {
    bench::fill_bot_store(3000, /*long_names=*/true);
    auto view = std::make_unique<MyBotsView>();
    view->resize(1600, 800);
    view->show();
    paint(view.get());
    view->table()->verticalScrollBar()->setValue(view->table()->verticalScrollBar()->maximum() / 2);
    paint(view.get());
    double worst = 0, total = 0;
    constexpr int kSteps = 10;
    for (int i = 0; i < kSteps; ++i) {
      auto t0 = Clock::now();
      // The view starts at 1600 wide, so the first step goes to 1000 and each later one really
      // changes the width. The tenth returns to 1600, which is the width the refresh below is
      // measured at.
      view->resize(i % 2 == 0 ? 1000 : 1600, 800);
      paint(view.get());
      const double ms = ms_since(t0);
      worst = std::max(worst, ms);
      total += ms;
    }
    figures()["bots3000long_resize_ms"] = total / kSteps;
    figures()["bots3000long_resize_worst_ms"] = worst;
    auto t0 = Clock::now();
    view->refresh_bots();
    paint(view.get());
    figures()["bots3000long_refresh_ms"] = ms_since(t0);
  }
}
BENCHMARK(MyBotsLongNames3000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 300 bots whose names are paragraphs pasted from elsewhere (another tool's export, a hand
// edit: 2,000 words each), the list opened and then scrolled down three pages.
void MyBotsParagraphNames300(benchmark::State& state) {
  env();
  for (auto _ : state) {
    // Each name walks through 100 different words, because stepping by 7 modulo 100 visits every
    // remainder before repeating: bot 3 begins word3 word10 word17. The start shifts with i and
    // the number is appended at the end, so no two names are equal and text measured for one can't
    // stand for another.
    bench::fill_bot_store(300, false, [](int i) {
      std::string name;
      for (int w = 0; w < 2000; ++w) name += fmt::format("word{} ", (w * 7 + i) % 100);
      return name + std::to_string(i);
    });
    auto t0 = Clock::now();
    auto view = std::make_unique<MyBotsView>();
    view->resize(1280, 800);
    view->show();
    paint(view.get());
    figures()["bots300para_open_ms"] = ms_since(t0);
    auto* bar = view->table()->verticalScrollBar();
    double worst = 0;
    for (int page = 0; page < 3; ++page) {
      t0 = Clock::now();
      bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
      paint(view.get());
      worst = std::max(worst, ms_since(t0));
    }
    figures()["bots300para_page_ms"] = worst;
  }
}
BENCHMARK(MyBotsParagraphNames300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace calderix::ui

int main(int argc, char** argv) {
  return calderix::bench::run_and_report(argc, argv, [](const calderix::bench::Figures& f) {
    using calderix::bench::goal;
    // Formats the bare list's figure from this same run as the note beside a goal, so the studio's
    // number can be read against what Qt alone costs on this machine.
    auto peer = [&](const char* key, const char* unit) { return fmt::format("peer: bare Qt list {:.2f} {}", f[key], unit); };
    goal("Subtitle Studio, 5,000-cue SRT: open to first paint", f["sub5000_open_ms"], 1000, "ms", peer("bare5000_open_ms", "ms"));
    goal("Subtitle Studio, 5,000 cues: split (worst of 20)", f["sub5000_split_ms"], 50, "ms", peer("bare5000_edit_ms", "ms"));
    goal("Subtitle Studio, 5,000 cues: delete (worst of 20)", f["sub5000_delete_ms"], 50, "ms", peer("bare5000_edit_ms", "ms"));
    goal("Subtitle Studio, 5,000 cues: add (worst of 20)", f["sub5000_add_ms"], 50, "ms", peer("bare5000_edit_ms", "ms"));
    goal("Subtitle Studio, 5,000 cues: scroll step", f["sub5000_scroll_ms"], 16, "ms");
    goal("Subtitle Studio, 5,000 cues: keystroke in the open card", f["sub5000_keystroke_ms"], 16, "ms");
    goal("Subtitle Studio, 5,000 cues: memory over the empty screen", f["sub5000_mb"], 200, "MB", peer("bare5000_mb", "MB"));
    // The limit is relative: a row at 20,000 cues may take up to twice what it takes at 5,000, so
    // 4 KB there allows 8 KB here. The floor of 0.1 KB keeps the limit at 0.2 KB or more when the
    // smaller run measures next to nothing, or even a negative difference. The 10,000-segment goal
    // below works the same way.
    goal("Subtitle Studio, 20,000 cues: KB per row / 2x the 5,000 figure", f["sub20000_kb_per_row"],
         2 * max(f["sub5000_kb_per_row"], 0.1), "KB");
    goal("TTS Generator, 2,000 segments: leave and re-enter", f["tts2000_visit_ms"], 200, "ms", peer("bare2000_visit_ms", "ms"));
    goal("TTS Generator, 2,000 segments: status update (run average)", f["tts2000_status_ms"], 5, "ms", peer("bare2000_status_ms", "ms"));
    goal("TTS Generator, 2,000 segments: scroll step", f["tts2000_scroll_ms"], 16, "ms", peer("bare2000_scroll_ms", "ms"));
    goal("TTS Generator, 2,000 segments: keystroke", f["tts2000_key_ms"], 16, "ms");
    // The goal is set on the 95th percentile, so a few slow steps during a run don't decide it;
    // the slowest one is still printed in the note.
    goal("TTS Generator, during a run: scroll step (95th percentile)", f["tts2000_run_scroll_p95_ms"], 16, "ms",
         fmt::format("worst {:.2f} ms", f["tts2000_run_scroll_max_ms"]));
    goal("TTS Generator, during a run: keystroke (95th percentile)", f["tts2000_run_key_p95_ms"], 16, "ms",
         fmt::format("worst {:.2f} ms", f["tts2000_run_key_max_ms"]));
    goal("TTS Generator, 10,000 segments: KB per row / 2x the 2,000 figure", f["tts10000_kb_per_row"],
         2 * max(f["tts2000_kb_per_row"], 0.1), "KB");
    goal("TTS Generator, 2,000 segments: a merge setting step that cuts anew", f["tts2000_recut_step_ms"], 50, "ms");
    goal("TTS Generator, 2,000 segments: a merge setting step, the same cut", f["tts2000_same_cut_step_ms"], 50, "ms");
    goal("My Bots, 300 bots: open to first paint", f["bots300_open_ms"], 300, "ms",
         fmt::format("again {:.2f} ms", f["bots300_reopen_ms"]));
    goal("My Bots, 3,000 bots: open to first paint", f["bots3000_open_ms"], 1000, "ms",
         fmt::format("again {:.2f} ms", f["bots3000_reopen_ms"]));
    goal("My Bots, 3,000 long names: a window drag step (average of 10)", f["bots3000long_resize_ms"], 16, "ms",
         fmt::format("worst {:.2f} ms", f["bots3000long_resize_worst_ms"]));
    goal("My Bots, 3,000 long names: refresh", f["bots3000long_refresh_ms"], 1000, "ms");
    goal("My Bots, 300 names of 2,000 words: open to first paint", f["bots300para_open_ms"], 300, "ms");
    goal("My Bots, 300 names of 2,000 words: a page down (worst of 3)", f["bots300para_page_ms"], 50, "ms");
    std::cout << fmt::format("(run voiced {} segments in {} row events; 5,000 cues {:.2f} KB/row, 2,000 segments {:.2f} KB/row)\n",
                             f["tts2000_run_done"], f["tts2000_run_events"], f["sub5000_kb_per_row"], f["tts2000_kb_per_row"]);
  });
}
