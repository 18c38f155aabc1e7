// The TTS Generator as the user drives it, against a fake Gemini speech server: a real SRT
// loaded, merge strategy chosen, a run over keys, the status line, the merged WAV read back and
// its result card. With CALDERIX_SCREENSHOT_DIR set (under Xvfb) it also saves screenshots.
#include "ui/tts/tts_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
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

}  // namespace
}  // namespace calderix::ui
