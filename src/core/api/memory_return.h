#pragma once
// Private to the API server: the memory of large bodies goes back to the system once they
// have gone. glibc keeps the pages of freed blocks below its moving mmap threshold (up to
// 32 MB) in the heap of the thread that freed them, so 59 MB bodies grew the process by about
// their size each, for good. Trimming after every large body cost 7-8 ms of CPU a request
// (the madvise calls and their TLB flushes on every thread); here the heaps are trimmed once
// no large body is held and none has come or gone for a moment, at most once a second (and,
// under a load that never pauses, every few seconds), from the servers' deadline sweeps.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace calderix {
class ThreadPool;
}

namespace calderix::api::detail {

// A connection begins to hold a large body (request or answer), or lets it go. Each pair
// is called once per body; between them the server is not quiet.
void large_body_taken();
void large_body_released();

// From each server's sweep: trims on a worker of `workers` (on the caller when none is
// free) when a large body has gone since the last trim and the server has been quiet for
// kQuietFor, or when one has waited kLongestOwed; never twice within kTrimEvery.
void maybe_give_back_memory(ThreadPool* workers);

inline constexpr auto kQuietFor = std::chrono::milliseconds(250);
inline constexpr auto kTrimEvery = std::chrono::seconds(1);
inline constexpr auto kLongestOwed = std::chrono::seconds(5);

// Once per process, before the server's threads first allocate: how the allocator keeps what
// bodies free. glibc's own choices kept it: each thread that meets a busy heap gets a new one
// (up to eight per core: the 128 workers spread 1 MB bodies over some forty heaps), and its
// moving thresholds, once a 32 MB block had gone, left up to 64 MB free at the top of each
// thread's heap, where neither a free nor malloc_trim gives it back. Here: at most `arenas`
// heaps; blocks of kOwnMappingBytes and more are mappings of their own (gone at their free);
// a heap's free top past kHeapTopBytes goes back at the free that leaves it.
void configure_heaps(unsigned arenas);
inline constexpr int kOwnMappingBytes = 4 << 20;
inline constexpr int kHeapTopBytes = 4 << 20;

// Trims so far in this process; for tests.
std::size_t memory_trims();

}  // namespace calderix::api::detail
