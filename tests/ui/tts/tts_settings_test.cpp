// The TTS Generator's stored settings and keys: merge settings read back as saved, failed
// saves told once, keys written to the credential store only when they change, and the key
// field edited during a run.
#include "ui/tts/tts_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The merge settings shown and kept as read: the defaults without a file, saved values
// untouched, and a member of the wrong type leaves only itself at its default.
TEST_F(TtsGeneratorTest, MergeSettingsLoadAsSaved) {
  struct Case {
    const char* name;
    std::optional<json> file;
    int min, max;
    QString gap;
    bool gender;
    QString female;
  } cases[] = {
      {"no file: defaults", std::nullopt, 20, 200, "2s", true, "Kore"},
      {"saved values",
       json{{"merge_strategy", "simple"},
            {"merge_config", {{"min_text_length", 30}, {"max_text_length", 240}, {"max_gap_seconds", 3.5}, {"respect_gender", false}}},
            {"default_male_voice", "Fenrir"},
            {"default_female_voice", "Aoede"}},
       30, 240, "3.5s", false, "Aoede"},
      {"one wrong member",
       json{{"merge_strategy", 5},
            {"merge_config", {{"min_text_length", "x"}, {"max_text_length", 260}, {"respect_gender", false}}},
            {"default_female_voice", "Aoede"}},
       20, 260, "2s", false, "Aoede"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
    fs::remove(file);
    if (c.file) {
      fs::create_directories(file.parent_path());
      calderix::testing::write_file(file, c.file->dump(2));
    }
    auto view = make_view();
    auto sliders = view->findChildren<QSlider*>();
    ASSERT_EQ(sliders.size(), 3);
    EXPECT_EQ(sliders[0]->value(), c.min);
    EXPECT_EQ(sliders[1]->value(), c.max);
    auto labels = view->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == QString("%1 chars").arg(c.max); }));
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == c.gap; }));
    EXPECT_EQ(view->findChild<QCheckBox*>()->isChecked(), c.gender);
    EXPECT_EQ(view->findChildren<QComboBox*>().at(2)->currentData().toString(), c.female);
    // Building the screen writes nothing back over what was saved.
    if (c.file) {
      EXPECT_EQ(json::parse(calderix::testing::read_file(file)), *c.file);
    }
    // A change saves every member as shown.
    sliders[1]->setValue(280);
    const json saved = json::parse(calderix::testing::read_file(file));
    EXPECT_EQ(saved["merge_config"]["max_text_length"], 280);
    EXPECT_EQ(saved["merge_config"]["min_text_length"], c.min);
    EXPECT_EQ(saved["merge_config"]["respect_gender"], c.gender);
    EXPECT_EQ(saved["default_female_voice"], c.female.toStdString());
  }
}

// The disk refuses to flush while the user moves a slider: the screen says so once, with the
// cause, the file keeps what it held, and the next change once the disk is back saves.
TEST_F(TtsGeneratorTest, AFailedSettingsSaveIsToldOncePerFailingStretch) {
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  auto saved_max = [&] { return json::parse(calderix::testing::read_file(file))["merge_config"]["max_text_length"]; };
  struct DiskBack {
    ~DiskBack() { whole_file::set_sync_for_testing({}); }
  } disk_back;
  auto fail_disk = [] {
    whole_file::set_sync_for_testing([](int, bool) {
      errno = EIO;
      return -1;
    });
  };
  auto view = make_view();
  auto* max = view->findChildren<QSlider*>().at(1);
  max->setFocus();
  QTest::keyClick(max, Qt::Key_Right);
  ASSERT_EQ(saved_max(), 220);
  const std::string before = calderix::testing::read_file(file);

  fail_disk();
  QTest::keyClick(max, Qt::Key_Right);
  SnackBar* bar = SnackBar::of(view.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->kind(), SnackKind::Error);
  EXPECT_TRUE(view->snack_text().startsWith("Error saving settings: ")) << view->snack_text().toStdString();
  EXPECT_TRUE(view->snack_text().contains(QString::fromUtf8(std::strerror(EIO)))) << view->snack_text().toStdString();
  EXPECT_EQ(calderix::testing::read_file(file), before);

  // The bar has gone; more moves while the disk still fails bring no new one.
  bar->hide();
  for (int i = 0; i < 3; ++i) QTest::keyClick(max, Qt::Key_Right);
  QTest::mouseClick(view->findChild<QCheckBox*>(), Qt::LeftButton);
  EXPECT_FALSE(bar->isVisible()) << view->snack_text().toStdString();
  EXPECT_EQ(calderix::testing::read_file(file), before);

  // The disk is back: the next change saves everything as shown, without a word.
  whole_file::set_sync_for_testing({});
  QTest::keyClick(max, Qt::Key_Left);
  EXPECT_FALSE(bar->isVisible()) << view->snack_text().toStdString();
  EXPECT_EQ(saved_max(), 280);
  EXPECT_EQ(json::parse(calderix::testing::read_file(file))["merge_config"]["respect_gender"], false);

  // A new failure after that save is told again.
  fail_disk();
  QTest::keyClick(max, Qt::Key_Left);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(view->snack_text().startsWith("Error saving settings: ")) << view->snack_text().toStdString();
  EXPECT_EQ(saved_max(), 280);
}

