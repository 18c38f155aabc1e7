// My Bots and the save-as-bot dialog, used as a user would: save a workflow as a bot, see
// it listed, run it and read its live log and history, stop a run, let a schedule fire on
// the fake clock with the screen gone, and the dialog's refusals.
#include <QPointer>
#include <functional>
#include <set>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLayout>
#include <QTimeEdit>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "bots_ui_fixture.h"
#include "core/i18n.h"
#include "ui/english_left.h"
#include "ui/shell_fixture.h"
#include "ui/bots/my_bots_view.h"
#include "ui/components/save_bot_dialog.h"
#include "ui/components/loading_overlay.h"
#include "ui/components/navigator.h"
#include "ui/components/retranslate.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"

namespace calderix::ui {
namespace {

using namespace bots_testing;
using testing_support::ShellTest;

// The whole record of `id` as `file` holds it.
std::optional<Json> whole_record(const std::filesystem::path& file, const std::string& id) {
  const Json doc = Json::parse(slurp(file));
  for (const auto& r : doc)
    if (r.value("id", std::string()) == id) return r;
  return std::nullopt;
}

class RecordingNavigator : public Navigator {
 public:
  void switch_view(const QString& key) override { switched.push_back(key); }
  void drop_cached_view(const QString& key) override { dropped.push_back(key); }
  void session_set(const QString& key, const QVariant& value) override { session[key] = value; }
  QVariant session_get(const QString& key) const override { return session.value(key); }
  void session_remove(const QString& key) override { session.remove(key); }
  QStringList switched, dropped;
  QVariantMap session;
};

class MyBotsTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    gate_ = std::make_unique<Gate>();
    gate_slot() = gate_.get();
    open_store();
  }
  // The store (read from its folder again) and a run service over it.
  void open_store() {
    service.reset();
    store.reset();
    bots::BotManagerOptions o;
    o.dir = dir_.path() / ".cache";
    o.secrets = store_;
    o.clock = &clock_;
    if (account) o.account = account;
    store = std::make_unique<bots::BotManager>(o);
    bots::RunServiceOptions r;
    r.store = store.get();
    r.clock = &clock_;
    r.types = [] { return types_with_gate(); };
    r.extension = [](const std::string&) { return std::nullopt; };
    r.engine.debug_lines = false;
    service = std::make_unique<bots::BotRunService>(std::move(r));
  }
  void TearDown() override {
    gate_->release();
    view.reset();
    service.reset();
    gate_slot() = nullptr;
    ShellTest::TearDown();
  }

  MyBotsView& open_view() {
    MyBotsOptions o;
    o.service = service.get();
    o.confirm_risky = [this](QWidget*, const Json&) {
      ++reviews_shown;
      return accept_review;
    };
    view = std::make_unique<MyBotsView>(nullptr, &nav, o);
    view->resize(1280, 760);
    view->show();
    return *view;
  }
  void show_host() {
    host_->resize(900, 600);
    host_->show();
  }

  SaveBotDialog* save_dialog(Json doc, std::optional<std::string> id = std::nullopt,
                             std::function<void(const std::string&)> on_save = {}) {
    SaveBotDialog::Options o;
    o.store = store.get();
    o.reviews = &service->reviews();
    o.confirm_risky = [this](QWidget*, const Json&) {
      ++reviews_shown;
      return accept_review;
    };
    show_host();
    return open_save_bot_dialog(host_.get(), std::move(doc), std::move(id), std::move(on_save), {}, o);
  }

  int row_of(const std::string& name) const {
    auto* t = view->table();
    for (int r = 0; r < t->rowCount(); ++r)
      if (auto* w = t->cellWidget(r, 0))
        for (auto* l : w->findChildren<QLabel*>())
          if (l->text() == qstr(name)) return r;
    return -1;
  }

  std::filesystem::path out_file() const { return dir_.path() / "greeting.txt"; }
  // A second studio's store on the same folder and credential store.
  std::unique_ptr<bots::BotManager> another_studio() {
    bots::BotManagerOptions o;
    o.dir = store->bots_file().parent_path();
    o.secrets = store_;
    o.clock = &clock_;
    return std::make_unique<bots::BotManager>(o);
  }

  FakeClock clock_{*parse_iso("2026-01-10T12:00:00")};
  std::function<std::string()> account;  // the account signed in; unset: the process's
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<bots::BotManager> store;
  std::unique_ptr<bots::BotRunService> service;
  std::unique_ptr<MyBotsView> view;
  std::unique_ptr<QWidget> host_ = std::make_unique<QWidget>();
  RecordingNavigator nav;
  int reviews_shown = 0;
  bool accept_review = true;
};

TEST_F(MyBotsTest, SaveAsBotListItRunItAndReadLogAndHistory) {
  QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()));
  EXPECT_EQ(dialog->windowTitle(), "Save as Bot");
  QTest::keyClicks(dialog->name_field(), "  Greeter  ");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  WAIT_UNTIL(store->get_all_bots().size() == 1 && (!dialog || !dialog->isVisible()));
  const auto bot = store->get_all_bots()[0];
  EXPECT_EQ(bot.name, "Greeter");
  EXPECT_EQ(snack_text(host_.get()), "Bot saved successfully");

  auto& v = open_view();
  EXPECT_FALSE(v.loading_overlay()->isVisible());
  int row = row_of("Greeter");
  ASSERT_GE(row, 0);
  ASSERT_TRUE(v.table()->item(row, 2) && v.table()->item(row, 3));
  EXPECT_EQ(v.table()->item(row, 2)->text(), "Manual");
  EXPECT_EQ(v.table()->item(row, 3)->text(), "-");
  EXPECT_FALSE(v.row_button(bot.id, "logs"));  // no run yet

  ASSERT_TRUE(v.row_button(bot.id, "run"));
  QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
  EXPECT_EQ(reviews_shown, 1);  // the write node is shown before the first run
  service->wait_idle();
  WAIT_UNTIL(v.log_lines().join('\n').contains("🎉 Execution completed successfully!"));
  EXPECT_EQ(slurp(out_file()), "Hello Ana!");
  EXPECT_EQ(v.viewing_bot_id(), bot.id);
  EXPECT_EQ(v.log_header_text(), "📋 Greeter");
  EXPECT_TRUE(v.log_lines().join('\n').contains("🚀 Starting: Greeter"));
  WAIT_UNTIL(v.row_button(bot.id, "run") && v.row_button(bot.id, "logs"));

  // A second run does not ask again: the review was accepted.
  QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
  service->wait_idle();
  EXPECT_EQ(reviews_shown, 1);

  ASSERT_TRUE(v.row_button(bot.id, "history"));
  QTest::mouseClick(v.row_button(bot.id, "history"), Qt::LeftButton);
  auto* history = open_dialog<QDialog>(&v, "historyDialog");
  ASSERT_TRUE(history);
  ASSERT_TRUE(history->findChild<QLabel*>("statValue:myBots.history.totalRuns"));
  EXPECT_EQ(history->findChild<QLabel*>("statValue:myBots.history.totalRuns")->text(), "2");
  EXPECT_EQ(history->findChild<QLabel*>("statValue:myBots.history.rate")->text(), "100.0%");
  auto* runs = history->findChild<QTableWidget*>("historyTable");
  ASSERT_EQ(runs->rowCount(), 2);
  EXPECT_EQ(runs->item(0, 2)->text(), "Completed");
  EXPECT_EQ(runs->item(0, 3)->text(), "Workflow executed successfully");
  EXPECT_EQ(runs->item(0, 1)->text(), "0:00:00");
  history->close();
}

// A bot reviewed under one language is not asked about again under the other: its review
// names the node feeding the address, in the screen's language.
TEST_F(MyBotsTest, AReviewedBotIsNotAskedAboutAgainAfterALanguageSwitch) {
  gate_->release();
  auto types = types_with_gate();
  auto gate = types->create("test_gate");
  auto call = types->create("api_request");
  const Json doc = {{"nodes", {gate->to_dict(), call->to_dict()}},
                    {"connections", {calderix::testing::wire(*gate, "out", *call, "url")}}};
  const auto bot = store->create_bot("Caller", doc);
  struct Step {
    const char* language;
    int reviews_shown;
  } steps[] = {{"en", 1}, {"vi", 1}, {"en", 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.language);
    i18n::set_language(s.language);
    auto& v = open_view();
    ASSERT_TRUE(v.row_button(bot.id, "run"));
    QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
    service->wait_idle();
    EXPECT_EQ(reviews_shown, s.reviews_shown);
    view.reset();
  }
  i18n::set_language("en");
}

TEST_F(MyBotsTest, RefusedReviewStartsNothing) {
  auto bot = store->create_bot("Writer", greeting_document(out_file()));
  accept_review = false;
  auto& v = open_view();
  QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
  service->wait_idle();
  EXPECT_FALSE(service->state(bot.id));
  EXPECT_TRUE(store->get_bot_history(bot.id).empty());
  EXPECT_FALSE(std::filesystem::exists(out_file()));
}

TEST_F(MyBotsTest, StopMidRun) {
  auto bot = store->create_bot("Slow", greeting_document(out_file(), true));
  auto& v = open_view();
  QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
  WAIT_UNTIL(gate_->is_entered());
  WAIT_UNTIL(v.row_button(bot.id, "stop"));
  EXPECT_FALSE(v.row_button(bot.id, "edit")->isEnabled());
  EXPECT_FALSE(v.row_button(bot.id, "delete")->isEnabled());
  QTest::mouseClick(v.row_button(bot.id, "stop"), Qt::LeftButton);
  gate_->release();
  service->wait_idle();
  WAIT_UNTIL(v.log_lines().join('\n').contains("⏹ Workflow cancelled"));
  EXPECT_TRUE(v.log_lines().join('\n').contains("⏹ Stopping..."));
  WAIT_UNTIL(v.row_button(bot.id, "run"));
  EXPECT_FALSE(std::filesystem::exists(out_file()));
  auto h = store->get_bot_history(bot.id);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].status, bots::ExecutionStatus::Cancelled);
  EXPECT_EQ(h[0].result_summary, "Workflow was cancelled by user");
}

TEST_F(MyBotsTest, ScheduleFiresOnTheFakeClockWithTheScreenDropped) {
  QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()));
  QTest::keyClicks(dialog->name_field(), "Every five");
  dialog->schedule_switch()->setChecked(true);
  dialog->recurrence_box()->setCurrentIndex(dialog->recurrence_box()->findData("interval"));
  EXPECT_TRUE(dialog->minutes_field()->isVisibleTo(dialog));
  EXPECT_FALSE(dialog->time_button()->isVisibleTo(dialog));
  dialog->minutes_field()->setText("5");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_EQ(reviews_shown, 1);  // switching the schedule on shows the risky nodes
  WAIT_UNTIL(store->get_all_bots().size() == 1);
  auto bot = store->get_all_bots()[0];
  EXPECT_TRUE(bot.schedule_enabled);
  EXPECT_EQ(bot.schedule_interval_minutes, 5);

  open_view();
  view.reset();  // the screen is dropped (sign-out, language change)

  store->set_runner_callback(service->runner());
  clock_.advance(std::chrono::minutes(5));
  EXPECT_EQ(store->run_scheduler_cycle(clock_.now()).size(), 1u);
  service->wait_idle();
  EXPECT_EQ(slurp(out_file()), "Hello Ana!");
  EXPECT_EQ(store->get_bot_history(bot.id).at(0).status, bots::ExecutionStatus::Completed);

  // A new screen shows the run that happened meanwhile.
  auto& v = open_view();
  ASSERT_TRUE(v.row_button(bot.id, "logs"));
  auto* icon = v.table()->findChild<QLabel*>(QStringLiteral("statusIcon:") + qstr(bot.id));
  EXPECT_EQ(icon->toolTip(), "Completed");
  QTest::mouseClick(v.row_button(bot.id, "logs"), Qt::LeftButton);
  EXPECT_TRUE(v.log_lines().join('\n').contains("🎉 Execution completed successfully!"));
  EXPECT_EQ(v.table()->item(row_of("Every five"), 2)->text(), "Every 5m");
}

TEST_F(MyBotsTest, FailedCheckShowsTheDialogAndEditOpensTheEditor) {
  Json doc = {{"nodes", Json::array({Json{{"id", "n1"}, {"type", "browser_control"}, {"config", {{"token", "tok_abcdef_123456"}}}}})},
              {"connections", Json::array()}};
  auto bot = store->create_bot("Browser", doc);
  auto& v = open_view();
  QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
  auto* dialog = open_dialog<QDialog>(&v, "validationDialog");
  ASSERT_TRUE(dialog);
  const QString message = dialog->findChild<QLabel*>("validationMessage")->text();
  EXPECT_TRUE(message.contains("NOT Connected")) << message.toStdString();
  EXPECT_FALSE(message.contains("tok_abcdef_123456"));  // the token is masked
  EXPECT_FALSE(service->state(bot.id));

  QTest::mouseClick(dialog->findChild<QPushButton*>("editBotButton"), Qt::LeftButton);
  EXPECT_EQ(nav.session.value("load_bot_id").toString().toStdString(), bot.id);
  EXPECT_EQ(Json::parse(nav.session.value("load_bot_workflow_json").toString().toStdString()), doc);
  EXPECT_EQ(nav.dropped, QStringList{"workflow"});
  EXPECT_EQ(nav.switched, QStringList{"workflow"});
}

TEST_F(MyBotsTest, DeleteAsksFirstAndKeepsTheHistory) {
  auto bot = store->create_bot("Old", greeting_document(out_file()));
  store->create_bot("Daily", greeting_document(out_file()), bots::BotValues{.schedule_enabled = true});
  service->reviews().accept(bot.id, bot.workflow_data);
  service->start(bot.id);
  service->wait_idle();
  auto& v = open_view();
  EXPECT_EQ(v.table()->item(row_of("Daily"), 2)->text(), "Daily at 08:00");
  EXPECT_EQ(v.table()->item(row_of("Daily"), 3)->text(), "2026-01-11 08:00");

  QTest::mouseClick(v.row_button(bot.id, "delete"), Qt::LeftButton);
  auto* ask = open_dialog<QDialog>(&v, "deleteDialog");
  ASSERT_TRUE(ask);
  QTest::mouseClick(ask->findChild<QPushButton*>("cancelDelete"), Qt::LeftButton);
  EXPECT_TRUE(store->get_bot(bot.id));
  QTest::mouseClick(v.row_button(bot.id, "delete"), Qt::LeftButton);
  ask = open_dialog<QDialog>(&v, "deleteDialog");
  QTest::mouseClick(ask->findChild<QPushButton*>("confirmDelete"), Qt::LeftButton);
  EXPECT_FALSE(store->get_bot(bot.id));
  EXPECT_EQ(row_of("Old"), -1);
  EXPECT_EQ(store->get_bot_history(bot.id).size(), 1u);
}

TEST_F(MyBotsTest, EmptyStoreShowsTheNoBotsRow) {
  auto& v = open_view();
  ASSERT_EQ(v.table()->rowCount(), 1);
  // Said once, across the whole row.
  EXPECT_EQ(v.table()->item(0, 0)->text(), "No bots yet");
  EXPECT_EQ(v.table()->columnSpan(0, 0), 6);
  for (int c = 1; c < 6; ++c) EXPECT_EQ(v.table()->item(0, c), nullptr) << c;
  EXPECT_EQ(v.log_header_text(), "No bot running");
}

