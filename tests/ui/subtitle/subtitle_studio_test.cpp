// The Subtitle Studio screen and its studio dialog as the user drives them: a real SRT
// imported, cards edited, split, re-timed, saved and read back; subtitles generated from a
// media file against a fake Gemini service; the studio's styling, timeline drags and a
// burned-in export with real ffmpeg. With CALDERIX_SCREENSHOT_DIR set (under Xvfb) it also
// saves screenshots.
#include <atomic>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "core/i18n.h"
#include "core/media/subtitle_timing.h"
#include "core/util/process.h"
#include "ui/components/texts.h"
#include "ui/english_left.h"
#include "ui/leave_answer.h"
#include "ui/shell_fixture.h"
#include "ui/app/mosswick_app.h"
#include "ui/subtitle/subtitle_cards.h"
#include "ui/subtitle/subtitle_editor_view.h"
#include "ui/subtitle/subtitle_studio_dialog.h"
#include "ui/subtitle/timeline_control.h"
#include "ui/components/theme.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using calderix::testing::RecordedRequest;
using calderix::testing::FileSizeLimit;

void shoot(QWidget* w, const char* name) {
  QByteArray dir = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QCoreApplication::processEvents();
  w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-hide_banner", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  return process::run("ffmpeg", full).ok();
}

std::string srt_of(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const int s = i * 3;
    out += std::to_string(i + 1) + "\r\n" + media::format_srt_time(s) + " --> " + media::format_srt_time(s + 2.5) +
           "\r\nSubtitle line number " + std::to_string(i + 1) + " of the demo\r\n\r\n";
  }
  return out;
}

// The visible widgets of that name, in creation order; a missing one fails the test at once
// instead of crashing it.
template <typename T>
std::vector<T*> all(QWidget* root, const char* name) {
  std::vector<T*> out;
  for (T* w : root->findChildren<T*>(QString::fromLatin1(name)))
    if (w->isVisibleTo(root)) out.push_back(w);
  if (out.empty()) throw std::runtime_error(std::string("no visible widget named ") + name);
  return out;
}

// Clicks a card as the user does and gives its editor: the list paints its cards, and only
// the card being edited has fields.
QWidget* open_card(SubtitleEditorView* view, int row, QPoint offset = QPoint(200, 80)) {
  auto* list = view->card_list();
  const QModelIndex index = list->model()->index(row, 0);
  list->scrollTo(index);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).topLeft() + offset);
  QWidget* card = list->indexWidget(index);
  if (!card) throw std::runtime_error("no editor on card " + std::to_string(row));
  return card;
}

class SubtitleStudioTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  }
  SubtitleEditorView::Options view_options() {
    SubtitleEditorView::Options o;
    o.services.gemini_base_url = gemini_.base_url();
    o.services.poll_interval = std::chrono::milliseconds(5);
    o.services.retry_pause = std::chrono::milliseconds(5);
    o.pick_save = [this](const QString& suggested, const QString&) {
      last_suggested_ = suggested;
      fs::path path(suggested.toStdString());
      if (path.is_relative()) path = (save_dir_.empty() ? dir_.path() : save_dir_) / path;
      else if (!save_dir_.empty()) path = save_dir_ / path.filename();
      return QString::fromStdString(path.string());
    };
    return o;
  }
  std::unique_ptr<SubtitleEditorView> make_view() {
    auto v = std::make_unique<SubtitleEditorView>(nullptr, view_options());
    v->resize(1280, 800);
    v->show();
    return v;
  }
  // The studio's subtitle screen, built with this fixture's options (fake Gemini, save
  // picker), opened from the sidebar.
  void open_screen_in(MosswickApp& app) {
    app.set_screen_factory("subtitle", [this](const ScreenContext&, QWidget* parent) -> QWidget* {
      return new SubtitleEditorView(parent, view_options());
    });
    click_sidebar(app, "subtitle");
  }
  fs::path write_srt(int n, const std::string& name = "demo.srt") {
    const fs::path p = dir_ / name;
    calderix::testing::write_file(p, srt_of(n));
    return p;
  }
  fs::path make_video(double seconds, const std::string& name = "clip.mp4") {
    const fs::path p = dir_ / name;
    EXPECT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x180:r=10:d=" + std::to_string(seconds), "-f", "lavfi", "-i",
                        "sine=frequency=300:sample_rate=8000:duration=" + std::to_string(seconds), "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", p.string()}));
    return p;
  }
  // The studio dialog over a 2 s clip, at the size the timeline's pixel positions assume.
  std::unique_ptr<SubtitleStudioDialog> open_on_clip(media::SubtitleList& screen) {
    auto dlg = std::make_unique<SubtitleStudioDialog>(nullptr, make_video(2), screen);
    dlg->resize(1240, 880);
    dlg->show();
    return dlg;
  }
  FakeServer gemini_;
  QString last_suggested_;
  fs::path save_dir_;  // where Save SRT and Export JSON write; else where they suggest (a bare name: the test folder)
};

TEST_F(SubtitleStudioTest, ImportEditSplitAutoTimeSaveAndReadBack) {
  auto view = make_view();
  view->choose_file(QString::fromStdString(write_srt(3).string()));
  ASSERT_EQ(view->subtitles().size(), 3u);
  EXPECT_EQ(view->subtitles()[1]->text, "Subtitle line number 2 of the demo");
  EXPECT_EQ(all<QLabel>(view.get(), "subtitleFileName").front()->text(), "demo.srt");
  EXPECT_EQ(all<QLabel>(view.get(), "subtitleCount").front()->text(), "3 subtitles");

  // Typing a time into the first card's start field.
  auto* start = all<QLineEdit>(open_card(view.get(), 0), "cardStart").front();
  start->selectAll();
  QTest::keyClicks(start, "1:05,5");
  EXPECT_DOUBLE_EQ(view->subtitles()[0]->start, 65.5);
  start->selectAll();
  QTest::keyClicks(start, "00:00:00,250");
  EXPECT_DOUBLE_EQ(view->subtitles()[0]->start, 0.25);
  auto* text = all<QPlainTextEdit>(open_card(view.get(), 2), "cardText").front();
  text->selectAll();
  QTest::keyClicks(text, "one two three");
  EXPECT_EQ(view->subtitles()[2]->text, "one two three");

  // Split the third card: one | two three, at the middle time.
  QTest::mouseClick(all<QPushButton>(open_card(view.get(), 2), "cardSplit").front(), Qt::LeftButton);
  ASSERT_EQ(view->subtitles().size(), 4u);
  EXPECT_EQ(view->subtitles()[2]->text, "one");
  EXPECT_EQ(view->subtitles()[3]->text, "two three");
  EXPECT_DOUBLE_EQ(view->subtitles()[2]->end, 7.25);
  EXPECT_DOUBLE_EQ(view->subtitles()[3]->start, 7.25);

  // Gender chip cycles; delete removes.
  QTest::mouseClick(all<QPushButton>(open_card(view.get(), 0), "cardGender").front(), Qt::LeftButton);
  EXPECT_EQ(view->subtitles()[0]->gender(), "Male");
  EXPECT_EQ(all<QPushButton>(open_card(view.get(), 0), "cardGender").front()->text(), "Gender: Male");
  QTest::mouseClick(all<QPushButton>(open_card(view.get(), 1), "cardDelete").front(), Qt::LeftButton);
  ASSERT_EQ(view->subtitles().size(), 3u);

  // Save SRT and read it back.
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleSave").front(), Qt::LeftButton);
  EXPECT_EQ(last_suggested_, QString::fromStdString((dir_ / "demo.srt").string()));
  const auto back = media::parse_srt(calderix::testing::read_file(dir_ / "demo.srt"));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_DOUBLE_EQ(back[0].start, 0.25);
  EXPECT_EQ(back[1].text, "one");
  EXPECT_EQ(back[2].text, "two three");
  EXPECT_EQ(view->snack_text(), QString::fromStdString("Saved to " + (dir_ / "demo.srt").string()));

  // Auto Time without media re-times over 60 s and writes every voice key.
  view->forget_file();
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleAutoTime").front(), Qt::LeftButton);
  EXPECT_EQ(view->snack_text(), "✅ Timestamps redistributed for 60.0s video!");
  EXPECT_DOUBLE_EQ(view->subtitles()[0]->start, 0.0);
  EXPECT_TRUE(view->subtitles()[0]->has_style_voice);

  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleJson").front(), Qt::LeftButton);
  EXPECT_EQ(last_suggested_, QString::fromStdString((dir_ / "subtitles.json").string()));  // where the SRT went
  const auto j = nlohmann::ordered_json::parse(calderix::testing::read_file(dir_ / "subtitles.json"));
  ASSERT_EQ(j.size(), 3u);
  EXPECT_TRUE(j[0].contains("style_voice") && j[0]["style_voice"].is_null());

  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleCopy").front(), Qt::LeftButton);
  EXPECT_TRUE(QApplication::clipboard()->text().startsWith("1\n00:00:00,000 --> "));
}

