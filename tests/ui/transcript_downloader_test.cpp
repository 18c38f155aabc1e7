// The Transcript Downloader as the user drives it, against our fake video site: the three
// input readers, one fetch at a time, result and error rows, copy, ZIP read back with
// libzip, loose files, help, the password-style proxy field, and the screen kept across
// navigation inside the studio. With CALDERIX_SCREENSHOT_DIR set (under Xvfb) the
// in-studio test also saves screenshots.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/i18n.h"
#include "core/media/transcript_format.h"
#include "core/util/log.h"
#include "fakes/fake_video_site.h"
#include "ui/app/mosswick_app.h"
#include "ui/components/retranslate.h"
#include "ui/components/theme.h"
#include "ui/leave_answer.h"
#include "ui/language_left.h"
#include "ui/components/widgets.h"
#include "ui/login/login_view.h"
#include "ui/english_left.h"
#include "ui/shell_fixture.h"
#include "ui/transcript/transcript_downloader_view.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace calderix::ui {
namespace {

using namespace testing_support;
using calderix::testing::FakeTrack;
using calderix::testing::FakeVideoSite;
using calderix::testing::timed_text_xml;
namespace fs = std::filesystem;

QString td(const char* key) { return QString::fromStdString(i18n::t(std::string("transcriptDownloader.") + key)); }

// Entry name -> (content, compression method) of a ZIP archive in memory.
std::map<std::string, std::pair<std::string, int>> read_zip(const std::string& bytes) {
  std::map<std::string, std::pair<std::string, int>> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(static_cast<size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, content.data(), content.size());
    zip_fclose(f);
    out[st.name] = {content, st.comp_method};
  }
  zip_close(z);
  return out;
}

class TranscriptDownloaderTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    site.add({"aaaaaaaaaaa", "OK", "", true,
              {FakeTrack{"ja", "Japanese", false, true, timed_text_xml({{0.0, 1.5, "こんにちは"}, {1.5, 2.25, "世界"}}), {}}}});
    site.add({"bbbbbbbbbbb", "OK", "", true,
              {FakeTrack{"en", "English (auto-generated)", true, true, timed_text_xml({{0, 1, "Hello"}}),
                         {{"ja", timed_text_xml({{0, 1, "ハロー"}})}}}}});
    site.add({"ddddddddddd", "OK", "", false, {}});
  }

  TranscriptDownloaderServices services() {
    TranscriptDownloaderServices s;
    std::string base = site.base_url();
    s.make_client = [base](const std::string& proxy) -> std::unique_ptr<media::TranscriptClient> {
      return std::make_unique<media::YouTubeTranscriptClient>(
          media::YouTubeClientOptions{base, proxy, std::chrono::milliseconds(5000)});
    };
    s.save_zip_path = [this](QWidget*, const QString& suggested) {
      suggested_zip = suggested;
      return zip_answer;
    };
    s.pick_folder = [this](QWidget*) { return folder_answer; };
    s.open_url = [this](const QString& url) { opened.push_back(url); };
    return s;
  }

  std::unique_ptr<TranscriptDownloaderView> make_view() {
    auto v = std::make_unique<TranscriptDownloaderView>(nullptr, services());
    v->resize(1000, 700);
    v->show();
    return v;
  }

  // Types the input, presses fetch and waits for the run's end.
  static void fetch(TranscriptDownloaderView& v, const QString& input) {
    auto* field = v.findChild<QPlainTextEdit*>("linksInput");
    field->clear();
    field->setFocus();
    field->insertPlainText(input);
    QSignalSpy done(&v, &TranscriptDownloaderView::fetch_finished);
    QTest::mouseClick(v.findChild<QPushButton*>("fetchButton"), Qt::LeftButton);
    if (done.isEmpty()) { ASSERT_TRUE(done.wait(15000)); }
    settle();
  }

  // (id text, detail) of each row in order; detail is "(n segments)" or the error text.
  static std::vector<std::pair<QString, QString>> rows(TranscriptDownloaderView& v) {
    std::vector<std::pair<QString, QString>> out;
    auto* list = v.findChild<QWidget*>("resultsRows");
    for (auto* row : list->findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly)) {
      auto* id = row->findChild<QLabel*>("rowId");
      auto* detail = row->findChild<QLabel*>(row->objectName() == "resultRow" ? "rowCount" : "rowError");
      if (id && detail) out.emplace_back(id->text(), detail->text());
    }
    return out;
  }

  static QString snack(QWidget& v) {
    auto* bar = v.findChild<SnackBar*>("snackBar");
    return bar && bar->isVisible() ? bar->text() : QString();
  }

  size_t player_calls() const {
    size_t n = 0;
    for (const auto& r : site.requests()) n += r.path == "/youtubei/v1/player";
    return n;
  }

  FakeVideoSite site;
  QString suggested_zip;
  QString zip_answer;
  QString folder_answer;
  std::vector<QString> opened;
};

