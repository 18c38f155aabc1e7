#include "core/tts/tts_run.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/util/text.h"

namespace calderix::tts {

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool contains_nocase(std::string_view hay, std::string_view needle) {
  return contains(text::ascii_lower(hay), needle);
}

std::string prefix8(const std::string& key) { return key.substr(0, 8); }

enum class Failure { RateLimit, Timeout, Quota, Auth, Overloaded, Other };

// A failed attempt, told by the error's kind and the service's status. A daily quota and a
// busy model come with statuses that tell neither apart (a 403, a 500), so those two are
// the service's own words, looked for only in a failure the service answered.
Failure classify(const std::exception& failure) {
  const auto* e = dynamic_cast<const Error*>(&failure);
  if (!e) return Failure::Other;
  const int status = e->upstream_status();
  const bool answered = e->kind() == ErrorKind::Upstream && status != 0;
  if (status == 429) return Failure::RateLimit;
  if (e->kind() == ErrorKind::Timeout) return Failure::Timeout;
  if (answered && contains_nocase(e->what(), "quota")) return Failure::Quota;
  if (status == 401 || status == 403) return Failure::Auth;
  if (status == 503 || (answered && contains_nocase(e->what(), "overloaded"))) return Failure::Overloaded;
  return Failure::Other;
}

const char* const kNoKeyLeft = "No key left to try";

// What a failed attempt does: the reason the retry queue shows, whether the key is spent or
// rests, and the status line to show. A spent quota or a refused key is also told to the tracker.
struct FailureEffect {
  std::string reason;
  bool exhaust = false;
  bool backoff = false;
  std::optional<RunStatus> status;
};

FailureEffect effect_of(Failure failure, const std::string& message, const ApiKeyStatus& key,
                        KeyErrorTracker& tracker, const TtsRunOptions& options) {
  FailureEffect e{message, key.status == KeyState::Exhausted, false, std::nullopt};
  if (failure == Failure::RateLimit) {
    e.reason = "Rate limit 429";
    e.exhaust = true;
    e.status = RunStatus{RunStatus::Kind::RateLimit, 0, ""};
  } else if (failure == Failure::Timeout) {
    e.reason = "Timeout";
  } else if (failure == Failure::Quota) {
    tracker.add_error(key.value, "QUOTA", "Daily quota exceeded");
    e.exhaust = true;
    e.reason = "Quota exceeded";
  } else if (failure == Failure::Auth) {
    tracker.add_error(key.value, "AUTH", "Invalid or expired key");
    e.exhaust = true;
    e.reason = "Auth error";
  } else if (failure == Failure::Overloaded) {
    e.backoff = true;
    e.reason = "Overloaded (backoff 40s)";
    e.status = RunStatus{RunStatus::Kind::Overloaded, static_cast<int>(options.overload_backoff_seconds),
                         prefix8(key.value)};
  }
  return e;
}

}  // namespace

TtsRun::TtsRun(SpeechEngine& engine, KeyErrorTracker& tracker, const Clock& clock,
               Sleeper& sleeper, TtsRunOptions options)
    : engine_(engine), tracker_(tracker), clock_(clock), sleeper_(sleeper),
      options_(std::move(options)), stop_(std::make_unique<CancelToken>()) {}

TtsRun::~TtsRun() {
  set_events({});
  stop();
  wait();
}

void TtsRun::set_events(RunEvents events) {
  std::lock_guard lock(events_mutex_);
  events_ = std::move(events);
}

void TtsRun::set_voices(std::string male, std::string female) {
  std::lock_guard lock(mutex_);
  options_.male_voice = std::move(male);
  options_.female_voice = std::move(female);
}

bool TtsRun::set_segments(std::vector<Subtitle> segments) {
  // Checked under the lock a single retry takes to start, so none starts on the old list
  // and writes into the new one.
  std::lock_guard lock(mutex_);
  if (work_in_progress()) return false;
  segments_ = std::move(segments);
  queue_.clear();
  ++revision_;
  return true;
}

std::vector<Subtitle> TtsRun::segments() const {
  std::lock_guard lock(mutex_);
  return segments_;
}

Subtitle TtsRun::segment(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < segments_.size() ? segments_[index] : Subtitle{};
}

