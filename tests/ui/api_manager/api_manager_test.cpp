// The API Manager against the real local API on a test port: the status follows a probe and
// the server button the manager, stop and start, port changes (free, taken, refused), the
// inline testers of a GET and a POST route, the cURL text run through sh, the log's masking,
// and a catalogue that is exactly the router's table.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "core/api/api_server.h"
#include "core/api/port_file.h"
#include "core/util/http_client.h"
#include "core/i18n.h"
#include "ui/api_manager/api_catalogue.h"
#include "ui/api_manager/api_manager_view.h"
#include "ui/components/theme.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace am = api_manager;

class ApiManagerTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_TRUE(api::set_api_port(closed_port()));
  }
  void TearDown() override {
    view_.reset();
    api::api_server_manager().shutdown();
    ShellTest::TearDown();
  }
  ApiManagerView& make_view(QString user = "ana") {
    ApiManagerView::Options o;
    o.probe_interval = std::chrono::milliseconds(100);
    o.open_url = [this](const QString& u) { opened_.push_back(u); };
    view_ = std::make_unique<ApiManagerView>(nullptr, user, o);
    view_->resize(1280, 800);
    view_->show();
    return *view_;
  }
  void settle_requests() { WAIT_UNTIL(view_->pending_requests() == 0 && !view_->is_loading()); }
  QString text_of(const char* name) { return view_->findChild<QLabel*>(name)->text(); }
  QPushButton* server_button() { return view_->findChild<QPushButton*>("serverButton"); }
  QWidget* panel(int index) { return view_->findChild<QWidget*>(QStringLiteral("endpointPanel%1").arg(index)); }
  int index_of(const std::string& method, const std::string& path) {
    const auto& c = view_->catalogue();
    for (size_t i = 0; i < c.size(); ++i)
      if (c[i].method == method && c[i].path == path) return static_cast<int>(i);
    ADD_FAILURE() << "no catalogue entry " << method << " " << path;
    return 0;
  }
  // Opens the panel and presses its Send, then waits for the answer.
  void send_inline(int index) {
    view_->open_panel(index);
    QTest::mouseClick(panel(index)->findChild<QPushButton*>("sendButton"), Qt::LeftButton);
    settle_requests();
  }
  std::unique_ptr<ApiManagerView> view_;
  std::vector<QString> opened_;
};

TEST_F(ApiManagerTest, CatalogueIsExactlyTheRoutersTable) {
  auto& v = make_view();
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& r : api::api_app().router().routes()) {
    if (!r.documented) continue;
    std::string path = r.spec.path;
    if (auto colon = path.find(":path}"); colon != std::string::npos) path.erase(colon, 5);
    table.emplace_back(r.spec.method, path);
  }
  ASSERT_EQ(v.catalogue().size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(v.catalogue()[i].method, table[i].first);
    EXPECT_EQ(v.catalogue()[i].path, table[i].second);
    ASSERT_TRUE(panel(static_cast<int>(i))) << i;
    EXPECT_EQ(panel(static_cast<int>(i))->findChild<QLabel*>("panelPath")->text().toStdString(), table[i].second);
  }
  // Every entry is offered by the API Tester too, in the same order.
  auto* selector = v.findChild<QComboBox*>("endpointSelector");
  ASSERT_EQ(selector->count(), static_cast<int>(table.size()));
  EXPECT_EQ(selector->itemText(0).toStdString(), table[0].first + " " + table[0].second);
  // Groups: the known ones in their order whatever the table's order, others after them.
  std::vector<am::CatalogueEntry> mixed(3);
  mixed[0].group = "Zeta";
  mixed[1].group = "Browser";
  mixed[2].group = "Health";
  EXPECT_EQ(am::catalogue_groups(mixed), (std::vector<std::string>{"Health", "Browser", "Zeta"}));
  EXPECT_EQ(am::group_label("Health"), "🏥 Health");
  EXPECT_EQ(am::group_label("Zeta"), "Zeta");
  // A body route carries a sample made from its model; the user name fills username fields.
  const auto& cell = v.catalogue()[index_of("POST", "/api/v1/sheets/{sheet_id}/cell")];
  ASSERT_TRUE(cell.body);
  EXPECT_EQ(cell.body->value("sheetName", ""), "Sheet1");
  EXPECT_TRUE(cell.body->contains("rowValue"));
  EXPECT_EQ(cell.params, std::vector<std::string>{"sheet_id"});
  // Testers are made when first opened, by a click on the header.
  const int ids = index_of("GET", "/api/v1/sheets/ids");
  EXPECT_FALSE(panel(ids)->findChild<QLineEdit*>("query_username"));
  QTest::mouseClick(panel(ids)->findChild<QWidget*>("panelHeader"), Qt::LeftButton);
  auto* user_field = panel(ids)->findChild<QLineEdit*>("query_username");
  ASSERT_TRUE(user_field);
  EXPECT_EQ(user_field->text(), "ana");
}