// ---- the save-as-bot dialog -------------------------------------------------------------

TEST_F(MyBotsTest, DialogRefusesBlankNamesAndTinyIntervalsAndReadsMinutesLikeInt) {
  QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()));
  QTest::keyClicks(dialog->name_field(), "   ");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_EQ(dialog->name_error()->text(), "Name is required");
  EXPECT_TRUE(dialog->name_error()->isVisibleTo(dialog));
  EXPECT_TRUE(store->get_all_bots().empty());

  dialog->name_field()->setText("Tiny");
  dialog->schedule_switch()->setChecked(true);
  dialog->recurrence_box()->setCurrentIndex(dialog->recurrence_box()->findData("interval"));
  for (const char* bad : {"0", "-5"}) {
    dialog->minutes_field()->setText(bad);
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    EXPECT_TRUE(dialog->minutes_error()->isVisibleTo(dialog)) << bad;
    EXPECT_TRUE(store->get_all_bots().empty()) << bad;
  }
  EXPECT_EQ(reviews_shown, 0);  // refused before anything is reviewed or stored
  dialog->close();

  struct Case {
    const char* typed;
    long long stored;
  };
  for (const Case& c : {Case{"abc", 60}, Case{"1.5", 60}, Case{"", 60}, Case{"15", 15}, Case{" 7 ", 7}}) {
    SCOPED_TRACE(c.typed);
    auto* d = save_dialog(greeting_document(out_file()));
    d->name_field()->setText(QStringLiteral("m ") + c.typed);
    d->recurrence_box()->setCurrentIndex(d->recurrence_box()->findData("interval"));
    d->minutes_field()->setText(c.typed);
    QTest::mouseClick(d->save_button(), Qt::LeftButton);  // schedule off: no review
    WAIT_UNTIL(!d->isVisible());
    auto all = store->get_all_bots();
    EXPECT_EQ(all.back().schedule_interval_minutes, c.stored);
    EXPECT_FALSE(all.back().schedule_enabled);
    EXPECT_EQ(all.back().schedule_type, "interval");
  }
  EXPECT_EQ(reviews_shown, 0);
}

TEST_F(MyBotsTest, EditModeKeepsAnUnlistedTypeAndUpdatesInPlace) {
  auto bot = store->create_bot("Installed", greeting_document(out_file()),
                               bots::BotValues{.bot_type = "workflow", .description = "from the market",
                                               .schedule_type = "interval", .schedule_interval_minutes = 30});
  std::string saved_id;
  Json changed = greeting_document(dir_.path() / "other.txt");
  QPointer<SaveBotDialog> dialog = save_dialog(changed, bot.id, [&](const std::string& id) { saved_id = id; });
  EXPECT_EQ(dialog->windowTitle(), "Edit Bot");
  EXPECT_EQ(dialog->name_field()->text(), "Installed");
  EXPECT_EQ(dialog->description_field()->toPlainText(), "from the market");
  EXPECT_EQ(dialog->type_box()->currentText(), "workflow");
  EXPECT_EQ(dialog->minutes_field()->text(), "30");
  dialog->schedule_switch()->setChecked(true);
  EXPECT_TRUE(dialog->minutes_field()->isVisibleTo(dialog));
  EXPECT_FALSE(dialog->time_button()->isVisibleTo(dialog));
  accept_review = false;  // refusing the review keeps the schedule off and the dialog open
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(store->get_bot(bot.id)->schedule_enabled);
  accept_review = true;
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  WAIT_UNTIL(!dialog || !dialog->isVisible());  // it deletes itself on close
  EXPECT_EQ(saved_id, bot.id);
  auto all = store->get_all_bots();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, "workflow");
  EXPECT_TRUE(all[0].schedule_enabled);
  EXPECT_EQ(all[0].workflow_data, changed);
  EXPECT_EQ(snack_text(host_.get()), "Bot updated successfully");
  EXPECT_TRUE(service->reviews().is_reviewed(bot.id, changed));
}

// The dialog sends only what the user changed; an interval changed alone kept the old next
// run (an hour away for 60 → 5 minutes, a minute after the last run for 1 → 2).
TEST_F(MyBotsTest, AnIntervalChangedAloneInTheDialogMovesTheNextRun) {
  struct Case {
    const char* what;
    long long from, to;
    std::optional<std::string> last_run;
    std::string next_run;  // what the file holds after Save
  };
  const std::vector<Case> cases{
      {"60 → 5 minutes, never run", 60, 5, std::nullopt, "2026-01-10T12:05:00"},
      {"1 → 2 minutes after a run", 1, 2, "2026-01-10T11:59:30", "2026-01-10T12:01:30"},
      {"5 → 90 minutes after a run", 5, 90, "2026-01-10T11:58:00", "2026-01-10T13:28:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_store();
    auto bot = store->create_bot("Every so often", greeting_document(out_file()),
                                 {.schedule_enabled = true, .schedule_type = "interval",
                                  .schedule_interval_minutes = c.from});
    if (c.last_run) store->update_bot(bot.id, {.last_run = c.last_run});
    QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()), bot.id);
    dialog->minutes_field()->setText(QString::number(c.to));
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    WAIT_UNTIL(!dialog || !dialog->isVisible());
    const Json now = *whole_record(store->bots_file(), bot.id);
    EXPECT_EQ(now["schedule_interval_minutes"], c.to);
    EXPECT_EQ(now["next_run"], c.next_run);
  }
}

// A scheduled run of milliseconds goes from completed back to completed between two looks
// of the screen: the row kept the next run of the run before, already past.
TEST_F(MyBotsTest, AShortScheduledRunsRowShowsTheNextRunTheFileHolds) {
  auto bot = store->create_bot("Every minute", greeting_document(out_file()),
                               {.schedule_enabled = true, .schedule_type = "interval",
                                .schedule_interval_minutes = 1});
  store->set_runner_callback(service->runner());
  auto& v = open_view();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    clock_.advance(std::chrono::minutes(1));
    ASSERT_EQ(store->run_scheduler_cycle(clock_.now()).size(), 1u);
    service->wait_idle();  // the whole run reaches the screen in one go
    const Json record = *whole_record(store->bots_file(), bot.id);
    const QString next = qstr(format_local(*parse_iso(record["next_run"].get<std::string>()), "%Y-%m-%d %H:%M"));
    WAIT_UNTIL(v.table()->item(row_of("Every minute"), 3)->text() == next)
        << v.table()->item(row_of("Every minute"), 3)->text().toStdString() << " for " << next.toStdString();
  }
}

// Ana's scheduled bot while Bob, then nobody, is signed in: its row says its schedule holds
// (it failed every minute without her keys), and in her session it shows its next run again.
TEST_F(MyBotsTest, AnotherAccountsScheduledBotSaysItsScheduleHolds) {
  std::string signed_in = "ana";
  account = [&] { return signed_in; };
  open_store();
  auto bot = store->create_bot("Ana's voice", greeting_document(out_file()),
                               {.schedule_enabled = true, .schedule_type = "interval",
                                .schedule_interval_minutes = 1});
  store->set_runner_callback(service->runner());
  struct Step {
    const char* who;
    const char* language;
    QString says;  // the Next Run cell; empty: the time
  } steps[] = {{"bob", "en", "On hold until its owner signs in"},
               {"", "en", "On hold until its owner signs in"},
               {"", "vi", "Tạm dừng đến khi chủ bot đăng nhập"},
               {"ana", "en", ""}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.who) + " " + s.language);
    signed_in = s.who;
    i18n::set_language(s.language);
    clock_.advance(std::chrono::minutes(1));
    const auto triggered = store->run_scheduler_cycle(clock_.now());
    service->wait_idle();
    EXPECT_EQ(triggered.size(), s.says.isEmpty() ? 1u : 0u);
    auto& v = open_view();
    const int row = row_of("Ana's voice");
    ASSERT_GE(row, 0);
    const QString next = qstr(format_local(*parse_iso(*store->get_bot(bot.id)->next_run), "%Y-%m-%d %H:%M"));
    EXPECT_EQ(v.table()->item(row, 3)->text(), s.says.isEmpty() ? next : s.says);
    view.reset();
  }
  i18n::set_language("en");
  EXPECT_EQ(store->get_bot_history(bot.id).size(), 1u) << "runs while its owner was away";
}

// Bob saves Ana's bot from Edit Bot with the editor's document (which shows him her key
// empty): the bot stays hers, with her key, and its schedule still waits for her.
TEST_F(MyBotsTest, AnotherAccountSavingABotFromEditBotLeavesItTheOwners) {
  std::string signed_in = "ana";
  account = [&] { return signed_in; };
  open_store();
  Json doc = greeting_document(out_file());
  doc["nodes"].push_back(Json{{"id", "node_5eec0001"}, {"type", "tts"},
                              {"config", {{"api_key", "ana-secret-key"}, {"voice", "vi-VN"}}}});
  auto bot = store->create_bot("Ana's voice", doc,
                               {.schedule_enabled = true, .schedule_type = "interval", .schedule_interval_minutes = 1});
  signed_in = "bob";
  Json shown = store->get_bot(bot.id)->workflow_data;
  ASSERT_EQ(shown["nodes"].back()["config"]["api_key"], "");
  shown["nodes"].back()["config"]["voice"] = "en-US";  // his change in the editor
  QPointer<SaveBotDialog> dialog = save_dialog(shown, bot.id);
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  WAIT_UNTIL(!dialog || !dialog->isVisible());
  const Json record = *whole_record(store->bots_file(), bot.id);
  EXPECT_EQ(record.value("account", std::string()), "ana");
  EXPECT_EQ(record["workflow_data"]["nodes"].back()["config"]["voice"], "en-US");
  EXPECT_TRUE(store->held_for_owner(*store->get_bot(bot.id)));
  signed_in = "ana";
  open_store();
  EXPECT_EQ(store->get_bot(bot.id)->workflow_data["nodes"].back()["config"]["api_key"], "ana-secret-key");
}

// Under CALDERIX_SCREENSHOT_DIR: a row held for its owner and the Conflict question with both
// values, at both sizes and in both languages.
TEST_F(MyBotsTest, ScreenshotsOfAHeldRowAndTheConflictQuestion) {
  const QString shots = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  if (shots.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  std::string signed_in = "ana";
  account = [&] { return signed_in; };
  for (const char* language : {"en", "vi"}) {
    i18n::set_language(language);
    open_store();
    auto held = store->create_bot("Ana's voice", greeting_document(out_file()),
                                  {.schedule_enabled = true, .schedule_type = "interval", .schedule_interval_minutes = 1});
    signed_in = "bob";
    store->create_bot("Bob's digest", greeting_document(out_file()),
                      {.schedule_enabled = true, .schedule_type = "interval", .schedule_interval_minutes = 30});
    for (const QSize size : {QSize(1280 - 232, 760), QSize(1000 - 232, 640)}) {
      auto& v = open_view();
      v.resize(size);
      QApplication::processEvents();
      v.grab().save(shots + QStringLiteral("/my_bots_held_%1_%2x%3.png").arg(QLatin1String(language)).arg(size.width() + 232).arg(size.height()));
      view.reset();
    }
    signed_in = "ana";
    auto elsewhere = another_studio();
    QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()), held.id);
    elsewhere->update_bot(held.id, {.name = "Ana's voice (theirs)", .description = "read aloud at eight",
                                    .schedule_interval_minutes = 45});
    dialog->name_field()->setText("Ana's voice (mine)");
    dialog->description_field()->setPlainText("read aloud at nine");
    dialog->minutes_field()->setText("10");
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    QDialog* question = nullptr;
    WAIT_UNTIL(!dialog || (question = open_dialog<QDialog>(dialog, "editConflict")));
    ASSERT_TRUE(question);
    QApplication::processEvents();
    question->grab().save(shots + QStringLiteral("/conflict_question_%1.png").arg(QLatin1String(language)));
    question->reject();
    dialog->close();
  }
  i18n::set_language("en");
}

TEST_F(MyBotsTest, AFailedStoreWriteKeepsTheDialogOpenWithTheError) {
  std::filesystem::create_directories(store->bots_file() / "blocker");  // bots.json cannot be written
  QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()));
  dialog->name_field()->setText("Unlucky");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  WAIT_UNTIL(!dialog->saving());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->save_button()->isEnabled());
  EXPECT_EQ(dialog->name_field()->text(), "Unlucky");
  EXPECT_TRUE(snack_text(dialog).startsWith("Error saving bot: ")) << snack_text(dialog).toStdString();
  EXPECT_NE(snack_text(host_.get()), "Bot saved successfully");
}

TEST_F(MyBotsTest, SecretsNeverReachBotsJson) {
  auto types = workflow::node_types();
  auto tts = types->create("tts");
  tts->config.set("provider", "openai");
  tts->config.set("api_key", "sk-live-SECRET-123");
  Json doc = {{"nodes", Json::array({tts->to_dict()})}, {"connections", Json::array()}};
  QPointer<SaveBotDialog> dialog = save_dialog(doc);
  dialog->name_field()->setText("Voice");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  WAIT_UNTIL(!dialog || !dialog->isVisible());  // it deletes itself on close
  const std::string file = slurp(store->bots_file());
  EXPECT_EQ(file.find("sk-live-SECRET-123"), std::string::npos);
  EXPECT_NE(file.find("Voice"), std::string::npos);
  // Readers still see the key, so the pre-run check passes.
  auto bot = store->get_all_bots()[0];
  EXPECT_FALSE(service->check(bot.workflow_data).has_value());
}

// The table fits its panel: no sideways scrolling, every row's buttons in view, long names
// elided (whole in the tooltip); on a wide window nothing is cut.
TEST_F(MyBotsTest, TableFitsNarrowWindows) {
  const std::string long_name = "Weekly competitor price digest for the north-east stores";
  store->create_bot(long_name, greeting_document(out_file()),
                    bots::BotValues{.bot_type = "Content Creation",
                                    .description = "Collects prices from twelve shops and writes one sheet",
                                    .schedule_enabled = true, .schedule_value = "07:30"});
  store->create_bot("Cleanup", greeting_document(out_file()),
                    bots::BotValues{.bot_type = "Maintenance", .schedule_enabled = true, .schedule_type = "interval",
                                    .schedule_interval_minutes = 45});
  struct Case {
    int width, height;
    const char* lang;
    bool name_whole;  // the long name has room to show whole
  } cases[] = {{1000, 700, "vi", false}, {1000, 700, "en", false}, {1900, 800, "en", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.lang);
    i18n::set_language(c.lang);
    view.reset();
    auto& v = open_view();
    v.resize(c.width, c.height);
    QTest::qWait(50);
    QTableWidget* table = v.table();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
    const int right = table->columnViewportPosition(5) + table->columnWidth(5);
    EXPECT_LE(right, table->viewport()->width());
    for (const auto& bot : store->get_all_bots()) {
      QToolButton* del = v.row_button(bot.id, "delete");
      ASSERT_TRUE(del);
      const QPoint end = del->mapTo(table->viewport(), QPoint(del->width(), 0));
      EXPECT_LE(end.x(), table->viewport()->width()) << bot.name;
    }
    ElidedLabel* name = nullptr;
    for (auto* l : table->cellWidget(0, 0)->findChildren<ElidedLabel*>())
      if (l->full_text() == QString::fromStdString(long_name)) name = l;
    ASSERT_TRUE(name);
    EXPECT_EQ(name->toolTip(), QString::fromStdString(long_name));
    EXPECT_EQ(name->width() >= name->sizeHint().width(), c.name_whole) << name->width();
  }
  // Wider again after narrow: the columns grow back.
  view->resize(1000, 700);
  QTest::qWait(20);
  const int narrow = view->table()->columnWidth(0);
  view->resize(1900, 800);
  QTest::qWait(20);
  EXPECT_GT(view->table()->columnWidth(0), narrow);
  i18n::set_language("en");
}

