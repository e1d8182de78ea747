#include "tm_platform/memory.hpp"

#include <malloc.h>

#include <climits>

namespace tm_platform {

bool map_large_allocations(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(INT_MAX)) return false;
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1;
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace tm_platform