void TtsRun::for_each_segment(const std::function<void(std::size_t, const Subtitle&)>& fn) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < segments_.size(); ++i) fn(i, segments_[i]);
}

std::size_t TtsRun::size() const {
  std::lock_guard lock(mutex_);
  return segments_.size();
}

bool TtsRun::edit_segment(std::size_t index, const std::function<void(Subtitle&)>& fn) {
  std::lock_guard lock(mutex_);
  if (index >= segments_.size() || segments_[index].status == SegmentStatus::Processing) return false;
  fn(segments_[index]);
  ++revision_;
  return true;
}

void TtsRun::set_keys(const std::vector<std::string>& keys, bool fresh) {
  std::vector<std::size_t> settled;
  int working = 0;  // keys the run goes on with, for the status line
  {
    std::lock_guard lock(mutex_);
    std::vector<ApiKeyStatus> next;
    for (const auto& k : keys) {
      auto it = std::find_if(keys_.begin(), keys_.end(), [&](const ApiKeyStatus& s) { return s.value == k; });
      next.push_back(it != keys_.end() && !fresh ? *it : ApiKeyStatus(k));
    }
    keys_ = std::move(next);
    if (!busy_) return;
    for (auto& [id, w] : live_) {
      if (!find_key_locked(w.key)) w.dismissed = true;
    }
    // A key that joins works beside the others; not once the last worker left (the run is ending).
    if (processing_ && !live_.empty()) {
      for (const auto& k : keys_) {
        bool held = std::any_of(live_.begin(), live_.end(),
                                [&](const auto& w) { return !w.second.dismissed && w.second.key == k.value; });
        if (!held && k.can_use(clock_) && !tracker_.is_blocked_digest(k.digest)) spawn_worker_locked(k.value);
      }
    }
    settled = settle_unreachable_locked();
    wake_waiters_locked();
    if (processing_)
      for (const auto& [id, w] : live_) working += w.dismissed ? 0 : 1;
  }
  for (auto i : settled) emit_segment(i);
  // The line said how many keys the run worked with: it follows the edit.
  if (working > 0) emit_status({RunStatus::Kind::Processing, working, ""});
}

ApiKeyStatus* TtsRun::find_key_locked(const std::string& value) {
  auto it = std::find_if(keys_.begin(), keys_.end(), [&](const ApiKeyStatus& s) { return s.value == value; });
  return it != keys_.end() ? &*it : nullptr;
}

std::vector<ApiKeyStatus> TtsRun::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<std::string> TtsRun::usable_keys_locked() const {
  std::vector<std::string> out;
  for (const auto& k : keys_) {
    if (k.can_use(clock_) && !tracker_.is_blocked_digest(k.digest)) out.push_back(k.value);
  }
  return out;
}

std::vector<std::string> TtsRun::usable_keys() const {
  std::lock_guard lock(mutex_);
  return usable_keys_locked();
}

int TtsRun::tracker_blocked_count() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& k : keys_) n += tracker_.is_blocked_digest(k.digest) ? 1 : 0;
  return n;
}

int TtsRun::all_keys_blocked_count() const {
  std::lock_guard lock(mutex_);
  auto entries = tracker_.errors();
  int n = static_cast<int>(entries.size());
  for (const auto& k : keys_) {
    if (k.status == KeyState::Idle) continue;
    std::string d = KeyErrorTracker::digest(k.value);
    bool listed = std::any_of(entries.begin(), entries.end(),
                              [&](const KeyErrorEntry& e) { return e.key_digest == d; });
    if (!listed) ++n;
  }
  return n;
}

std::vector<RetryQueueItem> TtsRun::retry_queue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

RunReport TtsRun::report_locked() const {
  RunReport r;
  for (const auto& s : segments_) {
    if (s.status == SegmentStatus::Done) ++r.done;
    else if (s.status == SegmentStatus::Idle) ++r.pending;
    else if (s.status == SegmentStatus::Error) ++r.errors;
  }
  if (r.done == static_cast<int>(segments_.size())) {
    r.outcome = RunReport::Outcome::AllDone;
  } else if (r.pending > 0) {
    // Only keys that ran out or are blocked make a blocked run; keys merely waiting out a
    // backoff (a stop during it) pause it.
    const bool blocked = std::any_of(keys_.begin(), keys_.end(), [this](const ApiKeyStatus& k) {
      return k.status != KeyState::Idle || tracker_.is_blocked_digest(k.digest);
    });
    const bool usable = !usable_keys_locked().empty();
    r.outcome = keys_.empty()          ? RunReport::Outcome::NoKeys
                : !usable && blocked   ? RunReport::Outcome::AllKeysBlocked
                                       : RunReport::Outcome::Paused;
  } else {
    r.outcome = RunReport::Outcome::Completed;
  }
  return r;
}

