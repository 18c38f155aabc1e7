/*
 * Checks how failing API keys are blocked for 24 hours and remembered across restarts. add_error
 * stores an entry under the key's SHA-256 digest and saves the JSON file, is_blocked drops an
 * entry whose time is up, and the constructor loads what an earlier tracker saved. Raw keys go
 * into add_error, is_blocked and get_error_info, while get_remaining_time and clear_key take the
 * digest. Time comes from a fake clock, and the log lines are checked as part of the behaviour.
 */
#include "core/tts/key_error_tracker.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/util/codec.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "fakes/test_support.h"

namespace calderix::tts {
namespace {

using calderix::testing::read_file;
using calderix::testing::TempDir;
using calderix::testing::write_file;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kKeyA = "AIzaSyA-first-key-0000000000000000000001";  // 39 characters
const std::string kKeyB = "AIzaSyB-second-key-000000000000000000002";
const std::string kKeyC = "AIzaSyC-third-key-0000000000000000000003";

// GoogleTest builds a new fixture for every test, so each starts with its own folder and clock.
// The log switch is global, which is why TearDown has to turn the output back on. on_disk parses
// the file anew on each call and throws if it does not hold valid JSON.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  std::filesystem::path file() const { return dir / "tts_key_errors.json"; }
  json on_disk() const { return json::parse(read_file(file())); }

  TempDir dir;
  FakeClock clock;
};

// The long form starts at 13 characters, where 8 + 4 still hides one; shorter keys show 4 + 2.
TEST(KeyErrorTrackerMask, MaskedForms) {
  struct Case {
    std::string key;
    std::string masked;
  } cases[] = {
      {kKeyA, "AIzaSyA-...0001"},                 // 39: first 8, last 4
      {"abcdefghijk", "abcd...jk"},               // 11: first 4, last 2
      {"abcdefghijklm", "abcdefgh...jklm"},       // 13
      {"abcdefghijkl", "abcd...kl"},              // 12: never the whole key (half of it)
  };
  for (const auto& c : cases) EXPECT_EQ(KeyErrorTracker::hash_key(c.key), c.masked) << c.key;
}

TEST_F(TrackerTest, BlockWritesDigestAndMaskOnlyAndSaysSo) {
  log::Capture capture;
  KeyErrorTracker tracker(file(), clock);
  tracker.add_error(kKeyA, "QUOTA", "Daily quota exceeded");
  EXPECT_TRUE(tracker.is_blocked(kKeyA));
  EXPECT_FALSE(tracker.is_blocked(kKeyB));

  // The digest is both the member name and a field of the entry, so a key can be looked up without
  // being stored.
  const std::string digest = sha256_hex(kKeyA);
  json expected = {{"errors",
                    {{digest,
                      {{"key_hash", "AIzaSyA-...0001"},
                       {"key_digest", digest},
                       {"error_code", "QUOTA"},
                       {"error_reason", "Daily quota exceeded"},
                       {"error_time", now_iso(clock)}}}}}};
  EXPECT_EQ(on_disk(), expected);
  // Comparing the dumped text also pins down the layout.
  EXPECT_EQ(on_disk().dump(2), expected.dump(2));  // member order too
  EXPECT_EQ(read_file(file()).find(kKeyA), std::string::npos);
  EXPECT_TRUE(capture.contains("Key AIzaSyA-...0001 added to error list: QUOTA - Daily quota exceeded"));
  EXPECT_FALSE(capture.contains(kKeyA));

  auto info = tracker.get_error_info(kKeyA);
  // Fatal, since reading through an empty optional is undefined.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->error_code, "QUOTA");
  EXPECT_FALSE(tracker.get_error_info(kKeyB));
}

// The remaining time is 24 hours less the age, cut down to whole minutes: after 23h 55m 1s there
// are 4m 59s left, shown as "0h 4m". It ends at exactly 24 hours, while is_blocked lets go only
// after that, so for one instant a key is blocked with no time left.
TEST_F(TrackerTest, CooldownEdgesAndRemainingTime) {
  KeyErrorTracker tracker(file(), clock);
  tracker.add_error(kKeyA, "AUTH", "Invalid or expired key");
  const std::string d = sha256_hex(kKeyA);
  struct Step {
    std::chrono::seconds at;  // since blocking
    std::optional<std::string> remaining;
  } steps[] = {
      {0s, "24h 0m"},
      {60s, "23h 59m"},
      {23h + 55min + 1s, "0h 4m"},
      {23h + 59min + 30s, "0h 0m"},
      {24h, std::nullopt},  // exactly now: over, though not yet expired
  };
  const auto start = clock.now();
  for (const auto& s : steps) {
    // Set from the start and not advanced, so the steps do not add up.
    clock.set(start + s.at);
    EXPECT_EQ(tracker.get_remaining_time(d), s.remaining) << s.at.count();
  }
  // Moves back from the 24-hour step. The entry is still there, because get_remaining_time does
  // not remove anything.
  clock.set(start + 23h + 59min + 30s);
  EXPECT_TRUE(tracker.is_blocked(kKeyA));
  clock.set(start + 24h);  // expiry needs more than 24 hours
  EXPECT_TRUE(tracker.is_blocked(kKeyA));
  log::Capture capture;
  clock.set(start + 24h + 1s);
  // errors() lists expired entries as well; the is_blocked call below is what removes this one
  // from memory and from the file.
  EXPECT_EQ(tracker.errors().size(), 1u);  // nothing cleaned before asking
  EXPECT_FALSE(tracker.is_blocked(kKeyA));
  EXPECT_TRUE(tracker.errors().empty());
  EXPECT_TRUE(on_disk()["errors"].empty());
  EXPECT_TRUE(capture.contains("Key AIzaSyA-...0001 removed from error list (expired)"));
  EXPECT_FALSE(tracker.get_remaining_time("unknown"));
}

TEST_F(TrackerTest, BlockingAgainRestartsCooldownWithOneEntry) {
  KeyErrorTracker tracker(file(), clock);
  tracker.add_error(kKeyA, "QUOTA", "Daily quota exceeded");
  tracker.add_error(kKeyB, "QUOTA", "Daily quota exceeded");
  clock.advance(20h);
  tracker.add_error(kKeyA, "AUTH", "Invalid or expired key");
  auto all = tracker.get_all_errors();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key_digest, sha256_hex(kKeyA));  // kept its place
  EXPECT_EQ(all[0].error_code, "AUTH");
  // 25 hours after the start, A's renewed block is 5 hours old, while B's is 25 hours old and has
  // run out.
  clock.advance(5h);
  EXPECT_TRUE(tracker.is_blocked(kKeyA));
  EXPECT_FALSE(tracker.is_blocked(kKeyB));
  // The is_blocked call for B also rewrote the file, which leaves A alone.
  EXPECT_EQ(on_disk()["errors"].size(), 1u);
}

