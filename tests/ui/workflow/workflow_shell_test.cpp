// The workflow editor inside the studio: its document outlives a visit to another screen
// and a language change (not a sign-out), a bot handed over by My Bots asks before it
// replaces unsaved work and is fitted into view, a run goes on while the user is on another
// screen and shows on when they come back, and the screen is whole at 1000 x 700.
#include <atomic>
#include <functional>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QDir>
#include <QStandardPaths>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QScrollArea>
#include <QAbstractScrollArea>
#include <QGuiApplication>
#include <QClipboard>
#include <QAbstractItemView>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <QMouseEvent>
#include <QTest>

#include "core/config.h"
#include "studio/bots/bot_manager.h"
#include "ui/components/save_bot_dialog.h"
#include "ui/components/theme.h"
#include "ui/api_manager/api_manager_view.h"
#include "ui/components/widgets.h"
#include "ui/login/login_view.h"
#include "ui/file_dialog_answer.h"
#include "ui/leave_answer.h"
#include "ui/shell_fixture.h"
#include "ui/workflow/node_palette.h"
#include "ui/workflow/property_editor.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/workflow/workflow_view.h"
#include "fakes/gate_workflow.h"
#include "studio/bots/bot_run_service.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class WorkflowShellTest : public ShellTest {
 protected:
  void TearDown() override {
    app_.reset();
    i18n::set_language("en");
    ShellTest::TearDown();
  }
  void go(const QString& key) { click_sidebar(*app_, key); }
  // A studio of its own in `lang`, signed in through the form (no session kept).
  void restart_studio(const char* lang, QSize size) {
    i18n::set_language(lang);
    app_.reset();
    timer_ = nullptr;
    std::filesystem::remove(session_file());
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_, size));
  }
  WorkflowView* editor() const { return qobject_cast<WorkflowView*>(app_->current_screen()); }
  void tap_palette(const char* type_id) {
    for (auto* e : editor()->palette()->findChildren<ClickableFrame*>(QStringLiteral("paletteEntry")))
      if (e->property("type_id").toString() == QLatin1String(type_id)) {
        QTest::mouseClick(e, Qt::LeftButton, {}, e->rect().center());
        return;
      }
    FAIL() << "no palette entry " << type_id;
  }
  std::vector<std::string> node_ids() const {
    std::vector<std::string> out;
    for (const auto& n : editor()->nodes()) out.push_back(n->id);
    return out;
  }
  void change_language(const char* code) {
    auto* picker = app_->findChild<QComboBox*>("sidebarLanguage");
    ASSERT_TRUE(picker);
    const int i = picker->findData(code);
    picker->setCurrentIndex(i);
    emit picker->activated(i);
    settle();
  }
  // Presses Run as the user does, answers the review before the run with its Run button, and
  // waits until `started` holds (the first item in the log, the first line written).
  void run_reviewed(const std::function<bool()>& started) {
    QTimer review;
    review.setInterval(10);
    QObject::connect(&review, &QTimer::timeout, [] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || w->objectName() != QLatin1String("reviewDialog")) return;
      if (auto* b = w->findChild<QAbstractButton*>(QStringLiteral("reviewRun"))) b->click();
    });
    review.start();
    QTest::mouseClick(editor()->findChild<QPushButton*>(QStringLiteral("runButton")), Qt::LeftButton);
    WAIT_UNTIL(started());
  }
  std::function<bool()> log_shows(const QString& text) {
    return [this, text] { return editor() && editor()->log_text().contains(text); };
  }
  // Answers the replace question with `button` whenever it comes; counts how often it did.
  void answer_replace(const char* button) {
    answer_ = QString::fromLatin1(button);
    if (timer_) return;
    timer_ = new QTimer(app_.get());
    timer_->setInterval(10);
    QObject::connect(timer_, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || w->objectName() != QLatin1String("replaceConfirmDialog")) return;
      if (auto* b = w->findChild<QAbstractButton*>(answer_)) {
        ++asked_;
        b->click();
      }
    });
    timer_->start();
  }
  std::unique_ptr<MosswickApp> app_;
  QTimer* timer_ = nullptr;
  QString answer_;
  int asked_ = 0;
};

TEST_F(WorkflowShellTest, TheDocumentOutlivesOtherScreensAndLanguageChangesButNotASignOut) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  go("workflow");
  ASSERT_TRUE(editor());
  tap_palette("manual_input");
  tap_palette("text_template");
  const auto ids = node_ids();
  ASSERT_EQ(ids.size(), 2u);
  QPointer<WorkflowView> first = editor();

  go("my_bots");
  go("workflow");
  ASSERT_TRUE(editor());
  EXPECT_NE(editor(), first.data());
  EXPECT_EQ(node_ids(), ids);
  EXPECT_TRUE(editor()->has_unsaved_changes());
  EXPECT_EQ(editor()->canvas()->cards().size(), 2u);

  change_language("vi");
  ASSERT_TRUE(editor());
  EXPECT_EQ(node_ids(), ids);
  EXPECT_EQ(editor()->status_text(), QStringLiteral("⏸️ Sẵn sàng"));
  QStringList labels;
  for (auto* l : editor()->property_editor()->findChildren<QLabel*>()) labels << l->text();
  EXPECT_TRUE(labels.contains(QStringLiteral("⚙️ Thuộc tính"))) << labels.join(" | ").toStdString();
  change_language("en");
  EXPECT_EQ(node_ids(), ids);

  // Another account never sees it (the sign-out asks first: the work is discarded).
  QTimer discard;
  discard.setInterval(10);
  QObject::connect(&discard, &QTimer::timeout, [] {
    QWidget* w = QApplication::activeModalWidget();
    if (w && w->objectName() == QLatin1String("leaveConfirmDialog"))
      if (auto* b = w->findChild<QAbstractButton*>("leaveConfirmDiscard")) b->click();
  });
  discard.start();
  QTest::mouseClick(app_->findChild<QWidget*>("logoutRow"), Qt::LeftButton);
  discard.stop();
  settle();
  LoginView* login = app_->login_view();
  ASSERT_TRUE(login);
  QTest::keyClicks(login->findChild<QLineEdit*>("emailField"), "bea@example.com");
  QTest::keyClicks(login->findChild<QLineEdit*>("passwordField"), "pw-123456");
  QTest::mouseClick(login->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
  WAIT_UNTIL(app_->signed_in());
  settle();
  go("workflow");
  ASSERT_TRUE(editor());
  EXPECT_TRUE(editor()->nodes().empty());
}