// A route note is written in English beside its route; the Vietnamese file must carry each
// one too, or a new route shows English under Vietnamese.
TEST_F(ApiManagerTest, EveryRouteNoteHasAVietnameseText) {
  i18n::set_language("vi");
  int notes = 0;
  for (const auto& e : am::build_catalogue(api::api_app().router())) {
    if (e.note_default.empty()) continue;
    ++notes;
    const std::string vi = i18n::t(e.note_key);
    EXPECT_NE(vi, e.note_key) << e.note_key << " is missing from vi.json";
    EXPECT_NE(vi, e.note_default) << e.note_key;
  }
  i18n::set_language("en");
  EXPECT_GT(notes, 20);
  EXPECT_EQ(i18n::t("apiNotes.listExcelFiles", "The registered local workbooks."), "The registered local workbooks.");
}

TEST_F(ApiManagerTest, StatusStopStartFollowTheServer) {
  auto& v = make_view();
  v.check_server_status();
  settle_requests();
  EXPECT_EQ(text_of("statusValue"), "Stopped");
  EXPECT_EQ(server_button()->text(), "Start Server");

  // Start from the screen: the probe turns it Running and the button offers Stop.
  QTest::mouseClick(server_button(), Qt::LeftButton);
  EXPECT_FALSE(server_button()->isEnabled());
  EXPECT_EQ(server_button()->text(), "Starting...");
  settle_requests();
  EXPECT_TRUE(api::api_server_manager().is_running());
  EXPECT_TRUE(v.is_server_running());
  EXPECT_EQ(text_of("statusValue"), "Running");
  EXPECT_EQ(server_button()->text(), "Stop Server");
  EXPECT_EQ(text_of("portValue").toInt(), api::get_api_port());
  EXPECT_EQ(text_of("baseUrlValue"), QStringLiteral("http://127.0.0.1:%1").arg(api::get_api_port()));

  QTest::mouseClick(server_button(), Qt::LeftButton);
  EXPECT_EQ(server_button()->text(), "Stopping...");
  settle_requests();
  EXPECT_FALSE(api::api_server_manager().is_running());
  EXPECT_EQ(text_of("statusValue"), "Stopped");
  EXPECT_EQ(server_button()->text(), "Start Server");

  QTest::mouseClick(server_button(), Qt::LeftButton);
  settle_requests();
  EXPECT_EQ(text_of("statusValue"), "Running");

  // The docs open on the configured port.
  v.findChild<QWidget*>("linksCard")->findChildren<QPushButton*>().at(0)->click();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], ApiManagerView::base_url() + "/api/v1/docs");
}

