#pragma once
// The TTS Generator tests' fixture: a fake Gemini speech server, the screen on its own or in
// the signed-in studio, cues loaded from a written SRT, and a few helpers the test files share.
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

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kPath = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";
constexpr int kSamplesPerSegment = 12000;  // 0.5 s at 24 kHz

inline json audio_answer() {
  return {{"candidates",
           json::array({{{"content",
                          {{"parts", json::array({{{"inlineData",
                                                    {{"mimeType", "audio/L16;codec=pcm;rate=24000"},
                                                     {"data", base64_encode(std::string(kSamplesPerSegment * 2, '\x01'))}}}}})}}}}})}};
}

inline std::string srt_of(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += std::to_string(i) + "\n00:00:" + (i < 10 ? "0" : "") + std::to_string(i) + ",000 --> 00:00:" +
           (i < 10 ? "0" : "") + std::to_string(i) + ",800\nLine number " + std::to_string(i) + ".\n\n";
  }
  return out;
}

inline void shoot(QWidget* w, const char* name) {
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

// The credential store of these tests, counting the writes the screen makes.
class CountingSecretStore : public MemorySecretStore {
 public:
  SecretResult set(std::string_view user, std::string_view value) override {
    ++writes;
    return MemorySecretStore::set(user, value);
  }
  int writes = 0;
};

inline QPushButton* button_with(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->text().contains(text)) return b;
  return nullptr;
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

}  // namespace calderix::ui
