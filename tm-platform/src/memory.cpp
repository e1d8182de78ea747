#include "tm_platform/memory.hpp"

#include <malloc.h>

#include <climits>

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

namespace tm_platform {

bool map_large_allocations(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(INT_MAX) / 2) return false;
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1 &&
         ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes)) == 1;
}

void release_free_memory() {
  (void)::malloc_trim(0);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator serves every block and keeps what was freed in
  // its quarantine and caches: hand those back too, so that memory behaves
  // alike in the tests' builds.
  __sanitizer_purge_allocator();
#endif
}

}  // namespace tm_platform