// The keys reach the credential store when they change, not with every other setting; a
// refused write is told and made again at the next change.
TEST_F(TtsGeneratorTest, KeysAreWrittenToTheStoreOnlyWhenTheyChange) {
  constexpr const char* kEntry = "tts_generator_api_keys";
  auto counting = std::make_shared<CountingSecretStore>();
  store_ = counting;
  set_secret_store_for_testing(counting);
  ASSERT_TRUE(counting->set(kEntry, "AIzaKeyStored-0000000001"));
  counting->writes = 0;

  auto view = make_view();
  settle();  // the keys are read on the I/O pool
  EXPECT_EQ(view->run().keys().size(), 1u);
  auto sliders = view->findChildren<QSlider*>();
  auto move_settings = [&] {
    for (auto* s : sliders) {
      s->setFocus();
      QTest::keyClick(s, Qt::Key_Right);
    }
    QTest::mouseClick(view->findChild<QCheckBox*>(), Qt::LeftButton);
    auto* female = view->findChildren<QComboBox*>().at(2);
    female->setCurrentIndex((female->currentIndex() + 1) % female->count());
  };
  move_settings();
  settle();
  EXPECT_EQ(counting->writes, 0);

  auto* keys = view->findChild<QPlainTextEdit*>();
  keys->setPlainText("AIzaKeyStored-0000000001\nAIzaKeyNew-0000000002");
  settle();
  EXPECT_EQ(counting->writes, 1);
  EXPECT_EQ(counting->get(kEntry), "AIzaKeyStored-0000000001\nAIzaKeyNew-0000000002");
  move_settings();
  settle();
  EXPECT_EQ(counting->writes, 1);

  counting->set_fail_writes(true);
  keys->setPlainText("AIzaKeyThird-0000000003");
  settle();
  EXPECT_EQ(counting->writes, 2);
  EXPECT_TRUE(view->snack_text().startsWith("Error saving API keys: ")) << view->snack_text().toStdString();
  counting->set_fail_writes(false);
  move_settings();
  settle();
  EXPECT_EQ(counting->writes, 3);
  EXPECT_EQ(counting->get(kEntry), "AIzaKeyThird-0000000003");
  move_settings();
  settle();
  EXPECT_EQ(counting->writes, 3);
}