// Import never changes what the user wrote: a plain import followed by Save SRT writes the
// file back byte for byte (backslashes, references, blanks at line ends, an ASS cue's \N).
TEST_F(SubtitleStudioTest, APlainImportThenSaveSrtWritesTheFileBack) {
  const std::string file =
      "1\n00:00:01,000 --> 00:00:02,000\nOpen C:\\Users\\Nguyen\\Desktop\\New folder\n\n"
      "2\n00:00:03,000 --> 00:00:04,000\n\\\\server\\Share\\Notes\n\n"
      "3\n00:00:05,000 --> 00:00:06,000\nprintf(\"Hello\\n\");\nSaved in C:\\Temp\\\n\n"
      "4\n00:00:07,000 --> 00:00:08,000\n{\\an8}Line one\\NLine two\n\n"
      "5\n00:00:09,000 --> 00:00:10,000\nTom &amp; Jerry &gt; <i>all</i>  \n";
  calderix::testing::write_file(dir_ / "plain.srt", file);
  auto view = make_view();
  view->choose_file(QString::fromStdString((dir_ / "plain.srt").string()));
  ASSERT_EQ(view->subtitles().size(), 5u);
  EXPECT_EQ(view->subtitles()[0]->text, "Open C:\\Users\\Nguyen\\Desktop\\New folder");
  open_card(view.get(), 3);  // an open editor leaves the text as it is
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleSave").front(), Qt::LeftButton);
  EXPECT_EQ(last_suggested_, QString::fromStdString((dir_ / "plain.srt").string()));
  EXPECT_EQ(calderix::testing::read_file(dir_ / "plain.srt"), file);
}

// Save SRT and Export JSON open beside the chosen file, never in the studio's own folder
// (where the process started).
TEST_F(SubtitleStudioTest, SavesOpenBesideTheChosenFile) {
  const fs::path folder = dir_ / "talks" / "day 2";
  fs::create_directories(folder);
  calderix::testing::write_file(folder / "keynote.srt", srt_of(2));
  auto view = make_view();
  view->choose_file(QString::fromStdString((folder / "keynote.srt").string()));
  ASSERT_EQ(view->subtitles().size(), 2u);
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleSave").front(), Qt::LeftButton);
  EXPECT_EQ(last_suggested_, QString::fromStdString((folder / "keynote.srt").string()));
  EXPECT_EQ(media::parse_srt(calderix::testing::read_file(folder / "keynote.srt")).size(), 2u);
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleJson").front(), Qt::LeftButton);
  EXPECT_EQ(last_suggested_, QString::fromStdString((folder / "keynote.json").string()));
  EXPECT_TRUE(fs::exists(folder / "keynote.json"));
}

// Opening a cue's card leaves its text as imported, and typing changes only what was typed:
// no-break spaces (French punctuation, "10\u00A0km") stay no-break spaces.
// Once the chosen file is gone, Save SRT and Export JSON open in the folder last saved into,
// else the user's Videos folder (or home), never the folder the studio runs in.
TEST_F(SubtitleStudioTest, SavesWithoutAChosenFileOpenInTheLastFolderUsed) {
  auto view = make_view();
  view->choose_file(QString::fromStdString(write_srt(2).string()));
  view->forget_file();
  save_dir_ = dir_ / "picked";
  fs::create_directories(save_dir_);
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleSave").front(), Qt::LeftButton);
  const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  const QString first = QDir(!videos.isEmpty() && QDir(videos).exists() ? videos : QDir::homePath()).filePath("subtitles.srt");
  EXPECT_EQ(last_suggested_.toStdString(), first.toStdString());
  ASSERT_TRUE(fs::exists(save_dir_ / "subtitles.srt"));
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleJson").front(), Qt::LeftButton);
  EXPECT_EQ(last_suggested_.toStdString(), (save_dir_ / "subtitles.json").string());
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleSave").front(), Qt::LeftButton);
  EXPECT_EQ(last_suggested_.toStdString(), (save_dir_ / "subtitles.srt").string());
}

TEST_F(SubtitleStudioTest, OpeningACardOrTypingInItKeepsItsNoBreakSpaces) {
  const std::string file =
      "1\n00:00:01,000 --> 00:00:02,000\nBonjour\u00A0! \u00C7a va\u00A0?\n\n"
      "2\n00:00:03,000 --> 00:00:04,000\nIt is 10\u00A0km away\nand back\n";
  calderix::testing::write_file(dir_ / "nbsp.srt", file);
  auto view = make_view();
  view->choose_file(QString::fromStdString((dir_ / "nbsp.srt").string()));
  ASSERT_EQ(view->subtitles().size(), 2u);
  for (int row = 0; row < 2; ++row) open_card(view.get(), row);
  EXPECT_EQ(view->subtitles()[0]->text, "Bonjour\u00A0! \u00C7a va\u00A0?");
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleSave").front(), Qt::LeftButton);
  EXPECT_EQ(calderix::testing::read_file(dir_ / "nbsp.srt"), file);
  // Typing at the end of the second cue changes that cue by what was typed, nothing more.
  auto* text = all<QPlainTextEdit>(open_card(view.get(), 1), "cardText").front();
  text->moveCursor(QTextCursor::End);
  QTest::keyClicks(text, "!");
  EXPECT_EQ(view->subtitles()[1]->text, "It is 10\u00A0km away\nand back!");
}

// The list paints its cards: fields exist only for the card being edited, and a split,
// delete or add changes its own rows instead of rebuilding the list.
TEST_F(SubtitleStudioTest, CardsAreAModelAndEachEditChangesItsOwnRows) {
  auto view = make_view();
  view->choose_file(QString::fromStdString(write_srt(60).string()));
  settle();
  EXPECT_LE(view->findChildren<QPlainTextEdit*>("cardText").size(), 1u);
  EXPECT_TRUE(view->findChildren<QLineEdit*>("cardStart").empty());
  auto* list = view->card_list();
  QAbstractItemModel* model = list->model();
  ASSERT_EQ(model->rowCount(), 60);
  QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(model, &QAbstractItemModel::modelReset);

  // Split through the card's painted icon, without opening it first.
  const QModelIndex third = model->index(2, 0);
  const QRect r = list->visualRect(third);
  const CardGeometry g = CardGeometry::of(r, "Gender: Unknown", "", list->font());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, g.split.center());
  ASSERT_EQ(view->subtitles().size(), 61u);
  EXPECT_EQ(view->subtitles()[2]->text + " " + view->subtitles()[3]->text, "Subtitle line number 3 of the demo");
  const std::string second_half = view->subtitles()[3]->text;
  // The gender chip cycles on the painted card too.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, g.gender.center());
  EXPECT_EQ(view->subtitles()[2]->gender(), "Male");
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, g.remove.center());
  EXPECT_EQ(view->subtitles().size(), 60u);
  EXPECT_EQ(view->subtitles()[2]->text, second_half);
  // Add on a sorted list: after every record that starts at 0, i.e. second here.
  view->add_subtitle();
  EXPECT_EQ(view->subtitles()[1]->text, "New subtitle");
  EXPECT_EQ(inserted.size(), 2);
  EXPECT_EQ(removed.size(), 1);
  EXPECT_EQ(reset.size(), 0);
  EXPECT_EQ(all<QLabel>(view.get(), "subtitleCount").front()->text(), "61 subtitles");

  // The open card follows its record when a row above it goes.
  QWidget* card = open_card(view.get(), 10);
  auto* text = all<QPlainTextEdit>(card, "cardText").front();
  EXPECT_EQ(text->toPlainText().toStdString(), view->subtitles()[10]->text);
  view->remove(0);
  EXPECT_EQ(list->indexWidget(model->index(9, 0)), card);
  text->selectAll();
  QTest::keyClicks(text, "edited");
  EXPECT_EQ(view->subtitles()[9]->text, "edited");
  // Opening another card closes it.
  open_card(view.get(), 3);
  settle();
  EXPECT_EQ(view->findChildren<QPlainTextEdit*>("cardText").size(), 1u);
}

// At the window's minimum size the page never scrolls sideways, the count is whole and
// each card's Delete is inside the list.
TEST_F(SubtitleStudioTest, WholeAtTheMinimumWindowSize) {
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    fs::remove(session_file());  // each language signs in anew
    std::unique_ptr<MosswickApp> app;
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, QSize(1000, 700)));
    app->switch_view("subtitle");
    settle();
    auto* view = qobject_cast<SubtitleEditorView*>(app->cached_view("subtitle"));
    ASSERT_TRUE(view);
    view->choose_file(QString::fromStdString(write_srt(5000).string()));
    settle();
    auto* scroll = view->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    auto* count = all<QLabel>(view, "subtitleCount").front();
    EXPECT_EQ(count->text().toStdString(), std::string("5000 ") + (std::string(lang) == "vi" ? "phụ đề" : "subtitles"));
    EXPECT_GE(count->width(), count->sizeHint().width());
    QWidget* card = open_card(view, 0, QPoint(30, 80));
    auto* del = all<QPushButton>(card, "cardDelete").front();
    const QRect in_list(del->mapTo(view->card_list()->viewport(), QPoint(0, 0)), del->size());
    EXPECT_TRUE(view->card_list()->viewport()->rect().contains(in_list));
    EXPECT_TRUE(view->rect().contains(QRect(del->mapTo(view, QPoint(0, 0)), del->size())));
  }
  i18n::set_language("en");
}

TEST_F(SubtitleStudioTest, BrokenSrtShowsTheImportErrorAndKeepsTheList) {
  auto view = make_view();
  view->choose_file(QString::fromStdString(write_srt(2).string()));
  const fs::path bad = dir_ / "bad.srt";
  calderix::testing::write_file(bad, std::string("1\n00:00:01,000 --> 00:00:02,000\n\xff\xfe broken\n"));
  view->choose_file(QString::fromStdString(bad.string()));
  EXPECT_TRUE(view->error_message().startsWith("Failed to import SRT: ")) << view->error_message().toStdString();
  EXPECT_EQ(view->subtitles().size(), 2u);
  EXPECT_TRUE(all<QLabel>(view.get(), "subtitleError").front()->isVisible());
}

// A file without one readable cue is no import: the list, the chosen file and the error
// box stay as they were, and the screen says so.
TEST_F(SubtitleStudioTest, AFileWithoutACueLeavesTheListAsItWas) {
  auto view = make_view();
  view->choose_file(QString::fromStdString(write_srt(3).string()));
  ASSERT_EQ(view->subtitles().size(), 3u);
  std::string utf16;  // UTF-16 without a byte-order mark: as UTF-8 it holds no time line
  for (char c : srt_of(2)) utf16 += std::string{c, '\0'};
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.srt", ""},
      {"utf16.srt", utf16},
      {"words.srt", "Just some words\nand more words\n"},
      {"untimed.srt", "1\nSkip from 00:01:00,000 --> 00:02:00,000 now\nok\n"},
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    const fs::path p = dir_ / name;
    calderix::testing::write_file(p, content);
    view->choose_file(QString::fromStdString(p.string()));
    EXPECT_EQ(view->snack_text(), QString::fromStdString("No subtitle found in " + name));
    ASSERT_EQ(view->subtitles().size(), 3u);
    EXPECT_EQ(view->subtitles()[2]->text, "Subtitle line number 3 of the demo");
    EXPECT_EQ(all<QLabel>(view.get(), "subtitleFileName").front()->text(), "demo.srt");
    EXPECT_EQ(all<QLabel>(view.get(), "subtitleCount").front()->text(), "3 subtitles");
    EXPECT_TRUE(view->error_message().isEmpty()) << view->error_message().toStdString();
  }
  // Time lines without text (a timing sheet to type into, or a list Save SRT wrote with empty
  // lines) are cues: the list becomes their entries, each with its times and no text.
  const fs::path textless = dir_ / "textless.SRT";
  calderix::testing::write_file(textless, "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\n");
  view->choose_file(QString::fromStdString(textless.string()));
  ASSERT_EQ(view->subtitles().size(), 2u);
  EXPECT_EQ(view->subtitles()[0]->text, "");
  EXPECT_DOUBLE_EQ(view->subtitles()[1]->start, 3.0);
  EXPECT_DOUBLE_EQ(view->subtitles()[1]->end, 4.0);
  // A cue whose text holds a time pair is one cue with its whole text.
  const fs::path mid = dir_ / "mid.srt";
  calderix::testing::write_file(mid, "1\n00:00:01,000 --> 00:00:04,000\nSkip from 00:01:00,000 --> 00:02:00,000 now\nok\n");
  view->choose_file(QString::fromStdString(mid.string()));
  ASSERT_EQ(view->subtitles().size(), 1u);
  EXPECT_EQ(view->subtitles()[0]->text, "Skip from 00:01:00,000 --> 00:02:00,000 now\nok");
  EXPECT_DOUBLE_EQ(view->subtitles()[0]->end, 4.0);
}


