/*
 * Checks the joining of neighbouring subtitle segments into longer ones, along with the text
 * predicates, statistics and strategy names that go with it. The tests build their records in
 * memory through one small factory, pass them to merge_subtitles and compare either just the
 * resulting texts or the full set of fields. Rules that depend on a limit are tested in pairs, one
 * value on each side of it. Non-ASCII text is mostly spelled as UTF-8 byte escapes, since letter
 * case and character counts have to work beyond ASCII.
 */
#include "core/tts/segment_merge.h"

#include <gtest/gtest.h>

namespace calderix::tts {
namespace {

// Times are in milliseconds. The default gender and style are the same for each call, so two
// segments built without them are kept apart by gap, length or wording alone. Fields not set here
// keep the defaults of Subtitle.
Subtitle seg(int id, std::string text, double start, double end, std::string gender = "male",
             std::string style = "") {
  Subtitle s;
  s.id = id;
  s.text = std::move(text);
  s.start_time = start;
  s.end_time = end;
  s.gender = std::move(gender);
  s.style = std::move(style);
  return s;
}

std::vector<std::string> texts(const std::vector<Subtitle>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.text);
  return out;
}

// Both predicates run on each text because they are independent: "and then…" opens with a
// conjunction and also ends a sentence.
TEST(SentenceTests, EndersAndConjunctions) {
  struct Case {
    const char* text;
    bool ends;
    bool conj;
  } cases[] = {
      {"It rained.", true, false},
      {"Really?  ", true, false},
      {"Wow!", true, false},
      {"\xE7\xB5\x82\xE3\x82\x8F\xE3\x82\x8A\xE3\x80\x82", true, false},  // ends with 。
      {"and then\xE2\x80\xA6", true, true},                               // ends with …
      // A closing quote or bracket after the end mark closes the sentence; one without an
      // end mark before it does not end one.
      {"He said \"stop.\"", true, false},
      {"(see above.)", true, false},
      {"'Done!'  ", true, false},
      {"\u201C\u4F60\u597D\u3002\u201D", true, false},
      {"He said \"stop\"", false, false},
      {"a note (see above)", false, false},
      {"But we went out", false, true},
      {"But, we went out", false, false},  // punctuation clings to the word
      {"  however it went", false, true},
      {"V\xC3\x80 r\xE1\xBB\x93i", false, true},  // "VÀ rồi": capitalised Vietnamese
      {"\xC4\x90\xE1\xBB\x82 l\xC3\xA0m", false, true},  // "Để làm"
      {"Nh\xC6\xB0ng", false, true},
      {"va", false, false},  // without the accent it is another word
      {"android", false, false},
      {"", false, false},
      {"   ", false, false},
  };
  for (const auto& c : cases) {
    // Streaming the text names the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(ends_with_punctuation(c.text), c.ends) << c.text;
    EXPECT_EQ(starts_with_conjunction(c.text), c.conj) << c.text;
  }
}

TEST(MergeSubtitles, SmartJoinsAnUnfinishedSentence) {
  // The first text has no end mark and the pause is 1500 - 1000 = 500 ms, so the second is taken
  // as its continuation. The call passes no strategy or config and so also pins the default
  // arguments.
  const std::vector<Subtitle> in = {seg(1, "Hello there", 0, 1000), seg(2, "my friend.", 1500, 2500)};
  const auto out = merge_subtitles(in);
  // ASSERT stops the test here, because indexing out[0] in an empty result would be undefined
  // behaviour.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 1);
  EXPECT_EQ(out[0].text, "Hello there my friend.");
  EXPECT_DOUBLE_EQ(out[0].start_time, 0);
  EXPECT_DOUBLE_EQ(out[0].end_time, 2500);
  EXPECT_EQ(out[0].merged_ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(out[0].original_count, 2);
  EXPECT_TRUE(out[0].is_merged);
}

TEST(MergeSubtitles, StrategyRulesTable) {
  struct Case {
    const char* name;
    MergeStrategy strategy;
    MergeConfig config;
    std::vector<Subtitle> in;
    std::vector<std::string> expected;
  };
  // Several rows sit on the edge of these defaults: a pause of 3000 - 1000 = 2000 ms joins and
  // 2001 does not, while 100 + 100 characters join and 101 + 100 do not. Changing a default in
  // MergeConfig therefore means changing those rows.
  MergeConfig defaults;
  MergeConfig genderless;
  // The row on styles uses this config too, to show that lifting the gender rule does not lift the
  // one on style.
  genderless.respect_gender = false;
  MergeConfig min20;
  min20.min_text_length = 20;
  // The parentheses matter: with braces this would be a list of two characters, not a hundred
  // letters.
  const std::string hundred(100, 'a');
  const std::string nineteen = "nineteen characters";  // 19
  const std::string twenty = "twenty characters!!!";   // 20
  // In the Vietnamese rows the plain letter a is written \x61 after \xB0, because a hex escape
  // runs on through any hex digit and would swallow it. In the last row "a" and "c" match in
  // gender and are 1000 ms apart, yet "b" between them keeps them separate and the order stands.
  const Case cases[] = {
      {"conjunction after a full sentence joins", MergeStrategy::SMART, defaults,
       {seg(1, "It rained.", 0, 1000), seg(2, "But we went out.", 1500, 2500)},
       {"It rained. But we went out."}},
      {"long new sentence does not join", MergeStrategy::SMART, defaults,
       {seg(1, "It rained.", 0, 1000), seg(2, "We went out anyway, all of us.", 1500, 2500)},
       {"It rained.", "We went out anyway, all of us."}},
      {"short next text joins", MergeStrategy::SMART, defaults,
       {seg(1, "It rained.", 0, 1000), seg(2, "Yes.", 1500, 2500)}, {"It rained. Yes."}},
      {"Vietnamese capitalised conjunction joins", MergeStrategy::SMART, defaults,
       {seg(1, "Tr\xE1\xBB\x9Di m\xC6\xB0\x61.", 0, 1000),
        seg(2, "V\xC3\xAC v\xE1\xBA\xADy ch\xC3\xBAng t\xC3\xB4i \xE1\xBB\x9F nh\xC3\xA0.", 1500, 2500)},
       {"Tr\xE1\xBB\x9Di m\xC6\xB0\x61. V\xC3\xAC v\xE1\xBA\xADy ch\xC3\xBAng t\xC3\xB4i \xE1\xBB\x9F nh\xC3\xA0."}},
      {"comma after But is no conjunction", MergeStrategy::SMART, defaults,
       {seg(1, "It rained.", 0, 1000), seg(2, "But, we went out anyway.", 1500, 2500)},
       {"It rained.", "But, we went out anyway."}},
      {"gap of exactly 2000 ms joins", MergeStrategy::SENTENCE, defaults,
       {seg(1, "one", 0, 1000), seg(2, "two", 3000, 4000)}, {"one two"}},
      {"gap of 2001 ms does not", MergeStrategy::SENTENCE, defaults,
       {seg(1, "one", 0, 1000), seg(2, "two", 3001, 4000)}, {"one", "two"}},
      {"overlap passes", MergeStrategy::SENTENCE, defaults,
       {seg(1, "one", 0, 1000), seg(2, "two", 500, 4000)}, {"one two"}},
      {"100 + 100 characters fit", MergeStrategy::SENTENCE, defaults,
       {seg(1, hundred, 0, 1000), seg(2, hundred, 1000, 2000)}, {hundred + " " + hundred}},
      {"101 + 100 characters do not", MergeStrategy::SENTENCE, defaults,
       {seg(1, hundred + "a", 0, 1000), seg(2, hundred, 1000, 2000)}, {hundred + "a", hundred}},
      {"genders kept apart", MergeStrategy::SENTENCE, defaults,
       {seg(1, "one", 0, 1000), seg(2, "two", 1000, 2000, "female")}, {"one", "two"}},
      {"genders may join when not respected", MergeStrategy::SENTENCE, genderless,
       {seg(1, "one", 0, 1000), seg(2, "two", 1000, 2000, "female")}, {"one two"}},
      {"styles never mix", MergeStrategy::SENTENCE, genderless,
       {seg(1, "one", 0, 1000, "male", "calm"), seg(2, "two", 1000, 2000)}, {"one", "two"}},
      {"simple: 19 characters take the next", MergeStrategy::SIMPLE, min20,
       {seg(1, nineteen, 0, 1000), seg(2, "x.", 1000, 2000)}, {nineteen + " x."}},
      {"simple: 20 characters do not", MergeStrategy::SIMPLE, min20,
       {seg(1, twenty, 0, 1000), seg(2, "x.", 1000, 2000)}, {twenty, "x."}},
      {"sentence: an ended sentence stays apart even before a conjunction", MergeStrategy::SENTENCE,
       defaults, {seg(1, "Done.", 0, 1000), seg(2, "and more", 1000, 2000)}, {"Done.", "and more"}},
      {"only neighbours join", MergeStrategy::SENTENCE, defaults,
       {seg(1, "a", 0, 1000), seg(2, "b", 1000, 2000, "female"), seg(3, "c", 2000, 3000)},
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    // Comparing whole lists checks the number of segments and their order as well as the wording.
    EXPECT_EQ(texts(merge_subtitles(c.in, c.strategy, c.config)), c.expected) << c.name;
  }
}

TEST(MergeSubtitles, LengthsCountCodePoints) {
  // 100 Vietnamese letters are 100 characters even though each takes two or three bytes.
  std::string viet;
  // Each text is 300 bytes but 100 characters. Counted in bytes the pair would come to 600, far
  // past the length at which the table above stops joining.
  for (int i = 0; i < 100; ++i) viet += "\xE1\xBB\xAB";  // ừ
  const auto out = merge_subtitles({seg(1, viet, 0, 1000), seg(2, viet, 1000, 2000)},
                                   MergeStrategy::SENTENCE);
  ASSERT_EQ(out.size(), 1u);
}

TEST(MergeSubtitles, GroupKeepsItsFirstPartsFieldsAndResultsAreFresh) {
  // The first two segments share gender and style and are 200 ms apart, so they form a group; the
  // third starts 7000 ms after the second ends and stays alone.
  Subtitle a = seg(4, "one", 100, 1000, "female", "calm");
  a.voice = "Kore";
  // Leftovers of an earlier run, set so that the checks below can tell a reset field from one that
  // was never filled.
  a.status = SegmentStatus::Done;
  a.audio_bytes = "RIFF....";
  a.error = "old";
  a.retry_count = 2;
  Subtitle b = seg(7, "two", 1200, 2000, "female", "calm");
  // A different voice does not prevent joining; the group takes the voice of its first part.
  b.voice = "Puck";
  Subtitle c = seg(9, "Alone here.", 9000, 9500, "female", "calm");
  c.status = SegmentStatus::Done;
  const std::vector<Subtitle> in = {a, b, c};
  const auto out = merge_subtitles(in, MergeStrategy::SENTENCE);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 4);
  EXPECT_EQ(out[0].voice, "Kore");
  EXPECT_EQ(out[0].style, "calm");
  EXPECT_EQ(out[0].gender, "female");
  EXPECT_DOUBLE_EQ(out[0].start_time, 100);
  EXPECT_DOUBLE_EQ(out[0].end_time, 2000);
  EXPECT_EQ(out[0].merged_ids, (std::vector<int>{4, 7}));
  // The loop covers the lone segment as well: it was Done on input and must come back Idle
  // although nothing was joined to it.
  for (const auto& s : out) {
    EXPECT_EQ(s.status, SegmentStatus::Idle);
    EXPECT_TRUE(s.audio_bytes.empty());
    EXPECT_FALSE(s.error.has_value());
    EXPECT_EQ(s.retry_count, 0);
  }
  EXPECT_FALSE(out[1].is_merged);
  EXPECT_EQ(out[1].original_count, 1);
  // A segment left alone still lists its own id, unlike under NONE, where merged_ids stays empty.
  EXPECT_EQ(out[1].merged_ids, (std::vector<int>{9}));
  // The input is untouched.
  EXPECT_EQ(in[0].status, SegmentStatus::Done);
  EXPECT_EQ(in[0].text, "one");
}

TEST(MergeSubtitles, NoneReturnsTheRecordsAsTheyAre) {
  Subtitle a = seg(1, "one", 0, 1000);
  a.status = SegmentStatus::Done;
  a.audio_bytes = "data";
  // These two would join under SENTENCE, so getting two back shows that NONE skips the rules as
  // well as the reset of status and audio.
  const auto out = merge_subtitles({a, seg(2, "two", 1000, 2000)}, MergeStrategy::NONE);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].status, SegmentStatus::Done);
  EXPECT_EQ(out[0].audio_bytes, "data");
  EXPECT_TRUE(out[0].merged_ids.empty());
  EXPECT_TRUE(merge_subtitles({}, MergeStrategy::SMART).empty());
}

