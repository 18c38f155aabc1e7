// The workflow editor acting as a user: place nodes from the palette, move and wire them
// with the mouse, edit settings in the panel, run against the real engine, stop, delete
// and undo, clear with confirmation. With CALDERIX_SCREENSHOT_DIR set (under Xvfb) it also
// saves screenshots.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QImage>
#include <QPainter>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include <mutex>

#include "core/util/secrets.h"
#include "fakes/gate_workflow.h"
#include "studio/bots/bot_manager.h"
#include "ui/shell_fixture.h"
#include "ui/components/widgets.h"
#include "ui/workflow/node_component.h"
#include "ui/workflow/node_palette.h"
#include "ui/workflow/property_editor.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/workflow/workflow_view.h"
#include "workflow/canvas/placeholder_node.h"
#include "workflow/values.h"
#include "workflow/workflow_document.h"
#include "workflow/wiring.h"

namespace calderix::ui {
namespace {

using testing_support::ShellTest;
using workflow::BaseNode;
namespace wc = workflow::canvas;

void shoot(QWidget* w, const char* name) {
  QByteArray dir = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `act` on the next modal dialog once it is open (exec() blocks the caller).
void on_next_dialog(std::function<void(QWidget*)> act) {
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
    if (++*tries < 200) QTimer::singleShot(10, *poll);
  };
  QTimer::singleShot(0, *poll);
}

void click_child(QWidget* parent, const char* object_name) {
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
    QPointF header = screen_of({n.x + 60, n.y + 15});
    drag(header, header + QPointF(dx * canvas()->viewport().zoom, dy * canvas()->viewport().zoom));
  }
  void connect_ports(const BaseNode& a, const std::string& out, const BaseNode& b, const std::string& in) {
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

TEST_F(WorkflowViewTest, PlaceWireEditAndRunAgainstTheEngine) {
  auto nodes = build_pipeline();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]->x, 25100);
  EXPECT_EQ(nodes[1]->x, 25150 + 250);
  EXPECT_EQ(nodes[2]->y, 25160 + 60);
  ASSERT_EQ(view_->connections().size(), 2u);
  EXPECT_EQ(view_->connections()[0]["from_node_id"], nodes[0]->id);
  EXPECT_EQ(view_->connections()[1]["to_port_id"], nodes[2]->inputs[0].id);
  EXPECT_EQ(nodes[1]->inputs[0].connected_to, nodes[0]->outputs[0].id);
  EXPECT_EQ(canvas()->drawer().connections().size(), 2u);
  shoot(view_.get(), "wired");

  select_card(*nodes[0]);
  ASSERT_EQ(view_->selected_node(), nodes[0]);
  QTest::keyClicks(field<QPlainTextEdit>("text"), "world");
  select_card(*nodes[1]);
  auto* tmpl = field<QPlainTextEdit>("template");
  tmpl->selectAll();
  QTest::keyClicks(tmpl, "Hello, {{var1}}!");
  select_card(*nodes[2]);
  const auto target = out_dir_ / "greeting.txt";
  QTest::keyClicks(field<QLineEdit>("full_path"), QString::fromStdString(target.string()));
  EXPECT_EQ(nodes[2]->config.get("full_path"), target.string());

