// The studio with a credential store that answers slowly or stays locked, as a keyring does
// whose prompt nobody answers: the window keeps processing its events while keys are read,
// every screen shows its form at once with its keys marked as loading and says when the
// keyring did not answer (never "0 keys"), nothing is written over keys that were not read,
// and a locked keyring at start keeps the saved session.
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTextCursor>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/i18n.h"
#include "core/settings/ai_apis.h"
#include "ui/components/client_storage.h"
#include "ui/components/io_pool.h"
#include "ui/components/stored_secret.h"
#include "ui/components/theme.h"
#include "ui/app/mosswick_app.h"
#include "ui/components/widgets.h"
#include "ui/settings/settings_dialog.h"
#include "ui/shell_fixture.h"
#include "ui/workflow/ai_assistant/ai_workflow_dialog.h"
#include "studio/market/workflow_assistant.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
using calderix::testing::SlowSecretStore;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

class KeyringTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Each address signs in as the account named by its local part.
    server_.on("POST", std::string(auth::VALIDATE_PATH), [](const calderix::testing::RecordedRequest& r) {
      const std::string email = r.json().value("email", "");
      const std::string name = email.substr(0, email.find('@'));
      return Answer::json({{"id", name}, {"name", name}, {"username", name}, {"token", "tok-" + name}});
    });
    slow_ = std::make_shared<SlowSecretStore>(store_, milliseconds(0));
    set_secret_store_for_testing(slow_);
  }
  void TearDown() override {
    if (slow_) slow_->unlock();
    app_.reset();
    settle();
    ShellTest::TearDown();
  }

  // The studio's own account service: keys filed by account, the token read at the check.
  void open_studio() {
    auth::AuthService::Options o;
    o.base_url = server_.base_url();
    o.session_file = session_file();
    o.secrets = slow_;
    o.file_secrets_by_account = true;
    o.token_at_check = true;
    auth_ = std::make_unique<auth::AuthService>(o);
    MosswickApp::Options ao;
    ao.auth = auth_.get();
    ao.open_settings = [](QWidget* parent, const std::function<auth::UserPtr()>& user) { open_settings_dialog(parent, user); };
    app_ = std::make_unique<MosswickApp>(ao, nullptr);
    app_->resize(1280, 800);
    app_->show();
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
    QWidget* row = app_->findChild<QWidget*>("logoutRow");
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    settle();
    ASSERT_NE(app_->login_view(), nullptr);
  }
  // A click on a sidebar entry or the user card, with only the UI's own events after it:
  // the store's answers come when they come.
  void click_only(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    QCoreApplication::processEvents();
  }
  void open_screen(const QString& key) {
    for (auto* w : app_->findChildren<ClickableFrame*>("navEntry"))
      if (w->property("navKey").toString() == key && w->isVisibleTo(app_.get())) return click_only(w);
    FAIL() << "no entry " << key.toStdString();
  }
  QLabel* keyring_state() const {
    for (auto* l : app_->findChildren<QLabel*>("keyringState"))
      if (l->isVisibleTo(app_.get())) return l;
    if (auto* d = app_->findChild<SettingsDialog*>())
      for (auto* l : d->findChildren<QLabel*>("keyringState"))
        if (l->isVisibleTo(d)) return l;
    return nullptr;
  }
  // The event loop runs a timer while the store holds a call: the window answers.
  void expect_window_answers() {
    bool fired = false;
    QTimer::singleShot(1, [&] { fired = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, 2000)) << "the window did not process a timer";
  }

  std::shared_ptr<SlowSecretStore> slow_;
  std::unique_ptr<MosswickApp> app_;
};

// Where each screen shows its keys, and the store entry they live in.
struct KeyScreen {
  const char* nav;
  const char* entry;
  std::function<QString(QWidget*)> keys_shown;  // the key text of the screen
  std::function<QString(QWidget*)> chip;        // the key count shown, if the screen has one
  std::function<void(QWidget*)> change_other_setting;
};

QWidget* screen_of(MosswickApp& app, const char* nav) { return app.cached_view(QString::fromLatin1(nav)); }

std::vector<KeyScreen> key_screens() {
  auto plain_keys = [](QWidget* w) {
    auto* e = w->findChild<QPlainTextEdit*>();
    return e ? e->toPlainText() : QStringLiteral("<no field>");
  };
  return {
      {"tts", "tts_generator_api_keys", plain_keys,
       [](QWidget* w) {
         for (auto* l : w->findChildren<QLabel*>())
           if (l->text().endsWith(QStringLiteral(" keys")) || l->text().endsWith(QStringLiteral(" key")))
             return l->isVisibleTo(w) ? l->text() : QString();
         return QString();
       },
       [](QWidget* w) {
         auto* max = w->findChildren<QSlider*>().at(1);
         max->setValue(max->value() + 5);
       }},
      {"subtitle", "subtitle_api_keys",
       [](QWidget* w) { return w->findChild<QPlainTextEdit*>("subtitleKeys")->toPlainText(); },
       [](QWidget* w) {
         auto* chip = w->findChild<QLabel*>("subtitleKeyChip");
         return chip->isVisibleTo(w) ? chip->text() : QString();
       },
       [](QWidget* w) {
         auto* c = w->findChild<QLineEdit*>("subtitleConcurrency");
         c->setText(QStringLiteral("5"));
         auto* m = w->findChild<QComboBox*>("subtitleModel");
         m->setCurrentIndex((m->currentIndex() + 1) % m->count());
       }},
      {"script", "script_api_key", [](QWidget* w) { return w->findChild<QLineEdit*>("apiKey")->text(); },
       [](QWidget*) { return QString(); },
       [](QWidget* w) {
         auto* m = w->findChild<QComboBox*>("model");
         m->setCurrentIndex((m->currentIndex() + 1) % m->count());
       }},
  };
}

// A store answering in 0.5 s a call: each screen's first open shows the form at once with its
// keys loading, the window keeps answering, no call is made on the UI thread, and the keys
// show once read.
TEST_F(KeyringTest, ScreensOpenAtOnceOverASlowKeyringAndShowTheKeysOnceRead) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  for (const auto& s : key_screens())
    ASSERT_TRUE(slow_->entries()->set(AccountSecretStore::filed_name("ana", s.entry), "AIzaKeyOne-01\nAIzaKeyTwo-02"));
  slow_->set_delay(milliseconds(500));
  const int on_ui_before = slow_->calls_on_owner_thread();
  for (const auto& s : key_screens()) {
    SCOPED_TRACE(s.nav);
    ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
    QWidget* screen = screen_of(*app_, s.nav);
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(screen->isVisible());
    QLabel* state = keyring_state();
    ASSERT_NE(state, nullptr) << "the keys are not marked as loading";
    EXPECT_EQ(state->text(), "Loading keys from the keyring...");
    EXPECT_FALSE(s.chip(screen).startsWith("0 ")) << s.chip(screen).toStdString();
    expect_window_answers();
    WAIT_UNTIL(keyring_state() == nullptr);
    EXPECT_EQ(s.keys_shown(screen), "AIzaKeyOne-01\nAIzaKeyTwo-02");
    if (std::string_view(s.nav) != "script") {
      EXPECT_EQ(s.chip(screen), "2 keys");
    }
  }
  EXPECT_EQ(slow_->calls_on_owner_thread(), on_ui_before) << "the credential store was called on the UI thread";
  slow_->set_delay(milliseconds(0));
  settle();
}

// A locked keyring whose prompt nobody answers: each screen says so (not "0 keys"), and
// neither changing its other settings nor leaving writes the empty field over the keys.
TEST_F(KeyringTest, ALockedKeyringIsToldAndItsKeysAreNeverWrittenOver) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  for (const auto& s : key_screens())
    ASSERT_TRUE(slow_->entries()->set(AccountSecretStore::filed_name("ana", s.entry), "AIzaKeyKept-01"));
  slow_->lock(milliseconds(300));
  const int writes_before = slow_->writes();
  const int on_ui_before = slow_->calls_on_owner_thread();
  for (const auto& s : key_screens()) {
    SCOPED_TRACE(s.nav);
    ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
    QWidget* screen = screen_of(*app_, s.nav);
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(keyring_state(), nullptr);
    // Loading, unless its read (made in the background with the others') already ran out
    // of time while a loaded machine opened the screen.
    const QString no_answer = QStringLiteral("The keyring did not answer; keys are not loaded");
    if (keyring_state()->text() != no_answer) {
      EXPECT_EQ(keyring_state()->text(), "Loading keys from the keyring...");
    }
    expect_window_answers();
    WAIT_UNTIL(keyring_state() && keyring_state()->text() == no_answer);
    EXPECT_EQ(s.chip(screen), QString()) << "a key count shown for keys never read";
    EXPECT_EQ(s.keys_shown(screen), "");
    s.change_other_setting(screen);
    settle();
  }
  EXPECT_EQ(slow_->writes(), writes_before) << "keys that were not read were written";
  EXPECT_EQ(slow_->calls_on_owner_thread(), on_ui_before);
  slow_->unlock();
  for (const auto& s : key_screens())
    EXPECT_EQ(slow_->entries()->get(AccountSecretStore::filed_name("ana", s.entry)), "AIzaKeyKept-01") << s.nav;

  // Once the keyring answers, the next visit of each screen reads its keys.
  for (const auto& s : key_screens()) {
    SCOPED_TRACE(s.nav);
    ASSERT_NO_FATAL_FAILURE(open_screen("home"));
    ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
    WAIT_UNTIL(keyring_state() == nullptr);
    EXPECT_EQ(s.keys_shown(screen_of(*app_, s.nav)), "AIzaKeyKept-01");
  }
  settle();
  EXPECT_EQ(slow_->writes(), writes_before);
}