TEST_F(TranscriptDownloaderTest, FirstLookHasItsDefaultsAndTheProxyIsAPasswordField) {
  auto v = make_view();
  EXPECT_EQ(v->language(), "ja");
  EXPECT_EQ(v->chosen_format(), "srt");
  EXPECT_EQ(v->findChild<QComboBox*>("languageDropdown")->count(), 9);
  EXPECT_FALSE(v->findChild<QPushButton*>("zipButton")->isEnabled());
  EXPECT_FALSE(v->findChild<QPushButton*>("folderButton")->isEnabled());
  EXPECT_FALSE(v->findChild<QWidget*>("resultsBox")->isVisible());
  auto* proxy = v->findChild<QLineEdit*>("proxyField");
  auto* toggle = v->findChild<QPushButton*>("proxyToggle");
  EXPECT_FALSE(proxy->isVisible());
  EXPECT_EQ(toggle->text(), "Show Proxy");
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(proxy->isVisible());
  EXPECT_EQ(toggle->text(), "Hide Proxy");
  EXPECT_EQ(proxy->echoMode(), QLineEdit::Password);
  EXPECT_EQ(proxy->placeholderText(), "socks5://user:pass@ip:port");

  // Help: five numbered steps and an OK that closes it.
  QTimer::singleShot(0, [] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->width(), 400);
    EXPECT_EQ(d->findChild<QLabel*>("helpStep5")->text(), "5. " + td("helpStep5"));
    QTest::mouseClick(d->findChild<QPushButton*>("helpOk"), Qt::LeftButton);
  });
  QTest::mouseClick(v->findChild<QPushButton*>("helpButton"), Qt::LeftButton);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(TranscriptDownloaderTest, InputReadersAndTheirEdgeCases) {
  auto v = make_view();
  // JSON with bad members: one link without an id.
  fetch(*v, R"([{"url": "not a link"}, 42, {"title": "no url"}])");
  EXPECT_EQ(rows(*v), (std::vector<std::pair<QString, QString>>{{"not a link", "- " + td("invalidId")}}));
  EXPECT_FALSE(v->findChild<QPushButton*>("zipButton")->isEnabled());

  // "[" that is not JSON: no links, even though a line holds one.
  fetch(*v, "[\nhttps://www.youtube.com/watch?v=aaaaaaaaaaa");
  EXPECT_EQ(snack(*v), td("noValidUrls"));
  EXPECT_FALSE(v->findChild<QWidget*>("resultsBox")->isVisible());
  EXPECT_TRUE(v->findChild<QPushButton*>("fetchButton")->isEnabled());
  EXPECT_EQ(player_calls(), 0u);

  // Three equal lines fetch once; another site's line is ignored.
  fetch(*v, "https://www.youtube.com/watch?v=aaaaaaaaaaa\nhttps://www.youtube.com/watch?v=aaaaaaaaaaa\n"
            "https://vimeo.com/123\n  https://www.youtube.com/watch?v=aaaaaaaaaaa  ");
  EXPECT_EQ(player_calls(), 1u);
  EXPECT_EQ(rows(*v), (std::vector<std::pair<QString, QString>>{{"aaaaaaaaaaa", "(2 segments)"}}));
  EXPECT_TRUE(v->findChild<QPushButton*>("zipButton")->isEnabled());

  // Shorts, embed and short links give their ids; a channel handle has none. Only the
  // generated English video is translated into Japanese; a disabled one is an error row.
  fetch(*v, "https://www.youtube.com/shorts/aaaaaaaaaaa\nhttps://www.youtube.com/embed/bbbbbbbbbbb\n"
            "https://youtu.be/ddddddddddd\nhttps://www.youtube.com/@SomeChannel");
  auto got = rows(*v);
  std::map<QString, QString> by_id(got.begin(), got.end());
  EXPECT_EQ(by_id["aaaaaaaaaaa"], "(2 segments)");
  EXPECT_EQ(by_id["bbbbbbbbbbb"], "(1 segments)");
  EXPECT_EQ(by_id["ddddddddddd"], "- " + td("errorTranscriptsDisabled"));
  EXPECT_EQ(by_id["https://www.youtube.com/@SomeChannel"], "- " + td("invalidId"));
  ASSERT_EQ(v->results().size(), 2u);
  for (const auto& r : v->results())
    if (r.video_id == "bbbbbbbbbbb") { EXPECT_EQ(r.snippets.at(0).text, "ハロー"); }

  // HTML anchors.
  fetch(*v, "<ul><li><a href=\"https://youtu.be/aaaaaaaaaaa\">one</a></li><li><a href=\"https://example.com\">x</a></li></ul>");
  EXPECT_EQ(rows(*v), (std::vector<std::pair<QString, QString>>{{"aaaaaaaaaaa", "(2 segments)"}}));
}