// Save SRT and Export JSON write their file whole: on a full disk (a small disk when one can
// be mounted, else a file-size limit) the save fails with its cause, the file saved before
// stays byte for byte, and no temporary file is left.
// The save snacks are said in the interface's language, with the path as it is.
TEST_F(SubtitleStudioTest, SaveSnacksAreSaidInTheInterfacesLanguage) {
  auto view = make_view();
  view->choose_file(QString::fromStdString(write_srt(3).string()));
  struct Case {
    const char* language;
    const char* saved;
    const char* exported;
    const char* cannot_write;
  } cases[] = {
      {"vi", "Đã lưu vào ", "Đã xuất ra ", "Lỗi: không ghi được "},
      {"en", "Saved to ", "Exported to ", "Error: cannot write "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    ASSERT_TRUE(i18n::set_language(c.language));
    save_dir_.clear();
    view->save_srt();
    EXPECT_EQ(view->snack_text().toStdString(), c.saved + (dir_ / "demo.srt").string());
    view->export_json();
    EXPECT_EQ(view->snack_text().toStdString(), c.exported + (dir_ / "demo.json").string());
    calderix::testing::write_file(dir_ / "a file", "");
    save_dir_ = dir_ / "a file" / "folder";
    view->save_srt();
    EXPECT_EQ(view->snack_text().toStdString().rfind(c.cannot_write + (save_dir_ / "demo.srt").string() + ": ", 0), 0u)
        << view->snack_text().toStdString();
  }
  i18n::set_language("en");
}

TEST_F(SubtitleStudioTest, SavesOnAFullDiskKeepTheFileSavedBefore) {
  auto view = make_view();
  view->choose_file(QString::fromStdString(write_srt(400).string()));
  ASSERT_EQ(view->subtitles().size(), 400u);
  save_dir_ = dir_ / "disk";
  fs::create_directories(save_dir_);
  const bool mounted = ::mount("tmpfs", save_dir_.c_str(), "tmpfs", 0, "size=16k") == 0;
  struct Unmount {
    fs::path at;
    bool active;
    ~Unmount() {
      if (active) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{save_dir_, mounted};
  const fs::path srt = save_dir_ / "demo.srt";
  const fs::path json_file = save_dir_ / "demo.json";
  calderix::testing::write_file(srt, "the last good SRT");
  calderix::testing::write_file(json_file, "the last good JSON");
  if (mounted) calderix::testing::write_file(save_dir_ / "filler", std::string(8 * 1024, 'x'));
  std::optional<FileSizeLimit> limit;
  if (!mounted) limit.emplace(4096);
  const std::string cause = mounted ? "No space left on device" : "File too large";
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleSave").front(), Qt::LeftButton);
  EXPECT_TRUE(view->snack_text().startsWith(QString::fromStdString("Error: cannot write " + srt.string() + ": ")))
      << view->snack_text().toStdString();
  EXPECT_TRUE(view->snack_text().contains(QString::fromStdString(cause))) << view->snack_text().toStdString();
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleJson").front(), Qt::LeftButton);
  EXPECT_TRUE(view->snack_text().startsWith(QString::fromStdString("Error: cannot write " + json_file.string() + ": ")))
      << view->snack_text().toStdString();
  limit.reset();
  EXPECT_EQ(calderix::testing::read_file(srt), "the last good SRT");
  EXPECT_EQ(calderix::testing::read_file(json_file), "the last good JSON");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(save_dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, mounted ? (std::vector<std::string>{"demo.json", "demo.srt", "filler"})
                           : (std::vector<std::string>{"demo.json", "demo.srt"}));
  // With room again, the save goes through whole.
  if (mounted) fs::remove(save_dir_ / "filler");
  save_dir_ = dir_.path();
  QTest::mouseClick(all<QPushButton>(view.get(), "subtitleSave").front(), Qt::LeftButton);
  EXPECT_EQ(media::parse_srt(calderix::testing::read_file(dir_ / "demo.srt")).size(), 400u);
}

TEST_F(SubtitleStudioTest, KeysChipAndStoredSettings) {
  client_storage()->setValue("subtitle_api_keys", "legacy-key");
  client_storage()->setValue("subtitle_concurrency", 0);
  auto view = make_view();
  settle();  // the keys are read, and the legacy copy moved, on the I/O pool
  // The legacy copy moved into the credential store and left client storage.
  EXPECT_EQ(store_->get("subtitle_api_keys"), "legacy-key");
  EXPECT_FALSE(client_storage()->contains("subtitle_api_keys"));
  EXPECT_EQ(all<QLineEdit>(view.get(), "subtitleConcurrency").front()->text(), "3");
  auto* keys = all<QPlainTextEdit>(view.get(), "subtitleKeys").front();
  keys->setPlainText("AIzaOne AIzaTwo");
  EXPECT_EQ(all<QLabel>(view.get(), "subtitleKeyChip").front()->text(), "2 keys");
  keys->setPlainText("AIzaOne");
  EXPECT_EQ(all<QLabel>(view.get(), "subtitleKeyChip").front()->text(), "1 key");
  keys->setPlainText("AIzaOne AIzaTwo");
  settle();
  EXPECT_EQ(store_->get("subtitle_api_keys"), "AIzaOne AIzaTwo");
  auto* conc = all<QLineEdit>(view.get(), "subtitleConcurrency").front();
  conc->setText("5");
  EXPECT_EQ(client_storage()->value("subtitle_concurrency").toInt(), 5);
  conc->setText("x");
  EXPECT_EQ(client_storage()->value("subtitle_concurrency").toInt(), 3);
  // No file chosen: generating is not possible yet.
  EXPECT_FALSE(all<QPushButton>(view.get(), "subtitleGenerate").front()->isEnabled());
  view->add_subtitle();
  view->add_subtitle();
  ASSERT_EQ(view->subtitles().size(), 2u);
  EXPECT_FALSE(view->subtitles()[0]->has_style_voice);
}

// The fake file and model service: every chunk's answer is two sentences at 1..5 s.
void script_gemini(FakeServer& server, int generate_status = 200) {
  server.on("POST", "/upload/v1beta/files", [&server](const RecordedRequest&) {
    return Answer::json(json{{"ok", true}}).header("X-Goog-Upload-URL", server.base_url() + "/upload/session/1");
  });
  server.on("POST", "/upload/session/1", Answer::json(json{{"file", {{"name", "files/c1"}, {"uri", "https://files.test/c1"}, {"state", "ACTIVE"}}}}));
  server.on("DELETE", "/v1beta/files/c1", Answer::json(json::object()));
  const std::string reply = json::array({json{{"start", 1.0}, {"end", 5.0}, {"text", "Hello there. How are you?"},
                                              {"genderVoice", "Female"}, {"styleVoice", "calm"}}})
                                .dump();
  if (generate_status == 200)
    server.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
              Answer::json(json{{"candidates", json::array({json{{"content", {{"parts", json::array({json{{"text", reply}}})}}}}})}}));
  else
    server.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", Answer::with_status(generate_status, "bad key"));
}

TEST_F(SubtitleStudioTest, GeneratesFromMediaAgainstTheFakeService) {
  script_gemini(gemini_);
  auto view = make_view();
  view->choose_file(QString::fromStdString(make_video(4).string()));
  all<QPlainTextEdit>(view.get(), "subtitleKeys").front()->setPlainText("AIzaKeyOne\n");
  auto* generate = all<QPushButton>(view.get(), "subtitleGenerate").front();
  ASSERT_TRUE(generate->isEnabled());
  QSignalSpy done(view.get(), &SubtitleEditorView::generation_finished);
  QTest::mouseClick(generate, Qt::LeftButton);
  EXPECT_TRUE(view->is_loading());
  EXPECT_TRUE(all<QPushButton>(view.get(), "subtitleStop").front()->isVisible());
  ASSERT_TRUE(done.wait(30000));
  EXPECT_FALSE(view->is_loading());
  EXPECT_TRUE(view->error_message().isEmpty()) << view->error_message().toStdString();
  ASSERT_EQ(view->subtitles().size(), 2u);
  EXPECT_EQ(view->subtitles()[0]->text, "Hello there.");
  EXPECT_EQ(view->subtitles()[1]->style_voice, "calm");
  EXPECT_EQ(all<QPushButton>(open_card(view.get(), 0), "cardGender").front()->text(), "Gender: Female");
}

// At the usual window sizes the generate row is wholly in sight without scrolling the page,
// in both languages (the sections above it scroll on their own).
TEST_F(SubtitleStudioTest, TheGenerateRowIsInSightAtUsualWindowSizes) {
  for (const char* lang : {"en", "vi"})
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      SCOPED_TRACE(std::string(lang) + " " + std::to_string(size.width()));
      i18n::set_language(lang);
      fs::remove(session_file());
      std::unique_ptr<MosswickApp> app;
      ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, size));
      click_sidebar(*app, "subtitle");
      auto* view = qobject_cast<SubtitleEditorView*>(app->current_screen());
      ASSERT_TRUE(view);
      settle();
      auto* generate = all<QPushButton>(view, "subtitleGenerate").front();
      const QRect where(generate->mapTo(app.get(), QPoint(0, 0)), generate->size());
      EXPECT_TRUE(app->rect().contains(where)) << where.y() << "+" << where.height() << " in " << app->height();
      // Everything above it can still be reached.
      auto* sections = view->findChild<QScrollArea*>("subtitleLeftSections");
      ASSERT_TRUE(sections);
      sections->verticalScrollBar()->setValue(sections->verticalScrollBar()->maximum());
      auto* keys = all<QPlainTextEdit>(view, "subtitleKeys").front();
      EXPECT_TRUE(sections->viewport()->rect().contains(QRect(keys->mapTo(sections->viewport(), QPoint(0, 0)), keys->size())));
      // The page does not scroll as a whole beside the left half's own scrollbar: the cue
      // list ends in sight.
      auto* page = view->findChild<QScrollArea*>();
      ASSERT_TRUE(page && page != sections);
      EXPECT_EQ(page->verticalScrollBar()->maximum(), 0);
      auto* list = view->findChild<QFrame*>("subtitleList");
      ASSERT_TRUE(list);
      EXPECT_TRUE(app->rect().contains(QRect(list->mapTo(app.get(), QPoint(0, 0)), list->size())));
    }
  i18n::set_language("en");
}

// Generated and edited cues live only in the screen: a language switch translates it where
// it stands (video, cues, the edit kept), and sign-out asks first until they are saved.
TEST_F(SubtitleStudioTest, LanguageSwitchKeepsGeneratedAndEditedCues) {
  script_gemini(gemini_);
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  open_screen_in(*app);
  QPointer<SubtitleEditorView> view = qobject_cast<SubtitleEditorView*>(app->current_screen());
  ASSERT_TRUE(view);
  const QString video = QString::fromStdString(make_video(4).string());
  view->choose_file(video);
  all<QPlainTextEdit>(view, "subtitleKeys").front()->setPlainText("AIzaKeyOne\n");
  QSignalSpy done(view.data(), &SubtitleEditorView::generation_finished);
  QTest::mouseClick(all<QPushButton>(view, "subtitleGenerate").front(), Qt::LeftButton);
  ASSERT_TRUE(done.wait(30000));
  ASSERT_EQ(view->subtitles().size(), 2u);
  auto* text = all<QPlainTextEdit>(open_card(view, 0), "cardText").front();
  text->selectAll();
  QTest::keyClicks(text, "Edited first line");
  settle();
  ASSERT_EQ(view->subtitles()[0]->text, "Edited first line");

  ASSERT_NO_FATAL_FAILURE(change_language(*app, "vi"));
  ASSERT_FALSE(view.isNull()) << "the screen with the cues was dropped";
  EXPECT_EQ(app->current_screen(), view.data());
  EXPECT_EQ(view->video_path(), video);
  ASSERT_EQ(view->subtitles().size(), 2u);
  EXPECT_EQ(view->subtitles()[0]->text, "Edited first line");
  EXPECT_EQ(view->card_list()->model()->rowCount(), 2);
  EXPECT_EQ(english_left(app.get(), {"Delete", "Split"}), "");  // the two tooltips stay English
  EXPECT_EQ(all<QPushButton>(view, "subtitleGenerate").front()->text().contains(tr_text("subtitleEditor.generateBtn")), true);

  // Sign-out asks while the cues are only here; once saved, it does not.
  {
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_FALSE(app->confirm_leaving(/*closing=*/false));
    EXPECT_EQ(answer.asked, 1);
    EXPECT_TRUE(answer.text.endsWith(tr_text("sidebar.leaveInMemory")
                                         .arg(tr_text("sidebar.subtitleStudio") + " (" +
                                              tr_text("subtitleEditor.leaveOnNoFile").arg(2) + ")")))
        << answer.text.toStdString();
  }
  // An SRT holds no gender the model named: it still asks after one.
  view->save_srt();
  if (std::any_of(view->subtitles().begin(), view->subtitles().end(),
                  [](const auto& r) { return r->gender() != "Unknown" || (r->style_voice && !r->style_voice->empty()); })) {
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_FALSE(app->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.asked, 1);
  }
  view->export_json();
  {
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_TRUE(app->confirm_leaving(/*closing=*/true));
    EXPECT_EQ(answer.asked, 0);
  }
  i18n::set_language("en");
}