TEST_F(MyBotsTest, Screenshots) {
  const QString shots = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  if (shots.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);  // as the studio's main does
  std::filesystem::create_directories(shots.toStdString());
  auto a = store->create_bot("Morning digest", greeting_document(out_file()),
                             bots::BotValues{.bot_type = "Content Creation", .description = "Greets the team every morning",
                                             .schedule_enabled = true, .schedule_value = "07:30"});
  auto b = store->create_bot("Slow crawler", greeting_document(out_file(), true),
                             bots::BotValues{.bot_type = "Scraping", .description = "Waits at the gate before writing"});
  store->create_bot("Cleanup", greeting_document(out_file()),
                    bots::BotValues{.bot_type = "Maintenance", .schedule_enabled = true, .schedule_type = "interval",
                                    .schedule_interval_minutes = 45});
  service->reviews().accept(a.id, a.workflow_data);
  service->start(a.id);
  service->wait_idle();
  auto& v = open_view();
  v.resize(1000, 700);
  QTest::qWait(100);
  v.grab().save(shots + "/my_bots_idle_1000x700.png");
  v.resize(1280, 800);
  QTest::mouseClick(v.row_button(b.id, "run"), Qt::LeftButton);
  WAIT_UNTIL(gate_->is_entered());
  QTest::qWait(300);
  v.grab().save(shots + "/my_bots_1280x800.png");

  QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()), a.id);
  QTest::qWait(200);
  dialog->grab().save(shots + "/save_bot_dialog_schedule_on.png");
  dialog->close();
  gate_->release();
  service->wait_idle();

  i18n::set_language("vi");
  view.reset();
  auto& vi = open_view();
  vi.resize(1000, 700);
  vi.view_bot_logs(b.id);
  QTest::qWait(300);
  vi.grab().save(shots + "/my_bots_vi_1000x700.png");
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace bots_testing;

// A record without an id is left out of the store when it loads; the screen says so once.
TEST_F(MyBotsTest, ARecordWithoutAnIdIsReportedOnceOnTheScreen) {
  store->create_bot("Kept", greeting_document(out_file()));
  const auto file = dir_.path() / ".cache" / "bots.json";
  Json records = Json::parse(slurp(file));
  records.push_back(Json{{"name", "Lost"}, {"type", "General"}});
  calderix::testing::write_file(file, records.dump(2));
  open_store();

  auto& v = open_view();
  auto* notice = v.findChild<QLabel*>("botsNotice");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->isVisibleTo(&v));
  EXPECT_TRUE(notice->text().contains("1 bot record(s) in bots.json could not be read")) << notice->text().toStdString();
  EXPECT_TRUE(notice->text().contains(".corrupt-")) << notice->text().toStdString();
  EXPECT_EQ(v.table()->rowCount(), 1);
  // Told once: a reload, and the next screen, say nothing more.
  v.refresh_bots();
  EXPECT_TRUE(notice->isVisibleTo(&v));
  view.reset();
  auto& again = open_view();
  EXPECT_FALSE(again.findChild<QLabel*>("botsNotice")->isVisibleTo(&again));
}

// Records broken by hand while the studio runs: Refresh lists the rest and says how many it
// left out (the file keeps them); once the file is mended, the notice goes.
TEST_F(MyBotsTest, RecordsBrokenWhileTheStudioRunsAreSaidAtRefresh) {
  store->create_bot("Kept", greeting_document(out_file()));
  const auto file = dir_.path() / ".cache" / "bots.json";
  auto& v = open_view();
  auto* notice = v.findChild<QLabel*>("botsNotice");
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->isVisibleTo(&v));
  const Json good = Json::parse(slurp(file));
  Json broken = good;
  broken.push_back(Json{{"name", "No id"}, {"type", "General"}});
  broken.push_back(42);
  calderix::testing::write_file(file, broken.dump(2));
  QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
  EXPECT_EQ(v.table()->rowCount(), 1);
  EXPECT_TRUE(notice->isVisibleTo(&v));
  EXPECT_TRUE(notice->text().contains("2 bot record(s) in bots.json could not be read and are not listed"))
      << notice->text().toStdString();
  EXPECT_EQ(Json::parse(slurp(file)), broken);  // the file keeps them
  ASSERT_TRUE(i18n::set_language("vi"));
  retranslate_application();
  EXPECT_TRUE(notice->text().contains(QStringLiteral("2 bản ghi bot trong bots.json"))) << notice->text().toStdString();
  i18n::set_language("en");
  retranslate_application();
  calderix::testing::write_file(file, good.dump(2));
  QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
  EXPECT_FALSE(notice->isVisibleTo(&v));
}

// bots.json made unreadable while the studio runs (cut off, or an object in place of the
// list): Refresh keeps it as it is and says so, naming the file and its copy, with the way out
// the settings screens give; the two bots stay listed, and a run says its last run is not
// written there. Mended by hand, Refresh takes it up and the notice goes. Before, Refresh moved the
// file aside and wrote this studio's bots back, and the screen said nothing.
TEST_F(MyBotsTest, ABotsFileThatCannotBeReadIsKeptAndSaidAtRefresh) {
  for (const std::string& content : {std::string(R"([{"id": "x", "na)"), std::string(R"({"a": 1})")}) {
    SCOPED_TRACE(content);
    view.reset();
    open_store();
    for (auto& b : store->get_all_bots()) store->delete_bot(b.id);
    const auto first = store->create_bot("First", greeting_document(out_file()));
    store->create_bot("Second", greeting_document(out_file()));
    const auto file = dir_.path() / ".cache" / "bots.json";
    const std::string good = slurp(file);
    auto& v = open_view();
    auto* notice = v.findChild<QLabel*>("botsNotice");
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->isVisibleTo(&v));
    calderix::testing::write_file(file, content);
    QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
    EXPECT_EQ(slurp(file), content);
    EXPECT_EQ(v.table()->rowCount(), 2);
    EXPECT_TRUE(notice->isVisibleTo(&v));
    EXPECT_TRUE(notice->text().contains("bots.json could not be read")) << notice->text().toStdString();
    EXPECT_TRUE(notice->text().contains("bots.json.corrupt-")) << notice->text().toStdString();
    auto* way_out = v.findChild<QWidget*>("botsWayOut");
    ASSERT_TRUE(way_out);
    EXPECT_TRUE(way_out->isVisibleTo(&v));
    EXPECT_TRUE(way_out->findChild<QPushButton*>("openSettingsFolder"));
    const QString shots = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
    if (!shots.isEmpty() && content.starts_with('[')) {
      apply_dark_theme(*qApp);
      for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
        v.resize(size);
        QTest::qWait(100);
        v.grab().save(shots + QStringLiteral("/my_bots_kept_%1x%2.png").arg(size.width()).arg(size.height()));
      }
    }
    ASSERT_TRUE(i18n::set_language("vi"));
    retranslate_application();
    EXPECT_TRUE(notice->text().contains(QStringLiteral("Không đọc được bots.json"))) << notice->text().toStdString();
    if (!shots.isEmpty() && content.starts_with('[')) {
      QTest::qWait(100);
      v.grab().save(shots + QStringLiteral("/my_bots_kept_vi_1000x700.png"));
    }
    i18n::set_language("en");
    retranslate_application();
    // A run goes on, recorded in the history, and says why its last run is not written.
    ASSERT_TRUE(v.row_button(first.id, "run"));
    QTest::mouseClick(v.row_button(first.id, "run"), Qt::LeftButton);
    service->wait_idle();
    WAIT_UNTIL(v.log_lines().join('\n').contains("🎉 Execution completed successfully!"));
    EXPECT_TRUE(v.log_lines().join('\n').contains("bots.json could not be read")) << v.log_lines().join('\n').toStdString();
    EXPECT_EQ(slurp(file), content);
    // Pressed again: one copy, the file as it was.
    QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
    std::size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with("bots.json.corrupt-")) {
        ++copies;
        EXPECT_EQ(slurp(e.path()), content);
      }
    EXPECT_EQ(copies, 1u);
    calderix::testing::write_file(file, good);
    QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
    EXPECT_FALSE(notice->isVisibleTo(&v));
    EXPECT_FALSE(way_out->isVisibleTo(&v));
    EXPECT_EQ(v.table()->rowCount(), 2);
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with("bots.json.corrupt-")) std::filesystem::remove(e.path());
  }
}

// Each optional member of a bots.json record in turn of the wrong kind (null, a number or a
// text, a list, an object): the bot still lists, with every other member as saved.
TEST_F(MyBotsTest, EachWrongTypedBotMemberLeavesTheBotListed) {
  bots::BotValues values;
  values.bot_type = "Marketing";
  values.description = "Greets the town";
  store->create_bot("Kept", greeting_document(out_file()), values);
  const auto file = dir_.path() / ".cache" / "bots.json";
  const Json saved = Json::parse(slurp(file)).at(0);
  for (const char* member : {"type", "description", "schedule_enabled", "schedule_type", "schedule_value",
                             "schedule_interval_minutes", "created_at", "last_run", "next_run"}) {
    for (Json bad : {Json(nullptr), Json(7), Json::array({"x"}), Json::object({{"x", 1}})}) {
      if (bad.is_number() && saved[member].is_number()) bad = "7";
      SCOPED_TRACE(std::string(member) + " = " + bad.dump());
      Json record = saved;
      record[member] = bad;
      calderix::testing::write_file(file, Json::array({record}).dump(2));
      view.reset();
      open_store();
      auto& v = open_view();
      ASSERT_EQ(v.table()->rowCount(), 1);
      EXPECT_GE(row_of("Kept"), 0);
      auto bot = store->get_bot(saved["id"].get<std::string>());
      ASSERT_TRUE(bot);
      EXPECT_EQ(bot->type, std::string(member) == "type" ? std::string(bots::kDefaultBotType) : "Marketing");
      EXPECT_EQ(bot->description, std::string(member) == "description" ? "" : "Greets the town");
      EXPECT_EQ(bot->workflow_data, saved["workflow_data"]);
    }
  }
}

// A scheduled run going on while no log is viewed: the panel said "No bot running" / "Idle"
// until the eye was pressed. After a restart an interrupted run's row said idle.
TEST_F(MyBotsTest, TheStatusShowsWhatTheRunIsAndWas) {
  auto bot = store->create_bot("Slow", greeting_document(out_file(), true),
                               bots::BotValues{.schedule_enabled = true, .schedule_type = "interval",
                                               .schedule_interval_minutes = 5});
  ASSERT_TRUE(service->reviews().accept(bot.id, bot.workflow_data));  // as the dialog does when the schedule goes on
  auto& v = open_view();
  store->set_runner_callback(service->runner());
  clock_.advance(std::chrono::minutes(5));
  EXPECT_EQ(store->run_scheduler_cycle(clock_.now()).size(), 1u);
  WAIT_UNTIL(gate_->is_entered());
  WAIT_UNTIL(v.row_button(bot.id, "stop"));
  EXPECT_NE(v.log_header_text(), "No bot running");
  EXPECT_EQ(v.log_header_text(), "📋 Slow");
  EXPECT_EQ(v.log_status_text(), "Running...");
  auto* icon = v.table()->findChild<QLabel*>(QStringLiteral("statusIcon:") + qstr(bot.id));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->toolTip(), "Running");

  // The studio ends mid-run (the run's record stays "running", its lock goes with it).
  view.reset();
  auto other = store->record_execution_start(bot.id);
  gate_->release();
  service->wait_idle();
  service.reset();
  open_store();  // the next start marks it interrupted
  ASSERT_EQ(store->get_bot_history(bot.id).at(0).id, other.id);
  ASSERT_EQ(store->get_bot_history(bot.id).at(0).result_summary, bots::kInterruptedSummary);
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    view.reset();
    auto& after = open_view();
    icon = after.table()->findChild<QLabel*>(QStringLiteral("statusIcon:") + qstr(bot.id));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->toolTip(), std::string(lang) == "vi" ? "Bị gián đoạn" : "Interrupted");
  }
  i18n::set_language("en");
}

// A run made under Vietnamese is recorded in English, each node named as its card names it,
// with what its summary is kept beside the text; the history words it in the language of the
// screen that reads it. Labels that look like the engine's words or their holes name only their
// own node.
TEST_F(MyBotsTest, AVietnameseRunIsRecordedInEnglishAndReadInTheScreensLanguage) {
  auto types = types_with_gate();
  auto reader = types->create("file_reader");
  reader->config.set("file_path", (dir_.path() / "gone.txt").string());
  reader->label = "Clean titles";
  auto tmpl = types->create("text_template");
  tmpl->label = "Text Template), {count}";
  auto writer = types->create("write_text");
  writer->config.set("full_path", out_file().string());
  Json doc = {{"nodes", Json::array({reader->to_dict(), tmpl->to_dict(), writer->to_dict()})},
              {"connections", Json::array({calderix::testing::wire(*reader, "content", *tmpl, "var1"),
                                           calderix::testing::wire(*tmpl, "result", *writer, "content")})}};
  const auto bot = store->create_bot("Chain", doc);
  i18n::set_language("vi");
  ASSERT_EQ(service->start(bot.id).outcome, bots::StartOutcome::Started);
  service->wait_idle();

  // The live log speaks Vietnamese.
  const auto state = service->state(bot.id);
  ASSERT_TRUE(state);
  std::string live;
  for (const auto& l : state->lines) live += l.text + "\n";
  EXPECT_NE(live.find("Clean titles"), std::string::npos) << live;
  EXPECT_EQ(live.find("Executing node"), std::string::npos) << live;

  const Json history = Json::parse(slurp(dir_.path() / ".cache" / "bot_history.json"));
  ASSERT_EQ(history.size(), 1u);
  const Json& record = history[0];
  std::string kept;
  for (const auto& l : record["logs"]) kept += l.get<std::string>() + "\n";
  for (const char* english : {"=== Execution started: Chain ===", "] [1/3] Executing: Clean titles\n",
                              "] ▶️ Clean titles: Executing node\n",
                              "] ⏭️ Text Template), {count}: Skipped: input from failed node Clean titles\n",
                              "] ⏭️ Write Text to File: Skipped: input from failed node Text Template), {count}\n",
                              "Execution completed with 1 failed node(s)"})
    EXPECT_NE(kept.find(english), std::string::npos) << english << "\n" << kept;
  EXPECT_EQ(kept.find("Đang"), std::string::npos) << kept;
  EXPECT_EQ(record["result_summary"], "Workflow completed with 1 failed node(s)");
  EXPECT_EQ(record["summary_kind"], "completed_with_failures");

  for (const auto& [language, summary] :
       {std::pair{"vi", QString::fromUtf8("Quy trình hoàn tất với 1 nút bị lỗi")},
        std::pair{"en", QString("Workflow completed with 1 failed node(s)")}}) {
    SCOPED_TRACE(language);
    i18n::set_language(language);
    view.reset();
    auto& v = open_view();
    QTest::mouseClick(v.row_button(bot.id, "history"), Qt::LeftButton);
    auto* dialog = open_dialog<QDialog>(&v, "historyDialog");
    ASSERT_TRUE(dialog);
    auto* runs = dialog->findChild<QTableWidget*>("historyTable");
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->rowCount(), 1);
    EXPECT_EQ(runs->item(0, 3)->text().toStdString(), summary.toStdString());
    dialog->close();
    QApplication::processEvents();
  }
  i18n::set_language("en");
}

