/*
 * Checks the market client, the listing helpers and the download ledger by what goes over the
 * wire, what comes back and what is left on disk. The fixture tests build a MarketplaceService
 * pointed at a fake account server, or at a FakeServer scripted with bad answers, and read the
 * recorded requests as well as the return values. Those clients draw their session from one
 * fixture field, so a test changes who is signed in by assigning it. The plain TEST cases need no
 * server: they feed values to free functions, or use a temporary directory for the bot store and
 * the ledger.
 */
#include <gtest/gtest.h>

#include "studio/bots/bot_manager.h"
#include "studio/market/listing.h"
#include "studio/market/marketplace_service.h"
#include "core/util/error.h"
#include "core/util/log.h"
#include "core/util/secrets.h"
#include "fakes/fake_account_market.h"
#include "fakes/test_support.h"

// Listings name only the fields a case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace calderix::market {
namespace {

using testing::Answer;
using testing::FakeAccountMarket;
using testing::FakeListing;
using testing::FakeServer;

// Only the token varies. nullopt is a profile without a token, "" one whose token is present but
// empty; both are needed because calls that require a token must refuse either.
auth::UserPtr user_with(std::optional<std::string> token) {
  auto p = std::make_shared<auth::UserProfile>();
  p->id = "7";
  p->username = "ana";
  p->token = std::move(token);
  return p;
}

// googletest builds a new fixture object for each test, so listings, recorded requests and the
// signed-in user do not carry over from one test to the next.
class MarketplaceTest : public ::testing::Test {
 protected:
  FakeAccountMarket market;
  auth::UserPtr signed_in = user_with("tok-market");

