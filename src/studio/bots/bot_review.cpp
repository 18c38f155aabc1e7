#include "studio/bots/bot_review.h"

#include "core/util/codec.h"
#include "core/util/json_store.h"
#include "workflow/review/risky_nodes.h"

namespace calderix::bots {

std::string risky_fingerprint(const Json& document) {
  auto risky = workflow::scan_risky_nodes(document);
  if (risky.empty()) return {};
  Json parts = Json::array();
  for (const auto& r : risky) parts.push_back(Json::array({r.node_id, r.type, r.detail}));
  return sha256_hex(parts.dump());
}

BotReviewLedger::BotReviewLedger(std::filesystem::path file) : file_(std::move(file)) {}

Json BotReviewLedger::read_locked() const {
  auto r = json_store::read(file_, Json::object());
  return r.value.is_object() ? r.value : Json::object();
}

bool BotReviewLedger::is_reviewed(const std::string& bot_id, const Json& document) const {
  const std::string print = risky_fingerprint(document);
  if (print.empty()) return true;
  std::lock_guard lock(mutex_);
  Json all = read_locked();
  auto it = all.find(bot_id);
  return it != all.end() && it->is_string() && it->get<std::string>() == print;
}

bool BotReviewLedger::accept(const std::string& bot_id, const Json& document, std::string* error) {
  const std::string print = risky_fingerprint(document);
  std::lock_guard lock(mutex_);
  Json all = read_locked();
  if (print.empty()) {
    if (!all.contains(bot_id)) return true;
    all.erase(bot_id);
  } else {
    all[bot_id] = print;
  }
  return json_store::write(file_, all, {}, error);
}

void BotReviewLedger::forget(const std::string& bot_id) {
  std::lock_guard lock(mutex_);
  Json all = read_locked();
  if (!all.contains(bot_id)) return;
  all.erase(bot_id);
  json_store::write(file_, all);
}

}  // namespace calderix::bots