TEST_F(ApiManagerTest, PortChangesAreCheckedAndAFailureIsNeverShownAsDone) {
  auto& v = make_view();
  const int before = api::get_api_port();
  FakeServer taken;
  const int taken_port = std::stoi(taken.base_url().substr(taken.base_url().rfind(':') + 1));
  struct Case {
    QString text;
    QString error_starts;
  } refused[] = {
      {"abc", "Please enter a valid port number"},
      {"80", "Port must be between 1024 and 65535"},
      {"65536", "Port must be between 1024 and 65535"},
      {QString::number(taken_port), QStringLiteral("Port %1 is already in use").arg(taken_port)},
  };
  for (const auto& c : refused) {
    QString error = v.save_port(c.text);
    EXPECT_TRUE(error.startsWith(c.error_starts)) << c.text.toStdString() << ": " << error.toStdString();
    EXPECT_EQ(api::get_api_port(), before);
  }

  // Through the dialog: a free port is written and shown at once.
  const int free_port = closed_port();
  v.open_port_dialog();
  auto* dialog = v.findChild<QDialog*>("portDialog");
  ASSERT_TRUE(dialog);
  auto* field = dialog->findChild<QLineEdit*>("portField");
  EXPECT_EQ(field->text().toInt(), before);
  field->setText(QString::number(free_port));
  QTest::mouseClick(dialog->findChild<QPushButton*>("portSave"), Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(api::get_api_port(), free_port);
  EXPECT_EQ(text_of("portValue").toInt(), free_port);
  EXPECT_EQ(v.snack_text(), QStringLiteral("Port changed to %1. Restart server to apply.").arg(free_port));

  // A port file that cannot be written keeps the dialog open with the failure.
  fs::remove_all(api::api_port_file().parent_path());
  calderix::testing::write_file(api::api_port_file().parent_path(), "not a folder");
  v.open_port_dialog();
  dialog = v.findChildren<QDialog*>("portDialog").back();
  dialog->findChild<QLineEdit*>("portField")->setText(QString::number(closed_port()));
  QTest::mouseClick(dialog->findChild<QPushButton*>("portSave"), Qt::LeftButton);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->findChild<QLabel*>("portError")->text().startsWith("The port could not be saved"));
  EXPECT_FALSE(v.snack_text().contains(dialog->findChild<QLineEdit*>("portField")->text()));
  EXPECT_FALSE(v.reset_port().isEmpty());
  dialog->close();
}

// A port saved while the server runs takes effect at the next start: until then the card
// names the port the server answers on (and the saved one), the probe and the links go there,
// and /health names it too.
TEST_F(ApiManagerTest, APortSavedWhileRunningIsShownAsTheNextStartsAndHealthNamesTheServedOne) {
  const int first = api::get_api_port();
  ASSERT_TRUE(api::api_server_manager().start());
  auto& v = make_view();
  v.check_server_status();
  settle_requests();
  ASSERT_EQ(text_of("statusValue"), "Running");
  const int second = closed_port();
  ASSERT_NE(second, first);
  EXPECT_EQ(v.save_port(QString::number(second)), QString());
  v.check_server_status();
  settle_requests();
  EXPECT_EQ(api::get_api_port(), second);
  EXPECT_EQ(text_of("statusValue"), "Running");
  EXPECT_EQ(text_of("portValue"), QStringLiteral("%1 (%2 from the next start)").arg(first).arg(second));
  EXPECT_EQ(text_of("baseUrlValue"), QStringLiteral("http://127.0.0.1:%1").arg(first));
  auto health = http::send(http::Request::get(fmt::format("http://127.0.0.1:{}/api/v1/health", first)));
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body)["port"], first);

  // Stop and start: the server moves to the saved port and the card says so.
  QTest::mouseClick(server_button(), Qt::LeftButton);
  settle_requests();
  QTest::mouseClick(server_button(), Qt::LeftButton);
  settle_requests();
  EXPECT_EQ(api::api_server_manager().port(), second);
  EXPECT_EQ(text_of("statusValue"), "Running");
  EXPECT_EQ(text_of("portValue"), QString::number(second));
  health = http::send(http::Request::get(fmt::format("http://127.0.0.1:{}/api/v1/health", second)));
  EXPECT_EQ(nlohmann::json::parse(health.body)["port"], second);
}

