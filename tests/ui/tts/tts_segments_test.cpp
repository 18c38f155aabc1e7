// The TTS Generator's segment list and its jobs: files loaded and read, rows edited and
// retried, the table at the smallest window, what lives only in memory and the merge settings
// that cut the list again.
#include "ui/tts/tts_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace calderix::ui
