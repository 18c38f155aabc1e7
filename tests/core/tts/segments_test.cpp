#include "core/tts/segments.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/tts/segment_merge.h"
#include "fakes/test_support.h"

namespace calderix::tts {
namespace {

using calderix::testing::TempDir;

TEST(SrtTime, ParseReadsHoursOfAnyLengthAndShortFractions) {
  struct Case {
    const char* text;
    long long ms;
  } cases[] = {
      {"00:01:02,500", 62'500},
      {"00:01:02.500", 62'500},
      {"01:02:03,456 --> 01:02:04,000", 3'723'456},
      {"0:01:02,500", 62'500},          // one digit of hours, as many players write them
      {"100:00:00,000", 360'000'000},  // three digits of hours
      {"1000:00:00,000", 3'600'000'000},  // four digits of hours, as the studio reads them
      {"00:1:02,500", 62'500},         // one digit of minutes, as the studio reads them
      {"0:0:5,000", 5'000},
      {"00:00:05", 5'000},             // no fraction
      {"00:00:01,5009", 1'500},        // a decimal fraction: digits past milliseconds cut off
      {"00:01:02,50", 62'500},  // two digits of fraction: 50 hundredths
      {"00:00:03,5", 3'500},    // one digit: 5 tenths
      {"00:00:03.05", 3'050},
      {" 00:01:02,500", 0},  // must begin with the time
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_srt_time(c.text), c.ms) << c.text;
}

TEST(SrtTime, FormatCutsFractionsAndWidensHours) {
  struct Case {
    double ms;
    const char* text;
  } cases[] = {
      {3'723'456.7, "01:02:03,456"},
      {360'000'000, "100:00:00,000"},
      {999.99, "00:00:00,999"},
      {0, "00:00:00,000"},
      {-5, "00:00:00,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time_srt(c.ms), c.text) << c.ms;
  // A corrupt file's times must not crash the writer.
  EXPECT_EQ(format_time_srt(std::nan("")), "00:00:00,000");
  EXPECT_EQ(format_time_srt(std::numeric_limits<double>::infinity()), "00:00:00,000");
  EXPECT_FALSE(format_time_srt(1e300).empty());
}

TEST(ParseSrt, ReadsCuesStripsTagsAndJoinsLines) {
  const auto segs = parse_srt(
      "1\n00:00:01,000 --> 00:00:02,500\n<i>Hello</i> <b>there</b>\n\n"
      "2\n00:00:03.000-->00:00:04.000\nfirst line\nsecond line\n");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].id, 1);
  EXPECT_EQ(segs[0].text, "Hello there");
  EXPECT_DOUBLE_EQ(segs[0].start_time, 1000);
  EXPECT_DOUBLE_EQ(segs[0].end_time, 2500);
  EXPECT_EQ(segs[0].gender, "male");
  EXPECT_EQ(segs[0].style, "");
  EXPECT_EQ(segs[0].status, SegmentStatus::Idle);
  EXPECT_EQ(segs[1].text, "first line second line");
  EXPECT_DOUBLE_EQ(segs[1].start_time, 3000);
  EXPECT_DOUBLE_EQ(segs[1].duration_seconds(), 1.0);
}

TEST(ParseSrt, SkippedBlocksLeaveGapsInIds) {
  const auto segs = parse_srt(
      "1\n00:00:01,000 --> 00:00:02,000\nOne\n\n"
      "2\n00:00:02,000 --> 00:00:03,000\n\n"  // no text line
      "3\n00:00:03,000 --> 00:00:04,000\nThree\n\n"
      "4\n0:00:04,000 --> 0:00:05,000\nOne-digit hours\n\n"
      "just some words\n");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].id, 1);
  EXPECT_EQ(segs[1].id, 3);
  EXPECT_EQ(segs[1].text, "Three");
  EXPECT_EQ(segs[2].id, 4);
  EXPECT_DOUBLE_EQ(segs[2].start_time, 4'000);
  EXPECT_DOUBLE_EQ(segs[2].end_time, 5'000);
}

TEST(ParseSrt, RealWorldFileShapes) {
  // A byte-order mark, CRLF line ends, runs of blank lines, a cue without its number and a
  // tag that carries attributes.
  const std::string content =
      "\xEF\xBB\xBF" "1\r\n00:00:00,000 --> 00:00:01,000\r\nXin ch\xC3\xA0o\r\n\r\n\r\n\r\n"
      "00:00:01,500 --> 00:00:02,000\r\n<font color=\"#fff\">No number</font>\r\n\r\n"
      "3\r\n00:00:02,000 --> 00:00:03,000 X1:10 X2:20\r\nLast\r\n";
  const auto segs = parse_srt(content);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].text, "Xin ch\xC3\xA0o");
  EXPECT_EQ(segs[1].id, 2);
  EXPECT_EQ(segs[1].text, "No number");
  EXPECT_DOUBLE_EQ(segs[1].start_time, 1500);
  EXPECT_EQ(segs[2].text, "Last");
  EXPECT_DOUBLE_EQ(segs[2].end_time, 3000);
  EXPECT_TRUE(parse_srt("").empty());
  EXPECT_TRUE(parse_srt("no cues at all\n\nreally").empty());
}

TEST(ParseSrt, WhiteSpaceOnlyLineSeparatesCues) {
  // Editors leave blanks or a tab on the line between cues; joining the cues would speak the
  // second one's number and time line.
  for (const char* sep : {" ", "\t", " \t  ", "\r", " \n\t\n"}) {
    const auto segs = parse_srt(std::string("1\n00:00:01,000 --> 00:00:02,000\nA\n") + sep +
                                "\n2\n00:00:03,000 --> 00:00:04,000\nB");
    ASSERT_EQ(segs.size(), 2u) << '"' << sep << '"';
    EXPECT_EQ(segs[0].text, "A");
    EXPECT_EQ(segs[1].id, 2);
    EXPECT_EQ(segs[1].text, "B");
    EXPECT_DOUBLE_EQ(segs[1].start_time, 3'000);
  }
}

TEST(ParseSrt, AssOverrideTagsAreNotSpoken) {
  const auto segs = parse_srt(
      "1\n00:00:01,000 --> 00:00:02,000\n{\\an8}Top of the screen\n\n"
      "2\n00:00:03,000 --> 00:00:04,000\nSay {\\i1}this{\\i0} softly\n\n"
      "3\n00:00:05,000 --> 00:00:06,000\n{\\pos(10,20)\\c&H00FF00&}<i>Both</i> kinds\n\n"
      "4\n00:00:07,000 --> 00:00:08,000\nSet {braces} stay\n");
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].text, "Top of the screen");
  EXPECT_EQ(segs[1].text, "Say this softly");
  EXPECT_EQ(segs[2].text, "Both kinds");
  EXPECT_EQ(segs[3].text, "Set {braces} stay");
}

// Cues of tags alone have nothing to voice: no segment (a gap in the ids), never an empty text.
TEST(ParseSrt, CuesOfTagsAloneAreNoSegment) {
  const auto segs = parse_srt(
      "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n"
      "2\n00:00:02,000 --> 00:00:03,000\n<i></i>\n\n"
      "3\n00:00:03,000 --> 00:00:04,000\n{\\an8}\n\n"
      "4\n00:00:04,000 --> 00:00:05,000\n{\\an8}<b> </b>\n<i>\xC2\xA0</i>\n\n"
      "5\n00:00:05,000 --> 00:00:06,000\n<br>\n\n"
      "6\n00:00:06,000 --> 00:00:07,000\n{\\an8}<i>Last</i>\n");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].id, 1);
  EXPECT_EQ(segs[1].id, 6);
  EXPECT_EQ(segs[1].text, "Last");
}

// A backslash in an SRT is text: a plain import and the speech side's Save SRT write every
// single-line cue back byte for byte (an ASS cue loses its override blocks to voicing, as
// any tag does).
TEST(ExportSrt, AnImportWritesBackslashesAsWritten) {
  const std::vector<std::string> texts = {
      "Open C:\\Users\\Nguyen\\Desktop\\New folder",
      "\\\\server\\Share\\Notes",
      "printf(\"Hello\\n\"); return 0;",
      "if (done) {\\n return; }",
      "Saved in C:\\Temp\\",
      "Type \\h or \\N literally",
      "D:\\Nightly\\Builds\\hotfix\\new",
  };
  std::string file;
  for (std::size_t i = 0; i < texts.size(); ++i)
    file += fmt::format("{}\n00:00:{:02d},000 --> 00:00:{:02d},500\n{}\n\n", i + 1, i, i, texts[i]);
  TempDir dir;
  calderix::testing::write_file(dir / "in.srt", file);
  const auto segs = parse_subtitle_file(dir / "in.srt");
  ASSERT_EQ(segs.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(segs[i].text, texts[i]);
  export_srt(segs, dir / "out.srt");
  EXPECT_EQ(calderix::testing::read_file(dir / "out.srt"), file);
  // In ASS text the breaks and hard spaces are blanks between words.
  const auto ass = parse_srt("1\n00:00:01,000 --> 00:00:02,000\n{\\an8}Line one\\NLine two\\hend\n");
  ASSERT_EQ(ass.size(), 1u);
  EXPECT_EQ(ass[0].text, "Line one Line two end");
}

TEST(ParseJson, TimeUnitIsDecidedFromHowLongCuesLast) {
  struct Case {
    const char* start;
    const char* end;
    double start_ms;
    double end_ms;
  } cases[] = {
      {"1.5", "3", 1'500, 3'000},
      {"1500", "20000", 1'500, 20'000},
      {"1500000", "2000000", 1'500, 2'000},
      {"9000", "10001", 9'000, 10'001},
      {"9000", "10000", 9'000, 10'000},  // a 1,000 ms cue, not a 1,000 s one
      {"10795", "10799", 10'795'000, 10'799'000},  // near the end of three hours, in seconds
  };
  for (const auto& c : cases) {
    const auto segs = parse_json_subtitles(
        std::string("[{\"text\": \"x\", \"start\": ") + c.start + ", \"end\": " + c.end + "}]");
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_DOUBLE_EQ(segs[0].start_time, c.start_ms) << c.start;
    EXPECT_DOUBLE_EQ(segs[0].end_time, c.end_ms) << c.end;
  }
  // One unit for the whole file: a file in milliseconds whose early times are small must
  // not read them as seconds (which put later cues before earlier ones).
  const auto ms_file = parse_json_subtitles(R"([
    {"text": "a", "start": 0, "end": 2500},
    {"text": "b", "start": 3000, "end": 9500},
    {"text": "c", "start": 10200, "end": 11000}
  ])");
  ASSERT_EQ(ms_file.size(), 3u);
  EXPECT_DOUBLE_EQ(ms_file[0].end_time, 2'500);
  EXPECT_DOUBLE_EQ(ms_file[1].start_time, 3'000);
  EXPECT_DOUBLE_EQ(ms_file[1].end_time, 9'500);
  EXPECT_DOUBLE_EQ(ms_file[2].start_time, 10'200);
  for (const auto& merged : merge_subtitles(ms_file, MergeStrategy::SMART))
    EXPECT_LE(merged.start_time, merged.end_time) << merged.text;
  const auto us_file = parse_json_subtitles(R"([
    {"text": "a", "start": 500000, "end": 900000},
    {"text": "b", "start": 1000000, "end": 1500000}
  ])");
  EXPECT_DOUBLE_EQ(us_file[0].start_time, 500);
  EXPECT_DOUBLE_EQ(us_file[1].end_time, 1'500);
  const auto s_file = parse_json_subtitles(R"([
    {"text": "a", "start": 0.5, "end": 1}, {"text": "b", "start": 9000, "end": 10000}
  ])");
  EXPECT_DOUBLE_EQ(s_file[0].start_time, 500);
  EXPECT_DOUBLE_EQ(s_file[1].end_time, 10'000'000);
  // A three-hour file in seconds stays in seconds, whatever its largest time.
  std::string long_file = "[";
  for (int i = 0; i < 2700; ++i)
    long_file += fmt::format("{}{{\"text\": \"t{}\", \"start\": {}, \"end\": {}}}", i ? "," : "", i, i * 4.0,
                             i * 4.0 + 2.5);
  const auto hours = parse_json_subtitles(long_file + "]");
  ASSERT_EQ(hours.size(), 2700u);
  EXPECT_DOUBLE_EQ(hours[1].start_time, 4'000);
  EXPECT_DOUBLE_EQ(hours.back().end_time, 10'798'500);
  // Without ends, how far apart the cues start decides.
  const auto starts = parse_json_subtitles(R"([{"text": "a", "start": 2}, {"text": "b", "start": 5}])");
  EXPECT_DOUBLE_EQ(starts[1].start_time, 5'000);
  // Skipped elements have no say in the unit.
  const auto skipped = parse_json_subtitles(R"([
    {"text": " ", "start": 50000}, "junk", {"text": "a", "start": 1, "end": 2}
  ])");
  EXPECT_DOUBLE_EQ(skipped[0].start_time, 1'000);

  const auto no_times = parse_json_subtitles(R"([{"text": "x"}])");
  EXPECT_DOUBLE_EQ(no_times[0].start_time, 0);
  EXPECT_DOUBLE_EQ(no_times[0].end_time, 1'500);  // as long as its one word takes
}

// Layouts that real tools write, each read in its own unit.
TEST(ParseJson, TimeUnitIsDecidedFromTheWholeFile) {
  struct Layout {
    const char* what;
    std::string json;
    std::size_t probe;  // the cue checked
    double start_ms, end_ms;
  };
  auto file = [](int n, auto&& cue) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + cue(i);
    return out + "]";
  };
  auto cue = [](const std::string& start, const std::string& end) {
    return "{\"text\": \"w\", \"start\": " + start + ", \"end\": " + end + "}";
  };
  const std::vector<Layout> layouts = {
      // Word timings in milliseconds: 80 ms words, 100 ms apart, over ten minutes.
      {"word-level milliseconds", file(6000, [&](int i) { return cue(std::to_string(1000 + i * 100), std::to_string(1080 + i * 100)); }),
       0, 1'000, 1'080},
      // A typical cue of 120 in whole numbers: a 120 ms word, since no spoken cue lasts
      // two minutes (with a fraction anywhere, seconds: below).
      {"120 ms words in whole numbers", file(60, [&](int i) { return cue(std::to_string(i * 120), std::to_string(i * 120 + 120)); }),
       1, 120, 240},
      // Word timings of short clips in milliseconds: 120-450 ms words over 5 s, 30 s and
      // ten minutes, and a clip of one word.
      {"5 s of millisecond words", file(16, [&](int i) { return cue(std::to_string(i * 310), std::to_string(i * 310 + 120 + i * 20)); }),
       15, 4'650, 5'070},
      {"30 s of millisecond words", file(98, [&](int i) { return cue(std::to_string(i * 306), std::to_string(i * 306 + 120 + (i * 37) % 330)); }),
       97, 29'682, 29'802 + (97 * 37) % 330},
      {"10 min of millisecond words", file(2000, [&](int i) { return cue(std::to_string(i * 300), std::to_string(i * 300 + 120 + (i * 53) % 330)); }),
       1999, 599'700, 599'820 + (1999 * 53) % 330},
      {"one millisecond word", file(1, [&](int) { return cue("1200", "1600"); }), 0, 1'200, 1'600},
      // Whole seconds of long videos: 4 s lines over two hours, and over eleven.
      {"two hours of whole seconds", file(1800, [&](int i) { return cue(std::to_string(i * 4), std::to_string(i * 4 + 3)); }),
       1799, 7'196'000, 7'199'000},
      {"eleven hours of whole seconds", file(2000, [&](int i) { return cue(std::to_string(i * 19), std::to_string(i * 19 + 6)); }),
       1999, 37'981'000, 37'987'000},
      // The same words in fractional seconds.
      {"30 s of words in seconds", file(98, [&](int i) { return cue(fmt::format("{:.3f}", i * 0.306), fmt::format("{:.3f}", i * 0.306 + 0.12)); }),
       97, 29'682, 29'802},
      // Cues of two minutes hold what two minutes hold (a one-letter text over 120 units
      // reads as 120 ms, fraction or not: below).
      {"120 s cues in seconds with fractions",
       file(60, [&](int i) {
         return "{\"text\": \"[Background music plays]\", \"start\": " + std::to_string(i * 120) + ".5, \"end\": " +
                std::to_string(i * 120 + 120) + "}";
       }),
       1, 120'500, 240'000},
      // Sentence cues in milliseconds of a short clip.
      {"sentence milliseconds", file(5, [&](int i) { return cue(std::to_string(i * 3000), std::to_string(i * 3000 + 2400)); }),
       1, 3'000, 5'400},
      // Speech in microseconds.
      {"microseconds", file(5, [&](int i) { return cue(std::to_string(i * 3'000'000), std::to_string(i * 3'000'000 + 2'400'000)); }),
       1, 3'000, 5'400},
      // Three hours in whole seconds, three-second cues.
      {"three hours of whole seconds", file(3600, [&](int i) { return cue(std::to_string(i * 3), std::to_string(i * 3 + 2)); }),
       3599, 10'797'000, 10'799'000},
  };
  for (const auto& l : layouts) {
    const auto segs = parse_json_subtitles(l.json);
    ASSERT_GT(segs.size(), l.probe) << l.what;
    EXPECT_DOUBLE_EQ(segs[l.probe].start_time, l.start_ms) << l.what;
    EXPECT_DOUBLE_EQ(segs[l.probe].end_time, l.end_ms) << l.what;
  }
}

// The unit is the one in which the file reads as speech: each shape written in seconds and
// in milliseconds must come back at the same times.
namespace unit_table {

struct Cue {
  std::string text;
  double start;  // seconds
  std::optional<double> end;
};

struct Shape {
  std::string what;
  std::vector<Cue> cues;
  bool ms_fractions = false;  // written in milliseconds with fractions (1234.5)
};

const char* const kWords[] = {"so", "today", "we", "are", "going", "to", "look", "at", "the", "light", "and", "how",
                              "a", "camera", "sees", "it", "when", "you", "move", "outside"};

std::string prose(std::size_t chars, int seed) {
  static const char* const sentences[] = {
      "The morning light falls across the valley and the river turns to silver.",
      "We packed the camera, two lenses and a thermos of coffee before dawn.",
      "Nobody expected the fog to lift so quickly, but it did.",
      "Here is the trick: keep the horizon low and let the sky do the work.",
      "By noon the shadows were short and the colours had gone flat."};
  std::string out;
  for (int i = seed; out.size() < chars; ++i) out += std::string(out.empty() ? "" : " ") + sentences[i % 5];
  return out.substr(0, chars);
}

std::vector<Cue> words(double seconds) {
  std::vector<Cue> out;
  double t = 0.32;
  for (int i = 0; t < seconds; ++i) {
    const double length = 0.12 + (i * 37 % 330) / 1000.0;
    out.push_back({kWords[i % 20], t, t + length});
    t += length + (i % 4 == 0 ? 0.09 : 0.0);
  }
  return out;
}

std::vector<Cue> sentences(int n, double first) {
  std::vector<Cue> out;
  double t = first;
  for (int i = 0; i < n; ++i) {
    const double length = 1.75 + (i * 613 % 4250) / 1000.0;  // 1.75 to 6 s
    out.push_back({prose(static_cast<std::size_t>(length * 13), i), t, t + length});
    t += length + 0.375;
  }
  return out;
}

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  out.push_back({"word-level, 5 s", words(5)});
  out.push_back({"word-level, 30 s", words(30)});
  out.push_back({"word-level, 2 h", words(7200)});
  out.push_back({"sentence-level with fractions", sentences(40, 1.25)});
  std::vector<Cue> paragraphs;  // 35-60 s each over 30 minutes, in whole seconds
  for (int t = 3, i = 0; t < 1800; ++i) {
    const int length = 35 + i * 7 % 26;
    paragraphs.push_back({prose(static_cast<std::size_t>(length * 14), i), double(t), double(t + length)});
    t += length + 1;
  }
  out.push_back({"paragraphs of 35-60 s over 30 minutes", paragraphs});
  std::vector<Cue> lines_32;
  for (int i = 0; i < 40; ++i) lines_32.push_back({prose(400, i), i * 33.0, i * 33.0 + 32});
  out.push_back({"32 s lines", lines_32});
  out.push_back({"one 45 s narration cue", {{prose(700, 1), 0, 45}}});
  out.push_back({"one short 45 s cue", {{"Welcome back to the channel", 12, 57}}});
  out.push_back({"one 120 s narration cue", {{prose(1650, 2), 0, 120}}});
  out.push_back({"one 120 s music cue", {{"[Music]", 5, 125}}});
  std::vector<Cue> chapters;  // starts only, one every 45 s
  for (int i = 0; i < 24; ++i) chapters.push_back({fmt::format("Chapter {}: {}", i + 1, kWords[i % 20]), i * 45.0, {}});
  out.push_back({"chapter list, starts only, every 45 s", chapters});
  std::vector<Cue> short_chapters;
  for (int i = 0; i < 6; ++i) short_chapters.push_back({i ? "Part " + std::to_string(i) : "Intro", i * 45.0, {}});
  out.push_back({"short chapter titles, starts only, every 45 s", short_chapters});
  auto sentinel = sentences(45, 0.5);  // three minutes whose last end stands for "to the end"
  sentinel.back().end = 99999;
  out.push_back({"three minutes with a sentinel end of 99999", sentinel});
  std::vector<Cue> whole_sentinel;  // the same in whole seconds
  for (int i = 0; i < 45; ++i) whole_sentinel.push_back({prose(45, i), i * 4.0, i * 4.0 + 3});
  whole_sentinel.back().end = 99999;
  out.push_back({"three minutes of whole seconds with a sentinel end of 99999", whole_sentinel});
  std::vector<Cue> parts;  // a two-hour film's chapters, each held its ten minutes
  for (int i = 0; i < 12; ++i) parts.push_back({"Part " + std::to_string(i + 1), i * 600.0, i * 600.0 + 600});
  out.push_back({"12 chapter cues \"Part N\" of 600 s", parts});
  // Chapters too short to read in the smaller unit stay chapters.
  std::vector<Cue> long_parts;
  for (int i = 0; i < 8; ++i) long_parts.push_back({"Chapter " + std::to_string(i + 1) + ": The Road", i * 1200.0, i * 1200.0 + 1200});
  out.push_back({"8 chapters of 20 minutes", long_parts});
  std::vector<Cue> named_chapters;
  for (const char* t : {"Introduction", "Background", "The Method", "Results", "Discussion", "Questions"})
    named_chapters.push_back({t, static_cast<double>(named_chapters.size()) * 600.0, {}});
  out.push_back({"named chapters every 10 minutes, starts only", named_chapters});
  std::vector<Cue> music;  // a music video: a note shown while each piece plays
  for (int i = 0, t = 2; i < 10; ++i) {
    const int length = 45 + i % 6;
    music.push_back({"\u266A", double(t), double(t + length)});
    t += length + 3;
  }
  out.push_back({"music notes held 45-50 s", music});
  out.push_back({"one music note held 47 s", {{"\u266A", 3, 50}}});
  std::vector<Cue> steps;  // a tutorial whose lines mostly name their step: captions, not chapters
  for (int i = 0; i < 10; ++i) {
    const double t = 1 + i * 3.5;
    steps.push_back({i % 5 < 3 ? fmt::format("Step {} {}", i + 1, prose(14, i)) : prose(30, i), t, t + 2.5 + i % 3 * 0.25});
  }
  out.push_back({"captions of numbered steps", steps});
  std::vector<Cue> lyrics;  // a short clip's sung lines, each between notes
  for (int i = 0; i < 5; ++i) lyrics.push_back({"\u266A " + prose(24, i) + " \u266A", 0.5 + i * 3.0, 3.0 + i * 3.0});
  out.push_back({"sung lines between notes", lyrics});
  out.push_back({"one sound held 3 s", {{"[Music]", 0, 3}}});
  // A short video's title captions: every line names a number, none ends a sentence. Held
  // 2-3 s each they are no chapters of 40 minutes.
  out.push_back({"title captions of a 16 s short",
                 {{"5 Tips for Better Photos", 0, 2.5}, {"Tip 1: Use natural light", 2.5, 5.5}, {"Tip 2: Shoot in RAW", 5.5, 8.2},
                  {"Tip 3: Mind the horizon", 8.2, 11}, {"Tip 4: Get closer", 11, 13.4}, {"Tip 5: Edit lightly", 13.4, 16}}});
  std::vector<Cue> days;  // a travel montage
  for (int i = 0; i < 7; ++i) days.push_back({"Day " + std::to_string(i + 1), i * 2.0, i * 2.0 + 1.8});
  out.push_back({"day titles of 1.8 s", days});
  out.push_back({"one title card of 3 s", {{"Top 5 Tips", 0, 3}}});
  out.push_back({"titles between short sounds", {{"[Music]", 0, 0.8}, {"Day 1", 0.8, 2.5}, {"Day 2", 2.5, 4.2}, {"[Music]", 4.2, 5}}});
  std::vector<Cue> clip_starts;  // a 20 s clip's captions, starts only
  for (int i = 0; i < 7; ++i) clip_starts.push_back({prose(26, i), i * 3.0, {}});
  out.push_back({"a 20 s clip's captions, starts only", clip_starts});
  out.push_back({"one word of 260 ms", {{"Hello", 1.5, 1.76}}});
  out.push_back({"one lower-case word of 260 ms", {{"okay", 0, 0.26}}});
  // Short word-level files as speech tools write them: words or word groups whose ends
  // equal their starts, or starts alone, or real ends. Read in the wrong unit a handful of
  // words would last hours, or a short clip's words stand minutes apart.
  enum class Ends { Zero, None, Real };
  // No word of one letter: such a word alone can tip the reading today.
  static const char* const kSaid[] = {"so", "today", "we", "are", "going", "to", "look", "at", "how", "the",
                                      "camera", "sees", "light", "when", "you", "move", "it", "outside", "and", "why"};
  auto spoken = [](int n, double step, double jitter, int words_per_cue, Ends ends, bool title_case = false) {
    std::vector<Cue> out;
    double t = 0.24;
    for (int i = 0; i < n; ++i) {
      std::string txt;
      for (int w = 0; w < words_per_cue + (words_per_cue > 1 ? i % 2 : 0); ++w)
        txt += std::string(w ? " " : "") + kSaid[(i * 3 + w) % std::size(kSaid)];
      if (i == 0 || title_case) txt[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(txt[0])));
      const double gap = step + jitter * ((i * 7) % 5) / 4.0;
      std::optional<double> end = t;
      if (ends == Ends::None) end.reset();
      else if (ends == Ends::Real) end = t + gap * 0.8;
      out.push_back({txt, std::round(t * 1000) / 1000, end ? std::optional<double>(std::round(*end * 1000) / 1000) : std::nullopt});
      t += gap;
    }
    return out;
  };
  for (const auto& [what, ends] : {std::pair{"ends equal to starts", Ends::Zero}, std::pair{"starts only", Ends::None},
                                   std::pair{"real ends", Ends::Real}}) {
    out.push_back({fmt::format("50 words 400 ms apart, {}", what), spoken(50, 0.4, 0, 1, ends)});
    out.push_back({fmt::format("18 words 450 ms apart, {}", what), spoken(18, 0.45, 0, 1, ends)});
    out.push_back({fmt::format("a 30 s short of 25 word groups 1.0-1.4 s apart, {}", what),
                   spoken(25, 1.0, 0.4, 2, ends)});
  }
  // Words in title case might each be a title held until the next; in seconds these two
  // minutes would run 33 hours, past the longest media.
  out.push_back({"two minutes of title-case words 400 ms apart, ends equal to starts", spoken(300, 0.4, 0, 1, Ends::Zero, true)});
  // As many shorts tools write them: 40 words in title case 350 ms apart, 14 s. In seconds
  // they would run under four hours, so only how the words read decides.
  for (const auto& [what, ends] : {std::pair{"ends equal to starts", Ends::Zero}, std::pair{"starts only", Ends::None}})
    out.push_back({fmt::format("40 title-case words 350 ms apart, {}", what), spoken(40, 0.35, 0, 1, ends, true)});
  Shape fractions{"sentence-level with millisecond fractions", sentences(30, 0.0)};
  fractions.ms_fractions = true;
  out.push_back(fractions);
  Shape word_fractions{"word-level with millisecond fractions", words(20)};
  word_fractions.ms_fractions = true;
  out.push_back(word_fractions);
  return out;
}

// The value as a file would hold it: whole numbers without a fraction.
nlohmann::ordered_json number(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<long long>(v);
  return v;
}

std::string file_of(const Shape& shape, bool in_ms) {
  auto arr = nlohmann::ordered_json::array();
  for (const Cue& c : shape.cues) {
    auto to_unit = [&](double s) {
      if (!in_ms) return number(std::round(s * 1000) / 1000);
      const double ms = std::round(s * 1000);
      return number(shape.ms_fractions ? ms + 0.5 : ms);
    };
    nlohmann::ordered_json o{{"text", c.text}, {"start", to_unit(c.start)}};
    if (c.end) o["end"] = *c.end == 99999 ? (in_ms ? number(99'999'999) : number(99999)) : to_unit(*c.end);
    arr.push_back(std::move(o));
  }
  return arr.dump();
}

}  // namespace unit_table

TEST(ParseJson, TimeUnitIsTheOneInWhichTheFileReadsAsSpeech) {
  for (const auto& shape : unit_table::shapes()) {
    for (const bool in_ms : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, in {}", shape.what, in_ms ? "milliseconds" : "seconds"));
      const auto segs = parse_json_subtitles(unit_table::file_of(shape, in_ms));
      ASSERT_EQ(segs.size(), shape.cues.size());
      // The first, middle and last cue (the last holds the sentinel where there is one).
      for (const std::size_t i : {std::size_t{0}, segs.size() / 2, segs.size() - 1}) {
        const auto& want = shape.cues[i];
        const double extra = in_ms && shape.ms_fractions ? 0.5 : 0.0;
        EXPECT_NEAR(segs[i].start_time, std::round(want.start * 1000) + extra, 1e-6) << "cue " << i;
        // Without an end a cue lasts until the next starts (the last as long as its words take).
        if (!want.end && i + 1 < segs.size() && segs[i + 1].start_time > segs[i].start_time)
          EXPECT_DOUBLE_EQ(segs[i].end_time, segs[i + 1].start_time) << "cue " << i;
        else if (!want.end) EXPECT_GT(segs[i].end_time, segs[i].start_time) << "cue " << i;
        else if (*want.end == 99999) EXPECT_DOUBLE_EQ(segs[i].end_time, in_ms ? 99'999'999 : 99'999'000) << "cue " << i;
        else EXPECT_NEAR(segs[i].end_time, std::round(*want.end * 1000) + extra, 1e-6) << "cue " << i;
      }
    }
  }
}

// Where the file reads as speech in two units the reading says so, for the screen to show.
TEST(ParseJson, AReadingSaysWhetherAnotherUnitReadsAsWell) {
  struct Case {
    const char* what;
    const char* json;
    double to_ms;
    bool open;
  } cases[] = {
      {"titles 600 apart, starts only", R"([{"text": "Introduction", "start": 0}, {"text": "The Method", "start": 600},
        {"text": "Results", "start": 1200}, {"text": "Questions", "start": 1800}])", 1000, true},
      {"words 400 apart, ends equal to starts", R"([{"text": "so", "start": 0, "end": 0}, {"text": "today", "start": 400, "end": 400},
        {"text": "we", "start": 800, "end": 800}, {"text": "look", "start": 1200, "end": 1200}])", 1, false},
      {"sentences in seconds", R"([{"text": "The light falls across the valley.", "start": 0.5, "end": 3.2},
        {"text": "We packed the camera before dawn.", "start": 3.6, "end": 6.1}])", 1000, false},
  };
  for (const auto& c : cases) {
    TimeReading reading;
    parse_json_subtitles(c.json, &reading);
    EXPECT_DOUBLE_EQ(reading.to_ms, c.to_ms) << c.what;
    EXPECT_EQ(reading.open, c.open) << c.what;
  }
  // Rare layouts are read right, or the reading says it is open: named chapters held their
  // ten minutes (or 0.6 s of words said in a row), and a speech tool's 100 ns ticks (a tenth
  // of the microseconds, both read as speech).
  std::string chapters = "[", ticks = "[";
  const char* const titles[] = {"Introduction", "Background", "The Method", "Results", "Discussion", "Questions"};
  for (int i = 0; i < 6; ++i)
    chapters += fmt::format("{}{{\"text\": \"{}\", \"start\": {}, \"end\": {}}}", i ? "," : "", titles[i], i * 600, i * 600 + 600);
  for (int i = 0; i < 40; ++i)  // words of 0.3 s, 0.45 s apart, as Offset and Duration in ticks
    ticks += fmt::format("{}{{\"text\": \"{}\", \"start\": {}, \"end\": {}}}", i ? "," : "",
                         unit_table::kWords[i % 20], 2'400'000 + i * 4'500'000LL, 2'400'000 + i * 4'500'000LL + 3'000'000);
  // A podcast's chapters in sentence case, starts only (or 2.3 s of fast speech).
  const std::string podcast = R"([{"start": 0, "text": "Intro"}, {"start": 95, "text": "Meet the guest"},
    {"start": 610, "text": "Cameras on a budget"}, {"start": 1450, "text": "Listener questions"}, {"start": 2300, "text": "Wrap up"}])";
  // The same with their ends (or 3.1 s of fast speech).
  const std::string podcast_ends = R"([{"start": 0, "end": 95, "text": "Intro"}, {"start": 95, "end": 410, "text": "Meet the guest"},
    {"start": 410, "end": 1450, "text": "Cameras on a budget"}, {"start": 1450, "end": 2300, "text": "Listener questions"},
    {"start": 2300, "end": 3100, "text": "Wrap up"}])";
  for (const auto& [what, json, to_ms, last_ms] :
       {std::tuple{"named chapters of 600 s", chapters + "]", 1000.0, 3'600'000.0},
        std::tuple{"words in 100 ns ticks", ticks + "]", 0.0001, 18'090.0},
        std::tuple{"podcast chapters in sentence case, starts only", podcast, 1000.0, 2'300'000.0},
        std::tuple{"podcast chapters in sentence case, with ends", podcast_ends, 1000.0, 3'100'000.0}}) {
    TimeReading reading;
    const auto segs = parse_json_subtitles(json, &reading);
    EXPECT_TRUE(reading.to_ms == to_ms || reading.open) << what << ": read as " << reading.to_ms;
    if (reading.to_ms == to_ms) {
      EXPECT_NEAR(std::max(segs.back().start_time, segs.back().end_time), last_ms, 1e-6) << what;
    }
  }
  // An SRT file's times say their unit.
  TempDir dir;
  calderix::testing::write_file(dir / "a.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  TimeReading reading{1000, true};
  parse_subtitle_file(dir / "a.srt", &reading);
  EXPECT_FALSE(reading.open);
}

// A cue without an end lasts until the next cue starts, and the last one for as long as its
// words take (never a negative length, which merging would fold into its neighbours).
TEST(ParseJson, ACueWithoutAnEndEndsWhereTheNextStarts) {
  struct Case {
    const char* what;
    const char* json;
    std::vector<double> ends_ms;
  } cases[] = {
      {"sentences in seconds, no ends", R"([{"text": "The light falls across the valley.", "start": 1.0},
        {"text": "We packed the camera before dawn.", "start": 3.3}, {"text": "Nobody said a word on the way up.", "start": 5.8}])",
       {3300, 5800, 5800 + 3200}},
      {"one end given among them", R"([{"text": "The light falls across the valley.", "start": 1.0},
        {"text": "We packed the camera before dawn.", "start": 3.3, "end": 5.0}, {"text": "Nobody said a word on the way up.", "start": 5.8}])",
       {3300, 5000, 5800 + 3200}},
      // The next to start, not the next written: a hand-merged file out of order.
      {"starts out of order", R"([{"text": "The light falls across the valley.", "start": 1.0},
        {"text": "Nobody said a word on the way up.", "start": 5.8}, {"text": "We packed the camera before dawn.", "start": 3.3}])",
       {3300, 5800 + 3200, 5800}},
      // Two lines shown together (two speakers) both end where the next line starts.
      {"equal starts", R"([{"text": "The light falls across the valley.", "start": 1.0},
        {"text": "Nobody said a word on the way up.", "start": 1.0}, {"text": "We packed the camera before dawn.", "start": 3.3, "end": 5.0}])",
       {3300, 3300, 5000}},
  };
  for (const auto& c : cases) {
    TimeReading reading;
    const auto segs = parse_json_subtitles(c.json, &reading);
    EXPECT_DOUBLE_EQ(reading.to_ms, 1000) << c.what;
    ASSERT_EQ(segs.size(), c.ends_ms.size()) << c.what;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_NEAR(segs[i].end_time, c.ends_ms[i], 1e-6) << c.what << ", cue " << i;
      EXPECT_GT(segs[i].end_time, segs[i].start_time) << c.what << ", cue " << i;
    }
  }
}

