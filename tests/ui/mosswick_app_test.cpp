// The main control as the user meets it: restored sessions, sign-in and sign-out, the
// sidebar, kept and rebuilt screens, the language switch and the Firebase hand-off.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <QThread>

#include <atomic>
#include <chrono>
#include <map>

#include "core/api/api_server.h"
#include "core/i18n.h"
#include "ui/app/main_window.h"
#include "ui/app/mosswick_app.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/login/login_view.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

// A screen with a text field and a mount-hook counter.
class ProbeScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ProbeScreen(QWidget* parent) : QWidget(parent), field(new QLineEdit(this)) {}
  // Q_INVOKABLE puts the hook into the meta-object, so it can be called by name on a plain QWidget
  // pointer. Renaming it would leave `mounts` at 0 without a compile error.
  Q_INVOKABLE void did_mount() { ++mounts; }
  QLineEdit* field;
  int mounts = 0;
};

// Each test sets up in a fixed order: saved session or scripted answers first, then make_auth(),
// then make_app(). The app holds a raw pointer to auth_ and factories that capture the fixture, so
// it must be destroyed before both. Keeping it in a local of the test body does that.
class MosswickAppTest : public ShellTest {
 protected:
  // Every key gets a probe screen so kept/rebuilt can be told apart.
  MosswickApp::Options options() {
    // auth_ is read when options() runs, so make_auth() has to come first. Replacing auth_ later
    // would leave an existing app with a dangling pointer.
    MosswickApp::Options o;
    o.auth = auth_.get();
    for (const auto& e : MosswickApp::navigation_table()) {
      const QString key = e.key;
      // `key` is copied into the lambda because the factory runs long after the loop variable is
      // gone. Taking the keys from navigation_table() gives a newly added entry its probe without
      // a change here.
      o.screens[key] = [this, key](const ScreenContext& ctx, QWidget* parent) -> QWidget* {
        ++built[key];
        last_user[key] = ctx.user;
        return new ProbeScreen(parent);
      };
    }
    // Only records the call. Keeping the optionals as they arrive lets a test tell a missing value
    // (nullopt) from an empty string.
    o.set_firebase_config = [this](std::optional<std::string> key, std::optional<std::string> url) {
      firebase_calls.push_back({key, url});
    };
    return o;
  }

  std::unique_ptr<MosswickApp> make_app() {
    auto app = std::make_unique<MosswickApp>(options(), nullptr);
    app->resize(1280, 800);
    app->show();
    return app;
  }

  // Looks the entry up afresh on each call, since a view switch builds a new sidebar and older
  // pointers go stale. Returns null for an unknown key or an entry hidden inside the app.
  static QWidget* nav_entry(MosswickApp& app, const QString& key) {
    for (auto* w : app.findChildren<ClickableFrame*>("navEntry"))
      if (w->property("navKey").toString() == key && w->isVisibleTo(&app)) return w;
    return nullptr;
  }

  // ASSERT_NE needs a function returning void and leaves only this helper. After a null widget the
  // failure is recorded, but the calling test runs on with its next line.
  static void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }

  // Goes through the real form, so the server must already have a login answer
  // (script_login_ok()), or WAIT_UNTIL runs out. As in click(), a failed assertion ends only this
  // helper.
  static void sign_in(MosswickApp& app, const QString& email = "bea@example.com") {
    LoginView* login = app.login_view();
    ASSERT_NE(login, nullptr);
    QTest::keyClicks(login->findChild<QLineEdit*>("emailField"), email);
    QTest::keyClicks(login->findChild<QLineEdit*>("passwordField"), "pw-123456");
    QTest::mouseClick(login->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
    WAIT_UNTIL(app.signed_in());
    settle();
  }

  // Null when the current screen is not a probe, for example when its factory was replaced.
  // Callers that dereference the result rely on the default factories from options().
  static ProbeScreen* shown(MosswickApp& app) { return qobject_cast<ProbeScreen*>(app.current_screen()); }

  // The studio in `lang`, signed in (after script_login_ok and make_auth).
  std::unique_ptr<MosswickApp> signed_in_app_in(const char* lang) {
    // The language is set before the app is built, so that its first texts already come out in it.
    // It is global to the process, which is why the tests looping over languages set "en" again at
    // the end.
    EXPECT_TRUE(i18n::set_language(lang));
    auto app = make_app();
    // In the second round of a language loop auth_ may still hold the user from the first, and
    // then there is no sign-in form to fill.
    if (!app->signed_in()) sign_in(*app);
    return app;
  }

  // Counts factory calls per key, not visits: a kept screen stays at 1 however often it is shown.
  // The counts run on across sign-outs within one test.
  std::map<QString, int> built;
  std::map<QString, auth::UserPtr> last_user;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> firebase_calls;
};

