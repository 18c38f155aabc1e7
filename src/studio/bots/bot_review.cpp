#include "studio/bots/bot_review.h"

#include "core/util/codec.h"
#include "core/util/json_store.h"
#include "workflow/review/risky_nodes.h"

namespace calderix::bots {

namespace {

Json mark_parts(const Json& document, const workflow::RiskWording& wording) {
  Json parts = Json::array();
  for (const auto& r : workflow::scan_risky_nodes(document, nullptr, &wording))
    parts.push_back(Json::array({r.node_id, r.type, r.detail}));
  return parts;
}

// Marks written before values were quoted: the detail as the English screen said it, and as the
// Vietnamese one did (only "from the node" differed). Their text was hashed bare, never inside an
// object, so no mark of today's form can equal one of them.
std::string earlier_fingerprint(const Json& document, const char* from_node) {
  auto wording = workflow::RiskWording::english();
  wording.from_node = from_node;
  Json parts = mark_parts(document, wording);
  return parts.empty() ? std::string() : sha256_hex(parts.dump());
}

}  // namespace

std::string risky_fingerprint(const Json& document) {
  Json parts = mark_parts(document, workflow::RiskWording::for_mark());
  return parts.empty() ? std::string() : sha256_hex(Json{{"risky", std::move(parts)}}.dump());
}

BotReviewLedger::BotReviewLedger(std::filesystem::path file) : file_(std::move(file)) {}

Json BotReviewLedger::read_locked() const {
  // Not moved aside when it does not parse: the marks in it are kept until it is fixed.
  auto r = json_store::read(file_, Json::object(), /*keep_corrupt=*/false);
  return r.value.is_object() ? r.value : Json::object();
}

bool BotReviewLedger::is_reviewed(const std::string& bot_id, const Json& document) const {
  const std::string print = risky_fingerprint(document);
  if (print.empty()) return true;
  std::lock_guard lock(mutex_);
  Json all = read_locked();
  auto it = all.find(bot_id);
  if (it == all.end() || !it->is_string()) return false;
  const auto& stored = it->get_ref<const std::string&>();
  return stored == print || stored == earlier_fingerprint(document, "from the node") ||
         stored == earlier_fingerprint(document, "từ nút");
}

namespace {

// A file that cannot be read as the object it is stays as it is (copied once): the write is
// refused with the reason, so the other bots' marks are not lost.
json_store::WriteOptions review_write_options() {
  json_store::WriteOptions o;
  o.failure_line = "[BotManager] Error saving reviews: ";
  o.keep_unreadable = true;
  return o;
}

}  // namespace

bool BotReviewLedger::accept(const std::string& bot_id, const Json& document, std::string* error) {
  const std::string print = risky_fingerprint(document);
  std::lock_guard lock(mutex_);
  // Nothing to mark or unmark: a file that cannot be read refuses no save of a plain bot.
  if (print.empty() && !read_locked().contains(bot_id)) return true;
  return json_store::update_object(
      file_,
      [&](Json& all) {
        if (print.empty()) return all.erase(bot_id) > 0;
        all[bot_id] = print;
        return true;
      },
      review_write_options(), error);
}

void BotReviewLedger::forget(const std::string& bot_id) {
  std::lock_guard lock(mutex_);
  json_store::update_object(file_, [&](Json& all) { return all.erase(bot_id) > 0; }, review_write_options());
}

}  // namespace calderix::bots
