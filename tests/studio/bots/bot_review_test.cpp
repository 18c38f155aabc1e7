// The mark a review leaves in bot_reviews.json stands for what the bot's risky nodes run, not
// for the words the review was shown in: a bot reviewed under one language is not asked about
// again under another, and the marks written before the mark was language-free still count.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bot_store_fixture.h"
#include "core/i18n.h"
#include "core/util/codec.h"
#include "fakes/shipped_locales.h"
#include "studio/bots/bot_review.h"

namespace calderix::bots {
namespace {
namespace fs = std::filesystem;

Json node(const std::string& id, const std::string& type, Json config) {
  return {{"id", id}, {"type", type}, {"config", std::move(config)}};
}

Json wire(const std::string& from, const std::string& out, const std::string& to, const std::string& in) {
  return {{"from_node_id", from}, {"from_port_id", out}, {"to_node_id", to}, {"to_port_id", in}};
}

// A document of one risky node whose review text holds words of the screen (a node named by its
// type, a working folder, a preset), with the text the studio used to hash for it under each
// language.
struct Case {
  const char* name;
  Json document;
  std::string risky_id, risky_type;
  std::string english_detail, vietnamese_detail;
};

std::vector<Case> cases() {
  const Json no_text = node("src", "manual_input", {{"text", ""}});
  Json labelled = no_text;
  labelled["label"] = "Địa chỉ";
  return {
      {"a batch file fed by a node without text",
       {{"nodes", {no_text, node("bat", "batch_process", {{"working_dir", "/jobs"}})}},
        {"connections", {wire("src", "text", "bat", "batch_file")}}},
       "bat", "batch_process", "batch_file: (from the node Manual Input)\n(cwd: /jobs)",
       "batch_file: (từ nút Manual Input)\n(cwd: /jobs)"},
      {"an address fed by a node without text",
       {{"nodes", {no_text, node("get", "api_request", {{"method", "POST"}})}},
        {"connections", {wire("src", "text", "get", "url")}}},
       "get", "api_request", "POST (from the node Manual Input)", "POST (từ nút Manual Input)"},
      {"an address fed by a labelled node without text",
       {{"nodes", {labelled, node("get", "api_request", {{"method", "POST"}})}},
        {"connections", {wire("src", "text", "get", "url")}}},
       "get", "api_request", "POST (from the node Manual Input)", "POST (từ nút Manual Input)"},
      {"a command in a working folder",
       {{"nodes", {node("cmd", "run_command", {{"command", "ls"}, {"cwd", "/tmp"}})}}, {"connections", Json::array()}},
       "cmd", "run_command", "ls\n(cwd: /tmp)", "ls\n(cwd: /tmp)"},
      {"an ffmpeg line of its own",
       {{"nodes", {node("ff", "ffmpeg_command", {{"preset", "custom"}, {"command", "-i {input} -f null -"}})}},
        {"connections", Json::array()}},
       "ff", "ffmpeg_command", "ffmpeg -i {input} -f null -\n(preset: custom)",
       "ffmpeg -i {input} -f null -\n(preset: custom)"},
  };
}

// The mark as the studio wrote it before: the review's detail text, as the screen said it.
std::string landed_mark(const Case& c, const std::string& detail) {
  return sha256_hex(Json::array({Json::array({c.risky_id, c.risky_type, detail})}).dump());
}

class BotReviewTest : public testing::BotStoreTest {
 protected:
  calderix::testing::ShippedLocales locales_;
};

TEST_F(BotReviewTest, AReviewHoldsWhateverLanguageTheScreenSwitchesTo) {
  for (const auto& c : cases()) {
    for (const auto& [first, then] : {std::pair{"en", "vi"}, std::pair{"vi", "en"}}) {
      SCOPED_TRACE(std::string(c.name) + ", reviewed under " + first);
      calderix::testing::TempDir dir;
      BotReviewLedger ledger(dir.path() / "bot_reviews.json");
      ASSERT_TRUE(i18n::set_language(first));
      ASSERT_FALSE(ledger.is_reviewed("bot-1", c.document));
      ASSERT_TRUE(ledger.accept("bot-1", c.document));
      ASSERT_TRUE(i18n::set_language(then));
      EXPECT_TRUE(ledger.is_reviewed("bot-1", c.document));
      ASSERT_TRUE(i18n::set_language(first));
      EXPECT_TRUE(ledger.is_reviewed("bot-1", c.document));
    }
  }
}

// bots.json and bot_reviews.json as the studio wrote them before, under English and under
// Vietnamese: the bot is not asked about again under either language, and a new review
// writes the one mark every language reads.
TEST_F(BotReviewTest, MarksWrittenBeforeUnderEitherLanguageStillCount) {
  for (const auto& c : cases()) {
    for (const auto& [written_under, detail] :
         {std::pair{"en", c.english_detail}, std::pair{"vi", c.vietnamese_detail}}) {
      calderix::testing::TempDir home;
      BotManagerOptions o = options();
      o.dir = home.path() / ".cache";
      const Bot bot = BotManager(o).create_bot("Reviewed", c.document);
      write_json(o.dir / "bot_reviews.json", Json{{bot.id, landed_mark(c, detail)}});
      for (const char* now : {"en", "vi"}) {
        SCOPED_TRACE(std::string(c.name) + ", written under " + written_under + ", read under " + now);
        ASSERT_TRUE(i18n::set_language(now));
        const Bot stored = BotManager(o).get_all_bots().at(0);
        EXPECT_TRUE(BotReviewLedger(o.dir / "bot_reviews.json").is_reviewed(stored.id, stored.workflow_data));
      }
    }
    // A mark for other content is still refused.
    calderix::testing::TempDir dir;
    write_json(dir.path() / "bot_reviews.json", Json{{"bot-1", landed_mark(c, c.english_detail + " ")}});
    EXPECT_FALSE(BotReviewLedger(dir.path() / "bot_reviews.json").is_reviewed("bot-1", c.document)) << c.name;
  }
}


// Two bots whose risky nodes run different things never share a mark, even when one value holds
// the words the review puts between values: a mark that matched would skip the review of a change.
TEST_F(BotReviewTest, AMarkTellsApartValuesThatReadAlikeOnceJoined) {
  const Json none = Json::array();
  // A batch file named by a node: one the user typed, or one a file gives at run time.
  auto batch_fed_by = [](Json source) {
    return Json{{"nodes", {std::move(source), node("bat", "batch_process", Json::object())}},
                {"connections", {wire("src", "text", "bat", "batch_file")}}};
  };
  const Json read_file = node("src", "file_reader", {{"file_path", "/shared/next.txt"}});
  struct Pair {
    const char* name;
    Json reviewed, changed;
  };
  const std::vector<Pair> pairs = {
      {"a command's working folder moved into the command",
       {{"nodes", {node("cmd", "run_command", {{"command", "ls"}, {"cwd", "/a)\n(cwd: /b"}})}}, {"connections", none}},
       {{"nodes", {node("cmd", "run_command", {{"command", "ls\n(cwd: /a)"}, {"cwd", "/b"}})}}, {"connections", none}}},
      {"a browser value moved into the selector",
       {{"nodes", {node("b", "browser_action", {{"action", "type"}, {"selector", "#q"}, {"value", "rm"}})}},
        {"connections", none}},
       {{"nodes", {node("b", "browser_action", {{"action", "type"}, {"selector", "#q\nvalue: rm"}, {"value", ""}})}},
        {"connections", none}}},
      {"a typed batch file that reads like the note for a node",
       batch_fed_by(node("src", "manual_input", {{"text", "(from the node File Reader)"}})), batch_fed_by(read_file)},
      {"a typed batch file that reads like the Vietnamese note for a node",
       batch_fed_by(node("src", "manual_input", {{"text", "(từ nút File Reader)"}})), batch_fed_by(read_file)},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    calderix::testing::TempDir dir;
    BotReviewLedger ledger(dir.path() / "bot_reviews.json");
    ASSERT_TRUE(i18n::set_language("en"));
    ASSERT_TRUE(ledger.accept("bot-1", p.reviewed));
    for (const char* now : {"en", "vi"}) {
      ASSERT_TRUE(i18n::set_language(now));
      EXPECT_TRUE(ledger.is_reviewed("bot-1", p.reviewed)) << now;
      EXPECT_FALSE(ledger.is_reviewed("bot-1", p.changed)) << now;
    }
  }
}

}  // namespace
}  // namespace calderix::bots