// A run the studio was killed in (found "running" at the next start) reads "Interrupted" in
// the history as in the bot's row, beside a run that failed; both are counted as runs that
// failed, as their records say.
TEST_F(MyBotsTest, TheHistorySaysARunWasInterrupted) {
  const auto bot = store->create_bot("Kept", greeting_document(out_file()));
  auto failed = store->record_execution_start(bot.id);
  store->record_execution_finish(failed.id, bots::ExecutionStatus::Failed, {}, bots::kFailedSummary);
  clock_.advance(std::chrono::minutes(1));
  const auto killed = store->record_execution_start(bot.id);
  open_store();
  ASSERT_EQ(store->get_bot_history(bot.id).at(0).id, killed.id);
  ASSERT_EQ(store->get_bot_history(bot.id).at(0).result_summary, bots::kInterruptedSummary);
  for (const auto& [language, interrupted, failed_text] :
       {std::tuple{"en", QString("Interrupted"), QString("Failed")},
        std::tuple{"vi", QString::fromUtf8("Bị gián đoạn"), QString::fromUtf8("Thất bại")}}) {
    SCOPED_TRACE(language);
    i18n::set_language(language);
    view.reset();
    auto& v = open_view();
    QTest::mouseClick(v.row_button(bot.id, "history"), Qt::LeftButton);
    auto* history = open_dialog<QDialog>(&v, "historyDialog");
    ASSERT_TRUE(history);
    auto* runs = history->findChild<QTableWidget*>("historyTable");
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->rowCount(), 2);
    EXPECT_EQ(runs->item(0, 2)->text().toStdString(), interrupted.toStdString());
    EXPECT_EQ(runs->item(1, 2)->text().toStdString(), failed_text.toStdString());
    for (const auto& [stat, value] : {std::pair{"totalRuns", "2"}, std::pair{"success", "0"},
                                      std::pair{"failed", "2"}, std::pair{"rate", "0.0%"}}) {
      auto* shown = history->findChild<QLabel*>(QStringLiteral("statValue:myBots.history.") + QString::fromLatin1(stat));
      ASSERT_TRUE(shown) << stat;
      EXPECT_EQ(shown->text(), QString::fromLatin1(value)) << stat;
    }
    history->close();
    QApplication::processEvents();
  }
  i18n::set_language("en");
}

// The place of "View logs" is kept before the first run, so Run stays where it was clicked.
TEST_F(MyBotsTest, RunStaysInPlaceWhenViewLogsAppears) {
  const auto bot = store->create_bot("Greeter", greeting_document(out_file()));
  auto& v = open_view();
  QToolButton* run = v.row_button(bot.id, "run");
  ASSERT_TRUE(run);
  const QPoint before = run->mapTo(v.table()->viewport(), QPoint(0, 0));
  QTest::mouseClick(run, Qt::LeftButton);
  service->wait_idle();
  WAIT_UNTIL(v.row_button(bot.id, "run") && v.row_button(bot.id, "logs"));
  QApplication::processEvents();
  QToolButton* again = v.row_button(bot.id, "run");
  EXPECT_EQ(again->mapTo(v.table()->viewport(), QPoint(0, 0)), before);
}

// A schedule the scheduler never runs (a recurrence other than the two, a daily time that
// is no time: hand edits, another tool's "weekly") read "Every 60m" or "Daily at 25:00" with
// no word. It says what it does, as a member of the wrong kind does.
TEST_F(MyBotsTest, AScheduleThatNeverRunsSaysSo) {
  struct Case {
    const char* member;
    Json value;
    const char* tip;
  };
  const std::vector<Case> cases{
      {"schedule_type", "weekly", "schedule_type: \"weekly\""},
      {"schedule_type", "Interval", "schedule_type: \"Interval\""},
      {"schedule_value", "25:00", "schedule_value: \"25:00\""},
      {"schedule_value", "8h", "schedule_value: \"8h\""},
  };
  const auto file = dir_.path() / ".cache" / "bots.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
    view.reset();
    std::filesystem::remove(file);
    open_store();
    auto bot = store->create_bot("Odd", greeting_document(out_file()), bots::BotValues{.schedule_enabled = true});
    Json doc = Json::parse(slurp(file));
    doc[0][c.member] = c.value;
    calderix::testing::write_file(file, doc.dump(2));
    view.reset();
    open_store();
    // What the scheduler does with it: no next run, ever.
    EXPECT_FALSE(store->get_bot(bot.id)->calculate_next_run(*parse_iso("2026-01-10T12:00:00")));
    auto& v = open_view();
    auto* cell = v.table()->item(row_of("Odd"), 2);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->text(), "⚠️ Manual (default)");
    EXPECT_TRUE(cell->toolTip().contains(c.tip)) << cell->toolTip().toStdString();
  }
}

TEST_F(MyBotsTest, ScheduleTextsAndTheTimePickerInBothLanguages) {
  store->create_bot("Morning", greeting_document(out_file()),
                    bots::BotValues{.schedule_enabled = true, .schedule_value = "08:13"});
  store->create_bot("Often", greeting_document(out_file()),
                    bots::BotValues{.schedule_enabled = true, .schedule_type = "interval", .schedule_interval_minutes = 45});
  // A schedule member that cannot be read ("five" minutes, a hand edit) runs on its default:
  // the row says so, as the settings notices do, not a bare "Every 60m".
  store->create_bot("Five", greeting_document(out_file()),
                    bots::BotValues{.schedule_enabled = true, .schedule_type = "interval"});
  store->create_bot("Eight", greeting_document(out_file()), bots::BotValues{.schedule_enabled = true});
  const auto file = dir_.path() / ".cache" / "bots.json";
  Json doc = Json::parse(slurp(file));
  doc[2]["schedule_interval_minutes"] = "five";
  doc[3]["schedule_value"] = 8;
  calderix::testing::write_file(file, doc.dump(2));
  open_store();
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    view.reset();
    auto& v = open_view();
    const bool vi = std::string(lang) == "vi";
    EXPECT_EQ(v.table()->item(row_of("Morning"), 2)->text(), vi ? "Hằng ngày lúc 08:13" : "Daily at 08:13");
    EXPECT_EQ(v.table()->item(row_of("Often"), 2)->text(), vi ? "Mỗi 45 phút" : "Every 45m");
    auto* five = v.table()->item(row_of("Five"), 2);
    EXPECT_EQ(five->text(), vi ? "⚠️ Mỗi 60 phút (mặc định)" : "⚠️ Every 60m (default)");
    EXPECT_TRUE(five->toolTip().contains("schedule_interval_minutes: \"five\"")) << five->toolTip().toStdString();
    EXPECT_EQ(v.table()->item(row_of("Eight"), 2)->text(),
              vi ? "⚠️ Hằng ngày lúc 08:00 (mặc định)" : "⚠️ Daily at 08:00 (default)");
  }
  i18n::set_language("en");

  // The picker's buttons sit in its layout, below the help text, and Set takes the time.
  QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()));
  dialog->schedule_switch()->click();
  bool checked = false;
  QTimer::singleShot(50, [&] {
    auto* picker = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!picker) return;
    auto* box = picker->findChild<QDialogButtonBox*>();
    auto* help = picker->findChild<QLabel*>();
    QPushButton* set = nullptr;
    if (box)
      for (auto* b : box->buttons())
        if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) set = qobject_cast<QPushButton*>(b);
    if (box && help && set) {
      EXPECT_GE(picker->layout()->indexOf(box), 0);
      const QRect set_rect(set->mapTo(picker, QPoint(0, 0)), set->size());
      const QRect help_rect(help->mapTo(picker, QPoint(0, 0)), help->size());
      EXPECT_FALSE(set_rect.intersects(help_rect));
      EXPECT_TRUE(picker->rect().contains(set_rect));
      picker->findChild<QTimeEdit*>()->setTime(QTime(9, 41));
      checked = true;
      set->click();
    }
    if (picker->isVisible()) picker->reject();  // never left open
  });
  QTest::mouseClick(dialog->time_button(), Qt::LeftButton);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(dialog->time_button()->text().endsWith("09:41")) << dialog->time_button()->text().toStdString();
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace bots_testing;

// The studio gives the screen about 770 x 680 in a 1000 x 700 window: every heading and
// type chip whole, Run and Delete in view, in both languages; names of an ordinary length
// read whole (schedule and next run take two lines before a name is cut).
TEST_F(MyBotsTest, HeadingsChipsAndActionsAreWholeInTheSmallestWindow) {
  const std::string long_name = "Weekly competitor price digest for the north-east stores";
  store->create_bot(long_name, greeting_document(out_file()),
                    bots::BotValues{.bot_type = "Content Creation", .schedule_enabled = true, .schedule_value = "07:30"});
  store->create_bot("Cleanup", greeting_document(out_file()),
                    bots::BotValues{.bot_type = "General", .schedule_enabled = true, .schedule_type = "interval",
                                    .schedule_interval_minutes = 45});
  for (const char* name : {"Bot nuôi kênh tin 1", "Bot nuôi kênh tin tức buổi sáng cho cả nhà 2"})
    store->create_bot(name, greeting_document(out_file()),
                      bots::BotValues{.bot_type = "Content Creation", .description = "Đăng video mỗi sáng",
                                      .schedule_enabled = true, .schedule_value = "07:30"});
  for (const auto& [lang, size] : {std::pair{"en", QSize(768, 680)}, std::pair{"vi", QSize(768, 680)},
                                    std::pair{"en", QSize(1060, 760)}, std::pair{"vi", QSize(1060, 760)}}) {
    SCOPED_TRACE(std::string(lang) + " " + std::to_string(size.width()));
    i18n::set_language(lang);
    view.reset();
    auto& v = open_view();
    v.resize(size);
    QTest::qWait(50);
    QTableWidget* table = v.table();
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
    auto* header = table->horizontalHeader();
    for (int c = 0; c < 6; ++c) {
      const QString text = table->horizontalHeaderItem(c)->text();
      QFont f = header->font();
      f.setWeight(QFont::DemiBold);
      EXPECT_LE(QFontMetrics(f).horizontalAdvance(text) + 8, table->columnWidth(c)) << text.toStdString();
    }
    for (int r = 0; r < table->rowCount(); ++r) {
      auto* chip = table->cellWidget(r, 1)->findChild<QLabel*>("typeChip");
      ASSERT_TRUE(chip);
      EXPECT_EQ(chip->text(), chip->property("fullText").toString());
    }
    for (int r = 0; r < table->rowCount(); ++r) {
      ElidedLabel* name = table->cellWidget(r, 0)->findChildren<ElidedLabel*>().value(0);
      ASSERT_TRUE(name);
      if (name->full_text() == QString::fromStdString(long_name)) continue;
      // Whole, on one line or, when its column is too narrow for it, on two.
      const QString shown = name->property("shownText").toString();
      EXPECT_EQ(QString(shown).replace('\n', ' '), name->full_text()) << shown.toStdString();
      EXPECT_GE(name->height(), name->fontMetrics().height() * int(shown.count('\n') + 1));
    }
    for (const auto& bot : store->get_all_bots())
      for (const char* action : {"run", "delete"}) {
        QToolButton* b = v.row_button(bot.id, action);
        ASSERT_TRUE(b);
        EXPECT_LE(b->mapTo(table->viewport(), QPoint(b->width(), 0)).x(), table->viewport()->width()) << action;
      }
  }
  i18n::set_language("en");
}

// 200 bots in the smallest window (the log below the table): until a run is viewed the log
// panel keeps only its heading and hint, and the table gets the room.
TEST_F(MyBotsTest, TwoHundredBotsInTheSmallestWindowGetTheRoomOfAnEmptyLog) {
  for (int i = 0; i < 200; ++i) store->create_bot("Bot " + std::to_string(i), greeting_document(out_file()));
  auto& v = open_view();
  v.resize(1000 - 220, 700 - 40);
  QTest::qWait(50);
  auto* header = v.findChild<QLabel*>("logHeader");
  ASSERT_TRUE(header);
  QWidget* panel = header->parentWidget();
  EXPECT_LT(panel->height(), 120) << "an empty log panel";
  const int rows_before = v.table()->viewport()->height() / v.table()->rowHeight(0);
  EXPECT_GE(rows_before, 6);
  // A run viewed: the log takes its share again.
  const auto bot = store->get_all_bots().front();
  QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
  service->wait_idle();
  WAIT_UNTIL(v.log_lines().join('\n').contains("🎉"));
  QTest::qWait(50);
  EXPECT_GE(panel->height(), v.height() / 4);
}

// Rows get their widgets as they come into view: a row scrolled to far down says what the
// first rows say, in the language of the moment, and its buttons work.
TEST_F(MyBotsTest, ARowScrolledIntoViewSaysWhatTheFirstRowsSay) {
  Json list = Json::array();
  for (int i = 0; i < 300; ++i)
    list.push_back(bots::Bot("Bot " + std::to_string(i), greeting_document(out_file()),
                             bots::BotValues{.description = i == 299 ? "the last one" : "",
                                             .schedule_enabled = true, .schedule_type = "interval",
                                             .schedule_interval_minutes = 5 + i})
                       .to_dict());
  calderix::testing::write_file(store->bots_file(), list.dump());
  open_store();
  auto& v = open_view();
  QTest::qWait(20);
  auto* table = v.table();
  ASSERT_EQ(table->rowCount(), 300);
  const auto last = store->get_all_bots().back();
  EXPECT_EQ(table->item(299, 2)->text(), "Every 304m");
  for (const char* lang : {"vi", "en"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    retranslate_application();
    QApplication::processEvents();
    table->scrollToBottom();
    QApplication::processEvents();
    const int row = row_of("Bot 299");
    ASSERT_EQ(row, 299);
    EXPECT_EQ(table->item(row, 2)->text(), std::string(lang) == "vi" ? "Mỗi 304 phút" : "Every 304m");
    auto* desc = table->cellWidget(row, 0)->findChildren<ElidedLabel*>().at(1);
    EXPECT_EQ(desc->full_text(), "the last one");
    ASSERT_TRUE(v.row_button(last.id, "delete"));
    EXPECT_EQ(v.row_button(last.id, "delete")->toolTip(), std::string(lang) == "vi" ? tr_text("myBots.actions.delete", "Delete") : QString("Delete"));
    EXPECT_EQ(table->rowHeight(row), table->rowHeight(0));
    table->scrollToTop();
    QApplication::processEvents();
  }
  QTest::mouseClick(v.row_button(store->get_all_bots().front().id, "history"), Qt::LeftButton);
  auto* history = open_dialog<QDialog>(&v, "historyDialog");
  ASSERT_TRUE(history);
  history->close();
}

// A name another writer changed is measured anew at the next refresh: a name grown to two
// lines makes its row two lines high, and one cut back gives the height back.
TEST_F(MyBotsTest, ARenamedBotsRowTakesTheHeightOfItsNewName) {
  auto write = [&](const std::string& second) {
    Json list = Json::array();
    for (const std::string& name : {std::string("Short"), second})
      list.push_back(bots::Bot(name, greeting_document(out_file()), bots::BotValues{}).to_dict());
    calderix::testing::write_file(store->bots_file(), list.dump());
  };
  write("Also short");
  open_store();
  auto& v = open_view();
  v.resize(1000, 700);
  QApplication::processEvents();
  auto* table = v.table();
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->rowHeight(1), table->rowHeight(0));
  const std::string long_name =
      "Weekly competitor price digest for the north-east stores, sent to the regional managers every Monday";
  for (const auto& [name, taller] : {std::pair{long_name, true}, std::pair{std::string("Also short"), false}}) {
    SCOPED_TRACE(name);
    write(name);
    v.refresh_bots();
    QApplication::processEvents();
    ASSERT_EQ(row_of(name), 1);
    if (taller)
      EXPECT_GT(table->rowHeight(1), table->rowHeight(0));
    else
      EXPECT_EQ(table->rowHeight(1), table->rowHeight(0));
  }
}