TEST_F(WorkflowShellTest, ABotFromMyBotsAsksBeforeReplacingUnsavedWorkAndIsFitted) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  go("workflow");
  tap_palette("manual_input");
  const auto mine = node_ids();
  // A bot whose nodes lie far from where the view starts.
  auto far = workflow::node_types()->create("loop", 41000, 39000);
  workflow::Json doc = {{"nodes", workflow::Json::array({far->to_dict()})}, {"connections", workflow::Json::array()}};
  Navigator& nav = *app_;
  auto hand_over = [&] {
    nav.session_set("load_bot_id", "bot-7");
    nav.session_set("load_bot_workflow_json", QString::fromStdString(doc.dump()));
    go("my_bots");
    go("workflow");
    settle();
  };

  answer_replace("replaceConfirmNo");
  hand_over();
  WAIT_UNTIL(asked_ == 1);
  settle();
  EXPECT_EQ(node_ids(), mine);
  EXPECT_FALSE(nav.session_get("load_bot_id").isValid());  // not asked again at the next visit
  go("my_bots");
  go("workflow");
  settle();
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(node_ids(), mine);

  answer_replace("replaceConfirmYes");
  hand_over();
  WAIT_UNTIL(asked_ == 2 && editor() && editor()->nodes().size() == 1 && editor()->nodes()[0]->id == far->id);
  settle();
  EXPECT_EQ(editor()->current_bot_id(), std::optional<std::string>("bot-7"));
  const QRect area = editor()->canvas()->rect();
  const QPointF at = editor()->canvas()->to_screen({far->x, far->y});
  EXPECT_TRUE(area.contains(at.toPoint())) << at.x() << "," << at.y();
  EXPECT_FALSE(editor()->has_unsaved_changes());
}

// Save as Bot makes bot A; an imported workflow then saved as a bot is a new bot, and A
// keeps its workflow (the created bot never became the canvas's bot to edit).
TEST_F(WorkflowShellTest, SavingAnImportedWorkflowAsABotLeavesTheBotSavedBefore) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  go("workflow");
  tap_palette("manual_input");
  auto& store = bots::bot_manager();
  auto save_as = [&](const char* name, bool* edit_mode) {
    QTest::mouseClick(editor()->findChild<QPushButton*>("saveAsBotButton"), Qt::LeftButton);
    SaveBotDialog* dialog = nullptr;
    for (auto* d : editor()->findChildren<SaveBotDialog*>())
      if (d->isVisible()) dialog = d;
    ASSERT_TRUE(dialog);
    *edit_mode = dialog->edit_mode();
    dialog->name_field()->selectAll();
    QTest::keyClicks(dialog->name_field(), name);
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    WAIT_UNTIL(!dialog->isVisible());
    settle();
  };
  bool edit = true;
  ASSERT_NO_FATAL_FAILURE(save_as("Bot A", &edit));
  EXPECT_FALSE(edit);
  std::optional<bots::Bot> a;
  for (const auto& b : store.get_all_bots())
    if (b.name == "Bot A") a = b;
  ASSERT_TRUE(a);

  // Import another workflow through the file picker, as the user does.
  auto other = workflow::node_types()->create("loop", 100, 100);
  workflow::Json doc = {{"nodes", workflow::Json::array({other->to_dict()})}, {"connections", workflow::Json::array()}};
  const auto file = dir_.path() / "other.json";
  calderix::testing::write_file(file, doc.dump());
  QTimer pick;
  pick.setInterval(20);
  QObject::connect(&pick, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* d = qobject_cast<QFileDialog*>(modal)) {
      calderix::testing::answer_file_dialog(d, file);
    } else if (modal && modal->objectName() == "replaceConfirmDialog") {
      // Asked while the bot's save is still being confirmed: the user replaces the canvas.
      if (auto* yes = modal->findChild<QAbstractButton*>("replaceConfirmYes")) yes->click();
    }
  });
  pick.start();
  QTest::mouseClick(editor()->findChild<QPushButton*>("importButton"), Qt::LeftButton);
  pick.stop();
  settle();
  ASSERT_EQ(editor()->nodes().size(), 1u);
  EXPECT_EQ(editor()->nodes()[0]->id, other->id);

  ASSERT_NO_FATAL_FAILURE(save_as("Bot B", &edit));
  EXPECT_FALSE(edit);  // a new bot, not "Edit Bot" of A
  auto kept = store.get_bot(a->id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Bot A");
  EXPECT_EQ(kept->workflow_data, a->workflow_data);
  int b_count = 0;
  for (const auto& b : store.get_all_bots()) {
    b_count += b.name == "Bot B";
    if (b.name == "Bot A" || b.name == "Bot B") store.delete_bot(b.id);
  }
  EXPECT_EQ(b_count, 1);
}

