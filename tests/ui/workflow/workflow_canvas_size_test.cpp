// The canvas at the sizes a user drags the window to: after any change a resize shows the
// canvas as it is now, Fit leaves no card past an edge (and no edge marked), and in a narrow
// window the settings panel folds away exactly while nothing is selected.
#include <QAbstractButton>
#include <QImage>
#include <QLineEdit>
#include <QLineF>
#include <QWheelEvent>

#include <cmath>
#include <functional>

#include "core/i18n.h"
#include "ui/components/retranslate.h"
#include "ui/workflow/workflow_view_fixture.h"
#include "workflow/workflow_document.h"

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

std::shared_ptr<BaseNode> make(const char* type, double x, double y) {
  return std::shared_ptr<BaseNode>(workflow::node_types()->create(type, x, y));
}

class CanvasSizeTest : public WorkflowViewTest {
 protected:
  void TearDown() override {
    i18n::set_language("en");
    WorkflowViewTest::TearDown();
  }
  void switch_language(const char* code) {
    ASSERT_TRUE(i18n::set_language(code));
    retranslate_application();
    QApplication::processEvents();
  }
  void click_button(const char* name) {
    auto* b = view_->findChild<QAbstractButton*>(QString::fromLatin1(name));
    ASSERT_NE(b, nullptr) << name;
    QTest::mouseClick(b, Qt::LeftButton);
    QApplication::processEvents();
  }
  // The close button at the header's right end.
  void close_card(const BaseNode& n) { click_at(screen_of({n.x + n.width - 17, n.y + 17})); }
  void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  void change_then_resize();
  std::vector<int> marked_edges() {
    std::vector<int> out;
    const auto marks = canvas()->findChildren<QWidget*>(QStringLiteral("moreBeyondEdge"));
    for (int i = 0; i < marks.size(); ++i)
      if (marks[i]->isVisibleTo(canvas())) out.push_back(i);
    return out;
  }
};

// Each change a user makes, then a window drag: the picture is the one drawn afresh.
// In a narrow window as well, where a selection opens the settings panel beside the canvas.
TEST_F(CanvasSizeTest, EveryKindOfChangeThenAResizeShowsTheCanvasAsItIsNow) {
  for (const int width : {1280, 990}) {
    SCOPED_TRACE(width);
    view_->resize(width, 800);
    view_->replace_canvas({});
    settle();
    ASSERT_NO_FATAL_FAILURE(change_then_resize());
  }
}

void CanvasSizeTest::change_then_resize() {
  auto a = view_->add_node("manual_input");
  auto b = view_->add_node("text_template");
  auto c = view_->add_node("write_text");
  move_card(*c, 600, 60);
  move_card(*b, 250, 100);
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"a card selected", [&] { select_card(*b); }},
      {"the selection dropped by a tap on empty canvas", [&] { click_at(QPointF(40, 500)); }},
      {"a card deleted with its close button", [&] { close_card(*c); }},
      {"the delete undone", [&] { ctrl_z(); }},
      {"zoomed in with the button", [&] { click_button("zoomIn"); }},
      {"zoomed out with the button", [&] { click_button("zoomOut"); }},
      {"zoomed with the wheel",
       [&] {
         QWheelEvent ev(QPointF(300, 300), canvas()->mapToGlobal(QPointF(300, 300)), {}, QPoint(0, 120), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
         QApplication::sendEvent(canvas(), &ev);
       }},
      {"fitted", [&] { click_button("zoomFit"); }},
      {"the language switched", [&] { switch_language("vi"); }},
      {"the language switched back", [&] { switch_language("en"); }},
      {"a card wired", [&] { connect_ports(*a, a->outputs[0].name, *b, b->inputs[0].name); }},
      {"the screen hidden and shown",
       [&] {
         view_->hide();
         view_->show();
         ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
       }},
      {"another workflow put in its place",
       [&] {
         workflow::LoadedWorkflow loaded;
         loaded.nodes.push_back(make("manual_input", 300, 200));
         loaded.nodes.push_back(make("write_text", 700, 420));
         view_->replace_canvas(std::move(loaded));
       }},
      {"the canvas emptied", [&] { view_->replace_canvas({}); }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Not fitted (a fitted view is fitted again by the resize, which draws it all anew).
    canvas()->set_viewport(canvas()->viewport());
    settle();
    // Drawn twice as it is: the second time the frame is kept.
    canvas()->grab();
    canvas()->grab();
    k.act();
    settle();
    const QSize size = view_->size();
    for (int d : {8, 0}) {
      view_->resize(size.width() - d, size.height() - d);
      settle();
    }
    const QImage after_resize = canvas()->grab().toImage();
    canvas()->content_changed();  // drawn afresh
    const QImage fresh = canvas()->grab().toImage();
    EXPECT_EQ(after_resize, fresh);
  }
}

