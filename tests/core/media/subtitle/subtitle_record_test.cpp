// The studio's records: the JSON export's keys by origin, and the edits shared by the
// screen and the dialog (splits, time fields, the gender cycle, the active subtitle).
#include "core/media/subtitle_record.h"

#include <gtest/gtest.h>

namespace calderix::media {
namespace {

using json = nlohmann::ordered_json;

// Sets only the times and the text, so every other field keeps its default. The result is a shared
// pointer because SubtitleList holds records that way; tests that need a value dereference it and
// copy.
RecordPtr rec(double s, double e, std::string text) {
  auto r = std::make_shared<SubtitleRecord>();
  r->start = s;
  r->end = e;
  r->text = std::move(text);
  return r;
}

// The exports are compared as whole strings, and ordered_json keeps insertion order, so moving a
// key fails the test just as adding or dropping one does. The same entry yields a null style_voice
// when generated and no such key when imported.
TEST(SubtitleRecordJson, KeysFollowTheOrigin) {
  SubtitleEntry e{12.5, 15.04, "Hi", "Female", std::nullopt};
  SubtitleList list{std::make_shared<SubtitleRecord>(SubtitleRecord::from_generated(e)),
                    std::make_shared<SubtitleRecord>(SubtitleRecord::from_imported(e)), rec(1, 2, "Đây")};
  list[2]->style = SubtitleStyle{};
  const json j = list_json(list);
  EXPECT_EQ(j[0].dump(), R"({"start":12.5,"end":15.04,"text":"Hi","gender_voice":"Female","style_voice":null})");
  EXPECT_EQ(j[1].dump(), R"({"start":12.5,"end":15.04,"text":"Hi","gender_voice":"Female"})");
  // The third argument turns off ASCII escaping; these are otherwise the default arguments,
  // spelled out so that "Đây" is plainly expected as UTF-8.
  EXPECT_EQ(j[2].dump(-1, ' ', false),
            R"({"start":1.0,"end":2.0,"text":"Đây","style":{"font_size":24,"font_family":"Arial","color":"#FFFFFF","bold":false,"italic":false,"position_x":50.0,"position_y":85.0}})");
}

// Words are divided by count, rounding down for the first half: three words give 1 and 2, and a
// single word gives 0 and 1, leaving the first text empty. The cut in time ignores the text and is
// the midpoint, (2 + 5) / 2 = 3.5.
TEST(SubtitleRecordEdits, SplitInHalf) {
  struct Case {
    std::string text;
    std::string first, second;
  };
  const std::vector<Case> cases = {{"one two three", "one", "two three"},
                                   {"a b c d", "a b", "c d"},
                                   {"single", "", "single"}};
  for (const auto& c : cases) {
    SubtitleRecord r = *rec(2, 5, c.text);
    r.gender_voice = "Male";
    r.style = SubtitleStyle{};
    r.style->font_size = 40;
    const auto [a, b] = split_in_half(r);
    EXPECT_EQ(a.text, c.first);
    EXPECT_EQ(b.text, c.second);
    EXPECT_DOUBLE_EQ(a.start, 2);
    EXPECT_DOUBLE_EQ(a.end, 3.5);
    EXPECT_DOUBLE_EQ(b.start, 3.5);
    EXPECT_DOUBLE_EQ(b.end, 5);
    EXPECT_EQ(b.gender_voice, "Male");
    EXPECT_EQ(b.style->font_size, 40);
  }
}

// The playhead sets only the times; the text is still halved by word count. At 3 s, a third of the
// way through 2 to 5, four words still split two and two. Unlike split_in_half, a lone word is cut
// by characters: "hello" gives 2 and 3.
TEST(SubtitleRecordEdits, SplitAtThePlayhead) {
  struct Case {
    std::string text;
    double playhead;
    std::optional<std::pair<std::string, std::string>> halves;
  };
  const std::vector<Case> cases = {
      {"one two three four", 3, std::make_pair(std::string("one two"), std::string("three four"))},
      {"one two three", 3, std::make_pair(std::string("one"), std::string("two three"))},
      {"hello", 3, std::make_pair(std::string("he"), std::string("llo"))},
      {"one two", 2.05, std::nullopt},  // within 0.1 s of the start
      {"one two", 2.0, std::nullopt},   // on the boundary
      {"one two", 4.95, std::nullopt},
      {"one two", 7, std::nullopt},     // outside
  };
  for (const auto& c : cases) {
    const auto got = split_at(*rec(2, 5, c.text), c.playhead);
    // Has to be an ASSERT: past it both optionals agree, so the check on got alone also guards the
    // dereference of c.halves.
    ASSERT_EQ(got.has_value(), c.halves.has_value()) << c.text << " @" << c.playhead;
    if (!got) continue;
    EXPECT_EQ(got->first.text, c.halves->first);
    EXPECT_EQ(got->second.text, c.halves->second);
    EXPECT_DOUBLE_EQ(got->first.end, c.playhead);
    EXPECT_DOUBLE_EQ(got->second.start, c.playhead);
  }
}

// A field needs two or three parts separated by colons, with a comma as the decimal mark: "1:05,5"
// is 60 + 5.5 = 65.5. Anything else gives 0 instead of an error.
TEST(SubtitleRecordEdits, TimeFields) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"1:05,5", 65.5}, {"00:00:02,500", 2.5}, {"1:00:00", 3600}, {"12.5", 0}, {"a:b", 0}, {"1:2:3:4", 0}, {"", 0}};
  for (const auto& [text, want] : cases) EXPECT_DOUBLE_EQ(parse_time_field(text), want) << text;
}

TEST(SubtitleRecordEdits, GenderCycleAndActive) {
  EXPECT_EQ(next_gender("Unknown"), "Male");
  EXPECT_EQ(next_gender("Male"), "Female");
  EXPECT_EQ(next_gender("Female"), "Unknown");
  // A value outside the cycle enters it at "Unknown".
  EXPECT_EQ(next_gender("narrator"), "Unknown");

  SubtitleList list{rec(0, 2, "a"), rec(1, 3, "b"), rec(5, 6, "c")};
  EXPECT_EQ(active_index(list, 1.5), 0);  // overlapping: the first
  EXPECT_EQ(active_index(list, 2.0), 1);  // not active at its own end
  EXPECT_EQ(active_index(list, 4.0), -1);
  auto added = rec(0, 3, "New subtitle");
  list.push_back(added);
  sort_by_start(list);
  // Compares pointers, so it also shows that sorting reorders the records themselves and does not
  // replace them with copies.
  EXPECT_EQ(list[1], added);  // stable: after the record that also starts at 0
}

}  // namespace
}  // namespace calderix::media