RunReport TtsRun::report() const {
  std::lock_guard lock(mutex_);
  return report_locked();
}

double TtsRun::progress_locked() const {
  if (segments_.empty()) return 0;
  auto done = std::count_if(segments_.begin(), segments_.end(),
                            [](const Subtitle& s) { return s.status == SegmentStatus::Done; });
  return static_cast<double>(done) / static_cast<double>(segments_.size());
}

double TtsRun::progress() const {
  std::lock_guard lock(mutex_);
  return progress_locked();
}

std::string TtsRun::voice_for(const Subtitle& s) const {
  return s.is_female() ? options_.female_voice : options_.male_voice;
}

RunEvents TtsRun::events_copy() {
  std::lock_guard lock(events_mutex_);
  return events_;
}

// Events are called without any lock held, so a handler may call back (Stop from an event).
void TtsRun::emit_segment(std::size_t index) {
  auto ev = events_copy();
  if (ev.segment_changed) ev.segment_changed(index);
}
void TtsRun::emit_progress() {
  double p = progress();
  auto ev = events_copy();
  if (ev.progress) ev.progress(p);
}
void TtsRun::emit_status(const RunStatus& s) {
  auto ev = events_copy();
  if (ev.status) ev.status(s);
}
void TtsRun::emit_notice(const RetryNotice& n) {
  auto ev = events_copy();
  if (ev.notice) ev.notice(n);
}

// ---- retry queue ----------------------------------------------------------------------

std::vector<std::size_t> TtsRun::add_to_retry_queue_locked(std::size_t index,
                                                           const std::string& key,
                                                           const std::string& reason) {
  Subtitle& seg = segments_[index];
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const RetryQueueItem& i) { return i.segment_id == seg.id; });
  if (it == queue_.end()) {
    RetryQueueItem item;
    item.segment_id = seg.id;
    item.max_retries = options_.max_retries;
    queue_.push_back(std::move(item));
    it = queue_.end() - 1;
  }
  it->failed_keys.insert(key);
  it->retry_count += 1;
  it->last_error = reason;
  seg.retry_count = it->retry_count;

  auto usable = usable_keys_locked();
  bool every = std::all_of(usable.begin(), usable.end(),
                           [&](const std::string& k) { return it->failed_keys.count(k) > 0; });
  if (every || it->retry_count >= it->max_retries) {
    seg.status = SegmentStatus::Error;
    seg.error = "All keys failed (" + std::to_string(it->retry_count) + " retries): " + reason;
    queue_.erase(it);
  } else {
    seg.status = SegmentStatus::Queued;
    seg.error = reason;
  }
  return settle_unreachable_locked();
}

void TtsRun::remove_from_retry_queue_locked(int segment_id) {
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const RetryQueueItem& i) { return i.segment_id == segment_id; });
  if (it != queue_.end()) queue_.erase(it);
}

// A queued segment that no running worker may take any more would keep the others waiting
// for ever: it fails now. Only during a run (outside one nobody is waiting on it).
std::vector<std::size_t> TtsRun::settle_unreachable_locked() {
  std::vector<std::size_t> changed;
  if (!busy_) return changed;
  for (auto it = queue_.begin(); it != queue_.end();) {
    bool reachable = std::any_of(live_.begin(), live_.end(), [&](const auto& w) {
      return !w.second.dismissed && it->failed_keys.count(w.second.key) == 0;
    });
    auto seg = std::find_if(segments_.begin(), segments_.end(),
                            [&](const Subtitle& s) { return s.id == it->segment_id; });
    if (reachable || seg == segments_.end() || seg->status != SegmentStatus::Queued) {
      ++it;
      continue;
    }
    seg->status = SegmentStatus::Error;
    seg->error = std::string(kNoKeyLeft) + " (" + std::to_string(it->retry_count) +
                 " retries): " + it->last_error;
    changed.push_back(static_cast<std::size_t>(seg - segments_.begin()));
    it = queue_.erase(it);
  }
  return changed;
}

