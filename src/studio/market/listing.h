#pragma once
// What the screen reads from a listing item, the search mode rule, and the record of which
// listings were installed as which bots.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "studio/bots/bot.h"

namespace calderix::bots {
class BotManager;
}

namespace calderix::market {

using Json = nlohmann::ordered_json;

struct Listing {
  std::string title;  // "Untitled" when missing
  std::string description;
  double price = 0;
  long long downloads = 0;
  std::optional<std::string> public_id;
  std::string fetch_id;  // public_id, else the server's id

  bool free() const { return price <= 0; }
  static Listing from_json(const Json& item);
};

// The price as a whole number (cut, not rounded) with "," between thousands: 1234.9 -> "1,234".
std::string price_text(double price);

// "private" when the text without surrounding blanks is exactly ten letters or digits (a
// listing's public id), else "public".
std::string search_mode_for(std::string_view query);

// Listings installed as bots, by listing id, in market_downloads.json. A listing counts as
// downloaded while the bot it became is still in the store, whatever either is called.
class DownloadLedger {
 public:
  explicit DownloadLedger(std::filesystem::path file = {});  // empty: cache_dir()/market_downloads.json

  const std::filesystem::path& file() const { return file_; }
  // False when the file could not be written.
  bool record(const std::string& listing_id, const std::string& bot_id);
  // The listing ids whose bot is among `bots`.
  std::set<std::string> downloaded(const std::vector<bots::Bot>& bots) const;

 private:
  std::filesystem::path file_;
};

// The fetched document text as a workflow document; throws calderix::Error (InvalidInput)
// when it is not one.
Json parse_fetched_document(const std::string& text);

// Stores the document as a new bot (type "workflow", schedule off) named after the listing
// and records it in the ledger; throws calderix::Error when the bot could not be stored.
bots::Bot install_listing(bots::BotManager& store, DownloadLedger& ledger, const Listing& listing,
                          const Json& document);

}  // namespace calderix::market
