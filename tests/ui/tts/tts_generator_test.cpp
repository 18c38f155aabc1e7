// The TTS Generator as the user drives it, against a fake Gemini speech server: a real SRT
// loaded, merge strategy chosen, a run over two keys, the merged WAV read back. With
// CALDERIX_SCREENSHOT_DIR set (under Xvfb) it also saves screenshots.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QSlider>
#include <QStyle>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/analytics.h"
#include "core/i18n.h"
#include "core/tts/audio_merger.h"
#include "core/tts/segments.h"
#include "core/util/codec.h"
#include "core/util/log.h"
#include "core/util/whole_file.h"
#include "ui/components/retranslate.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/english_left.h"
#include "ui/language_left.h"
#include "ui/leave_answer.h"
#include "ui/shell_fixture.h"
#include "ui/app/mosswick_app.h"
#include "ui/tts/tts_generator_view.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kPath = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";
constexpr int kSamplesPerSegment = 12000;  // 0.5 s at 24 kHz

json audio_answer() {
  return {{"candidates",
           json::array({{{"content",
                          {{"parts", json::array({{{"inlineData",
                                                    {{"mimeType", "audio/L16;codec=pcm;rate=24000"},
                                                     {"data", base64_encode(std::string(kSamplesPerSegment * 2, '\x01'))}}}}})}}}}})}};
}

std::string srt_of(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += std::to_string(i) + "\n00:00:" + (i < 10 ? "0" : "") + std::to_string(i) + ",000 --> 00:00:" +
           (i < 10 ? "0" : "") + std::to_string(i) + ",800\nLine number " + std::to_string(i) + ".\n\n";
  }
  return out;
}

void shoot(QWidget* w, const char* name) {
  QByteArray dir = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

class TtsGeneratorTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // The GStreamer backend cannot build a player in a container without its elements.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    if (!qgetenv("CALDERIX_SCREENSHOT_DIR").isEmpty()) apply_dark_theme(*qApp);  // as the studio's main does
  }
  std::unique_ptr<TtsGeneratorView> make_view() {
    TtsGeneratorView::Options o;
    o.gemini_base_url = gemini_.base_url();
    o.cache_dir = dir_.path() / "cache";
    fs::create_directories(*o.cache_dir);
    o.run.success_pause = std::chrono::milliseconds(0);
    auto v = std::make_unique<TtsGeneratorView>(nullptr, o);
    v->resize(1280, 800);
    v->show();
    return v;
  }
  // Keys typed in, no merging (one request per cue) and n cues loaded from a file.
  void load_cues(TtsGeneratorView& view, const char* keys, const char* file, int n) {
    view.findChild<QPlainTextEdit*>()->setPlainText(keys);
    view.findChildren<QComboBox*>().at(0)->setCurrentIndex(0);
    fs::path srt = dir_.path() / file;
    calderix::testing::write_file(srt, srt_of(n));
    view.load_file(srt);
  }
  // The studio signed in on the TTS screen (a slow fake Gemini), `n` cues voiced into `out`,
  // and a few of them done.
  void start_long_run(std::unique_ptr<MosswickApp>& app, QPointer<TtsGeneratorView>& screen, int n,
                      const fs::path& out) {
    gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(25)));
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
    const fs::path cache = dir_.path() / "cache";
    fs::create_directories(cache);
    app->set_screen_factory("tts", [this, cache](const ScreenContext&, QWidget* parent) -> QWidget* {
      TtsGeneratorView::Options o;
      o.gemini_base_url = gemini_.base_url();
      o.cache_dir = cache;
      o.run.success_pause = std::chrono::milliseconds(0);
      return new TtsGeneratorView(parent, o);
    });
    click_sidebar(*app, "tts");
    screen = dynamic_cast<TtsGeneratorView*>(app->current_screen());
    ASSERT_TRUE(screen);
    load_cues(*screen, "AIzaKeyOne-0000000001\nAIzaKeyTwo-0000000002", "long.srt", n);
    fs::create_directories(out);
    screen->start_with_output("long", "wav", QString::fromStdString(out.string()));
    WAIT_UNTIL(screen->run().report().done >= 3);
  }
  FakeServer gemini_;
};

TEST_F(TtsGeneratorTest, LoadMergeRunTwoKeysAndMergeWav) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(20)));
  auto view = make_view();
  auto* keys = view->findChild<QPlainTextEdit*>();
  ASSERT_TRUE(keys);
  keys->setPlainText("  AIzaKeyOne-0000000001  \n\n AIzaKeyTwo-0000000002\n");
  EXPECT_EQ(view->run().keys().size(), 2u);
  settle();  // the store is written on the I/O pool
  // Keys go to the credential store, never to a file.
  EXPECT_EQ(store_->read("tts_generator_api_keys").value.value_or(""), "AIzaKeyOne-0000000001\nAIzaKeyTwo-0000000002");

  auto* strategy = view->findChildren<QComboBox*>().at(0);
  strategy->setCurrentIndex(0);  // no merge: one request per cue
  const int n = 30;
  fs::path srt = dir_.path() / "stories.srt";
  calderix::testing::write_file(srt, srt_of(n));
  view->load_file(srt);
  EXPECT_EQ(view->snack_text(), QString("Loaded stories.srt: %1 segments").arg(n));
  ASSERT_EQ(view->run().size(), static_cast<size_t>(n));
  auto* table = view->findChild<QTableView*>();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->model()->rowCount(), n);

  view->start_with_output("stories", "wav", QString::fromStdString((dir_.path() / "out").string()));
  fs::create_directories(dir_.path() / "out");
  QTest::qWait(60);
  shoot(view.get(), "tts_mid_run");
  QTRY_VERIFY_WITH_TIMEOUT(view->merged_audio_path().has_value(), 20000);
  QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 5000);
  auto report = view->run().report();
  EXPECT_EQ(report.done, n);
  fs::path out = dir_.path() / "out" / "stories.wav";
  EXPECT_EQ(*view->merged_audio_path(), out);
  ASSERT_TRUE(fs::exists(out));
  // Segments + gaps: 30 x 0.5 s and 29 x 0.1 s.
  EXPECT_NEAR(tts::AudioMerger::get_audio_duration(out), n * 0.5 + (n - 1) * 0.1, 0.002);
  EXPECT_TRUE(view->snack_text().startsWith("Merged successfully! Saved to: ")) << view->snack_text().toStdString();
  QApplication::processEvents();
  shoot(view.get(), "tts_after_merge");

  // Each request used one of the two keys.
  EXPECT_EQ(gemini_.requests().size(), static_cast<size_t>(n));

  // "Merge Audio" again rewrites the file while the player had it open.
  view->merge_audio();
  QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 5000);
  settle();  // the rebuilt result card's widgets are shown by posted events
  EXPECT_NEAR(tts::AudioMerger::get_audio_duration(out), n * 0.5 + (n - 1) * 0.1, 0.002);

  // The result card and the status line follow a switch each way from their keys; the path
  // and the file name stay as they are.
  auto in_snack = [](QWidget* w) {
    for (; w; w = w->parentWidget())
      if (qobject_cast<SnackBar*>(w)) return true;
    return false;
  };
  auto card_texts = [&] {
    QStringList out;
    for (auto* l : view->findChildren<QLabel*>())
      if (l->isVisibleTo(view.get()) && !in_snack(l)) out << l->text();
    for (auto* b : view->findChildren<QPushButton*>())
      if (b->isVisibleTo(view.get())) out << b->text();
    return out.join(QStringLiteral(" | "));
  };
  const QString english = card_texts();
  for (const char* key : {"ttsGenerator.location", "ttsGenerator.previewAudio", "ttsGenerator.mergedSuccessfullySavedTo"})
    EXPECT_TRUE(english.contains(qstr(i18n::t(key)))) << key << " in " << english.toStdString();
  EXPECT_TRUE(english.contains("Copy WAV")) << english.toStdString();
  for (const char* code : {"vi", "en"}) {
    ASSERT_TRUE(i18n::set_language(code));
    retranslate_application();
    const QString now = card_texts();
    for (const char* key : {"ttsGenerator.location", "ttsGenerator.previewAudio", "ttsGenerator.mergedSuccessfullySavedTo"})
      EXPECT_TRUE(now.contains(qstr(i18n::t(key)))) << code << " " << key << " in " << now.toStdString();
    EXPECT_TRUE(now.contains(QString::fromStdString(out.string()))) << now.toStdString();
  }
  EXPECT_EQ(card_texts(), english) << "vi -> en left texts in Vietnamese";

  // No key text reached a file in the working folder.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (!e.is_regular_file() || e.path().extension() == ".wav") continue;
    std::string content = calderix::testing::read_file(e.path());
    EXPECT_EQ(content.find("AIzaKeyOne"), std::string::npos) << e.path();
  }
}

