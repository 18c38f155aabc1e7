// Signing out and closing the window ask first (Save / Discard / Cancel) when the editor's
// canvas holds unsaved work or a job still runs, as Clear, Import and Load do; Save writes
// the canvas before the studio goes on.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include "fakes/gate_workflow.h"
#include "fakes/memory_secrets.h"
#include "studio/bots/bot_run_service.h"
#include "ui/app/main_window.h"
#include "ui/components/widgets.h"
#include "ui/leave_answer.h"
#include "ui/shell_fixture.h"
#include "ui/workflow/workflow_view.h"
#include "workflow/files/workflow_files.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class ShellLeaveTest : public ShellTest {
 protected:
  void TearDown() override {
    app_.reset();
    ShellTest::TearDown();
  }
  WorkflowView* editor() const { return qobject_cast<WorkflowView*>(app_->current_screen()); }
  void logout() {
    auto* row = app_->findChild<ClickableFrame*>("logoutRow");
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    settle();
  }
  std::unique_ptr<MosswickApp> app_;
};

TEST_F(ShellLeaveTest, SignOutAsksBeforeDroppingAnUnsavedCanvas) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  // Nothing on the canvas: no question.
  {
    LeaveAnswer answer("leaveConfirmCancel");
    logout();
    EXPECT_EQ(answer.asked, 0);
    ASSERT_FALSE(app_->signed_in());
  }
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  click_sidebar(*app_, "workflow");
  ASSERT_TRUE(editor());
  editor()->add_node("manual_input");
  ASSERT_TRUE(editor()->has_unsaved_changes());
  // Cancel keeps the user signed in with the canvas; from another screen too.
  click_sidebar(*app_, "home");
  {
    LeaveAnswer answer("leaveConfirmCancel");
    logout();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_TRUE(answer.text.startsWith("Sign out?|The workflow canvas has changes that were not saved."))
        << answer.text.toStdString();
    answer.buttons.sort();
    EXPECT_EQ(answer.buttons, (QStringList{"leaveConfirmCancel", "leaveConfirmDiscard", "leaveConfirmSave"}));
    EXPECT_TRUE(app_->signed_in());
  }
  click_sidebar(*app_, "workflow");
  ASSERT_TRUE(editor());
  EXPECT_EQ(editor()->nodes().size(), 1u);
  // Save writes the canvas, then signs out.
  {
    LeaveAnswer answer("leaveConfirmSave");
    logout();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_FALSE(app_->signed_in());
  }
  auto saved = workflow::quick_load(*store_);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["nodes"].size(), 1u);
  // Discard signs out without writing.
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  click_sidebar(*app_, "workflow");
  editor()->add_node("manual_input");
  editor()->add_node("manual_input");
  {
    LeaveAnswer answer("leaveConfirmDiscard");
    logout();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_FALSE(app_->signed_in());
  }
  EXPECT_EQ((*workflow::quick_load(*store_))["nodes"].size(), 1u);
}

TEST_F(ShellLeaveTest, ClosingTheWindowAsksBeforeDroppingAnUnsavedCanvas) {
  script_login_ok();
  make_auth();
  MainWindow window;
  MosswickApp* shell = nullptr;
  window.start(
      [&](QWidget* parent) {
        MosswickApp::Options o;
        o.auth = auth_.get();
        shell = new MosswickApp(o, parent);
        return shell;
      },
      0);
  window.resize(1280, 800);
  window.show();
  WAIT_UNTIL(shell != nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_in_through_form(*shell));
  click_sidebar(*shell, "workflow");
  auto* view = qobject_cast<WorkflowView*>(shell->current_screen());
  ASSERT_TRUE(view);
  view->add_node("manual_input");
  ASSERT_TRUE(window.windowHandle());
  {
    LeaveAnswer answer("leaveConfirmCancel");
    window.windowHandle()->close();
    settle();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_TRUE(answer.text.startsWith("Close Calderix?|")) << answer.text.toStdString();
    EXPECT_TRUE(window.isVisible());
  }
  {
    LeaveAnswer answer("leaveConfirmDiscard");
    window.windowHandle()->close();
    settle();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_FALSE(window.isVisible());
  }
}

