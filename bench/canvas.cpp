// Paint time of the workflow editor's canvas with 500 node cards and 700 connections on
// the offscreen platform, at 30 %, 100 % and 200 % zoom, and the time of one pan step
// (move the view, paint again), a zoom step far out (every card's title laid out again) and
// a resize of a fitted view and of one the user panned. One frame should take well under 16 ms (goal line: the slowest
// zoom's frame and pan step within a 60 Hz frame).
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/util/log.h"
#include "core/util/secrets.h"
#include "studio/bots/bot_manager.h"
#include "studio/bots/bot_run_service.h"
#include "ui/workflow/file_actions.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/workflow/workflow_view.h"
#include "goal_report.h"
#include "workflow/node_registry.h"

namespace calderix::ui {
namespace {

namespace wc = workflow::canvas;

QApplication& app() {
  static int argc = 1;
  static char name[] = "bench_canvas";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *a;
}

// A grid of cards of a few common types, wired output -> input between neighbours.
struct Scene {
  std::unique_ptr<WorkflowView> view;
  QImage frame{1280, 720, QImage::Format_ARGB32_Premultiplied};

  Scene() {
    app();
    log::set_default_output(false);
    view = std::make_unique<WorkflowView>(nullptr, nullptr);
    view->resize(1280 + 250 + 280, 720 + 250);
    auto types = workflow::node_types();
    const char* kinds[] = {"text_template", "find_string", "json_parser", "write_text", "api_request"};
    workflow::LoadedWorkflow loaded;
    for (int i = 0; i < 500; ++i) {
      auto n = types->create(kinds[i % 5], 25000 + (i % 25) * 260.0, 25000 + (i / 25) * 150.0);
      loaded.nodes.push_back(std::move(n));
    }
    std::mt19937 rng(7);
    std::vector<bool> fed_first(500, false);
    int made = 0;
    for (int attempt = 0; made < 700 && attempt < 100000; ++attempt) {
      int from = static_cast<int>(rng() % 500);
      int to = from + 1 + static_cast<int>(rng() % 30);
      if (to >= 500) continue;
      auto& a = *loaded.nodes[from];
      auto& b = *loaded.nodes[to];
      if (a.outputs.empty() || b.inputs.empty()) continue;
      const auto& out = a.outputs[rng() % a.outputs.size()];
      const auto& in = b.inputs[rng() % b.inputs.size()];
      loaded.connections.push_back(
          {{"from_node_id", a.id}, {"from_port_id", out.id}, {"to_node_id", b.id}, {"to_port_id", in.id}});
      ++made;
    }
    view->replace_canvas(std::move(loaded));
    view->show();
    QApplication::processEvents();
  }

  void paint() {
    QPainter p(&frame);
    view->canvas()->render(&p);
  }
};

// Made by the first row that paints and dropped by main before it returns: a scene left to the
// exit handlers would destroy its widgets after Qt's own thread data is gone.
std::unique_ptr<Scene>& scene_slot() {
  static std::unique_ptr<Scene> s;
  return s;
}
Scene& scene() {
  auto& s = scene_slot();
  if (!s) s = std::make_unique<Scene>();
  return *s;
}

void BM_Paint(benchmark::State& state) {
  Scene& s = scene();
  const double zoom = state.range(0) / 100.0;
  wc::Viewport v;
  v.zoom = zoom;
  v.pan_x = -25000 * zoom + 20;
  v.pan_y = -25000 * zoom + 20;
  s.view->canvas()->set_viewport(v);
  // The first paint at a zoom fills the text and shape caches of that scale: untimed, or a
  // trial of one iteration reports that cold frame as the row.
  s.paint();
  double total_ms = 0;
  for (auto _ : state) {
    // A frame drawn because something changed, not one the canvas kept.
    s.view->canvas()->content_changed();
    const auto t0 = bench::Clock::now();
    s.paint();
    total_ms += bench::ms_since(t0);
  }
  // Each trial overwrites its zoom's figure: the last one is the trial the row reports.
  bench::figures()["paint_ms_" + std::to_string(state.range(0))] = total_ms / static_cast<double>(state.iterations());
  state.counters["cards"] = static_cast<double>(s.view->nodes().size());
  state.counters["connections"] = static_cast<double>(s.view->connections().size());
  state.SetLabel(std::to_string(static_cast<int>(state.range(0))) + "% zoom");
}
BENCHMARK(BM_Paint)->Arg(30)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_PanStep(benchmark::State& state) {
  Scene& s = scene();
  wc::Viewport v;
  v.zoom = state.range(0) / 100.0;
  v.pan_x = -25000 * v.zoom;
  v.pan_y = -25000 * v.zoom;
  s.view->canvas()->set_viewport(v);
  int step = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const auto t0 = bench::Clock::now();
    const double d = (step++ % 40 < 20) ? 8 : -8;
    s.view->canvas()->set_viewport(wc::pan_by(s.view->canvas()->viewport(), d, d / 2));
    s.paint();
    total_ms += bench::ms_since(t0);
  }
  // Each trial overwrites its zoom's figure: the last one is the trial the row reports.
  bench::figures()["pan_ms_" + std::to_string(state.range(0))] = total_ms / static_cast<double>(state.iterations());
  state.SetLabel(std::to_string(static_cast<int>(state.range(0))) + "% zoom");
}
BENCHMARK(BM_PanStep)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);