TEST_F(MosswickAppTest, RestoredSessionRefusedWith401EndsOnSignInWithSnackBar) {
  save_session();  // never validated: the check asks the server
  server_.on("POST", std::string(auth::DEFAULT_SESSION_CHECK_PATH), Answer::with_status(401));
  make_auth();
  auto app = make_app();
  // Restored: the layout first, with the user's card.
  ASSERT_TRUE(app->signed_in());
  // Checked with no settle() since make_app(), so that the restored layout is seen before the
  // refusal is acted on.
  EXPECT_NE(app->findChild<QWidget*>("sidebar"), nullptr);
  EXPECT_EQ(app->findChild<QLabel*>("userName")->text(), "Ana Lima");

  WAIT_UNTIL(app->login_view() != nullptr);
  settle();
  EXPECT_FALSE(app->signed_in());
  EXPECT_EQ(auth_->user(), nullptr);
  // The token leaves the store on a thread of its own, after the sign-in screen is up.
  WAIT_UNTIL(auth_->sign_outs_finished(std::chrono::milliseconds(0)));
  EXPECT_FALSE(store_->contains(auth::TOKEN_USER));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  auto* bar = app->findChild<SnackBar*>("snackBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->text(), "Session expired. Please login again.");
  EXPECT_EQ(app->findChild<QWidget*>("sidebar"), nullptr);

  // Exactly one request also shows that the sign-out following the refusal sent nothing to this
  // server. The header proves that the check carried the restored token.
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-restored");
}

TEST_F(MosswickAppTest, SessionCheckOutcomes) {
  struct Case {
    const char* name;
    // Seconds since the epoch of the last accepted check; nullopt means the session was never
    // checked.
    std::optional<double> last_validated;
    int status;  // 0: the server is not reached
    bool signed_in_after;
    // Used twice: as the count to wait for and as the exact count expected in the end.
    size_t requests;
  };
  // The rows are offsets from this moment: 3600 s is an hour and 8 * 86400 = 691200 s is 8 days.
  // Both of those rows have a server that would answer 401, so only the age of the last check
  // explains why one stays signed in and the other does not.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Case cases[] = {
      {"accepted", std::nullopt, 200, true, 1},
      {"server error keeps the session", std::nullopt, 500, true, 1},
      {"checked an hour ago: no request", now - 3600, 401, true, 0},
      {"checked 8 days ago and refused", now - 8 * 86400, 401, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.on("POST", std::string(auth::DEFAULT_SESSION_CHECK_PATH), Answer::with_status(c.status));
    save_session(c.last_validated);
    auth::AuthService::Options o;
    o.base_url = server.base_url();
    o.session_file = session_file();
    o.secrets = store_;
    // The app of the previous row was local to the loop body and is gone by now, so no app still
    // points at the service replaced here.
    auth_ = std::make_unique<auth::AuthService>(o);
    auto app = make_app();
    settle();
    // For a row expecting 0 requests this is true at once. The settle() after it gives an unwanted
    // request time to arrive, and the exact comparison below then catches it.
    WAIT_UNTIL(server.request_count() >= c.requests);
    settle();
    EXPECT_EQ(app->signed_in(), c.signed_in_after);
    EXPECT_EQ(server.request_count(), c.requests);
  }
}

TEST_F(MosswickAppTest, LateSessionRefusalAfterAnotherSignInChangesNothing) {
  save_session();
  // The 400 ms delay keeps the check of the first session in flight while the test signs out and
  // in again. With an immediate answer the refusal could land before the second sign-in, and the
  // test would prove nothing.
  server_.on("POST", std::string(auth::DEFAULT_SESSION_CHECK_PATH),
             Answer::with_status(401).after(std::chrono::milliseconds(400)));
  script_login_ok();
  make_auth();
  auto app = make_app();
  // The user signs out and in as someone else before the check answers.
  click(app->findChild<QWidget*>("logoutRow"));
  ASSERT_NE(app->login_view(), nullptr);
  sign_in(*app);
  settle();  // the late refusal is delivered here
  EXPECT_TRUE(app->signed_in());
  EXPECT_EQ(app->user()->name, "Bea Costa");
  EXPECT_EQ(app->findChild<SnackBar*>("snackBar"), nullptr);
}

TEST_F(MosswickAppTest, SignInShowsTheLayoutWithTenEntriesAndNoSessionCheck) {
  script_login_ok();
  make_auth();
  auto app = make_app();
  ASSERT_NE(app->login_view(), nullptr);
  EXPECT_EQ(app->findChild<QWidget*>("sidebar"), nullptr);
  sign_in(*app);

  EXPECT_EQ(app->current_view(), "home");
  EXPECT_EQ(app->user()->name, "Bea Costa");
  EXPECT_EQ(app->login_view(), nullptr);
  std::vector<QString> keys, labels;
  // findChildren() walks the widget tree in child order, so comparing the whole vector checks the
  // order of the entries as well as their presence.
  for (auto* e : app->findChildren<ClickableFrame*>("navEntry")) {
    keys.push_back(e->property("navKey").toString());
    labels.push_back(e->findChild<QLabel*>("navLabel")->text());
  }
  const std::vector<QString> expected_keys = {"home", "transcript", "script", "tts", "subtitle",
                                              "sheets", "workflow", "my_bots", "market", "api_manager"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(labels.front(), "Dashboard");
  EXPECT_EQ(labels.back(), "API Manager");
  EXPECT_TRUE(nav_entry(*app, "home")->property("active").toBool());
  EXPECT_EQ(app->findChild<QLabel*>("userName")->text(), "Bea Costa");
  EXPECT_EQ(built["home"], 1);
  // A fresh sign-in counts as validated; only a restored session needs to ask the server.
  EXPECT_EQ(requests_to(auth::DEFAULT_SESSION_CHECK_PATH), 0u);
}

// No screen may push the studio past its smallest window: what does not fit there is cut off
// on a 1000 x 700 screen.
TEST_F(MosswickAppTest, EveryScreenFitsTheSmallestWindowInBothLanguages) {
  script_login_ok();
  make_auth();
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    auto app = signed_in_app_in(lang);
    app->resize(1000, 700);
    settle();
    QStringList keys;
    // The keys are copied out as strings before the first click, because each switch replaces the
    // sidebar and would leave widget pointers dangling.
    for (auto* w : app->findChildren<QWidget*>("navEntry"))
      if (w->isVisibleTo(app.get())) keys << w->property("navKey").toString();
    ASSERT_GE(keys.size(), 10);
    for (const QString& key : keys) {
      SCOPED_TRACE(key.toStdString());
      click_sidebar(*app, key);
      // Resized again for each screen, since a layout with a larger minimum makes the window grow.
      // If a screen needed 1040 px in width, the window would stay at 1040 x 700 and the
      // comparison below would fail, printing the size needed.
      app->resize(1000, 700);
      settle();
      EXPECT_EQ(app->size(), QSize(1000, 700)) << "smallest size " << app->minimumSizeHint().width() << " x "
                                               << app->minimumSizeHint().height();
    }
  }
  ASSERT_TRUE(i18n::set_language("en"));
}

// Every entry's label and the user's e-mail show whole, in both languages, at the usual
// size and at the window's minimum.
TEST_F(MosswickAppTest, SidebarTextsShowWholeInBothLanguagesAndSizes) {
  script_login_ok();
  make_auth();
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    auto app = signed_in_app_in(lang);
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      app->resize(size);
      settle();
      for (auto* l : app->findChildren<QLabel*>("navLabel")) {
        // The label keeps its whole text in this property, so a shortened text() shows up as a
        // difference between the two.
        const QString full = l->property("fullText").toString();
        SCOPED_TRACE(full.toStdString());
        EXPECT_EQ(l->text(), full);
        const QRect room = l->contentsRect();
        // Measures the text wrapped at the label's own width. The 1000 is only a height generous
        // enough not to limit the result: too many lines show as excess height, a single word too
        // long to wrap as excess width.
        const QRect needed = l->fontMetrics().boundingRect(QRect(0, 0, room.width(), 1000), Qt::TextWordWrap, full);
        EXPECT_LE(needed.width(), room.width());
        EXPECT_LE(needed.height(), room.height());
      }
      auto* email = app->findChild<QLabel*>("userEmail");
      ASSERT_NE(email, nullptr);
      const auto* elided = qobject_cast<ElidedLabel*>(email);
      // For an eliding label the check repeats the elision at the current width. elidedText()
      // returns the text unchanged when it fits, so equality with the full address means that
      // nothing was cut.
      const QString shown = elided ? email->fontMetrics().elidedText(elided->full_text(), Qt::ElideRight,
                                                                     email->contentsRect().width())
                                   : email->text();
      EXPECT_EQ(shown, "bea@example.com");
    }
  }
  ASSERT_TRUE(i18n::set_language("en"));
}