// Keys typed while the store is answering join the stored ones once the read is back
// (KeysTypedWhileTheStoredOnesAreUnknownJoinThem); keys changed after a good read are written
// once, not with every setting.
TEST_F(KeyringTest, KeysAreWrittenOnlyWhenReadAndChanged) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  for (const auto& s : key_screens())
    ASSERT_TRUE(slow_->entries()->set(AccountSecretStore::filed_name("ana", s.entry), "AIzaKeyOld-01"));
  for (const auto& s : key_screens()) {
    SCOPED_TRACE(s.nav);
    ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
    settle();
    QWidget* screen = screen_of(*app_, s.nav);
    ASSERT_EQ(s.keys_shown(screen), "AIzaKeyOld-01");
    const int writes = slow_->writes();
    s.change_other_setting(screen);
    settle();
    EXPECT_EQ(slow_->writes(), writes) << "an unchanged key was written";
  }
}

// A key typed while the stored keys are unknown (the read pending, or failed) joins them once
// they are read and never replaces them, and the screen says so meanwhile: typed during a
// slow read, typed after a failed read and then unlocked, typed and left, and typed before a
// sign-out (the next account never sees it). The Script Generator holds one key: a stored
// one stays, and the user is told.
TEST_F(KeyringTest, KeysTypedWhileTheStoredOnesAreUnknownJoinThem) {
  enum class Case { during_read, after_failed_read, typed_and_left, then_signed_out };
  const struct {
    Case c;
    const char* name;
  } cases[] = {{Case::during_read, "typed during the read"},
               {Case::after_failed_read, "typed after a failed read, then unlocked"},
               {Case::typed_and_left, "typed, then the screen left"},
               {Case::then_signed_out, "typed, then signed out and in as another account"}};
  auto type_into = [](const char* nav, QWidget* screen, const QString& key) {
    QWidget* field = std::string_view(nav) == "script" ? static_cast<QWidget*>(screen->findChild<QLineEdit*>("apiKey"))
                     : std::string_view(nav) == "subtitle"
                         ? static_cast<QWidget*>(screen->findChild<QPlainTextEdit*>("subtitleKeys"))
                         : static_cast<QWidget*>(screen->findChild<QPlainTextEdit*>());
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, key);
  };
  open_studio();
  for (const auto& tc : cases)
    for (const auto& s : key_screens()) {
      SCOPED_TRACE(std::string(tc.name) + " on " + s.nav);
      ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
      const std::string entry = AccountSecretStore::filed_name("ana", s.entry);
      const std::string bob_entry = AccountSecretStore::filed_name("bob", s.entry);
      const bool one_key = std::string_view(s.nav) == "script";
      const std::string stored = one_key ? "AIzaStored-01" : "AIzaStored-01\nAIzaStored-02\nAIzaStored-03";
      ASSERT_TRUE(slow_->entries()->set(entry, stored));
      (void)slow_->entries()->remove(bob_entry);
      if (tc.c == Case::after_failed_read) slow_->lock(milliseconds(200));
      else slow_->set_delay(milliseconds(700));
      ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
      QWidget* screen = screen_of(*app_, s.nav);
      ASSERT_NE(screen, nullptr);
      if (tc.c == Case::after_failed_read) {
        WAIT_UNTIL(keyring_state() && keyring_state()->text().startsWith(keyring_no_answer_text()));
      }
      ASSERT_NO_FATAL_FAILURE(type_into(s.nav, screen, "AIzaTyped-09"));
      ASSERT_NE(keyring_state(), nullptr);
      EXPECT_TRUE(keyring_state()->text().contains(one_key ? "unless it holds one" : "join the stored keys"))
          << keyring_state()->text().toStdString();
      if (tc.c == Case::after_failed_read) {
        ASSERT_NO_FATAL_FAILURE(open_screen("home"));
        settle();
        slow_->unlock();
        ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
      } else if (tc.c == Case::typed_and_left) {
        ASSERT_NO_FATAL_FAILURE(open_screen("home"));
      } else if (tc.c == Case::then_signed_out) {
        ASSERT_NO_FATAL_FAILURE(sign_out());
        slow_->set_delay(milliseconds(0));
        ASSERT_NO_FATAL_FAILURE(sign_in("bob@example.com"));
        ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
        settle();
        EXPECT_EQ(s.keys_shown(screen_of(*app_, s.nav)), "") << "the next account sees the typed key";
        EXPECT_EQ(slow_->entries()->get(bob_entry).value_or(""), "");
        // What ana's store holds is hers, whole: the typed key joined it or went with her screen.
        const std::string left = slow_->entries()->get(entry).value_or("");
        EXPECT_TRUE(left == stored || left == stored + "\nAIzaTyped-09") << left;
        ASSERT_NO_FATAL_FAILURE(sign_out());
        continue;
      }
      slow_->set_delay(milliseconds(0));
      settle();
      WAIT_UNTIL(keyring_state() == nullptr || tc.c == Case::typed_and_left || one_key);
      settle();
      const std::string expected = one_key ? stored : stored + "\nAIzaTyped-09";
      EXPECT_EQ(slow_->entries()->get(entry), expected) << "the typed key replaced the stored ones";
      if (tc.c != Case::typed_and_left) {
        EXPECT_EQ(to_std(s.keys_shown(screen_of(*app_, s.nav))), expected);
        if (!one_key) {
          EXPECT_EQ(s.chip(screen_of(*app_, s.nav)), "4 keys");
        } else {
          ASSERT_NE(keyring_state(), nullptr);
          EXPECT_EQ(keyring_state()->text(), "The keyring holds a key already: it is kept. Type your key again to replace it.");
        }
      }
      ASSERT_NO_FATAL_FAILURE(sign_out());
    }
}

