// The workflow editor acting as a user: delete and undo, clear with confirmation, refused
// wires, pan and zoom, a replaced canvas, the palette, cards far out. The settings panel,
// the runs and the run service have files of their own beside this one. With
// CALDERIX_SCREENSHOT_DIR set (under Xvfb) it also saves screenshots.
#include <cmath>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "ui/workflow/node_component.h"
#include "ui/workflow/workflow_view_fixture.h"
#include "workflow/canvas/placeholder_node.h"
#include "workflow/workflow_document.h"
#include "workflow/wiring.h"

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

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

TEST_F(WorkflowViewTest, PaletteListsTheRegistryByCategory) {
  const QStringList sections = view_->palette()->section_titles();
  ASSERT_GE(sections.size(), 7);
  EXPECT_EQ(sections.mid(0, 7), (QStringList{"Input", "Output", "AI", "Processing", "Control Flow", "Logic",
                                             "Automation"}));
  EXPECT_EQ(view_->palette()->entry_count(), static_cast<int>(workflow::node_types()->size()));
  EXPECT_EQ(NodePalette::short_description(QString(30, 'a')), QString(30, 'a'));
  EXPECT_EQ(NodePalette::short_description(QString(31, 'a')), QString(30, 'a') + "...");
}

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


// The day's workflow in the smallest window, at every zoom step from the smallest up and in
// both languages: each card's title (white text) is drawn inside its card, none runs into the
// next card.
TEST_F(WorkflowViewTest, CardTitlesStayInsideTheirCardsAtEveryZoom) {
  view_->resize(1000 - 220, 700 - 140);
  struct Card {
    const char* type;
    double x, y;
    const char* label;
  } cards[] = {
      {"manual_input", 40, 40, "URL"},       {"transcript", 300, 40, "Transcript"},
      {"script_generator", 560, 40, "Script"}, {"excel_writer", 820, 40, "Excel"},
      {"python_code", 40, 300, "L\xe1\xbb\x9di tho\xe1\xba\xa1i"}, {"gemini_tts", 300, 300, "Speech"},
      {"manual_input", 300, 480, "Clip"},    {"ffmpeg_merge", 560, 380, "Merge"},
      {"transcript", 40, 600, ""},           {"script_generator", 300, 600, ""},
  };
  for (const char* lang : {"en", "vi"}) {  // the cards without a label show their type's name
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    workflow::LoadedWorkflow loaded;
    for (const auto& c : cards) {
      std::shared_ptr<BaseNode> n = workflow::node_types()->create(c.type, c.x, c.y);
      ASSERT_TRUE(n) << c.type;
      n->label = c.label;
      loaded.nodes.push_back(n);
    }
    view_->replace_canvas(std::move(loaded));
    QApplication::processEvents();
    canvas()->zoom_fit();
    auto* out = view_->findChild<QAbstractButton*>("zoomOut");
    auto* in = view_->findChild<QAbstractButton*>("zoomIn");
    ASSERT_TRUE(out && in);
    for (int i = 0; i < 20 && canvas()->viewport().zoom > wc::kMinZoom; ++i) out->click();
    ASSERT_DOUBLE_EQ(canvas()->viewport().zoom, wc::kMinZoom);
    std::set<double> seen;
    for (;;) {
      const double zoom = canvas()->viewport().zoom;
      SCOPED_TRACE(zoom);
      seen.insert(zoom);
      const QImage image = canvas()->grab().toImage();
      std::vector<QRect> inside;  // the cards on screen, then the canvas's own controls over it
      for (const auto& c : canvas()->cards()) {
        const auto g = wc::geom_of(*c->node());
        const QPointF at = canvas()->to_screen({g.x, g.y});
        inside.push_back(QRectF(at, QSizeF(g.width * zoom, g.height() * zoom)).toAlignedRect().adjusted(-1, -1, 1, 1));
      }
      const std::size_t card_count = inside.size();
      for (auto* child : canvas()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisible()) inside.push_back(child->geometry());
      int outside = 0, titles = 0;
      QPoint first;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
          const QColor px = image.pixelColor(x, y);
          if (px.red() < 200 || px.green() < 200 || px.blue() < 200) continue;
          if (std::any_of(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(card_count),
                          [&](const QRect& r) { return r.contains(x, y); })) {
            ++titles;
            continue;
          }
          if (std::any_of(inside.begin() + static_cast<std::ptrdiff_t>(card_count), inside.end(),
                          [&](const QRect& r) { return r.contains(x, y); }))
            continue;
          if (!outside++) first = QPoint(x, y);
        }
      EXPECT_GT(titles, 50);
      EXPECT_EQ(outside, 0) << "title pixels outside every card, the first at " << first.x() << "," << first.y();
      if (zoom == wc::kMinZoom) shoot(canvas(), (std::string("workflow_titles_far_") + lang).c_str());
      if (zoom >= wc::kMaxZoom) break;
      in->click();
      QApplication::processEvents();
      ASSERT_GT(canvas()->viewport().zoom, zoom);
    }
    EXPECT_GE(seen.size(), 5u);
  }
  i18n::set_language("en");
}