// Every toolbar button in view without scrolling, and a canvas that is more than a strip.
// A node that waits at the test's gate (on its first item), with an input to hang it in a loop.
workflow::NodeTypePtr waiting_type() {
  static workflow::NodeTypePtr t = [] {
    workflow::NodeTypeInfo i;
    i.type_id = "test_waiting";
    i.display_name = "Waiting";
    i.inputs = {workflow::PortSpec{"in", workflow::PortType::Any, "", false}};
    i.outputs = {workflow::PortSpec{"out", workflow::PortType::Text, "", true}};
    i.factory = workflow::node_factory<calderix::testing::GateNode>();
    return std::make_shared<const workflow::NodeTypeInfo>(std::move(i));
  }();
  return t;
}

// Export, Import and a card's Browse open where the user last chose a file with a dialog of
// that kind (workflow files share one folder; a card's files and folders each their own),
// the first time in Documents or home, never the folder the studio runs in; a kept folder
// since removed opens in the default again.
TEST_F(WorkflowShellTest, FileDialogsOpenInTheFolderLastUsedForTheirKind) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  go("workflow");
  ASSERT_TRUE(editor());
  const auto canonical = [](const QString& p) {
    const QString c = QFileInfo(p).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(p) : c;
  };
  std::filesystem::create_directories(config::home_dir());
  const QString home = canonical(QString::fromStdString(config::home_dir().string()));
  const QString documents = canonical(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  const QString studio_folder = canonical(QDir::currentPath());
  const auto flows = dir_.path() / "flows";
  const auto clips = dir_.path() / "clips";
  const auto picked = dir_.path() / "picked folder";
  for (const auto& d : {flows, clips, picked}) std::filesystem::create_directories(d);
  calderix::testing::write_file(clips / "clip.mp4", "x");
  const auto q = [&](const std::filesystem::path& p) { return canonical(QString::fromStdString(p.string())); };

  auto file_reader = editor()->add_node("file_reader");
  auto folder_selector = editor()->add_node("folder_selector");
  settle();
  // Presses `button` (found when pressed: the panel is rebuilt per card), answers the dialog
  // with `answer` (empty: cancel) and returns the folder the dialog opened in.
  const auto open_in = [&](const std::function<QPushButton*()>& button, const std::filesystem::path& answer) {
    QString opened;
    bool done = false;
    QTimer pick;
    pick.setInterval(20);
    QObject::connect(&pick, &QTimer::timeout, [&] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!d || done) return;
      done = true;
      opened = canonical(d->directory().absolutePath());
      if (answer.empty())
        d->reject();
      else
        calderix::testing::answer_file_dialog(d, answer);
    });
    pick.start();
    QPushButton* b = button();
    if (!b) {
      ADD_FAILURE() << "no button";
      return opened;
    }
    QTest::mouseClick(b, Qt::LeftButton);
    pick.stop();
    settle();
    EXPECT_TRUE(done);
    return opened;
  };
  const auto toolbar = [&](const char* name) {
    return [this, name] { return editor()->findChild<QPushButton*>(QString::fromLatin1(name)); };
  };
  const auto browse = [&](std::shared_ptr<workflow::BaseNode> node, const char* setting) {
    return [this, node, setting]() -> QPushButton* {
      editor()->select_node(node);
      settle();
      QWidget* edit = editor()->property_editor()->field_widget(setting);
      if (!edit) return nullptr;
      return editor()->property_editor()->findChild<QPushButton*>(edit->objectName() + QStringLiteral("_browse"));
    };
  };

  const QString first = open_in(toolbar("exportButton"), flows / "flow.json");
  EXPECT_NE(first, studio_folder);
  EXPECT_TRUE(first == home || first == documents) << first.toStdString();
  ASSERT_TRUE(std::filesystem::exists(flows / "flow.json"));
  struct Case {
    const char* what;
    std::function<QPushButton*()> button;
    std::filesystem::path answer;  // empty: cancel
    QString expected;              // empty: Documents or home
  };
  const Case cases[] = {
      {"import after an export", toolbar("importButton"), {}, q(flows)},
      {"export again", toolbar("exportButton"), {}, q(flows)},
      {"a card's file, first", browse(file_reader, "file_path"), clips / "clip.mp4", {}},
      {"a card's folder, first", browse(folder_selector, "folder_path"), picked, {}},
      {"a card's file again", browse(file_reader, "file_path"), {}, q(clips)},
      {"a card's folder again", browse(folder_selector, "folder_path"), {}, q(picked)},
      {"import still", toolbar("importButton"), {}, q(flows)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString opened = open_in(c.button, c.answer);
    if (c.expected.isEmpty())
      EXPECT_TRUE(opened == home || opened == documents) << opened.toStdString();
    else
      EXPECT_EQ(opened.toStdString(), c.expected.toStdString());
  }
  std::filesystem::remove_all(flows);
  const QString gone = open_in(toolbar("importButton"), {});
  EXPECT_TRUE(gone == home || gone == documents) << gone.toStdString();
}