// A file that cannot be read, or that holds no cue, leaves the segments loaded before as
// they were; with nothing loaded before, the table stays hidden.
TEST_F(TtsGeneratorTest, BadOrCuelessFileKeepsSegments) {
  auto view = make_view();
  fs::path empty = dir_.path() / "c.srt";
  calderix::testing::write_file(empty, "");
  view->load_file(empty);
  EXPECT_EQ(view->snack_text(), "No segment found in c.srt");
  EXPECT_FALSE(view->findChild<QTableView*>()->isVisible());

  fs::path srt = dir_.path() / "a.srt";
  calderix::testing::write_file(srt, srt_of(3));
  view->load_file(srt);
  const auto loaded = view->run().segments();
  ASSERT_FALSE(loaded.empty());
  const auto same_segments = [&] {
    const auto now = view->run().segments();
    if (now.size() != loaded.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i)
      if (now[i].text != loaded[i].text || now[i].start_time != loaded[i].start_time) return false;
    return true;
  };
  fs::path bad = dir_.path() / "b.json";
  calderix::testing::write_file(bad, "{\"a\":1}");
  view->load_file(bad);
  EXPECT_EQ(view->snack_text(), "Error loading file: JSON must be an array of subtitle objects");
  EXPECT_TRUE(same_segments());

  fs::path no_cue = dir_.path() / "d.srt";
  calderix::testing::write_file(no_cue, "1\nnot a time line\nwords\n\nmore words\n");
  // UTF-16 without a byte-order mark: read as UTF-8 it holds no cue.
  fs::path utf16 = dir_.path() / "e.srt";
  std::string wide;
  for (char c : std::string("1\n00:00:01,000 --> 00:00:02,000\nHi\n")) wide += std::string{c, '\0'};
  calderix::testing::write_file(utf16, wide);
  fs::path textless = dir_.path() / "f.json";
  calderix::testing::write_file(textless, "[{\"start\": 1, \"end\": 2, \"text\": \"  \"}]");
  for (const fs::path& file : {empty, no_cue, utf16, textless}) {
    view->load_file(file);
    EXPECT_EQ(view->snack_text(), "No segment found in " + QString::fromStdString(file.filename().string())) << file;
    EXPECT_TRUE(same_segments()) << file;
    EXPECT_TRUE(view->findChild<QTableView*>()->isVisible()) << file;
  }
}

// The status line ends on the run's outcome instead of its start text.
TEST_F(TtsGeneratorTest, StatusLineTellsHowTheRunEnded) {
  struct Case {
    const char* name;
    Answer answer;
    const char* out_dir;  // under the test folder; "missing/x" does not exist
    QString expected_prefix;
  } cases[] = {
      {"all done and merged", Answer::json(audio_answer()), "out", "Merged successfully! Saved to: "},
      {"all done, merge fails", Answer::json(audio_answer()), "missing/x", "Merge error: "},
      {"every request refused", Answer::with_status(400), "out", "Completed: 0 done, 3 errors"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    gemini_.on("POST", kPath, c.answer);
    auto view = make_view();
    load_cues(*view, "AIzaKeyOne-0000000001", "three.srt", 3);
    fs::create_directories(dir_.path() / "out");
    view->start_with_output("three", "wav", QString::fromStdString((dir_.path() / c.out_dir).string()));
    EXPECT_EQ(view->status_text(), "Processing with 1 key(s)...");
    QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(view->status_text().startsWith(c.expected_prefix), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 5000);
    QTest::qWait(50);  // nothing late overwrites it
    EXPECT_TRUE(view->status_text().startsWith(c.expected_prefix)) << view->status_text().toStdString();
  }
}

TEST_F(TtsGeneratorTest, StatusLineAfterStop) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(300)));
  auto view = make_view();
  load_cues(*view, "AIzaKeyOne-0000000001\nAIzaKeyTwo-0000000002", "many.srt", 10);
  view->start_with_output("many", "wav", QString::fromStdString(dir_.path().string()));
  EXPECT_EQ(view->status_text(), "Processing with 2 key(s)...");
  QTest::qWait(100);
  view->stop_processing();
  EXPECT_EQ(view->status_text(), "Processing stopped.");
  // The requests under way finish, then the report: two done, the rest pending.
  QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
  QTRY_COMPARE_WITH_TIMEOUT(view->status_text(), QString("Paused: 2 done, 8 pending, 0 errors"), 5000);
}

