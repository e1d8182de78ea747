// How much freed memory the C library's allocator keeps from the system.
#pragma once

#include <cstddef>

namespace tm_platform {

// Gives every allocation of at least `bytes` a mapping of its own, returned
// to the system when freed, and lets a heap keep up to twice that free at
// its top (for release_free_memory to hand back) instead of shrinking it
// after each free; both bounds stay where they are set, where the allocator
// would otherwise move them after large blocks are freed. Call once at
// start-up, before other threads run. False when the allocator refuses (a
// sanitizer's allocator ignores it). Not thread-safe.
bool map_large_allocations(std::size_t bytes);

// Hands the free memory of every allocator arena back to the system (free
// pages inside the heaps too, not only at their tops; in a sanitizer build,
// the sanitizer allocator's quarantine and caches). Costs a walk over the
// free lists, a few milliseconds on a heap of some hundred MB, so call it
// after requests that allocate much (queries, imports, exports), not after
// every one. Never fails; thread-safe.
void release_free_memory();

}  // namespace tm_platform
