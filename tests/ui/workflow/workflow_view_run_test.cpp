// The workflow editor's runs, acting as a user: run against the real engine, failed nodes,
// edits and stop during a run, validation and review before it, leaving mid-run.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/i18n.h"
#include "fakes/gate_workflow.h"
#include "ui/workflow/workflow_view_fixture.h"
#include "workflow/workflow_document.h"
#include "workflow/wiring.h"

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a text
// mismatch. Binary mode keeps line endings as they were written.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(WorkflowViewTest, PlaceWireEditAndRunAgainstTheEngine) {
  auto nodes = build_pipeline();
  ASSERT_EQ(nodes.size(), 3u);
  // The palette sets each new card a little off the last: the second starts at x 25150 and the
  // third at y 25160. Dragged by 250 and 60 they must land on 25400 and 25220 exactly, which also
  // checks the conversion from canvas to screen and back.
  EXPECT_EQ(nodes[0]->x, 25100);
  EXPECT_EQ(nodes[1]->x, 25150 + 250);
  EXPECT_EQ(nodes[2]->y, 25160 + 60);
  ASSERT_EQ(view_->connections().size(), 2u);
  // One wire is held in three places that must agree: the view's connection records, the input
  // port's connected_to and the canvas drawer. The records refer to nodes and ports by id, not by
  // name.
  EXPECT_EQ(view_->connections()[0]["from_node_id"], nodes[0]->id);
  EXPECT_EQ(view_->connections()[1]["to_port_id"], nodes[2]->inputs[0].id);
  EXPECT_EQ(nodes[1]->inputs[0].connected_to, nodes[0]->outputs[0].id);
  EXPECT_EQ(canvas()->drawer().connections().size(), 2u);
  shoot(view_.get(), "wired");

  // The panel shows the selected card's settings, so each card has to be selected before its
  // fields are fetched.
  select_card(*nodes[0]);
  ASSERT_EQ(view_->selected_node(), nodes[0]);
  QTest::keyClicks(field<QPlainTextEdit>("text"), "world");
  select_card(*nodes[1]);
  auto* tmpl = field<QPlainTextEdit>("template");
  // Typing then replaces the default template instead of adding to it.
  tmpl->selectAll();
  QTest::keyClicks(tmpl, "Hello, {{var1}}!");
  select_card(*nodes[2]);
  const auto target = out_dir_ / "greeting.txt";
  QTest::keyClicks(field<QLineEdit>("full_path"), QString::fromStdString(target.string()));
  // Equality, not containment: the field must start out empty for the typed path to be the whole
  // value.
  EXPECT_EQ(nodes[2]->config.get("full_path"), target.string());

  QString review_detail;
  on_next_dialog([&](QWidget* dialog) {
    EXPECT_EQ(dialog->objectName(), QStringLiteral("reviewDialog"));
    // The details of every risky node are joined, so the later comparison with the one target path
    // also fails if another node is listed with text of its own.
    for (auto* d : dialog->findChildren<QPlainTextEdit*>(QStringLiteral("riskyNodeDetail")))
      review_detail += d->toPlainText();
    click_child(dialog, "reviewRun");
  });
  click_child(view_.get(), "runButton");
  EXPECT_EQ(review_detail, QString::fromStdString(target.string()));
  ASSERT_TRUE(view_->wait_for_run(20000));
  EXPECT_EQ(view_->status_text(), QStringLiteral("✅ Completed"));
  EXPECT_DOUBLE_EQ(view_->progress(), 1.0);
  // "world" from the manual input fills {{var1}}, and the writer stores the result, so the text
  // has crossed both wires.
  EXPECT_EQ(read_text(target), "Hello, world!");
  const QString log = view_->log_text();
  EXPECT_TRUE(log.contains(QStringLiteral("ℹ️ Workflow: Starting workflow with 3 nodes...")));
  EXPECT_TRUE(log.contains(QStringLiteral("▶️ Write Text to File: Executing node")));
  EXPECT_TRUE(log.contains(QStringLiteral("✅ Workflow: Workflow completed successfully!")));
}