TEST_F(TranscriptDownloaderTest, CopyZipAndFolderFollowTheFormatChosenNow) {
  auto v = make_view();
  fetch(*v, "https://youtu.be/aaaaaaaaaaa\nhttps://youtu.be/zzzzzzzzzzz");
  ASSERT_EQ(v->results().size(), 1u);
  const auto& snippets = v->results()[0].snippets;
  EXPECT_EQ(rows(*v).size(), 2u);  // the unknown video is an error row

  auto* result_row = v->findChild<QFrame*>("resultRow");
  QTest::mouseClick(result_row->findChild<QPushButton*>("copyButton"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
            "1\n00:00:00,000 --> 00:00:01,500\nこんにちは\n\n2\n00:00:01,500 --> 00:00:03,750\n世界\n");
  EXPECT_EQ(snack(*v), "Copied aaaaaaaaaaa (SRT) to clipboard!");
  v->findChild<QComboBox*>("formatDropdown")->setCurrentIndex(1);  // TXT, no new fetch
  QTest::mouseClick(result_row->findChild<QPushButton*>("copyButton"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), "こんにちは\n世界");
  QTest::mouseClick(result_row->findChild<QPushButton*>("openButton"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].endsWith("/watch?v=aaaaaaaaaaa"));

  // ZIP: suggested name, Deflate entries with LF line ends, read back with libzip.
  v->findChild<QComboBox*>("formatDropdown")->setCurrentIndex(0);
  v->findChild<QComboBox*>("languageDropdown")->setCurrentIndex(1);  // en: names follow the choice now
  zip_answer = QString::fromStdString((dir_.path() / "out.zip").string());
  QTest::mouseClick(v->findChild<QPushButton*>("zipButton"), Qt::LeftButton);
  EXPECT_EQ(suggested_zip, "transcripts_en_srt.zip");
  auto entries = read_zip(calderix::testing::read_file(dir_.path() / "out.zip"));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries.count("aaaaaaaaaaa_en.srt"));
  EXPECT_EQ(entries["aaaaaaaaaaa_en.srt"].first, media::create_srt(snippets));
  EXPECT_EQ(entries["aaaaaaaaaaa_en.srt"].second, ZIP_CM_DEFLATE);
  EXPECT_EQ(snack(*v), td("savedFiles") + ": 1");

  // Cancelling writes nothing.
  fs::remove(dir_.path() / "out.zip");
  zip_answer.clear();
  QTest::mouseClick(v->findChild<QPushButton*>("zipButton"), Qt::LeftButton);
  EXPECT_FALSE(fs::exists(dir_.path() / "out.zip"));

  // Loose files, replacing one of the same name.
  fs::create_directories(dir_.path() / "loose");
  calderix::testing::write_file(dir_.path() / "loose" / "aaaaaaaaaaa_en.json", "old");
  v->findChild<QComboBox*>("formatDropdown")->setCurrentIndex(2);
  folder_answer = QString::fromStdString((dir_.path() / "loose").string());
  QTest::mouseClick(v->findChild<QPushButton*>("folderButton"), Qt::LeftButton);
  EXPECT_EQ(calderix::testing::read_file(dir_.path() / "loose" / "aaaaaaaaaaa_en.json"),
            media::create_json_content(snippets));
  EXPECT_EQ(snack(*v), "Saved 1 files to " + folder_answer);
}

