#include "core/tts/tts_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "fakes/test_support.h"

namespace calderix::tts {
namespace {

using calderix::testing::TempDir;
using namespace std::chrono_literals;

// Answers by a script: (key, text, the key's call number from 1) -> WAV bytes or a throw.
class ScriptedEngine final : public SpeechEngine {
 public:
  using Script = std::function<std::string(const std::string& key, const std::string& text, int call)>;
  explicit ScriptedEngine(Script script) : script_(std::move(script)) {}

  std::string synthesize_with_key(const std::string& text, const std::string& voice,
                                  ApiKeyStatus& key) override {
    int call;
    {
      std::lock_guard lock(mutex_);
      call = ++calls_[key.value];
      voices_.push_back(voice);
    }
    try {
      std::string out = script_(key.value, text, call);
      key.increment();
      return out;
    } catch (const std::exception& e) {
      // As the Gemini engine does.
      if (const auto* error = dynamic_cast<const Error*>(&e); error && error->upstream_status() == 429)
        key.mark_exhausted();
      throw;
    }
  }
  int calls(const std::string& key) {
    std::lock_guard lock(mutex_);
    return calls_[key];
  }
  std::vector<std::string> voices() {
    std::lock_guard lock(mutex_);
    return voices_;
  }

 private:
  Script script_;
  std::mutex mutex_;
  std::map<std::string, int> calls_;
  std::vector<std::string> voices_;
};

std::vector<Subtitle> make_segments(int n) {
  std::vector<Subtitle> out;
  for (int i = 1; i <= n; ++i) {
    Subtitle s;
    s.id = i;
    s.text = "seg " + std::to_string(i);
    s.start_time = (i - 1) * 1000.0;
    s.end_time = i * 1000.0;
    s.gender = i % 2 ? "male" : "female";
    out.push_back(s);
  }
  return out;
}

std::string wav_of(const std::string& text) { return pcm_to_wav(text); }

// The engine's failure when the service answered `status`.
GeminiTTSError answered(int status, const std::string& text) {
  return GeminiTTSError(ErrorKind::Upstream, text, status);
}

struct Fixture {
  TempDir dir;
  FakeClock clock;
  FakeSleeper sleeper{&clock};
  KeyErrorTracker tracker{dir / "tts_key_errors.json", clock};
  ScriptedEngine engine;
  TtsRun run;
  explicit Fixture(ScriptedEngine::Script script)
      : engine(std::move(script)), run(engine, tracker, clock, sleeper) {}
};

// Runs with a real-time guard so a hang fails the test instead of blocking the suite.
std::optional<RunReport> run_guarded(TtsRun& run) {
  auto fut = std::async(std::launch::async, [&] { return run.run(); });
  if (fut.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "run did not end";
    run.stop();
  }
  return fut.get();
}

// Real-time poll for the ordering a test needs; gives up after 10 s.
void wait_until(const std::function<bool()>& ready) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!ready() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
}

const std::string kQuota = "AIzaQuotaKey-000000000001";
const std::string kBusy = "AIzaBusyKey-0000000000002";
const std::string kGood = "AIzaGoodKey-0000000000003";

TEST(TtsRun, ThreeKeysTwentySegmentsWithQuotaOverloadAndAPoisonSegment) {
  ScriptedEngine* engine = nullptr;
  std::atomic<int> first_calls{0};
  // Every key makes its first call before any goes on, and the good key waits for the busy
  // key's second call, so each key's part happens whatever the threads' timing.
  Fixture f([&](const std::string& key, const std::string& text, int call) -> std::string {
    if (call == 1) {
      ++first_calls;
      wait_until([&] { return first_calls.load() == 3; });
    }
    if (key == kGood && call >= 2) wait_until([&] { return engine->calls(kBusy) >= 2; });
    if (key == kQuota) throw answered(403, "HTTP 403: Daily quota exceeded for model");
    if (key == kBusy && call <= 2) throw answered(503, "HTTP 503: The model is overloaded");
    if (text == "seg 7") throw answered(500, "HTTP 500: boom");
    return wav_of(text);
  });
  engine = &f.engine;
  f.run.set_segments(make_segments(20));
  f.run.set_keys({kQuota, kBusy, kGood});
  std::atomic<int> overloaded{0};
  RunEvents ev;
  ev.status = [&](const RunStatus& s) {
    if (s.kind == RunStatus::Kind::Overloaded) {
      EXPECT_EQ(s.key_prefix, kBusy.substr(0, 8));
      EXPECT_EQ(s.count, 40);
      ++overloaded;
    }
  };
  f.run.set_events(ev);

  auto report = run_guarded(f.run);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, RunReport::Outcome::Completed);
  EXPECT_EQ(report->done, 19);
  EXPECT_EQ(report->errors, 1);
  EXPECT_EQ(report->pending, 0);
  EXPECT_EQ(overloaded.load(), 2);

