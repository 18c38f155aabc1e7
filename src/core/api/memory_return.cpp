/*
 * Counts the large bodies held across the process and decides when the heaps are trimmed. Taking
 * or releasing a body only updates atomics; the sweep reads them and, once a release is owed a
 * trim and the timing allows, hands trim() to a worker or runs it itself. All servers share this
 * state.
 */
#include "core/api/memory_return.h"

#include "core/util/thread_pool.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <mutex>

namespace calderix::api::detail {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ticks() { return Clock::now().time_since_epoch().count(); }
// Durations convert to the clock's own unit on the way in, so the counts compare directly with
// ticks().
std::int64_t ticks_of(Clock::duration d) { return d.count(); }

std::atomic<int> g_held{0};                 // large bodies held now
std::atomic<std::int64_t> g_last_change{0};  // when one was last taken or let go
std::atomic<std::int64_t> g_owed_since{0};   // the first one gone since the last trim, 0 = none
std::atomic<std::int64_t> g_last_trim{0};
std::atomic<bool> g_trimming{false};
std::atomic<std::size_t> g_trims{0};

void trim() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  g_trims.fetch_add(1);
  g_trimming.store(false);
}

}  // namespace

void large_body_taken() {
  g_held.fetch_add(1, std::memory_order_relaxed);
  g_last_change.store(ticks(), std::memory_order_relaxed);
}

void large_body_released() {
  const auto now = ticks();
  g_last_change.store(now, std::memory_order_relaxed);
  std::int64_t none = 0;
  // Succeeds only while nothing is owed, so the oldest release keeps its time: after releases at 0
  // s and 3 s, kLongestOwed runs out at 5 s, not 8 s.
  g_owed_since.compare_exchange_strong(none, now, std::memory_order_relaxed);
  g_held.fetch_sub(1, std::memory_order_relaxed);
}

void maybe_give_back_memory(ThreadPool* workers) {
  const auto owed = g_owed_since.load(std::memory_order_relaxed);
  if (owed == 0) return;
  const auto now = ticks();
  if (now - g_last_trim.load(std::memory_order_relaxed) < ticks_of(kTrimEvery)) return;
  const bool quiet = g_held.load(std::memory_order_relaxed) <= 0 &&
                     now - g_last_change.load(std::memory_order_relaxed) >= ticks_of(kQuietFor);
  if (!quiet && now - owed < ticks_of(kLongestOwed)) return;
  // Stays set until trim() ends, including while the job waits in the worker queue.
  if (g_trimming.exchange(true)) return;  // another server's sweep is at it
  // Bodies that go while the trim runs owe the next one.
  g_owed_since.store(0, std::memory_order_relaxed);
  g_last_trim.store(now, std::memory_order_relaxed);
  if (!workers || !workers->try_submit([] { trim(); })) trim();
}

void configure_heaps(unsigned arenas) {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [arenas] {
    ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    ::mallopt(M_TRIM_THRESHOLD, kHeapTopBytes);
  });
#else
  (void)arenas;
#endif
}

std::size_t memory_trims() { return g_trims.load(); }

}  // namespace calderix::api::detail
