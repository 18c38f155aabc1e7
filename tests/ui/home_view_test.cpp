// The dashboard as the user sees it: figures from a seeded bot store and usage-counter
// file, the greeting, the quick actions. Its update check and manifest, and the download
// and hand-off, have files of their own beside this one.
#include "ui/home_view_fixture.h"

namespace calderix::ui {
namespace {

using namespace home_view_testing;

// ---- figures, recent bots, greeting ----

TEST_F(HomeViewTest, FiguresComeFromCountersAndBotStore) {
  seed_counters({{"tts_generator", {{"files_processed", 7}, {"audio_generated", 12}, {"merge_runs", 3}}},
                 {"app", {{"sessions", 4}, {"first_use", "2026-01-01T10:00:00"}, {"last_activity", nullptr}}}});
  const auto a = add_bot("Alpha", "Posts a short every morning");
  const auto b = add_bot("Beta");
  const auto c = add_bot("Gamma", "Channel digest");
  add_bot("Idle");
  add_run(a, "completed");
  add_run(b, "failed");
  add_run(a, "completed");
  add_run(c, "completed");

  auto view = show_view({QStringLiteral("Lan"), QStringLiteral("lan")});
  EXPECT_EQ(texts(view.get(), "greeting"), QStringList{QStringLiteral("Welcome back, Lan! 👋")});
  EXPECT_EQ(stat_values(view.get()),
            (QStringList{"7", "12", "3", "4", "4", "75.0%"}));
  EXPECT_EQ(texts(view.get(), "statLabel"),
            (QStringList{"Files Processed", "Audio Generated", "Merge Runs", "Total Bots", "Bot Runs", "Success Rate"}));
  // Newest run first; an empty description reads "No description".
  EXPECT_EQ(texts(view.get(), "botName"), (QStringList{"Gamma", "Alpha", "Beta"}));
  EXPECT_EQ(texts(view.get(), "botDescription"),
            (QStringList{"Channel digest", "Posts a short every morning", "No description"}));
  EXPECT_EQ(texts(view.get(), "runCount"), (QStringList{"1", "2", "1"}));
  EXPECT_TRUE(texts(view.get(), "noBotsText").isEmpty());

  // Constructing the dashboard counted one session in the file.
  const Json saved = Json::parse(calderix::testing::read_file(analytics_file()));
  EXPECT_EQ(saved["app"]["sessions"], 5);
  EXPECT_EQ(saved["app"]["first_use"], "2026-01-01T10:00:00");
}

TEST_F(HomeViewTest, NoUserNoRunsNoCounters) {
  // A counters file without the tts_generator category: those figures read 0.
  seed_counters({{"app", {{"sessions", 0}, {"first_use", nullptr}, {"last_activity", nullptr}}}});
  add_bot("Never run");
  auto view = show_view();
  EXPECT_EQ(texts(view.get(), "greeting"), QStringList{QStringLiteral("Welcome back, Creator! 👋")});
  EXPECT_EQ(stat_values(view.get()), (QStringList{"0", "0", "0", "1", "0", "0%"}));
  EXPECT_EQ(texts(view.get(), "noBotsText"), QStringList{"No bot activity yet"});
  EXPECT_TRUE(texts(view.get(), "botName").isEmpty());
}

// Runs the store could not read are said under the figures, with where the file as it was
// is kept; a history that loaded whole says nothing.
TEST_F(HomeViewTest, RunsThatCouldNotBeReadAreSaidUnderTheFigures) {
  const auto bot = add_bot("Alpha");
  add_run(bot, "completed");
  add_run(bot, "failed");
  const fs::path history = store_dir() / "bot_history.json";
  const std::string whole = calderix::testing::read_file(history);
  Json one_bad = Json::parse(whole);
  one_bad[0].erase("bot_name");
  struct Case {
    const char* name;
    std::string history;
    QString runs;
    QString says;  // empty: no notice
  };
  const std::vector<Case> cases = {
      {"every run readable", whole, "2", {}},
      {"one run record unreadable", one_bad.dump(2), "1",
       "⚠️ 1 run record(s) in bot_history.json could not be read and were left out. The file as it was is kept in "},
      // Left where it is, as My Bots says it: the copy is beside it.
      {"the file unreadable", "[1", "0", "⚠️ bot_history.json could not be read ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calderix::testing::write_file(history, c.history);
    reopen_store();
    auto view = show_view();
    for (int showing = 0; showing < 2; ++showing) {  // every showing refreshes: still said
      EXPECT_EQ(stat_values(view.get()).value(4), c.runs);
      auto* notice = shown<QLabel>(view.get(), "homeNotice");
      if (c.says.isEmpty()) {
        EXPECT_EQ(notice, nullptr);
        continue;
      }
      ASSERT_NE(notice, nullptr);
      EXPECT_TRUE(notice->text().startsWith(c.says)) << notice->text().toStdString();
      const bool in_place = c.runs == "0";
      const QString kept =
          in_place ? QString::fromStdString((store_dir() / notice->text()
                                                               .section(QStringLiteral(" kept as "), 1)
                                                               .section(QStringLiteral(". "), 0, 0)
                                                               .toStdString())
                                                .string())
                   : notice->text().section(QStringLiteral(" kept in "), 1).chopped(1);
      EXPECT_TRUE(fs::exists(kept.toStdString())) << kept.toStdString();
      if (in_place) {
        EXPECT_EQ(calderix::testing::read_file(history), c.history);
      }
      view->hide();
      view->show();
      QCoreApplication::processEvents();
    }
  }
}

// A bots.json that cannot be read (whole or in part) is said on the dashboard as in My Bots:
// Total Bots counts what was read, beside the line that says what was not.
TEST_F(HomeViewTest, BotsThatCouldNotBeReadAreSaidBesideTotalBots) {
  const auto a = add_bot("Alpha");
  add_bot("Beta");
  add_run(a, "completed");
  const fs::path bots = store_dir() / "bots.json";
  const std::string whole = calderix::testing::read_file(bots);
  Json one_bad = Json::parse(whole);
  ASSERT_TRUE(one_bad.is_array() && one_bad.size() == 2) << whole;
  one_bad[1].erase("id");
  struct Case {
    const char* name;
    std::string bots;
    QString total;
    QString says;  // empty: no notice
  };
  const std::vector<Case> cases = {
      {"every bot readable", whole, "2", {}},
      {"one bot record unreadable", one_bad.dump(2), "1",
       "⚠️ 1 bot record(s) in bots.json could not be read and were left out. The file as it was is kept in "},
      // Left where it is, as My Bots says it: the copy is beside it.
      {"the file unreadable", "{\"bots\": [", "0", "⚠️ bots.json could not be read ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calderix::testing::write_file(bots, c.bots);
    reopen_store();
    auto view = show_view();
    EXPECT_EQ(stat_values(view.get()).value(3), c.total);
    EXPECT_EQ(stat_values(view.get()).value(4), "1");  // the run history loaded whole
    auto* notice = shown<QLabel>(view.get(), "homeNotice");
    if (c.says.isEmpty()) {
      EXPECT_EQ(notice, nullptr);
      continue;
    }
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->text().startsWith(c.says)) << notice->text().toStdString();
    const bool in_place = c.total == "0";
    const QString kept =
        in_place ? QString::fromStdString(
                       (store_dir() / notice->text().section(QStringLiteral(" kept as "), 1).section(QStringLiteral(". "), 0, 0).toStdString())
                           .string())
                 : notice->text().section(QStringLiteral(" kept in "), 1).chopped(1);
    EXPECT_TRUE(fs::exists(kept.toStdString())) << kept.toStdString();
    if (in_place) {
      EXPECT_EQ(calderix::testing::read_file(bots), c.bots);
    }
  }
}

TEST_F(HomeViewTest, EveryShowingRefreshesAndChecksAgain) {
  const auto a = add_bot("Alpha");
  auto view = show_view();
  EXPECT_EQ(stat_values(view.get()), (QStringList{"0", "0", "0", "1", "0", "0%"}));
  EXPECT_EQ(server_.request_count(), 1u);

  view->hide();
  get_analytics().track_event("tts_generator", "files_processed");
  get_analytics().track_event("tts_generator", "audio_generated", 12);
  add_run(a, "completed");
  add_run(a, "failed");
  add_run(a, "failed");

  QSignalSpy checked(view.get(), &HomeView::update_check_finished);
  view->show();
  ASSERT_TRUE(wait_until([&] { return checked.count() >= 1; }));
  EXPECT_EQ(stat_values(view.get()), (QStringList{"1", "12", "0", "1", "3", "33.3%"}));
  EXPECT_EQ(texts(view.get(), "runCount"), QStringList{"3"});
  EXPECT_EQ(server_.request_count(), 2u);

  // The main control's explicit mount hook does the same.
  home_view_did_mount(view.get());
  ASSERT_TRUE(wait_until([&] { return checked.count() >= 2; }));
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(HomeViewTest, TextsFollowTheChosenLanguage) {
  const fs::path base = tmp_.path() / "base";
  fs::create_directories(base / "locales");
  fs::copy_file(calderix::testing::source_dir() / "locales" / "en.json", base / "locales" / "en.json");
  fs::copy_file(calderix::testing::source_dir() / "locales" / "vi.json", base / "locales" / "vi.json");
  config::set_base_dir_for_testing(base);
  i18n::init();
  ASSERT_TRUE(i18n::set_language("vi"));
  // A recent bot without a description says so in the studio's language, as My Bots does.
  add_run(add_bot("Beta"), "completed");
  auto view = show_view({QStringLiteral("Lan"), {}});
  EXPECT_EQ(texts(view.get(), "greeting"), QStringList{QStringLiteral("Chào mừng trở lại, Lan! 👋")});
  EXPECT_EQ(texts(view.get(), "statLabel").first(), QStringLiteral("Tệp đã xử lý"));
  EXPECT_EQ(texts(view.get(), "botDescription"), QStringList{QStringLiteral("Không có mô tả")});
  i18n::reset_for_testing();
}

TEST_F(HomeViewTest, FigureLabelsShowWholeAtTheSmallestWindow) {
  // The window's minimum is 1000 x 700: the content area beside the open sidebar is
  // 1000 - 200 - 2 * 16 wide. A label may take two lines but is never cut.
  const fs::path base = tmp_.path() / "base";
  fs::create_directories(base / "locales");
  for (const char* f : {"en.json", "vi.json"})
    fs::copy_file(calderix::testing::source_dir() / "locales" / f, base / "locales" / f);
  config::set_base_dir_for_testing(base);
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::reset_for_testing();
    i18n::init();
    ASSERT_TRUE(i18n::set_language(lang));
    auto view = std::make_unique<HomeView>(nullptr, &nav_, HomeUser{QStringLiteral("Lan"), {}}, services());
    view->resize(1000 - 200 - 32, 700 - 20);
    view->show();
    QCoreApplication::processEvents();
    const auto labels = view->findChildren<QLabel*>(QStringLiteral("statLabel"));
    ASSERT_EQ(labels.size(), 6);
    for (QLabel* l : labels) {
      SCOPED_TRACE(l->text().toStdString());
      const QRect room = l->contentsRect();
      const QRect needed = l->fontMetrics().boundingRect(QRect(0, 0, room.width(), 10000),
                                                         Qt::AlignCenter | Qt::TextWordWrap, l->text());
      EXPECT_LE(needed.width(), room.width());
      EXPECT_LE(needed.height(), room.height());
    }
  }
  i18n::reset_for_testing();
}

TEST_F(HomeViewTest, FiguresShowWholeAtTheSmallestWindow) {
  seed_counters({{"tts_generator", {{"files_processed", 1234567}, {"audio_generated", 98765}, {"merge_runs", 3}}}});
  const auto a = add_bot("Alpha");
  add_run(a, "completed");
  auto view = std::make_unique<HomeView>(nullptr, &nav_, HomeUser{QStringLiteral("Lan"), {}}, services());
  view->resize(1000 - 200 - 32, 700 - 20);
  view->show();
  QCoreApplication::processEvents();
  const auto values = view->findChildren<QLabel*>(QStringLiteral("statValue"));
  ASSERT_EQ(values.size(), 6);
  EXPECT_EQ(values[5]->text(), "100.0%");
  for (QLabel* v : values) {
    SCOPED_TRACE(v->text().toStdString());
    auto* fit = dynamic_cast<home::FitLabel*>(v);
    const QFont drawn = fit ? fit->fitted_font() : v->font();
    EXPECT_LE(QFontMetrics(drawn).horizontalAdvance(v->text()), v->contentsRect().width());
  }
}

// ---- quick actions ----

TEST_F(HomeViewTest, QuickActionsAreShownButSwitchNothing) {
  auto view = show_view();
  QStringList labels;
  for (auto* card : view->findChildren<home::QuickActionCard*>()) {
    labels << card->label();
    QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
  }
  EXPECT_EQ(labels, (QStringList{"New Script", "Generate Voice"}));
  QTest::qWait(50);
  EXPECT_TRUE(nav_.switched.isEmpty());
}

}  // namespace
}  // namespace calderix::ui