TEST_F(TrackerTest, SurvivesRestartAndUnblocks) {
  {
    // The inner scope ends this tracker first, so the next one can know the keys only from the
    // file.
    KeyErrorTracker tracker(file(), clock);
    tracker.add_error(kKeyA, "QUOTA", "Daily quota exceeded");
    tracker.add_error(kKeyB, "AUTH", "Invalid or expired key");
  }
  clock.advance(2h);
  log::Capture capture;
  KeyErrorTracker again(file(), clock);
  EXPECT_TRUE(capture.contains("Loaded 2 errored keys"));
  EXPECT_TRUE(again.is_blocked(kKeyA));
  auto all = again.get_all_errors();
  ASSERT_EQ(all.size(), 2u);
  // The stored error_time still counts after a restart: 24 - 2 hours are left.
  EXPECT_EQ(again.get_remaining_time(all[0].key_digest), "22h 0m");
  for (const auto& e : again.errors()) again.clear_key(e.key_digest);  // "Clear All"
  EXPECT_FALSE(again.is_blocked(kKeyA));
  EXPECT_TRUE(on_disk()["errors"].empty());
  again.clear_key("not-there");  // harmless
}

// Here the raw key is both the member name and the full_key field. Loading alone must replace the
// file, with no add_error needed, and the blocks must stay in force under the new digests.
TEST_F(TrackerTest, EarlierFormIsRewrittenWithDigests) {
  const std::string t = now_iso(clock);
  json legacy = {{"errors",
                  {{kKeyA,
                    {{"key_hash", "AIzaSyA-...0001"}, {"full_key", kKeyA}, {"error_code", "QUOTA"},
                     {"error_reason", "Daily quota exceeded"}, {"error_time", t}}},
                   {kKeyB,
                    {{"key_hash", "AIzaSyB-...0002"}, {"full_key", kKeyB}, {"error_code", "AUTH"},
                     {"error_reason", "Invalid or expired key"}, {"error_time", t}}}}}};
  write_file(file(), legacy.dump(2));
  KeyErrorTracker tracker(file(), clock);
  const std::string text = read_file(file());
  EXPECT_EQ(text.find(kKeyA), std::string::npos);
  EXPECT_EQ(text.find(kKeyB), std::string::npos);
  EXPECT_EQ(text.find("full_key"), std::string::npos);
  json disk = on_disk();
  ASSERT_TRUE(disk["errors"].contains(sha256_hex(kKeyA)));
  EXPECT_EQ(disk["errors"][sha256_hex(kKeyB)]["key_digest"], sha256_hex(kKeyB));
  EXPECT_TRUE(tracker.is_blocked(kKeyA));
  EXPECT_TRUE(tracker.is_blocked(kKeyB));
}

// An entry whose age cannot be worked out would otherwise have no end to its block. It is dropped
// during loading, before the count is logged, hence "Loaded 0".
TEST_F(TrackerTest, UnreadableTimeCountsAsExpired) {
  json doc = {{"errors",
               {{"d1",
                 {{"key_hash", "abcd...jk"}, {"key_digest", "d1"}, {"error_code", "QUOTA"},
                  {"error_reason", "r"}, {"error_time", "yesterday-ish"}}}}}};
  write_file(file(), doc.dump(2));
  log::Capture capture;
  KeyErrorTracker tracker(file(), clock);
  EXPECT_TRUE(tracker.errors().empty());
  EXPECT_TRUE(capture.contains("Key abcd...jk removed from error list (expired)"));
  EXPECT_TRUE(capture.contains("Loaded 0 errored keys"));
  EXPECT_TRUE(on_disk()["errors"].empty());
}