// Under Xvfb with CALDERIX_SCREENSHOT_DIR set: a smaller window and Vietnamese, mid-run.
TEST_F(TtsGeneratorTest, Screenshots) {
  if (qgetenv("CALDERIX_SCREENSHOT_DIR").isEmpty()) GTEST_SKIP() << "no screenshot folder";
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(300)));
  i18n::set_language("vi");
  auto view = make_view();
  view->resize(1000, 700);
  view->findChild<QPlainTextEdit*>()->setPlainText("AIzaKeyOne-0000000001\nAIzaKeyTwo-0000000002");
  view->findChildren<QComboBox*>().at(0)->setCurrentIndex(0);
  fs::path srt = dir_.path() / "stories.srt";
  calderix::testing::write_file(srt, srt_of(30));
  view->load_file(srt);
  view->start_with_output("stories", "wav", QString::fromStdString(dir_.path().string()));
  QTest::qWait(700);
  shoot(view.get(), "tts_vi_1000x700_mid_run");
  view->stop_processing();
  i18n::set_language("en");
  view.reset();

  // The screen inside the studio at both sizes and in both languages, mid-run over 2,000 rows.
  qputenv("CALDERIX_GEMINI_URL", QByteArray::fromStdString(gemini_.base_url()));
  for (const char* lang : {"en", "vi"})
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      i18n::set_language(lang);
      std::filesystem::remove(session_file());
      std::unique_ptr<MosswickApp> app;
      ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, size));
      app->switch_view("tts");
      auto* screen = dynamic_cast<TtsGeneratorView*>(app->cached_view("tts"));
      ASSERT_TRUE(screen);
      screen->findChild<QPlainTextEdit*>()->setPlainText("AIzaKeyOne-0000000001\nAIzaKeyTwo-0000000002");
      screen->findChildren<QComboBox*>().at(0)->setCurrentIndex(0);
      std::string feature;
      for (int i = 0; i < 2000; ++i)
        feature += std::to_string(i + 1) + "\n" + tts::format_time_srt(i * 3000.0) + " --> " + tts::format_time_srt(i * 3000.0 + 2500) +
                   "\nHello and welcome to line " + std::to_string(i + 1) + " of the show.\n\n";
      calderix::testing::write_file(dir_.path() / "feature.srt", feature);
      screen->load_file(dir_.path() / "feature.srt");
      screen->start_with_output("feature", "wav", QString::fromStdString(dir_.path().string()));
      QTest::qWait(900);
      app->grab().save(QString::fromUtf8(qgetenv("CALDERIX_SCREENSHOT_DIR")) +
                       QString("/studio_tts_%1_%2x%3.png").arg(lang).arg(size.width()).arg(size.height()));
      screen->stop_processing();
      QTRY_VERIFY_WITH_TIMEOUT(!screen->run().busy(), 10000);
      // Another strategy over the voiced segments asks first; kept, the screen stays as it was.
      LeaveAnswer kept("replaceConfirmCancel", "replaceConfirmDialog");
      kept.shot = QString("studio_tts_remerge_question_%1_%2x%3").arg(lang).arg(size.width()).arg(size.height());
      screen->findChildren<QComboBox*>().at(0)->setCurrentIndex(3);
      EXPECT_EQ(kept.asked, 1);
      settle();
      app->grab().save(QString::fromUtf8(qgetenv("CALDERIX_SCREENSHOT_DIR")) +
                       QString("/studio_tts_kept_%1_%2x%3.png").arg(lang).arg(size.width()).arg(size.height()));
    }
  qunsetenv("CALDERIX_GEMINI_URL");
  i18n::set_language("en");
}

// A language change in the middle of a run keeps the screen and its run: every segment is
// voiced and merged, and the rest of the studio speaks the new language.
TEST_F(TtsGeneratorTest, LanguageChangeDuringARunKeepsTheRun) {
  const int n = 60;
  std::unique_ptr<MosswickApp> app;
  QPointer<TtsGeneratorView> screen;
  ASSERT_NO_FATAL_FAILURE(start_long_run(app, screen, n, dir_.path() / "out"));
  ASSERT_LT(screen->run().report().done, n) << "the switch comes mid-run";

  ASSERT_NO_FATAL_FAILURE(change_language(*app, "vi"));
  EXPECT_EQ(i18n::get_current_language(), "vi");
  ASSERT_FALSE(screen.isNull()) << "the screen with the run was dropped";
  EXPECT_EQ(app->current_screen(), screen.data());
  EXPECT_EQ(app->cached_view("tts"), screen.data());
  QTRY_VERIFY_WITH_TIMEOUT(screen->merged_audio_path().has_value(), 20000);
  QTRY_VERIFY_WITH_TIMEOUT(!screen->merging(), 5000);
  EXPECT_EQ(screen->run().report().done, n);
  EXPECT_TRUE(fs::exists(dir_.path() / "out" / "long.wav"));

  // The rest of the studio is in the new language; the screen is still there afterwards.
  click_sidebar(*app, "home");
  bool vietnamese_label = false;
  for (auto* l : app->findChildren<QLabel*>("navLabel"))
    vietnamese_label |= l->property("fullText").toString() == QString::fromUtf8("Bảng điều khiển");
  EXPECT_TRUE(vietnamese_label);
  click_sidebar(*app, "tts");
  EXPECT_EQ(app->current_screen(), screen.data());
  i18n::set_language("en");
}

// A paused run (its voiced segments only in memory) outlives a language switch: the same
// screen with its table, status and Retry Remaining, every text in the new language; closing
// the window then asks, naming the screen whose work would be lost.
TEST_F(TtsGeneratorTest, LanguageSwitchTranslatesAPausedRunWhereItStands) {
  const int n = 60;
  std::unique_ptr<MosswickApp> app;
  QPointer<TtsGeneratorView> screen;
  ASSERT_NO_FATAL_FAILURE(start_long_run(app, screen, n, dir_.path()));
  screen->stop_processing();
  WAIT_UNTIL(!screen->run().busy());
  WAIT_UNTIL(screen->status_text().startsWith("Paused: "));
  const int done = screen->run().report().done;
  ASSERT_GT(done, 0);
  ASSERT_LT(done, n);
  {
    // Nothing runs, but the voiced pieces would be lost.
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_FALSE(app->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(answer.text, "Close Calderix?|Kept only in memory, and lost if you go on: TTS Generator");
  }

  ASSERT_NO_FATAL_FAILURE(change_language(*app, "vi"));
  ASSERT_FALSE(screen.isNull()) << "the screen with the paused run was dropped";
  EXPECT_EQ(app->current_screen(), screen.data());
  EXPECT_EQ(screen->run().report().done, done);
  auto* table = screen->findChild<QTableView*>();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->model()->rowCount(), n);
  EXPECT_TRUE(table->isVisibleTo(screen));
  const auto r = screen->run().report();
  EXPECT_EQ(screen->status_text(), tr_text("ttsGenerator.pausedDonePendingErrors").arg(r.done).arg(r.pending).arg(r.errors));
  EXPECT_TRUE(screen->status_text().startsWith(QString::fromUtf8("Tạm dừng"))) << screen->status_text().toStdString();
  bool retry_shown = false;
  for (auto* b : screen->findChildren<QPushButton*>())
    retry_shown |= b->isVisibleTo(screen) && b->text().endsWith(tr_text("ttsGenerator.retryRemaining"));
  EXPECT_TRUE(retry_shown);
  // The Time heading has room for its Vietnamese text.
  const QString time = table->model()->headerData(SegmentTableModel::Time, Qt::Horizontal).toString();
  EXPECT_GE(table->columnWidth(SegmentTableModel::Time), QFontMetrics(table->horizontalHeader()->font()).horizontalAdvance(time) + 16);
  EXPECT_EQ(english_left(app.get()), "");
  {
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_FALSE(app->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.text, tr_text("sidebar.leaveCloseTitle") + "|" +
                               tr_text("sidebar.leaveInMemory").arg(tr_text("sidebar.ttsGenerator")));
  }
  i18n::set_language("en");
}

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

// The credential store of these tests, counting the writes the screen makes.
class CountingSecretStore : public MemorySecretStore {
 public:
  SecretResult set(std::string_view user, std::string_view value) override {
    ++writes;
    return MemorySecretStore::set(user, value);
  }
  int writes = 0;
};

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

  calderix::testing::write_file(file, users.dump(2));
  view->hide();
  view->show();
  EXPECT_TRUE(notice->isHidden()) << notice->text().toStdString();
  EXPECT_EQ(sliders[0]->value(), 40);
  EXPECT_EQ(sliders[1]->value(), 150);
  EXPECT_FALSE(view->findChild<QCheckBox*>()->isChecked());
  auto combos = view->findChildren<QComboBox*>();
  EXPECT_EQ(combos.at(1)->currentData().toString(), "Puck");

  combos.at(2)->setCurrentIndex(combos.at(2)->findData("Aoede"));
  json expected = users;
  expected["default_female_voice"] = "Aoede";
  EXPECT_EQ(json::parse(calderix::testing::read_file(file)), expected);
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

