// Burned-in export: the ASS script as text, and a real render of a five-second video whose
// path holds a quote, a comma and brackets.
#include "core/media/burn_in.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <limits>
#include <vector>

#include "core/media/media_probe.h"
#include "core/util/error.h"
#include "core/util/process.h"
#include "fakes/test_support.h"
#include "media_fixtures.h"

namespace calderix::media {
namespace {

namespace fs = std::filesystem;
using calderix::testing::TempDir;

RecordPtr rec(double s, double e, std::string text, std::optional<SubtitleStyle> style = std::nullopt) {
  auto r = std::make_shared<SubtitleRecord>();
  r->start = s;
  r->end = e;
  r->text = std::move(text);
  r->style = std::move(style);
  return r;
}

TEST(AssScript, TimesAndColours) {
  const std::vector<std::pair<double, std::string>> times = {
      {65.5, "0:01:05.50"}, {3661.5, "1:01:01.50"}, {0, "0:00:00.00"}, {59.996, "0:00:60.00"}, {7.125, "0:00:07.12"}};
  for (const auto& [t, want] : times) EXPECT_EQ(ass_time(t), want) << t;
  const std::vector<std::pair<std::string, std::string>> colours = {
      {"#ff8800", "&H000088FF"}, {"ff8800", "&H000088FF"}, {"##ff8800", "&H000088FF"}, {"red", "&H00FFFFFF"}, {"", "&H00FFFFFF"}};
  for (const auto& [c, want] : colours) EXPECT_EQ(ass_colour(c), want) << c;
  EXPECT_THROW(ass_colour("#gg0000"), Error);
}

TEST(AssScript, TextEscapes) {
  EXPECT_EQ(ass_text("Two\nlines"), "Two\\Nlines");
  EXPECT_EQ(ass_text("Two\r\nlines"), "Two\\Nlines");
  // The cue's own override blocks are formatting, drawn as such; a lone brace is text.
  EXPECT_EQ(ass_text("{\\i1}not a tag}"), "{\\i1}not a tag\\}");
  // Braces around what is no override tag are text, backslashes kept apart from what
  // follows them by a word joiner so libass draws them.
  EXPECT_EQ(ass_text("{\\bf x}"), "\\{\\\u2060bf x\\}");
}

TEST(AssScript, SubtitleMarkupBecomesOverrides) {
  struct Case {
    const char* text;
    const char* ass;
  } cases[] = {
      {"<i>Italic</i> words", "{\\i1}Italic{\\i0} words"},
      {"<b>B</b><u>U</u><s>S</s><EM>e</EM>", "{\\b1}B{\\b0}{\\u1}U{\\u0}{\\s1}S{\\s0}{\\i1}e{\\i0}"},
      {"<font color=\"#ff8800\">warm</font> rest", "{\\c&H000088FF&}warm{\\c} rest"},
      {"<font color=red>named</font>", "named{\\c}"},
      {"one<br/>two", "one\\Ntwo"},
      {"{\\an8}Top of the screen", "{\\an8}Top of the screen"},
      // An ASS export's formatting stays formatting.
      {"{\\i1}Italic{\\i0} and {\\b1}bold{\\b0}", "{\\i1}Italic{\\i0} and {\\b1}bold{\\b0}"},
      {"{\\an8\\i1}Top{\\i0}\\Nnext", "{\\an8\\i1}Top{\\i0}\\Nnext"},
      // Plain backslashes are drawn as written: libass would read \n and \h in them.
      {"C:\\new\\holder", "C:\\\u2060new\\\u2060holder"},
      {"Open C:\\Users\\Nguyen\\New folder", "Open C:\\\u2060Users\\\u2060Nguyen\\\u2060New folder"},
      {"\\\\server\\Share", "\\\u2060\\\u2060server\\\u2060Share"},
      {"Type \\h or \\N", "Type \\\u2060h or \\\u2060N"},
      {"Ends in \\", "Ends in \\\u2060"},
      // In ASS text (an override block shows it) "\N", "\n" and "\h" are its own breaks
      // and hard spaces.
      {"{\\an8}Line one\\NLine two", "{\\an8}Line one\\NLine two"},
      {"{\\an8}Hard\\hspace, soft\\nbreak, C:\\Temp", "{\\an8}Hard\\hspace, soft\\nbreak, C:\\\u2060Temp"},
      // Braces around code are no override block: the text is no ASS text.
      {"if (x) {\\n return; }", "if (x) \\{\\\u2060n return; \\}"},
      {"5 < 6 and 7 > 3", "5 < 6 and 7 > 3"},
      {"<unknown>kept</unknown>", "<unknown>kept</unknown>"},
      // Character references are drawn as their characters; one the reader kept as written
      // because it would read as a tag is drawn as that text, not as formatting.
      {"Tom &amp; Jerry&hellip; <i>caf&eacute;</i>", "Tom & Jerry\u2026 {\\i1}caf\u00e9{\\i0}"},
      {"&lt;i>not italic&lt;/i>", "<i>not italic</i>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ass_text(c.text), c.ass) << c.text;
  // A cue that places itself has no \pos of the style's position.
  const std::string ass = build_ass(
      {rec(0, 1, "{\\an8}Top"), rec(1, 2, "Bottom"), rec(2, 3, "{\\an8\\i1}Top{\\i0}"), rec(3, 4, "{\\pos(5,6)}Here")},
      1920, 1080);
  EXPECT_NE(ass.find(",Style0,,0,0,0,,{\\an8}Top\n"), std::string::npos) << ass;
  EXPECT_NE(ass.find(",Style1,,0,0,0,,{\\pos(960,918)}Bottom\n"), std::string::npos) << ass;
  EXPECT_NE(ass.find(",Style2,,0,0,0,,{\\an8\\i1}Top{\\i0}\n"), std::string::npos) << ass;
  EXPECT_NE(ass.find(",Style3,,0,0,0,,{\\pos(5,6)}Here\n"), std::string::npos) << ass;
}

// What a preview drawing one style over the cue shows: the characters burn-in draws.
TEST(AssScript, ShownTextIsTheCharactersWithoutTheirFormatting) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Tom &amp; Jerry <i>run</i>", "Tom & Jerry run"},
      {"{\\an8}{\\i1}Line one{\\i0}\\NLine two\\hend", "Line one\nLine two\u00A0end"},
      {"Open C:\\Users\\Nguyen\\New folder", "Open C:\\Users\\Nguyen\\New folder"},
      {"if (x) {\\n return; }", "if (x) {\\n return; }"},
      {"one<br>two\nthree", "one\ntwo\nthree"},
      {"&lt;i&gt; is a tag", "<i> is a tag"},
      {"5 < 6 and 7 > 3", "5 < 6 and 7 > 3"},
      // An ASS soft break is drawn as a space (BurnIn.MarkupIsDrawnAsFormattingNotAsText).
      {"{\\i1}One\\ntwo", "One two"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_text(c.text), c.shown) << c.text;
}

// A time no video holds (a corrupt file's 24-digit hour) is refused with the cue's number,
// never written as a negative time.
TEST(AssScript, ATimePastWhatAVideoHoldsIsRefusedWithItsCue) {
  for (const double far : {3.6e27, 1e300, std::numeric_limits<double>::infinity(), std::nan("")}) {
    try {
      build_ass({rec(0, 1, "fine"), rec(2, 3, "fine"), rec(far, far, "far away")}, 1920, 1080);
      FAIL() << far;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(std::string(e.what()).rfind("Subtitle 3: ", 0), 0u) << e.what();
    }
  }
  // A thousand hours is a time a video can hold.
  const std::string ass = build_ass({rec(3'600'000, 3'600'001, "late")}, 1920, 1080);
  EXPECT_NE(ass.find("Dialogue: 0,1000:00:00.00,1000:00:01.00,"), std::string::npos) << ass;
}

TEST(AssScript, StylesAndEventsPerRecord) {
  SubtitleStyle big;
  big.font_size = 36;
  big.color = "#ff8800";
  big.bold = true;
  big.italic = true;
  big.position_x = 10;
  big.position_y = 5;
  big.font_family = "DejaVu Sans";
  // Unsorted on purpose: lines follow list order.
  const SubtitleList list{rec(5, 6, "Later", big), rec(1, 2.5, "First\nline"), rec(0, 1, "{x}")};
  const std::string ass = build_ass(list, 1920, 1080);
  EXPECT_NE(ass.find("[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"),
            std::string::npos);
  EXPECT_NE(ass.find("Style: Style0,DejaVu Sans,102,&H000088FF,&H000000FF,&H00000000,&H80000000,-1,-1,0,0,100,100,0,0,1,2,1,2,10,10,10,1\n"),
            std::string::npos);
  EXPECT_NE(ass.find("Style: Style1,Arial,68,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,10,10,10,1\n"),
            std::string::npos);
  EXPECT_NE(ass.find("\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                     "Dialogue: 0,0:00:05.00,0:00:06.00,Style0,,0,0,0,,{\\pos(192,54)}Later\n"
                     "Dialogue: 0,0:00:01.00,0:00:02.50,Style1,,0,0,0,,{\\pos(960,918)}First\\Nline\n"
                     "Dialogue: 0,0:00:00.00,0:00:01.00,Style2,,0,0,0,,{\\pos(960,918)}\\{x\\}\n"),
            std::string::npos);
  EXPECT_TRUE(ass.ends_with("\\{x\\}\n"));
  EXPECT_EQ(default_burn_output("/v/clip.mp4"), fs::path("/v/clip_subtitled.mp4"));
}

std::string frame_at(const fs::path& video, double t) {
  return process::run("ffmpeg", {"-v", "error", "-ss", std::to_string(t), "-i", video.string(), "-frames:v", "1", "-f",
                                 "rawvideo", "-pix_fmt", "gray", "-"})
      .out;
}

TEST(BurnIn, RendersIntoACopyWhosePathNeedsNoEscaping) {
  TempDir dir;
  // The run's temporary folder goes inside this test's own, where another test's burn cannot
  // stand beside it.
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  const calderix::testing::ScopedTempFolder scoped_tmp(tmp);
  const fs::path folder = dir / "it's, [odd]: here";
  fs::create_directories(folder);
  const fs::path video = folder / "clip's,[1].mp4";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "color=c=black:s=160x120:r=10:d=5", "-f", "lavfi", "-i",
                                   "sine=frequency=300:sample_rate=8000:duration=5", "-c:v", "libx264", "-pix_fmt",
                                   "yuv420p", "-c:a", "aac", "-shortest", video.string()}));
  SubtitleStyle style;
  style.font_size = 60;
  style.position_y = 40;
  // The second text is all braces: unescaped, ASS would read it as an override block and
  // draw nothing.
  const SubtitleList list{rec(1, 3.5, "HELLO", style), rec(4, 5, "{AB}", style)};
  std::vector<double> progress;
  BurnInRequest req;
  req.video = video;
  req.output = default_burn_output(video);
  req.records = list;
  req.on_progress = [&](double f) { progress.push_back(f); };
  ASSERT_NO_THROW(burn_in(req));
  ASSERT_TRUE(fs::exists(req.output));
  EXPECT_NEAR(probe_duration(req.output).value_or(0), 5.0, 0.3);
  const std::string before = frame_at(video, 2.5), after = frame_at(req.output, 2.5);
  ASSERT_EQ(before.size(), 160u * 120u);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NE(before, after);
  EXPECT_NE(frame_at(video, 4.6), frame_at(req.output, 4.6));
  // Outside the subtitles' times the picture is the input's (black, within encoding noise).
  const std::string early = frame_at(req.output, 0.5);
  int bright = 0;
  for (unsigned char c : early) bright += c > 60;
  EXPECT_EQ(bright, 0);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  // No temporary folder of ours is left behind.
  ASSERT_EQ(fs::temp_directory_path(), tmp);
  for (const auto& e : fs::directory_iterator(tmp))
    EXPECT_EQ(e.path().filename().string().rfind("calderix-burn-", 0), std::string::npos) << e.path();
}