// A window made wider or narrower with the list scrolled down: names that took two lines
// take one (or the other way), and every row then in view shows its own bot, its name once,
// its chip, its status and its buttons; none is left blank.
TEST_F(MyBotsTest, RowsInViewAfterAResizeOfAScrolledListShowTheirOwnBots) {
  Json list = Json::array();
  for (int i = 0; i < 300; ++i)
    list.push_back(bots::Bot("Upload the weekly shorts of the cooking channel with subtitles in two languages " +
                                 std::to_string(i),
                             greeting_document(out_file()), bots::BotValues{})
                       .to_dict());
  calderix::testing::write_file(store->bots_file(), list.dump());
  open_store();
  const auto stored = store->get_all_bots();
  struct Case {
    QSize from, to;
  } cases[] = {{{1000, 700}, {1900, 800}}, {{1900, 800}, {1000, 700}}, {{1100, 760}, {1900, 1000}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from.width()) + " -> " + std::to_string(c.to.width()));
    view.reset();
    auto& v = open_view();
    v.resize(c.from);
    QApplication::processEvents();
    auto* table = v.table();
    ASSERT_EQ(table->rowCount(), 300);
    table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum() / 2);
    QApplication::processEvents();
    v.resize(c.to);
    QApplication::processEvents();
    ASSERT_NE(table->rowHeight(150), 0);
    const int top = table->rowAt(0);
    const int bottom = table->rowAt(table->viewport()->height() - 1) < 0 ? table->rowCount() - 1
                                                                       : table->rowAt(table->viewport()->height() - 1);
    ASSERT_GE(top, 100);
    auto shown = [&](int r) {
      for (int col : {0, 1, 4, 5})
        if (!table->cellWidget(r, col)) return false;
      return true;
    };
    WAIT_UNTIL([&] {
      for (int r = top; r <= bottom; ++r)
        if (!shown(r)) return false;
      return true;
    }());
    std::set<QString> names;
    for (int r = top; r <= bottom; ++r) {
      SCOPED_TRACE(r);
      const auto& bot = stored[static_cast<std::size_t>(r)];
      auto* name = table->cellWidget(r, 0)->findChild<ElidedLabel*>("botName");
      ASSERT_TRUE(name);
      EXPECT_EQ(name->full_text(), qstr(bot.name));
      EXPECT_TRUE(names.insert(name->full_text()).second);
      EXPECT_TRUE(table->cellWidget(r, 5)->findChild<QToolButton*>(QStringLiteral("run:") + qstr(bot.id)));
      EXPECT_TRUE(table->cellWidget(r, 4)->findChild<QLabel*>(QStringLiteral("statusIcon:") + qstr(bot.id)));
    }
  }
}

// The log keeps a run's newest line in sight ("🎉 Execution completed…" without scrolling),
// unless the user scrolled up to read: then it stays where they are.
TEST_F(MyBotsTest, TheLogFollowsTheRunUnlessTheUserScrolledUp) {
  auto types = types_with_gate();
  auto many = [&](bool gated) {
    Json nodes = Json::array();
    for (int i = 0; i < 60; ++i) nodes.push_back(types->create("manual_input", 100.0 + i, 100)->to_dict());
    if (gated) nodes.push_back(types->create("test_gate", 100, 300)->to_dict());
    for (int i = 0; i < 10; ++i) nodes.push_back(types->create("manual_input", 300.0 + i, 100)->to_dict());
    return Json{{"nodes", nodes}, {"connections", Json::array()}};
  };
  const auto plain = store->create_bot("Chatty", many(false));
  const auto gated = store->create_bot("Chatty at a gate", many(true));
  auto& v = open_view();
  auto* list = v.findChild<QListWidget*>("logList");
  ASSERT_TRUE(list);
  QScrollBar* bar = list->verticalScrollBar();

  QTest::mouseClick(v.row_button(plain.id, "run"), Qt::LeftButton);
  service->wait_idle();
  WAIT_UNTIL(v.log_lines().join('\n').contains("🎉 Execution completed successfully!"));
  QApplication::processEvents();
  ASSERT_GT(bar->maximum(), 0);  // more lines than the panel shows
  EXPECT_EQ(bar->value(), bar->maximum());

  QTest::mouseClick(v.row_button(gated.id, "run"), Qt::LeftButton);
  WAIT_UNTIL(gate_->is_entered());
  WAIT_UNTIL(list->count() > 100 && bar->maximum() > 0);
  EXPECT_EQ(bar->value(), bar->maximum());  // a new run starts at its end
  // The user scrolls up to read an earlier line; the run goes on below.
  bar->setValue(bar->maximum() / 3);
  const int reading = bar->value();
  gate_->release();
  service->wait_idle();
  WAIT_UNTIL(v.log_lines().join('\n').contains("🎉 Execution completed successfully!"));
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), reading);
  EXPECT_LT(bar->value(), bar->maximum());
}

// The badge over the log says how the run ended however soon that comes: also when the
// table drew the end first (a refresh between the run's end and the drawing of its events),
// and run after run of a two-node bot, in both languages.
TEST_F(MyBotsTest, TheLogBadgeFollowsTheEndOfAShortRun) {
  const auto gated = store->create_bot("Held", greeting_document(out_file(), true));
  const auto quick = store->create_bot("Quick", greeting_document(dir_.path() / "quick.txt"));
  struct Case {
    const char* language;
    QString completed;
  };
  for (const Case& c : {Case{"en", "Completed"}, Case{"vi", "Hoàn thành"}}) {
    SCOPED_TRACE(c.language);
    i18n::set_language(c.language);
    const QString& completed = c.completed;
    auto& v = open_view();
    QTest::mouseClick(v.row_button(gated.id, "run"), Qt::LeftButton);
    WAIT_UNTIL(gate_->is_entered());
    WAIT_UNTIL(v.log_status_text() == tr_text("myBots.status.running", "Running") + "...");
    gate_->release();
    service->wait_idle();
    // The run ended; its events wait on the UI thread while the table is refreshed.
    QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
    WAIT_UNTIL(v.log_lines().join('\n').contains("🎉"));
    // The badge follows once the run's end has reached the screen (however long a loaded
    // machine takes to deliver it), and stays so when nothing more comes.
    WAIT_UNTIL(v.log_status_text() == completed);
    QApplication::processEvents();
    EXPECT_EQ(v.log_status_text(), completed);
    gate_ = std::make_unique<Gate>();
    gate_slot() = gate_.get();
    for (int run = 0; run < 3; ++run) {
      QTest::mouseClick(v.row_button(quick.id, "run"), Qt::LeftButton);
      service->wait_idle();
      WAIT_UNTIL(v.row_button(quick.id, "run"));
      WAIT_UNTIL(v.log_status_text() == completed);
      QApplication::processEvents();
      EXPECT_EQ(v.log_status_text(), completed) << run;
    }
    view.reset();
  }
  i18n::set_language("en");
}

// Under Vietnamese a bot without a description and the statuses of its history read in
// Vietnamese too.
TEST_F(MyBotsTest, ABotWithoutDescriptionAndItsHistorySpeakTheScreensLanguage) {
  const auto bot = store->create_bot("Writer", greeting_document(out_file()));
  for (const auto& [language, none, completed] :
       {std::tuple{"en", QString("No description"), QString("Completed")},
        std::tuple{"vi", QString("Không có mô tả"), QString("Hoàn thành")}}) {
    SCOPED_TRACE(language);
    i18n::set_language(language);
    auto& v = open_view();
    const int row = row_of("Writer");
    ASSERT_GE(row, 0);
    QStringList texts;
    for (auto* l : v.table()->cellWidget(row, 0)->findChildren<ElidedLabel*>())
      if (l->objectName() != "botName") texts << l->full_text();
    EXPECT_EQ(texts, QStringList{none});
    QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
    service->wait_idle();
    WAIT_UNTIL(v.row_button(bot.id, "history"));
    QTest::mouseClick(v.row_button(bot.id, "history"), Qt::LeftButton);
    auto* history = open_dialog<QDialog>(&v, "historyDialog");
    ASSERT_TRUE(history);
    auto* runs = history->findChild<QTableWidget*>("historyTable");
    ASSERT_TRUE(runs && runs->rowCount() >= 1);
    EXPECT_EQ(runs->item(0, 2)->text(), completed);
    history->close();
    view.reset();
  }
  i18n::set_language("en");
}

// A refused run names the node as its card does (the user's label, else the type's name in
// the screen's language), in the screen's language; the record keeps its English.
TEST_F(MyBotsTest, APreRunRefusalNamesTheNodeByItsCardInTheScreensLanguage) {
  const auto gone = (dir_.path() / "gone.txt").string();
  auto node = [](const char* type, const char* label, Json config) {
    Json n = {{"id", "n_x"}, {"type", type}, {"config", std::move(config)}};
    if (label) n["label"] = label;
    return Json{{"nodes", Json::array({n})}, {"connections", Json::array()}};
  };
  const auto registry = calderix::workflow::node_types();
  struct Case {
    const char* language;
    Json document;
    std::function<std::string()> shown;  // type names are read in the case's language
  };
  const std::vector<Case> cases = {
      {"vi", node("gemini_tts", "Lời thoại", Json::object()), [] { return std::string("Thiếu khóa API Gemini (nút Lời thoại)"); }},
      {"vi", node("gemini_tts", nullptr, Json::object()),
       [&] { return "Thiếu khóa API Gemini (nút " + calderix::workflow::translated_name(*registry->find("gemini_tts")) + ")"; }},
      {"en", node("gemini_tts", "Voice-over", Json::object()), [] { return std::string("Missing Gemini API Key (Node Voice-over)"); }},
      {"vi", node("tts", "Đọc", {{"provider", "openai"}}), [] { return std::string("Thiếu khóa API cho openai (nút Đọc)"); }},
      {"vi", node("file_reader", "Danh sách", {{"file_path", gone}}),
       [] { return std::string("Không tìm thấy tệp (nút Danh sách): gone.txt"); }},
      {"vi", node("browser_control", "Trình duyệt", Json::object()),
       [] { return std::string("Thiếu mã tiện ích trình duyệt (nút Trình duyệt)"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + std::string(" ") + c.document.dump());
    ASSERT_TRUE(i18n::set_language(c.language));
    const auto bot = store->create_bot("Refused", c.document);
    view.reset();
    auto& v = open_view();
    QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
    auto* dialog = open_dialog<QDialog>(&v, "validationDialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLabel*>("validationMessage")->text().toStdString(), c.shown());
    dialog->close();
    QApplication::processEvents();
    EXPECT_FALSE(service->state(bot.id));
    store->delete_bot(bot.id);
  }
  i18n::set_language("en");
}

// A label is the user's own text: the refusal shows it as written, whatever it holds (markup,
// an image tag, holes of other texts, right-to-left script, a very long one), never as markup.
TEST_F(MyBotsTest, APreRunRefusalShowsTheNodesLabelAsWritten) {
  const std::vector<std::string> labels = {
      "<b>Voice</b>", "<img src=\"" + (dir_.path() / "x.png").string() + "\">", "{node} {count} %1",
      "\u0635\u0648\u062a <i>a</i>", std::string(3000, 'L') + "<br>"};
  for (const auto& label : labels) {
    SCOPED_TRACE(label.substr(0, 40));
    Json node = {{"id", "n_x"}, {"type", "gemini_tts"}, {"label", label}, {"config", Json::object()}};
    const auto bot = store->create_bot("Refused", Json{{"nodes", Json::array({node})}, {"connections", Json::array()}});
    view.reset();
    auto& v = open_view();
    QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
    auto* dialog = open_dialog<QDialog>(&v, "validationDialog");
    ASSERT_TRUE(dialog);
    auto* message = dialog->findChild<QLabel*>("validationMessage");
    EXPECT_EQ(message->text().toStdString(), "Missing Gemini API Key (Node " + label + ")");
    const bool markup = message->textFormat() == Qt::RichText ||
                        (message->textFormat() == Qt::AutoText && Qt::mightBeRichText(message->text()));
    EXPECT_FALSE(markup);
    dialog->close();
    QApplication::processEvents();
    store->delete_bot(bot.id);
  }
}

// A label of 3,000 letters with no space wraps inside the refusal (it is not cut at the
// dialog's edge), in both languages and window sizes: every line of it is within the dialog or
// scrolled into it, and the dialog and its buttons stay within the window.
TEST_F(MyBotsTest, APreRunRefusalWrapsAVeryLongLabelWithinTheWindow) {
  const std::string label(3000, 'L');
  Json node = {{"id", "n_x"}, {"type", "gemini_tts"}, {"label", label}, {"config", Json::object()}};
  const auto bot = store->create_bot("Refused", Json{{"nodes", Json::array({node})}, {"connections", Json::array()}});
  for (const char* language : {"vi", "en"})
    for (const QSize size : {QSize(1000, 700), QSize(1280, 800)}) {
      SCOPED_TRACE(std::string(language) + " at " + std::to_string(size.width()));
      ASSERT_TRUE(i18n::set_language(language));
      view.reset();
      auto& v = open_view();
      v.resize(size);
      QApplication::processEvents();
      QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
      auto* dialog = open_dialog<QDialog>(&v, "validationDialog");
      ASSERT_TRUE(dialog);
      QApplication::processEvents();
      EXPECT_LE(dialog->width(), size.width());
      EXPECT_LE(dialog->height(), size.height());
      auto* message = dialog->findChild<QLabel*>("validationMessage");
      ASSERT_TRUE(message);
      EXPECT_TRUE(message->text().contains(QString::fromStdString(label)));
      // Tall enough for the lines the label takes at its width.
      const QFontMetrics metrics(message->font());
      const int lines = metrics.horizontalAdvance(message->text()) / std::max(1, message->contentsRect().width());
      EXPECT_GE(lines, 5);
      EXPECT_GE(message->height(), lines * metrics.lineSpacing());
      // Its last line can be brought into the dialog.
      auto* area = qobject_cast<QScrollArea*>(message->parentWidget() ? message->parentWidget()->parentWidget() : nullptr);
      const int reachable = area ? area->viewport()->height() + area->verticalScrollBar()->maximum()
                                 : dialog->height() - message->mapTo(dialog, QPoint(0, 0)).y();
      EXPECT_GE(reachable, message->height());
      EXPECT_LE(message->mapTo(dialog, QPoint(message->width(), 0)).x(), dialog->width());
      auto* edit = dialog->findChild<QPushButton*>("editBotButton");
      ASSERT_TRUE(edit);
      EXPECT_TRUE(dialog->rect().contains(QRect(edit->mapTo(dialog, QPoint(0, 0)), edit->size())));
      if (const QString shots = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR"); !shots.isEmpty())
        dialog->grab().save(QStringLiteral("%1/refusal_long_label_%2_%3.png").arg(shots, language).arg(size.width()));
      dialog->close();
      QApplication::processEvents();
    }
  i18n::set_language("en");
}

// Saving a bot that another writer removed meanwhile says so in the screen's language.
TEST_F(MyBotsTest, SavingABotRemovedElsewhereSaysSoInTheScreensLanguage) {
  for (const auto& [language, said] :
       {std::pair{"vi", QStringLiteral("Lỗi khi lưu bot: Bot này không còn được lưu")},
        std::pair{"en", QStringLiteral("Error saving bot: The bot is no longer stored")}}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(i18n::set_language(language));
    auto bot = store->create_bot("Gone soon", greeting_document(out_file()));
    QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()), bot.id);
    store->delete_bot(bot.id);
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    WAIT_UNTIL(!dialog || !dialog->saving());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(snack_text(dialog), said);
    dialog->close();
  }
  i18n::set_language("en");
}

// A store file that cannot be read is said on the screen, with where it was kept; one bad
// run record costs only itself.
TEST_F(MyBotsTest, StoreFilesThatCannotBeReadAreSaidOnTheScreen) {
  const auto cache = dir_.path() / ".cache";
  const auto kept = store->create_bot("Kept", greeting_document(out_file()));
  for (int i = 0; i < 3; ++i) {
    auto run = store->record_execution_start(kept.id);
    store->record_execution_finish(run.id, bots::ExecutionStatus::Completed, {}, "Workflow executed successfully");
  }
  const std::string bots_text = slurp(cache / "bots.json");
  const std::string history_text = slurp(cache / "bot_history.json");
  Json one_bad = Json::parse(history_text);
  one_bad[1].erase("bot_id");
  struct Case {
    const char* name;
    std::string bots, history;
    std::size_t rows, runs;
    QStringList says;  // each line of the notice contains one of these, in order
  };
  const std::vector<Case> cases = {
      {"bots.json not JSON", "[{\"id\": ", history_text, 0, 3,
       {"bots.json could not be read ("}},
      {"one run record unreadable", bots_text, one_bad.dump(2), 1, 2,
       {"1 run record(s) in bot_history.json could not be read and were left out. The file as it was is kept in "}},
      {"both unreadable", "{oops", "[1", 0, 0,
       {"bots.json could not be read (", "bot_history.json could not be read ("}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.reset();
    for (const auto& e : std::filesystem::directory_iterator(cache))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) std::filesystem::remove_all(e.path());
    calderix::testing::write_file(cache / "bots.json", c.bots);
    calderix::testing::write_file(cache / "bot_history.json", c.history);
    open_store();
    auto& v = open_view();
    EXPECT_EQ(store->get_all_bots().size(), c.rows);
    EXPECT_EQ(store->get_history().size(), c.runs);
    auto* notice = v.findChild<QLabel*>("botsNotice");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisibleTo(&v));
    const QStringList lines = notice->text().split('\n');
    ASSERT_EQ(lines.size(), c.says.size()) << notice->text().toStdString();
    const bool whole = c.rows == 0;  // a whole file unreadable: left in place, never written over
    for (int i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].contains(c.says[i])) << lines[i].toStdString();
      // The path named is where the file as it was now is: its copy beside it when the file
      // itself is left in place.
      const QString path = whole ? qstr((cache / lines[i].section(QStringLiteral(" kept as "), 1)
                                                     .section(QStringLiteral(". "), 0, 0)
                                                     .toStdString())
                                            .string())
                                 : lines[i].section(QStringLiteral(" kept in "), 1).chopped(1);
      ASSERT_FALSE(path.isEmpty()) << lines[i].toStdString();
      EXPECT_TRUE(std::filesystem::exists(path.toStdString())) << path.toStdString();
      if (whole) {
        EXPECT_TRUE(lines[i].contains("so it is not written over until it is fixed")) << lines[i].toStdString();
      }
    }
    if (whole) {
      EXPECT_EQ(slurp(cache / "bots.json"), c.bots);
      EXPECT_TRUE(v.findChild<QWidget*>("botsWayOut")->isVisibleTo(&v));
      std::string error;
      store->create_bot("New", greeting_document(out_file()), {}, &error);
      EXPECT_NE(error.find("bots.json could not be read ("), std::string::npos) << error;
      EXPECT_EQ(slurp(cache / "bots.json"), c.bots);
    }
    if (c.rows == 0) {
      EXPECT_EQ(v.table()->item(0, 0)->text(), "No bots yet");
    }
    // Still said, in the language the user switches to.
    i18n::set_language("vi");
    retranslate_application();
    EXPECT_TRUE(notice->isVisibleTo(&v));
    EXPECT_EQ(notice->text().split('\n').size(), c.says.size()) << notice->text().toStdString();
    for (const QString& line : notice->text().split('\n'))
      EXPECT_TRUE(line.contains(whole ? QStringLiteral("đã giữ bản sao ") : QStringLiteral("Tệp gốc được giữ lại tại ")))
          << line.toStdString();
    EXPECT_FALSE(notice->text().contains(QStringLiteral("could not be read"))) << notice->text().toStdString();
    i18n::set_language("en");
    retranslate_application();
    if (whole) {
      // Mended by hand and Refresh pressed: read, and no longer said.
      calderix::testing::write_file(cache / "bots.json", bots_text);
      calderix::testing::write_file(cache / "bot_history.json", history_text);
      QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
      EXPECT_EQ(v.table()->rowCount(), 1);
      EXPECT_FALSE(notice->isVisibleTo(&v)) << notice->text().toStdString();
      EXPECT_FALSE(v.findChild<QWidget*>("botsWayOut")->isVisibleTo(&v));
    }
  }
}

