/*
 * Keeps the blocked keys in a vector and mirrors each change to a JSON file when a path was given.
 * Public methods take the mutex once and then call the private helpers, which must not lock it
 * again because std::mutex is not recursive. Expiry needs no timer: loading, adding, checking and
 * get_all_errors drop old entries first, while the const readers leave the list untouched. Entries
 * are matched by digest, and the masked form serves only for display and logging.
 */
#include "core/tts/key_error_tracker.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "core/config.h"
#include "core/util/codec.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/mask.h"
#include "core/util/text.h"

namespace calderix::tts {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 5> kMembers = {"key_hash", "key_digest", "error_code",
                                                 "error_reason", "error_time"};
// The earlier form differs in one member: it holds the key itself where the current form holds the
// digest.
constexpr std::array<const char*, 5> kLegacyMembers = {"key_hash", "full_key", "error_code",
                                                       "error_reason", "error_time"};

// An entry object of the file, current or earlier form. Causes never quote the object's
// name in the file: in the earlier form that name is the key itself.
std::optional<KeyErrorEntry> read_entry(const json& v, std::size_t index, bool& converted,
                                        std::string& cause) {
  if (!v.is_object()) {
    cause = fmt::format("entry {} is not an object", index);
    return std::nullopt;
  }
  // An entry with both members counts as current and then fails the member count below, as it has
  // six instead of five.
  const bool legacy = !v.contains("key_digest") && v.contains("full_key");
  const auto& members = legacy ? kLegacyMembers : kMembers;
  for (const char* m : members) {
    auto it = v.find(m);
    if (it == v.end()) {
      cause = fmt::format("entry {} lacks the member '{}'", index, m);
      return std::nullopt;
    }
    if (!it->is_string()) {
      cause = fmt::format("entry {}: member '{}' is not a text", index, m);
      return std::nullopt;
    }
  }
  // All expected names were found above, so an equal count proves there are no others.
  if (v.size() != members.size()) {
    cause = fmt::format("entry {} has unexpected members", index);
    return std::nullopt;
  }
  KeyErrorEntry e;
  e.key_hash = v["key_hash"].get<std::string>();
  // The earlier form's key is hashed right here and never copied into the entry.
  e.key_digest = legacy ? KeyErrorTracker::digest(v["full_key"].get<std::string>())
                        : v["key_digest"].get<std::string>();
  e.error_code = v["error_code"].get<std::string>();
  e.error_reason = v["error_reason"].get<std::string>();
  e.error_time = v["error_time"].get<std::string>();
  // Only ever set, not cleared, so one flag gathers the result over all entries of a load.
  if (legacy) converted = true;
  return e;
}

std::chrono::duration<double> hours_of(double hours) {
  return std::chrono::duration<double>(hours * 3600.0);
}

}  // namespace

bool KeyErrorEntry::is_expired(const Clock& clock, double hours) const {
  auto t = parse_iso(error_time);
  // An unreadable time counts as expired; otherwise such an entry would block its key for good.
  if (!t) return true;
  // Strictly more: at exactly 24 hours the entry still blocks.
  return std::chrono::duration<double>(clock.now() - *t) > hours_of(hours);
}

fs::path default_key_errors_path() { return config::cache_dir() / "tts_key_errors.json"; }

// The clock is held by reference and has to outlive the tracker.
KeyErrorTracker::KeyErrorTracker(std::optional<fs::path> storage_path, const Clock& clock)
    : storage_path_(std::move(storage_path)), clock_(clock) {
  if (storage_path_) load();
}

// Different keys can share a masked form, so it must not be used for lookups.
std::string KeyErrorTracker::hash_key(std::string_view key) {
  return text::length(key) >= 12 ? mask_ends(key, 8, 4) : mask_ends(key, 4, 2);
}

std::string KeyErrorTracker::digest(std::string_view key) { return sha256_hex(key); }

// The pointer leads into the vector: use it with the mutex held and before the next insertion or
// removal.
KeyErrorEntry* KeyErrorTracker::find(std::string_view key_digest) {
  for (auto& e : errors_)
    if (e.key_digest == key_digest) return &e;
  return nullptr;
}

const KeyErrorEntry* KeyErrorTracker::find(std::string_view key_digest) const {
  for (const auto& e : errors_)
    if (e.key_digest == key_digest) return &e;
  return nullptr;
}