// Far out, a zoom step gives every card a new on-screen width: each card lays its title out
// again (the strip's picture is redrawn) before the frame is painted.
void BM_FarZoomStep(benchmark::State& state) {
  Scene& s = scene();
  int step = 0;
  double total_ms = 0;
  for (auto _ : state) {
    wc::Viewport v;
    v.zoom = (step++ % 2) ? 0.3 : 0.31;
    v.pan_x = -25000 * v.zoom + 20;
    v.pan_y = -25000 * v.zoom + 20;
    const auto t0 = bench::Clock::now();
    s.view->canvas()->set_viewport(v);
    s.paint();
    total_ms += bench::ms_since(t0);
  }
  bench::figures()["far_zoom_step_ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FarZoomStep)->Unit(benchmark::kMillisecond);

// A window resized by a few pixels and back, step by step, each step painted.
void resize_steps(benchmark::State& state, Scene& s, const std::string& figure) {
  const QSize base = s.view->size();
  int step = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const int d = (step++ % 2) ? 8 : 0;
    const auto t0 = bench::Clock::now();
    s.view->resize(base.width() - d, base.height() - d);
    QApplication::processEvents();
    s.paint();
    total_ms += bench::ms_since(t0);
  }
  s.view->resize(base);
  QApplication::processEvents();
  bench::figures()[figure] = total_ms / static_cast<double>(state.iterations());
}

// The view as Fit left it.
void BM_ResizeFitted(benchmark::State& state) {
  Scene& s = scene();
  s.view->canvas()->zoom_fit();
  resize_steps(state, s, "resize_fitted_ms");
}
BENCHMARK(BM_ResizeFitted)->Unit(benchmark::kMillisecond);

// A view the user panned (not fitted): it keeps its zoom and pan.
void BM_ResizeNotFitted(benchmark::State& state) {
  Scene& s = scene();
  wc::Viewport v;
  v.zoom = 0.5;
  v.pan_x = -25000 * v.zoom + 20;
  v.pan_y = -25000 * v.zoom + 20;
  s.view->canvas()->set_viewport(v);
  resize_steps(state, s, "resize_not_fitted_ms");
}
BENCHMARK(BM_ResizeNotFitted)->Unit(benchmark::kMillisecond);

// The process's CPU time (every thread: the run's and the screen's), in seconds.
double cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A 50,000-item run started from the editor (Run, the review answered with Run) through the
// editor's run service, until the editor shows its end: range -> loop -> text template.
void BM_EditorRun50k(benchmark::State& state) {
  app();
  log::set_default_output(false);
  const auto dir = std::filesystem::temp_directory_path() / "calderix_bench_canvas_run";
  std::filesystem::create_directories(dir);
  bots::BotManagerOptions b;
  b.dir = dir;
  b.secrets = std::make_shared<MemorySecretStore>();
  bots::BotManager store(b);
  bots::RunServiceOptions r;
  r.store = &store;
  r.extension = [](const std::string&) { return std::nullopt; };
  bots::BotRunService service(std::move(r));
  WorkflowView::Options o;
  o.runs = &service;
  WorkflowView view(nullptr, nullptr, o);
  view.resize(1280, 720);
  view.show();
  auto types = workflow::node_types();
  workflow::LoadedWorkflow loaded;
  std::shared_ptr<workflow::BaseNode> range = types->create("range", 25000, 25000);
  range->config.set("start", 0);
  range->config.set("end", 50000);
  std::shared_ptr<workflow::BaseNode> loop = types->create("loop", 25300, 25000);
  loop->config.set("delay_ms", 0);
  std::shared_ptr<workflow::BaseNode> body = types->create("text_template", 25600, 25000);
  auto wire = [](const workflow::BaseNode& a, const std::string& out, const workflow::BaseNode& to, std::size_t in) {
    for (const auto& port : a.outputs)
      if (port.name == out)
        return workflow::Json{{"from_node_id", a.id}, {"from_port_id", port.id}, {"to_node_id", to.id},
                              {"to_port_id", to.inputs.at(in).id}};
    return workflow::Json();
  };
  loaded.connections = workflow::Json::array({wire(*range, "range_list", *loop, 0), wire(*loop, "current_item", *body, 0)});
  loaded.nodes = {range, loop, body};
  view.replace_canvas(std::move(loaded));
  QTimer review;
  review.setInterval(5);
  QObject::connect(&review, &QTimer::timeout, [] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || w->objectName() != QLatin1String("reviewDialog")) return;
    if (auto* button = w->findChild<QAbstractButton*>(QStringLiteral("reviewRun"))) button->click();
  });
  review.start();
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = cpu_s();
    view.run_workflow();
    view.wait_for_run(600'000);
    service.wait_idle();
    cpu = cpu_s() - t0;
    state.SetIterationTime(cpu);
  }
  state.counters["cpu_s"] = cpu;
  state.SetLabel(view.log_text().contains(QStringLiteral("50000/50000")) ? "all items" : "items missing");
  bench::figures()["editor_run_50k_cpu_s"] = cpu;
  log::set_default_output(true);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EditorRun50k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The 500-card, 700-connection document of the paint rows written as big500.json and