std::optional<std::size_t> TtsRun::pick_locked(const std::string& key) {
  for (const auto& item : queue_) {
    if (item.failed_keys.count(key) || item.retry_count >= item.max_retries) continue;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      if (segments_[i].id == item.segment_id && segments_[i].status == SegmentStatus::Queued) return i;
    }
  }
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i].status == SegmentStatus::Idle) return i;
  }
  return std::nullopt;
}

// ---- run ------------------------------------------------------------------------------

StartResult TtsRun::start(std::function<void(const RunReport&)> on_finished) {
  std::lock_guard run_lock(run_mutex_);
  StartResult result;
  if (busy_) return result;
  if (coordinator_.joinable()) coordinator_.join();
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> worker_keys;
    for (const auto& k : keys_) {
      bool blocked = tracker_.is_blocked_digest(k.digest);
      result.blocked += blocked ? 1 : 0;
      if (k.can_use(clock_) && !blocked &&
          std::find(worker_keys.begin(), worker_keys.end(), k.value) == worker_keys.end())
        worker_keys.push_back(k.value);
    }
    result.usable = static_cast<int>(worker_keys.size());
    if (worker_keys.empty()) return result;
    in_flight_ = 0;
    busy_ = true;
    processing_ = true;
    stop_ = std::make_unique<CancelToken>();
    for (const auto& k : worker_keys) spawn_worker_locked(k);
  }
  result.started = true;
  emit_status({RunStatus::Kind::Processing, result.usable, ""});
  coordinator_ = std::thread([this, on_finished = std::move(on_finished)] {
    // Keys that join during the run add workers, so the run ends when the last one left.
    std::vector<std::thread> workers;
    {
      std::unique_lock lock(mutex_);
      worker_left_.wait(lock, [this] { return live_.empty(); });
      workers = std::move(threads_);
      threads_.clear();
    }
    for (auto& w : workers) w.join();
    RunReport r;
    {
      std::lock_guard lock(mutex_);
      processing_ = false;
      busy_ = false;
      r = report_locked();
    }
    if (on_finished) on_finished(r);
  });
  return result;
}

StartResult TtsRun::start_retry(std::function<void(const RunReport&)> on_finished) {
  if (busy_) return {};
  {
    std::lock_guard lock(mutex_);
    for (auto& s : segments_) {
      if (s.status == SegmentStatus::Error || s.status == SegmentStatus::Queued) {
        s.status = SegmentStatus::Idle;
        s.error.reset();
      }
    }
    queue_.clear();
  }
  for (std::size_t i = 0; i < size(); ++i) emit_segment(i);
  return start(std::move(on_finished));
}

void TtsRun::stop() {
  std::vector<std::size_t> changed;
  {
    std::lock_guard lock(mutex_);
    for (CancelToken* t : retry_stops_) t->cancel();
    if (!busy_) return;
    stop_->cancel();
    processing_ = false;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      if (segments_[i].status == SegmentStatus::Processing) {
        segments_[i].status = SegmentStatus::Idle;
        changed.push_back(i);
      }
    }
  }
  for (auto i : changed) emit_segment(i);
}

void TtsRun::wait() {
  {
    std::lock_guard run_lock(run_mutex_);
    if (coordinator_.joinable()) coordinator_.join();
  }
  std::unique_lock lock(mutex_);
  retry_ended_.wait(lock, [this] { return retrying_ == 0; });
}

std::optional<RunReport> TtsRun::run() {
  std::optional<RunReport> out;
  std::mutex m;
  auto res = start([&](const RunReport& r) {
    std::lock_guard lock(m);
    out = r;
  });
  if (!res.started) return std::nullopt;
  wait();
  return out;
}

// One key's worker: claims the next segment the key may voice, voices it and records the
// outcome, until the run stops, the key is spent or blocked, or nothing is left for it.
void TtsRun::spawn_worker_locked(const std::string& key) {
  const int id = next_worker_++;
  live_[id] = LiveWorker{key, false};
  CancelToken* stop = stop_.get();
  threads_.emplace_back([this, id, key, stop] { worker(id, key, stop); });
}