TEST(MergeStrategyText, RoundTrips) {
  for (auto s : {MergeStrategy::NONE, MergeStrategy::SIMPLE, MergeStrategy::SENTENCE, MergeStrategy::SMART}) {
    // An unknown name gives an empty optional, which compares unequal to any strategy, so a
    // missing name fails here without being dereferenced. The list is written by hand, so a new
    // strategy has to be added to it.
    EXPECT_EQ(merge_strategy_from_string(to_string(s)), s);
  }
  // Names are matched with their letter case.
  EXPECT_FALSE(merge_strategy_from_string("Smart").has_value());
}

TEST(AnalyzeSubtitles, MeansAndTotalsRoundedToOneDecimal) {
  // The durations are 1250, 1000 and 0 ms, 2.25 s in total; the pause between the first two is not
  // counted. The zero-length cue still counts towards the mean length, and the three-byte letter
  // counts as one character.
  const auto a = analyze_subtitles({seg(1, "ab", 0, 1250), seg(2, "abcd\xE1\xBB\xAB", 2000, 3000),
                                    seg(3, "abc", 3000, 3000)});
  EXPECT_EQ(a.count, 3);
  EXPECT_DOUBLE_EQ(a.avg_length, 3.3);      // (2 + 5 + 3) / 3 = 3.333...
  EXPECT_DOUBLE_EQ(a.total_duration, 2.2);  // 2.25 is an exact tie: half to even
  // Without segments the mean has no divisor, and the result must be 0 rather than NaN.
  const auto empty = analyze_subtitles({});
  EXPECT_EQ(empty.count, 0);
  EXPECT_DOUBLE_EQ(empty.avg_length, 0);
  EXPECT_DOUBLE_EQ(empty.total_duration, 0);
}

// The result is the percentage of segments saved. The two ties show the rounding: 8 to 7 saves
// 12.5, which goes down to 12, and 8 to 5 saves 37.5, which goes up to 38. An original count of 0
// gives 0 instead of a division by zero.
TEST(MergeReduction, RoundsHalfToEven) {
  struct Case {
    long long original, merged, expected;
  } cases[] = {{8, 7, 12}, {8, 5, 38}, {0, 0, 0}, {3, 1, 67}, {10, 10, 0}, {4, 2, 50}};
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_merge_reduction(c.original, c.merged), c.expected) << c.original << "/" << c.merged;
  }
}

}  // namespace
}  // namespace calderix::tts