// What leaving, choosing an SRT and generating again ask follows what is on file, state by
// state: an imported list unchanged, edited, saved, edited after saving, exported, generated.
TEST_F(SubtitleStudioTest, LeavingAndReplacingAskOnlyForCuesNoFileHolds) {
  script_gemini(gemini_);
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  open_screen_in(*app);
  QPointer<SubtitleEditorView> view = qobject_cast<SubtitleEditorView*>(app->current_screen());
  ASSERT_TRUE(view);
  const QString srt = QString::fromStdString(write_srt(30, "long.srt").string());
  const QString video = QString::fromStdString(make_video(4).string());
  all<QPlainTextEdit>(view, "subtitleKeys").front()->setPlainText("AIzaKeyOne\n");
  auto generate = [&] {
    QSignalSpy done(view.data(), &SubtitleEditorView::generation_finished);
    QTest::mouseClick(all<QPushButton>(view, "subtitleGenerate").front(), Qt::LeftButton);
    if (view->is_loading()) {
      EXPECT_TRUE(done.wait(30000));
    }
  };
  // The studio gives every record the default style as it opens: that alone loses nothing.
  auto in_studio = [&](const std::function<void(SubtitleStudioDialog*)>& act) {
    view->choose_file(video);
    view->open_studio();
    QPointer<SubtitleStudioDialog> dlg = view->studio();
    ASSERT_TRUE(dlg);
    act(dlg);
    QTest::mouseClick(all<QPushButton>(dlg, "studioClose").front(), Qt::LeftButton);
    QTRY_VERIFY(dlg.isNull() || !dlg->isVisible());
  };
  // What the replace question says is at stake: only the cues changed since the file, and
  // what an SRT does not hold (genders, styles) even where the SRT holds the cues.
  const QString lost = "\n\nThey are lost if you go on.";
  auto changed_since = [](const QString& file, int n) {
    return QString("Subtitles added, edited or removed since %1 was read or written: %2.").arg(file).arg(n);
  };
  auto not_in_srt = [](const QString& file, int n) {
    return QString("Subtitles whose gender or style %1 does not hold (an SRT file keeps only times and texts): %2.")
        .arg(file)
        .arg(n);
  };
  struct Step {
    const char* state;
    std::function<void()> make;
    bool asks;
    QString says = {};  // the replace question's text, where it asks
    QString leave = {};  // what the leave question says of the screen, where it asks
  } steps[] = {
      {"imported, unchanged", [&] { view->choose_file(srt); }, false},
      {"imported, the studio opened and closed", [&] { in_studio([](SubtitleStudioDialog*) {}); }, false},
      {"a cue edited",
       [&] {
         auto* text = all<QPlainTextEdit>(open_card(view, 0), "cardText").front();
         text->selectAll();
         QTest::keyClicks(text, "Edited first line");
         settle();
       },
       true, changed_since("long.srt", 1) + lost, "subtitles changed since long.srt: 1"},
      {"saved as SRT", [&] { view->save_srt(); }, false},
      {"saved, the studio opened and closed", [&] { in_studio([](SubtitleStudioDialog*) {}); }, false},
      {"made bold in the studio",
       [&] {
         in_studio([](SubtitleStudioDialog* dlg) {
           dlg->select(0);
           QTest::mouseClick(all<QCheckBox>(dlg, "studioBold").front(), Qt::LeftButton);
         });
       },
       true, not_in_srt("long.srt", 1) + lost, "genders or styles not in long.srt: 1"},
      // An SRT holds times and texts only: a style or a voice's gender is still on no file.
      {"made bold, then saved as SRT", [&] { view->save_srt(); }, true, not_in_srt("clip.srt", 1) + lost,
       "genders or styles not in clip.srt: 1"},
      {"exported as JSON after the bold", [&] { view->export_json(); }, false},
      {"saved as SRT, then a gender changed", [&] { view->save_srt(); view->cycle_gender(1); }, true,
       not_in_srt("clip.srt", 2) + lost, "genders or styles not in clip.srt: 2"},
      {"a gender changed, then saved as SRT", [&] { view->cycle_gender(0); view->save_srt(); }, true,
       not_in_srt("clip.srt", 2) + lost, "genders or styles not in clip.srt: 2"},
      // The cue split is gone from the file's reading and both halves are new.
      {"split after saving", [&] { view->split(0); }, true,
       changed_since("clip.srt", 2) + "\n\n" + not_in_srt("clip.srt", 3) + lost,
       "subtitles changed since clip.srt: 2; genders or styles not in clip.srt: 3"},
      {"exported as JSON", [&] { view->export_json(); }, false},
      {"generated", [&] { view->choose_file(video); generate(); }, true,
       "%1 subtitles were generated or edited and not saved since.\n\nIt is on no file yet, and lost if you go on.",
       "subtitles on no file: %1"},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.state);
    step.make();
    ASSERT_FALSE(view->subtitles().empty());
    for (bool closing : {true, false}) {
      LeaveAnswer answer("leaveConfirmCancel");
      EXPECT_EQ(app->confirm_leaving(closing), !step.asks);
      EXPECT_EQ(answer.asked, step.asks ? 1 : 0);
      if (step.asks) {
        EXPECT_TRUE(answer.text.endsWith("Kept only in memory, and lost if you go on: Subtitle Studio (" +
                                         QString(step.leave).replace("%1", QString::number(view->subtitles().size())) + ")"))
            << answer.text.toStdString();
      }
    }
    const size_t count = view->subtitles().size();
    const QString first = QString::fromStdString(view->subtitles()[0]->text);
    if (!step.asks) continue;
    // Choosing an SRT and generating again ask first; Cancel keeps every cue as it was.
    for (const char* action : {"choose an SRT", "generate again"}) {
      SCOPED_TRACE(action);
      LeaveAnswer cancel("replaceConfirmCancel", "replaceConfirmDialog");
      cancel.shot = QString("replace_question_") + (QString(action) == "choose an SRT" ? "import" : "generate");
      if (QString(action) == "choose an SRT") {
        view->choose_file(srt);
      } else {
        const size_t requests = gemini_.requests().size();
        view->choose_file(video);  // a video replaces no cue
        EXPECT_EQ(cancel.asked, 0);
        generate();
        EXPECT_EQ(gemini_.requests().size(), requests) << "nothing is sent after Cancel";
      }
      EXPECT_EQ(cancel.asked, 1);
      EXPECT_EQ(cancel.text.toStdString(),
                ("Replace work kept only in memory?|" + QString(step.says).replace("%1", QString::number(count))).toStdString());
      EXPECT_EQ(view->subtitles().size(), count);
      EXPECT_EQ(QString::fromStdString(view->subtitles()[0]->text), first);
    }
    if (QString(step.state) == "a cue edited") {
      // Replaced when the user says so.
      LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");
      view->choose_file(srt);
      EXPECT_EQ(go.asked, 1);
      EXPECT_EQ(view->subtitles()[0]->text, "Subtitle line number 1 of the demo");
      auto* text = all<QPlainTextEdit>(open_card(view, 0), "cardText").front();
      text->selectAll();
      QTest::keyClicks(text, "Edited first line");
      settle();
    }
  }
}

// The questions name the file as it is called, percent signs and all (a name kept from a
// web address: "%2C" is a comma there).
TEST_F(SubtitleStudioTest, TheQuestionsNameAFileWhoseNameHoldsPercentSigns) {
  auto view = make_view();
  for (const std::string name : {"Q%26A%2C part 1.srt", "take%1.srt", "100%25 %2 %3.srt"}) {
    SCOPED_TRACE(name);
    const QString file = QString::fromStdString(name);
    const QString path = QString::fromStdString((dir_ / name).string());
    calderix::testing::write_file(dir_ / name, srt_of(3));
    {
      LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");
      view->choose_file(path);
    }
    ASSERT_EQ(view->subtitles().size(), 3u);
    auto* text = all<QPlainTextEdit>(open_card(view.get(), 0), "cardText").front();
    text->selectAll();
    QTest::keyClicks(text, "Edited");
    settle();
    view->cycle_gender(1);
    EXPECT_EQ(view->memory_work_detail().toStdString(),
              ("subtitles changed since " + file + ": 1; genders or styles not in " + file + ": 1").toStdString());
    LeaveAnswer cancel("replaceConfirmCancel", "replaceConfirmDialog");
    view->choose_file(path);
    EXPECT_EQ(cancel.text.toStdString(), ("Replace work kept only in memory?|Subtitles added, edited or removed since " + file +
                                          " was read or written: 1.\n\nSubtitles whose gender or style " + file +
                                          " does not hold (an SRT file keeps only times and texts): 1.\n\nThey are lost if you go on.")
                                             .toStdString());
  }
}