  auto segs = f.run.segments();
  for (const auto& s : segs) {
    if (s.id == 7) {
      EXPECT_EQ(s.status, SegmentStatus::Error);
      ASSERT_TRUE(s.error);
      // The last key to fail names the reason, which may be the busy key's overload.
      EXPECT_TRUE(s.error->rfind("All keys failed (", 0) == 0 ||
                  s.error->rfind("No key left to try (", 0) == 0)
          << *s.error;
    } else {
      EXPECT_EQ(s.status, SegmentStatus::Done) << s.id << " " << s.error.value_or("");
      EXPECT_EQ(s.audio_bytes, wav_of(s.text));
      EXPECT_FALSE(s.error) << s.id;
    }
  }
  EXPECT_TRUE(f.run.retry_queue().empty());
  EXPECT_EQ(f.engine.calls(kQuota), 1);  // blocked at its first call, worker ended

  auto keys = f.run.keys();
  EXPECT_EQ(keys[0].status, KeyState::Exhausted);
  EXPECT_EQ(keys[1].status, KeyState::Idle);  // a backoff is no exhaustion
  EXPECT_TRUE(f.tracker.is_blocked(kQuota));
  EXPECT_FALSE(f.tracker.is_blocked(kBusy));

  // The waits were virtual: the 40-s backoffs were waited out in steps of at most 1 s.
  for (auto d : f.sleeper.sleeps()) EXPECT_LE(d, 3s);

  // The tracker's file: one QUOTA entry, known by digest and mask, never the key.
  std::string file = calderix::testing::read_file(f.dir / "tts_key_errors.json");
  EXPECT_EQ(file.find(kQuota), std::string::npos);
  auto j = nlohmann::json::parse(file);
  std::string dump = j.dump();
  EXPECT_NE(dump.find(KeyErrorTracker::digest(kQuota)), std::string::npos);
  EXPECT_NE(dump.find("QUOTA"), std::string::npos);
  EXPECT_EQ(dump.find(KeyErrorTracker::digest(kBusy)), std::string::npos);
  EXPECT_EQ(dump.find(KeyErrorTracker::digest(kGood)), std::string::npos);

  // Voices follow gender.
  for (const auto& v : f.engine.voices()) EXPECT_TRUE(v == "Puck" || v == "Kore") << v;

  // Re-voicing the failed segment once it would succeed.
  std::vector<RetryNotice> notices;
  RunEvents ev2;
  ev2.notice = [&](const RetryNotice& n) { notices.push_back(n); };
  f.run.set_events(ev2);
  f.run.edit_segment(6, [](Subtitle& s) { s.text = "seg 7 fixed"; });
  f.run.retry_single(6);
  auto s7 = f.run.segment(6);
  EXPECT_EQ(s7.status, SegmentStatus::Done);
  EXPECT_EQ(s7.audio_bytes, wav_of("seg 7 fixed"));
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().kind, RetryNotice::Kind::Regenerated);
  EXPECT_EQ(notices.back().number, 7);
  EXPECT_EQ(f.run.report().outcome, RunReport::Outcome::AllDone);
}