// What the store holds when the screen opens decides whether a slider move writes the keys:
// keys it refused to take from the old settings file are written then, and a store that
// could not be read is not written over with the empty field.
TEST_F(TtsGeneratorTest, KeysTheStoreMayNotHoldAreWrittenOnlyWhenKnownToBeMissing) {
  constexpr const char* kEntry = "tts_generator_api_keys";
  struct Case {
    const char* name;
    bool legacy_in_file;
    bool fail_writes_at_open;
    bool fail_reads_at_open;
    int writes_after_move;
    const char* stored_after_move;
  } cases[] = {
      {"old file's keys refused at open", true, true, false, 1, "AIzaLegacy-0000000001"},
      {"store unreadable at open", false, false, true, 0, "AIzaKeyStored-0000000001"},
  };
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counting = std::make_shared<CountingSecretStore>();
    store_ = counting;
    set_secret_store_for_testing(counting);
    fs::remove(file);
    if (c.legacy_in_file) {
      fs::create_directories(file.parent_path());
      calderix::testing::write_file(file, json{{"api_keys", {"AIzaLegacy-0000000001"}}}.dump());
    } else {
      ASSERT_TRUE(counting->set(kEntry, "AIzaKeyStored-0000000001"));
    }
    counting->set_fail_writes(c.fail_writes_at_open);
    counting->set_fail_reads(c.fail_reads_at_open);
    auto view = make_view();
    settle();  // read (and the old keys' move) on the I/O pool, with the switches as set
    counting->set_fail_writes(false);
    counting->set_fail_reads(false);
    counting->writes = 0;
    auto* max = view->findChildren<QSlider*>().at(1);
    max->setFocus();
    QTest::keyClick(max, Qt::Key_Right);
    QTest::keyClick(max, Qt::Key_Right);
    settle();
    EXPECT_EQ(counting->writes, c.writes_after_move);
    EXPECT_EQ(counting->get(kEntry), c.stored_after_move);
  }
}

// Each member of the settings file in turn of the wrong kind (null, a number, a list, an
// object): the screen opens and shows every other member as saved, that one at its default.
TEST_F(TtsGeneratorTest, EachWrongTypedSettingLeavesTheOthersShown) {
  const json saved = {{"merge_strategy", "sentence"},
                      {"merge_config", {{"min_text_length", 30}, {"max_text_length", 240}, {"max_gap_seconds", 3.5}, {"respect_gender", false}}},
                      {"default_male_voice", "Fenrir"},
                      {"default_female_voice", "Aoede"}};
  const json defaults = {{"merge_strategy", "smart"},
                         {"merge_config", {{"min_text_length", 20}, {"max_text_length", 200}, {"max_gap_seconds", 2.0}, {"respect_gender", true}}},
                         {"default_male_voice", "Charon"},
                         {"default_female_voice", "Kore"}};
  const char* members[] = {"/merge_strategy",
                           "/merge_config",
                           "/merge_config/min_text_length",
                           "/merge_config/max_text_length",
                           "/merge_config/max_gap_seconds",
                           "/merge_config/respect_gender",
                           "/default_male_voice",
                           "/default_female_voice"};
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  for (const char* member : members) {
    const json::json_pointer at(member);
    for (json bad : {json(nullptr), json(7), json::array({"x"}), json::object({{"x", 1}})}) {
      if (bad.is_number() && saved[at].is_number()) bad = "7";
      if (bad.is_object() && saved[at].is_object()) continue;
      SCOPED_TRACE(std::string(member) + " = " + bad.dump());
      json file_json = saved;
      file_json[at] = bad;
      fs::create_directories(file.parent_path());
      calderix::testing::write_file(file, file_json.dump(2));
      json expected = saved;
      expected[at] = defaults[at];
      std::unique_ptr<TtsGeneratorView> view;
      ASSERT_NO_THROW(view = make_view());
      const json& m = expected["merge_config"];
      auto combos = view->findChildren<QComboBox*>();
      ASSERT_GE(combos.size(), 3);
      EXPECT_EQ(combos.at(0)->currentIndex(), expected["merge_strategy"] == "smart" ? 3 : 2);
      EXPECT_EQ(combos.at(1)->currentData().toString().toStdString(), expected["default_male_voice"]);
      EXPECT_EQ(combos.at(2)->currentData().toString().toStdString(), expected["default_female_voice"]);
      auto sliders = view->findChildren<QSlider*>();
      ASSERT_EQ(sliders.size(), 3);
      EXPECT_EQ(sliders[0]->value(), m["min_text_length"].get<int>());
      EXPECT_EQ(sliders[1]->value(), m["max_text_length"].get<int>());
      auto labels = view->findChildren<QLabel*>();
      const QString gap = QStringLiteral("%1s").arg(m["max_gap_seconds"].get<double>());
      EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == gap; })) << gap.toStdString();
      EXPECT_EQ(view->findChild<QCheckBox*>()->isChecked(), m["respect_gender"].get<bool>());
      // The user is told which file and which of its settings fell back, not only the console.
      auto* notice = view->findChild<QLabel*>("ttsSettingsNotice");
      ASSERT_NE(notice, nullptr);
      EXPECT_FALSE(notice->isHidden());
      EXPECT_TRUE(notice->text().contains(QString::fromStdString(file.string()))) << notice->text().toStdString();
      const std::string name = std::string(member).substr(std::string(member).rfind('/') + 1);
      EXPECT_TRUE(notice->text().contains(QString::fromStdString(name))) << notice->text().toStdString();
    }
  }
  // A file that reads whole says nothing.
  calderix::testing::write_file(file, saved.dump(2));
  auto view = make_view();
  EXPECT_TRUE(view->findChild<QLabel*>("ttsSettingsNotice")->isHidden());
}