TEST_F(MosswickAppTest, HoverFadesAnInactiveEntryInAndOutAndLeavesTheActiveOneAlone) {
  script_login_ok();
  make_auth();
  auto app = make_app();
  sign_in(*app);
  // HexArgb writes #aarrggbb, the form searched for in the style sheet. Finding the exact colour
  // means the fade has reached its end, not just begun.
  const QString hover_fill = QColor(calderix::ui::color_hex("bg_hover")).name(QColor::HexArgb);
  auto* inactive = qobject_cast<ClickableFrame*>(nav_entry(*app, "script"));
  auto* active = qobject_cast<ClickableFrame*>(nav_entry(*app, "home"));
  ASSERT_NE(inactive, nullptr);
  ASSERT_NE(active, nullptr);
  const QString active_style = active->styleSheet();
  // The signals are emitted directly, so the test does not depend on where the real mouse pointer
  // is.
  emit inactive->hovered(true);
  emit active->hovered(true);
  WAIT_UNTIL(inactive->styleSheet().contains(hover_fill));
  // Checked after the other entry's fade is complete, so a fade wrongly started on the active
  // entry would have had the same time to show.
  EXPECT_EQ(active->styleSheet(), active_style);
  emit inactive->hovered(false);
  // "#00" is an alpha of zero at the start of #aarrggbb: the fade out ends fully transparent.
  WAIT_UNTIL(inactive->styleSheet().contains("#00"));
}