// The fault: a queued segment whose failed keys cover every still-running worker kept that
// worker waiting in 1-s steps for ever.
TEST(TtsRun, SegmentNoRunningKeyMayTakeFailsInsteadOfHanging) {
  const std::string a = "AIzaKeyA-000000000000001", b = "AIzaKeyB-000000000000002";
  TtsRun* run = nullptr;
  // B's request answers 429 only once A's failure is queued, while B still counted usable.
  Fixture f([&](const std::string& key, const std::string&, int) -> std::string {
    if (key == a) throw answered(500, "HTTP 500: boom");
    wait_until([&] {
      auto segs = run->segments();
      return std::any_of(segs.begin(), segs.end(), [](const Subtitle& s) { return s.status == SegmentStatus::Queued; });
    });
    throw answered(429, "429 Rate limit exceeded");
  });
  run = &f.run;
  f.run.set_segments(make_segments(2));
  f.run.set_keys({a, b});
  auto report = run_guarded(f.run);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, RunReport::Outcome::Completed);
  EXPECT_EQ(report->errors, 2);
  int no_key_left = 0;
  for (const auto& s : f.run.segments()) {
    EXPECT_EQ(s.status, SegmentStatus::Error);
    if (s.error && s.error->rfind("No key left to try", 0) == 0) ++no_key_left;
  }
  EXPECT_EQ(no_key_left, 1);
  EXPECT_TRUE(f.run.retry_queue().empty());
}

// The fault: Stop between the pick and the attempt sent the segment to the retry queue as
// "Max retries reached" though it was never tried.
TEST(TtsRun, StopLeavesUntriedSegmentsPending) {
  const std::string k = "AIzaOnlyKey-00000000001";
  Fixture f([](const std::string&, const std::string& text, int) { return wav_of(text); });
  f.run.set_segments(make_segments(10));
  f.run.set_keys({k});
  RunEvents ev;
  std::atomic<bool> stopped{false};
  ev.segment_changed = [&](std::size_t i) {
    if (i == 3 && !stopped.exchange(true)) {
      EXPECT_EQ(f.run.segment(3).status, SegmentStatus::Processing);
      f.run.stop();
      EXPECT_FALSE(f.run.processing());
    }
  };
  f.run.set_events(ev);
  auto report = run_guarded(f.run);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, RunReport::Outcome::Paused);
  EXPECT_EQ(report->done, 3);
  EXPECT_EQ(report->pending, 7);
  for (const auto& s : f.run.segments()) {
    EXPECT_EQ(s.status, s.id <= 3 ? SegmentStatus::Done : SegmentStatus::Idle) << s.id;
    EXPECT_FALSE(s.error) << s.id;
  }
  EXPECT_TRUE(f.run.retry_queue().empty());
  EXPECT_EQ(f.engine.calls(k), 3);

  // The retry start voices only what is left.
  f.run.set_events({});
  auto rep2 = run_guarded(f.run);
  ASSERT_TRUE(rep2);
  EXPECT_EQ(rep2->outcome, RunReport::Outcome::AllDone);
  EXPECT_EQ(f.engine.calls(k), 10);
}