// Bot runs going on, one started from My Bots and one by the scheduler, are named in the
// close question as the screens' work is (the window used to close at once and cut them);
// with none going on, closing asks nothing.
TEST_F(ShellLeaveTest, ClosingNamesTheBotRunsGoingOn) {
  calderix::testing::Gate gate;
  calderix::testing::gate_slot() = &gate;
  bots::BotManagerOptions b;
  b.dir = dir_.path() / ".cache";
  b.secrets = std::make_shared<MemorySecretStore>();
  bots::BotManager bot_store(b);
  bots::RunServiceOptions r;
  r.store = &bot_store;
  r.types = [] { return calderix::testing::types_with_gate(); };
  r.extension = [](const std::string&) { return std::nullopt; };
  r.engine.debug_lines = false;
  bots::BotRunService runs(std::move(r));
  const auto out = dir_.path() / "greeting.txt";
  auto morning = bot_store.create_bot("Morning news", calderix::testing::greeting_document(out, true));
  auto night = bot_store.create_bot("Night digest", calderix::testing::greeting_document(out, true));
  for (const auto& bot : {morning, night}) ASSERT_TRUE(runs.reviews().accept(bot.id, bot.workflow_data));

  script_login_ok();
  make_auth();
  MosswickApp::Options o;
  o.auth = auth_.get();
  o.bot_runs = &runs;
  app_ = std::make_unique<MosswickApp>(o, nullptr);
  app_->resize(1280, 800);
  app_->show();
  ASSERT_NO_FATAL_FAILURE(sign_in_through_form(*app_));
  {
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_TRUE(app_->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.asked, 0);
  }
  ASSERT_EQ(runs.start(morning.id).outcome, bots::StartOutcome::Started);
  ASSERT_EQ(runs.start_scheduled(night.id).outcome, bots::StartOutcome::Started);
  WAIT_UNTIL(runs.state(morning.id) && runs.state(night.id) && runs.state(morning.id)->active() &&
             runs.state(night.id)->active());
  {
    LeaveAnswer answer("leaveConfirmCancel");
    answer.shot = "close_question_bot_runs";
    EXPECT_FALSE(app_->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(answer.text, "Close Calderix?|Still running, and stopped if you go on: My Bots (Morning news, Night digest)");
  }
  EXPECT_TRUE(runs.state(morning.id)->active());
  gate.release();
  runs.wait_idle();
  {
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_TRUE(app_->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.asked, 0);
  }
  app_.reset();
  calderix::testing::gate_slot() = nullptr;
}

// Logout while the account's bot runs: it asked nothing and the run went on under the next
// account. It names the account's runs, as closing does, and Discard ends them; a run of a
// bot another account saved is not this account's to end.
TEST_F(ShellLeaveTest, LogoutNamesTheAccountsBotRunsAndEndsThem) {
  calderix::testing::Gate gate;
  calderix::testing::gate_slot() = &gate;
  std::string account = "ana";
  bots::BotManagerOptions b;
  b.dir = dir_.path() / ".cache";
  b.secrets = std::make_shared<MemorySecretStore>();
  b.account = [&] { return account; };
  bots::BotManager bot_store(b);
  bots::RunServiceOptions r;
  r.store = &bot_store;
  r.types = [] { return calderix::testing::types_with_gate(); };
  r.extension = [](const std::string&) { return std::nullopt; };
  r.engine.debug_lines = false;
  bots::BotRunService runs(std::move(r));
  const auto out = dir_.path() / "greeting.txt";
  auto mine = bot_store.create_bot("Morning news", calderix::testing::greeting_document(out, true));
  account = "bob";
  auto theirs = bot_store.create_bot("Bob's digest", calderix::testing::greeting_document(out, true));
  account = "ana";
  for (const auto& bot : {mine, theirs}) ASSERT_TRUE(runs.reviews().accept(bot.id, bot.workflow_data));

  script_login_ok();
  make_auth();
  MosswickApp::Options o;
  o.auth = auth_.get();
  o.bot_runs = &runs;
  app_ = std::make_unique<MosswickApp>(o, nullptr);
  app_->resize(1280, 800);
  app_->show();
  ASSERT_NO_FATAL_FAILURE(sign_in_through_form(*app_));
  ASSERT_EQ(runs.start(mine.id).outcome, bots::StartOutcome::Started);
  ASSERT_EQ(runs.start(theirs.id).outcome, bots::StartOutcome::Started);
  WAIT_UNTIL(runs.state(mine.id) && runs.state(mine.id)->active() && runs.state(theirs.id) &&
             runs.state(theirs.id)->active());
  {
    LeaveAnswer answer("leaveConfirmCancel");
    logout();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(answer.text, "Sign out?|Still running, and stopped if you go on: My Bots (Morning news)");
  }
  EXPECT_TRUE(app_->signed_in_user());
  EXPECT_TRUE(runs.state(mine.id)->active());
  {
    LeaveAnswer answer("leaveConfirmDiscard");
    logout();
    EXPECT_EQ(answer.asked, 1);
  }
  EXPECT_FALSE(app_->signed_in_user());
  gate.release();
  runs.wait_idle();
  EXPECT_EQ(runs.state(mine.id)->status, bots::BotRunStatus::Cancelled) << "the account's run went on";
  EXPECT_EQ(runs.state(theirs.id)->status, bots::BotRunStatus::Completed);
  app_.reset();
  calderix::testing::gate_slot() = nullptr;
}

// In Vietnamese the leave question's buttons say what each does: leave anyway, or stay (the
// short "Bỏ" / "Hủy" read as cancelling the run).
TEST_F(ShellLeaveTest, VietnameseLeaveButtonsNameWhatEachDoes) {
  ASSERT_TRUE(i18n::set_language("vi"));
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  click_sidebar(*app_, "workflow");
  ASSERT_TRUE(editor());
  editor()->add_node("manual_input");
  QStringList labels;
  {
    LeaveAnswer answer("leaveConfirmCancel");
    answer.shot = "close_question_vi";
    EXPECT_FALSE(app_->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.asked, 1);
    for (int i = 0; i < answer.buttons.size(); ++i) labels << answer.buttons[i] + "=" + answer.labels[i];
  }
  labels.sort();
  EXPECT_EQ(labels, (QStringList{"leaveConfirmCancel=Ở lại", "leaveConfirmDiscard=Vẫn rời đi", "leaveConfirmSave=Lưu"}))
      << labels.join(", ").toStdString();
  ASSERT_TRUE(i18n::set_language("en"));
}

// A session file that cannot be removed (a read-only cache folder) is told on screen, with
// where it is; the user is signed out regardless.
TEST_F(ShellLeaveTest, SignOutSaysWhenTheSavedSessionCouldNotBeRemoved) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  // The tests may run as root, whom a read-only folder does not stop: a folder in the
  // file's place cannot be removed either.
  std::filesystem::remove(session_file());
  std::filesystem::create_directories(session_file() / "held");
  logout();
  EXPECT_FALSE(app_->signed_in());
  auto* bar = app_->findChild<SnackBar*>("snackBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), QString::fromStdString("Signed out, but the saved session could not be removed: " +
                                                session_file().string()));
  std::filesystem::remove_all(session_file());

  // Removed as it should be: no such note.
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  logout();
  EXPECT_FALSE(app_->signed_in());
  EXPECT_EQ(app_->findChild<SnackBar*>("snackBar"), nullptr);
}

}  // namespace
}  // namespace calderix::ui