// A save that cannot be written says which file failed, and leaves no half-written or
// temporary file behind.
TEST_F(TranscriptDownloaderTest, FailedSavesSayWhatFailedAndLeaveNoPartialFiles) {
  auto v = make_view();
  fetch(*v, "https://youtu.be/aaaaaaaaaaa\nhttps://youtu.be/bbbbbbbbbbb");
  ASSERT_EQ(v->results().size(), 2u);

  // ZIP into a "folder" that is a file.
  calderix::testing::write_file(dir_.path() / "blocker", "x");
  zip_answer = QString::fromStdString((dir_.path() / "blocker" / "out.zip").string());
  QTest::mouseClick(v->findChild<QPushButton*>("zipButton"), Qt::LeftButton);
  EXPECT_TRUE(snack(*v).startsWith("Could not save " + zip_answer + ": ")) << snack(*v).toStdString();
  EXPECT_EQ(v->last_error(), snack(*v));

  // Folder: the second file's name is taken by a folder. The first is written whole, the
  // second is named in the message, and nothing else is left in the folder.
  const fs::path loose = dir_.path() / "loose";
  const std::string first_name = v->results()[0].video_id + "_" + v->language() + ".srt";
  const std::string second_name = v->results()[1].video_id + "_" + v->language() + ".srt";
  fs::create_directories(loose / second_name / "inside");
  folder_answer = QString::fromStdString(loose.string());
  QTest::mouseClick(v->findChild<QPushButton*>("folderButton"), Qt::LeftButton);
  const QString second = QString::fromStdString((loose / second_name).string());
  EXPECT_TRUE(snack(*v).startsWith("Could not save " + second + ": ")) << snack(*v).toStdString();
  EXPECT_EQ(calderix::testing::read_file(loose / first_name), media::create_srt(v->results()[0].snippets));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(loose)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{first_name, second_name}));
}

TEST_F(TranscriptDownloaderTest, ProxyCredentialsNeverReachTheConsole) {
  auto v = make_view();
  log::Capture capture;
  QTest::mouseClick(v->findChild<QPushButton*>("proxyToggle"), Qt::LeftButton);
  QTest::keyClicks(v->findChild<QLineEdit*>("proxyField"), "http://bob:pa55word@127.0.0.1:9");
  fetch(*v, "https://youtu.be/aaaaaaaaaaa");
  auto got = rows(*v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second.startsWith("- " + td("errorConnection") + ": ")) << got[0].second.toStdString();
  EXPECT_FALSE(got[0].second.contains("pa55word"));
  EXPECT_TRUE(capture.contains("[TranscriptDownloader] Using proxy: http://127.0.0.1:9"));
  EXPECT_FALSE(capture.contains("pa55word"));
}

