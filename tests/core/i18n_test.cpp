/*
 * Exercises translation lookup, the choice of starting language and language switching against
 * locale files written into a temporary folder. The loaded texts and the base folder are global
 * state, so the fixture points the base at its own folder and resets both around a test. A case
 * then writes or removes files, calls init() and reads the result through t(), section() or the
 * language getters.
 */
#include "core/i18n.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "fakes/test_support.h"

namespace calderix::i18n {
namespace {
using calderix::testing::TempDir;
using calderix::testing::write_file;
using json = nlohmann::ordered_json;

class I18nTest : public ::testing::Test {
 protected:
  // StartingLanguageChoice also calls this by hand for each row, so it must be repeatable.
  // Vietnamese lacks "logout", "only" and a flag, and holds a null, which gives the tests
  // something to fall back from.
  void SetUp() override {
    log::set_default_output(false);
    config::set_base_dir_for_testing(dir.path());
    reset_for_testing();
    write_file(dir / "locales/en.json", R"({"langName": "English", "flag": "X",
      "sidebar": {"dashboard": "Dashboard", "logout": "Logout"},
      "only": {"english": "Only English"}, "nullish": {"k": "English k"}})");
    write_file(dir / "locales/vi.json", R"({"langName": "Tiếng Việt",
      "sidebar": {"dashboard": "Bảng điều khiển"}, "nullish": {"k": null}})");
  }
  void TearDown() override {
    reset_for_testing();
    config::reset_dirs_for_testing();
    log::set_default_output(true);
  }
  void save_language(const std::string& code) {
    // The extra key "other" lets a test see that a language change keeps settings it does not own.
    json_store::write(dir / ".cache/settings.json", json{{"language", code}, {"other", 7}});
  }
  TempDir dir;
};

TEST_F(I18nTest, LookupFallsBackToEnglishThenDefaultThenKey) {
  save_language("vi");
  init();
  ASSERT_EQ(get_current_language(), "vi");
  struct Case {
    const char* key;
    std::optional<std::string_view> def;
    const char* expected;
  };
  // An empty default is still a default and comes back as ""; only std::nullopt lets the key
  // itself be returned.
  const Case cases[] = {
      {"sidebar.dashboard", std::nullopt, "Bảng điều khiển"},
      {"only.english", std::nullopt, "Only English"},
      {"nullish.k", std::nullopt, "English k"},
      {"missing.key", "Fallback", "Fallback"},
      {"missing.key", "", ""},
      {"missing.key", std::nullopt, "missing.key"},
      {"sidebar", "dflt", "dflt"},  // a section is not a text
      {"Sidebar.dashboard", std::nullopt, "Sidebar.dashboard"},  // case matters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(t(c.key, c.def), c.expected);
  }
  auto sec = section("sidebar");
  ASSERT_TRUE(sec.is_object());
  EXPECT_EQ(sec["dashboard"], "Bảng điều khiển");
}

TEST_F(I18nTest, StartingLanguageChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    bool remove_en;
    const char* expected;
  };
  // With no fr.json the saved choice gives way to "en"; with en.json gone too, vi is the one
  // language left.
  const Case cases[] = {
      {"no settings", std::nullopt, false, "en"},
      {"saved vi", "vi", false, "vi"},
      {"saved language removed", "fr", false, "en"},
      {"no english either", "fr", true, "vi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row may have deleted en.json and left a language loaded. SetUp() restores both,
    // but not the settings, which are removed next; removing an absent file is no error.
    SetUp();
    std::filesystem::remove(dir / ".cache/settings.json");
    if (c.saved) save_language(*c.saved);
    if (c.remove_en) std::filesystem::remove(dir / "locales/en.json");
    init();
    EXPECT_EQ(get_current_language(), c.expected);
  }
}

TEST_F(I18nTest, ScanRecordsNamesFlagsAndSkipsBrokenFiles) {
  write_file(dir / "locales/de.json", R"({"sidebar": {}})");
  write_file(dir / "locales/xx.json", R"({"broken": )");
  write_file(dir / "locales/ls.json", R"(["not", "an", "object"])");
  write_file(dir / "locales/readme.txt", "ignored");
  init();
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const auto& l : get_available_languages()) seen[l.code] = {l.name, l.flag};
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["en"], std::make_pair(std::string("English"), std::string("X")));
  // vi.json names no flag and gets the globe; de.json has no name either, so its code in capitals
  // stands in.
  EXPECT_EQ(seen["vi"], std::make_pair(std::string("Tiếng Việt"), std::string("🌐")));
  EXPECT_EQ(seen["de"], std::make_pair(std::string("DE"), std::string("🌐")));
  // A broken file is not left aside or changed: it is data the user may fix.
  EXPECT_TRUE(std::filesystem::exists(dir / "locales/xx.json"));
}

TEST_F(I18nTest, SetLanguageKeepsOtherSettingsAndRefusesEmptyOrUnknown) {
  write_file(dir / "locales/empty.json", "{}");
  save_language("en");
  init();
  EXPECT_TRUE(set_language("vi"));
  EXPECT_EQ(t("sidebar.dashboard"), "Bảng điều khiển");
  auto settings = json_store::load_object(dir / ".cache/settings.json");
  EXPECT_EQ(settings, (json{{"language", "vi"}, {"other", 7}}));

  // An empty object is valid JSON but holds no texts, so it is refused like a code without a file,
  // and the loaded texts and the saved setting stay as they were.
  EXPECT_FALSE(set_language("empty"));
  EXPECT_FALSE(set_language("zz"));
  EXPECT_EQ(get_current_language(), "vi");
  EXPECT_EQ(t("sidebar.dashboard"), "Bảng điều khiển");
  EXPECT_EQ(json_store::load_object(dir / ".cache/settings.json")["language"], "vi");
}

TEST_F(I18nTest, BeforeInitEveryLookupIsDefaultOrKey) {
  EXPECT_EQ(t("sidebar.dashboard", "Dashboard!"), "Dashboard!");
  EXPECT_EQ(t("sidebar.dashboard"), "sidebar.dashboard");
  EXPECT_EQ(get_current_language(), "en");
}

TEST_F(I18nTest, NoLocalesFolderStaysEnglishWithKeys) {
  std::filesystem::remove_all(dir / "locales");
  init();
  EXPECT_EQ(get_current_language(), "en");
  EXPECT_TRUE(get_available_languages().empty());
  EXPECT_EQ(t("sidebar.logout", "Logout"), "Logout");
}

TEST_F(I18nTest, ReloadPicksUpEditedFile) {
  init();
  write_file(dir / "locales/en.json", R"({"sidebar": {"dashboard": "Home"}})");
  // The texts were read into memory by init(), so the edit on disk stays unseen until reload().
  EXPECT_EQ(t("sidebar.dashboard"), "Dashboard");
  reload();
  EXPECT_EQ(t("sidebar.dashboard"), "Home");
}

}  // namespace
}  // namespace calderix::i18n
