// The TTS Generator beside the sidebar at the studio's usual window sizes, in both languages,
// with a long file name and an open reading: every line is in sight whole (wrapped, or cut
// with the whole text on hover) and the page never scrolls sideways; after a failed and then a
// successful merge the screen shows the last outcome only.
#include <QAbstractButton>
#include <QTextDocument>
#include <sys/mount.h>

#include "ui/tts/tts_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Chapter titles 10 minutes apart, starts only: they read as seconds as well as milliseconds.
constexpr const char* kChapters = R"([{"text": "Introduction", "start": 0}, {"text": "The Method", "start": 600},
    {"text": "Results", "start": 1200}, {"text": "Questions", "start": 1800}])";

// What of the shown texts on `screen` does not fit: outside the page's width, or cut without
// the whole text on hover. Empty when everything fits.
std::string unfit_texts(TtsGeneratorView* screen) {
  auto* scroll = screen->findChild<QScrollArea*>();
  if (!scroll) return "no page";
  std::string out;
  QWidget* viewport = scroll->viewport();
  if (scroll->horizontalScrollBar()->maximum() > 0) out += "the page scrolls sideways; ";
  for (QWidget* w : screen->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(screen) || !viewport->isAncestorOf(w)) continue;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
    else continue;
    if (text.isEmpty()) continue;
    const QRect on_page(w->mapTo(viewport, QPoint(0, 0)), w->size());
    if (on_page.left() < 0 || on_page.right() > viewport->width())
      out += "outside the page: \"" + text.toStdString() + "\"; ";
    if (auto* elided = qobject_cast<ElidedLabel*>(w)) {
      if (elided->shown_text() != elided->full_text() && elided->toolTip() != elided->full_text())
        out += "cut without its whole text on hover: \"" + elided->full_text().toStdString() + "\"; ";
      continue;
    }
    auto* label = qobject_cast<QLabel*>(w);
    if (label && label->wordWrap()) continue;
    QString plain = text;
    if (Qt::mightBeRichText(text)) {
      QTextDocument doc;
      doc.setHtml(text);
      plain = doc.toPlainText();
    }
    const int room = label ? label->contentsRect().width() : w->width();
    if (w->fontMetrics().horizontalAdvance(plain.split('\n').first()) > room + (label ? 1 : 0) &&
        (!label || label->toolTip() != text))
      if (label) out += "cut: \"" + plain.toStdString() + "\"; ";
  }
  return out;
}

class TtsFitTest : public TtsGeneratorTest {
 protected:
  void TearDown() override {
    i18n::set_language("en");
    TtsGeneratorTest::TearDown();
  }
  TtsGeneratorView* open_screen(std::unique_ptr<MosswickApp>& app, QSize size) {
    std::filesystem::remove(session_file());
    EXPECT_NO_FATAL_FAILURE(open_signed_in_studio(app, size));
    const fs::path cache = dir_.path() / "cache";
    fs::create_directories(cache);
    app->set_screen_factory("tts", [this, cache](const ScreenContext&, QWidget* parent) -> QWidget* {
      TtsGeneratorView::Options o;
      o.gemini_base_url = gemini_.base_url();
      o.cache_dir = cache;
      o.run.success_pause = std::chrono::milliseconds(0);
      return new TtsGeneratorView(parent, o);
    });
    app->switch_view("tts");
    return dynamic_cast<TtsGeneratorView*>(app->cached_view("tts"));
  }
};

TEST_F(TtsFitTest, EveryLineFitsBesideTheSidebarWithALongName) {
  const fs::path file = dir_.path() / "Episode 12 - Interview chapters with our guest from the Saigon film school.json";
  calderix::testing::write_file(file, kChapters);
  for (const char* lang : {"en", "vi"})
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      SCOPED_TRACE(std::string(lang) + " " + std::to_string(size.width()));
      i18n::set_language(lang);
      std::unique_ptr<MosswickApp> app;
      TtsGeneratorView* screen = open_screen(app, size);
      ASSERT_TRUE(screen);
      screen->findChild<QPlainTextEdit*>()->setPlainText("AIzaKeyOne-0000000001");
      screen->load_file(file);
      settle();
      auto* unit = screen->findChild<QLabel*>("ttsUnitLine");
      ASSERT_TRUE(unit && unit->isVisibleTo(screen));
      EXPECT_EQ(unfit_texts(screen), "");
      shoot(app.get(), QStringLiteral("tts_fit_%1_%2x%3").arg(lang).arg(size.width()).arg(size.height()).toUtf8().constData());
    }
}

// A merge into a folder without room fails and says so in a line that fits; after room is
// made the next merge succeeds, and only its outcome is on the screen.
TEST_F(TtsFitTest, AFailedMergeThenASuccessfulOneShowsTheLastOutcomeOnly) {
  gemini_.on("POST", kPath, Answer::json(audio_answer()));
  const fs::path small = dir_.path() / "a-long-folder-name-for-the-voice-overs-of-this-channel" / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a small folder here";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  calderix::testing::write_file(small / "filler", std::string(248 * 1024, 'x'));

  std::unique_ptr<MosswickApp> app;
  TtsGeneratorView* screen = open_screen(app, QSize(1280, 800));
  ASSERT_TRUE(screen);
  load_cues(*screen, "AIzaKeyOne-0000000001", "retry.srt", 4);
  screen->start_with_output("voice-over-of-the-long-episode", "wav", QString::fromStdString(small.string()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->run().report().done == 4 && !screen->merging() && !screen->status_text().isEmpty(); }, 20000))
      << screen->run().report().done << " " << screen->status_text().toStdString();
  settle();
  EXPECT_TRUE(screen->status_text().contains("No space left on device")) << screen->status_text().toStdString();
  EXPECT_EQ(unfit_texts(screen), "");
  auto* info = screen->findChild<QLabel*>("resultInfo");
  EXPECT_FALSE(info && info->isVisibleTo(screen)) << "a merged file is shown beside the failure";

  fs::remove(small / "filler");
  screen->merge_audio();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->merging() && screen->merged_audio_path().has_value(); }, 20000));
  settle();
  for (auto* l : screen->findChildren<QLabel*>()) {
    if (l->isVisibleTo(screen)) {
      EXPECT_FALSE(l->text().contains("Merge error")) << l->text().toStdString();
    }
  }
  EXPECT_TRUE(screen->status_text().startsWith("Merged successfully!")) << screen->status_text().toStdString();
  info = screen->findChild<QLabel*>("resultInfo");
  ASSERT_TRUE(info && info->isVisibleTo(screen));
  EXPECT_TRUE(info->toolTip().startsWith(QString::fromStdString(small.string())));
  EXPECT_EQ(unfit_texts(screen), "");
}

}  // namespace
}  // namespace calderix::ui
