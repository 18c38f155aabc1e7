// The settings dialog against our fake account server: the password change's outcomes,
// and keys saved into the credential store and nowhere on disk.
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>

#include "core/i18n.h"
#include "core/settings/ai_apis.h"
#include "ui/settings/settings_dialog.h"
#include "ui/components/theme.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kChange = "/api/user/change-password.php";

class SettingsDialogTest : public ShellTest {
 protected:
  std::unique_ptr<SettingsDialog> make(std::string base) {
    SettingsDialog::Options o;
    o.account_base_url = std::move(base);
    o.cache_dir = dir_.path() / "cache";
    o.password_timeout = std::chrono::milliseconds(400);
    auto d = std::make_unique<SettingsDialog>(nullptr, "ana", std::string("tok-1"),
                                              std::map<std::string, std::string>{{"display_name", "Ana"}}, o);
    settle();  // the keys are read on the I/O pool
    return d;
  }
  QString change(SettingsDialog& d, const char* cur = "old-pass", const char* next = "new-pass",
                 const char* confirm = "new-pass") {
    d.change_password(cur, next, confirm);
    for (int i = 0; i < 500 && d.password_busy(); ++i) QTest::qWait(10);
    EXPECT_FALSE(d.password_busy());
    return d.message();
  }
};

TEST_F(SettingsDialogTest, PasswordChangeOutcomes) {
  struct Case {
    const char* name;
    std::function<std::string(FakeServer&)> setup;
    QString expected;
  } cases[] = {
      {"success", [](FakeServer& s) { s.on("POST", kChange, Answer::json({{"success", true}})); return s.base_url(); },
       "Password changed successfully!"},
      {"wrong password",
       [](FakeServer& s) {
         s.on("POST", kChange, Answer::json({{"success", false}, {"message", "Current password is incorrect"}}));
         return s.base_url();
       },
       "Current password is incorrect"},
      {"refused without message", [](FakeServer& s) { s.on("POST", kChange, Answer::json({{"success", false}})); return s.base_url(); },
       "Error"},
      {"status 500", [](FakeServer& s) { s.on("POST", kChange, Answer::with_status(500)); return s.base_url(); },
       "Server Error: 500"},
      {"no server", [](FakeServer&) { return "http://127.0.0.1:" + std::to_string(closed_port()); },
       "Cannot connect to server"},
      {"slow server",
       [](FakeServer& s) {
         s.on("POST", kChange, Answer::json({{"success", true}}).after(std::chrono::milliseconds(2000)));
         return s.base_url();
       },
       "Request timed out"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    auto d = make(c.setup(server));
    EXPECT_EQ(change(*d), c.expected) << c.name;
  }
  // The request the server saw.
  FakeServer server;
  server.on("POST", kChange, Answer::json({{"success", true}}));
  auto d = make(server.base_url());
  change(*d);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json()["username"], "ana");
  EXPECT_EQ(seen[0].json()["current_password"], "old-pass");
  EXPECT_EQ(seen[0].json()["new_password"], "new-pass");
  EXPECT_EQ(seen[0].json()["token"], "tok-1");
}

// A refusal quoting the request it refused shows the server's words without either password
// or the session token.
TEST_F(SettingsDialogTest, ARefusalEchoingTheRequestShowsNoPasswordOrToken) {
  FakeServer server;
  server.on("POST", kChange, [](const calderix::testing::RecordedRequest& r) {
    return Answer::json({{"success", false}, {"message", "Refused: " + r.body}});
  });
  auto d = make(server.base_url());
  const QString shown = change(*d, "old-pass-7731", "new-pass-2208", "new-pass-2208");
  EXPECT_TRUE(shown.startsWith("Refused: ")) << shown.toStdString();
  for (const char* secret : {"old-pass-7731", "new-pass-2208", "tok-1"})
    EXPECT_FALSE(shown.contains(secret)) << shown.toStdString();
}