TEST_F(WorkflowShellTest, ARunGoesOnWhileTheUserIsElsewhereAndShowsOnWhenTheyComeBack) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  calderix::testing::Gate gate;
  calderix::testing::gate_slot() = &gate;
  const auto out = dir_.path() / "items.txt";
  go("workflow");
  ASSERT_TRUE(editor());
  // Three items through a loop; the first waits at the gate.
  auto types = workflow::node_types();
  std::shared_ptr<workflow::BaseNode> range = types->create("range");
  range->config.set("start", 0);
  range->config.set("end", 3);
  std::shared_ptr<workflow::BaseNode> loop = types->create("loop");
  loop->config.set("delay_ms", 0);
  std::shared_ptr<workflow::BaseNode> wait = workflow::create_node(waiting_type());
  std::shared_ptr<workflow::BaseNode> write = types->create("write_text");
  write->config.set("full_path", out.string());
  write->config.set("append", "append");
  workflow::LoadedWorkflow loaded;
  loaded.nodes = {range, loop, wait, write};
  loaded.connections = workflow::Json::array({calderix::testing::wire(*range, "range_list", *loop, "items"),
                                              calderix::testing::wire(*loop, "current_item", *wait, "in"),
                                              calderix::testing::wire(*wait, "out", *write, "content")});
  editor()->replace_canvas(std::move(loaded));
  ASSERT_NO_FATAL_FAILURE(run_reviewed(log_shows(QStringLiteral("Processing item 1/3"))));
  gate.wait_entered();
  QPointer<WorkflowView> first = editor();

  // Away and back while the first item waits: the run is still on, with its log and status.
  go("my_bots");
  EXPECT_TRUE(first.isNull());
  go("workflow");
  ASSERT_TRUE(editor());
  EXPECT_TRUE(editor()->is_running());
  EXPECT_TRUE(editor()->log_text().contains(QStringLiteral("Processing item 1/3"))) << editor()->log_text().toStdString();
  EXPECT_TRUE(editor()->status_text().startsWith(QStringLiteral("🚀"))) << editor()->status_text().toStdString();

  // Away again; the run ends while nobody looks, and coming back shows its end.
  go("my_bots");
  gate.release();
  bots::bot_run_service().wait_idle();
  settle();
  go("workflow");
  ASSERT_TRUE(editor());
  WAIT_UNTIL(!editor()->is_running());
  EXPECT_EQ(editor()->status_text(), QStringLiteral("✅ Completed"));
  const QString log = editor()->log_text();
  EXPECT_TRUE(log.contains(QStringLiteral("Processing item 3/3"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("Workflow completed successfully!"))) << log.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("cancelled"))) << log.toStdString();
  EXPECT_EQ(calderix::testing::count_of(calderix::testing::read_file(out), "gate"), 3u);
  calderix::testing::gate_slot() = nullptr;
}

// Back in the editor during a run (from another screen or after a language switch) the log
// shows its end and follows the run, unless the user scrolled up to read; an output wider
// than the panel (wrapped into a block taller than it) changes nothing.
TEST_F(WorkflowShellTest, BackInTheEditorTheLogShowsItsEndAndFollowsTheRun) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  struct Case {
    const char* name;
    bool language_switch;
    bool scroll_up;
    bool long_line = false;
    bool stay = false;  // the run is watched without leaving the editor
  };
  for (const Case& c : {Case{"another screen", false, false}, Case{"a language switch", true, false},
                        Case{"scrolled up after coming back", false, true},
                        Case{"a line far wider than the panel, watched", false, false, true, true},
                        Case{"a line far wider than the panel, scrolled up", false, true, true, true}}) {
    SCOPED_TRACE(c.name);
    calderix::testing::Gate gate;
    calderix::testing::gate_slot() = &gate;
    go("workflow");
    ASSERT_TRUE(editor());
    // Enough lines before the gate to fill the log panel, then forty items after it.
    auto types = workflow::node_types();
    workflow::LoadedWorkflow loaded;
    std::string wide;
    for (int w = 0; w < 1500; ++w) wide += "word" + std::to_string(w) + " ";
    for (int i = 0; i < 30; ++i) {
      std::shared_ptr<workflow::BaseNode> input = types->create("manual_input");
      input->config.set("text", (c.long_line && i == 29 ? wide : std::string()) + "line " + std::to_string(i));
      loaded.nodes.push_back(input);
    }
    std::shared_ptr<workflow::BaseNode> range = types->create("range");
    range->config.set("start", 0);
    range->config.set("end", 40);
    std::shared_ptr<workflow::BaseNode> loop = types->create("loop");
    loop->config.set("delay_ms", 0);
    std::shared_ptr<workflow::BaseNode> wait = workflow::create_node(waiting_type());
    for (const auto& n : {range, loop, wait}) loaded.nodes.push_back(n);
    loaded.connections = workflow::Json::array({calderix::testing::wire(*range, "range_list", *loop, "items"),
                                                calderix::testing::wire(*loop, "current_item", *wait, "in")});
    editor()->replace_canvas(std::move(loaded));
    ASSERT_NO_FATAL_FAILURE(run_reviewed(log_shows(QStringLiteral("Processing item 1/40"))));
    gate.wait_entered();

    if (c.language_switch) {
      change_language("vi");
    } else if (!c.stay) {
      go("my_bots");
      go("workflow");
    }
    ASSERT_TRUE(editor());
    settle();
    auto* log = editor()->findChild<QAbstractScrollArea*>(QStringLiteral("runLog"));
    ASSERT_TRUE(log);
    QScrollBar* bar = log->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the log should be longer than its panel";
    EXPECT_EQ(bar->value(), bar->maximum());
    int reading = -1;
    if (c.scroll_up) {
      bar->setValue(bar->maximum() / 3);
      reading = bar->value();
    }
    gate.release();
    bots::bot_run_service().wait_idle();
    WAIT_UNTIL(!editor()->is_running());
    settle();
    // Lines after a switch are written in the new language.
    const QString last_item = c.language_switch ? QStringLiteral("Đang xử lý mục 40/40") : QStringLiteral("Processing item 40/40");
    EXPECT_TRUE(editor()->log_text().contains(last_item)) << editor()->log_text().right(400).toStdString();
    EXPECT_EQ(bar->value(), c.scroll_up ? reading : bar->maximum());
    if (c.language_switch) change_language("en");
    calderix::testing::gate_slot() = nullptr;
    editor()->replace_canvas({});
  }
}

