#pragma once
// Which bots' risky nodes (code, commands, outside addresses) the user has looked at and
// accepted. A bot must be reviewed before its first run and before its schedule goes on;
// the mark is tied to a fingerprint of what the risky nodes run, so a bot whose risky
// content changed asks again. Kept in bot_reviews.json beside bots.json.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>

namespace calderix::bots {

using Json = nlohmann::ordered_json;

// Fingerprint of the risky nodes of a workflow document: empty when it has none. Made of what
// the nodes hold, each value quoted, in English wording, whatever the screen's language.
std::string risky_fingerprint(const Json& document);

class BotReviewLedger {
 public:
  explicit BotReviewLedger(std::filesystem::path file);

  // True when the bot's document has nothing risky, or what it has was accepted.
  bool is_reviewed(const std::string& bot_id, const Json& document) const;
  // Remembers that the user accepted the document's risky nodes; false (with `error`)
  // when the file could not be written.
  bool accept(const std::string& bot_id, const Json& document, std::string* error = nullptr);
  void forget(const std::string& bot_id);

 private:
  Json read_locked() const;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace calderix::bots
