// The TTS Generator across a change of interface language: a run goes on, a paused run and
// a voiced job are translated where they stand, and the user's texts stay.
#include "ui/tts/tts_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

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