TEST(ParseJson, GenderAndStyleMembers) {
  const auto segs = parse_json_subtitles(R"([
    {"text": "a", "genderVoice": "Female"},
    {"text": "b", "gender": "Female", "style": "Calm"},
    {"text": "c"},
    {"text": "d", "genderVoice": "Male", "gender": "female", "styleVoice": "Warm", "style": "x"},
    {"text": "e", "genderVoice": null, "styleVoice": {"font_size": 3}},
    {"text": "f", "gender": "N\u1eee"}
  ])");
  ASSERT_EQ(segs.size(), 6u);
  EXPECT_EQ(segs[0].gender, "female");
  EXPECT_TRUE(segs[0].is_female());
  EXPECT_EQ(segs[1].gender, "female");
  EXPECT_EQ(segs[1].style, "Calm");  // letter case kept
  EXPECT_EQ(segs[2].gender, "male");
  EXPECT_EQ(segs[3].gender, "male");
  EXPECT_EQ(segs[3].style, "Warm");
  EXPECT_FALSE(segs[4].gender.has_value());
  EXPECT_FALSE(segs[4].is_female());
  EXPECT_EQ(segs[4].style, "");
  EXPECT_EQ(segs[5].gender, "n\u1eef");  // Unicode lower-casing
}

// The subtitle editor exports each cue's text as written in the SRT it imported (tags,
// override blocks, character references): what is voiced is what the cue shows, as for the
// SRT itself.
TEST(ParseJson, AnExportedCueIsVoicedAsItShowsNotAsItsMarkup) {
  const auto segs = parse_json_subtitles(R"([
    {"start": 1, "end": 2.5, "text": "Tom &amp; Jerry <i>run</i>"},
    {"start": 3, "end": 4.5, "text": "{\\an8}5 &gt; 3, &quot;right&quot;"},
    {"start": 5, "end": 6.5, "text": "<i></i>"},
    {"start": 7, "end": 8.5, "text": "Fish & chips < 5 dollars"}
  ])");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].text, "Tom & Jerry run");
  EXPECT_EQ(segs[1].text, "5 > 3, \"right\"");
  EXPECT_EQ(segs[2].text, "Fish & chips < 5 dollars");
  EXPECT_EQ(segs[2].id, 4);
  // A cue of two lines is voiced as its SRT form is: the lines joined by one blank.
  const std::string lines[] = {"Line one\nLine two", "Line one\r\nLine two", "Line one\nLine two<br>end"};
  for (const std::string& text : lines) {
    const auto from_json = parse_json_subtitles(nlohmann::ordered_json::array({{{"start", 1}, {"end", 2}, {"text", text}}}).dump());
    const auto from_srt = parse_srt("1\n00:00:01,000 --> 00:00:02,000\n" + text + "\n");
    ASSERT_EQ(from_json.size(), 1u);
    ASSERT_EQ(from_srt.size(), from_json.size());
    EXPECT_EQ(from_json[0].text, from_srt[0].text);
    EXPECT_EQ(from_json[0].text.find('\n'), std::string::npos);
  }
  EXPECT_EQ(parse_json_subtitles(R"([{"start": 1, "end": 2, "text": "Line one\nLine two"}])")[0].text, "Line one Line two");
}