QPushButton* button_with(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->text().contains(text)) return b;
  return nullptr;
}

// A file loaded after a finished run is a new job: its own output name, no result card of
// the last file, and Start asks for the output settings again.
TEST_F(TtsGeneratorTest, NewFileAfterAFinishedRunStartsANewJob) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()));
  auto view = make_view();
  load_cues(*view, "AIzaKeyOne-0000000001", "first.srt", 2);
  view->start_with_output("first", "wav", QString::fromStdString(dir_.path().string()));
  QTRY_VERIFY_WITH_TIMEOUT(view->merged_audio_path().has_value(), 10000);
  QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 5000);
  EXPECT_TRUE(view->findChild<QLabel*>("resultInfo"));

  fs::path second = dir_.path() / "second.srt";
  calderix::testing::write_file(second, srt_of(3));
  view->load_file(second);
  settle();
  EXPECT_FALSE(view->merged_audio_path().has_value());
  auto* info = view->findChild<QLabel*>("resultInfo");
  EXPECT_TRUE(!info || !info->isVisibleTo(view.get()));
  EXPECT_EQ(button_with(view.get(), "Retry Remaining"), nullptr);
  auto* start = button_with(view.get(), "Start TTS");
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->isEnabled());
  EXPECT_EQ(start->property("form").toString(), "start");
}

// The text cell shows the start of a long text; its field covers the cell and opens ready to
// add to the text; voice and text are edited through the table as before.
TEST_F(TtsGeneratorTest, TableEditsGenderAndTextAndShowsTheStart) {
  auto view = make_view();
  view->findChildren<QComboBox*>().at(0)->setCurrentIndex(0);
  const fs::path srt = dir_.path() / "long.srt";
  calderix::testing::write_file(srt, "1\n00:00:01,000 --> 00:00:04,000\nHello and welcome to the show, where we talk at length about "
                                     "everything that matters and a few things that do not.\n\n"
                                     "2\n00:00:05,000 --> 00:00:06,000\nSecond.\n\n");
  view->load_file(srt);
  auto* table = view->findChild<QTableView*>();
  ASSERT_TRUE(table);
  settle();
  // No widget per row.
  EXPECT_TRUE(table->findChildren<QComboBox*>().empty());
  EXPECT_TRUE(table->findChildren<QLineEdit*>().empty());

  auto click = [&](int row, int col) {
    const QRect r = table->visualRect(table->model()->index(row, col));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, r.center());
  };
  click(0, 3);
  settle();
  auto edits = table->findChildren<QLineEdit*>("segmentTextEditor");
  ASSERT_EQ(edits.size(), 1);
  auto* edit = edits.front();
  // The editor covers its whole cell (no old text behind it) and opens with the cursor at the
  // end and nothing selected: the first key adds to the segment instead of replacing it.
  const QRect cell = table->visualRect(table->model()->index(0, 3));
  EXPECT_TRUE(edit->geometry().contains(cell.adjusted(1, 1, -1, -1))) << "editor " << edit->geometry().height()
                                                                        << " px in a cell of " << cell.height();
  EXPECT_FALSE(edit->hasSelectedText());
  EXPECT_EQ(edit->cursorPosition(), edit->text().size());
  shoot(view.get(), "tts_cell_editor");
  EXPECT_TRUE(edit->text().startsWith("Hello and welcome"));
  QTest::keyClicks(edit, " Bye.");
  QTest::keyClick(edit, Qt::Key_Return);
  settle();
  EXPECT_TRUE(view->run().segment(0).text.starts_with("Hello and welcome")) << view->run().segment(0).text;
  EXPECT_TRUE(view->run().segment(0).text.ends_with("do not. Bye.")) << view->run().segment(0).text;

  click(1, 2);
  auto* voice = table->findChild<QComboBox*>("segmentVoiceEditor");
  ASSERT_TRUE(voice);
  voice->setCurrentIndex(1);
  emit voice->activated(1);
  EXPECT_EQ(view->run().segment(1).gender.value_or(""), "female");
  EXPECT_EQ(view->snack_text(), "Segment 2 voice changed to female");
  settle();
  EXPECT_EQ(table->model()->index(1, 2).data().toString(), "👩 Female");
}

// A failed row shows its cause and retries from its status cell; a done row plays.
TEST_F(TtsGeneratorTest, FailedRowRetriesFromItsStatusCell) {
  gemini_.on("POST", kPath, Answer::with_status(400, "bad request"));
  auto view = make_view();
  load_cues(*view, "AIzaKeyOne-0000000001", "retry.srt", 2);
  view->start_with_output("retry", "wav", QString::fromStdString(dir_.path().string()));
  QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
  auto* table = view->findChild<QTableView*>();
  const QModelIndex status = table->model()->index(0, 5);
  QTRY_COMPARE_WITH_TIMEOUT(status.data().toString(), QString("Retry"), 5000);
  EXPECT_TRUE(status.data(Qt::ToolTipRole).toString().endsWith("Retry TTS"));
  gemini_.on("POST", kPath, Answer::json(audio_answer()));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(status).center());
  QTRY_COMPARE_WITH_TIMEOUT(view->run().segment(0).status, tts::SegmentStatus::Done, 10000);
  QTRY_COMPARE_WITH_TIMEOUT(table->model()->index(0, 5).data().toString(), QString("Done"), 5000);
  EXPECT_EQ(table->model()->index(1, 5).data().toString(), "Retry");
  EXPECT_EQ(table->model()->index(0, 4).data(Qt::ToolTipRole).toString(), "Play preview");
}

// The keys box cut to its first key after three segments, while the run goes on: the other
// key stops being used, a key pasted in joins, nothing is lost, and a file or another strategy
// is refused meanwhile.
TEST_F(TtsGeneratorTest, KeysEditedFilesLoadedAndStrategyChangedDuringARun) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(50)));
  auto view = make_view();
  const char* one = "AIzaKeyOne-0000000001";
  const char* two = "AIzaKeyTwo-0000000002";
  load_cues(*view, "AIzaKeyOne-0000000001\nAIzaKeyTwo-0000000002", "ninety.srt", 90);
  ASSERT_EQ(view->run().size(), 90u);
  view->start_with_output("ninety", "wav", QString::fromStdString(dir_.path().string()));
  QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 3, 10000);
  auto* keys = view->findChild<QPlainTextEdit*>();
  keys->setPlainText(one);
  // Taken once the typing paused.
  QTRY_COMPARE_WITH_TIMEOUT(view->run().keys().size(), size_t(1), 5000);
  ASSERT_EQ(view->run().keys().size(), 1u);
  const size_t at_cut = gemini_.requests().size();
  // A new file and another strategy wait for the run.
  fs::path other = dir_.path() / "other.srt";
  calderix::testing::write_file(other, srt_of(2));
  view->load_file(other);
  EXPECT_EQ(view->snack_text(), "Error loading file: a run is in progress");
  view->findChildren<QComboBox*>().at(0)->setCurrentIndex(2);
  EXPECT_EQ(view->run().size(), 90u);
  // A key typed in joins; cut again before the run ends.
  keys->setPlainText(QString("%1\n%2").arg(one, "AIzaKeyNew-0000000003"));
  QTRY_COMPARE_WITH_TIMEOUT(view->run().keys().size(), size_t(2), 5000);
  keys->setPlainText(one);
  QTRY_COMPARE_WITH_TIMEOUT(view->run().keys().size(), size_t(1), 5000);
  QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 20000);
  auto report = view->run().report();
  EXPECT_EQ(report.done, 90);
  EXPECT_EQ(report.errors, 0);
  auto requests = gemini_.requests();
  // After the cut the second key sends at most the request it had under way.
  int late = 0;
  int joined = 0;
  for (size_t i = at_cut; i < requests.size(); ++i) {
    late += requests[i].param("key") == two;
    joined += requests[i].param("key") == "AIzaKeyNew-0000000003";
  }
  EXPECT_LE(late, 1);
  EXPECT_GE(joined, 1);
  EXPECT_EQ(view->run().keys().size(), 1u);
}