TEST_F(MosswickAppTest, KeptScreensKeepTheirStateAndTheOthersAreNewOnEachVisit) {
  script_login_ok();
  make_auth();
  auto app = make_app();
  sign_in(*app);

  const QString kept[] = {"transcript", "script", "tts", "subtitle", "my_bots", "market"};
  const QString rebuilt[] = {"sheets", "workflow", "api_manager"};
  // QPointer turns null when its widget is deleted, which lets the test tell a kept screen from a
  // new one without touching freed memory.
  std::map<QString, QPointer<ProbeScreen>> first;
  for (const auto& key : kept) {
    click(nav_entry(*app, key));
    ASSERT_EQ(app->current_view(), key);
    first[key] = shown(*app);
    QTest::keyClicks(first[key]->field, "typed in " + key);
  }
  // Each key is opened, left for home and opened again, which gives two factory calls. These 3 x 3
  // = 9 switches also put the kept screens to the test: their widgets and typed text must survive
  // them all.
  for (const auto& key : rebuilt) {
    SCOPED_TRACE(key.toStdString());
    click(nav_entry(*app, key));
    QPointer<ProbeScreen> visit = shown(*app);
    QTest::keyClicks(visit->field, "lost");
    click(nav_entry(*app, "home"));
    EXPECT_TRUE(visit.isNull());  // dropped with the layout it was shown in
    click(nav_entry(*app, key));
    EXPECT_EQ(shown(*app)->field->text(), "");
    EXPECT_EQ(built[key], 2);
  }
  for (const auto& key : kept) {
    SCOPED_TRACE(key.toStdString());
    click(nav_entry(*app, key));
    ASSERT_FALSE(first[key].isNull());
    EXPECT_EQ(shown(*app), first[key].data());
    EXPECT_EQ(shown(*app)->field->text(), "typed in " + key);
    EXPECT_EQ(built[key], 1);
    EXPECT_EQ(shown(*app)->mounts, 2);  // after the first switch and after this one
  }
}

