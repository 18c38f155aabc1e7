#pragma once
// The allocator of the studio, decided here for the whole process (Qt, Python, the workbook
// reader, the local API): jemalloc, linked in by CMake, with these settings. Included once by
// each program that runs the studio's local API as the studio does (the studio, its API bench
// and the API's tests).
//
// glibc's malloc kept large request bodies' pages in per-thread heaps that only a trim sweep
// gave back, and bodies past its mmap threshold were mapped and faulted in afresh on every
// request (6 faults a page, about 100 ms for a 5 MB body). jemalloc reuses a freed body's pages
// for the next one, and its background thread returns what has stayed free for three seconds:
// no sweep, no setting of the allocator from inside a library. (After one second it returned
// a 100,000-member browser result's pages between two results a fraction of a second apart,
// each faulted in afresh: twice glibc's faults; 60 MB bodies are still given back within
// the 3 s that bench/api_health.sh allows.) Two arenas, not four per core:
// the local API's 128 workers each took an arena of their own, so a body freed on one worker
// was never the next body's memory (faulted in afresh). Small blocks stay in each thread's
// cache. A user's MALLOC_CONF, read after these, still changes them.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:2,background_thread:true,dirty_decay_ms:3000,muzzy_decay_ms:0";
}