// A 100,000-item loop leaves some 300,000 lines: each visit laid out every one of them again
// (over a second on one CPU). The log is rows laid out where shown; a visit keeps every line
// and shows the last, and the user can still scroll to the first and copy a line.
TEST_F(WorkflowShellTest, AThreeHundredThousandLineLogIsKeptAndShownFromItsEnd) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  go("workflow");
  ASSERT_TRUE(editor());
  constexpr int kLines = 300000;
  for (int i = 1; i <= kLines; ++i)
    editor()->add_log(QStringLiteral("ℹ️"), QStringLiteral("Loop"), QStringLiteral("line %1").arg(i));
  go("my_bots");
  go("workflow");
  ASSERT_TRUE(editor());
  settle();
  auto* log = editor()->findChild<QAbstractItemView*>(QStringLiteral("runLog"));
  ASSERT_TRUE(log) << "the log is not rows laid out where shown";
  ASSERT_EQ(log->model()->rowCount(), kLines);
  auto shown_row = [&](int y) { return log->indexAt(QPoint(20, y)); };
  auto lowest_shown = [&] {
    QModelIndex last;
    for (int y = log->viewport()->height() - 1; y >= 0 && !last.isValid(); --y) last = shown_row(y);
    return last.data().toString();
  };
  // Rows are placed a batch at a time after the first paint; the view ends at the last.
  WAIT_UNTIL(lowest_shown().endsWith(QStringLiteral("line %1").arg(kLines))) << lowest_shown().toStdString();
  log->verticalScrollBar()->setValue(0);
  settle();
  QModelIndex first;
  for (int y = 0; y < log->viewport()->height() && !first.isValid(); ++y) first = shown_row(y);
  ASSERT_TRUE(first.isValid());
  EXPECT_TRUE(first.data().toString().endsWith(QStringLiteral("line 1")));
  log->setCurrentIndex(first);
  log->selectionModel()->select(first, QItemSelectionModel::ClearAndSelect);
  log->setFocus();
  QApplication::setActiveWindow(log->window());
  QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("line 1")));
  EXPECT_TRUE(editor()->log_text().endsWith(QStringLiteral("line %1").arg(kLines)));
}

// Under CALDERIX_SCREENSHOT_DIR (Xvfb): My Bots after a short run, the editor back during a
// run and the dashboard over a bots.json that could not be read, at both sizes and in both
// languages.
TEST_F(WorkflowShellTest, ScreenshotsOfRunsAndAnUnreadableBotsFile) {
  const QString shots = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  if (shots.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  const auto cache = dir_.path() / ".cache";
  std::filesystem::create_directories(cache);
  calderix::testing::write_file(cache / "bots.json", "{\"bots\": [");
  apply_dark_theme(*qApp);
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  ASSERT_EQ(bots::bot_manager().bots_file(), cache / "bots.json") << "run it on its own";
  // A two-node bot, nothing risky in it: no review before its run.
  auto types = workflow::node_types();
  auto input = types->create("manual_input", 25100, 25100);
  input->config.set("text", "Xin chào");
  auto tmpl = types->create("text_template", 25400, 25100);
  const workflow::Json doc = {{"nodes", workflow::Json::array({input->to_dict(), tmpl->to_dict()})},
                              {"connections", workflow::Json::array({calderix::testing::wire(*input, "content", *tmpl, "var1")})}};
  const auto bot = bots::bot_manager().create_bot("Quick greeting", doc);
  auto shoot = [&](const QString& name) {
    settle();
    QTest::qWait(150);
    app_->grab().save(shots + QStringLiteral("/%1.png").arg(name));
  };
  for (const char* lang : {"en", "vi"}) {
    if (QLatin1String(lang) != QLatin1String("en")) {
      ASSERT_NO_FATAL_FAILURE(change_language(lang));
    }
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      app_->resize(size);
      const QString tag = QStringLiteral("%1_%2x%3").arg(QLatin1String(lang)).arg(size.width()).arg(size.height());
      go("my_bots");
      auto* run = app_->current_screen()->findChild<QToolButton*>(QStringLiteral("run:") + QString::fromStdString(bot.id));
      ASSERT_TRUE(run);
      QTest::mouseClick(run, Qt::LeftButton);
      bots::bot_run_service().wait_idle();
      shoot(QStringLiteral("my_bots_short_run_") + tag);
      go("home");
      shoot(QStringLiteral("dashboard_bots_unreadable_") + tag);

      calderix::testing::Gate gate;
      calderix::testing::gate_slot() = &gate;
      go("workflow");
      std::shared_ptr<workflow::BaseNode> range = types->create("range");
      range->config.set("start", 0);
      range->config.set("end", 30);
      std::shared_ptr<workflow::BaseNode> loop = types->create("loop");
      loop->config.set("delay_ms", 0);
      std::shared_ptr<workflow::BaseNode> wait = workflow::create_node(waiting_type());
      workflow::LoadedWorkflow loaded;
      for (int i = 0; i < 20; ++i) loaded.nodes.push_back(std::shared_ptr<workflow::BaseNode>(types->create("manual_input")));
      for (const auto& n : {range, loop, wait}) loaded.nodes.push_back(n);
      loaded.connections = workflow::Json::array({calderix::testing::wire(*range, "range_list", *loop, "items"),
                                                  calderix::testing::wire(*loop, "current_item", *wait, "in")});
      editor()->replace_canvas(std::move(loaded));
      // The run's first item, in either language the log speaks.
      ASSERT_NO_FATAL_FAILURE(run_reviewed(log_shows(QStringLiteral(" 1/30"))));
      gate.wait_entered();
      go("my_bots");
      go("workflow");
      shoot(QStringLiteral("editor_back_mid_run_") + tag);
      gate.release();
      bots::bot_run_service().wait_idle();
      WAIT_UNTIL(!editor()->is_running());
      calderix::testing::gate_slot() = nullptr;
      editor()->replace_canvas({});
    }
  }
  ASSERT_NO_FATAL_FAILURE(change_language("en"));
}