TEST(BurnIn, MarkupIsDrawnAsFormattingNotAsText) {
  TempDir dir;
  // Its script folders go to a temporary folder of its own: the test above looks for
  // leftovers in the system's while this one may be rendering beside it.
  fs::create_directories(dir / "tmp");
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string kept = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{old_tmp != nullptr, kept};
  const fs::path video = dir / "black.mp4";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "color=c=black:s=160x120:r=10:d=2", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", video.string()}));
  auto render = [&](const std::string& text, const SubtitleStyle& style, const char* name) {
    BurnInRequest req;
    req.video = video;
    req.output = dir / name;
    req.records = {rec(0, 2, text, style)};
    burn_in(req);
    return frame_at(req.output, 1.0);
  };
  SubtitleStyle plain;
  plain.font_size = 50;
  SubtitleStyle italic = plain;
  italic.italic = true;
  // Italic tags draw what the italic style draws, and so do an ASS export's overrides.
  const std::string styled = render("HI", italic, "style.mp4");
  EXPECT_EQ(render("<i>HI</i>", plain, "tags.mp4"), styled);
  EXPECT_EQ(render("{\\i1}HI{\\i0}", plain, "ass.mp4"), styled);
  // An ASS soft break "\n" is a space, as the preview shows it (shown_text).
  EXPECT_EQ(render("{\\i1}H\\nI", plain, "soft.mp4"), render("{\\i1}H I", plain, "space.mp4"));
  // {\an8} puts the cue at the top: every bright pixel lies in the upper half.
  const std::string top = render("{\\an8}HI", plain, "top.mp4");
  ASSERT_EQ(top.size(), 160u * 120u);
  int upper = 0, lower = 0;
  for (std::size_t i = 0; i < top.size(); ++i)
    if (static_cast<unsigned char>(top[i]) > 100) (i / 160 < 60 ? upper : lower)++;
  EXPECT_GT(upper, 20);
  EXPECT_EQ(lower, 0);
}

