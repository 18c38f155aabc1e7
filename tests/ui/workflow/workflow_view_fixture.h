/*
 * Puts a real WorkflowView on screen and works it through mouse and key events, so tests go
 * through the same handlers as a person. Positions travel one way: a node's canvas coordinates, or
 * a port's from anchor, pass through screen_of, and drag or click_at then sends them to the
 * canvas. A modal dialog blocks whoever opens it, so on_next_dialog has to be called before the
 * click that opens the dialog. The helpers of WorkflowViewTest share one view_, which open_view
 * replaces.
 */
#pragma once
// The workflow editor opened on its own inside a whole studio's settings, and what its tests
// do as a user would: tap the palette, drag cards and wires, click buttons of dialogs.
#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/components/widgets.h"
#include "ui/shell_fixture.h"
#include "ui/workflow/node_palette.h"
#include "ui/workflow/property_editor.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/workflow/workflow_view.h"

namespace calderix::ui::workflow_view_testing {

using testing_support::ShellTest;
using workflow::BaseNode;
namespace wc = workflow::canvas;

inline void shoot(QWidget* w, const char* name) {
  QByteArray dir = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// Runs `act` on the next modal dialog once it is open (exec() blocks the caller).
inline void on_next_dialog(std::function<void(QWidget*)> act) {
  // Both live on the heap because polling goes on after this function returns. What `act` captures
  // by reference must outlive the dialog, which holds when the capturing function is the one
  // blocked in exec().
  auto tries = std::make_shared<int>(0);
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [act, tries, poll] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible()) {
      act(modal);
      // A dialog the test could not answer must not hang the run.
      if (QApplication::activeModalWidget() == modal) modal->close();
      return;
    }
    // Gives up in silence after 200 polls, about two seconds, and `act` has then not run.
    if (++*tries < 200) QTimer::singleShot(10, *poll);
  };
  QTimer::singleShot(0, *poll);
}

// A missing button ends this helper, not its caller: ASSERT returns from the function it stands
// in. click() runs its handlers before returning, so a click that opens a modal dialog comes back
// after that dialog has closed.
inline void click_child(QWidget* parent, const char* object_name) {
  auto* b = parent->findChild<QAbstractButton*>(QString::fromLatin1(object_name));
  ASSERT_NE(b, nullptr) << object_name << " in " << parent->objectName().toStdString();
  b->click();
}

class WorkflowViewTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    out_dir_ = dir_.path() / "out";
    std::filesystem::create_directories(out_dir_);
    open_view({});
  }
  void TearDown() override {
    view_.reset();
    ShellTest::TearDown();
  }
  void open_view(WorkflowView::Options o) {
    o.engine.debug_lines = false;
    // The new view is built before the old one is destroyed. Tests call this again after a
    // language switch to get a view whose texts are made in that language.
    view_ = std::make_unique<WorkflowView>(nullptr, nullptr, o);
    view_->resize(1280, 800);
    view_->show();
    QApplication::setActiveWindow(view_.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }

  WorkflowCanvas* canvas() { return view_->canvas(); }

  void tap_palette(const char* type_id) {
    for (auto* e : view_->palette()->findChildren<ClickableFrame*>(QStringLiteral("paletteEntry")))
      if (e->property("type_id").toString() == QLatin1String(type_id)) {
        QTest::mouseClick(e, Qt::LeftButton, {}, e->rect().center());
        return;
      }
    FAIL() << "no palette entry " << type_id;
  }

  QPointF screen_of(wc::Point p) { return canvas()->to_screen(p); }

  void send_mouse(QEvent::Type type, QPointF pos, Qt::MouseButtons buttons) {
    QMouseEvent ev(type, pos, canvas()->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(canvas(), &ev);
  }
  // A press, a few moves and a release, as a hand would drag.
  void drag(QPointF from, QPointF to) {
    send_mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int i = 1; i <= 4; ++i) send_mouse(QEvent::MouseMove, from + (to - from) * (i / 4.0), Qt::LeftButton);
    send_mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
    QApplication::processEvents();
  }
  void click_at(QPointF at) {
    send_mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
    send_mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
    QApplication::processEvents();
  }

  // Inputs are searched first, so a name borne by both an input and an output gives the input's
  // anchor.
  wc::Point anchor(const BaseNode& n, const std::string& port) {
    wc::NodeGeom g = wc::geom_of(n);
    for (std::size_t i = 0; i < n.inputs.size(); ++i)
      if (n.inputs[i].name == port) return wc::port_anchor(g, true, i);
    for (std::size_t i = 0; i < n.outputs.size(); ++i)
      if (n.outputs[i].name == port) return wc::port_anchor(g, false, i);
    ADD_FAILURE() << "no port " << port;
    return {};
  }
  void move_card(const BaseNode& n, double dx, double dy) {
    // The distance is in canvas units: at zoom 0.5 a dx of 400 drags 200 pixels.
    QPointF header = screen_of({n.x + 60, n.y + 15});
    drag(header, header + QPointF(dx * canvas()->viewport().zoom, dy * canvas()->viewport().zoom));
  }
  void connect_ports(const BaseNode& a, const std::string& out, const BaseNode& b, const std::string& in) {
    // Released 6 px right of the port and 4 px below it, so the canvas has to accept a near miss.
    drag(screen_of(anchor(a, out)), screen_of(anchor(b, in)) + QPointF(6, 4));
  }
  void select_card(const BaseNode& n) { click_at(screen_of({n.x + 100, n.y + 60})); }
  void ctrl_z() {
    QApplication::setActiveWindow(view_.get());
    canvas()->setFocus();
    QTest::keyClick(canvas(), Qt::Key_Z, Qt::ControlModifier);
    QApplication::processEvents();
  }
  template <typename W>
  W* field(const char* name) {
    // Null when the panel has no such control or it is of another type. A redraw replaces the
    // panel's widgets, so fetch the pointer again after one.
    auto* w = qobject_cast<W*>(view_->property_editor()->field_widget(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // Three nodes from the palette, spread out and wired manual -> template -> write.
  std::vector<std::shared_ptr<BaseNode>> build_pipeline() {
    tap_palette("manual_input");
    tap_palette("text_template");
    tap_palette("write_text");
    EXPECT_EQ(view_->nodes().size(), 3u);
    if (view_->nodes().size() != 3u) return {};
    auto nodes = view_->nodes();
    move_card(*nodes[2], 600, 60);  // top card first: the later cards cover the earlier ones
    move_card(*nodes[1], 250, 100);
    connect_ports(*nodes[0], "content", *nodes[1], "var1");
    connect_ports(*nodes[1], "result", *nodes[2], "content");
    return nodes;
  }

  std::filesystem::path out_dir_;
  std::unique_ptr<WorkflowView> view_;
};

}  // namespace calderix::ui::workflow_view_testing