// A long editor run at sign-out, with the editor shown and while the user is on My Bots (the
// run held by the shell): the question names it, Discard stops it, and nothing of it goes on
// under the sign-in screen.
TEST_F(WorkflowShellTest, SignOutDuringAnEditorRunAsksAndDiscardStopsIt) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held while on My Bots" : "shown in the editor");
    app_.reset();
    std::filesystem::remove(session_file());
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
    const auto out = dir_.path() / (held ? "held.txt" : "shown.txt");
    go("workflow");
    ASSERT_TRUE(editor());
    auto types = workflow::node_types();
    std::shared_ptr<workflow::BaseNode> range = types->create("range");
    range->config.set("start", 0);
    range->config.set("end", 50000);
    std::shared_ptr<workflow::BaseNode> loop = types->create("loop");
    loop->config.set("delay_ms", 1);
    std::shared_ptr<workflow::BaseNode> write = types->create("write_text");
    write->config.set("full_path", out.string());
    write->config.set("append", "append");
    workflow::LoadedWorkflow loaded;
    loaded.nodes = {range, loop, write};
    loaded.connections = workflow::Json::array({calderix::testing::wire(*range, "range_list", *loop, "items"),
                                                calderix::testing::wire(*loop, "current_item", *write, "content")});
    editor()->replace_canvas(std::move(loaded));
    editor()->mark_saved();
    auto ended_flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool>& ended = *ended_flag;
    const int listener = bots::bot_run_service().subscribe([ended_flag](const bots::RunEvent& e) {
      if (!e.bot && e.ended()) *ended_flag = true;
    });
    ASSERT_NO_FATAL_FAILURE(
        run_reviewed([&out] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }));
    if (held) go("my_bots");

    {
      // Cancel first: signed in, and the run goes on.
      LeaveAnswer answer("leaveConfirmCancel");
      auto* row = app_->findChild<ClickableFrame*>("logoutRow");
      QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
      EXPECT_EQ(answer.asked, 1);
      EXPECT_EQ(answer.text, "Sign out?|Still running, and stopped if you go on: Workflow Builder");
      EXPECT_TRUE(app_->signed_in());
      EXPECT_FALSE(ended.load());
    }
    LeaveAnswer answer("leaveConfirmDiscard");
    auto* row = app_->findChild<ClickableFrame*>("logoutRow");
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    EXPECT_EQ(answer.asked, 1);
    EXPECT_FALSE(app_->signed_in());
    WAIT_UNTIL(ended.load());
    bots::bot_run_service().unsubscribe(listener);
    const auto size = std::filesystem::file_size(out);
    settle();
    EXPECT_EQ(std::filesystem::file_size(out), size);
    EXPECT_LT(calderix::testing::count_of(calderix::testing::read_file(out), "\n"), 50000u);
  }
}

// A bot with cards of types this build lacks, opened from My Bots at 1280 x 800, then the
// window made the smallest: at each size every card lies inside the canvas (none under the
// Properties panel), and far out each unavailable card still shows its type whole.
TEST_F(WorkflowShellTest, ABotOpenedThenTheSmallestWindowShowsEveryCardAndItsType) {
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    ASSERT_NO_FATAL_FAILURE(restart_studio(lang, QSize(1280, 800)));
    go("my_bots");
    auto card = [](const char* id, const char* type, double x) {
      return workflow::Json{{"id", id}, {"type", type}, {"x", x}, {"y", 25000}, {"label", ""}, {"config", workflow::Json::object()},
                            {"inputs", workflow::Json::array({{{"id", std::string(id) + "_in"}, {"name", "in"}, {"connected_to", nullptr}}})},
                            {"outputs", workflow::Json::array()}};
    };
    auto known = workflow::node_types()->create("text_template", 25000, 25000);
    workflow::Json doc = {{"nodes", workflow::Json::array({known->to_dict(), card("t1", "teleporter", 25250),
                                                           card("t2", "quux_box", 25500), card("t3", "teleporter", 25750)})},
                          {"connections", workflow::Json::array()}};
    Navigator& nav = *app_;
    nav.session_set("load_bot_id", "bot-far");
    nav.session_set("load_bot_workflow_json", QString::fromStdString(doc.dump()));
    go("workflow");
    WAIT_UNTIL(editor() && editor()->nodes().size() == 4);
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      SCOPED_TRACE(size.width());
      app_->resize(size);
      settle();
      WorkflowCanvas* canvas = editor()->canvas();
      const double zoom = canvas->viewport().zoom;
      const QRectF area = canvas->rect();
      for (const auto& c : canvas->cards()) {
        const auto& n = *c->node();
        const QPointF at = canvas->to_screen({n.x, n.y});
        const QRectF shown(at, QSizeF(n.width * zoom, 60 * zoom));
        EXPECT_TRUE(area.contains(shown)) << n.id << " at " << shown.left() << ".." << shown.right() << " of "
                                          << area.width() << " at zoom " << zoom;
        if (c->inert()) {
          const QString t = c->shown_title(zoom);
          EXPECT_TRUE(t.startsWith(QString::fromStdString(n.node_type()))) << t.toStdString();
        }
      }
      if (const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR"); !dir.isEmpty())
        app_->grab().save(dir + QStringLiteral("/studio_bot_far_%1_%2x%3.png").arg(lang).arg(size.width()).arg(size.height()));
    }
    // Fit Screen pressed in the smallest window with a card selected (Properties open beside
    // the canvas): far out, and each type still whole.
    editor()->select_node(editor()->nodes()[0]);
    settle();
    QTest::mouseClick(editor()->findChild<QAbstractButton*>(QStringLiteral("zoomFit")), Qt::LeftButton);
    settle();
    const double zoom = editor()->canvas()->viewport().zoom;
    EXPECT_LT(zoom, 0.45);
    for (const auto& c : editor()->canvas()->cards())
      if (c->inert()) {
        const QString t = c->shown_title(zoom);
        EXPECT_TRUE(t.startsWith(QString::fromStdString(c->node()->node_type()))) << "after Fit: " << t.toStdString();
      }
  }
}