TEST_F(MosswickAppTest, ClickOnTheActiveEntryNeitherRebuildsNorMounts) {
  script_login_ok();
  make_auth();
  auto app = make_app();
  sign_in(*app);
  click(nav_entry(*app, "market"));
  // Any rebuild of the layout would delete this sidebar and null the pointer, so its survival
  // shows that the click was ignored.
  QPointer<QWidget> sidebar = app->findChild<QWidget*>("sidebar");
  const int mounts = shown(*app)->mounts;
  click(nav_entry(*app, "market"));
  EXPECT_FALSE(sidebar.isNull());
  EXPECT_EQ(shown(*app)->mounts, mounts);
}

TEST_F(MosswickAppTest, NavigatorSwitchesDropsAndCarriesSessionValues) {
  script_login_ok();
  make_auth();
  auto app = make_app();
  sign_in(*app);
  // The calls go through the Navigator interface, so the test covers the switching, dropping and
  // session values it offers without a click on the sidebar.
  Navigator& nav = *app;
  nav.session_set("load_bot_id", "bot-1");
  nav.session_set("load_bot_workflow_json", R"({"nodes":[]})");
  nav.drop_cached_view("workflow");  // never kept: nothing to drop, no failure
  nav.switch_view("workflow");
  settle();
  EXPECT_EQ(app->current_view(), "workflow");
  EXPECT_EQ(nav.session_get("load_bot_id").toString(), "bot-1");
  nav.session_remove("load_bot_id");
  // A removed key yields an invalid QVariant, which differs from a stored empty string.
  EXPECT_FALSE(nav.session_get("load_bot_id").isValid());

  nav.switch_view("my_bots");
  settle();
  QPointer<ProbeScreen> bots = shown(*app);
  // The view is left before it is dropped, so the drop concerns a kept screen that is not on show.
  // settle() then gives the deletion time to happen before the pointer is checked.
  nav.switch_view("home");
  nav.drop_cached_view("my_bots");
  settle();
  EXPECT_TRUE(bots.isNull());
  nav.switch_view("my_bots");
  EXPECT_EQ(built["my_bots"], 2);
}

