// The editor's texts under Vietnamese as the user meets them: the checks before a run name each
// node as its card does, every setting of the built-in types is captioned in the screen's
// language (English exactly as before), the reveal of a hidden key says what it does, and a
// call Stop breaks off says so in the log's language, and a run's own status and refusals are said
// in the screen's language. Documents keep their English names.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>

#include "core/i18n.h"
#include "core/util/error.h"
#include "fakes/gate_workflow.h"
#include "ui/components/retranslate.h"
#include "ui/workflow/workflow_view_fixture.h"
#include "workflow/node_registry.h"

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

class WorkflowTextsTest : public WorkflowViewTest {
 protected:
  void switch_to(const char* code) {
    ASSERT_TRUE(i18n::set_language(code));
    retranslate_application();
    QApplication::processEvents();
  }
  void TearDown() override {
    i18n::set_language("en");
    WorkflowViewTest::TearDown();
  }
  // The lines of the dialog Run opens, closed unanswered.
  QStringList lines_of_run_dialog(const char* line_name) {
    QStringList lines;
    on_next_dialog([&](QWidget* d) {
      for (auto* l : d->findChildren<QLabel*>(QString::fromLatin1(line_name))) lines << l->text();
      shoot(d, (std::string(line_name) + "_" + i18n::get_current_language()).c_str());
      d->close();
    });
    click_child(view_.get(), "runButton");
    return lines;
  }
};

// A check names a labelled card by its label, an unlabelled one by its type's name as the card
// shows it, and says the setting it finds empty as the panel captions it.
TEST_F(WorkflowTextsTest, TheChecksNameEachNodeAsItsCardDoes) {
  struct Case {
    const char* language;
    QStringList errors, warnings;
  };
  const Case cases[] = {
      {"vi",
       {QStringLiteral("  • Nguồn: 'Đường dẫn tệp' đang để trống")},
       {QStringLiteral("  • Lời thoại: Nút chưa được nối với nút nào"), QStringLiteral("  • Python Code: Nút chưa được nối với nút nào"),
        QStringLiteral("  • Nhập thủ công: Nút chưa được nối với nút nào")}},
      {"en",
       {QStringLiteral("  • Nguồn: 'File Path' is empty")},
       {QStringLiteral("  • Lời thoại: Node is not connected to anything"),
        QStringLiteral("  • Python Code: Node is not connected to anything"),
        QStringLiteral("  • Manual Input: Node is not connected to anything")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_NO_FATAL_FAILURE(switch_to(c.language));
    workflow::LoadedWorkflow w;
    auto types = workflow::node_types();
    w.nodes = {types->create("python_code", 25040, 25040), types->create("python_code", 25300, 25040),
               types->create("manual_input", 25040, 25300), types->create("file_reader", 25300, 25300)};
    w.nodes[0]->label = "Lời thoại";
    w.nodes[3]->label = "Nguồn";
    view_->replace_canvas(std::move(w));
    EXPECT_EQ(lines_of_run_dialog("validationError").join('\n').toStdString(), c.errors.join('\n').toStdString());
    // The errors fixed, the review says the warnings.
    view_->nodes()[3]->config.set("file_path", (out_dir_ / "in.txt").string());
    EXPECT_EQ(lines_of_run_dialog("reviewWarning").join('\n').toStdString(), c.warnings.join('\n').toStdString());
  }
}

// Every setting the Properties panel shows for each built-in type is captioned in Vietnamese,
// put back in English at a switch as it was; the document keeps the settings' names.
TEST_F(WorkflowTextsTest, EverySettingOfTheBuiltInTypesIsCaptionedInTheScreensLanguage) {
  auto caption_of = [&](const std::string& name) -> QLabel* {
    QWidget* field = view_->property_editor()->field_widget(name);
    if (!field) return nullptr;
    for (QWidget* box = field->parentWidget(); box; box = box->parentWidget())
      if (auto* label = box->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) return label;
    return nullptr;
  };
  // The panel of a Text Template first, as the user meets it.
  ASSERT_NO_FATAL_FAILURE(switch_to("vi"));
  tap_palette("text_template");
  ASSERT_EQ(view_->nodes().size(), 1u);
  view_->select_node(view_->nodes()[0]);
  ASSERT_TRUE(caption_of("template"));
  EXPECT_EQ(caption_of("template")->text().toStdString(), "Văn bản mẫu");
  for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
    view_->resize(size);
    QApplication::processEvents();
    shoot(view_.get(), ("properties_text_template_vi_" + std::to_string(size.width())).c_str());
  }
  view_->resize(1280, 800);
  ASSERT_NO_FATAL_FAILURE(switch_to("en"));
  EXPECT_EQ(caption_of("template")->text().toStdString(), "Template Text");
  view_->delete_node(view_->nodes()[0]);

  int captions = 0;
  for (const auto& info : workflow::builtin_node_types()) {
    SCOPED_TRACE(info->type_id);
    ASSERT_NO_FATAL_FAILURE(switch_to("vi"));
    auto node = view_->add_node(info->type_id);
    ASSERT_TRUE(node);
    const std::string record = view_->document()["nodes"].back().dump();
    view_->select_node(node);
    for (const auto& f : info->fields) {
      QLabel* label = caption_of(f.name);
      if (!label) continue;  // a check box has no caption line
      SCOPED_TRACE(f.name);
      ++captions;
      EXPECT_FALSE(label->text().isEmpty());
      EXPECT_NE(label->text().toStdString(), f.caption());
    }
    ASSERT_NO_FATAL_FAILURE(switch_to("en"));
    for (const auto& f : info->fields) {
      if (QLabel* label = caption_of(f.name)) {
        EXPECT_EQ(label->text().toStdString(), f.caption()) << f.name;
      }
    }
    EXPECT_EQ(view_->document()["nodes"].back().dump(), record);
    view_->delete_node(node);
  }
  EXPECT_GT(captions, 90);
}

// The action at the end of a hidden key's field says what it does in the screen's language.
TEST_F(WorkflowTextsTest, TheRevealOfAHiddenKeySaysWhatItDoes) {
  struct Case {
    const char* language;
    QString editor, shared;
  };
  const Case cases[] = {{"vi", QStringLiteral("Hiện"), QStringLiteral("Hiện / ẩn")},
                        {"en", QStringLiteral("Show"), QStringLiteral("Show / hide")}};
  auto node = view_->add_node("gemini_tts");
  ASSERT_TRUE(node);
  view_->select_node(node);
  auto* reveal = view_->property_editor()->findChild<QAction*>(QStringLiteral("field_api_key_reveal"));
  ASSERT_TRUE(reveal);
  auto* password = make_password_field(tr_key("login.password", "Password"), view_.get());
  auto* shared = password->findChild<QAction*>(QStringLiteral("revealAction"));
  ASSERT_TRUE(shared);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_NO_FATAL_FAILURE(switch_to(c.language));
    EXPECT_EQ(reveal->toolTip().toStdString(), c.editor.toStdString());
    EXPECT_EQ(shared->toolTip().toStdString(), c.shared.toStdString());
  }
}

// A call that Stop breaks off and that says only "Cancelled" (a generation ended at once).
std::atomic<bool> call_entered{false};

class StoppedCallNode : public workflow::BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json&, workflow::NodeContext& ctx) override {
    call_entered = true;
    if (ctx.cancel) ctx.cancel->wait_for(std::chrono::seconds(30));
    throw Error::cancelled("Cancelled");
  }
};

workflow::NodeTypeSnapshotPtr types_with_stopped_call() {
  static workflow::NodeTypeSnapshotPtr snap =
      calderix::testing::types_with_test_node<StoppedCallNode>("test_stopped_call", "StoppedCallNode", "Long Call");
  return snap;
}

// One such call on the canvas, run as the user runs it (Run, then Run in the review) and held
// until Stop. `status_at_start`: the status as Run left it, before the run's first progress
// line can replace it.
void run_held_call(WorkflowView& view, const std::string& label, QString* status_at_start = nullptr) {
  call_entered = false;
  workflow::LoadedWorkflow w;
  w.nodes = {types_with_stopped_call()->create("test_stopped_call", 25100, 25100)};
  w.nodes[0]->label = label;
  view.replace_canvas(std::move(w));
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  click_child(&view, "runButton");
  if (status_at_start) *status_at_start = view.status_text();
  WAIT_UNTIL(call_entered.load());
}

// The log's line for the call Stop broke off is in the screen's language.
TEST_F(WorkflowTextsTest, ACallStopBrokeOffSaysSoInTheLogsLanguage) {
  struct Case {
    const char* language;
    QString line, not_shown;
  };
  const Case cases[] = {{"vi", QStringLiteral("Cuộc gọi: Đã hủy"), QStringLiteral(": Cancelled")},
                        {"en", QStringLiteral("Cuộc gọi: Cancelled"), QString()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_NO_FATAL_FAILURE(switch_to(c.language));
    ASSERT_NO_FATAL_FAILURE(run_held_call(*view_, "Cuộc gọi"));
    click_child(view_.get(), "stopButton");
    ASSERT_TRUE(view_->wait_for_run(20000));
    const QString log = view_->log_text();
    EXPECT_TRUE(log.contains(c.line)) << log.toStdString();
    if (!c.not_shown.isEmpty()) {
      EXPECT_FALSE(log.contains(c.not_shown)) << log.toStdString();
    }
  }
}

// What Run says of itself: the status while it runs, a second Run while one is going, and a
// Run whose canvas was emptied while its review was open (a load landing meanwhile).
TEST_F(WorkflowTextsTest, ARunSaysItsStatusAndRefusalsInTheScreensLanguage) {
  struct Case {
    const char* language;
    QString running, already, no_nodes;
  };
  const Case cases[] = {
      {"vi", QStringLiteral("🚀 Đang chạy..."), QStringLiteral("⚠️ Quy trình đang chạy rồi"),
       QStringLiteral("❌ Không có nút nào để chạy")},
      {"en", QStringLiteral("🚀 Running..."), QStringLiteral("⚠️ Workflow already running"),
       QStringLiteral("❌ No nodes to execute")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_NO_FATAL_FAILURE(switch_to(c.language));
    QString status;
    ASSERT_NO_FATAL_FAILURE(run_held_call(*view_, "", &status));
    EXPECT_EQ(status.toStdString(), c.running.toStdString());

    on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
    click_child(view_.get(), "runButton");
    EXPECT_EQ(SnackBar::last_text(view_.get()).toStdString(), c.already.toStdString());
    click_child(view_.get(), "stopButton");
    ASSERT_TRUE(view_->wait_for_run(20000));

    on_next_dialog([this](QWidget* d) {
      view_->replace_canvas({});
      click_child(d, "reviewRun");
    });
    click_child(view_.get(), "runButton");
    EXPECT_EQ(SnackBar::last_text(view_.get()).toStdString(), c.no_nodes.toStdString());
  }
}

}  // namespace
}  // namespace calderix::ui