// The user's settings in a file broken by a stray comma, then fixed by hand while the studio
// runs: the broken file is never moved nor written over (a copy is kept, and the notice names
// the copy in the words every screen uses), the screen shows the fixed file once it is shown
// again, and a change of one voice writes that voice alone.
TEST_F(TtsGeneratorTest, AFileFixedByHandIsWhatTheScreenShowsAndSaves) {
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  const json users = {{"merge_strategy", "simple"},
                      {"merge_config", {{"min_text_length", 40}, {"max_text_length", 150}, {"max_gap_seconds", 3.0}, {"respect_gender", false}}},
                      {"default_male_voice", "Puck"},
                      {"default_female_voice", "Kore"}};
  std::string broken = users.dump(2);
  broken.insert(broken.rfind('}'), ",");
  fs::create_directories(file.parent_path());
  calderix::testing::write_file(file, broken);
  auto view = make_view();
  auto* notice = view->findChild<QLabel*>("ttsSettingsNotice");
  ASSERT_NE(notice, nullptr);
  EXPECT_FALSE(notice->isHidden());
  ASSERT_TRUE(fs::exists(file)) << "the broken file stays where the user fixes it";
  fs::path copy;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with("tts_generator_settings.json.corrupt-")) copy = e.path();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(calderix::testing::read_file(copy), broken);
  EXPECT_TRUE(notice->text().contains(QString::fromStdString(copy.filename().string()))) << notice->text().toStdString();

  // A step of a slider while the file does not parse writes no file of defaults over it.
  auto sliders = view->findChildren<QSlider*>();
  ASSERT_EQ(sliders.size(), 3);
  sliders[1]->setValue(sliders[1]->value() + 10);
  EXPECT_EQ(calderix::testing::read_file(file), broken);

  const int stepped = sliders[1]->value();
  calderix::testing::write_file(file, users.dump(2));
  view->hide();
  view->show();
  EXPECT_TRUE(notice->isHidden()) << notice->text().toStdString();
  EXPECT_EQ(sliders[0]->value(), 40);
  // The step the file refused is the user's: it stays, and the next save writes it.
  EXPECT_EQ(sliders[1]->value(), stepped);
  EXPECT_FALSE(view->findChild<QCheckBox*>()->isChecked());
  auto combos = view->findChildren<QComboBox*>();
  EXPECT_EQ(combos.at(1)->currentData().toString(), "Puck");

  combos.at(2)->setCurrentIndex(combos.at(2)->findData("Aoede"));
  json expected = users;
  expected["default_female_voice"] = "Aoede";
  expected["merge_config"]["max_text_length"] = stepped;
  EXPECT_EQ(json::parse(calderix::testing::read_file(file)), expected);
}

