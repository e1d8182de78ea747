// How much freed memory the C library's allocator keeps from the system.
#pragma once

#include <cstddef>

namespace tm_platform {

// Gives every allocation of at least `bytes` a mapping of its own, returned
// to the system when freed, and keeps the allocator from raising that bound
// (and the bound above which it trims a heap's free top) after large blocks
// are freed, as it otherwise does up to 32 MB and 64 MB. Call once at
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