// A loaded chain: manual input, then each type in turn, every node fed by the one before.
std::vector<std::shared_ptr<BaseNode>> load_chain(WorkflowView& view, const std::vector<std::string>& types,
                                                  const std::vector<std::string>& wires) {
  // Entry i of `wires` joins node i to node i + 1 and reads "output>input": "content>var1" splits
  // at index 7 into the output "content" and the input "var1". The caller must give at least one
  // entry fewer than there are types.
  workflow::LoadedWorkflow loaded;
  auto registry = workflow::node_types();
  for (std::size_t i = 0; i < types.size(); ++i)
    loaded.nodes.push_back(registry->create(types[i], 25100 + 260.0 * i, 25100));
  // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
  // list.
  for (std::size_t i = 0; i + 1 < types.size(); ++i) {
    auto dash = wires[i].find('>');
    loaded.connections.push_back(workflow::testing::wire(*loaded.nodes[i], wires[i].substr(0, dash),
                                                         *loaded.nodes[i + 1], wires[i].substr(dash + 1)));
  }
  // Copies the shared pointers before the move empties `loaded`. Tests set up the nodes through
  // these copies after the canvas has them, and the run picks those settings up.
  auto nodes = loaded.nodes;
  view.replace_canvas(std::move(loaded));
  return nodes;
}

TEST_F(WorkflowViewTest, ARunWithFailedNodesSaysSo) {
  // A reader of a file that is not there feeds a writer: the reader fails, the writer is skipped.
  // The status and the log's lines say so in the screen's language.
  struct Case {
    const char* language;
    QString status, end, skipped;
  };
  for (const Case& c : {Case{"en", QStringLiteral("⚠️ Completed with 1 failed node(s)"),
                             QStringLiteral("⚠️ Workflow: Workflow completed with 1 failed node(s)"),
                             QStringLiteral("Skipped: input from failed node")},
                        Case{"vi", QStringLiteral("⚠️ Hoàn tất với 1 nút bị lỗi"),
                             QStringLiteral("⚠️ Quy trình: Quy trình hoàn tất với 1 nút bị lỗi"),
                             QStringLiteral("Bỏ qua: đầu vào từ nút bị lỗi")}}) {
    SCOPED_TRACE(c.language);
    // Set before the view is opened, so that its widgets take their texts in this language.
    i18n::set_language(c.language);
    open_view({});
    auto nodes = load_chain(*view_, {"file_reader", "write_text"}, {"content>content"});
    nodes[0]->config.set("file_path", (out_dir_ / "gone.txt").string());
    const auto target = out_dir_ / "copy.txt";
    nodes[1]->config.set("full_path", target.string());
    on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
    click_child(view_.get(), "runButton");
    ASSERT_TRUE(view_->wait_for_run(20000));
    EXPECT_EQ(view_->status_text(), c.status);
    const QString log = view_->log_text();
    EXPECT_TRUE(log.contains(c.end)) << log.toStdString();
    EXPECT_TRUE(log.contains(c.skipped)) << log.toStdString();
    // Converted to std::string so that the characters are compared, not the two pointers.
    if (c.language == std::string("en")) {
      EXPECT_TRUE(log.contains(QStringLiteral("⏭️ Write Text to File: Skipped: input from failed node File Reader")));
    }
    EXPECT_FALSE(log.contains(QStringLiteral("Workflow completed successfully!")));
    // A skipped writer must leave no file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(target));
    // Every line that tells of the failed node bears the failure's mark, the engine's own too.
    const QString failed_part = c.end.section(QStringLiteral(": "), 1);
    // Dropping everything up to the first ": " turns "⚠️ Workflow: Workflow completed with 1
    // failed node(s)" into the bare sentence, which finds the line whatever mark and source
    // precede it. Counting the hits keeps the loop from passing on a log that holds no such line:
    // exactly two are due.
    int told = 0;
    for (const QString& line : log.split(QLatin1Char('\n')))
      if (line.contains(failed_part)) {
        ++told;
        EXPECT_FALSE(line.contains(QStringLiteral("✅"))) << line.toStdString();
      }
    EXPECT_EQ(told, 2) << log.toStdString();
  }
  // The language is shared by the whole process, and later tests compare English texts.
  i18n::set_language("en");
}