// A site that answered is no connection error: an unavailable video and a 429 say what the
// site said, in both languages; a site that does not answer stays a connection error.
TEST_F(TranscriptDownloaderTest, WhatTheSiteAnsweredIsNoConnectionError) {
  site.add({"eeeeeeeeeee", "ERROR", "This video is unavailable", true, {}});
  auto v = make_view();
  site.block(FakeVideoSite::Block::TooManyRequests);
  fetch(*v, "https://youtu.be/aaaaaaaaaaa");
  auto got = rows(*v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "- Too many requests, try again later");
  site.block(FakeVideoSite::Block::None);
  fetch(*v, "https://youtu.be/eeeeeeeeeee");
  got = rows(*v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "- Not available: This video is unavailable");
  ASSERT_TRUE(i18n::set_language("vi"));
  retranslate_application();
  got = rows(*v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "- " + td("errorNotAvailable") + ": This video is unavailable");
  EXPECT_NE(td("errorNotAvailable"), "Not available");
  EXPECT_NE(td("errorTooManyRequests"), "Too many requests, try again later");
  EXPECT_FALSE(got[0].second.contains(td("errorConnection")));
  const QByteArray shots = qgetenv("CALDERIX_SCREENSHOT_DIR");
  for (const char* code : {"vi", "en"}) {
    ASSERT_TRUE(i18n::set_language(code));
    retranslate_application();
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      if (shots.isEmpty()) break;
      v->resize(size);
      settle();
      v->grab().save(QString::fromUtf8(shots) +
                     QStringLiteral("/transcript_not_available_%1_%2x%3.png").arg(code).arg(size.width()).arg(size.height()));
    }
  }
}

// What the site said is kept, and where the site itself failed (a 5xx) the row says the site
// answered so, without the address the studio called; a site that does not answer says so
// without the raw transport text.
TEST_F(TranscriptDownloaderTest, TheSitesOwnWordsAndFailuresAreSaidAsSuch) {
  site.add({"fffffffffff", "LOGIN_REQUIRED", "Sign in to confirm your age", true, {}});
  auto v = make_view();
  fetch(*v, "https://youtu.be/fffffffffff");
  auto got = rows(*v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "- Not available: Sign in to confirm your age");

  for (const int status : {500, 503}) {
    SCOPED_TRACE(status);
    site.server().on("GET", "/watch", Answer::with_status(status, "<html>busy</html>"));
    fetch(*v, "https://youtu.be/aaaaaaaaaaa");
    got = rows(*v);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.toStdString(), "- Site error: the video site answered HTTP " + std::to_string(status));
    EXPECT_FALSE(got[0].second.contains("127.0.0.1"));
    EXPECT_FALSE(got[0].second.contains(td("errorConnection")));
  }
  ASSERT_TRUE(i18n::set_language("vi"));
  retranslate_application();
  got = rows(*v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second.startsWith("- " + td("errorSiteAnswer") + ": ")) << got[0].second.toStdString();
  EXPECT_NE(td("errorSiteAnswer"), "Site error");
}

// A site that takes longer than the client waits is said as such: no address, no transport
// library's words.
TEST_F(TranscriptDownloaderTest, AHungSiteSaysItDidNotAnswer) {
  site.server().on("GET", "/watch", Answer::text("<html>late</html>").after(std::chrono::milliseconds(3000)));
  TranscriptDownloaderServices s = services();
  const std::string base = site.base_url();
  s.make_client = [base](const std::string& proxy) -> std::unique_ptr<media::TranscriptClient> {
    return std::make_unique<media::YouTubeTranscriptClient>(
        media::YouTubeClientOptions{base, proxy, std::chrono::milliseconds(300)});
  };
  auto v = std::make_unique<TranscriptDownloaderView>(nullptr, s);
  v->resize(1000, 700);
  v->show();
  fetch(*v, "https://youtu.be/aaaaaaaaaaa");
  const auto got = rows(*v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.toStdString(), "- " + td("errorConnection").toStdString() + ": the video site did not answer in time");
}