// A bot opened from My Bots is fitted; what the user does next decides whether a narrower
// window fits it again: a visit to another screen or a click on the empty canvas leaves it
// fitted (every card stays inside the canvas), a wheel zoom or a pan keeps the view as it is.
TEST_F(WorkflowShellTest, WhatTheUserDidDecidesWhetherANarrowerWindowFitsTheCanvasAgain) {
  auto jiggle_click = [this] {
    // A click that deselects, with the one pixel a hand moves the mouse by.
    WorkflowCanvas* canvas = editor()->canvas();
    QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(6, 6));
    QMouseEvent move(QEvent::MouseMove, QPointF(7, 6), canvas->mapToGlobal(QPointF(7, 6)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas, &move);
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(7, 6));
  };
  struct Case {
    const char* what;
    std::function<void()> act;
    bool fits_again;
  } cases[] = {
      {"nothing", [] {}, true},
      {"a visit to My Bots and back", [this] { go("my_bots"); settle(); go("workflow"); }, true},
      {"a click on the empty canvas", jiggle_click, true},
      {"a language switch", [this] { change_language("vi"); }, true},
      {"the smallest window, then a language switch",
       [this] {
         app_->resize(1000, 700);
         settle();
         change_language("vi");
       },
       true},
      {"a wheel zoom",
       [this] {
         WorkflowCanvas* canvas = editor()->canvas();
         QWheelEvent wheel(QPointF(100, 100), canvas->mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, 120),
                           Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
         QApplication::sendEvent(canvas, &wheel);
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    i18n::set_language("en");
    app_.reset();
    timer_ = nullptr;
    std::filesystem::remove(session_file());
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_, QSize(1280, 800)));
    go("my_bots");
    workflow::Json nodes = workflow::Json::array();
    for (int i = 0; i < 4; ++i) nodes.push_back(workflow::node_types()->create("text_template", 25000 + 250 * i, 25000)->to_dict());
    workflow::Json doc = {{"nodes", nodes}, {"connections", workflow::Json::array()}};
    Navigator& nav = *app_;
    nav.session_set("load_bot_id", "bot-wide");
    nav.session_set("load_bot_workflow_json", QString::fromStdString(doc.dump()));
    go("workflow");
    WAIT_UNTIL(editor() && editor()->nodes().size() == 4);
    settle();
    c.act();
    settle();
    ASSERT_TRUE(editor());
    const auto before = editor()->canvas()->viewport();
    app_->resize(1000, 700);
    settle();
    WorkflowCanvas* canvas = editor()->canvas();
    const auto after = canvas->viewport();
    if (!c.fits_again) {
      EXPECT_EQ(after.zoom, before.zoom);
      EXPECT_EQ(after.pan_x, before.pan_x);
      EXPECT_EQ(after.pan_y, before.pan_y);
      continue;
    }
    const QRectF area = canvas->rect();
    for (const auto& card : canvas->cards()) {
      const auto& n = *card->node();
      const QRectF shown(canvas->to_screen({n.x, n.y}), QSizeF(n.width * after.zoom, 60 * after.zoom));
      EXPECT_TRUE(area.contains(shown)) << n.id << " at " << shown.left() << ".." << shown.right() << " of "
                                        << area.width() << " at zoom " << after.zoom;
    }
  }
}