TEST(TtsRun, OneKeyFailureClassification) {
  struct Case {
    ErrorKind kind;
    int status;  // the service's answer, 0 for none
    std::string message;
    std::string error;
    bool exhausted;
    std::string tracker_code;  // empty: not blocked
    RunReport::Outcome outcome;
  } cases[] = {
      {ErrorKind::Upstream, 429, "429 Rate limit exceeded", "All keys failed (1 retries): Rate limit 429", true, "",
       RunReport::Outcome::AllKeysBlocked},
      {ErrorKind::Timeout, 0, "Request timeout - API took too long to respond", "All keys failed (1 retries): Timeout",
       false, "", RunReport::Outcome::Completed},
      {ErrorKind::Upstream, 403, "HTTP 403: ... quota ...", "All keys failed (1 retries): Quota exceeded", true,
       "QUOTA", RunReport::Outcome::AllKeysBlocked},
      {ErrorKind::Upstream, 401, "HTTP 401: bad key", "All keys failed (1 retries): Auth error", true, "AUTH",
       RunReport::Outcome::AllKeysBlocked},
      {ErrorKind::Upstream, 503, "HTTP 503: busy", "All keys failed (1 retries): Overloaded (backoff 40s)", false, "",
       RunReport::Outcome::Completed},
      {ErrorKind::Upstream, 0, "Connection error: refused", "All keys failed (1 retries): Connection error: refused",
       false, "", RunReport::Outcome::Completed},
      // Decided by the status, not by the numbers a text happens to hold.
      {ErrorKind::Upstream, 500, "HTTP 500: code 429, then 401, 403 and 503",
       "All keys failed (1 retries): HTTP 500: code 429, then 401, 403 and 503", false, "",
       RunReport::Outcome::Completed},
      {ErrorKind::Upstream, 429, "HTTP 429: slow down", "All keys failed (1 retries): Rate limit 429", true, "",
       RunReport::Outcome::AllKeysBlocked},
      {ErrorKind::Upstream, 403, "HTTP 403: permission denied", "All keys failed (1 retries): Auth error", true,
       "AUTH", RunReport::Outcome::AllKeysBlocked},
      {ErrorKind::Internal, 0, "Cannot write 429.wav", "All keys failed (1 retries): Cannot write 429.wav", false, "",
       RunReport::Outcome::Completed},
  };
  const std::string k = "AIzaCaseKey-0000000000001";
  for (const auto& c : cases) {
    Fixture f([&](const std::string&, const std::string& text, int) -> std::string {
      if (text == "seg 1") throw GeminiTTSError(c.kind, c.message, c.status);
      return wav_of(text);
    });
    f.run.set_segments(make_segments(3));
    f.run.set_keys({k});
    auto report = run_guarded(f.run);
    ASSERT_TRUE(report) << c.message;
    EXPECT_EQ(report->outcome, c.outcome) << c.message;
    auto s1 = f.run.segment(0);
    EXPECT_EQ(s1.status, SegmentStatus::Error) << c.message;
    EXPECT_EQ(s1.error.value_or(""), c.error);
    EXPECT_EQ(f.run.keys()[0].status == KeyState::Exhausted, c.exhausted) << c.message;
    auto info = f.tracker.get_error_info(k);
    EXPECT_EQ(info ? info->error_code : "", c.tracker_code) << c.message;
    // A key that ran out leaves the other segments pending; otherwise they are voiced.
    EXPECT_EQ(f.run.segment(2).status, c.exhausted ? SegmentStatus::Idle : SegmentStatus::Done) << c.message;
    if (c.exhausted) {
      // The fault: the count took only tracker entries, so a 429 key read as 0 blocked.
      EXPECT_EQ(f.run.all_keys_blocked_count(), 1) << c.message;
    }
  }
}

// The Gemini engine against a fake service: the key's fate follows the answer's status,
// whatever numbers its body holds.
TEST(TtsRun, GeminiAnswersDecideByTheirStatus) {
  using calderix::testing::Answer;
  using calderix::testing::FakeServer;
  const char* path = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";
  struct Case {
    Answer answer;
    std::string error;
    bool exhausted;
    std::string tracker_code;
  } cases[] = {
      {Answer::text("Resource has been exhausted.", 429), "All keys failed (1 retries): Rate limit 429", true, ""},
      {Answer::text("permission denied", 403), "All keys failed (1 retries): Auth error", true, "AUTH"},
      {Answer::text("Quota exceeded for quota metric", 403), "All keys failed (1 retries): Quota exceeded", true,
       "QUOTA"},
      {Answer::text("model busy", 503), "All keys failed (1 retries): Overloaded (backoff 40s)", false, ""},
      {Answer::text("code 429 inside, then 403", 500),
       "All keys failed (1 retries): HTTP 500: code 429 inside, then 403", false, ""},
  };
  const std::string k = "AIzaServerKey-00000000001";
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeServer server;
    server.on("POST", path, c.answer);
    TempDir dir;
    FakeClock clock;
    FakeSleeper sleeper{&clock};
    KeyErrorTracker tracker{dir / "tts_key_errors.json", clock};
    GeminiTTSEngine gemini(server.base_url(), 5s);
    GeminiSpeechEngine engine(gemini);
    TtsRun run(engine, tracker, clock, sleeper);
    run.set_segments(make_segments(1));
    run.set_keys({k});
    ASSERT_TRUE(run_guarded(run));
    EXPECT_EQ(run.segment(0).error.value_or(""), c.error);
    EXPECT_EQ(run.keys()[0].status == KeyState::Exhausted, c.exhausted);
    auto info = tracker.get_error_info(k);
    EXPECT_EQ(info ? info->error_code : "", c.tracker_code);
  }
}