// Keys an earlier version kept outside the store (the TTS settings file's list, the Subtitle
// Studio's client storage, the Script Generator's settings member) stand for the stored keys
// until moved: a key typed while the store has not answered joins them, a setting saved
// meanwhile keeps them, and their old copy goes only once the store holds them.
TEST_F(KeyringTest, LegacyKeysSurviveWhatIsTypedOrSavedBeforeTheStoreAnswers) {
  const fs::path tts_file = dir_.path() / ".cache" / "tts_generator_settings.json";
  const fs::path settings_file = dir_.path() / ".cache" / "settings.json";
  struct Legacy {
    const char* nav;
    std::function<void()> plant;
    std::function<bool()> copy_left;
    std::function<void(QWidget*)> save_setting;  // a change the screen saves at once
  };
  const std::vector<Legacy> screens = {
      {"tts",
       [&] { calderix::testing::write_file(tts_file, R"({"api_keys": ["AIzaLegacy-01", "AIzaLegacy-02"]})"); },
       [&] { return calderix::testing::read_file(tts_file).find("api_keys") != std::string::npos; },
       [](QWidget* w) {
         auto* max = w->findChildren<QSlider*>().at(1);
         max->setValue(max->value() + 5);
       }},
      {"subtitle", [] { client_storage()->setValue("subtitle_api_keys", "AIzaLegacy-01\nAIzaLegacy-02"); },
       [] { return client_storage()->contains("subtitle_api_keys"); },
       [](QWidget* w) { w->findChild<QLineEdit*>("subtitleConcurrency")->setText(QStringLiteral("4")); }},
      {"script", [&] { calderix::testing::write_file(settings_file, R"({"api_key": "AIzaLegacy-01"})"); },
       [&] { return calderix::testing::read_file(settings_file).find("\"api_key\"") != std::string::npos; },
       [](QWidget* w) {
         auto* m = w->findChild<QComboBox*>("model");
         const int i = (m->currentIndex() + 1) % m->count();
         m->setCurrentIndex(i);
         emit m->activated(i);
       }},
  };
  enum class Then { typed_and_back, saved_then_signed_out, typed_then_signed_out };
  const struct {
    Then then;
    const char* name;
  } cases[] = {{Then::typed_and_back, "typed and a setting saved after a failed read, back once unlocked"},
               {Then::saved_then_signed_out, "a setting saved after a failed read, signed out, in again once unlocked"},
               {Then::typed_then_signed_out, "typed after a failed read, signed out, in again once unlocked"}};
  open_studio();
  for (const auto& tc : cases)
    for (const auto& s : screens) {
      SCOPED_TRACE(std::string(tc.name) + " on " + s.nav);
      const bool one_key = std::string_view(s.nav) == "script";
      const std::string entry = AccountSecretStore::filed_name("ana", std::string(s.nav) == "tts" ? "tts_generator_api_keys"
                                                                       : one_key ? "script_api_key"
                                                                                 : "subtitle_api_keys");
      ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
      (void)slow_->entries()->remove(entry);
      s.plant();
      slow_->lock(milliseconds(150));
      ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
      QWidget* screen = screen_of(*app_, s.nav);
      ASSERT_NE(screen, nullptr);
      WAIT_UNTIL(keyring_state() && keyring_state()->text().startsWith(keyring_no_answer_text()));
      const bool typed = tc.then != Then::saved_then_signed_out;
      if (typed) {
        if (one_key) {
          auto* field = screen->findChild<QLineEdit*>("apiKey");
          field->setFocus();
          field->selectAll();
          QTest::keyClicks(field, "AIzaTyped-09");
        } else {
          auto* field = std::string_view(s.nav) == "subtitle" ? screen->findChild<QPlainTextEdit*>("subtitleKeys")
                                                              : screen->findChild<QPlainTextEdit*>();
          ASSERT_NE(field, nullptr);
          field->setFocus();
          field->moveCursor(QTextCursor::End);
          QTest::keyClicks(field, "AIzaTyped-09");
        }
      }
      s.save_setting(screen);
      settle();
      EXPECT_TRUE(s.copy_left()) << "the old copy went before the store held the keys";
      if (tc.then == Then::typed_and_back) {
        ASSERT_NO_FATAL_FAILURE(open_screen("home"));
        settle();
        slow_->unlock();
        ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
      } else {
        ASSERT_NO_FATAL_FAILURE(sign_out());
        slow_->unlock();
        ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
        ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
      }
      settle();
      WAIT_UNTIL(screen_of(*app_, s.nav) && (one_key || keyring_state() == nullptr));
      settle();
      // What the typed key became: joined to the old ones.
      // A key typed in the one-key field while the store held none is the key kept.
      const bool joined = tc.then == Then::typed_and_back && !one_key;
      const std::string legacy = one_key ? "AIzaLegacy-01" : "AIzaLegacy-01\nAIzaLegacy-02";
      const std::string expected = tc.then == Then::typed_and_back && one_key ? "AIzaTyped-09"
                                   : joined                                   ? legacy + "\nAIzaTyped-09"
                                                                              : legacy;
      EXPECT_EQ(slow_->entries()->get(entry).value_or("<none>"), expected) << "the old keys were lost";
      EXPECT_FALSE(s.copy_left()) << "the old copy outlived its move";
      ASSERT_NO_FATAL_FAILURE(sign_out());
      (void)slow_->entries()->remove(entry);
    }
}

// A read the keyring has not answered within the patience (5 s; shortened here) is told on
// each screen, which goes on waiting and shows the keys once they come.
TEST_F(KeyringTest, AScreenWhoseKeyringIsSlowSaysSoAndGoesOnWaiting) {
  StoredSecret::set_patience_for_testing(500);
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  for (const auto& s : key_screens()) {
    SCOPED_TRACE(s.nav);
    ASSERT_TRUE(slow_->entries()->set(AccountSecretStore::filed_name("ana", s.entry), "AIzaKeyLate-01"));
    slow_->set_delay(milliseconds(1500));
    ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
    ASSERT_NE(keyring_state(), nullptr);
    EXPECT_EQ(keyring_state()->text(), "Loading keys from the keyring...");
    WAIT_UNTIL(keyring_state() && keyring_state()->text() == "The keyring has not answered within 5 s; still waiting...");
    WAIT_UNTIL(keyring_state() == nullptr);
    EXPECT_EQ(s.keys_shown(screen_of(*app_, s.nav)), "AIzaKeyLate-01");
    slow_->set_delay(milliseconds(0));
    ASSERT_NO_FATAL_FAILURE(open_screen("home"));
  }
  StoredSecret::set_patience_for_testing(StoredSecret::kPatienceMs);
}

// A keyring that answers one call at a time (as the Secret Service does) with reads queued in
// the background before the user opens a screen: the screen's keys are read next, not behind
// all of them.
TEST_F(KeyringTest, TheScreenTheUserOpensIsReadBeforeTheReadsQueuedInTheBackground) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  const std::string tts_entry = AccountSecretStore::filed_name("ana", "tts_generator_api_keys");
  ASSERT_TRUE(slow_->entries()->set(tts_entry, "AIzaKeyFirst-01"));
  settle();
  slow_->set_serial(true);
  slow_->set_delay(milliseconds(250));
  constexpr int kQueued = 5;
  for (int i = 0; i < kQueued; ++i)
    io_pool().start([i] { (void)secret_store()->read("queued_" + std::to_string(i)); });
  // The queued reads among the first `count` answered (all of them by default).
  const auto queued_in = [](const std::vector<std::string>& reads, std::size_t count = static_cast<std::size_t>(-1)) {
    std::set<std::string> queued;
    for (std::size_t i = 0; i < std::min(count, reads.size()); ++i)
      if (auto q = reads[i].find("queued_"); q != std::string::npos) queued.insert(reads[i].substr(q));
    return queued.size();
  };
  // The first queued read at the store (being answered), the others waiting their turn.
  WAIT_UNTIL(queued_in(slow_->answered_reads()) >= 1);
  ASSERT_NO_FATAL_FAILURE(open_screen("tts"));
  // The screen asked for its keys in the click (it shows them loading): the queued reads
  // answered by now got there first, however slowly a loaded machine opened the screen.
  const std::size_t first = std::max<std::size_t>(1, queued_in(slow_->answered_reads()));
  WAIT_UNTIL(keyring_state() == nullptr);
  const auto order = slow_->answered_reads();
  const auto at = std::find(order.begin(), order.end(), tts_entry);
  ASSERT_NE(at, order.end());
  const std::size_t before = queued_in(order, static_cast<std::size_t>(at - order.begin()));
  EXPECT_LE(before, first) << "the screen's keys waited behind " << before << " reads queued before them ("
                           << first << " had reached the store when it asked)";
  EXPECT_EQ(screen_of(*app_, "tts")->findChild<QPlainTextEdit*>()->toPlainText(), "AIzaKeyFirst-01");
  settle();
  slow_->set_serial(false);
  slow_->set_delay(milliseconds(0));
}

// The settings dialog opened and its AI APIs tab chosen while start-up reads wait their turn at
// a slow keyring: that tab's keys are read first, before the reads queued in the background
// and before the other tab's, and it can be edited once they are.
TEST_F(KeyringTest, TheAiApisTabOpenedDuringStartUpReadsIsReadFirst) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  ASSERT_TRUE(slow_->entries()->set("ana/deepseek", "sk-deep-kept"));
  settle();
  slow_->set_serial(true);
  slow_->set_delay(milliseconds(100));
  constexpr int kQueued = 12;
  for (int i = 0; i < kQueued; ++i)
    io_pool().start([i] { (void)secret_store()->read("queued_" + std::to_string(i)); });
  const auto count_in = [](const std::vector<std::string>& reads, std::size_t count, auto&& pick) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < std::min(count, reads.size()); ++i)
      if (pick(reads[i])) seen.insert(reads[i]);
    return seen.size();
  };
  const auto queued = [](const std::string& r) { return r.find("queued_") != std::string::npos; };
  const auto google = [](const std::string& r) {
    for (const char* n : {"gemini_api_key", "youtube_api_key", "oauth_client_id", "storage_credentials",
                          "drive_credentials", "oauth_client_secret"})
      if (r == AccountSecretStore::filed_name("ana", n)) return true;
    return false;
  };
  const std::vector<std::string> ai_entries = {"google_gemini", "deepseek", "cohere", "openai_chatgpt", "anthropic_claude"};
  WAIT_UNTIL(count_in(slow_->answered_reads(), std::size_t(-1), queued) >= 1);
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
  auto* d = app_->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  const auto tab_buttons = d->findChildren<QPushButton*>("settingsTabButton");
  ASSERT_EQ(tab_buttons.size(), 3);
  QTest::mouseClick(tab_buttons.at(2), Qt::LeftButton);
  // What had reached the store when the user chose the tab: the one read being answered, and
  // at most one of the dialog's own.
  const std::size_t first = std::max<std::size_t>(1, count_in(slow_->answered_reads(), std::size_t(-1), queued));
  const auto editable = [&] {
    for (auto* e : d->findChildren<QLineEdit*>("deepseek"))
      if (e->isEnabled()) return e;
    return static_cast<QLineEdit*>(nullptr);
  };
  WAIT_UNTIL(editable() != nullptr);
  EXPECT_EQ(editable()->text(), "sk-deep-kept");
  const auto order = slow_->answered_reads();
  std::size_t last_ai = 0;
  for (const auto& name : ai_entries) {
    const auto at = std::find(order.begin(), order.end(), AccountSecretStore::filed_name("ana", name));
    ASSERT_NE(at, order.end()) << name << " was not read when its field could be edited";
    last_ai = std::max(last_ai, static_cast<std::size_t>(at - order.begin()) + 1);
  }
  EXPECT_LE(count_in(order, last_ai, queued), first) << "the tab's keys waited behind reads queued in the background";
  EXPECT_LE(count_in(order, last_ai, google), 1u) << "the tab's keys waited behind the other tab's";
  WAIT_UNTIL(d->keys_state() != SettingsDialog::KeysState::loading);
  d->close();
  settle();
  slow_->set_serial(false);
  slow_->set_delay(milliseconds(0));
}