// After Save SRT, what is at stake is what the SRT does not give back: a blank line inside a
// cue's text ends the cue there, so the words under it are on no file; an Enter at the end
// of the text, or a time finer than the SRT's milliseconds, loses nothing one sees.
TEST_F(SubtitleStudioTest, WhatAnSrtCannotHoldOfATextStaysAtStakeAfterSaveSrt) {
  auto view = make_view();
  const QString source = QString::fromStdString(write_srt(3).string());
  save_dir_ = dir_ / "saved";
  fs::create_directories(save_dir_);
  struct Case {
    const char* name;
    std::vector<QString> typed;  // lines typed into the second card, Enter between them
    QString start;               // typed into its start field, where given
    std::string file_reads;      // the second cue's text as the saved SRT gives it back
    QString detail;              // what the leave question says of the screen after the save
  } cases[] = {
      {"a blank line inside", {"Top", "", "Bottom"}, {}, "Top", "subtitles changed since demo.srt: 1"},
      {"a line of spaces inside", {"Top", "   ", "Bottom"}, {}, "Top", "subtitles changed since demo.srt: 1"},
      {"an Enter at the end", {"Top", ""}, {}, "Top", ""},
      {"two lines", {"Top", "Bottom"}, {}, "Top\nBottom", ""},
      {"a start finer than a millisecond", {"Top"}, "00:00:03.0004", "Top", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");
      view->choose_file(source);
    }
    ASSERT_EQ(view->subtitles().size(), 3u);
    QWidget* card = open_card(view.get(), 1);
    auto* text = all<QPlainTextEdit>(card, "cardText").front();
    text->selectAll();
    QTest::keyClick(text, Qt::Key_Delete);
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
      if (i > 0) QTest::keyClick(text, Qt::Key_Return);
      QTest::keyClicks(text, c.typed[i]);
    }
    if (!c.start.isEmpty()) {
      auto* start = all<QLineEdit>(card, "cardStart").front();
      start->selectAll();
      QTest::keyClicks(start, c.start);
    }
    settle();
    view->save_srt();
    ASSERT_EQ(view->snack_text().toStdString(), "Saved to " + (save_dir_ / "demo.srt").string());
    const auto back = media::read_srt_file(save_dir_ / "demo.srt");
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].text, c.file_reads);
    EXPECT_EQ(view->memory_work_detail().toStdString(), c.detail.toStdString());
    EXPECT_EQ(view->work_only_in_memory(), !c.detail.isEmpty());
  }
}

// Closing the Subtitle Studio during a burn-in asks first, naming the export; Keep
// rendering goes on, Stop ends ffmpeg and leaves no file. The screen's leave question names
// the export too.
TEST_F(SubtitleStudioTest, ClosingTheStudioDuringABurnInAsksNamingTheExport) {
  auto view = make_view();
  const fs::path video = make_video(120, "long clip.mp4");
  view->choose_file(QString::fromStdString(write_srt(10).string()));
  view->choose_file(QString::fromStdString(video.string()));
  view->open_studio();
  QPointer<SubtitleStudioDialog> dlg = view->studio();
  ASSERT_TRUE(dlg);
  QSignalSpy finished(dlg.data(), &SubtitleStudioDialog::export_finished);
  dlg->start_export("long clip_burned.mp4");
  ASSERT_TRUE(dlg->exporting());
  EXPECT_TRUE(view->work_in_progress());
  EXPECT_EQ(view->running_work_detail(), "burn-in export to long clip_burned.mp4");
  const QString target = QString::fromStdString((dir_ / "long clip_burned.mp4").string());
  {
    LeaveAnswer keep("stopExportKeep", "stopExportDialog");
    keep.shot = "stop_export_question";
    QTest::mouseClick(all<QPushButton>(dlg, "studioClose").front(), Qt::LeftButton);
    EXPECT_EQ(keep.asked, 1);
    EXPECT_EQ(keep.text, "Stop the export?|The burn-in export to " + target +
                             " is still rendering, and stops if you close the Subtitle Studio.");
  }
  ASSERT_FALSE(dlg.isNull());
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(dlg->exporting());
  {
    LeaveAnswer stop("stopExportClose", "stopExportDialog");
    QTest::keyClick(dlg, Qt::Key_Escape);
    EXPECT_EQ(stop.asked, 1);
  }
  QTRY_VERIFY_WITH_TIMEOUT(dlg.isNull(), 10000);
  EXPECT_FALSE(view->work_in_progress());
  // ffmpeg ended and took its temporary file with it.
  QTRY_VERIFY_WITH_TIMEOUT(process::run("pgrep", {"-f", "long clip_burned"}).exit_code != 0, 10000);
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find("long clip_burned"), std::string::npos) << e.path();
}

TEST_F(SubtitleStudioTest, FailedRunShowsTheCause) {
  script_gemini(gemini_, 400);
  auto view = make_view();
  view->choose_file(QString::fromStdString(make_video(2).string()));
  all<QPlainTextEdit>(view.get(), "subtitleKeys").front()->setPlainText("AIzaKeyOne");
  QSignalSpy done(view.get(), &SubtitleEditorView::generation_finished);
  view->generate();
  ASSERT_TRUE(done.wait(30000));
  EXPECT_EQ(view->error_message(), "Error: API error 400: bad key");
  EXPECT_TRUE(view->subtitles().empty());
}

TEST_F(SubtitleStudioTest, ARunWithAFailedChunkKeepsTheRestAndSaysItIsPartial) {
  script_gemini(gemini_);
  // Two chunks: the first answer is whole, every later one is cut off mid-array.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const std::string good = json::array({json{{"start", 1.0}, {"end", 5.0}, {"text", "Hello there."}}}).dump();
  gemini_.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", [calls, good](const RecordedRequest&) {
    const std::string text = calls->fetch_add(1) == 0 ? good : std::string(R"([{"start": 1.0, "end": 2.0, "te)");
    return Answer::json(json{{"candidates", json::array({json{{"content", {{"parts", json::array({json{{"text", text}}})}}}}})}});
  });
  auto view = make_view();
  view->choose_file(QString::fromStdString(make_video(180).string()));
  all<QPlainTextEdit>(view.get(), "subtitleKeys").front()->setPlainText("AIzaKeyOne");
  QSignalSpy done(view.get(), &SubtitleEditorView::generation_finished);
  view->generate();
  ASSERT_TRUE(done.wait(60000));
  EXPECT_TRUE(view->error_message().startsWith("Partial: 1 of 2 chunks failed")) << view->error_message().toStdString();
  ASSERT_EQ(view->subtitles().size(), 1u);
  EXPECT_EQ(view->subtitles()[0]->text, "Hello there.");
}

TEST_F(SubtitleStudioTest, StopFromTheProgressDialogKeepsTheList) {
  script_gemini(gemini_);
  // A slow model answer, so the stop comes while the batch is still running.
  gemini_.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
             Answer::json(json{{"candidates", json::array()}}).after(std::chrono::milliseconds(600)));
  auto view = make_view();
  view->choose_file(QString::fromStdString(make_video(2).string()));
  view->add_subtitle();
  all<QPlainTextEdit>(view.get(), "subtitleKeys").front()->setPlainText("AIzaKeyOne");
  QSignalSpy done(view.get(), &SubtitleEditorView::generation_finished);
  LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");  // the added cue is on no file
  view->generate();
  EXPECT_EQ(go.asked, 1);
  QDialog* progress = view->findChild<QDialog*>("subtitleProgressDialog");
  ASSERT_TRUE(progress);
  QTest::mouseClick(all<QPushButton>(progress, "subtitleDialogStop").front(), Qt::LeftButton);
  ASSERT_TRUE(done.wait(30000));
  EXPECT_EQ(view->error_message(), "Generation stopped by user");
  ASSERT_EQ(view->subtitles().size(), 1u);
  EXPECT_EQ(view->subtitles()[0]->text, "New subtitle");
  EXPECT_FALSE(view->is_loading());
}

media::RecordPtr rec(double s, double e, std::string text) {
  auto r = std::make_shared<media::SubtitleRecord>();
  r->start = s;
  r->end = e;
  r->text = std::move(text);
  r->gender_voice = "Unknown";
  return r;
}

// The preview shows a cue's characters as burn-in draws them, not its markup: the text
// itself stays as imported.
TEST_F(SubtitleStudioTest, StudioPreviewShowsTheCharactersNotTheMarkup) {
  const fs::path video = make_video(3);
  media::SubtitleList screen{rec(0, 1, "Tom &amp; Jerry <i>run</i>"), rec(1, 2, "{\\an8}Line one\\NLine two")};
  SubtitleStudioDialog dlg(nullptr, video, screen, [](const media::SubtitleList&) {});
  dlg.show();
  dlg.seek(0.5);
  EXPECT_EQ(dlg.overlay_text().toStdString(), "Tom & Jerry run");
  dlg.seek(1.5);
  EXPECT_EQ(dlg.overlay_text().toStdString(), "Line one\nLine two");
  EXPECT_EQ(screen[0]->text, "Tom &amp; Jerry <i>run</i>");
}

// How much of the preview shows a picture: the share of its pixels that are not black.
double lit_share(QWidget* preview) {
  const QImage shot = preview->grab().toImage();
  int lit = 0;
  for (int y = 0; y < shot.height(); y += 4)
    for (int x = 0; x < shot.width(); x += 4)
      if (qGray(shot.pixel(x, y)) > 40) ++lit;
  return lit / double((shot.height() / 4 + 1) * (shot.width() / 4 + 1));
}