// The key left the list (or the worker did): it stops here.
bool TtsRun::worker_done_locked(int id, const std::string& key_value) {
  const ApiKeyStatus* s = find_key_locked(key_value);
  return !s || live_.at(id).dismissed;
}

void TtsRun::worker(int id, const std::string& key_value, CancelToken* stop) {
  while (!stop->cancelled()) {
    ApiKeyStatus key;
    {
      std::lock_guard lock(mutex_);
      if (worker_done_locked(id, key_value)) break;
      key = *find_key_locked(key_value);
    }
    if (!key.can_use(clock_)) {
      if (key.status != KeyState::Idle) break;
      // Nothing left that the key could still take: the run does not wait for its rest.
      if (!wait_out_backoff(key, stop)) break;
      continue;
    }
    if (tracker_.is_blocked_digest(key.digest)) break;

    bool wait_for_queue = false;
    const std::optional<std::size_t> idx = claim_segment(key.value, wait_for_queue);
    if (!idx) {
      if (!wait_for_queue) break;
      wait_for_queue_change(stop);
      continue;
    }
    emit_segment(*idx);

    std::string text, voice;
    if (!read_claimed(*idx, stop, text, voice)) break;
    attempt(id, *idx, key, text, voice, stop);

    bool ended;
    {
      std::lock_guard lock(mutex_);
      ended = worker_done_locked(id, key_value) || find_key_locked(key_value)->status == KeyState::Exhausted;
    }
    if (ended || tracker_.is_blocked_digest(key.digest)) break;
    emit_progress();
  }
  leave_run(id);
}

// A resting key: the status line says how long, and the worker sleeps one step of it, woken
// early when an attempt ends or a worker leaves. False, without a wait, when no segment is
// left to voice, queued for a retry or under way: the rest of the backoff is then no reason to keep the run going.
bool TtsRun::wait_out_backoff(const ApiKeyStatus& key, CancelToken* stop) {
  CancelToken wake;
  CancelCallback on_stop(stop, [&wake] { wake.cancel(); });
  {
    std::lock_guard lock(mutex_);
    const bool work_left = in_flight_ > 0 || std::any_of(segments_.begin(), segments_.end(), [](const Subtitle& s) {
                             return s.status == SegmentStatus::Idle || s.status == SegmentStatus::Queued;
                           });
    if (!work_left) return false;
    waiters_.insert(&wake);
  }
  // The options' voices change under the lock; the wait step never does.
  double left = key.next_available_time - unix_seconds(clock_.now());
  emit_status({RunStatus::Kind::Backoff, static_cast<int>(std::max(0.0, left)), prefix8(key.value)});
  auto step = std::min<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(0.0, left))),
      options_.wait_step);
  sleeper_.sleep_for(std::max<std::chrono::nanoseconds>(step, std::chrono::milliseconds(1)), &wake);
  {
    std::lock_guard lock(mutex_);
    waiters_.erase(&wake);
  }
  return true;
}

// Marks the next segment the key may voice as being voiced. Without one, settles what no live
// key can take, and `wait_for_queue` tells whether to stay for a segment still under way.
std::optional<std::size_t> TtsRun::claim_segment(const std::string& key, bool& wait_for_queue) {
  std::optional<std::size_t> idx;
  std::vector<std::size_t> settled;
  {
    std::lock_guard lock(mutex_);
    idx = pick_locked(key);
    if (idx) {
      segments_[*idx].status = SegmentStatus::Processing;
      ++in_flight_;
    } else {
      settled = settle_unreachable_locked();
      // A segment another worker is voicing may come back failed; stay for it so it is
      // not left to a key that cannot take it.
      wait_for_queue = in_flight_ > 0 ||
                       std::any_of(segments_.begin(), segments_.end(),
                                   [](const Subtitle& s) { return s.status == SegmentStatus::Queued; });
    }
  }
  for (auto i : settled) emit_segment(i);
  return idx;
}

// Woken early when an attempt ends or a worker leaves: the last segment's result should not
// wait out a whole step before the run can end.
void TtsRun::wait_for_queue_change(CancelToken* stop) {
  CancelToken wake;
  CancelCallback on_stop(stop, [&wake] { wake.cancel(); });
  {
    std::lock_guard lock(mutex_);
    waiters_.insert(&wake);
  }
  sleeper_.sleep_for(options_.wait_step, &wake);
  {
    std::lock_guard lock(mutex_);
    waiters_.erase(&wake);
  }
}