// Every re-export is written beside the last one and replaces it only when finished: a
// cancelled or failed one leaves the old file byte for byte, and no temporary file.
TEST(BurnIn, ACancelledOrFailedReExportKeepsTheLastGoodFile) {
  TempDir dir;
  const fs::path video = dir / "long.mp4";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=20", "-c:v", "libx264", "-preset",
                                   "ultrafast", "-pix_fmt", "yuv420p", video.string()}));
  BurnInRequest req;
  req.video = video;
  req.output = default_burn_output(video);
  req.records = {rec(0, 20, "FIRST")};
  ASSERT_NO_THROW(burn_in(req));
  const std::string good = calderix::testing::read_file(req.output);
  ASSERT_GT(good.size(), 1000u);
  auto only_the_export_is_left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"long.mp4", "long_subtitled.mp4"}));
  };

  CancelToken cancel;
  req.records = {rec(0, 20, "SECOND")};
  req.cancel = &cancel;
  req.on_progress = [&](double) { cancel.cancel(); };
  try {
    burn_in(req);
    ADD_FAILURE() << "not cancelled";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << e.what();
  }
  EXPECT_TRUE(calderix::testing::read_file(req.output) == good) << fs::file_size(req.output) << " bytes";
  only_the_export_is_left();

  // A failing ffmpeg (an input that is no video) leaves it as well.
  req.cancel = nullptr;
  req.on_progress = nullptr;
  calderix::testing::write_file(dir / "broken.mp4", "not a video");
  req.video = dir / "broken.mp4";
  EXPECT_THROW(burn_in(req), Error);
  fs::remove(dir / "broken.mp4");
  EXPECT_TRUE(calderix::testing::read_file(req.output) == good) << fs::file_size(req.output) << " bytes";
  only_the_export_is_left();
}