// A failed row's Retry under way while a file is loaded and the strategy changed: both wait
// for it, and its audio lands on its own row of the list it was started on.
TEST_F(TtsGeneratorTest, RowRetryHoldsItsListAgainstAReload) {
  gemini_.on("POST", kPath, Answer::with_status(400, "bad request"));
  auto view = make_view();
  load_cues(*view, "AIzaKeyOne-0000000001", "retry.srt", 3);
  view->start_with_output("retry", "wav", QString::fromStdString(dir_.path().string()));
  QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
  auto* table = view->findChild<QTableView*>();
  const QModelIndex status = table->model()->index(2, 5);
  QTRY_COMPARE_WITH_TIMEOUT(status.data().toString(), QString("Retry"), 5000);
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(300)));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(status).center());
  QTRY_COMPARE_WITH_TIMEOUT(view->run().segment(2).status, tts::SegmentStatus::Processing, 5000);
  EXPECT_TRUE(view->run().work_in_progress());
  EXPECT_TRUE(view->work_in_progress());
  fs::path shorter = dir_.path() / "one.srt";
  calderix::testing::write_file(shorter, srt_of(1));
  view->load_file(shorter);
  EXPECT_EQ(view->snack_text(), "Error loading file: a run is in progress");
  view->findChildren<QComboBox*>().at(0)->setCurrentIndex(2);
  EXPECT_EQ(view->run().size(), 3u);
  QTRY_COMPARE_WITH_TIMEOUT(view->run().segment(2).status, tts::SegmentStatus::Done, 10000);
  QTRY_VERIFY_WITH_TIMEOUT(!view->work_in_progress(), 5000);
  EXPECT_EQ(view->run().segment(2).text, "Line number 3.");
  EXPECT_EQ(view->run().segment(0).status, tts::SegmentStatus::Error);
  // Once it returned, the file is taken (the voiced row, on no file, is asked about).
  LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");
  view->load_file(shorter);
  EXPECT_EQ(go.asked, 1);
  EXPECT_EQ(view->run().size(), 1u);
}

// Without a sound device the player says so instead of sitting at 0:00.
TEST_F(TtsGeneratorTest, PlayerWithoutAudioDeviceSaysSo) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()));
  TtsGeneratorView::Options o;
  o.gemini_base_url = gemini_.base_url();
  o.cache_dir = dir_.path() / "cache";
  o.run.success_pause = std::chrono::milliseconds(0);
  o.audio_output = false;
  auto view = std::make_unique<TtsGeneratorView>(nullptr, o);
  view->show();
  load_cues(*view, "AIzaKeyOne-0000000001", "one.srt", 1);
  view->start_with_output("one", "wav", QString::fromStdString(dir_.path().string()));
  QTRY_VERIFY_WITH_TIMEOUT(view->merged_audio_path().has_value(), 10000);
  QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 5000);
  auto labels = view->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "No audio output"; }));
  auto play = view->findChildren<QPushButton*>();
  EXPECT_TRUE(std::none_of(play.begin(), play.end(), [](QPushButton* b) { return b->text() == "⏸"; }));
}

// The screen reads a subtitle file exactly as the shared reader does (encodings, line ends).
TEST_F(TtsGeneratorTest, ReadsFilesThroughTheSharedReader) {
  const std::string srt = "1\r00:00:01,000 --> 00:00:02,000\rCaf\xc3\xa9 cr\xc3\xa8me\r\r";
  std::string utf16 = "\xff\xfe";
  for (unsigned char ch : std::string("1\n00:00:01,000 --> 00:00:02,000\nHello\n\n")) {
    utf16.push_back(static_cast<char>(ch));
    utf16.push_back('\0');
  }
  struct Case { const char* name; std::string bytes; } cases[] = {{"cr.srt", srt}, {"u16.srt", utf16}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = make_view();
    const fs::path p = dir_.path() / c.name;
    calderix::testing::write_file(p, c.bytes);
    QString expected;
    try {
      const auto segs = tts::parse_subtitle_file(p);
      expected = QString("Loaded %1: %2 segments").arg(c.name).arg(segs.size());
    } catch (const std::exception& e) {
      expected = QString("Error loading file: ") + e.what();
    }
    view->load_file(p);
    EXPECT_EQ(view->snack_text(), expected);
  }
}

// At the window's minimum size the screen never scrolls sideways and every table column,
// Status included, is inside the table.
TEST_F(TtsGeneratorTest, WholeAtTheMinimumWindowSize) {
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    std::filesystem::remove(session_file());
    std::unique_ptr<MosswickApp> app;
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, QSize(1000, 700)));
    app->switch_view("tts");
    auto* screen = dynamic_cast<TtsGeneratorView*>(app->cached_view("tts"));
    ASSERT_TRUE(screen);
    load_cues(*screen, "AIzaKeyOne-0000000001", "min.srt", 5);
    settle();
    auto* scroll = screen->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    auto* table = screen->findChild<QTableView*>();
    ASSERT_TRUE(table);
    const int last = table->columnViewportPosition(5) + table->columnWidth(5);
    EXPECT_LE(last, table->viewport()->width());
    EXPECT_GE(table->columnWidth(3), 120);  // the text keeps real room
  }
  i18n::set_language("en");
}

// Watches for a modal dialog by object name while a test types: counts it and closes it.
struct ModalWatch {
  QString name;
  int seen = 0;
  QTimer timer;
  explicit ModalWatch(QString n) : name(std::move(n)) {
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* w = QApplication::activeModalWidget();
      if (!w || w->objectName() != name) return;
      ++seen;
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
    timer.start();
  }
};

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