// A video plays whatever letters its name holds, and one that cannot be opened is said on
// the screen, not only in the log.
TEST_F(SubtitleStudioTest, ThePreviewPlaysAVideoNamedInAnyLanguageAndSaysWhenItCannot) {
  media::SubtitleList none;
  struct Case {
    const char* name;
  };
  for (const Case c : {Case{"phim ngắn.mp4"}, Case{"видео 1.mp4"}, Case{"space name.mp4"}}) {
    SCOPED_TRACE(c.name);
    SubtitleStudioDialog dlg(nullptr, make_video(1, c.name), none);
    dlg.show();
    auto* preview = all<QWidget>(&dlg, "studioPreview").front();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lit_share(preview) > 0.3; }, 20000));
    EXPECT_TRUE(dlg.findChildren<QLabel*>("studioPreviewNotice").isEmpty() ||
                !dlg.findChild<QLabel*>("studioPreviewNotice")->isVisibleTo(&dlg));
  }

  const fs::path broken = dir_ / "hỏng.mp4";
  calderix::testing::write_file(broken, std::string(4096, 'x'));
  SubtitleStudioDialog dlg(nullptr, broken, none);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.findChild<QLabel*>("studioPreviewNotice") &&
                               dlg.findChild<QLabel*>("studioPreviewNotice")->isVisibleTo(&dlg); }, 20000));
  const QString notice = dlg.findChild<QLabel*>("studioPreviewNotice")->text();
  EXPECT_TRUE(notice.startsWith("Cannot play hỏng.mp4: ")) << notice.toStdString();
}

// Enter in the Color field takes the colour and leaves the studio open (it used to press
// Save & Close and shut the studio).
TEST_F(SubtitleStudioTest, EnterInTheColorFieldKeepsTheStudioOpen) {
  const fs::path video = make_video(2);
  media::SubtitleList screen{rec(0.2, 1.5, "Only line")};
  int saves = 0;
  SubtitleStudioDialog dlg(nullptr, video, screen, [&](const media::SubtitleList&) { ++saves; });
  dlg.show();
  dlg.select(0);
  auto* colour = all<QLineEdit>(&dlg, "studioColor").front();
  colour->setFocus();
  colour->selectAll();
  QTest::keyClicks(colour, "#00ff00");
  QTest::keyClick(colour, Qt::Key_Return);
  QTest::keyClick(colour, Qt::Key_Enter);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), 0);
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(screen[0]->style->color, "#00ff00");
}

TEST_F(SubtitleStudioTest, StudioStylesAndHandsTheListBack) {
  const fs::path video = make_video(6);
  media::SubtitleList screen{rec(0.5, 2, "First line"), rec(2.5, 4, "Second line here"), rec(4.5, 5.5, "Third")};
  std::optional<media::SubtitleList> saved;
  SubtitleStudioDialog dlg(nullptr, video, screen, [&](const media::SubtitleList& l) { saved = l; });
  dlg.show();
  EXPECT_NEAR(dlg.video_duration(), 6.0, 0.2);
  // Every record got the default style, also in the screen's list.
  for (const auto& r : screen) ASSERT_TRUE(r->style);

  dlg.seek(1.0);
  EXPECT_EQ(dlg.overlay_text(), "First line");
  dlg.seek(2.0);  // not active at its own end
  EXPECT_EQ(dlg.overlay_text(), "");
  dlg.select(0);
  auto* bold = all<QCheckBox>(&dlg, "studioBold").front();
  QTest::mouseClick(bold, Qt::LeftButton);
  EXPECT_TRUE(screen[0]->style->bold);
  auto* colour = all<QLineEdit>(&dlg, "studioColor").front();
  colour->selectAll();
  QTest::keyClicks(colour, "#ff8800");
  EXPECT_EQ(screen[0]->style->color, "#ff8800");
  dlg.drag_overlay(-2000, 0);  // to the edge: stops at 5 %
  EXPECT_DOUBLE_EQ(dlg.overlay_x(), 5.0);
  EXPECT_DOUBLE_EQ(screen[0]->style->position_x, 5.0);
  dlg.resize_overlay(30, 0);
  EXPECT_EQ(screen[0]->style->font_size, 34);

  QTest::mouseClick(all<QPushButton>(&dlg, "studioApplyAll").front(), Qt::LeftButton);
  EXPECT_EQ(dlg.snack_text(), "✅ Applied style to 2 other subtitles!");
  for (const auto& r : screen) {
    EXPECT_TRUE(r->style->bold);
    EXPECT_EQ(r->style->color, "#ff8800");
    EXPECT_DOUBLE_EQ(r->style->position_x, 5.0);
  }
  screen[1]->style->font_size = 50;  // each has its own copy
  EXPECT_EQ(screen[2]->style->font_size, 34);

  // Split at the playhead, delete, add: these stay in the dialog's list until saved.
  dlg.seek(3.0);
  QTest::mouseClick(all<QPushButton>(&dlg, "studioSplit").front(), Qt::LeftButton);
  ASSERT_EQ(dlg.subtitles().size(), 4u);
  EXPECT_EQ(dlg.subtitles()[1]->text, "Second");
  EXPECT_EQ(dlg.subtitles()[2]->text, "line here");
  EXPECT_EQ(dlg.selected_index(), 2);
  EXPECT_EQ(dlg.snack_text(), "✂️ Subtitle Split!");
  QTest::mouseClick(all<QPushButton>(&dlg, "studioDelete").front(), Qt::LeftButton);
  EXPECT_EQ(dlg.subtitles().size(), 3u);
  EXPECT_EQ(dlg.selected_index(), -1);
  dlg.seek(5.0);
  QTest::mouseClick(all<QPushButton>(&dlg, "studioAddEmpty").front(), Qt::LeftButton);
  ASSERT_EQ(dlg.subtitles().size(), 4u);
  EXPECT_EQ(dlg.subtitles()[3]->text, "New subtitle");
  EXPECT_NEAR(dlg.subtitles()[3]->end, dlg.video_duration(), 1e-9);
  EXPECT_EQ(screen.size(), 3u);

  QTest::mouseClick(all<QPushButton>(&dlg, "studioSave").front(), Qt::LeftButton);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 4u);
  EXPECT_EQ((*saved)[0], screen[0]);  // the screen's own record
  EXPECT_EQ((*saved)[3]->text, "New subtitle");
}

// Choosing a ratio reshapes the preview frame; the overlay's drag arithmetic uses the same
// width, so a drag of the frame's width moves the subtitle across the whole frame.
TEST_F(SubtitleStudioTest, RatioReshapesThePreviewAndItsDragArithmetic) {
  const fs::path video = make_video(3);
  media::SubtitleList screen{rec(0, 3, "Line")};
  SubtitleStudioDialog dlg(nullptr, video, screen, [](const media::SubtitleList&) {});
  dlg.show();
  dlg.seek(1.0);
  dlg.select(0);
  auto* combo = all<QComboBox>(&dlg, "studioRatio").front();
  auto* preview = all<QWidget>(&dlg, "studioPreview").front();
  const struct { const char* ratio; int width; } cases[] = {{"9:16", 213}, {"1:1", 380}, {"4:5", 304}, {"16:9", 675}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    combo->setCurrentText(QString::fromLatin1(c.ratio));
    EXPECT_EQ(preview->width(), c.width);
    EXPECT_EQ(preview->height(), 380);
    const double before = dlg.overlay_x();
    dlg.drag_overlay(c.width / 10.0, 0);  // a tenth of the frame
    EXPECT_NEAR(dlg.overlay_x() - before, 10.0, 1e-9);
    dlg.drag_overlay(-c.width / 10.0, 0);
  }
}

// A line wider than the preview wraps inside it, in every ratio, instead of being cut at
// both edges; a short line keeps one line.
TEST_F(SubtitleStudioTest, ALongLineWrapsInsideThePreview) {
  const fs::path video = make_video(3);
  const std::string long_line =
      "This is one long subtitle line that a speaker says without a pause, far wider than any preview frame";
  media::SubtitleList screen{rec(0, 1.5, "Short"), rec(1.5, 3, long_line)};
  SubtitleStudioDialog dlg(nullptr, video, screen, [](const media::SubtitleList&) {});
  dlg.show();
  auto* combo = all<QComboBox>(&dlg, "studioRatio").front();
  dlg.seek(0.5);
  const double one_line = dlg.overlay_box().height();
  for (const char* ratio : {"16:9", "9:16", "1:1", "4:5"}) {
    SCOPED_TRACE(ratio);
    combo->setCurrentText(QString::fromLatin1(ratio));
    dlg.seek(0.5);
    EXPECT_DOUBLE_EQ(dlg.overlay_box().height(), one_line);
    dlg.seek(2.0);
    ASSERT_EQ(dlg.overlay_text().toStdString(), long_line);
    const QRectF box = dlg.overlay_box();
    EXPECT_GE(box.left(), 0.0);
    EXPECT_LE(box.right(), dlg.preview_size().width());
    EXPECT_GT(box.height(), one_line) << "wrapped onto more lines";
  }
}

// The timeline's blocks show a cue as the preview does: markup drawn, references decoded.
TEST_F(SubtitleStudioTest, TimelineBlocksShowWhatThePreviewShows) {
  media::SubtitleList screen{rec(0, 0.9, "{\\i1}I &lt;3{\\i0}"), rec(1, 1.9, "<b>Tom &amp; Jerry</b><br>go")};
  const auto studio = open_on_clip(screen);
  auto& dlg = *studio;
  TimelineControl* tl = dlg.timeline();
  ASSERT_TRUE(tl);
  dlg.seek(0.5);
  EXPECT_EQ(dlg.overlay_text(), "I <3");
  EXPECT_EQ(tl->block_text(0), "I <3");
  // One line on a block: the preview's line break is a blank there.
  EXPECT_EQ(tl->block_text(1), "Tom & Jerry go");
  dlg.resize(1280, 800);
  settle();
  shoot(&dlg, "studio_timeline_blocks_1280x800");
  dlg.resize(1000, 700);
  settle();
  shoot(&dlg, "studio_timeline_blocks_1000x700");
}