// Save All pressed once the Google Cloud tab is read, while the AI APIs tab still waits for the
// keyring: the custom API list read meanwhile is what the next Save compares with, so a card
// removed then is removed from the file with its key.
TEST_F(KeyringTest, ASaveWhileTheCustomListLoadsLeavesItsReadingWhole) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  const fs::path list = settings::custom_ai_apis_file(config::cache_dir(), "ana");
  fs::create_directories(list.parent_path());
  calderix::testing::write_file(list, R"([{"id": "id-mine", "name": "Mine", "api_key": "", "endpoint": "https://mine", "description": ""}])");
  ASSERT_TRUE(slow_->entries()->set(AccountSecretStore::filed_name("ana", SettingsDialog::custom_key_name("id-mine")), "sk-mine"));
  settle();
  slow_->set_serial(true);
  slow_->set_delay(milliseconds(20));
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
  auto* d = app_->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  const auto editable = [&](const char* name) {
    for (auto* e : d->findChildren<QLineEdit*>(name))
      if (e->isEnabled()) return e;
    return static_cast<QLineEdit*>(nullptr);
  };
  WAIT_UNTIL(editable("gemini_api_key") != nullptr);
  slow_->lock(milliseconds(20000));  // the AI APIs tab's reads wait until the test lets them answer
  ASSERT_EQ(d->keys_state(), SettingsDialog::KeysState::loading);
  QTest::keyClicks(editable("gemini_api_key"), "AIzaTyped-1");
  QTest::mouseClick(d->findChild<QPushButton*>("saveAllButton"), Qt::LeftButton);
  ASSERT_TRUE(d->saving());
  slow_->unlock();
  WAIT_UNTIL(!d->saving() && d->keys_state() == SettingsDialog::KeysState::loaded);
  ASSERT_EQ(d->custom_apis().size(), 1u);
  d->custom_apis().clear();
  d->save_settings();
  WAIT_UNTIL(!d->saving());
  EXPECT_TRUE(d->last_save_ok()) << d->message().toStdString();
  EXPECT_TRUE(settings::read_custom_ai_apis(list).entries.empty()) << calderix::testing::read_file(list);
  EXPECT_FALSE(slow_->entries()->contains(AccountSecretStore::filed_name("ana", SettingsDialog::custom_key_name("id-mine"))));
  EXPECT_EQ(slow_->entries()->get(AccountSecretStore::filed_name("ana", "gemini_api_key")), "AIzaTyped-1");
  d->close();
  settle();
  slow_->set_serial(false);
  slow_->set_delay(milliseconds(0));
}

// The settings dialog closed while its first key waits at a locked keyring: it reads no more
// keys once gone (each would hold the keyring until its prompt timed out), so the dialog
// opened next has the keyring to itself.
TEST_F(KeyringTest, ASettingsDialogClosedWhileLoadingReadsNoMoreKeys) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  settle();
  slow_->set_serial(true);
  const int calls = slow_->calls();
  slow_->lock(milliseconds(20000));
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
  QPointer<SettingsDialog> first = app_->findChild<SettingsDialog*>();
  ASSERT_NE(first, nullptr);
  WAIT_UNTIL(slow_->calls() > calls);  // its first read waits at the lock
  first->close();
  WAIT_UNTIL(first.isNull());
  slow_->unlock();
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
  auto* second = app_->findChild<SettingsDialog*>();
  ASSERT_NE(second, nullptr);
  WAIT_UNTIL(second->keys_state() != SettingsDialog::KeysState::loading);
  const auto order = slow_->answered_reads();
  for (const char* name : {"youtube_api_key", "oauth_client_secret", "google_gemini", "deepseek", "anthropic_claude"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::count(order.begin(), order.end(), AccountSecretStore::filed_name("ana", name)), 1)
        << "read again for the dialog that was closed";
  }
  second->close();
  settle();
  slow_->set_serial(false);
}

// The settings dialog takes no key while its keys are unknown: the fields stay disabled
// until read, so nothing typed can stand in for a stored key.
TEST_F(KeyringTest, SettingsDialogTakesNoKeyWhileTheStoredOnesAreUnknown) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  ASSERT_TRUE(slow_->entries()->set("ana/deepseek", "sk-deep-kept"));
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "slow");
    if (locked) slow_->lock(milliseconds(200));
    else slow_->set_delay(milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
    auto* d = app_->findChild<SettingsDialog*>();
    ASSERT_NE(d, nullptr);
    auto* field = d->findChild<QLineEdit*>("deepseek");
    QTest::keyClicks(field, "sk-typed");
    QTest::mouseClick(d->findChild<QPushButton*>("saveAllButton"), Qt::LeftButton);
    if (locked) {
      WAIT_UNTIL(d->keys_state() == SettingsDialog::KeysState::failed);
    } else {
      WAIT_UNTIL(d->keys_state() == SettingsDialog::KeysState::loaded);
    }
    settle();
    if (!locked) {
      // The key tabs are built again once read.
      ASSERT_NE(d->findChild<QLineEdit*>("deepseek"), nullptr);
      EXPECT_EQ(d->findChild<QLineEdit*>("deepseek")->text(), "sk-deep-kept");
    }
    slow_->unlock();
    slow_->set_delay(milliseconds(0));
    EXPECT_EQ(slow_->entries()->get("ana/deepseek"), "sk-deep-kept");
    d->close();
    settle();
  }
}

// The settings dialog over a slow keyring (0.15 s a call here, to keep the test short) opens at once with its key fields loading, reads
// each key once, and over a locked one says so, leaves the fields it could not read
// untouched, and its Save writes only what changed.
TEST_F(KeyringTest, SettingsDialogReadsEachKeyOnceOffTheUiThread) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  ASSERT_TRUE(slow_->entries()->set("ana/deepseek", "sk-deep-kept"));
  slow_->set_delay(milliseconds(150));
  const int reads_before = slow_->reads();
  const int on_ui_before = slow_->calls_on_owner_thread();
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
  auto* d = app_->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->isVisible());
  EXPECT_EQ(d->keys_state(), SettingsDialog::KeysState::loading);
  ASSERT_NE(d->findChild<QLabel*>("keyringState"), nullptr);
  EXPECT_EQ(d->findChild<QLabel*>("keyringState")->text(), "Loading keys from the keyring...");
  EXPECT_FALSE(d->findChild<QLineEdit*>("deepseek")->isEnabled());
  EXPECT_EQ(d->findChild<QLineEdit*>("deepseek")->placeholderText(), "Loading keys from the keyring...");
  expect_window_answers();
  WAIT_UNTIL(d->keys_state() == SettingsDialog::KeysState::loaded);
  EXPECT_EQ(d->findChild<QLineEdit*>("deepseek")->text(), "sk-deep-kept");
  // Eleven keys, each read once (the list of names is one more call).
  EXPECT_LE(slow_->reads() - reads_before, 12);
  slow_->set_delay(milliseconds(0));
  const int writes_before = slow_->writes();
  QTest::mouseClick(d->findChild<QPushButton*>("saveAllButton"), Qt::LeftButton);
  settle();
  EXPECT_EQ(d->message(), "Settings saved successfully!");
  EXPECT_EQ(slow_->writes(), writes_before) << "Save wrote keys nobody changed";
  QTest::keyClicks(d->findChild<QLineEdit*>("cohere"), "co-new");
  QTest::mouseClick(d->findChild<QPushButton*>("saveAllButton"), Qt::LeftButton);
  settle();
  EXPECT_EQ(slow_->writes(), writes_before + 1);
  EXPECT_EQ(slow_->entries()->get("ana/cohere"), "co-new");
  d->close();
  settle();

  // Locked: told, and the Save leaves every unread key as it is.
  slow_->lock(milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
  d = app_->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  expect_window_answers();
  WAIT_UNTIL(d->keys_state() == SettingsDialog::KeysState::failed);
  settle();
  ASSERT_NE(d->findChild<QLabel*>("keyringState"), nullptr);
  EXPECT_EQ(d->findChild<QLabel*>("keyringState")->text(), "The keyring did not answer; keys are not loaded");
  EXPECT_FALSE(d->findChild<QLineEdit*>("deepseek")->isEnabled());
  const int writes_locked = slow_->writes();
  QTest::mouseClick(d->findChild<QPushButton*>("saveAllButton"), Qt::LeftButton);
  settle();
  EXPECT_EQ(slow_->writes(), writes_locked);
  slow_->unlock();
  EXPECT_EQ(slow_->entries()->get("ana/deepseek"), "sk-deep-kept");
  EXPECT_EQ(slow_->entries()->get("ana/cohere"), "co-new");
  EXPECT_EQ(slow_->calls_on_owner_thread(), on_ui_before);
  d->close();
  settle();
}