TEST(TtsRun, NoUsableKeyStartsNothing) {
  const std::string k = "AIzaBlockedKey-000000001";
  Fixture f([](const std::string&, const std::string& text, int) { return wav_of(text); });
  f.tracker.add_error(k, "AUTH", "Invalid or expired key");
  f.run.set_segments(make_segments(2));
  f.run.set_keys({k, ""});
  auto res = f.run.start();
  EXPECT_FALSE(res.started);
  EXPECT_EQ(res.usable, 0);
  EXPECT_EQ(res.blocked, 1);
  EXPECT_FALSE(f.run.busy());
}

TEST(TtsRun, SingleRetryRotatesKeysAndWaitsOnRateLimit) {
  const std::string a = "AIzaRetryA-0000000000001", b = "AIzaRetryB-0000000000002";
  Fixture f([&](const std::string& key, const std::string& text, int) -> std::string {
    if (key == a) throw answered(429, "429 Rate limit exceeded");
    return wav_of(text);
  });
  f.run.set_segments(make_segments(1));
  f.run.set_keys({a, b});
  std::vector<RetryNotice> notices;
  RunEvents ev;
  ev.notice = [&](const RetryNotice& n) { notices.push_back(n); };
  f.run.set_events(ev);
  f.run.retry_single(0);
  EXPECT_EQ(f.run.segment(0).status, SegmentStatus::Done);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, RetryNotice::Kind::RateLimit);
  EXPECT_EQ(notices[0].number, 4);
  EXPECT_EQ(notices[0].attempt, 1);
  EXPECT_EQ(f.sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{4s}));

  // Every key out: the dialog is asked for and the segment fails.
  notices.clear();
  f.tracker.add_error(b, "QUOTA", "Daily quota exceeded");
  f.run.retry_single(0);
  EXPECT_EQ(f.run.segment(0).status, SegmentStatus::Error);
  EXPECT_EQ(f.run.segment(0).error.value_or(""), "All API keys are blocked");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, RetryNotice::Kind::AllKeysBlocked);
}

TEST(TtsRun, SingleRetryBackoffsGrowAndFailAfterFive) {
  const std::string a = "AIzaBackoffA-00000000001";
  Fixture f([](const std::string&, const std::string&, int) -> std::string {
    throw answered(503, "HTTP 503: overloaded");
  });
  f.run.set_segments(make_segments(1));
  f.run.set_keys({a});
  std::vector<int> backoffs;
  RunEvents ev;
  ev.notice = [&](const RetryNotice& n) {
    if (n.kind == RetryNotice::Kind::Overloaded) {
      backoffs.push_back(n.number);
      f.clock.advance(std::chrono::seconds(n.number));  // the key's backoff passes
    }
  };
  f.run.set_events(ev);
  f.run.retry_single(0);
  EXPECT_EQ(backoffs, (std::vector<int>{40, 50, 60, 70, 80}));
  EXPECT_EQ(f.run.segment(0).error.value_or(""), "Max retries (5) reached: HTTP 503: overloaded");
}

// Sleeps only end when their token is cancelled: a worker that waits out a whole step
// instead of being woken would hang here.
class WakeOnlySleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, CancelToken* cancel) override {
    if (!cancel) return true;
    ++asleep;
    while (!cancel->wait_for(std::chrono::hours(1))) {
    }
    return false;
  }
  std::atomic<int> asleep{0};
};