// Fit in the smallest window: every card of a five-column workflow lies inside the canvas
// (none under the Properties panel), in both languages; a node selected then opens the panel
// again, and what then lies past the canvas's edge is marked there.
TEST_F(WorkflowShellTest, FitInTheSmallestWindowShowsEveryColumn) {
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    ASSERT_NO_FATAL_FAILURE(restart_studio(lang, QSize(1280, 800)));
    go("my_bots");
    const char* kinds[] = {"manual_input", "text_template", "find_string", "write_text", "json_parser"};
    workflow::Json nodes = workflow::Json::array();
    for (int i = 0; i < 10; ++i)
      nodes.push_back(workflow::node_types()->create(kinds[i % 5], 25000 + 300 * (i % 5), 25000 + 200 * (i / 5))->to_dict());
    Navigator& nav = *app_;
    nav.session_set("load_bot_id", "bot-five");
    nav.session_set("load_bot_workflow_json",
                    QString::fromStdString(workflow::Json{{"nodes", nodes}, {"connections", workflow::Json::array()}}.dump()));
    go("workflow");
    WAIT_UNTIL(editor() && editor()->nodes().size() == 10);
    app_->resize(1000, 700);
    settle();
    ASSERT_EQ(app_->width(), 1000);
    QTest::mouseClick(editor()->findChild<QAbstractButton*>(QStringLiteral("zoomFit")), Qt::LeftButton);
    settle();
    WorkflowCanvas* canvas = editor()->canvas();
    const double zoom = canvas->viewport().zoom;
    const QRect area(canvas->mapTo(editor(), QPoint(0, 0)), canvas->size());
    auto shown = [&](const workflow::BaseNode& n) {
      const QPointF at = canvas->mapTo(editor(), canvas->to_screen({n.x, n.y}));
      return QRectF(at, QSizeF(n.width * zoom, workflow::canvas::geom_of(n).height() * zoom));
    };
    for (const auto& c : canvas->cards()) {
      const QRectF r = shown(*c->node());
      EXPECT_TRUE(QRectF(area).contains(r)) << c->node()->node_type() << " at " << r.left() << ".." << r.right()
                                            << " of " << area.left() << ".." << area.right() << " at zoom " << zoom;
      PropertyEditor* panel = editor()->property_editor();
      if (panel->isVisible()) {
        const QRect under(panel->mapTo(editor(), QPoint(0, 0)), panel->size());
        EXPECT_FALSE(QRectF(under).intersects(r)) << c->node()->node_type() << " under Properties";
      }
    }
    auto marked = [canvas] {
      for (auto* w : canvas->findChildren<QWidget*>(QStringLiteral("moreBeyondEdge")))
        if (w->isVisible()) return true;
      return false;
    };
    EXPECT_FALSE(marked());
    if (const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR"); !dir.isEmpty())
      app_->grab().save(dir + QStringLiteral("/studio_fit_five_%1_1000x700.png").arg(lang));
    // A card selected: its settings show, and the canvas tells that cards lie past its edge.
    const QRectF fifth = shown(*editor()->nodes()[4]);
    QTest::mouseClick(canvas, Qt::LeftButton, {},
                      canvas->mapFrom(editor(), QPointF(fifth.center().x(), fifth.top() + 8 * zoom).toPoint()));
    settle();
    ASSERT_EQ(editor()->selected_node(), editor()->nodes()[4]);
    EXPECT_TRUE(editor()->property_editor()->isVisible());
    EXPECT_TRUE(marked());
    if (const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR"); !dir.isEmpty())
      app_->grab().save(dir + QStringLiteral("/studio_fit_five_selected_%1_1000x700.png").arg(lang));
  }
}

TEST_F(WorkflowShellTest, ToolbarAndCanvasFitTheSmallestWindowInBothLanguages) {
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    app_.reset();
    timer_ = nullptr;
    std::filesystem::remove(session_file());  // signed in through the form each time
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_, QSize(1000, 700)));
    go("workflow");
    // The dashboard shown first may have widened the window: back to the smallest size.
    app_->resize(1000, 700);
    settle();
    ASSERT_EQ(app_->width(), 1000);
    WorkflowView* v = editor();
    ASSERT_TRUE(v);
    auto* scroll = v->findChild<QScrollArea*>("toolbarScroll");
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    for (const char* name : {"aiAssistButton", "runButton", "stopButton", "importButton", "exportButton",
                             "saveAsBotButton", "quickSaveButton", "quickLoadButton", "clearButton",
                             "customNodeButton"}) {
      auto* b = v->findChild<QPushButton*>(name);
      ASSERT_TRUE(b) << name;
      EXPECT_TRUE(b->isVisibleTo(v)) << name;
      const QRect r(b->mapTo(v, QPoint(0, 0)), b->size());
      EXPECT_TRUE(v->rect().contains(r)) << name;
      EXPECT_GE(b->width(), b->sizeHint().width()) << name;
    }
    EXPECT_GE(v->canvas()->width(), 320);
    // The narrower palette's entries stay inside it (their texts elide).
    NodePalette* palette = v->palette();
    for (auto* e : palette->findChildren<ClickableFrame*>(QStringLiteral("paletteEntry"))) {
      const int right = e->mapTo(palette, QPoint(e->width(), 0)).x();
      EXPECT_LE(right, palette->width()) << e->property("type_id").toString().toStdString();
    }
  }
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

// Under Xvfb with CALDERIX_SCREENSHOT_DIR set: the editor, My Bots, the marketplace, the API
// Manager (with its port dialog) and the Sheets Manager in the studio, at 1280 x 800 and
// 1000 x 700, in English and Vietnamese.
TEST_F(WorkflowShellTest, Screenshots) {
  const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);  // as the studio's main does; without it filled buttons lose their padding
  for (const char* lang : {"en", "vi"})
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      i18n::set_language(lang);
      app_.reset();
      timer_ = nullptr;
      std::filesystem::remove(session_file());
      ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_, size));
      const QString tag = QStringLiteral("%1_%2x%3").arg(lang).arg(size.width()).arg(size.height());
      auto shoot = [&](const QString& name, QWidget* w = nullptr) {
        if (!w) app_->resize(size);
        settle();
        (w ? w : app_.get())->grab().save(dir + "/studio_" + name + "_" + tag + ".png");
      };
      go("workflow");
      tap_palette("manual_input");
      tap_palette("text_template");
      tap_palette("write_text");
      editor()->select_node(editor()->nodes()[1]);
      shoot("workflow");
      for (int i = 0; i < 8; ++i) editor()->canvas()->zoom_out();
      shoot("workflow_far");
      std::vector<std::string> shown_bots;
      for (const char* name : {"Bot nuôi kênh tin 1", "Bot nuôi kênh tin 2"})
        shown_bots.push_back(bots::bot_manager()
                                 .create_bot(name, editor()->document(),
                                             bots::BotValues{.bot_type = "Content Creation",
                                                             .description = "Đăng video mỗi sáng",
                                                             .schedule_enabled = true, .schedule_value = "07:30"})
                                 .id);
      go("my_bots");
      shoot("my_bots");
      for (const auto& id : shown_bots) bots::bot_manager().delete_bot(id);
      go("market");
      shoot("market");
      go("api_manager");
      settle();
      shoot("api_manager");
      if (auto* v = qobject_cast<ApiManagerView*>(app_->current_screen())) {
        v->open_port_dialog();
        QApplication::processEvents();
        if (auto* d = v->findChild<QDialog*>("portDialog")) {
          shoot("port_dialog", d);
          d->close();
        }
      }
      go("sheets");
      settle();
      shoot("sheets");
    }
}

}  // namespace
}  // namespace calderix::ui
