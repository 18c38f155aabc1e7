// Paint time of the workflow editor's canvas with 500 node cards and 700 connections on
// the offscreen platform, at 30 %, 100 % and 200 % zoom, and the time of one pan step
// (move the view, paint again), a zoom step far out (every card's title laid out again) and
// a resize of a fitted view. One frame should take well under 16 ms (goal line: the slowest
// zoom's frame and pan step within a 60 Hz frame).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <random>

#include "core/util/log.h"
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

Scene& scene() {
  static Scene s;
  return s;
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

// A window resized by a few pixels while the view is as Fit left it, then painted.
void BM_ResizeFitted(benchmark::State& state) {
  Scene& s = scene();
  s.view->canvas()->zoom_fit();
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
  bench::figures()["resize_fitted_ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ResizeFitted)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace calderix::ui

int main(int argc, char** argv) {
  return calderix::bench::run_and_report(argc, argv, [](const calderix::bench::Figures& f) {
    using calderix::bench::goal;
    goal("Canvas, 500 cards: one frame at the slowest zoom", f.highest("paint_ms_"), 16, "ms");
    goal("Canvas, 500 cards: one pan step at the slowest zoom", f.highest("pan_ms_"), 16, "ms");
    goal("Canvas, 500 cards: a zoom step far out (titles laid out again)", f["far_zoom_step_ms"], 16, "ms");
    goal("Canvas, 500 cards: a resize of a fitted view, painted", f["resize_fitted_ms"], 16, "ms");
  });
}
