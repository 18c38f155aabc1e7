#pragma once
// Persistent block list of Gemini API keys (tts_key_errors.json in the cache folder): a key
// that failed with an exhausted daily quota or as invalid is left out of every run for 24
// hours, across restarts, unless unblocked by hand.
//
// A key itself is never written anywhere: entries are known by the SHA-256 digest of the
// key and shown by a masked form. Thread-safe (the TTS screen's key workers ask at once).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/time_util.h"

namespace calderix::tts {

struct KeyErrorEntry {
  std::string key_hash;      // masked form
  std::string key_digest;    // 64 lower-case hex digits
  std::string error_code;    // "QUOTA" or "AUTH"
  std::string error_reason;  // "Daily quota exceeded", "Invalid or expired key"
  std::string error_time;    // local ISO time with microseconds (left out when zero)

  // More than `hours` since error_time, or error_time unreadable.
  bool is_expired(const Clock& clock = real_clock(), double hours = 24) const;
};

// "cache/tts_key_errors.json" beside the executable.
std::filesystem::path default_key_errors_path();

class KeyErrorTracker {
 public:
  static constexpr int COOLDOWN_HOURS = 24;

  // Without a path the tracker lives in memory only. Loads the file when it exists.
  explicit KeyErrorTracker(std::optional<std::filesystem::path> storage_path = std::nullopt,
                           const Clock& clock = real_clock());

  // Masked form: 12 characters or more: first 8, "...", last 4; shorter: first 4, "...",
  // last 2 (never the whole key, see mask.h).
  static std::string hash_key(std::string_view key);
  static std::string digest(std::string_view key);

  void add_error(const std::string& key, const std::string& error_code,
                 const std::string& error_reason);
  bool is_blocked(const std::string& key);
  // The same for a key known by its digest (ApiKeyStatus::digest): no hashing per check.
  bool is_blocked_digest(std::string_view key_digest);
  std::optional<KeyErrorEntry> get_error_info(const std::string& key) const;
  // "23h 59m"; nothing when no entry, already over, or the time is unreadable.
  std::optional<std::string> get_remaining_time(const std::string& key_digest) const;
  std::vector<KeyErrorEntry> get_all_errors();
  void clear_key(const std::string& key_digest);

  // Every entry in insertion order, without cleaning (for counting and "Clear All").
  std::vector<KeyErrorEntry> errors() const;
  const std::optional<std::filesystem::path>& storage_path() const { return storage_path_; }

 private:
  void load();
  void save() const;                 // mutex held
  bool remove_expired();             // mutex held; saves when something went
  KeyErrorEntry* find(std::string_view key_digest);
  const KeyErrorEntry* find(std::string_view key_digest) const;

  std::optional<std::filesystem::path> storage_path_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<KeyErrorEntry> errors_;  // insertion order; digests unique
};

}  // namespace calderix::tts
