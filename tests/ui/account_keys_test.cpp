// Keys belong to the account that entered them, through the whole studio: after ana signs
// out and bob signs in, neither the Script Generator nor the settings dialog (keys and
// custom API keys) shows anything of ana's; when ana signs in again, all of it is back.
// Keys kept before keys were filed by account go to the first account that signs in.
#include <QAction>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/app/mosswick_app.h"
#include "ui/components/widgets.h"
#include "ui/settings/settings_dialog.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class AccountKeysTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Each address signs in as the account named by its local part.
    server_.on("POST", std::string(auth::VALIDATE_PATH), [](const calderix::testing::RecordedRequest& r) {
      const std::string email = r.json().value("email", "");
      const std::string name = email.substr(0, email.find('@'));
      return Answer::json({{"id", name}, {"name", name}, {"username", name}, {"token", "tok-" + name}});
    });
    auth::AuthService::Options o;
    o.base_url = server_.base_url();
    o.session_file = session_file();
    o.secrets = store_;
    o.file_secrets_by_account = true;
    auth_ = std::make_unique<auth::AuthService>(o);
    MosswickApp::Options ao;
    ao.auth = auth_.get();
    ao.open_settings = [](QWidget* parent, const std::function<auth::UserPtr()>& user) { open_settings_dialog(parent, user); };
    app_ = std::make_unique<MosswickApp>(ao, nullptr);
    app_->resize(1280, 800);
    app_->show();
  }
  void TearDown() override {
    app_.reset();
    settle();
    ShellTest::TearDown();
  }

  void sign_in(const QString& email) {
    LoginView* login = app_->login_view();
    ASSERT_NE(login, nullptr);
    QTest::keyClicks(login->findChild<QLineEdit*>("emailField"), email);
    QTest::keyClicks(login->findChild<QLineEdit*>("passwordField"), "pw-123456");
    QTest::mouseClick(login->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
    WAIT_UNTIL(app_->signed_in());
    settle();
  }
  void sign_out() {
    click(app_->findChild<QWidget*>("logoutRow"));
    ASSERT_NE(app_->login_view(), nullptr);
  }
  void open(const char* key) {
    for (auto* w : app_->findChildren<ClickableFrame*>("navEntry"))
      if (w->property("navKey").toString() == key && w->isVisibleTo(app_.get())) return click(w);
    FAIL() << "no entry " << key;
  }
  static void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  QLineEdit* script_key() {
    open("script");
    return app_->findChild<QLineEdit*>("apiKey");
  }
  QPlainTextEdit* subtitle_keys() {
    open("subtitle");
    return app_->findChild<QPlainTextEdit*>("subtitleKeys");
  }
  SettingsDialog* open_settings() {
    click(app_->findChild<QWidget*>("userCard"));
    return app_->findChild<SettingsDialog*>();
  }
  static void close(SettingsDialog* d) {
    d->close();
    settle();
  }

  std::unique_ptr<MosswickApp> app_;
};

TEST_F(AccountKeysTest, EachAccountSeesOnlyItsOwnKeys) {
  ASSERT_TRUE(store_->set("deepseek", "sk-kept-before"));  // from before keys were filed by account

  sign_in("ana@example.com");
  QLineEdit* key = script_key();
  ASSERT_NE(key, nullptr);
  QTest::keyClicks(key, "AIza-ana-script");
  QTest::keyClicks(subtitle_keys(), "AIza-ana-subtitle");
  settle();
  SettingsDialog* d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->findChild<QLineEdit*>("deepseek")->text(), "sk-kept-before");
  QTest::keyClicks(d->findChild<QLineEdit*>("gemini_api_key"), "AIza-ana-gemini");
  QTest::mouseClick(d->findChild<QPushButton*>("addCustomApi"), Qt::LeftButton);
  settle();
  QTest::keyClicks(d->findChild<QLineEdit*>("customApiKey"), "sk-ana-custom");
  QTest::mouseClick(d->findChild<QPushButton*>("saveAllButton"), Qt::LeftButton);
  close(d);
  sign_out();  // the typed script key is saved as the screen goes

  sign_in("bob@example.com");
  key = script_key();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->text(), "") << "bob's Script Generator holds ana's key";
  EXPECT_EQ(subtitle_keys()->toPlainText(), "") << "bob's Subtitle Studio holds ana's keys";
  d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->findChild<QLineEdit*>("gemini_api_key")->text(), "");
  EXPECT_EQ(d->findChild<QLineEdit*>("deepseek")->text(), "");
  for (auto* k : d->findChildren<QLineEdit*>("customApiKey")) EXPECT_EQ(k->text(), "");
  close(d);
  sign_out();

  sign_in("ana@example.com");
  key = script_key();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->text(), "AIza-ana-script");
  // The Subtitle Studio's keys stay with her account across the sign-out, as the others do.
  EXPECT_EQ(subtitle_keys()->toPlainText(), "AIza-ana-subtitle");
  d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->findChild<QLineEdit*>("gemini_api_key")->text(), "AIza-ana-gemini");
  EXPECT_EQ(d->findChild<QLineEdit*>("deepseek")->text(), "sk-kept-before");
  auto* custom = d->findChild<QLineEdit*>("customApiKey");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->text(), "sk-ana-custom");
  close(d);

  // No key is left where every account would read it; the session token is the studio's.
  EXPECT_FALSE(store_->contains("gemini_api_key"));
  EXPECT_FALSE(store_->contains("deepseek"));
  EXPECT_FALSE(store_->contains("script_api_key"));
  EXPECT_FALSE(store_->contains("subtitle_api_keys"));
  EXPECT_EQ(store_->get(auth::TOKEN_USER), "tok-ana");
}