TEST_F(WorkflowViewTest, EditsDuringARunDoNotReachIt) {
  auto nodes = load_chain(*view_, {"manual_input", "sleep", "text_template", "write_text"},
                          {"content>input", "output>var1", "result>content"});
  nodes[0]->config.set("text", "first");
  // The pause keeps the run under way while the edits below are made; without it the writer could
  // be done before they happen.
  nodes[1]->config.set("delay_seconds", 0.3);
  // A template of nothing but the hole passes the text through unchanged, so the file shows
  // exactly what the input node held.
  nodes[2]->config.set("template", "{{var1}}");
  const auto target = out_dir_ / "snap.txt";
  nodes[3]->config.set("full_path", target.string());
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  // Comes back once the review is answered and the run has been started, not when the run ends.
  view_->run_workflow();
  ASSERT_TRUE(view_->is_running());
  // Edited and deleted while the pause runs: the run keeps what it started with.
  nodes[0]->config.set("text", "edited");
  nodes[3]->config.set("full_path", (out_dir_ / "other.txt").string());
  // Cuts the chain on the canvas between the pause and the writer. A run that read the live nodes
  // would lose its template here, take "edited" as its text or write to other.txt.
  view_->delete_node(nodes[2]);
  ASSERT_TRUE(view_->wait_for_run(20000));
  EXPECT_EQ(view_->status_text(), QStringLiteral("✅ Completed"));
  EXPECT_EQ(read_text(target), "first");
  EXPECT_FALSE(std::filesystem::exists(out_dir_ / "other.txt"));
}

TEST_F(WorkflowViewTest, StopEndsTheRunBeforeTheNextNode) {
  auto nodes = load_chain(*view_, {"manual_input", "sleep", "sleep", "sleep"},
                          {"content>input", "output>input", "output>input"});
  // Stop comes about 150 ms in, well inside the first 400 ms pause. That is why just one of the
  // three sleeps may log that it is executing.
  for (int i = 1; i <= 3; ++i) nodes[i]->config.set("delay_seconds", 0.4);
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  click_child(view_.get(), "runButton");
  ASSERT_TRUE(view_->is_running());
  // qWait keeps the event loop turning, so the run's events still reach the view while the test
  // waits.
  QTest::qWait(150);
  click_child(view_.get(), "stopButton");
  ASSERT_TRUE(view_->wait_for_run(20000));
  EXPECT_EQ(view_->status_text(), QStringLiteral("⏹️ Cancelled"));
  const QString log = view_->log_text();
  EXPECT_TRUE(log.contains(QStringLiteral("Workflow cancelled by user")));
  EXPECT_EQ(log.count(QStringLiteral("Sleep / Delay: Executing node")), 1);
  // A cancelled run puts the bar back to zero instead of leaving it where the run broke off.
  EXPECT_DOUBLE_EQ(view_->progress(), 0.0);
  // With the run over, a second Stop has nothing to end and must say so rather than do nothing.
  click_child(view_.get(), "stopButton");
  auto* bar = view_->findChild<SnackBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), QStringLiteral("ℹ️ No workflow running"));
}