// The claimed segment's text and voice; false when the run was stopped first.
bool TtsRun::read_claimed(std::size_t idx, CancelToken* stop, std::string& text, std::string& voice) {
  {
    std::lock_guard lock(mutex_);
    if (stop->cancelled()) {
      // Never tried: back to pending, not counted as a failure.
      segments_[idx].status = SegmentStatus::Idle;
      --in_flight_;
      wake_waiters_locked();
    } else {
      text = segments_[idx].text;
      voice = voice_for(segments_[idx]);
    }
  }
  if (stop->cancelled()) {
    emit_segment(idx);
    return false;
  }
  return true;
}

// Voices the claimed segment with the key and records the outcome: the audio, or the failure
// with what it does to the key and the retry queue.
void TtsRun::attempt(int id, std::size_t idx, ApiKeyStatus& key, const std::string& text,
                     const std::string& voice, CancelToken* stop) {
  std::optional<std::string> audio;
  std::string message;
  Failure failure = Failure::Other;
  try {
    audio = engine_.synthesize_with_key(text, voice, key);
  } catch (const std::exception& e) {
    message = e.what();
    failure = classify(e);
  } catch (...) {
    message = "Unknown error";
  }

  std::vector<std::size_t> changed{idx};
  if (audio) {
    {
      std::lock_guard lock(mutex_);
      Subtitle& seg = segments_[idx];
      seg.audio_bytes = std::move(*audio);
      seg.status = SegmentStatus::Done;
      ++revision_;
      seg.error.reset();
      remove_from_retry_queue_locked(seg.id);
      if (ApiKeyStatus* s = find_key_locked(key.value)) s->request_count = key.request_count;
      --in_flight_;
      wake_waiters_locked();
    }
    emit_segment(idx);
    if (options_.success_pause.count() > 0) sleeper_.sleep_for(options_.success_pause, stop);
    return;
  }
  const FailureEffect effect = effect_of(failure, message, key, tracker_, options_);
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (worker_done_locked(id, key.value)) {
      // The key left the list while it tried: the segment goes back to the keys that remain,
      // not counted against it.
      Subtitle& seg = segments_[idx];
      if (seg.status == SegmentStatus::Processing) seg.status = SegmentStatus::Idle;
    } else {
      ApiKeyStatus* s = find_key_locked(key.value);
      if (effect.exhaust) s->mark_exhausted();
      if (effect.backoff) s->set_backoff(options_.overload_backoff_seconds, clock_);
      auto more = add_to_retry_queue_locked(idx, key.value, effect.reason);
      changed.insert(changed.end(), more.begin(), more.end());
    }
    wake_waiters_locked();
  }
  if (effect.status) emit_status(*effect.status);
  for (auto i : changed) emit_segment(i);
}

// The worker's key leaves the run: what only it could have voiced is settled.
void TtsRun::leave_run(int id) {
  std::vector<std::size_t> settled;
  {
    std::lock_guard lock(mutex_);
    live_.erase(id);
    settled = settle_unreachable_locked();
    wake_waiters_locked();
  }
  for (auto i : settled) emit_segment(i);
  emit_progress();
  // Last: once the coordinator sees no live worker it may end the run.
  {
    std::lock_guard lock(mutex_);
    worker_left_.notify_all();
  }
}

void TtsRun::wake_waiters_locked() {
  for (CancelToken* w : waiters_) w->cancel();
}

// ---- single segment -------------------------------------------------------------------

void TtsRun::retry_single(std::size_t index) {
  std::string text, voice;
  int id = 0;
  CancelToken stop;
  {
    std::lock_guard lock(mutex_);
    if (index >= segments_.size() || segments_[index].status == SegmentStatus::Processing) return;
    // Work in progress from here on: the list is not replaced under the retry's index.
    ++retrying_;
    retry_stops_.insert(&stop);
    segments_[index].status = SegmentStatus::Processing;
    segments_[index].error.reset();
    text = segments_[index].text;
    voice = voice_for(segments_[index]);
    id = segments_[index].id;
  }
  struct Done {
    TtsRun* run;
    CancelToken* stop;
    ~Done() {
      std::lock_guard lock(run->mutex_);
      run->retry_stops_.erase(stop);
      --run->retrying_;
      run->retry_ended_.notify_all();
    }
  };
  // Ended last: wait() (and so the destructor) returns only once nothing here runs any more.
  Done done{this, &stop};
  retry_attempts(index, id, text, voice, &stop);
  emit_segment(index);
  emit_progress();
}

