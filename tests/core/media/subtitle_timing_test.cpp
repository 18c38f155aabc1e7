#include "core/media/subtitle_timing.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core/media/subtitle_record.h"
#include "core/util/text.h"
#include "fakes/test_support.h"

namespace calderix::media {
namespace {

SubtitleEntry entry(std::string text, double start = 0, double end = 0) {
  SubtitleEntry e;
  e.start = start;
  e.end = end;
  e.text = std::move(text);
  return e;
}

std::vector<SubtitleEntry> with_lengths(std::initializer_list<int> lengths) {
  std::vector<SubtitleEntry> out;
  for (int n : lengths) out.push_back(entry(std::string(static_cast<std::size_t>(n), 'x')));
  return out;
}

struct Span {
  double start, end;
};

void expect_spans(const std::vector<SubtitleEntry>& got, const std::vector<Span>& want,
                  const char* label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i].start, want[i].start, 1e-9) << label << " entry " << i;
    EXPECT_NEAR(got[i].end, want[i].end, 1e-9) << label << " entry " << i;
  }
}

TEST(FormatSrtTime, TruncatesAndClamps) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {3725.5, "01:02:05,500"},  {62.9996, "00:01:02,999"}, {-2, "00:00:00,000"},
      {360000, "100:00:00,000"}, {0.29, "00:00:00,290"},    {59.999, "00:00:59,999"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_srt_time(c.seconds), c.text) << c.seconds;
}

TEST(TimingParseSrt, LooseTimesAndMultiLineText) {
  const auto subs = parse_srt(
      "1\n00:00:01,5 --> 00:00:03,250\nHello\nWorld\n\n"
      "2\n1:2:3.4 --> 1:2:5.0\nSecond\n\n"
      "3\nsoon --> later\nUnreadable times\n\n"
      "4\n00:00:09,000 --> 00:00:10,1234 extra\nFourth\n\n"
      "5\n00:00:11,000 --> 00:00:12,000\n");
  // "soon --> later" is no time line: that block holds no cue; a time line without text is
  // an entry with an empty text (the speech reader has nothing of it to voice).
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_DOUBLE_EQ(subs[0].start, 1.5);
  EXPECT_DOUBLE_EQ(subs[0].end, 3.25);
  EXPECT_EQ(subs[0].text, "Hello\nWorld");
  EXPECT_EQ(subs[0].gender_voice, "Unknown");
  EXPECT_FALSE(subs[0].style_voice.has_value());
  EXPECT_NEAR(subs[1].start, 3723.4, 1e-9);
  EXPECT_DOUBLE_EQ(subs[1].end, 3725.0);
  EXPECT_NEAR(subs[2].end, 10.123, 1e-9);  // ",1234" is a decimal fraction: 0.123 s
  EXPECT_EQ(subs[2].text, "Fourth");
  EXPECT_DOUBLE_EQ(subs[3].start, 11.0);
  EXPECT_DOUBLE_EQ(subs[3].end, 12.0);
  EXPECT_EQ(subs[3].text, "");
}

// WebVTT's short times, as converters write them into .srt files, are read; what the studio
// writes of them is the strict form.
TEST(TimingParseSrt, ShortTimesAreReadAndWrittenStrict) {
  const auto subs = parse_srt("1\n00:01.000 --> 00:04.250\nOne\n\n2\n59:59.5 --> 61:00.000\nTwo\n");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(generate_srt(subs), "1\n00:00:01,000 --> 00:00:04,250\nOne\n\n2\n00:59:59,500 --> 01:01:00,000\nTwo\n");
  // Two numbers without a fraction are no time: "10:30 --> 11:00" is text, as before.
  EXPECT_TRUE(parse_srt("1\n10:30 --> 11:00\nMeeting\n").empty());
}

TEST(TimingParseSrt, SkipsBlocksWithoutATimePair) {
  const auto subs = parse_srt(
      "only one line\n\n"
      "1\nno arrow here\n\n"
      "2\n00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\nTwo arrows\n\n"
      "00:00:04,000 --> 00:00:05,000\nNo number\n");
  // The first time pair of a line counts, as in the speech reader.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].text, "Two arrows");
  EXPECT_DOUBLE_EQ(subs[0].end, 2.0);
  EXPECT_EQ(subs[1].text, "No number");
  EXPECT_DOUBLE_EQ(subs[1].start, 4.0);
  EXPECT_TRUE(parse_srt("").empty());
  const auto bom = parse_srt("\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,000\nFirst");
  ASSERT_EQ(bom.size(), 1u);
  EXPECT_DOUBLE_EQ(bom[0].start, 1.0);
}

TEST(TimingParseSrt, WhiteSpaceOnlyLinesSeparateAndCrLfEndsLines) {
  const auto subs = parse_srt(
      "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nLine one\r\nLine two\r\n \t \r\n\r\n"
      "2\r\n00:00:03,000 --> 00:00:04,000\r\n<i>Tagged</i>\r\n");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].text, "Line one\nLine two");
  EXPECT_DOUBLE_EQ(subs[0].end, 2.0);
  EXPECT_EQ(subs[1].text, "<i>Tagged</i>");  // this reader keeps tags
  EXPECT_DOUBLE_EQ(subs[1].start, 3.0);
}