// Under Vietnamese the editor's words are Vietnamese: the palette's and the cards' names, the
// end of a stopped run; and a new wire is told by the names the cards show (the user's labels).
TEST_F(WorkflowViewTest, CardsPaletteWiresAndRunEndsSpeakTheScreensLanguage) {
  // `connected` holds the pattern with %1 and %2 for the two names. An empty
  // `connected_unlabelled` skips the check against a fully spelled-out line.
  struct Case {
    const char* language;
    QString search, writer_title, cancelled, connected_unlabelled, connected = {};
  };
  for (const Case& c : {Case{"en", "Video Search (API)", "Write Text to File", "⏹️ Cancelled",
                             "🔗 Connected: Manual Input → Write Text to File", "🔗 Connected: %1 → %2"},
                        Case{"vi", "Tìm video (API)", "Ghi văn bản ra tệp", "⏹️ Đã hủy", "", "🔗 Đã nối: %1 → %2"}}) {
    SCOPED_TRACE(c.language);
    i18n::set_language(c.language);
    open_view({});
    QString palette_name;
    // full_text is read because the label may show a shortened form when the palette is narrow.
    for (auto* e : view_->palette()->findChildren<ClickableFrame*>(QStringLiteral("paletteEntry")))
      if (e->property("type_id").toString() == QLatin1String("youtube_search"))
        if (auto* l = e->findChild<ElidedLabel*>()) palette_name = l->full_text();
    EXPECT_EQ(palette_name, c.search);

    tap_palette("manual_input");
    tap_palette("write_text");
    ASSERT_EQ(view_->nodes().size(), 2u);
    auto nodes = view_->nodes();
    // The new cards overlap, so the writer is dragged clear before its port is used as a drop
    // point.
    move_card(*nodes[1], 400, 60);
    EXPECT_EQ(canvas()->card(nodes[1]->id)->title(), c.writer_title);
    connect_ports(*nodes[0], "content", *nodes[1], "content");
    auto* bar = view_->findChild<SnackBar*>();
    ASSERT_NE(bar, nullptr);
    // The expected name comes from the same lookup for both languages; the spelled-out English
    // line below keeps that from agreeing with itself on a wrong text.
    const QString manual = QString::fromStdString(workflow::translated_name(nodes[0]->info()));
    EXPECT_EQ(bar->text(), c.connected.arg(manual, c.writer_title));
    if (!c.connected_unlabelled.isEmpty()) {
      EXPECT_EQ(bar->text(), c.connected_unlabelled);
    }
    // Labelled cards are told by their labels.
    tap_palette("manual_input");
    tap_palette("write_text");
    ASSERT_EQ(view_->nodes().size(), 4u);
    nodes = view_->nodes();
    // The last card lies on top, so it is moved first; a press meant for the one beneath would
    // otherwise take hold of it.
    move_card(*nodes[3], 400, 300);
    move_card(*nodes[2], 0, 300);
    // Set straight on the nodes, without going through the panel: the wire's message has to read
    // the label when the wire is made.
    nodes[2]->label = "Notes";
    nodes[3]->label = "Writer";
    connect_ports(*nodes[2], "content", *nodes[3], "content");
    EXPECT_EQ(bar->text(), c.connected.arg(QStringLiteral("Notes"), QStringLiteral("Writer")));
  }
  // A stopped run ends in the screen's language.
  for (const Case& c : {Case{"vi", {}, {}, "⏹️ Đã hủy", {}}, Case{"en", {}, {}, "⏹️ Cancelled", {}}}) {
    // Only the language and the cancelled status are filled in for this round. English comes last,
    // which leaves the process in English for the tests that follow.
    SCOPED_TRACE(c.language);
    i18n::set_language(c.language);
    open_view({});
    auto nodes = load_chain(*view_, {"manual_input", "sleep", "sleep"}, {"content>input", "output>input"});
    for (int i = 1; i <= 2; ++i) nodes[i]->config.set("delay_seconds", 0.4);
    on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
    click_child(view_.get(), "runButton");
    ASSERT_TRUE(view_->is_running());
    QTest::qWait(100);
    click_child(view_.get(), "stopButton");
    ASSERT_TRUE(view_->wait_for_run(20000));
    EXPECT_EQ(view_->status_text(), c.cancelled);
  }
}

// A label is the user's own text: a new wire, a deletion and its undo name the cards by their
// labels as written, whatever they hold (another text's holes, markup, right-to-left script).
TEST_F(WorkflowViewTest, WiresAndDeletionsNameLabelledCardsAsWritten) {
  struct Case {
    const char* language;
    QString from, to, connected;  // the wire's line before the names
  };
  // The labels hold what a careless substitution would trip over. Filling "%1 → %2" one name at a
  // time with "%1 %2 {name}" and then "<b>bold</b>" would give "<b>bold</b> %2 {name} → %2", since
  // the second name lands in the first one's hole.
  const Case cases[] = {
      {"en", "Send {to}", "Writer", "🔗 Connected: "},
      {"vi", "Gửi {to}", "{from}", "🔗 Đã nối: "},
      {"en", "%1 %2 {name}", "<b>bold</b>", "🔗 Connected: "},
      {"en", "<img src=\"x.png\">", QString::fromUtf8("\u0635\u0648\u062a"), "🔗 Connected: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + (" " + c.from + " / " + c.to).toStdString());
    i18n::set_language(c.language);
    open_view({});
    tap_palette("manual_input");
    tap_palette("write_text");
    auto nodes = view_->nodes();
    ASSERT_EQ(nodes.size(), 2u);
    move_card(*nodes[1], 400, 60);
    nodes[0]->label = c.from.toStdString();
    nodes[1]->label = c.to.toStdString();
    connect_ports(*nodes[0], "content", *nodes[1], "content");
    auto* bar = view_->findChild<SnackBar*>();
    ASSERT_NE(bar, nullptr);
    // Each label once, as written: neither is read for the other's hole.
    EXPECT_EQ(bar->text(), c.connected + c.from + QStringLiteral(" → ") + c.to);
    // A label left on automatic format draws "<b>bold</b>" as bold type and hides the tags, so
    // either the format must be plain or the text must not look like markup.
    for (auto* l : bar->findChildren<QLabel*>())
      EXPECT_FALSE(l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text())))
          << l->text().toStdString();
    // Deleting the node writes its label into the log together with the undo hint, by a different
    // message from the wire's, so the label is checked again there.
    view_->delete_node(nodes[0]);
    EXPECT_TRUE(view_->log_text().contains(c.from + (c.language == std::string("vi") ? " (Ctrl+Z để hoàn tác)" : " (Ctrl+Z to undo)")))
        << view_->log_text().toStdString();
    ctrl_z();
    // endsWith ties the check to the newest line, the one the undo wrote: the deletion's line
    // holds the same label but goes on with the hint.
    EXPECT_TRUE(view_->log_text().endsWith(c.from)) << view_->log_text().toStdString();
  }
  i18n::set_language("en");
}