// "Start TTS" on a finished job joins the voiced segments into the file asked for, with no
// request; the output dialog offers the subtitle file's folder, never the hidden cache.
TEST_F(TtsGeneratorTest, StartOnAFinishedJobMergesIntoTheNewOutput) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()));
  auto view = make_view();
  load_cues(*view, "AIzaKeyOne-0000000001", "done.srt", 3);
  // "Start TTS" clicked, the output dialog answered with `name`: the folder it offered.
  auto start_as = [&](const QString& name) {
    auto* start = button_with(view.get(), "Start TTS");
    EXPECT_TRUE(start && start->isEnabled());
    if (!start) return QString();
    QString offered;
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d || d->objectName() != QLatin1String("outputSettingsDialog")) return;
      auto edits = d->findChildren<QLineEdit*>();
      if (edits.size() < 2) return;
      offered = edits.back()->text();
      edits.front()->setText(name);
      d->accept();
    });
    answer.start();
    QTest::mouseClick(start, Qt::LeftButton);
    return offered;
  };
  const QString first = start_as("first");
  EXPECT_EQ(fs::path(first.toStdString()), dir_.path()) << "the subtitle file's folder, not " << first.toStdString();
  EXPECT_EQ(first.toStdString().find(".cache"), std::string::npos);
  QTRY_VERIFY_WITH_TIMEOUT(view->merged_audio_path() == dir_.path() / "first.wav", 10000);
  QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 5000);
  const size_t requests = gemini_.requests().size();
  EXPECT_EQ(requests, 3u);

  start_as("second");
  EXPECT_TRUE(view->status_text().startsWith("All 3 segments are voiced already: merging them into "))
      << view->status_text().toStdString();
  QTRY_VERIFY_WITH_TIMEOUT(view->merged_audio_path() == dir_.path() / "second.wav", 10000);
  QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 5000);
  EXPECT_TRUE(fs::exists(dir_.path() / "second.wav"));
  EXPECT_EQ(gemini_.requests().size(), requests) << "nothing to voice again";
  EXPECT_TRUE(view->status_text().startsWith("Merged successfully! Saved to: ")) << view->status_text().toStdString();
}

// Enter in the output dialog's name field starts the run, as Start TTS does (it opened the
// folder chooser); the folder field, which takes no typing, is not one to tab into and type.
TEST_F(TtsGeneratorTest, EnterInTheOutputDialogStarts) {
  // Drawn with the studio's look, which its main sets on the application; put back after.
  const QString sheet = qApp->styleSheet();
  const QPalette palette = qApp->palette();
  const QString style = qApp->style()->name();
  apply_dark_theme(*qApp);
  struct Restore {
    QString sheet, style;
    QPalette palette;
    ~Restore() {
      qApp->setStyleSheet(sheet);
      qApp->setPalette(palette);
      QApplication::setStyle(style);
    }
  } restore{sheet, style, palette};
  gemini_.on("POST", kPath, Answer::json(audio_answer()));
  auto view = make_view();
  load_cues(*view, "AIzaKeyOne-0000000001", "enter.srt", 2);
  auto* start = button_with(view.get(), "Start TTS");
  ASSERT_TRUE(start && start->isEnabled());
  bool typed = false, looks_fixed = false, drawn_as_field = true, chooser = false;
  int ticks_after = 0;
  QPointer<QDialog> output;
  // Whatever Enter opened instead (the folder chooser) is closed, and so, after a while, the
  // output dialog: the test ends either way. A timer of its own: Enter's handling may block
  // inside the other one.
  QTimer closer;
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (!typed) return;
    auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (modal && modal != output) {
      chooser = true;
      modal->reject();
    } else if (++ticks_after > 50 && output) {
      output->reject();
    }
  });
  closer.start();
  QTimer answer;
  answer.setInterval(10);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (typed) return;
    auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!modal || modal->objectName() != QLatin1String("outputSettingsDialog")) return;
    auto edits = modal->findChildren<QLineEdit*>();
    if (edits.size() < 2) return;
    typed = true;
    output = modal;
    QLineEdit* folder = edits.back();
    looks_fixed = folder->isReadOnly() && folder->focusPolicy() == Qt::NoFocus && !folder->hasFrame();
    // As drawn, not as flagged: the window's style sheet gave the frameless field the name
    // field's box again. Inside the box, left of the text, where a field shows its fill.
    const QImage name_look = edits.front()->grab().toImage();
    const QImage folder_look = folder->grab().toImage();
    drawn_as_field = folder_look.pixelColor(4, folder_look.height() / 2) == name_look.pixelColor(4, name_look.height() / 2);
    edits.front()->setFocus();
    edits.front()->selectAll();
    QTest::keyClicks(edits.front(), "entered");
    QTest::keyClick(edits.front(), Qt::Key_Return);
  });
  answer.start();
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_TRUE(typed);
  EXPECT_FALSE(chooser) << "Enter opened the folder chooser";
  EXPECT_TRUE(looks_fixed);
  EXPECT_FALSE(drawn_as_field) << "the folder, which takes no typing, is drawn in a field's box";
  QTRY_VERIFY_WITH_TIMEOUT(view->merged_audio_path() == dir_.path() / "entered.wav", 10000);
  QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 5000);
}

// What leaving or another file would lose, state by state: only what neither the file read
// nor the last merged file holds.
TEST_F(TtsGeneratorTest, WorkInMemoryIsWhatNoFileHolds) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(60)));
  auto view = make_view();
  fs::path other = dir_.path() / "other.srt";
  calderix::testing::write_file(other, srt_of(2));
  auto* table = view->findChild<QTableView*>();
  struct Step {
    const char* state;
    std::function<void()> make;
    bool running, in_memory;
  } steps[] = {
      {"imported, unchanged", [&] { load_cues(*view, "AIzaKeyOne-0000000001", "six.srt", 6); }, false, false},
      {"a text edited", [&] { table->model()->setData(table->model()->index(0, 3), "Edited first line."); }, false, true},
      {"running", [&] { view->start_with_output("six", "wav", QString::fromStdString(dir_.path().string())); }, true, false},
      {"paused with voiced segments",
       [&] {
         QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 2, 10000);
         view->stop_processing();
         QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
       },
       false, true},
      {"finished and merged",
       [&] {
         view->start_with_output("six", "wav", QString::fromStdString(dir_.path().string()));
         QTRY_VERIFY_WITH_TIMEOUT(view->merged_audio_path().has_value() && !view->merging(), 10000);
       },
       false, false},
      {"a voice changed after the merge",
       [&] { table->model()->setData(table->model()->index(1, 2), "female"); }, false, true},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.state);
    step.make();
    EXPECT_EQ(view->work_in_progress(), step.running);
    EXPECT_EQ(view->work_only_in_memory(), step.in_memory);
    if (step.running) continue;
    // Another file asks exactly when work would be lost; Cancel keeps the list.
    const size_t before = view->run().size();
    LeaveAnswer cancel("replaceConfirmCancel", "replaceConfirmDialog");
    view->load_file(other);
    EXPECT_EQ(cancel.asked, step.in_memory ? 1 : 0);
    if (step.in_memory) {
      // One sentence says where the work is and what happens to it.
      EXPECT_TRUE(cancel.text.endsWith("are in no merged file yet, and lost if you go on.")) << cancel.text.toStdString();
      EXPECT_FALSE(cancel.text.contains("on no file yet")) << cancel.text.toStdString();
      EXPECT_EQ(view->run().size(), before);
    } else {
      EXPECT_EQ(view->run().size(), 2u);
      load_cues(*view, "AIzaKeyOne-0000000001", "six.srt", 6);  // back to the list the steps go on with
    }
  }
}