// The port line with a port saved for the next start, in both languages and at both window
// sizes: the whole text is shown inside the status card (it wraps, the card grows).
TEST_F(ApiManagerTest, ThePortLineIsShownWholeInBothLanguagesAndSizes) {
  const int first = api::get_api_port();
  ASSERT_TRUE(api::api_server_manager().start());
  ASSERT_TRUE(api::set_api_port(closed_port()));
  for (const char* language : {"en", "vi"}) {
    i18n::set_language(language);
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(size.width()));
      auto& v = make_view();
      v.resize(size);
      v.check_server_status();
      settle_requests();
      auto* line = v.findChild<QLabel*>("portValue");
      auto* status_card = v.findChild<QWidget*>("statusCard");
      ASSERT_TRUE(line->text().startsWith(QString::number(first) + " (")) << line->text().toStdString();
      QTest::qWait(0);
      const QRect seen(line->mapTo(status_card, QPoint(0, 0)), line->size());
      EXPECT_TRUE(status_card->contentsRect().contains(seen)) << line->text().toStdString();
      const QRect needed = line->fontMetrics().boundingRect(QRect(0, 0, line->contentsRect().width(), 10000),
                                                            Qt::TextWordWrap, line->text());
      EXPECT_LE(needed.width(), line->contentsRect().width()) << line->text().toStdString();
      EXPECT_LE(needed.height(), line->contentsRect().height()) << line->text().toStdString();
    }
  }
  i18n::set_language("en");
}

// A port file fixed by hand: the notice goes without a click.
TEST_F(ApiManagerTest, ThePortNoticeGoesOnceTheFileIsFixed) {
  calderix::testing::write_file(api::api_port_file(), R"({"port": 70000})");
  auto& v = make_view();
  settle_requests();
  auto* notice = v.findChild<QLabel*>("apiPortNotice");
  ASSERT_FALSE(notice->isHidden());
  EXPECT_TRUE(notice->text().contains("port: 70000 is not between 1024 and 65535")) << notice->text().toStdString();
  EXPECT_EQ(text_of("portValue").toInt(), api::DEFAULT_API_PORT);
  const int fixed = closed_port();
  ASSERT_TRUE(api::set_api_port(fixed));
  WAIT_UNTIL(notice->isHidden());
  EXPECT_EQ(text_of("portValue").toInt(), fixed);
}

// The testers' answer line is in the screen's language, in both testers.
TEST_F(ApiManagerTest, TheTestersStatusLineSpeaksTheScreensLanguage) {
  ASSERT_TRUE(api::api_server_manager().start());
  for (const auto& [language, said] : {std::pair{"vi", QStringLiteral("Trạng thái: 200 (")},
                                       std::pair{"en", QStringLiteral("Status: 200 (")}}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(i18n::set_language(language));
    auto& v = make_view();
    send_inline(index_of("GET", "/api/v1/health"));
    const QString inline_line = panel(index_of("GET", "/api/v1/health"))->findChild<QLabel*>("statusLine")->text();
    EXPECT_TRUE(inline_line.startsWith(said)) << inline_line.toStdString();
    v.health_check();
    settle_requests();
    const QString tester_line = v.findChild<QLabel*>("testerStatus")->text();
    EXPECT_TRUE(tester_line.startsWith(said)) << tester_line.toStdString();
  }
}