TEST_F(WorkflowViewTest, ValidationBlocksAFaultyWorkflow) {
  QStringList shown;
  // SetUp leaves the canvas empty, which is itself an error, so Run opens the validation dialog
  // and not the review.
  on_next_dialog([&](QWidget* d) {
    for (auto* l : d->findChildren<QLabel*>(QStringLiteral("validationError"))) shown << l->text();
    click_child(d, "validationCancel");
  });
  click_child(view_.get(), "runButton");
  // Comparing the whole list also rules out further errors beside this one.
  EXPECT_EQ(shown, QStringList{QStringLiteral("  • No nodes in workflow")});
  EXPECT_EQ(view_->status_text(), QStringLiteral("⏸️ Ready"));
}

// The review warns about a workflow no input node feeds, in the screen's language, and not
// about one a Manual Input feeds.
TEST_F(WorkflowViewTest, ReviewWarnsOfNoInputNodeInTheScreensLanguage) {
  struct Case {
    const char* language;
    QSize size;
    QString warning;
  };
  const Case cases[] = {
      {"en", {1280, 800}, "  • No node from the Input group (Manual Input, File Reader, Folder Selector, etc.) found"},
      {"vi", {1000, 700}, "  • Không có nút nào thuộc nhóm Đầu vào (Nhập thủ công, Đọc tệp, Chọn thư mục, v.v.)"},
      {"vi", {1280, 800}, "  • Không có nút nào thuộc nhóm Đầu vào (Nhập thủ công, Đọc tệp, Chọn thư mục, v.v.)"},
  };
  // Opens the review, collects its warnings and cancels, so no run starts. `shown` is filled while
  // the click is still blocked in the dialog, and is therefore complete when it is returned.
  auto review_warnings = [this] {
    QStringList shown;
    on_next_dialog([&](QWidget* d) {
      for (auto* l : d->findChildren<QLabel*>(QStringLiteral("reviewWarning"))) shown << l->text();
      click_child(d, "reviewCancel");
    });
    click_child(view_.get(), "runButton");
    return shown;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.size.width()));
    i18n::set_language(c.language);
    open_view({});
    view_->resize(c.size);
    // A single type needs no wires: the wiring loop does not run at all.
    load_chain(*view_, {"text_template"}, {});
    QStringList shown = review_warnings();
    // front() below needs at least one warning, so an empty list has to end the test here.
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.front().toStdString(), c.warning.toStdString());
    load_chain(*view_, {"manual_input", "text_template"}, {"content>var1"});
    // Looks for this one warning instead of expecting an empty list, because the second chain may
    // earn warnings of other kinds.
    EXPECT_FALSE(review_warnings().contains(c.warning));
  }
  i18n::set_language("en");
}

TEST_F(WorkflowViewTest, ReviewShowsTheCodeAPythonNodeWillRun) {
  auto py = view_->add_node("python_code");
  ASSERT_TRUE(py);
  // The script deletes a directory when it runs, so this test must leave the review by Cancel. Its
  // three lines also show that the detail gives the code whole and not just its first line.
  py->config.set("code", "import shutil\nshutil.rmtree('/tmp/x')\nresult = 1");
  QString detail;
  // Its name is read while the dialog is there: the button goes with the dialog.
  std::optional<QString> default_button;
  on_next_dialog([&](QWidget* d) {
    shoot(d, "review_python");
    for (auto* e : d->findChildren<QPlainTextEdit*>(QStringLiteral("riskyNodeDetail"))) detail += e->toPlainText();
    // The optional stays empty when no button is the default, which the check below tells apart
    // from a default button without a name.
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->isDefault()) default_button = b->objectName();
    click_child(d, "reviewCancel");
  });
  click_child(view_.get(), "runButton");
  EXPECT_EQ(detail, QStringLiteral("import shutil\nshutil.rmtree('/tmp/x')\nresult = 1"));
  ASSERT_TRUE(default_button.has_value());
  // Cancel is the default, so pressing Enter by reflex does not run the code.
  EXPECT_EQ(*default_button, QStringLiteral("reviewCancel"));
  EXPECT_FALSE(view_->is_running());
  EXPECT_EQ(view_->status_text(), QStringLiteral("⏸️ Ready"));
}

// Leaving the screen in the middle of a node does not wait for that node to end.
TEST_F(WorkflowViewTest, LeavingDuringARunDoesNotWaitForTheNodeUnderWay) {
  calderix::testing::Gate gate;
  // The gate node finds its gate through this global slot, so the slot must be filled before the
  // run starts and cleared before the local gate goes out of scope.
  calderix::testing::gate_slot() = &gate;
  workflow::LoadedWorkflow loaded;
  loaded.nodes.push_back(calderix::testing::types_with_gate()->create("test_gate", 25100, 25100));
  view_->replace_canvas(std::move(loaded));
  on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
  view_->run_workflow();
  // From here on the node is known to be blocked inside its execute, which is the moment the view
  // has to be left.
  gate.wait_entered();
  // Should the screen wait after all, the gate opens by itself and the test fails rather than hangs.
  std::atomic<bool> opened_by_guard{false};
  std::thread guard([&] {
    std::unique_lock lock(gate.m);
    // wait_for gives up the mutex while it sleeps and returns the predicate's value: true once the
    // test opens the gate, false after five seconds with it still shut. Just the second case sets
    // the flag.
    if (!gate.cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate.open; })) {
      opened_by_guard = true;
      gate.open = true;
      gate.cv.notify_all();
    }
  });
  // Destroys the view on this thread while the node is still held. A destructor that waited for
  // the node would be stuck here until the guard opens the gate.
  view_.reset();
  EXPECT_FALSE(opened_by_guard.load());
  // Lets the held node go on and wakes the guard at once, so the join does not sit out the five
  // seconds. The guard uses the local gate and must be joined before that is destroyed.
  gate.release();
  guard.join();
  calderix::testing::gate_slot() = nullptr;
}