// A change made while the file does not parse is refused; the file fixed by hand is read when
// the screen is shown again: that change stays on the screen over the file's value (every
// other control shows the file), and the next save writes it with the file's values.
TEST_F(TtsGeneratorTest, AChangeWhoseSaveFailedStaysThroughTheReadOfTheFixedFile) {
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  const json users = {{"merge_strategy", "simple"},
                      {"merge_config", {{"min_text_length", 40}, {"max_text_length", 150}, {"max_gap_seconds", 3.0}, {"respect_gender", false}}},
                      {"default_male_voice", "Puck"},
                      {"default_female_voice", "Kore"}};
  const struct {
    const char* name;
    std::function<void(TtsGeneratorView&)> change;  // made while the file does not parse
    const char* at;                                 // the member it changes
    json value;
  } cases[] = {
      {"female voice", [](TtsGeneratorView& v) { auto* c = v.findChildren<QComboBox*>().at(2); c->setCurrentIndex(c->findData("Aoede")); },
       "/default_female_voice", "Aoede"},
      {"max length", [](TtsGeneratorView& v) { v.findChildren<QSlider*>().at(1)->setValue(260); }, "/merge_config/max_text_length", 260},
      {"gap", [](TtsGeneratorView& v) { v.findChildren<QSlider*>().at(2)->setValue(9); }, "/merge_config/max_gap_seconds", 4.5},
      {"strategy", [](TtsGeneratorView& v) { v.findChildren<QComboBox*>().at(0)->setCurrentIndex(0); }, "/merge_strategy", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string broken = users.dump(2);
    broken.insert(broken.rfind('}'), ",");
    fs::create_directories(file.parent_path());
    calderix::testing::write_file(file, broken);
    auto view = make_view();
    view->show();
    c.change(*view);
    EXPECT_EQ(calderix::testing::read_file(file), broken);

    calderix::testing::write_file(file, users.dump(2));
    view->hide();
    view->show();
    auto sliders = view->findChildren<QSlider*>();
    auto combos = view->findChildren<QComboBox*>();
    json expected = users;
    expected[json::json_pointer(c.at)] = c.value;
    const json& m = expected["merge_config"];
    EXPECT_EQ(combos.at(0)->currentData().toString().toStdString(), expected["merge_strategy"]);
    EXPECT_EQ(combos.at(2)->currentData().toString().toStdString(), expected["default_female_voice"]);
    EXPECT_EQ(sliders.at(0)->value(), m["min_text_length"].get<int>());
    EXPECT_EQ(sliders.at(1)->value(), m["max_text_length"].get<int>());
    EXPECT_EQ(sliders.at(2)->value(), static_cast<int>(m["max_gap_seconds"].get<double>() * 2));
    EXPECT_EQ(view->findChild<QCheckBox*>()->isChecked(), m["respect_gender"].get<bool>());

    // The next save: the male voice, with the change kept.
    combos.at(1)->setCurrentIndex(combos.at(1)->findData("Fenrir"));
    expected["default_male_voice"] = "Fenrir";
    EXPECT_EQ(json::parse(calderix::testing::read_file(file)), expected);
  }
}

// The screen shown again before the file is fixed reads it broken and shows the defaults; a
// change the user made before that read stays the user's even where it equals a default, so
// the read of the fixed file neither puts the file's value back over it nor drops it from the next save.
TEST_F(TtsGeneratorTest, AChangeWhoseSaveFailedStaysThroughABrokenReadToo) {
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  const json users = {{"merge_strategy", "simple"},
                      {"merge_config", {{"min_text_length", 40}, {"max_text_length", 150}, {"max_gap_seconds", 3.0}, {"respect_gender", false}}},
                      {"default_male_voice", "Puck"},
                      {"default_female_voice", "Kore"}};
  const struct {
    const char* name;
    std::function<void(TtsGeneratorView&)> change;  // to the default value, while the file does not parse
    const char* at;
    json value;
  } cases[] = {
      {"gender on", [](TtsGeneratorView& v) { v.findChild<QCheckBox*>()->setChecked(true); }, "/merge_config/respect_gender", true},
      {"max length", [](TtsGeneratorView& v) { v.findChildren<QSlider*>().at(1)->setValue(200); }, "/merge_config/max_text_length", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file.parent_path());
    calderix::testing::write_file(file, users.dump(2));
    auto view = make_view();
    view->show();
    std::string broken = users.dump(2);
    broken.insert(broken.rfind('}'), ",");
    calderix::testing::write_file(file, broken);
    c.change(*view);
    EXPECT_EQ(calderix::testing::read_file(file), broken);
    view->hide();
    view->show();  // read broken: the defaults
    calderix::testing::write_file(file, users.dump(2));
    view->hide();
    view->show();
    json expected = users;
    expected[json::json_pointer(c.at)] = c.value;
    EXPECT_EQ(view->findChild<QCheckBox*>()->isChecked(), expected["merge_config"]["respect_gender"].get<bool>());
    EXPECT_EQ(view->findChildren<QSlider*>().at(1)->value(), expected["merge_config"]["max_text_length"].get<int>());
    auto* male = view->findChildren<QComboBox*>().at(1);
    male->setCurrentIndex(male->findData("Fenrir"));
    expected["default_male_voice"] = "Fenrir";
    EXPECT_EQ(json::parse(calderix::testing::read_file(file)), expected);
  }
}

// A change that was saved is no longer the screen's own: another writer's later value of the
// same setting is what the screen shows once it reads the file again, and what its next save keeps.
TEST_F(TtsGeneratorTest, ASavedChangeGivesWayToALaterWriteOfTheSameSetting) {
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  auto view = make_view();
  view->show();
  auto* max = view->findChildren<QSlider*>().at(1);
  max->setValue(240);
  json theirs = json::parse(calderix::testing::read_file(file));
  ASSERT_EQ(theirs["merge_config"]["max_text_length"], 240);
  theirs["merge_config"]["max_text_length"] = 180;
  calderix::testing::write_file(file, theirs.dump(2));
  view->hide();
  view->show();
  EXPECT_EQ(max->value(), 180);
  auto* male = view->findChildren<QComboBox*>().at(1);
  male->setCurrentIndex(male->findData("Fenrir"));
  const json saved = json::parse(calderix::testing::read_file(file));
  EXPECT_EQ(saved["merge_config"]["max_text_length"], 180);
  EXPECT_EQ(saved["default_male_voice"], "Fenrir");
}

// Another writer changes two settings while the screen is open: a change of another setting
// keeps theirs.
TEST_F(TtsGeneratorTest, ASaveKeepsWhatAnotherWriterChangedSince) {
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  auto view = make_view();
  auto sliders = view->findChildren<QSlider*>();
  ASSERT_EQ(sliders.size(), 3);
  sliders[1]->setValue(240);
  json theirs = json::parse(calderix::testing::read_file(file));
  theirs["merge_config"]["min_text_length"] = 40;
  theirs["default_male_voice"] = "Puck";
  calderix::testing::write_file(file, theirs.dump(2));

  auto combos = view->findChildren<QComboBox*>();
  combos.at(2)->setCurrentIndex(combos.at(2)->findData("Aoede"));
  const json saved = json::parse(calderix::testing::read_file(file));
  EXPECT_EQ(saved["merge_config"]["min_text_length"], 40);
  EXPECT_EQ(saved["merge_config"]["max_text_length"], 240);
  EXPECT_EQ(saved["default_male_voice"], "Puck");
  EXPECT_EQ(saved["default_female_voice"], "Aoede");
}

// The way out of a broken TTS settings file: a step of a slider is refused and says so in the
// screen's language; starting from the defaults keeps the copy the notice names, and the next
// step saves and takes the red bar away.
TEST_F(TtsGeneratorTest, ABrokenSettingsFileHasAWayOutOnTheScreen) {
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  const std::string broken = R"({"merge_strategy": "simple", // mine
})";
  fs::create_directories(file.parent_path());
  calderix::testing::write_file(file, broken);
  auto view = make_view();
  auto* way_out = view->findChild<QWidget*>("ttsSettingsWayOut");
  ASSERT_NE(way_out, nullptr);
  EXPECT_TRUE(way_out->isVisible());
  auto* max = view->findChildren<QSlider*>().at(1);
  max->setFocus();
  QTest::keyClick(max, Qt::Key_Right);
  SnackBar* bar = SnackBar::of(view.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(view->snack_text().contains(QString::fromStdString(i18n::t("common.settingsNotWritten", "")).replace(
      "{file}", "tts_generator_settings.json")))
      << view->snack_text().toStdString();
  EXPECT_EQ(calderix::testing::read_file(file), broken);

  QTest::mouseClick(way_out->findChild<QPushButton*>("startFromDefaults"), Qt::LeftButton);
  EXPECT_TRUE(view->findChild<QLabel*>("ttsSettingsNotice")->isHidden());
  EXPECT_TRUE(way_out->isHidden());
  bool copy_kept = false;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    copy_kept = copy_kept || (e.path().filename().string().starts_with("tts_generator_settings.json.corrupt-") &&
                              calderix::testing::read_file(e.path()) == broken);
  EXPECT_TRUE(copy_kept);
  QTest::keyClick(max, Qt::Key_Right);
  EXPECT_FALSE(bar->isVisible()) << view->snack_text().toStdString();
  EXPECT_EQ(json::parse(calderix::testing::read_file(file))["merge_config"]["max_text_length"], max->value());
}