// Custom APIs: each card keeps its own key (every new card is named "New API"), and each
// account its own list; the list shared before accounts goes, with its keys, to the account
// that takes over the keys kept before accounts.
TEST_F(AccountKeysTest, CustomApisKeepTheirOwnKeysAndBelongToOneAccount) {
  const fs::path shared = dir_.path() / ".cache" / "custom_ai_apis.json";
  fs::create_directories(shared.parent_path());
  calderix::testing::write_file(shared, R"([{"name": "Legacy", "api_key": "", "endpoint": "https://legacy.example/v1", "description": ""}])");
  ASSERT_TRUE(store_->set("custom_ai_api:Legacy", "sk-legacy-0000"));
  auto keys_of = [](SettingsDialog* d) {
    QStringList out;
    for (auto* k : d->findChildren<QLineEdit*>("customApiKey")) out << k->text();
    return out;
  };
  auto names_of = [](SettingsDialog* d) {
    QStringList out;
    for (auto* k : d->findChildren<QLineEdit*>("customApiName")) out << k->text();
    return out;
  };
  auto save = [](SettingsDialog* d) {
    QTest::mouseClick(d->findChild<QPushButton*>("saveAllButton"), Qt::LeftButton);
    settle();
    EXPECT_EQ(d->findChild<QPushButton*>("saveAllButton")->text(), "Saved!");
  };

  sign_in("ana@example.com");
  SettingsDialog* d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(keys_of(d), QStringList{"sk-legacy-0000"});
  for (int i = 0; i < 2; ++i) {
    QTest::mouseClick(d->findChild<QPushButton*>("addCustomApi"), Qt::LeftButton);
    settle();
  }
  auto fields = d->findChildren<QLineEdit*>("customApiKey");
  ASSERT_EQ(fields.size(), 3);
  QTest::keyClicks(fields[1], "sk-first-1111");
  QTest::keyClicks(fields[2], "sk-second-2222");
  save(d);
  close(d);
  d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(names_of(d), (QStringList{"Legacy", "New API", "New API"}));
  EXPECT_EQ(keys_of(d), (QStringList{"sk-legacy-0000", "sk-first-1111", "sk-second-2222"}));
  // The second key emptied: the first stays.
  d->findChildren<QLineEdit*>("customApiKey")[2]->clear();
  save(d);
  close(d);
  d = open_settings();
  EXPECT_EQ(keys_of(d), (QStringList{"sk-legacy-0000", "sk-first-1111", ""}));
  close(d);
  EXPECT_FALSE(fs::exists(shared)) << "the shared list went to ana";
  sign_out();

  // Bob has a list of his own; what he adds is not ana's.
  sign_in("bob@example.com");
  d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->findChildren<QFrame*>("customApiCard").isEmpty());
  QTest::mouseClick(d->findChild<QPushButton*>("addCustomApi"), Qt::LeftButton);
  settle();
  auto* name = d->findChild<QLineEdit*>("customApiName");
  name->clear();
  QTest::keyClicks(name, "BobAPI");
  QTest::keyClicks(d->findChild<QLineEdit*>("customApiKey"), "sk-bob-3333");
  save(d);
  close(d);
  sign_out();

  sign_in("ana@example.com");
  d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(names_of(d), (QStringList{"Legacy", "New API", "New API"}));
  EXPECT_EQ(keys_of(d), (QStringList{"sk-legacy-0000", "sk-first-1111", ""}));
  close(d);
  sign_out();
  sign_in("bob@example.com");
  d = open_settings();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(names_of(d), QStringList{"BobAPI"});
  EXPECT_EQ(keys_of(d), QStringList{"sk-bob-3333"});
  close(d);
  // No key in any file.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / ".cache")) {
    if (!e.is_regular_file()) continue;
    const std::string content = calderix::testing::read_file(e.path());
    for (const char* secret : {"sk-legacy", "sk-first", "sk-second", "sk-bob"})
      EXPECT_EQ(content.find(secret), std::string::npos) << e.path() << " holds " << secret;
  }
}

}  // namespace
}  // namespace calderix::ui