// A run under Vietnamese as the editor's console shows it, from its start through each node to
// its end (completed, with a failed node): the run's own lines are in the screen's
// language and name each node as its card does.
TEST_F(WorkflowViewTest, TheConsoleSaysARunsOwnLinesInTheScreensLanguage) {
  struct Case {
    const char* what;
    std::vector<std::string> types, wires;
  };
  const Case cases[] = {
      {"completed", {"manual_input", "text_template", "write_text"}, {"content>var1", "result>content"}},
      {"a failed node", {"file_reader", "write_text"}, {"content>content"}},
  };
  // None of these may appear anywhere in the Vietnamese log. The list mixes the run's own phrases
  // with the English type names, so a node named in the wrong language is caught as well.
  const QStringList english = {"Starting workflow", "Executing node", "Output:", "Workflow Engine", "Workflow:",
                               "Workflow finished", "completed successfully", "failed node", "Skipped", "Manual Input",
                               "Text Template", "Write Text to File", "File Reader"};
  ASSERT_TRUE(i18n::set_language("vi"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto nodes = load_chain(*view_, c.types, c.wires);
    if (c.types[0] == "file_reader") nodes[0]->config.set("file_path", (out_dir_ / "gone.txt").string());
    // The last node is the writer in both chains, so it takes the target path; the reader of the
    // failing chain gets its missing file one line earlier.
    nodes.back()->config.set("full_path", (out_dir_ / (std::string(c.what) + ".txt")).string());
    on_next_dialog([](QWidget* d) { click_child(d, "reviewRun"); });
    click_child(view_.get(), "runButton");
    ASSERT_TRUE(view_->wait_for_run(60000));
    const QString log = view_->log_text();
    for (const QString& e : english) EXPECT_FALSE(log.contains(e)) << e.toStdString() << " in\n" << log.toStdString();
    // Catches a dotted identifier that was printed in place of the text it should have been turned
    // into.
    EXPECT_FALSE(log.contains(QLatin1String("workflow."))) << log.toStdString();
    const auto registry = workflow::node_types();
    // The checks above would all pass on an empty log; this one requires the first node's
    // Vietnamese name to be there.
    EXPECT_TRUE(log.contains(qstr(workflow::translated_name(*registry->find(c.types[0]))))) << log.toStdString();
  }
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

// The review lists each node and the running status names the node under way as its card
// does: the user's label, else the type's name in the screen's language.
TEST_F(WorkflowViewTest, TheReviewAndTheProgressNameEachNodeAsItsCardDoes) {
  calderix::testing::Gate gate;
  calderix::testing::gate_slot() = &gate;
  ASSERT_TRUE(i18n::set_language("vi"));
  open_view({});
  auto types = calderix::testing::types_with_gate();
  workflow::LoadedWorkflow loaded;
  loaded.nodes.push_back(types->create("manual_input", 25100, 25100));
  loaded.nodes.push_back(types->create("test_gate", 25400, 25100));
  loaded.nodes.push_back(types->create("manual_input", 25700, 25100));
  loaded.nodes[0]->label = "Tên";
  loaded.nodes[1]->label = "Lời thoại";
  // Read before the move below, after which `loaded` no longer holds its nodes.
  const std::string manual = workflow::translated_name(loaded.nodes[2]->info());
  view_->replace_canvas(std::move(loaded));
  QStringList listed;
  on_next_dialog([&](QWidget* d) {
    for (auto* l : d->findChildren<QLabel*>(QStringLiteral("reviewNode"))) listed << l->text();
    click_child(d, "reviewRun");
  });
  view_->run_workflow();
  // The rows are indexed up to 2 below, so any other count has to stop the test first.
  ASSERT_EQ(listed.size(), 3);
  struct Listed {
    int row;
    QString name;
  };
  for (const Listed& l : {Listed{0, QStringLiteral("Tên")}, Listed{1, QStringLiteral("Lời thoại")},
                          Listed{2, qstr(manual)}}) {
    SCOPED_TRACE(l.row);
    // The space before and the colon after make the name stand whole in its row: " Tên: " does not
    // match a longer name that merely ends in it.
    EXPECT_TRUE(listed[l.row].contains(QStringLiteral(" %1: ").arg(l.name))) << listed[l.row].toStdString();
  }
  gate.wait_entered();
  // The node can enter the gate before the view has shown its progress line, so the status is
  // waited for. The closed gate then holds it at the second of three nodes while the text is
  // compared.
  WAIT_UNTIL(view_->status_text().contains(QStringLiteral("[2/3]")));
  EXPECT_EQ(view_->status_text(), QStringLiteral("🚀 [2/3] Đang chạy: Lời thoại..."));
  gate.release();
  // EXPECT and not ASSERT, so that a run that does not end still leads on to the lines that clear
  // the gate slot and restore English.
  EXPECT_TRUE(view_->wait_for_run(20000));
  calderix::testing::gate_slot() = nullptr;
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

// A deletion, its undo and the property panel's own texts are in the screen's language and
// name the node as its card does.
TEST_F(WorkflowViewTest, DeleteUndoAndThePanelsOwnTextsSpeakTheScreensLanguage) {
  struct Case {
    const char* language;
    QString deleted, restored, nothing, label_caption, label_hint, browse, file_hint;
  };
  const Case cases[] = {
      {"en", "🗑️ Deleted: Notes (Ctrl+Z to undo)", "↩️ Undo: Restored: Notes", "ℹ️ Undo: Nothing to undo",
       "Node Label (Optional)", "e.g., Login Step, Process Data", "📁 Browse", "Click browse to select file..."},
      {"vi", "🗑️ Đã xóa: Notes (Ctrl+Z để hoàn tác)", "↩️ Hoàn tác: Đã khôi phục: Notes",
       "ℹ️ Hoàn tác: Không có gì để hoàn tác", "Nhãn nút (Tùy chọn)", "vd: Bước đăng nhập, Xử lý dữ liệu", "📁 Chọn",
       "Bấm Chọn để chọn tệp..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_TRUE(i18n::set_language(c.language));
    open_view({});
    auto n = view_->add_node("file_reader");
    ASSERT_TRUE(n);
    // The label is given before the card is selected and before the deletion, whose message has to
    // use it in place of the type's name.
    n->label = "Notes";
    select_card(*n);
    auto* editor = view_->property_editor();
    QStringList captions;
    // Collects the text of every label in the panel, since the caption is looked for by its words
    // and not by an object name.
    for (auto* l : editor->findChildren<QLabel*>()) captions << l->text();
    EXPECT_TRUE(captions.contains(c.label_caption)) << captions.join('|').toStdString();
    auto* label = editor->findChild<QLineEdit*>(QStringLiteral("nodeLabel"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->placeholderText(), c.label_hint);
    auto* browse = editor->findChild<QPushButton*>(QStringLiteral("field_file_path_browse"));
    ASSERT_TRUE(browse);
    EXPECT_EQ(browse->text(), c.browse);
    EXPECT_EQ(field<QLineEdit>("file_path")->placeholderText(), c.file_hint);
    view_->delete_node(n);
    // The first Ctrl+Z brings the deleted node back and the second finds nothing left. Adding the
    // node therefore must not count as a step that can be undone.
    ctrl_z();
    ctrl_z();
    const QString log = view_->log_text();
    for (const QString& said : {c.deleted, c.restored, c.nothing})
      EXPECT_TRUE(log.contains(said)) << said.toStdString() << " in\n" << log.toStdString();
  }
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

// Closing the check dialog with Escape gives the keyboard back to the editor: Ctrl+Z right
// after it undoes the last deletion, with no click first.
TEST_F(WorkflowViewTest, CtrlZRightAfterTheCheckDialogIsClosedWithEscapeUndoes) {
  for (const bool faulty : {true, false}) {  // the validation dialog, then the review
    SCOPED_TRACE(faulty ? "validation" : "review");
    open_view({});
    // A file reader without a path is an error and brings up the validation dialog; a lone manual
    // input has no error and goes on to the review.
    auto kept = view_->add_node(faulty ? "file_reader" : "manual_input");
    auto gone = view_->add_node("manual_input");
    ASSERT_TRUE(kept && gone);
    view_->delete_node(gone);
    ASSERT_EQ(view_->nodes().size(), 1u);
    bool shown = false;
    on_next_dialog([&](QWidget* d) {
      // Proves that a dialog did open; the undo below would otherwise work without one and the
      // test would show nothing.
      shown = true;
      QTest::keyClick(d, Qt::Key_Escape);
    });
    // A real mouse click can move the keyboard focus to the button, which a plain click() call
    // does not do, and where the focus ends up is what this test is about.
    QTest::mouseClick(view_->findChild<QPushButton*>("runButton"), Qt::LeftButton);
    ASSERT_TRUE(shown);
    QApplication::processEvents();
    QWidget* keys = QApplication::focusWidget();
    ASSERT_NE(keys, nullptr);
    EXPECT_TRUE(view_->isAncestorOf(keys));
    // Sent to whichever widget has the focus after the dialog closed. The ctrl_z helper would
    // first put the focus on the canvas and so hide a lost one.
    QTest::keyClick(keys, Qt::Key_Z, Qt::ControlModifier);
    QApplication::processEvents();
    EXPECT_EQ(view_->nodes().size(), 2u);
    EXPECT_FALSE(view_->is_running());
  }
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace workflow_view_testing;

// A line holding line breaks of any platform's kind shows as that many rows, as a text shows
// them, and no row keeps a carriage return.
TEST_F(WorkflowViewTest, ALogLineBreaksIntoRowsAtEveryKindOfLineBreak) {
  struct Case {
    const char* what;
    QString message;
    QStringList rows;  // after the first row's "[time] ℹ️ Test: "
  };
  // A carriage return followed by a line feed is one break, so "a\r\nb\r\n" makes three rows, the
  // last empty. In "a\r\n\nb\rc" the pair, the lone line feed and the lone carriage return are
  // three breaks and make four rows.
  const Case cases[] = {
      {"unix", "a\nb", {"a", "b"}},
      {"windows", "a\r\nb\r\n", {"a", "b", ""}},
      {"old mac", "a\rb", {"a", "b"}},
      {"mixed", "a\r\n\nb\rc", {"a", "", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the log first, so that the rows counted below all come from this message.
    view_->clear_logs();
    view_->add_log(QStringLiteral("ℹ️"), QStringLiteral("Test"), c.message);
    const QStringList rows = view_->log_text().split(QLatin1Char('\n'));
    ASSERT_EQ(rows.size(), c.rows.size()) << view_->log_text().toStdString();
    // The first row opens with a time that differs from run to run, so just its end is compared;
    // the rows after it must match in full, with no prefix of their own.
    EXPECT_TRUE(rows[0].endsWith(QStringLiteral("ℹ️ Test: ") + c.rows[0])) << rows[0].toStdString();
    for (int i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], c.rows[i]);
    for (const QString& r : rows) EXPECT_FALSE(r.contains(QLatin1Char('\r')));
  }
}

}  // namespace
}  // namespace calderix::ui