void TtsRun::retry_attempts(std::size_t index, int id, const std::string& text, const std::string& voice,
                            CancelToken* stop) {
  emit_segment(index);
  const int max_attempts = options_.max_retries;
  std::string last;
  int n = 0;
  bool finished = false;
  while (n < max_attempts && !finished) {
    if (stop->cancelled()) {
      std::lock_guard lock(mutex_);
      segments_[index].status = SegmentStatus::Error;
      segments_[index].error = last.empty() ? std::string("Stopped") : last;
      return;
    }
    std::vector<std::string> usable = usable_keys();
    if (usable.empty()) {
      emit_notice({RetryNotice::Kind::AllKeysBlocked, 0, 0, ""});
      std::lock_guard lock(mutex_);
      segments_[index].status = SegmentStatus::Error;
      segments_[index].error = last.empty() ? std::string("All API keys are blocked") : last;
      finished = true;
      break;
    }
    const std::string key_value = usable[static_cast<std::size_t>(n) % usable.size()];
    ApiKeyStatus key;
    {
      std::lock_guard lock(mutex_);
      for (const auto& s : keys_) {
        if (s.value == key_value) key = s;
      }
    }
    Failure failure = Failure::Other;
    try {
      std::string audio = engine_.synthesize_with_key(text, voice, key);
      {
        std::lock_guard lock(mutex_);
        segments_[index].audio_bytes = std::move(audio);
        segments_[index].status = SegmentStatus::Done;
        ++revision_;
        segments_[index].error.reset();
      }
      emit_notice({RetryNotice::Kind::Regenerated, id, 0, ""});
      finished = true;
      break;
    } catch (const std::exception& e) {
      last = e.what();
      failure = classify(e);
    }
    ++n;
    auto apply = [&](const std::function<void(ApiKeyStatus&)>& fn) {
      std::lock_guard lock(mutex_);
      for (auto& s : keys_) {
        if (s.value == key_value) fn(s);
      }
    };
    if (failure == Failure::RateLimit) {
      apply([](ApiKeyStatus& s) { s.mark_exhausted(); });
      int w = 3 + n;
      emit_notice({RetryNotice::Kind::RateLimit, w, n, ""});
      sleeper_.sleep_for(std::chrono::seconds(w), stop);
    } else if (failure == Failure::Timeout) {
      emit_notice({RetryNotice::Kind::Timeout, 1, n, ""});
      sleeper_.sleep_for(std::chrono::seconds(1), stop);
    } else if (failure == Failure::Quota) {
      tracker_.add_error(key_value, "QUOTA", "Daily quota exceeded");
      apply([](ApiKeyStatus& s) { s.mark_exhausted(); });
      emit_notice({RetryNotice::Kind::QuotaBlocked, 0, n, prefix8(key_value)});
    } else if (failure == Failure::Auth) {
      tracker_.add_error(key_value, "AUTH", "Invalid or expired key");
      apply([](ApiKeyStatus& s) { s.mark_exhausted(); });
      emit_notice({RetryNotice::Kind::AuthBlocked, 0, n, prefix8(key_value)});
    } else if (failure == Failure::Overloaded) {
      int w = 30 + 10 * n;
      apply([&](ApiKeyStatus& s) { s.set_backoff(w, clock_); });
      emit_notice({RetryNotice::Kind::Overloaded, w, n, prefix8(key_value)});
    } else {
      {
        std::lock_guard lock(mutex_);
        segments_[index].status = SegmentStatus::Error;
        segments_[index].error = last;
      }
      emit_notice({RetryNotice::Kind::Error, 0, n, last});
      finished = true;
      break;
    }
    emit_segment(index);
  }
  if (!finished) {
    {
      std::lock_guard lock(mutex_);
      segments_[index].status = SegmentStatus::Error;
      segments_[index].error = "Max retries (" + std::to_string(max_attempts) + ") reached: " + last;
    }
    emit_notice({RetryNotice::Kind::FailedAfter, id, max_attempts, ""});
  }
}

}  // namespace calderix::tts