// With CALDERIX_SCREENSHOT_DIR set: the notices of a broken settings file (with its way out
// and a refused save's bar) and of values out of range, at both sizes in both languages.
TEST_F(TtsGeneratorTest, SettingsNoticeScreenshots) {
  if (qgetenv("CALDERIX_SCREENSHOT_DIR").isEmpty()) GTEST_SKIP() << "no screenshot folder";
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  fs::create_directories(file.parent_path());
  const struct {
    const char* name;
    const char* text;
  } files[] = {{"broken", R"({"merge_strategy": "simple",})"},
               {"out_of_range", R"({"merge_config": {"max_text_length": 1000000000, "max_gap_seconds": -3}, "default_female_voice": "Nobody"})"}};
  for (const char* lang : {"en", "vi"})
    for (const auto& f : files) {
      i18n::set_language(lang);
      calderix::testing::write_file(file, f.text);
      auto view = make_view();
      if (std::string_view(f.name) == "broken") {
        auto* max = view->findChildren<QSlider*>().at(1);
        max->setFocus();
        QTest::keyClick(max, Qt::Key_Right);
      }
      for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
        view->resize(size);
        QTest::qWait(30);
        shoot(view.get(), QStringLiteral("tts_settings_%1_%2_%3").arg(f.name).arg(size.width()).arg(lang).toUtf8().constData());
      }
    }
  i18n::set_language("en");
}