// A locked keyring at start: the saved profile shows at once (the start does not wait on the
// store), the session check finds the token unreadable, the user is told, the session stays
// signed in and its file stays. Once the keyring answers, the next start checks it as usual.
TEST_F(KeyringTest, ALockedKeyringAtStartKeepsTheSavedSession) {
  save_session(/*last_validated=*/1.0);  // validated long ago: the check asks the server
  ASSERT_TRUE(store_->set(std::string(kUnfiledOwnerEntry), "ana"));
  server_.on("POST", std::string(auth::session_check_path()), Answer::json({{"valid", true}}));
  slow_->lock(milliseconds(300));
  const int calls_before = slow_->calls();
  open_studio();
  EXPECT_EQ(slow_->calls(), calls_before) << "the start waited on the credential store";
  EXPECT_TRUE(app_->signed_in());
  expect_window_answers();
  auto banner = [&]() -> QLabel* {
    auto* l = app_->findChild<QLabel*>("keyringBannerText");
    return l && l->isVisibleTo(app_.get()) ? l : nullptr;
  };
  WAIT_UNTIL(banner() && banner()->text().startsWith("The keyring did not answer"));
  settle();
  EXPECT_TRUE(app_->signed_in());
  // A banner, not a passing note: it stays across screens until the user closes it.
  ASSERT_NO_FATAL_FAILURE(open_screen("tts"));
  settle();
  ASSERT_NE(banner(), nullptr);
  ASSERT_NO_FATAL_FAILURE(open_screen("home"));
  settle();
  ASSERT_NE(banner(), nullptr);
  QTest::mouseClick(app_->findChild<QPushButton*>("keyringBannerClose"), Qt::LeftButton);
  settle();
  EXPECT_EQ(banner(), nullptr);
  ASSERT_NO_FATAL_FAILURE(open_screen("tts"));
  settle();
  EXPECT_EQ(banner(), nullptr) << "a closed banner came back";
  EXPECT_EQ(app_->login_view(), nullptr);
  EXPECT_TRUE(fs::exists(session_file())) << "the saved session was deleted";
  EXPECT_EQ(store_->get(auth::TOKEN_USER), "tok-restored");
  EXPECT_EQ(requests_to(auth::session_check_path()), 0u) << "the server was asked without a token";
  app_.reset();
  settle();

  // The keyring answers again (slowly): the session is checked with its token.
  slow_->unlock();
  slow_->set_delay(milliseconds(200));
  open_studio();
  EXPECT_TRUE(app_->signed_in());
  WAIT_UNTIL(requests_to(auth::session_check_path()) == 1u);
  settle();
  EXPECT_TRUE(app_->signed_in());
  EXPECT_TRUE(fs::exists(session_file()));
}

// A key read from the keyring never lands under the user's cursor: read while the user is in
// the field, it waits and fills the field only when they leave it empty; typed into a key the
// store filled (a click put the cursor in its middle), the masked key is replaced whole.
TEST_F(KeyringTest, AKeyReadNeverLandsUnderTheUsersCursor) {
  const fs::path settings_file = dir_.path() / ".cache" / "settings.json";
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  const std::string entry = AccountSecretStore::filed_name("ana", "script_api_key");
  calderix::testing::write_file(settings_file, R"({"api_key": "AIzaLEGACY-SCRIPT"})");
  slow_->lock(milliseconds(60000));
  ASSERT_NO_FATAL_FAILURE(open_screen("script"));
  QWidget* screen = screen_of(*app_, "script");
  ASSERT_NE(screen, nullptr);
  auto* field = screen->findChild<QLineEdit*>("apiKey");
  ASSERT_NE(field, nullptr);
  field->setFocus();
  ASSERT_TRUE(field->hasFocus());
  slow_->unlock();
  WAIT_UNTIL(slow_->entries()->get(entry) == std::optional<std::string>("AIzaLEGACY-SCRIPT"));
  settle();
  EXPECT_EQ(field->text(), "") << "the key landed in the field the user is in";
  QTest::keyClicks(field, "AIzaTYPED-SPT");
  WAIT_UNTIL(slow_->entries()->get(entry) == std::optional<std::string>("AIzaTYPED-SPT"));

  // Filled while the user was elsewhere, then clicked into and typed over.
  ASSERT_NO_FATAL_FAILURE(open_screen("home"));
  settle();
  ASSERT_TRUE(slow_->entries()->set(entry, "AIzaSTORED-KEY"));
  app_->drop_cached_view("script");
  ASSERT_NO_FATAL_FAILURE(open_screen("script"));
  screen = screen_of(*app_, "script");
  field = screen->findChild<QLineEdit*>("apiKey");
  WAIT_UNTIL(field->text() == "AIzaSTORED-KEY");
  QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
  QTest::keyClicks(field, "AIzaTYPED-TWO");
  EXPECT_EQ(field->text(), "AIzaTYPED-TWO");
  WAIT_UNTIL(slow_->entries()->get(entry) == std::optional<std::string>("AIzaTYPED-TWO"));

  // A key held while the user was in the field fills it when they leave it empty.
  ASSERT_TRUE(slow_->entries()->set(entry, "AIzaSTORED-KEY"));
  ASSERT_NO_FATAL_FAILURE(open_screen("home"));
  settle();
  app_->drop_cached_view("script");
  slow_->lock(milliseconds(60000));
  ASSERT_NO_FATAL_FAILURE(open_screen("script"));
  screen = screen_of(*app_, "script");
  field = screen->findChild<QLineEdit*>("apiKey");
  field->setFocus();
  WAIT_UNTIL(keyring_state() != nullptr);  // "Loading keys from the keyring..."
  slow_->unlock();
  WAIT_UNTIL(keyring_state() == nullptr);  // read
  settle();
  EXPECT_EQ(field->text(), "");
  screen->findChild<QPlainTextEdit*>("storyText")->setFocus();
  settle();
  EXPECT_EQ(field->text(), "AIzaSTORED-KEY");
}

// Signing out while the keyring holds a session check's read of the token: the window shows
// the sign-in screen at once, no store call is made on its thread, the read that answers
// later brings no session back, and the token goes once the store answers.
TEST_F(KeyringTest, SignOutWaitsNeitherForTheKeyringNorForACheckWaitingOnIt) {
  save_session(/*last_validated=*/1.0);
  server_.on("POST", std::string(auth::session_check_path()), Answer::json({{"valid", true}}));
  slow_->lock(milliseconds(60000));
  const int calls_before = slow_->calls();
  open_studio();
  ASSERT_TRUE(app_->signed_in());
  WAIT_UNTIL(slow_->calls() > calls_before);  // the check's read of the token waits in the store
  const int owner_calls = slow_->calls_on_owner_thread();
  // Not sign_out(): its settle() waits for the pool, where the check's read sits in the store.
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("logoutRow")));
  WAIT_UNTIL(app_->login_view() != nullptr);
  expect_window_answers();
  EXPECT_EQ(slow_->calls_on_owner_thread(), owner_calls) << "the window called the store";
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(auth_->user(), nullptr);
  slow_->unlock();
  WAIT_UNTIL(!store_->get(auth::TOKEN_USER).has_value());
  settle();
  EXPECT_EQ(auth_->user(), nullptr) << "the late read brought the session back";
  EXPECT_NE(app_->login_view(), nullptr);
  EXPECT_FALSE(fs::exists(session_file()));
  // Signing in again keeps the new token: no removal of the earlier sign-out comes after it.
  ASSERT_NO_FATAL_FAILURE(sign_in("kim@x.io"));
  settle();
  EXPECT_EQ(store_->get(auth::TOKEN_USER), "tok-kim");
}

// The list of custom APIs that earlier versions shared, with each entry's key filed under
// its account: bob, signing in first, gets his own entry only, ana then hers only, and no
// key is left behind.
TEST_F(KeyringTest, SharedCustomApisGoToTheAccountsTheirKeysAreFiledUnder) {
  const fs::path shared = dir_.path() / ".cache" / "custom_ai_apis.json";
  fs::create_directories(shared.parent_path());
  calderix::testing::write_file(
      shared, R"([{"name": "AnaAPI", "api_key": "", "endpoint": "https://ana.example/v1", "description": ""},
                  {"name": "BobAPI", "api_key": "", "endpoint": "https://bob.example/v1", "description": ""},
                  {"name": "OldAPI", "api_key": "", "endpoint": "https://old.example/v1", "description": ""}])");
  ASSERT_TRUE(store_->set(std::string(kUnfiledOwnerEntry), "ana"));
  ASSERT_TRUE(store_->set("ana/custom_ai_api:AnaAPI", "sk-ana-1111"));
  ASSERT_TRUE(store_->set("bob/custom_ai_api:BobAPI", "sk-bob-2222"));
  ASSERT_TRUE(store_->set("custom_ai_api:OldAPI", "sk-old-3333"));  // from before accounts
  open_studio();
  auto cards = [&](SettingsDialog* d) {
    QStringList out;
    auto names = d->findChildren<QLineEdit*>("customApiName");
    auto keys = d->findChildren<QLineEdit*>("customApiKey");
    auto endpoints = d->findChildren<QLineEdit*>("customApiEndpoint");
    for (int i = 0; i < names.size(); ++i) out << names[i]->text() + " " + keys[i]->text() + " " + endpoints[i]->text();
    return out;
  };

  ASSERT_NO_FATAL_FAILURE(sign_in("bob@example.com"));
  QWidget* card = app_->findChild<QWidget*>("userCard");
  QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
  settle();
  auto* d = app_->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(cards(d), QStringList{"BobAPI sk-bob-2222 https://bob.example/v1"});
  d->close();
  settle();
  ASSERT_NO_FATAL_FAILURE(sign_out());

  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  card = app_->findChild<QWidget*>("userCard");
  QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
  settle();
  d = app_->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(cards(d), (QStringList{"AnaAPI sk-ana-1111 https://ana.example/v1", "OldAPI sk-old-3333 https://old.example/v1"}));
  d->close();
  settle();
  EXPECT_FALSE(fs::exists(shared)) << "the shared list outlived the entries it held";

  // Every key now lives under its account and the entry's id; none is left by name.
  for (const char* left : {"ana/custom_ai_api:AnaAPI", "bob/custom_ai_api:BobAPI", "custom_ai_api:OldAPI"})
    EXPECT_FALSE(store_->contains(left)) << left;
  ASSERT_NO_FATAL_FAILURE(sign_out());
  ASSERT_NO_FATAL_FAILURE(sign_in("bob@example.com"));
  card = app_->findChild<QWidget*>("userCard");
  QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
  settle();
  d = app_->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(cards(d), QStringList{"BobAPI sk-bob-2222 https://bob.example/v1"});
  d->close();
  settle();
}

// A session restored at start has its token only in the store, read by the session check on
// the I/O pool: what the screens and dialogs send afterwards carries it. The assistant (opened
// before and after the check answered), the sheets screen and the settings dialog read the
// one profile the check renewed.
constexpr const char* kChangePassword = "/api/user/change-password.php";

TEST_F(KeyringTest, ASessionRestoredAtStartSendsItsTokenFromEveryScreen) {
  save_session(/*last_validated=*/1.0);  // the check asks the server
  ASSERT_TRUE(store_->set(std::string(kUnfiledOwnerEntry), "ana"));
  server_.on("POST", std::string(auth::session_check_path()), Answer::json({{"valid", true}}));
  server_.on("POST", std::string(market::GENERATE_PATH),
             Answer::json({{"status", "success"}, {"workflow", {{"nodes", json::array()}}}}));
  server_.on("POST", kChangePassword, Answer::json({{"success", true}}));
  qputenv("CALDERIX_ACCOUNT_URL", QByteArray::fromStdString(server_.base_url()));
  for (const bool open_before_check : {true, false}) {
    SCOPED_TRACE(open_before_check ? "assistant opened before the check answered" : "after");
    save_session(/*last_validated=*/1.0);  // asked again: the last check wrote its time
    const size_t checks = requests_to(auth::session_check_path());
    const size_t generations = requests_to(market::GENERATE_PATH);
    slow_->set_delay(milliseconds(open_before_check ? 400 : 0));
    open_studio();
    ASSERT_TRUE(app_->signed_in());
    if (!open_before_check) {
      WAIT_UNTIL(requests_to(auth::session_check_path()) == checks + 1);
    }
    // The settings dialog, opened (before or after the check answered) and left open.
    ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
    QPointer<SettingsDialog> settings = app_->findChild<SettingsDialog*>();
    ASSERT_NE(settings, nullptr);
    settings->hide();
    ASSERT_NO_FATAL_FAILURE(open_screen("workflow"));
    QCoreApplication::processEvents();
    auto* ai = app_->findChild<QPushButton*>("aiAssistButton");
    ASSERT_NE(ai, nullptr);
    QTest::mouseClick(ai, Qt::LeftButton);
    auto* d = app_->findChild<AIWorkflowDialog*>();
    ASSERT_NE(d, nullptr);
    QTest::keyClicks(d->prompt_field(), "Read a file");
    WAIT_UNTIL(requests_to(auth::session_check_path()) == checks + 1);
    settle();
    QTest::mouseClick(d->generate_button(), Qt::LeftButton);
    WAIT_UNTIL(requests_to(market::GENERATE_PATH) == generations + 1);
    const auto requests = server_.requests();
    for (auto r = requests.rbegin(); r != requests.rend(); ++r)
      if (r->path == market::GENERATE_PATH) {
        EXPECT_EQ(r->json()["username"], "ana");
        EXPECT_EQ(r->json()["token"], "tok-restored");
        break;
      }
    settle();
    // The shell's profile holds it too, and the settings dialog reads it at its use.
    ASSERT_NE(app_->signed_in_user(), nullptr);
    EXPECT_EQ(app_->signed_in_user()->token, std::optional<std::string>("tok-restored"));
    ASSERT_NE(settings, nullptr);
    const size_t changes = requests_to(kChangePassword);
    settings->show();
    QTest::keyClicks(settings->findChild<QLineEdit*>("currentPassword"), "old-pass");
    QTest::keyClicks(settings->findChild<QLineEdit*>("newPassword"), "new-pass");
    QTest::keyClicks(settings->findChild<QLineEdit*>("confirmPassword"), "new-pass");
    ASSERT_NO_FATAL_FAILURE(click_only(settings->findChild<QPushButton*>("updatePassword")));
    WAIT_UNTIL(requests_to(kChangePassword) == changes + 1);
    const auto after = server_.requests();
    for (auto r = after.rbegin(); r != after.rend(); ++r)
      if (r->path == kChangePassword) {
        EXPECT_EQ(r->json()["username"], "ana");
        EXPECT_EQ(r->json()["token"], "tok-restored");
        break;
      }
    WAIT_UNTIL(!settings->password_busy());
    settings->close();
    settle();
    slow_->set_delay(milliseconds(0));
    app_.reset();
    settle();
  }
}

// A restored session whose token a locked keyring held back at the check: once the keyring
// answers, the session is checked again with its token when a screen needs it, and the
// assistant never sends a call without the token.
TEST_F(KeyringTest, ATokenTheKeyringHeldBackAtTheCheckIsReadWhenTheAssistantNeedsIt) {
  save_session(/*last_validated=*/1.0);  // the check asks the server
  ASSERT_TRUE(store_->set(std::string(kUnfiledOwnerEntry), "ana"));
  server_.on("POST", std::string(auth::session_check_path()), Answer::json({{"valid", true}}));
  server_.on("POST", std::string(market::GENERATE_PATH),
             Answer::json({{"status", "success"}, {"workflow", {{"nodes", json::array()}}}}));
  qputenv("CALDERIX_ACCOUNT_URL", QByteArray::fromStdString(server_.base_url()));
  slow_->lock(milliseconds(200));
  open_studio();
  WAIT_UNTIL(app_->findChild<QLabel*>("keyringBannerText"));
  settle();
  EXPECT_EQ(requests_to(auth::session_check_path()), 0u);
  slow_->unlock();
  ASSERT_NO_FATAL_FAILURE(open_screen("workflow"));
  QCoreApplication::processEvents();
  auto* ai = app_->findChild<QPushButton*>("aiAssistButton");
  ASSERT_NE(ai, nullptr);
  QTest::mouseClick(ai, Qt::LeftButton);
  auto* d = app_->findChild<AIWorkflowDialog*>();
  ASSERT_NE(d, nullptr);
  QTest::keyClicks(d->prompt_field(), "Read a file");
  // The user presses Generate until the assistant answers.
  for (int i = 0; i < 20 && requests_to(market::GENERATE_PATH) == 0; ++i) {
    QTest::mouseClick(d->generate_button(), Qt::LeftButton);
    settle();
    QTest::qWait(50);
  }
  ASSERT_GE(requests_to(market::GENERATE_PATH), 1u);
  for (const auto& r : server_.requests())
    if (r.path == market::GENERATE_PATH) {
      EXPECT_EQ(r.json()["username"], "ana");
      EXPECT_EQ(r.json()["token"], "tok-restored") << "a call went without the session token";
    }
  EXPECT_EQ(requests_to(auth::session_check_path()), 1u);
  EXPECT_TRUE(app_->signed_in());
  ASSERT_NE(app_->signed_in_user(), nullptr);
  EXPECT_EQ(app_->signed_in_user()->token, std::optional<std::string>("tok-restored"));
  settle();
}

// The old copy of keys (TTS settings file, Subtitle Studio client storage, Script Generator
// settings member) is the keys of the account that owns the keys kept before accounts, and
// only until they are stored: keys the user deleted after a move the store refused stay
// deleted, and another account that signs in never sees them nor takes them away.
TEST_F(KeyringTest, OldCopiesOfKeysAreNeitherRevivedNorGivenToAnotherAccount) {
  const fs::path tts_file = dir_.path() / ".cache" / "tts_generator_settings.json";
  const fs::path settings_file = dir_.path() / ".cache" / "settings.json";
  struct Legacy {
    const char* nav;
    const char* entry;
    std::function<void()> plant;
    std::function<bool()> copy_left;
    std::function<void(QWidget*)> clear_keys;  // the user empties the key field
    std::function<QString(QWidget*)> shown;
  };
  auto clear_plain = [](QPlainTextEdit* e) {
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Delete);
  };
  const std::vector<Legacy> screens = {
      {"tts", "tts_generator_api_keys",
       [&] { calderix::testing::write_file(tts_file, R"({"api_keys": ["AIzaLegacy-01", "AIzaLegacy-02"]})"); },
       [&] { return calderix::testing::read_file(tts_file).find("AIzaLegacy-01") != std::string::npos; },
       [&](QWidget* w) { clear_plain(w->findChild<QPlainTextEdit*>()); },
       [](QWidget* w) { return w->findChild<QPlainTextEdit*>()->toPlainText(); }},
      {"subtitle", "subtitle_api_keys",
       [] { client_storage()->setValue("subtitle_api_keys", "AIzaLegacy-01\nAIzaLegacy-02"); },
       [] { return client_storage()->value("subtitle_api_keys").toString().contains("AIzaLegacy-01"); },
       [&](QWidget* w) { clear_plain(w->findChild<QPlainTextEdit*>("subtitleKeys")); },
       [](QWidget* w) { return w->findChild<QPlainTextEdit*>("subtitleKeys")->toPlainText(); }},
      {"script", "script_api_key",
       [&] { calderix::testing::write_file(settings_file, R"({"api_key": "AIzaLegacy-01"})"); },
       [&] { return calderix::testing::read_file(settings_file).find("AIzaLegacy-01") != std::string::npos; },
       [](QWidget* w) {
         auto* e = w->findChild<QLineEdit*>("apiKey");
         e->setFocus();
         e->selectAll();
         QTest::keyClick(e, Qt::Key_Backspace);
       },
       [](QWidget* w) { return w->findChild<QLineEdit*>("apiKey")->text(); }},
  };
  enum class Case { deleted_after_refused_move, other_account };
  const struct {
    Case c;
    const char* name;
  } cases[] = {{Case::deleted_after_refused_move, "the move refused, the keys deleted, signed in again"},
               {Case::other_account, "another account signs in while the old copy belongs to the first"}};
  open_studio();
  for (const auto& tc : cases)
    for (const auto& s : screens) {
      SCOPED_TRACE(std::string(tc.name) + " on " + s.nav);
      const std::string ana = AccountSecretStore::filed_name("ana", s.entry);
      const std::string bob = AccountSecretStore::filed_name("bob", s.entry);
      (void)slow_->entries()->remove(ana);
      (void)slow_->entries()->remove(bob);
      // ana signed in first after the upgrade: what was kept before accounts is hers.
      ASSERT_TRUE(slow_->entries()->set(std::string(kUnfiledOwnerEntry), "ana"));
      s.plant();
      if (tc.c == Case::deleted_after_refused_move) {
        ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
        store_->set_fail_writes(true);
        ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
        settle();
        WAIT_UNTIL(!s.shown(screen_of(*app_, s.nav)).isEmpty());
        settle();
        ASSERT_TRUE(s.copy_left()) << "the old copy went though the store refused the keys";
        store_->set_fail_writes(false);
        s.clear_keys(screen_of(*app_, s.nav));
        QTest::qWait(900);  // the pause after typing
        settle();
        ASSERT_EQ(s.shown(screen_of(*app_, s.nav)), "");
        ASSERT_NO_FATAL_FAILURE(sign_out());
        ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
        ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
        settle();
        WAIT_UNTIL(keyring_state() == nullptr);
        settle();
        EXPECT_EQ(to_std(s.shown(screen_of(*app_, s.nav))), "") << "keys the user deleted came back from the old copy";
        EXPECT_EQ(slow_->entries()->get(ana).value_or(""), "");
      } else {
        ASSERT_NO_FATAL_FAILURE(sign_in("bob@example.com"));
        ASSERT_NO_FATAL_FAILURE(open_screen(s.nav));
        settle();
        WAIT_UNTIL(keyring_state() == nullptr);
        settle();
        EXPECT_EQ(to_std(s.shown(screen_of(*app_, s.nav))), "") << "another account sees the first one's old keys";
        EXPECT_EQ(slow_->entries()->get(bob).value_or(""), "") << "another account took the first one's old keys";
        EXPECT_TRUE(s.copy_left()) << "the first account's old keys went with another account";
      }
      ASSERT_NO_FATAL_FAILURE(sign_out());
    }
}


// A restored session whose token the keyring held back at the start: the check run again
// when the settings dialog reads the profile finds the session expired. The user is signed
// out, and the dialog with the signed-out account's profile and keys goes with the session.
TEST_F(KeyringTest, ASessionFoundExpiredAtTheLaterCheckClosesTheSettingsDialog) {
  save_session(/*last_validated=*/1.0);  // the check asks the server
  ASSERT_TRUE(store_->set(std::string(kUnfiledOwnerEntry), "ana"));
  server_.on("POST", std::string(auth::session_check_path()), Answer::with_status(401));
  slow_->lock(milliseconds(200));
  open_studio();
  WAIT_UNTIL(app_->findChild<QLabel*>("keyringBannerText"));
  settle();
  ASSERT_TRUE(app_->signed_in());
  slow_->unlock();
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
  QPointer<SettingsDialog> settings = app_->findChild<SettingsDialog*>();
  ASSERT_NE(settings, nullptr);
  WAIT_UNTIL(requests_to(auth::session_check_path()) == 1u);
  settle();
  WAIT_UNTIL(!app_->signed_in());
  settle();
  EXPECT_NE(app_->login_view(), nullptr);
  EXPECT_TRUE(settings == nullptr || !settings->isVisible())
      << "the settings dialog of the signed-out account stays open over the sign-in screen";
}


// The studio closed right after the key was changed again while its last change was still
// being written to a slow keyring: the key the user left is the one stored.
TEST_F(KeyringTest, AKeyChangedWhileItsLastWriteRunsIsWrittenWhenTheStudioCloses) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  const std::string entry = AccountSecretStore::filed_name("ana", "script_api_key");
  ASSERT_NO_FATAL_FAILURE(open_screen("script"));
  settle();
  WAIT_UNTIL(keyring_state() == nullptr);
  auto* field = screen_of(*app_, "script")->findChild<QLineEdit*>("apiKey");
  ASSERT_NE(field, nullptr);
  slow_->set_delay(milliseconds(800));
  field->setFocus();
  QTest::keyClicks(field, "AIzaFirst-01");
  QTest::qWait(550);  // the field's pause has passed: the write runs
  QTest::keyClicks(field, "X");
  app_.reset();
  QTest::qWait(2500);
  settle();
  slow_->set_delay(milliseconds(0));
  EXPECT_EQ(slow_->entries()->get(entry).value_or("<none>"), "AIzaFirst-01X") << "the last change of the key was lost";
}


// Under Xvfb with CALDERIX_SCREENSHOT_DIR set: each screen that shows keys, and the settings
// dialog's AI APIs tab, while the keys load and after the keyring did not answer, in the
// language of CALDERIX_SCREENSHOT_LANG at the size of CALDERIX_SCREENSHOT_SIZE. Skipped otherwise.
TEST_F(KeyringTest, ScreenshotsOfTheKeyStates) {
  const QByteArray shots = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (shots.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  const QByteArray lang = qgetenv("CALDERIX_SCREENSHOT_LANG");
  const QSize size = qgetenv("CALDERIX_SCREENSHOT_SIZE") == "1000x700" ? QSize(1000, 700) : QSize(1280, 800);
  const QString tag = QStringLiteral("%1_%2x%3").arg(lang.isEmpty() ? "en" : QString::fromUtf8(lang)).arg(size.width()).arg(size.height());
  if (!lang.isEmpty()) i18n::set_language(lang.toStdString());
  apply_dark_theme(*qApp);
  auto save = [&](QWidget* w, const QString& name) {
    QTest::qWait(200);
    w->grab().save(QString::fromUtf8(shots) + QStringLiteral("/keyring_%1_%2.png").arg(name, tag));
  };
  open_studio();
  app_->resize(size);
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  for (const char* nav : {"tts", "subtitle", "script"}) {
    slow_->lock(milliseconds(1500));
    ASSERT_NO_FATAL_FAILURE(open_screen(nav));
    save(app_.get(), QStringLiteral("%1_loading").arg(QString::fromLatin1(nav)));
    WAIT_UNTIL(keyring_state() && keyring_state()->text() != keyring_loading_text());
    save(app_.get(), QStringLiteral("%1_no_answer").arg(QString::fromLatin1(nav)));
    slow_->unlock();
    settle();
  }
  slow_->lock(milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
  auto* d = app_->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  d->resize(900, std::min(700, size.height() - 40));
  for (auto* b : d->findChildren<QPushButton*>("settingsTabButton"))
    if (b == d->findChildren<QPushButton*>("settingsTabButton").back()) QTest::mouseClick(b, Qt::LeftButton);
  save(d, QStringLiteral("settings_loading"));
  WAIT_UNTIL(d->keys_state() == SettingsDialog::KeysState::failed);
  settle();
  save(d, QStringLiteral("settings_no_answer"));
  slow_->unlock();
  d->close();
  settle();
}

// A masked key the store filled, replaced whole the ways users replace a key: select all,
// then paste or type a new one. Keys of one kind share their start ("AIza") and often their
// end: the field and the store get the new key as given, never what is left of it once the
// parts it shares with the old one are cut off.
TEST_F(KeyringTest, AFilledKeyReplacedWholeKeepsWhatReplacedIt) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  const std::string entry = AccountSecretStore::filed_name("ana", "script_api_key");
  struct Case {
    const char* name;
    std::function<void(QLineEdit*)> replace;
  };
  const Case cases[] = {
      {"select all, paste",
       [](QLineEdit* f) {
         QApplication::clipboard()->setText(QStringLiteral("AIzaPASTED-KEY"));
         QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
         QTest::keyClick(f, Qt::Key_V, Qt::ControlModifier);
       }},
      {"select all, type",
       [](QLineEdit* f) {
         QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
         QTest::keyClicks(f, "AIzaPASTED-KEY");
       }},
      {"select all by the menu's way, paste",
       [](QLineEdit* f) {
         QApplication::clipboard()->setText(QStringLiteral("AIzaPASTED-KEY"));
         f->selectAll();
         f->paste();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(slow_->entries()->set(entry, "AIzaSTORED-KEY"));
    ASSERT_NO_FATAL_FAILURE(open_screen("home"));
    settle();
    app_->drop_cached_view("script");
    ASSERT_NO_FATAL_FAILURE(open_screen("script"));
    auto* field = screen_of(*app_, "script")->findChild<QLineEdit*>("apiKey");
    ASSERT_NE(field, nullptr);
    WAIT_UNTIL(field->text() == "AIzaSTORED-KEY");
    QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
    ASSERT_TRUE(field->hasFocus());
    c.replace(field);
    EXPECT_EQ(field->text().toStdString(), "AIzaPASTED-KEY");
    WAIT_UNTIL(slow_->entries()->get(entry) != std::optional<std::string>("AIzaSTORED-KEY"));
    EXPECT_EQ(slow_->entries()->get(entry).value_or("<none>"), "AIzaPASTED-KEY");
  }
}

// The keyring answers while the user is still typing a key into the Script field, with a key
// of its own: whatever the field and the store end with, it is one of the two keys whole,
// never the end of the typed one (the stored key landed under the cursor and the next
// keystrokes replaced it).
TEST_F(KeyringTest, AKeyThatArrivesInTheMiddleOfTypingLeavesNoPieceOfEither) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  const std::string entry = AccountSecretStore::filed_name("ana", "script_api_key");
  ASSERT_TRUE(slow_->entries()->set(entry, "AIzaSTORED-KEY"));
  slow_->lock(milliseconds(60000));
  ASSERT_NO_FATAL_FAILURE(open_screen("script"));
  auto* field = screen_of(*app_, "script")->findChild<QLineEdit*>("apiKey");
  ASSERT_NE(field, nullptr);
  QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
  ASSERT_TRUE(field->hasFocus());
  QTest::keyClicks(field, "AIzaTYP");
  slow_->unlock();
  WAIT_UNTIL(keyring_state() == nullptr || keyring_state()->text().contains("kept"));
  settle();
  QTest::keyClicks(field, "ED-KEY");
  screen_of(*app_, "script")->findChild<QPlainTextEdit*>("storyText")->setFocus();
  settle();
  const std::set<std::string> whole{"AIzaSTORED-KEY", "AIzaTYPED-KEY"};
  EXPECT_TRUE(whole.count(field->text().toStdString())) << field->text().toStdString();
  // Leaving the screen writes what the field holds; the write runs on the I/O pool.
  ASSERT_NO_FATAL_FAILURE(open_screen("home"));
  app_->drop_cached_view("script");
  settle();
  WAIT_UNTIL(io_pool().waitForDone(0));
  const std::string left = slow_->entries()->get(entry).value_or("<none>");
  EXPECT_TRUE(whole.count(left)) << left;
}

// An old copy of the Script key in settings.json and a keyring that answers late: a key the
// user typed meanwhile is the key kept when the keyring held none (the old copy goes once the
// store took the typed one); with nothing typed the old copy moves into the store.
TEST_F(KeyringTest, AScriptKeyTypedWhileTheKeyringLoadsIsKeptOverTheOldCopy) {
  const fs::path settings_file = dir_.path() / ".cache" / "settings.json";
  const std::string entry = AccountSecretStore::filed_name("ana", "script_api_key");
  open_studio();
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "typed" : "nothing typed");
    ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
    (void)slow_->entries()->remove(entry);
    calderix::testing::write_file(settings_file, R"({"language": "en", "api_key": "AIzaLEGACY-SCRIPT"})");
    slow_->lock(milliseconds(60000));  // the keyring answers when the test lets it
    ASSERT_NO_FATAL_FAILURE(open_screen("script"));
    auto* field = screen_of(*app_, "script")->findChild<QLineEdit*>("apiKey");
    ASSERT_NE(field, nullptr);
    if (typed) {
      QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
      ASSERT_TRUE(field->hasFocus());
      QTest::keyClicks(field, "AIzaTYPED");
    }
    slow_->unlock();
    const std::string expected = typed ? "AIzaTYPED" : "AIzaLEGACY-SCRIPT";
    WAIT_UNTIL(slow_->entries()->get(entry) == std::optional<std::string>(expected));
    WAIT_UNTIL(calderix::testing::read_file(settings_file).find("\"api_key\"") == std::string::npos);
    settle();
    EXPECT_EQ(field->text().toStdString(), expected);
    EXPECT_FALSE(keyring_state() && keyring_state()->text().contains("kept")) << keyring_state()->text().toStdString();
    ASSERT_NO_FATAL_FAILURE(sign_out());
  }
}

// The keyring answers while the AI APIs tab is open: the key fields stay where they were, so a
// pointer over one is still over it once the "Loading..." line has gone.
TEST_F(KeyringTest, TheKeyFieldsStayWhereTheyWereWhenTheKeysArrive) {
  open_studio();
  ASSERT_NO_FATAL_FAILURE(sign_in("ana@example.com"));
  ASSERT_TRUE(slow_->entries()->set("ana/deepseek", "sk-deep-kept"));
  slow_->lock(milliseconds(60000));
  ASSERT_NO_FATAL_FAILURE(click_only(app_->findChild<QWidget*>("userCard")));
  auto* d = app_->findChild<SettingsDialog*>();
  ASSERT_NE(d, nullptr);
  auto* tabs = d->findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  tabs->setCurrentIndex(tabs->count() - 1);  // AI APIs
  QCoreApplication::processEvents();  // the read is held: no settle, which waits for the pool
  auto where = [d] {
    auto* field = d->findChild<QLineEdit*>("deepseek");
    return field ? field->mapTo(d, QPoint(0, 0)) : QPoint(-1, -1);
  };
  ASSERT_NE(keyring_state(), nullptr);
  const QPoint before = where();
  slow_->unlock();
  WAIT_UNTIL(d->keys_state() == SettingsDialog::KeysState::loaded);
  settle();
  EXPECT_EQ(d->findChild<QLineEdit*>("deepseek")->text(), "sk-deep-kept");
  EXPECT_EQ(where(), before);
  d->close();
  settle();
}

}  // namespace
}  // namespace calderix::ui