// One bad entry used to stop the loading, and the next save then dropped every entry after it.
TEST_F(TrackerTest, BadEntryDoesNotLoseLaterEntries) {
  const std::string t = now_iso(clock);
  // Makes a complete entry, so each bad variant below differs from a valid one in a known way.
  auto entry = [&](const std::string& key) {
    return json{{"key_hash", KeyErrorTracker::hash_key(key)}, {"key_digest", sha256_hex(key)},
                {"error_code", "QUOTA"}, {"error_reason", "Daily quota exceeded"}, {"error_time", t}};
  };
  json lacking = entry(kKeyB);
  lacking.erase("error_reason");
  json extra = entry(kKeyB);
  extra["note"] = "x";
  struct Case {
    const char* name;
    json bad;
  } cases[] = {{"lacks a member", lacking}, {"one too many", extra}, {"not text", json{{"key_hash", 5}}},
               {"not an object", json::array()}};
  for (const auto& c : cases) {
    // The bad entry sits between two good ones: C shows that loading went on, A that what came
    // before was kept.
    json doc = {{"errors", {{sha256_hex(kKeyA), entry(kKeyA)}, {"bad", c.bad}, {sha256_hex(kKeyC), entry(kKeyC)}}}};
    write_file(file(), doc.dump(2));
    log::Capture capture;
    KeyErrorTracker tracker(file(), clock);
    EXPECT_TRUE(capture.contains("Error loading key errors: ")) << c.name;
    EXPECT_TRUE(tracker.is_blocked(kKeyC)) << c.name;
    // Forces a save, which writes what the tracker holds in memory: A, C and the new B make three,
    // and the bad entry is gone.
    tracker.add_error(kKeyB, "AUTH", "Invalid or expired key");
    json disk = on_disk()["errors"];
    EXPECT_EQ(disk.size(), 3u) << c.name;
    EXPECT_TRUE(disk.contains(sha256_hex(kKeyA))) << c.name;
    EXPECT_TRUE(disk.contains(sha256_hex(kKeyC))) << c.name;
    EXPECT_FALSE(disk.contains("bad")) << c.name;
  }
}

// Unlike a single bad entry, a file that is not JSON yields nothing to load. It is kept under a
// new name, so the next save does not overwrite it, and the tracker goes on empty.
TEST_F(TrackerTest, UnparsableFileIsKeptAsideAndReported) {
  write_file(file(), "{\"errors\": {");
  log::Capture capture;
  KeyErrorTracker tracker(file(), clock);
  EXPECT_TRUE(capture.contains("Error loading key errors: "));
  EXPECT_FALSE(capture.contains("Loaded"));
  EXPECT_TRUE(tracker.errors().empty());
  // Collected over the whole folder, as the listing has no fixed order.
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    kept |= e.path().filename().string().rfind("tts_key_errors.json.corrupt-", 0) == 0;
  EXPECT_TRUE(kept);
  tracker.add_error(kKeyA, "QUOTA", "q");
  EXPECT_EQ(on_disk()["errors"].size(), 1u);
}

TEST_F(TrackerTest, WriteFailureKeepsMemory) {
  // A plain file in the place of the parent folder makes every save fail, whatever rights the user
  // has.
  write_file(dir / "not_a_folder", "x");
  log::Capture capture;
  KeyErrorTracker tracker(dir / "not_a_folder" / "tts_key_errors.json", clock);
  // The failed save is logged and not thrown, so the block still holds in memory.
  tracker.add_error(kKeyA, "QUOTA", "q");
  EXPECT_TRUE(capture.contains("Error saving key errors: "));
  EXPECT_TRUE(tracker.is_blocked(kKeyA));
}

// Without a path nothing is written, yet blocks expire as usual: 25 hours is past the limit.
TEST_F(TrackerTest, WithoutPathWorksInMemoryOnly) {
  KeyErrorTracker tracker(std::nullopt, clock);
  tracker.add_error(kKeyA, "QUOTA", "q");
  EXPECT_TRUE(tracker.is_blocked(kKeyA));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  clock.advance(25h);
  EXPECT_FALSE(tracker.is_blocked(kKeyA));
}

// Four threads add and ask at once, each with its own key. Blocking a key again replaces its
// entry, so 20 calls leave 4 entries. All four keys share the mask "AIzaSyWo...ding", so the count
// also shows that entries are told apart by digest, not by mask.
TEST_F(TrackerTest, WorkersAskWhileOthersBlock) {
  KeyErrorTracker tracker(file(), clock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string key = "AIzaSyWorker-" + std::to_string(i) + "-padding";
      for (int n = 0; n < 5; ++n) {
        tracker.add_error(key, "QUOTA", "q");
        EXPECT_TRUE(tracker.is_blocked(key));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tracker.errors().size(), 4u);
  EXPECT_EQ(on_disk()["errors"].size(), 4u);
}

}  // namespace
}  // namespace calderix::tts