TEST_F(SettingsDialogTest, PasswordChecksBeforeAnyRequest) {
  FakeServer server;
  auto d = make(server.base_url());
  d->change_password("", "abcdef", "abcdef");
  EXPECT_EQ(d->message(), "Please fill in all password fields");
  d->change_password("x", "abcdef", "abcdeg");
  EXPECT_EQ(d->message(), "New passwords do not match");
  d->change_password("x", "abcde", "abcde");
  EXPECT_EQ(d->message(), "Password must be at least 6 characters");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SettingsDialogTest, KeysLandInTheStoreOnly) {
  // A legacy key file: moved into the store and then removed.
  fs::create_directories(dir_.path() / "cache");
  calderix::testing::write_file(dir_.path() / "cache" / "api_keys.json", R"({"deepseek": "sk-legacy-000111"})");
  auto d = make("http://127.0.0.1:1");
  EXPECT_EQ(store_->read("deepseek").value.value_or(""), "sk-legacy-000111");
  EXPECT_FALSE(fs::exists(dir_.path() / "cache" / "api_keys.json"));

  d->keys()["gemini_api_key"] = "AIzaSecretGemini-123";
  d->keys()["storage_credentials"] = std::string(6000, 'j');  // service-account JSON size
  d->custom_apis().push_back({"Mine", "sk-custom-secret-9", "https://api.example.com", ""});
  d->custom_apis().push_back({"Gone", "sk-gone-secret-7", "", ""});
  d->save_settings();
  settle();
  ASSERT_TRUE(d->last_save_ok());
  EXPECT_EQ(d->message(), "Settings saved successfully!");
  EXPECT_EQ(store_->read("gemini_api_key").value.value_or(""), "AIzaSecretGemini-123");
  EXPECT_EQ(store_->read("storage_credentials").value.value_or("").size(), 6000u);
  EXPECT_EQ(store_->read(SettingsDialog::custom_key_name(d->custom_apis()[0].id)).value.value_or(""), "sk-custom-secret-9");

  // Deleting a custom API removes its key.
  const std::string gone = SettingsDialog::custom_key_name(d->custom_apis().back().id);
  EXPECT_TRUE(store_->read(gone).value.has_value());
  d->custom_apis().pop_back();
  d->save_settings();
  settle();
  ASSERT_TRUE(d->last_save_ok());
  EXPECT_FALSE(store_->read(gone).value.has_value());

  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (!e.is_regular_file()) continue;
    std::string content = calderix::testing::read_file(e.path());
    for (const char* secret : {"AIzaSecretGemini", "sk-custom-secret", "sk-legacy", "sk-gone"})
      EXPECT_EQ(content.find(secret), std::string::npos) << e.path() << " holds " << secret;
  }

  // A store that refuses writes: the save of a changed key says so.
  store_->set_fail_writes(true);
  d->keys()["gemini_api_key"] = "AIzaSecretGemini-456";
  d->save_settings();
  settle();
  EXPECT_FALSE(d->last_save_ok());
  EXPECT_TRUE(d->message().startsWith("Error: ")) << d->message().toStdString();
}

// A custom API list that does not parse: a Save All that did not touch it stores the key typed
// and counts nothing against the list; once the user changes the list, the save names it and
// why (its file is kept as it is), in the dialog's language.
TEST_F(SettingsDialogTest, SaveAllNamesTheItemItCouldNotSaveAndCountsNoItemLeftAlone) {
  const fs::path list = dir_.path() / "cache" / "custom_ai_apis.json";
  const std::string broken = R"([{"name": "Mine", "endpoint": "https://api.example.com"},])";
  fs::create_directories(list.parent_path());
  calderix::testing::write_file(list, broken);
  for (const char* language : {"en", "vi"}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(i18n::set_language(language));
    auto d = make("http://127.0.0.1:1");
    d->keys()["gemini_api_key"] = std::string("AIzaTyped-") + language;
    d->save_settings();
    settle();
    EXPECT_TRUE(d->last_save_ok()) << d->message().toStdString();
    EXPECT_EQ(store_->read("gemini_api_key").value.value_or(""), std::string("AIzaTyped-") + language);
    EXPECT_EQ(calderix::testing::read_file(list), broken);

    d->custom_apis().push_back({"Another", "", "https://other.example.com", ""});
    d->save_settings();
    settle();
    EXPECT_FALSE(d->last_save_ok());
    const QString said = d->message();
    const QString item = QString::fromStdString(i18n::t("settings.messages.customListKept", "")).replace("{file}", "custom_ai_apis.json");
    EXPECT_TRUE(said.contains(item)) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromStdString(i18n::t("settings.messages.itemsNotSaved", "")).arg(1))) << said.toStdString();
    EXPECT_EQ(calderix::testing::read_file(list), broken);
  }
  ASSERT_TRUE(i18n::set_language("en"));
}