// A merge setting changed after voicing cuts the file again only with a question when the
// voiced work is in no file, and not at all when the cut stays the same; kept, the control
// goes back. A slider dragged over such work asks once, when it is let go.
TEST_F(TtsGeneratorTest, AMergeSettingAsksBeforeItsNewCutDropsVoicedWork) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(40)));
  auto view = make_view();
  auto* strategy = view->findChildren<QComboBox*>().at(0);
  auto sliders = view->findChildren<QSlider*>();
  ASSERT_GE(sliders.size(), 2);
  QSlider* min_length = sliders.at(0);
  QSlider* max_length = sliders.at(1);
  const QString out = QString::fromStdString(dir_.path().string());
  auto done = [&] {
    int n = 0;
    for (const auto& s : view->run().segments()) n += s.status == tts::SegmentStatus::Done;
    return n;
  };
  auto voice_some = [&] {
    view->start_with_output("twelve", "wav", out);
    QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 2, 10000);
    view->stop_processing();
    QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
    ASSERT_TRUE(view->work_only_in_memory());
  };
  auto voice_all = [&] {
    view->start_with_output("twelve", "wav", out);
    QTRY_VERIFY_WITH_TIMEOUT(view->merged_audio_path().has_value() && !view->merging() && !view->run().busy(), 10000);
    ASSERT_FALSE(view->work_only_in_memory());
  };
  auto pick = [&](int index) { strategy->setCurrentIndex(index); };
  auto step_min = [&] { min_length->setValue(min_length->value() + 5); };
  // Pairs of cues at a minimum of 20 characters, threes at 35.
  auto drag_min = [&] {
    min_length->setSliderDown(true);
    for (int v : {30, 35, 40}) min_length->setValue(v);
    min_length->setSliderDown(false);
  };
  struct Case {
    const char* what;
    int strategy;  // before the state is made
    std::function<void()> state;
    std::function<void()> change;
    const char* answer;
    int asked;
    bool list_kept;  // the segments (and their voiced states) stay as they were
    int shown_strategy = -1;  // after a kept list: the strategy shown (-1: as before the change)
  } cases[] = {
      {"imported unchanged, another strategy", 0, [] {}, [&] { pick(1); }, "replaceConfirmCancel", 0, false},
      {"voiced, not merged, another strategy, kept", 0, voice_some, [&] { pick(1); }, "replaceConfirmCancel", 1, true},
      {"voiced, not merged, another strategy, replaced", 0, voice_some, [&] { pick(1); }, "replaceConfirmGo", 1, false},
      {"voiced without merging, a length step: the same cut", 0, voice_some, step_min, "replaceConfirmCancel", 0, true},
      {"voiced in pairs, a dragged length, kept", 1, voice_some, drag_min, "replaceConfirmCancel", 1, true},
      {"voiced in pairs, a dragged length, replaced", 1, voice_some, drag_min, "replaceConfirmGo", 1, false},
      {"finished and merged, another strategy", 0, voice_all, [&] { pick(1); }, "replaceConfirmCancel", 0, false},
      {"a strategy picked during the run, then a length after it, kept", 0,
       [&] {
         view->start_with_output("twelve", "wav", out);
         QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 1, 10000);
         pick(1);  // stored; the running list stays
         QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 2, 10000);
         view->stop_processing();
         QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
         ASSERT_EQ(view->run().size(), 12u);
       },
       step_min, "replaceConfirmCancel", 1, true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case from the file as read, with the default lengths.
    {
      LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");
      load_cues(*view, "AIzaKeyOne-0000000001", "twelve.srt", 12);
      max_length->setValue(200);
      min_length->setValue(20);
      pick(c.strategy);
    }
    ASSERT_FALSE(view->work_only_in_memory());
    ASSERT_NO_FATAL_FAILURE(c.state());
    const auto before = view->run().segments();
    const int voiced = done();
    const int strategy_before = strategy->currentIndex();
    const int min_before = min_length->value();
    LeaveAnswer answer(c.answer, "replaceConfirmDialog");
    c.change();
    settle();
    EXPECT_EQ(answer.asked, c.asked);
    if (c.list_kept) {
      EXPECT_EQ(view->run().size(), before.size());
      EXPECT_EQ(done(), voiced);
    } else {
      EXPECT_EQ(done(), 0);
    }
    if (c.asked && std::string(c.answer) == "replaceConfirmCancel") {
      EXPECT_EQ(strategy->currentIndex(), c.shown_strategy < 0 ? strategy_before : c.shown_strategy)
          << "the control shows the cut the list has";
      EXPECT_EQ(min_length->value(), min_before);
      EXPECT_TRUE(view->work_only_in_memory());
    }
  }
}