  // An empty base selects the fake market's own address. The session callback captures this and
  // reads signed_in when it is invoked, so a client must not outlive the fixture.
  MarketplaceService service(std::string base = "") {
    MarketplaceOptions o;
    o.api_base = base.empty() ? market.market_base() : base;
    o.session = [this] { return signed_in; };
    return MarketplaceService(o);
  }
  std::vector<testing::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<testing::RecordedRequest> out;
    // The const_cast lets this const method call server() on the market. Matches are copied out in
    // recorded order, so the result stays valid when later requests arrive.
    for (auto& r : const_cast<FakeAccountMarket&>(market).server().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// One public and one private listing are on offer. Without a user the public mode returns one
// item; with the user ana it returns both. An empty search or mode must be left out of the query,
// not sent as an empty parameter.
TEST_F(MarketplaceTest, ListSendsOnlyTheGivenParametersAndReturnsTheData) {
  market.add({.title = "Flip videos", .price = 0});
  market.add({.title = "Hidden", .visibility = "PRIVATE"});
  struct Case {
    std::optional<std::string> user;
    std::string search, mode;
    testing::FieldList query;
    std::size_t items;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", "public", {{"mode", "public"}}, 1},
      {std::nullopt, "flip", "public", {{"mode", "public"}, {"search", "flip"}}, 1},
      {std::nullopt, "nothing", "", {{"search", "nothing"}}, 0},
      {"ana", "", "public", {{"mode", "public"}, {"user_id", "ana"}}, 2},
  };
  for (const auto& c : cases) {
    // The count before the call is the index of the request that call makes, so at(before) picks
    // it although earlier rows left theirs in the list.
    const auto before = market.server().request_count();
    const ListResult got = service().list_items(c.user, c.search, c.mode);
    // The streamed part is evaluated only when the assertion fails, so error is dereferenced only
    // after a failed call.
    ASSERT_TRUE(got.ok()) << *got.error;
    EXPECT_EQ(got.items.size(), c.items) << c.search;
    const auto sent = market.server().requests().at(before);
    EXPECT_EQ(sent.query, c.query) << c.search;
    // A user with a token is signed in here, so this shows that listing stays anonymous even when
    // a token is at hand.
    EXPECT_FALSE(sent.has_header("Authorization"));
  }
}

TEST_F(MarketplaceTest, ListFailuresAreErrorsNotAnEmptyMarket) {
  FakeServer broken;
  // The answers are handed out in order, one per request, so the three calls below must keep this
  // order: a 500 status, an error named in the JSON body, then a body that is not JSON.
  broken.on("GET", "/api/market/list.php",
            std::vector<Answer>{Answer::with_status(500, "oops"), Answer::json({{"status", "error"}, {"error", "DB down"}}),
                                Answer::text("<html>")});
  EXPECT_EQ(service(broken.base_url() + "/api/market").list_items().error, "Server Error: 500");
  EXPECT_EQ(service(broken.base_url() + "/api/market").list_items().error, "DB down");
  EXPECT_TRUE(service(broken.base_url() + "/api/market").list_items().error.has_value());

  // Nothing listens on the closed port, so the connection itself fails. That too has to come back
  // as a result with an error and no items, not as an exception.
  const auto offline = service("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/market").list_items();
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(offline.items.empty());

  // A reply of success without data is an empty market, not an error.
  broken.on("GET", "/api/market/list.php", Answer::json({{"status", "success"}}));
  const auto empty = service(broken.base_url() + "/api/market").list_items();
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(empty.items.empty());
}

TEST(MarketAddress, OnlyHttpsOrLoopbackHttpMayCarryAToken) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://account.calderix.app/api/market", true},
      {"HTTPS://Account.example/api", true},
      {"http://127.0.0.1:8080/api/market", true},
      {"http://localhost/api/market", true},
      {"http://[::1]:9/api/market", true},
      {"http://account.calderix.app/api/market", false},
      {"http://127.0.0.1.evil.example/api", false},
      {"http://127.0.0.1@evil.example/api", false},
      {"ftp://127.0.0.1/api", false},
      {"account.calderix.app/api", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(address_refusal(url).empty(), allowed) << url;
}

// Each operation reports the refused address in its own way: an error in the list result, false
// from upload and delete, nullopt from buy. The .invalid domain is reserved, so the name leads to
// no real host.
TEST_F(MarketplaceTest, PlainHttpAccountAddressSendsNothing) {
  MarketplaceService s = service("http://account.calderix.invalid/api/market");
  EXPECT_FALSE(s.list_items().ok());
  EXPECT_FALSE(s.upload_workflow("t", "d", 0, "{}"));
  EXPECT_EQ(s.buy_item("ABCDEFGHJK"), std::nullopt);
  EXPECT_FALSE(s.delete_item("ABCDEFGHJK"));
}

TEST_F(MarketplaceTest, UploadSendsTheFormWithTheBearerToken) {
  ASSERT_TRUE(service().upload_workflow("Flip", "Mirror clips", 12.5, R"({"nodes":[]})", "PRIVATE"));
  const auto sent = requests_to("/api/market/upload.php");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-market");
  const auto body = sent[0].json();
  EXPECT_EQ(body["title"], "Flip");
  EXPECT_EQ(body["description"], "Mirror clips");
  EXPECT_TRUE(body["price"].is_number_float());
  EXPECT_EQ(body["price"], 12.5);
  // The workflow travels as a string inside the JSON body, not as a nested object, so it must
  // equal the exact text handed in.
  EXPECT_EQ(body["workflow_data"], R"({"nodes":[]})");
  EXPECT_EQ(body["visibility"], "PRIVATE");
  // The checks above cover what was sent; these show that the fake market accepted it and stored
  // the visibility.
  ASSERT_EQ(market.listings().size(), 1u);
  EXPECT_EQ(market.listings()[0].visibility, "PRIVATE");
}

// Three ways of having no token are tried: no user, a user without a token and a user whose token
// is empty. The null user means the profile pointer has to be checked before its token is read.
TEST_F(MarketplaceTest, AuthenticatedCallsWithoutATokenSendNothing) {
  std::vector<std::string> lines;
  for (auto who : {auth::UserPtr{}, user_with(std::nullopt), user_with("")}) {
    signed_in = who;
    EXPECT_FALSE(service().upload_workflow("t", "d", 0, "{}"));
    EXPECT_EQ(service().buy_item("x"), std::nullopt);
    EXPECT_FALSE(service().delete_item("x"));
  }
  // The count spans the whole loop, so a request from any of the nine calls would show here.
  EXPECT_EQ(market.server().request_count(), 0u);
}

// Each route has its own queue of answers, so the number of calls must match: three uploads, three
// failed purchases and a fourth that succeeds, two deletes. The first upload answer reports
// success but holds no id, and the second holds an id but has status 401; neither counts as an
// upload.
TEST_F(MarketplaceTest, RefusedOrMalformedAnswersAreFailures) {
  FakeServer s;
  s.on("POST", "/api/market/upload.php",
       std::vector<Answer>{Answer::json({{"status", "success"}}), Answer::json({{"id", 3}}, 401), Answer::drop()});
  // The third answer carries a complete document under status 500: the HTTP status outweighs a
  // good body.
  s.on("POST", "/api/market/buy.php",
       std::vector<Answer>{Answer::json({{"status", "success"}}), Answer::json({{"status", "error"}}),
                           Answer::json({{"status", "success"}, {"workflow_data", "{\"nodes\":[]}"}}, 500),
                           Answer::json({{"status", "success"}, {"workflow_data", {{"nodes", Json::array()}}}})});
  s.on("POST", "/api/market/delete.php",
       std::vector<Answer>{Answer::json({{"status", "error"}}), Answer::text("not json")});
  const auto svc = service(s.base_url() + "/api/market");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(svc.upload_workflow("t", "d", 1, "{}")) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(svc.buy_item("x"), std::nullopt) << i;
  // A document sent as an object rather than its text still arrives as text.
  EXPECT_EQ(svc.buy_item("x"), R"({"nodes":[]})");
  EXPECT_FALSE(svc.delete_item("x"));
  EXPECT_FALSE(svc.delete_item("x"));
}

TEST_F(MarketplaceTest, PrintedFailuresNeverCarryTheToken) {
  log::Capture capture;
  FakeServer s;
  // The body of this failure holds the token itself, so logging a failed reply unmasked would trip
  // the last check.
  s.on("*", "/api/market/upload.php", Answer::with_status(500, "tok-market echoed"));
  s.on("*", "/api/market/buy.php", Answer::drop());
  s.on("*", "/api/market/delete.php", Answer::json({{"status", "error"}, {"error", "bad"}}));
  const auto svc = service(s.base_url() + "/api/market");
  EXPECT_FALSE(svc.upload_workflow("t", "d", 0, "{}"));
  EXPECT_EQ(svc.buy_item("x"), std::nullopt);
  EXPECT_FALSE(svc.delete_item("x"));
  EXPECT_FALSE(service("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/market").delete_item("x"));
  // A client that logged nothing would pass the token check for free; requiring the prefix first
  // gives that check its meaning.
  EXPECT_TRUE(capture.contains("[Marketplace]"));
  EXPECT_FALSE(capture.contains("tok-market"));
}

TEST_F(MarketplaceTest, RefusalsEchoingTheTokenNeverPrintIt) {
  log::Capture capture;
  FakeServer s;
  // Sends the received Authorization header back inside the error message, so the token returns in
  // the very text a refusal is logged with.
  const auto echo = [](const testing::RecordedRequest& r) {
    return Answer::json({{"status", "error"}, {"error", "refused " + r.header("Authorization")}});
  };
  for (const char* route : {"/api/market/upload.php", "/api/market/buy.php", "/api/market/delete.php"})
    s.on("*", route, echo);
  const auto svc = service(s.base_url() + "/api/market");
  EXPECT_FALSE(svc.upload_workflow("t", "d", 0, "{}"));
  EXPECT_EQ(svc.buy_item("x"), std::nullopt);
  EXPECT_FALSE(svc.delete_item("x"));
  // The message must survive without the token: dropping the whole refusal would fail here,
  // printing it untouched would fail on the next line.
  EXPECT_TRUE(capture.contains("refused")) << capture.text();
  EXPECT_FALSE(capture.contains("tok-market")) << capture.text();
}

TEST_F(MarketplaceTest, BuyAndDeleteOwnListing) {
  const std::string id = market.add({.title = "Loop", .workflow = {{"nodes", Json::array()}, {"connections", Json::array()}}});
  const std::string other = market.add({.title = "Theirs", .owner = "bob"});
  const auto doc = service().buy_item(id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Json::parse(*doc)["nodes"], Json::array());
  EXPECT_EQ(market.listings()[0].downloads, 1);
  // The whole body is compared, so any member sent beside item_id would fail.
  EXPECT_EQ(requests_to("/api/market/buy.php").at(0).json(), Json({{"item_id", id}}));

  // The listing owned by bob is refused and has to stay; the one just bought goes, which leaves
  // one of two.
  EXPECT_FALSE(service().delete_item(other));
  EXPECT_TRUE(service().delete_item(id));
  ASSERT_EQ(market.listings().size(), 1u);
  EXPECT_EQ(market.listings()[0].title, "Theirs");
}

// Decimals are cut, not rounded: 9.99 gives 9 and 1234.9 gives 1,234. Commas group by three from
// the right, so 999 has none and 1234567 has two, and a minus sign is kept.
TEST(MarketListing, PriceTextCutsAndGroupsThousands) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"}, {9.99, "9"}, {999, "999"}, {1000, "1,000"}, {1234.9, "1,234"}, {1234567, "1,234,567"}, {-5, "-5"}};
  for (const auto& [price, text] : cases) EXPECT_EQ(price_text(price), text) << price;
}

// Blanks around the query are trimmed, but one inside it, or a dash, makes the search public. The
// row starting with ă has ten characters yet eleven bytes in UTF-8, so the length must be counted
// in characters, and letters are not limited to ASCII.
TEST(MarketListing, SearchModeIsPrivateOnlyForTenLettersOrDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AB12CD34EF", "private"}, {"  AB12CD34EF \t", "private"}, {"ăb12cd34ef", "private"},
      {"AB12-D34EF", "public"},  {"AB12CD34E", "public"},        {"AB12CD34EFG", "public"},
      {"AB12 CD34E", "public"},  {"", "public"}};
  for (const auto& [query, mode] : cases) EXPECT_EQ(search_mode_for(query), mode) << query;
}

// fetch_id falls back to the id, turned into text (42 becomes "42"), and prefers public_id when
// there is one. A price of -1 is free as well, so free() is not just a comparison with zero.
TEST(MarketListing, ItemFieldsHaveTheirDefaults) {
  const Listing bare = Listing::from_json(Json{{"id", 42}});
  EXPECT_EQ(bare.title, "Untitled");
  EXPECT_EQ(bare.description, "");
  EXPECT_TRUE(bare.free());
  EXPECT_EQ(bare.downloads, 0);
  EXPECT_FALSE(bare.public_id);
  EXPECT_EQ(bare.fetch_id, "42");
  const Listing full = Listing::from_json(
      Json{{"id", "9"}, {"public_id", "AB12CD34EF"}, {"title", "T"}, {"price", -1}, {"downloads", 5}});
  EXPECT_EQ(full.fetch_id, "AB12CD34EF");
  EXPECT_TRUE(full.free());
  EXPECT_EQ(full.downloads, 5);
}

TEST(MarketListing, FetchedDocumentMustBeAWorkflow) {
  EXPECT_EQ(parse_fetched_document(R"({"nodes":[],"connections":[]})")["nodes"], Json::array());
  // The texts fail at different depths: no JSON, JSON that is not an object, an object without
  // nodes, nodes that is not an array. The last one is 5,000 nested arrays, well-formed but deep,
  // and must end in the same Error, not in a stack overflow.
  const std::vector<std::string> bad_texts = {"", "not json", "[1,2]", R"({"connections":[]})", R"({"nodes":{}})",
                                             std::string(5000, '[') + std::string(5000, ']')};
  for (const std::string& bad : bad_texts) {
    try {
      parse_fetched_document(bad);
      // Reached only when a bad text was accepted. Twenty characters are enough to name it, the
      // longest being 10,000.
      ADD_FAILURE() << bad.substr(0, 20);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    }
  }
}

// downloaded() is given the current bots and returns the listing ids whose recorded bot is still
// among them. The link runs through the bot's id, so names play no part in it.
TEST(MarketListing, DownloadedIsTrackedByListingIdWhileItsBotExists) {
  testing::TempDir dir;
  bots::BotManagerOptions o;
  o.dir = dir.path() / "cache";
  o.secrets = std::make_shared<MemorySecretStore>();
  o.secret_fields = [](std::string_view) { return std::vector<std::string>{}; };
  bots::BotManager store(o);
  DownloadLedger ledger(dir.path() / "cache" / "market_downloads.json");
  // A bot of the same name as a listing is not that listing.
  store.create_bot("Flip videos", Json{{"nodes", Json::array()}});
  EXPECT_TRUE(ledger.downloaded(store.get_all_bots()).empty());

  Listing l = Listing::from_json(Json{{"public_id", "AB12CD34EF"}, {"title", "Flip videos"}, {"description", "d"}});
  // Creates the bot and records its id against the listing, which is why both the store and the
  // ledger are passed.
  const bots::Bot bot = install_listing(store, ledger, l, Json{{"nodes", Json::array()}});
  EXPECT_EQ(bot.type, "workflow");
  EXPECT_EQ(bot.description, "d");
  EXPECT_FALSE(bot.schedule_enabled);
  EXPECT_EQ(ledger.downloaded(store.get_all_bots()), std::set<std::string>{"AB12CD34EF"});
  // Renaming keeps it downloaded; deleting the bot makes the listing installable again.
  bots::BotValues rename;
  rename.name = "Mine now";
  store.update_bot(bot.id, rename);
  EXPECT_EQ(ledger.downloaded(store.get_all_bots()).size(), 1u);
  store.delete_bot(bot.id);
  EXPECT_TRUE(ledger.downloaded(store.get_all_bots()).empty());
}

// market_downloads.json that cannot be read as the object it is: an install's record and the
// list's read leave it as it is (copied once), the record refused; one of only blanks reads as
// empty. Before, the read moved it aside, and the record wrote a file of one download.
TEST(MarketListing, ADownloadsFileThatCannotBeReadIsKept) {
  struct Case {
    const char* name;
    std::string content;
    bool refused;
  };
  // The second row is valid JSON but a list, so parsing without an error is not enough for a file
  // to be accepted.
  const std::vector<Case> cases = {
      {"cut off", R"({"downloads": [{"listing_id": "A)", true},
      {"a list", R"([{"listing_id": "A"}])", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto file = dir.path() / "market_downloads.json";
    testing::write_file(file, c.content);
    DownloadLedger ledger(file);
    // No store is involved: record and downloaded only need to see the same bot id.
    bots::Bot bot("Flip", Json{{"nodes", Json::array()}});
    EXPECT_TRUE(ledger.downloaded({bot}).empty());
    // The read above and this record both meet the unreadable file, yet together they may leave
    // only one copy, as the count below checks.
    const bool recorded = ledger.record("AB12CD34EF", bot.id);
    std::size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("market_downloads.json.corrupt-")) ++copies;
    if (c.refused) {
      EXPECT_FALSE(recorded);
      EXPECT_EQ(testing::read_file(file), c.content);
      EXPECT_EQ(copies, 1u);
    } else {
      EXPECT_TRUE(recorded);
      EXPECT_EQ(ledger.downloaded({bot}), std::set<std::string>{"AB12CD34EF"});
      EXPECT_EQ(copies, 0u);
    }
  }
}

}  // namespace
}  // namespace calderix::market