// An unknown merge strategy keeps the default and says so in words a person reads.
TEST_F(TtsGeneratorTest, UnknownMergeStrategyIsToldInPlainWords) {
  const fs::path file = dir_.path() / "cache" / "tts_generator_settings.json";
  fs::create_directories(file.parent_path());
  calderix::testing::write_file(file, json{{"merge_strategy", "fancy"}}.dump());
  log::Capture cap;
  auto view = make_view();
  EXPECT_TRUE(cap.contains("Error loading settings: merge_strategy: Merge strategy must be one of none, simple, "
                           "sentence, smart, got \"fancy\""))
      << cap.text();
  EXPECT_FALSE(cap.contains("MergeStrategy"));
}

// The key field emptied during a run and a key typed slowly: no key was blocked, so the run
// pauses and its status line says why, without the blocked-keys dialog; every letter typed
// stays in the field.
TEST_F(TtsGeneratorTest, AKeyFieldEmptiedDuringARunPausesAndSaysSo) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(150)));
  auto view = make_view();
  load_cues(*view, "AIzaKeyOne-0000000001\nAIzaKeyTwo-0000000002\nAIzaKeyThree-000000003", "sixty.srt", 60);
  view->start_with_output("sixty", "wav", QString::fromStdString(dir_.path().string()));
  QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 3, 10000);
  ModalWatch blocked("allKeysBlockedDialog");
  auto* keys = view->findChild<QPlainTextEdit*>();
  QApplication::setActiveWindow(view.get());
  keys->setFocus();
  QTest::keyClick(keys, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(keys, Qt::Key_Delete);
  ASSERT_TRUE(keys->toPlainText().isEmpty());
  // The empty field is taken once the typing paused: the run ends without keys.
  QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
  const auto r = view->run().report();
  EXPECT_GT(r.pending, 0);
  QTRY_COMPARE_WITH_TIMEOUT(view->status_text(), QString("Paused: no API key left. %1 done, %2 pending.").arg(r.done).arg(r.pending),
                            5000);
  // A new key typed slowly: every letter stays in the field, and no dialog comes.
  const QString typed = "AIzaKEYNEW";
  for (QChar ch : typed) {
    QTest::keyClicks(keys, QString(ch));
    QTest::qWait(150);
  }
  QTest::qWait(700);
  EXPECT_EQ(blocked.seen, 0) << "no key was blocked";
  EXPECT_EQ(keys->toPlainText(), typed);
  EXPECT_TRUE(keys->hasFocus());
}