TEST(ParseJson, SkipsBlankAndNonObjectElementsKeepingPositions) {
  const auto segs = parse_json_subtitles(R"([
    {"text": "  first  ", "start": 1, "end": 2},
    {"text": "   "},
    "not an object",
    {"start": 5},
    {"text": "fifth"}
  ])");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].id, 1);
  EXPECT_EQ(segs[0].text, "first");
  EXPECT_EQ(segs[1].id, 5);
}

TEST(ParseJson, EditorExportLoadsAsMaleWithoutStyleInSeconds) {
  const auto segs = parse_json_subtitles(R"([
    {"start": 1.25, "end": 2.5, "text": "Hi", "gender_voice": "Female", "style_voice": "soft",
     "style": {"font_size": 24, "bold": true}}
  ])");
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].gender, "male");
  EXPECT_EQ(segs[0].style, "");
  EXPECT_DOUBLE_EQ(segs[0].start_time, 1'250);
  EXPECT_DOUBLE_EQ(segs[0].end_time, 2'500);
}

TEST(ParseJson, Failures) {
  struct Case {
    const char* content;
    const char* message_start;
  } cases[] = {
      {"[{\"text\": ", "Invalid JSON: "},
      {"", "Invalid JSON: "},
      {R"({"text": "x"})", "JSON must be an array of subtitle objects"},
      {R"("x")", "JSON must be an array of subtitle objects"},
      {R"([{"text": 5}])", "Subtitle 1: \"text\""},
      {R"([{"text": null}])", "Subtitle 1: \"text\""},
      {R"([{"text": "a"}, {"text": "b", "start": "1.5"}])", "Subtitle 2: \"start\""},
      {R"([{"text": "b", "end": null}])", "Subtitle 1: \"end\""},
  };
  for (const auto& c : cases) {
    try {
      parse_json_subtitles(c.content);
      ADD_FAILURE() << "no error for " << c.content;
    } catch (const SegmentFileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
  // A byte-order mark in front of the array is no parse error.
  EXPECT_EQ(parse_json_subtitles("\xEF\xBB\xBF[{\"text\": \"x\"}]").size(), 1u);
}

TEST(SubtitleFile, ChoosesTheReaderByName) {
  TempDir dir;
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
  const std::string json = R"([{"text": "From JSON", "start": 1, "end": 2}])";
  calderix::testing::write_file(dir / "a.SRT", srt);
  calderix::testing::write_file(dir / "b.Json", json);
  calderix::testing::write_file(dir / "c.txt", srt);
  calderix::testing::write_file(dir / "d.srt", json);  // wrong content for its name

  EXPECT_EQ(parse_subtitle_file(dir / "a.SRT").at(0).text, "Hello");
  EXPECT_EQ(parse_subtitle_file(dir / "b.Json").at(0).text, "From JSON");
  EXPECT_EQ(parse_subtitle_file(dir / "c.txt").at(0).text, "Hello");
  EXPECT_TRUE(parse_subtitle_file(dir / "d.srt").empty());
}

TEST(SubtitleFile, FileErrorsReachTheCaller) {
  TempDir dir;
  EXPECT_THROW(parse_subtitle_file(dir / "missing.srt"), std::runtime_error);
  calderix::testing::write_file(dir / "bad.srt", "1\n00:00:01,000 --> 00:00:02,000\n\xFF\xFE bad\n");
  EXPECT_THROW(parse_subtitle_file(dir / "bad.srt"), std::runtime_error);
  calderix::testing::write_file(dir / "bad.json", "[1,");
  EXPECT_THROW(parse_subtitle_file(dir / "bad.json"), SegmentFileError);
}

TEST(ExportSrt, WritesNumberedCuesEachFollowedByAnEmptyLine) {
  TempDir dir;
  Subtitle a;
  a.text = "First";
  a.start_time = 0;
  a.end_time = 1'500.9;
  Subtitle b;
  b.text = "Th\xE1\xBB\xA9 hai";
  b.start_time = 3'723'456;
  b.end_time = 3'724'000;
  const auto path = dir / "sub" / "out.srt";
  export_srt({a, b}, path);
  EXPECT_EQ(calderix::testing::read_file(path),
            "1\n00:00:00,000 --> 00:00:01,500\nFirst\n\n"
            "2\n01:02:03,456 --> 01:02:04,000\nTh\xE1\xBB\xA9 hai\n\n");
  const auto back = parse_subtitle_file(path);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].text, b.text);
  EXPECT_DOUBLE_EQ(back[1].start_time, 3'723'456);

  export_srt({}, path);
  EXPECT_EQ(calderix::testing::read_file(path), "");
}

// The states' text forms (logs, test output) are the words the run has always used.
TEST(SegmentStatus, TextForms) {
  const std::pair<SegmentStatus, const char*> cases[] = {{SegmentStatus::Idle, "idle"},
                                                         {SegmentStatus::Queued, "queued"},
                                                         {SegmentStatus::Processing, "processing"},
                                                         {SegmentStatus::Done, "done"},
                                                         {SegmentStatus::Error, "error"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
  EXPECT_EQ(Subtitle{}.status, SegmentStatus::Idle);
}

}  // namespace
}  // namespace calderix::tts