  QString review_detail;
  on_next_dialog([&](QWidget* dialog) {
    EXPECT_EQ(dialog->objectName(), QStringLiteral("reviewDialog"));
    for (auto* d : dialog->findChildren<QPlainTextEdit*>(QStringLiteral("riskyNodeDetail")))
      review_detail += d->toPlainText();
    click_child(dialog, "reviewRun");
  });
  click_child(view_.get(), "runButton");
  EXPECT_EQ(review_detail, QString::fromStdString(target.string()));
  ASSERT_TRUE(view_->wait_for_run(20000));
  EXPECT_EQ(view_->status_text(), QStringLiteral("✅ Completed"));
  EXPECT_DOUBLE_EQ(view_->progress(), 1.0);
  EXPECT_EQ(read_text(target), "Hello, world!");
  const QString log = view_->log_text();
  EXPECT_TRUE(log.contains(QStringLiteral("ℹ️ Workflow: Starting workflow with 3 nodes...")));
  EXPECT_TRUE(log.contains(QStringLiteral("▶️ Write Text to File: Executing node")));
  EXPECT_TRUE(log.contains(QStringLiteral("✅ Workflow: Workflow completed successfully!")));
}

// A loaded chain: manual input, then each type in turn, every node fed by the one before.
std::vector<std::shared_ptr<BaseNode>> load_chain(WorkflowView& view, const std::vector<std::string>& types,
                                                  const std::vector<std::string>& wires) {
  workflow::LoadedWorkflow loaded;
  auto registry = workflow::node_types();
  for (std::size_t i = 0; i < types.size(); ++i)
    loaded.nodes.push_back(registry->create(types[i], 25100 + 260.0 * i, 25100));
  for (std::size_t i = 0; i + 1 < types.size(); ++i) {
    auto dash = wires[i].find('>');
    loaded.connections.push_back(workflow::testing::wire(*loaded.nodes[i], wires[i].substr(0, dash),
                                                         *loaded.nodes[i + 1], wires[i].substr(dash + 1)));
  }
  auto nodes = loaded.nodes;
  view.replace_canvas(std::move(loaded));
  return nodes;
}

TEST_F(WorkflowViewTest, ARunWithFailedNodesSaysSo) {
  // A reader of a file that is not there feeds a writer: the reader fails, the writer is skipped.
  auto nodes = load_chain(*view_, {"file_reader", "write_text"}, {"content>content"});
  nodes[0]->config.set("file_path", (out_dir_ / "gone.txt").string());
  const auto target = out_dir_ / "copy.txt";
  nodes[1]->config.set("full_path", target.string());
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  click_child(view_.get(), "runButton");
  ASSERT_TRUE(view_->wait_for_run(20000));
  EXPECT_EQ(view_->status_text(), QStringLiteral("⚠️ Completed with 1 failed node(s)"));
  const QString log = view_->log_text();
  EXPECT_TRUE(log.contains(QStringLiteral("⚠️ Workflow: Workflow completed with 1 failed node(s)")));
  EXPECT_TRUE(log.contains(QStringLiteral("⏭️ Write Text to File: Skipped: input from failed node File Reader")));
  EXPECT_FALSE(log.contains(QStringLiteral("Workflow completed successfully!")));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(WorkflowViewTest, EditsDuringARunDoNotReachIt) {
  auto nodes = load_chain(*view_, {"manual_input", "sleep", "text_template", "write_text"},
                          {"content>input", "output>var1", "result>content"});
  nodes[0]->config.set("text", "first");
  nodes[1]->config.set("delay_seconds", 0.3);
  nodes[2]->config.set("template", "{{var1}}");
  const auto target = out_dir_ / "snap.txt";
  nodes[3]->config.set("full_path", target.string());
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  view_->run_workflow();
  ASSERT_TRUE(view_->is_running());
  // Edited and deleted while the pause runs: the run keeps what it started with.
  nodes[0]->config.set("text", "edited");
  nodes[3]->config.set("full_path", (out_dir_ / "other.txt").string());
  view_->delete_node(nodes[2]);
  ASSERT_TRUE(view_->wait_for_run(20000));
  EXPECT_EQ(view_->status_text(), QStringLiteral("✅ Completed"));
  EXPECT_EQ(read_text(target), "first");
  EXPECT_FALSE(std::filesystem::exists(out_dir_ / "other.txt"));
}

TEST_F(WorkflowViewTest, StopEndsTheRunBeforeTheNextNode) {
  auto nodes = load_chain(*view_, {"manual_input", "sleep", "sleep", "sleep"},
                          {"content>input", "output>input", "output>input"});
  for (int i = 1; i <= 3; ++i) nodes[i]->config.set("delay_seconds", 0.4);
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  click_child(view_.get(), "runButton");
  ASSERT_TRUE(view_->is_running());
  QTest::qWait(150);
  click_child(view_.get(), "stopButton");
  ASSERT_TRUE(view_->wait_for_run(20000));
  EXPECT_EQ(view_->status_text(), QStringLiteral("⏹️ Cancelled"));
  const QString log = view_->log_text();
  EXPECT_TRUE(log.contains(QStringLiteral("Workflow cancelled by user")));
  EXPECT_EQ(log.count(QStringLiteral("Sleep / Delay: Executing node")), 1);
  EXPECT_DOUBLE_EQ(view_->progress(), 0.0);
  click_child(view_.get(), "stopButton");
  auto* bar = view_->findChild<SnackBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), QStringLiteral("ℹ️ No workflow running"));
}

TEST_F(WorkflowViewTest, ValidationBlocksAFaultyWorkflow) {
  QStringList shown;
  on_next_dialog([&](QWidget* d) {
    for (auto* l : d->findChildren<QLabel*>(QStringLiteral("validationError"))) shown << l->text();
    click_child(d, "validationCancel");
  });
  click_child(view_.get(), "runButton");
  EXPECT_EQ(shown, QStringList{QStringLiteral("  • No nodes in workflow")});
  EXPECT_EQ(view_->status_text(), QStringLiteral("⏸️ Ready"));
}

TEST_F(WorkflowViewTest, ReviewShowsTheCodeAPythonNodeWillRun) {
  auto py = view_->add_node("python_code");
  ASSERT_TRUE(py);
  py->config.set("code", "import shutil\nshutil.rmtree('/tmp/x')\nresult = 1");
  QString detail;
  QWidget* default_button = nullptr;
  on_next_dialog([&](QWidget* d) {
    shoot(d, "review_python");
    for (auto* e : d->findChildren<QPlainTextEdit*>(QStringLiteral("riskyNodeDetail"))) detail += e->toPlainText();
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->isDefault()) default_button = b;
    click_child(d, "reviewCancel");
  });
  click_child(view_.get(), "runButton");
  EXPECT_EQ(detail, QStringLiteral("import shutil\nshutil.rmtree('/tmp/x')\nresult = 1"));
  ASSERT_NE(default_button, nullptr);
  EXPECT_EQ(default_button->objectName(), QStringLiteral("reviewCancel"));
  EXPECT_FALSE(view_->is_running());
  EXPECT_EQ(view_->status_text(), QStringLiteral("⏸️ Ready"));
}