// Fit shows every card whole, a tall one (a custom type with many inputs) too: no edge is
// marked after it.
TEST_F(CanvasSizeTest, AfterFitNoEdgeIsMarked) {
  struct Case {
    const char* what;
    std::function<std::vector<std::shared_ptr<BaseNode>>()> nodes;
  } cases[] = {
      {"no cards", [] { return std::vector<std::shared_ptr<BaseNode>>{}; }},
      {"one ordinary card",
       [] { return std::vector<std::shared_ptr<BaseNode>>{make("write_text", 400, 300)}; }},
      {"one card with many inputs",
       [] {
         auto n = make("text_template", 400, 300);
         const workflow::Port first = n->inputs[0];
         for (int i = 0; i < 12; ++i) {
           workflow::Port p = first;
           p.id = workflow::new_port_id();
           p.name = "extra" + std::to_string(i);
           n->inputs.push_back(p);
         }
         return std::vector<std::shared_ptr<BaseNode>>{n};
       }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    workflow::LoadedWorkflow loaded;
    loaded.nodes = k.nodes();
    view_->replace_canvas(std::move(loaded));
    settle();
    click_button("zoomFit");
    settle();
    EXPECT_EQ(marked_edges(), std::vector<int>{});
    const double zoom = canvas()->viewport().zoom;
    for (const auto& c : canvas()->cards()) {
      const auto& n = *c->node();
      const QPointF at = canvas()->to_screen({n.x, n.y});
      const QRectF shown(at, QSizeF(n.width * zoom, wc::geom_of(n).height() * zoom));
      EXPECT_TRUE(QRectF(canvas()->rect()).contains(shown))
          << shown.top() << ".." << shown.bottom() << " of " << canvas()->height() << ", " << shown.left() << ".."
          << shown.right() << " of " << canvas()->width() << " at zoom " << zoom;
    }
  }
}

// Fit lands on the whole percent its label shows, a little further out than the cards
// need, and still shows every card whole, at window widths a drag passes through (all above
// the floor zoom, where Fit cannot show everything).
TEST_F(CanvasSizeTest, FitIsAWholePercentAndStillShowsEveryCard) {
  workflow::LoadedWorkflow loaded;
  loaded.nodes.push_back(make("manual_input", 25000, 25000));
  loaded.nodes.push_back(make("text_template", 25350, 25240));
  loaded.nodes.push_back(make("write_text", 25700, 25050));
  view_->replace_canvas(std::move(loaded));
  for (const int width : {1280, 1277, 1261, 1203, 1111, 1001, 999, 990}) {
    SCOPED_TRACE(width);
    view_->resize(width, 777);
    settle();
    click_button("zoomFit");
    settle();
    const double zoom = canvas()->viewport().zoom;
    EXPECT_GT(zoom, wc::kMinZoom);
    EXPECT_NEAR(zoom * 100, std::round(zoom * 100), 1e-6);
    EXPECT_EQ(canvas()->zoom_label_text(), QStringLiteral("%1%").arg(std::lround(zoom * 100)));
    EXPECT_EQ(marked_edges(), std::vector<int>{});
    for (const auto& c : canvas()->cards()) {
      const auto& n = *c->node();
      const QRectF shown(canvas()->to_screen({n.x, n.y}), QSizeF(n.width * zoom, wc::geom_of(n).height() * zoom));
      EXPECT_TRUE(QRectF(canvas()->rect()).contains(shown)) << n.node_type();
    }
  }
}

// The marks follow every change of what lies past an edge: a drag, a window size, a delete,
// its undo, another workflow.
TEST_F(CanvasSizeTest, EdgeMarksFollowWhatLiesPastEachEdge) {
  auto a = view_->add_node("manual_input");
  settle();
  ASSERT_EQ(marked_edges(), std::vector<int>{});
  const int right = 2, none = -1;
  struct Case {
    const char* what;
    std::function<void()> act;
    int marked;
  } cases[] = {
      {"the card dragged past the right edge", [&] { move_card(*a, 800, 0); }, right},
      {"the window widened to show it", [&] { view_->resize(2200, 800); }, none},
      {"the window narrowed again", [&] { view_->resize(1280, 800); }, right},
      {"the card deleted", [&] { close_card(*a); }, none},
      {"the delete undone", [&] { ctrl_z(); }, right},
      {"the canvas emptied", [&] { view_->replace_canvas({}); }, none},
      {"a workflow put on the hidden screen",
       [&] {
         view_->hide();
         workflow::LoadedWorkflow loaded;
         loaded.nodes.push_back(make("manual_input", 25100 + 900, 25100));
         view_->replace_canvas(std::move(loaded));
         settle();
         view_->show();
         ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
       },
       right},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    k.act();
    settle();
    EXPECT_EQ(marked_edges(), k.marked == none ? std::vector<int>{} : std::vector<int>{k.marked});
  }
}

// In a narrow fitted window a press on a card opens the settings panel, which narrows the
// canvas: the card stays under the pointer, and a drag goes on moving it with the hand.
TEST_F(CanvasSizeTest, TheCardPressedInANarrowFittedWindowStaysUnderThePointer) {
  view_->resize(990, 700);
  workflow::LoadedWorkflow loaded;
  loaded.nodes.push_back(make("manual_input", 25000, 25000));
  loaded.nodes.push_back(make("write_text", 25600, 25200));
  view_->replace_canvas(std::move(loaded));
  settle();
  click_button("zoomFit");
  settle();
  ASSERT_FALSE(view_->property_editor()->isVisible());
  const auto node = view_->nodes()[1];
  // On screen (the editor's coordinates): the panel may open at either side of the canvas.
  auto seen = [&] { return canvas()->mapTo(view_.get(), screen_of({node->x + 100, node->y + 40})); };
  auto hand = [&](QEvent::Type type, QPointF p, Qt::MouseButtons b) {
    send_mouse(type, canvas()->mapFrom(view_.get(), p), b);
  };
  const QPointF at = seen();
  hand(QEvent::MouseButtonPress, at, Qt::LeftButton);
  settle();
  ASSERT_EQ(view_->selected_node(), node);
  ASSERT_TRUE(view_->property_editor()->isVisible());
  EXPECT_LT(QLineF(seen(), at).length(), 1.0);
  hand(QEvent::MouseMove, at + QPointF(30, 20), Qt::LeftButton);
  hand(QEvent::MouseButtonRelease, at + QPointF(30, 20), Qt::NoButton);
  settle();
  EXPECT_LT(QLineF(seen(), at + QPointF(30, 20)).length(), 1.0);
}

// A card pressed near the canvas's right edge in the editors of 1000 x 700 and 1100 x 760
// windows (beside the sidebar): the settings panel opened over it, and a drag moved a card
// the user could not see. It stays in view and under the hand.
TEST_F(CanvasSizeTest, ACardPressedNearTheRightEdgeStaysInViewWhenThePanelOpens) {
  struct Case {
    const char* window;
    QSize editor;
  } cases[] = {{"1000 x 700", {768, 640}}, {"1100 x 760", {868, 700}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    view_->resize(c.editor);
    workflow::LoadedWorkflow loaded;
    loaded.nodes.push_back(make("manual_input", 25000, 25000));
    loaded.nodes.push_back(make("write_text", 25600, 25200));
    view_->replace_canvas(std::move(loaded));
    settle();
    click_button("zoomFit");
    settle();
    ASSERT_FALSE(view_->property_editor()->isVisible());
    const auto node = view_->nodes()[1];
    // Where the user sees a canvas point, in the editor's coordinates.
    auto seen = [&](wc::Point p) { return canvas()->mapTo(view_.get(), screen_of(p)); };
    auto in_view = [&](QPointF p) {
      return canvas()->geometry().contains(p.toPoint()) && !view_->property_editor()->geometry().contains(p.toPoint());
    };
    auto hand = [&](QEvent::Type type, QPointF at, Qt::MouseButtons b) {
      send_mouse(type, canvas()->mapFrom(view_.get(), at), b);
    };
    // The point of the card under the hand, wherever the card is.
    auto grip = [&] { return wc::Point{node->x + node->width - 20, node->y + 40}; };
    const QPointF at = seen(grip());
    ASSERT_GT(at.x(), canvas()->geometry().right() - 230) << "the press is where a panel would open";
    hand(QEvent::MouseButtonPress, at, Qt::LeftButton);
    settle();
    ASSERT_EQ(view_->selected_node(), node);
    ASSERT_TRUE(view_->property_editor()->isVisible());
    EXPECT_TRUE(in_view(seen(grip()))) << "the pressed card went under the panel";
    if (const QString shots = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR"); !shots.isEmpty())
      view_->grab().save(shots + QStringLiteral("/editor_pressed_right_%1x%2.png").arg(c.editor.width()).arg(c.editor.height()));
    EXPECT_LT(QLineF(seen(grip()), at).length(), 1.0);
    const QPointF to = at + QPointF(-40, 20);
    for (int i = 1; i <= 4; ++i) hand(QEvent::MouseMove, at + (to - at) * (i / 4.0), Qt::LeftButton);
    hand(QEvent::MouseButtonRelease, to, Qt::NoButton);
    settle();
    EXPECT_LT(QLineF(seen(grip()), to).length(), 1.0) << "the card did not follow the hand";
    EXPECT_TRUE(in_view(seen(grip())));
    // The panel folds again, and the cards stay where they were on screen.
    const QPointF before = seen({view_->nodes()[0]->x, view_->nodes()[0]->y});
    click_at(QPointF(5, 5));
    settle();
    ASSERT_FALSE(view_->property_editor()->isVisible());
    EXPECT_LT(QLineF(seen({view_->nodes()[0]->x, view_->nodes()[0]->y}), before).length(), 1.0);
  }
}

// The window dragged wider or narrower while the panel is open at the canvas's left for a card
// pressed at its right: the card stays in view whichever side the panel then takes.
TEST_F(CanvasSizeTest, ResizingWhileThePanelIsOpenAtTheLeftKeepsThePressedCardInView) {
  const int widths[] = {900, 999, 1000, 1100, 960};
  for (const int to_width : widths) {
    SCOPED_TRACE(to_width);
    view_->resize(990, 640);
    workflow::LoadedWorkflow loaded;
    loaded.nodes.push_back(make("manual_input", 25000, 25000));
    loaded.nodes.push_back(make("write_text", 25600, 25200));
    view_->replace_canvas(std::move(loaded));
    settle();
    click_button("zoomFit");
    settle();
    const auto node = view_->nodes()[1];
    auto seen = [&](wc::Point p) { return canvas()->mapTo(view_.get(), screen_of(p)); };
    auto in_view = [&](QPointF p) {
      return canvas()->geometry().contains(p.toPoint()) && !view_->property_editor()->geometry().contains(p.toPoint());
    };
    auto grip = [&] { return wc::Point{node->x + node->width - 20, node->y + 40}; };
    click_at(screen_of(grip()));
    settle();
    ASSERT_EQ(view_->selected_node(), node);
    ASSERT_TRUE(view_->property_editor()->isVisible());
    ASSERT_LT(view_->property_editor()->x(), canvas()->x()) << "the panel opened at the canvas's left";
    view_->resize(to_width, 640);
    settle();
    ASSERT_TRUE(view_->property_editor()->isVisible());
    EXPECT_TRUE(in_view(seen(grip()))) << "the selected card went under the panel";
  }
}

// A window a pixel wider never costs the canvas a third of its width (at 1231 -> 1232 pixels
// the canvas lost 330 of 799: both panels widened at once and the settings panel unfolded).
TEST_F(CanvasSizeTest, NoPixelOfWindowCostsTheCanvasAThird) {
  std::vector<std::pair<int, int>> widths;  // editor, canvas
  for (int w = 960; w <= 1260; w += 1) {
    view_->resize(w, 700);
    settle();
    widths.emplace_back(w, canvas()->width());
  }
  for (std::size_t i = 1; i < widths.size(); ++i)
    EXPECT_GT(widths[i].second * 3, widths[i - 1].second * 2)
        << widths[i - 1].first << " -> " << widths[i].first << ": canvas " << widths[i - 1].second << " -> "
        << widths[i].second;
}

// Narrower than 1000 pixels the settings panel shows only with a card selected.
TEST_F(CanvasSizeTest, TheNarrowWindowsPanelFollowsTheSelection) {
  view_->resize(990, 700);
  settle();
  auto a = view_->add_node("manual_input");
  auto b = view_->add_node("write_text");
  move_card(*b, 400, 0);  // selects it
  click_at(QPointF(60, 600));
  settle();
  auto panel = [&] { return view_->property_editor()->isVisible(); };
  ASSERT_FALSE(panel());
  struct Case {
    const char* what;
    std::function<void()> act;
    bool shown;
  } cases[] = {
      {"a card selected", [&] { select_card(*a); }, true},
      {"another card selected", [&] { select_card(*b); }, true},
      {"a tap on empty canvas", [&] { click_at(QPointF(60, 600)); }, false},
      {"Vietnamese with nothing selected", [&] { switch_language("vi"); }, false},
      {"a card selected in Vietnamese", [&] { select_card(*a); }, true},
      {"the selected card deleted", [&] { close_card(*a); }, false},
      {"English again", [&] { switch_language("en"); }, false},
      {"the delete undone", [&] { ctrl_z(); }, false},
      {"a card selected, then the window widened", [&] {
         select_card(*b);
         view_->resize(1200, 700);
       }, true},
      {"the selection dropped in the wide window", [&] { click_at(QPointF(60, 600)); }, true},
      {"the window made narrow again", [&] { view_->resize(990, 700); }, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    k.act();
    settle();
    EXPECT_EQ(panel(), k.shown);
  }
}

}  // namespace
}  // namespace calderix::ui
