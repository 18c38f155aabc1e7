#pragma once
// The voicing run of the TTS Generator: one worker thread per usable API key over one
// shared segment list, one attempt per segment taken, a retry queue for failed segments,
// 24-hour blocks through the key error tracker for quota and refused keys, a 40-s pause
// for an overloaded key, Stop, and the re-voicing of a single segment.
//
// No Qt here: the screen shows the events (called on worker threads; marshal them) and
// reads snapshots. Time goes through an injectable clock and sleeper so every rule runs
// on a virtual clock in tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/tts/gemini_tts.h"
#include "core/tts/key_error_tracker.h"
#include "core/tts/segments.h"
#include "core/util/cancel.h"
#include "core/util/time_util.h"

namespace calderix::tts {

// What a run asks of the speech engine (the Gemini engine in the studio, a script in tests).
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // WAV bytes; throws calderix::Error whose kind and upstream status tell the failure (see
  // gemini_tts.h); any other exception is a failure of its own.
  virtual std::string synthesize_with_key(const std::string& text, const std::string& voice,
                                          ApiKeyStatus& key) = 0;
};

class GeminiSpeechEngine final : public SpeechEngine {
 public:
  explicit GeminiSpeechEngine(GeminiTTSEngine& engine) : engine_(engine) {}
  std::string synthesize_with_key(const std::string& text, const std::string& voice,
                                  ApiKeyStatus& key) override {
    return engine_.synthesize_with_key(text, voice, key);
  }

 private:
  GeminiTTSEngine& engine_;
};

struct RetryQueueItem {
  int segment_id = 0;
  std::set<std::string> failed_keys;
  int retry_count = 0;
  int max_retries = 5;
  std::string last_error;
};

struct TtsRunOptions {
  std::string female_voice = "Kore";
  std::string male_voice = "Puck";
  std::chrono::milliseconds success_pause{3000};
  std::chrono::milliseconds wait_step{1000};  // idle wait and backoff step
  double overload_backoff_seconds = 40;
  int max_retries = 5;
};

// The status line a worker asks for.
struct RunStatus {
  enum class Kind { Processing, Backoff, Overloaded, RateLimit } kind = Kind::Processing;
  int count = 0;           // Processing: usable keys; Backoff/Overloaded: seconds
  std::string key_prefix;  // first eight characters of the key
};

// A snack-bar notice of a single-segment retry.
struct RetryNotice {
  enum class Kind {
    RateLimit,      // seconds, attempt
    Timeout,        // attempt
    QuotaBlocked,   // key prefix
    AuthBlocked,    // key prefix
    Overloaded,     // key prefix, seconds
    Error,          // message
    Regenerated,    // segment id
    FailedAfter,    // segment id
    AllKeysBlocked, // the dialog should open
  } kind;
  int number = 0;   // seconds or segment id
  int attempt = 0;
  std::string text; // key prefix or message
};

struct RunEvents {
  std::function<void(std::size_t index)> segment_changed;
  std::function<void(const RunStatus&)> status;
  std::function<void(double)> progress;
  std::function<void(const RetryNotice&)> notice;
};

struct RunReport {
  // AllKeysBlocked: keys were listed and every one ran out or is blocked; NoKeys: segments
  // are left and no key is listed at all (the key field was emptied during the run).
  enum class Outcome { AllDone, AllKeysBlocked, Paused, Completed, NoKeys } outcome = Outcome::Completed;
  int done = 0;
  int pending = 0;  // idle
  int errors = 0;
};

struct StartResult {
  bool started = false;
  int usable = 0;
  int blocked = 0;  // keys the tracker blocks
};

class TtsRun {
 public:
  TtsRun(SpeechEngine& engine, KeyErrorTracker& tracker, const Clock& clock = real_clock(),
         Sleeper& sleeper = real_sleeper(), TtsRunOptions options = {});
  ~TtsRun();
  TtsRun(const TtsRun&) = delete;
  TtsRun& operator=(const TtsRun&) = delete;

  void set_events(RunEvents events);
  // The default voices, read when a segment is voiced.
  void set_voices(std::string male, std::string female);

  // The working list. Replacing it while work is in progress (a run or a single retry) is
  // refused (false).
  bool set_segments(std::vector<Subtitle> segments);
  std::vector<Subtitle> segments() const;
  Subtitle segment(std::size_t index) const;
  // Reads every segment in place, under the list's lock (no copy of the audio).
  void for_each_segment(const std::function<void(std::size_t index, const Subtitle&)>& fn) const;
  std::size_t size() const;
  // Edits of the table; only while the segment is not being voiced.
  bool edit_segment(std::size_t index, const std::function<void(Subtitle&)>& fn);