TEST_F(WorkflowViewTest, DeleteWithTheCloseButtonAndUndoWithCtrlZ) {
  auto nodes = build_pipeline();
  ASSERT_EQ(nodes.size(), 3u);
  select_card(*nodes[1]);
  // The close button at the header's right end.
  click_at(screen_of({nodes[1]->x + 200 - 17, nodes[1]->y + 17}));
  QApplication::processEvents();
  ASSERT_EQ(view_->nodes().size(), 2u);
  EXPECT_TRUE(view_->connections().empty());
  EXPECT_FALSE(nodes[0]->outputs[0].connected_to);
  EXPECT_FALSE(nodes[2]->inputs[0].connected_to);
  EXPECT_EQ(view_->selected_node(), nullptr);
  EXPECT_TRUE(view_->log_text().contains(QStringLiteral("🗑️ Deleted: Text Template (Ctrl+Z to undo)")));

  ctrl_z();
  ASSERT_EQ(view_->nodes().size(), 3u);
  EXPECT_EQ(view_->nodes().back(), nodes[1]);  // back at the end of the list
  EXPECT_EQ(view_->connections().size(), 2u);
  EXPECT_EQ(nodes[0]->outputs[0].connected_to, nodes[1]->inputs[0].id);
  EXPECT_EQ(nodes[2]->inputs[0].connected_to, nodes[1]->outputs[0].id);
  ASSERT_EQ(canvas()->drawer().connections().size(), 2u);
  EXPECT_EQ(canvas()->drawer().connections()[0].color, QColor(QStringLiteral("#3B82F6")));
  EXPECT_TRUE(canvas()->card(nodes[0]->id)->port_connected(nodes[0]->outputs[0].id));
  EXPECT_TRUE(view_->log_text().contains(QStringLiteral("↩️ Undo: Restored: Text Template")));
  ctrl_z();
  EXPECT_TRUE(view_->log_text().contains(QStringLiteral("ℹ️ Undo: Nothing to undo")));
}

TEST_F(WorkflowViewTest, ClearAsksFirstAndEmptiesTheUndoHistory) {
  auto nodes = build_pipeline();
  ASSERT_EQ(nodes.size(), 3u);
  view_->delete_node(nodes[2]);
  ASSERT_EQ(view_->undo_depth(), 1u);

  on_next_dialog([](QWidget* d) { click_child(d, "clearConfirmNo"); });
  click_child(view_.get(), "clearButton");
  EXPECT_EQ(view_->nodes().size(), 2u);
  EXPECT_EQ(view_->undo_depth(), 1u);

  on_next_dialog([](QWidget* d) { click_child(d, "clearConfirmYes"); });
  click_child(view_.get(), "clearButton");
  EXPECT_TRUE(view_->nodes().empty());
  EXPECT_TRUE(view_->connections().empty());
  EXPECT_TRUE(canvas()->cards().empty());
  EXPECT_EQ(view_->undo_depth(), 0u);
  ctrl_z();
  EXPECT_TRUE(view_->nodes().empty());
  EXPECT_TRUE(view_->log_text().contains(QStringLiteral("Nothing to undo")));
}