// Import never changes what the user wrote: a backslash of an SRT is text, "<br>" and an
// ASS cue's "\N" stay as written, and Save SRT after a plain import writes the file back
// byte for byte (the file is in the form Save SRT writes).
TEST(TimingParseSrt, APlainImportThenSaveSrtWritesEveryCueBackByteForByte) {
  const std::vector<std::string> texts = {
      "Open C:\\Users\\Nguyen\\Desktop\\New folder",
      "\\\\server\\Share\\Notes",
      "printf(\"Hello\\n\");\nif (done) {\\n return; }",
      "Saved in C:\\Temp\\\nNext line",
      "{\\an8}Line one\\NLine two",
      "Type \\h or \\N literally",
      "Line<br>two<BR/>three",
      "{\\i1}Hard\\hspace{\\i0}",
      "Ends in a backslash \\",
      "Tom &amp; Jerry",
      "5 &gt; 3 and 2 &lt; 4",
      "&lt;i&gt; is the italic tag, &quot;quoted&quot; &#39;too&#39;",
      "Trailing spaces  ",
      "  Leading spaces\nand a tab\t",
      "Line one \nLine two ",
  };
  std::string file;
  for (std::size_t i = 0; i < texts.size(); ++i)
    file += fmt::format("{}{}\n00:00:{:02d},000 --> 00:00:{:02d},500\n{}\n", i ? "\n" : "", i + 1, i, i, texts[i]);
  // The same cues with Windows line ends, and with an empty line after the last cue: the
  // texts read the same, and Save SRT writes them in its own layout.
  const std::string crlf = text::replace_all(file, "\n", "\r\n");
  struct Variant {
    const char* what;
    std::string content;
  } variants[] = {{"as Save SRT writes", file}, {"CR LF", crlf}, {"a final blank line", file + "\n"},
                  {"CR LF and a final blank line", crlf + "\r\n"}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    calderix::testing::TempDir dir;
    calderix::testing::write_file(dir / "in.srt", v.content);
    const auto entries = read_srt_file(dir / "in.srt");
    ASSERT_EQ(entries.size(), texts.size());
    SubtitleList list;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(entries[i].text, texts[i]);
      list.push_back(std::make_shared<SubtitleRecord>(SubtitleRecord::from_imported(entries[i])));
    }
    EXPECT_EQ(list_srt(list), file);
    // Saved and imported again: nothing changes.
    calderix::testing::write_file(dir / "saved.srt", list_srt(list));
    const auto again = read_srt_file(dir / "saved.srt");
    ASSERT_EQ(again.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(again[i].text, texts[i]);
  }
}