TEST(TtsRun, WaitingWorkersWakeWhenTheLastAttemptEnds) {
  const std::string slow = "AIzaSlowKey-000000000001";
  const std::string fast = "AIzaFastKey-000000000002";
  std::atomic<bool> release{false};
  ScriptedEngine engine([&](const std::string& key, const std::string&, int) -> std::string {
    if (key == slow) wait_until([&] { return release.load(); });
    return wav_of("x");
  });
  TempDir dir;
  FakeClock clock;
  WakeOnlySleeper sleeper;
  KeyErrorTracker tracker{dir / "tts_key_errors.json", clock};
  TtsRunOptions o;
  o.success_pause = 0ms;
  TtsRun run(engine, tracker, clock, sleeper, o);
  run.set_segments(make_segments(2));
  run.set_keys({slow, fast});
  auto fut = std::async(std::launch::async, [&] { return run.run(); });
  // One key voices a segment and then waits for the other key's answer.
  wait_until([&] { return sleeper.asleep.load() >= 1; });
  release = true;
  if (fut.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the waiting worker was never woken";
    run.stop();
  }
  auto report = fut.get();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->done, 2);
}

// 40 segments over a good key and an overloaded one: the run ends when every segment is
// done, not when the overloaded key's backoff is over. Sleeps here end only when woken, so
// a worker that waits out its backoff with nothing left to take hangs the run.
TEST(TtsRun, ARunEndsWhenEverySegmentIsDoneNotAfterABackoff) {
  std::atomic<bool> busy_called{false};
  ScriptedEngine engine([&](const std::string& key, const std::string& text, int) -> std::string {
    if (key == kBusy) {
      busy_called = true;
      throw answered(503, "HTTP 503: The model is overloaded");
    }
    wait_until([&] { return busy_called.load(); });  // the busy key gets its try first
    return wav_of(text);
  });
  TempDir dir;
  FakeClock clock;
  WakeOnlySleeper sleeper;
  KeyErrorTracker tracker{dir / "tts_key_errors.json", clock};
  TtsRunOptions o;
  o.success_pause = 0ms;
  TtsRun run(engine, tracker, clock, sleeper, o);
  run.set_segments(make_segments(40));
  run.set_keys({kGood, kBusy});
  auto report = run_guarded(run);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->done, 40);
  EXPECT_EQ(engine.calls(kBusy), 1);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(run.segment(i).status, SegmentStatus::Done) << i;
}

// The keys box is edited while the workers voice: a key cut from it stops being used (what it
// failed goes to the others), a key added joins, and nothing reads a key by its old place.
TEST(TtsRun, KeyEditsDuringARunFollowTheKeysByTheirText) {
  const std::string a = "AIzaEditKeyA-0000000001", b = "AIzaEditKeyB-0000000002",
                    c = "AIzaEditKeyC-0000000003", d = "AIzaEditKeyD-0000000004";
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    bool fresh;
    bool all_done;
  };
  const std::vector<Case> cases{
      {"cut to the first of three", {a, b, c}, {a}, true, true},
      {"cut to two of three", {a, b, c}, {a, b}, true, true},
      {"first key cut", {a, b, c}, {b, c}, false, true},
      {"a key joins", {a}, {a, d}, true, true},
      {"one replaced by another", {a, b}, {a, d}, true, true},
      {"the same keys again", {a, b, c}, {a, b, c}, true, true},
      {"every key cut", {a, b}, {}, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> calls{0};
    std::atomic<bool> edited{false};
    std::mutex m;
    std::map<std::string, int> after_edit;  // calls each key began once the edit was made
    std::unique_ptr<Fixture> f;
    f = std::make_unique<Fixture>([&](const std::string& key, const std::string& text, int) -> std::string {
      if (edited) {
        std::lock_guard lock(m);
        ++after_edit[key];
      }
      if (++calls == 3 && !edited.exchange(true)) f->run.set_keys(tc.after, tc.fresh);
      // A key leaving while it tries fails its attempt: the segment must not stay its own.
      if (edited && std::find(tc.after.begin(), tc.after.end(), key) == tc.after.end())
        throw answered(500, "500 Internal error");
      // A request takes a moment, so every key of the run gets its share.
      if (edited) std::this_thread::sleep_for(2ms);
      return wav_of(text);
    });
    f->run.set_segments(make_segments(30));
    f->run.set_keys(tc.before);
    std::vector<int> processing_counts;  // "Processing with n key(s)..." as the line said it
    RunEvents events;
    events.status = [&](const RunStatus& st) {
      std::lock_guard lock(m);
      if (st.kind == RunStatus::Kind::Processing) processing_counts.push_back(st.count);
    };
    f->run.set_events(events);
    auto report = run_guarded(f->run);
    ASSERT_TRUE(report);
    std::lock_guard lock(m);
    // The status line follows the edit: the start's count, then the keys the run goes on with
    // (none when no key is left). The edit here comes from a worker, so the two may arrive in
    // either order; the screen edits from its own thread, after the start.
    auto said = [&](int n) { return std::count(processing_counts.begin(), processing_counts.end(), n); };
    EXPECT_GE(said(static_cast<int>(tc.before.size())), 1);
    if (!tc.after.empty()) {
      EXPECT_GE(said(static_cast<int>(tc.after.size())), 1);
      EXPECT_EQ(processing_counts.size(), 2u);
    } else {
      EXPECT_EQ(processing_counts.size(), 1u);
    }
    for (const auto& k : tc.before) {
      if (std::find(tc.after.begin(), tc.after.end(), k) != tc.after.end()) continue;
      // At most the attempt it had claimed before the edit.
      EXPECT_LE(after_edit[k], 1) << k;
    }
    for (const auto& k : tc.after) {
      if (tc.all_done) {
        EXPECT_GT(after_edit[k], 0) << k;
      }
    }
    int done = 0;
    for (const auto& s : f->run.segments()) {
      done += s.status == SegmentStatus::Done;
      EXPECT_NE(s.status, SegmentStatus::Error) << s.id << " " << s.error.value_or("");
      EXPECT_NE(s.status, SegmentStatus::Processing) << s.id;
    }
    if (tc.all_done) {
      EXPECT_EQ(report->outcome, RunReport::Outcome::AllDone);
      EXPECT_EQ(done, 30);
    } else {
      EXPECT_GE(done, 2);
      EXPECT_LE(done, 4);
      EXPECT_EQ(report->errors, 0);
      // No key ran out or was blocked: the run is left without keys, not blocked.
      EXPECT_EQ(report->outcome, RunReport::Outcome::NoKeys);
    }
    EXPECT_TRUE(f->run.retry_queue().empty());
    std::vector<std::string> now;
    for (const auto& k : f->run.keys()) now.push_back(k.value);
    EXPECT_EQ(now, tc.after);
  }
}

// Only keys that ran out or are blocked end a run as blocked: a stop while the one key waits
// out a backoff pauses it, as does a stop with a healthy key.
TEST(TtsRun, ARunIsBlockedOnlyByKeysThatRanOut) {
  const std::string k = "AIzaEndKey-000000000001";
  struct Case {
    const char* name;
    int status;  // the first answer, 0: audio
    RunReport::Outcome outcome;
  } cases[] = {
      {"stopped during a backoff", 503, RunReport::Outcome::Paused},
      {"stopped with a healthy key", 0, RunReport::Outcome::Paused},
      {"the key ran out", 429, RunReport::Outcome::AllKeysBlocked},
      {"the key is refused", 401, RunReport::Outcome::AllKeysBlocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Fixture> f;
    f = std::make_unique<Fixture>([&](const std::string&, const std::string& text, int call) -> std::string {
      if (call > 1) return wav_of(text);
      if (c.status != 401 && c.status != 429) f->run.stop();
      if (c.status) throw answered(c.status, "HTTP " + std::to_string(c.status) + ": no");
      return wav_of(text);
    });
    f->run.set_segments(make_segments(3));
    f->run.set_keys({k});
    auto report = run_guarded(f->run);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcome, c.outcome);
    EXPECT_GT(report->pending, 0);
  }
}