// Cards too far apart to fit even at the smallest zoom: Fit shows them from the first one on,
// which is whole beside the palette, rather than cutting it off.
TEST_F(WorkflowViewTest, FitAtTheSmallestZoomKeepsTheFirstCardInView) {
  view_->resize(1000 - 220, 700);
  workflow::LoadedWorkflow loaded;
  for (int i = 0; i < 12; ++i)
    loaded.nodes.push_back(workflow::node_types()->create("manual_input", 25000 + 900.0 * i, 25000 + 500.0 * (i % 3)));
  view_->replace_canvas(std::move(loaded));
  QApplication::processEvents();
  canvas()->zoom_fit();
  ASSERT_DOUBLE_EQ(canvas()->viewport().zoom, 0.3);
  const QPointF first = screen_of({view_->nodes()[0]->x, view_->nodes()[0]->y});
  EXPECT_GE(first.x(), 0);
  EXPECT_GE(first.y(), 0);
  EXPECT_LE(first.x() + 200 * 0.3, canvas()->width());
}

// 500 cards from one template ("Tmpl 1" ... "Tmpl 500"), zoomed out to 30 %: each card's
// title keeps the number that tells it apart; at 100 % a long label keeps its end too.
TEST_F(WorkflowViewTest, ZoomedOutCardsFromOneTemplateStayToldApart) {
  workflow::LoadedWorkflow loaded;
  for (int i = 1; i <= 500; ++i) {
    std::shared_ptr<BaseNode> n =
        workflow::node_types()->create("text_template", 25000 + 220.0 * (i % 25), 25000 + 160.0 * (i / 25));
    n->label = "Tmpl " + std::to_string(i);
    loaded.nodes.push_back(n);
  }
  view_->replace_canvas(std::move(loaded));
  auto* out = view_->findChild<QAbstractButton*>("zoomOut");
  ASSERT_TRUE(out);
  for (int i = 0; i < 10; ++i) out->click();
  const double zoom = canvas()->viewport().zoom;
  ASSERT_DOUBLE_EQ(zoom, 0.3);
  std::set<QString> shown;
  for (const auto& card : canvas()->cards()) {
    const QString t = card->shown_title(zoom);
    const QString number = QString::fromStdString(card->node()->label).section(' ', -1);
    EXPECT_TRUE(t.endsWith(number)) << t.toStdString() << " zoom " << zoom << " label " << card->node()->label;
    shown.insert(t);
  }
  EXPECT_EQ(shown.size(), 500u);

  std::shared_ptr<BaseNode> n = workflow::node_types()->create("text_template", 25000, 25000);
  n->label = "Weekly competitor price digest for the north-east stores 12";
  NodeComponent card(n);
  const QString t = card.shown_title(1.0);
  EXPECT_TRUE(t.startsWith("Week")) << t.toStdString();
  EXPECT_TRUE(t.endsWith(QStringLiteral("…12"))) << t.toStdString();
  // A one-word name gives way in its middle.
  n->label = std::string(60, 'a') + "Z";
  card.rebuild();
  EXPECT_TRUE(card.shown_title(0.3).endsWith("Z")) << card.shown_title(0.3).toStdString();
}

// Far out (30 % to 44 %, every other step), each card shows the part that tells it apart (its last word, or an
// unavailable card's type) whole whenever one of the far forms (beside the icon, or alone in
// 11 to 8 px) has room for it, measured in that form's own type, whatever its script; what is cut is cut between whole letters (a base letter keeps its marks, an emoji
// sequence stays whole).
// A card renamed while the view is far out shows its new name there, whatever it showed
// at the zooms before.
TEST_F(WorkflowViewTest, ACardRenamedFarOutShowsItsNewName) {
  std::shared_ptr<BaseNode> n = workflow::node_types()->create("text_template", 25000, 25000);
  n->label = "Weekly competitor price digest 12";
  NodeComponent card(n);
  for (double zoom : {0.3, 0.31, 0.4}) ASSERT_TRUE(card.shown_title(zoom).endsWith("12")) << zoom;
  n->label = "Daily 7";
  card.rebuild();
  std::shared_ptr<BaseNode> fresh = workflow::node_types()->create("text_template", 25000, 25000);
  fresh->label = n->label;
  const NodeComponent shown_fresh(fresh);
  for (double zoom : {0.3, 0.31, 0.4}) {
    EXPECT_TRUE(card.shown_title(zoom).endsWith("7")) << zoom;
    EXPECT_EQ(card.shown_title(zoom), shown_fresh.shown_title(zoom)) << zoom;
  }
}