TEST(GenerateSrt, CuesSeparatedByOneEmptyLine) {
  std::vector<SubtitleEntry> subs = {entry("Hello\nWorld", 1.5, 3.25), entry("", 3725.5, 3726)};
  EXPECT_EQ(generate_srt(subs),
            "1\n00:00:01,500 --> 00:00:03,250\nHello\nWorld\n\n"
            "2\n01:02:05,500 --> 01:02:06,000\n\n");
  EXPECT_EQ(generate_srt({}), "");
  // What generate_srt writes, parse_srt reads back, an entry without text too (written as a
  // time line alone): a save and an import give the list back whole.
  const auto back = parse_srt(generate_srt(subs));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].text, "Hello\nWorld");
  EXPECT_DOUBLE_EQ(back[0].end, 3.25);
  EXPECT_EQ(back[1].text, "");
  EXPECT_DOUBLE_EQ(back[1].start, 3725.5);
  EXPECT_DOUBLE_EQ(back[1].end, 3726);
  const auto two = parse_srt(generate_srt({entry("Hello", 1.5, 3.25), entry("Again", 3725.5, 3726)}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_DOUBLE_EQ(two[1].start, 3725.5);
  EXPECT_EQ(two[1].text, "Again");
}

TEST(RedistributeTimestamps, SpreadsByTextLength) {
  expect_spans(redistribute_timestamps(with_lengths({10, 20, 30}), 60, 0.3, 1.5, 7.0),
               {{0, 7.0}, {7.3, 14.3}, {14.6, 21.6}}, "max 7");
  expect_spans(redistribute_timestamps(with_lengths({10, 20, 30}), 60),
               {{0, 6.0}, {6.1, 12.1}, {12.2, 18.2}}, "defaults");
  // Proportional where the clamps do not bite: 2 s available, shared 1:3.
  expect_spans(redistribute_timestamps(with_lengths({10, 30}), 2.1, 0.1, 0.1, 6.0),
               {{0, 0.5}, {0.6, 2.1}}, "proportional");
  // The last entry is cut at the total duration.
  expect_spans(redistribute_timestamps(with_lengths({10, 10}), 4.0, 0.5, 3.0, 6.0),
               {{0, 3.0}, {3.5, 4.0}}, "cut at the end");
}

// Imported cues keep their markup as written: time is shared by the characters each shows.
TEST(RedistributeTimestamps, SharesTimeByTheCharactersEachCueShows) {
  expect_spans(redistribute_timestamps({entry("<font color=\"#ffff00\">Hi</font> &amp; {\\i1}bye", 0, 1),
                                        entry("Hi & bye", 1, 2)},
                                       2.1, 0.1, 0.1, 6.0),
               {{0, 1.0}, {1.1, 2.1}}, "markup aside");
}

TEST(RedistributeTimestamps, KeepsEveryEntryWhenTheyDoNotFit) {
  // Ten equal texts over 10 s with 0.3 s gaps and a 1.5 s minimum would need 17.7 s;
  // walking on would leave four of them out. Every entry stays, in order, within 10 s.
  const auto subs = with_lengths({5, 5, 5, 5, 5, 5, 5, 5, 5, 5});
  const auto out = redistribute_timestamps(subs, 10, 0.3, 1.5, 7.0);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_DOUBLE_EQ(out.front().start, 0.0);
  EXPECT_DOUBLE_EQ(out.back().end, 10.0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_LT(out[i].start, out[i].end) << i;
    if (i > 0) {
      EXPECT_GT(out[i].start, out[i - 1].end) << i;  // the gaps remain
    }
    EXPECT_NEAR(out[i].end - out[i].start, 1.5 * 10 / 17.7, 0.002) << i;
  }
  // Even when the gaps alone exceed the duration.
  const auto crowded = redistribute_timestamps(with_lengths({3, 3, 3, 3, 3, 3}), 1.0, 0.5);
  ASSERT_EQ(crowded.size(), 6u);
  EXPECT_LE(crowded.back().end, 1.0);
}

TEST(RedistributeTimestamps, CarriesFieldsAndLeavesNothingToDoAlone) {
  SubtitleEntry a = entry("Some words", 5, 6);
  a.gender_voice = "Female";
  a.style_voice = "warm";
  const std::vector<SubtitleEntry> in = {a, entry("More", 7, 8)};
  const auto out = redistribute_timestamps(in, 30);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].gender_voice, "Female");
  EXPECT_EQ(out[0].style_voice, "warm");
  EXPECT_EQ(out[0].text, "Some words");
  EXPECT_DOUBLE_EQ(in[0].start, 5);  // input untouched

  EXPECT_EQ(redistribute_timestamps(in, 0), in);
  EXPECT_EQ(redistribute_timestamps(in, -3), in);
  EXPECT_TRUE(redistribute_timestamps({}, 10).empty());
  const std::vector<SubtitleEntry> blank = {entry("", 1, 2), entry("", 3, 4)};
  EXPECT_EQ(redistribute_timestamps(blank, 10), blank);
  // Lengths count code points: "ừừ" and "ab" get equal shares.
  expect_spans(redistribute_timestamps({entry("\xE1\xBB\xAB\xE1\xBB\xAB"), entry("ab")}, 4.1, 0.1, 0.5, 6.0),
               {{0, 2.0}, {2.1, 4.1}}, "code points");
}

TEST(EstimateSubtitleDuration, WordsAtReadingSpeed) {
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {
      {"", 1.5},
      {"   ", 1.5},
      {"one two three", 1.5},
      {"one two three four", 1.6},
      {"a b c d e f g h i j k l m n o p q r s t", 7.0},
      {"m\xE1\xBB\x99t\xE3\x80\x80hai\xE3\x80\x80" "ba\xE3\x80\x80" "b\xE1\xBB\x91n", 1.6},  // ideographic spaces
  };
  for (const auto& c : cases) EXPECT_NEAR(estimate_subtitle_duration(c.text), c.seconds, 1e-9) << c.text;
  EXPECT_NEAR(estimate_subtitle_duration("one two three four five six", 60), 6.0, 1e-9);
  EXPECT_DOUBLE_EQ(estimate_subtitle_duration("a b", 0), 7.0);  // no speed: the longest time
}

TEST(AutoTimeSubtitles, OneAfterAnotherNoneDropped) {
  const std::vector<SubtitleEntry> in = {entry("one two three four", 50, 60), entry("five six seven eight", 70, 80)};
  expect_spans(auto_time_subtitles(in), {{0, 1.6}, {1.8, 3.4}}, "defaults");
  expect_spans(auto_time_subtitles(in, 10.0, 1.0), {{10.0, 11.6}, {12.6, 14.2}}, "offset");
  std::vector<SubtitleEntry> many(50, entry("a b c d e f g h i j k l m n o p q r s t"));
  const auto out = auto_time_subtitles(many);
  ASSERT_EQ(out.size(), 50u);
  EXPECT_NEAR(out.back().end, 49 * 7.2 + 7.0, 1e-6);
}

}  // namespace
}  // namespace calderix::media