// A merge setting changed while the voiced segments are being merged into a file, or after a
// strategy stored during a run was kept away: no voiced work goes without a question, the
// screen's idea of what a file holds stays true, and the settings file says what the controls show.
TEST_F(TtsGeneratorTest, AMergeSettingBesideAMergeIntoAFileOrAKeptListStaysTrue) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(40)));
  auto view = make_view();
  auto* strategy = view->findChildren<QComboBox*>().at(0);
  QSlider* min_length = view->findChildren<QSlider*>().at(0);
  QSlider* max_length = view->findChildren<QSlider*>().at(1);
  const QString out = QString::fromStdString(dir_.path().string());
  const fs::path settings_file = dir_.path() / "cache" / "tts_generator_settings.json";
  auto done = [&] {
    int n = 0;
    for (const auto& s : view->run().segments()) n += s.status == tts::SegmentStatus::Done;
    return n;
  };
  auto fresh = [&](int cues = 12) {
    LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");
    load_cues(*view, "AIzaKeyOne-0000000001", "twelve.srt", cues);
    max_length->setValue(200);
    min_length->setValue(20);
    strategy->setCurrentIndex(0);
  };
  auto run_then_stop = [&](const std::function<void()>& during) {
    view->start_with_output("twelve", "wav", out);
    QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 1, 10000);
    during();
    QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 2, 10000);
    view->stop_processing();
    QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
  };
  {
    SCOPED_TRACE("another strategy while the voiced segments are merged into a file");
    fresh();
    run_then_stop([] {});
    ASSERT_TRUE(view->work_only_in_memory());
    const int voiced = done();
    LeaveAnswer kept("replaceConfirmCancel", "replaceConfirmDialog");
    view->merge_audio();
    ASSERT_TRUE(view->merging());
    strategy->setCurrentIndex(1);
    QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 10000);
    settle();
    // Either the change waits like one made during a run, or it asks: the voiced list never
    // goes unasked while the file that would hold it is still being written.
    if (kept.asked == 0) {
      EXPECT_EQ(done(), voiced) << "the voiced segments were replaced during the merge";
    }
    // Whatever list is shown now: a fresh cut holds no work, a merged one is in the file.
    EXPECT_FALSE(view->work_only_in_memory()) << "the list shown is said to hold work no file has";
  }
  {
    SCOPED_TRACE("another file loaded while the voiced segments are merged into a file");
    fresh();
    run_then_stop([] {});
    const int voiced = done();
    view->merge_audio();
    ASSERT_TRUE(view->merging());
    {
      LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");
      fs::path other = dir_.path() / "other.srt";
      calderix::testing::write_file(other, srt_of(5));
      view->load_file(other);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 10000);
    settle();
    if (view->run().size() == 5u) {
      // The new job has no merged file yet: the last one's merge is not shown as its result.
      EXPECT_FALSE(view->merged_audio_path().has_value()) << "the last file's merge shown as the new job's";
      EXPECT_FALSE(view->work_only_in_memory());
    } else {
      EXPECT_EQ(done(), voiced);  // refused: the merged list stays
    }
  }
  {
    SCOPED_TRACE("a strategy stored during the run, then a length kept away");
    fresh();
    run_then_stop([&] { strategy->setCurrentIndex(1); });
    LeaveAnswer kept("replaceConfirmCancel", "replaceConfirmDialog");
    min_length->setValue(min_length->value() + 5);
    settle();
    ASSERT_EQ(kept.asked, 1);
    ASSERT_EQ(strategy->currentIndex(), 0);  // the cut the list has
    EXPECT_EQ(json::parse(calderix::testing::read_file(settings_file))["merge_strategy"], "none")
        << "the settings file keeps a strategy the controls no longer show";
  }
  {
    SCOPED_TRACE("another strategy just as the run ends (its report not shown yet), replaced");
    gemini_.on("POST", kPath, Answer::json(audio_answer()));
    fresh(200);  // the merge into a file outlasts the question
    view->start_with_output("twelve", "wav", out);
    QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 1, 10000);
    for (int i = 0; i < 10000 && view->run().work_in_progress(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(view->run().work_in_progress());
    LeaveAnswer replaced("replaceConfirmGo", "replaceConfirmDialog");
    strategy->setCurrentIndex(1);  // the question's wait shows the report: the auto-merge starts
    QTRY_VERIFY_WITH_TIMEOUT(!view->merging(), 20000);
    settle();
    ASSERT_EQ(replaced.asked, 1);
    EXPECT_EQ(done(), 0);
    EXPECT_FALSE(view->work_only_in_memory()) << "the new cut is said to hold work no file has";
    gemini_.on("POST", kPath, Answer::json(audio_answer()).after(std::chrono::milliseconds(40)));
  }
  {
    SCOPED_TRACE("Preview Merge, then Apply Merge during a run");
    fresh();
    view->start_with_output("twelve", "wav", out);
    QTRY_VERIFY_WITH_TIMEOUT(view->run().report().done >= 1, 10000);
    strategy->setCurrentIndex(1);  // stored
    QPushButton* preview = nullptr;
    for (auto* b : view->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("Preview Merge")) preview = b;
    ASSERT_TRUE(preview && preview->isVisible());
    QTimer apply;
    apply.setInterval(10);
    QObject::connect(&apply, &QTimer::timeout, [] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
        for (auto* b : d->findChildren<QPushButton*>())
          if (b->text() == QStringLiteral("Apply Merge")) b->click();
    });
    apply.start();
    QTest::mouseClick(preview, Qt::LeftButton);
    apply.stop();
    EXPECT_EQ(view->run().size(), 12u);  // the running list stays
    EXPECT_FALSE(view->snack_text().startsWith(QStringLiteral("Applied"))) << view->snack_text().toStdString();
    view->stop_processing();
    QTRY_VERIFY_WITH_TIMEOUT(!view->run().busy(), 10000);
  }
}

// At 1280 x 800 the result card of a merge into a deep folder never makes the page scroll
// sideways, in both languages.
TEST_F(TtsGeneratorTest, TheResultCardNeverScrollsThePageSideways) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()));
  const fs::path deep = dir_.path() / "voice-overs" / "2026" / "december" / "a-rather-long-project-folder-name" / "final";
  fs::create_directories(deep);
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    std::filesystem::remove(session_file());
    std::unique_ptr<MosswickApp> app;
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, QSize(1280, 800)));
    app->switch_view("tts");
    auto* screen = dynamic_cast<TtsGeneratorView*>(app->cached_view("tts"));
    ASSERT_TRUE(screen);
    load_cues(*screen, "AIzaKeyOne-0000000001", "card.srt", 2);
    screen->start_with_output("a-voice-over-with-a-long-name", "wav", QString::fromStdString(deep.string()));
    QTRY_VERIFY_WITH_TIMEOUT(screen->merged_audio_path().has_value() && !screen->merging(), 10000);
    settle();
    auto* info = screen->findChild<QLabel*>("resultInfo");
    ASSERT_TRUE(info && info->isVisible());
    auto* scroll = screen->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    if (!qgetenv("CALDERIX_SCREENSHOT_DIR").isEmpty()) shoot(app.get(), lang == std::string("en") ? "tts_result_1280_en" : "tts_result_1280_vi");
  }
  i18n::set_language("en");
}

TEST(TtsPlayTime, MinutesAndSeconds) {
  EXPECT_EQ(format_play_time(75.9), "1:15");
  EXPECT_EQ(format_play_time(0), "0:00");
  EXPECT_EQ(format_play_time(600), "10:00");
}

// A job voiced and merged in one language, then switched to the other and back: the result
// card, the status line and the table read in the language now, and the segments' texts
// (the user's, equal to interface texts of both languages) stay as they were.
TEST_F(TtsGeneratorTest, AVoicedJobFollowsASwitchEachWayAndKeepsTheUsersTexts) {
  const QStringList mine = {"Cancel", "Delete", "Start", "Completed", "Run", "Stop", "Settings", "Male", "Xóa", "Hủy"};
  std::string srt;
  for (int i = 0; i < mine.size(); ++i)
    srt += std::to_string(i + 1) + "\n00:00:0" + std::to_string(i) + ",000 --> 00:00:0" + std::to_string(i) + ",800\n" +
           mine[i].toStdString() + "\n\n";
  const fs::path file = dir_.path() / "mine.srt";
  calderix::testing::write_file(file, srt);
  gemini_.on("POST", kPath, Answer::json(audio_answer()));
  for (const char* first : {"vi", "en"}) {
    SCOPED_TRACE(first);
    ASSERT_TRUE(i18n::set_language(first));
    auto view = make_view();
    view->findChild<QPlainTextEdit*>()->setPlainText("AIzaKeyOne-0000000001");
    view->findChildren<QComboBox*>().at(0)->setCurrentIndex(0);
    view->load_file(file);
    view->start_with_output(QStringLiteral("out_") + first, "wav", QString::fromStdString(dir_.path().string()));
    QTRY_VERIFY_WITH_TIMEOUT(view->merged_audio_path().has_value() && !view->merging(), 15000);
    auto* table = view->findChild<QTableView*>();
    ASSERT_TRUE(table);
    auto contents = [&] {
      QStringList out;
      for (int r = 0; r < table->model()->rowCount(); ++r)
        out << table->model()->index(r, SegmentTableModel::Content).data().toString();
      return out;
    };
    ASSERT_EQ(contents(), mine);
    const char* other = first == std::string("vi") ? "en" : "vi";
    for (const char* code : {other, first}) {
      SCOPED_TRACE(code);
      ASSERT_TRUE(i18n::set_language(code));
      retranslate_application();
      QCoreApplication::processEvents();
      EXPECT_EQ(language_left(view.get(), mine), "");
      EXPECT_EQ(contents(), mine);
      EXPECT_TRUE(view->status_text().startsWith(tr_text("ttsGenerator.mergedSuccessfullySavedTo").trimmed()))
          << view->status_text().toStdString();
    }
  }
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui
