// The TTS Generator's line on how a JSON file's times were read: shown where the file reads
// as speech in more than one unit, with the length that reading gives, in both languages.
// With CALDERIX_SCREENSHOT_DIR set (under Xvfb) it also saves screenshots.
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/i18n.h"
#include "ui/components/retranslate.h"
#include "ui/components/theme.h"
#include "ui/shell_fixture.h"
#include "ui/tts/tts_generator_view.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class TtsUnitLineTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    if (!qgetenv("CALDERIX_SCREENSHOT_DIR").isEmpty()) apply_dark_theme(*qApp);
    TtsGeneratorView::Options o;
    o.cache_dir = dir_.path() / "cache";
    fs::create_directories(*o.cache_dir);
    view_ = std::make_unique<TtsGeneratorView>(nullptr, o);
    view_->resize(1280, 800);
    view_->show();
  }
  void TearDown() override {
    view_.reset();
    i18n::set_language("en");
    ShellTest::TearDown();
  }
  void load(const char* name, const std::string& json) {
    calderix::testing::write_file(dir_.path() / name, json);
    view_->load_file(dir_.path() / name);
  }
  QLabel* unit_line() const { return view_->findChild<QLabel*>(QStringLiteral("ttsUnitLine")); }
  QString chips() const {
    QStringList out;
    for (auto* l : view_->findChildren<QLabel*>())
      if (l->isVisibleTo(view_.get()) && l->text().contains(QStringLiteral("segments"))) out << l->text();
    return out.join(QStringLiteral(" | "));
  }
  void shoot(const QString& name) const {
    const QByteArray dir = qgetenv("CALDERIX_SCREENSHOT_DIR");
    if (!dir.isEmpty()) view_->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
  }
  std::unique_ptr<TtsGeneratorView> view_;
};

// 25 word groups of a 30 s short, 1.0-1.4 s apart, each end equal to its start.
std::string word_groups_in_ms() {
  static const char* const words[] = {"so", "today", "we", "are", "going", "to", "look", "at", "how", "the", "camera", "sees"};
  std::string out = "[";
  int t = 240;
  for (int i = 0; i < 25; ++i) {
    const std::string text = std::string(words[i % 12]) + " " + words[(i + 5) % 12];
    out += (i ? "," : "") + ("{\"text\": \"" + text + "\", \"start\": " + std::to_string(t) + ", \"end\": " + std::to_string(t) + "}");
    t += 1000 + (i * 7 % 5) * 100;
  }
  return out + "]";
}

TEST_F(TtsUnitLineTest, AnOpenUnitIsShownWithTheLengthItGives) {
  // Chapter titles 10 minutes apart, starts only: as well 2.4 s of words said in a row.
  load("chapters.json", R"([{"text": "Introduction", "start": 0}, {"text": "The Method", "start": 600},
    {"text": "Results", "start": 1200}, {"text": "Questions", "start": 1800}])");
  ASSERT_TRUE(unit_line());
  EXPECT_TRUE(unit_line()->isVisibleTo(view_.get()));
  // The last title ends as long as its word takes (1.5 s) after its start.
  EXPECT_EQ(unit_line()->text(), "Read as seconds: 30:01");
  for (const char* code : {"vi", "en"}) {
    ASSERT_TRUE(i18n::set_language(code));
    retranslate_application();
    EXPECT_EQ(unit_line()->text(), QString::fromStdString(i18n::t("ttsGenerator.readAsSeconds")).arg("30:01")) << code;
    if (std::string(code) == "vi") {
      EXPECT_EQ(unit_line()->text(), QString::fromUtf8("Đọc theo giây: 30:01"));
    }
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      view_->resize(size);
      QTest::qWait(0);
      shoot(QStringLiteral("tts_unit_line_%1_%2x%3").arg(code).arg(size.width()).arg(size.height()));
    }
  }

  // Words that read as speech only in milliseconds leave no line, and merge as speech.
  view_->findChildren<QComboBox*>().at(0)->setCurrentIndex(1);
  load("groups.json", word_groups_in_ms());
  EXPECT_FALSE(unit_line()->isVisibleTo(view_.get()));
  ASSERT_EQ(view_->run().segments().size() < 25, true) << chips().toStdString();
  EXPECT_LE(view_->run().segments().back().end_time, 30'000);
  // An SRT file's times say their unit.
  load("chapters.srt", "1\n00:00:00,000 --> 00:10:00,000\nIntroduction\n");
  EXPECT_FALSE(unit_line()->isVisibleTo(view_.get()));
}

// A speech tool's 100 ns ticks at sentence level read as microseconds just as well: the
// screen offers the other units, and the user's pick reads the file again in it.
TEST_F(TtsUnitLineTest, TheUserPicksAnotherUnitAndTheFileIsReadInIt) {
  static const char* const sentences[] = {"The light falls across the valley.", "We packed the camera before dawn.",
                                          "Nobody said a word on the way up.", "At the top the wind was cold.",
                                          "The first shot took an hour to set."};
  std::string ticks = "[";
  for (int i = 0; i < 10; ++i) {
    const long long start = 5'000'000LL + i * 59'000'000LL;
    ticks += (i ? "," : "") + ("{\"text\": \"" + std::string(sentences[i % 5]) + "\", \"start\": " + std::to_string(start) +
                                ", \"end\": " + std::to_string(start + 50'000'000LL) + "}");
  }
  ticks += "]";
  view_->findChildren<QComboBox*>().at(0)->setCurrentIndex(0);  // no merging: one segment a cue
  load("sentences in ticks.json", ticks);
  ASSERT_TRUE(unit_line() && unit_line()->isVisibleTo(view_.get()));
  EXPECT_EQ(unit_line()->text().toStdString(), "Read as microseconds: 9:46");
  auto* choice = view_->findChild<QComboBox*>(QStringLiteral("ttsUnitChoice"));
  ASSERT_TRUE(choice && choice->isVisibleTo(view_.get())) << "no other unit is offered";
  EXPECT_EQ(choice->currentData().toDouble(), 0.001);

  choice->setFocus();
  QTest::keyClick(choice, Qt::Key_Down);  // microseconds -> 100 ns ticks
  EXPECT_EQ(choice->currentData().toDouble(), 0.0001);
  ASSERT_EQ(view_->run().segments().size(), 10u);
  EXPECT_NEAR(view_->run().segments().back().end_time, 58'600, 1e-6);
  EXPECT_NEAR(view_->run().segments()[1].start_time, 6'400, 1e-6);
  EXPECT_EQ(unit_line()->text().toStdString(), "Read as 100 ns ticks: 0:58");

  ASSERT_TRUE(i18n::set_language("vi"));
  retranslate_application();
  EXPECT_EQ(choice->itemText(3), QString::fromUtf8("Nhịp 100 ns"));
  EXPECT_EQ(choice->currentData().toDouble(), 0.0001);
  QTest::qWait(0);
  shoot(QStringLiteral("tts_unit_choice_vi"));
}

}  // namespace
}  // namespace calderix::ui
