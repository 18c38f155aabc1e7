// The workflow editor holding the user's texts equal to interface texts of both languages
// (node labels named like node types, settings valued like buttons), switched each way many
// times: titles, fields and the saved document stay as the user wrote them, the kept texts do
// not pile up, and interface texts whose values are the user's keep those values whole.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "core/i18n.h"
#include "ui/components/retranslate.h"
#include "ui/workflow/node_component.h"
#include "ui/workflow/workflow_view_fixture.h"
#include "workflow/canvas/placeholder_node.h"
#include "workflow/node_registry.h"
#include "workflow/wiring.h"

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

class WorkflowLanguageDataTest : public WorkflowViewTest {
 protected:
  void switch_to(const char* code) {
    ASSERT_TRUE(i18n::set_language(code));
    retranslate_application();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void TearDown() override {
    i18n::set_language("en");
    WorkflowViewTest::TearDown();
  }
};

TEST_F(WorkflowLanguageDataTest, LabelsAndSettingsEqualToInterfaceTextsStayAsWrittenAndSavedAlike) {
  auto write = view_->add_node("write_text");
  auto tmpl = view_->add_node("text_template");
  auto sleep = view_->add_node("sleep");
  ASSERT_TRUE(write && tmpl && sleep);
  // A label equal to another node type's name in each language, and interface words.
  ASSERT_TRUE(i18n::set_language("vi"));
  const std::string vi_name = workflow::translated_name(tmpl->info());
  ASSERT_TRUE(i18n::set_language("en"));
  const std::string en_name = workflow::translated_name(tmpl->info());
  ASSERT_NE(vi_name, en_name);
  write->label = en_name;
  sleep->label = "Hủy";
  write->config.set("content", "Cancel");
  tmpl->config.set("template", "Hoàn thành {file} %1");
  for (const auto& card : canvas()->cards()) card->rebuild();
  view_->select_node(write);
  ASSERT_EQ(view_->selected_node(), write);
  const std::string before = view_->document().dump();

  for (const char* code : {"vi", "en", "vi", "en", "vi"}) {
    SCOPED_TRACE(code);
    ASSERT_NO_FATAL_FAILURE(switch_to(code));
    for (const auto& card : canvas()->cards()) {
      const auto& n = card->node();
      const QString want = n == write ? qstr(en_name) : n == sleep ? QStringLiteral("Hủy") : qstr(workflow::translated_name(n->info()));
      EXPECT_EQ(card->title(), want) << n->node_type();
    }
    auto* label = view_->property_editor()->findChild<QLineEdit*>(QStringLiteral("nodeLabel"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), qstr(en_name));
    EXPECT_EQ(view_->document().dump(), before);
  }
  // Back in English, where the document was made: the same document.
  ASSERT_NO_FATAL_FAILURE(switch_to("en"));
  EXPECT_EQ(view_->document().dump(), before);
}

// A node of each type placed while the interface is in Vietnamese is saved as one placed in
// English: nothing of the interface language goes into the document.
TEST_F(WorkflowLanguageDataTest, EachNodeTypePlacedInEitherLanguageIsSavedAlike) {
  auto record_of = [&](const std::string& type_id) {
    auto node = view_->add_node(type_id);
    if (!node) return Json();
    Json j = view_->document()["nodes"].back();
    for (const char* k : {"id", "x", "y"}) j.erase(k);
    for (const char* side : {"inputs", "outputs"})
      for (auto& port : j[side]) port.erase("id");
    view_->delete_node(node);
    return j;
  };
  for (const auto& info : view_->node_types()->types()) {
    SCOPED_TRACE(info->type_id);
    ASSERT_NO_FATAL_FAILURE(switch_to("en"));
    const Json en = record_of(info->type_id);
    ASSERT_NO_FATAL_FAILURE(switch_to("vi"));
    const Json vi = record_of(info->type_id);
    EXPECT_EQ(vi.dump(), en.dump());
  }
}

// Each switch renders what is kept; none leaves more behind, and nodes deleted in between
// leave nothing a later switch would touch.
TEST_F(WorkflowLanguageDataTest, ManySwitchesKeepNoMoreTextsAndDeletedCardsLeaveNothingBehind) {
  std::vector<std::shared_ptr<BaseNode>> nodes;
  for (int i = 0; i < 40; ++i) nodes.push_back(view_->add_node(i % 2 ? "sleep" : "write_text"));
  view_->select_node(nodes.back());
  ASSERT_NO_FATAL_FAILURE(switch_to("vi"));
  ASSERT_NO_FATAL_FAILURE(switch_to("en"));
  const int kept = kept_text_count();
  for (int i = 0; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(switch_to(i % 2 ? "en" : "vi"));
  EXPECT_EQ(kept_text_count(), kept);
  for (std::size_t i = 0; i < nodes.size(); i += 2) view_->delete_node(nodes[i]);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (const char* code : {"vi", "en"}) ASSERT_NO_FATAL_FAILURE(switch_to(code));
  EXPECT_LE(kept_text_count(), kept);
}

// What the user is typing and the panel does not store yet (JSON not yet valid, text that is
// no number) is still in its field after a switch.
TEST_F(WorkflowLanguageDataTest, TextBeingTypedInThePanelStaysThroughASwitch) {
  auto tmpl = view_->add_node("text_template");
  tmpl->config.set("template", Json{{"greeting", "hi"}});
  auto sleep = view_->add_node("sleep");
  struct Case {
    std::shared_ptr<BaseNode> node;
    const char* field;
    QString typed;
  };
  const Case cases[] = {{tmpl, "template", QStringLiteral("{\"greeting\": \"Hủy")}, {sleep, "delay_seconds", QStringLiteral("12abc")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    view_->select_node(c.node);
    QWidget* w = view_->property_editor()->field_widget(c.field);
    ASSERT_TRUE(w);
    const std::string stored = c.node->config.get(c.field).dump();
    auto text_of = [&] {
      QWidget* now = view_->property_editor()->field_widget(c.field);
      if (auto* plain = qobject_cast<QPlainTextEdit*>(now)) return plain->toPlainText();
      if (auto* line = qobject_cast<QLineEdit*>(now)) return line->text();
      return QString();
    };
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
      plain->selectAll();
      plain->insertPlainText(c.typed);
    } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
      line->selectAll();
      line->insert(c.typed);
    }
    ASSERT_EQ(text_of(), c.typed);
    EXPECT_EQ(c.node->config.get(c.field).dump(), stored);
    for (const char* code : {"vi", "en"}) {
      SCOPED_TRACE(code);
      ASSERT_NO_FATAL_FAILURE(switch_to(code));
      EXPECT_EQ(text_of(), c.typed);
    }
  }
}

// An interface text with two holes, the first filled with the user's text that holds what
// looks like the second hole (a file named "take %2.srt", a path with "{settings}" in it):
// shown as the user wrote it, in the language now and after a switch.
TEST_F(WorkflowLanguageDataTest, AUsersTextThatLooksLikeAHoleIsNotFilledAgain) {
  struct Case {
    const char* what;
    Tr text;
    QString want;
  };
  const Case cases[] = {
      {"numbered holes", tr_key("ttsGenerator.loadedSegments", "Loaded %1: %2 segments").arg(QStringLiteral("take %2.srt")).arg(7),
       QStringLiteral("Loaded take %2.srt: 7 segments")},
      {"numbered holes given at once", tr_key("ttsGenerator.fileSegments", "File: %1\nSegments: %2").arg(QStringLiteral("a%2b.srt"), 3),
       QStringLiteral("File: a%2b.srt\nSegments: 3")},
      {"named holes",
       tr_key("ttsGenerator.settingsFellBack", "⚠️ Some settings in {file} could not be read and use their defaults: {settings}")
           .replace(QStringLiteral("{file}"), QStringLiteral("/home/u/{settings}/tts.json"))
           .replace(QStringLiteral("{settings}"), QStringLiteral("voice")),
       QStringLiteral("⚠️ Some settings in /home/u/{settings}/tts.json could not be read and use their defaults: voice")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.text.text(), c.want);
    auto* label = keyed<QLabel>(c.text, view_.get());
    ASSERT_NO_FATAL_FAILURE(switch_to("vi"));
    ASSERT_NO_FATAL_FAILURE(switch_to("en"));
    EXPECT_EQ(label->text(), c.want);
    delete label;
  }
}

// Run pressed on workflows the checks find fault with, in each language at both window sizes:
// the validation and review dialogs say their headings, buttons and every check in the
// interface language, naming each node as its card does and a setting as the Properties panel
// captions it; only the user's own texts (a node type this build lacks, a port's name) stay as
// they are.
TEST_F(WorkflowLanguageDataTest, TheChecksAndTheirDialogsSpeakTheInterfaceLanguage) {
  auto registry = workflow::node_types();
  struct Workflow {
    const char* what;
    const char* dialog;
    std::function<workflow::LoadedWorkflow()> make;
  };
  const Workflow workflows[] = {
      {"an empty canvas", "validationDialog", [] { return workflow::LoadedWorkflow{}; }},
      {"errors and warnings", "validationDialog",
       [&] {
         workflow::LoadedWorkflow w;
         w.nodes.push_back(registry->create("file_reader", 25040, 25040));
         w.nodes.push_back(registry->create("write_text", 25300, 25040));
         w.nodes.push_back(workflow::make_placeholder_node(
             Json{{"id", "node_0000beef"}, {"type", "teleport"}, {"x", 25040}, {"y", 25300}, {"config", Json::object()}}));
         return w;
       }},
      {"no input node and a cycle", "reviewDialog",
       [&] {
         workflow::LoadedWorkflow w;
         std::shared_ptr<BaseNode> a = registry->create("text_template", 25040, 25040);
         std::shared_ptr<BaseNode> b = registry->create("text_template", 25300, 25040);
         std::shared_ptr<BaseNode> lone = registry->create("text_template", 25040, 25300);
         w.connections.push_back(workflow::testing::wire(*a, "result", *b, "var1"));
         w.connections.push_back(workflow::testing::wire(*b, "result", *a, "var1"));
         w.nodes = {a, b, lone};
         return w;
       }},
  };
  // What the landed checks and dialogs said in English, whole or in part.
  const QStringList english = {"Workflow Validation", "Errors:",  "Warnings:",     "Cancel",        "No nodes in workflow",
                               "Missing required input", "is empty", "not available in this build", "not connected to anything",
                               "cycle of connections", "Input group", "Write Text to File", "File Reader", "Text Template",
                               "Run Workflow"};
  struct Shown {
    QString title;
    QStringList lines;  // the labels' texts, then the buttons'
  };
  auto press_run = [&](const char* dialog_name) {
    Shown shown;
    on_next_dialog([&](QWidget* dialog) {
      EXPECT_EQ(dialog->objectName(), QLatin1String(dialog_name));
      shown.title = dialog->windowTitle();
      for (auto* l : dialog->findChildren<QLabel*>()) shown.lines << l->text();
      for (auto* b : dialog->findChildren<QPushButton*>()) shown.lines << b->text();
      EXPECT_LE(dialog->width(), view_->width()) << dialog_name;
      EXPECT_LE(dialog->height(), view_->height()) << dialog_name;
      dialog->close();
    });
    click_child(view_.get(), "runButton");
    return shown;
  };
  for (QSize size : {QSize(1000, 700), QSize(1280, 800)}) {
    view_->resize(size);
    for (const Workflow& w : workflows) {
      SCOPED_TRACE(std::string(w.what) + " at " + std::to_string(size.width()));
      ASSERT_NO_FATAL_FAILURE(switch_to("en"));
      view_->replace_canvas(w.make());
      const Shown en = press_run(w.dialog);
      EXPECT_FALSE(view_->is_running());
      ASSERT_NO_FATAL_FAILURE(switch_to("vi"));
      view_->replace_canvas(w.make());
      const Shown vi = press_run(w.dialog);
      EXPECT_FALSE(view_->is_running());
      ASSERT_FALSE(vi.lines.isEmpty());
      ASSERT_EQ(vi.lines.size(), en.lines.size()) << vi.lines.join('|').toStdString();
      EXPECT_NE(vi.title.toStdString(), en.title.toStdString());
      const QString all = vi.title + '\n' + vi.lines.join('\n');
      for (const QString& e : english) EXPECT_FALSE(all.contains(e)) << e.toStdString() << " in\n" << all.toStdString();
      EXPECT_FALSE(all.contains(QLatin1String("workflow."))) << all.toStdString();
      // The user's own texts stay as they are.
      if (std::string(w.what) == "errors and warnings") {
        EXPECT_TRUE(all.contains(QLatin1String("teleport: "))) << all.toStdString();
        EXPECT_TRUE(all.contains(QLatin1String("'content'"))) << all.toStdString();
        // A built-in setting as the Properties panel captions it.
        EXPECT_TRUE(all.contains(QStringLiteral("'Đường dẫn tệp'"))) << all.toStdString();
        EXPECT_TRUE(all.contains(qstr(workflow::translated_name(*registry->find("write_text"))))) << all.toStdString();
      }
      // The English texts are the ones the checks always said.
      if (std::string(w.what) == "an empty canvas") {
        EXPECT_TRUE(en.lines.contains(QStringLiteral("  • No nodes in workflow"))) << en.lines.join('|').toStdString();
      }
      if (std::string(w.what) == "errors and warnings") {
        EXPECT_EQ(en.title, QStringLiteral("🔍 Workflow Validation"));
        for (const char* line : {"❌ Errors:", "⚠️ Warnings:", "Cancel", "  • File Reader: 'File Path' is empty",
                                 "  • Write Text to File: Missing required input 'content'",
                                 "  • teleport: Node type not available in this build",
                                 "  • Write Text to File: Node is not connected to anything"})
          EXPECT_TRUE(en.lines.contains(QString::fromUtf8(line))) << line << " in " << en.lines.join('|').toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace calderix::ui