// A folder in bots.json's place, there at start-up or come while the screen shows: said as a
// file that cannot be read, with the way to its folder, and left where it is.
TEST_F(MyBotsTest, AFolderInTheBotsFilesPlaceIsSaidAndLeftThere) {
  const auto file = dir_.path() / ".cache" / "bots.json";
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "at start-up" : "at Refresh");
    view.reset();
    std::filesystem::remove_all(file);
    store->create_bot("Known", greeting_document(out_file()));
    if (at_start) {
      std::filesystem::remove(file);
      std::filesystem::create_directories(file / "inside");
      open_store();
    }
    auto& v = open_view();
    if (!at_start) {
      std::filesystem::remove(file);
      std::filesystem::create_directories(file / "inside");
      QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
    }
    auto* notice = v.findChild<QLabel*>("botsNotice");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisibleTo(&v));
    EXPECT_TRUE(notice->text().contains("bots.json could not be read (")) << notice->text().toStdString();
    EXPECT_TRUE(v.findChild<QWidget*>("botsWayOut")->isVisibleTo(&v));
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
  }
}

// A store file kept where it is with no copy of it (a folder in its place): the notice names
// the file and says it is kept as it is, beside "Open its folder", in English and after a switch
// to Vietnamese; no copy is named, not even as a dash.
TEST_F(MyBotsTest, AStoreFileKeptWithNoCopyIsSaidAsKeptAsItIs) {
  const auto cache = dir_.path() / ".cache";
  const struct {
    const char* file;
    QString english, vietnamese;
  } cases[] = {
      {"bots.json", QStringLiteral("⚠️ bots.json could not be read (not a file), so it is kept as it is"),
       QStringLiteral("⚠️ Không đọc được bots.json (not a file) nên tệp được giữ nguyên")},
      {"bot_history.json", QStringLiteral("⚠️ bot_history.json could not be read (not a file), so it is kept as it is"),
       QStringLiteral("⚠️ Không đọc được bot_history.json (not a file) nên tệp được giữ nguyên")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    view.reset();
    std::filesystem::remove_all(cache);
    open_store();
    const std::string known = store->create_bot("Known", greeting_document(out_file())).id;
    store->record_execution_start(known);
    std::filesystem::remove(cache / c.file);
    std::filesystem::create_directories(cache / c.file / "inside");
    open_store();
    auto& v = open_view();
    auto* notice = v.findChild<QLabel*>("botsNotice");
    ASSERT_TRUE(notice);
    auto* folder = v.findChild<QWidget*>("botsWayOut")->findChild<QPushButton*>("openSettingsFolder");
    ASSERT_TRUE(folder);
    for (const bool vietnamese : {false, true}) {
      SCOPED_TRACE(vietnamese ? "vi" : "en");
      if (vietnamese) {
        i18n::set_language("vi");
        retranslate_application();
      }
      EXPECT_TRUE(notice->isVisibleTo(&v));
      EXPECT_EQ(notice->text().split('\n').size(), 1) << notice->text().toStdString();
      EXPECT_TRUE(notice->text().startsWith(vietnamese ? c.vietnamese : c.english)) << notice->text().toStdString();
      EXPECT_FALSE(notice->text().contains(QStringLiteral(" -"))) << notice->text().toStdString();
      EXPECT_TRUE(folder->isVisibleTo(&v));
      EXPECT_EQ(folder->text(), vietnamese ? QStringLiteral("Mở thư mục chứa tệp") : QStringLiteral("Open its folder"));
    }
    i18n::set_language("en");
    retranslate_application();
    EXPECT_TRUE(std::filesystem::is_directory(cache / c.file / "inside"));
  }
}


// ---- another writer of bots.json ----------------------------------------------------------

// The record's members a user edits, as bots.json holds them.
Json edited_members(const Json& record) {
  Json out = Json::object();
  for (const char* k : {"name", "description", "type", "workflow_data", "schedule_enabled", "schedule_type",
                        "schedule_value", "schedule_interval_minutes"})
    if (record.contains(k)) out[k] = record[k];
  return out;
}

std::optional<Json> file_record(const std::filesystem::path& file, const std::string& id) {
  const Json doc = Json::parse(slurp(file));
  for (const auto& r : doc)
    if (r.value("id", std::string()) == id) return edited_members(r);
  return std::nullopt;
}

TEST_F(MyBotsTest, AnEditWritesOnlyWhatTheUserChangedOverAnotherWritersChange) {
  const Json first_doc = greeting_document(out_file());
  const Json other_doc = greeting_document(dir_.path() / "elsewhere.txt");
  struct Other {
    const char* what;
    std::function<void(bots::BotManager&, const std::string&)> act;
    std::function<void(Json&)> expect;  // what it changes of the record
    const char* field;                  // the member it changes
  };
  const std::vector<Other> others{
      {"renames", [](bots::BotManager& s, const std::string& id) { s.update_bot(id, {.name = "Upload shorts 2"}); },
       [](Json& r) { r["name"] = "Upload shorts 2"; }, "name"},
      {"edits the workflow",
       [&](bots::BotManager& s, const std::string& id) { s.update_bot(id, {.workflow_data = Json(other_doc)}); },
       [&](Json& r) { r["workflow_data"] = other_doc; }, "workflow_data"},
      {"changes the schedule",
       [](bots::BotManager& s, const std::string& id) {
         s.update_bot(id, {.schedule_enabled = true, .schedule_type = "interval", .schedule_interval_minutes = 15});
       },
       [](Json& r) {
         r["schedule_enabled"] = true;
         r["schedule_type"] = "interval";
         r["schedule_interval_minutes"] = 15;
       },
       "schedule_enabled"},
      {"deletes the bot", [](bots::BotManager& s, const std::string& id) { s.delete_bot(id); }, nullptr, nullptr},
  };
  struct Edit {
    const char* what;
    std::function<void(SaveBotDialog*)> act;
    std::function<void(Json&)> expect;
    const char* field;
  };
  const std::vector<Edit> edits{
      {"the name", [](SaveBotDialog* d) { d->name_field()->setText("Mine"); }, [](Json& r) { r["name"] = "Mine"; },
       "name"},
      {"the description", [](SaveBotDialog* d) { d->description_field()->setPlainText("only this"); },
       [](Json& r) { r["description"] = "only this"; }, "description"},
      {"the type", [](SaveBotDialog* d) { d->type_box()->setCurrentIndex(d->type_box()->findData("Upload")); },
       [](Json& r) { r["type"] = "Upload"; }, "type"},
      {"the time of day", [](SaveBotDialog* d) { d->set_time_value("21:30"); },
       [](Json& r) { r["schedule_value"] = "21:30"; }, "schedule_value"},
  };
  for (const auto& other : others) {
    for (const auto& edit : edits) {
      if (other.field && std::string(other.field) == edit.field) continue;
      SCOPED_TRACE(std::string("another writer ") + other.what + ", the user edits " + edit.what);
      open_store();
      auto bot = store->create_bot("Upload shorts", first_doc, {.description = "daily upload"});
      bots::BotManagerOptions o;
      o.dir = store->bots_file().parent_path();
      o.secrets = store_;
      o.clock = &clock_;
      bots::BotManager elsewhere(o);  // a second studio on the same folder
      Json expected = *file_record(store->bots_file(), bot.id);
      QPointer<SaveBotDialog> dialog = save_dialog(first_doc, bot.id);
      other.act(elsewhere, bot.id);
      edit.act(dialog);
      QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
      WAIT_UNTIL(!dialog || !dialog->saving());
      auto now = file_record(store->bots_file(), bot.id);
      if (!other.expect) {
        EXPECT_FALSE(now) << "a deleted bot came back";
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(snack_text(dialog).contains("The bot is no longer stored")) << snack_text(dialog).toStdString();
        dialog->close();
        continue;
      }
      other.expect(expected);
      edit.expect(expected);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->dump(2), expected.dump(2));
      // Both stores then show what the file holds.
      EXPECT_EQ(store->get_bot(bot.id)->name, expected["name"].get<std::string>());
      EXPECT_EQ(elsewhere.get_bot(bot.id)->name, expected["name"].get<std::string>());
      EXPECT_EQ(elsewhere.get_bot(bot.id)->description, expected["description"].get<std::string>());
      WAIT_UNTIL(!dialog);
    }
  }
}