// Inside the studio: the screen is built for "transcript" and kept across navigation.
TEST_F(TranscriptDownloaderTest, KeptAcrossNavigationInTheStudio) {
  qputenv("CALDERIX_YOUTUBE_URL", QByteArray::fromStdString(site.base_url()));
  const QByteArray shots = qgetenv("CALDERIX_SCREENSHOT_DIR");
  const QByteArray lang = qgetenv("CALDERIX_SCREENSHOT_LANG");
  if (!lang.isEmpty()) i18n::set_language(lang.toStdString());
  if (!shots.isEmpty()) apply_dark_theme(*qApp);  // as the studio's main does
  const QByteArray size = qgetenv("CALDERIX_SCREENSHOT_SIZE");
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, size == "1000x700" ? QSize(1000, 700) : QSize(1280, 800)));
  app->switch_view("transcript");
  settle();
  QPointer<TranscriptDownloaderView> view = qobject_cast<TranscriptDownloaderView*>(app->current_screen());
  ASSERT_FALSE(view.isNull());
  fetch(*view, "https://www.youtube.com/watch?v=aaaaaaaaaaa\nhttps://youtu.be/ddddddddddd");
  ASSERT_EQ(rows(*view).size(), 2u);
  if (!shots.isEmpty()) {
    QTest::qWait(300);
    app->grab().save(QString::fromUtf8(shots) + "/transcript.png");
  }
  app->switch_view("home");
  settle();
  app->switch_view("transcript");
  settle();
  ASSERT_FALSE(view.isNull());
  EXPECT_EQ(app->current_screen(), view.data());
  EXPECT_EQ(rows(*view).size(), 2u);
  EXPECT_EQ(view->results().size(), 1u);
  qunsetenv("CALDERIX_YOUTUBE_URL");
}

// Transcripts fetched and not saved live only in the screen: the close and sign-out question
// names them, as a generated script; once saved as a ZIP nothing is asked.
TEST_F(TranscriptDownloaderTest, FetchedTranscriptsNotSavedAreNamedWhenLeaving) {
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  app->set_screen_factory("transcript", [this](const ScreenContext&, QWidget* parent) -> QWidget* {
    return new TranscriptDownloaderView(parent, services());
  });
  app->switch_view("transcript");
  settle();
  QPointer<TranscriptDownloaderView> view = qobject_cast<TranscriptDownloaderView*>(app->current_screen());
  ASSERT_FALSE(view.isNull());
  fetch(*view, "https://youtu.be/aaaaaaaaaaa");
  ASSERT_EQ(view->results().size(), 1u);
  for (bool closing : {true, false}) {
    LeaveAnswer answer("leaveConfirmCancel");
    EXPECT_FALSE(app->confirm_leaving(closing));
    EXPECT_EQ(answer.asked, 1);
    EXPECT_TRUE(answer.text.endsWith("Kept only in memory, and lost if you go on: Transcript Downloader"))
        << answer.text.toStdString();
  }
  zip_answer = QString::fromStdString((dir_ / "kept.zip").string());
  QTest::mouseClick(view->findChild<QPushButton*>("zipButton"), Qt::LeftButton);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "kept.zip"));
  LeaveAnswer none("leaveConfirmCancel");
  EXPECT_TRUE(app->confirm_leaving(true));
  EXPECT_EQ(none.asked, 0);
}

