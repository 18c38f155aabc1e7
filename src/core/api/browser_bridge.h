#pragma once
// The browser-extension bridge: registrations, per-token command queues, results and stop
// flags, shared by the API routes (the server's worker pool), the browser control node
// and My Bots. Everything is under one mutex; result waits sleep on a condition variable
// and wake as soon as their result arrives or the server stops.
//
// Bounds (so nothing a caller sends grows without limit): registrations (those that have
// not polled for ten minutes make room for new ones), commands per queue and their bytes,
// stored results (oldest dropped, and dropped after an hour unfetched) and their bytes,
// stop flags, concurrent result waits and the length of one wait; the size of each text
// and payload a client stores (user agent, command, result).
#include "core/api/router.h"
#include "core/util/time_util.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace calderix::api {

inline constexpr int64_t ACTIVITY_WINDOW_MS = 30000;

// Field caps (bytes) of what clients store in the bridge; the route table declares them
// for validation and the documentation.
inline constexpr size_t TOKEN_MAX_LENGTH = 128;
inline constexpr const char* TOKEN_PATTERN = "^[A-Za-z0-9._~-]{1,128}$";
inline constexpr size_t USER_AGENT_MAX_LENGTH = 1024;
inline constexpr size_t ACTION_MAX_LENGTH = 256;
inline constexpr size_t SELECTOR_MAX_LENGTH = 16 * 1024;
inline constexpr size_t COMMAND_ID_MAX_LENGTH = 128;
inline constexpr size_t ERROR_TEXT_MAX_LENGTH = 64 * 1024;
// One queued command as stored (params, selector, description...), in JSON bytes.
inline constexpr size_t COMMAND_MAX_BYTES = 64 * 1024;
// One result record's `result` and `error`, in JSON bytes: a long page's text fits. A larger
// one is stored as a failed result saying so, so its caller's wait ends at once.
inline constexpr size_t RESULT_MAX_BYTES = 8 * 1024 * 1024;

// The `commandId` of a result body from its first bytes, when that member (a text of at most
// COMMAND_ID_MAX_LENGTH bytes) is among the top-level members they hold whole.
std::optional<std::string> command_id_from_start(std::string_view body_start);

// Path-safe, non-empty: [A-Za-z0-9._~-]{1,128}.
bool valid_token(std::string_view token);

struct BridgeLimits {
  size_t max_registrations = 256;
  int64_t evict_inactive_after_ms = 10 * 60 * 1000;  // only when the table is full
  size_t max_queue = 1000;
  size_t max_queued_bytes = 64 * 1024 * 1024;  // all queues together
  size_t max_results = 2000;
  size_t max_result_bytes = 256 * 1024 * 1024;  // all stored results together
  int64_t result_ttl_ms = 3600 * 1000;
  size_t max_stop_signals = 4096;
  size_t max_waiters = 40;
  int max_wait_seconds = 600;
};

struct ExtensionEntry {
  json user_agent;     // text or null
  int64_t timestamp = 0;
  int64_t last_poll = 0;
};

class BrowserBridge {
 public:
  // `clock` gives the wall times stored (ms since the Unix epoch); waits use real time.
  explicit BrowserBridge(BridgeLimits limits = {}, const Clock& clock = real_clock());

  // --- Readers for other threads (My Bots, the browser control node) ---
  // Registered and polled within the activity window (no older than 30,000 ms).
  bool is_extension_active(const std::string& token) const;
  bool is_registered(const std::string& token) const;
  std::optional<ExtensionEntry> extension(const std::string& token) const;
  bool has_stop_signal(const std::string& token) const;

  // --- Operations behind the routes ---
  struct Outcome {
    int status = 200;
    json body;
  };
  Outcome register_extension(const std::string& token, const json& user_agent, const json& timestamp);
  Outcome list_extensions() const;
  Outcome unregister_extension(const std::string& token);
  Outcome queue_command(const json& request);        // validated BrowserCommandRequest
  Outcome queue_batch(const json& request);          // validated BrowserBatchCommandRequest
  Outcome poll(const std::string& token);
  Outcome submit_result(json request);              // validated BrowserResultRequest; kept, not copied
  // A result refused for its size (`bytes` past `bound`), also one refused before it could be
  // read whole (its body past the request limit): stored as a failure saying so, so the caller
  // waiting for `command_id` ends at once.
  void store_refused_result(const std::string& command_id, size_t bytes, size_t bound = RESULT_MAX_BYTES);
  // Waits up to timeout_s for the result; `stopping` ends the wait early (server stop).
  Outcome wait_result(const std::string& command_id, long long timeout_s,
                      const std::function<bool()>& stopping);

  size_t waiting_count() const;
  // Wakes every waiting result request (called when the server stops).
  void wake_waiters();
  // Forgets everything; for tests.
  void reset();

  const BridgeLimits& limits() const { return limits_; }

 private:
  struct Result {
    json success, result, error;
    int64_t timestamp = 0;
    size_t bytes = 0;
  };
  struct Queued {
    json command;
    size_t bytes = 0;
  };
  int64_t now() const;
  void store_result(const std::string& id, bool success, json result, json error, size_t bytes);
  void prune_results_locked(int64_t now);
  void erase_result_locked(std::unordered_map<std::string, Result>::iterator it);
  void drop_queue_locked(const std::string& token);
  void evict_inactive_locked(int64_t now);

  BridgeLimits limits_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> order_;  // registration order
  std::unordered_map<std::string, ExtensionEntry> extensions_;
  std::unordered_map<std::string, std::deque<Queued>> queues_;
  size_t queued_bytes_ = 0;
  std::unordered_map<std::string, Result> results_;
  size_t result_bytes_ = 0;
  std::deque<std::pair<std::string, int64_t>> result_order_;  // arrival order, for pruning
  std::map<std::string, bool> stop_signals_;
  std::deque<std::string> stop_order_;
  size_t waiters_ = 0;
};

// The process-wide bridge state.
BrowserBridge& browser_bridge();

// The /setup page for a token (HTML-escaped into the page).
std::string setup_page_html(const std::string& token);

// Registers the handlers of the bridge routes (and /setup) into the router.
void register_bridge_routes(Router& router, BrowserBridge& bridge);

}  // namespace calderix::api