TEST_F(WorkflowViewTest, FarTitlesKeepTheirTellingPartInEveryScript) {
  struct Case {
    const char* label;  // a user's label; empty: an unavailable card of type `type`
    const char* type = "";
  } cases[] = {
      {"Tmpl 17"},
      {"B\xe1\xba\xa3n d\xe1\xbb\x8b\x63h ti\xe1\xba\xbfng Vi\xe1\xbb\x87t s\xe1\xbb\x91 12"},  // NFC
      {"Ba\xcc\x89n di\xcc\xa3\x63h ti\xc3\xaa\xcc\x81ng Vi\xc3\xaa\xcc\xa3t s\xc3\xb4\xcc\x81 12"},  // NFD, as file names on some systems
      {"Nguye\xcc\x82\xcc\x83n Nguye\xcc\x82\xcc\x83n Nguye\xcc\x82\xcc\x83n 7"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\xad\x97\xe5\xb9\x95\xe7\xbf\xbb\xe8\xa8\xb3 3"},
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 family 9"},
      {"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85 7"},
      {"\xe2\x80\xa6"},
      {"Text Template"},
      {"SubtitleTranslationPostprocessor"},
      {"Weekly digest Suffix"},
      {"", "teleporter"},
      {"", "a_really_long_custom_type_name_v2"},
  };
  // Words of one letter repeated, narrow to wide and in several scripts, alone and after
  // another word: widths where the largest far type has no room and a smaller one has.
  std::vector<std::string> words;
  for (const char* letter : {"W", "i", "m", "\xe5\xad\x97", "\xe1\xbb\x87", "0", "_", "\xf0\x9f\x9a\x80"})
    for (int len : {5, 6, 7, 8, 13}) {
      std::string word;
      for (int k = 0; k < len; ++k) word += letter;
      words.push_back(word);
      words.push_back("Node " + word);
    }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& w : words) all.push_back({w.c_str()});
  for (const char* t : {"very_long_type_name_without_spaces_at_all", "WWWWWWWWWWWW", "iiiiiiiiiiiiiiiiiiiiii", "mmmmmmmmmm"})
    all.push_back({"", t});
  const QString ellipsis(QChar(0x2026));
  std::map<int, QFontMetrics> far_type;
  for (int px = 8; px <= 11; ++px) {
    QFont f;
    f.setPixelSize(px);
    f.setBold(true);
    far_type.emplace(px, QFontMetrics(f));
  }
  auto bold = [&](int px) -> const QFontMetrics& { return far_type.at(px); };
  for (const auto& c : all) {
    SCOPED_TRACE(c.label[0] ? c.label : c.type);
    std::shared_ptr<BaseNode> n;
    QString key, measured;
    if (c.label[0]) {
      n = workflow::node_types()->create("text_template", 25000, 25000);
      n->label = c.label;
      const QString title = QString::fromUtf8(c.label);
      const qsizetype space = title.lastIndexOf(QLatin1Char(' '));
      key = space > 0 ? title.mid(space + 1) : title;
      measured = space > 0 ? QString(QChar(0x2026)) + key : key;  // shown after the ellipsis
    } else {
      workflow::Json rec = {{"id", "node_far00001"}, {"type", c.type}, {"x", 25000}, {"y", 25000}, {"label", ""},
                            {"config", workflow::Json::object()}, {"inputs", workflow::Json::array()},
                            {"outputs", workflow::Json::array()}};
      n = workflow::make_placeholder_node(rec);
      key = QString::fromUtf8(c.type);
      measured = key;
    }
    NodeComponent card(n);
    const QString title = c.label[0] ? QString::fromUtf8(c.label) : QStringLiteral("%1 (not available)").arg(key);
    for (int pct = 30; pct <= 44; pct += 2) {
      const double zoom = pct / 100.0;
      SCOPED_TRACE(pct);
      const QString shown = card.shown_title(zoom);
      ASSERT_FALSE(shown.isEmpty());
      const int w = static_cast<int>(std::floor(n->width * zoom));
      const double strip = std::max(16.0, wc::kHeaderHeight * zoom);
      const int icon_room = static_cast<int>(w - (strip - 2 + 4) - 2), bare_room = w - 4;
      bool room = bold(11).horizontalAdvance(measured) <= icon_room;
      for (int px = 11; px >= 8; --px) room = room || bold(px).horizontalAdvance(measured) <= bare_room;
      if (room) {
        EXPECT_TRUE(shown.contains(key)) << "shown " << shown.toStdString() << " in " << w << " px";
      }
      // Each piece of the title that is shown is cut between whole letters.
      for (const QString& piece : shown.split(ellipsis, Qt::SkipEmptyParts)) {
        const qsizetype at = title.indexOf(piece);
        ASSERT_GE(at, 0) << piece.toStdString();
        QTextBoundaryFinder letters(QTextBoundaryFinder::Grapheme, title);
        letters.setPosition(at);
        EXPECT_TRUE(letters.isAtBoundary()) << "starts inside a letter: " << shown.toStdString();
        letters.setPosition(at + piece.size());
        EXPECT_TRUE(letters.isAtBoundary()) << "ends inside a letter: " << shown.toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

// The canvas keeps its last frame for a window drag that leaves the view as it is: after
// each change a user makes, a resize still shows the canvas as it is now, the same picture
// the canvas draws afresh.
TEST_F(WorkflowViewTest, AResizedCanvasShowsWhatChangedSinceItsLastFrame) {
  auto a = view_->add_node("manual_input");
  auto b = view_->add_node("text_template");
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"a card moved", [&] { move_card(*a, 100, 80); }},
      {"a card selected", [&] { select_card(*b); }},
      {"a label typed",
       [&] {
         QTest::keyClicks(view_->property_editor()->findChild<QLineEdit*>(QStringLiteral("nodeLabel")), "Renamed");
       }},
      {"a connection drawn", [&] { connect_ports(*a, a->outputs[0].name, *b, b->inputs[0].name); }},
      {"the view panned", [&] { drag(QPointF(900, 600), QPointF(860, 580)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drawn twice as it is: the second time the frame is kept.
    canvas()->grab();
    const QImage before = canvas()->grab().toImage();
    c.act();
    QApplication::processEvents();
    const QSize size = view_->size();
    for (int d : {8, 0}) {
      view_->resize(size.width() - d, size.height() - d);
      QApplication::processEvents();
    }
    const QImage after_resize = canvas()->grab().toImage();
    canvas()->content_changed();  // drawn afresh
    const QImage fresh = canvas()->grab().toImage();
    EXPECT_NE(after_resize, before);
    EXPECT_EQ(after_resize, fresh);
  }
}

// A card tapped in from the palette after a delete went to the n-th place, over the card
// already there; it lands where no card is.
TEST_F(WorkflowViewTest, ACardAddedAfterADeleteLandsWhereNoCardIs) {
  auto a = view_->add_node("manual_input");
  auto b = view_->add_node("write_text");
  auto c = view_->add_node("text_template");
  view_->delete_node(a);
  QApplication::processEvents();
  for (int i = 0; i < 3; ++i) {
    auto d = view_->add_node("sleep");
    ASSERT_TRUE(d);
    for (const auto& n : view_->nodes())
      if (n != d) {
        EXPECT_FALSE(std::abs(n->x - d->x) < 25 && std::abs(n->y - d->y) < 15) << n->id << " " << i;
      }
  }
}

}  // namespace
}  // namespace calderix::ui