// imported into a fresh editor (Import, the file picked), until its cards are on the canvas.
void BM_ImportBig500(benchmark::State& state) {
  Scene& s = scene();
  const auto path = std::filesystem::temp_directory_path() / "calderix_bench_big500.json";
  { std::ofstream(path) << s.view->document().dump(); }
  double cpu = 0;
  for (auto _ : state) {
    WorkflowView view(nullptr, nullptr);
    view.resize(1280 + 250 + 280, 720 + 250);
    view.show();
    FileActionOptions o;
    o.secrets = std::make_shared<MemorySecretStore>();
    o.pick_import_path = [&path](QWidget*) { return QString::fromStdString(path.string()); };
    attach_workflow_file_actions(&view, nullptr, o);
    QApplication::processEvents();
    const double t0 = cpu_s();
    emit view.importRequested();
    QApplication::processEvents();
    cpu = cpu_s() - t0;
    state.SetIterationTime(cpu);
    if (view.nodes().size() != 500) state.SkipWithError("the import did not put 500 cards on the canvas");
  }
  state.counters["cpu_s"] = cpu;
  bench::figures()["import_big500_cpu_s"] = cpu;
  std::filesystem::remove(path);
}
BENCHMARK(BM_ImportBig500)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
}  // namespace calderix::ui

int main(int argc, char** argv) {
  const int status = calderix::bench::run_and_report(argc, argv, [](const calderix::bench::Figures& f) {
    using calderix::bench::goal;
    goal("Canvas, 500 cards: one frame at the slowest zoom", f.highest("paint_ms_"), 16, "ms");
    goal("Canvas, 500 cards: one pan step at the slowest zoom", f.highest("pan_ms_"), 16, "ms");
    goal("Canvas, 500 cards: a zoom step far out (titles laid out again)", f["far_zoom_step_ms"], 16, "ms");
    goal("Canvas, 500 cards: a resize of a fitted view, painted", f["resize_fitted_ms"], 16, "ms");
    goal("Canvas, 500 cards: a resize of a view not fitted, painted", f["resize_not_fitted_ms"], 16, "ms");
  });
  calderix::ui::scene_slot().reset();
  return status;
}
