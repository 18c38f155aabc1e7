/*
 * Turns marketplace items into values the screen can show, and a fetched document into a stored
 * bot. The path runs from from_json, through the document text checked by parse_fetched_document,
 * to install_listing, which stores the bot first and then notes the pair of ids in the ledger. The
 * ledger keeps no copy in memory: record and downloaded both go to the file, so the file is the
 * state they share.
 */
#include "studio/market/listing.h"

#include <fmt/format.h>

#include <cmath>

#include "studio/bots/bot_install.h"
#include "studio/bots/bot_manager.h"
#include "core/config.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace calderix::market {

Listing Listing::from_json(const Json& item) {
  Listing l;
  const Json* title = jf::member(item, "title");
  l.title = title && title->is_string() ? title->get<std::string>() : "Untitled";
  l.description = jf::string_or(item, "description");
  l.price = jf::number_or(item, "price", 0);
  l.downloads = jf::int_or(item, "downloads", 0);
  // A null public_id counts as missing, so fetch_id then falls back to "id".
  if (const Json* pid = jf::member(item, "public_id"); pid && !pid->is_null()) {
    l.public_id = jf::scalar_text(item, "public_id");
    l.fetch_id = *l.public_id;
  } else {
    l.fetch_id = jf::scalar_text(item, "id");
  }
  return l;
}

std::string price_text(double price) {
  if (!std::isfinite(price)) return "0";
  double whole = std::trunc(price);
  // Beyond what a long long holds nobody sells anything; keep the digits sane.
  if (std::fabs(whole) > 9e18) whole = whole > 0 ? 9e18 : -9e18;
  // The clamp above must come first: converting a double outside the range of long long is
  // undefined. It also keeps the negation below from overflowing.
  const long long n = static_cast<long long>(whole);
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1
    // (six left) and i = 4 (three left), giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string search_mode_for(std::string_view query) {
  // Counts code points, not bytes, so an accented letter is one character. " abc123def4 " is
  // private; "abc-123-de" also has ten characters but its hyphens make it public.
  const auto cps = text::to_code_points(text::strip(query));
  if (cps.size() != 10) return "public";
  for (char32_t c : cps)
    if (!text::is_alnum(c)) return "public";
  return "private";
}

DownloadLedger::DownloadLedger(std::filesystem::path file)
    : file_(file.empty() ? config::cache_dir() / "market_downloads.json" : std::move(file)) {}

bool DownloadLedger::record(const std::string& listing_id, const std::string& bot_id) {
  json_store::WriteOptions options;
  options.failure_line = "[Marketplace] Cannot record the download: ";
  // One that cannot be read holds the other installs' records: kept as it is, not written.
  options.keep_unreadable = true;
  return json_store::update_object(
      file_,
      [&](Json& doc) {
        // Indexing a missing key adds a null, so a new file and a "downloads" of another type both
        // start from an empty array here.
        if (!doc["downloads"].is_array()) doc["downloads"] = Json::array();
        doc["downloads"].push_back(Json{{"listing_id", listing_id}, {"bot_id", bot_id}});
        return true;
      },
      options);
}

// Joins the ledger with the bots passed in: a listing installed twice stays in the result while
// either bot remains.
std::set<std::string> DownloadLedger::downloaded(const std::vector<bots::Bot>& bots) const {
  std::set<std::string> bot_ids;
  for (const auto& b : bots) bot_ids.insert(b.id);
  std::set<std::string> out;
  const Json doc = json_store::read_object(file_, Json::object(), /*keep_corrupt=*/false).value;
  for (const auto& rec : jf::array_or_empty(doc, "downloads")) {
    const std::string listing = jf::string_or(rec, "listing_id");
    if (!listing.empty() && bot_ids.count(jf::string_or(rec, "bot_id"))) out.insert(listing);
  }
  return out;
}

Json parse_fetched_document(const std::string& text) {
  auto parsed = json_limits::parse(text, json_limits::MAX_DEPTH);
  if (!parsed.value) throw Error::invalid_input(parsed.message);
  Json doc = std::move(*parsed.value);
  // The order matters: the object and member tests run before the indexing, which would throw
  // another error type on an array and add a null "nodes" when it is absent.
  if (!doc.is_object() || !jf::member(doc, "nodes") || !doc["nodes"].is_array())
    throw Error::invalid_input("the listing holds no workflow document");
  return doc;
}

bots::Bot install_listing(bots::BotManager& store, DownloadLedger& ledger, const Listing& listing,
                          const Json& document) {
  bots::Bot bot = bots::install_workflow_bot(listing.title, listing.description, document, store);
  // The result of record is not looked at: the bot is already stored, and a failed write leaves it
  // installed but not counted as downloaded.
  if (!listing.fetch_id.empty()) ledger.record(listing.fetch_id, bot.id);
  return bot;
}

}  // namespace calderix::market