// A row's Retry is work in progress: a new list (a file loaded, another merge strategy) is
// refused until it returned, and the retried text's audio lands on its own segment.
TEST(TtsRun, SingleRetryHoldsTheListItWasStartedOn) {
  const std::string k = "AIzaHoldKey-00000000001";
  std::atomic<bool> entered{false}, release{false};
  Fixture f([&](const std::string&, const std::string& text, int) -> std::string {
    entered = true;
    wait_until([&] { return release.load(); });
    return wav_of(text);
  });
  f.run.set_segments(make_segments(3));
  f.run.set_keys({k});
  ASSERT_TRUE(f.run.edit_segment(2, [](Subtitle& s) { s.status = SegmentStatus::Error; }));
  auto retry = std::async(std::launch::async, [&] { f.run.retry_single(2); });
  wait_until([&] { return entered.load(); });
  EXPECT_TRUE(f.run.work_in_progress());
  EXPECT_FALSE(f.run.busy());  // no worker: a full run may still start
  for (int n : {3, 1}) EXPECT_FALSE(f.run.set_segments(make_segments(n))) << n;
  // Its Retry again while it is under way changes nothing.
  f.run.retry_single(2);
  release = true;
  retry.get();
  EXPECT_FALSE(f.run.work_in_progress());
  EXPECT_EQ(f.run.size(), 3u);
  EXPECT_EQ(f.run.segment(2).status, SegmentStatus::Done);
  EXPECT_EQ(f.run.segment(2).audio_bytes, wav_of("seg 3"));
  EXPECT_EQ(f.engine.calls(k), 1);
  EXPECT_TRUE(f.run.set_segments(make_segments(1)));
}

// The screen's run goes when the screen does, maybe with a row's Retry under way on the I/O
// pool: the run waits for it rather than leaving it to write into freed memory.
TEST(TtsRun, ARunEndsOnlyAfterItsSingleRetryReturned) {
  const std::string k = "AIzaGoneKey-00000000001";
  std::atomic<bool> entered{false}, release{false};
  TempDir dir;
  FakeClock clock;
  FakeSleeper sleeper{&clock};
  KeyErrorTracker tracker{dir / "tts_key_errors.json", clock};
  ScriptedEngine engine([&](const std::string&, const std::string& text, int) -> std::string {
    entered = true;
    wait_until([&] { return release.load(); });
    return wav_of(text);
  });
  auto run = std::make_unique<TtsRun>(engine, tracker, clock, sleeper);
  run->set_segments(make_segments(1));
  run->set_keys({k});
  ASSERT_TRUE(run->edit_segment(0, [](Subtitle& s) { s.status = SegmentStatus::Error; }));
  TtsRun* r = run.get();
  std::thread retry([r] { r->retry_single(0); });
  wait_until([&] { return entered.load(); });
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  run.reset();
  EXPECT_TRUE(release.load()) << "the run went while its retry was still voicing";
  retry.join();
  releaser.join();
}

TEST(TtsRun, OverloadedKeyCountsItsBackoffDownOnTheStatusLine) {
  const std::string key = "AIzaOverloadKey-0000001";
  Fixture f([](const std::string&, const std::string& text, int) -> std::string {
    if (text == "seg 1") throw answered(503, "HTTP 503: The model is overloaded");
    return wav_of(text);
  });
  f.run.set_segments(make_segments(2));
  f.run.set_keys({key});
  std::vector<RunStatus> statuses;
  std::mutex m;
  RunEvents ev;
  ev.status = [&](const RunStatus& s) {
    std::lock_guard lock(m);
    if (s.kind != RunStatus::Kind::Processing) statuses.push_back(s);
  };
  f.run.set_events(ev);
  auto report = run_guarded(f.run);
  ASSERT_TRUE(report);
  EXPECT_EQ(f.run.segment(0).error.value_or(""), "All keys failed (1 retries): Overloaded (backoff 40s)");
  EXPECT_EQ(f.run.segment(1).status, SegmentStatus::Done);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0].kind, RunStatus::Kind::Overloaded);
  EXPECT_EQ(statuses[0].count, 40);
  // Then one line a second, whole seconds left, down to the last one.
  std::vector<int> left;
  for (size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].kind, RunStatus::Kind::Backoff);
    EXPECT_EQ(statuses[i].key_prefix, key.substr(0, 8));
    left.push_back(statuses[i].count);
  }
  std::vector<int> expected;
  for (int s = 40; s >= 1; --s) expected.push_back(s);
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace calderix::tts