// Beside the sidebar a 1280-pixel window leaves the editor about 1050 pixels: every toolbar
// button must still be on screen without scrolling (the title may give way).
TEST_F(WorkflowViewTest, ToolbarButtonsFitBesideTheSidebar) {
  for (int width : {1050, 1600}) {
    view_->resize(width, 700);
    view_->show();
    QCoreApplication::processEvents();
    auto* last = view_->findChild<QPushButton*>(QStringLiteral("customNodeButton"));
    ASSERT_NE(last, nullptr);
    const QPoint right = last->mapTo(view_.get(), QPoint(last->width(), 0));
    EXPECT_LE(right.x(), width) << width;
    auto* title = view_->findChild<QLabel*>(QStringLiteral("workflowTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->isHidden(), width < 1200) << width;
  }
}

TEST_F(WorkflowViewTest, RefusedConnectionsLeaveTheGraphAsItWas) {
  auto nodes = build_pipeline();
  ASSERT_EQ(nodes.size(), 3u);
  struct Case {
    std::size_t from;
    const char* out;
    std::size_t to;
    const char* in;
    const char* snack;
  };
  const Case cases[] = {
      {1, "result", 1, "var2", "A node cannot be connected to itself"},
      {0, "lines", 1, "var1", "That input is already connected"},
  };
  for (const auto& c : cases) {
    connect_ports(*nodes[c.from], c.out, *nodes[c.to], c.in);
    EXPECT_EQ(view_->connections().size(), 2u) << c.snack;
    auto* bar = view_->findChild<SnackBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->text(), QString::fromUtf8(c.snack));
  }
  // Released far from every port: nothing, and every highlight is gone.
  drag(screen_of(anchor(*nodes[0], "count")), screen_of({nodes[0]->x + 900, nodes[0]->y + 900}));
  EXPECT_EQ(view_->connections().size(), 2u);
  EXPECT_FALSE(canvas()->drawer().temp_connection());
  for (const auto& card : canvas()->cards())
    for (const auto& p : card->node()->inputs) EXPECT_EQ(card->port_look(p.id), NodeComponent::PortLook::Normal);
}

TEST_F(WorkflowViewTest, PanZoomAndFitMoveTheView) {
  auto n = view_->add_node("manual_input");
  ASSERT_TRUE(n);
  const auto before = canvas()->viewport();
  drag(QPointF(600, 500), QPointF(650, 470));  // empty canvas
  EXPECT_DOUBLE_EQ(canvas()->viewport().pan_x, before.pan_x + 50);
  EXPECT_DOUBLE_EQ(canvas()->viewport().pan_y, before.pan_y - 30);
  // The wheel zooms around the pointer.
  QPointF at(300, 200);
  wc::Point under = canvas()->viewport().to_canvas({at.x(), at.y()});
  QWheelEvent wheel(at, canvas()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(canvas(), &wheel);
  EXPECT_NEAR(canvas()->viewport().zoom, 1.1, 1e-9);
  QPointF back = canvas()->to_screen(under);
  EXPECT_NEAR(back.x(), at.x(), 1e-6);
  EXPECT_EQ(canvas()->zoom_label_text(), QStringLiteral("110%"));
  click_child(canvas(), "zoomFit");
  EXPECT_DOUBLE_EQ(canvas()->viewport().zoom, 1.0);
  QPointF centre = canvas()->to_screen({n->x + 125, n->y + 75});
  EXPECT_NEAR(centre.x(), canvas()->width() / 2.0, 1e-6);
  for (int i = 0; i < 30; ++i) click_child(canvas(), "zoomOut");
  EXPECT_EQ(canvas()->zoom_label_text(), QStringLiteral("30%"));
}

TEST_F(WorkflowViewTest, ReplacedCanvasKeepsUnknownNodesAndForgetsTheUndoHistory) {
  auto first = view_->add_node("manual_input");
  view_->delete_node(first);
  ASSERT_EQ(view_->undo_depth(), 1u);
  Json unknown = {{"id", "node_abcdef01"}, {"type", "teleport"},  {"x", 25300},
                  {"y", 25300},           {"label", ""},         {"config", {{"power", 9000}}},
                  {"inputs", Json::array({{{"id", "port_00000001"}, {"name", "in"}, {"connected_to", nullptr}}})},
                  {"outputs", Json::array()}};
  workflow::LoadedWorkflow loaded;
  loaded.nodes.push_back(workflow::make_placeholder_node(unknown));
  loaded.nodes.push_back(workflow::node_types()->create("text_template"));
  view_->replace_canvas(std::move(loaded));
  EXPECT_EQ(view_->undo_depth(), 0u);
  ASSERT_EQ(view_->nodes().size(), 2u);
  Json doc = view_->document();
  EXPECT_EQ(doc["nodes"][0], unknown);
  EXPECT_EQ(doc["nodes"][1]["type"], "text_template");
  // The inert card shows, and its panel has no settings to change.
  EXPECT_TRUE(canvas()->card("node_abcdef01")->inert());
  ctrl_z();
  EXPECT_EQ(view_->nodes().size(), 2u);

  // Run refuses a workflow that lacks a node type: the validation dialog names it.
  QStringList errors;
  on_next_dialog([&](QWidget* dialog) {
    EXPECT_EQ(dialog->objectName(), QStringLiteral("validationDialog"));
    for (auto* l : dialog->findChildren<QLabel*>(QStringLiteral("validationError"))) errors << l->text();
    click_child(dialog, "validationCancel");
  });
  click_child(view_.get(), "runButton");
  EXPECT_TRUE(errors.contains(QStringLiteral("  • teleport: Node type not available in this build"))) << errors.join('|').toStdString();
  EXPECT_FALSE(view_->is_running());
  EXPECT_FALSE(view_->log_text().contains(QStringLiteral("Node type not available: teleport")));
}

class PropertyPanelTest : public WorkflowViewTest {};

TEST_F(PropertyPanelTest, NumberFieldsStoreOnlyFiniteNumbers) {
  auto sleep = view_->add_node("sleep");
  select_card(*sleep);
  struct Case {
    const char* typed;
    Json stored;
  };
  const Case cases[] = {
      {"5", 5.0},  {"2.5", 2.5}, {"", 0.0},     {"nan", 0.0}, {"inf", 0.0},
      {"-Infinity", 0.0}, {"1e999", 0.0}, {"12abc", 0.0}, {"1e3", 1000.0},
  };
  for (const auto& c : cases) {
    auto* edit = field<QLineEdit>("delay_seconds");
    // Start each case from zero so a refused text shows as "unchanged".
    sleep->config.set("delay_seconds", 0.0);
    // Pasted whole: typed one key at a time, "1e999" would pass through "1e99".
    edit->selectAll();
    edit->insert(QString::fromLatin1(c.typed));
    if (!*c.typed) edit->del();
    EXPECT_EQ(sleep->config.get("delay_seconds"), c.stored) << c.typed;
    EXPECT_TRUE(sleep->config.get("delay_seconds").is_number_float()) << c.typed;
  }
  EXPECT_FALSE(PropertyEditor::parse_number(QStringLiteral("nan")));
  EXPECT_EQ(PropertyEditor::parse_number(QStringLiteral(" 7 ")), 7.0);
}

TEST_F(PropertyPanelTest, DependentSettingsRedrawThePanelAfterTheEditReturns) {
  auto ff = view_->add_node("ffmpeg_command");
  select_card(*ff);
  auto* combo = field<QComboBox>("preset");
  ASSERT_NE(combo, nullptr);
  combo->setFocus();
  const int builds = view_->property_editor()->build_count();
  QPointer<QComboBox> old(combo);
  int index = combo->findData(QStringLiteral("extract_audio"));
  ASSERT_GE(index, 0);
  combo->setCurrentIndex(index);
  emit combo->activated(index);
  // Still alive right after its own signal: the redraw waits for the event loop.
  EXPECT_FALSE(old.isNull());
  EXPECT_EQ(view_->property_editor()->build_count(), builds);
  EXPECT_EQ(ff->config.get("preset"), "extract_audio");
  EXPECT_NE(workflow::text_of(ff->config.get("command")).find("-vn"), std::string::npos);
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(view_->property_editor()->build_count(), builds + 1);
  auto* command = field<QPlainTextEdit>("command");
  EXPECT_NE(command->toPlainText().indexOf(QStringLiteral("-vn")), -1);
  EXPECT_EQ(QApplication::focusWidget(), view_->property_editor()->field_widget("preset"));
  // An edit without dependent settings does not redraw.
  QTest::keyClicks(field<QLineEdit>("output_suffix"), "x");
  QApplication::processEvents();
  EXPECT_EQ(view_->property_editor()->build_count(), builds + 1);
}

TEST_F(PropertyPanelTest, JsonSettingsAreEditedAsJsonAndStoredOnlyWhenValid) {
  auto tmpl = view_->add_node("text_template");
  tmpl->config.set("template", Json{{"greeting", "hi"}});
  select_card(*tmpl);
  auto* edit = field<QPlainTextEdit>("template");
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->property("json").toBool());
  EXPECT_EQ(Json::parse(edit->toPlainText().toStdString()), (Json{{"greeting", "hi"}}));
  edit->setPlainText(QStringLiteral("{\"greeting\": "));
  EXPECT_EQ(tmpl->config.get("template"), (Json{{"greeting", "hi"}}));
  auto* error = view_->property_editor()->findChild<QLabel*>(QStringLiteral("field_template_error"));
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->isHidden());
  edit->setPlainText(QStringLiteral("[1, {\"a\": null}]"));
  EXPECT_EQ(tmpl->config.get("template"), Json::parse("[1, {\"a\": null}]"));
  EXPECT_TRUE(error->isHidden());
}