// The id of a process that has ended (a child that exited and was reaped).
long gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A kill or crash during an export leaves its temporary file beside the export and its work
// folder in the temporary folder: the next export removes those whose lock nobody holds and
// whose names are the studio's, and nothing else. A live writer of another process namespace
// (its pid means nothing here, so it looks gone) holds its lock and keeps its files; a user's
// folder named like the studio's (no lock of ours in it) stays whole. Before, both went: the
// sweep asked kill(pid, 0), and removed any "calderix-burn-<no dash>" folder a day old.
TEST(BurnIn, TheNextExportRemovesWhatKilledExportsLeftAndNothingElse) {
  TempDir dir;
  // A studio started by another test program sweeps the system's temporary folder at its
  // start (and this test sweeps too): the work folders here live in a folder of their own.
  struct OwnTempFolder {
    std::optional<std::string> old;
    explicit OwnTempFolder(const fs::path& p) {
      if (const char* v = std::getenv("TMPDIR")) old = v;
      fs::create_directories(p);
      ::setenv("TMPDIR", p.c_str(), 1);
    }
    ~OwnTempFolder() { old ? ::setenv("TMPDIR", old->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } own_temp(dir / "tmp");
  const fs::path video = dir / "clip.mp4";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=1", "-c:v", "libx264", "-preset",
                                   "ultrafast", "-pix_fmt", "yuv420p", video.string()}));
  const long dead = gone_pid();
  std::vector<int> held;  // locks of "another namespace's" live writers
  auto hold = [&](const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  };
  struct Left {
    std::string name;
    bool locked;  // held by a live writer
    bool goes;
  };
  const std::vector<Left> files = {
      // An older build's name held no lock: in a folder the user chose it may be the user's
      // (".budget.tmp-2024-12.txt"), so it stays even with its process gone.
      {fmt::format(".clip_subtitled.tmp-{}-0.mp4", dead), false, false},
      {fmt::format(".merged.tmp-{}-3.wav", dead), false, false},
      {fmt::format(".clip_subtitled.tmp-{}-0a1b2c3d4e5f.mp4", dead), false, true},
      {fmt::format(".other.tmp-{}-0a1b2c3d4e5f.mp4", dead), true, false},  // a live writer elsewhere
      {".clip_subtitled.tmp-1-0.mp4", false, false},                         // an older build's, running
      {fmt::format("notes.tmp-{}-0.txt", dead), false, false},               // the user's
      {fmt::format(".notes.tmp-{}-0.txt.bak", dead), false, false},
      {fmt::format(".photo.tmp-{}-abc.jpg", dead), false, false},
      {fmt::format(".photo.tmp-{}-0a1b2c3d4e5.jpg", dead), false, false},  // one digit short
  };
  for (const auto& f : files) {
    calderix::testing::write_file(dir / f.name, std::string(4096, 'x'));
    if (f.locked) hold(dir / f.name);
  }
  const fs::path temp = fs::temp_directory_path();
  struct Folder {
    std::string name;
    bool lock_file, locked, goes;
  };
  const std::vector<Folder> folders = {
      {fmt::format("calderix-burn-{}-aB3dE9", dead), true, false, true},       // a killed export's
      {fmt::format("calderix-burn-{}-qW3eR5", dead), true, true, false},       // a live export elsewhere
      {fmt::format("calderix-burn-{}-uSeR01", dead), false, false, false},     // the user's
      {"calderix-burn-notes", false, false, false},                            // the user's, old
      {fmt::format("calderix-burn-{}-aB3dE9x", dead), true, false, false},     // not a name we make
  };
  for (const auto& f : folders) {
    fs::create_directories(temp / f.name);
    calderix::testing::write_file(temp / f.name / "subtitles.ass", "[Script Info]\n");
    if (f.lock_file) calderix::testing::write_file(temp / f.name / ".lock", "");
    if (f.locked) hold(temp / f.name / ".lock");
    fs::last_write_time(temp / f.name, fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  const fs::path dead_subtitles = temp / fmt::format("calderix-subtitles-{}-Zz9yX8", dead);
  fs::create_directories(dead_subtitles);
  calderix::testing::write_file(dead_subtitles / ".lock", "");

  BurnInRequest req;
  req.video = video;
  req.output = default_burn_output(video);
  req.records = {rec(0, 1, "Hi")};
  ASSERT_NO_THROW(burn_in(req));
  EXPECT_TRUE(fs::exists(req.output));
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), !f.goes) << f.name;
  for (const auto& f : folders) {
    EXPECT_EQ(fs::exists(temp / f.name), !f.goes) << f.name;
    if (!f.goes) {
      EXPECT_TRUE(fs::exists(temp / f.name / "subtitles.ass")) << f.name;
    }
  }
  EXPECT_TRUE(fs::exists(dead_subtitles));  // another kind of work folder: left to its own next use
  // What the studio's start does.
  remove_stale_work_folders();
  EXPECT_FALSE(fs::exists(dead_subtitles));
  for (const auto& f : folders) EXPECT_EQ(fs::exists(temp / f.name), !f.goes) << f.name;
  // This export's own work folder is gone too.
  for (const auto& e : fs::directory_iterator(temp))
    EXPECT_FALSE(e.path().filename().string().starts_with(fmt::format("calderix-burn-{}-", ::getpid()))) << e.path();
  for (int fd : held) ::close(fd);
  for (const auto& f : folders) fs::remove_all(temp / f.name);
}

TEST(BurnIn, RefusesToOverwriteTheInputAndReportsFfmpegsError) {
  TempDir dir;
  const fs::path video = dir / "in.mp4";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "color=c=black:s=64x48:r=5:d=1", video.string()}));
  BurnInRequest req;
  req.video = video;
  req.output = dir.path() / "." / "in.mp4";
  req.records = {rec(0, 1, "x")};
  try {
    burn_in(req);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  }
  req.output = dir / "out.nosuchformat";
  try {
    burn_in(req);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Upstream);
    const std::string what = e.what();
    EXPECT_EQ(what.find("ffmpeg version"), std::string::npos) << what;
    EXPECT_NE(what.find("out.nosuchformat"), std::string::npos) << what;
  }
  req.output = dir / "out.mp4";
  req.records = {rec(0, 1, "x", SubtitleStyle{24, "Arial", "#zzzzzz"})};
  EXPECT_THROW(burn_in(req), Error);
  EXPECT_FALSE(fs::exists(req.output));
}

}  // namespace
}  // namespace calderix::media