  // Keys in list order. Replacing keeps the state of unchanged keys (every key starts fresh
  // with `fresh`); a key whose text changed starts fresh (idle). During a run a key no longer
  // listed stops being used once its attempt under way ends (a segment it fails goes back to
  // the others), and a usable key that joins the list gets a worker of its own.
  void set_keys(const std::vector<std::string>& keys, bool fresh = false);
  std::vector<ApiKeyStatus> keys() const;
  std::vector<std::string> usable_keys() const;
  int tracker_blocked_count() const;

  // Starts the workers and returns at once; on_finished gets the report on the last
  // worker's thread. Nothing starts without a usable key or while workers are still alive.
  StartResult start(std::function<void(const RunReport&)> on_finished = {});
  // Failed and queued segments become idle, the queue empties, and a run starts.
  StartResult start_retry(std::function<void(const RunReport&)> on_finished = {});
  // Workers stop at their next pass; segments being voiced return to idle. A single retry
  // stops at its next wait.
  void stop();
  // Blocks until every worker of the current run ended and the report was delivered, and
  // every single retry returned.
  void wait();
  // start + wait, the report returned.
  std::optional<RunReport> run();

  bool busy() const { return busy_.load(); }        // workers alive
  // Workers alive or a single retry under way: what refuses a new list.
  bool work_in_progress() const { return busy_.load() || retrying_.load() > 0; }
  bool processing() const { return processing_.load(); }  // running and not stopped

  // Up to five attempts, rotating over the usable keys; blocks. May run during a run; a
  // segment being voiced is left alone.
  void retry_single(std::size_t index);

  std::vector<RetryQueueItem> retry_queue() const;
  // Counts changes of what the list holds (a new list, an edit, a voiced segment): the same
  // number means the same texts and audio, so a file written at that number still holds them.
  std::uint64_t revision() const { return revision_.load(); }
  RunReport report() const;
  double progress() const;
  // Keys out of use: the tracker's entries plus keys that ran out in this screen's life
  // and are not in the tracker.
  int all_keys_blocked_count() const;

 private:
  // A worker holds its key by its text, never by its place in the list.
  struct LiveWorker {
    std::string key;
    bool dismissed = false;  // the key left the list
  };
  void spawn_worker_locked(const std::string& key);
  void worker(int id, const std::string& key_value, CancelToken* stop);
  ApiKeyStatus* find_key_locked(const std::string& value);
  bool worker_done_locked(int id, const std::string& key_value);
  // The worker's steps.
  bool wait_out_backoff(const ApiKeyStatus& key, CancelToken* stop);
  std::optional<std::size_t> claim_segment(const std::string& key, bool& wait_for_queue);
  void wait_for_queue_change(CancelToken* stop);
  bool read_claimed(std::size_t index, CancelToken* stop, std::string& text, std::string& voice);
  void attempt(int id, std::size_t index, ApiKeyStatus& key, const std::string& text,
               const std::string& voice, CancelToken* stop);
  void leave_run(int id);
  void retry_attempts(std::size_t index, int id, const std::string& text, const std::string& voice,
                      CancelToken* stop);
  std::optional<std::size_t> pick_locked(const std::string& key);
  std::vector<std::size_t> settle_unreachable_locked();
  std::vector<std::size_t> add_to_retry_queue_locked(std::size_t index, const std::string& key,
                                                     const std::string& reason);
  void remove_from_retry_queue_locked(int segment_id);
  void wake_waiters_locked();
  std::vector<std::string> usable_keys_locked() const;
  RunReport report_locked() const;
  double progress_locked() const;
  std::string voice_for(const Subtitle& s) const;
  RunEvents events_copy();
  void emit_segment(std::size_t index);
  void emit_progress();
  void emit_status(const RunStatus& s);
  void emit_notice(const RetryNotice& n);

  SpeechEngine& engine_;
  KeyErrorTracker& tracker_;
  const Clock& clock_;
  Sleeper& sleeper_;
  TtsRunOptions options_;

  mutable std::mutex mutex_;  // segments, keys, queue, live workers, options_
  std::vector<Subtitle> segments_;
  std::vector<ApiKeyStatus> keys_;
  std::vector<RetryQueueItem> queue_;
  std::map<int, LiveWorker> live_;     // workers still running
  int next_worker_ = 0;
  std::vector<std::thread> threads_;   // this run's workers, joined when the last one left
  std::condition_variable worker_left_;
  std::atomic<int> retrying_{0};       // single retries under way
  std::condition_variable retry_ended_;
  std::set<CancelToken*> retry_stops_;  // one per single retry, set by stop()
  int in_flight_ = 0;                // attempts of this run's workers under way
  std::set<CancelToken*> waiters_;   // workers waiting for a queued segment
  RunEvents events_;
  std::mutex events_mutex_;

  std::atomic<bool> busy_{false};
  std::atomic<bool> processing_{false};
  std::atomic<std::uint64_t> revision_{0};
  std::unique_ptr<CancelToken> stop_;
  std::mutex run_mutex_;  // start/wait
  std::thread coordinator_;
};

}  // namespace calderix::tts