TEST_F(PropertyPanelTest, LabelIsStoredTrimmedAndShownOnTheCard) {
  auto n = view_->add_node("manual_input");
  select_card(*n);
  auto* label = view_->property_editor()->findChild<QLineEdit*>(QStringLiteral("nodeLabel"));
  ASSERT_NE(label, nullptr);
  QTest::keyClicks(label, "  Source text  ");
  EXPECT_EQ(n->label, "Source text");
  EXPECT_EQ(label->text(), QStringLiteral("  Source text  "));
  EXPECT_EQ(canvas()->card(n->id)->title(), QStringLiteral("Source text"));
  label->clear();
  QTest::keyClicks(label, " ");
  EXPECT_EQ(canvas()->card(n->id)->title(), QStringLiteral("Manual Input"));
  // Checkbox and boolean settings get no control.
  EXPECT_EQ(view_->property_editor()->field_widget("skip_empty"), nullptr);
  EXPECT_NE(view_->property_editor()->field_widget("text"), nullptr);
  // A tap on empty canvas ends the selection.
  click_at(QPointF(900, 600));
  EXPECT_EQ(view_->selected_node(), nullptr);
  EXPECT_EQ(view_->property_editor()->field_widget("text"), nullptr);
}

// Browse opens the file or folder picker; a chosen path fills the field and the setting, a
// cancelled pick changes nothing.
TEST_F(PropertyPanelTest, BrowsePicksAFileOrAFolderAndCancelKeepsTheSetting) {
  const auto clip = out_dir_ / "clip one.mp4";
  std::ofstream(clip) << "x";
  struct Case {
    const char* type;
    const char* setting;
    std::filesystem::path pick;  // empty: cancel
  };
  const Case cases[] = {{"folder_selector", "folder_path", out_dir_},
                        {"file_reader", "file_path", clip},
                        {"file_reader", "file_path", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.pick.string());
    auto node = view_->add_node(c.type);
    select_card(*node);
    node->config.set(c.setting, "before");
    auto* edit = field<QLineEdit>(c.setting);
    ASSERT_NE(edit, nullptr);
    auto* browse = view_->property_editor()->findChild<QPushButton*>(edit->objectName() + QStringLiteral("_browse"));
    ASSERT_NE(browse, nullptr);
    bool answered = false;
    // The picker is modal: answer it from the event loop once it is up.
    std::function<void()> answer = [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) {
        QTimer::singleShot(20, answer);
        return;
      }
      answered = true;
      if (c.pick.empty()) {
        dialog->reject();
        return;
      }
      dialog->setDirectory(QString::fromStdString(c.pick.parent_path().string()));
      dialog->selectFile(QString::fromStdString(c.pick.string()));
      static_cast<QDialog*>(dialog)->accept();  // the file dialog checks the choice
    };
    QTimer::singleShot(0, answer);
    QTest::mouseClick(browse, Qt::LeftButton);
    EXPECT_TRUE(answered);
    if (c.pick.empty()) {
      EXPECT_EQ(node->config.get(c.setting), "before");
    } else {
      EXPECT_EQ(std::filesystem::path(edit->text().toStdString()), c.pick);
      EXPECT_EQ(std::filesystem::path(workflow::text_of(node->config.get(c.setting))), c.pick);
    }
  }
}