TEST_F(ApiManagerTest, InlineTestersReachTheRoutesAndTheLogMasksSecrets) {
  ASSERT_TRUE(api::api_server_manager().start());
  auto& v = make_view();
  send_inline(index_of("GET", "/api/v1/health"));
  QWidget* health = panel(index_of("GET", "/api/v1/health"));
  EXPECT_TRUE(health->findChild<QLabel*>("statusLine")->text().startsWith("Status: 200 ("));
  EXPECT_TRUE(health->findChild<QPlainTextEdit*>("responseText")->toPlainText().contains("\"status\""));
  ASSERT_EQ(v.request_logs().size(), 1u);
  EXPECT_EQ(v.request_logs()[0].status, 200);
  EXPECT_EQ(v.request_logs()[0].path, "/api/v1/health");
  EXPECT_GT(v.request_logs()[0].bytes, 0);

  // A POST with a body: register an extension under a token.
  const std::string token = "tokSECRETvalue123";
  const int reg = index_of("POST", "/api/v1/browser/register");
  v.open_panel(reg);
  auto* body = panel(reg)->findChild<QPlainTextEdit*>("bodyField");
  ASSERT_TRUE(body);
  body->setPlainText(QString::fromStdString(R"({"token": ")" + token + R"(", "userAgent": "test"})"));
  send_inline(reg);
  EXPECT_TRUE(panel(reg)->findChild<QLabel*>("statusLine")->text().startsWith("Status: 200 ("))
      << panel(reg)->findChild<QLabel*>("statusLine")->text().toStdString() << " "
      << panel(reg)->findChild<QPlainTextEdit*>("responseText")->toPlainText().toStdString();

  // The token typed into a path field reaches the server but not the log.
  const int cmds = index_of("GET", "/api/v1/browser/commands/{token}");
  v.open_panel(cmds);
  panel(cmds)->findChild<QLineEdit*>("path_token")->setText(QString::fromStdString(token));
  send_inline(cmds);
  EXPECT_TRUE(panel(cmds)->findChild<QLabel*>("statusLine")->text().startsWith("Status: 200 ("));
  ASSERT_EQ(v.request_logs().size(), 3u);
  for (const auto& e : v.request_logs()) EXPECT_FALSE(e.path.contains(QString::fromStdString(token))) << e.path.toStdString();
  EXPECT_EQ(v.request_logs()[2].path, "/api/v1/browser/commands/tokS...");

  // Invalid JSON is refused before anything is sent.
  body->setPlainText("{not json");
  send_inline(reg);
  EXPECT_EQ(panel(reg)->findChild<QLabel*>("statusLine")->text(), "❌ Invalid JSON");
  EXPECT_EQ(v.request_logs().size(), 3u);

  // The Logs tab lists them newest first.
  auto paths = v.findChildren<QLabel*>("logPath");
  ASSERT_EQ(paths.size(), 3);
  EXPECT_EQ(paths[0]->text(), "/api/v1/browser/commands/tokS...");

  // The quick link's health check goes through the API Tester.
  v.health_check();
  settle_requests();
  EXPECT_TRUE(v.findChild<QLabel*>("testerStatus")->text().startsWith("Status: 200 ("));
  EXPECT_EQ(v.request_logs().size(), 4u);
  v.clear_logs();
  EXPECT_TRUE(v.findChild<QLabel*>("noLogs"));
}