TEST_F(SubtitleStudioTest, TimelineDragMovesResortsAndKeepsTheSelection) {
  media::SubtitleList screen{rec(1, 2, "A"), rec(4, 5, "B")};
  const auto studio = open_on_clip(screen);
  auto& dlg = *studio;
  TimelineControl* tl = dlg.timeline();
  ASSERT_TRUE(tl);
  // Drag block A (x 50..100 at 50 px/s) from its middle 200 px to the right: +4 s, past B.
  QTest::mousePress(tl, Qt::LeftButton, {}, QPoint(75, 100));
  QTest::mouseMove(tl, QPoint(120, 100));
  QTest::mouseMove(tl, QPoint(275, 100));
  QTest::mouseRelease(tl, Qt::LeftButton, {}, QPoint(275, 100));
  ASSERT_EQ(dlg.subtitles().size(), 2u);
  EXPECT_EQ(dlg.subtitles()[0]->text, "B");
  EXPECT_EQ(dlg.subtitles()[1]->text, "A");
  EXPECT_NEAR(dlg.subtitles()[1]->start, 5.0, 1e-9);  // snapped to B's end (4 s + 1 s = 5)
  EXPECT_NEAR(dlg.subtitles()[1]->end - dlg.subtitles()[1]->start, 1.0, 1e-9);
  EXPECT_EQ(dlg.selected_index(), 1);
  EXPECT_EQ(tl->selected_index(), 1);
  // Resizing B's end edge before its start stops 0.5 s after it.
  QTest::mousePress(tl, Qt::LeftButton, {}, QPoint(248, 100));
  QTest::mouseMove(tl, QPoint(230, 100));
  QTest::mouseMove(tl, QPoint(100, 100));
  QTest::mouseRelease(tl, Qt::LeftButton, {}, QPoint(100, 100));
  EXPECT_NEAR(screen[1]->end, 4.5, 1e-9);
  // A tap on the ruler seeks.
  QTest::mouseClick(tl, Qt::LeftButton, {}, QPoint(100, 10));
  EXPECT_NEAR(dlg.current_time(), 2.0, 1e-9);
}

// The export box opens with its name field focused, and Enter there starts the export (the
// studio itself stays open on Enter).
TEST_F(SubtitleStudioTest, TheExportBoxTakesANameAndStartsOnEnter) {
  media::SubtitleList screen{rec(0.2, 0.8, "Burned")};
  SubtitleStudioDialog dlg(nullptr, make_video(1), screen);
  dlg.show();
  QApplication::setActiveWindow(&dlg);
  QTest::mouseClick(all<QPushButton>(&dlg, "studioExport").front(), Qt::LeftButton);
  auto* name = all<QLineEdit>(&dlg, "exportName").front();
  ASSERT_TRUE(QTest::qWaitFor([&] { return name->hasFocus(); }, 2000)) << "the name field is not focused";
  name->selectAll();
  QTest::keyClicks(name, "typed name.mp4");
  QSignalSpy finished(&dlg, &SubtitleStudioDialog::export_finished);
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_EQ(dlg.export_status(), "🎬 Rendering Video...");
  EXPECT_TRUE(dlg.isVisible());
  ASSERT_TRUE(finished.wait(60000));
  EXPECT_TRUE(fs::exists(dir_ / "typed name.mp4"));
}

TEST_F(SubtitleStudioTest, HardcodeExportFromTheStudio) {
  const fs::path video = make_video(3, "it's [a], b.mp4");
  media::SubtitleList screen{rec(0.5, 2.5, "Burned {in}")};
  SubtitleStudioDialog dlg(nullptr, video, screen);
  dlg.show();
  dlg.open_export_box();
  EXPECT_EQ(dlg.export_status(), "💾 Export Video with Subtitles");
  auto* name = all<QLineEdit>(&dlg, "exportName").front();
  EXPECT_EQ(name->text(), "it's [a], b_subtitled.mp4");
  QSignalSpy finished(&dlg, &SubtitleStudioDialog::export_finished);
  QTest::mouseClick(all<QPushButton>(&dlg, "exportStart").front(), Qt::LeftButton);
  EXPECT_EQ(dlg.export_status(), "🎬 Rendering Video...");
  shoot(&dlg, "studio_export_progress");
  ASSERT_TRUE(finished.wait(60000));
  EXPECT_TRUE(finished.front().front().toBool()) << dlg.export_status().toStdString();
  EXPECT_EQ(dlg.export_status(), "✅ Export Complete!");
  EXPECT_TRUE(fs::exists(dir_ / "it's [a], b_subtitled.mp4"));
  QTest::mouseClick(all<QPushButton>(&dlg, "exportOk").front(), Qt::LeftButton);
  settle();
  EXPECT_EQ(dlg.export_status(), "");

  // Exporting onto the input itself fails with the reason shown.
  dlg.open_export_box();
  dlg.start_export(QString::fromStdString(video.filename().string()));
  ASSERT_TRUE(finished.wait(30000));
  EXPECT_EQ(dlg.export_status(), "⚠️ Export Failed");
}

TEST_F(SubtitleStudioTest, Screenshots) {
  if (qgetenv("CALDERIX_SCREENSHOT_DIR").isEmpty()) GTEST_SKIP() << "screenshots only under Xvfb";
  apply_dark_theme(*qApp);  // as the studio's main does
  auto view = make_view();
  view->choose_file(QString::fromStdString(write_srt(20).string()));
  all<QPlainTextEdit>(view.get(), "subtitleKeys").front()->setPlainText("AIzaKeyOne\nAIzaKeyTwo");
  shoot(view.get(), "subtitle_screen_20");
  view->resize(1000, 700);
  shoot(view.get(), "subtitle_screen_1000x700");
  i18n::set_language("vi");
  auto vi = make_view();
  vi->choose_file(QString::fromStdString(write_srt(5, "vi.srt").string()));
  vi->resize(1000, 700);
  shoot(vi.get(), "subtitle_screen_vi_1000x700");
  i18n::set_language("en");

  // The screen inside the studio at both sizes and in both languages, 5,000 cues loaded.
  const fs::path many = write_srt(5000, "feature.srt");
  for (const char* lang : {"en", "vi"})
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      i18n::set_language(lang);
      fs::remove(session_file());
      std::unique_ptr<MosswickApp> app;
      ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, size));
      open_screen_in(*app);  // its saves go where this test says, without a file dialog
      auto* screen = qobject_cast<SubtitleEditorView*>(app->cached_view("subtitle"));
      ASSERT_TRUE(screen);
      screen->choose_file(QString::fromStdString(many.string()));
      open_card(screen, 1);
      settle();
      shoot(app.get(), QString("studio_subtitle_%1_%2x%3").arg(lang).arg(size.width()).arg(size.height()).toUtf8().constData());
      // Saved as SRT, then a gender changed: the save's snack, the replace question and the
      // leave question, each saying what the SRT does not hold.
      const QString tag = QString("%1_%2x%3").arg(lang).arg(size.width()).arg(size.height());
      screen->save_srt();
      settle();
      shoot(app.get(), ("studio_subtitle_saved_" + tag).toUtf8().constData());
      screen->cycle_gender(0);
      {
        LeaveAnswer cancel("replaceConfirmCancel", "replaceConfirmDialog");
        cancel.shot = "replace_question_" + tag;
        screen->choose_file(QString::fromStdString(many.string()));
        EXPECT_EQ(cancel.asked, 1);
      }
      {
        LeaveAnswer cancel("leaveConfirmCancel");
        cancel.shot = "leave_question_" + tag;
        EXPECT_FALSE(app->confirm_leaving(/*closing=*/true));
        EXPECT_EQ(cancel.asked, 1);
      }
      screen->save_srt();  // the gender stays on no file; the next run does not ask for it
      screen->cycle_gender(0);
      screen->cycle_gender(0);
    }
  i18n::set_language("en");

  const fs::path video = make_video(20, "demo.mp4");
  media::SubtitleList list;
  for (int i = 0; i < 6; ++i) list.push_back(rec(i * 3 + 0.5, i * 3 + 2.5, "Subtitle number " + std::to_string(i + 1)));
  SubtitleStudioDialog dlg(nullptr, video, list);
  dlg.show();
  settle();
  QTest::qWait(1500);
  dlg.seek(1.0);
  dlg.select(0);
  QTest::qWait(500);
  settle();
  shoot(&dlg, "studio_dialog");
  all<QComboBox>(&dlg, "studioRatio").front()->setCurrentText("9:16");
  settle();
  shoot(&dlg, "studio_dialog_9x16");
}

}  // namespace
}  // namespace calderix::ui