// Fetched results outlive a language switch: the same screen, its links and rows, every
// text in the new language (the proxy toggle and the folder button too).
TEST_F(TranscriptDownloaderTest, LanguageSwitchKeepsLinksAndResults) {
  qputenv("CALDERIX_YOUTUBE_URL", QByteArray::fromStdString(site.base_url()));
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  click_sidebar(*app, "transcript");
  QPointer<TranscriptDownloaderView> view = qobject_cast<TranscriptDownloaderView*>(app->current_screen());
  ASSERT_FALSE(view.isNull());
  const QString links = "https://www.youtube.com/watch?v=aaaaaaaaaaa\nhttps://youtu.be/bbbbbbbbbbb";
  fetch(*view, links);
  const auto before = rows(*view);
  ASSERT_EQ(before.size(), 2u);

  ASSERT_NO_FATAL_FAILURE(change_language(*app, "vi"));
  ASSERT_FALSE(view.isNull()) << "the screen with the results was dropped";
  EXPECT_EQ(app->current_screen(), view.data());
  EXPECT_EQ(view->findChild<QPlainTextEdit*>("linksInput")->toPlainText(), links);
  // The ids stay; the segment counts are said in Vietnamese.
  auto in_vietnamese = before;
  for (auto& [id, detail] : in_vietnamese) detail.replace("segments)", QString::fromUtf8("đoạn)"));
  EXPECT_EQ(rows(*view), in_vietnamese);
  EXPECT_EQ(view->results().size(), 2u);
  EXPECT_TRUE(view->findChild<QPushButton*>("fetchButton")->text().contains(td("fetchBtn")));
  EXPECT_EQ(english_left(app.get()), "");
  // The results box's heading, a text of its own beside the keyed ones.
  QStringList shown;
  for (auto* label : view->findChildren<QLabel*>())
    if (label->isVisibleTo(view)) shown << label->text();
  EXPECT_TRUE(shown.contains(td("results"))) << shown.join(" | ").toStdString();
  EXPECT_FALSE(shown.contains("Results")) << shown.join(" | ").toStdString();
  i18n::set_language("en");
  qunsetenv("CALDERIX_YOUTUBE_URL");
}

// Rows fetched in one language read in the other after a switch, each way: an error row is
// composed again from its key, the fetched ids and segment counts stay as they are.
TEST_F(TranscriptDownloaderTest, ErrorRowsFollowASwitchEachWay) {
  qputenv("CALDERIX_YOUTUBE_URL", QByteArray::fromStdString(site.base_url()));
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app));
  for (const char* first : {"vi", "en"}) {
    SCOPED_TRACE(first);
    ASSERT_NO_FATAL_FAILURE(change_language(*app, first));
    click_sidebar(*app, "transcript");
    auto* view = qobject_cast<TranscriptDownloaderView*>(app->current_screen());
    ASSERT_TRUE(view);
    fetch(*view, "https://youtu.be/aaaaaaaaaaa\nhttps://youtu.be/ddddddddddd\nhttps://www.youtube.com/@SomeChannel");
    const char* other = first == std::string("vi") ? "en" : "vi";
    ASSERT_NO_FATAL_FAILURE(change_language(*app, other));
    auto got = rows(*view);
    std::map<QString, QString> by_id(got.begin(), got.end());
    EXPECT_EQ(by_id["ddddddddddd"], "- " + td("errorTranscriptsDisabled"));
    EXPECT_EQ(by_id["https://www.youtube.com/@SomeChannel"], "- " + td("invalidId"));
    EXPECT_EQ(by_id["aaaaaaaaaaa"].count(QLatin1Char('2')), 1) << by_id["aaaaaaaaaaa"].toStdString();
    // The row buttons' tooltips are the same in every language.
    EXPECT_EQ(language_left(app.get(), {}, {"Thu gọn menu", "Mở rộng menu", "Copy content", "Open on YouTube"}), "");
  }
  i18n::set_language("en");
  qunsetenv("CALDERIX_YOUTUBE_URL");
}

}  // namespace
}  // namespace calderix::ui