TEST_F(MyBotsTest, MyBotsRefreshAndTheEditDialogShowWhatTheFileHolds) {
  auto bot = store->create_bot("Upload shorts", greeting_document(out_file()));
  auto& v = open_view();
  ASSERT_GE(row_of("Upload shorts"), 0);
  bots::BotManagerOptions o;
  o.dir = store->bots_file().parent_path();
  o.secrets = store_;
  o.clock = &clock_;
  bots::BotManager elsewhere(o);
  elsewhere.update_bot(bot.id, {.name = "Upload shorts 2", .schedule_enabled = true, .schedule_type = "interval",
                                .schedule_interval_minutes = 5});
  QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
  const int row = row_of("Upload shorts 2");
  ASSERT_GE(row, 0);
  EXPECT_EQ(v.table()->item(row, 2)->text(), "Every 5m");
  QTest::mouseClick(v.row_button(bot.id, "edit"), Qt::LeftButton);
  QPointer<SaveBotDialog> dialog = open_dialog<SaveBotDialog>(&v, "SaveBotDialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->name_field()->text(), "Upload shorts 2");
  EXPECT_TRUE(dialog->schedule_switch()->isChecked());
  EXPECT_EQ(dialog->minutes_field()->text(), "5");
  dialog->close();
}

TEST_F(MyBotsTest, AValueBothChangedIsAskedAboutAndTheUserKeepsTheirsOrTakesTheFiles) {
  for (const bool keep_mine : {true, false}) {
    SCOPED_TRACE(keep_mine ? "keep mine" : "take the file's");
    open_store();
    auto bot = store->create_bot("Upload shorts", greeting_document(out_file()));
    bots::BotManagerOptions o;
    o.dir = store->bots_file().parent_path();
    o.secrets = store_;
    o.clock = &clock_;
    bots::BotManager elsewhere(o);
    QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()), bot.id);
    elsewhere.update_bot(bot.id, {.name = "Upload shorts 2", .description = "theirs"});
    dialog->name_field()->setText("Upload shorts (mine)");
    dialog->type_box()->setCurrentIndex(dialog->type_box()->findData("Upload"));
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    QDialog* question = nullptr;
    WAIT_UNTIL(!dialog || (question = open_dialog<QDialog>(dialog, "editConflict")));
    ASSERT_TRUE(question) << "saved over the other writer's name without asking";
    EXPECT_TRUE(question->findChild<QLabel*>("conflictText")->text().contains("Bot Name"));
    EXPECT_FALSE(question->findChild<QLabel*>("conflictText")->text().contains("Description"));
    // Nothing is written while the user decides.
    EXPECT_EQ(file_record(store->bots_file(), bot.id)->at("name"), "Upload shorts 2");
    QTest::mouseClick(question->findChild<QPushButton*>(keep_mine ? "keepMine" : "takeTheirs"), Qt::LeftButton);
    WAIT_UNTIL(!dialog);
    const Json now = *file_record(store->bots_file(), bot.id);
    EXPECT_EQ(now["name"], keep_mine ? "Upload shorts (mine)" : "Upload shorts 2");
    EXPECT_EQ(now["description"], "theirs");
    EXPECT_EQ(now["type"], "Upload");
  }
}

// The question sits over the fields it asks about: it shows, for each member asked about,
// the user's value and the file's, under headings in the screen's language.
TEST_F(MyBotsTest, TheConflictQuestionShowsBothValuesOfEachMember) {
  struct Case {
    const char* language;
    QString yours, theirs;
  };
  for (const Case& c : {Case{"en", "Yours", "In the file"}, Case{"vi", "Của bạn", "Trong tệp"}}) {
    SCOPED_TRACE(c.language);
    i18n::set_language(c.language);
    open_store();
    auto bot = store->create_bot("Upload shorts", greeting_document(out_file()),
                                 {.schedule_type = "interval", .schedule_interval_minutes = 30});
    auto elsewhere = another_studio();
    QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()), bot.id);
    elsewhere->update_bot(bot.id, {.name = "Upload shorts 2", .description = "theirs", .schedule_interval_minutes = 45});
    dialog->name_field()->setText("Upload shorts (mine)");
    dialog->minutes_field()->setText("10");
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    QDialog* question = nullptr;
    WAIT_UNTIL(!dialog || (question = open_dialog<QDialog>(dialog, "editConflict")));
    ASSERT_TRUE(question);
    auto value = [&](const char* side, const char* member) {
      auto* l = question->findChild<QLabel*>(QStringLiteral("%1:%2").arg(QLatin1String(side), QLatin1String(member)));
      return l ? l->text() : QStringLiteral("(none)");
    };
    EXPECT_EQ(value("conflictMine", "name"), "Upload shorts (mine)");
    EXPECT_EQ(value("conflictFile", "name"), "Upload shorts 2");
    EXPECT_EQ(value("conflictMine", "schedule_interval_minutes"), "10");
    EXPECT_EQ(value("conflictFile", "schedule_interval_minutes"), "45");
    EXPECT_EQ(value("conflictFile", "description"), "(none)") << "the user left the description: not asked";
    QStringList texts;
    for (auto* l : question->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains(c.yours)) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(c.theirs)) << texts.join(" | ").toStdString();
    question->reject();
    dialog->close();
  }
  i18n::set_language("en");
}

// After "Take the file's" or "Keep mine" the dialog compared the fields with the file's
// values as written, not as its fields read them back: a description with Windows line
// ends (each "\r\n" reads back as two line breaks) or a name with spaces around it went
// into the file as a change the user never made.
TEST_F(MyBotsTest, AfterAConflictOnlyWhatTheUserChangedIsWritten) {
  for (const bool keep_mine : {true, false}) {
    SCOPED_TRACE(keep_mine ? "keep mine" : "take the file's");
    open_store();
    auto bot = store->create_bot("  Đăng video ngắn  ", greeting_document(out_file()),
                                 {.description = "dòng một\r\ndòng hai"});
    auto elsewhere = another_studio();
    QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()), bot.id);
    elsewhere->update_bot(bot.id, {.bot_type = "Marketing"});
    dialog->type_box()->setCurrentIndex(dialog->type_box()->findData("Upload"));
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    QDialog* question = nullptr;
    WAIT_UNTIL(!dialog || (question = open_dialog<QDialog>(dialog, "editConflict")));
    ASSERT_TRUE(question);
    QTest::mouseClick(question->findChild<QPushButton*>(keep_mine ? "keepMine" : "takeTheirs"), Qt::LeftButton);
    WAIT_UNTIL(!dialog);
    const Json now = *file_record(store->bots_file(), bot.id);
    EXPECT_EQ(now["type"], keep_mine ? "Upload" : "Marketing");
    EXPECT_EQ(now["name"], "  Đăng video ngắn  ");
    EXPECT_EQ(now["description"], "dòng một\r\ndòng hai");
  }
}

// A row of a bot another writer removed: Edit, Open and Delete did nothing at all and the
// row stayed (Run already refreshed the list). The list shows what the file holds then.
TEST_F(MyBotsTest, AnActionOnABotRemovedElsewhereDropsItsRow) {
  for (const char* action : {"edit", "load", "delete"}) {
    SCOPED_TRACE(action);
    view.reset();
    std::filesystem::remove(store->bots_file());
    open_store();
    auto gone = store->create_bot("Gone elsewhere", greeting_document(out_file()));
    store->create_bot("Stays", greeting_document(out_file()));
    auto& v = open_view();
    ASSERT_GE(row_of("Gone elsewhere"), 0);
    another_studio()->delete_bot(gone.id);
    QTest::mouseClick(v.row_button(gone.id, action), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_LT(row_of("Gone elsewhere"), 0);
    EXPECT_GE(row_of("Stays"), 0);
  }
}

// The summaries a history holds were stored in English, by this build or an older one; the
// history reads them in the screen's language, and a summary it does not know as it was written.
TEST_F(MyBotsTest, StoredRunSummariesReadInTheScreensLanguage) {
  const auto bot = store->create_bot("Kept", greeting_document(out_file()));
  const std::vector<std::pair<bots::ExecutionStatus, std::string>> stored = {
      {bots::ExecutionStatus::Failed, "Interrupted: the studio closed before the run finished"},
      {bots::ExecutionStatus::Cancelled, "Workflow was cancelled: the studio was closed"},
      {bots::ExecutionStatus::Completed, "Workflow executed successfully"},
      {bots::ExecutionStatus::Cancelled, "Workflow was cancelled by user"},
      {bots::ExecutionStatus::Failed, "Workflow failed with errors"},
      {bots::ExecutionStatus::Completed, "Workflow completed with 2 failed node(s)"},
      {bots::ExecutionStatus::Failed, "Pre-run check failed: Sheet 'Tháng 12' not found"},
      {bots::ExecutionStatus::Completed, "Done by hand: 3 clips"},
      {bots::ExecutionStatus::Completed, ""},
  };
  for (const auto& [status, summary] : stored) {
    auto run = store->record_execution_start(bot.id);
    store->record_execution_finish(run.id, status, {}, summary, summary.find("2 failed") != std::string::npos ? 2 : 0);
  }
  struct Case {
    const char* language;
    QSize size;
    QStringList shown;  // in the order stored
    QString failures_status;  // the status of the run with failed nodes
  };
  const Case cases[] = {
      {"en",
       {1280, 800},
       {"Interrupted: the studio closed before the run finished", "Workflow was cancelled: the studio was closed",
        "Workflow executed successfully", "Workflow was cancelled by user", "Workflow failed with errors",
        "Workflow completed with 2 failed node(s)", "Pre-run check failed: Sheet 'Tháng 12' not found",
        "Done by hand: 3 clips", "No summary"},
       "Completed with 2 failed node(s)"},
      {"vi",
       {1000, 700},
       {"Bị gián đoạn: studio đã đóng trước khi lần chạy kết thúc", "Quy trình đã bị hủy: studio đã đóng",
        "Quy trình đã chạy thành công", "Quy trình đã bị người dùng hủy", "Quy trình thất bại do lỗi",
        "Quy trình hoàn tất với 2 nút bị lỗi", "Kiểm tra trước khi chạy thất bại: Sheet 'Tháng 12' not found",
        "Done by hand: 3 clips", "Không có tóm tắt"},
       "Hoàn tất với 2 nút bị lỗi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    i18n::set_language(c.language);
    view.reset();
    auto& v = open_view();
    for (const QSize size : {c.size, QSize(2280 - c.size.width(), 1500 - c.size.height())}) {
      v.resize(size);
      QTest::mouseClick(v.row_button(bot.id, "history"), Qt::LeftButton);
      auto* history = open_dialog<QDialog>(&v, "historyDialog");
      ASSERT_TRUE(history);
      auto* runs = history->findChild<QTableWidget*>("historyTable");
      ASSERT_TRUE(runs);
      QStringList shown;
      for (int row = runs->rowCount() - 1; row >= 0; --row) shown << runs->item(row, 3)->text();
      EXPECT_EQ(shown.join('\n').toStdString(), c.shown.join('\n').toStdString());
      ASSERT_EQ(runs->rowCount(), 9);
      EXPECT_EQ(runs->item(3, 2)->text().toStdString(), c.failures_status.toStdString());
      if (c.language == std::string("vi") && size == c.size) {
        // Switched back while the history is open: the summaries follow.
        i18n::set_language("en");
        retranslate_application();
        EXPECT_EQ(runs->item(8, 3)->text(), "Interrupted: the studio closed before the run finished");
        EXPECT_EQ(runs->item(3, 3)->text(), "Workflow completed with 2 failed node(s)");
        i18n::set_language("vi");
        retranslate_application();
        EXPECT_EQ(runs->item(8, 3)->text(), QString::fromUtf8("Bị gián đoạn: studio đã đóng trước khi lần chạy kết thúc"));
      }
      history->close();
      QApplication::processEvents();
    }
  }
  i18n::set_language("en");
}

// A scheduled run refused under Vietnamese because its risky nodes were never reviewed: the
// record keeps the English text (as every record does), and the history reads it whole in
// the language of the screen, also after a switch.
TEST_F(MyBotsTest, ARefusedScheduledRunIsRecordedInEnglishAndReadInTheScreensLanguage) {
  const auto bot = store->create_bot("Unreviewed", greeting_document(out_file()),
                                     bots::BotValues{.schedule_enabled = true});
  ASSERT_TRUE(i18n::set_language("vi"));
  EXPECT_EQ(service->start_scheduled(bot.id).outcome, bots::StartOutcome::NotReviewed);
  service->wait_idle();
  const auto history = store->get_bot_history(bot.id);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].result_summary,
            "Pre-run check failed: The bot runs code, commands or outside requests that were not reviewed; "
            "run it once from My Bots to review them");
  struct Case {
    const char* language;
    const char* shown;
  };
  const Case cases[] = {
      {"vi",
       "Kiểm tra trước khi chạy thất bại: Bot chạy mã, lệnh hoặc yêu cầu ra bên ngoài chưa được xem xét; hãy chạy "
       "nó một lần từ Bot của tôi để xem xét"},
      {"en",
       "Pre-run check failed: The bot runs code, commands or outside requests that were not reviewed; run it once "
       "from My Bots to review them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_TRUE(i18n::set_language(c.language));
    view.reset();
    auto& v = open_view();
    QTest::mouseClick(v.row_button(bot.id, "history"), Qt::LeftButton);
    auto* dialog = open_dialog<QDialog>(&v, "historyDialog");
    ASSERT_TRUE(dialog);
    auto* runs = dialog->findChild<QTableWidget*>("historyTable");
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->rowCount(), 1);
    EXPECT_EQ(runs->item(0, 3)->text().toStdString(), c.shown);
    dialog->close();
    QApplication::processEvents();
  }
  i18n::set_language("en");
}

// The language switched while a run logs: each line after the switch, the node it names
// included, is in the new language; the lines before it stay as they were written.
TEST_F(MyBotsTest, ALanguageSwitchMidRunNamesTheNodesInTheNewLanguage) {
  const auto registry = calderix::workflow::node_types();
  const auto& manual = *registry->find("manual_input");
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {{"en", "vi"}, {"vi", "en"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    ASSERT_TRUE(i18n::set_language(c.to));
    const std::string after = calderix::workflow::translated_name(manual);
    ASSERT_TRUE(i18n::set_language(c.from));
    const std::string before = calderix::workflow::translated_name(manual);
    ASSERT_NE(before, after);
    gate_ = std::make_unique<Gate>();
    gate_slot() = gate_.get();
    const auto bot = store->create_bot(std::string("Switch ") + c.to, greeting_document(out_file(), true));
    ASSERT_EQ(service->start(bot.id).outcome, bots::StartOutcome::Started);
    gate_->wait_entered();
    ASSERT_TRUE(i18n::set_language(c.to));
    gate_->release();
    service->wait_idle();
    std::string all;
    bool named_after = false;
    const auto state = service->state(bot.id);
    ASSERT_TRUE(state);
    for (const auto& l : state->lines) {
      all += l.text + "\n";
      if (l.text.find("▶️ " + after + ": ") != std::string::npos) named_after = true;
      EXPECT_EQ(l.text.find("▶️ " + before + ": "), std::string::npos) << all;
    }
    EXPECT_TRUE(named_after) << all;
  }
  i18n::set_language("en");
}

// Nodes a run could not order (a cycle, and what is behind it) are listed in the log under
// Vietnamese by the names their cards show, each with its id; the record keeps English names.
TEST_F(MyBotsTest, NodesLeftOutOfACycleAreListedByTheirCardsNames) {
  auto types = types_with_gate();
  auto a = types->create("text_template");
  auto b = types->create("text_template");
  b->label = "Lời chào";
  Json doc = {{"nodes", Json::array({a->to_dict(), b->to_dict()})},
              {"connections", Json::array({calderix::testing::wire(*a, "result", *b, "var1"),
                                           calderix::testing::wire(*b, "result", *a, "var1")})}};
  const auto bot = store->create_bot("Cycle", doc);
  ASSERT_TRUE(i18n::set_language("vi"));
  const std::string template_name = calderix::workflow::translated_name(*calderix::workflow::node_types()->find("text_template"));
  ASSERT_EQ(service->start(bot.id).outcome, bots::StartOutcome::Started);
  service->wait_idle();
  const auto state = service->state(bot.id);
  ASSERT_TRUE(state);
  std::string all;
  for (const auto& l : state->lines) all += l.text + "\n";
  EXPECT_NE(all.find(template_name + " (" + a->id + "), Lời chào (" + b->id + ")"), std::string::npos) << all;
  EXPECT_EQ(all.find("Text Template"), std::string::npos) << all;
  i18n::set_language("en");
}

// Under Vietnamese the schedule's minutes and the history's title and headings leave nothing
// in English, in the smallest window and the usual one.
TEST_F(MyBotsTest, TheScheduleAndTheHistoryLeaveNoEnglishUnderVietnamese) {
  const auto bot = store->create_bot("Kept", greeting_document(out_file()),
                                     bots::BotValues{.schedule_enabled = true, .schedule_type = "interval",
                                                     .schedule_interval_minutes = 45});
  auto run = store->record_execution_start(bot.id);
  store->record_execution_finish(run.id, bots::ExecutionStatus::Completed, {}, "Workflow executed successfully");
  ASSERT_TRUE(i18n::set_language("vi"));
  for (const QSize size : {QSize(1000, 700), QSize(1280, 800)}) {
    SCOPED_TRACE(size.width());
    QPointer<SaveBotDialog> dialog = save_dialog(greeting_document(out_file()));
    host_->resize(size);
    dialog->schedule_switch()->setChecked(true);
    dialog->recurrence_box()->setCurrentIndex(dialog->recurrence_box()->findData("interval"));
    auto* suffix = dialog->findChild<QLabel*>("minutesSuffix");
    ASSERT_TRUE(suffix);
    EXPECT_TRUE(suffix->isVisibleTo(dialog));
    EXPECT_EQ(suffix->text(), QString::fromUtf8("phút"));
    EXPECT_EQ(testing_support::english_left(dialog), "");
    dialog->close();

    view.reset();
    auto& v = open_view();
    v.resize(size);
    QTest::mouseClick(v.row_button(bot.id, "history"), Qt::LeftButton);
    auto* history = open_dialog<QDialog>(&v, "historyDialog");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->windowTitle(), QString::fromUtf8("📊 Lịch sử chạy: Kept"));
    EXPECT_EQ(testing_support::english_left(history), "");
    history->close();
  }
  i18n::set_language("en");
}