// Keys that really ran out while the user types in the key field: the blocked-keys dialog
// waits until the field is left, and never takes the letters being typed.
TEST_F(TtsGeneratorTest, TheBlockedKeysDialogWaitsUntilTheKeyFieldIsLeft) {
  gemini_.on("POST", kPath, Answer::with_status(401, "bad key").after(std::chrono::milliseconds(300)));
  auto view = make_view();
  load_cues(*view, "AIzaKeyOne-0000000001", "four.srt", 4);
  view->start_with_output("four", "wav", QString::fromStdString(dir_.path().string()));
  ModalWatch blocked("allKeysBlockedDialog");
  auto* keys = view->findChild<QPlainTextEdit*>();
  QApplication::setActiveWindow(view.get());
  keys->setFocus();
  keys->moveCursor(QTextCursor::End);
  QTest::keyClick(keys, Qt::Key_Return);
  int typed = 0;
  while (view->run().busy() && typed < 100) {
    QTest::keyClicks(keys, "x");
    ++typed;
    QTest::qWait(20);
  }
  QTest::keyClicks(keys, "yz");
  QTest::qWait(300);
  EXPECT_EQ(blocked.seen, 0) << "the dialog took the focus mid-typing";
  EXPECT_TRUE(keys->toPlainText().endsWith("yz")) << keys->toPlainText().toStdString();
  EXPECT_TRUE(view->status_text().startsWith("Stopped: All keys blocked.")) << view->status_text().toStdString();
  // The typed line cut again and the field left: the one key is still blocked, so it opens now.
  keys->setPlainText("AIzaKeyOne-0000000001");
  ASSERT_TRUE(view->run().usable_keys().empty());
  view->findChildren<QComboBox*>().at(0)->setFocus();
  QTRY_VERIFY_WITH_TIMEOUT(blocked.seen == 1, 5000);
}

// The key chip counts distinct keys; the status line follows the keys a run goes on with.
TEST_F(TtsGeneratorTest, KeyChipCountsDistinctKeysAndTheStatusLineFollowsACut) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(100)));
  auto view = make_view();
  auto* keys = view->findChild<QPlainTextEdit*>();
  auto* chip = [&]() -> QLabel* {
    for (auto* l : view->findChildren<QLabel*>())
      if (l->text().endsWith(" keys") || l->text().endsWith(" key")) return l;
    return nullptr;
  }();
  ASSERT_TRUE(chip);
  struct Case {
    const char* pasted;
    const char* chip;
  } cases[] = {
      {"AIzaA-1\nAIzaB-2\nAIzaA-1\nAIzaC-3\n AIzaB-2 \nAIzaD-4", "4 keys"},
      {"AIzaA-1\nAIzaA-1", "1 key"},
      {"", "0 keys"},
      {"AIzaA-1\n\nAIzaB-2", "2 keys"},
  };
  for (const auto& c : cases) {
    keys->setPlainText(c.pasted);
    EXPECT_EQ(chip->text(), c.chip) << c.pasted;
  }
  load_cues(*view, "AIzaKeyOne-0000000001\nAIzaKeyTwo-0000000002\nAIzaKeyThree-000000003", "forty.srt", 40);
  view->start_with_output("forty", "wav", QString::fromStdString(dir_.path().string()));
  EXPECT_EQ(view->status_text(), "Processing with 3 key(s)...");
  QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 2, 10000);
  keys->setPlainText("AIzaKeyTwo-0000000002");
  QTRY_COMPARE_WITH_TIMEOUT(view->status_text(), QString("Processing with 1 key(s)..."), 5000);
  view->stop_processing();
  QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
}

}  // namespace
}  // namespace calderix::ui