TEST_F(WorkflowViewTest, PaletteListsTheRegistryByCategory) {
  const QStringList sections = view_->palette()->section_titles();
  ASSERT_GE(sections.size(), 7);
  EXPECT_EQ(sections.mid(0, 7), (QStringList{"Input", "Output", "AI", "Processing", "Control Flow", "Logic",
                                             "Automation"}));
  EXPECT_EQ(view_->palette()->entry_count(), static_cast<int>(workflow::node_types()->size()));
  EXPECT_EQ(NodePalette::short_description(QString(30, 'a')), QString(30, 'a'));
  EXPECT_EQ(NodePalette::short_description(QString(31, 'a')), QString(30, 'a') + "...");
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

TEST_F(WorkflowViewTest, Screenshots) {
  if (qgetenv("CALDERIX_SCREENSHOT_DIR").isEmpty()) GTEST_SKIP() << "no screenshot folder";
  QApplication::processEvents();
  shoot(view_.get(), "empty_editor");

  // Twelve nodes, the run paused in a sleep so the log shows a run under way.
  std::vector<std::string> types = {"manual_input", "text_template", "find_string", "python_code",
                                    "json_parser",  "sleep",         "text_template", "write_text"};
  std::vector<std::string> wires = {"content>var1", "result>text",  "text>text_input", "result>json_input",
                                    "result>input", "output>var1", "result>content"};
  workflow::LoadedWorkflow loaded;
  auto registry = workflow::node_types();
  for (std::size_t i = 0; i < types.size(); ++i)
    loaded.nodes.push_back(registry->create(types[i], 25040 + 240.0 * (i % 4), 25040 + 190.0 * (i / 4)));
  for (const char* extra : {"python_code", "manual_input", "text_template", "manual_input"})
    loaded.nodes.push_back(registry->create(extra, 25040 + 240.0 * (loaded.nodes.size() % 4), 25420));
  auto nodes = loaded.nodes;
  for (std::size_t i = 0; i + 1 < types.size(); ++i) {
    auto dash = wires[i].find('>');
    try {
      loaded.connections.push_back(workflow::testing::wire(*nodes[i], wires[i].substr(0, dash), *nodes[i + 1],
                                                           wires[i].substr(dash + 1)));
    } catch (const std::exception&) {
    }
  }
  nodes[0]->config.set("text", "alpha\nbeta\ngamma");
  nodes[5]->config.set("delay_seconds", 2);
  nodes[7]->config.set("full_path", (out_dir_ / "shot.txt").string());
  view_->replace_canvas(std::move(loaded));
  on_next_dialog([](QWidget* d) {
    shoot(d, "review_dialog");
    click_child(d, "reviewRun");
  });
  view_->run_workflow();
  QTest::qWait(700);
  shoot(view_.get(), "twelve_nodes_mid_run");
  view_->stop_workflow();
  view_->wait_for_run(20000);
  auto api = view_->add_node("api_request");
  view_->select_node(api);
  QApplication::processEvents();
  shoot(view_->property_editor(), "api_request_panel");
  shoot(view_.get(), "api_request_selected");

  i18n::set_language("vi");
  view_ = std::make_unique<WorkflowView>(nullptr, nullptr);
  view_->resize(1000, 700);
  view_->show();
  auto n = view_->add_node("folder_selector");
  view_->select_node(n);
  QApplication::processEvents();
  shoot(view_.get(), "vi_1000x700");
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

// Leaving the screen in the middle of a node does not wait for that node to end.
TEST_F(WorkflowViewTest, LeavingDuringARunDoesNotWaitForTheNodeUnderWay) {
  calderix::testing::Gate gate;
  calderix::testing::gate_slot() = &gate;
  workflow::LoadedWorkflow loaded;
  loaded.nodes.push_back(calderix::testing::types_with_gate()->create("test_gate", 25100, 25100));
  view_->replace_canvas(std::move(loaded));
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  view_->run_workflow();
  gate.wait_entered();
  // Should the screen wait after all, the gate opens by itself and the test fails rather than hangs.
  std::atomic<bool> opened_by_guard{false};
  std::thread guard([&] {
    std::unique_lock lock(gate.m);
    if (!gate.cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate.open; })) {
      opened_by_guard = true;
      gate.open = true;
      gate.cv.notify_all();
    }
  });
  view_.reset();
  EXPECT_FALSE(opened_by_guard.load());
  gate.release();
  guard.join();
  calderix::testing::gate_slot() = nullptr;
}

// Pixels of `image` inside `area` that are near white (text, not a card's fills).
int bright_pixels(const QImage& image, QRect area) {
  int n = 0;
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      n += c.red() > 200 && c.green() > 200 && c.blue() > 200;
    }
  return n;
}

QImage paint_card(const NodeComponent& card, double zoom, QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(QColor("#0F172A"));
  QPainter p(&image);
  const auto& n = *card.node();
  p.translate(10 - n.x * zoom, 10 - n.y * zoom);
  p.scale(zoom, zoom);
  card.paint(p, zoom);
  p.end();
  return image;
}

TEST_F(WorkflowViewTest, FarOutTheTitleStaysReadableAndLongPortNamesAreWhole) {
  std::shared_ptr<BaseNode> node = workflow::node_types()->create("text_template", 0, 0);
  NodeComponent card(node);
  // Fit on 500 nodes gives about 41 %; 30 % is the smallest zoom. The header is white text.
  for (double zoom : {0.3, 0.41}) {
    SCOPED_TRACE(zoom);
    QImage image = paint_card(card, zoom, QSize(120, 80));
    const int header = static_cast<int>(std::ceil(std::max(16.0, 34 * zoom)));
    EXPECT_GT(bright_pixels(image, QRect(10, 10, static_cast<int>(200 * zoom), header)), 15);
  }
  // "template_override" (the fourth input) has the whole width: no output sits in its row.
  QImage image = paint_card(card, 1.0, QSize(240, 200));
  const int row_y = 10 + 55 + 32 * 3;
  int lit = 0;
  for (int y = row_y - 6; y <= row_y + 6; ++y)
    for (int x = 10 + 12 + 86; x < 10 + 12 + 130; ++x) {
      const QColor c = image.pixelColor(x, y);
      lit += c.red() > 110 && c.blue() > 130;  // the label's grey-blue
    }
  EXPECT_GT(lit, 4);
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

// The editor's runs go through the run service, the path a bot's run takes: a service over
// a bot store of the test's own, and every event it passes on kept in order.
class EditorRunServiceTest : public WorkflowViewTest {
 protected:
  void SetUp() override {
    WorkflowViewTest::SetUp();
    gate_slot() = &gate_;
    bots::BotManagerOptions b;
    b.dir = dir_.path() / ".cache";
    b.secrets = std::make_shared<MemorySecretStore>();
    store_ = std::make_unique<bots::BotManager>(b);
    bots::RunServiceOptions r;
    r.store = store_.get();
    r.types = [] { return calderix::testing::types_with_gate(); };
    r.extension = [](const std::string&) { return std::nullopt; };
    r.engine.debug_lines = false;
    service_ = std::make_unique<bots::BotRunService>(std::move(r));
    listener_ = service_->subscribe([this](const bots::RunEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
    WorkflowView::Options o;
    o.runs = service_.get();
    open_view(o);
  }
  void TearDown() override {
    gate_.release();
    view_.reset();
    service_->unsubscribe(listener_);
    service_.reset();
    store_.reset();
    gate_slot() = nullptr;
    WorkflowViewTest::TearDown();
  }

  static calderix::testing::Gate*& gate_slot() { return calderix::testing::gate_slot(); }

  // The events of one run, as text: node records, engine steps, the end and (with `lines`)
  // the log lines without their time.
  std::vector<std::string> trace(const std::string& run_id, bool lines) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.run_id != run_id) continue;
      using Kind = bots::RunEvent::Kind;
      if (e.kind == Kind::Node)
        out.push_back("node " + e.log.node_name + " | " + std::string(workflow::log_status_text(e.log.status)) + " | " +
                      e.log.message);
      if (e.kind == Kind::Progress) out.push_back(fmt::format("step {}/{} {}", e.current, e.total, e.message));
      if (e.ended())
        out.push_back(fmt::format("end {} {} {}", bots::bot_run_status_text(e.status),
                                  e.result ? workflow::run_status_text(*e.result) : "", e.failed_nodes));
      if (lines && e.kind != Kind::Status) out.push_back("line " + e.line.text.substr(e.line.text.find("] ") + 2));
    }
    return out;
  }
  // The id of the editor's latest run (its events carry no bot).
  std::string editor_run() {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (!it->bot) return it->run_id;
    return {};
  }
  std::vector<bots::RunEvent> events_of(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    std::vector<bots::RunEvent> out;
    for (const auto& e : events_)
      if (e.run_id == run_id) out.push_back(e);
    return out;
  }

  calderix::testing::Gate gate_;
  std::unique_ptr<bots::BotManager> store_;
  std::unique_ptr<bots::BotRunService> service_;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<bots::RunEvent> events_;
};