void KeyErrorTracker::load() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // With the error code argument a failed check does not throw; like a missing file, it leaves the
  // list empty.
  if (!fs::exists(*storage_path_, ec)) return;
  auto read = json_store::read_object(*storage_path_);
  if (read.status != json_store::ReadStatus::Ok) {
    log::console("Error loading key errors: " + read.error);
    return;
  }
  json all = read.value.contains("errors") ? read.value["errors"] : json::object();
  if (!all.is_object()) {
    log::console("Error loading key errors: 'errors' is not an object");
    return;
  }
  // One unreadable entry is reported and skipped; the entries after it are still loaded,
  // so the next save does not drop them.
  bool converted = false;
  std::size_t index = 0;
  for (const auto& item : all.items()) {
    std::string cause;
    auto entry = read_entry(item.value(), index++, converted, cause);
    if (!entry) {
      log::console("Error loading key errors: " + cause);
      continue;
    }
    // An earlier and a current entry of one key give the same digest. The later one replaces the
    // first in its place, which keeps the digests unique.
    if (auto* existing = find(entry->key_digest)) *existing = std::move(*entry);
    else errors_.push_back(std::move(*entry));
  }
  // remove_expired saves by itself when it drops something, and that write already has the
  // converted form. The extra save covers the case where nothing expired, so that keys of the
  // earlier form do not wait on disk for the next change.
  const bool saved = remove_expired();
  if (converted && !saved) save();
  log::console(fmt::format("Loaded {} errored keys", errors_.size()));
}

void KeyErrorTracker::save() const {
  if (!storage_path_) return;
  json entries = json::object();
  for (const auto& e : errors_) {
    // ordered_json keeps the insertion order, so the file lists the entries as the vector does.
    entries[e.key_digest] = {{"key_hash", e.key_hash},
                             {"key_digest", e.key_digest},
                             {"error_code", e.error_code},
                             {"error_reason", e.error_reason},
                             {"error_time", e.error_time}};
  }
  json doc = {{"errors", std::move(entries)}};
  json_store::WriteOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  options.failure_line = "Error saving key errors: ";
  json_store::write(*storage_path_, doc, options);
}

bool KeyErrorTracker::remove_expired() {
  bool removed = false;
  for (auto it = errors_.begin(); it != errors_.end();) {
    if (it->is_expired(clock_, COOLDOWN_HOURS)) {
      log::console("Key " + it->key_hash + " removed from error list (expired)");
      it = errors_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // One write after the loop, however many entries went.
  if (removed) save();
  return removed;
}

void KeyErrorTracker::add_error(const std::string& key, const std::string& error_code,
                                const std::string& error_reason) {
  std::lock_guard lock(mutex_);
  remove_expired();
  KeyErrorEntry entry{hash_key(key), digest(key), error_code, error_reason, now_iso(clock_)};
  // Copied for the log line, because the entry is moved away before it.
  const std::string masked = entry.key_hash;
  // A repeated failure replaces the entry and restarts its 24 hours: a key added at 10:00 that
  // fails again at 15:00 stays blocked until 15:00 the next day.
  if (auto* existing = find(entry.key_digest)) *existing = std::move(entry);
  else errors_.push_back(std::move(entry));
  save();
  log::console("Key " + masked + " added to error list: " + error_code + " - " + error_reason);
}

// The key is hashed before the lock is taken, which keeps the time under the mutex short.
bool KeyErrorTracker::is_blocked(const std::string& key) { return is_blocked_digest(digest(key)); }

bool KeyErrorTracker::is_blocked_digest(std::string_view key_digest) {
  std::lock_guard lock(mutex_);
  // This check can therefore shrink the list and write the file, which is why the method is not
  // const.
  remove_expired();
  return find(key_digest) != nullptr;
}

std::optional<KeyErrorEntry> KeyErrorTracker::get_error_info(const std::string& key) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, usable after the lock is gone. It may be an entry past its 24 hours, since
  // nothing is cleaned here.
  if (const auto* e = find(digest(key))) return *e;
  return std::nullopt;
}

std::optional<std::string> KeyErrorTracker::get_remaining_time(const std::string& key_digest) const {
  std::lock_guard lock(mutex_);
  const auto* e = find(key_digest);
  if (!e) return std::nullopt;
  auto t = parse_iso(e->error_time);
  if (!t) return std::nullopt;
  // Seconds left of the 24 hours. For an error 5430 seconds ago, 80970 remain: 22 full hours and
  // 1770 seconds over, shown as "22h 29m". Under a minute shows "0h 0m".
  const double left =
      std::chrono::duration<double>(*t - clock_.now()).count() + COOLDOWN_HOURS * 3600.0;
  if (left <= 0) return std::nullopt;
  const auto hours = static_cast<long long>(std::floor(left / 3600.0));
  const auto minutes = static_cast<long long>(std::floor(std::fmod(left, 3600.0) / 60.0));
  return fmt::format("{}h {}m", hours, minutes);
}

std::vector<KeyErrorEntry> KeyErrorTracker::get_all_errors() {
  std::lock_guard lock(mutex_);
  remove_expired();
  return errors_;
}

void KeyErrorTracker::clear_key(const std::string& key_digest) {
  std::lock_guard lock(mutex_);
  for (auto it = errors_.begin(); it != errors_.end(); ++it) {
    if (it->key_digest == key_digest) {
      errors_.erase(it);
      save();
      // Digests are unique, so the search can end here; the erase has also made the iterator
      // invalid.
      return;
    }
  }
}

std::vector<KeyErrorEntry> KeyErrorTracker::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace calderix::tts