// A bot run under Vietnamese, as the log shows it from its start through each node to its end
// (completed, with a failed node, stopped): the run's own lines are in the screen's language
// and name each node as its card does; what a node itself says (its error) stays as it is.
TEST_F(MyBotsTest, ARunsLogUnderVietnameseSaysTheRunsOwnLinesInTheScreensLanguage) {
  const auto blocker = dir_.path() / "blocker";
  std::ofstream(blocker) << "a file where a folder would be";
  struct Case {
    const char* what;
    calderix::testing::GateJson document;
    bool stop;
    const char* end;  // the run's last line, as written in English
  };
  const Case cases[] = {
      {"completed", greeting_document(out_file()), false, "🎉 Execution completed successfully!"},
      {"one node failing", greeting_document(blocker / "in" / "out.txt"), false, "⚠️ Execution completed with 1 failed node(s)"},
      {"stopped", greeting_document(out_file(), true), true, "⏹ Workflow cancelled"},
  };
  // The run's own texts in English, whole or in part, and the names of the nodes it runs.
  const QStringList english = {"Starting:", "No description", "Loaded ", "Execution started...", "Status:",
                               "Starting workflow", "Executing node", "Executing:", "Output:", "Workflow Engine",
                               "Workflow finished", "completed successfully", "failed node", "Workflow cancelled",
                               "cancelled by user", "Stopping", "Execution stopped", "Manual Input", "Text Template",
                               "Write Text to File"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    i18n::set_language("en");
    const auto bot = store->create_bot(std::string("Bot ") + c.what, c.document);
    ASSERT_TRUE(i18n::set_language("vi"));
    view.reset();
    auto& v = open_view();
    QTest::mouseClick(v.row_button(bot.id, "run"), Qt::LeftButton);
    if (c.stop) {
      WAIT_UNTIL(gate_->is_entered());
      WAIT_UNTIL(v.row_button(bot.id, "stop"));
      QTest::mouseClick(v.row_button(bot.id, "stop"), Qt::LeftButton);
      gate_->release();
    }
    service->wait_idle();
    WAIT_UNTIL(v.row_button(bot.id, "run"));
    WAIT_UNTIL(v.log_lines().size() >= 6);
    const QString log = v.log_lines().join('\n');
    for (const QString& e : english) EXPECT_FALSE(log.contains(e)) << e.toStdString() << " in\n" << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromUtf8(c.end))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("workflow."))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("myBots."))) << log.toStdString();
    // Each node the run reached is named as its card names it.
    const auto registry = calderix::workflow::node_types();
    if (!c.stop) {
      EXPECT_TRUE(log.contains(qstr(calderix::workflow::translated_name(*registry->find("manual_input"))))) << log.toStdString();
    }
    EXPECT_TRUE(log.contains(QStringLiteral("Bot ") + c.what)) << log.toStdString();
    // A failed node's end is never told with the mark of success.
    for (const QString& line : v.log_lines())
      if (line.contains(QStringLiteral("nút bị lỗi"))) {
        EXPECT_FALSE(line.contains(QStringLiteral("✅"))) << line.toStdString();
      }
  }
  i18n::set_language("en");
}


// What a row in view shows, looked at as the user sees it: its own bot's widgets placed on
// the row, the name on the lines its width takes (the row as high), and the name and
// description cut as a label made afresh at that width and font cuts them.
struct RowsInView {
  QTableWidget* table;
  std::vector<bots::Bot> bots;
  std::vector<int> rows() const {
    std::vector<int> in_view;
    const QRect port = table->viewport()->rect();
    for (int r = 0; r < table->rowCount(); ++r)
      if (table->visualRect(table->model()->index(r, 0)).intersects(port)) in_view.push_back(r);
    return in_view;
  }
  // Why a row in view is not shown as its own yet; empty when all are.
  std::string missing() const {
    for (int r : rows()) {
      auto* cell = table->cellWidget(r, 0);
      const QRect place = table->visualRect(table->model()->index(r, 0));
      if (!cell) return "row " + std::to_string(r) + " has no widgets";
      if (!cell->isVisible()) return "row " + std::to_string(r) + " hidden";
      if (!place.contains(cell->geometry().center()))
        return "row " + std::to_string(r) + " at y " + std::to_string(cell->geometry().y()) + " h " +
               std::to_string(cell->geometry().height()) + ", its place y " + std::to_string(place.y()) + " h " +
               std::to_string(place.height());
      if (!table->cellWidget(r, 5)) return "row " + std::to_string(r) + " has no actions";
    }
    return {};
  }
  bool built() const { return missing().empty(); }
  static QString fresh(const ElidedLabel* label) {
    ElidedLabel again(label->full_text());
    again.setFont(label->font());
    again.setContentsMargins(label->contentsMargins());
    again.resize(label->size());
    return again.shown_text();
  }
  // The name's lines at `width`, measured anew.
  static QString fresh_lines(const ElidedLabel* name, int width) {
    const QFontMetrics fm(name->font());
    const QString full = name->full_text();
    if (fm.horizontalAdvance(full) <= width) return full;
    int cut = -1;
    for (int at = full.indexOf(QLatin1Char(' ')); at > 0; at = full.indexOf(QLatin1Char(' '), at + 1)) {
      if (fm.horizontalAdvance(full.left(at)) > width) break;
      cut = at;
    }
    if (cut < 0) return fm.elidedText(full, Qt::ElideRight, width);
    return full.left(cut) + QLatin1Char('\n') + fm.elidedText(full.mid(cut + 1), Qt::ElideRight, width);
  }
  void check() const {
    const auto in_view = rows();
    ASSERT_FALSE(in_view.empty());
    for (int r : in_view) {
      SCOPED_TRACE("row " + std::to_string(r));
      const auto& bot = bots.at(static_cast<std::size_t>(r));
      auto* cell = table->cellWidget(r, 0);
      ASSERT_TRUE(cell);
      auto* name = cell->findChild<ElidedLabel*>("botName");
      ASSERT_TRUE(name);
      EXPECT_EQ(name->full_text(), qstr(bot.name));
      const auto labels = cell->findChildren<ElidedLabel*>();
      ASSERT_EQ(labels.size(), 2);
      EXPECT_EQ(labels.at(1)->full_text(), bot.description.empty() ? tr_text("myBots.table.noDescription", "No description")
                                                                    : qstr(bot.description));
      const QMargins m = cell->layout()->contentsMargins();
      const QString lines = fresh_lines(name, table->columnWidth(0) - m.left() - m.right());
      EXPECT_EQ(name->property("shownText").toString(), lines);
      const bool two = lines.contains(QLatin1Char('\n'));
      EXPECT_EQ(name->height(), name->fontMetrics().height() * (two ? 2 : 1));
      if (!two) {
        EXPECT_EQ(name->shown_text(), fresh(name));
      }
      EXPECT_EQ(labels.at(1)->shown_text(), fresh(labels.at(1)));
      EXPECT_TRUE(table->cellWidget(r, 5)->findChild<QToolButton*>(QStringLiteral("run:") + qstr(bot.id)) ||
                  table->cellWidget(r, 5)->findChild<QToolButton*>(QStringLiteral("stop:") + qstr(bot.id)));
    }
    // Rows of one height with names of one line, of two with names of two.
    std::set<int> heights;
    for (int r : in_view) heights.insert(table->rowHeight(r));
    EXPECT_LE(heights.size(), 2u);
  }
};

std::string long_name(int i) {
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0: return "Upload the weekly shorts of the cooking channel with subtitles in two languages " + n;
    case 1: return "Tải lên video ngắn hàng tuần của kênh nấu ăn với phụ đề hai thứ tiếng số " + n;
    case 2: return "🎬🍜 Shorts 🎞️✨ every 🌙 night 🚀🔥 for the 🎉 channel 🎬🍜🎞️✨🌙🚀🔥🎉 " + n;
    default: return "UploadTheWeeklyShortsOfTheCookingChannelWithSubtitlesInTwoLanguagesAndNoSpaces" + n;
  }
}

// A window dragged in many steps and back over 3,000 long names, at the top, the middle and
// the end of the list, under both languages; names and descriptions another writer changed
// (grown to two lines, cut to one), bots deleted and the list shrunk below the view, then
// Refresh: every row in view shows its own bot as it is now, and Run runs that bot.
TEST_F(MyBotsTest, RowsInViewShowTheirBotAsItIsThroughDragsEditsAndRefresh) {
  Json list = Json::array();
  for (int i = 0; i < 3000; ++i)
    list.push_back(bots::Bot(long_name(i), greeting_document(out_file()),
                             bots::BotValues{.description = i % 3 ? "Made for the channel's " + long_name(i) : ""})
                       .to_dict());
  calderix::testing::write_file(store->bots_file(), list.dump());
  open_store();
  auto& v = open_view();
  v.resize(1000, 700);
  QApplication::processEvents();
  RowsInView seen{v.table(), store->get_all_bots()};
  auto* table = v.table();
  ASSERT_EQ(table->rowCount(), 3000);
  auto* bar = table->verticalScrollBar();
  auto wait_built = [&](std::function<bool()> also = [] { return true; }) {
    if (!QTest::qWaitFor([&] { return also() && seen.built(); }, 10000)) FAIL() << seen.missing();
  };
  auto drag = [&] {
    std::vector<int> widths;
    for (int w = 1000; w <= 1900; w += 150) widths.push_back(w);
    for (int w = 1900; w >= 900; w -= 200) widths.push_back(w);
    widths.push_back(1000);
    for (int w : widths) {
      SCOPED_TRACE("width " + std::to_string(w));
      v.resize(w, 700 + (w % 3) * 40);
      QApplication::processEvents();
      wait_built();
      seen.check();
    }
  };
  auto scroll_to = [&](int at) {
    bar->setValue(at < 0 ? bar->maximum() : at);
    QApplication::processEvents();
    wait_built();
    seen.check();
  };
  auto refresh = [&] {
    QTest::mouseClick(v.findChild<QPushButton*>("refreshBots"), Qt::LeftButton);
    seen.bots = store->get_all_bots();
    wait_built([&] { return table->rowCount() == static_cast<int>(seen.bots.size()); });
    seen.check();
  };
  struct Place {
    const char* where;
    int at;  // the scroll bar's value; -1 the end
  } places[] = {{"top", 0}, {"middle", 1500}, {"end", -1}};
  for (const char* lang : {"en", "vi"}) {
    i18n::set_language(lang);
    retranslate_application();
    QApplication::processEvents();
    for (const auto& p : places) {
      SCOPED_TRACE(std::string(lang) + " " + p.where);
      scroll_to(p.at);
      drag();
    }
  }
  i18n::set_language("en");
  retranslate_application();
  QApplication::processEvents();

  // Another writer edits the rows in view: long names cut short, short ones made long, a
  // description changed; then deletes every other bot. Refresh at the end of the list.
  scroll_to(-1);
  auto edit_file = [&](auto change) {
    Json doc = Json::parse(slurp(store->bots_file()));
    Json kept = Json::array();
    for (std::size_t i = 0; i < doc.size(); ++i)
      if (change(doc[i], i)) kept.push_back(doc[i]);
    calderix::testing::write_file(store->bots_file(), kept.dump());
  };
  const auto in_view = seen.rows();
  edit_file([&](Json& r, std::size_t i) {
    if (std::find(in_view.begin(), in_view.end(), static_cast<int>(i)) != in_view.end()) {
      r["name"] = i % 2 ? std::string("Short ") + std::to_string(i) : long_name(static_cast<int>(i)) + " " + long_name(2);
      r["description"] = "Changed by hand " + std::to_string(i);
    }
    return true;
  });
  refresh();
  drag();
  edit_file([](Json&, std::size_t i) { return i % 2 == 0; });
  refresh();
  scroll_to(-1);
  drag();
  // Shrunk below the view: a handful of bots, the view at its end before.
  edit_file([](Json&, std::size_t i) { return i < 5; });
  refresh();
  drag();

  // Deleted from the screen, the row in view at the end of the list.
  list = Json::parse(slurp(store->bots_file()));
  for (int i = 0; i < 400; ++i)
    list.push_back(bots::Bot(long_name(i + 7), greeting_document(out_file()), bots::BotValues{}).to_dict());
  calderix::testing::write_file(store->bots_file(), list.dump());
  refresh();
  scroll_to(-1);
  const auto gone = seen.bots.at(static_cast<std::size_t>(seen.rows().back()));
  QTest::mouseClick(v.row_button(gone.id, "delete"), Qt::LeftButton);
  auto* ask = open_dialog<QDialog>(&v, "deleteDialog");
  ASSERT_TRUE(ask);
  QTest::mouseClick(ask->findChild<QPushButton*>("confirmDelete"), Qt::LeftButton);
  seen.bots = store->get_all_bots();
  wait_built([&] { return table->rowCount() == static_cast<int>(seen.bots.size()); });
  seen.check();
  drag();

  // Run on a row in the middle of the view runs that bot.
  scroll_to(bar->maximum() / 2);
  const auto rows = seen.rows();
  const auto chosen = seen.bots.at(static_cast<std::size_t>(rows.at(rows.size() / 2)));
  auto* run = table->cellWidget(rows.at(rows.size() / 2), 5)->findChild<QToolButton*>(QStringLiteral("run:") + qstr(chosen.id));
  ASSERT_TRUE(run);
  QTest::mouseClick(run, Qt::LeftButton);
  service->wait_idle();
  WAIT_UNTIL(v.viewing_bot_id() == chosen.id);
  EXPECT_EQ(service->bots_with_state(), std::vector<std::string>{chosen.id});
  EXPECT_EQ(store->get_bot_history(chosen.id).size(), 1u);
}

}  // namespace
}  // namespace calderix::ui