TEST_F(EditorRunServiceTest, TheEditorsRunAndABotsRunOfOneDocumentPassTheSameEvents) {
  // A reader of a file that is not there feeds a writer: the reader fails, the writer is skipped.
  auto types = calderix::testing::types_with_gate();
  auto reader = types->create("file_reader");
  reader->config.set("file_path", (out_dir_ / "gone.txt").string());
  auto writer = types->create("write_text");
  writer->config.set("full_path", (out_dir_ / "copy.txt").string());
  const workflow::Json failing = {{"nodes", workflow::Json::array({reader->to_dict(), writer->to_dict()})},
                                  {"connections", workflow::Json::array({calderix::testing::wire(*reader, "content", *writer, "content")})}};
  struct Case {
    const char* name;
    workflow::Json document;
    QString status;
  } cases[] = {
      {"completes", calderix::testing::greeting_document(out_dir_ / "hello.txt"), QStringLiteral("✅ Completed")},
      {"a node fails", failing, QStringLiteral("⚠️ Completed with 1 failed node(s)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_->replace_canvas(workflow::load_workflow(c.document, *calderix::testing::types_with_gate()));
    on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
    click_child(view_.get(), "runButton");
    ASSERT_TRUE(view_->wait_for_run(20000));
    EXPECT_EQ(view_->status_text(), c.status);
    const std::string editor_id = editor_run();
    ASSERT_FALSE(editor_id.empty());

    bots::Bot bot = store_->create_bot(std::string("Bot ") + c.name, view_->document());
    ASSERT_EQ(service_->start(bot.id).outcome, bots::StartOutcome::Started);
    service_->wait_idle();

    const auto editor_events = trace(editor_id, false);
    EXPECT_GE(editor_events.size(), 6u);
    EXPECT_EQ(editor_events, trace(bot.id, false));
    // The run's own lines are the bot's from the loading on; the bot's banner comes first.
    const auto editor_lines = trace(editor_id, true);
    const auto bot_lines = trace(bot.id, true);
    ASSERT_LE(editor_lines.size(), bot_lines.size());
    EXPECT_TRUE(std::equal(editor_lines.begin(), editor_lines.end(),
                           bot_lines.end() - static_cast<std::ptrdiff_t>(editor_lines.size())));
    // The editor shows the node lines as the service worded them.
    const QString log = view_->log_text();
    for (const auto& e : events_of(editor_id))
      if (e.kind == bots::RunEvent::Kind::Node) {
        EXPECT_TRUE(log.contains(QString::fromStdString(e.line.text))) << e.line.text;
      }
    // Only the bot's run is recorded; the editor's is no bot's state.
    EXPECT_EQ(store_->get_bot_history(bot.id).size(), 1u);
    EXPECT_TRUE(store_->get_bot_history(editor_id).empty());
    const auto with_state = service_->bots_with_state();
    EXPECT_EQ(std::find(with_state.begin(), with_state.end(), editor_id), with_state.end());
  }
}

TEST_F(EditorRunServiceTest, StopInTheEditorStopsTheRunThroughTheService) {
  workflow::Json document = calderix::testing::greeting_document(out_dir_ / "hello.txt", /*gated=*/true);
  view_->replace_canvas(workflow::load_workflow(document, *calderix::testing::types_with_gate()));
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  click_child(view_.get(), "runButton");
  gate_.wait_entered();
  ASSERT_TRUE(view_->is_running());
  const std::string id = editor_run();
  ASSERT_FALSE(id.empty());
  click_child(view_.get(), "stopButton");
  auto lines = trace(id, true);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "line ⏹ Stopping..."), lines.end());
  gate_.release();
  ASSERT_TRUE(view_->wait_for_run(20000));
  EXPECT_EQ(view_->status_text(), QStringLiteral("⏹️ Cancelled"));
  EXPECT_TRUE(view_->log_text().contains(QStringLiteral("⏹️ Workflow: Workflow cancelled by user")));
  EXPECT_FALSE(view_->log_text().contains(QStringLiteral("Manual Input: Executing node")));
  EXPECT_FALSE(std::filesystem::exists(out_dir_ / "hello.txt"));
  lines = trace(id, false);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "end cancelled cancelled 0");
}

}  // namespace
}  // namespace calderix::ui