TEST_F(ApiManagerTest, CurlTextRunsAsShownThroughTheShell) {
  FakeServer target;
  target.on("*", "/api/v1/transcript/abc", Answer::json({{"ok", true}}));
  target.on("POST", "/api/v1/script/generate", Answer::json({{"ok", true}}));
  const int port = std::stoi(target.base_url().substr(target.base_url().rfind(':') + 1));
  ASSERT_TRUE(api::set_api_port(port));
  auto& v = make_view();
  const std::string tricky = "it's $HOME \"q\" `x` & y";

  const int tr = index_of("GET", "/api/v1/transcript/{idYtb}");
  v.open_panel(tr);
  panel(tr)->findChild<QLineEdit*>("path_idYtb")->setText("abc");
  panel(tr)->findChild<QLineEdit*>("query_language")->setText(QString::fromStdString(tricky));
  QString curl = panel(tr)->findChild<QLabel*>("curlText")->text();
  // Empty query fields show as placeholders.
  EXPECT_TRUE(curl.contains("format=<format>")) << curl.toStdString();
  panel(tr)->findChild<QLineEdit*>("query_format")->setText("srt");
  panel(tr)->findChild<QLineEdit*>("query_proxy")->setText("p");
  panel(tr)->findChild<QLineEdit*>("query_v")->setText("v");
  curl = panel(tr)->findChild<QLabel*>("curlText")->text();
  ASSERT_EQ(std::system(("sh -c " + am::shell_quote(curl.toStdString() + " -s -o /dev/null")).c_str()), 0)
      << curl.toStdString();

  const int gen = index_of("POST", "/api/v1/script/generate");
  v.open_panel(gen);
  auto* body = panel(gen)->findChild<QPlainTextEdit*>("bodyField");
  am::json sent = {{"text", tricky}, {"api_key", "k"}};
  body->setPlainText(QString::fromStdString(sent.dump()));
  curl = panel(gen)->findChild<QLabel*>("curlText")->text();
  ASSERT_EQ(std::system(("sh -c " + am::shell_quote(curl.toStdString() + " -s -o /dev/null")).c_str()), 0)
      << curl.toStdString();

  auto requests = target.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/transcript/abc");
  EXPECT_EQ(requests[0].param("language"), tricky);
  EXPECT_EQ(requests[0].param("format"), "srt");
  EXPECT_EQ(requests[1].json(), sent);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

TEST(ApiCatalogue, ShellQuoteAndPaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"plain", "'plain'"}, {"it's", "'it'\\''s'"}, {"$HOME", "'$HOME'"}, {"", "''"}, {"''", "''\\'''\\'''"}};
  for (const auto& c : cases) EXPECT_EQ(am::shell_quote(c.in), c.out) << c.in;

  am::CatalogueEntry e;
  e.method = "GET";
  e.path = "/api/v1/x/{id}/y/{token}";
  e.params = {"id", "token"};
  e.query = {{"q", false, ""}, {"empty", false, ""}};
  // A full address in a path field goes as one encoded segment.
  EXPECT_EQ(am::fill_path(e, {{"id", "https://a.b/c?d=1"}, {"token", "t"}}, false),
            "/api/v1/x/https%3A%2F%2Fa.b%2Fc%3Fd%3D1/y/t");
  EXPECT_EQ(am::fill_path(e, {}, true), "/api/v1/x/<id>/y/<token>");
  EXPECT_EQ(am::query_text(e, {{"q", "a b"}}, false), "?q=a%20b");
  EXPECT_EQ(am::query_text(e, {{"q", "a"}}, true), "?q=a&empty=<empty>");
  EXPECT_EQ(am::logged_path(e, {{"id", "7"}, {"token", "secret-token-value"}}), "/api/v1/x/7/y/secr...");
  // Windows paths with single backslashes pass only where the second try is allowed.
  EXPECT_TRUE(am::parse_body(R"({"p": "C:\Users\me"})", true));
  EXPECT_FALSE(am::parse_body(R"({"p": "C:\Users\me"})", false));
}

// Under Xvfb with CALDERIX_SCREENSHOT_DIR set: each tab with an answer shown.
TEST_F(ApiManagerTest, Screenshots) {
  const QByteArray dir = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);
  ASSERT_TRUE(api::api_server_manager().start());
  ASSERT_TRUE(api::set_api_port(closed_port()));  // the port line names the next start's too
  auto& v = make_view();
  v.check_server_status();
  settle_requests();
  send_inline(0);
  v.findChild<QTabWidget*>("apiTabs")->setCurrentIndex(0);
  QTest::qWait(50);
  v.grab().save(QString::fromUtf8(dir) + "/api_endpoints.png");
  v.health_check();
  settle_requests();
  QTest::qWait(50);
  v.grab().save(QString::fromUtf8(dir) + "/api_tester.png");
  v.findChild<QTabWidget*>("apiTabs")->setCurrentIndex(2);
  QTest::qWait(50);
  v.grab().save(QString::fromUtf8(dir) + "/api_logs.png");

  // The status card at both sizes in both languages.
  for (const char* language : {"en", "vi"}) {
    i18n::set_language(language);
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      auto& shown = make_view();
      shown.resize(size);
      shown.check_server_status();
      settle_requests();
      QTest::qWait(50);
      shown.grab().save(QStringLiteral("%1/api_%2_%3x%4.png")
                            .arg(QString::fromUtf8(dir), QString::fromLatin1(language))
                            .arg(size.width())
                            .arg(size.height()));
    }
  }
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui
