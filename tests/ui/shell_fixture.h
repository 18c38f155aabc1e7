#pragma once
// Shared set-up of the shell tests: temporary folders, the translation files, an in-memory
// credential store, client storage in the temporary folder, and an account service that
// talks to a fake account server.
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/auth/account_server.h"
#include "core/auth/auth_service.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/util/secrets.h"
#include "fakes/fake_server.h"
#include "fakes/memory_secrets.h"
#include "fakes/test_support.h"
#include "ui/components/client_storage.h"
#include "ui/components/io_pool.h"
#include "ui/app/mosswick_app.h"
#include "ui/login/login_view.h"

namespace calderix::ui::testing_support {

using calderix::testing::Answer;
using calderix::testing::closed_port;
using calderix::testing::FakeServer;
using calderix::testing::TempDir;
using json = nlohmann::ordered_json;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    config::set_base_dir_for_testing(dir_.path());
    config::set_work_dir_for_testing(dir_.path());
    config::set_home_dir_for_testing(dir_.path() / "home");
    fs::copy(calderix::testing::source_dir() / "locales", dir_.path() / "locales", fs::copy_options::recursive);
    i18n::reset_for_testing();
    i18n::init();
    store_ = std::make_shared<MemorySecretStore>();
    set_secret_store_for_testing(store_);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString((dir_.path() / "client").string()));
    client_storage()->clear();
    // The dashboard checks for updates whenever it shows: never let a test reach the real server.
    qputenv("CALDERIX_UPDATE_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(closed_port()));
    // Nor the marketplace, the sheets or the assistant: what a test does not point at its fake
    // server is refused at once on 127.0.0.1.
    qputenv("CALDERIX_ACCOUNT_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(closed_port()));
  }

  void TearDown() override {
    settle();
    i18n::reset_for_testing();
    calderix::testing::use_memory_secret_store();
    config::reset_dirs_for_testing();
    qunsetenv("CALDERIX_UPDATE_URL");
    qunsetenv("CALDERIX_ACCOUNT_URL");
  }

  std::filesystem::path session_file() const { return dir_.path() / ".cache" / "user_session.json"; }

  // A saved session from an earlier run: the profile in the file, the token in the store.
  void save_session(std::optional<double> last_validated = std::nullopt) {
    json profile = {{"id", "7"},          {"name", "Ana Lima"},   {"username", "ana"},
                    {"email", "ana@example.com"}, {"image", nullptr}, {"token", nullptr},
                    {"roles", nullptr},   {"last_validated", nullptr}};
    if (last_validated) profile["last_validated"] = *last_validated;
    std::filesystem::create_directories(session_file().parent_path());
    calderix::testing::write_file(session_file(), profile.dump(2));
    ASSERT_TRUE(store_->set(auth::TOKEN_USER, "tok-restored"));
  }

  auth::AuthService& make_auth() {
    auth::AuthService::Options o;
    o.base_url = server_.base_url();
    o.session_file = session_file();
    o.secrets = store_;
    auth_ = std::make_unique<auth::AuthService>(o);
    return *auth_;
  }

  void script_login_ok(const std::string& name = "Bea Costa") {
    server_.on("POST", std::string(auth::VALIDATE_PATH),
               Answer::json({{"id", "9"}, {"name", name}, {"username", "bea"}, {"token", "tok-new"}}));
  }

  // The studio window of the given size, signed in through its login form as a user does.
  // Call through ASSERT_NO_FATAL_FAILURE.
  void open_signed_in_studio(std::unique_ptr<MosswickApp>& app, QSize size = QSize(1280, 800)) {
    script_login_ok();
    make_auth();
    MosswickApp::Options o;
    o.auth = auth_.get();
    app = std::make_unique<MosswickApp>(o, nullptr);
    app->resize(size);
    app->show();
    ASSERT_NO_FATAL_FAILURE(sign_in_through_form(*app));
  }

  // Signs in through the studio's login form as bea. Call through ASSERT_NO_FATAL_FAILURE.
  static void sign_in_through_form(MosswickApp& app) {
    LoginView* login = app.login_view();
    ASSERT_NE(login, nullptr);
    QTest::keyClicks(login->findChild<QLineEdit*>("emailField"), "bea@example.com");
    QTest::keyClicks(login->findChild<QLineEdit*>("passwordField"), "pw-123456");
    QTest::mouseClick(login->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.signed_in(); }, 10000)) << "signed in";
    settle();
  }

  // Clicks the sidebar entry of a navigation key, as the user does, and lets it settle.
  static void click_sidebar(MosswickApp& app, const QString& key) {
    for (auto* w : app.findChildren<QWidget*>("navEntry"))
      if (w->property("navKey").toString() == key && w->isVisibleTo(&app)) {
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        settle();
        return;
      }
    FAIL() << "no sidebar entry " << key.toStdString();
  }

  // Picks a language in the sidebar's dropdown, as the user does, and lets it settle (with
  // `wait_for_workers` false, only the UI's own events: a job held on a worker goes on).
  static void change_language(MosswickApp& app, const char* code, bool wait_for_workers = true) {
    auto* picker = app.findChild<QComboBox*>("sidebarLanguage");
    ASSERT_TRUE(picker);
    const int i = picker->findData(QString::fromLatin1(code));
    ASSERT_GE(i, 0) << code;
    picker->setCurrentIndex(i);
    emit picker->activated(i);
    if (wait_for_workers) {
      settle();
      return;
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  size_t requests_to(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

  // Lets every worker finish and every queued answer and deferred deletion be delivered.
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      io_pool().waitForDone();
      QThreadPool::globalInstance()->waitForDone();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  TempDir dir_;
  FakeServer server_;
  std::shared_ptr<MemorySecretStore> store_;
  std::unique_ptr<auth::AuthService> auth_;
};

// Waits (without a time assertion of its own) for a condition that a queued answer sets.
#define WAIT_UNTIL(cond) ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(cond); }, 10000)) << #cond

}  // namespace calderix::ui::testing_support