// With CALDERIX_SCREENSHOT_DIR set: Save All's message naming the list it could not save.
TEST_F(SettingsDialogTest, SaveAllErrorScreenshots) {
  const QByteArray dir = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);
  const fs::path list = dir_.path() / "cache" / "custom_ai_apis.json";
  fs::create_directories(list.parent_path());
  for (const char* lang : {"en", "vi"}) {
    calderix::testing::write_file(list, R"([{"name": "Mine"},])");
    i18n::set_language(lang);
    auto d = make("http://127.0.0.1:1");
    d->custom_apis().push_back({"Another", "", "https://other.example.com", ""});
    d->rebuild();
    d->save_settings();
    settle();
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      d->show();
      d->resize(std::min(size.width(), d->width()), std::min(size.height(), d->height()));
      QTest::qWait(50);
      d->grab().save(QString::fromUtf8(dir) + QStringLiteral("/settings_save_all_error_%1_%2.png").arg(size.width()).arg(lang));
    }
  }
  i18n::set_language("en");
}

// Two studios with the dialog open on the same list: each Save puts its own adds, edits and
// removes over the list as the file holds it then, by entry, so neither loses what the other
// saved in between.
TEST_F(SettingsDialogTest, TwoDialogsSavingTheCustomListKeepEachOthersChanges) {
  const fs::path list = dir_.path() / "cache" / "custom_ai_apis.json";
  using Change = std::function<void(std::vector<CustomAiApi>&)>;
  const auto add = [](const char* name) -> Change {
    return [name](std::vector<CustomAiApi>& apis) { apis.push_back({name, "", std::string("https://") + name, ""}); };
  };
  const auto find = [](std::vector<CustomAiApi>& apis, const std::string& id) -> CustomAiApi& {
    for (auto& a : apis)
      if (a.id == id) return a;
    throw std::out_of_range(id);
  };
  const struct {
    const char* name;
    Change first, second;
    // The file after both saves: each entry as "name endpoint".
    std::vector<std::string> expected;
  } cases[] = {
      {"both add", add("One"), add("Two"), {"Alpha https://a", "Beta https://b", "One https://One", "Two https://Two"}},
      {"one removes, the other adds",
       [](auto& apis) { std::erase_if(apis, [](const CustomAiApi& a) { return a.id == "id-a"; }); }, add("Two"),
       {"Beta https://b", "Two https://Two"}},
      {"each edits another member of one entry", [&](auto& apis) { find(apis, "id-a").endpoint = "https://a2"; },
       [&](auto& apis) { find(apis, "id-a").name = "Alpha 2"; }, {"Alpha 2 https://a2", "Beta https://b"}},
      {"one edits, the other removes another entry", [&](auto& apis) { find(apis, "id-b").endpoint = "https://b2"; },
       [](auto& apis) { std::erase_if(apis, [](const CustomAiApi& a) { return a.id == "id-a"; }); },
       {"Beta https://b2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(list.parent_path());
    calderix::testing::write_file(list, R"([
  {"id": "id-a", "name": "Alpha", "api_key": "", "endpoint": "https://a", "description": ""},
  {"id": "id-b", "name": "Beta", "api_key": "", "endpoint": "https://b", "description": "kept"}
])");
    auto first = make("http://127.0.0.1:1");
    auto second = make("http://127.0.0.1:1");
    ASSERT_EQ(first->custom_apis().size(), 2u);
    ASSERT_EQ(second->custom_apis().size(), 2u);
    c.first(first->custom_apis());
    first->save_settings();
    settle();
    ASSERT_TRUE(first->last_save_ok()) << first->message().toStdString();
    c.second(second->custom_apis());
    second->save_settings();
    settle();
    ASSERT_TRUE(second->last_save_ok()) << second->message().toStdString();
    std::vector<std::string> got;
    for (const auto& e : settings::read_custom_ai_apis(list).entries) {
      got.push_back(e.name.value_or("<none>") + " " + e.endpoint);
      if (e.id == "id-b") {
        EXPECT_EQ(e.description, "kept");
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The list edited by hand while the dialog is open, then the dialog's Save (Alpha's endpoint
// changed): every hand edit the Save did not touch stays, entries the dialog never read
// included (an entry added without an id, or with an id that is no text); a list wrapped in an
// object is not written over.
TEST_F(SettingsDialogTest, HandEditsOfTheCustomListSurviveTheDialogsSave) {
  const fs::path list = dir_.path() / "cache" / "custom_ai_apis.json";
  const json alpha = {{"id", "id-a"}, {"name", "Alpha"}, {"api_key", ""}, {"endpoint", "https://a"}, {"description", ""}};
  const json beta = {{"id", "id-b"}, {"name", "Beta"}, {"api_key", ""}, {"endpoint", "https://b"}, {"description", "kept"}};
  const json hand = {{"name", "Hand"}, {"endpoint", "https://h"}};
  json seven = hand;
  seven["id"] = 7;
  const struct {
    const char* name;
    std::function<void(json&)> edit;  // of the file, between open and Save
    std::vector<std::string> expected;  // each object entry as "name endpoint"; empty: the file as the hand left it
    std::size_t items;                  // top-level items of the file after the Save
  } cases[] = {
      {"added without an id", [&](json& l) { l.push_back(hand); }, {"Alpha https://a2", "Beta https://b", "Hand https://h"}, 3},
      {"added with a number id", [&](json& l) { l.push_back(seven); }, {"Alpha https://a2", "Beta https://b", "Hand https://h"}, 3},
      {"added without an id first", [&](json& l) { l.insert(l.begin(), hand); }, {"Hand https://h", "Alpha https://a2", "Beta https://b"}, 3},
      {"reordered", [&](json& l) { l = json::array({beta, alpha}); }, {"Beta https://b", "Alpha https://a2"}, 2},
      {"renamed", [](json& l) { l[0]["name"] = "Alpha H"; }, {"Alpha H https://a2", "Beta https://b"}, 2},
      {"the same member changed", [](json& l) { l[0]["endpoint"] = "https://hand"; }, {"Alpha https://a2", "Beta https://b"}, 2},
      {"the edited entry deleted", [](json& l) { l.erase(0); }, {"Beta https://b", "Alpha https://a2"}, 2},
      {"items that are no entries", [](json& l) { l.insert(l.begin() + 1, 5); l.push_back("x"); }, {"Alpha https://a2", "Beta https://b"}, 4},
      {"wrapped in an object", [](json& l) { l = {{"apis", l}}; }, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(list.parent_path());
    calderix::testing::write_file(list, json::array({alpha, beta}).dump(2));
    auto d = make("http://127.0.0.1:1");
    ASSERT_EQ(d->custom_apis().size(), 2u);
    json edited = json::parse(calderix::testing::read_file(list));
    c.edit(edited);
    calderix::testing::write_file(list, edited.dump(2));
    d->custom_apis()[0].endpoint = "https://a2";
    d->save_settings();
    settle();
    if (c.expected.empty()) {
      EXPECT_FALSE(d->last_save_ok());
      EXPECT_EQ(json::parse(calderix::testing::read_file(list)), edited);
      continue;
    }
    EXPECT_TRUE(d->last_save_ok()) << d->message().toStdString();
    std::vector<std::string> got;
    for (const auto& e : settings::read_custom_ai_apis(list).entries) got.push_back(e.name.value_or("<none>") + " " + e.endpoint);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(json::parse(calderix::testing::read_file(list)).size(), c.items);
  }
}

// Another writer deletes an entry while the dialog is open. A Save that changed it (any member
// or its key) writes it back whole from the dialog's copy, its key under its id; one the Save
// left alone stays removed, leaves the screen, and its key is not written.
TEST_F(SettingsDialogTest, AnEntryAnotherWriterDeletedComesBackOnlyWhenTheSaveChangedIt) {
  const fs::path list = dir_.path() / "cache" / "custom_ai_apis.json";
  const json alpha = {{"id", "id-a"}, {"name", "Alpha"}, {"api_key", ""}, {"endpoint", "https://a"}, {"description", "mine"}};
  const json beta = {{"id", "id-b"}, {"name", "Beta"}, {"api_key", ""}, {"endpoint", "https://b"}, {"description", ""}};
  const std::string alpha_key = SettingsDialog::custom_key_name("id-a");
  const struct {
    const char* name;
    std::function<void(std::vector<CustomAiApi>&)> edit;  // id-a first, id-b second
    std::vector<std::string> expected;  // the file after the Save: "id name endpoint description"
    std::string alpha_key;              // in the store after the Save
  } cases[] = {
      {"endpoint and key changed", [](auto& a) { a[0].endpoint = "https://a2"; a[0].api_key = "sk-new-a"; },
       {"id-b Beta https://b ", "id-a Alpha https://a2 mine"}, "sk-new-a"},
      {"key changed", [](auto& a) { a[0].api_key = "sk-new-a"; }, {"id-b Beta https://b ", "id-a Alpha https://a mine"}, "sk-new-a"},
      {"key cleared", [](auto& a) { a[0].api_key = ""; }, {"id-b Beta https://b ", "id-a Alpha https://a mine"}, ""},
      {"name changed", [](auto& a) { a[0].name = "Alpha 2"; }, {"id-b Beta https://b ", "id-a Alpha 2 https://a mine"}, "sk-old-a"},
      {"another entry changed", [](auto& a) { a[1].endpoint = "https://b2"; }, {"id-b Beta https://b2 "}, "sk-old-a"},
      {"another entry's key changed", [](auto& a) { a[1].api_key = "sk-new-b"; }, {"id-b Beta https://b "}, "sk-old-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(list.parent_path());
    calderix::testing::write_file(list, json::array({alpha, beta}).dump(2));
    ASSERT_TRUE(store_->set(alpha_key, "sk-old-a").ok);
    ASSERT_TRUE(store_->remove(SettingsDialog::custom_key_name("id-b")).ok);
    auto d = make("http://127.0.0.1:1");
    ASSERT_EQ(d->custom_apis().size(), 2u);
    ASSERT_EQ(d->custom_apis()[0].api_key, "sk-old-a");
    calderix::testing::write_file(list, json::array({beta}).dump(2));  // deleted by hand
    c.edit(d->custom_apis());
    d->save_settings();
    settle();
    EXPECT_TRUE(d->last_save_ok()) << d->message().toStdString();
    std::vector<std::string> got;
    std::set<std::string> ids;
    for (const auto& e : settings::read_custom_ai_apis(list).entries) {
      got.push_back(e.id + " " + e.name.value_or("<none>") + " " + e.endpoint + " " + e.description);
      ids.insert(e.id);
    }
    EXPECT_EQ(got, c.expected);
    const bool back = ids.count("id-a") > 0;
    EXPECT_EQ(store_->read(alpha_key).value.value_or(""), c.alpha_key);
    // No key in the store under an id the file does not hold, but the one left as it was.
    for (const auto& name : store_->names().value_or(std::vector<std::string>{})) {
      if (name.rfind("custom_ai_api:", 0) == 0 && name != alpha_key) {
        EXPECT_TRUE(ids.count(name.substr(std::string("custom_ai_api:").size()))) << name;
      }
    }
    // The screen shows what the file holds.
    std::set<std::string> shown;
    for (const auto& a : d->custom_apis()) shown.insert(a.id);
    EXPECT_EQ(shown, ids);
    // The next Save keeps it so.
    d->save_settings();
    settle();
    EXPECT_TRUE(d->last_save_ok()) << d->message().toStdString();
    EXPECT_EQ(settings::read_custom_ai_apis(list).entries.size(), back ? 2u : 1u);
  }
}

TEST_F(SettingsDialogTest, LegacyFileKeptWhileAKeyCouldNotBeStored) {
  fs::create_directories(dir_.path() / "cache");
  fs::path legacy = dir_.path() / "cache" / "api_keys.json";
  calderix::testing::write_file(legacy, R"({"cohere": "co-legacy-1"})");
  store_->set_fail_writes(true);
  auto d = make("http://127.0.0.1:1");
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_NE(calderix::testing::read_file(legacy).find("co-legacy-1"), std::string::npos);
}

// Every file under the test's folder with its size and contents, to see nothing was written.
std::set<std::string> tree_snapshot(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(e.path().string() + "\n" + calderix::testing::read_file(e.path()));
  }
  return out;
}

bool avatar_has_picture(SettingsDialog& d) {
  // The pages of before a rebuild go on the next turn of the event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(d.findChildren<QLabel*>("avatar").size(), 1);
  auto* avatar = d.findChild<QLabel*>("avatar");
  EXPECT_TRUE(avatar);
  return avatar && avatar->property("hasPicture").toBool();
}

TEST_F(SettingsDialogTest, AvatarChosenAndRemovedWithoutStoringAnything) {
  FakeServer server;
  fs::path picture = dir_.path() / "me.png";
  QImage img(32, 24, QImage::Format_RGB32);
  img.fill(Qt::red);
  ASSERT_TRUE(img.save(QString::fromStdString(picture.string())));

  SettingsDialog::Options o;
  o.account_base_url = server.base_url();
  o.cache_dir = dir_.path() / "cache";
  QString next_pick;
  int picks = 0;
  o.pick_avatar = [&](QWidget*) { ++picks; return next_pick; };
  SettingsDialog d(nullptr, "ana", std::string("tok-1"), {{"display_name", "Ana"}}, o);
  const auto before = tree_snapshot(dir_.path());
  EXPECT_FALSE(avatar_has_picture(d));

  // A cancelled pick changes nothing: no picture, no message.
  auto* upload = d.findChild<QPushButton*>("uploadPhoto");
  ASSERT_TRUE(upload);
  QTest::mouseClick(upload, Qt::LeftButton);
  EXPECT_EQ(picks, 1);
  EXPECT_FALSE(d.avatar_path().has_value());
  EXPECT_FALSE(avatar_has_picture(d));
  EXPECT_TRUE(d.message().isEmpty());

  next_pick = QString::fromStdString(picture.string());
  QTest::mouseClick(d.findChild<QPushButton*>("uploadPhoto"), Qt::LeftButton);
  EXPECT_EQ(d.avatar_path().value_or(""), next_pick);
  EXPECT_EQ(d.message(), "Avatar selected");
  EXPECT_TRUE(avatar_has_picture(d));

  // The picture survives a rebuild (a custom API added on the other tab).
  d.custom_apis().push_back({"X", "", "", ""});
  d.rebuild();
  EXPECT_TRUE(avatar_has_picture(d));

  QTest::mouseClick(d.findChild<QPushButton*>("removeAvatar"), Qt::LeftButton);
  EXPECT_EQ(d.message(), "Avatar removed");
  EXPECT_FALSE(d.avatar_path().has_value());
  EXPECT_FALSE(avatar_has_picture(d));

  // Neither stored nor sent.
  EXPECT_EQ(tree_snapshot(dir_.path()), before);
  EXPECT_TRUE(server.requests().empty());
}

// Under Xvfb with CALDERIX_SCREENSHOT_DIR set: the three tabs, in English and Vietnamese.
TEST_F(SettingsDialogTest, Screenshots) {
  QByteArray dir = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);  // as the studio's main does
  for (const char* lang : {"en", "vi"}) {
    i18n::set_language(lang);
    auto d = make("http://127.0.0.1:1");
    d->custom_apis().push_back({"My API", "sk-x", "https://api.example.com/v1", ""});
    d->rebuild();
    d->show();
    auto* tabs = d->findChild<QTabWidget*>();
    ASSERT_TRUE(tabs);
    for (int i = 0; i < 3; ++i) {
      tabs->setCurrentIndex(i);
      QTest::qWait(50);
      d->grab().save(QString::fromUtf8(dir) + QStringLiteral("/settings_%1_tab%2.png").arg(lang).arg(i));
    }
    // The Profile tab with a chosen picture.
    QImage img(90, 60, QImage::Format_RGB32);
    img.fill(QColor("#f59e0b"));
    const QString pic = QString::fromStdString((dir_.path() / "avatar.png").string());
    img.save(pic);
    SettingsDialog::Options o;
    o.cache_dir = dir_.path() / "cache";
    o.pick_avatar = [pic](QWidget*) { return pic; };
    SettingsDialog with_pic(nullptr, "ana", std::nullopt, {}, o);
    with_pic.show();
    with_pic.upload_avatar();
    QTest::qWait(50);
    with_pic.grab().save(QString::fromUtf8(dir) + QStringLiteral("/settings_%1_avatar.png").arg(lang));
  }
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui
