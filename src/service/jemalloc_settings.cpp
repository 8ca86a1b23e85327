// jemalloc's settings for this service, read by the allocator when the process starts; the
// MALLOC_CONF variable still overrides them. Freed pages go back to the system after a
// second (ten by default) and a background thread does it, so the memory a burst of firings
// took returns while the service idles rather than at its next allocation. Four arenas
// rather than four per core: each keeps pages of its own, and sixty of them on this
// machine's fifteen cores held a burst's memory long after it ended. Small thread caches
// (16 objects a size rather than up to 200): a thread that goes idle keeps its cache, which
// held some 1.5 MB over twenty-odd threads after a burst; measured, they cost 2-3 % of CPU
// per event and took the 99th percentile of arrival from 290-300 ms to 190-210 ms.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf =
    "narenas:4,tcache_nslots_small_max:16,tcache_nslots_large:4,background_thread:true,"
    "dirty_decay_ms:1000,muzzy_decay_ms:0";
}