TEST_F(MosswickAppTest, CollapseAndLanguageChangeKeepScreenAndCollapsedState) {
  script_login_ok();
  make_auth();
  auto app = make_app();
  sign_in(*app);
  click(nav_entry(*app, "transcript"));
  QPointer<ProbeScreen> transcript = shown(*app);

  auto* toggle = app->findChild<QToolButton*>("sidebarToggle");
  // Vietnamese for "Collapse menu". The tooltip names what the next click will do, so after
  // collapsing it reads "Mở rộng menu", "Expand menu".
  EXPECT_EQ(toggle->toolTip(), "Thu gọn menu");
  toggle->click();
  settle();
  EXPECT_TRUE(app->sidebar_collapsed());
  // The target is 60 as soon as the state changes, while the real width is waited for on the next
  // line. The toggle pointer stays usable afterwards because collapsing, unlike a view switch,
  // keeps the same sidebar.
  EXPECT_EQ(app->sidebar_target_width(), 60);
  WAIT_UNTIL(app->findChild<QWidget*>("sidebar")->width() == 60);
  EXPECT_EQ(toggle->toolTip(), "Mở rộng menu");

  // A switch keeps it collapsed.
  click(nav_entry(*app, "tts"));
  // Read without a further wait: the sidebar built by the switch must come up at 60, not start
  // wide and shrink.
  EXPECT_EQ(app->findChild<QWidget*>("sidebar")->width(), 60);
  click(nav_entry(*app, "transcript"));

  auto* picker = app->findChild<QComboBox*>("sidebarLanguage");
  const int vi = picker->findData("vi");
  ASSERT_GE(vi, 0);
  // setCurrentIndex() from code does not emit activated(), which QComboBox reserves for a choice
  // by the user, so the test emits it itself.
  picker->setCurrentIndex(vi);
  emit picker->activated(vi);
  settle();

  EXPECT_EQ(i18n::get_current_language(), "vi");
  EXPECT_EQ(app->current_view(), "transcript");
  EXPECT_TRUE(app->sidebar_collapsed());
  EXPECT_EQ(app->findChild<QWidget*>("sidebar")->width(), 60);
  EXPECT_FALSE(transcript.isNull());  // kept screens are translated where they stand
  EXPECT_EQ(app->current_screen(), transcript.data());
  EXPECT_EQ(built["transcript"], 1);
  for (auto* l : app->findChildren<QLabel*>("navLabel")) EXPECT_FALSE(l->isVisibleTo(app.get()));
  EXPECT_FALSE(app->findChild<QWidget*>("languageRow")->isVisibleTo(app.get()));
  EXPECT_FALSE(app->findChild<QWidget*>("userDetails")->isVisibleTo(app.get()));
  // The label is hidden while collapsed, so its text is read from the property. The expected value
  // is the Vietnamese for "Dashboard".
  EXPECT_EQ(nav_entry(*app, "home")->findChild<QLabel*>("navLabel")->property("fullText").toString(),
            "Bảng điều khiển");
  EXPECT_EQ(app->findChild<QComboBox*>("sidebarLanguage")->currentData().toString(), "vi");

  // Expanding again shows the labels in the new language.
  app->findChild<QToolButton*>("sidebarToggle")->click();
  settle();
  EXPECT_FALSE(app->sidebar_collapsed());
  for (auto* l : app->findChildren<QLabel*>("navLabel")) EXPECT_TRUE(l->isVisibleTo(app.get()));
}

// The subtitle model choice goes with the sign-out; the Subtitle Studio's keys stay in the
// store, filed under their account like every other key (account_keys_test).
TEST_F(MosswickAppTest, SignOutThenSignInShowsNewScreensAndClearsSubtitleSettings) {
  script_login_ok();
  make_auth();
  auto app = make_app();
  sign_in(*app);
  click(nav_entry(*app, "subtitle"));
  QPointer<ProbeScreen> subtitle = shown(*app);
  ASSERT_TRUE(store_->set("subtitle_api_keys", "AIza-one\nAIza-two"));
  client_storage()->setValue("subtitle_model", "gemini-pro");
  // A neighbouring setting that must survive, showing that sign-out removes selected keys and does
  // not wipe the client storage.
  client_storage()->setValue("subtitle_concurrency", 3);

  click(app->findChild<QWidget*>("logoutRow"));
  ASSERT_NE(app->login_view(), nullptr);
  EXPECT_TRUE(subtitle.isNull());
  EXPECT_TRUE(store_->contains("subtitle_api_keys"));
  EXPECT_FALSE(client_storage()->contains("subtitle_model"));
  EXPECT_TRUE(client_storage()->contains("subtitle_concurrency"));
  EXPECT_FALSE(std::filesystem::exists(session_file()));

  sign_in(*app);
  EXPECT_EQ(app->current_view(), "home");
  click(nav_entry(*app, "subtitle"));
  // "subtitle" is normally built once and kept, so a count of 2 shows that the sign-out discarded
  // the kept screens. The second user session does not see what was typed in the first.
  EXPECT_EQ(built["subtitle"], 2);
  EXPECT_EQ(built["home"], 2);
}

TEST_F(MosswickAppTest, StatusDotFollowsTheApiServerAtEachRebuild) {
  script_login_ok();
  make_auth();
  auto app = make_app();
  sign_in(*app);
  // Finds the dot anew on each call, since every switch of view replaces the sidebar it sits in.
  auto dot = [&] { return app->findChild<QLabel*>("apiStatusDot"); };
  ASSERT_FALSE(api::api_server_manager().is_running());
  EXPECT_EQ(dot()->toolTip(), "API Server: Stopped");
  // Port 0 lets the system pick a free port, so the test cannot clash with a server already
  // running on the machine.
  ASSERT_TRUE(api::api_server_manager().start("127.0.0.1", 0));
  EXPECT_EQ(dot()->toolTip(), "API Server: Stopped");  // read when the sidebar was built
  click(nav_entry(*app, "transcript"));
  EXPECT_EQ(dot()->toolTip(), "API Server: Running");
  EXPECT_TRUE(dot()->property("running").toBool());
  // The manager is shared by the whole process, so stopping it here also keeps a running server
  // from reaching later tests.
  api::api_server_manager().shutdown();
  click(nav_entry(*app, "home"));
  EXPECT_EQ(dot()->toolTip(), "API Server: Stopped");
}

TEST_F(MosswickAppTest, SavedFirebaseSettingsAreHandedOnAndAnOldKeyMovesToTheStore) {
  client_storage()->setValue("firebase_settings",
                             R"({"database_url":" https://demo.firebaseio.com ","api_key":"AIza-legacy"})");
  // Stamped as checked just now, so the restored session needs no request to the server, for which
  // no answer is scripted.
  save_session(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  make_auth();
  auto app = make_app();
  WAIT_UNTIL(firebase_calls.size() == 1u);
  // The key arrives unchanged and the URL without its surrounding spaces. The next checks cover
  // the move: the key is in the store and gone from the client storage, so it does not lie in both
  // places.
  EXPECT_EQ(firebase_calls[0].first, "AIza-legacy");
  EXPECT_EQ(firebase_calls[0].second, "https://demo.firebaseio.com");
  EXPECT_EQ(store_->get("firebase_api_key"), "AIza-legacy");
  EXPECT_FALSE(client_storage()->value("firebase_settings").toString().contains("api_key"));

  // A sign-in hands them over again, now from the store.
  script_login_ok();
  click(app->findChild<QWidget*>("logoutRow"));
  sign_in(*app);
  WAIT_UNTIL(firebase_calls.size() == 2u);
  EXPECT_EQ(firebase_calls[1].first, "AIza-legacy");
}

// A store that notes whether the Firebase key was read on the UI thread: a locked keyring
// holds such a read until its prompt is answered, and the window would freeze meanwhile.
class ThreadNotingStore : public MemorySecretStore {
 public:
  SecretRead read(std::string_view user) override {
    if (user == "firebase_api_key") {
      // Only reads of this key are counted; reads of other entries pass straight through.
      ++reads;
      if (QThread::currentThread() == qApp->thread()) ++reads_on_ui_thread;
    }
    return MemorySecretStore::read(user);
  }
  // Atomic because read() may run on a worker thread while the test thread looks at the counts.
  std::atomic<int> reads{0}, reads_on_ui_thread{0};
};

TEST_F(MosswickAppTest, TheFirebaseKeyIsReadOffTheUiThread) {
  client_storage()->setValue("firebase_settings", R"({"database_url":"https://demo.firebaseio.com"})");
  auto noting = std::make_shared<ThreadNotingStore>();
  // The saved settings hold no api_key, so the store is the only place the expected value can come
  // from.
  ASSERT_TRUE(noting->set("firebase_api_key", "AIza-kept"));
  set_secret_store_for_testing(noting);
  save_session(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  make_auth();
  auto app = make_app();
  WAIT_UNTIL(firebase_calls.size() == 1u);
  EXPECT_EQ(firebase_calls[0].first, "AIza-kept");
  EXPECT_EQ(firebase_calls[0].second, "https://demo.firebaseio.com");
  script_login_ok();
  click(app->findChild<QWidget*>("logoutRow"));
  sign_in(*app);
  WAIT_UNTIL(firebase_calls.size() == 2u);
  // One read for the restored session and one for the sign-in. Without this count the zero below
  // would also pass if the key had never been read.
  EXPECT_EQ(noting->reads, 2);
  EXPECT_EQ(noting->reads_on_ui_thread, 0);
}

TEST_F(MosswickAppTest, FirebaseKeyStaysInClientStorageWhenTheStoreRefusesIt) {
  client_storage()->setValue("firebase_settings", R"({"database_url":"","api_key":"AIza-legacy"})");
  save_session(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Switched on after the session is saved, so only writes from here on are refused.
  store_->set_fail_writes(true);
  make_auth();
  auto app = make_app();
  WAIT_UNTIL(firebase_calls.size() == 1u);
  EXPECT_EQ(firebase_calls[0].first, "AIza-legacy");
  // An empty database_url is handed on as nullopt, not as an empty string.
  EXPECT_EQ(firebase_calls[0].second, std::nullopt);
  // The old copy may go only once the store has accepted the key; otherwise a refused write would
  // lose it for good.
  EXPECT_TRUE(client_storage()->value("firebase_settings").toString().contains("AIza-legacy"));
}

TEST_F(MosswickAppTest, AFailingScreenShowsItsErrorAndTheSidebarKeepsWorking) {
  script_login_ok();
  make_auth();
  auto o = options();
  // Replaces one factory before the app is built, hence the construction by hand in place of
  // make_app(). The other entries keep their probes and show that the failure stays within one
  // screen.
  o.screens["workflow"] = [](const ScreenContext&, QWidget*) -> QWidget* { throw std::runtime_error("no canvas"); };
  auto app = std::make_unique<MosswickApp>(o, nullptr);
  app->show();
  sign_in(*app);
  click(nav_entry(*app, "workflow"));
  auto* error = app->findChild<QLabel*>("screenError");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), "Error loading Workflow: no canvas");
  click(nav_entry(*app, "my_bots"));
  EXPECT_EQ(app->current_view(), "my_bots");
}

TEST(MainWindowTest, TitleMinimumSizeSplashAndAFailedStartShownOnTheSplash) {
  MainWindow window;
  EXPECT_EQ(window.windowTitle(), QString("Calderix v") + config::APP_VERSION);
  EXPECT_EQ(window.minimumSize(), QSize(1000, 700));
  EXPECT_EQ(window.splash()->findChild<QLabel*>("splashVersion")->text(), QString("v") + config::APP_VERSION);
  window.start([](QWidget*) -> QWidget* { throw std::runtime_error("screen factory broke"); }, 0);
  // 5000 ms is an upper limit: qWaitFor() runs the event loop and returns as soon as the condition
  // holds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.splash()->failure_text().isEmpty(); }, 5000));
  // Only the end is compared, so the exception's message must come last while the wording before
  // it stays free.
  EXPECT_TRUE(window.splash()->failure_text().endsWith("screen factory broke"));
  EXPECT_EQ(window.app(), nullptr);

  // A second window for the good case, since the first one has stayed on its splash with no app.
  MainWindow ok;
  ok.start([](QWidget* parent) { return new QLabel("app", parent); }, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ok.app() != nullptr; }, 5000));
  EXPECT_TRUE(ok.splash()->isHidden());
}

}  // namespace
}  // namespace calderix::ui

#include "mosswick_app_test.moc"
